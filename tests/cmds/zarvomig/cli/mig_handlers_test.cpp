// The handlers' prompt, confirmation and argument checks.
#include "cli_session.h"
#include "mig_console.h"

#include "wolt_api.h"

#include <signal.h>

namespace
{

using migtest::CliSession;
using migtest::Outcome;

class MigHandlersTest : public CliSession
{
};

// Gives the prompt its answers through standard input and counts how often the question is
// printed. An empty line takes the default, an unknown word repeats the question, and the end of
// input counts as no even when yes is the default: "maybe\n" is asked twice and returns 0.
TEST_F(MigHandlersTest, PromptReadsAnswersUntilOneIsKnown)
{
    const std::string question = "\nCommit migration for handle 1 ?";
    const std::string offer = " [yes]/no: ";
    struct Case {
        std::string input;
        int answer;
        int asked;
    } cases[] = {
        {"\n", 1, 1},           {"yes\n", 1, 1},   {"Y\n", 1, 1}, {"N\n", 0, 1},           {"no\n", 0, 1},
        {"maybe\nyes\n", 1, 2}, {"maybe\n", 0, 2}, {"", 0, 1},    {"nope\r\nn\r\n", 0, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.input);
        Outcome run = Call([&] { return CliPromptYesNo(question.c_str(), 1); }, c.input);
        EXPECT_EQ(run.code, c.answer);
        std::string expected;
        for (int i = 0; i < c.asked; ++i)
            expected += question + offer;
        EXPECT_EQ(run.out, expected);
    }
    // With 0 there is no default: no word is bracketed in the offer, and the empty line repeats
    // the question instead of answering it.
    Outcome plain = Call([] { return CliPromptYesNo("q", 0); }, "\nn\n");
    EXPECT_EQ(plain.out, "q yes/no: q yes/no: ");
    EXPECT_EQ(plain.code, 0);
    // With 2 the default is no, so the brackets move to "[no]" and an empty line returns 0.
    Outcome byDefaultNo = Call([] { return CliPromptYesNo("q", 2); }, "\n");
    EXPECT_EQ(byDefaultNo.out, "q yes/[no]: ");
    EXPECT_EQ(byDefaultNo.code, 0);
}

TEST_F(MigHandlersTest, DeclinedCommitEndsWithZeroAndChangesNothing)
{
    // A spoken no and the end of input must give the same result: code 0, the question followed by
    // a newline, and nothing on standard error.
    for (const char *answer : {"N\n", ""}) {
        MigCli_Reset();
        Outcome run = Main({"commit", "-handle", "1"}, answer);
        EXPECT_EQ(run.code, 0);
        EXPECT_EQ(run.out, "\nCommit migration for handle 1 ? [yes]/no: \n");
        EXPECT_EQ(run.err, "");
    }
}

TEST_F(MigHandlersTest, CtrlCAtThePromptWarnsAndGoesOn)
{
    ASSERT_EQ(MigConsole_SetCtrlHandler(MigCli_CtrlHandler), 1);
    // The signal is raised inside the call, so the handler's warning lands in the captured output.
    // The process survives it and the prompt still reads its "N".
    Outcome run = Call(
        [] {
            raise(SIGINT);
            return CliPromptYesNo("\nCommit migration for handle 1 ?", 1);
        },
        "N\n");
    EXPECT_EQ(run.code, 0);
    EXPECT_NE(run.out.find("Ctrl-C pressed. Exiting now may disrupt this migration operation. "),
              std::string::npos);
    EXPECT_NE(run.out.find("[yes]/no: "), std::string::npos);
    // The handler belongs to the whole process; the default action is put back so that a later
    // test is not run with it.
    signal(SIGINT, SIG_DFL);
}

TEST_F(MigHandlersTest, RatesNeedTheirUnit)
{
    // The result counts in thousands: "10k" is 10 and "10m" is 10 * 1000 = 10000. The number
    // follows C prefixes, so "0x10k" is 16 and "010M" is octal 8 * 1000 = 8000. A number without a
    // unit is refused, while a unit without a number is accepted as 0.
    struct Case {
        const char *text;
        int ok;
        int32_t rate;
    } cases[] = {{"10m", 1, 10000}, {"10K", 1, 10}, {"10k", 1, 10}, {"0x10k", 1, 16},
                 {"010M", 1, 8000}, {"10", 0, 0},   {"", 0, 0},     {"m", 1, 0}};
    for (const Case &c : cases) {
        // The starting value -5 matches no expected rate, so a call that reports success without
        // storing a result is noticed.
        int32_t rate = -5;
        EXPECT_EQ(MigCli_ParseRate(c.text, &rate), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(rate, c.rate) << c.text;
        }
    }
}

TEST_F(MigHandlersTest, TechTypeKeywordsInAnyCase)
{
    struct Case {
        const char *text;
        int result;
        int32_t tech;
    } cases[] = {{"test", 0, 7}, {"Test", 0, 7},     {"HOSTCOPY", 0, 5}, {"tsl", 0, 3},
                 {"malv", 0, 4}, {"kalclone", 0, 8}, {"foo", 3, 0}};
    for (const Case &c : cases) {
        MigCli_Reset();
        // The value is put where the option parser would have left it, so the check runs without a
        // command line. An unknown keyword returns 3, and its technology is not compared.
        g_migCliValues.techType = strdup(c.text);
        int32_t tech = 0;
        Outcome run = Call([&] { return MigCli_CheckTechType(&tech); });
        EXPECT_EQ(run.code, c.result) << c.text;
        if (c.result == 0) {
            EXPECT_EQ(tech, c.tech) << c.text;
        }
    }
}

// None of these lines carries an option that turns the prompt off, and none is given input. A
// check moved behind the confirmation would therefore show the question in the output, which the
// last expectation rules out.
TEST_F(MigHandlersTest, SetupChecksComeBeforeAnyQuestion)
{
    struct Case {
        std::vector<std::string> words;
        int code;
        std::string out;
    } cases[] = {
        {{"setup", "-tt", "test", "-src", "a"}, 3, "\nERROR: valid target device required.\n\n"},
        {{"setup", "-tt", "test", "-f", "/nonexistent/pairs"},
         3,
         "\nERROR: Unable to open file /nonexistent/pairs\n"},
        {{"setup", "-tt", "test", "-src", "a", "-tgt", "b", "-st", "0"},
         3,
         "\nERROR: suspend time (0) is invalid.\n\n"},
        {{"setup", "-tt", "test", "-src", "a", "-tgt", "b", "-cluster", "3"},
         3,
         "\nERROR: <3> is an invalid cluster type. \n\n"},
        {{"setup", "-tt", "test", "-src", "a", "-tgt", "b", "-cluster"},
         3,
         "\nERROR: invalid \"-cluster\" option: "},
        {{"setup", "-tt", "test", "-src", "a", "-tgt", "b", "-exclude_nodes", "nodeB"},
         3,
         "\nERROR: failed to get current cluster node id: 247123968.\n\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.words.back());
        MigCli_Reset();
        Outcome run = Main(c.words);
        EXPECT_EQ(run.code, c.code);
        EXPECT_EQ(run.out.rfind(c.out, 0), 0u) << run.out;
        EXPECT_EQ(run.out.find("[yes]/no"), std::string::npos);
    }
}

TEST_F(MigHandlersTest, SourceSizeLimitIsAnnouncedBeforeTheQuestion)
{
    // The variable applies to the whole process, so it is removed right after the run; left set,
    // it would put the warning in front of other setup questions.
    setenv("DAVO_SOURCE_SIZE_MB", "16", 1);
    Outcome run = Main({"setup", "-tt", "test", "-src", "a", "-tgt", "b"}, "n\n");
    unsetenv("DAVO_SOURCE_SIZE_MB");
    EXPECT_EQ(run.code, 0);
    // The exact text fixes the order: first the limit of 16MB, then the question. The answer "n"
    // ends the run with 0 and no migration is set up.
    EXPECT_EQ(run.out, "\nWARNING: only 16MB of source will be copied !!!\n\nSetup migration? [yes]/no: \n");
}

} // namespace
