// The add-path and delete-path commands of user mode over the test module:
// answers, the mark of a path added by command, the wait for an idle path,
// and a path that comes back with another volume.
#include "objects_fixture.h"

#include "oxav_mpapi/iocmd.h"

#include "mpx_request.h"
#include "mpx_services.h"

QVTEST_ENVIRONMENT(new mpxfix::MpxEnv);

namespace mpx_path_commands_test
{
namespace
{

using namespace objfix;

// The test module claims its own vendor; INQUIRY byte 59 names the volume.
int32_t ClaimTst(DsmZarvoDev *, const uint8_t *inquiry, int32_t)
{
    return std::memcmp(inquiry + 8, "TST", 3) == 0;
}
int32_t VolIdFromByte59(const uint8_t *inquiry, OxsDiskIdUnion *volId)
{
    if (inquiry[59] == 0)
        return 1;
    *volId = VolId(inquiry[59]);
    return 0;
}

class PathCommandsTest : public ObjectsTest
{
protected:
    void SetUp() override
    {
        ObjectsTest::SetUp();
        lam->claim = ClaimTst;
        lam->getVolIdFromInq = VolIdFromByte59;
    }
    void TearDown() override
    {
        // Paths added by command leave through the command.
        for (MpxDevice *p = mpxGlobals.paths; p != nullptr; p = mpxGlobals.paths) {
            p->lower = nullptr;
            p->addedByCommand = 1;
            MpxDeletePathBlock block{};
            block.identity = p->devId;
            ASSERT_EQ(MpxIocmdDeletePath(&block, sizeof block), 0u);
        }
        ObjectsTest::TearDown();
    }
    MpxAddPathBlock AddBlock(uint64_t lun, uint8_t volume, const std::string &frame = "FRAME1")
    {
        MpxAddPathBlock block{};
        DsmMakePathIdentity("mpio", 3, 0, lun, &block.identity, 0);
        std::vector<uint8_t> inquiry = Inq(frame, 1);
        inquiry[59] = volume;
        std::memcpy(block.inquiry, inquiry.data(), sizeof block.inquiry);
        return block;
    }
    static MpxDevice *Path(const OxsDevIdUnion &identity)
    {
        return MpxFindPathById(mpxGlobals.paths, &identity);
    }
};

TEST_F(PathCommandsTest, AddingAPathAnswersByBlockIdentityModuleAndPresence)
{
    MpxAddPathBlock block = AddBlock(5, 1);
    EXPECT_EQ(MpxIocmdAddPath(&block, sizeof block - 1), (uint32_t)OXS_STATUS_BAD_SIZE);
    EXPECT_EQ(MpxIocmdAddPath(&block, sizeof block), 0u);
    MpxDevice *path = Path(block.identity);
    ASSERT_NE(path, nullptr);
    EXPECT_EQ(path->addedByCommand, 1u);
    EXPECT_EQ(path->lun, 5u);
    EXPECT_EQ(path->bus->hbaPortNumber, 3u);
    OxsDiskIdUnion one = VolId(1);
    EXPECT_EQ(MpxVolLookup(&one), path->vol);
    EXPECT_EQ(MpxIocmdAddPath(&block, sizeof block), (uint32_t)MP_STATUS_PATH_EXISTS);

    // A path MPIO brought is only marked.
    path->addedByCommand = 0;
    EXPECT_EQ(MpxIocmdAddPath(&block, sizeof block), 0u);
    EXPECT_EQ(path->addedByCommand, 1u);

    struct Case {
        const char *name;
        MpxAddPathBlock block;
        uint32_t answer;
    };
    MpxAddPathBlock badKind = AddBlock(6, 1);
    badKind.identity.kind = 2;
    MpxAddPathBlock badVersion = AddBlock(6, 1);
    badVersion.identity.version = 0;
    MpxAddPathBlock otherVendor = AddBlock(6, 1);
    std::memcpy(otherVendor.inquiry + 8, "OTHER   ", 8);
    MpxAddPathBlock noVolumeId = AddBlock(6, 0);
    const Case cases[] = {{"kind", badKind, OXS_STATUS_INVALID_ARGUMENT},
                          {"version", badVersion, OXS_STATUS_INVALID_ARGUMENT},
                          {"no module", otherVendor, OXS_STATUS_INVALID_ARGUMENT},
                          {"no volume id", noVolumeId, OXS_STATUS_INVALID_ARGUMENT}};
    for (Case c : cases) {
        EXPECT_EQ(MpxIocmdAddPath(&c.block, sizeof c.block), c.answer) << c.name;
        EXPECT_EQ(Path(c.block.identity), nullptr) << c.name;
    }

    // A module with relaxed port keys refuses a flagged new path.
    lam->relaxedPortKey = 1;
    MpxAddPathBlock flagged = AddBlock(7, 1);
    flagged.flag = 1;
    EXPECT_EQ(MpxIocmdAddPath(&flagged, sizeof flagged), (uint32_t)MP_STATUS_PATH_EXISTS);
    EXPECT_EQ(Path(flagged.identity), nullptr);

    // A module in state 3 claims nothing.
    lam->lamState = MPX_LAM_STATE_REGISTERED;
    MpxAddPathBlock later = AddBlock(8, 1);
    EXPECT_EQ(MpxIocmdAddPath(&later, sizeof later), (uint32_t)OXS_STATUS_INVALID_ARGUMENT);
    lam->lamState = MPX_LAM_STATE_ENABLED;
    // A module that takes no new paths: the path does not join.
    lam->lamState = MPX_LAM_STATE_NO_NEW_PATHS;
    EXPECT_EQ(MpxIocmdAddPath(&later, sizeof later), (uint32_t)MP_STATUS_PATH_NOT_JOINED);
    lam->lamState = MPX_LAM_STATE_ENABLED;
}

TEST_F(PathCommandsTest, DeletingAPathThatKeepsItsDeviceOnlyClearsItsMark)
{
    MpxAddPathBlock add = AddBlock(5, 1);
    ASSERT_EQ(MpxIocmdAddPath(&add, sizeof add), 0u);
    MpxDevice *path = Path(add.identity);
    OxsDevIdUnion native;
    DsmMakePathIdentity("mpio", 3, 0, 5, &native, 0);
    DsmZarvoDev *record = DsmZarvoDevOpen(&native);
    path->lower = record;

    MpxDeletePathBlock del{};
    del.identity = add.identity;
    EXPECT_EQ(MpxIocmdDeletePath(&del, sizeof del + 1), (uint32_t)OXS_STATUS_BAD_SIZE);
    EXPECT_EQ(MpxIocmdDeletePath(&del, sizeof del), 0u);
    EXPECT_EQ(Path(add.identity), path);
    EXPECT_NE(path->vol, nullptr);
    EXPECT_EQ(path->addedByCommand, 0u);
    // No longer added by command: the command leaves it alone.
    EXPECT_EQ(MpxIocmdDeletePath(&del, sizeof del), (uint32_t)MP_STATUS_PATH_DETACHED);

    // Without its device the path leaves, and then it is not found.
    path->lower = nullptr;
    path->addedByCommand = 1;
    EXPECT_EQ(MpxIocmdDeletePath(&del, sizeof del), 0u);
    EXPECT_EQ(Path(add.identity), nullptr);
    EXPECT_EQ(mpxGlobals.volumes, nullptr);
    EXPECT_EQ(MpxIocmdDeletePath(&del, sizeof del), (uint32_t)OXS_STATUS_NOT_FOUND);
    DsmZarvoDevRelease(record);
}

TEST_F(PathCommandsTest, DeleteWaitsForTheBusyPathWithoutHoldingTheConfigurationLock)
{
    // Without a platform control record the volume's own channel is woken
    // by MpxVolWakeWaiters; with one, the request path wakes its condition
    // when a path's counts fall.
    for (bool withControl : {false, true}) {
        MpxAddPathBlock add = AddBlock(5, 1);
        ASSERT_EQ(MpxIocmdAddPath(&add, sizeof add), 0u);
        MpxDevice *path = Path(add.identity);
        MpxVol *volume = path->vol;
        MpxVolControl control{};
        ZarvoInitializeCondVar(&control.condition);
        if (withControl)
            volume->control = &control;
        path->busyCount = 1;
        path->outstanding = 1;
        std::atomic<int> answer{-1};
        std::thread deleter([&] {
            MpxDeletePathBlock del{};
            del.identity = add.identity;
            answer = (int)MpxIocmdDeletePath(&del, sizeof del);
        });
        auto waiting = [&] {
            ZarvoPlatformLock(&volume->volLock);
            int32_t n = volume->waiters;
            ZarvoPlatformUnlock(&volume->volLock);
            return n == 1;
        };
        ASSERT_TRUE(Eventually(waiting)) << withControl;
        int32_t free = 0;
        ZarvoRWSemaTryGet(&mpxGlobals.rwSema, ZARVO_RWSEMA_WRITE, &free);
        EXPECT_EQ(free, 1);
        if (free)
            ZarvoRWSemaPut(&mpxGlobals.rwSema, ZARVO_RWSEMA_WRITE);

        auto lowerAndWake = [&](int32_t *count) {
            ZarvoPlatformLock(&volume->volLock);
            *count = 0;
            ZarvoPlatformUnlock(&volume->volLock);
            if (withControl)
                ZarvoWakeup(&control.condition);
            else
                MpxVolWakeWaiters(volume);
        };
        // One count down is not enough: the waiter sleeps again.
        lowerAndWake(&path->busyCount);
        ASSERT_TRUE(Eventually(waiting)) << withControl;
        EXPECT_EQ(answer, -1) << withControl;
        lowerAndWake(&path->outstanding);
        deleter.join();
        EXPECT_EQ(answer, 0) << withControl;
        EXPECT_EQ(Path(add.identity), nullptr) << withControl;
        ZarvoFreeCondVar(&control.condition);
    }
}

TEST_F(PathCommandsTest, APathBackWithAnotherVolumeJoinsThatVolume)
{
    MpxAddPathBlock add = AddBlock(5, 1);
    ASSERT_EQ(MpxIocmdAddPath(&add, sizeof add), 0u);
    MpxDeletePathBlock del{};
    del.identity = add.identity;
    ASSERT_EQ(MpxIocmdDeletePath(&del, sizeof del), 0u);
    // The same address now reaches the LUN of volume 2.
    MpxAddPathBlock again = AddBlock(5, 2);
    ASSERT_EQ(MpxIocmdAddPath(&again, sizeof again), 0u);
    MpxDevice *path = Path(again.identity);
    ASSERT_NE(path, nullptr);
    OxsDiskIdUnion one = VolId(1), two = VolId(2);
    EXPECT_EQ(MpxVolLookup(&one), nullptr);
    EXPECT_EQ(path->vol, MpxVolLookup(&two));
    EXPECT_EQ(path->vol->slotMap, 1ull);
}

} // namespace
} // namespace mpx_path_commands_test
