// Methods 3 and 8 through the demultiplexer: each reads its records, runs
// its operation and answers with the records as the operation left them and
// its result as the status word.
#include "demux_fixture.h"

#include "oxav_mpapi/mpapi_scsi.h"

namespace cmddemux_manage_test
{

namespace
{

// The simulator switch makes both operations refuse at once, so the tests can check how requests
// and replies are carried without scripting a device.
class Methods : public demuxfix::Library
{
protected:
    void TearDown() override
    {
        // The switch lives in the library's shared state, so it is cleared before the base class
        // tears down, even after a failed assertion. Otherwise later tests would run in simulator
        // mode.
        MpapiState()->simulator = 0;
        demuxfix::Library::TearDown();
    }
    // The reply of `method` in simulator mode: replied, the operation's
    // refusal in the status record, its status word -1.
    std::string refused_in_simulator(int32_t method, const std::string &doc)
    {
        // Stays set after this function returns; TearDown puts it back.
        MpapiState()->simulator = 1;
        demuxfix::Call c = call(method, doc);
        // The refusal does not fail the call itself: the result is 0 and a reply exists, and the
        // refusal is told by the status.
        EXPECT_EQ(c.result, 0);
        EXPECT_TRUE(c.replied);
        EXPECT_STREQ(c.status.data, "Not support for simulator.");
        return c.reply;
    }
};

TEST_F(Methods, MethodEightInSimulatorModeAnswersMinusOneWithItsRecords)
{
    std::string doc = demuxfix::request(0, 4, "qvmp_pvtScsiInfo_t_cmd", [](MpapiXmlWriter *w) {
        ZarvoSCSICdb_t cdb{{0x12, 0, 0, 0, 0xFF, 0}, 6, 0, 0, 255, 1, 15, 0};
        ZarvoSCSIStatus_t status{};
        bool ok = qvmp_StrNameStruct2Xml(w, "harddisk1") && qvmp_ZarvoSCSICdbStruct2Xml(w, &cdb) &&
                  qvmp_ZarvoSCSIStatusStruct2Xml(w, &status);
        // The record keeps its pointer as an integer, hence the cast through uintptr_t. If the
        // field is zero, free does nothing.
        free(reinterpret_cast<void *>(static_cast<uintptr_t>(cdb.pExtendedData)));
        return ok;
    });
    std::string text = refused_in_simulator(8, doc);
    demuxfix::Reply reply(text, "qvmp_pvtScsiInfo_t_cmd");
    ASSERT_TRUE(reply.ok);
    EXPECT_EQ(reply.word, -1);
    char name[QVMP_SCSI_NAME_BYTES] = {};
    EXPECT_TRUE(qvmp_StrNameXml2Struct(reply.r, name));
    EXPECT_STREQ(name, "harddisk1");
    ZarvoSCSICdb_t back{};
    EXPECT_TRUE(qvmp_ZarvoSCSICdbXml2Struct(reply.r, &back));
    // The extended length and the fifth command byte are compared because the request gave them
    // values other than zero, so a record that came back empty would fail.
    EXPECT_EQ(back.nExtendedDataBytes, 255);
    EXPECT_EQ(back.arCommandBytes[4], 0xFF);
    // Reading the record back leaves its buffer with the test, which releases it after the last
    // look at the record.
    free(reinterpret_cast<void *>(static_cast<uintptr_t>(back.pExtendedData)));
    EXPECT_NE(text.find("<!--Writing SCSI information-->"), std::string::npos);
}

TEST_F(Methods, MethodThreeRunsTheManageOperationAndEchoesBothBuffers)
{
    std::string doc = demuxfix::request(0, 4, "qvmp_pvtManageMethodInfo_t_cmd", [](MpapiXmlWriter *w) {
        qvmp_InBuf_t in{};
        // Both values differ from zero, so finding them in the reply proves that the input buffer
        // was echoed and not written afresh.
        in.cmd = 13;
        in.setVal = 4;
        qvmp_OutBuf_t out{};
        bool ok = qvmp_InBufStruct2Xml(w, &in) && qvmp_OutBufStruct2Xml(w, &out);
        qvmp_InBufFreeLists(&in);
        return ok;
    });
    std::string text = refused_in_simulator(3, doc);
    demuxfix::Reply reply(text, "qvmp_pvtManageMethodInfo_t_cmd");
    ASSERT_TRUE(reply.ok);
    EXPECT_EQ(reply.word, -1);
    qvmp_InBuf_t in{};
    qvmp_OutBuf_t out{};
    EXPECT_TRUE(qvmp_InBufXml2Struct(reply.r, &in));
    EXPECT_TRUE(qvmp_OutBufXml2Struct(reply.r, &out));
    EXPECT_EQ(in.cmd, 13u);
    EXPECT_EQ(in.setVal, 4u);
    EXPECT_EQ(out.numStatus, 0u);
    // Both buffers may own lists after reading, and each has its own release function.
    qvmp_InBufFreeLists(&in);
    qvmp_OutBufFreeLists(&out);
    EXPECT_NE(text.find("<!--Writing params for qvmp_pvtManageMethod-->"), std::string::npos);
}

TEST_F(Methods, ABrokenFrameEndsEitherMethodWithoutAReply)
{
    const struct {
        int32_t method;
        const char *command;
    } cases[] = {{3, "qvmp_pvtManageMethodInfo_t_cmd"}, {8, "qvmp_pvtScsiInfo_t_cmd"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.method);
        std::string doc = demuxfix::request(0, 4, c.command);
        // Finds the version element first and then the next zero value behind it, so that no
        // earlier zero in the document is changed.
        size_t at = doc.find(">0<", doc.find("<SubSectionMajorVersion"));
        // Guards the replace below, which would throw on a position past the end.
        ASSERT_NE(at, std::string::npos);
        doc.replace(at, 3, ">1<");
        demuxfix::Call r = call(c.method, doc);
        EXPECT_EQ(r.result, -1);
        EXPECT_EQ(r.status.errStatus, -2);
        EXPECT_FALSE(r.replied);
    }
}

} // namespace
} // namespace cmddemux_manage_test
