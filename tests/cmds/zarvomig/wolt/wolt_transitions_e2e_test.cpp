// Migrations across the machine's end: the fault transitions at system
// start-up and shutdown on a machine that is killed and booted again (after
// a crash a host-managed copy whose marker was cleared at shutdown gets a
// forced fault and is aborted; after the whole shutdown run the next start
// finds a clean shutdown and leaves the copy running), and a commit's
// exchanged mappings kept over a reboot. The Kalderion array's third LUN has
// 4096-byte blocks here.
#include "migration_fixture.h"

namespace wolt_transitions_e2e_test
{

namespace
{

class Transitions : public woltfix::Migration
{
protected:
    static void SetUpTestSuite()
    {
        e2e::MachineOptions options;
        options.topology = [](const std::string &host) {
            qv::san::Topology topology = qv::san::default_topology(host);
            for (qv::san::ArrayConfig &array : topology.arrays)
                if (array.name == "kald1")
                    array.luns[2].blockSize = 4096;
            return topology;
        };
        Boot("WOLTTRANS", std::move(options));
    }
    // The machine dies as in a power failure and boots again.
    void Crash()
    {
        CloseHandle(control_);
        control_ = INVALID_HANDLE_VALUE;
        kill(simhost_, SIGKILL);
        ASSERT_TRUE(machinefix::Eventually([] { return !machinefix::Alive(simhost_); }));
        ASSERT_TRUE(harness_->boot());
        simhost_ = harness_->simhost;
    }
    WoltSessionInfo Info(uint32_t handle)
    {
        uint32_t count = 1, detail = 0;
        WoltSessionInfo info = {};
        info.handle = handle;
        WoltSessionInfo *sessions = &info;
        EXPECT_EQ(Wolt_GetSessions(&count, &sessions, 1, &detail), 0u) << Wolt_ErrorText(100, detail);
        return info;
    }
};

TEST_F(Transitions, ACrashForcesAFaultAndACleanShutdownLeavesTheCopy)
{
    uint32_t code = 0;
    ASSERT_EQ(WoltApi_StartupTransitions(1, &code), 0u) << Wolt_ErrorText(100, code);
    uint32_t handle = Setup(Name(source_), Name(target_), &code);
    ASSERT_LT(handle, 0x80000000u) << Wolt_ErrorText(handle & 0x7FFFFFFF, code);
    setenv("WOLT_SHIM_PCT_INSYNC", "10", 1);
    ASSERT_EQ(WoltApi_Sync(&handle, &code), 0u) << Wolt_ErrorText(100, code);

    // The shutdown transition clears the first-write-error marker; the
    // machine then dies before its drivers go.
    ASSERT_EQ(WoltApi_Transition(handle, 0, 0), 0u);
    Crash();
    ASSERT_EQ(WoltApi_StartupTransitions(1, &code), 0u) << Wolt_ErrorText(100, code);
    std::string log = Log("DAVO");
    EXPECT_NE(log.find("Device fault transitions starting after system crash ..."), std::string::npos) << log;
    EXPECT_NE(log.find("Successfully transitioned handle=" + std::to_string(handle)), std::string::npos);
    EXPECT_NE(log.find("Device fault transitions completed."), std::string::npos);
    EXPECT_NE(Log("oxavAudit").find("event=faultForced"), std::string::npos);
    WoltSessionInfo info = Info(handle);
    EXPECT_EQ(info.state, WOLT_STATE_SETUP);
    EXPECT_EQ(info.previousState, WOLT_STATE_ABORT);

    // The whole shutdown run, then the same death: the next start finds a
    // clean shutdown, and the copy goes on.
    ASSERT_EQ(WoltApi_Sync(&handle, &code), 0u) << Wolt_ErrorText(100, code);
    ASSERT_EQ(WoltApi_StartupTransitions(0, &code), 0u) << Wolt_ErrorText(100, code);
    EXPECT_NE(Log("DAVO").find("Device fault transitions starting at system shutdown ..."),
              std::string::npos);
    Crash();
    ASSERT_EQ(WoltApi_StartupTransitions(1, &code), 0u) << Wolt_ErrorText(100, code);
    EXPECT_NE(Log("DAVO").find("Device fault transitions starting after clean shutdown ..."),
              std::string::npos);
    info = Info(handle);
    EXPECT_EQ(info.state, WOLT_STATE_SYNCING);
    EXPECT_EQ(info.deviceFault, WOLT_FAULT_NONE);

    ASSERT_EQ(WoltApi_Abort(&handle, &code), 0u) << Wolt_ErrorText(100, code);
    ASSERT_EQ(WoltApi_Cleanup(&handle, 0, 0, &code), 0u) << Wolt_ErrorText(100, code);
    unsetenv("WOLT_SHIM_PCT_INSYNC");
}

TEST_F(Transitions, ACommitsExchangedMappingsAreKeptOverAReboot)
{
    uint32_t code = 0;
    ASSERT_EQ(WoltApi_StartupTransitions(1, &code), 0u) << Wolt_ErrorText(100, code);
    uint32_t handle = Setup(Name(source_), Name(target_), &code);
    ASSERT_LT(handle, 0x80000000u) << Wolt_ErrorText(handle & 0x7FFFFFFF, code);
    unsetenv("WOLT_SHIM_PCT_INSYNC");
    ASSERT_EQ(WoltApi_Sync(&handle, &code), 0u) << Wolt_ErrorText(100, code);
    ASSERT_EQ(Info(handle).state, WOLT_STATE_SOURCE_SELECTED);
    ASSERT_EQ(WoltApi_SelectTarget(&handle, &code), 0u) << Wolt_ErrorText(100, code);
    ASSERT_EQ(WoltApi_Commit(&handle, &code), 0u) << Wolt_ErrorText(100, code);
    const machinefix::PseudoDisk source = Current(source_), target = Current(target_);
    EXPECT_EQ(source.userDev, target_.userDev);

    CloseHandle(control_);
    control_ = INVALID_HANDLE_VALUE;
    SimctlRun down = harness_->shutdown();
    ASSERT_EQ(down.exit_code, 0) << down.out << down.err;
    ASSERT_TRUE(harness_->boot());
    simhost_ = harness_->simhost;
    control_ =
        CreateFileA("\\\\.\\Zarvo2", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(control_, INVALID_HANDLE_VALUE);
    EXPECT_EQ(Current(source_).userDev, source.userDev);
    EXPECT_EQ(Current(target_).userDev, target.userDev);
    EXPECT_EQ(Info(handle).state, WOLT_STATE_COMMITTED);
    ASSERT_EQ(WoltApi_Cleanup(&handle, 0, 0, &code), 0u) << Wolt_ErrorText(100, code);
}

TEST_F(Transitions, DevicesOfDifferentBlockSizesAreRefused)
{
    std::string large;
    for (const machinefix::PseudoDisk &d : machinefix::PseudoDisks(control_)) {
        uint64_t blocks = 0;
        uint32_t block = 0;
        if (getDiskSize(Name(d).c_str(), &blocks, &block, nullptr) == 0 && block == 4096)
            large = Name(d);
    }
    ASSERT_FALSE(large.empty());
    uint32_t code = 0;
    EXPECT_EQ(Setup(Name(source_), large, &code), 0x80000000u | 100);
    EXPECT_EQ(code, 113u);
}

} // namespace

} // namespace wolt_transitions_e2e_test
