// The Windows ends of the request path: common dispatch into the core, the
// IRP_MJ_SCSI entry, the bottom dispatch below the exit user device with its
// completion, and the held-request queue of a device state.
#include "win_dispatch.h"

#include "device_kinds.h"
#include "request_complete.h"
#include "dispatch.h"
#include "pirp.h"
#include "requester.h"
#include "split_pirp.h"
#include "suspend.h"
#include "win_driver.h"
#include "win_irp.h"
#include "win_major.h"
#include "win_request.h"
#include "win_zarvodev.h"
#include "zarvo_dev.h"
#include "zarvo_log.h"

#include <cstdio>

#define LOG_PTR(p) ((unsigned)(uintptr_t)(p))

// The control code whose 4-byte answer tells whether an extension holds the
// device; below the core nobody does.
#define ZARVO_WIN_IOCTL_EXTENSION_HOLDS 0x2DE684u

// The Windows device record a device of this driver is bound to, or null.
static ZarvoWinZarvoDev *RecordOf(DEVICE_OBJECT *device)
{
    ZarvoWinDeviceHeader *header = ZarvoWinHeader(device);
    switch (header->kind) {
    case ZARVO_WIN_KIND_NDFIDO:
    case ZARVO_WIN_KIND_LUNFIDO:
        return reinterpret_cast<ZarvoWinDiskFilterExtension *>(header)->winDev;
    case ZARVO_WIN_KIND_PSDPDO:
        return reinterpret_cast<ZarvoWinPsdExtension *>(header)->winDev;
    default:
        return nullptr;
    }
}

// ---- the pirp slot and the held queue ----------------------------------------------------------

Pirp *ZarvoWinRequestPirp(IRP *request)
{
    if (request->CurrentLocation <= 1)
        return nullptr; // no lower location to keep it in
    return static_cast<Pirp *>(IoGetNextIrpStackLocation(request)->Context);
}

void ZarvoWinSetRequestPirp(IRP *request, Pirp *pirp)
{
    if (request->CurrentLocation <= 1)
        return;
    IoGetNextIrpStackLocation(request)->Context = pirp;
}

void ZarvoPlatformHoldEnqueue(ZarvoDevState *devState, IRP *request)
{
    InsertTailList(&devState->heldQueue, &request->Tail.Overlay.ListEntry);
}

IRP *ZarvoPlatformHoldDequeue(ZarvoDevState *devState, IRP **out)
{
    IRP *request = nullptr;
    if (!IsListEmpty(&devState->heldQueue))
        request = CONTAINING_RECORD(RemoveHeadList(&devState->heldQueue), IRP, Tail.Overlay.ListEntry);
    if (out)
        *out = request;
    return request;
}

// ---- top-level requests held by a suspension at top -----------------------------------------

#define HELD_STATE(irp) ((irp)->Tail.Overlay.DriverContext[0])

// Marks a request cancelled; a SCSI request's block says it was aborted, so
// that the sender does not take it for done.
static void Cancelled(IRP *request)
{
    request->IoStatus.Status = STATUS_CANCELLED;
    request->IoStatus.Information = 0;
    IO_STACK_LOCATION *stack = IoGetCurrentIrpStackLocation(request);
    if (stack->MajorFunction == IRP_MJ_SCSI && stack->Parameters.Scsi.Srb)
        stack->Parameters.Scsi.Srb->SrbStatus = SRB_STATUS_ABORTED;
}

static void CancelHeldTopRequest(DEVICE_OBJECT *device, IRP *request)
{
    (void)device;
    IoReleaseCancelSpinLock(request->CancelIrql);
    auto *devState = static_cast<ZarvoDevState *>(HELD_STATE(request));
    HELD_STATE(request) = nullptr;
    Cancelled(request);
    ZarvoCancelHeldTopRequest(devState, request);
}

int32_t ZarvoWinHoldTopRequest(ZarvoDevState *devState, IRP *request)
{
    HELD_STATE(request) = devState;
    IoSetCancelRoutine(request, CancelHeldTopRequest);
    // Cancelled before the routine was in place: IoCancelIrp found none to
    // call, so the request is finished here.
    if (request->Cancel && IoSetCancelRoutine(request, nullptr) != nullptr) {
        HELD_STATE(request) = nullptr;
        Cancelled(request);
        return 1;
    }
    return 0;
}

