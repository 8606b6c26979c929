// The yes/no question: each offer with its default, answers in any case, a
// line that asks again, and the end of input answering no.
#include "mig_cli.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <unistd.h>

namespace cli_prompt_test
{

namespace
{

// Answers `input` on standard input; the printed offers come back in *out.
int Ask(const std::string &input, int kind, std::string *out)
{
    char path[] = "/tmp/qv-prompt-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0 || write(fd, input.data(), input.size()) != static_cast<ssize_t>(input.size()))
        return -1;
    close(fd);
    fflush(stdin);
    if (!freopen(path, "r", stdin))
        return -1;
    testing::internal::CaptureStdout();
    int answer = CliPromptYesNo(nullptr, kind);
    *out = testing::internal::GetCapturedStdout();
    unlink(path);
    return answer;
}

TEST(CliPromptYesNo, AnswersByTheTableOfReplies)
{
    struct Case {
        std::string input;
        int kind;
        int answer;
        std::string out;
    };
    const std::string yesDefault = " [yes]/no: ";
    const Case cases[] = {
        {"\n", CLI_PROMPT_DEFAULT_YES, 1, yesDefault},
        {"\n", CLI_PROMPT_DEFAULT_NO, 0, " yes/[no]: "},
        {"\nYes\n", CLI_PROMPT_NO_DEFAULT, 1, " yes/no:  yes/no: "},
        {"Y\r\n", CLI_PROMPT_DEFAULT_NO, 1, " yes/[no]: "},
        {"nO\n", CLI_PROMPT_DEFAULT_YES, 0, yesDefault},
        {"n\n", CLI_PROMPT_DEFAULT_YES, 0, yesDefault},
        {"maybe\nyes\n", CLI_PROMPT_DEFAULT_YES, 1, yesDefault + yesDefault},
        {std::string(100, 'y') + "\nno\n", CLI_PROMPT_DEFAULT_YES, 0, yesDefault + yesDefault},
        {"", CLI_PROMPT_DEFAULT_YES, 0, yesDefault},
        {"what\n", CLI_PROMPT_DEFAULT_YES, 0, yesDefault + yesDefault},
        {"yes", CLI_PROMPT_DEFAULT_NO, 1, " yes/[no]: "},
    };
    for (const Case &c : cases) {
        std::string out;
        EXPECT_EQ(Ask(c.input, c.kind, &out), c.answer) << c.input;
        EXPECT_EQ(out, c.out) << c.input;
    }
}

} // namespace

} // namespace cli_prompt_test
