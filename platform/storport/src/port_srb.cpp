// SRB execution: IRP_MJ_SCSI requests to a LUN, their queue (frozen after an
// error until a class driver releases it, lockable), the trip of each
// command to simsan and back, and the port's own SRB functions (claim,
// release, queue control, abort, resets).
//
// A command is sent with submit(); the reply arrives on a client thread,
// which copies it and runs the request's completion at DISPATCH_LEVEL, as a
// real port driver completes every SRB (a reply that comes back inside
// submit() goes through the request's DPC). Every request keeps a reference
// on the LUN PDO and counts in its Outstanding from dispatch until it is
// completed and its record is back in the lookaside list: a LUN that reads
// idle has nothing left at simsan, on a client thread or in a submitter, so
// its removal, and the driver's unload after it, free nothing a reply still
// reaches.
#include "port_private.h"

namespace qvstor::port
{
namespace
{

// Seconds an SRB without a time-out of its own may take.
constexpr ULONG kDefaultSrbTimeout = 10;

// The LUN a queued IRP belongs to (an SRB sent to the adapter is queued on
// a LUN whose device is not the IRP's current one).
PortLun *&irp_lun(PIRP irp)
{
    return reinterpret_cast<PortLun *&>(irp->Tail.Overlay.DriverContext[0]);
}

void outstanding_add(PortLun *lun)
{
    ObReferenceObject(lun->Header.Self);
    KIRQL irql;
    KeAcquireSpinLock(&lun->QueueLock, &irql);
    if (lun->Outstanding++ == 0)
        KeClearEvent(&lun->Idle);
    KeReleaseSpinLock(&lun->QueueLock, irql);
}

void outstanding_done(PortLun *lun)
{
    PDEVICE_OBJECT self = lun->Header.Self;
    KIRQL irql;
    KeAcquireSpinLock(&lun->QueueLock, &irql);
    if (--lun->Outstanding == 0)
        KeSetEvent(&lun->Idle, IO_NO_INCREMENT, FALSE);
    KeReleaseSpinLock(&lun->QueueLock, irql);
    ObDereferenceObject(self);
}

NTSTATUS srb_complete(PIRP irp, PSCSI_REQUEST_BLOCK srb, UCHAR srbStatus, NTSTATUS status)
{
    srb->SrbStatus = srbStatus;
    return port_complete(irp, status, 0);
}

// Completes a request that never reached simsan (it was counted outstanding).
void finish_unsent(PortLun *lun, PIRP irp, UCHAR srbStatus, NTSTATUS status)
{
    PSCSI_REQUEST_BLOCK srb = IoGetCurrentIrpStackLocation(irp)->Parameters.Scsi.Srb;
    srb->ScsiStatus = SCSISTAT_GOOD;
    srb->DataTransferLength = 0;
    if (srb->SenseInfoBuffer != nullptr)
        srb->SenseInfoBufferLength = 0;
    srb_complete(irp, srb, srbStatus, status);
    outstanding_done(lun);
}

// The kernel address of the SRB's data: inside one of the IRP's MDLs (a
// class driver puts the MDL's virtual address there), else a kernel buffer.
PUCHAR srb_data(PIRP irp, PSCSI_REQUEST_BLOCK srb)
{
    auto *data = static_cast<PUCHAR>(srb->DataBuffer);
    for (PMDL mdl = irp->MdlAddress; mdl != nullptr; mdl = mdl->Next) {
        auto *va = static_cast<PUCHAR>(MmGetMdlVirtualAddress(mdl));
        if (data >= va && data + srb->DataTransferLength <= va + MmGetMdlByteCount(mdl)) {
            auto *system = static_cast<PUCHAR>(MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority));
            return system != nullptr ? system + (data - va) : nullptr;
        }
    }
    return data;
}

// Drops one of a sent request's two references (the submitter's, the
// reply's). The last frees the record and only then ends the request's count
// in its LUN, so no thread touches the record or the LUN after the LUN reads
// idle.
void release_request(PortRequest *request)
{
    if (InterlockedDecrement(&request->References) != 0)
        return;
    PortLun *lun = request->Lun;
    ExFreeToNPagedLookasideList(&Globals->Requests, request);
    outstanding_done(lun);
}

UCHAR transport_srb_status(const PortRequest *request)
{
    switch (request->Transport) {
    case qv::san::Transport::SelectionTimeout:
    case qv::san::Transport::LinkDown:
    case qv::san::Transport::FabricDown:
        return SRB_STATUS_SELECTION_TIMEOUT;
    case qv::san::Transport::CommandTimeout:
        return SRB_STATUS_TIMEOUT;
    case qv::san::Transport::Aborted:
        return request->ResetPending ? SRB_STATUS_BUS_RESET : SRB_STATUS_ABORTED;
    case qv::san::Transport::BadRequest:
        return SRB_STATUS_INVALID_REQUEST;
    case qv::san::Transport::Delivered:
        break;
    }
    return SRB_STATUS_ERROR;
}

// Fills the SRB from the reply; returns the SRB status without the frozen bit.
UCHAR fill_srb(PortRequest *request)
{
    PSCSI_REQUEST_BLOCK srb = request->Srb;
    if (request->Transport != qv::san::Transport::Delivered) {
        srb->ScsiStatus = SCSISTAT_GOOD;
        srb->DataTransferLength = 0;
        if (srb->SenseInfoBuffer != nullptr)
            srb->SenseInfoBufferLength = 0;
        return transport_srb_status(request);
    }
    ULONG moved = 0;
    if (request->Direction == qv::san::DataDirection::In)
        moved = request->DataInLength;
    else if (request->Direction == qv::san::DataDirection::Out)
        moved = request->Residual < request->Length ? request->Length - request->Residual : 0;
    if (moved > request->Length)
        moved = request->Length;
    srb->ScsiStatus = request->ScsiStatus;
    srb->DataTransferLength = moved;
    if (request->ScsiStatus == SCSISTAT_GOOD || request->ScsiStatus == SCSISTAT_CONDITION_MET) {
        if (srb->SenseInfoBuffer != nullptr)
            srb->SenseInfoBufferLength = 0;
        return moved < request->Length ? SRB_STATUS_DATA_OVERRUN : SRB_STATUS_SUCCESS;
    }
    UCHAR status = SRB_STATUS_ERROR;
    if (request->ScsiStatus == SCSISTAT_CHECK_CONDITION && request->SenseLength > 0 &&
        !(srb->SrbFlags & SRB_FLAGS_DISABLE_AUTOSENSE) && srb->SenseInfoBuffer != nullptr &&
        srb->SenseInfoBufferLength > 0) {
        ULONG n = request->SenseLength < srb->SenseInfoBufferLength ? request->SenseLength
                                                                    : srb->SenseInfoBufferLength;
        std::memcpy(srb->SenseInfoBuffer, request->Sense, n);
        srb->SenseInfoBufferLength = static_cast<UCHAR>(n);
        status |= SRB_STATUS_AUTOSENSE_VALID;
    } else if (srb->SenseInfoBuffer != nullptr) {
        srb->SenseInfoBufferLength = 0;
    }
    return status;
}

// A unit attention that says the target's LUN inventory changed.
bool inventory_changed(const PortRequest *request)
{
    SenseCodes sense;
    return request->Transport == qv::san::Transport::Delivered &&
           request->ScsiStatus == SCSISTAT_CHECK_CONDITION &&
           decode_sense(request->Sense, request->SenseLength, sense) &&
           sense.key == SCSI_SENSE_UNIT_ATTENTION && sense.asc == 0x3F && sense.ascq == 0x0E;
}

VOID reply_dpc(PKDPC, PVOID context, PVOID, PVOID)
{
    auto *request = static_cast<PortRequest *>(context);
    PortLun *lun = request->Lun;
    PSCSI_REQUEST_BLOCK srb = request->Srb;
    PIRP irp = request->Irp;
    UCHAR status = fill_srb(request);
    KeAcquireSpinLockAtDpcLevel(&lun->QueueLock);
    RemoveEntryList(&request->Link);
    InitializeListHead(&request->Link);
    if (status != SRB_STATUS_SUCCESS && !(srb->SrbFlags & SRB_FLAGS_NO_QUEUE_FREEZE)) {
        lun->Frozen = TRUE;
        status |= SRB_STATUS_QUEUE_FROZEN;
    }
    KeReleaseSpinLockFromDpcLevel(&lun->QueueLock);
    srb->SrbStatus = status;
    if (inventory_changed(request))
        adapter_request_rescan(lun->Adapter);
    UCHAR plain = SRB_STATUS(status);
    bool moved = plain == SRB_STATUS_SUCCESS || plain == SRB_STATUS_DATA_OVERRUN;
    port_complete(irp, srb_ntstatus(plain), moved ? srb->DataTransferLength : 0);
    release_request(request);
}

void on_reply(void *context, const qv::san::Reply &reply)
{
    auto *request = static_cast<PortRequest *>(context);
    request->Transport = reply.transport;
    request->ScsiStatus = reply.scsiStatus;
    request->SenseLength =
        reply.senseLength < sizeof request->Sense ? reply.senseLength : sizeof request->Sense;
    std::memcpy(request->Sense, reply.sense, request->SenseLength);
    request->DataInLength = reply.dataInLength;
    request->Residual = reply.residual;
    // The thread that received the reply completes the request itself, at
    // DISPATCH_LEVEL as the DPC would: a DPC thread would only add a wake-up.
    // A command that could not be sent ends inside submit(), in the
    // submitter's dispatch: that one goes through the DPC, so a driver that
    // sends again from its completion never recurses.
    if (request->Submitter == KeGetCurrentThread()) {
        KeInsertQueueDpc(&request->Dpc, NULL, NULL);
        return;
    }
    KIRQL irql;
    KeRaiseIrql(DISPATCH_LEVEL, &irql);
    reply_dpc(&request->Dpc, request, NULL, NULL);
    KeLowerIrql(irql);
}

// Sends an outstanding EXECUTE_SCSI request to simsan.
void start_request(PortLun *lun, PIRP irp)
{
    PSCSI_REQUEST_BLOCK srb = IoGetCurrentIrpStackLocation(irp)->Parameters.Scsi.Srb;
    qv::san::Client *client = port_client_now();
    if (client == nullptr) {
        finish_unsent(lun, irp, SRB_STATUS_SELECTION_TIMEOUT, STATUS_DEVICE_NOT_CONNECTED);
        return;
    }
    PUCHAR data = nullptr;
    if (srb->DataTransferLength > 0) {
        data = srb_data(irp, srb);
        if (data == nullptr) {
            srb->InternalStatus = static_cast<ULONG>(STATUS_INSUFFICIENT_RESOURCES);
            finish_unsent(lun, irp, SRB_STATUS_INTERNAL_ERROR, STATUS_INSUFFICIENT_RESOURCES);
            return;
        }
    }
    auto *request = static_cast<PortRequest *>(ExAllocateFromNPagedLookasideList(&Globals->Requests));
    if (request == nullptr) {
        // Out of request records: the class driver tries again.
        finish_unsent(lun, irp, SRB_STATUS_BUSY, STATUS_DEVICE_BUSY);
        return;
    }
    std::memset(request, 0, sizeof *request);
    KeInitializeDpc(&request->Dpc, reply_dpc, request);
    request->References = 2;
    request->Lun = lun;
    request->Irp = irp;
    request->Srb = srb;
    request->Data = data;
    request->Length = srb->DataTransferLength;
    if (srb->DataTransferLength == 0)
        request->Direction = qv::san::DataDirection::None;
    else if ((srb->SrbFlags & SRB_FLAGS_UNSPECIFIED_DIRECTION) == SRB_FLAGS_DATA_OUT)
        request->Direction = qv::san::DataDirection::Out;
    else
        request->Direction = qv::san::DataDirection::In;

    KIRQL irql;
    KeAcquireSpinLock(&lun->QueueLock, &irql);
    InsertTailList(&lun->Active, &request->Link);
    KeReleaseSpinLock(&lun->QueueLock, irql);

    qv::san::Command command;
    command.initiator = lun->Initiator;
    command.target = lun->Target;
    command.lun = lun->Lun;
    command.cdb = std::span<const uint8_t>(srb->Cdb, srb->CdbLength);
    command.direction = request->Direction;
    if (request->Direction == qv::san::DataDirection::Out)
        command.dataOut = std::span<const uint8_t>(data, request->Length);
    else if (request->Direction == qv::san::DataDirection::In)
        command.dataIn = std::span<uint8_t>(data, request->Length);
    command.timeoutMs = (srb->TimeOutValue != 0 ? srb->TimeOutValue : kDefaultSrbTimeout) * 1000;
    request->Submitter = KeGetCurrentThread();
    uint64_t tag = client->submit(command, on_reply, request);
    KeAcquireSpinLock(&lun->QueueLock, &irql);
    if (!IsListEmpty(&request->Link))
        request->Tag = tag; // still out: abort() can find it
    KeReleaseSpinLock(&lun->QueueLock, irql);
    release_request(request);
}

VOID held_cancel(PDEVICE_OBJECT, PIRP irp)
{
    IoReleaseCancelSpinLock(irp->CancelIrql);
    PortLun *lun = irp_lun(irp);
    KIRQL irql;
    KeAcquireSpinLock(&lun->QueueLock, &irql);
    RemoveEntryList(&irp->Tail.Overlay.ListEntry);
    KeReleaseSpinLock(&lun->QueueLock, irql);
    PSCSI_REQUEST_BLOCK srb = IoGetCurrentIrpStackLocation(irp)->Parameters.Scsi.Srb;
    srb->DataTransferLength = 0;
    srb_complete(irp, srb, SRB_STATUS_ABORTED, STATUS_CANCELLED);
    outstanding_done(lun);
}

// Takes every held IRP off the queue (the caller holds the queue lock); IRPs
// whose cancel routine is already running are left to it.
void take_held(PortLun *lun, LIST_ENTRY *out)
{
    InitializeListHead(out);
    while (!IsListEmpty(&lun->Held)) {
        PLIST_ENTRY entry = RemoveHeadList(&lun->Held);
        PIRP irp = CONTAINING_RECORD(entry, IRP, Tail.Overlay.ListEntry);
        if (IoSetCancelRoutine(irp, NULL) == NULL) {
            InitializeListHead(entry); // the cancel routine's unlink finds nothing
            continue;
        }
        InsertTailList(out, entry);
    }
}

void start_list(PortLun *lun, LIST_ENTRY *list)
{
    while (!IsListEmpty(list)) {
        PIRP irp = CONTAINING_RECORD(RemoveHeadList(list), IRP, Tail.Overlay.ListEntry);
        start_request(lun, irp);
    }
}

void release_queue(PortLun *lun, bool unfreeze, bool unlock)
{
    LIST_ENTRY ready;
    KIRQL irql;
    KeAcquireSpinLock(&lun->QueueLock, &irql);
    if (unfreeze)
        lun->Frozen = FALSE;
    if (unlock)
        lun->Locked = FALSE;
    if (!lun->Frozen && !lun->Locked)
        take_held(lun, &ready);
    else
        InitializeListHead(&ready);
    KeReleaseSpinLock(&lun->QueueLock, irql);
    start_list(lun, &ready);
}

NTSTATUS execute(PortLun *lun, PIRP irp, PSCSI_REQUEST_BLOCK srb)
{
    if (srb->CdbLength == 0 || srb->CdbLength > 16 || srb->DataTransferLength > kMaxTransferLength ||
        (srb->DataTransferLength > 0 && srb->DataBuffer == nullptr)) {
        srb->DataTransferLength = 0;
        return srb_complete(irp, srb, SRB_STATUS_INVALID_REQUEST, STATUS_INVALID_PARAMETER);
    }
    IoMarkIrpPending(irp);
    irp_lun(irp) = lun;
    outstanding_add(lun);
    KIRQL irql;
    KeAcquireSpinLock(&lun->QueueLock, &irql);
    if (lun->Removed || lun->SurpriseRemoved || lun->Deleted) {
        KeReleaseSpinLock(&lun->QueueLock, irql);
        finish_unsent(lun, irp, SRB_STATUS_NO_DEVICE, STATUS_DEVICE_DOES_NOT_EXIST);
        return STATUS_PENDING;
    }
    bool hold = (lun->Frozen && !(srb->SrbFlags & SRB_FLAGS_BYPASS_FROZEN_QUEUE)) ||
                (lun->Locked && !(srb->SrbFlags & SRB_FLAGS_BYPASS_LOCKED_QUEUE));
    if (hold) {
        IoSetCancelRoutine(irp, held_cancel);
        if (irp->Cancel && IoSetCancelRoutine(irp, NULL) != NULL) {
            KeReleaseSpinLock(&lun->QueueLock, irql);
            srb->DataTransferLength = 0;
            finish_unsent(lun, irp, SRB_STATUS_ABORTED, STATUS_CANCELLED);
            return STATUS_PENDING;
        }
        InsertTailList(&lun->Held, &irp->Tail.Overlay.ListEntry);
        KeReleaseSpinLock(&lun->QueueLock, irql);
        return STATUS_PENDING;
    }
    KeReleaseSpinLock(&lun->QueueLock, irql);
    start_request(lun, irp);
    return STATUS_PENDING;
}

// ABORT_COMMAND: the SRB to abort is in NextSrb.
void abort_command(PortLun *lun, PSCSI_REQUEST_BLOCK victim)
{
    PIRP held = nullptr;
    uint64_t tag = 0;
    KIRQL irql;
    KeAcquireSpinLock(&lun->QueueLock, &irql);
    for (PLIST_ENTRY e = lun->Held.Flink; e != &lun->Held; e = e->Flink) {
        PIRP irp = CONTAINING_RECORD(e, IRP, Tail.Overlay.ListEntry);
        if (IoGetCurrentIrpStackLocation(irp)->Parameters.Scsi.Srb == victim &&
            IoSetCancelRoutine(irp, NULL) != NULL) {
            RemoveEntryList(e);
            held = irp;
            break;
        }
    }
    if (held == nullptr)
        for (PLIST_ENTRY e = lun->Active.Flink; e != &lun->Active; e = e->Flink) {
            PortRequest *request = CONTAINING_RECORD(e, PortRequest, Link);
            if (request->Srb == victim)
                tag = request->Tag;
        }
    KeReleaseSpinLock(&lun->QueueLock, irql);
    if (held != nullptr) {
        victim->DataTransferLength = 0;
        finish_unsent(lun, held, SRB_STATUS_ABORTED, STATUS_CANCELLED);
    } else if (tag != 0) {
        if (qv::san::Client *client = port_client_now())
            client->abort(tag);
    }
}

void mark_reset(PortLun *lun)
{
    KIRQL irql;
    KeAcquireSpinLock(&lun->QueueLock, &irql);
    for (PLIST_ENTRY e = lun->Active.Flink; e != &lun->Active; e = e->Flink)
        CONTAINING_RECORD(e, PortRequest, Link)->ResetPending = 1;
    KeReleaseSpinLock(&lun->QueueLock, irql);
}

// Marks the outstanding commands of every LUN of the adapter that `match`
// accepts.
template <typename Match> void mark_reset_where(PortAdapter *adapter, Match match)
{
    KIRQL irql;
    KeAcquireSpinLock(&adapter->LunLock, &irql);
    for (PLIST_ENTRY e = adapter->Luns.Flink; e != &adapter->Luns; e = e->Flink) {
        PortLun *lun = CONTAINING_RECORD(e, PortLun, AdapterLink);
        if (match(lun))
            mark_reset(lun);
    }
    KeReleaseSpinLock(&adapter->LunLock, irql);
}

struct ResetWork {
    PIO_WORKITEM Item;
    PIRP Irp;
    PortLun *Lun;
};

VOID reset_worker(PDEVICE_OBJECT, PVOID context)
{
    auto *work = static_cast<ResetWork *>(context);
    PortLun *lun = work->Lun;
    PSCSI_REQUEST_BLOCK srb = IoGetCurrentIrpStackLocation(work->Irp)->Parameters.Scsi.Srb;
    bool ok;
    switch (srb->Function) {
    case SRB_FUNCTION_RESET_BUS:
        ok = adapter_reset_bus(lun->Adapter, lun->PathId);
        break;
    case SRB_FUNCTION_RESET_DEVICE:
        ok = lun_reset(lun, qv::san::TaskFunction::TargetReset);
        break;
    default:
        ok = lun_reset(lun, qv::san::TaskFunction::LogicalUnitReset);
        break;
    }
    IoFreeWorkItem(work->Item);
    PIRP irp = work->Irp;
    ExFreePoolWithTag(work, kPoolTag);
    if (ok)
        srb_complete(irp, srb, SRB_STATUS_SUCCESS, STATUS_SUCCESS);
    else
        srb_complete(irp, srb, SRB_STATUS_ERROR, STATUS_IO_DEVICE_ERROR);
    outstanding_done(lun);
}

// Resets need simsan's answer, so they run on a worker thread.
NTSTATUS queue_reset(PortLun *lun, PIRP irp, PSCSI_REQUEST_BLOCK srb)
{
    auto *work = static_cast<ResetWork *>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(ResetWork), kPoolTag));
    PIO_WORKITEM item = work != nullptr ? IoAllocateWorkItem(lun->Header.Self) : nullptr;
    if (item == nullptr) {
        if (work != nullptr)
            ExFreePoolWithTag(work, kPoolTag);
        return srb_complete(irp, srb, SRB_STATUS_BUSY, STATUS_INSUFFICIENT_RESOURCES);
    }
    work->Item = item;
    work->Irp = irp;
    work->Lun = lun;
    IoMarkIrpPending(irp);
    outstanding_add(lun);
    IoQueueWorkItem(item, reset_worker, DelayedWorkQueue, work);
    return STATUS_PENDING;
}

} // namespace