int32_t ZarvoWinReleaseTopRequest(IRP *request)
{
    if (IoSetCancelRoutine(request, nullptr) == nullptr)
        return 0; // the cancel routine runs or is about to
    HELD_STATE(request) = nullptr;
    return 1;
}

// ---- a user program's synchronous requests -----------------------------------------------------

// The request stays with the thread that waits for it in the core: the
// cancel routine only tells that wait that its caller has gone.
static VOID CancelWaitingRequest(DEVICE_OBJECT *, IRP *request)
{
    IoReleaseCancelSpinLock(request->CancelIrql);
    OxsRequestCancelled(request);
}

void ZarvoWinArmRequestCancel(IRP *request)
{
    IoSetCancelRoutine(request, CancelWaitingRequest);
    // Cancelled before the routine was in place: no cancel will call it.
    if (request->Cancel && IoSetCancelRoutine(request, nullptr) != nullptr)
        OxsRequestCancelled(request);
}

void ZarvoWinDisarmRequestCancel(IRP *request, OxsRequesterFrame *frame)
{
    // A cancel that took the routine is still running it.
    if (IoSetCancelRoutine(request, nullptr) == nullptr)
        OxsRequesterAwaitCancel(frame);
}

// A user program's synchronous request runs in a requester frame that names
// it: where it waits behind a suspension, its cancel (the end of its
// process) ends the wait, and the request ends cancelled. Requests of
// kernel components wait as ever.
static void SyncTopDispatch(ZarvoDevState *devState, IRP *request)
{
    if (request->RequestorMode != UserMode) {
        ZarvoSyncTopDispatch(devState, request, 0);
        return;
    }
    OxsRequesterFrame frame;
    OxsRequesterEnterFor(&frame, nullptr, request);
    ZarvoSyncTopDispatch(devState, request, 1);
    if (OxsRequesterEnded(&frame))
        Cancelled(request);
    OxsRequesterLeave(&frame);
}

// ---- failed SCSI requests ---------------------------------------------------------------------

void ZarvoWinLogFailedScsi(const char *prefix, DEVICE_OBJECT *deviceObject, IRP *request)
{
    IO_STACK_LOCATION *stack = IoGetCurrentIrpStackLocation(request);
    if (stack->MajorFunction != IRP_MJ_SCSI)
        return;
    SCSI_REQUEST_BLOCK *srb = stack->Parameters.Scsi.Srb;
    if (!srb || srb->Function != SRB_FUNCTION_EXECUTE_SCSI)
        return;
    UCHAR srbStatus = SRB_STATUS(srb->SrbStatus);
    if ((srbStatus == SRB_STATUS_SUCCESS || srbStatus == SRB_STATUS_DATA_OVERRUN) && srb->ScsiStatus == 0)
        return;
    ZarvoLogMessage(ZX_LOG_INFO, "%s: TargetId (0x%x)", prefix, srb->TargetId);
    ZarvoLogMessage(ZX_LOG_INFO, " Devobj(0x%x):Lun(0x%x):Irp(0x%x):Srb(0x%x)", LOG_PTR(deviceObject),
                    srb->Lun, LOG_PTR(request), LOG_PTR(srb));
    ZarvoLogMessage(ZX_LOG_INFO, " CDB(0x%x) :SrbStatus(0x%x):ScsiStatus(0x%x):SenseBuf(0x%x)", srb->Cdb[0],
                    srb->SrbStatus, srb->ScsiStatus, LOG_PTR(srb->SenseInfoBuffer));
    char sense[64] = "";
    size_t used = 0;
    auto *bytes = static_cast<const UCHAR *>(srb->SenseInfoBuffer);
    size_t count = bytes ? srb->SenseInfoBufferLength : 0;
    if (count > ZARVO_WIN_SRB_SENSE_LENGTH)
        count = ZARVO_WIN_SRB_SENSE_LENGTH;
    for (size_t i = 0; i < count; i++)
        used += (size_t)snprintf(sense + used, sizeof sense - used, "%02x ", bytes[i]);
    ZarvoLogMessage(ZX_LOG_INFO, " SenseData-%s", sense);
}

// ---- top ------------------------------------------------------------------------------------------

