// The base shutdown against the Windows layer's own answer to "in use": a
// reported pseudo disk of the pseudo bus that holds a paging file refuses
// the shutdown, which then logs only its first line and leaves the ids, the
// pseudo disk and the routing of commands as they were.
#include "win_fixture.h"

#include "extension.h"
#include "iocmd.h"
#include "pseudo_bus.h"
#include "pseudo_disk.h"
#include "shutdown.h"
#include "win_iocmd.h"
#include "win_pnp.h"

using namespace winfix;

namespace
{

const auto *env = ::testing::AddGlobalTestEnvironment(new WinEnv);

class ShutdownInUseTest : public WinTest
{
protected:
    void SetUp() override
    {
        WinTest::SetUp();
        UNICODE_STRING name;
        RtlInitUnicodeString(&name, u"\\Device\\OxaZarvo");
        OBJECT_ATTRIBUTES attributes;
        InitializeObjectAttributes(&attributes, &name, OBJ_KERNEL_HANDLE | OBJ_OPENIF, nullptr, nullptr);
        ASSERT_TRUE(NT_SUCCESS(ZwCreateDirectoryObject(&directory, 0xF000F, &attributes)));
        bus = NewDevice(ZARVO_WIN_KIND_PSDBFDO, sizeof(ZarvoWinBusExtension));
        ZarvoWinBusExtension *ext = Bus();
        InitializeListHead(&ext->reported);
        InitializeListHead(&ext->dropped);
        ZarvoInitializeCondVar(&ext->channel);
        ext->header.pnpState = ZARVO_WIN_PNP_STARTED;
        ext->port = ZarvoWinPortReference(bus, ZARVO_WIN_PORT_PSEUDO_BUS);
    }
    void TearDown() override
    {
        while (!IsListEmpty(&Bus()->reported)) {
            auto *disk = CONTAINING_RECORD(Bus()->reported.Flink, ZarvoWinPsdExtension, busLinks);
            ZarvoWinPsDBusForget(disk->header.device);
            ZarvoWinDeletePsDPDO(disk->header.device);
        }
        if (state) {
            ZarvoWinZarvoDev *record = state->mappedTop ? state->mappedTop->winDev : nullptr;
            EXPECT_EQ(OxsUnconfigDeviceId(state), 0u);
            OxsDeviceIdClose(state);
            if (record)
                if (ZarvoDevState *left = ZarvoDevStateFind(record))
                    ZarvoDevStateClose(left);
        }
        ZarvoWinPortDereference(Bus()->port);
        ZarvoFreeCondVar(&Bus()->channel);
        DeleteDevice(bus);
        ZwMakeTemporaryObject(directory);
        ZwClose(directory);
        memset(zarvoWinUserDevBitmap, 0, ZARVO_WIN_USER_DEV_BITMAP_BYTES);
        WinTest::TearDown();
    }
    ZarvoWinBusExtension *Bus() { return static_cast<ZarvoWinBusExtension *>(bus->DeviceExtension); }
    // The PDO the bus reports for a configured "oxav" identity.
    DEVICE_OBJECT *ReportedPseudoDisk(uint64_t value)
    {
        OxsDevIdUnion id = MakeId("oxav", 5, value);
        state = OxsDeviceIdOpen(&id);
        EXPECT_EQ(OxsConfigDeviceId(state), 0u);
        DEVICE_RELATIONS *relations = nullptr;
        EXPECT_EQ(ZarvoWinPsDBusRelations(bus, &relations), STATUS_SUCCESS);
        if (!relations)
            return nullptr;
        DEVICE_OBJECT *pdo = relations->Count == 1 ? relations->Objects[0] : nullptr;
        for (ULONG i = 0; i < relations->Count; i++)
            ObDereferenceObject(relations->Objects[i]);
        ExFreePool(relations);
        return pdo;
    }

    HANDLE directory = nullptr;
    DEVICE_OBJECT *bus = nullptr;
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
