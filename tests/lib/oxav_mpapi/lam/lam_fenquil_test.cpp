// The Fenquil family: NAA and relative target port designators kept from
// VPD 0x83, the brick, controller and port names, and the LUN's nice name.
#include "lam_fixture.h"

namespace
{

using namespace lamtest;

class Fenquil : public testing::Test
{
protected:
    // Fills the standard data and pages 0x83 and 0x80. The port goes big-endian into the last two
    // bytes of the type 4 designator, so 31 is stored as 0, 0, 0, 31.
    void script(uint16_t relativePort)
    {
        device.pages[kStandard] = Record("Fenquil", "Garvonix", "30");
        // Sixteen bytes, of which the expected volume and wwn texts show just the first eight, as
        // 16 hex digits.
        Bytes naa = {0x62, 0x4A, 0x93, 0x70, 0x11, 0x22, 0x33, 0x44, 0, 0, 0, 0, 0, 0, 0, 0};
        device.pages[0x83] = Page(
            0x83, {Designator(2, 0, 1, Text("FENQUIL GARVONIX")), Designator(1, 0, 3, naa),
                   Designator(1, 1, 4, Bytes{0, 0, (uint8_t)(relativePort >> 8), (uint8_t)relativePort})});
        Bytes p80 = {0, 0x80, 0, 16};
        for (const char *c = "GVX0000000000042"; *c; c++)
            p80.push_back(static_cast<uint8_t>(*c));
        device.pages[0x80] = p80;
    }
    LamDevice device;
    int state = 1;
};

TEST_F(Fenquil, RelativePortsNameBrickControllerAndPort)
{
    // Ports 13 and 29 have no brick name and come out as plain decimal numbers, while 15 and 31
    // close by do have one.
    struct Case {
        uint16_t port;
        const char *text;
    } cases[] = {{1, "X1-C1-f1"}, {2, "X1-C1-f2"},  {15, "X1-C2-i1"},
                 {13, "13"},      {31, "X2-C2-f1"}, {29, "29"}};
    for (const Case &c : cases) {
        script(c.port);
        Bytes r(LAM_INQUIRY_BYTES, 0);
        uint32_t s = 7;
        ASSERT_EQ(LamFenquilOps.GetInquiryData(&state, kDevice, r.data(), &s), 0);
        // The second INQUIRY of a round asks for page 0x83 with 512 bytes. The index holds because
        // the reads are cleared at the end of each round.
        EXPECT_EQ(device.reads[1], (std::pair<int, uint32_t>{0x83, 512u}));
        LamDeviceInfoStrings text;
        ASSERT_EQ(LamFenquilOps.GetDeviceInfoStrings(&state, r.data(), nullptr, &text, &s), 0);
        EXPECT_STREQ(text.port, c.text) << c.port;
        EXPECT_STREQ(text.volumeId, "624A937011223344");
        EXPECT_STREQ(text.wwn, "624A937011223344");
        EXPECT_STREQ(text.arraySerial, "GVX0000000000042");
        device.reads.clear();
    }
    OxsDevIdUnion id;
    Bytes r(LAM_INQUIRY_BYTES, 0);
    // The status pointer may be null; both calls still succeed.
    ASSERT_EQ(LamFenquilOps.GetInquiryData(&state, kDevice, r.data(), nullptr), 0);
    ASSERT_EQ(LamFenquilOps.GetExtensionData(&state, r.data(), &id, nullptr), 0);
    EXPECT_EQ(id.kind, 9u);
    // The identity keeps the binary NAA bytes, so it starts with 0x62 and not with the character
    // '6'.
    EXPECT_EQ(id.value[0], 0x62);
}

TEST_F(Fenquil, AMissingPortDesignatorFails)
{
    script(1);
    // An NAA designator alone is not enough: without the relative port the inquiry returns 1, and
    // the strings call then refuses the same record with -2.
    device.pages[0x83] = Page(0x83, {Designator(1, 0, 3, Bytes(16, 1))});
    Bytes r(LAM_INQUIRY_BYTES, 0);
    uint32_t s = 0;
    EXPECT_EQ(LamFenquilOps.GetInquiryData(&state, kDevice, r.data(), &s), 1);
    EXPECT_EQ(s, 0x0EBAD000u);
    LamDeviceInfoStrings text;
    EXPECT_EQ(LamFenquilOps.GetDeviceInfoStrings(&state, r.data(), nullptr, &text, &s), -2);
}

TEST_F(Fenquil, TheNiceNameIsTheLongerOfTwoVendorDesignators)
{
    script(1);
    const std::string name(70, 'n');
    device.pages[0x83] =
        Page(0x83, {Designator(2, 0, 0, Text("host-group")), Designator(1, 0, 3, Bytes(16, 1)),
                    Designator(2, 0, 0, Text(name.c_str()))});
    char text[LAM_NICE_NAME_BYTES];
    uint32_t s = 0;
    // The name is delivered in the buffer even though the call returns -2 with status 0x0EBAD001.
    EXPECT_EQ(LamFenquilOps.GetLunNiceName(&state, kDevice, text, &s), -2);
    EXPECT_EQ(s, 0x0EBAD001u);
    EXPECT_EQ(std::string(text), name);
    // Both names have five characters, so neither is the longer one and the earlier name in the
    // buffer gives way to an empty text.
    device.pages[0x83] = Page(0x83, {Designator(2, 0, 0, Text("short")), Designator(2, 0, 0, Text("names"))});
    LamFenquilOps.GetLunNiceName(&state, kDevice, text, &s);
    EXPECT_STREQ(text, "");
    EXPECT_EQ(LamFenquilOps.GetLunNiceName(&state, nullptr, text, &s), -2);
    EXPECT_EQ(s, 0x0EBAD00Cu);
}

} // namespace
