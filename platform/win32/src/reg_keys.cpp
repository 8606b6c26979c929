// Key functions: open, create, enumerate, query, delete, flush.
#include "reg_internal.h"

#include "qv/regstring.h"

#include <cstring>

using namespace qvwin::reg;

namespace
{

// Copies a name into a caller's buffer of *cch characters (terminator
// included); *cch becomes the name's length. ERROR_MORE_DATA, *cch unchanged,
// when it does not fit.
LSTATUS put_name(const std::string &name, LPSTR buffer, LPDWORD cch)
{
    // A three-letter name such as "Run" needs *cch of at least 4, for its terminator, and comes
    // back as 3. A caller that loops must therefore set *cch again before each call.
    if (*cch < name.size() + 1)
        return ERROR_MORE_DATA;
    std::memcpy(buffer, name.c_str(), name.size() + 1);
    *cch = static_cast<DWORD>(name.size());
    return ERROR_SUCCESS;
}

// Same contract for the W functions, but counted in UTF-16 units after conversion: a character
// outside the Basic Multilingual Plane takes two units, so a name of one such character needs *cch
// of at least 3 and yields 2.
LSTATUS put_name(const std::string &name, LPWSTR buffer, LPDWORD cch)
{
    std::u16string wide = qv::reg::to_utf16(name);
    if (*cch < wide.size() + 1)
        return ERROR_MORE_DATA;
    std::memcpy(buffer, wide.c_str(), (wide.size() + 1) * sizeof(WCHAR));
    *cch = static_cast<DWORD>(wide.size());
    return ERROR_SUCCESS;
}

// Length without the terminator in the units of the caller's Char, for calls that pass a class
// length but no class buffer. A name holding just the letter U+00E9 counts 2 in UTF-8 and 1 in
// UTF-16.
template <typename Char> size_t length_of(const std::string &name);
template <> size_t length_of<char>(const std::string &name)
{
    return name.size();
}
template <> size_t length_of<WCHAR>(const std::string &name)
{
    return qv::reg::utf16_length(name);
}

// Shared body of both open functions: resolves the handle, opens the path in that handle's
// registry, settles the rights, then publishes a new handle. *result is written on success alone,
// so the null that the exported functions store first survives a failure.
LSTATUS open_key(HKEY hKey, const std::string &sub, REGSAM desired, PHKEY result)
{
    // The shared pointer co-owns the entry, which keeps base valid to the end of the call even if
    // other owners let go of it meanwhile.
    std::shared_ptr<const OpenKey> base;
    LSTATUS err = lookup(hKey, base);
    if (err != ERROR_SUCCESS)
        return err;
    std::string path = in_view(*base, sub, desired);
    OpenKey opened;
    qv::reg::Registry &reg = *base->key.registry();
    qv::reg::Status st = reg.open_key(base->key, path, opened.key);
    if (st != qv::reg::Status::ok)
        return to_error(st);
    // Rights are settled only once the key is found, so a missing key is reported as missing and
    // not as an access error.
    err = grant(reg, desired, opened.access);
    if (err != ERROR_SUCCESS)
        return err;
    // Reopening the base itself, with an empty path, keeps its machine_root mark; a key below it
    // loses the mark. The test reads path and not sub, because path is what was really opened.
    opened.machine_root = base->machine_root && path.empty();
    HKEY handle = add(std::move(opened));
    if (!handle)
        return ERROR_NOT_ENOUGH_MEMORY;
    *result = handle;
    return ERROR_SUCCESS;
}

// Opens the key when it exists and creates it otherwise. The volatile option and the class name
// are used on the creating path alone, so they do not alter a key that is already there.
LSTATUS create_key(HKEY hKey, const std::string &sub, const std::string &class_name, DWORD options,
                   REGSAM desired, PHKEY result, LPDWORD disposition)
{
    constexpr DWORD known =
        REG_OPTION_VOLATILE | REG_OPTION_CREATE_LINK | REG_OPTION_BACKUP_RESTORE | REG_OPTION_OPEN_LINK;
    // Options are judged before the handle is looked up, so a call with both a bad option and a
    // bad handle reports the option.
    if (options & ~known)
        return ERROR_INVALID_PARAMETER;
    if (options & REG_OPTION_CREATE_LINK)
        return ERROR_NOT_SUPPORTED; // symbolic-link keys are not kept by this registry
    std::shared_ptr<const OpenKey> base;
    LSTATUS err = lookup(hKey, base);
    if (err != ERROR_SUCCESS)
        return err;
    qv::reg::Registry &reg = *base->key.registry();
    std::string path = in_view(*base, sub, desired);
    OpenKey opened;
    bool created = false;
    qv::reg::Status st = reg.open_key(base->key, path, opened.key);
    // Only not_found leads to creation. Another failure skips this block and is returned by the
    // status check after it, so a key that could not be opened is not mistaken for a missing one.
    if (st == qv::reg::Status::not_found) {
        // Only creating something needs the right to.
        err = need(*base, KEY_CREATE_SUB_KEY);
        if (err != ERROR_SUCCESS)
            return err;
        // With create_parents set, a path such as "A\B\C" can be made in one call even when A does
        // not exist yet.
        qv::reg::CreateOptions create;
        create.create_parents = true;
        create.volatile_key = (options & REG_OPTION_VOLATILE) != 0;
        create.class_name = class_name;
        st = reg.create_key(base->key, path, create, opened.key, &created);
    }
    if (st != qv::reg::Status::ok)
        return to_error(st);
    // An existing key is opened as RegOpenKeyEx opens it. A new one was
    // made only through a base holding KEY_CREATE_SUB_KEY, which no handle
    // of a registry that refuses this process's changes holds.
    err = grant(reg, desired, opened.access);
    if (err != ERROR_SUCCESS)
        return err;
    opened.machine_root = base->machine_root && path.empty();
    HKEY handle = add(std::move(opened));
    if (!handle)
        return ERROR_NOT_ENOUGH_MEMORY;
    *result = handle;
    // created is still false when the first open succeeded, which gives REG_OPENED_EXISTING_KEY.
    // This comes after the handle exists, so a failed call leaves *disposition untouched.
    if (disposition)
        *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    return ERROR_SUCCESS;
}

template <typename Char>
LSTATUS enum_key(HKEY hKey, DWORD index, Char *name, LPDWORD cchName, LPDWORD reserved, Char *class_name,
                 LPDWORD cchClass, PFILETIME lastWrite)
{
    // A class buffer without a length is refused because its size would be unknown. A length
    // without a buffer is accepted and receives the class name's length further down.
    if (!name || !cchName || reserved || (class_name && !cchClass))
        return ERROR_INVALID_PARAMETER;
    std::shared_ptr<const OpenKey> key;
    LSTATUS err = lookup(hKey, key);
    if (err == ERROR_SUCCESS)
        err = need(*key, KEY_ENUMERATE_SUB_KEYS);
    if (err != ERROR_SUCCESS)
        return err;
    qv::reg::SubkeyEntry entry;
    qv::reg::Status st = key->key.registry()->enum_key(key->key, index, entry);
    // An index past the last subkey ends here too; RegDeleteTreeA counts on seeing
    // ERROR_NO_MORE_ITEMS to leave its loop.
    if (st != qv::reg::Status::ok)
        return to_error(st);
    err = put_name(entry.name, name, cchName);
    if (err != ERROR_SUCCESS)
        return err;
    if (class_name) {
        err = put_name(entry.class_name, class_name, cchClass);
        if (err != ERROR_SUCCESS)
            return err;
    } else if (cchClass) {
        *cchClass = static_cast<DWORD>(length_of<Char>(entry.class_name));
    }
    if (lastWrite)
        *lastWrite = to_filetime(entry.last_write);
    return ERROR_SUCCESS;
}

// Char selects the units of the name lengths and of the class text. The output pointers are
// optional, except that a class buffer needs its length. The right asked for is KEY_QUERY_VALUE,
// not the enumeration right that enum_key needs.
template <typename Char>
LSTATUS query_info(HKEY hKey, Char *class_name, LPDWORD cchClass, LPDWORD reserved, LPDWORD subKeys,
                   LPDWORD maxSubKeyLen, LPDWORD maxClassLen, LPDWORD values, LPDWORD maxValueNameLen,
                   LPDWORD maxValueLen, LPDWORD securityDescriptor, PFILETIME lastWrite)
{
    if (reserved || (class_name && !cchClass))
        return ERROR_INVALID_PARAMETER;
    std::shared_ptr<const OpenKey> key;
    LSTATUS err = lookup(hKey, key);
    if (err == ERROR_SUCCESS)
        err = need(*key, KEY_QUERY_VALUE);
    if (err != ERROR_SUCCESS)
        return err;
    qv::reg::KeyInfo info;
    qv::reg::Status st = key->key.registry()->query_key(key->key, info);
    if (st != qv::reg::Status::ok)
        return to_error(st);
    constexpr bool wide = sizeof(Char) == sizeof(WCHAR);
    if (subKeys)
        *subKeys = info.subkeys;
    if (maxSubKeyLen)
        *maxSubKeyLen = wide ? info.max_subkey_name_u16 : info.max_subkey_name_u8;
    // This is the longest class name among the subkeys; the key's own class goes out through
    // class_name and cchClass.
    if (maxClassLen)
        *maxClassLen = wide ? info.max_subkey_class_u16 : info.max_subkey_class_u8;
    if (values)
        *values = info.values;
    if (maxValueNameLen)
        *maxValueNameLen = wide ? info.max_value_name_u16 : info.max_value_name_u8;
    // Both forms count bytes. W callers get the size as stored, A callers the size once strings
    // are UTF-8: "abc" with its terminator is 8 bytes for the first and 4 for the second.
    if (maxValueLen)
        *maxValueLen = wide ? info.max_value_data : info.max_value_data_u8;
    if (securityDescriptor)
        *securityDescriptor = 0; // keys carry no security descriptors here
    if (lastWrite)
        *lastWrite = to_filetime(info.last_write);
    // The class is handled last, so a class buffer that is too small returns ERROR_MORE_DATA with
    // the counts above already filled in.
    if (class_name)
        return put_name(info.class_name, class_name, cchClass);
    if (cchClass)
        *cchClass = static_cast<DWORD>(length_of<Char>(info.class_name));
    return ERROR_SUCCESS;
}

// Opens the key first, because the registry deletes by key and not by path. The rights held by the
// base handle are not consulted; what counts is whether the registry grants DELETE on the key.
LSTATUS delete_key(HKEY hKey, const std::string &sub)
{
    std::shared_ptr<const OpenKey> base;
    LSTATUS err = lookup(hKey, base);
    if (err != ERROR_SUCCESS)
        return err;
    qv::reg::Registry &reg = *base->key.registry();
    qv::reg::Key key;
    qv::reg::Status st = reg.open_key(base->key, in_view(*base, sub, 0), key);
    if (st != qv::reg::Status::ok)
        return to_error(st);
    // Deleting takes DELETE on the key, which only a registry that takes
    // this process's changes grants.
    REGSAM rights = 0;
    // grant serves purely as a check here: the rights it fills in are dropped, since no handle is
    // made for the key.
    err = grant(reg, DELETE, rights);
    if (err != ERROR_SUCCESS)
        return err;
    return to_error(reg.delete_key(key));
}

} // namespace