void ZarvoWinCompleteTopRequest(ZarvoDevState *devState, IRP *request)
{
    // The request is back at the location of the device it entered, the top
    // user device's own device; that device's remove lock was held for it
    // since the common dispatch. The bottom dispatch lends the location to
    // the device it sends to, which is another one below a pseudo disk (its
    // path): the location gets its device back before it completes.
    IO_STACK_LOCATION *stack = IoGetCurrentIrpStackLocation(request);
    DEVICE_OBJECT *device = nullptr;
    ZarvoWinZarvoDev *record = devState ? devState->winDev : nullptr;
    if (record) {
        ZarvoPlatformLock(&record->lock);
        device = record->deviceObject;
        ZarvoPlatformUnlock(&record->lock);
    }
    if (!device)
        device = stack->DeviceObject;
    stack->DeviceObject = device;
    IoCompleteRequest(request, IO_NO_INCREMENT);
    ZarvoWinReleaseRemoveLock(&ZarvoWinHeader(device)->removeLock);
}

NTSTATUS ZarvoPlatformCommonDispatch(DEVICE_OBJECT *deviceObject, IRP *request)
{
    ZarvoWinDeviceHeader *header = ZarvoWinHeader(deviceObject);
    if (ZarvoPlatformLogOn(PLATFORM_LOG_ENTRYPOINTS))
        ZarvoLogMessage(ZX_LOG_DEBUG, "ZarvoPlatformCommonDispatch: %s: 0x%x; Irp: %x",
                        ZarvoWinKindName(header->kind), LOG_PTR(deviceObject), LOG_PTR(request));
    NTSTATUS status = ZarvoWinAcquireRemoveLock(&header->removeLock);
    if (!NT_SUCCESS(status))
        return ZarvoWinCompleteRequest(request, status, 0);

    if (header->kind == ZARVO_WIN_KIND_PSDBFDO || header->kind == ZARVO_WIN_KIND_IOCTLPDO) {
        // The control device is its own target: it has no device below.
        if (header->target && header->target != deviceObject) {
            IoSkipCurrentIrpStackLocation(request);
            status = IoCallDriver(header->target, request);
        } else {
            status = request->IoStatus.Status;
            IoCompleteRequest(request, IO_NO_INCREMENT);
        }
        ZarvoWinReleaseRemoveLock(&header->removeLock);
        return status;
    }

    ZarvoWinZarvoDev *record = RecordOf(deviceObject);
    if (!record) {
        if (header->kind == ZARVO_WIN_KIND_PSDPDO)
            status = ZarvoWinCompleteRequest(request, STATUS_DEVICE_NOT_READY, 0);
        else
            status = ZarvoWinPassThru(deviceObject, request);
        ZarvoWinReleaseRemoveLock(&header->removeLock);
        return status;
    }
    ZarvoDevState *devState = record->devState;
    if (!devState) {
        ZarvoWinReleaseRemoveLock(&header->removeLock);
        ZarvoLogMessage(ZX_LOG_INFO, "CommonDispatch: Device(0x%x) has not fully configured yet",
                        LOG_PTR(deviceObject));
        ZarvoLogMessage(ZX_LOG_INFO, "CommonDispatch: Io(0x%x) is failed with status(0x%x)", LOG_PTR(request),
                        (unsigned)STATUS_DEVICE_NOT_READY);
        return ZarvoWinCompleteRequest(request, STATUS_DEVICE_NOT_READY, 0);
    }

    if (zarvoWinParams.FailBackgroundWUT) {
        int32_t background = 0;
        status = ZarvoWinIsBackgroundWut(request, &background);
        if (!NT_SUCCESS(status) || background) {
            ZarvoWinReleaseRemoveLock(&header->removeLock);
            return ZarvoWinCompleteRequest(request, NT_SUCCESS(status) ? STATUS_NOT_IMPLEMENTED : status, 0);
        }
    }

    if (!ZarvoWinIsIrpSync(request)) {
        IoMarkIrpPending(request);
        ZarvoTopDispatch(devState, request);
        return STATUS_PENDING;
    }
    if (KeGetCurrentIrql() <= APC_LEVEL) {
        SyncTopDispatch(devState, request);
        ZarvoWinReleaseRemoveLock(&header->removeLock);
        status = request->IoStatus.Status;
        IoCompleteRequest(request, IO_NO_INCREMENT);
        return status;
    }
    // Synchronous requests wait below; above APC_LEVEL they move to a work
    // item.
    PIO_WORKITEM item = IoAllocateWorkItem(deviceObject);
    if (!item) {
        ZarvoWinReleaseRemoveLock(&header->removeLock);
        return ZarvoWinCompleteRequest(request, STATUS_INSUFFICIENT_RESOURCES, 0);
    }
    request->Tail.Overlay.DriverContext[0] = devState;
    request->Tail.Overlay.DriverContext[1] = item;
    IoMarkIrpPending(request);
    IoQueueWorkItem(item, ZarvoPlatformCommonDispatchWorker, DelayedWorkQueue, request);
    return STATUS_PENDING;
}

