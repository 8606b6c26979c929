// Processes as the kernel sees them: the system process and the user
// processes attached through the kernel socket; the requester context of the
// serving threads; access to the requester's memory; process notifications;
// process handles and queries.
#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <new>

#include <dlfcn.h>

#include "iomgr_private.h"

namespace qv::io
{

qv::SpinningMutex UserLock;
std::condition_variable UserIdle;

namespace
{

// One per thread. A null Process means the thread serves no user call, and PsGetCurrentProcess
// then falls back to the system process.
thread_local Requestor requestor;

// What the thread's current user call has read of its caller's memory by a
// probe, when the range is small: the copy in that follows the probe, and
// the probe for writing of the same range, are served from it rather than
// crossing into the caller again. It lives for one user call (CallScope
// drops it on the way in and out), belongs to that call's process, and
// follows what the call writes to the caller on this thread.
struct UserWindow {
    // Null marks the window as empty; the other fields may then hold stale values and must not be
    // used.
    PEPROCESS Process = nullptr;
    ULONG_PTR Address = 0;
    SIZE_T Length = 0;
    UCHAR Bytes[256] = {};
};
thread_local constinit UserWindow window;

// True only if the whole range lies inside the window. Length is compared first so that the
// subtraction cannot underflow. With a window of 0x40 bytes at 0x1000, 0x10 bytes at 0x1030 fit
// (0x30 <= 0x30), but at 0x1031 they do not.
bool window_holds(PEPROCESS process, ULONG_PTR address, SIZE_T length)
{
    return window.Process != nullptr && window.Process == process && address >= window.Address &&
           length <= window.Length && address - window.Address <= window.Length - length;
}

// Ends the lifetime begun by placement new on the object's memory; it does not free that memory
// itself.
void delete_process(PVOID object)
{
    static_cast<PEPROCESS>(object)->~EPROCESS();
}

OBJECT_TYPE processType = {"Process", delete_process};
POBJECT_TYPE processTypePointer = &processType;

// Guards the systemProcess pointer, which is created on first use and taken away at shutdown.
std::mutex systemLock;
PEPROCESS systemProcess = nullptr;

// The limit holds for legacy and extended routines separately.
constexpr size_t kMaxNotifyRoutines = 64;

// Process-notify routines. A routine runs without the lock held; removal
// waits until no call of it runs.
struct NotifySlot {
    // Exactly one of the two pointers is set in a registered slot; which one decides how
    // notify_process makes the call.
    PCREATE_PROCESS_NOTIFY_ROUTINE Legacy = nullptr;
    PCREATE_PROCESS_NOTIFY_ROUTINE_EX Extended = nullptr;
    // Counts the notify_process passes that have copied this slot, including those that have not
    // reached its routine yet or have already returned from it.
    int Running = 0;
};
// Guards notifySlots and the Running counts in it.
std::mutex notifyLock;
std::condition_variable notifyIdle;
std::vector<NotifySlot> notifySlots;

// Adds or removes one routine; the caller passes either the legacy or the extended pointer and
// NULL for the other. A routine can be registered once, and a second attempt is an invalid
// parameter.
NTSTATUS set_notify(PCREATE_PROCESS_NOTIFY_ROUTINE legacy, PCREATE_PROCESS_NOTIFY_ROUTINE_EX extended,
                    bool remove)
{
    if (legacy == NULL && extended == NULL)
        return STATUS_INVALID_PARAMETER;
    std::unique_lock<std::mutex> guard(notifyLock);
    auto match = [&](const NotifySlot &s) {
        return legacy != NULL ? s.Legacy == legacy : s.Extended == extended;
    };
    auto it = std::find_if(notifySlots.begin(), notifySlots.end(), match);
    if (remove) {
        if (it == notifySlots.end())
            return STATUS_PROCEDURE_NOT_FOUND;
        // Waiting releases the lock, so the vector may be changed or reallocated meanwhile. The
        // slot is therefore looked up afresh on each wake-up and once more afterwards, never
        // through the old iterator.
        notifyIdle.wait(guard, [&] {
            auto again = std::find_if(notifySlots.begin(), notifySlots.end(), match);
            return again == notifySlots.end() || again->Running == 0;
        });
        it = std::find_if(notifySlots.begin(), notifySlots.end(), match);
        // Another thread may have removed the same routine during the wait; that still counts as
        // success.
        if (it != notifySlots.end())
            notifySlots.erase(it);
        return STATUS_SUCCESS;
    }
    if (it != notifySlots.end())
        return STATUS_INVALID_PARAMETER;
    // Counts only slots of the kind being added, so 64 legacy routines do not keep an extended one
    // out.
    size_t same = std::count_if(notifySlots.begin(), notifySlots.end(),
                                [&](const NotifySlot &s) { return (s.Legacy != NULL) == (legacy != NULL); });
    if (same >= kMaxNotifyRoutines)
        return STATUS_INVALID_PARAMETER;
    NotifySlot slot;
    slot.Legacy = legacy;
    slot.Extended = extended;
    notifySlots.push_back(slot);
    return STATUS_SUCCESS;
}

// Returns the process with a reference that the caller must drop, or nullptr for a bad handle. The
// current-process pseudo handle is resolved here, and takes a reference too so that both paths end
// the same way.
PEPROCESS process_of_handle(HANDLE handle)
{
    if (handle == NtCurrentProcess()) {
        PEPROCESS p = PsGetCurrentProcess();
        ObReferenceObject(p);
        return p;
    }
    PVOID object;
    if (!NT_SUCCESS(ObReferenceObjectByHandle(handle, 0, &processType, KernelMode, &object, NULL)))
        return nullptr;
    return static_cast<PEPROCESS>(object);
}

} // namespace

// The reference is to the calling thread's own record, so changes made through it do not reach
// other threads.
Requestor &current_requestor()
{
    return requestor;
}

// Creates the process on first use, under the lock so that two threads cannot both do it. Callers
// get no reference of their own; one who needs to keep it takes one, as ZwOpenProcess does.
PEPROCESS system_process()
{
    std::lock_guard<std::mutex> guard(systemLock);
    if (systemProcess == nullptr) {
        PVOID object;
        if (!NT_SUCCESS(QvkObjectCreate(&processType, sizeof(EPROCESS), &object)))
            QvkBugCheck(PHASE1_INITIALIZATION_FAILED, "no memory for the system process", 0, 0, 0, 0);
        // The object memory is raw, and EPROCESS has C++ members that need constructing;
        // delete_process is the counterpart.
        systemProcess = ::new (object) EPROCESS;
        systemProcess->ProcessId = 4;
        systemProcess->System = true;
        InitializeListHead(&systemProcess->Irps);
    }
    return systemProcess;
}

bool process_is_administrator(PEPROCESS process)
{
    return process->System || process->UserId == 0;
}

// Creates the system process up front, so that a lack of memory shows at start-up and not in some
// later call.
void process_initialize()
{
    system_process();
}

void process_shutdown()
{
    PEPROCESS old;
    {
        // The pointer is taken out under the lock but released after it, so delete_process does
        // not run with systemLock held.
        std::lock_guard<std::mutex> guard(systemLock);
        old = systemProcess;
        systemProcess = nullptr;
    }
    if (old != nullptr)
        ObDereferenceObject(old);
}

// Reads through the process's callback and turns every failure into an access violation. A zero
// length succeeds before anything is checked, even with a null process; the system process has no
// user memory and is refused.
NTSTATUS read_user(PEPROCESS process, ULONG_PTR address, PVOID buffer, SIZE_T length)
{
    if (length == 0)
        return STATUS_SUCCESS;
    if (process == nullptr || process->System || process->Memory.Read == nullptr || address == 0 ||
        address + length < address)
        return STATUS_ACCESS_VIOLATION;
    return NT_SUCCESS(process->Memory.Read(process->Memory.Context, address, buffer, length))
               ? STATUS_SUCCESS
               : STATUS_ACCESS_VIOLATION;
}

// Makes the same checks as read_user, and also keeps the calling thread's window in step with what
// was written.
NTSTATUS write_user(PEPROCESS process, ULONG_PTR address, const VOID *buffer, SIZE_T length)
{
    if (length == 0)
        return STATUS_SUCCESS;
    if (process == nullptr || process->System || process->Memory.Write == nullptr || address == 0 ||
        address + length < address)
        return STATUS_ACCESS_VIOLATION;
    bool written = NT_SUCCESS(process->Memory.Write(process->Memory.Context, address, buffer, length));
    // The window keeps what the caller now holds: written into where it is
    // whole, let go where it is only in part (or where the write failed
    // part-way).
    if (window.Process == process && address < window.Address + window.Length &&
        window.Address < address + length) {
        // With a window of 0x40 bytes at 0x1000, a write of 0x10 bytes at 0x1020 is patched in at
        // offset 0x20. The same write at 0x1038 runs past the end, so the window is dropped and
        // later copies read the process again.
        if (written && window_holds(process, address, length))
            std::memcpy(window.Bytes + (address - window.Address), buffer, length);
        else
            window.Process = nullptr;
    }
    return written ? STATUS_SUCCESS : STATUS_ACCESS_VIOLATION;
}

void drop_user_window()
{
    window.Process = nullptr;
}

// Calls the registered routines from a snapshot, without holding notifyLock, and returns the first
// failure an extended routine reports for a creation. Later routines are still called after a
// failure, and an exit always returns success.
NTSTATUS notify_process(PEPROCESS process, bool create)
{
    std::vector<NotifySlot> slots;
    {
        std::lock_guard<std::mutex> guard(notifyLock);
        // Counted under the same lock as the copy, so a removal that starts now waits until this
        // pass is over.
        for (auto &s : notifySlots)
            s.Running++;
        slots = notifySlots;
    }
    UNICODE_STRING image;
    image.Buffer = process->ImageFileName.data();
    // UNICODE_STRING lengths are in bytes: a name of 10 characters gives 20. The buffer belongs to
    // the process object and is not copied.
    image.Length = image.MaximumLength = static_cast<USHORT>(process->ImageFileName.size() * sizeof(WCHAR));
    PS_CREATE_NOTIFY_INFO info{};
    info.Size = sizeof info;
    info.ParentProcessId = (HANDLE)(ULONG_PTR)process->ParentProcessId;
    info.CreatingThreadId.UniqueProcess = info.ParentProcessId;
    info.ImageFileName = &image;
    info.CreationStatus = STATUS_SUCCESS;
    HANDLE pid = (HANDLE)(ULONG_PTR)process->ProcessId;
    NTSTATUS result = STATUS_SUCCESS;
    for (auto &s : slots) {
        if (s.Legacy != nullptr)
            s.Legacy(info.ParentProcessId, pid, create ? TRUE : FALSE);
        else if (create) {
            // The routines share one info block, so a status set by one is seen by the next.
            s.Extended(process, pid, &info);
            if (!NT_SUCCESS(info.CreationStatus) && NT_SUCCESS(result))
                result = info.CreationStatus;
        } else {
            s.Extended(process, pid, NULL);
        }
    }
    {
        std::lock_guard<std::mutex> guard(notifyLock);
        // The vector may have changed during the calls, so slots are matched by routine and not by
        // index. Routines added meanwhile are not in the snapshot and keep their count; the ones
        // in it cannot have gone, since removal waits for Running to reach zero.
        for (auto &s : notifySlots)
            for (auto &c : slots)
                if ((s.Legacy != nullptr && s.Legacy == c.Legacy) ||
                    (s.Extended != nullptr && s.Extended == c.Extended))
                    s.Running--;
    }
    notifyIdle.notify_all();
    return result;
}

// Asks dladdr which loaded module holds each routine and compares its base address. While this
// returns true, unloading the image would leave a registered pointer to code that is gone.
bool process_notify_in_image(const void *imageBase)
{
    std::lock_guard<std::mutex> guard(notifyLock);
    for (auto &s : notifySlots) {
        Dl_info info;
        void *address =
            s.Legacy != nullptr ? reinterpret_cast<void *>(s.Legacy) : reinterpret_cast<void *>(s.Extended);
        if (dladdr(address, &info) != 0 && info.dli_fbase == imageBase)
            return true;
    }
    return false;
}

} // namespace qv::io

