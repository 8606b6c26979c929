// DM's I/O on a booted default machine, as a program sees it through two
// pseudo disks A and B: writes refused by an access limit, A's I/O
// redirected to B, A's writes cloned to B (leg after leg and split), the
// single read/write command, block copies and a SAN-copy run that times out.
// The machine runs with concurrent clone writes allowed, so that the split
// form is one command (142) away.
#include "dm_fixture.h"

#include "qv/scsi_pass_through.h"

#include <atomic>
#include <map>
#include <sys/mman.h>
#include <thread>

namespace dm_io_e2e_test
{

namespace
{

using dmfix::Dm;
using machinefix::Eventually;

const uint64_t kKey = 0x77;

// The driver's own settings at load: the machine runs no migration tool at
// boot (whose start-up transitions enable writes to clones).
bool Concurrent(qv::reg::Registry &r)
{
    const std::string key = machinefix::kCurrentControlSet + "\\Services\\OxavDm\\Parameters";
    r.delete_value(machinefix::kCurrentControlSet + "\\Control\\Simulator", "StartupCommands");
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
    // What `simctl status` counts of operation code `op` on LUN `lun` of
    // kald1, or on every LUN of the fabric (lun -1).
    uint64_t Commands(int lun, const char *op)
    {
        SimctlRun run = run_simctl({"status", machine_});
        std::string key = std::string(" ") + op + "=";
        std::string line = lun < 0 ? std::string(" lun ") : "kald1 lun " + std::to_string(lun) + ":";
        uint64_t total = 0;
        size_t section = run.out.find("LUN commands by operation code:");
        if (section == std::string::npos)
            return 0;
        for (size_t at = run.out.find(line, section); at != std::string::npos;
             at = run.out.find(line, at + 1)) {
            std::string row = run.out.substr(at, run.out.find('\n', at) - at);
            size_t hit = row.find(key);
            if (hit != std::string::npos)
                total += std::stoull(row.substr(hit + key.size()));
        }
        return total;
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
    uint64_t writes = Commands(-1, "2a") + Commands(-1, "8a");
    EXPECT_GT(writes, 0u); // the zeros above were counted
    EXPECT_EQ(Copy(b), 0u);
    EXPECT_EQ(b.bytesCopied, length);
    EXPECT_EQ(Commands(-1, "2a") + Commands(-1, "8a"), writes); // no WRITE reached any LUN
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

    // The status of a copy shows the run's progress; the clone's end ends
    // the run.
    ASSERT_EQ(Dm(control_, DM_IOCMD_SAN_COPY, untimed), 0u);
    DmCopyExtentBlock status = {};
    status.source = Id(0);
    ASSERT_EQ(Dm(control_, DM_IOCMD_COPY_STATUS, status), 0u);
    EXPECT_EQ(status.key, kKey);
    EXPECT_EQ(status.length, (uint64_t)(1 << 20));
    EXPECT_EQ(status.bytesCopied, 0u);
    EXPECT_EQ(memcmp(&status.target, &Id(1), sizeof status.target), 0);
    ASSERT_EQ(Clone(0), 0u);
    ASSERT_EQ(Clone(1), 0u);
    EXPECT_EQ(Dm(control_, DM_IOCMD_SAN_COPY, reached), OXS_STATUS_WRONG_STATE);
    ASSERT_EQ(Clone(0), 0u);
}

// Pseudo disks A and B of equal size on LUNs 8 and 9 of kald1, made for the
// suite with `simctl fabric add-lun`, so that faults can be set on either.
class DmCloneFaults : public DmIo
{
protected:
    static void SetUpTestSuite()
    {
        e2e::MachineOptions options;
        options.registry = Concurrent;
        Boot("DMFAULTHOST", std::move(options));
    }
    static void TearDownTestSuite() { Halt(); }

    void SetUp() override
    {
        dmfix::DmMachine::SetUp();
        if (HasFatalFailure())
            return;
        for (uint32_t lun : {8u, 9u})
            ASSERT_NO_FATAL_FAILURE(AddLun(lun));
        disks_ = {lunDisks_[8], lunDisks_[9]};
    }
    void TearDown() override
    {
        run_simctl({"fault", "clear", "--fabric", fabric_, "all"});
        dmfix::DmMachine::TearDown();
    }

    // The pseudo disk of LUN `lun` of kald1, added the first time.
    void AddLun(uint32_t lun)
    {
        if (lunDisks_.count(lun))
            return;
        std::vector<machinefix::PseudoDisk> before = machinefix::PseudoDisks(control_);
        SimctlRun run = run_simctl({"fabric", "add-lun", fabric_, "--array", "kald1", "--lun",
                                    std::to_string(lun), "--size", "64MiB"});
        ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
        for (int adapter : {0, 1}) {
            std::string name = "\\\\.\\Scsi" + std::to_string(adapter) + ":";
            HANDLE h = CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
            ASSERT_NE(h, INVALID_HANDLE_VALUE) << name;
            DWORD done = 0;
            EXPECT_TRUE(DeviceIoControl(h, 0x4101C, nullptr, 0, nullptr, 0, &done, nullptr)); // rescan
            CloseHandle(h);
        }
        machinefix::PseudoDisk added;
        ASSERT_TRUE(Eventually([&] {
            for (const machinefix::PseudoDisk &d : machinefix::PseudoDisks(control_)) {
                bool known = false;
                for (const machinefix::PseudoDisk &b : before)
                    known = known || memcmp(&b.identity, &d.identity, sizeof d.identity) == 0;
                if (!known) {
                    added = d;
                    return true;
                }
            }
            return false;
        }));
        // The drive is the LUN's once it reads what the LUN holds (its
        // number may still move while the disk settles).
        std::vector<uint8_t> mark = Pattern(512, (uint8_t)lun), seen(512);
        DmRwBlock write = {added.identity, 0, 0, (uint64_t)(uintptr_t)mark.data(), 0, 512, 0};
        ASSERT_EQ(Dm(control_, DM_IOCMD_RW, write), 0u);
        ASSERT_TRUE(Eventually([&] {
            for (const machinefix::PseudoDisk &d : machinefix::PseudoDisks(control_))
                if (memcmp(&d.identity, &added.identity, sizeof d.identity) == 0)
                    added = d;
            disks_ = {added};
            return DriveIo(0, 0, seen.data(), 512, false) && seen == mark;
        }));
        lunDisks_[lun] = added;
    }
    void MediumOnWrites(uint32_t lun)
    {
        SimctlRun run = run_simctl({"fault", "set", "--fabric", fabric_, "lun", "kald1", std::to_string(lun),
                                    "medium", "0", "2048", "--only", "writes"});
        ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
    }
    uint32_t State()
    {
        DmCloneWritesBlock b = {};
        b.source = Id(0);
        EXPECT_EQ(Dm(control_, DM_IOCMD_CLONE_WRITES_STATUS, b), 0u);
        return b.firstWriteError;
    }
    // A SCSI command through A's drive with `data` going out.
    bool PassThrough(std::vector<uint8_t> cdb, std::vector<uint8_t> data)
    {
        HANDLE h = Drive(0);
        if (h == INVALID_HANDLE_VALUE)
            return false;
        struct {
            SCSI_PASS_THROUGH_DIRECT Header;
            uint8_t Sense[32];
        } direct{};
        direct.Header.Length = sizeof direct.Header;
        direct.Header.CdbLength = (UCHAR)cdb.size();
        memcpy(direct.Header.Cdb, cdb.data(), cdb.size());
        direct.Header.DataIn = SCSI_IOCTL_DATA_OUT;
        direct.Header.DataTransferLength = (ULONG)data.size();
        direct.Header.TimeOutValue = 10;
        direct.Header.DataBuffer = data.data();
        direct.Header.SenseInfoOffset = sizeof direct.Header;
        direct.Header.SenseInfoLength = sizeof direct.Sense;
        DWORD got = 0;
        bool ok = DeviceIoControl(h, 0x4D014 /* SCSI pass-through, direct */, &direct, sizeof direct, &direct,
                                  sizeof direct, &got, nullptr) &&
                  direct.Header.ScsiStatus == 0;
        CloseHandle(h);
        return ok;
    }

    // A write to the cloning source that `step` makes in a child process,
    // while the clone's LUN holds its commands for 30 s: once the source's
    // leg is done (a LUN counts a command when it answers it) and the write
    // is still unanswered, the child is killed, and the machine must be
    // done with its exit at once, not when the LUN answers. Then the disks
    // write on (a write of pattern `seed` reaches the clone).
    void KillWithAHeldLeg(machinefix::CommandChild::Step step, uint8_t seed)
    {
        SimctlRun run =
            run_simctl({"fault", "set", "--fabric", fabric_, "lun", "kald1", "9", "latency", "30000"});
        ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
        uint64_t writes = Commands(8, "2a");
        int processes = user_processes(machine_);
        machinefix::CommandChild writer({std::move(step)}, false);
        EXPECT_TRUE(Eventually([&] { return Commands(8, "2a") > writes; }));
        uint32_t answer = 0;
        ASSERT_FALSE(writer.Answer(&answer, 0))
            << "the write was answered (" << answer << ") with its leg held";
        auto killed = std::chrono::steady_clock::now();
        writer.Kill();
        EXPECT_TRUE(
            eventually([&] { return user_processes(machine_) == processes; }, std::chrono::seconds(10)));
        EXPECT_LT(std::chrono::steady_clock::now() - killed, std::chrono::seconds(10))
            << "the writer's exit waited for the held leg";
        run_simctl({"fault", "clear", "--fabric", fabric_, "all"});
        std::vector<uint8_t> data = Pattern(4096, seed);
        EXPECT_TRUE(DriveIo(0, 0, data.data(), 4096, true)) << "the disks write on";
        EXPECT_EQ(Read(1, 0, 4096), data);
    }

    static inline std::map<uint32_t, machinefix::PseudoDisk> lunDisks_;
};

TEST_F(DmCloneFaults, AWriteFaultOnTheCloneLeavesWritesSucceedingInStateOne)
{
    ASSERT_EQ(Clone(1), 0u);
    ASSERT_EQ(Controls(1, 1), 0u);
    MediumOnWrites(9);
    size_t mark = Mark();
    std::vector<uint8_t> data = Pattern(4096, 40);
    EXPECT_TRUE(DriveIo(0, 0, data.data(), 4096, true));
    EXPECT_EQ(State(), 1u);
    EXPECT_TRUE(Logged(mark, "UpdateSaved: skip pirp status update for DevYError."))
        << DebugLog().substr(mark);
    EXPECT_EQ(Read(0, 0, 4096), data);
    EXPECT_TRUE(DriveIo(0, 0, data.data(), 4096, false)); // reads go on
    ASSERT_EQ(Clone(0), 0u);
}

TEST_F(DmCloneFaults, WithFailOnYTheWriteFailsAndEveryIoAfterIt)
{
    ASSERT_EQ(Clone(1, 1), 0u);
    ASSERT_EQ(Controls(1, 1), 0u);
    MediumOnWrites(9);
    std::vector<uint8_t> data = Pattern(4096, 41);
    EXPECT_FALSE(DriveIo(0, 0, data.data(), 4096, true));
    EXPECT_EQ(State(), 1u);
    size_t mark = Mark();
    EXPECT_FALSE(DriveIo(0, 0, data.data(), 4096, false));
    EXPECT_TRUE(Logged(mark, "DmDispatch reject io (WC).")) << DebugLog().substr(mark);
    ASSERT_EQ(Clone(0, 1), 0u);
}

TEST_F(DmCloneFaults, AWriteFaultOnTheSourceGivesStateTwo)
{
    ASSERT_EQ(Clone(1), 0u);
    ASSERT_EQ(Controls(1, 1), 0u);
    MediumOnWrites(8);
    std::vector<uint8_t> data = Pattern(4096, 42);
    EXPECT_FALSE(DriveIo(0, 0, data.data(), 4096, true));
    EXPECT_EQ(State(), 2u);
    ASSERT_EQ(Clone(0), 0u);
}

// A user's SCSI WRITE (command 200) to a cloning source, whose clone leg the
// target's LUN holds for 30 s: a synchronous request goes leg after leg, its
// pirp the caller's on both; when the caller is killed the held leg is cut
// short with it, so the caller's exit is dealt with at once, not when the
// LUN answers.
TEST_F(DmCloneFaults, ACallersCloneWriteWithAHeldLegEndsWithItsKilledCaller)
{
    ASSERT_EQ(Clone(1), 0u);
    ASSERT_EQ(Controls(1, 1), 0u);
    OxsDevIdUnion source = Id(0);
    KillWithAHeldLeg(
        [source](HANDLE control) {
            std::vector<uint8_t> data = Pattern(512, 43);
            ZarvoSCSICdb_t cdb{};
            uint8_t write10[] = {0x2A, 0, 0, 0, 0x10, 0, 0, 0, 1, 0}; // block 4096
            std::memcpy(cdb.arCommandBytes, write10, sizeof write10);
            cdb.nCommandBytes = sizeof write10;
            cdb.nExtendedDataBytes = (int32_t)data.size();
            cdb.pExtendedData = (uintptr_t)data.data();
            cdb.flags = ZARVO_CDB_DATA_OUT | ZARVO_CDB_USE_TIMEOUT;
            cdb.timeout = 60;
            ZarvoSCSIStatus_t outcome{};
            return machinefix::ScsiCommand(control, source, cdb, data.data(), &outcome);
        },
        44);
    ASSERT_EQ(Controls(0, 0), 0u);
    ASSERT_EQ(Clone(0), 0u);
}

// A user's write through the cloning source's drive with split clone writes:
// the disk class's request reaches the base asynchronously and goes to both
// LUNs at once as two children. When the writer is killed its request's
// cancel reaches the held child, whose command the port aborts.
TEST_F(DmCloneFaults, AKilledWritersSplitWriteWithAHeldLegEndsAtOnce)
{
    ASSERT_EQ(Clone(1), 0u);
    ASSERT_EQ(Controls(1, 1), 0u);
    ASSERT_EQ(Split(1), 0u);
    KillWithAHeldLeg(
        [this](HANDLE) {
            std::vector<uint8_t> data = Pattern(4096, 45);
            return DriveIo(0, 1 << 20, data.data(), 4096, true) ? 0u : 1u;
        },
        46);
    ASSERT_EQ(Controls(0, 0), 0u);
    ASSERT_EQ(Clone(0), 0u);
    ASSERT_EQ(Split(0), 0u);
}

TEST_F(DmCloneFaults, UnmapWithoutAnchorReachesNoLunAndAnAnchoredWriteSameIsRefused)
{
    ASSERT_EQ(Clone(1), 0u);
    ASSERT_EQ(Controls(1, 1), 0u);
    uint64_t before = Commands(8, "42") + Commands(9, "42");
    std::vector<uint8_t> list(24, 0);
    list[1] = 22;
    list[3] = 16;
    list[15] = 8; // 8 blocks at 0
    EXPECT_TRUE(PassThrough({0x42, 0, 0, 0, 0, 0, 0, 0, 24, 0}, list));
    EXPECT_EQ(Commands(8, "42") + Commands(9, "42"), before);
    EXPECT_GT(Commands(8, "28") + Commands(8, "2a"), 0u); // the counts are there
    size_t mark = Mark();
    std::vector<uint8_t> cdb(16, 0);
    cdb[0] = 0x93;
    cdb[1] = 0x10;
    cdb[13] = 1;
    EXPECT_FALSE(PassThrough(cdb, std::vector<uint8_t>(512, 0)));
    EXPECT_TRUE(Logged(mark, "DmDispatch reject io (ANCHOR).")) << DebugLog().substr(mark);
    ASSERT_EQ(Controls(0, 0), 0u);
    ASSERT_EQ(Clone(0), 0u);
}

} // namespace
} // namespace dm_io_e2e_test
