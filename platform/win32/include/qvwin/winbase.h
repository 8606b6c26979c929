// Local memory, the computer name and the other base services programs call
// by their Windows names.
#pragma once

#include "qvwin/wintypes.h"

typedef HANDLE HLOCAL;

#define LMEM_FIXED 0x0000
#define LMEM_ZEROINIT 0x0040
#define LPTR (LMEM_FIXED | LMEM_ZEROINIT)

#define MAX_COMPUTERNAME_LENGTH 15

#define MOVEFILE_REPLACE_EXISTING 0x00000001
#define MOVEFILE_COPY_ALLOWED 0x00000002
#define MOVEFILE_DELAY_UNTIL_REBOOT 0x00000004
#define MOVEFILE_WRITE_THROUGH 0x00000008

#ifdef __cplusplus
extern "C" {
#endif

// A fixed block of `bytes` (zero-filled with LMEM_ZEROINIT) from the process
// heap; NULL with ERROR_NOT_ENOUGH_MEMORY when none can be had, and
// ERROR_INVALID_PARAMETER for flags other than LMEM_FIXED and LMEM_ZEROINIT
// (moveable blocks are not kept).
HLOCAL LocalAlloc(UINT flags, SIZE_T bytes);
// Frees a block of LocalAlloc; NULL on success (also for NULL), else the
// block with the last error set.
HLOCAL LocalFree(HLOCAL memory);

// The machine's NetBIOS name (the registry's active computer name). *size:
// in, the buffer's characters; out, the name's length without the
// terminator, or the size needed with the terminator (ERROR_BUFFER_OVERFLOW).
BOOL GetComputerNameA(LPSTR buffer, LPDWORD size);

typedef enum _COMPUTER_NAME_FORMAT {
    ComputerNameNetBIOS,
    ComputerNameDnsHostname,
    ComputerNameDnsDomain,
    ComputerNameDnsFullyQualified,
    ComputerNamePhysicalNetBIOS,
    ComputerNamePhysicalDnsHostname,
    ComputerNamePhysicalDnsDomain,
    ComputerNamePhysicalDnsFullyQualified,
} COMPUTER_NAME_FORMAT;
// The machine's name in the form asked for (*size in characters; a short
// buffer is ERROR_MORE_DATA with the size it needs, terminator included).
BOOL GetComputerNameExW(COMPUTER_NAME_FORMAT format, LPWSTR buffer, LPDWORD size);

// Renames a file of a drive path in one step: a reader of the new name sees
// the old file or the moved one, never neither. An existing target is
// replaced only with MOVEFILE_REPLACE_EXISTING (else ERROR_ALREADY_EXISTS),
// and never when it is read-only or a directory (ERROR_ACCESS_DENIED). The
// moved file keeps its attributes. MOVEFILE_WRITE_THROUGH returns only when
// the file's data and the rename are on stable storage. The image of a driver
// the machine has loaded is neither moved nor replaced (ERROR_ACCESS_DENIED).
// MOVEFILE_DELAY_UNTIL_REBOOT (administrators only, else
// ERROR_ACCESS_DENIED) changes nothing now: the move, or with a null or
// empty newName the deletion, is recorded in the machine's
// PendingFileRenameOperations and done at its next boot, before any driver
// loads; `simctl status` says "restart pending" until then.
BOOL MoveFileExA(LPCSTR existingName, LPCSTR newName, DWORD flags);

#define COPY_FILE_FAIL_IF_EXISTS 0x00000001
typedef DWORD (*LPPROGRESS_ROUTINE)(LARGE_INTEGER total, LARGE_INTEGER transferred, LARGE_INTEGER streamSize,
                                    LARGE_INTEGER streamTransferred, DWORD stream, DWORD reason,
                                    HANDLE source, HANDLE destination, LPVOID data);
// Copies a file of a drive path whole (the target is replaced in one step);
// the progress routine is not called. ERROR_FILE_EXISTS with
// COPY_FILE_FAIL_IF_EXISTS, ERROR_ACCESS_DENIED for a read-only target or
// the image of a loaded driver, ERROR_REQUEST_ABORTED when *cancel is set.
BOOL CopyFileExA(LPCSTR existingName, LPCSTR newName, LPPROGRESS_ROUTINE progress, LPVOID data, LPBOOL cancel,
                 DWORD flags);

// Copies a file of the machine's drives, or of another machine's
// administrative share "\\NODE\ADMIN$\..." (that machine's C:\Windows,
// found through the hosts table; administrators only, else
// ERROR_ACCESS_DENIED; ERROR_BAD_NETPATH for a name that leads to no
// machine). An existing destination fails with ERROR_FILE_EXISTS when
// `failIfExists` is set. The image of "x.dll" is the file of that name, else
// the shared object "x.so" beside it, as the loader finds it.
BOOL CopyFileW(LPCWSTR existingName, LPCWSTR newName, BOOL failIfExists);

// Replaces each %NAME% of `source` by the variable's value (names compared
// without case; a process variable first, else the machine's own:
// ProgramFiles "C:\Program Files", ProgramData, CommonProgramFiles,
// SystemRoot and windir "C:\Windows", SystemDrive "C:"); an unknown name
// stays as written. The characters needed with the terminator; when that is
// more than `size`, nothing is written but the count. 0 for a null source.
DWORD ExpandEnvironmentStringsA(LPCSTR source, LPSTR destination, DWORD size);

#ifdef __cplusplus
}
#endif
