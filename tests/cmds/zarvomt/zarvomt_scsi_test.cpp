// The scsi request builder over parsed command lines, the printed outcome of
// a command the stand-in library answers, and the version banner.
#include "fake_machine.h"
#include "mpapi_client.h"
#include "zarvomt_exec.h"
#include "zarvomt_keywords.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace zarvomt_scsi_test
{

namespace
{

// A command line, as the program gets it after its name, parsed into the
// option value block (a fresh one each time).
struct CommandLine {
    // Owns the characters that argv points into, so it has to stay unchanged for as long as the
    // parsed options may refer to them.
    std::vector<std::string> args;
    std::vector<char *> argv;
    // Drops the options of the previous line before parsing, so nothing carries over between
    // cases. Words are split at white space, so a quoted value of several words cannot be given
    // this way. Returns 0 when the line is accepted.
    int parse(const std::string &line)
    {
        ZarvomtFreeOptions();
        ZarvomtKeywordsInit();
        cliPrintErrors = 0;
        args = {"zarvomt"};
        std::istringstream words(line);
        for (std::string w; words >> w;)
            args.push_back(w);
        argv.clear();
        // By reference, and only after the list is complete: a copy would die with the loop pass,
        // and a later push_back could move the strings.
        for (auto &a : args)
            argv.push_back(a.data());
        return CliParseKeywords(static_cast<int>(argv.size()), argv.data());
    }
    ~CommandLine() { ZarvomtFreeOptions(); }
};

class Builder : public testing::Test
{
protected:
    // A failed assertion here leaves only this helper; the test is marked as failed but its body
    // goes on.
    void parse(const std::string &line) { ASSERT_EQ(line_.parse(line), 0) << line; }

private:
    CommandLine line_;
};

// One command and what the builder should make of it. The bytes and the length are compared only
// when the expected result is 0.
struct CdbCase {
    const char *cdb;
    const char *buflen; // null: no buflen=
    int result;
    const char *message; // on standard error
    std::vector<uint8_t> bytes;
    int32_t length;
};

// A single word is looked up as a command name, so 12 alone is unsupported, while several words
// are read as hexadecimal bytes. Seventeen words are one too many, and 1FF does not fit a byte.
// Both ends of the buflen range are probed: 3 and 2097153 fail, 4 and 2097152 pass.
TEST_F(Builder, BuildsNamedAndHexadecimalCommandsAndRefusesWhatDoesNotFit)
{
    const std::string seventeen = "1 2 3 4 5 6 7 8 9 a b c d e f 10 11";
    const char *range = "ERROR: buflen value should be an integer in range (4 - 2097152).\n\n";
    const CdbCase cases[] = {
        {"inq", nullptr, 0, "", {0x12, 0x00, 0x00, 0x00, 0xFF, 0x00}, 255},
        {"EVPD83", nullptr, 0, "", {0x12, 0x01, 0x83, 0x00, 0xFF, 0x00}, 255},
        {"evpdC0", nullptr, 0, "", {0x12, 0x01, 0xC0, 0x00, 0xFF, 0x00}, 255},
        {"rtpg", nullptr, 0, "", {0xA3, 0x0A, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0, 0}, 255},
        {"12", nullptr, 2, "ERROR: Unsupported SCSI command (12).\n\n", {}, 0},
        {seventeen.c_str(), "8", 2, "ERROR: Too many cdb inputs.\n\n", {}, 0},
        {"12 1FF", "8", 2, "ERROR: Invalid input CDB.\n\n", {}, 0},
        {"12 00", "3", 4, range, {}, 0},
        {"12 00", "2097153", 4, range, {}, 0},
        {"12 00", "12x", 4, range, {}, 0},
        {"12 00", "2097152", 0, "", {0x12, 0x00}, 2097152},
        {"0x28 -1 zz", "4", 0, "", {0x28, 0xFF, 0x00}, 4},
    };
    for (const CdbCase &c : cases) {
        SCOPED_TRACE(c.cdb);
        // The parser takes a value of several words quoted; here they come
        // as the request loop hands them over.
        parse(std::string("scsi dev=harddisk1 cdb=x") + (c.buflen ? std::string(" buflen=") + c.buflen : ""));
        std::vector<std::string> words;
        std::istringstream in(c.cdb);
        for (std::string w; in >> w;)
            words.push_back(w);
        // Fixed-size cells in one block, the layout the cast below hands to initScsiReq as its
        // list of names.
        std::vector<std::array<char, ZARVOMT_LIST_NAME_BYTES>> values(words.size());
        for (size_t i = 0; i < words.size(); ++i)
            snprintf(values[i].data(), ZARVOMT_LIST_NAME_BYTES, "%s", words[i].c_str());
        // A fresh zeroed request for each case, so no bytes from the previous command remain.
        ZarvomtScsiReq req{};
        OxavLibError_t error{};
        testing::internal::CaptureStderr();
        int result =
            initScsiReq(ZSEL_CDB, static_cast<uint32_t>(words.size()),
                        reinterpret_cast<char(*)[ZARVOMT_LIST_NAME_BYTES]>(values.data()), &req, &error);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(err, c.message);
        // The result tells the failures apart, 2 for the command and 4 for buflen, but the error
        // block is the same for both.
        if (c.result != 0) {
            EXPECT_EQ(error.errStatus, -2);
            EXPECT_EQ(error.errCode, 0x0EBAD000u);
            continue;
        }
        // Ends the test on a wrong count before that many bytes are read from the request.
        ASSERT_EQ(req.cdb.nCommandBytes, static_cast<int32_t>(c.bytes.size()));
        EXPECT_EQ(std::vector<uint8_t>(req.cdb.arCommandBytes, req.cdb.arCommandBytes + c.bytes.size()),
                  c.bytes);
        EXPECT_EQ(req.cdb.nExtendedDataBytes, c.length);
        // The builder sets the length of the data but provides no buffer for it; the address stays
        // 0.
        EXPECT_EQ(req.cdb.pExtendedData, 0u);
        EXPECT_EQ(req.cdb.flags, 1u);
        EXPECT_EQ(req.cdb.timeout, 15u);
    }
}

TEST_F(Builder, KeepsTheFirstDeviceNameAndIgnoresOtherKinds)
{
    char names[2][ZARVOMT_LIST_NAME_BYTES] = {"harddisk4", "harddisk5"};
    ZarvomtScsiReq req{};
    OxavLibError_t error{};
    EXPECT_EQ(initScsiReq(ZSEL_DEV, 2, names, &req, &error), 0);
    // Compares addresses, not text: the request borrows the caller's name, which has to outlive
    // it.
    EXPECT_EQ(req.devName, names[0]);
    EXPECT_EQ(initScsiReq(ZSEL_HBA, 2, names, &req, &error), 0);
    // A host adapter list is accepted with 0 and leaves the command empty.
    EXPECT_EQ(req.cdb.nCommandBytes, 0);
}

// ---- through the stand-in library ----------------------------------------------------------------

ZarvoSCSIStatus_t g_outcome;
// The data of the scripted reply. It is global because the reply refers to it by address while it
// is being written.
std::vector<uint8_t> g_data;

// After the handshake each method gets the same SCSI reply, built from g_outcome and g_data as
// they are at that moment, so a test sets both before calling cmdScsi.
const char *answer(int32_t method, const char *)
{
    static std::string text;
    if (zarvomttest::handshake_answer(method, text))
        return text.c_str();
    text = zarvomttest::command_reply("qvmp_pvtScsiInfo_t_cmd", 0, [](MpapiXmlWriter *w) {
        ZarvoSCSICdb_t cdb{};
        cdb.nCommandBytes = 6;
        cdb.flags = 1;
        cdb.nExtendedDataBytes = static_cast<int32_t>(g_data.size());
        // Without data both the address and the length are 0.
        cdb.pExtendedData = g_data.empty() ? 0 : reinterpret_cast<uintptr_t>(g_data.data());
        return qvmp_StrNameStruct2Xml(w, "harddisk3") && qvmp_ZarvoSCSICdbStruct2Xml(w, &cdb) &&
               qvmp_ZarvoSCSIStatusStruct2Xml(w, &g_outcome);
    });
    return text.c_str();
}

// The command line parsed and the stand-in bound.
class Scsi : public zarvomttest::BoundLibrary
{
protected:
    Scsi() : BoundLibrary(answer) {}
    // Sets the options cmdScsi looks at, such as data=, which are not part of the request passed
    // to it.
    void parse(const std::string &line) { ASSERT_EQ(line_.parse(line), 0) << line; }

private:
    CommandLine line_;
};

// A device that answers with an error status still counts as a command carried out, so the result
// is 0. The status goes to standard error because it is not 0, while the sense bytes go to
// standard output.
TEST_F(Scsi, ACheckConditionIsPrintedAsTheDevicesAnswerWithItsSense)
{
    parse("scsi dev=harddisk3 cdb=inq");
    g_outcome = ZarvoSCSIStatus_t{};
    g_outcome.scsiStatus = 0x02;
    // Eighteen of the sense bytes are valid, so the dump shows a line of sixteen and one of two;
    // the unset ones print as 00.
    g_outcome.nSenseBytesXfered = 18;
    g_outcome.arSenseData[0] = 0x70;
    g_outcome.arSenseData[2] = 0x05;
    g_outcome.arSenseData[12] = 0x24;
    // The reply carries the request's buffer back, nothing read into it.
    g_data.assign(255, 0);
    char name[] = "harddisk3";
    ZarvomtScsiReq req{};
    req.devName = name;
    OxavLibError_t error{};
    ASSERT_EQ(initInquiryCdb(&req.cdb, 0, 0, &error), 0);
    // initInquiryCdb builds just the command here; the test sets the flag itself, where
    // initScsiReq would have done so.
    req.cdb.flags = 1;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    int result = cmdScsi(&req, &error);
    std::string err = testing::internal::GetCapturedStderr();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(result, 0);
    // No data heading appears although the reply carries 255 bytes, because the outcome counts
    // none as transferred.
    EXPECT_EQ(out, "SCSI status is valid.\nSCSI sense data:\n"
                   "70 00 05 00 00 00 00 00 00 00 00 00 24 00 00 00 \n00 00 \n\n");
    EXPECT_EQ(err, "SCSI status:0x02.\n");
    // The caller's name pointer is unchanged after the call, and no buffer address is left in the
    // request.
    EXPECT_EQ(req.devName, name);
    EXPECT_EQ(req.cdb.pExtendedData, 0u);
    EXPECT_EQ(fake->methods[fake->calls.demux % FAKE_MPAPI_METHODS], 8);
}

TEST_F(Scsi, TheDataComesWithItsHeadingUnlessDataIsGiven)
{
    g_outcome = ZarvoSCSIStatus_t{};
    // The transferred count matches the size of g_data, so the four bytes are dumped in full.
    g_outcome.nBytesXfered = 4;
    g_data = {0x00, 0x83, 0x00, 0x04};
    for (const char *line : {"scsi dev=harddisk3 cdb=evpd83", "scsi dev=harddisk3 cdb=evpd83 data=out"}) {
        SCOPED_TRACE(line);
        // Parsed anew in each pass; the request is the same both times, so data= on the command
        // line is what removes the heading.
        parse(line);
        char name[] = "harddisk3";
        ZarvomtScsiReq req{};
        req.devName = name;
        OxavLibError_t error{};
        ASSERT_EQ(initInquiryCdb(&req.cdb, 1, 0x83, &error), 0);
        testing::internal::CaptureStdout();
        EXPECT_EQ(cmdScsi(&req, &error), 0);
        std::string out = testing::internal::GetCapturedStdout();
        std::string heading = strstr(line, "data=") ? "" : "SCSI data:\n";
        EXPECT_EQ(out, "SCSI status is valid.\nSCSI status:0x00.\n" + heading + "00 83 00 04 \n\n");
    }
}

TEST(Version, PrintsOneBannerLineWithTheToolAndItsVersion)
{
    testing::internal::CaptureStdout();
    EXPECT_EQ(cmdVersion(), 0);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1);
    EXPECT_NE(out.find("zarvomt"), std::string::npos);
    EXPECT_NE(out.find("Version 6.4 (build 220)\n"), std::string::npos);
}

} // namespace
} // namespace zarvomt_scsi_test
