// The generic module: the volume designator of VPD 0x83, and the Tobrask
// file-server volumes with their serial and port address.
#include "lam_fixture.h"

namespace
{

using namespace lamtest;

TEST(Generic, TheFirstUsableDesignatorIsTheVolume)
{
    LamDevice device;
    int state = 1;
    device.write("mpaa.lams", "global:version:6.4.0\nmanaged:generic:ACME\n");
    device.pages[kStandard] = Record("ACME", "DISK");
    // A vendor-specific one (type 0) and a too long binary one are skipped.
    device.pages[0x83] = Page(0x83, {Designator(1, 0, 0, Bytes(8, 9)), Designator(1, 0, 3, Bytes(22, 7)),
                                     Designator(1, 0, 3, Bytes{0x60, 1, 2, 3, 4, 5, 6, 7})});
    Bytes r(LAM_INQUIRY_BYTES, 0);
    uint32_t s = 7;
    ASSERT_EQ(LamGenericOps.GetInquiryData(&state, kDevice, r.data(), &s), 0);
    LamDeviceInfoStrings text;
    ASSERT_EQ(LamGenericOps.GetDeviceInfoStrings(&state, r.data(), nullptr, &text, &s), 0);
    EXPECT_STREQ(text.volumeId, "6001020304050607");
    EXPECT_STREQ(text.wwn, "6001020304050607");
    EXPECT_STREQ(text.port, "");
    OxsDevIdUnion id;
    ASSERT_EQ(LamGenericOps.GetExtensionData(&state, r.data(), &id, &s), 0);
    EXPECT_STREQ(id.owner, "Mpaa");
    EXPECT_EQ(id.kind, 9u);
    EXPECT_EQ(id.value[0], 0x60);
    // ASCII designators are kind 7 and kept as text.
    device.pages[0x83] = Page(0x83, {Designator(2, 0, 1, Text("ACME    DISK-0001"))});
    ASSERT_EQ(LamGenericOps.GetInquiryData(&state, kDevice, r.data(), &s), 0);
    ASSERT_EQ(LamGenericOps.GetDeviceInfoStrings(&state, r.data(), nullptr, &text, &s), 0);
    EXPECT_STREQ(text.volumeId, "ACME    DISK-0001");
    ASSERT_EQ(LamGenericOps.GetExtensionData(&state, r.data(), &id, &s), 0);
    EXPECT_EQ(id.kind, 7u);
    // A page whose stated length cuts its only designator has none.
    device.pages[0x83] = Page(0x83, {Designator(1, 0, 3, Bytes(8, 1))});
    device.pages[0x83][3] = 6;
    EXPECT_EQ(LamGenericOps.GetInquiryData(&state, kDevice, r.data(), &s), 1);
    EXPECT_EQ(s, 0x0EBAD000u);
    Bytes empty = Record("ACME", "DISK");
    EXPECT_EQ(LamGenericOps.GetDeviceInfoStrings(&state, empty.data(), nullptr, &text, &s), -2);
    EXPECT_EQ(s, 0x0EBAD000u);
    ASSERT_EQ(LamGenericOps.GetExtensionData(&state, empty.data(), &id, &s), 0);
    EXPECT_EQ(id.kind, 0u);
}

// A newer Tobrask volume: release byte 45, serial length at 120 and the
// serial from 124, then a field and the 16-byte port address.
Bytes Tobrask(char release, char minor, const Bytes &address)
{
    Bytes r = Record("OXA", "Tobrask FS");
    r[45] = static_cast<uint8_t>(release);
    r[47] = static_cast<uint8_t>(minor);
    r[120] = 6;
    memcpy(&r[124], "TBK042", 6);
    r[132] = 2; // the field after the serial: 2 bytes (plus 3); the address from 144
    std::copy(address.begin(), address.end(), r.begin() + 144);
    return r;
}

TEST(Generic, TobraskAddressesShowAsIpv4OrIpv6)
{
    LamDevice device;
    int state = 1;
    device.pages[0x83] = Page(0x83, {Designator(1, 0, 3, Bytes{0x60, 0xA0, 0, 0, 0, 0, 0, 1})});
    Bytes v4 = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 10, 1, 2, 3};
    Bytes v6 = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x12, 0x34};
    struct Case {
        Bytes record;
        const char *port;
    } cases[] = {{Tobrask('6', '0', v4), "10.1.2.3"},
                 {Tobrask('6', '0', v6), "fe80:0000:0000:0000:0000:0000:0000:1234"},
                 {Tobrask('5', '6', v6), "0.0.18.52"}};
    for (const Case &c : cases) {
        Bytes r = c.record;
        device.pages[kStandard] = r;
        uint32_t s = 7;
        ASSERT_EQ(LamGenericOps.GetInquiryData(&state, kDevice, r.data(), &s), 0);
        EXPECT_EQ(r[211], 12); // the page kept at 208
        EXPECT_EQ(r[131], 0);  // not at 128
        LamDeviceInfoStrings text;
        ASSERT_EQ(LamGenericOps.GetDeviceInfoStrings(&state, r.data(), nullptr, &text, &s), 0);
        EXPECT_STREQ(text.port, c.port);
        EXPECT_STREQ(text.arraySerial, "TBK042");
        EXPECT_STREQ(text.volumeId, "60A0000000000001");
    }
    // An address that would lie past the record is no address.
    Bytes far = Tobrask('6', '0', v4);
    far[120] = 120;
    device.pages[kStandard] = far;
    ASSERT_EQ(LamGenericOps.GetInquiryData(&state, kDevice, far.data(), nullptr), 0);
    LamDeviceInfoStrings text;
    ASSERT_EQ(LamGenericOps.GetDeviceInfoStrings(&state, far.data(), nullptr, &text, nullptr), 0);
    EXPECT_STREQ(text.port, "");
}

} // namespace
