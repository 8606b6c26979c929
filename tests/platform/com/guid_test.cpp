// GUID text form both ways.
#include "qvcom/guid.h"

#include "qvcom/unknwn.h"

#include <gtest/gtest.h>

#include <string>

namespace guid_test
{

// Converts one GUID to its braced text and back, then checks what is refused. The text is 38
// characters, 32 digits, four hyphens and two braces, so a buffer needs 39 with the terminator,
// and that count is also the return value.
const GUID kAdmin = {0x64335500, 0x512B, 0x4CCB, {0x9C, 0x98, 0x15, 0x34, 0x45, 0x1B, 0x37, 0xA9}};

TEST(Guid, RoundTripsThroughTheBracedForm)
{
    OLECHAR text[39];
    ASSERT_EQ(StringFromGUID2(kAdmin, text, 39), 39);
    EXPECT_EQ(std::u16string(text), u"{64335500-512B-4CCB-9C98-1534451B37A9}");
    GUID back{};
    ASSERT_EQ(CLSIDFromString(text, &back), S_OK);
    EXPECT_TRUE(IsEqualGUID(back, kAdmin));
    // Lower-case digits are read too, though writing gives upper case.
    ASSERT_EQ(CLSIDFromString(u"{64335500-512b-4ccb-9c98-1534451b37a9}", &back), S_OK);
    EXPECT_TRUE(IsEqualGUID(back, kAdmin));
    ASSERT_EQ(StringFromGUID2(IID_IUnknown, text, 39), 39);
    EXPECT_EQ(std::u16string(text), u"{00000000-0000-0000-C000-000000000046}");
}

TEST(Guid, TooSmallABufferWritesNothing)
{
    // One short of 39: the text would fit but its terminator would not.
    OLECHAR text[38] = {u'z'};
    EXPECT_EQ(StringFromGUID2(kAdmin, text, 38), 0);
    EXPECT_EQ(text[0], u'z');
}

TEST(Guid, RefusesEveryOtherForm)
{
    const char16_t *bad[] = {
        u"",
        u"64335500-512B-4CCB-9C98-1534451B37A9",
        u"{64335500-512B-4CCB-9C98-1534451B37A9",
        u"{64335500-512B-4CCB-9C98-1534451B37A9}x",
        u"{64335500-512B-4CCB-9C981534451B37A9}",
        u"{6433550G-512B-4CCB-9C98-1534451B37A9}",
        u"{64335500-512B-4CCB-9C98-1534451B37A}",
        u"Qvadminsvr.ZarvoAdmin",
    };
    for (const char16_t *text : bad) {
        // Starts as a real GUID so that the check shows a failed parse resets it to GUID_NULL.
        GUID guid = kAdmin;
        EXPECT_EQ(CLSIDFromString(text, &guid), CO_E_CLASSSTRING);
        EXPECT_TRUE(IsEqualGUID(guid, GUID_NULL));
    }
    GUID guid{};
    EXPECT_EQ(CLSIDFromString(nullptr, &guid), E_INVALIDARG);
    EXPECT_EQ(CLSIDFromString(u"{64335500-512B-4CCB-9C98-1534451B37A9}", nullptr), E_INVALIDARG);
}

} // namespace guid_test
