// The SCSI command from user mode (packet command 200 of "oxav") on a booted
// machine with pseudo disks: a TEST UNIT READY to a QRT volume whose storage
// processors hang, asked with a time-out far beyond the test, ends when its
// process is killed (its request is cancelled and its SRB aborted), its call
// leaves no thread behind, and the machine then shuts down clean. simsan and
// simhost go down with the suite.
#include "windows/machine_fixture.h"

#include <chrono>

namespace scsi_cmd_e2e_test
{

namespace
{

constexpr const char *kHost = "SCSICMDHOST";
// The command's request leaves the pseudo disk's column for the LUN below
// (PLATFORM_LOG_BOTTOM_EVENTS).
constexpr uint32_t kBottomEvents = 0x200;
const std::string kSentBelow = "ZarvoPlatformBottomDispatch(): ZarvoDev(";

using machinefix::Count;

class ScsiCommandMachine : public machinefix::HungArrayMachine
{
protected:
    static void SetUpTestSuite() { Boot(kHost, machinefix::VerboseOptions(kBottomEvents)); }
};

TEST_F(ScsiCommandMachine, ACommandToAHungArrayEndsWithItsKilledCaller)
{
    machinefix::PseudoDisk disk;
    ASSERT_TRUE(HungQrtDisk(disk));

    size_t already = Count(DebugLog(), kSentBelow);
    int processes = user_processes(machine_);
    size_t threads = thread_count(simhost_);
    std::string names = thread_names(simhost_);
    machinefix::CommandChild caller({[disk](HANDLE control) {
                                        ZarvoSCSIStatus_t outcome{};
                                        return machinefix::ScsiCommand(control, disk.identity,
                                                                       machinefix::TestUnitReady(0xFFFFFFFFu),
                                                                       nullptr, &outcome);
                                    }},
                                    false);
    bool sent = machinefix::Eventually([&] { return Count(DebugLog(), kSentBelow) > already; });
    uint32_t answer = 0;
    bool answered = caller.Answer(&answer, 0);
    caller.Kill();
    ASSERT_TRUE(sent);
    ASSERT_FALSE(answered) << "the command was answered (" << answer << ") before its caller was killed";
    // The exit of the killed process is dealt with once its call has ended.
    EXPECT_TRUE(eventually([&] { return user_processes(machine_) == processes; }, std::chrono::seconds(15)));
    // Its thread went with it; the kernel's work-item pool may have grown by
    // a worker, which stays.
    // A thread another part of the machine started for a moment (a pool
    // worker, a service call) may still be ending: a leaked one stays.
    EXPECT_TRUE(eventually([&] { return thread_count(simhost_) <= threads + 2; }, std::chrono::seconds(10)))
        << "simhost threads: " << thread_names(simhost_) << "; before the command: " << names;

    // The command's request, SRB and buffers went with it.
    run_simctl({"fault", "clear", "--fabric", fabric_, "all"});
    ShutDownClean();
}

} // namespace

} // namespace scsi_cmd_e2e_test
