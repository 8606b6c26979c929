// DM's dispatch entry: every pirp of a device DM holds. A request is
// answered here, rejected, redirected to the target, or passed down; a write
// of a cloning device goes to the source and then to the clone target, as
// two split children at once or leg after leg, and completes with the result
// of its first failing leg.
//
// The device lock guards the copy window and the outstanding count of a
// split parent; everything else a request reads of its device changes only
// while the device's group is suspended, when no request is inside.
#include <cstring>

#include "dm.h"
#include "pirp.h"
#include "win_irp.h"
#include "zarvo_dev.h"
#include "zarvo_log.h"

namespace
{

const uint32_t kQueryAttributes = 0x2DE684; // answered here: bit 0 of a 4-byte word

void LogLine(uint32_t level, const char *text)
{
    OxavLogEvent(level, DM_MODULE_NAME, DM_EVENT_IO, nullptr, "%s", text);
}

IO_STACK_LOCATION *Location(IRP *irp)
{
    if (irp == nullptr || irp->CurrentLocation < 1 || irp->CurrentLocation > irp->StackCount)
        return nullptr;
    return IoGetCurrentIrpStackLocation(irp);
}

bool IsSync(const Pirp *pirp)
{
    return pirp->syncSema != nullptr;
}

void Reject(Pirp *pirp, const char *text)
{
    if (text != nullptr)
        LogLine(DM_LOG_INFO, text);
    GpxFailPirp(pirp, 0);
}

uint32_t BlockSize(GpxDeviceContext *context)
{
    uint32_t size = context->extensionDevice->idState->blockSize;
    return size != 0 ? size : 512;
}

// The SRB of the request, or null; the pass-through header, or null.
SCSI_REQUEST_BLOCK *SrbOf(IRP *irp)
{
    IO_STACK_LOCATION *location = Location(irp);
    if (location == nullptr || location->MajorFunction != IRP_MJ_SCSI)
        return nullptr;
    return location->Parameters.Scsi.Srb;
}

// A pass-through request's buffer: its header fields in either layout (the
// first 20 bytes are common; the sense offset sits at 24 in the 32-bit
// header, at 32 in the 64-bit one).
struct PassThrough {
    uint8_t *buffer;
    uint32_t length; // bytes of the system buffer
    size_t senseOffsetAt;
};

bool PassThroughOf(IRP *irp, PassThrough *pt)
{
    IO_STACK_LOCATION *location = Location(irp);
    if (location == nullptr || location->MajorFunction != IRP_MJ_DEVICE_CONTROL ||
        !ZarvoPlatformIsPassThrough(irp) || irp->AssociatedIrp.SystemBuffer == nullptr)
        return false;
    uint32_t in = location->Parameters.DeviceIoControl.InputBufferLength;
    uint32_t out = location->Parameters.DeviceIoControl.OutputBufferLength;
    pt->buffer = static_cast<uint8_t *>(irp->AssociatedIrp.SystemBuffer);
    pt->length = in > out ? in : out;
    if (pt->length < sizeof(SCSI_PASS_THROUGH32))
        return false;
    USHORT headerLength = 0;
    memcpy(&headerLength, pt->buffer, sizeof headerLength);
    bool narrow = headerLength == sizeof(SCSI_PASS_THROUGH32);
    if (!narrow && pt->length < sizeof(SCSI_PASS_THROUGH))
        return false;
    pt->senseOffsetAt = narrow ? offsetof(SCSI_PASS_THROUGH32, SenseInfoOffset)
                               : offsetof(SCSI_PASS_THROUGH, SenseInfoOffset);
    return true;
}

template <typename T> T Field(const PassThrough &pt, size_t at)
{
    T value;
    memcpy(&value, pt.buffer + at, sizeof value);
    return value;
}

template <typename T> void SetField(const PassThrough &pt, size_t at, T value)
{
    memcpy(pt.buffer + at, &value, sizeof value);
}

// The outcome of the leg that just ended, as the request carries it.
struct LegOutcome {
    NTSTATUS status;
    uint32_t transfer;
    uint8_t srbStatus;
    uint8_t scsiStatus;
    uint8_t senseLength;
    uint8_t sense[18];
};

LegOutcome OutcomeOf(Pirp *pirp)
{
    LegOutcome o = {};
    IRP *irp = pirp->request;
    if (irp == nullptr) {
        o.status = pirp->failed ? STATUS_IO_DEVICE_ERROR : STATUS_SUCCESS;
        return o;
    }
    o.status = irp->IoStatus.Status;
    o.transfer = (uint32_t)irp->IoStatus.Information;
    if (SCSI_REQUEST_BLOCK *srb = SrbOf(irp)) {
        o.srbStatus = srb->SrbStatus;
        o.scsiStatus = srb->ScsiStatus;
        o.transfer = srb->DataTransferLength;
        if ((srb->SrbStatus & SRB_STATUS_AUTOSENSE_VALID) && srb->SenseInfoBuffer != nullptr) {
            o.senseLength = srb->SenseInfoBufferLength < sizeof o.sense ? srb->SenseInfoBufferLength
                                                                        : (uint8_t)sizeof o.sense;
            memcpy(o.sense, srb->SenseInfoBuffer, o.senseLength);
        }
        return o;
    }
    PassThrough pt;
    if (PassThroughOf(irp, &pt)) {
        o.scsiStatus = Field<UCHAR>(pt, offsetof(SCSI_PASS_THROUGH, ScsiStatus));
        o.transfer = Field<ULONG>(pt, offsetof(SCSI_PASS_THROUGH, DataTransferLength));
        uint32_t senseLength = Field<UCHAR>(pt, offsetof(SCSI_PASS_THROUGH, SenseInfoLength));
        uint32_t senseOffset = Field<ULONG>(pt, pt.senseOffsetAt);
        if (senseLength > sizeof o.sense)
            senseLength = sizeof o.sense;
        if (senseOffset != 0 && senseOffset + (uint64_t)senseLength <= pt.length) {
            o.senseLength = (uint8_t)senseLength;
            memcpy(o.sense, pt.buffer + senseOffset, senseLength);
        }
    }
    return o;
}

DmDeviceArea *SourceArea(DmPirpArea *p)
{
    return DmAreaOf(p->origin);
}

// Keeps the first failing leg's outcome in the request's area.
void Save(DmPirpArea *p, const LegOutcome &o)
{
    if (p->savedSet)
        return;
    p->savedSet = 1;
    p->savedStatus = o.status;
    p->savedTransfer = o.transfer;
    p->savedSrbStatus = o.srbStatus;
    p->savedScsiStatus = o.scsiStatus;
    p->savedSenseLength = o.senseLength;
    memcpy(p->savedSense, o.sense, sizeof p->savedSense);
}

// A leg that failed for good: the device's first write error, and the
// request's result unless a failing clone is to be ignored. Under the device
// lock: the two children of a split write may fail at once.
void LegFailed(DmPirpArea *p, GpxDeviceContext *leg, const LegOutcome &o)
{
    DmDeviceArea *area = SourceArea(p);
    int32_t sourceFailed = leg == p->origin;
    ZarvoPlatformLock(&area->lock);
    area->firstWriteError =
        DmFirstWriteErrorState(area->firstWriteError, area->faultDevBehavior, sourceFailed);
    bool ignored = !sourceFailed && area->firstWriteError == 1 && !area->failIoOnYErr;
    if (!ignored)
        Save(p, o);
    ZarvoPlatformUnlock(&area->lock);
    if (ignored)
        OxavLogEvent(DM_LOG_DEBUG, DM_MODULE_NAME, DM_EVENT_IO, nullptr,
                     "UpdateSaved: skip pirp status update for DevYError.");
}

// Whether the leg's failure allows one more try of the request.
bool Retry(DmPirpArea *p, const LegOutcome &o)
{
    if (!(p->ioClass & 2) || p->retries >= DM_MAX_CLONE_RETRIES)
        return false;
    if (!DmCloneRetryable(o.status, o.scsiStatus, o.sense, o.senseLength))
        return false;
    p->retries++;
    return true;
}

// The request made ready to go to another device, or to the same again.
void Reuse(Pirp *pirp)
{
    if (pirp->request == nullptr || !pirp->saved)
        return;
    uint32_t length = 0;
    if (SrbOf(pirp->request) != nullptr)
        length = pirp->savedRequest.srb.DataTransferLength;
    else if (IO_STACK_LOCATION *location = Location(pirp->request))
        length = location->Parameters.Read.Length;
    ZarvoWinReusePirp(pirp, &length);
}

// ---- copy window of a SAN-copy run -------------------------------------------------------

bool RunActive(const DmDeviceArea *area)
{
    return area->runLength != 0 && !area->runFinished && !area->runAborted;
}

bool InWindow(const DmDeviceArea *area, const DmPirpArea *p)
{
    uint64_t start = area->copiedUpTo, end = area->copiedUpTo + area->windowLength;
    return p->offset < end && p->offset + p->length > start;
}

// Where a write of a cloning device goes during a run: 0 both devices, 1 the
// source only (entirely above the copied part), 2 queued in the window (the
// copy resumes it). A synchronous request waits instead of being queued.
int32_t WindowGate(DmDeviceArea *area, Pirp *pirp, DmPirpArea *p)
{
    if (!p->hasRange)
        return 0;
    ZarvoPlatformLock(&area->lock);
    for (;;) {
        if (!RunActive(area)) {
            ZarvoPlatformUnlock(&area->lock);
            return 0;
        }
        if (!InWindow(area, p))
            break;
        if (!IsSync(pirp)) {
            p->windowHeld = 1;
            ZarvoEnqueue(&area->runWaiters, &pirp->links);
            ZarvoPlatformUnlock(&area->lock);
            return 2;
        }
        area->runWaiterCount++;
        ZarvoSleep(&area->condition, &area->lock);
        area->runWaiterCount--;
    }
    int32_t above = p->offset >= area->copiedUpTo;
    ZarvoPlatformUnlock(&area->lock);
    return above ? 1 : 0;
}

void DispatchClone(GpxDeviceContext *context, Pirp *pirp, int32_t sourceOnly);

// ---- completions -------------------------------------------------------------------------

// A request that stays on a redirected source: the source gone from the
// fabric sends every request to the target from then on, this one first.
int32_t RedirectDone(Pirp *pirp)
{
    DmPirpArea *p = DmPirpAreaOf(pirp);
    IRP *irp = pirp->request;
    if (irp == nullptr || irp->IoStatus.Status != STATUS_DEVICE_NOT_CONNECTED)
        return 1;
    DmDeviceArea *area = DmAreaOf(p->origin);
    GpxDeviceContext *target = area->redirectTarget;
    if (target == nullptr || !pirp->saved)
        return 1;
    area->notConnected = 1;
    DmDeviceArea *targetArea = DmAreaOf(target);
    if (targetArea->firstWriteError == 0)
        targetArea->firstWriteError = 1;
    Reuse(pirp);
    // Sent once more, without this completion: at most one resend.
    GpxGetPirpArea(pirp)->completion = nullptr;
    GpxDispatchDown(target, pirp, nullptr, 0);
    return 0;
}

// A split child's end: its outcome into the parent, and the parent finished
// with the last one.
int32_t SplitChildDone(Pirp *child)
{
    DmPirpArea *c = DmPirpAreaOf(child);
    Pirp *parent = c->parent;
    DmPirpArea *p = DmPirpAreaOf(parent);
    GpxDeviceContext *leg = GpxGetPirpArea(child)->context;
    LegOutcome o = OutcomeOf(child);
    bool failed = !ZarvoPirpSucceeded(child);
    if (failed && Retry(c, o)) {
        OxavLogEvent(DM_LOG_DEBUG, DM_MODULE_NAME, DM_EVENT_IO, nullptr,
                     "DmIodoneCloneCommon: retry pPirpUp 0x%p pPirpDown 0x%p bSync %d.", parent, child, 0);
        Reuse(child);
        GpxDeferredDispatchDown(leg, child, nullptr, 0);
        return 0;
    }
    DmDeviceArea *area = SourceArea(p);
    if (failed)
        LegFailed(p, leg, o);
    GpxDestroySplitPirp(child);
    ZarvoPlatformLock(&area->lock);
    int32_t left = --p->outstanding;
    ZarvoPlatformUnlock(&area->lock);
    if (left > 0)
        return 0;
    if (p->savedSet) {
        DmPlatformApplySavedResult(parent);
    } else if (parent->request != nullptr) {
        ZarvoSucceedPirp(parent);
        parent->request->IoStatus.Information = p->length;
    }
    GpxIodoneUp(parent);
    return 0;
}

// Splits the write into one child per device, dispatched together; false
// when the base cannot split it (nothing is left allocated).
bool DispatchSplit(GpxDeviceContext *context, Pirp *pirp, DmPirpArea *p)
{
    GpxDeviceContext *devices[DM_MAX_CLONE_CHILDREN] = {context, DmAreaOf(context)->cloneTarget};
    Pirp *children[DM_MAX_CLONE_CHILDREN] = {};
    for (int i = 0; i < DM_MAX_CLONE_CHILDREN; i++) {
        uint64_t length = p->length;
        children[i] = GpxCreateSplitPirp(pirp, devices[i], p->offset, 0, &length, 0);
        if (children[i] == nullptr || length != p->length) {
            for (int j = 0; j <= i; j++)
                if (children[j] != nullptr)
                    GpxDestroySplitPirp(children[j]);
            return false;
        }
        DmPirpArea *c = DmPirpAreaOf(children[i]);
        *c = *p;
        c->parent = pirp;
        c->retries = 0;
        GpxGetPirpArea(children[i])->completion = SplitChildDone;
    }
    DmDeviceArea *area = DmAreaOf(context);
    ZarvoPlatformLock(&area->lock);
    p->outstanding = DM_MAX_CLONE_CHILDREN;
    ZarvoPlatformUnlock(&area->lock);
    for (int i = 0; i < DM_MAX_CLONE_CHILDREN; i++)
        GpxDispatchDown(devices[i], children[i], nullptr, 0);
    return true;
}

} // namespace

