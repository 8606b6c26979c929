// The NetApp family: the kept designators of VPD 0x83, the array serial
// from the target device, and the two port forms.
#include "lam_fixture.h"

namespace
{

using namespace lamtest;

class Netapp : public testing::Test
{
protected:
    // The page: the 32-character LUN designator, two more, the target port
    // (fourth) and the target device's name designator.
    void script(const Bytes &port, const Bytes *target)
    {
        device.pages[kStandard] = Record("NETAPP", "LUN C-Mode");
        // The order matters, since the LUN designator must come first and the target port fourth.
        // The volume is the 12 characters from offset 13 of this text, after the vendor field,
        // LUN, a space and the hyphen.
        std::vector<Bytes> parts = {Designator(2, 0, 1, Text("NETAPP  LUN -80BCX5Ru6yL3Lg4DQ9J")),
                                    Designator(1, 0, 3, Bytes(16, 1)), Designator(1, 1, 4, Bytes{0, 0, 0, 1}),
                                    Designator(1, 1, 3, port)};
        if (target)
            parts.push_back(*target);
        device.pages[0x83] = Page(0x83, parts);
    }
    LamDeviceInfoStrings decode()
    {
        // The record starts empty because the module reads the standard inquiry from the device
        // too.
        Bytes r(LAM_INQUIRY_BYTES, 0);
        uint32_t s = 7;
        EXPECT_EQ(LamNetappOps.GetInquiryData(&state, kDevice, r.data(), &s), 0);
        LamDeviceInfoStrings text{};
        EXPECT_EQ(LamNetappOps.GetDeviceInfoStrings(&state, r.data(), nullptr, &text, &s), 0);
        return text;
    }
    LamDevice device;
    int state = 1;
};

TEST_F(Netapp, TheTargetDeviceGivesTheSerialOrUnknown)
{
    // Byte 7 selects the port form. While it is zero, bytes 10 and 11 give 1.2; once it is 1,
    // bytes 11 and 12 give 0203 in hex.
    Bytes port = {0x20, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 0, 0, 0};
    Bytes t10 = Designator(2, 2, 1, Text("NETAPP  vs-7   CLUSTER-SN-42"));
    script(port, &t10);
    LamDeviceInfoStrings text = decode();
    // The serial starts at offset 15 of the T10 text. For the iSCSI name further down, the first
    // 11 characters, iqn.1992-08, are dropped instead.
    EXPECT_STREQ(text.arraySerial, "CLUSTER-SN-42");
    EXPECT_STREQ(text.volumeId, "80BCX5Ru6yL3");
    EXPECT_STREQ(text.wwn, "80BCX5Ru6yL3");
    EXPECT_STREQ(text.port, "1.2");
    Bytes name = Designator(3, 2, 8, Text("iqn.1992-08.com.x:sn.99"));
    port[7] = 1;
    script(port, &name);
    text = decode();
    EXPECT_STREQ(text.arraySerial, ".com.x:sn.99");
    EXPECT_STREQ(text.port, "0203");
    script(port, nullptr);
    EXPECT_STREQ(decode().arraySerial, "Unknown");
    // A designator not longer than its prefix has no serial in it.
    Bytes shortT10 = Designator(2, 2, 1, Text("NETAPP  vs-7 X"));
    // This text is 14 characters long and the next one 10, both too short to reach the serial at
    // offset 15.
    script(port, &shortT10);
    EXPECT_STREQ(decode().arraySerial, "Unknown");
    Bytes shortT10b = Designator(2, 2, 1, Text("NETAPP  vs"));
    script(port, &shortT10b);
    EXPECT_STREQ(decode().arraySerial, "Unknown");
}

TEST_F(Netapp, ANonOptimisedAluaPathKeepsAPlaceholder)
{
    Bytes port(16, 0);
    Bytes t10 = Designator(2, 2, 1, Text("NETAPP  vs-7   CLUSTER-SN-42"));
    script(port, &t10);
    device.pages[kStandard][5] = 0x10; // implicit ALUA; no target port group: not active/optimised
    LamDeviceInfoStrings text = decode();
    // The target designator is present and does hold a serial, so Unknown comes from the path's
    // state and not from missing data.
    EXPECT_STREQ(text.arraySerial, "Unknown");
    OxsDevIdUnion id;
    Bytes r(LAM_INQUIRY_BYTES, 0);
    // A null status pointer is accepted by both calls.
    ASSERT_EQ(LamNetappOps.GetInquiryData(&state, kDevice, r.data(), nullptr), 0);
    ASSERT_EQ(LamNetappOps.GetExtensionData(&state, r.data(), &id, nullptr), 0);
    EXPECT_EQ(id.kind, 7u);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(id.value)), "80BCX5Ru6yL3");
}

TEST_F(Netapp, AWrongFirstDesignatorOrPortFails)
{
    device.pages[kStandard] = Record("NETAPP", "LUN");
    // An NAA designator stands where the 32-character text designator has to be, so the read
    // fails, and the decoders then reject the record it leaves.
    device.pages[0x83] = Page(0x83, {Designator(1, 0, 3, Bytes(16, 1))});
    Bytes r(LAM_INQUIRY_BYTES, 0);
    uint32_t s = 0;
    EXPECT_EQ(LamNetappOps.GetInquiryData(&state, kDevice, r.data(), &s), 1);
    EXPECT_EQ(s, 0x0EBAD000u);
    LamDeviceInfoStrings text;
    EXPECT_EQ(LamNetappOps.GetDeviceInfoStrings(&state, r.data(), nullptr, &text, &s), -2);
    EXPECT_EQ(s, 0x0EBAD000u);
}

} // namespace
