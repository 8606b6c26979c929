// Identity text, disk-signature bytes and the list helpers.
#include "oxav_ident.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace oxav_ident_test
{

namespace
{

// Checks the conversions between bytes and hex text, then the linked list's removal and clearing.
// The list tests share a fixture whose callbacks compare integers by value and record each
// released one in a global vector, so a test can tell which items were let go and in what order.
TEST(IdentityText, WritesTwoUpperCaseDigitsPerByteInByteOrder)
{
    uint8_t zero[64] = {};
    char text[OXS_DEVICE_ID_HEX_CHARS];
    OxsDeviceIdToHex(zero, text);
    EXPECT_EQ(std::string(text), std::string(128, '0'));
    uint8_t id[64] = {0x01, 0xAB};
    // Byte 63 is written at characters 126 and 127, so reading from 126 must give exactly its two
    // digits and then the terminator.
    id[63] = 0xF0;
    OxsDeviceIdToHex(id, text);
    EXPECT_EQ(std::string(text, 4), "01AB");
    EXPECT_EQ(std::string(text + 126), "F0");
}

TEST(IdentityText, EightCharactersGiveFourBytesInEitherCase)
{
    struct Case {
        const char *text;
        uint8_t bytes[4];
    } cases[] = {{"00FF10a0", {0x00, 0xFF, 0x10, 0xA0}}, {"DeadBEEF", {0xDE, 0xAD, 0xBE, 0xEF}}};
    for (const Case &c : cases) {
        uint8_t out[4] = {};
        Wolt_HexToBytes4(c.text, out);
        EXPECT_EQ(std::vector<uint8_t>(out, out + 4), std::vector<uint8_t>(c.bytes, c.bytes + 4)) << c.text;
    }
}

// The release callback receives nothing but the item, so its record has to be global; SetUp
// empties it for each test.
std::vector<int> g_released;

// 0 means equal, and any other result means different; no ordering is implied.
int compare(void *item, void *key)
{
    return *static_cast<int *>(item) == *static_cast<int *>(key) ? 0 : 1;
}

void release(void *item)
{
    g_released.push_back(*static_cast<int *>(item));
}

// The items are members of the fixture and the list holds only pointers to them, so the release
// callback must not free them.
class Lists : public testing::Test
{
protected:
    void SetUp() override
    {
        g_released.clear();
        list = OxavListNew(nullptr, release, compare);
        ASSERT_NE(list, nullptr);
    }
    void TearDown() override { OxavListDestroy(&list); }
    void push(int *item)
    {
        // Zeroed memory gives the node null links before it is handed to the list.
        auto *node = static_cast<OxavListNode *>(calloc(1, sizeof(OxavListNode)));
        node->item = item;
        ASSERT_EQ(OxavListPushBack(list, node), OXAV_LIST_OK);
    }
    OxavList *list = nullptr;
    int items[3] = {1, 2, 2};
};

TEST_F(Lists, RemoveMatchTakesTheFirstEqualItemOnly)
{
    for (int &i : items)
        push(&i);
    int two = 2, nine = 9;
    EXPECT_EQ(OxavListRemoveMatch(list, &two), OXAV_LIST_OK);
    EXPECT_EQ(g_released, std::vector<int>{2});
    EXPECT_EQ(list->count, 2u);
    // The two 2s are equal by value, so the address shows that the earlier one was removed.
    EXPECT_EQ(list->first->next->item, &items[2]);
    EXPECT_EQ(OxavListRemoveMatch(list, &nine), OXAV_LIST_NOT_FOUND);
    EXPECT_EQ(OxavListRemoveMatch(list, nullptr), OXAV_LIST_NULL_ARG);
    EXPECT_EQ(OxavListRemoveMatch(nullptr, &two), OXAV_LIST_NULL_ARG);
    // Without a compare callback there is no way to match, and the call is refused like one with a
    // null argument.
    list->compare = nullptr;
    EXPECT_EQ(OxavListRemoveMatch(list, &two), OXAV_LIST_NULL_ARG);
}

TEST_F(Lists, ClearEmptiesTheListAndKeepsItsHead)
{
    // Clearing an empty list succeeds and releases nothing.
    EXPECT_EQ(OxavListClear(list), OXAV_LIST_OK);
    EXPECT_TRUE(g_released.empty());
    for (int &i : items)
        push(&i);
    EXPECT_EQ(OxavListClear(list), OXAV_LIST_OK);
    // Items are released from first to last, duplicates included.
    EXPECT_EQ(g_released, (std::vector<int>{1, 2, 2}));
    EXPECT_EQ(list->count, 0u);
    EXPECT_EQ(list->first, nullptr);
    EXPECT_EQ(list->last, nullptr);
    EXPECT_EQ(OxavListClear(nullptr), OXAV_LIST_NULL_ARG);
}

} // namespace

} // namespace oxav_ident_test
