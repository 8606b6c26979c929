// The booted default machine of the migration layer's tests: its pseudo
// disks, identities as text, and shutting it down and booting it again for
// what the drivers find again at boot.
#pragma once

#include "machine_fixture.h"
#include "oxav_ident.h"
#include "qv/ksock.h"

#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace migcore_test
{

// Closes `control`, shuts the machine down, boots it again (simhost's pid
// into `simhost`) and opens "\\.\Zarvo2" into `control` again.
inline void RestartMachine(const std::string &machine, pid_t &simhost, HANDLE &control)
{
    CloseHandle(control);
    control = INVALID_HANDLE_VALUE;
    SimctlRun run = run_simctl({"shutdown", machine}, {}, std::chrono::seconds(60));
    ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
    ASSERT_TRUE(machinefix::Eventually([&] { return !machinefix::Alive(simhost); }));
    run = run_simctl({"boot", machine}, {{"QV_SIMHOST_EXIT_WITH", std::to_string(getpid())}});
    ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
    std::ifstream(machine + "/" + qv::ksock::kPidPath) >> simhost;
    ASSERT_TRUE(machinefix::Alive(simhost));
    control =
        CreateFileA("\\\\.\\Zarvo2", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(control, INVALID_HANDLE_VALUE);
}

// A booted machine with at least two pseudo disks, read before each test.
class DisksMachine : public machinefix::BootedMachine
{
protected:
    void SetUp() override
    {
        machinefix::BootedMachine::SetUp();
        if (HasFatalFailure())
            return;
        disks_ = machinefix::PseudoDisks(control_);
        ASSERT_GE(disks_.size(), 2u);
    }
    static std::string Hex(const OxsDevIdUnion &identity)
    {
        char text[OXS_DEVICE_ID_HEX_CHARS];
        OxsDeviceIdToHex(reinterpret_cast<const uint8_t *>(&identity), text);
        return text;
    }
    std::vector<machinefix::PseudoDisk> disks_;
};

} // namespace migcore_test
