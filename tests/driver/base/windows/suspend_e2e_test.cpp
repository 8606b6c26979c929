// Suspensions that commands leave behind them, on a booted machine with
// pseudo disks: a swap or an unconfigure that would wait behind a suspension
// by command 160 is refused, and the suspension's owner goes on and ends it
// by 162 or by its process's exit; a read held by a
// suspension at top (121) is cancelled when its process exits; and a machine
// with a suspended pseudo disk and a reader blocked on it shuts down clean.
// Every wait is bounded: a wait that does not end fails the test, and the
// harness takes the machine down. simsan and simhost go down with the suite.
#include "machine_fixture.h"

#include "oxav_mpapi/base_iocmd.h"

#include <cstring>
#include <future>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>

namespace suspend_e2e_test
{

namespace
{

constexpr uint32_t kNever = 0xDEADu;
constexpr DWORD kWait = 30000; // ms for a request to be answered

// Runs fn on a thread of its own: its answer, or kNever when it has not
// returned in time (the thread is left to itself; the machine's end ends it).
template <typename Fn> std::shared_future<uint32_t> Spawn(Fn fn)
{
    auto done = std::make_shared<std::promise<uint32_t>>();
    std::shared_future<uint32_t> answer = done->get_future().share();
    std::thread([done, fn]() mutable { done->set_value(fn()); }).detach();
    return answer;
}

uint32_t Within(const std::shared_future<uint32_t> &answer,
                std::chrono::seconds limit = std::chrono::seconds(20))
{
    return answer.wait_for(limit) == std::future_status::ready ? answer.get() : kNever;
}

using machinefix::Count;

using machinefix::PseudoDisk;

// The first pseudo disk in the device information of the user devices.
bool FindPseudoDisk(HANDLE control, PseudoDisk &out)
{
    std::vector<PseudoDisk> disks = machinefix::PseudoDisks(control);
    if (disks.empty())
        return false;
    out = disks[0];
    return true;
}

// The record of commands 160 to 162 for the platform's own device ("oxav").
ExtDeviceRecord ExtOp(const PseudoDisk &d, uint32_t argument1 = 0, uint32_t argument2 = 0)
{
    ExtDeviceRecord r{};
    r.identity = d.identity;
    strcpy(r.extension, "oxav");
    r.argument1 = argument1;
    r.argument2 = argument2;
    return r;
}

HANDLE OpenControl(DWORD flags = 0)
{
    return CreateFileA("\\\\.\\Zarvo2", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, flags,
                       nullptr);
}

HANDLE OpenDisk(const PseudoDisk &d, DWORD flags)
{
    std::string name = "\\\\.\\PhysicalDrive" + std::to_string(d.disk);
    return CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                       nullptr, OPEN_EXISTING, flags, nullptr);
}

// One overlapped read of 4 KiB, pended by the driver when started.
struct Read {
    std::vector<uint8_t> buffer = std::vector<uint8_t>(4096);
    OVERLAPPED at{};
    bool pended = false;
    explicit Read(HANDLE disk, uint32_t offset = 1u << 20)
    {
        at.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        at.u.s.Offset = offset;
        DWORD done = 0;
        pended = !ReadFile(disk, buffer.data(), (DWORD)buffer.size(), &done, &at) &&
                 GetLastError() == ERROR_IO_PENDING;
    }
    ~Read() { CloseHandle(at.hEvent); }
    bool Answered(DWORD ms = kWait) { return WaitForSingleObject(at.hEvent, ms) == WAIT_OBJECT_0; }
    uint32_t Status() const { return (uint32_t)at.Internal; }
};

// A child process that sends one command through a control handle of its
// own, reports the answer and then holds on until it is killed.
struct HoldingChild {
    pid_t pid = -1;
    int fd = -1;
    HoldingChild(uint32_t command, void *data, int32_t length)
    {
        int fds[2];
        if (pipe(fds) != 0)
            return;
        pid = fork();
        if (pid == 0) {
            close(fds[0]);
            HANDLE control = OpenControl();
            uint32_t status = control == INVALID_HANDLE_VALUE
                                  ? 0xFFFFFFFEu
                                  : machinefix::Iocmd(control, "oxav", command, data, length);
            if (write(fds[1], &status, sizeof status) != sizeof status)
                _exit(2);
            for (;;)
                pause();
        }
        close(fds[1]);
        fd = fds[0];
    }
    uint32_t Answer()
    {
        uint32_t status = kNever;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, (int)kWait) != 1 || read(fd, &status, sizeof status) != sizeof status)
            return kNever;
        return status;
    }
    void Kill()
    {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            pid = -1;
        }
    }
    ~HoldingChild()
    {
        Kill();
        if (fd >= 0)
            close(fd);
    }
};

