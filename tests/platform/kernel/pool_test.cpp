/*
 * Checks the pool's bookkeeping: figures per tag, leak reports, injected failures and the bug
 * checks for misuse. Tests read the figures through usage(), which takes a fresh snapshot, or set
 * a mark and ask what has been left allocated since. Totals such as allocations and frees keep
 * growing, so the tests that check them use a tag of their own. Failure injection is shared state
 * that the Pool fixture resets after each test. Misuse is tried in death tests, whose bug check
 * ends a child process.
 */
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kex_test_support.h"
#include "nt/kernel.h"
#include "nt/qvk.h"

namespace pool_test
{

namespace
{

// Returns a copy that does not follow later changes, so tests call it again after they free. A tag
// missing from the snapshot gives all zeros, the same as one that was never used.
QVK_POOL_TAG_USAGE usage(ULONG tag)
{
    for (const QVK_POOL_TAG_USAGE &u : QvkPoolSnapshot())
        if (u.Tag == tag)
            return u;
    return QVK_POOL_TAG_USAGE{tag, 0, 0, 0, 0, 0};
}

class Pool : public ::testing::Test
{
protected:
    // Runs even when an assertion has ended the test early, so a failure still armed cannot hit
    // the allocations of the next test.
    void TearDown() override { QvkPoolFailReset(); }
};

TEST(PoolTags, TagsReadInMemoryOrder)
{
    // The first letter goes into the lowest byte: 'O' is 0x4F, and on a little-endian machine the
    // bytes lie in memory as 4F 78 61 41. The static_assert also requires QvkTag to work at
    // compile time.
    static_assert(QvkTag("OxaA") == 0x4161784Fu);
    EXPECT_EQ(QvkTagText(QvkTag("OxaA")), "OxaA");
    // The multi-character literal 'OxaA' reads as 0x4F786141, which tools show
    // in memory order.
    EXPECT_EQ(QvkTagText(0x4F786141u), "AaxO");
    // Lowest byte first: 01 is not printable, 78 is 'x', 41 is 'A' and 00 is not printable. Such
    // bytes show as question marks.
    EXPECT_EQ(QvkTagText(0x00417801u), "?xA?");
}

TEST_F(Pool, AccountsBlocksAndBytesPerTag)
{
    const ULONG tag = QvkTag("TsAc");
    PVOID a = ExAllocatePoolWithTag(NonPagedPool, 10, tag);
    PVOID b = ExAllocatePoolWithTag(PagedPool, 20, tag);
    PVOID c = ExAllocatePoolWithTag(NonPagedPoolNx, 30, tag);
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(((ULONG_PTR)a & 15), 0u);
    QVK_POOL_TAG_USAGE u = usage(tag);
    EXPECT_EQ(u.LiveCount, 3u);
    // 10 + 20 + 30: the sizes asked for count, not the sizes after alignment, and the three pool
    // types share one entry per tag.
    EXPECT_EQ(u.LiveBytes, 60u);
    EXPECT_EQ(u.Allocations, 3u);
    ExFreePoolWithTag(a, tag);
    ExFreePoolWithTag(b, tag);
    // Freed without naming a tag, yet still booked to the tag it was allocated with, as the three
    // frees below show.
    ExFreePool(c);
    u = usage(tag);
    EXPECT_EQ(u.LiveCount, 0u);
    EXPECT_EQ(u.LiveBytes, 0u);
    EXPECT_EQ(u.Frees, 3u);
}

TEST_F(Pool, InjectionFailsExactlyTheChosenAllocations)
{
    const ULONG tag = QvkTag("TsIn");
    const ULONG other = QvkTag("TsOt");
    struct Step {
        ULONG tag;
        bool fails;
    };
    // Two failures of any tag, then one more of `tag` only.
    QvkPoolFailNext(2);
    QvkPoolFailTag(tag, 1);
    // The first step uses up the tag's own failure and leaves the general count at 2. The next two
    // steps take that to 0, so the last two succeed, the one for `tag` included.
    const Step steps[] = {
        {tag, true},   // the tag's own failure comes first
        {other, true}, // first of the two
        {other, true}, // second
        {other, false}, {tag, false},
    };
    for (const Step &step : steps) {
        PVOID p = ExAllocatePoolWithTag(NonPagedPool, 8, step.tag);
        EXPECT_EQ(p == NULL, step.fails) << QvkTagText(step.tag);
        if (p != NULL)
            ExFreePoolWithTag(p, step.tag);
    }
    // A failure is booked to the tag that was asked for, whichever of the two counters caused it.
    EXPECT_EQ(usage(tag).Failures, 1u);
    EXPECT_EQ(usage(other).Failures, 2u);
}

TEST_F(Pool, FailureInjectionCanBeCancelled)
{
    const ULONG tag = QvkTag("TsCn");
    QvkPoolFailTag(tag, 5);
    // Setting the count to 0 replaces the 5 and does not add to it; the same holds for the general
    // count below.
    QvkPoolFailTag(tag, 0);
    QvkPoolFailNext(3);
    QvkPoolFailNext(0);
    PVOID p = ExAllocatePoolWithTag(NonPagedPool, 8, tag);
    EXPECT_NE(p, nullptr);
    ExFreePoolWithTag(p, tag);
}

TEST_F(Pool, LeakReportNamesTheTagLeftAllocated)
{
    // The reports below cover blocks allocated after this mark, so anything still live from
    // earlier does not show up in them.
    ULONGLONG mark = QvkPoolMark();
    const ULONG leaked = QvkTag("OxaQ");
    const ULONG freed = QvkTag("OxaR");
    PVOID a = ExAllocatePoolWithTag(NonPagedPool, 16, leaked);
    PVOID b = ExAllocatePoolWithTag(NonPagedPool, 32, leaked);
    PVOID c = ExAllocatePoolWithTag(NonPagedPool, 8, freed);
    ExFreePoolWithTag(c, freed);
    // 16 + 32 bytes under one tag. OxaR was allocated after the mark too, but its block is freed
    // and the tag is left out.
    EXPECT_EQ(QvkPoolLeakReport(mark), "Pool leak: tag 'OxaQ' 2 blocks 48 bytes\n");
    EXPECT_EQ(QvkPoolLiveBlocks(mark), 2u);
    ExFreePoolWithTag(a, leaked);
    EXPECT_EQ(QvkPoolLeakReport(mark), "Pool leak: tag 'OxaQ' 1 block 32 bytes\n");
    ExFreePoolWithTag(b, leaked);
    EXPECT_EQ(QvkPoolLeakReport(mark), "");
    EXPECT_EQ(QvkPoolLiveBlocks(mark), 0u);
}

// Blocks allocated on one thread and freed on another, many at once: the
// tag's figures add up exactly, and an armed failure is taken exactly once.
TEST_F(Pool, AccountsExactlyUnderConcurrentAllocationsAndFrees)
{
    const ULONG tag = QvkTag("TsMt");
    constexpr int kThreads = 4, kBlocks = 2000;
    std::vector<std::vector<PVOID>> made(kThreads);
    std::atomic<int> failed{0};
    QvkPoolFailTag(tag, 1);
    auto allocate = [&](int t) {
        // Each thread appends to its own vector in `made`, which already has its full size, so the
        // lists need no lock. Only the pool and the atomic counter are shared.
        for (int i = 0; i < kBlocks; i++) {
            PVOID p = ExAllocatePoolWithTag(NonPagedPool, 24, tag);
            if (p == NULL)
                failed++;
            else
                made[t].push_back(p);
        }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++)
        threads.emplace_back(allocate, t);
    for (std::thread &t : threads)
        t.join();
    EXPECT_EQ(failed.load(), 1);
    // 4 * 2000 - 1 = 7999 blocks, as one request took the armed failure. It appears under Failures
    // and not under Allocations.
    const ULONGLONG live = kThreads * kBlocks - 1;
    QVK_POOL_TAG_USAGE u = usage(tag);
    EXPECT_EQ(u.LiveCount, live);
    EXPECT_EQ(u.LiveBytes, 24 * live);
    EXPECT_EQ(u.Allocations, live);
    EXPECT_EQ(u.Failures, 1u);
    threads.clear();
    for (int t = 0; t < kThreads; t++)
        threads.emplace_back([&, t] {
            // Each thread frees its neighbour's list, with thread 3 taking list 0. Every block is
            // thus freed once, and not by the thread that made it.
            for (PVOID p : made[(t + 1) % kThreads])
                ExFreePoolWithTag(p, tag);
        });
    for (std::thread &t : threads)
        t.join();
    u = usage(tag);
    EXPECT_EQ(u.LiveCount, 0u);
    EXPECT_EQ(u.LiveBytes, 0u);
    EXPECT_EQ(u.Frees, live);
}

// Far more frees than the pool remembers, of addresses the allocator hands
// out again and again: the figures and the live blocks stay exact.
TEST_F(Pool, AccountsBlocksWhoseAddressesComeBackAgain)
{
    const ULONG tag = QvkTag("TsRu");
    ULONGLONG mark = QvkPoolMark();
    constexpr int kRounds = 20000;
    for (int i = 0; i < kRounds; i++) {
        PVOID a = ExAllocatePoolWithTag(NonPagedPool, 40, tag);
        PVOID b = ExAllocatePoolWithTag(NonPagedPool, 40, tag);
        ASSERT_NE(a, nullptr);
        ASSERT_NE(b, nullptr);
        // Odd rounds free `a` first and even rounds `b`, so that the addresses do not come back in
        // one fixed order.
        ExFreePoolWithTag(i % 2 ? a : b, tag);
        ExFreePoolWithTag(i % 2 ? b : a, tag);
    }
    QVK_POOL_TAG_USAGE u = usage(tag);
    EXPECT_EQ(u.LiveCount, 0u);
    EXPECT_EQ(u.Allocations, 2u * kRounds);
    EXPECT_EQ(u.Frees, 2u * kRounds);
    EXPECT_EQ(QvkPoolLiveBlocks(mark), 0u);
    // After 40000 frees a block that is really live must still be found, even if its address was
    // freed many times before.
    PVOID kept = ExAllocatePoolWithTag(NonPagedPool, 40, tag);
    EXPECT_EQ(QvkPoolLeakReport(mark), "Pool leak: tag 'TsRu' 1 block 40 bytes\n");
    ExFreePoolWithTag(kept, tag);
    EXPECT_EQ(QvkPoolLiveBlocks(mark), 0u);
}

TEST_F(Pool, NonPagedPoolIsAvailableAtDispatchLevel)
{
    const ULONG tag = QvkTag("TsDl");
    KIRQL old = KeRaiseIrqlToDpcLevel();
    PVOID p = ExAllocatePoolWithTag(NonPagedPoolNx, 64, tag);
    EXPECT_NE(p, nullptr);
    ExFreePoolWithTag(p, tag);
    // The level belongs to the thread, and later tests run on the same one, so it has to be
    // restored here.
    KeLowerIrql(old);
}

TEST(PoolDeathTest, FreeingWithTheWrongTagBugChecks)
{
    EXPECT_DEATH(
        {
            PVOID p = ExAllocatePoolWithTag(NonPagedPool, 8, QvkTag("OxaA"));
            ExFreePoolWithTag(p, QvkTag("OxaB"));
        },
        "STOP 0x000000C2 \\(BAD_POOL_CALLER\\) \\(0x000000000000000A.*wrong tag \\(allocated as 'OxaA', "
        "freed as "
        "'OxaB'\\)");
}

TEST(PoolDeathTest, DoubleFreeBugChecks)
{
    EXPECT_DEATH(
        {
            PVOID p = ExAllocatePoolWithTag(NonPagedPool, 8, QvkTag("OxaA"));
            ExFreePoolWithTag(p, QvkTag("OxaA"));
            ExFreePoolWithTag(p, QvkTag("OxaA"));
        },
        "STOP 0x000000C2 \\(BAD_POOL_CALLER\\) \\(0x0000000000000007.*double free");
}

// The 1000 blocks in between have the same size, so they may well have used the address of `p`
// again. The second free must still be reported as a double free.
TEST(PoolDeathTest, DoubleFreeBugChecksAfterOtherBlocksCameAndWent)
{
    EXPECT_DEATH(
        {
            PVOID p = ExAllocatePoolWithTag(NonPagedPool, 8, QvkTag("OxaA"));
            ExFreePoolWithTag(p, QvkTag("OxaA"));
            for (int i = 0; i < 1000; i++)
                ExFreePoolWithTag(ExAllocatePoolWithTag(NonPagedPool, 8, QvkTag("OxaC")), QvkTag("OxaC"));
            ExFreePoolWithTag(p, QvkTag("OxaA"));
        },
        "STOP 0x000000C2 \\(BAD_POOL_CALLER\\) \\(0x0000000000000007.*double free");
}

// The level is never lowered again, which does no harm: the statement runs in the child process
// that the bug check ends.
TEST(PoolDeathTest, PagedPoolAtDispatchLevelBugChecks)
{
    EXPECT_DEATH(
        {
            KeRaiseIrqlToDpcLevel();
            ExAllocatePoolWithTag(PagedPool, 8, QvkTag("OxaA"));
        },
        "BAD_POOL_CALLER.*paged pool allocated at DISPATCH_LEVEL");
}

TEST(PoolDeathTest, FreeingAnAddressThatIsNoBlockBugChecks)
{
    EXPECT_DEATH(
        {
            static char not_a_block[16];
            ExFreePool(not_a_block);
        },
        "BAD_POOL_CALLER.*not a pool block");
}

} // namespace
} // namespace pool_test
