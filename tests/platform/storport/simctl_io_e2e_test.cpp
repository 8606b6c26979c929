// The default machine on the default fabric, booted with simctl: two
// adapters, every LUN once per path, and `simctl io` writing through one
// path's disk and verifying through another's. simsan runs as a child that
// dies with this test; simhost goes down with it too (QV_SIMHOST_EXIT_WITH).
#include "../sim/machine_harness.h"

#include "qv/san/fabric.h"
#include "qvwin/windows.h"
#include "qv/storport/ioctl.h"

#include <atomic>
#include <map>
#include <thread>

namespace simctl_io_e2e_test
{

namespace
{

constexpr const char *kHost = "E2EHOST";

// Turns bytes into two lowercase digits each, in order, so 0x60 0x0a gives "600a". disks() and
// naa_of() both format through here, which is what lets their strings be compared with ==.
std::string hex(const uint8_t *p, size_t n)
{
    std::string out;
    char text[3];
    for (size_t i = 0; i < n; i++) {
        std::snprintf(text, sizeof text, "%02x", p[i]);
        out += text;
    }
    return out;
}

// Each test gets a machine of its own, started in SetUp(). A fatal failure there makes gtest skip
// the test body, so the bodies can rely on fabric_ and machine_ being set.
class FabricMachine : public ::testing::Test
{
protected:
    void SetUp() override
    {
        QV_REQUIRE_ROOT("the disks admit administrators only");
        ASSERT_TRUE(harness_.start({.host = kHost, .create = {"--no-product"}}));
        fabric_ = harness_.fabric;
        machine_ = harness_.dir;
    }

    // Disk number -> (adapter, NAA of the LUN).
    std::map<int, std::pair<int, std::string>> disks()
    {
        std::map<int, std::pair<int, std::string>> found;
        // A number that does not open is skipped rather than ending the scan, so gaps in the
        // numbering do no harm.
        for (int n = 0; n < 40; n++) {
            std::string name = "\\\\.\\PhysicalDrive" + std::to_string(n);
            HANDLE h = CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
            if (h == INVALID_HANDLE_VALUE)
                continue;
            SCSI_ADDRESS address{};
            DWORD got = 0;
            DeviceIoControl(h, IOCTL_SCSI_GET_ADDRESS, nullptr, 0, &address, sizeof address, &got, nullptr);
            STORAGE_PROPERTY_QUERY query{StorageDeviceIdProperty, PropertyStandardQuery, {0}};
            uint8_t out[512] = {};
            std::string naa;
            if (DeviceIoControl(h, IOCTL_STORAGE_QUERY_PROPERTY, &query, sizeof query, out, sizeof out, &got,
                                nullptr)) {
                // The first STORAGE_IDENTIFIER starts right at the Identifiers bytes of the
                // descriptor. The count is checked first, because with no identifiers there is
                // nothing to read there and naa has to stay empty.
                auto *d = reinterpret_cast<PSTORAGE_DEVICE_ID_DESCRIPTOR>(out);
                auto *id = reinterpret_cast<PSTORAGE_IDENTIFIER>(d->Identifiers);
                if (d->NumberOfIdentifiers > 0)
                    naa = hex(id->Identifier, id->IdentifierSize);
            }
            // A disk whose id query failed is still recorded, with an empty NAA: it counts towards
            // the size of the map but matches no LUN's name.
            found[n] = {address.PortNumber, naa};
            CloseHandle(h);
        }
        return found;
    }

    // Both arguments are positions in the topology's lists, not LUN numbers or array names. The 16
    // bytes of the NAA become 32 digits, the form disks() reports.
    std::string naa_of(size_t array, size_t lun)
    {
        qv::san::Topology t;
        std::string error;
        EXPECT_TRUE(qv::san::load_topology(fabric_, t, error)) << error;
        return hex(t.arrays[array].luns[lun].naa.data(), 16);
    }

