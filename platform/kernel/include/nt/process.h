// Processes as the kernel sees them, and the requester's memory.
//
// A user process appears to the kernel when it first connects to the kernel
// socket (nt/qvk_user.h) and exits when it disconnects. While the kernel
// serves a call of that process, the serving thread runs in the requester's
// context: its current process is the caller's, requests it builds carry
// RequestorMode UserMode, and user addresses given by the caller are reached
// only through ProbeForRead / ProbeForWrite, MmCopyFromRequestor /
// MmCopyToRequestor and MDLs locked with UserMode, which copy from and to the
// caller's memory. Every other thread runs in the system process (pid 4).
#pragma once

#include "nt/ntdef.h"
#include "nt/ntstatus.h"
#include "nt/io.h"
#include "nt/ob.h"
#include "nt/ps.h"

typedef struct _EPROCESS EPROCESS, *PEPROCESS, *PKPROCESS;

// The type of process objects, for ObReferenceObjectByHandle.
extern POBJECT_TYPE *PsProcessType;

// The process of the calling thread's requester (the system process outside a
// user call). Not referenced.
PEPROCESS PsGetCurrentProcess(VOID);
PEPROCESS IoGetCurrentProcess(VOID);
HANDLE PsGetProcessId(PEPROCESS Process);
// (PsGetCurrentProcessId in nt/ps.h: the pid of PsGetCurrentProcess().)

// TRUE when the request comes from a 32-bit process: the flag the request
// carried when the I/O manager built it for a user call. Irp NULL asks about
// the calling thread's current user call. FALSE for kernel requests.
BOOLEAN IoIs32bitProcess(PIRP Irp);

// The mode of the calling thread's current request: UserMode while serving a
// user call, KernelMode otherwise.
KPROCESSOR_MODE ExGetPreviousMode(VOID);

// ---------------------------------------------------------------------------
// Requester memory
//
// On Windows these raise an exception on a bad address, which the driver
// catches; here each returns the status that exception would carry, and
// nothing faults. A driver tests the result instead of wrapping the call.

// Checks that Length bytes at Address of the requesting process can be read
// (every page is touched). STATUS_DATATYPE_MISALIGNMENT when Address is not a
// multiple of Alignment (1, 2, 4, 8 or 16), STATUS_ACCESS_VIOLATION when the
// range wraps, is not mapped, or the calling thread serves no user call.
// Length 0 always succeeds.
NTSTATUS ProbeForRead(const volatile VOID *Address, SIZE_T Length, ULONG Alignment);
// The same for writing (each page is read and written back).
NTSTATUS ProbeForWrite(volatile VOID *Address, SIZE_T Length, ULONG Alignment);

// Copies Length bytes between kernel memory and a buffer of the requester.
// RequestorMode KernelMode: the address is a kernel address and the copy is a
// plain one. UserMode: the address is in the calling thread's requesting
// process. STATUS_ACCESS_VIOLATION when the user range cannot be read /
// written (nothing is copied past the fault; the destination may be partly
// written).
NTSTATUS MmCopyFromRequestor(KPROCESSOR_MODE RequestorMode, PVOID KernelDestination, const VOID *Source,
                             SIZE_T Length);
NTSTATUS MmCopyToRequestor(KPROCESSOR_MODE RequestorMode, PVOID Destination, const VOID *KernelSource,
                           SIZE_T Length);

// ---------------------------------------------------------------------------
// Process notifications

typedef VOID CREATE_PROCESS_NOTIFY_ROUTINE(HANDLE ParentId, HANDLE ProcessId, BOOLEAN Create);
typedef CREATE_PROCESS_NOTIFY_ROUTINE *PCREATE_PROCESS_NOTIFY_ROUTINE;

typedef struct _PS_CREATE_NOTIFY_INFO {
    SIZE_T Size;
    union {
        ULONG Flags;
        struct {
            ULONG FileOpenNameAvailable : 1;
            ULONG IsSubsystemProcess : 1;
            ULONG Reserved : 30;
        };
    };
    HANDLE ParentProcessId;
    CLIENT_ID CreatingThreadId;
    PFILE_OBJECT FileObject;
    PCUNICODE_STRING ImageFileName;
    PCUNICODE_STRING CommandLine;
    NTSTATUS CreationStatus; // a routine may set a failure to refuse the process
} PS_CREATE_NOTIFY_INFO, *PPS_CREATE_NOTIFY_INFO;

// CreateInfo is NULL when the process exits.
typedef VOID CREATE_PROCESS_NOTIFY_ROUTINE_EX(PEPROCESS Process, HANDLE ProcessId,
                                              PPS_CREATE_NOTIFY_INFO CreateInfo);
