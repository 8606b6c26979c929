#include "qv/machine.h"

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <system_error>

namespace qv
{
namespace
{
std::mutex g_lock;
std::string g_dir;
bool g_set = false;

// The default machine of the build tree that holds the running program:
// <tree>/machines/default, <tree> being the program's nearest ancestor
// directory with a CMakeCache.txt; empty when there is none or it has no
// such machine yet.
std::string build_tree_machine(const std::filesystem::path &program)
{
    std::error_code ec;
    for (std::filesystem::path dir = program.parent_path(); !dir.empty(); dir = dir.parent_path()) {
        if (std::filesystem::exists(dir / "CMakeCache.txt", ec)) {
            std::filesystem::path machine = dir / "machines" / "default";
            return std::filesystem::is_directory(machine, ec) ? machine.string() : std::string();
        }
        if (dir == dir.root_path())
            break;
    }
    return {};
}
} // namespace

std::string build_tree_machine_dir(const std::string &program)
{
    return program.empty() ? std::string() : build_tree_machine(std::filesystem::path(program));
}

std::string machine_dir()
{
    std::lock_guard<std::mutex> hold(g_lock);
    if (g_set)
        return g_dir;
    const char *env = std::getenv("QV_MACHINE");
    if (env)
        return std::string(env);
    // Looked up once: a program does not move, nor its tree's machine.
    static const std::string fromTree = [] {
        std::error_code ec;
        std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
        return ec ? std::string() : build_tree_machine(self);
    }();
    return fromTree;
}

void set_machine_dir(const std::string &dir)
{
    std::lock_guard<std::mutex> hold(g_lock);
    g_dir = dir;
    g_set = true;
}

std::string machine_path(const std::string &rel)
{
    std::string dir = machine_dir();
    if (dir.empty())
        return {};
    return dir + "/" + rel;
}

} // namespace qv
