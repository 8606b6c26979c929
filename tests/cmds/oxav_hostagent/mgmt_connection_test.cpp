// Console connections in process: frame checks and their error packets,
// the connection limit, the line limit, TLS with the agent's files, the
// listener's failures and the sending of alerts to every console.
#include "mgmt_fixture.h"

#include "../../platform/sockets/test_certificate.h"

namespace mgmt_connection_test
{

namespace
{

using namespace mgmttest;

// Drives the agent's listener over real sockets inside the test process: the fixture prepares a
// machine directory, Start gives the bound port, and consoles write framed lines and read packets
// back. The tests hold those packets against the entries the agent logs meanwhile. A summary
// request is the usual probe that a connection still works after an error, so the summary report
// has to be on disk before a test begins. The listener, its console count, the TLS settings and
// the log belong to the whole process, which is why several tests wait for a count or an entry
// before they go on.
constexpr char kSummary[] = "<?xml version=\"1.0\"?>\n<application><HostPathVolAlert/></application>\n";

class MgmtConnection : public Listener
{
protected:
    void SetUp() override
    {
        // The base has to run first: it makes the Common directory and fills AgentReportFiles,
        // whose summary path the next line uses.
        Listener::SetUp();
        write(AgentReportFiles.summary, kSummary);
    }
    // An answered PATH_SUMMARY with request_id `id`.
    static void ExpectSummary(Console &c, int id)
    {
        ASSERT_TRUE(c.Line(Request("PATH_SUMMARY", 1, 2, id)));
        // Takes just the next packet, so a stray packet left by an earlier step shows up here as a
        // wrong request_id. A failed ASSERT leaves this helper but not the test that called it.
        std::string reply = c.ReadPacket();
        EXPECT_EQ(Leaf(reply, "request_id"), std::to_string(id)) << reply;
        EXPECT_NE(reply.find("<qv_mgmt_summary>"), std::string::npos) << reply;
    }
};

std::string code_of(const std::string &packet)
{
    return Leaf(packet, "error_code");
}

TEST_F(MgmtConnection, EachBadFrameGetsItsAnswerAndTheConnectionGoesOn)
{
    unsigned port = Start();
    ASSERT_NE(port, 0u);
    std::string good = RequestPacket("PATH_SUMMARY", 1, 2, 8);
    // Both broken packets close the token element with the wrong tag. Here the request_id stands
    // before the fault and can still be read; in brokenFirst it comes after the fault and is lost.
    std::string broken7 = "<?xml version=\"1.0\"?><qv_mgmt_packet><request_id>7</request_id><token>1</tok>";
    std::string brokenFirst =
        "<?xml version=\"1.0\"?><qv_mgmt_packet><token>1</tok><request_id>7</request_id>";
    // An empty list of answers means the agent sends nothing back. An empty code stands for a
    // normal reply, which has no error_code element, and an empty entry leaves the log unchecked.
    struct Case {
        std::string name;
        std::string line;
        std::vector<std::pair<std::string, std::string>> answers; // code, request_id
        std::string entry;
    } cases[] = {
        {"no tag",
         "hello <request_id>4</request_id>",
         {{"13", "4"}},
         "Error: Incoming XML Command invalid. Details: xml packet len header missing or corrupt."},
        {"tag not at the start", "x" + Frame(good), {{"13", "8"}}, ""},
        {"eight digits", "<OXAV_Len00000001>x", {{"13", "-1"}}, ""},
        {"a sign", "<OXAV_Len-00000001>x", {{"13", "-1"}}, ""},
        {"empty line", "", {{"13", "-1"}}, ""},
        {"huge length",
         "<OXAV_Len999999999>" + good,
         {{"16", "8"}},
         "Error: Incoming XML Command invalid. Details: xml packet len underrun."},
        {"short packet", Frame(good + "0123456789").substr(0, 19 + good.size()), {{"16", "8"}}, ""},
        {"length 0",
         "<OXAV_Len000000000>" + good,
         {},
         "Warning: Incoming XML Command invalid. Details: xml packet len overrun, extra bytes dropped."},
        {"longer than announced",
         Frame(good).substr(0, 19) + good + "<extra/>",
         {{"", "8"}},
         "Warning: Incoming XML Command invalid. Details: xml packet len overrun, extra bytes dropped."},
        {"broken after request_id 7",
         Frame(broken7),
         {{"12", "7"}},
         "Warning: Incoming XML Command invalid. Details: XML parser error."},
        {"broken before request_id", Frame(brokenFirst), {}, "Error: Could not parse XML document."},
        {"unknown name",
         Request("FOO", 1, 2, 5),
         {{"11", "5"}},
         "Warning: Incoming XML Command invalid. Details: Invalid command request."},
    };
    Console other(port);
    ASSERT_TRUE(other.ok());
    // Ids from 100 up differ from those in the cases, so an unexpected answer to the bad line
    // cannot pass for the reply to the probe.
    int id = 100;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Marks the length of the log, so that the entry check below sees what this case added and
        // not a match from an earlier one.
        size_t from = agentevents::Texts().size();
        Console console(port);
        ASSERT_TRUE(console.ok());
        // The length tag takes 19 characters: 9 of opening text, 9 digits and the closing bracket.
        // The short packet announces 10 bytes more than it carries and gets code 16. The packet
        // longer than announced carries 8 bytes more; these are dropped and the request is
        // answered.
        ASSERT_TRUE(console.Line(c.line));
        for (const auto &[code, requestId] : c.answers) {
            std::string packet = console.ReadPacket();
            EXPECT_EQ(code_of(packet), code) << packet;
            EXPECT_EQ(Leaf(packet, "request_id"), requestId) << packet;
            if (!code.empty()) {
                EXPECT_EQ(Leaf(packet, "token"), "100");
                EXPECT_EQ(Leaf(packet, "session_id"), "100");
            }
        }
        // For a case without answers this also proves the silence, since the first packet read
        // must already be the summary. Its arrival shows that the bad line has been dealt with, so
        // the log can be read without polling.
        ExpectSummary(console, id++);
        if (!c.entry.empty()) {
            EXPECT_NE(Entries(from).find(c.entry), std::string::npos) << Entries(from);
        }
    }
    EXPECT_EQ(other.ReadPacket(std::chrono::milliseconds(200)), "") << "the other console saw nothing";
    ExpectSummary(other, 1);
}

TEST_F(MgmtConnection, TheDetailsOfEachErrorAreThoseOfItsCode)
{
    unsigned port = Start();
    Console console(port);
    ASSERT_TRUE(console.Line(""));
    std::string packet = console.ReadPacket();
    EXPECT_NE(packet.find("\t<error_message>Error:Invalid Command</error_message>\n"
                          "\t<error_detail_msg>Detail Error:XML len incorrect</error_detail_msg>\n"),
              std::string::npos)
        << packet;
    ASSERT_TRUE(console.Line(Request("FOO", 1, 2, 5)));
    packet = console.ReadPacket();
    EXPECT_NE(packet.find("<error_detail_msg>Detail Error:FOO</error_detail_msg>"), std::string::npos)
        << packet;
    std::string noId = RequestPacket("FOO", 1, 2, 0);
    // The 26 characters are the whole element with its one digit: 12 + 1 + 13. The cut comes
    // before the framing, so the announced length still fits the packet.
    noId.replace(noId.find("<request_id>0</request_id>"), 26, "");
    ASSERT_TRUE(console.Line(Frame(noId)));
    packet = console.ReadPacket();
    EXPECT_EQ(code_of(packet), "11");
    EXPECT_EQ(Leaf(packet, "request_id"), "0") << "a request without request_id reads 0";
}

TEST_F(MgmtConnection, ALineFeedInsideAPacketGivesTwoAnswers)
{
    unsigned port = Start();
    Console console(port);
    std::string packet = RequestPacket("PATH_SUMMARY", 1, 2, 3);
    std::string line = Frame(packet);
    // Cuts before the request element. The first line keeps request_id 3 but falls short of its
    // announced length, which gives 16; the rest starts without a tag and has no id, hence 13 and
    // -1.
    size_t cut = line.find("<request>");
    ASSERT_TRUE(console.Write(line.substr(0, cut) + "\n" + line.substr(cut) + "\n"));
    std::string first = console.ReadPacket(), second = console.ReadPacket();
    EXPECT_EQ(code_of(first), "16");
    EXPECT_EQ(Leaf(first, "request_id"), "3");
    EXPECT_EQ(code_of(second), "13");
    EXPECT_EQ(Leaf(second, "request_id"), "-1");
}

TEST_F(MgmtConnection, ALineOf8192BytesClosesTheConnectionWithTheKitsText)
{
    unsigned port = Start();
    Console console(port), other(port);
    // No line feed is sent: 8192 bytes without an end of line are enough to close the connection.
    ASSERT_TRUE(console.Write(std::string(8192, 'x')));
    EXPECT_TRUE(console.Closed());
    // The console gets no error packet before the close; the reason stands in the log alone.
    EXPECT_EQ(console.Pending(), "");
    EXPECT_TRUE(Eventually([] {
        return Entries().find("Error: Socket library log message. fd: ") != std::string::npos &&
               Entries().find("msg: maximum tcp_line_size exceeded, connection closed") != std::string::npos;
    })) << Entries();
    EXPECT_TRUE(Eventually([] {
        return Entries().find("Info: Accepted socket connection deleted. Remote host info : ip = 127.0.0.1, "
                              "hostname = ") != std::string::npos;
    }));
    ExpectSummary(other, 4);
}

TEST_F(MgmtConnection, SixConsolesAreServedAndASeventhIsRefused)
{
    unsigned port = Start();
    std::vector<std::unique_ptr<Console>> consoles;
    for (int i = 0; i < 6; ++i) {
        consoles.push_back(std::make_unique<Console>(port));
        // Each console must be counted before the next one connects, or the order in which they
        // are accepted would not be certain when the seventh arrives.
        ASSERT_TRUE(Eventually([&] { return MgmtConsoleCount() == size_t(i + 1); }));
    }
    Console seventh(port);
    // The refusal comes unasked, so the console reads without having written. With no request to
    // answer, its request_id is -1.
    std::string refused = seventh.ReadPacket();
    EXPECT_EQ(code_of(refused), "17") << refused;
    EXPECT_EQ(Leaf(refused, "request_id"), "-1");
    EXPECT_NE(refused.find("Error:Max connection exceeded"), std::string::npos);
    EXPECT_NE(refused.find("Detail Error:Connection will be dropped"), std::string::npos);
    EXPECT_TRUE(seventh.Closed());
    EXPECT_NE(Entries().find("Warning: Max socket connection limit reached, incoming connection dropped. "
                             "Remote host info : ip = 127.0.0.1, hostname = "),
              std::string::npos);
    for (auto &c : consoles)
        ExpectSummary(*c, 6);
    consoles.pop_back();
    // The listener has to notice the close first; connecting while the count is still 6 would
    // bring another refusal.
    ASSERT_TRUE(Eventually([] { return MgmtConsoleCount() == 5; }));
    Console again(port);
    ExpectSummary(again, 7);
}

TEST_F(MgmtConnection, AnAlertGoesToEveryConsoleAndNoneIsBuiltWithoutOne)
{
    std::string alert =
        "<?xml version=\"1.0\"?>\n<application><dead_path_count>12</dead_path_count></application>\n";
    EXPECT_FALSE(SendMgmtAlert(alert, "path_summary_alert")) << "no listener";
    unsigned port = Start();
    EXPECT_FALSE(SendMgmtAlert(alert, "path_summary_alert")) << "no console";
    Console a(port), b(port);
    // A connected socket is not yet a counted console, and an alert sent too early would miss it.
    ASSERT_TRUE(Eventually([] { return MgmtConsoleCount() == 2; }));
    ASSERT_TRUE(SendMgmtAlert(alert, "path_summary_alert"));
    ASSERT_TRUE(SendMgmtAlert(
        "<?xml version=\"1.0\"?>\n<application><bus_is_dead>1</bus_is_dead></application>\n", "bus_alert"));
    // Must leave nothing behind for the consoles: a packet from this call would be read below in
    // place of the yellow alert.
    EXPECT_FALSE(SendMgmtAlert("no prolog", "pmi_alert"));
    for (Console *c : {&a, &b}) {
        // The variables are initialised from left to right, so the reads follow the order in which
        // the alerts were sent.
        std::string summary = c->ReadPacket(), bus = c->ReadPacket();
        EXPECT_EQ(Leaf(summary, "token"), "100");
        EXPECT_EQ(Leaf(summary, "session_id"), "0");
        EXPECT_EQ(Leaf(summary, "request_id"), "-1");
        EXPECT_EQ(Leaf(summary, "msg_source"), "QV_HA");
        EXPECT_EQ(Leaf(summary, "msg_destination"), "QV_GUI");
        EXPECT_EQ(Leaf(summary, "dead_path_count"), "12");
        EXPECT_NE(summary.find("<qv_mgmt_summary>"), std::string::npos);
        EXPECT_EQ(Leaf(bus, "bus_is_dead"), "1");
        EXPECT_NE(bus.find("<qv_mgmt_busalert>"), std::string::npos);
    }
    ASSERT_TRUE(SendMgmtYellowStateAlert());
    for (Console *c : {&a, &b}) {
        std::string yellow = c->ReadPacket();
        EXPECT_EQ(Leaf(yellow, "request_id"), "-1");
        EXPECT_EQ(Leaf(yellow, "error_code"), "10");
        EXPECT_EQ(Leaf(yellow, "error_detail_msg"), "Cannot generate alert or heartbeat.");
    }
}

TEST_F(MgmtConnection, AProcessThatEndsWithItsListenerRunningEnds)
{
    // The threadsafe style runs the test binary again for the child instead of going on in a fork
    // of a process with threads. Start is called inside the statement, so the listener belongs to
    // that child.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            Console console(Start());
            ExpectSummary(console, 1);
            exit(3);
        },
        testing::ExitedWithCode(3), "");
}

