// zarvomig's spine: the command lines it refuses or accepts before any
// migration is touched, the option test per command, the handle texts, the
// eligibility of migrations under -all and the console control handler.
#include "cli_session.h"
#include "mig_console.h"

#include "wolt_api.h"

#include <thread>

namespace
{

using migtest::CliSession;
using migtest::Outcome;

class MigCliTest : public CliSession
{
};

// Fetching a usage text resets the command line state as a side effect, so it must not be called
// between filling that state and the code that reads it.
std::string Usage(int32_t id)
{
    MigCli_Reset();
    return MigCli_UsageOf(id);
}

// Checks exit code, standard output and standard error per command line. A line without words
// prints the same general usage as "-h" but ends with 4 instead of 0. "sync commit" ends with 19
// and names the later command first.
TEST_F(MigCliTest, CommandLinesEndWithTheirCodeAndText)
{
    const std::string general = Usage(MIG_CMD_HELP);
    const std::string commitHelp = std::string("\ncommit - Commit a migration.\n\n") + Usage(MIG_CMD_COMMIT);
    MigCli_Reset();
    // The index from CliFindOption goes straight into the option table, so this relies on "-force"
    // being a known option. Its paragraph is what "help setup -force" adds after the usage of
    // setup.
    const std::string forceParagraph = MigCli_OptionTable[CliFindOption("-force")].usage;
    const std::string setupForceHelp =
        std::string("\nsetup - Set up a migration operation.\n\n") + Usage(MIG_CMD_SETUP) + forceParagraph;
    // The refusals differ in their stream. Bad values and missing handles are reported on standard
    // output with code 2 or 3, while errors in the words themselves, such as "-src" without a
    // value (10) or the unknown "frobnicate" (12), leave standard output empty and write to
    // standard error.
    struct Case {
        std::vector<std::string> words;
        int code;
        std::string out; // the whole standard output, or a part of it (`part`)
        bool part;
        std::string err;
    } cases[] = {
        {{}, 4, general + "", false, ""},
        {{"-h"}, 0, general, false, ""},
        {{"help"}, 0, general, false, ""},
        {{"help", "commit"}, 0, commitHelp, false, ""},
        {{"commit", "-h"}, 0, commitHelp, false, ""},
        {{"help", "setup", "-force"}, 0, setupForceHelp, false, ""},
        {{"sync", "-handle", "5", "-force"}, 3, "ERROR: Invalid option for command: \"-force\"\n", false, ""},
        {{"sync", "-handle", "12x"}, 3, "\nERROR: DAVO error(6): Handle not found\n\n", false, ""},
        {{"sync"}, 3, "\nERROR: valid handle required.\n\n" + Usage(MIG_CMD_SYNC) + "\n\n", false, ""},
        {{"setup", "-src", "a", "-tgt", "b"}, 2, "\nERROR: techType is required.\n\n", true, ""},
        {{"setup", "-techType", "foo", "-src", "a", "-tgt", "b"},
         3,
         "\nERROR: <foo> is an invalid techType. \n\n" + Usage(MIG_CMD_SETUP) + "\n\n",
         false,
         ""},
        {{"setup", "-src"}, 10, "", false, "ERROR: <-src> without a value. Should be: "},
        {{"sync", "commit"}, 19, "", false, "ERROR: Multiple commands specified :  <commit> and <sync>.\n"},
        {{"throttle", "-handle", "1", "-tv", "10"},
         3,
         "\nERROR: throttle value (10) is invalid.\n\n" + Usage(MIG_CMD_THROTTLE) + "\n\n",
         false,
         ""},
        {{"throttle", "-handle", "1", "-tv", "-1"},
         3,
         "\nERROR: throttle value (-1) is invalid.\n\n",
         true,
         ""},
        {{"throttle", "-handle", "1", "-rate", "10"},
         3,
         "\nERROR: copy rate (10) is invalid.\n\n\n",
         false,
         ""},
        {{"throttle", "-handle", "1"}, 3, "\nERROR: option required with throttle.\n\n", true, ""},
        {{"options", "-hostcopy_ceiling", "0"},
         3,
         "\nERROR: Invalid hostcopy_ceiling; expected integer value between 1 and 1000000, or \"none\"\n\n",
         false,
         ""},
        {{"options", "-sip", "2"},
         3,
         "\nERROR: Valid values for startupInProgress are 0 or 1\n\n",
         false,
         ""},
        {{"info"}, 3, "\n" + Usage(MIG_CMD_INFO) + "\n\n", false, ""},
        {{"frobnicate"}, 12, "", false, "ERROR: Invalid option \"frobnicate\" - cannot resolve \n"},
    };
    for (const Case &c : cases) {
        std::string line;
        for (const std::string &w : c.words)
            line += w + " ";
        SCOPED_TRACE(line);
        // Options and commands taken from the previous row would otherwise still be set, and a row
        // such as plain "sync" could see a handle it was not given.
        MigCli_Reset();
        Outcome run = Main(c.words);
        EXPECT_EQ(run.code, c.code);
        // Rows marked `part` need their text just somewhere in the output; the others must match
        // it to the last character, including the blank lines around the usage.
        if (c.part)
            EXPECT_NE(run.out.find(c.out), std::string::npos) << run.out;
        else
            EXPECT_EQ(run.out, c.out);
        // The comparison covers as many characters as the row gives. That lets "-src" stop at
        // "Should be: ", and it means a row with an empty err accepts whatever was written to
        // standard error.
        EXPECT_EQ(run.err.substr(0, c.err.size()), c.err);
    }
}

TEST_F(MigCliTest, AnOptionBeforeTheCommandPassesTheOptionTest)
{
    // "-force" is refused after "sync"; first on the line it reaches the
    // dispatcher, which finds no migration 5.
    Outcome run = Main({"-force", "sync", "-handle", "5", "-noprompt"});
    EXPECT_EQ(run.out.find("Invalid option for command"), std::string::npos) << run.out;
    // Code 1 comes from the dispatcher; a refusal by the option test would have been 3, as in the
    // table of command lines above.
    EXPECT_EQ(run.code, 1);
}

// A missing state value and "1" both lead to the warning, and "4" prints nothing extra. The
// warning does not stop the command: help still ends with 0 and its usage follows unchanged.
TEST_F(MigCliTest, ServiceStateDecidesTheStartUpLines)
{
    struct Case {
        const char *state;
        std::string out;
    } cases[] = {
        {nullptr, "\nWarning: Oxa Quorvanel Migration Service was found not to be running\n\n"},
        {"1", "\nWarning: Oxa Quorvanel Migration Service was found not to be running\n\n"},
        {"4", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.state ? c.state : "missing");
        // The state replaces the "4" written by SetUp and has to be in the registry before Main
        // runs, since the start-up lines are printed ahead of the command's own output.
        SetServiceState(c.state);
        MigCli_Reset();
        Outcome run = Main({"help"});
        EXPECT_EQ(run.code, 0);
        EXPECT_EQ(run.out, c.out + Usage(MIG_CMD_HELP));
    }
}

// Starts with state "2" and changes it to "4" from a second thread, so the run has to notice the
// change while it is waiting. The expected text holds both the waiting lines and the success line,
// in that order.
TEST_F(MigCliTest, StartPendingWaitsForTheServiceToRun)
{
    SetServiceState("2");
    // The service comes up while zarvomig waits.
    std::thread service([] {
        // The delay of 1.5 seconds leaves zarvomig time to read "2" first. With a much shorter one
        // it could find "4" at once and print no waiting lines; it must also stay well under the
        // 60 seconds announced.
        usleep(1500 * 1000);
        SetServiceState("4");
    });
    Outcome run = Main({"help"});
    // The thread is joined before the checks, because destroying a std::thread that is still
    // joinable ends the process.
    service.join();
    EXPECT_EQ(run.code, 0);
    // rfind with position 0 can match just at the start, so this is a prefix test; the usage text
    // that follows is not compared.
    EXPECT_EQ(run.out.rfind("\nOxa Quorvanel Migration Service was found in the START_PENDING state.\n"
                            "\nWe'll Wait 60 seconds here to allow the Service to start ...\n\n"
                            "\nOxa Quorvanel Migration Service started successfully\n\n",
                            0),
              0u)
        << run.out;
}

// Asks the option test directly, without running a command. The same option can pass for one
// command and fail for another: "-force" passes for setup, cleanup and undoRedirect but not for
// sync or throttle, and "-handle" passes for sync but not for setup. A word that is no option,
// such as "12", passes.
TEST_F(MigCliTest, OptionTestFollowsTheCommand)
{
    struct Case {
        int32_t command;
        const char *token;
        int allowed;
    } cases[] = {
        {MIG_CMD_SYNC, "-handle", 1},
        {MIG_CMD_SYNC, "-all", 1},
        {MIG_CMD_SETUP, "-handle", 0},
        {MIG_CMD_SETUP, "-all", 0},
        {MIG_CMD_INFO, "-all", 1},
        {MIG_CMD_OPTIONS, "-all", 0},
        {MIG_CMD_SYNC, "-noprompt", 1},
        {MIG_CMD_OPTIONS, "-no", 1},
        {MIG_CMD_SYNC, "-force", 0},
        {MIG_CMD_SETUP, "-force", 1},
        {MIG_CMD_SETUP, "-tv", 1},
        {MIG_CMD_SETUP, "-dev", 0},
        {MIG_CMD_CLEANUP, "-format", 1},
        {MIG_CMD_CLEANUP, "-force", 1},
        {MIG_CMD_UNDO_REDIRECT, "-force", 1},
        {MIG_CMD_UNDO_REDIRECT, "-format", 0},
        {MIG_CMD_GET_HANDLE, "-dev", 1},
        {MIG_CMD_GET_HANDLE, "-src", 1},
        {MIG_CMD_TRANSITION, "-startup", 1},
        {MIG_CMD_HELP, "-force", 1},
        {MIG_CMD_THROTTLE, "-rate", 1},
        {MIG_CMD_THROTTLE, "-force", 0},
        {MIG_CMD_INFO, "-q", 1},
        {MIG_CMD_INFO, "-count", 1},
        {MIG_CMD_QUERY, "-query", 0},
        {MIG_CMD_OPTIONS, "-hcc", 1},
        {MIG_CMD_OPTIONS, "-sip", 1},
        {MIG_CMD_OPTIONS, "-tv", 0},
        {MIG_CMD_SYNC, "12", 1},
        {MIG_CMD_COMMIT, "-startup", 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(MigCli_OptionAllowed(c.command, c.token), c.allowed) << c.command << " " << c.token;
}

// A leading c or C adds 1000000 to the number, so "c12" reads as 1000012 and "c" alone as 1000000.
// The empty text is accepted as 0, and "-1" wraps to 0xFFFFFFFF. Characters left after the number,
// as in "12x" or "1 2", make the text invalid.
TEST_F(MigCliTest, HandleTextsReadAndPrint)
{
    struct Case {
        const char *text;
        int ok;
        uint32_t handle;
    } cases[] = {
        {"5", 1, 5},   {"c12", 1, 1000012},    {"C12", 1, 1000012}, {" 7", 1, 7},
        {"+7", 1, 7},  {"-1", 1, 0xFFFFFFFFu}, {"", 1, 0},          {"c", 1, 1000000},
        {"12x", 0, 0}, {"1 2", 0, 0},
    };
    for (const Case &c : cases) {
        uint32_t handle = 0;
        EXPECT_EQ(MigCli_ParseHandle(c.text, &handle), c.ok) << c.text;
        // The handle is compared just for accepted texts; what a refused text leaves in the
        // variable is not part of the contract tested here.
        if (c.ok) {
            EXPECT_EQ(handle, c.handle) << c.text;
        }
    }
    char text[16];
    // Printing uses the c form above 1000000: 1000012 becomes "c12", but 1000000 itself is printed
    // in full. The text "c" is therefore read as 1000000 and does not come back as "c".
    EXPECT_STREQ(MigCli_HandleText(1000012, text, sizeof text), "c12");
    EXPECT_STREQ(MigCli_HandleText(1000000, text, sizeof text), "1000000");
    EXPECT_STREQ(MigCli_HandleText(42, text, sizeof text), "42");
}

// Decides which migrations a command may take. Commit wants state 4 without a fault, yet accepts
// state 3 when the cluster type is 2. Throttle accepts state 2, and in state 1 it depends on the
// technology: 5 passes and 3 does not.
TEST_F(MigCliTest, EligibilityFollowsStateFaultAndKind)
{
    // In state 9 the pending operation decides about abort: 2 passes, while 6 passes with cluster
    // type 1 and fails with 0. Recover takes that same state 9 with pending 6. Pause and resume
    // are opposites on the paused flag, so a migration is eligible for one of them at a time in
    // these rows.
    struct Case {
        int32_t command;
        int32_t state;
        int32_t pending;
        int32_t fault;
        int32_t paused;
        int32_t tech;
        uint32_t cluster;
        int eligible;
    } cases[] = {
        {MIG_CMD_SYNC, 1, 0, 0, 0, 7, 0, 1},          {MIG_CMD_SYNC, 2, 0, 0, 0, 7, 0, 0},
        {MIG_CMD_SELECT_TARGET, 3, 0, 0, 0, 7, 0, 1}, {MIG_CMD_SELECT_TARGET, 3, 0, 2, 0, 7, 0, 0},
        {MIG_CMD_SELECT_TARGET, 3, 0, 0, 0, 7, 1, 0}, {MIG_CMD_SELECT_SOURCE, 4, 0, 0, 0, 7, 0, 1},
        {MIG_CMD_SELECT_SOURCE, 4, 0, 1, 0, 7, 0, 0}, {MIG_CMD_COMMIT, 4, 0, 0, 0, 7, 0, 1},
        {MIG_CMD_COMMIT, 4, 0, 2, 0, 7, 0, 0},        {MIG_CMD_COMMIT, 3, 0, 0, 0, 7, 0, 0},
        {MIG_CMD_COMMIT, 3, 0, 0, 0, 7, 2, 1},        {MIG_CMD_CLEANUP, 1, 0, 0, 0, 7, 0, 1},
        {MIG_CMD_CLEANUP, 5, 0, 0, 0, 7, 0, 1},       {MIG_CMD_CLEANUP, 6, 0, 0, 0, 7, 0, 0},
        {MIG_CMD_UNDO_REDIRECT, 6, 0, 0, 0, 7, 0, 1}, {MIG_CMD_ABORT, 2, 0, 0, 0, 7, 0, 1},
        {MIG_CMD_ABORT, 3, 0, 1, 0, 7, 0, 0},         {MIG_CMD_ABORT, 4, 0, 0, 0, 7, 0, 1},
        {MIG_CMD_ABORT, 9, 2, 0, 0, 7, 0, 1},         {MIG_CMD_ABORT, 9, 5, 1, 0, 7, 0, 0},
        {MIG_CMD_ABORT, 9, 6, 0, 0, 7, 0, 0},         {MIG_CMD_ABORT, 9, 6, 0, 0, 7, 1, 1},
        {MIG_CMD_ABORT, 1, 0, 0, 0, 7, 0, 0},         {MIG_CMD_RECOVER, 9, 6, 0, 0, 7, 0, 1},
        {MIG_CMD_RECOVER, 4, 0, 0, 0, 7, 0, 0},       {MIG_CMD_THROTTLE, 2, 0, 0, 0, 7, 0, 1},
        {MIG_CMD_THROTTLE, 1, 0, 0, 0, 5, 0, 1},      {MIG_CMD_THROTTLE, 1, 0, 0, 0, 3, 0, 0},
        {MIG_CMD_PAUSE, 2, 0, 0, 0, 5, 0, 1},         {MIG_CMD_PAUSE, 2, 0, 0, 1, 5, 0, 0},
        {MIG_CMD_RESUME, 2, 0, 0, 1, 5, 0, 1},        {MIG_CMD_RESUME, 2, 0, 0, 0, 5, 0, 0},
        {MIG_CMD_QUERY, 7, 0, 0, 0, 5, 0, 1},
    };
    for (const Case &c : cases) {
        // The record starts zeroed, so fields that a row does not give cannot influence the
        // answer.
        WoltSessionInfo m = {};
        m.state = c.state;
        m.pendingOp = c.pending;
        m.deviceFault = c.fault;
        m.paused = c.paused;
        m.techType = c.tech;
        m.clusterType = c.cluster;
        EXPECT_EQ(MigCli_IsEligible(c.command, &m), c.eligible)
            << "command " << c.command << " state " << c.state << " pending " << c.pending;
    }
}

// Calls the handler directly with event numbers. A known event returns 1, prints its warning and
// beeps once; event 5 returns 0 with no text and no beep, which leaves it to whatever handler
// comes next.
TEST_F(MigCliTest, ControlEventsAreHandledWithTheirWarnings)
{
    struct Case {
        uint32_t event;
        int handled;
        std::string out;
    } cases[] = {
        {MIG_CTRL_C_EVENT, 1, "\nCtrl-C pressed. Exiting now may disrupt this migration operation. \n"},
        {MIG_CTRL_BREAK_EVENT, 1, "\nCtrl-Break event. Aborting now may disrupt this migration operation\n"},
        {MIG_CTRL_CLOSE_EVENT, 1,
         "\nCtrl-Close event. Closing this window now may disrupt this migration operation\n"},
        {5, 0, ""},
    };
    for (const Case &c : cases) {
        // The beep counter is read before the call and compared as a difference, so beeps from
        // earlier rows or tests don't matter.
        uint32_t beeps = MigConsole_BeepCount();
        Outcome run = Call([&] { return MigCli_CtrlHandler(c.event); });
        EXPECT_EQ(run.code, c.handled);
        // Standard output of the test is a file: the text stream's line ends.
        std::string expected;
        for (char ch : c.out)
            expected += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
        EXPECT_EQ(run.out, expected);
        // The expected return value doubles as the expected number of beeps: 1 for a handled
        // event, 0 for an unhandled one.
        EXPECT_EQ(MigConsole_BeepCount(), beeps + static_cast<uint32_t>(c.handled));
    }
}

} // namespace
