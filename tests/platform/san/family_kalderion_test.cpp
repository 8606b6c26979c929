// What a host reads from a Kalderion array, decoded here the way hosts do.
#include "kalderion.h"
#include "san_fixture.h"

#include <nlohmann/json.hpp>

#include <cstring>
#include <map>

using namespace santest;

namespace
{

// A byte that is no hexadecimal digit counts as 0 and raises no error, so callers must check the
// layout first.
unsigned hexv(uint8_t c)
{
    return c >= '0' && c <= '9'   ? c - '0'
           : c >= 'A' && c <= 'F' ? c - 'A' + 10
           : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                  : 0;
}

// The host's reading of the volume id from standard INQUIRY data.
bool host_volume_id(const uint8_t *q, uint64_t &id)
{
    // An additional length of 0x7B means 128 bytes in all, so byte 127, the last of the serial
    // bytes read below, is present. Peripheral types other than 0, a disk, are refused too.
    if (q[4] < 0x7B || (q[0] & 0x1F) || std::memcmp(q + 8, "OXA     ", 8) != 0 ||
        (std::memcmp(q + 16, "KALDERION", 9) != 0 && std::memcmp(q + 16, "KOTHLUNZ", 8) != 0))
        return false;
    // The level decides where the last three of the five digits lie: bytes 38-40 before 71, bytes
    // 133-135 from 71 on, where byte 137 must also be '0'.
    uint32_t level = simsan::kald_microcode_level(q);
    const int *digits;
    static const int oldDigits[5] = {36, 37, 38, 39, 40}, newDigits[5] = {36, 37, 133, 134, 135};
    if (level < 71) {
        digits = oldDigits;
    } else {
        if (q[137] != '0')
            return false;
        digits = newDigits;
    }
    // The five digits fill bits 0-19, and the binary bytes go above them, byte 127 lowest and byte
    // 76 highest, up to bit 59. With serial 000197600123 at level 77, bytes 76 and 124-127 are 00
    // 01 97 60 01 and the digits in 36-37 are 2 and 3, so the serial fills bits 12-59.
    uint64_t v = 0;
    for (int k = 0; k < 5; ++k)
        v = v << 4 | hexv(q[digits[k]]);
    v |= uint64_t(q[127]) << 20 | uint64_t(q[126]) << 28 | uint64_t(q[125]) << 36 | uint64_t(q[124]) << 44 |
         uint64_t(q[76]) << 52;
    // The top four bits come from byte 132. Below level 71 that byte counts only if the digit in
    // byte 43 has its 8 bit set, which is what a value above '7' tells.
    if (level >= 71 || q[43] > '7')
        v |= uint64_t(hexv(q[132])) << 60;
    id = v;
    return true;
}

// Uses EXPECT because a fatal ASSERT cannot be used in a function that returns a value; on a bad
// status the caller still gets whatever data came back.
std::vector<uint8_t> inquiry_of(simsan::San &s, uint32_t lun, uint8_t page = 0, bool evpd = false)
{
    auto r = run(s, {kHba0, kFa1A0, lun, inquiry(page, evpd), {}, 255});
    EXPECT_EQ(r.status, simsan::kStatusGood);
    return r.data;
}

// Another host's entry in the array's host table, which one place fills.
void take_the_tables_place(simsan::San &s, qv::san::Wwpn initiator = 0, qv::san::Wwpn target = 0)
{
    // Written straight to the database, so no LOG SELECT is checked against the table size. The
    // name "H0" keeps the entry apart from the "H1" that the tests log in as.
    simsan::HostData other;
    other.array = "kald1";
    other.host = "H0";
    other.page = 0x3D;
    other.initiator = initiator;
    other.target = target;
    other.payload = {1};
    s.db().save_host_data(other);
}

} // namespace

