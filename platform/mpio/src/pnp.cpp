// Plug and Play of MPIO: the root-enumerated MPIO adapter (hardware id
// "Detected\MPIO", class SCSIAdapter), whose bus relations are the MPIO
// disks, and the disks' own PDO side: their identifiers, capabilities, start
// and removal.
//
// A disk whose last path is gone for good leaves the relations; its record
// goes when the PnP manager removes its PDO. A disk the PnP manager removes
// while it is still reported (the tree coming down at shutdown) keeps its
// record for the next enumeration or for the driver's unload.
#include <cstdio>
#include <cstring>

#include "mpio_private.h"

// Answers the requests the PnP manager, the power manager and storage clients send to two kinds of
// device object, the adapter's FDO and the disks' PDOs. The adapter sits on a lower device, so it
// handles a request and passes it down, or waits for it to come back; a disk is the bottom of its
// stack, so its requests are completed here. MpioAddDevice sets mpioAdapter, MpioInvalidateDisks
// uses it to have the bus enumerated again, and AdapterRelations then builds the list of disks.
// Reported and PnpKnown, changed under the config lock, carry a disk's lifetime between that
// enumeration and the disk's own remove request.
PDEVICE_OBJECT mpioAdapter;

// Gives up the IRP: once IoCompleteRequest is called it may already be freed, so the status
// returned comes from the argument and callers must not read the IRP afterwards.
NTSTATUS MpioCompleteWith(PIRP Irp, NTSTATUS Status, ULONG_PTR Information)
{
    Irp->IoStatus.Status = Status;
    Irp->IoStatus.Information = Information;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return Status;
}

