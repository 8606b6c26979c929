// Opening, reading and writing files: devices named "\\.\NAME" (the kernel
// resolves NAME through "\??"), reached over the machine's kernel socket, and
// files of the machine's drives (below).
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

// Moves the position that ReadFile and WriteFile without OVERLAPPED use on a
// disk file: FILE_BEGIN, FILE_CURRENT or FILE_END plus the signed distance
// (low word, and the high word when `distanceHigh` is given, which receives
// the new position's high word). Returns the new position's low word, or
// INVALID_SET_FILE_POINTER with the error (ERROR_INVALID_HANDLE for a handle
// that is not a disk file, ERROR_NEGATIVE_SEEK before the start).
#define FILE_BEGIN 0
#define FILE_CURRENT 1
#define FILE_END 2
#define INVALID_SET_FILE_POINTER ((DWORD)-1)
DWORD SetFilePointer(HANDLE file, LONG distanceLow, PLONG distanceHigh, DWORD moveMethod);

#ifdef __cplusplus
}
#endif

// ---- files on drive paths ---------------------------------------------------------------------
//
// CreateFile also opens files of the machine's drives: "C:\dir\name" is the
// machine's fs/C/dir/name, found case-insensitively. The dispositions act as
// on Windows (ERROR_FILE_EXISTS, ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND);
// a file created with FILE_ATTRIBUTE_HIDDEN keeps the attribute. File I/O is
// synchronous whatever the flags; the OVERLAPPED of ReadFile and WriteFile
// gives the offset. Sharing modes are accepted and not enforced.

#define FILE_ATTRIBUTE_READONLY 0x00000001
#define FILE_ATTRIBUTE_HIDDEN 0x00000002
#define FILE_ATTRIBUTE_SYSTEM 0x00000004
#define FILE_ATTRIBUTE_DIRECTORY 0x00000010
#define FILE_ATTRIBUTE_ARCHIVE 0x00000020
#define INVALID_FILE_ATTRIBUTES ((DWORD)-1)

#define LOCKFILE_FAIL_IMMEDIATELY 0x00000001
#define LOCKFILE_EXCLUSIVE_LOCK 0x00000002

