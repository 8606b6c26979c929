// Monitor rounds on a host agent in process with the test's clock: path
// events become one path summary alert whose counts the next heartbeat
// repeats, heartbeats come when a period passed (16029 when two did, none
// after a rescan's 0), performance events one pmi alert, bus events pair
// up; a round that throws ends the agent through the clean-up event.
#include "agent_fixture.h"

#include "bus_monitor.h"
#include "monitor_thread.h"

namespace monitor_thread_test
{

namespace
{

using agentdocuments::leaf;
using agentfixture::record;

class MonitorRound : public agentfixture::AgentTest
{
protected:
    // Sets the test's clock and runs one round on the calling thread. The tests below expect true
    // when the round queued an alert and false when it had nothing to send.
    bool Round(int64_t at)
    {
        agentfixture::g_now = at;
        return AgentMonitorRound(*agent_);
    }
    // The clock's value just after the agent was made. The times of the rounds are offsets from
    // it.
    int64_t t0_ = 0;
};

TEST_F(MonitorRound, PathEventsGiveOneSummaryThatTheNextHeartbeatRepeats)
{
    Make();
    t0_ = agentfixture::g_now;
    // Code 2 is a dead path and code 4 one that is alive again, so these four events must give the
    // counts 3 and 1.
    for (uint32_t code : {2u, 2u, 2u, 4u})
        Push(record(code, "BUSID=1 TGTID=2 LUNID=3 ARRAYID=A"));
    ASSERT_TRUE(Round(t0_ + 10));
    std::vector<AgentQueuedAlert> got = Delivered(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].kind, AGENT_ALERT_PATH_SUMMARY);
    EXPECT_EQ(leaf(got[0].text, "path_dead_event_count"), "3");
    EXPECT_EQ(leaf(got[0].text, "path_alive_event_count"), "1");
    EXPECT_EQ(leaf(got[0].text, "is_heartbeat"), "0");
    EXPECT_EQ(agent_->event_queue().Count(), 0u) << "every monitor has seen them";

    // The period runs from the alert at 10 s and not from the start: at 604 s only 594 s have
    // passed, at 605 s the full 595.
    EXPECT_FALSE(Round(t0_ + 10 + 594)) << "the period is not over";
    ASSERT_TRUE(Round(t0_ + 10 + 595));
    got = Delivered(1);
    ASSERT_EQ(got.size(), 1u);
    // No event came in between, so the heartbeat repeats the counts of the last summary instead of
    // starting from zero.
    EXPECT_EQ(leaf(got[0].text, "path_dead_event_count"), "3");
    EXPECT_EQ(leaf(got[0].text, "path_alive_event_count"), "1");
    EXPECT_EQ(leaf(got[0].text, "is_heartbeat"), "1");
}

TEST_F(MonitorRound, FreshDetailsOnceSetStayInEveryEventAlertButNotInHeartbeats)
{
    Make();
    t0_ = agentfixture::g_now;
    // The steps run on one agent and build on each other. The event 0x40000000 in the second turns
    // the override on, and the third, with no such event, still has it. The heartbeat 595 s after
    // the last alert says 0 all the same.
    struct Step {
        std::vector<uint32_t> codes;
        int64_t at;
        std::string fresh;
        std::string heartbeat;
    } steps[] = {
        {{2}, 1, "0", "0"},
        {{0x40000000, 2}, 2, "1", "0"},
        {{4}, 3, "1", "0"},
        {{}, 3 + 595, "0", "1"},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.at);
        for (uint32_t code : s.codes)
            Push(record(code));
        ASSERT_TRUE(Round(t0_ + s.at));
        std::vector<AgentQueuedAlert> got = Delivered(1);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(leaf(got[0].text, "get_fresh_details_override"), s.fresh);
        EXPECT_EQ(leaf(got[0].text, "is_heartbeat"), s.heartbeat);
    }
}

