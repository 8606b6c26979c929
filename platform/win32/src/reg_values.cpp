// Value functions: query, set, enumerate, delete.
#include "reg_internal.h"

#include "qv/regstring.h"

#include <cstring>
#include <vector>

using namespace qvwin::reg;

namespace
{

// Value data as a caller of the A functions sees it: string types in UTF-8.
std::vector<uint8_t> narrow_data(const qv::reg::Value &value)
{
    // Types other than strings pass through byte for byte. Strings are stored as UTF-16, so their
    // size changes here, and callers must measure the result and not value.data.
    if (!qv::reg::is_string_type(value.type))
        return value.data;
    std::string text = qv::reg::to_utf8(qv::reg::data_as_utf16(value.data));
    return std::vector<uint8_t>(text.begin(), text.end());
}

// Hands data to a caller's (lpData, lpcbData) pair: size only when lpData is
// NULL; ERROR_MORE_DATA with the size needed when the buffer is too small.
LSTATUS put_data(const std::vector<uint8_t> &data, LPBYTE lpData, LPDWORD lpcbData)
{
    // Without a length there is nowhere to report a size, which is fine for a caller that wants
    // only the type.
    if (!lpcbData)
        return ERROR_SUCCESS;
    if (data.size() > 0xFFFFFFFFu)
        return ERROR_NOT_ENOUGH_MEMORY;
    // The caller's room must be saved before the size needed overwrites it. With room for 4 bytes
    // and 10 bytes of data, *lpcbData becomes 10, nothing is copied and ERROR_MORE_DATA is
    // returned.
    DWORD room = *lpcbData;
    *lpcbData = static_cast<DWORD>(data.size());
    if (!lpData)
        return ERROR_SUCCESS;
    if (room < data.size())
        return ERROR_MORE_DATA;
    // An empty vector may have a null data pointer, which memcpy must not be given even for a
    // length of 0.
    if (!data.empty())
        std::memcpy(lpData, data.data(), data.size());
    return ERROR_SUCCESS;
}

// Joins the two steps each value function starts with: resolving the handle and checking that it
// holds the rights. key co-owns the entry, so it stays valid while the caller uses it.
LSTATUS open_for(HKEY hKey, REGSAM rights, std::shared_ptr<const OpenKey> &key)
{
    LSTATUS err = lookup(hKey, key);
    if (err != ERROR_SUCCESS)
        return err;
    return need(*key, rights);
}

LSTATUS query_value(HKEY hKey, const std::string &name, bool narrow, LPDWORD lpReserved, LPDWORD lpType,
                    LPBYTE lpData, LPDWORD lpcbData)
{
    if (lpReserved || (lpData && !lpcbData))
        return ERROR_INVALID_PARAMETER;
    std::shared_ptr<const OpenKey> key;
    LSTATUS err = open_for(hKey, KEY_QUERY_VALUE, key);
    if (err != ERROR_SUCCESS)
        return err;
    qv::reg::Value value;
    qv::reg::Status st = key->key.registry()->query_value(key->key, name, value);
    if (st != qv::reg::Status::ok)
        return to_value_error(st);
    // Written before the data is handed over, so a caller whose buffer is too small still learns
    // the type.
    if (lpType)
        *lpType = value.type;
    return put_data(narrow ? narrow_data(value) : value.data, lpData, lpcbData);
}

LSTATUS set_value(HKEY hKey, const std::string &name, bool narrow, DWORD type, const BYTE *lpData,
                  DWORD cbData)
{
    // A null pointer is accepted with a count of 0 and stores an empty value; with another count
    // there would be nothing to read.
    if (!lpData && cbData)
        return ERROR_INVALID_PARAMETER;
    std::shared_ptr<const OpenKey> key;
    LSTATUS err = open_for(hKey, KEY_SET_VALUE, key);
    if (err != ERROR_SUCCESS)
        return err;
    std::span<const uint8_t> data(lpData, lpData ? cbData : 0);
    // Declared outside the block below because data becomes a view of it and is still read by the
    // final set_value call.
    std::vector<uint8_t> wide;
    if (narrow && qv::reg::is_string_type(type)) {
        // The view is built from pointer and length, so zero bytes inside the data, such as those
        // between the strings of a multi-string value, are kept. "ab" with its terminator goes
        // from 3 bytes to 6.
        wide = qv::reg::utf16_as_data(
            qv::reg::to_utf16(std::string_view(reinterpret_cast<const char *>(data.data()), data.size())));
        data = wide;
    }
    return to_value_error(key->key.registry()->set_value(key->key, name, type, data));
}

template <typename Char>
LSTATUS enum_value(HKEY hKey, DWORD index, Char *name, LPDWORD cchName, LPDWORD reserved, LPDWORD type,
                   LPBYTE data, LPDWORD cbData)
{
    if (!name || !cchName || reserved || (data && !cbData))
        return ERROR_INVALID_PARAMETER;
    std::shared_ptr<const OpenKey> key;
    LSTATUS err = open_for(hKey, KEY_QUERY_VALUE, key);
    if (err != ERROR_SUCCESS)
        return err;
    qv::reg::Value value;
    qv::reg::Status st = key->key.registry()->enum_value(key->key, index, value);
    if (st != qv::reg::Status::ok)
        return to_value_error(st);
    constexpr bool narrow = sizeof(Char) == 1;
    std::basic_string<Char> text;
    // This has to be if constexpr: in each instance the other branch would assign a string of the
    // wrong character type and not compile.
    if constexpr (narrow)
        text = value.name;
    else
        text = qv::reg::to_utf16(value.name);
    std::vector<uint8_t> bytes = narrow ? narrow_data(value) : value.data;
    // The name is checked before anything is written, so a short name buffer leaves all outputs as
    // they were. A short data buffer is noticed later, when the name and type are already stored.
    if (*cchName < text.size() + 1)
        return ERROR_MORE_DATA;
    std::memcpy(name, text.c_str(), (text.size() + 1) * sizeof(Char));
    *cchName = static_cast<DWORD>(text.size());
    if (type)
        *type = value.type;
    return put_data(bytes, data, cbData);
}

// Removing a value needs the same KEY_SET_VALUE right as writing one.
LSTATUS delete_value(HKEY hKey, const std::string &name)
{
    std::shared_ptr<const OpenKey> key;
    LSTATUS err = open_for(hKey, KEY_SET_VALUE, key);
    if (err != ERROR_SUCCESS)
        return err;
    return to_value_error(key->key.registry()->delete_value(key->key, name));
}

} // namespace

