// The request entries of the registration block: categorisation, path
// selection for every routed request, the completion set-up and routine,
// error interpretation and the requests the DSM executes itself. They turn
// an MPIO request into a pirp carrying the engine's request record, let the
// engine choose a path and judge failures, and give MPIO back a path
// identifier, a retry decision or a completed request.
//
// The request entries take only the volume lock and allocate only pirps,
// without waiting: they may run at DISPATCH_LEVEL. ZxDsmSrbDeviceControl
// waits for its pirp and its request and runs at PASSIVE_LEVEL.
#include <cstring>

#include "nt/kernel.h"
#include "nt/process.h"
#include "nt/srb.h"

#include "dsm_callbacks.h"
#include "dsm_entry.h"
#include "dsm_log.h"
#include "dsm_pirp.h"
#include "dsm_route.h"
#include "dsm_services.h"
#include "dsm_trace.h"
#include "dsm_zarvodev.h"
#include "mpx_dispatch.h"
#include "mpx_nopath.h"
#include "mpx_objects.h"
#include "mpx_request.h"
#include "mpx_select.h"

namespace
{

// Routes MPIO's requests through the engine. A request is first categorised: it gets a path, is
// kept for the DSM to execute, or fails. A routed request owns one pirp, remembered in its IRP
// stack location from its first selection on, so that a retry finds its tried paths and attempt
// count again; the completion routine frees it, or a failed selection that had just linked it.
// Private status codes set by a failed selection are translated by the error interpretation.
// Volume lists, counts and selection state change under volLock.
template <typename... A> void Log(uint32_t level, uint64_t bit, const char *format, A... args)
{
    if (DsmLogWanted(bit))
        OxavLogEvent(level, DSM_MPIO_LOG_MODULE, bit, nullptr, format, args...);
}

// The log formats print pointers with %x, which takes 32 bits, so only the low half is kept:
// 0xFFFFA00112345678 is logged as 12345678.
unsigned Hex(const void *p)
{
    return (unsigned)(uintptr_t)p;
}

// Only the first record of MPIO's list is looked at; the engine reaches the other paths through
// that record's volume. Null for a null or empty list.
DsmZarvoDev *FirstId(PDSM_IDS ids)
{
    return ids != nullptr && ids->Count > 0 ? static_cast<DsmZarvoDev *>(ids->IdList[0]) : nullptr;
}

// Null marks a device the engine does not manage. The entries below treat it as pass-through and
// leave the path to MPIO.
MpxDevice *EnginePath(DsmZarvoDev *record)
{
    return record != nullptr ? static_cast<MpxDevice *>(record->enginePath) : nullptr;
}

// The volume of an engine path whose volume has its pseudo device, or null.
MpxVol *RoutedVolume(MpxDevice *path)
{
    // Callers use volume->pseudo->lower without further checks, so a volume is returned only when
    // that whole chain is present.
    MpxVol *volume = path != nullptr ? path->vol : nullptr;
    if (volume == nullptr || volume->pseudo == nullptr || volume->pseudo->lower == nullptr)
        return nullptr;
    return volume;
}

// The IRP and the SRB may each be null and are then skipped; `status` must not be null.
void FailNoDevice(IRP *irp, SCSI_REQUEST_BLOCK *srb, NTSTATUS *status)
{
    *status = STATUS_DEVICE_DOES_NOT_EXIST;
    if (irp != nullptr)
        irp->IoStatus.Status = STATUS_DEVICE_DOES_NOT_EXIST;
    if (srb != nullptr)
        srb->SrbStatus = SRB_STATUS_NO_DEVICE;
}

// The pirp of a routed request: the one MPIO already carries for the SRB,
// else the one remembered in the IRP's current stack location.
DsmPirp *StackPirp(IRP *irp)
{
    return static_cast<DsmPirp *>(IoGetCurrentIrpStackLocation(irp)->Parameters.Others.Argument2);
}

// Argument2 belongs to a union whose meaning depends on the major function. For a SCSI request the
// SRB pointer lies in Argument1, so the pirp can sit beside it; for a device control the same
// bytes hold a control parameter.
void SetStackPirp(IRP *irp, DsmPirp *pirp)
{
    IoGetCurrentIrpStackLocation(irp)->Parameters.Others.Argument2 = pirp;
}

void TraceIfWanted(const char *name, IRP *irp)
{
    // The cluster test runs only when its log bit is set, so ordinary requests do not pay for it.
    uint64_t mask = dsmMpioLogSettings.logMask;
    if ((mask & PLATFORM_LOG_IRP_DETAILS) ||
        ((mask & PLATFORM_LOG_CLUSTER_EVENTS) && DsmIsClusterRequest(irp)))
        DsmTraceRequest(name, irp);
}

// A new pirp for an MPIO request, with its engine record in its one frame.
DsmPirp *NewRoutedPirp(IRP *irp, SCSI_REQUEST_BLOCK *srb, MpxVol *volume)
{
    // The 0 asks for a pirp without waiting, as this may run at DISPATCH_LEVEL. The caller must
    // therefore cope with null.
    DsmPirp *pirp = ZarvoAllocatePirp(0);
    if (pirp == nullptr)
        return nullptr;
    pirp->flags = DSM_PIRP_DSM_REQUEST;
    pirp->irp = irp;
    pirp->srb = srb;
    SetStackPirp(irp, pirp);
    pirp->frameIndex = DSM_PIRP_FRAMES - 1;
    pirp->frame = &pirp->frames[pirp->frameIndex];
    pirp->frame->owner = volume->pseudo->lower;
    pirp->frame->data = DsmPirpPrivate(pirp);
    pirp->frame->flags = DSM_PIRP_FRAME_DATA_PRIVATE;
    MpPirp *request = MpxRequestOf(pirp);
    MpxInitRequest(request, pirp, volume, volume->pseudo);
    MpxPrepareRequest(request);
    return pirp;
}

void FreeRoutedPirp(DsmPirp *pirp)
{
    // The stack slot is cleared only while it still names this pirp. A later StackPirp then cannot
    // return freed memory, and a different pirp stored there is left alone.
    if (pirp->irp != nullptr && StackPirp(pirp->irp) == pirp)
        SetStackPirp(pirp->irp, nullptr);
    ZarvoFreePirp(pirp);
}

// Links a request MPIO does not yet complete through this DSM into its
// volume's in-flight list, counted on the pseudo device. volLock held.
bool LinkInFlight(MpPirp *request)
{
    // The result tells the caller whether this very call made the link, and so whether it has to
    // undo it. Example: a first selection links the request and raises the count from 0 to 1;
    // after ZxDsmSetCompletion has set the flag, a retry gets false and the count stays 1.
    if ((request->pirp->flags & DSM_PIRP_MPIO_COMPLETION) || request->onInFlight)
        return false;
    request->dispatchPath->inFlight++;
    ZarvoEnqueue(&request->volume->inFlight, &request->inFlightLink);
    request->onInFlight = 1;
    return true;
}

// Undoes LinkInFlight, with volLock held. When the count reaches 0, whoever sleeps on the
// control's condition is woken, so the link must be out of the list and the count lowered before
// the wake-up.
void UnlinkInFlight(MpPirp *request)
{
    MpxVol *volume = request->volume;
    ZarvoDequeueLe(&volume->inFlight, &request->inFlightLink);
    request->onInFlight = 0;
    if (--request->dispatchPath->inFlight == 0 && volume->control != nullptr)
        ZarvoWakeup(&volume->control->condition);
}

// Path selection of a routed request (steps 4 to 11 of get path): the
// chosen path's identifier, or null with *status set.
void *SelectForMpio(PSCSI_REQUEST_BLOCK srb, PDSM_IDS ids, MpxVol *volume, NTSTATUS *status)
{
    IRP *irp = static_cast<IRP *>(srb->OriginalRequest);
    DsmPirp *pirp = static_cast<DsmPirp *>(DsmGetContextFromSrb(srb));
    if (pirp == nullptr && irp != nullptr)
        pirp = StackPirp(irp);
    // A pirp that already exists means a retry; its tried paths and attempt count carry over.
    bool fresh = pirp == nullptr;
    if (fresh) {
        pirp = NewRoutedPirp(irp, srb, volume);
        if (pirp == nullptr) {
            *status = (NTSTATUS)DSM_STATUS_NO_PIRP;
            if (irp != nullptr)
                irp->IoStatus.Status = *status;
            return nullptr;
        }
    }
    MpPirp *request = MpxRequestOf(pirp);
    ZarvoPlatformLock(&volume->volLock);
    // A new selection after an error closes the failed attempt's accounting.
    if (!fresh && request->selectedPath != nullptr)
        MpxIoDone(request, request->selectedPath, volume, 0);
    // The list is MPIO's, so the pointer is lent to the engine for this selection only and
    // withdrawn again below.
    request->dsmIds = reinterpret_cast<MpxDsmIdList *>(ids);
    request->dsmIdsExpected = 1;
    request->selecting = 1;
    pirp->flags |= DSM_PIRP_SELECTING;
    bool linked = LinkInFlight(request);

    // Kept because the selection may change selectedPath; the second try must start from the same
    // previous path as the first.
    MpxDevice *previous = request->selectedPath;
    MpxDevice *path = MpxSelectPath(request);
    if (path == nullptr &&
        (volume->failoverMode == MPX_FAILOVER_AP || volume->failoverMode == MPX_FAILOVER_ALUA) &&
        !request->secondPass) {
        // In these two modes a first failure is followed by a try with secondPass set. For
        // MPX_FAILOVER_AP the flag is dropped afterwards, so a later selection gets both tries
        // again. For MPX_FAILOVER_ALUA it stays set, and later selections of this request skip
        // this block.
        request->selectedPath = previous;
        request->secondPass = 1;
        path = MpxSelectPath(request);
        if (volume->failoverMode != MPX_FAILOVER_ALUA)
            request->secondPass = 0;
    }
    // Last resort for a request that had a path before: tried paths outside retryMask lose their
    // mark and the selection runs once more. With triedPaths 0b0110 and retryMask 0b0010, 0b0010
    // remains, so slot 2 no longer counts as tried. secondPass gets its earlier value back, while
    // the reduced triedPaths stays.
    if (path == nullptr && previous != nullptr) {
        uint32_t second = request->secondPass;
        request->secondPass = 1;
        request->triedPaths &= request->retryMask;
        path = MpxSelectPath(request);
        request->secondPass = second;
    }

    request->selecting = 0;
    pirp->flags &= ~DSM_PIRP_SELECTING;
    request->dsmIds = nullptr;
    request->dsmIdsExpected = 0;
    if (path != nullptr) {
        // Opens the accounting that MpxIoDone closes, either in the completion routine or at the
        // next selection of the same request.
        MpxIoStart(request, path, volume);
        request->attempts++;
        request->currentPath = path;
        // One bit for each slot, so slot 3 sets 0x8. The slot must stay below 64, the width of the
        // mask.
        request->triedPaths |= 1ull << path->slot;
        void *pathId = path->lower->pathId;
        ZarvoPlatformUnlock(&volume->volLock);
        if (path->ioTagIndex != 0)
            MpxTagCdb(request);
        return pathId;
    }
    // Every path dead: the no-path decision holds the request for the tests
    // that may bring a path back, or fails it.
    bool hold =
        !request->deadPathAllowed && MpxNoPathAllDead(volume) && MpxNoPathVerdict(volume) == MPX_NOPATH_HOLD;
    *status = (NTSTATUS)(hold ? DSM_STATUS_NO_PATH_HELD : DSM_STATUS_NO_PATH);
    // The decision to hold was taken under volLock. The status carries it to ZxDsmInterpretError,
    // which answers a held request with an uncounted retry and an unheld one with a final failure.
    if (irp != nullptr)
        irp->IoStatus.Status = *status;
    // Only a request linked by this call is taken back: it leaves the list before its memory is
    // freed, as the list would otherwise point at a freed pirp. One that was already linked, or
    // that MPIO completes through this DSM, keeps its pirp for its later completion.
    if (linked) {
        UnlinkInFlight(request);
        ZarvoPlatformUnlock(&volume->volLock);
        FreeRoutedPirp(pirp);
    } else {
        ZarvoPlatformUnlock(&volume->volLock);
    }
    // Called after volLock is released, and from here on the pirp is not used, as it may be gone.
    if (hold)
        MpxNoPathHold(volume);
    return nullptr;
}

// The pass-through-path block in its 64-bit form (the 32-bit caller's block
// has the shorter pass-through header; the address fields follow it).
struct PassThruPath {
    uint8_t pathId, targetId, lun;
    uint8_t flags;
    uint8_t portNumber;
    uint64_t mpioPathId;
};

// Copies the address fields out of the caller's buffer, or returns false when the buffer is
// missing or too short for the path identifier.
bool ReadPassThruPath(IRP *irp, PassThruPath *out)
{
    IO_STACK_LOCATION *location = IoGetCurrentIrpStackLocation(irp);
    auto *block = static_cast<const uint8_t *>(irp->AssociatedIrp.SystemBuffer);
    ULONG length = location->Parameters.DeviceIoControl.InputBufferLength;
    bool narrow = IoIs32bitProcess(irp) != FALSE;
    ULONG header = narrow ? sizeof(SCSI_PASS_THROUGH32) : sizeof(SCSI_PASS_THROUGH);
    // The identifier is 8-byte aligned. The 64-bit header takes 56 bytes and 8 bytes of fields
    // follow, giving 64; the 32-bit header takes 44, and 44 + 8 = 52 is padded to 56. At least 72
    // or 64 bytes are thus needed, which also covers the flags and port bytes in front.
    ULONG idAt = narrow ? 56u : 64u;
    if (block == nullptr || length < idAt + 8)
        return false;
    out->pathId = block[3];
    out->targetId = block[4];
    out->lun = block[5];
    out->flags = block[header + 6];
    out->portNumber = block[header + 7];
    memcpy(&out->mpioPathId, block + idAt, sizeof out->mpioPathId);
    return true;
}

} // namespace

