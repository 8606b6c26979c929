// The demultiplexer through slot 19 over a scripted control device: the
// request forms, the test method, version negotiation, the capability
// method, the unsupported numbers, the refresh and the reply objects.
#include "demux_fixture.h"

#include "status_check.h"

namespace cmddemux_test
{

namespace
{

using demuxfix::request;

// Drives the demultiplexer's call with requests built in the test and checks the result word, the
// status record, the reply text and what the session still holds afterwards. Most tests go through
// the fixture's call helper, which decodes and releases the reply, so a test that needs the object
// itself passes a place to keep its address. Tests that need an odd argument, such as a preset
// reply slot or a null status, call qvmp_CmdDemux directly. Two kinds of state outlive a single
// call and make order matter: the stream version used for answers, and the session's list of reply
// objects, which a refresh empties of replies.
class Demux : public demuxfix::Library
{
};

bool unsupported(const std::string &doc)
{
    return doc.find("<UnsupportedCmd>1</UnsupportedCmd>") != std::string::npos;
}

// The same document is sent plain and then behind the base64 marker. The helper decodes coded
// replies, so equal texts mean that only the wrapping differs.
TEST_F(Demux, RepliesInTheRequestsForm)
{
    std::string doc = request(0, 4, "qvmp_unknown_cmd");
    demuxfix::Call plain = call(13, doc);
    ASSERT_EQ(plain.result, 0);
    ASSERT_TRUE(plain.replied);
    EXPECT_FALSE(plain.base64);
    EXPECT_TRUE(unsupported(plain.reply));
    demuxfix::Call coded = call(13, demuxfix::base64(doc));
    ASSERT_EQ(coded.result, 0);
    ASSERT_TRUE(coded.replied);
    EXPECT_TRUE(coded.base64);
    EXPECT_EQ(coded.reply, plain.reply);
    expect_clean(coded.status);
}

// These texts fail at the decoding step, with 0x0EBAD000. Text that decodes but is not XML gets
// 0x0EBAD00C instead, as the version test shows.
TEST_F(Demux, RefusesTextsThatDecodeToNothing)
{
    // The packed form is never decoded, whatever length it announces.
    for (const char *text : {";*@%(", ";*@%(FFFFFFFFFFFF", "x", ""}) {
        SCOPED_TRACE(text);
        demuxfix::Call c = call(0, text);
        EXPECT_EQ(c.result, -1);
        EXPECT_EQ(c.status.errStatus, -2);
        EXPECT_EQ(c.status.errNo, 0x0EBAD000u);
        EXPECT_FALSE(c.replied);
    }
}

// The request text plays no part here: any string gets an answer. The first reply changes what the
// next one is written in, so the two calls cannot be swapped or merged.
TEST_F(Demux, TheTestMethodAnswersOnceInOneZeroThenInZeroFive)
{
    demuxfix::Call first = call(-1, "TEST client");
    ASSERT_EQ(first.result, 0);
    EXPECT_EQ(demuxfix::version_of(first.reply), "1.0");
    EXPECT_NE(first.reply.find("<!--Sample Command-->"), std::string::npos);
    demuxfix::Call second = call(-1, "anything");
    ASSERT_EQ(second.result, 0);
    EXPECT_EQ(demuxfix::version_of(second.reply), "0.5");
    expect_clean(second.status);
}

TEST_F(Demux, NegotiatesTheRequestsVersion)
{
    struct Case {
        uint32_t major, minor;
        // A newer minor is answered in 0.4, so 0.7 comes back as 0.4, while 0.2 and 0.0 are
        // answered as they came. Version 0.1 and major 1 are refused.
        const char *answered; // null: refused
    } cases[] = {{0, 1, nullptr}, {1, 0, nullptr}, {0, 7, "0.4"}, {0, 2, "0.2"}, {0, 0, "0.0"}};
    for (const Case &k : cases) {
        SCOPED_TRACE(std::to_string(k.major) + "." + std::to_string(k.minor));
        demuxfix::Call c = call(14, request(k.major, k.minor, "qvmp_unknown_cmd"));
        if (!k.answered) {
            EXPECT_EQ(c.result, -1);
            EXPECT_EQ(c.status.errStatus, -2);
            EXPECT_EQ(c.status.errNo, 0x0EBAD00Cu);
            EXPECT_STREQ(c.status.data, "Cannot Communicate, XML version Mismatch");
            EXPECT_FALSE(c.replied);
        } else {
            EXPECT_EQ(c.result, 0);
            EXPECT_EQ(demuxfix::version_of(c.reply), k.answered);
        }
    }
    // Text that is not XML, and a request that carries a DTD, are refused
    // alike, before any handler reads them.
    std::string request2 = request(0, 4, "qvmp_pvtVolInfo_t_cmd");
    std::string withDtd = request2;
    // The DTD goes in front of the root element, where XML allows one, so the refusal is due to
    // the DTD and not to broken syntax.
    withDtd.insert(withDtd.find("<application"), "<!DOCTYPE application [<!ENTITY e \"x\">]>\n");
    // Control case: the same request without the DTD must not give the version error, or the loop
    // below would prove nothing.
    ASSERT_NE(call(2, demuxfix::base64(request2)).status.errNo, 0x0EBAD00Cu);
    for (const std::string &text : {std::string("not xml at all"), withDtd}) {
        // Both texts are wrapped in base64 so that they pass the decoding step and reach the XML
        // check.
        demuxfix::Call c = call(2, demuxfix::base64(text));
        EXPECT_EQ(c.result, -1);
        EXPECT_EQ(c.status.errNo, 0x0EBAD00Cu);
        EXPECT_FALSE(c.replied);
    }
}

std::string capabilities(int32_t major, int32_t minor)
{
    QvXmlCapabilities mine{};
    mine.versionInfo.major = major;
    mine.versionInfo.minor = minor;
    strcpy(mine.operatingSystem, "WINDOWS");
    strcpy(mine.appName, "client");
    char *text = nullptr;
    // A fatal ASSERT needs a function returning void, so a failed write is only recorded here and
    // the null text becomes an empty string below.
    EXPECT_TRUE(QvXmlWriteCapabilities(&text, &mine));
    std::string out = text ? text : "";
    free(text);
    return out;
}

TEST_F(Demux, TheCapabilityMethodAnswersAPeerWithAVersionInItsOwn)
{
    demuxfix::Call c = call(7, demuxfix::base64(capabilities(6, 4)));
    ASSERT_EQ(c.result, 0);
    ASSERT_TRUE(c.base64);
    expect_clean(c.status);
    QvXmlCapabilities answer{};
    ASSERT_TRUE(QvXmlReadCapabilities(c.reply.c_str(), &answer));
    EXPECT_EQ(answer.compressAllowed, 0u);
    EXPECT_EQ(answer.versionInfo.major, 6);
    EXPECT_EQ(answer.versionInfo.minor, 4);
    EXPECT_EQ(answer.versionInfo.patch, 0);
    // The peer sent build 0 and the name "client", so 220 and "MPAPI" show that the answer is the
    // library's own record and not an echo.
    EXPECT_EQ(answer.versionInfo.build, 220);
    EXPECT_STREQ(answer.operatingSystem, "WINDOWS");
    EXPECT_STREQ(answer.appName, "MPAPI");
    EXPECT_EQ(demuxfix::version_of(c.reply), "0.4");
}

// Here -1 comes with errStatus 0 and a reply, so a caller must look at the reply slot, and release
// what it holds, even when the result is negative.
TEST_F(Demux, AVersionlessPeerGetsTheOneZeroDocumentAndMinusOne)
{
    demuxfix::Call c = call(7, capabilities(0, 0));
    EXPECT_EQ(c.result, -1);
    EXPECT_EQ(c.status.errStatus, 0);
    ASSERT_TRUE(c.replied);
    EXPECT_EQ(demuxfix::version_of(c.reply), "1.0");
    QvXmlCapabilities answer{};
    EXPECT_TRUE(QvXmlReadCapabilities(c.reply.c_str(), &answer));
    EXPECT_EQ(answer.versionInfo.build, 220);
    // Without the exchange before it, a first test call answers in 1.0; after it, the answer is in
    // 0.4.
    EXPECT_EQ(demuxfix::version_of(call(-1, "next").reply), "0.4");
}

TEST_F(Demux, UnknownAndReservedNumbersGetTheUnsupportedDocumentAfterTheRefresh)
{
    for (int32_t method : {13, 14, 21, 22, 23, 28, -5, 4, 27, 1000}) {
        SCOPED_TRACE(method);
        // A reply kept from a method without refresh is gone after this one.
        char *kept = nullptr;
        // The address is kept and not released, which leaves one reply object in the session for
        // the next call's refresh to drop.
        ASSERT_EQ(call(-1, "xy", &kept).result, 0);
        ASSERT_EQ(qvmp_SessionObjFindByAddress(session, kept), kept);
        // The helper releases this call's own reply, so any reply found below could only be the
        // kept one.
        demuxfix::Call c = call(method, request(0, 4, "qvmp_unknown_cmd"));
        EXPECT_EQ(c.result, 0);
        EXPECT_TRUE(unsupported(c.reply));
        expect_clean(c.status);
        // The refresh may hand the freed address to one of its own objects,
        // so look for the kept reply by its kind: no reply is left.
        EXPECT_EQ(qvmp_SessionObjFindByType(session, QVMP_OBJ_XML_REPLY), nullptr);
    }
}

// Counterpart of the test above: a reply left unreleased must survive these three methods, and its
// owner can still release it afterwards.
TEST_F(Demux, MethodsMinusOneZeroAndSevenDoNotRefresh)
{
    char *kept = nullptr;
    ASSERT_EQ(call(-1, "xy", &kept).result, 0);
    call(-1, "xy");
    call(0, request(0, 4, "qvmp_pvtVersionInfo_t_cmd"));
    call(7, capabilities(6, 4));
    EXPECT_EQ(qvmp_SessionObjFindByAddress(session, kept), kept);
    qvmp_StatusMsg_t s;
    EXPECT_EQ(qvmp_SessionObjRelease(session, kept, &s), 0);
}

TEST_F(Demux, MethodSixRefreshesAndAnswersNothing)
{
    // A preset value that is neither null nor a real reply tells an untouched slot from one set to
    // null. It must not be read or released, which is why the helper is bypassed.
    char *reply = reinterpret_cast<char *>(0x1);
    qvmp_ConfigId_t id{};
    qvmp_StatusMsg_t s;
    std::string doc = request(0, 4, "none");
    EXPECT_EQ(qvmp_CmdDemux(session, &id, 6, doc.c_str(), &reply, nullptr, nullptr, &s), 0);
    EXPECT_EQ(reply, reinterpret_cast<char *>(0x1)); // untouched
    expect_clean(s);
}

TEST_F(Demux, ANullStatusRecordWritesOnlyTheEvent)
{
    char *reply = nullptr;
    qvmp_ConfigId_t id{};
    // The log may already hold entries, so the test compares counts. Entries are read oldest
    // first, which makes the last one the newest.
    size_t before = events().size();
    EXPECT_EQ(qvmp_CmdDemux(session, &id, 0, "TEST", &reply, nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(reply, nullptr);
    std::vector<std::string> after = events();
    ASSERT_EQ(after.size(), before + 1);
    EXPECT_EQ(after.back(), "MPAPI: Error: Invalid arguments passed to API.");
}

TEST_F(Demux, AnUnknownSessionOrNoRequestIsAnInvalidArgument)
{
    // A zeroed record that was never opened: its address is valid memory but not a session the
    // library knows.
    qvmp_Session_t stranger{};
    char *reply = nullptr;
    qvmp_ConfigId_t id{};
    qvmp_StatusMsg_t s;
    EXPECT_EQ(qvmp_CmdDemux(&stranger, &id, -1, "TEST", &reply, nullptr, nullptr, &s), -1);
    EXPECT_EQ(s.errNo, 0x0EBAD001u);
    EXPECT_EQ(qvmp_CmdDemux(session, &id, -1, nullptr, &reply, nullptr, nullptr, &s), -1);
    EXPECT_EQ(s.errStatus, -2);
    EXPECT_EQ(s.errNo, 0x0EBAD001u);
    EXPECT_EQ(reply, nullptr);
}

TEST_F(Demux, AFailedRefreshEndsTheCallWithoutAReply)
{
    // A driver that fails the snapshot's first read fails the refresh.
    answers[1] = [](void *, int32_t) -> uint32_t { return OXS_STATUS_FAILED; };
    qvmp_StatusMsg_t s;
    // Shows that the scripted failure does break a refresh by itself. The fixture looks up answers
    // before its defaults, so command 1 no longer reports the end of the volumes.
    ASSERT_EQ(qvmp_SessionRefresh(session, &s), -1);
    demuxfix::Call c = call(13, request(0, 4, "qvmp_unknown_cmd"));
    EXPECT_EQ(c.result, -1);
    EXPECT_EQ(c.status.errStatus, -2);
    EXPECT_FALSE(c.replied);
}

TEST_F(Demux, AReplyThatCannotBeStoredLeavesTheSlotNull)
{
    // A session whose memory list is gone cannot hold the reply object.
    OxavList *memory = session->memList;
    // The list is detached, not freed. It has to be back before TearDown closes the session, so
    // the call below uses EXPECT, which does not leave the test early.
    session->memList = nullptr;
    char *reply = reinterpret_cast<char *>(0x1);
    qvmp_ConfigId_t id{};
    qvmp_StatusMsg_t s;
    std::string doc = capabilities(6, 4);
    EXPECT_EQ(qvmp_CmdDemux(session, &id, 7, doc.c_str(), &reply, nullptr, nullptr, &s), -1);
    session->memList = memory;
    // The slot started at 0x1, so null means that the failing call cleared it.
    EXPECT_EQ(reply, nullptr);
    EXPECT_EQ(s.errStatus, -2);
    EXPECT_EQ(s.errNo, 0x0EBAD003u);
    EXPECT_EQ(memory->count, 0u);
}

TEST_F(Demux, TheReplyObjectCarriesTheCallersConfigurationIdAndOneReference)
{
    char *kept = nullptr;
    demuxfix::Call c = call(7, capabilities(6, 4), &kept);
    ASSERT_TRUE(c.replied);
    // The header lies directly in front of the text, so the address a caller gets is the header's
    // address plus its size.
    auto *header = reinterpret_cast<qvmp_MemHeader_t *>(kept - sizeof(qvmp_MemHeader_t));
    EXPECT_EQ(header->mb_type, QVMP_OBJ_XML_REPLY);
    EXPECT_EQ(header->mb_refCount, 1u);
    // The helper passes the configuration id {7, 8, 9}, and its 7 turns up here.
    EXPECT_EQ(header->mb_configId.boot_time, 7u);
    EXPECT_STREQ(header->mb_module, "cmddemux.cpp");
    // The size counts the text and its terminator but not the header.
    EXPECT_EQ(header->mb_bytes, strlen(kept) + 1);
    qvmp_StatusMsg_t s;
    // The count was 1, so this single release removes the object and the lookup below finds
    // nothing.
    EXPECT_EQ(qvmp_SessionObjRelease(session, kept, &s), 0);
    EXPECT_EQ(qvmp_SessionObjFindByAddress(session, kept), nullptr);
}

} // namespace
} // namespace cmddemux_test
