// The disk class driver's entry points: a functional device on each disk LUN
// the PnP manager gives it (AddDevice), its names, its start (address,
// adapter limits, claim, capacity, the disk interface) and its removal.
//
// Service key (Services\Disk): TimeoutValue, the seconds every SRB of the
// driver may take (1 to 65535; otherwise 10), read when a disk is added.
#include <cstdio>
#include <memory>

#include "disk_private.h"

namespace qvstor::disk
{

// add_device gives a disk its number, object directory, device, links and reserved release IRP,
// and disk_remove takes them down again. Requests enter through dispatch, which acquires the
// disk's remove lock with the IRP as tag, except that power IRPs go straight down and disk_pnp
// acquires it for PnP. The code that ends a request drops the lock: the branch or handler that
// completes it, or forward_done once disk_forward has sent it down. disk_start fills in the
// address and transfer limit before reads and writes are let in. The globals live from DriverEntry
// to unload.
DiskGlobals *Globals = nullptr;

namespace
{

std::unique_ptr<DiskGlobals> globalsOwner;

// Widens one byte to one UTF-16 unit, which suits the ASCII names built here. The cast through
// unsigned char keeps a byte of 0x80 or more from being sign-extended.
std::u16string to_u16(const char *text)
{
    std::u16string out;
    for (const char *p = text; *p != 0; p++)
        out.push_back(static_cast<unsigned char>(*p));
    return out;
}

// The longest name built here, the Partition0 link, has 27 characters besides its number, so even
// a ten-digit number fits the 64 bytes.
std::u16string name_of(const char *format, LONG number)
{
    char text[64];
    std::snprintf(text, sizeof text, format, static_cast<long>(number));
    return to_u16(text);
}

// The result borrows the string's buffer, so the string must outlive it unchanged; callers
// therefore keep the name in a local. Length is in bytes: 20 characters give 40.
UNICODE_STRING counted(const std::u16string &s)
{
    UNICODE_STRING u;
    u.Buffer = const_cast<PWSTR>(s.c_str());
    u.Length = static_cast<USHORT>(s.size() * sizeof(WCHAR));
    u.MaximumLength = u.Length;
    return u;
}

// Hands out the lowest free number, marked under the lock so that two disks added at once cannot
// share it. With 0 and 1 used it returns 2; with none free, -1.
LONG allocate_number()
{
    KIRQL irql;
    KeAcquireSpinLock(&Globals->NumberLock, &irql);
    LONG number = -1;
    for (ULONG i = 0; i < kMaxDisks && number < 0; i++)
        if (!Globals->NumberUsed[i]) {
            Globals->NumberUsed[i] = true;
            number = static_cast<LONG>(i);
        }
    KeReleaseSpinLock(&Globals->NumberLock, irql);
    return number;
}

// Call this last, after the device, links and directory carrying the number are gone, or a new
// disk could collide with their names.
void free_number(LONG number)
{
    KIRQL irql;
    KeAcquireSpinLock(&Globals->NumberLock, &irql);
    Globals->NumberUsed[number] = false;
    KeReleaseSpinLock(&Globals->NumberLock, irql);
}

// A missing value is read as 0, which the range check turns into kDefaultTimeout, so absent, zero
// and oversized settings end alike. A setting of 30 is returned as it is.
ULONG read_timeout_value()
{
    ULONG value = 0;
    ULONG none = 0;
    // The second, zeroed entry ends the table.
    RTL_QUERY_REGISTRY_TABLE table[2] = {};
    table[0].Flags = RTL_QUERY_REGISTRY_DIRECT;
    table[0].Name = const_cast<PWSTR>(u"TimeoutValue");
    table[0].EntryContext = &value;
    table[0].DefaultType = REG_DWORD;
    table[0].DefaultData = &none;
    table[0].DefaultLength = sizeof none;
    if (!NT_SUCCESS(RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE | RTL_REGISTRY_OPTIONAL,
                                           Globals->ServiceKey.c_str(), table, NULL, NULL)))
        return kDefaultTimeout;
    return value >= 1 && value <= kMaxTimeout ? value : kDefaultTimeout;
}

// Stopping completion here leaves the IRP with forward_and_wait, which still has to read its
// status.
NTSTATUS signal_event(PDEVICE_OBJECT, PIRP, PVOID context)
{
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// May block, and the event is on this stack. On return the lower drivers are done with the IRP but
// it is not completed; the caller must do that.
NTSTATUS forward_and_wait(DiskExtension *disk, PIRP irp)
{
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, signal_event, &done, TRUE, TRUE, TRUE);
    if (IoCallDriver(disk->Lower, irp) == STATUS_PENDING)
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, NULL);
    return irp->IoStatus.Status;
}

