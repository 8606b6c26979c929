/*
 * Checks spin locks with real threads: the IRQL changes on acquire and release, mutual exclusion,
 * the sleeping of long waiters, and the bug checks for misuse. Plain and queued locks share some
 * tests through a table of function pointers. Several tests read the lock word directly: it is 0
 * when free, its low bit is set while held, and the bit of value 2 marks that waiters sleep on it.
 * Tests that need a certain interleaving hold the lock until that state can be seen, instead of
 * relying on delays.
 */
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kex_test_support.h"
#include "nt/kernel.h"

namespace spinlock_test
{

namespace
{

using kex_test::poll_until;

// Gives both kinds of lock one signature. The plain kind passes the previous IRQL through old, the
// queued kind keeps it in the handle, and each ignores the other's parameter.
struct LockKind {
    const char *name;
    void (*acquire)(PKSPIN_LOCK lock, PKLOCK_QUEUE_HANDLE handle, PKIRQL old);
    void (*release)(PKSPIN_LOCK lock, PKLOCK_QUEUE_HANDLE handle, KIRQL old);
};

const LockKind kKinds[] = {
    {"plain", [](PKSPIN_LOCK lock, PKLOCK_QUEUE_HANDLE, PKIRQL old) { KeAcquireSpinLock(lock, old); },
     [](PKSPIN_LOCK lock, PKLOCK_QUEUE_HANDLE, KIRQL old) { KeReleaseSpinLock(lock, old); }},
    {"queued",
     [](PKSPIN_LOCK lock, PKLOCK_QUEUE_HANDLE handle, PKIRQL) {
         KeAcquireInStackQueuedSpinLock(lock, handle);
     },
     [](PKSPIN_LOCK, PKLOCK_QUEUE_HANDLE handle, KIRQL) { KeReleaseInStackQueuedSpinLock(handle); }},
};

TEST(SpinLock, AcquireRaisesToDispatchAndReleaseRestores)
{
    for (const LockKind &kind : kKinds) {
        // Two starting levels show that release returns to the level found at acquire and not
        // simply to PASSIVE_LEVEL.
        for (KIRQL start : {(KIRQL)PASSIVE_LEVEL, (KIRQL)APC_LEVEL}) {
            SCOPED_TRACE(kind.name);
            KIRQL entry;
            KeRaiseIrql(start, &entry);
            KSPIN_LOCK lock;
            KeInitializeSpinLock(&lock);
            KLOCK_QUEUE_HANDLE handle;
            // A level that is not among the starting ones, so a plain acquire that failed to store
            // the old level would be noticed.
            KIRQL old = HIGH_LEVEL;
            kind.acquire(&lock, &handle, &old);
            EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
            // The function pointer tells the kinds apart, because the saved level has to be looked
            // up in a different place for each.
            if (kind.acquire == kKinds[0].acquire)
                EXPECT_EQ(old, start);
            else
                EXPECT_EQ(handle.OldIrql, start);
            kind.release(&lock, &handle, old);
            EXPECT_EQ(KeGetCurrentIrql(), start);
            EXPECT_EQ(lock, 0u);
            // Undoes the raise above, so the next round starts from the original level.
            KeLowerIrql(entry);
        }
    }
}

TEST(SpinLock, ExcludesOtherThreads)
{
    for (const LockKind &kind : kKinds) {
        SCOPED_TRACE(kind.name);
        KSPIN_LOCK lock;
        KeInitializeSpinLock(&lock);
        long counter = 0; // guarded by lock, deliberately not atomic
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([&] {
                for (int i = 0; i < 5000; ++i) {
                    // The handle belongs to one acquisition and lives on the stack of the thread
                    // that made it; it must stay in place until the release.
                    KLOCK_QUEUE_HANDLE handle;
                    KIRQL old;
                    kind.acquire(&lock, &handle, &old);
                    // Reading and writing in separate steps makes a lost update likely if two
                    // threads ever get in together. Four threads with 5000 rounds must then give
                    // exactly 20000.
                    long seen = counter;
                    counter = seen + 1;
                    kind.release(&lock, &handle, old);
                }
            });
        for (auto &t : threads)
            t.join();
        EXPECT_EQ(counter, 20000);
    }
}

// Waiters of a lock held for long stop spinning and sleep on it; the holder's
// release, marked by them, wakes them one after the other, and each still
// gets the lock to itself.
TEST(SpinLock, WaitersOfALongHeldLockSleepAndAreWokenInTurn)
{
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    KIRQL old;
    KeAcquireSpinLock(&lock, &old);
    long counter = 0; // guarded by lock
    std::atomic<int> left{0};
    std::vector<std::thread> waiters;
    for (int t = 0; t < 4; ++t)
        waiters.emplace_back([&] {
            KIRQL mine;
            KeAcquireSpinLock(&lock, &mine);
            long seen = counter;
            counter = seen + 1;
            KeReleaseSpinLock(&lock, mine);
            left.fetch_add(1);
        });
    // Holding the lock until the mark appears ensures that at least one waiter has gone past
    // spinning before the release.
    ASSERT_TRUE(poll_until([&] { return (__atomic_load_n(&lock, __ATOMIC_RELAXED) & 2) != 0; }));
    // Reading the plain counter is sound here because this thread still holds the lock; 0 shows
    // that no waiter got in.
    EXPECT_EQ(counter, 0);
    KeReleaseSpinLock(&lock, old);
    ASSERT_TRUE(poll_until([&] { return left.load() == 4; }));
    for (auto &t : waiters)
        t.join();
    EXPECT_EQ(counter, 4);
    // A free lock must be exactly 0, so this also proves that no mark was left behind.
    EXPECT_EQ(lock, 0u);
}

// A waiter that slept takes the lock unmarked when nobody else sleeps on it,
// so the releases after the contention has passed wake nobody.
TEST(SpinLock, TheLastSleeperTakesTheLockWithoutTheMark)
{
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    KIRQL old;
    KeAcquireSpinLock(&lock, &old);
    // This start value has both low bits set, so the final check fails if the waiter never stores
    // what it saw.
    std::atomic<ULONG_PTR> seenByWaiter{~(ULONG_PTR)0};
    std::thread waiter([&] {
        KIRQL mine;
        KeAcquireSpinLock(&lock, &mine);
        // Read while the waiter holds the lock, as the release would wipe the state of interest.
        seenByWaiter = __atomic_load_n(&lock, __ATOMIC_RELAXED);
        KeReleaseSpinLock(&lock, mine);
    });
    ASSERT_TRUE(poll_until([&] { return (__atomic_load_n(&lock, __ATOMIC_RELAXED) & 2) != 0; }));
    KeReleaseSpinLock(&lock, old);
    waiter.join();
    // 1 means held and not marked; 3 would mean the mark was carried over although nobody else
    // sleeps.
    EXPECT_EQ(seenByWaiter.load() & 3, 1u);
    EXPECT_EQ(lock, 0u);
}

TEST(SpinLock, TryToAcquireFailsWhileAnotherThreadHoldsIt)
{
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    // The two threads take turns through this: 1 says the lock is held, 2 asks for its release, 3
    // says it is free.
    std::atomic<int> stage{0};
    std::thread holder([&] {
        KIRQL old;
        KeAcquireSpinLock(&lock, &old);
        stage = 1;
        while (stage.load() != 2)
            std::this_thread::yield();
        KeReleaseSpinLock(&lock, old);
        stage = 3;
    });
    ASSERT_TRUE(poll_until([&] { return stage.load() == 1; }));
    // The try form does not raise the IRQL itself, so it is raised here and lowered only after the
    // matching release.
    KIRQL old = KeRaiseIrqlToDpcLevel();
    EXPECT_FALSE(KeTryToAcquireSpinLockAtDpcLevel(&lock));
    stage = 2;
    ASSERT_TRUE(poll_until([&] { return stage.load() == 3; }));
    EXPECT_TRUE(KeTryToAcquireSpinLockAtDpcLevel(&lock));
    KeReleaseSpinLockFromDpcLevel(&lock);
    KeLowerIrql(old);
    holder.join();
}

TEST(SpinLock, QueuedLockAtDpcLevelLeavesIrqlAlone)
{
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    // The AtDpcLevel pair neither raises nor restores the IRQL, so the caller has to do both
    // around it.
    KIRQL old = KeRaiseIrqlToDpcLevel();
    KLOCK_QUEUE_HANDLE handle;
    KeAcquireInStackQueuedSpinLockAtDpcLevel(&lock, &handle);
    EXPECT_NE(lock, 0u);
    KeReleaseInStackQueuedSpinLockFromDpcLevel(&handle);
    EXPECT_EQ(lock, 0u);
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    KeLowerIrql(old);
}

TEST(SpinLockDeathTest, ReleasingBelowDispatchLevelBugChecks)
{
    EXPECT_DEATH(
        {
            KSPIN_LOCK lock;
            KeInitializeSpinLock(&lock);
            KIRQL old;
            KeAcquireSpinLock(&lock, &old);
            KeLowerIrql(PASSIVE_LEVEL);
            KeReleaseSpinLock(&lock, PASSIVE_LEVEL);
        },
        "IRQL_UNEXPECTED_VALUE.*spin lock released at the wrong IRQL");
}

// The IRQL is raised first so that the release meets the level it demands and the missing owner is
// what stops it.
TEST(SpinLockDeathTest, ReleasingALockNotHeldBugChecks)
{
    EXPECT_DEATH(
        {
            KSPIN_LOCK lock;
            KeInitializeSpinLock(&lock);
            KeRaiseIrqlToDpcLevel();
            KeReleaseSpinLock(&lock, PASSIVE_LEVEL);
        },
        "SPIN_LOCK_NOT_OWNED");
}

// Without the owner check, a thread taking a lock it already holds would wait for itself forever.
// The second acquire uses the AtDpcLevel form because the first has already raised the IRQL.
TEST(SpinLockDeathTest, AcquiringTwiceBugChecks)
{
    EXPECT_DEATH(
        {
            KSPIN_LOCK lock;
            KeInitializeSpinLock(&lock);
            KIRQL old;
            KeAcquireSpinLock(&lock, &old);
            KeAcquireSpinLockAtDpcLevel(&lock);
        },
        "SPIN_LOCK_ALREADY_OWNED");
}

TEST(SpinLockDeathTest, AtDpcLevelFormBelowDispatchBugChecks)
{
    EXPECT_DEATH(
        {
            KSPIN_LOCK lock;
            KeInitializeSpinLock(&lock);
            KeAcquireSpinLockAtDpcLevel(&lock);
        },
        "IRQL_NOT_GREATER_OR_EQUAL.*KeAcquireSpinLockAtDpcLevel below DISPATCH_LEVEL");
}

} // namespace
} // namespace spinlock_test
