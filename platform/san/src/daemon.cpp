// Starting and stopping simsan for a fabric directory.
#include "qv/san/daemon.h"
#include "qv/san/fabric.h"
#include "qv/daemon_launch.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace qv::san
{

// These two are declared outside the unnamed namespace because they need external linkage; moved
// inside it, they would name separate functions local to this source.
bool request_stop(std::string_view fabricDir, std::string *error);
pid_t query_pid(std::string_view fabricDir);

namespace
{

namespace fs = std::filesystem;

// True also when kill() fails with an error other than ESRCH, such as EPERM, provided /proc shows
// a stat entry that is not in state Z or X.
bool alive(pid_t pid)
{
    // kill() takes 0 and negative values as process groups, so they must not reach it.
    if (pid <= 0)
        return false;
    if (kill(pid, 0) != 0 && errno == ESRCH)
        return false;
    // A zombie has ended even though kill() still finds it.
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    FILE *f = std::fopen(path, "r");
    if (!f)
        return false;
    char buf[512];
    size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    buf[n] = 0;
    // The command name in parentheses may itself hold a ')', so search from the end: in "71 (a) b)
    // Z 1" the last one is followed by a space and the state.
    const char *close = std::strrchr(buf, ')');
    return !(close && close[1] == ' ' && (close[2] == 'Z' || close[2] == 'X'));
}

} // namespace

std::string simsan_program(const std::string &self)
{
    // A non-empty QV_SIMSAN wins and is returned without checking that it exists.
    if (const char *env = std::getenv("QV_SIMSAN"); env && *env)
        return env;
    std::error_code ec;
    fs::path dir = fs::path(self).parent_path();
    // Walk up from the program to the build tree's root and look for
    // platform/san/simsan there.
    for (fs::path at = dir; !at.empty(); at = at.parent_path()) {
        fs::path candidate = at / "platform" / "san" / "simsan";
        if (fs::exists(candidate, ec))
            return candidate.string();
        // The parent of "/" is "/" again, so without this break the loop would never end.
        if (at == at.root_path())
            break;
    }
    // Last resort, returned whether or not the file exists. With a bare program name dir is empty
    // and the result is plain "simsan".
    return (dir / "simsan").string();
}

pid_t simsan_pid(std::string_view fabricDir)
{
    return query_pid(fabricDir);
}

// Returns true at once when simsan already answers for this directory; program and timeoutSeconds
// then go unused. error may be null.
bool start_simsan(std::string_view fabricDir, const std::string &program, int timeoutSeconds,
                  std::string *error)
{
    std::string dir(fabricDir);
    std::error_code ec;
    if (!fs::exists(fs::path(dir) / kFabricFile, ec)) {
        if (error)
            *error = dir + " is not a fabric (simctl fabric create makes one)";
        return false;
    }
    if (simsan_pid(dir))
        return true;
    std::string logPath = dir + "/" + kLogFile;
    qv::Launch launch = qv::launch_daemon(program, dir, logPath, timeoutSeconds);
    switch (launch.result) {
    case qv::LaunchResult::Ready: {
        // simsan is a daemon in its own session; the parent does not wait
        // for it, so reap it in the background should it end while we live.
        pid_t pid = launch.pid;
        std::thread([pid] { waitpid(pid, nullptr, 0); }).detach();
        return true;
    }
    case qv::LaunchResult::TimedOut:
        if (error)
            *error =
                "simsan did not start within " + std::to_string(timeoutSeconds) + " s (log: " + logPath + ")";
        return false;
    case qv::LaunchResult::Failed:
        break;
    }
    if (error)
        *error = launch.message.empty() ? "simsan ended while starting (log: " + logPath + ")" : launch.message;
    return false;
}

// Stopping a fabric whose pid is 0 counts as success. Otherwise the pid is taken before the stop
// request, because the wait below watches the process itself.
bool stop_simsan(std::string_view fabricDir, int timeoutSeconds, std::string *error)
{
    pid_t pid = simsan_pid(fabricDir);
    if (!pid)
        return true;
    if (!request_stop(fabricDir, error))
        return false;
    // The steady clock keeps the limit right if the system time is changed. The time spent in
    // request_stop is not counted.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
    while (alive(pid)) {
        if (std::chrono::steady_clock::now() >= deadline) {
            if (error)
                *error = "simsan (pid " + std::to_string(pid) + ") did not stop within " +
                         std::to_string(timeoutSeconds) + " s";
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

} // namespace qv::san