TEST_F(MgmtConnection, ATakenPortEndsTheListenerAndItsAgent)
{
    unsigned port = Start();
    ASSERT_NE(port, 0u);
    auto *first = MgmtListener();
    (void)first;
    // A second listener on the same port, as a second agent would make.
    QVmgmtListenerState second;
    second.port = port;
    size_t from = agentevents::Texts().size();
    // Runs the handler on the test's own thread, so its entries are complete when it returns and
    // the local state outlives it.
    EXPECT_EQ(QVmgmtMgrCmdHandlerThread(&second), 0);
    EXPECT_TRUE(second.finished);
    std::string entries = Entries(from);
    EXPECT_NE(entries.find("Error: Socket library log message. fd: "), std::string::npos) << entries;
    // 98 is EADDRINUSE on Linux, which ties this expectation to that platform.
    EXPECT_NE(entries.find("call: bind, err: 98"), std::string::npos) << entries;
    EXPECT_NE(
        entries.find("Error: Exiting, unrecoverable error. Shutting down the management component because "
                     "of an exception"),
        std::string::npos)
        << entries;
    // The first listener has its own state and must go on serving after the second has failed.
    Console still(port);
    ExpectSummary(still, 9);
}

// The listener's files as the machine has them: a certificate with its key
// under a pass phrase in one file, the phrase in another.
class MgmtTls : public MgmtConnection
{
protected:
    void SetUp() override
    {
        // Runs first because the base makes the directory for these files and sets the listener to
        // clear text, which the TLS settings below replace.
        MgmtConnection::SetUp();
        // The certificate is written through a host path while the settings name drive paths. host
        // drops the first 3 characters and turns the slashes, giving fs/C/Common/server.pem under
        // the machine directory.
        pem_ = host("C:\\Common\\server.pem");
        ASSERT_TRUE(socketstest::WriteTestPem(pem_, "Phrase123", "TESTHOST"));
        write("C:\\Common\\server.pass", "Phrase123\n");
        QVmgmtTlsSettings tls;
        tls.certificate = tls.privateKey = "C:\\Common\\server.pem";
        tls.passPhraseFile = "C:\\Common\\server.pass";
        tls.readPassPhrase = ReadPhraseFile;
        SetMgmtTlsSettings(tls);
    }
    std::string pem_;
};