// Returns 1 when the record is the path the caller named, by SCSI address or by MPIO path
// identifier. If both flags are set, either match is enough.
int32_t ZxDsmPathMatchesPassThru(DsmZarvoDev *record, const PassThruRequest *request)
{
    uint32_t portWord;
    uint64_t target, lun;
    // Copied bytewise, as the offsets into the identity bytes need not be aligned for these types.
    memcpy(&portWord, record->identity.value + DSM_PATH_PORT_WORD_AT, sizeof portWord);
    memcpy(&target, record->identity.value + DSM_PATH_TARGET_AT, sizeof target);
    memcpy(&lun, record->identity.value + DSM_PATH_LUN_AT, sizeof lun);
    if (request->flags & MPIO_IOCTL_FLAG_USE_SCSIADDRESS) {
        // The whole port number: ports 8 and above name their own devices.
        if (request->pathId == ((portWord >> 8) & 0xFF) && request->targetId == target &&
            request->lun == lun && request->portNumber == (portWord & 0xFF))
            return 1;
    }
    if ((request->flags & MPIO_IOCTL_FLAG_USE_PATHID) &&
        request->mpioPathId == (uint64_t)(uintptr_t)record->pathId)
        return 1;
    return 0;
}

// ---- categorisation ---------------------------------------------------------------------------