// A device control sent down the disk's stack, waited for.
NTSTATUS lower_ioctl(DiskExtension *disk, ULONG code, PVOID in, ULONG inLength, PVOID out, ULONG outLength,
                     ULONG_PTR *information)
{
    KEVENT done;
    IO_STATUS_BLOCK iosb = {};
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    // The I/O manager fills iosb, signals the event and frees this IRP when it completes, so it
    // must not be touched or freed after the call.
    PIRP irp =
        IoBuildDeviceIoControlRequest(code, disk->Lower, in, inLength, out, outLength, FALSE, &done, &iosb);
    if (irp == nullptr)
        return STATUS_INSUFFICIENT_RESOURCES;
    NTSTATUS status = IoCallDriver(disk->Lower, irp);
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, NULL);
        status = iosb.Status;
    }
    if (information != nullptr)
        *information = iosb.Information;
    return status;
}

// LinksCreated lets this run once: after a surprise removal has taken the names away, the removal
// that follows finds nothing to do.
void delete_links(DiskExtension *disk)
{
    if (!disk->LinksCreated)
        return;
    disk->LinksCreated = FALSE;
    std::u16string dos = name_of("\\DosDevices\\PhysicalDrive%ld", disk->DiskNumber);
    std::u16string partition = name_of("\\Device\\Harddisk%ld\\Partition0", disk->DiskNumber);
    UNICODE_STRING dosName = counted(dos), partitionName = counted(partition);
    IoDeleteSymbolicLink(&dosName);
    IoDeleteSymbolicLink(&partitionName);
}

// The address comes first because fill_srb copies it into the claim and capacity SRBs. Failing to
// get the address or the claim fails the start; lacking an adapter descriptor, a capacity or an
// interface does not.
NTSTATUS disk_start(DiskExtension *disk)
{
    SCSI_ADDRESS address = {};
    NTSTATUS status =
        lower_ioctl(disk, IOCTL_SCSI_GET_ADDRESS, nullptr, 0, &address, sizeof address, nullptr);
    if (!NT_SUCCESS(status))
        return status;
    disk->Address = address;

    STORAGE_PROPERTY_QUERY query = {};
    query.PropertyId = StorageAdapterProperty;
    query.QueryType = PropertyStandardQuery;
    STORAGE_ADAPTER_DESCRIPTOR adapter = {};
    ULONG_PTR got = 0;
    // Stays at 64 KB unless the answer is long enough to hold MaximumTransferLength and that is at
    // least 4096. A reported 1048576 is taken; a reported 0 is not.
    disk->MaxTransfer = 64 * 1024;
    if (NT_SUCCESS(lower_ioctl(disk, IOCTL_STORAGE_QUERY_PROPERTY, &query, sizeof query, &adapter,
                               sizeof adapter, &got)) &&
        got >= offsetof(STORAGE_ADAPTER_DESCRIPTOR, MaximumPhysicalPages) &&
        adapter.MaximumTransferLength >= 4096)
        disk->MaxTransfer = adapter.MaximumTransferLength;

    // A disk started again after a stop still has its claim and must not claim twice.
    if (!disk->Claimed) {
        status = disk_srb_sync(disk, SRB_FUNCTION_CLAIM_DEVICE, nullptr, nullptr, 0, false, nullptr);
        if (!NT_SUCCESS(status))
            return status;
        disk->Claimed = TRUE;
    }
    // A LUN that cannot say its size yet (not ready, reserved) starts with
    // none; UPDATE_PROPERTIES or a geometry request reads it again.
    status = disk_read_capacity(disk);
    if (!NT_SUCCESS(status))
        DbgPrint("disk: Harddisk%ld has no capacity yet (0x%08x)\n", static_cast<long>(disk->DiskNumber),
                 static_cast<unsigned>(status));

    if (disk->Interface.Buffer == nullptr &&
        NT_SUCCESS(IoRegisterDeviceInterface(disk->Pdo, &GUID_DEVINTERFACE_DISK, NULL, &disk->Interface)))
        IoSetDeviceInterfaceState(&disk->Interface, TRUE);
    if (!disk->ShutdownRegistered && NT_SUCCESS(IoRegisterShutdownNotification(disk->Self)))
        disk->ShutdownRegistered = TRUE;
    // Set last, since disk_read_write refuses requests until then.
    disk->Started = TRUE;
    return STATUS_SUCCESS;
}