int32_t DmCloneRetryable(NTSTATUS status, uint8_t scsiStatus, const uint8_t *sense, uint32_t senseLength)
{
    if (NT_SUCCESS(status) && scsiStatus == 0)
        return 0;
    if (scsiStatus == SCSISTAT_BUSY || scsiStatus == SCSISTAT_QUEUE_FULL)
        return 1;
    if (status == STATUS_DEVICE_BUSY)
        return 1;
    if (sense == nullptr || senseLength < 3)
        return 0;
    uint8_t key = sense[2] & 0x0F;
    if (key == SCSI_SENSE_UNIT_ATTENTION)
        return 1;
    // NOT READY, logical unit in transition (asymmetric access state change).
    return key == SCSI_SENSE_NOT_READY && senseLength >= 14 && sense[12] == SCSI_ADSENSE_LUN_NOT_READY &&
           sense[13] == 0x0A;
}

uint32_t DmFirstWriteErrorState(uint32_t current, uint32_t faultDevBehavior, int32_t sourceFailed)
{
    if (current != 0)
        return current;
    uint32_t state = sourceFailed ? 2 : 1;
    switch (faultDevBehavior) {
    case 1:
        return 1;
    case 2:
        return 2;
    case 3:
        return 3 - state;
    default:
        return state;
    }
}

