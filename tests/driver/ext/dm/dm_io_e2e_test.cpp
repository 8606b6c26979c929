// DM's I/O on a booted default machine, as a program sees it through two
// pseudo disks A and B: writes refused by an access limit, A's I/O
// redirected to B, A's writes cloned to B (leg after leg and split), the
// single read/write command, block copies and a SAN-copy run that times out.
// The machine runs with concurrent clone writes allowed, so that the split
// form is one command (142) away.
#include "dm_fixture.h"

#include <atomic>
#include <sys/mman.h>
#include <thread>

namespace dm_io_e2e_test
{

namespace
{

using dmfix::Dm;
using machinefix::Eventually;

const uint64_t kKey = 0x77;

bool Concurrent(qv::reg::Registry &r)
{
    const std::string key = machinefix::kCurrentControlSet + "\\Services\\OxavDm\\Parameters";
    return dmfix::LogEverything(r) &&
           r.set_dword(key, "DmDisableConcurrentCloneWrites", 0) == qv::reg::Status::ok;
}

std::vector<uint8_t> Pattern(size_t bytes, uint8_t seed)
{
    std::vector<uint8_t> data(bytes);
    for (size_t i = 0; i < bytes; i++)
        data[i] = (uint8_t)(seed + i * 7 + i / 512);
    return data;
}

class DmIo : public dmfix::DmMachine
{
protected:
    static void SetUpTestSuite()
    {
        e2e::MachineOptions options;
        options.registry = Concurrent;
        Boot("DMIOHOST", std::move(options));
    }
    static void TearDownTestSuite() { Halt(); }

