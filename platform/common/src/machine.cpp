#include "qv/machine.h"

#include <cstdlib>
#include <mutex>

namespace qv {
namespace {
std::mutex g_lock;
std::string g_dir;
bool g_set = false;
} // namespace

std::string machine_dir()
{
    std::lock_guard<std::mutex> hold(g_lock);
    if (g_set)
        return g_dir;
    const char *env = std::getenv("QV_MACHINE");
    return env ? std::string(env) : std::string();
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
