// zarvomt's command lines as a user types them, refused or answered before
// any library is bound: exit code, standard output and standard error.
#include "run_program.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace zarvomt_entry_test
{

namespace
{

// Runs the zarvomt program once for each row of a table and compares its exit code and the start
// of both output streams with what the row expects. The fixture makes a fresh empty directory for
// the test, and the loop hands it to the program as QV_MACHINE, so a command that gets as far as
// binding a library ends with "Unable to open file or library". In the table that error therefore
// marks a command line that was accepted, while the other errors show a refusal before the
// binding. Rows are independent: each is a new process, and a failed check does not stop the rows
// after it.
struct Line {
    const char *name;
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env;
    int exitCode;
    // Compared as a prefix, so the text must match from its first character, leading newline
    // included, but may stop before the real output does.
    const char *err; // standard error begins with this
    const char *out; // standard output begins with this ("" : empty)
};

const char kGeneralUsage[] = "\nUsage:\n  zarvomt <command> \n";
// Stops in the middle of the class list, so the classes and options after it can change without
// touching the rows that use it.
const char kDisplayUsage[] = "Usage:\n  zarvomt <command> \n          [class={all|";

// Owns one temporary directory per test, created before the body and removed with everything in it
// afterwards.
class CommandLines : public testing::Test
{
protected:
    void SetUp() override
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "qv-zarvomt-XXXXXX").string();
        // mkdtemp replaces the six X characters in place, so it needs the string's own writable
        // buffer, and pattern holds the real path afterwards. If it fails, SetUp ends here with
        // machine still empty, and TearDown, which runs all the same, finds nothing to remove.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        machine = pattern; // a machine without a product: no library to bind
    }
    void TearDown() override { std::filesystem::remove_all(machine); }
    std::string machine;
};

// Builds a single argument, "dev=harddisk0 harddisk1 ... harddisk100", whose names are separated
// by spaces. Counting from 0 to 100 gives 101 names, one more than the maximum of 100 in the
// expected error.
std::string hundred_and_one_names()
{
    std::string names = "dev=";
    for (int i = 0; i < 101; ++i)
        names += (i ? " harddisk" : "harddisk") + std::to_string(i);
    return names;
}

