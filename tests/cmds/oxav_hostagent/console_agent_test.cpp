// The console agent: with no socket handler an alert is not sent and the
// alert thread empties its queue all the same; a registered socket thread
// runs from construction, its attached handler gets each alert by name and
// the Yellow State Alert, and destruction ends and joins it.
#include "agent_fixture.h"

#include "console_agent.h"

#include <atomic>

namespace console_agent_test
{

namespace
{

// The console agent is driven from both ends of its socket thread hook: the thread bodies below
// take the place of the remote side, and the operations in kOps record each request in g_handler.
// A body has to be registered before an agent is constructed, as construction starts it;
// destruction makes StopRequested true and waits for the body to return. The handler is reached
// from the alert thread as well as the test's own, so its fields are used under its mutex.
struct FakeHandler {
    std::mutex mutex;
    std::vector<std::pair<std::string, std::string>> sent; // (name, text)
    int yellows = 0;
    int closes = 0;
};
FakeHandler g_handler;
// These counters are atomic because the socket thread raises them while the test reads them.
std::atomic<int> g_bodies{0};
std::atomic<int> g_bodiesEnded{0};

// The entries are positional: send an alert, send the Yellow State Alert, close the connections.
// Each gets back the pointer given to AttachSocketHandler.
const ConsoleSocketHandlerOps kOps = {
    [](void *h, const char *text, const char *name) {
        auto *f = static_cast<FakeHandler *>(h);
        std::lock_guard<std::mutex> hold(f->mutex);
        f->sent.emplace_back(name, text);
        return true;
    },
    [](void *h) {
        auto *f = static_cast<FakeHandler *>(h);
        std::lock_guard<std::mutex> hold(f->mutex);
        ++f->yellows;
        return true;
    },
    [](void *h) {
        auto *f = static_cast<FakeHandler *>(h);
        std::lock_guard<std::mutex> hold(f->mutex);
        ++f->closes;
    },
};

// Serves until asked to stop, as the remote side's socket thread does.
void socket_body(QVmgmtConsoleAgent *agent)
{
    ++g_bodies;
    // Until this call the agent has no handler and its sends return false, although the thread
    // already runs.
    agent->AttachSocketHandler(&kOps, &g_handler);
    while (!agent->StopRequested())
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    agent->DetachSocketHandler();
    ++g_bodiesEnded;
}

// Ends a while after it was asked to.
void late_body(QVmgmtConsoleAgent *agent)
{
    while (!agent->StopRequested())
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Longer than the one-second stop bound its test sets, so the bound has to run out first.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    agent->DetachSocketHandler();
    ++g_bodiesEnded;
}

class ConsoleAgent : public agentfixture::AgentTest
{
protected:
    void TearDown() override
    {
        // The base class destroys the agent and so joins its thread; resetting the counter earlier
        // would let a body that ends late raise it again.
        AgentTest::TearDown();
        RegisterConsoleSocketThread(nullptr);
        g_bodiesEnded = 0;
    }
};

TEST_F(ConsoleAgent, WithoutASocketHandlerAlertsAreDroppedAndTheQueueEmptied)
{
    QVmgmtConsoleAgent alone(49501, 10);
    EXPECT_EQ(alone.AlertKinds, (std::vector<int32_t>{0, 1, 2}));
    EXPECT_TRUE(alone.Finished()) << "no socket thread to wait for";
    EXPECT_FALSE(alone.SendAlert({"<a/>\n", AGENT_ALERT_PATH_SUMMARY}));
    EXPECT_FALSE(alone.SendYellowStateAlert());

    Make();
    ASSERT_TRUE(agent_->alert_queue().PushAgentAlert("<a/>\n", AGENT_ALERT_BUS));
    agent_->agent_wake_up().Signal();
    // A failed send is not retried: the alert leaves the queue although the console agent could
    // not deliver it.
    EXPECT_TRUE(agentfixture::eventually([&] {
        OxavMutexLock hold(agent_->alert_mutex());
        return agent_->alert_queue().entries().empty();
    }));
    EXPECT_EQ(Delivered(1).size(), 1u) << "the other agents still got it";
}

TEST_F(ConsoleAgent, ARegisteredSocketThreadGetsEachAlertByNameAndIsJoined)
{
    RegisterConsoleSocketThread(socket_body);
    Make();
    QVmgmtConsoleAgent &console = agent_->console_agent();
    ASSERT_TRUE(agentfixture::eventually([] { return g_bodies == 1; }));
    EXPECT_FALSE(console.Finished());
    EXPECT_EQ(console.port(), 49500);
    EXPECT_EQ(console.interval(), 10);
    // Polled, because the body counts itself in g_bodies before it attaches the handler.
    ASSERT_TRUE(agentfixture::eventually([&] { return console.SendYellowStateAlert(); }));
    // AgentAlertName has no name for kind 7, so nothing reaches the handler and the PMI alert
    // below is the only one in `sent`.
    EXPECT_FALSE(console.SendAlert({"<x/>\n", 7})) << "a kind without a name";
    ASSERT_TRUE(agent_->alert_queue().PushAgentAlert("<p/>\n", AGENT_ALERT_PMI));
    agent_->agent_wake_up().Signal();
    ASSERT_TRUE(agentfixture::eventually([] {
        std::lock_guard<std::mutex> hold(g_handler.mutex);
        return !g_handler.sent.empty();
    }));
    {
        std::lock_guard<std::mutex> hold(g_handler.mutex);
        ASSERT_EQ(g_handler.sent.size(), 1u);
        EXPECT_EQ(g_handler.sent[0].first, "pmi_alert");
        EXPECT_EQ(g_handler.sent[0].second, "<p/>\n");
        EXPECT_GE(g_handler.yellows, 1);
    }
    Destroy();
    // Read without polling: the body raises the counter as its last step, so 1 here means that
    // Destroy waited for it.
    EXPECT_EQ(g_bodiesEnded, 1) << "joined before the agent went";
    std::lock_guard<std::mutex> hold(g_handler.mutex);
    EXPECT_EQ(g_handler.closes, 1) << "the connections were asked to close";
}

TEST_F(ConsoleAgent, ASocketThreadThatOutlivesItsBoundIsReportedAndStillJoined)
{
    RegisterConsoleSocketThread(late_body);
    AgentThreadStopSeconds = 1;
    // Built without Make, so only this agent's thread is stopped under the short bound.
    auto console = std::make_unique<QVmgmtConsoleAgent>(49502, 10);
    console.reset();
    EXPECT_EQ(g_bodiesEnded, 1) << "its thread returned before the agent was freed";
    bool reported = false;
    // The time-out is logged under the socket thread's own name, which tells it from the alert
    // thread's report.
    for (const std::string &t : agentevents::Texts())
        reported = reported || t == "Management Component: Error: Thread could not be stopped: "
                                    "QVmgmtMgrCmdHandlerThread.";
    EXPECT_TRUE(reported);
}

} // namespace

} // namespace console_agent_test
