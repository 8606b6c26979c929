// The Hitachi family: serials and port names of the "OPEN-" models and the
// DF600F.
#include "lam_fixture.h"

namespace
{

using namespace lamtest;

TEST(Hitachi, OpenPortsUseTheirLetterTablesOrNA)
{
    LamDevice device;
    int state = 1;
    Bytes standard = Record("HITACHI", "OPEN-V");
    // The last four characters are the serial in hex: 1A2B is 6699, the decimal text expected
    // below.
    memcpy(&standard[36], "04011A2B", 8);
    device.pages[kStandard] = standard;
    device.pages[0x80] = {0, 0x80, 0, 4, '1', 'A', '2', 'B'};
    // The two bytes of the port designator choose the name. A first byte of 21 and a second of 3
    // still have one; the last two rows go one past these, to 22 and 4, and give N/A.
    struct Case {
        uint8_t p1, p0;
        const char *port;
    } cases[] = {{5, 2, "2G"}, {0, 0, "1A"}, {21, 3, "6H"}, {22, 0, "N/A"}, {0, 4, "N/A"}};
    for (const Case &c : cases) {
        device.pages[0x83] = Page(0x83, {Designator(2, 0, 1, Text("HITACHI R5001A2B0042")),
                                         Designator(1, 1, 4, Bytes{c.p1, c.p0})});
        Bytes r(LAM_INQUIRY_BYTES, 0);
        uint32_t s = 7;
        ASSERT_EQ(LamHitachiOps.GetInquiryData(&state, kDevice, r.data(), &s), 0);
        LamDeviceInfoStrings text;
        ASSERT_EQ(LamHitachiOps.GetDeviceInfoStrings(&state, r.data(), nullptr, &text, &s), 0);
        EXPECT_STREQ(text.port, c.port) << int(c.p1) << " " << int(c.p0);
        EXPECT_STREQ(text.arraySerial, "6699");
        EXPECT_STREQ(text.volumeId, "HITACHI R5001A2B0042");
        OxsDevIdUnion id;
        ASSERT_EQ(LamHitachiOps.GetExtensionData(&state, r.data(), &id, &s), 0);
        EXPECT_EQ(id.kind, 7u);
        // The identity is the designator's 20 characters as they are, so the text is built with an
        // explicit length.
        EXPECT_EQ(std::string(reinterpret_cast<char *>(id.value), 20), "HITACHI R5001A2B0042");
    }
    // Nine characters instead of the 20 used above: the inquiry refuses the page.
    device.pages[0x83] = Page(0x83, {Designator(2, 0, 1, Text("too short"))});
    Bytes r(LAM_INQUIRY_BYTES, 0);
    uint32_t s = 0;
    EXPECT_EQ(LamHitachiOps.GetInquiryData(&state, kDevice, r.data(), &s), 1);
    EXPECT_EQ(s, 0x0EBAD000u);
}

TEST(Hitachi, FiftyModelsPrefixTheirSerialAndDf600ShowsItsPortByte)
{
    int state = 1;
    // No device here: the records are built by hand and passed straight to the strings call.
    Bytes open = Record("HITACHI", "OPEN-V");
    memcpy(&open[36], "50R1A2B0", 8);
    // The port bytes at their place in the record. This model names the port with two letters, BA,
    // where the one above uses a digit and a letter.
    open[163] = 2;
    open[164] = 40;
    LamDeviceInfoStrings text;
    ASSERT_EQ(LamHitachiOps.GetDeviceInfoStrings(&state, open.data(), nullptr, &text, nullptr), 0);
    EXPECT_STREQ(text.arraySerial, "R107184"); // "%c%d" of byte 38 and 0x1A2B0
    EXPECT_STREQ(text.port, "BA");
    Bytes df = Record("HITACHI", "DF600F");
    // Seven characters are set from byte 38, but the serial shows only the first six.
    memcpy(&df[38], "8504321", 7);
    df[49] = 0x02;
    df[50] = 'C';
    ASSERT_EQ(LamHitachiOps.GetDeviceInfoStrings(&state, df.data(), nullptr, &text, nullptr), 0);
    EXPECT_STREQ(text.arraySerial, "850432");
    EXPECT_STREQ(text.port, "1C");
}

} // namespace
