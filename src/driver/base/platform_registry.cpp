// Registry access of the base driver.
#include "platform_registry.h"

#include "zarvo_sync.h"

// Reads, writes, enumerates and deletes registry values and keys through the kernel's Rtl and Zw
// routines, without keeping any state between calls. The three path-based getters check their
// output pointer and then share one table query, which stores the result straight into the
// caller's variable. The handle-based functions build on each other: a DWORD write opens its key,
// sets the value and closes the key, and a DWORD read fetches the whole value and then checks its
// form. Handles and value blocks that are returned belong to the caller.
static NTSTATUS QueryOne(ULONG relativeTo, const WCHAR *path, const WCHAR *valueName, int32_t required,
                         void *context, ULONG defaultType, void *defaultData, ULONG defaultLength)
{
    // Two entries, because the query walks the table until it meets a zeroed one; the second entry
    // must stay empty.
    RTL_QUERY_REGISTRY_TABLE table[2] = {};
    table[0].Flags = RTL_QUERY_REGISTRY_DIRECT | (required == 1 ? RTL_QUERY_REGISTRY_REQUIRED : 0);
    table[0].Name = const_cast<PWSTR>(valueName);
    table[0].EntryContext = context;
    table[0].DefaultType = defaultType;
    table[0].DefaultData = defaultData;
    table[0].DefaultLength = defaultLength;
    return RtlQueryRegistryValues(relativeTo, path, table, nullptr, nullptr);
}

NTSTATUS OxavPlatformGetRegistryInteger(ULONG relativeTo, const WCHAR *path, const WCHAR *valueName,
                                        int32_t required, uint32_t *value)
{
    if (value == nullptr)
        return STATUS_INVALID_PARAMETER;
    // The default is copied out first, because the query writes to *value and the default data
    // must not share its storage.
    uint32_t fallback = *value;
    return QueryOne(relativeTo, path, valueName, required, value, REG_DWORD, &fallback, sizeof fallback);
}

// The string structure is input as well as output: its Buffer and MaximumLength must be set before
// the call, since the direct query looks at them to decide where the text goes.
NTSTATUS OxavPlatformGetRegistryString(ULONG relativeTo, const WCHAR *path, const WCHAR *valueName,
                                       int32_t required, UNICODE_STRING *value)
{
    if (value == nullptr)
        return STATUS_INVALID_PARAMETER;
    static WCHAR empty[] = u"";
    return QueryOne(relativeTo, path, valueName, required, value, REG_SZ, empty, sizeof empty);
}

NTSTATUS OxavPlatformGetRegistryValue(ULONG relativeTo, const WCHAR *path, const WCHAR *valueName,
                                      int32_t required, uint32_t defaultType, void *buffer)
{
    if (buffer == nullptr)
        return STATUS_INVALID_PARAMETER;
    // Eight bytes are read from buffer whatever the type, so even a caller that expects a DWORD
    // must supply eight readable bytes.
    uint8_t fallback[8];
    RtlCopyMemory(fallback, buffer, sizeof fallback);
    return QueryOne(relativeTo, path, valueName, required, buffer, defaultType, fallback, sizeof fallback);
}

NTSTATUS OxavPlatformSetRegistryInteger(const WCHAR *path, const WCHAR *valueName, const uint32_t *value)
{
    if (path == nullptr || valueName == nullptr || value == nullptr)
        return STATUS_INVALID_PARAMETER;
    HANDLE key;
    // Create is 1, so a missing last component of the path is made; ZwCreateKey does not make
    // missing parents.
    NTSTATUS status = OxavPlatformOpenSubkey(nullptr, path, 1, &key);
    if (!NT_SUCCESS(status))
        return status;
    status = OxavPlatformSetValue(key, valueName, REG_DWORD, value, sizeof *value);
    ZwClose(key);
    return status;
}

NTSTATUS OxavPlatformEnumerateSubkey(HANDLE key, ULONG index, WCHAR *name, ULONG nameChars, HANDLE *subkey)
{
    if (name == nullptr || nameChars == 0)
        return STATUS_INVALID_PARAMETER;
    // Room for the fixed part plus nameChars characters, so a name that is too long by just one
    // still arrives whole and is refused by the length check below.
    ULONG bytes = (ULONG)(sizeof(KEY_BASIC_INFORMATION) + nameChars * sizeof(WCHAR));
    auto *info =
        static_cast<KEY_BASIC_INFORMATION *>(ZarvoPlatformMalloc(bytes, ZARVO_MALLOC_WAIT, ZARVO_TAG_A));
    ULONG needed = 0;
    NTSTATUS status = ZwEnumerateKey(key, index, KeyBasicInformation, info, bytes, &needed);
    // NameLength counts bytes and the name has no terminator. With nameChars 8, a 7-character name
    // (14 bytes) fits, while one of 8 characters (16 bytes) leaves no room for the NUL and is
    // refused.
    if (NT_SUCCESS(status) && info->NameLength / sizeof(WCHAR) >= nameChars)
        status = STATUS_BUFFER_OVERFLOW;
    if (NT_SUCCESS(status)) {
        ULONG chars = info->NameLength / sizeof(WCHAR);
        RtlCopyMemory(name, info->Name, chars * sizeof(WCHAR));
        name[chars] = 0;
    }
    ZarvoPlatformFree(info);
    // If this open fails, name has already been filled although the call returns an error.
    if (NT_SUCCESS(status) && subkey != nullptr)
        status = OxavPlatformOpenSubkey(key, name, 0, subkey);
    return status;
}

