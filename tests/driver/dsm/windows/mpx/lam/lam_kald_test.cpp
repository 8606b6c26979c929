// The Kalderion module on the simulated Kalderion array (microcode above
// 5977, so that its storage systems carry array data): identity and names,
// older families, tag chains, port data and the I/O tagging table, the
// microcode check, host registration with the table-overflow handshake and
// mount statistics in batches.
#include "lam_san_fixture.h"

#include "lam_kald.h"

// Runs the module against a simulated array in which each fixture shapes the microcode, the size
// of the host table or the number of LUNs before the fabric is used. Adding a path claims the
// device and fills its INQUIRY record, volume and storage system; the later calls work on the
// state these share, above all the registration data and the array data. Port data must be read
// before the master switches have values. Some tests skip the array and feed records or replies
// directly, where exact bytes matter.
QVTEST_ENVIRONMENT(new mpxfix::MpxEnv);

namespace lam_kald_test
{
namespace
{

using namespace lamfix;

class KaldTest : public LamSanTest
{
protected:
    // Derived fixtures that need array data call this version first; KaldOlderTest replaces it and
    // so gets a storage system without them.
    void Shape(san::Topology &t) override { t.arrays[0].microcode = "5978.0691"; }
    void SetUp() override
    {
        LamSanTest::SetUp();
        EnableModules();
    }
};

// A WRITE BUFFER or READ BUFFER of mode 1 with a buffer id and a tag.
std::array<uint8_t, 10> Buffer(uint8_t opcode, uint8_t id, uint16_t tag)
{
    // The tag lies in bytes 4-5, high byte first, within the buffer offset field, and the length
    // of 64 ends at byte 8. Tag 5 is thus 00 05 behind the buffer id.
    return {opcode, 0x01, id, 0, (uint8_t)(tag >> 8), (uint8_t)tag, 0, 0, 64, 0};
}

// Plays the completion of a request. An untracked request has no done callback, and then there is
// nothing to release.
void Done(MpxLamRequest &r, MpxVol *volume)
{
    if (r.done != nullptr)
        r.done(&r, volume);
}

TEST_F(KaldTest, IdentityAndNamesOfAVolume)
{
    MpxDevice *p = Add(kHba0, kFa1A0, 0);
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(paths[0].lam->lamName, "kald");
    const uint8_t *r = paths[0].inquiry.data();
    EXPECT_EQ(std::memcmp(r + KALD_NAA_AT, topology.arrays[0].luns[0].naa.data(), 16), 0);
    EXPECT_EQ(std::memcmp(r + KALD_SERIAL_AT, "000197600123", 12), 0);
    EXPECT_EQ(std::memcmp(r + KALD_DEVNUM_AT, "00100\0\0\0", 8), 0);
    // The version digits are packed four bits each, so 5978 reads as 0x5978 and not as a decimal
    // number.
    EXPECT_EQ(KaldMicrocodeNumber(r), 0x5978u);
    EXPECT_TRUE(LogHas("stsys_sn=[000197600123] stsys_name=[Kalderion] default_owner=0 port=FA  1a:00 ctlr=0 "
                       "lun_state=1"));
    ASSERT_NE(Add(kHba0, kFa2A0, 0), nullptr);
    EXPECT_TRUE(LogHas("port=FA  2a:00"));
    // Two ports lead to the same LUN, and the equal identity joins both paths in one volume.
    EXPECT_EQ(p->vol, paths[1].path->vol);
    EXPECT_EQ(p->vol->arrayType, 0);
    char first[5] = {}, second[5] = {};
    ASSERT_EQ(Module("kald")->getPortNames(p, first, second, nullptr), 0);
    EXPECT_STREQ(first, "A");
    EXPECT_STREQ(second, "1a");
    uint8_t number[8];
    Module("kald")->getArrayRecord(p->inquiry[0], number, 8);
    EXPECT_EQ(std::memcmp(number, "00100\0\0\0", 8), 0);
    ASSERT_NE(p->stsys, nullptr);
    EXPECT_NE(p->stsys->arrayData, nullptr);
    MpxPathState state;
    std::memset(&state, 0, sizeof state);
    // The path test expects the record of the path in the state it is given, so the copy has to be
    // made before the call.
    std::memcpy(state.inquiry, p->inquiry, 256);
    EXPECT_EQ(KalderionKLam_getPathStorageInfo(p, &state), 0);
    EXPECT_EQ(state.ready, 1u);
    EXPECT_EQ(state.infoValid, 1u);
    // The path answers for its volume, active-active.
    EXPECT_EQ(std::memcmp(state.volId, &p->vol->volId, sizeof state.volId), 0);
    EXPECT_EQ(state.ifopt, 3u);
    EXPECT_EQ(p->stsys->registration.portDataRead, 1u);
}

class KaldOlderTest : public KaldTest
{
protected:
    void Shape(san::Topology &t) override { t.arrays[0].microcode = "5876.0100"; }
};

TEST(KaldDeviceNumber, TheValueOfTheArraysDigits)
{
    // Up to eight hexadecimal digits in either case are read, and the first other character ends
    // them: "01 2" and "1G2" both give 1. "12345678" fills the field with no terminator inside it,
    // so the eight-byte limit has to end the read. An empty field gives 0.
    struct Case {
        const char number[9];
        uint32_t value;
    } cases[] = {
        {"00100\0\0\0", 0x100}, {"0FFFF\0\0\0", 0xFFFF}, {"001a2\0\0\0", 0x1A2},  {"12345678", 0x12345678},
        {"01 2\0\0\0\0", 0x1},  {"1G2\0\0\0\0\0", 0x1},  {"\0\0\0\0\0\0\0\0", 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(KaldDeviceNumberValue(reinterpret_cast<const uint8_t *>(c.number)), c.value) << c.number;
}

TEST_F(KaldOlderTest, AnArrayWithoutPage8BIsClaimedWithItsInquirySerial)
{
    std::vector<uint8_t> codes;
    // Set before the path is added, because the claim happens inside Add. Bit 0 of byte 1 selects
    // the vital product data pages, whose code is in byte 2.
    sanObserver = [&](const simsan::CommandRequest &r) {
        if (r.cdb[0] == 0x12 && (r.cdb[1] & 1))
            codes.push_back(r.cdb[2]);
    };
    MpxDevice *p = Add(kHba0, kFa1A0, 1);
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(paths[0].lam->lamName, "kald");
    // Page 8B was asked for, so the serial below is what the claim falls back on and not a
    // shortcut round the page.
    EXPECT_NE(std::find(codes.begin(), codes.end(), 0x8B), codes.end());
    char serial[KALD_SERIAL_TEXT];
    ASSERT_EQ(KalderionKULam_getArraySerial(paths[0].inquiry.data(), serial), 0);
    EXPECT_STREQ(serial, "000197600123");
    EXPECT_TRUE(LogHas("stsys_sn=[000197600123] stsys_name=[Kalderion] default_owner=0 port=FA  1a:00"));
    EXPECT_EQ(p->stsys->arrayData, nullptr);
}

TEST_F(KaldTest, BufferTagChainsKeepTheirRequestsTogether)
{
    MpxDevice *p = Add(kHba0, kFa1A0, 0);
    ASSERT_NE(p, nullptr);
    MpxVol *volume = p->vol;
    auto track = [&](MpxLamRequest &r, const std::array<uint8_t, 10> &cdb) {
        // The request is wiped before each call, so chain and done show what this call alone set.
        // It keeps just a pointer to the command, which therefore has to outlive it.
        r = {};
        r.cdb = cdb.data();
        return KalderionKLam_trackBufferTag(&r, volume);
    };
    auto start5 = Buffer(0x3B, 0x11, 5);
    MpxLamRequest first, second, third;
    // 0 lets the request go and 1 turns it back. A tag turns requests back while an earlier one
    // with it is outstanding; after that request is done the old chain is still there, and a new
    // start takes it over as stale.
    EXPECT_EQ(track(first, start5), 0);
    EXPECT_EQ(first.chainStart, 1u);
    EXPECT_EQ(track(second, start5), 1);
    EXPECT_TRUE(LogHas("3b/3c tag 5 is already in use."));
    Done(first, volume);
    EXPECT_EQ(track(third, start5), 0);
    EXPECT_TRUE(LogHas("Stale 3b/3c tag 5 reused."));
    Done(third, volume);
    auto read7 = Buffer(0x3C, 0x01, 7), last7 = Buffer(0x3C, 0x00, 7);
    // Buffer id 0x01 continues a chain. With no start seen for tag 7 a chain is made on the spot,
    // and it then guards the tag like any other.
    EXPECT_EQ(track(first, read7), 0);
    EXPECT_TRUE(LogHas("Missing 3b/3c tag 7 created."));
    EXPECT_EQ(track(second, read7), 1);
    Done(first, volume);
    // Buffer id 0x00 is the last request of a chain. The chain goes when that request completes,
    // not when it is sent, which is why Done has to come before the next read7.
    EXPECT_EQ(track(second, last7), 0);
    EXPECT_EQ(second.chainEnd, 1u);
    Done(second, volume);
    EXPECT_EQ(track(first, read7), 0); // the ended chain is gone: a new one
    EXPECT_EQ(LogCount("Missing 3b/3c tag 7 created."), 2u);
    Done(first, volume);
    // Untracked: tag 0, buffer 0xCE, another mode, other commands, the switch.
    const std::array<uint8_t, 10> untracked[] = {Buffer(0x3B, 0x11, 0),
                                                 Buffer(0x3B, 0xCE, 9),
                                                 {0x3B, 0x02, 0x11, 0, 0, 9, 0, 0, 64, 0},
                                                 {0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0}};
    for (const auto &cdb : untracked) {
        EXPECT_EQ(track(first, cdb), 0);
        EXPECT_EQ(first.chain, nullptr);
    }
    // With the switch at 1, even a start command that was tracked above passes without a chain.
    mpxDriverSwitches.tagSwitch = 1;
    EXPECT_EQ(track(first, start5), 0);
    EXPECT_EQ(first.chain, nullptr);
}

TEST_F(KaldTest, PortDataGiveTheMasterSwitchesAndTheInitiatorGroup)
{
    MpxDevice *p = Add(kHba0, kFa1A0, 0);
    ASSERT_NE(p, nullptr);
    LamDescriptor *kald = Module("kald");
    // Switch 1 reads 0 here and 1 after getPortData, so a 0 can also mean that nothing has been
    // read yet.
    EXPECT_EQ(kald->getMasterSwitch(p->stsys, 1), 0); // no port data yet
    // The initiator group's name is fetched on request; this flag has to be set before the port
    // data are read.
    p->stsys->registration.groupNameWanted = 1;
    EXPECT_EQ(kald->getPortData(p), 0);
    struct {
        int32_t sw, on;
    } switches[] = {{1, 1}, {2, 0}, {3, 1}, {4, 1}, {5, 0}, {6, 1}, {7, 0}};
    for (auto s : switches)
        EXPECT_EQ(kald->getMasterSwitch(p->stsys, s.sw), s.on) << s.sw;
    EXPECT_TRUE(LogHas("Initiator Group name on array 000197600123 is H1."));
    EXPECT_TRUE(LogHas("KalderionKLam_getArraySpecificMasterSwitches version 0x1 Host reg version 0x2"));
    EXPECT_EQ(p->stsys->registration.groupNameLogged, 1u);
    EXPECT_EQ(p->stsys->registration.groupNameTries, 1u);
    // A middle argument of 1 stores the time and 0 reads it back, ignoring the last argument.
    EXPECT_EQ(kald->portDataTime(p, 1, 1234), 1234);
    EXPECT_EQ(kald->portDataTime(p, 0, 0), 1234);
}

TEST_F(KaldTest, TheTaggingTableFollowsByte10)
{
    MpxDevice *p = Add(kHba0, kFa1A0, 0);
    ASSERT_NE(p, nullptr);
    KaldArrayData *data = static_cast<KaldArrayData *>(p->stsys->arrayData);
    ASSERT_NE(data, nullptr);
    // A 12-byte header with the action in byte 10 and the entry count in byte 11, then fixed-size
    // entries: an index byte and the process name. The zero fill terminates the names, which are
    // copied without their terminator.
    std::vector<uint8_t> reply(12 + 3 * KALD_PNT_ENTRY, 0);
    reply[0] = 0x3C;
    reply[11] = 3;
    for (int i = 0; i < 3; i++) {
        reply[12 + i * KALD_PNT_ENTRY] = (uint8_t)i;
        std::memcpy(&reply[13 + i * KALD_PNT_ENTRY], "sqlservr.exe", 12);
    }
    reply[10] = 1;
    KaldApplyPnt(p, reply.data(), (uint32_t)reply.size());
    EXPECT_EQ(data->pntCount, 3u);
    EXPECT_EQ(Module("kald")->getMasterSwitch(p->stsys, 2), 0); // no port data: off
    EXPECT_EQ(data->appFpSwitch, 1u);
    EXPECT_TRUE(LogHas("Index is 2 Proc Name is sqlservr.exe"));
    // An action of 7 changes nothing: table and switch stay as action 1 left them.
    reply[10] = 7;
    KaldApplyPnt(p, reply.data(), (uint32_t)reply.size());
    EXPECT_EQ(data->pntCount, 3u);
    EXPECT_EQ(data->appFpSwitch, 1u);
    // Byte 11 announcing more than were received: the received ones only.
    reply[10] = 1;
    reply[11] = 200;
    // Room for two whole entries and five loose bytes. The count follows from the length received,
    // so the 200 announced is cut to 2 and the partial entry is dropped.
    KaldApplyPnt(p, reply.data(), 12 + 2 * KALD_PNT_ENTRY + 5);
    EXPECT_EQ(data->pntCount, 2u);
    // Action 15 removes the table; the pointer is cleared together with the count, and tagging
    // goes off.
    reply[10] = 15;
    KaldApplyPnt(p, reply.data(), (uint32_t)reply.size());
    EXPECT_EQ(data->pntCount, 0u);
    EXPECT_EQ(data->pnt, nullptr);
    EXPECT_EQ(data->appFpSwitch, 0u);
    // The array's own table: none in this fabric.
    EXPECT_EQ(Module("kald")->getPNTData(p), 0);
    EXPECT_EQ(data->appFpSwitch, 0u);
}

TEST_F(KaldTest, ARaisedMicrocodeAsksForRegistrationAgain)
{
    MpxStsys stsys{};
    std::strcpy(stsys.name, "Kalderion");
    std::strcpy(stsys.serial, "000197600123");
    // Bytes 88-91 hold the version as packed digits: 59 77 06 91 is 5977.0691, logged as 5977.691.
    auto record = [](uint8_t majorHigh, uint8_t majorLow, uint8_t minorHigh, uint8_t minorLow) {
        std::vector<uint8_t> r(256, 0);
        r[88] = majorHigh, r[89] = majorLow, r[90] = minorHigh, r[91] = minorLow;
        return r;
    };
    // The first call gives the version to compare with; the log line below names it as the old
    // one.
    KaldCheckMicrocode(&stsys, record(0x59, 0x77, 0x06, 0x91).data());
    stsys.registration.registered = 1;
    KaldCheckMicrocode(&stsys, record(0x59, 0x77, 0x06, 0x92).data());
    EXPECT_TRUE(LogHas("Detected change in microcode of Kalderion-000197600123 from 5977.691 to 5977.692."));
    EXPECT_TRUE(
        LogHas("Quorvanel Auto Host Registration will be attempted again on Kalderion-000197600123."));
    EXPECT_EQ(stsys.registration.registrationPending, 1u);
    EXPECT_EQ(stsys.registration.registered, 0u);
    stsys.registration.registered = 1;
    stsys.registration.registrationPending = 0;
    // Without clearing the log, the message of the raise above would still be found and the check
    // after the lower version would fail.
    QvkDebugLogClear();
    // 5976.690 is below the version remembered, and just a raise withdraws the registration.
    KaldCheckMicrocode(&stsys, record(0x59, 0x76, 0x06, 0x90).data());
    EXPECT_FALSE(LogHas("Detected change in microcode"));
    EXPECT_EQ(stsys.registration.registered, 1u);
}

class KaldTableTest : public KaldTest
{
protected:
    void Shape(san::Topology &t) override
    {
        KaldTest::Shape(t);
        // One place in the table, which the test gives to another host, so this host's
        // registration cannot fit.
        t.arrays[0].hostTable = 1;
    }
};

TEST_F(KaldTableTest, AFullHostTableRunsTheOverflowHandshake)
{
    simsan::HostData other;
    other.array = "kald1";
    other.host = "H0";
    other.page = 0x3D;
    other.payload = {1};
    fabric->db().save_host_data(other);
    MpxDevice *p = Add(kHba0, kFa1A0, 0);
    ASSERT_NE(p, nullptr);
    LamDescriptor *kald = Module("kald");
    MpxStsysRegistration &r = p->stsys->registration;
    // Both flags are set by hand so that the failed send can be seen to clear them.
    r.sentFlags[0] = r.sentFlags[1] = 1;
    std::vector<uint8_t> payload(64, 0xAB);
    EXPECT_EQ(kald->sendHostDetails(p, payload.data(), 64, 0), 0);
    EXPECT_TRUE(LogHas("Log select sent to the array 000197600123 failed."));
    // 64 bytes of payload follow a 4-byte page header and 4 zero bytes: 72 in all, of which the
    // page's length field counts the 68 (0x44) after the header.
    EXPECT_TRUE(LogHas("SKey 2 ASC 5 ASCQ 30 pageLength 72 nNewBytes 68"));
    EXPECT_EQ(r.state, 1);
    EXPECT_EQ(r.sentFlags[0] + r.sentFlags[1], 0u);

    topology.arrays[0].hostTable = 2;
    std::string error;
    ASSERT_TRUE(san::save_topology(dir, topology, error)) << error;
    nlohmann::json summary;
    ASSERT_TRUE(fabric->reload(summary, error)) << error;
    uint8_t cdb[6] = {};
    ZarvoSCSIStatus_t status;
    // Six zero bytes are TEST UNIT READY. The first command after the reload gets the unit
    // attention, and this one takes it so that the registration does not fail on it.
    LamSendCdb(paths[0].record, cdb, 6, nullptr, 0, LAM_DATA_NONE, 0, &status); // the reload's attention
    EXPECT_EQ(kald->sendHostDetails(p, payload.data(), 64, 1), 1);
    EXPECT_EQ(r.sentFlags[0], 1u);
    // The handshake goes on by its last argument: the refused send left state 1, this one leaves
    // 0xFF, and the send with 0xFF ends at state 0 with the second flag set.
    EXPECT_EQ(kald->sendHostDetails(p, payload.data(), 64, 0), 1);
    EXPECT_EQ(r.state, 0xFF);
    EXPECT_EQ(kald->sendHostDetails(p, payload.data(), 64, 0xFF), 1);
    EXPECT_EQ(r.state, 0);
    EXPECT_EQ(r.sentFlags[1], 1u);
    EXPECT_TRUE(LogHas("KOTH Host Registration Payload: [00] 3d 00 00 44 00 00 00 00 ab ab"));
    bool kept = false;
    // The array stores the bare 64 bytes under this host's name, without the 8 bytes that went in
    // front of them.
    for (const simsan::HostData &d : fabric->db().host_data("kald1"))
        kept |= d.host == kHost && d.page == 0x3D && d.payload == payload;
    EXPECT_TRUE(kept);
}

class KaldManyLunsTest : public KaldTest
{
protected:
    void Shape(san::Topology &t) override
    {
        KaldTest::Shape(t);
        san::ArrayConfig &k = t.arrays[0];
        // LUNs 3 to 128 bring the total to 129, one more than a single report carries. Each gets
        // its own identity bytes and device number, since the copy of LUN 0 would otherwise pass
        // for the same volume, and is added to the masking so that the host can see it.
        for (uint32_t n = 3; n < 129; n++) {
            san::LunConfig l = k.luns[0];
            l.lun = n;
            l.name = "kald-vol" + std::to_string(n);
            l.naa[15] = (uint8_t)n;
            l.naa[14] = 0x55;
            l.devnum = 0x100 + n;
            l.sizeBytes = 1 << 20;
            k.luns.push_back(l);
            k.masking[0].luns.push_back(n);
        }
    }
};

TEST_F(KaldManyLunsTest, MountStatisticsOf129VolumesGoAs128AndOne)
{
    mpxDriverSwitches.tagSwitch = 0;
    std::strcpy(mpxDriverSwitches.hostName, "host1.example.com");
    MpxDevice *first = nullptr;
    for (uint32_t n = 0; n < 129; n++) {
        MpxDevice *p = Add(kHba0, kFa1A0, n);
        ASSERT_NE(p, nullptr) << n;
        // Marks the volume as one whose usage is to be reported; volume 5 also gets a process
        // name, to be looked for in the log.
        p->vol->usageKept = 1;
        if (n == 5) {
            p->vol->usageInUse = 1;
            std::strcpy(p->vol->usageProcess, "sqlservr.exe");
        }
        if (first == nullptr)
            first = p;
    }
    LamDescriptor *kald = Module("kald");
    kald->getPortData(first);
    std::vector<std::vector<uint8_t>> lists;
    // 0x4C is LOG SELECT and byte 2 names the page, so registration pages and other commands stay
    // out of the lists.
    sanObserver = [&](const simsan::CommandRequest &r) {
        if (r.cdb[0] == 0x4C && r.cdb[2] == 0x3C)
            lists.push_back(r.dataOut);
    };
    kald->getMountStats(first);
    ASSERT_EQ(lists.size(), 2u);
    // A 12-byte header and 73 bytes per volume: 12 + 73 * 128 = 9356 bytes, then 85 for the one
    // left over. Byte 11 carries the count.
    EXPECT_EQ(lists[0].size(), 12u + 73 * 128);
    EXPECT_EQ(lists[1].size(), 12u + 73);
    EXPECT_EQ(lists[0][11], 128);
    EXPECT_EQ(lists[1][11], 1);
    EXPECT_EQ(lists[0][5], 1);
    EXPECT_TRUE(LogHas("Reporting 128 Volume(s) Mount statistics to array 000197600123"));
    EXPECT_TRUE(LogHas("Reporting 1 Volume(s) Mount statistics to array 000197600123"));
    EXPECT_TRUE(LogHas("MountStatsPayload: HostName=host1"));
    EXPECT_TRUE(LogHas("MountStatsPayload: ProcessName=sqlservr.exe"));
    EXPECT_TRUE(LogHas("MountStatsPayload: Kald Device number 105"));
    bool host = false;
    for (size_t at = 12; at + 73 <= lists[0].size(); at += 73) {
        // The host name starts at byte 9 of an entry and is cut at the first dot, so the
        // terminator is compared too: host1, not host1.example.com.
        host |= std::memcmp(&lists[0][at + 9], "host1\0", 6) == 0;
        // Each entry names its volume by the array's own device number.
        uint32_t number = KaldDeviceNumberValue(&lists[0][at]);
        EXPECT_TRUE(number >= 0x100 && number < 0x100 + 129) << number;
        EXPECT_EQ(std::memcmp(&lists[0][at + 5], "\0\0\0", 3), 0);
    }
    EXPECT_TRUE(host);
    EXPECT_EQ(first->vol->usageInUse, 0);
}

} // namespace
} // namespace lam_kald_test
