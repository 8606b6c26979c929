/*
 * Checks the cluster helpers in two ways: property lists and entries are built and then inspected,
 * and calls that need a cluster are made without one. A built list is read both as raw bytes and
 * through the resource utilities, which shows that its layout is the one they expect. Lists,
 * entries and strings handed out are released with LocalFree by the test.
 */
#include "oxav_util_clus.h"

#include "qvwin/resapi.h"
#include "qvwin/winbase.h"

#include <cstring>
#include <gtest/gtest.h>

namespace oxav_util_clus_test
{
namespace
{

TEST(OxavUtilClus, PropertyListsCarryDwordsAndTextsOnly)
{
    struct Case {
        DWORD syntax;
        DWORD want;
    } cases[] = {{CLUSPROP_SYNTAX_LIST_VALUE_BINARY, 160},
                 {CLUSPROP_SYNTAX_LIST_VALUE_MULTI_SZ, 160},
                 {CLUSPROP_SYNTAX_LIST_VALUE_DWORD, 0},
                 {CLUSPROP_SYNTAX_LIST_VALUE_SZ, 0}};
    for (const Case &c : cases) {
        // Number and text are both filled in, so the syntax alone decides between success and 160.
        // A refused list stays null, which LocalFree accepts.
        OxavUtilClusProp prop{u"dev_fault", c.syntax, 2, u"x"};
        PVOID list = nullptr;
        DWORD size = 0;
        EXPECT_EQ(OxavUtilClus_BuildPropList(&prop, 1, &list, &size), c.want) << std::hex << c.syntax;
        EXPECT_EQ(list != nullptr, c.want == 0);
        LocalFree(list);
    }
}

TEST(OxavUtilClus, ABuiltListIsReadBackByTheResourceUtilities)
{
    OxavUtilClusProp props[] = {{u"mig_state", CLUSPROP_SYNTAX_LIST_VALUE_DWORD, 3, nullptr},
                                {u"mig_handle", CLUSPROP_SYNTAX_LIST_VALUE_SZ, 0, u"17"}};
    PVOID list = nullptr;
    DWORD size = 0;
    ASSERT_EQ(OxavUtilClus_BuildPropList(props, 2, &list, &size), 0u);
    DWORD count = 0;
    // A property list begins with its number of properties as a DWORD.
    std::memcpy(&count, list, 4);
    EXPECT_EQ(count, 2u);
    DWORD state = 0;
    EXPECT_EQ(ResUtilFindDwordProperty(list, size, u"mig_state", &state), 0u);
    EXPECT_EQ(state, 3u);
    LPWSTR handle = nullptr;
    EXPECT_EQ(ResUtilFindSzProperty(list, size, u"mig_handle", &handle), 0u);
    EXPECT_EQ(std::u16string(handle), u"17");
    LocalFree(handle);
    LocalFree(list);
}

TEST(OxavUtilClus, BadArgumentsOfAListAre87)
{
    OxavUtilClusProp prop{u"x", CLUSPROP_SYNTAX_LIST_VALUE_DWORD, 1, nullptr};
    // An output pointer that is not null on entry is refused as well, and must come back
    // unchanged.
    PVOID list = nullptr, given = &prop;
    DWORD size = 0;
    EXPECT_EQ(OxavUtilClus_BuildPropList(nullptr, 1, &list, &size), 87u);
    EXPECT_EQ(OxavUtilClus_BuildPropList(&prop, 1, &list, nullptr), 87u);
    EXPECT_EQ(OxavUtilClus_BuildPropList(&prop, 1, &given, &size), 87u);
    EXPECT_EQ(given, &prop);
}

TEST(OxavUtilClus, AnEntryPadsItsNameAndValueToFourBytes)
{
    DWORD value = 7, size = 0;
    auto *entry = static_cast<uint8_t *>(
        OxavUtilClus_BuildPropEntry(u"abc", CLUSPROP_SYNTAX_LIST_VALUE_DWORD, 4, &value, &size));
    ASSERT_NE(entry, nullptr);
    // Name syntax and length, 8 bytes of name, value syntax and length, the value, the end mark.
    EXPECT_EQ(size, 8u + 8u + 8u + 4u + 4u);
    DWORD word = 0;
    std::memcpy(&word, entry + 4, 4);
    EXPECT_EQ(word, 8u);
    std::memcpy(&word, entry + 16, 4);
    EXPECT_EQ(word, DWORD(CLUSPROP_SYNTAX_LIST_VALUE_DWORD));
    std::memcpy(&word, entry + 24, 4);
    EXPECT_EQ(word, 7u);
    LocalFree(entry);
}

TEST(OxavUtilClus, WithoutAClusterTheCallsFailWithTheClusterError)
{
    LPWSTR name = nullptr;
    EXPECT_NE(OxavUtilClus_GetNodeNameById(u"1", &name), 0u);
    EXPECT_EQ(name, nullptr);
    // Preset to 9 so that the 0 below proves the failing call cleared it.
    DWORD state = 9;
    EXPECT_NE(OxavUtilClus_GetCsvState(u"Cluster Disk 1", &state), 0u);
    EXPECT_EQ(state, 0u);
    EXPECT_EQ(OxavUtilClus_FindDiskResourceByDevice("c1t2d3", &name), 87u);
    EXPECT_NE(OxavUtilClus_RegisterDavoType(), 0u);
    EXPECT_EQ(OxavUtilClus_CreateDavoResource(u"DAVO x", u"g"), nullptr);
    // Any non-null value will do here; the pointer is not read through afterwards.
    LPWSTR id = reinterpret_cast<LPWSTR>(&state);
    EXPECT_EQ(OxavUtilClus_GetNodeId(nullptr, u"NODEA", &id), 87u);
    BOOL excluded = FALSE;
    EXPECT_EQ(OxavUtilClus_IsNodeExcluded(nullptr, u"NODEA", 1, &excluded), 87u);
}

} // namespace
} // namespace oxav_util_clus_test
