/*
 * Finds, starts and stops the simclus daemon of a cluster directory. The pid file there links the
 * calls: starting does nothing if it names a live process, and stopping signals that process and
 * polls until it has ended or time runs out.
 */
#include "qv/cluster/daemon.h"

#include "qv/cluster/cluster_db.h"
#include "qv/cluster/protocol.h"
#include "qv/daemon_launch.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sys/wait.h>
#include <thread>

namespace qv::cluster
{

namespace fs = std::filesystem;

std::string simclus_program(const std::string &self)
{
    if (const char *env = std::getenv("QV_SIMCLUS"); env && *env)
        return env;
    std::error_code ec;
    fs::path dir = fs::path(self).parent_path();
    // For /a/bin/simctl this tries platform/cluster/simclus under /a/bin, then /a, then the root.
    for (fs::path at = dir; !at.empty(); at = at.parent_path()) {
        fs::path candidate = at / "platform" / "cluster" / "simclus";
        if (fs::exists(candidate, ec))
            return candidate.string();
        // The root is its own parent, so without this check an absolute path would loop forever.
        if (at == at.root_path())
            break;
    }
    return (dir / "simclus").string();
}

pid_t simclus_pid(const std::string &clusterDir)
{
    std::ifstream in(clusterDir + "/" + wire::kPidPath);
    long pid = 0;
    // Zero and negative numbers would make kill address process groups.
    if (!(in >> pid) || pid <= 0)
        return 0;
    // Signal 0 only tests for existence; any error but ESRCH still means the process is there.
    if (kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH)
        return 0;
    return static_cast<pid_t>(pid);
}

bool start_simclus(const std::string &clusterDir, const std::string &program, int timeoutSeconds,
                   std::string &error)
{
    std::error_code ec;
    if (!fs::exists(fs::path(clusterDir) / kClusterDbFile, ec)) {
        error = clusterDir + " is not a cluster (simctl cluster create makes one)";
        return false;
    }
    if (simclus_pid(clusterDir))
        return true;
    std::string log = clusterDir + "/" + wire::kLogPath;
    qv::Launch launch = qv::launch_daemon(program, clusterDir, log, timeoutSeconds);
    if (launch.result == qv::LaunchResult::Ready) {
        pid_t pid = launch.pid;
        // Reaps the child when it exits, so it doesn't stay a zombie while this process lives.
        std::thread([pid] { waitpid(pid, nullptr, 0); }).detach();
        return true;
    }
    error = launch.message.empty() ? "simclus did not start (log: " + log + ")" : launch.message;
    return false;
}

bool stop_simclus(const std::string &clusterDir, int timeoutSeconds, std::string &error)
{
    pid_t pid = simclus_pid(clusterDir);
    if (!pid)
        return true;
    kill(pid, SIGTERM);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
    // Gone means ended: no process, or one that is only waiting to be reaped.
    auto ended = [pid] {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        if (!std::getline(stat, line))
            return true;
        // The command name may itself contain a parenthesis, so the last one counts. In "12
        // (simclus) S" it is at index 11 and the state at 13.
        size_t close = line.rfind(')');
        return close != std::string::npos && close + 2 < line.size() &&
               (line[close + 2] == 'Z' || line[close + 2] == 'X');
    };
    while (!ended()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            error = "simclus (pid " + std::to_string(pid) + ") did not stop within " +
                    std::to_string(timeoutSeconds) + " s";
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

} // namespace qv::cluster