extern "C" {

LSTATUS RegOpenKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD ulOptions, REGSAM samDesired, PHKEY phkResult)
{
    (void)ulOptions; // REG_OPTION_OPEN_LINK has nothing to act on: there are no link keys
    // Tested outside the guarded body because the next statement writes through the pointer.
    // Clearing it first means a failed open leaves the caller a null handle.
    if (!phkResult)
        return ERROR_INVALID_PARAMETER;
    *phkResult = nullptr;
    return guarded([&] { return open_key(hKey, narrow_name(lpSubKey), samDesired, phkResult); });
}

LSTATUS RegOpenKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD ulOptions, REGSAM samDesired, PHKEY phkResult)
{
    (void)ulOptions;
    if (!phkResult)
        return ERROR_INVALID_PARAMETER;
    *phkResult = nullptr;
    // The return type is spelled out because the error constants and open_key's result need not
    // have the same type, which a deduced lambda return would require.
    return guarded([&]() -> LSTATUS {
        std::string sub;
        if (!wide_name(lpSubKey, sub))
            return ERROR_BAD_PATHNAME;
        return open_key(hKey, sub, samDesired, phkResult);
    });
}

LSTATUS RegCreateKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD Reserved, LPSTR lpClass, DWORD dwOptions,
                        REGSAM samDesired, const LPSECURITY_ATTRIBUTES lpSecurityAttributes, PHKEY phkResult,
                        LPDWORD lpdwDisposition)
{
    (void)Reserved;
    (void)lpSecurityAttributes;
    // lpSubKey becomes a std::string directly, and building one from null is undefined, so null
    // has to stop here.
    if (!phkResult || !lpSubKey)
        return ERROR_INVALID_PARAMETER;
    *phkResult = nullptr;
    return guarded([&] {
        return create_key(hKey, lpSubKey, narrow_name(lpClass), dwOptions, samDesired, phkResult,
                          lpdwDisposition);
    });
}

