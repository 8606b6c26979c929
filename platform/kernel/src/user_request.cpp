// User requests: the kernel's side of the calls a user process makes through
// the kernel socket. Each call runs on the caller's (the socket server's)
// thread in the requester's context: current process = the caller, requests
// built with RequestorMode UserMode, user memory reached through the process's
// callbacks. A process's requests in flight are linked on the process, so its
// exit can cancel them; its handles live in a per-process table.
#include <chrono>
#include <new>

#include "dispatcher.h"
#include "iomgr_private.h"

namespace qv::io
{

namespace
{

// Live user processes by pid (not yet exited). Guarded by UserLock.
std::map<ULONG, PEPROCESS> processes;

// How long an exiting process waits for calls whose drivers ignore the
// cancellation (the real kernel waits five minutes too).
constexpr auto kExitWait = std::chrono::minutes(5);

// A zeroed record is Idle.
enum CallState : ULONG { Idle = 0, Running = 1, CancelRequested = 2, Done = 3 };

enum class Kind { Control, Read, Write };

// The kernel's part of a call record (QVK_USER_IO.Reserved): what ending the
// call needs, filled by the serving thread and read by whichever thread
// finishes the request and ends the call.
struct UserCall {
    PIRP Irp; // the request in flight; guarded by UserLock
    // Written under UserLock, with atomic stores, Done with release order:
    // QvkUserEndIo looks for an ended call without the lock.
    CallState State;
    Kind Request;
    bool Carried;    // a read's data lands in OutputBytes (lock_user_buffer)
    bool FileLocked; // the call holds its file object's request lock
    PEPROCESS Process;
    PFILE_OBJECT File;     // referenced
    PDEVICE_OBJECT Device; // referenced
    LARGE_INTEGER Offset;
};
static_assert(sizeof(UserCall) <= sizeof(QVK_USER_IO::Reserved) && alignof(UserCall) <= 16);

UserCall *user_call(PQVK_USER_IO io)
{
    return reinterpret_cast<UserCall *>(io->Reserved);
}

void set_call_state(PQVK_USER_IO io, CallState state)
{
    std::lock_guard<std::mutex> guard(UserLock);
    user_call(io)->Irp = NULL;
    __atomic_store_n(&user_call(io)->State, state, __ATOMIC_RELEASE);
}

// Puts the calling thread in the requester's context for the life of the
// object, counting the call so the process's exit can wait for it. With
// `file`, the counted call also looks up `handle` in the same section and
// references its file object there (null when the process has no such
// handle).
class CallScope
{
public:
    CallScope(PEPROCESS process, bool is32Bit, KPROCESSOR_MODE mode, bool counted = true,
              QVK_USER_HANDLE handle = 0, PFILE_OBJECT *file = nullptr)
        : process_(process), counted_(counted)
    {
        if (counted_) {
            std::lock_guard<std::mutex> guard(UserLock);
            if (process->Exiting) {
                ok_ = false;
                return;
            }
            process->ActiveCalls++;
            if (file != nullptr) {
                auto it = process->Handles.find(handle);
                *file = it == process->Handles.end() ? nullptr : it->second;
                if (*file != nullptr)
                    ObReferenceObject(*file);
            }
        }
        Requestor &r = current_requestor();
        saved_ = r;
        drop_user_window();
        r.Process = process;
        r.Is32Bit = is32Bit;
        r.Mode = mode;
        entered_ = true;
    }
    ~CallScope()
    {
        if (entered_) {
            drop_user_window();
            current_requestor() = saved_;
        }
        if (counted_ && ok_) {
            std::lock_guard<std::mutex> guard(UserLock);
            process_->ActiveCalls--;
            UserIdle.notify_all();
        }
    }
    CallScope(const CallScope &) = delete;
    CallScope &operator=(const CallScope &) = delete;
    bool ok() const { return ok_; }
    // The call goes on without this thread; whoever ends it uncounts it
    // (end_detached()).
    void hand_off() { counted_ = false; }

private:
    PEPROCESS process_;
    bool counted_;
    bool ok_ = true;
    bool entered_ = false;
    Requestor saved_;
};

void close_user_file(PEPROCESS process, PFILE_OBJECT file)
{
    CallScope scope(process, process->Is32Bit, KernelMode, false);
    if (file_handle_closed(file))
        file_cleanup(file);
    ObDereferenceObject(file);
}

std::u16string nt_name(PCWSTR name)
{
    std::u16string text(name);
    if (text.size() > 4 && text.compare(0, 4, u"\\\\.\\") == 0)
        return u"\\??\\" + text.substr(4);
    return text;
}

// Serialises the requests of a synchronous file object, as the real I/O
// manager does for handles opened without overlapped I/O. The lock keeps a
// reference of its own: a caller answered early (Completed) may close its
// handle while the call is still on its way out, and the call's reference
// may then go before the lock is released.
class FileLock
{
public:
    explicit FileLock(PFILE_OBJECT file) : file_(file)
    {
        if (file_->Flags & FO_SYNCHRONOUS_IO) {
            ObReferenceObject(file_);
            KeWaitForSingleObject(&file_->Lock, UserRequest, KernelMode, FALSE, NULL);
            held_ = true;
        }
    }
    ~FileLock()
    {
        if (held_) {
            KeSetEvent(&file_->Lock, IO_NO_INCREMENT, FALSE);
            ObDereferenceObject(file_);
        }
    }
    FileLock(const FileLock &) = delete;
    FileLock &operator=(const FileLock &) = delete;
    bool held() const { return held_; }
    // The lock (and its reference) now belong to whoever ends the call
    // (unlock_file()).
    void hand_off() { held_ = false; }

private:
    PFILE_OBJECT file_;
    bool held_ = false;
};

void unlock_file(PFILE_OBJECT file)
{
    KeSetEvent(&file->Lock, IO_NO_INCREMENT, FALSE);
    ObDereferenceObject(file);
}

NTSTATUS copy_input(PEPROCESS process, PQVK_USER_IO io, PVOID to)
{
    if (io->InputLength == 0)
        return STATUS_SUCCESS;
    if (io->InputBytes != NULL) {
        RtlCopyMemory(to, io->InputBytes, io->InputLength);
        return STATUS_SUCCESS;
    }
    return read_user(process, io->InputAddress, to, io->InputLength);
}

NTSTATUS new_system_buffer(PIRP irp, ULONG size, bool copyBack)
{
    IrpHeader *h = irp_header(irp);
    PVOID buffer = ExAllocatePoolWithTag(NonPagedPoolNx, size, kSystemBufferTag);
    if (buffer == NULL)
        return STATUS_INSUFFICIENT_RESOURCES;
    RtlZeroMemory(buffer, size);
    irp->AssociatedIrp.SystemBuffer = buffer;
    h->OwnedBuffer = buffer;
    irp->Flags |= IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER | (copyBack ? IRP_INPUT_OPERATION : 0);
    return STATUS_SUCCESS;
}

// Locks the caller's range for a direct-I/O request. When the call carries
// the bytes (a write's data, or room for a read's that the caller copies
// back), the MDL is locked onto them and the caller's memory is not copied
// here; else onto a copy of the caller's memory.
NTSTATUS lock_user_buffer(PIRP irp, ULONG_PTR address, ULONG length, LOCK_OPERATION operation,
                          PVOID carried = NULL)
{
    if (length == 0)
        return STATUS_SUCCESS;
    if (address == 0)
        return STATUS_ACCESS_VIOLATION;
    PMDL mdl = IoAllocateMdl(reinterpret_cast<PVOID>(address), length, FALSE, FALSE, irp);
    if (mdl == NULL)
        return STATUS_INSUFFICIENT_RESOURCES;
    irp_header(irp)->OwnedMdl = mdl;
    if (carried != NULL) {
        lock_onto_carried(mdl, carried, operation);
        return STATUS_SUCCESS;
    }
    return MmProbeAndLockPages(mdl, UserMode, operation);
}

// Hands a completed request's results to the call: buffered output, the
// caller's direct buffers (with Completed: unlocked now, so they hold the
// data before the caller is told), the file position, the Out fields; then
// Completed. On the completing thread when the call has Completed (AtTop),
// else on the serving thread after its wait.
VOID finish_user_request(PIRP irp, PVOID context)
{
    auto io = static_cast<PQVK_USER_IO>(context);
    UserCall *f = user_call(io);
    NTSTATUS status = irp->IoStatus.Status;
    ULONG_PTR information = irp->IoStatus.Information;
    if ((irp->Flags & IRP_INPUT_OPERATION) && !NT_ERROR(status)) {
        ULONG n = information < io->OutputLength ? static_cast<ULONG>(information) : io->OutputLength;
        if (io->OutputBytes != NULL) {
            RtlCopyMemory(io->OutputBytes, irp->AssociatedIrp.SystemBuffer, n);
            io->OutputReturned = n;
        } else if (!NT_SUCCESS(
                       write_user(f->Process, io->OutputAddress, irp->AssociatedIrp.SystemBuffer, n))) {
            status = STATUS_ACCESS_VIOLATION;
            information = 0;
        }
    }
    if (f->Carried && !NT_ERROR(status))
        io->OutputReturned =
            information < io->OutputLength ? static_cast<ULONG>(information) : io->OutputLength;
    PMDL mdl = irp_header(irp)->OwnedMdl;
    if (io->Completed != NULL && mdl != NULL && (mdl->MdlFlags & MDL_PAGES_LOCKED))
        MmUnlockPages(mdl);
    if (f->Request != Kind::Control && NT_SUCCESS(status) && !(io->Flags & QVK_USER_IO_HAS_OFFSET))
        f->File->CurrentByteOffset.QuadPart = f->Offset.QuadPart + static_cast<LONGLONG>(information);
    io->IoStatus.Status = status;
    io->IoStatus.Information = information;
    // The caller may send its next request on the file as soon as it has
    // the answer: a detached call lets go of the file before answering.
    if (io->Completed != NULL && (io->Flags & QVK_USER_IO_DETACH) && f->FileLocked) {
        f->FileLocked = false;
        unlock_file(f->File);
    }
    if (io->Completed != NULL)
        io->Completed(io);
}

// Ends a call its serving thread has left (QVK_USER_IO_DETACH): run by the
// top after finish_user_request, on the completing thread, once the top no
// longer touches the IRP. Nothing here waits: a request pinned by a
// canceller is freed by the last one (cancel_pinned()), and a last
// reference dropped above PASSIVE_LEVEL is deleted on a worker thread.
VOID end_detached(PIRP irp, PVOID context)
{
    auto io = static_cast<PQVK_USER_IO>(context);
    UserCall *call = user_call(io);
    IrpHeader *h = irp_header(irp);
    bool pinned;
    {
        std::lock_guard<std::mutex> guard(UserLock);
        RemoveEntryList(&h->ProcessLink);
        InitializeListHead(&h->ProcessLink);
        pinned = h->Pins != 0;
        h->FreeWhenUnpinned = pinned;
        call->Irp = NULL;
    }
    if (!pinned)
        IoFreeIrp(irp);
    ObDereferenceObject(call->Device);
    ObDereferenceObject(call->File); // its lock went before the answer
    // Last: once the call is Done its record may be reused, and once it is
    // uncounted its process may end.
    std::lock_guard<std::mutex> guard(UserLock);
    call->Process->ActiveCalls--;
    __atomic_store_n(&call->State, Done, __ATOMIC_RELEASE);
    UserIdle.notify_all();
}

// Builds, sends and finishes one request of a user call.
NTSTATUS user_io(PEPROCESS process, QVK_USER_HANDLE handle, Kind kind, ULONG code, PQVK_USER_IO io)
{
    io->IoStatus.Status = STATUS_PENDING;
    io->IoStatus.Information = 0;
    io->OutputReturned = 0;
    UserCall *call = user_call(io);
    bool is32 = process->Is32Bit || (io->Flags & QVK_USER_IO_32BIT);
    PFILE_OBJECT file = nullptr;
    CallScope scope(process, is32, UserMode, true, handle, &file);
    auto fail = [&](NTSTATUS status) {
        set_call_state(io, Done);
        io->IoStatus.Status = status;
        io->IoStatus.Information = 0;
        return status;
    };
    if (!scope.ok())
        return fail(STATUS_PROCESS_IS_TERMINATING);
    if (file == nullptr)
        return fail(STATUS_INVALID_HANDLE);
    FileLock fileLock(file);
    PDEVICE_OBJECT device = IoGetAttachedDeviceReference(file->DeviceObject);
    auto finish = [&](NTSTATUS status) {
        ObDereferenceObject(device);
        ObDereferenceObject(file);
        return fail(status);
    };
    PIRP irp = allocate_irp(device->StackSize, IrpOrigin::Kernel);
    if (irp == NULL)
        return finish(STATUS_INSUFFICIENT_RESOURCES);
    IrpHeader *h = irp_header(irp);
    h->Is32Bit = is32;
    h->Process = process;
    irp->RequestorMode = UserMode;
    irp->Tail.Overlay.Thread = PsGetCurrentThread();
    irp->Tail.Overlay.OriginalFileObject = file;
    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
    stack->FileObject = file;
    NTSTATUS status = STATUS_SUCCESS;
    bool carriedRead = false;
    LARGE_INTEGER offset = (io->Flags & QVK_USER_IO_HAS_OFFSET) ? io->ByteOffset : file->CurrentByteOffset;
    switch (kind) {
    case Kind::Control: {
        ULONG method = METHOD_FROM_CTL_CODE(code);
        stack->MajorFunction = IRP_MJ_DEVICE_CONTROL;
        stack->Parameters.DeviceIoControl.IoControlCode = code;
        stack->Parameters.DeviceIoControl.InputBufferLength = io->InputLength;
        stack->Parameters.DeviceIoControl.OutputBufferLength = io->OutputLength;
        irp->UserBuffer = reinterpret_cast<PVOID>(io->OutputAddress);
        if (method == METHOD_BUFFERED) {
            ULONG size = io->InputLength > io->OutputLength ? io->InputLength : io->OutputLength;
            if (size != 0) {
                status = new_system_buffer(irp, size, io->OutputLength != 0);
                if (NT_SUCCESS(status))
                    status = copy_input(process, io, irp->AssociatedIrp.SystemBuffer);
            }
        } else if (method == METHOD_NEITHER) {
            stack->Parameters.DeviceIoControl.Type3InputBuffer = reinterpret_cast<PVOID>(io->InputAddress);
        } else {
            if (io->InputLength != 0) {
                status = new_system_buffer(irp, io->InputLength, false);
                if (NT_SUCCESS(status))
                    status = copy_input(process, io, irp->AssociatedIrp.SystemBuffer);
            }
            if (NT_SUCCESS(status))
                status = lock_user_buffer(irp, io->OutputAddress, io->OutputLength,
                                          method == METHOD_IN_DIRECT ? IoReadAccess : IoWriteAccess);
        }
        break;
    }
    case Kind::Read:
    case Kind::Write: {
        bool read = kind == Kind::Read;
        ULONG length = read ? io->OutputLength : io->InputLength;
        ULONG_PTR address = read ? io->OutputAddress : io->InputAddress;
        stack->MajorFunction = read ? IRP_MJ_READ : IRP_MJ_WRITE;
        stack->Parameters.Read.Length = length;
        stack->Parameters.Read.ByteOffset = offset;
        irp->UserBuffer = reinterpret_cast<PVOID>(address);
        irp->Flags |= read ? IRP_READ_OPERATION : IRP_WRITE_OPERATION;
        if (device->Flags & DO_BUFFERED_IO) {
            if (length != 0) {
                status = new_system_buffer(irp, length, read);
                if (NT_SUCCESS(status) && !read)
                    status = copy_input(process, io, irp->AssociatedIrp.SystemBuffer);
            }
        } else if (device->Flags & DO_DIRECT_IO) {
            PVOID carried = read ? io->OutputBytes : const_cast<VOID *>(io->InputBytes);
            // A read at the file position still locks the caller's buffer,
            // so that a bad one fails before the position moves.
            if (read && !(io->Flags & QVK_USER_IO_HAS_OFFSET))
                carried = NULL;
            carriedRead = read && carried != NULL && length != 0;
            status = lock_user_buffer(irp, address, length, read ? IoWriteAccess : IoReadAccess, carried);
        }
        break;
    }
    }
    if (!NT_SUCCESS(status)) {
        IoFreeIrp(irp);
        return finish(status);
    }
    bool cancelNow;
    {
        std::lock_guard<std::mutex> guard(UserLock);
        if (process->Exiting) {
            status = STATUS_PROCESS_IS_TERMINATING;
        } else {
            InsertTailList(&process->Irps, &h->ProcessLink);
            call->Irp = irp;
        }
        cancelNow = call->State == CancelRequested;
        __atomic_store_n(&call->State, cancelNow ? CancelRequested : Running, __ATOMIC_RELAXED);
    }
    if (!NT_SUCCESS(status)) {
        IoFreeIrp(irp);
        return finish(status);
    }
    if (cancelNow)
        irp->Cancel = TRUE;
    call->Request = kind;
    call->Carried = carriedRead;
    call->FileLocked = fileLock.held();
    call->Process = process;
    call->File = file;
    call->Device = device;
    call->Offset = offset;
    h->QuickDone = true;
    bool detach = false;
    if (io->Completed != NULL) {
        h->AtTop = finish_user_request;
        h->AtTopContext = io;
        detach = (io->Flags & QVK_USER_IO_DETACH) != 0;
        if (detach) {
            h->Ended = end_detached;
            fileLock.hand_off(); // finish_user_request() releases it
        }
    }
    NTSTATUS sent = IoCallDriver(device, irp);
    if (sent == STATUS_PENDING) {
        if (io->Pended != NULL)
            io->Pended(io);
        if (cancelNow)
            IoCancelIrp(irp);
    }
    if (detach && leave_to_top(irp)) {
        // The request, the call's references and its count are the
        // completing thread's now; this thread only leaves the requester's
        // context.
        scope.hand_off();
        return STATUS_PENDING;
    }
    wait_at_top(irp);
    {
        qvk::before_wait();
        std::unique_lock<std::mutex> guard(UserLock);
        RemoveEntryList(&h->ProcessLink);
        InitializeListHead(&h->ProcessLink);
        UserIdle.wait(guard, [&] { return h->Pins == 0; });
        call->Irp = NULL;
        __atomic_store_n(&call->State, Done, __ATOMIC_RELEASE);
    }
    if (io->Completed == NULL)
        finish_user_request(irp, io);
    status = io->IoStatus.Status;
    IoFreeIrp(irp);
    ObDereferenceObject(device);
    ObDereferenceObject(file);
    return status;
}

// Cancels the listed requests outside UserLock (a cancel routine may call
// back into the kernel); each stays alive until unpinned.
void cancel_pinned(const std::vector<PIRP> &irps)
{
    for (PIRP irp : irps)
        IoCancelIrp(irp);
    std::vector<PIRP> ended;
    {
        std::lock_guard<std::mutex> guard(UserLock);
        for (PIRP irp : irps) {
            IrpHeader *h = irp_header(irp);
            if (--h->Pins == 0 && h->FreeWhenUnpinned)
                ended.push_back(irp);
        }
        UserIdle.notify_all();
    }
    for (PIRP irp : ended)
        IoFreeIrp(irp);
}

} // namespace

} // namespace qv::io

