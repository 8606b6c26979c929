// The QRT families' reading of a scripted device and decoding of its record.
#include "lam_fixture.h"

namespace
{

using namespace lamtest;

class Qrt : public testing::Test
{
protected:
    // A device: storage processor `sp`, port `port`, the second VPD 0x83
    // designator's code set and first two data bytes.
    void script(uint8_t sp, uint8_t port, uint8_t codeSet, uint8_t v0, uint8_t v1)
    {
        device.pages[kStandard] = Record("QRT", "VRAID", "0100");
        // The list of supported pages: its length 3 covers the codes 0x00, 0x83 and 0xC0 that
        // follow.
        device.pages[0x00] = {0, 0, 0, 3, 0x00, 0x83, 0xC0};
        Bytes c0(80, 0);
        c0[1] = 0xC0;
        c0[3] = 76;
        c0[7] = port;
        c0[8] = sp;
        for (int i = 0; i < 16; i++)
            c0[10 + i] = static_cast<uint8_t>(0x60 + i);
        c0[28] = 0x04;
        // Byte 49 is the length of the serial that starts at byte 50, so the two must change
        // together.
        c0[49] = 10;
        memcpy(&c0[50], "APM0012345", 10);
        device.pages[0xC0] = c0;
        Bytes id(16, 0x11);
        Bytes number(16, 0);
        number[0] = v0;
        number[1] = v1;
        device.pages[0x83] = Page(0x83, {Designator(1, 0, 3, id), Designator(codeSet, 0, 0, number)});
    }
    Bytes read()
    {
        Bytes r(LAM_INQUIRY_BYTES, 0);
        uint32_t s = 7;
        EXPECT_EQ(LamVortagenOps.GetInquiryData(&state, kDevice, r.data(), &s), 0);
        // The status starts at 7, so this shows that success writes zero instead of leaving it
        // alone.
        EXPECT_EQ(s, 0u);
        return r;
    }
    LamDevice device;
    int state = 1;
};

TEST_F(Qrt, TheRecordGivesSerialVolumeIdentifierAndStorageProcessorPort)
{
    script(1, 2, 1, 0x01, 0x1A);
    Bytes r = read();
    LamDeviceInfo info;
    LamDeviceInfoStrings text;
    uint32_t s = 7;
    ASSERT_EQ(LamVortagenOps.GetDeviceInfoStrings(&state, r.data(), &info, &text, &s), 0);
    EXPECT_STREQ(text.arraySerial, "APM0012345");
    // Storage processor 1 reads as B and 0 as A, followed by the port number.
    EXPECT_STREQ(text.port, "SP B2");
    EXPECT_STREQ(text.volumeId, "606162636465666768696A6B6C6D6E6F");
    EXPECT_STREQ(text.wwn, text.volumeId);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(info.volumeNumber)), "011A");
    EXPECT_EQ(info.port[0], 2);
    EXPECT_EQ(info.port[1], 1);
    OxsDevIdUnion id;
    ASSERT_EQ(LamVortagenOps.GetExtensionData(&state, r.data(), &id, &s), 0);
    EXPECT_STREQ(id.owner, "Mpc");
    EXPECT_EQ(id.kind, 5u);
    EXPECT_EQ(id.version, 1u);
    EXPECT_EQ(id.value[0], 0x60);
    script(0, 0, 1, 0x00, 0x1A);
    r = read();
    ASSERT_EQ(LamVortagenOps.GetDeviceInfoStrings(&state, r.data(), &info, nullptr, &s), 0);
    // A zero high byte is left out of the text: 0x011A gives 011A, but 0x001A gives 1A.
    EXPECT_EQ(std::string(reinterpret_cast<char *>(info.volumeNumber)), "1A");
}

TEST_F(Qrt, VolumeNumbersAreBinaryOrTwoDigits)
{
    // Code set 1 is a big-endian number, 0x012C = 300. Code set 2 is two characters weighted by
    // ten, where letters of either case count on from 10, so A and b give 10 * 10 + 11 = 111.
    struct Case {
        uint8_t codeSet, v0, v1;
        uint16_t number;
    } cases[] = {{1, 0x01, 0x2C, 300}, {2, '1', '2', 12}, {2, 'A', 'b', 111}};
    for (const Case &c : cases) {
        script(0, 0, c.codeSet, c.v0, c.v1);
        Bytes r = read();
        // The number is kept low byte first in bytes 120 and 121.
        EXPECT_EQ(r[120] | r[121] << 8, c.number) << int(c.codeSet);
        // Decoding depends on this mark at byte 96; a record without it is refused.
        EXPECT_EQ(std::string(reinterpret_cast<char *>(&r[96])), "VALID");
    }
}

TEST_F(Qrt, ASerialFromVpd80WhenThePageIsShort)
{
    script(0, 1, 1, 0, 1);
    // A length of 40 ends the page at byte 43, before the serial's length byte 49, so the serial
    // has to come from page 0x80. The port and processor at bytes 7 and 8 are still inside. Page
    // 0x80 is read although the list of supported pages does not name it.
    device.pages[0xC0][3] = 40;
    device.pages[0x80] = {0, 0x80, 0, 6, 'S', 'H', 'O', 'R', 'T', '1'};
    Bytes r = read();
    LamDeviceInfoStrings text;
    uint32_t s;
    ASSERT_EQ(LamVortagenOps.GetDeviceInfoStrings(&state, r.data(), nullptr, &text, &s), 0);
    EXPECT_STREQ(text.arraySerial, "SHORT1");
    EXPECT_STREQ(text.port, "SP A1");
}

TEST_F(Qrt, MissingPagesAndShortDesignatorsFail)
{
    script(0, 0, 1, 0, 1);
    device.pages[0x00] = {0, 0, 0, 2, 0x00, 0x83, 0xC0}; // 0xC0 lies past the page's length
    Bytes r(LAM_INQUIRY_BYTES, 0);
    uint32_t s = 0;
    EXPECT_EQ(LamVortagenOps.GetInquiryData(&state, kDevice, r.data(), &s), -2);
    EXPECT_EQ(s, 0x0EBAD00Cu);
    script(0, 0, 1, 0, 1);
    // The second designator has 8 data bytes instead of 16. It gets a status of its own, different
    // from that of a missing page.
    device.pages[0x83] = Page(0x83, {Designator(1, 0, 3, Bytes(16, 1)), Designator(1, 0, 0, Bytes(8, 0))});
    EXPECT_EQ(LamVortagenOps.GetInquiryData(&state, kDevice, r.data(), &s), -2);
    EXPECT_EQ(s, 0x0EBAD00Bu);
    // A record without the mark cannot be decoded, and the outputs stay clear.
    LamDeviceInfoStrings text;
    // The fill shows that the output is cleared even when decoding fails.
    memset(&text, 'x', sizeof text);
    EXPECT_EQ(LamVortagenOps.GetDeviceInfoStrings(&state, Record("QRT", "VRAID").data(), nullptr, &text, &s),
              -2);
    EXPECT_EQ(s, 0x0EBAD000u);
    EXPECT_EQ(text.port[0], 0);
    // Either output may be null on its own, as the other tests do, but both together are refused
    // as a bad argument.
    EXPECT_EQ(LamVortagenOps.GetDeviceInfoStrings(&state, r.data(), nullptr, nullptr, &s), -2);
    EXPECT_EQ(s, 0x0EBAD001u);
}

} // namespace
