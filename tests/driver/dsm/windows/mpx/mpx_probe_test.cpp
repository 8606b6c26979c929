// The engine's own SCSI commands against a scripted path device: retries by
// status, sense and budget, the success test, the probes, the command
// layouts, the delays and their cancel, failing a request packet, the
// error-class texts and the timed INQUIRY.
#include "scripted_path.h"

#include "mpx_hooks.h"
#include "mpx_lam.h"
#include "mpx_objects.h"
#include "mpx_probe.h"
#include "dsm_scsi_cmd.h"
#include "dsm_services.h"
#include "scsi_status.h"

QVTEST_ENVIRONMENT(new mpxfix::MpxEnv);
QVTEST_ENVIRONMENT(new scripted::ScriptedEnv);

namespace mpx_probe_test
{
namespace
{

using namespace mpxfix;
using namespace scripted;

std::atomic<int> hookCalls{0};
// Counts the question and passes it to the driver's own rule, so a test learns whether the rule
// was asked without changing its answer.
int32_t CountingRetryHook(DsmPirp *pirp, const ZarvoSCSIStatus_t *status, uint32_t *delay)
{
    hookCalls++;
    return MpxDsmWinScsiErrorIsRetryable(pirp, status, delay);
}

class ProbeTest : public MpxTest
{
protected:
    void SetUp() override
    {
        MpxTest::SetUp();
        mpxPlatformHooks = {};
        mpxPlatformHooks.scsiErrorIsRetryable = CountingRetryHook;
        hookCalls = 0;
        MpxDelayInit();
        MpxCancelDelays(); // counters from 0
        // The module's log is registered with every mask bit set and at debug level, because
        // several tests look for debug lines with LogHas.
        ZxRegisterModuleForLog(MPX_LOG_MODULE, MpxLogMask, nullptr);
        mpxLogSettings.level = ZX_LOG_DEBUG;
        mpxLogSettings.logMask = ~0ull;
        mpxLogSettings.multiBitLogMask = ~0ull;
    }
    void TearDown() override
    {
        // The hooks are global and point at functions of these tests, so they are cleared before
        // other code can call them.
        mpxPlatformHooks = {};
        ZxUnregisterModuleForLog(MPX_LOG_MODULE);
        MpxTest::TearDown();
    }
    // Builds a command with unused bytes at zero. Only the buffer's address is stored, so the
    // buffer must outlive the send; without one the command carries no data-in flag.
    ZarvoSCSICdb_t Command(std::vector<uint8_t> bytes, uint8_t *buffer = nullptr, uint32_t size = 0)
    {
        ZarvoSCSICdb_t cdb{};
        std::memcpy(cdb.arCommandBytes, bytes.data(), bytes.size());
        cdb.nCommandBytes = (int32_t)bytes.size();
        cdb.pExtendedData = (uint64_t)(uintptr_t)buffer;
        cdb.nExtendedDataBytes = (int32_t)size;
        cdb.flags = buffer != nullptr ? ZARVO_CDB_DATA_IN : 0;
        return cdb;
    }
};

// Status 8 is BUSY. It is sent again after a delay although the budget is 0, and the retry hook is
// not asked, so waiting for a busy device costs the caller nothing.
TEST_F(ProbeTest, BusyThenGoodWaitsTwoSecondsAndUsesNoBudget)
{
    PathRecord path;
    script.Reset(FirstThen(1, Status(0x08)));
    ZarvoSCSICdb_t tur = Command({0, 0, 0, 0, 0, 0});
    ZarvoSCSIStatus_t out;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(MpxSendScsiCmd(path.record, &tur, 0, &out), 1);
    auto waited = std::chrono::steady_clock::now() - start;
    // The lower limit is a little under two seconds to allow for timer rounding; the upper one
    // only catches a wait of the wrong order.
    EXPECT_GE(waited, std::chrono::milliseconds(1900));
    EXPECT_LT(waited, std::chrono::seconds(10));
    EXPECT_EQ(script.Count(), 2u);
    EXPECT_EQ(hookCalls, 0);
    EXPECT_EQ(out.scsiStatus, 0);
    EXPECT_TRUE(
        LogHas("MpxSendScsiCmd: CDB 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 cmdStatus 0 ScsiStatus 8 SKey 0"));
    // One fired delay shows that the wait went through MpxDelay, which is what lets
    // MpxCancelDelays cut it short.
    EXPECT_EQ(MpxDelayCount().fired, 1u);
}

TEST_F(ProbeTest, RetriesByStatusSenseAndBudget)
{
    struct Case {
        const char *name;
        Answer first;
        // Limits the retries that the hook decides on. At 0 the hook is not even asked; at 1 it is
        // asked once and the command goes out twice. A medium error with budget 4 is asked about
        // once, refused, and ends with one request.
        int32_t budget;
        int32_t result;
        size_t requests;
        int hookAsked;
    };
    const Case cases[] = {
        // A unit attention is sent again at once, with no budget.
        {"unit attention", Check(6, 0x29), 0, 1, 2, 0},
        // Aborted command: the hook would retry, but the budget is 0.
        {"hook-retryable, budget 0", Check(0x0B, 0x47), 0, 0, 1, 0},
        {"hook-retryable, budget 1", Check(0x0B, 0x47), 1, 1, 2, 1},
        // Medium error is not retryable: the budget is used, nothing resent.
        {"not retryable", Check(3, 0x11), 4, 0, 1, 1},
    };
    for (const Case &c : cases) {
        PathRecord path;
        script.Reset(FirstThen(1, c.first));
        // Both counts must restart for each case, or the numbers of the previous row would be
        // added in.
        hookCalls = 0;
        ZarvoSCSICdb_t tur = Command({0, 0, 0, 0, 0, 0});
        EXPECT_EQ(MpxSendScsiCmd(path.record, &tur, c.budget, nullptr), c.result) << c.name;
        EXPECT_EQ(script.Count(), c.requests) << c.name;
        EXPECT_EQ(hookCalls, c.hookAsked) << c.name;
    }
}

// A unit attention uses no budget, so a device that keeps reporting one would be retried without
// end. The fixed limit stops it, and even a budget of 1000 does not raise it.
TEST_F(ProbeTest, AFailureThatKeepsComingEndsAfterThirtyTwoAttempts)
{
    PathRecord path;
    script.Reset([](const std::vector<uint8_t> &, int) { return Check(6, 0x29, 0); });
    ZarvoSCSICdb_t tur = Command({0, 0, 0, 0, 0, 0});
    ZarvoSCSIStatus_t out;
    EXPECT_EQ(MpxSendScsiCmd(path.record, &tur, 1000, &out), 0);
    EXPECT_EQ(script.Count(), (size_t)MPX_SCSI_RETRY_LIMIT);
    // The caller gets the status of the last attempt: check condition, with sense key 6 in byte 2.
    EXPECT_EQ(out.scsiStatus, 2);
    EXPECT_EQ(out.arSenseData[2], 6);
    EXPECT_EQ(hookCalls, 0);
}

// A data overrun with 36 of 255 bytes is a normal short answer to an INQUIRY, but a READ would be
// missing data, so the same port status gives 1 and 0. Sense 6 with code 0xFE counts as success
// and is not sent again, unlike the 0x29 above.
TEST_F(ProbeTest, SuccessTestTakesOverrunsOfNonReadWriteAndTheArrayNotice)
{
    PathRecord path;
    uint8_t buffer[255] = {};
    Answer overrun = Port(SRB_STATUS_DATA_OVERRUN);
    overrun.data = std::vector<uint8_t>(36, 0x41);
    Answer notice = Check(6, 0xFE);
    struct Case {
        const char *name;
        std::vector<uint8_t> cdb;
        Answer answer;
        int32_t result;
    };
    const Case cases[] = {
        {"short INQUIRY", {0x12, 0, 0, 0, 255, 0}, overrun, 1},
        {"short READ(10)", {0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0}, overrun, 0},
        {"unit attention 0xFE", {0x12, 0, 0, 0, 255, 0}, notice, 1},
    };
    for (const Case &c : cases) {
        script.Reset([&c](const std::vector<uint8_t> &, int) { return c.answer; });
        ZarvoSCSICdb_t cdb = Command(c.cdb, buffer, sizeof buffer);
        ZarvoSCSIStatus_t out;
        EXPECT_EQ(MpxSendScsiCmd(path.record, &cdb, 0, &out), c.result) << c.name;
        // Success must come from the first answer, not from a retry. The failing READ is left out
        // because this test does not fix how often it is sent.
        if (c.result == 1) {
            EXPECT_EQ(script.Count(), 1u) << c.name;
        }
    }
    EXPECT_EQ(buffer[0], 0x41);
}

TEST_F(ProbeTest, APassThroughCommandIsJudgedByItsHeadersScsiStatus)
{
    PathRecord path;
    uint8_t buffer[64] = {};
    ZarvoSCSICdb_t cdb = Command({0x12, 0, 0, 0, 64, 0}, buffer, sizeof buffer);
    // The flag selects the pass-through route, which the script records for each request it sees.
    cdb.flags |= ZARVO_CDB_PASS_THROUGH;
    ZarvoSCSIStatus_t out;
    script.Reset([](const std::vector<uint8_t> &, int) { return Good(std::vector<uint8_t>(64, 0x61)); });
    EXPECT_EQ(MpxSendScsiCmd(path.record, &cdb, 0, &out), 1);
    ASSERT_EQ(script.Count(), 1u);
    EXPECT_TRUE(script.seen[0].passThrough);
    EXPECT_EQ(buffer[63], 0x61);
    EXPECT_EQ(out.nBytesXfered, 64u);

    script.Reset([](const std::vector<uint8_t> &, int) { return Check(3, 0x11, 4); });
    EXPECT_EQ(MpxSendScsiCmd(path.record, &cdb, 0, &out), 0);
    EXPECT_EQ(script.Count(), 1u);
    // The pass-through request itself completed, so cmdStatus is 0; only the SCSI status of 2
    // tells that the device refused. The result is still 0, so both have to be looked at.
    EXPECT_EQ(out.cmdStatus, 0u);
    EXPECT_EQ(out.scsiStatus, 2);
    EXPECT_EQ(out.arSenseData[2], 3);
    EXPECT_EQ(out.arSenseData[13], 4);
    EXPECT_TRUE(LogHas("ScsiStatus 2 SKey 3 ASC 11 ASCQ 4"));
}

// A result of 1 means that the device answered, not that it is ready: it comes back for check
// conditions too, so a caller must read the status. MpxTUR sends at most twice here, where
// MpxSendScsiCmd would go on to its limit.
TEST_F(ProbeTest, TestUnitReadySendsOnceMoreAfterAUnitAttention)
{
    PathRecord path;
    MpxDevice probe{};
    probe.lower = path.record;
    ZarvoSCSIStatus_t status;

    script.Reset(FirstThen(1, Check(6, 0x29)));
    EXPECT_EQ(MpxTUR(&probe, &status), 1);
    EXPECT_EQ(script.Count(), 2u);
    EXPECT_EQ(status.scsiStatus, 0);

    // A second unit attention goes back to the caller.
    script.Reset(FirstThen(2, Check(6, 0x2A)));
    EXPECT_EQ(MpxTUR(&probe, &status), 1);
    EXPECT_EQ(script.Count(), 2u);
    EXPECT_EQ(status.scsiStatus, 2);
    EXPECT_EQ(status.arSenseData[12], 0x2A);
    EXPECT_TRUE(LogHas("MpxTUR: finished dispatch to pDevice"));

    // Anything else is answered once.
    script.Reset(FirstThen(1, Check(2, 4, 1)));
    EXPECT_EQ(MpxTUR(&probe, &status), 1);
    EXPECT_EQ(script.Count(), 1u);
}

TEST_F(ProbeTest, ZeroLengthWriteAnswersWhetherTheCommandReachedTheDevice)
{
    PathRecord path;
    MpxDevice probe{};
    probe.lower = path.record;
    ZarvoSCSIStatus_t status;
    // The command is rejected as invalid, which still proves that it reached the device, so the
    // answer is 1. A selection time-out means that it did not, and gives 0.
    script.Reset([](const std::vector<uint8_t> &, int) { return Check(5, 0x24); });
    EXPECT_EQ(MpxZeroLengthWrite(&probe, &status), 1);
    script.Reset([](const std::vector<uint8_t> &, int) { return Port(SRB_STATUS_SELECTION_TIMEOUT); });
    EXPECT_EQ(MpxZeroLengthWrite(&probe, &status), 0);
    // A WRITE(10) for zero blocks at address 0: it tests the write route without changing data.
    EXPECT_EQ(script.seen[0].cdb, (std::vector<uint8_t>{0x2A, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(script.seen[0].length, 0u);
    // The script still answers with the selection time-out, yet the result is 1, so this return
    // value cannot be read like that of the zero-length write.
    EXPECT_EQ(MpxMODESENSE(&probe, &status), 1);
    EXPECT_EQ(script.seen.back().cdb, (std::vector<uint8_t>{0x1A, 0, 0x3F, 0, 0x20, 0}));
    EXPECT_EQ(script.seen.back().length, 512u);
    EXPECT_EQ(script.seen.back().srbFlags & SRB_FLAGS_DATA_IN, (ULONG)SRB_FLAGS_DATA_IN);
}

// Lengths go into the command high byte first: 300 is 0x012C in bytes 3 and 4, 520 is 0x0208 in
// bytes 7 and 8, and 1024 is 0x0400 at the end of bytes 6 to 9.
TEST_F(ProbeTest, CommandsAreBuiltAsTheArraysExpect)
{
    PathRecord path;
    uint8_t buffer[1024] = {};
    ZarvoSCSIStatus_t status;
    script.Reset(nullptr);
    EXPECT_EQ(MpxSendInquiryVpd(path.record, 0x83, 300, buffer, 0, &status), 1);
    EXPECT_EQ(MpxScsiPrIn(path.record, 1, buffer, 520, &status), 1);
    EXPECT_EQ(MpxIssueTpgCmd(path.record, 1024, buffer, MPX_TPG_REPORT, 1, &status), 1);
    // The same report with a last argument of 0: byte 1 loses the 0x20 bit and is 0x0A instead of
    // 0x2A. The set command below passes 1 and still has 0x0A, so the argument matters to the
    // report only.
    EXPECT_EQ(MpxIssueTpgCmd(path.record, 1024, buffer, MPX_TPG_REPORT, 0, &status), 1);
    EXPECT_EQ(MpxIssueTpgCmd(path.record, 8, buffer, MPX_TPG_SET, 1, &status), 1);
    ASSERT_EQ(script.Count(), 5u);
    EXPECT_EQ(script.seen[0].cdb, (std::vector<uint8_t>{0x12, 1, 0x83, 0x01, 0x2C, 0}));
    EXPECT_EQ(script.seen[1].cdb, (std::vector<uint8_t>{0x5E, 1, 0, 0, 0, 0, 0, 0x02, 0x08, 0}));
    EXPECT_EQ(script.seen[2].cdb, (std::vector<uint8_t>{0xA3, 0x2A, 0, 0, 0, 0, 0, 0, 0x04, 0, 0, 0}));
    EXPECT_EQ(script.seen[3].cdb[1], 0x0A);
    EXPECT_EQ(script.seen[4].cdb, (std::vector<uint8_t>{0xA4, 0x0A, 0, 0, 0, 0, 0, 0, 0, 8, 0, 0}));
    EXPECT_EQ(script.seen[4].srbFlags & SRB_FLAGS_DATA_OUT, (ULONG)SRB_FLAGS_DATA_OUT);
    // No command sets a time-out of its own: each runs with PassThruTimeout.
    for (const Seen &s : script.seen)
        EXPECT_EQ(s.timeout, dsmPassThruTimeout);
}

// A zero delay still arms a timer and waits for it, so both counters rise by one. They are
// compared with earlier readings, not with fixed numbers.
TEST_F(ProbeTest, DelayOfZeroReturnsWhenItsTimerFires)
{
    MpxDelayCounters before = MpxDelayCount();
    MpxDelay(0);
    EXPECT_EQ(MpxDelayCount().armed, before.armed + 1);
    EXPECT_EQ(MpxDelayCount().fired, before.fired + 1);
}

TEST_F(ProbeTest, CancellingDelaysWakesTheirWaiters)
{
    std::atomic<int> back{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; i++)
        waiters.emplace_back([&] {
            // Long enough that a return within the test can only come from the cancel.
            MpxDelay(600);
            back++;
        });
    // All three must be armed before the cancel. A thread that armed its timer afterwards would
    // sleep the full time and hold up the join.
    ASSERT_TRUE(Eventually([] { return MpxDelayCount().armed == 3; }));
    MpxCancelDelays();
    EXPECT_TRUE(Eventually([&] { return back == 3; }));
    for (std::thread &t : waiters)
        t.join();
    EXPECT_EQ(MpxDelayCount().armed, 0u); // the counters start again
    MpxDelay(0);                          // and the list still works
    EXPECT_EQ(MpxDelayCount().fired, 1u);
}

int failHookCalls = 0;
void FailHook(DsmPirp *, DsmPirp *, void *)
{
    failHookCalls++;
}

TEST_F(ProbeTest, FailingARequestTakesTheChildsOutcomeOrNotReady)
{
    PathRecord path;
    ZarvoSCSICdb_t tur = Command({0, 0, 0, 0, 0, 0});
    DsmPirp *request = ZarvoCreateSCSIPirp(path.record, &tur);
    DsmPirp *child = ZarvoCreateSCSIPirp(path.record, &tur);
    script.Reset(nullptr);
    // The child is run first because MpxFailPirp takes the outcome from it; with no script it ends
    // well, and the request then gets STATUS_SUCCESS.
    DsmZarvoDevDispatch(path.record, child);

    MpxFailPirp(request, request, nullptr); // the same packet: nothing
    EXPECT_EQ(request->irp->IoStatus.Status, STATUS_NOT_SUPPORTED);
    MpxFailPirp(request, child, nullptr);
    EXPECT_EQ(request->irp->IoStatus.Status, STATUS_SUCCESS);

    script.Reset([](const std::vector<uint8_t> &, int) { return Check(3, 0x11); });
    // A packet that has completed must be reset before it is dispatched again.
    DsmReusePirp(child);
    DsmZarvoDevDispatch(path.record, child);
    MpxFailPirp(request, child, nullptr);
    EXPECT_EQ(request->irp->IoStatus.Status, STATUS_IO_DEVICE_ERROR);
    auto *srb = static_cast<SCSI_REQUEST_BLOCK *>(request->srb);
    // 0x84 is the SRB error status 0x04 with 0x80, the bit that marks the sense data as valid.
    EXPECT_EQ(srb->SrbStatus, 0x84);
    EXPECT_EQ(srb->ScsiStatus, 2);
    auto *sense = static_cast<uint8_t *>(srb->SenseInfoBuffer);
    EXPECT_EQ(sense[0], 0x70);
    // The child failed with key 3 and code 0x11, but the request reports not ready, 2/04/03. The
    // child decides that there is a failure; its own sense is not copied.
    EXPECT_EQ(sense[2], 2);
    EXPECT_EQ(sense[12], 0x04);
    EXPECT_EQ(sense[13], 0x03);

    mpxPlatformHooks.failPirp = FailHook;
    failHookCalls = 0;
    MpxFailPirp(request, child, nullptr);
    EXPECT_EQ(failHookCalls, 1);
    // The test made both packets and frees them after the last use of either.
    ZarvoDestroySCSIPirp(child);
    ZarvoDestroySCSIPirp(request);
}

TEST_F(ProbeTest, ErrorClassTexts)
{
    const char *expected[] = {"SCSI IO Error", "HOST Error", "SCSI Error",   "SCSI Check Condition Error",
                              "Driver Error",  "Inq Error",  "Unknown Error"};
    char text[MPX_ERROR_TYPE_TEXT_BYTES];
    // Classes 0 to 5 have their own text; 6 and the negative value both fall back to "Unknown
    // Error".
    for (int32_t c = 0; c < 7; c++)
        EXPECT_STREQ(MpxErrorTypeText(c, text), expected[c]);
    EXPECT_STREQ(MpxErrorTypeText(-1, text), "Unknown Error");
}

// Used as the inquiry hook, where 0 is success and 1 failure. No command is sent, so the timed
// INQUIRY needs neither a script nor a real path.
int32_t InquiryOk(DsmZarvoDev *, uint8_t *, ZarvoSCSIStatus_t *)
{
    return 0;
}
int32_t InquiryFails(DsmZarvoDev *, uint8_t *, ZarvoSCSIStatus_t *)
{
    return 1;
}

TEST_F(ProbeTest, TimedInquiryKeepsTheFastestFrameAndTheSlowestPathAnswer)
{
    LamDescriptor lam{};
    MpxStsys stsys{};
    MpxVol volume{};
    // These objects are built by hand on the stack, so their locks are set up before the first
    // call and freed at the end.
    ZarvoInitializeLock(&stsys.stsysLock, "MpxStsysLock", ZARVO_LOCK_CLASS_OBJECT);
    ZarvoInitializeLock(&volume.volLock, "MpxVolLock", ZARVO_LOCK_CLASS_OBJECT);
    // -1 means no time recorded yet. Starting at 0 would let the later check pass without any
    // measurement, as no time is lower.
    stsys.minLatency = -1;
    MpxDevice path{};
    path.lam = &lam;
    path.stsys = &stsys;
    path.vol = &volume;
    uint8_t inquiry[255];

    mpxPlatformHooks.inquiry = InquiryFails;
    EXPECT_EQ(MpxInquiryTimed(&path, inquiry, nullptr), 1);
    // A failed INQUIRY leaves the path's slowest time alone, so an error does not count as a slow
    // answer.
    EXPECT_EQ(path.maxLatency, 0u);

    mpxPlatformHooks.inquiry = InquiryOk;
    EXPECT_EQ(MpxInquiryTimed(&path, inquiry, nullptr), 0);
    EXPECT_EQ(stsys.minLatency, -1); // proximity off: the frame is not timed
    lam.proxEnabled = 1;
    // Cleared so that the comparison below rests on the next INQUIRY alone and not on one made
    // while proximity was off.
    path.maxLatency = 0;
    EXPECT_EQ(MpxInquiryTimed(&path, inquiry, nullptr), 0);
    // The hook returns at once, so a measured time of 0 is valid; what matters is that -1 has been
    // replaced.
    EXPECT_GE(stsys.minLatency, 0);
    EXPECT_GE(path.maxLatency, (uint64_t)stsys.minLatency);
    ZarvoFreeLock(&stsys.stsysLock);
    ZarvoFreeLock(&volume.volLock);
}

} // namespace
} // namespace mpx_probe_test
