// zarvomig as a program on a booted machine: the pending-migration answer
// on a pipe, a TEST migration driven from setup to cleanup by command lines,
// -all over eligible and ineligible migrations, and the rights test.
#include "migration_fixture.h"

#include "qvtest/require.h"

#include <pwd.h>
#include <sys/wait.h>

namespace
{

class Zarvomig : public woltfix::Migration
{
protected:
    // googletest runs this once before the first test of the suite, so the tests share one booted
    // machine instead of booting it each time.
    static void SetUpTestSuite() { Boot("ZARVOMIG"); }
    void SetUp() override
    {
        QV_REQUIRE_ROOT("the machine and its drivers");
        woltfix::Migration::SetUp();
    }
    // Runs zarvomig on the machine with standard output on a pipe; `user`
    // other than 0 runs it as that user.
    Ran Run(std::vector<std::string> args, const std::string &input = "", uid_t user = 0)
    {
        return RunProgram(ZARVOMIG_PATH, std::move(args), input, user);
    }
    // Shuts the machine down and boots it again; the migrations' log shows
    // the shutdown's transitions and then the boot's.
    void RebootWithTransitions()
    {
        CloseHandle(control_);
        // Until the new handle is open the member is marked invalid, so a failure in between does
        // not leave a closed handle value behind.
        control_ = INVALID_HANDLE_VALUE;
        SimctlRun down = harness_->shutdown();
        ASSERT_EQ(down.exit_code, 0) << down.out << down.err;
        ASSERT_TRUE(harness_->boot());
        // The host belongs to the boot, so the copy kept by the fixture is renewed before the
        // device is opened again.
        simhost_ = harness_->simhost;
        control_ =
            CreateFileA("\\\\.\\Zarvo2", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(control_, INVALID_HANDLE_VALUE);
        const std::string log = Log("DAVO");
        // The search takes the last shutdown entry and looks for the boot entry from there on. A
        // pair left by an earlier restart in the same log can't satisfy the check.
        size_t atShutdown = log.rfind("Device fault transitions starting at system shutdown ...");
        ASSERT_NE(atShutdown, std::string::npos) << log;
        EXPECT_NE(log.find("Device fault transitions starting after clean shutdown ...", atShutdown),
                  std::string::npos)
            << log;
    }
    // The program ends its lines with CR LF on a pipe, so expected texts written with plain
    // newlines are converted before they are compared.
    static std::string Crlf(const std::string &text)
    {
        std::string out;
        for (char c : text)
            out += c == '\n' ? std::string("\r\n") : std::string(1, c);
        return out;
    }
    static void SetServiceState(const char *state)
    {
        HKEY key;
        ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\OxaZarMig", 0,
                                  nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        RegSetValueExA(key, "ServiceState", 0, REG_SZ, reinterpret_cast<const BYTE *>(state),
                       static_cast<DWORD>(strlen(state) + 1));
        RegCloseKey(key);
    }
};

TEST_F(Zarvomig, PendingMigrationAnswerOnAPipe)
{
    const std::string warning = "\nWarning: Oxa Quorvanel Migration Service was found not to be running\n\n";
    // With the service not running the warning comes first, but the command still answers and ends
    // with 0. In state "4" the answer stands alone.
    SetServiceState("1");
    Ran none = Run({"info", "-all"});
    EXPECT_EQ(none.code, 0);
    EXPECT_EQ(none.out, Crlf(warning + "\nNo migrations found.\n\n"));
    SetServiceState("4");
    Ran running = Run({"info", "-all"});
    EXPECT_EQ(running.code, 0);
    EXPECT_EQ(running.out, "\r\nNo migrations found.\r\n\r\n");
}

TEST_F(Zarvomig, ATestMigrationRunsThroughCommandLines)
{
    SetServiceState("4");
    // Without "-no" the setup asks for confirmation, and the empty line on standard input accepts
    // the default yes.
    Ran setup = Run({"setup", "-tt", "Test", "-src", Name(source_), "-tgt", Name(target_)}, "\n");
    ASSERT_EQ(setup.code, 0) << setup.out;
    EXPECT_NE(setup.out.find("\r\nSetup migration? [yes]/no: \r\n"), std::string::npos) << setup.out;
    ASSERT_NE(setup.out.find("\r\nMigration Handle = "), std::string::npos) << setup.out;
    // Cuts the handle out of "Migration Handle = 1\r\n", here "1", by taking what lies between the
    // first "= " and the line end after it. It stays text, since the later commands take it as a
    // word.
    const std::string handle = setup.out.substr(
        setup.out.find("= ") + 2, setup.out.find("\r\n", setup.out.find("= ")) - setup.out.find("= ") - 2);

    Ran got = Run({"getHandle", "-dev", Name(source_)});
    EXPECT_EQ(got.code, 0) << got.out;
    EXPECT_NE(got.out.find("Migration Handle = " + handle), std::string::npos) << got.out;

    // Nothing is syncing: -all finds no migration to select.
    Ran none = Run({"selectTarget", "-all", "-no"});
    EXPECT_EQ(none.code, 1) << none.out;
    EXPECT_NE(none.out.find(
                  "\r\nERROR: no migration is in the proper state to perform the requested operation\r\n"),
              std::string::npos)
        << none.out;
    // The refusal is accompanied by the state the migration is in, which here is still setup.
    EXPECT_NE(none.out.find("setup"), std::string::npos);

    // The 45 set here comes back as "syncing(45%)" from info with -query. It goes into the
    // environment of the test process, so it has to be set before the programs are started and
    // removed again afterwards.
    setenv("WOLT_SHIM_PCT_INSYNC", "45", 1);
    Ran sync = Run({"sync", "-handle", handle, "-no"});
    EXPECT_EQ(sync.code, 0) << sync.out;
    Ran info = Run({"info", "-all", "-query"});
    EXPECT_EQ(info.code, 0) << info.out;
    EXPECT_NE(info.out.find("syncing(45%)"), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("=====  "), std::string::npos) << info.out;
    // No device has a fault, so the table must come without its DevFault column.
    EXPECT_EQ(info.out.find("DevFault"), std::string::npos) << info.out;
    Ran count = Run({"info", "-all", "-count"});
    EXPECT_NE(count.out.find("\r\nTotal number of migrations = 1\r\n"), std::string::npos) << count.out;
    unsetenv("WOLT_SHIM_PCT_INSYNC");

    for (const char *step : {"selectTarget"}) {
        Ran ran = Run({step, "-handle", handle, "-no"});
        EXPECT_EQ(ran.code, 0) << step << ran.out;
    }
    Ran query = Run({"query", "-hd", handle});
    EXPECT_EQ(query.code, 0) << query.out;
    EXPECT_NE(query.out.find("Migration state: targetSelected"), std::string::npos) << query.out;

    // -all commits the one migration in targetSelected and shows the table.
    Ran commit = Run({"commit", "-all", "-no"});
    EXPECT_EQ(commit.code, 0) << commit.out;
    EXPECT_NE(commit.out.find("Handle " + handle + " ("), std::string::npos) << commit.out;
    EXPECT_NE(commit.out.find("committed"), std::string::npos) << commit.out;
    // The migration is now committed and no longer in the state that commit takes, so the same
    // line finds nothing eligible and ends with 1.
    Ran again = Run({"commit", "-all", "-no"});
    EXPECT_EQ(again.code, 1) << again.out;

    // Cleanup is run without "-no", so this passes through the confirmation with a spelled-out
    // yes. Afterwards info finds no migration, which shows that the record is gone.
    Ran cleanup = Run({"cleanup", "-handle", handle}, "yes\n");
    EXPECT_EQ(cleanup.code, 0) << cleanup.out;
    Ran after = Run({"info", "-all"});
    EXPECT_EQ(after.out, "\r\nNo migrations found.\r\n\r\n");
}

// Brings a TEST migration to syncing, restarts the machine and expects the same state and
// percentage from info afterwards.
TEST_F(Zarvomig, TransitionsRunAtShutdownAndBootAndTheSyncGoesOn)
{
    SetServiceState("4");
    Ran setup = Run({"setup", "-tt", "TEST", "-src", Name(source_), "-tgt", Name(target_), "-no"});
    ASSERT_EQ(setup.code, 0) << setup.out;
    // The value has to stay set over the restart until info has run, because the check afterwards
    // again expects 30 percent.
    setenv("WOLT_SHIM_PCT_INSYNC", "30", 1);
    Ran sync = Run({"sync", "-all", "-no"});
    ASSERT_EQ(sync.code, 0) << sync.out;

    ASSERT_NO_FATAL_FAILURE(RebootWithTransitions());
    Ran info = Run({"info", "-all", "-query"});
    unsetenv("WOLT_SHIM_PCT_INSYNC");
    EXPECT_EQ(info.code, 0) << info.out;
    EXPECT_NE(info.out.find("syncing(30%)"), std::string::npos) << info.out;
}

TEST_F(Zarvomig, AHostCopyGoesOnAcrossAShutdownAndBoot)
{
    Ran setup =
        Run({"setup", "-tt", "HOSTCOPY", "-src", Name(source_), "-tgt", Name(target_), "-tv", "9", "-no"});
    ASSERT_EQ(setup.code, 0) << setup.out;
    // 19 is the length of "Migration Handle = ", so `at` points to the first character of the
    // handle, and the cut ends at the carriage return.
    const size_t at = setup.out.find("Migration Handle = ") + 19;
    const std::string handle = setup.out.substr(at, setup.out.find('\r', at) - at);
    ASSERT_EQ(Run({"sync", "-handle", handle, "-no"}).code, 0);
    // Returns up to 12 characters from the bracket after the percentage, for example "(512.00 KB
    // c", or an empty string while the line is not there. Comparing two such pieces shows whether
    // the copied amount has moved.
    auto copied = [&] {
        Ran q = Run({"query", "-hd", handle});
        size_t p = q.out.find("Percent InSync: ");
        size_t open = q.out.find('(', p);
        return p == std::string::npos || open == std::string::npos ? std::string() : q.out.substr(open, 12);
    };
    // The restart must not happen before the copy has reported a first amount, otherwise there
    // would be no running copy to carry across.
    ASSERT_TRUE(machinefix::Eventually([&] { return !copied().empty(); }));

    ASSERT_NO_FATAL_FAILURE(RebootWithTransitions());
    // The service took the copy up where its checkpoint left it.
    const std::string after = copied();
    EXPECT_FALSE(after.empty());
    // A figure after the boot could be just a stored one. Waiting until it differs from the first
    // reading shows that the copy is moving again.
    EXPECT_TRUE(machinefix::Eventually([&] { return copied() != after; })) << after;
    // The copy is still running at this point, so it is ended by an abort rather than left behind.
    EXPECT_EQ(Run({"abort", "-hd", handle, "-no"}).code, 0);
}

// Interrupts a sync between storing its pending operation and finishing it, then expects the
// migration to ask for recovery and a recover command to bring it back to syncing.
TEST_F(Zarvomig, AStepKilledWaitingForTheKmdLockIsRecovered)
{
    SetServiceState("4");
    Ran setup = Run({"setup", "-tt", "TEST", "-src", Name(source_), "-tgt", Name(target_), "-no"});
    ASSERT_EQ(setup.code, 0) << setup.out;
    const size_t at = setup.out.find("Migration Handle = ") + 19;
    const std::string handle = setup.out.substr(at, setup.out.find('\r', at) - at);
    setenv("WOLT_SHIM_PCT_INSYNC", "0", 1);
    // A client holds the kernel/user lock; the sync stores its pending
    // operation, suspends the source and waits for the lock, and is killed.
    int heldOut = -1;
    pid_t holder = Client(KMD_CLIENT_PATH, {"qv_hold", "n", "held", "1", "hold"}, &heldOut);
    char ready[8] = {};
    // The read blocks until the holder reports, so the lock is taken before the sync starts. A
    // result of 0 would mean that the holder ended without reporting.
    ASSERT_GT(read(heldOut, ready, sizeof ready - 1), 0);
    int syncOut = -1;
    pid_t sync = Client(ZARVOMIG_PATH, {"sync", "-handle", handle, "-noprompt"}, &syncOut);
    // The suspended source is the outside sign that the sync has stored its pending operation and
    // got as far as the lock.
    EXPECT_TRUE(machinefix::Eventually([&] { return SourceSuspended(); }));
    // The sync has to die first. If the holder went first, the lock would come free and the sync
    // could finish its step, leaving nothing to recover.
    KillClient(sync, syncOut);
    KillClient(holder, heldOut);

    Ran info = Run({"info", "-hd", handle});
    EXPECT_EQ(info.code, 0) << info.out;
    // The bracket names the operation that was interrupted, read from the pending operation that
    // the killed process left in the database.
    EXPECT_NE(info.out.find("needsRecovery(sync)"), std::string::npos) << info.out;
    Ran recover = Run({"recover", "-all", "-no"});
    EXPECT_EQ(recover.code, 0) << recover.out;
    EXPECT_NE(recover.out.find("Handle " + handle + " ("), std::string::npos) << recover.out;
    EXPECT_NE(Log("DAVO").find("Recovery of handle " + handle + " succeeded"), std::string::npos);
    // Recovery must also undo the suspension left by the killed process; otherwise the source
    // would stay blocked although the state looks right.
    EXPECT_FALSE(SourceSuspended());
    Ran after = Run({"info", "-hd", handle});
    EXPECT_NE(after.out.find("syncing"), std::string::npos) << after.out;
    unsetenv("WOLT_SHIM_PCT_INSYNC");
    EXPECT_EQ(Run({"abort", "-hd", handle, "-no"}).code, 0);
}

// Runs the program as the user nobody and expects the refusal to be the whole output, with no
// warning and no list of migrations. The exit status keeps the low 8 bits of 740, which is 740 -
// 512 = 228.
TEST_F(Zarvomig, OnlyAnAdministratorRunsIt)
{
    struct passwd *nobody = getpwnam("nobody");
    // getpwnam returns null when the user does not exist, so this must come before pw_uid is read.
    QV_REQUIRE(nobody != nullptr, "a user nobody");
    Ran ran = Run({"info", "-all"}, "", nobody->pw_uid);
    // The 740 of MigCli_Main, as the host's exit status carries it (8 bits).
    EXPECT_EQ(ran.code, 740 & 0xFF) << ran.out;
    EXPECT_EQ(ran.out,
              "Zarvomig needs admin privileges. Please run zarvomig from administrator command prompt\r\n");
}

} // namespace
