/*
 * Reads, writes and enumerates registry keys through one kernel handle that the key object owns.
 * Each call wraps its strings as counted strings that borrow the caller's characters, then goes
 * straight to a Zw routine, so nothing is cached between calls. Reads of unknown size ask for the
 * length first and then fetch into a buffer of that size. With no key open the reads report
 * failure and the enumeration is empty, while the writes pass the handle on unchecked, so a key
 * must be open before them.
 */
#include "port_registry.h"

#include "port_private.h"

namespace qvstor::port
{
namespace
{

// The result points into the string, which must outlive it and stay unmodified. Lengths are in
// bytes without the terminator: "Tag" gives 6.
UNICODE_STRING counted(const std::u16string &s)
{
    UNICODE_STRING u;
    u.Buffer = const_cast<PWSTR>(s.c_str());
    u.Length = static_cast<USHORT>(s.size() * sizeof(WCHAR));
    u.MaximumLength = u.Length;
    return u;
}

NTSTATUS open_one(const std::u16string &path, bool create, HANDLE *out)
{
    UNICODE_STRING name = counted(path);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, NULL, NULL);
    if (!create)
        return ZwOpenKey(out, KEY_ALL_ACCESS, &attributes);
    return ZwCreateKey(out, KEY_ALL_ACCESS, &attributes, 0, NULL, 0, NULL);
}

// Reads a value into a pool buffer sized for it.
bool query(HANDLE key, const std::u16string &name, ULONG &type, std::vector<UCHAR> &data)
{
    UNICODE_STRING valueName = counted(name);
    ULONG needed = 0;
    NTSTATUS status = ZwQueryValueKey(key, &valueName, KeyValuePartialInformation, NULL, 0, &needed);
    // A probe with no buffer cannot succeed for an existing value; these two statuses mean the
    // length in needed is valid, and others, such as a missing value, end the read.
    if (status != STATUS_BUFFER_TOO_SMALL && status != STATUS_BUFFER_OVERFLOW)
        return false;
    std::vector<UCHAR> buffer(needed);
    status = ZwQueryValueKey(key, &valueName, KeyValuePartialInformation, buffer.data(), needed, &needed);
    if (!NT_SUCCESS(status))
        return false;
    auto *info = reinterpret_cast<PKEY_VALUE_PARTIAL_INFORMATION>(buffer.data());
    type = info->Type;
    data.assign(info->Data, info->Data + info->DataLength);
    return true;
}

} // namespace

NTSTATUS RegKey::open(const std::u16string &path, bool create)
{
    close();
    if (!create)
        return open_one(path, false, &handle_);
    // Create each missing key from the top down: ZwCreateKey makes one level.
    NTSTATUS status = open_one(path, false, &handle_);
    if (NT_SUCCESS(status))
        return status;
    // The search starts at 1 to skip the leading backslash. For \Registry\Machine\X it stops at 9
    // and 17, giving \Registry and \Registry\Machine; the full path is left to the final call.
    for (size_t at = path.find(u'\\', 1); at != std::u16string::npos; at = path.find(u'\\', at + 1)) {
        HANDLE level;
        // A level that fails is passed over, because the last call's status decides the result.
        if (NT_SUCCESS(open_one(path.substr(0, at), true, &level)))
            ZwClose(level);
    }
    return open_one(path, true, &handle_);
}

void RegKey::close()
{
    if (handle_ != nullptr)
        ZwClose(handle_);
    // Clearing the handle lets the destructor follow an explicit close without closing it twice.
    handle_ = nullptr;
}

bool RegKey::read_string(const std::u16string &name, std::u16string &out) const
{
    ULONG type;
    std::vector<UCHAR> data;
    if (handle_ == nullptr || !query(handle_, name, type, data) || (type != REG_SZ && type != REG_EXPAND_SZ))
        return false;
    out.assign(reinterpret_cast<const char16_t *>(data.data()), data.size() / sizeof(WCHAR));
    // Stored strings usually carry their terminator, which would otherwise count as a character of
    // the result.
    while (!out.empty() && out.back() == 0)
        out.pop_back();
    return true;
}

bool RegKey::read_dword(const std::u16string &name, ULONG &out) const
{
    ULONG type;
    std::vector<UCHAR> data;
    // The size test guards the fixed copy of 4 bytes below.
    if (handle_ == nullptr || !query(handle_, name, type, data) || type != REG_DWORD || data.size() != 4)
        return false;
    std::memcpy(&out, data.data(), 4);
    return true;
}

NTSTATUS RegKey::write_string(const std::u16string &name, const std::u16string &value) const
{
    UNICODE_STRING valueName = counted(name);
    // The extra character stores the terminator: "ab" is written as 6 bytes.
    return ZwSetValueKey(handle_, &valueName, 0, REG_SZ, const_cast<char16_t *>(value.c_str()),
                         static_cast<ULONG>((value.size() + 1) * sizeof(WCHAR)));
}

NTSTATUS RegKey::write_multi(const std::u16string &name, const std::vector<std::u16string> &values) const
{
    std::u16string joined;
    for (const auto &v : values) {
        joined += v;
        joined.push_back(0);
    }
    // This second NUL ends the list: "a" and "bc" become 6 characters, 12 bytes.
    joined.push_back(0);
    UNICODE_STRING valueName = counted(name);
    return ZwSetValueKey(handle_, &valueName, 0, REG_MULTI_SZ, joined.data(),
                         static_cast<ULONG>(joined.size() * sizeof(WCHAR)));
}

std::vector<std::u16string> RegKey::subkeys() const
{
    std::vector<std::u16string> names;
    if (handle_ == nullptr)
        return names;
    for (ULONG index = 0;; index++) {
        ULONG needed = 0;
        NTSTATUS status = ZwEnumerateKey(handle_, index, KeyBasicInformation, NULL, 0, &needed);
        if (status == STATUS_NO_MORE_ENTRIES)
            break;
        // Any other failure also ends the walk, and the caller gets the names collected so far.
        if (status != STATUS_BUFFER_TOO_SMALL && status != STATUS_BUFFER_OVERFLOW)
            break;
        std::vector<UCHAR> buffer(needed);
        if (!NT_SUCCESS(ZwEnumerateKey(handle_, index, KeyBasicInformation, buffer.data(), needed, &needed)))
            break;
        auto *info = reinterpret_cast<PKEY_BASIC_INFORMATION>(buffer.data());
        // The name is not NUL-terminated, so its byte length sets the end.
        names.emplace_back(reinterpret_cast<const char16_t *>(info->Name), info->NameLength / sizeof(WCHAR));
    }
    return names;
}

} // namespace qvstor::port
