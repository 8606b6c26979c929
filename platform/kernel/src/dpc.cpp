// Deferred procedure calls: one queue served by a few DPC threads, each running
// a DPC at DISPATCH_LEVEL. A DPC leaves the queue when it starts, so it may be
// queued again while it runs.
#include <condition_variable>
#include <mutex>
#include <thread>

#include "dispatcher.h"
#include "immortal.h"
#include "nt/bugcheck.h"
#include "nt/rtl.h"

namespace
{

constexpr ULONG kMaxDpcThreads = 4;
constexpr UCHAR kDpcObject = 0x13;

struct DpcQueue {
    std::mutex lock;              // guards everything below and the queued DPCs' links and arguments
    std::condition_variable work; // DPC threads wait here for DPCs
    std::condition_variable idle; // KeFlushQueuedDpcs waits here
    LIST_ENTRY list;
    ULONGLONG next_sequence = 1;
    ULONGLONG running[kMaxDpcThreads] = {}; // sequence of the DPC each thread runs, 0 when idle
    ULONG threads = 0;

    DpcQueue() { InitializeListHead(&list); }
};

DpcQueue &dpc_queue()
{
    return qvk::immortal<DpcQueue>();
}

VOID dpc_thread(PVOID Context)
{
    ULONG index = (ULONG)(ULONG_PTR)Context;
    DpcQueue &q = dpc_queue();
    std::unique_lock<std::mutex> guard(q.lock);
    for (;;) {
        while (IsListEmpty(&q.list))
            q.work.wait(guard);
        PKDPC dpc = CONTAINING_RECORD(RemoveHeadList(&q.list), KDPC, DpcListEntry);
        PKDEFERRED_ROUTINE routine = dpc->DeferredRoutine;
        PVOID context = dpc->DeferredContext;
        PVOID argument1 = dpc->SystemArgument1;
        PVOID argument2 = dpc->SystemArgument2;
        q.running[index] = dpc->Sequence;
        dpc->DpcData = NULL;
        guard.unlock();

        KIRQL old;
        qvk::raise_irql(DISPATCH_LEVEL, &old);
        // The routine may free or requeue the DPC: it is not touched afterwards.
        routine(dpc, context, argument1, argument2);
        KIRQL now = qvk::current_irql();
        if (now != DISPATCH_LEVEL)
            QvkBugCheck(IRQL_UNEXPECTED_VALUE, "DPC routine returned at a different IRQL", now,
                        DISPATCH_LEVEL, (ULONG_PTR)routine, (ULONG_PTR)dpc);
        qvk::lower_irql(old);

        guard.lock();
        q.running[index] = 0;
        q.idle.notify_all();
    }
}

// Starts the DPC threads on first use. Called with the queue lock held.
void start_dpc_threads(DpcQueue &q)
{
    if (q.threads != 0)
        return;
    unsigned cpus = std::thread::hardware_concurrency();
    ULONG wanted = cpus == 0 ? 1 : (cpus < kMaxDpcThreads ? cpus : kMaxDpcThreads);
    for (ULONG i = 0; i < wanted; ++i) {
        if (!NT_SUCCESS(qvk::start_service_thread(dpc_thread, (PVOID)(ULONG_PTR)i, NULL)))
            break;
        q.threads += 1;
    }
    if (q.threads == 0)
        QvkBugCheck(NO_MORE_SYSTEM_PTES, "no DPC thread could be started", 0, 0, 0, 0);
}

// Whether a DPC queued with sequence <= Mark is still queued or running.
bool pending_up_to(DpcQueue &q, ULONGLONG mark)
{
    for (PLIST_ENTRY e = q.list.Flink; e != &q.list; e = e->Flink)
        if (CONTAINING_RECORD(e, KDPC, DpcListEntry)->Sequence <= mark)
            return true;
    for (ULONG i = 0; i < kMaxDpcThreads; ++i)
        if (q.running[i] != 0 && q.running[i] <= mark)
            return true;
    return false;
}

} // namespace

VOID KeInitializeDpc(PRKDPC Dpc, PKDEFERRED_ROUTINE DeferredRoutine, PVOID DeferredContext)
{
    Dpc->Type = kDpcObject;
    Dpc->Importance = MediumImportance;
    Dpc->Number = 0;
    Dpc->DpcListEntry.Flink = Dpc->DpcListEntry.Blink = NULL;
    Dpc->DeferredRoutine = DeferredRoutine;
    Dpc->DeferredContext = DeferredContext;
    Dpc->SystemArgument1 = Dpc->SystemArgument2 = NULL;
    Dpc->DpcData = NULL;
    Dpc->Sequence = 0;
}

VOID KeSetImportanceDpc(PRKDPC Dpc, KDPC_IMPORTANCE Importance)
{
    Dpc->Importance = (UCHAR)Importance;
}

BOOLEAN KeInsertQueueDpc(PRKDPC Dpc, PVOID SystemArgument1, PVOID SystemArgument2)
{
    DpcQueue &q = dpc_queue();
    std::lock_guard<std::mutex> guard(q.lock);
    if (Dpc->DpcData != NULL)
        return FALSE;
    start_dpc_threads(q);
    Dpc->DpcData = &q;
    Dpc->SystemArgument1 = SystemArgument1;
    Dpc->SystemArgument2 = SystemArgument2;
    Dpc->Sequence = q.next_sequence++;
    if (Dpc->Importance == HighImportance)
        InsertHeadList(&q.list, &Dpc->DpcListEntry);
    else
        InsertTailList(&q.list, &Dpc->DpcListEntry);
    q.work.notify_one();
    return TRUE;
}

BOOLEAN KeRemoveQueueDpc(PRKDPC Dpc)
{
    DpcQueue &q = dpc_queue();
    std::lock_guard<std::mutex> guard(q.lock);
    if (Dpc->DpcData == NULL)
        return FALSE;
    RemoveEntryList(&Dpc->DpcListEntry);
    Dpc->DpcData = NULL;
    q.idle.notify_all();
    return TRUE;
}

VOID KeFlushQueuedDpcs(VOID)
{
    KIRQL irql = qvk::current_irql();
    if (irql != PASSIVE_LEVEL)
        QvkBugCheck(IRQL_NOT_LESS_OR_EQUAL, "KeFlushQueuedDpcs above PASSIVE_LEVEL", irql, 0, 0, 0);
    DpcQueue &q = dpc_queue();
    std::unique_lock<std::mutex> guard(q.lock);
    ULONGLONG mark = q.next_sequence - 1;
    while (pending_up_to(q, mark))
        q.idle.wait(guard);
}
