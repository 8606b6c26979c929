// simctl debuglog [DIR]: the machine's kernel debugger output (<DIR>/debug.log).
#include "command.h"

#include <filesystem>
#include <fstream>
#include <iostream>

namespace simctl
{
namespace
{

int run_debuglog(const Invocation &invocation)
{
    if (invocation.args.size() > 1) {
        report_error("debuglog", "takes at most one argument, the machine directory");
        return kExitUsage;
    }
    std::string dir = machine_dir_for(invocation.args.empty() ? std::string() : invocation.args[0]);
    std::error_code ec;
    if (!std::filesystem::is_directory(dir, ec)) {
        report_error("debuglog", "machine directory " + dir + " does not exist");
        return kExitFailed;
    }
    std::string path = dir + "/debug.log";
    if (!std::filesystem::exists(path, ec)) {
        // A machine whose kernel has not written anything yet.
        report_error("debuglog", "no debug log yet: " + path + " does not exist");
        return kExitOk;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        report_error("debuglog", "cannot read " + path);
        return kExitFailed;
    }
    // Copied in blocks: inserting an empty file's buffer would mark cout failed.
    char block[65536];
    while (in.read(block, sizeof block) || in.gcount() > 0)
        std::cout.write(block, in.gcount());
    std::cout.flush();
    if (in.bad()) {
        report_error("debuglog", "cannot read " + path);
        return kExitFailed;
    }
    return std::cout ? kExitOk : kExitFailed;
}

} // namespace

extern const Command debuglog_command = {
    "debuglog", "[DIR]", "print the machine's kernel debugger output (DIR/debug.log)", run_debuglog, false,
};

} // namespace simctl
