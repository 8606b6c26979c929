// Product SCSI commands as this driver's requests: the pass-through form, the
// send-CDB service with retries and the engine's retryable-error hook.
#include "dsm_scsi_cmd.h"

#include <cstring>

#include "nt/srb.h"
#include "qv/mpio/dsm.h"

#include "dsm_log.h"
#include "dsm_pirp.h"
#include "dsm_services.h"
#include "scsi_status.h"
#include "zarvo_log.h"

// Builds direct pass-through requests from command records and sends commands synchronously to a
// device object. DsmSendCdb runs one cycle per attempt: DsmBuildScsiIrp makes a fresh IRP,
// ForwardSync sends it and waits, Judge reduces either request form to one SRB-style outcome, and
// the IRP is destroyed before the next attempt. The sense pointer in that outcome refers to memory
// of the request, so it must be read before the destroy. The number below is the timeout given to
// pass-through requests whose record has none.
uint32_t dsmPassThruTimeout = 30;

#define PASS_THROUGH_SENSE_BYTES 24u
#define PASS_THROUGH_BUFFER_BYTES (sizeof(SCSI_PASS_THROUGH_DIRECT) + PASS_THROUGH_SENSE_BYTES)
#define SEND_CDB_RETRIES 5

IRP *DsmBuildPassThroughIrp(const ZarvoSCSICdb_t *cdb, int32_t stackSize)
{
    // Checked before anything is allocated, so this exit has nothing to free, and the later memcpy
    // stays within the CDB field.
    if (cdb == nullptr || cdb->nCommandBytes < 1 || cdb->nCommandBytes > ZARVO_CDB_MAX_BYTES)
        return nullptr;
    IRP *irp = DsmAllocateIrp(stackSize);
    // One zeroed block holds the header and, straight after it, the sense bytes. Fields not set
    // below, such as ScsiStatus, start at 0.
    auto *header = static_cast<SCSI_PASS_THROUGH_DIRECT *>(
        ZarvoPlatformMalloc(PASS_THROUGH_BUFFER_BYTES, ZARVO_MALLOC_WAIT | ZARVO_MALLOC_ZERO, ZARVO_TAG_A));
    header->Length = sizeof *header;
    header->CdbLength = (UCHAR)cdb->nCommandBytes;
    header->SenseInfoLength = 18;
    // A command without the data-in flag is marked data-out, even when it moves no data; its
    // transfer length is then 0.
    header->DataIn = (cdb->flags & ZARVO_CDB_DATA_IN) ? SCSI_IOCTL_DATA_IN : SCSI_IOCTL_DATA_OUT;
    // A negative count becomes 0; cast directly to ULONG it would turn into a huge length.
    header->DataTransferLength = cdb->nExtendedDataBytes > 0 ? (ULONG)cdb->nExtendedDataBytes : 0;
    header->TimeOutValue = cdb->timeout != 0 ? cdb->timeout : dsmPassThruTimeout;
    header->DataBuffer = reinterpret_cast<PVOID>((uintptr_t)cdb->pExtendedData);
    header->SenseInfoOffset = sizeof *header;
    memcpy(header->Cdb, cdb->arCommandBytes, (size_t)cdb->nCommandBytes);

    // Makes the first stack location current. ForwardSync copies from it and Judge reads it
    // afterwards, which is why DsmSendCdb asks for one location more than the device needs.
    IoSetNextIrpStackLocation(irp);
    IO_STACK_LOCATION *location = IoGetCurrentIrpStackLocation(irp);
    memset(location, 0, sizeof *location);
    location->MajorFunction = IRP_MJ_DEVICE_CONTROL;
    location->Parameters.DeviceIoControl.IoControlCode = IOCTL_SCSI_PASS_THROUGH_DIRECT;
    location->Parameters.DeviceIoControl.InputBufferLength = PASS_THROUGH_BUFFER_BYTES;
    location->Parameters.DeviceIoControl.OutputBufferLength = PASS_THROUGH_BUFFER_BYTES;
    irp->AssociatedIrp.SystemBuffer = header;
    // Preset to a failure, so a request whose status no driver sets does not read as a success.
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    irp->IoStatus.Information = 0;
    return irp;
}

