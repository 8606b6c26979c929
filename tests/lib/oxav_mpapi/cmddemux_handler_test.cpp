// The handlers' shared reading and writing of requests and replies.
#include "demux_fixture.h"

#include "status_check.h"
#include "xml_fixture.h"

namespace cmddemux_handler_test
{

namespace
{

using demuxfix::request;
using xmlfix::replaced;

const char *kCmd = "qvmp_test_cmd";

// The lambda writes one "leaf" element as the whole record part and passes the writer's success
// back to request(), so a document from here has a complete frame plus a single value to look for.
std::string with_leaf(uint32_t value)
{
    return request(0, 4, kCmd, [&](MpapiXmlWriter *w) { return QvXmlWriteUint32(w, "leaf", value, 3); });
}

// Serves as the record callback of CmdDemuxReadRequest. The context is the last argument of that
// call, here the address of a uint32_t, so a caller that passes another type would have it
// overwritten as one.
int read_leaf(MpapiXmlReader *r, void *context)
{
    return QvXmlReadUint32(r, "leaf", static_cast<uint32_t *>(context));
}

TEST(ReadRequest, ReadsTheFrameAndTheRecordsAndClearsTheStatus)
{
    qvmp_ConfigId_t id{};
    // Starts at a value other than the expected 0, so the check below shows that the call stored
    // the request's word.
    int32_t word = 5;
    qvmp_StatusMsg_t s;
    MpapiStatusReset(&s);
    uint32_t leaf = 0;
    EXPECT_EQ(CmdDemuxReadRequest(with_leaf(42).c_str(), kCmd, &id, &word, &s, read_leaf, &leaf), 0);
    expect_clean(s);
    EXPECT_EQ(leaf, 42u);
    EXPECT_EQ(word, 0);
    EXPECT_EQ(id.boot_time, 1u);
    EXPECT_EQ(id.minor_config_id, 3u);
}

TEST(ReadRequest, GoesOnWithMissingLeavesAndStopsOnABrokenFrame)
{
    std::string good = with_leaf(42);
    struct Case {
        std::string doc;
        int result;
        int32_t errStatus;
        uint32_t errNo;
        const char *data;
    } cases[] = {
        {request(0, 4, kCmd), 0, -13, 0x0EBAD300, ""},
        {replaced(replaced(good, "<config_id>", "<other_id>", 0), "</config_id>", "</other_id>", 0), 0, -13,
         0x0EBAD300, ""},
        {replaced(good, "<SubSectionMajorVersion>0<", "<SubSectionMajorVersion>1<", 0), -1, -2, 0x0EBAD000,
         "XML Major Version Mismatch"},
        {replaced(good, "<SubSectionMajorVersion>0<", "<SubSectionMajorVersion>3<", 1), -1, -2, 0x0EBAD000,
         "XML Structure Version Mismatch"},
        {"<application", -1, -2, 0x0EBAD000, "XML Internal Parse Error"},
    };
    for (const Case &k : cases) {
        // A null word pointer is passed here, so the reader has to cope with a caller that does
        // not want the request's status word.
        SCOPED_TRACE(k.doc);
        qvmp_ConfigId_t id{};
        qvmp_StatusMsg_t s;
        MpapiStatusReset(&s);
        uint32_t leaf = 0;
        EXPECT_EQ(CmdDemuxReadRequest(k.doc.c_str(), kCmd, &id, nullptr, &s, read_leaf, &leaf), k.result);
        EXPECT_EQ(s.errStatus, k.errStatus);
        EXPECT_EQ(s.errNo, k.errNo);
        EXPECT_STREQ(s.data, k.data);
    }
}

// The writing twin of read_leaf: the context is the address of the value, and the element name and
// type code match with_leaf, so the reply can be read back with the same call.
int write_leaf(MpapiXmlWriter *w, const void *context)
{
    return QvXmlWriteUint32(w, "leaf", *static_cast<const uint32_t *>(context), 3);
}

// Returns 0, the writers' failure value, without touching the document. That makes the record part
// fail on purpose.
int write_nothing_well(MpapiXmlWriter *, const void *)
{
    return 0;
}

class WriteReply : public demuxfix::Library
{
};

TEST_F(WriteReply, WritesTheFrameTheCommentAndTheRecords)
{
    qvmp_StatusMsg_t s;
    MpapiStatusReset(&s);
    qvmp_ConfigId_t id{4, 5, 6};
    uint32_t leaf = 17;
    // The slot must be null on entry. On success it receives a heap string that the caller
    // releases with free, which is why the text is copied into doc first.
    char *reply = nullptr;
    ASSERT_EQ(CmdDemuxWriteReply(kCmd, -1, &s, &id, "the comment", write_leaf, &leaf, &reply), 0);
    ASSERT_NE(reply, nullptr);
    std::string doc = reply;
    free(reply);
    EXPECT_NE(doc.find("<!--the comment-->"), std::string::npos);
    demuxfix::Reply r(doc, kCmd);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.word, -1);
    EXPECT_EQ(r.id.config_id, 5u);
    uint32_t back = 0;
    EXPECT_TRUE(QvXmlReadUint32(r.r, "leaf", &back));
    EXPECT_EQ(back, 17u);
}

// Two causes lead to the same outcome: a slot that is already filled, and a record writer that
// fails. In both the slot keeps its old value and exactly one event is added.
TEST_F(WriteReply, AReplyThatCannotBeWrittenIsAnInternalError)
{
    qvmp_ConfigId_t id{};
    char existing[] = "kept";
    struct Case {
        char *slot;
        CmdDemuxRecordWriter records;
    } cases[] = {{existing, nullptr}, {nullptr, write_nothing_well}};
    for (const Case &k : cases) {
        qvmp_StatusMsg_t s;
        MpapiStatusReset(&s);
        char *reply = k.slot;
        size_t before = events().size();
        EXPECT_EQ(CmdDemuxWriteReply(kCmd, 0, &s, &id, nullptr, k.records, nullptr, &reply), -1);
        EXPECT_EQ(reply, k.slot);
        EXPECT_EQ(s.errStatus, -2);
        EXPECT_EQ(s.errNo, 0x0EBAD000u);
        std::vector<std::string> after = events();
        ASSERT_EQ(after.size(), before + 1);
        EXPECT_EQ(after.back(), "MPAPI: Error: Internal error occured.");
    }
}

} // namespace
} // namespace cmddemux_handler_test
