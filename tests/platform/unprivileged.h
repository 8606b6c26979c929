// For tests that run as root and check what another local user may do: a
// forked child becomes user and group 65534 for good, runs the checks and
// reports through its exit status.
#pragma once

#include "qvtest/require.h"

#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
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

// True when kId may start the program at `path`: a build tree below a folder
// closed to other users (0700) cannot be reached by it.
inline bool reaches(const std::string &path)
{
    return run([&] { return access(path.c_str(), X_OK) == 0 ? 0 : 1; }) == 0;
}

} // namespace unprivileged

// Skips a test that checks what user kId may do unless it runs as root, the
// only user that can become kId.
#define QV_REQUIRE_OTHER_USER() QV_REQUIRE_ROOT("to become user " << ::unprivileged::kId)

// The same for a test whose user kId starts the program at `path`, which kId
// must reach.
#define QV_REQUIRE_OTHER_USER_REACHES(path)                                                                  \
    do {                                                                                                     \
        QV_REQUIRE_OTHER_USER();                                                                             \
        QV_REQUIRE(::unprivileged::reaches(path), "user " << ::unprivileged::kId << " to reach " << (path)   \
                                                          << ": no folder above it closed to other users");  \
    } while (0)
