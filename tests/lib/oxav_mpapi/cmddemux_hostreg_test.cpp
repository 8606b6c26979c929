// Methods 16, 17 and 24 to 26 through slot 19 over a scripted control
// device: the host registration record, the audit entry, and the IO-tag
// commands 330 to 332.
#include "demux_fixture.h"

#include "machine_values.h"
#include "oxav_mpapi/host_info.h"
#include "oxav_mpapi/mpapi_hostreg.h"
#include "oxav_mpapi/mpx_iotag_records.h"
#include "status_check.h"

#include <algorithm>
#include <cstring>
#include <memory>

namespace cmddemux_hostreg_test
{

namespace
{

using demuxfix::request;
using Record = qvmp_pvtHostRegInfo_t;

// Gives each test a scripted machine and a driver that accepts a registration, and lets a test
// look at just the events its own call wrote.
class HostMethods : public demuxfix::Library
{
protected:
    void SetUp() override
    {
        demuxfix::Library::SetUp();
        // A skip in the base SetUp does not leave this function by itself, so the rest is left out
        // explicitly when the fixture could not be prepared.
        if (IsSkipped())
            return;
        // Host details are cached across calls. Clearing them before the scripted values are
        // installed keeps one test from seeing the host of an earlier one.
        OxavUtilClearHostCaches();
        machinevalues::server_2019("QVHOST9");
        // Registration succeeds by default, so a test that expects none has to prove it by the
        // count of sent codes and not by a failure.
        answers[MP_IOCMD_SET_HOST_REG_INFO] = [](void *, int32_t) -> uint32_t { return 0; };
    }