    e2e::Machine harness_;
    std::string fabric_, machine_;
};

TEST_F(FabricMachine, IoVerifiesThroughAnotherPathWhatItWroteThroughOne)
{
    std::map<int, std::pair<int, std::string>> found = disks();
    // Six LUNs with four paths each make 24 disks, each path showing up as a disk of its own.
    ASSERT_EQ(found.size(), 24u);
    for (const char *adapter : {"\\\\.\\Scsi0:", "\\\\.\\Scsi1:"}) {
        HANDLE h = CreateFileA(adapter, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                               nullptr, OPEN_EXISTING, 0, nullptr);
        EXPECT_NE(h, INVALID_HANDLE_VALUE) << adapter;
        if (h != INVALID_HANDLE_VALUE)
            CloseHandle(h);
    }
    std::string naa = naa_of(0, 1);
    // Sorts the disks of one LUN by adapter: a gets one behind port 0, b one behind the other
    // port. Where several paths share an adapter the highest disk number stays, as the map runs in
    // ascending order. Either one left at -1 means that adapter has no path to the LUN.
    int a = -1, b = -1;
    for (const auto &[n, where] : found) {
        if (where.second != naa)
            continue;
        (where.first == 0 ? a : b) = n;
    }
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    SimctlRun run = run_simctl({"io", machine_, "--disk", std::to_string(a), "--verify-disk",
                                std::to_string(b), "--size", "2M", "--offset", "1M", "--seed", "7"});
    EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("errors: 0\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("throughput: write "), std::string::npos) << run.out;
    // Another seed does not match what is there.
    run = run_simctl({"io", machine_, "--disk", std::to_string(b), "--read-only", "--size", "64K", "--offset",
                      "1M", "--seed", "8"});
    EXPECT_EQ(run.exit_code, 1) << run.out << run.err;
    EXPECT_NE(run.out.find("bad sectors"), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("errors: 0\n"), std::string::npos) << run.out;
}

// Sixteen threads, each reading blocks of its own on its own handle, all at
// once: every read brings back its own block, whichever thread answers it.
TEST_F(FabricMachine, ThreadsReadingOneDriveAtOnceEachGetTheirOwnBlocks)
{
    std::string naa = naa_of(0, 2);
    int disk = -1;
    // The map is in ascending order and the test on disk keeps the first match, so this takes the
    // lowest-numbered path to the LUN.
    for (const auto &[n, where] : disks())
        if (where.second == naa && disk < 0)
            disk = n;
    ASSERT_GE(disk, 0);
    std::string name = "\\\\.\\PhysicalDrive" + std::to_string(disk);
    constexpr int kThreads = 16, kBlocks = 4, kReads = 150;
    // Byte i of a block is thread * 31 + k * 7 + i, modulo 256. Block 1 of thread 2 starts at 62 +
    // 7 = 69 and wraps to 0 at i = 187. The 64 starting values used here all differ, so a block
    // handed to the wrong reader mismatches in each byte.
    auto block_of = [](int thread, int k) {
        std::vector<uint8_t> data(4096);
        for (size_t i = 0; i < data.size(); i++)
            data[i] = static_cast<uint8_t>(thread * 31 + k * 7 + i);
        return data;
    };
    // Blocks lie side by side from 1 MiB on, four to a thread: block 1 of thread 2 is the ninth
    // after the start, at 1048576 + 9 * 4096 = 1085440. The handles are opened without
    // FILE_FLAG_OVERLAPPED, so the structure merely carries the position and the calls stay
    // synchronous.
    auto at = [](int thread, int k, OVERLAPPED &o) {
        uint64_t offset = (1ull << 20) + (uint64_t(thread) * kBlocks + k) * 4096;
        o = OVERLAPPED{};
        o.u.s.Offset = static_cast<DWORD>(offset);
        o.u.s.OffsetHigh = static_cast<DWORD>(offset >> 32);
    };
    HANDLE w = CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(w, INVALID_HANDLE_VALUE);
    // One thread writes the 64 blocks before any reader starts, so the readers compare against
    // data that no longer changes.
    for (int t = 0; t < kThreads; t++)
        for (int k = 0; k < kBlocks; k++) {
            std::vector<uint8_t> data = block_of(t, k);
            OVERLAPPED o;
            at(t, k, o);
            DWORD moved = 0;
            ASSERT_TRUE(WriteFile(w, data.data(), 4096, &moved, &o));
            ASSERT_EQ(moved, 4096u);
        }
    CloseHandle(w);
    std::atomic<int> good{0}, bad{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++)
        threads.emplace_back([&, t] {
            HANDLE h = CreateFileA(name.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                   OPEN_EXISTING, 0, nullptr);
            if (h == INVALID_HANDLE_VALUE) {
                // A thread that cannot open the drive counts its reads as bad, so good and bad
                // still add up to 16 * 150 = 2400.
                bad += kReads;
                return;
            }
            std::vector<uint8_t> back(4096);
            for (int r = 0; r < kReads; r++) {
                // Steps of 3 modulo 4 visit the four blocks in turn; thread 1 reads 1, 0, 3, 2 and
                // starts over. Two reads in a row never want the same block, so a read that leaves
                // the buffer untouched is caught by the comparison.
                int k = (r * 3 + t) % kBlocks;
                OVERLAPPED o;
                at(t, k, o);
                DWORD got = 0;
                bool ok = ReadFile(h, back.data(), 4096, &got, &o) && got == 4096 && back == block_of(t, k);
                (ok ? good : bad)++;
            }
            CloseHandle(h);
        });
    // The threads use locals of this function by reference, and the counters are final only once
    // the threads have ended.
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_EQ(good.load(), kThreads * kReads);
}

// Pass-through from a user process: the data at the caller's address
// (_DIRECT), and the 32-bit header layouts of a 32-bit process.
TEST_F(FabricMachine, PassThroughFromUserProcessesIn64And32BitLayouts)
{
    int disk = -1;
    for (const auto &[n, where] : disks())
        if (where.second == naa_of(0, 0))
            disk = n;
    ASSERT_GE(disk, 0);
    std::string name = "\\\\.\\PhysicalDrive" + std::to_string(disk);
    HANDLE h = CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    uint8_t inquiry[96] = {};
    // Sense directly follows the header, so the size of the header is also its offset from the
    // start of the buffer. The data is not in this block: the direct form takes a pointer to it.
    struct {
        SCSI_PASS_THROUGH_DIRECT Header;
        uint8_t Sense[32];
    } direct{};
    direct.Header.Length = sizeof direct.Header;
    direct.Header.CdbLength = 6;
    // INQUIRY, a six-byte command whose byte 4 holds the allocation length, here the 96 bytes of
    // the buffer.
    direct.Header.Cdb[0] = 0x12;
    direct.Header.Cdb[4] = sizeof inquiry;
    direct.Header.DataIn = SCSI_IOCTL_DATA_IN;
    direct.Header.DataTransferLength = sizeof inquiry;
    direct.Header.TimeOutValue = 10;
    direct.Header.DataBuffer = inquiry;
    direct.Header.SenseInfoOffset = sizeof direct.Header;
    direct.Header.SenseInfoLength = sizeof direct.Sense;
    DWORD got = 0;
    ASSERT_TRUE(DeviceIoControl(h, IOCTL_SCSI_PASS_THROUGH_DIRECT, &direct, sizeof direct, &direct,
                                sizeof direct, &got, nullptr))
        << GetLastError();
    // The ioctl can succeed although the target refused the command, so the SCSI status is checked
    // separately.
    EXPECT_EQ(direct.Header.ScsiStatus, 0);
    // Standard INQUIRY data has the vendor in bytes 8 to 15, padded with spaces and not
    // terminated, hence the explicit length of 8.
    EXPECT_EQ(std::string(reinterpret_cast<char *>(inquiry + 8), 8), "OXA     ");

    QvSetWow64Process(TRUE);
    struct {
        SCSI_PASS_THROUGH32 Header;
        uint8_t Sense[32];
        uint8_t Data[96];
    } buffered{};
    buffered.Header.Length = sizeof buffered.Header;
    buffered.Header.CdbLength = 6;
    buffered.Header.Cdb[0] = 0x12;
    buffered.Header.Cdb[4] = 96;
    buffered.Header.DataIn = SCSI_IOCTL_DATA_IN;
    buffered.Header.DataTransferLength = 96;
    buffered.Header.TimeOutValue = 10;
    // The buffered form gives the place of data and sense as offsets from the start of the block,
    // so they follow the layout of this struct.
    buffered.Header.DataBufferOffset = offsetof(decltype(buffered), Data);
    buffered.Header.SenseInfoOffset = offsetof(decltype(buffered), Sense);
    buffered.Header.SenseInfoLength = 32;
    BOOL ok = DeviceIoControl(h, IOCTL_SCSI_PASS_THROUGH, &buffered, sizeof buffered, &buffered,
                              sizeof buffered, &got, nullptr);
    // A 64-bit header from a 32-bit process has the wrong length.
    SCSI_PASS_THROUGH wide{};
    wide.Length = sizeof wide;
    BOOL refused =
        DeviceIoControl(h, IOCTL_SCSI_PASS_THROUGH, &wide, sizeof wide, &wide, sizeof wide, &got, nullptr);
    // Switched back before the assertions: a failing ASSERT leaves the function and would
    // otherwise leave the process in 32-bit mode.
    QvSetWow64Process(FALSE);
    ASSERT_TRUE(ok) << GetLastError();
    EXPECT_EQ(buffered.Header.DataTransferLength, 96u);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(buffered.Data + 8), 8), "OXA     ");
    EXPECT_FALSE(refused);
    CloseHandle(h);
}

} // namespace

} // namespace simctl_io_e2e_test
