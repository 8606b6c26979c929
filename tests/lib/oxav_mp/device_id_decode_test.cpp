// The device identification of inquiry data: a Vortagen volume decoded over
// its VPD pages and then from the cache they left in the inquiry buffer, the
// ways the pages fall short, the vendor-area fallback, and counts beyond the
// buffer.
#include "vortagen_fixture.h"

#include <gtest/gtest.h>

namespace device_id_decode_test
{

namespace
{

using vortfix::Field;
using vortfix::Page;
using vortfix::Pages;

TEST(VortagenDecoding, PagesFillTheRecordOnceAndTheCacheAnswersAfterwards)
{
    Page inquiry = vortfix::StandardInquiry();
    Pages pages;
    LamDeviceInfo record{};
    ASSERT_EQ(OxavDeviceIdDecode(inquiry.data(), Pages::Read, &pages, &record), 0);
    EXPECT_EQ(pages.asked, (std::vector<uint8_t>{0x00, 0xC0, 0x83}));
    EXPECT_EQ(Field(record, 0, 16), "IDENTIFIER-0001!");
    EXPECT_EQ(Field(record, 24, 16), "DESIGNATOR-1");
    EXPECT_EQ(record.port[0], 0xA7);
    EXPECT_EQ(record.port[1], 0xA8);
    EXPECT_EQ(Field(record, 56, 32), "DESIGNATOR-1");
    EXPECT_STREQ(reinterpret_cast<const char *>(&inquiry[96]), "VALIDFR");
    EXPECT_EQ(inquiry[120], 0x23);
    EXPECT_EQ(inquiry[121], 0x01);

    // The same buffer again, with and without a way to send: no page is read.
    pages.asked.clear();
    for (bool withReader : {true, false}) {
        LamDeviceInfo cached{};
        EXPECT_EQ(OxavDeviceIdDecode(inquiry.data(), withReader ? Pages::Read : nullptr, &pages, &cached), 0);
        EXPECT_EQ(Field(cached, 0, 16), "IDENTIFIER-0001!");
        EXPECT_EQ(Field(cached, 24, 16), "0123");
        EXPECT_EQ(Field(cached, 56, 32), "C0-NAME-BYTES-16");
        EXPECT_EQ(cached.port[0], 0xA7);
    }
    EXPECT_TRUE(pages.asked.empty());
}

TEST(VortagenDecoding, WaysThePagesFallShort)
{
    struct Case {
        const char *what;
        void (*change)(Pages &);
        int result;
        bool cached;
        const char *name; // the record's name field
    };
    const Case cases[] = {
        {"a board type other than 4", [](Pages &p) { p.pages[0xC0][28] = 0x13; }, -2, true, "DESIGNATOR-1"},
        {"page 0x00 without 0xC0", [](Pages &p) { p.pages[0x00][5] = 0x81; }, -2, false,
         "NAME-OF-THE-VOLUME-X"},
        {"page 0xC0 unreadable", [](Pages &p) { p.pages.erase(0xC0); }, -2, false, "NAME-OF-THE-VOLUME-X"},
        {"page 0x83 unreadable", [](Pages &p) { p.pages.erase(0x83); }, -2, false, "NAME-OF-THE-VOLUME-X"},
        {"a designator of another length", [](Pages &p) { p.pages[0x83][27] = 8; }, -1, false, ""},
        {"a short page 0xC0 and no serial page",
         [](Pages &p) {
             p.pages[0xC0][3] = 40;
             p.pages.erase(0x80);
         },
         -2, false, "NAME-OF-THE-VOLUME-X"},
    };
    for (const Case &c : cases) {
        Page inquiry = vortfix::StandardInquiry();
        Pages pages;
        c.change(pages);
        LamDeviceInfo record{};
        EXPECT_EQ(OxavDeviceIdDecode(inquiry.data(), Pages::Read, &pages, &record), c.result) << c.what;
        EXPECT_EQ(memcmp(&inquiry[96], "VALIDFR", 8) == 0, c.cached) << c.what;
        EXPECT_EQ(Field(record, 56, 32), c.name) << c.what;
    }
}

TEST(VortagenDecoding, AShortPage0xC0TakesTheUnitSerialNumber)
{
    Page inquiry = vortfix::StandardInquiry();
    Pages pages;
    pages.pages[0xC0][3] = 40;
    LamDeviceInfo record{};
    EXPECT_EQ(OxavDeviceIdDecode(inquiry.data(), Pages::Read, &pages, &record), 0);
    EXPECT_EQ(Field(record, 0, 16), "SERIAL08");
    EXPECT_EQ(pages.asked, (std::vector<uint8_t>{0x00, 0xC0, 0x80, 0x83}));
}

TEST(DeviceIdDecoding, WithoutCommandsOtherDevicesTakeTheVendorArea)
{
    Page inquiry{};
    memcpy(&inquiry[8], "OTHER   ", 8);
    inquiry[131] = 10;
    inquiry[135] = 4;
    memcpy(&inquiry[136], "NAME", 4);
    inquiry[145] = 3;
    memcpy(&inquiry[146], "IDS", 3);
    LamDeviceInfo record{};
    EXPECT_EQ(OxavDeviceIdDecode(inquiry.data(), nullptr, nullptr, &record), 0);
    EXPECT_EQ(Field(record, 0, 16), "IDS");
    EXPECT_EQ(Field(record, 56, 32), "NAME");

    // So does a Vortagen volume without its cache (here an empty area);
    // counts beyond their fields or the buffer fail.
    Page vortagen = vortfix::StandardInquiry();
    EXPECT_EQ(OxavDeviceIdDecode(vortagen.data(), nullptr, nullptr, &record), 0);
    EXPECT_EQ(Field(record, 0, 16), "");
    for (auto [offset, value] : {std::pair{131, 255}, std::pair{135, 29}, std::pair{145, 17}}) {
        Page bad = inquiry;
        bad[offset] = static_cast<uint8_t>(value);
        EXPECT_EQ(OxavDeviceIdDecode(bad.data(), nullptr, nullptr, &record), -1) << offset << "=" << value;
    }
    Page pastTheEnd = inquiry;
    pastTheEnd[131] = 118; // the identifier's count at 253, its bytes from 254
    pastTheEnd[253] = 5;
    EXPECT_EQ(OxavDeviceIdDecode(pastTheEnd.data(), nullptr, nullptr, &record), -1);
    // With a way to send commands the vendor area is not used.
    Pages pages;
    EXPECT_EQ(OxavDeviceIdDecode(inquiry.data(), Pages::Read, &pages, &record), -1);
    EXPECT_TRUE(pages.asked.empty());
}

} // namespace

} // namespace device_id_decode_test
