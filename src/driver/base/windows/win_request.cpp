// Failing a request with a product status, releasing a frozen queue, and the
// background WRITE USING TOKEN test with its pass-through validation.
#include "win_request.h"

#include "device_kinds.h"
#include "pirp.h"
#include "win_driver.h"
#include "zarvo_log.h"

#include <cstddef>

// The cast keeps only the low 32 bits, to match the 0x%x in the log format, so on a 64-bit system
// two requests can print the same value.
#define LOG_PTR(p) ((unsigned)(uintptr_t)(p))

// Only the opcode byte is seen, so 0x7F, the variable-length command, counts as a read or write
// whatever its service action is.
int32_t ZarvoWinIsRwOpcode(uint8_t opcode)
{
    switch (opcode) {
    case 0x08:
    case 0x0A:
    case 0x28:
    case 0x2A:
    case 0x7F:
    case 0x88:
    case 0x8A:
    case 0xA8:
    case 0xAA:
        return 1;
    default:
        return 0;
    }
}

// Fixed-format sense of NOT READY, 04/03 (manual intervention required).
#define NOT_READY_SENSE_MIN 17

// Fills in the failure but does not complete the request: the caller still has to complete it, and
// gets back the same status that was stored in IoStatus.
NTSTATUS ZarvoWinFailIrpEx(IRP *request, OxsStatus status)
{
    IO_STACK_LOCATION *stack = IoGetCurrentIrpStackLocation(request);
    NTSTATUS result;
    // The not-found status is tested first and so wins over the request type. A SCSI request
    // failed with it ends as STATUS_DEVICE_NOT_CONNECTED, while its SRB still gets the not-ready
    // sense below.
    if (status == OXS_STATUS_NOT_FOUND)
        result = STATUS_DEVICE_NOT_CONNECTED;
    else if (stack->MajorFunction == IRP_MJ_SCSI)
        result = STATUS_IO_DEVICE_ERROR;
    else
        result = STATUS_DEVICE_NOT_READY;
    if (ZarvoPlatformLogOn(PLATFORM_LOG_PIRP_EVENTS))
        ZarvoLogMessage(
            ZX_LOG_DEBUG,
            "ZarvoWinFailIrpEx (): Failing Pirp (0x%x)status 0x%x Function 0x%x SubFunction (0x%x).",
            LOG_PTR(request), (unsigned)result, stack->MajorFunction, stack->MinorFunction);
    // Parameters is a union, so the Srb member means something only under IRP_MJ_SCSI. Other
    // requests get null here and skip the SRB part.
    SCSI_REQUEST_BLOCK *srb = stack->MajorFunction == IRP_MJ_SCSI ? stack->Parameters.Scsi.Srb : nullptr;
    if (srb) {
        // The highest sense byte stored below is index 13, so the minimum length covers every
        // store. With no buffer or a shorter one the failure is reported through InternalStatus
        // instead.
        if (srb->SenseInfoBuffer && srb->SenseInfoBufferLength >= NOT_READY_SENSE_MIN) {
            srb->SrbStatus = SRB_STATUS_ERROR | SRB_STATUS_AUTOSENSE_VALID;
            srb->ScsiStatus = SCSISTAT_CHECK_CONDITION;
            auto *sense = static_cast<UCHAR *>(srb->SenseInfoBuffer);
            RtlZeroMemory(sense, srb->SenseInfoBufferLength);
            sense[0] = 0x70;  // current error, fixed format
            sense[2] = 0x02;  // NOT READY
            sense[7] = 10;    // additional length
            sense[12] = 0x04; // logical unit not ready
            sense[13] = 0x03; // manual intervention required
        } else {
            srb->SrbStatus = SRB_STATUS_INTERNAL_ERROR;
            srb->InternalStatus = (ULONG)STATUS_DEVICE_NOT_READY;
        }
    }
    request->IoStatus.Status = result;
    request->IoStatus.Information = 0;
    return result;
}

