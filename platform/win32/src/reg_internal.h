// What the Win32 registry functions share: the HKEY table, the predefined
// roots, access checks, views and the translation of registry statuses.
#pragma once

#include "qv/registry.h"
#include "qvwin/winreg.h"

#include <memory>
#include <new>
#include <string>
#include <string_view>

namespace qvwin::reg
{

// The key an HKEY names and what it may do. For a predefined key (or a
// remote root) machine_root tells that it is the HKEY_LOCAL_MACHINE root,
// which the 32-bit view redirects below. A handle never holds a write right
// on a registry that refuses this process's changes (see grant).
struct OpenKey {
    qv::reg::Key key;
    REGSAM access = 0;
    bool machine_root = false;
};

// The key behind hKey: an open handle, or a predefined key resolved against
// this process's machine now. ERROR_INVALID_HANDLE for anything else.
LSTATUS lookup(HKEY hKey, std::shared_ptr<const OpenKey> &out);
// A new handle for key; NULL only when memory is short.
HKEY add(OpenKey key);
// ERROR_INVALID_HANDLE when hKey is not an open handle; success for a
// predefined key.
LSTATUS close(HKEY hKey);

// The rights a requested mask grants: generic rights mapped to key rights,
// MAXIMUM_ALLOWED to all of them, view selectors dropped.
REGSAM granted(REGSAM desired);
LSTATUS need(const OpenKey &key, REGSAM rights);

// The rights that change a key, its values or what lies below it.
inline constexpr REGSAM kWriteRights =
    KEY_SET_VALUE | KEY_CREATE_SUB_KEY | KEY_CREATE_LINK | DELETE | WRITE_DAC | WRITE_OWNER;
// The rights a handle to a key of registry gets when opened with desired:
// granted(desired), less the write rights where the registry only reads for
// this process (its file admits the administrator's changes only).
// ERROR_ACCESS_DENIED, as for a key whose security refuses the caller, when
// desired names a write right there; MAXIMUM_ALLOWED takes what is allowed.
LSTATUS grant(qv::reg::Registry &registry, REGSAM desired, REGSAM &rights);
// Every right this process may hold on the keys of registry: what a
// predefined key or a connected root gets.
REGSAM all_rights(qv::reg::Registry &registry);

// The path under base that sub names in the view the mask selects.
std::string in_view(const OpenKey &base, std::string_view sub, REGSAM desired);

// Translation of registry statuses. Names that are not valid are a bad path
// for keys and a bad parameter for values.
LSTATUS to_error(qv::reg::Status status);
LSTATUS to_value_error(qv::reg::Status status);

// Win32 text <-> the registry's UTF-8. NULL is the empty name. A W name with
// unpaired surrogates cannot name anything: false.
std::string narrow_name(LPCSTR name);
bool wide_name(LPCWSTR name, std::string &out);

FILETIME to_filetime(qv::reg::Filetime t);

// Runs body with allocation failures turned into ERROR_NOT_ENOUGH_MEMORY.
template <typename F> LSTATUS guarded(F &&body) noexcept
{
    try {
        return body();
    } catch (const std::bad_alloc &) {
        return ERROR_NOT_ENOUGH_MEMORY;
    } catch (...) {
        return ERROR_REGISTRY_IO_FAILED;
    }
}

} // namespace qvwin::reg
