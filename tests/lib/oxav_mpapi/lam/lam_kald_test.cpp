// The Kalderion family's reading of a scripted device (VPD 0x83 and the
// constituents page 0x8B) and decoding of its record.
#include "lam_fixture.h"

namespace
{

using namespace lamtest;

// A sub-page of the constituents page: its 4-byte prefix and a VPD page.
Bytes SubPage(uint8_t code, const Bytes &body)
{
    // Both headers carry a 16-bit length, high byte first. The page header's length counts the
    // body alone, while the prefix's length counts the page with its own 4-byte header. An 8-byte
    // body gives lengths 8 and 12 and a sub-page of 16 bytes.
    Bytes page = {0, code, static_cast<uint8_t>(body.size() >> 8), static_cast<uint8_t>(body.size())};
    page.insert(page.end(), body.begin(), body.end());
    Bytes sub = {1, 0, static_cast<uint8_t>(page.size() >> 8), static_cast<uint8_t>(page.size())};
    sub.insert(sub.end(), page.begin(), page.end());
    return sub;
}

// Builds a constituents page with one entry, whose sub-pages are 0x83 (device number, then port),
// 0xE3 (the serial) and 0xE4, in that order.
Bytes Constituents(const char *serial, const Bytes &devnum, const Bytes &port)
{
    Bytes list = Designator(1, 0, 0, devnum);
    Bytes p = Designator(1, 1, 0, port);
    list.insert(list.end(), p.begin(), p.end());
    Bytes contents = SubPage(0x83, list);
    // The serial is appended after SubPage has set the lengths, so both are patched below. A
    // 12-character serial makes e3 24 bytes long, with 20 at byte 3 and 16 at byte 7. Only the low
    // length bytes are rewritten, which holds for serials of up to 247 characters.
    Bytes e3 = SubPage(0xE3, Bytes{0, 0, 0, static_cast<uint8_t>(strlen(serial))});
    e3.insert(e3.end(), serial, serial + strlen(serial));
    e3[3] = static_cast<uint8_t>(e3.size() - 4);
    e3[7] = static_cast<uint8_t>(e3.size() - 8);
    Bytes e4 = SubPage(0xE4, Bytes{0, 0, 0, 4, '5', '9', '7', '8'});
    contents.insert(contents.end(), e3.begin(), e3.end());
    contents.insert(contents.end(), e4.begin(), e4.end());
    Bytes entry(36, 0);
    entry[1] = 3;
    // The entry's 36-byte header ends with the 16-bit length of its sub-pages, so contents must be
    // complete before this point.
    entry[34] = static_cast<uint8_t>(contents.size() >> 8);
    entry[35] = static_cast<uint8_t>(contents.size());
    entry.insert(entry.end(), contents.begin(), contents.end());
    return Page(0x8B, {entry});
}

class Kald : public testing::Test
{
protected:
    // A newer-microcode volume (revision 5A) of a fibre-channel director.
    void SetUp() override
    {
        record = Record("OXA", "KALDERION", "5A00", 250);
        record[2] = 6;
        record[108] = 0x10;
        record[122] = 0x12;
        naa = Bytes{0x60, 0x00, 0x09, 0x70, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
        device.pages[0x83] = Page(0x83, {Designator(1, 0, 3, naa)});
        device.pages[0x8B] =
            Constituents("000197800123", Bytes{'0', '0', '1', 'A', '2', 0, 0, 0}, Bytes{0, 1, 0, 7, 0, 0});
    }
    LamDevice device;
    Bytes record, naa;
    // The tests call the ops table directly, without loading a module list, and pass this address
    // as the module's state.
    int state = 1;
};

TEST_F(Kald, AConstituentsPageGivesSerialVolumeAndDirectorPort)
{
    uint32_t s = 7;
    ASSERT_EQ(LamKaldOps.GetInquiryData(&state, kDevice, record.data(), &s), 0);
    LamDeviceInfo info;
    LamDeviceInfoStrings text;
    ASSERT_EQ(LamKaldOps.GetDeviceInfoStrings(&state, record.data(), &info, &text, &s), 0);
    EXPECT_STREQ(text.arraySerial, "000197800123");
    // The volume is the ASCII device number of the 0x83 sub-page, cut at its zero padding.
    EXPECT_STREQ(text.volumeId, "001A2");
    // The 07 is the fourth byte of the port designator, also seen in info.port[2]. The director
    // fits byte 122 read as two nibbles: 0x12 gives 3b here, and 0x21 gives 2c in the older-volume
    // test.
    EXPECT_STREQ(text.port, "FA  3b:07");
    EXPECT_STREQ(text.wwn, "600009700102030405060708090A0B0C");
    EXPECT_EQ(info.port[2], 7);
    OxsDevIdUnion id;
    ASSERT_EQ(LamKaldOps.GetExtensionData(&state, record.data(), &id, &s), 0);
    EXPECT_STREQ(id.owner, "Mp");
    EXPECT_EQ(id.kind, 5u);
    // Kind 5 carries the 16 raw NAA bytes, the same value that wwn shows as 32 hex digits.
    EXPECT_EQ(0, memcmp(id.value, naa.data(), 16));
}

TEST_F(Kald, AnOlderArrayThatRefusesThePageIsCompleteWithoutIt)
{
    memcpy(&record[32], "5800", 4);
    record[136] = 0x08;
    device.pages.erase(0x8B); // the device answers ILLEGAL REQUEST, 0x24
    uint32_t s = 7;
    ASSERT_EQ(LamKaldOps.GetInquiryData(&state, kDevice, record.data(), &s), 0);
    // Without the constituents page byte 208 is zero, yet the NAA identifier from VPD 0x83 still
    // lands in bytes 160 to 175.
    EXPECT_EQ(record[208], 0);
    EXPECT_EQ(0, memcmp(&record[160], naa.data(), 16));
    // Any other refusal fails.
    device.senses[0x8B] = Bytes{0x70, 0, 3, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x11, 0};
    // This sense has key 3 (medium error) and code 0x11, so it is not the illegal request that
    // older microcode may answer with.
    EXPECT_EQ(LamKaldOps.GetInquiryData(&state, kDevice, record.data(), &s), 1);
    EXPECT_EQ(s, 0x0EBAD000u);
    // On the newer microcode the page is needed.
    memcpy(&record[32], "5A00", 4);
    // With the scripted sense gone, the missing page is again answered with an illegal request.
    // The revision is then what differs from the first read, which succeeded.
    device.senses.clear();
    EXPECT_EQ(LamKaldOps.GetInquiryData(&state, kDevice, record.data(), &s), 1);
}

TEST_F(Kald, OlderVolumesWithoutConstituentsDecodeTheirStandardData)
{
    // Microcode level 70: device number in bytes 36-40; frame serial in
    // bytes 76 and 124-127; port byte 115.
    record = Record("OXA", "KALDERION", "5770", 250);
    record[2] = 4;
    memcpy(&record[36], "0A01B", 5);
    record[76] = 0x12;
    record[124] = 0x34;
    record[125] = 0x56;
    record[126] = 0x78;
    record[127] = 0x9A;
    record[115] = 9;
    record[122] = 0x21;
    uint32_t s = 7;
    ASSERT_EQ(LamKaldOps.GetInquiryData(&state, kDevice, record.data(), &s), 0);
    LamDeviceInfoStrings text;
    ASSERT_EQ(LamKaldOps.GetDeviceInfoStrings(&state, record.data(), nullptr, &text, &s), 0);
    // The serial is bytes 76 and 124 to 127 in hex, 12 34 56 78 9A, followed by the first two
    // characters of the device number, 0A. The remaining 01B becomes the volume, padded to 001B.
    EXPECT_STREQ(text.arraySerial, "123456789A0A");
    EXPECT_STREQ(text.volumeId, "001B");
    EXPECT_STREQ(text.port, "SA  2c:09");
    EXPECT_STREQ(text.wwn, "600009700102030405060708090A0B0C");
    OxsDevIdUnion id;
    ASSERT_EQ(LamKaldOps.GetExtensionData(&state, record.data(), &id, &s), 0);
    EXPECT_EQ(id.kind, 2u);
    uint64_t number = 0;
    // Kind 2 holds a 64-bit number in host byte order: the ten serial digits 123456789A followed
    // by the five characters 0A01B, read as hex.
    memcpy(&number, id.value, 8);
    EXPECT_EQ(number, 0x0123456789A0A01Bull);
    uint64_t direct = 0;
    // The direct call returns 1 on success, unlike the ops, which return 0, and must agree with
    // the number in the extension data.
    EXPECT_EQ(OxavKaldLogicalDevId(record.data(), &direct), 1);
    EXPECT_EQ(direct, number);
}

TEST_F(Kald, AVpd83WithoutTheNaaDesignatorFails)
{
    // The page is well formed, but its one designator is of type 1 instead of the NAA type 3.
    device.pages[0x83] = Page(0x83, {Designator(2, 0, 1, Bytes(16, 'x'))});
    uint32_t s = 0;
    EXPECT_EQ(LamKaldOps.GetInquiryData(&state, kDevice, record.data(), &s), 1);
    EXPECT_EQ(s, 0x0EBAD000u);
    Bytes other = Record("QRT", "VRAID");
    EXPECT_EQ(LamKaldOps.GetInquiryData(&state, kDevice, other.data(), &s), 1);
}

} // namespace
