// The keyword parser against zarvomt's table: what is marked and stored for
// accepted lines, and the code and message of every refusal.
#include "cli_parse.h"
#include "zarvomt_keywords.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace cli_parse_test
{

namespace
{

// Argument lists go through the keyword parser, and the outcome is read from globals: the present
// marks in the keyword table, the values its entries point to, and CliParseError. As these outlive
// a parse, SetUp and TearDown also serve inside a test, between two lines. The suites after this
// fixture give the parser small tables of their own, then check its matching, comparison, joining
// and period helpers directly.
class Parser : public testing::Test
{
protected:
    void SetUp() override
    {
        ZarvomtKeywordsInit();
        memset(&CliParseError, 0, sizeof CliParseError);
        // With printing off a refusal is recorded in CliParseError, where message() finds it; with
        // printing on it goes to stderr and nothing is recorded.
        cliPrintErrors = 0;
    }
    void TearDown() override
    {
        // The stored texts are on the heap. The pointers are nulled because some tests call
        // TearDown themselves and googletest then calls it once more.
        for (char *&t : zarvomtOptionValues.text) {
            free(t);
            t = nullptr;
        }
        cliPrintErrors = 1;
    }
    int parse(std::vector<std::string> words)
    {
        args = {"C:\\Program Files\\OXA\\Quorvanel\\zarvomt.exe"};
        for (auto &w : words)
            args.push_back(w);
        // The pointers are taken after the last push_back, since a growing vector moves its
        // strings. Both vectors are members, so the words stay valid after the call.
        argv.clear();
        for (auto &a : args)
            argv.push_back(a.data());
        return CliParseKeywords(static_cast<int>(argv.size()), argv.data());
    }
    std::string message() const { return CliParseError.recorded ? CliParseError.message : ""; }
    std::vector<std::string> args;
    std::vector<char *> argv;
};

struct Refusal {
    std::vector<std::string> words;
    int code;
    const char *message;
};

TEST_F(Parser, RefusalsCarryTheirCodeAndMessage)
{
    // The codes tell near misses apart: "dev" without "=" gives 16, "dev=" with nothing behind it
    // 18. Both "devx" and "de" fail with 12, so a name has to match in full. The "100%" case shows
    // that a percent sign reaches the message unchanged.
    const Refusal cases[] = {
        {{"display", "dev"}, 16, "ERROR: No value specified with dev.  dev=<value> required.\n"},
        {{"display", "dev="}, 18, "ERROR: \"dev\" value is not valid.\n"},
        {{"display", "set"}, 19, "ERROR: Multiple commands specified :  <set> and <display>.\n"},
        {{"display", "force", "force"}, 11, "ERROR: Force [force | force] is used multiple times\n"},
        {{"remove", "hba=1", "hba=2"}, 11, "ERROR: Hba [hba] is used multiple times\n"},
        {{"mask_index=x"}, 13, "ERROR: Invalid value specified with mask_index=x \n"},
        {{"display", "devx=1"}, 12, "ERROR: Invalid option \"devx=1\" - cannot resolve \n"},
        {{"display", "de=1"}, 12, "ERROR: Invalid option \"de=1\" - cannot resolve \n"},
        {{"display", "100%"}, 12, "ERROR: Invalid option \"100%\" - cannot resolve \n"},
        {{"display", ""}, 12, "ERROR: Invalid option \"\" - cannot resolve \n"},
        {{"port=12x"}, 13, "ERROR: Invalid value specified with port=12x \n"},
    };
    for (const Refusal &c : cases) {
        // A fresh start for each case keeps the message and marks of the last refusal out of the
        // next one.
        SetUp();
        EXPECT_EQ(parse(c.words), c.code) << c.words[0] << " " << c.words.back();
        EXPECT_EQ(message(), c.message);
        TearDown();
    }
}

TEST_F(Parser, KeywordsIgnoreCaseAndValuesKeepIt)
{
    ASSERT_EQ(parse({"DISPLAY", "Dev=all"}), 0);
    int display = CliPresentCommand();
    // The result indexes the keyword table and is -1 when no command was given, so it is checked
    // before it is used.
    ASSERT_GE(display, 0);
    EXPECT_STREQ(CliKeywords()[display].name, "display");
    EXPECT_TRUE(CliOptionPresent(ZOPT_DEV));
    EXPECT_STREQ(ZarvomtOptText(ZOPT_DEV), "all");
    EXPECT_FALSE(CliOptionPresent(ZOPT_CLASS));
}

TEST_F(Parser, NothingAfterTheProgramIsAccepted)
{
    EXPECT_EQ(parse({}), 0);
    EXPECT_EQ(CliPresentCommand(), -1);
}

TEST_F(Parser, IntegersConvertStrictly)
{
    ASSERT_EQ(parse({"mask_index=-3", "port=0"}), 0);
    EXPECT_EQ(zarvomtOptionValues.number[ZOPT_MASK_INDEX], -3);
    // A value of 0 looks the same as one that was never given, so the mark is what tells that the
    // port was set.
    EXPECT_TRUE(CliOptionPresent(ZOPT_PORT));
}

TEST_F(Parser, HelpAnywhereSkipsWhatCannotBeResolved)
{
    for (const char *help : {"help", "-h", "HELP"}) {
        SetUp();
        // Without help this line would fail twice: "bogus" cannot be resolved and "dev" lacks its
        // value. Since "bogus" comes before the help word, the parser cannot simply stop at the
        // first bad word. "dev" is still marked, but has no text.
        EXPECT_EQ(parse({"bogus", "display", help, "dev"}), 0) << help;
        EXPECT_TRUE(CliOptionPresent(ZOPT_DEV));
        EXPECT_EQ(ZarvomtOptText(ZOPT_DEV), nullptr);
        TearDown();
    }
}

TEST_F(Parser, PortModeIsAFlagForDisplayAndAValueForSet)
{
    // One word stands for two options, a plain flag and one with a value, each with its own mark.
    // Callers have to query the one that fits the command.
    ASSERT_EQ(parse({"display", "port_mode"}), 0);
    EXPECT_TRUE(CliOptionPresent(ZOPT_PORT_MODE_FLAG));
    EXPECT_FALSE(CliOptionPresent(ZOPT_PORT_MODE));
    SetUp();
    ASSERT_EQ(parse({"set", "port_mode=standby"}), 0);
    EXPECT_FALSE(CliOptionPresent(ZOPT_PORT_MODE_FLAG));
    EXPECT_TRUE(CliOptionPresent(ZOPT_PORT_MODE));
    EXPECT_STREQ(ZarvomtOptText(ZOPT_PORT_MODE), "standby");
}

TEST_F(Parser, AnOptionalValueMayBeLeftOut)
{
    ASSERT_EQ(parse({"set", "autostandby"}), 0);
    EXPECT_TRUE(CliOptionPresent(ZOPT_AUTOSTANDBY));
    // The mark and the text are separate facts: an option given without its value is present but
    // has null text.
    EXPECT_EQ(ZarvomtOptText(ZOPT_AUTOSTANDBY), nullptr);
    SetUp();
    ASSERT_EQ(parse({"set", "autostandby=on"}), 0);
    EXPECT_STREQ(ZarvomtOptText(ZOPT_AUTOSTANDBY), "on");
}

TEST_F(Parser, ErrorsPrintInsteadWhenAsked)
{
    cliPrintErrors = 1;
    testing::internal::CaptureStderr();
    EXPECT_EQ(parse({"display", "bogus"}), 12);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "ERROR: Invalid option \"bogus\" - cannot resolve \n");
    EXPECT_EQ(CliParseError.recorded, 0);
}

TEST_F(Parser, ALongArgumentIsCutTo511Characters)
{
    EXPECT_EQ(parse({"display", std::string(2000, 'x')}), 12);
    // The limit covers the whole message. Its opening words and the quote take 23 characters, so
    // at most 488 of the 2000 letters remain.
    EXPECT_EQ(message().size(), 511u);
}

// A table of the other kinds, as another tool would use them.
TEST(SharedParser, ArgumentKindsTakeTheirValuesFromTheFollowingArguments)
{
    int32_t count = 0;
    char *name = nullptr, *words = nullptr, *maybe = nullptr;
    // The row with a null name ends the table. The marks are written into these rows, so the table
    // has to outlive the parse.
    CliKeyword table[] = {
        {"count", "-c", "Count", CLI_INT_ARG, &count, "    count <n>", 0, 0, 1},
        {"name", "", "Name", CLI_STRING_ARG, &name, "    name <text>", 0, 0, 2},
        {"words", "", "Words", CLI_WORDS_ARG, &words, "    words <text>...", 0, 0, 3},
        {"maybe", "", "Maybe", CLI_OPTIONAL_ARG, &maybe, "    maybe [<text>]", 0, 0, 4},
        {"run", "", "Run", CLI_COMMAND, nullptr, "", 0, 1, 0},
        {nullptr, nullptr, nullptr, 0, nullptr, nullptr, 0, 0, 0},
    };
    CliUseKeywords(table);
    cliPrintErrors = 0;
    memset(&CliParseError, 0, sizeof CliParseError);
    char *argv[] = {(char *)"tool", (char *)"run", (char *)"-c",    (char *)"-5",
                    (char *)"name", (char *)"n1",  (char *)"words", (char *)"a",
                    (char *)"b",    (char *)"c",   (char *)"maybe", (char *)"-x"};
    // Eleven of the twelve arguments are passed, which leaves "maybe" as the last one, without a
    // text. "-5" is accepted as the count despite its dash, and the word list stops at "maybe"
    // because that is a keyword.
    EXPECT_EQ(CliParseKeywords(11, argv), 0);
    EXPECT_EQ(count, -5);
    EXPECT_STREQ(name, "n1");
    EXPECT_STREQ(words, "a b c");
    EXPECT_EQ(table[3].present, 1);
    EXPECT_EQ(maybe, nullptr);
    free(name);
    free(words);
    // The parser does not clear the marks itself; a count still marked from the first line would
    // be taken for a duplicate.
    for (auto &e : table)
        e.present = 0;
    // "name" is a keyword, so it is not taken as the value of "count", which is then reported as
    // missing.
    char *bad[] = {(char *)"tool", (char *)"count", (char *)"name"};
    EXPECT_EQ(CliParseKeywords(3, bad), CLI_ERR_NO_VALUE);
    EXPECT_STREQ(CliParseError.message, "ERROR: <count> without a value. Should be:     count <n>\n");
    for (auto &e : table)
        e.present = 0;
    memset(&CliParseError, 0, sizeof CliParseError);
    char *nonInteger[] = {(char *)"tool", (char *)"count", (char *)"12a"};
    EXPECT_EQ(CliParseKeywords(3, nonInteger), CLI_ERR_NOT_INTEGER);
    EXPECT_STREQ(CliParseError.message, "ERROR: Non integer value (12a) supplied with count\n");
    cliPrintErrors = 1;
}

// A table built at run time, handed to the parser with the arguments.
TEST(SharedParser, ARunTimeTableTakesAssignmentsFlagsAndOptionalValues)
{
    // After "-maybe" a dash word is taken as the value if it is a number, as "-5" is. "-x" is left
    // to be matched as an option and fails, by which time "-maybe" is already marked.
    struct Case {
        std::vector<std::string> words;
        int code;
        int32_t level;     // -1: not set
        const char *maybe; // null: not set
        int maybePresent;
        const char *message;
    } cases[] = {
        {{"-level=3"}, 0, 3, nullptr, 0, ""},
        {{"-l=4"}, 0, 4, nullptr, 0, ""},
        {{"-maybe", "-5"}, 0, -1, "-5", 1, ""},
        {{"-maybe", "-x"},
         CLI_ERR_UNRESOLVED,
         -1,
         nullptr,
         1,
         "ERROR: Invalid option \"-x\" - cannot resolve \n"},
        {{"-q", "-q"}, CLI_ERR_DUPLICATE, -1, nullptr, 0, "ERROR: Quiet [-q] is used multiple times\n"},
        {{"-level=x"}, CLI_ERR_BAD_VALUE, -1, nullptr, 0, "ERROR: Invalid value specified with -level=x \n"},
        // The word list is empty; the dash token is then matched itself.
        {{"-words", "-zz"},
         CLI_ERR_UNRESOLVED,
         -1,
         nullptr,
         0,
         "ERROR: Invalid option \"-zz\" - cannot resolve \n"},
    };
    for (const Case &c : cases) {
        int32_t level = -1;
        char *maybe = nullptr, *words = nullptr;
        // Built anew for each case, so the marks start at zero and need no clearing.
        CliKeyword table[] = {
            {"-level", "-l", "Level", CLI_INT_VALUE, &level, "    -level=<n>", 0, 0, 1},
            {"-maybe", "", "Maybe", CLI_OPTIONAL_ARG, &maybe, "    -maybe [<text>]", 0, 0, 2},
            {"-q", "", "Quiet", CLI_FLAG, nullptr, "    -q", 0, 0, 3},
            {"-words", "", "Words", CLI_WORDS_ARG, &words, "    -words <text>...", 0, 0, 4},
            {nullptr, nullptr, nullptr, 0, nullptr, nullptr, 0, 0, 0},
        };
        std::vector<std::string> args{"tool"};
        args.insert(args.end(), c.words.begin(), c.words.end());
        std::vector<char *> argv;
        for (auto &a : args)
            argv.push_back(a.data());
        cliPrintErrors = 0;
        memset(&CliParseError, 0, sizeof CliParseError);
        EXPECT_EQ(CliParseOptions(static_cast<int>(argv.size()), argv.data(), table), c.code) << c.words[0];
        EXPECT_EQ(level, c.level) << c.words[0];
        // EXPECT_STREQ treats two null pointers as equal, so null can stand for "not set" in the
        // table.
        EXPECT_STREQ(maybe, c.maybe) << c.words[0];
        EXPECT_EQ(table[1].present, c.maybePresent) << c.words[0];
        EXPECT_STREQ(CliParseError.recorded ? CliParseError.message : "", c.message) << c.words[0];
        if (c.words[0] == "-words") {
            // An empty word list is stored as an empty string, not as null, even though the line
            // is refused afterwards.
            EXPECT_STREQ(words, "");
            EXPECT_EQ(table[3].present, 1);
        }
        // Values stored before a refusal stay with the caller, so they are freed on failed lines
        // as well.
        free(maybe);
        free(words);
        cliPrintErrors = 1;
    }
}

TEST(SharedParser, MatchingAndComparisonsFoldOnlyAToZ)
{
    CliKeyword table[] = {
        {"-level", "-l", "Level", CLI_INT_VALUE, nullptr, "", 0, 0, 1},
        {"-mod", "", "Module", CLI_STRING_ARG, nullptr, "", 0, 0, 2},
        {nullptr, nullptr, nullptr, 0, nullptr, nullptr, 0, 0, 0},
    };
    CliUseKeywords(table);
    // How a token matches depends on the kind of the keyword. "-level" takes its value after "=",
    // so "-l=2" matches; "-mod" takes the next argument, so "-mod=x" does not. Shortened names
    // match neither.
    struct Match {
        const char *token;
        int index;
        int yes;
    } matches[] = {{"-LEVEL", 0, 1}, {"-l=2", 0, 1},   {"-lev=2", 0, 0}, {"-levelx=2", 0, 0},
                   {"-MOD", 1, 1},   {"-mod=x", 1, 0}, {"-m", 1, 0}};
    for (const Match &m : matches)
        EXPECT_EQ(CliMatchOption(m.token, m.index), m.yes) << m.token;
    const char *same = "abc";
    // Just the sign of the result is compared here. Null sorts before any text, a length of 0
    // makes two texts equal, and "ABC" against "abd" is equal over two characters but less over
    // nine.
    struct Compare {
        const char *a, *b;
        size_t n;
        int sign;
    } compares[] = {{same, same, 9, 0},   {"ABC", "abd", 9, -1}, {"ABC", "abd", 2, 0}, {nullptr, "a", 9, -1},
                    {"a", nullptr, 9, 1}, {"x", "y", 0, 0},      {"a", "ab", 9, -1},   {"[", "a", 9, -6}};
    for (const Compare &c : compares) {
        int d = CliStrNICmp(c.a, c.b, c.n);
        EXPECT_EQ(c.sign == 0 ? d == 0 : c.sign < 0 ? d < 0 : d > 0, true) << (c.a ? c.a : "null");
    }
    EXPECT_EQ(CliStrNICmp("[", "a", 1), '[' - 'a'); // only A-Z fold: "[" is not "{"
    EXPECT_EQ(CliStrICmp("Mpx", "MPX"), 0);
    EXPECT_LT(CliStrICmp("mp", "mpx"), 0);
    char *tokens[] = {(char *)"a", (char *)"b", (char *)"-mod", (char *)"c"};
    char *joined = nullptr;
    int last = -1;
    // Joining starts at index 0 and stops before "-mod", so the last index is 1.
    EXPECT_EQ(CliJoinValueWords(tokens, 4, 0, &joined, &last), 0);
    EXPECT_STREQ(joined, "a b");
    EXPECT_EQ(last, 1);
    free(joined);
    // Starting on an option joins nothing, yet the last index is the start, 2. The empty text, not
    // the index, shows that no word was taken.
    EXPECT_EQ(CliJoinValueWords(tokens, 4, 2, &joined, &last), 0);
    EXPECT_STREQ(joined, "");
    EXPECT_EQ(last, 2);
    free(joined);
}

TEST(AgingPeriod, DaysAndHoursWithinTheirBounds)
{
    // A bare number means days and an "h" in either case means hours. 24854 days are 596496 hours
    // and pass; 24855 days are 596520 hours, refused in both forms, so the limit is 596519 hours.
    // Out of range gives 13, and text of the wrong form gives 9.
    struct Case {
        const char *text;
        int result;
        int32_t hours;
    } cases[] = {
        {"2", 0, 48},     {"5h", 0, 5},           {"7H", 0, 7},       {"24854", 0, 596496},
        {"24855", 13, 0}, {"596519h", 0, 596519}, {"596520h", 13, 0}, {"-1", 13, 0},
        {"", 9, 0},       {"3d", 9, 0},           {"h", 9, 0},        {"99999999999", 13, 0},
    };
    for (const Case &c : cases) {
        int32_t hours = 0;
        EXPECT_EQ(CliParseAgingPeriod(c.text, &hours), c.result) << c.text;
        if (c.result == 0) {
            EXPECT_EQ(hours, c.hours) << c.text;
        }
    }
    // A null text is refused as badly formed, and the null result pointer does no harm on that
    // path.
    EXPECT_EQ(CliParseAgingPeriod(nullptr, nullptr), 9);
}

} // namespace
} // namespace cli_parse_test