using namespace qv::io;

POBJECT_TYPE *PsProcessType = &processTypePointer;

// Returns a borrowed pointer; process_of_handle adds a reference when it has to keep the result.
PEPROCESS PsGetCurrentProcess(VOID)
{
    PEPROCESS p = requestor.Process;
    return p != nullptr ? p : system_process();
}

PEPROCESS IoGetCurrentProcess(VOID)
{
    return PsGetCurrentProcess();
}

HANDLE PsGetProcessId(PEPROCESS Process)
{
    return (HANDLE)(ULONG_PTR)Process->ProcessId;
}

// Replaces the executive's weak definition: the requester's pid while a
// thread serves a user call.
HANDLE PsGetCurrentProcessId(VOID)
{
    return PsGetProcessId(PsGetCurrentProcess());
}

BOOLEAN IoIs32bitProcess(PIRP Irp)
{
    // The IRP's own record comes first, because the thread asking need not be the one serving the
    // requester.
    if (Irp != NULL)
        return irp_header(Irp)->Is32Bit;
    return requestor.Process != nullptr && requestor.Is32Bit;
}

KPROCESSOR_MODE ExGetPreviousMode(VOID)
{
    return requestor.Mode;
}

namespace
{

// Reads every byte of the caller's range (and, for writing, writes each
// back unchanged), a chunk per call: each call crosses into the caller's
// address space, so one call for a small record rather than one per page
// and one for the last byte. Fails like the page-by-page probe would: a
// range that is not all mapped (writable) is an access violation.
//
// A small range read for reading is kept in the call's window. A range the
// window holds is probed for writing by writing back what the call read of
// it: the caller's own bytes, one crossing rather than two.
NTSTATUS probe_user(PEPROCESS process, ULONG_PTR address, SIZE_T length, bool write)
{
    // Goes through write_user like any other write, so a range that cannot be written still fails
    // here.
    if (write && window_holds(process, address, length))
        return write_user(process, address, window.Bytes + (address - window.Address), length);
    if (!write && length <= sizeof window.Bytes) {
        // Emptied before the read, because a read that fails part-way may already have overwritten
        // Bytes. The window becomes valid again only once all of it has arrived.
        window.Process = nullptr;
        if (!NT_SUCCESS(read_user(process, address, window.Bytes, length)))
            return STATUS_ACCESS_VIOLATION;
        window.Process = process;
        window.Address = address;
        window.Length = length;
        return STATUS_SUCCESS;
    }
    // Used for reads over 256 bytes and for writes the window does not cover. A range of 10000
    // bytes takes chunks of 4096, 4096 and 1808.
    char chunk[4096];
    for (SIZE_T done = 0; done < length;) {
        SIZE_T n = length - done < sizeof chunk ? length - done : sizeof chunk;
        if (!NT_SUCCESS(read_user(process, address + done, chunk, n)) ||
            (write && !NT_SUCCESS(write_user(process, address + done, chunk, n))))
            return STATUS_ACCESS_VIOLATION;
        done += n;
    }
    return STATUS_SUCCESS;
}

} // namespace