int32_t DmWriteErrorRejects(const DmDeviceArea *area)
{
    return (area->firstWriteError == 2 && !area->doNotFailIoOnXErr) ||
           (area->firstWriteError == 1 && area->failIoOnYErr);
}

void DmPlatformApplySavedResult(Pirp *pirp)
{
    DmPirpArea *p = DmPirpAreaOf(pirp);
    IRP *irp = pirp->request;
    if (irp == nullptr) {
        if (p->savedSet)
            ZarvoFailPirpX(pirp, OXS_STATUS_FAILED);
        else
            ZarvoSucceedPirp(pirp);
        return;
    }
    if (!p->savedSet) {
        // The last leg's failure was one to ignore (a clone's, in state 1):
        // the request ends as its source leg did.
        if (!ZarvoPirpSucceeded(pirp)) {
            ZarvoSucceedPirp(pirp);
            if (p->ioClass == 1 || p->ioClass == 2)
                irp->IoStatus.Information = p->length;
        }
        return;
    }
    irp->IoStatus.Status = p->savedStatus;
    irp->IoStatus.Information = 0;
    IO_STACK_LOCATION *location = Location(irp);
    if (SCSI_REQUEST_BLOCK *srb = SrbOf(irp)) {
        srb->SrbStatus = p->savedSrbStatus;
        srb->ScsiStatus = p->savedScsiStatus;
        srb->DataTransferLength = p->savedTransfer;
        uint32_t room = srb->SenseInfoBufferLength;
        uint32_t n = p->savedSenseLength < room ? p->savedSenseLength : room;
        if (srb->SenseInfoBuffer != nullptr && n > 0) {
            memcpy(srb->SenseInfoBuffer, p->savedSense, n);
            srb->SenseInfoBufferLength = (UCHAR)n;
        }
    } else {
        PassThrough pt;
        if (PassThroughOf(irp, &pt)) {
            SetField<UCHAR>(pt, offsetof(SCSI_PASS_THROUGH, ScsiStatus), p->savedScsiStatus);
            SetField<ULONG>(pt, offsetof(SCSI_PASS_THROUGH, DataTransferLength), p->savedTransfer);
            // No more sense than the caller offers room for, inside its buffer.
            uint32_t room = Field<UCHAR>(pt, offsetof(SCSI_PASS_THROUGH, SenseInfoLength));
            uint32_t senseOffset = Field<ULONG>(pt, pt.senseOffsetAt);
            uint32_t n = p->savedSenseLength < room ? p->savedSenseLength : room;
            if (senseOffset == 0 || senseOffset + (uint64_t)n > pt.length)
                n = 0;
            if (n > 0)
                memcpy(pt.buffer + senseOffset, p->savedSense, n);
            SetField<UCHAR>(pt, offsetof(SCSI_PASS_THROUGH, SenseInfoLength), (UCHAR)n);
            irp->IoStatus.Information = n > 0 ? senseOffset + n : 0;
        }
    }
    OxavLogEvent(DM_LOG_DEBUG, DM_MODULE_NAME, DM_EVENT_IO, nullptr,
                 "DmPlatformApplySavedResult: irp %x IRP_MJ Funtion %x completed error %x.",
                 (unsigned)(uintptr_t)irp, location != nullptr ? (unsigned)location->MajorFunction : 0u,
                 (unsigned)p->savedStatus);
}