e2e::MachineOptions PseudoDiskOptions()
{
    return machinefix::VerboseOptions();
}

class SuspendMachine : public machinefix::BootedMachine
{
protected:
    static void SetUpTestSuite() { Boot("SUSPHOST", PseudoDiskOptions()); }
    static void TearDownTestSuite() { Halt(); }

    void SetUp() override
    {
        machinefix::BootedMachine::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        ASSERT_TRUE(machinefix::Eventually([&] { return FindPseudoDisk(control_, disk_); }))
            << "no pseudo disk";
        diskHandle_ = OpenDisk(disk_, FILE_FLAG_OVERLAPPED);
        ASSERT_NE(diskHandle_, INVALID_HANDLE_VALUE) << GetLastError();
    }
    void TearDown() override
    {
        if (diskHandle_ != INVALID_HANDLE_VALUE)
            CloseHandle(diskHandle_);
        machinefix::BootedMachine::TearDown();
    }

    uint32_t Command(uint32_t command, void *data, int32_t length)
    {
        return machinefix::Iocmd(control_, "oxav", command, data, length);
    }

    // Starts reads until one is held at top ("Enqueuing pIo" logged once more
    // than `before` times): the earlier ones went into the column.
    bool ReadUntilHeldAtTop(size_t before, std::vector<std::unique_ptr<Read>> &reads)
    {
        return machinefix::Eventually([&] {
            reads.push_back(std::make_unique<Read>(diskHandle_));
            return Count(DebugLog(), "Enqueuing pIo") > before;
        });
    }

    PseudoDisk disk_;
    HANDLE diskHandle_ = INVALID_HANDLE_VALUE;
};

// A command that would wait for the I/O of an identity's user device while
// it holds the identity's semaphore or the user device's: a swap of tops
// (120), an unconfigure (111) or a suspension at top (121).
struct Waiter {
    const char *name;
    uint32_t (*send)(HANDLE control, const PseudoDisk &disk, const PseudoDisk &other);
    // A command of the suspension's owner that needs that semaphore.
    uint32_t (*ownerNext)(HANDLE control, const PseudoDisk &disk);
    // The owner ends its suspension by 162 (else by its process's exit).
    bool stopsItself;
};

uint32_t SetFlag(HANDLE control, const PseudoDisk &disk) // 106, under the id's semaphore
{
    DeviceIdFlagRecord r{};
    r.identity = disk.identity;
    return machinefix::Iocmd(control, "oxav", OXS_IOCMD_SET_DEVICE_FLAG, &r, sizeof r);
}

uint32_t GetDeviceId(HANDLE control, const PseudoDisk &disk) // 100, under the user device's
{
    OxsDeviceIdInfo r{};
    r.userDev = disk.userDev;
    return machinefix::Iocmd(control, "oxav", OXS_IOCMD_GET_DEVICE_ID, &r, sizeof r);
}

uint32_t SwapTops(HANDLE control, const PseudoDisk &disk, const PseudoDisk &other)
{
    OxsSwapTopRecord r{};
    r.first = disk.identity;
    r.second = other.identity;
    r.mode = OXS_SWAP_TOP_WAIT;
    return machinefix::Iocmd(control, "oxav", OXS_IOCMD_SWAP_TOP, &r, sizeof r);
}

uint32_t Unconfigure(HANDLE control, const PseudoDisk &disk, const PseudoDisk &)
{
    OxsDevIdUnion identity = disk.identity;
    return machinefix::Iocmd(control, "oxav", OXS_IOCMD_WIN_UNCONFIG_DEVICE_ID, &identity, sizeof identity);
}

uint32_t SuspendTop(HANDLE control, const PseudoDisk &disk, const PseudoDisk &)
{
    UserDevKeyRecord key{disk.userDev, 0, 0x121};
    return machinefix::Iocmd(control, "oxav", OXS_IOCMD_SUSPEND_AT_TOP, &key, sizeof key);
}