// Probes the requester's range and reports failure as a status. Zero length succeeds before the
// alignment is looked at. Without a requester process the probe fails, even for a valid kernel
// address.
NTSTATUS ProbeForRead(const volatile VOID *Address, SIZE_T Length, ULONG Alignment)
{
    if (Length == 0)
        return STATUS_SUCCESS;
    ULONG_PTR address = reinterpret_cast<ULONG_PTR>(Address);
    // Clearing the lowest set bit leaves zero only for a power of two: 8 & 7 is 0, while 12 & 11
    // is 8 and is refused.
    if (Alignment == 0 || (Alignment & (Alignment - 1)) != 0 || Alignment > 16)
        return STATUS_INVALID_PARAMETER;
    if (address % Alignment != 0)
        return STATUS_DATATYPE_MISALIGNMENT;
    if (address + Length < address)
        return STATUS_ACCESS_VIOLATION;
    PEPROCESS process = requestor.Process;
    if (process == nullptr)
        return STATUS_ACCESS_VIOLATION;
    return probe_user(process, address, Length, false);
}

// Makes the same argument checks as ProbeForRead. If a reading probe came first in the same user
// call, its window can save the extra read.
NTSTATUS ProbeForWrite(volatile VOID *Address, SIZE_T Length, ULONG Alignment)
{
    if (Length == 0)
        return STATUS_SUCCESS;
    ULONG_PTR address = reinterpret_cast<ULONG_PTR>(Address);
    if (Alignment == 0 || (Alignment & (Alignment - 1)) != 0 || Alignment > 16)
        return STATUS_INVALID_PARAMETER;
    if (address % Alignment != 0)
        return STATUS_DATATYPE_MISALIGNMENT;
    if (address + Length < address)
        return STATUS_ACCESS_VIOLATION;
    PEPROCESS process = requestor.Process;
    if (process == nullptr)
        return STATUS_ACCESS_VIOLATION;
    return probe_user(process, address, Length, true);
}

