// The engine's SCSI commands down single paths, the delay between retries,
// the failing of a request packet and the error-class texts.
#include "mpx_probe.h"

#include <cstring>

#include "nt/kernel.h"
#include "nt/srb.h"
#include "oxav_mpapi/mpx_events.h"

#include "dsm_log.h"
#include "dsm_pirp.h"
#include "dsm_services.h"
#include "mpx_hooks.h"
#include "mpx_lam.h"
#include "mpx_objects_internal.h"
#include "scsi_status.h"
#include "timeout.h"
#include "zarvo_log.h"

#define SCSI_STATUS_CHECK_CONDITION 0x02
#define SCSI_STATUS_BUSY 0x08
#define SCSI_STATUS_TASK_SET_FULL 0x28
#define SENSE_KEY_UNIT_ATTENTION 0x06
#define PASS_THROUGH_CODE 0x4D004u
#define PASS_THROUGH_DIRECT_CODE 0x4D014u

// ---- the success test ----------------------------------------------------------------------------

static int32_t IsReadWrite(uint8_t opcode)
{
    // Both directions of the 6, 10, 12 and 16 byte forms are listed. 0x7F, the variable-length
    // opcode, counts as a read or write whatever its service action.
    switch (opcode) {
    case 0x08:
    case 0x0A:
    case 0x28:
    case 0x2A:
    case 0xA8:
    case 0xAA:
    case 0x88:
    case 0x8A:
    case 0x7F:
        return 1;
    default:
        return 0;
    }
}

// Returns 1 when the request counts as done, although its packet may carry a failure status: the
// two exceptions for SCSI requests are tested at the end. MpxSendScsiCmd stops retrying on this
// answer and MpxFailPirp chooses the status to hand on by it.
int32_t MpxPirpSucceeded(DsmPirp *pirp)
{
    if (pirp == nullptr || pirp->irp == nullptr)
        return 0;
    IRP *irp = pirp->irp;
    IO_STACK_LOCATION *location = IoGetCurrentIrpStackLocation(irp);
    // A pass-through packet can succeed while the device refused the command, so its header's SCSI
    // status has the last word: packet success with ScsiStatus 0x02 returns 0. Other successful
    // requests need no second look.
    if (NT_SUCCESS(irp->IoStatus.Status)) {
        if (location->MajorFunction != IRP_MJ_DEVICE_CONTROL)
            return 1;
        ULONG code = location->Parameters.DeviceIoControl.IoControlCode;
        if (code != PASS_THROUGH_CODE && code != PASS_THROUGH_DIRECT_CODE)
            return 1;
        // Both headers keep the SCSI status in the same byte.
        const auto *header = static_cast<const SCSI_PASS_THROUGH_DIRECT *>(irp->AssociatedIrp.SystemBuffer);
        return header != nullptr && header->ScsiStatus == 0;
    }
    // From here the packet has failed. Only a SCSI request that executes a command can still count
    // as done; a failed pass-through cannot.
    if (location->MajorFunction != IRP_MJ_SCSI || location->Parameters.Scsi.Srb == nullptr)
        return 0;
    const auto *srb = static_cast<const SCSI_REQUEST_BLOCK *>(location->Parameters.Scsi.Srb);
    if (srb->Function != SRB_FUNCTION_EXECUTE_SCSI)
        return 0;
    // SRB_STATUS strips the flag bits, so 0x92 (sense valid, overrun) compares as 0x12. The sense
    // test below needs the unmasked byte, because the valid flag is one of the bits removed.
    UCHAR srbStatus = SRB_STATUS(srb->SrbStatus);
    // The port driver reports a transfer length mismatch with this status, including replies
    // shorter than the buffer, which is normal for inquiry-like commands. For a read or write it
    // means missing data, so those go on to the sense test.
    if (srbStatus == SRB_STATUS_DATA_OVERRUN && !IsReadWrite(srb->Cdb[0]))
        return 1;
    // Byte 12 is the last one read below, hence the minimum of 13 bytes.
    if (srbStatus == SRB_STATUS_SUCCESS || !(srb->SrbStatus & SRB_STATUS_AUTOSENSE_VALID) ||
        srb->SenseInfoBuffer == nullptr || srb->SenseInfoBufferLength < 13)
        return 0;
    const auto *sense = static_cast<const uint8_t *>(srb->SenseInfoBuffer);
    // The offsets are those of fixed-format sense data: key in the low half of byte 2, additional
    // length in byte 7, ASC in byte 12. All three must match; any other unit attention is a
    // failure here, and MpxSendScsiCmd retries it instead.
    return (sense[2] & 0x0F) == SENSE_KEY_UNIT_ATTENTION && sense[7] == 10 && sense[12] == 0xFE;
}