// ---- release of a frozen queue -----------------------------------------------------------------

// Context of the release request: the SRB of an allocated pair, or the
// device's extension with the low bit set when its spare carries it.
#define SPARE_MARK ((uintptr_t)1)

// Takes an IRP that is new or has been through IoReuseIrp, and rebuilds the SRB from zero, so the
// same pair can be sent again and again. The context goes unchanged to ZarvoWinReleaseQueueDone,
// which decides from it who owns the memory.
static void SendRelease(DEVICE_OBJECT *target, IRP *irp, SCSI_REQUEST_BLOCK *srb, PVOID context)
{
    RtlZeroMemory(srb, sizeof *srb);
    srb->Length = sizeof *srb;
    srb->Function = SRB_FUNCTION_RELEASE_QUEUE;
    srb->OriginalRequest = irp;
    IO_STACK_LOCATION *next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_SCSI;
    next->MinorFunction = 0;
    next->Parameters.Scsi.Srb = srb;
    IoSetCompletionRoutine(irp, ZarvoWinReleaseQueueDone, context, TRUE, TRUE, TRUE);
    // The target's dispatch routine is entered at DISPATCH_LEVEL, and the caller may not be above
    // that level. Once IoCallDriver is made the completion may already have freed or resent the
    // IRP and SRB, so only the local IRQL is used afterwards.
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    IoCallDriver(target, irp);
    KeLowerIrql(old);
}

