// The registry exports of the multipath driver: the base core's helpers under
// the names the DSM driver links against, and the multi-string read that
// only this driver needs.
#include "dsm_exports.h"

#include "platform_registry.h"

// Gives the DSM driver C-linkage entries for reading and writing registry values. The integer,
// string, raw-value and write entries pass their arguments on unchanged and return the platform
// helper's status, so the rules for absent values are the helper's own. The multi-string read
// builds its own query table and asks the kernel directly.
extern "C" NTSTATUS MpxWinGetRegistryInteger(ULONG relativeTo, const WCHAR *path, const WCHAR *valueName,
                                             int32_t required, uint32_t *value)
{
    return OxavPlatformGetRegistryInteger(relativeTo, path, valueName, required, value);
}

extern "C" NTSTATUS MpxWinGetRegistryString(ULONG relativeTo, const WCHAR *path, const WCHAR *valueName,
                                            int32_t required, UNICODE_STRING *value)
{
    return OxavPlatformGetRegistryString(relativeTo, path, valueName, required, value);
}

extern "C" NTSTATUS MpxWinGetRegistryValue(ULONG relativeTo, const WCHAR *path, const WCHAR *valueName,
                                           int32_t required, uint32_t defaultType, void *buffer)
{
    return OxavPlatformGetRegistryValue(relativeTo, path, valueName, required, defaultType, buffer);
}

extern "C" NTSTATUS MpxWinSetRegistryInteger(const WCHAR *path, const WCHAR *valueName, const uint32_t *value)
{
    return OxavPlatformSetRegistryInteger(path, valueName, value);
}

extern "C" NTSTATUS MpxWinGetRegistryMultiString(ULONG relativeTo, const WCHAR *path, const WCHAR *valueName,
                                                 int32_t required, UNICODE_STRING *out)
{
    if (out == nullptr || valueName == nullptr)
        return STATUS_INVALID_PARAMETER;
    // The empty multi-string: one terminator ends the (empty) list.
    static WCHAR empty[2] = {0, 0};
    // The second, zeroed entry ends the table; without it the query would run past the array.
    RTL_QUERY_REGISTRY_TABLE table[2] = {};
    // NOEXPAND keeps the list as one raw block instead of delivering it string by string. The
    // caller prepares `out`: with a null Buffer the kernel allocates one, which the caller must
    // free.
    table[0].Flags = RTL_QUERY_REGISTRY_DIRECT | RTL_QUERY_REGISTRY_NOEXPAND |
                     (required ? RTL_QUERY_REGISTRY_REQUIRED : 0);
    table[0].Name = const_cast<PWSTR>(valueName);
    table[0].EntryContext = out;
    table[0].DefaultType = REG_MULTI_SZ;
    table[0].DefaultData = empty;
    // In bytes: two 16-bit zeros make 4.
    table[0].DefaultLength = sizeof empty;
    return RtlQueryRegistryValues(relativeTo, path, table, nullptr, nullptr);
}
