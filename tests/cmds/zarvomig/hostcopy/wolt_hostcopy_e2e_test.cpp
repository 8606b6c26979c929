// HostCopy migrations on the default machine through zarvomig and the
// host-copy service the machine starts: kald-vol0 copied to qrt-vol0 while
// the source is written, then committed, the target holding every block of
// the source; throttle, pause and resume; the service killed and started
// again; a write fault on the target and its end.
#include "migration_fixture.h"

#include "qvtest/require.h"

#include <dirent.h>
#include <sys/wait.h>

#include <regex>

namespace
{

// Polls `done` every 100 ms for at most `seconds`.
bool Until(const std::function<bool()> &done, int seconds = 10)
{
    // The condition is tried before the time is looked at, so it runs at least once even with a
    // limit of 0. A slow condition can overrun the limit, since the clock is read only between
    // tries.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
}

// Fixture for tests that drive a HostCopy migration from the command line while a separate service
// process does the copying. Setup() returns the handle that the later commands name, Percent()
// follows the copy through the query command, and Bytes() compares the two disks by identity. The
// machine and its service are shared by the suite, so SetUp waits until the service says it runs,
// and TearDown undoes what a test did to the fabric or the service.
class HostCopyMachine : public woltfix::Migration
{
protected:
    static void SetUpTestSuite() { Boot("HOSTCOPY"); }
    void SetUp() override
    {
        QV_REQUIRE_ROOT("the machine and its drivers");
        woltfix::Migration::SetUp();
        if (HasFatalFailure())
            return;
        ASSERT_TRUE(Until([] { return OxavGetMigServiceState() == 4; }))
            << "the service publishes that it runs";
    }
    void TearDown() override
    {
        // Faults are cleared and a stopped or killed service is started first, so that the base
        // class and the next test find both working. This also covers a test that broke off
        // halfway.
        run_simctl({"fault", "clear", "--fabric", fabric_, "all"});
        if (!ServicePid())
            run_simctl({"service", "start", "OxaZarMig", machine_});
        woltfix::Migration::TearDown();
    }
    Ran Zarvomig(std::vector<std::string> args) { return RunProgram(ZARVOMIG_PATH, std::move(args)); }
    std::string Setup(std::vector<std::string> more = {})
    {
        std::vector<std::string> args = {"setup",       "-tt",  "HOSTCOPY",    "-src",
                                         Name(source_), "-tgt", Name(target_), "-no"};
        args.insert(args.end(), more.begin(), more.end());
        Ran setup = Zarvomig(args);
        EXPECT_EQ(setup.code, 0) << setup.out;
        size_t at = setup.out.find("Migration Handle = ");
        // Reached only after an unexpected output. "0" lets the caller go on to its own
        // assertions.
        if (at == std::string::npos)
            return "0";
        // 19 is the length of "Migration Handle = ", and the handle runs from there to the
        // carriage return.
        at += 19;
        return setup.out.substr(at, setup.out.find('\r', at) - at);
    }
    // The percent the query shows of a syncing migration; -1 when it shows
    // none, -2 - the engine error it reports.
    int Percent(const std::string &handle, std::string *out = nullptr)
    {
        Ran q = Zarvomig({"query", "-hd", handle});
        if (out)
            *out = q.out;
        std::smatch m;
        if (std::regex_search(q.out, m, std::regex("Percent InSync: ([0-9]+)%")))
            return std::stoi(m[1]);
        // Without a percentage the state decides: sourceSelected follows a finished copy and
        // counts as 100, and anything else gives -1. A caller that wants to know why reads the
        // text left in `out`.
        return q.out.find("sourceSelected") != std::string::npos ? 100 : -1;
    }
    SimctlRun Io(const machinefix::PseudoDisk &disk, const char *offset, const char *size, int seed,
                 const char *mode)
    {
        // The seed fixes the data, so a --read-only run with the offset, size and seed of an
        // earlier write checks that this write is still there.
        return run_simctl({"io", machine_, "--disk", std::to_string(disk.disk), "--offset", offset, "--size",
                           size, "--seed", std::to_string(seed), mode});
    }
    std::string File(const std::string &path)
    {
        std::ifstream in(machine_ + "/" + path);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // The service's process on this machine, 0 when none runs.
    pid_t ServicePid()
    {
        // The path starts with this machine's directory, so the same service of another machine is
        // not taken for it.
        const std::string image = machine_ + "/fs/C/Program Files/OXA/Quorvanel/OxaZarMig.exe";
        pid_t found = 0;
        if (DIR *proc = opendir("/proc")) {
            while (dirent *e = readdir(proc)) {
                std::ifstream cmd(std::string("/proc/") + e->d_name + "/cmdline");
                std::string first;
                // Arguments in cmdline are separated by zero bytes, so this reads the program's
                // path alone. A process that has died but was not yet collected has an empty
                // cmdline and does not count.
                if (std::getline(cmd, first, '\0') && first == image)
                    found = static_cast<pid_t>(atoi(e->d_name));
            }
            closedir(proc);
        }
        return found;
    }
    // Every block of the target as the source holds it.
    void ExpectTargetIsSource()
    {
        // 256 MiB in pieces of 256 KiB makes 1024 comparisons. The first difference ends the loop,
        // so one fault does not give a long list of failures.
        const uint32_t chunk = 256u << 10;
        for (uint64_t at = 0; at < (256ull << 20); at += chunk) {
            if (Bytes(source_.identity, at, chunk) != Bytes(target_.identity, at, chunk)) {
                ADD_FAILURE() << "the target differs from the source at " << at;
                return;
            }
        }
    }
};

TEST_F(HostCopyMachine, ACopyWhileTheSourceIsWrittenIsCommittedWhole)
{
    // Data of seed 1 fills 1M to 33M before the migration exists.
    ASSERT_EQ(Io(source_, "1M", "32M", 1, "--write-only").exit_code, 0);
    const std::string handle = Setup();
    ASSERT_EQ(Zarvomig({"sync", "-handle", handle, "-no"}).code, 0);
    // Writes land on copied and uncopied parts alike while the copy runs.
    std::vector<int> seen;
    // The two writes go near the start and near the end of the disk, with a percentage taken
    // between them. Whichever part the copy has reached, one of them is likely to hit copied
    // blocks and the other blocks still to come.
    SimctlRun early = Io(source_, "2M", "8M", 2, "--write-only");
    seen.push_back(Percent(handle));
    SimctlRun late = Io(source_, "200M", "8M", 2, "--write-only");
    EXPECT_EQ(early.exit_code, 0) << early.out << early.err;
    EXPECT_EQ(late.exit_code, 0) << late.out << late.err;
    std::string out;
    ASSERT_TRUE(Until(
        [&] {
            seen.push_back(Percent(handle, &out));
            return seen.back() == 100;
        },
        60))
        << out;
    EXPECT_GE(seen.front(), 0) << "Percent InSync is shown while syncing";
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end())) << "the percent only rises";
    Ran query = Zarvomig({"query", "-hd", handle});
    EXPECT_NE(query.out.find("Migration state: sourceSelected"), std::string::npos) << query.out;
    ASSERT_EQ(Zarvomig({"selectTarget", "-handle", handle, "-no"}).code, 0);
    Ran commit = Zarvomig({"commit", "-handle", handle, "-no"});
    ASSERT_EQ(commit.code, 0) << commit.out;
    // The source holds what was written last, and the target all of it.
    EXPECT_EQ(Io(source_, "2M", "8M", 2, "--read-only").exit_code, 0);
    EXPECT_EQ(Io(source_, "200M", "8M", 2, "--read-only").exit_code, 0);
    // Seed 2 replaced 2M to 10M, so the first data is checked from 10M on: 10M + 23M ends at 33M,
    // where that write ended.
    EXPECT_EQ(Io(source_, "10M", "23M", 1, "--read-only").exit_code, 0);
    ExpectTargetIsSource();
    Ran cleanup = Zarvomig({"cleanup", "-handle", handle, "-no"});
    EXPECT_EQ(cleanup.code, 0) << cleanup.out;
    // The abandoned source is scrubbed: its disk signature is no longer the
    // one the target now carries.
    std::vector<uint8_t> abandoned = Bytes(source_.identity, 0, 512), kept = Bytes(target_.identity, 0, 512);
    // Bytes 440 to 443 of the first sector are the disk signature of an MBR.
    EXPECT_NE(std::vector<uint8_t>(abandoned.begin() + 440, abandoned.begin() + 444),
              std::vector<uint8_t>(kept.begin() + 440, kept.begin() + 444));
    // 0x55 at 510 is the first byte of the boot signature, so the target kept its MBR.
    EXPECT_EQ(kept[510], 0x55);
}

