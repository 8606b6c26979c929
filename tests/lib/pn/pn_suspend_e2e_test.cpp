// Suspend and resume of named pseudo disks on a booted default machine: a
// write held by a suspension until its resume or until the suspending
// process dies, a suspension that ended by its time limit counted as
// stopped without hiding an earlier failure, and the refused requests.
#include "pn_machine.h"

#include "pn/oxazarpn.h"

#include <csignal>
#include <future>
#include <sys/prctl.h>
#include <sys/wait.h>

namespace pn_suspend_e2e_test
{

namespace
{

// pn_suspender on the machine, suspending `names`; its standard input and
// output are pipes of the test's. Killed when the test ends.
class Suspender
{
public:
    Suspender(const std::string &machine, const std::vector<std::string> &names)
    {
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0)
            return;
        pid_t parent = getpid();
        pid_ = fork();
        if (pid_ == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != parent)
                _exit(125);
            dup2(in[0], 0);
            dup2(out[1], 1);
            close(in[1]);
            close(out[0]);
            setenv("QV_MACHINE", machine.c_str(), 1);
            std::vector<char *> argv{const_cast<char *>(PN_SUSPENDER_PATH)};
            for (const std::string &name : names)
                argv.push_back(const_cast<char *>(name.c_str()));
            argv.push_back(nullptr);
            execv(PN_SUSPENDER_PATH, argv.data());
            _exit(126);
        }
        close(in[0]);
        close(out[1]);
        toChild_ = in[1];
        fromChild_ = fdopen(out[0], "r");
    }
    ~Suspender()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (fromChild_)
            fclose(fromChild_);
        if (toChild_ >= 0)
            close(toChild_);
    }
    // The child's next line, without its line end; empty at its end.
    std::string Line()
    {
        char line[128] = {};
        if (!fromChild_ || !fgets(line, sizeof line, fromChild_))
            return {};
        std::string text(line);
        if (!text.empty() && text.back() == '\n')
            text.pop_back();
        return text;
    }
    void Tell(const std::string &text) { (void)!write(toChild_, text.data(), text.size()); }
    void Kill()
    {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    int toChild_ = -1;
    FILE *fromChild_ = nullptr;
};

class SuspendMachine : public pnmachine::PnMachine
{
protected:
    static void SetUpTestSuite() { BootDefault("PNSUSPHOST"); }

    // A 64 KiB write to `disk` with simctl io, running on its own.
    std::future<SimctlRun> Write(int32_t disk)
    {
        std::string machine = machine_;
        return std::async(std::launch::async, [machine, disk] {
            return run_simctl(
                {"io", machine, "--disk", std::to_string(disk), "--size", "64K", "--write-only"});
        });
    }
    static bool Done(std::future<SimctlRun> &io, std::chrono::milliseconds within)
    {
        return io.wait_for(within) == std::future_status::ready;
    }
    // The suspender of the first pseudo disk, and a write to that disk that
    // it holds.
    void HoldAWrite(std::unique_ptr<Suspender> &suspender, std::future<SimctlRun> &io);
    static void WentThrough(std::future<SimctlRun> &io)
    {
        ASSERT_TRUE(Done(io, std::chrono::seconds(60)));
        SimctlRun run = io.get();
        EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
    }
};

// How long a held write is watched before it counts as held.
constexpr std::chrono::milliseconds kHeld(1500);

void SuspendMachine::HoldAWrite(std::unique_ptr<Suspender> &suspender, std::future<SimctlRun> &io)
{
    std::vector<machinefix::PseudoDisk> disks = Disks();
    ASSERT_FALSE(disks.empty());
    const int32_t disk = disks[0].disk;
    suspender =
        std::make_unique<Suspender>(machine_, std::vector<std::string>{"harddisk" + std::to_string(disk)});
    ASSERT_EQ(suspender->Line(), "suspended 0");
    io = Write(disk);
    EXPECT_FALSE(Done(io, kHeld)) << "the write went through a suspended disk";
}

TEST_F(SuspendMachine, ASuspendedDiskHoldsAWriteUntilItsResume)
{
    std::unique_ptr<Suspender> suspender;
    std::future<SimctlRun> io;
    ASSERT_NO_FATAL_FAILURE(HoldAWrite(suspender, io));
    suspender->Tell("resume\n");
    EXPECT_EQ(suspender->Line(), "resumed 0");
    WentThrough(io);
}

TEST_F(SuspendMachine, ASuspensionEndsWithTheProcessThatMadeIt)
{
    std::unique_ptr<Suspender> suspender;
    std::future<SimctlRun> io;
    ASSERT_NO_FATAL_FAILURE(HoldAWrite(suspender, io));
    suspender->Kill();
    WentThrough(io);
}

TEST_F(SuspendMachine, ASuspensionEndedByItsLimitCountsAsStoppedButNotOverAFailure)
{
    std::vector<machinefix::PseudoDisk> disks = Disks(2);
    ASSERT_GE(disks.size(), 2u);
    std::string timed = "harddisk" + std::to_string(disks[0].disk);
    std::string never = "harddisk" + std::to_string(disks[1].disk);
    char *timedName[] = {timed.data()};
    char *both[] = {never.data(), timed.data()};

    // The suspension ends by itself after 200 ms: a write then goes through.
    ASSERT_EQ(oxavPnSuspendIO(0, 200, 1, timedName), 0);
    std::future<SimctlRun> io = Write(disks[0].disk);
    ASSERT_NO_FATAL_FAILURE(WentThrough(io));
    EXPECT_EQ(oxavPnResumeIO(1, timedName), 0) << "an ended suspension counts as stopped";

    // A device that was never suspended fails its stop; the ended one after
    // it does not turn that into success.
    ASSERT_EQ(oxavPnSuspendIO(0, 200, 1, timedName), 0);
    io = Write(disks[0].disk);
    ASSERT_NO_FATAL_FAILURE(WentThrough(io));
    EXPECT_EQ(oxavPnResumeIO(2, both), 1);
}

TEST_F(SuspendMachine, RequestsWithoutDevicesOrWithBadNamesAreRefused)
{
    std::vector<machinefix::PseudoDisk> disks = Disks();
    ASSERT_FALSE(disks.empty());
    std::string good = "harddisk" + std::to_string(disks[0].disk);
    std::string missing = "harddisk999";
    std::string illegal = "disk5";
    char *withMissing[] = {good.data(), missing.data()};
    char *withIllegal[] = {illegal.data()};
    EXPECT_EQ(oxavPnSuspendIO(0, 0, 0, withMissing), 2);
    EXPECT_EQ(oxavPnResumeIO(0, withMissing), 2);
    EXPECT_EQ(oxavPnSuspendIO(0, 0, 2, withMissing), 2);
    EXPECT_EQ(oxavPnResumeIO(2, withMissing), 2);
    testing::internal::CaptureStderr();
    EXPECT_EQ(oxavPnSuspendIO(0, 0, 1, withIllegal), 2);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Illegal device: disk5\n");
    // Nothing was left suspended: a write goes through.
    std::future<SimctlRun> io = Write(disks[0].disk);
    WentThrough(io);
}

} // namespace

} // namespace pn_suspend_e2e_test
