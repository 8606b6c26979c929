// Path selection on a three-path volume (slots 0, 1, 2 on three HBA ports):
// the policies' choices, the penalty classes and their saturation, the
// stream counter, the away-from-failed cost, the hold gate, the latency
// buckets and the policy-by-name command.
#include "objects_fixture.h"

#include "mpx_request.h"
#include "mpx_select.h"

QVTEST_ENVIRONMENT(new mpxfix::MpxEnv);

namespace mpx_select_test
{
namespace
{

using namespace objfix;

class SelectTest : public ObjectsTest
{
protected:
    void SetUp() override
    {
        ObjectsTest::SetUp();
        for (uint32_t i = 0; i < 3; i++) {
            MpxDevice *p = AddAlivePath(i);
            ASSERT_NE(p, nullptr);
            p->lower = reinterpret_cast<DsmZarvoDev *>(&fakeLower);
            slot[i] = p;
        }
        volume = slot[0]->vol;
        volume->failoverMode = MPX_FAILOVER_AA;
        request = MpPirp{};
        request.volume = volume;
        request.currentPath = volume->pseudo;
        request.rwMark = 1;
        request.rwOpcode = 1;
        request.readMark = 1;
        request.transferLength = 4096;
    }
    // One request through selection and the accounting at both ends.
    MpxDevice *Route(MpPirp &r)
    {
        MpxDevice *p = MpxSelectPath(&r);
        if (p != nullptr) {
            MpxIoStart(&r, p, volume);
            MpxIoDone(&r, p, volume, 1);
        }
        return p;
    }
    int SlotOf(MpxDevice *p) { return p == nullptr ? -1 : p->slot; }
    int fakeLower = 0;
    MpxDevice *slot[3] = {};
    MpxVol *volume = nullptr;
    MpPirp request{};
};

TEST_F(SelectTest, PoliciesChooseAsTheirCostsSay)
{
    struct Case {
        const char *what;
        uint32_t policy;
        int32_t position;
        std::vector<int> picks;
    } cases[] = {
        {"RoundRobin from position 1", MPX_POLICY_ROUND_ROBIN, 1, {2, 0, 1}},
        // Equal load: the largest rotation distance after the position costs least.
        {"Adaptive, equal load", MPX_POLICY_ADAPTIVE, 1, {0, 2, 1}},
        {"NoRedirect stays on the oldest path", MPX_POLICY_NO_REDIRECT, 2, {0, 0, 0}},
        {"Request: the lowest slot", MPX_POLICY_REQUEST, 2, {0, 0, 0}},
        {"Sticky stays at the position", MPX_POLICY_STICKY, 2, {2, 2, 2}},
    };
    for (const Case &c : cases) {
        volume->policy = c.policy;
        volume->position = c.position;
        std::vector<int> got;
        for (size_t i = 0; i < c.picks.size(); i++) {
            MpPirp r = request;
            got.push_back(SlotOf(Route(r)));
        }
        EXPECT_EQ(got, c.picks) << c.what;
    }
}

TEST_F(SelectTest, BusLoadSteersLeastIosAndAdaptive)
{
    slot[0]->bus->outstanding = 3;
    slot[1]->bus->outstanding = 1;
    slot[2]->bus->outstanding = 2;
    volume->policy = MPX_POLICY_LEAST_IOS;
    EXPECT_EQ(SlotOf(MpxSelectPath(&request)), 1);
    volume->policy = MPX_POLICY_ADAPTIVE;
    EXPECT_EQ(SlotOf(MpxSelectPath(&request)), 1);
    EXPECT_EQ(MpxCostAdaptive(slot[0], &request), 3 * 200 - (0 - volume->position + 64) % 64);
    slot[0]->bus->outstanding = slot[1]->bus->outstanding = slot[2]->bus->outstanding = 0;
    slot[2]->bus->outstandingBlocks[0] = 8;
    slot[1]->bus->outstandingBlocks[1] = 9;
    volume->policy = MPX_POLICY_LEAST_BLOCKS;
    EXPECT_EQ(SlotOf(MpxSelectPath(&request)), 0);
    slot[2]->bus->outstandingBlocks[0] = slot[1]->bus->outstandingBlocks[1] = 0;
}

TEST_F(SelectTest, PenaltyClassesOrderStandbyBeforeNonOptimizedBeforeDeferred)
{
    volume->policy = MPX_POLICY_REQUEST; // base cost slot + 1
    slot[0]->deferred = 1;
    slot[1]->standby = 1;
    slot[2]->deferred = 1;
    EXPECT_EQ(SlotOf(MpxSelectPath(&request)), 1) << "standby beats deferred";
    volume->failoverMode = MPX_FAILOVER_ALUA;
    slot[1]->accessState = 1; // standby and non-optimized
    slot[0]->deferred = 0;
    slot[0]->accessState = 1; // non-optimized only
    EXPECT_EQ(SlotOf(MpxSelectPath(&request)), 0);
    slot[0]->accessState = 0;
    EXPECT_EQ(SlotOf(MpxSelectPath(&request)), 0) << "a plain path beats every penalised one";
}

TEST_F(SelectTest, ASumPastTwoToTheSixtyThreeHoldsAtTheMaximumAndTheFirstSuchPathWins)
{
    volume->policy = MPX_POLICY_REQUEST;
    request.pinCurrent = 1;
    request.currentPath = slot[0];
    request.triedPaths = 1ull << 0; // the pinned path cannot take it
    slot[1]->deferred = slot[2]->deferred = 1;
    // Both cost base + pinned + deferred, past 2^63: held at the maximum,
    // and the first path in list order (the newest) stays chosen.
    EXPECT_EQ(SlotOf(MpxSelectPath(&request)), 2);
    slot[2]->standby = 1;
    EXPECT_EQ(SlotOf(MpxSelectPath(&request)), 2);
    request.attempts = 1; // the pin only holds a first attempt
    EXPECT_EQ(SlotOf(MpxSelectPath(&request)), 1);
}

TEST_F(SelectTest, StreamIoKeepsAStreamOnOnePathThenBalances)
{
    volume->policy = MPX_POLICY_STREAM_IO;
    ASSERT_EQ(volume->streamThreshold, 128u);
    volume->position = 1;
    volume->streamCounter = 0;
    int first = -1;
    for (int i = 1; i <= 127; i++) {
        MpPirp r = request;
        int s = SlotOf(Route(r));
        if (first < 0)
            first = s;
        ASSERT_EQ(s, first) << "request " << i;
        ASSERT_EQ(volume->streamCounter, (uint32_t)i);
    }
    EXPECT_EQ(first, 1);
    // The 128th resets the counter and is balanced by the adaptive cost,
    // which favours the slot furthest after the position.
    MpPirp r = request;
    EXPECT_EQ(SlotOf(Route(r)), 0);
    EXPECT_EQ(volume->streamCounter, 0u);
}

TEST_F(SelectTest, HoldIoRefusesReadsAndWritesOnly)
{
    volume->holdIo = 1;
    EXPECT_EQ(MpxSelectPath(&request), nullptr);
    MpPirp other = request;
    other.rwMark = 0;
    other.rwOpcode = 0;
    EXPECT_NE(MpxSelectPath(&other), nullptr);
    volume->holdIo = 0;
    volume->ready = 1; // the not-ready gate, on in the portable engine
    EXPECT_EQ(MpxSelectPath(&request), nullptr);
    mpxNotReadyGate = 0;
    EXPECT_NE(MpxSelectPath(&request), nullptr);
    mpxNotReadyGate = 1;
    volume->ready = 0;
}

TEST_F(SelectTest, EligibilityRulesAndMarking)
{
    volume->policy = MPX_POLICY_REQUEST;
    request.markSkipped = 1;
    slot[0]->dead = 1;
    request.triedPaths = 1ull << 1;
    EXPECT_EQ(SlotOf(MpxSelectPath(&request)), 2);
    EXPECT_EQ(slot[0]->marked, 1u);
    EXPECT_EQ(slot[1]->marked, 1u);
    EXPECT_EQ(slot[2]->marked, 0u);
    // A path where the request already finished is refused and not marked.
    slot[1]->marked = 0;
    request.triedPaths = 0;
    request.donePaths = 1ull << 1;
    request.deadPathAllowed = 1;
    EXPECT_EQ(SlotOf(MpxSelectPath(&request)), 0);
    EXPECT_EQ(slot[1]->marked, 0u);
    // A marked alive path is avoided when asked.
    slot[0]->dead = 0;
    request.donePaths = 0;
    request.markSkipped = 0;
    request.avoidMarked = 1;
    slot[0]->marked = 1;
    EXPECT_EQ(SlotOf(MpxSelectPath(&request)), 1);
    // AP volume: only the owner's paths on a first pass.
    slot[0]->marked = slot[1]->marked = 0;
    volume->failoverMode = MPX_FAILOVER_AP;
    volume->ownerKnown = 1;
    volume->owner = 1;
    slot[2]->controller = 1;
    EXPECT_EQ(SlotOf(MpxSelectPath(&request)), 2);
    volume->ownerKnown = 0;
    EXPECT_EQ(MpxSelectPath(&request), nullptr);
    request.secondPass = 1;
    EXPECT_EQ(SlotOf(MpxSelectPath(&request)), 0);
    // BasicFailover keeps reads and writes on the designated paths.
    volume->failoverMode = MPX_FAILOVER_AA;
    volume->policy = MPX_POLICY_BASIC_FAILOVER;
    slot[1]->designated = 1;
    EXPECT_EQ(SlotOf(MpxSelectPath(&request)), 1);
    slot[1]->designated = 0;
}

TEST_F(SelectTest, AwayFromFailedCostsWhatThePathSharesWithTheFailedOne)
{
    // F on FRAME1 through HBA 1; candidates on other frames and ports.
    MpxDevice *failed = slot[0];
    MpxDevice *nothing = Add(7, 10, Inq("FRAME2", 7), 2);
    MpxDevice *frameOnly = Add(8, 11, Inq("FRAME1", 8), 3);
    MpxDevice *allButSerial = Add(1, 12, Inq("FRAME3", 9), 4);
    ASSERT_NE(allButSerial, nullptr);
    memset(failed->port->key.identity, 0x11, 16);
    memset(nothing->port->key.identity, 0x22, 16);
    memset(frameOnly->port->key.identity, 0x33, 16);
    memcpy(allButSerial->port->key.identity, failed->port->key.identity, 16);
    ASSERT_EQ(failed->bus->hbaPortNumber, allButSerial->bus->hbaPortNumber);
    request.failedPath = failed;
    EXPECT_EQ(MpxCostAwayFromFailed(nothing, &request), 0);
    EXPECT_EQ(MpxCostAwayFromFailed(frameOnly, &request), 65536);
    EXPECT_EQ(MpxCostAwayFromFailed(allButSerial, &request), 131071);
    // A same-path retry: the failed path wins, penalties cancelled.
    request.sameRetry = 1;
    EXPECT_EQ(MpxCostAwayFromFailed(nothing, &request), MPX_PENALTY_DEFERRED);
    EXPECT_EQ(MpxCostAwayFromFailed(failed, &request), 0);
    // A retried request without a READ/WRITE CDB is costed away from F.
    volume->policy = MPX_POLICY_REQUEST;
    request.sameRetry = 0;
    request.rwOpcode = 0;
    slot[1]->port->key.identity[0] = failed->port->key.identity[0];
    EXPECT_EQ(SlotOf(MpxSelectPath(&request)), 2);
    // With a READ/WRITE opcode it is load-balanced by the policy instead.
    request.rwOpcode = 1;
    EXPECT_EQ(SlotOf(MpxSelectPath(&request)), 0);
}

TEST_F(SelectTest, ALatencyEqualToABoundCountsInTheBucketBelow)
{
    uint64_t saved[MPX_LATENCY_BUCKETS];
    memcpy(saved, mpxLatencyBounds, sizeof saved);
    // Bounds far above the latency except B0 = 0: bucket 1.
    for (int b = 1; b < 15; b++)
        mpxLatencyBounds[b] = ~0ull - 1;
    request.startTime = 1;
    MpxDevice *p = MpxSelectPath(&request);
    ASSERT_NE(p, nullptr);
    EXPECT_NE(MpxIoStart(&request, p, volume), 0);
    request.pathStartTime -= 1000; // a latency of at least 1000 ticks
    MpxIoDone(&request, p, volume, 1);
    EXPECT_EQ(p->perf.count[0][1], 1u);
    EXPECT_EQ(p->perf.blocks[0], 8u);
    EXPECT_GE(p->perf.minLatency[0], 0);
    EXPECT_EQ(p->completed, 1);
    EXPECT_EQ(p->outstanding, 0);
    EXPECT_EQ(p->bus->outstanding, 0);
    EXPECT_EQ(p->bus->outstandingBlocks[0], 0);
    // A latency equal to a bound stays below it.
    mpxLatencyBounds[0] = 5;
    mpxLatencyBounds[1] = 7;
    EXPECT_EQ(MpxLatencyBucket(7), 1u);
    EXPECT_EQ(MpxLatencyBucket(8), 2u);
    EXPECT_EQ(MpxLatencyBucket(5), 0u);
    memcpy(mpxLatencyBounds, saved, sizeof saved);
    EXPECT_EQ(MpxLatencyBucket(3), 2u);
    EXPECT_EQ(MpxLatencyBucket(16384), 15u);
    // A failure counts an error of its class.
    MpxIoStart(&request, p, volume);
    MpxIoDone(&request, p, volume, 0);
    EXPECT_EQ(p->perf.failed[0], 1u);
    EXPECT_EQ(p->completed, 1);
}

TEST_F(SelectTest, PolicyByNameSetsEveryVolumeOfTheModule)
{
    MpxLamPolicyBlock block{};
    strcpy(block.lamName, "nosuchlam");
    block.policy = MPX_POLICY_ROUND_ROBIN;
    EXPECT_EQ(MpxSetLamPolicy(&block, sizeof block), 0x8190u);
    EXPECT_EQ(lam->defaultPolicy, -1);
    EXPECT_EQ(MpxSetLamPolicy(&block, 67), 0x8140u);
    EXPECT_EQ(MpxSetLamPolicy(nullptr, sizeof block), 0x8140u);

    strcpy(block.lamName, "testlam");
    EXPECT_EQ(MpxSetLamPolicy(&block, sizeof block), 0u);
    EXPECT_EQ(volume->policy, MPX_POLICY_ROUND_ROBIN);
    EXPECT_EQ(lam->defaultPolicy, (int32_t)MPX_POLICY_ROUND_ROBIN);
    EXPECT_TRUE(LogHas("set to Policy RoundRobin"));

    // A number the table does not name is stored as the module's default,
    // refused for the volumes, and printed as a number.
    block.policy = 12;
    EXPECT_EQ(MpxSetLamPolicy(&block, sizeof block), 0u);
    EXPECT_EQ(lam->defaultPolicy, 12);
    EXPECT_EQ(volume->policy, MPX_POLICY_ROUND_ROBIN);
    EXPECT_TRUE(LogHas("Failed to set Volume " + std::string(volume->idName) + " Policy to 12"));
    // Selection under such a policy falls back to the default cost.
    volume->policy = 12;
    EXPECT_EQ(SlotOf(MpxSelectPath(&request)), 0);
}

TEST(PolicyText, NamesOfTheTableAndOfTheOldestFamilies)
{
    char text[MPX_POLICY_NAME_BYTES];
    MpxPolicyText(0, 0, text, sizeof text);
    EXPECT_STREQ(text, "KaldOpt");
    MpxPolicyText(0, 1, text, sizeof text);
    EXPECT_STREQ(text, "VORTOpt");
    MpxPolicyText(0, 10, text, sizeof text);
    EXPECT_STREQ(text, "ADaptive");
    MpxPolicyText(7, 0, text, sizeof text);
    EXPECT_STREQ(text, "BasicFailover");
    MpxPolicyText(4000000000u, 0, text, sizeof text);
    EXPECT_STREQ(text, "4000000000");
}

} // namespace
} // namespace mpx_select_test