static ULONG PassThroughPath(DsmZarvoDev *record, IRP *irp, SCSI_REQUEST_BLOCK *srb, PVOID *pathId,
                             NTSTATUS *status)
{
    PassThruPath block;
    DsmZarvoDev *found = nullptr;
    // An unreadable block leaves `found` null and so ends in the same failure as an address that
    // matches no path.
    if (ReadPassThruPath(irp, &block)) {
        PassThruRequest request{block.pathId, block.targetId,   block.lun,
                                block.flags,  block.portNumber, block.mpioPathId};
        MpxDevice *path = EnginePath(record);
        MpxVol *volume = path != nullptr ? path->vol : nullptr;
        // Without a volume only the record itself can match. With one, each of its paths is a
        // candidate, and volLock keeps the list still during the walk.
        if (volume == nullptr) {
            if (ZxDsmPathMatchesPassThru(record, &request))
                found = record;
        } else {
            ZarvoPlatformLock(&volume->volLock);
            for (MpxDevice *p = volume->paths; p != nullptr && found == nullptr; p = p->nextInVol)
                if (p->lower != nullptr && ZxDsmPathMatchesPassThru(p->lower, &request))
                    found = p->lower;
            ZarvoPlatformUnlock(&volume->volLock);
        }
    }
    if (found != nullptr) {
        *status = STATUS_SUCCESS;
        *pathId = found->pathId;
        Log(ZX_LOG_DEBUG, PLATFORM_LOG_PICK_PATH,
            "ZxDsmGetPathFromMpioPassThruIoctl: SPath(0x%x) with status(0x%x)", Hex(found->pathId), 0u);
        return DSM_PATH_SET;
    }
    *status = STATUS_INVALID_PARAMETER;
    if (srb != nullptr)
        srb->SrbStatus = SRB_STATUS_NO_DEVICE;
    Log(ZX_LOG_ERROR, PLATFORM_LOG_PICK_PATH,
        "ZxDsmGetPathFromMpioPassThruIoctl: SPath(0x%x) with status(0x%x)", 0u,
        (unsigned)STATUS_INVALID_PARAMETER);
    return DSM_ERROR;
}

