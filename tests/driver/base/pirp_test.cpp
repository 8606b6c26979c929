/*
 * Drives the life of a pirp against fake platform hooks: it is created, tied to an IRP, marked as
 * succeeded or failed, judged, classified and destroyed. The hooks are plain functions, so they
 * reach the running test through globals that the fixture's SetUp fills in. Requests made by the
 * fake builders belong to FakeBuilders until the destroy hook erases them; other requests belong
 * to the test and are just lent to a pirp. Every test has to destroy its pirps, because TearDown
 * checks the pool for leaks. The last part sends whole reads and writes down a column of two
 * devices.
 */
#include "pirp.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "nt/qvk.h"
#include "platform_hooks.h"
#include "request_fixture.h"
#include "scsi_status.h"
#include "dispatch.h"
#include "extension.h"
#include "zarvo_dev.h"
#include "zarvo_log.h"

namespace pirp_test
{

using testreq::Request;

namespace
{

// The platform's request builders, recording what the core asked for.
struct FakeBuilders {
    // Owns the built requests, keyed by the IRP the core knows them by. An entry still here was
    // not freed through the destroy hook.
    std::map<IRP *, std::unique_ptr<Request>> live;
    int built = 0;
    int destroyed = 0;
    int saved = 0;
    bool fail = false;
    uint64_t offset = 0;
    void *buffer = nullptr;
    uint32_t length = 0;
    // -1 means that no builder has been called yet; the core passes 0 or 1.
    int32_t isRead = -1;
    int32_t mayWait = -1;
    int32_t stackSize = 0;
};
// Points at the builders of the running test and is null between tests.
FakeBuilders *fake;

IRP *Keep(std::unique_ptr<Request> request)
{
    // The IRP address is taken first, since the move on the next line empties the pointer.
    IRP *irp = request->irp();
    fake->live[irp] = std::move(request);
    ++fake->built;
    return irp;
}

IRP *FakeCreateRw(uint64_t byteOffset, void *buffer, uint32_t length, int32_t isRead, int32_t stackSize,
                  int32_t mayWait)
{
    // The arguments are recorded before the failure check, so a test can still see what a failing
    // call asked for.
    fake->offset = byteOffset;
    fake->buffer = buffer;
    fake->length = length;
    fake->isRead = isRead;
    fake->stackSize = stackSize;
    fake->mayWait = mayWait;
    if (fake->fail)
        return nullptr;
    return Keep(std::make_unique<Request>(isRead ? IRP_MJ_READ : IRP_MJ_WRITE, static_cast<CHAR>(stackSize)));
}

IRP *FakeCreateScsi(const ZarvoSCSICdb_t *cdb, int32_t, int32_t mayWait)
{
    fake->mayWait = mayWait;
    if (fake->fail)
        return nullptr;
    // Just the opcode is taken over from the command block; the rest of the request comes from the
    // fixture's defaults.
    return Keep(Request::Scsi(cdb->arCommandBytes[0]));
}

void FakeDestroy(IRP *request)
{
    ++fake->destroyed;
    // Erasing the entry frees the request with its IRP, so the address is dead afterwards.
    fake->live.erase(request);
}

void FakeSave(Pirp *)
{
    ++fake->saved;
}

int32_t FakeIs32(IRP *)
{
    return 1;
}

struct PirpTest : ::testing::Test {
    FakeBuilders builders;
    ULONGLONG mark = 0;
    ZarvoDev dev{};

    void SetUp() override
    {
        fake = &builders;
        // Starting from empty hooks keeps those of other suites out. Services not set here, such
        // as failRequest, stay null, and the core then uses its own rule.
        zarvoPlatformHooks = ZarvoPlatformHooks{};
        zarvoPlatformHooks.createRwRequest = FakeCreateRw;
        zarvoPlatformHooks.createScsiRequest = FakeCreateScsi;
        zarvoPlatformHooks.destroyRequest = FakeDestroy;
        zarvoPlatformHooks.savePirp = FakeSave;
        // Blocks allocated before this mark do not count as leaks in TearDown.
        mark = QvkPoolMark();
    }
    void TearDown() override
    {
        EXPECT_EQ(QvkPoolLiveBlocks(mark), 0u) << QvkPoolLeakReport(mark);
        zarvoPlatformHooks = ZarvoPlatformHooks{};
        fake = nullptr;
    }

