// The Win32 registry functions of the simulated machine.
//
// Keys are the machine's registry (platform/registry): HKEY_LOCAL_MACHINE is
// \Registry\Machine, HKEY_USERS \Registry\User, HKEY_CURRENT_USER the
// process's own user under \Registry\User (created on first use) and
// HKEY_CLASSES_ROOT HKEY_LOCAL_MACHINE\SOFTWARE\Classes. Names compare
// case-insensitively and keep their case; enumeration follows creation order.
//
// Every function returns a Win32 error code (ERROR_SUCCESS on success) and
// leaves the thread's last error alone. The W functions take and return
// UTF-16 and store value data byte for byte; the A functions use UTF-8 as the
// narrow code page and convert the data of REG_SZ, REG_EXPAND_SZ and
// REG_MULTI_SZ values, which are kept as UTF-16 whichever side wrote them.
//
// Sizes: name lengths are in characters (bytes for A, UTF-16 units for W);
// a buffer too small gives ERROR_MORE_DATA, and for value data the size
// needed is written back. Enumeration past the last entry gives
// ERROR_NO_MORE_ITEMS.
//
// Handles hold the access they were opened with: reading values needs
// KEY_QUERY_VALUE, changing them KEY_SET_VALUE, enumerating subkeys
// KEY_ENUMERATE_SUB_KEYS, creating one KEY_CREATE_SUB_KEY (ERROR_ACCESS_DENIED
// otherwise). Predefined keys have every right the process may hold.
//
// Only the machine's administrators change its registry (the database file
// admits no one else's writes): for anyone else an open or create that asks
// for a write right (KEY_SET_VALUE, KEY_CREATE_SUB_KEY, KEY_CREATE_LINK,
// DELETE, WRITE_DAC, WRITE_OWNER, and the masks holding them), creating a key
// and deleting one are ERROR_ACCESS_DENIED; reading opens still succeed, and
// MAXIMUM_ALLOWED grants the reading rights.
//
// Registry views: a 32-bit process (QvIsWow64Process) or an access mask with
// KEY_WOW64_32KEY sees HKEY_LOCAL_MACHINE\SOFTWARE through
// SOFTWARE\Wow6432Node; KEY_WOW64_64KEY selects the native view.
#pragma once

#include "qv/regdefs.h"
#include "qvwin/winerror.h"
#include "qvwin/wintypes.h"

typedef struct HKEY__ *HKEY;
typedef HKEY *PHKEY;
#ifndef QVWIN_ACCESS_MASK_DEFINED
#define QVWIN_ACCESS_MASK_DEFINED
typedef DWORD ACCESS_MASK;
#endif
typedef ACCESS_MASK REGSAM;

#define HKEY_CLASSES_ROOT ((HKEY)(ULONG_PTR)((LONG)0x80000000))
#define HKEY_CURRENT_USER ((HKEY)(ULONG_PTR)((LONG)0x80000001))
#define HKEY_LOCAL_MACHINE ((HKEY)(ULONG_PTR)((LONG)0x80000002))
#define HKEY_USERS ((HKEY)(ULONG_PTR)((LONG)0x80000003))

// Standard and generic access rights.
#ifndef DELETE
#define DELETE 0x00010000L
#endif
#ifndef READ_CONTROL
#define READ_CONTROL 0x00020000L
#endif
#ifndef WRITE_DAC
#define WRITE_DAC 0x00040000L
#endif
#ifndef WRITE_OWNER
#define WRITE_OWNER 0x00080000L
#endif
#ifndef SYNCHRONIZE
#define SYNCHRONIZE 0x00100000L
#endif
#ifndef STANDARD_RIGHTS_REQUIRED
#define STANDARD_RIGHTS_REQUIRED 0x000F0000L
#endif
#ifndef STANDARD_RIGHTS_READ
#define STANDARD_RIGHTS_READ READ_CONTROL
#endif
#ifndef STANDARD_RIGHTS_WRITE
#define STANDARD_RIGHTS_WRITE READ_CONTROL
#endif
#ifndef STANDARD_RIGHTS_ALL
#define STANDARD_RIGHTS_ALL 0x001F0000L
#endif
#ifndef MAXIMUM_ALLOWED
#define MAXIMUM_ALLOWED 0x02000000L
#endif
#ifndef GENERIC_READ
#define GENERIC_READ 0x80000000L
#endif
#ifndef GENERIC_WRITE
#define GENERIC_WRITE 0x40000000L
#endif
#ifndef GENERIC_EXECUTE
#define GENERIC_EXECUTE 0x20000000L
#endif
#ifndef GENERIC_ALL
#define GENERIC_ALL 0x10000000L
#endif

