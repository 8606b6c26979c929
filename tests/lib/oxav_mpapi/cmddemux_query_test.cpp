// Methods 0 (product version), 1 (options), 2 (volume information, over
// the snapshot fixture's driver) and 5 (log masks) through slot 19 over a
// scripted control device.
#include "demux_fixture.h"
#include "snapshot_fixture.h"

#include "oxav_mpapi/dsm_access.h"
#include "status_check.h"
#include "xml_fixture.h"

namespace cmddemux_query_test
{

namespace
{

using demuxfix::request;

class Query : public demuxfix::Library
{
};

const char *kVersionCmd = "qvmp_pvtVersionInfo_t_cmd";

// The request claims version 9.9, which matches nothing on the scripted machine, so an echo of the
// request cannot pass for the answer.
std::string version_request()
{
    qvmp_pvtVersionInfo_t sent{};
    sent.versionInfo.major = 9;
    strcpy(sent.versionStr, "9.9 (build 1)");
    return request(0, 4, kVersionCmd,
                   [&](MpapiXmlWriter *w) { return qvmp_PvtVersionInfoStruct2Xml(w, &sent); });
}

// Holds the parts of a version reply that the tests compare. The word starts at 99, a value no
// test expects, so a word that was never read stands out.
struct Version {
    int32_t word = 99;
    qvmp_StatusMsg_t status{};
    qvmp_ConfigId_t id{};
    OxavVersionInfo_t info{};
    char text[129] = {};
};

// Reads the reply in document order: the frame, then the two enclosing elements, then the version
// numbers and the text. It uses EXPECT and not ASSERT because a function that returns a value
// cannot use the latter.
Version version_of(const std::string &reply)
{
    Version v;
    demuxfix::Reply r(reply, kVersionCmd);
    EXPECT_TRUE(r.ok);
    v.word = r.word;
    v.status = r.status;
    v.id = r.id;
    EXPECT_TRUE(QvXmlPushElement2(r.r, "pVersionInfo", "qvmp_pvtVersionInfo_t"));
    EXPECT_TRUE(QvXmlReadVersionInfo(r.r, "versionInfo", &v.info));
    // The result is not checked, since a failed operation answers with an empty text. The buffer
    // starts zeroed, so an unread text compares as empty.
    QvXmlReadText(r.r, "versionStr", v.text, sizeof v.text, nullptr);
    EXPECT_NE(reply.find("<!--params for qvmp_pvtVersion-->"), std::string::npos);
    return v;
}

TEST_F(Query, MethodZeroAnswersTheProductVersionAndTheLibrarysConfigurationId)
{
    demuxfix::Call c = call(0, demuxfix::base64(version_request()));
    ASSERT_EQ(c.result, 0);
    ASSERT_TRUE(c.base64);
    expect_clean(c.status);
    // The scripted machine's product key has no "FullVersion".
    Version v = version_of(c.reply);
    EXPECT_EQ(v.word, 0);
    EXPECT_EQ(v.info.major, 6);
    EXPECT_EQ(v.info.minor, 4);
    EXPECT_EQ(v.info.build, 220);
    EXPECT_STREQ(v.text, "6.4 (build 220)");
    // The request carried a boot time of 1. The library's own id replaces it both in the reply and
    // in the caller's id.
    EXPECT_EQ(v.id.boot_time, 0xDEADBEEFu);
    EXPECT_EQ(c.id.boot_time, 0xDEADBEEFu);
}

TEST_F(Query, MethodZeroWithoutTheDriverHandleRepliesMinusOneAndNotInitialised)
{
    DsmHandle *handle = MpapiLibraryDriverHandle();
    uint32_t marker = handle->marker;
    // A zero marker makes the handle count as not initialised. The old value is put back straight
    // after the call, before any ASSERT can leave the test and spoil the shared handle for others.
    handle->marker = 0;
    demuxfix::Call c = call(0, version_request());
    handle->marker = marker;
    // The missing handle is the operation's failure and not the method's: the call gives 0 and a
    // reply is written, with -1 as its word.
    ASSERT_EQ(c.result, 0);
    EXPECT_EQ(c.status.errStatus, -2);
    EXPECT_EQ(c.status.errNo, 0x0EBAD007u);
    Version v = version_of(c.reply);
    EXPECT_EQ(v.word, -1);
    EXPECT_EQ(v.status.errNo, 0x0EBAD007u);
    EXPECT_EQ(v.info.major, 0);
    EXPECT_STREQ(v.text, "");
    // The request's configuration id stands.
    EXPECT_EQ(c.id.boot_time, 1u);
}

// A frame that cannot be accepted ends the call with -1 and no reply, whereas a failed operation
// still replies.
TEST_F(Query, ABrokenFrameEndsAHandlerWithoutAReply)
{
    std::string doc = version_request();
    size_t at = doc.find("<SubSectionMajorVersion");
    at = doc.find(">0<", at);
    doc.replace(at, 3, ">1<");
    demuxfix::Call c = call(0, doc);
    EXPECT_EQ(c.result, -1);
    EXPECT_EQ(c.status.errStatus, -2);
    EXPECT_EQ(c.status.errNo, 0x0EBAD000u);
    EXPECT_STREQ(c.status.data, "XML Major Version Mismatch");
    EXPECT_FALSE(c.replied);
}

TEST_F(Query, MethodOneRunsTheOptionsOperationAndAnswersItsFailure)
{
    qvmp_pvtOptionInfo_t carried{};
    carried.bPathLatencyMonitor = 1;
    std::string doc = request(0, 4, "qvmp_pvtOptionInfo_t_cmd",
                              [&](MpapiXmlWriter *w) { return qvmp_PvtOptionInfoStruct2Xml(w, &carried); });
    // The first module's query goes out; this machine has no module list,
    // so the first state lookup ends the operation.
    size_t queries = sent(MP_IOCMD_GET_EXT_MODE);
    demuxfix::Call c = call(1, doc);
    EXPECT_EQ(c.result, 0);
    // An unknown method would be answered with this element, so its absence shows that method 1
    // was dispatched before the failure is judged.
    EXPECT_EQ(c.reply.find("UnsupportedCmd"), std::string::npos);
    demuxfix::Reply r(c.reply, "qvmp_pvtOptionInfo_t_cmd");
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.word, -1);
    EXPECT_EQ(r.status.errStatus, -2);
    EXPECT_EQ(r.status.errNo, 0x0EBAD000u);
    // Exactly one more query than before: the operation got as far as asking the driver once and
    // went no further.
    EXPECT_EQ(sent(MP_IOCMD_GET_EXT_MODE), queries + 1);
}

// A method-5 request for the first mask pair of "Mpx"; `drop` names a leaf
// left out.
std::string log_mask_request(uint32_t get, const char *drop = "")
{
    return request(0, 4, "qvmp_pvtLogMaskInfo_t_cmd", [&](MpapiXmlWriter *w) {
        // Answers true for the dropped name without writing it, so the && chain below goes on and
        // the document is complete apart from that one leaf.
        auto leaf = [&](const char *name, uint32_t value, int type) {
            return strcmp(name, drop) == 0 || QvXmlWriteUint32(w, name, value, type);
        };
        return QvXmlStartElement(w, "pLogMaskInfo") && QvXmlStartElement(w, "qvmp_pvtLogMaskInfo_t") &&
               QvXmlWriteText(w, "strExtensionName", "Mpx", 16) &&
               leaf("bEnablePerfLog", 0, QVXML_TYPE_BOOL) && leaf("em_u32MaskIndex", 65, QVXML_TYPE_UINT32) &&
               leaf("em_eventTypeLogLevel", 0, QVXML_TYPE_UINT32) &&
               QvXmlWriteUint64(w, "em_u64EventIdLogMask", 0) &&
               QvXmlWriteUint64(w, "em_u64LogEventIdNotifyMask", 0) &&
               leaf("bGetLogMask", get, QVXML_TYPE_BOOL) && leaf("bSetDefaultLogMask", 0, QVXML_TYPE_BOOL) &&
               leaf("gsem_eventQueueSize", 0, QVXML_TYPE_UINT32) &&
               QvXmlEndElement(w, "qvmp_pvtLogMaskInfo_t") && QvXmlEndElement(w, "pLogMaskInfo");
    });
}

// Scripts one module's settings behind code 130 and accepts code 131, so a test can tell reading
// from setting by counting the second code.
class LogMasks : public demuxfix::Library
{
protected:
    void SetUp() override
    {
        demuxfix::Library::SetUp();
        // The module's settings: level 4, log mask 0x7F, notify mask 0x3F,
        // a queue of 512.
        answers[130] = [](void *data, int32_t length) -> uint32_t {
            // Refuses a buffer of another size before anything is copied. The last copy ends at
            // byte 60, which is inside the 64 bytes checked here.
            if (length != 64)
                return OXS_STATUS_BAD_SIZE;
            auto *b = static_cast<uint8_t *>(data);
            uint32_t level = 4, queue = 512;
            uint64_t log = 0x7F, notify = 0x3F;
            memcpy(b + 16, &level, 4);
            memcpy(b + 24, &log, 8);
            memcpy(b + 32, &notify, 8);
            memcpy(b + 56, &queue, 4);
            return 0;
        };
        // Setting would succeed if it were asked for, so the tests that expect none rely on the
        // count and not on an error.
        answers[131] = [](void *, int32_t) -> uint32_t { return 0; };
    }
};

// With the get flag set, the level 4 and the queue size 512 must come from the driver, since the
// request carried 0 for both, and nothing may be set.
TEST_F(LogMasks, MethodFiveReadsAModulesSettings)
{
    demuxfix::Call c = call(5, demuxfix::base64(log_mask_request(1)));
    ASSERT_EQ(c.reply.find("<UnsupportedCmd>"), std::string::npos) << c.reply;
    ASSERT_EQ(c.result, 0);
    demuxfix::Reply r(c.reply, "qvmp_pvtLogMaskInfo_t_cmd");
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.word, 0);
    EXPECT_NE(c.reply.find("<!--params for qvmp_pvtLogMask-->"), std::string::npos);
    EXPECT_NE(c.reply.find("<em_eventTypeLogLevel>4</em_eventTypeLogLevel>"), std::string::npos) << c.reply;
    EXPECT_NE(c.reply.find("<gsem_eventQueueSize>512</gsem_eventQueueSize>"), std::string::npos) << c.reply;
    EXPECT_EQ(sent(131, "mpio"), 0u);
}

