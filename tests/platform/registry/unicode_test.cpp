/*
 * Checks the conversions between UTF-8 and UTF-16, the case folding and the byte layouts of
 * registry strings. The plain conversions put a replacement character where input is malformed,
 * while the strict ones return false, so both kinds run over the same inputs. Expected values are
 * written as escapes or bytes, which keeps them independent of the source file's encoding.
 */
#include "qv/regstring.h"

#include <gtest/gtest.h>

using namespace qv::reg;

TEST(RegistryUnicode, ConvertsBothWaysExactly)
{
    struct Case {
        std::string utf8;
        std::u16string utf16;
    } cases[] = {
        {"", u""},
        {"Quorvanel", u"Quorvanel"},
        {"\xC3\xA9t\xC3\xA9", u"\u00E9t\u00E9"},
        {"\xE2\x82\xAC", u"\u20AC"},
        {"\xF0\x9F\x98\x80", u"\U0001F600"}, // a surrogate pair
    };
    for (const auto &c : cases) {
        EXPECT_EQ(to_utf16(c.utf8), c.utf16);
        EXPECT_EQ(to_utf8(c.utf16), c.utf8);
        std::string narrow;
        std::u16string wide;
        EXPECT_TRUE(to_utf8_strict(c.utf16, narrow));
        EXPECT_TRUE(to_utf16_strict(c.utf8, wide));
        EXPECT_EQ(narrow, c.utf8);
        EXPECT_EQ(wide, c.utf16);
        // The lengths count code units of the other encoding, not characters: U+1F600 is four
        // UTF-8 bytes but two UTF-16 units.
        EXPECT_EQ(utf16_length(c.utf8), c.utf16.size());
        EXPECT_EQ(utf8_length(c.utf16), c.utf8.size());
    }
}

TEST(RegistryUnicode, MalformedInputIsReplacedOrRefused)
{
    const std::u16string lone_high(1, char16_t(0xD800)), lone_low(1, char16_t(0xDC00));
    // In order: a lead byte with nothing after it, an overlong zero, an encoded surrogate, a value
    // above U+10FFFF, a lone continuation byte, and a byte that UTF-8 does not use.
    const char *bad_utf8[] = {"\xC3", "\xC0\x80", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\x80", "\xFF"};
    for (const char *s : bad_utf8) {
        std::u16string out = u"kept";
        EXPECT_FALSE(to_utf16_strict(s, out)) << s;
        // A refused conversion must leave the caller's string as it was.
        EXPECT_EQ(out, u"kept");
        EXPECT_EQ(to_utf16(s).front(), u'\uFFFD');
    }
    for (const auto &s : {lone_high, lone_low, lone_high + u"x"}) {
        std::string out = "kept";
        EXPECT_FALSE(to_utf8_strict(s, out));
        EXPECT_EQ(out, "kept");
        // These three bytes are U+FFFD in UTF-8. Just the start is compared because the last input
        // has an "x" after its lone surrogate.
        EXPECT_EQ(to_utf8(s).substr(0, 3), "\xEF\xBF\xBD");
    }
}

TEST(RegistryUnicode, UpcaseFoldsTheCommonAlphabets)
{
    // Less obvious rows: U+00FF has its capital outside Latin-1, U+00F7 is a division sign among
    // the small letters and stays, and U+03C2, the final sigma, shares its capital with the
    // ordinary sigma.
    struct Case {
        char16_t lower, upper;
    } cases[] = {
        {u'a', u'A'},           {u'z', u'Z'},           {u'A', u'A'},           {u'0', u'0'},
        {u'\u00E9', u'\u00C9'}, {u'\u00FF', u'\u0178'}, {u'\u00F7', u'\u00F7'}, {u'\u0101', u'\u0100'},
        {u'\u013A', u'\u0139'}, {u'\u03B1', u'\u0391'}, {u'\u03C2', u'\u03A3'}, {u'\u0436', u'\u0416'},
        {u'\u0451', u'\u0401'}, {u'\uFF41', u'\uFF21'}, {u'\u4E2D', u'\u4E2D'},
    };
    for (const auto &c : cases)
        EXPECT_EQ(upcase(c.lower), c.upper) << int(c.lower);
    EXPECT_EQ(fold_name("Software\\Oxa"), "SOFTWARE\\OXA");
    EXPECT_EQ(fold_name("\xC3\xA9t\xC3\xA9"), "\xC3\x89T\xC3\x89");
}

TEST(RegistryUnicode, StringDataLayouts)
{
    auto sz = sz_data("ab");
    EXPECT_EQ(sz, (std::vector<uint8_t>{'a', 0, 'b', 0, 0, 0}));
    EXPECT_EQ(sz_from_data(sz), "ab");
    EXPECT_EQ(sz_from_data(std::vector<uint8_t>{'a', 0, 'b'}), "a"); // odd trailing byte dropped

    // Little-endian units, a zero unit after each string and one more for the list: 4 + 6 + 2 = 12
    // bytes.
    auto multi = multi_sz_data({"x", "yz"});
    EXPECT_EQ(multi, (std::vector<uint8_t>{'x', 0, 0, 0, 'y', 0, 'z', 0, 0, 0, 0, 0}));
    EXPECT_EQ(multi_sz_from_data(multi), (std::vector<std::string>{"x", "yz"}));
    // A list without its final terminator still reads; an empty string ends it.
    EXPECT_EQ(multi_sz_from_data(std::vector<uint8_t>{'x', 0, 0, 0, 'y', 0}),
              (std::vector<std::string>{"x", "y"}));
    EXPECT_EQ(multi_sz_from_data(std::vector<uint8_t>{'x', 0, 0, 0, 0, 0, 'y', 0}),
              std::vector<std::string>{"x"});
}
