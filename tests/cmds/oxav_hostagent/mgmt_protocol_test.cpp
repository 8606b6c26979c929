// The packet text the agent writes, byte for byte where it is fixed; the
// reading of request headers; the version negotiation; and the escaping of
// every value a console can choose.
#include "mgmt_protocol.h"

#include "agent_binding.h"
#include "agent_events.h"
#include "host_data.h"

#include <filesystem>
#include <regex>

namespace mgmt_protocol_test
{

namespace
{

// Checks the packet builders and header readers directly on strings, with no listener or socket.
// Replies, errors and alerts are built and compared with fixed text; requests are parsed,
// including broken ones, and the version check is stepped through in order. The builders take the
// host block from the global AgentHost, which SetUp fills with known values, among them a host
// name that needs escaping. The negotiated version also lasts for the whole process, so it is
// reset before and after each test to keep one test from deciding it for the next.
class MgmtProtocol : public testing::Test
{
protected:
    void SetUp() override
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "qv-mgmtproto-XXXXXX").string();
        // mkdtemp replaces the six X characters in place, so it needs the string's own buffer, and
        // pattern holds the real name afterwards.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        qv::set_machine_dir(dir_);
        // Clears the whole identity first, so that fields not set below keep nothing from another
        // test.
        AgentHost = AgentHostIdentity{};
        snprintf(AgentHost.hostName, sizeof AgentHost.hostName, "%s", "HOST<1>");
        snprintf(AgentHost.ipAddress, sizeof AgentHost.ipAddress, "%s", "10.0.0.5");
        // The host block prints this in lower-case hexadecimal without leading zeros: 0x00ab12cd
        // becomes ab12cd.
        AgentHost.hostId = 0x00ab12cd;
        snprintf(AgentHost.libraryVersion, sizeof AgentHost.libraryVersion, "%s", "6.4.0");
        snprintf(AgentHost.productVersion, sizeof AgentHost.productVersion, "%s", "6.4.0.00.00 (build 220)");
        snprintf(AgentHost.osText, sizeof AgentHost.osText, "%s", "Windows Server Build 9600");
        ResetXmlInterfaceVersion();
    }
    void TearDown() override
    {
        ResetXmlInterfaceVersion();
        // The machine directory is unset before it is deleted, so the process is not left pointing
        // at a path that is gone.
        qv::set_machine_dir("");
        std::filesystem::remove_all(dir_);
    }
    static std::string request(const std::string &header, const std::string &tail = "")
    {
        // Puts header inside the header element and tail after it, still inside the packet. There
        // is no length tag, because the parser is given the XML alone.
        return "<?xml version=\"1.0\" encoding=\"iso-8859-1\"?><qv_mgmt_packet><qv_mgmt_header>" + header +
               "</qv_mgmt_header>" + tail + "</qv_mgmt_packet>";
    }
    std::string dir_;
};

// The host block as it must stand, with the time line matched loosely.
const std::regex
    kHostBlock("<qv_mgmt_hostinfo>\n"
               "\t<alert_timestamp>[A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9]\\d \\d\\d:\\d\\d:\\d\\d \\d{4}\n"
               "</alert_timestamp>\n"
               "\t<host_name>HOST&lt;1&gt;</host_name>\n"
               "\t<host_id>ab12cd</host_id>\n"
               "\t<host_ip_addr>10.0.0.5</host_ip_addr>\n"
               "\t<host_qv_version>6.4.0</host_qv_version>\n"
               "\t<host_mgmt_version>6.4.0.00.00 \\(build 220\\)</host_mgmt_version>\n"
               "\t<host_os_version>Windows Server Build 9600</host_os_version>\n"
               "\t<host_full_os_version>Windows Server Build 9600</host_full_os_version>\n"
               "</qv_mgmt_hostinfo>\n");

