// Loading libraries at run time. A library is named by an absolute drive
// path of the machine ("C:\Program Files\...\name.dll"), found in the
// machine's fs/ tree with case-insensitive lookup; the image there is the
// shared object of the same name ending ".so" in place of ".dll". The
// system library "ntdll.dll" is built in: it is always loaded and exports
// the native calls of winternl.h.
#pragma once

#include "qvwin/wintypes.h"

typedef void *FARPROC;

// A library's string table: the array it exports under the name
// QV_STRING_TABLE_EXPORT, ended by an entry of id 0 and a null text.
typedef struct QvStringTableEntry {
    UINT id;
    const WCHAR *text;
} QvStringTableEntry;
#define QV_STRING_TABLE_EXPORT "QvStringTable"

#ifdef __cplusplus
extern "C" {
#endif

// NULL with ERROR_INVALID_PARAMETER for a relative name, ERROR_MOD_NOT_FOUND
// when no image is there, ERROR_DLL_INIT_FAILED when the image cannot be
// loaded. Loading the same library again counts one more reference.
HMODULE LoadLibraryA(LPCSTR fileName);
// The address of an export by name; NULL with ERROR_PROC_NOT_FOUND.
FARPROC GetProcAddress(HMODULE module, LPCSTR procName);
// Drops one reference; the image is unloaded with the last.
BOOL FreeLibrary(HMODULE module);
// A library already loaded, by its file name or path (case-insensitive, the
// ".dll" optional), without a reference; NULL: the program itself. NULL with
// ERROR_MOD_NOT_FOUND when it is not loaded.
HMODULE GetModuleHandleA(LPCSTR moduleName);
// The drive path of the running program ("C:\\Program Files\\...\\x.exe") for a
// null module: the path it was started by, when that lies on one of the
// machine's drives. Characters copied, without the terminator; a buffer too
// small gets the path cut and terminated, `size` is returned and the error is
// ERROR_INSUFFICIENT_BUFFER. 0 with ERROR_FILE_NOT_FOUND for a program that
// does not lie on the machine's drives, ERROR_INVALID_PARAMETER for another
// module.
DWORD GetModuleFileNameA(HMODULE module, LPSTR fileName, DWORD size);

// String `id` of the library's table into `buffer` (at most bufferMax - 1
// characters and a terminator): the characters stored. With bufferMax 0 the
// text's own read-only address is stored at `buffer` instead and its length
// returned. 0 with ERROR_RESOURCE_NAME_NOT_FOUND when the table has no such
// string (or the library no table), ERROR_INVALID_PARAMETER without a buffer.
int LoadStringW(HINSTANCE instance, UINT id, LPWSTR buffer, int bufferMax);

#ifdef __cplusplus
}
#endif
