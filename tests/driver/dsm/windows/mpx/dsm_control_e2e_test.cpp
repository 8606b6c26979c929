// The event waits of the multipath driver's control device (packet command
// 1025 of module "mpio") on a booted machine end with their callers: a wait
// whose handle is closed, waiters killed with SIGKILL (sent straight to
// "\\.\OxavDsm" or forwarded by "\\.\Zarvo2"), and a shutdown with a
// killed and a live waiter, which is clean and takes its usual time. Every
// wait is for an event nobody posts, with a time-out far longer than the
// test. simsan and simhost go down with the suite.
#include "control_machine.h"

#include "oxav_mpapi/base_iocmd.h"
#include "oxav_mpapi/driver_events.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

namespace dsm_control_e2e_test
{

namespace
{

constexpr const char *kHost = "DSMWAITHOST";
constexpr uint64_t kUnposted = 0x300000000000077ull;
// Far longer than a passing test runs, short enough that a wait nothing
// ends fails the test rather than hanging it.
constexpr uint32_t kLongWait = 60; // seconds
constexpr auto kEnded = std::chrono::seconds(15);
constexpr uint32_t kDebugLevel = 4;
const std::string kAsleep = "ZxIocmdWaitForSpecificEvent: Sleeping for Event 0x300000000000077";
const std::string kGone = "ZxIocmdWaitForSpecificEvent: Event 0x300000000000077 caller gone";
// Each killed waiter held two simhost threads. The kernel's work-item pool
// may grow by a worker meanwhile for each item that waits while the others
// are busy (the killed processes' clean-up), and its workers stay.
constexpr size_t kWorkerSlack = 16;

// Packet command 1025 of module "mpio" for an event nobody posts: the
// block's status word, or 0xFFFFFFFF with the device control's error in
// *error.
uint32_t WaitForNothing(HANDLE control, DWORD *error = nullptr, uint64_t id = kUnposted)
{
    EventWaitRequest request{};
    request.eventId = id;
    request.timeout = kLongWait;
    uint8_t args[8] = {};
    request.argumentLength = sizeof args;
    PacketIocmdRequest block{};
    std::strcpy(block.module, "mpio");
    block.command = OXS_PKT_WAIT_FOR_SPECIFIC_EVENT;
    block.status = 0xFFFF;
    block.count = 2;
    block.packets[0] = {IOCMD_PACKET_INOUT, 0, (uint64_t)(uintptr_t)&request, sizeof request, 0};
    block.packets[1] = {IOCMD_PACKET_OUTPUT, 0, (uint64_t)(uintptr_t)args, sizeof args, 0};
    DWORD returned = 0;
    if (!DeviceIoControl(control, IOCTL_OXAV_PACKET_IOCMD, &block, sizeof block, &block, sizeof block,
                         &returned, nullptr)) {
        if (error != nullptr)
            *error = GetLastError();
        return 0xFFFFFFFFu;
    }
    return block.status;
}

// A child process that opens `device` and waits there for the unposted
// event; it reports the wait's answer through its exit status (0 when the
// call failed with ERROR_OPERATION_ABORTED or the machine went away).
class Waiter
{
public:
    explicit Waiter(const char *device)
    {
        pid_ = fork();
        if (pid_ == 0) {
            HANDLE control =
                CreateFileA(device, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
            if (control == INVALID_HANDLE_VALUE)
                _exit(2);
            DWORD error = 0;
            uint32_t status = WaitForNothing(control, &error);
            _exit(status == 0xFFFFFFFFu ? 0 : 1);
        }
    }
    Waiter(const Waiter &) = delete;
    Waiter &operator=(const Waiter &) = delete;
    ~Waiter() { Kill(); }
    void Kill()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }
    // The child's exit status once it has ended by itself within `limit`;
    // -1 when it has not.
    int Ended(std::chrono::seconds limit)
    {
        int status = -1;
        bool ended = pid_ > 0 && eventually([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, limit);
        if (!ended)
            return -1;
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t pid_ = -1;
};

class WaitMachine : public MpxControlMachine
{
protected:
    static void SetUpTestSuite() { StartAsAdministrator({.host = kHost, .create = {"--mpio"}}); }

    // The level of the messages of the driver's portable core (module
    // "oxav" of its log, or the default record when it has none); the level
    // before.
    uint32_t LogLevel(uint32_t level)
    {
        ModuleLogSettings record{};
        std::strcpy(record.moduleName, "oxav");
        EXPECT_EQ(machinefix::Iocmd(control, "mpio", OXS_IOCMD_GET_LOG_SETTINGS, &record, sizeof record), 0u);
        uint32_t before = record.settings.level;
        record.settings.level = level;
        EXPECT_EQ(machinefix::Iocmd(control, "mpio", OXS_IOCMD_SET_LOG_SETTINGS, &record, sizeof record), 0u);
        return before;
    }

    void TearDown() override
    {
        if (level_ >= 0 && control != INVALID_HANDLE_VALUE)
            LogLevel((uint32_t)level_);
        level_ = -1;
        MpxControlMachine::TearDown();
    }
    // The core's messages at debug level until the test ends.
    void Debug()
    {
        if (level_ < 0)
            level_ = LogLevel(kDebugLevel);
    }
    // Runs `start`, which starts `waiters` waits for the unposted event,
    // once the machine has every path (its daemons have their threads then);
    // returns once every wait sleeps in the driver.
    bool AllWaiting(size_t waiters, const std::function<void()> &start)
    {
        if (!Settled())
            return false;
        Debug();
        size_t already = LogCount(kAsleep);
        start();
        return eventually([&] { return LogCount(kAsleep) >= already + waiters; });
    }

    int64_t level_ = -1; // the level to go back to, or -1
};

TEST_F(WaitMachine, AWaitEndsWhenItsHandleIsClosed)
{
    const uint64_t id = kUnposted + 1;
    Debug();
    HANDLE waiting =
        CreateFileA("\\\\.\\OxavDsm", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(waiting, INVALID_HANDLE_VALUE);
    std::atomic<bool> answered{false};
    uint32_t status = 0;
    DWORD error = 0;
    std::thread waiter([&] {
        status = WaitForNothing(waiting, &error, id);
        answered = true;
    });
    bool asleep = eventually([&] { return LogCount("Sleeping for Event 0x300000000000078") > 0; });
    CloseHandle(waiting);
    bool ended = eventually([&] { return answered.load(); }, kEnded);
    waiter.join();
    ASSERT_TRUE(asleep);
    ASSERT_TRUE(ended);
    EXPECT_EQ(status, 0xFFFFFFFFu);
    EXPECT_EQ(error, (DWORD)ERROR_OPERATION_ABORTED);
}

TEST_F(WaitMachine, KilledWaitersLeaveNoThreadBehind)
{
    // Every second waiter goes through the base's control device, which
    // forwards module "mpio" to the multipath driver's.
    constexpr size_t kWaiters = 32;
    int processes = user_processes(machine_);
    size_t gone = LogCount(kGone);
    size_t before = 0;
    std::string names;
    std::vector<std::unique_ptr<Waiter>> waiters;
    ASSERT_TRUE(AllWaiting(kWaiters, [&] {
        before = thread_count(simhost_);
        names = thread_names(simhost_);
        for (size_t i = 0; i < kWaiters; i++)
            waiters.push_back(std::make_unique<Waiter>(i % 2 ? "\\\\.\\Zarvo2" : "\\\\.\\OxavDsm"));
    }));
    for (auto &w : waiters)
        w->Kill();
    // The exit of a killed process is dealt with once its calls have ended.
    EXPECT_TRUE(eventually(
        [&] { return LogCount(kGone) >= gone + kWaiters && user_processes(machine_) == processes; }, kEnded))
        << LogCount(kGone) - gone << " waits ended, " << user_processes(machine_) << " user processes";
    // A thread started for a moment may still be ending: a leaked one stays.
    EXPECT_TRUE(
        eventually([&] { return thread_count(simhost_) <= before + kWorkerSlack; }, std::chrono::seconds(10)))
        << "simhost threads: " << thread_names(simhost_) << "; before the waiters: " << names;
}

// Last: the machine goes down.
TEST_F(WaitMachine, AShutdownAfterKilledAndLiveWaitersIsCleanAndQuick)
{
    std::unique_ptr<Waiter> killed, live;
    ASSERT_TRUE(AllWaiting(2, [&] {
        killed = std::make_unique<Waiter>("\\\\.\\OxavDsm");
        live = std::make_unique<Waiter>("\\\\.\\OxavDsm");
    }));
    killed->Kill();
    CloseHandle(control);
    control = INVALID_HANDLE_VALUE;
    auto start = std::chrono::steady_clock::now();
    SimctlRun run = run_simctl({"shutdown", machine_}, {}, std::chrono::seconds(60));
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("shutdown clean: no pool left"), std::string::npos) << run.out << run.err;
    EXPECT_LT(took, kEnded);
    EXPECT_EQ(live->Ended(kEnded), 0);
    EXPECT_TRUE(eventually([] { return !alive(simhost_); }));
}

} // namespace

} // namespace dsm_control_e2e_test
