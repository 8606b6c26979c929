// The tool's command line without a machine: help texts, the options a
// command does not take, the parser's codes, and the version line.
#include "zarvokmd.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <unistd.h>
#include <vector>

namespace kmd_cli_test
{

namespace
{

// Calls the tool's KmdMain inside the test process and compares its exit code and what it writes
// to standard output and standard error. Kmd wraps each call in a capture of both streams, and the
// tests run tables of command lines through it. The removal questions also need an answer, which
// they get from a file put in place of standard input.
struct Output {
    int code;
    std::string out, err;
};

// Both captures must be fetched on each call, because googletest allows one capture per stream at
// a time. The argument pointers lead into args, this function's own copy, which outlives the call.
Output Kmd(std::vector<std::string> args)
{
    std::vector<char *> argv{const_cast<char *>("zarvokmd")};
    for (std::string &a : args)
        argv.push_back(a.data());
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    int code = KmdMain(static_cast<int>(argv.size()), argv.data());
    std::string out = testing::internal::GetCapturedStdout();
    return {code, out, testing::internal::GetCapturedStderr()};
}

TEST(KmdMain, HelpOptionsAndParserCodes)
{
    const std::string display =
        "\ndisplay - Display mapping for the devices.\n\nUsage:\n    zarvokmd display\n\n";
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string out;
    };
    // Help ignores case and passes over the unknown "-bogus", and two commands give their texts
    // one after the other. Code 2 marks an option that the command does not take, echoed as typed
    // on standard output; the codes from 10 on leave standard output empty.
    const Case cases[] = {
        {{}, 0, kmdHelpText},
        {{"help"}, 0, kmdHelpText},
        {{"-h"}, 0, kmdHelpText},
        {{"help", "remove"}, 0, kmdRemoveText},
        {{"-H", "REMOVE", "-bogus"}, 0, kmdRemoveText},
        {{"help", "remove", "display"}, 0, std::string(kmdRemoveText) + display},
        {{"display", "-all"}, 2, "Invalid option for command: \"-all\"\n"},
        {{"version", "-DEV", "x"}, 2, "Invalid option for command: \"-DEV\"\n"},
        {{"display", "-no"}, 2, "Invalid option for command: \"-no\"\n"},
        {{"remove", "-dev"}, 10, ""},
        {{"remove", "-all", "-all"}, 11, ""},
        {{"remove", "-bogus"}, 12, ""},
        {{"display", "version"}, 19, ""},
    };
    for (const Case &c : cases) {
        Output r = Kmd(c.args);
        std::string line;
        for (const auto &a : c.args)
            line += a + " ";
        EXPECT_EQ(r.code, c.code) << line;
        EXPECT_EQ(r.out, c.out) << line;
    }
    // rfind from position 0 gives 0 only when the text starts with this message.
    EXPECT_EQ(Kmd({"remove", "-dev"})
                  .err.rfind("ERROR: <-dev> without a value. Should be:  [-device|-dev <device>]", 0),
              0u);
}

// Answered no, the question is all a removal does.
TEST(KmdMain, TheQuestionNamesTheDeviceOrAllDeadDevices)
{
    struct Case {
        std::vector<std::string> args;
        std::string question;
    };
    // Without a device the question is about all dead devices. "-all" also wins over a device
    // named before it, and "-force" does not suppress the question.
    const Case cases[] = {
        {{"remove", "-dev", "0031120076190000"}, "Remove persistent mapping for device '0031120076190000'?"},
        {{"remove"}, "Remove persistent mapping for all dead devices?"},
        {{"remove", "-all", "-force"}, "Remove persistent mapping for all dead devices?"},
        {{"remove", "-device", "X", "-all"}, "Remove persistent mapping for all dead devices?"},
    };
    for (const Case &c : cases) {
        char path[] = "/tmp/qv-kmd-in-XXXXXX";
        int fd = mkstemp(path);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, "no\n", 3), 3);
        close(fd);
        // Each round opens a new file, so the answer is read from its start. The open stream keeps
        // the file's data after unlink removes the name.
        ASSERT_NE(freopen(path, "r", stdin), nullptr);
        unlink(path);
        Output r = Kmd(c.args);
        EXPECT_EQ(r.code, 0) << c.question;
        EXPECT_EQ(r.out, "\n" + c.question + " [yes]/no: \n");
        EXPECT_EQ(r.err, "");
    }
}

TEST(KmdMain, VersionEndsWithTheProductVersion)
{
    Output r = Kmd({"version"});
    EXPECT_EQ(r.code, 0);
    const std::string end = "Version 6.4 (build 220)\n\n";
    // Guards the subtraction below, which would wrap around for an output shorter than the 25
    // characters of the ending.
    ASSERT_GE(r.out.size(), end.size());
    EXPECT_EQ(r.out.substr(r.out.size() - end.size()), end) << r.out;
}

} // namespace

} // namespace kmd_cli_test