LSTATUS RegCreateKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD Reserved, LPWSTR lpClass, DWORD dwOptions,
                        REGSAM samDesired, const LPSECURITY_ATTRIBUTES lpSecurityAttributes, PHKEY phkResult,
                        LPDWORD lpdwDisposition)
{
    (void)Reserved;
    (void)lpSecurityAttributes;
    if (!phkResult || !lpSubKey)
        return ERROR_INVALID_PARAMETER;
    *phkResult = nullptr;
    return guarded([&]() -> LSTATUS {
        std::string sub, class_name;
        if (!wide_name(lpSubKey, sub))
            return ERROR_BAD_PATHNAME;
        // Text that cannot be converted in the class is not a path problem, hence a different code
        // from the one for the subkey.
        if (!wide_name(lpClass, class_name))
            return ERROR_INVALID_PARAMETER;
        return create_key(hKey, sub, class_name, dwOptions, samDesired, phkResult, lpdwDisposition);
    });
}

LSTATUS RegEnumKeyExA(HKEY hKey, DWORD dwIndex, LPSTR lpName, LPDWORD lpcchName, LPDWORD lpReserved,
                      LPSTR lpClass, LPDWORD lpcchClass, PFILETIME lpftLastWriteTime)
{
    return guarded([&] {
        return enum_key(hKey, dwIndex, lpName, lpcchName, lpReserved, lpClass, lpcchClass, lpftLastWriteTime);
    });
}

