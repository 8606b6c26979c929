// The latency monitor on a booted default machine: an administrator turns it
// on with a 5 ms threshold, a Kalderion LUN answers 20 ms late, and the
// machine's event log reports the path's new latency high.
#include "control_machine.h"
#include "qvtest/regex.h"

#include "oxav_mpapi/mpx_records.h"
#include "qv/storport/ioctl.h"

namespace mpx_standby_e2e_test
{

namespace
{

constexpr const char *kHost = "LATHOST";

class LatencyMachine : public MpxControlMachine
{
protected:
    // Latency highs are a path event of the engine (0x80000).
    static void SetUpTestSuite()
    {
        StartAsAdministrator({.host = kHost, .create = {"--mpio"}, .registry = [](qv::reg::Registry &r) {
                                  const std::string key =
                                      machinefix::kCurrentControlSet + "\\Services\\OxavMpx\\Parameters";
                                  return r.create_key_path(key) == qv::reg::Status::ok &&
                                         r.set_dword(key, "SbLogMaskLow", 0x80000u) == qv::reg::Status::ok;
                              }});
    }
    void TearDown() override
    {
        if (!IsSkipped())
            run_simctl({"fault", "clear", "--fabric", fabric_, "all"});
        MpxControlMachine::TearDown();
    }
    void BeforeClose() override { Monitor(0, 0); }
    // Switches the monitor through the extension-mode commands.
    void Monitor(uint32_t on, uint32_t milliseconds)
    {
        MpxExtModeInfo mode{};
        std::strcpy(mode.moduleName, "kald");
        ASSERT_EQ(machinefix::Iocmd(control, "Mpx", MP_IOCMD_GET_EXT_MODE, &mode, sizeof mode), 0u);
        mode.latencyMonitor = on;
        mode.latencyThreshold = milliseconds;
        ASSERT_EQ(machinefix::Iocmd(control, "Mpx", MP_IOCMD_SET_EXT_MODE, &mode, sizeof mode), 0u);
    }
};

TEST_F(LatencyMachine, ALateLunsNewHighReachesTheEventLog)
{
    Monitor(1, 5);
    SimctlRun fault = run_simctl({"fault", "set", "--fabric", fabric_, "lun", "kald1", "0", "latency", "20"});
    ASSERT_EQ(fault.exit_code, 0) << fault.out << fault.err;
    // I/O on every disk reaches the late LUN's paths. The late LUN's highs
    // are at least its 20 ms; other highs above 5 ms (a busy machine's) may
    // come first, so the I/O goes on until the late LUN's is in the log.
    static const std::string high(
        R"(Latency Threshold exceeded by Path \S+ Vol .+ with a new high latency of (\d+) msec)");
    std::string events;
    int highest = 0;
    EXPECT_TRUE(eventually(
        [&] {
            for (int disk = 0; disk < 6; disk++)
                run_simctl({"io", machine_, "--disk", std::to_string(disk), "--size", "64K"});
            events = run_simctl({"eventlog", machine_}).out;
            for (const qvtest::Match &m : qvtest::regex_all(events, high))
                highest = std::max(highest, std::stoi(m[1]));
            return highest >= 20;
        },
        std::chrono::seconds(90)))
        << events << debug_log();
    EXPECT_GE(highest, 20) << events;
}

} // namespace

} // namespace mpx_standby_e2e_test
