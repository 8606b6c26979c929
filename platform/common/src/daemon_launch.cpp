/*
 * Starts a daemon as a child process in its own session and learns over a pipe whether it came up.
 * The child receives the pipe's write end as --ready-fd, and the parent reads until a line, the
 * stream's end or the deadline. Text starting with "ready" leaves the daemon running, silence from
 * a living child gets it killed, and any other outcome reaps the child and hands its text back as
 * the message.
 */
#include "qv/daemon_launch.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace qv {
namespace {

// Reads until the first newline, the writer's end, or the deadline.
std::string read_first_line(int fd, int timeoutSeconds)
{
    std::string answer;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
    for (;;) {
        // Recomputed on every pass, so interrupted polls and partial lines cannot extend the
        // deadline.
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        pollfd p{fd, POLLIN, 0};
        int rc = poll(&p, 1, static_cast<int>(left.count()));
        if (rc < 0 && errno == EINTR)
            continue;
        if (rc <= 0)
            break;
        char buf[512];
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0)
            break;
        answer.append(buf, static_cast<size_t>(n));
        if (answer.find('\n') != std::string::npos)
            break;
    }
    return answer;
}

} // namespace

Launch launch_daemon(const std::string &program, const std::string &dir, const std::string &logPath,
                     int timeoutSeconds)
{
    Launch launch;
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) {
        launch.message = std::string("pipe: ") + std::strerror(errno);
        return launch;
    }
    pid_t pid = fork();
    if (pid < 0) {
        close(ready[0]);
        close(ready[1]);
        launch.message = std::string("fork: ") + std::strerror(errno);
        return launch;
    }
    if (pid == 0) {
        // The daemon outlives its starter: own session, no terminal.
        setsid();
        int null = open("/dev/null", O_RDONLY);
        int log = open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (null >= 0)
            dup2(null, 0);
        if (log >= 0) {
            dup2(log, 1);
            dup2(log, 2);
        }
        // The duplicate lacks close-on-exec, so it survives execl, and its number of at least 3
        // keeps it clear of the standard streams.
        int fd = fcntl(ready[1], F_DUPFD, 3);
        std::string fdText = std::to_string(fd);
        execl(program.c_str(), program.c_str(), dir.c_str(), "--ready-fd", fdText.c_str(), (char *)nullptr);
        dprintf(fd, "failed: cannot run %s: %s\n", program.c_str(), std::strerror(errno));
        _exit(127);
    }
    // While the parent held this end open, a child that died silently would never produce end of
    // stream.
    close(ready[1]);
    std::string answer = read_first_line(ready[0], timeoutSeconds);
    close(ready[0]);
    launch.pid = pid;
    if (answer.rfind("ready", 0) == 0) {
        launch.result = LaunchResult::Ready;
        return launch;
    }
    int status = 0;
    // With WNOHANG, 0 means the child still runs; one that has already exited is reaped here.
    if (answer.empty() && waitpid(pid, &status, WNOHANG) == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        launch.result = LaunchResult::TimedOut;
        return launch;
    }
    waitpid(pid, &status, 0);
    while (!answer.empty() && answer.back() == '\n')
        answer.pop_back();
    launch.message = answer;
    return launch;
}

} // namespace qv
