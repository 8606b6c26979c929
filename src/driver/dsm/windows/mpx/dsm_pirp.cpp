// Pirps of the multipath platform layer: the lookaside list, the SCSI pirps
// of the driver's own commands, dispatch to a record, the bottom dispatch to
// the path device and the completion that comes back from it.
#include "dsm_pirp.h"

#include <cstring>

#include "nt/qvk.h"
#include "nt/srb.h"
#include "qv/mpio/dsm.h"

#include "dsm_log.h"
#include "dsm_scsi_cmd.h"
#include "dsm_trace.h"
#include "dsm_zarvodev.h"
#include "request_complete.h"
#include "scsi_status.h"

// Carries requests to the path devices as pirps, each with a small stack of frames naming the
// records it passed through. The driver's own commands get an IRP and SRB built here and a saved
// copy for repeats, while DsmZarvoDevDispatch pushes a frame and ends in ZarvoBottomDispatch. That
// takes the record's remove lock and forwards the IRP. A synchronous request is finished when the
// call returns, and its dispatcher pops the frame; an asynchronous one comes back through
// ZxBottomIodone, and DsmPirpIodone pops the frames and runs their callbacks. DsmPirpInit must run
// before the first allocation.
DsmPirpCounters dsmPirpCounters;

static NPAGED_LOOKASIDE_LIST pirpLookaside;
// Makes DsmPirpInit and DsmPirpFini harmless when repeated. It is a plain flag without a lock, so
// the two must not run at the same time.
static int32_t pirpLookasideReady;

void DsmPirpInit(void)
{
    if (pirpLookasideReady)
        return;
    ExInitializeNPagedLookasideList(&pirpLookaside, nullptr, nullptr, POOL_NX_ALLOCATION,
                                    DSM_PIRP_ENTRY_BYTES, QvkTag(DSM_PIRP_TAG), 0);
    pirpLookasideReady = 1;
}

// Every pirp must be back on the list before this, since ZarvoFreePirp would otherwise return an
// entry to a deleted list.
void DsmPirpFini(void)
{
    if (!pirpLookasideReady)
        return;
    ExDeleteNPagedLookasideList(&pirpLookaside);
    pirpLookasideReady = 0;
}

// With wait set it tries again each second until it succeeds, so it never returns null but must
// run where blocking is allowed. With wait 0 the first failure is logged and returned as null.
DsmPirp *ZarvoAllocatePirp(int32_t wait)
{
    for (;;) {
        auto *pirp = static_cast<DsmPirp *>(ExAllocateFromNPagedLookasideList(&pirpLookaside));
        if (pirp != nullptr) {
            // A list entry keeps the bytes of its last use, so old callbacks, flags and the saved
            // mark must be wiped.
            memset(pirp, 0, sizeof *pirp);
            // The frame stack grows downward, so an index equal to the frame count means empty; 0
            // left by the memset would mean full.
            pirp->frameIndex = DSM_PIRP_FRAMES;
            dsmPirpCounters.allocations = pirpLookaside.L.TotalAllocates;
            if (DsmLogWanted(PLATFORM_LOG_PIRP_EVENTS))
                OxavLogEvent(ZX_LOG_DEBUG, DSM_MPIO_LOG_MODULE, PLATFORM_LOG_PIRP_EVENTS, nullptr,
                             "ZarvoAllocatePirp: Allocates a new Pirp 0x%x", (unsigned)(uintptr_t)pirp);
            return pirp;
        }
        if (!wait) {
            OxavLogEvent(ZX_LOG_ERROR, DSM_MPIO_LOG_MODULE, PLATFORM_LOG_PIRP_EVENTS, nullptr,
                         "ZarvoAllocatePirp: Allocates a new Pirp 0x%x", 0u);
            return nullptr;
        }
        ZarvoDelayOneSecond();
    }
}