#ifdef __cplusplus
extern "C" {
#endif

// The attributes of a file or directory of a drive path; INVALID_FILE_ATTRIBUTES
// with the last error when there is none.
DWORD GetFileAttributesA(LPCSTR fileName);
// Keeps READONLY, HIDDEN, SYSTEM and ARCHIVE (FILE_ATTRIBUTE_NORMAL alone
// clears them). A read-only file refuses being opened for writing, deleted
// and replaced (ERROR_ACCESS_DENIED), for an administrator too.
BOOL SetFileAttributesA(LPCSTR fileName, DWORD attributes);
// ERROR_ACCESS_DENIED for a read-only file.
BOOL DeleteFileA(LPCSTR fileName);
BOOL CreateDirectoryA(LPCSTR pathName, LPSECURITY_ATTRIBUTES security);

#ifndef MAX_PATH
#define MAX_PATH 260
#endif

typedef struct _WIN32_FIND_DATAA {
    DWORD dwFileAttributes;
    FILETIME ftCreationTime;
    FILETIME ftLastAccessTime;
    FILETIME ftLastWriteTime;
    DWORD nFileSizeHigh;
    DWORD nFileSizeLow;
    DWORD dwReserved0;
    DWORD dwReserved1;
    CHAR cFileName[MAX_PATH];
    CHAR cAlternateFileName[14];
} WIN32_FIND_DATAA, *PWIN32_FIND_DATAA, *LPWIN32_FIND_DATAA;

// The entries of a folder whose names match the last component of
// `fileName` (* and ?, without regard to case), "." and ".." first below a
// drive's root, then in the order the folder keeps them. A name without
// drive is taken in the current directory when that lies on a machine drive
// (else ERROR_INVALID_NAME). ERROR_FILE_NOT_FOUND when nothing matches,
// ERROR_PATH_NOT_FOUND when the folder is missing; FindNextFileA ends with
// ERROR_NO_MORE_FILES. The handle is closed with FindClose.
HANDLE FindFirstFileA(LPCSTR fileName, LPWIN32_FIND_DATAA data);
BOOL FindNextFileA(HANDLE find, LPWIN32_FIND_DATAA data);
BOOL FindClose(HANDLE find);
// The drive path with "." and ".." resolved and '\' separators (a name
// without drive as FindFirstFileA takes it); the file need not exist. The
// characters written, or the size needed with the terminator.
DWORD GetFullPathNameA(LPCSTR fileName, DWORD size, LPSTR buffer, LPSTR *filePart);
// TMP or TEMP when it holds a drive path, else "C:\Windows\Temp\", with a
// final backslash.
DWORD GetTempPathA(DWORD size, LPSTR buffer);
// `pathName`\ + three characters of `prefix` + the number in hexadecimal +
// ".tmp". With `unique` 0 a free number is chosen and the empty file
// created; otherwise the name is only built. The number, 0 on failure
// (ERROR_DIRECTORY for a missing folder).
UINT GetTempFileNameA(LPCSTR pathName, LPCSTR prefix, UINT unique, LPSTR tempFileName);

// Byte-range locks of an open file, held by the handle: another handle (of
// this or another process) that asks for a conflicting range waits, or fails
// with ERROR_LOCK_VIOLATION under LOCKFILE_FAIL_IMMEDIATELY. Shared locks
// (no LOCKFILE_EXCLUSIVE_LOCK) coexist. The range starts at the OVERLAPPED's
// offset; a range this handle already holds overlapping is refused with
// ERROR_LOCK_VIOLATION. Locks go when the handle is closed or the process
// dies. UnlockFileEx must name a range exactly as it was locked, else
// ERROR_NOT_LOCKED.
BOOL LockFileEx(HANDLE file, DWORD flags, DWORD reserved, DWORD bytesLow, DWORD bytesHigh,
                LPOVERLAPPED overlapped);
BOOL UnlockFileEx(HANDLE file, DWORD reserved, DWORD bytesLow, DWORD bytesHigh, LPOVERLAPPED overlapped);

#ifdef __cplusplus
}
#endif

// ---- file identity --------------------------------------------------------------------------

// What GetFileInformationByHandle fills for an open disk file: the volume
// serial and the 64-bit file index together name the file (two handles with
// equal pairs are open on the same file, whatever names led to it); the
// times are not kept and stay 0.
typedef struct _BY_HANDLE_FILE_INFORMATION {
    DWORD dwFileAttributes;
    FILETIME ftCreationTime;
    FILETIME ftLastAccessTime;
    FILETIME ftLastWriteTime;
    DWORD dwVolumeSerialNumber;
    DWORD nFileSizeHigh;
    DWORD nFileSizeLow;
    DWORD nNumberOfLinks;
    DWORD nFileIndexHigh;
    DWORD nFileIndexLow;
} BY_HANDLE_FILE_INFORMATION, *LPBY_HANDLE_FILE_INFORMATION;

#ifdef __cplusplus
extern "C" {
#endif

// ERROR_INVALID_HANDLE for a handle that is no disk file.
BOOL GetFileInformationByHandle(HANDLE file, LPBY_HANDLE_FILE_INFORMATION information);

#ifdef __cplusplus
}
#endif

// ---- file size --------------------------------------------------------------------------------

#define INVALID_FILE_SIZE ((DWORD)0xFFFFFFFF)

#ifdef __cplusplus
extern "C" {
#endif

// The low 32 bits of an open disk file's size (the high ones in *sizeHigh
// when given); INVALID_FILE_SIZE with the last error on failure, and also
// for a size whose low half is all ones (then the last error is 0).
DWORD GetFileSize(HANDLE file, LPDWORD sizeHigh);

#ifdef __cplusplus
}
#endif
