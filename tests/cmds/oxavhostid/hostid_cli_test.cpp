// The host id tool's commands in process: -id's forms, usage, get's
// warning, set's question and its answers, check's groups, the status
// printer with the system's text, and the exit codes.
#include "oxavhostid.h"

#include "qv/machine.h"
#include "qv/registry.h"
#include "qvwin/windows.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace hostid_cli_test
{

namespace
{

// Every host directory gets this key with a ComputerName value in SetUp. The default ids that the
// tests expect follow from that name, so HOSTA, HOSTB and HOSTC each have a default of their own.
const std::string kActive =
    "\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Control\\ComputerName\\ActiveComputerName";
const std::string kControl = "\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Control\\OxaQuorvanel";

// Standard input for the code under test; restored afterwards.
void Input(const std::string &text)
{
    // A writable array, not a pointer to a literal, because mkstemp puts the chosen name in place
    // of the X's.
    char path[] = "/tmp/qv-hostid-in-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    // The text is written and the descriptor closed before stdin is reopened, so the stream begins
    // at the first byte.
    ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fd);
    // freopen also drops what stdin had buffered and its end-of-file mark, so answers left over
    // from one run cannot reach the next.
    ASSERT_NE(freopen(path, "r", stdin), nullptr);
    // The name can go at once: the open stream keeps the data readable until stdin is reopened or
    // the process ends.
    unlink(path);
}

// Three hosts live as directories under one temporary root. HOSTA plays this machine and carries
// the hosts table through which the other two are found; each test gets a new tree, so stored ids
// do not pass from test to test.
class HostIdTool : public testing::Test
{
protected:
    void SetUp() override
    {
        // mkdtemp fills in the X's inside root itself, so root holds the real path from here on.
        root = (std::filesystem::temp_directory_path() / "qv-hostid-cli-XXXXXX").string();
        ASSERT_NE(mkdtemp(root.data()), nullptr);
        std::string hosts;
        for (const char *name : {"HOSTA", "HOSTB", "HOSTC"}) {
            std::string dir = root + "/" + name;
            std::filesystem::create_directories(dir);
            std::shared_ptr<qv::reg::Registry> r;
            ASSERT_EQ(qv::reg::Registry::open(dir, r), qv::reg::Status::ok);
            ASSERT_EQ(r->create_key_path(kActive), qv::reg::Status::ok);
            ASSERT_EQ(r->set_string(kActive, "ComputerName", name), qv::reg::Status::ok);
            // The name must be in the host's directory before the tool looks for it there; r goes
            // out of scope at the end of each turn.
            ASSERT_EQ(r->flush(), qv::reg::Status::ok);
            // One line per host, the name and then its directory, as in "HOSTB <root>/HOSTB".
            hosts += std::string(name) + " " + dir + "\n";
        }
        // The temporary stream is closed at the end of this statement, so the table is complete
        // before HOSTA becomes the machine. HOSTA is listed in its own table as well.
        std::ofstream(root + "/HOSTA/hosts") << hosts;
        qv::set_machine_dir(root + "/HOSTA");
    }
    void TearDown() override
    {
        // Changed before the tree is removed, so that the process-wide setting does not go on
        // naming a directory that is gone.
        qv::set_machine_dir("");
        std::filesystem::remove_all(root);
    }
    // Runs the tool with `args` (after the program name) and `input`.
    int Run(std::vector<std::string> args, std::string *out, const std::string &input = "")
    {
        // Even an empty input is installed: a question then meets end of file instead of waiting
        // on the terminal of the test run.
        Input(input);
        // The cast only fits the argv type, so the tool must not write to its program name. The
        // other arguments point into args, which is this function's own copy and lives until the
        // call returns.
        std::vector<char *> argv{const_cast<char *>("C:\\Program Files\\OXA\\Quorvanel\\oxavhostid.exe")};
        for (std::string &a : args)
            argv.push_back(a.data());
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        int code = HostIdMain(static_cast<int>(argv.size()), argv.data());
        *out = testing::internal::GetCapturedStdout();
        // The text is dropped, but the call is needed: it ends the capture, and a second capture
        // of the same stream cannot start while one is open.
        testing::internal::GetCapturedStderr();
        return code;
    }
    std::string Hex(uint32_t id)
    {
        // "0x", eight digits and the terminator take 11 bytes, so 16 are enough. %X does not pad:
        // 0x0000ABCD becomes "0xABCD", the form the tool prints.
        char text[16];
        snprintf(text, sizeof text, "0x%X", id);
        return text;
    }
    uint32_t Default(const char *host)
    {
        uint32_t id = 0, error = 0;
        // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a
        // function that returns one.
        EXPECT_EQ(HostIdDefault(host, &id, &error), HOSTID_OK);
        return id;
    }
    std::string root;
};

// Exactly eight hexadecimal digits must follow the optional prefix, in either letter case. The
// parser prints its own message, so the output is checked along with the status.
TEST(HostIdParse, TakesEightDigitsWithOrWithoutThePrefix)
{
    struct Case {
        const char *text;
        int status;
        uint32_t id;
    };
    // The refused rows lie close to the limit: "0x1a2b3c4" has seven digits and "1a2b3c4d5" nine.
    // "0x+1a2b3c4" has eight characters after the prefix, but a sign is not a digit, though the
    // strtoul family would accept one.
    const Case cases[] = {
        {"0x1a2b3c4d", HOSTID_OK, 0x1A2B3C4D},      {"1A2B3C4D", HOSTID_OK, 0x1A2B3C4D},
        {"0XffffFFFF", HOSTID_OK, 0xFFFFFFFF},      {"00000001", HOSTID_OK, 1},
        {"0x1a2b3c4", HOSTID_INVALID_ARGUMENTS, 0}, {"1a2b3c4d5", HOSTID_INVALID_ARGUMENTS, 0},
        {"0x", HOSTID_INVALID_ARGUMENTS, 0},        {"1a2b3c4g", HOSTID_INVALID_ARGUMENTS, 0},
        {"", HOSTID_INVALID_ARGUMENTS, 0},          {"0x+1a2b3c4", HOSTID_INVALID_ARGUMENTS, 0},
    };
    for (const Case &c : cases) {
        uint32_t id = 0;
        testing::internal::CaptureStdout();
        EXPECT_EQ(HostIdParse(c.text, &id), c.status) << c.text;
        std::string out = testing::internal::GetCapturedStdout();
        // On a refusal only the status and the message are checked; the 0 in those rows is not
        // compared with id.
        if (c.status == HOSTID_OK) {
            EXPECT_EQ(id, c.id) << c.text;
            EXPECT_EQ(out, "") << c.text;
        } else {
            EXPECT_EQ(out, "HostId must be a eight-digit hexadecimal number with or without the 0x prefix.\n")
                << c.text;
        }
    }
}

TEST(HostIdStatus, TextsAndThePrinter)
{
    EXPECT_STREQ(HostIdStatusText(0), "OK");
    EXPECT_STREQ(HostIdStatusText(5), "Failed to open/create registry key");
    EXPECT_STREQ(HostIdStatusText(12), "Failed to get machine SID");
    // 12 is the last status with a text; 13 and -1 try the numbers just outside the range on both
    // sides.
    EXPECT_STREQ(HostIdStatusText(13), "Unknown status");
    EXPECT_STREQ(HostIdStatusText(-1), "Unknown status");
    testing::internal::CaptureStdout();
    // The three calls tell apart when the system's text is added: a failure with error 53 gets it,
    // a failure with error 0 does not, and neither does HOSTID_OK, even with a nonzero error.
    HostIdPrintStatus(HOSTID_KEY_OPEN_FAILED, ERROR_BAD_NETPATH);
    HostIdPrintStatus(HOSTID_VALUE_READ_FAILED, 0);
    HostIdPrintStatus(HOSTID_OK, ERROR_ACCESS_DENIED);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Failed to open/create registry key. error=53\nThe network path was not found.\r\n"
              "Failed to get registry value. error=0\nOK. error=5\n");
}

