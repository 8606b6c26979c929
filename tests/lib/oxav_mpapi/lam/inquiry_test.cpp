// INQUIRY by name, the designator helpers, the identity of the vendor
// command, the target port group test and the product version.
#include "lam_fixture.h"

namespace
{

using namespace lamtest;

// Builds a 24-byte answer to the vendor command: the tag in byte 0, the type in byte 1, the
// identifier from byte 2, zeros after it. No length is stored, so a short identifier shows only as
// zero fill. The identifier may hold at most 22 bytes; a longer one would be copied past the end
// of r.
Bytes Reply(const Bytes &identifier, uint8_t tag = 0x24, uint8_t type = 0)
{
    Bytes r(24, 0);
    r[0] = tag;
    r[1] = type;
    std::copy(identifier.begin(), identifier.end(), r.begin() + 2);
    return r;
}

// Reads the first eight value bytes as one number in host byte order. The copy avoids reading a
// byte array through a wider pointer.
uint64_t Number(const OxsDevIdUnion &id)
{
    uint64_t n;
    memcpy(&n, id.value, 8);
    return n;
}

// Each row loads a reply into the device and has OxavGetDevIdUnion turn it into a union. Eight
// bytes, three or none become a number of kind 2, while nine bytes become raw bytes of kind 5. The
// calls after the loop cover refused commands and replies that must not be accepted.
TEST(DeviceIdentity, TheVendorCommandsIdentifierPacksByItsLength)
{
    LamDevice device;
    struct Case {
        Bytes identifier;
        uint32_t kind;
        const char *owner;
        // In the eight-byte row 0x112233445566 stands in bits 59-12, 0x788 in bits 11-0 and 7 in
        // the top four bits.
        uint64_t number; // kind 2
        // All sixteen value bytes are compared, so the nine identifier bytes must be followed by
        // seven zeros.
        Bytes raw;       // kind 5
    } cases[] = {
        {{0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88}, 2, "oxav", 0x7112233445566788ull, {}},
        {{1, 2, 3, 4, 5, 6, 7, 8, 9}, 5, "oxav", 0, {1, 2, 3, 4, 5, 6, 7, 8, 9, 0, 0, 0, 0, 0, 0, 0}},
        // Three bytes lie after three zero bytes: x3..x5, bits 35-12.
        {{0xAA, 0xBB, 0xCC}, 2, "", 0x0000000AABBCC000ull, {}},
        {{}, 2, "", 0, {}},
    };
    for (const Case &c : cases) {
        device.vendorEF = Reply(c.identifier, 0x24, 3);
        // Both start at values that the checks below reject, so a call that leaves them unwritten
        // fails the test.
        uint32_t type = 9, status = 7;
        OxsDevIdUnion id;
        ASSERT_EQ(OxavGetDevIdUnion(kDevice, &type, &id, &status), 0);
        EXPECT_EQ(status, 0u);
        EXPECT_EQ(type, 3u);
        EXPECT_EQ(id.kind, c.kind);
        EXPECT_STREQ(id.owner, c.owner);
        EXPECT_EQ(id.version, 1u);
        if (c.kind == 2)
            EXPECT_EQ(Number(id), c.number);
        else
            EXPECT_EQ(Bytes(id.value, id.value + 16), c.raw);
    }
    // An array that refuses the command with 0x26/0x02 is a device of type 2.
    device.vendorEF.clear();
    // Fixed-format sense data: key 5 in byte 2, then 0x26 and 0x02 in bytes 12 and 13. This
    // refusal counts as success with an identity of number 0, unlike the sense with key 3 below.
    device.vendorEFSense = Bytes{0x70, 0, 5, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x26, 0x02};
    uint32_t type = 9, status = 7;
    OxsDevIdUnion id;
    ASSERT_EQ(OxavGetDevIdUnion(kDevice, &type, &id, &status), 0);
    EXPECT_EQ(type, 2u);
    EXPECT_EQ(id.kind, 2u);
    EXPECT_EQ(Number(id), 0u);
    // A reply with another tag is rejected with -2, whatever its type byte holds.
    device.vendorEF = Reply({1}, 0x25);
    EXPECT_EQ(OxavGetDevIdUnion(kDevice, &type, &id, &status), -2);
    EXPECT_EQ(status, 0x0EBAD00Cu);
    // The tag is right here, but type 4 is rejected in the same way, while type 3 passed in the
    // loop.
    device.vendorEF = Reply({1}, 0x24, 4);
    EXPECT_EQ(OxavGetDevIdUnion(kDevice, &type, &id, &status), -2);
    // Only three sense bytes with key 3: an ordinary command failure, reported as 1 and not taken
    // for a type 2 device.
    device.vendorEFSense = Bytes{0x70, 0, 3};
    device.vendorEF.clear();
    EXPECT_EQ(OxavGetDevIdUnion(kDevice, &type, &id, &status), 1);
    EXPECT_EQ(status, 0x0EBAD000u);
    EXPECT_EQ(OxavGetDevIdUnion(kDevice, &type, nullptr, &status), 1);
}

// The kind decides how many value bytes are printed, two hex digits for each: 8 bytes for kind 2,
// 16 for kinds 5 and 9, 28 for kind 8. Kind 7 is copied as text instead.
TEST(DeviceIdentity, TextFormsByKind)
{
    OxsDevIdUnion id{};
    char text[OXAV_DEVID_TEXT_BYTES];
    // Each byte tells its own position, so the text shows which value byte it starts from.
    for (int i = 0; i < 32; i++)
        id.value[i] = static_cast<uint8_t>(0xA0 + i);
    struct Case {
        uint32_t kind;
        int result;
        size_t length;
    } cases[] = {{2, 1, 16}, {5, 1, 32}, {9, 1, 32}, {8, 1, 56}, {3, 0, 0}};
    // The unknown kind 3 comes last on purpose: its length 0 shows that the text is emptied, not
    // left with the 56 characters of the row before.
    for (const Case &c : cases) {
        id.kind = c.kind;
        EXPECT_EQ(OxsDevIdUnionToString(&id, text), c.result) << c.kind;
        EXPECT_EQ(strlen(text), c.length) << c.kind;
    }
    // Kind 8 begins at value[4], which holds 0xA4. Its 28 bytes therefore run to value[31], the
    // last one filled above.
    id.kind = 8;
    OxsDevIdUnionToString(&id, text);
    EXPECT_EQ(std::string(text, 4), "A4A5");
    id.kind = 7;
    // Thirteen bytes take in the terminator, without which the 0xAC that follows would join the
    // string.
    memcpy(id.value, "VOLUME-SEVEN", 13);
    EXPECT_EQ(OxsDevIdUnionToString(&id, text), 1);
    EXPECT_STREQ(text, "VOLUME-SEVEN");
}

// A name is either a device name or a fixed prefix followed by a binary identity. The test sends
// both through the same call and checks what arrives at the device.
TEST(Inquiry, NamesChooseTheWayAndIdentitiesAreReadAsBytes)
{
    LamDevice device;
    device.pages[kStandard] = Record("OXA", "KALDERION");
    uint8_t r[LAM_INQUIRY_BYTES];
    uint32_t status = 7;
    ASSERT_EQ(OxavScsiStdInquiry(kDevice, r, &status), 0);
    // Vendor and product are compared as one run: 8 bytes padded with spaces, then the 9 letters
    // of the product.
    EXPECT_EQ(0, memcmp(r + 8, "OXA     KALDERION", 17));
    // A name of neither form gives 1 with a status of its own, whereas a null buffer gives -2.
    EXPECT_EQ(OxavScsiInquiry("c0t1d2", 0, 0, r, sizeof r, &status), 1);
    EXPECT_EQ(status, 0x0EBAD00Cu);
    EXPECT_EQ(OxavScsiStdInquiry(kDevice, nullptr, &status), -2);
    // "OxsDeviceId#" and 64 binary bytes that begin with zeros.
    char name[12 + 64];
    // Copies the prefix without its terminator, because the identity must start right at byte 12.
    memcpy(name, "OxsDeviceId#", 12);
    OxsDevIdUnion id{};
    memcpy(id.owner, "Mpc", 3);
    id.version = 1;
    id.kind = 5;
    // The structure starts with four zero bytes ahead of its owner. Code that handled the name as
    // a C string would stop at byte 12 and lose the identity.
    memcpy(name + 12, &id, 64);
    // Wipes the answer of the first inquiry, which would otherwise satisfy the comparison below.
    memset(r, 0, sizeof r);
    ASSERT_EQ(OxavScsiStdInquiry(name, r, &status), 0);
    EXPECT_EQ(0, memcmp(r + 8, "OXA     ", 8));
    // Exactly one identity must have reached the device, with all 64 bytes intact.
    ASSERT_EQ(device.identities.size(), 1u);
    EXPECT_EQ(0, memcmp(device.identities[0].data(), &id, 64));
    EXPECT_NE(OxavScsiInquiry(name, 0x80, 1, r, sizeof r, &status), 0); // no such page
    EXPECT_EQ(OxavScsiInquiry(name, 0, 0, r, 0, &status), 1);
    EXPECT_EQ(status, 0x0EBAD001u);
}

// The result is the designator's index in the page, or 255 with a null pointer when none fits.
// Association and type select it, and -1 accepts any value.
TEST(Vpd83, FindDesignatorMatchesBinaryOnesWithinTheLimit)
{
    Bytes page = Page(0x83, {Designator(2, 0, 1, Bytes(8, 'a')), Designator(1, 1, 4, Bytes(4, 1)),
                             Designator(1, 0, 3, Bytes(16, 2))});
    const uint8_t *found = nullptr;
    EXPECT_EQ(OxavVpd83FindDesignator(page.data(), page.size(), 0, 3, &found), 2);
    // Skips the 4-byte page header and two designators, each with a 4-byte header of its own: 4 +
    // 8 and 4 + 4 bytes.
    EXPECT_EQ(found, page.data() + 4 + 12 + 8);
    // Even with both filters open the answer is index 1, because the designator at index 0 has
    // code set 2, ASCII.
    EXPECT_EQ(OxavVpd83FindDesignator(page.data(), page.size(), -1, -1, &found), 1);
    EXPECT_EQ(OxavVpd83FindDesignator(page.data(), page.size(), 0, 1, &found), 255); // ASCII never
    EXPECT_EQ(found, nullptr);
    // One byte less cuts into the last designator. It must then count as absent, not be returned
    // with data beyond the limit.
    EXPECT_EQ(OxavVpd83FindDesignator(page.data(), page.size() - 1, 0, 3, &found), 255);
    char hex[6] = "xxxxx";
    const uint8_t bytes[] = {0x0A, 0xF1};
    // Writes two digits per byte and no terminator, so the fifth x survives.
    OxavBinToHexText(bytes, 2, hex);
    EXPECT_STREQ(hex, "0AF1x");
}

// The group number comes from the device's own page 0x83 and its state from the port group report.
// The answer is 1 only if the report lists that group in state 0.
TEST(TargetPortGroups, ActiveOptimisedOnlyForTheDevicesGroupInState0)
{
    LamDevice device;
    char name[12 + 64] = "OxsDeviceId#";
    // The four bytes of the type 5 designator end in the group number. The first one is variable
    // so that the cases can spoil it.
    auto vpd83 = [](uint8_t d0, uint8_t group) {
        return Page(0x83, {Designator(1, 0, 3, Bytes(16, 1)), Designator(1, 1, 5, Bytes{d0, 0, 0, group})});
    };
    // Two groups: 1 in state 1 (active/non-optimised), 2 in state 0.
    device.rtpg = {0, 0, 0, 24, 0x01, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 9, 0x80, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0, 5};
    // The report's 24 bytes are two groups of 8 bytes plus 4 for one port. Group 2 has 0x80 in its
    // first byte, so the state has to be read without the top bit. The rows then try group 2,
    // group 1 in state 1, a group 3 that is not listed, and two designators whose first byte is
    // not zero.
    struct Case {
        uint8_t d0, group;
        int active;
    } cases[] = {{0, 2, 1}, {0, 1, 0}, {0, 3, 0}, {0x80, 2, 0}, {1, 2, 0}};
    for (const Case &c : cases)
        EXPECT_EQ(OxavTpgIsActiveOptimized(name, vpd83(c.d0, c.group).data()), c.active)
            << int(c.d0) << " " << int(c.group);
    // A page without a type 5 designator names no group, which gives 0 and not an error.
    Bytes none = Page(0x83, {Designator(1, 0, 3, Bytes(16, 1))});
    EXPECT_EQ(OxavTpgIsActiveOptimized(name, none.data()), 0);
    // A returned length past the data received ends the walk there.
    device.rtpg = {0, 0, 0x0F, 0xFF, 0x01, 0, 0, 1, 0, 0, 0, 0};
    // The header announces 4095 bytes but twelve arrived, and they hold group 1 alone. Group 2 is
    // therefore not found.
    EXPECT_EQ(OxavTpgIsActiveOptimized(name, vpd83(0, 2).data()), 0);
}

// Goes from no registry value to a readable one and then to one of the wrong type, reading the
// version after each step.
TEST(FullVersion, TheProductValueOrTheBuiltInText)
{
    LamDevice device;
    OxavVersionInfo_t v;
    uint32_t status = 7;
    ASSERT_EQ(OxavGetFullVersion(&v, &status), 0);
    EXPECT_EQ(status, 0u);
    EXPECT_EQ(v.major, 6);
    EXPECT_EQ(v.minor, 4);
    EXPECT_EQ(v.servicePack, 0);
    EXPECT_EQ(v.patch, 0);
    EXPECT_EQ(v.hotfix, 0);
    EXPECT_EQ(v.build, 220);
    HKEY key;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software\\OXA\\Quorvanel", 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &key, nullptr),
              ERROR_SUCCESS);
    // Six numbers fill the fields in the order major, minor, service pack, patch, hotfix, build.
    // The size passed below includes the terminator.
    const char text[] = "7.1.2.3.4.500";
    ASSERT_EQ(
        RegSetValueExA(key, "FullVersion", 0, REG_SZ, reinterpret_cast<const BYTE *>(text), sizeof text),
        ERROR_SUCCESS);
    ASSERT_EQ(OxavGetFullVersion(&v, &status), 0);
    EXPECT_EQ(v.major, 7);
    EXPECT_EQ(v.minor, 1);
    EXPECT_EQ(v.servicePack, 2);
    EXPECT_EQ(v.patch, 3);
    EXPECT_EQ(v.hotfix, 4);
    EXPECT_EQ(v.build, 500);
    // A value of another type is passed over. Major 6 shows that the built-in text is used again,
    // not the 7 left in v by the call before.
    DWORD number = 9;
    ASSERT_EQ(RegSetValueExA(key, "FullVersion", 0, REG_DWORD, reinterpret_cast<const BYTE *>(&number), 4),
              ERROR_SUCCESS);
    ASSERT_EQ(OxavGetFullVersion(&v, &status), 0);
    EXPECT_EQ(v.major, 6);
    RegCloseKey(key);
    EXPECT_EQ(OxavGetFullVersion(nullptr, &status), 1);
    EXPECT_EQ(status, 0x0EBAD001u);
}

} // namespace