extern "C" {

LSTATUS RegQueryValueExA(HKEY hKey, LPCSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData,
                         LPDWORD lpcbData)
{
    return guarded([&] {
        return query_value(hKey, narrow_name(lpValueName), true, lpReserved, lpType, lpData, lpcbData);
    });
}

LSTATUS RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData,
                         LPDWORD lpcbData)
{
    return guarded([&]() -> LSTATUS {
        std::string name;
        // A value name is not a path, so text that cannot be converted gives
        // ERROR_INVALID_PARAMETER here, not the ERROR_BAD_PATHNAME used for subkeys.
        if (!wide_name(lpValueName, name))
            return ERROR_INVALID_PARAMETER;
        return query_value(hKey, name, false, lpReserved, lpType, lpData, lpcbData);
    });
}

LSTATUS RegSetValueExA(HKEY hKey, LPCSTR lpValueName, DWORD Reserved, DWORD dwType, const BYTE *lpData,
                       DWORD cbData)
{
    (void)Reserved;
    return guarded([&] { return set_value(hKey, narrow_name(lpValueName), true, dwType, lpData, cbData); });
}

LSTATUS RegSetValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD Reserved, DWORD dwType, const BYTE *lpData,
                       DWORD cbData)
{
    (void)Reserved;
    return guarded([&]() -> LSTATUS {
        std::string name;
        if (!wide_name(lpValueName, name))
            return ERROR_INVALID_PARAMETER;
        return set_value(hKey, name, false, dwType, lpData, cbData);
    });
}

LSTATUS RegEnumValueA(HKEY hKey, DWORD dwIndex, LPSTR lpValueName, LPDWORD lpcchValueName, LPDWORD lpReserved,
                      LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData)
{
    // The name is an output here and needs no conversion beforehand; the pointer type of
    // lpValueName picks the UTF-8 or UTF-16 instance of enum_value.
    return guarded([&] {
        return enum_value(hKey, dwIndex, lpValueName, lpcchValueName, lpReserved, lpType, lpData, lpcbData);
    });
}

LSTATUS RegEnumValueW(HKEY hKey, DWORD dwIndex, LPWSTR lpValueName, LPDWORD lpcchValueName,
                      LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData)
{
    return guarded([&] {
        return enum_value(hKey, dwIndex, lpValueName, lpcchValueName, lpReserved, lpType, lpData, lpcbData);
    });
}

LSTATUS RegDeleteValueA(HKEY hKey, LPCSTR lpValueName)
{
    return guarded([&] { return delete_value(hKey, narrow_name(lpValueName)); });
}

LSTATUS RegDeleteValueW(HKEY hKey, LPCWSTR lpValueName)
{
    return guarded([&]() -> LSTATUS {
        std::string name;
        if (!wide_name(lpValueName, name))
            return ERROR_INVALID_PARAMETER;
        return delete_value(hKey, name);
    });
}

} // extern "C"