IRP *DsmCreateScsiRequest(const ZarvoSCSICdb_t *cdb, int32_t stackSize, int32_t mayWait)
{
    (void)mayWait;
    return DsmBuildScsiIrp(cdb, stackSize);
}

void DsmDestroyScsiRequest(IRP *request)
{
    DsmDestroyScsiIrp(request);
}

// Returning STATUS_MORE_PROCESSING_REQUIRED stops the I/O manager's completion here, so the IRP
// stays with the sender, who still has to read and free it.
static NTSTATUS SignalEvent(DEVICE_OBJECT *, IRP *, void *context)
{
    KeSetEvent(static_cast<KEVENT *>(context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Copying to the next location leaves the current one intact for Judge. The event lives on this
// stack, so the function may not return while the request is still pending.
static void ForwardSync(DEVICE_OBJECT *device, IRP *irp)
{
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IoGetCurrentIrpStackLocation(irp)->DeviceObject = device;
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, SignalEvent, &done, TRUE, TRUE, TRUE);
    if (IoCallDriver(device, irp) == STATUS_PENDING)
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
}

// Fixed-format sense (0x70, 0x71) keeps its key in byte 2, descriptor format (0x72, 0x73) in byte
// 1. The 0x7F mask drops the top bit: F0 00 05 gives code 0x70 and key 5, an illegal request.
// Sense too short to hold the key counts as no match.
static int32_t IsIllegalRequest(const uint8_t *sense, uint32_t length)
{
    if (sense == nullptr)
        return 0;
    uint8_t code = sense[0] & 0x7F;
    if ((code == 0x70 || code == 0x71) && length >= 3)
        return (sense[2] & 0x0F) == SCSI_SENSE_ILLEGAL_REQUEST;
    if ((code == 0x72 || code == 0x73) && length > 3)
        return (sense[1] & 0x0F) == SCSI_SENSE_ILLEGAL_REQUEST;
    return 0;
}

// The outcome of one attempt in SRB terms: the SRB status (a pass-through
// request's stands for its I/O status, or its SCSI status), whether the
// queue froze, and the valid sense data.
struct Outcome {
    UCHAR srbStatus;
    int32_t frozen;
    const uint8_t *sense;
    uint32_t senseLength;
};

// Only the SRB form can report a frozen queue; for a pass-through request frozen stays 0.
static Outcome Judge(IRP *irp)
{
    Outcome o = {};
    IO_STACK_LOCATION *location = IoGetCurrentIrpStackLocation(irp);
    if (location->MajorFunction == IRP_MJ_SCSI) {
        const auto *srb = static_cast<const SCSI_REQUEST_BLOCK *>(location->Parameters.Scsi.Srb);
        o.srbStatus = SRB_STATUS(srb->SrbStatus);
        o.frozen = (srb->SrbStatus & SRB_STATUS_QUEUE_FROZEN) != 0;
        if ((srb->SrbStatus & SRB_STATUS_AUTOSENSE_VALID) && srb->SenseInfoBuffer != nullptr) {
            o.sense = static_cast<const uint8_t *>(srb->SenseInfoBuffer);
            o.senseLength = srb->SenseInfoBufferLength;
        }
        return o;
    }
    const auto *header = static_cast<const SCSI_PASS_THROUGH_DIRECT *>(irp->AssociatedIrp.SystemBuffer);
    NTSTATUS status = irp->IoStatus.Status;
    // STATUS_BUFFER_OVERFLOW is a warning that NT_SUCCESS rejects, so it is named here to count as
    // an answer.
    bool answered = NT_SUCCESS(status) || status == STATUS_BUFFER_OVERFLOW;
    if (answered && header->ScsiStatus == 0) {
        o.srbStatus = status == STATUS_BUFFER_OVERFLOW ? SRB_STATUS_DATA_OVERRUN : SRB_STATUS_SUCCESS;
    } else if (answered || (status == STATUS_IO_DEVICE_ERROR && header->ScsiStatus != 0)) {
        // The target answered with a status of its own.
        o.srbStatus = SRB_STATUS_ERROR;
        // SCSI status 0x02 is CHECK CONDITION, the status that comes with sense data. The length
        // is capped at the room behind the header.
        if (header->ScsiStatus == 0x02 && header->SenseInfoLength != 0) {
            o.sense = reinterpret_cast<const uint8_t *>(header) + header->SenseInfoOffset;
            o.senseLength = header->SenseInfoLength < PASS_THROUGH_SENSE_BYTES ? header->SenseInfoLength
                                                                               : PASS_THROUGH_SENSE_BYTES;
        }
    } else {
        o.srbStatus = DsmSrbStatusFromNtStatus(status);
    }
    return o;
}

NTSTATUS DsmSendCdb(DEVICE_OBJECT *device, const ZarvoSCSICdb_t *cdb)
{
    if (device == nullptr || cdb == nullptr)
        return STATUS_INVALID_PARAMETER;
    // The first pass is retry 0, so a command is sent at most six times: once and then five
    // retries.
    for (int retry = 0;; retry++) {
        IRP *irp = DsmBuildScsiIrp(cdb, device->StackSize + 1);
        if (irp == nullptr)
            return STATUS_INVALID_PARAMETER;
        ForwardSync(device, irp);
        Outcome o = Judge(irp);
        if (o.srbStatus == SRB_STATUS_SUCCESS || o.srbStatus == SRB_STATUS_DATA_OVERRUN) {
            DsmDestroyScsiIrp(irp);
            return STATUS_SUCCESS;
        }
        OxavLogEvent(ZX_LOG_ERROR, DSM_MPIO_LOG_MODULE, 0, nullptr,
                     "ZarvoSendCDb: SendCdb failed SRB status %x",
                     (unsigned)o.srbStatus | (o.frozen ? SRB_STATUS_QUEUE_FROZEN : 0u));
        // Done before both the retry and the return, since a frozen queue would hold up the
        // requests that follow.
        if (o.frozen)
            DsmReleaseQueue(device);
        // A pass-through request that carried a failing SCSI status succeeded
        // as a request: its failure must not read as success.
        NTSTATUS status = NT_SUCCESS(irp->IoStatus.Status) ? STATUS_IO_DEVICE_ERROR : irp->IoStatus.Status;
        // Must come before the destroy, because the sense bytes lie in the request's memory.
        int32_t illegal = IsIllegalRequest(o.sense, o.senseLength);
        DsmDestroyScsiIrp(irp);
        // A target that rejects the command as illegal would reject it again, so this ends the
        // loop whatever the retry count.
        if (illegal)
            return STATUS_INVALID_DEVICE_REQUEST;
        if (o.srbStatus == SRB_STATUS_NO_DEVICE || o.srbStatus == SRB_STATUS_SELECTION_TIMEOUT ||
            retry >= SEND_CDB_RETRIES)
            return status;
        OxavLogEvent(ZX_LOG_ERROR, DSM_MPIO_LOG_MODULE, 0, nullptr, "ZarvoSendCdb: Retry %d", retry + 1);
    }
}

// A null pirp is reported as not retryable, and a null delay is allowed.
int32_t MpxDsmWinScsiErrorIsRetryable(DsmPirp *pirp, const ZarvoSCSIStatus_t *result, uint32_t *delay)
{
    (void)result;
    if (delay != nullptr)
        *delay = 0;
    return pirp != nullptr && ZarvoWinScsiIoErrorIsRetryable(pirp->irp) ? 1 : 0;
}