// Frees the pirp alone. Its IRP and SRB stay with whoever owns them; ZarvoDestroySCSIPirp is the
// call that releases all three.
void ZarvoFreePirp(DsmPirp *pirp)
{
    if (pirp == nullptr)
        return;
    if (DsmLogWanted(PLATFORM_LOG_PIRP_EVENTS))
        OxavLogEvent(ZX_LOG_DEBUG, DSM_MPIO_LOG_MODULE, PLATFORM_LOG_PIRP_EVENTS, nullptr,
                     "ZarvoFreePirp: Frees the Pirp 0x%x", (unsigned)(uintptr_t)pirp);
    ExFreeToNPagedLookasideList(&pirpLookaside, pirp);
    // The counters are copies of the list's own statistics, not separate counts. FreeMisses are
    // the frees that went to the pool because the list was full.
    dsmPirpCounters.frees = pirpLookaside.L.TotalFrees;
    dsmPirpCounters.poolFrees = pirpLookaside.L.FreeMisses;
}

// ---- the driver's own SCSI requests -----------------------------------------------

#define DSM_SCSI_SENSE_BYTES 32u

// The SRB and its sense buffer, in one block that the request owns.
struct DsmScsiBlock {
    // Must stay the first member: DsmDestroyScsiIrp frees the block through the SRB pointer, which
    // is the address of the allocation only at offset 0.
    SCSI_REQUEST_BLOCK srb;
    UCHAR sense[DSM_SCSI_SENSE_BYTES];
};

static void *AllocateWait(SIZE_T bytes)
{
    // Callers use the result without a null test, which relies on the wait flag, and leave fields
    // unset, which relies on the zero flag.
    return ZarvoPlatformMalloc(bytes, ZARVO_MALLOC_WAIT | ZARVO_MALLOC_ZERO, ZARVO_TAG_A);
}

IRP *DsmAllocateIrp(int32_t stackSize)
{
    // At least two locations are needed, the driver's own and the path's. The upper bound is what
    // a signed CCHAR holds: 200 would turn into -56.
    if (stackSize < 2)
        stackSize = 2;
    if (stackSize > 127)
        stackSize = 127;
    IRP *irp;
    while ((irp = IoAllocateIrp((CCHAR)stackSize, FALSE)) == nullptr)
        ZarvoDelayOneSecond();
    return irp;
}

// Returns null only when the command is missing or its length is out of range, or when the
// pass-through builder returns null. The result belongs to the caller, who releases it with
// DsmDestroyScsiIrp. The data buffer is referenced and not copied, so it must outlive the command.
IRP *DsmBuildScsiIrp(const ZarvoSCSICdb_t *cdb, int32_t stackSize)
{
    if (cdb == nullptr || cdb->nCommandBytes < 1 || cdb->nCommandBytes > ZARVO_CDB_MAX_BYTES)
        return nullptr;
    if (cdb->flags & ZARVO_CDB_PASS_THROUGH)
        return DsmBuildPassThroughIrp(cdb, stackSize);
    IRP *irp = DsmAllocateIrp(stackSize);
    auto *block = static_cast<DsmScsiBlock *>(AllocateWait(sizeof(DsmScsiBlock)));
    SCSI_REQUEST_BLOCK *srb = &block->srb;
    srb->Length = sizeof *srb;
    srb->Function = SRB_FUNCTION_EXECUTE_SCSI;
    srb->CdbLength = (UCHAR)cdb->nCommandBytes;
    memcpy(srb->Cdb, cdb->arCommandBytes, (size_t)cdb->nCommandBytes);
    srb->DataBuffer = reinterpret_cast<PVOID>((uintptr_t)cdb->pExtendedData);
    // A negative byte count becomes 0 here; cast directly to ULONG it would be a transfer of
    // nearly 4 GB.
    srb->DataTransferLength = cdb->nExtendedDataBytes > 0 ? (ULONG)cdb->nExtendedDataBytes : 0;
    // The missing buffer or zero length is tested before the direction flag, so a command marked
    // data-in without data is still sent as having no transfer.
    if (srb->DataBuffer == nullptr || srb->DataTransferLength == 0)
        srb->SrbFlags = SRB_FLAGS_NO_DATA_TRANSFER;
    else if (cdb->flags & ZARVO_CDB_DATA_IN)
        srb->SrbFlags = SRB_FLAGS_DATA_IN;
    else
        srb->SrbFlags = SRB_FLAGS_DATA_OUT;
    srb->TimeOutValue = cdb->timeout ? cdb->timeout : dsmPassThruTimeout;
    srb->SenseInfoBuffer = block->sense;
    srb->SenseInfoBufferLength = DSM_SCSI_SENSE_BYTES;
    srb->OriginalRequest = irp;

    // The first location is this driver's own; the next one is the path's.
    IoSetNextIrpStackLocation(irp);
    // A new IRP has no current location until the step above. The save, trace and destroy
    // functions all read the major function and SRB from this one.
    IO_STACK_LOCATION *location = IoGetCurrentIrpStackLocation(irp);
    memset(location, 0, sizeof *location);
    location->MajorFunction = IRP_MJ_SCSI;
    location->Parameters.Scsi.Srb = srb;
    // A failure status from the start keeps an IRP that no driver has filled in from looking
    // successful.
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    irp->IoStatus.Information = 0;
    return irp;
}

