// simctl reboot [DIR] [--timeout SECONDS]: shuts a running machine down and
// boots it again; a machine that is not running is booted.
#include "command.h"
#include "simhost_link.h"

namespace simctl
{

extern const Command shutdown_command;
extern const Command boot_command;

namespace
{

int run_reboot(const Invocation &invocation)
{
    // shutdown and boot check the arguments; the directory is the one word
    // that is neither an option nor a time-out.
    std::string given;
    for (size_t i = 0; i < invocation.args.size(); ++i) {
        const std::string &a = invocation.args[i];
        if (a == "--timeout")
            ++i;
        else if (given.empty() && !a.empty() && a[0] != '-')
            given = a;
    }
    if (simhost_pid(machine_dir_for(given)) != 0)
        if (int down = shutdown_command.run(invocation); down != kExitOk)
            return down;
    return boot_command.run(invocation);
}

} // namespace

extern const Command reboot_command = {
    "reboot", "[DIR] [--timeout SECONDS]", "shut the machine down and boot it again", run_reboot, false,
};

} // namespace simctl
