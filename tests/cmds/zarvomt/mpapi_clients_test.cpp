// The management and unmanaged-device clients on recorded replies of the
// stand-in library.
#include "fake_machine.h"
#include "mpapi_client.h"

#include <gtest/gtest.h>

#include <string>

namespace mpapi_clients_test
{

namespace
{

using zarvomttest::reply_doc;

// The document given for methods other than -1, 7 and 20. A test sets it before its call, and it
// stays in force until it is replaced.
std::string g_reply;

const char *answer(int32_t method, const char *)
{
    static std::string text;
    // Method 20 never replies.
    if (method == 20)
        return nullptr;
    if (!zarvomttest::handshake_answer(method, text))
        text = g_reply;
    return text.c_str();
}

// A reply of `command` whose records `records` writes, with status word
// `word`.
std::string reply(const char *command, int32_t word, const std::function<bool(MpapiXmlWriter *)> &records)
{
    return zarvomttest::command_reply(command, word, records);
}

// Supplies the callback to the fixture, so each test starts connected and ends with the check that
// the lock is free and no reply is left unreleased.
class Clients : public zarvomttest::BoundLibrary
{
protected:
    Clients() : BoundLibrary(answer) {}
};

// Runs the same request against two replies: one carrying both buffers and an error row, and one
// carrying only a status word.
TEST_F(Clients, TheManageMethodReadsBothBuffersBackAndKeepsTheCallersNames)
{
    qvmp_Name_t names[1] = {"harddisk3"};
    g_reply = reply("qvmp_pvtManageMethodInfo_t_cmd", 0, [](MpapiXmlWriter *w) {
        // The reply's buffer names no devices. The caller's devNames must survive the read-back
        // all the same, which is checked below.
        qvmp_InBuf_t in{};
        in.cmd = 13;
        in.setVal = 3;
        qvmp_pvtErrMsg_t row{-2, 0x0EBAD005, "Bad dev value harddisk3"};
        qvmp_OutBuf_t out{};
        out.val = 1;
        out.numStatus = 1;
        out.pStatus = &row;
        return qvmp_InBufStruct2Xml(w, &in) && qvmp_OutBufStruct2Xml(w, &out);
    });
    qvmp_InBuf_t in{};
    in.cmd = 13;
    in.numDevs = 1;
    in.devNames = names;
    in.optionMask = 0x4;
    qvmp_OutBuf_t out{};
    qvmp_StatusMsg_t status;
    EXPECT_EQ(MpapiManageMethod(&in, &out, &status), 0);
    // The request left setVal at 0, so the 3 can only come from the reply.
    EXPECT_EQ(in.setVal, 3u);
    EXPECT_EQ(in.devNames, names);
    EXPECT_EQ(out.val, 1u);
    ASSERT_EQ(out.numStatus, 1u);
    EXPECT_EQ(out.pStatus[0].errNo, 0x0EBAD005);
    // The status rows were allocated while the reply was read, and the caller has to free them.
    qvmp_OutBufFreeLists(&out);
    g_reply = reply("qvmp_pvtManageMethodInfo_t_cmd", 7, [](MpapiXmlWriter *) { return true; });
    qvmp_OutBuf_t none{};
    EXPECT_EQ(MpapiManageMethod(&in, &none, &status), 7); // the reply's own status word
    qvmp_OutBufFreeLists(&none);
    free(in.devIds); // the identities the request's writer attached
}

// Separates two outcomes that both leave a count of 0: a library that does not support the
// command, and a supported one with nothing to list.
TEST_F(Clients, TheUnmanagedListIsReadOrRefusedAsUnsupported)
{
    g_reply = reply_doc(4, [](MpapiXmlWriter *w) { return QvXmlWriteUint32(w, "UnsupportedCmd", 1, 3); });
    qvmp_UnmanagedDisplayList_t *entries = nullptr;
    // Starts at 9 so that the 0 expected after the refusal shows that the call reset it.
    uint32_t count = 9;
    qvmp_StatusMsg_t status;
    EXPECT_EQ(MpapiGetUnmanagedList(&entries, &count, &status), -1);
    EXPECT_EQ(status.errNo, 0x0EBAD00Cu);
    EXPECT_EQ(entries, nullptr);
    EXPECT_EQ(count, 0u);
    // An array of zero entries is a valid answer: the call succeeds.
    g_reply = reply("qvmp_pvtUnmanagedInfo_t_cmd", 0, [](MpapiXmlWriter *w) {
        return QvXmlStartElement(w, "pUnmanagedInfo") && QvXmlStartElement(w, "qvmp_pvtUnmanagedInfo_t") &&
               QvXmlWriteArrayInfo(w, "numEntries", 0) && QvXmlEndElement(w, "qvmp_pvtUnmanagedInfo_t") &&
               QvXmlEndElement(w, "pUnmanagedInfo");
    });
    EXPECT_EQ(MpapiGetUnmanagedList(&entries, &count, &status), 0);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(MpapiGetUnmanagedList(nullptr, &count, &status), -1);
    EXPECT_EQ(status.errNo, 0x0EBAD001u);
}

// The document the stand-in library last received, decoded.
std::string last_request(const FakeMpapi *fake)
{
    const char *text = fake->lastRequest;
    if (strncmp(text, QVXML_BASE64_MARKER, QVXML_MARKER_LENGTH) != 0)
        return text;
    text += QVXML_MARKER_LENGTH;
    // Base64 turns four characters into at most three bytes, so a buffer as long as the encoded
    // text is large enough. The resize below trims it to the decoded length.
    std::string bytes(strlen(text), '\0');
    size_t n =
        OxavUtilBase64ToUchar(text, strlen(text), reinterpret_cast<uint8_t *>(&bytes[0]), bytes.size());
    bytes.resize(n);
    return bytes;
}

// Sends a command that expects data, checks the decoded request, then the device's answer in the
// same structure. A command without data and a name that is too long follow.
TEST_F(Clients, TheScsiCommandSendsItsRecordsAndReadsTheDeviceAnswerBack)
{
    g_reply = reply("qvmp_pvtScsiInfo_t_cmd", 0, [](MpapiXmlWriter *w) {
        ZarvoSCSICdb_t cdb{};
        cdb.arCommandBytes[0] = 0x12;
        cdb.nCommandBytes = 6;
        cdb.nExtendedDataBytes = 8;
        // Seven characters and the terminator make the 8 bytes announced in nExtendedDataBytes and
        // nBytesXfered. The field holds the address as an integer, hence the casts here and below.
        cdb.pExtendedData = reinterpret_cast<uintptr_t>(strdup("QRT RQ7"));
        cdb.flags = ZARVO_CDB_DATA_IN;
        ZarvoSCSIStatus_t s{};
        s.nBytesXfered = 8;
        // The result is kept in a variable so that the data can be freed after the writers have
        // used it and before returning.
        int ok = qvmp_StrNameStruct2Xml(w, "harddisk5") && qvmp_ZarvoSCSICdbStruct2Xml(w, &cdb) &&
                 qvmp_ZarvoSCSIStatusStruct2Xml(w, &s);
        free(reinterpret_cast<void *>(static_cast<uintptr_t>(cdb.pExtendedData)));
        return ok != 0;
    });
    char name[] = "harddisk5";
    qvmp_pvtScsiInfo_t request{};
    request.devName = name;
    request.cdb.arCommandBytes[0] = 0x12;
    request.cdb.nCommandBytes = 6;
    request.cdb.nExtendedDataBytes = 8; // room for the answer, supplied by the writer
    request.cdb.flags = ZARVO_CDB_DATA_IN;
    // The reply's status record replaces this value; its zeroed cmdStatus is what the check below
    // expects.
    request.status.cmdStatus = ZARVO_SCSI_CMD_NOT_FILLED;
    qvmp_StatusMsg_t status;
    ASSERT_EQ(MpapiScsiCmd(&request, &status), 0) << status.data;
    std::string sent = last_request(fake);
    EXPECT_NE(sent.find("qvmp_pvtScsiInfo_t_cmd"), std::string::npos);
    EXPECT_NE(sent.find("Writing SCSI information"), std::string::npos);
    EXPECT_NE(sent.find("harddisk5"), std::string::npos);
    // A fatal check, because devName is freed further down: that is right for the reply's copy on
    // the heap but not for the local array.
    ASSERT_NE(request.devName, name); // the reply's own copy of the name
    EXPECT_STREQ(request.devName, "harddisk5");
    EXPECT_EQ(request.status.cmdStatus, 0u);
    EXPECT_EQ(request.status.nBytesXfered, 8u);
    // Also fatal, since the next line reads the address as a string.
    ASSERT_NE(request.cdb.pExtendedData, 0u);
    EXPECT_STREQ(reinterpret_cast<char *>(static_cast<uintptr_t>(request.cdb.pExtendedData)), "QRT RQ7");
    free(reinterpret_cast<void *>(static_cast<uintptr_t>(request.cdb.pExtendedData)));
    free(request.devName);

    // A command without data comes back whole although its record has no
    // data leaves; a name of 1024 characters is not sent.
    g_reply = reply("qvmp_pvtScsiInfo_t_cmd", 0, [](MpapiXmlWriter *w) {
        ZarvoSCSICdb_t cdb{};
        cdb.nCommandBytes = 6;
        ZarvoSCSIStatus_t s{};
        return qvmp_StrNameStruct2Xml(w, "harddisk5") && qvmp_ZarvoSCSICdbStruct2Xml(w, &cdb) &&
               qvmp_ZarvoSCSIStatusStruct2Xml(w, &s);
    });
    qvmp_pvtScsiInfo_t ready{};
    ready.devName = name;
    ready.cdb.nCommandBytes = 6;
    EXPECT_EQ(MpapiScsiCmd(&ready, &status), 0) << status.data;
    // After the call devName is the reply's copy again, so it is freed before the field is pointed
    // at the long name, which belongs to the std::string.
    free(ready.devName);
    std::string longName(1024, 'x');
    ready.devName = &longName[0];
    // An unchanged count afterwards shows that the refusal came from the client and no request
    // went out.
    int demuxBefore = fake->calls.demux;
    EXPECT_EQ(MpapiScsiCmd(&ready, &status), -1);
    EXPECT_EQ(status.errStatus, -2);
    EXPECT_EQ(status.errNo, 0x0EBAD000u);
    EXPECT_EQ(fake->calls.demux, demuxBefore);
}

// The command word goes as method 20 in a document the library's own reader
// takes whole; no word is refused unsent.
TEST_F(Clients, ThePrivateCommandWordIsSentAsMethodTwentyWithoutAReply)
{
    // Recognizable values, looked for again after the request has been decoded and parsed.
    qvmp_pvtMp_CmdStatus_t word{100, 1};
    qvmp_StatusMsg_t status;
    // Succeeds although answer() returns null for method 20, so a missing reply is no error for
    // this command.
    ASSERT_EQ(MpapiSetPvtOption(&word, &status), 0) << status.errStatus << " " << status.data;
    EXPECT_EQ(fake->methods[fake->calls.demux % FAKE_MPAPI_METHODS], 20);
    qvmp_pvtMp_CmdStatus_t read{};
    qvmp_ConfigId_t id{};
    // Starts at 7 so that the 0 checked below must have been read from the document.
    int32_t statusWord = 7;
    qvmp_StatusMsg_t reader;
    // Parses what was really sent instead of comparing text, so the check holds whatever the
    // layout of the document.
    EXPECT_EQ(qvmp_PvtMpCmdStatusCmdXml2Struct(last_request(fake).c_str(), &read, &id, &statusWord, &reader),
              0);
    EXPECT_EQ(read.Cmd, 100u);
    EXPECT_EQ(read.Status, 1u);
    EXPECT_EQ(statusWord, 0);
    int calls = fake->calls.demux;
    EXPECT_EQ(MpapiSetPvtOption(nullptr, &status), -1);
    EXPECT_EQ(status.errStatus, -2);
    EXPECT_EQ(status.errNo, 0x0EBAD001u);
    EXPECT_EQ(fake->calls.demux, calls);
}

} // namespace
} // namespace mpapi_clients_test