int32_t DmIodoneCloneCommon(Pirp *pirp)
{
    DmPirpArea *p = DmPirpAreaOf(pirp);
    GpxDeviceContext *leg = GpxGetPirpArea(pirp)->context;
    if (!ZarvoPirpSucceeded(pirp)) {
        LegOutcome o = OutcomeOf(pirp);
        if (Retry(p, o)) {
            OxavLogEvent(DM_LOG_DEBUG, DM_MODULE_NAME, DM_EVENT_IO, nullptr,
                         "DmIodoneCloneCommon: retry pPirpUp 0x%p pPirpDown 0x%p bSync %d.", pirp, pirp,
                         (int)IsSync(pirp));
            // Sent again through the dispatch daemon: this completion runs
            // inside the lower driver's, which a resend at once would
            // re-enter while the device is still busy.
            Reuse(pirp);
            GpxDeferredDispatchDown(leg, pirp, nullptr, 0);
            return 0;
        }
        LegFailed(p, leg, o);
    }
    if (GpxDeviceContext *next = p->nextClone) {
        p->nextClone = nullptr;
        Reuse(pirp);
        GpxGetPirpArea(pirp)->completion = DmIodoneCloneCommon;
        GpxDispatchDown(next, pirp, nullptr, 0);
        return 0;
    }
    DmPlatformApplySavedResult(pirp);
    return 1;
}

