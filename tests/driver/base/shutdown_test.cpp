// Shutdown of the base library: a device id whose platform device carries a
// paging file refuses it and leaves everything as it was; otherwise the ids
// are unconfigured and unmapped, running commands are waited for and the
// extensions unregistered. The core is shut down once per program, so the
// steps run in one test in order.
#include <gtest/gtest.h>

#include <thread>

#include "devid_fixture.h"
#include "iocmd.h"
#include "shutdown.h"

namespace shutdown_test
{

using namespace devidfix;

namespace
{

OxsDeviceIdState *inUse;
ZarvoWinZarvoDev *nativeRecord;

int32_t PathInUse(OxsDeviceIdState *state)
{
    return state == inUse ? 1 : 0;
}
ZarvoWinZarvoDev *NativeRecordOfIdentity(const OxsDevIdUnion *)
{
    return nativeRecord;
}
int32_t NativeIdentity(ZarvoWinZarvoDev *record, OxsDevIdUnion *)
{
    return record == nativeRecord ? 0 : 1;
}

TEST(ZxShutdown, RefusesForAPagingPseudoDiskThenShutsDownInOrder)
{
    StartCore();
    InstallDevIdPlatform();
    zarvoPlatformHooks.pathInUse = PathInUse;
    zarvoPlatformHooks.nativeRecordOfIdentity = NativeRecordOfIdentity;
    zarvoPlatformHooks.nativeIdentity = NativeIdentity;
    PrepareDescriptors();
    ASSERT_EQ(ZarvoRegisterExtension(&descriptors[3]), 0);

    UserDevice pseudo(7);
    OxsDevIdUnion id = MakeId("oxav", 2, 1);
    OxsDeviceIdState *state = OxsDeviceIdOpen(&id);
    ASSERT_EQ(OxavMapDeviceId(state, 7), 0u);
    ASSERT_EQ(OxsConfigDeviceId(state), 0u);
    // Holds that only shutdown ends: an identity no disk has, disabled, and
    // one mapped at top only (as a swap leaves it).
    DeviceIdFlagRecord disable{};
    disable.identity = MakeId("oxav", 2, 2);
    disable.value = 1;
    ASSERT_EQ(ZarvoIocmd(OXS_IOCMD_SET_DEVICE_FLAG, &disable, sizeof disable), 0u);
    UserDevice other(8);
    OxsDevIdUnion topOnly = MakeId("oxav", 2, 3);
    OxsDeviceIdState *swapped = OxsDeviceIdOpen(&topOnly);
    ZarvoGetSema(&swapped->sema);
    ZarvoGetSema(&other.ds->sema);
    ASSERT_EQ(OxsMapAtTop(swapped, other.ds), 0u);
    ZarvoPutSema(&other.ds->sema);
    ZarvoPutSema(&swapped->sema);
    OxsDeviceIdClose(swapped);

    // The pseudo disk holds a paging file: nothing changes.
    inUse = state;
    QvkDebugLogClear();
    EXPECT_EQ(ZxShutdown(), -1);
    std::string log = QvkDebugLogText();
    EXPECT_NE(log.find("ZxShutdown."), std::string::npos) << log;
    EXPECT_EQ(log.find("ZxShutdown success."), std::string::npos) << log;
    EXPECT_EQ(log.find("ZxShutdown failure"), std::string::npos) << log;
    EXPECT_EQ(ZxBaseDriver.shutdownCallers, 0);
    EXPECT_EQ(ZxBaseDriver.shuttingDown, 0);
    EXPECT_EQ(state->mappedTop, pseudo.ds);
    EXPECT_NE(state->top, nullptr);
    EXPECT_NE(zarvoExtensionLevels[3], nullptr);

    // A native disk mapped at top of its own record may carry one.
    nativeRecord = reinterpret_cast<ZarvoWinZarvoDev *>(&pseudo.win);
    ZarvoPlatformLock(&zarvoLock);
    ZxBaseDriver.commandCalls = 1; // a command of an extension is running
    ZarvoPlatformUnlock(&zarvoLock);
    int32_t result = 1;
    std::thread shutdown([&] { result = ZxShutdown(); });
    EXPECT_TRUE(
        Eventually([] { return QvkDebugLogText().find("bd_nExtOpsPending 1.") != std::string::npos; }));
    EXPECT_EQ(state->mappedTop, nullptr);
    EXPECT_EQ(state->top, nullptr);
    EXPECT_EQ(ZxBaseDriver.shuttingDown, 1);
    ZarvoPlatformLock(&zarvoLock);
    ZxBaseDriver.commandCalls = 0;
    ZarvoPlatformUnlock(&zarvoLock);
    ZarvoWakeup(&zarvoWaitChannel);
    shutdown.join();
    EXPECT_EQ(result, 0);
    EXPECT_NE(QvkDebugLogText().find("ZxShutdown success."), std::string::npos);
    EXPECT_EQ(zarvoExtensionLevels[3], nullptr);
    EXPECT_EQ(other.ds->topIdState, nullptr);
    OxsDeviceIdClose(state);
    // No state is left behind.
    EXPECT_EQ(oxsDeviceIdList, nullptr);
}

} // namespace
} // namespace shutdown_test
