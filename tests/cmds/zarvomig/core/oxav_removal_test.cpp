// The in-use test without a machine: missing arguments are refused before
// anything is sent or locked.
#include "oxav_removal.h"

#include "oxav_mpapi/mpapi_status.h"

#include <gtest/gtest.h>

namespace oxav_removal_test
{

namespace
{

// Each row or call leaves out one required pointer, or the flag pointer where that is the output,
// and expects -2.
TEST(InUse, MissingArgumentsAreInvalidAndLeaveTheFlagAlone)
{
    // Both objects are only zeroed and no connection is opened, so a call that went past its
    // argument check would have no device to work on.
    DsmHandle connection = {};
    OxsDevIdUnion id = {};
    WCHAR *instance = nullptr;
    int32_t inUse = 0;
    struct Case {
        const char *what;
        int (*call)(DsmHandle *, const OxsDevIdUnion *, int32_t *, uint32_t *);
        DsmHandle *connection;
        const OxsDevIdUnion *identity;
        int32_t *inUse;
    } cases[] = {
        {"removal test, no connection", platf_OxavCoreIsDeviceInUse, nullptr, &id, &inUse},
        {"removal test, no identity", platf_OxavCoreIsDeviceInUse, &connection, nullptr, &inUse},
        {"identity test, no identity", platf_OxavCoreDeviceIdInUse, nullptr, nullptr, &inUse},
        {"identity test, no flag", platf_OxavCoreDeviceIdInUse, nullptr, &id, nullptr},
    };
    // The error and the flag are reset for each row, so a value left by the row before cannot
    // satisfy the checks. An error of 0 that stays 0 fails the comparison with
    // MPAPI_ERR_INVALID_ARG.
    for (const Case &c : cases) {
        uint32_t error = 0;
        inUse = 0;
        EXPECT_EQ(c.call(c.connection, c.identity, c.inUse, &error), -2) << c.what;
        EXPECT_EQ(error, static_cast<uint32_t>(MPAPI_ERR_INVALID_ARG)) << c.what;
        EXPECT_EQ(inUse, 0) << c.what;
    }
    // From here on only the return value is compared, with one call for each pointer left out.
    uint32_t error = 0;
    EXPECT_EQ(platf_OxavCoreFindPseudoDisk(nullptr, &id, &instance, &error), -2);
    EXPECT_EQ(platf_OxavCoreFindPseudoDisk(&connection, &id, nullptr, &error), -2);
    EXPECT_EQ(platf_OxavCoreDeviceInUse(nullptr, &inUse, &error), -2);
    EXPECT_EQ(platf_OxavCoreGroupInUse(nullptr, 1, nullptr, &error), -2);
    GroupStatsHeader group = {};
    EXPECT_EQ(Oxav_GetGroupStats(&connection, nullptr, nullptr, nullptr, &error), -2);
    EXPECT_EQ(Oxav_GetGroupStats(nullptr, &group, nullptr, nullptr, &error), -2);
}

} // namespace

} // namespace oxav_removal_test
