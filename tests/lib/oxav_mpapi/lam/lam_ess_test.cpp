// The IBM family: serials, ports and identities of the three models.
#include "lam_fixture.h"

namespace
{

using namespace lamtest;

// Takes each model through the whole sequence: record and page 0x83 in, GetInquiryData, then texts
// and identity from the filled record.
TEST(Ess, ModelsNameTheirSerialsPortsAndVolumes)
{
    LamDevice device;
    int state = 1;
    // The texts start empty in the table and are filled in below, next to the record bytes they
    // are derived from.
    struct Case {
        Bytes standard;
        Bytes lun;
        const char *serial, *port, *volume;
        uint32_t kind;
    } cases[] = {
        {Record("IBM", "2105F20"), Designator(2, 0, 1, Text("IBM     2105F20 0123456789ABCDEF")), "", "", "",
         7},
        {Record("IBM", "2107900"), Designator(1, 0, 3, Bytes(16, 0xAB)), "", "", "", 9},
        {Record("IBM", "2810XIV "), Designator(1, 0, 2, Bytes{1, 2, 3, 4, 5, 6, 7, 8}), "", "", "", 9},
    };
    // Ten characters go in and five are expected: the three leading zeros and the last two digits
    // do not appear in the serial.
    memcpy(&cases[0].standard[36], "0001234567", 10);
    // This model's port is byte 97 alone, in hex. The 2107 below uses bytes 96 and 97, so 0x02 and
    // 0x31 give "0231".
    cases[0].standard[97] = 0x1F;
    cases[0].serial = "12345";
    cases[0].port = "1F";
    // The designator here is ASCII and becomes the volume id as it stands, with kind 7. The binary
    // ones of the other two models are written in hex, with kind 9.
    cases[0].volume = "IBM     2105F20 0123456789ABCDEF";
    memcpy(&cases[1].standard[36], "75BK123", 7);
    cases[1].standard[96] = 0x02;
    cases[1].standard[97] = 0x31;
    cases[1].serial = "75BK123";
    cases[1].port = "0231";
    cases[1].volume = "ABABABABABABABABABABABABABABABAB";
    // The serial is the hexadecimal text turned into a decimal number: 0x1A2B is 4096 + 2560 + 32
    // + 11 = 6699.
    memcpy(&cases[2].standard[36], "1A2B", 4);
    cases[2].serial = "6699";
    cases[2].port = "0002";
    cases[2].volume = "0102030405060708";
    for (Case &c : cases) {
        device.pages[kStandard] = c.standard;
        // The model's own designator must stand first. The same two in reverse order are what
        // fails at the end of the loop.
        device.pages[0x83] = Page(0x83, {c.lun, Designator(1, 1, 4, Bytes{0, 0, 0, 1})});
        Bytes r(LAM_INQUIRY_BYTES, 0);
        uint32_t s = 7;
        ASSERT_EQ(LamEssOps.GetInquiryData(&state, kDevice, r.data(), &s), 0) << c.serial;
        LamDeviceInfoStrings text;
        ASSERT_EQ(LamEssOps.GetDeviceInfoStrings(&state, r.data(), nullptr, &text, &s), 0) << c.serial;
        EXPECT_STREQ(text.arraySerial, c.serial);
        EXPECT_STREQ(text.port, c.port) << c.serial;
        EXPECT_STREQ(text.volumeId, c.volume);
        EXPECT_STREQ(text.wwn, c.volume);
        OxsDevIdUnion id;
        ASSERT_EQ(LamEssOps.GetExtensionData(&state, r.data(), &id, &s), 0);
        EXPECT_EQ(id.kind, c.kind);
        // A page whose first designator is not the model's fails.
        device.pages[0x83] = Page(0x83, {Designator(1, 1, 4, Bytes{0, 0, 0, 1}), c.lun});
        EXPECT_EQ(LamEssOps.GetInquiryData(&state, kDevice, r.data(), &s), 1);
        EXPECT_EQ(s, 0x0EBAD000u);
    }
    // Comes straight from Record and has not been through GetInquiryData, so it holds no volume
    // designator to make an identity from.
    Bytes bare = Record("IBM", "2107900");
    OxsDevIdUnion id;
    uint32_t s = 0;
    EXPECT_EQ(LamEssOps.GetExtensionData(&state, bare.data(), &id, &s), -2);
    EXPECT_EQ(s, 0x0EBAD001u);
}

} // namespace
