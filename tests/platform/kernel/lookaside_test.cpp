/*
 * Checks lookaside lists through two views: the counters in the list itself and the number of live
 * pool blocks under the list's tag. A freed entry stays a live block while it is cached, so the
 * live count falls only when an entry overflows the depth or the list is deleted. Each test uses a
 * tag of its own, which keeps the counts apart.
 */
#include <gtest/gtest.h>

#include "kex_test_support.h"
#include "nt/kernel.h"
#include "nt/qvk.h"

namespace lookaside_test
{

namespace
{

// Returns 0 for a tag missing from the snapshot, so a test can expect 0 once its blocks are gone.
ULONGLONG live(ULONG tag)
{
    for (const QVK_POOL_TAG_USAGE &u : QvkPoolSnapshot())
        if (u.Tag == tag)
            return u.LiveCount;
    return 0;
}

TEST(Lookaside, FreedEntriesAreReusedAndDeleteReturnsThemToThePool)
{
    const ULONG tag = QvkTag("LkRu");
    NPAGED_LOOKASIDE_LIST list;
    ExInitializeNPagedLookasideList(&list, NULL, NULL, 0, 114, tag, 0);
    PVOID a = ExAllocateFromNPagedLookasideList(&list);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(live(tag), 1u);
    ExFreeToNPagedLookasideList(&list, a);
    EXPECT_EQ(live(tag), 1u); // cached, still a block of the tag
    PVOID b = ExAllocateFromNPagedLookasideList(&list);
    EXPECT_EQ(b, a);
    EXPECT_EQ(list.L.TotalAllocates, 2u);
    // Of the two allocations only the first went to the pool; the second was served from the
    // cache.
    EXPECT_EQ(list.L.AllocateMisses, 1u);
    ExFreeToNPagedLookasideList(&list, b);
    ExDeleteNPagedLookasideList(&list);
    EXPECT_EQ(live(tag), 0u);
}

TEST(Lookaside, CacheIsBoundedByItsDepth)
{
    const ULONG tag = QvkTag("LkDp");
    PAGED_LOOKASIDE_LIST list;
    ExInitializePagedLookasideList(&list, NULL, NULL, 0, 8, tag, 2);
    PVOID entries[3];
    for (PVOID &e : entries)
        e = ExAllocateFromPagedLookasideList(&list);
    for (PVOID e : entries)
        ExFreeToPagedLookasideList(&list, e);
    // With a depth of 2, three frees leave two entries cached and send the third back to the pool,
    // hence one free miss and two live blocks.
    EXPECT_EQ(list.L.Depth, 2u);
    EXPECT_EQ(list.L.FreeMisses, 1u);
    EXPECT_EQ(live(tag), 2u);
    ExDeletePagedLookasideList(&list);
    EXPECT_EQ(live(tag), 0u);
}

TEST(Lookaside, InjectedFailuresApplyToCachedEntriesToo)
{
    const ULONG tag = QvkTag("LkFi");
    NPAGED_LOOKASIDE_LIST list;
    ExInitializeNPagedLookasideList(&list, NULL, NULL, POOL_NX_ALLOCATION, 32, tag, 0);
    EXPECT_EQ(list.L.Type, NonPagedPoolNx);
    // Puts one entry in the cache, so that the failure injected next meets a request the cache
    // could have served.
    ExFreeToNPagedLookasideList(&list, ExAllocateFromNPagedLookasideList(&list));
    QvkPoolFailTag(tag, 1);
    EXPECT_EQ(ExAllocateFromNPagedLookasideList(&list), nullptr);
    // The injected failure is used up and did not consume the cached entry, so this call succeeds
    // and leaves the cache empty.
    PVOID e = ExAllocateFromNPagedLookasideList(&list);
    EXPECT_NE(e, nullptr);
    QvkPoolFailTag(tag, 1);
    EXPECT_EQ(ExAllocateFromNPagedLookasideList(&list), nullptr); // empty cache: the pool fails it
    ExFreeToNPagedLookasideList(&list, e);
    ExDeleteNPagedLookasideList(&list);
    // The injection settings outlive the list, so they are reset for the tests that follow.
    QvkPoolFailReset();
}

PVOID counted_allocate(POOL_TYPE type, SIZE_T size, ULONG tag)
{
    // Asks for 16 bytes more than the list's entry size, so an entry of 16 bytes takes a 32-byte
    // block.
    return ExAllocatePoolWithTag(type, size + 16, tag);
}
int custom_frees = 0;
VOID counted_free(PVOID p)
{
    custom_frees += 1;
    ExFreePool(p);
}

TEST(Lookaside, OwnAllocateAndFreeRoutinesAreUsed)
{
    const ULONG tag = QvkTag("LkOw");
    custom_frees = 0;
    NPAGED_LOOKASIDE_LIST list;
    ExInitializeNPagedLookasideList(&list, counted_allocate, counted_free, 0, 16, tag, 1);
    PVOID a = ExAllocateFromNPagedLookasideList(&list);
    PVOID b = ExAllocateFromNPagedLookasideList(&list);
    ExFreeToNPagedLookasideList(&list, a);
    ExFreeToNPagedLookasideList(&list, b); // beyond the depth: freed at once
    EXPECT_EQ(custom_frees, 1);
    ExDeleteNPagedLookasideList(&list);
    // Deleting the list sends the one cached entry through the custom routine too, which makes 1 +
    // 1 = 2.
    EXPECT_EQ(custom_frees, 2);
    EXPECT_EQ(live(tag), 0u);
}

TEST(LookasideDeathTest, FreeingAnEntryTwiceBugChecks)
{
    EXPECT_DEATH(
        {
            NPAGED_LOOKASIDE_LIST list;
            ExInitializeNPagedLookasideList(&list, NULL, NULL, 0, 16, QvkTag("LkDf"), 0);
            PVOID e = ExAllocateFromNPagedLookasideList(&list);
            ExFreeToNPagedLookasideList(&list, e);
            ExFreeToNPagedLookasideList(&list, e);
        },
        "BAD_POOL_CALLER.*double free into a lookaside list \\(tag 'LkDf'\\)");
}

// The list is initialised at PASSIVE_LEVEL and the IRQL raised only afterwards, so it is the
// allocation that stops the system.
TEST(LookasideDeathTest, PagedListAtDispatchLevelBugChecks)
{
    EXPECT_DEATH(
        {
            PAGED_LOOKASIDE_LIST list;
            ExInitializePagedLookasideList(&list, NULL, NULL, 0, 16, QvkTag("LkPg"), 0);
            KeRaiseIrqlToDpcLevel();
            ExAllocateFromPagedLookasideList(&list);
        },
        "BAD_POOL_CALLER.*paged lookaside list used at DISPATCH_LEVEL");
}

} // namespace
} // namespace lookaside_test
