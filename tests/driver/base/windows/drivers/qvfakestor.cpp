// A small storage stack for the base driver's tests, in one driver playing
// four roles by the device it is added to:
//   - the function driver of the root device "Root\QVFAKESTOR": a bus that
//     reports one SCSI adapter PDO ("QVFAKE\Adapter", SCSI adapter class);
//   - the adapter's function driver: a bus that reports one LUN PDO per
//     string of its Parameters value "Luns" ("|" separates the LUN's hardware
//     ids); each LUN keeps 1 MiB of data in memory, executes READ(10),
//     WRITE(10) and the commands that need no data, and answers its SCSI
//     address (target 0, its index as LUN);
//   - the disk class: on a LUN whose hardware ids lead the PnP manager to it
//     (the critical-device entry "GenDisk"), a named disk "\Device\QvFakeDisk<n>"
//     that turns reads and writes into SRBs sent down its stack.
// Every device logs nothing; tests look at the device tree and at the data.
#include "nt/kernel.h"
#include "nt/srb.h"

#include <cstring>

namespace
{

// Builds a small device tree from a list in the registry and moves sectors between requests and
// pool memory. The list is read at load; starting a bus then creates its child devices, and
// add_device puts the next function device on each child it is called for. The device extensions
// begin with the same header, whose role lets one dispatch routine pick the handler. A disk read
// or write becomes an SRB in disk_rw, travels down through whatever filter is attached between, is
// carried out by lun_scsi, and returns through disk_rw_done. The id strings are shared by the
// whole driver and must outlive the LUN devices that point to them.
constexpr ULONG kTag = 0x6b465651; // "QVFk"
// Bounds the arrays below. Device names and instance ids are built from one digit, '0' plus the
// index, so a limit above 10 would need another way to form them.
constexpr ULONG kMaxLuns = 8;
constexpr ULONG kLunBytes = 1 << 20;
constexpr ULONG kSector = 512;

// Starts at 1 because IoCreateDevice zeroes the extension: a device whose role is not set yet
// matches no role, and dispatch refuses its requests.
enum Role : ULONG { RootBus = 1, AdapterPdo, AdapterBus, LunPdo, Disk };

// Must stay the first member of each extension, since common() casts the raw extension pointer to
// it before the role is known.
struct Common {
    ULONG role;
    PDEVICE_OBJECT self;
    // The device returned by the attach, to which requests are passed. It stays null in PDOs, so
    // pass_down must not be used on them.
    PDEVICE_OBJECT lower; // FDOs
};

// Used by both bus roles. The first count entries of children are valid, and delete_children is
// what releases them.
struct BusExt {
    Common c;
    ULONG count;
    PDEVICE_OBJECT children[kMaxLuns];
};

struct LunExt {
    Common c;
    ULONG index;
    // Borrowed from lunIds, not owned: delete_children frees the data but leaves this to unload.
    WCHAR *hardwareIds; // multi-string, paged pool
    UCHAR *data;
};

struct AdapterPdoExt {
    Common c;
};

WCHAR *lunIds[kMaxLuns]; // from Parameters\Luns, each a multi-string
ULONG lunCount;
ULONG diskCount;

Common *common(PDEVICE_OBJECT device)
{
    return static_cast<Common *>(device->DeviceExtension);
}

// Returns the status from its argument because the IRP may be gone once IoCompleteRequest has run.
NTSTATUS complete(PIRP irp, NTSTATUS status, ULONG_PTR information = 0)
{
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// Stops completion at this driver, so that forward_and_wait gets the IRP back instead of the I/O
// manager finishing it.
NTSTATUS signal(PDEVICE_OBJECT, PIRP, PVOID context)
{
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Sends the IRP down and waits until the lower drivers are done with it. The caller owns the IRP
// again afterwards and must complete it itself.
NTSTATUS forward_and_wait(PDEVICE_OBJECT lower, PIRP irp)
{
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, signal, &event, TRUE, TRUE, TRUE);
    NTSTATUS status = IoCallDriver(lower, irp);
    // Any other status means the IRP has already come back, so there is nothing to wait for. The
    // event lives on this stack, so the function must not return while the IRP is still pending
    // below.
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
        status = irp->IoStatus.Status;
    }
    return status;
}

// Gives this driver's stack location to the next driver, so no completion routine can be set, and
// the IRP must not be touched afterwards.
NTSTATUS pass_down(PDEVICE_OBJECT device, PIRP irp)
{
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(common(device)->lower, irp);
}

// A paged copy of a (multi-)string for a QUERY_ID answer.
WCHAR *pool_ids(const WCHAR *text, bool multi)
{
    size_t chars = 0;
    // Looks for two NULs in a row. For A, NUL, B, NUL, NUL the loop stops at 3 and adding 2 gives
    // all 5 characters.
    if (multi) {
        while (text[chars] != 0 || text[chars + 1] != 0)
            chars++;
        chars += 2;
    } else {
        while (text[chars] != 0)
            chars++;
        chars += 1;
    }
    auto *out = static_cast<WCHAR *>(ExAllocatePoolWithTag(PagedPool, chars * sizeof(WCHAR), kTag));
    if (out)
        memcpy(out, text, chars * sizeof(WCHAR));
    return out;
}

// ---- PDOs ---------------------------------------------------------------------------------------

NTSTATUS pdo_pnp(PDEVICE_OBJECT device, PIRP irp)
{
    Common *c = common(device);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    bool lun = c->role == LunPdo;
    // Cast for both kinds of PDO, but valid for a LUN alone: each use below has to be guarded by
    // the lun flag.
    auto *lunExt = reinterpret_cast<LunExt *>(c);
    switch (stack->MinorFunction) {
    // A PDO is the bottom of its stack, so it completes these requests instead of passing them on.
    case IRP_MN_START_DEVICE:
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
    case IRP_MN_STOP_DEVICE:
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_SURPRISE_REMOVAL:
    case IRP_MN_REMOVE_DEVICE:
    case IRP_MN_DEVICE_USAGE_NOTIFICATION:
        // Children stay until their bus goes (the bus deletes them).
        return complete(irp, STATUS_SUCCESS);
    case IRP_MN_QUERY_CAPABILITIES: {
        PDEVICE_CAPABILITIES caps = stack->Parameters.DeviceCapabilities.Capabilities;
        caps->Address = lun ? lunExt->index : 0;
        // The instance id is unique under its parent only, so the PnP manager has to combine it
        // with the parent's identity.
        caps->UniqueID = 0;
        return complete(irp, STATUS_SUCCESS);
    }
    case IRP_MN_QUERY_ID: {
        WCHAR *answer = nullptr;
        WCHAR text[32];
        switch (stack->Parameters.QueryId.IdType) {
        case BusQueryDeviceID:
            answer = pool_ids(lun ? u"SCSI\\Disk&Ven_QvFake&Prod_Lun" : u"QVFAKE\\Adapter", false);
            break;
        case BusQueryHardwareIDs:
            // The written \0 and the literal's own NUL together form the double terminator that
            // pool_ids searches for.
            answer = lun ? pool_ids(lunExt->hardwareIds, true) : pool_ids(u"QVFAKE\\Adapter\0", true);
            break;
        case BusQueryCompatibleIDs:
            answer = pool_ids(lun ? u"SCSI\\Disk\0" : u"QVFAKE\\Controller\0", true);
            break;
        case BusQueryInstanceID: {
            ULONG index = lun ? lunExt->index : 0;
            text[0] = (WCHAR)(u'0' + index);
            text[1] = 0;
            answer = pool_ids(text, false);
            break;
        }
        default:
            // An id type not answered here goes back with the status it arrived with, so an answer
            // set by a driver above is kept.
            return complete(irp, irp->IoStatus.Status, irp->IoStatus.Information);
        }
        if (!answer)
            return complete(irp, STATUS_INSUFFICIENT_RESOURCES);
        // The requester takes over the pool block and frees it.
        return complete(irp, STATUS_SUCCESS, reinterpret_cast<ULONG_PTR>(answer));
    }
    default:
        return complete(irp, irp->IoStatus.Status, irp->IoStatus.Information);
    }
}

// READ(10), WRITE(10) against the LUN's memory; data-less commands succeed.
NTSTATUS lun_scsi(LunExt *ext, PIRP irp)
{
    SCSI_REQUEST_BLOCK *srb = IoGetCurrentIrpStackLocation(irp)->Parameters.Scsi.Srb;
    if (!srb)
        return complete(irp, STATUS_INVALID_PARAMETER);
    if (srb->Function != SRB_FUNCTION_EXECUTE_SCSI) {
        srb->SrbStatus = SRB_STATUS_SUCCESS;
        return complete(irp, STATUS_SUCCESS);
    }
    UCHAR op = srb->Cdb[0];
    if (op == 0x28 || op == 0x2A) {
        // The block address is big-endian in bytes 2 to 5: 00 00 04 00 is block 1024.
        ULONG lba =
            ((ULONG)srb->Cdb[2] << 24) | ((ULONG)srb->Cdb[3] << 16) | ((ULONG)srb->Cdb[4] << 8) | srb->Cdb[5];
        ULONG bytes = srb->DataTransferLength;
        // The 64-bit product keeps a large address from wrapping: block 0x800000 times 512 is
        // 2^32, which would be 0 in 32 bits and pass. Block 2047 with 512 bytes ends exactly at 1
        // MiB and is accepted; block 2048 with the same length is refused.
        if ((ULONGLONG)lba * kSector + bytes > kLunBytes || !srb->DataBuffer) {
            srb->SrbStatus = SRB_STATUS_ERROR;
            srb->ScsiStatus = SCSISTAT_CHECK_CONDITION;
            return complete(irp, STATUS_IO_DEVICE_ERROR);
        }
        if (op == 0x28)
            memcpy(srb->DataBuffer, ext->data + (size_t)lba * kSector, bytes);
        else
            memcpy(ext->data + (size_t)lba * kSector, srb->DataBuffer, bytes);
        srb->SrbStatus = SRB_STATUS_SUCCESS;
        srb->ScsiStatus = 0;
        return complete(irp, STATUS_SUCCESS, bytes);
    }
    srb->SrbStatus = SRB_STATUS_SUCCESS;
    // Tells the sender that no data was moved, whatever length it asked for.
    srb->DataTransferLength = 0;
    return complete(irp, STATUS_SUCCESS);
}

// IOCTL_SCSI_GET_ADDRESS: port 0, path 0, target 0, the LUN's index as LUN.
NTSTATUS lun_address(LunExt *ext, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    if (stack->Parameters.DeviceIoControl.IoControlCode != IOCTL_SCSI_GET_ADDRESS)
        return complete(irp, STATUS_INVALID_DEVICE_REQUEST);
    // This control code uses buffered I/O, so the answer goes to the system buffer, and the
    // Information set below tells how many bytes are copied back.
    if (stack->Parameters.DeviceIoControl.OutputBufferLength < sizeof(SCSI_ADDRESS) ||
        !irp->AssociatedIrp.SystemBuffer)
        return complete(irp, STATUS_BUFFER_TOO_SMALL);
    auto *address = static_cast<SCSI_ADDRESS *>(irp->AssociatedIrp.SystemBuffer);
    address->Length = sizeof(SCSI_ADDRESS);
    address->PortNumber = 0;
    address->PathId = 0;
    address->TargetId = 0;
    address->Lun = (UCHAR)ext->index;
    return complete(irp, STATUS_SUCCESS, sizeof(SCSI_ADDRESS));
}

// ---- buses ----------------------------------------------------------------------------------------

NTSTATUS create_child(PDRIVER_OBJECT driver, BusExt *bus, ULONG index)
{
    // The parent's role decides the child: the root bus makes an adapter, the adapter bus makes
    // LUNs.
    bool adapter = bus->c.role == RootBus;
    PDEVICE_OBJECT pdo;
    ULONG size = adapter ? sizeof(AdapterPdoExt) : sizeof(LunExt);
    WCHAR name[40] = u"\\Device\\QvFakeLun0";
    // Position 17 is the final '0' of the name, so index 3 gives QvFakeLun3.
    name[17] = (WCHAR)(u'0' + index);
    UNICODE_STRING pdoName;
    RtlInitUnicodeString(&pdoName, name);
    NTSTATUS status = IoCreateDevice(driver, size, adapter ? nullptr : &pdoName,
                                     adapter ? FILE_DEVICE_CONTROLLER : FILE_DEVICE_DISK,
                                     FILE_DEVICE_SECURE_OPEN, FALSE, &pdo);
    if (!NT_SUCCESS(status))
        return status;
    Common *c = common(pdo);
    c->role = adapter ? AdapterPdo : LunPdo;
    c->self = pdo;
    if (!adapter) {
        auto *lun = reinterpret_cast<LunExt *>(c);
        lun->index = index;
        lun->hardwareIds = lunIds[index];
        lun->data = static_cast<UCHAR *>(ExAllocatePoolWithTag(NonPagedPool, kLunBytes, kTag));
        if (!lun->data) {
            // The device is not in the children array yet, so delete_children would not find it;
            // it has to be deleted here.
            IoDeleteDevice(pdo);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        memset(lun->data, 0, kLunBytes);
    }
    pdo->Flags |= DO_BUS_ENUMERATED_DEVICE | DO_DIRECT_IO;
    // The I/O manager clears this flag only for devices made in DriverEntry. While it is set, no
    // other device can attach to this one.
    pdo->Flags &= ~DO_DEVICE_INITIALIZING;
    // Slots are filled without gaps: if LUN 1 cannot be created, LUN 2 lands in slot 1 but keeps
    // index 2, so a slot number is not a LUN number.
    bus->children[bus->count++] = pdo;
    return STATUS_SUCCESS;
}

// Frees the sector memory before its device, because the pointer to it lives in the device's
// extension. Setting the count to 0 lets a later start create the children again.
void delete_children(BusExt *bus)
{
    for (ULONG i = 0; i < bus->count; i++) {
        Common *c = common(bus->children[i]);
        if (c->role == LunPdo) {
            auto *lun = reinterpret_cast<LunExt *>(c);
            ExFreePoolWithTag(lun->data, kTag);
        }
        IoDeleteDevice(bus->children[i]);
    }
    bus->count = 0;
}

NTSTATUS bus_pnp(PDEVICE_OBJECT device, PIRP irp)
{
    auto *bus = static_cast<BusExt *>(device->DeviceExtension);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    switch (stack->MinorFunction) {
    case IRP_MN_START_DEVICE: {
        // The devices below must be started before the bus creates anything on top of them.
        NTSTATUS status = forward_and_wait(bus->c.lower, irp);
        // A device can be started again after a stop. The count check keeps the existing children,
        // whose names would otherwise collide with the new ones.
        if (NT_SUCCESS(status) && bus->count == 0) {
            ULONG wanted = bus->c.role == RootBus ? 1 : lunCount;
            for (ULONG i = 0; i < wanted; i++)
                create_child(device->DriverObject, bus, i);
        }
        return complete(irp, status, irp->IoStatus.Information);
    }
    case IRP_MN_QUERY_DEVICE_RELATIONS: {
        if (stack->Parameters.QueryDeviceRelations.Type != BusRelations)
            return pass_down(device, irp);
        // Sized for the maximum and not for the current count, so the list fits however many
        // children were created.
        size_t bytes = sizeof(DEVICE_RELATIONS) + kMaxLuns * sizeof(PDEVICE_OBJECT);
        auto *relations = static_cast<DEVICE_RELATIONS *>(ExAllocatePoolWithTag(PagedPool, bytes, kTag));
        if (!relations)
            return complete(irp, STATUS_INSUFFICIENT_RESOURCES);
        relations->Count = bus->count;
        for (ULONG i = 0; i < bus->count; i++) {
            relations->Objects[i] = bus->children[i];
            // The PnP manager drops one reference for each device in the list, so each must be
            // taken here or the child would lose a reference it still needs.
            ObReferenceObject(bus->children[i]);
        }
        irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(relations);
        // Set before passing down: on the adapter's stack the request ends in pdo_pnp, whose
        // default branch completes it with the status and Information it finds.
        irp->IoStatus.Status = STATUS_SUCCESS;
        return pass_down(device, irp);
    }
    case IRP_MN_REMOVE_DEVICE: {
        // The children go first, then the lower drivers see the removal, then this device is
        // detached and deleted. Deleting it comes last because bus points into its extension.
        delete_children(bus);
        irp->IoStatus.Status = STATUS_SUCCESS;
        NTSTATUS status = pass_down(device, irp);
        IoDetachDevice(bus->c.lower);
        IoDeleteDevice(device);
        return status;
    }
    default:
        // A driver that agrees to these requests must set success before passing them down. Other
        // requests keep the status they came with.
        if (stack->MinorFunction == IRP_MN_QUERY_REMOVE_DEVICE ||
            stack->MinorFunction == IRP_MN_QUERY_STOP_DEVICE || stack->MinorFunction == IRP_MN_STOP_DEVICE ||
            stack->MinorFunction == IRP_MN_CANCEL_REMOVE_DEVICE ||
            stack->MinorFunction == IRP_MN_CANCEL_STOP_DEVICE ||
            stack->MinorFunction == IRP_MN_SURPRISE_REMOVAL)
            irp->IoStatus.Status = STATUS_SUCCESS;
        return pass_down(device, irp);
    }
}

// ---- disk ---------------------------------------------------------------------------------------

NTSTATUS disk_rw_done(PDEVICE_OBJECT, PIRP irp, PVOID context)
{
    // The SRB was allocated in disk_rw and is freed here, whether the transfer worked or not. Its
    // length is read first, since it becomes the byte count of the request.
    auto *srb = static_cast<SCSI_REQUEST_BLOCK *>(context);
    if (NT_SUCCESS(irp->IoStatus.Status))
        irp->IoStatus.Information = srb->DataTransferLength;
    ExFreePoolWithTag(srb, kTag);
    // A completion routine that lets completion continue has to hand on the pending mark itself.
    if (irp->PendingReturned)
        IoMarkIrpPending(irp);
    return STATUS_CONTINUE_COMPLETION;
}

NTSTATUS disk_rw(PDEVICE_OBJECT device, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    bool read = stack->MajorFunction == IRP_MJ_READ;
    // Parameters.Read serves writes too, because the Read and Write members have the same layout.
    ULONG length = stack->Parameters.Read.Length;
    LONGLONG offset = stack->Parameters.Read.ByteOffset.QuadPart;
    if (length % kSector || offset % kSector || offset < 0)
        return complete(irp, STATUS_INVALID_PARAMETER);
    // add_device asks for buffered I/O, so the data is normally in the system buffer. An MDL, when
    // the request has one, takes precedence.
    PVOID data = irp->AssociatedIrp.SystemBuffer;
    if (irp->MdlAddress)
        data = MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority);
    // From nonpaged pool, because completion, where it is used and freed, can run at
    // DISPATCH_LEVEL.
    auto *srb = static_cast<SCSI_REQUEST_BLOCK *>(
        ExAllocatePoolWithTag(NonPagedPool, sizeof(SCSI_REQUEST_BLOCK), kTag));
    if (!srb)
        return complete(irp, STATUS_INSUFFICIENT_RESOURCES);
    memset(srb, 0, sizeof *srb);
    srb->Length = sizeof *srb;
    srb->Function = SRB_FUNCTION_EXECUTE_SCSI;
    srb->CdbLength = 10;
    srb->DataBuffer = data;
    srb->DataTransferLength = length;
    srb->SrbFlags = read ? SRB_FLAGS_DATA_IN : SRB_FLAGS_DATA_OUT;
    srb->OriginalRequest = irp;
    // An offset of 524288 is block 1024, so bytes 2 to 5 become 00 00 04 00; a length of 4096
    // gives 8 blocks in bytes 7 and 8.
    ULONG lba = (ULONG)(offset / kSector);
    USHORT blocks = (USHORT)(length / kSector);
    srb->Cdb[0] = read ? 0x28 : 0x2A;
    srb->Cdb[2] = (UCHAR)(lba >> 24);
    srb->Cdb[3] = (UCHAR)(lba >> 16);
    srb->Cdb[4] = (UCHAR)(lba >> 8);
    srb->Cdb[5] = (UCHAR)lba;
    srb->Cdb[7] = (UCHAR)(blocks >> 8);
    srb->Cdb[8] = (UCHAR)blocks;
    // The same IRP carries the SCSI request: the next stack location is filled by hand, while the
    // current one still describes the read or write.
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_SCSI;
    next->MinorFunction = 0;
    next->Parameters.Scsi.Srb = srb;
    IoSetCompletionRoutine(irp, disk_rw_done, srb, TRUE, TRUE, TRUE);
    // From here the SRB belongs to disk_rw_done, which may already have freed it when this call
    // returns.
    return IoCallDriver(common(device)->lower, irp);
}

NTSTATUS disk_pnp(PDEVICE_OBJECT device, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    if (stack->MinorFunction == IRP_MN_REMOVE_DEVICE) {
        // Saved now because the extension that holds it disappears with the device.
        PDEVICE_OBJECT lower = common(device)->lower;
        irp->IoStatus.Status = STATUS_SUCCESS;
        NTSTATUS status = pass_down(device, irp);
        IoDetachDevice(lower);
        IoDeleteDevice(device);
        return status;
    }
    if (stack->MinorFunction == IRP_MN_START_DEVICE) {
        // The stack below has to be running before the start is completed for the disk.
        NTSTATUS status = forward_and_wait(common(device)->lower, irp);
        return complete(irp, status, irp->IoStatus.Information);
    }
    return pass_down(device, irp);
}

// ---- dispatch -------------------------------------------------------------------------------------

NTSTATUS dispatch(PDEVICE_OBJECT device, PIRP irp)
{
    Common *c = common(device);
    UCHAR major = IoGetCurrentIrpStackLocation(irp)->MajorFunction;
    switch (c->role) {
    case RootBus:
    case AdapterBus:
        if (major == IRP_MJ_PNP)
            return bus_pnp(device, irp);
        if (major == IRP_MJ_POWER) {
            // Must be called while the IRP's current stack location is still this driver's, so
            // before the skip.
            PoStartNextPowerIrp(irp);
            IoSkipCurrentIrpStackLocation(irp);
            return PoCallDriver(c->lower, irp);
        }
        return pass_down(device, irp);
    case AdapterPdo:
    case LunPdo:
        if (major == IRP_MJ_PNP)
            return pdo_pnp(device, irp);
        // SCSI requests and control codes are for LUNs; on the adapter PDO they fall through to
        // the invalid-request answer.
        if (major == IRP_MJ_SCSI && c->role == LunPdo)
            return lun_scsi(reinterpret_cast<LunExt *>(c), irp);
        if (major == IRP_MJ_DEVICE_CONTROL && c->role == LunPdo)
            return lun_address(reinterpret_cast<LunExt *>(c), irp);
        if (major == IRP_MJ_POWER) {
            PoStartNextPowerIrp(irp);
            return complete(irp, STATUS_SUCCESS);
        }
        if (major == IRP_MJ_CREATE || major == IRP_MJ_CLOSE || major == IRP_MJ_CLEANUP)
            return complete(irp, STATUS_SUCCESS);
        return complete(irp, STATUS_INVALID_DEVICE_REQUEST);
    case Disk:
        if (major == IRP_MJ_PNP)
            return disk_pnp(device, irp);
        if (major == IRP_MJ_READ || major == IRP_MJ_WRITE)
            return disk_rw(device, irp);
        // Opens and closes end at the disk and are not sent down the stack.
        if (major == IRP_MJ_CREATE || major == IRP_MJ_CLOSE || major == IRP_MJ_CLEANUP)
            return complete(irp, STATUS_SUCCESS);
        if (major == IRP_MJ_POWER) {
            PoStartNextPowerIrp(irp);
            IoSkipCurrentIrpStackLocation(irp);
            return PoCallDriver(c->lower, irp);
        }
        return pass_down(device, irp);
    default:
        return complete(irp, STATUS_INVALID_DEVICE_REQUEST);
    }
}

NTSTATUS add_device(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo)
{
    // Which role: our own adapter PDO gets the adapter bus, our own LUN PDO
    // the disk, anything else (the root device) the root bus.
    ULONG role = RootBus;
    // The extension may be read as Common only after this check, since another driver's PDO has a
    // layout of its own.
    if (pdo->DriverObject == driver) {
        ULONG pdoRole = common(pdo)->role;
        role = pdoRole == AdapterPdo ? AdapterBus : Disk;
    }
    PDEVICE_OBJECT fdo;
    NTSTATUS status;
    if (role == Disk) {
        WCHAR name[40] = u"\\Device\\QvFakeDisk0";
        // Position 18 is the final '0'; the digit is the LUN's index, so QvFakeDisk2 is the disk
        // on QvFakeLun2.
        name[18] = (WCHAR)(u'0' + reinterpret_cast<LunExt *>(common(pdo))->index);
        UNICODE_STRING diskName;
        RtlInitUnicodeString(&diskName, name);
        status = IoCreateDevice(driver, sizeof(Common), &diskName, FILE_DEVICE_DISK, 0, FALSE, &fdo);
        diskCount++;
    } else {
        status = IoCreateDevice(driver, sizeof(BusExt), nullptr, FILE_DEVICE_BUS_EXTENDER, 0, FALSE, &fdo);
    }
    if (!NT_SUCCESS(status))
        return status;
    Common *c = common(fdo);
    // Filled in before the attach, because requests can arrive once the device is in the stack and
    // dispatch reads the role first.
    c->role = role;
    c->self = fdo;
    c->lower = IoAttachDeviceToDeviceStack(fdo, pdo);
    if (!c->lower) {
        IoDeleteDevice(fdo);
        return STATUS_NO_SUCH_DEVICE;
    }
    // disk_rw relies on this flag to find its data in the system buffer.
    fdo->Flags |= DO_BUFFERED_IO;
    fdo->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

// Runs after the devices are gone, so no LUN still points to the strings it frees.
void unload(PDRIVER_OBJECT)
{
    for (ULONG i = 0; i < lunCount; i++)
        ExFreePoolWithTag(lunIds[i], kTag);
    lunCount = 0;
}

// Parameters\Luns: one string per LUN, hardware ids separated by "|".
NTSTATUS read_luns(PUNICODE_STRING registryPath)
{
    WCHAR path[512];
    size_t chars = registryPath->Length / sizeof(WCHAR);
    // The 12 characters are the 11 of "\Parameters" and its NUL.
    if (chars + 12 > sizeof path / sizeof path[0])
        return STATUS_INVALID_PARAMETER;
    memcpy(path, registryPath->Buffer, registryPath->Length);
    memcpy(path + chars, u"\\Parameters", 12 * sizeof(WCHAR));
    // With a null buffer, the registry routine allocates one itself, which is released at the end
    // of this function.
    UNICODE_STRING value = {0, 0, nullptr};
    static WCHAR empty[2] = {0, 0};
    RTL_QUERY_REGISTRY_TABLE table[2] = {};
    // Without NOEXPAND, a multi-string would be delivered one string at a time; here the whole
    // list has to arrive in one buffer.
    table[0].Flags = RTL_QUERY_REGISTRY_DIRECT | RTL_QUERY_REGISTRY_NOEXPAND;
    table[0].Name = const_cast<PWSTR>(u"Luns");
    table[0].EntryContext = &value;
    table[0].DefaultType = REG_MULTI_SZ;
    // A missing value reads as an empty list, so the driver loads with no LUNs.
    table[0].DefaultData = empty;
    table[0].DefaultLength = sizeof empty;
    NTSTATUS status =
        RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE | RTL_REGISTRY_OPTIONAL, path, table, nullptr, nullptr);
    if (!NT_SUCCESS(status))
        return status;
    const WCHAR *s = value.Buffer;
    size_t total = value.Buffer ? value.MaximumLength / sizeof(WCHAR) : 0;
    size_t at = 0;
    // Stops at the empty string that ends the list, at the end of the buffer, or after eight LUNs;
    // further entries are ignored.
    while (at < total && s[at] != 0 && lunCount < kMaxLuns) {
        size_t n = 0;
        while (at + n < total && s[at + n] != 0)
            n++;
        // Two extra characters make room for the double terminator. "A|B" has n = 3 and becomes A,
        // NUL, B, NUL, NUL in 5 characters, which is a list of two ids.
        auto *ids = static_cast<WCHAR *>(ExAllocatePoolWithTag(PagedPool, (n + 2) * sizeof(WCHAR), kTag));
        for (size_t i = 0; i < n; i++)
            ids[i] = s[at + i] == u'|' ? 0 : s[at + i];
        ids[n] = 0;
        ids[n + 1] = 0;
        lunIds[lunCount++] = ids;
        at += n + 1;
    }
    RtlFreeUnicodeString(&value);
    return STATUS_SUCCESS;
}

} // namespace

QV_DRIVER_EXPORT NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath)
{
    for (auto &f : driver->MajorFunction)
        f = dispatch;
    driver->DriverExtension->AddDevice = add_device;
    driver->DriverUnload = unload;
    // A failure to read the list becomes the result of the load, so the driver does not stay
    // loaded without it.
    return read_luns(registryPath);
}
