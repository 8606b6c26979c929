// Device names without a driver: controller/target/disk names in any case,
// illegal names with their message, and path names of user device numbers.
#include "pn/oxazarpn.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace pn_names_test
{

namespace
{

TEST(PnNames, ControllerTargetDiskNamesInAnyCaseGiveTheirNumber)
{
    for (const char *name : {"c1t0d3", "C1T0D3", "c1T0d3"}) {
        int userDevice = 0;
        EXPECT_EQ(oxavPnDevName2UserDev(name, &userDevice), 0) << name;
        EXPECT_EQ(static_cast<uint32_t>(userDevice), 0x80010003u) << name;
    }
    int userDevice = 0;
    ASSERT_EQ(oxavPnDevName2UserDev("c32767t255d255", &userDevice), 0);
    EXPECT_EQ(static_cast<uint32_t>(userDevice), 0xFFFFFFFFu);
}

TEST(PnNames, AnIllegalNameIsPrintedAndFails)
{
    // Numbers beyond their bit fields, trailing text and negative disks are
    // not device names either.
    for (const char *name : {"disk5", "c1t0", "c32768t0d0", "c1t256d0", "c1t0d3x", "harddisk", "harddisk-1",
                             "HARDDISK5a", "\\\\.\\PHYSICALDRIVE"}) {
        testing::internal::CaptureStderr();
        int userDevice = 77;
        EXPECT_EQ(oxavPnDevName2UserDev(name, &userDevice), 1) << name;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), std::string("Illegal device: ") + name + "\n");
        EXPECT_EQ(userDevice, 77) << name;
    }
}

TEST(PnNames, PathNamesOfUserDeviceNumbers)
{
    struct Case {
        uint32_t userDevice;
        const char *name;
    };
    const Case cases[] = {
        {0x80010003u, "c1t0d3"},
        {0xFFFFFFFFu, "c32767t255d255"},
        {5, "\\\\.\\PHYSICALDRIVE5"},
        {0x4005, "\\\\.\\PHYSICALDRIVE5"},
        {0x7FFFFFFF, "\\\\.\\PHYSICALDRIVE2147467263"},
    };
    for (const Case &c : cases) {
        char name[OXAV_PN_VOLUME_NAME_BYTES] = {};
        EXPECT_EQ(oxavPnMakePathName(static_cast<int>(c.userDevice), name), 0);
        EXPECT_STREQ(name, c.name) << std::hex << c.userDevice;
    }
}

} // namespace

} // namespace pn_names_test