TEST_F(LogMasks, AnIncompleteRecordSetsNothing)
{
    // A complete request goes first to show that method 5 is answered at all. Without it, the
    // count of zero at the end could come from a method that never ran.
    demuxfix::Call probe = call(5, log_mask_request(1));
    ASSERT_EQ(probe.reply.find("<UnsupportedCmd>"), std::string::npos) << probe.reply;
    // Without "bGetLogMask" the record would ask to set the masks to zero.
    demuxfix::Call c = call(5, log_mask_request(1, "bGetLogMask"));
    ASSERT_EQ(c.result, 0);
    // The gap is reported by the reader as -13. The method still replies, but with -1 and without
    // running the operation.
    EXPECT_EQ(c.status.errStatus, -13);
    EXPECT_EQ(c.status.errNo, 0x0EBAD300u);
    demuxfix::Reply r(c.reply, "qvmp_pvtLogMaskInfo_t_cmd");
    EXPECT_EQ(r.word, -1);
    EXPECT_EQ(sent(131, "mpio"), 0u);
}

// ---- method 2 ---------------------------------------------------------------------------------

class VolInfo : public snapfix::Library
{
};

// A method-2 request; `name` selects one device.
std::string volinfo_request(const char *name = nullptr)
{
    qvmp_InBuf_t in{};
    // Declared outside the lambda because the input buffer only points at it, for names and ids
    // alike. It has to live until request() has written the document.
    qvmp_Name_t names[1] = {};
    if (name) {
        in.optionMask = QVMP_VOLINFO_BY_DEVICE;
        in.numDevs = 1;
        strcpy(names[0], name);
        in.devNames = names;
        in.devIds = names;
    }
    qvmp_OutBuf_t out{};
    return request(0, 4, "qvmp_pvtVolInfo_t_cmd", [&](MpapiXmlWriter *w) {
        // The volume list is announced as empty: a count of zero and an array header without
        // items. The two buffers follow in the order in which the command expects them.
        return QvXmlWriteUint32(w, "numVols", 0, QVXML_TYPE_UINT32) &&
               QvXmlWriteArrayInfo(w, "pVolInfo", 0) && qvmp_InBufStruct2Xml(w, &in) &&
               qvmp_OutBufStruct2Xml(w, &out);
    });
}

