// The engine's teardown on a booted machine: with the path latency monitor
// switched on by an administrator (command 13), the machine shuts down clean,
// its logger daemon gone with the engine; and on a machine whose MPIO is
// older than the DSM needs, where no DSM registers to take the engine, the
// driver's unload gives the engine back. simsan and simhost go down with the
// suite.
#include "control_machine.h"

#include "oxav_mpapi/mpx_records.h"

#include <chrono>
#include <cstring>
#include <string>

namespace mpx_start_e2e_test
{

namespace
{

constexpr const char *kHost = "TEARDOWNHOST";

class TeardownMachine : public MpxControlMachine
{
protected:
    static void SetUpTestSuite() { StartAsAdministrator({.host = kHost, .create = {"--mpio"}}); }
};

TEST_F(TeardownMachine, TheLatencyMonitorGoesWithTheEngine)
{
    MpxExtModeInfo mode{};
    std::strcpy(mode.moduleName, "kald");
    ASSERT_EQ(Cmd(MP_IOCMD_GET_EXT_MODE, &mode, sizeof mode), 0u);
    mode.latencyMonitor = 1;
    mode.latencyThreshold = 5;
    ASSERT_EQ(Cmd(MP_IOCMD_SET_EXT_MODE, &mode, sizeof mode), 0u);
    MpxExtModeInfo read{};
    std::strcpy(read.moduleName, "kald");
    ASSERT_EQ(Cmd(MP_IOCMD_GET_EXT_MODE, &read, sizeof read), 0u);
    ASSERT_EQ(read.latencyMonitor, 1u);
    // Some I/O, so that paths carry latency records and work for the logger.
    run_simctl({"io", machine_, "--disk", "0", "--size", "64K"});

    CloseHandle(control);
    control = INVALID_HANDLE_VALUE;
    SimctlRun run = run_simctl({"shutdown", machine_}, {}, std::chrono::seconds(60));
    EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
    EXPECT_EQ(run.out.find("Pool leak"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("shutdown clean: no pool left"), std::string::npos) << run.out << run.err;
    EXPECT_TRUE(eventually([] { return !alive(simhost_); }));
}

// MPIO 1.17: the DSM's registration is refused, so no DsmUnload ever comes.
class NoDsmMachine : public e2e::SuiteMachine
{
protected:
    static void SetUpTestSuite()
    {
        StartAsAdministrator(
            {.host = "NODSMHOST", .create = {"--mpio"}, .registry = [](qv::reg::Registry &r) {
                 const std::string key = machinefix::kCurrentControlSet + "\\Services\\mpio\\Parameters";
                 return r.create_key_path(key) == qv::reg::Status::ok &&
                        r.set_dword(key, "MpioMinorVersion", 17) == qv::reg::Status::ok;
             }});
    }
    void SetUp() override
    {
        QV_REQUIRE_ROOT("the machine's drivers are those of an administrator's machine");
        e2e::SuiteMachine::SetUp();
    }
};

TEST_F(NoDsmMachine, TheEngineGoesWithTheDriverWhenNoDsmRegistered)
{
    // The engine started: its control device answers.
    HANDLE control =
        CreateFileA("\\\\.\\OxavDsm", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(control, INVALID_HANDLE_VALUE) << GetLastError();
    CloseHandle(control);
    SimctlRun run = run_simctl({"shutdown", machine_}, {}, std::chrono::seconds(60));
    EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
    EXPECT_EQ(run.out.find("Pool leak"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("shutdown clean: no pool left"), std::string::npos) << run.out << run.err;
    EXPECT_TRUE(eventually([] { return !alive(simhost_); }));
}

} // namespace

} // namespace mpx_start_e2e_test