NTSTATUS srb_ntstatus(UCHAR srbStatus)
{
    switch (srbStatus) {
    case SRB_STATUS_SUCCESS:
        return STATUS_SUCCESS;
    case SRB_STATUS_DATA_OVERRUN:
        return STATUS_BUFFER_OVERFLOW;
    case SRB_STATUS_BUSY:
        return STATUS_DEVICE_BUSY;
    case SRB_STATUS_INVALID_REQUEST:
    case SRB_STATUS_BAD_FUNCTION:
        return STATUS_INVALID_DEVICE_REQUEST;
    case SRB_STATUS_SELECTION_TIMEOUT:
        return STATUS_DEVICE_NOT_CONNECTED;
    case SRB_STATUS_TIMEOUT:
    case SRB_STATUS_COMMAND_TIMEOUT:
        return STATUS_IO_TIMEOUT;
    case SRB_STATUS_NO_DEVICE:
    case SRB_STATUS_INVALID_LUN:
    case SRB_STATUS_INVALID_TARGET_ID:
    case SRB_STATUS_INVALID_PATH_ID:
        return STATUS_DEVICE_DOES_NOT_EXIST;
    default:
        return STATUS_IO_DEVICE_ERROR;
    }
}

NTSTATUS lun_scsi(PortLun *lun, PIRP irp)
{
    PSCSI_REQUEST_BLOCK srb = IoGetCurrentIrpStackLocation(irp)->Parameters.Scsi.Srb;
    if (srb == nullptr)
        return port_complete(irp, STATUS_INVALID_PARAMETER);
    srb->PathId = lun->PathId;
    srb->TargetId = lun->TargetId;
    srb->Lun = lun->Lun;
    switch (srb->Function) {
    case SRB_FUNCTION_EXECUTE_SCSI:
        return execute(lun, irp, srb);
    case SRB_FUNCTION_CLAIM_DEVICE:
        if (InterlockedCompareExchange(&lun->Claimed, 1, 0) != 0)
            return srb_complete(irp, srb, SRB_STATUS_BUSY, STATUS_DEVICE_BUSY);
        srb->DataBuffer = lun->Header.Self;
        return srb_complete(irp, srb, SRB_STATUS_SUCCESS, STATUS_SUCCESS);
    case SRB_FUNCTION_ATTACH_DEVICE:
        srb->DataBuffer = lun->Header.Self;
        return srb_complete(irp, srb, SRB_STATUS_SUCCESS, STATUS_SUCCESS);
    case SRB_FUNCTION_RELEASE_DEVICE:
        InterlockedExchange(&lun->Claimed, 0);
        return srb_complete(irp, srb, SRB_STATUS_SUCCESS, STATUS_SUCCESS);
    case SRB_FUNCTION_RELEASE_QUEUE:
        release_queue(lun, true, false);
        return srb_complete(irp, srb, SRB_STATUS_SUCCESS, STATUS_SUCCESS);
    case SRB_FUNCTION_FLUSH_QUEUE:
        lun_flush_held(lun, SRB_STATUS_REQUEST_FLUSHED, STATUS_IO_DEVICE_ERROR);
        return srb_complete(irp, srb, SRB_STATUS_SUCCESS, STATUS_SUCCESS);
    case SRB_FUNCTION_LOCK_QUEUE: {
        KIRQL irql;
        KeAcquireSpinLock(&lun->QueueLock, &irql);
        lun->Locked = TRUE;
        KeReleaseSpinLock(&lun->QueueLock, irql);
        return srb_complete(irp, srb, SRB_STATUS_SUCCESS, STATUS_SUCCESS);
    }
    case SRB_FUNCTION_UNLOCK_QUEUE:
        release_queue(lun, false, true);
        return srb_complete(irp, srb, SRB_STATUS_SUCCESS, STATUS_SUCCESS);
    case SRB_FUNCTION_FLUSH:
    case SRB_FUNCTION_SHUTDOWN:
    case SRB_FUNCTION_POWER:
    case SRB_FUNCTION_PNP:
        // simsan makes writes durable before it acknowledges them: there is
        // no cache to flush.
        return srb_complete(irp, srb, SRB_STATUS_SUCCESS, STATUS_SUCCESS);
    case SRB_FUNCTION_ABORT_COMMAND:
        if (srb->NextSrb != nullptr)
            abort_command(lun, srb->NextSrb);
        return srb_complete(irp, srb, SRB_STATUS_SUCCESS, STATUS_SUCCESS);
    case SRB_FUNCTION_RESET_BUS:
    case SRB_FUNCTION_RESET_DEVICE:
    case SRB_FUNCTION_RESET_LOGICAL_UNIT:
        return queue_reset(lun, irp, srb);
    default:
        return srb_complete(irp, srb, SRB_STATUS_INVALID_REQUEST, STATUS_INVALID_DEVICE_REQUEST);
    }
}

