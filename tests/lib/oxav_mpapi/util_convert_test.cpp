// The strict string to integer conversion and the hex dump's layout.
#include "oxav_mpapi/oxav_util.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace util_convert_test
{

namespace
{

TEST(OxavUtilStrToInt, AcceptsDecimalTextOnly)
{
    // The value counts for accepted texts alone. Two rows are easy to get wrong: a lone "-" is
    // accepted as 0, and "-2147483649", one below the smallest 32-bit number, is a range error
    // rather than an invalid text.
    struct Case {
        const char *text;
        int result;
        int32_t value;
    } cases[] = {
        {"", OXAV_STRTOINT_INVALID, 0},
        {"1-2", OXAV_STRTOINT_INVALID, 0},
        {"12a", OXAV_STRTOINT_INVALID, 0},
        {" 1", OXAV_STRTOINT_INVALID, 0},
        {"99999999999", OXAV_STRTOINT_RANGE, 0},
        {"-2147483649", OXAV_STRTOINT_RANGE, 0},
        {"2147483647", OXAV_STRTOINT_OK, 2147483647},
        {"-17", OXAV_STRTOINT_OK, -17},
        {"-", OXAV_STRTOINT_OK, 0},
        {"007", OXAV_STRTOINT_OK, 7},
    };
    for (const Case &c : cases) {
        // The odd starting value shows that a refused text leaves the caller's variable untouched.
        int32_t v = 12345;
        EXPECT_EQ(OxavUtilStrToInt(c.text, &v), c.result) << c.text;
        if (c.result == OXAV_STRTOINT_OK)
            EXPECT_EQ(v, c.value) << c.text;
        else
            EXPECT_EQ(v, 12345) << c.text;
    }
}

// Runs the dump into a memory stream and returns its text, passing the function's result through
// result.
std::string dump(const std::string &bytes, int characters, const OxavHexDumpOptions *options, int *result)
{
    char *text = nullptr;
    size_t size = 0;
    FILE *out = open_memstream(&text, &size);
    *result = OxavUtilHexDump(bytes.data(), bytes.size(), out, characters, options);
    // Closing flushes the stream and settles text and size, so it has to come before they are
    // read. The buffer is then the caller's to free.
    fclose(out);
    std::string s(text, size);
    free(text);
    return s;
}

TEST(OxavUtilHexDump, FiveBytesGiveThreeWordsTheLastWithHighByteZero)
{
    int r;
    // Words are read low byte first: A (41) and B (42) print as 4241, and the lone E is padded to
    // 0045.
    EXPECT_EQ(dump("ABCDE", 0, nullptr, &r), "0000000 4241 4443 0045 \n");
    EXPECT_EQ(r, 0);
    EXPECT_EQ(dump("ABCDE", 1, nullptr, &r), "0000000 4241 4443 0045 \n"
                                             "        "
                                             " A B  C D  E . \n");
}

TEST(OxavUtilHexDump, OptionsGiveThePrefixAndMayDropTheOffsets)
{
    OxavHexDumpOptions options{sizeof(OxavHexDumpOptions), "> ", 0};
    int r;
    // Seventeen bytes fill one line of eight words and carry a single byte, 0001, to a second
    // line, which shows the prefix repeated per line.
    std::string seventeen(17, '\x01');
    EXPECT_EQ(dump(seventeen, 0, &options, &r), "> 0101 0101 0101 0101 0101 0101 0101 0101 \n> 0001 \n");
    // A wrong structure size is refused before anything is written, unlike empty input, which also
    // writes nothing but succeeds.
    options.size = 23;
    EXPECT_EQ(dump("A", 0, &options, &r), "");
    EXPECT_EQ(r, 0x0EBAD001);
    EXPECT_EQ(dump("", 0, nullptr, &r), "");
    EXPECT_EQ(r, 0);
}

} // namespace
} // namespace util_convert_test
