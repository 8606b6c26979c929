// The host agent as the machine runs it: the demand-start service
// OxavMgmtComp on a booted default machine whose product service runs,
// started and stopped with simctl, each test on a port of its own. Its
// settings, files and libraries are changed between the runs.
#include "../../../platform/sim/machine_harness.h"

#include "agent_binding.h"
#include "agent_log.h"
#include "agent_service.h"
#include "host_agent.h"

#include "qv/eventlog/eventlog.h"
#include "qv/machine.h"
#include "qv/registry.h"
#include "qvtest/require.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <string>
#include <vector>

namespace agent_service_e2e_test
{

namespace
{

namespace fs = std::filesystem;

// Runs the agent under changed settings, with files missing and with the product service stopped,
// and judges each run by the service's status and the agent's own event log entries. The fixture
// gives a test its port and notes in seen_ how many entries exist; since and logged then look only
// at what came later. Tests that loop over rows move seen_ forward for each row. The machine is
// shared by the suite, so whatever a test changes has to be put back before the next one. The last
// two tests leave the service control manager out: one spawns the program, the other calls the
// start-up's configuration in this process.
constexpr const char *kSettings = "\\REGISTRY\\MACHINE\\SOFTWARE\\OXA\\Quorvanel\\ManagementComponent";
constexpr const char *kHost = "AGENTHOST";

class AgentService : public e2e::SuiteMachine
{
protected:
    static void SetUpTestSuite()
    {
        StartAsAdministrator({.host = kHost, .create = {"--mpio", "--service-start", "auto"}});
    }
    void SetUp() override
    {
        QV_REQUIRE_ROOT("the service runs as the local system on a booted machine");
        SuiteMachine::SetUp();
        install_ = fs::path(machine_) / "fs/C/Program Files/OXA/Quorvanel";
        // Static, so it counts on over the tests of one process: the first gets 49300, the second
        // 49301.
        static uint32_t nextPort = 49300;
        set_dword("Port_Number", nextPort++);
        seen_ = texts().size();
    }
    void TearDown() override
    {
        if (IsSkipped())
            return;
        service("stop");
        // Restored here so that a test that fails halfway doesn't pass its values on;
        // EnablePerfmon is not among them, and tests that clear it set it again themselves.
        set_dword("Enable", 1);
        set_dword("Heartbeat_Interval", 10);
    }

    // Writes one agent setting and flushes it, so that it is stored before the next start of the
    // service. A failed ASSERT leaves only this helper: the test is marked as failed but runs on.
    static void set_dword(const char *name, uint32_t value)
    {
        std::shared_ptr<qv::reg::Registry> r;
        ASSERT_EQ(qv::reg::Registry::open(machine_, r), qv::reg::Status::ok);
        ASSERT_EQ(r->set_dword(kSettings, name, value), qv::reg::Status::ok);
        ASSERT_EQ(r->flush(), qv::reg::Status::ok);
    }
    static SimctlRun service(const std::string &op, const std::string &name = "OxavMgmtComp")
    {
        return run_simctl({"service", op, name, machine_}, {}, std::chrono::seconds(60));
    }
    // The agent's entries, oldest first.
    static std::vector<std::string> texts()
    {
        std::vector<std::string> out;
        std::unique_ptr<qv::eventlog::EventLog> log;
        // A log that can't be opened or read counts as empty, so polling callers simply try again.
        if (!qv::eventlog::EventLog::open(machine_, log).ok())
            return out;
        qv::eventlog::ReadOptions options;
        options.source = "OxaQuorvanelManagementComponent";
        std::vector<qv::eventlog::Record> records;
        if (!log->read(options, records).ok())
            return out;
        for (const auto &r : records)
            out.push_back(r.strings.empty() ? "" : r.strings[0]);
        return out;
    }
    // The entries since the test began, joined by line ends.
    std::string since() const
    {
        std::vector<std::string> all = texts();
        std::string joined;
        // With seen_ at 5 and 7 entries now, entries 5 and 6 are joined; with nothing new the
        // result is empty.
        for (size_t i = seen_; i < all.size(); ++i)
            joined += all[i] + "\n";
        return joined;
    }
    // Polls, because an entry may reach the log only after simctl has returned; true as soon as
    // the text occurs anywhere in the new entries.
    bool logged(const std::string &text, std::chrono::seconds limit = std::chrono::seconds(20)) const
    {
        return eventually([&] { return since().find(text) != std::string::npos; }, limit);
    }
    // One start and stop of the agent: running after the start, stopped
    // after the stop (by then its start-up has run whole).
    void run_once()
    {
        // EXPECT rather than ASSERT, so that the stop is sent even when the start went wrong.
        SimctlRun started = service("start");
        EXPECT_NE(started.out.find("OxavMgmtComp: running"), std::string::npos) << started.out << started.err;
        SimctlRun stopped = service("stop");
        EXPECT_NE(stopped.out.find("OxavMgmtComp: stopped"), std::string::npos) << stopped.out << stopped.err;
    }