namespace
{

// A synchronous write: each device in turn, waiting for each.
void DispatchCloneSync(GpxDeviceContext *context, Pirp *pirp, DmPirpArea *p, int32_t sourceOnly)
{
    GpxDeviceContext *devices[2] = {context, sourceOnly ? nullptr : DmAreaOf(context)->cloneTarget};
    for (GpxDeviceContext *leg : devices) {
        if (leg == nullptr)
            continue;
        if (leg != context)
            Reuse(pirp);
        for (;;) {
            GpxDispatchDown(leg, pirp, nullptr, 0);
            if (ZarvoPirpSucceeded(pirp))
                break;
            LegOutcome o = OutcomeOf(pirp);
            if (!Retry(p, o)) {
                LegFailed(p, leg, o);
                break;
            }
            OxavLogEvent(DM_LOG_DEBUG, DM_MODULE_NAME, DM_EVENT_IO, nullptr,
                         "DmIodoneCloneCommon: retry pPirpUp 0x%p pPirpDown 0x%p bSync %d.", pirp, pirp, 1);
            Reuse(pirp);
        }
    }
    DmPlatformApplySavedResult(pirp);
}

void DispatchClone(GpxDeviceContext *context, Pirp *pirp, int32_t sourceOnly)
{
    DmPirpArea *p = DmPirpAreaOf(pirp);
    DmDeviceArea *area = DmAreaOf(context);
    if (pirp->request != nullptr && !pirp->saved)
        ZarvoWinSavePirp(pirp);
    if (IsSync(pirp)) {
        GpxGetPirpArea(pirp)->completion = nullptr;
        DispatchCloneSync(context, pirp, p, sourceOnly);
        return;
    }
    if (!sourceOnly && !dmDriver.disableConcurrentCloneWrites && area->splitPirpEnable &&
        !area->hostManagedCopy && p->hasRange && pirp->request != nullptr && DispatchSplit(context, pirp, p))
        return;
    p->nextClone = sourceOnly ? nullptr : area->cloneTarget;
    GpxGetPirpArea(pirp)->completion = DmIodoneCloneCommon;
    GpxDispatchDown(context, pirp, nullptr, 0);
}

// Step 6: writes of a cloning device that the clone cannot follow.
// 1 when the request was answered here.
bool AnchorRules(Pirp *pirp, const DmDeviceArea *area)
{
    if (area->firstWriteError != 0)
        return false;
    uint8_t length = 0;
    const uint8_t *cdb = DmRequestCdb(pirp->request, &length);
    if (cdb == nullptr || length < 2)
        return false;
    uint8_t op = cdb[0];
    if ((op == 0x41 || op == 0x93) && (cdb[1] & 0x10)) {
        Reject(pirp, "DmDispatch reject io (ANCHOR).");
        return true;
    }
    if (op == 0x42) {
        if (cdb[1] & 0x01)
            Reject(pirp, "DmDispatch reject io (ANCHOR).");
        else
            GpxSucceedPirp(pirp); // unmapped blocks read as the clone cannot know
        return true;
    }
    if (op == 0x83 && (cdb[1] & 0x1F) == 0x11) {
        Reject(pirp, "DmDispatch reject io (WRITE USING TOKEN).");
        return true;
    }
    return false;
}

// Step 1: what only the I/O manager's own requests get. 1 when answered.
bool ManagerRequest(Pirp *pirp)
{
    IO_STACK_LOCATION *location = Location(pirp->request);
    if (location == nullptr || location->MajorFunction != IRP_MJ_DEVICE_CONTROL)
        return false;
    uint32_t code = location->Parameters.DeviceIoControl.IoControlCode;
    IRP *irp = pirp->request;
    if (code == kQueryAttributes && location->Parameters.DeviceIoControl.OutputBufferLength == 4 &&
        irp->AssociatedIrp.SystemBuffer != nullptr) {
        uint32_t word = 0;
        memcpy(&word, irp->AssociatedIrp.SystemBuffer, sizeof word);
        word |= 1;
        memcpy(irp->AssociatedIrp.SystemBuffer, &word, sizeof word);
        irp->IoStatus.Status = STATUS_SUCCESS;
        irp->IoStatus.Information = 4;
        if (pirp->syncSema == nullptr)
            GpxIodoneUp(pirp);
        return true;
    }
    if (code == IOCTL_MPIO_PASS_THROUGH_PATH || code == IOCTL_MPIO_PASS_THROUGH_PATH_DIRECT) {
        uint8_t length = 0;
        const uint8_t *cdb = DmRequestCdb(irp, &length);
        if (cdb != nullptr && (cdb[0] == 0x0A || cdb[0] == 0x2A || cdb[0] == 0xAA || cdb[0] == 0x8A)) {
            Reject(pirp, nullptr);
            return true;
        }
    }
    return false;
}

void PassDown(GpxDeviceContext *context, Pirp *pirp, DmDeviceArea *area)
{
    if (area->redirectOn && pirp->request != nullptr) {
        if (!pirp->saved)
            ZarvoWinSavePirp(pirp);
        GpxGetPirpArea(pirp)->completion = RedirectDone;
    }
    GpxDispatchDown(context, pirp, nullptr, 0);
}

} // namespace

