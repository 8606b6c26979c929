// The HP families: HSx controller ports, HP XP serials and ports of the
// "OPEN-" and HSV models.
#include "lam_fixture.h"

namespace
{

using namespace lamtest;

TEST(HpHsx, ThePortShowsControllerBit2AndPortBit0)
{
    int state = 1;
    // Bit 2 picks B over A and bit 0 is the port number. 13 is 1101 in binary, so B 1; 5 is 0101
    // and gives the same, as bit 3 has no effect.
    struct Case {
        uint8_t nibble;
        const char *port;
    } cases[] = {{9, "A 1"}, {13, "B 1"}, {8, "A 0"}, {12, "B 0"}, {5, "B 1"}, {0, "A 0"}};
    Bytes r = Record("HP", "HSV110");
    // The eight serial bytes at 130 to 137 are shown as 16 hex digits.
    for (int i = 0; i < 8; i++)
        r[130 + i] = static_cast<uint8_t>(0x10 + i);
    for (const Case &c : cases) {
        // The upper four bits are all set to show that they are masked off before the port is
        // named and stored.
        r[145] = static_cast<uint8_t>(0xF0 | c.nibble);
        LamDeviceInfo info;
        LamDeviceInfoStrings text;
        uint32_t s = 7;
        ASSERT_EQ(LamHphsxOps.GetDeviceInfoStrings(&state, r.data(), &info, &text, &s), 0);
        EXPECT_STREQ(text.port, c.port) << int(c.nibble);
        EXPECT_EQ(info.port[0], c.nibble);
    }
    LamDeviceInfoStrings text;
    // Both the info block and the status pointer may be null.
    ASSERT_EQ(LamHphsxOps.GetDeviceInfoStrings(&state, r.data(), nullptr, &text, nullptr), 0);
    EXPECT_STREQ(text.arraySerial, "1011121314151617");
}

TEST(HpHsx, TheDeviceGivesSerialAndVolumeIdentifier)
{
    LamDevice device;
    int state = 1;
    device.pages[kStandard] = Record("HP", "HSV110");
    device.pages[0x80] = {0, 0x80, 0, 10, 'P', '8', '3', '9', '8', 'A', 'B', 'C', 'D', 'E'};
    // Built by hand with its length and designator header left zero. The 16-byte identifier begins
    // at byte 8 and is still taken.
    Bytes p83(24, 0);
    p83[1] = 0x83;
    for (int i = 0; i < 16; i++)
        p83[8 + i] = static_cast<uint8_t>(0x50 + i);
    device.pages[0x83] = p83;
    // Filled with 0x77 and not zero, so that bytes the call fails to set would show.
    Bytes r(LAM_INQUIRY_BYTES, 0x77);
    uint32_t s = 7;
    ASSERT_EQ(LamHphsxOps.GetInquiryData(&state, kDevice, r.data(), &s), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(&r[150]), 10), "P8398ABCDE");
    OxsDevIdUnion id;
    ASSERT_EQ(LamHphsxOps.GetExtensionData(&state, r.data(), &id, &s), 0);
    EXPECT_STREQ(id.owner, "Mpap");
    EXPECT_EQ(id.kind, 9u);
    // The last identifier byte, 0x50 + 15, shows that all 16 were copied.
    EXPECT_EQ(id.value[15], 0x5F);
}

TEST(HpXp, OpenModelsShowDecimalSerialsAndTheirPortCharacters)
{
    LamDevice device;
    int state = 1;
    Bytes standard = Record("HP", "OPEN-V");
    memcpy(&standard[36], "04501A2B", 8);
    device.pages[kStandard] = standard;
    // The text is 8 + 8 + 4 characters, 20 in all. The port bytes are already characters and
    // appear unchanged as 1C.
    Bytes p83 =
        Page(0x83, {Designator(2, 0, 0, Text("HP      OPEN-V  1A2B")), Designator(1, 1, 4, Bytes{'1', 'C'})});
    device.pages[0x83] = p83;
    device.pages[0x80] = {0, 0x80, 0, 6, '4', '0', '1', 'A', '2', 'B'};
    Bytes r(LAM_INQUIRY_BYTES, 0);
    uint32_t s = 7;
    ASSERT_EQ(LamHpxpOps.GetInquiryData(&state, kDevice, r.data(), &s), 0);
    LamDeviceInfoStrings text;
    ASSERT_EQ(LamHpxpOps.GetDeviceInfoStrings(&state, r.data(), nullptr, &text, &s), 0);
    EXPECT_STREQ(text.arraySerial, "6699");
    EXPECT_STREQ(text.port, "1C");
    EXPECT_STREQ(text.volumeId, "HP      OPEN-V  1A2B");
    OxsDevIdUnion id;
    ASSERT_EQ(LamHpxpOps.GetExtensionData(&state, r.data(), &id, &s), 0);
    // Kind 6 puts a 4-byte tag in front of the 20 characters, so the text starts at value + 4.
    EXPECT_EQ(id.kind, 6u);
    uint32_t tag;
    memcpy(&tag, id.value, 4);
    EXPECT_EQ(tag, 0x6E300000u);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(id.value + 4), 20), "HP      OPEN-V  1A2B");
    // The first designator must be the 20-character one.
    device.pages[0x83] = Page(0x83, {Designator(1, 0, 3, Bytes(16, 1))});
    EXPECT_EQ(LamHpxpOps.GetInquiryData(&state, kDevice, r.data(), &s), 1);
    EXPECT_EQ(s, 0x0EBAD000u);
}

TEST(HpXp, HsvModelsTakeControllerAndPortFromByte185)
{
    int state = 1;
    Bytes r = Record("HP", "HSV450");
    memcpy(&r[154], "SERIALHSV4500001", 16);
    // The character is a hex digit: bit 2 picks the controller and the low two bits the port. C is
    // 1100, so B 0; 5 is 0101, so B 1; 2 and A are 0010 and 1010, both A 2.
    struct Case {
        uint8_t c;
        const char *port;
    } cases[] = {{'C', "B 0"}, {'5', "B 1"}, {'2', "A 2"}, {'A', "A 2"}};
    for (const Case &c : cases) {
        r[185] = c.c;
        LamDeviceInfoStrings text;
        uint32_t s = 7;
        ASSERT_EQ(LamHpxpOps.GetDeviceInfoStrings(&state, r.data(), nullptr, &text, &s), 0);
        EXPECT_STREQ(text.port, c.port) << c.c;
        EXPECT_STREQ(text.arraySerial, "SERIALHSV4500001");
    }
    // An OPEN- record with no page data in it is refused, although an HSV record built by hand is
    // accepted.
    Bytes other = Record("HP", "OPEN-V");
    LamDeviceInfoStrings text;
    uint32_t s = 0;
    EXPECT_EQ(LamHpxpOps.GetDeviceInfoStrings(&state, other.data(), nullptr, &text, &s), -2);
    EXPECT_EQ(s, 0x0EBAD000u);
}

} // namespace