NTSTATUS ZarvoWinReleaseQueueDone(DEVICE_OBJECT *deviceObject, IRP *irp, PVOID context)
{
    (void)deviceObject;
    // Pool blocks and device extensions are aligned, so bit 0 of a real pointer is clear and can
    // tell the two kinds of context apart.
    if ((uintptr_t)context & SPARE_MARK) {
        auto *ext = reinterpret_cast<ZarvoWinDiskFilterExtension *>((uintptr_t)context & ~SPARE_MARK);
        // Releases recorded while the spare was out are sent now, one at a
        // time, on the same spare.
        if (InterlockedDecrement(&ext->spareInUse) > 0) {
            // The count covers the release in flight plus the recorded ones. With three recorded,
            // the completions bring it to 2, 1 and 0, and the first two send again. At 0 another
            // caller may take the spare at once, so nothing may touch it after that.
            IoReuseIrp(irp, STATUS_SUCCESS);
            SendRelease(ext->header.target, irp, &ext->spareSrb, context);
        }
        // This status stops the I/O manager from processing the IRP further. The spare must stay
        // allocated for its next use, and in the other branch the IRP has already been freed.
        return STATUS_MORE_PROCESSING_REQUIRED;
    }
    ExFreePoolWithTag(context, ZARVO_WIN_TAG);
    IoFreeIrp(irp);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Tries a freshly allocated IRP and SRB first and falls back on the extension's preallocated pair
// when either allocation fails. It does not wait for the release or report its result.
void ZarvoWinReleaseQueue(DEVICE_OBJECT *device)
{
    ZarvoWinDeviceHeader *header = ZarvoWinHeader(device);
    DEVICE_OBJECT *target = header->target;
    if (!target)
        return;
    IRP *irp = IoAllocateIrp(device->StackSize, FALSE);
    auto *srb = static_cast<SCSI_REQUEST_BLOCK *>(
        ExAllocatePoolWithTag(zarvoPoolType, sizeof(SCSI_REQUEST_BLOCK), ZARVO_WIN_TAG));
    if (irp && srb) {
        // The SRB is also the context, which is how the completion finds the block to free.
        SendRelease(target, irp, srb, srb);
        return;
    }
    if (irp)
        IoFreeIrp(irp);
    if (srb)
        ExFreePoolWithTag(srb, ZARVO_WIN_TAG);
    // The cast below is valid only for these two kinds, whose extension holds the spare pair. For
    // another kind no release is sent when the allocation fails.
    if (header->kind != ZARVO_WIN_KIND_NDFIDO && header->kind != ZARVO_WIN_KIND_LUNFIDO)
        return;
    auto *ext = reinterpret_cast<ZarvoWinDiskFilterExtension *>(header);
    // This check comes before the increment, so a device without a spare never leaves a count that
    // no completion would take down.
    if (!ext->spareIrp)
        return;
    // Only the caller that moves the count from 0 to 1 owns the spare and may reuse it. A higher
    // result means it is still in flight.
    if (InterlockedIncrement(&ext->spareInUse) != 1)
        return; // recorded; the spare's completion sends it
    IoReuseIrp(ext->spareIrp, STATUS_SUCCESS);
    SendRelease(target, ext->spareIrp, &ext->spareSrb, reinterpret_cast<PVOID>((uintptr_t)ext | SPARE_MARK));
}

// ---- pass-through validation ------------------------------------------------------------------

// The fields of a pass-through header that validation and the token test
// read, from either layout.
struct PassThroughView {
    ULONG headerSize;
    USHORT length;
    UCHAR senseLength;
    UCHAR dataIn;
    ULONG dataLength;
    ULONG_PTR dataOffset; // or the data address of the direct form
    ULONG senseOffset;
    // Points into the request's system buffer, not to a copy, so the view must not outlive that
    // buffer.
    const UCHAR *cdb;
};

// Reads a whole header without checking any size, so the caller must first know that the buffer
// holds one. The direct form has the same layout, with an address where the buffered form has the
// data offset.
static void ReadHeader(const UCHAR *buffer, bool is32, PassThroughView *view)
{
    if (is32) {
        auto *h = reinterpret_cast<const SCSI_PASS_THROUGH32 *>(buffer);
        view->headerSize = sizeof(SCSI_PASS_THROUGH32);
        view->length = h->Length;
        view->senseLength = h->SenseInfoLength;
        view->dataIn = h->DataIn;
        view->dataLength = h->DataTransferLength;
        view->dataOffset = h->DataBufferOffset;
        view->senseOffset = h->SenseInfoOffset;
        view->cdb = h->Cdb;
    } else {
        auto *h = reinterpret_cast<const SCSI_PASS_THROUGH *>(buffer);
        view->headerSize = sizeof(SCSI_PASS_THROUGH);
        view->length = h->Length;
        view->senseLength = h->SenseInfoLength;
        view->dataIn = h->DataIn;
        view->dataLength = h->DataTransferLength;
        view->dataOffset = h->DataBufferOffset;
        view->senseOffset = h->SenseInfoOffset;
        view->cdb = h->Cdb;
    }
}

static bool IsBufferedPassThrough(ULONG code)
{
    return code == IOCTL_SCSI_PASS_THROUGH || code == IOCTL_MPIO_PASS_THROUGH_PATH;
}

static bool IsDirectPassThrough(ULONG code)
{
    return code == IOCTL_SCSI_PASS_THROUGH_DIRECT || code == IOCTL_MPIO_PASS_THROUGH_PATH_DIRECT;
}

// Returns success for any other control code, so it can be called without testing the code first.
// Only sizes and positions are checked, not the command itself.
NTSTATUS ZarvoWinValidateScsiPassThru(IRP *request)
{
    IO_STACK_LOCATION *stack = IoGetCurrentIrpStackLocation(request);
    ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
    bool buffered = IsBufferedPassThrough(code);
    if (!buffered && !IsDirectPassThrough(code))
        return STATUS_SUCCESS;
    ULONG in = stack->Parameters.DeviceIoControl.InputBufferLength;
    ULONG out = stack->Parameters.DeviceIoControl.OutputBufferLength;
    auto *buffer = static_cast<const UCHAR *>(request->AssociatedIrp.SystemBuffer);
    // The layout follows the calling process: a 32-bit caller on a 64-bit system passes the
    // shorter header with 32-bit offsets.
    ULONG h = IoIs32bitProcess(request) ? sizeof(SCSI_PASS_THROUGH32) : sizeof(SCSI_PASS_THROUGH);
    if (in < h || out < h || !buffer)
        return STATUS_INVALID_PARAMETER;
    PassThroughView view;
    ReadHeader(buffer, h == sizeof(SCSI_PASS_THROUGH32), &view);
    // A Length above the header size is accepted, but the offsets below are still measured against
    // the header size itself.
    if (view.length < h)
        return STATUS_INVALID_PARAMETER;
    // The sense area lies inside the output, after the header.
    if (view.senseLength != 0 &&
        (view.senseOffset < h || view.senseOffset >= out || out - view.senseOffset < view.senseLength))
        return STATUS_INVALID_PARAMETER;
    // The direct form carries an address rather than an offset, so there is no data position to
    // check. With no data, the direction and offset are ignored.
    if (!buffered || view.dataLength == 0)
        return STATUS_SUCCESS;
    ULONG limit;
    // Data coming in must fit the output length and data going out the input length. Any other
    // direction is refused once there is data to move.
    if (view.dataIn == SCSI_IOCTL_DATA_IN)
        limit = out;
    else if (view.dataIn == SCSI_IOCTL_DATA_OUT)
        limit = in;
    else
        return STATUS_INVALID_PARAMETER;
    // The values are unsigned, so the offset must be known to be below the limit before the
    // subtraction. With a limit of 600 and an offset of 88, 512 bytes pass and 513 fail.
    if (view.dataOffset < h || view.dataOffset >= limit || limit - view.dataOffset < view.dataLength)
        return STATUS_INVALID_PARAMETER;
    // Refuses sense and data areas that share a byte. Sense at 56 for 32 bytes ends at 88, so data
    // may start at 88 but not at 80. The sums cannot wrap, because both areas were bounded above.
    if (view.senseLength != 0 && view.senseOffset < view.dataOffset + view.dataLength &&
        view.dataOffset < (ULONG_PTR)view.senseOffset + view.senseLength)
        return STATUS_INVALID_PARAMETER;
    return STATUS_SUCCESS;
}

// ---- background WRITE USING TOKEN -------------------------------------------------------------

#define SCSIOP_POPULATE_TOKEN_GROUP 0x83

static int32_t IsWriteUsingToken(const UCHAR *cdb)
{
    // Opcode 0x83 is shared by several commands, and the low five bits of byte 1 hold the service
    // action that tells them apart.
    return cdb[0] == SCSIOP_POPULATE_TOKEN_GROUP && (cdb[1] & 0x1F) == SERVICE_ACTION_WRITE_USING_TOKEN;
}

static int32_t BackgroundBit(const UCHAR *data, ULONG length)
{
    // The flag is bit 0 of the third parameter byte. A null pointer or a length of 2 or less gives
    // 0, so callers can pass a failed mapping straight in.
    return data && length > 2 ? (data[2] & 1) : 0;
}

// Locks a caller's buffer for the test: up to four attempts for the MDL.
static NTSTATUS TestDirectData(IRP *request, PVOID address, ULONG length, int32_t *flag)
{
    if (!address || length <= 2)
        return STATUS_SUCCESS;
    MDL *mdl = nullptr;
    for (int attempt = 0; attempt < 4 && !mdl; attempt++) {
        mdl = IoAllocateMdl(address, length, FALSE, FALSE, nullptr);
        // No delay follows the last attempt, so four failures cost three delays.
        if (!mdl && attempt < 3)
            ZarvoDelayOneSecond();
    }
    if (!mdl)
        return STATUS_INSUFFICIENT_RESOURCES;
    NTSTATUS status = MmProbeAndLockPages(mdl, request->RequestorMode, IoReadAccess);
    if (NT_SUCCESS(status)) {
        auto *data = static_cast<const UCHAR *>(
            MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority | zarvoWinMdlMappingFlag));
        *flag = BackgroundBit(data, length);
        MmUnlockPages(mdl);
    }
    // The MDL is freed whether or not the pages could be locked, while the unlock above runs only
    // after a successful lock.
    IoFreeMdl(mdl);
    return status;
}

