// simsan as a child of a benchmark: it serves one fabric for the run and dies
// with the thread that started it (a parent-death signal), so a benchmark that
// fails or is killed leaves no simsan behind.
#pragma once

#include <csignal>
#include <cstring>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace qv::san::bench
{

// Starts `program` on `fabric` with `extra` arguments; its pid once it
// serves, else -1 (reaped). Call it from a thread that lives as long as the
// run, usually the main thread.
inline pid_t start_simsan_child(const std::string &program, const std::string &fabric,
                                const std::vector<std::string> &extra = {})
{
    int ready[2];
    if (pipe(ready) != 0)
        return -1;
    std::string fd = std::to_string(ready[1]);
    std::vector<std::string> args = {program, fabric};
    args.insert(args.end(), extra.begin(), extra.end());
    args.insert(args.end(), {"--ready-fd", fd});
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t simsan = fork();
    if (simsan == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        close(ready[0]);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(ready[1]);
    char answer[64] = {};
    bool up =
        simsan > 0 && read(ready[0], answer, sizeof answer - 1) > 0 && std::strncmp(answer, "ready", 5) == 0;
    close(ready[0]);
    if (!up && simsan > 0) {
        kill(simsan, SIGKILL);
        waitpid(simsan, nullptr, 0);
    }
    return up ? simsan : -1;
}

// Stops the child (it finishes acknowledged writes) and reaps it.
inline void stop_simsan_child(pid_t simsan)
{
    if (simsan > 0) {
        kill(simsan, SIGTERM);
        waitpid(simsan, nullptr, 0);
    }
}

} // namespace qv::san::bench
