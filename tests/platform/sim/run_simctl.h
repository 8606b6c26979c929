// Test helpers: a temporary directory, and running the simctl under test with
// its output captured.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char **environ;

struct TempDir {
    TempDir()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "qv-simctl-XXXXXX").string();
        if (mkdtemp(pattern.data()))
            path = pattern;
    }
    ~TempDir()
    {
        std::error_code ec;
        if (!path.empty())
            std::filesystem::remove_all(path, ec);
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    std::string path;
};

struct SimctlRun {
    int exit_code = -1; // -1: killed or did not exit
    std::string out, err;
};

inline std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Runs simctl with `args`. `env` entries replace or (with nullopt) remove
// variables of this process's environment. A run past `deadline` is killed.
// A test never works on the machine or fabric of whoever runs it: simctl
// sees no inherited QV_MACHINE or QV_FABRIC (unless `env` gives them), and a
// `machine create` without --fabric makes a machine on no fabric, not on the
// build tree's default one.
inline SimctlRun run_simctl(std::vector<std::string> args,
                            const std::map<std::string, std::optional<std::string>> &env = {},
                            std::chrono::seconds deadline = std::chrono::seconds(120))
{
    SimctlRun result;
    TempDir capture;
    std::string out_path = capture.path + "/out", err_path = capture.path + "/err";

    if (args.size() >= 2 && args[0] == "machine" && args[1] == "create" &&
        std::find(args.begin(), args.end(), "--fabric") == args.end() &&
        std::find(args.begin(), args.end(), "--no-fabric") == args.end())
        args.push_back("--no-fabric");
    // A test machine's product service waits for a start unless the test
    // asks for it, so the machine's traffic and shutdown are its own.
    if (args.size() >= 2 && args[0] == "machine" && args[1] == "create" &&
        std::find(args.begin(), args.end(), "--service-start") == args.end())
        args.insert(args.end(), {"--service-start", "demand"});
    std::vector<std::string> env_strings;
    for (char **e = environ; *e; ++e) {
        std::string entry = *e;
        std::string name = entry.substr(0, entry.find('='));
        if (!env.count(name) && name != "QV_MACHINE" && name != "QV_FABRIC")
            env_strings.push_back(entry);
    }
    for (const auto &[name, value] : env)
        if (value)
            env_strings.push_back(name + "=" + *value);
    std::vector<char *> envp;
    for (std::string &e : env_strings)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    std::vector<std::string> argv_strings{SIMCTL_PATH};
    argv_strings.insert(argv_strings.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (std::string &a : argv_strings)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, SIMCTL_PATH, &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        ADD_FAILURE() << "cannot start " << SIMCTL_PATH;
        return result;
    }
    auto until = std::chrono::steady_clock::now() + deadline;
    int status = 0;
    for (;;) {
        if (waitpid(pid, &status, WNOHANG) == pid)
            break;
        if (std::chrono::steady_clock::now() >= until) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            ADD_FAILURE() << "simctl did not finish in time";
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (WIFEXITED(status))
        result.exit_code = WEXITSTATUS(status);
    result.out = read_file(out_path);
    result.err = read_file(err_path);
    return result;
}

inline std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> lines;
    std::stringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// A copy of a machine's registry and drive in `to` (emptied first), for a
// later `simctl machine diff`. The files are copied by a child process: a
// copy made here would open and close the registry's database file in this
// process, and closing any descriptor of a file drops every record lock the
// process holds on it, those of its own registry connection too; another
// process could then take itself for the database's last user and remove the
// write-ahead log that this one still writes to, after which neither sees the
// other's changes.
inline bool copy_machine(const std::string &from, const std::string &to)
{
    pid_t child = fork();
    if (child == 0) {
        std::error_code ec;
        namespace fs = std::filesystem;
        fs::remove_all(to, ec);
        fs::create_directories(to, ec);
        for (const char *f : {"machine.json", "registry.db", "registry.db-wal", "registry.db-shm"})
            if (!ec && fs::exists(from + "/" + f))
                fs::copy_file(from + "/" + f, to + "/" + f, ec);
        if (!ec)
            fs::copy(from + "/fs", to + "/fs", fs::copy_options::recursive | fs::copy_options::copy_symlinks,
                     ec);
        _exit(ec ? 1 : 0);
    }
    int status = 0;
    return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}
