/*
 * Exercises a circular doubly linked list whose links sit inside the caller's own records, with a
 * null head standing for the empty list. Tests link items owned by the fixture, change the ring,
 * and read it back with a walk that also verifies the back links. The lookup tests pass callbacks
 * that receive whole records, found from the links by a byte offset. Some of those callbacks
 * unlink the record they are given, which checks that a lookup survives changes to the ring it is
 * walking.
 */
#include "cirlist.h"

#include <gtest/gtest.h>

#include <vector>

namespace cirlist_test
{

namespace
{

struct Item {
    int value;
    ZarvoLe links;
};

const size_t kLinkOffset = offsetof(Item, links);

Item *item_of(ZarvoLe *links)
{
    // Steps back from the links to the record that holds them. If links sits at offset 8, a links
    // address of 0x1008 gives the item at 0x1000.
    return reinterpret_cast<Item *>(reinterpret_cast<char *>(links) - kLinkOffset);
}

// The list's values from the head forwards, checking the back links on the way.
std::vector<int> values(ZarvoLe *head)
{
    std::vector<int> out;
    if (head == nullptr)
        return out;
    ZarvoLe *elem = head;
    // The test comes after the body because the walk both starts and ends at head. A single item
    // is its own next, so it is visited once.
    do {
        EXPECT_EQ(elem->next->prev, elem);
        out.push_back(item_of(elem)->value);
        elem = elem->next;
    } while (elem != head);
    return out;
}

struct CirListTest : ::testing::Test {
    // The list only links these items, so they must outlive each use of head. Each value equals
    // its index, which lets the expected vectors be read as item numbers.
    Item items[6];
    ZarvoLe *head = nullptr;
    void SetUp() override
    {
        for (int i = 0; i < 6; ++i)
            items[i] = Item{i, {nullptr, nullptr}};
    }
    void enqueue_all(int n)
    {
        for (int i = 0; i < n; ++i)
            ZarvoEnqueue(&head, &items[i].links);
    }
};

TEST_F(CirListTest, EnqueueAppendsAndPushPrepends)
{
    ZarvoEnqueue(&head, &items[1].links);
    ZarvoEnqueue(&head, &items[2].links);
    ZarvoPush(&head, &items[0].links);
    EXPECT_EQ(values(head), (std::vector<int>{0, 1, 2}));
    // In a ring the element before the head is the last one, so no separate tail pointer is
    // needed.
    EXPECT_EQ(head->prev, &items[2].links);
}

TEST_F(CirListTest, DequeueAndPopTakeTheHeadUntilEmpty)
{
    enqueue_all(3);
    EXPECT_EQ(ZarvoDequeue(&head), &items[0].links);
    EXPECT_EQ(ZarvoPop(&head), &items[1].links);
    EXPECT_EQ(ZarvoDequeue(&head), &items[2].links);
    EXPECT_EQ(head, nullptr);
    EXPECT_EQ(ZarvoDequeue(&head), nullptr);
}

TEST_F(CirListTest, DequeueLeOfTheHeadMovesTheHead)
{
    // The rows remove the head, the middle and the last item. Only the first has to move head,
    // from item 0 to item 1.
    struct Case {
        int removed;
        std::vector<int> left;
    } cases[] = {{0, {1, 2}}, {1, {0, 2}}, {2, {0, 1}}};
    for (const Case &c : cases) {
        // Dropping the head abandons the old ring, and enqueue_all then links the same items again
        // over their stale links.
        head = nullptr;
        enqueue_all(3);
        ZarvoDequeueLe(&head, &items[c.removed].links);
        EXPECT_EQ(values(head), c.left) << "removed " << c.removed;
    }
    head = nullptr;
    enqueue_all(1);
    ZarvoDequeueLe(&head, &items[0].links);
    EXPECT_EQ(head, nullptr);
}

TEST_F(CirListTest, EnqueueLeInsertsBeforeOrAfterTheReference)
{
    // A nonzero before puts the new item ahead of ref, and zero puts it behind. Item 5 is used
    // because enqueue_all(3) links only items 0 to 2.
    struct Case {
        int ref;
        int before;
        std::vector<int> result;
    } cases[] = {
        {0, 1, {5, 0, 1, 2}}, // before the head: new head
        {1, 1, {0, 5, 1, 2}},
        {2, 0, {0, 1, 2, 5}}, // after the last
        {0, 0, {0, 5, 1, 2}},
    };
    for (const Case &c : cases) {
        head = nullptr;
        enqueue_all(3);
        ZarvoEnqueueLe(&head, &items[5].links, &items[c.ref].links, c.before);
        EXPECT_EQ(values(head), c.result) << "ref " << c.ref << " before " << c.before;
    }
    head = nullptr;
    // With an empty list there is no reference to give, and the new item becomes the whole ring.
    ZarvoEnqueueLe(&head, &items[5].links, nullptr, 1);
    EXPECT_EQ(values(head), (std::vector<int>{5}));
}

struct Visit {
    std::vector<int> seen;
    // Points at the fixture's head itself, since removing the first item has to change it.
    ZarvoLe **head;
};

int record_and_remove(void *context, void *record)
{
    auto *visit = static_cast<Visit *>(context);
    auto *item = static_cast<Item *>(record);
    visit->seen.push_back(item->value);
    ZarvoDequeueLe(visit->head, &item->links);
    // Zero means no match, so the lookup goes on even though the record just seen is no longer in
    // the ring.
    return 0;
}

TEST_F(CirListTest, LookupsVisitEveryRecordOnceWhenMatchRemovesIt)
{
    enqueue_all(4);
    Visit forward{{}, &head};
    // The lookup gets head by value and cannot see it change. It must still stop after four
    // records, when the callback has set the fixture's head to null.
    EXPECT_EQ(ZarvoListLookup(head, kLinkOffset, record_and_remove, &forward), nullptr);
    EXPECT_EQ(forward.seen, (std::vector<int>{0, 1, 2, 3}));
    EXPECT_EQ(head, nullptr);

    enqueue_all(4);
    Visit backward{{}, &head};
    EXPECT_EQ(ZarvoListReverseLookup(head, kLinkOffset, record_and_remove, &backward), nullptr);
    EXPECT_EQ(backward.seen, (std::vector<int>{3, 2, 1, 0}));
    EXPECT_EQ(head, nullptr);
}

int value_at_least(void *context, void *record)
{
    return static_cast<Item *>(record)->value >= *static_cast<int *>(context);
}

int value_between(void *context, void *extra, void *record)
{
    int v = static_cast<Item *>(record)->value;
    return v >= *static_cast<int *>(context) && v <= *static_cast<int *>(extra);
}

TEST_F(CirListTest, LookupsReturnTheFirstMatchInTheirDirection)
{
    // The context is null too, which value_at_least would dereference, so this also shows that an
    // empty list never calls the match.
    EXPECT_EQ(ZarvoListLookup(nullptr, kLinkOffset, value_at_least, nullptr), nullptr);
    enqueue_all(5);
    // Over values 0 to 4, at least 2 is first met at 2 going forwards and at 4 going backwards.
    // Between 2 and 3 gives 2 and 3.
    int low = 2;
    int high = 3;
    int none = 9;
    EXPECT_EQ(ZarvoListLookup(head, kLinkOffset, value_at_least, &low), &items[2]);
    EXPECT_EQ(ZarvoListReverseLookup(head, kLinkOffset, value_at_least, &low), &items[4]);
    EXPECT_EQ(ZarvoListLookup2(head, kLinkOffset, value_between, &low, &high), &items[2]);
    EXPECT_EQ(ZarvoListReverseLookup2(head, kLinkOffset, value_between, &low, &high), &items[3]);
    EXPECT_EQ(ZarvoListLookup(head, kLinkOffset, value_at_least, &none), nullptr);
    EXPECT_EQ(ZarvoListReverseLookup2(head, kLinkOffset, value_between, &none, &none), nullptr);
}

} // namespace
} // namespace cirlist_test
