// What a host reads from a QRT array: vendor pages, ownership and trespass.
#include "san_fixture.h"

#include <nlohmann/json.hpp>

#include <cstring>
#include <functional>

using namespace santest;
using simsan::SenseCode;

namespace
{

// Fetches one VPD page through the given port. A status other than GOOD is recorded but does not
// stop the caller, which goes on to index the returned bytes.
std::vector<uint8_t> page(simsan::San &s, san::Wwpn target, uint32_t lun, uint8_t code)
{
    auto r = run(s, {kHba0, target, lun, inquiry(code, true), {}, 255});
    EXPECT_EQ(r.status, simsan::kStatusGood);
    return r.data;
}

} // namespace

TEST(Qrt, VendorPagesDescribeTheLunAndItsProcessor)
{
    TempFabric f;
    auto s = open_san(f.dir());
    auto q = run(*s, {kHba0, kSpb0, 1, inquiry(), {}, 255}).data;
    EXPECT_EQ(std::string(q.begin() + 8, q.begin() + 36), "QRT     RAID 5          0430");
    // Byte 4 counts the bytes after itself, so more than 90 means that at least 96 bytes exist.
    EXPECT_GT(q[4], 90);
    // Bytes 159 and 160 hold offsets, not text: byte 160 counts from byte 161 and byte 159 from
    // byte 160. Byte 99 gives the length of the second string.
    EXPECT_EQ(std::string(q.begin() + 161 + q[160], q.begin() + 166 + q[160]), "RAID ");
    EXPECT_EQ(std::string(q.begin() + 160 + q[159], q.begin() + 160 + q[159] + q[99]), "RAID 5");

    auto c0 = page(*s, kSpb0, 1, 0xC0); // LUN 1 belongs to SPB
    EXPECT_EQ(c0[1], 0xC0);
    EXPECT_EQ(c0[4], 2); // owned by this path's processor
    EXPECT_EQ(c0[5], 1); // default SP B
    EXPECT_EQ(c0[8], 1); // this path: SP B
    // The low four bits depend on the path asked: 4 through the owning processor, 6 through its
    // peer for the same LUN.
    EXPECT_EQ(c0[28] & 15, 4);
    // Byte 49 is the length of the serial that starts at byte 50.
    EXPECT_EQ(std::string(c0.begin() + 50, c0.begin() + 50 + c0[49]), "QRT00071200345");
    auto other = page(*s, kSpa0, 1, 0xC0);
    EXPECT_EQ(other[4], 1);       // owned by the peer
    EXPECT_EQ(other[28] & 15, 6); // a live passive path

    // Designators start at byte 4 with a four-byte header each. The first carries 16 bytes, so the
    // second starts at 4 + 4 + 16 = 24, its length is at 27 and its value at 28.
    auto p83 = page(*s, kSpa0, 1, 0x83);
    EXPECT_EQ(p83[5], 0x03);                    // first: NAA
    EXPECT_EQ(p83[27], 16);                     // second designator at 24, 16 bytes
    EXPECT_EQ(simsan::get16(&p83[28]), 0x101u); // the array LUN number
    auto supported = page(*s, kSpa0, 1, 0x00);
    EXPECT_NE(std::find(supported.begin() + 4, supported.end(), 0xC0), supported.end());
}