// ---- sending -------------------------------------------------------------------------------------

static void LogFailure(const ZarvoSCSICdb_t *request, const ZarvoSCSIStatus_t *status, uint8_t key,
                       uint8_t asc, uint8_t ascq)
{
    // All 16 bytes are printed whatever the command's length; FillCommand zeroes the tail, so a
    // 6-byte command shows ten zeros after it.
    const uint8_t *c = request->arCommandBytes;
    OxavLogEvent(
        ZX_LOG_ERROR, MPX_LOG_MODULE, OXAV_EVENT_MP_SCSI_CMD_FAILED, nullptr,
        "MpxSendScsiCmd: CDB %x %x %x %x %x %x %x %x %x %x %x %x %x %x %x %x cmdStatus %x ScsiStatus %x "
        "SKey %x ASC %x ASCQ %x",
        c[0], c[1], c[2], c[3], c[4], c[5], c[6], c[7], c[8], c[9], c[10], c[11], c[12], c[13], c[14], c[15],
        status->cmdStatus, status->scsiStatus, key, asc, ascq);
}

// Sends a command until it succeeds or no rule allows another try, and returns 1 only for success.
// The budget limits just the failures put to the platform's hook; busy and unit attention retries
// do not use it up. The last status reaches the caller in either case.
int32_t MpxSendScsiCmd(DsmZarvoDev *device, const ZarvoSCSICdb_t *request, int32_t budget,
                       ZarvoSCSIStatus_t *out)
{
    if (budget < 0)
        budget = 0;
    if (budget > MPX_SCSI_RETRY_LIMIT)
        budget = MPX_SCSI_RETRY_LIMIT;
    auto *status = static_cast<ZarvoSCSIStatus_t *>(MpxAllocate(sizeof(ZarvoSCSIStatus_t), MPX_PORT_TAG));
    int32_t result = 0;
    // Counts failed sends across all retry rules, so a device that stays busy cannot hold the loop
    // for ever. Each turn builds a new packet and destroys it before the next.
    for (int32_t attempts = 0;;) {
        DsmPirp *pirp =
            device != nullptr && request != nullptr ? ZarvoCreateSCSIPirp(device, request) : nullptr;
        if (pirp == nullptr) {
            // A command that cannot be expressed is not sent, nor sent again.
            memset(status, 0, sizeof *status);
            // This also replaces the status of an earlier try if a retry's packet cannot be made.
            // The 0xFF keeps the result from reading as SCSI status 0, which is good.
            status->cmdStatus = ZARVO_SCSI_CMD_INVALID;
            status->scsiStatus = 0xFF;
            break;
        }
        DsmZarvoDevDispatch(device, pirp);
        // The status is copied out before the packet is destroyed, since the retry rules and the
        // caller use it later.
        DsmGetSCSIStatus(pirp, status);
        if (MpxPirpSucceeded(pirp)) {
            ZarvoDestroySCSIPirp(pirp);
            result = 1;
            break;
        }
        attempts++;
        // The zeros are what the log shows when there is no sense data or it cannot be decoded;
        // the decoded flag keeps them from being taken for a real sense key.
        uint8_t key = 0, asc = 0, ascq = 0;
        int32_t decoded =
            status->nSenseBytesXfered != 0 &&
            OxavGetSenseKeyAscAscq(status->arSenseData, &key, &asc, &ascq, status->nSenseBytesXfered) != 0;
        LogFailure(request, status, key, asc, ascq);

        int32_t retry = 0;
        uint32_t delay = 0;
        // The order matters: busy and unit attention are settled before the budget is touched.
        // With a budget of 2, a hook that always agrees and a limit of at least 3, three other
        // failures in a row mean three sends, and the third ends the loop.
        if (attempts < MPX_SCSI_RETRY_LIMIT) {
            if (status->scsiStatus == SCSI_STATUS_BUSY || status->scsiStatus == SCSI_STATUS_TASK_SET_FULL) {
                retry = 1;
                delay = MPX_BUSY_DELAY_SECONDS;
            } else if (decoded && key == SENSE_KEY_UNIT_ATTENTION) {
                retry = 1;
            } else if (budget > 0) {
                // Spent even if the hook is absent or refuses. Only an answer of exactly 1 is a
                // yes, and the hook may also set the delay in seconds.
                budget--;
                if (mpxPlatformHooks.scsiErrorIsRetryable != nullptr)
                    retry = mpxPlatformHooks.scsiErrorIsRetryable(pirp, status, &delay) == 1;
            }
        }
        // Must come after the hook, which is given the packet.
        ZarvoDestroySCSIPirp(pirp);
        if (!retry)
            break;
        // Blocks the thread, so callers must be able to sleep. MpxCancelDelays only cuts the wait
        // short; the command is then sent again.
        if (delay != 0)
            MpxDelay(delay);
    }
    if (out != nullptr)
        memcpy(out, status, sizeof *status);
    ZarvoPlatformFree(status);
    return result;
}

