// Paths joining and leaving volumes: slots, the 64-path limit, the log lines
// of an add, proximity standby from a non-preferred frame, and a bus that
// dies with its last alive path.
#include "objects_fixture.h"

// Adds, looks up and releases paths through the driver's own functions and then reads the linked
// records and the debug log. A path is built from a bus and LUN, INQUIRY data naming a frame and
// port, and a volume number, and adding it also creates or shares its volume, bus and storage
// system. The tests follow the reference counts those shared records gain and lose. Log checks see
// everything since the last clear, so the tests that expect a line to be absent clear the log
// first.
QVTEST_ENVIRONMENT(new mpxfix::MpxEnv);

namespace mpx_path_test
{
namespace
{

using namespace objfix;

TEST_F(ObjectsTest, OneDeviceIdIsOneRecordWithTwoReferences)
{
    MpxDeviceIdRecord r = DevRecord(1, 0, 7);
    MpxDevice *a = MpxDeviceGet(&r.devId);
    MpxDevice *b = MpxDeviceGet(&r.devId);
    EXPECT_EQ(a, b);
    EXPECT_EQ(a->refCount, 2);
    EXPECT_EQ(a->dead, 1u);
    EXPECT_EQ(a->deferred, 0u); // new paths are not deferred in this build
    EXPECT_EQ(a->tpg, -1);
    EXPECT_EQ(MpxFindPathById(mpxGlobals.paths, &r.devId), a);
    // Each get took its own reference, so each needs its own release; with both given back, no
    // record is left in the global count.
    MpxDeviceRelease(a);
    MpxDeviceRelease(b);
    EXPECT_EQ(mpxGlobals.pathCount, 0u);
}

TEST_F(ObjectsTest, SlotsAreTheLowestFreeAndThe65thPathIsRefused)
{
    std::vector<MpxDevice *> paths;
    for (uint64_t lun = 0; lun < 3; lun++)
        paths.push_back(Add(1, lun, Inq("FRAME1", 1), 1));
    ASSERT_NE(paths[2], nullptr);
    EXPECT_EQ(paths[0]->slot, 0);
    EXPECT_EQ(paths[1]->slot, 1);
    EXPECT_EQ(paths[2]->slot, 2);
    MpxVol *volume = paths[0]->vol;
    EXPECT_EQ(volume->paths, paths[2]); // newest first
    EXPECT_EQ(volume->oldestPath, paths[0]);
    EXPECT_EQ(volume->refCount, 3);
    EXPECT_STREQ(volume->extensionName, "Mpaa");
    EXPECT_EQ(volume->streamThreshold, 128u);
    // Slots 0 and 2 stay taken, so the next add has to fill the gap at 1 instead of going on to 3.
    Delete(paths[1]);
    EXPECT_EQ(Add(1, 3, Inq("FRAME1", 1), 1)->slot, 1);

    // LUNs 0, 2 and 3 are present by now; LUNs 4 to 64 add 61 more, which makes 64 paths and sets
    // every bit of slotMap.
    for (uint64_t lun = 4; lun < 65; lun++)
        ASSERT_NE(Add(1, lun, Inq("FRAME1", 1), 1), nullptr) << lun;
    EXPECT_EQ(volume->slotMap, ~0ull);
    MpxBusPort *bus = paths[0]->bus;
    // These counts are taken just before the refused add, because a refusal has to give back every
    // reference it took on the way.
    int32_t busRefs = bus->refCount;
    int32_t stsysRefs = paths[0]->stsys->refCount;
    uint32_t pathCount = mpxGlobals.pathCount;
    int32_t opens = volume->refCount;
    MpxDeviceIdRecord r = DevRecord(1, 0, 99);
    OxsDiskIdUnion id = VolId(1);
    std::vector<uint8_t> inquiry = Inq("FRAME1", 1);
    EXPECT_EQ(MpxAddPath(&r, inquiry.data(), &id, lam), nullptr);
    // Nothing the refused path took is left behind.
    EXPECT_EQ(bus->refCount, busRefs);
    EXPECT_EQ(paths[0]->stsys->refCount, stsysRefs);
    EXPECT_EQ(mpxGlobals.pathCount, pathCount);
    EXPECT_EQ(volume->refCount, opens);
    EXPECT_EQ(MpxFindPathById(mpxGlobals.paths, &r.devId), nullptr);
}

TEST_F(ObjectsTest, AddLogsItsConfigurationBusVolumeAndPathLines)
{
    // The arguments reappear in the log lines below: bus 2, LUN 5, then serial FRAME1, port 3 and
    // controller 1 from the INQUIRY data.
    MpxDevice *path = Add(2, 5, Inq("FRAME1", 3, 1), 1);
    ASSERT_NE(path, nullptr);
    EXPECT_TRUE(
        LogHas("MpxAddPath() lun=5 stsys_sn=[FRAME1] stsys_name=[TESTFRAME] default_owner=0 port=SP-3 "
               "ctlr=1 lun_state=1"));
    EXPECT_TRUE(LogHas("MpxAddPath() ctlr_name[0]=[] ctlr_name[1]=[]"));
    EXPECT_TRUE(LogHas("Bus created, hba port 2 array port SP-3."));
    EXPECT_TRUE(LogHas("Volume created 0102030405060708090A0B0C0D0E0F10."));
    EXPECT_TRUE(LogHas("Path added bus 2 tgt 0 lun 5 to vol 0102030405060708090A0B0C0D0E0F10."));
    EXPECT_EQ(path->controller, 1u);
    EXPECT_EQ(path->port->stsys, path->stsys);
    // A second path on the same bus creates no bus and no volume.
    QvkDebugLogClear();
    Add(2, 6, Inq("FRAME1", 3, 1), 1);
    EXPECT_FALSE(LogHas("Bus created"));
    EXPECT_FALSE(LogHas("Volume created"));
    EXPECT_TRUE(LogHas("Path added bus 2 tgt 0 lun 6"));
}

TEST_F(ObjectsTest, ModuleNotTakingPathsOrExcludedVolumeIsRefused)
{
    lam->lamState = MPX_LAM_STATE_NO_NEW_PATHS;
    EXPECT_EQ(Add(1, 0, Inq("FRAME1", 1), 1), nullptr);
    lam->lamState = MPX_LAM_STATE_ENABLED;
    MpxExcludedDevice excluded{};
    excluded.volId = VolId(4);
    // The global points at a local variable here, so it has to be unhooked before the test
    // returns.
    mpxGlobals.excluded = &excluded;
    EXPECT_EQ(Add(1, 0, Inq("FRAME1", 1), 4), nullptr);
    EXPECT_EQ(MpxExcludedVolLookup(&excluded.volId), &excluded);
    mpxGlobals.excluded = nullptr;
    EXPECT_EQ(mpxGlobals.volumes, nullptr);
}

TEST_F(ObjectsTest, PathFromANonPreferredFrameStartsInProximityStandby)
{
    MpxDevice *first = Add(1, 0, Inq("FRAME1", 1), 1);
    // The preference is set between the two adds: the second path brings the same volume through
    // FRAME2 and is compared with it, while the first stays out of standby.
    first->vol->federation->preferredFrame = first->stsys;
    MpxDevice *second = Add(1, 1, Inq("FRAME2", 2), 1);
    EXPECT_TRUE(LogHas("MpxAddPath: Adding path from non-preferred frame"));
    EXPECT_EQ(second->standby, 1u);
    EXPECT_EQ(second->standbyReason, 1);
    EXPECT_EQ(first->standby, 0u);
    first->vol->federation->preferredFrame = nullptr;
}

TEST_F(ObjectsTest, LastAlivePathLeavingABusWithDeadOnesKillsTheBus)
{
    MpxDevice *alive = Add(1, 0, Inq("FRAME1", 1), 1);
    MpxDevice *dead = Add(1, 1, Inq("FRAME1", 1), 1);
    MpxBusPort *bus = alive->bus;
    ASSERT_EQ(bus, dead->bus);
    alive->dead = 0; // found alive by a path test
    // Paths are added dead, so the flag and the bus's count are both set by hand and have to agree
    // for the later deletes to count correctly.
    bus->alivePaths = 1;
    QvkDebugLogClear();
    // A dead path leaving changes nothing.
    MpxDevice *third = Add(1, 2, Inq("FRAME1", 1), 1);
    Delete(third);
    EXPECT_EQ(bus->alivePaths, 1);
    EXPECT_FALSE(LogHas("is dead."));
    // The path `dead` still sits on the bus, so the record remains and is marked dead when its
    // alive count runs out.
    Delete(alive);
    EXPECT_EQ(bus->dead, 1u);
    EXPECT_TRUE(LogHas("Bus 1 to TESTFRAME FRAME1 port SP-1 is dead."));
}

} // namespace
} // namespace mpx_path_test