TEST_F(MonitorRound, HeartbeatsComeByThePeriod)
{
    // The limits are tested from both sides. 594 s gives nothing and 595 s a heartbeat; 1195 s,
    // although past two periods of 595 s, gives a heartbeat without the missed entry, and 1196 s
    // gives both.
    struct Case {
        const char *what;
        int64_t first;  // a round this long after the monitor was built
        bool rescan;    // the last heartbeat set to 0 before the round
        bool heartbeat; // a heartbeat alert is queued
        bool missed;    // with 16029
    } cases[] = {
        {"before 595 s", 594, false, false, false}, {"at 595 s", 595, false, true, false},
        {"a rescan", 1, true, true, false},         {"1196 s late", 1196, false, true, true},
        {"1195 s late", 1195, false, true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets an agent of its own, as a heartbeat sent in one case would move the start
        // of the period for the next.
        Make();
        t0_ = agentfixture::g_now;
        // With the last heartbeat at 0 one is due at once, here after 1 s, without waiting for the
        // period.
        if (c.rescan)
            SetLastHeartbeat(&agent_->host_path_monitor(), 0);
        // Entries of earlier cases stay in the log, so only those added from here on are searched.
        size_t before = agentevents::Texts().size();
        EXPECT_EQ(Round(t0_ + c.first), c.heartbeat);
        if (c.heartbeat) {
            std::vector<AgentQueuedAlert> got = Delivered(1);
            ASSERT_EQ(got.size(), 1u);
            EXPECT_EQ(leaf(got[0].text, "is_heartbeat"), "1");
            EXPECT_EQ(agent_->host_path_monitor().LastHeartbeat(), t0_ + c.first);
        }
        std::vector<std::string> texts = agentevents::Texts();
        std::string missed = "Missed Heartbeat. Lapsed seconds = " + std::to_string(c.first) + ".";
        bool logged = false;
        for (size_t i = before; i < texts.size(); ++i)
            logged = logged || texts[i].find(missed) != std::string::npos;
        EXPECT_EQ(logged, c.missed);
        Destroy();
        // Sets the clock back, so the next agent is built at the same time as this one.
        agentfixture::g_now = t0_;
    }
}

TEST_F(MonitorRound, ARescanWakesTheMonitorThreadForAHeartbeat)
{
    Make();
    // The test runs no round itself, so the alert can come only from the agent's own thread.
    AgentRequestHeartbeat(*agent_);
    std::vector<AgentQueuedAlert> got = Delivered(1);
    ASSERT_EQ(got.size(), 1u) << "the monitor thread's own round";
    EXPECT_EQ(leaf(got[0].text, "is_heartbeat"), "1");
    // The clock was not moved, so this shows that the heartbeat recorded its time again and the
    // monitor is back to its normal period.
    EXPECT_EQ(agent_->host_path_monitor().LastHeartbeat(), agentfixture::g_now);
    EXPECT_EQ(agent_->console_agent().host(), agent_.get());
}

TEST_F(MonitorRound, TheLatestPerformanceIndexGivesOnePmiAlert)
{
    Make();
    t0_ = agentfixture::g_now;
    Push(record(AGENT_EVENT_PERF_DATA_READY, "INDEX 4 exists"));
    // Both events wait for the same round, which reports only the later index: 7 replaces 4 and
    // one alert is queued, not two.
    Push(record(AGENT_EVENT_PERF_DATA_READY, "INDEX 7 exists"));
    ASSERT_TRUE(Round(t0_ + 1));
    std::vector<AgentQueuedAlert> got = Delivered(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].kind, AGENT_ALERT_PMI);
    EXPECT_NE(got[0].text.find("<PerfDataReadyAlert>"), std::string::npos) << got[0].text;
    EXPECT_EQ(leaf(got[0].text, "Index"), "7");
    EXPECT_EQ(got[0].text.back(), '\n');
}