// A kernel-mode request is a plain copy. For user mode the window is tried first, so a small range
// that was just probed yields the bytes the probe read, even if the process has changed them
// since.
NTSTATUS MmCopyFromRequestor(KPROCESSOR_MODE RequestorMode, PVOID KernelDestination, const VOID *Source,
                             SIZE_T Length)
{
    if (Length == 0)
        return STATUS_SUCCESS;
    if (RequestorMode == KernelMode) {
        if (KernelDestination == NULL || Source == NULL)
            return STATUS_ACCESS_VIOLATION;
        RtlCopyMemory(KernelDestination, Source, Length);
        return STATUS_SUCCESS;
    }
    if (KernelDestination == NULL)
        return STATUS_ACCESS_VIOLATION;
    ULONG_PTR address = reinterpret_cast<ULONG_PTR>(Source);
    // A null requester process never matches the window; it goes on to read_user, which refuses
    // it.
    if (window_holds(requestor.Process, address, Length)) {
        RtlCopyMemory(KernelDestination, window.Bytes + (address - window.Address), Length);
        return STATUS_SUCCESS;
    }
    return read_user(requestor.Process, address, KernelDestination, Length);
}

NTSTATUS MmCopyToRequestor(KPROCESSOR_MODE RequestorMode, PVOID Destination, const VOID *KernelSource,
                           SIZE_T Length)
{
    if (Length == 0)
        return STATUS_SUCCESS;
    if (RequestorMode == KernelMode) {
        if (Destination == NULL || KernelSource == NULL)
            return STATUS_ACCESS_VIOLATION;
        RtlCopyMemory(Destination, KernelSource, Length);
        return STATUS_SUCCESS;
    }
    if (KernelSource == NULL)
        return STATUS_ACCESS_VIOLATION;
    // Through write_user, so that a later MmCopyFromRequestor in the same call sees these bytes
    // and not the older ones in the window.
    return write_user(requestor.Process, reinterpret_cast<ULONG_PTR>(Destination), KernelSource, Length);
}

