// Ownership: owners, the restore, the scheduled trespass with its module
// answers and the held volume it resumes, and the nice-name refresh.
#include "periodic_fixture.h"

QVTEST_ENVIRONMENT(new mpxfix::MpxEnv);
QVTEST_ENVIRONMENT(new scripted::ScriptedEnv);

namespace mpx_trespass_test
{
namespace
{

using namespace perfix;

// Both tests' sides start the same way: two live paths, a on controller 0 and b on controller 1,
// with the volume owned by 0, which is also its known default. A move away from the default
// therefore goes through b and a restore goes through a.
class TrespassTest : public PeriodicTest
{
protected:
    void SetUp() override
    {
        PeriodicTest::SetUp();
        Alive(a);
        Alive(b);
        // Alive() takes volLock itself, so both calls finish before the lock is taken here for the
        // owner change.
        ZarvoPlatformLock(&volume->volLock);
        MpxSetVolumeOwner(volume, 0);
        ZarvoPlatformUnlock(&volume->volLock);
        volume->defaultOwner = 0;
        volume->defaultOwnerKnown = 1;
        volume->failoverMode = MPX_FAILOVER_AP;
    }
    // Runs the trespass job the periodic pass would queue.
    void ScheduledTrespass()
    {
        MpxVolControl *control = volume->control;
        control->trespassNeeded = 1;
        control->trespassScheduled = 1;
        // The job gives this count back. The fixture's Idle() waits at teardown for it to reach 0,
        // so a job queued without its count, or a count without its job, upsets that balance.
        volume->ownershipWork++;
        MpxTrespassJob(volume);
    }
};

TEST_F(TrespassTest, RestoringAVolumeOnItsDefaultOwnerNeedsNoModule)
{
    // With no trespass function in the module, the restore can succeed only because owner and
    // default are both 0 already.
    lam->trespassPath = nullptr;
    EXPECT_EQ(MpxTrespassVolume(a), 1);
    EXPECT_TRUE(module.trespassedThrough.empty());
    MpxSetPathDead(a, 1);
    EXPECT_EQ(MpxTrespassVolume(a), 0) << "a dead path restores nothing";
}

TEST_F(TrespassTest, ARestoreMovesTheVolumeBackAndClearsTheAwayMark)
{
    // Builds the state a trespass leaves behind: owner 1, default still 0, and the away mark set
    // by hand.
    ZarvoPlatformLock(&volume->volLock);
    MpxSetVolumeOwner(volume, 1);
    ZarvoPlatformUnlock(&volume->volLock);
    volume->control->awayFromDefault = 1;
    EXPECT_EQ(MpxTrespassVolume(a), 1);
    ASSERT_EQ(module.trespassedThrough.size(), 1u);
    EXPECT_EQ(module.trespassedThrough[0], a);
    EXPECT_EQ(volume->owner, 0u);
    EXPECT_EQ(volume->control->awayFromDefault, 0u);
    EXPECT_EQ(volume->control->followedOwner, 0);
    EXPECT_TRUE(LogHas(std::string("Restored volume ") + volume->idName + " to default: A"));
}

TEST_F(TrespassTest, AScheduledTrespassMovesTheVolumeAndResumesItsHeldIo)
{
    // The hook lambda captures nothing and can use this variable only because it is static. It is
    // reset on the next line since a static keeps its value if the test is repeated in one
    // process.
    static MpxDevice *resumed;
    resumed = nullptr;
    auto saved = mpxDispatchHooks.throttleIo;
    mpxDispatchHooks.throttleIo = [](MpxDevice *path, int32_t throttle) {
        if (!throttle)
            resumed = path;
    };
    MpxVolControl *control = volume->control;
    // The held volume is built by hand: its hold path carries a remove lock and one busy count.
    // Resuming must bring busyCount back to 0, which Idle() also waits for.
    ASSERT_TRUE(NT_SUCCESS(IoAcquireRemoveLock(&a->lower->removeLock, nullptr)));
    a->busyCount++;
    control->holdState = MPX_HOLD_HELD;
    control->holdPath = a;
    ScheduledTrespass();
    // Restored ahead of the ASSERT below, which leaves the test at once when it fails.
    mpxDispatchHooks.throttleIo = saved;
    ASSERT_EQ(module.trespassedThrough.size(), 1u);
    // The trespass goes through b, on the new owner's side, while the held I/O resumes on a, the
    // path it was held on.
    EXPECT_EQ(module.trespassedThrough[0], b);
    EXPECT_EQ(volume->owner, 1u);
    EXPECT_EQ(control->awayFromDefault, 1u);
    EXPECT_EQ(control->spState[1], MPX_SP_OWNER);
    EXPECT_TRUE(LogHas(std::string("Trespassed volume ") + volume->idName + " to B"));
    EXPECT_EQ(resumed, a);
    EXPECT_EQ(control->holdState, MPX_HOLD_NONE);
    EXPECT_EQ(a->busyCount, 0);
    EXPECT_EQ(control->trespassNeeded + control->trespassScheduled, 0u);
    EXPECT_EQ(volume->ownershipWork, 0);
}

TEST_F(TrespassTest, ModuleAnswersToAScheduledTrespass)
{
    struct Case {
        uint32_t answer;
        const char *line;
        uint32_t ownerKnown;
    } cases[] = {
        {MPX_TRESPASS_MANUAL, "changed to SP Undefined.", 0},
        {MPX_TRESPASS_FAILED, "Unable to follow volume %s to B", 1},
        {MPX_TRESPASS_NOT_DONE, "Unable to follow volume %s to B", 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.answer);
        // The manual answer leaves the owner unknown, so each round sets owner 0 again before the
        // next answer is tried.
        ZarvoPlatformLock(&volume->volLock);
        MpxSetVolumeOwner(volume, 0);
        ZarvoPlatformUnlock(&volume->volLock);
        // Two cases expect the same line; without clearing, the third would pass on the second's
        // text.
        QvkDebugLogClear();
        module.trespassResult = c.answer;
        ScheduledTrespass();
        std::string line = c.line;
        // The volume's idName is known only at run time. The manual case has no %s and is searched
        // for as it stands.
        if (size_t at = line.find("%s"); at != std::string::npos)
            line.replace(at, 2, volume->idName);
        EXPECT_TRUE(LogHas(line)) << QvkDebugLogText();
        EXPECT_EQ(volume->ownerKnown, c.ownerKnown);
        EXPECT_FALSE(LogHas("Trespassed volume"));
    }
}

TEST_F(TrespassTest, AnActiveActiveVolumeIsNeverTrespassed)
{
    volume->failoverMode = MPX_FAILOVER_AA;
    ScheduledTrespass();
    // The job asks the module nothing, yet must still clear its mark and return its ownership
    // count.
    EXPECT_TRUE(module.trespassedThrough.empty());
    EXPECT_EQ(volume->control->trespassScheduled, 0u);
}

MpxNiceNameEntry Entry(const OxsDiskIdUnion &id, const std::string &name)
{
    MpxNiceNameEntry e{};
    std::memcpy(e.volId, &id, sizeof e.volId);
    // No NUL is added: shorter names end in the zeros of e{}, while a name of 64 bytes fills the
    // field completely.
    std::memcpy(e.name, name.data(), std::min<size_t>(name.size(), sizeof e.name));
    return e;
}

TEST_F(TrespassTest, NiceNamesOfAWholeArray)
{
    MpxStsys *stsys = a->stsys;
    stsys->hasDisplayText = 0;
    EXPECT_EQ(OxaRefreshNNInfo(stsys), MPX_STATUS_NO_NICE_NAME);
    stsys->hasDisplayText = 1;
    std::strcpy(stsys->name, "QUEND-9");
    std::strcpy(module.niceNames.stsysName, "Lab array");
    module.niceEntries = {Entry(volume->volId, "payroll"), Entry(VolId(77), "stray")};
    stsys->flag = 1;
    EXPECT_EQ(OxaRefreshNNInfo(stsys), 0u);
    // One command after two calls shows that the refused first call never reached the module. With
    // the name OTHER, the next test gets the per-volume command instead.
    EXPECT_EQ(module.commands, std::vector<uint32_t>{MPX_LAMCMD_ARRAY_NICE_NAMES});
    EXPECT_STREQ(volume->niceName, "payroll");
    EXPECT_STREQ(stsys->niceName, "Lab array");
    EXPECT_EQ(stsys->flag, 0u);
    EXPECT_TRUE(LogHas(std::string("Volume ") + volume->idName + " nice name is now payroll"));
    EXPECT_TRUE(LogHas("OxaRefreshNNInfo: Did not match volume "));
    QvkDebugLogClear();
    EXPECT_EQ(OxaRefreshNNInfo(stsys), 0u);
    EXPECT_FALSE(LogHas("nice name is now")) << "the same name says nothing";
    // A name that fills its 64 bytes has no NUL: the volume keeps it whole
    // and terminated.
    std::string full(64, 'n');
    module.niceEntries = {Entry(volume->volId, full)};
    EXPECT_EQ(OxaRefreshNNInfo(stsys), 0u);
    EXPECT_EQ(std::string(volume->niceName), full);
    EXPECT_TRUE(LogHas("nice name is now " + full));
    EXPECT_EQ(a->busyCount + b->busyCount, 0);
}

TEST_F(TrespassTest, NiceNamesVolumeByVolume)
{
    MpxStsys *stsys = a->stsys;
    stsys->hasDisplayText = 1;
    std::strcpy(stsys->name, "OTHER");
    std::strcpy(module.niceNames.stsysName, "Frame");
    module.niceEntries = {Entry(volume->volId, "mail")};
    EXPECT_EQ(OxaRefreshNNInfo(stsys), 0u);
    EXPECT_EQ(module.commands, std::vector<uint32_t>{MPX_LAMCMD_VOLUME_NICE_NAME});
    EXPECT_STREQ(volume->niceName, "mail");
    EXPECT_STREQ(stsys->niceName, "Frame");
    EXPECT_FALSE(LogHas("nice name is now"));
    // Without a live path of the owner nothing answers.
    MpxSetPathDead(a, 1);
    // Path b is still alive, but it sits on controller 1 while the volume's owner is 0, so it
    // cannot stand in for a.
    EXPECT_EQ(OxaRefreshNNInfo(stsys), MPX_STATUS_NO_NICE_NAME);
}

} // namespace
} // namespace mpx_trespass_test