// Expects the current stack location to be the one the builder filled, because it tells which
// buffer to free. The buffer goes first, as the location lies inside the IRP.
void DsmDestroyScsiIrp(IRP *irp)
{
    if (irp == nullptr)
        return;
    IO_STACK_LOCATION *location = IoGetCurrentIrpStackLocation(irp);
    if (location->MajorFunction == IRP_MJ_SCSI && location->Parameters.Scsi.Srb != nullptr)
        ZarvoPlatformFree(location->Parameters.Scsi.Srb);
    else if (location->MajorFunction == IRP_MJ_DEVICE_CONTROL && irp->AssociatedIrp.SystemBuffer != nullptr)
        ZarvoPlatformFree(irp->AssociatedIrp.SystemBuffer); // a pass-through header
    IoFreeIrp(irp);
}

// Returns null for a null record or a refused command. The IRP is built before the pirp is
// allocated, and that allocation waits, so no failure remains that would need the IRP undone.
DsmPirp *ZarvoCreateSCSIPirp(DsmZarvoDev *record, const ZarvoSCSICdb_t *cdb)
{
    if (record == nullptr)
        return nullptr;
    IRP *irp = DsmBuildScsiIrp(cdb, record->stackSize);
    if (irp == nullptr)
        return nullptr;
    DsmPirp *pirp = ZarvoAllocatePirp(1);
    pirp->flags = DSM_PIRP_DSM_REQUEST | DSM_PIRP_SYNC | DSM_PIRP_MAY_SEND;
    if (cdb->flags & ZARVO_CDB_CALLER_FLAG)
        pirp->flags |= DSM_PIRP_FOR_CALLER;
    pirp->irp = irp;
    IO_STACK_LOCATION *location = IoGetCurrentIrpStackLocation(irp);
    // For a pass-through command srb holds the system buffer and not an SRB. Check the major
    // function before using it as one, as MpxIsOdxCommand and MpxCaptureStatus do.
    pirp->srb = location->MajorFunction == IRP_MJ_SCSI ? location->Parameters.Scsi.Srb
                                                       : irp->AssociatedIrp.SystemBuffer;
    DsmSetIrpPirp(irp, pirp);
    // Has to follow the assignment of irp, which it reads. The copy is what DsmReusePirp puts back
    // before the command is sent again.
    DsmSavePirp(pirp);
    if (DsmLogWanted(PLATFORM_LOG_PIRP_EVENTS))
        OxavLogEvent(ZX_LOG_DEBUG, DSM_MPIO_LOG_MODULE, PLATFORM_LOG_PIRP_EVENTS, nullptr,
                     "ZarvoCreateSCSIPirp: Creates Pirp(0x%x)-Cdb(0x%x) for ZarvoDev(0x%x)",
                     (unsigned)(uintptr_t)pirp, (unsigned)(uintptr_t)cdb, (unsigned)(uintptr_t)record);
    return pirp;
}

void ZarvoDestroySCSIPirp(DsmPirp *pirp)
{
    if (pirp == nullptr)
        return;
    if (DsmLogWanted(PLATFORM_LOG_PIRP_EVENTS))
        OxavLogEvent(ZX_LOG_DEBUG, DSM_MPIO_LOG_MODULE, PLATFORM_LOG_PIRP_EVENTS, nullptr,
                     "ZarvoDestorySCSIPirp: Destorys Pirp(0x%x)", (unsigned)(uintptr_t)pirp);
    // The IRP is reached through the pirp, so it must be destroyed while the pirp still exists.
    DsmDestroyScsiIrp(pirp->irp);
    ZarvoFreePirp(pirp);
}

