// Request traces of the multipath platform layer.
#include "dsm_trace.h"

#include <cstring>

#include "nt/srb.h"
#include "qv/scsi_pass_through.h"

#include "dsm_log.h"
#include "mpx_helpers.h"

#define PASS_THROUGH_MIN_64 56u
#define PASS_THROUGH_MIN_32 44u
#define TRACE_SENSE_BYTES 18u

static void Trace(uint32_t level, const char *format, ...)
{
    char text[ZX_LOG_TEXT_LEN];
    va_list args;
    va_start(args, format);
    RtlStringCbVPrintfA(text, sizeof text, format, args);
    va_end(args);
    OxavLogEvent(level, DSM_MPIO_LOG_MODULE, 0, nullptr, "%s", text);
}

// Upper-case hex of at most 16 CDB bytes, terminated.
static void CdbText(const UCHAR *cdb, uint32_t length, char *text)
{
    if (length > 16)
        length = 16;
    ZarvoBytesToHex(cdb, text, length);
    text[2 * length] = '\0';
}

// "%02x " per byte of at most 18 sense bytes.
static void SenseText(const UCHAR *sense, uint32_t length, char *text, size_t size)
{
    if (length > TRACE_SENSE_BYTES)
        length = TRACE_SENSE_BYTES;
    size_t used = 0;
    text[0] = '\0';
    for (uint32_t i = 0; i < length && used + 4 <= size; i++) {
        RtlStringCbPrintfA(text + used, size - used, "%02x ", sense[i]);
        used += 3;
    }
}

static bool IsPassThrough(ULONG code)
{
    return code == IOCTL_SCSI_PASS_THROUGH || code == IOCTL_SCSI_PASS_THROUGH_DIRECT;
}

const UCHAR *DsmPassThroughCdb(IRP *irp, uint32_t *length)
{
    IO_STACK_LOCATION *location = IoGetCurrentIrpStackLocation(irp);
    if (location->MajorFunction != IRP_MJ_DEVICE_CONTROL ||
        !IsPassThrough(location->Parameters.DeviceIoControl.IoControlCode))
        return nullptr;
    auto *buffer = static_cast<UCHAR *>(irp->AssociatedIrp.SystemBuffer);
    ULONG inLength = location->Parameters.DeviceIoControl.InputBufferLength;
    bool is32 = IoIs32bitProcess(irp);
    if (buffer == nullptr || inLength < (is32 ? PASS_THROUGH_MIN_32 : PASS_THROUGH_MIN_64))
        return nullptr;
    // Both layouts keep CdbLength at byte 6; the CDB sits at the end of the
    // header.
    const UCHAR *cdb = is32 ? reinterpret_cast<SCSI_PASS_THROUGH32 *>(buffer)->Cdb
                            : reinterpret_cast<SCSI_PASS_THROUGH *>(buffer)->Cdb;
    if (length != nullptr)
        *length = buffer[6] > 16 ? 16 : buffer[6];
    return cdb;
}

void DsmTraceRequest(const char *name, IRP *irp)
{
    if (irp == nullptr)
        return;
    IO_STACK_LOCATION *location = IoGetCurrentIrpStackLocation(irp);
    char cdbText[33];
    if (location->MajorFunction == IRP_MJ_DEVICE_CONTROL) {
        Trace(ZX_LOG_DEBUG, "%s: IOCTL Irp 0x%x ioctlcode %x", name, (unsigned)(uintptr_t)irp,
              (unsigned)location->Parameters.DeviceIoControl.IoControlCode);
        uint32_t length = 0;
        const UCHAR *cdb = DsmPassThroughCdb(irp, &length);
        if (cdb != nullptr) {
            CdbText(cdb, length, cdbText);
            Trace(ZX_LOG_DEBUG, "%s: SCSI Passthru Irp(%x) CDB(%s)", name, (unsigned)(uintptr_t)irp, cdbText);
        }
        return;
    }
    if (location->MajorFunction != IRP_MJ_SCSI || location->Parameters.Scsi.Srb == nullptr)
        return;
    auto *srb = static_cast<SCSI_REQUEST_BLOCK *>(location->Parameters.Scsi.Srb);
    Trace(ZX_LOG_DEBUG, "%s: SCSI-Irp 0x%x-Srb(%x) Func(%x) QTAction(%x %x) Flags(%x) TOV(%d)", name,
          (unsigned)(uintptr_t)irp, (unsigned)(uintptr_t)srb, srb->Function, srb->QueueTag, srb->QueueAction,
          (unsigned)srb->SrbFlags, (int)srb->TimeOutValue);
    if (srb->Function == SRB_FUNCTION_EXECUTE_SCSI) {
        CdbText(srb->Cdb, srb->CdbLength, cdbText);
        Trace(ZX_LOG_DEBUG, "%s: Srb(%x) CDB(%s)", name, (unsigned)(uintptr_t)srb, cdbText);
    }
}

