// The path test: results by what the module and the INQUIRY data answer,
// what each result does to the path and its volume, failover modes, the
// automatic restore, a dead storage processor and the LUNZ rescan event.
#include "periodic_fixture.h"

#include "event_queue.h"
#include "mpx_objects_internal.h"

// Runs MpxTestPath on the paths a and b of one volume and checks what it does to path, volume,
// storage system, log and event queue. The answers are scripted beforehand: module.states holds
// the module's answer per path, and module.inquiry and module.inquiryFails hold the INQUIRY
// outcome per lower device. Direct effects can be read as soon as MpxTestPath returns. Moves of
// volumes between processors run as queued work, so those tests wait for Idle() before they look.
QVTEST_ENVIRONMENT(new mpxfix::MpxEnv);
QVTEST_ENVIRONMENT(new scripted::ScriptedEnv);

namespace mpx_pathtest_test
{
namespace
{

using namespace perfix;

// One row gives the scripted answers and the result MpxTestPath has to store. With moduleAnswers
// false the path gets no entry in module.states, and lunState is not used.
struct ResultCase {
    const char *what;
    bool moduleAnswers;
    uint32_t lunState;
    bool otherVolume, inquiryFails, lunAbsent;
    int32_t result;
};

TEST_F(PeriodicTest, ResultsByTheAnswers)
{
    const ResultCase cases[] = {
        {"good", true, 1, false, false, false, MPX_TEST_GOOD},
        {"inquiry fails", false, 0, false, true, false, MPX_TEST_DEAD},
        {"LUN absent by the qualifier", true, 1, false, false, true, MPX_TEST_LUN_ABSENT},
        {"module does not answer", false, 0, false, false, false, MPX_TEST_NO_STATE},
        {"another volume identity", true, 1, true, false, false, MPX_TEST_OTHER_VOLUME},
        {"LUN state 4", true, 4, false, false, false, MPX_TEST_LUN_STATE_4},
        {"LUN state 0", true, 0, false, false, false, MPX_TEST_LUN_STATE_0},
    };
    for (const ResultCase &c : cases) {
        SCOPED_TRACE(c.what);
        // Without this, a row whose module does not answer would still find the entry of the row
        // before it.
        module.states.clear();
        if (c.moduleAnswers) {
            MpxPathState s = Answer(c.lunState);
            if (c.otherVolume)
                std::memset(s.volId, 0x5A, sizeof s.volId);
            module.states[a] = s;
        }
        module.inquiryFails[a->lower] = c.inquiryFails;
        std::vector<uint8_t> inquiry = PlainInquiry();
        // The top three bits of INQUIRY byte 0 are the peripheral qualifier; 0x7F is 011 there,
        // which means no device can be reached at this LUN, with device type 0x1F below it.
        if (c.lunAbsent)
            inquiry[0] = 0x7F;
        module.inquiry[a->lower] = inquiry;
        // Each row starts from an alive path, so a dead flag afterwards comes from this row's
        // test.
        Alive(a);
        // The return value is 1 for the failing rows too; the outcome is in lastTestResult.
        ASSERT_EQ(MpxTestPath(a, volume), 1);
        EXPECT_EQ(a->lastTestResult, c.result);
        EXPECT_EQ(a->dead, c.result == MPX_TEST_GOOD ? 0u : 1u);
        // The order of the result values matters: those below MPX_TEST_LUN_ABSENT leave the
        // INQUIRY data marked valid, the others do not.
        EXPECT_EQ(a->inquiryValid, c.result < MPX_TEST_LUN_ABSENT ? 1u : 0u);
        EXPECT_EQ(a->busyCount, 0);
    }
    EXPECT_TRUE(LogHas("MpxTestPath: Result path"));
    EXPECT_TRUE(LogHas("failed with 4"));
}

TEST_F(PeriodicTest, AnUnboundLunKillsEveryPathOfTheVolumeUnlessTheModuleKeepsThem)
{
    // With lamSetting420 at 0 the unbound LUN found through a also kills b; with 1, b stays alive.
    // The volume goes dead and loses its known owner in both rounds.
    for (uint32_t keep : {0u, 1u}) {
        SCOPED_TRACE(keep);
        lam->lamSetting420 = keep;
        // The flag is still set after the first round and would hold back the log line that the
        // second round counts.
        volume->unbound = 0;
        Alive(a);
        Alive(b);
        MpxSetVolumeOwner(volume, 0);
        // LUN state 3 is the answer that makes the volume unbound.
        module.states[a] = Answer(3);
        QvkDebugLogClear();
        ASSERT_EQ(MpxTestPath(a, volume), 1);
        EXPECT_EQ(a->lastTestResult, MPX_TEST_UNBOUND);
        EXPECT_EQ(LogCount(std::string("Volume ") + volume->idName + " is unbound."), 1u);
        EXPECT_EQ(a->dead, 1u);
        EXPECT_EQ(b->dead, keep ? 0u : 1u);
        EXPECT_EQ(volume->dead, 1u);
        EXPECT_EQ(volume->ownerKnown, 0u);
        EXPECT_EQ(volume->control->spState[0], MPX_SP_UNBOUND);
        EXPECT_EQ(volume->control->spState[1], MPX_SP_UNBOUND);
    }
    // Once unbound, the line is not repeated.
    QvkDebugLogClear();
    MpxTestPath(a, volume);
    EXPECT_FALSE(LogHas("is unbound."));
    lam->lamSetting420 = 0;
}

TEST_F(PeriodicTest, AGoodTestLearnsOwnersAndRevivesTheVolume)
{
    // Set by hand so that the good test has something to revive.
    volume->dead = 1;
    module.states[b] = Answer(1, 1, 0); // b's controller (SP B) owns it, SP A is the default
    ASSERT_EQ(MpxTestPath(b, volume), 1);
    EXPECT_EQ(b->dead, 0u);
    EXPECT_EQ(volume->ownerKnown, 1u);
    EXPECT_EQ(volume->owner, 1u);
    // The default owner is 1 when the two answers differ, as 1 and 0 do here; 1 and 1 give 0 in
    // TheDefaultOwnerBackStartsTheAutomaticRestore.
    EXPECT_EQ(volume->defaultOwner, 1u) << "exactly one of ctlr and def is set";
    EXPECT_EQ(volume->defaultOwnerKnown, 1u);
    EXPECT_EQ(volume->control->followedOwner, 1);
    EXPECT_EQ(volume->control->spState[1], MPX_SP_OWNER);
    EXPECT_EQ(volume->dead, 0u);
    EXPECT_TRUE(LogHas(std::string(volume->idName) + " is alive."));
    EXPECT_TRUE(LogHas("The current owner of volume " + std::string(volume->idName) + " changed to SP B."));
    EXPECT_EQ(volume->failoverMode, MPX_FAILOVER_AA);
    EXPECT_TRUE(LogHas("MpxTestPath: Result on path"));
}

TEST_F(PeriodicTest, MixedAluaAndApPathsKeepTheModeAndSayWhy)
{
    std::vector<uint8_t> alua = PlainInquiry();
    alua[5] = 0x10; // implicit ALUA
    module.inquiry[a->lower] = alua;
    module.states[b] = Answer(1, 1, 1, 1);
    module.states[a] = Answer(1, 0, 0, 0);
    // The order matters: b, with plain INQUIRY data, settles the mode as AP first, and only then
    // does a arrive with ALUA data. The first test of a defers b, and the mode stays AP
    // throughout.
    ASSERT_EQ(MpxTestPath(b, volume), 1);
    EXPECT_EQ(volume->failoverMode, MPX_FAILOVER_AP);
    ASSERT_EQ(MpxTestPath(a, volume), 1);
    EXPECT_EQ(volume->failoverMode, MPX_FAILOVER_AP);
    EXPECT_EQ(b->deferred, 1u) << "the path that just switched to ALUA defers the others";
    EXPECT_TRUE(LogHas("MpxGetALUAState"));
    ASSERT_EQ(MpxTestPath(a, volume), 1);
    EXPECT_TRUE(LogHas(std::string("MpxTestPath: Vol ") + volume->idName +
                       " in unsupported mixed failover mode. Vol failover mode is downgraded to AP."));
    // Each mask holds one bit per path slot; with a in slot 0 and b in slot 1 the ALUA mask would
    // be 1 and the AP mask 2.
    EXPECT_EQ(volume->failoverMasks[MPX_MASK_ALUA], 1ull << a->slot);
    EXPECT_EQ(volume->failoverMasks[MPX_MASK_AP], 1ull << b->slot);
}

TEST_F(PeriodicTest, ADeadStorageProcessorIsMarkedOnceAndAModuleWithoutAssignChangesNothing)
{
    Alive(a);
    Alive(b);
    MpxSetVolumeOwner(volume, 0);
    MpxPathState s = Answer(1);
    // The LUN state alone would make this a good test; pathFailed turns the result into
    // MPX_TEST_DEAD and marks the path's processor as down.
    s.pathFailed = 1;
    module.states[a] = s;
    std::strcpy(a->stsys->controllerNames[0], "SPA");
    ASSERT_EQ(MpxTestPath(a, volume), 1);
    EXPECT_EQ(a->lastTestResult, MPX_TEST_DEAD);
    char name[MPX_PATH_NAME_BYTES];
    MpxPathName(a, name, sizeof name);
    EXPECT_TRUE(LogHas(std::string("MpxTestPath: ") + a->stsys->name + "-SPA " + name + " is dead"));
    EXPECT_EQ(a->stsys->spDown[0], 1u);
    // The checks that nothing moved mean something only after queued work has had its chance to
    // run.
    ASSERT_TRUE(Idle());
    EXPECT_EQ(b->dead, 0u);
    EXPECT_EQ(volume->owner, 0u);
    EXPECT_TRUE(module.assignedThrough.empty());
    EXPECT_FALSE(LogHas("MpxAssignAllVolumes"));
    // A good test brings the processor back.
    module.states[a] = Answer(1);
    ASSERT_EQ(MpxTestPath(a, volume), 1);
    EXPECT_EQ(a->stsys->spDown[0], 0u);
    EXPECT_TRUE(LogHas(std::string("MpxTestPath: ") + a->stsys->name + "-SPA " + name + " is alive"));
}

TEST_F(PeriodicTest, AHungProcessorMovesEveryVolumeToTheOther)
{
    // With an assign function in the module, the same failure as in the test before now moves the
    // volumes. ScriptedAssign notes the path it was called with in module.assignedThrough.
    lam->assignVolumes = ScriptedAssign;
    Alive(a);
    Alive(b);
    MpxSetVolumeOwner(volume, 0);
    MpxPathState s = Answer(1);
    s.pathFailed = 1;
    module.states[a] = s;
    ASSERT_EQ(MpxTestPath(a, volume), 1);
    ASSERT_TRUE(Idle());
    ASSERT_EQ(module.assignedThrough.size(), 1u);
    // Path a leads to the failed processor, so the move goes through b, and the owner changes from
    // 0 to 1.
    EXPECT_EQ(module.assignedThrough[0], b);
    EXPECT_TRUE(
        LogHas(std::string("MpxAssignAllVolumes: SPA Hang on ") + a->stsys->name + ": Trespassing volumes."));
    EXPECT_TRUE(LogHas(std::string("MpxAssignAllVolumes: SP Hang on ") + a->stsys->name +
                       ", SPA: Trespass complete."));
    EXPECT_EQ(volume->owner, 1u);
    EXPECT_TRUE(LogHas(std::string("Trespassed volume ") + volume->idName + " to B"));
    lam->assignVolumes = nullptr;
}

TEST_F(PeriodicTest, ALunzPathThatLosesItsLunRaisesTheRescanOnce)
{
    a->lunz = 1;
    int32_t queued = zxEventQueue.count;
    std::vector<uint8_t> absent = PlainInquiry();
    absent[0] = 0x7F;
    module.inquiry[a->lower] = absent;
    module.states[a] = Answer(1);
    // Alive() makes the second round lose the LUN afresh; lunzRescanRaised, set in the first
    // round, keeps it from raising a second event.
    for (int i = 0; i < 2; i++) {
        Alive(a);
        ASSERT_EQ(MpxTestPath(a, volume), 1);
        EXPECT_EQ(a->lastTestResult, MPX_TEST_LUN_ABSENT);
    }
    EXPECT_EQ(volume->control->lunzRescanRaised, 1u);
    EXPECT_EQ(LogCount("LUNZ rescan event triggered for WWN"), 1u);
    ASSERT_EQ(zxEventQueue.count, queued + 1);
    // The list is circular, so the entry before its head is the newest; MpxRecordOf steps back
    // from the link to the node that contains it.
    ZxEventNode *newest = MpxRecordOf<ZxEventNode>(zxEventQueue.events->prev, offsetof(ZxEventNode, links));
    EXPECT_EQ(newest->eventId, MPX_EVENT_LUNZ_RESCAN);
    ASSERT_EQ(newest->argumentLength, MPX_NAME_TEXT);
    EXPECT_STREQ(static_cast<const char *>(newest->arguments), volume->idName);
    // Starting the queue afresh drops the event raised here. `newest` points into the old queue,
    // so it has to be read before this.
    ZxEventQueueFini();
    ZxEventQueueInit();
    // A good test of the LUNZ path lets it be raised again.
    module.inquiry[a->lower] = PlainInquiry();
    ASSERT_EQ(MpxTestPath(a, volume), 1);
    EXPECT_EQ(volume->control->lunzRescanRaised, 0u);
}

TEST_F(PeriodicTest, TheDefaultOwnerBackStartsTheAutomaticRestore)
{
    Alive(b);
    // The volume sits on SP B, away from its default SP A.
    module.states[b] = Answer(1, 1, 1);
    ASSERT_EQ(MpxTestPath(b, volume), 1);
    ASSERT_EQ(volume->owner, 1u);
    ASSERT_EQ(volume->defaultOwner, 0u);
    // The starting point of an automatic restore is set by hand: the volume is away from its
    // default, and followedOwner is put back to 0 because a good test that learns an owner may
    // have set it.
    volume->control->awayFromDefault = 1;
    volume->control->followedOwner = 0;
    module.states[a] = Answer(2, 0, 0);
    ASSERT_EQ(MpxTestPath(a, volume), 1);
    ASSERT_TRUE(Idle());
    // The restore goes through a, the path to the default processor, and ends with owner 0 and
    // awayFromDefault cleared.
    ASSERT_EQ(module.trespassedThrough.size(), 1u);
    EXPECT_EQ(module.trespassedThrough[0], a);
    EXPECT_TRUE(LogHas(std::string("Restored volume ") + volume->idName + " to default: A"));
    EXPECT_EQ(volume->owner, 0u);
    EXPECT_EQ(volume->control->awayFromDefault, 0u);
}

} // namespace
} // namespace mpx_pathtest_test