TEST_F(MgmtProtocol, AReplyCarriesItsHeaderHostBlockBodyAndFrame)
{
    std::string body = "<?xml version=\"1.0\"?>\n<application><x>1</x></application>\n";
    ASSERT_TRUE(WrapReplyBody(body, "PATH_DETAILS"));
    std::smatch m;
    ASSERT_TRUE(std::regex_search(body, m, kHostBlock)) << body;
    // The host block must open the body; the next check relies on this when it skips m.length(0)
    // characters to reach the rest.
    EXPECT_EQ(m.position(0), 0);
    // The prolog is gone but its line feed stays, which is why one follows the opening
    // qv_mgmt_detail tag. The body's own last line feed stands before the closing tag.
    EXPECT_EQ(body.substr(m.length(0)),
              "<qv_mgmt_detail>\n<application><x>1</x></application>\n</qv_mgmt_detail>");

    QVmgmtHeader reply;
    reply.token = 7;
    reply.session_id = 9;
    reply.request_id = 5;
    reply.msg_source = "QV_HA";
    reply.msg_destination = "QV_GUI";
    std::string packet = BuildReplyPacket(reply, body);
    // Two lengths are in play: length_in_bytes counts the body alone, while the frame counts
    // everything after its own tag, header and closing lines included.
    std::string expectHead =
        "<?xml version=\"1.0\" encoding=\"iso-8859-1\"?>\n<qv_mgmt_packet>\n<qv_mgmt_header>\n"
        "\t<protocol>QV_MGMT</protocol>\n\t<version_protocol_major>0</version_protocol_major>\n"
        "\t<version_protocol_minor>1</version_protocol_minor>\n\t<token>7</token>\n"
        "\t<session_id>9</session_id>\n\t<request_id>5</request_id>\n"
        "\t<length_in_bytes>" +
        std::to_string(body.size()) +
        "</length_in_bytes>\n\t<msg_source>QV_HA</msg_source>\n"
        "\t<msg_destination>QV_GUI</msg_destination>\n\t<CRC>0</CRC>\n</qv_mgmt_header>\n";
    char frame[32];
    // The tag's own 19 characters are not counted, but the final line feed is. A packet of 1019
    // characters in all would carry 000001000.
    snprintf(frame, sizeof frame, "<OXAV_Len%09zu>", packet.size() - 19);
    EXPECT_EQ(packet, frame + expectHead + body + "\n</qv_mgmt_packet>\n");
}

TEST_F(MgmtProtocol, BodyElementsByNameAndTextsWithoutAProlog)
{
    // Names are matched with their case: PATH_SUMMARY has an element but path_summary has none. A
    // name without an element leaves the text as it was.
    struct Case {
        const char *name;
        const char *element;
    } cases[] = {
        {"PATH_SUMMARY", "qv_mgmt_summary"},
        {"PATH_SUMMARY_RESCAN", "qv_mgmt_summary"},
        {"path_summary_alert", "qv_mgmt_summary"},
        {"PATH_DETAILS", "qv_mgmt_detail"},
        {"OPTION_INFO", "qv_mgmt_options"},
        {"PERF_INFO", "qv_mgmt_pmi"},
        {"SERV_DATA", "qv_mgmt_serviceability"},
        {"bus_alert", "qv_mgmt_busalert"},
        {"pmi_alert", "qv_mgmt_pmi_alert"},
        {"error_alert", "qv_mgmt_error"},
        {"path_summary", ""},
        {"", ""},
    };
    for (const Case &c : cases) {
        std::string text = "T";
        WrapBodyElement(text, c.name);
        EXPECT_EQ(text, *c.element ? std::string("<") + c.element + ">T</" + c.element + ">" : "T") << c.name;
    }
    // Covers a text without a prolog, a prolog that is never closed and an empty text. A refused
    // body must come back unchanged, so a caller never holds a half-wrapped one.
    for (const char *text : {"<application/>", "<?xml", ""}) {
        std::string body = text;
        EXPECT_FALSE(WrapReplyBody(body, "PATH_SUMMARY")) << text;
        EXPECT_EQ(body, text);
    }
    std::string alert = "<application/>";
    EXPECT_FALSE(BuildAlertPacket(alert, "bus_alert")) << "an alert without a prolog is not sent";
}