// LUN 1 starts on SP B. The test reads through both processors before and after a MODE SELECT, so
// that the same two answers change places, then reopens the fabric to see that the move was
// stored.
TEST(Qrt, PassivePathAnswersNotReadyUntilTrespassed)
{
    TempFabric f;
    auto s = open_san(f.dir());
    drain_ua(*s, kHba0, kSpa0, 1);
    drain_ua(*s, kHba0, kSpb0, 1);
    // Both paths were drained first, because a pending unit attention would be reported here in
    // place of the not-ready sense.
    EXPECT_EQ(sense_of(run(*s, {kHba0, kSpa0, 1, rw10(false, 0, 1), {}, 512})), (SenseCode{2, 0x04, 0x03}));
    EXPECT_EQ(run(*s, {kHba0, kSpb0, 1, rw10(false, 0, 1), {}, 512}).status, simsan::kStatusGood);
    // MODE SELECT page 0x22 through SP A: the LUN moves there.
    // The array LUN number 0x101 does not fit a byte: the long form.
    std::vector<uint8_t> longList = {0, 0, 0, 0, 0x22, 0x09, 0x01, 0x01, 0x01, 0, 0, 0, 0, 0, 0};
    // The 15 bytes are a four-byte header, the page code and its length 9, then nine page bytes.
    // Byte 6 is the mode, and bytes 7 and 8 hold the array LUN number, high byte first. The
    // command is accepted on the passive path, which is what lets a host pull the LUN over.
    auto t = run(*s, {kHba0, kSpa0, 1, {0x15, 0x10, 0, 0, 15, 0}, longList});
    EXPECT_EQ(t.status, simsan::kStatusGood);
    EXPECT_EQ(run(*s, {kHba0, kSpa0, 1, rw10(false, 0, 1), {}, 512}).status, simsan::kStatusGood);
    EXPECT_EQ(sense_of(run(*s, {kHba0, kSpb0, 1, rw10(false, 0, 1), {}, 512})), (SenseCode{2, 0x04, 0x03}));
    // The owner is kept across a restart of the array.
    s.reset();
    // The old instance is destroyed before this call. A plain assignment would open the fabric a
    // second time while the first instance still ran.
    s = open_san(f.dir());
    drain_ua(*s, kHba0, kSpa0, 1);
    EXPECT_EQ(run(*s, {kHba0, kSpa0, 1, rw10(false, 0, 1), {}, 512}).status, simsan::kStatusGood);
    // An unknown LUN number is refused.
    longList[8] = 0x77;
    // Only the low byte of the number changed, so the list now names 0x177, and the refusal comes
    // from the value, not from the length or format.
    EXPECT_EQ(sense_of(run(*s, {kHba0, kSpa0, 1, {0x15, 0x10, 0, 0, 15, 0}, longList})),
              (SenseCode{5, 0x26, 0x02}));
}

// Ownership goes through three states: 0 and 2 on SP A with 1 on SP B, then only 2 left on SP A,
// then all three on SP A.
TEST(Qrt, ModeTwoMovesEveryLunToTheProcessorItArrivesOn)
{
    TempFabric f;
    auto s = open_san(f.dir());
    for (uint32_t lun : {0u, 1u, 2u}) {
        drain_ua(*s, kHba0, kSpa0, lun);
        drain_ua(*s, kHba0, kSpb0, lun);
    }
    // Byte 4 of page 0xC0 is 2 only when the port asked belongs to the owning processor, so the
    // same LUN gives true through one processor and false through the other.
    auto owned = [&](san::Wwpn port, uint32_t lun) { return page(*s, port, lun, 0xC0)[4] == 2; };
    // LUNs 0 and 2 start on SP A, 1 on SP B.
    ASSERT_TRUE(owned(kSpa0, 0) && owned(kSpb0, 1) && owned(kSpa0, 2));
    // Mode 1 through SP B names LUN 0 (array LUN number 0x100): it alone moves.
    std::vector<uint8_t> list = {0, 0, 0, 0, 0x22, 0x09, 0x01, 0x01, 0x00, 0, 0, 0, 0, 0, 0};
    ASSERT_EQ(run(*s, {kHba0, kSpb0, 0, {0x15, 0x10, 0, 0, 15, 0}, list}).status, simsan::kStatusGood);
    EXPECT_TRUE(owned(kSpb0, 0));
    EXPECT_TRUE(owned(kSpa0, 2));
    // Mode 2 through SP A: every LUN of the array goes to SP A.
    list[6] = 0x02;
    // The list still names array LUN 0x100, yet LUN 1 moves as well: in mode 2 the number does not
    // narrow the change.
    ASSERT_EQ(run(*s, {kHba0, kSpa0, 0, {0x15, 0x10, 0, 0, 15, 0}, list}).status, simsan::kStatusGood);
    for (uint32_t lun : {0u, 1u, 2u})
        EXPECT_TRUE(owned(kSpa0, lun)) << "LUN " << lun;
    // The owners are kept across a restart of the array.
    s.reset();
    s = open_san(f.dir());
    for (uint32_t lun : {0u, 1u, 2u}) {
        drain_ua(*s, kHba0, kSpa0, lun);
        EXPECT_TRUE(owned(kSpa0, lun)) << "LUN " << lun;
    }
}

