// Request handling in process: replies built from the report files with
// the request's header echoed, the files' absence, the version check of a
// connection's first request, and the commands whose source fails.
#include "mgmt_fixture.h"

namespace mgmt_requests_test
{

namespace
{

using namespace mgmttest;

// Both placeholders take the same root name, once for the opening tag and once for the closing
// one. The prolog on the first line is there so that a test can tell whether a reply drops it.
constexpr char kDoc[] = "<?xml version=\"1.0\"?>\n<application>\n<%s>x</%s>\n</application>\n";

// The template has 58 fixed characters and uses the root twice, so the longest root here, 23
// characters, gives 104. A result over 255 characters would be cut without an error.
std::string doc(const std::string &root)
{
    char text[256];
    snprintf(text, sizeof text, kDoc, root.c_str(), root.c_str());
    return text;
}

class MgmtRequests : public Listener
{
protected:
    // The report files are written before the listener starts, so even the first request finds
    // them. A zero port is a fatal failure, and the test body is then not run.
    void SetUp() override
    {
        Listener::SetUp();
        write(AgentReportFiles.summary, doc("HostPathVolAlert"));
        write(AgentReportFiles.detail, doc("qvmp_pvtVolInfo_t_cmd"));
        write(AgentReportFiles.perf, doc("qvmp_pvtGetCooked_t_cmd"));
        port_ = Start();
        ASSERT_NE(port_, 0u);
    }
    unsigned port_ = 0;
};

TEST_F(MgmtRequests, AReplyEchoesTheRequestAndCarriesItsFile)
{
    struct Case {
        const char *request;
        const char *element;
        const char *root;
    } cases[] = {
        {"PATH_SUMMARY", "qv_mgmt_summary", "HostPathVolAlert"},
        {"PATH_DETAILS", "qv_mgmt_detail", "qvmp_pvtVolInfo_t_cmd"},
        {"PERF_INFO", "qv_mgmt_pmi", "qvmp_pvtGetCooked_t_cmd"},
    };
    Console console(port_);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.request);
        // The ids 7, 9 and 5 all differ, so an echo that mixed up token, session and request would
        // fail below.
        ASSERT_TRUE(console.Line(Request(c.request, 7, 9, 5)));
        std::string reply = console.ReadPacket();
        ASSERT_FALSE(reply.empty());
        // The count is the nine characters from offset 9. It covers what follows the first 19
        // characters of the packet, so a packet of 1019 characters must announce 1000.
        EXPECT_EQ(std::stoul(reply.substr(9, 9)), reply.size() - 19) << "the frame counts the whole text";
        EXPECT_EQ(Leaf(reply, "token"), "7");
        EXPECT_EQ(Leaf(reply, "session_id"), "9");
        EXPECT_EQ(Leaf(reply, "request_id"), "5");
        EXPECT_EQ(Leaf(reply, "msg_source"), "QV_HA");
        EXPECT_EQ(Leaf(reply, "msg_destination"), "QV_GUI");
        EXPECT_EQ(Leaf(reply, "CRC"), "0");
        // 18 is the length of the closing header tag with its newline, so body is the first
        // character after the header.
        size_t body = reply.find("</qv_mgmt_header>\n") + 18;
        // end is the newline before the closing packet tag, so the length in the header counts
        // neither that newline nor the tag.
        size_t end = reply.rfind("\n</qv_mgmt_packet>\n");
        EXPECT_EQ(Leaf(reply, "length_in_bytes"), std::to_string(end - body));
        EXPECT_EQ(reply.compare(body, 19, "<qv_mgmt_hostinfo>\n"), 0);
        // The file's text without its prolog but with its last newline, wrapped in the element of
        // this request.
        std::string element = std::string("<") + c.element + ">\n<application>\n<" + c.root + ">x</" +
                              c.root + ">\n</application>\n</" + c.element + ">";
        // Comparing the tail of the body shows that the file's element comes last, after the host
        // information.
        EXPECT_EQ(reply.substr(end - element.size(), element.size()), element) << reply;
        // The text starts at offset 19, so a search from 20 passes over a prolog of the reply
        // itself and finds only a second one.
        EXPECT_EQ(reply.find("<?xml", 20), std::string::npos) << "the file's prolog is dropped";
    }
}