// ---- save and reuse ---------------------------------------------------------------------

// Save policy 3: SRB requests and device controls (not usage notifications).
void DsmSavePirp(DsmPirp *pirp)
{
    if (pirp == nullptr || pirp->irp == nullptr)
        return;
    IO_STACK_LOCATION *location = IoGetCurrentIrpStackLocation(pirp->irp);
    if (location->MajorFunction == IRP_MJ_SCSI && location->Parameters.Scsi.Srb != nullptr) {
        // Copies the SRB itself with its pointers, not the data or sense they point to. Those
        // buffers must stay valid for as long as the request may be repeated.
        memcpy(pirp->savedRequest, location->Parameters.Scsi.Srb, sizeof(SCSI_REQUEST_BLOCK));
        pirp->saved = 1;
    } else if (location->MajorFunction == IRP_MJ_DEVICE_CONTROL) {
        ULONG length = location->Parameters.DeviceIoControl.InputBufferLength;
        // Keeps the copy within savedRequest; of a longer input only the beginning is saved.
        if (length > sizeof pirp->savedRequest)
            length = sizeof pirp->savedRequest;
        if (pirp->irp->AssociatedIrp.SystemBuffer != nullptr)
            memcpy(pirp->savedRequest, pirp->irp->AssociatedIrp.SystemBuffer, length);
        pirp->saved = 1;
    }
}

void DsmReusePirp(DsmPirp *pirp)
{
    // Without an earlier save there is nothing to restore, and an empty copy would wipe a live
    // SRB, so the call does nothing.
    if (pirp == nullptr || pirp->irp == nullptr || !pirp->saved)
        return;
    IO_STACK_LOCATION *location = IoGetCurrentIrpStackLocation(pirp->irp);
    if (location->MajorFunction == IRP_MJ_SCSI && location->Parameters.Scsi.Srb != nullptr) {
        auto *srb = static_cast<SCSI_REQUEST_BLOCK *>(location->Parameters.Scsi.Srb);
        // The sense length is refilled by the lower driver: put back the room.
        memcpy(srb, pirp->savedRequest, sizeof *srb);
        // The saved copy may carry statuses from the time it was taken, so they are cleared after
        // the copy and not before.
        srb->SrbStatus = 0;
        srb->ScsiStatus = 0;
    }
    pirp->irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    pirp->irp->IoStatus.Information = 0;
}

// ---- frames and dispatch ------------------------------------------------------------------

DsmPirp *DsmIrpPirp(IRP *irp)
{
    return irp != nullptr ? static_cast<DsmPirp *>(irp->Tail.Overlay.DriverContext[3]) : nullptr;
}

// Drivers below may use DriverContext while they own the IRP, so the link must be written again
// each time the IRP comes back, before DsmIrpPirp is used.
void DsmSetIrpPirp(IRP *irp, DsmPirp *pirp)
{
    if (irp != nullptr)
        irp->Tail.Overlay.DriverContext[3] = pirp;
}

// Call this before dispatching: it fills the slot the next push will take. With frameIndex 3 it
// writes frames[2], which becomes current when DsmZarvoDevDispatch lowers the index to 2.
void DsmPirpSetCompletion(DsmPirp *pirp, DsmPirpCallback callback, void *argument)
{
    if (pirp->frameIndex <= 0)
        KeBugCheckEx(0xDEAD0001, (ULONG_PTR)pirp, 0, 0, 0); // more frames than a pirp holds
    DsmPirpFrame *next = &pirp->frames[pirp->frameIndex - 1];
    next->callback = callback;
    next->argument = argument;
}

static void PushFrame(DsmPirp *pirp, void *owner)
{
    if (pirp->frameIndex <= 0)
        KeBugCheckEx(0xDEAD0001, (ULONG_PTR)pirp, 0, 0, 0);
    pirp->frameIndex--;
    pirp->frame = &pirp->frames[pirp->frameIndex];
    // Sets only the owner, so a callback placed in this slot by DsmPirpSetCompletion survives the
    // push.
    pirp->frame->owner = owner;
}

