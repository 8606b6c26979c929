// The Brastovine family: the three designators of VPD 0x83 and the
// controller text of VPD 0x82.
#include "lam_fixture.h"

namespace
{

using namespace lamtest;

// GetInquiryData gathers the pages into one record, and GetDeviceInfoStrings then works from that
// record alone, so the calls must keep this order.
TEST(Brastovine, DesignatorsAndTheControllerTextMakeTheDeviceData)
{
    LamDevice device;
    int state = 1;
    device.pages[kStandard] = Record("BRASTOVN", "Brastovine Vol");
    Bytes lu(16, 0);
    for (int i = 0; i < 16; i++)
        lu[i] = static_cast<uint8_t>(0x30 + i);
    // The three designators feed different results: the unit's 16 bytes become the volume id, the
    // 8 bytes with association 2 the array serial, and 0x012C the port.
    device.pages[0x83] =
        Page(0x83, {Designator(1, 0, 3, lu), Designator(1, 2, 3, Bytes{0x50, 0, 0, 0, 0, 0, 0, 0x9A}),
                    Designator(1, 1, 4, Bytes{0, 0, 0x01, 0x2C})});
    // The expected port is the controller text, a dash and the port's low byte in lower-case hex.
    // The text after "CID:" ends at a bar or at the end of the page. Seven characters, none at
    // all, or a missing mark leave it empty.
    struct Case {
        const char *text;
        const char *port;
    } cases[] = {{"model=x|CID:C12345|fw=1", "12345-2c"},
                 {"CID:AB", "AB-2c"},
                 {"CID:ABCDEFG|", "-2c"},
                 {"no id here", "-2c"},
                 {"CID:|", "-2c"}};
    for (const Case &c : cases) {
        Bytes p82 = {0, 0x82, 0, 0};
        for (const char *t = c.text; *t; t++)
            p82.push_back(static_cast<uint8_t>(*t));
        // The closing zero counts towards the page length: "CID:AB" gives 11 bytes in all and a
        // length of 7. That length is written to one byte, so a row's text must stay below 255
        // characters.
        p82.push_back(0);
        p82[3] = static_cast<uint8_t>(p82.size() - 4);
        device.pages[0x82] = p82;
        // A fresh record for each row keeps the controller text of the row before from showing
        // through.
        Bytes r(LAM_INQUIRY_BYTES, 0);
        uint32_t s = 7;
        ASSERT_EQ(LamBvOps.GetInquiryData(&state, kDevice, r.data(), &s), 0) << c.text;
        LamDeviceInfo info;
        LamDeviceInfoStrings text;
        ASSERT_EQ(LamBvOps.GetDeviceInfoStrings(&state, r.data(), &info, &text, &s), 0);
        EXPECT_STREQ(text.port, c.port) << c.text;
        EXPECT_STREQ(text.arraySerial, "500000000000009A");
        EXPECT_STREQ(text.volumeId, "303132333435363738393A3B3C3D3E3F");
        // The number 0x012C is stored low byte first, and the text above prints this low byte
        // only.
        EXPECT_EQ(info.port[0], 0x2C);
        EXPECT_EQ(info.port[1], 0x01);
    }
    // Without page 0x82 the controller text stays empty.
    device.pages.erase(0x82);
    Bytes r(LAM_INQUIRY_BYTES, 0);
    ASSERT_EQ(LamBvOps.GetInquiryData(&state, kDevice, r.data(), nullptr), 0);
    // A target-device designator of another size fails.
    device.pages[0x83] = Page(0x83, {Designator(1, 0, 3, lu), Designator(1, 2, 3, Bytes(16, 0)),
                                     Designator(1, 1, 4, Bytes{0, 0, 0, 1})});
    uint32_t s = 0;
    EXPECT_EQ(LamBvOps.GetInquiryData(&state, kDevice, r.data(), &s), 1);
    EXPECT_EQ(s, 0x0EBAD000u);
}

} // namespace