void ZarvoPlatformCommonDispatchWorker(DEVICE_OBJECT *deviceObject, PVOID context)
{
    auto *request = static_cast<IRP *>(context);
    auto *devState = static_cast<ZarvoDevState *>(request->Tail.Overlay.DriverContext[0]);
    IoFreeWorkItem(static_cast<PIO_WORKITEM>(request->Tail.Overlay.DriverContext[1]));
    request->Tail.Overlay.DriverContext[0] = nullptr;
    request->Tail.Overlay.DriverContext[1] = nullptr;
    SyncTopDispatch(devState, request);
    if (ZarvoPlatformLogOn(PLATFORM_LOG_IO_ERRORS))
        ZarvoWinLogFailedScsi("CommonDispatch", deviceObject, request);
    ZarvoWinReleaseRemoveLock(&ZarvoWinHeader(deviceObject)->removeLock);
    IoCompleteRequest(request, IO_NO_INCREMENT);
}

// ---- IRP_MJ_SCSI ------------------------------------------------------------------------------------

// Claim, attach and release of a pseudo disk by the class driver above; every
// other SRB goes into the core.
static NTSTATUS PseudoDiskScsi(DEVICE_OBJECT *deviceObject, IRP *request)
{
    auto *ext = static_cast<ZarvoWinPsdExtension *>(deviceObject->DeviceExtension);
    SCSI_REQUEST_BLOCK *srb = IoGetCurrentIrpStackLocation(request)->Parameters.Scsi.Srb;
    if (!srb)
        return ZarvoWinCompleteRequest(request, STATUS_INVALID_PARAMETER, 0);
    NTSTATUS status;
    switch (srb->Function) {
    case SRB_FUNCTION_CLAIM_DEVICE:
        if (!ext->claimed) {
            ext->claimed = 1;
            srb->DataBuffer = deviceObject;
            srb->SrbStatus = SRB_STATUS_SUCCESS;
            status = STATUS_SUCCESS;
        } else {
            srb->SrbStatus = SRB_STATUS_BUSY;
            status = STATUS_DEVICE_BUSY;
        }
        return ZarvoWinCompleteRequest(request, status, 0);
    case SRB_FUNCTION_ATTACH_DEVICE:
        srb->SrbStatus = SRB_STATUS_SUCCESS;
        return ZarvoWinCompleteRequest(request, STATUS_SUCCESS, 0);
    case SRB_FUNCTION_RELEASE_DEVICE:
        if (ext->claimed) {
            ext->claimed = 0;
            srb->SrbStatus = 0;
            status = STATUS_SUCCESS;
        } else {
            srb->SrbStatus = SRB_STATUS_INVALID_REQUEST;
            status = STATUS_INVALID_DEVICE_REQUEST;
        }
        return ZarvoWinCompleteRequest(request, status, 0);
    default:
        return ZarvoPlatformCommonDispatch(deviceObject, request);
    }
}

NTSTATUS ZarvoWinScsi(DEVICE_OBJECT *deviceObject, IRP *request)
{
    ZarvoWinDeviceHeader *header = ZarvoWinHeader(deviceObject);
    switch (header->kind) {
    case ZARVO_WIN_KIND_PSDPDO:
        return PseudoDiskScsi(deviceObject, request);
    case ZARVO_WIN_KIND_NDFIDO:
        return ZarvoPlatformCommonDispatch(deviceObject, request);
    case ZARVO_WIN_KIND_PORTFIDO: {
        NTSTATUS status = ZarvoWinAcquireRemoveLock(&header->removeLock);
        if (!NT_SUCCESS(status))
            return ZarvoWinCompleteRequest(request, status, 0);
        status = ZarvoWinPassThru(deviceObject, request);
        ZarvoWinReleaseRemoveLock(&header->removeLock);
        return status;
    }
    case ZARVO_WIN_KIND_LUNFIDO:
        // A managed LUN takes I/O only through its volume.
        return ZarvoWinCompleteRequest(request, STATUS_INVALID_DEVICE_REQUEST, 0);
    default:
        if (ZarvoPlatformLogOn(PLATFORM_LOG_IO_ERRORS))
            ZarvoLogMessage(ZX_LOG_ERROR, "ZarvoWinScsi: %s: 0x%x; Receives an invalid request(0x%x)",
                            ZarvoWinKindName(header->kind), LOG_PTR(deviceObject), LOG_PTR(request));
        return ZarvoWinCompleteRequest(request, STATUS_INVALID_DEVICE_REQUEST, 0);
    }
}

