// The sub-commands of simctl and what they share.
#pragma once

#include <span>
#include <string>
#include <vector>

namespace simctl
{

// One run of a sub-command: its arguments (after the sub-command's name) and
// the path of the simctl executable, for sub-commands that start simctl again.
struct Invocation {
    std::vector<std::string> args;
    std::string self;
};

struct Command {
    const char *name;
    const char *usage;   // arguments, as --help shows them ("[DIR]")
    const char *summary; // one line
    // Returns the process exit status: 0 success, 1 failure, 2 bad usage.
    int (*run)(const Invocation &invocation);
    bool hidden; // used by simctl itself; not listed by --help
    // More lines for `simctl <command> --help` and `simctl help`: the forms
    // of the arguments, one per line, unindented; null for none.
    const char *details = nullptr;
};

// Every sub-command, in the order --help lists them.
std::span<const Command *const> commands();

// Exit statuses.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;

// The machine directory a sub-command works on: `given` when not empty, else
// $QV_MACHINE when set, else machines/default under the build tree that holds
// this simctl (<build>/platform/sim/simctl -> <build>/machines/default).
std::string machine_dir_for(const std::string &given);

// The absolute path of the running simctl.
std::string self_path();

// Starts the machine's desktop (simdesk), which ends with the process
// `machinePid` when that is not 0: false with `error` set when it did not.
bool start_desktop(const std::string &dir, const std::string &self, int machinePid, std::string &error);
// Stops the machine's desktop, when it runs.
void stop_desktop(const std::string &dir);

// Prints "simctl <command>: <message>" to stderr.
void report_error(const char *command, const std::string &message);

} // namespace simctl
