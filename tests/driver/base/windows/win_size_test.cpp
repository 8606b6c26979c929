// The platform's part of a size change: the started stack of the user device
// mapped at top gets IOCTL_DISK_UPDATE_PROPERTIES from "ddDeamon"; a record
// without a device object keeps the change for later.
#include "win_fixture.h"

#include <atomic>

#include "win_size.h"

namespace win_size_test
{

using namespace winfix;

namespace
{

const auto *env = ::testing::AddGlobalTestEnvironment(new WinEnv);

std::atomic<int> updates;

void CountUpdates(IRP *irp)
{
    IO_STACK_LOCATION *location = IoGetCurrentIrpStackLocation(irp);
    if (location->MajorFunction == IRP_MJ_DEVICE_CONTROL &&
        location->Parameters.DeviceIoControl.IoControlCode == ZARVO_WIN_IOCTL_DISK_UPDATE_PROPERTIES)
        updates++;
}

class WinSizeTest : public WinTest
{
protected:
    void SetUp() override
    {
        WinTest::SetUp();
        updates = 0;
        lower.onRequest = CountUpdates;
        record = ZarvoWinZarvoDevOpen(4711);
        ds = ZarvoDevStateOpen(record);
        id.mappedTop = ds;
        dev.idState = &id;
    }
    void TearDown() override
    {
        lower.onRequest = nullptr;
        ZarvoDevStateClose(ds);
        ZarvoDevStateClose(ds); // the tree's reference: the state goes
        ZarvoWinZarvoDevClose(record);
        WinTest::TearDown();
    }
    ZarvoWinZarvoDev *record = nullptr;
    ZarvoDevState *ds = nullptr;
    OxsDeviceIdState id{};
    ZarvoDev dev{};
};

TEST_F(WinSizeTest, AStartedDiskIsToldToReadItsPropertiesAgain)
{
    DEVICE_OBJECT *device = NewDevice(ZARVO_WIN_KIND_NDFIDO, sizeof(ZarvoWinDeviceHeader));
    ZarvoWinHeader(device)->pnpState = ZARVO_WIN_PNP_STARTED;
    record->deviceObject = device;
    ZarvoWinSizeChanged(&dev);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (updates.load() == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    EXPECT_EQ(updates.load(), 1);
    EXPECT_EQ(record->sizeChanged, 0);

    // Not started: nothing is queued. No device object: the record keeps
    // the change.
    ZarvoWinHeader(device)->pnpState = ZARVO_WIN_PNP_STOPPED;
    ZarvoWinSizeChanged(&dev);
    EXPECT_EQ(record->sizeChanged, 0);
    record->deviceObject = nullptr;
    ZarvoWinSizeChanged(&dev);
    EXPECT_EQ(record->sizeChanged, 1);
    EXPECT_EQ(updates.load(), 1);
    DeleteDevice(device);
}

TEST_F(WinSizeTest, NoUserDeviceAtTopChangesNothing)
{
    id.mappedTop = nullptr;
    ZarvoWinSizeChanged(&dev);
    ZarvoWinSizeChanged(nullptr);
    EXPECT_EQ(record->sizeChanged, 0);
    EXPECT_EQ(updates.load(), 0);
}

} // namespace
} // namespace win_size_test
