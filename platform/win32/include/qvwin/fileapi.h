// Opening, reading and writing files. Today the only files are devices,
// named "\\.\NAME" (the kernel resolves NAME through "\??"); they are reached
// over the machine's kernel socket.
#pragma once

#include "qvwin/handleapi.h"
#include "qvwin/minwinbase.h"
#include "qvwin/wintypes.h"

#ifndef GENERIC_READ
#define GENERIC_READ 0x80000000L
#define GENERIC_WRITE 0x40000000L
#define GENERIC_EXECUTE 0x20000000L
#define GENERIC_ALL 0x10000000L
#endif

#define FILE_READ_DATA 0x0001
#define FILE_WRITE_DATA 0x0002
#define FILE_READ_ATTRIBUTES 0x0080

#define FILE_SHARE_READ 0x00000001
#define FILE_SHARE_WRITE 0x00000002
#define FILE_SHARE_DELETE 0x00000004

#define CREATE_NEW 1
#define CREATE_ALWAYS 2
#define OPEN_EXISTING 3
#define OPEN_ALWAYS 4
#define TRUNCATE_EXISTING 5

#define FILE_ATTRIBUTE_NORMAL 0x00000080
#define FILE_FLAG_OVERLAPPED 0x40000000
#define FILE_FLAG_NO_BUFFERING 0x20000000
#define FILE_FLAG_WRITE_THROUGH 0x80000000

#ifdef __cplusplus
extern "C" {
#endif

// Opens "\\.\NAME" (or "\\?\NAME") as a device. Fails with the error mapped
// from the kernel's status: ERROR_FILE_NOT_FOUND for no such device,
// ERROR_ACCESS_DENIED for a device reserved to administrators, ERROR_NOT_SUPPORTED
// for a path that is not a device, ERROR_INVALID_PARAMETER for an unknown
// disposition. The disposition and flags become the NT open's disposition and
// options (without FILE_FLAG_OVERLAPPED: synchronous I/O at the file position).
HANDLE CreateFileA(LPCSTR fileName, DWORD desiredAccess, DWORD shareMode, LPSECURITY_ATTRIBUTES security,
                   DWORD creationDisposition, DWORD flagsAndAttributes, HANDLE templateFile);
HANDLE CreateFileW(LPCWSTR fileName, DWORD desiredAccess, DWORD shareMode, LPSECURITY_ATTRIBUTES security,
                   DWORD creationDisposition, DWORD flagsAndAttributes, HANDLE templateFile);

// Reads from or writes to a device. With a handle opened FILE_FLAG_OVERLAPPED
// and an OVERLAPPED, a request the driver pends returns FALSE with
// ERROR_IO_PENDING and completes later (GetOverlappedResult).
BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD bytesToRead, LPDWORD bytesRead, LPOVERLAPPED overlapped);
BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD bytesToWrite, LPDWORD bytesWritten,
               LPOVERLAPPED overlapped);

#ifdef __cplusplus
}
#endif
