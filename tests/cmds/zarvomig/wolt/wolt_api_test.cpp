// The operations' checks that come before any device: the throttle block
// each technology allows and a missing handle.
#include "wolt_api.h"

#include "temp_machine.h"
#include "wolt_db.h"

#include <stdlib.h>

namespace wolt_api_test
{

namespace
{

// Runs argument checks that need no working device. A table feeds throttle blocks to
// WoltApi_CheckThrottleOptions, with an environment variable present for some rows. The operations
// are then called without a handle, and WoltApi_Setup with arguments it must turn down. The last
// test uses a temporary machine on which setup fails while the caller has the database open. A
// refusal is result 100, and where a detail code is checked it is 2.
TEST(WoltApi, EachTechnologyAllowsItsThrottleOptions)
{
    struct Case {
        int32_t tech;
        MigCliThrottleBlock block;
        const char *allow; // environment variable set for the case
        uint32_t result;
    } cases[] = {
        {WOLT_TECH_TEST, {MIG_THROTTLE_VALUE, 9, 0, 0}, nullptr, 0},
        {WOLT_TECH_TEST, {MIG_THROTTLE_VALUE, 10, 0, 0}, nullptr, 100},
        {WOLT_TECH_TEST, {MIG_THROTTLE_VALUE, -1, 0, 0}, nullptr, 100},
        {WOLT_TECH_MALV, {MIG_THROTTLE_VALUE, 3, 0, 0}, nullptr, 100},
        {WOLT_TECH_FABRIMOVE, {MIG_THROTTLE_SUSPEND, 0, 5, 0}, nullptr, 0},
        {WOLT_TECH_FABRIMOVE, {MIG_THROTTLE_SUSPEND, 0, 0, 0}, nullptr, 100},
        {WOLT_TECH_TEST, {MIG_THROTTLE_SUSPEND, 0, 5, 0}, nullptr, 100},
        {WOLT_TECH_TEST, {MIG_THROTTLE_SUSPEND, 0, 5, 0}, "DAVO_ALLOW_SUSPEND_TIME", 0},
        {WOLT_TECH_HOSTCOPY, {MIG_THROTTLE_RATE, 0, 0, 10}, nullptr, 100},
        {WOLT_TECH_HOSTCOPY, {MIG_THROTTLE_RATE, 0, 0, 10}, "DAVO_ALLOW_RATE", 0},
        {WOLT_TECH_TSL, {MIG_THROTTLE_RATE, 0, 0, 10}, "DAVO_ALLOW_RATE", 100},
    };
    for (const Case &c : cases) {
        // The variable is present for this one case. The same TEST suspend block gives 100 in the
        // row without it and 0 in the row with it.
        if (c.allow)
            setenv(c.allow, "", 1);
        EXPECT_EQ(WoltApi_CheckThrottleOptions(c.tech, &c.block), c.result)
            << c.tech << " flags " << c.block.flags << (c.allow ? c.allow : "");
        // Removed before the next row, which would otherwise run under this row's permission.
        if (c.allow)
            unsetenv(c.allow);
    }
    EXPECT_EQ(WoltApi_CheckThrottleOptions(WOLT_TECH_TEST, nullptr), 100u);
}

TEST(WoltApi, AMissingHandleIsAnInvalidArgument)
{
    using Operation = uint32_t (*)(const uint32_t *, uint32_t *);
    for (Operation operation :
         {Operation(WoltApi_Sync), Operation(WoltApi_SelectSource), Operation(WoltApi_SelectTarget),
          Operation(WoltApi_Commit), Operation(WoltApi_Recover), Operation(WoltApi_Abort)}) {
        // Starts at 0 for each operation, so a 2 afterwards was written by this very call.
        uint32_t code = 0;
        EXPECT_EQ(operation(nullptr, &code), 100u);
        EXPECT_EQ(code, 2u);
    }
    uint32_t code = 0;
    EXPECT_EQ(WoltApi_Cleanup(nullptr, 0, 0, &code), 100u);
    EXPECT_EQ(code, 2u);
    MigCliSetupParams params = {};
    uint32_t handle = 0;
    // Setup arguments a technology does not take are refused before any
    // device is looked at.
    params.thin = 1;
    EXPECT_EQ(WoltApi_Setup(WOLT_TECH_KALCLONE, "a", "b", &params, &handle, &code), 100u);
    EXPECT_EQ(code, 2u);
    // Clears thin again, so that excludedNodes is the one argument left that can cause the
    // refusal.
    params = {};
    params.excludedNodes = 1;
    EXPECT_EQ(WoltApi_Setup(WOLT_TECH_TEST, "a", "b", &params, &handle, &code), 100u);
    EXPECT_EQ(code, 2u);
    EXPECT_EQ(WoltApi_Setup(WOLT_TECH_TEST, nullptr, "b", &params, &handle, &code), 100u);
}

class WoltApiDb : public woltfix::TempMachine
{
};

TEST_F(WoltApiDb, AFailedSetupLeavesTheCallersOpenOfTheDatabase)
{
    uint32_t err = 0;
    ASSERT_EQ(Wolt_DbOpen(&err), 0u) << err;
    MigCliSetupParams params = {};
    uint32_t handle = 0, code = 0;
    // No kernel runs for this machine: the devices cannot be identified.
    EXPECT_NE(WoltApi_Setup(WOLT_TECH_TEST, "harddisk1", "harddisk2", &params, &handle, &code), 0u);
    // The caller's single open must survive: 0 would mean the failed setup closed it too, 2 that
    // setup left an open of its own behind.
    EXPECT_EQ(g_umdOpenCount, 1);
    EXPECT_NE(g_umdTable.db, nullptr);
}

} // namespace

} // namespace wolt_api_test