using namespace qv::io;

NTSTATUS QvkUserProcessAttach(const QVK_USER_PROCESS_INFO *Info, PEPROCESS *Process)
{
    if (Process != NULL)
        *Process = NULL;
    if (Info == NULL || Process == NULL || Info->Memory.Read == NULL || Info->Memory.Write == NULL ||
        Info->ProcessId == 0 || Info->ProcessId == 4)
        return STATUS_INVALID_PARAMETER;
    PVOID object;
    NTSTATUS status = QvkObjectCreate(*PsProcessType, sizeof(EPROCESS), &object);
    if (!NT_SUCCESS(status))
        return status;
    auto *p = ::new (object) EPROCESS;
    p->ProcessId = Info->ProcessId;
    p->ParentProcessId = Info->ParentProcessId;
    p->UserId = Info->UserId;
    p->Is32Bit = Info->Is32Bit != FALSE;
    if (Info->ImageFileName != NULL)
        p->ImageFileName = Info->ImageFileName;
    p->Memory = Info->Memory;
    p->EventDirectory = Info->EventDirectory;
    InitializeListHead(&p->Irps);
    {
        std::lock_guard<std::mutex> guard(UserLock);
        if (processes.count(p->ProcessId) != 0) {
            ObDereferenceObject(p);
            return STATUS_OBJECT_NAME_COLLISION;
        }
        processes[p->ProcessId] = p;
    }
    status = notify_process(p, true);
    if (!NT_SUCCESS(status)) {
        notify_process(p, false);
        {
            std::lock_guard<std::mutex> guard(UserLock);
            processes.erase(p->ProcessId);
            p->Exiting = true;
        }
        ObDereferenceObject(p);
        return status;
    }
    *Process = p;
    return STATUS_SUCCESS;
}

