// Auto-standby on a volume served by two frames of a federation (paths a0,
// a1 on FRAME1, b on FRAME2): the preferred frame by minimum latency and
// threshold, the I/Os-per-failure standby with its aging and manual reset,
// and the latency monitor's highs.
#include "objects_fixture.h"

#include "daemon.h"
#include "dsm_pirp.h"
#include "dsm_zarvodev.h"
#include "mpx_interpret.h"
#include "mpx_iocmd_control.h"
#include "mpx_iocmd_settings.h"
#include "mpx_request.h"
#include "mpx_standby.h"
#include "oxav_mpapi/mpx_records.h"

// Drives the three reasons for watching a path's speed and errors: proximity standby between two
// frames, standby after repeated failures, and logging of new latency highs. Tests feed latencies
// or failure counts straight into the engine's objects, trigger the decision by a direct call or a
// control command, and then check standby, standbyReason and the log. The engine settings are
// global, so the fixture saves them in SetUp and puts them back in TearDown. Checks and samples
// that run under the volume's lock take it in the test itself.
QVTEST_ENVIRONMENT(new mpxfix::MpxEnv);

namespace mpx_standby_test
{
namespace
{

using namespace objfix;

// Performance-counter ticks of a latency in microseconds.
int64_t Ticks(int64_t microseconds)
{
    LARGE_INTEGER frequency;
    KeQueryPerformanceCounter(&frequency);
    // With a counter of 10000000 ticks per second, 300 microseconds give 300 * 10000000 / 1000000
    // = 3000 ticks. Multiplying first keeps the precision that dividing the frequency first could
    // lose.
    return microseconds * frequency.QuadPart / 1000000;
}

class StandbyTest : public ObjectsTest
{
protected:
    void SetUp() override
    {
        ObjectsTest::SetUp();
        a0 = Add(1, 0, Inq("FRAME1", 1), 1);
        a1 = Add(2, 0, Inq("FRAME1", 2), 1);
        b = Add(3, 0, Inq("FRAME2", 3), 1);
        ASSERT_NE(b, nullptr);
        for (MpxDevice *p : {a0, a1, b})
            p->dead = 0;
        volume = a0->vol;
        federation = volume->federation;
        // Choosing a preferred frame needs two frames to compare, so the tests are pointless
        // unless both ended up in the same federation.
        ASSERT_EQ(federation->frameCount, 2u);
        ASSERT_EQ(b->stsys->federation, federation);
        // Both module flags are on from the start; a test that wants the federation reset switches
        // proxEnabled off again.
        lam->proxCapable = 1;
        lam->proxEnabled = 1;
        saved = mpxExtSettings;
    }
    void TearDown() override
    {
        mpxExtSettings = saved;
        ObjectsTest::TearDown();
    }
    // Native device records for the paths, so that their mode changes are logged.
    void WithDevices()
    {
        for (MpxDevice *p : {a0, a1, b})
            p->lower = DsmZarvoDevOpen(&p->devId);
    }
    // Pairs with WithDevices. The pointers are cleared so that nothing later reaches a released
    // record.
    void WithoutDevices()
    {
        for (MpxDevice *p : {a0, a1, b}) {
            DsmZarvoDevRelease(p->lower);
            p->lower = nullptr;
        }
    }
    // Standby for another reason does not count. The result is 0 or 1, so calls can be added up to
    // count the paths in proximity standby.
    uint32_t Prox(MpxDevice *p) { return p->standby && p->standbyReason == MPX_STANDBY_PROX; }
    MpxDevice *a0 = nullptr, *a1 = nullptr, *b = nullptr;
    MpxVol *volume = nullptr;
    MpxFederation *federation = nullptr;
    MpxExtSettings saved{};
};

// ---- proximity ------------------------------------------------------------------------------------

struct FrameCase {
    const char *name;
    int64_t first, second; // minimum latencies in microseconds, -1 unmeasured
    uint32_t threshold;
    const char *preferred; // serial, or null for none
};

// In the first three rows the frames differ by 700 microseconds: that exceeds a threshold of 500,
// so the faster one is preferred, but not one of 800, so none is. When one frame is unmeasured,
// the measured one is preferred with no difference to compare.
const FrameCase kFrameCases[] = {
    {"FasterFirstFrameIsPreferred", 300, 1000, 500, "FRAME1"},
    {"FasterSecondFrameIsPreferred", 1000, 300, 500, "FRAME2"},
    {"DifferenceWithinThresholdChoosesNone", 300, 1000, 800, nullptr},
    {"UnmeasuredFrameIsNeverPreferred", -1, 1000, 500, "FRAME2"},
    {"UnmeasuredSecondFrameIsNeverPreferred", 1000, -1, 500, "FRAME1"},
};

class FrameTest : public StandbyTest, public ::testing::WithParamInterface<FrameCase>
{
};

TEST_P(FrameTest, PreferredFrameByLatency)
{
    const FrameCase &c = GetParam();
    // The -1 mark bypasses Ticks, which would scale it: at 10000000 ticks per second it would
    // become -10.
    a0->stsys->minLatency = c.first < 0 ? -1 : Ticks(c.first);
    b->stsys->minLatency = c.second < 0 ? -1 : Ticks(c.second);
    lam->proxThreshold = c.threshold;
    WithDevices();
    // Command 114 operation 0 for the module, forced.
    MpxProxAutoStandby block{};
    block.operation = 0;
    std::strcpy(block.federationName, "testlam");
    block.threshold = 1;
    ASSERT_EQ(MpxIocmdSetProxAutoStandby(&block, sizeof block), 0u);
    // Released before the checks, so that neither the early return nor a failing ASSERT below can
    // skip it.
    WithoutDevices();
    if (c.preferred == nullptr) {
        EXPECT_EQ(federation->preferredFrame, nullptr);
        EXPECT_EQ(Prox(a0) + Prox(a1) + Prox(b), 0u);
        return;
    }
    ASSERT_NE(federation->preferredFrame, nullptr);
    EXPECT_STREQ(federation->preferredFrame->serial, c.preferred);
    bool firstPreferred = std::strcmp(c.preferred, "FRAME1") == 0;
    // The paths of a frame move together: if FRAME1 is preferred, a0 and a1 stay active and b goes
    // to standby; if FRAME2 is, the other way round.
    EXPECT_EQ(Prox(a0), firstPreferred ? 0u : 1u);
    EXPECT_EQ(Prox(a1), firstPreferred ? 0u : 1u);
    EXPECT_EQ(Prox(b), firstPreferred ? 1u : 0u);
    std::string other = firstPreferred ? "FRAME2" : "FRAME1";
    EXPECT_TRUE(LogHas("Paths to non-preferred TESTFRAME ID " + other + " set to asb:prox"))
        << QvkDebugLogText();
    EXPECT_TRUE(LogHas("to TESTFRAME ID " + other + " is set to asb:prox from active by config."));
    EXPECT_TRUE(LogHas("Preferred TESTFRAME ID is " + std::string(c.preferred)));
}

INSTANTIATE_TEST_SUITE_P(Frames, FrameTest, ::testing::ValuesIn(kFrameCases),
                         [](const ::testing::TestParamInfo<FrameCase> &i) {
                             // The case name becomes the test's suffix. googletest takes only
                             // letters, digits and underscores there and needs each name to be
                             // unique.
                             return std::string(i.param.name);
                         });

TEST_F(StandbyTest, ResetReturnsTheOtherFramesPathsToActive)
{
    a0->stsys->minLatency = Ticks(300);
    b->stsys->minLatency = Ticks(1000);
    lam->proxThreshold = 500;
    // FRAME1 is faster by 1000 - 300 = 700 microseconds, above the threshold of 500, so b on
    // FRAME2 goes to standby.
    MpxSetPreferredFrame(federation, 1, 1);
    ASSERT_EQ(Prox(b), 1u);
    // A module whose proximity is switched off resets the federation.
    lam->proxEnabled = 0;
    // The operation stays 0, the same command that chooses a frame in FrameTest; with proxEnabled
    // off it clears the choice instead.
    MpxProxAutoStandby block{};
    std::strcpy(block.federationName, "testlam");
    ASSERT_EQ(MpxIocmdSetProxAutoStandby(&block, sizeof block), 0u);
    EXPECT_EQ(federation->preferredFrame, nullptr);
    EXPECT_EQ(Prox(b), 0u);
    // Another module's name changes nothing.
    lam->proxEnabled = 1;
    // Proximity is on again here, so a preferred frame that is still null shows that the command
    // went by the name and left testlam alone.
    std::strcpy(block.federationName, "other");
    ASSERT_EQ(MpxIocmdSetProxAutoStandby(&block, sizeof block), 0u);
    EXPECT_EQ(federation->preferredFrame, nullptr);
}

TEST_F(StandbyTest, ResettingMinimumLatencyForgetsEveryFrame)
{
    a0->stsys->minLatency = 5;
    b->stsys->minLatency = 7;
    MpxProxAutoStandby block{};
    block.operation = MP_PROX_RESET_MIN_LATENCY;
    ASSERT_EQ(MpxIocmdSetProxAutoStandby(&block, sizeof block), 0u);
    // The frames return to -1, the mark of an unmeasured frame, and not to 0.
    EXPECT_EQ(a0->stsys->minLatency, -1);
    EXPECT_EQ(b->stsys->minLatency, -1);
    // An operation outside the known ones is refused with an error code, not ignored.
    block.operation = 4;
    EXPECT_EQ(MpxIocmdSetProxAutoStandby(&block, sizeof block), 0x8150u);
}

// ---- I/Os per failure -----------------------------------------------------------------------------

struct IopfCase {
    const char *name;
    uint64_t counts[4]; // the I/O counts of four failures
    uint32_t standby;
};

// What counts is the span from the first to the fourth failure, set against the limit of 18000
// used below: 110 - 100 = 10 leads to standby, 103 - 100 = 3 is too short, and 30000 - 100 = 29900
// is too long.
const IopfCase kIopfCases[] = {
    {"FourFailuresOverTenIos", {100, 103, 106, 110}, 1},
    {"FourFailuresWithinThreeIos", {100, 101, 102, 103}, 0},
    {"FourFailuresBeyondTheLimit", {100, 10000, 20000, 30000}, 0},
};

class IopfTest : public StandbyTest, public ::testing::WithParamInterface<IopfCase>
{
};

TEST_P(IopfTest, StandbyAfterFourFailures)
{
    const IopfCase &c = GetParam();
    mpxExtSettings.iopfLimit = 18000;
    for (uint64_t count : c.counts)
        MpxRecordIopfFailure(a0, count, nullptr, 1, nullptr);
    // The check can change the path's standby state, so it runs with the volume's lock held;
    // recording the failures above does not take it.
    ZarvoPlatformLock(&volume->volLock);
    MpxIopfCheck(a0);
    ZarvoPlatformUnlock(&volume->volLock);
    EXPECT_EQ(a0->standby, c.standby);
    if (c.standby) {
        EXPECT_EQ(a0->standbyReason, MPX_STANDBY_IOPF);
        EXPECT_TRUE(LogHas("moved to iopf with following error sequence")) << QvkDebugLogText();
    }
}

INSTANTIATE_TEST_SUITE_P(Windows, IopfTest, ::testing::ValuesIn(kIopfCases),
                         [](const ::testing::TestParamInfo<IopfCase> &i) {
                             return std::string(i.param.name);
                         });

TEST_F(StandbyTest, TheWindowKeepsTheLastFourFailures)
{
    for (uint64_t count = 1; count <= 6; count++)
        MpxRecordIopfFailure(a0, count, nullptr, 1, nullptr);
    // Six failures leave the last four, 3 to 6, with the oldest at index 0 and the newest at index
    // 3.
    EXPECT_EQ(a0->iopfWindow, 4u);
    EXPECT_EQ(a0->iopf[0].instance, 3u);
    EXPECT_EQ(a0->iopf[3].instance, 6u);
    EXPECT_EQ(a0->iopf[3].type, MPX_IOPF_TEST_FAILURE);
}

TEST_F(StandbyTest, FailedTestsCountTowardsStandbyOnlyWhileOnAndUnmarked)
{
    mpxExtSettings.iopfStandby = 1;
    // All three results advance ioCounter, but only the first, an unmarked failure, enters the
    // window. With the setting off, not even the counter moves.
    MpxIopfTestResult(a0, 0, 0);
    MpxIopfTestResult(a0, 1, 0);
    MpxIopfTestResult(a0, 0, 1); // marked not to count
    EXPECT_EQ(a0->ioCounter, 3u);
    EXPECT_EQ(a0->iopfWindow, 1u);
    mpxExtSettings.iopfStandby = 0;
    MpxIopfTestResult(a0, 0, 0);
    EXPECT_EQ(a0->ioCounter, 3u);
}

TEST_F(StandbyTest, IopfEndsByAgingAndByCommand)
{
    WithDevices();
    mpxExtSettings.iopfAging = 1;
    // Counts 10 to 40 span 30 I/Os, enough for standby. Two paths are used so that one can end by
    // aging and the other by command.
    for (MpxDevice *p : {a0, b}) {
        for (uint64_t count : {10, 20, 30, 40})
            MpxRecordIopfFailure(p, count, nullptr, 1, nullptr);
        ZarvoPlatformLock(&volume->volLock);
        MpxIopfCheck(p);
        ZarvoPlatformUnlock(&volume->volLock);
        ASSERT_EQ(p->standbyReason, MPX_STANDBY_IOPF);
    }
    // A second later the periodic check ends it.
    EXPECT_TRUE(Eventually([&] {
        // Aging is applied by the check itself, so each poll has to call it. The lock is taken
        // afresh for each try and is not held while waiting.
        ZarvoPlatformLock(&volume->volLock);
        MpxIopfCheck(a0);
        ZarvoPlatformUnlock(&volume->volLock);
        return a0->standby == 0;
    }));
    // The window is emptied too, so the old failures cannot send the path straight back to
    // standby.
    EXPECT_EQ(a0->iopfWindow, 0u);
    EXPECT_TRUE(LogHas("is set to active from asb:iopf by aging.")) << QvkDebugLogText();
    // The command returns the other one at once.
    MpxProxAutoStandby block{};
    // Only a0 was checked again above, so b is still in standby for its failures when the command
    // arrives.
    block.operation = MP_PROX_RESET_IOPF_STANDBY;
    ASSERT_EQ(MpxIocmdSetProxAutoStandby(&block, sizeof block), 0u);
    EXPECT_EQ(b->standby, 0u);
    EXPECT_TRUE(LogHas("is set to active from asb:iopf manually."));
    WithoutDevices();
}

TEST_F(StandbyTest, AManualResetOnANonPreferredFrameKeepsProximityStandby)
{
    a0->stsys->minLatency = Ticks(300);
    b->stsys->minLatency = Ticks(1000);
    lam->proxThreshold = 500;
    MpxSetPreferredFrame(federation, 1, 1);
    // Relabels b's standby as caused by failures while its frame is still the non-preferred one.
    // The reset must then hand b back to proximity standby instead of making it active.
    b->standbyReason = MPX_STANDBY_IOPF;
    MpxResetIopfStandby();
    EXPECT_EQ(Prox(b), 1u);
}

TEST_F(StandbyTest, CompletionCountsFailuresOfTheTriedPaths)
{
    mpxExtSettings.iopfStandby = 1;
    MpPirp request{};
    request.volume = volume;
    // Describes a request that failed on a0 and then went to a1: two attempts, a1 as the selected
    // path, and a0's slot as a bit in errorSet.
    request.attempts = 2;
    request.rwOpcode = 1;
    request.selectedPath = a1;
    request.errorSet = 1ull << a0->slot;
    // Without a packet the request did not pass the success test.
    MpxIopfCountIo(&request);
    EXPECT_EQ(a1->ioCounter, 0u);
    ZarvoSCSICdb_t read{};
    read.nCommandBytes = 10;
    // 0x28 is the SCSI READ(10) opcode, whose command block is 10 bytes long.
    read.arCommandBytes[0] = 0x28;
    DsmPirp *pirp = ZarvoAllocatePirp(1);
    pirp->irp = DsmBuildScsiIrp(&read, 2);
    pirp->irp->IoStatus.Status = STATUS_SUCCESS;
    request.pirp = pirp;
    MpxIopfCountIo(&request);
    // Each tried path counts one I/O, but only a0, named in errorSet, gains a failure in its
    // window.
    EXPECT_EQ(a0->ioCounter, 1u);
    EXPECT_EQ(a0->iopfWindow, 1u);
    EXPECT_EQ(a1->ioCounter, 1u);
    EXPECT_EQ(a1->iopfWindow, 0u);
    // The IRP goes first because it is reached through pirp.
    DsmDestroyScsiIrp(pirp->irp);
    ZarvoFreePirp(pirp);
}

// ---- latency monitor ------------------------------------------------------------------------------

class LatencyTest : public StandbyTest
{
protected:
    void SetUp() override
    {
        StandbyTest::SetUp();
        // Zeroed, so the recorded maximum starts at 0 and the first sample above the threshold is
        // a new high.
        a0->latency = ZarvoPlatformMalloc(96, ZARVO_MALLOC_ZERO, 0);
        std::strcpy(volume->deviceName, "MPIO-DISK-7");
        mpxGlobals.latencyMonitoring = 1;
        mpxExtSettings.latencyThreshold = Ticks(5000);
        // Without a logger daemon the highs stay in the ring until a test runs the work itself; a
        // test that wants the daemon creates its own.
        mpxExtSettings.latencyLogger = nullptr;
    }
    void TearDown() override
    {
        // The daemon must end before the base TearDown, which overwrites the settings holding its
        // pointer and takes down the objects its work uses.
        if (mpxExtSettings.latencyLogger != nullptr)
            ZarvoDestroyDaemon(mpxExtSettings.latencyLogger);
        mpxExtSettings.latencyLogger = nullptr;
        mpxGlobals.latencyMonitoring = 0;
        StandbyTest::TearDown();
    }
    MpxLatencyRecord *Record() { return static_cast<MpxLatencyRecord *>(a0->latency); }
    // A completion's sample, under the volume's lock as completions give it.
    void Sample(int64_t ticks)
    {
        ZarvoPlatformLock(&volume->volLock);
        MpxLatencySample(a0, volume, ticks);
        ZarvoPlatformUnlock(&volume->volLock);
    }
};

TEST_F(LatencyTest, HighsFasterThanTheDaemonOverwriteTheRing)
{
    // Without a daemon the highs wait in the ring.
    for (int ms : {1, 6, 4, 7, 8, 9})
        Sample(Ticks(ms * 1000));
    EXPECT_EQ(Record()->maximum, (uint64_t)Ticks(9000));
    EXPECT_EQ(Record()->last, (uint64_t)Ticks(9000));
    // 6, 7 and 8 were stored, 9 overwrote 6.
    a0->busyCount++;
    // The work function gives back one busyCount and clears workPending, so a test that calls it
    // directly sets both first, in place of the queueing.
    Record()->workPending = 1;
    MpxLatencyThresholdWork(a0);
    EXPECT_EQ(LogCount("Latency Threshold exceeded by Path "), 1u) << QvkDebugLogText();
    EXPECT_TRUE(LogHas("Vol MPIO-DISK-7 with a new high latency of 9 msec"));
    EXPECT_EQ(a0->busyCount, 0);
    EXPECT_EQ(Record()->workPending, 0u);
}

TEST_F(LatencyTest, ThreeHighsAreLoggedInOrder)
{
    // All three exceed the 5 ms threshold, each is higher than the one before, and together they
    // fit the ring without overwriting.
    for (int ms : {6, 7, 8})
        Sample(Ticks(ms * 1000));
    a0->busyCount++;
    Record()->workPending = 1;
    MpxLatencyThresholdWork(a0);
    EXPECT_EQ(LogCount("Latency Threshold exceeded by Path "), 3u) << QvkDebugLogText();
    std::string log = QvkDebugLogText();
    // A missing text would give npos, the largest position, so the count of three above is what
    // proves that every line is there; these comparisons only prove the order.
    EXPECT_LT(log.find("of 6 msec"), log.find("of 7 msec"));
    EXPECT_LT(log.find("of 7 msec"), log.find("of 8 msec"));
}

TEST_F(LatencyTest, TheDaemonReportsANewHighAndGivesThePathBack)
{
    mpxExtSettings.latencyLogger = ZarvoCreateThreadedDaemon("MpxPathLatencyLogger", 1);
    Sample(Ticks(2000)); // below the threshold
    Sample(Ticks(20000));
    // Waits for both conditions, since the line can show up in the log before the daemon has given
    // the path back.
    EXPECT_TRUE(Eventually([&] { return LogHas("new high latency of 20 msec") && a0->busyCount == 0; }))
        << QvkDebugLogText();
    EXPECT_EQ(LogCount("Latency Threshold exceeded"), 1u);
}

TEST_F(LatencyTest, WorkTheStoppedDaemonNeverRanGivesThePathBack)
{
    a0->busyCount++;
    Record()->workPending = 1;
    MpxLatencyCancelPending();
    EXPECT_EQ(a0->busyCount, 0);
    EXPECT_EQ(Record()->workPending, 0u);
    // The cleared workPending is what stops a second release; without that check busyCount would
    // fall to -1.
    MpxLatencyCancelPending(); // nothing pending: nothing given back
    EXPECT_EQ(a0->busyCount, 0);
}

TEST_F(LatencyTest, CommandEightyForgetsTheLastAndHighestLatency)
{
    Sample(Ticks(6000));
    // The command takes no block, so null with length 0 succeeds.
    ASSERT_EQ(MpxIocmdResetPathLatency(nullptr, 0), 0u);
    EXPECT_EQ(Record()->last, 0u);
    EXPECT_EQ(Record()->maximum, 0u);
}

} // namespace
} // namespace mpx_standby_test