TEST(Kalderion, InquiryCarriesTheVolumeIdTheSerialAndThePort)
{
    TempFabric f;
    auto s = open_san(f.dir());
    auto q = inquiry_of(*s, 1);
    ASSERT_EQ(q.size(), 255u);
    EXPECT_EQ(std::string(q.begin() + 8, q.begin() + 36), "OXA     KALDERION       5977");
    EXPECT_GE(q[4], 0x8F);
    EXPECT_EQ(q[88], 0x59);
    EXPECT_EQ(q[89], 0x77);
    EXPECT_EQ(q[90], 0x06);
    EXPECT_EQ(q[91], 0x91);
    uint64_t id = 0;
    ASSERT_TRUE(host_volume_id(q.data(), id));
    auto t = s->snapshot()->topology;
    // LUN 1 is device 0x101 in this topology, so the LUN number itself is not what the id carries.
    EXPECT_EQ(id, simsan::kald_volume_id(t.arrays[0], 0x101));
    // The serial as hosts rebuild it: bytes 76, 124-127 and the digits of 36-37.
    char serial[16];
    std::snprintf(serial, sizeof serial, "%02X%02X%02X%02X%02X%c%c", q[76], q[124], q[125], q[126], q[127],
                  q[36], q[37]);
    EXPECT_EQ(std::string(serial), "000197600123");
    EXPECT_EQ(q[122], 0x00); // director 1, processor a
    EXPECT_EQ(q[123], 0);    // port 0
    // VPD 0x83: the NAA designator first.
    auto p83 = inquiry_of(*s, 1, 0x83, true);
    // The first designator's header is at bytes 4-7: code set 1 is binary, type 3 is NAA, and the
    // 16 value bytes follow from byte 8.
    EXPECT_EQ(p83[4] & 0x0F, 1);
    EXPECT_EQ(p83[5], 0x03);
    EXPECT_EQ(p83[7], 16);
    EXPECT_EQ(std::vector<uint8_t>(p83.begin() + 8, p83.begin() + 24),
              std::vector<uint8_t>(t.arrays[0].luns[1].naa.begin(), t.arrays[0].luns[1].naa.end()));
}

TEST(Kalderion, PuttingDeviceNumbersFollowsTheMicrocodeLevel)
{
    struct Case {
        uint32_t devnum;
        // Up to 0x1FFF these are the low three hexadecimal digits. From 0x2000 they count in
        // printable characters from '!', so 0x2001 ends in '"', the character after it. The host
        // reads bytes 133-135 at this level, so the id still comes back exact.
        const char *chars38; // bytes 38-40 at level 71 and above
    } cases[] = {{0x1FFF, "FFF"}, {0x2000, "!!!"}, {0x2001, "!!\""}, {0x0123, "123"}};
    san::ArrayConfig a = san::default_topology("H1").arrays[0];
    for (const Case &c : cases) {
        uint8_t q[255] = {};
        std::memcpy(q + 8, "OXA     KALDERION       5977", 28);
        q[4] = 250;
        q[89] = 0x77;
        q[43] = '3';
        uint64_t id = simsan::kald_volume_id(a, c.devnum);
        // The call gets no level, only the buffer, so the product text, revision and byte 43 must
        // be in place before it.
        simsan::kald_put_volume_id(id, q);
        EXPECT_EQ(std::string(reinterpret_cast<char *>(q + 38), 3), c.chars38) << std::hex << c.devnum;
        uint64_t back = 0;
        ASSERT_TRUE(host_volume_id(q, back));
        EXPECT_EQ(back, id) << std::hex << c.devnum;
        // A nonzero top nibble sets the 8 bit of the digit in byte 43 and keeps the rest: 3
        // becomes 3 + 8 = 11, or 'B'.
        EXPECT_EQ(q[43], id >> 60 ? 'B' : '3');
    }
    // An older level keeps the five digits in 36-40.
    uint8_t q[255] = {};
    std::memcpy(q + 8, "OXA     KALDERION       5670", 28);
    q[4] = 250;
    q[43] = '0';
    uint64_t id = simsan::kald_volume_id(a, 0x3456);
    simsan::kald_put_volume_id(id, q);
    uint64_t back = 0;
    ASSERT_TRUE(host_volume_id(q, back));
    EXPECT_EQ(back, id);
    // Without this mark the older reading would skip byte 132 and lose the top four bits of the
    // id.
    EXPECT_EQ(q[43], '8');
}

