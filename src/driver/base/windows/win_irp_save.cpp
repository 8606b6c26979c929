// Saving what a pirp's request looks like, so that an extension can send the
// same request again after a lower driver changed its addressing, status or
// sense fields.
#include "win_irp.h"

#include <cstring>

#include "pirp.h"
#include "zarvo_log.h"

// Copies the parts of a request that a lower driver may overwrite into the pirp, and later writes
// them back so that the same IRP can go down again. Both directions pick the fields by the major
// function of the IRP's current stack location, and for device controls also by the control code,
// so that location must be the same kind of request at both calls. ZarvoWinSavePirp has to come
// first: it sets the saved mark without which ZarvoWinReusePirp changes nothing. The copies are
// shallow, so the buffers a request points to must outlive the save.
#define ZARVO_WIN_IOCTL_STORAGE_RESET_BUS 0x2D5000u
#define ZARVO_WIN_IOCTL_STORAGE_BREAK_RESERVATION 0x2D5014u
#define ZARVO_WIN_BREAK_RESERVATION_BYTES 8u

// Consulted only while saving; the reuse path goes by the saved mark and the request type.
uint32_t zarvoWinSavePolicy = ZARVO_WIN_SAVE_SCSI | ZARVO_WIN_SAVE_CONTROL | ZARVO_WIN_SAVE_USAGE;

static IO_STACK_LOCATION *CurrentLocation(IRP *irp)
{
    // Stack locations are numbered from 1. With a StackCount of 3, locations 1 to 3 exist, and an
    // IRP that was just allocated stands at 4, where there is nothing to read.
    if (irp->CurrentLocation < 1 || irp->CurrentLocation > irp->StackCount)
        return nullptr;
    return IoGetCurrentIrpStackLocation(irp);
}

// The SRB of an IRP_MJ_SCSI request whose control code field is 0 or 1
// (requests of the class drivers), or null.
static SCSI_REQUEST_BLOCK *SavableSrb(IO_STACK_LOCATION *location)
{
    // The control code is read through another member of the same parameter union, so this tests
    // bytes of the SCSI location and not a real device control code.
    if (location->MajorFunction != IRP_MJ_SCSI || location->Parameters.DeviceIoControl.IoControlCode > 1)
        return nullptr;
    return location->Parameters.Scsi.Srb;
}

static ULONG InputLength(IO_STACK_LOCATION *location)
{
    return location->Parameters.DeviceIoControl.InputBufferLength;
}

// Keeps what one of three kinds of device control carries in its system buffer; other codes leave
// savedRequest as it was. Each branch checks the input length before it reads the buffer.
static void SaveControl(Pirp *pirp, IRP *irp, IO_STACK_LOCATION *location)
{
    ZarvoSavedRequest &saved = pirp->savedRequest;
    auto *buffer = static_cast<UCHAR *>(irp->AssociatedIrp.SystemBuffer);
    ULONG code = location->Parameters.DeviceIoControl.IoControlCode;
    if (ZarvoPlatformIsPassThrough(irp)) {
        saved.isDirect = code == IOCTL_SCSI_PASS_THROUGH_DIRECT;
        if (buffer) {
            // A 32-bit caller's header has narrower pointer-sized fields, so its size differs and
            // the layout has to be known before the copy length is chosen.
            saved.is32Bit = ZarvoPlatformIs32BitRequest(irp) ? 1 : 0;
            ULONG header = saved.is32Bit ? sizeof(SCSI_PASS_THROUGH32) : sizeof(SCSI_PASS_THROUGH);
            // The shorter of input and header is copied: an input of 20 bytes gives 20 bytes, and
            // the rest of passThrough keeps its earlier contents.
            ULONG length = InputLength(location) < header ? InputLength(location) : header;
            memcpy(saved.passThrough, buffer, length);
        }
    } else if (code == ZARVO_WIN_IOCTL_STORAGE_RESET_BUS) {
        if (buffer && InputLength(location) >= 1)
            saved.pathId = buffer[0];
    } else if (code == ZARVO_WIN_IOCTL_STORAGE_BREAK_RESERVATION) {
        if (buffer && InputLength(location) >= ZARVO_WIN_BREAK_RESERVATION_BYTES)
            memcpy(saved.breakReservation, buffer, ZARVO_WIN_BREAK_RESERVATION_BYTES);
    }
}

