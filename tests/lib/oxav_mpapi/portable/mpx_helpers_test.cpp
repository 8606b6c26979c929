// The portable helpers, one table of cases per helper.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mpx_helpers.h"

namespace mpx_helpers_test
{
// The lines the helpers logged, with their level and module.
std::vector<std::string> lines;
} // namespace mpx_helpers_test

// The logging entry of the program that links the helpers (the driver's log,
// the library's event log): here it keeps the lines.
int OxavLogEvent(uint32_t level, const char *module, uint64_t, const void *, const char *format, ...)
{
    char text[256];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    // The kept form is level, module and text, so a test compares a single string.
    mpx_helpers_test::lines.push_back(std::to_string(level) + " " + module + ": " + text);
    return 0;
}

namespace mpx_helpers_test
{
namespace
{

// Fixed sense (0x70, 0x71) has its last needed byte at 13 and so takes 14 bytes; descriptor sense
// (0x72, 0x73) takes 4. The top bit of the first byte is ignored, so 0xF1 counts as 0x71. Data
// that is too short or of another format gives 0 and clears all three outputs, which start at 9.
TEST(MpxHelpers, DecodesSenseOfBothFormatsWhenLongEnough)
{
    struct Case {
        std::vector<uint8_t> sense;
        uint32_t length;
        int32_t decoded;
        uint8_t key, asc, ascq;
    };
    std::vector<uint8_t> fixed(18, 0);
    fixed[0] = 0x70;
    fixed[2] = 0x06;
    fixed[12] = 0x29;
    fixed[13] = 0x01;
    std::vector<uint8_t> deferred = fixed;
    deferred[0] = 0xF1; // valid bit set, deferred error
    const Case cases[] = {
        {fixed, 13, 0, 0, 0, 0},
        {fixed, 14, 1, 6, 0x29, 0x01},
        {fixed, 18, 1, 6, 0x29, 0x01},
        {deferred, 18, 1, 6, 0x29, 0x01},
        {{0x72, 0x05, 0x24, 0x00}, 4, 1, 5, 0x24, 0},
        {{0x73, 0x02, 0x04, 0x03}, 3, 0, 0, 0, 0},
        {{0x7F, 0x05, 0x24, 0x00}, 4, 0, 0, 0, 0},
    };
    for (const Case &c : cases) {
        uint8_t key = 9, asc = 9, ascq = 9;
        EXPECT_EQ(OxavGetSenseKeyAscAscq(c.sense.data(), &key, &asc, &ascq, c.length), c.decoded);
        EXPECT_EQ(key, c.key);
        EXPECT_EQ(asc, c.asc);
        EXPECT_EQ(ascq, c.ascq);
    }
}

TEST(MpxHelpers, WritesUpperCaseHexWithoutTerminator)
{
    const uint8_t bytes[] = {0x0F, 0xA0};
    // Two bytes become four characters; the fifth x has to survive, and the array's own zero ends
    // the string for the comparison.
    char text[6] = "xxxxx";
    ZarvoBytesToHex(bytes, text, 2);
    EXPECT_EQ(std::string(text), "0FA0x");
}

// A page: header, designator 0 of 4 data bytes, designator 1 of 8.
std::vector<uint8_t> Page()
{
    // The length byte counts what follows the four header bytes: 8 bytes of the first designator
    // plus 12 of the second make 20.
    std::vector<uint8_t> page = {0x00, 0x83, 0x00, 20};
    std::vector<uint8_t> d0 = {0x01, 0x03, 0x00, 4, 1, 2, 3, 4};
    std::vector<uint8_t> d1 = {0x01, 0x15, 0x00, 8, 9, 9, 9, 9, 9, 9, 9, 9};
    page.insert(page.end(), d0.begin(), d0.end());
    page.insert(page.end(), d1.begin(), d1.end());
    return page; // 24 bytes
}

// A designator is found only if its header and data end within the page: the second ends at byte
// 24, so a page of 23 loses it. The output size covers the whole buffer, offset included, hence 2
// + 12 fits 14 but not 13.
TEST(MpxHelpers, FindsAndCopiesOnlyDesignatorsWithinThePage)
{
    std::vector<uint8_t> page = Page();
    struct Case {
        uint32_t pageLength, index;
        int found;
        uint32_t outSize, outOffset, copied;
    };
    const Case cases[] = {
        {24, 0, 1, 8, 0, 8},  {24, 1, 1, 12, 0, 12}, {24, 1, 1, 14, 2, 12}, // exact fits
        {24, 1, 1, 11, 0, 0},                                               // one byte too small
        {24, 1, 1, 13, 2, 0}, {24, 2, 0, 64, 0, 0},                         // no third designator
        {23, 1, 0, 64, 0, 0},                                               // runs past the page
        {12, 0, 1, 64, 0, 8}, {11, 0, 0, 64, 0, 0},  {3, 0, 0, 64, 0, 0},
    };
    for (const Case &c : cases) {
        const uint8_t *d = ZarvoFindDesignator(page.data(), c.pageLength, c.index);
        EXPECT_EQ(d != nullptr, c.found != 0) << c.pageLength << "/" << c.index;
        // A refused copy must leave the whole buffer at 0xEE, not just the part it would have
        // filled.
        std::vector<uint8_t> out(64, 0xEE);
        EXPECT_EQ(ZarvoCopyDesignator(page.data(), c.pageLength, c.index, out.data(), c.outSize, c.outOffset),
                  c.copied)
            << c.pageLength << "/" << c.index << "/" << c.outSize;
        if (c.copied)
            EXPECT_EQ(std::memcmp(out.data() + c.outOffset, d, c.copied), 0);
        else
            EXPECT_EQ(out, std::vector<uint8_t>(64, 0xEE));
    }
}

// The month is right-aligned in six columns, which is why Sept has one space fewer before it. The
// input is in nanoseconds, and the result is the text's length without its terminator.
TEST(MpxHelpers, FormatsGmtTimes)
{
    struct Case {
        uint64_t seconds;
        const char *text;
    };
    const Case cases[] = {
        {0, "1970   Jan 01 00:00:00 GMT"},          {951825600, "2000   Feb 29 12:00:00 GMT"},
        {946684799, "1999   Dec 31 23:59:59 GMT"},  {946684800, "2000   Jan 01 00:00:00 GMT"},
        {1000000000, "2001  Sept 09 01:46:40 GMT"},
    };
    for (const Case &c : cases) {
        char text[ZARVO_GMT_TIME_TEXT_BYTES];
        int32_t n = ZarvoFormatGmtTime(c.seconds * 1000000000ull, text);
        EXPECT_EQ(std::string(text), c.text);
        EXPECT_EQ(n, (int32_t)std::strlen(c.text));
    }
}

// Kinds 5 and 9 print 16 bytes in hexadecimal and kind 8 prints 28 from offset 4; kind 6 takes 28
// characters from offset 4 and kind 7 all 32.
TEST(MpxHelpers, NamesDiskIdsByKindAndLogsAnUnknownOne)
{
    // The log lines are kept in one list for the whole program, so lines from earlier tests have
    // to go before the count below.
    lines.clear();
    struct Case {
        uint32_t kind;
        int32_t result;
        const char *text;
    };
    const Case cases[] = {
        {2, 1, "Kald 000000123456 vol a789"},
        {5, 1, "000102030405060708090A0B0C0D0E0F"},
        {9, 1, "000102030405060708090A0B0C0D0E0F"},
        {6, 1, "ABCDEFGHIJKLMNOPQRSTUVWXYZ01"},
        {7, 1, "WXYZABCDEFGHIJKLMNOPQRSTUVWXYZ01"},
        {8, 1, "0405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F"},
        {4, 0, ""},
    };
    for (const Case &c : cases) {
        OxsDiskIdUnion id{};
        id.di_typeTag = c.kind;
        for (int i = 0; i < 32; i++)
            id.di_value[i] = (uint8_t)i;
        if (c.kind == 2) {
            // The volume joins the top digit to the low three, A and 789, and the serial is the
            // twelve digits between them.
            uint64_t value = 0xA000000123456789ull; // serial 0x123456, volume 0xA789
            std::memcpy(id.di_value, &value, sizeof value);
        } else if (c.kind == 6) {
            std::memcpy(id.di_value + 4, "ABCDEFGHIJKLMNOPQRSTUVWXYZ01", 28);
        } else if (c.kind == 7) {
            std::memcpy(id.di_value, "WXYZABCDEFGHIJKLMNOPQRSTUVWXYZ01", 32);
        }
        char text[ZARVO_DISK_ID_TEXT_BYTES];
        // Without the fill, a text left unwritten for kind 4 might pass as empty by chance.
        std::memset(text, 'x', sizeof text);
        EXPECT_EQ(ZarvoDiskIdToAscii(&id, text), c.result) << c.kind;
        EXPECT_EQ(std::string(text), c.text) << c.kind;
    }
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "1 oxav: ZarvoDiskIdToAscii: di_typeTag 4 unknown");
}

} // namespace
} // namespace mpx_helpers_test