// Plain copies of what a test compares, so the allocated list can be released before the result is
// used. The starting values -1 and 99 mark a reply that was not read.
struct Volumes {
    int read = -1;
    int32_t word = 99;
    qvmp_StatusMsg_t caller{};
    std::vector<std::pair<std::string, int32_t>> list; // pseudo name, paths
};

// Parses the whole command and copies the device name and path count of each volume. The list and
// the buffers are released whatever the outcome, so a failed read needs no cleanup by the test.
Volumes volumes_of(const std::string &reply)
{
    Volumes v;
    uint32_t n = 0;
    qvmp_pvtVolInfo_t *list = nullptr;
    qvmp_InBuf_t in{};
    qvmp_OutBuf_t out{};
    qvmp_ConfigId_t id{};
    qvmp_StatusMsg_t status;
    v.read =
        qvmp_PvtVolInfoCmdXml2Struct(reply.c_str(), &n, &list, &in, &out, &id, &v.word, &status, &v.caller);
    // The null check covers a read that failed without delivering a list, where n must not be
    // trusted as its length.
    for (uint32_t i = 0; list && i < n; ++i)
        v.list.push_back({list[i].pseudoDevName, list[i].nPaths});
    qvmp_PvtVolInfoFree(list, n);
    qvmp_InBufFreeLists(&in);
    qvmp_OutBufFreeLists(&out);
    return v;
}

