// Which usage and help texts zarvomt prints for a command line.
#include "cli_parse.h"
#include "zarvomt_keywords.h"
#include "zarvomt.h"
#include "zarvomt_usage.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zarvomt_usage_test
{

namespace
{

// Fixture that runs the command line parser in process and captures what the usage and help
// functions print. The parsed options live in the parser's own table rather than in this object,
// so each parse has to clear them and TearDown frees what the last one left.
class Usage : public testing::Test
{
protected:
    void TearDown() override { ZarvomtFreeOptions(); }
    // Parses the words (quietly) into a fresh table.
    int parse(std::vector<std::string> words)
    {
        // A test may parse many lines in a row, so options present from the line before must go
        // first, or they would influence which usage is chosen.
        ZarvomtFreeOptions();
        ZarvomtKeywordsInit();
        cliPrintErrors = 0;
        args = {"zarvomt"};
        for (auto &w : words)
            args.push_back(w);
        argv.clear();
        // The pointers refer to the strings' own buffers, so args must be complete before this
        // loop. A later push_back could move the strings and leave argv dangling.
        for (auto &a : args)
            argv.push_back(a.data());
        return CliParseKeywords(static_cast<int>(argv.size()), argv.data());
    }
    std::string usage_of(std::vector<std::string> words)
    {
        parse(words);
        // Capturing starts after the parse, so the text holds only what the usage function prints.
        testing::internal::CaptureStdout();
        ZarvomtUsage(CliPresentCommand());
        return testing::internal::GetCapturedStdout();
    }
    std::string help_of(std::vector<std::string> words, int *result)
    {
        parse(words);
        // Stays true unless a present keyword has a commandId above 1. The table ends at the entry
        // whose name is null.
        bool noCommand = true;
        for (const CliKeyword *e = CliKeywords(); e->name; ++e)
            if (e->present && e->commandId > 1)
                noCommand = false;
        testing::internal::CaptureStdout();
        *result = ZarvomtHelp(noCommand);
        return testing::internal::GetCapturedStdout();
    }
    std::vector<std::string> args;
    std::vector<char *> argv;
};

TEST_F(Usage, TheGeneralUsageListsEveryCommandLineByLine)
{
    std::string text = usage_of({});
    // Searching backwards from position 0 can only match at the start, so a result of 0 means that
    // the text begins with this prefix.
    EXPECT_EQ(text.rfind("\nUsage:\n  zarvomt <command> \n", 0), 0u);
    EXPECT_NE(text.find("\n  zarvomt set policy={ad|co|lb|li|re|rr|so|si} \n          [dev=<device>|all]"),
              std::string::npos);
    EXPECT_EQ(text.substr(text.size() - 20), "  zarvomt version \n\n");
    // The exact line count catches a line added or lost anywhere in the text, which the three
    // checks above would miss.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 56);
}

TEST_F(Usage, TheOptionsOnTheLineChooseTheUsage)
{
    // Each row gives the words and the prefix expected. The second option decides between texts:
    // display with bus and perf gets the perf form, while bus alone gets its own.
    struct Case {
        std::vector<std::string> words;
        const char *start;
    } cases[] = {
        {{"display", "bus", "perf"},
         "Usage:\n  zarvomt display perf bus [continuous] [verbose] [xml] [nowait]\n          \n\n"},
        {{"display", "bus"}, "Usage:\n   zarvomt display bus \n"},
        {{"display", "ports", "alua"}, "Usage:\n   zarvomt display ports \n"},
        {{"display"}, "Usage:\n  zarvomt <command> \n          [class={all|"},
        {{"set", "mode=active", "policy=rr"}, "Usage:\n   zarvomt set policy="},
        {{"set"}, "Usage:\n  zarvomt <command> \n"},
        {{"dump"}, "\nUsage:\n  zarvomt <command> \n"},
        {{"save"}, "Usage:\n   zarvomt save [file=<filename>]  \n\n\n"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(usage_of(c.words).rfind(c.start, 0), 0u) << c.words[0] << " " << c.words.back();
}

TEST_F(Usage, HelpPrintsEachCommandsDescriptionAndUsageInTableOrder)
{
    int result = -1;
    std::string display = help_of({"help", "display"}, &result);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(
        display.rfind("\ndisplay - Display multipathing information. \n\nUsage:\n  zarvomt <command> \n", 0),
        0u);
    // The tail is 44 characters long: 10 spaces, 18 for every, a space, 14 for width and the
    // newline.
    EXPECT_EQ(display.substr(display.size() - 44), "          [every=<#seconds>] [width=<#col>]\n");
    // Comparing the whole output shows that dump prints its usage with no description line before
    // it.
    EXPECT_EQ(help_of({"help", "dump"}, &result), "Usage:\n   zarvomt dump \n\n");
    // The line names set before display, yet display must be printed first, because the order
    // comes from the table.
    std::string both = help_of({"set", "help", "display"}, &result);
    size_t d = both.find("\ndisplay - "), s = both.find("\nset - Set various features on the devices. \n\n");
    EXPECT_NE(d, std::string::npos);
    EXPECT_NE(s, std::string::npos);
    EXPECT_LT(d, s);
    EXPECT_EQ(help_of({"help"}, &result).rfind("\nUsage:\n", 0), 0u);
    EXPECT_EQ(result, 0);
}

TEST_F(Usage, HelpOnAGenericArrayCommandPrintsTheGeneralUsageAndFails)
{
    for (const char *command : {"add_generic_array", "remove_generic_array", "display_generic_array"}) {
        // Starts at a value that is not expected, so a result left unwritten fails the check.
        int result = -1;
        std::string text = help_of({"help", command}, &result);
        EXPECT_EQ(result, 2) << command;
        EXPECT_EQ(text.rfind("\nUsage:\n", 0), 0u);
    }
}

} // namespace
} // namespace zarvomt_usage_test
