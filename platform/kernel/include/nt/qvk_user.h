// The kernel's side of user requests: what the kernel socket server calls to
// serve a user process's calls. Substitute-only (drivers never call these).
//
// A process is attached once (its first connection) and exits once; between
// the two, any number of threads may serve its calls at the same time, each
// call on its own thread. While a call runs, the serving thread is in the
// requester's context (nt/process.h): current process = the caller, requests
// built with RequestorMode UserMode, PASSIVE_LEVEL, and the caller's memory
// reached through the process's memory callbacks. Every call returns the
// final NTSTATUS of the request (also in Io->IoStatus.Status for I/O calls).
//
// Access rule: a device created with IoCreateDeviceSecure admits the callers
// its descriptor grants (SDDL_DEVOBJ_SYS_ALL_ADM_ALL: uid 0 only); a device
// created with IoCreateDevice admits every caller. A refused open returns
// STATUS_ACCESS_DENIED.
#pragma once

#include "nt/iomgr.h"

// How the kernel reaches the caller's memory (process_vm_readv /
// process_vm_writev on its pid in simhost; plain copies in tests). Both
// return STATUS_SUCCESS, or STATUS_ACCESS_VIOLATION when any byte of the range
// cannot be read / written. Called from any thread, at PASSIVE_LEVEL.
typedef struct _QVK_USER_MEMORY {
    NTSTATUS (*Read)(PVOID Context, ULONG_PTR UserAddress, PVOID Buffer, SIZE_T Length);
    NTSTATUS (*Write)(PVOID Context, ULONG_PTR UserAddress, const VOID *Buffer, SIZE_T Length);
    PVOID Context;
} QVK_USER_MEMORY, *PQVK_USER_MEMORY;

typedef struct _QVK_USER_PROCESS_INFO {
    ULONG ProcessId;
    ULONG ParentProcessId;
    ULONG UserId;           // effective uid; 0 is an administrator
    BOOLEAN Is32Bit;        // the process presents itself as a 32-bit process
    PCWSTR ImageFileName;   // NT path of its image (NUL-terminated), or NULL
    QVK_USER_MEMORY Memory; // copied; Context must stay valid until the exit
    // Address of the process's event directory (qv/ksock.h EventDirectory),
    // or 0: its event handles are then unknown to the kernel.
    ULONG64 EventDirectory;
} QVK_USER_PROCESS_INFO, *PQVK_USER_PROCESS_INFO;

// A user handle: a per-process number (multiples of 4, never 0), valid on
// every thread and connection of the process until closed.
typedef ULONG64 QVK_USER_HANDLE, *PQVK_USER_HANDLE;

// Attaches a user process: creates its process object with one reference
// (the attachment's), runs the process-create notifications (a routine that
// refuses the process makes the attach fail with its status and nothing
// remains). STATUS_OBJECT_NAME_COLLISION when that pid is attached and has
// not exited; STATUS_INVALID_PARAMETER without memory callbacks.
NTSTATUS QvkUserProcessAttach(const QVK_USER_PROCESS_INFO *Info, PEPROCESS *Process);
// The attached, not yet exited process with that pid, referenced (drop with
// ObDereferenceObject), or NULL.
PEPROCESS QvkUserProcessLookup(ULONG ProcessId);
// Ends the process: new calls fail with STATUS_PROCESS_IS_TERMINATING, every
// pending request of the process is cancelled, running calls are waited for,
// its handles are closed (CLEANUP and CLOSE), the exit notifications run with
// its pid, and the attachment's reference is dropped. A second call does
// nothing.
VOID QvkUserProcessExit(PEPROCESS Process);
// Cancels every request of the process that is pending in a driver (each gets
// IoCancelIrp once). The process stays attached.
VOID QvkUserCancelProcessIrps(PEPROCESS Process);

// The kernel event that mirrors an event handle of the process (the handle's
// slot in the process's event directory), referenced for the caller; the
// first reference creates the mirror with the slot's state and marks the
// slot mirrored. STATUS_INVALID_HANDLE for a handle that is no event of the
// process (or a process without a directory).
NTSTATUS QvkUserReferenceEvent(PEPROCESS Process, QVK_USER_HANDLE Handle, PVOID *Event);
// A change the process made to a mirrored event (qv/ksock.h EventOp): set,
// reset, or closed (the process's hold of the mirror goes; drivers keep
// theirs). STATUS_INVALID_HANDLE when the handle has no mirror.
NTSTATUS QvkUserEventOp(PEPROCESS Process, QVK_USER_HANDLE Handle, ULONG Op);

// Opens a device: Name is an NT path ("\??\Zarvo2", "\Device\Quorv"); the
// Win32 form "\\.\Zarvo2" is accepted and means "\??\Zarvo2". The access
// rule of the named device and of every device attached above it is checked
// against DesiredAccess (GENERIC_* and FILE_* rights), then IRP_MJ_CREATE goes
// to the top of its stack. CreateDisposition and
// CreateOptions as for ZwCreateFile (FILE_OPEN, FILE_SYNCHRONOUS_IO_NONALERT ...).
NTSTATUS QvkUserCreateFile(PEPROCESS Process, PCWSTR Name, ACCESS_MASK DesiredAccess, ULONG ShareAccess,
                           ULONG CreateDisposition, ULONG CreateOptions, PQVK_USER_HANDLE Handle);
