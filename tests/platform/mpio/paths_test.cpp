// Path arrival, grouping into disks, departure and the PDO remove period.
#include "mpio_fixture.h"

namespace
{

using namespace mpiotest;

using PathsTest = MpioTest;

TEST_F(PathsTest, PathsOfOneVolumeMakeOneDisk)
{
    RegisterDsm();
    FakeVolume a{"VOL-A"}, b{"VOL-B"};
    AddVolume(a, 4, 0);
    AddVolume(b, 4, 1);
    ASSERT_EQ(MpioDiskCount(), 2u);
    EXPECT_EQ(MpioDiskPathCount(Disk(0)), 4u);
    EXPECT_EQ(MpioDiskPathCount(Disk(1)), 4u);
    EXPECT_EQ(rrCounters.Devices, 8);
}

TEST_F(PathsTest, DiskHasRoomForTheDeepestStackBelowIt)
{
    // The DSM sends the disk's own IRP down a path's stack or its port's.
    RegisterDsm();
    FakeVolume v{"VOL-A"};
    FakeLun *port = AddLun(&v, 9, 0, 0, "PORT    ", "ADAPTER");
    port->device->StackSize = 4;
    FakeLun *path = AddLun(&v, 2, 0, 0);
    ASSERT_EQ(MpioClaimPath(path->device, port->device), STATUS_SUCCESS);
    EXPECT_EQ(Disk()->StackSize, 5);
    ASSERT_EQ(MpioClaimPath(AddLun(&v, 3, 0, 0)->device, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(Disk()->StackSize, 5);
}

TEST_F(PathsTest, OnlySupportedDevicesAreClaimed)
{
    RegisterDsm();
    FakeVolume v{"VOL-A"};
    struct Case {
        const char *vendor, *product;
        NTSTATUS expected;
    } cases[] = {
        {"OXA     ", "KALDERION", STATUS_SUCCESS},
        {"oxa     ", "kalderion x", STATUS_SUCCESS},  // prefix, any case
        {"OXA     ", "KALDER", STATUS_NOT_SUPPORTED}, // element longer than the device's text
        {"QRT     ", "ANYTHING", STATUS_SUCCESS},     // vendor field alone
        {"OTHER   ", "KALDERION", STATUS_NOT_SUPPORTED},
    };
    UCHAR port = 2;
    for (const Case &c : cases)
        EXPECT_EQ(MpioClaimPath(AddLun(&v, port++, 0, 0, c.vendor, c.product)->device, nullptr), c.expected)
            << c.vendor << c.product;
    // An entry of the full 24 characters, blanks included.
    set_multi(ccs("Control\\MPDEV"), "MPIOSupportedDeviceList", {"OXA     KALDERION       "});
    EXPECT_EQ(MpioClaimPath(AddLun(&v, port++, 0, 0, "OXA     ", "KALDERION")->device, nullptr),
              STATUS_SUCCESS);
    EXPECT_EQ(MpioClaimPath(AddLun(&v, port++, 0, 0, "OXA     ", "KALDERION X")->device, nullptr),
              STATUS_NOT_SUPPORTED);
}

TEST_F(PathsTest, PathThatFailsVerificationAtArrivalJoinsOnceItAnswers)
{
    RegisterDsm();
    FakeVolume v{"VOL-A"};
    FakeLun *good = AddLun(&v, 2, 0, 0), *late = AddLun(&v, 3, 0, 0);
    late->down = true;
    ASSERT_EQ(MpioClaimPath(good->device, nullptr), STATUS_SUCCESS);
    ASSERT_EQ(MpioClaimPath(late->device, nullptr), STATUS_SUCCESS);
    ASSERT_EQ(MpioDiskCount(), 1u);
    UCHAR buf[kBlock];
    for (int i = 0; i < 4; i++)
        ASSERT_EQ(Scsi(Disk(), 0x28, i, buf, sizeof buf), STATUS_SUCCESS);
    EXPECT_EQ(late->ios.load(), 0);
    late->down = false;
    EXPECT_TRUE(eventually([&] {
        EXPECT_EQ(Scsi(Disk(), 0x28, 0, buf, sizeof buf), STATUS_SUCCESS);
        return late->ios.load() > 0;
    }));
}

TEST_F(PathsTest, DepartureRunsInvalidateRemovePendingAndRemoveDevice)
{
    RegisterDsm();
    FakeVolume v{"VOL-A"};
    auto paths = AddVolume(v, 4);
    ASSERT_EQ(MpioRemovePathDevice(paths[1]->device), STATUS_SUCCESS);
    EXPECT_EQ(MpioDiskPathCount(Disk()), 3u);
    EXPECT_EQ(rrCounters.InvalidatePath, 1);
    EXPECT_EQ(rrCounters.RemovePending, 1);
    EXPECT_EQ(rrCounters.RemoveDevice, 1);
    EXPECT_EQ(rrCounters.RemovePath, 1); // no other device on that port and target
    EXPECT_EQ(MpioRemovePathDevice(paths[1]->device), STATUS_NOT_FOUND);
}

TEST_F(PathsTest, IoWaitingForAPathFailsWhenTheRemovePeriodEnds)
{
    RegisterDsm();
    MpioSetPdoRemovePeriod(300);
    FakeVolume v{"VOL-A"};
    auto paths = AddVolume(v, 4);
    PDEVICE_OBJECT disk = Disk();
    for (FakeLun *l : paths)
        ASSERT_EQ(MpioRemovePathDevice(l->device), STATUS_SUCCESS);
    // The last path's device stays known to the DSM for the period.
    EXPECT_EQ(rrCounters.RemoveDevice, 3);
    UCHAR buf[kBlock];
    ScsiIo io;
    StartScsi(disk, io, 0x28, 1, buf, sizeof buf);
    EXPECT_FALSE(Done(io));
    EXPECT_EQ(Wait(io), STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_TRUE(eventually([] { return MpioDiskCount() == 0; }));
    EXPECT_EQ(rrCounters.RemoveDevice, 4);
    EXPECT_EQ(rrCounters.Devices, 0);
}

// A device of the volume arriving within the period takes over what waits,
// at another address or where the last one departed (which is then removed
// before the new one is offered to the DSM).
TEST_F(PathsTest, PathReturningWithinTheRemovePeriodTakesOverWaitingIo)
{
    RegisterDsm();
    MpioSetPdoRemovePeriod(20000);
    FakeVolume volumes[2] = {{"VOL-A"}, {"VOL-B"}};
    for (UCHAR c = 0; c < 2; c++) {
        FakeVolume &v = volumes[c];
        auto paths = AddVolume(v, 2, c);
        PDEVICE_OBJECT disk = Disk(c);
        for (FakeLun *l : paths)
            ASSERT_EQ(MpioRemovePathDevice(l->device), STATUS_SUCCESS);
        LONG devices = rrCounters.Devices;
        UCHAR buf[kBlock];
        std::memset(v.data.data() + kBlock * 3, 0x5A + c, kBlock);
        ScsiIo io;
        StartScsi(disk, io, 0x28, 3, buf, sizeof buf);
        EXPECT_FALSE(Done(io));
        FakeLun *back = AddLun(&v, c == 0 ? 7 : paths.back()->port, 0, c);
        ASSERT_EQ(MpioClaimPath(back->device, nullptr), STATUS_SUCCESS);
        EXPECT_EQ(Wait(io), STATUS_SUCCESS) << int(c);
        EXPECT_EQ(buf[0], 0x5A + c);
        EXPECT_EQ(MpioDiskCount(), c + 1u);
        EXPECT_EQ(MpioDiskPathCount(disk), 1u);
        EXPECT_EQ(rrCounters.Devices, devices); // the departed one is removed now
    }
    EXPECT_EQ(rrCounters.InquiredOverPending, 0);
}

} // namespace