void ZarvoWinSavePirp(Pirp *pirp)
{
    IRP *irp = pirp ? pirp->request : nullptr;
    if (!irp) {
        ZarvoLogMessage(ZX_LOG_ERROR, "ZarvoWinSavePirp: function is called for non platform Pirp.");
        return;
    }
    IO_STACK_LOCATION *location = CurrentLocation(irp);
    if (location) {
        switch (location->MajorFunction) {
        case IRP_MJ_DEVICE_CONTROL:
            if (zarvoWinSavePolicy & ZARVO_WIN_SAVE_CONTROL)
                SaveControl(pirp, irp, location);
            break;
        case IRP_MJ_SCSI:
            if (zarvoWinSavePolicy & ZARVO_WIN_SAVE_SCSI) {
                // Copies the structure only. The sense and data buffers stay shared with the live
                // SRB through the copied pointers.
                if (SCSI_REQUEST_BLOCK *srb = SavableSrb(location))
                    memcpy(&pirp->savedRequest.srb, srb, sizeof *srb);
            }
            break;
        case IRP_MJ_PNP:
            if (!(zarvoWinSavePolicy & ZARVO_WIN_SAVE_USAGE))
                break;
            if (location->MinorFunction == IRP_MN_DEVICE_USAGE_NOTIFICATION) {
                pirp->savedRequest.usage.inPath = location->Parameters.UsageNotification.InPath;
                pirp->savedRequest.usage.type = location->Parameters.UsageNotification.Type;
            } else {
                ZarvoLogMessage(ZX_LOG_ERROR, "ZarvoWinSavePirp: Unknown PNP Minor function %d.",
                                (int)location->MinorFunction);
            }
            break;
        default:
            break;
        }
    }
    // Set even when the request type had nothing to keep, so a later reuse still resets the IRP's
    // status.
    pirp->saved = 1;
}

static void ReuseControl(Pirp *pirp, IRP *irp, IO_STACK_LOCATION *location, uint32_t transferLength)
{
    const ZarvoSavedRequest &saved = pirp->savedRequest;
    auto *buffer = static_cast<UCHAR *>(irp->AssociatedIrp.SystemBuffer);
    if (!buffer)
        return;
    ULONG code = location->Parameters.DeviceIoControl.IoControlCode;
    if (ZarvoPlatformIsPassThrough(irp)) {
        // Both header layouts share their first twelve bytes: the addressing,
        // the sense length and the transfer length.
        if (InputLength(location) < offsetof(SCSI_PASS_THROUGH, DataTransferLength) + sizeof(ULONG))
            return;
        // The native layout serves for 32-bit headers too because only the shared leading fields
        // are touched. DataTransferLength starts at byte 12 and takes 4, so an input shorter than
        // 16 bytes has been left alone above.
        auto *header = reinterpret_cast<SCSI_PASS_THROUGH *>(buffer);
        auto *from = reinterpret_cast<const SCSI_PASS_THROUGH *>(saved.passThrough);
        header->ScsiStatus = from->ScsiStatus;
        header->PathId = from->PathId;
        header->TargetId = from->TargetId;
        header->Lun = from->Lun;
        header->SenseInfoLength = from->SenseInfoLength;
        // The length comes from the caller and not from the saved header, so the repeated request
        // may move a different amount.
        header->DataTransferLength = transferLength;
    } else if (code == ZARVO_WIN_IOCTL_STORAGE_RESET_BUS) {
        if (InputLength(location) >= 1)
            buffer[0] = saved.pathId;
    } else if (code == ZARVO_WIN_IOCTL_STORAGE_BREAK_RESERVATION) {
        if (InputLength(location) >= ZARVO_WIN_BREAK_RESERVATION_BYTES)
            memcpy(buffer, saved.breakReservation, ZARVO_WIN_BREAK_RESERVATION_BYTES);
    }
}

