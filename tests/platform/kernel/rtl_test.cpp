/*
 * Exercises the basic runtime helpers of the kernel layer: doubly and singly linked lists,
 * interlocked arithmetic, memory routines and the fail-fast stop. The list tests embed LIST_ENTRY
 * links in a small record and read the order back by walking the ring. Checks that end in a bug
 * check run as death tests, in a child process whose output is matched, so the test program itself
 * goes on.
 */
#include <vector>

#include <gtest/gtest.h>

#include "kex_test_support.h"
#include "nt/kernel.h"

namespace rtl_test
{

namespace
{

// The links do not come first in the record, so getting from an entry back to its item has to
// subtract the field's offset, as CONTAINING_RECORD does.
struct Item {
    int value;
    LIST_ENTRY links;
};

// Follows only the forward links and stops on coming back to head, which carries no item itself.
// An empty list gives an empty vector.
std::vector<int> values(PLIST_ENTRY head)
{
    std::vector<int> out;
    for (PLIST_ENTRY e = head->Flink; e != head; e = e->Flink)
        out.push_back(CONTAINING_RECORD(e, Item, links)->value);
    return out;
}

TEST(Lists, InsertAndRemoveKeepOrder)
{
    LIST_ENTRY head;
    InitializeListHead(&head);
    EXPECT_TRUE(IsListEmpty(&head));
    Item items[4] = {{1, {}}, {2, {}}, {3, {}}, {4, {}}};
    // Item 2 goes in first and item 1 is then put before it, so both ends of the insertion are
    // tested against the order 1, 2, 3, 4.
    InsertTailList(&head, &items[1].links);
    InsertHeadList(&head, &items[0].links);
    InsertTailList(&head, &items[2].links);
    InsertTailList(&head, &items[3].links);
    EXPECT_EQ(values(&head), (std::vector<int>{1, 2, 3, 4}));

    EXPECT_EQ(CONTAINING_RECORD(RemoveHeadList(&head), Item, links)->value, 1);
    EXPECT_EQ(CONTAINING_RECORD(RemoveTailList(&head), Item, links)->value, 4);
    // The result tells whether the list is now empty: removing 2 leaves 3 behind, and removing 3
    // leaves nothing.
    EXPECT_FALSE(RemoveEntryList(&items[1].links));
    EXPECT_TRUE(RemoveEntryList(&items[2].links));
    EXPECT_TRUE(IsListEmpty(&head));
    // On an empty list the head itself comes back, not null, so a caller must test IsListEmpty
    // before treating the result as an item.
    EXPECT_EQ(RemoveHeadList(&head), &head);
}

TEST(Lists, AppendTailListJoinsAHeadlessList)
{
    LIST_ENTRY head;
    InitializeListHead(&head);
    Item a{1, {}}, b{2, {}}, c{3, {}};
    InsertTailList(&head, &a.links);
    // A headless circular list: b <-> c.
    b.links.Flink = b.links.Blink = &c.links;
    c.links.Flink = c.links.Blink = &b.links;
    // The argument is the first entry of the ring, not a head: b lands behind a, and the ring's
    // last entry c becomes the new tail.
    AppendTailList(&head, &b.links);
    EXPECT_EQ(values(&head), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(head.Blink, &c.links);
}

TEST(Lists, SinglyLinkedPushAndPop)
{
    SINGLE_LIST_ENTRY head{NULL};
    SINGLE_LIST_ENTRY a, b;
    PushEntryList(&head, &a);
    PushEntryList(&head, &b);
    EXPECT_EQ(PopEntryList(&head), &b);
    EXPECT_EQ(PopEntryList(&head), &a);
    EXPECT_EQ(PopEntryList(&head), nullptr);
}

TEST(ListsDeathTest, CorruptedLinksFailFast)
{
    // Each function breaks one link of a valid list and then calls the operation that has to
    // notice it. The lambdas capture nothing, which lets them convert to plain function pointers.
    struct Case {
        const char *name;
        void (*corrupt_and_use)();
    };
    const Case cases[] = {
        {"RemoveEntryList",
         [] {
             LIST_ENTRY head, a, stray;
             InitializeListHead(&head);
             InsertTailList(&head, &a);
             a.Flink = &stray; // stray's Blink does not point back
             stray.Blink = &stray;
             RemoveEntryList(&a);
         }},
        {"InsertTailList",
         [] {
             LIST_ENTRY head, a, b;
             InitializeListHead(&head);
             InsertTailList(&head, &a);
             // The tail's forward link should lead back to head; inserting at the tail has to
             // check that before it relinks anything.
             a.Flink = &b;
             InsertTailList(&head, &b);
         }},
        {"InsertHeadList",
         [] {
             LIST_ENTRY head, a, b;
             InitializeListHead(&head);
             InsertTailList(&head, &a);
             a.Blink = &b;
             InsertHeadList(&head, &b);
         }},
        {"RemoveHeadList",
         [] {
             LIST_ENTRY head, a, b;
             InitializeListHead(&head);
             InsertTailList(&head, &a);
             InsertTailList(&head, &b);
             // The first entry a is intact. The damage is in its successor, whose back link no
             // longer names a.
             b.Blink = &b;
             RemoveHeadList(&head);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_DEATH(c.corrupt_and_use(), "STOP 0x00000139 \\(KERNEL_SECURITY_CHECK_FAILURE\\) "
                                          "\\(0x0000000000000003.*corrupted list entry");
    }
}

// Increment, Decrement and Add return the new value; Exchange, CompareExchange, ExchangeAdd, Or
// and And return the old one.
TEST(Interlocked, ReturnValuesFollowEachOperation)
{
    LONG volatile v = 5;
    EXPECT_EQ(InterlockedIncrement(&v), 6);
    EXPECT_EQ(InterlockedDecrement(&v), 5);
    EXPECT_EQ(InterlockedExchange(&v, 9), 5);
    EXPECT_EQ(InterlockedCompareExchange(&v, 1, 8), 9); // no match: unchanged
    EXPECT_EQ(v, 9);
    EXPECT_EQ(InterlockedCompareExchange(&v, 1, 9), 9);
    EXPECT_EQ(v, 1);
    EXPECT_EQ(InterlockedExchangeAdd(&v, 4), 1);
    EXPECT_EQ(InterlockedAdd(&v, 1), 6);
    // From 6 the Or makes 0x16, which the And returns as the old value before leaving 0x16 & 0x12
    // = 0x12.
    EXPECT_EQ(InterlockedOr(&v, 0x10), 6);
    EXPECT_EQ(InterlockedAnd(&v, 0x12), 0x16);
    EXPECT_EQ(v, 0x12);

    // A value above 32 bits shows that the 64-bit forms do not cut their operand.
    LONG64 volatile w = 1LL << 40;
    EXPECT_EQ(InterlockedIncrement64(&w), (1LL << 40) + 1);
    EXPECT_EQ(InterlockedExchangeAdd64(&w, -1), (1LL << 40) + 1);
    EXPECT_EQ(InterlockedCompareExchange64(&w, 7, 1LL << 40), 1LL << 40);
    EXPECT_EQ(InterlockedExchange64(&w, 3), 7);
    EXPECT_EQ(InterlockedOr64(&w, 1LL << 33), 3);
    EXPECT_EQ(InterlockedAnd64(&w, 1LL << 33), (1LL << 33) | 3);

    int a = 0, b = 0;
    PVOID volatile p = &a;
    EXPECT_EQ(InterlockedExchangePointer(&p, &b), &a);
    EXPECT_EQ(InterlockedCompareExchangePointer(&p, &a, &a), &b);
    EXPECT_EQ(InterlockedCompareExchangePointer(&p, &a, &b), &b);
    EXPECT_EQ(p, &a);
}

TEST(Memory, CompareMemoryCountsTheEqualPrefix)
{
    const char x[] = "abcdef";
    const char y[] = "abcxef";
    EXPECT_EQ(RtlCompareMemory(x, y, 6), 3u);
    EXPECT_EQ(RtlCompareMemory(x, x, 6), 6u);
    EXPECT_EQ(RtlCompareMemory(x, y, 0), 0u);
    char buffer[8];
    RtlFillMemory(buffer, sizeof(buffer), 'q');
    RtlCopyMemory(buffer, "ab", 2);
    // Source and destination overlap, so this needs the move form: "abq" copied one place up turns
    // "abqqqqqq" into "aabqqqqq".
    RtlMoveMemory(buffer + 1, buffer, 3);
    EXPECT_TRUE(RtlEqualMemory(buffer, "aabqqqqq", 8));
    RtlZeroMemory(buffer, sizeof(buffer));
    EXPECT_EQ(RtlCompareMemory(buffer, "\0\0\0\0\0\0\0\0", 8), 8u);
}

TEST(RtlDeathTest, FailFastStopsWithTheCode)
{
    EXPECT_DEATH(RtlFailFast(FAST_FAIL_INVALID_ARG),
                 "KERNEL_SECURITY_CHECK_FAILURE\\) \\(0x0000000000000005");
}

} // namespace
} // namespace rtl_test
