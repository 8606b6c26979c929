// Sending IRPs down and to other devices, classifying them, and freeing the
// requests built for pirps.
#include "win_irp.h"

#include "device_kinds.h"
#include "pirp.h"
#include "win_driver.h"
#include "win_request.h"
#include "zarvo_log.h"

NTSTATUS ZarvoWinPassThru(DEVICE_OBJECT *device, IRP *irp)
{
    DEVICE_OBJECT *lower = ZarvoWinHeader(device)->target;
    // The control device and pseudo disks name themselves as their target:
    // there is nothing below them.
    if (lower && lower != device) {
        IoSkipCurrentIrpStackLocation(irp);
        return IoCallDriver(lower, irp);
    }
    NTSTATUS status = irp->IoStatus.Status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

NTSTATUS ZarvoWinSendDeviceControlEx(uint32_t code, DEVICE_OBJECT *device, void *input, uint32_t inLength,
                                     void *output, uint32_t outLength, uint32_t *information)
{
    if (information)
        *information = 0;
    KEVENT done;
    IO_STATUS_BLOCK iosb{};
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IRP *irp =
        IoBuildDeviceIoControlRequest(code, device, input, inLength, output, outLength, FALSE, &done, &iosb);
    if (!irp)
        return STATUS_NO_MEMORY;
    NTSTATUS status = IoCallDriver(device, irp);
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
        status = iosb.Status;
    } else if (!NT_SUCCESS(status)) {
        return status;
    }
    if (information)
        *information = (uint32_t)iosb.Information;
    return status;
}

NTSTATUS ZarvoWinSendDeviceControl(uint32_t code, DEVICE_OBJECT *device, void *input, uint32_t inLength,
                                   void *output, uint32_t outLength)
{
    return ZarvoWinSendDeviceControlEx(code, device, input, inLength, output, outLength, nullptr);
}

// A request built but never sent, or sent and come back, has its current
// location inside the IRP; one past its last location has none.
static IO_STACK_LOCATION *CurrentLocation(IRP *irp)
{
    if (irp->CurrentLocation < 1 || irp->CurrentLocation > irp->StackCount)
        return nullptr;
    return IoGetCurrentIrpStackLocation(irp);
}

int32_t ZarvoWinIsIrpSync(IRP *irp)
{
    IO_STACK_LOCATION *location = CurrentLocation(irp);
    if (!location)
        return 1;
    switch (location->MajorFunction) {
    case IRP_MJ_READ:
    case IRP_MJ_WRITE:
        return 0;
    case IRP_MJ_SCSI: {
        SCSI_REQUEST_BLOCK *srb = location->Parameters.Scsi.Srb;
        if (!srb || srb->Function != SRB_FUNCTION_EXECUTE_SCSI)
            return 1;
        return ZarvoWinIsRwOpcode(srb->Cdb[0]) ? 0 : 1;
    }
    case IRP_MJ_FLUSH_BUFFERS:
    case IRP_MJ_DEVICE_CONTROL:
    case IRP_MJ_SHUTDOWN:
    case IRP_MJ_SYSTEM_CONTROL:
    case IRP_MJ_PNP:
        return 1;
    default:
        ZarvoLogMessage(ZX_LOG_ERROR, "ZarvoWinIsIrpSync:Unknown Major function %d",
                        (int)location->MajorFunction);
        return 1;
    }
}

int32_t ZarvoWinIsSCSIPassThru(Pirp *pirp)
{
    return pirp && pirp->request && ZarvoPlatformIsPassThrough(pirp->request) ? 1 : 0;
}

void ZarvoWinDestroyIrp(IRP *irp)
{
    if (!irp)
        return;
    for (MDL *mdl = irp->MdlAddress; mdl;) {
        MDL *next = mdl->Next;
        if (mdl->MdlFlags & MDL_PAGES_LOCKED)
            MmUnlockPages(mdl);
        IoFreeMdl(mdl);
        mdl = next;
    }
    irp->MdlAddress = nullptr;
    if (IO_STACK_LOCATION *location = CurrentLocation(irp)) {
        if (location->MajorFunction == IRP_MJ_SCSI && location->Parameters.Scsi.Srb) {
            // Back to the lookaside, which keeps it while it holds fewer than
            // its depth and frees it otherwise.
            ExFreeToNPagedLookasideList(&zarvoWinSrbLookaside, location->Parameters.Scsi.Srb);
            location->Parameters.Scsi.Srb = nullptr;
        } else if (location->MajorFunction == IRP_MJ_DEVICE_CONTROL && ZarvoPlatformIsPassThrough(irp) &&
                   irp->AssociatedIrp.SystemBuffer) {
            ExFreePool(irp->AssociatedIrp.SystemBuffer);
            irp->AssociatedIrp.SystemBuffer = nullptr;
        }
    }
    IoFreeIrp(irp);
}