PEPROCESS QvkUserProcessLookup(ULONG ProcessId)
{
    std::lock_guard<std::mutex> guard(UserLock);
    auto it = processes.find(ProcessId);
    if (it == processes.end() || it->second->Exiting)
        return NULL;
    ObReferenceObject(it->second);
    return it->second;
}

VOID QvkUserCancelProcessIrps(PEPROCESS Process)
{
    std::vector<PIRP> irps;
    {
        std::lock_guard<std::mutex> guard(UserLock);
        for (PLIST_ENTRY e = Process->Irps.Flink; e != &Process->Irps; e = e->Flink) {
            IrpHeader *h = CONTAINING_RECORD(e, IrpHeader, ProcessLink);
            if (h->CancelledByExit)
                continue;
            h->CancelledByExit = true;
            h->Pins++;
            irps.push_back(reinterpret_cast<PIRP>(h + 1));
        }
    }
    cancel_pinned(irps);
}

VOID QvkUserProcessExit(PEPROCESS Process)
{
    {
        std::lock_guard<std::mutex> guard(UserLock);
        if (Process->Exiting)
            return;
        Process->Exiting = true;
    }
    QvkUserCancelProcessIrps(Process);
    std::map<ULONG64, PFILE_OBJECT> handles;
    {
        std::unique_lock<std::mutex> guard(UserLock);
        if (!UserIdle.wait_for(guard, kExitWait, [&] { return Process->ActiveCalls == 0; })) {
            DbgPrint("QvkUserProcessExit: process %u still has %d calls after its requests were cancelled; "
                     "its handles and object are left\n",
                     Process->ProcessId, Process->ActiveCalls);
            return;
        }
        handles.swap(Process->Handles);
    }
    for (auto &[handle, file] : handles)
        close_user_file(Process, file);
    release_user_events(Process);
    notify_process(Process, false);
    {
        std::lock_guard<std::mutex> guard(UserLock);
        auto it = processes.find(Process->ProcessId);
        if (it != processes.end() && it->second == Process)
            processes.erase(it);
    }
    ObDereferenceObject(Process);
}

