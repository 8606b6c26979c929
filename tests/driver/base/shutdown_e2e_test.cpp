// Shutdown of a booted machine after disables (command 106) of identities no
// disk has: they are counted against their limit, and the states they hold
// go at shutdown, which is clean. simsan and simhost go down with the suite.
#include "windows/machine_fixture.h"

#include "oxav_mpapi/iocmd.h"

#include <cstring>

namespace shutdown_e2e_test
{

namespace
{

constexpr const char *kHost = "SHUTHOST";
// Disables of identities without a device that the driver holds at most.
constexpr uint32_t kDisabledWithoutDeviceMax = 64;

class ShutdownMachine : public machinefix::BootedMachine
{
protected:
    static void SetUpTestSuite() { Boot(kHost); }
    static void TearDownTestSuite() { Halt(); }

    uint32_t Flag(uint32_t command, uint32_t tag, uint32_t *value)
    {
        DeviceIdFlagRecord record{};
        record.identity = machinefix::OwnIdentity(tag);
        record.value = *value;
        uint32_t status = machinefix::Iocmd(control_, "oxav", command, &record, sizeof record);
        *value = record.value;
        return status;
    }
    uint32_t Disable(uint32_t tag, uint32_t value) { return Flag(OXS_IOCMD_SET_DEVICE_FLAG, tag, &value); }
};

TEST_F(ShutdownMachine, DisablesOfIdentitiesNoDiskHasAreLimitedAndGoAtShutdown)
{
    const uint32_t limit = kDisabledWithoutDeviceMax;
    for (uint32_t tag = 0; tag < limit; tag++)
        ASSERT_EQ(Disable(tag, 1), 0u) << tag;
    EXPECT_EQ(Disable(limit, 1), OXS_STATUS_BUSY);
    EXPECT_EQ(Disable(0, 0), 0u);
    EXPECT_EQ(Disable(limit, 1), 0u);
    uint32_t value = 0;
    EXPECT_EQ(Flag(OXS_IOCMD_GET_DEVICE_FLAG, limit, &value), 0u);
    EXPECT_EQ(value, 1u);

    ShutDownClean();
}

} // namespace
} // namespace shutdown_e2e_test
