// Requests to an MPIO disk: categorize, the chosen path, set completion, the
// request sent down the path's stack, and on failure interpret error and
// (when the DSM says so) get path again after the interval. Requests wait in
// arrival order while the DSM throttles the disk or the disk has no path.
#include <cstring>

#include "mpio_private.h"

namespace
{

// The request this thread is handing to its DSM. The DSM asks for its
// context of that request (DsmGetContextFromSrb) from within the call, and
// the answer is in the request itself: no other disk is looked at and no
// lock is taken. An SRB belongs to one request at a time.
thread_local const MpioRequest *handedToDsm;

// Marks req as handed to the DSM for the lifetime of the object.
class HandToDsm
{
public:
    explicit HandToDsm(const MpioRequest *req) : previous_(handedToDsm) { handedToDsm = req; }
    ~HandToDsm() { handedToDsm = previous_; }
    HandToDsm(const HandToDsm &) = delete;
    HandToDsm &operator=(const HandToDsm &) = delete;

private:
    const MpioRequest *previous_;
};

VOID Reroute(MpioRequest *req);
VOID Failed(MpioRequest *req, PVOID dsmId, NTSTATUS status);

bool MustWait(MpioDisk *disk)
{
    return MpioMustWait(disk);
}

VOID Route(MpioRequest *req);

// READ and WRITE (6, 10, 12, 16): the requests a DSM balances. They go
// straight to get path; every other request is categorized first.
bool IsReadWrite(const SCSI_REQUEST_BLOCK *srb)
{
    if (srb == nullptr || srb->Function != SRB_FUNCTION_EXECUTE_SCSI || srb->CdbLength == 0)
        return false;
    switch (srb->Cdb[0]) {
    case 0x08:
    case 0x0A:
    case 0x28:
    case 0x2A:
    case 0xA8:
    case 0xAA:
    case 0x88:
    case 0x8A:
        return true;
    default:
        return false;
    }
}

struct QueueRelease {
    SCSI_REQUEST_BLOCK Srb;
    MpioDisk *Disk;
    MpioPath *Path;
};

NTSTATUS ReleaseDone(PDEVICE_OBJECT, PIRP irp, PVOID context)
{
    auto *release = static_cast<QueueRelease *>(context);
    MpioDisk *disk = release->Disk;
    MpioPath *path = release->Path;
    IoFreeIrp(irp);
    ExFreePoolWithTag(release, MPIO_TAG);
    KIRQL irql;
    KeAcquireSpinLock(&disk->Lock, &irql);
    if (--path->Outstanding == 0 && path->DrainWanted)
        KeSetEvent(&path->Drained, IO_NO_INCREMENT, FALSE);
    KeReleaseSpinLock(&disk->Lock, irql);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// An attempt froze the path's queue. The disk above sees one queue, which a
// path's error must not stop, so MPIO releases the path's queue itself
// (asynchronously: completions run at DISPATCH_LEVEL). The path counts the
// release as outstanding, so it stays until the release is back.
VOID ReleasePathQueue(MpioDisk *disk, MpioPath *path)
{
    auto *release =
        static_cast<QueueRelease *>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(QueueRelease), MPIO_TAG));
    PIRP irp = release != nullptr ? IoAllocateIrp(path->Target->StackSize, FALSE) : nullptr;
    if (irp == nullptr) {
        if (release != nullptr)
            ExFreePoolWithTag(release, MPIO_TAG);
        return; // the next error on the path tries again
    }
    std::memset(release, 0, sizeof *release);
    release->Disk = disk;
    release->Path = path;
    release->Srb.Length = sizeof release->Srb;
    release->Srb.Function = SRB_FUNCTION_RELEASE_QUEUE;
    release->Srb.PathId = path->Address.PathId;
    release->Srb.TargetId = path->Address.TargetId;
    release->Srb.Lun = path->Address.Lun;
    release->Srb.OriginalRequest = irp;
    KIRQL irql;
    KeAcquireSpinLock(&disk->Lock, &irql);
    path->Outstanding++;
    KeReleaseSpinLock(&disk->Lock, irql);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_SCSI;
    next->Parameters.Scsi.Srb = &release->Srb;
    next->DeviceObject = path->Target;
    IoSetCompletionRoutine(irp, ReleaseDone, release, TRUE, TRUE, TRUE);
    IoCallDriver(path->Target, irp);
}

VOID FreeRequest(MpioRequest *req)
{
    if (req->Child != nullptr)
        IoFreeIrp(req->Child);
    ExFreePoolWithTag(req, MPIO_TAG);
}