NTSTATUS PsSetCreateProcessNotifyRoutine(PCREATE_PROCESS_NOTIFY_ROUTINE NotifyRoutine, BOOLEAN Remove)
{
    return set_notify(NotifyRoutine, NULL, Remove);
}

NTSTATUS PsSetCreateProcessNotifyRoutineEx(PCREATE_PROCESS_NOTIFY_ROUTINE_EX NotifyRoutine, BOOLEAN Remove)
{
    return set_notify(NULL, NotifyRoutine, Remove);
}

NTSTATUS ZwOpenProcess(PHANDLE ProcessHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                       PCLIENT_ID ClientId)
{
    UNREFERENCED_PARAMETER(DesiredAccess);
    UNREFERENCED_PARAMETER(ObjectAttributes);
    if (ProcessHandle == NULL || ClientId == NULL)
        return STATUS_INVALID_PARAMETER;
    *ProcessHandle = NULL;
    ULONG pid = static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(ClientId->UniqueProcess));
    PEPROCESS process;
    if (pid == 4) {
        process = system_process();
        // system_process gives no reference, so one is taken here to balance the release after the
        // handle is created.
        ObReferenceObject(process);
    } else {
        process = QvkUserProcessLookup(pid);
        if (process == NULL)
            return STATUS_INVALID_PARAMETER;
    }
    NTSTATUS status = QvkObjectCreateHandle(process, ProcessHandle);
    // Dropped whether or not the handle could be created; the reference only covers that call.
    ObDereferenceObject(process);
    return status;
}

