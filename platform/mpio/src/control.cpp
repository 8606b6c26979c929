// The control device "\Device\MPIOControl" and DSM registration: a DSM sends
// its DSM_INIT_DATA with IOCTL_MPDSM_REGISTER and gets back the 8-byte MPIO
// context it names itself by in DsmNotification.
#include <cstring>

#include "mpio_private.h"
#include "qv/mpio/status.h"
#include "qv/storport/mpio_claim.h"

KMUTEX mpioConfigMutex;
// A non-null slot is a registered DSM. The record's address doubles as the context handed to the
// DSM, so a record must not move while it is registered.
MpioDsm *mpioDsms[MPIO_MAX_DSMS];
PDRIVER_OBJECT mpioDriver;
PDEVICE_OBJECT mpioControl;
// Set under the config mutex and tested under it by registration, so no DSM can take a slot once
// shutdown has begun.
BOOLEAN mpioShuttingDown;

namespace
{

const WCHAR kControlName[] = u"\\Device\\MPIOControl";
const WCHAR kControlLink[] = u"\\DosDevices\\MPIOControl";

// Every entry point is called unconditionally somewhere on the request or
// path side, so a block missing one is refused rather than crashing later.
bool EntriesComplete(const DSM_INIT_DATA *init)
{
    // The pointers are gathered as plain addresses so that one loop can test them. An entry the
    // framework starts to call has to be added here as well.
    const void *entries[] = {
        reinterpret_cast<const void *>(init->DsmInquireDriver),
        reinterpret_cast<const void *>(init->DsmCompareDevices),
        reinterpret_cast<const void *>(init->DsmGetSerialText),
        reinterpret_cast<const void *>(init->DsmGetControllerInfo),
        reinterpret_cast<const void *>(init->DsmSetDeviceInfo),
        reinterpret_cast<const void *>(init->DsmIsPathActive),
        reinterpret_cast<const void *>(init->DsmPathVerify),
        reinterpret_cast<const void *>(init->DsmInvalidatePath),
        reinterpret_cast<const void *>(init->DsmMoveDevice),
        reinterpret_cast<const void *>(init->DsmRemovePending),
        reinterpret_cast<const void *>(init->DsmRemoveDevice),
        reinterpret_cast<const void *>(init->DsmRemovePath),
        reinterpret_cast<const void *>(init->DsmSrbDeviceControl),
        reinterpret_cast<const void *>(init->DsmLBGetPath),
        reinterpret_cast<const void *>(init->DsmInterpretError),
        reinterpret_cast<const void *>(init->DsmUnload),
        reinterpret_cast<const void *>(init->DsmSetCompletion),
        reinterpret_cast<const void *>(init->DsmCategorizeRequest),
        reinterpret_cast<const void *>(init->DsmBroadcastSrb),
    };
    for (const void *entry : entries)
        if (entry == nullptr)
            return false;
    return true;
}

// One queued call. MpioQueueWorker allocates it and RunWorker frees it.
struct Worker {
    PIO_WORKITEM Item;
    VOID (*Routine)(PVOID);
    PVOID Context;
};

VOID RunWorker(PDEVICE_OBJECT, PVOID context)
{
    // Routine and argument are copied out first because the record and its work item are freed
    // before the call. The routine therefore owns nothing of the queueing and may queue further
    // work itself.
    auto *work = static_cast<Worker *>(context);
    VOID (*routine)(PVOID) = work->Routine;
    PVOID argument = work->Context;
    IoFreeWorkItem(work->Item);
    ExFreePoolWithTag(work, MPIO_TAG);
    routine(argument);
}

VOID OfferWorker(PVOID context)
{
    auto *dsm = static_cast<MpioDsm *>(context);
    MpioLockConfig();
    // The DSM may have deregistered between the queueing and this run, so its pointer is looked up
    // among the slots, by address only, before anything is read through it.
    bool registered = MpioDsmFromContext(dsm) != nullptr && !mpioShuttingDown;
    MpioUnlockConfig();
    if (registered)
        MpioOfferHeldPaths(dsm);
}

// The requests of kernel components: DSM registration (its block carries
// entry points the framework will call, so a user-mode request must never
// reach it) and the port driver's path claims.
NTSTATUS ControlDeviceControl(PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
    ULONG in = stack->Parameters.DeviceIoControl.InputBufferLength;
    ULONG out = stack->Parameters.DeviceIoControl.OutputBufferLength;
    NTSTATUS status = STATUS_INVALID_DEVICE_REQUEST;
    irp->IoStatus.Information = 0;
    // The status text is the one request taken as an ordinary device control, so it is matched
    // before the kernel-only test below.
    if (stack->MajorFunction == IRP_MJ_DEVICE_CONTROL && code == IOCTL_MPIO_DISK_TEXT)
        return MpioDiskText(irp);
    // Both conditions are needed: the internal major function and a kernel-mode requestor.
    // Everything else is completed as an invalid request at the end.
    if (stack->MajorFunction != IRP_MJ_INTERNAL_DEVICE_CONTROL || irp->RequestorMode != KernelMode) {
        status = STATUS_INVALID_DEVICE_REQUEST;
    } else if (code == IOCTL_MPIO_CLAIM_QUERY || code == IOCTL_MPIO_PATH_ARRIVAL ||
               code == IOCTL_MPIO_PATH_DEPARTURE) {
        return MpioControlInternal(irp);
    } else if (code == IOCTL_MPDSM_REGISTER) {
        // Checked before registering, so that a caller with no room for its context does not end
        // up registered without knowing it.
        if (out < sizeof(ULONGLONG)) {
            status = STATUS_BUFFER_TOO_SMALL;
        } else {
            ULONGLONG context = 0;
            auto *init = static_cast<PDSM_INIT_DATA>(irp->AssociatedIrp.SystemBuffer);
            status = MpioRegisterDsm(init, in, &context);
            if (NT_SUCCESS(status)) {
                // The input block and the answer share the system buffer, so this overwrites the
                // start of the DSM's block. That is possible only because MpioRegisterDsm has
                // already copied what it keeps.
                std::memcpy(irp->AssociatedIrp.SystemBuffer, &context, sizeof context);
                irp->IoStatus.Information = sizeof context;
            }
            // After completion the IRP no longer belongs to this routine. The code that follows
            // uses only the locals status and context.
            irp->IoStatus.Status = status;
            IoCompleteRequest(irp, IO_NO_INCREMENT);
            // The paths MPIO holds are offered once the request is back:
            // until the DSM has its answer (its MPIO context) and has finished
            // its own side of the registration, none of its entries is called.
            if (NT_SUCCESS(status) &&
                !MpioQueueWorker(mpioControl, OfferWorker, reinterpret_cast<PVOID>(context)))
                DbgPrint("mpio: no memory to offer the held paths now; they wait for the next DSM\n");
            // A worker that could not be queued does not change the result: the DSM stays
            // registered.
            return status;
        }
    }
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

NTSTATUS MpioDispatch(PDEVICE_OBJECT device, PIRP irp)
{
    // Every major function of every MPIO device arrives here, and the kind in the device extension
    // selects the handler. What remains after the two tests is the control device.
    auto *ext = static_cast<MpioDeviceExtension *>(device->DeviceExtension);
    if (ext->Kind == MpioKindDisk)
        return MpioDiskDispatch(ext->Disk, irp);
    if (ext->Kind == MpioKindAdapter)
        return MpioAdapterDispatch(device, irp);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    switch (stack->MajorFunction) {
    // No state is kept per open handle, so opening and closing have nothing to do but succeed.
    case IRP_MJ_CREATE:
    case IRP_MJ_CLOSE:
    case IRP_MJ_CLEANUP:
        return MpioCompleteWith(irp, STATUS_SUCCESS);
    case IRP_MJ_DEVICE_CONTROL:
    case IRP_MJ_INTERNAL_DEVICE_CONTROL:
        return ControlDeviceControl(irp);
    default:
        return MpioCompleteWith(irp, STATUS_INVALID_DEVICE_REQUEST);
    }
}

} // namespace

NTSTATUS MpioRegisterDsm(PDSM_INIT_DATA init, ULONG length, ULONGLONG *context)
{
    // The request length is compared first, so InitDataSize is read only from a buffer that is
    // large enough to hold it. Both must match exactly, which refuses a block of any other size.
    if (init == nullptr || length != sizeof(DSM_INIT_DATA) || init->InitDataSize != sizeof(DSM_INIT_DATA))
        return STATUS_INVALID_PARAMETER;
    if (!EntriesComplete(init))
        return STATUS_INVALID_PARAMETER;
    // A name of length 0 may come with a null buffer; the display name is then empty.
    if (init->DisplayName.Length > 0 && init->DisplayName.Buffer == nullptr)
        return STATUS_INVALID_PARAMETER;
    auto *dsm = static_cast<MpioDsm *>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(MpioDsm), MPIO_TAG));
    if (dsm == nullptr)
        return STATUS_INSUFFICIENT_RESOURCES;
    std::memset(dsm, 0, sizeof *dsm);
    dsm->Init = *init;
    // The block's strings belong to the DSM: keep our own copy of the name and
    // never dereference the caller's buffer after this request.
    ULONG chars = init->DisplayName.Length / sizeof(WCHAR);
    // DisplayName holds 64 characters and was zeroed, so a cap of 63 keeps a terminator. A
    // 100-character name has Length 200, is cut to 63 characters and is stored with Length 126 and
    // MaximumLength 128.
    if (chars > 63)
        chars = 63;
    if (chars > 0)
        std::memcpy(dsm->DisplayName, init->DisplayName.Buffer, chars * sizeof(WCHAR));
    // The copied block still points at the caller's name, so its string is redirected to the
    // record's own array.
    dsm->Init.DisplayName.Buffer = dsm->DisplayName;
    dsm->Init.DisplayName.Length = static_cast<USHORT>(chars * sizeof(WCHAR));
    dsm->Init.DisplayName.MaximumLength = sizeof dsm->DisplayName;

    // The record is filled in completely before this point; once it is in a slot, other threads
    // can find it.
    MpioLockConfig();
    ULONG slot = MPIO_MAX_DSMS;
    // The shutdown flag is part of the loop condition, so during shutdown no slot is found and the
    // caller gets the same status as for a full table.
    for (ULONG i = 0; i < MPIO_MAX_DSMS && !mpioShuttingDown; i++)
        if (mpioDsms[i] == nullptr) {
            slot = i;
            break;
        }
    if (slot == MPIO_MAX_DSMS) {
        MpioUnlockConfig();
        ExFreePoolWithTag(dsm, MPIO_TAG);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    dsm->Slot = slot;
    mpioDsms[slot] = dsm;
    MpioUnlockConfig();
    *context = reinterpret_cast<ULONGLONG>(dsm);
    DbgPrint("mpio: registered DSM %u with block version %u\n", slot, init->MpioVersionWord);
    return STATUS_SUCCESS;
}

