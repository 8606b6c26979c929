/*
 * Checks the spin-lock-protected list routines: what they return, in which order entries leave,
 * and what they do to the lock and the IRQL. The first two tests work on one thread with known
 * entries; the last has several threads fill and drain one list and counts what comes out.
 */
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "nt/kernel.h"

namespace exlist_test
{

namespace
{

TEST(InterlockedLists, DoublyLinkedReturnThePreviousFirstEntry)
{
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    LIST_ENTRY head, a, b, c;
    InitializeListHead(&head);
    EXPECT_EQ(ExInterlockedInsertTailList(&head, &a, &lock), nullptr);
    EXPECT_EQ(ExInterlockedInsertTailList(&head, &b, &lock), &a);
    // Inserting at the head also returns the former first entry, here a, and not the new one. The
    // list is now c, a, b, the order in which the removals follow.
    EXPECT_EQ(ExInterlockedInsertHeadList(&head, &c, &lock), &a);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    EXPECT_EQ(lock, 0u);
    EXPECT_EQ(ExInterlockedRemoveHeadList(&head, &lock), &c);
    EXPECT_EQ(ExInterlockedRemoveHeadList(&head, &lock), &a);
    EXPECT_EQ(ExInterlockedRemoveHeadList(&head, &lock), &b);
    EXPECT_EQ(ExInterlockedRemoveHeadList(&head, &lock), nullptr);
}

TEST(InterlockedLists, SinglyLinkedPushAndPop)
{
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    SINGLE_LIST_ENTRY head{NULL}, a, b;
    EXPECT_EQ(ExInterlockedPushEntryList(&head, &a, &lock), nullptr);
    EXPECT_EQ(ExInterlockedPushEntryList(&head, &b, &lock), &a);
    // The pop must give back the IRQL it was called at, so it stays at DISPATCH_LEVEL and does not
    // drop to PASSIVE_LEVEL.
    KIRQL old = KeRaiseIrqlToDpcLevel();
    EXPECT_EQ(ExInterlockedPopEntryList(&head, &lock), &b);
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    KeLowerIrql(old);
    EXPECT_EQ(ExInterlockedPopEntryList(&head, &lock), &a);
    EXPECT_EQ(ExInterlockedPopEntryList(&head, &lock), nullptr);
}

TEST(InterlockedLists, ConcurrentProducersAndConsumersLoseNothing)
{
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    LIST_ENTRY head;
    InitializeListHead(&head);
    constexpr int kPerThread = 2000;
    std::vector<LIST_ENTRY> entries(4 * kPerThread);
    std::vector<std::thread> threads;
    // Each producer has its own slice of entries, so no entry is linked twice: thread 1 uses 2000
    // to 3999.
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i)
                ExInterlockedInsertTailList(&head, &entries[t * kPerThread + i], &lock);
        });
    std::atomic<int> removed{0};
    for (int t = 0; t < 2; ++t)
        threads.emplace_back([&] {
            // An empty list does not end a consumer, since producers may still be running; only
            // the shared total of 8000 does.
            while (removed.load() < 4 * kPerThread)
                if (ExInterlockedRemoveHeadList(&head, &lock) != nullptr)
                    removed += 1;
        });
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(removed.load(), 4 * kPerThread);
    EXPECT_TRUE(IsListEmpty(&head));
}

} // namespace
} // namespace exlist_test