TEST_F(HostCopyMachine, ThrottlePauseAndResumeReachTheService)
{
    // The copy starts throttled, so that it is still under way when the pause comes.
    const std::string handle = Setup({"-tv", "9"});
    ASSERT_EQ(Zarvomig({"sync", "-handle", handle, "-no"}).code, 0);
    Ran throttle = Zarvomig({"throttle", "-handle", handle, "-tv", "8", "-no"});
    EXPECT_EQ(throttle.code, 0) << throttle.out;
    EXPECT_NE(Log("oxavAudit").find("handle=" + handle + ", throttle changed to 8"), std::string::npos)
        << Log("oxavAudit");
    ASSERT_EQ(Zarvomig({"pause", "-handle", handle, "-no"}).code, 0);
    Ran info = Zarvomig({"info", "-hd", handle, "-query"});
    EXPECT_NE(info.out.find("[PAUSED]"), std::string::npos) << info.out;
    // The percentage at the pause is the mark the copy has to pass after the resume. The throttle
    // is set to 0 first so that this happens within the 30 seconds.
    int held = Percent(handle);
    ASSERT_EQ(Zarvomig({"resume", "-handle", handle, "-no"}).code, 0);
    ASSERT_EQ(Zarvomig({"throttle", "-handle", handle, "-tv", "0", "-no"}).code, 0);
    EXPECT_TRUE(Until([&] { return Percent(handle) > held; }, 30));
    EXPECT_EQ(Zarvomig({"abort", "-hd", handle, "-no"}).code, 0);
}