// Success with a flag of 0 covers every request that is not a WRITE USING TOKEN as well as one
// without the bit. A failure status comes only from the validation or from locking a direct
// buffer.
NTSTATUS ZarvoWinIsBackgroundWut(IRP *request, int32_t *flag)
{
    *flag = 0;
    IO_STACK_LOCATION *stack = IoGetCurrentIrpStackLocation(request);
    if (stack->MajorFunction == IRP_MJ_SCSI) {
        SCSI_REQUEST_BLOCK *srb = stack->Parameters.Scsi.Srb;
        if (!srb || srb->Function != SRB_FUNCTION_EXECUTE_SCSI || !IsWriteUsingToken(srb->Cdb))
            return STATUS_SUCCESS;
        const UCHAR *data = static_cast<const UCHAR *>(srb->DataBuffer);
        // With an MDL, DataBuffer may be an address that is not valid in the current context, so
        // the data is read through the system mapping. Without one, DataBuffer is used as it is.
        if (request->MdlAddress && srb->DataBuffer) {
            // DataBuffer is an address inside the MDL's buffer.
            auto *base = static_cast<const UCHAR *>(MmGetSystemAddressForMdlSafe(
                request->MdlAddress, NormalPagePriority | zarvoWinMdlMappingFlag));
            // For an MDL that starts at 0x10000 and a DataBuffer of 0x10200 the offset is 0x200,
            // which is then added to the mapped base. An address outside the MDL, or a failed
            // mapping, gives null and so a flag of 0.
            ptrdiff_t offset = static_cast<const UCHAR *>(srb->DataBuffer) -
                               static_cast<const UCHAR *>(MmGetMdlVirtualAddress(request->MdlAddress));
            data = base && offset >= 0 && (ULONG)offset < MmGetMdlByteCount(request->MdlAddress)
                       ? base + offset
                       : nullptr;
        }
        *flag = BackgroundBit(data, srb->DataTransferLength);
        return STATUS_SUCCESS;
    }
    if (stack->MajorFunction != IRP_MJ_DEVICE_CONTROL)
        return STATUS_SUCCESS;
    ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
    if (code != IOCTL_SCSI_PASS_THROUGH && code != IOCTL_SCSI_PASS_THROUGH_DIRECT)
        return STATUS_SUCCESS;
    // Must come before ReadHeader, which relies on the buffer holding a full header, and before
    // the data offset is used.
    NTSTATUS status = ZarvoWinValidateScsiPassThru(request);
    if (!NT_SUCCESS(status))
        return status;
    auto *buffer = static_cast<const UCHAR *>(request->AssociatedIrp.SystemBuffer);
    bool is32 = IoIs32bitProcess(request) != FALSE;
    PassThroughView view;
    ReadHeader(buffer, is32, &view);
    if (!IsWriteUsingToken(view.cdb))
        return STATUS_SUCCESS;
    // The offset was validated only if there is data. With a length of 0 it may be anything, but
    // BackgroundBit then reads nothing.
    if (code == IOCTL_SCSI_PASS_THROUGH) {
        *flag = BackgroundBit(buffer + view.dataOffset, view.dataLength);
        return STATUS_SUCCESS;
    }
    // The data address belongs to the calling process, so this path has to run in that process's
    // context.
    return TestDirectData(request, reinterpret_cast<PVOID>(view.dataOffset), view.dataLength, flag);
}

// ---- synchronous pirps ------------------------------------------------------------------------

int32_t ZarvoWinSyncPirpDone(Pirp *pirp)
{
    // The first frame carries the waiter's semaphore, or null when there is nobody to wake. The
    // pirp is not touched after the put, because the woken waiter may go on to release it.
    auto *sema = static_cast<ZarvoSema *>(pirp->frames[0].callerPrivate);
    if (sema)
        ZarvoPutSema(sema);
    return 0;
}