LSTATUS RegEnumKeyExW(HKEY hKey, DWORD dwIndex, LPWSTR lpName, LPDWORD lpcchName, LPDWORD lpReserved,
                      LPWSTR lpClass, LPDWORD lpcchClass, PFILETIME lpftLastWriteTime)
{
    return guarded([&] {
        return enum_key(hKey, dwIndex, lpName, lpcchName, lpReserved, lpClass, lpcchClass, lpftLastWriteTime);
    });
}

LSTATUS RegQueryInfoKeyA(HKEY hKey, LPSTR lpClass, LPDWORD lpcchClass, LPDWORD lpReserved, LPDWORD lpcSubKeys,
                         LPDWORD lpcbMaxSubKeyLen, LPDWORD lpcbMaxClassLen, LPDWORD lpcValues,
                         LPDWORD lpcbMaxValueNameLen, LPDWORD lpcbMaxValueLen, LPDWORD lpcbSecurityDescriptor,
                         PFILETIME lpftLastWriteTime)
{
    return guarded([&] {
        return query_info(hKey, lpClass, lpcchClass, lpReserved, lpcSubKeys, lpcbMaxSubKeyLen,
                          lpcbMaxClassLen, lpcValues, lpcbMaxValueNameLen, lpcbMaxValueLen,
                          lpcbSecurityDescriptor, lpftLastWriteTime);
    });
}