static void FillCommand(ZarvoSCSICdb_t *cdb, const uint8_t *bytes, int32_t length, uint8_t *buffer,
                        uint32_t size, uint32_t flags)
{
    // The length is not checked, so it must fit arCommandBytes; callers here pass 6, 10 or 12.
    // Only the buffer's address is stored, so the buffer must outlive the command.
    memset(cdb, 0, sizeof *cdb);
    memcpy(cdb->arCommandBytes, bytes, (size_t)length);
    cdb->nCommandBytes = length;
    cdb->pExtendedData = (uint64_t)(uintptr_t)buffer;
    cdb->nExtendedDataBytes = (int32_t)size;
    cdb->flags = flags;
}

// ---- probes ----------------------------------------------------------------------------------------

static int32_t IsUnitAttention(const ZarvoSCSIStatus_t *status)
{
    // Left unset because the key is read only after decoding has succeeded, which the order of the
    // tests ensures.
    uint8_t key, asc, ascq;
    return status->cmdStatus == 0 && status->scsiStatus == SCSI_STATUS_CHECK_CONDITION &&
           OxavGetSenseKeyAscAscq(status->arSenseData, &key, &asc, &ascq, status->nSenseBytesXfered) &&
           key == SENSE_KEY_UNIT_ATTENTION;
}

// One probe through the platform layer with no budget, logged before and
// after with the probe's own texts; a TEST UNIT READY whose first answer is a unit
// attention (a past event) is sent once more, and the second answer stands.
struct ProbeTexts {
    // Both texts are used as format strings: this one gets one argument and the next gets two, so
    // a changed text must keep its conversions.
    const char *before; // the device
    const char *after;  // the device, the SCSI status
};

static void Probe(const ProbeTexts &texts, uint32_t level, MpxDevice *path, const uint8_t *bytes,
                  int32_t length, uint32_t size, uint32_t flags, ZarvoSCSIStatus_t *outcome)
{
    // The data read is thrown away; a probe reports only the status.
    uint8_t *buffer = size != 0 ? static_cast<uint8_t *>(MpxAllocate(size, MPX_PORT_TAG)) : nullptr;
    ZarvoSCSICdb_t cdb;
    FillCommand(&cdb, bytes, length, buffer, size, flags);
    DsmZarvoDev *device = path != nullptr ? path->lower : nullptr;
    // The pointer is cut to 32 bits to suit %x, so on a 64-bit system the log shows only its low
    // half.
    OxavLogEvent(level, MPX_LOG_MODULE, OXAV_EVENT_MP_PATH_PROBE, nullptr, texts.before,
                 (unsigned)(uintptr_t)device);
    memset(outcome, 0, sizeof *outcome);
    DsmSendScsiPirp(device, &cdb, outcome);
    // Opcode 0x00 is TEST UNIT READY. The other probes hand a unit attention to their caller as it
    // came.
    if (bytes[0] == 0x00 && IsUnitAttention(outcome)) {
        memset(outcome, 0, sizeof *outcome);
        DsmSendScsiPirp(device, &cdb, outcome);
    }
    OxavLogEvent(level, MPX_LOG_MODULE, OXAV_EVENT_MP_PATH_PROBE, nullptr, texts.after,
                 (unsigned)(uintptr_t)device, outcome->scsiStatus);
    if (buffer != nullptr)
        ZarvoPlatformFree(buffer);
}

