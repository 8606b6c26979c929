// System work items: three queues (critical, delayed, hypercritical), each
// served by worker threads at PASSIVE_LEVEL. A queue starts a new worker when
// more items wait than workers are idle, up to a limit, so work items that
// block for a while do not starve the ones behind them.
#include <condition_variable>
#include <mutex>

#include "dispatcher.h"
#include "immortal.h"
#include "nt/bugcheck.h"
#include "nt/ex.h"
#include "nt/rtl.h"

namespace
{

constexpr ULONG kMaxWorkers = 32;

struct WorkQueue {
    std::mutex lock; // guards everything below and the queued items' links
    std::condition_variable work;
    LIST_ENTRY list;
    ULONG queued = 0;
    ULONG workers = 0;
    ULONG idle = 0;

    WorkQueue() { InitializeListHead(&list); }
};

struct WorkQueues {
    WorkQueue queue[3];
};

WorkQueues &work_queues()
{
    return qvk::immortal<WorkQueues>();
}

VOID worker_thread(PVOID Context)
{
    WorkQueue &q = *static_cast<WorkQueue *>(Context);
    std::unique_lock<std::mutex> guard(q.lock);
    for (;;) {
        q.idle += 1;
        while (IsListEmpty(&q.list))
            q.work.wait(guard);
        q.idle -= 1;
        PWORK_QUEUE_ITEM item = CONTAINING_RECORD(RemoveHeadList(&q.list), WORK_QUEUE_ITEM, List);
        q.queued -= 1;
        PWORKER_THREAD_ROUTINE routine = item->WorkerRoutine;
        PVOID parameter = item->Parameter;
        // From here the item belongs to its owner again (the routine commonly
        // frees it or queues it anew).
        item->List.Flink = NULL;
        guard.unlock();

        routine(parameter);
        KIRQL irql = KeGetCurrentIrql();
        if (irql != PASSIVE_LEVEL)
            QvkBugCheck(WORKER_THREAD_RETURNED_AT_BAD_IRQL, "work item routine returned above PASSIVE_LEVEL",
                        (ULONG_PTR)routine, irql, (ULONG_PTR)parameter, (ULONG_PTR)item);
        guard.lock();
    }
}

} // namespace

VOID ExQueueWorkItem(PWORK_QUEUE_ITEM WorkItem, WORK_QUEUE_TYPE QueueType)
{
    if (QueueType != CriticalWorkQueue && QueueType != DelayedWorkQueue &&
        QueueType != HyperCriticalWorkQueue)
        QvkBugCheck(INVALID_WORK_QUEUE_ITEM, "ExQueueWorkItem with an unknown queue type",
                    (ULONG_PTR)WorkItem, (ULONG_PTR)QueueType, 0, 0);
    if (WorkItem->WorkerRoutine == NULL)
        QvkBugCheck(INVALID_WORK_QUEUE_ITEM, "ExQueueWorkItem of an item without a routine",
                    (ULONG_PTR)WorkItem, (ULONG_PTR)QueueType, 0, 0);
    KIRQL irql = KeGetCurrentIrql();
    if (irql > DISPATCH_LEVEL)
        QvkBugCheck(IRQL_NOT_LESS_OR_EQUAL, "ExQueueWorkItem above DISPATCH_LEVEL", (ULONG_PTR)WorkItem, irql,
                    0, 0);
    WorkQueue &q = work_queues().queue[QueueType];
    std::lock_guard<std::mutex> guard(q.lock);
    if (WorkItem->List.Flink != NULL)
        QvkBugCheck(INVALID_WORK_QUEUE_ITEM, "work item queued again before its routine started",
                    (ULONG_PTR)WorkItem, (ULONG_PTR)QueueType, (ULONG_PTR)WorkItem->WorkerRoutine, 0);
    InsertTailList(&q.list, &WorkItem->List);
    q.queued += 1;
    if (q.queued > q.idle && q.workers < kMaxWorkers) {
        if (NT_SUCCESS(qvk::start_service_thread(worker_thread, &q, NULL)))
            q.workers += 1;
        else if (q.workers == 0)
            QvkBugCheck(NO_MORE_SYSTEM_PTES, "no worker thread could be started", (ULONG_PTR)WorkItem, 0, 0,
                        0);
    }
    q.work.notify_one();
}