NTSTATUS QvkUserCreateFile(PEPROCESS Process, PCWSTR Name, ACCESS_MASK DesiredAccess, ULONG ShareAccess,
                           ULONG CreateDisposition, ULONG CreateOptions, PQVK_USER_HANDLE Handle)
{
    if (Handle == NULL || Name == NULL)
        return STATUS_INVALID_PARAMETER;
    *Handle = 0;
    CallScope scope(Process, Process->Is32Bit, UserMode);
    if (!scope.ok())
        return STATUS_PROCESS_IS_TERMINATING;
    PFILE_OBJECT file;
    NTSTATUS status = open_by_name(nt_name(Name), DesiredAccess, ShareAccess, CreateDisposition,
                                   CreateOptions, UserMode, true, process_is_administrator(Process), &file);
    if (!NT_SUCCESS(status))
        return status;
    file_handle_opened(file);
    bool exiting;
    {
        std::lock_guard<std::mutex> guard(UserLock);
        exiting = Process->Exiting;
        if (!exiting) {
            *Handle = Process->NextHandle;
            Process->NextHandle += 4;
            Process->Handles[*Handle] = file;
        }
    }
    if (exiting) {
        close_user_file(Process, file);
        return STATUS_PROCESS_IS_TERMINATING;
    }
    return STATUS_SUCCESS;
}

