// The engine's teardown on a booted machine: with the path latency monitor
// switched on by an administrator (command 13), the machine shuts down clean,
// its logger daemon gone with the engine. simsan and simhost go down with
// the suite.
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

} // namespace

} // namespace mpx_start_e2e_test
