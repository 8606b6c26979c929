// Registry access of the base driver: single-value reads relative to a
// registry root, a DWORD write, and the key and value steps the KMD record
// code is built from. PASSIVE_LEVEL; failures are the system's status.
#pragma once

#include <cstdint>

#include "nt/kernel.h"

// One direct query of `valueName` under `path` (relative to RTL_REGISTRY_*
// `relativeTo`); `required` nonzero makes an absent value
// STATUS_OBJECT_NAME_NOT_FOUND. Integer: the value lands in *value, whose
// current content is the default (an absent optional value leaves it).
// String: into *value (a null Buffer is allocated, freed with
// RtlFreeUnicodeString), default empty. Value: into buffer as the direct
// query stores it, with the buffer's current 8 bytes as the default of
// `defaultType`.
NTSTATUS OxavPlatformGetRegistryInteger(ULONG relativeTo, const WCHAR *path, const WCHAR *valueName,
                                        int32_t required, uint32_t *value);
NTSTATUS OxavPlatformGetRegistryString(ULONG relativeTo, const WCHAR *path, const WCHAR *valueName,
                                       int32_t required, UNICODE_STRING *value);
NTSTATUS OxavPlatformGetRegistryValue(ULONG relativeTo, const WCHAR *path, const WCHAR *valueName,
                                      int32_t required, uint32_t defaultType, void *buffer);
// Opens or creates the key at the absolute path and writes a REG_DWORD.
NTSTATUS OxavPlatformSetRegistryInteger(const WCHAR *path, const WCHAR *valueName, const uint32_t *value);

// The index-th subkey of `key`: its name (NUL-terminated, at most
// nameChars - 1 characters, else STATUS_BUFFER_OVERFLOW) and, when subkey is
// not null, the subkey opened. STATUS_NO_MORE_ENTRIES past the last.
NTSTATUS OxavPlatformEnumerateSubkey(HANDLE key, ULONG index, WCHAR *name, ULONG nameChars, HANDLE *subkey);
// Opens (create 0) or opens or creates (create nonzero) the subkey `name` of
// `parent` (a kernel handle, case-insensitive).
NTSTATUS OxavPlatformOpenSubkey(HANDLE parent, const WCHAR *name, int32_t create, HANDLE *subkey);
NTSTATUS OxavPlatformSetValue(HANDLE key, const WCHAR *name, ULONG type, const void *data, ULONG bytes);
// Reads a value whole into a new block (non-paged pool "OxaA", freed with
// ZarvoPlatformFree); *data is null on failure.
NTSTATUS OxavPlatformQueryValue(HANDLE key, const WCHAR *name, KEY_VALUE_PARTIAL_INFORMATION **data);
NTSTATUS OxavPlatformDeleteValue(HANDLE key, const WCHAR *name);
// A 4-byte REG_DWORD value of the key; STATUS_OBJECT_NAME_NOT_FOUND when it
// is absent, STATUS_OBJECT_TYPE_MISMATCH when it has another form.
NTSTATUS OxavPlatformQueryDword(HANDLE key, const WCHAR *name, uint32_t *value);