void DmDispatch(GpxDeviceContext *context, Pirp *pirp)
{
    DmPirpArea *p = DmPirpAreaOf(pirp);
    DmDeviceArea *area = DmAreaOf(context);
    if (!p->classified)
        DmClassify(p, pirp->request, BlockSize(context));
    p->origin = context;
    GpxGetPirpArea(pirp)->completion = nullptr;

    if (pirp->request != nullptr && ManagerRequest(pirp))
        return;

    if (area->redirectOn && (p->follows || dmDriver.changePersonalityInTgtSlct || area->notConnected)) {
        GpxDeviceContext *target = area->redirectTarget;
        if (target == nullptr) {
            Reject(pirp, "DmDispatch reject io (RD).");
            return;
        }
        GpxDispatchDown(target, pirp, nullptr, 0);
        return;
    }

    uint32_t direction = p->ioClass & 3;
    if (direction & area->accessMask) {
        Reject(pirp, "DmDispatch reject io (AC).");
        return;
    }
    if (!area->cloneOn) {
        PassDown(context, pirp, area);
        return;
    }

    if ((direction & 2) && !dmDriver.writesToClonesEnabled) {
        Reject(pirp, "DmDispatch reject io (writes to clones disabled).");
        return;
    }
    if ((direction & 1) && !dmDriver.readsToClonesEnabled) {
        Reject(pirp, "DmDispatch reject io (reads to clones disabled).");
        return;
    }
    if (direction != 0 && DmWriteErrorRejects(area)) {
        Reject(pirp, "DmDispatch reject io (WC).");
        return;
    }
    if (AnchorRules(pirp, area))
        return;
    if (!(direction & 2) || area->cloneTarget == nullptr) {
        PassDown(context, pirp, area);
        return;
    }
    int32_t gate = WindowGate(area, pirp, p);
    if (gate == 2)
        return;
    DispatchClone(context, pirp, gate == 1);
}