// ---- bottom ---------------------------------------------------------------------------------------

static bool IsAsync(Pirp *pirp, IRP *request)
{
    return pirp ? pirp->syncSema == nullptr : !ZarvoWinIsIrpSync(request);
}

static SCSI_REQUEST_BLOCK *ScsiSrb(IRP *request)
{
    IO_STACK_LOCATION *stack = IoGetCurrentIrpStackLocation(request);
    return stack->MajorFunction == IRP_MJ_SCSI ? stack->Parameters.Scsi.Srb : nullptr;
}

// Whether a failed SCSI request is logged on the way back: all of them with
// PLATFORM_LOG_IO_ERRORS, the reservation commands with the cluster bit.
static bool LogBottomFailure(IRP *request)
{
    if (ZarvoPlatformLogOn(PLATFORM_LOG_IO_ERRORS))
        return true;
    if (!ZarvoPlatformLogOn(PLATFORM_LOG_CLUSTER_EVENTS))
        return false;
    SCSI_REQUEST_BLOCK *srb = ScsiSrb(request);
    if (!srb)
        return false;
    UCHAR opcode = srb->Cdb[0];
    return opcode == 0x16 || opcode == 0x17 || opcode == 0x5F;
}

// The release of a frozen queue before the completion reaches the core, so
// that the extensions above never see the queue frozen.
static void ReleaseIfFrozen(DEVICE_OBJECT *target, IRP *request, Pirp *pirp)
{
    SCSI_REQUEST_BLOCK *srb = ScsiSrb(request);
    if (srb && (srb->SrbStatus & SRB_STATUS_QUEUE_FROZEN) && pirp) {
        ZarvoWinReleaseQueue(target);
        srb->SrbStatus &= (UCHAR)~SRB_STATUS_QUEUE_FROZEN;
    }
}

