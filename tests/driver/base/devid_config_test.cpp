// Configuration of device-id states: the platform's columns for "oxav"
// identities, an extension's columns for its own, the counters and
// references they keep, refusals, the retry loop, and the lookups of
// extensions and of a column's devices by name.
#include <gtest/gtest.h>

#include "devid_fixture.h"

namespace devid_config_test
{

using namespace devidfix;

namespace
{

// Configures and unconfigures device-id states and checks the column, the references and the
// driver's counters after each step. Identities owned by "oxav" go to the platform hooks of the
// fixture header, while those owned by "EXTA" go to ExtConfigure and ExtUnconfigure, which obey
// the flags kept here and count their calls. The environment registers the extensions once for the
// whole run, and SetUp resets the flags before each test. A test must unconfigure and close what
// it opened, because TearDown expects no state and no pool block to remain.
struct Owner {
    int configures = 0, unconfigures = 0;
    int refuse = 0;       // unconfigure refuses
    int buildNothing = 0; // configure builds no column
    int retries = 0;      // ask for this many more attempts
    bool sawSuspended = true;
};
Owner owner;
ZarvoDevState *watched; // user device whose suspension the creator checks

// The retry request is looked at before buildNothing, so a test that set both would first use up
// its retries. Every attempt is counted, including those that build nothing.
ZarvoDev *ExtConfigure(OxsDeviceIdState *state)
{
    owner.configures++;
    // The result is accumulated: one call without the suspension leaves it false for the rest of
    // the test. It also stays true when nothing is watched.
    if (watched)
        owner.sawSuspended = owner.sawSuspended && watched->suspendedAtTop;
    if (owner.retries > 0) {
        owner.retries--;
        // The flag asks for another run, not the null result: null with the flag clear counts as a
        // failed configuration.
        state->retry = 1;
        return nullptr;
    }
    if (owner.buildNothing)
        return nullptr;
    // extA is defined further down, so it is declared here to let the creator pass its descriptor.
    extern ExtensionDescriptor extA;
    return ZarvoCreateDevice(state, &extA);
}
// A non-zero answer refuses the removal and leaves the column untouched; refused calls are counted
// as well. Destroying the top is enough, since ExtConfigure builds a column of one device.
int32_t ExtUnconfigure(OxsDeviceIdState *state)
{
    owner.unconfigures++;
    if (owner.refuse)
        return 1;
    ZarvoDestroyDevice(state->top);
    return 0;
}
// Leaves its extension registered but not ready.
int32_t FailingInit()
{
    return 5;
}

// No test unregisters these, so they have to live for the whole run. Registering fills the
// registration field through which the tests reach the held count.
ExtensionDescriptor extA, extFailing, extMpx;

class CoreEnv : public ::testing::Environment
{
public:
    // The order matters: descriptors are filled before they are registered, and all are registered
    // before the init call, which is where FailingInit runs.
    void SetUp() override
    {
        StartCore();
        InstallDevIdPlatform();
        PrepareDescriptors();
        ASSERT_EQ(ZarvoRegisterExtension(&descriptors[1]), 0); // claims when fake.claimMask has bit 1
        strcpy(extA.name, "EXTA");
        extA.level = 2;
        extA.configureDeviceId = ExtConfigure;
        extA.unconfigureDeviceId = ExtUnconfigure;
        strcpy(extFailing.name, "EXTF");
        extFailing.level = 3;
        extFailing.init = FailingInit;
        // A working entry on purpose: if the failed extension were ever asked, owner.configures
        // would show it.
        extFailing.configureDeviceId = ExtConfigure;
        strcpy(extMpx.name, "Mpx");
        extMpx.level = 4;
        for (ExtensionDescriptor *d : {&extA, &extFailing, &extMpx})
            ASSERT_EQ(ZarvoRegisterExtension(d), 0);
        ZarvoInitExtensions();
    }
};
const auto *env = ::testing::AddGlobalTestEnvironment(new CoreEnv);

class DevIdConfigTest : public ::testing::Test
{
protected:
    // Clearing claimMask keeps the level 1 extension off the platform's columns unless a test asks
    // for it. The mark comes last, so only blocks the test itself allocates are measured.
    void SetUp() override
    {
        ResetPlatform();
        owner = Owner{};
        watched = nullptr;
        fake.claimMask = 0;
        fake.exports = fake.unexports = 0;
        QvkDebugLogClear();
        mark = QvkPoolMark();
    }
    void TearDown() override
    {
        EXPECT_EQ(oxsDeviceIdList, nullptr);
        EXPECT_EQ(QvkPoolLiveBlocks(mark), 0u) << QvkPoolLeakReport(mark);
    }
    ULONGLONG mark = 0;
};

// Takes the field by reference so that it is read inside the lock; passed by value, it would be
// read by the caller before the lock is taken.
int32_t Counter(const int32_t &field)
{
    ZarvoPlatformLock(&zarvoLock);
    int32_t value = field;
    ZarvoPlatformUnlock(&zarvoLock);
    return value;
}

TEST_F(DevIdConfigTest, AnOxavIdentityGetsOnePlatformColumnHoldingAReference)
{
    OxsDevIdUnion id = MakeId("oxav", 2, 1);
    OxsDeviceIdState *state = OxsDeviceIdOpen(&id);
    // The counter belongs to the whole driver, so the test compares against this value and not
    // against 0.
    int32_t platformIds = Counter(ZxBaseDriver.platformIds);
    ASSERT_EQ(OxsConfigDeviceId(state), 0u);
    ASSERT_NE(state->top, nullptr);
    EXPECT_EQ(state->top, state->bottom);
    EXPECT_EQ(state->bottom->descriptor, nullptr);
    EXPECT_TRUE(ZarvoDevIsExportedToPlatform(state->top));
    // One reference from the open and one held by the column. Removing the column brings the count
    // back to 1.
    EXPECT_EQ(RefCount(state), 2);
    EXPECT_EQ(Counter(ZxBaseDriver.platformIds), platformIds + 1);

    // Configuring again leaves one column.
    EXPECT_EQ(OxsConfigDeviceId(state), 0u);
    EXPECT_EQ(state->top, state->bottom);
    // Still 2: a repeated configuration must not add a second reference or count the identity
    // twice.
    EXPECT_EQ(RefCount(state), 2);
    EXPECT_EQ(Counter(ZxBaseDriver.platformIds), platformIds + 1);

    EXPECT_EQ(OxsUnconfigDeviceId(state), 0u);
    EXPECT_EQ(state->top, nullptr);
    EXPECT_EQ(RefCount(state), 1);
    EXPECT_EQ(Counter(ZxBaseDriver.platformIds), platformIds);
    EXPECT_EQ(OxsUnconfigDeviceId(state), 0u); // nothing left to remove
    OxsDeviceIdClose(state);
}

// The claim places a second device above the platform's, so top and bottom differ. A creation
// count of 1 after two configurations shows that the bottom was not built again.
TEST_F(DevIdConfigTest, AColumnAnExtensionHoldsIsNotRebuilt)
{
    fake.claimMask = 1u << 1;
    OxsDevIdUnion id = MakeId("oxav", 2, 2);
    OxsDeviceIdState *state = OxsDeviceIdOpen(&id);
    ASSERT_EQ(OxsConfigDeviceId(state), 0u);
    ASSERT_NE(state->top, state->bottom); // level 1 claimed the bottom
    EXPECT_EQ(OxsConfigDeviceId(state), 0u);
    EXPECT_EQ(platform.creations, 1);
    EXPECT_EQ(OxsUnconfigDeviceId(state), 0u);
    EXPECT_EQ(state->top, nullptr);
    OxsDeviceIdClose(state);
}

TEST_F(DevIdConfigTest, AnExtensionsIdentityUsesItsConfigureEntryAndCountsTheExtension)
{
    OxsDevIdUnion id = MakeId("EXTA", 9, 3);
    OxsDeviceIdState *state = OxsDeviceIdOpen(&id);
    int32_t ops = Counter(ZxBaseDriver.extensionOps);
    int32_t held = Counter(extA.registration->held);
    ASSERT_EQ(OxsConfigDeviceId(state), 0u);
    EXPECT_EQ(owner.configures, 1);
    EXPECT_EQ(state->ownerExtension, extA.registration);
    EXPECT_EQ(state->top->descriptor, &extA);
    // Both counts stay raised as long as the column stands, not just during the call, and drop
    // when it is removed.
    EXPECT_EQ(Counter(ZxBaseDriver.extensionOps), ops + 1);
    EXPECT_EQ(Counter(extA.registration->held), held + 1);
    EXPECT_EQ(OxsUnconfigDeviceId(state), 0u);
    EXPECT_EQ(owner.unconfigures, 1);
    EXPECT_EQ(state->ownerExtension, nullptr);
    EXPECT_EQ(Counter(ZxBaseDriver.extensionOps), ops);
    EXPECT_EQ(Counter(extA.registration->held), held);
    OxsDeviceIdClose(state);
}

// The first name has no registration and the second has one whose init failed. Both give the same
// status, and the creator is not called for either.
TEST_F(DevIdConfigTest, AnOwnerThatIsNotThereOrNotReadyIsUnavailable)
{
    for (const char *name : {"NOSUCH", "EXTF"}) {
        OxsDevIdUnion id = MakeId(name, 2, 4);
        OxsDeviceIdState *state = OxsDeviceIdOpen(&id);
        EXPECT_EQ(OxsConfigDeviceId(state), OXS_STATUS_UNAVAILABLE) << name;
        EXPECT_EQ(state->ownerExtension, nullptr);
        OxsDeviceIdClose(state);
    }
    EXPECT_EQ(owner.configures, 0);
}

TEST_F(DevIdConfigTest, WhileShuttingDownAnExtensionsIdentityIsUnavailable)
{
    OxsDevIdUnion id = MakeId("EXTA", 2, 5);
    OxsDeviceIdState *state = OxsDeviceIdOpen(&id);
    ZxBaseDriver.shuttingDown = 1;
    EXPECT_EQ(OxsConfigDeviceId(state), OXS_STATUS_UNAVAILABLE);
    // The flag is driver-wide and SetUp does not clear it, so it must be put back here for the
    // tests that follow.
    ZxBaseDriver.shuttingDown = 0;
    OxsDeviceIdClose(state);
}

// The creator returns null with the retry flag clear. Everything taken for the attempt has to be
// returned: the owner, the operation count and the column's reference, leaving just the one from
// the open.
TEST_F(DevIdConfigTest, ACreatorThatBuildsNothingFailsAndUndoesTheCounts)
{
    owner.buildNothing = 1;
    OxsDevIdUnion id = MakeId("EXTA", 2, 6);
    OxsDeviceIdState *state = OxsDeviceIdOpen(&id);
    int32_t ops = Counter(ZxBaseDriver.extensionOps);
    EXPECT_EQ(OxsConfigDeviceId(state), OXS_STATUS_CONFIG_FAILED);
    EXPECT_EQ(state->ownerExtension, nullptr);
    EXPECT_EQ(Counter(ZxBaseDriver.extensionOps), ops);
    EXPECT_EQ(RefCount(state), 1);
    OxsDeviceIdClose(state);
}

TEST_F(DevIdConfigTest, ARefusedRemovalKeepsTheColumnAndAnswersBusy)
{
    OxsDevIdUnion id = MakeId("EXTA", 2, 7);
    OxsDeviceIdState *state = OxsDeviceIdOpen(&id);
    ASSERT_EQ(OxsConfigDeviceId(state), 0u);
    owner.refuse = 1;
    EXPECT_EQ(OxsUnconfigDeviceId(state), OXS_STATUS_BUSY);
    EXPECT_NE(state->top, nullptr);
    // The owner and both references survive the refusal, so the second attempt can still reach the
    // extension and succeed.
    EXPECT_EQ(state->ownerExtension, extA.registration);
    EXPECT_EQ(RefCount(state), 2);
    owner.refuse = 0;
    EXPECT_EQ(OxsUnconfigDeviceId(state), 0u);
    OxsDeviceIdClose(state);
}

TEST_F(DevIdConfigTest, APlatformThatRefusesRemovalKeepsItsColumn)
{
    OxsDevIdUnion id = MakeId("oxav", 2, 8);
    OxsDeviceIdState *state = OxsDeviceIdOpen(&id);
    ASSERT_EQ(OxsConfigDeviceId(state), 0u);
    // Makes the removal hook return before it touches the device, so the column is whole after the
    // refusal.
    platform.refuseRemove = 1;
    EXPECT_EQ(OxsUnconfigDeviceId(state), OXS_STATUS_BUSY);
    // Its stale column cannot be taken down either: configuring keeps it.
    EXPECT_EQ(OxsConfigDeviceId(state), 0u);
    EXPECT_EQ(platform.creations, 1);
    platform.refuseRemove = 0;
    EXPECT_EQ(OxsUnconfigDeviceId(state), 0u);
    OxsDeviceIdClose(state);
}

// With retries at 2, the first two runs lower it to 1 and 0 and ask again, and the third builds
// the device: three calls in one configuration. The flag must be clear at the end, or the state
// would still be asking.
TEST_F(DevIdConfigTest, TheRetryFlagRunsTheGutsAgain)
{
    owner.retries = 2;
    OxsDevIdUnion id = MakeId("EXTA", 2, 9);
    OxsDeviceIdState *state = OxsDeviceIdOpen(&id);
    EXPECT_EQ(OxsConfigDeviceId(state), 0u);
    EXPECT_EQ(owner.configures, 3);
    EXPECT_EQ(state->retry, 0u);
    EXPECT_EQ(OxsUnconfigDeviceId(state), 0u);
    OxsDeviceIdClose(state);
}

TEST_F(DevIdConfigTest, ConfigurationHoldsBackTheTopIoOfTheMappedUserDevice)
{
    UserDevice user(21);
    OxsDevIdUnion id = MakeId("EXTA", 2, 10);
    OxsDeviceIdState *state = OxsDeviceIdOpen(&id);
    ASSERT_EQ(OxavMapDeviceId(state, 21), 0u);
    // Set only after the mapping, and checked in ExtConfigure alone, so the result speaks for the
    // configuration.
    watched = user.ds;
    ASSERT_EQ(OxsConfigDeviceId(state), 0u);
    EXPECT_TRUE(owner.sawSuspended);
    // The suspension seen by the creator has ended by the time the call returns.
    EXPECT_EQ(user.ds->suspendNesting, 0);
    EXPECT_EQ(OxsUnconfigDeviceId(state), 0u);
    EXPECT_EQ(OxavUnmapDeviceId(state), 0u);
    OxsDeviceIdClose(state);
}

// Platform records for ZarvoConfigDevice: the identity hook answers with the
// identity of the record whose user device number is 31.
OxsDevIdUnion recordIdentity;
int32_t NativeIdentity(ZarvoWinZarvoDev *winDev, OxsDevIdUnion *out)
{
    // The fixture hands out its FakeWinDev records under the platform's type, so the cast only
    // turns that back. Non-zero means the record has no identity.
    if (reinterpret_cast<FakeWinDev *>(winDev)->userDev != 31)
        return 1;
    *out = recordIdentity;
    return 0;
}

// Three outcomes are told apart: no hook installed is not allowed, a hook without an identity for
// the record is an invalid argument, and an identity is configured with 1 or unconfigured with 0.
TEST_F(DevIdConfigTest, ConfigDeviceWorksOnTheIdentityOfTheUserDevicesRecord)
{
    UserDevice known(31), unknown(32);
    zarvoPlatformHooks.nativeIdentity = nullptr;
    EXPECT_EQ(ZarvoConfigDevice(known.ds, 1), OXS_STATUS_NOT_ALLOWED);
    zarvoPlatformHooks.nativeIdentity = NativeIdentity;
    recordIdentity = MakeId("oxav", 2, 11);
    EXPECT_EQ(ZarvoConfigDevice(unknown.ds, 1), OXS_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(ZarvoConfigDevice(known.ds, 1), 0u);
    // The state is still there because its column holds it. The find adds a reference, which keeps
    // the pointer valid after the column goes, until the close below.
    OxsDeviceIdState *state = OxsDeviceIdFind(&recordIdentity);
    ASSERT_NE(state, nullptr);
    EXPECT_NE(state->top, nullptr);
    EXPECT_EQ(ZarvoConfigDevice(known.ds, 0), 0u);
    EXPECT_EQ(state->top, nullptr);
    OxsDeviceIdClose(state);
    // ResetPlatform does not touch this hook, so it is taken out by hand.
    zarvoPlatformHooks.nativeIdentity = nullptr;
}

TEST_F(DevIdConfigTest, ExtensionsAreFoundByTheirSixteenCharacterNames)
{
    ZarvoPlatformLock(&zarvoLock);
    EXPECT_EQ(OxsLookupExtension("EXTA"), extA.registration);
    // A longer name does not match on its first characters; that holds only for the "Mp" names
    // below, where case counts too.
    EXPECT_EQ(OxsLookupExtension("EXTAB"), nullptr);
    EXPECT_EQ(OxsLookupExtension("TEXT1"), descriptors[1].registration);
    // The multipath extension answers every name beginning "Mp".
    EXPECT_EQ(OxsLookupExtension("Mpx"), extMpx.registration);
    EXPECT_EQ(OxsLookupExtension("Mpaa"), extMpx.registration);
    EXPECT_EQ(OxsLookupExtension("mpio"), nullptr);
    ZarvoPlatformUnlock(&zarvoLock);
}

// The claim gives a column of two devices. The bottom has no descriptor and answers to "oxav", a
// null name gives the top, and a registered extension without a device in this column gives null.
TEST_F(DevIdConfigTest, AColumnsDevicesAreFoundByExtensionName)
{
    fake.claimMask = 1u << 1;
    OxsDevIdUnion id = MakeId("oxav", 2, 12);
    OxsDeviceIdState *state = OxsDeviceIdOpen(&id);
    ASSERT_EQ(OxsConfigDeviceId(state), 0u);
    EXPECT_EQ(OxsFindDeviceInColumn(state, "TEXT1"), state->top);
    EXPECT_EQ(OxsFindDeviceInColumn(state, "oxav"), state->bottom);
    EXPECT_EQ(OxsFindDeviceInColumn(state, ""), state->top);
    EXPECT_EQ(OxsFindDeviceInColumn(state, nullptr), state->top);
    EXPECT_EQ(OxsFindDeviceInColumn(state, "EXTA"), nullptr);
    EXPECT_EQ(OxsUnconfigDeviceId(state), 0u);
    OxsDeviceIdClose(state);
}

} // namespace
} // namespace devid_config_test
