// The alert thread: queued alerts go to every agent that takes their kind,
// and a wait that runs out with nothing queued has the first agent send
// its Yellow State Alert.
#include "agent_fixture.h"

#include "agent_thread.h"

namespace agent_thread_test
{

namespace
{

class AlertThread : public agentfixture::AgentTest
{
};

TEST_F(AlertThread, WaitsTheHeartbeatPeriodAndThreeMinutes)
{
    EXPECT_EQ(QVmgmtAgentThread::WaitFor(7), 7u * 60000u + 180000u);
    EXPECT_EQ(QVmgmtAgentThread::WaitFor(60), 3780000u);
    AgentAlertWaitOverrideMs = 2000;
    EXPECT_EQ(QVmgmtAgentThread::WaitFor(7), 2000u);
}

TEST_F(AlertThread, NothingQueuedWithinTheWaitGivesTheFirstAgentsYellowStateAlert)
{
    AgentAlertWaitOverrideMs = 2000;
    auto begin = std::chrono::steady_clock::now();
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
    ASSERT_TRUE(agentfixture::eventually([&] { return busOnly.alerts().size() == 1; }));
    EXPECT_EQ(busOnly.alerts()[0].text, "bus\n");
    Destroy();
}

} // namespace

} // namespace agent_thread_test
