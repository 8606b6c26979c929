// The extension-mode commands and the latency monitor switch.
#include "objects_fixture.h"

#include "oxav_mpapi/iocmd.h"
#include "oxav_mpapi/mpx_records.h"

#include "mpx_iocmd.h"
#include "mpx_iocmd_settings.h"
#include "mpx_lam.h"
#include "mpx_periodic.h"

// Drives the get and set extension-mode commands through one record, then compares the module
// descriptor, mpxExtSettings and mpxTunables with what was sent. Tests start from a record read by
// Current, so its other fields are already acceptable and only the changed ones are under test. A
// successful set reaches three places: the named module, the driver-wide settings and the
// intervals of the periodic pass. A refused one must leave them as they were. These are globals,
// so the fixture sets them up and restores them around each test.
QVTEST_ENVIRONMENT(new mpxfix::MpxEnv);

namespace mpx_iocmd_settings_test
{
namespace
{

using namespace objfix;

// Adds the extension settings to the object fixture. They are initialised after the base fixture
// is up and finished before it goes down, and mpxTunables is put back because a successful set
// writes into it.
class ExtModeTest : public ObjectsTest
{
protected:
    void SetUp() override
    {
        ObjectsTest::SetUp();
        MpxExtSettingsInit();
        savedTunables = mpxTunables;
    }
    void TearDown() override
    {
        mpxTunables = savedTunables;
        MpxExtSettingsFini();
        ObjectsTest::TearDown();
    }
    // Reads the present settings as a base for a set request. Zeroing first keeps the reserved
    // words at 0, which the set command insists on.
    MpxExtModeInfo Current(const char *module)
    {
        MpxExtModeInfo info;
        std::memset(&info, 0, sizeof info);
        std::strcpy(info.moduleName, module);
        EXPECT_EQ(MpxIocmd(MP_IOCMD_GET_EXT_MODE, &info, sizeof info), 0u);
        return info;
    }
    MpxPeriodicTunables savedTunables;
};

TEST_F(ExtModeTest, UnknownModuleGetsTheDriverDefaults)
{
    MpxExtModeInfo info;
    // The fill tells written fields from skipped ones: whatever the command does not store still
    // reads 0x5A5A5A5A.
    std::memset(&info, 0x5A, sizeof info);
    std::strcpy(info.moduleName, "nosuch");
    // The fill would otherwise leave these reserved words nonzero in the request.
    info.reserved216[0] = info.reserved216[1] = info.reserved224 = 0;
    EXPECT_EQ(MpxIocmd(MP_IOCMD_GET_EXT_MODE, &info, sizeof info), 0u);
    EXPECT_EQ(info.lamSetting420, 1u);
    EXPECT_EQ(info.noAutoPathTests, 0u);
    EXPECT_EQ(info.pathTestInterval, 120u);
    EXPECT_EQ(info.lamSetting408, 0u);
    EXPECT_EQ(info.defaultPolicy, 0u);
    EXPECT_EQ(info.hostRegSupported, 0u);
    EXPECT_EQ(info.hostRegEnabled, 0u);
    EXPECT_EQ(info.keepAltPosition, 0x5A5A5A5Au); // per-module field left as sent
    EXPECT_EQ(info.periodicInterval, 1u);
    EXPECT_EQ(info.liveTestInterval, 1200u);
    EXPECT_EQ(info.streamPositionWeight, -1);
    EXPECT_EQ(info.iopfLimit, 18000u);
    EXPECT_EQ(info.status, 0u);
    EXPECT_EQ(info.reserved176, 0u);
    EXPECT_TRUE(LogHas("MpxIocmdGetExtMode size 228."));
}

TEST_F(ExtModeTest, OutOfRangeValuesChangeNothing)
{
    struct Case {
        const char *what;
        void (*spoil)(MpxExtModeInfo &);
    };
    // The interval cases sit just outside the range: 0 and 2001 are refused here, while 1 is the
    // default and 2000 is accepted in the next test.
    const Case cases[] = {
        {"interval 0", [](MpxExtModeInfo &i) { i.periodicInterval = 0; }},
        {"interval 2001", [](MpxExtModeInfo &i) { i.periodicInterval = 2001; }},
        {"policy 10", [](MpxExtModeInfo &i) { i.defaultPolicy = 10; }},
        {"path test interval", [](MpxExtModeInfo &i) { i.pathTestInterval = 1000001; }},
        {"reserved 176", [](MpxExtModeInfo &i) { i.reserved176 = 1; }},
        {"reserved 216", [](MpxExtModeInfo &i) { i.reserved216[1] = 1; }},
    };
    for (const Case &c : cases) {
        MpxExtModeInfo info = Current("testlam");
        info.liveTestInterval = 7; // would change if anything were stored
        info.noAutoPathTests = 1;
        // Spoiling comes last, so the request holds two good changes and one bad field; storing
        // field by field before checking would show up below.
        c.spoil(info);
        EXPECT_EQ(MpxIocmd(MP_IOCMD_SET_EXT_MODE, &info, sizeof info), OXS_STATUS_INVALID_ARGUMENT) << c.what;
        EXPECT_EQ(mpxExtSettings.liveTestInterval, 1200u) << c.what;
        // The interval is kept both in mpxExtSettings and in mpxTunables, so both copies are
        // checked.
        EXPECT_EQ(mpxTunables.liveTestInterval, savedTunables.liveTestInterval) << c.what;
        EXPECT_EQ(lam->noAutoPathTests, 0u) << c.what;
    }
    MpxExtModeInfo info = Current("testlam");
    // The record is 228 bytes long, so 227 is one short and is refused for its length.
    EXPECT_EQ(MpxIocmd(MP_IOCMD_SET_EXT_MODE, &info, 227), OXS_STATUS_BAD_SIZE);
}

TEST_F(ExtModeTest, SetStoresModuleWordsAndDefaultsFollowAUnanimousModuleList)
{
    MpxExtModeInfo info = Current("testlam");
    info.noAutoPathTests = 5; // stored as 0/1
    info.pathTestInterval = 300;
    info.defaultPolicy = 3;
    info.periodicInterval = 2000;
    info.deferredTestDelay = 45;
    info.liveTestInterval = 600;
    EXPECT_EQ(MpxIocmd(MP_IOCMD_SET_EXT_MODE, &info, sizeof info), 0u);
    // The periodic pass runs on the intervals just set.
    EXPECT_EQ(mpxTunables.periodicInterval, 2000u);
    EXPECT_EQ(mpxTunables.deferredTestDelay, 45u);
    // The path test interval becomes the periodic pass's interval for dead paths, so the 300 sent
    // arrives here.
    EXPECT_EQ(mpxTunables.deadTestInterval, 300u);
    EXPECT_EQ(mpxTunables.liveTestInterval, 600u);
    EXPECT_EQ(lam->noAutoPathTests, 1u);
    EXPECT_EQ(lam->pathTestInterval, 300u);
    EXPECT_EQ(lam->defaultPolicy, 3);
    EXPECT_EQ(mpxExtSettings.periodicInterval, 2000u);
    MpxExtModeInfo other = Current("nosuch");
    // The list may hold modules besides the test module, and this command changed just the one.
    // The expected default is therefore worked out from the list: 1 if all descriptors have the
    // switch on, otherwise 0. The interval and policy defaults, 300 and 3, follow without that
    // condition.
    bool unanimous = true;
    for (LamDescriptor *d = mpxLamDescriptors; d != nullptr; d = d->next)
        unanimous &= d->noAutoPathTests == 1;
    EXPECT_EQ(other.noAutoPathTests, unanimous ? 1u : 0u);
    EXPECT_EQ(other.pathTestInterval, 300u);
    EXPECT_EQ(other.defaultPolicy, 3u);
}

TEST_F(ExtModeTest, LatencyMonitorOnTwiceMakesOneDaemonAndOffDestroysIt)
{
    // The path exists before monitoring is turned on, so the set command itself has to give it a
    // latency record.
    MpxDevice *a = Add(1, 0, Inq("FRAME1", 1), 1);
    ASSERT_EQ(a->latency, nullptr);
    MpxExtModeInfo info = Current("testlam");
    info.latencyMonitor = 1;
    info.latencyThreshold = 250;
    EXPECT_EQ(MpxIocmd(MP_IOCMD_SET_EXT_MODE, &info, sizeof info), 0u);
    ZarvoDaemon *daemon = mpxExtSettings.latencyLogger;
    ASSERT_NE(daemon, nullptr);
    ASSERT_NE(a->latency, nullptr);
    // Plants a value in the record; a second "on" that cleared or replaced the record would lose
    // the 9.
    static_cast<uint8_t *>(a->latency)[0] = 9;
    EXPECT_EQ(MpxIocmd(MP_IOCMD_SET_EXT_MODE, &info, sizeof info), 0u);
    EXPECT_EQ(mpxExtSettings.latencyLogger, daemon);
    EXPECT_EQ(static_cast<uint8_t *>(a->latency)[0], 9); // zeroed only the first time
    // The second request repeats 250, which is no change, so the message stays at one occurrence.
    EXPECT_EQ(LogCount("Path latency monitor threshold is set to 250 msec from 0 msec"), 1u);
    EXPECT_EQ(Current("testlam").latencyThreshold, 250u);
    EXPECT_EQ(Current("testlam").latencyMonitor, 1u);

    info.latencyMonitor = 0;
    EXPECT_EQ(MpxIocmd(MP_IOCMD_SET_EXT_MODE, &info, sizeof info), 0u);
    EXPECT_EQ(mpxExtSettings.latencyLogger, nullptr);
    EXPECT_EQ(mpxGlobals.latencyMonitoring, 0u);
    EXPECT_NE(a->latency, nullptr); // records stay
}

} // namespace
} // namespace mpx_iocmd_settings_test
