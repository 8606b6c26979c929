// RegConnectRegistryA: the registry of another machine of the simulation,
// found through this machine's hosts table.
#include "reg_internal.h"

#include "qv/machine.h"
#include "qvwin/qvsim.h"
#include "qv/regstring.h"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

using namespace qvwin::reg;

namespace
{

// The directory the hosts table gives for name, or an empty string.
std::string lookup_host(const std::string &machine_dir, const std::string &name)
{
    // The first line whose host matches decides. Blank lines, `#` lines and hosts without a
    // directory are passed over, and a table that cannot be opened reads as one with no match.
    std::ifstream hosts(machine_dir + "/hosts");
    std::string line;
    std::string folded = qv::reg::fold_name(name);
    while (std::getline(hosts, line)) {
        std::istringstream fields(line);
        std::string host, dir;
        if (!(fields >> host) || host[0] == '#' || !(fields >> dir))
            continue;
        if (qv::reg::fold_name(host) != folded)
            continue;
        // A relative directory counts from this machine's own: `../b` in the table of `/sim/a`
        // gives `/sim/a/../b`.
        return dir[0] == '/' ? dir : machine_dir + "/" + dir;
    }
    return {};
}

// True when name is this machine's own computer name.
bool is_local_name(qv::reg::Registry &reg, const std::string &name)
{
    static constexpr const char *names[] = {
        "\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Control\\ComputerName\\ActiveComputerName",
        "\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Control\\ComputerName\\ComputerName",
    };
    for (const char *path : names) {
        std::string own;
        if (reg.get_string(path, "ComputerName", own) == qv::reg::Status::ok &&
            qv::reg::fold_name(own) == qv::reg::fold_name(name))
            return true;
    }
    return false;
}

// The directory of another machine named `lpMachineName`, empty for this
// one; ERROR_BAD_NETPATH when none is there.
LSTATUS find_machine(qv::reg::Registry &local, LPCSTR lpMachineName, std::string &dir)
{
    // An empty dir together with ERROR_SUCCESS is the sign for this machine, which connect relies
    // on to stay with the local registry. dir may already be filled when ERROR_BAD_NETPATH comes
    // back, so the status has to be looked at first.
    dir.clear();
    std::string name = lpMachineName ? lpMachineName : "";
    // Leading backslashes are optional: `\\BOX` and `BOX` look up the same host, and `\\` alone
    // means this machine.
    while (!name.empty() && name[0] == '\\')
        name.erase(0, 1);
    if (name.empty() || is_local_name(local, name))
        return ERROR_SUCCESS;
    dir = lookup_host(local.machine_dir(), name);
    // Connecting must not create a registry where no machine is.
    std::error_code ec;
    if (dir.empty() || !std::filesystem::exists(dir + "/registry.db", ec))
        return ERROR_BAD_NETPATH;
    return ERROR_SUCCESS;
}

LSTATUS connect(LPCSTR lpMachineName, HKEY hKey, PHKEY phkResult)
{
    // Only these two roots can be reached on a connected machine; the other predefined keys are
    // refused before a registry is opened.
    if (hKey != HKEY_LOCAL_MACHINE && hKey != HKEY_USERS)
        return ERROR_INVALID_HANDLE;
    std::shared_ptr<qv::reg::Registry> local;
    qv::reg::Status st = qv::reg::Registry::local(local);
    if (st != qv::reg::Status::ok)
        return st == qv::reg::Status::no_machine ? ERROR_CANTOPEN : to_error(st);

    std::string dir;
    if (LSTATUS found = find_machine(*local, lpMachineName, dir); found != ERROR_SUCCESS)
        return found;
    std::shared_ptr<qv::reg::Registry> target = local;
    if (!dir.empty()) {
        st = qv::reg::Registry::open(dir, target);
        // A missing machine is reported by whose it is: ERROR_BAD_NETPATH for the remote one here,
        // ERROR_CANTOPEN for the local one above.
        if (st == qv::reg::Status::no_machine)
            return ERROR_BAD_NETPATH;
        if (st != qv::reg::Status::ok)
            return to_error(st);
    }
    OpenKey root;
    // The rights follow the target registry, not the local one, so a root on a registry that is
    // read-only for this process carries no write rights.
    root.access = all_rights(*target);
    // Kept in the handle so that in_view redirects SOFTWARE below a connected HKEY_LOCAL_MACHINE
    // just as below the predefined key.
    root.machine_root = hKey == HKEY_LOCAL_MACHINE;
    st = target->open_key(root.machine_root ? qv::reg::machine_root : qv::reg::user_root, root.key);
    if (st != qv::reg::Status::ok)
        return to_error(st);
    HKEY handle = add(std::move(root));
    if (!handle)
        return ERROR_NOT_ENOUGH_MEMORY;
    *phkResult = handle;
    return ERROR_SUCCESS;
}

} // namespace

extern "C" LSTATUS QvFindMachine(LPCSTR name, LPSTR dir, DWORD size)
{
    if (!dir || size == 0)
        return ERROR_INVALID_PARAMETER;
    dir[0] = 0;
    return guarded([&]() -> LSTATUS {
        std::shared_ptr<qv::reg::Registry> local;
        qv::reg::Status st = qv::reg::Registry::local(local);
        if (st != qv::reg::Status::ok)
            return st == qv::reg::Status::no_machine ? ERROR_CANTOPEN : to_error(st);
        std::string found;
        if (LSTATUS status = find_machine(*local, name, found); status != ERROR_SUCCESS)
            return status;
        // size includes the terminating zero: a path of 10 characters needs a size of 11, and with
        // 10 it is refused. dir then stays the empty string set above.
        if (found.size() >= size)
            return ERROR_INSUFFICIENT_BUFFER;
        std::memcpy(dir, found.c_str(), found.size() + 1);
        return ERROR_SUCCESS;
    });
}

// The result is nulled before anything can fail, and connect stores a handle only as its last
// step, so a failed call leaves NULL.
extern "C" LSTATUS RegConnectRegistryA(LPCSTR lpMachineName, HKEY hKey, PHKEY phkResult)
{
    if (!phkResult)
        return ERROR_INVALID_PARAMETER;
    *phkResult = nullptr;
    return guarded([&] { return connect(lpMachineName, hKey, phkResult); });
}
