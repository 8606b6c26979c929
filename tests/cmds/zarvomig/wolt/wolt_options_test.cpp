// The engine's build options: the tool's build with every option off, the
// resource library's with every one on, and the check-only flag of a swap
// of the device-mapping records under each.
#include "wolt_options.h"

#include <gtest/gtest.h>

namespace wolt_options_test
{
namespace
{

TEST(WoltOptions, OnlyTheToolsBuildLeavesTheRecordsToACheck)
{
    struct Case {
        const WoltBuildOptions *build;
        int wanted, checkOnly;
    } cases[] = {{nullptr, 1, 1},
                 {nullptr, 0, 0},
                 {&g_woltResourceLibraryBuild, 1, 0},
                 {&g_woltResourceLibraryBuild, 0, 0}};
    for (const Case &c : cases) {
        Wolt_SelectBuild(c.build);
        EXPECT_EQ(Wolt_SwapRecordsCheckOnly(c.wanted), c.checkOnly) << (c.build ? "library" : "tool");
    }
    Wolt_SelectBuild(nullptr);
}

TEST(WoltOptions, TheLibrarysBuildSelectsEveryDifference)
{
    EXPECT_EQ(g_woltBuildOptions.swapRecordsAlways + g_woltBuildOptions.cleanupWithoutForce +
                  g_woltBuildOptions.scrubReadsKeptOnly + g_woltBuildOptions.dbWritesReplace,
              0);
    Wolt_SelectBuild(&g_woltResourceLibraryBuild);
    EXPECT_EQ(g_woltBuildOptions.swapRecordsAlways, 1);
    EXPECT_EQ(g_woltBuildOptions.cleanupWithoutForce, 1);
    EXPECT_EQ(g_woltBuildOptions.scrubReadsKeptOnly, 1);
    EXPECT_EQ(g_woltBuildOptions.dbWritesReplace, 1);
    Wolt_SelectBuild(nullptr);
    EXPECT_EQ(g_woltBuildOptions.dbWritesReplace, 0);
}

} // namespace
} // namespace wolt_options_test
