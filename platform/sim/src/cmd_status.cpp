// simctl status [DIR]: whether the machine runs, and its device tree with
// each device's stack.
#include "command.h"
#include "simhost_link.h"

#include "qv/ksock.h"

#include <iostream>

namespace simctl
{
namespace
{

int run_status(const Invocation &invocation)
{
    if (invocation.args.size() > 1) {
        report_error("status", "takes at most one argument, the machine directory");
        return kExitUsage;
    }
    std::string dir = machine_dir_for(invocation.args.empty() ? std::string() : invocation.args[0]);
    if (!is_machine(dir)) {
        report_error("status", dir + " is not a machine");
        return kExitFailed;
    }
    if (!simhost_pid(dir)) {
        std::cout << "machine " << dir << ": not running\n";
        return kExitFailed;
    }
    int32_t status = 0;
    std::string text, error;
    if (!control_call(dir, qv::ksock::kStatus, 30, status, text, error)) {
        report_error("status", error);
        return kExitFailed;
    }
    std::cout << text;
    return status == 0 ? kExitOk : kExitFailed;
}

} // namespace

extern const Command status_command = {
    "status",   "[DIR]", "show whether the machine runs, its device tree and each device's stack",
    run_status, false,
};

} // namespace simctl