// A record the disk kept for its next request, zeroed up to its attempt's
// SRB (which each attempt writes before it reads it); NULL when it kept none.
// The caller holds the disk's lock.
MpioRequest *TakeKeptRequest(MpioDisk *disk)
{
    if (IsListEmpty(&disk->FreeRequests))
        return nullptr;
    auto *req = CONTAINING_RECORD(RemoveHeadList(&disk->FreeRequests), MpioRequest, Link);
    disk->FreeCount--;
    // Field by field: the link is written when the record joins a list, and
    // the disk and IRP by the caller.
    req->Srb = nullptr;
    req->OriginalLength = 0;
    req->OriginalSenseLength = 0;
    req->Path = nullptr;
    req->Completion.DsmCompletionRoutine = nullptr;
    req->Completion.DsmContext = nullptr;
    req->CompletionSet = FALSE;
    req->Routed = FALSE;
    req->CountedRetries = 0;
    req->UncountedRetries = 0;
    req->RetryInterval = 0;
    req->Work = nullptr;
    return req;
}

// A new zeroed record without a path IRP; NULL when memory is short.
MpioRequest *AllocateRequest()
{
    auto *req =
        static_cast<MpioRequest *>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(MpioRequest), MPIO_TAG));
    if (req != nullptr)
        std::memset(req, 0, sizeof *req);
    return req;
}

// A record for a new request, the disk's kept one or a new one, returned
// with the disk's lock held at `irql`; NULL, with the lock not held, when
// memory is short.
MpioRequest *TakeRequestLocked(MpioDisk *disk, KIRQL *irql)
{
    KeAcquireSpinLock(&disk->Lock, irql);
    MpioRequest *req = TakeKeptRequest(disk);
    if (req != nullptr)
        return req;
    KeReleaseSpinLock(&disk->Lock, *irql);
    req = AllocateRequest();
    if (req != nullptr)
        KeAcquireSpinLock(&disk->Lock, irql);
    return req;
}

// Counts an attempt out of the path it was sent on; the caller holds the
// disk's lock.
VOID PathOut(MpioPath *path)
{
    if (--path->Outstanding == 0 && path->DrainWanted)
        KeSetEvent(&path->Drained, IO_NO_INCREMENT, FALSE);
}

// Completes the request to its sender. `sentOn`, when given, is the path its
// attempt came back from, counted out in the section that takes the request
// off the disk.
VOID Complete(MpioRequest *req, PVOID dsmId, MpioPath *sentOn = nullptr)
{
    MpioDisk *disk = req->Disk;
    if (req->CompletionSet && req->Completion.DsmCompletionRoutine != nullptr)
        req->Completion.DsmCompletionRoutine(dsmId, req->Irp, req->Srb, req->Completion.DsmContext);
    if (req->Srb != nullptr && req->Srb->SrbStatus == SRB_STATUS_PENDING)
        req->Srb->SrbStatus = NT_SUCCESS(req->Irp->IoStatus.Status) ? SRB_STATUS_SUCCESS : SRB_STATUS_ERROR;
    // The path's queue was released when the attempt came back.
    if (req->Srb != nullptr)
        req->Srb->SrbStatus &= static_cast<UCHAR>(~SRB_STATUS_QUEUE_FROZEN);
    PIRP irp = req->Irp;
    if (req->Work != nullptr)
        IoFreeWorkItem(req->Work);
    // Once off the disk's lists the disk may go (its removal waits for
    // InFlight to empty): the record is kept or freed in the same section.
    KIRQL irql;
    KeAcquireSpinLock(&disk->Lock, &irql);
    if (sentOn != nullptr)
        PathOut(sentOn);
    RemoveEntryList(&req->Link);
    bool keep = disk->State != MpioDiskRemoved && disk->FreeCount < MPIO_REQUEST_CACHE;
    if (keep) {
        InsertHeadList(&disk->FreeRequests, &req->Link);
        disk->FreeCount++;
    }
    KeReleaseSpinLock(&disk->Lock, irql);
    if (!keep)
        FreeRequest(req);
    IoCompleteRequest(irp, IO_NO_INCREMENT);
}

VOID FailNow(MpioRequest *req, NTSTATUS status, UCHAR srbStatus)
{
    req->Irp->IoStatus.Status = status;
    req->Irp->IoStatus.Information = 0;
    if (req->Srb != nullptr && SRB_STATUS(req->Srb->SrbStatus) == SRB_STATUS_PENDING)
        req->Srb->SrbStatus = srbStatus;
    Complete(req, req->Path != nullptr ? req->Path->DsmId : nullptr);
}

VOID Done(MpioDisk *disk, MpioPath *path)
{
    KIRQL irql;
    KeAcquireSpinLock(&disk->Lock, &irql);
    PathOut(path);
    KeReleaseSpinLock(&disk->Lock, irql);
}

