// simctl boot [DIR] [--timeout SECONDS]: starts the machine's simhost and
// returns once it serves the kernel socket.
#include "command.h"

#include "qv/cluster/daemon.h"
#include "qv/cluster/membership.h"
#include "simhost_link.h"

#include "qv/daemon_launch.h"
#include "qv/san/daemon.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iostream>
#include <poll.h>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

namespace simctl
{
namespace
{

constexpr const char *kUsage = "[DIR] [--timeout SECONDS]";

// The last lines of simhost's log, to say why a boot failed.
std::string log_tail(const std::string &path)
{
    std::ifstream in(path);
    std::string line, tail[8];
    size_t n = 0;
    while (std::getline(in, line))
        tail[n++ % 8] = line;
    std::string out;
    for (size_t i = n > 8 ? n - 8 : 0; i < n; ++i)
        out += "  " + tail[i % 8] + "\n";
    return out;
}

int run_boot(const Invocation &invocation)
{
    std::string given;
    int timeout = 60;
    const auto &args = invocation.args;
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--timeout" && i + 1 < args.size()) {
            timeout = std::atoi(args[++i].c_str());
            if (timeout <= 0) {
                report_error("boot", "--timeout takes a number of seconds");
                return kExitUsage;
            }
        } else if (given.empty() && !args[i].empty() && args[i][0] != '-') {
            given = args[i];
        } else {
            report_error("boot", std::string("usage: simctl boot ") + kUsage);
            return kExitUsage;
        }
    }
    std::string dir = machine_dir_for(given);
    if (!is_machine(dir)) {
        report_error("boot", dir + " is not a machine (simctl machine create makes one)");
        return kExitFailed;
    }
    if (pid_t running = simhost_pid(dir)) {
        report_error("boot", "the machine is already running (simhost pid " + std::to_string(running) + ")");
        return kExitFailed;
    }
    // The machine's storage network first: simhost's port driver asks it
    // for the HBAs and LUNs as it starts.
    if (std::string fabric = machine_fabric(dir); !fabric.empty()) {
        std::string error;
        if (!qv::san::start_simsan(fabric, qv::san::simsan_program(invocation.self), timeout, &error)) {
            report_error("boot", "cannot start simsan for " + fabric + ": " + error);
            return kExitFailed;
        }
    }
    // A cluster member's programs find the cluster's service running.
    if (std::string cluster = qv::cluster::cluster_of_machine(dir); !cluster.empty()) {
        std::string error;
        if (!qv::cluster::start_simclus(cluster, qv::cluster::simclus_program(invocation.self), timeout,
                                        error)) {
            report_error("boot", "cannot start simclus for " + cluster + ": " + error);
            return kExitFailed;
        }
    }
    std::string program = simhost_program(invocation.self);
    std::string logPath = dir + "/run/simhost.log";
    // simhost answers on its ready pipe: "ready" once it serves, or "failed: why".
    qv::Launch launch = qv::launch_daemon(program, dir, logPath, timeout);
    switch (launch.result) {
    case qv::LaunchResult::Ready: {
        std::cout << "booted " << dir << " (simhost pid " << launch.pid << ")\n";
        // The desktop comes after simhost and ends after it; a machine
        // without one still runs.
        std::string error;
        if (!start_desktop(dir, invocation.self, launch.pid, error))
            std::cerr << "simctl boot: no desktop: " << error << "\n";
        return kExitOk;
    }
    case qv::LaunchResult::TimedOut:
        // Still booting after the time allowed: it was stopped rather than
        // left half-booted.
        report_error("boot",
                     "simhost did not finish booting within " + std::to_string(timeout) + " s; stopped it");
        break;
    case qv::LaunchResult::Failed:
        report_error("boot",
                     launch.message.empty() ? std::string("simhost ended during boot") : launch.message);
        break;
    }
    std::cerr << "simhost log (" << logPath << "):\n" << log_tail(logPath);
    return kExitFailed;
}

} // namespace

extern const Command boot_command = {
    "boot", kUsage, "start the machine's simhost (drivers, devices, kernel socket)", run_boot, false,
};

} // namespace simctl