void lun_flush_held(PortLun *lun, UCHAR srbStatus, NTSTATUS status)
{
    LIST_ENTRY flushed;
    KIRQL irql;
    KeAcquireSpinLock(&lun->QueueLock, &irql);
    take_held(lun, &flushed);
    lun->Frozen = FALSE;
    KeReleaseSpinLock(&lun->QueueLock, irql);
    while (!IsListEmpty(&flushed)) {
        PIRP irp = CONTAINING_RECORD(RemoveHeadList(&flushed), IRP, Tail.Overlay.ListEntry);
        finish_unsent(lun, irp, srbStatus, status);
    }
}

void lun_wait_idle(PortLun *lun)
{
    KeWaitForSingleObject(&lun->Idle, Executive, KernelMode, FALSE, NULL);
}

bool lun_reset(PortLun *lun, qv::san::TaskFunction function)
{
    qv::san::Client *client = port_client();
    if (client == nullptr)
        return false;
    if (function == qv::san::TaskFunction::TargetReset)
        mark_reset_where(lun->Adapter, [&](PortLun *other) {
            return other->PathId == lun->PathId && other->TargetId == lun->TargetId;
        });
    else
        mark_reset(lun);
    return client->task_management(lun->Initiator, lun->Target, lun->Lun, function);
}

bool adapter_reset_bus(PortAdapter *adapter, UCHAR pathId)
{
    qv::san::Client *client = port_client();
    if (client == nullptr)
        return false;
    scan_lock(adapter);
    bool ok = pathId < adapter->Buses.size();
    if (ok) {
        mark_reset_where(adapter, [&](PortLun *lun) { return lun->PathId == pathId; });
        const PortBus &bus = adapter->Buses[pathId];
        for (const auto &target : bus.Targets)
            ok = client->task_management(bus.Initiator, target.wwpn, 0, qv::san::TaskFunction::TargetReset) &&
                 ok;
    }
    scan_unlock(adapter);
    return ok;
}

} // namespace qvstor::port