LSTATUS RegQueryInfoKeyW(HKEY hKey, LPWSTR lpClass, LPDWORD lpcchClass, LPDWORD lpReserved,
                         LPDWORD lpcSubKeys, LPDWORD lpcbMaxSubKeyLen, LPDWORD lpcbMaxClassLen,
                         LPDWORD lpcValues, LPDWORD lpcbMaxValueNameLen, LPDWORD lpcbMaxValueLen,
                         LPDWORD lpcbSecurityDescriptor, PFILETIME lpftLastWriteTime)
{
    return guarded([&] {
        return query_info(hKey, lpClass, lpcchClass, lpReserved, lpcSubKeys, lpcbMaxSubKeyLen,
                          lpcbMaxClassLen, lpcValues, lpcbMaxValueNameLen, lpcbMaxValueLen,
                          lpcbSecurityDescriptor, lpftLastWriteTime);
    });
}

LSTATUS RegDeleteKeyA(HKEY hKey, LPCSTR lpSubKey)
{
    // As in creation, the name goes straight into a std::string and so must not be null.
    if (!lpSubKey)
        return ERROR_INVALID_PARAMETER;
    return guarded([&] { return delete_key(hKey, lpSubKey); });
}

LSTATUS RegDeleteKeyW(HKEY hKey, LPCWSTR lpSubKey)
{
    if (!lpSubKey)
        return ERROR_INVALID_PARAMETER;
    return guarded([&]() -> LSTATUS {
        std::string sub;
        if (!wide_name(lpSubKey, sub))
            return ERROR_BAD_PATHNAME;
        return delete_key(hKey, sub);
    });
}

// Deletes depth first: for A holding B and C, the call on A enumerates B, recurses to empty and
// delete it, then does the same for C, and finally deletes A. With a null or empty lpSubKey the
// subkeys go but the key of hKey itself stays.
LSTATUS RegDeleteTreeA(HKEY hKey, LPCSTR lpSubKey)
{
    HKEY tree = hKey;
    if (lpSubKey && *lpSubKey) {
        LSTATUS err = RegOpenKeyExA(hKey, lpSubKey, 0, KEY_ALL_ACCESS, &tree);
        if (err != ERROR_SUCCESS)
            return err;
    }
    // Children first, always the first one: each deletion renumbers the rest.
    LSTATUS err = ERROR_SUCCESS;
    for (;;) {
        char name[256];
        // Set anew on each pass, because the call replaces it with the name's length: after "Run"
        // it would be 3, too small even for that same name.
        DWORD length = sizeof name;
        LSTATUS got = RegEnumKeyExA(tree, 0, name, &length, nullptr, nullptr, nullptr, nullptr);
        if (got == ERROR_NO_MORE_ITEMS)
            break;
        // got takes the result of the enumeration or of the recursive delete. Either failure must
        // end the loop: index 0 would otherwise return the same undeletable child again and again.
        if (got != ERROR_SUCCESS || (got = RegDeleteTreeA(tree, name)) != ERROR_SUCCESS) {
            err = got;
            break;
        }
    }
    // Only a handle opened here is closed; hKey stays the caller's. The close also happens after
    // an error, but the key itself is deleted only when all its children are gone.
    if (tree != hKey) {
        RegCloseKey(tree);
        if (err == ERROR_SUCCESS)
            err = RegDeleteKeyA(hKey, lpSubKey);
    }
    return err;
}

// The handle only serves to find the registry: flush acts on that whole registry, not on one key,
// and no particular right is asked for.
LSTATUS RegFlushKey(HKEY hKey)
{
    return guarded([&]() -> LSTATUS {
        std::shared_ptr<const OpenKey> key;
        LSTATUS err = lookup(hKey, key);
        if (err != ERROR_SUCCESS)
            return err;
        return to_error(key->key.registry()->flush());
    });
}

} // extern "C"
