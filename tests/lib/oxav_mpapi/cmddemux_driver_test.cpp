// The methods that send their own driver commands, through slot 19 over a
// scripted control device: 18 and 19 (generic arrays) and 20 (the private
// command word).
#include "demux_fixture.h"

#include "status_check.h"

namespace cmddemux_driver_test
{

namespace
{

using demuxfix::request;

// Sends XML requests to the demultiplexer and inspects both ends: the block the scripted driver
// received and the reply or status the caller got back. Each test builds its document with one of
// the request helpers, optionally scripts an answer for an I/O control code, makes the call, and
// then reads the fixture's record of control codes, blocks and events. Requests that cannot be
// read must fail before any driver command goes out, so the tests compare the number of commands
// sent as well as the error. The status reader is also tested by itself, without the fixture.
class DriverMethods : public demuxfix::Library
{
};

const char *kWordCmd = "qvmp_pvtMp_CmdStatus_t";

// A method-20 request; a negative value leaves its leaf out.
std::string word_request(int64_t cmd, int64_t status)
{
    // The parameters are 64 bits wide so that -1 can mean "leave out" while every 32-bit value can
    // still be written. Each write hangs on ok, so after a failed one the rest is skipped and the
    // failure is returned.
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
    // The document goes in as base64 here and as plain XML in other tests; the demultiplexer has
    // to take both.
    demuxfix::Call c = call(20, demuxfix::base64(word_request(100, 2)));
    EXPECT_EQ(c.result, 0);
    EXPECT_FALSE(c.replied);
    expect_clean(c.status);
    ASSERT_EQ(sent(MP_IOCMD_SET_PVT_OPTION), 1u);
    const std::vector<uint8_t> &block = blocks[MP_IOCMD_SET_PVT_OPTION];
    // The driver gets two 32-bit words, the command and then its status, with no header or
    // padding: 100 and 2 make 8 bytes.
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
    // A neighbouring number, zero, and a missing command leaf (-1) are all refused as invalid
    // arguments.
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
    // Counted after the loop, so it covers all three cases: the refusal comes before the driver is
    // called.
    EXPECT_EQ(sent(MP_IOCMD_SET_PVT_OPTION), 0u);
}

TEST_F(DriverMethods, ADriverRefusalOfCommandHundredIsReportedWithItsStatus)
{
    // The scripted driver's return value has to come through unchanged as errNo, with errStatus -3
    // marking a driver failure instead of the -2 of a bad argument.
    answers[MP_IOCMD_SET_PVT_OPTION] = [](void *, int32_t) -> uint32_t { return OXS_STATUS_BAD_SIZE; };
    // The log may already hold entries, so the test compares against this count: exactly one more,
    // and that one last.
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
    // Called directly instead of through the fixture's helper, so that null can be passed. The
    // document itself is valid, so the refusal is not about its contents.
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
    // The values 55 and 9 are there to be overwritten: a leaf that is missing must read as 0 and
    // not keep what the caller had.
    qvmp_pvtMp_CmdStatus_t word{55, 55};
    qvmp_ConfigId_t id{};
    int32_t statusWord = 9;
    qvmp_StatusMsg_t s;
    EXPECT_EQ(qvmp_PvtMpCmdStatusCmdXml2Struct(word_request(100, -1).c_str(), &word, &id, &statusWord, &s),
              -1);
    EXPECT_EQ(s.errStatus, -13);
    EXPECT_EQ(s.errNo, 0x0EBAD300u);
    // A failed reading still fills in what was found: the command and the configuration id are
    // stored although the call returns -1.
    EXPECT_EQ(word.Cmd, 100u);
    EXPECT_EQ(word.Status, 0u);
    EXPECT_EQ(id.config_id, 2u);
    EXPECT_EQ(statusWord, 0);
    // The same variables are used again, so this also shows that a good reading clears the error
    // left in the status before.
    EXPECT_EQ(qvmp_PvtMpCmdStatusCmdXml2Struct(word_request(100, 3).c_str(), &word, &id, &statusWord, &s), 0);
    expect_clean(s);
    EXPECT_EQ(word.Status, 3u);
    EXPECT_EQ(qvmp_PvtMpCmdStatusCmdXml2Struct(nullptr, &word, &id, &statusWord, &s), -1);
    EXPECT_EQ(s.errNo, 0x0EBAD001u);
}

// ---- generic arrays ---------------------------------------------------------------------------

bool unsupported(const demuxfix::Call &c)
{
    // Tests assert on this first, so that a library without the method fails with its reply shown
    // and not with a confusing mismatch later.
    return c.reply.find("<UnsupportedCmd>") != std::string::npos;
}

// A method-18 request; a null text leaves its leaf out.
std::string pair_request(const char *vendor, const char *product, uint32_t add)
{
    // The limit of 64 given for both texts is wider than the 16 characters a product may have, so
    // an overlong product gets into the document and it is the reader that must reject it.
    return request(0, 4, "qvmp_pvtGenericArrayData_t", [&](MpapiXmlWriter *w) {
        bool ok = QvXmlStartElement(w, "pArrayInfo") && QvXmlStartElement(w, "qvmp_pvtGenericArrayData_t");
        if (vendor)
            ok = ok && QvXmlWriteText(w, "vendorId", vendor, 64);
        if (product)
            ok = ok && QvXmlWriteText(w, "productId", product, 64);
        return ok && QvXmlWriteUint32(w, "bAddOperation", add, QVXML_TYPE_BOOL) &&
               QvXmlEndElement(w, "qvmp_pvtGenericArrayData_t") && QvXmlEndElement(w, "pArrayInfo");
    });
}

TEST_F(DriverMethods, MethodEighteenSendsTheGenericPairAndEchoesIt)
{
    demuxfix::Call c = call(18, demuxfix::base64(pair_request("ACME", "DISK0123456789AB", 1)));
    ASSERT_FALSE(unsupported(c)) << c.reply;
    ASSERT_EQ(c.result, 0);
    expect_clean(c.status);
    ASSERT_EQ(sent(MP_IOCMD_SET_LAM_DEVICE), 1u);
    const std::vector<uint8_t> &b = blocks[MP_IOCMD_SET_LAM_DEVICE];
    ASSERT_EQ(b.size(), sizeof(MpxSetLamDeviceBlock));
    MpxSetLamDeviceBlock block;
    memcpy(&block, b.data(), sizeof block);
    EXPECT_EQ(block.addFlag, 1u);
    EXPECT_STREQ(block.lamName, "generic");
    // Compared over all 8 bytes, so the zero padding after "ACME" is checked too; a plain string
    // comparison would stop at the first zero.
    EXPECT_EQ(std::string(block.vendor, 8), std::string("ACME\0\0\0\0", 8));
    // These 16 characters fill the field with no room for a terminator, so the text is taken by
    // length.
    EXPECT_EQ(std::string(block.product, 16), "DISK0123456789AB");
    EXPECT_NE(c.reply.find("<!--params for qvmp_pvtGenericArrayData_t-->"), std::string::npos);
    EXPECT_NE(c.reply.find("<vendorId>ACME</vendorId>"), std::string::npos) << c.reply;
    EXPECT_NE(c.reply.find("<bAddOperation>1</bAddOperation>"), std::string::npos) << c.reply;
}

TEST_F(DriverMethods, MethodEighteenChangesNothingForAnIncompletePairOrARefusal)
{
    // A complete request is sent first: it proves the method works and sets the count of driver
    // calls to 1, which the incomplete requests below must not raise.
    demuxfix::Call probe = call(18, pair_request("ACME", "DISK", 0));
    ASSERT_FALSE(unsupported(probe)) << probe.reply;
    ASSERT_EQ(sent(MP_IOCMD_SET_LAM_DEVICE), 1u);
    // A product of 17 characters does not fit its field and reads as missing.
    for (const std::string &doc :
         {pair_request("ACME", nullptr, 1), pair_request("ACME", "DISK0123456789ABC", 1)}) {
        demuxfix::Call c = call(18, doc);
        EXPECT_EQ(c.result, -1);
        EXPECT_EQ(c.status.errStatus, -13);
        EXPECT_EQ(c.status.errNo, 0x0EBAD300u);
        EXPECT_FALSE(c.replied);
    }
    // Still the probe's single call: neither incomplete document reached the driver.
    EXPECT_EQ(sent(MP_IOCMD_SET_LAM_DEVICE), 1u);
    // Now the request is complete and the driver itself refuses, which gives -3 and the driver's
    // code instead of the reader's -13.
    answers[MP_IOCMD_SET_LAM_DEVICE] = [](void *, int32_t) -> uint32_t { return OXS_STATUS_EXISTS; };
    demuxfix::Call refused = call(18, pair_request("ACME", "DISK", 1));
    EXPECT_EQ(refused.result, -1);
    EXPECT_EQ(refused.status.errStatus, -3);
    EXPECT_EQ(refused.status.errNo, OXS_STATUS_EXISTS);
    EXPECT_FALSE(refused.replied);
}

std::string list_request(bool withCount)
{
    return request(0, 4, "qvmp_pvtGenericArrayDisplayData_t", [&](MpapiXmlWriter *w) {
        // The outer element carries the suffix _cmd and the inner one does not; both are closed in
        // reverse order. The count is written as 0, since the reply supplies the real one.
        return QvXmlStartElement(w, "qvmp_pvtGenericArrayDisplayData_t_cmd") &&
               QvXmlStartElement(w, "qvmp_pvtGenericArrayDisplayData_t") &&
               (!withCount || QvXmlWriteUint32(w, "numOfPairs", 0, QVXML_TYPE_UINT32)) &&
               QvXmlEndElement(w, "qvmp_pvtGenericArrayDisplayData_t") &&
               QvXmlEndElement(w, "qvmp_pvtGenericArrayDisplayData_t_cmd");
    });
}

// A driver whose generic module lists `known` pairs ("VEND%d", "PROD%d"),
// failing from index `failAt` on.
void list_pairs(std::map<uint32_t, std::function<uint32_t(void *, int32_t)>> &answers, uint32_t known,
                uint32_t failAt = UINT32_MAX)
{
    // Captures by value, because the function is stored in answers and runs after this helper has
    // returned.
    answers[MP_IOCMD_GET_LAM_DEVICE] = [known, failAt](void *data, int32_t length) -> uint32_t {
        if (length != static_cast<int32_t>(sizeof(MpxGetLamDeviceBlock)))
            return OXS_STATUS_BAD_SIZE;
        auto *block = static_cast<MpxGetLamDeviceBlock *>(data);
        // The failure index is tested before the end of the list. With known 5 and failAt 2,
        // indexes 0 and 1 are answered and index 2 gets the invalid argument status, not the end
        // of the list.
        if (strcmp(block->lamName, "generic") != 0 || block->index >= failAt)
            return OXS_STATUS_INVALID_ARGUMENT;
        if (block->index >= known)
            return OXS_STATUS_NOT_FOUND;
        snprintf(block->vendor, sizeof block->vendor, "VEND%u", block->index);
        snprintf(block->product, sizeof block->product, "PROD%u", block->index);
        return 0;
    };
}

TEST_F(DriverMethods, MethodNineteenListsAtMostSixteenPairsByLetter)
{
    // Four more pairs than a reply can hold, so the limit and not the driver ends the list.
    list_pairs(answers, 20);
    demuxfix::Call c = call(19, demuxfix::base64(list_request(true)));
    ASSERT_FALSE(unsupported(c)) << c.reply;
    ASSERT_EQ(c.result, 0);
    expect_clean(c.status);
    // Exactly 16: after the last pair that fits, the driver is not asked for another.
    EXPECT_EQ(sent(MP_IOCMD_GET_LAM_DEVICE), 16u);
    EXPECT_NE(c.reply.find("<numOfPairs>16</numOfPairs>"), std::string::npos) << c.reply;
    EXPECT_NE(c.reply.find("<!--params for qvmp_pvtGenericArrayDisplayData_t-->"), std::string::npos);
    // Pairs are named by letter in index order, so a to p are the 16 entries, and VEND15 belongs
    // to p.
    for (char letter = 'a'; letter <= 'p'; ++letter) {
        std::string name = std::string("<") + letter + "_pairInfo>";
        EXPECT_NE(c.reply.find(name), std::string::npos) << name;
    }
    EXPECT_EQ(c.reply.find("<q_pairInfo>"), std::string::npos);
    EXPECT_NE(c.reply.find("<vendorId>VEND15</vendorId>"), std::string::npos) << c.reply;
    EXPECT_NE(c.reply.find("<productId>PROD0</productId>"), std::string::npos) << c.reply;
}

TEST_F(DriverMethods, MethodNineteenEndsItsListAtTheFirstRefusal)
{
    // An empty list and an error partway are both ends of the list, not failures of the method.
    // The second case has five pairs but stops at index 2, so two are reported.
    struct Case {
        uint32_t known, failAt;
        const char *count;
    } cases[] = {{0, UINT32_MAX, "<numOfPairs>0</numOfPairs>"}, {5, 2, "<numOfPairs>2</numOfPairs>"}};
    for (const Case &k : cases) {
        list_pairs(answers, k.known, k.failAt);
        demuxfix::Call c = call(19, list_request(true));
        ASSERT_FALSE(unsupported(c)) << c.reply;
        ASSERT_EQ(c.result, 0);
        EXPECT_NE(c.reply.find(k.count), std::string::npos) << c.reply;
        // Looks for the first entry that must be absent: c after two pairs, a when there are none.
        EXPECT_EQ(c.reply.find(k.known ? "<c_pairInfo>" : "<a_pairInfo>"), std::string::npos) << c.reply;
    }
}

TEST_F(DriverMethods, MethodNineteenWithoutACountAnswersNothing)
{
    list_pairs(answers, 3);
    demuxfix::Call probe = call(19, list_request(true));
    ASSERT_FALSE(unsupported(probe)) << probe.reply;
    // Taken after the probe, whose own driver calls are in the count; the request without a count
    // must add nothing to it.
    size_t before = sent(MP_IOCMD_GET_LAM_DEVICE);
    demuxfix::Call c = call(19, list_request(false));
    EXPECT_EQ(c.result, -1);
    EXPECT_EQ(c.status.errStatus, -13);
    EXPECT_EQ(c.status.errNo, 0x0EBAD300u);
    EXPECT_FALSE(c.replied);
    EXPECT_EQ(sent(MP_IOCMD_GET_LAM_DEVICE), before);
}

} // namespace
} // namespace cmddemux_driver_test
