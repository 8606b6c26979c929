// The machine's start-up and shutdown commands: the command lines of the
// REG_MULTI_SZ values "StartupCommands" and "ShutdownCommands" of
// HKLM\SYSTEM\CurrentControlSet\Control\Simulator, run one after another as
// root with QV_MACHINE naming the machine, no shell, standard input empty and
// their output appended to the machine's debug log. Start-up commands run
// once the automatic services have started, shutdown commands before the
// services stop. Each has `limit` to end; one that takes longer is killed.
#pragma once

#include <chrono>
#include <string>
#include <sys/types.h>
#include <vector>

namespace simhost
{

inline constexpr const char *kMachineCommandsKey =
    "\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Simulator";

// Runs the commands of `value`; returns how many ended with status 0.
int run_machine_commands(const std::string &machineDir, const char *value,
                         std::chrono::milliseconds limit = std::chrono::seconds(60));

// Starts `image` with `args` after it as a program of the machine: QV_MACHINE
// names it, standard input empty, output and error appended to `logPath`, in
// a process group of its own with no signal blocked; `environment` entries
// ("NAME=value") replace or add to what it inherits. 0 and the pid, or the
// errno of the spawn.
int spawn_machine_program(const std::string &machineDir, const std::string &image,
                          const std::vector<std::string> &args, const std::string &logPath, pid_t &pid,
                          const std::vector<std::string> &environment = {});

// The host path of a drive path of the machine, each part found without
// regard to case; empty when it does not exist.
std::string host_path(const std::string &machine, const std::string &drivePath);
// Arguments split at blanks outside quotes (quotes taken away).
std::vector<std::string> split_arguments(const std::string &text);
// The image a command line names and the arguments after it, as Windows
// finds them; empty image when none exists.
std::string resolve_image(const std::string &machine, const std::string &imagePath,
                          std::vector<std::string> &args);

} // namespace simhost
