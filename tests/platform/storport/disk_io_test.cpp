// Reads and writes through the disk class driver: data written through one
// path reads back through another, requests split at the adapter's limit,
// 16-byte CDBs above 2 TiB, bad ranges, and faults on the way.
#include "storport_fixture.h"
#include "nt/qvk_user.h"

#include <atomic>

namespace sptest
{
namespace
{

using DiskIoTest = StorportTest;

std::vector<UCHAR> pattern(size_t n, UCHAR seed)
{
    std::vector<UCHAR> data(n);
    for (size_t i = 0; i < n; i++)
        data[i] = static_cast<UCHAR>(seed + i * 7 + (i >> 9));
    return data;
}

// A read or write of `length` bytes at the caller's `address`, at `offset`
// (negative: at the file position); `bytes`, when given, travel in the call.
constexpr LONGLONG kAtPosition = -1;
QVK_USER_IO read_call(ULONG_PTR address, PVOID bytes, ULONG length, LONGLONG offset)
{
    QVK_USER_IO io{};
    io.OutputAddress = address;
    io.OutputBytes = bytes;
    io.OutputLength = length;
    if (offset >= 0) {
        io.Flags = QVK_USER_IO_HAS_OFFSET;
        io.ByteOffset.QuadPart = offset;
    }
    return io;
}
QVK_USER_IO write_call(ULONG_PTR address, const VOID *bytes, ULONG length, LONGLONG offset)
{
    QVK_USER_IO io = read_call(0, nullptr, 0, offset);
    io.InputAddress = address;
    io.InputBytes = bytes;
    io.InputLength = length;
    return io;
}

TEST_F(DiskIoTest, DataWrittenThroughOnePathReadsBackThroughAnother)
{
    int a = disk_of("KALDERION", naa_of("kald1", 1), 0);
    int b = disk_of("KALDERION", naa_of("kald1", 1), 1);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    Device da(drive(a)), db(drive(b));
    // 3 MiB + 4 KiB: four SRBs at the adapter's 1 MiB limit.
    std::vector<UCHAR> data = pattern((3u << 20) + 4096, 3);
    ULONG_PTR moved = 0;
    ASSERT_EQ(read_write(da.Top, true, data.data(), static_cast<ULONG>(data.size()), 1 << 20, &moved),
              STATUS_SUCCESS);
    EXPECT_EQ(moved, data.size());
    std::vector<UCHAR> back(data.size());
    ASSERT_EQ(read_write(db.Top, false, back.data(), static_cast<ULONG>(back.size()), 1 << 20, &moved),
              STATUS_SUCCESS);
    EXPECT_EQ(moved, back.size());
    EXPECT_TRUE(back == data);
}

// A user process whose memory is 64 KiB at a fake address; it counts the
// kernel's reads and writes of it.
struct CountedProcess {
    static constexpr ULONG_PTR kBase = 0x7f0000200000;
    std::vector<UCHAR> memory = std::vector<UCHAR>(1 << 16);
    std::atomic<int> copies{0};
    PEPROCESS process = nullptr;

