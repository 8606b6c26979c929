// The query library's device exports before anything is sent: the version,
// the iterator, and the arguments refused.
#include "oxav_mp/oxavmp.h"

#include <gtest/gtest.h>

namespace oxavmp_devices_test
{

namespace
{

// Calls the query library's device exports directly and checks the return value together with the
// status word each call leaves. The first test makes its calls between oxavmp_Init and
// oxavmp_Fini, the second without a successful Init of its own. In the second, a properly
// initialised iterator and valid outputs are the starting point, and the arguments are then
// spoiled in turn.
TEST(OxavmpDevices, VersionAndIteratorStart)
{
    int status = 1;
    EXPECT_EQ(oxavmp_Init(&status), 0);
    EXPECT_EQ(status, 0);
    oxavmp_Version_t version;
    // With the fill at 0xFF, the zero minor number and the zero last reserved byte have to come
    // from the call.
    memset(&version, 0xFF, sizeof version);
    EXPECT_EQ(oxavmp_GetVersion(&version, &status), 0);
    EXPECT_EQ(version.major, 1u);
    EXPECT_EQ(version.minor, 0u);
    EXPECT_EQ(version.reserved[15], 0);
    EXPECT_EQ(oxavmp_GetVersion(nullptr, &status), 1);
    EXPECT_EQ(static_cast<uint32_t>(status), 0x0EBAD001u);
    oxavmp_LogicalDevIter_t iter;
    memset(&iter, 0x55, sizeof iter);
    EXPECT_EQ(oxavmp_InitLogicalDevIter(&iter, &status), 0);
    EXPECT_EQ(iter.instance, 0u);
    EXPECT_STREQ(iter.module, "Mp");
    EXPECT_EQ(oxavmp_Fini(&status), 0);
}

TEST(OxavmpDevices, RefusedArgumentsAndANullStatus)
{
    oxavmp_LogicalDevIter_t iter;
    int status = 0;
    oxavmp_InitLogicalDevIter(&iter, &status);
    int number = 0;
    char name[OXAVMP_PSEUDO_NAME_BYTES];
    uint32_t paths[4];
    uint64_t count = 4;
    EXPECT_EQ(oxavmp_GetNextLogicalDev(&iter, nullptr, name, paths, &count, &status), 1);
    EXPECT_EQ(static_cast<uint32_t>(status), 0x0EBAD001u);
    // number is valid from here on, so the module name is what earns the refusal.
    strcpy(iter.module, "Mpx");
    EXPECT_EQ(oxavmp_GetNextLogicalDev(&iter, &number, name, paths, &count, &status), 1);
    EXPECT_EQ(static_cast<uint32_t>(status), 0x0EBAD001u) << "a module outside the four";
    // The lookup by instance refuses the same name with 0x0EBAD000, where the iterator gave
    // 0x0EBAD001.
    EXPECT_EQ(oxavmp_GetLogicalDevByDevInstance(0, "Mpx", &number, name, paths, &count, &status), 1);
    EXPECT_EQ(static_cast<uint32_t>(status), 0x0EBAD000u);
    EXPECT_EQ(oxavmp_GetPathInfo(0, "Mp", nullptr, &status), 1);
    EXPECT_EQ(static_cast<uint32_t>(status), 0x0EBAD001u);

    // Without a status nothing is done.
    EXPECT_EQ(oxavmp_Init(nullptr), 1);
    EXPECT_EQ(oxavmp_GetVersion(nullptr, nullptr), 1);
    EXPECT_EQ(oxavmp_InitLogicalDevIter(&iter, nullptr), 1);
    // A successful start would have put "Mp" back, so "Mpx" shows the iterator was left alone.
    EXPECT_STREQ(iter.module, "Mpx");
    EXPECT_EQ(oxavmp_Fini(nullptr), 1);
}

} // namespace

} // namespace oxavmp_devices_test