TEST_F(HostIdTool, UsageAndExitCodes)
{
    const std::string usage = "usage:\n"
                              "oxavhostid.exe set [-id <Id>] [-host <HostName>] [-no_prompt]\n"
                              "oxavhostid.exe get [-host <HostName>]\n"
                              "oxavhostid.exe check -host <HostName1> <HostName2>   <HostNameN>\n"
                              "oxavhostid.exe help\n";
    std::string out;
    // No arguments and "help" print the same text; only the exit code tells the mistake from the
    // request.
    EXPECT_EQ(Run({}, &out), -1);
    EXPECT_EQ(out, usage);
    EXPECT_EQ(Run({"help"}, &out), 0);
    EXPECT_EQ(out, usage);
    // In help mode set takes no values and only shows the usage.
    EXPECT_EQ(Run({"set", "-id", "help"}, &out), 0);
    EXPECT_EQ(out, usage);
    // An unknown option and an option without its value have exit codes of their own, 12 and 10.
    EXPECT_EQ(Run({"get", "-bogus"}, &out), 12);
    EXPECT_EQ(Run({"set", "-id"}, &out), 10);
    // Seven digits, one too few. "-no" is accepted as a short form of -no_prompt here and in the
    // tests below.
    EXPECT_EQ(Run({"set", "-id", "1234567", "-no"}, &out), 2);
    EXPECT_EQ(out, "HostId must be a eight-digit hexadecimal number with or without the 0x prefix.\n");
}

