// The native calls of the built-in "ntdll.dll": the NTSTATUS to Win32 error
// translation, and opening, controlling and closing objects by their NT
// names ("\Device\Harddisk0\Partition0", "\??\C:") over the kernel socket.
#pragma once

#include "qvwin/wintypes.h"

#ifndef QVWIN_ACCESS_MASK_DEFINED
#define QVWIN_ACCESS_MASK_DEFINED
typedef DWORD ACCESS_MASK;
#endif

#ifndef QVWIN_NTSTATUS_DEFINED
#define QVWIN_NTSTATUS_DEFINED
typedef LONG NTSTATUS;
#endif

typedef struct _UNICODE_STRING {
    USHORT Length;        // bytes, without a terminator
    USHORT MaximumLength; // bytes of the buffer
    PWSTR Buffer;
} UNICODE_STRING, *PUNICODE_STRING;
typedef const UNICODE_STRING *PCUNICODE_STRING;

#define OBJ_INHERIT 0x00000002L
#define OBJ_CASE_INSENSITIVE 0x00000040L

typedef struct _OBJECT_ATTRIBUTES {
    ULONG Length;
    HANDLE RootDirectory;
    PUNICODE_STRING ObjectName;
    ULONG Attributes;
    PVOID SecurityDescriptor;
    PVOID SecurityQualityOfService;
} OBJECT_ATTRIBUTES, *POBJECT_ATTRIBUTES;

#define InitializeObjectAttributes(p, n, a, r, s)                                                            \
    do {                                                                                                     \
        (p)->Length = sizeof(OBJECT_ATTRIBUTES);                                                             \
        (p)->RootDirectory = (r);                                                                            \
        (p)->Attributes = (a);                                                                               \
        (p)->ObjectName = (n);                                                                               \
        (p)->SecurityDescriptor = (s);                                                                       \
        (p)->SecurityQualityOfService = NULL;                                                                \
    } while (0)

typedef struct _IO_STATUS_BLOCK {
    union {
        NTSTATUS Status;
        PVOID Pointer;
    } u;
    ULONG_PTR Information;
} IO_STATUS_BLOCK, *PIO_STATUS_BLOCK;

typedef VOID (*PIO_APC_ROUTINE)(PVOID ApcContext, PIO_STATUS_BLOCK IoStatusBlock, ULONG Reserved);

#ifndef FILE_SYNCHRONOUS_IO_NONALERT
#define FILE_SYNCHRONOUS_IO_ALERT 0x00000010
#define FILE_SYNCHRONOUS_IO_NONALERT 0x00000020
#define FILE_NON_DIRECTORY_FILE 0x00000040
#endif
#ifndef SYNCHRONIZE
#define SYNCHRONIZE 0x00100000L
#endif
#define FILE_OPENED 0x00000001

#ifdef __cplusplus
extern "C" {
#endif

// The Win32 error for an NTSTATUS: STATUS_SUCCESS -> ERROR_SUCCESS, a status
// that wraps a Win32 code (facility 7) -> that code, an unknown status ->
// ERROR_MR_MID_NOT_FOUND (317).
ULONG RtlNtStatusToDosError(NTSTATUS status);
// Points `destination` at `source` (NULL: an empty string).
VOID RtlInitUnicodeString(PUNICODE_STRING destination, PCWSTR source);
// Opens the object attributes' name as a device file: the kernel resolves
// links and checks the device's access rule. The handle works with
// DeviceIoControl, ReadFile and WriteFile and is closed with NtClose or
// CloseHandle. STATUS_INVALID_PARAMETER for missing arguments or a name
// relative to a root directory.
NTSTATUS NtOpenFile(PHANDLE fileHandle, ACCESS_MASK desiredAccess, POBJECT_ATTRIBUTES objectAttributes,
                    PIO_STATUS_BLOCK ioStatusBlock, ULONG shareAccess, ULONG openOptions);
// A file-system control request. The machine's devices carry no file
// system, so a request on an open device ends STATUS_INVALID_DEVICE_REQUEST;
// STATUS_INVALID_HANDLE for a handle that is not open.
NTSTATUS NtFsControlFile(HANDLE fileHandle, HANDLE event, PIO_APC_ROUTINE apcRoutine, PVOID apcContext,
                         PIO_STATUS_BLOCK ioStatusBlock, ULONG fsControlCode, PVOID inputBuffer,
                         ULONG inputBufferLength, PVOID outputBuffer, ULONG outputBufferLength);
// STATUS_INVALID_HANDLE for a handle that is not open.
NTSTATUS NtClose(HANDLE handle);

#ifdef __cplusplus
}
#endif