void disk_remove(DiskExtension *disk, PIRP irp)
{
    // Drops the lock disk_pnp took and waits for the other holders; later requests fail to acquire
    // it. Only then can the state they use be torn down.
    IoReleaseRemoveLockAndWait(&disk->RemoveLock, irp);
    disk->Started = FALSE;
    // The claim is given back before the IRP goes down, while the lower driver can still take an
    // SRB. After a surprise removal no such SRB is sent.
    if (disk->Claimed && !disk->SurpriseRemoved)
        disk_srb_sync(disk, SRB_FUNCTION_RELEASE_DEVICE, nullptr, nullptr, 0, false, nullptr);
    disk->Claimed = FALSE;
    if (disk->ShutdownRegistered)
        IoUnregisterShutdownNotification(disk->Self);
    if (disk->Interface.Buffer != nullptr) {
        IoSetDeviceInterfaceState(&disk->Interface, FALSE);
        RtlFreeUnicodeString(&disk->Interface);
    }
    delete_links(disk);
    irp->IoStatus.Status = STATUS_SUCCESS;
    IoSkipCurrentIrpStackLocation(irp);
    IoCallDriver(disk->Lower, irp);
    IoDetachDevice(disk->Lower);
    // The release IRP runs outside the remove lock, so it is drained on its own before it is freed
    // and before the extension holding its SRB and DPC goes.
    disk_drain_release(disk);
    if (disk->ReleaseIrp != nullptr)
        IoFreeIrp(disk->ReleaseIrp);
    disk_free_frames(disk);
    // The device leaves its directory before the directory goes.
    HANDLE directory = disk->Directory;
    // Copied out because IoDeleteDevice takes the extension with it.
    LONG number = disk->DiskNumber;
    IoDeleteDevice(disk->Self);
    if (directory != nullptr) {
        ZwMakeTemporaryObject(directory);
        ZwClose(directory);
    }
    free_number(number);
}

NTSTATUS disk_pnp(DiskExtension *disk, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    NTSTATUS status = IoAcquireRemoveLock(&disk->RemoveLock, irp);
    if (!NT_SUCCESS(status))
        return disk_complete(irp, status);
    switch (stack->MinorFunction) {
    case IRP_MN_START_DEVICE:
        // The drivers below must have started the LUN before disk_start can send it anything.
        status = forward_and_wait(disk, irp);
        if (NT_SUCCESS(status))
            status = disk_start(disk);
        disk_complete(irp, status);
        IoReleaseRemoveLock(&disk->RemoveLock, irp);
        return status;
    case IRP_MN_REMOVE_DEVICE:
        disk_remove(disk, irp);
        return STATUS_SUCCESS;
    case IRP_MN_SURPRISE_REMOVAL:
        // From here opens, reads and writes fail with STATUS_NO_SUCH_DEVICE. The device object
        // itself stays until IRP_MN_REMOVE_DEVICE.
        disk->SurpriseRemoved = TRUE;
        disk->Started = FALSE;
        delete_links(disk);
        irp->IoStatus.Status = STATUS_SUCCESS;
        return disk_forward(disk, irp);
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_STOP_DEVICE:
        // A PnP IRP arrives with STATUS_NOT_SUPPORTED, so a driver that handles one has to set
        // success before passing it on. The default branch leaves the status as it came.
        irp->IoStatus.Status = STATUS_SUCCESS;
        return disk_forward(disk, irp);
    default:
        return disk_forward(disk, irp);
    }
}

