/*
 * Checks the cluster registry calls on values, keys and whole trees. Each test starts from a
 * TempClusterKey, whose directory also lets open_registry_key and delete_registry_tree reach the
 * same tree by path. What is written through one handle is then read, listed or found deleted
 * through another, with names in varying letter case.
 */
#include "cluster_test_key.h"

#include "qvwin/winerror.h"

#include <gtest/gtest.h>

TEST(ClusterRegistry, ValuesRoundTripAndReportTheirSize)
{
    TempClusterKey t;
    DWORD v = 7;
    ASSERT_EQ(ClusterRegSetValue(t.key(), u"Count", REG_DWORD, reinterpret_cast<BYTE *>(&v), 4), 0u);
    // Two bytes are too few for a DWORD. The first query must answer ERROR_MORE_DATA and raise
    // size to 4, and the second then passes that size as its room.
    DWORD type = 0, got = 0, size = 2;
    EXPECT_EQ(ClusterRegQueryValue(t.key(), u"count", &type, reinterpret_cast<BYTE *>(&got), &size),
              ERROR_MORE_DATA);
    EXPECT_EQ(size, 4u);
    ASSERT_EQ(ClusterRegQueryValue(t.key(), u"COUNT", &type, reinterpret_cast<BYTE *>(&got), &size), 0);
    EXPECT_EQ(type, static_cast<DWORD>(REG_DWORD));
    EXPECT_EQ(got, 7u);
    EXPECT_EQ(ClusterRegDeleteValue(t.key(), u"Count"), 0u);
    EXPECT_EQ(ClusterRegQueryValue(t.key(), u"Count", &type, nullptr, &size), ERROR_FILE_NOT_FOUND);
}

TEST(ClusterRegistry, KeysOpenFromAnyHandleOfTheSameTree)
{
    // The empty path opens the root of the tree, so that paths given to t.key() and to
    // open_registry_key start at the same place.
    TempClusterKey t("");
    HKEY created = nullptr, opened = nullptr;
    DWORD disposition = 0;
    ASSERT_EQ(
        ClusterRegCreateKey(t.key(), u"Groups\\Disks", 0, KEY_ALL_ACCESS, nullptr, &created, &disposition),
        0);
    EXPECT_EQ(disposition, static_cast<DWORD>(REG_CREATED_NEW_KEY));
    DWORD v = 3;
    ASSERT_EQ(ClusterRegSetValue(created, u"State", REG_DWORD, reinterpret_cast<BYTE *>(&v), 4), 0u);
    // This handle comes from the directory and not from t.key(), and must still see the value
    // written through created.
    ASSERT_EQ(qv::cluster::open_registry_key(t.dir(), "groups\\DISKS", false, &opened), 0);
    WCHAR name[8];
    // The length counts characters on the way in, with room for the terminator: "State" needs 6 of
    // the 8.
    DWORD length = 8, type = 0, size = 4, got = 0;
    ASSERT_EQ(ClusterRegEnumValue(opened, 0, name, &length, &type, reinterpret_cast<BYTE *>(&got), &size),
              0u);
    EXPECT_EQ(std::u16string(name), u"State");
    EXPECT_EQ(got, 3u);
    // The call before left the length of the name here, so the room is set again.
    length = 8;
    EXPECT_EQ(ClusterRegEnumValue(opened, 1, name, &length, &type, nullptr, nullptr),
              static_cast<DWORD>(ERROR_NO_MORE_ITEMS));
    HKEY missing = nullptr;
    EXPECT_EQ(ClusterRegOpenKey(t.key(), u"Groups\\Missing", KEY_READ, &missing), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(missing, nullptr);
    EXPECT_EQ(ClusterRegCloseKey(created), 0);
    EXPECT_EQ(ClusterRegCloseKey(opened), 0);
    EXPECT_EQ(ClusterRegCloseKey(nullptr), ERROR_INVALID_HANDLE);
}

TEST(ClusterRegistry, ATreeIsDeletedWholeAndAMissingOneIsNoError)
{
    TempClusterKey t("Resources\\T\\Parameters");
    HKEY deeper = nullptr;
    ASSERT_EQ(ClusterRegCreateKey(t.key(), u"Deeper\\Still", 0, KEY_ALL_ACCESS, nullptr, &deeper, nullptr),
              0);
    DWORD v = 1;
    ASSERT_EQ(ClusterRegSetValue(deeper, u"V", REG_DWORD, reinterpret_cast<BYTE *>(&v), 4), 0u);
    ASSERT_EQ(ClusterRegSetValue(t.key(), u"P", REG_DWORD, reinterpret_cast<BYTE *>(&v), 4), 0u);
    HKEY sibling = nullptr;
    // A sibling beside T shows later that the deletion stops at the tree it was given.
    ASSERT_EQ(qv::cluster::open_registry_key(t.dir(), "Resources\\U", true, &sibling), 0);
    ClusterRegCloseKey(sibling);

    // The cases run in this order on one tree: the first deletes T, the second finds it gone and
    // still succeeds, and the empty path, which would mean the whole registry, is refused.
    struct Case {
        const char *path;
        LONG want;
    } cases[] = {
        {"resources\\t", ERROR_SUCCESS}, {"Resources\\T", ERROR_SUCCESS}, {"", ERROR_INVALID_PARAMETER}};
    for (const Case &c : cases)
        EXPECT_EQ(qv::cluster::delete_registry_tree(t.dir(), c.path), c.want) << c.path;
    HKEY out = nullptr;
    EXPECT_EQ(qv::cluster::open_registry_key(t.dir(), "Resources\\T", false, &out), ERROR_FILE_NOT_FOUND);
    // The handle was opened before the deletion and stays open across it; a write through it must
    // fail and not bring the key back.
    EXPECT_EQ(ClusterRegSetValue(deeper, u"V", REG_DWORD, reinterpret_cast<BYTE *>(&v), 4),
              static_cast<DWORD>(ERROR_KEY_DELETED))
        << "an open handle of the tree sees it gone";
    ClusterRegCloseKey(deeper);
    ASSERT_EQ(qv::cluster::open_registry_key(t.dir(), "Resources\\U", false, &out), 0) << "the sibling stays";
    ClusterRegCloseKey(out);
}
