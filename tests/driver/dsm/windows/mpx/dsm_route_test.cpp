// The request entries MPIO calls, on a three-path volume of fake path
// devices: categorisation, get path with its pirp and its failures (no path,
// no pirp memory), the error entry's retry interval, the completion set-up
// with the disk timeout, the completion routine, and the pass-through-path
// match by SCSI address and by path identifier.
#include "objects_fixture.h"

#include "oxav_mpapi/mpx_iotag_records.h"
#include "oxav_mpapi/mpx_records.h"

#include "dsm_callbacks.h"
#include "dsm_disk.h"
#include "dsm_entry.h"
#include "dsm_pirp.h"
#include "dsm_route.h"
#include "dsm_zarvodev.h"
#include "mpx_dispatch.h"
#include "mpx_iocmd.h"
#include "mpx_request.h"
#include "mpx_select.h"
#include "scsi_status.h"

// Drives the request entries with built SCSI IRPs and checks the path, status, log lines and pirp
// accounting that come back. The fixture links each engine path to its path record in both
// directions and hands the entries a list of those records. A test builds an IRP, asks for a path
// with its SRB, then runs the completion set-up and routine with the record that owns the returned
// path id. A routed request holds its pirp until that routine has run, so it has to be completed
// before its IRP is destroyed. What the error hook answers is scripted through two globals.
QVTEST_ENVIRONMENT(new mpxfix::MpxEnv);

