// The snapshot loader and the session refresh against the test transport:
// the walk by instance with its end and gaps, volumes passed over, arrays
// and HBA ports the paths go through, a failed array-information command,
// and a refresh dropping what the session had handed out.
#include "snapshot_fixture.h"

#include "status_check.h"

namespace snapshot_load_test
{

namespace
{

using snapfix::Path;
using snapfix::Volume;

// Adds lookups of the three snapshot objects by type. They ask the session each time instead of
// keeping a pointer, since a refresh drops the objects it had before.
class Snapshot : public snapfix::Library
{
protected:
    MpapiSnapshot *snapshot()
    {
        return static_cast<MpapiSnapshot *>(qvmp_SessionObjFindByType(session, QVMP_OBJ_SNAP_VOLUMES));
    }
    MpapiListHolder *holder(uint32_t type)
    {
        return static_cast<MpapiListHolder *>(qvmp_SessionObjFindByType(session, type));
    }
    // Returns instance numbers in list order, so a comparison checks the order of the walk as well
    // as its content. The snapshot must exist, as it is not checked for null.
    std::vector<uint64_t> instances()
    {
        std::vector<uint64_t> out;
        for (OxavListNode *n = snapshot()->volumes->first; n; n = n->next)
            out.push_back(static_cast<MpapiSnapVolume *>(n->item)->instance);
        return out;
    }
};

TEST_F(Snapshot, ADriverWithoutVolumesGivesEmptyLists)
{
    qvmp_StatusMsg_t s;
    ASSERT_EQ(qvmp_SessionRefresh(session, &s), 0);
    expect_clean(s);
    ASSERT_NE(snapshot(), nullptr);
    EXPECT_EQ(snapshot()->volumeCount, 0u);
    EXPECT_EQ(snapshot()->pathCount, 0u);
    EXPECT_EQ(holder(QVMP_OBJ_SNAP_ARRAYS)->count, 0u);
    EXPECT_EQ(holder(QVMP_OBJ_SNAP_HBAS)->count, 0u);
    // With end at 0 the first question, for instance 0, already gets the end status, so one
    // command is the whole walk.
    EXPECT_EQ(driver.commands[1], 1u);
}

TEST_F(Snapshot, GapsAreSkippedAndVolumesWithoutPathsOrWithTooManyArePassedOver)
{
    // Of instances 0 to 7, two are erased, one loses its paths and one claims 65, one more than an
    // answer's 64 records. That leaves 0, 5, 6 and 7 with 4 * 4 = 16 paths.
    populate(8, 4);
    driver.volumes.erase(1);
    driver.volumes.erase(4);
    driver.volumes[2].paths.clear();
    // A volume claiming more paths than an answer holds must not end the
    // walk: the volumes after it stay.
    driver.volumes[3].reportedPaths = 65;
    qvmp_StatusMsg_t s;
    ASSERT_EQ(qvmp_SessionRefresh(session, &s), 0);
    expect_clean(s);
    EXPECT_EQ(instances(), (std::vector<uint64_t>{0, 5, 6, 7}));
    EXPECT_EQ(snapshot()->volumeCount, 4u);
    EXPECT_EQ(snapshot()->pathCount, 16u);
    // Eight instances, gaps included, plus the question for instance 8 that meets the end.
    EXPECT_EQ(driver.commands[1], 9u);
    auto *v = static_cast<MpapiSnapVolume *>(snapshot()->volumes->first->item);
    EXPECT_EQ(v->nPaths, 4u);
    EXPECT_EQ(v->devNum, 1);
    EXPECT_STREQ(v->volumeId.owner, "Mp");
    EXPECT_EQ(v->arrayInfo, nullptr); // "Mp" volumes keep none
}

TEST_F(Snapshot, ArraysKeepEachPortOnceAndAtMostThirtyTwoHbasByNameAndBus)
{
    Volume v;
    // Paths 0 and 1 share port0 and the rest have their own, which makes 34 different names from
    // 35 paths. The array keeps the first 32, and the second one kept is port2.
    for (uint32_t p = 0; p < 35; ++p) {
        Path path;
        path.arrayPort = "port" + std::to_string(p < 2 ? 0 : p); // two paths through one port
        path.bus = p % 2;
        path.hbaPort = "hba";
        v.paths.push_back(path);
    }
    driver.volumes[0] = v;
    Volume other;
    other.id = 2;
    Path elsewhere;
    // Another serial makes a second array. Its two equal paths add one port, and their HBA name
    // and bus 0 are already known from the first volume.
    elsewhere.serial = "OTHER";
    elsewhere.hbaPort = "hba";
    other.paths = {elsewhere, elsewhere};
    driver.volumes[1] = other;
    driver.end = 2;
    qvmp_StatusMsg_t s;
    ASSERT_EQ(qvmp_SessionRefresh(session, &s), 0);
    MpapiListHolder *arrays = holder(QVMP_OBJ_SNAP_ARRAYS);
    ASSERT_EQ(arrays->count, 2u);
    EXPECT_EQ(snapshot()->arrayCount, 2u);
    auto *a = static_cast<MpapiSnapArray *>(arrays->list->first->item);
    EXPECT_EQ(a->portCount, 32u);
    EXPECT_STREQ(a->portNames[0], "port0");
    EXPECT_STREQ(a->portNames[1], "port2");
    auto *b = static_cast<MpapiSnapArray *>(arrays->list->last->item);
    EXPECT_EQ(b->portCount, 1u);
    EXPECT_EQ(holder(QVMP_OBJ_SNAP_HBAS)->count, 2u); // "hba" on bus 0 and on bus 1
    EXPECT_EQ(snapshot()->hbaCount, 2u);
}

TEST_F(Snapshot, VolumesWhoseEveryPathIsDeadReadDeadAndArrayInformationIsKeptByClass)
{
    populate(3, 2, true);
    // Both paths of volume 0 are dead, but just one of the two in volume 1, so the second volume
    // must still read as alive.
    for (Path &p : driver.volumes[0].paths)
        p.dead = 1;
    driver.volumes[1].paths[0].dead = 1;
    // populate() made instances 0 and 2 "Mp" and 1 "Mpc". Changing 2 to "Mpap" leaves one volume
    // for each array-information command, while volume 0 asks for none.
    driver.volumes[2].owner = "Mpap";
    driver.volumes[2].arraySpecific = 0;
    qvmp_StatusMsg_t s;
    ASSERT_EQ(qvmp_SessionRefresh(session, &s), 0);
    std::vector<MpapiSnapVolume *> v;
    for (OxavListNode *n = snapshot()->volumes->first; n; n = n->next)
        v.push_back(static_cast<MpapiSnapVolume *>(n->item));
    ASSERT_EQ(v.size(), 3u);
    EXPECT_EQ(v[0]->volumeDead, 1u);
    EXPECT_EQ(v[1]->volumeDead, 0u);
    EXPECT_NE(v[1]->arrayInfo, nullptr); // "Mpc": command 259
    EXPECT_NE(v[2]->arrayInfo, nullptr); // "Mpap" without its flag: command 262
    EXPECT_EQ(driver.commands[259], 1u);
    EXPECT_EQ(driver.commands[262], 1u);
}

TEST_F(Snapshot, AFailedArrayInformationCommandFailsTheRefreshAndLeavesEmptyLists)
{
    // Instance 0 is an "Mp" volume and needs no array information; instance 1 is "Mpc" and fails.
    // The empty list below shows that the volume already read is discarded too.
    populate(2, 2, true);
    driver.failArrayInfo = true;
    qvmp_StatusMsg_t s;
    EXPECT_EQ(qvmp_SessionRefresh(session, &s), -1);
    EXPECT_EQ(s.errStatus, -2);
    EXPECT_EQ(s.errNo, 0x0EBAD000u);
    // The snapshot object survives the failure with zero counts, so callers find an empty snapshot
    // rather than a null pointer.
    ASSERT_NE(snapshot(), nullptr);
    EXPECT_EQ(snapshot()->volumeCount, 0u);
    EXPECT_EQ(snapshot()->volumes->first, nullptr);
    EXPECT_EQ(holder(QVMP_OBJ_SNAP_ARRAYS)->count, 0u);
}

TEST_F(Snapshot, AnyOtherDriverStatusFailsTheWalk)
{
    qvmp_StatusMsg_t s;
    // A lambda without captures converts to the plain transport pointer. It bypasses the fixture
    // driver until the next SetUp() installs Driver::transport again.
    MpapiState()->transport = [](DsmHandle *, const char *, uint32_t, void *, uint32_t, uint32_t *status) {
        *status = 0x8150;
        return -3;
    };
    EXPECT_EQ(qvmp_SessionRefresh(session, &s), -1);
    EXPECT_EQ(s.errStatus, -2);
    EXPECT_EQ(s.errNo, 0x0EBAD000u);
}

TEST_F(Snapshot, ARefreshDropsEveryObjectHandedOut)
{
    populate(2, 2);
    qvmp_StatusMsg_t s;
    ASSERT_EQ(qvmp_SessionRefresh(session, &s), 0);
    void **list = nullptr;
    uint16_t count = 0;
    // The volume list is handed out by the session and belongs to it, which is why the next
    // refresh can drop it.
    ASSERT_EQ(qvmp_getVolList(session, 0, &list, &count, 0, 0, &s), 0);
    ASSERT_EQ(qvmp_SessionRefresh(session, &s), 0);
    EXPECT_EQ(qvmp_SessionObjFindByType(session, QVMP_OBJ_VOL_LIST), nullptr);
    // The pointer is stale here and must not be dereferenced; releasing it is refused because the
    // session no longer knows it.
    EXPECT_EQ(qvmp_SessionObjRelease(session, list, &s), -1);
    EXPECT_EQ(s.errNo, 0x0EBAD001u);
}

TEST_F(Snapshot, AnUnknownSessionIsRefused)
{
    qvmp_StatusMsg_t s;
    // A zeroed session that was never opened must be refused even though its address is valid.
    qvmp_Session_t stranger{};
    EXPECT_EQ(qvmp_SessionRefresh(&stranger, &s), -1);
    EXPECT_EQ(s.errNo, 0x0EBAD001u);
    EXPECT_EQ(qvmp_SessionRefresh(session, nullptr), -1);
}

} // namespace
} // namespace snapshot_load_test