// The return value is 1 whatever the device answered; the result is in the status alone, so a
// caller that passes null learns nothing.
int32_t MpxTUR(MpxDevice *path, ZarvoSCSIStatus_t *status)
{
    static const uint8_t tur[6] = {0x00, 0, 0, 0, 0, 0};
    ZarvoSCSIStatus_t local;
    static const ProbeTexts texts = {"MpxTUR: about to dispatch to pDevice 0x%x\n",
                                     "MpxTUR: finished dispatch to pDevice 0x%x, scsi status = 0x%x\n"};
    Probe(texts, ZX_LOG_INFO, path, tur, sizeof tur, 0, 0, status != nullptr ? status : &local);
    return 1;
}

int32_t MpxMODESENSE(MpxDevice *path, ZarvoSCSIStatus_t *status)
{
    // Page 0x3F asks for all mode pages, and byte 4 limits the reply to 0x20 = 32 bytes, well
    // inside the 512-byte buffer.
    static const uint8_t modeSense[6] = {0x1A, 0x00, 0x3F, 0x00, 0x20, 0x00};
    ZarvoSCSIStatus_t local;
    static const ProbeTexts texts = {"MpxMODESENSE: about to dispatch to pDevice 0x%x\n",
                                     "MpxMODESENSE: finished dispatch to pDevice 0x%x, scsi status = 0x%x\n"};
    Probe(texts, ZX_LOG_DEBUG, path, modeSense, sizeof modeSense, 512, ZARVO_CDB_DATA_IN,
          status != nullptr ? status : &local);
    return 1;
}

