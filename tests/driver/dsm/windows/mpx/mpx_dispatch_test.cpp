// Dispatch and completion on a three-path volume whose paths are fake path
// devices: a request the layer sends itself, the retry limit, failover over
// the paths with deferral, requests that are never sent, the hold of an
// MPIO-balanced request and its four extra sends, the not-ready volume that
// completes instead of holding, and the designated paths.
#include "objects_fixture.h"

#include "dsm_pirp.h"
#include "dsm_zarvodev.h"
#include "mpx_dispatch.h"
#include "mpx_interpret.h"
#include "mpx_request.h"
#include "mpx_select.h"
#include "platform_services.h"
#include "scsi_status.h"

// Requests reach the layer in two ways. Own requests go through MpxDispatch, which picks paths,
// sends to the fake devices and returns once the request is complete. Balanced requests are never
// sent: FailedBalanced marks an attempt as failed and MpxIodone decides, returning 0 to have the
// request sent again and 1 when it completes. File-level variables set the verdict on errors and
// count the hook calls; SetUp resets them for each test.
QVTEST_ENVIRONMENT(new mpxfix::MpxEnv);

namespace mpx_dispatch_test
{
namespace
{

using namespace objfix;

// The hooks are plain functions without a test object, so what they use lives at file level.
uint32_t verdictActions = 0;
uint32_t verdictNotPathError = 0;
int extraPasses = 0;
int throttles = 0;

// Stamps the chosen verdict on the failed request. With both values at zero the failure counts as
// the path's: the path is deferred and another one is tried.
void TestVerdict(MpPirp *request)
{
    request->actionFlags = verdictActions;
    request->notPathError = verdictNotPathError;
}

void TestExtraPass()
{
    extraPasses++;
}

// Counts up for on and down for off, so 1 at the end means a throttle that is still in force.
void TestThrottle(MpxDevice *, int32_t throttle)
{
    throttles += throttle ? 1 : -1;
}

// Gives each path a path record with its own fake device below it. The tests rely on all three
// paths belonging to one volume.
class DispatchTest : public ObjectsTest
{
protected:
    void SetUp() override
    {
        ObjectsTest::SetUp();
        for (uint32_t i = 0; i < 3; i++) {
            MpxDevice *p = AddAlivePath(i);
            ASSERT_NE(p, nullptr);
            records[i] = OpenPathRecord(i);
            devices[i] = NewPathDevice();
            DsmZarvoDevSetTargets(records[i], devices[i], nullptr);
            p->lower = records[i];
            paths[i] = p;
        }
        // Any of the paths would do here, as they share the volume.
        volume = paths[0]->vol;
        volume->failoverMode = MPX_FAILOVER_AA;
        // Creates the control block in which the hold state lives; TearDown closes it again.
        MpxVolControlOpen(volume);
        mpxPlatformHooks.interpretError = TestVerdict;
        // Clears the hooks, so a test that sets none runs without throttling, extra passes or
        // reservation handling.
        mpxDispatchHooks = {};
        verdictActions = verdictNotPathError = 0;
        extraPasses = throttles = 0;
    }
    void TearDown() override
    {
        for (int i = 0; i < 3; i++) {
            // The path lets go of its record before the record is released, and the device goes
            // last, after nothing points to it any more.
            paths[i]->lower = nullptr;
            DsmZarvoDevClearTargets(records[i]);
            DsmZarvoDevRelease(records[i]);
            IoDeleteDevice(devices[i]);
        }
        // The volume belongs to the base fixture, so its control is closed before that fixture
        // tears down.
        MpxVolControlClose(volume);
        mpxDispatchHooks = {};
        ObjectsTest::TearDown();
    }
    // A synchronous request the layer sends itself (as the DSM does for the
    // requests MPIO leaves to it).
    DsmPirp *NewOwnRequest(uint8_t opcode, uint8_t function = SRB_FUNCTION_EXECUTE_SCSI)
    {
        ZarvoSCSICdb_t cdb{};
        cdb.nCommandBytes = 10;
        cdb.arCommandBytes[0] = opcode;
        IRP *irp = DsmBuildScsiIrp(&cdb, 4);
        // The builder has already placed the SRB in the IRP's current stack location; this borrows
        // it, so it must not be freed on its own.
        auto *srb = static_cast<SCSI_REQUEST_BLOCK *>(IoGetCurrentIrpStackLocation(irp)->Parameters.Scsi.Srb);
        srb->Function = function;
        DsmPirp *pirp = ZarvoAllocatePirp(1);
        pirp->irp = irp;
        pirp->srb = srb;
        // SYNC and MAY_SEND let the layer send the request itself; a balanced request has these
        // two taken away again.
        pirp->flags = DSM_PIRP_DSM_REQUEST | DSM_PIRP_SYNC | DSM_PIRP_MAY_SEND;
        DsmSavePirp(pirp);
        return pirp;
    }
    void Free(DsmPirp *pirp)
    {
        // The IRP goes first because its pointer is read from the pirp.
        DsmDestroyScsiIrp(pirp->irp);
        ZarvoFreePirp(pirp);
    }
    // A request MPIO balances (its engine record made as the routing does).
    DsmPirp *NewBalancedRequest(uint8_t opcode)
    {
        DsmPirp *pirp = NewOwnRequest(opcode);
        // Without SYNC and MAY_SEND the sending is left to MPIO, and the layer only answers
        // whether to send again.
        pirp->flags = DSM_PIRP_DSM_REQUEST;
        MpPirp *request = MpxRequestOf(pirp);
        // MpxDispatch is not called for these requests, so the engine record is set up by hand.
        MpxInitRequest(request, pirp, volume, volume->pseudo);
        EXPECT_EQ(MpxPrepareRequest(request), 0);
        return pirp;
    }
    // An MPIO-balanced request whose attempt on `path` failed.
    MpPirp *FailedBalanced(DsmPirp *pirp, MpxDevice *path)
    {
        // Stands in for the send: it picks the path, counts the attempt and sets the error.
        // MpxIodone must follow each call, as the attempt limits rest on this count.
        MpPirp *request = MpxRequestOf(pirp);
        request->selectedPath = path;
        request->attempts++;
        pirp->irp->IoStatus.Status = STATUS_IO_DEVICE_ERROR;
        return request;
    }
    int Deferred()
    {
        int n = 0;
        for (MpxDevice *p : paths)
            n += p->deferred;
        return n;
    }
    MpxDevice *paths[3] = {};
    DsmZarvoDev *records[3] = {};
    DEVICE_OBJECT *devices[3] = {};
    MpxVol *volume = nullptr;
};

TEST_F(DispatchTest, AnOwnRequestGoesDownOnePathAndCompletes)
{
    DsmPirp *pirp = NewOwnRequest(0x25); // READ CAPACITY
    MpxDispatch(volume->pseudo, pirp);
    MpPirp *request = MpxRequestOf(pirp);
    EXPECT_EQ(fakePath.requests, 1);
    EXPECT_EQ(pirp->irp->IoStatus.Status, STATUS_SUCCESS);
    EXPECT_EQ(request->attempts, 1u);
    EXPECT_EQ(request->nonOwnerAllowed, 1u);
    // After completion nothing is left on the in-flight list, and the counters of the volume and
    // its pseudo device are back at zero.
    EXPECT_EQ(volume->inFlight, nullptr);
    EXPECT_EQ(volume->pseudo->inFlight, 0);
    EXPECT_EQ(request->selectedPath->completed, 1);
    EXPECT_EQ(volume->outstanding, 0);
    Free(pirp);
}

TEST_F(DispatchTest, ARequestThatKeepsFailingCompletesWithItsLastErrorAfter64Sends)
{
    // Far more failures than the limit, so the limit ends the loop and not a success.
    fakePath.busyNext = 1000;
    verdictActions = MPX_ACTION_RETRY; // retried at once, on the same path
    DsmPirp *pirp = NewOwnRequest(0x25);
    MpxDispatch(volume->pseudo, pirp);
    EXPECT_EQ(fakePath.requests, 64);
    EXPECT_EQ(MpxRequestOf(pirp)->attempts, 64u);
    EXPECT_EQ(pirp->irp->IoStatus.Status, STATUS_IO_DEVICE_ERROR);
    // 0x08 is the SCSI status BUSY, from the last send.
    EXPECT_EQ(static_cast<SCSI_REQUEST_BLOCK *>(pirp->srb)->ScsiStatus, 0x08);
    // A retry verdict does not blame the path, so none is deferred after 64 failures.
    EXPECT_EQ(Deferred(), 0);
    // The failure is counted once for the request, not once per send.
    EXPECT_EQ(volume->failedRequests, 1);
    EXPECT_EQ(volume->pseudo->failedRequests, 1);
    EXPECT_EQ(volume->outstanding, 0);
    Free(pirp);
}

TEST_F(DispatchTest, PathErrorsDeferEachPathAndTryTheNext)
{
    fakePath.busyNext = 1000;
    DsmPirp *pirp = NewOwnRequest(0x25);
    MpxDispatch(volume->pseudo, pirp);
    // Without an owner of a hold the request completes once no path is left.
    EXPECT_EQ(fakePath.requests, 3);
    // Each path is tried once and then deferred, which is why three sends are enough to run out of
    // paths.
    EXPECT_EQ(Deferred(), 3);
    EXPECT_EQ(LogCount(" is deferred."), 3u);
    EXPECT_EQ(pirp->irp->IoStatus.Status, STATUS_IO_DEVICE_ERROR);
    EXPECT_EQ(extraPasses, 0);
    Free(pirp);
}

TEST_F(DispatchTest, ANotPathErrorCompletesAtOnceAndLeavesThePath)
{
    // Only the first send would fail, so a second one would succeed and show up as two requests.
    fakePath.busyNext = 1;
    verdictNotPathError = 1;
    DsmPirp *pirp = NewOwnRequest(0x25);
    MpxDispatch(volume->pseudo, pirp);
    EXPECT_EQ(fakePath.requests, 1);
    EXPECT_EQ(Deferred(), 0);
    MpPirp *request = MpxRequestOf(pirp);
    // The path is marked as used by its slot's bit, so slot 2 gives 4, although it is not
    // deferred.
    EXPECT_EQ(request->donePaths, 1ull << request->selectedPath->slot);
    Free(pirp);
}

TEST_F(DispatchTest, ControlRequestsCompleteWithoutBeingSent)
{
    // These functions are answered from the SRB alone: the event request fails, the two queue
    // requests succeed.
    struct Case {
        uint8_t function;
        NTSTATUS status;
    } cases[] = {
        {SRB_FUNCTION_RECEIVE_EVENT, STATUS_IO_DEVICE_ERROR},
        {SRB_FUNCTION_RELEASE_QUEUE, STATUS_SUCCESS},
        {SRB_FUNCTION_FLUSH_QUEUE, STATUS_SUCCESS},
    };
    for (const Case &c : cases) {
        DsmPirp *pirp = NewOwnRequest(0x00, c.function);
        MpxDispatch(volume->pseudo, pirp);
        EXPECT_EQ(pirp->irp->IoStatus.Status, c.status) << (int)c.function;
        EXPECT_EQ(MpxRequestOf(pirp)->attempts, 0u);
        Free(pirp);
    }
    EXPECT_EQ(fakePath.requests, 0);
    EXPECT_EQ(fakePath.releases, 0);
}

TEST_F(DispatchTest, AHoldGivesABalancedRequestFourMoreSends)
{
    mpxDispatchHooks.extraPeriodicPass = TestExtraPass;
    mpxDispatchHooks.throttleIo = TestThrottle;
    DsmPirp *pirp = NewBalancedRequest(0x28);
    MpPirp *request = MpxRequestOf(pirp);
    // Path errors on the three paths: the last one finds no path and holds.
    FailedBalanced(pirp, paths[0]);
    EXPECT_EQ(MpxIodone(pirp), 0) << "first path failed: another is left";
    FailedBalanced(pirp, paths[1]);
    EXPECT_EQ(MpxIodone(pirp), 0);
    FailedBalanced(pirp, paths[2]);
    EXPECT_EQ(MpxIodone(pirp), 0) << "the third failure holds the volume and sends again";
    // The hold starts only at the third failure, when no path is left. It throttles the volume,
    // asks for an extra periodic pass and marks a trespass as needed.
    EXPECT_EQ(request->held, 1u);
    EXPECT_EQ(throttles, 1);
    EXPECT_EQ(extraPasses, 1);
    EXPECT_EQ(volume->control->holdState, MPX_HOLD_HELD);
    EXPECT_EQ(volume->control->trespassNeeded, 1u);
    // The limit counts from the attempts already made: 3 + 4 = 7.
    EXPECT_EQ(request->maxAttempts, 3u + MPX_HOLD_EXTRA_ATTEMPTS);
    // Retries while held: four more sends, then the request completes.
    verdictActions = MPX_ACTION_RETRY;
    int sends = 0;
    // The retry verdict blames no path, so only the attempt count can end this. The attempts go 4,
    // 5, 6, 7, and the fourth send completes the request.
    while (true) {
        FailedBalanced(pirp, paths[0]);
        sends++;
        if (MpxIodone(pirp) != 0)
            break;
        // Stops the loop if the limit is never reached.
        ASSERT_LT(sends, 10);
    }
    EXPECT_EQ(sends, 4);
    EXPECT_EQ(request->attempts, 7u);
    // A hold keeps a remove lock and a busy count on one path. Both are given back by hand, and
    // before TearDown, which clears the path's lower record.
    MpxDevice *holder = volume->control->holdPath;
    ASSERT_NE(holder, nullptr);
    IoReleaseRemoveLock(&holder->lower->removeLock, nullptr);
    holder->busyCount--;
    volume->control->holdState = MPX_HOLD_NONE;
    Free(pirp);
}

TEST_F(DispatchTest, AHeldRequestThatAPathFailsGoesOnToTheOtherPaths)
{
    mpxDispatchHooks.extraPeriodicPass = TestExtraPass;
    mpxDispatchHooks.throttleIo = TestThrottle;
    DsmPirp *pirp = NewBalancedRequest(0x28);
    MpPirp *request = MpxRequestOf(pirp);
    // Uses up all three paths, so the request is held with three attempts made and a limit of
    // seven.
    for (MpxDevice *p : paths) {
        FailedBalanced(pirp, p);
        ASSERT_EQ(MpxIodone(pirp), 0);
    }
    ASSERT_EQ(request->held, 1u);
    // Sent again after the hold: a path error sends it on to another path.
    FailedBalanced(pirp, paths[0]);
    EXPECT_EQ(MpxIodone(pirp), 0) << "other paths are left";
    FailedBalanced(pirp, paths[1]);
    EXPECT_EQ(MpxIodone(pirp), 0);
    // The last one fails too: held again, within the attempts the hold gave.
    FailedBalanced(pirp, paths[2]);
    // The second hold adds no attempts. This is the sixth of seven; had it added four, the failure
    // below would not be the last.
    EXPECT_EQ(MpxIodone(pirp), 0);
    EXPECT_EQ(request->held, 1u);
    FailedBalanced(pirp, paths[0]);
    EXPECT_EQ(MpxIodone(pirp), 1) << "its attempts are spent";
    EXPECT_EQ(request->attempts, request->maxAttempts);
    MpxDevice *holder = volume->control->holdPath;
    ASSERT_NE(holder, nullptr);
    IoReleaseRemoveLock(&holder->lower->removeLock, nullptr);
    holder->busyCount--;
    volume->control->holdState = MPX_HOLD_NONE;
    Free(pirp);
}

TEST_F(DispatchTest, AVolumeNotReadyForUnderTheRecoveryTimeCompletesInsteadOfHolding)
{
    mpxDispatchHooks.extraPeriodicPass = TestExtraPass;
    mpxDispatchHooks.throttleIo = TestThrottle;
    // With ready at 1, readyTime is the start of the interval that decides between completing and
    // holding.
    volume->ready = 1;
    volume->readyTime = OxsPlatformGetTime();
    DsmPirp *pirp = NewBalancedRequest(0x25);
    MpPirp *request = MpxRequestOf(pirp);
    // Set after the preparation, and again in the second round, so that the two rounds differ only
    // in the time.
    request->rwMark = 0;
    int results[3];
    for (int i = 0; i < 3; i++) {
        FailedBalanced(pirp, paths[i]);
        results[i] = MpxIodone(pirp);
    }
    EXPECT_EQ(results[0], 0);
    EXPECT_EQ(results[1], 0);
    // The first two failures move on to another path as usual; the time matters only when no path
    // is left.
    EXPECT_EQ(results[2], 1) << "every path failed: completes";
    EXPECT_EQ(throttles, 0);
    EXPECT_EQ(request->held, 0u);
    // Once the volume has been not ready for longer, the same failure holds.
    volume->readyTime = OxsPlatformGetTime() - 11ull * 1000000000ull;
    // The same request is set up anew, so that attempts and used paths of the first round do not
    // count in the second.
    MpxInitRequest(request, pirp, volume, volume->pseudo);
    MpxPrepareRequest(request);
    request->rwMark = 0;
    for (int i = 0; i < 3; i++) {
        FailedBalanced(pirp, paths[i]);
        results[i] = MpxIodone(pirp);
    }
    EXPECT_EQ(results[2], 0);
    EXPECT_EQ(request->held, 1u);
    MpxDevice *holder = volume->control->holdPath;
    IoReleaseRemoveLock(&holder->lower->removeLock, nullptr);
    holder->busyCount--;
    volume->control->holdState = MPX_HOLD_NONE;
    Free(pirp);
}

TEST_F(DispatchTest, ARegistrationIsNeverSentOnADeadPath)
{
    fakePath.busyNext = 0;
    uint8_t params[24] = {};
    // Bytes 8 to 15 hold the service-action key, so a single nonzero byte there makes this a
    // registration.
    params[8] = 1; // a service-action key
    ZarvoSCSICdb_t cdb{};
    cdb.nCommandBytes = 10;
    cdb.arCommandBytes[0] = 0x5F;
    cdb.arCommandBytes[8] = 24;
    // The command points at the array on the stack, which must live until the request is done; the
    // synchronous dispatch sees to that.
    cdb.pExtendedData = (uint64_t)(uintptr_t)params;
    cdb.nExtendedDataBytes = sizeof params;
    IRP *irp = DsmBuildScsiIrp(&cdb, 4);
    DsmPirp *pirp = ZarvoAllocatePirp(1);
    pirp->irp = irp;
    pirp->srb = IoGetCurrentIrpStackLocation(irp)->Parameters.Scsi.Srb;
    pirp->flags = DSM_PIRP_DSM_REQUEST | DSM_PIRP_SYNC | DSM_PIRP_MAY_SEND;
    DsmSavePirp(pirp);
    for (MpxDevice *p : paths)
        p->dead = 1;
    // Dead paths are allowed for this request, yet a registration is never
    // sent on one: each attempt fails as its path's, and it completes.
    mpxDispatchHooks.reservationDispatch = [](MpPirp *request) {
        // Lifts the general bar on dead paths, so that the rule for registrations alone keeps the
        // request back.
        request->deadPathAllowed = 1;
        return 0;
    };
    MpxDispatch(volume->pseudo, pirp);
    EXPECT_EQ(fakePath.requests, 0);
    // The fake devices saw nothing, so this status comes from the layer itself.
    EXPECT_EQ(pirp->irp->IoStatus.Status, STATUS_DEVICE_NOT_CONNECTED);
    Free(pirp);
}

TEST_F(DispatchTest, ASucceededRegistrationIsTheVolumesAndAZeroKeyClearsIt)
{
    // Key 7 goes first, so that the zero key has a registration to clear.
    for (uint8_t key : {(uint8_t)7, (uint8_t)0}) {
        uint8_t params[24] = {};
        // The first byte of the reservation key is its highest and the last byte of the
        // service-action key its lowest, which gives 0x5100000000000000 and 0x0000000000000007 in
        // the log.
        params[0] = 0x51;
        params[15] = key; // the service-action key
        ZarvoSCSICdb_t cdb{};
        cdb.nCommandBytes = 10;
        cdb.arCommandBytes[0] = 0x5F;
        cdb.arCommandBytes[8] = 24;
        cdb.pExtendedData = (uint64_t)(uintptr_t)params;
        cdb.nExtendedDataBytes = sizeof params;
        IRP *irp = DsmBuildScsiIrp(&cdb, 4);
        DsmPirp *pirp = ZarvoAllocatePirp(1);
        pirp->irp = irp;
        pirp->srb = IoGetCurrentIrpStackLocation(irp)->Parameters.Scsi.Srb;
        pirp->flags = DSM_PIRP_DSM_REQUEST | DSM_PIRP_SYNC | DSM_PIRP_MAY_SEND;
        DsmSavePirp(pirp);
        MpxDispatch(volume->pseudo, pirp);
        EXPECT_EQ(pirp->irp->IoStatus.Status, STATUS_SUCCESS);
        EXPECT_EQ(volume->registered, key != 0 ? 1u : 0u);
        Free(pirp);
    }
    // Checked after the loop, when both rounds have logged.
    EXPECT_TRUE(
        LogHas("MpxIodoneUp: PRO register resvkey:0x5100000000000000, sarkey:0x0000000000000007 on Vol:"));
    EXPECT_TRUE(LogHas(
        "MpxIodoneUp: PRO unregister resvkey:0x5100000000000000, sarkey:0x0000000000000000 from Vol:"));
}

TEST_F(DispatchTest, DesignatedPathsFollowThePolicy)
{
    for (MpxDevice *p : paths)
        p->everAlive = 1;
    // The chosen host port is that of the first ever-alive path in list
    // order (the newest); a second path shares it, on the other processor.
    paths[1]->bus->hbaPortNumber = paths[2]->bus->hbaPortNumber;
    // Puts the two paths that share a host port on different processors, so that both can be
    // designated.
    paths[1]->controller = 1;
    volume->policy = MPX_POLICY_BASIC_FAILOVER;
    MpxChooseDesignatedPaths(volume);
    int designated = 0, carrying = 0;
    for (MpxDevice *p : paths) {
        designated += p->designated;
        carrying += p->carriesIo;
    }
    // Under basic failover the designated paths are the two on the shared host port; the first
    // path, on another port, stays out.
    EXPECT_EQ(designated, 2);
    EXPECT_EQ(carrying, 2);
    EXPECT_EQ(paths[0]->designated, 0u);
    EXPECT_EQ(paths[2]->designated, 1u);
    // Round robin lets every path carry I/O, while the head of the path list is still designated.
    volume->policy = MPX_POLICY_ROUND_ROBIN;
    MpxChooseDesignatedPaths(volume);
    for (MpxDevice *p : paths)
        EXPECT_EQ(p->carriesIo, 1u);
    EXPECT_EQ(volume->paths->designated, 1u);
}

TEST_F(DispatchTest, ABufferedPassThroughRegistrationKeepsItsParameterList)
{
    // A buffered pass-through is one block: the header, then sense and data, found by their offset
    // from its start and not by a pointer.
    struct {
        SCSI_PASS_THROUGH header;
        uint8_t sense[32];
        uint8_t data[24];
    } block{};
    block.header.Length = sizeof block.header;
    block.header.CdbLength = 10;
    block.header.Cdb[0] = 0x5F;
    block.header.Cdb[8] = 24;
    block.header.DataTransferLength = sizeof block.data;
    block.header.DataBufferOffset = offsetof(decltype(block), data);
    block.data[15] = 0x42; // the service action key
    IRP *irp = objfix::PassThroughIrp(&block, sizeof block, 2);
    DsmPirp *pirp = ZarvoAllocatePirp(1);
    pirp->irp = irp;
    MpPirp *request = MpxRequestOf(pirp);
    MpxInitRequest(request, pirp, volume, volume->pseudo);
    ASSERT_EQ(MpxClassifyRequest(request), 0);
    EXPECT_EQ(request->dataLength, 24u);
    ASSERT_NE(request->paramCopy, nullptr);
    // The key's last byte came through in the copy, which belongs to the request and has to be
    // freed.
    EXPECT_EQ(request->paramCopy[15], 0x42);
    // Compares addresses: the command is not copied, so the block must outlive the request.
    EXPECT_EQ(request->cdb, block.header.Cdb);
    ZarvoPlatformFree(request->paramCopy);
    // The system buffer is the block on the stack, so it is detached before the IRP is freed.
    irp->AssociatedIrp.SystemBuffer = nullptr;
    IoFreeIrp(irp);
    ZarvoFreePirp(pirp);
}

} // namespace
} // namespace mpx_dispatch_test
