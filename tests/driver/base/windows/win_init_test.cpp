// The platform initialisation of the core (hooks, daemons, lock name, stack
// size) and the reinitialisation probe for the managers of the generic
// extension.
#include "win_fixture.h"
#include "qvtest/regex.h"

#include "daemon.h"
#include "extension.h"
#include "oxav_mpapi/iocmd.h"
#include "platform_hooks.h"
#include "win_dispatch.h"
#include "win_request.h"
#include "win_scsi_build.h"

namespace win_init_test
{
namespace
{

using namespace winfix;

const auto *env = ::testing::AddGlobalTestEnvironment(new WinEnv);

struct Probe {
    std::vector<std::string> managers;
    uint32_t packetTypes[2];
    uint32_t lengths[2];
    uint32_t command;
};
Probe probe;

OxsStatus GpxPacketCommand(uint32_t command, uint32_t count, IocmdPacket *packets)
{
    EXPECT_EQ(command, 1u);
    EXPECT_EQ(count, 2u);
    const char *header = reinterpret_cast<const char *>((uintptr_t)packets[0].address);
    std::string name(header, strnlen(header, 8));
    probe.managers.push_back(name);
    for (int i = 0; i < 2; i++) {
        probe.packetTypes[i] = packets[i].packetType;
        probe.lengths[i] = packets[i].length;
    }
    memcpy(&probe.command, header + 8, 4);
    return name == "DAREVA" ? 0 : OXS_STATUS_UNAVAILABLE;
}

ExtensionDescriptor gpx;

TEST(WinInitTest, HooksDaemonsAndTheLockNameAreInPlaceOnce)
{
    EXPECT_EQ(zarvoPlatformHooks.bottomDispatch, ZarvoPlatformBottomDispatch);
    EXPECT_EQ(zarvoPlatformHooks.failRequest, ZarvoWinFailIrpEx);
    EXPECT_EQ(zarvoPlatformHooks.orphanPirp, ZarvoWinFailOrphanPirp);
    EXPECT_EQ(zarvoPlatformHooks.stackSize, ZarvoWinGetStackSize);
    // The core's pirps carry the requests these build.
    EXPECT_EQ(zarvoPlatformHooks.createRwRequest, ZarvoWinCreateRwIrp);
    EXPECT_EQ(zarvoPlatformHooks.createScsiRequest, ZarvoWinCreateSCSIIrp);
    EXPECT_EQ(zarvoPlatformHooks.destroyRequest, ZarvoWinDestroyIrp);
    ASSERT_NE(zarvoTimeoutDaemon, nullptr);
    ASSERT_NE(zarvoDispatchDaemon, nullptr);
    EXPECT_STREQ(zarvoTimeoutDaemon->name, "qv2d");
    EXPECT_STREQ(zarvoDispatchDaemon->name, "ddDeamon");
    EXPECT_EQ(zarvoTimeoutDaemon->threadCount, 1);
    EXPECT_TRUE(qvtest::regex_match(zarvoWinKuLockName, "KULock[0-9a-f]{4}")) << zarvoWinKuLockName;
    ASSERT_NE(zarvoWinUserDevBitmap, nullptr);

    // A second initialisation (an extension calling it) changes nothing.
    ZarvoDaemon *daemon = zarvoTimeoutDaemon;
    uint8_t *bitmap = zarvoWinUserDevBitmap;
    ZarvoWinInitBaseLibrary();
    EXPECT_EQ(zarvoTimeoutDaemon, daemon);
    EXPECT_EQ(zarvoWinUserDevBitmap, bitmap);
}

TEST(WinInitTest, StackSizeRisesByExtraStacksAndNeverFalls)
{
    uint32_t saved = zarvoWinMaxStackSize;
    zarvoWinMaxStackSize = 0;
    EXPECT_EQ(ZarvoWinUpdateStackSize(nullptr, 4), 4 + zarvoWinParams.ExtraStacks);
    EXPECT_EQ(ZarvoWinUpdateStackSize(nullptr, 2), 4 + zarvoWinParams.ExtraStacks);
    EXPECT_EQ(ZarvoWinGetStackSize(), 4 + zarvoWinParams.ExtraStacks);
    zarvoWinMaxStackSize = saved;
}

// No generic extension: the probe sees 0x8100 for both managers and clears
// the flag; registered but not started: 0x8110, the same; started, with only
// "DAREVA" attached: the flag stays 1. Only the first call acts.
TEST(WinInitTest, ReinitialisationProbeSetsTheManagerFlag)
{
    zarvoWinManagerPresent = 1;
    ZarvoWinReinitialize(nullptr, nullptr, 2);
    EXPECT_EQ(zarvoWinManagerPresent, 1);
    ZarvoWinReinitialize(nullptr, nullptr, 1);
    EXPECT_EQ(zarvoWinManagerPresent, 0);

    strncpy(gpx.name, "GPX", sizeof gpx.name);
    strncpy(gpx.label, "GPX", sizeof gpx.label);
    gpx.level = 5;
    gpx.packetCommand = GpxPacketCommand;
    ASSERT_EQ(ZarvoRegisterExtension(&gpx), 0);
    zarvoWinManagerPresent = 1;
    ZarvoWinReinitialize(nullptr, nullptr, 1);
    EXPECT_EQ(zarvoWinManagerPresent, 0);
    EXPECT_TRUE(probe.managers.empty());

    ZarvoInitExtensions();
    ZarvoWinReinitialize(nullptr, nullptr, 1);
    EXPECT_EQ(zarvoWinManagerPresent, 1);
    EXPECT_EQ(probe.managers, (std::vector<std::string>{"DM", "DAREVA"}));
    EXPECT_EQ(probe.packetTypes[0], 1u);
    EXPECT_EQ(probe.lengths[0], 12u);
    EXPECT_EQ(probe.packetTypes[1], 3u);
    EXPECT_EQ(probe.lengths[1], 0u);
    EXPECT_EQ(probe.command, 0u);

    // The core keeps registrations until the driver image goes; this test's
    // one goes with the test.
    ZarvoPlatformLock(&zarvoLock);
    ZarvoDequeueLe(&zarvoExtensionLevels[gpx.level], &gpx.registration->links);
    ZarvoPlatformUnlock(&zarvoLock);
    ZarvoPlatformFree(gpx.registration);
}

} // namespace
} // namespace win_init_test
