// The NetApp module on crafted records and pages: rule N, the stored
// designators, the target name, port names and the rewrite of the
// target-device designator.
#include "lam_record_fixture.h"

#include "lam_netapp.h"

// Builds INQUIRY records and device identification pages in memory, stores a page in its record
// and then reads names, ports and volume ids back from the record alone. The helpers nest: PortId
// and T10 give designator contents, NetappPage joins them into a page, and NetappRecord stores
// that page. The order matters, because the readers take only the record and so see nothing of a
// page that was not stored first.
QVTEST_ENVIRONMENT(new mpxfix::MpxEnv);

namespace lam_netapp_test
{
namespace
{

using namespace lamrec;

// Byte 7 selects how the port is shown. With 1, bytes 11 and 12 print as hex, "0B1C", and the port
// number is 0x1C. With 2, bytes 10 and 11 print as decimals, "3.11", and the number is 0x0B.
std::vector<uint8_t> PortId(uint8_t byte7)
{
    std::vector<uint8_t> id(16, 0);
    id[7] = byte7;
    id[10] = 3;
    id[11] = 0x0B;
    id[12] = 0x1C;
    return id;
}

// The text must stay exactly 32 bytes long: 8 for the vendor, 4 for "LUN ", then 20 more. The
// volume id is cut from offset 13, just after the "C".
std::vector<uint8_t> T10()
{
    return Text("NETAPP  LUN C4bY1]Jb8vXXYYZZ0000");
}

// The T10 designator has to come first or the store refuses the page. An empty target leaves out
// the target-device designator, which the store accepts.
std::vector<uint8_t> NetappPage(std::vector<uint8_t> target, uint8_t byte7 = 1)
{
    std::vector<std::vector<uint8_t>> d = {Designator(2, 0, 1, T10()), Designator(1, 1, 4, {0, 0, 0, 1}),
                                           Designator(1, 1, 5, {0, 0, 0, 1}),
                                           Designator(1, 1, 3, PortId(byte7))};
    if (!target.empty())
        d.push_back(target);
    return Page83(d);
}

std::vector<uint8_t> NetappRecord(std::vector<uint8_t> target, int32_t useTarget = 1, uint8_t byte7 = 1)
{
    std::vector<uint8_t> r = Record("NETAPP", "LUN C-Mode");
    std::memcpy(r.data() + 96, "FAS8200 frame1", 14);
    std::vector<uint8_t> page = NetappPage(target, byte7);
    // EXPECT is used because ASSERT cannot return from a function that has a result, so a failed
    // store is reported but the record is still handed back.
    EXPECT_EQ(NetappStoreVpd83(r.data(), page.data(), (uint32_t)page.size(), useTarget), 0);
    return r;
}

std::string TargetName(const std::vector<uint8_t> &r)
{
    char name[NETAPP_TARGET_NAME_MAX + 1];
    NetappTargetName(r.data(), name);
    return name;
}

TEST_F(LamRecordTest, RuleNAndItsRead)
{
    // Vendor and product are compared as prefixes, so "NETAPPX" and "LUN C-Mode" pass while
    // "NETAP" is too short.
    EXPECT_EQ(NetappKLam_claim(nullptr, Record("NETAPP", "LUN").data(), 1), 1);
    EXPECT_EQ(NetappKLam_claim(nullptr, Record("NETAPPX", "LUN C-Mode").data(), 1), 1);
    EXPECT_EQ(NetappKLam_claim(nullptr, Record("NETAP", "LUN").data(), 1), 0);
    EXPECT_EQ(NetappKLam_claim(nullptr, Record("NETAPP", "DISK").data(), 1), 0);
    EXPECT_EQ(NetappKLam_claim(nullptr, Record("NETAPP", "LUN").data(), 0), 0);
    std::vector<uint8_t> r = Record("NETAPP", "LUN");
    // The first designator must be the 32-byte T10 vendor identification.
    std::vector<uint8_t> naaFirst = Page83({Designator(1, 0, 3, std::vector<uint8_t>(16, 1))});
    EXPECT_EQ(NetappStoreVpd83(r.data(), naaFirst.data(), (uint32_t)naaFirst.size(), 1), 1);
    // A correct first designator is not enough: with only the relative port behind it, the store
    // still returns 1.
    std::vector<uint8_t> three = Page83({Designator(2, 0, 1, T10()), Designator(1, 1, 4, {0, 0, 0, 1})});
    EXPECT_EQ(NetappStoreVpd83(r.data(), three.data(), (uint32_t)three.size(), 1), 1);
    OxsDiskIdUnion id;
    r = NetappRecord(Designator(2, 2, 1, Text("NETAPP  ARRAY  na-frame-01")));
    ASSERT_EQ(Module("netapp")->getVolIdFromInq(r.data(), &id), 0);
    EXPECT_EQ(id.di_typeTag, 7u);
    // The value is 12 bytes without a terminator, hence the explicit length.
    EXPECT_EQ(std::string((const char *)id.di_value, 12), "4bY1]Jb8vXXY");
}

TEST_F(LamRecordTest, NetappTargetNamesAndPorts)
{
    struct Case {
        std::vector<uint8_t> target;
        int32_t useTarget;
        const char *name;
    } cases[] = {
        {Designator(2, 2, 1, Text("NETAPP  ARRAY  na-frame-01")), 1, "na-frame-01"},
        {Designator(3, 2, 8, Text("iqn.1992-08.com.netapp:sn.4711")), 1, ".com.netapp:sn.4711"},
        {Designator(2, 2, 1, Text("NETAPP  ARRAY  na-frame-01")), 0, "Unknown"},
        {{}, 1, "Unknown"},
        {Designator(2, 2, 1, Text("NETAPP  ARRAY  ")), 1, "Unknown"},
        {Designator(2, 2, 1, Text("NETAPP")), 1, "Unknown"},
        {Designator(2, 2, 1, Text("NETAPP  ARRAY  a-name-much-too-long")), 1, "Unknown"},
        {Designator(1, 2, 3, std::vector<uint8_t>(8, 1)), 1, "Unknown"},
    };
    for (const Case &c : cases) {
        std::vector<uint8_t> r = NetappRecord(c.target, c.useTarget);
        EXPECT_EQ(TargetName(r), c.name);
        MpxStsysInfo info;
        Module("netapp")->getStsysInfo(r.data(), &info);
        // The target name also serves as the storage system's serial, while the system name is the
        // text at offset 96 of the record.
        EXPECT_EQ(Field(info.serial, 21), c.name);
        EXPECT_EQ(Field(info.name, 21), "FAS8200 frame1");
    }
    struct Port {
        uint8_t byte7;
        const char *display;
        uint8_t portNumber;
    } ports[] = {{1, "0B1C", 0x1C}, {2, "3.11", 0x0B}};
    for (const Port &p : ports) {
        std::vector<uint8_t> r =
            NetappRecord(Designator(2, 2, 1, Text("NETAPP  ARRAY  na-frame-01")), 1, p.byte7);
        MpxPortKey key;
        ASSERT_EQ(Module("netapp")->getPortId(r.data(), &key), 0);
        EXPECT_EQ(Display(key), p.display);
        EXPECT_EQ(std::string(key.displayName, 11), "na-frame-01");
        MpxStsysInfo info;
        Module("netapp")->getStsysInfo(r.data(), &info);
        EXPECT_EQ(info.moduleByte, p.portNumber);
    }
}

TEST_F(LamRecordTest, NetappRewritesTheTargetDesignatorOnlyWhereItFits)
{
    // The 11-character name is padded with zeros to fill all 20 bytes.
    const char identity[20] = "na-frame-01\0\0\0\0\0\0\0";
    std::vector<uint8_t> r = NetappRecord({}, 0);
    ASSERT_EQ(TargetName(r), "Unknown");
    NetappKLam_fixupVpd83(r.data(), identity);
    EXPECT_EQ(TargetName(r), "na-frame-01");
    const uint8_t *d = NetappStored(r.data(), 2);
    ASSERT_NE(d, nullptr);
    // Code set 3 is UTF-8, and 0x28 is association 2 (target device) with type 8 (SCSI name
    // string). The length of 30 plus the 4-byte header makes the 34 bytes that the next case has
    // no room for.
    EXPECT_EQ(d[0], 0x03);
    EXPECT_EQ(d[1], 0x28);
    EXPECT_EQ(d[3], 30);

    // A target designator late in the area: 34 bytes would run past it.
    r = Record("NETAPP", "LUN");
    // The port designator carries 60 bytes instead of the usual 16, which moves everything behind
    // it 44 bytes further on.
    std::vector<uint8_t> late =
        Page83({Designator(2, 0, 1, T10()), Designator(1, 1, 4, {0, 0, 0, 1}),
                Designator(1, 1, 5, {0, 0, 0, 1}), Designator(1, 1, 3, std::vector<uint8_t>(60, 1))});
    ASSERT_EQ(NetappStoreVpd83(r.data(), late.data(), (uint32_t)late.size(), 0), 0);
    // The page held no target-device designator, yet the record has one after the store. The
    // rewrite therefore has a candidate and must turn it down for lack of room.
    ASSERT_EQ(NetappStored(r.data(), 2)[1], 0x28);
    std::vector<uint8_t> before(r.begin(), r.end());
    NetappKLam_fixupVpd83(r.data(), identity);
    EXPECT_EQ(r, before);
    // No VPD data: nothing happens.
    std::vector<uint8_t> empty = Record("NETAPP", "LUN");
    before = empty;
    NetappKLam_fixupVpd83(empty.data(), identity);
    EXPECT_EQ(empty, before);
}

} // namespace
} // namespace lam_netapp_test