// populate(3, 4) gives three volumes with four paths each, which is what the first reply must
// list. The method refreshes the snapshot on each call, so the later populate(4, 2) is seen
// without any other step.
TEST_F(VolInfo, MethodTwoAnswersTheVolumesOfTheSnapshotItsRefreshLoaded)
{
    populate(3, 4);
    demuxfix::Call c = demuxfix::call(session, 2, demuxfix::base64(volinfo_request()));
    ASSERT_EQ(c.result, 0);
    ASSERT_TRUE(c.base64);
    expect_clean(c.status);
    EXPECT_NE(c.reply.find("<!--Writing params for qvmp_pvtVolInfo-->"), std::string::npos);
    Volumes v = volumes_of(c.reply);
    ASSERT_EQ(v.read, 0);
    EXPECT_EQ(v.word, 0);
    std::vector<std::pair<std::string, int32_t>> expected = {
        {"harddisk1", 4}, {"harddisk2", 4}, {"harddisk3", 4}};
    EXPECT_EQ(v.list, expected);
    // A volume the driver gains before the next call is in its reply, and
    // a reply kept over that call is gone.
    char *kept = nullptr;
    // The extra argument keeps the reply alive past the call, so its address can be looked up in
    // the session afterwards.
    demuxfix::call(session, 2, volinfo_request(), &kept);
    ASSERT_NE(kept, nullptr);
    populate(4, 2);
    demuxfix::Call next = demuxfix::call(session, 2, volinfo_request());
    EXPECT_EQ(volumes_of(next.reply).list.size(), 4u);
    // The address is only used as a key and is not read through, because the memory behind it was
    // released by the later call.
    EXPECT_EQ(qvmp_SessionObjFindByAddress(session, kept), nullptr);
}

// With three volumes present, a request for "harddisk2" must return that one alone, which shows
// that the option mask and the name list reach the operation.
TEST_F(VolInfo, MethodTwoPassesTheRequestsSelectionToTheOperation)
{
    populate(3, 2);
    demuxfix::Call c = demuxfix::call(session, 2, volinfo_request("harddisk2"));
    ASSERT_EQ(c.result, 0);
    Volumes v = volumes_of(c.reply);
    ASSERT_EQ(v.list.size(), 1u) << c.reply.substr(0, 3000);
    EXPECT_EQ(v.list[0].first, "harddisk2");
    // A named device that is not there is the operation's outcome, in the
    // reply's status word.
    demuxfix::Call missing = demuxfix::call(session, 2, volinfo_request("harddisk99"));
    // The name is absent, yet the method itself succeeds and a reply is delivered.
    ASSERT_EQ(missing.result, 0);
    EXPECT_TRUE(missing.replied);
}

// The counts in a document are claims by its sender. Room is not reserved by them: the reader
// compares them with the items it finds, here two against 10^9, and reports the gap.
TEST_F(VolInfo, ARequestWhoseCountsLieIsNeverSizedByThem)
{
    populate(2, 2);
    // "numVols" and the array count say 10^9 over two items.
    std::string doc = volinfo_request();
    doc = xmlfix::replaced(doc, "<numVols>0</numVols>", "<numVols>1000000000</numVols>");
    doc = xmlfix::replaced(doc, "<pVolInfo_Array_Count>0</pVolInfo_Array_Count>",
                           "<pVolInfo_Array_Count>1000000000</pVolInfo_Array_Count>");
    // A minimal item with just a device name, inserted twice behind the array header, so there is
    // real content that contradicts the count.
    std::string item =
        "<pVolInfo><qvmp_pvtVolInfo_t><pseudoDevName>x</pseudoDevName></qvmp_pvtVolInfo_t></pVolInfo>";
    doc = xmlfix::replaced(doc, "</pVolInfo_ArrayInfo>", "</pVolInfo_ArrayInfo>" + item + item);
    // Confirms that the edit took effect; an unchanged document would still announce zero volumes
    // and test nothing.
    ASSERT_NE(doc.find("1000000000</pVolInfo_Array_Count>"), std::string::npos) << doc;
    Volumes direct = volumes_of(doc);
    EXPECT_EQ(direct.read, -1);
    EXPECT_EQ(direct.caller.errStatus, -13);
    EXPECT_EQ(direct.caller.errNo, 0x0EBAD300u);
    // Through the method the reading's gap is only missing leaves: the
    // operation answers from the snapshot.
    demuxfix::Call c = demuxfix::call(session, 2, demuxfix::base64(doc));
    EXPECT_EQ(c.result, 0);
    // The two volumes come from populate(2, 2), and not from the two items named "x" in the
    // request.
    EXPECT_EQ(volumes_of(c.reply).list.size(), 2u);
}

} // namespace
} // namespace cmddemux_query_test
