/*
 * Exercises the kernel DPC calls: queueing, removal, flushing, requeueing and the bug checks for
 * breaking IRQL rules. A test sets up a KDPC with a routine and a context on its own stack, queues
 * it, then calls KeFlushQueuedDpcs before checking what the routine recorded. The flush also keeps
 * those stack objects alive until the routine has finished with them. Results cross from the DPC
 * thread to the test thread through atomics. The tests that expect a bug check run their body
 * inside EXPECT_DEATH, so the crash happens in a child process.
 */
#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "kex_test_support.h"
#include "nt/kernel.h"

namespace dpc_test
{

namespace
{

using kex_test::poll_until;

// The starting values differ from what a run records: irql begins at -1, which is no valid IRQL,
// so a DPC that never ran cannot pass for one at PASSIVE_LEVEL.
struct Observed {
    std::atomic<int> runs{0};
    std::atomic<int> irql{-1};
    std::atomic<bool> system_thread{false};
    std::atomic<PVOID> argument1{nullptr};
    std::atomic<PVOID> argument2{nullptr};
};

VOID observe(PKDPC, PVOID context, PVOID a1, PVOID a2)
{
    auto *o = static_cast<Observed *>(context);
    o->irql = KeGetCurrentIrql();
    o->system_thread = PsIsSystemThread(PsGetCurrentThread());
    o->argument1 = a1;
    o->argument2 = a2;
    // Counted last, so a reader that sees the new count also sees the other fields filled in.
    o->runs += 1;
}

// Keeps a DPC thread busy until released.
std::atomic<bool> release_blockers{false};
VOID block(PKDPC, PVOID, PVOID, PVOID)
{
    while (!release_blockers.load())
        std::this_thread::yield();
}

TEST(Dpcs, RunAtDispatchLevelOnASystemThreadWithTheirArguments)
{
    KDPC dpc;
    Observed observed;
    KeInitializeDpc(&dpc, observe, &observed);
    int a = 0, b = 0;
    EXPECT_TRUE(KeInsertQueueDpc(&dpc, &a, &b));
    KeFlushQueuedDpcs();
    EXPECT_EQ(observed.runs.load(), 1);
    EXPECT_EQ(observed.irql.load(), DISPATCH_LEVEL);
    EXPECT_TRUE(observed.system_thread.load());
    EXPECT_EQ(observed.argument1.load(), &a);
    EXPECT_EQ(observed.argument2.load(), &b);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
}

TEST(Dpcs, QueuedOnceAndRemovableBeforeItRuns)
{
    // Occupy every DPC thread so the DPC under test stays queued.
    release_blockers = false;
    KDPC blockers[4];
    for (KDPC &blocker : blockers) {
        KeInitializeDpc(&blocker, block, NULL);
        KeInsertQueueDpc(&blocker, NULL, NULL);
    }
    KDPC dpc;
    Observed observed;
    KeInitializeDpc(&dpc, observe, &observed);
    EXPECT_TRUE(KeInsertQueueDpc(&dpc, NULL, NULL));
    // A KDPC can sit in a queue only once: a second insert returns FALSE and leaves the first in
    // place. Removal mirrors this, TRUE while queued and FALSE afterwards.
    EXPECT_FALSE(KeInsertQueueDpc(&dpc, NULL, NULL));
    EXPECT_TRUE(KeRemoveQueueDpc(&dpc));
    EXPECT_FALSE(KeRemoveQueueDpc(&dpc));
    // Must come before the flush, which would otherwise wait forever on the spinning blockers.
    release_blockers = true;
    KeFlushQueuedDpcs();
    EXPECT_EQ(observed.runs.load(), 0);
}

TEST(Dpcs, FlushWaitsForARunningDpc)
{
    struct Slow {
        std::atomic<bool> done{false};
    } slow;
    KDPC dpc;
    KeInitializeDpc(
        &dpc,
        [](PKDPC, PVOID context, PVOID, PVOID) {
            // The 20 ms delay makes it likely that the flush begins while the routine is still
            // running.
            auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
            while (std::chrono::steady_clock::now() < until)
                std::this_thread::yield();
            static_cast<Slow *>(context)->done = true;
        },
        &slow);
    KeInsertQueueDpc(&dpc, NULL, NULL);
    KeFlushQueuedDpcs();
    EXPECT_TRUE(slow.done.load());
}

TEST(Dpcs, MayBeQueuedAgainFromItsOwnRoutine)
{
    struct Chain {
        KDPC dpc;
        std::atomic<int> runs{0};
    } chain;
    KeInitializeDpc(
        &chain.dpc,
        [](PKDPC dpc, PVOID context, PVOID, PVOID) {
            auto *c = static_cast<Chain *>(context);
            // Runs 1 to 4 requeue the DPC and run 5 does not, so the chain ends at exactly five.
            if (c->runs.fetch_add(1) + 1 < 5)
                KeInsertQueueDpc(dpc, NULL, NULL);
        },
        &chain);
    KeInsertQueueDpc(&chain.dpc, NULL, NULL);
    ASSERT_TRUE(poll_until([&] { return chain.runs.load() == 5; }));
    // The count reaches 5 while the last routine may still be executing; this waits for it to
    // return before chain leaves scope, and shows that no sixth run follows.
    KeFlushQueuedDpcs();
    EXPECT_EQ(chain.runs.load(), 5);
}

TEST(DpcsDeathTest, WaitingInsideADpcBugChecks)
{
    EXPECT_DEATH(
        {
            static KEVENT event;
            KeInitializeEvent(&event, NotificationEvent, FALSE);
            KDPC dpc;
            KeInitializeDpc(
                &dpc,
                [](PKDPC, PVOID, PVOID, PVOID) {
                    // A NULL timeout means a wait that may block, which is not allowed at
                    // DISPATCH_LEVEL.
                    KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, NULL);
                },
                NULL);
            KeInsertQueueDpc(&dpc, NULL, NULL);
            KeFlushQueuedDpcs();
        },
        "STOP 0x0000000A \\(IRQL_NOT_LESS_OR_EQUAL\\).*wait at DISPATCH_LEVEL");
}

TEST(DpcsDeathTest, ReturningAtAnotherIrqlBugChecks)
{
    // The routine is entered at DISPATCH_LEVEL and returns at PASSIVE_LEVEL, the mismatch the bug
    // check text reports.
    EXPECT_DEATH(
        {
            KDPC dpc;
            KeInitializeDpc(
                &dpc, [](PKDPC, PVOID, PVOID, PVOID) { KeLowerIrql(PASSIVE_LEVEL); }, NULL);
            KeInsertQueueDpc(&dpc, NULL, NULL);
            KeFlushQueuedDpcs();
        },
        "IRQL_UNEXPECTED_VALUE.*DPC routine returned at a different IRQL");
}

} // namespace
} // namespace dpc_test