// The handlers returned into own the IRP and its lock from then on, so neither may be touched here
// after they are called. Major codes without a case go to the driver below.
NTSTATUS dispatch(PDEVICE_OBJECT device, PIRP irp)
{
    DiskExtension *disk = as_disk(device);
    if (disk == nullptr)
        return disk_complete(irp, STATUS_INVALID_DEVICE_REQUEST);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    if (stack->MajorFunction == IRP_MJ_PNP)
        return disk_pnp(disk, irp);
    if (stack->MajorFunction == IRP_MJ_POWER) {
        PoStartNextPowerIrp(irp);
        IoSkipCurrentIrpStackLocation(irp);
        return PoCallDriver(disk->Lower, irp);
    }
    NTSTATUS status = IoAcquireRemoveLock(&disk->RemoveLock, irp);
    if (!NT_SUCCESS(status))
        return disk_complete(irp, STATUS_NO_SUCH_DEVICE);
    switch (stack->MajorFunction) {
    case IRP_MJ_CREATE:
        status = disk->SurpriseRemoved ? STATUS_NO_SUCH_DEVICE : STATUS_SUCCESS;
        disk_complete(irp, status);
        IoReleaseRemoveLock(&disk->RemoveLock, irp);
        return status;
    case IRP_MJ_CLOSE:
    case IRP_MJ_CLEANUP:
        disk_complete(irp, STATUS_SUCCESS);
        IoReleaseRemoveLock(&disk->RemoveLock, irp);
        return STATUS_SUCCESS;
    case IRP_MJ_READ:
    case IRP_MJ_WRITE:
        return disk_read_write(disk, irp);
    case IRP_MJ_SCSI:
        return disk_scsi(disk, irp);
    case IRP_MJ_DEVICE_CONTROL:
        return disk_device_control(disk, irp);
    case IRP_MJ_FLUSH_BUFFERS:
    case IRP_MJ_SHUTDOWN:
        return disk_flush(disk, irp);
    default:
        return disk_forward(disk, irp);
    }
}

// Each failure path undoes the steps done so far and gives the number back at the end. A step
// added here needs its undoing in the later failure paths and in disk_remove.
NTSTATUS add_device(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo)
{
    LONG number = allocate_number();
    if (number < 0)
        return STATUS_INSUFFICIENT_RESOURCES;
    std::u16string directory = name_of("\\Device\\Harddisk%ld", number);
    UNICODE_STRING directoryName = counted(directory);
    OBJECT_ATTRIBUTES attributes;
    // OBJ_OPENIF accepts a directory that already exists. OBJ_PERMANENT keeps it named without an
    // open handle, so it must be made temporary before the last close or it would stay behind.
    InitializeObjectAttributes(&attributes, &directoryName,
                               OBJ_CASE_INSENSITIVE | OBJ_PERMANENT | OBJ_OPENIF | OBJ_KERNEL_HANDLE, NULL,
                               NULL);
    HANDLE directoryHandle;
    NTSTATUS status =
        ZwCreateDirectoryObject(&directoryHandle, 0xF000F /* DIRECTORY_ALL_ACCESS */, &attributes);
    if (!NT_SUCCESS(status)) {
        free_number(number);
        return status;
    }
    std::u16string name = name_of("\\Device\\Harddisk%ld\\DR0", number);
    UNICODE_STRING deviceName = counted(name);
    // Raw access to a whole disk is for administrators only.
    UNICODE_STRING sddl;
    RtlInitUnicodeString(&sddl, SDDL_DEVOBJ_SYS_ALL_ADM_ALL);
    PDEVICE_OBJECT fdo;
    status = IoCreateDeviceSecure(driver, sizeof(DiskExtension), &deviceName, FILE_DEVICE_DISK,
                                  FILE_DEVICE_SECURE_OPEN, FALSE, &sddl, nullptr, &fdo);
    if (!NT_SUCCESS(status)) {
        ZwMakeTemporaryObject(directoryHandle);
        ZwClose(directoryHandle);
        free_number(number);
        return status;
    }
    auto *disk = static_cast<DiskExtension *>(fdo->DeviceExtension);
    disk->Signature = kDiskSignature;
    disk->Self = fdo;
    disk->Pdo = pdo;
    disk->DiskNumber = number;
    disk->Directory = directoryHandle;
    disk->TimeoutValue = read_timeout_value();
    // disk_read_write divides by this before it checks for a missing capacity, so it must not be
    // zero even before disk_read_capacity has succeeded.
    disk->BytesPerSector = 512;
    KeInitializeSpinLock(&disk->Lock);
    IoInitializeRemoveLock(&disk->RemoveLock, kPoolTag, 0, 0);
    disk_init_release(disk);
    disk_init_frames(disk);
    disk->Lower = IoAttachDeviceToDeviceStack(fdo, pdo);
    // Allocated up front, so that releasing a frozen queue from a completion routine cannot fail
    // for lack of memory.
    if (disk->Lower != nullptr)
        disk->ReleaseIrp = IoAllocateIrp(disk->Lower->StackSize, FALSE);
    if (disk->Lower == nullptr || disk->ReleaseIrp == nullptr) {
        status = disk->Lower == nullptr ? STATUS_NO_SUCH_DEVICE : STATUS_INSUFFICIENT_RESOURCES;
        if (disk->Lower != nullptr)
            IoDetachDevice(disk->Lower);
        disk_free_frames(disk);
        IoDeleteDevice(fdo);
        ZwMakeTemporaryObject(directoryHandle);
        ZwClose(directoryHandle);
        free_number(number);
        return status;
    }
    std::u16string partition = name_of("\\Device\\Harddisk%ld\\Partition0", number);
    std::u16string dos = name_of("\\DosDevices\\PhysicalDrive%ld", number);
    UNICODE_STRING partitionName = counted(partition), dosName = counted(dos);
    status = IoCreateSymbolicLink(&partitionName, &deviceName);
    if (NT_SUCCESS(status)) {
        status = IoCreateSymbolicLink(&dosName, &deviceName);
        if (!NT_SUCCESS(status))
            IoDeleteSymbolicLink(&partitionName);
    }
    if (!NT_SUCCESS(status)) {
        IoFreeIrp(disk->ReleaseIrp);
        IoDetachDevice(disk->Lower);
        disk_free_frames(disk);
        IoDeleteDevice(fdo);
        ZwMakeTemporaryObject(directoryHandle);
        ZwClose(directoryHandle);
        free_number(number);
        return status;
    }
    disk->LinksCreated = TRUE;
    // With DO_DIRECT_IO the I/O manager describes a read or write buffer by an MDL, which the
    // fragments then share.
    fdo->Flags |= DO_DIRECT_IO | DO_POWER_PAGABLE;
    // Opens are refused while this flag is set, so it is cleared once the disk is complete.
    fdo->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

VOID unload(PDRIVER_OBJECT)
{
    Globals = nullptr;
    globalsOwner.reset();
}

} // namespace