TEST(Qrt, PeerPageAndTargetPortGroupsFollowTheProcessors)
{
    TempFabric f;
    auto s = open_san(f.dir());
    drain_ua(*s, kHba0, kSpb0, 0);
    // MODE SENSE for page 0x25, always sent through SP B. It returns the two 32-bit words at bytes
    // 16 and 20; when SPA hangs, the first stays 1 and the second drops to 0.
    auto peer = [&] {
        auto r = run(*s, {kHba0, kSpb0, 0, {0x1A, 0, 0x25, 0, 36, 0}, {}, 36});
        return std::make_pair(simsan::get32(&r.data[16]), simsan::get32(&r.data[20]));
    };
    EXPECT_EQ(peer(), std::make_pair(1u, 1u));
    nlohmann::json out;
    std::string error;
    ASSERT_TRUE(s->set_fault(
        nlohmann::json::parse(R"({"kind":"controller","array":"qrt1","controller":"SPA","state":"hung"})"),
        out, error));
    EXPECT_EQ(peer(), std::make_pair(1u, 0u));

    // The 0x20 bit in byte 1 asks for the extended header, so the group descriptors start at byte
    // 8 instead of 4. Bytes 6 to 9 allow 1024 bytes of answer.
    auto rtpg = run(*s, {kHba0, kSpb0, 0, {0xA3, 0x2A, 0, 0, 0, 0, 0, 0, 4, 0, 0, 0}, {}, 1024});
    ASSERT_EQ(rtpg.status, simsan::kStatusGood);
    // The length field does not count its own four bytes.
    EXPECT_EQ(simsan::get32(&rtpg.data[0]), rtpg.data.size() - 4);
    EXPECT_EQ(rtpg.data[4], 0x10);
    // SPA is still hung here, but a hang alone does not move the LUN, so its group keeps the
    // optimized state.
    EXPECT_EQ(rtpg.data[8] & 15, 0);      // SPA owns LUN 0: active/optimized
    // A descriptor takes 8 bytes plus 4 for each port, which makes 16 for a group of two ports.
    EXPECT_EQ(rtpg.data[8 + 16] & 15, 2); // SPB: standby
    EXPECT_EQ(simsan::get16(&rtpg.data[10]), 1u);
}

TEST(Qrt, NiceNamesListTheVolumes)
{
    TempFabric f;
    auto s = open_san(f.dir());
    drain_ua(*s, kHba0, kSpa0, 0);
    auto r = run(*s, {kHba0, kSpa0, 0, {0xEF, 0, 2, 1, 0, 0, 0, 0x10, 0, 0}, {}, 4096});
    ASSERT_EQ(r.status, simsan::kStatusGood);
    const auto &d = r.data;
    EXPECT_EQ(std::vector<uint8_t>(d.begin(), d.begin() + 5), (std::vector<uint8_t>{0, 0x24, 6, 2, 1}));
    // Walk the items as hosts do; collect the volume names.
    std::vector<std::string> names;
    // The 24-bit length counts from the first byte of the answer, header included, so it serves
    // directly as the offset where the walk stops.
    size_t end = simsan::get24(&d[6]);
    // Held in a std::function because the lambda calls itself for nested items. Both arguments are
    // absolute offsets into the answer.
    std::function<void(size_t, size_t)> walk = [&](size_t at, size_t stop) {
        while (at < stop) {
            uint8_t c = d[at];
            if ((c & 0x01) || (c & 0x10))
                return;
            // The top two bits give the tag's size less one, and bits 2 to 4 the size of the
            // length field less one. Items with bit 4 set have already ended the walk, so neither
            // field exceeds four bytes and both fit 32 bits.
            size_t tagLen = (c >> 6) + 1, lenLen = ((c >> 2) & 7) + 1;
            uint32_t tag = 0, len = 0;
            for (size_t k = 0; k < tagLen; ++k)
                tag = tag << 8 | d[at + 1 + k];
            for (size_t k = 0; k < lenLen; ++k)
                len = len << 8 | d[at + 1 + tagLen + k];
            size_t value = at + 1 + tagLen + lenLen;
            if (c & 0x20)
                walk(value, value + len);
            else if (tag == 11)
                names.emplace_back(d.begin() + value, d.begin() + value + len);
            // The length covers the value alone, so the next item begins right after it, whether
            // or not the value was itself walked.
            at = value + len;
        }
    };
    walk(9, end);
    EXPECT_EQ(names, (std::vector<std::string>{"qrt-vol0", "qrt-vol1", "qrt-vol2"}));
    // Too small a buffer: marked incomplete with the length needed.
    auto part = run(*s, {kHba0, kSpa0, 0, {0xEF, 0, 2, 1, 0, 0, 0, 0, 20, 0}, {}, 512});
    // A 20-byte limit cuts the answer short, but the length field still tells the full size, so a
    // host can ask again with enough room.
    EXPECT_EQ(part.data.size(), 20u);
    EXPECT_EQ(part.data[5] & 1, 1);
    EXPECT_EQ(simsan::get24(&part.data[6]), end);
}

