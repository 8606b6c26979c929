/*
 * Finds the machine directory a command works on, from its argument, the environment or the
 * executable's place, and prints command errors.
 */
#include "command.h"

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <system_error>

namespace simctl
{

std::string self_path()
{
    std::error_code ec;
    std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::string() : exe.string();
}

std::string machine_dir_for(const std::string &given)
{
    if (!given.empty())
        return given;
    if (const char *env = std::getenv("QV_MACHINE"); env && *env)
        return env;
    std::filesystem::path exe = self_path();
    // Two levels above the executable's folder: /opt/q/build/bin/simctl gives
    // /opt/q/machines/default.
    std::filesystem::path dir = exe.parent_path() / ".." / ".." / "machines" / "default";
    return dir.lexically_normal().string();
}

void report_error(const char *command, const std::string &message)
{
    std::cerr << "simctl " << command << ": " << message << "\n";
}

} // namespace simctl
