// The QRT modules: claim rules on crafted records, and on the simulated QRT
// array the vendor pages, the added paths, trespass, nice names and the
// vendor reservation.
#include "lam_san_fixture.h"

#include "lam_qrt.h"

// Checks the QRT code at two levels. The first tests call the claim, the name parser and the
// port-name function directly on hand-made bytes. The later ones open or add paths to a simulated
// array, send real commands through them and compare the module's answers with the array's vendor
// pages, its log lines and the commands an observer catches. Two derived fixtures reshape the
// array first, one with many long-named LUNs and one with a second host. EnableModules comes
// before Add wherever paths are added.
QVTEST_ENVIRONMENT(new mpxfix::MpxEnv);

namespace lam_qrt_test
{
namespace
{

using namespace lamfix;

// A QRT record as the claim sees it before any vendor page was read.
std::vector<uint8_t> Record(const char *vendor, const char *product, char revision33, const char *family)
{
    // The record is widened to 256 bytes because the claim reads fields well beyond a standard
    // inquiry. Byte 33 is the second character of the revision, so '5' turns "0430" into "0530".
    std::vector<uint8_t> r = DiskInquiry(vendor, product);
    r.resize(256, 0);
    r[4] = 200;
    std::memcpy(r.data() + 32, "0430", 4);
    r[33] = (uint8_t)revision33;
    std::memcpy(r.data() + QRT_FAMILY_AT, family, 5);
    return r;
}

// The record is taken by value, so whatever a claim writes stays out of the caller's copy. The
// rules are tried in a fixed order and the first match is returned, so an overlap between two of
// them would not show.
const char *Claimer(std::vector<uint8_t> r)
{
    if (VortagenKLam_claim(nullptr, r.data(), 1))
        return "vortagen";
    if (ZepKLam_claim(nullptr, r.data(), 1))
        return "zep";
    if (QuendKLam_claim(nullptr, r.data(), 1))
        return "quend";
    return "none";
}

std::vector<uint8_t> Vpd(DsmZarvoDev *record, uint8_t page)
{
    std::vector<uint8_t> data(255, 0);
    ZarvoSCSIStatus_t status;
    // A failed read is reported, but the buffer is still returned, so later checks on its bytes
    // can fail as well.
    EXPECT_EQ(LamInquiryVpd(record, page, 255, data.data(), 0, &status), 1);
    return data;
}

uint8_t WriteOne(DsmZarvoDev *record)
{
    std::vector<uint8_t> block(512, 0x5A);
    // WRITE(10) of one 512-byte block at block address 8. The SCSI status is the result: 0 when
    // the write went through, 0x18 on a reservation conflict.
    uint8_t cdb[10] = {0x2A, 0, 0, 0, 0, 8, 0, 0, 1, 0};
    ZarvoSCSIStatus_t status;
    LamSendCdb(record, cdb, 10, block.data(), 512, LAM_DATA_OUT, 0, &status);
    return status.scsiStatus;
}

// Vendor, product, byte 33 and family text decide together. "RAID 5" goes to vortagen at '4' but
// to zep at '5' and '9', and a "Quend" family counts only with the product "VRAID". The vendor
// must match in full, since "QRTX" is refused.
TEST(QrtClaim, RulesSplitTheFamilies)
{
    struct Case {
        const char *vendor, *product;
        char revision33;
        const char *family, *module;
    } cases[] = {
        {"QRT", "RAID 5", '4', "RAID ", "vortagen"}, {"FSC VG52", "RAID 5", '4', "RAID ", "vortagen"},
        {"QRT", "ZEP 100", '4', "ZEP 1", "zep"},     {"QRT", "RAID 5", '5', "RAID ", "zep"},
        {"QRT", "RAID 5", '9', "RAID ", "zep"},      {"QRT", "VRAID", '4', "Quend", "quend"},
        {"QRT", "RAID 5", '4', "Quend", "none"},     {"QRT", "LUNZ", '4', "LUNZ ", "none"},
        {"FSC VG52", "ZEP", '4', "ZEP  ", "none"},   {"QRTX", "RAID 5", '4', "RAID ", "none"},
    };
    for (const Case &c : cases)
        EXPECT_STREQ(Claimer(Record(c.vendor, c.product, c.revision33, c.family)), c.module)
            << c.vendor << " " << c.product << " " << c.revision33;
    std::vector<uint8_t> r = Record("QRT", "RAID 5", '4', "RAID ");
    // Byte 4 is the additional length. 90 is too short and 91 is enough, as the last check shows.
    // There byte 0 is still 0x20, and setting byte 1 to 0x80 is what makes the record acceptable
    // again.
    r[4] = 90;
    EXPECT_STREQ(Claimer(r), "none");
    r[4] = 91;
    r[0] = 0x20;
    EXPECT_STREQ(Claimer(r), "none");
    r[1] = 0x80;
    EXPECT_STREQ(Claimer(r), "vortagen");
}

TEST(QrtClaim, TheFamilyTextIsReadOnlyInsideTheRecord)
{
    std::vector<uint8_t> r = Record("QRT", "VRAID", '4', "     ");
    // Byte 160 is a length that leads to the family text: 161 + 10 = 171.
    r[160] = 10;
    std::memcpy(r.data() + 171, "Quend", 5);
    QrtPrepareClaim(r.data());
    EXPECT_EQ(std::memcmp(r.data() + QRT_FAMILY_AT, "Quend", 5), 0);
    // 161 + 91 + 5 = 257, one more than the 256 bytes of the record. The field must then be
    // zeroed, or the "Quend" from the call before would remain and could decide the claim.
    r[160] = 91; // 161 + 91 + 5 runs past the record
    QrtPrepareClaim(r.data());
    EXPECT_EQ(std::memcmp(r.data() + QRT_FAMILY_AT, "\0\0\0\0\0", 5), 0);
}

TEST(QrtNiceNames, ParseEndsAtTheBytesReceivedAndNeedsAnIdentityFirst)
{
    // Nine header bytes, then items made of a zero byte, a tag, a length and the value. Tag 45
    // gives the array name, 15 a volume identity and 11 the name that belongs to the identity
    // before it.
    std::vector<uint8_t> reply = {0, 0x24, 6, 2, 1, 0, 0, 0, 0};
    auto item = [&](uint8_t tag, std::vector<uint8_t> value) {
        reply.insert(reply.end(), {0x00, tag, (uint8_t)value.size()});
        reply.insert(reply.end(), value.begin(), value.end());
    };
    item(45, {'a', 'r', 'r'});
    item(68, {'l', 'o', 's', 't'}); // no identity before it
    item(15, std::vector<uint8_t>(16, 7));
    item(11, {'v', 'o', 'l'});
    // Marks the end of the first whole volume, 47 bytes in. The second one follows with its
    // identity under tag 69 and a 40-byte name.
    size_t complete = reply.size();
    item(69, std::vector<uint8_t>(16, 9));
    item(11, std::vector<uint8_t>(40, 'x'));
    reply.push_back(0x01);
    // The finished reply is 110 bytes long, which still fits into this one byte.
    reply[8] = (uint8_t)reply.size(); // the reply's own end
    MpxNiceNameList list{};
    QrtParseNiceNames(reply.data(), (uint32_t)reply.size(), &list);
    EXPECT_EQ(list.count, 2u);
    EXPECT_STREQ(list.stsysName, "arr");
    ASSERT_NE(list.entries, nullptr);
    EXPECT_STREQ(list.entries[0].name, "vol");
    // The id starts with 5, and the 16 identity bytes begin at offset 8.
    EXPECT_EQ(list.entries[0].volId[0], 5);
    EXPECT_EQ(list.entries[0].volId[8], 7);
    // The parser allocates the entries and the caller frees them, which has to happen before the
    // list is filled again.
    ZarvoPlatformFree(list.entries);
    // Received bytes that end inside the last name: the walk stops there.
    QrtParseNiceNames(reply.data(), (uint32_t)complete + 30, &list);
    EXPECT_EQ(list.count, 1u);
    ZarvoPlatformFree(list.entries);
}

TEST(QrtRecords, PortNamesHoldFourCharacters)
{
    MpxPort port{};
    MpxDevice path{};
    path.port = &port;
    reinterpret_cast<LamPortRecord *>(&port.key)->portNumber = 1;
    for (uint8_t controller : {0, 1}) {
        reinterpret_cast<LamPortRecord *>(&port.key)->controller = controller;
        char fields[2][5];
        // "SP A" and "SP B" fill four bytes without a terminator. The fifth byte must keep its
        // '#', and the comparison needs an explicit length.
        std::memset(fields, '#', sizeof fields);
        ASSERT_EQ(QrtKLam_getPortDisplayNames(&path, fields[0], fields[1], nullptr), 0);
        EXPECT_EQ(std::string(fields[0], 2), std::string("1\0", 2));
        EXPECT_EQ(std::string(fields[1], 5), controller ? "SP B#" : "SP A#");
    }
}

TEST_F(LamSanTest, VendorPagesFillTheRecord)
{
    LamPath &p = Open(kHba0, kSpb0, 1);
    ASSERT_EQ(OxsInquiry(p.record, p.inquiry.data(), nullptr), 0);
    ASSERT_EQ(VortagenKLam_claim(p.record, p.inquiry.data(), 0), 1);
    const uint8_t *r = paths[0].inquiry.data();
    EXPECT_EQ(std::memcmp(r + QRT_VALID_AT, "VALID", 5), 0);
    EXPECT_STREQ(reinterpret_cast<const char *>(r + QRT_SERIAL_AT), "QRT00071200345");
    // The array's own number for the LUN, 0x101, differs from the LUN 1 under which the host
    // opened it.
    EXPECT_EQ(QrtArrayLun(r), 0x101u);
    EXPECT_EQ(r[QRT_MODEL_LENGTH_AT], 6);
    EXPECT_EQ(std::memcmp(r + QRT_MODEL_AT, "RAID 5", 6), 0);
    EXPECT_EQ(r[QRT_C0_AT + 1], 0xC0);
    MpxStsysInfo info;
    ASSERT_EQ(QrtCommonFill(r, &info, "Vortagen"), 0);
    EXPECT_EQ(info.lunState, 1u); // SP B owns LUN 1
    EXPECT_EQ(info.controller, 1);
    EXPECT_EQ(info.defaultOwner, 0);
    EXPECT_STREQ(info.controllerName[1], "SPB");
    EXPECT_EQ(info.lunFlags[3], 0);
    int32_t policy;
    QrtKLam_getDefaultPolicy(&policy, r);
    EXPECT_EQ(policy, -1);
    std::vector<uint8_t> rq(r, r + 256);
    // The new model also has six characters, so the stored model length still fits. The change is
    // made in a copy to keep the path's own record intact.
    std::memcpy(rq.data() + QRT_MODEL_AT, "RQ-600", 6);
    QrtKLam_getDefaultPolicy(&policy, rq.data());
    EXPECT_EQ(policy, 0);
}

TEST_F(LamSanTest, AddedPathsNameTheirProcessorAndOwner)
{
    EnableModules();
    MpxDevice *b = Add(kHba0, kSpb0, 1);
    MpxDevice *a = Add(kHba0, kSpa0, 1);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(a->vol, b->vol);
    EXPECT_STREQ(paths[0].lam->lamName, "vortagen");
    // Owner and state are given per path, not per volume: the same LUN reads default_owner=0 and
    // lun_state=1 through SP B, but 1 and 2 through SP A.
    EXPECT_TRUE(LogHas("MpxAddPath() lun=1 stsys_sn=[QRT00071200345] stsys_name=[Vortagen] default_owner=0 "
                       "port=SP B0 ctlr=1 lun_state=1"));
    EXPECT_TRUE(LogHas("stsys_name=[Vortagen] default_owner=1 port=SP A0 ctlr=0 lun_state=2"));
    EXPECT_TRUE(LogHas("ctlr_name[0]=[SPA] ctlr_name[1]=[SPB]"));
    EXPECT_EQ(b->vol->arrayType, 1);
    MpxPathState state;
    std::memset(&state, 0, sizeof state);
    EXPECT_EQ(QrtKLam_getPathStorageInfo(b, &state), 0); // the owner's path
    EXPECT_EQ(state.info.lunState, 1u);
    EXPECT_EQ(state.infoValid, 1u);
    // Both processors' paths answer for the volume, active-passive.
    EXPECT_EQ(std::memcmp(state.volId, &b->vol->volId, sizeof state.volId), 0);
    EXPECT_EQ(state.ifopt, 0u);
    std::memset(&state, 0, sizeof state);
    EXPECT_EQ(QrtKLam_getPathStorageInfo(a, &state), 0); // a live passive path
    EXPECT_EQ(state.info.lunState, 2u);
    EXPECT_EQ(std::memcmp(state.volId, &b->vol->volId, sizeof state.volId), 0);
    EXPECT_EQ(state.ifopt, 0u);
    EXPECT_EQ(QrtKLam_checkPeerProcessor(a), 1); // the peer reports this processor running
    mpxDriverSwitches.spCheckSwitch = 1;
    EXPECT_EQ(QrtKLam_checkPeerProcessor(a), 1);
}

// Byte 4 of page 0xC0 tells the owner, 1 for SP A and 2 for SP B. The page is read again after the
// trespass, so the move is confirmed by the array and not just by the result.
TEST_F(LamSanTest, TrespassThroughProcessorBMovesTheLun)
{
    EnableModules();
    MpxDevice *b = Add(kHba0, kSpb0, 0);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(Vpd(paths[0].record, 0xC0)[4], 1); // SP A owns LUN 0
    uint32_t result = 9;
    QrtKLam_trespass(b, &result);
    EXPECT_EQ(result, 0u);
    std::vector<uint8_t> c0 = Vpd(paths[0].record, 0xC0);
    EXPECT_EQ(c0[4], 2);
    EXPECT_EQ(c0[8], 1);
    // Without a confirmation the path's state decides: its processor owns it.
    auto saved = MpxTrespassConfirmHook;
    MpxTrespassConfirmHook = [](MpxDevice *) { return 0; };
    QrtKLam_trespassOnHang(b, &result);
    MpxTrespassConfirmHook = saved;
    EXPECT_EQ(result, 0u);
}

// Sense data decides the result: 2/4/3 gives 3, 5/26/2 gives 1 and 5/24/0 gives 2. The start value
// 9 is none of these, so a result that was never written would be noticed.
TEST_F(LamSanTest, TrespassFailuresGiveTheirResults)
{
    EnableModules();
    MpxDevice *b = Add(kHba0, kSpb0, 0);
    ASSERT_NE(b, nullptr);
    struct Case {
        const char *sense;
        uint32_t result;
    } cases[] = {{"2/4/3", 3}, {"5/26/2", 1}, {"5/24/0", 2}};
    for (const Case &c : cases) {
        Fault({{"kind", "lun"}, {"array", "qrt1"}, {"lun", 0}, {"effect", "check"}, {"sense", c.sense}});
        uint32_t result = 9;
        QrtKLam_trespass(b, &result);
        EXPECT_EQ(result, c.result) << c.sense;
    }
    EXPECT_TRUE(LogHas("ScsiStatus: 0x2\n    SD[2]: 0x2\n   SD[12]: 0x4\n   SD[13]: 0x3"));
}

class QrtLongLunsTest : public LamSanTest
{
protected:
    void Shape(san::Topology &t) override
    {
        // Adds LUNs 3 to 62 as copies of LUN 0, each with its own identity in the last two NAA
        // bytes. LUNs 3 and 4 get the array numbers 254 and 255, the two sides of the limit for
        // the trespass list. The names have 59 or 60 characters, so that all of them together
        // outgrow a 4096-byte reply.
        san::ArrayConfig &q = t.arrays[1];
        for (uint32_t n = 3; n < 63; n++) {
            san::LunConfig l = q.luns[0];
            l.lun = n;
            l.name = "qrt-volume-with-a-long-name-" + std::to_string(n) + std::string(30, 'x');
            l.naa[15] = (uint8_t)n;
            l.naa[14] = 0x77;
            l.devnum = n == 3 ? 254 : n == 4 ? 255 : 0x200 + n;
            l.sizeBytes = 1 << 20;
            q.luns.push_back(l);
            // A LUN must also be in the masking list before the host can see it.
            q.masking[0].luns.push_back(n);
        }
    }
};

TEST_F(QrtLongLunsTest, TrespassListIsEightBytesBelowLun255AndFifteenFrom)
{
    EnableModules();
    std::vector<size_t> lists;
    sanObserver = [&](const simsan::CommandRequest &r) {
        // 0x15 is MODE SELECT(6), which carries the trespass list as its data. The final
        // comparison also proves that each trespass sent exactly one.
        if (r.cdb[0] == 0x15)
            lists.push_back(r.dataOut.size());
    };
    for (uint32_t lun : {3u, 4u}) {
        MpxDevice *b = Add(kHba0, kSpb0, lun);
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(QrtArrayLun(b->inquiry[0]), lun == 3 ? 254u : 255u);
        uint32_t result = 9;
        QrtKLam_trespass(b, &result);
        EXPECT_EQ(result, 0u);
        EXPECT_EQ(Vpd(paths.back().record, 0xC0)[4], 2);
    }
    // 255 would still fit into one byte, yet it already takes the long form.
    EXPECT_EQ(lists, (std::vector<size_t>{8, 15}));
}

TEST_F(QrtLongLunsTest, ArrayNamesPastTheFirstBufferAreFetchedAgain)
{
    EnableModules();
    MpxDevice *a = Add(kHba0, kSpa0, 0);
    ASSERT_NE(a, nullptr);
    std::vector<uint32_t> lengths;
    sanObserver = [&](const simsan::CommandRequest &r) {
        if (r.cdb[0] == 0xEF)
            lengths.push_back(r.dataInLength);
    };
    MpxNiceNameList list{};
    MpxNiceNameRequest request = {a, 0, &list};
    EXPECT_EQ(QrtKLam_getNiceNames(MPX_LAMCMD_ARRAY_NICE_NAMES, &request, sizeof request), 0u);
    // The first request offers 4096 bytes and the second a larger buffer. The 63 entries are the
    // 60 added LUNs and the three the array had before.
    ASSERT_EQ(lengths.size(), 2u);
    EXPECT_EQ(lengths[0], 4096u);
    EXPECT_GT(lengths[1], 4096u);
    EXPECT_STREQ(list.stsysName, "qrt1");
    ASSERT_EQ(list.count, 63u);
    bool found = false;
    for (uint32_t i = 0; i < list.count; i++)
        if (list.entries[i].volId[8 + 15] == 62 && list.entries[i].volId[8 + 14] == 0x77)
            found = std::string(list.entries[i].name).rfind("qrt-volume-with-a-long-name-62", 0) == 0;
    EXPECT_TRUE(found);
    ZarvoPlatformFree(list.entries);

    MpxNiceNameList one{};
    // A fresh list takes the answer, since the entries of the first one are already freed. A
    // single volume name needs just one command.
    request.answer = &one;
    lengths.clear();
    EXPECT_EQ(QrtKLam_getNiceNames(MPX_LAMCMD_VOLUME_NICE_NAME, &request, sizeof request), 0u);
    EXPECT_EQ(lengths.size(), 1u);
    ASSERT_EQ(one.count, 1u);
    EXPECT_STREQ(one.entries[0].name, "qrt-vol0");
    ZarvoPlatformFree(one.entries);
    // The two refusals have separate codes: 0x8120 for an unknown command with a proper size,
    // 0x8140 for a known command with a size of 23.
    EXPECT_EQ(QrtKLam_getNiceNames(109, &request, sizeof request), 0x8120u);
    EXPECT_EQ(QrtKLam_getNiceNames(MPX_LAMCMD_VOLUME_NICE_NAME, &request, 23), 0x8140u);
}

class QrtTwoHostsTest : public LamSanTest
{
protected:
    void Shape(san::Topology &t) override
    {
        // The second host needs both a zone to SP A and a masking entry for LUN 0. Without either,
        // its write could not reach the LUN and would say nothing about the reservation.
        san::HostConfig other;
        other.name = "H2";
        other.hbas = {{"h2hba", "QV-FC8", {{"h2hba-p0", kOther}}}};
        t.hosts.push_back(other);
        t.zones.push_back({"zone-h2", {kOther, kSpa0}});
        t.arrays[1].masking.push_back({"H2", {0}});
    }
    static constexpr san::Wwpn kOther = 0x21000051ab0000F0ull;
};

TEST_F(QrtTwoHostsTest, AVendorReserveLetsItsHostWriteOnEveryPath)
{
    EnableModules();
    MpxDevice *a0 = Add(kHba0, kSpa0, 0);
    MpxDevice *a1 = Add(kHba1, kSpa1, 0);
    ASSERT_NE(a0, nullptr);
    ASSERT_NE(a1, nullptr);
    LamPath &other = Open(kOther, kSpa0, 0, "H2");
    DsmZarvoDev *otherRecord = other.record;
    LamDescriptor *vortagen = Module("vortagen");
    ZarvoSCSIStatus_t status;
    // Both paths are registered with 0 before 2 reserves through a0 alone. Writes then pass on a1
    // too, while the other host gets 0x18 until 3 releases the LUN.
    EXPECT_EQ(vortagen->registerPath(0, a0, &status), 0);
    EXPECT_EQ(vortagen->registerPath(0, a1, &status), 0);
    EXPECT_EQ(vortagen->registerPath(2, a0, &status), 0);
    EXPECT_EQ(WriteOne(paths[0].record), 0);
    EXPECT_EQ(WriteOne(paths[1].record), 0);
    EXPECT_EQ(WriteOne(otherRecord), 0x18);
    EXPECT_EQ(vortagen->registerPath(3, a0, &status), 0);
    EXPECT_EQ(WriteOne(otherRecord), 0);
    uint8_t cdb[10] = {0x5F, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    // Byte 1 starts at 0 here and still becomes 0x26, so kind 1 sets the whole value and does not
    // rely on a 0x06 already being there.
    vortagen->adjustProCdb(1, cdb, 10);
    EXPECT_EQ(cdb[1], 0x26);
}

} // namespace
} // namespace lam_qrt_test