NTSTATUS QvkUserCloseHandle(PEPROCESS Process, QVK_USER_HANDLE Handle)
{
    CallScope scope(Process, Process->Is32Bit, KernelMode);
    if (!scope.ok())
        return STATUS_PROCESS_IS_TERMINATING;
    PFILE_OBJECT file = nullptr;
    {
        std::lock_guard<std::mutex> guard(UserLock);
        auto it = Process->Handles.find(Handle);
        if (it != Process->Handles.end()) {
            file = it->second;
            Process->Handles.erase(it);
        }
    }
    if (file == nullptr)
        return STATUS_INVALID_HANDLE;
    close_user_file(Process, file);
    return STATUS_SUCCESS;
}

NTSTATUS QvkUserDeviceIoControl(PEPROCESS Process, QVK_USER_HANDLE Handle, ULONG IoControlCode,
                                PQVK_USER_IO Io)
{
    if (Io == NULL)
        return STATUS_INVALID_PARAMETER;
    return user_io(Process, Handle, Kind::Control, IoControlCode, Io);
}

NTSTATUS QvkUserReadFile(PEPROCESS Process, QVK_USER_HANDLE Handle, PQVK_USER_IO Io)
{
    if (Io == NULL)
        return STATUS_INVALID_PARAMETER;
    return user_io(Process, Handle, Kind::Read, 0, Io);
}