// 160 without a time limit holds a read in the pseudo disk's column. A swap,
// an unconfigure or a suspension at top from another handle must not wait
// for the held read with a semaphore: the suspension's owner may need that
// semaphore for its own next command, and a process blocked in a command
// cannot exit, so neither a 162 nor its exit would ever come. The waiter is refused at once; the owner's
// commands are answered, and the end of the suspension (162, or the owner's exit) lets the read go on.
TEST_F(SuspendMachine, ACommandThatWouldWaitBehindASuspensionByCommand160IsRefused)
{
    std::vector<PseudoDisk> disks = machinefix::PseudoDisks(control_);
    ASSERT_GE(disks.size(), 2u) << "fewer than two pseudo disks";
    const PseudoDisk other = disks[0].userDev == disk_.userDev ? disks[1] : disks[0];
    for (const Waiter &waiter :
         {Waiter{"swap", SwapTops, SetFlag, false}, Waiter{"unconfigure", Unconfigure, SetFlag, true},
          Waiter{"suspension at top", SuspendTop, GetDeviceId, false}}) {
        SCOPED_TRACE(waiter.name);
        int go[2];
        ASSERT_EQ(pipe(go), 0);
        // The owner: 160; on the test's word, its next command, then (when
        // it stops itself) 162.
        PseudoDisk disk = disk_;
        std::vector<machinefix::CommandChild::Step> steps = {
            [disk](HANDLE control) {
                ExtDeviceRecord r = ExtOp(disk);
                return machinefix::Iocmd(control, "oxav", OXS_IOCMD_EXT_OP_START, &r, sizeof r);
            },
            [disk, go, next = waiter.ownerNext](HANDLE control) {
                char word = 0;
                pollfd p{go[0], POLLIN, 0};
                if (poll(&p, 1, (int)kWait) != 1 || read(go[0], &word, 1) != 1)
                    return 0xFFFFFFFDu;
                return next(control, disk);
            }};
        if (waiter.stopsItself)
            steps.push_back([disk](HANDLE control) {
                ExtDeviceRecord r = ExtOp(disk);
                return machinefix::Iocmd(control, "oxav", OXS_IOCMD_EXT_OP_STOP, &r,
                                         OXS_EXT_OP_STOP_RECORD_SIZE);
            });
        machinefix::CommandChild owner(steps, true);
        close(go[0]);
        uint32_t status = kNever;
        ASSERT_TRUE(owner.Answer(&status, (int)kWait));
        ASSERT_EQ(status, 0u);
        std::vector<std::unique_ptr<Read>> reads;
        reads.push_back(std::make_unique<Read>(diskHandle_));
        ASSERT_TRUE(reads.back()->pended);

        size_t before = Count(DebugLog(), "Enqueuing pIo");
        std::shared_future<uint32_t> waited = Spawn([waiter, disk, other] {
            HANDLE control = OpenControl();
            uint32_t answer = waiter.send(control, disk, other);
            CloseHandle(control);
            return answer;
        });
        // Until the waiter has answered, or waits at top (a read is queued
        // there).
        ASSERT_TRUE(machinefix::Eventually([&] {
            if (waited.wait_for(std::chrono::seconds(0)) == std::future_status::ready)
                return true;
            reads.push_back(std::make_unique<Read>(diskHandle_));
            return Count(DebugLog(), "Enqueuing pIo") > before;
        })) << DebugLog();
        ASSERT_EQ(write(go[1], "g", 1), 1);
        close(go[1]);
        EXPECT_TRUE(owner.Answer(&status, (int)kWait))
            << "the owner's command waited behind the " << waiter.name;
        EXPECT_EQ(status, 0u);
        EXPECT_EQ(Within(waited), OXS_STATUS_BUSY);

        if (waiter.stopsItself) {
            EXPECT_TRUE(owner.Answer(&status, (int)kWait));
            EXPECT_EQ(status, 0u);
        } else {
            owner.Kill();
        }
        for (auto &read : reads) {
            // One that is lost stands for the rest.
            ASSERT_TRUE(read->Answered()) << "a read held behind the suspension was not answered";
            EXPECT_EQ(read->Status(), 0u);
        }
    }
    Read after(diskHandle_);
    EXPECT_TRUE(after.Answered());
    EXPECT_EQ(after.Status(), 0u);
}

