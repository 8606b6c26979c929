// The event queue's push: a time-out marker wakes the monitor thread only
// when events wait, an event is appended unseen without waking it; the
// alert queue keeps alerts in order until cleared.
#include "agent_fixture.h"

#include "agent_queues.h"

#include <errno.h>

namespace agent_queues_test
{

namespace
{

// Both queues are tested without an agent, on mutexes and a condition variable the test makes
// itself, so no monitor or alert thread takes entries or signals away. The tests push and clear
// with the mutex free and hold it only while they look at entries().
TEST(AgentEventQueue, ATimeOutMarkerWakesTheMonitorsOnlyWhenEventsWait)
{
    struct Case {
        const char *what;
        std::vector<int32_t> markers;
        int wait; // the next wait's result
        size_t queued;
    } cases[] = {
        {"a marker on an empty queue", {3}, ETIMEDOUT, 0},
        {"an event alone", {0}, ETIMEDOUT, 1},
        {"an event, then a marker", {0, 3}, 0, 1},
        {"two events, then a marker", {0, 0, 3}, 0, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        OxavMutex eventMutex;
        OxavCondVar wakeUp;
        AgentEventQueue queue(eventMutex, wakeUp);
        for (int32_t marker : c.markers)
            EXPECT_TRUE(queue.PushAgentEvent(agentfixture::record(2), marker));
        // The push came before this wait, on the same thread, so a result of 0 shows that the
        // signal is kept for the next wait. For the markers {0, 3} one record is queued and the
        // wait succeeds; for {0} the record is queued but the wait runs out.
        EXPECT_EQ(wakeUp.TimedWait(50), c.wait);
        EXPECT_EQ(queue.Count(), c.queued);
        OxavMutexLock hold(eventMutex);
        for (const AgentQueuedEvent &e : queue.entries()) {
            EXPECT_EQ(e.seenBy, 0);
            EXPECT_EQ(e.seenCount, 0);
            EXPECT_EQ(e.record.code, 2u);
        }
    }
}

TEST(AgentAlertQueue, KeepsAlertsInOrderUntilCleared)
{
    OxavMutex alertMutex;
    AgentAlertQueue queue(alertMutex);
    EXPECT_TRUE(queue.PushAgentAlert("one\n", AGENT_ALERT_PATH_SUMMARY));
    EXPECT_TRUE(queue.PushAgentAlert("two\n", AGENT_ALERT_BUS));
    {
        // The inner scope gives the mutex back before ClearAgentAlerts is called.
        OxavMutexLock hold(alertMutex);
        ASSERT_EQ(queue.entries().size(), 2u);
        EXPECT_EQ(queue.entries().front().text, "one\n");
        EXPECT_EQ(queue.entries().back().kind, AGENT_ALERT_BUS);
    }
    queue.ClearAgentAlerts();
    OxavMutexLock hold(alertMutex);
    EXPECT_TRUE(queue.entries().empty());
}

TEST(AgentAlertName, NamesTheThreeKinds)
{
    EXPECT_STREQ(AgentAlertName(0), "path_summary_alert");
    EXPECT_STREQ(AgentAlertName(1), "bus_alert");
    EXPECT_STREQ(AgentAlertName(2), "pmi_alert");
    // An unknown kind gives null, so a caller must check the name before using it as a string.
    EXPECT_EQ(AgentAlertName(3), nullptr);
}

} // namespace

} // namespace agent_queues_test
