// The kernel's registry interface: key handles and the Zw* key and value
// routines, the information records they fill, and the run-time library's
// table-driven queries (RtlQueryRegistryValues) and one-call writes.
//
// Paths are "\Registry\Machine\..." (HKEY_LOCAL_MACHINE) and
// "\Registry\User\..." and compare case-insensitively. Names and string data
// are UTF-16; value data is stored byte for byte, so what a driver writes it
// reads back unchanged. Key handles are kernel handles closed with ZwClose.
// Every routine here runs at PASSIVE_LEVEL (or APC_LEVEL); a call at
// DISPATCH_LEVEL or above bug-checks (IRQL_NOT_LESS_OR_EQUAL), as touching the
// pageable registry there would.
//
// Sizing protocol of the query and enumerate routines: Length is the caller's
// buffer, *ResultLength always receives the size the whole record needs.
// STATUS_BUFFER_TOO_SMALL when not even the fixed part of the record fits
// (nothing is written); STATUS_BUFFER_OVERFLOW when the fixed part fits but
// the rest does not (the fixed part and as much of the name as fits are
// written, data only when all of it fits).
#pragma once

#include "nt/ntdef.h"
#include "nt/ntstatus.h"
#include "qv/regdefs.h"

// ---- key information ------------------------------------------------------------

typedef enum _KEY_INFORMATION_CLASS : ULONG {
    KeyBasicInformation = 0,
    KeyNodeInformation = 1,
    KeyFullInformation = 2,
    KeyNameInformation = 3, // ZwQueryKey only: the key's full path
} KEY_INFORMATION_CLASS;

typedef struct _KEY_BASIC_INFORMATION {
    LARGE_INTEGER LastWriteTime;
    ULONG TitleIndex;
    ULONG NameLength; // bytes
    WCHAR Name[1];
} KEY_BASIC_INFORMATION, *PKEY_BASIC_INFORMATION;

typedef struct _KEY_NODE_INFORMATION {
    LARGE_INTEGER LastWriteTime;
    ULONG TitleIndex;
    ULONG ClassOffset; // from the start of the record; 0xFFFFFFFF when the key has no class
    ULONG ClassLength; // bytes
    ULONG NameLength;  // bytes
    WCHAR Name[1];     // followed by the class
} KEY_NODE_INFORMATION, *PKEY_NODE_INFORMATION;

typedef struct _KEY_FULL_INFORMATION {
    LARGE_INTEGER LastWriteTime;
    ULONG TitleIndex;
    ULONG ClassOffset; // 0xFFFFFFFF when the key has no class
    ULONG ClassLength;
    ULONG SubKeys;
    ULONG MaxNameLen;  // bytes of the longest subkey name
    ULONG MaxClassLen; // bytes of the longest subkey class
    ULONG Values;
    ULONG MaxValueNameLen; // bytes
    ULONG MaxValueDataLen; // bytes
    WCHAR Class[1];
} KEY_FULL_INFORMATION, *PKEY_FULL_INFORMATION;

typedef struct _KEY_NAME_INFORMATION {
    ULONG NameLength;
    WCHAR Name[1];
} KEY_NAME_INFORMATION, *PKEY_NAME_INFORMATION;

// ---- value information ------------------------------------------------------------

typedef enum _KEY_VALUE_INFORMATION_CLASS : ULONG {
    KeyValueBasicInformation = 0,
    KeyValueFullInformation = 1,
    KeyValuePartialInformation = 2,
} KEY_VALUE_INFORMATION_CLASS;

typedef struct _KEY_VALUE_BASIC_INFORMATION {
    ULONG TitleIndex;
    ULONG Type;
    ULONG NameLength; // bytes
    WCHAR Name[1];
} KEY_VALUE_BASIC_INFORMATION, *PKEY_VALUE_BASIC_INFORMATION;

typedef struct _KEY_VALUE_FULL_INFORMATION {
    ULONG TitleIndex;
    ULONG Type;
    ULONG DataOffset; // from the start of the record, 4-byte aligned, after the name
    ULONG DataLength;
    ULONG NameLength; // bytes
    WCHAR Name[1];
} KEY_VALUE_FULL_INFORMATION, *PKEY_VALUE_FULL_INFORMATION;