NTSTATUS PathDone(PDEVICE_OBJECT, PIRP child, PVOID context)
{
    auto *req = static_cast<MpioRequest *>(context);
    MpioDisk *disk = req->Disk;
    NTSTATUS status = child->IoStatus.Status;
    req->Irp->IoStatus.Status = status;
    req->Irp->IoStatus.Information = child->IoStatus.Information;
    if (req->Srb != nullptr) {
        req->Srb->SrbStatus = req->Attempt.SrbStatus;
        req->Srb->ScsiStatus = req->Attempt.ScsiStatus;
        req->Srb->DataTransferLength = req->Attempt.DataTransferLength;
        req->Srb->SenseInfoBufferLength = req->Attempt.SenseInfoBufferLength;
        req->Srb->InternalStatus = req->Attempt.InternalStatus;
    }
    // The IRP stays with the request for its next attempt.
    child->MdlAddress = nullptr;
    MpioPath *path = req->Path;
    PVOID dsmId = path->DsmId;
    if (req->Srb != nullptr && (req->Attempt.SrbStatus & SRB_STATUS_QUEUE_FROZEN))
        ReleasePathQueue(disk, path);
    bool ok =
        NT_SUCCESS(status) && (req->Srb == nullptr || SRB_STATUS(req->Srb->SrbStatus) == SRB_STATUS_SUCCESS);
    // The path stays until Outstanding drops (departure waits for it), so a
    // fatal error is judged before that; afterwards it is not touched again.
    if (ok) {
        req->Path = nullptr;
        Complete(req, dsmId, path);
    } else {
        Failed(req, dsmId, NT_SUCCESS(status) ? STATUS_IO_DEVICE_ERROR : status);
    }
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// The locked half of sending a request down the path the DSM chose: the
// path, counted outstanding, when it is in use; else NULL, and in *chosen the
// chosen path when it is out of use (else another present one), counted
// outstanding while the DSM is given the request's completion. The caller
// holds the disk's lock.
MpioPath *ClaimPath(MpioRequest *req, PVOID pathId, MpioPath **chosen)
{
    MpioDisk *disk = req->Disk;
    MpioPath *path = MpioFindPath(disk, pathId);
    *chosen = nullptr;
    if (path != nullptr) {
        path->Outstanding++;
        path->Sent++;
        __atomic_store_n(&disk->CurrentPath, pathId, __ATOMIC_RELAXED);
    } else if (req->Srb != nullptr && !req->CompletionSet) {
        for (ULONG p = 0; p < disk->PathCount; p++) {
            MpioPath *other = disk->Paths[p];
            if (!other->Removing && (*chosen == nullptr || other->PathId == pathId))
                *chosen = other;
        }
        if (*chosen != nullptr)
            (*chosen)->Outstanding++;
    }
    return path;
}

// Sends the request on once ClaimPath answered path and chosen.
VOID SendClaimed(MpioRequest *req, MpioPath *path, MpioPath *chosen)
{
    MpioDisk *disk = req->Disk;
    MpioDsm *dsm = disk->Dsm;
    if (path == nullptr) {
        // The path went out of use since the DSM chose it: ask again. The DSM
        // may have made its context of the request with the choice; it gets
        // to give it now, so that get path finds it again and the completion
        // routine releases it.
        if (chosen != nullptr) {
            DSM_COMPLETION_INFO info{};
            HandToDsm handed(req);
            dsm->Init.DsmSetCompletion(dsm->Init.DsmContext, chosen->DsmId, req->Irp, req->Srb, &info);
            if (info.DsmCompletionRoutine != nullptr) {
                req->Completion = info;
                req->CompletionSet = TRUE;
            }
            Done(disk, chosen);
        }
        if (++req->UncountedRetries > MPIO_MAX_UNCOUNTED_RETRIES) {
            FailNow(req, STATUS_DEVICE_NOT_CONNECTED, SRB_STATUS_NO_DEVICE);
            return;
        }
        Reroute(req);
        return;
    }
    req->Path = path;
    if (!req->CompletionSet) {
        // The first completion the DSM gives lands in the record itself (it
        // is zeroed: MPIO answers no context for the request meanwhile).
        HandToDsm handed(req);
        dsm->Init.DsmSetCompletion(dsm->Init.DsmContext, path->DsmId, req->Irp, req->Srb, &req->Completion);
        req->CompletionSet = req->Completion.DsmCompletionRoutine != nullptr;
        if (!req->CompletionSet)
            req->Completion = {};
    } else {
        DSM_COMPLETION_INFO info{};
        {
            HandToDsm handed(req);
            dsm->Init.DsmSetCompletion(dsm->Init.DsmContext, path->DsmId, req->Irp, req->Srb, &info);
        }
        if (info.DsmCompletionRoutine != nullptr)
            req->Completion = info;
    }
    PIRP child = req->Child;
    if (child != nullptr && child->StackCount >= path->Target->StackSize) {
        IoReuseIrp(child, STATUS_SUCCESS);
    } else {
        if (child != nullptr)
            IoFreeIrp(child);
        child = req->Child = IoAllocateIrp(path->Target->StackSize, FALSE);
    }
    if (child == nullptr) {
        PVOID dsmId = path->DsmId;
        req->Path = nullptr;
        Done(disk, path);
        Failed(req, dsmId, STATUS_INSUFFICIENT_RESOURCES);
        return;
    }
    PIO_STACK_LOCATION current = IoGetCurrentIrpStackLocation(req->Irp);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(child);
    child->MdlAddress = req->Irp->MdlAddress;
    if (req->Srb != nullptr) {
        req->Attempt = *req->Srb;
        req->Attempt.DataTransferLength = req->OriginalLength;
        req->Attempt.SenseInfoBufferLength = req->OriginalSenseLength;
        req->Attempt.SrbStatus = SRB_STATUS_PENDING;
        req->Attempt.ScsiStatus = 0;
        req->Attempt.PathId = path->Address.PathId;
        req->Attempt.TargetId = path->Address.TargetId;
        req->Attempt.Lun = path->Address.Lun;
        req->Attempt.OriginalRequest = child;
        next->MajorFunction = IRP_MJ_SCSI;
        next->Parameters.Scsi.Srb = &req->Attempt;
    } else {
        *next = *current;
        next->Control = 0;
        next->CompletionRoutine = nullptr;
        next->Context = nullptr;
        child->AssociatedIrp.SystemBuffer = req->Irp->AssociatedIrp.SystemBuffer;
        child->UserBuffer = req->Irp->UserBuffer;
        ULONG code = current->Parameters.DeviceIoControl.IoControlCode;
        // A pass-through to a named path goes down as the ordinary SCSI
        // pass-through the path's port understands: the block starts with it.
        if (current->MajorFunction == IRP_MJ_DEVICE_CONTROL && code == IOCTL_MPIO_PASS_THROUGH_PATH)
            next->Parameters.DeviceIoControl.IoControlCode = IOCTL_SCSI_PASS_THROUGH;
        else if (current->MajorFunction == IRP_MJ_DEVICE_CONTROL &&
                 code == IOCTL_MPIO_PASS_THROUGH_PATH_DIRECT)
            next->Parameters.DeviceIoControl.IoControlCode = IOCTL_SCSI_PASS_THROUGH_DIRECT;
    }
    next->DeviceObject = path->Target;
    IoSetCompletionRoutine(child, PathDone, req, TRUE, TRUE, TRUE);
    IoCallDriver(path->Target, child);
}

// Sends the request down the path the DSM chose.
VOID Send(MpioRequest *req, PVOID pathId)
{
    MpioDisk *disk = req->Disk;
    KIRQL irql;
    KeAcquireSpinLock(&disk->Lock, &irql);
    MpioPath *chosen;
    MpioPath *path = ClaimPath(req, pathId, &chosen);
    KeReleaseSpinLock(&disk->Lock, irql);
    SendClaimed(req, path, chosen);
}

VOID RerouteWorker(PDEVICE_OBJECT, PVOID context)
{
    auto *req = static_cast<MpioRequest *>(context);
    if (req->RetryInterval > 0) {
        LARGE_INTEGER wait;
        wait.QuadPart = -static_cast<LONGLONG>(req->RetryInterval) * 10000000;
        KeDelayExecutionThread(KernelMode, FALSE, &wait);
    }
    Reroute(req);
}

// The DSM judges a failure; a retry runs on a worker after the interval.
VOID Failed(MpioRequest *req, PVOID dsmId, NTSTATUS status)
{
    MpioDsm *dsm = req->Disk->Dsm;
    BOOLEAN retry = FALSE;
    ULONG interval = 0;
    if (dsmId == nullptr) {
        KIRQL irql;
        KeAcquireSpinLock(&req->Disk->Lock, &irql);
        if (req->Disk->PathCount > 0)
            dsmId = req->Disk->Paths[0]->DsmId;
        KeReleaseSpinLock(&req->Disk->Lock, irql);
    }
    ULONG mask;
    {
        HandToDsm handed(req);
        mask = dsm->Init.DsmInterpretError(dsm->Init.DsmContext, dsmId, req->Srb, &status, &retry, &interval);
    }
    req->Irp->IoStatus.Status = status;
    // Only an attempt that went down a path can fail that path.
    if (MpioPath *path = req->Path) {
        if (mask & DSM_FATAL_ERROR)
            MpioFailPath(req->Disk, path, mask);
        req->Path = nullptr;
        Done(req->Disk, path);
    }
    if (retry) {
        if (mask & DSM_RETRY_DONT_COUNT)
            retry = ++req->UncountedRetries <= MPIO_MAX_UNCOUNTED_RETRIES;
        else
            retry = ++req->CountedRetries <= MPIO_MAX_COUNTED_RETRIES;
    }
    if (!retry) {
        if (NT_SUCCESS(status))
            req->Irp->IoStatus.Status = status = STATUS_IO_DEVICE_ERROR;
        Complete(req, dsmId);
        return;
    }
    req->RetryInterval = interval;
    if (req->Work == nullptr)
        req->Work = IoAllocateWorkItem(req->Disk->Device);
    if (req->Work == nullptr) {
        Complete(req, dsmId);
        return;
    }
    IoQueueWorkItem(req->Work, RerouteWorker, DelayedWorkQueue, req);
}

// Asks the DSM for a path for a request with an SRB, given the disk's usable
// paths and current path as they were under its lock, and sends it there.
VOID GetPath(MpioRequest *req, MpioIds *ids, PVOID current)
{
    MpioDsm *dsm = req->Disk->Dsm;
    req->Srb->SrbStatus = SRB_STATUS_PENDING;
    req->Srb->ScsiStatus = 0;
    NTSTATUS status = STATUS_SUCCESS;
    PVOID pathId;
    {
        HandToDsm handed(req);
        pathId = dsm->Init.DsmLBGetPath(dsm->Init.DsmContext, req->Srb, MpioDsmIds(ids), current, &status);
    }
    if (pathId != nullptr)
        Send(req, pathId);
    else
        Failed(req, nullptr, NT_SUCCESS(status) ? STATUS_DEVICE_NOT_CONNECTED : status);
}

// Ask the DSM for a path again (the DSM finds its context of the request
// through DsmGetContextFromSrb). Get path names the request by its SRB, so a
// request without one (a device control) is categorized again instead.
VOID Reroute(MpioRequest *req)
{
    MpioDisk *disk = req->Disk;
    KIRQL irql;
    KeAcquireSpinLock(&disk->Lock, &irql);
    if (disk->State == MpioDiskRemoved || MpioNoPathExpired(disk)) {
        KeReleaseSpinLock(&disk->Lock, irql);
        FailNow(req, STATUS_DEVICE_NOT_CONNECTED, SRB_STATUS_NO_DEVICE);
        return;
    }
    if (MustWait(disk)) {
        RemoveEntryList(&req->Link);
        InsertTailList(&disk->Waiting, &req->Link);
        KeReleaseSpinLock(&disk->Lock, irql);
        return;
    }
    if (req->Srb == nullptr) {
        KeReleaseSpinLock(&disk->Lock, irql);
        Route(req);
        return;
    }
    MpioIds ids;
    MpioFillIds(disk, &ids);
    PVOID current = MpioCurrentPath(disk);
    KeReleaseSpinLock(&disk->Lock, irql);
    GetPath(req, &ids, current);
}

VOID RouteWorker(PDEVICE_OBJECT, PVOID context)
{
    Route(static_cast<MpioRequest *>(context));
}

// The first routing of a request: a read or write asks for a path at once;
// any other request is offered for broadcast (bus resets), then categorized.
VOID Route(MpioRequest *req)
{
    MpioDisk *disk = req->Disk;
    MpioDsm *dsm = disk->Dsm;
    if (IsReadWrite(req->Srb)) {
        req->Routed = TRUE;
        Reroute(req);
        return;
    }
    // A DSM executes what it keeps (and a broadcast) at PASSIVE_LEVEL and MPIO
    // waits for it: a request that arrives above, from a completion or a DPC,
    // is routed from a worker.
    if (KeGetCurrentIrql() > PASSIVE_LEVEL) {
        if (req->Work == nullptr)
            req->Work = IoAllocateWorkItem(disk->Device);
        if (req->Work == nullptr) {
            FailNow(req, STATUS_INSUFFICIENT_RESOURCES, SRB_STATUS_ERROR);
            return;
        }
        IoQueueWorkItem(req->Work, RouteWorker, DelayedWorkQueue, req);
        return;
    }
    req->Routed = TRUE;
    KIRQL irql;
    KeAcquireSpinLock(&disk->Lock, &irql);
    MpioIds idList;
    MpioFillIds(disk, &idList);
    PDSM_IDS ids = MpioDsmIds(&idList);
    PVOID current = MpioCurrentPath(disk);
    KeReleaseSpinLock(&disk->Lock, irql);
    KEVENT event;
    if (req->Srb != nullptr && req->Srb->Function == SRB_FUNCTION_RESET_BUS) {
        // A DSM that does not broadcast answers STATUS_INVALID_DEVICE_REQUEST;
        // the reset then takes the ordinary road.
        KeInitializeEvent(&event, NotificationEvent, FALSE);
        NTSTATUS status = dsm->Init.DsmBroadcastSrb(dsm->Init.DsmContext, ids, req->Irp, req->Srb, &event);
        if (status == STATUS_PENDING) {
            KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
            status = req->Irp->IoStatus.Status;
        }
        if (status != STATUS_INVALID_DEVICE_REQUEST) {
            req->Irp->IoStatus.Status = status;
            Complete(req, nullptr);
            return;
        }
        req->Srb->SrbStatus = SRB_STATUS_PENDING;
    }
    PVOID pathId = nullptr;
    NTSTATUS status = STATUS_SUCCESS;
    ULONG result;
    {
        HandToDsm handed(req);
        result = dsm->Init.DsmCategorizeRequest(dsm->Init.DsmContext, ids, req->Irp, req->Srb, current,
                                                &pathId, &status);
    }
    if (result == DSM_PATH_SET && pathId != nullptr) {
        Send(req, pathId);
        return;
    }
    if (result == DSM_WILL_HANDLE) {
        KeInitializeEvent(&event, NotificationEvent, FALSE);
        status = dsm->Init.DsmSrbDeviceControl(dsm->Init.DsmContext, ids, req->Irp, req->Srb, &event);
        if (status == STATUS_PENDING) {
            KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
            status = req->Irp->IoStatus.Status;
        }
        req->Irp->IoStatus.Status = status;
        Complete(req, nullptr);
        return;
    }
    if (NT_SUCCESS(status))
        status = STATUS_DEVICE_NOT_CONNECTED;
    FailNow(req, status, SRB_STATUS_NO_DEVICE);
}

// Runs a request that passed the waiting checks.
VOID Go(MpioRequest *req, bool started)
{
    if (started)
        Reroute(req);
    else
        Route(req);
}

// Drains Disk->Waiting in order. Only one drainer runs per disk.
VOID DrainWorker(PVOID context)
{
    auto *disk = static_cast<MpioDisk *>(context);
    for (;;) {
        KIRQL irql;
        KeAcquireSpinLock(&disk->Lock, &irql);
        if (IsListEmpty(&disk->Waiting) || MustWait(disk) || disk->State == MpioDiskRemoved) {
            disk->Draining = FALSE;
            KeReleaseSpinLock(&disk->Lock, irql);
            break;
        }
        PLIST_ENTRY entry = RemoveHeadList(&disk->Waiting);
        InsertTailList(&disk->InFlight, entry);
        KeReleaseSpinLock(&disk->Lock, irql);
        MpioRequest *req = CONTAINING_RECORD(entry, MpioRequest, Link);
        Go(req, req->Routed);
    }
}

// Copies the disk's usable paths, and its current path as MpioCurrentPath
// would answer it, without the disk's lock; false when they were being
// rebuilt meanwhile or no path is usable.
bool CopyUsablePaths(MpioDisk *disk, MpioIds *ids, PVOID *current)
{
    ULONG version = __atomic_load_n(&disk->PathsVersion, __ATOMIC_ACQUIRE);
    if (version & 1)
        return false;
    ULONG n = __atomic_load_n(&disk->UsableIds.Count, __ATOMIC_RELAXED);
    if (n == 0 || n > MPIO_MAX_PATHS)
        return false;
    PVOID last = __atomic_load_n(&disk->CurrentPath, __ATOMIC_RELAXED);
    PVOID first = nullptr;
    bool lastUsable = false;
    for (ULONG p = 0; p < n; p++) {
        ids->IdList[p] = __atomic_load_n(&disk->UsableIds.IdList[p], __ATOMIC_RELAXED);
        PVOID pathId = __atomic_load_n(&disk->Usable[p].PathId, __ATOMIC_RELAXED);
        if (p == 0)
            first = pathId;
        lastUsable = lastUsable || pathId == last;
    }
    __atomic_thread_fence(__ATOMIC_ACQUIRE);
    if (__atomic_load_n(&disk->PathsVersion, __ATOMIC_RELAXED) != version)
        return false;
    ids->Count = n;
    ids->Reserved = 0;
    *current = lastUsable ? last : first;
    return true;
}

// A read or write of a disk in its steady state (not throttled, a usable
// path, no request waiting and no drain running, live, a kept record) asks
// the DSM for its path before it takes the disk's lock, and then takes the
// lock once, for its record and its path. The paths are copied whole without
// the lock and the state is read as it stands, in the order in which a
// throttle's or a missing path's end makes it steady again (the throttle or
// the usable paths first, then the waiting requests, then the drain that
// sends them), so that a request never sees a disk steady while requests held
// before it are still to be sent: one that found the disk steady counts as
// arrived before whatever changed the disk since, as one that passed the
// checks under the lock a moment earlier does. False, with nothing done, when
// the disk is not steady.
bool SendSteady(MpioDisk *disk, PIRP irp, PSCSI_REQUEST_BLOCK srb)
{
    if (__atomic_load_n(&disk->Throttle, __ATOMIC_ACQUIRE) != 0)
        return false;
    MpioIds ids;
    PVOID current;
    // Counted in while the copy is in use (MpioWaitSteadySenders).
    LONG *inside = &disk->SteadyInside[__atomic_load_n(&disk->SteadyEpoch, __ATOMIC_SEQ_CST) & 1];
    __atomic_fetch_add(inside, 1, __ATOMIC_SEQ_CST);
    if (!CopyUsablePaths(disk, &ids, &current) ||
        __atomic_load_n(&disk->Waiting.Flink, __ATOMIC_ACQUIRE) != &disk->Waiting ||
        __atomic_load_n(&disk->Draining, __ATOMIC_ACQUIRE) ||
        __atomic_load_n(&disk->State, __ATOMIC_ACQUIRE) != MpioDiskLive ||
        __atomic_load_n(&disk->NoPathExpired, __ATOMIC_ACQUIRE) ||
        __atomic_load_n(&disk->FreeRequests.Flink, __ATOMIC_ACQUIRE) == &disk->FreeRequests) {
        __atomic_fetch_sub(inside, 1, __ATOMIC_RELEASE);
        return false;
    }
    IoMarkIrpPending(irp);
    ULONG length = srb->DataTransferLength;
    UCHAR senseLength = srb->SenseInfoBufferLength;
    srb->SrbStatus = SRB_STATUS_PENDING;
    srb->ScsiStatus = 0;
    // The request has no record yet: what the DSM asks of it meanwhile (its
    // context, of which it has none yet) is answered from this one.
    MpioRequest asked;
    asked.Srb = srb;
    asked.CompletionSet = FALSE;
    MpioDsm *dsm = disk->Dsm;
    NTSTATUS status = STATUS_SUCCESS;
    PVOID pathId;
    {
        HandToDsm handed(&asked);
        pathId = dsm->Init.DsmLBGetPath(dsm->Init.DsmContext, srb, MpioDsmIds(&ids), current, &status);
    }
    __atomic_fetch_sub(inside, 1, __ATOMIC_RELEASE);
    // Another request may have taken the kept record meanwhile.
    KIRQL irql;
    MpioRequest *req = TakeRequestLocked(disk, &irql);
    if (req == nullptr) {
        srb->SrbStatus = SRB_STATUS_ERROR;
        MpioCompleteWith(irp, STATUS_INSUFFICIENT_RESOURCES);
        return true;
    }
    req->Disk = disk;
    req->Irp = irp;
    req->Srb = srb;
    req->OriginalLength = length;
    req->OriginalSenseLength = senseLength;
    req->Routed = TRUE;
    InsertTailList(&disk->InFlight, &req->Link);
    if (pathId == nullptr) {
        MpioCurrentPath(disk);
        KeReleaseSpinLock(&disk->Lock, irql);
        Failed(req, nullptr, NT_SUCCESS(status) ? STATUS_DEVICE_NOT_CONNECTED : status);
        return true;
    }
    MpioPath *chosen;
    MpioPath *path = ClaimPath(req, pathId, &chosen);
    KeReleaseSpinLock(&disk->Lock, irql);
    SendClaimed(req, path, chosen);
    return true;
}

} // namespace

