// The option check per command, the split of a -group value, usage and help.
#include "zarvomigcl.h"

#include <gtest/gtest.h>

namespace migcl_main_test
{
namespace
{

TEST(MigClMain, EachCommandTakesItsOwnOptions)
{
    MigClValues values;
    CliKeyword table[MIGCL_ENTRIES + 1];
    MigClKeywordsInit(table, &values);
    // Options match in either case and in short forms, as "-G" and "-o" show. Only a known option
    // of another command is refused: a plain word such as "Disks1" or "help" passes, and version
    // lets even "-offline" through.
    struct Case {
        int command;
        const char *token;
        bool allowed;
    } cases[] = {
        {MIGCL_DISPLAY, "-all", true},        {MIGCL_DISPLAY, "-G", true},
        {MIGCL_DISPLAY, "-no", true},         {MIGCL_DISPLAY, "-verbose", true},
        {MIGCL_DISPLAY, "-offline", false},   {MIGCL_DISPLAY, "-force", false},
        {MIGCL_CONFIG, "-force", true},       {MIGCL_CONFIG, "-copy_dll", true},
        {MIGCL_CONFIG, "-move", true},        {MIGCL_CONFIG, "-o", true},
        {MIGCL_CONFIG, "-v", false},          {MIGCL_UNCONFIG, "-f", true},
        {MIGCL_UNCONFIG, "-move", true},      {MIGCL_UNCONFIG, "-offline", false},
        {MIGCL_UNCONFIG, "-copy_dll", false}, {MIGCL_UNCONFIG, "Disks1", true},
        {MIGCL_UNCONFIG, "help", true},       {MIGCL_VERSION, "-offline", true},
    };
    for (const Case &c : cases)
        EXPECT_EQ(IsOptionAllowed(table, c.command, c.token), c.allowed) << c.command << " " << c.token;
}

TEST(MigClMain, AGroupListSplitsAtEveryCommaKeepingEmptyNames)
{
    // The number of names is the number of commas plus one, so ",a," with two commas gives three
    // names, the outer two empty. Blanks stay part of a name, as " a " shows.
    struct Case {
        const char *text;
        std::vector<std::u16string> names;
    } cases[] = {{"Disks1", {u"Disks1"}},
                 {"a,b,c", {u"a", u"b", u"c"}},
                 {"Disks1,,X", {u"Disks1", u"", u"X"}},
                 {",a,", {u"", u"a", u""}},
                 {" a ,b", {u" a ", u"b"}}};
    for (const Case &c : cases)
        EXPECT_EQ(SplitGroupList(c.text), c.names) << c.text;
}

TEST(MigClMain, HelpAloneAndNoCommandPrintTheUsage)
{
    // The name is set with its folder and extension, yet the usage is expected to show the bare
    // "zarvomigcl".
    SetProgramName("C:\\tools\\zarvomigcl.exe");
    testing::internal::CaptureStdout();
    // The arguments are arrays because argv takes pointers to writable characters, which string
    // literals are not.
    char program[] = "zarvomigcl", help[] = "help";
    char *argv[] = {program, help};
    EXPECT_EQ(MigCl_Main(2, argv), 0);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out,
              "Usage:\n"
              "    zarvomigcl display  (-all | -group <group>{,<group>}) [-verbose]\n"
              "    zarvomigcl config   (-all | -group <group>{,<group>}) [-force] [-noprompt] [-offline]\n"
              "    zarvomigcl unconfig (-all | -group <group>{,<group>}) [-force] [-noprompt]\n"
              "    zarvomigcl version\n"
              "    zarvomigcl help\n");
}

TEST(MigClMain, HelpOfACommandListsItsPresentOptions)
{
    testing::internal::CaptureStdout();
    char program[] = "zarvomigcl", config[] = "config", move[] = "-move", all[] = "-a", help[] = "help";
    // A "help" after the command and its options turns the run into help for that command: nothing
    // is configured and the result is 0.
    char *argv[] = {program, config, move, all, help};
    EXPECT_EQ(MigCl_Main(5, argv), 0);
    std::string out = testing::internal::GetCapturedStdout();
    // Only the options given are listed, and in an order of the tool's own: "-move" came before
    // "-a" on the command line but is printed after it. "-a" is shown under its full name, and
    // "-move" has no description.
    EXPECT_EQ(out,
              "config - Configure specified cluster groups.\nCreate DAVO resources for all 'Physical disk' "
              "resources in the groups.\n\nUsage:\n    zarvomigcl config   (-all | -group <group>{,<group>}) "
              "[-force] [-noprompt] [-offline]\n"
              "           -all|-a - All available groups will be affected. See '-force' for details.\n"
              "          -move| - \n");
}

} // namespace
} // namespace migcl_main_test
