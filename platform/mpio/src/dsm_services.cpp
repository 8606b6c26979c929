// The routines a DSM imports from MPIO.
#include <cstring>

#include "mpio_private.h"

namespace
{

// Reported as it stands until DriverEntry sets the first two numbers; the last two stay 0.
MPIO_VERSION_INFO mpioVersion = {1, 18, 0, 0};

// Frees what DsmReleaseQueue allocated. The returned status stops the I/O manager from processing
// the IRP further, which is necessary because it is already freed.
NTSTATUS ReleaseDone(PDEVICE_OBJECT, PIRP irp, PVOID srb)
{
    IoFreeIrp(irp);
    ExFreePoolWithTag(srb, MPIO_TAG);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

} // namespace

VOID MpioSetVersion(ULONG major, ULONG minor)
{
    mpioVersion.MajorVersion = major;
    mpioVersion.MinorVersion = minor;
}

NTSTATUS DsmGetVersion(PMPIO_VERSION_INFO version, ULONG length)
{
    if (version == nullptr)
        return STATUS_INVALID_PARAMETER;
    // A larger buffer is accepted, but only the size of the structure is written.
    if (length < sizeof *version)
        return STATUS_BUFFER_TOO_SMALL;
    *version = mpioVersion;
    return STATUS_SUCCESS;
}

VOID DsmSendDeviceIoControlSynchronous(ULONG code, PDEVICE_OBJECT target, PVOID input, PVOID output,
                                       ULONG inputLength, ULONG outputLength, BOOLEAN internal,
                                       PIO_STATUS_BLOCK ioStatus)
{
    // The routine returns nothing, so the caller learns every outcome, early failures included,
    // from ioStatus.
    ioStatus->Information = 0;
    if (target == nullptr) {
        ioStatus->Status = STATUS_INVALID_PARAMETER;
        return;
    }
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    PIRP irp = IoBuildDeviceIoControlRequest(code, target, input, inputLength, output, outputLength, internal,
                                             &event, ioStatus);
    if (irp == nullptr) {
        ioStatus->Status = STATUS_INSUFFICIENT_RESOURCES;
        return;
    }
    // The event lives on this stack, so a pending request must be waited for before returning. The
    // I/O manager fills ioStatus and frees the IRP on completion.
    NTSTATUS status = IoCallDriver(target, irp);
    if (status == STATUS_PENDING)
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
}

NTSTATUS DsmGetScsiAddress(PDEVICE_OBJECT obj, PSCSI_ADDRESS *scsiAddress)
{
    if (scsiAddress == nullptr)
        return STATUS_INVALID_PARAMETER;
    *scsiAddress = nullptr;
    auto *address =
        static_cast<PSCSI_ADDRESS>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(SCSI_ADDRESS), MPIO_TAG));
    if (address == nullptr)
        return STATUS_INSUFFICIENT_RESOURCES;
    std::memset(address, 0, sizeof *address);
    IO_STATUS_BLOCK io{};
    // A null device needs no test of its own: the call reports it as STATUS_INVALID_PARAMETER in
    // io. On any failure the caller's pointer stays null; on success the caller owns the
    // allocation.
    DsmSendDeviceIoControlSynchronous(IOCTL_SCSI_GET_ADDRESS, obj, nullptr, address, 0, sizeof(SCSI_ADDRESS),
                                      FALSE, &io);
    if (!NT_SUCCESS(io.Status)) {
        ExFreePoolWithTag(address, MPIO_TAG);
        return io.Status;
    }
    *scsiAddress = address;
    return STATUS_SUCCESS;
}

PVOID DsmGetContextFromSrb(PSCSI_REQUEST_BLOCK srb)
{
    return MpioContextOfSrb(srb);
}

// A DSM releases a frozen queue from its completion routines, at
// DISPATCH_LEVEL: the release goes down and completes on its own.
NTSTATUS DsmReleaseQueue(PDEVICE_OBJECT target)
{
    if (target == nullptr)
        return STATUS_INVALID_PARAMETER;
    auto *srb = static_cast<PSCSI_REQUEST_BLOCK>(
        ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(SCSI_REQUEST_BLOCK), MPIO_TAG));
    // The IRP is sized for the target's stack and allocated only if the SRB was, so a null IRP
    // covers both failures.
    PIRP irp = srb != nullptr ? IoAllocateIrp(target->StackSize, FALSE) : nullptr;
    if (irp == nullptr) {
        if (srb != nullptr)
            ExFreePoolWithTag(srb, MPIO_TAG);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    std::memset(srb, 0, sizeof *srb);
    srb->Length = sizeof *srb;
    srb->Function = SRB_FUNCTION_RELEASE_QUEUE;
    srb->OriginalRequest = irp;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_SCSI;
    next->Parameters.Scsi.Srb = srb;
    // The three TRUE arguments run ReleaseDone on success, error and cancel, so the SRB and IRP
    // are freed whatever the outcome.
    IoSetCompletionRoutine(irp, ReleaseDone, srb, TRUE, TRUE, TRUE);
    // Neither irp nor srb may be touched after this call, since ReleaseDone may already have freed
    // them. The success returned below means the release was sent, not that it worked.
    IoCallDriver(target, irp);
    return STATUS_SUCCESS;
}

NTSTATUS DsmNotification(PVOID mpioContext, DSM_NOTIFICATION_TYPE type, ...)
{
    if (MpioDsmFromContext(mpioContext) == nullptr)
        return STATUS_INVALID_PARAMETER;
    // The type is checked before the variable arguments are read, because both accepted types
    // carry a DSM identifier as their one argument.
    if (type != DsmNotifyThrottleIo && type != DsmNotifyResumeIo)
        return STATUS_NOT_SUPPORTED;
    va_list args;
    va_start(args, type);
    PVOID dsmId = va_arg(args, PVOID);
    va_end(args);
    KIRQL irql;
    // On success this returns with the disk's spin lock held; the release below pairs with it.
    MpioDisk *disk = MpioLockDiskOfDsmId(dsmId, &irql);
    if (disk == nullptr)
        return STATUS_INVALID_PARAMETER;
    bool resume = false;
    if (type == DsmNotifyThrottleIo) {
        disk->Throttle++;
    } else if (disk->Throttle > 0) {
        // Throttles nest: the disk runs again when every throttle is resumed.
        disk->Throttle--;
        // Two throttles count to 2; the first resume leaves 1 and sends nothing, the second
        // reaches 0 and restarts the disk. A resume at 0 changes nothing and still succeeds.
        resume = disk->Throttle == 0;
    }
    // Released before MpioResumeWaiting, which must be called with no lock held.
    KeReleaseSpinLock(&disk->Lock, irql);
    if (resume)
        MpioResumeWaiting(disk);
    return STATUS_SUCCESS;
}
