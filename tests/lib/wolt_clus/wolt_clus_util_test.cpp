/*
 * Tests that a property list built by the helper can be read back through the resource API, that a
 * binary property is refused, and which errors come back when no cluster is there.
 */
#include "wolt_clus_util.h"

#include "qvwin/resapi.h"
#include "qvwin/winbase.h"

#include <gtest/gtest.h>

namespace wolt_clus_util_test
{
namespace
{

TEST(WoltClusUtil, PropertyListsCarryDwordsAndTextsOnly)
{
    OxavUtilClusProp bad{u"x", CLUSPROP_SYNTAX_LIST_VALUE_BINARY, 0, nullptr};
    PVOID list = nullptr;
    DWORD size = 0;
    EXPECT_EQ(OxavUtilClus_BuildPropList(&bad, 1, &list, &size), 160u);
    OxavUtilClusProp one{u"dev_fault", CLUSPROP_SYNTAX_LIST_VALUE_DWORD, 2, nullptr};
    ASSERT_EQ(OxavUtilClus_BuildPropList(&one, 1, &list, &size), 0u);
    DWORD value = 0;
    EXPECT_EQ(ResUtilFindDwordProperty(list, size, u"dev_fault", &value), 0u);
    EXPECT_EQ(value, 2u);
    // The built list belongs to the caller, who frees it with LocalFree.
    LocalFree(list);
}

TEST(WoltClusUtil, WithoutAClusterTheCallsFailWithTheClusterError)
{
    LPWSTR name = nullptr;
    EXPECT_NE(OxavUtilClus_GetNodeNameById(u"1", &name), 0u);
    EXPECT_EQ(name, nullptr);
    // Starts at 9 so that the 0 below proves a failed call still resets the state.
    DWORD state = 9;
    EXPECT_NE(OxavUtilClus_GetCsvState(u"Cluster Disk 1", &state), 0u);
    EXPECT_EQ(state, 0u);
    EXPECT_EQ(OxavUtilClus_FindDiskResourceByDevice("c1t2d3", &name), 87u);
}

} // namespace
} // namespace wolt_clus_util_test
