// Machines with the test server: its image linked into the machine's C:
// drive and registered there by its own /RegServer, and the test's ways of
// running its programs (as root or as another user) and finding what runs.
#pragma once

#include "../sim/machine_harness.h"
#include "../unprivileged.h"

#include <algorithm>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace commachine
{

inline const std::string kServerDrivePath = "C:\\Program Files\\QvComTest\\qvcomtestsrv.exe";

inline std::string server_image(const std::string &machine)
{
    return machine + "/fs/C/Program Files/QvComTest/qvcomtestsrv.exe";
}

struct ProgramRun {
    int exit_code = -1;
    std::string out; // the first line
};

// A program started on `machine` (QV_MACHINE), as root or as user
// unprivileged::kId; `out` reads its standard output.
struct Started {
    pid_t pid = -1;
    int out = -1;
};

inline Started start_program(const std::string &machine, std::vector<std::string> argv,
                             bool asOtherUser = false)
{
    Started started;
    int out[2];
    if (pipe(out) != 0)
        return started;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        close(out[0]);
        close(out[1]);
        if (asOtherUser && !unprivileged::drop())
            _exit(unprivileged::kCannotDrop);
        setenv("QV_MACHINE", machine.c_str(), 1);
        std::vector<char *> args;
        for (std::string &a : argv)
            args.push_back(a.data());
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    close(out[1]);
    started.pid = pid;
    started.out = out[0];
    return started;
}

// The program's first line of output, read within `limit`.
inline std::string read_line(int fd, std::chrono::milliseconds limit)
{
    std::string line;
    auto deadline = std::chrono::steady_clock::now() + limit;
    char c;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                          std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0 || read(fd, &c, 1) != 1 ||
            c == '\n')
            return line;
        line += c;
    }
}

// Runs a program to its end (killed after `limit`: exit -1).
inline ProgramRun run_program(const std::string &machine, std::vector<std::string> argv,
                              bool asOtherUser = false, std::chrono::seconds limit = std::chrono::seconds(30))
{
    ProgramRun result;
    Started started = start_program(machine, std::move(argv), asOtherUser);
    if (started.pid < 0)
        return result;
    result.out = read_line(started.out, limit);
    close(started.out);
    int status = 0;
    if (!eventually([&] { return waitpid(started.pid, &status, WNOHANG) == started.pid; }, limit)) {
        kill(started.pid, SIGKILL);
        waitpid(started.pid, &status, 0);
        return result;
    }
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// Links the test server into the machine's C: drive and registers it there.
inline bool install_server(const std::string &machine)
{
    std::error_code ec;
    std::filesystem::path image = server_image(machine);
    std::filesystem::create_directories(image.parent_path(), ec);
    std::filesystem::create_symlink(QVCOMTESTSRV_PATH, image, ec);
    if (ec)
        return false;
    ProgramRun run = run_program(machine, {image.string(), "/RegServer"});
    return run.exit_code == 0;
}

// The processes whose command line holds `word` (an image's name, an
// argument).
inline std::vector<pid_t> processes_with(const std::string &word)
{
    std::vector<pid_t> found;
    if (DIR *proc = opendir("/proc")) {
        while (dirent *e = readdir(proc)) {
            pid_t pid = std::atoi(e->d_name);
            if (pid <= 0 || pid == getpid())
                continue;
            // Read with plain calls: a process that ends meanwhile makes the
            // read fail, which a stream would throw.
            std::string line;
            int fd = open(("/proc/" + std::to_string(pid) + "/cmdline").c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0)
                continue;
            char chunk[512];
            for (ssize_t n; (n = read(fd, chunk, sizeof chunk)) > 0;)
                line.append(chunk, static_cast<size_t>(n));
            close(fd);
            std::replace(line.begin(), line.end(), '\0', ' ');
            if (line.find(word) != std::string::npos && alive(pid))
                found.push_back(pid);
        }
        closedir(proc);
    }
    return found;
}

} // namespace commachine
