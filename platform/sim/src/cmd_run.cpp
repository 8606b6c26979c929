// simctl run [DIR] -- PROGRAM [ARGS...]: runs a program of the machine as an
// administrator of it, in the machine's environment, sharing simctl's
// standard input, output and error, and says how it ended.
#include "qv/windows_argument.h"
#include "command.h"
#include "machine_environment.h"
#include "simhost_link.h"

#include "qv/machine.h"
#include "qvwin/windows.h"

#include <cstdlib>
#include <iostream>
#include <unistd.h>

namespace simctl
{
namespace
{

// Starts one program inside a machine and passes its result on as simctl's own exit status.
// run_program splits its arguments at the first "--", checks the machine and the caller, enters
// the machine's environment, and only then creates the process, waits for it and reads its code.
// Each check returns before anything is started.
constexpr const char *kUsage = "[DIR] -- PROGRAM [ARGS...]";

int run_program(const Invocation &invocation)
{
    const auto &args = invocation.args;
    std::string given;
    size_t at = 0;
    // Only words before the first "--" are checked here, and at most one is allowed, the
    // directory. With "m1 -- prog -x", at stops at 1, and "-x" is left for the program.
    for (; at < args.size() && args[at] != "--"; ++at) {
        if (!given.empty() || args[at].empty() || args[at][0] == '-') {
            report_error("run", std::string("usage: simctl run ") + kUsage);
            return kExitUsage;
        }
        given = args[at];
    }
    // Catches both a missing "--", where at equals the size, and a "--" with nothing after it.
    if (at + 1 >= args.size()) {
        report_error("run", std::string("usage: simctl run ") + kUsage);
        return kExitUsage;
    }
    std::string dir = machine_dir_for(given);
    if (!is_machine(dir)) {
        report_error("run", dir + " is not a machine (simctl machine create makes one)");
        return kExitFailed;
    }
    // An administrator of the machine is its root.
    if (::geteuid() != 0) {
        report_error("run", "only an administrator (root) runs programs on a machine");
        return kExitFailed;
    }
    std::string error;
    if (!enter_machine_environment(dir, error)) {
        report_error("run", error);
        return kExitFailed;
    }
    // CreateProcessA gets no application name, so the program is the first word of this line. Each
    // argument is encoded on its own before joining, and the buffer must be writable, hence
    // line.data().
    std::string line;
    for (size_t i = at + 1; i < args.size(); ++i)
        line += (line.empty() ? "" : " ") + qv::windows_argument(args[i]);
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION child = {};
    if (!CreateProcessA(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                        &child)) {
        // Read at once, before building the message can make calls that replace the last error.
        DWORD e = GetLastError();
        report_error("run", "cannot start " + args[at + 1] + ": error " + std::to_string(e) +
                                (e == ERROR_FILE_NOT_FOUND ? " (no such program on the machine)" : ""));
        return kExitFailed;
    }
    WaitForSingleObject(child.hProcess, INFINITE);
    // Starts at 1 so that a failed query of the exit code does not look like success.
    DWORD code = 1;
    GetExitCodeProcess(child.hProcess, &code);
    CloseHandle(child.hThread);
    CloseHandle(child.hProcess);
    std::cout.flush();
    std::cerr << "exit code " << code << "\n";
    // A process exit status holds eight bits. Code 3010 (0xBC2) becomes 194, while 256 has a low
    // byte of 0 and becomes 255, so a failure never turns into success.
    int low = static_cast<int>(code & 0xff);
    return low == 0 && code != 0 ? 255 : low;
}

} // namespace

extern const Command run_command = {
    "run",
    kUsage,
    "run a program of the machine as its administrator; prints \"exit code N\"",
    run_program,
    false,
    "PROGRAM is a drive path (C:\\Windows\\System32\\msiexec.exe) or a name looked up\n"
    "in C:\\Windows\\System32 and C:\\Windows; simctl exits with the low byte of its code\n"
    "(255 where that is 0 and the code is not)",
};

} // namespace simctl