static void PopFrame(DsmPirp *pirp)
{
    // Clearing the slot keeps a later push without its own callback from running this one again.
    memset(&pirp->frames[pirp->frameIndex], 0, sizeof(DsmPirpFrame));
    pirp->frameIndex++;
    pirp->frame = pirp->frameIndex < DSM_PIRP_FRAMES ? &pirp->frames[pirp->frameIndex] : nullptr;
}

void DsmZarvoDevDispatch(DsmZarvoDev *record, DsmPirp *pirp)
{
    PushFrame(pirp, record);
    // Read before the pirp leaves: an asynchronous one may be completed and
    // freed by the time the call returns.
    bool async = (pirp->flags & DSM_PIRP_MAY_SEND) && !(pirp->flags & DSM_PIRP_SYNC);
    // The record's own dispatch comes first. Without one the pirp goes to the path only if it may
    // be sent; otherwise nothing is sent and the frame is popped again below.
    if (record->operations != nullptr && record->operations->dispatch != nullptr)
        record->operations->dispatch(record, pirp);
    else if (pirp->flags & DSM_PIRP_MAY_SEND)
        ZarvoBottomDispatch(record, pirp);
    // A frame popped here does not have its callback run. An asynchronous pirp must not be touched
    // at this point, since DsmPirpIodone pops its frames and a callback may have freed it.
    if (!async)
        PopFrame(pirp);
}

// Unwinds the frames from the lowest record upward. For a pirp sent to A and then to B, B's slot
// is popped first and its callback gets A as the record; A's callback then gets null.
void DsmPirpIodone(DsmPirp *pirp)
{
    while (pirp->frameIndex < DSM_PIRP_FRAMES) {
        DsmPirpFrame *frame = &pirp->frames[pirp->frameIndex];
        // Both are copied out first because PopFrame zeroes the slot.
        DsmPirpCallback callback = frame->callback;
        void *argument = frame->argument;
        PopFrame(pirp);
        void *above = pirp->frame != nullptr ? pirp->frame->owner : nullptr;
        // A callback that returns 0 ends the walk. The function then returns without reading the
        // pirp again, so such a callback may keep or free it.
        if (callback != nullptr && callback(above, pirp, argument) == 0)
            return;
    }
}

// ---- status ---------------------------------------------------------------------------------

UCHAR DsmSrbStatusFromNtStatus(NTSTATUS status)
{
    if (NT_SUCCESS(status))
        return SRB_STATUS_SUCCESS;
    // Informational codes count as success above, but warnings such as 0x80000005 do not and reach
    // this switch. The cast is needed because NTSTATUS is signed and the case values have the top
    // bit set.
    switch ((ULONG)status) {
    case 0x80000005: // STATUS_BUFFER_OVERFLOW
        return SRB_STATUS_DATA_OVERRUN;
    case 0x80000011: // STATUS_DEVICE_BUSY
        return SRB_STATUS_BUSY;
    case 0xC0000010: // STATUS_INVALID_DEVICE_REQUEST
        return 0x22; // bad function
    case 0xC000009D: // STATUS_DEVICE_NOT_CONNECTED
        return SRB_STATUS_SELECTION_TIMEOUT;
    case 0xC00000B5: // STATUS_IO_TIMEOUT
        return SRB_STATUS_TIMEOUT;
    case 0xC00000C0: // STATUS_DEVICE_DOES_NOT_EXIST
        return SRB_STATUS_NO_DEVICE;
    default:
        return SRB_STATUS_ERROR;
    }
}

#define DSM_NOT_READY_SENSE_BYTES 18u

