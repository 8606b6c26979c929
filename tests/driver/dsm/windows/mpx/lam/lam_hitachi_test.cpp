// The Hitachi and HP XP modules on crafted records and pages: the model
// groups, the stored pages, serials and port names.
#include "lam_record_fixture.h"
#include "lam_san_fixture.h"

#include "dsm_services.h"
#include "mpx_probe.h"

#include "lam_hitachi.h"

// Builds INQUIRY records by hand, sorts them into model groups by their product and revision
// bytes, and stores designator and serial pages inside them. The id, serial and port getters then
// work from the record, so in groups A and B the pages have to be stored before an id or a port
// text is read. The last part runs a trespass against a simulated array, catches the command that
// is sent, and reads the target port groups back to see its effect.
QVTEST_ENVIRONMENT(new mpxfix::MpxEnv);

namespace lam_hitachi_test
{
namespace
{

using namespace lamrec;

// An "OPEN-V" record of a group: "A" bytes 37-39 "450", "B" bytes 36-37 "50".
std::vector<uint8_t> Open(const char *vendor, char group)
{
    std::vector<uint8_t> r = Record(vendor, "OPEN-V");
    // Blanks over bytes 36-43 remove whatever Record put there, so a letter other than A or B
    // gives a record of no group, which the '-' case relies on.
    std::memset(r.data() + 36, ' ', 8);
    if (group == 'A')
        std::memcpy(r.data() + 37, "450", 3);
    else if (group == 'B')
        std::memcpy(r.data() + 36, "50", 2);
    return r;
}

// The record after a claim of a Hitachi device whose second designator names
// controller and port.
std::vector<uint8_t> HitachiPorts(char group, uint8_t controller, uint8_t port)
{
    std::vector<uint8_t> r = Open("HITACHI", group);
    std::vector<uint8_t> page =
        Page83({Designator(2, 0, 1, Text("HITACHI R500ABCD0123")), Designator(1, 0, 0, {controller, port})});
    // A unit serial number page: code 0x80, length 6, then the characters 456789.
    std::vector<uint8_t> serial = {0, 0x80, 0, 6, '4', '5', '6', '7', '8', '9'};
    // EXPECT rather than ASSERT, since a googletest ASSERT returns without a value and does not
    // compile in a function that returns one.
    EXPECT_EQ(HitachiStorePages(r.data(), page.data(), (uint32_t)page.size(), serial.data(),
                                (uint32_t)serial.size()),
              0);
    return r;
}

TEST_F(LamRecordTest, HitachiGroupsByProductAndRevisionBytes)
{
    EXPECT_EQ(HitachiGroupOf(Open("HITACHI", 'A').data()), HITACHI_A);
    EXPECT_EQ(HitachiGroupOf(Open("HITACHI", 'B').data()), HITACHI_B);
    EXPECT_EQ(HitachiGroupOf(Open("HITACHI", '-').data()), HITACHI_NONE);
    EXPECT_EQ(HpxpGroupOf(Open("HP", 'A').data()), HITACHI_A);
    EXPECT_EQ(HpxpGroupOf(Open("HITACHI", 'A').data()), HITACHI_NONE);
    std::vector<uint8_t> d = Record("HITACHI", "DF600F");
    EXPECT_EQ(HitachiGroupOf(d.data()), HITACHI_NONE);
    // The product DF600F alone puts the record in no group; the text DF00 at byte 128 is what
    // makes it group D.
    std::memcpy(d.data() + 128, "DF00", 4);
    EXPECT_EQ(HitachiGroupOf(d.data()), HITACHI_D);
    EXPECT_EQ(HpxpGroupOf(Record("HP", "HSV450").data()), HITACHI_H);
    EXPECT_EQ(HpxpGroupOf(Record("HP", "HSV200").data()), HITACHI_NONE);
    std::vector<uint8_t> removable = Open("HP", 'A');
    // Bit 0x80 of INQUIRY byte 1 marks removable media, and it keeps the record out of group A
    // although the product bytes still match.
    removable[1] = 0x80;
    EXPECT_EQ(HpxpGroupOf(removable.data()), HITACHI_NONE);
    // A null device goes with a last argument of 1, where the record alone decides. A null device
    // with 0 is refused and logged, even for a record whose group is known.
    EXPECT_EQ(HitachiKLam_claim(nullptr, Open("HITACHI", 'A').data(), 1), 1);
    EXPECT_EQ(HpxpKLam_claim(nullptr, Open("HP", 'B').data(), 0), 0);
    EXPECT_TRUE(LogHas("HpxpKLam_claim failed MP_IOCMD_ADD_PATH"));
    // The first designator must be the group's.
    std::vector<uint8_t> r = Open("HITACHI", 'A');
    std::vector<uint8_t> naa = Page83({Designator(1, 0, 3, std::vector<uint8_t>(16, 1))});
    // The page is well formed but opens with a type 3 designator, where group A has text of type
    // 1, so storing returns 1.
    EXPECT_EQ(HitachiStorePages(r.data(), naa.data(), (uint32_t)naa.size(), naa.data(), 0), 1);
}

TEST_F(LamRecordTest, HitachiPortTextsByControllerAndPort)
{
    struct Case {
        char group;
        uint8_t controller, port;
        const char *display, *first, *second;
    } cases[] = {
        {'A', 5, 2, "2G", "G", "5"},  {'A', 30, 2, "N/A", "K", "30"}, {'B', 30, 2, "8L", "K", "30"},
        {'A', 0, 0, "1A", "A", "0"},  {'B', 63, 3, "GR", "P", "63"},  {'B', 64, 0, "N/A", "A", "64"},
        {'A', 5, 4, "N/A", "E", "5"},
    };
    for (const Case &c : cases) {
        std::vector<uint8_t> r = HitachiPorts(c.group, c.controller, c.port);
        MpxPortKey key;
        ASSERT_EQ(Module("hitachi")->getPortId(r.data(), &key), 0);
        EXPECT_EQ(Display(key), c.display) << c.group << (int)c.controller << "/" << (int)c.port;
        // The names are built from the key that getPortId has just filled, so that call must come
        // first. They are given even where the display text is N/A.
        char first[5] = {}, second[5] = {};
        ASSERT_EQ(
            HitachiPortDisplayNames(r.data(), reinterpret_cast<const LamPortRecord *>(&key), first, second),
            0);
        EXPECT_STREQ(first, c.first);
        EXPECT_STREQ(second, c.second);
    }
    std::vector<uint8_t> r = HitachiPorts('A', 5, 2);
    OxsDiskIdUnion id;
    Module("hitachi")->getVolIdFromInq(r.data(), &id);
    EXPECT_EQ(id.di_typeTag, 7u);
    EXPECT_EQ(std::string((const char *)id.di_value, 20), "HITACHI R500ABCD0123");
    MpxStsysInfo info;
    Module("hitachi")->getStsysInfo(r.data(), &info);
    EXPECT_STREQ(info.name, "HITACHI OPEN");
    EXPECT_EQ(info.moduleByte, 2);
    // Without the two-byte second designator there is no port record.
    r[163] = 4;
    MpxPortKey key;
    EXPECT_EQ(Module("hitachi")->getPortId(r.data(), &key), 1);
}

TEST(HitachiSerial, GroupsReadTheirBytes)
{
    // The digits from byte 39 are read as hexadecimal and printed in decimal: 0001F is 31. Leading
    // blanks are skipped and the first other character ends the number, so " 12Z4" is 0x12 = 18. A
    // non-blank byte 38 becomes a prefix in the Hitachi text but not in the HP one, and a record
    // of the other vendor gives an empty serial.
    struct Case {
        const char *vendor;
        char group;
        char byte38;
        const char *digits, *hitachi, *hpxp;
    } cases[] = {
        {"HITACHI", 'B', 'X', "0001F", "X31", ""},
        {"HITACHI", 'B', ' ', "0001F", "31", ""},
        {"HP", 'B', 'X', "0001F", "", "31"},
        {"HITACHI", 'B', ' ', " 12Z4", "18", ""},
    };
    for (const Case &c : cases) {
        std::vector<uint8_t> r = Open(c.vendor, c.group);
        r[38] = (uint8_t)c.byte38;
        std::memcpy(r.data() + 39, c.digits, 5);
        char serial[21];
        HitachiSerial(r.data(), serial);
        EXPECT_STREQ(serial, c.hitachi) << c.digits;
        HpxpSerial(r.data(), serial);
        EXPECT_STREQ(serial, c.hpxp) << c.digits;
    }
    std::vector<uint8_t> a = Open("HITACHI", 'A');
    // Group A has its four hexadecimal digits at byte 40, after "450" at 37-39: 0x1A2B = 6699.
    std::memcpy(a.data() + 40, "1A2B", 4);
    char serial[21];
    HitachiSerial(a.data(), serial);
    EXPECT_STREQ(serial, "6699");
}

TEST_F(LamRecordTest, HpxpGroupHPortsFromByte185)
{
    // The expected values fit a digit that counts 0-9 and then on through the letters, with bit 4
    // choosing controller B and the low two bits the port. '6' is 4 + 2, so B 2; 'c' is 12 = 8 +
    // 4, so B 0; 'Z' is 35 = 32 + 3, so A 3. A character that is no digit counts as 0.
    struct Case {
        char digit;
        const char *display;
        uint8_t port, third;
    } cases[] = {
        {'6', "B 2", 2, 4}, {'1', "A 1", 1, 0}, {'Z', "A 3", 3, 0}, {'c', "B 0", 0, 4}, {'-', "A 0", 0, 0}};
    for (const Case &c : cases) {
        std::vector<uint8_t> r = Record("HP", "HSV450");
        r[185] = (uint8_t)c.digit;
        // All 16 characters are copied without a terminator, so the getter has to end the serial
        // itself.
        std::memcpy(r.data() + 154, "SGA1234567890ABC", 16);
        MpxPortKey key;
        ASSERT_EQ(Module("hpxp")->getPortId(r.data(), &key), 0);
        EXPECT_EQ(Display(key), c.display) << c.digit;
        const LamPortRecord *port = reinterpret_cast<const LamPortRecord *>(&key);
        EXPECT_EQ(port->portNumber, c.port);
        EXPECT_EQ(port->spare2[0], c.third);
        MpxStsysInfo info;
        Module("hpxp")->getStsysInfo(r.data(), &info);
        EXPECT_STREQ(info.name, "HP HSV");
        EXPECT_STREQ(info.serial, "SGA1234567890ABC");
        // The controller stays 0 even where the port text says B.
        EXPECT_EQ(info.controller, 0);
    }
    // Group A and B ids: kind 6 behind 00 00 30 6E.
    std::vector<uint8_t> r = Open("HP", 'A');
    std::vector<uint8_t> page =
        Page83({Designator(2, 0, 0, Text("50060E8005ABCDEF0042")), Designator(1, 0, 0, {'1', 'C'})});
    ASSERT_EQ(HpxpStorePages(r.data(), page.data(), (uint32_t)page.size(), page.data(), 0), 0);
    OxsDiskIdUnion id;
    Module("hpxp")->getVolIdFromInq(r.data(), &id);
    EXPECT_EQ(id.di_typeTag, 6u);
    EXPECT_EQ(id.di_value[2], 0x30);
    EXPECT_EQ(id.di_value[3], 0x6E);
    EXPECT_EQ(std::string((const char *)id.di_value + 4, 20), "50060E8005ABCDEF0042");
    MpxPortKey key;
    ASSERT_EQ(Module("hpxp")->getPortId(r.data(), &key), 0);
    EXPECT_EQ(Display(key), "1C");
}

// ---- trespass on a simulated HP XP array ---------------------------------------------------------

namespace san = qv::san;

class HpxpSanTest : public lamfix::LamSanTest
{
protected:
    // With the LUN owned by the second controller, group 1 is not optimized at the start.
    // Otherwise the trespass to group 1 would change nothing that the test could see.
    void Shape(san::Topology &t) override
    {
        t = san::families_topology(lamfix::kHost);
        // The LUN starts on the second controller.
        for (san::ArrayConfig &a : t.arrays)
            if (a.name == "eva1")
                a.luns[0].owner = 1;
    }
    bool Optimized(MpxDevice *path, uint16_t group)
    {
        uint8_t rtpg[256] = {};
        ZarvoSCSIStatus_t status;
        EXPECT_EQ(MpxIssueTpgCmd(path->lower, sizeof rtpg, rtpg, MPX_TPG_REPORT, 0, &status), 1);
        // The parse is bounded by the bytes the command really moved, so the zeros left in the
        // buffer are not taken for groups.
        return DsmRtpgGroupIsOptimized(rtpg, LamBytesMoved(&status, sizeof rtpg), group) != 0;
    }
};

TEST_F(HpxpSanTest, TrespassSendsGroupOneAndTheOptimizedGroupFollows)
{
    lamfix::EnableModules();
    const san::ArrayConfig *eva = topology.find_array("eva1");
    MpxDevice *path = Add(lamfix::kHba1, eva->controllers[1].ports.back().wwpn, 0);
    ASSERT_NE(path, nullptr);
    EXPECT_STREQ(path->lam->lamName, "hpxp");
    EXPECT_EQ(path->controller, 0u); // the module reports controller 0 on every path
    EXPECT_FALSE(Optimized(path, 1));
    std::vector<uint8_t> list;
    // Set after the path is added, so it sees the commands of the trespass; 0xA4 is MAINTENANCE
    // OUT, which carries SET TARGET PORT GROUPS.
    lamfix::sanObserver = [&](const simsan::CommandRequest &r) {
        if (!r.cdb.empty() && r.cdb[0] == 0xA4)
            list = r.dataOut;
    };
    // 9 is no expected result, so a trespass that never wrote its result would fail the check.
    uint32_t result = 9;
    path->lam->trespassPath(path, &result);
    EXPECT_EQ(result, 0u);
    // Four reserved bytes, then one descriptor: state 0, active/optimized, and the group number 1
    // in its last two bytes.
    EXPECT_EQ(list, (std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 0, 1}));
    EXPECT_TRUE(Optimized(path, 1));
    EXPECT_FALSE(Optimized(path, 2));
}

} // namespace
} // namespace lam_hitachi_test
