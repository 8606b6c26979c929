// I/O work items: system work items that hold a reference on their device
// while queued, so the device (and its driver) outlive the routine's run.
#include <atomic>

#include "iomgr_private.h"

struct _IO_WORKITEM {
    WORK_QUEUE_ITEM Item;
    PDEVICE_OBJECT Device;
    PIO_WORKITEM_ROUTINE Routine;
    PVOID Context;
    // True from IoQueueWorkItem until just before the routine runs.
    std::atomic<bool> Queued;
};

namespace
{

VOID run_work_item(PVOID parameter)
{
    auto *item = static_cast<PIO_WORKITEM>(parameter);
    // Everything needed later is copied before Queued is cleared: from then on the item may be
    // freed, or queued again with another routine and context.
    PDEVICE_OBJECT device = item->Device;
    PIO_WORKITEM_ROUTINE routine = item->Routine;
    PVOID context = item->Context;
    // The routine may queue the item again or free it.
    item->Queued.store(false);
    routine(device, context);
    if (KeGetCurrentIrql() != PASSIVE_LEVEL)
        QvkBugCheck(WORKER_THREAD_RETURNED_AT_BAD_IRQL, "I/O work item returned above PASSIVE_LEVEL",
                    (ULONG_PTR)routine, KeGetCurrentIrql(), 0, 0);
    // Drops the reference taken for this run. If the routine queued the item again, that run holds
    // its own.
    ObDereferenceObject(device);
}

} // namespace

// Takes no reference on the device; only queueing does.
PIO_WORKITEM IoAllocateWorkItem(PDEVICE_OBJECT DeviceObject)
{
    void *memory = ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(IO_WORKITEM), qv::io::kWorkItemTag);
    if (memory == NULL)
        return NULL;
    auto *item = ::new (memory) IO_WORKITEM{};
    item->Device = DeviceObject;
    ExInitializeWorkItem(&item->Item, run_work_item, item);
    return item;
}

VOID IoQueueWorkItem(PIO_WORKITEM IoWorkItem, PIO_WORKITEM_ROUTINE WorkerRoutine, WORK_QUEUE_TYPE QueueType,
                     PVOID Context)
{
    // The exchange lets just one of several concurrent callers claim the item.
    if (IoWorkItem->Queued.exchange(true))
        QvkBugCheck(INVALID_WORK_QUEUE_ITEM, "I/O work item queued while already queued",
                    (ULONG_PTR)IoWorkItem, 0, 0, 0);
    // Must come before queueing, because the worker may finish and drop the reference before
    // ExQueueWorkItem returns.
    ObReferenceObject(IoWorkItem->Device);
    IoWorkItem->Routine = WorkerRoutine;
    IoWorkItem->Context = Context;
    ExInitializeWorkItem(&IoWorkItem->Item, run_work_item, IoWorkItem);
    ExQueueWorkItem(&IoWorkItem->Item, QueueType);
}

// A routine may free its own item, since Queued is already false when it runs.
VOID IoFreeWorkItem(PIO_WORKITEM IoWorkItem)
{
    if (IoWorkItem->Queued.load())
        QvkBugCheck(INVALID_WORK_QUEUE_ITEM, "I/O work item freed while queued", (ULONG_PTR)IoWorkItem, 0, 0,
                    0);
    IoWorkItem->~IO_WORKITEM();
    ExFreePoolWithTag(IoWorkItem, qv::io::kWorkItemTag);
}
