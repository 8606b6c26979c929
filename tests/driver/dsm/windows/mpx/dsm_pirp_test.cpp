// Pirps: allocation from the lookaside list, completion frames, dispatch to a
// record, the bottom dispatch's failure and addressing rules, the release
// of a frozen queue, and the abort of a caller's command when the caller
// goes.
#include "mpx_fixture.h"

#include <thread>

#include "requester.h"
#include "scsi_status.h"

// Builds pirps by hand or through the driver, dispatches them to a record opened for a path, and
// reads the outcome from the request, the SRB and the counters of a fake path device. A pirp's
// frames are used from DSM_PIRP_FRAMES downward and completed upward, each routine deciding
// whether completion goes on. A record needs its targets set before it can send. At the end
// targets are cleared, the record is released and then the fake devices are deleted, in that
// order.
QVTEST_ENVIRONMENT(new mpxfix::MpxEnv);

namespace dsm_pirp_test
{
namespace
{

using namespace mpxfix;

struct Completions {
    std::vector<std::pair<void *, void *>> seen; // (device above, argument)
    // Zero-based index of the call that is to keep the pirp; -1 matches no call, so completion
    // runs to the top.
    int stopAt = -1;
};

// The argument is an array whose first element points to the Completions, so one collector can
// serve several layers while each layer's argument keeps its own address. Returning 0 keeps the
// pirp and stops the walk; 1 passes it on to the next frame.
int32_t Record(void *above, DsmPirp *, void *argument)
{
    auto *c = static_cast<Completions *>(static_cast<void **>(argument)[0]);
    c->seen.push_back({above, argument});
    return (int)c->seen.size() - 1 == c->stopAt ? 0 : 1;
}

ZarvoSCSICdb_t TestUnitReady()
{
    ZarvoSCSICdb_t cdb{};
    cdb.nCommandBytes = 6;
    return cdb;
}

// The record's device number is derived from the same identity that opened it. The caller owns the
// record and gives it back with DsmZarvoDevRelease.
DsmZarvoDev *OpenPath(uint32_t portWord, uint64_t lun)
{
    OxsDevIdUnion id;
    DsmMakePathIdentity("mpio", portWord, 0, lun, &id, 0);
    DsmZarvoDev *record = DsmZarvoDevOpen(&id);
    record->deviceNumber = DsmPathDeviceNumber(&id);
    return record;
}

// An asynchronous pirp (as MPIO's requests are) carrying a new SRB request.
DsmPirp *AsyncScsiPirp(int32_t stackSize)
{
    ZarvoSCSICdb_t cdb = TestUnitReady();
    DsmPirp *pirp = ZarvoAllocatePirp(1);
    // DSM_PIRP_SYNC is left out, which is what makes the pirp asynchronous; ZarvoCreateSCSIPirp
    // sets it.
    pirp->flags = DSM_PIRP_DSM_REQUEST | DSM_PIRP_MAY_SEND;
    pirp->irp = DsmBuildScsiIrp(&cdb, stackSize);
    return pirp;
}

void FreeAsync(DsmPirp *pirp)
{
    // The request goes first, since its pointer is read from the pirp.
    DsmDestroyScsiIrp(pirp->irp);
    ZarvoFreePirp(pirp);
}

SCSI_REQUEST_BLOCK *SrbOf(DsmPirp *pirp)
{
    return static_cast<SCSI_REQUEST_BLOCK *>(IoGetCurrentIrpStackLocation(pirp->irp)->Parameters.Scsi.Srb);
}

TEST_F(MpxTest, PirpsComeFromTheLookasideListWithTheirHeaderZeroed)
{
    dsmMpioLogSettings.logMask = PLATFORM_LOG_PIRP_EVENTS;
    DsmPirp *pirp = ZarvoAllocatePirp(0);
    ASSERT_NE(pirp, nullptr);
    EXPECT_EQ(pirp->flags, 0u);
    EXPECT_EQ(pirp->frameIndex, DSM_PIRP_FRAMES);
    EXPECT_EQ(pirp->frame, nullptr);
    // The counter is shared by the whole driver, so the test compares it with its earlier value
    // and not with a fixed number.
    int64_t frees = dsmPirpCounters.frees;
    ZarvoFreePirp(pirp);
    EXPECT_EQ(dsmPirpCounters.frees, frees + 1);
    EXPECT_TRUE(LogHas("ZarvoAllocatePirp: Allocates a new Pirp 0x"));
    EXPECT_TRUE(LogHas("ZarvoFreePirp: Frees the Pirp 0x"));
    EXPECT_EQ(DSM_PIRP_ENTRY_BYTES, sizeof(DsmPirp) + 1120);
}

TEST_F(MpxTest, CompletionFramesRunUpwardUntilOneKeepsThePirp)
{
    Completions c;
    // Three separate arrays with the same content: their addresses tell which layer's argument a
    // routine was given.
    void *args[3][1] = {{&c}, {&c}, {&c}};
    int owners[3];
    for (int stop : {-1, 1}) {
        c = Completions{};
        c.stopAt = stop;
        DsmPirp *pirp = ZarvoAllocatePirp(1);
        // Three layers each install their routine and push their frame.
        for (int i = 0; i < 3; i++) {
            // The routine is installed before the index goes down, so it belongs to the layer
            // above the frame being pushed. Swapping the two steps would pair routines with the
            // wrong owners.
            DsmPirpSetCompletion(pirp, Record, args[i]);
            pirp->frameIndex--;
            pirp->frame = &pirp->frames[pirp->frameIndex];
            pirp->frame->owner = &owners[i];
        }
        DsmPirpIodone(pirp);
        if (stop < 0) {
            ASSERT_EQ(c.seen.size(), 3u);
            // The innermost frame runs first and is told the device above it.
            EXPECT_EQ(c.seen[0], std::make_pair((void *)&owners[1], (void *)args[2]));
            EXPECT_EQ(c.seen[1], std::make_pair((void *)&owners[0], (void *)args[1]));
            // Nothing lies above the outermost layer, so its routine gets a null device.
            EXPECT_EQ(c.seen[2], std::make_pair((void *)nullptr, (void *)args[0]));
            EXPECT_EQ(pirp->frameIndex, DSM_PIRP_FRAMES);
        } else {
            // With stopAt 1 the second call returns 0: the routine for args[0] never runs and the
            // index stays where the walk stopped.
            ASSERT_EQ(c.seen.size(), 2u);
            EXPECT_EQ(pirp->frameIndex, 3);
        }
        ZarvoFreePirp(pirp);
    }
}

TEST_F(MpxTest, SrbRequestToARecordWithoutPathDeviceFailsNotReady)
{
    dsmMpioLogSettings.logMask = PLATFORM_LOG_IRP_EVENTS;
    // No targets are set on this record, so the bottom dispatch has no device to send to and must
    // complete the request itself.
    DsmZarvoDev *record = OpenPath(3, 5);
    Completions c;
    void *arg[1] = {&c};
    DsmPirp *pirp = AsyncScsiPirp(record->stackSize);
    DsmPirpSetCompletion(pirp, Record, arg);
    DsmZarvoDevDispatch(record, pirp);
    ASSERT_EQ(c.seen.size(), 1u); // completed upward at once
    EXPECT_EQ(pirp->irp->IoStatus.Status, STATUS_IO_DEVICE_ERROR);
    SCSI_REQUEST_BLOCK *srb = SrbOf(pirp);
    // 0x84 is the error status 0x04 with the autosense-valid bit 0x80, telling the class driver
    // that the sense buffer may be read. SCSI status 2 is check condition.
    EXPECT_EQ(srb->SrbStatus, 0x84);
    EXPECT_EQ(srb->ScsiStatus, 2);
    auto *sense = static_cast<uint8_t *>(srb->SenseInfoBuffer);
    EXPECT_EQ(sense[0], 0x70);
    // The low four bits of byte 2 are the sense key, here 2 for not ready; bytes 12 and 13 hold
    // the additional code and its qualifier.
    EXPECT_EQ(sense[2] & 0x0F, 0x02);
    EXPECT_EQ(sense[12], 0x04);
    EXPECT_EQ(sense[13], 0x03);
    EXPECT_TRUE(LogHas("ZarvoBottomDispatch: Dispatch Irp 0x"));
    EXPECT_TRUE(LogHas("failed with status(c0000185)"));
    FreeAsync(pirp);

    // Without room for sense data the SRB carries an internal error instead.
    pirp = AsyncScsiPirp(record->stackSize);
    SrbOf(pirp)->SenseInfoBufferLength = 16;
    DsmZarvoDevDispatch(record, pirp);
    EXPECT_EQ(pirp->irp->IoStatus.Status, STATUS_IO_DEVICE_ERROR);
    EXPECT_EQ(SrbOf(pirp)->SrbStatus, SRB_STATUS_INTERNAL_ERROR);
    // InternalStatus has a meaning only under SRB_STATUS_INTERNAL_ERROR, so the status is checked
    // first. It keeps the precise reason, while the IRP still reports the general device error.
    EXPECT_EQ(SrbOf(pirp)->InternalStatus, (ULONG)STATUS_DEVICE_NOT_READY);
    FreeAsync(pirp);
    DsmZarvoDevRelease(record);
}

TEST_F(MpxTest, FrozenQueueIsReleasedOnceForSyncAndAsyncPirps)
{
    DsmZarvoDev *record = OpenPath(3, 5);
    DEVICE_OBJECT *path = NewPathDevice();
    DsmZarvoDevSetTargets(record, path, nullptr);

    ZarvoSCSICdb_t cdb = TestUnitReady();
    // Makes the fake path report a frozen queue with the next request. Until someone releases such
    // a queue, the port holds back further requests for that unit.
    fakePath.freezeNext = 1;
    DsmPirp *pirp = ZarvoCreateSCSIPirp(record, &cdb);
    EXPECT_EQ(pirp->flags, DSM_PIRP_DSM_REQUEST | DSM_PIRP_SYNC | DSM_PIRP_MAY_SEND);
    DsmZarvoDevDispatch(record, pirp);
    EXPECT_EQ(pirp->frameIndex, DSM_PIRP_FRAMES); // popped after the synchronous send
    EXPECT_EQ(DsmIrpPirp(pirp->irp), pirp);
    // The frozen bit is already gone when the sender sees the SRB, so a class driver above has no
    // cause to release the queue a second time.
    EXPECT_EQ(SrbOf(pirp)->SrbStatus & SRB_STATUS_QUEUE_FROZEN, 0);
    // The count is polled because the release is a request of its own and need not have arrived
    // when the dispatch returns.
    EXPECT_TRUE(Eventually([] { return fakePath.releases.load() == 1; }));
    ZarvoDestroySCSIPirp(pirp);

    Completions c;
    void *arg[1] = {&c};
    fakePath.freezeNext = 1;
    pirp = AsyncScsiPirp(record->stackSize);
    DsmPirpSetCompletion(pirp, Record, arg);
    DsmZarvoDevDispatch(record, pirp);
    ASSERT_EQ(c.seen.size(), 1u);
    EXPECT_EQ(pirp->irp->IoStatus.Status, STATUS_SUCCESS);
    EXPECT_TRUE(Eventually([] { return fakePath.releases.load() == 2; }));
    FreeAsync(pirp);
    // Two commands and two releases, counted apart: a second release for either pirp would show in
    // the last number.
    EXPECT_EQ(fakePath.requests.load(), 2);
    EXPECT_EQ(fakePath.releases.load(), 2);

    DsmZarvoDevClearTargets(record);
    DsmZarvoDevRelease(record);
    IoDeleteDevice(path);
}

TEST_F(MpxTest, ACallersCommandHeldBelowIsAbortedWhenTheCallerGoes)
{
    DsmZarvoDev *record = OpenPath(3, 6);
    DEVICE_OBJECT *path = NewPathDevice();
    DsmZarvoDevSetTargets(record, path, nullptr);
    ZarvoSCSICdb_t cdb = TestUnitReady();
    // This flag in the CDB is what adds DSM_PIRP_FOR_CALLER to the pirp.
    cdb.flags = ZARVO_CDB_CALLER_FLAG;
    DsmPirp *pirp = ZarvoCreateSCSIPirp(record, &cdb);
    EXPECT_EQ(pirp->flags, DSM_PIRP_DSM_REQUEST | DSM_PIRP_SYNC | DSM_PIRP_MAY_SEND | DSM_PIRP_FOR_CALLER);

    fakePath.holdNext = 1;
    int request = 0;
    std::atomic<int> ended{-1};
    // The synchronous dispatch blocks while the path holds the command, so it needs a thread of
    // its own. The frame ties that thread to the address of request, the same key that
    // OxsRequestCancelled is given below.
    std::thread command([&] {
        OxsRequesterFrame frame;
        OxsRequesterEnterFor(&frame, nullptr, &request);
        DsmZarvoDevDispatch(record, pirp);
        ended = OxsRequesterEnded(&frame);
        OxsRequesterLeave(&frame);
    });
    // The result is kept and asserted only after the join: leaving the test here would destroy a
    // joinable thread and end the process. The cancel is sent in either case.
    bool heldBelow = Eventually([] { return fakePath.held.load() != nullptr; });
    OxsRequestCancelled(&request);
    command.join();
    ASSERT_TRUE(heldBelow);
    EXPECT_EQ(fakePath.aborts, 1);
    // SRB_STATUS masks off the flag bits, such as autosense valid, before the comparison.
    EXPECT_EQ(SRB_STATUS(SrbOf(pirp)->SrbStatus), SRB_STATUS_ABORTED);
    EXPECT_EQ(pirp->irp->IoStatus.Status, STATUS_CANCELLED);
    EXPECT_EQ(ended, 1); // the command was cut short
    ZarvoDestroySCSIPirp(pirp);

    DsmZarvoDevClearTargets(record);
    DsmZarvoDevRelease(record);
    IoDeleteDevice(path);
}

TEST_F(MpxTest, BusResetGoesToThePortWithThePathsBus)
{
    // The port word holds the port in its low byte and the bus above it: 3 | (1 << 8) is 0x103,
    // port 3 on bus 1.
    DsmZarvoDev *record = OpenPath(3 | (1 << 8), 5);
    DEVICE_OBJECT *path = NewPathDevice();
    DEVICE_OBJECT *port = NewPathDevice();
    DsmZarvoDevSetTargets(record, path, port);
    // A filler other than the expected bus, so an untouched buffer cannot pass the check below.
    UCHAR input[8] = {0xEE};
    // A device control whose current location is this driver's, as the
    // requests that reach the bottom dispatch are.
    IRP *irp = IoAllocateIrp(3, FALSE);
    ASSERT_NE(irp, nullptr);
    // A new IRP has no current location yet. This step makes the first of its three locations
    // current and leaves two for the drivers below.
    IoSetNextIrpStackLocation(irp);
    IO_STACK_LOCATION *location = IoGetCurrentIrpStackLocation(irp);
    location->MajorFunction = IRP_MJ_DEVICE_CONTROL;
    location->Parameters.DeviceIoControl.IoControlCode = 0x2D5000;
    location->Parameters.DeviceIoControl.InputBufferLength = sizeof input;
    irp->AssociatedIrp.SystemBuffer = input;
    DsmPirp *pirp = ZarvoAllocatePirp(1);
    pirp->flags = DSM_PIRP_SYNC | DSM_PIRP_MAY_SEND;
    pirp->irp = irp;
    DsmZarvoDevDispatch(record, pirp);
    EXPECT_EQ(fakePath.lastControl.load(), 0x2D5000u);
    EXPECT_EQ(input[0], 1); // the bus
    ZarvoFreePirp(pirp);
    IoFreeIrp(irp);
    DsmZarvoDevClearTargets(record);
    DsmZarvoDevRelease(record);
    IoDeleteDevice(path);
    IoDeleteDevice(port);
}

TEST_F(MpxTest, SrbStatusStandsForTheIoStatus)
{
    // The plain device error gives 4, the same code that appears as 0x84 in the not-ready test
    // once the autosense bit is added.
    const std::pair<NTSTATUS, UCHAR> cases[] = {
        {STATUS_SUCCESS, 1},          {(NTSTATUS)0x80000005, 0x12}, {(NTSTATUS)0x80000011, 5},
        {(NTSTATUS)0xC0000010, 0x22}, {(NTSTATUS)0xC000009D, 0x0A}, {(NTSTATUS)0xC00000B5, 9},
        {(NTSTATUS)0xC00000C0, 8},    {STATUS_IO_DEVICE_ERROR, 4},
    };
    for (auto [status, srb] : cases)
        EXPECT_EQ(DsmSrbStatusFromNtStatus(status), srb) << std::hex << status;
}

} // namespace
} // namespace dsm_pirp_test