bool MpioQueueWorker(PDEVICE_OBJECT device, VOID (*routine)(PVOID), PVOID context)
{
    auto *work = static_cast<Worker *>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(Worker), MPIO_TAG));
    // The second allocation is tried only if the first succeeded, so a null item covers both
    // failures and at most the record has to be given back.
    PIO_WORKITEM item = work != nullptr ? IoAllocateWorkItem(device) : nullptr;
    if (item == nullptr) {
        if (work != nullptr)
            ExFreePoolWithTag(work, MPIO_TAG);
        return false;
    }
    work->Item = item;
    work->Routine = routine;
    work->Context = context;
    IoQueueWorkItem(item, RunWorker, DelayedWorkQueue, work);
    return true;
}

// Compares addresses without dereferencing the argument, so a stale or unknown context yields
// null. It takes no lock itself.
MpioDsm *MpioDsmFromContext(PVOID context)
{
    for (ULONG i = 0; i < MPIO_MAX_DSMS; i++)
        if (mpioDsms[i] != nullptr && mpioDsms[i] == context)
            return mpioDsms[i];
    return nullptr;
}

VOID MpioForgetDsms(VOID)
{
    for (ULONG i = 0; i < MPIO_MAX_DSMS; i++) {
        MpioDsm *dsm = mpioDsms[i];
        if (dsm == nullptr)
            continue;
        // DsmUnload runs while the slot is still filled, so the DSM's context still resolves
        // during the call. The record goes last because the entry and its argument are read from
        // it. MpioShutdown holds the config mutex around this loop.
        dsm->Init.DsmUnload(dsm->Init.DsmContext);
        mpioDsms[i] = nullptr;
        ExFreePoolWithTag(dsm, MPIO_TAG);
    }
}

