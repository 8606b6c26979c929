// qvinstall run as a child on a machine: standard output and error together,
// standard input empty (a prompt answers no), and its exit code.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

struct QvInstallOutput {
    int code;
    std::string out;
};

// As the user nobody when `asUser` (and this process is root).
inline QvInstallOutput run_qvinstall(const std::vector<std::string> &args, const std::string &machine,
                                     bool asUser = false)
{
    int pipefd[2];
    if (pipe(pipefd) != 0)
        return {-1, ""};
    pid_t child = fork();
    if (child == 0) {
        dup2(pipefd[1], 1);
        dup2(pipefd[1], 2);
        close(pipefd[0]);
        int devnull = open("/dev/null", O_RDONLY);
        dup2(devnull, 0);
        setenv("QV_MACHINE", machine.c_str(), 1);
        if (asUser && geteuid() == 0 && setresuid(65534, 65534, 65534) != 0)
            _exit(120);
        std::vector<char *> argv{const_cast<char *>(QVINSTALL_PATH)};
        for (const std::string &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(QVINSTALL_PATH, argv.data());
        _exit(127);
    }
    close(pipefd[1]);
    std::string out;
    char chunk[4096];
    for (ssize_t n; (n = read(pipefd[0], chunk, sizeof chunk)) > 0;)
        out.append(chunk, static_cast<size_t>(n));
    close(pipefd[0]);
    int status = 0;
    waitpid(child, &status, 0);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}