namespace
{

// Pool tag for the identifier strings and for the relation lists alike.
const ULONG kIdTag = QvkTag("MPid");

// Leaves the IRP's status as the sender set it (a request not answered here).
NTSTATUS CompleteAsIs(PIRP irp)
{
    // Read before completion, since the IRP is no longer ours after it.
    NTSTATUS status = irp->IoStatus.Status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// Returning STATUS_MORE_PROCESSING_REQUIRED stops the completion at this driver, so the IRP is
// still valid when ForwardAndWait wakes, and its caller has to complete it a second time.
NTSTATUS SignalDone(PDEVICE_OBJECT, PIRP, PVOID context)
{
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Lets the lower driver finish first and hands the IRP back uncompleted. The caller must be at
// PASSIVE_LEVEL, because the wait has no time limit.
NTSTATUS ForwardAndWait(PDEVICE_OBJECT lower, PIRP irp)
{
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    // A copy rather than a skip: the completion routine is stored in the next stack location,
    // which must therefore be a separate one.
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, SignalDone, &event, TRUE, TRUE, TRUE);
    if (IoCallDriver(lower, irp) == STATUS_PENDING)
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
    // Taken from the IRP, because IoCallDriver may have returned only STATUS_PENDING.
    return irp->IoStatus.Status;
}

// Reuses the current stack location and leaves completion to the lower driver, so the IRP must not
// be touched after the call.
NTSTATUS PassDown(PDEVICE_OBJECT lower, PIRP irp)
{
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(lower, irp);
}

// ---- identifiers of a disk ----

// A field as an identifier holds it: blanks, controls and commas as '_'.
void IdText(const char *in, size_t width, bool trim, char *out, size_t size)
{
    // The copy stops at width, at a NUL, or when one byte is left for the terminator, so the
    // source field needs no terminator of its own.
    size_t n = 0;
    for (size_t i = 0; i < width && in[i] != 0 && n + 1 < size; i++)
        out[n++] = in[i];
    // Trimming comes before the replacement below, which would turn the trailing blanks into
    // underscores. The field "AB" padded to 8 characters gives "AB" when trimmed and "AB______"
    // when not.
    while (trim && n > 0 && out[n - 1] == ' ')
        n--;
    out[n] = 0;
    for (size_t i = 0; i < n; i++) {
        auto c = static_cast<unsigned char>(out[i]);
        if (c <= 0x20 || c >= 0x7F || c == ',')
            out[i] = '_';
    }
}

// Pool multi-string of up to eight NUL-terminated ASCII texts (one when
// multi is false), freed by the PnP manager.
PWCHAR PoolStrings(const char *const *texts, ULONG count, bool multi)
{
    // One extra character for the final NUL that closes a multi-string. The texts "AB" and "C"
    // need 1 + 3 + 2 = 6 characters, stored as A, B, NUL, C, NUL, NUL.
    size_t chars = 1;
    for (ULONG i = 0; i < count; i++)
        chars += std::strlen(texts[i]) + 1;
    auto *buffer = static_cast<PWCHAR>(ExAllocatePoolWithTag(PagedPool, chars * sizeof(WCHAR), kIdTag));
    if (buffer == nullptr)
        return nullptr;
    size_t at = 0;
    for (ULONG i = 0; i < count; i++) {
        // Widens byte by byte, which is correct for ASCII only; the cast keeps a byte above 0x7F
        // from being sign-extended.
        for (const char *c = texts[i]; *c != 0; c++)
            buffer[at++] = static_cast<unsigned char>(*c);
        buffer[at++] = 0;
        if (!multi)
            break;
    }
    // Ends the list after the last text's own NUL. A single string gets this second NUL too, which
    // its reader never reaches.
    buffer[at] = 0;
    return buffer;
}

// Builds each identifier as ASCII on the stack and returns a pool copy through
// IoStatus.Information. The untrimmed fields go into the hardware ids, where padding keeps the
// columns fixed, and the trimmed ones into the device id.
NTSTATUS DiskQueryId(MpioDisk *disk, PIRP irp)
{
    char vendor[9], product[17], revision[5], tv[9], tp[17], tr[5];
    IdText(disk->Vendor, 8, false, vendor, sizeof vendor);
    IdText(disk->Product, 16, false, product, sizeof product);
    IdText(disk->Revision, 4, false, revision, sizeof revision);
    IdText(disk->Vendor, 8, true, tv, sizeof tv);
    IdText(disk->Product, 16, true, tp, sizeof tp);
    IdText(disk->Revision, 4, true, tr, sizeof tr);
    // The longest text is the device id with full fields: 14 + 8 + 6 + 16 + 5 + 4 = 53 characters
    // and a NUL, well within 80.
    char a[80], b[80], c[80], d[80];
    PWCHAR answer = nullptr;
    switch (IoGetCurrentIrpStackLocation(irp)->Parameters.QueryId.IdType) {
    case BusQueryDeviceID: {
        std::snprintf(a, sizeof a, "MPIO\\Disk&Ven_%s&Prod_%s&Rev_%s", tv, tp, tr);
        const char *list[] = {a};
        answer = PoolStrings(list, 1, false);
        break;
    }
    case BusQueryHardwareIDs: {
        std::snprintf(a, sizeof a, "MPIO\\Disk%s%s%s", vendor, product, revision);
        std::snprintf(b, sizeof b, "MPIO\\Disk%s%s", vendor, product);
        std::snprintf(c, sizeof c, "MPIO\\Disk%s", vendor);
        std::snprintf(d, sizeof d, "MPIO\\%s%s%c", vendor, product, revision[0]);
        // Ordered from the most specific to the most general, since Windows ranks a driver match
        // by its position in this list. The last entry is the generic disk id.
        const char *list[] = {a, b, c, d, "GenDisk"};
        answer = PoolStrings(list, 5, true);
        break;
    }
    case BusQueryCompatibleIDs: {
        const char *list[] = {"SCSI\\Disk", "SCSI\\RAW"};
        answer = PoolStrings(list, 2, true);
        break;
    }
    case BusQueryInstanceID: {
        // Tells apart two disks whose vendor, product and revision are the same; index 10 gives
        // "000A".
        std::snprintf(a, sizeof a, "%04X", disk->Index);
        const char *list[] = {a};
        answer = PoolStrings(list, 1, false);
        break;
    }
    default:
        return CompleteAsIs(irp);
    }
    if (answer == nullptr)
        return MpioCompleteWith(irp, STATUS_INSUFFICIENT_RESOURCES);
    return MpioCompleteWith(irp, STATUS_SUCCESS, reinterpret_cast<ULONG_PTR>(answer));
}

// An unknown text type keeps the status the IRP came with; the two known ones are answered in the
// same pool form as the identifiers.
NTSTATUS DiskQueryText(MpioDisk *disk, PIRP irp)
{
    char tv[9], tp[17], text[96];
    IdText(disk->Vendor, 8, true, tv, sizeof tv);
    IdText(disk->Product, 16, true, tp, sizeof tp);
    DEVICE_TEXT_TYPE type = IoGetCurrentIrpStackLocation(irp)->Parameters.QueryDeviceText.DeviceTextType;
    if (type == DeviceTextDescription)
        std::snprintf(text, sizeof text, "%s %s Multi-Path Disk Device", tv, tp);
    else if (type == DeviceTextLocationInformation)
        std::snprintf(text, sizeof text, "MPIO disk %u", disk->Index);
    else
        return CompleteAsIs(irp);
    const char *list[] = {text};
    PWCHAR answer = PoolStrings(list, 1, false);
    if (answer == nullptr)
        return MpioCompleteWith(irp, STATUS_INSUFFICIENT_RESOURCES);
    return MpioCompleteWith(irp, STATUS_SUCCESS, reinterpret_cast<ULONG_PTR>(answer));
}

NTSTATUS DiskQueryCapabilities(MpioDisk *disk, PIRP irp)
{
    PDEVICE_CAPABILITIES caps = IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceCapabilities.Capabilities;
    if (caps == nullptr)
        return MpioCompleteWith(irp, STATUS_INVALID_PARAMETER);
    // The instance id is unique only under this adapter, so the PnP manager has to combine it with
    // the parent's.
    caps->UniqueID = 0;
    caps->SilentInstall = 1;
    // Without a function driver the disk cannot be started raw.
    caps->RawDeviceOK = 0;
    caps->Removable = 0;
    caps->SurpriseRemovalOK = 1;
    caps->EjectSupported = 0;
    caps->Address = disk->Index;
    caps->UINumber = disk->Index;
    caps->DeviceState[PowerSystemWorking] = PowerDeviceD0;
    // Covers the sleeping states, hibernation and shutdown; the unspecified entry at index 0 keeps
    // the caller's value.
    for (int s = PowerSystemSleeping1; s < PowerSystemMaximum; s++)
        caps->DeviceState[s] = PowerDeviceD3;
    return MpioCompleteWith(irp, STATUS_SUCCESS);
}

// ---- the adapter ----

NTSTATUS AdapterRelations(PIRP irp)
{
    MpioDisk *gone[MPIO_MAX_DISKS];
    ULONG goneCount = 0;
    MpioLockConfig();
    ULONG count = 0;
    for (ULONG i = 0; i < MPIO_MAX_DISKS; i++)
        if (mpioDisks[i] != nullptr && mpioDisks[i]->State != MpioDiskRemoved)
            count++;
    // Relations another driver of the stack put there are kept in front.
    auto *previous = reinterpret_cast<PDEVICE_RELATIONS>(irp->IoStatus.Information);
    ULONG kept = previous != nullptr ? previous->Count : 0;
    // DEVICE_RELATIONS already contains one object slot, so this leaves one to spare and also
    // works when there are no disks.
    ULONG size = sizeof(DEVICE_RELATIONS) + sizeof(PDEVICE_OBJECT) * (kept + count);
    auto *relations = static_cast<PDEVICE_RELATIONS>(ExAllocatePoolWithTag(PagedPool, size, kIdTag));
    if (relations == nullptr) {
        MpioUnlockConfig();
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    relations->Count = 0;
    // The pointers move over with the references they already carry, so none is added here.
    for (ULONG i = 0; i < kept; i++)
        relations->Objects[relations->Count++] = previous->Objects[i];
    for (ULONG i = 0; i < MPIO_MAX_DISKS; i++) {
        MpioDisk *disk = mpioDisks[i];
        if (disk == nullptr)
            continue;
        if (disk->State == MpioDiskRemoved) {
            // From here the disk's remove request may free the record: MpioDiskPnp does so only
            // for a removed disk that is no longer reported.
            disk->Reported = FALSE;
            // Never known to the PnP manager (or already removed by it):
            // nothing else will free it.
            if (!disk->PnpKnown)
                gone[goneCount++] = disk;
            continue;
        }
        disk->Reported = TRUE;
        disk->PnpKnown = TRUE;
        // The PnP manager drops one reference for each object in the list, so each needs its own.
        ObReferenceObject(disk->Device);
        relations->Objects[relations->Count++] = disk->Device;
    }
    MpioUnlockConfig();
    if (previous != nullptr)
        ExFreePool(previous);
    irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(relations);
    // Freed after the lock is released, from the local list, just as the remove request does it.
    for (ULONG i = 0; i < goneCount; i++)
        MpioFreeDisk(gone[i]);
    return STATUS_SUCCESS;
}

// The request is buffered: SystemBuffer holds the query on entry and the answer on return, so the
// query is read out before the descriptor is copied over it.
NTSTATUS AdapterQueryProperty(PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    ULONG in = stack->Parameters.DeviceIoControl.InputBufferLength;
    ULONG out = stack->Parameters.DeviceIoControl.OutputBufferLength;
    auto *query = static_cast<PSTORAGE_PROPERTY_QUERY>(irp->AssociatedIrp.SystemBuffer);
    if (in < sizeof(STORAGE_PROPERTY_QUERY) || query == nullptr)
        return MpioCompleteWith(irp, STATUS_INVALID_PARAMETER);
    // The caller's words are numbers, not yet enumerators: read them as such.
    ULONG words[2];
    std::memcpy(words, query, sizeof words);
    if (words[0] != StorageAdapterProperty)
        return MpioCompleteWith(irp, STATUS_NOT_SUPPORTED);
    if (words[1] == PropertyExistsQuery)
        return MpioCompleteWith(irp, STATUS_SUCCESS);
    // Zeroed, so that fields not set below do not carry stack contents to the caller.
    STORAGE_ADAPTER_DESCRIPTOR d{};
    d.Version = sizeof d;
    d.Size = sizeof d;
    d.MaximumTransferLength = 1u << 20;
    // A transfer of 1 MiB is 256 pages of 4096 bytes, and touches 257 when its buffer does not
    // start on a page boundary.
    d.MaximumPhysicalPages = (1u << 20) / 4096 + 1;
    d.AlignmentMask = 3;
    d.CommandQueueing = TRUE;
    d.BusType = BusTypeFibre;
    d.SrbType = SRB_TYPE_SCSI_REQUEST_BLOCK;
    d.AddressType = STORAGE_ADDRESS_TYPE_BTL8;
    // A short buffer gets the descriptor's start (its size first).
    ULONG n = out < sizeof d ? out : sizeof d;
    std::memcpy(irp->AssociatedIrp.SystemBuffer, &d, n);
    return MpioCompleteWith(irp, STATUS_SUCCESS, n);
}

} // namespace

// Creates the adapter's FDO and attaches it above the root-enumerated PDO. The global is set last,
// once the extension is complete, because MpioInvalidateDisks goes through it to the PDO.
NTSTATUS MpioAddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo)
{
    if (mpioAdapter != nullptr)
        return STATUS_DEVICE_ALREADY_ATTACHED; // one MPIO adapter per machine
    PDEVICE_OBJECT fdo;
    NTSTATUS status = IoCreateDevice(driver, sizeof(MpioDeviceExtension), nullptr, FILE_DEVICE_CONTROLLER,
                                     FILE_DEVICE_SECURE_OPEN, FALSE, &fdo);
    if (!NT_SUCCESS(status))
        return status;
    auto *ext = static_cast<MpioDeviceExtension *>(fdo->DeviceExtension);
    ext->Kind = MpioKindAdapter;
    ext->Disk = nullptr;
    ext->Pdo = pdo;
    ext->Lower = IoAttachDeviceToDeviceStack(fdo, pdo);
    if (ext->Lower == nullptr) {
        // Nothing is attached yet, so deleting the device undoes all that was done.
        IoDeleteDevice(fdo);
        return STATUS_NO_SUCH_DEVICE;
    }
    // Asks for power requests at PASSIVE_LEVEL.
    fdo->Flags |= DO_POWER_PAGABLE;
    // The I/O manager clears this flag only for devices made in DriverEntry; until it is cleared,
    // no one can open or attach to this one.
    fdo->Flags &= ~DO_DEVICE_INITIALIZING;
    mpioAdapter = fdo;
    return STATUS_SUCCESS;
}

// Call after the set of disks changes. The PnP manager answers later with a bus relations query,
// which ends in AdapterRelations. Without an adapter nothing is done.
VOID MpioInvalidateDisks(VOID)
{
    PDEVICE_OBJECT adapter = mpioAdapter;
    if (adapter != nullptr)
        IoInvalidateDeviceRelations(static_cast<MpioDeviceExtension *>(adapter->DeviceExtension)->Pdo,
                                    BusRelations);
}

NTSTATUS MpioAdapterDispatch(PDEVICE_OBJECT device, PIRP irp)
{
    auto *ext = static_cast<MpioDeviceExtension *>(device->DeviceExtension);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    switch (stack->MajorFunction) {
    case IRP_MJ_PNP:
        switch (stack->MinorFunction) {
        case IRP_MN_START_DEVICE: {
            // The lower device must be started before the adapter reports success, so the request
            // is completed here on its way back up.
            NTSTATUS status = ForwardAndWait(ext->Lower, irp);
            if (status == STATUS_NOT_SUPPORTED)
                status = STATUS_SUCCESS; // the root PDO has nothing to start
            return MpioCompleteWith(irp, status, irp->IoStatus.Information);
        }
        case IRP_MN_QUERY_DEVICE_RELATIONS:
            if (stack->Parameters.QueryDeviceRelations.Type == BusRelations) {
                NTSTATUS status = AdapterRelations(irp);
                if (!NT_SUCCESS(status))
                    return MpioCompleteWith(irp, status);
                // Set before passing down, so that the lower driver sees the request as answered
                // and keeps the list. Other relation types go down untouched.
                irp->IoStatus.Status = STATUS_SUCCESS;
            }
            return PassDown(ext->Lower, irp);
        case IRP_MN_REMOVE_DEVICE: {
            // The lower device handles the removal first; only then is this one detached and
            // deleted. The extension goes with the device, so Lower is read before the deletion.
            irp->IoStatus.Status = STATUS_SUCCESS;
            NTSTATUS status = PassDown(ext->Lower, irp);
            // Lets a later MpioAddDevice succeed and keeps MpioInvalidateDisks from using a
            // deleted device.
            mpioAdapter = nullptr;
            IoDetachDevice(ext->Lower);
            IoDeleteDevice(device);
            return status;
        }
        case IRP_MN_QUERY_REMOVE_DEVICE:
        case IRP_MN_CANCEL_REMOVE_DEVICE:
        case IRP_MN_QUERY_STOP_DEVICE:
        case IRP_MN_CANCEL_STOP_DEVICE:
        case IRP_MN_STOP_DEVICE:
        case IRP_MN_SURPRISE_REMOVAL:
            irp->IoStatus.Status = STATUS_SUCCESS;
            return PassDown(ext->Lower, irp);
        default:
            // The status stays as it came, which tells the sender that this driver did not handle
            // the request.
            return PassDown(ext->Lower, irp);
        }
    case IRP_MJ_POWER:
        // Must come while the current stack location is still this driver's, before it is skipped.
        PoStartNextPowerIrp(irp);
        IoSkipCurrentIrpStackLocation(irp);
        return PoCallDriver(ext->Lower, irp);
    case IRP_MJ_CREATE:
    case IRP_MJ_CLOSE:
    case IRP_MJ_CLEANUP:
        return MpioCompleteWith(irp, STATUS_SUCCESS);
    case IRP_MJ_DEVICE_CONTROL:
        if (stack->Parameters.DeviceIoControl.IoControlCode == IOCTL_STORAGE_QUERY_PROPERTY)
            return AdapterQueryProperty(irp);
        return MpioCompleteWith(irp, STATUS_INVALID_DEVICE_REQUEST);
    case IRP_MJ_SYSTEM_CONTROL:
        return PassDown(ext->Lower, irp);
    default:
        return MpioCompleteWith(irp, STATUS_INVALID_DEVICE_REQUEST);
    }
}

// There is no lower device to pass to, so each branch completes the IRP. Start and stop need no
// work here and simply succeed.
NTSTATUS MpioDiskPnp(MpioDisk *disk, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    switch (stack->MinorFunction) {
    case IRP_MN_START_DEVICE:
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_STOP_DEVICE:
    case IRP_MN_SURPRISE_REMOVAL:
    case IRP_MN_DEVICE_USAGE_NOTIFICATION:
        return MpioCompleteWith(irp, STATUS_SUCCESS);
    case IRP_MN_QUERY_ID:
        return DiskQueryId(disk, irp);
    case IRP_MN_QUERY_DEVICE_TEXT:
        return DiskQueryText(disk, irp);
    case IRP_MN_QUERY_CAPABILITIES:
        return DiskQueryCapabilities(disk, irp);
    case IRP_MN_QUERY_DEVICE_RELATIONS:
        if (stack->Parameters.QueryDeviceRelations.Type == TargetDeviceRelation) {
            auto *relations = static_cast<PDEVICE_RELATIONS>(
                ExAllocatePoolWithTag(PagedPool, sizeof(DEVICE_RELATIONS), kIdTag));
            if (relations == nullptr)
                return MpioCompleteWith(irp, STATUS_INSUFFICIENT_RESOURCES);
            relations->Count = 1;
            relations->Objects[0] = disk->Device;
            // The receiver of the list releases this reference.
            ObReferenceObject(disk->Device);
            return MpioCompleteWith(irp, STATUS_SUCCESS, reinterpret_cast<ULONG_PTR>(relations));
        }
        return CompleteAsIs(irp);
    case IRP_MN_REMOVE_DEVICE: {
        MpioLockConfig();
        // Decided in the same locked section that clears PnpKnown. A removed disk that was still
        // reported is not freed here: the next enumeration finds PnpKnown clear and frees it. A
        // live disk is reported again and becomes known once more.
        bool free = disk->State == MpioDiskRemoved && !disk->Reported;
        disk->PnpKnown = FALSE;
        MpioUnlockConfig();
        // Completed before the record is freed, since the IRP was sent to the disk's device. The
        // constant is returned below because the IRP is gone by then.
        MpioCompleteWith(irp, STATUS_SUCCESS);
        if (free)
            MpioFreeDisk(disk);
        return STATUS_SUCCESS;
    }
    default:
        return CompleteAsIs(irp);
    }
}

// Set and query succeed without any work on the paths; other power requests, such as wait-wake,
// keep the status they came with.
NTSTATUS MpioDiskPower(MpioDisk *, PIRP irp)
{
    PoStartNextPowerIrp(irp);
    // Copied out because the stack location cannot be read once the IRP is completed.
    UCHAR minor = IoGetCurrentIrpStackLocation(irp)->MinorFunction;
    if (minor == IRP_MN_SET_POWER || minor == IRP_MN_QUERY_POWER)
        return MpioCompleteWith(irp, STATUS_SUCCESS);
    return CompleteAsIs(irp);
}
