// System threads: created with PsCreateSystemThread, ended by returning from
// the start routine or by PsTerminateSystemThread. A thread object is
// signalled when the thread has ended, so it can be waited on.
#pragma once

#include "nt/ke.h"
#include "nt/ob.h"

typedef struct _CLIENT_ID {
    HANDLE UniqueProcess;
    HANDLE UniqueThread;
} CLIENT_ID, *PCLIENT_ID;

typedef VOID KSTART_ROUTINE(PVOID StartContext);
typedef KSTART_ROUTINE *PKSTART_ROUTINE;

// The type of thread objects, for ObReferenceObjectByHandle.
extern POBJECT_TYPE *PsThreadType;

// Starts StartRoutine(StartContext) on a new system thread at PASSIVE_LEVEL and
// returns a kernel handle to it (closed with ZwClose). ProcessHandle must be
// NULL (the system process). STATUS_INSUFFICIENT_RESOURCES when no thread can
// be created.
NTSTATUS PsCreateSystemThread(PHANDLE ThreadHandle, ULONG DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                              HANDLE ProcessHandle, PCLIENT_ID ClientId, PKSTART_ROUTINE StartRoutine,
                              PVOID StartContext);
// Ends the calling system thread; does not return. Called from a thread that is
// not a system thread it returns STATUS_INVALID_PARAMETER.
NTSTATUS PsTerminateSystemThread(NTSTATUS ExitStatus);

PETHREAD PsGetCurrentThread(VOID);
HANDLE PsGetCurrentThreadId(VOID);
HANDLE PsGetCurrentProcessId(VOID);
BOOLEAN PsIsSystemThread(PETHREAD Thread);
// The exit status of an ended thread, STATUS_PENDING while it runs.
NTSTATUS PsGetThreadExitStatus(PETHREAD Thread);
HANDLE PsGetThreadId(PETHREAD Thread);