void DsmTraceCompletion(const char *name, DEVICE_OBJECT *device, IRP *irp, int32_t succeeded)
{
    if (irp == nullptr)
        return;
    uint32_t level = succeeded ? ZX_LOG_DEBUG : ZX_LOG_WARNING;
    IO_STACK_LOCATION *location = IoGetCurrentIrpStackLocation(irp);
    NTSTATUS status = irp->IoStatus.Status;
    Trace(level, "%s: Irp(%x,MJ-%X,MN-%X) %s on Dev(%x) status(%x)", name, (unsigned)(uintptr_t)irp,
          location->MajorFunction, location->MinorFunction, succeeded ? "succeeded" : "failed",
          (unsigned)(uintptr_t)device, (unsigned)status);
    char cdbText[33];
    char senseText[3 * TRACE_SENSE_BYTES + 1];
    if (location->MajorFunction == IRP_MJ_DEVICE_CONTROL) {
        Trace(level, "%s: Irp(%x) IoctlCode(%x)", name, (unsigned)(uintptr_t)irp,
              (unsigned)location->Parameters.DeviceIoControl.IoControlCode);
        uint32_t length = 0;
        const UCHAR *cdb = DsmPassThroughCdb(irp, &length);
        if (cdb == nullptr || (status != STATUS_SUCCESS && status != STATUS_IO_DEVICE_ERROR))
            return;
        auto *header = static_cast<UCHAR *>(irp->AssociatedIrp.SystemBuffer);
        // ScsiStatus, PathId, TargetId, Lun and SenseInfoLength sit at the
        // same bytes of both layouts.
        CdbText(cdb, length, cdbText);
        Trace(level, "%s: SptCDB(%s) on C%dT%dD%d, ScsiStatus(%x)", name, cdbText, header[3], header[4],
              header[5], header[2]);
        uint32_t senseLength = header[7];
        ULONG senseOffset = IoIs32bitProcess(irp)
                                ? reinterpret_cast<SCSI_PASS_THROUGH32 *>(header)->SenseInfoOffset
                                : reinterpret_cast<SCSI_PASS_THROUGH *>(header)->SenseInfoOffset;
        ULONG outLength = location->Parameters.DeviceIoControl.OutputBufferLength;
        if (header[2] == 0x02 && senseLength > 0 && senseOffset + senseLength <= outLength) {
            SenseText(header + senseOffset, senseLength, senseText, sizeof senseText);
            Trace(level, "%s: PassThru SenseData-%s", name, senseText);
        }
        return;
    }
    if (location->MajorFunction != IRP_MJ_SCSI || location->Parameters.Scsi.Srb == nullptr)
        return;
    auto *srb = static_cast<SCSI_REQUEST_BLOCK *>(location->Parameters.Scsi.Srb);
    Trace(level, "%s: Srb(%x) Func(%x) T%dD%d SrbFlags(%x)", name, (unsigned)(uintptr_t)srb, srb->Function,
          srb->TargetId, srb->Lun, (unsigned)srb->SrbFlags);
    CdbText(srb->Cdb, srb->CdbLength, cdbText);
    Trace(level, "%s: CDB(%s), SrbSts(%x) IntlSts(%x) ScsiSts(%x)", name, cdbText, srb->SrbStatus,
          (unsigned)srb->InternalStatus, srb->ScsiStatus);
    if (srb->Function == SRB_FUNCTION_EXECUTE_SCSI && (srb->SrbStatus & SRB_STATUS_AUTOSENSE_VALID) &&
        srb->SenseInfoBuffer != nullptr) {
        SenseText(static_cast<UCHAR *>(srb->SenseInfoBuffer), srb->SenseInfoBufferLength, senseText,
                  sizeof senseText);
        Trace(level, "%s: SenseData-%s", name, senseText);
    }
}