// Key access rights.
#ifndef KEY_QUERY_VALUE
#define KEY_QUERY_VALUE 0x0001
#define KEY_SET_VALUE 0x0002
#define KEY_CREATE_SUB_KEY 0x0004
#define KEY_ENUMERATE_SUB_KEYS 0x0008
#define KEY_NOTIFY 0x0010
#define KEY_CREATE_LINK 0x0020
#endif
#ifndef KEY_READ
#define KEY_READ                                                                                             \
    ((STANDARD_RIGHTS_READ | KEY_QUERY_VALUE | KEY_ENUMERATE_SUB_KEYS | KEY_NOTIFY) & ~SYNCHRONIZE)
#endif
#ifndef KEY_WRITE
#define KEY_WRITE ((STANDARD_RIGHTS_WRITE | KEY_SET_VALUE | KEY_CREATE_SUB_KEY) & ~SYNCHRONIZE)
#endif
#ifndef KEY_EXECUTE
#define KEY_EXECUTE ((KEY_READ) & ~SYNCHRONIZE)
#endif
#ifndef KEY_ALL_ACCESS
#define KEY_ALL_ACCESS 0xF003F
#endif

#ifdef __cplusplus
extern "C" {
#endif

// Opens hKey\lpSubKey (NULL or "" opens hKey again). ERROR_FILE_NOT_FOUND when
// a key on the path is missing.
LSTATUS RegOpenKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD ulOptions, REGSAM samDesired, PHKEY phkResult);
LSTATUS RegOpenKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD ulOptions, REGSAM samDesired, PHKEY phkResult);

// Opens or creates hKey\lpSubKey, creating missing keys along the path.
// *lpdwDisposition: REG_CREATED_NEW_KEY or REG_OPENED_EXISTING_KEY.
// dwOptions: REG_OPTION_NON_VOLATILE or REG_OPTION_VOLATILE (gone at the next
// boot of the machine). lpSecurityAttributes is accepted and not used.
LSTATUS RegCreateKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD Reserved, LPSTR lpClass, DWORD dwOptions,
                        REGSAM samDesired, const LPSECURITY_ATTRIBUTES lpSecurityAttributes, PHKEY phkResult,
                        LPDWORD lpdwDisposition);
LSTATUS RegCreateKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD Reserved, LPWSTR lpClass, DWORD dwOptions,
                        REGSAM samDesired, const LPSECURITY_ATTRIBUTES lpSecurityAttributes, PHKEY phkResult,
                        LPDWORD lpdwDisposition);

// lpValueName NULL or "" is the default value. With lpData NULL only the type
// and size are returned.
LSTATUS RegQueryValueExA(HKEY hKey, LPCSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData,
                         LPDWORD lpcbData);
LSTATUS RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData,
                         LPDWORD lpcbData);
LSTATUS RegSetValueExA(HKEY hKey, LPCSTR lpValueName, DWORD Reserved, DWORD dwType, const BYTE *lpData,
                       DWORD cbData);
LSTATUS RegSetValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD Reserved, DWORD dwType, const BYTE *lpData,
                       DWORD cbData);

// *lpcchName: in, the buffer's size with room for the terminator; out, the
// name's length without it.
LSTATUS RegEnumKeyExA(HKEY hKey, DWORD dwIndex, LPSTR lpName, LPDWORD lpcchName, LPDWORD lpReserved,
                      LPSTR lpClass, LPDWORD lpcchClass, PFILETIME lpftLastWriteTime);
LSTATUS RegEnumKeyExW(HKEY hKey, DWORD dwIndex, LPWSTR lpName, LPDWORD lpcchName, LPDWORD lpReserved,
                      LPWSTR lpClass, LPDWORD lpcchClass, PFILETIME lpftLastWriteTime);
LSTATUS RegEnumValueA(HKEY hKey, DWORD dwIndex, LPSTR lpValueName, LPDWORD lpcchValueName, LPDWORD lpReserved,
                      LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData);
