// simctl boot [DIR] [--timeout SECONDS]: starts the machine's simhost and
// returns once it serves the kernel socket.
#include "command.h"
#include "simhost_link.h"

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
    std::string program = simhost_program(invocation.self);
    std::string logPath = dir + "/run/simhost.log";
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) {
        report_error("boot", std::string("pipe: ") + std::strerror(errno));
        return kExitFailed;
    }
    pid_t pid = fork();
    if (pid < 0) {
        report_error("boot", std::string("fork: ") + std::strerror(errno));
        return kExitFailed;
    }
    if (pid == 0) {
        // simhost outlives simctl: its own session, no terminal, its output
        // in the machine's run directory.
        setsid();
        int null = open("/dev/null", O_RDONLY);
        int log = open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (null >= 0)
            dup2(null, 0);
        if (log >= 0) {
            dup2(log, 1);
            dup2(log, 2);
        }
        int fd = fcntl(ready[1], F_DUPFD, 3);
        std::string fdText = std::to_string(fd);
        execl(program.c_str(), program.c_str(), dir.c_str(), "--ready-fd", fdText.c_str(), (char *)nullptr);
        dprintf(fd, "failed: cannot run %s: %s\n", program.c_str(), std::strerror(errno));
        _exit(127);
    }
    close(ready[1]);
    // simhost answers on the pipe: "ready" once it serves, or "failed: why".
    std::string answer;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                          std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        pollfd p{ready[0], POLLIN, 0};
        int rc = poll(&p, 1, static_cast<int>(left.count()));
        if (rc < 0 && errno == EINTR)
            continue;
        if (rc <= 0)
            break;
        char buf[512];
        ssize_t n = read(ready[0], buf, sizeof buf);
        if (n <= 0)
            break;
        answer.append(buf, static_cast<size_t>(n));
        if (answer.find('\n') != std::string::npos)
            break;
    }
    close(ready[0]);
    if (answer.rfind("ready", 0) == 0) {
        std::cout << "booted " << dir << " (simhost pid " << pid << ")\n";
        return kExitOk;
    }
    int status = 0;
    if (answer.empty() && waitpid(pid, &status, WNOHANG) == 0) {
        // Still booting after the time allowed: stop it rather than leave a
        // half-booted machine behind.
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        report_error("boot",
                     "simhost did not finish booting within " + std::to_string(timeout) + " s; stopped it");
    } else {
        waitpid(pid, &status, 0);
        while (!answer.empty() && answer.back() == '\n')
            answer.pop_back();
        report_error("boot", answer.empty() ? std::string("simhost ended during boot") : answer);
    }
    std::cerr << "simhost log (" << logPath << "):\n" << log_tail(logPath);
    return kExitFailed;
}

} // namespace

extern const Command boot_command = {
    "boot", kUsage, "start the machine's simhost (drivers, devices, kernel socket)", run_boot, false,
};

} // namespace simctl
