/*
 * Runs a program with posix_spawn and gathers its two outputs and exit status into one ProgramRun.
 * The child reads /dev/null, writes into two pipes and gets a copy of this process's environment,
 * with QV_MACHINE replaced when a machine is given. The parent closes its write ends, polls the
 * read ends until both reach end of file or the deadline passes, and then reaps the child.
 */
#include "qvflap/process.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace qvflap
{
namespace
{

// A pipe whose ends close with it.
struct Pipe {
    // -1 marks an end that is not open, so closing it twice, or destroying a Pipe that never
    // opened, does nothing.
    int fd[2] = {-1, -1};
    // O_CLOEXEC keeps these descriptors out of the started program; the copies that dup2 puts on 1
    // and 2 lose the flag and survive the exec.
    bool open() { return pipe2(fd, O_CLOEXEC) == 0; }
    void close_end(int end)
    {
        if (fd[end] >= 0)
            close(fd[end]);
        fd[end] = -1;
    }
    ~Pipe()
    {
        close_end(0);
        close_end(1);
    }
};

} // namespace

ProgramRun run_program(const std::vector<std::string> &args, const std::string &machine,
                       std::chrono::seconds deadline)
{
    ProgramRun run;
    if (args.empty())
        return run;
    std::vector<std::string> env;
    // An inherited QV_MACHINE is dropped only if a machine is given; with an empty one the
    // inherited value passes through.
    for (char **e = environ; *e; ++e)
        if (std::strncmp(*e, "QV_MACHINE=", 11) != 0 || machine.empty())
            env.emplace_back(*e);
    if (!machine.empty())
        env.push_back("QV_MACHINE=" + machine);
    // Both arrays point into args and env, so neither may change before the spawn returns. Each
    // must end with a null pointer.
    std::vector<char *> argv, envp;
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    for (std::string &e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    Pipe out, err;
    if (!out.open() || !err.open())
        return run;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out.fd[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err.fd[1], 2);
    pid_t pid = 0;
    // The error comes back as the return value, not in errno, and argv[0] is taken as a path
    // without a search of PATH.
    int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // While the parent holds a write end open, its reads never see end of file, even after the
    // child has gone.
    out.close_end(1);
    err.close_end(1);
    if (spawned != 0) {
        run.err = std::string("cannot start ") + args[0] + ": " + std::strerror(spawned);
        return run;
    }

    // Both outputs are read as they come, so that a talkative program never
    // blocks on a full pipe; the deadline kills one that does not end.
    auto until = std::chrono::steady_clock::now() + deadline;
    bool killed = false;
    std::string *sinks[2] = {&run.out, &run.err};
    struct pollfd fds[2] = {{out.fd[0], POLLIN, 0}, {err.fd[0], POLLIN, 0}};
    while (fds[0].fd >= 0 || fds[1].fd >= 0) {
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            kill(pid, SIGKILL);
            killed = true;
            break;
        }
        int ready = poll(fds, 2, static_cast<int>(std::min<long long>(left.count(), 1000)));
        if (ready < 0 && errno != EINTR)
            break;
        for (int i = 0; i < 2; i++) {
            // A hang-up counts as ready, so what is left in the pipe is still read until read
            // returns 0. poll skips an entry whose fd is negative.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            char buffer[4096];
            ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0)
                sinks[i]->append(buffer, static_cast<size_t>(n));
            else if (n == 0 || errno != EINTR)
                fds[i].fd = -1;
        }
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A program ended by a signal has no exit status, so exitCode keeps its initial value.
    if (!killed && WIFEXITED(status))
        run.exitCode = WEXITSTATUS(status);
    return run;
}

const char *simctl_path()
{
    return QVFLAP_SIMCTL_PATH;
}

const char *zarvomt_path()
{
    return QVFLAP_ZARVOMT_PATH;
}

const char *seed_lams_path()
{
    return QVFLAP_SEED_LAMS_PATH;
}

} // namespace qvflap
