// The front end in process: the keyword table, the exit status a code ends
// the process with, the dispatcher's syntax errors and help output, and the
// exception types' copies.
#include "tracectl.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tracectl_cli_test
{
namespace
{

// Runs the dispatcher in process and returns its code, or -1 when it threw a syntax exception.
// `out` gets the standard output, but after a syntax error what was printed to standard error, or
// the exception's own message when nothing was.
int dispatch(std::vector<std::string> words, std::string &out)
{
    std::vector<std::string> args{"tracectl"};
    args.insert(args.end(), words.begin(), words.end());
    // The pointers lead into the strings of `args`, which must not change from here on.
    std::vector<char *> argv;
    for (auto &a : args)
        argv.push_back(a.data());
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    int code = -2;
    try {
        code = TracectlDispatch(static_cast<int>(argv.size()), argv.data());
    } catch (const CLI_SYNTAX_EXCEPTION &e) {
        code = -1;
        out = e.message() ? e.message() : "(null)";
    }
    std::string printed = testing::internal::GetCapturedStdout();
    std::string err = testing::internal::GetCapturedStderr();
    if (code != -1)
        out = printed;
    else if (!err.empty())
        out = err;
    return code;
}

// The position in the table is part of the contract: each entry's optionId equals its index, and
// the TRACECTL_ constants index the table directly. An entry with a null name ends it.
TEST(TracectlKeywords, NineteenEntriesWithTheirIdsAndKinds)
{
    TracectlKeywordsInit();
    struct Row {
        const char *name, *alias;
        uint32_t kind;
        int32_t command;
    } rows[] = {{"-all", nullptr, CLI_FLAG, 0},
                {"-default", "-def", CLI_FLAG, 0},
                {"-module", "-mod", CLI_STRING_ARG, 0},
                {"-level", "-l", CLI_STRING_ARG, 0},
                {"-mask", "-m", CLI_STRING_ARG, 0},
                {"-mp", nullptr, CLI_STRING_ARG, 0},
                {"-ms", nullptr, CLI_STRING_ARG, 0},
                {"-file", "-f", CLI_STRING_ARG, 0},
                {"-multi_bit_index", "-mbi", CLI_STRING_ARG, 0},
                {"-multi_bit_log_mask", "-mblm", CLI_STRING_ARG, 0},
                {"-persistent", "-p", CLI_FLAG, 0},
                {"-on", nullptr, CLI_FLAG, 0},
                {"-off", nullptr, CLI_FLAG, 0},
                {"query", nullptr, CLI_COMMAND, 1},
                {"set", nullptr, CLI_COMMAND, 2},
                {"log", nullptr, CLI_COMMAND, 3},
                {"perf_log", nullptr, CLI_COMMAND, 4},
                {"version", nullptr, CLI_COMMAND, 5},
                {"help", nullptr, CLI_COMMAND, 6}};
    static_assert(sizeof rows / sizeof rows[0] == TRACECTL_ENTRIES);
    for (int i = 0; i < TRACECTL_ENTRIES; ++i) {
        const CliKeyword &e = tracectlKeywords[i];
        EXPECT_STREQ(e.name, rows[i].name);
        EXPECT_STREQ(e.alias, rows[i].alias) << e.name;
        EXPECT_EQ(e.kind, rows[i].kind) << e.name;
        EXPECT_EQ(e.commandId, rows[i].command) << e.name;
        EXPECT_EQ(e.optionId, i) << e.name;
        // An option that takes a string has a place to store it; flags and commands have none.
        EXPECT_EQ(e.value != nullptr, e.kind == CLI_STRING_ARG) << e.name;
    }
    EXPECT_EQ(tracectlKeywords[TRACECTL_ENTRIES].name, nullptr);
    EXPECT_STREQ(
        tracectlKeywords[TRACECTL_FILE].usage,
        "    \"-file | -f <filename>\" specifies the file to take parameters from        or write the log "
        "to\n");
    EXPECT_STREQ(
        tracectlKeywords[TRACECTL_MBI].usage,
        "    \"-multi_bit_index | -mbi <value>\"\n        Specifies the index into a module's multi-bit "
        "mask array.\n        Value defaults to 0 if not specified.\n");
}

// A process's exit status may keep only eight bits, so a failure whose low byte is zero would read
// as success. 0x8100 and 0x200 therefore give 255, while 0x8141 keeps its low byte 0x41 and 183
// fits as it is.
TEST(TracectlExitStatus, CodesFoldIntoEightBitsAndNeverToSuccess)
{
    struct Case {
        uint32_t code;
        int status;
    } cases[] = {{0, 0}, {2, 2}, {183, 183}, {0x8100, 255}, {0x8141, 0x41}, {0xFFFFFFFFu, 255}, {0x200, 255}};
    for (const Case &c : cases)
        EXPECT_EQ(TracectlExitStatus(c.code), c.status) << c.code;
}

// The version and the text for "set" are globals that the dispatcher prints, so the test fixes
// both before the first case. Help wins over other errors on the line: "help -x" prints all the
// usages and returns 0 although -x is unknown, and "set help -l" prints only the usage of "set"
// although -l lacks its value.
TEST(TracectlDispatch, SyntaxErrorsHelpAndVersion)
{
    tracectlVersion = TracectlVersion{{6, 4, 0, 0, 0, 220}, true};
    tracectlSetUsage = tracectlCurrentSetUsage;
    struct Case {
        std::vector<std::string> words;
        int code;
        std::string out;
    } cases[] = {
        {{"-l", "3"}, -1, "Command is missing"},
        {{"query", "set"}, -1, "ERROR: Multiple commands specified :  <set> and <query>.\n"},
        {{"-x"}, -1, "ERROR: Invalid option \"-x\" - cannot resolve \n"},
        {{"query", "-p", "-p"}, -1, "ERROR: Persistent [-persistent | -p] is used multiple times\n"},
        {{"query", "-on", "-on"}, -1, "ERROR: Enable [-on] is used multiple times\n"},
        {{"version"}, 0, "Detected Quorvanel version: 6.4.0.0.0.220\n"},
        {{"help", "-x"},
         0,
         std::string("Usage:\n") + tracectlQueryUsage + tracectlCurrentSetUsage + tracectlLogUsage +
             tracectlPerfLogUsage},
        {{"set", "help", "-l"}, 0, std::string("Usage:\n") + tracectlCurrentSetUsage},
    };
    for (const Case &c : cases) {
        std::string out;
        EXPECT_EQ(dispatch(c.words, out), c.code) << c.words[0];
        EXPECT_EQ(out, c.out) << c.words[0];
    }
}

// Comparing the two message() pointers with EXPECT_NE compares addresses, so it shows that the
// copy has a buffer of its own; a shared one would be released twice if each object frees its
// text.
TEST(TracectlExceptions, CopiesOwnTheirTexts)
{
    EXCEPTION_WITH_CODE a("Failed to start the logging session", 183);
    EXCEPTION_WITH_CODE b = a;
    EXPECT_NE(a.message(), b.message());
    EXPECT_STREQ(b.message(), "Failed to start the logging session");
    EXPECT_EQ(b.code(), 183u);
    // An exception without a text must copy as null, and the same object must then accept a text
    // by assignment.
    EXCEPTION none;
    EXCEPTION copy = none;
    EXPECT_EQ(copy.message(), nullptr);
    copy = a;
    EXPECT_STREQ(copy.message(), "Failed to start the logging session");
}

} // namespace
} // namespace tracectl_cli_test