VOID MpioResumeWaiting(MpioDisk *disk)
{
    KIRQL irql;
    KeAcquireSpinLock(&disk->Lock, &irql);
    bool running = disk->Draining;
    disk->Draining = TRUE;
    KeReleaseSpinLock(&disk->Lock, irql);
    if (running)
        return; // the running drainer sees what was added
    if (!MpioQueueWorker(disk->Device, DrainWorker, disk)) {
        // Out of memory: the requests stay queued until the next resume or
        // path arrival retries the drain.
        KeAcquireSpinLock(&disk->Lock, &irql);
        disk->Draining = FALSE;
        KeReleaseSpinLock(&disk->Lock, irql);
    }
}

VOID MpioFailWaiting(MpioDisk *disk, NTSTATUS status)
{
    for (;;) {
        KIRQL irql;
        KeAcquireSpinLock(&disk->Lock, &irql);
        if (IsListEmpty(&disk->Waiting)) {
            KeReleaseSpinLock(&disk->Lock, irql);
            return;
        }
        PLIST_ENTRY entry = RemoveHeadList(&disk->Waiting);
        InsertTailList(&disk->InFlight, entry);
        KeReleaseSpinLock(&disk->Lock, irql);
        FailNow(CONTAINING_RECORD(entry, MpioRequest, Link), status, SRB_STATUS_NO_DEVICE);
    }
}

