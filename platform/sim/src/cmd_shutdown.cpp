// simctl shutdown [DIR] [--timeout SECONDS]: shuts the machine down and
// prints simhost's shutdown report.
#include "command.h"
#include "simhost_link.h"

#include "qv/ksock.h"

#include <iostream>

namespace simctl
{
namespace
{

// Asks simhost to shut the machine down, prints its report, and waits for the process itself to
// end. run_shutdown then stops the desktop and turns the reported status into the exit status.
constexpr const char *kUsage = "[DIR] [--timeout SECONDS]";

int run_shutdown(const Invocation &invocation)
{
    std::string given;
    int timeout = 60;
    const auto &args = invocation.args;
    for (size_t i = 0; i < args.size(); ++i) {
        // The option counts only with a positive number after it; "--timeout 0" or a bare
        // "--timeout" falls through to the usage error, as does a second directory.
        if (args[i] == "--timeout" && i + 1 < args.size() && std::atoi(args[i + 1].c_str()) > 0) {
            timeout = std::atoi(args[++i].c_str());
        } else if (given.empty() && !args[i].empty() && args[i][0] != '-') {
            given = args[i];
        } else {
            report_error("shutdown", std::string("usage: simctl shutdown ") + kUsage);
            return kExitUsage;
        }
    }
    std::string dir = machine_dir_for(given);
    // Taken before the call, while simhost should still be there to find; 0 skips the wait below.
    pid_t pid = simhost_pid(dir);
    int32_t status = 0;
    std::string report, error;
    if (!control_call(dir, qv::ksock::kShutdown, timeout, status, report, error)) {
        report_error("shutdown", error);
        return kExitFailed;
    }
    std::cout << report;
    // The time-out starts afresh here, so the whole command can take longer than the given
    // seconds.
    if (pid && !wait_for_exit(pid, std::chrono::steady_clock::now() + std::chrono::seconds(timeout))) {
        report_error("shutdown", "simhost (pid " + std::to_string(pid) + ") did not exit within " +
                                     std::to_string(timeout) + " s");
        return kExitFailed;
    }
    // The desktop goes last.
    stop_desktop(dir);
    // Tested after the desktop is stopped, so an unclean shutdown does not leave it running.
    if (status != 0) {
        report_error("shutdown", "the shutdown was not clean (see the report above)");
        return kExitFailed;
    }
    return kExitOk;
}

} // namespace

extern const Command shutdown_command = {
    "shutdown",   kUsage, "shut the machine down (shutdown requests, driver unload, leak report)",
    run_shutdown, false,
};

} // namespace simctl
