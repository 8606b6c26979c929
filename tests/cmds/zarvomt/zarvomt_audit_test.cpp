// The audit record of a changing command: its command-line text with the
// secrets blanked, its fields, and method 17 on the stand-in library.
#include "fake_machine.h"
#include "mpapi_client.h"
#include "zarvomt.h"
#include "zarvomt_audit.h"
#include "zarvomt_keywords.h"

#include "qvwin/winsock2.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace zarvomt_audit_test
{

namespace
{

using zarvomttest::FakeMachine;
using zarvomttest::reply_doc;

std::string arguments_of(std::vector<std::string> args)
{
    // The program path goes in first, as in a real argument vector. None of the expected texts
    // contains it, so the builder has to skip element zero.
    args.insert(args.begin(), "C:\\Program Files\\OXA\\Quorvanel\\zarvomt.exe");
    std::vector<char *> argv;
    // These pointers refer to the strings' own storage, so the vector must not grow once they are
    // collected.
    for (std::string &a : args)
        argv.push_back(a.data());
    char text[1025];
    ZarvomtAuditArguments(static_cast<int>(argv.size()), argv.data(), text, sizeof text);
    return text;
}

// A secret's value becomes one star per character, counted from the first equals sign, so x=y
// gives three stars. The keyword matches in any letter case but must match whole: passwords=ab
// stays readable, and so does a bare password without a value.
TEST(AuditArguments, EachArgumentIsFollowedByASpaceAndSecretsAreBlanked)
{
    struct Case {
        std::vector<std::string> args;
        const char *text;
    } cases[] = {
        {{"set", "policy=rr", "dev=all"}, "set policy=rr dev=all "},
        {{"set", "policy=rr", "dev=all", "password=Secret"}, "set policy=rr dev=all password=****** "},
        {{"set", "PASSWORD=ab"}, "set PASSWORD=** "},
        {{"set", "Cim_SessionId=x=y"}, "set Cim_SessionId=*** "},
        {{"set", "passwords=ab", "password"}, "set passwords=ab password "},
        {{}, ""},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.text);
        EXPECT_EQ(arguments_of(k.args), k.text);
    }
}

// The host name is looked up when the record is filled: the first fill finds no name in the
// registry and reports (Unknown), and the later one picks up the value written in between. The
// fake machine must exist before either call.
TEST(AuditRecord, TheRecordNamesTheToolItsHostAndTheElapsedTime)
{
    FakeMachine machine;
    qvmp_pvt_LogData_t r;
    ZarvomtAuditFill(&r, 0, nullptr, 0, 0);
    // A machine without a name.
    EXPECT_STREQ(r.hostname, "(Unknown)");
    HKEY key;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE,
                              "SYSTEM\\CurrentControlSet\\Control\\ComputerName\\ActiveComputerName", 0,
                              nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    // The length of 8 is the seven letters plus the terminator, which a string value has to
    // include.
    ASSERT_EQ(RegSetValueExA(key, "ComputerName", 0, REG_SZ, reinterpret_cast<const BYTE *>("QVAUDIT"), 8),
              ERROR_SUCCESS);
    RegCloseKey(key);
    char host[257] = {};
    ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
    EXPECT_STREQ(host, "QVAUDIT");
    std::string args[] = {"zarvomt", "set", "policy=rr", "dev=all"};
    char *argv[] = {args[0].data(), args[1].data(), args[2].data(), args[3].data()};
    // 2.045678 seconds between two system times.
    int64_t seconds = 0, microseconds = 0;
    // Times are in units of 100 nanoseconds, so 20456780 units are 2 seconds and 45678
    // microseconds. The start sits 9999990 units into its second, which puts the end's fraction at
    // 456770, below the start's; subtracting seconds and fractions separately would need a borrow.
    ZarvomtElapsed(132000000000000000ull + 9999990ull, 132000000000000000ull + 9999990ull + 20456780ull,
                   &seconds, &microseconds);
    // The record is filled with a non-zero pattern first, so that zero bytes found later,
    // including the filler, must have been written by the fill itself.
    memset(&r, 0x5A, sizeof r);
    ZarvomtAuditFill(&r, 4, argv, seconds, microseconds);
    EXPECT_EQ(r.log_type, 1u);
    EXPECT_STREQ(r.message_source, "QVMT");
    EXPECT_STREQ(r.uid_real, "3735928559");
    EXPECT_STREQ(r.uid_effective, "3735928559");
    EXPECT_STREQ(r.hostname, host);
    EXPECT_STREQ(r.command_name, "zarvomt");
    // The two blanks before hostname: are the one that follows the last argument and the one that
    // opens the suffix.
    EXPECT_EQ(std::string(r.msg), std::string("set policy=rr dev=all  hostname: ") + host + " SUCCEEDED");
    EXPECT_EQ(r.msgId, 14007u);
    EXPECT_EQ(r.intTimeElapsed, 2);
    EXPECT_EQ(r.fracTimeElapsed, 45678);
    // The filler after the message is zero like the rest of the record.
    EXPECT_EQ(reinterpret_cast<const char *>(&r)[1510], 0);
    EXPECT_EQ(reinterpret_cast<const char *>(&r)[1511], 0);

    // A command line beyond the field is cut to 1024 characters.
    std::string longArg(1500, 'x');
    char *longArgv[] = {args[0].data(), longArg.data()};
    ZarvomtAuditFill(&r, 2, longArgv, 0, 0);
    EXPECT_EQ(strlen(r.msg), 1024u);
}

// Both lists together state the policy by command id: commands that change or write something are
// recorded, while help, display, version and the generic array command are not.
TEST(AuditRecord, OnlyTheChangingCommandsAreAudited)
{
    for (int id : {ZCMD_SET, ZCMD_RESTORE, ZCMD_REMOVE, ZCMD_CHECK, ZCMD_UPDATE, ZCMD_SCSI, ZCMD_DUMP,
                   ZCMD_LOAD, ZCMD_SAVE})
        EXPECT_TRUE(ZarvomtAuditedCommand(id)) << id;
    for (int id : {ZCMD_HELP, ZCMD_DISPLAY, ZCMD_VERSION, ZCMD_ADD_GENERIC_ARRAY})
        EXPECT_FALSE(ZarvomtAuditedCommand(id)) << id;
}

// Shared with the answer function below: a test sets the reply before it sends, then reads the
// number of audit calls and the last request, already decoded.
std::string g_reply;
int g_audits;
std::string g_request;

// A request may be plain XML or a marker followed by base64 text. Plain text is returned
// unchanged; otherwise the marker is dropped and the rest decoded. Decoded data is shorter than
// its base64 form, so a buffer of the encoded size is enough, and it is then cut to the decoded
// length.
std::string decoded(const char *text)
{
    std::string body = text;
    if (body.compare(0, QVXML_MARKER_LENGTH, QVXML_BASE64_MARKER) != 0)
        return body;
    body = body.substr(QVXML_MARKER_LENGTH);
    std::string doc(body.size(), '\0');
    size_t n =
        OxavUtilBase64ToUchar(body.data(), body.size(), reinterpret_cast<uint8_t *>(doc.data()), doc.size());
    return doc.substr(0, n);
}

// Handshake calls are answered first and leave the counters alone. The returned pointer refers to
// a static or global string, because a local one would be gone before the library reads it.
const char *answer(int32_t method, const char *request)
{
    static std::string text;
    if (zarvomttest::handshake_answer(method, text))
        return text.c_str();
    g_audits += method == 17;
    g_request = decoded(request);
    return g_reply.c_str();
}

// The library's answer to method 17: status word `word` and the record.
std::string audit_reply(int32_t word, const qvmp_pvt_LogData_t &record)
{
    return zarvomttest::command_reply(
        "qvmp_pvt_LogData_t", word, [&](MpapiXmlWriter *w) { return qvmp_PvtLogDataStruct2Xml(w, &record); });
}

// A new fixture is built for each test, so the audit count starts at zero every time. The reply
// text is not reset and has to be set by the test.
class Sending : public zarvomttest::BoundLibrary
{
protected:
    Sending() : BoundLibrary(answer) { g_audits = 0; }
};

TEST_F(Sending, TheRecordGoesAsMethodSeventeenAndItsEchoIsReadBack)
{
    std::string args[] = {"zarvomt", "set", "policy=rr", "dev=all"};
    char *argv[] = {args[0].data(), args[1].data(), args[2].data(), args[3].data()};
    qvmp_pvt_LogData_t record;
    ZarvomtAuditFill(&record, 4, argv, 2, 45678);
    qvmp_pvt_LogData_t echoed = record;
    // The echo differs from what is sent in this one field, so finding ECHOED in the record
    // afterwards proves that the reply was read back into the caller's record.
    strcpy(echoed.hostname, "ECHOED");
    g_reply = audit_reply(0, echoed);
    qvmp_StatusMsg_t status;
    MpapiClientStatus(&status);
    EXPECT_EQ(ZarvomtSendAuditRecord(&record, &status), 0);
    EXPECT_EQ(g_audits, 1);
    EXPECT_STREQ(record.hostname, "ECHOED");
    // The request: the record right after the header, no comment.
    EXPECT_EQ(g_request.find("<!--"), std::string::npos) << g_request;
    const char *leaves[] = {"log_type",       "message_source", "uid_real", "uid_effective",
                            "hostname",       "command_name",   "msg",      "msgId",
                            "intTimeElapsed", "fracTimeElapsed"};
    size_t at = g_request.find("<pLogData");
    ASSERT_NE(at, std::string::npos) << g_request;
    // Each search starts where the previous leaf was found, so the loop checks the order of the
    // leaves as well as their presence.
    for (const char *leaf : leaves) {
        size_t next = g_request.find(std::string("<") + leaf, at);
        ASSERT_NE(next, std::string::npos) << leaf;
        at = next;
    }
    EXPECT_NE(g_request.find(">set policy=rr dev=all  hostname: "), std::string::npos) << g_request;
}

TEST_F(Sending, FailuresAreTheResultAndTheStatus)
{
    qvmp_pvt_LogData_t record{};
    record.log_type = 2;
    g_reply = audit_reply(-1, record);
    qvmp_StatusMsg_t status;
    MpapiClientStatus(&status);
    EXPECT_EQ(ZarvomtSendAuditRecord(&record, &status), -1);
    EXPECT_EQ(ZarvomtSendAuditRecord(&record, nullptr), -1);
    MpapiClientStatus(&status);
    EXPECT_EQ(ZarvomtSendAuditRecord(nullptr, &status), -1);
    EXPECT_EQ(status.errStatus, -2);
    EXPECT_EQ(status.errNo, 0x0EBAD001u);
    // Three calls were made but one reached the library: a missing status or a missing record is
    // refused before anything is sent.
    EXPECT_EQ(g_audits, 1);
    // A reply without the record's leaves is a failure too.
    g_reply = reply_doc(4, [](MpapiXmlWriter *w) { return QvXmlWriteUint32(w, "UnsupportedCmd", 1, 3); });
    MpapiClientStatus(&status);
    EXPECT_NE(ZarvomtSendAuditRecord(&record, &status), 0);
}

TEST_F(Sending, UnderQvmtDebugTheRecordAndTheOutcomeArePrinted)
{
    setenv("QVMT_DEBUG", "1", 1);
    // The debug state is kept in this cell, so it is cleared after each change of the environment;
    // otherwise the setting found by an earlier command could still apply.
    zarvomtDebugCell = 0;
    std::string args[] = {"zarvomt", "set", "policy=rr"};
    char *argv[] = {args[0].data(), args[1].data(), args[2].data()};
    struct Case {
        int32_t word;
        bool errorLine;
    } cases[] = {{0, false}, {-1, true}};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.word);
        qvmp_pvt_LogData_t record;
        ZarvomtAuditFill(&record, 3, argv, 2, 45678);
        g_reply = audit_reply(k.word, record);
        testing::internal::CaptureStdout();
        // The command fills and sends a record of its own; the one built above serves just to
        // compose the library's reply.
        ZarvomtAuditCommand(3, argv, 2, 45678);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(out.rfind("QVMT_DEBUG zarvomt LogData\n............          log_type = 1\n"
                            "............    message_source = QVMT\n",
                            0),
                  0u)
            << out;
        EXPECT_NE(out.find("\n............               msg = set policy=rr  hostname: "), std::string::npos)
            << out;
        EXPECT_NE(out.find("\n............       fracTimeElapsed = 45678\nQVMT cmdLog ppmpStatus " +
                           std::to_string(k.word) + "."),
                  std::string::npos)
            << out;
        // The error line must appear exactly when the status word reports a failure, so this
        // compares the two conditions instead of testing for presence.
        EXPECT_EQ(out.find("QVMT cmdLog errorstring ") != std::string::npos, k.errorLine) << out;
    }
    EXPECT_EQ(g_audits, 2);
    unsetenv("QVMT_DEBUG");
    zarvomtDebugCell = 0;
}