    // The events written since `before`.
    std::vector<std::string> since(size_t before)
    {
        std::vector<std::string> all = events();
        // The start is clamped to the size of the list, so a log that has become shorter than the
        // earlier count gives an empty vector instead of an iterator past the end.
        return std::vector<std::string>(all.begin() + static_cast<long>(std::min(before, all.size())),
                                        all.end());
    }
};

// Value initialisation zeroes the whole record before the strings are copied in. The audit test
// compares complete records with memcmp, so leftover bytes behind a terminator would matter.
qvmp_pvt_LogData_t audit_record(uint32_t type)
{
    qvmp_pvt_LogData_t l{};
    l.log_type = type;
    strcpy(l.message_source, "QVMT");
    strcpy(l.uid_real, "Administrator");
    strcpy(l.uid_effective, "Administrator");
    strcpy(l.hostname, "QVHOST9");
    strcpy(l.command_name, "display");
    strcpy(l.msg, "dev=all");
    l.msgId = 14007;
    // These two values appear in the audit text as one number: 2 and 45678 are printed as 2.045,
    // so the fraction is padded to six digits and cut to three.
    l.intTimeElapsed = 2;
    l.fracTimeElapsed = 45678;
    return l;
}

std::string audit_request(const qvmp_pvt_LogData_t &l)
{
    return request(0, 4, "qvmp_pvt_LogData_t",
                   [&](MpapiXmlWriter *w) { return qvmp_PvtLogDataStruct2Xml(w, &l); });
}

// The registration command takes three records in this order: the host record, the input buffer
// with the command number, and an output buffer. The && chain stops at the first writer that
// fails.
std::string host_request(const Record &record, uint32_t cmd)
{
    return request(0, 4, "qvmp_pvtHostRegInfo_t_cmd", [&](MpapiXmlWriter *w) {
        qvmp_InBuf_t in{};
        in.cmd = cmd;
        qvmp_OutBuf_t out{};
        return qvmp_PvtHostRegInfoStruct2Xml(w, &record) && qvmp_InBufStruct2Xml(w, &in) &&
               qvmp_OutBufStruct2Xml(w, &out);
    });
}

// Builds count array items, each with its own device id. For a count of 3 the ids end in 0, 1 and
// 2. A count of 0 leaves just the number and no items.
std::string volumes_request(uint32_t count)
{
    return request(0, 4, "qvmp_SetIoTagVolumeData_t_cmd", [=](MpapiXmlWriter *w) {
        // Carries the first failure through the loop: once a write fails, the condition ends the
        // loop and the lambda reports the failure to request().
        bool ok = QvXmlWriteUint32(w, "numofVols", count, QVXML_TYPE_UINT32);
        for (uint32_t i = 0; ok && i < count; ++i) {
            // Fifteen fixed digits, at most ten for the index and the terminator need 26 bytes, so
            // the buffer holds any uint32_t index.
            char dev[32];
            snprintf(dev, sizeof dev, "600601601234567%u", i);
            ok = QvXmlStartArrayItem(w, "QVIoTagData", i) && QvXmlStartElement(w, "QVIoTagData") &&
                 QvXmlStartElement(w, "qvmp_IoTagDevUsageInfo_t") && QvXmlWriteText(w, "DevId", dev, 256) &&
                 QvXmlWriteText(w, "KothUsageName", "sqlserver", 32) &&
                 QvXmlEndElement(w, "qvmp_IoTagDevUsageInfo_t") && QvXmlEndElement(w, "QVIoTagData");
        }
        return ok;
    });
}

// The flag sits two elements deep, and both must be closed in reverse order for the document to be
// well formed.
std::string clear_request(uint32_t flag)
{
    return request(0, 4, "qvmp_ClearIoTagonHost_t_cmd", [=](MpapiXmlWriter *w) {
        return QvXmlStartElement(w, "qvmp_ClearIoTagonHost_t") &&
               QvXmlStartElement(w, "qvmp_ClearIoTagonHost_t_cmd") &&
               QvXmlWriteUint32(w, "bClearIoTag", flag, QVXML_TYPE_BOOL) &&
               QvXmlEndElement(w, "qvmp_ClearIoTagonHost_t_cmd") &&
               QvXmlEndElement(w, "qvmp_ClearIoTagonHost_t");
    });
}

std::string status_request()
{
    // The sent words 1, 1, 9 differ from the driver's 0, 1, 7 in the status test, so a reply that
    // merely echoed the request would be noticed.
    qvmp_IoTagStatusIocmdData_t st{1, 1, 9};
    return request(0, 4, "qvmp_IoTagStatusIocmdData_t_cmd",
                   [&](MpapiXmlWriter *w) { return qvmp_IoTagStatusStruct2Xml(w, &st); });
}

const char kAuditText[] =
    "oxavAudit: Info: cmd=display: dev=all Time Elapsed: 2.045 seconds (user ID real=Administrator "
    "effective=Administrator)";
const char kInvalid[] = "MPAPI: Error: Invalid arguments passed to API.";

// Log type 1 writes the formatted audit line, while type 2 writes the invalid-argument event and
// sets the error number. The call result, the reply's word and the echoed record are the same for
// both, so a refusal is visible in the status and the log alone.
TEST_F(HostMethods, TheAuditRecordOfLogTypeOneIsAnInformationEntryAndEchoed)
{
    struct Case {
        uint32_t type;
        std::vector<std::string> logged;
        uint32_t errNo;
    } cases[] = {{1, {kAuditText}, 0}, {2, {kInvalid}, 0x0EBAD001u}};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.type);
        size_t before = events().size();
        demuxfix::Call c = call(17, demuxfix::base64(audit_request(audit_record(k.type))));
        EXPECT_EQ(c.result, 0);
        EXPECT_EQ(c.status.errNo, k.errNo);
        EXPECT_EQ(since(before), k.logged);
        ASSERT_TRUE(c.replied);
        // The reply of this method carries no comment, unlike the replies of the other methods
        // tested here.
        EXPECT_EQ(c.reply.find("<!--"), std::string::npos) << c.reply;
        demuxfix::Reply r(c.reply, "qvmp_pvt_LogData_t");
        ASSERT_TRUE(r.ok) << c.reply;
        EXPECT_EQ(r.word, 0);
        qvmp_pvt_LogData_t back{};
        ASSERT_TRUE(qvmp_PvtLogDataXml2Struct(r.r, &back)) << c.reply;
        qvmp_pvt_LogData_t sent = audit_record(k.type);
        // Compares complete structures, so the unused tail of each text field has to come back as
        // zeros as well as the text itself.
        EXPECT_EQ(std::memcmp(&back, &sent, sizeof back), 0);
    }
}

