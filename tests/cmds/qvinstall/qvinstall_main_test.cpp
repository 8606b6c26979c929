// qvinstall's command line as the installer's custom actions see it: the
// program run as a child, its output and exit code.
#include "../../platform/registry/temp_machine.h"

#include "qv/registry.h"
#include "qvinstall_child.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace
{

using ChildRun = QvInstallOutput;

// Checks the command line from outside, by running qvinstall as a child on a temporary machine
// directory and comparing its exit code and combined output. A table covers help, wrong words and
// missing values; two further tests cover the log file and a caller without administrator rights.
// The wrapper here only passes its arguments to the shared child runner, which can drop to an
// unprivileged user when the test runs as root.
ChildRun qvinstall(const std::vector<std::string> &args, const std::string &machine, bool asUser = false)
{
    return run_qvinstall(args, machine, asUser);
}

// Expected at the very start of the output in every case of the table, errors included.
const char kBanner[] = "\nQuorvanel Driver Installation Utility.\n";
const char kGeneral[] = "\nUsage:\n  qvinstall help|-h [<operation>] [<option>]\n";

TEST(QvInstallCommandLine, WordsGiveTheirTextsAndExitCodes)
{
    TempMachine machine;
    // The codes tell the mistakes apart: 6 for no command, 19 for two commands, 12 for an unknown
    // option, 10 for an option without its value, 7 for a missing option and 3 for a bad value.
    // Help ends with 0 even for a word it does not know, and then shows the general usage.
    struct Case {
        std::vector<std::string> args;
        int code;
        std::vector<std::string> texts; // each in the output
        std::vector<std::string> absent;
    } cases[] = {
        {{}, 6, {kBanner, kGeneral, "    prepareoxsbusremoval|pobr\n"}, {"deviceinfo", "Command failed"}},
        {{"help", "install", "-inf"},
         0,
         {kBanner, "\ninstall - Install driver package.\n",
          "\nUsage:\n    qvinstall install -[no]inf <filename>\n                      [-[no]provider]\n",
          "\n    -[no]inf <filename> specifies an INF file with installation information for the device.\n"},
         {"elevated", "where <operation>"}},
        {{"help", "-inf"}, 0, {kGeneral}, {"specifies an INF file"}},
        {{"help", "nonsense"}, 0, {kGeneral}, {"ERROR"}},
        {{"-h", "prepareoxsbusremoval"},
         0,
         {"qvinstall prepareoxsbusremoval [-logfile <filename>]"},
         {" - "}},
        {{"install", "remove"}, 19, {"ERROR: Multiple commands specified :  <"}, {"Processing"}},
        {{"registersdl", "-sdl", "foo"},
         3,
         {"\nProcessing Register SDL Command...\n", "Command failed: error 3 (Bad parameter).\n",
          "\nUsage:\n    qvinstall registersdl [-sdl <classic|mpdev>]\n"},
         {}},
        {{"deleteservice"},
         7,
         {"Command failed: error 7 (Missing option).\n",
          "\nUsage:\n    qvinstall deleteservice [-inf <filename>]\n"},
         {}},
        {{"-bogus"}, 12, {"ERROR: Invalid option \"-bogus\" - cannot resolve \n"}, {}},
        {{"install", "-inf"}, 10, {"ERROR: <-inf> without a value."}, {}},
    };
    for (const Case &c : cases) {
        ChildRun r = qvinstall(c.args, machine.dir());
        std::string words;
        for (const std::string &a : c.args)
            words += a + " ";
        EXPECT_EQ(r.code, c.code) << words << "\n" << r.out;
        // With start position 0, rfind can match only at the beginning, so this is a prefix test
        // and not a search.
        EXPECT_EQ(r.out.rfind(kBanner, 0), 0u) << words;
        for (const std::string &t : c.texts)
            EXPECT_NE(r.out.find(t), std::string::npos) << words << ": " << t << "\n" << r.out;
        // The absent texts keep the help forms apart, for example general usage from an option's
        // description, and show that two commands at once start neither.
        for (const std::string &t : c.absent)
            EXPECT_EQ(r.out.find(t), std::string::npos) << words << ": " << t;
    }
}

TEST(QvInstallCommandLine, TheLogFolderIsMadeAndTheHeaderComesFirst)
{
    TempMachine machine;
    // Only the drive's root is made here. The folders logs and new are left out on purpose, so the
    // log can be opened only if the program makes them.
    std::filesystem::create_directories(machine.dir() + "/fs/C");
    ChildRun r =
        qvinstall({"displaysdl", "-logfile", "C:\\logs\\new\\qvinstall.log", "-verbose"}, machine.dir());
    EXPECT_EQ(r.code, 0) << r.out;
    std::ifstream in(machine.dir() + "/fs/C/logs/new/qvinstall.log");
    std::stringstream s;
    s << in.rdbuf();
    std::string log = s.str();
    EXPECT_EQ(log.rfind("\n[Quorvanel Driver Installation Utility]\n", 0), 0u) << log;
    // The searched texts start at the blank before the tag, so whatever precedes the tag on a log
    // line is not compared.
    EXPECT_NE(log.find(" [VER]: >> \"Log File\" is \"C:\\logs\\new\\qvinstall.log\"\n"), std::string::npos)
        << log;
    EXPECT_NE(log.find(" [INF]: Processing Display SDL Command...\n"), std::string::npos) << log;
    // No list was registered on this machine, and displaying a missing list counts zero devices
    // and succeeds.
    EXPECT_NE(log.find(" [INF]:   Number of devices: 0\n"), std::string::npos) << log;
    EXPECT_NE(log.find(" [INF]: Command completed successfully.\n"), std::string::npos) << log;
}

TEST(QvInstallCommandLine, AUserIsDeclinedElevationAndGetsAGenericFailure)
{
    if (geteuid() != 0)
        GTEST_SUCCEED(); // already a user
    TempMachine machine;
    {
        // A machine of Windows 6.3, readable by every user.
        std::shared_ptr<qv::reg::Registry> r;
        ASSERT_EQ(qv::reg::Registry::local(r), qv::reg::Status::ok);
        const std::string key = "\\Registry\\Machine\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
        ASSERT_EQ(r->create_key_path(key), qv::reg::Status::ok);
        ASSERT_EQ(r->set_dword(key, "CurrentMajorVersionNumber", 6), qv::reg::Status::ok);
        ASSERT_EQ(r->set_dword(key, "CurrentMinorVersionNumber", 3), qv::reg::Status::ok);
        ASSERT_EQ(r->set_string(key, "CurrentBuildNumber", "9600"), qv::reg::Status::ok);
    }
    // The child runs as another user and needs access to files that root has just made. The
    // iterator visits what is below the directory but not the directory itself, which is why that
    // gets its own call afterwards.
    for (const auto &e : std::filesystem::recursive_directory_iterator(machine.dir()))
        std::filesystem::permissions(e.path(), std::filesystem::perms::all,
                                     std::filesystem::perm_options::add);
    std::filesystem::permissions(machine.dir(), std::filesystem::perms::all,
                                 std::filesystem::perm_options::add);
    // Standard input is empty, so the question about elevation is answered with no and the command
    // ends with 2.
    ChildRun r = qvinstall({"updatesdl"}, machine.dir(), true);
    EXPECT_EQ(r.code, 2) << r.out;
    EXPECT_NE(r.out.find("\nRunning the command in elevated mode...\n"), std::string::npos) << r.out;
    // The command itself must not have begun in the unprivileged process.
    EXPECT_EQ(r.out.find("Processing"), std::string::npos);
    // Help needs no elevation.
    EXPECT_EQ(qvinstall({"help", "updatesdl"}, machine.dir(), true).code, 0);
}

} // namespace
