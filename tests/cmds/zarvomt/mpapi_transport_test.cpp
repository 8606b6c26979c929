// The XML transport against the stand-in library: negotiation, the encoded
// exchange, the unsupported-method reply and the reply header's checks.
#include "fake_machine.h"
#include "mpapi_client.h"

#include "oxav_mpapi/qvxml_cmd.h"

#include <gtest/gtest.h>

#include <string>

namespace mpapi_transport_test
{

namespace
{

using zarvomttest::FakeMachine;
using zarvomttest::reply_doc;

// Drives the client's connect, call and finish functions against a scripted library reached
// through FakeMachine. The fixture installs answer() as the fake's callback; answer() picks its
// reply by method number and from the three globals here, which a test changes before it connects
// or calls. SetUp puts those globals back for each test, and TearDown closes the library before it
// checks that locks and replies balance. The ClientResult test uses no fixture, because it opens a
// reader directly on a document it has built.
uint32_t g_replyMinor = 5;
bool g_capabilityUnsupported = false;
std::string g_reply;

// Gives a request back as plain text. One without the five-character marker is returned unchanged,
// so a comparison with the expected text would also pass for a request sent plain.
std::string decoded(const char *request)
{
    if (strncmp(request, ";*@%)", 5) != 0)
        return request;
    // Base64 text is longer than the bytes it stands for, so the request's own length is room
    // enough; the resize below cuts the string to what was decoded.
    std::string out(strlen(request), '\0');
    size_t n = OxavUtilBase64ToUchar(request + 5, strlen(request) - 5,
                                     reinterpret_cast<uint8_t *>(out.data()), out.size());
    out.resize(n);
    return out;
}

std::string base64(const std::string &text)
{
    // Encoding turns three bytes into four characters, so twice the length is ample; the extra 16
    // leave room for padding when the text is very short or empty.
    std::string out(text.size() * 2 + 16, '\0');
    size_t n = OxavUtilUcharToBase64(reinterpret_cast<const uint8_t *>(text.data()), text.size(), out.data(),
                                     out.size());
    out.resize(n);
    return ";*@%)" + out;
}

// The library's side: version answers in 0.g_replyMinor, capabilities as
// the library gives them, other methods the scripted reply.
const char *answer(int32_t method, const char *request)
{
    // Static because the caller gets a bare pointer into this string: the text must outlive the
    // call, and it holds only until the next one replaces it.
    static std::string text;
    if (method == -1) {
        text = base64(reply_doc(g_replyMinor, [](MpapiXmlWriter *) { return true; }));
    } else if (method == 7) {
        // A method the library lacks is answered with a well-formed document that carries an
        // UnsupportedCmd element, not with a failed call.
        if (g_capabilityUnsupported) {
            text = base64(
                reply_doc(4, [](MpapiXmlWriter *w) { return QvXmlWriteUint32(w, "UnsupportedCmd", 1, 3); }));
        } else {
            text = base64(zarvomttest::capabilities_doc());
        }
    } else {
        text = g_reply;
    }
    (void)request;
    return text.c_str();
}

class Transport : public testing::Test
{
protected:
    void SetUp() override
    {
        fake = machine.control();
        ASSERT_NE(fake, nullptr);
        // Clears the counters and the recorded requests of an earlier test. It has to come before
        // the callback is set, since it would wipe that pointer too.
        memset(fake, 0, sizeof *fake);
        fake->answer = answer;
        g_replyMinor = 5;
        g_capabilityUnsupported = false;
        g_reply.clear();
    }
    void TearDown() override
    {
        // Closing comes first so that the checks below see the final state: the lock depth is back
        // at zero, no call was made outside the lock, and no reply is still held.
        qvmp_StatusMsg_t status;
        MpapiLibraryClose(&status);
        EXPECT_EQ(fake->lockDepth, 0);
        EXPECT_EQ(fake->callOutsideLock, 0);
        EXPECT_EQ(fake->outstandingReply, nullptr); // every reply released
    }
    FakeMachine machine;
    FakeMpapi *fake = nullptr;
};

TEST_F(Transport, AVersionAnswerOfMinorFiveNegotiatesFourAndExchangesCapabilities)
{
    qvmp_StatusMsg_t status;
    int context = 0;
    ASSERT_EQ(MpapiConnect(&context, &status, "zarvomt"), 0) << status.errNo;
    // The version request goes out before the capability request, because the version answer
    // decides whether capabilities are asked for at all.
    EXPECT_EQ(fake->methods[1], -1);
    EXPECT_EQ(fake->methods[2], 7);
    // Nine is a value the negotiation cannot give here, so the checks fail if the function leaves
    // its outputs untouched.
    uint32_t major = 9, minor = 9;
    MpapiNegotiatedVersion(&major, &minor);
    EXPECT_EQ(major, 0u);
    EXPECT_EQ(minor, 4u);
    EXPECT_STREQ(MpapiCapabilities()->appName, "MPAPI");
    EXPECT_EQ(status.version.build, 220);
    EXPECT_STREQ(status.operatingSystem, "WINDOWS");
    // One release for the version reply and one for the capability reply.
    EXPECT_EQ(fake->calls.release, 2);
}

TEST_F(Transport, TheVersionTextNamesTheToolAndOldLibrariesGetNoCapabilities)
{
    g_replyMinor = 2;
    qvmp_StatusMsg_t status;
    int context = 0;
    ASSERT_EQ(MpapiConnect(&context, &status, "zarvomt"), 0);
    // A single exchange shows that the capability request was skipped, so the last request
    // recorded is still the version text.
    EXPECT_EQ(fake->calls.demux, 1);
    EXPECT_EQ(decoded(fake->lastRequest), "6.4 (build 220)/WINDOWS/zarvomt");
    // The lower of the two minors wins: an answer of 2 stays 2, while the test above brings 5 down
    // to 4.
    uint32_t major = 9, minor = 9;
    MpapiNegotiatedVersion(&major, &minor);
    EXPECT_EQ(minor, 2u);
    EXPECT_EQ(MpapiCapabilities()->compressAllowed, 0u);
}

TEST_F(Transport, AnUnsupportedCapabilityMethodFailsTheConnection)
{
    g_capabilityUnsupported = true;
    qvmp_StatusMsg_t status;
    int context = 0;
    EXPECT_EQ(MpapiConnect(&context, &status, "zarvomt"), -1);
    EXPECT_EQ(status.errStatus, -2);
    EXPECT_EQ(status.errNo, 0x0EBAD00Cu);
    // A missing context pointer is refused with a different error number from the one for an
    // unsupported method, so a caller can tell the two apart.
    EXPECT_EQ(MpapiConnect(nullptr, &status, "zarvomt"), -1);
    EXPECT_EQ(status.errNo, 0x0EBAD001u);
}

TEST_F(Transport, RepliesArePlainOrBase64AndAnUnknownMethodIsSaidSo)
{
    qvmp_StatusMsg_t status;
    int context = 0;
    ASSERT_EQ(MpapiConnect(&context, &status, "zarvomt"), 0);
    std::string doc = reply_doc(4, [](MpapiXmlWriter *w) { return QvXmlWriteUint32(w, "answer", 42, 3); });
    // The same document is sent once plain and once encoded. The caller must get identical text
    // both times, in a buffer it owns and frees.
    for (const std::string &form : {doc, base64(doc)}) {
        g_reply = form;
        char *reply = nullptr;
        EXPECT_EQ(MpapiXmlCall(2, "<request/>", &reply, nullptr, &status), 0);
        ASSERT_NE(reply, nullptr);
        EXPECT_EQ(std::string(reply), doc);
        free(reply);
        EXPECT_EQ(decoded(fake->lastRequest), "<request/>"); // always base64 on the way out
    }
    g_reply =
        base64(reply_doc(4, [](MpapiXmlWriter *w) { return QvXmlWriteUint32(w, "UnsupportedCmd", 1, 3); }));
    char *reply = nullptr;
    EXPECT_EQ(MpapiXmlCall(13, "<request/>", &reply, nullptr, &status), -1);
    EXPECT_EQ(status.errNo, 0x0EBAD00Cu);
    // The call fails, yet the reply is still handed over, so the caller has to free it on this
    // path as well.
    ASSERT_NE(reply, nullptr);
    EXPECT_NE(std::string(reply).find("UnsupportedCmd"), std::string::npos);
    free(reply);
}

TEST_F(Transport, BrokenRepliesAreParseErrorsAndAnEmptyOneIsOutOfMemory)
{
    qvmp_StatusMsg_t status;
    int context = 0;
    ASSERT_EQ(MpapiConnect(&context, &status, "zarvomt"), 0);
    // Each row is a reply with the error number and text it must give. The first starts with a
    // marker that differs from the base64 one in its fifth character, the second has an element
    // that is never closed, and the third is well formed but lacks the version block. The empty
    // reply has its own number, 0x0EBAD003, and leaves the text empty.
    struct Case {
        std::string reply;
        uint32_t errNo;
        const char *data;
    } cases[] = {
        {";*@%(10abcdef", 0x0EBAD000, "XML internal parse error."},
        {"<application><unclosed></application>", 0x0EBAD000, "XML internal parse error."},
        {"<application/>", 0x0EBAD000, "XML internal parse error."}, // no interface version
        {"", 0x0EBAD003, ""},
    };
    for (const Case &c : cases) {
        g_reply = c.reply;
        char *reply = nullptr;
        EXPECT_EQ(MpapiXmlCall(2, "<request/>", &reply, nullptr, &status), -1) << c.reply;
        EXPECT_EQ(status.errStatus, -2) << c.reply;
        EXPECT_EQ(status.errNo, c.errNo) << c.reply;
        EXPECT_STREQ(status.data, c.data) << c.reply;
        // The pointer starts out null in each round, and free accepts null, so this holds whether
        // or not a failed call handed a reply over.
        free(reply);
    }
    // The reply pointer must be null on entry. One that already points somewhere is refused as a
    // bad argument, and the string stays the caller's to free.
    char *busy = strdup("x");
    EXPECT_EQ(MpapiXmlCall(2, "<request/>", &busy, nullptr, &status), -1);
    EXPECT_EQ(status.errNo, 0x0EBAD001u);
    free(busy);
}

TEST_F(Transport, TheOptionsClientReadsTheRecordAndAMissingLeafFailsIt)
{
    qvmp_StatusMsg_t status;
    int context = 0;
    ASSERT_EQ(MpapiConnect(&context, &status, "zarvomt"), 0);
    // Builds the reply in the order status message, config id, status word, record. With complete
    // false, only the last leaf of the config id is missing; everything after it is still written,
    // so the failure can come from that leaf alone.
    auto options_reply = [](bool complete) {
        return reply_doc(4, [complete](MpapiXmlWriter *w) {
            qvmp_StatusMsg_t s{};
            s.version = OxavVersionInfo_t{6, 4, 0, 220, 0, 0};
            strcpy(s.operatingSystem, "WINDOWS");
            qvmp_ConfigId_t id{1, 2, 3};
            qvmp_pvtOptionInfo_t o{};
            o.bPathLatencyMonitor = 1;
            o.perfSvcsInfo.iCurRaw = 17;
            return QvXmlWriteSubSectionVersion(w, "MpapiLibrary", 0, 1) &&
                   QvXmlWriteSubSectionVersion(w, "qvmp_pvtOptionInfo_t_cmd", 0, 1) &&
                   qvmp_StatusMsgStruct2Xml(w, &s) &&
                   // Without its minor_config_id the header is incomplete.
                   (complete
                        ? qvmp_ConfigIdStruct2Xml(w, &id)
                        : QvXmlStartElement(w, "pConfigId") && QvXmlStartElement(w, "qvmp_ConfigId_t") &&
                              QvXmlWriteUint32(w, "boot_time", 1, 3) &&
                              QvXmlWriteUint32(w, "config_id", 2, 3) &&
                              QvXmlEndElement(w, "qvmp_ConfigId_t") && QvXmlEndElement(w, "pConfigId")) &&
                   QvXmlWriteInt32(w, "qvmp_Status_t", 0) && qvmp_PvtOptionInfoStruct2Xml(w, &o) &&
                   QvXmlEndElement(w, "qvmp_pvtOptionInfo_t_cmd") && QvXmlEndElement(w, "MpapiLibrary");
        });
    };
    g_reply = base64(options_reply(true));
    qvmp_pvtOptionInfo_t options;
    EXPECT_EQ(MpapiGetPvtOptions(&options, &status), 0);
    EXPECT_EQ(options.bPathLatencyMonitor, 1u);
    EXPECT_EQ(options.perfSvcsInfo.iCurRaw, 17u);
    EXPECT_NE(decoded(fake->lastRequest).find("Writing params for qvmp_pvtOption"), std::string::npos);
    // The record itself is intact in this reply; the incomplete header is enough to fail the call.
    g_reply = base64(options_reply(false));
    EXPECT_EQ(MpapiGetPvtOptions(&options, &status), -1);
    EXPECT_EQ(MpapiGetPvtOptions(nullptr, &status), -1);
    EXPECT_EQ(status.errNo, 0x0EBAD001u);
}

TEST(ClientResult, TheStatusWordThenTheRecordsDecideAndAFailedCloseIsSaid)
{
    const char *command = "qvmp_pvtOptionInfo_t_cmd";
    std::string doc = reply_doc(4, [command](MpapiXmlWriter *w) {
        return QvXmlWriteSubSectionVersion(w, "MpapiLibrary", 0, 1) &&
               QvXmlWriteSubSectionVersion(w, command, 0, 1) && QvXmlEndElement(w, command) &&
               QvXmlEndElement(w, "MpapiLibrary");
    });
    // A non-zero status word is returned as it stands, 9 here, whatever else went wrong. With a
    // zero word the result is 0 only if a record was read and the reader closed properly, and -1
    // otherwise. The close failure's text is set in both of the last rows, even where the 9 hides
    // it from the result.
    struct Case {
        bool leftCommand; // the reader is no longer at the command element
        int32_t statusWord;
        int recordsRead;
        int result;
        const char *data;
    } cases[] = {
        {false, 0, 1, 0, ""},
        {false, 0, 0, -1, ""},
        {false, 9, 1, 9, ""},
        {true, 0, 1, -1, "XML Reader Close Fail"},
        {true, 9, 1, 9, "XML Reader Close Fail"},
    };
    for (const Case &c : cases) {
        qvmp_StatusMsg_t status{};
        MpapiXmlReader *reader = nullptr;
        ASSERT_TRUE(qvmp_XmlCmdReadOpen(&reader, doc.c_str(), command, &status));
        // Stepping out of the command element beforehand makes the close inside the finish call
        // fail, since it expects to leave that element itself.
        if (c.leftCommand) {
            ASSERT_TRUE(QvXmlPopElement(reader, command));
        }
        // A heap copy, because the finish call takes the reply over and sets the pointer to null,
        // along with the reader, on success and failure alike.
        char *reply = strdup(doc.c_str());
        EXPECT_EQ(MpapiRequestFinish(&reader, command, &reply, c.statusWord, c.recordsRead, &status),
                  c.result)
            << c.data;
        EXPECT_EQ(reader, nullptr);
        EXPECT_EQ(reply, nullptr);
        EXPECT_STREQ(status.data, c.data);
        if (*c.data) {
            EXPECT_EQ(status.errStatus, -2);
            EXPECT_EQ(status.errNo, 0x0EBAD001u);
        }
    }
}

} // namespace
} // namespace mpapi_transport_test