TEST(Qrt, HostRegistrationQueryAndSetAreKept)
{
    san::Topology t = san::default_topology("H1");
    size_t qrt = 0;
    while (t.arrays[qrt].family != "qrt")
        ++qrt;
    const std::string name = t.arrays[qrt].name;
    // Each turn builds a new fabric, so host data kept in the first turn cannot satisfy the checks
    // of the second.
    for (bool twoParts : {false, true}) {
        t.arrays[qrt].aaqMoreData = twoParts;
        TempFabric f(&t);
        auto s = open_san(f.dir());
        drain_ua(*s, kHba0, kSpa0, 0);
        auto r = run(*s, {kHba0, kSpa0, 0, {0xEF, 0, 1, 1, 0, 0, 0, 0x08, 0, 0}, {}, 2048});
        ASSERT_EQ(r.status, simsan::kStatusGood);
        ASSERT_GE(r.data.size(), 9u);
        EXPECT_EQ(std::vector<uint8_t>(r.data.begin(), r.data.begin() + 5),
                  (std::vector<uint8_t>{0, 0x24, 6, 1, 1}));
        uint32_t whole = simsan::get24(&r.data[6]);
        EXPECT_EQ(r.data[5] & 1, twoParts ? 1 : 0);
        // With aaqMoreData set, even a 2048-byte buffer gets just the nine header bytes, marked
        // incomplete and carrying the length for the next request.
        EXPECT_EQ(r.data.size(), twoParts ? 9u : whole);
        if (twoParts) {
            // Only the low length byte is filled in, so the whole answer has to stay below 256
            // bytes.
            std::vector<uint8_t> cdb = {0xEF, 0, 1, 1, 0, 0, 0, 0, static_cast<uint8_t>(whole), 0};
            auto all = run(*s, {kHba0, kSpa0, 0, cdb, {}, whole});
            EXPECT_EQ(all.data.size(), whole);
            EXPECT_EQ(all.data[5] & 1, 0);
            // The initiator type follows the header.
            EXPECT_EQ(std::vector<uint8_t>(all.data.begin() + 9, all.data.begin() + 12),
                      (std::vector<uint8_t>{0x00, 0x3D, 1}));
        }
        // A container (0x20) with tag 0x19 and three value bytes, which hold one item: tag 0x3D,
        // length 1, value 3.
        std::vector<uint8_t> set = {0x20, 0x19, 3, 0x00, 0x3D, 1, 3};
        auto ok = run(*s, {kHba0, kSpa0, 0, {0xEE, 0, 1, 0, 0, 0, 0, 0, 7, 0}, set});
        EXPECT_EQ(ok.status, simsan::kStatusGood);
        std::vector<uint8_t> other = {0x00, 0x13, 1, 0};
        auto bad = run(*s, {kHba0, kSpa0, 0, {0xEE, 0, 1, 0, 0, 0, 0, 0, 4, 0}, other});
        EXPECT_EQ(sense_of(bad), (SenseCode{5, 0x26, 0}));
        std::map<uint8_t, std::vector<uint8_t>> kept;
        for (const simsan::HostData &d : s->db().host_data(name))
            kept[d.page] = d.payload;
        // Two pages are kept, one from the query and one from the set. The refused list left no
        // trace, since page 0xEE still equals the accepted one.
        ASSERT_EQ(kept.size(), 2u);
        EXPECT_EQ(kept[0xEE], set);
        EXPECT_EQ(kept[0xEF][1], 0x24);
    }
}