TEST_F(MgmtProtocol, TheEnvelopeAndBothYellowDocumentsAreFixed)
{
    // The caller passes bare texts; the prefixes Error: and Detail Error: are added by the
    // builder, so passing them in as well would double them.
    EXPECT_EQ(
        BuildErrorEnvelope(11, "Invalid Command", "FOO"),
        "<application>\n\t<XMLInterfaceVersion>\n\t<major>0</major>\n\t<minor>1</minor>\n"
        "</XMLInterfaceVersion>\n<AgentErrorEnvelope>\n\t<error_code>11</error_code>\n"
        "\t<error_message>Error:Invalid Command</error_message>\n"
        "\t<error_detail_msg>Detail Error:FOO</error_detail_msg>\n</AgentErrorEnvelope>\n</application>");
    // Differs from the envelope above in small ways that are fixed too: no tab before
    // XMLInterfaceVersion, a space before Error:, and a detail without a prefix. Building both
    // from one template would change the bytes.
    EXPECT_EQ(BuildYellowDocument("Cannot generate alert or heartbeat."),
              "<application>\n<XMLInterfaceVersion>\n\t<major>0</major>\n\t<minor>1</minor>\n"
              "</XMLInterfaceVersion>\n<AgentErrorEnvelope>\n\t<error_code>10</error_code>\n"
              "\t<error_message> Error:Yellow State Alert</error_message>\n"
              "\t<error_detail_msg>Cannot generate alert or heartbeat.</error_detail_msg>\n"
              "</AgentErrorEnvelope>\n</application>");
    std::string packet = BuildErrorEnvelope(13, "Invalid Command", "XML len incorrect");
    // Turns the envelope into a complete packet in the same string. Unlike a reply body or an
    // alert, the envelope has no prolog, so no line feed stands between qv_mgmt_error and
    // application.
    ASSERT_TRUE(BuildErrorPacket(packet, -1));
    for (const char *line :
         {"\t<token>100</token>\n", "\t<session_id>100</session_id>\n", "\t<request_id>-1</request_id>\n",
          "\t<msg_source>QV_HA</msg_source>\n", "\t<msg_destination>QV_GUI</msg_destination>\n",
          "<qv_mgmt_error><application>", "</application></qv_mgmt_error>\n</qv_mgmt_packet>\n"})
        EXPECT_NE(packet.find(line), std::string::npos) << line;
}

TEST_F(MgmtProtocol, AnAlertIsAddressedToTheConsoles)
{
    std::string alert =
        "<?xml version=\"1.0\"?>\n<application><is_heartbeat>1</is_heartbeat></application>\n";
    // The alert is replaced in place by its framed packet. Its session_id is 0, where an error
    // packet has 100; the token is 100 in both.
    ASSERT_TRUE(BuildAlertPacket(alert, "path_summary_alert"));
    for (const char *line :
         {"\t<token>100</token>\n", "\t<session_id>0</session_id>\n", "\t<request_id>-1</request_id>\n",
          "\t<msg_source>QV_HA</msg_source>\n", "\t<msg_destination>QV_GUI</msg_destination>\n",
          "<qv_mgmt_summary>\n<application><is_heartbeat>1</is_heartbeat>"})
        EXPECT_NE(alert.find(line), std::string::npos) << line;
    // The first 9 characters are the tag's opening text and the next 9 its digits. The leading
    // zeros do no harm, as stoul reads base 10 by default.
    EXPECT_EQ(std::stoul(alert.substr(9, 9)), alert.size() - 19);
}

