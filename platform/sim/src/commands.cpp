// The table of sub-commands. A new sub-command is one source file defining
// its Command and one line here.
#include "command.h"

namespace simctl
{

// Gathers the commands defined across the program into one table and hands it out as a read-only
// view. The declarations sit outside the unnamed namespace so that they refer to the definitions
// in the other sources.
extern const Command machine_command;
extern const Command boot_command;
extern const Command shutdown_command;
extern const Command status_command;
extern const Command selftest_command;
extern const Command selftest_child_command;
extern const Command eventlog_command;
extern const Command debuglog_command;
extern const Command fabric_command;
extern const Command fault_command;
extern const Command io_command;
extern const Command trace_command;
extern const Command perf_command;
extern const Command cluster_command;
extern const Command reboot_command;
extern const Command run_command;
extern const Command service_command;
extern const Command desktop_command;

namespace
{
// The order here is the order of the help listing, independent of the declarations above. A
// command declared but not entered here is not in what commands() returns.
const Command *const kCommands[] = {
    &machine_command,  &boot_command,           &shutdown_command, &status_command,  &selftest_command,
    &eventlog_command, &debuglog_command,       &fabric_command,   &fault_command,   &io_command,
    &perf_command,     &trace_command,          &cluster_command,  &service_command, &reboot_command,
    &run_command,      &selftest_child_command, &desktop_command,
};
} // namespace

std::span<const Command *const> commands()
{
    // The span points into a static array, so it stays valid for the whole run.
    return kCommands;
}

} // namespace simctl