// Answers two information classes and refuses others before the handle is looked up. ReturnLength
// is filled in even when the buffer does not fit, so a caller can ask for the size first.
NTSTATUS ZwQueryInformationProcess(HANDLE ProcessHandle, PROCESSINFOCLASS ProcessInformationClass,
                                   PVOID ProcessInformation, ULONG ProcessInformationLength,
                                   PULONG ReturnLength)
{
    if (ProcessInformationClass != ProcessImageFileName && ProcessInformationClass != ProcessWow64Information)
        return STATUS_INVALID_INFO_CLASS;
    PEPROCESS process = process_of_handle(ProcessHandle);
    if (process == nullptr)
        return STATUS_INVALID_HANDLE;
    NTSTATUS status = STATUS_SUCCESS;
    if (ProcessInformationClass == ProcessWow64Information) {
        if (ReturnLength != NULL)
            *ReturnLength = sizeof(ULONG_PTR);
        // This class needs the exact length, while the image name below accepts any buffer that is
        // large enough.
        if (ProcessInformationLength != sizeof(ULONG_PTR) || ProcessInformation == NULL)
            status = STATUS_INFO_LENGTH_MISMATCH;
        else
            *static_cast<PULONG_PTR>(ProcessInformation) = process->Is32Bit ? 1 : 0;
    } else {
        const std::u16string &name = process->ImageFileName;
        ULONG chars = static_cast<ULONG>(name.size());
        // Room for the header, the text and a terminating zero. With a 16-byte header, a name of 3
        // characters needs 16 + 4 * 2 = 24 bytes, and an empty name just 16.
        ULONG needed = sizeof(UNICODE_STRING) + (name.empty() ? 0 : (chars + 1) * sizeof(WCHAR));
        if (ReturnLength != NULL)
            *ReturnLength = needed;
        if (ProcessInformationLength < needed || ProcessInformation == NULL) {
            status = STATUS_INFO_LENGTH_MISMATCH;
        } else {
            auto *out = static_cast<PUNICODE_STRING>(ProcessInformation);
            if (name.empty()) {
                out->Length = out->MaximumLength = 0;
                out->Buffer = NULL;
            } else {
                // The text follows the header in the caller's own buffer, and Buffer points into
                // it; a caller that moves the result must adjust that pointer.
                auto *chars16 = reinterpret_cast<PWCHAR>(out + 1);
                std::copy(name.begin(), name.end(), chars16);
                chars16[chars] = 0;
                out->Buffer = chars16;
                // Length leaves out the terminating zero and MaximumLength includes it: 6 and 8
                // for 3 characters.
                out->Length = static_cast<USHORT>(chars * sizeof(WCHAR));
                out->MaximumLength = static_cast<USHORT>(out->Length + sizeof(WCHAR));
            }
        }
    }
    // Drops the reference from process_of_handle; the branches above set status instead of
    // returning so that they all reach this.
    ObDereferenceObject(process);
    return status;
}
