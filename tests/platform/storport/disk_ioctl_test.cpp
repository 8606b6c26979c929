// Disk device control: names, device numbers, geometry, property updates,
// and what goes down to the LUN.
#include "storport_fixture.h"

namespace sptest
{
namespace
{

using DiskIoctlTest = StorportTest;

// Sends device controls to disks and checks both the status and what comes back. A test finds its
// disk with disk_of(), from a product, a NAA and a port number, opens it by its drive() name and
// passes the Top device object to ioctl() or read_write(). Naming, geometry, an unreadable
// capacity and SCSI queries run on the plain fixture. The time-out test is parameterised instead:
// PrepareRegistry writes the service value, a latency fault slows the LUN, and the outcome of one
// read shows which time-out applied.
TEST_F(DiskIoctlTest, EveryNameOfADiskReachesIt)
{
    int n = disk_of("KALDERION", naa_of("kald1", 2), 1);
    ASSERT_GE(n, 0);
    Device dos(drive(n));
    Device dr0("\\Device\\Harddisk" + std::to_string(n) + "\\DR0");
    Device partition0("\\Device\\Harddisk" + std::to_string(n) + "\\Partition0");
    ASSERT_TRUE(dos.ok());
    ASSERT_TRUE(dr0.ok());
    ASSERT_TRUE(partition0.ok());
    EXPECT_EQ(dos.Top, dr0.Top);
    EXPECT_EQ(partition0.Top, dr0.Top);
    STORAGE_DEVICE_NUMBER number{};
    ULONG_PTR got = 0;
    ASSERT_EQ(ioctl(dos.Top, IOCTL_STORAGE_GET_DEVICE_NUMBER, nullptr, 0, &number, sizeof number, &got),
              STATUS_SUCCESS);
    EXPECT_EQ(got, sizeof number);
    EXPECT_EQ(number.DeviceType, static_cast<ULONG>(FILE_DEVICE_DISK));
    EXPECT_EQ(number.DeviceNumber, static_cast<ULONG>(n));
    EXPECT_EQ(number.PartitionNumber, 0u);
    // Eight bytes cannot hold the three 32-bit fields of STORAGE_DEVICE_NUMBER, so the request has
    // to fail rather than hand back a truncated answer.
    EXPECT_EQ(ioctl(dos.Top, IOCTL_STORAGE_GET_DEVICE_NUMBER, nullptr, 0, &number, 8),
              STATUS_BUFFER_TOO_SMALL);
}

TEST_F(DiskIoctlTest, GeometryGivesTheLunSize)
{
    Device d(drive(disk_of("KALDERION", naa_of("kald1", 1), 0)));
    ASSERT_TRUE(d.ok());
    DISK_GEOMETRY_EX ex{};
    ULONG_PTR got = 0;
    ASSERT_EQ(ioctl(d.Top, IOCTL_DISK_GET_DRIVE_GEOMETRY_EX, nullptr, 0, &ex, sizeof ex, &got),
              STATUS_SUCCESS);
    // The returned length ends where Data begins: only the fixed part is counted, although the
    // caller's buffer is larger.
    EXPECT_EQ(got, offsetof(DISK_GEOMETRY_EX, Data));
    EXPECT_EQ(ex.DiskSize.QuadPart, 512LL << 20);
    EXPECT_EQ(ex.Geometry.BytesPerSector, 512u);
    EXPECT_EQ(ex.Geometry.MediaType, FixedMedia);
    DISK_GEOMETRY g{};
    ASSERT_EQ(ioctl(d.Top, IOCTL_DISK_GET_DRIVE_GEOMETRY, nullptr, 0, &g, sizeof g), STATUS_SUCCESS);
    // 512 MiB is 1,048,576 sectors. A cylinder of 255 tracks with 63 sectors holds 16,065 of them,
    // so the integer division gives 65 and the partial cylinder at the end is dropped.
    EXPECT_EQ(g.Cylinders.QuadPart, (512LL << 20) / 512 / (255 * 63));
    EXPECT_EQ(ioctl(d.Top, IOCTL_DISK_GET_DRIVE_GEOMETRY, nullptr, 0, &g, 8), STATUS_BUFFER_TOO_SMALL);
}

TEST_F(DiskIoctlTest, ADiskThatCannotReadItsCapacityStartsAndRefusesReads)
{
    // On the QRT array a LUN's media cannot be reached through the storage
    // processor that does not own it: its disks there start without a size.
    int passive = -1, active = -1;
    for (int n : disks()) {
        DiskInfo info = disk_info(n);
        if (info.Naa != naa_of("qrt1", 0))
            continue;
        Device d(drive(n));
        DISK_GEOMETRY_EX ex{};
        // Success of the geometry request is what tells the two kinds of path apart. When several
        // disks fall into one group the last one found is kept, since one of each is enough.
        bool sized = NT_SUCCESS(ioctl(d.Top, IOCTL_DISK_GET_DRIVE_GEOMETRY_EX, nullptr, 0, &ex, sizeof ex));
        (sized ? active : passive) = n;
    }
    ASSERT_GE(active, 0);
    ASSERT_GE(passive, 0);
    Device d(drive(passive));
    // A missing capacity must not make the property update fail; only the read below reports that
    // the media is not ready.
    EXPECT_EQ(ioctl(d.Top, IOCTL_DISK_UPDATE_PROPERTIES, nullptr, 0, nullptr, 0), STATUS_SUCCESS);
    std::vector<UCHAR> data(512);
    EXPECT_EQ(read_write(d.Top, false, data.data(), 512, 0), STATUS_DEVICE_NOT_READY);
}

TEST_F(DiskIoctlTest, ScsiRequestsGoDownToTheLun)
{
    int n = disk_of("KALDERION", naa_of("kald1", 0), 1);
    Device d(drive(n));
    ASSERT_TRUE(d.ok());
    SCSI_ADDRESS address{};
    ASSERT_EQ(ioctl(d.Top, IOCTL_SCSI_GET_ADDRESS, nullptr, 0, &address, sizeof address), STATUS_SUCCESS);
    EXPECT_EQ(address.Length, sizeof address);
    // The disk was looked up on port 1, so the address it reports has to name that same port.
    EXPECT_EQ(address.PortNumber, 1);
    EXPECT_EQ(address.Lun, 0);
    IO_SCSI_CAPABILITIES caps{};
    ASSERT_EQ(ioctl(d.Top, IOCTL_SCSI_GET_CAPABILITIES, nullptr, 0, &caps, sizeof caps), STATUS_SUCCESS);
    EXPECT_EQ(caps.MaximumTransferLength, 1u << 20);
    EXPECT_EQ(ioctl(d.Top, 0x00070FFC, nullptr, 0, nullptr, 0), STATUS_INVALID_DEVICE_REQUEST);
}

// The first number of the pair is the TimeoutValue to store, negative for none; the second is the
// time-out in seconds that the test expects to be in force.
class DiskTimeoutTest : public StorportTest, public ::testing::WithParamInterface<std::pair<int, int>>
{
protected:
    void PrepareRegistry(qv::reg::Registry &r) override
    {
        // With a negative parameter the value stays absent, so the driver's default is what gets
        // tested.
        if (GetParam().first >= 0) {
            ASSERT_EQ(r.set_dword(kSystem + "\\Services\\Disk", "TimeoutValue", GetParam().first),
                      qv::reg::Status::ok);
        }
    }
};

// The SRB time-out of the disk's reads: TimeoutValue 1 makes a read of a LUN
// that answers in 1.5 s time out (after its retries); the default 10 s does not.
TEST_P(DiskTimeoutTest, TimeoutValueOfTheServiceKeyBoundsEachSrb)
{
    Device d(drive(disk_of("KALDERION", naa_of("kald1", 0), 0)));
    ASSERT_TRUE(d.ok());
    // The delay of 1500 ms lies between the two expected time-outs, 1 s and 10 s, so the same read
    // fails under one and succeeds under the other.
    fault("{\"kind\":\"lun\",\"array\":\"kald1\",\"lun\":0,\"effect\":\"latency\",\"ms\":1500}");
    std::vector<UCHAR> data(512);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(read_write(d.Top, false, data.data(), 512, 0),
              GetParam().second == 1 ? STATUS_IO_TIMEOUT : STATUS_SUCCESS);
    if (GetParam().second == 1) { // the first try and four retries, one second each
        // Five tries of one second take about 5 s. The limit of 4.5 s leaves some slack, yet four
        // tries, about 4 s, would still fall short of it.
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(4500));
    }
    clear_faults();
}

// No value and 70000 are both expected to behave like the default of 10 s, while 1 is taken as it
// stands.
INSTANTIATE_TEST_SUITE_P(Values, DiskTimeoutTest,
                         ::testing::Values(std::pair<int, int>{-1, 10}, std::pair<int, int>{1, 1},
                                           std::pair<int, int>{70000, 10}));

} // namespace
} // namespace sptest