NTSTATUS QvkUserWriteFile(PEPROCESS Process, QVK_USER_HANDLE Handle, PQVK_USER_IO Io)
{
    if (Io == NULL)
        return STATUS_INVALID_PARAMETER;
    return user_io(Process, Handle, Kind::Write, 0, Io);
}

VOID QvkUserCancelIo(PQVK_USER_IO Io)
{
    std::vector<PIRP> irps;
    {
        std::lock_guard<std::mutex> guard(UserLock);
        UserCall *call = user_call(Io);
        if (call->State == Running && call->Irp != NULL) {
            irp_header(call->Irp)->Pins++;
            irps.push_back(call->Irp);
        } else if (call->State == Idle) {
            // Not sent yet: the call sends its request already cancelled.
            __atomic_store_n(&call->State, CancelRequested, __ATOMIC_RELAXED);
        }
    }
    cancel_pinned(irps);
}

NTSTATUS QvkUserEndIo(PQVK_USER_IO Io)
{
    if (Io == NULL)
        return STATUS_INVALID_PARAMETER;
    // A call that has ended costs neither the lock nor a wait, and the
    // thread's held-back output stays held.
    if (__atomic_load_n(&user_call(Io)->State, __ATOMIC_ACQUIRE) == Done)
        return Io->IoStatus.Status;
    std::unique_lock<std::mutex> guard(UserLock);
    if (user_call(Io)->State != Done) {
        guard.unlock();
        qvk::before_wait();
        guard.lock();
        UserIdle.wait(guard, [&] { return user_call(Io)->State == Done; });
    }
    return Io->IoStatus.Status;
}

VOID QvkUserSetWaitHook(VOID (*Hook)(VOID))
{
    qvk::t_beforeWait = Hook;
}

void qv::io::user_exit_all()
{
    std::vector<PEPROCESS> live;
    {
        std::lock_guard<std::mutex> guard(UserLock);
        for (auto &[pid, p] : processes) {
            ObReferenceObject(p);
            live.push_back(p);
        }
    }
    for (PEPROCESS p : live) {
        QvkUserProcessExit(p);
        ObDereferenceObject(p);
    }
}
