// Command 161 on a booted machine with pseudo disks: a drain wait without a
// limit on a QRT volume whose storage processors hang, where a read held
// below the suspended device keeps it from draining until the array answers,
// ends when its process is killed; the suspension ends with its requester,
// the read is answered once the array is back, and the machine shuts down
// clean. simsan and simhost go down with the suite.
#include "windows/machine_fixture.h"

#include "oxav_mpapi/base_iocmd.h"

#include <chrono>
#include <cstring>

namespace ext_op_e2e_test
{

namespace
{

constexpr const char *kHost = "EXTOPHOST";
// A request leaves the pseudo disk's column for the LUN below
// (PLATFORM_LOG_BOTTOM_EVENTS).
constexpr uint32_t kBottomEvents = 0x200;
const std::string kSentBelow = "ZarvoPlatformBottomDispatch(): ZarvoDev(";
constexpr int kWait = 30000; // ms for an answer that must come

using machinefix::Count;

class DrainWaitMachine : public machinefix::HungArrayMachine
{
protected:
    static void SetUpTestSuite() { Boot(kHost, machinefix::VerboseOptions(kBottomEvents)); }
};

// The record of commands 160 to 162 for the platform's own device ("oxav").
ExtDeviceRecord ExtOp(const machinefix::PseudoDisk &d, uint32_t wait = 0, uint32_t milliseconds = 0)
{
    ExtDeviceRecord r{};
    r.identity = d.identity;
    std::strcpy(r.extension, "oxav");
    r.argument1 = wait;
    r.argument2 = milliseconds;
    return r;
}

TEST_F(DrainWaitMachine, ADrainWaitOnHeldIoEndsWithItsKilledCaller)
{
    machinefix::PseudoDisk disk;
    ASSERT_TRUE(HungQrtDisk(disk));

    // A read that the hung array holds below the pseudo disk.
    std::string name = "\\\\.\\PhysicalDrive" + std::to_string(disk.disk);
    HANDLE drive = CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                               nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    ASSERT_NE(drive, INVALID_HANDLE_VALUE) << name;
    std::vector<uint8_t> buffer(4096);
    OVERLAPPED at{};
    at.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    at.u.s.Offset = 1u << 20;
    size_t already = Count(DebugLog(), kSentBelow);
    DWORD done = 0;
    ASSERT_FALSE(ReadFile(drive, buffer.data(), (DWORD)buffer.size(), &done, &at));
    ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
    ASSERT_TRUE(machinefix::Eventually([&] { return Count(DebugLog(), kSentBelow) > already; }))
        << DebugLog();

    // The caller: 160, then 161 waiting for the drain without a limit.
    int processes = user_processes(machine_);
    machinefix::CommandChild caller(
        {[disk](HANDLE control) {
             ExtDeviceRecord r = ExtOp(disk);
             return machinefix::Iocmd(control, "oxav", OXS_IOCMD_EXT_OP_START, &r, sizeof r);
         },
         [disk](HANDLE control) {
             ExtDeviceRecord r = ExtOp(disk, 1, 0);
             return machinefix::Iocmd(control, "oxav", OXS_IOCMD_EXT_OP_CONTROL, &r, sizeof r);
         }},
        true);
    uint32_t status = 0xFFFFFFFFu;
    ASSERT_TRUE(caller.Answer(&status, kWait));
    ASSERT_EQ(status, 0u) << "160";
    ASSERT_FALSE(caller.Answer(&status, 500)) << "161 answered (" << status << ") while a read is held";
    caller.Kill();
    // The exit of the killed process is dealt with once its call has ended:
    // while the read is still held, not when the array's time-out ends it.
    EXPECT_TRUE(eventually([&] { return user_processes(machine_) == processes; }, std::chrono::seconds(5)));
    EXPECT_EQ(WaitForSingleObject(at.hEvent, 0), static_cast<DWORD>(WAIT_TIMEOUT))
        << "the held read ended first: the wait did not end with its caller";

    // Its suspension ended with it: a new one starts, and ends.
    ExtDeviceRecord again = ExtOp(disk);
    EXPECT_EQ(machinefix::Iocmd(control_, "oxav", OXS_IOCMD_EXT_OP_START, &again, sizeof again), 0u);
    EXPECT_EQ(machinefix::Iocmd(control_, "oxav", OXS_IOCMD_EXT_OP_STOP, &again, OXS_EXT_OP_STOP_RECORD_SIZE),
              0u);
    run_simctl({"fault", "clear", "--fabric", fabric_, "all"});
    EXPECT_EQ(WaitForSingleObject(at.hEvent, kWait), static_cast<DWORD>(WAIT_OBJECT_0)) << "the held read";
    CloseHandle(at.hEvent);
    CloseHandle(drive);
    ShutDownClean();
}

} // namespace

} // namespace ext_op_e2e_test