NTSTATUS MpioDeregisterDsm(PVOID mpioContext)
{
    MpioLockConfig();
    MpioDsm *dsm = MpioDsmFromContext(mpioContext);
    MpioUnlockConfig();
    if (dsm == nullptr)
        return STATUS_INVALID_PARAMETER;
    // Disks point at their DSM's record, so they go before it does. The mutex is released for this
    // call because MpioRemoveDisksOfDsm must be entered without it.
    MpioRemoveDisksOfDsm(dsm);
    MpioLockConfig();
    dsm->Init.DsmUnload(dsm->Init.DsmContext);
    mpioDsms[dsm->Slot] = nullptr;
    MpioUnlockConfig();
    ExFreePoolWithTag(dsm, MPIO_TAG);
    return STATUS_SUCCESS;
}

NTSTATUS MpioInitialize(PDRIVER_OBJECT driver)
{
    // The mutex has to be ready before the control device exists, since a registration request
    // locks it.
    KeInitializeMutex(&mpioConfigMutex, 0);
    mpioShuttingDown = FALSE;
    mpioDriver = driver;
    // The bound is inclusive because IRP_MJ_MAXIMUM_FUNCTION is itself a valid index.
    for (ULONG i = 0; i <= IRP_MJ_MAXIMUM_FUNCTION; i++)
        driver->MajorFunction[i] = MpioDispatch;
    UNICODE_STRING name, link;
    RtlInitUnicodeString(&name, kControlName);
    RtlInitUnicodeString(&link, kControlLink);
    // DSM registration and the framework's controls are for administrators.
    UNICODE_STRING sddl;
    RtlInitUnicodeString(&sddl, SDDL_DEVOBJ_SYS_ALL_ADM_ALL);
    NTSTATUS status = IoCreateDeviceSecure(driver, sizeof(MpioDeviceExtension), &name, FILE_DEVICE_CONTROLLER,
                                           FILE_DEVICE_SECURE_OPEN, FALSE, &sddl, nullptr, &mpioControl);
    if (!NT_SUCCESS(status))
        return status;
    auto *ext = static_cast<MpioDeviceExtension *>(mpioControl->DeviceExtension);
    ext->Kind = MpioKindControl;
    ext->Disk = nullptr;
    status = IoCreateSymbolicLink(&link, &name);
    if (!NT_SUCCESS(status)) {
        // The pointer is cleared with the device, so a later MpioShutdown does not delete it
        // again.
        IoDeleteDevice(mpioControl);
        mpioControl = nullptr;
        return status;
    }
    // The I/O manager refuses opens while this flag is set, so it is cleared last, when the
    // extension and the link are in place.
    mpioControl->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

VOID MpioShutdown(VOID)
{
    // The order matters: the flag stops new registrations, then the disks go, and only then the
    // DSM records they refer to. The mutex is not held while disks are removed.
    MpioLockConfig();
    mpioShuttingDown = TRUE;
    MpioUnlockConfig();
    MpioRemoveAllDisks();
    MpioLockConfig();
    MpioForgetDsms();
    MpioUnlockConfig();
    // Null after a failed initialization or an earlier shutdown, when no link or device is left to
    // delete.
    if (mpioControl != nullptr) {
        UNICODE_STRING link;
        RtlInitUnicodeString(&link, kControlLink);
        IoDeleteSymbolicLink(&link);
        IoDeleteDevice(mpioControl);
        mpioControl = nullptr;
    }
}
