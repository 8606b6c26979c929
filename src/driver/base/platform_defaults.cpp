// Reference behaviour of the dispatch without a device and of the SCSI
// completion.
#include "platform_defaults.h"

#include <cstddef>
#include <cstring>

#include "nt/io.h"
#include "nt/srb.h"

#include "dispatch.h"
#include "pirp.h"
#include "platform_hooks.h"
#include "scsi_status.h"
#include "zarvo_log.h"

// The outcome is settled before ZarvoIodone runs, since that call starts completion. A synchronous
// pirp is never passed to it; its outcome is only recorded here.
void ZarvoPlatformDispatchNoDevice(Pirp *pirp)
{
    // Start and stop must be tested first: without a request they would otherwise fall into the
    // next branch and be marked failed.
    if (pirp->kind == ZARVO_PIRP_KIND_START || pirp->kind == ZARVO_PIRP_KIND_STOP)
        pirp->failed = 0;
    else if (pirp->syncSema != nullptr || pirp->request == nullptr)
        pirp->failed = 1;
    else
        ZarvoPlatformFailRequest(pirp->request, OXS_STATUS_NOT_FOUND);
    if (pirp->syncSema == nullptr)
        ZarvoIodone(pirp);
}

// SRB status values the completion sets.
#define DEFAULT_SRB_STATUS_ERROR 0x04
#define DEFAULT_SRB_STATUS_NO_DEVICE 0x08
#define DEFAULT_SRB_STATUS_SELECTION_TIMEOUT 0x0A
#define DEFAULT_SRB_STATUS_BAD_FUNCTION 0x22
#define DEFAULT_SRB_STATUS_AUTOSENSE_VALID 0x80

// Judges cmdStatus first: any nonzero value returns before scsiStatus is read, leaving the SRB's
// ScsiStatus, transfer length and sense buffer as they were.
static NTSTATUS CompleteSrb(SCSI_REQUEST_BLOCK *srb, const ZarvoSCSIStatus_t *result)
{
    switch (result->cmdStatus) {
    case 0:
        break;
    case 1:
        srb->SrbStatus = DEFAULT_SRB_STATUS_SELECTION_TIMEOUT;
        return STATUS_DEVICE_NOT_CONNECTED;
    case 2:
        srb->SrbStatus = DEFAULT_SRB_STATUS_BAD_FUNCTION;
        return STATUS_INVALID_DEVICE_REQUEST;
    default:
        srb->SrbStatus = DEFAULT_SRB_STATUS_NO_DEVICE;
        return STATUS_IO_DEVICE_ERROR;
    }
    srb->ScsiStatus = result->scsiStatus;
    if (result->scsiStatus == 0) {
        srb->SrbStatus = SRB_STATUS_SUCCESS;
        srb->DataTransferLength = result->nBytesXfered;
        return STATUS_SUCCESS;
    }
    srb->SrbStatus = DEFAULT_SRB_STATUS_ERROR;
    // The copy is bounded by the reported count, the SRB's buffer and the source array: with 32
    // bytes reported and room for 18, at most 18 are copied.
    if (result->scsiStatus == 2 && srb->SenseInfoBuffer != nullptr) {
        uint32_t n = result->nSenseBytesXfered;
        if (n > srb->SenseInfoBufferLength)
            n = srb->SenseInfoBufferLength;
        if (n > sizeof result->arSenseData)
            n = sizeof result->arSenseData;
        memcpy(srb->SenseInfoBuffer, result->arSenseData, n);
        // The field changes meaning here, from the buffer's capacity to the bytes stored, so it
        // must be read for the bound above first.
        srb->SenseInfoBufferLength = (UCHAR)n;
        // OR keeps the error code beside the flag: 0x04 becomes 0x84.
        srb->SrbStatus |= DEFAULT_SRB_STATUS_AUTOSENSE_VALID;
    }
    return STATUS_IO_DEVICE_ERROR;
}