TEST_F(CommandLines, EachLineGetsItsAnswer)
{
    // Several rows sit right at a limit. For buflen, 3 and 2097153 are refused, while 2097152
    // passes and fails only at the binding; the long cdb row holds 17 values, and 1FF does not fit
    // in one byte. With two commands, the message names the later one first: "display set" gives
    // <set> and <display>.
    const Line lines[] = {
        {"no arguments", {}, {}, 1, kGeneralUsage, ""},
        {"help display",
         {"help", "display"},
         {},
         0,
         "",
         "\ndisplay - Display multipathing information. \n\nUsage:\n  zarvomt <command> \n"},
        {"dev without =",
         {"display", "dev"},
         {},
         1,
         "ERROR: No value specified with dev.  dev=<value> required.\n",
         kDisplayUsage},
        {"dev=", {"display", "dev="}, {}, 1, "ERROR: \"dev\" value is not valid.\n", kDisplayUsage},
        {"two commands",
         {"display", "set"},
         {},
         1,
         "ERROR: Multiple commands specified :  <set> and <display>.\n",
         kDisplayUsage},
        {"force twice",
         {"display", "force", "force"},
         {},
         1,
         "ERROR: Force [force | force] is used multiple times\n",
         kDisplayUsage},
        {"hba twice",
         {"remove", "hba=1", "hba=2"},
         {},
         1,
         "ERROR: Hba [hba] is used multiple times\n",
         "Usage:\n   zarvomt remove \n"},
        {"case folded", {"DISPLAY", "Dev=all"}, {}, 1, "\nERROR: Unable to open file or library.\n\n", ""},
        {"generic array", {"add_generic_array"}, {}, 1, "", kGeneralUsage},
        {"every=0",
         {"display", "dev=all", "every=0"},
         {},
         1,
         "ERROR: \"every\" value 0 is not an integer in the range of (1 - 86400).\n\n",
         ""},
        {"width from the environment",
         {"display", "dev=all"},
         {{"QV_DISPLAY_WIDTH", "200"}},
         1,
         "ERROR: \"width\" value in envar QV_DISPLAY_WIDTH is not an integer in the range of (80 - 160).\n\n",
         ""},
        {"continuous nowait",
         {"display", "dev=all", "continuous", "nowait"},
         {},
         1,
         "Invalid option: continuous nowait \n\n",
         kDisplayUsage},
        {"two settings",
         {"set", "policy=rr", "mode=standby"},
         {},
         1,
         "ERROR: Invalid options.\n\n",
         "Usage:\n   zarvomt set policy={ad|co|lb|li|re|rr|so|si} \n"},
        {"save force",
         {"save", "force"},
         {},
         1,
         "ERROR: Invalid option \n\n",
         "Usage:\n   zarvomt save [file=<filename>]  \n\n\n"},
        {"threshold out of range",
         {"set", "path_latency_threshold=3601"},
         {},
         1,
         "ERROR: Path latency threshold value 3601 is not an integer in the range of (0 - 3600) or (0 - "
         "3600000ms).\n",
         ""},
        {"101 names",
         {"display", hundred_and_one_names()},
         {},
         1,
         "ERROR: Got too many devices on the command line, max is 100.\n\n",
         ""},
        {"unknown class",
         {"display", "dev=all", "class=acme"},
         {},
         1,
         "ERROR: Unsupported class name: acme.\n\n",
         "    class={all|kald|"},
        // The scsi builder ends its command before a library is looked for;
        // what it takes goes on to the binding.
        {"one cdb value",
         {"scsi", "dev=harddisk1", "cdb=12"},
         {},
         1,
         "ERROR: Unsupported SCSI command (12).\n\n",
         ""},
        {"seventeen cdb values",
         {"scsi", "dev=harddisk1", "cdb=1 2 3 4 5 6 7 8 9 a b c d e f 10 11", "buflen=8"},
         {},
         1,
         "ERROR: Too many cdb inputs.\n\n",
         ""},
        {"cdb 1FF",
         {"scsi", "dev=harddisk1", "cdb=12 1FF", "buflen=8"},
         {},
         1,
         "ERROR: Invalid input CDB.\n\n",
         ""},
        {"buflen 3",
         {"scsi", "dev=harddisk1", "cdb=12 00", "buflen=3"},
         {},
         1,
         "ERROR: buflen value should be an integer in range (4 - 2097152).\n\n",
         ""},
        {"buflen 2097153",
         {"scsi", "dev=harddisk1", "cdb=12 00", "buflen=2097153"},
         {},
         1,
         "ERROR: buflen value should be an integer in range (4 - 2097152).\n\n",
         ""},
        {"buflen 2097152",
         {"scsi", "dev=harddisk1", "cdb=12 00", "buflen=2097152"},
         {},
         1,
         "\nERROR: Unable to open file or library.\n\n",
         ""},
        {"named cdb",
         {"scsi", "dev=harddisk1", "cdb=EVPD83"},
         {},
         1,
         "\nERROR: Unable to open file or library.\n\n",
         ""},
        {"version without a library", {"version"}, {}, 0, "", "zarvomt: "},
        {"remove", {"remove", "dev=harddisk1"}, {}, 1, "\nERROR: Unable to open file or library.\n\n", ""},
        {"check", {"check", "dev=harddisk1"}, {}, 1, "\nERROR: Unable to open file or library.\n\n", ""},
        {"restore", {"restore", "dev=harddisk1"}, {}, 1, "\nERROR: Unable to open file or library.\n\n", ""},
    };
    for (const Line &line : lines) {
        // The row is const, so its environment is copied before the machine directory is added.
        // Every row gets that variable, including those with settings of their own.
        auto env = line.env;
        env.emplace_back("QV_MACHINE", machine);
        zarvomttest::Run r = zarvomttest::run_program(ZARVOMT_PATH, line.args, env);
        EXPECT_EQ(r.exitCode, line.exitCode) << line.name << "\n" << r.err;
        // Searching backwards from position 0 can match only at the very start, which makes this a
        // prefix test: 0 means the output begins with the text, npos that it does not.
        EXPECT_EQ(r.err.rfind(line.err, 0), 0u) << line.name << ": " << r.err;
        // An empty prefix would match any output, so a row that expects nothing on standard output
        // needs the exact comparison in the other branch.
        if (*line.out) {
            EXPECT_EQ(r.out.rfind(line.out, 0), 0u) << line.name << ": " << r.out;
        } else {
            EXPECT_EQ(r.out, "") << line.name;
        }
    }
}

} // namespace
} // namespace zarvomt_entry_test
