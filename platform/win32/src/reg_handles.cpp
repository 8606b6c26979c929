// The HKEY table and the predefined keys.
#include "reg_internal.h"

#include "qv/regstring.h"
#include "qvwin/qvsim.h"

#include <mutex>
#include <unordered_map>

namespace qvwin::reg
{
namespace
{

// Guards both the table and next_handle; take it for each use of either.
std::mutex table_lock;
// Built on first use, so the table is ready even for a call made while other static objects are
// still being initialised.
std::unordered_map<uintptr_t, std::shared_ptr<const OpenKey>> &table()
{
    static std::unordered_map<uintptr_t, std::shared_ptr<const OpenKey>> keys;
    return keys;
}
// Handle values step by 4 from a base far from the predefined keys and never
// repeat, so a stale HKEY cannot name a newer key.
uintptr_t next_handle = 0x10000;

bool predefined(HKEY hKey)
{
    return hKey == HKEY_CLASSES_ROOT || hKey == HKEY_CURRENT_USER || hKey == HKEY_LOCAL_MACHINE ||
           hKey == HKEY_USERS;
}

// Predefined keys have no table entry. Each lookup opens the root afresh, so its rights reflect
// whether the registry is read-only at that moment.
LSTATUS resolve_predefined(HKEY hKey, std::shared_ptr<const OpenKey> &out)
{
    std::shared_ptr<qv::reg::Registry> registry;
    qv::reg::Status st = qv::reg::Registry::local(registry);
    if (st != qv::reg::Status::ok)
        return st == qv::reg::Status::no_machine ? ERROR_CANTOPEN : to_error(st);
    auto key = std::make_shared<OpenKey>();
    key->access = all_rights(*registry);
    // Only this root sets machine_root. HKEY_CLASSES_ROOT lies below it but leaves the flag false,
    // so in_view passes its paths through unchanged.
    if (hKey == HKEY_LOCAL_MACHINE) {
        st = registry->open_key(qv::reg::machine_root, key->key);
        key->machine_root = true;
    } else if (hKey == HKEY_USERS) {
        st = registry->open_key(qv::reg::user_root, key->key);
    } else if (hKey == HKEY_CLASSES_ROOT) {
        st = registry->open_key("\\REGISTRY\\MACHINE\\SOFTWARE\\Classes", key->key);
    } else {
        // The user's hive is there from the user's first use on.
        std::string path = std::string(qv::reg::user_root) + "\\" + qv::reg::current_user_sid();
        st = registry->open_key(path, key->key);
        // Only a missing hive is created; other failures go back to the caller as they are.
        if (st == qv::reg::Status::not_found)
            st = registry->create_key(path, {}, key->key);
    }
    if (st != qv::reg::Status::ok)
        return to_error(st);
    out = std::move(key);
    return ERROR_SUCCESS;
}

} // namespace

LSTATUS lookup(HKEY hKey, std::shared_ptr<const OpenKey> &out)
{
    if (predefined(hKey))
        return resolve_predefined(hKey, out);
    std::lock_guard<std::mutex> hold(table_lock);
    auto it = table().find(reinterpret_cast<uintptr_t>(hKey));
    if (it == table().end())
        return ERROR_INVALID_HANDLE;
    // The caller shares ownership of the key, so a close on another thread removes the handle but
    // not the key under a call that is still using it.
    out = it->second;
    return ERROR_SUCCESS;
}

HKEY add(OpenKey key)
{
    try {
        auto shared = std::make_shared<const OpenKey>(std::move(key));
        std::lock_guard<std::mutex> hold(table_lock);
        // The first handle is 0x10000, the next 0x10004. If emplace runs out of memory the number
        // is merely skipped, and the caller gets NULL.
        uintptr_t value = next_handle;
        next_handle += 4;
        table().emplace(value, std::move(shared));
        return reinterpret_cast<HKEY>(value);
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}

LSTATUS close(HKEY hKey)
{
    if (predefined(hKey))
        return ERROR_SUCCESS;
    // Declared before the lock guard, hence destroyed after it: if this is the last reference, the
    // key's destructor runs with table_lock already free.
    std::shared_ptr<const OpenKey> gone; // released outside the lock
    std::lock_guard<std::mutex> hold(table_lock);
    auto it = table().find(reinterpret_cast<uintptr_t>(hKey));
    if (it == table().end())
        return ERROR_INVALID_HANDLE;
    gone = std::move(it->second);
    table().erase(it);
    return ERROR_SUCCESS;
}

REGSAM granted(REGSAM desired)
{
    // Bits with no direct key meaning are removed first and then added back as key rights:
    // GENERIC_READ | KEY_WOW64_32KEY ends as plain KEY_READ. Specific rights in the mask pass
    // through.
    REGSAM rights = desired & ~(REGSAM)(KEY_WOW64_RES | GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE |
                                        GENERIC_ALL | MAXIMUM_ALLOWED);
    if (desired & (GENERIC_READ | GENERIC_EXECUTE))
        rights |= KEY_READ;
    if (desired & GENERIC_WRITE)
        rights |= KEY_WRITE;
    if (desired & (GENERIC_ALL | MAXIMUM_ALLOWED))
        rights |= KEY_ALL_ACCESS;
    return rights;
}

LSTATUS need(const OpenKey &key, REGSAM rights)
{
    // All the bits asked for must be held; one of several is not enough.
    return (key.access & rights) == rights ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
}

LSTATUS grant(qv::reg::Registry &registry, REGSAM desired, REGSAM &rights)
{
    rights = granted(desired);
    if (!registry.read_only())
        return ERROR_SUCCESS;
    // granted() turns MAXIMUM_ALLOWED into KEY_ALL_ACCESS, which holds write rights, so it is left
    // out of this test. GENERIC_WRITE or KEY_SET_VALUE is refused here, while MAXIMUM_ALLOWED
    // alone passes and loses its write rights below.
    if (granted(desired & ~(REGSAM)MAXIMUM_ALLOWED) & kWriteRights)
        return ERROR_ACCESS_DENIED;
    rights &= ~kWriteRights;
    return ERROR_SUCCESS;
}

REGSAM all_rights(qv::reg::Registry &registry)
{
    return registry.read_only() ? KEY_ALL_ACCESS & ~kWriteRights : KEY_ALL_ACCESS;
}

std::string in_view(const OpenKey &base, std::string_view sub, REGSAM desired)
{
    // A view named in the mask goes before the process's own, and the 32-bit one wins if both are
    // named.
    bool view32 = (desired & KEY_WOW64_32KEY)   ? true
                  : (desired & KEY_WOW64_64KEY) ? false
                                                : QvIsWow64Process();
    if (!view32 || !base.machine_root)
        return std::string(sub);
    // SOFTWARE and what lies below it move under SOFTWARE\Wow6432Node, unless
    // the path names that node itself.
    std::string_view first = sub.substr(0, sub.find('\\'));
    // `Software\Demo\App` splits into `Software` and `Demo\App` and becomes
    // `Software\Wow6432Node\Demo\App`; `Software` alone becomes `Software\Wow6432Node`. The
    // comparison ignores case, and the caller's spelling of the first part is kept.
    if (qv::reg::fold_name(first) != "SOFTWARE")
        return std::string(sub);
    // Without a backslash, first is the whole of sub, and substr from one past its end would
    // throw; the size test gives an empty rest instead.
    std::string_view rest = first.size() < sub.size() ? sub.substr(first.size() + 1) : std::string_view();
    std::string_view second = rest.substr(0, rest.find('\\'));
    if (qv::reg::fold_name(second) == "WOW6432NODE")
        return std::string(sub);
    std::string out(first);
    out += "\\Wow6432Node";
    if (!rest.empty()) {
        out += '\\';
        out += rest;
    }
    return out;
}

LSTATUS to_error(qv::reg::Status status)
{
    using qv::reg::Status;
    // There is no default label, so a compiler that checks enum switches can point out a status
    // added later. The return after the switch catches values outside the enum.
    switch (status) {
    case Status::ok:
        return ERROR_SUCCESS;
    case Status::not_found:
        return ERROR_FILE_NOT_FOUND;
    case Status::path_not_found:
        return ERROR_PATH_NOT_FOUND;
    case Status::no_more_items:
        return ERROR_NO_MORE_ITEMS;
    case Status::invalid_name:
        return ERROR_BAD_PATHNAME;
    case Status::invalid_parameter:
        return ERROR_INVALID_PARAMETER;
    case Status::has_subkeys:
    case Status::access_denied:
        return ERROR_ACCESS_DENIED;
    case Status::key_deleted:
        return ERROR_KEY_DELETED;
    case Status::child_must_be_volatile:
        return ERROR_CHILD_MUST_BE_VOLATILE;
    case Status::no_memory:
        return ERROR_NOT_ENOUGH_MEMORY;
    case Status::no_machine:
        return ERROR_CANTOPEN;
    case Status::io_error:
        return ERROR_REGISTRY_IO_FAILED;
    }
    return ERROR_REGISTRY_IO_FAILED;
}

LSTATUS to_value_error(qv::reg::Status status)
{
    return status == qv::reg::Status::invalid_name ? ERROR_INVALID_PARAMETER : to_error(status);
}

std::string narrow_name(LPCSTR name)
{
    return name ? std::string(name) : std::string();
}

bool wide_name(LPCWSTR name, std::string &out)
{
    if (!name) {
        out.clear();
        return true;
    }
    // The text must end in a zero unit, since the length is counted here. A NULL name has already
    // returned as the empty one.
    size_t n = 0;
    while (name[n])
        ++n;
    return qv::reg::to_utf8_strict(std::u16string_view(name, n), out);
}

FILETIME to_filetime(qv::reg::Filetime t)
{
    FILETIME ft;
    // Splits the 64-bit time into halves: 0x100000002 gives a low part of 2 and a high part of 1.
    ft.dwLowDateTime = static_cast<DWORD>(t & 0xFFFFFFFFu);
    ft.dwHighDateTime = static_cast<DWORD>(t >> 32);
    return ft;
}

} // namespace qvwin::reg

extern "C" LSTATUS RegCloseKey(HKEY hKey)
{
    return qvwin::reg::close(hKey);
}
