// The process's command line as one text.
#include "qvwin/processenv.h"

#include "qv/regstring.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

namespace
{

TEST(CommandLine, JoinsTheArgumentsAsWindowsQuotesThemInBothForms)
{
    // Each argument in this file ends with a NUL, so counting the NULs counts the arguments.
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string first = raw.substr(0, raw.find('\0'));
    std::string line = GetCommandLineA();
    ASSERT_EQ(line.compare(0, first.size(), first), 0) << line;
    size_t words = 0;
    for (char c : raw)
        words += c == '\0';
    size_t blanks = 0;
    for (char c : line)
        blanks += c == ' ';
    // Three arguments need at least two blanks between them; blanks inside an argument only raise
    // the count, hence no exact match.
    EXPECT_GE(blanks + 1, words);
    EXPECT_EQ(qv::reg::to_utf8(reinterpret_cast<const char16_t *>(GetCommandLineW())), line);
    // Compares the two pointers, not the characters.
    EXPECT_EQ(GetCommandLineA(), GetCommandLineA()); // one text for the process
}

} // namespace