typedef struct _KEY_VALUE_PARTIAL_INFORMATION {
    ULONG TitleIndex;
    ULONG Type;
    ULONG DataLength;
    UCHAR Data[1];
} KEY_VALUE_PARTIAL_INFORMATION, *PKEY_VALUE_PARTIAL_INFORMATION;

// ---- key and value routines ------------------------------------------------------------

// Opens ObjectName (absolute, or relative to the key handle in RootDirectory).
// STATUS_OBJECT_NAME_NOT_FOUND when a key on the path is missing,
// STATUS_OBJECT_PATH_NOT_FOUND for an absolute name outside \Registry,
// STATUS_OBJECT_PATH_SYNTAX_BAD for a relative name without a root.
NTSTATUS ZwOpenKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes);
// Opens or creates the last key of ObjectName; every key before it must exist
// (STATUS_OBJECT_NAME_NOT_FOUND otherwise). *Disposition, when given, is
// REG_CREATED_NEW_KEY or REG_OPENED_EXISTING_KEY. CreateOptions:
// REG_OPTION_VOLATILE makes the key disappear at the next boot (its parent
// must not be volatile unless it is: STATUS_CHILD_MUST_BE_VOLATILE).
NTSTATUS ZwCreateKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                     ULONG TitleIndex, PUNICODE_STRING Class, ULONG CreateOptions, PULONG Disposition);
// Deletes the key of an open handle, which stays open (later calls on it give
// STATUS_KEY_DELETED). STATUS_CANNOT_DELETE for a key that has subkeys.
NTSTATUS ZwDeleteKey(HANDLE KeyHandle);
NTSTATUS ZwFlushKey(HANDLE KeyHandle);
NTSTATUS ZwQueryKey(HANDLE KeyHandle, KEY_INFORMATION_CLASS KeyInformationClass, PVOID KeyInformation,
                    ULONG Length, PULONG ResultLength);
// The Index-th subkey in enumeration order (creation order);
// STATUS_NO_MORE_ENTRIES past the last.
NTSTATUS ZwEnumerateKey(HANDLE KeyHandle, ULONG Index, KEY_INFORMATION_CLASS KeyInformationClass,
                        PVOID KeyInformation, ULONG Length, PULONG ResultLength);

// ValueName of length 0 is the key's default value.
// STATUS_OBJECT_NAME_NOT_FOUND for an absent value.
NTSTATUS ZwQueryValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName,
                         KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass, PVOID KeyValueInformation,
                         ULONG Length, PULONG ResultLength);
NTSTATUS ZwSetValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName, ULONG TitleIndex, ULONG Type, PVOID Data,
                       ULONG DataSize);
NTSTATUS ZwDeleteValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName);
NTSTATUS ZwEnumerateValueKey(HANDLE KeyHandle, ULONG Index,
                             KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass, PVOID KeyValueInformation,
                             ULONG Length, PULONG ResultLength);

// ---- run-time library --------------------------------------------------------------------

// What a RelativeTo argument names. Path is appended to the root with a
// backslash; a Path that begins with a backslash is absolute whatever the root.
#define RTL_REGISTRY_ABSOLUTE 0   // Path is a full \Registry path
#define RTL_REGISTRY_SERVICES 1   // \Registry\Machine\System\CurrentControlSet\Services
#define RTL_REGISTRY_CONTROL 2    // \Registry\Machine\System\CurrentControlSet\Control
#define RTL_REGISTRY_WINDOWS_NT 3 // \Registry\Machine\Software\Microsoft\Windows NT\CurrentVersion
#define RTL_REGISTRY_DEVICEMAP 4  // \Registry\Machine\Hardware\DeviceMap
#define RTL_REGISTRY_USER 5       // the current user's hive; \Registry\User\.Default in kernel context
#define RTL_REGISTRY_MAXIMUM 6
#define RTL_REGISTRY_HANDLE 0x40000000   // Path is an open key handle
#define RTL_REGISTRY_OPTIONAL 0x80000000 // a missing key counts as an empty one

