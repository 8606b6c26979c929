// The detail of each event text by its code: the path, volume, bus and
// latency rules with this tree's driver texts and the edge cases (a field
// whose marker is missing is empty, a detail is cut at 127 characters),
// codes the agent does not keep dropped; and the hand-over of a record to
// the agent's queue.
#include "agent_fixture.h"

#include "event_records.h"

#include <string.h>

namespace event_records_test
{

namespace
{

TEST(ParseDriverEventText, CutsEachCodesDetail)
{
    struct Case {
        uint32_t code;
        std::string text;
        bool kept;
        std::string detail;
    } cases[] = {
        {2, "Path Bus 3 Tgt T5 Lun 12 to ARR7 is dead", true, "BUSID=3 TGTID=T5 LUNID=12 ARRAYID=ARR7"},
        {32, "All paths to vol 7 are dead", true, "Vol ID vol 7"},
        {64, "Not all paths to vol 7 are dead", true, "Vol ID vol 7"},
        {128, "Bus 2 to array ARR7 port P0 is dead", true, "BUSID 2 ARRAYID array ARR7 PORTID P0"},
        {0x80000, "Path latency is high", true, ""},
        {0x80000, "Latency Threshold exceeded by 250 ms on path 3", true, "250 ms on path 3"},
        // This tree's driver texts.
        {2, "Path 6000QRT0001 to QRT_LUN_3 is dead", true, "BUSID= TGTID= LUNID= ARRAYID="},
        {4, "Path 6000QRT0001 to QRT_LUN_3 is alive.", true, "BUSID= TGTID= LUNID= ARRAYID="},
        {32, "All paths to volume QRT_LUN_3 are dead.", true, "Vol ID volume QRT_LUN_3"},
        {64, "Not all paths to volume QRT_LUN_3 are dead.", true, "Vol ID volume QRT_LUN_3"},
        {128, "Bus 1 to QRT 4711 port A0 is dead.", true, "BUSID 1 ARRAYID QRT 4711 PORTID A0"},
        {0x100000, "Bus 1 to QRT 4711 port A0 is alive.", true, "BUSID 1 ARRAYID QRT 4711 PORTID A0"},
        {0x40000000, "Path Bus 1 Tgt 0 Lun 2 to QRT is set to standby", true,
         "BUSID=1 TGTID=0 LUNID=2 ARRAYID=QRT"},
        // Fields the pattern or the markers do not reach stay empty.
        {2, "Path Bus 3 Tgt T5", true, "BUSID=3 TGTID=T5 LUNID= ARRAYID="},
        {32, "volume 7 is dead", true, "Vol ID "},
        {0x100000, "Bus 4 is alive", true, "BUSID 4 is alive ARRAYID  PORTID "},
        // Codes the path monitor accepts but the agent never queues.
        {8, "Volume 7 is dead.", false, ""},
        {16, "Volume 7 is alive.", false, ""},
        {1024, "x", false, ""},
        {4096, "x", false, ""},
        {0x4000, "x", false, ""},
        {0xbeefbad, "INDEX 3 exists", false, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        AgentEventRecord r = agentfixture::record(c.code);
        EXPECT_EQ(ParseDriverEventText(c.text.c_str(), &r), c.kept);
        if (c.kept) {
            EXPECT_EQ(std::string(r.detail), c.detail);
        }
        EXPECT_EQ(r.code, c.code);
    }
}

TEST(ParseDriverEventText, CutsALongDetailAt127Characters)
{
    std::string text = "Latency Threshold exceeded by " + std::string(300, 'x');
    AgentEventRecord r = agentfixture::record(0x80000);
    ASSERT_TRUE(ParseDriverEventText(text.c_str(), &r));
    EXPECT_EQ(std::string(r.detail), std::string(127, 'x'));
}

class QueueAgentEventTest : public agentfixture::AgentTest
{
};

TEST_F(QueueAgentEventTest, AHandedOverEventWaitsForTheNextRound)
{
    Make();
    AgentEventRecord r = agentfixture::record(0x80000);
    ASSERT_TRUE(ParseDriverEventText("Path latency is high", &r));
    {
        AgentMutexHold hold(AgentLock);
        AgentPointer = agent_.get();
        QueueAgentEvent(&r, AGENT_MARKER_EVENT);
    }
    ASSERT_EQ(agent_->event_queue().Count(), 1u) << "queued";
    EXPECT_FALSE(AgentMonitorRound(*agent_)) << "no monitor takes a latency event";
    EXPECT_EQ(agent_->event_queue().Count(), 0u) << "seen by every monitor, so dropped";
}

TEST_F(QueueAgentEventTest, APerformanceCycleHandsItsIndexToThePmiMonitor)
{
    Make();
    {
        AgentMutexHold hold(AgentLock);
        AgentPointer = agent_.get();
    }
    AgentHandOverPerfIndex(42);
    OxavMutexLock hold(agent_->event_mutex());
    ASSERT_EQ(agent_->event_queue().entries().size(), 1u);
    const AgentEventRecord &got = agent_->event_queue().entries().front().record;
    EXPECT_EQ(got.code, 0xbeefbadu);
    EXPECT_STREQ(got.detail, "INDEX 42 exists");
}

} // namespace

} // namespace event_records_test