    // The win32 client: A's pseudo disk, opened as a program opens a drive.
    HANDLE Drive(size_t i)
    {
        std::string name = "\\\\.\\PhysicalDrive" + std::to_string(disks_[i].disk);
        return CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, OPEN_EXISTING, 0, nullptr);
    }
    bool DriveIo(size_t i, uint64_t offset, void *data, uint32_t bytes, bool write)
    {
        HANDLE h = Drive(i);
        if (h == INVALID_HANDLE_VALUE)
            return false;
        OVERLAPPED at = {};
        at.u.s.Offset = static_cast<DWORD>(offset);
        at.u.s.OffsetHigh = static_cast<DWORD>(offset >> 32);
        DWORD moved = 0;
        bool ok = (write ? WriteFile(h, data, bytes, &moved, &at) : ReadFile(h, data, bytes, &moved, &at)) &&
                  moved == bytes;
        CloseHandle(h);
        return ok;
    }
    // Command 119 by id: the device's bytes whatever its pseudo disk shows.
    uint32_t Rw(size_t i, uint32_t direction, uint64_t offset, void *buffer, uint64_t bytes,
                uint64_t *done = nullptr)
    {
        DmRwBlock b = {Id(i), direction, 0, (uint64_t)(uintptr_t)buffer, offset, bytes, 0};
        uint32_t status = Dm(control_, DM_IOCMD_RW, b);
        if (done)
            *done = b.done;
        return status;
    }
    std::vector<uint8_t> Read(size_t i, uint64_t offset, size_t bytes)
    {
        std::vector<uint8_t> data(bytes);
        EXPECT_EQ(Rw(i, 1, offset, data.data(), bytes), 0u);
        return data;
    }
    uint32_t Clone(uint32_t on, uint32_t failOnY = 0)
    {
        DmCloneWritesBlock b = {};
        b.source = Id(0);
        b.target = Id(1);
        b.on = on;
        b.key = kKey;
        b.failIoOnYErr = failOnY;
        return Dm(control_, DM_IOCMD_CLONE_WRITES, b);
    }
    uint32_t Controls(uint32_t reads, uint32_t writes)
    {
        DmControlIoToClonesBlock b = {reads, writes};
        return Dm(control_, DM_IOCMD_CONTROL_IO_TO_CLONES, b);
    }
    uint32_t Split(uint32_t enable)
    {
        DmEnableSplitPirpBlock b = {Id(0), enable, 0};
        return Dm(control_, DM_IOCMD_ENABLE_SPLIT_PIRP, b);
    }
    uint32_t Copy(DmCopyExtentBlock &b) { return Dm(control_, DM_IOCMD_COPY_EXTENT, b); }
    DmCopyExtentBlock CopyBlock(uint64_t start, uint64_t length) const
    {
        DmCopyExtentBlock b = {};
        b.source = Id(0);
        b.target = Id(1);
        b.key = kKey;
        b.start = start;
        b.length = length;
        b.boundary = -1;
        return b;
    }
    size_t Mark() const { return DebugLog().size(); }
    bool Logged(size_t mark, const std::string &text) const
    {
        return DebugLog().find(text, mark) != std::string::npos;
    }
};

TEST_F(DmIo, AnAccessLimitRefusesWritesAndLetsReadsPass)
{
    std::vector<uint8_t> data = Pattern(4096, 1);
    DmLimitAccessBlock limit = {Id(0), DM_ACCESS_NO_WRITES, 0, kKey};
    ASSERT_EQ(Dm(control_, DM_IOCMD_LIMIT_ACCESS, limit), 0u);
    size_t mark = Mark();
    EXPECT_FALSE(DriveIo(0, 0, data.data(), 4096, true));
    EXPECT_TRUE(Logged(mark, "DmDispatch reject io (AC).")) << DebugLog().substr(mark);
    std::vector<uint8_t> back(4096);
    EXPECT_TRUE(DriveIo(0, 0, back.data(), 4096, false));
    limit.mask = 0;
    ASSERT_EQ(Dm(control_, DM_IOCMD_LIMIT_ACCESS, limit), 0u);
    EXPECT_TRUE(DriveIo(0, 0, data.data(), 4096, true));
    EXPECT_EQ(Read(0, 0, 4096), data);
}

TEST_F(DmIo, ARedirectedDiskShowsTheTargetsDataUntilItEnds)
{
    std::vector<uint8_t> a = Pattern(8192, 2), b = Pattern(8192, 3);
    ASSERT_EQ(Rw(0, 0, 1 << 20, a.data(), a.size()), 0u);
    ASSERT_EQ(Rw(1, 0, 1 << 20, b.data(), b.size()), 0u);
    DmRedirectIoBlock on = {Id(0), Id(1), 1, 0, kKey, 0, 0};
    ASSERT_EQ(Dm(control_, DM_IOCMD_REDIRECT_IO, on), 0u);
    std::vector<uint8_t> seen(8192);
    EXPECT_TRUE(DriveIo(0, 1 << 20, seen.data(), 8192, false));
    EXPECT_EQ(seen, b);
    // A write through A lands on B.
    std::vector<uint8_t> c = Pattern(4096, 4);
    EXPECT_TRUE(DriveIo(0, 1 << 20, c.data(), 4096, true));
    EXPECT_EQ(Read(1, 1 << 20, 4096), c);
    DmRedirectIoBlock off = on;
    off.on = 0;
    ASSERT_EQ(Dm(control_, DM_IOCMD_REDIRECT_IO, off), 0u);
    EXPECT_TRUE(DriveIo(0, 1 << 20, seen.data(), 8192, false));
    EXPECT_EQ(seen, a);
}

TEST_F(DmIo, ClonedWritesReachBothDisksInEitherForm)
{
    ASSERT_EQ(Clone(1), 0u);
    // Both enables are 0 at load: cloned writes are refused.
    size_t mark = Mark();
    std::vector<uint8_t> data = Pattern(65536, 5);
    EXPECT_FALSE(DriveIo(0, 2 << 20, data.data(), 65536, true));
    EXPECT_TRUE(Logged(mark, "DmDispatch reject io (writes to clones disabled).")) << DebugLog().substr(mark);
    ASSERT_EQ(Controls(1, 1), 0u);
    for (uint32_t split : {0u, 1u}) {
        ASSERT_EQ(Split(split), 0u);
        data = Pattern(65536, (uint8_t)(6 + split));
        uint64_t at = (2 + split) << 20;
        EXPECT_TRUE(DriveIo(0, at, data.data(), 65536, true)) << split;
        EXPECT_EQ(Read(0, at, 65536), data) << split;
        EXPECT_EQ(Read(1, at, 65536), data) << split;
    }
    ASSERT_EQ(Controls(0, 0), 0u);
    EXPECT_FALSE(DriveIo(0, 2 << 20, data.data(), 4096, true));
    ASSERT_EQ(Clone(0), 0u);
    ASSERT_EQ(Split(0), 0u);
}

TEST_F(DmIo, TheReadWriteCommandChecksItsBlockAndMovesThroughKernelBuffers)
{
    std::vector<uint8_t> data = Pattern(4096, 9);
    ASSERT_TRUE(DriveIo(0, 0, data.data(), 4096, true));
    std::vector<uint8_t> big(DM_MAX_RW_BYTES + 512);
    struct Case {
        const char *name;
        uint64_t offset, bytes;
        void *buffer;
        uint32_t expected;
    } cases[] = {
        {"4096 at 0", 0, 4096, big.data(), 0},
        {"offset 513", 513, 4096, big.data(), OXS_STATUS_INVALID_ARGUMENT},
        {"256 KiB + 512", 0, DM_MAX_RW_BYTES + 512, big.data(), OXS_STATUS_INVALID_ARGUMENT},
        {"no bytes", 0, 0, big.data(), OXS_STATUS_INVALID_ARGUMENT},
        {"an unmapped buffer", 0, 4096, reinterpret_cast<void *>(0x10), OXS_STATUS_COPY_OUT_FAILED},
    };
    for (const Case &c : cases) {
        uint64_t done = 0;
        EXPECT_EQ(Rw(0, 1, c.offset, c.buffer, c.bytes, &done), c.expected) << c.name;
        if (c.expected == 0) {
            EXPECT_EQ(done, c.bytes) << c.name;
        }
    }
    EXPECT_EQ(memcmp(big.data(), data.data(), 4096), 0);
    DmRwBlock done = {Id(0), 1, 0, (uint64_t)(uintptr_t)big.data(), 0, 4096, 1};
    EXPECT_EQ(Dm(control_, DM_IOCMD_RW, done), OXS_STATUS_INVALID_ARGUMENT);
    uint8_t small[100] = {};
    EXPECT_EQ(Dm(control_, DM_IOCMD_RW, small, sizeof small), OXS_STATUS_BAD_SIZE);
    DmRwBlock absent = {dmfix::AbsentId(), 1, 0, (uint64_t)(uintptr_t)big.data(), 0, 4096, 0};
    EXPECT_EQ(Dm(control_, DM_IOCMD_RW, absent), OXS_STATUS_NOT_FOUND);
    // A write from an unreadable buffer is refused before any byte moves.
    DmRwBlock unreadable = {Id(0), 0, 0, 0x10, 0, 4096, 0};
    EXPECT_EQ(Dm(control_, DM_IOCMD_RW, unreadable), OXS_STATUS_COPY_IN_FAILED);
    EXPECT_EQ(Read(0, 0, 4096), data);
    // The 32-bit form: a buffer below 4 GiB, the result in its own layout.
    void *low = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
    ASSERT_NE(low, MAP_FAILED);
    DmRwBlock32 narrow = {Id(0), 1, (uint32_t)(uintptr_t)low, 0, 4096, 0};
    EXPECT_EQ(Dm(control_, DM_IOCMD_RW, narrow), 0u);
    EXPECT_EQ(narrow.done, 4096u);
    EXPECT_EQ(memcmp(low, data.data(), 4096), 0);
    munmap(low, 4096);
}

TEST_F(DmIo, ABlockCopyWhileTheSourceIsWrittenLeavesTheTargetEqual)
{
    const uint64_t start = 8 << 20, length = 4 << 20;
    ASSERT_EQ(Clone(1), 0u);
    ASSERT_EQ(Controls(1, 1), 0u);
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        uint8_t seed = 20;
        while (!stop) {
            std::vector<uint8_t> data = Pattern(65536, seed++);
            uint64_t at = start + (uint64_t)(seed % 64) * 65536;
            DriveIo(0, at, data.data(), 65536, true);
        }
    });
    DmCopyExtentBlock b = CopyBlock(start, length);
    b.checkConflicts = 1;
    b.chunkSize = 65536;
    size_t mark = Mark();
    EXPECT_EQ(Copy(b), 0u);
    stop = true;
    writer.join();
    EXPECT_EQ(b.bytesCopied, length);
    EXPECT_TRUE(Logged(mark, "CopyExtent: status 0 nBytesCopied 0x400000.")) << DebugLog().substr(mark);
    for (uint64_t at = start; at < start + length; at += DM_MAX_RW_BYTES)
        ASSERT_EQ(Read(0, at, DM_MAX_RW_BYTES), Read(1, at, DM_MAX_RW_BYTES)) << at;
    ASSERT_EQ(Controls(0, 0), 0u);
    ASSERT_EQ(Clone(0), 0u);
}

