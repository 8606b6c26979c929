// The event pipeline as the machine runs it: on a booted default machine
// with the product service and the agent running (one-minute heartbeats), a
// port taken down reaches the agent as driver events whose round rewrites
// the summary file; cleared, the alive events do; a quiet minute ends in a
// heartbeat that rewrites it with the same counts; and the product
// service's stop stops the agent with "Server endpoint could not be found".
#include "../../../driver/dsm/windows/mpx/path_test_interval.h"
#include "../../../platform/sim/machine_harness.h"

#include "../../../cmds/oxav_hostagent/agent_documents.h"
#include "../../../cmds/oxav_hostagent/agent_events.h"

#include "qv/registry.h"
#include "qvtest/require.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace agent_alerts_e2e_test
{

namespace
{

namespace fs = std::filesystem;

constexpr const char *kSettings = "\\REGISTRY\\MACHINE\\SOFTWARE\\OXA\\Quorvanel\\ManagementComponent";
constexpr const char *kHost = "ALERTHOST";

class AgentAlerts : public e2e::SuiteMachine
{
protected:
    static void SetUpTestSuite()
    {
        StartAsAdministrator({.host = kHost, .create = {"--mpio", "--service-start", "auto"}});
        if (!qvtest::is_root())
            return;
        // Dead paths are found by the path tests, every two seconds here.
        pathTests_ = machinefix::SetPathTestInterval(2);
        std::shared_ptr<qv::reg::Registry> r;
        if (qv::reg::Registry::open(machine_, r) == qv::reg::Status::ok) {
            r->set_dword(kSettings, "Port_Number", 49360);
            r->set_dword(kSettings, "Heartbeat_Interval", 1);
            r->flush();
        }
    }
    void SetUp() override
    {
        QV_REQUIRE_ROOT("the services run as the local system on a booted machine");
        SuiteMachine::SetUp();
        ASSERT_TRUE(pathTests_);
        summary_ = fs::path(machine_) / "fs/C/Program Files/OXA/Quorvanel/ZarvoCommon" /
                   (std::string(kHost) + "_summary.xml");
        seen_ = agentevents::Texts().size();
    }
    void TearDown() override
    {
        if (IsSkipped())
            return;
        run_simctl({"fault", "clear", "--fabric", fabric_, "all"});
        service("stop");
        service("start", "OxaZarSrv");
    }

    static SimctlRun service(const std::string &op, const std::string &name = "OxavMgmtComp")
    {
        return run_simctl({"service", op, name, machine_}, {}, std::chrono::seconds(60));
    }
    std::string since() const
    {
        std::vector<std::string> all = agentevents::Texts();
        std::string joined;
        for (size_t i = seen_; i < all.size(); ++i)
            joined += all[i] + "\n";
        return joined;
    }
    std::string summary() const
    {
        return fs::exists(summary_) ? read_file(summary_.string()) : std::string();
    }
    uint32_t number(const std::string &text, const std::string &name) const
    {
        std::string value = agentdocuments::leaf(text, name);
        return value.empty() || value[0] < '0' || value[0] > '9' ? 0u
                                                                 : static_cast<uint32_t>(std::stoul(value));
    }
    // Polls the summary file until `done` holds for it (I/O on every disk
    // meanwhile, so that dead and alive paths are found at once).
    bool summary_until(const std::function<bool(const std::string &)> &done, std::string &text)
    {
        return eventually(
            [&] {
                for (int disk = 0; disk < 6; ++disk)
                    run_simctl({"io", machine_, "--disk", std::to_string(disk), "--size", "64K"}, {},
                               std::chrono::seconds(30));
                text = summary();
                return done(text);
            },
            std::chrono::seconds(90));
    }

    static inline bool pathTests_ = false;
    fs::path summary_;
    size_t seen_ = 0;
};

TEST_F(AgentAlerts, ADownPortReachesTheSummaryAndAQuietMinuteEndsInAHeartbeat)
{
    SimctlRun started = service("start");
    ASSERT_NE(started.out.find("OxavMgmtComp: running"), std::string::npos) << started.out << started.err;
    ASSERT_EQ(run_simctl({"fault", "set", "--fabric", fabric_, "hba", "hba0-p0"}).exit_code, 0);
    std::string text;
    EXPECT_TRUE(summary_until(
        [&](const std::string &t) {
            uint32_t total = number(t, "total_path_count");
            return total > 0 && number(t, "dead_path_count") * 2 == total &&
                   number(t, "path_dead_event_count") > 0;
        },
        text))
        << text << since();
    EXPECT_EQ(agentdocuments::leaf(text, "degraded_vol_count"), agentdocuments::leaf(text, "total_vol_count"))
        << text;
    EXPECT_EQ(agentdocuments::leaf(text, "is_heartbeat"), "0") << text;

    ASSERT_EQ(run_simctl({"fault", "clear", "--fabric", fabric_, "all"}).exit_code, 0);
    EXPECT_TRUE(summary_until(
        [&](const std::string &t) {
            return number(t, "path_alive_event_count") > 0 &&
                   agentdocuments::leaf(t, "dead_path_count") == "0";
        },
        text))
        << text << since();

    // Quiet: the heartbeat rewrites the file within the minute and its
    // grace with the last event alert's counts and since text. A rewrite
    // with another since text is a later event alert: it becomes the one
    // to repeat.
    std::string last = summary(), beat;
    bool repeated = false;
    for (int rewrite = 0; rewrite < 3 && !repeated; ++rewrite) {
        auto written = fs::last_write_time(summary_);
        ASSERT_TRUE(
            eventually([&] { return fs::last_write_time(summary_) != written; }, std::chrono::seconds(70)))
            << since();
        beat = summary();
        repeated = agentdocuments::leaf(beat, "event_count_since") ==
                   agentdocuments::leaf(last, "event_count_since");
        if (!repeated)
            last = beat;
    }
    ASSERT_TRUE(repeated) << last << beat;
    for (const char *name :
         {"path_dead_event_count", "path_alive_event_count", "dead_path_count", "is_heartbeat"})
        EXPECT_EQ(agentdocuments::leaf(beat, name), agentdocuments::leaf(last, name)) << name << "\n" << beat;
    EXPECT_EQ(since().find("Missed Heartbeat."), std::string::npos) << since();
}

TEST_F(AgentAlerts, TheProductServicesStopStopsTheAgent)
{
    SimctlRun started = service("start");
    ASSERT_NE(started.out.find("OxavMgmtComp: running"), std::string::npos) << started.out << started.err;
    SimctlRun product = service("stop", "OxaZarSrv");
    ASSERT_NE(product.out.find("OxaZarSrv: stopped"), std::string::npos) << product.out << product.err;
    EXPECT_TRUE(
        eventually([&] { return service("status").out.find("OxavMgmtComp: stopped") != std::string::npos; },
                   std::chrono::seconds(30)))
        << service("status").out;
    EXPECT_NE(since().find("Server endpoint could not be found"), std::string::npos) << since();
}

} // namespace

} // namespace agent_alerts_e2e_test
