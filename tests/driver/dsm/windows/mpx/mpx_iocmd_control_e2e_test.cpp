// The directed SCSI command (command 15 of module "Mpx") on a booted machine
// ends with its caller: a TEST UNIT READY down a path to a hung storage
// processor, asked with a time-out far beyond the test, is aborted when its
// process is killed, and the machine then shuts down clean. simsan and
// simhost go down with the suite.
#include "control_machine.h"

#include "oxav_mpapi/base_iocmd.h"
#include "oxav_mpapi/mpx_directed_io.h"
#include "oxav_mpapi/mpx_events.h"
#include "oxav_mpapi/mpx_records.h"

#include <chrono>
#include <cstring>
#include <optional>
#include <string>

namespace mpx_iocmd_control_e2e_test
{

namespace
{

constexpr const char *kHost = "DIRECTEDHOST";

class DirectedMachine : public MpxControlMachine
{
protected:
    static void SetUpTestSuite() { StartAsAdministrator({.host = kHost, .create = {"--mpio"}}); }
    void TearDown() override
    {
        if (alive(simhost_))
            run_simctl({"fault", "clear", "--fabric", fabric_, "all"});
        MpxControlMachine::TearDown();
    }
    // The engine logs its commands (event 13 of module "Mpx").
    void LogCommands()
    {
        ModuleLogSettings record{};
        std::strcpy(record.moduleName, "Mpx");
        ASSERT_EQ(machinefix::Iocmd(control, "mpio", OXS_IOCMD_GET_LOG_SETTINGS, &record, sizeof record), 0u);
        ASSERT_STREQ(record.moduleName, "Mpx");
        record.settings.multiBitLogMask |= 1ull << OXAV_EVENT_LOG_IOCMD;
        ASSERT_EQ(machinefix::Iocmd(control, "mpio", OXS_IOCMD_SET_LOG_SETTINGS, &record, sizeof record), 0u);
    }
    // The user device of a path of a QRT volume through the array's first
    // storage processor (SCSI target 2 of each HBA, after the two Kalderion
    // directors), once the machine has every path.
    std::optional<uint32_t> PathToQrtSpa()
    {
        std::optional<uint32_t> found;
        EXPECT_TRUE(Settled([&](const MpxPathInfo &path) {
            if (std::memcmp(path.inquiry + 8, "QRT", 3) == 0 && path.target == 2)
                found = (uint32_t)path.userDevice;
        }));
        return found;
    }
};

TEST_F(DirectedMachine, ACommandToAHungProcessorEndsWithItsKilledCaller)
{
    std::optional<uint32_t> path = PathToQrtSpa();
    ASSERT_TRUE(path.has_value());
    SimctlRun fault = run_simctl({"fault", "set", "--fabric", fabric_, "controller", "qrt1", "SPA", "hung"});
    ASSERT_EQ(fault.exit_code, 0) << fault.out << fault.err;

    LogCommands();
    const std::string entered = "MpIocmdDirectedIo size 392.";
    size_t already = LogCount(entered);
    int processes = user_processes(machine_);
    size_t before = thread_count(simhost_);
    std::string names = thread_names(simhost_);
    pid_t caller = fork();
    if (caller == 0) {
        HANDLE device = CreateFileA("\\\\.\\OxavDsm", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                    0, nullptr);
        DirectedIoRequest block{};
        block.pathId = *path;
        block.cdbLength = 6; // TEST UNIT READY, which a hung processor holds
        block.direction = MPX_DIRECTED_IO_TO_DEVICE;
        block.timeoutMs = 0xFFFFFFFFu;
        machinefix::Iocmd(device, "Mpx", MP_IOCMD_DIRECTED_IO, &block, sizeof block);
        _exit(0);
    }
    ASSERT_GT(caller, 0);
    bool sent = eventually([&] { return LogCount(entered) > already; });
    kill(caller, SIGKILL);
    int status = 0;
    waitpid(caller, &status, 0);
    ASSERT_TRUE(sent);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the command was answered before its caller was killed";
    // The exit of the killed process is dealt with once its call has ended.
    EXPECT_TRUE(eventually([&] { return user_processes(machine_) == processes; }, std::chrono::seconds(15)));
    // Its threads went with it; the kernel's work-item pool may have grown
    // by a worker, which stays.
    // A thread another part of the machine started for a moment (a pool
    // worker, a service call) may still be ending: a leaked one stays.
    EXPECT_TRUE(eventually([&] { return thread_count(simhost_) <= before + 2; }, std::chrono::seconds(10)))
        << "simhost threads: " << thread_names(simhost_) << "; before the command: " << names;

    // The command's request and buffers went with it.
    run_simctl({"fault", "clear", "--fabric", fabric_, "all"});
    CloseHandle(control);
    control = INVALID_HANDLE_VALUE;
    SimctlRun run = run_simctl({"shutdown", machine_}, {}, std::chrono::seconds(60));
    EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("shutdown clean: no pool left"), std::string::npos) << run.out << run.err;
    EXPECT_TRUE(eventually([] { return !alive(simhost_); }));
}

} // namespace

} // namespace mpx_iocmd_control_e2e_test
