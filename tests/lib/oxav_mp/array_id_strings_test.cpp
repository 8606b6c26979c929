// Storage-system identity texts of Kalderion, Vortagen and other arrays, and
// the four exports that hand one field out as an object of its own.
#include "vortagen_fixture.h"

#include "oxav_mp/oxavmp.h"

#include <gtest/gtest.h>

#include <functional>

namespace array_id_strings_test
{

namespace
{

using vortfix::Page;

// Checks how the identity texts of a storage array are built from two byte pages, its inquiry data
// and a vendor page. The inquiry page settles which decoder answers, and the vendor page supplies
// bytes whose position can be read back from the expected text. The first test calls the decoders
// directly, while the second goes through the exports, whose results the caller has to free.
Page KalderionInquiry()
{
    Page inquiry{};
    inquiry[4] = 143;
    memcpy(&inquiry[8], "OXA     ", 8);
    memcpy(&inquiry[16], "KALDERION       ", 16);
    inquiry[108] = 0x10;
    return inquiry;
}

// Bytes start out holding their own offset, so an expected text shows where it was read: hex 38 is
// offset 56.
Page VendorData()
{
    Page v{};
    for (int i = 0; i < 255; i++)
        v[i] = static_cast<uint8_t>(i);
    // This also covers the zero at offset 0, so none of the 255 bytes can end a text early; the
    // length check on the cut serial relies on that.
    memcpy(&v[0], "SERIAL-OF-ARRAY-", 16);
    v[40] = 2;
    v[41] = 1;
    v[42] = 6;
    return v;
}

struct Expected {
    const char *what;
    Page inquiry;
    const char *serial, *device, *interface, *handle;
};

TEST(ArrayIdStrings, EachFamilyHasItsLayout)
{
    Page other{};
    other[131] = 3;
    other[138] = 6;
    other[135] = 4;
    // The Kalderion serial is the first six vendor bytes, SERIAL, as hex in reverse order. For the
    // other array, inquiry byte 135 counts the volume text, and byte 131 places the serial's
    // count: 131 + 4 + 3 = 138, which holds 6.
    const Expected cases[] = {
        {"Kalderion", KalderionInquiry(), "4C4149524553", "1918", "FA  7bC", "3F3E3D3C3B3A3938"},
        {"Vortagen", vortfix::StandardInquiry(), "SERIAL-OF-ARRAY-", "38393A3B3C3D3E3F4041424344454647",
         "SP B2", "38393A3B3C3D3E3F4041424344454647"},
        {"another array", other, "SERIAL", "89:;", "", "89:;"},
    };
    Page v = VendorData();
    for (const Expected &c : cases) {
        OxavArrayIdStrings strings;
        // The general decoder runs only after both family decoders return nonzero. The struct
        // starts uninitialised, so whichever answers must set all four texts, even an empty port.
        if (OxavKaldInquiryToIdStrings(c.inquiry.data(), v.data(), &strings) != 0 &&
            OxavVortInquiryToIdStrings(c.inquiry.data(), v.data(), &strings) != 0) {
            EXPECT_EQ(OxavArrayIdStringsDecode(c.inquiry.data(), v.data(), &strings), 0);
        }
        EXPECT_STREQ(strings.arraySerial, c.serial) << c.what;
        EXPECT_STREQ(strings.volumeId, c.device) << c.what;
        EXPECT_STREQ(strings.port, c.interface) << c.what;
        EXPECT_STREQ(strings.wwn, c.handle) << c.what;
    }
    // Counts beyond a field are cut to it.
    other[138] = 200;
    OxavArrayIdStrings strings;
    OxavArrayIdStringsDecode(other.data(), v.data(), &strings);
    EXPECT_EQ(strlen(strings.arraySerial), sizeof strings.arraySerial - 1);
}

TEST(ArrayIdStrings, TheExportsHandOutOneFieldOfItsFullWidth)
{
    Page inquiry = KalderionInquiry();
    Page v = VendorData();
    oxavmp_ScsiInquiryData_t in{255, inquiry.data()}, vendor{255, v.data()};
    using Export =
        int (*)(const oxavmp_ScsiInquiryData_t *, const oxavmp_ScsiInquiryData_t *, void **, int *);
    const std::tuple<Export, const char *, size_t> exports[] = {
        {oxavmp_GetStorSysSerialNum, "4C4149524553", 32},
        {oxavmp_GetLogicalDeviceId, "1918", 36},
        {oxavmp_GetStorSysInterface, "FA  7bC", 40},
        {oxavmp_GetLogicalDeviceHandle, "3F3E3D3C3B3A3938", 44},
    };
    for (const auto &[call, text, width] : exports) {
        void *result = nullptr;
        // Starts nonzero so that the 0 expected below proves the call wrote it.
        int status = 1;
        ASSERT_EQ(call(&in, &vendor, &result, &status), 0) << text;
        EXPECT_EQ(status, 0);
        EXPECT_STREQ(static_cast<const char *>(result), text);
        // The whole field is there, zero after its text (read past a shorter
        // object, the sanitizer would stop the test).
        const char *bytes = static_cast<const char *>(result);
        // Explicit lengths keep the zeros in the comparison: a 12-character serial in 32 bytes
        // leaves 20 of them.
        EXPECT_EQ(std::string(bytes + strlen(text), width - strlen(text)),
                  std::string(width - strlen(text), '\0'));
        EXPECT_EQ(oxavmp_Free(result), 0);

        EXPECT_EQ(call(nullptr, &vendor, &result, &status), 1);
        EXPECT_EQ(static_cast<uint32_t>(status), 0x0EBAD001u);
        EXPECT_EQ(call(&in, nullptr, &result, &status), 1);
        EXPECT_EQ(call(&in, &vendor, nullptr, &status), 1);
        EXPECT_EQ(call(&in, &vendor, &result, nullptr), 1) << "no status";
    }
    // Unlike free, a null pointer is reported as a failure.
    EXPECT_EQ(oxavmp_Free(nullptr), 1);
}

} // namespace

} // namespace array_id_strings_test