TEST_F(MgmtProtocol, ValuesAConsoleChoosesCannotRewriteThePacket)
{
    QVmgmtHeader reply;
    // Left unescaped, this value would close the header early and start an element of its own in
    // the packet.
    reply.msg_source = "</msg_source></qv_mgmt_header><x>";
    reply.msg_destination = "A&B";
    std::string packet;
    WritePacketHeader(reply, packet);
    EXPECT_NE(packet.find("\t<msg_source>&lt;/msg_source&gt;&lt;/qv_mgmt_header&gt;&lt;x&gt;</msg_source>\n"),
              std::string::npos)
        << packet;
    EXPECT_NE(packet.find("\t<msg_destination>A&amp;B</msg_destination>\n"), std::string::npos);
    // The detail of an unknown command is the name the console sent, so it needs the same escaping
    // as the header values.
    EXPECT_EQ(BuildErrorEnvelope(11, "Invalid Command", "<b>&").find("<b>"), std::string::npos);
    EXPECT_NE(BuildErrorEnvelope(11, "Invalid Command", "<b>&").find("Detail Error:&lt;b&gt;&amp;"),
              std::string::npos);
}

TEST_F(MgmtProtocol, ExtractRequestIdReadsRawText)
{
    // Works on raw text, so it can find an id in a packet that does not parse. -1 means there is
    // no opening tag with a closing tag after it; 0 means the pair is there but holds no number.
    // Leading blanks, a sign and trailing letters are accepted, so 12abc gives 12.
    struct Case {
        const char *raw;
        int32_t id;
    } cases[] = {
        {"<request_id>7</request_id>", 7},
        {"junk<request_id> -3</request_id><broken", -3},
        {"<request_id>12abc</request_id>", 12},
        {"<request_id>x</request_id>", 0},
        {"<request_id>5", -1},
        {"</request_id>5<request_id>", -1},
        {"", -1},
    };
    for (const Case &c : cases)
        EXPECT_EQ(ExtractRequestId(c.raw), c.id) << c.raw;
}

TEST_F(MgmtProtocol, TheHeaderParserReadsEachElementsOwnText)
{
    // Elements are read both inside the header and after it. Numbers follow the same loose rule as
    // the raw reader: two blanks, a plus sign and trailing letters still give 12, and the empty
    // CRC gives 0.
    QVmgmtParsedHeader h = ParseHeaderXml(request(
        "<protocol>QV_MGMT</protocol><token>7</token><session_id>9</session_id><request_id>5</request_id>"
        "<msg_source>QV_GUI</msg_source><msg_destination>A&amp;B</msg_destination><CRC></CRC>"
        "<length_in_bytes>  +12xyz</length_in_bytes>",
        "<request>PATH_SUMMARY</request><target_host_name/><major>0</major><minor>2</minor>"));
    EXPECT_EQ(h.status, 0);
    EXPECT_EQ(h.protocol, "QV_MGMT");
    EXPECT_EQ(h.token, 7);
    EXPECT_EQ(h.session_id, 9);
    EXPECT_EQ(h.request_id, 5);
    EXPECT_TRUE(h.request_id_seen);
    EXPECT_EQ(h.msg_source, "QV_GUI");
    EXPECT_EQ(h.msg_destination, "A&B") << "text around a reference stays whole";
    EXPECT_EQ(h.CRC, 0);
    EXPECT_EQ(h.length_in_bytes, 12);
    EXPECT_EQ(h.request, "PATH_SUMMARY");
    EXPECT_EQ(h.target_host_name, "") << "an empty element does not take its neighbour's text";
    EXPECT_EQ(h.major, 0);
    EXPECT_EQ(h.minor, 2);

    // A missing request_id and one of 0 both read as 0; request_id_seen is what tells them apart.
    QVmgmtParsedHeader none = ParseHeaderXml(request("", "<request>X</request>"));
    EXPECT_EQ(none.status, 0);
    EXPECT_EQ(none.token, 0);
    EXPECT_EQ(none.request_id, 0);
    EXPECT_FALSE(none.request_id_seen);
}