// A bus that died and came back within one round needs no alert. The events pair up by their ids,
// so events of different buses are each reported, in the order they came.
TEST_F(MonitorRound, BusEventsOfOneBusCancelOut)
{
    // The array's name contains a space, so it cannot end at the first blank. It runs up to
    // PORTID, or to the end of the text where there is none.
    const char *bus1 = "BUSID 1 ARRAYID QRT 77 PORTID A0";
    const char *bus2 = "BUSID 2 ARRAYID QRT 77 PORTID A1";
    struct Case {
        const char *what;
        std::vector<AgentEventRecord> events;
        std::vector<std::string> dead; // bus_is_dead of each alert, in order
        // In these cases 0x80 reports a dead bus and 0x100000 one that is alive. Without a PORTID
        // the port in the alert is empty, but the alert is still sent.
        std::string port;              // array_port of the first alert
    } cases[] = {
        {"dead and alive, equal ids", {record(0x80, bus1), record(0x100000, bus1)}, {}, ""},
        {"dead and alive, other ids", {record(0x80, bus1), record(0x100000, bus2)}, {"1", "0"}, "A0"},
        {"a lone alive one", {record(0x100000, bus2)}, {"0"}, "A1"},
        {"no PORTID", {record(0x80, "BUSID 3 ARRAYID QRT 77")}, {"1"}, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Make();
        t0_ = agentfixture::g_now;
        for (const AgentEventRecord &r : c.events)
            Push(r);
        EXPECT_EQ(Round(t0_ + 1), !c.dead.empty());
        if (c.dead.empty()) {
            // The pair must also leave the pending list, or a later round could still report it.
            EXPECT_TRUE(agent_->bus_down_monitor().pending.empty());
        } else {
            std::vector<AgentQueuedAlert> got = Delivered(c.dead.size());
            ASSERT_EQ(got.size(), c.dead.size());
            for (size_t i = 0; i < got.size(); ++i) {
                EXPECT_EQ(got[i].kind, AGENT_ALERT_BUS);
                EXPECT_EQ(leaf(got[i].text, "bus_is_dead"), c.dead[i]);
            }
            EXPECT_EQ(leaf(got[0].text, "array_port"), c.port);
            EXPECT_EQ(leaf(got[0].text, "array_name"), "QRT 77");
        }
        Destroy();
    }
}

TEST_F(MonitorRound, ARoundThatThrowsEndsTheAgentThroughItsCleanUp)
{
    // The test makes the event before the agent exists and keeps its own handle. It is a
    // manual-reset event, so a signal given before the wait starts is not lost.
    HANDLE cleanup = CreateEventA(nullptr, TRUE, FALSE, AGENT_EVENT_CLEANUP_NAME);
    ASSERT_NE(cleanup, nullptr);
    Make();
    // The exception comes from the step that writes the report, so a path event is needed to reach
    // it.
    agent_->host_path_monitor().reportBuilder = [](const AgentPeriodCounts *, bool, char **) -> bool {
        throw std::runtime_error("no report");
    };
    Push(record(2));
    // The test never calls Round here, so the exception is thrown on the agent's thread and must
    // be handled there.
    ASSERT_TRUE(agent_->event_queue().PushAgentEvent(record(0), AGENT_MARKER_TIMEOUT));
    // The wait has a limit, so an agent that never signals fails the test instead of hanging it.
    EXPECT_EQ(WaitForSingleObject(cleanup, 10000), WAIT_OBJECT_0);
    std::vector<std::string> texts = agentevents::Texts();
    bool exited = false;
    for (const std::string &t : texts)
        exited =
            exited || t.find("Exiting, unrecoverable error. Shutting down the management component because "
                             "of an exception.") != std::string::npos;
    EXPECT_TRUE(exited);
    auto begin = std::chrono::steady_clock::now();
    Destroy();
    // Destroying the agent must not wait long for a thread that has already ended by itself.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(5)) << "its thread had finished";
    // A manual-reset event stays signalled, so it is cleared for whoever else has the same name
    // open.
    ResetEvent(cleanup);
    CloseHandle(cleanup);
}

} // namespace

} // namespace monitor_thread_test