TEST_F(DmIo, AThinTargetGetsNoWriteForZerosOnBothSides)
{
    const uint64_t start = 16 << 20, length = 1 << 20;
    std::vector<uint8_t> zeros(DM_MAX_RW_BYTES);
    for (size_t i : {0u, 1u})
        for (uint64_t at = start; at < start + length; at += zeros.size())
            ASSERT_EQ(Rw(i, 0, at, zeros.data(), zeros.size()), 0u);
    DmCopyExtentBlock b = CopyBlock(start, length);
    b.thinTarget = 1;
    size_t mark = Mark();
    EXPECT_EQ(Copy(b), 0u);
    EXPECT_EQ(b.bytesCopied, length);
    EXPECT_TRUE(Logged(mark, "Skipped copy: key 0000000000000077 offset 0000000001000000 (16777216) len "
                             "0000000000100000 (1048576)."))
        << DebugLog().substr(mark);
    // Bad blocks change nothing.
    DmCopyExtentBlock bad = CopyBlock(start, 100);
    EXPECT_EQ(Copy(bad), OXS_STATUS_INVALID_ARGUMENT);
    DmCopyExtentBlock absent = CopyBlock(start, 4096);
    absent.target = dmfix::AbsentId();
    EXPECT_EQ(Copy(absent), OXS_STATUS_NOT_FOUND);
}