// True when the DSM executes the request itself instead of giving MPIO a path: anything that is
// not a SCSI request with an SRB, any SRB function other than execute, everything when
// handleNonRwCdbs is set, and otherwise only the six opcodes listed. A first CDB byte of 0x5F is
// kept, 0x28 is routed.
static bool DsmKeepsRequest(IRP *irp, SCSI_REQUEST_BLOCK *srb)
{
    if (IoGetCurrentIrpStackLocation(irp)->MajorFunction != IRP_MJ_SCSI || srb == nullptr)
        return true;
    if (srb->Function != SRB_FUNCTION_EXECUTE_SCSI || mpxWinParams.handleNonRwCdbs != 0)
        return true;
    switch (srb->Cdb[0]) {
    case 0x16:
    case 0x17:
    case 0x56:
    case 0x57:
    case 0x5E:
    case 0x5F:
        return true;
    default:
        return false;
    }
}

ULONG ZxDsmCategorizeRequest(PVOID, PDSM_IDS ids, PIRP irp, PSCSI_REQUEST_BLOCK srb, PVOID currentPath,
                             PVOID *pathId, NTSTATUS *status)
{
    // The branches below are ordered: the pass-through-path controls come before the pass-through
    // device test, because they name a path themselves and must not simply get the current one.
    TraceIfWanted("ZxDsmCategorizeRequest", irp);
    ULONG result;
    *pathId = nullptr;
    DsmZarvoDev *record = FirstId(ids);
    IO_STACK_LOCATION *location = IoGetCurrentIrpStackLocation(irp);
    // Read from the parameter union whatever the request is; it means something only once the
    // major function is known to be a device control, which is why that is tested first.
    ULONG code = location->Parameters.DeviceIoControl.IoControlCode;
    if (record == nullptr) {
        FailNoDevice(nullptr, srb, status);
        result = DSM_ERROR;
    } else if (location->MajorFunction == IRP_MJ_DEVICE_CONTROL &&
               (code == IOCTL_MPIO_PASS_THROUGH_PATH || code == IOCTL_MPIO_PASS_THROUGH_PATH_DIRECT)) {
        result = PassThroughPath(record, irp, srb, pathId, status);
    } else if (RoutedVolume(EnginePath(record)) == nullptr && EnginePath(record) == nullptr) {
        *pathId = currentPath;
        *status = STATUS_SUCCESS;
        result = DSM_PATH_SET;
    } else if (DsmKeepsRequest(irp, srb)) {
        *status = STATUS_SUCCESS;
        // MPIO then hands the request to ZxDsmSrbDeviceControl.
        result = DSM_WILL_HANDLE;
    } else {
        *status = STATUS_SUCCESS;
        *pathId = ZxDsmLBGetPath(nullptr, srb, ids, currentPath, status);
        result = *pathId != nullptr ? DSM_PATH_SET : DSM_ERROR;
        // The SRB is not null here, since DsmKeepsRequest keeps each request without one.
        if (result == DSM_ERROR)
            srb->SrbStatus = SRB_STATUS_NO_DEVICE;
    }
    Log(result == DSM_ERROR ? ZX_LOG_ERROR : ZX_LOG_DEBUG, PLATFORM_LOG_PICK_PATH,
        "ZxDsmCategorizeRequest: Irp(0x%x) PrevPathId(0x%x) SelectedPathId(0x%x) Status(0x%x)", Hex(irp),
        Hex(currentPath), Hex(*pathId), (unsigned)result);
    return result;
}