NTSTATUS OxavPlatformOpenSubkey(HANDLE parent, const WCHAR *name, int32_t create, HANDLE *subkey)
{
    if (subkey == nullptr || name == nullptr)
        return STATUS_INVALID_PARAMETER;
    *subkey = nullptr;
    UNICODE_STRING path;
    RtlInitUnicodeString(&path, name);
    OBJECT_ATTRIBUTES attributes;
    // OBJ_KERNEL_HANDLE keeps the handle out of the process's own table, so it works in any
    // process context and must be closed from kernel mode.
    InitializeObjectAttributes(&attributes, &path, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, parent, nullptr);
    if (!create)
        return ZwOpenKey(subkey, KEY_ALL_ACCESS, &attributes);
    ULONG disposition;
    return ZwCreateKey(subkey, KEY_ALL_ACCESS, &attributes, 0, nullptr, REG_OPTION_NON_VOLATILE,
                       &disposition);
}

NTSTATUS OxavPlatformSetValue(HANDLE key, const WCHAR *name, ULONG type, const void *data, ULONG bytes)
{
    UNICODE_STRING value;
    RtlInitUnicodeString(&value, name);
    return ZwSetValueKey(key, &value, 0, type, const_cast<void *>(data), bytes);
}

NTSTATUS OxavPlatformQueryValue(HANDLE key, const WCHAR *name, KEY_VALUE_PARTIAL_INFORMATION **data)
{
    if (data == nullptr)
        return STATUS_INVALID_PARAMETER;
    *data = nullptr;
    UNICODE_STRING value;
    RtlInitUnicodeString(&value, name);
    ULONG needed = 0;
    // The probe holds only the fixed part, so a longer value fails here on purpose and reports its
    // full size in needed.
    KEY_VALUE_PARTIAL_INFORMATION probe;
    NTSTATUS status = ZwQueryValueKey(key, &value, KeyValuePartialInformation, &probe, sizeof probe, &needed);
    if (!NT_SUCCESS(status) && status != STATUS_BUFFER_OVERFLOW && status != STATUS_BUFFER_TOO_SMALL)
        return status;
    // A value rewritten between the two queries may have grown: ask again.
    for (;;) {
        // The block is zeroed and has four spare bytes, so string data stored without a terminator
        // is followed by zeros, unless the value grew into the spare room meanwhile. A failed pass
        // updates needed, which sizes the next block.
        ULONG bytes = needed + sizeof(WCHAR) * 2;
        auto *info = static_cast<KEY_VALUE_PARTIAL_INFORMATION *>(
            ZarvoPlatformMalloc(bytes, ZARVO_MALLOC_WAIT | ZARVO_MALLOC_ZERO, ZARVO_TAG_A));
        status = ZwQueryValueKey(key, &value, KeyValuePartialInformation, info, bytes, &needed);
        if (NT_SUCCESS(status)) {
            *data = info;
            return status;
        }
        ZarvoPlatformFree(info);
        if (status != STATUS_BUFFER_OVERFLOW && status != STATUS_BUFFER_TOO_SMALL)
            return status;
    }
}

NTSTATUS OxavPlatformDeleteValue(HANDLE key, const WCHAR *name)
{
    UNICODE_STRING value;
    RtlInitUnicodeString(&value, name);
    return ZwDeleteValueKey(key, &value);
}

NTSTATUS OxavPlatformQueryDword(HANDLE key, const WCHAR *name, uint32_t *value)
{
    KEY_VALUE_PARTIAL_INFORMATION *info = nullptr;
    NTSTATUS status = OxavPlatformQueryValue(key, name, &info);
    if (!NT_SUCCESS(status))
        return status;
    // Both type and length must match before four bytes are copied; on a mismatch *value keeps its
    // old content. The block is freed either way.
    if (info->Type == REG_DWORD && info->DataLength == sizeof(uint32_t))
        RtlCopyMemory(value, info->Data, sizeof(uint32_t));
    else
        status = STATUS_OBJECT_TYPE_MISMATCH;
    ZarvoPlatformFree(info);
    return status;
}
