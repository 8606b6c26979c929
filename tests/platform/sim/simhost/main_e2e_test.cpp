// simhost's shutdown when the process it was told to exit with ends: bounded
// even when a driver call never returns, and then a bug check that names the
// thread still in the kernel.
#include "booted_machine.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <thread>

namespace main_e2e_test
{

namespace
{

// A child process that lives until release() (or the end of the scope).
class WatchedProcess
{
public:
    WatchedProcess()
    {
        // Close-on-exec, so that the programs the test starts (simctl, and
        // simhost after it) hold no end of the pipe that keeps the child.
        int hold[2];
        if (pipe2(hold, O_CLOEXEC) != 0)
            return;
        pid = fork();
        if (pid == 0) {
            close(hold[1]);
            char c;
            [[maybe_unused]] ssize_t n = read(hold[0], &c, 1);
            _exit(0);
        }
        close(hold[0]);
        write_end_ = hold[1];
    }
    ~WatchedProcess() { release(); }
    void release()
    {
        if (write_end_ >= 0)
            close(write_end_);
        write_end_ = -1;
        if (pid > 0)
            waitpid(pid, nullptr, 0);
        pid = 0;
    }

    pid_t pid = 0;

private:
    int write_end_ = -1;
};

TEST(SimhostExitWith, AWedgedCallEndsTheMachineWithABugCheckNamingItsThread)
{
    WatchedProcess watched;
    ASSERT_GT(watched.pid, 0);
    e2e::MachineOptions options = test_driver_machine();
    options.bootEnv = {{"QV_SIMHOST_EXIT_WITH", std::to_string(watched.pid)},
                       {"QV_SIMHOST_EXIT_WITHIN", "2"}};
    e2e::Machine machine;
    ASSERT_TRUE(machine.start(options));
    // Synchronous requests on one handle go one at a time: the counters are
    // read through a handle of their own.
    HANDLE h = open_device(QVSIMTEST_OPEN_NAME), probe = open_device(QVSIMTEST_OPEN_NAME);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
    ASSERT_NE(probe, INVALID_HANDLE_VALUE) << GetLastError();
    // The call never returns while the machine lives; it fails once simhost
    // is gone and its connection with it.
    std::thread wedged([h] {
        DWORD n = 0;
        EXPECT_FALSE(DeviceIoControl(h, IOCTL_QVSIMTEST_WEDGE, nullptr, 0, nullptr, 0, &n, nullptr));
    });
    EXPECT_TRUE(eventually([&] { return counters(probe).wedged == 1; }));

    watched.release();
    bool ended = eventually([&] { return !machine.running(); }, std::chrono::seconds(60));
    if (!ended)
        kill(machine.simhost, SIGKILL); // so that the wedged call, and the test, end
    wedged.join();
    CloseHandle(probe);
    CloseHandle(h);
    ASSERT_TRUE(ended) << "simhost outlived the process it was told to exit with";
    std::string log = read_file(machine.dir + "/run/simhost.log");
    EXPECT_NE(log.find("*** STOP 0x0000009F (DRIVER_POWER_STATE_FAILURE)"), std::string::npos) << log;
    char call[64];
    std::snprintf(call, sizeof call, "in DeviceIoControl 0x%08X for process %d", IOCTL_QVSIMTEST_WEDGE,
                  static_cast<int>(getpid()));
    EXPECT_NE(log.find(call), std::string::npos) << log;
    EXPECT_NE(log.find("did not finish in 2 s"), std::string::npos) << log;
}

} // namespace
} // namespace main_e2e_test