// ---- path selection ---------------------------------------------------------------------------

PVOID ZxDsmLBGetPath(PVOID, PSCSI_REQUEST_BLOCK srb, PDSM_IDS ids, PVOID currentPath, NTSTATUS *status)
{
    // Selection writes its private DSM_STATUS_* codes into this value on failure, and
    // ZxDsmInterpretError compares against them later.
    NTSTATUS result = STATUS_SUCCESS;
    IRP *irp = srb != nullptr ? static_cast<IRP *>(srb->OriginalRequest) : nullptr;
    DsmZarvoDev *record = FirstId(ids);
    void *pathId = nullptr;
    if (record == nullptr || srb == nullptr) {
        FailNoDevice(irp, srb, &result);
    } else {
        MpxDevice *path = EnginePath(record);
        MpxVol *volume = RoutedVolume(path);
        // A device without an engine path, or whose volume has no pseudo device yet, stays on the
        // path MPIO is using, with success.
        if (path == nullptr || volume == nullptr)
            pathId = currentPath;
        else
            pathId = SelectForMpio(srb, ids, volume, &result);
    }
    *status = result;
    Log(pathId == nullptr ? ZX_LOG_ERROR : ZX_LOG_DEBUG, PLATFORM_LOG_PICK_PATH,
        "ZxDsmLBGetPath: Srb(0x%x) CPath(%x) SPath(0x%x) with status(0x%x)", Hex(srb), Hex(currentPath),
        Hex(pathId), (unsigned)result);
    return pathId;
}