// Fills in a failure without completing the IRP; finishing it stays with the caller. An SRB
// request with enough sense room is made to look like a device answering NOT READY 04/03.
NTSTATUS DsmFailIrpNotReady(IRP *irp)
{
    if (irp == nullptr)
        return STATUS_DEVICE_NOT_READY;
    IO_STACK_LOCATION *location = IoGetCurrentIrpStackLocation(irp);
    NTSTATUS status = STATUS_DEVICE_NOT_READY;
    if (location->MajorFunction == IRP_MJ_SCSI && location->Parameters.Scsi.Srb != nullptr) {
        auto *srb = static_cast<SCSI_REQUEST_BLOCK *>(location->Parameters.Scsi.Srb);
        // More than 16 bytes ensure that the ASC and ASCQ at 12 and 13 fit and that length - 8
        // below cannot go negative.
        if (srb->SenseInfoBuffer != nullptr && srb->SenseInfoBufferLength > 16) {
            auto *sense = static_cast<UCHAR *>(srb->SenseInfoBuffer);
            UCHAR length = srb->SenseInfoBufferLength < DSM_NOT_READY_SENSE_BYTES ? srb->SenseInfoBufferLength
                                                                                  : DSM_NOT_READY_SENSE_BYTES;
            memset(sense, 0, length);
            sense[0] = 0x70;
            sense[2] = 0x02; // NOT READY
            // The additional length counts the bytes after the first eight: an 18-byte sense gives
            // 10, a 17-byte one gives 9.
            sense[7] = length - 8;
            sense[12] = 0x04;
            sense[13] = 0x03; // manual intervention required
            srb->SenseInfoBufferLength = length;
            srb->SrbStatus = SRB_STATUS_ERROR | SRB_STATUS_AUTOSENSE_VALID;
            srb->ScsiStatus = 0x02; // CHECK CONDITION
        } else {
            // Without sense room the reason travels in InternalStatus, which MpxCaptureStatus
            // reads only together with this SRB status.
            srb->SrbStatus = SRB_STATUS_INTERNAL_ERROR;
            srb->InternalStatus = (ULONG)STATUS_DEVICE_NOT_READY;
        }
        // MpxDsmWinInterpretError has no case for this status, so it goes on to the SRB and finds
        // the details set above.
        status = STATUS_IO_DEVICE_ERROR;
    }
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = 0;
    return status;
}

#define IOCTL_STORAGE_RESET_BUS_CODE 0x2D5000u
#define IOCTL_STORAGE_RESET_DEVICE_CODE 0x2D5004u
#define IOCTL_STORAGE_BREAK_RESERVATION_CODE 0x2D5014u
#define IOCTL_SCSI_PASS_THROUGH_CODE 0x4D004u
#define IOCTL_SCSI_PASS_THROUGH_DIRECT_CODE 0x4D014u

// Picks out reservation and reset traffic by SRB function, opcode or control code. In this file
// the answer only decides what is traced and does not change how a request is sent.
int32_t DsmIsClusterRequest(IRP *irp)
{
    if (irp == nullptr)
        return 0;
    IO_STACK_LOCATION *location = IoGetCurrentIrpStackLocation(irp);
    if (location->MajorFunction == IRP_MJ_SCSI && location->Parameters.Scsi.Srb != nullptr) {
        auto *srb = static_cast<SCSI_REQUEST_BLOCK *>(location->Parameters.Scsi.Srb);
        if (srb->Function == SRB_FUNCTION_EXECUTE_SCSI) {
            UCHAR op = srb->Cdb[0];
            return op == 0x16 || op == 0x17 || op == 0x5E || op == 0x5F;
        }
        return srb->Function == SRB_FUNCTION_RESET_BUS || srb->Function == SRB_FUNCTION_RESET_DEVICE ||
               srb->Function == SRB_FUNCTION_RESET_LOGICAL_UNIT;
    }
    if (location->MajorFunction != IRP_MJ_DEVICE_CONTROL)
        return 0;
    ULONG code = location->Parameters.DeviceIoControl.IoControlCode;
    if (code == IOCTL_STORAGE_RESET_BUS_CODE || code == IOCTL_STORAGE_RESET_DEVICE_CODE ||
        code == IOCTL_STORAGE_BREAK_RESERVATION_CODE)
        return 1;
    if (code == IOCTL_SCSI_PASS_THROUGH_CODE || code == IOCTL_SCSI_PASS_THROUGH_DIRECT_CODE) {
        const UCHAR *cdb = DsmPassThroughCdb(irp, nullptr);
        // No CDB in the block gives 0. Only the persistent reserve pair is looked for here, while
        // an SRB is also matched on RESERVE(6) and RELEASE(6).
        return cdb != nullptr && (cdb[0] == 0x5E || cdb[0] == 0x5F);
    }
    return 0;
}