TEST_F(MgmtTls, AConsoleThatChecksTheCertificateIsServed)
{
    unsigned port = Start();
    Console console(port, pem_);
    ASSERT_TRUE(console.ok());
    EXPECT_EQ(console.tls_version(), TLS1_3_VERSION);
    ExpectSummary(console, 3);
}

TEST_F(MgmtTls, PeersInTheirHandshakeDoNotCountAgainstTheLimit)
{
    unsigned port = Start();
    std::vector<std::unique_ptr<Console>> silent, consoles;
    // These connect without TLS and send nothing, so their handshakes stay open while the vector
    // lives. If they counted, 3 of them and 3 consoles would fill the limit of 6 and the fourth
    // console would be refused.
    for (int i = 0; i < 3; ++i)
        silent.push_back(std::make_unique<Console>(port));
    for (int i = 0; i < 6; ++i) {
        consoles.push_back(std::make_unique<Console>(port, pem_));
        ASSERT_TRUE(consoles.back()->ok());
        ExpectSummary(*consoles.back(), i);
    }
    Console seventh(port, pem_);
    ASSERT_TRUE(seventh.ok());
    EXPECT_EQ(code_of(seventh.ReadPacket()), "17");
    EXPECT_TRUE(seventh.Closed());
}

TEST_F(MgmtTls, ClearTextToTheTlsPortIsClosedWithOnlyTheDeletedEntry)
{
    unsigned port = Start();
    size_t from = agentevents::Texts().size();
    Console clear(port);
    ASSERT_TRUE(clear.Line(Request("PATH_SUMMARY", 1, 2, 3)));
    EXPECT_TRUE(clear.Closed());
    ASSERT_TRUE(Eventually([&] { return !Entries(from).empty(); }));
    // The first entry has arrived by now; the pause gives an unwanted second one time to show
    // before the count.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::string entries = Entries(from);
    // Entries puts a line feed after each text, so counting line feeds counts entries.
    EXPECT_EQ(Count(entries, "\n"), 1u) << entries;
    EXPECT_NE(entries.find("Info: Accepted socket connection deleted."), std::string::npos) << entries;
}

TEST_F(MgmtTls, AWrongPassPhraseFailsTheHandshakeWithTheKitsEntry)
{
    write("C:\\Common\\server.pass", "Wrong0000\n");
    unsigned port = Start();
    Console console(port, pem_);
    EXPECT_FALSE(console.ok());
    EXPECT_TRUE(Eventually([] {
        return Entries().find("msg: Couldn't read private key file C:\\Common\\server.pem") !=
               std::string::npos;
    })) << Entries();
    EXPECT_EQ(Entries().find("Wrong0000"), std::string::npos) << "the phrase is never logged";
    // The listener keeps running across this change, so the next console succeeds only if the
    // phrase is read anew.
    write("C:\\Common\\server.pass", "Phrase123\n");
    Console again(port, pem_);
    EXPECT_TRUE(again.ok()) << "the files are read for every connection";
}

} // namespace

} // namespace mgmt_connection_test
