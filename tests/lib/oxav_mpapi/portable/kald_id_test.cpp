// Kalderion volume identifiers: microcode level, reading and writing the
// volume id (with the base-72 device number digits), the information and
// serial-number records and the VCM database test.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kald_id.h"

namespace kald_id_test
{

namespace
{

// Standard INQUIRY data of a maker's disk volume.
struct Inquiry {
    std::vector<uint8_t> b = std::vector<uint8_t>(ZARVO_KALD_INQUIRY_BYTES, 0);
    explicit Inquiry(const char *revision = "5670", const char *product = "KALDERION",
                     uint8_t addLength = 0x8F)
    {
        b[4] = addLength;
        std::memcpy(&b[8], "OXA     ", 8);
        std::memset(&b[16], ' ', 16);
        // The field was filled with spaces first, so a short product is padded to 16 characters; a
        // longer one would run into the revision at byte 32.
        std::memcpy(&b[16], product, std::strlen(product));
        std::memcpy(&b[32], revision, 4);
        std::memcpy(&b[36], "00000", 5);
        // Byte 43 must be above '7' for an old-microcode id to have a top digit, so '0' here means
        // none. The '0' put in byte 137 below is the valid mark that newer microcode requires.
        b[43] = '0';
        b[132] = '0';
        std::memcpy(&b[133], "000", 3);
        b[137] = '0';
    }
    uint8_t *data() { return b.data(); }
    std::string Text(size_t at, size_t n) const { return std::string(b.begin() + at, b.begin() + at + n); }
};

// The volume id whose new-microcode device number is `number` (top digit
// over the low three), with serial bits `serial` (bits 20 to 59).
uint64_t IdOfNumber(uint32_t number, uint64_t serial = 0x123456789ull)
{
    // The top hexadecimal digit of the number goes to bits 60 to 63 and the low three to bits 0 to
    // 11; bits 12 to 19 stay 0. With the default serial, 0x2001 gives 0x2012345678900001.
    return (static_cast<uint64_t>(number >> 12) << 60) | ((serial & 0xFFFFFFFFFFull) << 20) |
           (number & 0xFFF);
}

// The revision's first two characters pick the family. For 56 and 58 the last two are the level in
// decimal, so 5670 gives 70; 59 and 5D take it from byte 89 instead. A KOTHLUNZ does so too when
// its own level digits are not 00.
TEST(KaldMicrocode, LevelByFamilyAndProduct)
{
    struct Case {
        const char *revision;
        const char *product;
        uint32_t expected;
    };
    const Case cases[] = {
        {"5670", "KALDERION", 70},   {"5871", "KALDERION", 71},  {"5D00", "KALDERION", 0xA5}, // byte 89
        {"5901", "KALDERION", 0xA5}, {"5601", "KOTHLUNZ", 0xA5}, // KOTH with a nonzero hexadecimal level
        {"5600", "KOTHLUNZ", 0},
    };
    for (const Case &c : cases) {
        Inquiry inq(c.revision, c.product);
        inq.b[89] = 0xA5;
        uint32_t level = 1234;
        EXPECT_EQ(ZarvoGetKaldMicrocodeLevel(inq.data(), &level), 1);
        EXPECT_EQ(level, c.expected) << c.revision << " " << c.product;
    }
}

// An id needs an additional length of at least 123, device type 0 and a matching vendor and
// product. The serial-number and information records are refused at 123 and given at 143, and a
// KOTHLUNZ has the first of them but not the second.
TEST(KaldVolId, WhichDataHasAnId)
{
    struct Case {
        const char *product;
        uint8_t addLength;
        uint8_t deviceType;
        const char *vendor;
        int32_t volId, sssn, info;
    };
    const Case cases[] = {
        {"KALDERION", 122, 0, "OXA     ", 0, -1, -1}, {"KALDERION", 123, 0, "OXA     ", 1, -1, -1},
        {"KALDERION", 143, 0, "OXA     ", 1, 0, 0},   {"KOTHLUNZ", 143, 0, "OXA     ", 1, 0, -1},
        {"KALDERIOX", 143, 0, "OXA     ", 0, -1, -1}, {"KALDERION", 143, 5, "OXA     ", 0, -1, -1},
        {"KALDERION", 143, 0, "OXB     ", 0, -1, -1},
    };
    for (const Case &c : cases) {
        Inquiry inq("5670", c.product, c.addLength);
        inq.b[0] = c.deviceType;
        std::memcpy(&inq.b[8], c.vendor, 8);
        uint64_t id = 0;
        uint8_t record[ZARVO_KALD_INFO_BYTES];
        EXPECT_EQ(ZarvoGetKaldVolId(inq.data(), &id), c.volId) << c.product << " " << (int)c.addLength;
        EXPECT_EQ(static_cast<int32_t>(ZarvoRetrieveKaldSSSN(inq.data(), record)), c.sssn) << c.product;
        EXPECT_EQ(static_cast<int32_t>(ZarvoRetrieveKaldDeviceIdInfo(inq.data(), nullptr, 0, record)), c.info)
            << c.product;
    }
}

TEST(KaldVolId, NewMicrocodeNeedsTheValidMark)
{
    Inquiry inq("5671");
    inq.b[137] = '1';
    uint64_t id = 0;
    EXPECT_EQ(ZarvoGetKaldVolId(inq.data(), &id), 0);
    inq.b[137] = '0';
    EXPECT_EQ(ZarvoGetKaldVolId(inq.data(), &id), 1);
}

TEST(KaldVolId, ReadsTheFieldsOfEachMicrocode)
{
    Inquiry old("5670");
    // Bytes 36 to 40 are the low 20 bits as hexadecimal characters of either case. The serial is
    // built upwards from bit 20 out of bytes 127, 126, 125, 124 and 76, which is why 11 22 33 44
    // 55 reads as 0x5544332211.
    std::memcpy(&old.b[36], "1a2B3", 5);
    old.b[127] = 0x11;
    old.b[126] = 0x22;
    old.b[125] = 0x33;
    old.b[124] = 0x44;
    old.b[76] = 0x55;
    old.b[132] = 'C';
    old.b[43] = '7'; // not above '7': no top digit
    uint64_t id = 0;
    ASSERT_EQ(ZarvoGetKaldVolId(old.data(), &id), 1);
    EXPECT_EQ(id, 0x05544332211ull << 20 | 0x1A2B3);
    old.b[43] = '8';
    ASSERT_EQ(ZarvoGetKaldVolId(old.data(), &id), 1);
    EXPECT_EQ(id, 0xC000000000000000ull | 0x05544332211ull << 20 | 0x1A2B3);

    Inquiry fresh("5671");
    std::memcpy(&fresh.b[36], "1A999", 5); // 38 to 40 are not read
    // Newer microcode takes the low three digits from bytes 133 to 135, and the top digit from
    // byte 132 without asking byte 43, which is still '0' here.
    std::memcpy(&fresh.b[133], "2b3", 3);
    fresh.b[132] = '4';
    ASSERT_EQ(ZarvoGetKaldVolId(fresh.data(), &id), 1);
    EXPECT_EQ(id, 0x4000000000000000ull | 0x1A2B3);
}

TEST(KaldVolId, RoundTripsThroughItsTextForm)
{
    const char *revisions[] = {"5670", "5671", "5880"};
    // The list has ids with and without a top digit, and device numbers on both sides of 0x2000,
    // where the shown digits change form.
    const uint64_t ids[] = {0,
                            0x12345,
                            0x0FFFFFFFFFFFFFFFull,
                            0x1000000000000000ull,
                            0xF23456789ABCDEF1ull,
                            IdOfNumber(0x2000),
                            IdOfNumber(0x2001),
                            IdOfNumber(0xFFFF),
                            IdOfNumber(0x1FFF)};
    for (const char *revision : revisions) {
        for (uint64_t id : ids) {
            Inquiry inq(revision);
            ZarvoPutKaldVolId(id, inq.data());
            uint64_t back = 0;
            ASSERT_EQ(ZarvoGetKaldVolId(inq.data(), &back), 1) << revision;
            EXPECT_EQ(back, id) << revision << std::hex << " " << id;
        }
    }
}

// From 0x2000 the shown digits are the number less 0x2000 in base 72, highest digit first, with
// '!' as 0 and '"' as 1. So 0x2000 + 72 has the digits 0, 1, 0. The digits run through the
// printable characters but skip 0-9, A-F and a-f: '/' is 14 and ':' is 15.
TEST(KaldVolId, LargeNewDeviceNumbersAreShownInBase72)
{
    struct Case {
        uint32_t number;
        const char *shown; // bytes 38 to 40
    };
    const Case cases[] = {
        {0x2000, "!!!"},      {0x2001, "!!\""},      {0x1FFF, "FFF"},         {0x0ABC, "ABC"},
        {0x2000 + 14, "!!/"}, {0x2000 + 15, "!!:"},  {0x2000 + 22, "!!G"},    {0x2000 + 48, "!!g"},
        {0x2000 + 71, "!!~"}, {0x2000 + 72, "!\"!"}, {0x2000 + 5184, "\"!!"},
    };
    for (const Case &c : cases) {
        Inquiry inq("5671");
        ZarvoPutKaldVolId(IdOfNumber(c.number), inq.data());
        EXPECT_EQ(inq.Text(38, 3), c.shown) << std::hex << c.number;
    }
    // Every number from 0x2000 reads back from its base-72 digits, none of
    // which is a hexadecimal digit.
    for (uint32_t number = 0x2000; number <= 0xFFFF; number += 97) {
        Inquiry inq("5671");
        ZarvoPutKaldVolId(IdOfNumber(number), inq.data());
        int32_t d[3];
        for (int i = 0; i < 3; i++) {
            uint8_t ch = inq.b[38 + i];
            EXPECT_FALSE(std::isxdigit(ch)) << ch;
            d[i] = ZarvoKaldBase72Digit(ch);
            ASSERT_GE(d[i], 0);
        }
        // Undoes the base: 0xFFFF lies 57343 above 0x2000, which is 11 * 5184 + 4 * 72 + 31, so
        // the first digit never exceeds 11.
        EXPECT_EQ(0x2000u + d[0] * 5184u + d[1] * 72u + d[2], number);
    }
    for (uint32_t digit = 0; digit < 72; digit++)
        EXPECT_EQ(ZarvoKaldBase72Digit(static_cast<uint8_t>(ZarvoKaldBase72Char(digit))), (int32_t)digit);
    EXPECT_EQ(ZarvoKaldBase72Digit('0'), -1);
    EXPECT_EQ(ZarvoKaldBase72Digit('A'), -1);
}

TEST(KaldVolId, WritesTheFieldsOfEachMicrocode)
{
    // Split by digits, 9 is the top digit, ABCDEF0123 the serial and 45678 the low 20 bits. The
    // serial goes out lowest byte first to bytes 127, 126, 125, 124 and 76; byte 128 repeats bits
    // 12 to 19 as 0x45.
    const uint64_t id = 0x9ABCDEF012345678ull;
    Inquiry old("5670");
    ZarvoPutKaldVolId(id, old.data());
    EXPECT_EQ(old.Text(36, 5), "45678");
    EXPECT_EQ(old.Text(133, 3), "678"); // top digit set
    EXPECT_EQ(old.b[132], '9');
    EXPECT_EQ(old.b[128], 0x45);
    EXPECT_EQ(old.b[127], 0x23);
    EXPECT_EQ(old.b[126], 0x01);
    EXPECT_EQ(old.b[125], 0xEF);
    EXPECT_EQ(old.b[124], 0xCD);
    EXPECT_EQ(old.b[76], 0xAB);

    Inquiry oldNoTop("5670");
    ZarvoPutKaldVolId(0x0ABCDEF012345678ull, oldNoTop.data());
    EXPECT_EQ(oldNoTop.Text(133, 3), "000");

    Inquiry fresh("5671");
    fresh.b[137] = 'X';
    ZarvoPutKaldVolId(id, fresh.data());
    EXPECT_EQ(fresh.b[137], '0');
    // Bytes 38 to 40 are left out of this check: the device number is 0x9678, above 0x2000, so
    // they hold base-72 digits.
    EXPECT_EQ(fresh.Text(36, 2), "45");
    EXPECT_EQ(fresh.Text(133, 3), "678");
}

TEST(KaldVolId, TopDigitFlagFollowsTheId)
{
    Inquiry inq("5670");
    // The flag is bit 3 of the hexadecimal digit in byte 43 and the other bits are kept: '3'
    // becomes 'B' with a top digit and '3' again without, and 'c' (12) becomes '4'.
    inq.b[43] = '3';
    ZarvoPutKaldVolId(0x3000000000012345ull, inq.data());
    EXPECT_EQ(inq.b[43], 'B');
    uint64_t back = 0;
    ASSERT_EQ(ZarvoGetKaldVolId(inq.data(), &back), 1);
    EXPECT_EQ(back, 0x3000000000012345ull);
    ZarvoPutKaldVolId(0x12345, inq.data());
    EXPECT_EQ(inq.b[43], '3');
    inq.b[43] = 'c'; // lower case reads as hexadecimal too; written upper case
    ZarvoPutKaldVolId(0x12345, inq.data());
    EXPECT_EQ(inq.b[43], '4');
}

TEST(KaldRecords, InformationAndSerialNumberRecords)
{
    Inquiry inq("5670");
    const uint64_t id = 0x7ABCDEF0123A5678ull;
    ZarvoPutKaldVolId(id, inq.data());
    inq.b[122] = 0x9C;
    inq.b[123] = 0x42;
    // The fill of 0xEE shows that the bytes between the fields are cleared, not merely skipped.
    std::vector<uint8_t> record(ZARVO_KALD_INFO_BYTES, 0xEE);
    ASSERT_EQ(ZarvoRetrieveKaldDeviceIdInfo(inq.data(), nullptr, 0, record.data()), 0u);
    EXPECT_EQ(record[0], 0xA5); // the hexadecimal pair of bytes 36 and 37 (bits 12 to 19)
    EXPECT_EQ(record[1], inq.b[127]);
    EXPECT_EQ(record[2], inq.b[126]);
    EXPECT_EQ(record[3], inq.b[125]);
    EXPECT_EQ(record[4], inq.b[124]);
    EXPECT_EQ(record[5], inq.b[76]);
    EXPECT_EQ(record[24], 0x78);
    EXPECT_EQ(record[25], 0x76); // 0x7A's high nibble, 0x56's low nibble
    EXPECT_EQ(record[40], 0x42);
    EXPECT_EQ(record[41], 0x9);
    EXPECT_EQ(record[42], 0xC);
    uint64_t stored = 0;
    std::memcpy(&stored, &record[56], 8);
    EXPECT_EQ(stored, id);
    for (size_t i : {6u, 23u, 26u, 39u, 43u, 55u, 64u, 87u})
        EXPECT_EQ(record[i], 0) << i;

    std::vector<uint8_t> sssn(ZARVO_KALD_SSSN_BYTES, 0xEE);
    ASSERT_EQ(ZarvoRetrieveKaldSSSN(inq.data(), sssn.data()), 0u);
    EXPECT_TRUE(std::equal(sssn.begin(), sssn.begin() + 6, record.begin()));
    for (size_t i = 6; i < sssn.size(); i++)
        EXPECT_EQ(sssn[i], 0);
}

// Level 70 tests byte 109 and ignores byte 130; level 71 and the revisions that take their level
// from byte 89 do the reverse.
TEST(KaldVcmDb, ByMicrocode)
{
    struct Case {
        const char *revision;
        const char *product;
        uint8_t b109, b130;
        bool expected;
    };
    const Case cases[] = {
        {"5670", "KALDERION", 8, 0, true},                                      // level 70: byte 109 bit 3
        {"5670", "KALDERION", 0, 2, false}, {"5671", "KALDERION", 8, 0, false}, // level 71: byte 130 bit 1
        {"5671", "KALDERION", 0, 2, true},  {"5D00", "KALDERION", 8, 0, false}, // new family
        {"5D00", "KALDERION", 0, 2, true},  {"5601", "KOTHLUNZ", 8, 0, false},
        {"5601", "KOTHLUNZ", 0, 2, true},
    };
    for (const Case &c : cases) {
        Inquiry inq(c.revision, c.product);
        // Byte 89 supplies level 80 for the 5D00 and KOTHLUNZ cases; the 5670 and 5671 cases carry
        // their level in the revision.
        inq.b[89] = 80;
        inq.b[109] = c.b109;
        inq.b[130] = c.b130;
        EXPECT_EQ(ZarvoIsKaldVcmDbDevice(inq.data()) != 0, c.expected) << c.revision << " " << c.product;
    }
}

} // namespace
} // namespace kald_id_test