// ---- bottom dispatch and completion -------------------------------------------------------

static int32_t Failed(IRP *irp)
{
    return !NT_SUCCESS(irp->IoStatus.Status);
}

// Releases a frozen queue of the path once and clears the frozen bit, so that
// a later look at the SRB does not release it again.
static void ReleaseFrozenQueue(DsmZarvoDev *record, IRP *irp)
{
    IO_STACK_LOCATION *location = IoGetCurrentIrpStackLocation(irp);
    if (location->MajorFunction != IRP_MJ_SCSI || location->Parameters.Scsi.Srb == nullptr)
        return;
    auto *srb = static_cast<SCSI_REQUEST_BLOCK *>(location->Parameters.Scsi.Srb);
    if (!(srb->SrbStatus & SRB_STATUS_QUEUE_FROZEN))
        return;
    srb->SrbStatus &= (UCHAR)~SRB_STATUS_QUEUE_FROZEN;
    // Both callers still hold the remove lock at this point and give it up only afterwards. The
    // pointer may nevertheless have been cleared since the dispatch, hence the null test.
    DEVICE_OBJECT *path = record->target.pathDevice;
    if (path != nullptr)
        DsmReleaseQueue(path);
}

// Has to run before DsmPirpIodone, whose callbacks may free the IRP. Cluster requests are traced
// even when they succeed, other requests only when they fail.
static void TraceCompletion(const char *name, DsmZarvoDev *record, IRP *irp)
{
    uint64_t mask = dsmMpioLogSettings.logMask;
    bool failed = Failed(irp);
    if (((mask & PLATFORM_LOG_IO_ERRORS) && failed) ||
        ((mask & PLATFORM_LOG_CLUSTER_EVENTS) && DsmIsClusterRequest(irp)))
        DsmTraceCompletion(name, record->target.pathDevice, irp, !failed);
}