// Gives null for a device without an extension or with another signature; dispatch then fails the
// request.
DiskExtension *as_disk(PDEVICE_OBJECT device)
{
    auto *disk = static_cast<DiskExtension *>(device->DeviceExtension);
    return disk != nullptr && disk->Signature == kDiskSignature ? disk : nullptr;
}

// Returns the status passed in because the IRP may be gone once it is completed.
NTSTATUS disk_complete(PIRP irp, NTSTATUS status, ULONG_PTR information)
{
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

namespace
{
// A completion routine that lets completion go on has to pass the pending mark up itself. The lock
// is released with the IRP as tag, as it was acquired.
NTSTATUS forward_done(PDEVICE_OBJECT device, PIRP irp, PVOID)
{
    if (irp->PendingReturned)
        IoMarkIrpPending(irp);
    IoReleaseRemoveLock(&as_disk(device)->RemoveLock, irp);
    return STATUS_CONTINUE_COMPLETION;
}
} // namespace

// The caller must hold the remove lock with this IRP as tag. Once the call is made the IRP may be
// complete and the lock gone, so touch neither irp nor disk afterwards.
NTSTATUS disk_forward(DiskExtension *disk, PIRP irp)
{
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, forward_done, nullptr, TRUE, TRUE, TRUE);
    return IoCallDriver(disk->Lower, irp);
}

} // namespace qvstor::disk

using namespace qvstor::disk;

QV_DRIVER_EXPORT NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath)
{
    globalsOwner = std::make_unique<DiskGlobals>();
    Globals = globalsOwner.get();
    // Copied because the path need not outlast this call; the copy also ends in a null, which
    // read_timeout_value needs. Length is in bytes, hence the division.
    Globals->ServiceKey.assign(RegistryPath->Buffer, RegistryPath->Length / sizeof(WCHAR));
    Globals->Driver = DriverObject;
    KeInitializeSpinLock(&Globals->NumberLock);
    for (ULONG i = 0; i <= IRP_MJ_MAXIMUM_FUNCTION; i++)
        DriverObject->MajorFunction[i] = dispatch;
    DriverObject->DriverExtension->AddDevice = add_device;
    DriverObject->DriverUnload = unload;
    return STATUS_SUCCESS;
}
