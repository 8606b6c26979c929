// The demultiplexer on a booted machine of the default fabric with the
// multipath driver: the private command word reaches the driver, the
// version method answers the product version, and method 2 lists the
// fabric's LUNs from the snapshot its refresh loads. The control device
// admits administrators only: without root the machine is not even started.
#include "../../platform/sim/machine_harness.h"

#include "demux_fixture.h"
#include "oxav_mpapi/mpapi_query.h"
#include "oxav_mpapi/oxav_util.h"
#include "qvtest/require.h"
#include "qvwin/cfgmgr32.h"

#include <algorithm>

namespace cmddemux_e2e_test
{

namespace
{

using demuxfix::request;

// Runs the demultiplexer against a real driver on a simulated machine, so a request travels from
// XML through the library to the control device and back. The machine is started once for the
// suite, while each test initialises the library and opens a session of its own. Because driver
// state outlasts a test, a test that changes it has to undo the change. Expected volumes are
// worked out from the fabric's own topology, and steps that depend on device discovery are polled
// until the volumes have formed.
class DemuxMachine : public e2e::SuiteMachine
{
protected:
    static void SetUpTestSuite() { StartAsAdministrator({.host = "DEMUXHOST", .create = {"--mpio"}}); }
    static void TearDownTestSuite()
    {
        // The library is cleaned up before Stop, while the machine it talks to is still running.
        qvmp_StatusMsg_t s;
        qvmp_CleanUp(0, 0, &s);
        Stop();
    }
    void SetUp() override
    {
        // Comes before the base SetUp, so that without root no machine is started for the test.
        QV_REQUIRE_ROOT("the multipath control device admits administrators only");
        e2e::SuiteMachine::SetUp();
        qvmp_StatusMsg_t s;
        // Runs before each test although cleanup happens once per suite, so initialising again
        // must also return 0.
        ASSERT_EQ(qvmp_Initialize(0, nullptr, &s), 0)
            << "the multipath control device does not open: " << std::hex << s.errNo;
        // Without the module list no array module claims a device.
        const MpapiLamOps *lams = MpapiLamBinding();
        // The entry is optional in the binding, hence the null test. It runs before the session
        // opens.
        if (lams->saveStateFiles) {
            uint32_t st = 0;
            ASSERT_EQ(lams->saveStateFiles(&st), 0) << st;
        }
        ASSERT_EQ(qvmp_SessionOpen(0, &session, 1, 0, &s), 0);
    }
    void TearDown() override
    {
        qvmp_StatusMsg_t s;
        // GoogleTest runs TearDown even when SetUp stopped early, in which case session is still
        // null.
        if (session)
            qvmp_SessionClose(session, 0, 0, &s);
    }
    demuxfix::Call call(int32_t method, const std::string &text, char **keep = nullptr)
    {
        // With keep set, the caller gets the address of the reply still held by the session
        // instead of having it released; the method 2 test relies on this.
        return demuxfix::call(session, method, text, keep);
    }
    qvmp_Session_t *session = nullptr;
};

std::string word_request(uint32_t cmd, uint32_t status)
{
    // Both leaves are written here, unlike the driver test's helper, which can leave them out.
    return demuxfix::base64(request(0, 4, "qvmp_pvtMp_CmdStatus_t", [&](MpapiXmlWriter *w) {
        return QvXmlStartElement(w, "pMpInCmdInfo") && QvXmlStartElement(w, "qvmp_pvtMp_CmdStatus_t") &&
               QvXmlWriteUint32(w, "Cmd", cmd, QVXML_TYPE_UINT32) &&
               QvXmlWriteUint32(w, "Status", status, QVXML_TYPE_UINT32) &&
               QvXmlEndElement(w, "qvmp_pvtMp_CmdStatus_t") && QvXmlEndElement(w, "pMpInCmdInfo");
    }));
}

TEST_F(DemuxMachine, TheConfigurationLoadNoticeReachesTheDriverAndNoOtherWord)
{
    demuxfix::Call start = call(20, word_request(100, 1));
    EXPECT_EQ(start.result, 0) << start.status.errStatus << " " << std::hex << start.status.errNo;
    EXPECT_FALSE(start.replied);
    EXPECT_EQ(start.status.errStatus, 0);
    // Word 101 is well formed and differs from the accepted request only in its number, so that is
    // what gets it refused.
    demuxfix::Call other = call(20, word_request(101, 1));
    EXPECT_EQ(other.result, -1);
    EXPECT_EQ(other.status.errStatus, -2);
    EXPECT_EQ(other.status.errNo, 0x0EBAD001u);
    EXPECT_FALSE(other.replied);
}

TEST_F(DemuxMachine, MethodZeroAnswersTheProductVersion)
{
    demuxfix::Call c = call(0, demuxfix::base64(request(0, 4, "qvmp_pvtVersionInfo_t_cmd")));
    ASSERT_EQ(c.result, 0);
    EXPECT_NE(c.reply.find("<versionStr>6.4 (build 220)</versionStr>"), std::string::npos) << c.reply;
    EXPECT_NE(c.reply.find("<qvmp_Status_t>0</qvmp_Status_t>"), std::string::npos) << c.reply;
}

std::string log_mask_request()
{
    qvmp_pvtLogMaskInfo_t info{};
    // Only the module's name, the mask index and the read flag are set; the rest goes out as zero.
    strcpy(info.strExtensionName, "Mpx");
    info.em_u32MaskIndex = 65;
    info.bGetLogMask = 1;
    return demuxfix::base64(request(0, 4, "qvmp_pvtLogMaskInfo_t_cmd", [&](MpapiXmlWriter *w) {
        return qvmp_PvtLogMaskInfoStruct2Xml(w, &info);
    }));
}

TEST_F(DemuxMachine, MethodFiveReadsTheMultipathModulesLogSettings)
{
    demuxfix::Call c = call(5, log_mask_request());
    ASSERT_EQ(c.result, 0);
    demuxfix::Reply r(c.reply, "qvmp_pvtLogMaskInfo_t_cmd");
    ASSERT_TRUE(r.ok);
    // Three layers report separately: the call's result, the status word inside the reply and the
    // reply's status message. The call can succeed while the reply carries an error, so each is
    // checked.
    EXPECT_EQ(r.word, 0) << c.reply;
    EXPECT_EQ(r.status.errStatus, 0) << std::hex << r.status.errNo;
    qvmp_pvtLogMaskInfo_t info{};
    // Continues with the reader that Reply opened on the same document.
    ASSERT_TRUE(qvmp_PvtLogMaskInfoXml2Struct(r.r, &info)) << c.reply;
    EXPECT_STREQ(info.strExtensionName, "Mpx");
    // info was zeroed before reading and the request carried zeros here, so a value other than 0
    // must have come from the module.
    EXPECT_NE(info.em_eventTypeLogLevel, 0u) << c.reply;
    EXPECT_NE(info.gsem_eventQueueSize, 0u) << c.reply;
}

std::string pair_request(uint32_t add)
{
    qvmp_pvtGenericArrayData_t pair{};
    strcpy(pair.vendorId, "ACME");
    strcpy(pair.productId, "DISK");
    pair.bAddOperation = add;
    return demuxfix::base64(request(0, 4, "qvmp_pvtGenericArrayData_t", [&](MpapiXmlWriter *w) {
        // The limits are the sizes of the structure's own fields, so the texts written are ones
        // the receiving side has room for.
        return QvXmlStartElement(w, "pArrayInfo") && QvXmlStartElement(w, "qvmp_pvtGenericArrayData_t") &&
               QvXmlWriteText(w, "vendorId", pair.vendorId, sizeof pair.vendorId) &&
               QvXmlWriteText(w, "productId", pair.productId, sizeof pair.productId) &&
               QvXmlWriteUint32(w, "bAddOperation", pair.bAddOperation, QVXML_TYPE_BOOL) &&
               QvXmlEndElement(w, "qvmp_pvtGenericArrayData_t") && QvXmlEndElement(w, "pArrayInfo");
    }));
}

std::string list_request(bool withCount)
{
    return demuxfix::base64(request(0, 4, "qvmp_pvtGenericArrayDisplayData_t", [&](MpapiXmlWriter *w) {
        return QvXmlStartElement(w, "qvmp_pvtGenericArrayDisplayData_t_cmd") &&
               QvXmlStartElement(w, "qvmp_pvtGenericArrayDisplayData_t") &&
               (!withCount || QvXmlWriteUint32(w, "numOfPairs", 0, QVXML_TYPE_UINT32)) &&
               QvXmlEndElement(w, "qvmp_pvtGenericArrayDisplayData_t") &&
               QvXmlEndElement(w, "qvmp_pvtGenericArrayDisplayData_t_cmd");
    }));
}

TEST_F(DemuxMachine, AGenericPairAddedByMethodEighteenIsListedByMethodNineteen)
{
    // The test needs an empty list to begin with, as it later expects the new pair to be the first
    // and only entry.
    demuxfix::Call none = call(19, list_request(true));
    ASSERT_EQ(none.result, 0) << std::hex << none.status.errNo;
    EXPECT_NE(none.reply.find("<numOfPairs>0</numOfPairs>"), std::string::npos) << none.reply;
    EXPECT_EQ(none.reply.find("_pairInfo>"), std::string::npos);

    demuxfix::Call added = call(18, pair_request(1));
    ASSERT_EQ(added.result, 0) << added.status.errStatus << " " << std::hex << added.status.errNo;
    demuxfix::Call one = call(19, list_request(true));
    ASSERT_EQ(one.result, 0);
    EXPECT_NE(one.reply.find("<numOfPairs>1</numOfPairs>"), std::string::npos) << one.reply;
    EXPECT_NE(one.reply.find("<a_pairInfo>"), std::string::npos) << one.reply;
    // The closing tag is left out of the search, so padding after the name would not fail the
    // test.
    EXPECT_NE(one.reply.find("<vendorId>ACME"), std::string::npos) << one.reply;
    EXPECT_NE(one.reply.find("<productId>DISK"), std::string::npos) << one.reply;

    // With a pair now in the driver, the missing count still makes the call fail instead of
    // returning a list.
    demuxfix::Call uncounted = call(19, list_request(false));
    EXPECT_EQ(uncounted.result, -1);
    EXPECT_FALSE(uncounted.replied);

    // Takes the pair out again with the add flag at 0, leaving the driver as the test found it for
    // the others in the suite.
    EXPECT_EQ(call(18, pair_request(0)).result, 0);
    EXPECT_NE(call(19, list_request(true)).reply.find("<numOfPairs>0</numOfPairs>"), std::string::npos);
}

std::string volinfo_request()
{
    qvmp_InBuf_t in{};
    qvmp_OutBuf_t out{};
    // A request names no volumes: the count and the array are empty, yet the in and out buffers
    // are still written, zeroed, because they are part of the document.
    return demuxfix::base64(request(0, 4, "qvmp_pvtVolInfo_t_cmd", [&](MpapiXmlWriter *w) {
        return QvXmlWriteUint32(w, "numVols", 0, QVXML_TYPE_UINT32) &&
               QvXmlWriteArrayInfo(w, "pVolInfo", 0) && qvmp_InBufStruct2Xml(w, &in) &&
               qvmp_OutBufStruct2Xml(w, &out);
    }));
}

// The volumes of a method-2 reply in version 0.4: pseudo name and path
// count, in document order.
std::vector<std::pair<std::string, int>> volumes_of(const std::string &reply)
{
    std::vector<std::pair<std::string, int>> out;
    const std::string name = "<pseudoDevName>", paths = "<nPaths>";
    // Each name runs up to the next "<", and its count is the first <nPaths> after it. A name
    // disk1 followed by <nPaths>4 gives {disk1, 4}. This relies on a volume's count following its
    // name; if no count follows at all, -1 is stored, which no test accepts.
    for (size_t at = reply.find(name); at != std::string::npos; at = reply.find(name, at + 1)) {
        size_t start = at + name.size();
        std::string pseudo = reply.substr(start, reply.find('<', start) - start);
        size_t count = reply.find(paths, start);
        out.push_back({pseudo, count == std::string::npos ? -1 : atoi(reply.c_str() + count + paths.size())});
    }
    return out;
}

// The LUNs the fabric shows this machine's host.
size_t fabric_luns(const std::string &fabric)
{
    qv::san::Topology t;
    std::string error;
    EXPECT_TRUE(qv::san::load_topology(fabric, t, error)) << error;
    size_t n = 0;
    // Sums over the arrays, counting the LUNs masked to this host. The name must be the one given
    // in SetUpTestSuite, or the count would be for another host.
    for (const qv::san::ArrayConfig &array : t.arrays)
        n += t.masked_luns(array, "DEMUXHOST").size();
    return n;
}

// Every LUN of the fabric is a volume of the reply, each with its four paths.
bool all_formed(const std::string &reply, size_t luns)
{
    auto volumes = volumes_of(reply);
    // The count is compared first, so a reply listing only some of the LUNs fails even if those
    // have their four paths.
    return volumes.size() == luns &&
           std::all_of(volumes.begin(), volumes.end(), [](const auto &v) { return v.second == 4; });
}

TEST_F(DemuxMachine, AnAuditRecordIsAnInformationEntryUnderItsOwnSource)
{
    qvmp_pvt_LogData_t l{};
    l.log_type = 1;
    strcpy(l.message_source, "QVMT");
    // Larger than a signed 32-bit number can be, so a conversion on the way would change the
    // digits expected below.
    strcpy(l.uid_real, "3735928559");
    strcpy(l.uid_effective, "3735928559");
    strcpy(l.hostname, "DEMUXHOST");
    strcpy(l.command_name, "zarvomt");
    strcpy(l.msg, "set policy=rr dev=all  hostname: DEMUXHOST SUCCEEDED");
    l.msgId = 14007;
    l.intTimeElapsed = 1;
    // Expected as .250 in the entry: 250999 microseconds are cut to whole milliseconds, not
    // rounded to 251.
    l.fracTimeElapsed = 250999;
    demuxfix::Call c = call(17, demuxfix::base64(request(0, 4, "qvmp_pvt_LogData_t", [&](MpapiXmlWriter *w) {
                                return qvmp_PvtLogDataStruct2Xml(w, &l);
                            })));
    EXPECT_EQ(c.result, 0) << c.status.errStatus << " " << std::hex << c.status.errNo;
    EXPECT_EQ(c.status.errStatus, 0);
    // Read with the simulator's own tool, so the entry is seen as the machine stored it and not
    // through the library under test.
    SimctlRun log = run_simctl({"eventlog", machine_});
    ASSERT_EQ(log.exit_code, 0) << log.err;
    // The entry's id is the information id, not the record's message id;
    // its one string is the text.
    const std::string text = "\"oxavAudit: Info: cmd=zarvomt: set policy=rr dev=all  hostname: DEMUXHOST "
                             "SUCCEEDED Time Elapsed: 1.250 seconds (user ID real=3735928559 "
                             "effective=3735928559)\"";
    size_t at = log.out.find(" Information QVMT 0x41110002 ");
    ASSERT_NE(at, std::string::npos) << log.out;
    // Cuts out the one line that matched, so the text must stand in the same entry as the level,
    // source and id.
    std::string line = log.out.substr(at, log.out.find('\n', at) - at);
    EXPECT_NE(line.find(text), std::string::npos) << line;
}

TEST_F(DemuxMachine, MethodTwoListsEveryFabricLunWithItsFourPathsAndFollowsTheFabric)
{
    ASSERT_NE(MpapiLamBinding()->load, nullptr) << "the user-mode array modules name the volumes";
    // The volumes form as the paths' first tests bring them alive.
    const size_t luns = fabric_luns(fabric_);
    demuxfix::Call first;
    // first keeps the latest attempt. The result of the wait is not tested here, because the
    // assertions below check that reply and show what was in it.
    eventually([&] {
        first = call(2, volinfo_request());
        return first.result == 0 && all_formed(first.reply, luns);
    });
    // Separates a method that is not there from volumes that have not formed; long replies are cut
    // to 2000 characters in the message.
    ASSERT_EQ(first.reply.find("UnsupportedCmd"), std::string::npos) << first.reply.substr(0, 2000);
    ASSERT_EQ(first.result, 0);
    ASSERT_TRUE(first.base64);
    auto before = volumes_of(first.reply);
    ASSERT_EQ(before.size(), luns) << first.reply.substr(0, 2000);
    for (const auto &v : before)
        EXPECT_EQ(v.second, 4) << v.first;

    // A reply left unreleased is gone after the next method 2.
    {
        // Kept on purpose: the session still owns this reply, and the next method 2 call has to
        // drop it.
        char *held = nullptr;
        call(2, volinfo_request(), &held);
        ASSERT_NE(held, nullptr);
        call(2, volinfo_request());
        // The address is only looked up, not read, as the memory behind it may be gone.
        EXPECT_EQ(qvmp_SessionObjFindByAddress(session, held), nullptr);
    }
    // A LUN added to the fabric is found by the rescan that re-enumerates
    // the device tree, and is in the next reply with its four paths.
    SimctlRun run =
        run_simctl({"fabric", "add-lun", fabric_, "--array", "kald1", "--lun", "7", "--size", "1GiB"});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    // Confirms that the new LUN is in the topology and masked to this host, so a later failure
    // points to discovery and not to the setup.
    ASSERT_EQ(fabric_luns(fabric_), luns + 1);
    // The library's own rescan, then the configuration manager's again until
    // the volume has formed.
    MpapiRescanDevicesOnce();
    char *kept = nullptr;
    std::string last;
    // The lambda runs many times, so what is needed afterwards is kept outside: last for the
    // failure message and kept for the release check.
    EXPECT_TRUE(eventually([&] {
        kept = nullptr; // the last reply's, left unreleased: checked below
        DEVINST root = 0;
        // A null device id stands for the root of the device tree, so the whole tree is enumerated
        // again. The synchronous flag makes the call wait for that before the volumes are listed.
        if (CM_Locate_DevNodeA(&root, nullptr, 0) == CR_SUCCESS)
            CM_Reenumerate_DevNode(root, CM_REENUMERATE_SYNCHRONOUS);
        demuxfix::Call next = call(2, volinfo_request(), &kept);
        last = next.reply;
        return all_formed(next.reply, luns + 1);
    })) << volumes_of(last).size();
    // Null when the last call gave no reply to hold. Otherwise one more method 2 must release it,
    // this time after the volume list has changed.
    if (kept) {
        call(2, volinfo_request());
        EXPECT_EQ(qvmp_SessionObjFindByAddress(session, kept), nullptr);
    }
}

} // namespace
} // namespace cmddemux_e2e_test
