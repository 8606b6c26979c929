/*
 * Queues work items and checks where and when their routines run. Each routine gets a structure of
 * the test as its parameter and reports through atomics in it, which the test polls because a
 * worker thread runs the routine. The structures hold the items themselves, so they have to
 * outlive the run that the poll waits for.
 */
#include <atomic>

#include <gtest/gtest.h>

#include "kex_test_support.h"
#include "nt/kernel.h"

namespace workitem_test
{

namespace
{

using kex_test::poll_until;

struct Seen {
    WORK_QUEUE_ITEM item;
    std::atomic<int> runs{0};
    std::atomic<int> irql{-1};
    std::atomic<bool> system{false};
};

VOID record(PVOID parameter)
{
    auto *s = static_cast<Seen *>(parameter);
    s->irql = KeGetCurrentIrql();
    s->system = PsIsSystemThread(PsGetCurrentThread());
    // Raised last, so a test that sees the run also sees the IRQL and thread kind stored before
    // it.
    s->runs += 1;
}

TEST(WorkItems, RunAtPassiveLevelOnSystemWorkersOfEveryQueue)
{
    for (WORK_QUEUE_TYPE type : {CriticalWorkQueue, DelayedWorkQueue, HyperCriticalWorkQueue}) {
        // A fresh structure for each queue, so that runs counts from 0 and an earlier queue's
        // results cannot satisfy the checks.
        Seen seen;
        ExInitializeWorkItem(&seen.item, record, &seen);
        ExQueueWorkItem(&seen.item, type);
        ASSERT_TRUE(poll_until([&] { return seen.runs.load() == 1; })) << type;
        EXPECT_EQ(seen.irql.load(), PASSIVE_LEVEL);
        EXPECT_TRUE(seen.system.load());
    }
}

TEST(WorkItems, MayBeQueuedFromDispatchLevel)
{
    Seen seen;
    ExInitializeWorkItem(&seen.item, record, &seen);
    // Only the queueing happens at the raised level; the IRQL is lowered again before the test
    // waits for the worker.
    KIRQL old = KeRaiseIrqlToDpcLevel();
    ExQueueWorkItem(&seen.item, DelayedWorkQueue);
    KeLowerIrql(old);
    ASSERT_TRUE(poll_until([&] { return seen.runs.load() == 1; }));
}

TEST(WorkItems, ABlockedItemDoesNotStarveTheOnesBehindIt)
{
    struct Pair {
        WORK_QUEUE_ITEM waiter, setter;
        KEVENT event;
        std::atomic<bool> waited{false};
    } pair;
    KeInitializeEvent(&pair.event, NotificationEvent, FALSE);
    ExInitializeWorkItem(
        &pair.waiter,
        [](PVOID p) {
            auto *pp = static_cast<Pair *>(p);
            KeWaitForSingleObject(&pp->event, Executive, KernelMode, FALSE, NULL);
            pp->waited = true;
        },
        &pair);
    ExInitializeWorkItem(
        &pair.setter, [](PVOID p) { KeSetEvent(&static_cast<Pair *>(p)->event, 0, FALSE); }, &pair);
    // The order matters: the waiter goes first and blocks its worker until the setter, behind it
    // in the same queue, has run. Were the queue served by that one thread alone, waited would
    // never become true.
    ExQueueWorkItem(&pair.waiter, DelayedWorkQueue);
    ExQueueWorkItem(&pair.setter, DelayedWorkQueue);
    ASSERT_TRUE(poll_until([&] { return pair.waited.load(); }));
}

TEST(WorkItems, AnItemMayQueueItselfAgain)
{
    struct Again {
        WORK_QUEUE_ITEM item;
        std::atomic<int> runs{0};
    } again;
    ExInitializeWorkItem(
        &again.item,
        [](PVOID p) {
            auto *a = static_cast<Again *>(p);
            // fetch_add gives the count before the addition: the first two runs compute 1 and 2
            // and queue again, the third computes 3 and stops. Queueing from inside the routine
            // works because an item has left the queue by the time its routine runs.
            if (a->runs.fetch_add(1) + 1 < 3)
                ExQueueWorkItem(&a->item, CriticalWorkQueue);
        },
        &again);
    ExQueueWorkItem(&again.item, CriticalWorkQueue);
    ASSERT_TRUE(poll_until([&] { return again.runs.load() == 3; }));
}

TEST(WorkItemsDeathTest, ReturningAbovePassiveLevelBugChecks)
{
    // The block runs in a child process that is expected to die. The worker does the dying, so the
    // child's own thread sleeps up to ten seconds to give it time.
    EXPECT_DEATH(
        {
            static WORK_QUEUE_ITEM item;
            ExInitializeWorkItem(
                &item,
                [](PVOID) {
                    KIRQL old;
                    // Left raised on purpose: the check comes when the routine returns to the
                    // worker.
                    KeRaiseIrql(APC_LEVEL, &old);
                },
                NULL);
            ExQueueWorkItem(&item, DelayedWorkQueue);
            LARGE_INTEGER forever;
            forever.QuadPart = kex_test::relative_ms(10000);
            KeDelayExecutionThread(KernelMode, FALSE, &forever);
        },
        "WORKER_THREAD_RETURNED_AT_BAD_IRQL.*returned above PASSIVE_LEVEL");
}

} // namespace
} // namespace workitem_test
