// The disable flag of a device id: the hold it keeps on its state, the limit
// on disables of identities without a column, and the bottom device disabled
// with it.
#include <gtest/gtest.h>

#include <vector>

#include "devid_fixture.h"

namespace devid_disable_test
{

using namespace devidfix;

namespace
{

class DevIdDisableTest : public DevIdPlatformTest
{
protected:
    // Disables the identity through a passing open, as command 106 does.
    static OxsStatus Disable(const OxsDevIdUnion &id, uint32_t value)
    {
        OxsDeviceIdState *state = OxsDeviceIdOpen(&id);
        OxsStatus status = OxsSetDeviceIdDisabled(state, value);
        OxsDeviceIdClose(state);
        return status;
    }
};

TEST_F(DevIdDisableTest, DisablesOfIdentitiesWithoutAColumnAreLimited)
{
    std::vector<OxsDevIdUnion> ids;
    for (uint64_t i = 0; i <= OXS_DEVID_DISABLED_WITHOUT_COLUMN_MAX; i++)
        ids.push_back(MakeId("oxav", 2, 0x1000 + i));
    for (int i = 0; i < OXS_DEVID_DISABLED_WITHOUT_COLUMN_MAX; i++)
        ASSERT_EQ(Disable(ids[i], 1), 0u) << i;
    // Each disable holds its state; one more is refused and leaves no state.
    OxsDeviceIdState *held = OxsDeviceIdFind(&ids[0]);
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(RefCount(held), 2);
    OxsDeviceIdClose(held);
    const OxsDevIdUnion &last = ids.back();
    EXPECT_EQ(Disable(last, 1), OXS_STATUS_BUSY);
    EXPECT_EQ(OxsDeviceIdFind(&last), nullptr);
    EXPECT_TRUE(LogHas("identities without a device are disabled already"));
    // A value that stays non-zero takes no second place.
    EXPECT_EQ(Disable(ids[0], 2), 0u);
    EXPECT_EQ(Disable(last, 1), OXS_STATUS_BUSY);
    // Clearing one gives its place back.
    EXPECT_EQ(Disable(ids[0], 0), 0u);
    EXPECT_EQ(OxsDeviceIdFind(&ids[0]), nullptr);
    EXPECT_EQ(Disable(last, 1), 0u);
    for (size_t i = 1; i < ids.size(); i++)
        ASSERT_EQ(Disable(ids[i], 0), 0u);
}

TEST_F(DevIdDisableTest, AnIdentityWithAColumnIsDisabledAtTheLimitWithItsBottom)
{
    std::vector<OxsDevIdUnion> ids;
    for (uint64_t i = 0; i < OXS_DEVID_DISABLED_WITHOUT_COLUMN_MAX; i++) {
        ids.push_back(MakeId("oxav", 2, 0x2000 + i));
        ASSERT_EQ(Disable(ids.back(), 1), 0u);
    }
    OxsDevIdUnion disk = MakeId("oxav", 2, 0x3000);
    OxsDeviceIdState *state = OxsDeviceIdOpen(&disk);
    ASSERT_EQ(OxsConfigDeviceId(state), 0u);
    ASSERT_EQ(OxsSetDeviceIdDisabled(state, 1), 0u);
    EXPECT_EQ(state->bottom->disableCount, 1);
    EXPECT_EQ(OxsSetDeviceIdDisabled(state, 0), 0u);
    EXPECT_EQ(state->bottom->disableCount, 0);
    ASSERT_EQ(OxsUnconfigDeviceId(state), 0u);
    OxsDeviceIdClose(state);
    for (const OxsDevIdUnion &id : ids)
        ASSERT_EQ(Disable(id, 0), 0u);
}

} // namespace
} // namespace devid_disable_test