namespace dsm_route_test
{
namespace
{

using namespace objfix;

// The hook is a plain function and can't see the fixture, so its answer lives in globals; SetUp
// zeroes both before each test. The delay is in microseconds.
uint64_t verdictDelayUs = 0;
uint32_t verdictActions = 0;

// Answers nonzero for switch 2 alone, so a caller that asks about another switch finds finger
// printing off.
int32_t FingerPrintingOn(MpxStsys *, int32_t sw)
{
    return sw == 2;
}

// Copies the scripted verdict into the request without looking at the SRB, so a test controls
// retry and delay directly.
void TestVerdict(MpPirp *request)
{
    request->actionFlags = verdictActions;
    request->retryDelay = verdictDelayUs;
}

class RouteTest : public ObjectsTest
{
protected:
    void SetUp() override
    {
        ObjectsTest::SetUp();
        // Record and engine path point at each other through enginePath and lower. TearDown has to
        // cut lower before it releases the record, or the path would keep a pointer to a released
        // record.
        for (uint32_t i = 0; i < 3; i++) {
            MpxDevice *p = AddAlivePath(i);
            ASSERT_NE(p, nullptr);
            records[i] = OpenPathRecord(i);
            records[i]->enginePath = p;
            // A path id is the address of an array element. Tests turn an id back into a path
            // index by comparing addresses; the int values don't matter.
            records[i]->pathId = &pathIds[i];
            records[i]->active = 1;
            p->lower = records[i];
            paths[i] = p;
            ids.list[i] = records[i];
        }
        ids.count = 3;
        volume = paths[0]->vol;
        volume->failoverMode = MPX_FAILOVER_AA;
        // The volume's pseudo device gets a record of its own, linked both ways just like the
        // paths.
        OxsDevIdUnion volumeId;
        DsmMakePathIdentity("mpxvol", 99, 0, 0, &volumeId, 0);
        pseudo = DsmZarvoDevOpen(&volumeId);
        pseudo->enginePath = volume->pseudo;
        volume->pseudo->lower = pseudo;
        MpxVolControlOpen(volume);
        mpxPlatformHooks.interpretError = TestVerdict;
        mpxDispatchHooks = {};
        // Tests change these global parameters, so TearDown puts the saved copy back.
        saved = mpxWinParams;
        verdictDelayUs = 0;
        verdictActions = 0;
        // Turns on the log bits except two, so that tests can look for the lines the entries
        // write.
        dsmMpioLogSettings.logMask = ~0ull & ~(PLATFORM_LOG_IRP_DETAILS | PLATFORM_LOG_CLUSTER_EVENTS);
    }
    void TearDown() override
    {
        mpxWinParams = saved;
        for (int i = 0; i < 3; i++) {
            paths[i]->lower = nullptr;
            DsmZarvoDevRelease(records[i]);
        }
        volume->pseudo->lower = nullptr;
        DsmZarvoDevRelease(pseudo);
        MpxVolControlClose(volume);
        dsmMpioLogSettings.logMask = 0;
        ObjectsTest::TearDown();
    }
    // Every byte after the opcode starts at zero, so a nonzero byte found later was put there by
    // routing. The caller must destroy the IRP.
    IRP *NewIrp(uint8_t opcode)
    {
        ZarvoSCSICdb_t cdb{};
        cdb.nCommandBytes = 10;
        cdb.arCommandBytes[0] = opcode;
        return DsmBuildScsiIrp(&cdb, 4);
    }
    SCSI_REQUEST_BLOCK *SrbOf(IRP *irp)
    {
        return static_cast<SCSI_REQUEST_BLOCK *>(IoGetCurrentIrpStackLocation(irp)->Parameters.Scsi.Srb);
    }
    // The cast works as long as the local struct keeps the layout of DSM_IDS: a count, a reserved
    // word, then the record pointers.
    PDSM_IDS Ids() { return reinterpret_cast<PDSM_IDS>(&ids); }
    // The CDB of a request routed and completed.
    std::vector<uint8_t> Routed(uint8_t opcode)
    {
        IRP *irp = NewIrp(opcode);
        NTSTATUS status = -1;
        void *pathId = ZxDsmLBGetPath(nullptr, SrbOf(irp), Ids(), nullptr, &status);
        // Copied before completion and before the IRP is destroyed, so the result is what routing
        // left in the SRB.
        std::vector<uint8_t> cdb(SrbOf(irp)->Cdb, SrbOf(irp)->Cdb + 16);
        EXPECT_NE(pathId, nullptr);
        if (pathId != nullptr)
            Complete(irp, pathId);
        DsmDestroyScsiIrp(irp);
        return cdb;
    }
    // A routed request MPIO completes: the set-up and the routine.
    void Complete(IRP *irp, void *pathId)
    {
        DSM_COMPLETION_INFO info{};
        DsmZarvoDev *record = nullptr;
        // MPIO hands back a path id, while the set-up wants the record; the record stays null if
        // no entry owns the id.
        for (DsmZarvoDev *r : records)
            if (r->pathId == pathId)
                record = r;
        ZxDsmSetCompletion(nullptr, record, irp, SrbOf(irp), &info);
        ASSERT_EQ(info.DsmCompletionRoutine, ZxDsmRwIrpComplete);
        // The routine reads the outcome from the IRP, so the status is set before the call.
        irp->IoStatus.Status = STATUS_SUCCESS;
        info.DsmCompletionRoutine(record, irp, SrbOf(irp), info.DsmContext);
    }
    struct {
        uint32_t count;
        uint32_t reserved;
        void *list[3];
    } ids{};
    int pathIds[3] = {};
    MpxDevice *paths[3] = {};
    DsmZarvoDev *records[3] = {};
    DsmZarvoDev *pseudo = nullptr;
    MpxVol *volume = nullptr;
    MpxWinParams saved{};
};

// With handleNonRwCdbs at 0, PERSISTENT RESERVE OUT (0x5F) and RESERVE (0x16) stay with the DSM,
// while READ CAPACITY (0x25) and INQUIRY (0x12) get a path. With 1, READ CAPACITY is kept as well.
TEST_F(RouteTest, CategorisationKeepsReservationsAndWithHandleNonRwOffRoutesTheRest)
{
    mpxWinParams.handleNonRwCdbs = 0;
    struct Case {
        uint8_t opcode;
        ULONG result;
    } cases[] = {
        {0x25, DSM_PATH_SET}, {0x5F, DSM_WILL_HANDLE}, {0x16, DSM_WILL_HANDLE}, {0x12, DSM_PATH_SET}};
    for (const Case &c : cases) {
        IRP *irp = NewIrp(c.opcode);
        PVOID pathId = nullptr;
        NTSTATUS status = -1;
        EXPECT_EQ(ZxDsmCategorizeRequest(nullptr, Ids(), irp, SrbOf(irp), nullptr, &pathId, &status),
                  c.result)
            << (int)c.opcode;
        EXPECT_EQ(status, STATUS_SUCCESS);
        // A request the DSM keeps was given no path id here, so there is nothing to complete for
        // it.
        if (c.result == DSM_PATH_SET)
            Complete(irp, pathId);
        DsmDestroyScsiIrp(irp);
    }
    mpxWinParams.handleNonRwCdbs = 1;
    IRP *irp = NewIrp(0x25);
    PVOID pathId = nullptr;
    NTSTATUS status = -1;
    EXPECT_EQ(ZxDsmCategorizeRequest(nullptr, Ids(), irp, SrbOf(irp), nullptr, &pathId, &status),
              (ULONG)DSM_WILL_HANDLE);
    // The same IRP can be used again because it was kept and not routed. An empty list must fail
    // both the status and the SRB.
    ids.count = 0;
    EXPECT_EQ(ZxDsmCategorizeRequest(nullptr, Ids(), irp, SrbOf(irp), nullptr, &pathId, &status),
              (ULONG)DSM_ERROR);
    EXPECT_EQ(status, STATUS_DEVICE_DOES_NOT_EXIST);
    EXPECT_EQ(SrbOf(irp)->SrbStatus, SRB_STATUS_NO_DEVICE);
    DsmDestroyScsiIrp(irp);
}

// Six reads over three paths must give two each. Each read is completed before the next one
// starts, so the spread doesn't depend on requests still waiting on a path.
TEST_F(RouteTest, GetPathSpreadsReadsAndCompletionFreesThePirp)
{
    int used[3] = {};
    for (int i = 0; i < 6; i++) {
        IRP *irp = NewIrp(0x28);
        NTSTATUS status = -1;
        void *pathId = ZxDsmLBGetPath(nullptr, SrbOf(irp), Ids(), nullptr, &status);
        ASSERT_NE(pathId, nullptr);
        EXPECT_EQ(status, STATUS_SUCCESS);
        for (int p = 0; p < 3; p++)
            used[p] += pathId == &pathIds[p];
        Complete(irp, pathId);
        DsmDestroyScsiIrp(irp);
    }
    for (int p = 0; p < 3; p++)
        EXPECT_EQ(used[p], 2) << p;
    EXPECT_EQ(volume->inFlight, nullptr);
    EXPECT_EQ(volume->outstanding, 0);
}

TEST_F(RouteTest, NoSuitablePathFailsTheRequestAsNotConnected)
{
    for (MpxDevice *p : paths)
        p->dead = 1;
    IRP *irp = NewIrp(0x28);
    NTSTATUS status = 0;
    EXPECT_EQ(ZxDsmLBGetPath(nullptr, SrbOf(irp), Ids(), nullptr, &status), nullptr);
    // This status marks the missing path for the error entry, which then turns it into
    // STATUS_DEVICE_NOT_CONNECTED.
    EXPECT_EQ((ULONG)status, 0xE00080C8u);
    EXPECT_EQ(volume->inFlight, nullptr) << "the new pirp was given back";
    // Starts as TRUE so that the check proves the entry cleared it.
    BOOLEAN retry = TRUE;
    ULONG interval = 7;
    EXPECT_EQ(ZxDsmInterpretError(nullptr, records[0], SrbOf(irp), &status, &retry, &interval), 0u);
    EXPECT_EQ(status, STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_FALSE(retry);
    EXPECT_TRUE(LogHas("ZxDsmInterpretError: fails Irp(0x"));
    EXPECT_TRUE(LogHas(") due to no suitable path"));
    DsmDestroyScsiIrp(irp);
}

TEST_F(RouteTest, AnEmptyPirpListIsRetriedAfterTwoSeconds)
{
    // Setting the pirp list up afresh leaves no free pirp from earlier requests, so the next one
    // must come from the pool, where the tag is made to fail.
    DsmPirpFini();
    DsmPirpInit();
    QvkPoolFailTag(QvkTag(DSM_PIRP_TAG), 1);
    IRP *irp = NewIrp(0x28);
    NTSTATUS status = 0;
    EXPECT_EQ(ZxDsmLBGetPath(nullptr, SrbOf(irp), Ids(), nullptr, &status), nullptr);
    EXPECT_EQ((ULONG)status, 0xE00080C9u);
    BOOLEAN retry = FALSE;
    ULONG interval = 0;
    EXPECT_EQ(ZxDsmInterpretError(nullptr, records[0], SrbOf(irp), &status, &retry, &interval), 0x8000u);
    EXPECT_TRUE(retry);
    EXPECT_EQ(interval, 2u);
    EXPECT_TRUE(LogHas(") on low memory"));
    // The failure is switched off again, or later allocations with this tag would fail too.
    QvkPoolFailTag(QvkTag(DSM_PIRP_TAG), 0);
    DsmDestroyScsiIrp(irp);
}

// The delay is cut to whole seconds: 2500000 microseconds give an interval of 2, not 3.
TEST_F(RouteTest, ARetryDelayOfTwoAndAHalfSecondsRetriesAfterTwo)
{
    IRP *irp = NewIrp(0x28);
    NTSTATUS status = -1;
    void *first = ZxDsmLBGetPath(nullptr, SrbOf(irp), Ids(), nullptr, &status);
    ASSERT_NE(first, nullptr);
    DSM_COMPLETION_INFO info{};
    // The set-up runs once and its routine is held back until after the second attempt, so one
    // completion has to settle both attempts.
    ZxDsmSetCompletion(nullptr, records[0], irp, SrbOf(irp), &info);
    verdictActions = MPX_ACTION_RETRY;
    verdictDelayUs = 2500000;
    irp->IoStatus.Status = STATUS_IO_DEVICE_ERROR;
    status = STATUS_IO_DEVICE_ERROR;
    BOOLEAN retry = FALSE;
    ULONG interval = 0;
    EXPECT_EQ(ZxDsmInterpretError(nullptr, records[0], SrbOf(irp), &status, &retry, &interval), 0x8000u);
    EXPECT_TRUE(retry);
    EXPECT_EQ(interval, 2u);
    // MPIO asks again: the same pirp, another attempt.
    void *second = ZxDsmLBGetPath(nullptr, SrbOf(irp), Ids(), first, &status);
    ASSERT_NE(second, nullptr);
    // The first path request counts as attempt 1 and the repeat, which passes the earlier path id,
    // as attempt 2.
    EXPECT_EQ(MpxRequestOf(static_cast<DsmPirp *>(info.DsmContext))->attempts, 2u);
    irp->IoStatus.Status = STATUS_SUCCESS;
    info.DsmCompletionRoutine(records[0], irp, SrbOf(irp), info.DsmContext);
    EXPECT_EQ(volume->outstanding, 0);
    DsmDestroyScsiIrp(irp);
}

// The SRB asks for 60 seconds and the disk value is 20. With alterDiskTov at 1 the SRB ends at 20;
// with 0 it keeps 60.
TEST_F(RouteTest, AlterDiskTimeoutBringsALongerSrbTimeoutBackToTheDisks)
{
    mpxWinParams.diskTimeoutValue = 20;
    for (uint32_t alter : {1u, 0u}) {
        mpxWinParams.alterDiskTov = alter;
        IRP *irp = NewIrp(0x28);
        SrbOf(irp)->TimeOutValue = 60;
        NTSTATUS status = -1;
        void *pathId = ZxDsmLBGetPath(nullptr, SrbOf(irp), Ids(), nullptr, &status);
        Complete(irp, pathId);
        EXPECT_EQ(SrbOf(irp)->TimeOutValue, alter ? 20u : 60u);
        DsmDestroyScsiIrp(irp);
    }
    // Two requests ran, but the line appears once, since the second one left the timeout alone.
    EXPECT_EQ(LogCount("ZxDsmWinAlterSrbTOV: Set Srb(0x"), 1u);
    EXPECT_TRUE(LogHas(") TOV(60) back to 20 seconds"));
}

TEST(PassThruMatch, ByWholePortNumberAndByPathId)
{
    OxsDevIdUnion id;
    // Port 8, bus 2, target 3, LUN 4.
    DsmMakePathIdentity("mpio", (2u << 8) | 8u, 3, 4, &id, 0);
    // Only the identity and the path id are filled in; the match needs no device or engine path.
    DsmZarvoDev record{};
    record.identity = id;
    int pathId = 0;
    record.pathId = &pathId;
    // The values are bus 2, target 3, LUN 4, the flag that selects the address match, port 8 and
    // no path id.
    PassThruRequest request{2, 3, 4, MPIO_IOCTL_FLAG_USE_SCSIADDRESS, 8, 0};
    EXPECT_EQ(ZxDsmPathMatchesPassThru(&record, &request), 1);
    request.portNumber = 0; // equal low three bits: another port's device
    EXPECT_EQ(ZxDsmPathMatchesPassThru(&record, &request), 0);
    request.portNumber = 8;
    request.lun = 5;
    EXPECT_EQ(ZxDsmPathMatchesPassThru(&record, &request), 0);
    // With this flag the zero address fields are ignored, though they differ from the record's.
    // Adding one to the id below is enough to lose the match.
    request = PassThruRequest{0, 0, 0, MPIO_IOCTL_FLAG_USE_PATHID, 0, (uint64_t)(uintptr_t)&pathId};
    EXPECT_EQ(ZxDsmPathMatchesPassThru(&record, &request), 1);
    request.mpioPathId++;
    EXPECT_EQ(ZxDsmPathMatchesPassThru(&record, &request), 0);
}

TEST_F(RouteTest, ATaggedVolumesReadsAndWritesCarryTheTagInTheirGroupNumber)
{
    // Tagging needs both the module's flag and the switch answer; the end of the test clears the
    // flag alone and the tag disappears.
    lam->appFpEnabled = 1;
    lam->getMasterSwitch = FingerPrintingOn;
    MpxSetIoTagIndex tag{};
    OxsDiskIdUnion id = VolId(1);
    MpxMakeVolDeviceId(&id, &tag.identity);
    tag.tagIndex = 5;
    ASSERT_EQ(MpxIocmd(MP_IOCMD_SET_IO_TAG_INDEX_ON_VOL, &tag, sizeof tag), 0u);
    EXPECT_EQ(Routed(0x28)[6] & 0x1F, 5);

    // Only the low five bits of a tag are the group number.
    for (MpxDevice *p : paths)
        p->ioTagIndex = 0x27;
    // The group number sits at byte 6 of a 10-byte command, 10 of a 12-byte one and 14 of a
    // 16-byte one. Tag 0x27 leaves 0x07 after the mask 0x1F.
    struct Case {
        uint8_t opcode;
        int at;
    } cases[] = {{0x28, 6}, {0x2A, 6}, {0xA8, 10}, {0xAA, 10}, {0x88, 14}, {0x8A, 14}};
    for (const Case &c : cases) {
        std::vector<uint8_t> cdb = Routed(c.opcode);
        // Starts after the opcode and also checks that no other byte was changed.
        for (int i = 1; i < 16; i++)
            EXPECT_EQ(cdb[i], i == c.at ? 7 : 0) << (int)c.opcode << " byte " << i;
    }
    // A module with finger printing turned off sends untagged requests.
    lam->appFpEnabled = 0;
    EXPECT_EQ(Routed(0x2A)[6], 0);
}

} // namespace
} // namespace dsm_route_test
