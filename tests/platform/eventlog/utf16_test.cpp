/*
 * Checks conversion between UTF-16 and UTF-8 in both directions, first on well-formed text and
 * then on malformed input, which must turn into U+FFFD without disturbing its neighbours.
 */
#include "qv/eventlog/utf16.h"

#include <gtest/gtest.h>

namespace qv::eventlog
{
namespace
{

TEST(Utf16, RoundTripsEveryPlane)
{
    // The last character lies beyond U+FFFF, so it is a surrogate pair in UTF-16 and four bytes in
    // UTF-8.
    std::u16string wide = u"Disk \u00e9\u4e2d \U0001F600 end";
    std::string narrow = utf16_to_utf8(wide);
    EXPECT_EQ(narrow, "Disk \xc3\xa9\xe4\xb8\xad \xf0\x9f\x98\x80 end");
    EXPECT_EQ(utf8_to_utf16(narrow), wide);
}

TEST(Utf16, MalformedInputBecomesReplacement)
{
    // Each unpaired surrogate, high or low, becomes one U+FFFD (EF BF BD).
    struct Case {
        std::u16string wide;
        std::string narrow;
    } cases[] = {
        {std::u16string(u"a") + char16_t(0xD800) + u"b", "a\xef\xbf\xbd"
                                                         "b"},
        {std::u16string(1, char16_t(0xDC00)), "\xef\xbf\xbd"},
        {std::u16string(u"x") + char16_t(0xD83D), "x\xef\xbf\xbd"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(utf16_to_utf8(c.wide), c.narrow);

    // Each rejected byte yields its own U+FFFD: the three bytes of an encoded surrogate give
    // three, and E4 B8 before "x" gives two, with the "x" kept.
    struct Back {
        std::string narrow;
        std::u16string wide;
    } backs[] = {
        {"\xff"
         "a",
         u"\ufffd"
         "a"},
        {"\xc3", u"\ufffd"},                     // truncated
        {"\xc0\xaf", u"\ufffd\ufffd"},           // overlong
        {"\xed\xa0\x80", u"\ufffd\ufffd\ufffd"}, // encoded surrogate
        {"\xe4\xb8"
         "x",
         u"\ufffd\ufffd"
         "x"}, // bad continuation
    };
    for (const Back &b : backs)
        EXPECT_EQ(utf8_to_utf16(b.narrow), b.wide) << b.narrow;
}

} // namespace
} // namespace qv::eventlog
