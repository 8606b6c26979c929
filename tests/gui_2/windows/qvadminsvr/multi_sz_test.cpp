/*
 * Checks length and in-place removal on lists of NUL-terminated strings closed by one more NUL.
 */
#include "multi_sz.h"

#include <gtest/gtest.h>

#include <string>

namespace multi_sz_test
{

TEST(MultiSz, LengthAndRemovalIgnoringCase)
{
    struct Case {
        std::string list; // with its NULs
        const char *name;
        uint32_t removed;
        std::string after;
    };
    using namespace std::string_literals;
    // The s suffix keeps the embedded NULs, which a plain literal conversion would stop at. An
    // empty list is a single NUL of length 1.
    const Case cases[] = {
        {"\0"s, "OxavBase", 0, "\0"s},
        {"oxavbase\0OXAVBASE\0OxavBase\0\0"s, "OxavBase", 3, "\0"s},   // every entry
        {"a\0OxavBase\0oxavbase\0b\0\0"s, "OxavBase", 2, "a\0b\0\0"s}, // neighbours both go
        {"OxavBaseX\0xOxavBase\0Oxav\0\0"s, "OxavBase", 0,
         "OxavBaseX\0xOxavBase\0Oxav\0\0"s},                 // only whole entries
        {"a\0b\0OxavBase\0\0"s, "oxavbase", 1, "a\0b\0\0"s}, // the last keeps the ending NUL
    };
    for (const Case &c : cases) {
        std::string list = c.list;
        EXPECT_EQ(MultiSzTotalLength(list.data()), c.list.size()) << c.list;
        uint64_t length = 0;
        // The reported length includes the closing NUL: removing the last entry of the final case
        // goes from 14 bytes to 5.
        EXPECT_EQ(MultiSzRemoveNoCase(c.name, list.data(), &length), c.removed);
        EXPECT_EQ(length, c.after.size());
        EXPECT_EQ(list.substr(0, length), c.after);
    }
}

} // namespace multi_sz_test
