// The alert thread: queued alerts go to every agent that takes their kind,
// and a wait that runs out with nothing queued has the first agent send
// its Yellow State Alert.
#include "agent_fixture.h"

#include "agent_thread.h"

#include <atomic>
#include <new>

namespace agent_thread_test
{

namespace
{

// These tests run the real alert thread: Make builds an agent with the recorder in its list, a
// test queues alerts and signals agent_wake_up, then polls the recorder until the delivery shows.
// The list holds plain pointers and is changed under the alert mutex, so a recorder has to outlive
// the agent. The wait override and the stop bound are globals, which the fixture's TearDown
// resets.
class AlertThread : public agentfixture::AgentTest
{
};

TEST_F(AlertThread, WaitsTheHeartbeatPeriodAndThreeMinutes)
{
    // Minutes become milliseconds: 7 gives 420000 + 180000 = 600000. The override further down
    // replaces the whole sum, the three minutes included.
    EXPECT_EQ(QVmgmtAgentThread::WaitFor(7), 7u * 60000u + 180000u);
    EXPECT_EQ(QVmgmtAgentThread::WaitFor(60), 3780000u);
    AgentAlertWaitOverrideMs = 2000;
    EXPECT_EQ(QVmgmtAgentThread::WaitFor(7), 2000u);
}

TEST_F(AlertThread, NothingQueuedWithinTheWaitGivesTheFirstAgentsYellowStateAlert)
{
    AgentAlertWaitOverrideMs = 2000;
    auto begin = std::chrono::steady_clock::now();
    // The recorder goes in front of the console agent, because only the first agent in the list is
    // asked for the Yellow State Alert.
    Make(10, true);
    ASSERT_TRUE(agentfixture::eventually([&] { return recorder_.yellows() >= 1; }, std::chrono::seconds(10)));
    EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(1900));
    EXPECT_TRUE(recorder_.alerts().empty());
}

TEST_F(AlertThread, DeliversOnlyTheKindsAnAgentTakes)
{
    Make();
    agentfixture::RecordingAgent busOnly;
    busOnly.AlertKinds = {AGENT_ALERT_BUS};
    {
        OxavMutexLock hold(agent_->alert_mutex());
        agent_->agents().push_back(&busOnly);
    }
    agent_->alert_queue().PushAgentAlert("summary\n", AGENT_ALERT_PATH_SUMMARY);
    agent_->alert_queue().PushAgentAlert("bus\n", AGENT_ALERT_BUS);
    agent_->agent_wake_up().Signal();
    std::vector<AgentQueuedAlert> all = Delivered(2);
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].text, "summary\n");
    EXPECT_EQ(all[1].text, "bus\n");
    // Delivered waited for recorder_ only; busOnly comes after it in the list and may get its
    // alert a moment later.
    ASSERT_TRUE(agentfixture::eventually([&] { return busOnly.alerts().size() == 1; }));
    EXPECT_EQ(busOnly.alerts()[0].text, "bus\n");
    // The agent must go before this function returns, since its list still points at the local
    // busOnly.
    Destroy();
}

// Memory exhaustion (16009, a debug entry the event log does not keep)
// ends the thread without its stopped flag, so the agent's destruction
// reports it and joins it; any other error ends the agent.
TEST_F(AlertThread, AnExceptionInADeliveryEndsTheThreadAsItsKindSays)
{
    struct Case {
        const char *what;
        std::function<void()> thrower;
        bool cleanup;   // 16035 and HOSTAGENT_EVENT_CLEANUP
        bool unstopped; // 16036 at destruction
    } cases[] = {
        {"memory", [] { throw std::bad_alloc(); }, false, true},
        {"another error", [] { throw std::runtime_error("broken"); }, true, false},
    };
    AgentThreadStopSeconds = 1;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A manual-reset event stays set until ResetEvent, so the wait below sees it even if the
        // thread set it earlier.
        HANDLE cleanup = CreateEventA(nullptr, TRUE, FALSE, AGENT_EVENT_CLEANUP_NAME);
        ASSERT_NE(cleanup, nullptr);
        // The log keeps the entries of the case before, so the search starts behind them.
        size_t before = agentevents::Texts().size();
        auto written = [&](const std::string &text) {
            std::vector<std::string> texts = agentevents::Texts();
            for (size_t i = before; i < texts.size(); ++i)
                if (texts[i] == text)
                    return true;
            return false;
        };
        std::atomic<bool> thrown{false};
        // Set before Make, which starts the alert thread that reads it.
        recorder_.onSend = [&] {
            thrown = true;
            c.thrower();
        };
        Make();
        agent_->alert_queue().PushAgentAlert("x\n", AGENT_ALERT_BUS);
        agent_->agent_wake_up().Signal();
        ASSERT_TRUE(agentfixture::eventually([&] { return thrown.load(); }));
        EXPECT_EQ(WaitForSingleObject(cleanup, c.cleanup ? 5000 : 200),
                  c.cleanup ? WAIT_OBJECT_0 : WAIT_TIMEOUT);
        // The report of an unstopped thread is written during destruction, so the log is searched
        // only after this.
        Destroy();
        EXPECT_EQ(
            written("Management Component: Error: Exiting, unrecoverable error. Shutting down the management "
                    "component because of an exception."),
            c.cleanup);
        EXPECT_EQ(written("Management Component: Error: Thread could not be stopped: QVmgmtAgentThread."),
                  c.unstopped);
        recorder_.onSend = nullptr;
        ResetEvent(cleanup);
        CloseHandle(cleanup);
    }
}

} // namespace

} // namespace agent_thread_test