TEST(Kalderion, ConstituentsPageIdentityAndLogPages)
{
    TempFabric f;
    auto s = open_san(f.dir());
    auto p = inquiry_of(*s, 2, 0x8B, true);
    ASSERT_GT(p.size(), 40u);
    EXPECT_EQ(p[1], 0x8B);
    const uint8_t *entry = &p[4];
    EXPECT_EQ(entry[1], 3);
    const uint8_t *sub = entry + 36;
    size_t left = simsan::get16(entry + 34);
    std::map<uint8_t, std::vector<uint8_t>> pages;
    // Each part has a 4-byte header whose length, at bytes 2-3, leaves the header out, hence the
    // step of 4 + n. The copy starts at byte 4 with a whole VPD page, so sub[5] is that page's own
    // code and becomes the key.
    while (left >= 8) {
        size_t n = simsan::get16(sub + 2);
        EXPECT_EQ(sub[0], 1);
        pages[sub[5]] = std::vector<uint8_t>(sub + 4, sub + 4 + n);
        sub += 4 + n;
        left -= 4 + n;
    }
    ASSERT_EQ(pages.count(0x83), 1u);
    // The device number designator: five hexadecimal digits, NUL-padded.
    EXPECT_EQ(pages[0x83][7], 8);
    // The explicit length 8 keeps the three NULs, which a plain C string would drop from the
    // comparison.
    EXPECT_EQ(std::string(pages[0x83].begin() + 8, pages[0x83].begin() + 16), std::string("00102\0\0\0", 8));
    EXPECT_EQ(std::string(pages[0xE3].begin() + 8, pages[0xE3].end()), "000197600123");
    EXPECT_EQ(std::string(pages[0xE4].begin() + 8, pages[0xE4].end()), "5977");

    // INQUIRY is answered even with a unit attention pending, but the commands below could get it
    // reported in place of their result.
    drain_ua(*s, kHba0, kFa1A0, 2);
    auto id = run(*s, {kHba0, kFa1A0, 2, {0xEF, 0, 8, 0, 0, 0, 0, 0, 24, 0}, {}, 512});
    ASSERT_EQ(id.data.size(), 24u);
    EXPECT_EQ(id.data[0], 0x24);
    // The identity data packs the id in another order: six bytes for bits 12-59, then a byte with
    // the top nibble in its high half and bits 8-11 in its low half, then bits 0-7.
    const uint8_t *x = &id.data[2];
    uint64_t number = uint64_t(x[6] >> 4) << 60;
    for (int k = 0; k < 6; ++k)
        number |= uint64_t(x[k]) << (52 - 8 * k);
    number |= uint64_t(x[6] & 0x0F) << 8 | x[7];
    EXPECT_EQ(number, simsan::kald_volume_id(s->snapshot()->topology.arrays[0], 0x102));

    auto port = run(*s, {kHba0, kFa1A0, 2, {0x4D, 0, 0x3D, 0, 0, 0, 0, 0x04, 0x00, 0}, {}, 1024});
    EXPECT_EQ(port.data[0], 0x3D);
    EXPECT_EQ(port.data[15], 0x05);
    EXPECT_STREQ(reinterpret_cast<const char *>(&port.data[16]), "H1");

    // Host registration by LOG SELECT lands in state.db.
    std::vector<uint8_t> list = {0x3D, 0, 0, 8, 0, 0, 0, 0, 'h', 'e', 'l', 'o'};
    // The list never names the host, so "H1" has to come from the port that sent the command. Of
    // the 12 bytes sent only the last four are kept as payload, without the 8 bytes before them.
    auto sel = run(*s, {kHba0, kFa1A0, 2, {0x4C, 0, 0x40 | 0x3D, 0, 0, 0, 0, 0, 12, 0}, list});
    EXPECT_EQ(sel.status, simsan::kStatusGood);
    auto kept = s->db().host_data("kald1");
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].host, "H1");
    EXPECT_EQ(kept[0].payload, (std::vector<uint8_t>{'h', 'e', 'l', 'o'}));
}

TEST(Kalderion, OlderFamilyRefusesTheConstituentsPage)
{
    san::Topology t = san::default_topology("H1");
    t.arrays[0].microcode = "5876.0100";
    TempFabric f(&t);
    auto s = open_san(f.dir());
    auto r = run(*s, {kHba0, kFa1A0, 0, inquiry(0x8B, true), {}, 255});
    EXPECT_EQ(r.status, simsan::kStatusCheckCondition);
    // Illegal request, invalid field in CDB: the page is refused as unsupported, while page 0x83
    // below still answers.
    EXPECT_EQ(sense_of(r), (simsan::SenseCode{5, 0x24, 0}));
    EXPECT_EQ(inquiry_of(*s, 0, 0x83, true)[1], 0x83);
}