    explicit CountedProcess(ULONG pid)
    {
        QVK_USER_PROCESS_INFO info{};
        info.ProcessId = pid;
        info.ParentProcessId = 1;
        info.Memory.Read = [](PVOID c, ULONG_PTR at, PVOID to, SIZE_T n) {
            auto *self = static_cast<CountedProcess *>(c);
            self->copies++;
            if (at < kBase || at + n > kBase + self->memory.size())
                return STATUS_ACCESS_VIOLATION;
            std::memcpy(to, self->memory.data() + (at - kBase), n);
            return STATUS_SUCCESS;
        };
        info.Memory.Write = [](PVOID c, ULONG_PTR at, const VOID *from, SIZE_T n) {
            auto *self = static_cast<CountedProcess *>(c);
            self->copies++;
            if (at < kBase || at + n > kBase + self->memory.size())
                return STATUS_ACCESS_VIOLATION;
            std::memcpy(self->memory.data() + (at - kBase), from, n);
            return STATUS_SUCCESS;
        };
        info.Memory.Context = this;
        EXPECT_EQ(QvkUserProcessAttach(&info, &process), STATUS_SUCCESS);
    }
    ~CountedProcess() { QvkUserProcessExit(process); }
};

TEST_F(DiskIoTest, UserReadsAndWritesThatCarryTheirBytesLeaveTheCallersMemoryAlone)
{
    int n = disk_of("KALDERION", naa_of("kald1", 2), 0);
    ASSERT_GE(n, 0);
    CountedProcess p(4100);
    QVK_USER_HANDLE h = 0;
    std::u16string name = u16("\\\\.\\PhysicalDrive" + std::to_string(n));
    ASSERT_EQ(QvkUserCreateFile(p.process, name.c_str(), GENERIC_READ | GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_OPEN, 0, &h),
              STATUS_SUCCESS);
    std::vector<UCHAR> data = pattern(8192, 5), back(8192);
    // The caller's buffers are never touched: an unmapped address will do.
    QVK_USER_IO write = write_call(0x1000, data.data(), 8192, 1 << 20);
    ASSERT_EQ(QvkUserWriteFile(p.process, h, &write), STATUS_SUCCESS);
    EXPECT_EQ(write.IoStatus.Information, 8192u);
    QVK_USER_IO read = read_call(0x1000, back.data(), 8192, 1 << 20);
    ASSERT_EQ(QvkUserReadFile(p.process, h, &read), STATUS_SUCCESS);
    EXPECT_EQ(read.IoStatus.Information, 8192u);
    EXPECT_EQ(read.OutputReturned, 8192u);
    EXPECT_TRUE(back == data);
    EXPECT_EQ(p.copies.load(), 0);
    // A read at the file position, or one without the bytes, reaches the
    // caller's memory: a bad buffer fails before the disk is asked.
    QVK_USER_IO atPosition = read_call(0x1000, back.data(), 8192, kAtPosition);
    EXPECT_EQ(QvkUserReadFile(p.process, h, &atPosition), STATUS_ACCESS_VIOLATION);
    QVK_USER_IO inPlace = read_call(CountedProcess::kBase + 512, nullptr, 8192, 1 << 20);
    ASSERT_EQ(QvkUserReadFile(p.process, h, &inPlace), STATUS_SUCCESS);
    EXPECT_EQ(std::memcmp(p.memory.data() + 512, data.data(), 8192), 0);
    QVK_USER_IO bad = read_call(0x1000, nullptr, 8192, 0);
    EXPECT_EQ(QvkUserReadFile(p.process, h, &bad), STATUS_ACCESS_VIOLATION);
    EXPECT_EQ(QvkUserCloseHandle(p.process, h), STATUS_SUCCESS);
}

TEST_F(DiskIoTest, ReachesBeyondTwoTebibytesWithSixteenByteCdbs)
{
    // qrt-vol2 is 3 TiB; SPA (controller 0) owns it.
    int n = -1;
    for (int d : disks()) {
        DiskInfo info = disk_info(d);
        if (info.Naa == naa_of("qrt1", 2)) {
            Device dev(drive(d));
            DISK_GEOMETRY_EX g{};
            if (NT_SUCCESS(ioctl(dev.Top, IOCTL_DISK_GET_DRIVE_GEOMETRY_EX, nullptr, 0, &g, sizeof g)) &&
                g.DiskSize.QuadPart > 0) {
                n = d;
                break;
            }
        }
    }
    ASSERT_GE(n, 0);
    Device d(drive(n));
    const LONGLONG offset = (LONGLONG(5) << 39) + 4096; // 2.5 TiB
    std::vector<UCHAR> data = pattern(8192, 9);
    ASSERT_EQ(read_write(d.Top, true, data.data(), 8192, offset), STATUS_SUCCESS);
    std::vector<UCHAR> back(8192);
    ASSERT_EQ(read_write(d.Top, false, back.data(), 8192, offset), STATUS_SUCCESS);
    EXPECT_TRUE(back == data);
    // READ (10) at the LBA cut to 32 bits finds other (empty) blocks there.
    ULONG cut = static_cast<ULONG>(offset / 512);
    PassThroughBlock block{};
    PassThroughResult r = pass_through(d.Top, cdb_rw10(false, cut, 1), SCSI_IOCTL_DATA_IN, block, 512);
    ASSERT_EQ(r.ScsiStatus, SCSISTAT_GOOD);
    EXPECT_NE(std::memcmp(block.Data, data.data(), 512), 0);
}

TEST_F(DiskIoTest, RefusesRangesThatAreNotWholeSectorsOnTheDisk)
{
    Device d(drive(disk_of("KALDERION", naa_of("kald1", 0), 0)));
    ASSERT_TRUE(d.ok());
    std::vector<UCHAR> data(4096);
    struct Case {
        ULONG length;
        LONGLONG offset;
        NTSTATUS expected;
    } cases[] = {
        {512, 1, STATUS_INVALID_PARAMETER},          {100, 0, STATUS_INVALID_PARAMETER},
        {512, 256LL << 20, ((NTSTATUS)0xC0000015L)}, {4096, (256LL << 20) - 2048, ((NTSTATUS)0xC0000015L)},
        {512, (256LL << 20) - 512, STATUS_SUCCESS},
    };
    for (const Case &c : cases)
        EXPECT_EQ(read_write(d.Top, false, data.data(), c.length, c.offset), c.expected) << c.offset;
}

// Reads reuse the disk's kept request frames; running short of memory still
// fails a request whole, and the next one reads the right bytes.
TEST_F(DiskIoTest, ARequestShortOfMemoryFailsWholeThoughFramesAreKept)
{
    int n = disk_of("KALDERION", naa_of("kald1", 2), 0);
    Device d(drive(n));
    ASSERT_TRUE(d.ok());
    std::vector<UCHAR> data = pattern(8192, 11), back(8192);
    ASSERT_EQ(read_write(d.Top, true, data.data(), 8192, 4096), STATUS_SUCCESS);
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(read_write(d.Top, false, back.data(), 4096, 4096), STATUS_SUCCESS);
    QvkPoolFailTag(QvkTag("QvDt"), 1);
    std::fill(back.begin(), back.end(), 0);
    EXPECT_EQ(read_write(d.Top, false, back.data(), 4096, 4096), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(back, std::vector<UCHAR>(8192));
    QvkPoolFailReset();
    ASSERT_EQ(read_write(d.Top, false, back.data(), 8192, 4096), STATUS_SUCCESS);
    EXPECT_EQ(back, data);
}

TEST_F(DiskIoTest, FaultsOnThePath)
{
    int n = disk_of("KALDERION", naa_of("kald1", 0), 0);
    Device d(drive(n));
    ASSERT_TRUE(d.ok());
    std::vector<UCHAR> data(4096);
    // Unit attentions and BUSY are retried: the request succeeds.
    fault("{\"kind\":\"lun\",\"array\":\"kald1\",\"lun\":0,\"effect\":\"busy\",\"count\":2}");
    EXPECT_EQ(read_write(d.Top, false, data.data(), 4096, 0), STATUS_SUCCESS);
    clear_faults();
    // A medium error over a range fails reads there, after the retries.
    fault("{\"kind\":\"lun\",\"array\":\"kald1\",\"lun\":0,\"effect\":\"medium\",\"lba\":100,\"blocks\":8}");
    EXPECT_EQ(read_write(d.Top, false, data.data(), 4096, 100 * 512), STATUS_DEVICE_DATA_ERROR);
    EXPECT_EQ(read_write(d.Top, false, data.data(), 4096, 200 * 512), STATUS_SUCCESS);
    clear_faults();
    // Link down: no retries, the device is not connected; it comes back.
    DiskInfo info = disk_info(n);
    fault("{\"kind\":\"hba\",\"port\":\"hba0-p0\"}");
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(read_write(d.Top, false, data.data(), 4096, 0), STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    clear_faults();
    EXPECT_EQ(read_write(d.Top, false, data.data(), 4096, 0), STATUS_SUCCESS);
    (void)info;
}

} // namespace
} // namespace sptest