// ---- completion -------------------------------------------------------------------------------

void ZxDsmWinAlterSrbTOV(PSCSI_REQUEST_BLOCK srb)
{
    // The timeout is only ever lowered, and only for execute requests: with diskTimeoutValue 60 an
    // SRB asking for 120 gets 60, while one asking for 30 keeps it.
    if (!mpxWinParams.alterDiskTov || srb->Function != SRB_FUNCTION_EXECUTE_SCSI ||
        srb->TimeOutValue <= mpxWinParams.diskTimeoutValue)
        return;
    // Logged before the assignment, so that the message shows the old value.
    Log(ZX_LOG_INFO, PLATFORM_LOG_IRP_EVENTS,
        "ZxDsmWinAlterSrbTOV: Set Srb(0x%x) TOV(%d) back to %d seconds\n", Hex(srb), (int)srb->TimeOutValue,
        (int)mpxWinParams.diskTimeoutValue);
    srb->TimeOutValue = mpxWinParams.diskTimeoutValue;
}

VOID ZxDsmSetCompletion(PVOID, PVOID id, PIRP irp, PSCSI_REQUEST_BLOCK srb, PDSM_COMPLETION_INFO completion)
{
    // Cleared first, so that each early return and a request without a pirp leave MPIO without a
    // routine of ours.
    completion->DsmCompletionRoutine = nullptr;
    completion->DsmContext = nullptr;
    auto *record = static_cast<DsmZarvoDev *>(id);
    if (record == nullptr || EnginePath(record) == nullptr || srb == nullptr)
        return; // pass-through devices keep MPIO's completion and their timeout
    if (irp != nullptr && IoGetCurrentIrpStackLocation(irp)->MajorFunction == IRP_MJ_SCSI) {
        if (DsmPirp *pirp = StackPirp(irp)) {
            // From here the completion routine owns the pirp: the flag stops LinkInFlight from
            // linking it again, and a failed reselection no longer frees it.
            pirp->flags |= DSM_PIRP_MPIO_COMPLETION;
            completion->DsmCompletionRoutine = ZxDsmRwIrpComplete;
            completion->DsmContext = pirp;
        }
    }
    ZxDsmWinAlterSrbTOV(srb);
}

// Ends a routed request. The context is the pirp set by ZxDsmSetCompletion, and its last use must
// be the free at the end, which also clears the IRP's stack slot.
VOID ZxDsmRwIrpComplete(PVOID, PIRP irp, PSCSI_REQUEST_BLOCK, PVOID context)
{
    auto *pirp = static_cast<DsmPirp *>(context);
    if (pirp == nullptr)
        return;
    MpPirp *request = MpxRequestOf(pirp);
    MpxVol *volume = request->volume;
    int32_t succeeded = DsmIrpSucceeded(irp);
    ZarvoPlatformLock(&volume->volLock);
    // Closes the accounting of the last attempt; without a selected path none is open.
    if (request->selectedPath != nullptr)
        MpxIoDone(request, request->selectedPath, volume, succeeded);
    MpxIodoneUp(request);
    Log(NT_SUCCESS(irp->IoStatus.Status) ? ZX_LOG_DEBUG : ZX_LOG_ERROR, PLATFORM_LOG_IODONE,
        "ZxDsmRwIrpComplete: pPirp(0x%x)-Irp(0x%x) is done with status(0x%x)", Hex(pirp), Hex(irp),
        (unsigned)irp->IoStatus.Status);
    if (DsmLogWanted(PLATFORM_LOG_IO_ERRORS) && !succeeded)
        DsmTraceRequest("ZxDsmRwIrpComplete", irp);
    FreeRoutedPirp(pirp);
}

// ---- error interpretation ---------------------------------------------------------------------

