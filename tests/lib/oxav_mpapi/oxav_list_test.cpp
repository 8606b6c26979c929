// The object list: linking at both ends and in front of a node, removal with
// the release callback, the refusals of a linked node and of null arguments.
#include "oxav_mpapi/oxav_list.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

namespace oxav_list_test
{

namespace
{

// Exercises the list with small integers that live on the tests' stacks, so the release callback
// only notes an item's address and frees nothing. The nodes are separate heap blocks that a test
// fills and hands to a list. Contents are checked by walking the list and comparing the values in
// order.
std::vector<void *> g_released;
void record_release(void *item)
{
    g_released.push_back(item);
}
int compare_int(void *item, void *key)
{
    // Zero means a match, as with strcmp; the value 1 says only that the two differ and gives no
    // order.
    return *static_cast<int *>(item) == *static_cast<int *>(key) ? 0 : 1;
}

OxavListNode *node_for(int *item)
{
    // calloc leaves both links null, so a new node counts as unlinked. The tests do not free a
    // node themselves once it is in a list.
    auto *n = static_cast<OxavListNode *>(calloc(1, sizeof(OxavListNode)));
    n->item = item;
    return n;
}

std::vector<int> items(OxavList *list)
{
    std::vector<int> out;
    // The walk takes no cursor, only the list, so its position is kept there and two walks of one
    // list must not be nested. A null item ends it.
    for (void *i = OxavListWalkFirst(list); i; i = OxavListWalkNext(list))
        out.push_back(*static_cast<int *>(i));
    return out;
}

TEST(OxavList, PushBackOnEmptyListMakesFirstAndLastAndRemovalEmptiesIt)
{
    OxavList *list = OxavListNew(nullptr, record_release, compare_int);
    int a = 1;
    OxavListNode *n = node_for(&a);
    ASSERT_EQ(OxavListPushBack(list, n), OXAV_LIST_OK);
    EXPECT_EQ(list->first, n);
    EXPECT_EQ(list->last, n);
    EXPECT_EQ(n->next, nullptr);
    EXPECT_EQ(n->prev, nullptr);
    // The record is global, so it is cleared to show only what the removal releases.
    g_released.clear();
    ASSERT_EQ(OxavListRemove(list, n), OXAV_LIST_OK);
    EXPECT_EQ(list->first, nullptr);
    EXPECT_EQ(list->last, nullptr);
    EXPECT_EQ(list->count, 0u);
    // The callback must have run once, with the item and not the node.
    EXPECT_EQ(g_released, std::vector<void *>{&a});
    EXPECT_EQ(OxavListDestroy(&list), OXAV_LIST_OK);
    // Destroying takes the pointer's address and sets it to null.
    EXPECT_EQ(list, nullptr);
}

TEST(OxavList, KeepsOrderAtBothEndsAndInFrontOfANodeAndFindsByKey)
{
    OxavList *list = OxavListNew(nullptr, nullptr, compare_int);
    int v[4] = {1, 2, 3, 4};
    OxavListNode *two = node_for(&v[1]);
    OxavListPushBack(list, two);
    OxavListPushFront(list, node_for(&v[0]));
    OxavListPushBack(list, node_for(&v[3]));
    // The last node holds 4 at this point, so 3 lands between 2 and 4; the order of these calls
    // matters.
    OxavListInsertBefore(list, list->last, node_for(&v[2]));
    EXPECT_EQ(items(list), (std::vector<int>{1, 2, 3, 4}));
    EXPECT_EQ(list->count, 4u);
    int key = 3;
    ASSERT_NE(OxavListFind(list, &key), nullptr);
    EXPECT_EQ(OxavListFind(list, &key)->item, &v[2]);
    // Removing a middle node must join its neighbours, leaving 1, 3, 4. This list has no release
    // callback, so removal must cope with a null one.
    OxavListRemove(list, two);
    EXPECT_EQ(items(list), (std::vector<int>{1, 3, 4}));
    OxavListDestroy(&list);
}

TEST(OxavList, NodeFreeRefusesALinkedNodeOrOneWithAnItem)
{
    int a = 1;
    OxavListNode *withItem = node_for(&a);
    EXPECT_EQ(OxavListNodeFree(withItem), OXAV_LIST_IN_USE);
    OxavListNode linked{};
    OxavListNode other{};
    // One link is enough for the refusal. This node is on the stack, so it must not be freed.
    linked.next = &other;
    EXPECT_EQ(OxavListNodeFree(&linked), OXAV_LIST_IN_USE);
    // Once the item is cleared, the same node is accepted: its owner must detach the item first.
    withItem->item = nullptr;
    EXPECT_EQ(OxavListNodeFree(withItem), OXAV_LIST_OK);
}

TEST(OxavList, NullArgumentsAre101)
{
    OxavList *none = nullptr;
    OxavListNode n{};
    EXPECT_EQ(OxavListPushBack(nullptr, &n), OXAV_LIST_NULL_ARG);
    EXPECT_EQ(OxavListPushFront(nullptr, &n), OXAV_LIST_NULL_ARG);
    EXPECT_EQ(OxavListRemove(nullptr, &n), OXAV_LIST_NULL_ARG);
    EXPECT_EQ(OxavListInsertBefore(nullptr, &n, &n), OXAV_LIST_NULL_ARG);
    // Two different nulls are refused: a valid address holding no list, and no address at all.
    EXPECT_EQ(OxavListDestroy(&none), OXAV_LIST_NULL_ARG);
    EXPECT_EQ(OxavListDestroy(nullptr), OXAV_LIST_NULL_ARG);
}

} // namespace
} // namespace oxav_list_test