// Command 0 reads the record from the driver, 1 registers the host if it has changed, and 2 is
// refused. The reply is written in each case, with the outcome in its status word.
TEST_F(HostMethods, HostRegistrationReadsRefreshesOrRefusesByTheInputCommand)
{
    answers[MP_IOCMD_GET_HOST_REG_INFO] = [](void *data, int32_t length) -> uint32_t {
        EXPECT_EQ(length, QVMP_HOST_REG_BYTES);
        strcpy(static_cast<Record *>(data)->hostName, "FROMDRIVER");
        return 0;
    };
    // Collected through the library itself, so it equals what the host reports now. That equality
    // is what makes command 1 find nothing to register until the name is altered below.
    auto current = std::make_unique<Record>(Record{});
    qvmp_StatusMsg_t s;
    ASSERT_EQ(qvmp_CollectHostRegInfo(current.get(), &s), 0);
    struct Case {
        uint32_t cmd;
        int32_t word;
        uint32_t errNo;
        const char *hostName;
        size_t gets;
        bool invalidEvent;
    } cases[] = {
        {0, 0, 0, "FROMDRIVER", 1, false},
        // The host is as the request's record says: nothing is sent.
        {1, -1, 0, "", 0, false},
        {2, -1, 0x0EBAD001u, "", 0, true},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.cmd);
        // The driver's counter runs on through the loop, so the number of reads is taken as a
        // difference for each case.
        size_t gets = sent(MP_IOCMD_GET_HOST_REG_INFO);
        size_t before = events().size();
        demuxfix::Call c = call(16, host_request(*current, k.cmd));
        EXPECT_EQ(c.result, 0);
        EXPECT_EQ(c.status.errNo, k.errNo);
        // This one is an absolute count: none of the three cases may register, so the total for
        // the whole test stays at zero.
        EXPECT_EQ(sent(MP_IOCMD_SET_HOST_REG_INFO), 0u);
        EXPECT_EQ(sent(MP_IOCMD_GET_HOST_REG_INFO) - gets, k.gets);
        std::vector<std::string> logged = since(before);
        EXPECT_EQ(std::count(logged.begin(), logged.end(), kInvalid), k.invalidEvent ? 1 : 0);
        ASSERT_TRUE(c.replied);
        EXPECT_NE(c.reply.find("<!--params for qvmp_pvtHostRegInfo-->"), std::string::npos);
        demuxfix::Reply r(c.reply, "qvmp_pvtHostRegInfo_t_cmd");
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.word, k.word);
        auto back = std::make_unique<Record>(Record{});
        ASSERT_TRUE(qvmp_PvtHostRegInfoXml2Struct(r.r, back.get()));
        // The request carried the real host name. An empty name in the reply of commands 1 and 2
        // shows that the record is cleared and not echoed when nothing is returned.
        EXPECT_STREQ(back->hostName, k.hostName);
        qvmp_InBuf_t in{};
        EXPECT_TRUE(qvmp_InBufXml2Struct(r.r, &in));
        EXPECT_EQ(in.cmd, k.cmd);
        // Reading an input buffer can allocate its lists, and the caller owns them, so they are
        // released in each pass.
        qvmp_InBufFreeLists(&in);
    }
    // A changed host is registered and returned.
    current->hostName[0] = 'X';
    demuxfix::Call c = call(16, host_request(*current, 1));
    EXPECT_EQ(sent(MP_IOCMD_SET_HOST_REG_INFO), 1u);
    demuxfix::Reply r(c.reply, "qvmp_pvtHostRegInfo_t_cmd");
    EXPECT_EQ(r.word, 0);
}

// The driver fills twelve bytes, three 32-bit words, and each lands in the field of the same
// position: host support 0, array support 1, seven arrays.
TEST_F(HostMethods, IoTagStatusIsTheDriversThreeWordsInOrder)
{
    answers[MP_IOCMD_GET_APP_FP_SUPPORT] = [](void *data, int32_t length) -> uint32_t {
        EXPECT_EQ(length, 12);
        const uint32_t words[3] = {0, 1, 7};
        memcpy(data, words, sizeof words);
        return 0;
    };
    size_t before = events().size();
    demuxfix::Call c = call(24, status_request());
    EXPECT_EQ(c.result, 0);
    expect_clean(c.status);
    // This entry is expected on a successful call too, although it is worded as an error, and it
    // must be the only event.
    EXPECT_EQ(since(before), std::vector<std::string>{"oxavAudit: Error: In qvmp_PvtHostIoTagStruct2Xml"});
    EXPECT_NE(c.reply.find("<!--params for qvmp_IoTagStatusIocmdData_t_cmd-->"), std::string::npos);
    // Filled with nines so that a field the reader leaves alone cannot pass for one of the
    // driver's words.
    qvmp_IoTagStatusIocmdData_t back{9, 9, 9};
    qvmp_ConfigId_t id{};
    int32_t word = 5;
    qvmp_StatusMsg_t st{}, caller{};
    ASSERT_EQ(qvmp_IoTagStatusCmdXml2Struct(c.reply.c_str(), &back, &id, &word, &st, &caller), 0) << c.reply;
    EXPECT_EQ(word, 0);
    EXPECT_EQ(back.bHostIoTagSupported, 0u);
    EXPECT_EQ(back.bArrayIoTagSupported, 1u);
    EXPECT_EQ(back.numOfArrays, 7u);
}