TEST_F(MgmtRequests, AMissingFileGivesTheYellowResponseAndItsEntry)
{
    struct Case {
        const char *request;
        const char *file;
    } cases[] = {{"PATH_SUMMARY", AgentReportFiles.summary},
                 {"PATH_DETAILS", AgentReportFiles.detail},
                 {"PERF_INFO", AgentReportFiles.perf}};
    Console console(port_);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.request);
        std::filesystem::remove(host(c.file));
        // The number of entries so far is taken before the request, so an entry of an earlier case
        // cannot satisfy the check for this file.
        size_t from = agentevents::Texts().size();
        ASSERT_TRUE(console.Line(Request(c.request, 7, 9, 5)));
        std::string reply = console.ReadPacket();
        // The yellow response carries -2 in place of the request's own 5, which tells it from an
        // ordinary reply.
        EXPECT_EQ(Leaf(reply, "request_id"), "-2");
        EXPECT_EQ(Leaf(reply, "error_code"), "10");
        EXPECT_EQ(Leaf(reply, "error_detail_msg"), "Cannot generate response for user request.");
        // ReadPacket gives an empty string when nothing arrives in the time allowed, so the
        // missing file causes exactly one packet.
        EXPECT_EQ(console.ReadPacket(std::chrono::milliseconds(200)), "") << "nothing else";
        EXPECT_NE(Entries(from).find(std::string("Error: Cannot access file. Path Details:") + c.file + "."),
                  std::string::npos)
            << Entries(from);
    }
}

TEST_F(MgmtRequests, WhatCannotBeBuiltGivesItsErrorThenTheYellowResponse)
{
    // No management library in this machine: neither the options nor a
    // fresh summary can be had.
    struct Case {
        const char *request;
        std::vector<std::string> codes;
    } cases[] = {{"OPTION_INFO", {"19", "10"}}, {"PATH_SUMMARY_RESCAN", {"10"}}};
    Console console(port_);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.request);
        ASSERT_TRUE(console.Line(Request(c.request, 7, 9, 5)));
        for (const std::string &code : c.codes) {
            std::string packet = console.ReadPacket();
            EXPECT_EQ(Leaf(packet, "error_code"), code) << packet;
            // A specific error echoes the request's id 5, and only the yellow response, code 10,
            // has -2.
            EXPECT_EQ(Leaf(packet, "request_id"), code == "10" ? "-2" : "5");
        }
        EXPECT_EQ(console.ReadPacket(std::chrono::milliseconds(200)), "");
    }
}

TEST_F(MgmtRequests, TheFirstRequestOfEachConnectionIsCheckedAgainstTheNegotiatedVersion)
{
    struct Step {
        int major, minor;
        std::vector<std::string> codes; // before the reply
    } steps[] = {{0, 2, {}}, {0, 1, {"15"}}, {0, 3, {}}, {1, 2, {"14"}}};
    for (const Step &s : steps) {
        SCOPED_TRACE(std::to_string(s.major) + "." + std::to_string(s.minor));
        // The check is made once for a connection, so each step needs a new one.
        Console console(port_);
        // Request takes the minor number before the major one, the reverse of their order in Step.
        ASSERT_TRUE(console.Line(Request("PATH_SUMMARY", 1, 1, 11, s.minor, s.major)));
        for (const std::string &code : s.codes) {
            std::string error = console.ReadPacket();
            EXPECT_EQ(Leaf(error, "error_code"), code) << error;
            EXPECT_NE(error.find("Detail Error:Could not parse XML Command"), std::string::npos);
            EXPECT_EQ(Leaf(error, "request_id"), "11");
        }
        std::string reply = console.ReadPacket();
        EXPECT_NE(reply.find("<qv_mgmt_summary>"), std::string::npos) << reply;
        // Later requests of the connection are not checked.
        ASSERT_TRUE(console.Line(Request("PATH_SUMMARY", 1, 1, 12, 0, 7)));
        EXPECT_EQ(Leaf(console.ReadPacket(), "request_id"), "12");
        int32_t major = -1, minor = -1;
        ASSERT_TRUE(NegotiatedXmlInterfaceVersion(&major, &minor));
        // The versions the consoles sent have not changed the negotiated one.
        EXPECT_EQ(minor, 2);
    }
}

// The first connection uses up its own check, which must not count for the second. There a request
// that cannot be parsed must not count as the first either.
TEST_F(MgmtRequests, AMalformedRequestLeavesTheFirstRequestPending)
{
    Console first(port_);
    ASSERT_TRUE(first.Line(Request("PATH_SUMMARY", 1, 1, 1, 2)));
    ASSERT_NE(first.ReadPacket(), "");
    Console second(port_);
    // The frame is well formed and only the XML inside it is broken, so the listener can still
    // find where the next request starts.
    ASSERT_TRUE(second.Line(Frame("<qv_mgmt_packet><request_id>-4</request_id><broken")));
    ASSERT_TRUE(second.Line(Request("PATH_SUMMARY", 1, 1, 2, 1)));
    // The first packet on this connection is already the version error for minor 1, so the broken
    // request was not answered.
    std::string error = second.ReadPacket();
    EXPECT_EQ(Leaf(error, "error_code"), "15") << error;
    EXPECT_EQ(Leaf(second.ReadPacket(), "request_id"), "2");
}

} // namespace

} // namespace mgmt_requests_test