// Unlike CompleteSrb, a nonzero SCSI status still returns STATUS_SUCCESS; the caller learns of it
// from the header. Only a failed command or a missing buffer gives an error status.
static NTSTATUS CompletePassThrough(IRP *request, const ZarvoSCSIStatus_t *result)
{
    switch (result->cmdStatus) {
    case 0:
        break;
    case 1:
        return STATUS_IO_TIMEOUT;
    case 2:
        return STATUS_INVALID_DEVICE_REQUEST;
    default:
        return STATUS_DEVICE_NOT_CONNECTED;
    }
    auto *header = static_cast<SCSI_PASS_THROUGH *>(request->AssociatedIrp.SystemBuffer);
    if (header == nullptr)
        return STATUS_INVALID_PARAMETER;
    // Both layouts keep the SCSI status and the lengths at the same places;
    // the sense offset moves with the width of the address field.
    header->ScsiStatus = result->scsiStatus;
    header->DataTransferLength = result->nBytesXfered;
    if (result->scsiStatus == 2) {
        // An empty hook slot counts as a 64-bit requester, so the native header layout is used.
        bool narrow = zarvoPlatformHooks.is32BitRequester && zarvoPlatformHooks.is32BitRequester(request);
        ULONG senseOffset;
        if (narrow)
            memcpy(&senseOffset,
                   reinterpret_cast<uint8_t *>(header) + offsetof(SCSI_PASS_THROUGH32, SenseInfoOffset),
                   sizeof senseOffset);
        else
            senseOffset = header->SenseInfoOffset;
        // Room and sense offset both count from the start of the system buffer. The offset is
        // compared before it is subtracted, as the unsigned difference would wrap. With room 64
        // and offset 48, 18 sense bytes are cut to 16; with offset 64 nothing is copied and the
        // length becomes 0.
        ULONG room = IoGetCurrentIrpStackLocation(request)->Parameters.DeviceIoControl.OutputBufferLength;
        uint32_t n = result->nSenseBytesXfered;
        if (n > header->SenseInfoLength)
            n = header->SenseInfoLength;
        if (n > sizeof result->arSenseData)
            n = sizeof result->arSenseData;
        if (senseOffset < room && n > room - senseOffset)
            n = room - senseOffset;
        if (senseOffset < room)
            memcpy(reinterpret_cast<uint8_t *>(header) + senseOffset, result->arSenseData, n);
        header->SenseInfoLength = (UCHAR)(senseOffset < room ? n : 0);
    }
    return STATUS_SUCCESS;
}

NTSTATUS ZarvoPlatformSetScsiResult(IRP *request, const ZarvoSCSIStatus_t *result)
{
    NTSTATUS status;
    SCSI_REQUEST_BLOCK *srb = ZarvoPlatformRequestSrb(request);
    if (srb != nullptr)
        status = CompleteSrb(srb, result);
    else if (ZarvoPlatformIsPassThrough(request))
        status = CompletePassThrough(request, result);
    else
        status = STATUS_INVALID_DEVICE_REQUEST;
    // The status alone is not enough, because a pass-through reports success even with a nonzero
    // SCSI status.
    bool succeeded = result->cmdStatus == 0 && result->scsiStatus == 0 && NT_SUCCESS(status);
    request->IoStatus.Status = status;
    if (srb != nullptr)
        request->IoStatus.Information = succeeded ? result->nBytesXfered : 0;
    else if (NT_SUCCESS(status))
        request->IoStatus.Information =
            IoGetCurrentIrpStackLocation(request)->Parameters.DeviceIoControl.OutputBufferLength;
    else
        request->IoStatus.Information = 0;
    return status;
}

void ZarvoPlatformCompleteScsiRequest(Pirp *pirp, const ZarvoSCSIStatus_t *result)
{
    IRP *request = pirp != nullptr ? pirp->request : nullptr;
    if (request == nullptr || result == nullptr)
        return;
    NTSTATUS status = ZarvoPlatformSetScsiResult(request, result);
    // Logging comes before completion, after which the request must not be touched.
    if (NT_SUCCESS(status) && result->cmdStatus == 0 && result->scsiStatus == 0 &&
        ZarvoPlatformLogOn(PLATFORM_LOG_PIRP_EVENTS))
        ZarvoLogMessage(ZX_LOG_DEBUG, "ZarvoPlatformSuccessPirp (): Succeeding Pirp (0x%x)",
                        (unsigned)(uintptr_t)pirp);
    IoCompleteRequest(request, IO_NO_INCREMENT);
}