// The set command's manage method succeeds; the audit record fails as
// `g_auditWord` says.
int32_t g_auditWord;
// Method numbers in call order, without the handshake. A method is noted before it is answered, so
// calls that get no answer are listed too.
std::vector<int32_t> g_methods;

const char *program_answer(int32_t method, const char *)
{
    static std::string text;
    if (zarvomttest::handshake_answer(method, text))
        return text.c_str();
    g_methods.push_back(method);
    if (method == 3) {
        text = zarvomttest::command_reply("qvmp_pvtManageMethodInfo_t_cmd", 0, [](MpapiXmlWriter *w) {
            qvmp_InBuf_t in{};
            qvmp_OutBuf_t out{};
            return qvmp_InBufStruct2Xml(w, &in) && qvmp_OutBufStruct2Xml(w, &out);
        });
    } else if (method == 17) {
        qvmp_pvt_LogData_t record{};
        text = zarvomttest::command_reply("qvmp_pvt_LogData_t", g_auditWord, [&](MpapiXmlWriter *w) {
            return qvmp_PvtLogDataStruct2Xml(w, &record);
        });
    } else {
        return nullptr;
    }
    return text.c_str();
}

class Program : public testing::Test
{
protected:
    void SetUp() override
    {
        fake = machine.control();
        ASSERT_NE(fake, nullptr);
        memset(fake, 0, sizeof *fake);
        fake->answer = program_answer;
        g_methods.clear();
    }
    int run(std::vector<std::string> args)
    {
        args.insert(args.begin(), "zarvomt");
        std::vector<char *> argv;
        for (std::string &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        testing::internal::CaptureStdout();
        int code = ZarvomtMain(static_cast<int>(args.size()), argv.data());
        testing::internal::GetCapturedStdout();
        return code;
    }
    zarvomttest::FakeMachine machine;
    FakeMpapi *fake = nullptr;
};

TEST_F(Program, TheAuditIsTheLastCallAndItsFailureKeepsTheExitCode)
{
    // The command itself succeeds each time and just the audit's status word varies, so an exit
    // code of 0 throughout shows that a lost audit record does not turn a completed change into a
    // failure. The lock depth must also return to zero on the failing paths.
    for (int32_t word : {0, -1, 0x0EBAD001}) {
        SCOPED_TRACE(word);
        g_auditWord = word;
        g_methods.clear();
        EXPECT_EQ(run({"set", "policy=rr", "dev=all"}), 0);
        ASSERT_FALSE(g_methods.empty());
        EXPECT_NE(std::find(g_methods.begin(), g_methods.end(), 3), g_methods.end());
        EXPECT_EQ(g_methods.back(), 17);
        EXPECT_EQ(std::count(g_methods.begin(), g_methods.end(), 17), 1);
        EXPECT_EQ(fake->lockDepth, 0);
    }
    // A refused command sends none.
    g_methods.clear();
    // The bad policy value is rejected with exit code 1, and the count below confirms that no
    // audit call was made.
    EXPECT_EQ(run({"set", "policy=xx", "dev=all"}), 1);
    EXPECT_EQ(std::count(g_methods.begin(), g_methods.end(), 17), 0);
}

} // namespace
} // namespace zarvomt_audit_test
