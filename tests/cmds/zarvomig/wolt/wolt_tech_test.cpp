// The technology tables and the TEST technology's answers from the
// environment.
#include "wolt_hostcopy.h"
#include "wolt_tech.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

namespace wolt_tech_test
{

namespace
{

// The first test fetches operation tables by technology number; the others call the TEST
// technology's setup and query directly. Those two take their answers from environment variables,
// which belong to the whole process, so each case sets or removes the ones it depends on and each
// test removes them at its end.
TEST(WoltTech, OnlyTypesWithATableAreFetched)
{
    struct Case {
        int32_t type;
        uint32_t result;
        uint32_t detail;
    } cases[] = {{7, 0, 0}, {5, 0, 0}, {6, 100, 11}, {0, 100, 11}, {42, 100, 11}};
    for (const Case &c : cases) {
        WoltTechOps ops;
        uint32_t detail = 99;
        EXPECT_EQ(WoltTech_GetOps(c.type, &ops, &detail), c.result) << c.type;
        EXPECT_EQ(detail, c.detail) << c.type;
        // The struct was not initialised here, so the null entries show that a refused type clears
        // it rather than leaving it untouched.
        if (c.result != 0) {
            EXPECT_EQ(ops.setup, nullptr);
            EXPECT_EQ(ops.query, nullptr);
        }
    }
    WoltTechOps test;
    // The detail pointer may be null when the caller does not want the code.
    ASSERT_EQ(WoltTech_GetOps(7, &test, nullptr), 0u);
    EXPECT_EQ(test.setup, WoltTest_Setup);
    EXPECT_EQ(test.query, WoltTest_Query);
    // A table can have empty entries: TEST has a step after setup but no copy start and no error
    // text, so an entry needs a null check before it is called.
    EXPECT_NE(test.afterSetup, nullptr);
    EXPECT_EQ(test.startCopy, nullptr);
    EXPECT_EQ(test.errorText, nullptr);
    // HostCopy's is the host-copy technology's own table.
    WoltTechOps hostCopy, expected;
    ASSERT_EQ(WoltTech_GetOps(5, &hostCopy, nullptr), 0u);
    WoltHostCopy_GetOps(&expected);
    // Comparing the bytes of the whole struct covers each entry without naming it.
    EXPECT_EQ(memcmp(&hostCopy, &expected, sizeof hostCopy), 0);
    EXPECT_NE(hostCopy.startCopy, nullptr);
}

TEST(WoltTest, SetupAnswersFlagsByThePresenceOfTheVariables)
{
    // Each variable clears one bit of 3 when it exists, whatever its value: cloning off leaves 2
    // and cleanup off leaves 1. An empty string and "0" therefore count as set.
    struct Case {
        const char *cloningOff;
        const char *cleanupOff;
        uint32_t flags;
    } cases[] = {{nullptr, nullptr, 3}, {"", nullptr, 2}, {nullptr, "", 1}, {"0", "0", 0}};
    for (const Case &c : cases) {
        c.cloningOff ? setenv("WOLT_SHIM_CLONING_OFF", c.cloningOff, 1) : unsetenv("WOLT_SHIM_CLONING_OFF");
        c.cleanupOff ? setenv("WOLT_SHIM_CLEANUP_OFF", c.cleanupOff, 1) : unsetenv("WOLT_SHIM_CLEANUP_OFF");
        uint32_t flags = 0, detail = 9;
        void *area = nullptr;
        int32_t length = 0;
        ASSERT_EQ(WoltTest_Setup("harddisk1", "harddisk2", nullptr, nullptr, nullptr, &flags, &area, &length,
                                 &detail),
                  0u);
        EXPECT_EQ(flags, c.flags);
        // The area holds the source name at offset 0 and the target name at offset 80. Setup
        // allocates it and the caller frees it.
        ASSERT_EQ(length, 160);
        EXPECT_STREQ(static_cast<char *>(area), "harddisk1");
        EXPECT_STREQ(static_cast<char *>(area) + 80, "harddisk2");
        free(area);
    }
    unsetenv("WOLT_SHIM_CLONING_OFF");
    unsetenv("WOLT_SHIM_CLEANUP_OFF");
}

TEST(WoltTest, QueryReadsThePercentAsStrtoulDoes)
{
    // The base follows the prefix: 0x32 is 3 * 16 + 2 = 50 and 062 is octal, 6 * 8 + 2 = 50. With
    // no variable the copy counts as complete, and with ask at 0 the value 10 is not reported.
    struct Case {
        const char *value;
        int ask;
        int32_t percent;
    } cases[] = {{nullptr, 1, 100}, {"0x32", 1, 50}, {"062", 1, 50}, {"10", 1, 10}, {"10", 0, 0}};
    for (const Case &c : cases) {
        c.value ? setenv("WOLT_SHIM_PCT_INSYNC", c.value, 1) : unsetenv("WOLT_SHIM_PCT_INSYNC");
        WoltQueryResult result = {};
        uint32_t detail = 9;
        EXPECT_EQ(WoltTest_Query(nullptr, c.ask, &result, &detail), 0u);
        EXPECT_EQ(result.percent, c.percent) << (c.value ? c.value : "unset");
        EXPECT_EQ(result.throttle, -1);
    }
    unsetenv("WOLT_SHIM_PCT_INSYNC");
}

} // namespace

} // namespace wolt_tech_test
