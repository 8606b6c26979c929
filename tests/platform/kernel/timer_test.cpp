/*
 * Runs kernel timers against real time and checks what the set, cancel, read and wait calls
 * report. A timer either queues a DPC, count_firing, which records into a Firings passed as its
 * context, or has no DPC and is observed through waits and its signal state. The DPC runs apart
 * from the test's thread, so its effects are polled for or flushed before they are compared. Lower
 * time bounds are tight while upper ones are loose, since a busy machine can delay an expiry but
 * must not hasten it.
 */
#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "kex_test_support.h"
#include "nt/kernel.h"

namespace timer_test
{

namespace
{

using kex_test::poll_until;
using kex_test::relative_ms;

struct Firings {
    std::atomic<int> count{0};
    // Starts at -1, which is no IRQL, so a DPC that never ran cannot pass for one that ran at
    // level 0.
    std::atomic<int> irql{-1};
};

VOID count_firing(PKDPC, PVOID context, PVOID, PVOID)
{
    auto *f = static_cast<Firings *>(context);
    f->irql = KeGetCurrentIrql();
    // Counted last: a test that sees the new count also sees the IRQL stored before it.
    f->count += 1;
}

LARGE_INTEGER in_ms(long long ms)
{
    LARGE_INTEGER due;
    due.QuadPart = relative_ms(ms);
    return due;
}

TEST(Timers, OneShotTimerIsSignalledAndRunsItsDpc)
{
    KTIMER timer;
    KDPC dpc;
    Firings firings;
    KeInitializeTimer(&timer);
    KeInitializeDpc(&dpc, count_firing, &firings);
    EXPECT_FALSE(KeReadStateTimer(&timer));
    auto start = std::chrono::steady_clock::now();
    // The result tells whether the timer was already queued; a first arming answers FALSE.
    EXPECT_FALSE(KeSetTimer(&timer, in_ms(20), &dpc));
    LARGE_INTEGER limit = in_ms(5000);
    EXPECT_EQ(KeWaitForSingleObject(&timer, Executive, KernelMode, FALSE, &limit), STATUS_WAIT_0);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(20));
    EXPECT_TRUE(KeReadStateTimer(&timer));
    // The wait ends on the timer's signal, which says nothing about the DPC having finished, so
    // the count is polled.
    ASSERT_TRUE(poll_until([&] { return firings.count.load() == 1; }));
    EXPECT_EQ(firings.irql.load(), DISPATCH_LEVEL);
    EXPECT_FALSE(KeCancelTimer(&timer));
}

TEST(Timers, PeriodicTimerFiresOnTime)
{
    KTIMER timer;
    KDPC dpc;
    Firings firings;
    KeInitializeTimerEx(&timer, SynchronizationTimer);
    KeInitializeDpc(&dpc, count_firing, &firings);
    auto start = std::chrono::steady_clock::now();
    KeSetTimerEx(&timer, in_ms(10), 10, &dpc);
    ASSERT_TRUE(poll_until([&] { return firings.count.load() >= 10; }));
    auto elapsed = std::chrono::steady_clock::now() - start;
    // The tenth expiry is due 100 ms after arming; a loaded machine may run late.
    EXPECT_GE(elapsed, std::chrono::milliseconds(100));
    EXPECT_LT(elapsed, std::chrono::milliseconds(3000));

    EXPECT_TRUE(KeCancelTimer(&timer));
    EXPECT_FALSE(KeCancelTimer(&timer));
    // A DPC queued before the cancel may still be running; it must finish before the count is
    // sampled, or it would look like a firing after the cancel.
    KeFlushQueuedDpcs();
    int after_cancel = firings.count.load();
    LARGE_INTEGER three_periods = in_ms(30);
    KeDelayExecutionThread(KernelMode, FALSE, &three_periods);
    KeFlushQueuedDpcs();
    EXPECT_EQ(firings.count.load(), after_cancel);
}

TEST(Timers, CancelReportsWhetherTheTimerWasStillQueued)
{
    KTIMER timer;
    KeInitializeTimer(&timer);
    EXPECT_FALSE(KeCancelTimer(&timer));
    KeSetTimer(&timer, in_ms(60000), NULL);
    EXPECT_TRUE(KeSetTimer(&timer, in_ms(60000), NULL)); // re-armed while queued
    EXPECT_TRUE(KeCancelTimer(&timer));
    EXPECT_FALSE(KeCancelTimer(&timer));

    KeSetTimer(&timer, in_ms(1), NULL);
    EXPECT_EQ(KeWaitForSingleObject(&timer, Executive, KernelMode, FALSE, NULL), STATUS_WAIT_0);
    EXPECT_FALSE(KeCancelTimer(&timer)); // already expired
}

TEST(Timers, SynchronizationTimerReleasesOneWaiterAndResets)
{
    KTIMER timer;
    KeInitializeTimerEx(&timer, SynchronizationTimer);
    KeSetTimer(&timer, in_ms(5), NULL);
    EXPECT_EQ(KeWaitForSingleObject(&timer, Executive, KernelMode, FALSE, NULL), STATUS_WAIT_0);
    // The satisfied wait consumed the signal; a notification timer would still read TRUE here.
    EXPECT_FALSE(KeReadStateTimer(&timer));
}

TEST(Timers, AbsoluteDueTimeAndSettingClearsTheSignal)
{
    KTIMER timer;
    KeInitializeTimer(&timer);
    LARGE_INTEGER due;
    KeQuerySystemTime(&due);
    // System time counts 100 ns units, so 20 * 10000 is 20 ms. A positive due time is absolute, a
    // negative one relative.
    due.QuadPart += 20 * 10000;
    auto start = std::chrono::steady_clock::now();
    KeSetTimer(&timer, due, NULL);
    EXPECT_EQ(KeWaitForSingleObject(&timer, Executive, KernelMode, FALSE, NULL), STATUS_WAIT_0);
    // The due time was computed from the system clock before start was read from the steady clock,
    // so the bound leaves 5 ms of slack.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(15));
    EXPECT_TRUE(KeReadStateTimer(&timer));
    KeSetTimer(&timer, in_ms(60000), NULL);
    EXPECT_FALSE(KeReadStateTimer(&timer));
    // Still queued for a minute, and it lives on this stack frame, so it must be taken out before
    // the test returns.
    KeCancelTimer(&timer);
}

TEST(Timers, EarlierTimerArmedLaterExpiresFirst)
{
    KTIMER late, early;
    KeInitializeTimer(&late);
    KeInitializeTimer(&early);
    KeSetTimer(&late, in_ms(60000), NULL);
    KeSetTimer(&early, in_ms(5), NULL);
    LARGE_INTEGER limit = in_ms(5000);
    EXPECT_EQ(KeWaitForSingleObject(&early, Executive, KernelMode, FALSE, &limit), STATUS_WAIT_0);
    EXPECT_FALSE(KeReadStateTimer(&late));
    EXPECT_TRUE(KeCancelTimer(&late));
}

} // namespace
} // namespace timer_test
