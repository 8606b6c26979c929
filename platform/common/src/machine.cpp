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

namespace
{
// Sets `out` to the machine directory.
void assign_machine_dir(std::string &out)
{
    std::lock_guard<std::mutex> hold(g_lock);
    if (g_set) {
        out.assign(g_dir);
        return;
    }
    const char *env = std::getenv("QV_MACHINE");
    if (env) {
        out.assign(env);
        return;
    }
    // Looked up once: a program does not move, nor its tree's machine.
    static const std::string fromTree = [] {
        std::error_code ec;
        std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
        return ec ? std::string() : build_tree_machine(self);
    }();
    out.assign(fromTree);
}
} // namespace

std::string machine_dir()
{
    std::string dir;
    assign_machine_dir(dir);
    return dir;
}

void set_machine_dir(const std::string &dir)
{
    std::lock_guard<std::mutex> hold(g_lock);
    g_dir = dir;
    g_set = true;
}

std::string machine_path(const std::string &rel)
{
    std::string path;
    machine_path(rel, path);
    return path;
}

void machine_path(std::string_view rel, std::string &out)
{
    assign_machine_dir(out);
    if (!out.empty())
        out.append("/").append(rel);
}

} // namespace qv