TEST_F(SuspendMachine, AProcessThatExitsHoldingASuspensionLeavesTheDiskUsable)
{
    ExtDeviceRecord start = ExtOp(disk_);
    HoldingChild child(OXS_IOCMD_EXT_OP_START, &start, sizeof start);
    ASSERT_EQ(child.Answer(), 0u);
    Read held(diskHandle_);
    ASSERT_TRUE(held.pended);
    ExtDeviceRecord again = ExtOp(disk_);
    EXPECT_EQ(Command(OXS_IOCMD_EXT_OP_START, &again, sizeof again), OXS_STATUS_BUSY);

    child.Kill();
    EXPECT_TRUE(held.Answered());
    EXPECT_EQ(held.Status(), 0u);
    EXPECT_EQ(Command(OXS_IOCMD_EXT_OP_START, &again, sizeof again), 0u);
    EXPECT_EQ(Command(OXS_IOCMD_EXT_OP_STOP, &again, OXS_EXT_OP_STOP_RECORD_SIZE), 0u);
}

TEST_F(SuspendMachine, AReadHeldAtTopIsCancelledWhenItsProcessExits)
{
    UserDevKeyRecord key{disk_.userDev, 0, 0x5157};
    ASSERT_EQ(Command(OXS_IOCMD_SUSPEND_AT_TOP, &key, sizeof key), 0u);
    size_t before = Count(DebugLog(), "Enqueuing pIo");
    size_t cancelled = Count(DebugLog(), "Cancelled pIo");
    pid_t reader = fork();
    if (reader == 0) {
        HANDLE disk = OpenDisk(disk_, 0);
        std::vector<uint8_t> buffer(4096);
        DWORD done = 0;
        ReadFile(disk, buffer.data(), (DWORD)buffer.size(), &done, nullptr);
        _exit(0);
    }
    ASSERT_GT(reader, 0);
    EXPECT_TRUE(machinefix::Eventually([&] { return Count(DebugLog(), "Enqueuing pIo") > before; }))
        << DebugLog();
    kill(reader, SIGKILL);
    waitpid(reader, nullptr, 0);
    EXPECT_TRUE(machinefix::Eventually([&] { return Count(DebugLog(), "Cancelled pIo") > cancelled; }))
        << DebugLog();
    EXPECT_EQ(Command(OXS_IOCMD_RESUME_AT_TOP, &key, sizeof key), 0u);
    Read after(diskHandle_);
    EXPECT_TRUE(after.Answered());
    EXPECT_EQ(after.Status(), 0u);
}

// A machine of its own, which the test shuts down.
class SuspendedShutdownMachine : public SuspendMachine
{
protected:
    static void SetUpTestSuite() { Boot("SUSPDOWN", PseudoDiskOptions()); }
};

TEST_F(SuspendedShutdownMachine, AMachineWithASuspendedDiskAndABlockedReaderShutsDownClean)
{
    UserDevKeyRecord key{disk_.userDev, 0, 0x5157};
    ASSERT_EQ(Command(OXS_IOCMD_SUSPEND_AT_TOP, &key, sizeof key), 0u);
    size_t before = Count(DebugLog(), "Enqueuing pIo");
    Read held(diskHandle_);
    ASSERT_TRUE(held.pended);
    ASSERT_TRUE(machinefix::Eventually([&] { return Count(DebugLog(), "Enqueuing pIo") > before; }));

    SimctlRun run = run_simctl({"shutdown", machine_}, {}, std::chrono::seconds(60));
    EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("shutdown clean: no pool left"), std::string::npos) << run.out << run.err;
    EXPECT_TRUE(machinefix::Eventually([] { return !alive(simhost_); }));
    // The reader's request ended cancelled when its connection went, and the
    // shutdown found the disk still suspended.
    EXPECT_TRUE(held.Answered());
    EXPECT_NE(held.Status(), 0u);
    std::string log = DebugLog();
    EXPECT_NE(log.find("Cancelled pIo"), std::string::npos) << log;
    EXPECT_NE(log.find("was still suspended at top; resumed."), std::string::npos) << log;
}

} // namespace
} // namespace suspend_e2e_test