int32_t MpxZeroLengthWrite(MpxDevice *path, ZarvoSCSIStatus_t *status)
{
    // A WRITE(10) with a transfer length of 0 exercises the write path without changing any block.
    static const uint8_t write10[10] = {0x2A, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    ZarvoSCSIStatus_t local;
    ZarvoSCSIStatus_t *outcome = status != nullptr ? status : &local;
    static const ProbeTexts texts = {
        "MpxZeroLengthWrite: about to dispatch to pDevice 0x%x\n",
        "MpxZeroLengthWrite: finished dispatch to pDevice 0x%x, scsi status = 0x%x\n"};
    Probe(texts, ZX_LOG_DEBUG, path, write10, sizeof write10, 0, ZARVO_CDB_DATA_OUT, outcome);
    // Tells only whether the command was carried out: a check condition with cmdStatus 0 still
    // returns 1, so callers that care must read scsiStatus.
    return outcome->cmdStatus == 0;
}

// ---- pages and service actions ---------------------------------------------------------------------

int32_t MpxSendInquiryVpd(DsmZarvoDev *device, uint8_t page, uint32_t length, uint8_t *buffer, int32_t budget,
                          ZarvoSCSIStatus_t *status)
{
    // The command has 16 bits for the length; unclamped, 0x10000 would be sent as 0. The transfer
    // size uses the clamped value too, so both agree.
    if (length > 0xFFFF)
        length = 0xFFFF;
    const uint8_t inquiry[6] = {0x12, 0x01, page, (uint8_t)(length >> 8), (uint8_t)length, 0x00};
    ZarvoSCSICdb_t cdb;
    FillCommand(&cdb, inquiry, sizeof inquiry, buffer, length, ZARVO_CDB_DATA_IN);
    return MpxSendScsiCmd(device, &cdb, budget, status);
}

#define MPX_PR_IN_BUDGET 5
#define MPX_TPG_BUDGET 2

int32_t MpxScsiPrIn(DsmZarvoDev *device, uint8_t action, uint8_t *buffer, uint32_t length,
                    ZarvoSCSIStatus_t *status)
{
    if (length > 0xFFFF)
        length = 0xFFFF;
    // The 16-bit length goes high byte first: 0x1234 becomes 0x12, 0x34.
    const uint8_t prIn[10] = {0x5E, action, 0, 0, 0, 0, 0, (uint8_t)(length >> 8), (uint8_t)length, 0};
    ZarvoSCSICdb_t cdb;
    FillCommand(&cdb, prIn, sizeof prIn, buffer, length, ZARVO_CDB_DATA_IN);
    return MpxSendScsiCmd(device, &cdb, MPX_PR_IN_BUDGET, status);
}

int32_t MpxIssueTpgCmd(DsmZarvoDev *device, uint32_t length, uint8_t *buffer, uint8_t opcode,
                       int32_t extended, ZarvoSCSIStatus_t *status)
{
    // 0x2A is service action 0x0A with 0x20 added to ask for the extended reply format. The
    // extended argument has no effect on any opcode but the report.
    uint8_t action = opcode == MPX_TPG_REPORT && extended ? 0x2A : 0x0A;
    // The length field here is 32 bits wide, so no clamp is needed.
    const uint8_t tpg[12] = {opcode,
                             action,
                             0,
                             0,
                             0,
                             0,
                             (uint8_t)(length >> 24),
                             (uint8_t)(length >> 16),
                             (uint8_t)(length >> 8),
                             (uint8_t)length,
                             0,
                             0};
    ZarvoSCSICdb_t cdb;
    FillCommand(&cdb, tpg, sizeof tpg, buffer, length,
                opcode == MPX_TPG_REPORT ? ZARVO_CDB_DATA_IN : ZARVO_CDB_DATA_OUT);
    return MpxSendScsiCmd(device, &cdb, MPX_TPG_BUDGET, status);
}

// Runs the platform's inquiry and, if it returns 0, records the time taken in performance counter
// ticks. A failed inquiry leaves the latencies untouched; a missing path or hook returns 1.
int32_t MpxInquiryTimed(MpxDevice *path, uint8_t *buffer, ZarvoSCSIStatus_t *status)
{
    if (path == nullptr || mpxPlatformHooks.inquiry == nullptr)
        return 1;
    int64_t start = KeQueryPerformanceCounter(nullptr).QuadPart;
    int32_t result = mpxPlatformHooks.inquiry(path->lower, buffer, status);
    int64_t elapsed = KeQueryPerformanceCounter(nullptr).QuadPart - start;
    if (result != 0)
        return result;
    MpxStsys *stsys = path->stsys;
    if (stsys != nullptr && path->lam != nullptr && path->lam->proxEnabled) {
        ZarvoPlatformLock(&stsys->stsysLock);
        // A negative minimum means nothing measured yet. Starting from -1, readings of 900, 700
        // and 1200 leave 700.
        if (stsys->minLatency < 0 || elapsed < stsys->minLatency)
            stsys->minLatency = elapsed;
        ZarvoPlatformUnlock(&stsys->stsysLock);
    }
    // The path's maximum is guarded by its volume's lock, so a path without a volume records none.
    // The two locks are taken in turn, never together.
    if (MpxVol *volume = path->vol) {
        ZarvoPlatformLock(&volume->volLock);
        if ((uint64_t)elapsed > path->maxLatency)
            path->maxLatency = (uint64_t)elapsed;
        ZarvoPlatformUnlock(&volume->volLock);
    }
    return result;
}

// ---- delays ------------------------------------------------------------------------------------------
//
// A waiter owns its delay object from allocation to free. The list holds the
// armed objects; MpxCancelDelays takes them off it and wakes their waiters,
// all under the list lock, so that a waiter who finds its object off the
// list (under that lock) knows the canceller is done with it. The timer's
// callout touches the object only under the object's lock, setting `fired`;
// a waiter that was not woken by it cancels the timer itself before it frees
// the object, so no callout can run on freed memory. Lock order: list lock,
// then an object's lock; a waiter never holds both.

struct MpxDelayObject {
    ZarvoLe links;
    int64_t timerId; // -1 while none
    // Changed only under the list lock, whereas the next two flags are changed under the object's
    // own lock.
    uint32_t armed;  // on the list
    uint32_t fired;
    uint32_t cancelled;
    ZarvoCondVar channel;
    ZarvoSpinLock lock; // "MpxDelayObjectLock"
};

static ZarvoLe *delayList;
static ZarvoSpinLock delayListLock; // "TimeoutIdsLock"
static MpxDelayCounters delayCounters;
static int32_t delayListReady;

void MpxDelayInit(void)
{
    // A repeated initialization would drop the waiting objects and reset a lock in use, so later
    // calls do nothing.
    if (delayListReady)
        return;
    delayList = nullptr;
    ZarvoInitializeLock(&delayListLock, "TimeoutIdsLock", ZARVO_LOCK_CLASS_OBJECT);
    delayCounters = {};
    delayListReady = 1;
}

MpxDelayCounters MpxDelayCount(void)
{
    return delayCounters;
}

static uint64_t NowMilliseconds()
{
    LARGE_INTEGER frequency;
    int64_t ticks = KeQueryPerformanceCounter(&frequency).QuadPart;
    // Dividing the frequency first avoids the overflow of ticks x 1000: at 10,000,000 ticks per
    // second, 50,000,000 ticks / 10,000 gives 5000 ms. A frequency below 1000 would make the
    // divisor 0.
    return frequency.QuadPart >= 1000 ? (uint64_t)(ticks / (frequency.QuadPart / 1000)) : 0;
}

// A short pause before trying again for memory or a timer, never past the
// end of the delay.
static void Pause(uint64_t end)
{
    uint64_t now = NowMilliseconds();
    uint64_t wait = end > now ? end - now : 0;
    if (wait > 100)
        wait = 100;
    LARGE_INTEGER interval;
    // Negative means relative to now, in units of 100 ns: 100 ms becomes -1,000,000.
    interval.QuadPart = -(int64_t)wait * 10000;
    KeDelayExecutionThread(KernelMode, FALSE, &interval);
}

static void MpxDelayTimerFired(void *argument)
{
    auto *object = static_cast<MpxDelayObject *>(argument);
    ZarvoPlatformLock(&object->lock);
    object->fired = 1;
    ZarvoWakeup(&object->channel);
    ZarvoPlatformUnlock(&object->lock);
}

// The caller holds the list lock. The flag makes a second call harmless, as when MpxCancelDelays
// has already taken off the object that its waiter unlinks again.
static void Unlink(MpxDelayObject *object)
{
    if (object->armed) {
        ZarvoDequeueLe(&delayList, &object->links);
        object->armed = 0;
    }
}

// Blocks for the given seconds, or less if MpxCancelDelays runs; the caller is not told which.
// Without memory or a timer it keeps trying until the time is up, so the delay is still roughly
// kept.
void MpxDelay(uint32_t seconds)
{
    MpxDelayInit();
    // Widened before multiplying: above 4,294,967 seconds the product no longer fits 32 bits.
    uint64_t end = NowMilliseconds() + (uint64_t)seconds * 1000;
    MpxDelayObject *object;
    for (;;) {
        object = static_cast<MpxDelayObject *>(
            ZarvoPlatformMalloc(sizeof(MpxDelayObject), ZARVO_MALLOC_ZERO, MPX_OBJECT_TAG));
        if (object != nullptr)
            break;
        if (NowMilliseconds() >= end)
            return;
        Pause(end);
    }
    ZarvoInitializeLock(&object->lock, "MpxDelayObjectLock", ZARVO_LOCK_CLASS_OBJECT);
    ZarvoInitializeCondVar(&object->channel);
    // The zeroed memory clears the flags, but 0 is a valid timer id, so none has to be -1.
    object->timerId = -1;

    int32_t armed = 0;
    for (;;) {
        ZarvoPlatformLock(&delayListLock);
        // Listed before the timer starts so that a cancel in between is not lost: it finds timerId
        // -1 and only sets the cancelled flag, and the waiter then skips its sleep and cancels the
        // new timer itself.
        ZarvoEnqueue(&delayList, &object->links);
        object->armed = 1;
        ZarvoPlatformUnlock(&delayListLock);
        // Started with no lock held: the time-out service waits for its own.
        int64_t id = ZarvoTimeout((uint64_t)seconds * 1000000u, MpxDelayTimerFired, object);
        ZarvoPlatformLock(&delayListLock);
        if (id >= 0) {
            object->timerId = id;
            delayCounters.armed++;
            ZarvoPlatformUnlock(&delayListLock);
            armed = 1;
            break;
        }
        // The next try enqueues the object again, and the same links must not be on the list
        // twice.
        Unlink(object);
        ZarvoPlatformUnlock(&delayListLock);
        if (NowMilliseconds() >= end)
            break;
        Pause(end);
    }

    int32_t fired = 0;
    if (armed) {
        ZarvoPlatformLock(&object->lock);
        // The flags are tested before the first sleep, since the timer or a cancel may have come
        // already, and again after each wake-up.
        while (!object->fired && !object->cancelled)
            ZarvoSleep(&object->channel, &object->lock);
        fired = (int32_t)object->fired;
        ZarvoPlatformUnlock(&object->lock);
        // Done with the object's lock released, because the callout takes that lock and a cancel
        // waiting for it would never return.
        if (!fired)
            ZarvoTimeoutCancel(object->timerId);
    }

    ZarvoPlatformLock(&delayListLock);
    Unlink(object);
    // Only delays ended by their timer are counted here; a cancelled one shows in the armed count
    // alone.
    if (fired)
        delayCounters.fired++;
    ZarvoPlatformUnlock(&delayListLock);
    ZarvoFreeCondVar(&object->channel);
    ZarvoFreeLock(&object->lock);
    ZarvoPlatformFree(object);
}

void MpxCancelDelays(void)
{
    if (!delayListReady)
        return;
    for (;;) {
        ZarvoPlatformLock(&delayListLock);
        // Taken afresh each turn, as the list may have changed while the lock was free. Delays
        // armed during the loop are therefore cancelled too.
        ZarvoLe *first = delayList;
        if (first == nullptr) {
            ZarvoPlatformUnlock(&delayListLock);
            break;
        }
        auto *object = MpxRecordOf<MpxDelayObject>(first, offsetof(MpxDelayObject, links));
        Unlink(object);
        // Copied while the list lock still keeps the waiter from freeing the object.
        int64_t id = object->timerId;
        ZarvoPlatformLock(&object->lock);
        object->cancelled = 1;
        ZarvoWakeup(&object->channel);
        ZarvoPlatformUnlock(&object->lock);
        ZarvoPlatformUnlock(&delayListLock);
        // The waiter may free its object from here on; the id stays valid
        // to cancel (a stale one is no longer armed).
        if (id >= 0)
            ZarvoTimeoutCancel(id);
    }
    // The woken waiters still take the list lock on their way out: it is
    // kept as it is, and only the counters start again.
    ZarvoPlatformLock(&delayListLock);
    delayCounters = {};
    ZarvoPlatformUnlock(&delayListLock);
}

// ---- failing a request and error texts -----------------------------------------------------------

void MpxFailPirp(DsmPirp *request, DsmPirp *child, void *argument)
{
    // A request that is its own child already carries its status.
    if (request == child || request == nullptr)
        return;
    if (mpxPlatformHooks.failPirp != nullptr) {
        mpxPlatformHooks.failPirp(request, child, argument);
        return;
    }
    if (child != nullptr && MpxPirpSucceeded(child)) {
        DsmTransferStatus(request, child);
        return;
    }
    DsmFailPirpNotReady(request);
}

// Classes 0 to 5 pick a text; -1 or 6 gives "Unknown Error". The buffer must hold
// MPX_ERROR_TYPE_TEXT_BYTES, since its real size is not known here. A null buffer gets no text and
// null is returned.
char *MpxErrorTypeText(int32_t errorClass, char *buffer)
{
    static const char *const texts[] = {"SCSI IO Error", "HOST Error",
                                        "SCSI Error",    "SCSI Check Condition Error",
                                        "Driver Error",  "Inq Error"};
    const char *text = errorClass >= 0 && errorClass < (int32_t)(sizeof texts / sizeof texts[0])
                           ? texts[errorClass]
                           : "Unknown Error";
    if (buffer != nullptr)
        RtlStringCbPrintfA(buffer, MPX_ERROR_TYPE_TEXT_BYTES, "%s", text);
    return buffer;
}
