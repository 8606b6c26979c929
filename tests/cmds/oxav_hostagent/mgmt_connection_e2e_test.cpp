// The agent's remote side on a booted machine whose product service runs:
// the service OxavMgmtComp started with simctl on a port of its own, reached
// over TLS by `openssl s_client` and by the tests' console, which checks the
// certificate the machine was made with.
#include "../../driver/dsm/windows/mpx/path_test_interval.h"
#include "../../platform/sim/machine_harness.h"

#include "agent_documents.h"
#include "agent_events.h"
#include "mgmt_client.h"

#include "qv/registry.h"
#include "qvtest/require.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <fstream>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

extern char **environ;

namespace mgmt_connection_e2e_test
{

namespace
{

namespace fs = std::filesystem;
using namespace mgmttest;

constexpr const char *kSettings = "\\REGISTRY\\MACHINE\\SOFTWARE\\OXA\\Quorvanel\\ManagementComponent";
constexpr const char *kHost = "MGMTHOST";
constexpr const char *kService = "\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Services\\OxavMgmtComp";

// The machine is shared by the suite, while the service is started by each test and stopped in
// TearDown. Settings such as the port are written to the registry before the start.
class MgmtService : public e2e::SuiteMachine
{
protected:
    static void SetUpTestSuite()
    {
        StartAsAdministrator({.host = kHost, .create = {"--mpio", "--service-start", "auto"}});
        if (!qvtest::is_root())
            return;
        // The PERF_INFO request in AConsoleReadsRepliesForEachCommand counts on there being no
        // performance file.
        set_dword("EnablePerfmon", 0);
        // Dead paths are found by the path tests, every two seconds here.
        pathTests_ = machinefix::SetPathTestInterval(2);
    }
    // Kept rather than asserted here, so that only the test that waits for dead and repaired paths
    // depends on it.
    static inline bool pathTests_ = false;
    void SetUp() override
    {
        QV_REQUIRE_ROOT("the service runs as the local system on a booted machine");
        SuiteMachine::SetUp();
        common_ = fs::path(machine_) / "fs/C/Program Files/OXA/Quorvanel/ZarvoCommon";
        pem_ = (common_ / "server.pem").string();
        // The counter outlives the single test: the first one run gets 49700, the next 49701. A
        // socket still lingering from the test before can then not get in the way of the new
        // listener.
        static uint32_t nextPort = 49700;
        port_ = nextPort++;
        set_dword("Port_Number", port_);
        // Marks the end of the log as it stands. since() joins the texts from this index on, so
        // with 5 texts here and 7 later it returns the last two, and entries of earlier tests
        // cannot satisfy a check.
        seen_ = texts().size();
    }
    void TearDown() override
    {
        if (IsSkipped())
            return;
        // The fabric is shared by the suite, so a fault left set would reach the next test.
        run_simctl({"fault", "clear", "--fabric", fabric_, "all"});
        service("stop");
    }

    static void set_dword(const char *name, uint32_t value)
    {
        std::shared_ptr<qv::reg::Registry> r;
        ASSERT_EQ(qv::reg::Registry::open(machine_, r), qv::reg::Status::ok);
        ASSERT_EQ(r->set_dword(kSettings, name, value), qv::reg::Status::ok);
        // The service runs outside this process, so the change is flushed before anything starts
        // it.
        ASSERT_EQ(r->flush(), qv::reg::Status::ok);
    }
    static SimctlRun service(const std::string &op)
    {
        return run_simctl({"service", op, "OxavMgmtComp", machine_}, {}, std::chrono::seconds(60));
    }
    static std::vector<std::string> texts() { return agentevents::Texts(); }
    std::string since() const
    {
        std::vector<std::string> all = texts();
        std::string joined;
        for (size_t i = seen_; i < all.size(); ++i)
            joined += all[i] + "\n";
        return joined;
    }
    bool logged(const std::string &text) const
    {
        // The entries come from another process with a delay, so the log is read again until the
        // text shows up or 20 seconds have passed.
        return eventually([&] { return since().find(text) != std::string::npos; }, std::chrono::seconds(20));
    }
    // Starts the service and waits until it listens.
    void start_listening()
    {
        SimctlRun started = service("start");
        ASSERT_NE(started.out.find("OxavMgmtComp: running"), std::string::npos) << started.out << started.err;
        // The running state alone is not enough: Console connects once, without a retry, so a test
        // must not go on before the listener is up.
        ASSERT_TRUE(logged("Info: Service started.")) << since();
    }