PVOID MpioContextOfSrb(PSCSI_REQUEST_BLOCK srb)
{
    if (srb == nullptr)
        return nullptr;
    if (const MpioRequest *req = handedToDsm; req != nullptr && req->Srb == srb)
        return req->CompletionSet ? req->Completion.DsmContext : nullptr;
    // A DSM asking from elsewhere (its own thread or timer): look through
    // every disk's requests.
    for (ULONG i = 0; i < MPIO_MAX_DISKS; i++) {
        MpioDisk *disk = mpioDisks[i];
        if (disk == nullptr)
            continue;
        PVOID found = nullptr;
        KIRQL irql;
        KeAcquireSpinLock(&disk->Lock, &irql);
        LIST_ENTRY *lists[] = {&disk->InFlight, &disk->Waiting};
        for (LIST_ENTRY *head : lists)
            for (PLIST_ENTRY e = head->Flink; e != head && found == nullptr; e = e->Flink) {
                MpioRequest *req = CONTAINING_RECORD(e, MpioRequest, Link);
                if (req->Srb == srb && req->CompletionSet)
                    found = req->Completion.DsmContext;
            }
        KeReleaseSpinLock(&disk->Lock, irql);
        if (found != nullptr)
            return found;
    }
    return nullptr;
}

NTSTATUS MpioDiskDispatch(MpioDisk *disk, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    switch (stack->MajorFunction) {
    case IRP_MJ_CREATE:
    case IRP_MJ_CLOSE:
    case IRP_MJ_CLEANUP:
        return MpioCompleteWith(irp, STATUS_SUCCESS);
    case IRP_MJ_SYSTEM_CONTROL:
        return MpioDiskSystemControl(disk, irp);
    case IRP_MJ_PNP:
        return MpioDiskPnp(disk, irp);
    case IRP_MJ_POWER:
        return MpioDiskPower(disk, irp);
    case IRP_MJ_DEVICE_CONTROL:
        if (stack->Parameters.DeviceIoControl.IoControlCode == IOCTL_SCSI_GET_ADDRESS) {
            NTSTATUS status = STATUS_BUFFER_TOO_SMALL;
            irp->IoStatus.Information = 0;
            if (stack->Parameters.DeviceIoControl.OutputBufferLength >= sizeof(SCSI_ADDRESS)) {
                auto *address = static_cast<PSCSI_ADDRESS>(irp->AssociatedIrp.SystemBuffer);
                address->Length = sizeof(SCSI_ADDRESS);
                address->PortNumber = static_cast<UCHAR>(MPIO_ADAPTER_PORT_NUMBER);
                address->PathId = 0;
                address->TargetId = static_cast<UCHAR>(disk->Index >> 8);
                address->Lun = static_cast<UCHAR>(disk->Index);
                irp->IoStatus.Information = sizeof(SCSI_ADDRESS);
                status = STATUS_SUCCESS;
            }
            irp->IoStatus.Status = status;
            IoCompleteRequest(irp, IO_NO_INCREMENT);
            return status;
        }
        break;
    case IRP_MJ_SCSI: {
        // The disk's own queue and claim: MPIO owns its paths' queues and
        // claims, so these are answered here, never sent down one path.
        PSCSI_REQUEST_BLOCK srb = stack->Parameters.Scsi.Srb;
        if (srb == nullptr) {
            return MpioCompleteWith(irp, STATUS_INVALID_PARAMETER);
        }
        if (srb->Function == SRB_FUNCTION_CLAIM_DEVICE || srb->Function == SRB_FUNCTION_RELEASE_DEVICE ||
            srb->Function == SRB_FUNCTION_RELEASE_QUEUE || srb->Function == SRB_FUNCTION_FLUSH_QUEUE) {
            if (srb->Function == SRB_FUNCTION_CLAIM_DEVICE)
                srb->DataBuffer = disk->Device;
            srb->SrbStatus = SRB_STATUS_SUCCESS;
            return MpioCompleteWith(irp, STATUS_SUCCESS);
        }
        if (IsReadWrite(srb) && SendSteady(disk, irp, srb))
            return STATUS_PENDING;
        break;
    }
    case IRP_MJ_READ:
    case IRP_MJ_WRITE:
    case IRP_MJ_FLUSH_BUFFERS:
        break;
    default:
        return MpioCompleteWith(irp, STATUS_INVALID_DEVICE_REQUEST);
    }
    // The steady request takes the disk's lock once: for a kept record, the
    // checks below and, for a read or write, the ids for get path.
    KIRQL irql;
    MpioRequest *req = TakeRequestLocked(disk, &irql);
    if (req == nullptr) {
        return MpioCompleteWith(irp, STATUS_INSUFFICIENT_RESOURCES);
    }
    req->Disk = disk;
    req->Irp = irp;
    if (stack->MajorFunction == IRP_MJ_SCSI) {
        req->Srb = stack->Parameters.Scsi.Srb;
        req->OriginalLength = req->Srb->DataTransferLength;
        req->OriginalSenseLength = req->Srb->SenseInfoBufferLength;
    }
    IoMarkIrpPending(irp);
    if (disk->State == MpioDiskRemoved || MpioNoPathExpired(disk)) {
        InsertTailList(&disk->InFlight, &req->Link);
        KeReleaseSpinLock(&disk->Lock, irql);
        FailNow(req,
                disk->State == MpioDiskRemoved ? STATUS_DEVICE_DOES_NOT_EXIST : STATUS_DEVICE_NOT_CONNECTED,
                SRB_STATUS_NO_DEVICE);
        return STATUS_PENDING;
    }
    if (MustWait(disk) || disk->Draining || !IsListEmpty(&disk->Waiting)) {
        InsertTailList(&disk->Waiting, &req->Link);
        KeReleaseSpinLock(&disk->Lock, irql);
        return STATUS_PENDING;
    }
    InsertTailList(&disk->InFlight, &req->Link);
    if (IsReadWrite(req->Srb)) {
        // Its first routing, as Route and Reroute would do it: the checks
        // Reroute makes have just been made under this lock.
        req->Routed = TRUE;
        MpioIds ids;
        MpioFillIds(disk, &ids);
        PVOID current = MpioCurrentPath(disk);
        KeReleaseSpinLock(&disk->Lock, irql);
        GetPath(req, &ids, current);
        return STATUS_PENDING;
    }
    KeReleaseSpinLock(&disk->Lock, irql);
    Route(req);
    return STATUS_PENDING;
}

VOID MpioFreeRequestCache(MpioDisk *disk)
{
    while (!IsListEmpty(&disk->FreeRequests))
        FreeRequest(CONTAINING_RECORD(RemoveHeadList(&disk->FreeRequests), MpioRequest, Link));
    disk->FreeCount = 0;
}