    fs::path install_;
    // Number of agent entries to skip, taken before the run under test; set it again before a
    // further run, or the earlier run's entries would satisfy the checks.
    size_t seen_ = 0;
};

TEST_F(AgentService, StartsWithTheProductServiceRemovesStaleReportsAndStops)
{
    fs::path stale = install_ / "ZarvoCommon" / (std::string(kHost) + "_summary.xml");
    // The temporary stream closes at the end of this statement, so the stale file is complete
    // before the agent starts.
    std::ofstream(stale) << "<stale/>";
    SimctlRun started = service("start");
    EXPECT_NE(started.out.find("OxavMgmtComp: running"), std::string::npos) << started.out << started.err;
    EXPECT_TRUE(logged("Management Component: Info: Attempting to start. Version: 6.4.0.00.00-b220."))
        << since();
    EXPECT_TRUE(logged("Management Component: Info: Config parameters valid. Config: port#=")) << since();
    EXPECT_TRUE(eventually([&] { return !fs::exists(stale); }))
        << "a console never reads an earlier run's data";
    EXPECT_NE(service("status").out.find("OxavMgmtComp: running"), std::string::npos);
    SimctlRun stopped = service("stop");
    EXPECT_NE(stopped.out.find("OxavMgmtComp: stopped"), std::string::npos) << stopped.out;
    EXPECT_TRUE(logged("Management Component: Info: Service terminated. ")) << since();
    // Checked after the termination entry has been seen, so it covers the run from start to stop.
    EXPECT_EQ(since().find("Error"), std::string::npos) << since();
}

TEST_F(AgentService, EachSettingGivesItsEntryAndTheServiceKeepsRunning)
{
    // The ports lie on the edges of the ranges: 1023 is the last reserved one, 1024 and 49151
    // bound the registered ones, and 0 and 65536 fall just outside the valid numbers. 61 is an
    // interval the agent replaces by 10.
    struct Row {
        const char *value;
        uint32_t setting;
        std::string text; // empty: no agent is made and nothing is said
    } rows[] = {
        {"Port_Number", 1023, "Error: Service cannot be started, reserved port used. port#=1023."},
        {"Port_Number", 1024, "Error: Service cannot be started, registered port used. port#=1024."},
        {"Port_Number", 49151, "Error: Service cannot be started, registered port used. port#=49151."},
        {"Port_Number", 0, "Warning: Service cannot be started, port invalid. port#=0."},
        {"Port_Number", 65536, "Warning: Service cannot be started, port invalid. port#=65536."},
        {"Heartbeat_Interval", 61,
         "Warning: Heartbeat interval invalid, setting to default. heartbeat interval=61, "
         "set to default interval=10."},
        {"Enable", 0, ""},
    };
    // Without the performance thread a stop ends at once.
    set_dword("EnablePerfmon", 0);
    uint32_t port = 49400;
    for (const Row &row : rows) {
        SCOPED_TRACE(std::string(row.value) + "=" + std::to_string(row.setting));
        // Each row first gets a good port, which a Port_Number row then overwrites. This also
        // clears the previous row's bad port: the heartbeat row, sixth in the list, runs on 49405
        // and not on 65536.
        set_dword("Port_Number", port++);
        set_dword(row.value, row.setting);
        seen_ = texts().size();
        run_once();
        // Read once without polling, since run_once returns after the stop, when the start-up has
        // run whole.
        std::string entries = since();
        if (row.text.empty()) {
            EXPECT_EQ(entries.find("Config parameters valid."), std::string::npos) << entries;
        } else {
            EXPECT_NE(entries.find(row.text), std::string::npos) << entries;
        }
        bool agentMade = entries.find("Config parameters valid.") != std::string::npos;
        // Only the heartbeat row may yield an agent, because its bad value is replaced by the
        // default; a bad port or Enable=0 must leave the entry out while run_once still sees the
        // service running.
        EXPECT_EQ(agentMade, std::string(row.value) == "Heartbeat_Interval") << entries;
        // Undone for each row, so that one row's bad value can't decide the next row's result.
        set_dword("Enable", 1);
        set_dword("Heartbeat_Interval", 10);
    }
    set_dword("EnablePerfmon", 1);
}

TEST_F(AgentService, AMissingFileGivesItsEntry)
{
    struct Row {
        fs::path file;
        std::string text;
        bool stops; // the service stops by itself
    } rows[] = {
        {install_ / "ZarvoCommon/server.pem",
         "Error: Exiting, unrecoverable error. Cannot access SSL Certificate file: C:\\Program "
         "Files\\OXA\\Quorvanel\\ZarvoCommon\\server.pem.",
         false},
        {install_ / "quorvanel.man", "Error: Error Loading quorvanel.man, error:2", false},
        {install_ / "OxavPerfmonPmiPrvdr.so", "Warning: Failed to load Perfmon pmi provider, error:", false},
        {fs::path(machine_) / "fs/C/Windows/System32/ssleay32.dll",
         "Error: OpenSSL binaries are missing in windows\\system32 directory and hence Oxa Quorvanel Remote "
         "Management Component service won't be started.",
         true},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.file.string());
        fs::path aside = row.file.string() + ".aside";
        // Renamed within its own directory instead of deleted, so the same file can be put back
        // after the run.
        fs::rename(row.file, aside);
        seen_ = texts().size();
        SimctlRun started = service("start");
        // Here the start's output is not checked, as the service may be running or already stopped
        // when simctl reports; only the final state counts.
        if (row.stops) {
            EXPECT_TRUE(eventually([&] {
                return service("status").out.find(": stopped") != std::string::npos;
            })) << service("status").out;
        } else {
            EXPECT_NE(started.out.find("OxavMgmtComp: running"), std::string::npos) << started.out;
            service("stop");
        }
        EXPECT_TRUE(logged(row.text)) << since();
        // Put back before the next row, so that a run lacks exactly one file and its entry can be
        // traced to it.
        fs::rename(aside, row.file);
    }
}

TEST_F(AgentService, AStopEndsTheWaitForTheProductService)
{
    set_dword("EnablePerfmon", 0);
    SimctlRun product = service("stop", "OxaZarSrv");
    // An ASSERT, because with the product service still running there would be no wait for the
    // stop to end.
    ASSERT_NE(product.out.find("OxaZarSrv: stopped"), std::string::npos) << product.out << product.err;
    SimctlRun started = service("start");
    EXPECT_NE(started.out.find("OxavMgmtComp: running"), std::string::npos) << started.out;
    // Taken after the start has returned, so the 20 seconds measure the stop alone.
    auto begin = std::chrono::steady_clock::now();
    SimctlRun stopped = service("stop");
    EXPECT_NE(stopped.out.find("OxavMgmtComp: stopped"), std::string::npos) << stopped.out;
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(20));
    // This entry would mean that the wait ran out by itself instead of being ended by the stop.
    EXPECT_EQ(since().find("Server endpoint could not be found"), std::string::npos) << since();
    // The other tests on this machine expect the product service to run.
    SimctlRun again = service("start", "OxaZarSrv");
    EXPECT_NE(again.out.find("OxaZarSrv: running"), std::string::npos) << again.out << again.err;
    set_dword("EnablePerfmon", 1);
}