// A pirp marked synchronous is finished on return, with its status in the IRP. For any other,
// neither pirp nor IRP may be used after the call, even when the dispatch failed.
void ZarvoBottomDispatch(DsmZarvoDev *record, DsmPirp *pirp)
{
    IRP *irp = pirp->irp;
    // Reading the path device and taking the remove lock happen under one lock, so the device
    // cannot be changed by another holder of that lock between the two steps.
    ZarvoPlatformLock(&record->lock);
    DEVICE_OBJECT *path = record->target.pathDevice;
    DEVICE_OBJECT *port = record->portDevice;
    NTSTATUS lockStatus =
        path != nullptr ? IoAcquireRemoveLock(&record->removeLock, nullptr) : STATUS_NO_SUCH_DEVICE;
    ZarvoPlatformUnlock(&record->lock);
    if (!NT_SUCCESS(lockStatus)) {
        NTSTATUS status = DsmFailIrpNotReady(irp);
        // An asynchronous sender learns of the failure only through its callbacks, so they are run
        // here. A synchronous one reads the status from the IRP and has its frame popped by the
        // dispatcher. No remove lock is held on this branch.
        if (!(pirp->flags & DSM_PIRP_SYNC))
            DsmPirpIodone(pirp);
        if (DsmLogWanted(PLATFORM_LOG_IRP_EVENTS))
            OxavLogEvent(ZX_LOG_ERROR, DSM_MPIO_LOG_MODULE, PLATFORM_LOG_IRP_EVENTS, nullptr,
                         "ZarvoBottomDispatch: Dispatch Irp 0x%x on DevObj 0x%x failed with status(%x)",
                         (unsigned)(uintptr_t)irp, (unsigned)(uintptr_t)path, (unsigned)status);
        return;
    }

    uint64_t mask = dsmMpioLogSettings.logMask;
    if ((mask & PLATFORM_LOG_IRP_DETAILS) ||
        ((mask & PLATFORM_LOG_CLUSTER_EVENTS) && DsmIsClusterRequest(irp)))
        DsmTraceRequest("ZarvoBottomDispatch", irp);

    // Resets and reservation breaks go to the port with the path's address
    // (bus, target, LUN from the device number); everything else to the path.
    IO_STACK_LOCATION *location = IoGetCurrentIrpStackLocation(irp);
    DEVICE_OBJECT *target = path;
    uint32_t number = record->deviceNumber;
    // The device number carries the bus in bits 24 to 30, the target in 8 to 15 and the LUN in 0
    // to 7. 0x81000203 gives bus 1, target 2 and LUN 3, the top bit being masked off.
    UCHAR pathId = (UCHAR)((number >> 24) & 0x7F);
    if (location->MajorFunction == IRP_MJ_DEVICE_CONTROL) {
        ULONG code = location->Parameters.DeviceIoControl.IoControlCode;
        auto *input = static_cast<UCHAR *>(irp->AssociatedIrp.SystemBuffer);
        ULONG inLength = location->Parameters.DeviceIoControl.InputBufferLength;
        if (code == IOCTL_STORAGE_RESET_BUS_CODE && port != nullptr) {
            if (input != nullptr && inLength >= 1)
                input[0] = pathId;
            target = port;
        } else if (code == IOCTL_STORAGE_BREAK_RESERVATION_CODE && port != nullptr) {
            // The request structure has a four-byte length and an unused byte before the bus,
            // target and LUN, so these sit at 5, 6 and 7 and need 8 bytes of input.
            if (input != nullptr && inLength >= 8) {
                input[5] = pathId;
                input[6] = (UCHAR)((number >> 8) & 0xFF);
                input[7] = (UCHAR)(number & 0xFF);
            }
            target = port;
        }
    }
    if (target == path)
        location->DeviceObject = path;
    // The copy clears the control flags of the next location, so a completion routine must be set
    // after it and not before.
    IoCopyCurrentIrpStackLocationToNext(irp);

    if (pirp->flags & DSM_PIRP_SYNC) {
        // A caller's command is cancelled, and its SRB aborted, when the
        // caller goes.
        if (pirp->flags & DSM_PIRP_FOR_CALLER)
            ZarvoWinForwardIrpForCaller(target, irp);
        else
            ZarvoWinForwardIrpSync(target, irp);
        // The link is restored first, since a driver below may have overwritten it. The frozen
        // queue is then released while the remove lock still protects the path.
        DsmSetIrpPirp(irp, pirp);
        ReleaseFrozenQueue(record, irp);
        IoReleaseRemoveLock(&record->removeLock, nullptr);
        TraceCompletion("ZxBottomDispatch", record, irp);
        return;
    }
    // Asks to be called on success, error and cancel alike; an outcome left out would never
    // release the remove lock or run the callbacks.
    IoSetCompletionRoutine(irp, ZxBottomIodone, pirp, TRUE, TRUE, TRUE);
    // The return value is not needed because the result arrives through ZxBottomIodone, possibly
    // before this call returns.
    IoCallDriver(target, irp);
}

// May run at DISPATCH_LEVEL in an arbitrary thread, so nothing called from here, the callbacks
// included, may block.
NTSTATUS ZxBottomIodone(DEVICE_OBJECT *device, IRP *irp, void *context)
{
    (void)device;
    auto *pirp = static_cast<DsmPirp *>(context);
    // The current frame is the one DsmZarvoDevDispatch pushed for this record. It must be read
    // before DsmPirpIodone pops it.
    auto *record = static_cast<DsmZarvoDev *>(pirp->frame != nullptr ? pirp->frame->owner : nullptr);
    DsmSetIrpPirp(irp, pirp);
    if (record != nullptr) {
        ReleaseFrozenQueue(record, irp);
        IoReleaseRemoveLock(&record->removeLock, nullptr);
        TraceCompletion("ZxBottomIodone", record, irp);
    }
    // Comes last because a callback may free the pirp and its IRP; neither is touched afterwards.
    DsmPirpIodone(pirp);
    // The IRP belongs to the pirp's owner, who completes or frees it.
    return STATUS_MORE_PROCESSING_REQUIRED;
}
