// A synchronous call that waits at a pseudo disk suspended by command 160,
// on a booted machine: the suspension's holder asks its own disk (a SCSI
// command through its control handle, a device control through the disk)
// and is killed while the call waits. The call ends with its process, the
// process's exit then ends the suspension, nothing of the call stays behind
// in simhost, and the machine shuts down clean in its usual time. simsan and
// simhost go down with the suite.
#include "windows/machine_fixture.h"

#include "oxav_mpapi/base_iocmd.h"

#include <chrono>
#include <cstring>

namespace dispatch_e2e_test
{

namespace
{

constexpr const char *kHost = "SUSPCALLHOST";
constexpr DWORD kWait = 30000;             // ms for a request to be answered
constexpr DWORD kScsiGetAddress = 0x41018; // IOCTL_SCSI_GET_ADDRESS, answered below the pseudo disk
const std::string kWaiting = "waits at suspended device";

using machinefix::Count;

class SuspendedCallMachine : public machinefix::BootedMachine
{
protected:
    static void SetUpTestSuite() { Boot(kHost, machinefix::VerboseOptions()); }
};

// What the holder asks of its own disk once the disk is suspended.
struct Query {
    const char *name;
    uint32_t (*ask)(HANDLE control, const machinefix::PseudoDisk &disk);
};

uint32_t ScsiCommand(HANDLE control, const machinefix::PseudoDisk &disk)
{
    ZarvoSCSIStatus_t outcome{};
    return machinefix::ScsiCommand(control, disk.identity, machinefix::TestUnitReady(), nullptr, &outcome);
}

uint32_t DiskControl(HANDLE, const machinefix::PseudoDisk &disk)
{
    std::string name = "\\\\.\\PhysicalDrive" + std::to_string(disk.disk);
    HANDLE handle = CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return 0xFFFFFFFDu;
    uint8_t address[8] = {};
    DWORD returned = 0;
    BOOL done =
        DeviceIoControl(handle, kScsiGetAddress, nullptr, 0, address, sizeof address, &returned, nullptr);
    CloseHandle(handle);
    return done ? 0u : GetLastError();
}

TEST_F(SuspendedCallMachine, ASuspensionHoldersCallToItsOwnDiskEndsWhenItIsKilled)
{
    std::vector<machinefix::PseudoDisk> disks;
    ASSERT_TRUE(machinefix::Eventually([&] {
        disks = machinefix::PseudoDisks(control_);
        return !disks.empty();
    })) << "no pseudo disk";
    const machinefix::PseudoDisk disk = disks[0];
    for (const Query &query : {Query{"SCSI command", ScsiCommand}, Query{"device control", DiskControl}}) {
        SCOPED_TRACE(query.name);
        size_t before = Count(DebugLog(), kWaiting);
        int processes = user_processes(machine_);
        size_t threads = thread_count(simhost_);
        std::string names = thread_names(simhost_);
        // The holder: 160 on the disk's own device, then the query.
        machinefix::CommandChild holder(
            {[disk](HANDLE control) {
                 ExtDeviceRecord r{};
                 r.identity = disk.identity;
                 std::strcpy(r.extension, "oxav");
                 return machinefix::Iocmd(control, "oxav", OXS_IOCMD_EXT_OP_START, &r, sizeof r);
             },
             [disk, ask = query.ask](HANDLE control) { return ask(control, disk); }},
            true);
        uint32_t status = 0xDEADu;
        ASSERT_TRUE(holder.Answer(&status, (int)kWait));
        ASSERT_EQ(status, 0u);
        ASSERT_TRUE(machinefix::Eventually([&] { return Count(DebugLog(), kWaiting) > before; }))
            << "the query did not wait at the suspended device";
        ASSERT_FALSE(holder.Answer(&status, 0)) << "the query was answered (" << status << ")";

        holder.Kill();
        // The exit of the killed process is dealt with once its call has
        // ended: its handles close, and the suspension goes with them.
        EXPECT_TRUE(
            eventually([&] { return user_processes(machine_) == processes; }, std::chrono::seconds(15)));
        // A thread another part of the machine started for a moment (a pool
        // worker, a service call) may still be ending: a leaked one stays.
        EXPECT_TRUE(
            eventually([&] { return thread_count(simhost_) <= threads + 2; }, std::chrono::seconds(10)))
            << "simhost threads: " << thread_names(simhost_) << "; before the holder: " << names;
        EXPECT_TRUE(machinefix::ReadsBack(disk.disk)) << "the disk stayed suspended";
    }
    auto start = std::chrono::steady_clock::now();
    ShutDownClean();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

} // namespace

} // namespace dispatch_e2e_test
