// DM's dispatch in process: the retry rule of cloned writes, the
// first-write-error state of the fault-device behaviours, redirection with
// no target and after the source reported itself not connected, the copy
// window of a SAN-copy run, UNMAP on a cloning device, and the saved result
// put into a pass-through's buffer.
#include "dm_core_fixture.h"

#include "../../base/request_fixture.h"

namespace dm_dispatch_test
{
namespace
{

using namespace dmcore;
using dmids::Identity;

// Tests DM's write and retry rules as plain functions first, then drives real requests through two
// device columns, X as source and Y as target. The fake bottom holds each request that reaches it,
// so a test reads HeldAt to see where a leg went and calls Finish to complete it, which may bring
// the next leg. Commands switch redirection or cloning on and off, while some states are written
// straight into DM's area of the source. Whatever a test switches on or sets globally it puts back
// before it ends, because the driver state is shared by the tests.
const uint64_t kKey = 0x31;

TEST(DmDispatchRulesTest, OnlyPassingConditionsAllowAnotherTry)
{
    // Fixed-format sense data: response code 0x70, the key in byte 2, and the additional sense
    // code and its qualifier in bytes 12 and 13. Byte 7 counts the bytes after the first eight, so
    // 10 gives the full 18.
    auto sense = [](uint8_t key, uint8_t asc, uint8_t ascq) {
        std::vector<uint8_t> s(18, 0);
        s[0] = 0x70;
        s[2] = key;
        s[7] = 10;
        s[12] = asc;
        s[13] = ascq;
        return s;
    };
    // The two "not ready" rows differ in the qualifier alone: 0x0A allows another try and 0x03
    // does not. A check condition without sense data gives no ground for one either.
    struct Case {
        const char *name;
        NTSTATUS status;
        uint8_t scsiStatus;
        std::vector<uint8_t> sense;
        int32_t retry;
    } cases[] = {
        {"busy", STATUS_IO_DEVICE_ERROR, SCSISTAT_BUSY, {}, 1},
        {"task set full", STATUS_IO_DEVICE_ERROR, SCSISTAT_QUEUE_FULL, {}, 1},
        {"device busy", STATUS_DEVICE_BUSY, 0, {}, 1},
        {"unit attention", STATUS_IO_DEVICE_ERROR, 2, sense(6, 0x29, 0), 1},
        {"not ready, in transition", STATUS_IO_DEVICE_ERROR, 2, sense(2, 0x04, 0x0A), 1},
        {"not ready, other", STATUS_IO_DEVICE_ERROR, 2, sense(2, 0x04, 0x03), 0},
        {"medium error", STATUS_IO_DEVICE_ERROR, 2, sense(3, 0x11, 0), 0},
        {"hardware error", STATUS_IO_DEVICE_ERROR, 2, sense(4, 0x44, 0), 0},
        {"illegal request", STATUS_IO_DEVICE_ERROR, 2, sense(5, 0x24, 0), 0},
        {"no sense", STATUS_IO_DEVICE_ERROR, 2, {}, 0},
        {"success", STATUS_SUCCESS, 0, {}, 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(DmCloneRetryable(c.status, c.scsiStatus, c.sense.empty() ? nullptr : c.sense.data(),
                                   (uint32_t)c.sense.size()),
                  c.retry)
            << c.name;
}

TEST(DmDispatchRulesTest, FaultDeviceBehavioursBendTheFirstWriteError)
{
    // From state 0, behaviour 0 gives 2 when the source failed and 1 when it did not, and
    // behaviour 3 gives the reverse; behaviours 1 and 2 give their own number. A state already set
    // stays: {1, 0, 1} remains 1, although the same failure from state 0 would give 2.
    struct Case {
        uint32_t current, behaviour;
        int32_t sourceFailed;
        uint32_t state;
    } cases[] = {
        {0, 0, 1, 2}, {0, 0, 0, 1}, {0, 1, 1, 1}, {0, 1, 0, 1}, {0, 2, 0, 2},
        {0, 2, 1, 2}, {0, 3, 1, 1}, {0, 3, 0, 2}, {1, 0, 1, 1}, {2, 3, 0, 2},
    };
    for (const Case &c : cases)
        EXPECT_EQ(DmFirstWriteErrorState(c.current, c.behaviour, c.sourceFailed), c.state)
            << c.current << " " << c.behaviour << " " << c.sourceFailed;
    // State 1 rejects writes only if failOnY is set, and state 2 rejects them unless doNotFailOnX
    // is set. State 0 rejects nothing, even with failOnY.
    struct Rejects {
        uint32_t state, doNotFailOnX, failOnY;
        int32_t rejects;
    } rejects[] = {{0, 0, 1, 0}, {1, 0, 0, 0}, {1, 0, 1, 1}, {2, 0, 0, 1}, {2, 1, 0, 0}};
    for (const Rejects &r : rejects) {
        DmDeviceArea area = {};
        area.firstWriteError = r.state;
        area.doNotFailIoOnXErr = r.doNotFailOnX;
        area.failIoOnYErr = r.failOnY;
        EXPECT_EQ(DmWriteErrorRejects(&area), r.rejects) << r.state << r.doNotFailOnX << r.failOnY;
    }
}

TEST(DmDispatchRulesTest, APassThroughGetsNoMoreSenseThanItOffers)
{
    for (bool is32 : {false, true}) {
        auto request = testreq::Request::PassThrough(0x2A, is32, 128);
        // The header offers 8 bytes of sense at offset 64, fewer than the 18 saved below. Bytes 64
        // to 71 are therefore filled, byte 72 stays 0, and the length reported back is 8.
        request->SetHeaderSense(is32, 8, 64);
        alignas(16) Pirp pirp = {};
        GpxPirpArea gpx = {};
        // The top frame and its callerPrivate are set before DmPirpAreaOf is called, as this Pirp
        // is built by hand and not by a dispatch.
        pirp.top = &pirp.frames[0];
        pirp.frames[0].callerPrivate = &gpx;
        pirp.request = request->irp();
        DmPirpArea *p = DmPirpAreaOf(&pirp);
        p->savedSet = 1;
        p->savedStatus = STATUS_IO_DEVICE_ERROR;
        p->savedScsiStatus = 2;
        p->savedSenseLength = 18;
        memset(p->savedSense, 0x5A, sizeof p->savedSense);
        DmPlatformApplySavedResult(&pirp);
        EXPECT_EQ(request->irp()->IoStatus.Status, STATUS_IO_DEVICE_ERROR) << is32;
        // The native structure's offsets serve the 32-bit layout too, because both fields lie
        // before the first member whose size differs.
        EXPECT_EQ(request->system[offsetof(SCSI_PASS_THROUGH, ScsiStatus)], 2) << is32;
        EXPECT_EQ(request->system[offsetof(SCSI_PASS_THROUGH, SenseInfoLength)], 8) << is32;
        EXPECT_EQ(request->system[64 + 7], 0x5A) << is32;
        EXPECT_EQ(request->system[64 + 8], 0) << is32;
    }
}

// Two columns X and Y, held by DM for the test; the fake bottom holds every
// request so that the test sees which device each leg reached.
class DmDispatchTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        QvkDebugLogClear();
        fake.mode = BottomMode::Hold;
        // DM's devices are opened and closed under the manager semaphore. The null checks come
        // after it is put back, since a failed assertion returns at once and would leave it held.
        GpxGetManagerSema(&DmManagerNode);
        source_ = DmOpen(&x_);
        target_ = DmOpen(&y_);
        GpxPutManagerSema(&DmManagerNode);
        ASSERT_NE(source_, nullptr);
        ASSERT_NE(target_, nullptr);
    }
    void TearDown() override
    {
        // Nothing may still be held here, so a test has to finish each leg it started.
        EXPECT_EQ(ReleaseHeld(), 0);
        fake.mode = BottomMode::Inline;
        GpxGetManagerSema(&DmManagerNode);
        GpxDeviceClose(source_);
        GpxDeviceClose(target_);
        GpxPutManagerSema(&DmManagerNode);
        // The columns x and y are members and are destroyed after TearDown, so DM must have let go
        // of both devices by now.
        EXPECT_EQ(Held(), 0);
    }

    // The held requests, by column: 'X', 'Y' or '?'.
    std::string HeldAt()
    {
        std::lock_guard<std::mutex> guard(fake.heldLock);
        std::string where;
        for (auto &[ds, request] : fake.held)
            where += ds == x.ds ? 'X' : ds == y.ds ? 'Y' : '?';
        return where;
    }
    // Finishes the oldest held request with `status` (and SRB status when it
    // carries an SRB).
    void Finish(NTSTATUS status = STATUS_SUCCESS)
    {
        std::pair<ZarvoDevState *, IRP *> item;
        {
            // The lock covers only the removal from the list. Completing a request can bring its
            // next leg to the fake bottom, so FinishBottom runs after the lock is released.
            std::lock_guard<std::mutex> guard(fake.heldLock);
            ASSERT_FALSE(fake.held.empty());
            item = fake.held.front();
            fake.held.pop_front();
        }
        item.second->IoStatus.Status = status;
        FinishBottom(item.first, item.second);
    }
    std::unique_ptr<testreq::Request> Write(uint64_t offset, uint32_t length)
    {
        auto request = std::make_unique<testreq::Request>(IRP_MJ_WRITE);
        request->location()->Parameters.Write.ByteOffset.QuadPart = (LONGLONG)offset;
        request->location()->Parameters.Write.Length = length;
        return request;
    }
    // Sends the clone command and then the control of I/O to clones with the same value, so
    // CloneOn(0) takes back both. Ids and key are the same each time.
    void CloneOn(uint32_t on)
    {
        DmCloneWritesBlock b = {};
        b.source = x_;
        b.target = y_;
        b.on = on;
        b.key = kKey;
        ASSERT_EQ(Command(DM_IOCMD_CLONE_WRITES, b), 0u);
        DmControlIoToClonesBlock controls = {on, on};
        ASSERT_EQ(Command(DM_IOCMD_CONTROL_IO_TO_CLONES, controls), 0u);
    }

    // The identities are declared before the columns because members are initialised in this order
    // and the columns are built from them.
    OxsDevIdUnion x_ = Identity(0x71), y_ = Identity(0x72);
    IdColumn x{0x701, x_}, y{0x702, y_};
    GpxDeviceContext *source_ = nullptr, *target_ = nullptr;
};

TEST_F(DmDispatchTest, ARedirectionWithNoTargetFailsEveryRequestItTakes)
{
    DmDeviceArea *area = DmAreaOf(source_);
    area->redirectOn = 1; // marked from a record whose target has not come
    testreq::Request read(IRP_MJ_READ);
    ZarvoTopDispatch(x.ds, read.irp());
    // Rejected inside DM: neither column saw the read, and it has already completed with an error.
    EXPECT_EQ(HeldAt(), "");
    EXPECT_FALSE(NT_SUCCESS(read.irp()->IoStatus.Status));
    EXPECT_TRUE(LogHas("DmDispatch reject io (RD).")) << QvkDebugLogText();
    // The mark was set by hand, so no redirect command exists to undo it.
    area->redirectOn = 0;
}

TEST_F(DmDispatchTest, ASourceNotConnectedSendsTheRequestToTheTargetOnceAndAllAfterIt)
{
    DmRedirectIoBlock on = {x_, y_, 1, 0, kKey, 1, 0};
    ASSERT_EQ(Command(DM_IOCMD_REDIRECT_IO, on), 0u);
    // INQUIRY stays on the source, with the redirect completion.
    auto inquiry = testreq::Request::Scsi(0x12);
    ZarvoTopDispatch(x.ds, inquiry->irp());
    EXPECT_EQ(HeldAt(), "X");
    Finish(STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(HeldAt(), "Y");
    Finish();
    EXPECT_TRUE(NT_SUCCESS(inquiry->irp()->IoStatus.Status));
    // The flag outlasts the request that set it, which is why the second INQUIRY starts on Y
    // without trying X.
    EXPECT_EQ(DmAreaOf(source_)->notConnected, 1u);
    // A failure on the target is not sent again.
    auto again = testreq::Request::Scsi(0x12);
    ZarvoTopDispatch(x.ds, again->irp());
    EXPECT_EQ(HeldAt(), "Y");
    Finish(STATUS_DEVICE_NOT_CONNECTED);
    // The same status that moved the first request to Y ends this one, so a request cannot bounce
    // between the columns.
    EXPECT_EQ(HeldAt(), "");
    EXPECT_EQ(again->irp()->IoStatus.Status, STATUS_DEVICE_NOT_CONNECTED);
    DmRedirectIoBlock off = on;
    off.on = 0;
    ASSERT_EQ(Command(DM_IOCMD_REDIRECT_IO, off), 0u);
    // Cleared by hand, apart from the command that ends the redirection.
    DmAreaOf(source_)->notConnected = 0;
}

TEST_F(DmDispatchTest, IdentityCommandsStayOnTheSourceUnlessThePersonalityChanges)
{
    DmRedirectIoBlock on = {x_, y_, 1, 0, kKey, 1, 0};
    ASSERT_EQ(Command(DM_IOCMD_REDIRECT_IO, on), 0u);
    for (uint32_t personality : {0u, 1u}) {
        // With 0 the INQUIRY is answered by the source and with 1 by the target. This is a
        // driver-wide setting, so it is put back after the loop.
        dmDriver.changePersonalityInTgtSlct = personality;
        auto inquiry = testreq::Request::Scsi(0x12);
        ZarvoTopDispatch(x.ds, inquiry->irp());
        EXPECT_EQ(HeldAt(), personality ? "Y" : "X") << personality;
        Finish();
        testreq::Request read(IRP_MJ_READ);
        ZarvoTopDispatch(x.ds, read.irp());
        EXPECT_EQ(HeldAt(), "Y") << personality; // reads follow either way
        Finish();
    }
    dmDriver.changePersonalityInTgtSlct = 0;
    DmRedirectIoBlock off = on;
    off.on = 0;
    ASSERT_EQ(Command(DM_IOCMD_REDIRECT_IO, off), 0u);
}

TEST_F(DmDispatchTest, TheCopyWindowHoldsWritesInItAndKeepsThoseAboveOnTheSource)
{
    CloneOn(1);
    DmDeviceArea *area = DmAreaOf(source_);
    // Written by hand in place of a real copy run, under the area's lock. The run covers 0 to 1
    // MiB, 64 KiB are copied, and the window is the next 64 KiB, from 64 to 128 KiB.
    ZarvoPlatformLock(&area->lock);
    area->runStart = 0;
    area->runLength = 1 << 20;
    area->copiedUpTo = 64 << 10;
    area->windowLength = 64 << 10;
    ZarvoPlatformUnlock(&area->lock);

    // At 256 KiB the copy has not arrived yet, so the write goes to X alone and completes without
    // a clone leg.
    auto above = Write(256 << 10, 4096);
    ZarvoTopDispatch(x.ds, above->irp());
    EXPECT_EQ(HeldAt(), "X");
    Finish();
    EXPECT_EQ(HeldAt(), "");

    // Offset 0 is already copied, so the write must reach Y as well; that leg starts once X has
    // finished.
    auto below = Write(0, 4096);
    ZarvoTopDispatch(x.ds, below->irp());
    EXPECT_EQ(HeldAt(), "X");
    Finish();
    EXPECT_EQ(HeldAt(), "Y");
    Finish();

    // 80 KiB lies within the window, so DM keeps the write back and neither column sees it.
    auto inside = Write(80 << 10, 4096);
    ZarvoTopDispatch(x.ds, inside->irp());
    EXPECT_EQ(HeldAt(), "");
    ZarvoPlatformLock(&area->lock);
    // With 128 KiB copied, the write at 80 KiB is now below the window. DmWindowMoved, called
    // after the lock is released, lets it go, and it runs X then Y like the one before.
    area->copiedUpTo = 128 << 10;
    ZarvoPlatformUnlock(&area->lock);
    DmWindowMoved(area);
    EXPECT_EQ(HeldAt(), "X");
    Finish();
    EXPECT_EQ(HeldAt(), "Y");
    Finish();
    for (auto *request : {above.get(), below.get(), inside.get()})
        EXPECT_TRUE(NT_SUCCESS(request->irp()->IoStatus.Status));

    // Ends the run before cloning is switched off, so no window is left on the area.
    ZarvoPlatformLock(&area->lock);
    area->runLength = 0;
    area->copiedUpTo = area->windowLength = 0;
    ZarvoPlatformUnlock(&area->lock);
    CloneOn(0);
}

TEST_F(DmDispatchTest, AFailedCloneLegSetsStateOneAndTheWriteStillSucceeds)
{
    CloneOn(1);
    auto write = Write(0, 4096);
    ZarvoTopDispatch(x.ds, write->irp());
    EXPECT_EQ(HeldAt(), "X");
    Finish();
    EXPECT_EQ(HeldAt(), "Y");
    // X has already succeeded, so the error on Y is recorded as state 1, in line with behaviour 0
    // in the rules above, and the caller still gets the source's success.
    Finish(STATUS_IO_DEVICE_ERROR);
    EXPECT_TRUE(NT_SUCCESS(write->irp()->IoStatus.Status));
    EXPECT_EQ(DmAreaOf(source_)->firstWriteError, 1u);
    EXPECT_TRUE(LogHas("UpdateSaved: skip pirp status update for DevYError.")) << QvkDebugLogText();
    CloneOn(0);
}

TEST_F(DmDispatchTest, UnmapOnACloningDeviceReachesNoDeviceUnlessAnchored)
{
    CloneOn(1);
    // Byte 1 is 0 here, so the anchor bit is clear and DM completes the UNMAP itself with success,
    // sending nothing down.
    auto unmap = testreq::Request::Scsi(0x42);
    ZarvoTopDispatch(x.ds, unmap->irp());
    EXPECT_EQ(HeldAt(), "");
    EXPECT_TRUE(NT_SUCCESS(unmap->irp()->IoStatus.Status));
    auto anchored = testreq::Request::Scsi(0x42);
    // Bit 0 of byte 1 is the anchor bit, and with it the request is refused instead of being
    // completed as done.
    anchored->srb.Cdb[1] = 0x01;
    ZarvoTopDispatch(x.ds, anchored->irp());
    EXPECT_EQ(HeldAt(), "");
    EXPECT_FALSE(NT_SUCCESS(anchored->irp()->IoStatus.Status));
    EXPECT_TRUE(LogHas("DmDispatch reject io (ANCHOR).")) << QvkDebugLogText();
    CloneOn(0);
}

} // namespace
} // namespace dm_dispatch_test