TEST(Kalderion, FullHostTableRefusesANewHostOnly)
{
    san::Topology t = san::default_topology("H1");
    t.arrays[0].hostTable = 1;
    TempFabric f(&t);
    auto s = open_san(f.dir());
    drain_ua(*s, kHba0, kFa1A0, 0);
    std::vector<uint8_t> list = {0x3D, 0, 0, 8, 0, 0, 0, 0, 'h', 'e', 'l', 'o'};
    std::vector<uint8_t> cdb = {0x4C, 0, 0x3D, 0, 0, 0, 0, 0, 12, 0};
    take_the_tables_place(*s, 1, 2);
    auto full = run(*s, {kHba0, kFa1A0, 0, cdb, list});
    EXPECT_EQ(full.status, simsan::kStatusCheckCondition);
    EXPECT_EQ(sense_of(full), (simsan::SenseCode{2, 0x05, 0x30}));
    // The refused registration must leave no row behind, so only H0's remains.
    EXPECT_EQ(s->db().host_data("kald1").size(), 1u);

    // Once the host has a place, it registers again freely.
    t.arrays[0].hostTable = 2;
    std::string error;
    // The running simulator takes the larger table from the saved topology when it reloads, so the
    // save has to come first.
    ASSERT_TRUE(san::save_topology(f.dir(), t, error)) << error;
    nlohmann::json summary;
    ASSERT_TRUE(s->reload(summary, error)) << error;
    drain_ua(*s, kHba0, kFa1A0, 0);
    EXPECT_EQ(run(*s, {kHba0, kFa1A0, 0, cdb, list}).status, simsan::kStatusGood);
    // The first send takes the second and last place. This one meets a full table again and passes
    // because H1 is already in it.
    EXPECT_EQ(run(*s, {kHba0, kFa1A0, 0, cdb, list}).status, simsan::kStatusGood);
}

TEST(Kalderion, FullHostTableTakesTheHostsIndication)
{
    san::Topology t = san::default_topology("H1");
    t.arrays[0].hostTable = 1;
    TempFabric f(&t);
    auto s = open_san(f.dir());
    drain_ua(*s, kHba0, kFa1A0, 0);
    take_the_tables_place(*s);
    std::vector<uint8_t> cdb = {0x4C, 0, 0x3D, 0, 0, 0, 0, 0, 12, 0};
    // Same table, same command, but a payload of 0, 0, 1 and this byte is accepted where "helo"
    // from a new host is refused.
    for (uint8_t overflow : {1, 0xFF}) {
        std::vector<uint8_t> list = {0x3D, 0, 0, 8, 0, 0, 0, 0, 0, 0, 1, overflow};
        EXPECT_EQ(run(*s, {kHba0, kFa1A0, 0, cdb, list}).status, simsan::kStatusGood) << (int)overflow;
    }
    // H0's row and one for H1: the second send adds no row of its own.
    EXPECT_EQ(s->db().host_data("kald1").size(), 2u);
}

TEST(Kalderion, PerformanceStatisticsLandInStateDbWhole)
{
    TempFabric f;
    auto s = open_san(f.dir());
    drain_ua(*s, kHba0, kFa1A0, 0);
    // One volume record after the 80-byte header: host name at 10, count at 78.
    std::vector<uint8_t> list(80 + 72, 0);
    list[0] = 0x3E;
    // The page length leaves out its 4-byte header: 152 - 4 = 148.
    simsan::put16(&list[2], static_cast<uint32_t>(list.size() - 4));
    list[5] = 1;
    list[9] = 1;
    std::memcpy(&list[10], "host1", 5);
    list[79] = 1;
    list[80 + 15] = 9; // reads completed, big-endian
    struct Case {
        uint8_t count;   // at 78-79
        uint8_t version; // at 9
        bool kept;
    } cases[] = {{2, 1, false}, {1, 2, false}, {1, 1, true}};
    // The list is reused and the good case comes last, so at the end it still equals what was
    // stored. A count of 2 fails because only one 72-byte record follows the header.
    for (const Case &c : cases) {
        list[79] = c.count;
        list[9] = c.version;
        std::vector<uint8_t> cdb = {0x4C, 0, 0x3E, 0, 0, 0, 0, 0, static_cast<uint8_t>(list.size()), 0};
        auto r = run(*s, {kHba0, kFa1A0, 0, cdb, list});
        EXPECT_EQ(r.status, c.kept ? simsan::kStatusGood : simsan::kStatusCheckCondition);
        if (!c.kept) {
            EXPECT_EQ(sense_of(r), (simsan::SenseCode{5, 0x26, 0}));
        }
    }
    auto kept = s->db().host_data("kald1");
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].page, 0x3E);
    // Unlike page 0x3D, this page is kept with its header, byte for byte as sent.
    EXPECT_EQ(kept[0].payload, list);
}