    fs::path common_;
    std::string pem_;
    uint32_t port_ = 0;
    size_t seen_ = 0;
};

// `openssl s_client` with a line on its input: its output once the reply
// came (or the deadline passed).
std::string s_client(uint32_t port, const std::string &ca, const std::string &line)
{
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0)
        return "";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child reads its input from one pipe and writes output and errors into the other, so the
    // verification messages and the agent's reply end up in one text.
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, out[1], 2);
    // The child must not keep the parent's ends: with its own copy of the write end open, it would
    // never see the end of its input.
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::string connect = "127.0.0.1:" + std::to_string(port);
    std::vector<char *> argv{const_cast<char *>("openssl"),
                             const_cast<char *>("s_client"),
                             const_cast<char *>("-connect"),
                             connect.data(),
                             const_cast<char *>("-CAfile"),
                             const_cast<char *>(ca.c_str()),
                             nullptr};
    pid_t pid = 0;
    int spawned = posix_spawnp(&pid, "openssl", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent drops the child's ends. Otherwise its own copy of the write end would keep the
    // read below from reporting the end of output when the child exits.
    close(in[0]);
    close(out[1]);
    std::string text;
    if (spawned == 0) {
        std::string bytes = line + "\n";
        if (write(in[1], bytes.data(), bytes.size()) < 0)
            text = "cannot write to s_client";
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (text.find("</qv_mgmt_packet>") == std::string::npos &&
               std::chrono::steady_clock::now() < end) {
            // The poll is cut into half seconds so that the loop looks at its deadline even when
            // the child stays silent.
            pollfd p{out[0], POLLIN, 0};
            if (poll(&p, 1, 500) <= 0)
                continue;
            char chunk[4096];
            ssize_t n = read(out[0], chunk, sizeof chunk);
            if (n <= 0)
                break;
            text.append(chunk, static_cast<size_t>(n));
        }
    }
    // The input is kept open until here because s_client quits at the end of its input, which
    // could cut off the reply.
    close(in[1]);
    // Only a spawned child is signalled: `pid` starts as 0, and a kill of 0 would go to the test's
    // own process group. The waitpid keeps the ended child from staying as a zombie.
    if (spawned == 0) {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
    }
    close(out[0]);
    return text;
}

TEST_F(MgmtService, SClientVerifiesTheMachinesCertificateAndAFramedLineComesBack)
{
    start_listening();
    std::string out = s_client(port_, pem_, Request("PATH_SUMMARY", 1, 2, 3));
    EXPECT_NE(out.find("Verify return code: 0 (ok)"), std::string::npos) << out;
    EXPECT_NE(out.find("TLSv1.3"), std::string::npos) << out;
    EXPECT_NE(out.find("<OXAV_Len"), std::string::npos) << out;
    EXPECT_NE(out.find("<qv_mgmt_summary>"), std::string::npos) << out;
}

TEST_F(MgmtService, AConsoleReadsRepliesForEachCommand)
{
    start_listening();
    Console console(port_, pem_);
    ASSERT_TRUE(console.ok());
    struct Case {
        const char *request;
        const char *element;
        const char *content;
    } cases[] = {
        {"PATH_SUMMARY", "<qv_mgmt_summary>", "HostPathVolAlert"},
        {"PATH_DETAILS", "<qv_mgmt_detail>", "qvmp_pvtVolInfo_t_cmd"},
        {"OPTION_INFO", "<qv_mgmt_options>", "<application"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.request);
        // Token 7, session 9 and request 5 differ from each other, so a reply that mixes them up
        // fails. Source and destination must come back swapped.
        ASSERT_TRUE(console.Line(Request(c.request, 7, 9, 5)));
        std::string reply = console.ReadPacket(std::chrono::seconds(30));
        EXPECT_EQ(Leaf(reply, "token"), "7");
        EXPECT_EQ(Leaf(reply, "session_id"), "9");
        EXPECT_EQ(Leaf(reply, "request_id"), "5");
        EXPECT_EQ(Leaf(reply, "msg_source"), "QV_HA");
        EXPECT_EQ(Leaf(reply, "msg_destination"), "QV_GUI");
        EXPECT_EQ(Leaf(reply, "host_name"), kHost);
        size_t element = reply.find(c.element);
        ASSERT_NE(element, std::string::npos) << reply;
        // The search starts at the element, so a match in the header before it does not count.
        EXPECT_NE(reply.find(c.content, element), std::string::npos) << reply;
    }
    // No performance sample was taken: no performance file.
    ASSERT_TRUE(console.Line(Request("PERF_INFO", 7, 9, 6)));
    std::string yellow = console.ReadPacket();
    // The failure shows in the request id: -2 comes back in place of the 6 that was sent.
    EXPECT_EQ(Leaf(yellow, "request_id"), "-2") << yellow;
    EXPECT_TRUE(
        logged("Error: Cannot access file. Path Details:C:\\Program Files\\OXA\\Quorvanel\\ZarvoCommon\\"))
        << since();
}

TEST_F(MgmtService, ARescanIsAnsweredAndEveryConsoleGetsAHeartbeat)
{
    start_listening();
    Console a(port_, pem_), b(port_, pem_);
    ASSERT_TRUE(a.ok());
    ASSERT_TRUE(b.ok());
    // The reply to this first request shows that the agent serves `b` before `a` asks for the
    // rescan; a bare connect would not tell that.
    ASSERT_TRUE(b.Line(Request("PATH_SUMMARY", 1, 1, 1)));
    ASSERT_NE(b.ReadPacket(std::chrono::seconds(30)), "");
    ASSERT_TRUE(a.Line(Request("PATH_SUMMARY_RESCAN", 1, 1, 2)));
    std::string reply = a.ReadPacket(std::chrono::seconds(30));
    EXPECT_EQ(Leaf(reply, "request_id"), "2");
    EXPECT_NE(reply.find("<qv_mgmt_summary>"), std::string::npos) << reply;
    // `a` has already read its reply, so the heartbeat is the next packet on both consoles. Its
    // token 100 and session 0 are not the 1 and 1 the consoles sent.
    for (Console *c : {&a, &b}) {
        std::string heartbeat = c->ReadPacket(std::chrono::seconds(30));
        EXPECT_EQ(Leaf(heartbeat, "request_id"), "-1") << heartbeat;
        EXPECT_EQ(Leaf(heartbeat, "token"), "100");
        EXPECT_EQ(Leaf(heartbeat, "session_id"), "0");
        EXPECT_NE(heartbeat.find("<qv_mgmt_summary>"), std::string::npos);
        // Matching from the end of the start tag lets the element carry attributes, which Leaf
        // would not find.
        EXPECT_NE(heartbeat.find(">1</is_heartbeat>"), std::string::npos) << heartbeat;
    }
}

// The alerts a console has read, by kind, the newest last.
struct Alerts {
    std::vector<std::string> summaries, buses;
    void take(const std::string &packet)
    {
        // Replies to a console's own requests carry their own ids and are dropped; alerts carry
        // -1.
        if (Leaf(packet, "request_id") != "-1")
            return;
        if (packet.find("<qv_mgmt_summary>") != std::string::npos)
            summaries.push_back(packet);
        else if (packet.find("<qv_mgmt_busalert>") != std::string::npos)
            buses.push_back(packet);
    }
};

std::string describe(const Alerts &s)
{
    return std::to_string(s.summaries.size()) + " summary alerts, " + std::to_string(s.buses.size()) +
           " bus alerts; the last: " + (s.summaries.empty() ? "" : s.summaries.back()) + "\n" +
           (s.buses.empty() ? "" : s.buses.back()) + "\n";
}

uint32_t count(const std::string &packet, const std::string &name)
{
    std::string value = agentdocuments::leaf(packet, name);
    // A missing or non-numeric value counts as 0, which also keeps stoul from throwing: "24" gives
    // 24, while "" and "-1" give 0.
    return value.empty() || value[0] < '0' || value[0] > '9' ? 0u : static_cast<uint32_t>(std::stoul(value));
}

TEST_F(MgmtService, EveryConsoleGetsTheSummaryAndBusAlertsOfADownPortAndOfItsRepair)
{
    ASSERT_TRUE(pathTests_);
    start_listening();
    Console a(port_, pem_), b(port_, pem_);
    ASSERT_TRUE(a.ok());
    ASSERT_TRUE(b.ok());
    for (Console *c : {&a, &b}) {
        ASSERT_TRUE(c->Line(Request("PATH_SUMMARY", 1, 1, 1)));
        ASSERT_NE(c->ReadPacket(std::chrono::seconds(30)), "");
    }
    Alerts seen[2];
    // Reads both consoles, with I/O on every disk between reads so that
    // dead and alive paths are found at once, until `done` holds for each.
    auto until = [&](const std::function<bool(const Alerts &)> &done) {
        return eventually(
            [&] {
                for (int disk = 0; disk < 6; ++disk)
                    run_simctl({"io", machine_, "--disk", std::to_string(disk), "--size", "64K"}, {},
                               std::chrono::seconds(30));
                Console *consoles[] = {&a, &b};
                // Each console is drained until nothing comes for half a second. A packet stays in
                // `seen` over the rounds, so the two consoles need not get their alerts in the
                // same one.
                for (int i = 0; i < 2; ++i)
                    for (std::string p;
                         !(p = consoles[i]->ReadPacket(std::chrono::milliseconds(500))).empty();)
                        seen[i].take(p);
                return done(seen[0]) && done(seen[1]);
            },
            std::chrono::seconds(90));
    };
    auto dead = [](const Alerts &s) {
        bool summary = std::any_of(s.summaries.begin(), s.summaries.end(), [](const std::string &p) {
            // Half of the paths must be dead, as with 12 of 24. The check for a total above 0 is
            // needed because a summary without counts would pass as 0 of 0.
            return count(p, "total_path_count") > 0 &&
                   count(p, "dead_path_count") * 2 == count(p, "total_path_count") &&
                   count(p, "path_dead_event_count") > 0;
        });
        bool bus = std::any_of(s.buses.begin(), s.buses.end(), [](const std::string &p) {
            return agentdocuments::leaf(p, "bus_is_dead") == "1";
        });
        return summary && bus;
    };
    ASSERT_EQ(run_simctl({"fault", "set", "--fabric", fabric_, "hba", "hba0-p0"}).exit_code, 0);
    ASSERT_TRUE(until(dead)) << describe(seen[0]) << describe(seen[1]) << since();
    // `until` held, so there is at least one summary. The reference ends with the reset below,
    // which drops the packet it names.
    const std::string &alert = seen[1].summaries.back();
    EXPECT_EQ(Leaf(alert, "token"), "100");
    EXPECT_EQ(Leaf(alert, "session_id"), "0");
    EXPECT_EQ(Leaf(alert, "msg_source"), "QV_HA");
    EXPECT_EQ(Leaf(alert, "msg_destination"), "QV_GUI");

    // Starts the repair with empty lists, so that alerts read during the outage cannot satisfy the
    // checks that follow.
    for (Alerts &s : seen)
        s = Alerts{};
    ASSERT_EQ(run_simctl({"fault", "clear", "--fabric", fabric_, "all"}).exit_code, 0);
    ASSERT_TRUE(until([](const Alerts &s) {
        bool summary = std::any_of(s.summaries.begin(), s.summaries.end(), [](const std::string &p) {
            // The dead count is compared as text on purpose: count() turns a missing element into
            // 0, which would pass here as a full repair.
            return count(p, "path_alive_event_count") > 0 &&
                   agentdocuments::leaf(p, "dead_path_count") == "0";
        });
        bool bus = std::any_of(s.buses.begin(), s.buses.end(), [](const std::string &p) {
            return agentdocuments::leaf(p, "bus_is_dead") == "0";
        });
        return summary && bus;
    })) << since();

    // A rescan's heartbeat repeats the counts of the last summary alert.
    std::string last = seen[0].summaries.back();
    ASSERT_TRUE(a.Line(Request("PATH_SUMMARY_RESCAN", 1, 1, 2)));
    std::string beat;
    ASSERT_TRUE(eventually(
        [&] {
            // The reply to the rescan and other packets may come first. The loop reads on, keeping
            // the newest summary alert, until that one is marked as a heartbeat.
            std::string p = a.ReadPacket(std::chrono::seconds(2));
            if (Leaf(p, "request_id") == "-1" && p.find("<qv_mgmt_summary>") != std::string::npos)
                beat = p;
            return agentdocuments::leaf(beat, "is_heartbeat") == "1";
        },
        std::chrono::seconds(30)))
        << beat;
    for (const char *name :
         {"total_path_count", "dead_path_count", "path_dead_event_count", "path_alive_event_count"})
        EXPECT_EQ(agentdocuments::leaf(beat, name), agentdocuments::leaf(last, name)) << name << "\n" << beat;
}

TEST_F(MgmtService, ADeletedSummaryIsRebuiltForANewConnectionsFirstRequestOnly)
{
    start_listening();
    fs::path summary = common_ / (std::string(kHost) + "_summary.xml");
    Console first(port_, pem_);
    ASSERT_TRUE(first.Line(Request("PATH_SUMMARY", 1, 1, 1)));
    ASSERT_NE(first.ReadPacket(std::chrono::seconds(30)).find("<qv_mgmt_summary>"), std::string::npos);
    // remove returns false for a file that is not there, so this also proves that the summary
    // existed. The second remove below proves in the same way that the new connection's first
    // request wrote it again.
    ASSERT_TRUE(fs::remove(summary));
    Console second(port_, pem_);
    ASSERT_TRUE(second.Line(Request("PATH_SUMMARY", 1, 1, 2)));
    EXPECT_NE(second.ReadPacket(std::chrono::seconds(30)).find("<qv_mgmt_summary>"), std::string::npos);
    ASSERT_TRUE(fs::remove(summary));
    ASSERT_TRUE(second.Line(Request("PATH_SUMMARY", 1, 1, 3)));
    EXPECT_EQ(Leaf(second.ReadPacket(std::chrono::seconds(30)), "request_id"), "-2")
        << "a later request reads the file as it is";
}

TEST_F(MgmtService, ATakenPortOrAWrongPhraseIsLoggedAndTheServiceKeepsRunning)
{
    // Someone else listens on the port.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    // The zeroed address means any interface, so the port is taken for the service whichever
    // address it binds.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port_));
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    ASSERT_EQ(listen(fd, 1), 0);
    SimctlRun started = service("start");
    ASSERT_NE(started.out.find("OxavMgmtComp: running"), std::string::npos) << started.out;
    EXPECT_TRUE(logged("Error: Socket library log message. fd: ")) << since();
    // 98 is EADDRINUSE on Linux.
    EXPECT_TRUE(logged("call: bind, err: 98")) << since();
    EXPECT_TRUE(logged("Error: Exiting, unrecoverable error.")) << since();
    EXPECT_NE(service("status").out.find("OxavMgmtComp: running"), std::string::npos);
    close(fd);
    service("stop");

    fs::path pass = common_ / "server.pass";
    std::string phrase;
    // The true phrase is kept before the file is overwritten, since the second console and the
    // tests after this one need it back.
    std::getline(std::ifstream(pass), phrase);
    std::ofstream(pass) << "NotTheOne\n";
    // The service gets a new port for its second start, well past the ones the counter in SetUp
    // hands out, such as 49805 after 49705.
    port_ += 100;
    set_dword("Port_Number", port_);
    // Moves the mark past the first start, so that start_listening waits for the entry of this
    // start.
    seen_ = texts().size();
    start_listening();
    Console refused(port_, pem_);
    // The wrong phrase does not keep the service from listening; it shows when a connection needs
    // the private key, and the handshake fails.
    EXPECT_FALSE(refused.ok());
    EXPECT_TRUE(logged(
        "msg: Couldn't read private key file C:\\Program Files\\OXA\\Quorvanel\\ZarvoCommon\\server.pem"))
        << since();
    // The service is not restarted here: the next connection must succeed with the phrase put back
    // into the file.
    std::ofstream(pass) << phrase << "\n";
    Console served(port_, pem_);
    EXPECT_TRUE(served.ok());
}

TEST_F(MgmtService, TheServiceKeysEnvironmentCanSwitchTlsOff)
{
    auto environment = [](const std::vector<std::string> &entries) {
        std::shared_ptr<qv::reg::Registry> r;
        ASSERT_EQ(qv::reg::Registry::open(machine_, r), qv::reg::Status::ok);
        // An empty list stands for removing the value, which puts the service key back as it was
        // for later starts.
        if (entries.empty()) {
            r->delete_value(kService, "Environment");
        } else {
            ASSERT_EQ(r->set_multi_string(kService, "Environment", entries), qv::reg::Status::ok);
        }
        ASSERT_EQ(r->flush(), qv::reg::Status::ok);
    };
    // Set before the start, because a process gets its environment when it is created.
    environment({"QVMGMT_SSL_OFF=1"});
    start_listening();
    Console clear(port_);
    ASSERT_TRUE(clear.Line(Request("PATH_SUMMARY", 1, 1, 4)));
    std::string reply = clear.ReadPacket(std::chrono::seconds(30));
    // Removed once the reply is read, ahead of the checks, so that the next start of the service
    // uses TLS again.
    environment({});
    EXPECT_EQ(Leaf(reply, "request_id"), "4") << reply;
    EXPECT_NE(reply.find("<qv_mgmt_summary>"), std::string::npos);
}

} // namespace

} // namespace mgmt_connection_e2e_test