void ZarvoPlatformBottomDispatch(ZarvoDevState *devState, IRP *request)
{
    ZarvoWinZarvoDev *record = devState->winDev;
    if (ZarvoPlatformLogOn(PLATFORM_LOG_BOTTOM_EVENTS))
        ZarvoLogMessage(ZX_LOG_DEBUG, "ZarvoPlatformBottomDispatch(): ZarvoDev(0x%x) Irp(0x%x)",
                        LOG_PTR(record), LOG_PTR(request));
    Pirp *pirp = ZarvoPlatformRequestPirp(request);
    bool async = IsAsync(pirp, request);
    if (pirp && pirp->kind != ZARVO_PIRP_KIND_REQUEST) {
        pirp->failed = 0;
        if (async)
            ZarvoBottomIodone(pirp, request, devState);
        return;
    }

    IO_STACK_LOCATION *stack = IoGetCurrentIrpStackLocation(request);
    if (stack->MajorFunction == IRP_MJ_DEVICE_CONTROL &&
        stack->Parameters.DeviceIoControl.IoControlCode == ZARVO_WIN_IOCTL_EXTENSION_HOLDS) {
        auto *answer = static_cast<uint32_t *>(request->AssociatedIrp.SystemBuffer);
        if (answer && stack->Parameters.DeviceIoControl.OutputBufferLength >= sizeof(uint32_t))
            *answer = 0;
        if (pirp) {
            ZarvoSucceedPirp(pirp);
        } else {
            request->IoStatus.Information = stack->Parameters.DeviceIoControl.OutputBufferLength;
            request->IoStatus.Status = STATUS_SUCCESS;
        }
        if (async)
            ZarvoBottomIodone(pirp, request, devState);
        return;
    }

    DEVICE_OBJECT *target = nullptr;
    if (record) {
        ZarvoPlatformLock(&record->lock);
        target = record->deviceObject;
        if (pirp && target && !NT_SUCCESS(ZarvoWinAcquireRemoveLock(&ZarvoWinHeader(target)->removeLock)))
            target = nullptr;
        ZarvoPlatformUnlock(&record->lock);
    }
    if (!target || (!pirp && ZarvoWinKind(target) == ZARVO_WIN_KIND_PSDPDO)) {
        if (pirp && target)
            ZarvoWinReleaseRemoveLock(&ZarvoWinHeader(target)->removeLock);
        ZarvoWinFailIrpEx(request, OXS_STATUS_FAILED);
        if (async)
            ZarvoBottomIodone(pirp, request, devState);
        return;
    }

    DEVICE_OBJECT *lower = ZarvoWinHeader(target)->target;
    stack->DeviceObject = target;
    IoCopyCurrentIrpStackLocationToNext(request);
    if (async) {
        if (pirp && pirp->parent) {
            // A split child: its parent's cancel may abort it while it is below.
            SCSI_REQUEST_BLOCK *srb = ScsiSrb(request);
            if (srb && srb->Function != SRB_FUNCTION_EXECUTE_SCSI)
                srb = nullptr;
            OxavSplitChildSent(pirp, target, srb);
        }
        IoSetCompletionRoutine(request, ZarvoPlatformBottomIodone, pirp, TRUE, TRUE, TRUE);
        IofCallDriver(lower, request);
        return;
    }

    if (stack->MajorFunction == IRP_MJ_SYSTEM_CONTROL && zarvoWinParams.MPIOWmiSupport) {
        // The request is addressed to the device that answers it for the
        // duration of the call.
        ULONG_PTR provider = stack->Parameters.WMI.ProviderId;
        stack->Parameters.WMI.ProviderId = (ULONG_PTR)lower;
        ZarvoWinForwardIrpSync(lower, request);
        stack->Parameters.WMI.ProviderId = provider;
    } else if (pirp && pirp->forCaller) {
        ZarvoWinForwardIrpForCaller(lower, request);
    } else {
        ZarvoWinForwardIrpSync(lower, request);
    }
    ZarvoPlatformSetRequestPirp(request, pirp);
    ReleaseIfFrozen(target, request, pirp);
    if (pirp)
        ZarvoWinReleaseRemoveLock(&ZarvoWinHeader(target)->removeLock);
    if (LogBottomFailure(request))
        ZarvoWinLogFailedScsi("BottomDispatch", target, request);
}

NTSTATUS ZarvoPlatformBottomIodone(DEVICE_OBJECT *deviceObject, IRP *request, PVOID context)
{
    auto *pirp = static_cast<Pirp *>(context);
    if (pirp)
        ZarvoPlatformSetRequestPirp(request, pirp);
    SCSI_REQUEST_BLOCK *srb = ScsiSrb(request);
    int frozen = srb && (srb->SrbStatus & SRB_STATUS_QUEUE_FROZEN) ? 1 : 0;
    if (ZarvoPlatformLogOn(PLATFORM_LOG_BOTTOM_EVENTS))
        ZarvoLogMessage(ZX_LOG_DEBUG, "ZarvoPlatformBottomIodone(): DevObj(0x%x), Irp(0x%x), QueueFrozen(%d)",
                        LOG_PTR(deviceObject), LOG_PTR(request), frozen);
    ReleaseIfFrozen(deviceObject, request, pirp);
    if (ZarvoPlatformLogOn(PLATFORM_LOG_IO_ERRORS))
        ZarvoWinLogFailedScsi("ZarvoPlatformBottomIodone", deviceObject, request);
    ZarvoWinZarvoDev *record = RecordOf(deviceObject);
    ZarvoDevState *devState = record ? record->devState : nullptr;
    if (pirp) {
        if (pirp->parent)
            OxavSplitChildBack(pirp);
        ZarvoWinReleaseRemoveLock(&ZarvoWinHeader(deviceObject)->removeLock);
        ZarvoBottomIodone(pirp, request, devState);
    } else {
        if (request->PendingReturned)
            IoMarkIrpPending(request);
        ZarvoBottomIodone(nullptr, request, devState);
    }
    return STATUS_MORE_PROCESSING_REQUIRED;
}