// Called for each value an entry selects. ValueData is valid only during the
// call. A failure status ends the query with that status.
typedef NTSTATUS RTL_QUERY_REGISTRY_ROUTINE(PWSTR ValueName, ULONG ValueType, PVOID ValueData,
                                            ULONG ValueLength, PVOID Context, PVOID EntryContext);
typedef RTL_QUERY_REGISTRY_ROUTINE *PRTL_QUERY_REGISTRY_ROUTINE;

// Entry flags.
// Name is a subkey path (relative to the queried key) that the following
// entries read, until the next _SUBKEY or _TOPKEY entry.
#define RTL_QUERY_REGISTRY_SUBKEY 0x00000001
// The following entries read the queried key again.
#define RTL_QUERY_REGISTRY_TOPKEY 0x00000002
// An absent value (or an absent _SUBKEY key) fails the query with
// STATUS_OBJECT_NAME_NOT_FOUND.
#define RTL_QUERY_REGISTRY_REQUIRED 0x00000004
// With a NULL Name: call QueryRoutine once (REG_NONE, no data) instead of once
// per value of the key.
#define RTL_QUERY_REGISTRY_NOVALUE 0x00000008
// Hand REG_EXPAND_SZ over unexpanded and REG_MULTI_SZ whole. Without it
// %NAME% references are expanded (REG_SZ results) and each string of a
// REG_MULTI_SZ is handed over as a REG_SZ of its own.
#define RTL_QUERY_REGISTRY_NOEXPAND 0x00000010
// No routine: store the value in EntryContext. Strings go into the
// UNICODE_STRING it points to (a NULL Buffer is allocated from paged pool, to
// be freed with RtlFreeUnicodeString; a given buffer too small is
// STATUS_BUFFER_TOO_SMALL). Other data of at most 4 bytes is copied into the
// ULONG it points to; larger data into a buffer whose first LONG gives its
// size: negative, the data alone; positive, ULONG length, ULONG type, data.
// When the entry has a DefaultType, a value of another kind (a string for a
// number or the reverse, or more than 4 bytes for a REG_DWORD) is refused with
// STATUS_OBJECT_TYPE_MISMATCH and the variable left as it was.
#define RTL_QUERY_REGISTRY_DIRECT 0x00000020
// Delete the value after it was read.
#define RTL_QUERY_REGISTRY_DELETE 0x00000040

// One entry of a query table, ended by an entry whose QueryRoutine and Name are
// both NULL. An absent value is replaced by DefaultType / DefaultData /
// DefaultLength (a DefaultLength of 0 for a string type measures DefaultData);
// with DefaultType REG_NONE it is skipped, so a direct variable keeps what it
// held.
typedef struct _RTL_QUERY_REGISTRY_TABLE {
    PRTL_QUERY_REGISTRY_ROUTINE QueryRoutine;
    ULONG Flags;
    PWSTR Name;
    PVOID EntryContext;
    ULONG DefaultType;
    PVOID DefaultData;
    ULONG DefaultLength;
} RTL_QUERY_REGISTRY_TABLE, *PRTL_QUERY_REGISTRY_TABLE;

// Environment, when not NULL, is a block of "NAME=value" strings ended by an
// empty one, used to expand %NAME%; without it the values of
// \Registry\Machine\System\CurrentControlSet\Control\Session Manager\Environment
// are used. A name found in neither stays as written.
NTSTATUS RtlQueryRegistryValues(ULONG RelativeTo, PCWSTR Path, PRTL_QUERY_REGISTRY_TABLE QueryTable,
                                PVOID Context, PVOID Environment);
// Writes one value, creating the key itself (not its parents) when absent.
NTSTATUS RtlWriteRegistryValue(ULONG RelativeTo, PCWSTR Path, PCWSTR ValueName, ULONG ValueType,
                               PVOID ValueData, ULONG ValueLength);
// STATUS_SUCCESS when the key exists.
NTSTATUS RtlCheckRegistryKey(ULONG RelativeTo, PWSTR Path);
// Creates the key (its parent must exist); an existing key is success.
NTSTATUS RtlCreateRegistryKey(ULONG RelativeTo, PWSTR Path);
