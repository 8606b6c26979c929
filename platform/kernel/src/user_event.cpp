// Event objects, and the kernel mirrors of user processes' events.
//
// A user process keeps its events itself (platform/win32). When a driver
// references one of its event handles while serving the process's call, the
// kernel reads the handle's slot in the process's event directory, creates a
// kernel event in the slot's state and marks the slot mirrored; the process
// then reports each SetEvent, ResetEvent and close of that event (kEvent),
// which reaches the mirror. The process's hold of a mirror goes with its
// handle or its exit; a driver's reference keeps the mirror alive after that.
#include <cstddef>

#include "iomgr_private.h"
#include "nt/ke.h"
#include "nt/ob.h"
#include "nt/process.h"
#include "nt/qvk.h"
#include "nt/qvk_user.h"
#include "qv/ksock.h"

namespace
{

OBJECT_TYPE eventType = {"Event", nullptr};
POBJECT_TYPE eventTypePointer = &eventType;

namespace ks = qv::ksock;

// The handle's slot read from the process's directory; false when the
// directory cannot be read or names no such handle.
bool find_slot(PEPROCESS process, ULONG64 handle, ULONG64 *address, ks::EventSlot *slot)
{
    if (process->EventDirectory == 0 || handle == 0)
        return false;
    ks::EventDirectory directory;
    if (!NT_SUCCESS(process->Memory.Read(process->Memory.Context, (ULONG_PTR)process->EventDirectory,
                                         &directory, sizeof directory)) ||
        directory.magic != ks::kEventDirectoryMagic)
        return false;
    uint32_t slots = directory.slots < ks::kEventSlots ? directory.slots : ks::kEventSlots;
    for (uint32_t i = 0; i < slots; i++) {
        if (directory.slot[i].handle == handle) {
            *slot = directory.slot[i];
            *address =
                process->EventDirectory + offsetof(ks::EventDirectory, slot) + i * sizeof(ks::EventSlot);
            return true;
        }
    }
    return false;
}

} // namespace

POBJECT_TYPE *ExEventObjectType = &eventTypePointer;

NTSTATUS QvkUserReferenceEvent(PEPROCESS Process, QVK_USER_HANDLE Handle, PVOID *Event)
{
    if (Process == NULL || Event == NULL)
        return STATUS_INVALID_PARAMETER;
    *Event = NULL;
    {
        std::lock_guard<std::mutex> guard(qv::io::UserLock);
        if (Process->Exiting)
            return STATUS_PROCESS_IS_TERMINATING;
        auto it = Process->Events.find(Handle);
        if (it != Process->Events.end()) {
            ObReferenceObject(it->second);
            *Event = it->second;
            return STATUS_SUCCESS;
        }
    }
    ULONG64 address = 0;
    ks::EventSlot slot{};
    if (!find_slot(Process, Handle, &address, &slot))
        return STATUS_INVALID_HANDLE;
    PVOID object = NULL;
    NTSTATUS status = QvkObjectCreate(&eventType, sizeof(KEVENT), &object);
    if (!NT_SUCCESS(status))
        return status;
    KeInitializeEvent(static_cast<PKEVENT>(object),
                      (slot.state & ks::kEventManualReset) ? NotificationEvent : SynchronizationEvent,
                      (slot.state & ks::kEventSignaled) ? TRUE : FALSE);
    {
        std::lock_guard<std::mutex> guard(qv::io::UserLock);
        auto it = Process->Events.find(Handle);
        if (it != Process->Events.end()) {
            // Another call mirrored it meanwhile.
            ObReferenceObject(it->second);
            *Event = it->second;
            ObDereferenceObject(object);
            return STATUS_SUCCESS;
        }
        Process->Events[Handle] = object;
    }
    // Once the slot says mirrored the process reports every change; a change
    // made before it could see the mark is caught by reading the state again.
    uint32_t mirrored = 1;
    Process->Memory.Write(Process->Memory.Context, (ULONG_PTR)(address + offsetof(ks::EventSlot, mirrored)),
                          &mirrored, sizeof mirrored);
    ks::EventSlot again{};
    if (find_slot(Process, Handle, &address, &again) && (again.state & ks::kEventSignaled))
        KeSetEvent(static_cast<PKEVENT>(object), IO_NO_INCREMENT, FALSE);
    ObReferenceObject(object);
    *Event = object;
    return STATUS_SUCCESS;
}

NTSTATUS QvkUserEventOp(PEPROCESS Process, QVK_USER_HANDLE Handle, ULONG Op)
{
    if (Process == NULL)
        return STATUS_INVALID_PARAMETER;
    PVOID object = NULL;
    {
        std::lock_guard<std::mutex> guard(qv::io::UserLock);
        auto it = Process->Events.find(Handle);
        if (it == Process->Events.end())
            return STATUS_INVALID_HANDLE;
        object = it->second;
        if (Op == ks::kEventClose)
            Process->Events.erase(it);
        else
            ObReferenceObject(object);
    }
    switch (Op) {
    case ks::kEventSet:
        KeSetEvent(static_cast<PKEVENT>(object), IO_NO_INCREMENT, FALSE);
        break;
    case ks::kEventReset:
        KeResetEvent(static_cast<PKEVENT>(object));
        break;
    default:
        break;
    }
    // The close drops the process's hold, the others the one taken above.
    ObDereferenceObject(object);
    return Op == ks::kEventSet || Op == ks::kEventReset || Op == ks::kEventClose ? STATUS_SUCCESS
                                                                                 : STATUS_INVALID_PARAMETER;
}

namespace qv::io
{

NTSTATUS reference_user_handle(HANDLE handle, POBJECT_TYPE type, PVOID *object)
{
    PEPROCESS process = PsGetCurrentProcess();
    if (process == NULL || process->System)
        return STATUS_INVALID_HANDLE;
    // Events are the only objects behind a process's handles that a driver
    // may reference.
    if (type != NULL && type != &eventType)
        return STATUS_OBJECT_TYPE_MISMATCH;
    return QvkUserReferenceEvent(process, (QVK_USER_HANDLE)(ULONG_PTR)handle, object);
}

void release_user_events(PEPROCESS process)
{
    std::map<ULONG64, PVOID> events;
    {
        std::lock_guard<std::mutex> guard(UserLock);
        events.swap(process->Events);
    }
    for (auto &[handle, object] : events)
        ObDereferenceObject(object);
}

} // namespace qv::io