TEST_F(DmIo, ASanCopyRunThatTimesOutIsAbortedAndItsCopyEnds)
{
    ASSERT_EQ(Clone(1), 0u);
    DmSanCopyBlock start = {Id(0), kKey, 0, 32 << 20, 1, 0, 0, 0};
    ASSERT_EQ(Dm(control_, DM_IOCMD_SAN_COPY, start), 0u);
    EXPECT_EQ(Dm(control_, DM_IOCMD_SAN_COPY, start), OXS_STATUS_WRONG_STATE);
    DmCopyExtentBlock b = CopyBlock(0, 32 << 20);
    b.chunkSize = 65536;
    b.ioPerSecond = 8; // 512 KiB/s: the run's timer ends it first
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(Copy(b), OXS_STATUS_WAITED);
    // Ended by the run's timer, not by the copy's own pace.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    EXPECT_LT(b.bytesCopied, (uint64_t)(32 << 20));
    DmSanCopyBlock end = {Id(0), kKey, 32 << 20, 0, 0, 0, 0, 0};
    EXPECT_EQ(Dm(control_, DM_IOCMD_SAN_COPY, end), OXS_STATUS_WAITED);
    EXPECT_EQ(Dm(control_, DM_IOCMD_SAN_COPY, end), OXS_STATUS_WRONG_STATE);

    // An end sent while a copy of the run goes on answers once the copy has
    // reached it.
    DmSanCopyBlock untimed = {Id(0), kKey, 0, 1 << 20, 0, 0, 0, 0};
    ASSERT_EQ(Dm(control_, DM_IOCMD_SAN_COPY, untimed), 0u);
    DmCopyExtentBlock paced = CopyBlock(0, 1 << 20);
    paced.chunkSize = 65536;
    paced.ioPerSecond = 32; // 2 MiB/s: half a second
    size_t mark = Mark();
    uint32_t copied = 0xFFFFFFFFu;
    auto t1 = std::chrono::steady_clock::now();
    std::thread copier([&] { copied = Copy(paced); });
    EXPECT_TRUE(Eventually([&] { return Logged(mark, "DM_IOCMD_COPY_EXTENT."); }));
    DmSanCopyBlock reached = {Id(0), kKey, 1 << 20, 0, 0, 0, 0, 0};
    EXPECT_EQ(Dm(control_, DM_IOCMD_SAN_COPY, reached), 0u);
    copier.join();
    EXPECT_GE(std::chrono::steady_clock::now() - t1, std::chrono::milliseconds(400));
    EXPECT_EQ(copied, 0u);
    EXPECT_EQ(paced.bytesCopied, (uint64_t)(1 << 20));
    ASSERT_EQ(Clone(0), 0u);
}

} // namespace
} // namespace dm_io_e2e_test