ULONG ZxDsmInterpretError(PVOID, PVOID id, PSCSI_REQUEST_BLOCK srb, NTSTATUS *status, PBOOLEAN retry,
                          PULONG retryInterval)
{
    // Retry is the default and the branches withdraw it. They are ordered: the private status
    // codes of a failed selection are tested before the engine path and the pirp, since such a
    // selection may have left no pirp.
    BOOLEAN again = TRUE;
    ULONG interval = *retryInterval;
    ULONG mask = 0;
    IRP *irp = srb != nullptr ? static_cast<IRP *>(srb->OriginalRequest) : nullptr;
    auto *record = static_cast<DsmZarvoDev *>(id);
    if (srb == nullptr || record == nullptr) {
        // With nothing to judge the request by, it is retried at once and MPIO counts the retry.
        interval = 0;
    } else if ((ULONG)*status == DSM_STATUS_NO_PATH) {
        Log(ZX_LOG_ERROR, PLATFORM_LOG_IO_ERRORS,
            "ZxDsmInterpretError: fails Irp(0x%x) due to no suitable path", Hex(irp));
        *status = STATUS_DEVICE_NOT_CONNECTED;
        again = FALSE;
    } else if ((ULONG)*status == DSM_STATUS_NO_PATH_HELD) {
        // Sent again once MPIO lets the volume's requests go on: the hold
        // ends when a path comes back or the tests end.
        *status = STATUS_DEVICE_NOT_CONNECTED;
        interval = 0;
        mask = DSM_RETRY_DONT_COUNT;
    } else if ((ULONG)*status == DSM_STATUS_NO_PIRP) {
        Log(ZX_LOG_ERROR, PLATFORM_LOG_IO_ERRORS, "ZxDsmInterpretError: retry Irp(0x%x) on low memory",
            Hex(irp));
        // Wait 2 seconds for memory to come free, without using up one of MPIO's retries.
        interval = 2;
        mask = DSM_RETRY_DONT_COUNT;
    } else if (EnginePath(record) == nullptr) {
        again = FALSE; // pass-through devices fail or succeed as MPIO's path does
    } else {
        DsmPirp *pirp = static_cast<DsmPirp *>(DsmGetContextFromSrb(srb));
        if (pirp == nullptr && irp != nullptr)
            pirp = StackPirp(irp);
        if (pirp == nullptr) {
            // Without a pirp the engine has no record to judge, so the status decides alone: a
            // failure is retried, a success is not.
            again = !NT_SUCCESS(*status);
        } else {
            if (DsmLogWanted(PLATFORM_LOG_IO_ERRORS))
                DsmTraceRequest("ZxDsmInterpretError", pirp->irp);
            // MPIO reports the attempt's failure in *status; the engine judges it by the IRP.
            if (NT_SUCCESS(pirp->irp->IoStatus.Status) && !NT_SUCCESS(*status))
                pirp->irp->IoStatus.Status = *status;
            MpPirp *request = MpxRequestOf(pirp);
            // 0 from the engine means send again. Its delay is cut to whole seconds for MPIO, so
            // 2500000 becomes 2 and anything below 1000000 becomes 0, an immediate retry.
            if (MpxIodone(pirp) == 0) {
                mask = DSM_RETRY_DONT_COUNT;
                interval = (ULONG)(request->retryDelay / 1000000);
            } else {
                again = FALSE;
            }
            Log(ZX_LOG_WARNING, PLATFORM_LOG_IO_ERRORS,
                "ZxDsmInterpretError: Irp(%x), nAttempts %d, bRetry %d, secsRI %d", Hex(irp),
                (int)request->attempts, (int)again, (int)interval);
        }
    }
    *retry = again;
    // MPIO's own interval stays untouched when there is no retry.
    if (again)
        *retryInterval = interval;
    if (irp != nullptr && !NT_SUCCESS(irp->IoStatus.Status))
        Log(ZX_LOG_DEBUG, PLATFORM_LOG_IO_ERRORS,
            "ZxDsmInterpretError: Srb(%x) Retry(%d) Interval(%x) ErrMask(%x)", Hex(srb), (int)again,
            (unsigned)interval, (unsigned)mask);
    return mask;
}

// ---- requests the DSM executes ----------------------------------------------------------------

namespace
{

// Hands a request dispatched on a record with the operations below to the engine, with the
// record's engine path as target. That path must be set.
void PseudoDispatch(DsmZarvoDev *record, DsmPirp *pirp)
{
    MpxDispatch(static_cast<MpxDevice *>(record->enginePath), pirp);
}

} // namespace

const DsmDevOperations mpxPseudoOperations = {PseudoDispatch};