// Three volumes mean three requests to the driver even though the second is answered with a
// conflict. The third succeeds, yet the word stays -1 and the conflict's error number and text
// remain.
TEST_F(HostMethods, VolumeTagsAreSetOneByOneAndAConflictIsKept)
{
    // Lives outside the table loop and is not reset. The first case sends nothing, so the second
    // case starts at 1 and its second volume meets the conflict.
    size_t tries = 0;
    answers[MP_IOCMD_SET_IO_TAG_INDEX_ON_VOL] = [&tries](void *, int32_t length) -> uint32_t {
        // One volume at a time is handed to the driver, in a buffer of fixed size.
        EXPECT_EQ(length, 360);
        return ++tries == 2 ? MPX_STATUS_IO_TAG_CONFLICT : 0;
    };
    struct Case {
        uint32_t count;
        size_t sent;
        int32_t word;
        uint32_t errNo;
        const char *data;
    } cases[] = {{0, 0, 0, 0, ""}, {3, 3, -1, 0x0EBAD028u, "Conflicting IO tag Found for Volume"}};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.count);
        size_t sets = sent(MP_IOCMD_SET_IO_TAG_INDEX_ON_VOL);
        demuxfix::Call c = call(25, volumes_request(k.count));
        EXPECT_EQ(c.result, 0);
        EXPECT_EQ(sent(MP_IOCMD_SET_IO_TAG_INDEX_ON_VOL) - sets, k.sent);
        EXPECT_EQ(c.status.errNo, k.errNo);
        EXPECT_STREQ(c.status.data, k.data);
        demuxfix::Reply r(c.reply, "qvmp_SetIoTagVolumeData_t_cmd");
        ASSERT_TRUE(r.ok) << c.reply;
        EXPECT_EQ(r.word, k.word);
        EXPECT_NE(c.reply.find("<!--params for qvmp_SetIoTagVolumeData_t_cmd-->"), std::string::npos);
        // Steps into the two enclosing elements before the count is read, since the leaf is looked
        // up below the current element.
        ASSERT_TRUE(QvXmlPushElement2(r.r, "qvmp_SetIoTagVolumeData_t", "qvmp_SetIoTagVolumeData_t_cmd"));
        uint32_t n = 99;
        EXPECT_TRUE(QvXmlReadUint32(r.r, "numofVols", &n));
        EXPECT_EQ(n, k.count);
    }
}

// The driver receives the value 1 for flag 0 as well as for flag 1. The flag only travels back in
// the reply, also when the driver fails.
TEST_F(HostMethods, ClearingSendsOneWhateverTheFlagAndEchoesIt)
{
    // Both variables are captured by reference, so the lambda reports what was sent last and
    // answers with whatever the current case has set.
    uint32_t value = 0;
    uint32_t answer = 0;
    answers[MP_IOCMD_CLEAR_HOST_ARRAY_IO_TAGS] = [&](void *data, int32_t length) -> uint32_t {
        EXPECT_EQ(length, 4);
        memcpy(&value, data, sizeof value);
        return answer;
    };
    struct Case {
        uint32_t flag, driver;
        int32_t word;
        const char *data;
    } cases[] = {{0, 0, 0, ""}, {1, OXS_STATUS_BAD_SIZE, -1, "Unable to Clear Io Tags on Host"}};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.flag);
        size_t clears = sent(MP_IOCMD_CLEAR_HOST_ARRAY_IO_TAGS);
        // Reset before each call, since a 1 left from the previous case would hide a call that
        // sent nothing useful.
        value = 0;
        answer = k.driver;
        size_t before = events().size();
        demuxfix::Call c = call(26, clear_request(k.flag));
        EXPECT_EQ(c.result, 0);
        EXPECT_EQ(sent(MP_IOCMD_CLEAR_HOST_ARRAY_IO_TAGS) - clears, 1u);
        EXPECT_EQ(value, 1u);
        EXPECT_STREQ(c.status.data, k.data);
        std::vector<std::string> logged = since(before);
        ASSERT_FALSE(logged.empty());
        EXPECT_EQ(logged.back(), "oxavAudit: Error: In qvmp_PvtHostClearIoTagStruct2Xml");
        // The invalid-argument event is written once when the driver refuses and not at all
        // otherwise, and it comes before the closing entry checked above.
        EXPECT_EQ(std::count(logged.begin(), logged.end(), kInvalid), k.driver ? 1 : 0);
        EXPECT_NE(c.reply.find("<!--params for qvmp_ClearIoTagonHost_t_cmd-->"), std::string::npos);
        uint32_t echoed = 9;
        qvmp_ConfigId_t id{};
        int32_t word = 5;
        qvmp_StatusMsg_t st{}, caller{};
        ASSERT_EQ(qvmp_ClearIoTagonHostCmdXml2Struct(c.reply.c_str(), &echoed, &id, &word, &st, &caller), 0);
        EXPECT_EQ(echoed, k.flag);
        EXPECT_EQ(word, k.word);
    }
}

