// For tests that run as root and check what another local user may do: a
// forked child becomes user and group 65534 for good, runs the checks and
// reports through its exit status.
#pragma once

#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

namespace unprivileged
{

inline constexpr uid_t kId = 65534;

// The exit status of a child that could not become kId: its checks would have
// run with root's rights, so the test fails instead of passing.
inline constexpr int kCannotDrop = 100;

// True when the process now runs as kId (user, group, no supplementary
// groups) with no way back to root.
inline bool drop()
{
    if (setgroups(0, nullptr) != 0 || setresgid(kId, kId, kId) != 0 || setresuid(kId, kId, kId) != 0)
        return false;
    return geteuid() == kId && getegid() == kId && setresuid(0, 0, 0) != 0;
}

// Runs body in a forked child that dropped to kId; the child's exit status
// (kCannotDrop when it could not drop), or -1 when it did not exit normally
// within `limit` (it is killed then).
inline int run(const std::function<int()> &body, std::chrono::seconds limit = std::chrono::seconds(60))
{
    pid_t pid = fork();
    if (pid < 0)
        return -1;
    if (pid == 0)
        _exit(drop() ? body() : kCannotDrop);
    auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) != pid) {
        if (std::chrono::steady_clock::now() >= deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace unprivileged