TEST_F(MgmtProtocol, ABrokenPacketGivesItsStatusAndWhatCameBeforeTheFault)
{
    // Values read before the fault are kept. With the id in front of the bad closing tag the
    // result is 7 and seen; with the id behind it, the fields keep their starting values.
    struct Case {
        std::string packet;
        bool seen;
        int32_t id;
    } cases[] = {
        {request("<request_id>7</request_id><token>1</tok>"), true, 7},
        {request("<token>1</tok><request_id>7</request_id>"), false, 0},
        {"", false, 0},
        {"not xml", false, 0},
    };
    for (const Case &c : cases) {
        QVmgmtParsedHeader h = ParseHeaderXml(c.packet);
        // A nonzero status comes together with usable fields, so a caller can still answer under
        // the id that was read.
        EXPECT_NE(h.status, 0) << c.packet;
        EXPECT_EQ(h.request_id_seen, c.seen) << c.packet;
        EXPECT_EQ(h.request_id, c.id) << c.packet;
    }
    std::vector<std::string> texts = agentevents::Texts();
    // Four packets give four entries, the empty one included. The count starts at the first entry,
    // so it relies on nothing having been logged earlier.
    ASSERT_EQ(texts.size(), std::size(cases));
    EXPECT_EQ(texts[0], "Management Component: Error: Could not parse XML document. ");
}

TEST_F(MgmtProtocol, TheFirstRequestNegotiatesTheVersionForTheProcess)
{
    // The steps depend on their order. The first fixes 0.2 for all that follow: 0.1 is too low and
    // gives 15, 0.3 passes without raising the version, another major gives 14, and 1.1 fails on
    // both and gives 14 before 15.
    struct Step {
        int32_t major, minor;
        std::vector<int32_t> codes;
        int32_t negotiatedMinor;
    } steps[] = {
        {0, 2, {}, 2}, {0, 1, {15}, 2}, {0, 3, {}, 2}, {1, 2, {14}, 2}, {1, 1, {14, 15}, 2},
    };
    int32_t major = -1, minor = -1;
    // Before the first request there is no version to report, and the call says so by returning
    // false.
    EXPECT_FALSE(NegotiatedXmlInterfaceVersion(&major, &minor));
    for (const Step &s : steps) {
        QVmgmtParsedHeader h;
        h.major = s.major;
        h.minor = s.minor;
        // Two places are enough, one for each check that can fail. The return value says how many
        // were filled, and the rest must not be read.
        int32_t codes[2];
        int n = CheckXmlInterfaceVersion(h, codes);
        EXPECT_EQ(std::vector<int32_t>(codes, codes + n), s.codes) << s.major << "." << s.minor;
        ASSERT_TRUE(NegotiatedXmlInterfaceVersion(&major, &minor));
        EXPECT_EQ(major, 0);
        EXPECT_EQ(minor, s.negotiatedMinor);
    }
    // Both start at 9, a value not expected back, so an output left unwritten would be noticed in
    // the minor.
    uint32_t docMajor = 9, docMinor = 9;
    AgentDocumentVersion(&docMajor, &docMinor);
    EXPECT_EQ(docMinor, 2u) << "documents are written in the negotiated version";

    struct Fresh {
        // As first requests, minors 9 and -1 both settle on 4, while 0 is taken as it is. None of
        // them gives an error code.
        int32_t minor, negotiated;
    } fresh[] = {{9, 4}, {-1, 4}, {0, 0}};
    for (const Fresh &f : fresh) {
        // Without this reset the version from the run before would stand, and the new minor would
        // be checked against it instead of setting it.
        ResetXmlInterfaceVersion();
        QVmgmtParsedHeader h;
        h.minor = f.minor;
        int32_t codes[2];
        EXPECT_EQ(CheckXmlInterfaceVersion(h, codes), 0);
        NegotiatedXmlInterfaceVersion(&major, &minor);
        EXPECT_EQ(minor, f.negotiated) << f.minor;
    }
}

} // namespace

} // namespace mgmt_protocol_test
