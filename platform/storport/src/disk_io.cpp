// Reads and writes as SRBs: a request is cut into transfers the adapter can
// take (whole sectors, at most its MaximumTransferLength), each sent as READ or
// WRITE (10), or (16) where the range needs 64-bit LBAs; each transfer is
// retried as the SRB's outcome allows, after releasing the LUN's queue when
// the port froze it. The driver's own commands (capacity, claim, cache
// flush) go the same way, waited for.
#include "disk_private.h"

namespace qvstor::disk
{
namespace
{

// disk_read_write turns a request into a Transfer with one Fragment per SRB and sends them all.
// fragment_done sends a failed one again through retry_dpc or counts it off, and whoever brings
// Pending to zero runs finish_transfer, which completes the request and drops its remove lock.
// disk_interpret judges outcomes for these and for disk_srb_sync, the waiting path of the driver's
// own commands. Both ask disk_release_queue to thaw a frozen queue; it shares one reserved IRP,
// guarded by ReleaseBusy and ReleaseAgain, which disk_drain_release must quiet before it is freed.
struct Fragment;

// A read or write in flight. Pending counts the fragments not finished plus
// one for the request's cancel routine: the routine drops it after asking
// every fragment still out to cancel, or the last fragment drops it when it
// takes the routine back. Fragments live until the transfer finishes, so the
// cancel routine may reach any of them.
struct Transfer {
    PIRP Original;
    DiskExtension *Disk;
    LONG Pending;
    NTSTATUS Status; // the first failure, STATUS_SUCCESS while none
    ULONG Length;
    Fragment *Fragments; // through Fragment::Next
    bool Framed;         // in a Frame with its one fragment
};

// Keeps what a retry needs to rebuild the SRB without allocating. The SRB and sense buffer live
// here because the port uses them after send_fragment has returned.
struct Fragment {
    Transfer *Parent;
    Fragment *Next;
    // Stays 0 while a retry waits; cancel_transfer skips fragments that have it set.
    LONG Done; // its last completion has come
    PIRP Irp;
    SCSI_REQUEST_BLOCK Srb;
    UCHAR Sense[kSenseLength];
    bool Write;
    ULONGLONG Lba;
    ULONG Blocks;
    ULONG Length;
    PUCHAR Va; // the data's address as the SRB carries it (inside the request's MDL)
    ULONG Retries;
    KTIMER Timer;
    KDPC Dpc;
};

// Clears the SRB first, since a reused one still holds its last status and flags. Callers add the
// CDB, data and sense fields afterwards.
void fill_srb(DiskExtension *disk, SCSI_REQUEST_BLOCK &srb, UCHAR function)
{
    std::memset(&srb, 0, sizeof srb);
    srb.Length = sizeof srb;
    srb.Function = function;
    srb.PathId = disk->Address.PathId;
    srb.TargetId = disk->Address.TargetId;
    srb.Lun = disk->Address.Lun;
    srb.TimeOutValue = disk->TimeoutValue;
    srb.QueueAction = SRB_SIMPLE_TAG_REQUEST;
}

// A read or write that one SRB carries, as most do, takes a frame: the
// transfer, its fragment and the fragment's IRP in one, kept by the disk from
// request to request, so that the steady flow of reads allocates nothing.
struct Frame {
    SINGLE_LIST_ENTRY Link; // the lookaside list's while the frame is kept
    // finish_transfer gets from this member back to the frame with CONTAINING_RECORD, so Framed
    // may be set only for a Transfer that lies here.
    Transfer T;
    Fragment F; // F.Irp is made with the frame's first use and kept with it
};

constexpr USHORT kKeptFrames = 64;

// Runs for fresh memory, not for a frame taken back off the list. A null F.Irp therefore means no
// IRP has been made yet, while a kept frame brings its own.
PVOID allocate_frame(POOL_TYPE type, SIZE_T size, ULONG tag)
{
    PVOID p = ExAllocatePoolWithTag(type, size, tag);
    if (p != nullptr)
        std::memset(p, 0, size);
    return p;
}

// The list calls this for a frame it does not keep and when it is deleted; the IRP has to go here
// too or it would leak.
VOID free_frame(PVOID entry)
{
    auto *frame = static_cast<Frame *>(entry);
    if (frame->F.Irp != nullptr)
        IoFreeIrp(frame->F.Irp);
    ExFreePoolWithTag(frame, kTransferTag);
}

NTSTATUS fragment_done(PDEVICE_OBJECT, PIRP irp, PVOID context);
void release_transfer(Transfer *t, LONG left);

// Serves first sends and retries alike. The fragment may be finished and freed before IoCallDriver
// returns, so nothing may follow that call; the outcome reaches fragment_done.
void send_fragment(Fragment *f)
{
    DiskExtension *disk = f->Parent->Disk;
    // This reinitializes the IRP, so the MDL, stack location and completion routine have to be set
    // after it.
    IoReuseIrp(f->Irp, STATUS_SUCCESS);
    // All fragments share the request's MDL; Va says where in it this one's data begins.
    f->Irp->MdlAddress = f->Parent->Original->MdlAddress;
    fill_srb(disk, f->Srb, SRB_FUNCTION_EXECUTE_SCSI);
    Cdb cdb = cdb_read_write(f->Write, f->Lba, f->Blocks);
    std::memcpy(f->Srb.Cdb, cdb.bytes, cdb.length);
    f->Srb.CdbLength = cdb.length;
    f->Srb.SrbFlags = (f->Write ? SRB_FLAGS_DATA_OUT : SRB_FLAGS_DATA_IN) | SRB_FLAGS_QUEUE_ACTION_ENABLE;
    f->Srb.DataBuffer = f->Va;
    f->Srb.DataTransferLength = f->Length;
    f->Srb.SenseInfoBuffer = f->Sense;
    f->Srb.SenseInfoBufferLength = kSenseLength;
    f->Srb.OriginalRequest = f->Irp;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(f->Irp);
    next->MajorFunction = IRP_MJ_SCSI;
    next->Parameters.Scsi.Srb = &f->Srb;
    IoSetCompletionRoutine(f->Irp, fragment_done, f, TRUE, TRUE, TRUE);
    IoCallDriver(disk->Lower, f->Irp);
}

// The waiting fragment still holds its count in Pending, so the transfer cannot be freed before
// this runs.
VOID retry_dpc(PKDPC, PVOID context, PVOID, PVOID)
{
    auto *f = static_cast<Fragment *>(context);
    Transfer *t = f->Parent;
    if (t->Original->Cancel) {
        // Cancelled while it waited: its cancel could not reach it.
        InterlockedCompareExchange(&t->Status, STATUS_CANCELLED, STATUS_SUCCESS);
        // Counts the fragment off as fragment_done would, since no completion is coming for it.
        InterlockedExchange(&f->Done, 1);
        release_transfer(t, InterlockedDecrement(&t->Pending));
        return;
    }
    send_fragment(f);
}

void free_fragment(Fragment *f)
{
    f->Irp->MdlAddress = nullptr;
    IoFreeIrp(f->Irp);
    ExFreePoolWithTag(f, kTransferTag);
}

// Runs once, for whoever took Pending to zero. The request and disk are copied to locals because
// the transfer's memory goes back before they are last used.
void finish_transfer(Transfer *t)
{
    PIRP irp = t->Original;
    DiskExtension *disk = t->Disk;
    irp->IoStatus.Status = t->Status;
    // One failed fragment makes the whole request report 0 bytes, even if others got through.
    irp->IoStatus.Information = NT_SUCCESS(t->Status) ? t->Length : 0;
    if (t->Framed) {
        Frame *frame = CONTAINING_RECORD(t, Frame, T);
        frame->F.Irp->MdlAddress = nullptr; // the request's, which goes with it
        ExFreeToNPagedLookasideList(&disk->Frames, frame);
    } else {
        while (Fragment *f = t->Fragments) {
            t->Fragments = f->Next;
            free_fragment(f);
        }
        ExFreePoolWithTag(t, kTransferTag);
    }
    IoCompleteRequest(irp, IO_DISK_INCREMENT);
    // The lock keeps the disk and its lookaside list in place, so it goes last. The completed IRP
    // serves as a tag here and is not read.
    IoReleaseRemoveLock(&disk->RemoveLock, irp);
}

// Completion stops here on each path, because the IRP is the driver's own and is either sent again
// or left to finish_transfer.
NTSTATUS fragment_done(PDEVICE_OBJECT, PIRP, PVOID context)
{
    auto *f = static_cast<Fragment *>(context);
    Transfer *t = f->Parent;
    // Asked for before any retry, which could otherwise sit in the frozen queue.
    if (f->Srb.SrbStatus & SRB_STATUS_QUEUE_FROZEN)
        disk_release_queue(t->Disk);
    NTSTATUS status = STATUS_SUCCESS;
    if (SRB_STATUS(f->Srb.SrbStatus) != SRB_STATUS_SUCCESS) {
        Interpretation it = disk_interpret(&f->Srb, true, t->Original->Cancel);
        if (it.Retry && f->Retries < kMaxRetries) {
            f->Retries++;
            // Sent again from a DPC: never from inside its own completion.
            if (it.DelayMs > 0) {
                LARGE_INTEGER due;
                // A negative time is relative and in units of 100 ns: a delay of 100 ms gives
                // -1000000.
                due.QuadPart = -static_cast<LONGLONG>(it.DelayMs) * 10000;
                KeSetTimer(&f->Timer, due, &f->Dpc);
            } else {
                KeInsertQueueDpc(&f->Dpc, NULL, NULL);
            }
            return STATUS_MORE_PROCESSING_REQUIRED;
        }
        status = it.Status;
    }
    // The exchange takes effect only while Status is still STATUS_SUCCESS, so the first of several
    // failures is kept.
    if (!NT_SUCCESS(status))
        InterlockedCompareExchange(&t->Status, status, STATUS_SUCCESS);
    // Set before the count is dropped: after the decrement another thread may finish the transfer
    // and free this fragment.
    InterlockedExchange(&f->Done, 1);
    release_transfer(t, InterlockedDecrement(&t->Pending));
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// A transfer lost a count and has `left`. One left is the cancel routine's
// own, unless the routine already ran: taken back, it is dropped here.
void release_transfer(Transfer *t, LONG left)
{
    // A null return means cancel_transfer has been taken up and will drop its own count. With two
    // fragments the count goes 3, 2, 1, and taking the routine back makes it 0.
    if (left == 1 && IoSetCancelRoutine(t->Original, nullptr) != nullptr)
        left = InterlockedDecrement(&t->Pending);
    if (left == 0)
        finish_transfer(t);
}

// Cancel routine of a read or write: asks each fragment still out to be
// cancelled (the driver below decides whether it still can), and then gives
// up its count. A fragment that fails after this does not retry.
VOID cancel_transfer(PDEVICE_OBJECT, PIRP irp)
{
    // IoCancelIrp acquires this same lock, so holding it through the walk would deadlock.
    IoReleaseCancelSpinLock(irp->CancelIrql);
    auto *t = static_cast<Transfer *>(irp->Tail.Overlay.DriverContext[0]);
    for (Fragment *f = t->Fragments; f != nullptr; f = f->Next) {
        // Exchanging 0 for 0 changes nothing and serves as an interlocked read.
        if (InterlockedCompareExchange(&f->Done, 0, 0) == 0)
            IoCancelIrp(f->Irp);
    }
    // Zero means the fragments finished during the walk and left the request to this routine.
    if (InterlockedDecrement(&t->Pending) == 0)
        finish_transfer(t);
}

// Ends successful requests too, such as zero-length reads and flushes. The caller must hold the
// remove lock with irp as tag.
NTSTATUS fail_request(DiskExtension *disk, PIRP irp, NTSTATUS status)
{
    disk_complete(irp, status);
    IoReleaseRemoveLock(&disk->RemoveLock, irp);
    return status;
}

VOID release_dpc(PKDPC, PVOID context, PVOID, PVOID);

// If another release was asked for while this one was out, ReleaseBusy stays 1 and the IRP goes
// again. Several such requests fold into one release.
NTSTATUS release_done(PDEVICE_OBJECT, PIRP, PVOID context)
{
    auto *disk = static_cast<DiskExtension *>(context);
    if (InterlockedExchange(&disk->ReleaseAgain, 0) != 0) {
        // Sent from the DPC because the IRP cannot be reused inside its own completion.
        KeInsertQueueDpc(&disk->ReleaseDpc, NULL, NULL);
        return STATUS_MORE_PROCESSING_REQUIRED;
    }
    InterlockedExchange(&disk->ReleaseBusy, 0);
    // A release asked for between the two exchanges above.
    if (disk->ReleaseAgain != 0 && InterlockedCompareExchange(&disk->ReleaseBusy, 1, 0) == 0) {
        // ReleaseBusy was won back, so the request is served here. Had disk_release_queue won it
        // first, that call would have queued the DPC.
        InterlockedExchange(&disk->ReleaseAgain, 0);
        KeInsertQueueDpc(&disk->ReleaseDpc, NULL, NULL);
    }
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Whoever queued this holds ReleaseBusy, which keeps ReleaseIrp and ReleaseSrb from being used
// twice at once.
VOID release_dpc(PKDPC, PVOID context, PVOID, PVOID)
{
    auto *disk = static_cast<DiskExtension *>(context);
    IoReuseIrp(disk->ReleaseIrp, STATUS_SUCCESS);
    fill_srb(disk, disk->ReleaseSrb, SRB_FUNCTION_RELEASE_QUEUE);
    disk->ReleaseSrb.OriginalRequest = disk->ReleaseIrp;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(disk->ReleaseIrp);
    next->MajorFunction = IRP_MJ_SCSI;
    next->Parameters.Scsi.Srb = &disk->ReleaseSrb;
    IoSetCompletionRoutine(disk->ReleaseIrp, release_done, disk, TRUE, TRUE, TRUE);
    IoCallDriver(disk->Lower, disk->ReleaseIrp);
}

// Leaves the IRP with disk_srb_sync, which reads its status and frees it.
NTSTATUS signal_event(PDEVICE_OBJECT, PIRP, PVOID context)
{
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

struct FlushWork {
    PIO_WORKITEM Item;
    PIRP Irp;
};

// Needs PASSIVE_LEVEL because disk_srb_sync waits. On a disk that is not started nothing is sent
// and the request succeeds.
NTSTATUS flush_now(DiskExtension *disk, PIRP irp)
{
    bool shutdown = IoGetCurrentIrpStackLocation(irp)->MajorFunction == IRP_MJ_SHUTDOWN;
    NTSTATUS status = STATUS_SUCCESS;
    if (disk->Started) {
        Cdb cdb = cdb_synchronize_cache10();
        status = disk_srb_sync(disk, SRB_FUNCTION_EXECUTE_SCSI, &cdb, nullptr, 0, false, nullptr);
        if (shutdown) {
            disk_srb_sync(disk, SRB_FUNCTION_SHUTDOWN, nullptr, nullptr, 0, false, nullptr);
            status = STATUS_SUCCESS; // shutting down goes on whatever the LUN says
        }
    }
    return fail_request(disk, irp, status);
}

VOID flush_worker(PDEVICE_OBJECT device, PVOID context)
{
    auto *work = static_cast<FlushWork *>(context);
    // Copied out because the work block is freed before the flush starts.
    PIRP irp = work->Irp;
    IoFreeWorkItem(work->Item);
    ExFreePoolWithTag(work, kTransferTag);
    flush_now(as_disk(device), irp);
}

} // namespace

void disk_init_release(DiskExtension *disk)
{
    KeInitializeDpc(&disk->ReleaseDpc, release_dpc, disk);
}

void disk_init_frames(DiskExtension *disk)
{
    ExInitializeNPagedLookasideList(&disk->Frames, allocate_frame, free_frame, POOL_NX_ALLOCATION, sizeof(Frame),
                                    kTransferTag, kKeptFrames);
}

// No transfer may be in flight, since finish_transfer puts its frame back on this list.
void disk_free_frames(DiskExtension *disk)
{
    ExDeleteNPagedLookasideList(&disk->Frames);
}

void disk_drain_release(DiskExtension *disk)
{
    // Taking the busy flag for good stops disk_release_queue and
    // release_done from queueing the DPC again. A release in flight ends
    // within its SRB time-out; the bound only keeps a lost one from hanging
    // the removal.
    for (int waited_ms = 0; waited_ms < 120000; ++waited_ms) {
        // ReleaseBusy is 1 for as long as a release is out, so winning it means there is none.
        if (InterlockedCompareExchange(&disk->ReleaseBusy, 1, 0) == 0)
            break;
        LARGE_INTEGER one_ms;
        one_ms.QuadPart = -10000;
        KeDelayExecutionThread(KernelMode, FALSE, &one_ms);
    }
    // Takes off a DPC still queued, then waits for one already running.
    KeRemoveQueueDpc(&disk->ReleaseDpc);
    KeFlushQueuedDpcs();
}

// Just queues a DPC, so completion routines may call it. ReleaseAgain is set before ReleaseBusy is
// tried: if the try fails, the release under way finds the flag in one of release_done's two
// checks.
void disk_release_queue(DiskExtension *disk)
{
    InterlockedExchange(&disk->ReleaseAgain, 1);
    if (InterlockedCompareExchange(&disk->ReleaseBusy, 1, 0) == 0) {
        // The DPC queued next serves this request, so the flag is withdrawn; left set, it would
        // cause a second release.
        InterlockedExchange(&disk->ReleaseAgain, 0);
        KeInsertQueueDpc(&disk->ReleaseDpc, NULL, NULL);
    }
}

// Looks at the SRB status, then on SRB_STATUS_ERROR at the SCSI status, then on CHECK CONDITION at
// the sense data. The result is a status, whether another try may help and the wait before it in
// milliseconds; callers limit the tries. A busy LUN gives STATUS_DEVICE_BUSY, true, 100.
Interpretation disk_interpret(const SCSI_REQUEST_BLOCK *srb, bool readWrite, bool cancelled)
{
    if (cancelled)
        return {STATUS_CANCELLED, false, 0};
    // The macro strips the queue-frozen and autosense bits, with which no case would match.
    switch (SRB_STATUS(srb->SrbStatus)) {
    case SRB_STATUS_SUCCESS:
        return {STATUS_SUCCESS, false, 0};
    case SRB_STATUS_DATA_OVERRUN:
        // A short read or write is an error; for other commands less data is fine.
        return readWrite ? Interpretation{STATUS_IO_DEVICE_ERROR, true, 0}
                         : Interpretation{STATUS_SUCCESS, false, 0};
    case SRB_STATUS_SELECTION_TIMEOUT:
        return {STATUS_DEVICE_NOT_CONNECTED, false, 0};
    case SRB_STATUS_NO_DEVICE:
    case SRB_STATUS_NO_HBA:
    case SRB_STATUS_INVALID_LUN:
    case SRB_STATUS_INVALID_TARGET_ID:
    case SRB_STATUS_INVALID_PATH_ID:
        return {STATUS_NO_SUCH_DEVICE, false, 0};
    case SRB_STATUS_TIMEOUT:
    case SRB_STATUS_COMMAND_TIMEOUT:
        return {STATUS_IO_TIMEOUT, true, 0};
    case SRB_STATUS_BUSY:
        return {STATUS_DEVICE_BUSY, true, 100};
    case SRB_STATUS_BUS_RESET:
    case SRB_STATUS_ABORTED:
    case SRB_STATUS_REQUEST_FLUSHED:
        return {STATUS_IO_DEVICE_ERROR, true, 0};
    case SRB_STATUS_INVALID_REQUEST:
    case SRB_STATUS_BAD_FUNCTION:
        return {STATUS_INVALID_DEVICE_REQUEST, false, 0};
    case SRB_STATUS_INTERNAL_ERROR:
        // A zero InternalStatus would read as success, so STATUS_INTERNAL_ERROR is returned for
        // it.
        return {srb->InternalStatus != 0 ? static_cast<NTSTATUS>(srb->InternalStatus) : STATUS_INTERNAL_ERROR,
                false, 0};
    case SRB_STATUS_ERROR:
        break;
    default:
        return {STATUS_IO_DEVICE_ERROR, true, 0};
    }
    switch (srb->ScsiStatus) {
    // Another initiator holds the LUN, which a quick retry would not change.
    case SCSISTAT_RESERVATION_CONFLICT:
        return {STATUS_DEVICE_BUSY, false, 0};
    case SCSISTAT_BUSY:
    case SCSISTAT_QUEUE_FULL:
        return {STATUS_DEVICE_BUSY, true, 100};
    case SCSISTAT_CHECK_CONDITION:
        break;
    default:
        return {STATUS_IO_DEVICE_ERROR, true, 0};
    }
    // Without valid sense data that decodes, the cause is unknown, so the command gets a general
    // error and another try.
    SenseCodes sense;
    if (!(srb->SrbStatus & SRB_STATUS_AUTOSENSE_VALID) ||
        !decode_sense(static_cast<const uint8_t *>(srb->SenseInfoBuffer), srb->SenseInfoBufferLength, sense))
        return {STATUS_IO_DEVICE_ERROR, true, 0};
    switch (sense.key) {
    case SCSI_SENSE_NO_SENSE:
        return {STATUS_IO_DEVICE_ERROR, true, 0};
    // The device carried out the command after recovering by itself, so this counts as success.
    case SCSI_SENSE_RECOVERED_ERROR:
        return {STATUS_SUCCESS, false, 0};
    case SCSI_SENSE_NOT_READY:
        // 04/01: becoming ready; 04/03: needs an operator; others: try again later.
        if (sense.asc == SCSI_ADSENSE_LUN_NOT_READY && sense.ascq == 0x03)
            return {STATUS_DEVICE_NOT_READY, false, 0};
        return {STATUS_DEVICE_NOT_READY, true, 500};
    case SCSI_SENSE_MEDIUM_ERROR:
        return {STATUS_DEVICE_DATA_ERROR, true, 0};
    case SCSI_SENSE_HARDWARE_ERROR:
        return {STATUS_IO_DEVICE_ERROR, true, 0};
    case SCSI_SENSE_ILLEGAL_REQUEST:
        if (sense.asc == SCSI_ADSENSE_ILLEGAL_BLOCK)
            return {STATUS_NONEXISTENT_SECTOR, false, 0};
        return {STATUS_INVALID_DEVICE_REQUEST, false, 0};
    // Reports an event such as a reset and is normally cleared by being reported, so the same
    // command can go through when sent again.
    case SCSI_SENSE_UNIT_ATTENTION:
        return {STATUS_IO_DEVICE_ERROR, true, 0};
    case SCSI_SENSE_DATA_PROTECT:
        return {STATUS_MEDIA_WRITE_PROTECTED, false, 0};
    case SCSI_SENSE_ABORTED_COMMAND:
        return {STATUS_IO_DEVICE_ERROR, true, 0};
    default:
        return {STATUS_IO_DEVICE_ERROR, true, 0};
    }
}

// Requests refused early are completed at once with their status. Once the transfer is set up the
// answer is STATUS_PENDING, even if a cancel keeps anything from being sent.
NTSTATUS disk_read_write(DiskExtension *disk, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    bool write = stack->MajorFunction == IRP_MJ_WRITE;
    ULONG length = stack->Parameters.Read.Length;
    LONGLONG offset = stack->Parameters.Read.ByteOffset.QuadPart;
    if (!disk->Started || disk->SurpriseRemoved)
        return fail_request(disk, irp,
                            disk->SurpriseRemoved ? STATUS_NO_SUCH_DEVICE : STATUS_DEVICE_NOT_READY);
    KIRQL irql;
    // Size and count are read as a pair, since disk_read_capacity may be replacing both.
    KeAcquireSpinLock(&disk->Lock, &irql);
    ULONG bps = disk->BytesPerSector;
    ULONGLONG sectors = disk->SectorCount;
    KeReleaseSpinLock(&disk->Lock, irql);
    if (length == 0)
        return fail_request(disk, irp, STATUS_SUCCESS);
    if (offset < 0 || offset % bps != 0 || length % bps != 0)
        return fail_request(disk, irp, STATUS_INVALID_PARAMETER);
    if (sectors == 0)
        return fail_request(disk, irp, STATUS_DEVICE_NOT_READY);
    ULONGLONG first = static_cast<ULONGLONG>(offset) / bps;
    // Subtracting avoids an overflow in first plus length. On 1000 sectors, 4 sectors from 998 are
    // refused because 4 > 2; testing first beforehand keeps the difference from wrapping.
    if (first >= sectors || length / bps > sectors - first)
        return fail_request(disk, irp, STATUS_NONEXISTENT_SECTOR);
    PUCHAR va;
    if (irp->MdlAddress != nullptr) {
        if (MmGetMdlByteCount(irp->MdlAddress) < length)
            return fail_request(disk, irp, STATUS_INVALID_PARAMETER);
        va = static_cast<PUCHAR>(MmGetMdlVirtualAddress(irp->MdlAddress));
    } else if (irp->RequestorMode == KernelMode && irp->UserBuffer != nullptr) {
        // A kernel caller may pass a plain buffer without an MDL; a user-mode request without one
        // is refused below.
        va = static_cast<PUCHAR>(irp->UserBuffer);
    } else {
        return fail_request(disk, irp, STATUS_INVALID_PARAMETER);
    }

    // Rounds down to whole sectors: 70000 with 512-byte sectors gives 69632. A sector larger than
    // MaxTransfer gives 0, and the chunk is then one sector.
    ULONG chunk = disk->MaxTransfer / bps * bps;
    if (chunk == 0)
        chunk = bps;
    // Rounds up: 153600 bytes in chunks of 65536 take 3 fragments.
    ULONG count = (length + chunk - 1) / chunk;
    Frame *frame = nullptr;
    Transfer *t;
    if (count == 1) {
        frame = static_cast<Frame *>(ExAllocateFromNPagedLookasideList(&disk->Frames));
        if (frame != nullptr && frame->F.Irp == nullptr)
            frame->F.Irp = IoAllocateIrp(disk->Lower->StackSize, FALSE);
        if (frame != nullptr && frame->F.Irp == nullptr) {
            ExFreeToNPagedLookasideList(&disk->Frames, frame);
            frame = nullptr;
        }
        if (frame == nullptr)
            return fail_request(disk, irp, STATUS_INSUFFICIENT_RESOURCES);
        t = &frame->T;
    } else {
        t = static_cast<Transfer *>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(Transfer), kTransferTag));
        if (t == nullptr)
            return fail_request(disk, irp, STATUS_INSUFFICIENT_RESOURCES);
    }
    t->Original = irp;
    t->Disk = disk;
    // Set in full before anything is sent, so an early completion cannot reach zero: 3 fragments
    // start at 4.
    t->Pending = static_cast<LONG>(count) + 1;
    t->Fragments = nullptr;
    t->Status = STATUS_SUCCESS;
    t->Length = length;
    t->Framed = frame != nullptr;
    // Every fragment is made before the first is sent, so that running short
    // of memory fails the request whole.
    Fragment *list[64];
    Fragment **fragments = count <= 64 ? list
                                       : static_cast<Fragment **>(ExAllocatePoolWithTag(
                                             NonPagedPoolNx, count * sizeof(Fragment *), kTransferTag));
    ULONG made = 0;
    if (frame != nullptr) {
        PIRP kept = frame->F.Irp;
        // Clears what the last use left, Retries and Done included, but saves the IRP, so a kept
        // frame starts like a new fragment.
        std::memset(&frame->F, 0, sizeof frame->F);
        frame->F.Irp = kept;
    }
    if (fragments != nullptr) {
        for (; made < count; made++) {
            Fragment *f = frame != nullptr ? &frame->F
                                           : static_cast<Fragment *>(ExAllocatePoolWithTag(
                                                 NonPagedPoolNx, sizeof(Fragment), kTransferTag));
            PIRP fragmentIrp = frame != nullptr ? frame->F.Irp
                               : f != nullptr   ? IoAllocateIrp(disk->Lower->StackSize, FALSE)
                                                : nullptr;
            if (fragmentIrp == nullptr) {
                if (f != nullptr)
                    ExFreePoolWithTag(f, kTransferTag);
                break;
            }
            if (frame == nullptr)
                std::memset(f, 0, sizeof *f);
            ULONG done = made * chunk;
            f->Parent = t;
            f->Irp = fragmentIrp;
            f->Write = write;
            // The last fragment takes the rest. Of 153600 bytes the third starts at 131072 with
            // 22528 left, which is 44 sectors of 512 at first + 256.
            f->Length = length - done < chunk ? length - done : chunk;
            f->Lba = first + done / bps;
            f->Blocks = f->Length / bps;
            f->Va = va + done;
            KeInitializeTimer(&f->Timer);
            KeInitializeDpc(&f->Dpc, retry_dpc, f);
            fragments[made] = f;
        }
    }
    // A framed transfer does not get here: it has its IRP already and uses the stack array. The
    // transfer freed below is therefore one from pool.
    if (fragments == nullptr || made < count) {
        for (ULONG i = 0; i < made; i++)
            free_fragment(fragments[i]);
        if (fragments != nullptr && fragments != list)
            ExFreePoolWithTag(fragments, kTransferTag);
        ExFreePoolWithTag(t, kTransferTag);
        return fail_request(disk, irp, STATUS_INSUFFICIENT_RESOURCES);
    }
    // Pushing from the last to the first leaves the list in ascending LBA order.
    for (ULONG i = count; i-- > 0;) {
        fragments[i]->Next = t->Fragments;
        t->Fragments = fragments[i];
    }
    if (fragments != list)
        ExFreePoolWithTag(fragments, kTransferTag);
    // Done before the first send because the request may complete before this function returns;
    // every return from here on must be STATUS_PENDING.
    IoMarkIrpPending(irp);
    // Stored before the cancel routine is set, since that routine may run at once and reads it.
    irp->Tail.Overlay.DriverContext[0] = t;
    IoSetCancelRoutine(irp, cancel_transfer);
    // A cancel that came before the routine was set called nothing. If the routine can be taken
    // back, the transfer ends here; if not, it is being run and will drop its own count, so the
    // fragments still have to be sent and counted off.
    if (irp->Cancel && IoSetCancelRoutine(irp, nullptr) != nullptr) {
        // Cancelled on its way in: nothing was sent.
        t->Status = STATUS_CANCELLED;
        t->Pending = 0;
        finish_transfer(t);
        return STATUS_PENDING;
    }
    // The list is complete before the first fragment goes: the cancel
    // routine may walk it from now on.
    for (Fragment *f = t->Fragments, *next; f != nullptr; f = next) {
        // Read before the send, since the completion of the last fragment may free the list.
        next = f->Next;
        send_fragment(f);
    }
    return STATUS_PENDING;
}

// The address is overwritten so that the SRB reaches this disk's LUN whatever the sender put
// there. It then goes down as it is, without the retries the driver gives its own.
NTSTATUS disk_scsi(DiskExtension *disk, PIRP irp)
{
    PSCSI_REQUEST_BLOCK srb = IoGetCurrentIrpStackLocation(irp)->Parameters.Scsi.Srb;
    if (srb == nullptr)
        return fail_request(disk, irp, STATUS_INVALID_PARAMETER);
    srb->PathId = disk->Address.PathId;
    srb->TargetId = disk->Address.TargetId;
    srb->Lun = disk->Address.Lun;
    return disk_forward(disk, irp);
}

// Needs PASSIVE_LEVEL: it waits, with the SRB, sense buffer and event on its stack. A SCSI command
// is sent at most kMaxRetries + 1 times with a new IRP each time; other functions go once.
NTSTATUS disk_srb_sync(DiskExtension *disk, UCHAR function, const Cdb *cdb, PVOID data, ULONG length,
                       bool dataIn, ULONG *transferred)
{
    for (ULONG attempt = 0;; attempt++) {
        PIRP irp = IoAllocateIrp(disk->Lower->StackSize, FALSE);
        if (irp == nullptr)
            return STATUS_INSUFFICIENT_RESOURCES;
        UCHAR sense[kSenseLength] = {};
        SCSI_REQUEST_BLOCK srb;
        fill_srb(disk, srb, function);
        if (cdb != nullptr) {
            std::memcpy(srb.Cdb, cdb->bytes, cdb->length);
            srb.CdbLength = cdb->length;
        }
        srb.DataBuffer = data;
        srb.DataTransferLength = length;
        srb.SrbFlags = SRB_FLAGS_QUEUE_ACTION_ENABLE | (length == 0 ? 0
                                                        : dataIn    ? SRB_FLAGS_DATA_IN
                                                                    : SRB_FLAGS_DATA_OUT);
        srb.SenseInfoBuffer = sense;
        srb.SenseInfoBufferLength = kSenseLength;
        srb.OriginalRequest = irp;
        KEVENT done;
        KeInitializeEvent(&done, NotificationEvent, FALSE);
        PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
        next->MajorFunction = IRP_MJ_SCSI;
        next->Parameters.Scsi.Srb = &srb;
        IoSetCompletionRoutine(irp, signal_event, &done, TRUE, TRUE, TRUE);
        if (IoCallDriver(disk->Lower, irp) == STATUS_PENDING)
            KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, NULL);
        NTSTATUS irpStatus = irp->IoStatus.Status;
        IoFreeIrp(irp);
        if (srb.SrbStatus & SRB_STATUS_QUEUE_FROZEN)
            disk_release_queue(disk);
        // Functions such as the claim have no SCSI status to interpret. If the SRB failed under a
        // successful IRP, the result must still be a failure, hence STATUS_IO_DEVICE_ERROR.
        if (function != SRB_FUNCTION_EXECUTE_SCSI)
            return SRB_STATUS(srb.SrbStatus) == SRB_STATUS_SUCCESS ? STATUS_SUCCESS
                   : NT_SUCCESS(irpStatus)                         ? STATUS_IO_DEVICE_ERROR
                                                                   : irpStatus;
        Interpretation it = disk_interpret(&srb, false, false);
        // A short transfer counts as success on this path, so callers that need a minimum have to
        // check the length in transferred.
        if (NT_SUCCESS(it.Status)) {
            if (transferred != nullptr)
                *transferred = srb.DataTransferLength;
            return STATUS_SUCCESS;
        }
        if (!it.Retry || attempt >= kMaxRetries)
            return it.Status;
        if (it.DelayMs > 0) {
            LARGE_INTEGER delay;
            delay.QuadPart = -static_cast<LONGLONG>(it.DelayMs) * 10000;
            KeDelayExecutionThread(KernelMode, FALSE, &delay);
        }
    }
}

NTSTATUS disk_read_capacity(DiskExtension *disk)
{
    Cdb tur = cdb_test_unit_ready();
    // The outcome is ignored. A pending unit attention can be reported and retried here, before
    // READ CAPACITY uses up tries of its own.
    disk_srb_sync(disk, SRB_FUNCTION_EXECUTE_SCSI, &tur, nullptr, 0, false, nullptr);
    UCHAR data10[8] = {};
    ULONG got = 0;
    Cdb cdb = cdb_read_capacity10();
    NTSTATUS status = disk_srb_sync(disk, SRB_FUNCTION_EXECUTE_SCSI, &cdb, data10, sizeof data10, true, &got);
    if (!NT_SUCCESS(status))
        return status;
    if (got < 8)
        return STATUS_IO_DEVICE_ERROR;
    ULONGLONG last = get_be32(data10);
    ULONG blockLength = get_be32(data10 + 4);
    // READ CAPACITY (10) gives this value when the last LBA does not fit 32 bits, which with
    // 512-byte sectors means a disk of more than about 2 TB.
    if (last == 0xFFFFFFFF) {
        UCHAR data16[32] = {};
        cdb = cdb_read_capacity16(sizeof data16);
        status = disk_srb_sync(disk, SRB_FUNCTION_EXECUTE_SCSI, &cdb, data16, sizeof data16, true, &got);
        if (!NT_SUCCESS(status))
            return status;
        // Twelve bytes cover the 8-byte last LBA and the 4-byte block length.
        if (got < 12)
            return STATUS_IO_DEVICE_ERROR;
        last = get_be64(data16);
        blockLength = get_be32(data16 + 8);
    }
    // disk_read_write divides by this length. A refused answer leaves the earlier size and count
    // in place.
    if (blockLength == 0 || blockLength % 512 != 0 || blockLength > 65536)
        return STATUS_IO_DEVICE_ERROR;
    KIRQL irql;
    KeAcquireSpinLock(&disk->Lock, &irql);
    disk->BytesPerSector = blockLength;
    // The device reports the last LBA, not a count: 1999 means 2000 sectors.
    disk->SectorCount = last + 1;
    KeReleaseSpinLock(&disk->Lock, irql);
    return STATUS_SUCCESS;
}

// The commands are waited for, which is possible only at PASSIVE_LEVEL; from a higher level a
// worker thread takes the request over, remove lock included.
NTSTATUS disk_flush(DiskExtension *disk, PIRP irp)
{
    if (KeGetCurrentIrql() == PASSIVE_LEVEL)
        return flush_now(disk, irp);
    auto *work =
        static_cast<FlushWork *>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(FlushWork), kTransferTag));
    PIO_WORKITEM item = work != nullptr ? IoAllocateWorkItem(disk->Self) : nullptr;
    if (item == nullptr) {
        if (work != nullptr)
            ExFreePoolWithTag(work, kTransferTag);
        return fail_request(disk, irp, STATUS_INSUFFICIENT_RESOURCES);
    }
    work->Item = item;
    work->Irp = irp;
    // Marked before the item is queued, since the worker may complete the IRP before
    // IoQueueWorkItem returns.
    IoMarkIrpPending(irp);
    IoQueueWorkItem(item, flush_worker, DelayedWorkQueue, work);
    return STATUS_PENDING;
}

} // namespace qvstor::disk