typedef CREATE_PROCESS_NOTIFY_ROUTINE_EX *PCREATE_PROCESS_NOTIFY_ROUTINE_EX;

// Adds (Remove FALSE) or removes a routine called at PASSIVE_LEVEL when a user
// process appears or exits (after its requests were cancelled and its handles
// closed). At most 64 routines of each kind: STATUS_INVALID_PARAMETER beyond,
// or for a routine added twice; STATUS_PROCEDURE_NOT_FOUND when removing one
// that is not there. Removal waits for running calls of the routine.
NTSTATUS PsSetCreateProcessNotifyRoutine(PCREATE_PROCESS_NOTIFY_ROUTINE NotifyRoutine, BOOLEAN Remove);
NTSTATUS PsSetCreateProcessNotifyRoutineEx(PCREATE_PROCESS_NOTIFY_ROUTINE_EX NotifyRoutine, BOOLEAN Remove);

// ---------------------------------------------------------------------------
// Process queries

#define NtCurrentProcess() ((HANDLE)(LONG_PTR)-1)
#define ZwCurrentProcess() NtCurrentProcess()

#define PROCESS_QUERY_INFORMATION 0x0400
#define PROCESS_QUERY_LIMITED_INFORMATION 0x1000
#define PROCESS_ALL_ACCESS (STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | 0xFFFF)

typedef enum _PROCESSINFOCLASS {
    ProcessWow64Information = 26,
    ProcessImageFileName = 27,
} PROCESSINFOCLASS;

// Opens a kernel handle to the process ClientId->UniqueProcess names (the
// system process for pid 4). STATUS_INVALID_PARAMETER for a process that does
// not exist or has exited.
NTSTATUS ZwOpenProcess(PHANDLE ProcessHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                       PCLIENT_ID ClientId);
// ProcessImageFileName: a UNICODE_STRING followed by its characters (the NT
// path of the image, empty for the system process); STATUS_INFO_LENGTH_MISMATCH
// with *ReturnLength = the size needed when the buffer is short.
// ProcessWow64Information: a ULONG_PTR, non-zero for a 32-bit process. Other
// classes: STATUS_INVALID_INFO_CLASS. ProcessHandle may be NtCurrentProcess().
NTSTATUS ZwQueryInformationProcess(HANDLE ProcessHandle, PROCESSINFOCLASS ProcessInformationClass,
                                   PVOID ProcessInformation, ULONG ProcessInformationLength,
                                   PULONG ReturnLength);

// ---------------------------------------------------------------------------
// Version and routine lookup

typedef struct _OSVERSIONINFOW {
    ULONG dwOSVersionInfoSize;
    ULONG dwMajorVersion;
    ULONG dwMinorVersion;
    ULONG dwBuildNumber;
    ULONG dwPlatformId;
    WCHAR szCSDVersion[128];
} OSVERSIONINFOW, *POSVERSIONINFOW, RTL_OSVERSIONINFOW, *PRTL_OSVERSIONINFOW;

typedef struct _OSVERSIONINFOEXW {
    ULONG dwOSVersionInfoSize;
    ULONG dwMajorVersion;
    ULONG dwMinorVersion;
    ULONG dwBuildNumber;
    ULONG dwPlatformId;
    WCHAR szCSDVersion[128];
    USHORT wServicePackMajor;
    USHORT wServicePackMinor;
    USHORT wSuiteMask;
    UCHAR wProductType;
    UCHAR wReserved;
} OSVERSIONINFOEXW, *POSVERSIONINFOEXW, RTL_OSVERSIONINFOEXW, *PRTL_OSVERSIONINFOEXW;

#define VER_PLATFORM_WIN32_NT 2
#define VER_NT_WORKSTATION 1
#define VER_NT_DOMAIN_CONTROLLER 2
#define VER_NT_SERVER 3

// Fills the record (dwOSVersionInfoSize must be sizeof OSVERSIONINFOW or
// OSVERSIONINFOEXW, else STATUS_INVALID_PARAMETER) with the version the
// machine reports: 10.0 build 17763, server (Windows Server 2019, 64-bit)
// unless QvkSetWindowsVersion chose another.
NTSTATUS RtlGetVersion(PRTL_OSVERSIONINFOW VersionInformation);
// The same version; CSDVersion (optional) receives the service-pack text
// without allocating (its buffer must be given). Returns TRUE on a checked
// build (never).
BOOLEAN PsGetVersion(PULONG MajorVersion, PULONG MinorVersion, PULONG BuildNumber,
                     PUNICODE_STRING CSDVersion);

// The address of a routine of the kernel by name ("ZwQueryInformationProcess"),
// or NULL when the kernel has no routine of that name.
PVOID MmGetSystemRoutineAddress(PUNICODE_STRING SystemRoutineName);
