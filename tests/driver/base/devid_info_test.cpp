// The device-id information command: selection by identity, index and user
// device number, the reported fields, and its refusals.
#include <gtest/gtest.h>

#include "devid_fixture.h"

namespace devid_info_test
{

using namespace devidfix;

namespace
{

// What the pathInUse hook answers. SetUp puts it back to 0 before each test, so a test that wants
// a path in use sets it in its own body.
int32_t inUseAnswer;
int32_t PathInUse(OxsDeviceIdState *)
{
    return inUseAnswer;
}

class DevIdInfoTest : public DevIdPlatformTest
{
protected:
    // The base set-up goes first, so the pathInUse hook put in here is the one that stands when
    // the tests run.
    static void SetUpTestSuite()
    {
        DevIdPlatformTest::SetUpTestSuite();
        zarvoPlatformHooks.pathInUse = PathInUse;
    }
    void SetUp() override
    {
        inUseAnswer = 0;
        DevIdPlatformTest::SetUp();
    }
    // Leaves the index as the only selector: the zeroed identity has an empty owner, and userDev
    // has to be set to none by hand because a plain zero would name user device 0.
    static OxsDeviceIdInfo ByIndex(int32_t index)
    {
        OxsDeviceIdInfo info{};
        info.index = index;
        info.userDev = ZARVO_USER_DEV_NONE;
        return info;
    }
};

TEST_F(DevIdInfoTest, ARecordOfAnotherSizeIsRefused)
{
    OxsDeviceIdInfo info = ByIndex(0);
    // The two sizes lie on either side of 120, so the check has to be for an exact match; a
    // minimum would let the larger one through.
    EXPECT_EQ(OxsDeviceIdInfoGet(&info, 119), OXS_STATUS_BAD_SIZE);
    EXPECT_EQ(OxsDeviceIdInfoGet(&info, 121), OXS_STATUS_BAD_SIZE);
}

TEST_F(DevIdInfoTest, SelectionByIndexTellsPastTheEndFromAFreeIndex)
{
    OxsDeviceIdInfo info = ByIndex(0);
    EXPECT_EQ(OxsDeviceIdInfoGet(&info, sizeof info), OXS_STATUS_INVALID_ARGUMENT); // no states at all
    OxsDevIdUnion ids[3] = {MakeId("oxav", 2, 1), MakeId("oxav", 2, 2), MakeId("oxav", 2, 3)};
    OxsDeviceIdState *s[3];
    for (int i = 0; i < 3; i++)
        s[i] = OxsDeviceIdOpen(&ids[i]);
    // Leaves a hole: indexes 0 and 2 are taken and 1 is free, though still below the highest one.
    OxsDeviceIdClose(s[1]);
    struct Case {
        int32_t index;
        OxsStatus status;
    };
    // 3 lies past the highest index 2 and is an invalid argument, while the free 1 and the
    // negative -1 are only not found. The case that succeeds has to come last, because the checks
    // after the loop read the record it filled.
    for (Case c : {Case{3, OXS_STATUS_INVALID_ARGUMENT}, Case{1, OXS_STATUS_NOT_FOUND},
                   Case{-1, OXS_STATUS_NOT_FOUND}, Case{2, 0}}) {
        info = ByIndex(c.index);
        EXPECT_EQ(OxsDeviceIdInfoGet(&info, sizeof info), c.status) << c.index;
    }
    EXPECT_EQ(info.index, 2);
    EXPECT_EQ(memcmp(&info.deviceId, &ids[2], sizeof info.deviceId), 0);
    OxsDeviceIdClose(s[0]);
    OxsDeviceIdClose(s[2]);
}

TEST_F(DevIdInfoTest, AConfiguredMappedIdentityReportsItsColumnMappingAndUse)
{
    UserDevice user(40);
    OxsDevIdUnion id = MakeId("oxav", 5, 0xABCD);
    OxsDeviceIdState *state = OxsDeviceIdOpen(&id);
    ASSERT_EQ(OxsConfigDeviceId(state), 0u);
    ASSERT_EQ(OxavMapDeviceId(state, 40), 0u);
    OxavRegisterDeviceId(state);
    state->disabled = 1;
    inUseAnswer = 1;

    OxsDeviceIdInfo info{};
    info.deviceId = id;
    info.userDev = ZARVO_USER_DEV_NONE;
    ASSERT_EQ(OxsDeviceIdInfoGet(&info, sizeof info), 0u);
    EXPECT_EQ(info.index, state->index);
    // The selector fields are answers too: userDev went in as none and comes back as the mapped
    // number.
    EXPECT_EQ(info.userDev, 40u);
    EXPECT_EQ(info.hasStack, 1u);
    EXPECT_EQ(info.stackExported, 1u);
    EXPECT_EQ(info.stackNotExported, 0u);
    EXPECT_EQ(info.registered, 1u);
    EXPECT_EQ(info.disabled, 1u);
    EXPECT_EQ(info.importedGroup, 0u);
    EXPECT_EQ(info.exportedGroup, 0u);
    EXPECT_EQ(info.inUse, 1u);

    // The same state found through its user device.
    OxsDeviceIdInfo byUser{};
    // With the identity zeroed, the user device number does the selecting. The records can be
    // compared whole because both started out zeroed.
    byUser.userDev = 40;
    ASSERT_EQ(OxsDeviceIdInfoGet(&byUser, sizeof byUser), 0u);
    EXPECT_EQ(memcmp(&byUser, &info, sizeof info), 0);

    state->disabled = 0;
    OxavUnregisterDeviceId(state);
    EXPECT_EQ(OxavUnmapDeviceId(state), 0u);
    EXPECT_EQ(OxsUnconfigDeviceId(state), 0u);
    OxsDeviceIdClose(state);
}

TEST_F(DevIdInfoTest, AUserDeviceWithNothingMappedReportsNoState)
{
    UserDevice user(41);
    OxsDeviceIdInfo info{};
    // Makes a field the command fails to write show up as 0x5A bytes. It also gives the identity a
    // non-empty owner, so the call below shows that a user device number is used ahead of an
    // identity.
    memset(&info, 0x5A, sizeof info);
    info.userDev = 41;
    // A user device that exists with nothing mapped is a success with an empty answer; a number
    // without a user device, such as 4242 in the next test, is not found.
    ASSERT_EQ(OxsDeviceIdInfoGet(&info, sizeof info), 0u);
    EXPECT_EQ(info.index, -1);
    EXPECT_EQ(info.userDev, ZARVO_USER_DEV_NONE);
    OxsDevIdUnion zero{};
    EXPECT_EQ(memcmp(&info.deviceId, &zero, sizeof zero), 0);
    EXPECT_EQ(info.hasStack | info.stackExported | info.registered | info.inUse, 0u);
    EXPECT_EQ(info.importedGroup | info.exportedGroup, 0u);
}

TEST_F(DevIdInfoTest, UnknownIdentitiesAndUserDevicesAreNotFoundAndNothingIsCreated)
{
    OxsDeviceIdInfo info{};
    info.deviceId = MakeId("oxav", 2, 77);
    info.userDev = ZARVO_USER_DEV_NONE;
    EXPECT_EQ(OxsDeviceIdInfoGet(&info, sizeof info), OXS_STATUS_NOT_FOUND);
    EXPECT_EQ(oxsDeviceIdList, nullptr);
    // Starts over from zero so that the identity of the first lookup cannot take part in the
    // second.
    info = OxsDeviceIdInfo{};
    info.userDev = 4242;
    EXPECT_EQ(OxsDeviceIdInfoGet(&info, sizeof info), OXS_STATUS_NOT_FOUND);
}

} // namespace
} // namespace devid_info_test
