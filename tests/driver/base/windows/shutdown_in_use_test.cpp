// The base shutdown against the Windows layer's own answer to "in use": a
// reported pseudo disk of the pseudo bus that holds a paging file refuses
// the shutdown, which then logs only its first line and leaves the ids, the
// pseudo disk and the routing of commands as they were.
#include "pseudo_bus_fixture.h"

#include "extension.h"
#include "iocmd.h"
#include "shutdown.h"
#include "win_iocmd.h"

namespace shutdown_in_use_test
{

using namespace winfix;

namespace
{

const auto *env = ::testing::AddGlobalTestEnvironment(new WinEnv);

class ShutdownInUseTest : public PseudoBusTestBase
{
protected:
    // The PDO the bus reports for a configured "oxav" identity.
    DEVICE_OBJECT *ReportedPseudoDisk(uint64_t value)
    {
        state = Configure(value);
        std::vector<DEVICE_OBJECT *> reported = Relations();
        return reported.size() == 1 ? reported[0] : nullptr;
    }

    OxsDeviceIdState *state = nullptr;
};

TEST_F(ShutdownInUseTest, APagingFileOnAPseudoDiskRefusesTheShutdownAndChangesNothing)
{
    DEVICE_OBJECT *pdo = ReportedPseudoDisk(0x61);
    ASSERT_NE(pdo, nullptr);
    ASSERT_EQ(state->mappedTop->winDev->deviceObject, pdo);
    ZarvoDevState *top = state->mappedTop;
    static_cast<ZarvoWinPsdExtension *>(pdo->DeviceExtension)->header.pnpState = ZARVO_WIN_PNP_STARTED;
    ASSERT_EQ(ZarvoWinUpdateUsageCounts(pdo, 1, 0, 0), STATUS_SUCCESS);
    ASSERT_EQ(ZxDeviceIdIsInUse(state), 1);

    QvkDebugLogClear();
    EXPECT_EQ(ZxShutdown(), -1);
    std::string log = QvkDebugLogText();
    EXPECT_NE(log.find("ZxShutdown."), std::string::npos) << log;
    EXPECT_EQ(log.find('\n'), log.size() - 1) << log; // that line only
    EXPECT_EQ(ZxBaseDriver.shuttingDown, 0);
    EXPECT_EQ(ZxBaseDriver.shutdownCallers, 0);
    EXPECT_EQ(state->mappedTop, top);
    EXPECT_NE(state->top, nullptr);
    EXPECT_EQ(Bus()->header.pagingCount, 1);

    // Commands for modules other than the base's are still routed.
    PlatformLogMask = PLATFORM_LOG_IOCMD_INFO;
    EXPECT_EQ(OxavIocmd("MpxProbe", 1, nullptr, 0), OXS_STATUS_UNAVAILABLE);
    EXPECT_TRUE(LogHas("OxsMPIOIocmd: ExtName-MpxProbe, Iocmd-1")) << QvkDebugLogText();
    PlatformLogMask = 0;

    ASSERT_EQ(ZarvoWinUpdateUsageCounts(pdo, -1, 0, 0), STATUS_SUCCESS);
    EXPECT_EQ(ZxDeviceIdIsInUse(state), 0);
}

} // namespace
} // namespace shutdown_in_use_test