TEST_F(HostIdTool, GetWarnsWhenTheIdIsNotTheDefault)
{
    std::string out;
    ASSERT_EQ(Run({"get"}, &out), 0);
    EXPECT_EQ(out, "HostId is: " + Hex(Default(nullptr)) + "\n");
    // Without a question a successful set prints nothing, so the output must be empty.
    ASSERT_EQ(Run({"set", "-id", "0x1a2b3c4d", "-no_prompt"}, &out), 0);
    EXPECT_EQ(out, "");
    ASSERT_EQ(Run({"get"}, &out), 0);
    EXPECT_EQ(out, "HostId is: 0x1A2B3C4D\nWARNING: Existing hostId 0x1A2B3C4D is different than hostId " +
                       Hex(Default(nullptr)) + " generated using default algorithm !\n");
    // HOSTB keeps its default, which shows that the set above changed HOSTA alone.
    ASSERT_EQ(Run({"get", "-host", "HOSTB"}, &out), 0);
    EXPECT_EQ(out, "HostId is: " + Hex(Default("HOSTB")) + "\n");
}

// A stored id is set once, then each row runs set without -id, which offers the default in its
// place. The rows share one registry, so the row that replaces the id has to come last.
TEST_F(HostIdTool, SetAsksBeforeReplacingAnId)
{
    std::string out;
    ASSERT_EQ(Run({"set", "-id", "1A2B3C4D", "-no"}, &out), 0);
    const std::string question =
        "Resetting existing hostId 0x1A2B3C4D as " + Hex(Default(nullptr)) + "\nAre you sure ?(Y/N):";
    const std::string again = "Please enter 'y' for \"yes\" and 'n' for \"no\":";
    struct Case {
        std::string input;
        std::string out;
        bool replaced;
    };
    // End of file counts as a refusal and is not asked again. Only the small letters answer: in
    // "N\nmaybe\nn\n" the first two lines each bring the repeated prompt and "n" ends it, which
    // gives one question and two repeats.
    const Case cases[] = {
        {"", question, false},
        {"n\n", question, false},
        {"N\nmaybe\nn\n", question + again + again, false},
        {"N\ny\n", question + again, true},
    };
    uint32_t id = 0, error = 0;
    for (const Case &c : cases) {
        // A refusal exits with 0 too, so the id is read back afterwards to tell it from a
        // replacement.
        ASSERT_EQ(Run({"set"}, &out, c.input), 0) << c.input;
        EXPECT_EQ(out, c.out) << c.input;
        ASSERT_EQ(HostIdRead(nullptr, &id, &error), HOSTID_OK);
        EXPECT_EQ(id, c.replaced ? Default(nullptr) : 0x1A2B3C4Du) << c.input;
    }
    // The current id again: no question, nothing written.
    ASSERT_EQ(Run({"set"}, &out, "y\n"), 0);
    EXPECT_EQ(out, "");
}

TEST_F(HostIdTool, CheckGroupsHostsOfOneIdInTheOrderFirstRead)
{
    std::string out;
    // The two ids differ only in letter case, so they are one number and HOSTA and HOSTC must be
    // grouped.
    ASSERT_EQ(Run({"set", "-id", "0x0000abcd", "-host", "HOSTA", "-no"}, &out), 0);
    ASSERT_EQ(Run({"set", "-id", "0x0000ABCD", "-host", "HOSTC", "-no"}, &out), 0);
    // X gets no line in the expected output, while NOPE gets its failure and the system's text. A
    // host that cannot be read does not stop the check or change the exit code.
    ASSERT_EQ(Run({"check", "-host", "HOSTA", "X", "HOSTB", "HOSTC", "NOPE"}, &out), 0);
    EXPECT_EQ(out, "Host: HOSTA - HostId: 0xABCD\n"
                   "Host: HOSTB - HostId: " +
                       Hex(Default("HOSTB")) +
                       "\n"
                       "Host: HOSTC - HostId: 0xABCD\n"
                       "Host: NOPE - Unable to get HostId\n"
                       "Failed to open/create registry key. error=53\n"
                       "The network path was not found.\r\n"
                       "Hosts HOSTA, HOSTC have the same HostId 0xABCD.\n"
                       "This can create problems in cluster systems using SCSI-2 Reserve commands\n"
                       "and should be fixed.\n");
    // One host cannot share its id with another, so no group message follows.
    ASSERT_EQ(Run({"check", "-host", "HOSTB"}, &out), 0);
    EXPECT_EQ(out, "Host: HOSTB - HostId: " + Hex(Default("HOSTB")) + "\n");
}

} // namespace

} // namespace hostid_cli_test