// From a shell the agent runs its start-up in the foreground, without the
// service control manager.
TEST_F(AgentService, RunsAsAConsoleProgram)
{
    std::string program = (install_ / "OxavMgmtComp/OxavhostAgent.exe").string();
    std::string machineEnv = "QV_MACHINE=" + machine_;
    // Both vectors hold bare pointers into the strings above, which must live until the spawn
    // returns, and both need the closing null. The program's environment consists of QV_MACHINE
    // alone.
    std::vector<char *> argv{program.data(), const_cast<char *>("-RUNASEXE"), nullptr};
    std::vector<char *> envp{machineEnv.data(), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), envp.data()), 0);
    EXPECT_TRUE(logged("Management Component: Info: Config parameters valid.")) << since();
    int status = 0;
    // With WNOHANG a result of 0 means that the child is still running; its pid would mean that it
    // has exited.
    EXPECT_EQ(waitpid(pid, &status, WNOHANG), 0) << "it stays in the foreground";
    kill(pid, SIGKILL);
    // Waits without WNOHANG so that the killed child is reaped before the status is asked.
    waitpid(pid, &status, 0);
    EXPECT_EQ(service("status").out.find("OxavMgmtComp: running"), std::string::npos);
}

// The environment of the service itself is the machine's; the level is
// taken here by the start-up's configuration in this process.
TEST_F(AgentService, LogLevelTwoKeepsWarningsAndDropsInformation)
{
    set_dword("EnablePerfmon", 0);
    // An interval of 61 makes one configuration run produce both kinds of entry: a warning that
    // must be kept and information that must be dropped.
    set_dword("Heartbeat_Interval", 61);
    setenv("QVMGMT_LOG_LEVEL", "2", 1);
    ReadAgentConfiguration();
    unsetenv("QVMGMT_LOG_LEVEL");
    {
        // The lock is held while the pointer is checked and the agent destroyed, and released at
        // the closing brace before the log is read.
        AgentMutexHold hold(AgentLock);
        EXPECT_NE(AgentPointer, nullptr) << since();
        DestroyHostAgent();
    }
    std::string entries = since();
    EXPECT_NE(entries.find("Warning: Heartbeat interval invalid, setting to default."), std::string::npos)
        << entries;
    // The agent was seen to exist above, so here the missing entry shows the level at work; in the
    // settings test it shows that no agent was made.
    EXPECT_EQ(entries.find("Config parameters valid."), std::string::npos) << entries;
    EXPECT_EQ(entries.find("Info:"), std::string::npos) << entries;
    AgentSetLogLevel(nullptr);
    set_dword("EnablePerfmon", 1);
}

} // namespace

} // namespace agent_service_e2e_test