// The version is checked before any work is done: the result is -1, there is no reply, and the
// driver sees none of the three commands.
TEST_F(HostMethods, ABrokenWholeDocumentEndsTheMethodWithTheReadersStatus)
{
    struct Case {
        int32_t method;
        std::string doc;
    } cases[] = {{24, status_request()}, {25, volumes_request(1)}, {26, clear_request(0)}};
    // Taken by reference without const because the document is edited in place.
    for (Case &k : cases) {
        SCOPED_TRACE(k.method);
        // A frame of another major version.
        size_t at = k.doc.find(">0<", k.doc.find("<SubSectionMajorVersion"));
        k.doc.replace(at, 3, ">1<");
        // One sum over the three codes serves all methods, so a method that sent the command of
        // another would be caught too.
        size_t before = sent(MP_IOCMD_CLEAR_HOST_ARRAY_IO_TAGS) + sent(MP_IOCMD_GET_APP_FP_SUPPORT) +
                        sent(MP_IOCMD_SET_IO_TAG_INDEX_ON_VOL);
        demuxfix::Call c = call(k.method, k.doc);
        EXPECT_EQ(c.result, -1);
        EXPECT_EQ(c.status.errStatus, -2);
        EXPECT_STREQ(c.status.data, "XML Major Version Mismatch");
        EXPECT_FALSE(c.replied);
        EXPECT_EQ(sent(MP_IOCMD_CLEAR_HOST_ARRAY_IO_TAGS) + sent(MP_IOCMD_GET_APP_FP_SUPPORT) +
                      sent(MP_IOCMD_SET_IO_TAG_INDEX_ON_VOL),
                  before);
    }
}

// Calls the handlers directly, without the demultiplexer, so that the test controls the reply
// slot. Each request is valid, which leaves the filled slot as the reason for the failure.
TEST_F(HostMethods, AReplyThatCannotBeWrittenIsAnInternalError)
{
    // Both IO-tag commands succeed at the driver, so the internal error in the status comes from
    // writing the reply and not from the operation.
    answers[MP_IOCMD_GET_APP_FP_SUPPORT] = [](void *, int32_t) -> uint32_t { return 0; };
    answers[MP_IOCMD_CLEAR_HOST_ARRAY_IO_TAGS] = [](void *, int32_t) -> uint32_t { return 0; };
    auto record = std::make_unique<Record>(Record{});
    struct Case {
        CmdDemuxHandler handler;
        std::string request;
    } cases[] = {
        {CmdDemuxPvtHostRegInfo, host_request(*record, 0)},
        {CmdDemuxPvtLogData, audit_request(audit_record(1))},
        {qvmp_PvtHostIoTagStruct2Xml, status_request()},
        {CmdDemuxSetIoTagVolumeData, volumes_request(0)},
        {CmdDemuxClearIoTagonHost, clear_request(1)},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.request.substr(0, 200));
        // A slot that already holds a reply is never overwritten.
        char existing[] = "kept";
        char *reply = existing;
        qvmp_ConfigId_t id{};
        qvmp_StatusMsg_t s;
        MpapiStatusReset(&s);
        size_t before = events().size();
        EXPECT_EQ(k.handler(session, k.request.c_str(), &id, &s, &reply), -1);
        EXPECT_EQ(reply, existing);
        EXPECT_EQ(s.errStatus, -2);
        EXPECT_EQ(s.errNo, 0x0EBAD000u);
        std::vector<std::string> logged = since(before);
        ASSERT_FALSE(logged.empty());
        // Only the last event is compared, because a handler may log its own entries before it
        // tries to write the reply.
        EXPECT_EQ(logged.back(), "MPAPI: Error: Internal error occured.");
    }
}

} // namespace
} // namespace cmddemux_hostreg_test