TEST_F(HostCopyMachine, AKilledServiceIsMissedAndGoesOnFromItsCheckpointWhenStarted)
{
    const std::string handle = Setup({"-tv", "8"});
    ASSERT_EQ(Zarvomig({"sync", "-handle", handle, "-no"}).code, 0);
    // Killed once its checkpoint holds some of the copy.
    const std::string checkpoint = "fs/C/Program Files/OXA/Quorvanel/davo/hostcopy/checkpoint";
    ASSERT_TRUE(Until(
        [&] {
            // The first three fields are enough. A file that is absent or incomplete makes the
            // extraction fail, which counts as not yet.
            std::istringstream fields(File(checkpoint));
            long long number = 0, size = 0, copied = 0;
            return fields >> number >> size >> copied && copied > 0;
        },
        30))
        << File(checkpoint);
    pid_t service = ServicePid();
    ASSERT_GT(service, 0);
    // SIGKILL leaves the service no chance to save anything, so what it knows after the restart
    // must already have been written.
    kill(service, SIGKILL);
    ASSERT_TRUE(Until([&] { return ServicePid() == 0; }));
    std::string out;
    Percent(handle, &out);
    EXPECT_NE(out.find("DAVO error(45): Daemon socket connection failed"), std::string::npos) << out;
    SimctlRun start = run_simctl({"service", "start", "OxaZarMig", machine_});
    ASSERT_EQ(start.exit_code, 0) << start.out << start.err;
    int resumed = -1;
    // The query gives no percentage until the service answers again, so -1 means keep waiting. The
    // first real value must be above 0.
    ASSERT_TRUE(Until([&] { return (resumed = Percent(handle)) >= 0; }));
    EXPECT_GT(resumed, 0) << "it did not start from the beginning\n" << File(checkpoint);
    ASSERT_EQ(Zarvomig({"throttle", "-handle", handle, "-tv", "0", "-no"}).code, 0);
    EXPECT_TRUE(Until([&] { return Percent(handle) == 100; }, 60));
    EXPECT_EQ(Zarvomig({"abort", "-hd", handle, "-no"}).code, 0);
}

TEST_F(HostCopyMachine, AWriteFaultOnTheTargetStopsTheCopyUntilItIsCleared)
{
    // Every write to the target's last quarter fails.
    SimctlRun fault = run_simctl({"fault", "set", "--fabric", fabric_, "lun", "qrt1", "0", "medium", "393216",
                                  "131072", "--only", "writes"});
    ASSERT_EQ(fault.exit_code, 0) << fault.out << fault.err;
    const std::string handle = Setup({"-tv", "0"});
    ASSERT_EQ(Zarvomig({"sync", "-handle", handle, "-no"}).code, 0);
    std::string out;
    EXPECT_TRUE(Until(
        [&] {
            Percent(handle, &out);
            return out.find(
                       "DAVO_HOSTCOPY error(43): migration stopped due to IO error - will attempt restart") !=
                   std::string::npos;
        },
        30))
        << out;
    // No new sync is given after this: the service has to try again by itself and finish the copy.
    run_simctl({"fault", "clear", "--fabric", fabric_, "all"});
    EXPECT_TRUE(Until([&] { return Percent(handle) == 100; }, 60));
    EXPECT_EQ(Zarvomig({"abort", "-hd", handle, "-no"}).code, 0);
}

TEST_F(HostCopyMachine, TheServicePublishesItsStateAsItStopsAndStarts)
{
    SimctlRun stop = run_simctl({"service", "stop", "OxaZarMig", machine_});
    ASSERT_EQ(stop.exit_code, 0) << stop.out << stop.err;
    // Not polled, so the stopped state must be published by the time the stop command returns.
    // After the start the running state is waited for.
    EXPECT_EQ(OxavGetMigServiceState(), 1u);
    EXPECT_FALSE(std::filesystem::exists(machine_ + "/run/pipes/hostcopypipe")) << "its pipe went with it";
    Ran info = Zarvomig({"info", "-all"});
    EXPECT_NE(info.out.find("Warning: Oxa Quorvanel Migration Service was found not to be running"),
              std::string::npos)
        << info.out;
    SimctlRun start = run_simctl({"service", "start", "OxaZarMig", machine_});
    ASSERT_EQ(start.exit_code, 0) << start.out << start.err;
    EXPECT_TRUE(Until([] { return OxavGetMigServiceState() == 4; }));
}

} // namespace
