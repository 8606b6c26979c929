// The periodic pass: which rule tests which path, what a pass leaves alone,
// the trespass it schedules, the worker count, the re-armed chain and the
// reporting jobs.
#include "periodic_fixture.h"

#include "platform_services.h"

// Drives the periodic pass by hand and judges it mainly by the debug log. The tests set up path,
// bus and volume state, run MpxPeriodicCallout, then look for the lines it wrote and the fields it
// changed. Path tests, trespasses and reporting jobs complete on daemons, so their outcomes are
// waited for with Eventually or Idle before being checked. Tunables, module callbacks and hooks
// are shared state that the tests overwrite, and the order of setup matters because the timestamps
// are set relative to a clock reading taken just before the pass.
QVTEST_ENVIRONMENT(new mpxfix::MpxEnv);
QVTEST_ENVIRONMENT(new scripted::ScriptedEnv);

namespace mpx_periodic_test
{
namespace
{

using namespace perfix;

constexpr uint64_t kSecond = 1000000000ull;

// Rebuilds the whole log line for one path and rule. The text must stay identical to what the
// callout prints: after a wording change there, the checks that expect a line fail, while those
// that expect none pass without proving anything.
std::string Scheduled(MpxDevice *path, const char *rule)
{
    char name[MPX_PATH_NAME_BYTES];
    MpxPathName(path, name, sizeof name);
    return std::string("MpxPeriodicCallout: TestPath on path ") + name + " is scheduled by " + rule + ".";
}

// Pairs on either side of a step pin the thresholds: 8 paths give 2 workers and 9 give 3, 104 give
// 5 and 105 give 6. The count stays at 16 from 945 paths up to 100000.
TEST(PeriodicWorkers, CountGrowsWithThePaths)
{
    struct Case {
        uint32_t paths;
        int32_t workers;
    } cases[] = {{0, 2},   {8, 2},   {9, 3},    {32, 3},   {33, 4},
                 {104, 5}, {105, 6}, {944, 15}, {945, 16}, {100000, 16}};
    for (const Case &c : cases)
        EXPECT_EQ(MpxTestWorkersFor(c.paths), c.workers) << c.paths;
}

// The rule table below leans on these defaults: its 31 is just past the bus intervals of 30, 1201
// just past 1200, and 61 just past the idle time of 60.
TEST(PeriodicTunables, StartWithTheWindowsValues)
{
    EXPECT_EQ(mpxTunables.periodicInterval, 1u);
    EXPECT_EQ(mpxTunables.deferredTestDelay, 0u);
    EXPECT_EQ(mpxTunables.deadTestInterval, 120u);
    EXPECT_EQ(mpxTunables.busAutoTestInterval, 30u);
    EXPECT_EQ(mpxTunables.busLiveTestInterval, 30u);
    EXPECT_EQ(mpxTunables.liveTestInterval, 1200u);
    EXPECT_EQ(mpxTunables.idleTime, 60u);
    EXPECT_EQ(mpxTunables.moveToTail, 1u);
}

// What a path looks like before a pass, and the rule that must test it
// (null: none).
struct RuleCase {
    const char *what;
    bool deferred, dead, busy, noAuto;
    // Ages rather than timestamps; the loop subtracts each from the current time. For example, 31
    // in sinceBusAuto puts the bus's last auto test 31 seconds ago, one second past its interval.
    uint64_t sinceTest, sinceBusAuto, sinceBusLive, sinceProgress; // seconds
    const char *rule;
};

TEST_F(PeriodicTest, RulesPickThePathsToTest)
{
    const RuleCase cases[] = {
        {"deferred, by default on the next pass", true, false, false, false, 0, 0, 0, 0, "defr"},
        {"dead, bus auto test due", false, true, false, false, 0, 31, 0, 0, "busauto"},
        {"dead, bus tested, own test due", false, true, false, false, 121, 1, 0, 0, "pathauto"},
        {"dead, nothing due", false, true, false, false, 5, 5, 0, 0, nullptr},
        {"dead, module without auto tests", false, true, false, true, 5000, 5000, 0, 0, nullptr},
        {"live busy, bus live due", false, false, true, false, 5000, 0, 31, 0, nullptr},
        {"live idle, bus live due", false, false, false, false, 5, 0, 31, 61, "buslive"},
        {"live idle, own test due", false, false, false, false, 1201, 0, 5, 61, "pathlive"},
        {"live idle, nothing due", false, false, false, false, 5, 0, 5, 61, nullptr},
        {"live, not idle long enough", false, false, false, false, 1201, 0, 31, 30, nullptr},
    };
    // Makes the dead path's own test due at an age of 121 seconds but not at 5.
    lam->pathTestInterval = 120;
    for (const RuleCase &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(Idle());
        uint64_t now = OxsPlatformGetTime();
        if (c.dead)
            MpxSetPathDead(a, 1);
        else
            Alive(a);
        a->deferred = c.deferred;
        lam->noAutoPathTests = c.noAuto;
        a->lastTestTime = now - c.sinceTest * kSecond;
        a->bus->lastAutoTest = now - c.sinceBusAuto * kSecond;
        a->bus->lastLiveTest = now - c.sinceBusLive * kSecond;
        // Equal counters mean no I/O has completed since the last look, so sinceProgress alone
        // decides whether the path counts as idle. The busy case breaks the equality below.
        a->progressCompleted = a->completed;
        a->lastProgressTime = now - c.sinceProgress * kSecond;
        if (c.busy)
            a->completed++; // I/O completed since the last look
        // b is left with nothing due.
        b->deferred = 0;
        b->lastTestTime = now;
        // Both paths need different bus objects here; on a shared bus this would wipe out the ages
        // just set for a.
        b->bus->lastAutoTest = b->bus->lastLiveTest = now;
        QvkDebugLogClear();
        MpxPeriodicCallout(1);
        // Going through all five rules proves that the expected one fired and that no other did,
        // and that b was left alone.
        for (const char *rule : {"defr", "busauto", "pathauto", "buslive", "pathlive"}) {
            EXPECT_EQ(LogHas(Scheduled(a, rule)), c.rule != nullptr && std::strcmp(rule, c.rule) == 0)
                << rule;
            EXPECT_FALSE(LogHas(Scheduled(b, rule))) << rule;
        }
        if (c.rule != nullptr) {
            EXPECT_EQ(mpxGlobals.pathTail, a) << "a scheduled path moves to the tail";
            // Waiting for the result also keeps the test from running on into the next case, which
            // rewrites the same path.
            EXPECT_TRUE(Eventually([&] { return LogHas("MpxTestPath: Result path"); })) << "the test ran";
        }
    }
    lam->noAutoPathTests = 0;
}

TEST_F(PeriodicTest, APathWithoutItsDeviceOnlyHasItsTestTimesRefreshed)
{
    a->deferred = 1;
    DsmZarvoDevClearTargets(a->lower);
    // A timestamp of 1 is far in the past, so the later comparison with the time before the pass
    // can hold only if the pass refreshed it.
    a->lastTestTime = 1;
    a->bus->lastAutoTest = 1;
    uint64_t before = OxsPlatformGetTime();
    MpxPeriodicCallout(1);
    EXPECT_TRUE(LogHas(Scheduled(a, "defr")));
    EXPECT_GE(a->lastTestTime, before);
    EXPECT_GE(a->bus->lastAutoTest, before);
    // The rule is still logged as having picked the path, but no test starts and no busy count
    // stays behind.
    EXPECT_EQ(Probe(a)->testInProgress, 0u);
    EXPECT_EQ(a->busyCount, 0);
    EXPECT_FALSE(LogHas("MpxTestPath:"));
    DsmZarvoDevSetTargets(a->lower, equipment[0].device, nullptr);
}

TEST_F(PeriodicTest, APassSchedulesTheTrespassOfAVolumeThatNeedsOne)
{
    Alive(a);
    Alive(b);
    MpxSetVolumeOwner(volume, 0);
    volume->control->trespassNeeded = 1;
    module.states[b] = Answer(1, 1, 0, 3);
    volume->failoverMode = MPX_FAILOVER_AP;
    // Keeps bus live tests from coming due, so that the pass has the trespass to schedule without
    // them.
    mpxTunables.busLiveTestInterval = 100000;
    MpxPeriodicCallout(1);
    EXPECT_TRUE(
        LogHas(std::string("MpxPeriodicCallout: Trespass is scheduled on volume ") + volume->idName + "."));
    ASSERT_TRUE(Idle());
    // Both flags are clear once the daemons are idle: the scheduled trespass has run and the need
    // for it is gone.
    EXPECT_EQ(volume->control->trespassScheduled, 0u);
    EXPECT_EQ(volume->control->trespassNeeded, 0u);
}

TEST_F(PeriodicTest, TheWorkerCountIsAdjustedAtItsInterval)
{
    // With an interval of 1 the very next pass looks at the worker count, so a single call is
    // enough.
    mpxTunables.workerAdjustInterval = 1;
    MpxPeriodicCallout(1);
    EXPECT_TRUE(LogHas("MpxPeriodicCallout: Test daemon workers: 2"));
    EXPECT_EQ(mpxPeriodic.workers, 2);
    QvkDebugLogClear();
    MpxPeriodicCallout(1);
    EXPECT_FALSE(LogHas("Test daemon workers")) << "unchanged counts are not logged";
}

TEST_F(PeriodicTest, EachPassArmsTheNextUntilStopped)
{
    ZarvoDaemon *periodic = ZarvoCreateThreadedDaemon("MpxPeriodicCallbackDaemon", 1);
    MpxPeriodicBind(periodic, winDaemon, swapAll);
    mpxTunables.liveTestInterval = mpxTunables.busLiveTestInterval = 100000;
    uint32_t start = mpxPeriodic.passes;
    // The other tests here pass 1 for a single pass; this call passes 0 and starts the chain, and
    // the loop below only watches the counter rise by three.
    MpxPeriodicCallout(0);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (mpxPeriodic.passes < start + 3 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_GE(mpxPeriodic.passes, start + 3);
    // Stop comes before the daemon is destroyed, so that no armed pass is left to use it.
    MpxPeriodicStop();
    ZarvoDestroyDaemon(periodic);
    uint32_t stopped = mpxPeriodic.passes;
    EXPECT_EQ(mpxPeriodic.timeoutId, -1);
    EXPECT_EQ(mpxPeriodic.passes, stopped);
    EXPECT_NE(mpxDispatchHooks.extraPeriodicPass, nullptr) << "a held volume can ask for a pass";
}

// Starts at 7, a value no request passes, so reading 1 proves that the hook ran.
uint32_t reportedEnable = 7;
void PerfReport(MpxDevice *, uint32_t enable)
{
    reportedEnable = enable;
}

TEST_F(PeriodicTest, AReportingJobRunsOnTheTestDaemonAndDropsItsBusyCount)
{
    mpxReportingHooks.perfReport = PerfReport;
    EXPECT_EQ(MpxEnqueuePerfReportRequest(a, 1), 0);
    EXPECT_TRUE(LogHas("Enqueuing request for enable Perf stats reporting"));
    EXPECT_TRUE(Eventually([&] { return reportedEnable == 1 && a->busyCount == 0; }));
    // Only perfReport is hooked, so for this request and the next just the return value and the
    // log line are checked.
    EXPECT_EQ(MpxEnqueueDevUsageReportRequest(a, 0), 0);
    EXPECT_TRUE(LogHas("Enqueuing request for disable Device Usage  stats reporting"));
    EXPECT_EQ(MpxEnqueueAppFingerPrintingRequest(a, 1), 0);
    EXPECT_TRUE(LogHas("Enqueuing request for enable App finger printing"));
    mpxReportingHooks = {};
}

int64_t portDataRefreshed = 0; // seconds of the last refresh the module was told
int portDataReads = 0;

// Flag 1 stores the time; every call returns the stored one, so the pass reads back what the test
// or an earlier refresh left.
int64_t TestPortDataTime(MpxDevice *, int32_t flag, int64_t time)
{
    if (flag == 1)
        portDataRefreshed = time;
    return portDataRefreshed;
}

int32_t TestGetPortData(MpxDevice *)
{
    portDataReads++;
    return 0;
}

TEST_F(PeriodicTest, PortDataAreReadSoonerAfterARegistrationThroughLunz)
{
    Alive(a);
    mpxTunables.liveTestInterval = mpxTunables.busLiveTestInterval = 100000;
    lam->portDataTime = TestPortDataTime;
    lam->getPortData = TestGetPortData;
    uint8_t arrayData[16] = {};
    MpxStsys *stsys = a->stsys;
    // Points at a local array, so it must be cleared before the test returns or the stsys would
    // keep a dangling pointer.
    stsys->arrayData = arrayData;
    MpxStsysRegistration &r = stsys->registration;
    struct Case {
        uint32_t logged, wanted, tries;
        bool read;
    };
    const Case cases[] = {
        {0, 0, 0, false}, // no registration through LUNZ: the daily refresh only
        {0, 1, 0, true},
        {0, 1, 5, false}, // five refreshes without the group name
        {1, 1, 0, false}, // the name arrived
    };
    for (const Case &c : cases) {
        r.groupNameLogged = c.logged;
        r.groupNameWanted = c.wanted;
        r.groupNameTries = c.tries;
        // Nanoseconds become seconds, less 60: too recent for the daily refresh, yet old enough
        // for the sooner one. A read therefore happens only in the second case, where the name is
        // wanted, not yet logged, and fewer than five tries were made.
        portDataRefreshed = (int64_t)(OxsPlatformGetTime() / 1000000000ull) - 60;
        portDataReads = 0;
        MpxPeriodicCallout(1);
        // The failure message prints wanted, tries, logged, which is not the field order of Case.
        EXPECT_EQ(portDataReads != 0, c.read) << c.wanted << " " << c.tries << " " << c.logged;
    }
    stsys->arrayData = nullptr;
}

} // namespace
} // namespace mpx_periodic_test
