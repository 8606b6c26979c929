// The machine's start-up and shutdown commands.
#include "machine_commands.h"

#include "qv/registry.h"

#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// Runs the command lines listed in a value of the machine's registry, each to its end before the
// next one starts, and counts those that succeed. Starting and waiting are separate: the spawn
// helper builds arguments, environment and descriptors and returns with the child running, so its
// caller must reap the pid. The command loop does that by polling, and kills a child that passes
// its limit. A command that fails is logged and the rest still run.
extern char **environ;

namespace simhost
{

int spawn_machine_program(const std::string &dir, const std::string &image,
                          const std::vector<std::string> &args, const std::string &logPath, pid_t &pid,
                          const std::vector<std::string> &environment)
{
    // argv and envp hold pointers into these strings, so each text vector is complete before the
    // first data() is taken; a later push_back could move the strings and leave the pointers
    // dangling.
    std::vector<std::string> argvText{image};
    argvText.insert(argvText.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (std::string &a : argvText)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    // The compared length includes the '=', so an inherited "PATH=/bin" gives way to "PATH=/opt"
    // (5 characters match) but not to "PATHEXT=x".
    auto replaced = [&](const char *entry) {
        const char *equals = std::strchr(entry, '=');
        size_t name = equals ? static_cast<size_t>(equals - entry) + 1 : std::strlen(entry);
        for (const std::string &e : environment)
            if (e.compare(0, name, entry, name) == 0)
                return true;
        return std::strncmp(entry, "QV_MACHINE=", 11) == 0;
    };
    std::vector<std::string> envText;
    for (char **e = environ; *e; ++e)
        if (!replaced(*e))
            envText.emplace_back(*e);
    // An entry without '=' is dropped, and so is QV_MACHINE: the child gets exactly one, naming
    // `dir`.
    for (const std::string &e : environment)
        if (e.find('=') != std::string::npos && e.compare(0, 11, "QV_MACHINE=") != 0)
            envText.push_back(e);
    envText.push_back("QV_MACHINE=" + dir);
    std::vector<char *> envp;
    for (std::string &e : envText)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    // Its own process group: signals meant for simhost's group miss it.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // simhost keeps its shutdown signals blocked and a child inherits the mask, so without the
    // empty one a SIGTERM would stay pending in the program.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    int spawned = posix_spawn(&pid, image.c_str(), &actions, &attributes, argv.data(), envp.data());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    return spawned;
}

int run_machine_commands(const std::string &dir, const char *value, std::chrono::milliseconds limit)
{
    std::shared_ptr<qv::reg::Registry> registry;
    std::vector<std::string> commands;
    if (qv::reg::Registry::open(dir, registry) != qv::reg::Status::ok ||
        registry->get_multi_string(kMachineCommandsKey, value, commands) != qv::reg::Status::ok)
        return 0;
    registry.reset();
    const std::string logPath = dir + "/debug.log";
    int succeeded = 0;
    for (const std::string &command : commands) {
        std::vector<std::string> args;
        std::string image = resolve_image(dir, command, args);
        if (image.empty()) {
            std::cout << "simhost: " << value << ": cannot find " << command << std::endl;
            continue;
        }
        pid_t pid = 0;
        int spawned = spawn_machine_program(dir, image, args, logPath, pid);
        if (spawned != 0) {
            std::cout << "simhost: " << value << ": cannot start " << command << ": "
                      << std::strerror(spawned) << std::endl;
            continue;
        }
        const auto deadline = std::chrono::steady_clock::now() + limit;
        int status = 0;
        pid_t done = 0;
        // waitpid gives 0 while the child runs, so its end and an error (-1) both leave the loop.
        // The deadline is per command: three commands at 60 s each may take 180 s.
        while ((done = ::waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (done == 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            std::cout << "simhost: " << value << ": " << command << " did not end in time" << std::endl;
            continue;
        }
        if (done == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0)
            ++succeeded;
        else
            std::cout << "simhost: " << value << ": " << command << " ended with " << WEXITSTATUS(status)
                      << std::endl;
    }
    return succeeded;
}

} // namespace simhost
