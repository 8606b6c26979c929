// "Every path dead": the immediate tests when a volume's last live path
// dies, the verdict a request gets, and the hold of the volume's I/O at
// MPIO while the tests run.
#include "periodic_fixture.h"

#include "mpx_nopath.h"
#include "mpx_objects_internal.h"
#include "platform_services.h"

QVTEST_ENVIRONMENT(new mpxfix::MpxEnv);
QVTEST_ENVIRONMENT(new scripted::ScriptedEnv);

namespace mpx_nopath_test
{
namespace
{

using namespace perfix;

constexpr uint64_t kSecond = 1000000000ull;

int throttled = 0;
void CountThrottle(MpxDevice *, int32_t throttle)
{
    throttled += throttle ? 1 : -1;
}

class NoPathTest : public PeriodicTest
{
protected:
    void SetUp() override
    {
        PeriodicTest::SetUp();
        throttled = 0;
        savedThrottle = mpxDispatchHooks.throttleIo;
        mpxDispatchHooks.throttleIo = CountThrottle;
    }
    void TearDown() override
    {
        mpxDispatchHooks.throttleIo = savedThrottle;
        PeriodicTest::TearDown();
    }
    // The path's link is down (its INQUIRY fails) or up (the module answers).
    void Link(MpxDevice *path, bool up)
    {
        module.inquiryFails[path->lower] = !up;
        if (up)
            module.states[path] = Answer(1);
        else
            module.states.erase(path);
    }
    int32_t Verdict()
    {
        ZarvoPlatformLock(&volume->volLock);
        int32_t verdict = MpxNoPathVerdict(volume);
        ZarvoPlatformUnlock(&volume->volLock);
        return verdict;
    }
    void (*savedThrottle)(MpxDevice *, int32_t) = nullptr;
};

TEST_F(NoPathTest, TheLastLiveDeathTestsTheOtherDeadPathsAtOnceWithoutMovingTheirClocks)
{
    Link(a, true);
    Link(b, true);
    Alive(a);
    Alive(b);
    // a's link drops and its test finds it dead; the link comes back.
    Link(a, false);
    ASSERT_EQ(MpxTestPath(a, volume), 1);
    ASSERT_EQ(a->dead, 1u);
    Link(a, true);
    uint64_t lastTest = a->lastTestTime;
    uint64_t lastAuto = a->bus != nullptr ? a->bus->lastAutoTest : 0;
    QvkDebugLogClear();
    // b, the last live path, dies: a is asked again at once, b is not.
    Link(b, false);
    ASSERT_EQ(MpxTestPath(b, volume), 1);
    EXPECT_TRUE(Eventually([&] { return a->dead == 0; })) << "the immediate test finds a alive";
    ASSERT_TRUE(Idle());
    EXPECT_EQ(LogCount("is scheduled by alldead."), 1u);
    EXPECT_TRUE(LogHas("All paths to volume " + std::string(volume->idName) + " are dead."));
    EXPECT_TRUE(LogHas("Not all paths to volume " + std::string(volume->idName) + " are dead."));
    EXPECT_EQ(b->dead, 1u);
    EXPECT_EQ(a->lastTestTime, lastTest) << "the periodic tests keep their time";
    if (a->bus != nullptr) {
        EXPECT_EQ(a->bus->lastAutoTest, lastAuto);
    }
}

TEST_F(NoPathTest, ARequestFailsForEveryPathDeadOnlyWhenEachPathFailedATestJustNow)
{
    Link(a, false);
    Link(b, false);
    uint64_t now = OxsPlatformGetTime();
    ZarvoPlatformLock(&volume->volLock);
    a->lastFailedTest = b->lastFailedTest = now;
    ZarvoPlatformUnlock(&volume->volLock);
    EXPECT_EQ(Verdict(), MPX_NOPATH_FAIL) << "both just failed and nothing is pending";
    EXPECT_EQ(LogCount("is scheduled by alldead."), 0u);

    // a's last failure is older than the fresh time: it is tested first.
    ZarvoPlatformLock(&volume->volLock);
    a->lastFailedTest = now - (MPX_NOPATH_FRESH_SECONDS + 1) * kSecond;
    ZarvoPlatformUnlock(&volume->volLock);
    EXPECT_EQ(Verdict(), MPX_NOPATH_HOLD);
    ASSERT_TRUE(Idle());
    EXPECT_EQ(LogCount("is scheduled by alldead."), 1u);
    EXPECT_EQ(a->dead, 1u);
    EXPECT_EQ(Verdict(), MPX_NOPATH_FAIL) << "its test failed too";

    // A test that runs holds, until the round outlives its bound.
    ZarvoPlatformLock(&volume->volLock);
    b->testing = 1;
    volume->control->noPathRoundStart = OxsPlatformGetTime();
    ZarvoPlatformUnlock(&volume->volLock);
    EXPECT_EQ(Verdict(), MPX_NOPATH_HOLD);
    ZarvoPlatformLock(&volume->volLock);
    volume->control->noPathRoundStart -= (MPX_NOPATH_HOLD_SECONDS + 1) * kSecond;
    ZarvoPlatformUnlock(&volume->volLock);
    EXPECT_EQ(Verdict(), MPX_NOPATH_FAIL);
    // Once no test is left the round is over: a later test holds again.
    ZarvoPlatformLock(&volume->volLock);
    b->testing = 0;
    ZarvoPlatformUnlock(&volume->volLock);
    MpxNoPathSettle(volume);
    EXPECT_EQ(volume->control->noPathRoundStart, 0u);
    ZarvoPlatformLock(&volume->volLock);
    b->testing = 1;
    ZarvoPlatformUnlock(&volume->volLock);
    EXPECT_EQ(Verdict(), MPX_NOPATH_HOLD);
    ZarvoPlatformLock(&volume->volLock);
    b->testing = 0;
    volume->dead = 1;
    ZarvoPlatformUnlock(&volume->volLock);
    EXPECT_EQ(Verdict(), MPX_NOPATH_FAIL) << "a dead volume";
    volume->dead = 0;
}

TEST_F(NoPathTest, AStalePathIsAskedAgainWhileAnotherPathsTestIsSlowToAnswer)
{
    Link(a, true);
    Link(b, false);
    uint64_t now = OxsPlatformGetTime();
    ZarvoPlatformLock(&volume->volLock);
    a->lastFailedTest = now - (MPX_NOPATH_FRESH_SECONDS + 1) * kSecond;
    b->testing = 1; // b's test hangs
    ZarvoPlatformUnlock(&volume->volLock);
    EXPECT_EQ(Verdict(), MPX_NOPATH_HOLD);
    EXPECT_TRUE(Eventually([&] { return a->dead == 0; })) << "a is tested although b's test still runs";
    EXPECT_EQ(LogCount("is scheduled by alldead."), 1u);
    ZarvoPlatformLock(&volume->volLock);
    b->testing = 0;
    ZarvoPlatformUnlock(&volume->volLock);
    ASSERT_TRUE(Idle());
}

TEST_F(NoPathTest, TheHoldLastsWhileATestRunsAndEndsWithTheFirstPathBack)
{
    ZarvoPlatformLock(&volume->volLock);
    a->testing = 1;
    ZarvoPlatformUnlock(&volume->volLock);
    MpxNoPathHold(volume);
    EXPECT_EQ(throttled, 1);
    EXPECT_EQ(volume->control->noPathHold, MPX_HOLD_HELD);
    MpxNoPathHold(volume);
    EXPECT_EQ(throttled, 1) << "held once";
    MpxNoPathSettle(volume);
    EXPECT_EQ(throttled, 1) << "the test still runs and no path lives";
    Alive(b);
    MpxNoPathSettle(volume);
    EXPECT_EQ(throttled, 0) << "a path lives: the volume's I/O goes on";
    EXPECT_EQ(volume->control->noPathHold, MPX_HOLD_NONE);

    // No path back, but the tests ended: the hold ends too, and so does one
    // taken when no test is pending at all.
    ZarvoPlatformLock(&volume->volLock);
    MpxSetPathDead(b, 1);
    ZarvoPlatformUnlock(&volume->volLock);
    MpxNoPathHold(volume);
    EXPECT_EQ(throttled, 1);
    ZarvoPlatformLock(&volume->volLock);
    a->testing = 0;
    ZarvoPlatformUnlock(&volume->volLock);
    MpxNoPathSettle(volume);
    EXPECT_EQ(throttled, 0);
    MpxNoPathHold(volume);
    EXPECT_EQ(throttled, 0) << "nothing to wait for";
    ASSERT_TRUE(Idle());
}

} // namespace
} // namespace mpx_nopath_test