// Requests the copy window held are sent on once it has moved past them (or
// the run ended); called with no lock held.
void DmWindowMoved(DmDeviceArea *area)
{
    ZarvoPlatformLock(&area->lock);
    ZarvoLe *kept = nullptr;
    ZarvoLe *resume = nullptr;
    for (ZarvoLe *at; (at = ZarvoDequeue(&area->runWaiters)) != nullptr;) {
        Pirp *pirp = CONTAINING_RECORD(at, Pirp, links);
        DmPirpArea *p = DmPirpAreaOf(pirp);
        if (RunActive(area) && InWindow(area, p))
            ZarvoEnqueue(&kept, at);
        else
            ZarvoEnqueue(&resume, at);
    }
    area->runWaiters = kept;
    if (area->runWaiterCount > 0)
        ZarvoWakeup(&area->condition);
    ZarvoPlatformUnlock(&area->lock);
    for (ZarvoLe *at; (at = ZarvoDequeue(&resume)) != nullptr;) {
        Pirp *pirp = CONTAINING_RECORD(at, Pirp, links);
        DmPirpArea *p = DmPirpAreaOf(pirp);
        p->windowHeld = 0;
        ZarvoPlatformLock(&area->lock);
        int32_t sourceOnly = RunActive(area) && p->offset >= area->copiedUpTo;
        ZarvoPlatformUnlock(&area->lock);
        DispatchClone(p->origin, pirp, sourceOnly);
    }
}