// Closes a handle: IRP_MJ_CLEANUP, then IRP_MJ_CLOSE once no one (driver
// references included) holds the file object. STATUS_INVALID_HANDLE for a
// handle that is not open.
NTSTATUS QvkUserCloseHandle(PEPROCESS Process, QVK_USER_HANDLE Handle);

#define QVK_USER_IO_32BIT 0x00000001      // the request comes from a 32-bit process
#define QVK_USER_IO_HAS_OFFSET 0x00000002 // read/write at ByteOffset, not at the file position
// With Completed: a call whose request is still on its way when the driver
// has returned does not wait for it but returns STATUS_PENDING at once, and
// the thread that completes the request ends the call after Completed (the
// serving thread is free to wait for its caller meanwhile). The record must
// then stay valid, and QvkUserCancelIo may be used on it, until
// QvkUserEndIo has returned.
#define QVK_USER_IO_DETACH 0x00000004

// One I/O call. The caller fills the In fields; the Out fields are the result.
typedef struct _QVK_USER_IO {
    // In.
    ULONG_PTR InputAddress; // the caller's input buffer (device control) or data (write)
    const VOID *InputBytes; // its bytes when the caller sent them along, else NULL (read through Memory)
    ULONG InputLength;
    ULONG_PTR OutputAddress; // the caller's output buffer (device control) or buffer (read)
    PVOID OutputBytes;       // where to put buffered output for the caller to carry back, else NULL
                             // (written through Memory); OutputLength bytes of room. A write, or
                             // a read at ByteOffset, of a direct-I/O device works on these bytes
                             // (InputBytes, OutputBytes) in place of the caller's buffer, which
                             // the kernel then neither reads nor writes: OutputReturned says what
                             // came back.
    ULONG OutputLength;
    ULONG Flags; // QVK_USER_IO_*
    LARGE_INTEGER ByteOffset;
    // Called once, on the serving thread, when the driver returned STATUS_PENDING
    // (before the call waits for the request). May be NULL.
    VOID (*Pended)(struct _QVK_USER_IO *Io);
    // Called once when the request has completed and its results are in
    // place (the Out fields, OutputBytes, the caller's direct buffers), on
    // the thread that completed it, at any IRQL up to DISPATCH_LEVEL, before
    // the call returns (with the same status): the answer can go to the
    // caller without waking the serving thread first. It must not wait. May
    // be NULL.
    VOID (*Completed)(struct _QVK_USER_IO *Io);
    PVOID Context; // for the caller (Pended, Completed)
    // Out.
    IO_STATUS_BLOCK IoStatus;
    ULONG OutputReturned; // bytes placed in OutputBytes
    // Private to the kernel.
    alignas(16) UCHAR Reserved[96];
} QVK_USER_IO, *PQVK_USER_IO;

// Sends IRP_MJ_DEVICE_CONTROL to the top of the handle's device stack and
// waits for it. METHOD_BUFFERED: the input is copied into a system buffer and
// min(Information, OutputLength) bytes come back (into OutputBytes, else into
// the caller's output buffer) when the status is not an error; the direct
// methods lock the output buffer with an MDL (UserMode); METHOD_NEITHER passes
// both addresses to the driver, which copies with the routines of
// nt/process.h. A user-mode caller cannot send internal device controls.
NTSTATUS QvkUserDeviceIoControl(PEPROCESS Process, QVK_USER_HANDLE Handle, ULONG IoControlCode,
                                PQVK_USER_IO Io);
// IRP_MJ_READ into the output buffer / IRP_MJ_WRITE from the input buffer,
// buffered or direct as the device's flags say. Without
// QVK_USER_IO_HAS_OFFSET the file object's position is used and advanced by
// the bytes transferred.
NTSTATUS QvkUserReadFile(PEPROCESS Process, QVK_USER_HANDLE Handle, PQVK_USER_IO Io);
NTSTATUS QvkUserWriteFile(PEPROCESS Process, QVK_USER_HANDLE Handle, PQVK_USER_IO Io);

// Waits until a call has ended (one that returned STATUS_PENDING under
// QVK_USER_IO_DETACH: until the completing thread has ended it; any other at
// once) and returns its final status. The call then holds nothing.
NTSTATUS QvkUserEndIo(PQVK_USER_IO Io);

// The calling thread's hook, run before each wait of the thread in the
// kernel (NULL for none). A thread that holds work back to do it later in
// one go (commands it sends together) does it there: the wait may be for it.
VOID QvkUserSetWaitHook(VOID (*Hook)(VOID));

// Cancels one call from another thread: its request gets IoCancelIrp (now, or
// as soon as it has been sent, if the call has not sent it yet). A record
// serves one call: zero it before the call. It must stay valid until the call
// has returned; cancelling a call that has returned does nothing.
VOID QvkUserCancelIo(PQVK_USER_IO Io);
