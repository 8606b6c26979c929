// The methods that send their own driver commands, through slot 19 over a
// scripted control device: 20 (the private command word).
#include "demux_fixture.h"

#include "status_check.h"

namespace
{

using demuxfix::request;

class DriverMethods : public demuxfix::Library
{
};

const char *kWordCmd = "qvmp_pvtMp_CmdStatus_t";

// A method-20 request; a negative value leaves its leaf out.
std::string word_request(int64_t cmd, int64_t status)
{
    return request(0, 4, kWordCmd, [&](MpapiXmlWriter *w) {
        bool ok = QvXmlStartElement(w, "pMpInCmdInfo") && QvXmlStartElement(w, kWordCmd);
        if (cmd >= 0)
            ok = ok && QvXmlWriteUint32(w, "Cmd", static_cast<uint32_t>(cmd), QVXML_TYPE_UINT32);
        if (status >= 0)
            ok = ok && QvXmlWriteUint32(w, "Status", static_cast<uint32_t>(status), QVXML_TYPE_UINT32);
        return ok && QvXmlEndElement(w, kWordCmd) && QvXmlEndElement(w, "pMpInCmdInfo");
    });
}

TEST_F(DriverMethods, MethodTwentyPassesCommandHundredToTheDriverWithoutAReply)
{
    demuxfix::Call c = call(20, demuxfix::base64(word_request(100, 2)));
    EXPECT_EQ(c.result, 0);
    EXPECT_FALSE(c.replied);
    expect_clean(c.status);
    ASSERT_EQ(sent(MP_IOCMD_SET_PVT_OPTION), 1u);
    const std::vector<uint8_t> &block = blocks[MP_IOCMD_SET_PVT_OPTION];
    ASSERT_EQ(block.size(), 8u);
    uint32_t words[2];
    memcpy(words, block.data(), sizeof words);
    EXPECT_EQ(words[0], 100u);
    EXPECT_EQ(words[1], 2u);
    // The request's configuration id comes back to the caller.
    EXPECT_EQ(c.id.boot_time, 1u);
}

TEST_F(DriverMethods, MethodTwentySendsNothingButCommandHundred)
{
    struct Case {
        int64_t cmd, status;
    } cases[] = {{101, 1}, {0, 1}, {-1, 1}};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.cmd);
        demuxfix::Call c = call(20, word_request(k.cmd, k.status));
        EXPECT_EQ(c.result, -1);
        EXPECT_EQ(c.status.errStatus, -2);
        EXPECT_EQ(c.status.errNo, 0x0EBAD001u);
        EXPECT_FALSE(c.replied);
    }
    EXPECT_EQ(sent(MP_IOCMD_SET_PVT_OPTION), 0u);
}

TEST_F(DriverMethods, ADriverRefusalOfCommandHundredIsReportedWithItsStatus)
{
    answers[MP_IOCMD_SET_PVT_OPTION] = [](void *, int32_t) -> uint32_t { return OXS_STATUS_BAD_SIZE; };
    size_t before = events().size();
    demuxfix::Call c = call(20, word_request(100, 1));
    EXPECT_EQ(c.result, -1);
    EXPECT_EQ(c.status.errStatus, -3);
    EXPECT_EQ(c.status.errNo, OXS_STATUS_BAD_SIZE);
    std::vector<std::string> after = events();
    ASSERT_EQ(after.size(), before + 1);
    EXPECT_EQ(after.back(), "MPAPI: Error: Internal error occured.");
}

TEST_F(DriverMethods, MethodTwentyWithoutAConfigurationIdIsAnInvalidArgument)
{
    std::string doc = word_request(100, 1);
    char *reply = nullptr;
    qvmp_StatusMsg_t s;
    size_t before = events().size();
    EXPECT_EQ(qvmp_CmdDemux(session, nullptr, 20, doc.c_str(), &reply, nullptr, nullptr, &s), -1);
    EXPECT_EQ(s.errStatus, -2);
    EXPECT_EQ(s.errNo, 0x0EBAD001u);
    EXPECT_EQ(reply, nullptr);
    EXPECT_EQ(sent(MP_IOCMD_SET_PVT_OPTION), 0u);
    std::vector<std::string> after = events();
    ASSERT_EQ(after.size(), before + 1);
    EXPECT_EQ(after.back(), "MPAPI: Error: Invalid arguments passed to API.");
}

TEST(CmdStatusReader, AMissingLeafReadsAsZeroAndFailsTheReading)
{
    qvmp_pvtMp_CmdStatus_t word{55, 55};
    qvmp_ConfigId_t id{};
    int32_t statusWord = 9;
    qvmp_StatusMsg_t s;
    EXPECT_EQ(qvmp_PvtMpCmdStatusCmdXml2Struct(word_request(100, -1).c_str(), &word, &id, &statusWord, &s),
              -1);
    EXPECT_EQ(s.errStatus, -13);
    EXPECT_EQ(s.errNo, 0x0EBAD300u);
    EXPECT_EQ(word.Cmd, 100u);
    EXPECT_EQ(word.Status, 0u);
    EXPECT_EQ(id.config_id, 2u);
    EXPECT_EQ(statusWord, 0);
    EXPECT_EQ(qvmp_PvtMpCmdStatusCmdXml2Struct(word_request(100, 3).c_str(), &word, &id, &statusWord, &s), 0);
    expect_clean(s);
    EXPECT_EQ(word.Status, 3u);
    EXPECT_EQ(qvmp_PvtMpCmdStatusCmdXml2Struct(nullptr, &word, &id, &statusWord, &s), -1);
    EXPECT_EQ(s.errNo, 0x0EBAD001u);
}

} // namespace