    // An ordinary pirp carrying `request` (not owned).
    Pirp *Carrying(Request &request)
    {
        Pirp *pirp = ZarvoCreatePirp(nullptr, 1);
        pirp->request = request.irp();
        return pirp;
    }
};

// ---------------------------------------------------------------------------
// Create and destroy

TEST_F(PirpTest, NewPirpStartsAtItsFirstFrameWithThePrivateAreasBehindTheFrames)
{
    // Just an address to recognise again in topIdState; the device itself serves as no id state
    // here.
    auto *idState = reinterpret_cast<OxsDeviceIdState *>(&dev);
    Pirp *pirp = ZarvoCreatePirp(idState, 0);
    ASSERT_NE(pirp, nullptr);
    EXPECT_EQ(pirp->master, pirp);
    EXPECT_EQ(pirp->topIdState, idState);
    EXPECT_EQ(pirp->top, &pirp->frames[0]);
    // The private area of the first frame begins right behind the structure, in the same
    // allocation.
    EXPECT_EQ(pirp->frames[0].ownPrivate, reinterpret_cast<char *>(pirp) + sizeof(Pirp));
    // An ordinary pirp has no owner thread; a synchronous one stores the id of its creator.
    EXPECT_EQ(pirp->ownerThread, -1);
    EXPECT_EQ(pirp->kind, ZARVO_PIRP_KIND_REQUEST);
    EXPECT_EQ(pirp->syncSema, nullptr);
    EXPECT_EQ(pirp->request, nullptr);
    ZarvoDestroyPirp(pirp);
}

TEST_F(PirpTest, CreateWithoutWaitGivesNullWhenPoolIsShort)
{
    // The very next pool allocation fails, and without permission to wait the service has to
    // return null and not try again.
    QvkPoolFailNext(1);
    EXPECT_EQ(ZarvoCreatePirp(nullptr, 0), nullptr);
    QvkPoolFailReset();
}

TEST_F(PirpTest, SyncPirpOwnsACountZeroSemaphoreAndRecordsItsCreator)
{
    Pirp *pirp = ZarvoCreateSyncPirp(nullptr);
    ASSERT_NE(pirp->syncSema, nullptr);
    EXPECT_STREQ(pirp->syncSema->lock.name, "Sema-ZarvoSyncPirpSema");
    EXPECT_EQ(pirp->syncSema->count, 0);
    // The semaphore starts at zero, so a waiter cannot get through before the request has
    // completed.
    EXPECT_EQ(ZarvoTryGetSema(pirp->syncSema), 0);
    EXPECT_EQ(pirp->ownerThread, ZarvoCurrentThreadId());
    ZarvoDestroySyncPirp(pirp);
}

TEST_F(PirpTest, RwPirpCarriesANewRequestBoundToItAndSaved)
{
    for (int32_t sync : {0, 1}) {
        Pirp *pirp = ZarvoCreateRwPirp(&dev, 4096, nullptr, 512, 1, sync, 1);
        ASSERT_NE(pirp, nullptr);
        EXPECT_EQ(builders.offset, 4096u);
        EXPECT_EQ(builders.length, 512u);
        EXPECT_EQ(builders.isRead, 1);
        EXPECT_EQ(builders.mayWait, 1);
        // The pirp is stored in the stack location below the current one, so the request needs at
        // least two.
        EXPECT_GE(builders.stackSize, 2);
        EXPECT_EQ(pirp->syncSema != nullptr, sync == 1);
        ASSERT_NE(pirp->request, nullptr);
        // The pirp slot: the context of the next lower stack location.
        EXPECT_EQ(IoGetNextIrpStackLocation(pirp->request)->Context, pirp);
        EXPECT_EQ(ZarvoPlatformRequestPirp(pirp->request), pirp);
        ZarvoDestroyRwPirp(pirp);
    }
    // One save and one destroy for each of the two rounds, synchronous or not.
    EXPECT_EQ(builders.saved, 2);
    EXPECT_EQ(builders.destroyed, 2);
    EXPECT_TRUE(builders.live.empty());
}

// The builder fails once for a synchronous and once for an asynchronous pirp, and then is missing
// altogether. That the half-made pirp and its semaphore are freed is shown by the leak check in
// TearDown.
TEST_F(PirpTest, RwPirpIsNullAndLeavesNothingWhenTheRequestCannotBeBuilt)
{
    builders.fail = true;
    EXPECT_EQ(ZarvoCreateRwPirp(&dev, 0, nullptr, 512, 0, 1, 1), nullptr);
    EXPECT_EQ(ZarvoCreateRwPirp(&dev, 0, nullptr, 512, 0, 0, 0), nullptr);
    // The last call asked for no waiting, and that wish reached the builder.
    EXPECT_EQ(builders.mayWait, 0);
    zarvoPlatformHooks.createRwRequest = nullptr;
    EXPECT_EQ(ZarvoCreateRwPirp(&dev, 0, nullptr, 512, 0, 1, 1), nullptr);
    EXPECT_EQ(builders.saved, 0);
}

TEST_F(PirpTest, ScsiPirpIsSynchronousAndRefusesCdbsThatCannotBeExpressed)
{
    ZarvoSCSICdb_t cdb{};
    cdb.arCommandBytes[0] = SCSIOP_INQUIRY;
    // An SRB has room for a 16-byte command block, so lengths from 1 to 16 can be expressed. The
    // values tried are 0, 17 and a negative one.
    for (int32_t bytes : {0, 17, -1}) {
        cdb.nCommandBytes = bytes;
        EXPECT_EQ(ZarvoCreateSCSIPirp(&dev, &cdb), nullptr) << bytes;
    }
    // The length is refused before the platform is asked for a request.
    EXPECT_EQ(builders.built, 0);

    cdb.nCommandBytes = 6;
    Pirp *pirp = ZarvoCreateSCSIPirp(&dev, &cdb);
    ASSERT_NE(pirp, nullptr);
    EXPECT_NE(pirp->syncSema, nullptr);
    EXPECT_EQ(builders.mayWait, 1);
    EXPECT_EQ(ZarvoPlatformRequestSrb(pirp->request)->Cdb[0], SCSIOP_INQUIRY);
    EXPECT_EQ(builders.saved, 1);
    ZarvoDestroySCSIPirp(pirp);
    EXPECT_EQ(builders.destroyed, 1);

    builders.fail = true;
    EXPECT_EQ(ZarvoCreateSCSIPirp(&dev, &cdb), nullptr);
}

TEST_F(PirpTest, DestroyServicesFreeTheRequestOnlyWhenTheyOwnIt)
{
    ZarvoSCSICdb_t cdb{};
    cdb.nCommandBytes = 6;

    // A SCSI pirp that became request-less keeps its request.
    Pirp *scsi = ZarvoCreateSCSIPirp(&dev, &cdb);
    IRP *kept = scsi->request;
    // Any kind other than the ordinary request kind would do. The destroy service goes by the
    // kind, not by the request pointer, which is still set.
    scsi->kind = 5;
    ZarvoDestroySCSIPirp(scsi);
    EXPECT_EQ(builders.destroyed, 0);
    // The pirp is gone but its request was kept, so the test frees it. This is the one destroy
    // counted below.
    FakeDestroy(kept);

    // A synchronous pirp's destroy leaves the request alone.
    Pirp *rw = ZarvoCreateRwPirp(&dev, 0, nullptr, 512, 0, 1, 1);
    IRP *request = rw->request;
    ZarvoDestroySyncPirp(rw);
    // Still 1, from the call above: ZarvoDestroySyncPirp frees the pirp and its semaphore, not the
    // request.
    EXPECT_EQ(builders.destroyed, 1);
    EXPECT_EQ(builders.live.count(request), 1u);
    FakeDestroy(request);
}

// ---------------------------------------------------------------------------
// Succeed and fail

TEST_F(PirpTest, SucceedClearsTheFailureOfARequestLessPirp)
{
    Pirp *pirp = ZarvoCreatePirp(nullptr, 1);
    // A pirp of this kind has no IRP to hold a status, so its outcome lives in the `failed` flag
    // alone.
    pirp->kind = ZARVO_PIRP_KIND_START;
    pirp->failed = 1;
    ZarvoSucceedPirp(pirp);
    EXPECT_EQ(pirp->failed, 0);
    EXPECT_EQ(ZarvoPirpSucceeded(pirp), 1);
    ZarvoFailPirpX(pirp, OXS_STATUS_FAILED);
    EXPECT_EQ(pirp->failed, 1);
    EXPECT_EQ(ZarvoPirpSucceeded(pirp), 0);
    ZarvoDestroyPirp(pirp);
}

TEST_F(PirpTest, SucceedSetsSuccessAndTheTransferredCountByRequestKind)
{
    struct Case {
        const char *name;
        std::unique_ptr<Request> request;
        ULONG_PTR information; // expected afterwards
        bool headerCleared;
    };
    auto srbIn = Request::Scsi(SCSIOP_READ);
    // With data coming in, the transfer length of 4096 becomes the byte count. With data going
    // out, the count stays as it was.
    srbIn->srb.SrbFlags = SRB_FLAGS_DATA_IN;
    srbIn->srb.DataTransferLength = 4096;
    auto srbOut = Request::Scsi(SCSIOP_WRITE);
    srbOut->srb.SrbFlags = SRB_FLAGS_DATA_OUT;
    srbOut->srb.DataTransferLength = 4096;
    Case cases[] = {
        {"srb data in", std::move(srbIn), 4096, false},
        {"srb data out", std::move(srbOut), 7, false},
        {"pass-through", Request::PassThrough(SCSIOP_INQUIRY, false, 80), 80, true},
        {"mpio pass-through", Request::Control(IOCTL_MPIO_PASS_THROUGH_PATH, 80, 80), 80, true},
        {"other control", Request::Control(0x2D1080, 0, 12), 12, false},
        {"control without output", Request::Control(0x2D1080, 8, 0), 7, false},
    };
    for (Case &c : cases) {
        Request &request = *c.request;
        // Each request starts as failed with an odd count of 7, so a field left alone can be told
        // from one that was set.
        request.irp()->IoStatus.Status = STATUS_IO_DEVICE_ERROR;
        request.irp()->IoStatus.Information = 7;
        request.srb.SrbStatus = SRB_STATUS_ERROR;
        // Byte 2 of a pass-through header is its SCSI status. The same byte is set in the buffers
        // of other controls, where it is ordinary data and has to survive.
        if (request.system.size() > 2)
            request.system[2] = SCSISTAT_CHECK_CONDITION;
        Pirp *pirp = Carrying(request);
        ZarvoSucceedPirp(pirp);
        EXPECT_EQ(request.irp()->IoStatus.Status, STATUS_SUCCESS) << c.name;
        EXPECT_EQ(request.irp()->IoStatus.Information, c.information) << c.name;
        // Just a SCSI request has an SRB that the core may touch.
        if (request.location()->MajorFunction == IRP_MJ_SCSI) {
            EXPECT_EQ(request.srb.SrbStatus, SRB_STATUS_SUCCESS) << c.name;
        }
        if (request.system.size() > 2) {
            EXPECT_EQ(request.system[2], c.headerCleared ? SCSISTAT_GOOD : SCSISTAT_CHECK_CONDITION)
                << c.name;
        }
        ZarvoDestroyPirp(pirp);
    }
}

// failRequest is null here, so the core applies its own rule. The result depends on the kind of
// request, on the status, and on the room for sense data.
TEST_F(PirpTest, FailWithoutPlatformServiceAppliesTheFailingRule)
{
    struct Case {
        const char *name;
        std::unique_ptr<Request> request;
        OxsStatus status;
        NTSTATUS expected;
    };
    Case cases[] = {
        {"scsi, room for sense", Request::Scsi(SCSIOP_READ, 18), OXS_STATUS_FAILED, STATUS_IO_DEVICE_ERROR},
        {"scsi, 16-byte sense", Request::Scsi(SCSIOP_READ, 16), OXS_STATUS_FAILED, STATUS_IO_DEVICE_ERROR},
        {"read", std::make_unique<Request>(IRP_MJ_READ), OXS_STATUS_FAILED, STATUS_DEVICE_NOT_READY},
        {"device gone", Request::Scsi(SCSIOP_READ, 18), OXS_STATUS_NOT_FOUND, STATUS_DEVICE_NOT_CONNECTED},
    };
    for (Case &c : cases) {
        Request &request = *c.request;
        // A leftover count that a failure has to bring back to zero.
        request.irp()->IoStatus.Information = 512;
        Pirp *pirp = Carrying(request);
        ZarvoFailPirpX(pirp, c.status);
        EXPECT_EQ(request.irp()->IoStatus.Status, c.expected) << c.name;
        EXPECT_EQ(request.irp()->IoStatus.Information, 0u) << c.name;
        EXPECT_EQ(ZarvoPirpSucceeded(pirp), 0) << c.name;
        ZarvoDestroyPirp(pirp);
    }
    // With 17 bytes or more the SRB reports NOT READY, 04/03 ...
    EXPECT_EQ(cases[0].request->srb.SrbStatus, SRB_STATUS_ERROR | SRB_STATUS_AUTOSENSE_VALID);
    EXPECT_EQ(cases[0].request->srb.ScsiStatus, SCSISTAT_CHECK_CONDITION);
    const UCHAR *sense = cases[0].request->sense;
    // Fixed-format sense data for a current error. The additional length of 10 covers the bytes
    // after the first 8, so the data is 18 bytes long as a whole.
    EXPECT_EQ(sense[0], 0x70);
    EXPECT_EQ(sense[2], SCSI_SENSE_NOT_READY);
    EXPECT_EQ(sense[7], 10);
    EXPECT_EQ(sense[12], 0x04);
    EXPECT_EQ(sense[13], 0x03);
    // ... with less an internal error.
    EXPECT_EQ(cases[1].request->srb.SrbStatus, SRB_STATUS_INTERNAL_ERROR);
    // Without room for sense data the reason is kept in InternalStatus, while the IRP itself
    // reports a device error.
    EXPECT_EQ(cases[1].request->srb.InternalStatus, static_cast<ULONG>(STATUS_DEVICE_NOT_READY));
}

// Stands in for the platform's failing service and folds the core's status into the result: 0x81A0
// becomes 0xE00081A0, a value the default rule does not produce.
NTSTATUS RecordedFailure(IRP *request, OxsStatus status)
{
    request->IoStatus.Status = static_cast<NTSTATUS>(0xE0000000u | status);
    return request->IoStatus.Status;
}

TEST_F(PirpTest, FailGoesThroughThePlatformServiceWhenInstalled)
{
    zarvoPlatformHooks.failRequest = RecordedFailure;
    auto request = Request::Scsi(SCSIOP_READ);
    Pirp *pirp = Carrying(*request);
    ZarvoFailPirpX(pirp, OXS_STATUS_FAILED);
    EXPECT_EQ(static_cast<uint32_t>(request->irp()->IoStatus.Status), 0xE00081A0u);
    EXPECT_EQ(request->srb.SrbStatus, 0); // the platform decides, not the default rule
    ZarvoDestroyPirp(pirp);
}

// The log hook is a plain function too, so it finds the test's list through this pointer.
std::vector<std::string> *logLines;
void CaptureLine(uint32_t, const char *, uint64_t, const void *, const char *text)
{
    logLines->push_back(text);
}

TEST_F(PirpTest, PirpEventsAreTracedWhenThePlatformMaskAsksForThem)
{
    std::vector<std::string> lines;
    logLines = &lines;
    // The level and the hooks are saved here and put back before the checks, because an ASSERT
    // that fails leaves the test at once.
    ZarvoLogInit(nullptr);
    const uint32_t level = zarvoBaseLogSettings.level;
    zarvoBaseLogSettings.level = ZX_LOG_DEBUG;
    const ZxPlatformLogHooks hooks = zxPlatformLogHooks;
    zxPlatformLogHooks = ZxPlatformLogHooks{};
    zxPlatformLogHooks.plainFormatted = CaptureLine;

    auto request = Request::Scsi(SCSIOP_READ);
    Pirp *pirp = Carrying(*request);
    ZarvoSucceedPirp(pirp);
    // The same call writes nothing while the mask bit is clear, even at debug level.
    EXPECT_TRUE(lines.empty());
    PlatformLogMask |= PLATFORM_LOG_PIRP_EVENTS;
    ZarvoSucceedPirp(pirp);
    ZarvoSCSICdb_t cdb{};
    cdb.nCommandBytes = 6;
    ZarvoDestroySCSIPirp(ZarvoCreateSCSIPirp(&dev, &cdb));
    PlatformLogMask &= ~PLATFORM_LOG_PIRP_EVENTS;
    ZarvoDestroyPirp(pirp);

    zxPlatformLogHooks = hooks;
    zarvoBaseLogSettings.level = level;
    ZarvoLogFini();
    // One line for the second success and one for creating the SCSI pirp; destroying it adds none.
    ASSERT_EQ(lines.size(), 2u);
    // rfind from position 0 tests for a prefix, because the addresses that follow differ from run
    // to run.
    EXPECT_EQ(lines[0].rfind("ZarvoPlatformSuccessPirp (): Succeeding Pirp (0x", 0), 0u) << lines[0];
    EXPECT_EQ(lines[1].rfind("ZarvoCreateSCSIPirp (): ExtensionDevice(0x", 0), 0u) << lines[1];
}

// ---------------------------------------------------------------------------
// Judge

TEST_F(PirpTest, SucceededJudgesSrbsByTheirStatusAndSense)
{
    struct Case {
        const char *name;
        UCHAR opcode;
        UCHAR srbStatus;
        UCHAR senseLength;
        UCHAR senseKey, additionalLength, asc;
        NTSTATUS status;
        int32_t expected;
    };
    const UCHAR kValid = SRB_STATUS_AUTOSENSE_VALID;
    const Case cases[] = {
        {"success", SCSIOP_READ, SRB_STATUS_SUCCESS, 18, 0, 0, 0, STATUS_SUCCESS, 1},
        {"overrun on inquiry", SCSIOP_INQUIRY, SRB_STATUS_DATA_OVERRUN, 18, 0, 0, 0, STATUS_IO_DEVICE_ERROR,
         1},
        {"overrun on read(10)", SCSIOP_READ, SRB_STATUS_DATA_OVERRUN, 18, 0, 0, 0, STATUS_IO_DEVICE_ERROR, 0},
        {"overrun on 0x7f", SCSIOP_OPERATION32, SRB_STATUS_DATA_OVERRUN, 18, 0, 0, 0, STATUS_IO_DEVICE_ERROR,
         0},
        {"ua 0xfe", SCSIOP_READ, SRB_STATUS_ERROR | kValid, 18, 6, 10, 0xFE, STATUS_IO_DEVICE_ERROR, 1},
        {"ua 0xfe, sense too short", SCSIOP_READ, SRB_STATUS_ERROR | kValid, 12, 6, 10, 0xFE,
         STATUS_IO_DEVICE_ERROR, 0},
        {"ua 0x29", SCSIOP_READ, SRB_STATUS_ERROR | kValid, 18, 6, 10, 0x29, STATUS_IO_DEVICE_ERROR, 0},
        {"ua 0xfe without valid bit", SCSIOP_READ, SRB_STATUS_ERROR, 18, 6, 10, 0xFE, STATUS_IO_DEVICE_ERROR,
         0},
        {"error, status says success", SCSIOP_READ, SRB_STATUS_ERROR, 18, 0, 0, 0, STATUS_SUCCESS, 1},
        {"warning status", SCSIOP_READ, SRB_STATUS_SUCCESS, 18, 0, 0, 0, STATUS_BUFFER_OVERFLOW, 1},
    };
    // In the last two rows the IRP status decides. STATUS_BUFFER_OVERFLOW is a warning that
    // NT_SUCCESS would reject, yet the pirp counts as succeeded.
    for (const Case &c : cases) {
        auto request = Request::Scsi(c.opcode, c.senseLength);
        request->srb.SrbStatus = c.srbStatus;
        // Indexes 2, 7 and 12 are the sense key, the additional length and the additional sense
        // code of fixed-format sense data.
        request->sense[2] = c.senseKey;
        request->sense[7] = c.additionalLength;
        request->sense[12] = c.asc;
        request->irp()->IoStatus.Status = c.status;
        Pirp *pirp = Carrying(*request);
        EXPECT_EQ(ZarvoPirpSucceeded(pirp), c.expected) << c.name;
        ZarvoDestroyPirp(pirp);
    }
}

// A pass-through needs both a good IRP status and a zero SCSI status in its header. Without a
// buffer there is no header to read, and it counts as failed.
TEST_F(PirpTest, SucceededJudgesPassThroughByTheHeaderAndOthersByStatus)
{
    struct Case {
        const char *name;
        std::unique_ptr<Request> request;
        NTSTATUS status;
        UCHAR headerStatus;
        int32_t expected;
    };
    Case cases[] = {
        {"pass-through good", Request::PassThrough(SCSIOP_READ, false, 80), STATUS_SUCCESS, 0, 1},
        {"pass-through check condition", Request::PassThrough(SCSIOP_READ, false, 80), STATUS_SUCCESS, 2, 0},
        {"pass-through failed", Request::PassThrough(SCSIOP_READ, false, 80), STATUS_IO_DEVICE_ERROR, 0, 0},
        {"pass-through without buffer", Request::Control(IOCTL_SCSI_PASS_THROUGH, 0, 0), STATUS_SUCCESS, 0,
         0},
        {"read", std::make_unique<Request>(IRP_MJ_READ), STATUS_SUCCESS, 0, 1},
        {"read failed", std::make_unique<Request>(IRP_MJ_READ), STATUS_DEVICE_NOT_READY, 0, 0},
        {"other control", Request::Control(0x2D1080, 0, 12), STATUS_SUCCESS, 0, 1},
    };
    for (Case &c : cases) {
        Request &request = *c.request;
        request.irp()->IoStatus.Status = c.status;
        if (!request.system.empty())
            request.SetHeaderScsiStatus(c.headerStatus);
        Pirp *pirp = Carrying(request);
        EXPECT_EQ(ZarvoPirpSucceeded(pirp), c.expected) << c.name;
        ZarvoDestroyPirp(pirp);
    }
    // An ordinary pirp without a request has no status to judge and counts as not succeeded.
    Pirp *empty = ZarvoCreatePirp(nullptr, 1);
    EXPECT_EQ(ZarvoPirpSucceeded(empty), 0);
    ZarvoDestroyPirp(empty);
}

TEST_F(PirpTest, IsRwCountsEveryAsynchronousRequestButOnlyDataForSynchronousOnes)
{
    auto read = std::make_unique<Request>(IRP_MJ_READ);
    auto control = Request::Control(0x2D1080, 0, 12);
    auto read16 = Request::Scsi(SCSIOP_READ16);
    auto verify = Request::Scsi(SCSIOP_VERIFY);

    // For an asynchronous pirp any request counts, here a device control that moves no data.
    Pirp *async = Carrying(*control);
    EXPECT_EQ(ZarvoPirpIsRw(async), 1);
    // The request pointer is cleared, then the kind is changed as well; either way there is no
    // request to count.
    async->request = nullptr;
    EXPECT_EQ(ZarvoPirpIsRw(async), 0);
    async->kind = 3;
    EXPECT_EQ(ZarvoPirpIsRw(async), 0);
    ZarvoDestroyPirp(async);

    Pirp *sync = ZarvoCreateSyncPirp(nullptr);
    // With a semaphore the pirp is judged by its request: a read IRP and a READ(16) count, a
    // control and a VERIFY do not.
    const std::pair<Request *, int32_t> cases[] = {
        {read.get(), 1}, {control.get(), 0}, {read16.get(), 1}, {verify.get(), 0}};
    for (const auto &[request, expected] : cases) {
        sync->request = request->irp();
        EXPECT_EQ(ZarvoPirpIsRw(sync), expected);
    }
    ZarvoDestroySyncPirp(sync);
}

// ---------------------------------------------------------------------------
// Request types

TEST_F(PirpTest, IoTypeClassifiesRequestsByMajorFunctionAndOpcode)
{
    // The expected value is a set of bits: 0x01 and 0x02 for read and write IRPs, 0x08 for a
    // device control, and 0x10, 0x20 and 0x40 for SCSI reads, writes and verifies. A pass-through
    // READ(10) gives 0x08 | 0x10 = 0x18, but a pass-through VERIFY gives 0x40 alone.
    struct Case {
        const char *name;
        std::unique_ptr<Request> request;
        uint32_t expected;
    };
    auto claim = Request::Scsi(SCSIOP_READ);
    // Such an SRB does not execute its command block, so the READ opcode in it means nothing.
    claim->srb.Function = SRB_FUNCTION_CLAIM_DEVICE;
    // A SCSI IRP whose stack location has no SRB; the classifier has to test the pointer first.
    auto noSrb = std::make_unique<Request>(IRP_MJ_SCSI);
    Case cases[] = {
        {"read", std::make_unique<Request>(IRP_MJ_READ), 0x01},
        {"write", std::make_unique<Request>(IRP_MJ_WRITE), 0x02},
        {"control", Request::Control(0x2D1080, 0, 12), 0x08},
        {"srb read(6)", Request::Scsi(SCSIOP_READ6), 0x10},
        {"srb read(16)", Request::Scsi(SCSIOP_READ16), 0x10},
        {"srb read(12)", Request::Scsi(SCSIOP_READ12), 0x10},
        {"srb write(10)", Request::Scsi(SCSIOP_WRITE), 0x20},
        {"srb write(12)", Request::Scsi(SCSIOP_WRITE12), 0x20},
        {"srb verify(16)", Request::Scsi(SCSIOP_VERIFY16), 0x40},
        {"srb inquiry", Request::Scsi(SCSIOP_INQUIRY), 0},
        {"srb 0x7f", Request::Scsi(SCSIOP_OPERATION32), 0},
        {"srb claim", std::move(claim), 0},
        {"no srb", std::move(noSrb), 0},
        {"pass-through read(10)", Request::PassThrough(SCSIOP_READ, false, 56), 0x18},
        {"pass-through verify", Request::PassThrough(SCSIOP_VERIFY, false, 80), 0x40},
        {"pass-through inquiry", Request::PassThrough(SCSIOP_INQUIRY, false, 80), 0x08},
        {"pass-through short header", Request::PassThrough(SCSIOP_READ, false, 44), 0x08},
        {"pnp", std::make_unique<Request>(IRP_MJ_PNP), 0},
    };
    // The header of a 64-bit caller is 56 bytes long. With just 44 the opcode is not read, which
    // leaves the control bit.
    for (Case &c : cases)
        EXPECT_EQ(ZarvoPlatformIoType(c.request->irp()), c.expected) << c.name;
}

TEST_F(PirpTest, IoTypeReadsAThirtyTwoBitHeaderByItsOwnLayout)
{
    zarvoPlatformHooks.is32BitRequester = FakeIs32;
    // The 32-bit header is 44 bytes long, so an input that is too short for a 64-bit caller is
    // complete here. The write bit joins the control bit: 0x08 | 0x20 = 0x28.
    auto write12 = Request::PassThrough(SCSIOP_WRITE12, true, 44);
    EXPECT_EQ(ZarvoPlatformIoType(write12->irp()), 0x28u);
    // The read and write tests return the matching bits and not 1.
    EXPECT_EQ(ZarvoPlatformIoIsWrite(write12->irp()), 0x20u);
    EXPECT_EQ(ZarvoPlatformIoIsRead(write12->irp()), 0u);
    // Four bytes short of the 32-bit header, so the opcode is ignored again.
    auto shortInput = Request::PassThrough(SCSIOP_WRITE12, true, 40);
    EXPECT_EQ(ZarvoPlatformIoType(shortInput->irp()), 0x08u);
}

TEST_F(PirpTest, IsScsiPirpOnlyForExecuteScsiSrbs)
{
    auto execute = Request::Scsi(SCSIOP_INQUIRY);
    auto release = Request::Scsi(SCSIOP_INQUIRY);
    // Release-queue SRBs carry no command to execute, even though the opcode byte is filled in.
    release->srb.Function = SRB_FUNCTION_RELEASE_QUEUE;
    auto read = std::make_unique<Request>(IRP_MJ_READ);
    const std::pair<Request *, int32_t> cases[] = {{execute.get(), 1}, {release.get(), 0}, {read.get(), 0}};
    for (const auto &[request, expected] : cases) {
        Pirp *pirp = Carrying(*request);
        EXPECT_EQ(ZarvoPlatformIsScsiPirp(pirp), expected);
        ZarvoDestroyPirp(pirp);
    }
}

// ---------------------------------------------------------------------------
// Status transfer

TEST_F(PirpTest, TransferStatusCopiesSenseUpToTheSmallerBuffer)
{
    // The source has 96 bytes of sense data and the target room for 18, so 18 are copied.
    auto from = Request::Scsi(SCSIOP_READ, 96);
    auto to = Request::Scsi(SCSIOP_READ, 18);
    from->irp()->IoStatus.Status = STATUS_IO_DEVICE_ERROR;
    from->irp()->IoStatus.Information = 1024;
    from->srb.SrbStatus = SRB_STATUS_ERROR | SRB_STATUS_AUTOSENSE_VALID;
    from->srb.ScsiStatus = SCSISTAT_CHECK_CONDITION;
    from->srb.InternalStatus = 0x1234;
    // No byte of the pattern is zero, so the first byte beyond the copied part can be told from a
    // copied one.
    for (int i = 0; i < 96; ++i)
        from->sense[i] = static_cast<UCHAR>(i + 1);
    Pirp *toPirp = Carrying(*to);
    Pirp *fromPirp = Carrying(*from);

    ZarvoPlatformTransferStatus(toPirp, fromPirp);
    EXPECT_EQ(to->irp()->IoStatus.Status, STATUS_IO_DEVICE_ERROR);
    EXPECT_EQ(to->irp()->IoStatus.Information, 1024u);
    EXPECT_EQ(to->srb.SrbStatus, SRB_STATUS_ERROR | SRB_STATUS_AUTOSENSE_VALID);
    EXPECT_EQ(to->srb.ScsiStatus, SCSISTAT_CHECK_CONDITION);
    EXPECT_EQ(std::memcmp(to->sense, from->sense, 18), 0);
    EXPECT_EQ(to->sense[18], 0);           // nothing past the target's 18 bytes
    EXPECT_EQ(to->srb.InternalStatus, 0u); // only for internal errors

    // InternalStatus has a meaning just with this SRB status, and now it has to travel along.
    from->srb.SrbStatus = SRB_STATUS_INTERNAL_ERROR;
    ZarvoPlatformTransferStatus(toPirp, fromPirp);
    EXPECT_EQ(to->srb.InternalStatus, 0x1234u);
    ZarvoDestroyPirp(toPirp);
    ZarvoDestroyPirp(fromPirp);
}

// The target has no SRB, so the sense data and the SRB status of the source have nowhere to go.
// Status and byte count still have to arrive.
TEST_F(PirpTest, TransferStatusToANonScsiRequestCopiesTheStatusOnly)
{
    auto from = Request::Scsi(SCSIOP_READ);
    auto to = std::make_unique<Request>(IRP_MJ_READ);
    from->irp()->IoStatus.Status = STATUS_IO_TIMEOUT;
    from->irp()->IoStatus.Information = 3;
    Pirp *toPirp = Carrying(*to);
    Pirp *fromPirp = Carrying(*from);
    ZarvoPlatformTransferStatus(toPirp, fromPirp);
    EXPECT_EQ(to->irp()->IoStatus.Status, STATUS_IO_TIMEOUT);
    EXPECT_EQ(to->irp()->IoStatus.Information, 3u);
    ZarvoDestroyPirp(toPirp);
    ZarvoDestroyPirp(fromPirp);
}

// ---------------------------------------------------------------------------
// Synchronous read and write

// A column of two base devices: an extension device that passes every pirp
// down, over the platform's bottom device, whose exit device state sends to a
// fake platform that serves reads from a pattern and can be made to fail.
struct RwColumn {
    OxsDeviceIdState id{};
    ZarvoDevState exit{};
    ZarvoDev bottom{};
    ZarvoDev top{};
    ExtensionDescriptor descriptor{};
};
RwColumn *column;
int passedDown;
// What the fake platform answers with. A test changes it to make the lower device fail.
NTSTATUS bottomStatus;

// The dispatch of the upper device. It counts the visit, asks for no completion callback on its
// frame, and hands the same pirp to the device below.
void PassDown(ZarvoDev *dev, Pirp *pirp)
{
    ++passedDown;
    pirp->top->completion = nullptr;
    ZarvoDispatchX(dev->lower, pirp, 0);
}

void FakeBottom(ZarvoDevState *devState, IRP *request)
{
    EXPECT_EQ(devState, &column->exit);
    IO_STACK_LOCATION *location = IoGetCurrentIrpStackLocation(request);
    // The data goes to the buffer that FakeCreateRw recorded, since the fake request does not
    // carry it. A failed read leaves the caller's buffer as it was.
    if (location->MajorFunction == IRP_MJ_READ && NT_SUCCESS(bottomStatus))
        std::memset(fake->buffer, 0xC3, fake->length);
    request->IoStatus.Status = bottomStatus;
    request->IoStatus.Information = NT_SUCCESS(bottomStatus) ? fake->length : 0;
}

struct ZarvoRwTest : PirpTest {
    RwColumn rw;
    void SetUp() override
    {
        // The base SetUp has to run first: it empties the hooks, and bottomDispatch is added to
        // them at the end.
        PirpTest::SetUp();
        column = &rw;
        passedDown = 0;
        bottomStatus = STATUS_SUCCESS;
        // The state objects are plain zeroed members, so their locks and wait channels need
        // setting up before the first dispatch takes them.
        ZarvoInitializeLock(&rw.id.lock, "OxsDeviceIdStateLock", ZARVO_LOCK_CLASS_OBJECT);
        ZarvoInitializeCondVar(&rw.id.channel);
        ZarvoInitializeLock(&rw.exit.lock, "ZarvoDevStateLock", ZARVO_LOCK_CLASS_OBJECT);
        ZarvoInitializeCondVar(&rw.exit.channel);
        // The id state knows both ends of the column, and the devices point at each other. `exit`
        // is the state the lowest device hands its requests to, which FakeBottom checks.
        rw.id.mappedBottom = &rw.exit;
        rw.id.bottom = &rw.bottom;
        rw.id.top = &rw.top;
        rw.bottom.idState = &rw.id;
        rw.bottom.upper = &rw.top;
        rw.top.idState = &rw.id;
        rw.top.lower = &rw.bottom;
        rw.top.descriptor = &rw.descriptor;
        rw.top.dispatch = PassDown;
        rw.descriptor.dispatch = PassDown;
        zarvoPlatformHooks.bottomDispatch = FakeBottom;
    }
};

TEST_F(ZarvoRwTest, ReadTravelsTheColumnAndSucceeds)
{
    unsigned char data[1024] = {};
    // ZarvoRw returns 0 for success. Offset 8192 has to reach the builder unchanged, and the first
    // and last byte of the data show that the whole buffer was filled.
    EXPECT_EQ(ZarvoRw(&rw.top, 8192, data, sizeof(data), 1), 0);
    EXPECT_EQ(passedDown, 1);
    EXPECT_EQ(builders.offset, 8192u);
    EXPECT_EQ(builders.isRead, 1);
    EXPECT_EQ(builders.mayWait, 1);
    EXPECT_EQ(data[0], 0xC3);
    EXPECT_EQ(data[sizeof(data) - 1], 0xC3);
    // The request was freed with its pirp; the column is idle again.
    EXPECT_EQ(builders.destroyed, 1);
    // A count left on either device would make the column look busy after the read has returned.
    EXPECT_EQ(ZarvoDevCount(&rw.top, &ZarvoDevShare::inProgress), 0);
    EXPECT_EQ(ZarvoDevCount(&rw.bottom, &ZarvoDevShare::inProgress), 0);
    EXPECT_EQ(rw.top.syncInProgress, 0);
}

TEST_F(ZarvoRwTest, FailureBelowOrNoRequestReportsOne)
{
    unsigned char data[512] = {};
    bottomStatus = STATUS_DEVICE_NOT_READY;
    // A write this time. The caller gets a plain 1 and not the platform's status, and the request
    // is freed on the failing path as well.
    EXPECT_EQ(ZarvoRw(&rw.top, 0, data, sizeof(data), 0), 1);
    EXPECT_EQ(builders.isRead, 0);
    EXPECT_EQ(builders.destroyed, 1);

    builders.fail = true;
    // The same answer comes back when no request can be built, so a caller cannot tell the two
    // failures apart.
    EXPECT_EQ(ZarvoRw(&rw.top, 0, data, sizeof(data), 1), 1);
    EXPECT_EQ(passedDown, 1); // nothing was dispatched without a request
}

} // namespace
} // namespace pirp_test
