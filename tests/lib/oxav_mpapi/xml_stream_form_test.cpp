// The stream forms and the base64 coder.
#include "oxav_mpapi/qvxml.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace xml_stream_form_test
{

namespace
{

// Checks how text is sized for the numbered stream forms and how bytes go through the base64 coder
// and back. The size tests call the functions directly, while encode() and decode() wrap the coder
// with local buffers and build their result from the returned count, so a wrong count shows as
// wrong text. A count of 0 is how both directions report failure.
TEST(QvXmlStreamSizes, EncodedAndDecodedSizesByForm)
{
    EXPECT_EQ(QvXmlStreamEncodedSize("abc", 0), 4u);
    EXPECT_EQ(QvXmlStreamEncodedSize("abc", 1), 13u);
    EXPECT_EQ(QvXmlStreamEncodedSize("abc", 2), 88u);
    EXPECT_EQ(QvXmlStreamEncodedSize("abc", 3), 0u);
    EXPECT_EQ(QvXmlStreamEncodedSize("", 0), 0u);
    int form = -1;
    // The characters after the five-character mark are read as hexadecimal: 1f4 is 500.
    EXPECT_EQ(QvXmlStreamDecodedSize(";*@%(1f4", &form), 500u);
    EXPECT_EQ(form, 2);
    EXPECT_EQ(QvXmlStreamDecodedSize(";*@%)abcdefgh", &form), 11u);
    EXPECT_EQ(form, 1);
    EXPECT_EQ(QvXmlStreamDecodedSize("ab", &form), 3u);
    EXPECT_EQ(form, 0);
    // The preset 7 shows that a text giving size 0 leaves the form untouched.
    form = 7;
    EXPECT_EQ(QvXmlStreamDecodedSize("a", &form), 0u);
    EXPECT_EQ(form, 7);
}

std::string encode(const std::string &bytes)
{
    char text[64];
    size_t n = OxavUtilUcharToBase64(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size(), text,
                                     sizeof text);
    return std::string(text, n);
}

// The room must not exceed 64, the size of the local array.
std::string decode(const std::string &text, size_t room = 64, size_t *n = nullptr)
{
    uint8_t bytes[64];
    size_t got = OxavUtilBase64ToUchar(text.data(), text.size(), bytes, room);
    if (n)
        *n = got;
    return std::string(reinterpret_cast<char *>(bytes), got);
}

TEST(OxavUtilBase64, FollowsRfc4648WithPaddingBothWays)
{
    EXPECT_EQ(encode("f"), "Zg==");
    EXPECT_EQ(encode("fo"), "Zm8=");
    EXPECT_EQ(encode("foo"), "Zm9v");
    EXPECT_EQ(encode("foobar"), "Zm9vYmFy");
    EXPECT_EQ(decode("Zg=="), "f");
    EXPECT_EQ(decode("Zm8="), "fo");
    EXPECT_EQ(decode("Zm9v YmFy"), "foobar"); // a blank is skipped
    size_t n = 9;
    decode("Zm9", 64, &n);
    EXPECT_EQ(n, 0u); // three characters without padding give nothing
}

TEST(OxavUtilBase64, ShortBuffersFailAndAreEmptied)
{
    char text[4] = "xyz";
    EXPECT_EQ(OxavUtilUcharToBase64(reinterpret_cast<const uint8_t *>("foo"), 3, text, 6), 0u);
    EXPECT_STREQ(text, "");
    EXPECT_EQ(OxavUtilUcharToBase64(reinterpret_cast<const uint8_t *>("foo"), 0, text, 4), 0u);
    size_t n = 9;
    // Eight characters without padding decode to six bytes, one more than the room of 5.
    decode("Zm9vYmFy", 5, &n);
    EXPECT_EQ(n, 0u);
    decode("Zg==", 1, &n); // padding lowers the need to what fits
    EXPECT_EQ(n, 1u);
}

} // namespace
} // namespace xml_stream_form_test