LSTATUS RegEnumValueW(HKEY hKey, DWORD dwIndex, LPWSTR lpValueName, LPDWORD lpcchValueName,
                      LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData);

// Longest lengths are without terminators: characters for names and class
// names, bytes for value data. Every out-parameter may be NULL.
LSTATUS RegQueryInfoKeyA(HKEY hKey, LPSTR lpClass, LPDWORD lpcchClass, LPDWORD lpReserved, LPDWORD lpcSubKeys,
                         LPDWORD lpcbMaxSubKeyLen, LPDWORD lpcbMaxClassLen, LPDWORD lpcValues,
                         LPDWORD lpcbMaxValueNameLen, LPDWORD lpcbMaxValueLen, LPDWORD lpcbSecurityDescriptor,
                         PFILETIME lpftLastWriteTime);
LSTATUS RegQueryInfoKeyW(HKEY hKey, LPWSTR lpClass, LPDWORD lpcchClass, LPDWORD lpReserved,
                         LPDWORD lpcSubKeys, LPDWORD lpcbMaxSubKeyLen, LPDWORD lpcbMaxClassLen,
                         LPDWORD lpcValues, LPDWORD lpcbMaxValueNameLen, LPDWORD lpcbMaxValueLen,
                         LPDWORD lpcbSecurityDescriptor, PFILETIME lpftLastWriteTime);

// Deletes hKey\lpSubKey with its values. A key that has subkeys is refused
// with ERROR_ACCESS_DENIED.
LSTATUS RegDeleteKeyA(HKEY hKey, LPCSTR lpSubKey);
LSTATUS RegDeleteKeyW(HKEY hKey, LPCWSTR lpSubKey);
// Deletes the subkey `lpSubKey` of `hKey` with every key below it; with no
// subkey name, the keys below `hKey` (which stays, as do its values).
LSTATUS RegDeleteTreeA(HKEY hKey, LPCSTR lpSubKey);
LSTATUS RegDeleteValueA(HKEY hKey, LPCSTR lpValueName);
LSTATUS RegDeleteValueW(HKEY hKey, LPCWSTR lpValueName);

// Closing a predefined key is a no-op.
LSTATUS RegCloseKey(HKEY hKey);
// Makes the changes made so far durable.
LSTATUS RegFlushKey(HKEY hKey);

// Opens HKEY_LOCAL_MACHINE or HKEY_USERS of another machine. lpMachineName
// ("name" or "\\name"; NULL or "" for this machine) is looked up in this
// machine's hosts table, the file <machine>/hosts: one "name directory" pair
// per line (blank lines and lines starting with '#' ignored; names compare
// case-insensitively; a relative directory is relative to this machine's
// directory). This machine's own computer name needs no entry.
// ERROR_BAD_NETPATH for an unknown name or a directory that holds no machine
// (no registry.db; connecting never creates one),
// ERROR_INVALID_HANDLE for another predefined key. The key returned is closed
// with RegCloseKey.
LSTATUS RegConnectRegistryA(LPCSTR lpMachineName, HKEY hKey, PHKEY phkResult);

#ifdef __cplusplus
}
#endif

#ifdef UNICODE
#define RegOpenKeyEx RegOpenKeyExW
#define RegCreateKeyEx RegCreateKeyExW
#define RegQueryValueEx RegQueryValueExW
#define RegSetValueEx RegSetValueExW
#define RegEnumKeyEx RegEnumKeyExW
#define RegEnumValue RegEnumValueW
#define RegQueryInfoKey RegQueryInfoKeyW
#define RegDeleteKey RegDeleteKeyW
#define RegDeleteValue RegDeleteValueW
#else
#define RegOpenKeyEx RegOpenKeyExA
#define RegCreateKeyEx RegCreateKeyExA
#define RegQueryValueEx RegQueryValueExA
#define RegSetValueEx RegSetValueExA
#define RegEnumKeyEx RegEnumKeyExA
#define RegEnumValue RegEnumValueA
#define RegQueryInfoKey RegQueryInfoKeyA
#define RegDeleteKey RegDeleteKeyA
#define RegDeleteValue RegDeleteValueA
#define RegConnectRegistry RegConnectRegistryA
#endif