// Restores the addressing, status and sense fields of an SRB. The port driver's sense buffer has
// to be released first, because the assignments below overwrite the only pointer to it.
static void ReuseSrb(Pirp *pirp, SCSI_REQUEST_BLOCK *srb, uint32_t transferLength)
{
    const SCSI_REQUEST_BLOCK &saved = pirp->savedRequest.srb;
    const ULONG portSense = SRB_FLAGS_PORT_DRIVER_ALLOCSENSE | SRB_FLAGS_FREE_SENSE_BUFFER;
    if (srb->Function == SRB_FUNCTION_EXECUTE_SCSI && (srb->SrbFlags & portSense) == portSense) {
        // The port driver put a sense buffer of its own in; it is ours to free.
        if (srb->SenseInfoBuffer && srb->SenseInfoBuffer != saved.SenseInfoBuffer)
            ExFreePool(srb->SenseInfoBuffer);
        // Clearing both flags keeps a second reuse from taking the restored buffer for one the
        // port driver allocated.
        srb->SrbFlags &= ~portSense;
    }
    srb->SenseInfoBuffer = saved.SenseInfoBuffer;
    srb->SenseInfoBufferLength = saved.SenseInfoBufferLength;
    srb->SrbStatus = saved.SrbStatus;
    srb->ScsiStatus = saved.ScsiStatus;
    srb->PathId = saved.PathId;
    srb->TargetId = saved.TargetId;
    srb->Lun = saved.Lun;
    srb->QueueTag = saved.QueueTag;
    srb->InternalStatus = saved.InternalStatus;
    srb->DataTransferLength = transferLength;
}

void ZarvoWinReusePirp(Pirp *pirp, uint32_t *transferLength)
{
    IRP *irp = pirp ? pirp->request : nullptr;
    if (!irp) {
        ZarvoLogMessage(ZX_LOG_ERROR, "ZarvoWinReusePirp: function is called for non platform Pirp.");
        return;
    }
    if (!pirp->saved) {
        ZarvoLogMessage(
            ZX_LOG_ERROR,
            "ZarvoWinReusePirp: function is invoked without preceding ZarvoWinSavePirp() being called.");
        return;
    }
    if (!transferLength) {
        ZarvoLogMessage(ZX_LOG_ERROR, "ZarvoWinReusePirp: Incorrect parameter was specified.");
        return;
    }
    // Status and information are reset before the location is looked up, so this happens even for
    // an IRP whose location lies outside its stack.
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    irp->IoStatus.Information = 0;
    IO_STACK_LOCATION *location = CurrentLocation(irp);
    if (!location)
        return;
    switch (location->MajorFunction) {
    case IRP_MJ_DEVICE_CONTROL:
        ReuseControl(pirp, irp, location, *transferLength);
        break;
    case IRP_MJ_SCSI:
        // The same filter as on saving, so an SRB that was skipped then is not overwritten with
        // fields never taken from it.
        if (SCSI_REQUEST_BLOCK *srb = SavableSrb(location))
            ReuseSrb(pirp, srb, *transferLength);
        break;
    case IRP_MJ_PNP:
        if (location->MinorFunction == IRP_MN_DEVICE_USAGE_NOTIFICATION) {
            location->Parameters.UsageNotification.InPath = pirp->savedRequest.usage.inPath;
            location->Parameters.UsageNotification.Type = pirp->savedRequest.usage.type;
        } else {
            ZarvoLogMessage(ZX_LOG_ERROR, "ZarvoWinReusePirp: Unknown PNP Minor function %d.",
                            (int)location->MinorFunction);
        }
        break;
    default:
        break;
    }
}
