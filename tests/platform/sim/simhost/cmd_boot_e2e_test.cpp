// simctl boot, status and shutdown on a real machine.
#include "booted_machine.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace cmd_boot_e2e_test
{

namespace
{

using SimctlBoot = BootedMachine;

// The steps build on each other: status and the second boot need the running simhost, the pid file
// and log checks need it gone, and the last two commands need a machine that ran before.
TEST_F(SimctlBoot, StatusShowsTheRunningMachineAndShutdownIsClean)
{
    SimctlRun status = run_simctl({"status", dir});
    EXPECT_EQ(status.exit_code, 0) << status.err;
    EXPECT_NE(status.out.find("running (simhost pid " + std::to_string(simhost)), std::string::npos)
        << status.out;
    EXPECT_NE(status.out.find("device tree:"), std::string::npos) << status.out;

    // The refused boot must also leave the running simhost alone, or the shutdown below could not
    // end clean.
    SimctlRun again = run_simctl({"boot", dir});
    EXPECT_EQ(again.exit_code, 1);
    EXPECT_NE(again.err.find("already running"), std::string::npos) << again.err;

    SimctlRun down = shutdown();
    EXPECT_EQ(down.exit_code, 0) << down.out << down.err;
    EXPECT_NE(down.out.find("shutdown clean"), std::string::npos) << down.out;
    // A clean shutdown removes the pid file but keeps debug.log, so the driver's load message can
    // still be read here.
    EXPECT_FALSE(std::filesystem::exists(dir + "/" + qv::ksock::kPidPath));
    EXPECT_NE(read_file(dir + "/debug.log").find("qvsimtest: loaded"), std::string::npos);

    status = run_simctl({"status", dir});
    EXPECT_EQ(status.exit_code, 1);
    EXPECT_NE(status.out.find("not running"), std::string::npos) << status.out;
    SimctlRun down2 = run_simctl({"shutdown", dir});
    EXPECT_EQ(down2.exit_code, 1);
    EXPECT_NE(down2.err.find("not running"), std::string::npos) << down2.err;
}

// The first thread of a process that ends is a zombie at once, while the
// other threads may still be ending and hold its files (simhost: the
// machine's lock): the machine runs until the last of them has ended.
TEST_F(SimctlBoot, AMachineRunsUntilTheLastThreadOfItsSimhostHasEnded)
{
    // The real simhost goes first, so that the child forked below can take its place in the pid
    // file.
    SimctlRun down = shutdown();
    ASSERT_EQ(down.exit_code, 0) << down.out << down.err;
    int hold[2];
    // Not inherited by simctl, nor by a simhost it would start.
    ASSERT_EQ(pipe2(hold, O_CLOEXEC), 0);
    pid_t ending = fork();
    if (ending == 0) {
        // The child drops its copy of the write end; with it open, the read below would never see
        // end of file and release() would hang in waitpid.
        close(hold[1]);
        pthread_t last;
        pthread_create(
            &last, nullptr,
            [](void *fd) -> void * {
                char byte;
                [[maybe_unused]] ssize_t n = read(static_cast<int>(reinterpret_cast<intptr_t>(fd)), &byte, 1);
                _exit(0);
            },
            reinterpret_cast<void *>(static_cast<intptr_t>(hold[0])));
        // This thread alone ends, unwinding nothing of the test's frames.
        syscall(SYS_exit, 0);
    }
    close(hold[0]);
    // Ends the child's last thread, and with it the child.
    auto release = [&] {
        // Closing the last write end makes the child's read return 0, its thread calls _exit and
        // waitpid reaps it. Waiting before closing would block forever.
        close(hold[1]);
        waitpid(ending, nullptr, 0);
    };
    // The case under test exists only once the first thread is a zombie while the second still
    // blocks in read.
    if (!eventually([&] { return !alive(ending); })) {
        release();
        FAIL() << "the child's first thread did not end";
    }
    // The temporary stream is closed at the end of this statement, so the pid is on disk before
    // simctl looks for it.
    std::ofstream(dir + "/" + qv::ksock::kPidPath) << ending << "\n";
    // Should this boot start a simhost after all, it watches the test process and goes down with
    // it.
    SimctlRun early = run_simctl({"boot", dir}, {{"QV_SIMHOST_EXIT_WITH", std::to_string(getpid())}});
    // Released before the checks, so the child is reaped whatever they find, and the boot at the
    // end meets a pid whose process is gone.
    release();
    EXPECT_EQ(early.exit_code, 1);
    EXPECT_NE(early.err.find("already running (simhost pid " + std::to_string(ending) + ")"),
              std::string::npos)
        << early.err;
    EXPECT_TRUE(machine.boot());
}

// The driver allocates 64 bytes that it never frees. Their tag 0x6B4C7651 lies in memory as the
// bytes 51 76 4C 6B, which read "QvLk" in the report.
TEST_F(SimctlBoot, ShutdownReportsThePlantedLeakByTag)
{
    HANDLE h = open_device(QVSIMTEST_OPEN_NAME);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD n = 0;
    ASSERT_TRUE(DeviceIoControl(h, IOCTL_QVSIMTEST_PLANT_LEAK, nullptr, 0, nullptr, 0, &n, nullptr));
    CloseHandle(h);
    SimctlRun down = shutdown();
    EXPECT_EQ(down.exit_code, 1);
    EXPECT_NE(down.out.find("QvLk"), std::string::npos) << down.out;
    EXPECT_NE(down.out.find("not clean"), std::string::npos) << down.out;
}

TEST(SimhostExitWith, MachineGoesDownWithTheWatchedProcess)
{
    TempDir tmp;
    std::string dir = tmp.path + "/m";
    ASSERT_EQ(run_simctl({"machine", "create", dir}).exit_code, 0);
    pid_t watched = fork();
    if (watched == 0) {
        pause();
        _exit(0);
    }
    SimctlRun boot = run_simctl({"boot", dir}, {{"QV_SIMHOST_EXIT_WITH", std::to_string(watched)}});
    pid_t simhost = 0;
    // Read while the machine should be up, since a clean shutdown removes the file. Without a file
    // the pid stays 0, which the ASSERT_GT below catches.
    std::ifstream(dir + "/" + qv::ksock::kPidPath) >> simhost;
    // Killed and reaped before the first ASSERT, so that a failed boot does not leave the sleeping
    // child behind.
    kill(watched, SIGKILL);
    waitpid(watched, nullptr, 0);
    ASSERT_EQ(boot.exit_code, 0) << boot.err;
    ASSERT_GT(simhost, 0);
    bool ended = eventually([&] { return !alive(simhost); });
    if (!ended)
        kill(simhost, SIGKILL);
    EXPECT_TRUE(ended);
    // Losing the watched process must lead to an orderly shutdown, not just to the end of the
    // simhost.
    EXPECT_NE(read_file(dir + "/run/simhost.log").find("shutdown clean"), std::string::npos);
}

TEST(SimctlBootErrors, NonMachinesAreRefused)
{
    TempDir empty;
    SimctlRun run = run_simctl({"boot", empty.path});
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_NE(run.err.find("is not a machine"), std::string::npos) << run.err;
    run = run_simctl({"status", empty.path});
    EXPECT_EQ(run.exit_code, 1);
    // The directory is no machine here either, yet the exit code is 2 and not 1: a bad argument is
    // reported ahead of the state of the directory.
    run = run_simctl({"boot", empty.path, "--timeout", "x"});
    EXPECT_EQ(run.exit_code, 2);
}

} // namespace
} // namespace cmd_boot_e2e_test