NTSTATUS ZxDsmSrbDeviceControl(PVOID, PDSM_IDS ids, PIRP irp, PSCSI_REQUEST_BLOCK srb, PKEVENT event)
{
    MpxVol *volume = RoutedVolume(EnginePath(FirstId(ids)));
    DsmZarvoDev *pseudo = volume != nullptr ? volume->pseudo->lower : nullptr;
    // The remove lock keeps the pseudo device in place while the request runs; ZxDsmTopIodone
    // releases it with the same IRP as tag. If it cannot be taken, the device counts as gone, and
    // this branch signals the event itself because there is no lock or pirp to give back.
    if (pseudo == nullptr || !NT_SUCCESS(IoAcquireRemoveLock(&pseudo->removeLock, irp))) {
        irp->IoStatus.Status = STATUS_DEVICE_DOES_NOT_EXIST;
        KeSetEvent(event, IO_NO_INCREMENT, FALSE);
        Log(ZX_LOG_ERROR, PLATFORM_LOG_DISPATCH, "ZxDsmSrbDeviceControl: Irp(0x%x) failed with status(0x%x)",
            Hex(irp), (unsigned)STATUS_DEVICE_DOES_NOT_EXIST);
        return STATUS_DEVICE_DOES_NOT_EXIST;
    }
    // The 1 allows waiting for a pirp, which is why the result is used without a null test and why
    // this entry needs PASSIVE_LEVEL.
    DsmPirp *pirp = ZarvoAllocatePirp(1);
    pirp->irp = irp;
    if (IoGetCurrentIrpStackLocation(irp)->MajorFunction == IRP_MJ_SCSI)
        pirp->srb = srb;
    // The synchronous flag matters below: the IRP's final status is read as soon as the dispatch
    // returns.
    pirp->flags = DSM_PIRP_DSM_REQUEST | DSM_PIRP_SYNC | DSM_PIRP_MAY_SEND;
    DsmSetIrpPirp(irp, pirp);
    DsmSavePirp(pirp);
    DsmZarvoDevDispatch(pseudo, pirp);
    // Taken before ZxDsmTopIodone signals the event, after which MPIO may finish the IRP and it
    // must not be read here.
    NTSTATUS status = irp->IoStatus.Status;
    ZxDsmTopIodone(pseudo, pirp, event);
    return status;
}

// Finishes a request the DSM executed itself. The order counts: logging needs the pirp and IRP,
// the pirp is detached from the IRP before it is freed, and the event comes last.
int32_t ZxDsmTopIodone(DsmZarvoDev *device, DsmPirp *pirp, PKEVENT event)
{
    IRP *irp = pirp->irp;
    Log(NT_SUCCESS(irp->IoStatus.Status) ? ZX_LOG_DEBUG : ZX_LOG_ERROR, PLATFORM_LOG_IODONE,
        "ZxDsmTopIodone: pPirp(0x%x)-Irp(0x%x) is done with status(0x%x)", Hex(pirp), Hex(irp),
        (unsigned)irp->IoStatus.Status);
    uint64_t mask = dsmMpioLogSettings.logMask;
    if (((mask & PLATFORM_LOG_IO_ERRORS) && !NT_SUCCESS(irp->IoStatus.Status)) ||
        ((mask & PLATFORM_LOG_CLUSTER_EVENTS) && DsmIsClusterRequest(irp)))
        DsmTraceRequest("ZxDsmTopIodone", irp);
    // Pairs with the acquire in ZxDsmSrbDeviceControl. The device may be removed after this, so it
    // is not used again.
    IoReleaseRemoveLock(&device->removeLock, irp);
    DsmSetIrpPirp(irp, nullptr);
    ZarvoFreePirp(pirp);
    IO_STACK_LOCATION *location = IoGetCurrentIrpStackLocation(irp);
    if (location->MajorFunction == IRP_MJ_SCSI && location->Parameters.Scsi.Srb != nullptr) {
        auto *srb = static_cast<SCSI_REQUEST_BLOCK *>(location->Parameters.Scsi.Srb);
        // Only an SRB still marked pending takes a status derived from the IRP; a status already
        // set for the request is kept.
        if (srb->SrbStatus == SRB_STATUS_PENDING)
            srb->SrbStatus = DsmSrbStatusFromNtStatus(irp->IoStatus.Status);
    }
    // Whoever waits may release the IRP and SRB once this is set, so nothing touches them
    // afterwards.
    if (event != nullptr)
        KeSetEvent(event, IO_NO_INCREMENT, FALSE);
    return 1;
}

// Broadcasts are refused, yet the event must still be signalled or MPIO would wait forever. The
// SRB is marked only for a SCSI request.
NTSTATUS ZxDsmBroadcastSrb(PVOID, PDSM_IDS, PIRP irp, PSCSI_REQUEST_BLOCK srb, PKEVENT event)
{
    irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
    if (IoGetCurrentIrpStackLocation(irp)->MajorFunction == IRP_MJ_SCSI && srb != nullptr)
        srb->SrbStatus = SRB_STATUS_BAD_FUNCTION;
    KeSetEvent(event, IO_NO_INCREMENT, FALSE);
    return STATUS_INVALID_DEVICE_REQUEST;
}
