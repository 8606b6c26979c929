// Test bus driver: the function driver of the root device "Root\QVTESTBUS"
// (FDO "\Device\QvTestBus"). It reports up to eight children, the first
// QVBUS_INITIAL_CHILDREN at start; device controls on the FDO drop or add a
// child (and invalidate the bus relations) or make a child veto its removal.
#include "qvtest.h"
#include "qvtest_common.h"

namespace
{

// Valid indexes are 0 to 7. The child's instance id and text build a single digit as '0' plus the
// index, so a limit above 10 would need different formatting there.
constexpr ULONG kMaxChildren = 8;

enum Kind : ULONG { BusKind = 1, ChildKind = 2 };

// Extension of the bus FDO. Present says which children the bus should report, while Children
// holds the device objects that exist. The two can differ: a child just added is present with a
// NULL object until the next relations query, and a dropped one keeps its object until its remove
// IRP arrives.
struct BusExtension {
    // Must stay the first member, here and in ChildExtension, because kind_of reads it before the
    // extension type is known.
    ULONG Kind;
    PDEVICE_OBJECT Pdo;
    PDEVICE_OBJECT Lower;
    FAST_MUTEX Lock; // guards the child table
    PDEVICE_OBJECT Children[kMaxChildren];
    BOOLEAN Present[kMaxChildren];
    // Veto and Failed are only ever set by device controls, so they stay with the index even if
    // its child is dropped and added again.
    BOOLEAN Veto[kMaxChildren];
    BOOLEAN Failed[kMaxChildren];
};

// Extension of a child PDO. Index selects this child's slot in the tables of Bus, which is the bus
// FDO's extension.
struct ChildExtension {
    ULONG Kind;
    ULONG Index;
    BusExtension *Bus;
};

ULONG kind_of(PDEVICE_OBJECT device)
{
    return *(PULONG)device->DeviceExtension;
}

constexpr ULONG kTag = 0x73755651; // "QVus"

// Copies a string, or a string list, into paged pool. Query answers need this because the receiver
// of the IRP frees the buffer, so a literal or a stack buffer cannot be handed out. Returns NULL
// when the allocation fails.
PVOID pool_text(const WCHAR *text, bool multi)
{
    // text is a list of NUL-terminated strings ending with an empty one when multi.
    SIZE_T chars = 0;
    if (multi) {
        // Stops at the first of two adjacent NULs. For u"QVTEST\\Generic\0" that is index 14, and
        // adding 2 gives 16 characters, or 32 bytes; the second NUL is the one the compiler
        // appends to the literal.
        while (text[chars] != 0 || text[chars + 1] != 0)
            chars++;
        chars += 2;
    } else {
        while (text[chars] != 0)
            chars++;
        chars += 1;
    }
    auto *out = (WCHAR *)ExAllocatePoolWithTag(PagedPool, chars * sizeof(WCHAR), kTag);
    if (out != NULL)
        RtlCopyMemory(out, text, chars * sizeof(WCHAR));
    return out;
}

// Handles PnP requests for a child PDO. The PDO is the bottom of its stack, so each request is
// completed here and none is passed down.
NTSTATUS child_pnp(PDEVICE_OBJECT device, PIRP irp)
{
    auto *ext = (ChildExtension *)device->DeviceExtension;
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    // Starting from the values already in the IRP means a minor function not handled below
    // completes with its status unchanged, as PnP expects of a bus driver.
    NTSTATUS status = irp->IoStatus.Status;
    ULONG_PTR info = irp->IoStatus.Information;
    DbgPrint("qvtest: qvtestbus %s addr=%lu\n", qvtest_pnp_name(stack->MinorFunction), ext->Index);
    switch (stack->MinorFunction) {
    case IRP_MN_START_DEVICE:
    case IRP_MN_STOP_DEVICE:
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
    case IRP_MN_SURPRISE_REMOVAL:
    case IRP_MN_DEVICE_USAGE_NOTIFICATION:
        status = STATUS_SUCCESS;
        break;
    case IRP_MN_QUERY_REMOVE_DEVICE:
        // A failure status here makes the PnP manager abandon the removal.
        status = ext->Bus->Veto[ext->Index] ? STATUS_UNSUCCESSFUL : STATUS_SUCCESS;
        break;
    case IRP_MN_REMOVE_DEVICE: {
        BusExtension *bus = ext->Bus;
        ExAcquireFastMutex(&bus->Lock);
        // A remove IRP does not by itself mean the child has left the bus. If it is still present,
        // for example when it was merely disabled, the PDO stays in the table and is reported
        // again by the next relations query. Only a dropped child has its slot cleared and its
        // device deleted.
        bool gone = !bus->Present[ext->Index];
        if (gone)
            bus->Children[ext->Index] = NULL;
        ExReleaseFastMutex(&bus->Lock);
        // Completed before the delete, while the device object the IRP was sent to still exists.
        qvtest_complete(irp, STATUS_SUCCESS);
        if (gone)
            IoDeleteDevice(device);
        return STATUS_SUCCESS;
    }
    case IRP_MN_QUERY_ID: {
        WCHAR buffer[64];
        PVOID answer = NULL;
        switch (stack->Parameters.QueryId.IdType) {
        case BusQueryDeviceID:
            answer = pool_text(u"QVTEST\\Child", false);
            break;
        case BusQueryInstanceID:
            buffer[0] = (WCHAR)(u'0' + ext->Index);
            buffer[1] = 0;
            answer = pool_text(buffer, false);
            break;
        case BusQueryHardwareIDs:
            answer = pool_text(u"QVTEST\\Child\0QVTEST\\AnyChild\0", true);
            break;
        case BusQueryCompatibleIDs:
            answer = pool_text(u"QVTEST\\Generic\0", true);
            break;
        default:
            break;
        }
        // An unknown id type or a failed allocation leaves answer NULL, and the request then keeps
        // its incoming status.
        if (answer != NULL) {
            status = STATUS_SUCCESS;
            info = (ULONG_PTR)answer;
        }
        break;
    }
    case IRP_MN_QUERY_DEVICE_TEXT: {
        WCHAR buffer[32] = u"Test child 0";
        // Text types other than the location get the description. The copy includes the
        // terminating NUL, so the longer default text is cut off after "Slot 0".
        if (stack->Parameters.QueryDeviceText.DeviceTextType == DeviceTextLocationInformation)
            RtlCopyMemory(buffer, u"Slot 0", sizeof(u"Slot 0"));
        WCHAR *digit = buffer;
        while (*digit != 0)
            digit++;
        // The loop stopped on the NUL, so digit[-1] is the final '0'. For index 2 the results are
        // "Test child 2" and "Slot 2".
        digit[-1] = (WCHAR)(u'0' + ext->Index);
        PVOID answer = pool_text(buffer, false);
        if (answer != NULL) {
            status = STATUS_SUCCESS;
            info = (ULONG_PTR)answer;
        }
        break;
    }
    case IRP_MN_QUERY_CAPABILITIES: {
        PDEVICE_CAPABILITIES caps = stack->Parameters.DeviceCapabilities.Capabilities;
        caps->Address = ext->Index;
        caps->UINumber = ext->Index;
        caps->SurpriseRemovalOK = 1;
        // Zero tells the PnP manager that the instance id, here just a digit, is unique only under
        // this bus, so it combines the id with one for the parent.
        caps->UniqueID = 0;
        status = STATUS_SUCCESS;
        break;
    }
    case IRP_MN_QUERY_BUS_INFORMATION: {
        auto *bus = (PPNP_BUS_INFORMATION)ExAllocatePoolWithTag(PagedPool, sizeof(PNP_BUS_INFORMATION), kTag);
        if (bus != NULL) {
            bus->BusTypeGuid = GUID_QVTEST_CLASS;
            bus->LegacyBusType = PNPBus;
            bus->BusNumber = 7;
            status = STATUS_SUCCESS;
            info = (ULONG_PTR)bus;
        }
        break;
    }
    case IRP_MN_QUERY_RESOURCES:
    case IRP_MN_QUERY_RESOURCE_REQUIREMENTS:
        status = STATUS_SUCCESS;
        info = 0;
        break;
    case IRP_MN_QUERY_PNP_DEVICE_STATE:
        if (ext->Bus->Failed[ext->Index]) {
            status = STATUS_SUCCESS;
            // Or-ed in so that state bits already set in the IRP are kept.
            info |= PNP_DEVICE_FAILED;
        }
        break;
    case IRP_MN_QUERY_DEVICE_RELATIONS:
        // Child 0 names child 2, so removing child 0 takes child 2 along. When child 2 is absent
        // or has no device object yet, the empty list is freed and the IRP keeps its incoming
        // status.
        if (stack->Parameters.QueryDeviceRelations.Type == RemovalRelations && ext->Index == 0) {
            BusExtension *bus = ext->Bus;
            ExAcquireFastMutex(&bus->Lock);
            PDEVICE_OBJECT related = bus->Present[2] ? bus->Children[2] : NULL;
            auto *relations =
                (PDEVICE_RELATIONS)ExAllocatePoolWithTag(PagedPool, sizeof(DEVICE_RELATIONS), kTag);
            if (related != NULL && relations != NULL) {
                relations->Count = 1;
                relations->Objects[0] = related;
                // Objects in a relations list must carry a reference, which the PnP manager drops
                // when it has finished with them.
                ObReferenceObject(related);
                status = STATUS_SUCCESS;
                info = (ULONG_PTR)relations;
            } else if (relations != NULL) {
                ExFreePoolWithTag(relations, kTag);
            }
            ExReleaseFastMutex(&bus->Lock);
        }
        // The target of a PDO is the PDO itself. DEVICE_RELATIONS already has room for one object,
        // so its plain size is enough.
        if (stack->Parameters.QueryDeviceRelations.Type == TargetDeviceRelation) {
            auto *relations =
                (PDEVICE_RELATIONS)ExAllocatePoolWithTag(PagedPool, sizeof(DEVICE_RELATIONS), kTag);
            if (relations != NULL) {
                relations->Count = 1;
                relations->Objects[0] = device;
                ObReferenceObject(device);
                status = STATUS_SUCCESS;
                info = (ULONG_PTR)relations;
            }
        }
        break;
    default:
        break;
    }
    return qvtest_complete(irp, status, info);
}

// Builds the list of children for a BusRelations query, creating device objects for children that
// lack one. On success the caller receives a pool block that the PnP manager later frees; on
// failure out is not written.
NTSTATUS bus_relations(BusExtension *ext, PDRIVER_OBJECT driver, PDEVICE_RELATIONS *out)
{
    // Held across both loops, so a drop or add from a device control cannot change the table
    // between creating the devices and listing them.
    ExAcquireFastMutex(&ext->Lock);
    ULONG count = 0;
    for (ULONG i = 0; i < kMaxChildren; i++) {
        if (!ext->Present[i])
            continue;
        // Created on first report and reused afterwards, since the PnP manager recognises a known
        // child by its device object. If creation fails, the slot stays NULL, the child is left
        // out of this list, and the next query tries again.
        if (ext->Children[i] == NULL) {
            PDEVICE_OBJECT child;
            if (!NT_SUCCESS(IoCreateDevice(driver, sizeof(ChildExtension), NULL, FILE_DEVICE_UNKNOWN,
                                           FILE_AUTOGENERATED_DEVICE_NAME | FILE_DEVICE_SECURE_OPEN, FALSE,
                                           &child)))
                continue;
            auto *c = (ChildExtension *)child->DeviceExtension;
            c->Kind = ChildKind;
            c->Index = i;
            c->Bus = ext;
            // The I/O manager clears this flag only for devices created in DriverEntry. Left set,
            // it would stop other devices from attaching above the child.
            child->Flags &= ~DO_DEVICE_INITIALIZING;
            ext->Children[i] = child;
        }
        count++;
    }
    // Sized for the full table rather than the current children, so the fill loop cannot run past
    // the end.
    auto *relations = (PDEVICE_RELATIONS)ExAllocatePoolWithTag(
        PagedPool, sizeof(DEVICE_RELATIONS) + kMaxChildren * sizeof(PDEVICE_OBJECT), kTag);
    if (relations == NULL) {
        ExReleaseFastMutex(&ext->Lock);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    relations->Count = 0;
    for (ULONG i = 0; i < kMaxChildren; i++)
        if (ext->Present[i] && ext->Children[i] != NULL) {
            ObReferenceObject(ext->Children[i]);
            relations->Objects[relations->Count++] = ext->Children[i];
        }
    ExReleaseFastMutex(&ext->Lock);
    *out = relations;
    return STATUS_SUCCESS;
}

// Handles PnP requests for the bus FDO. Apart from start and a failed relations query, which are
// completed here, requests go on to the lower device.
NTSTATUS bus_pnp(PDEVICE_OBJECT device, PIRP irp)
{
    auto *ext = (BusExtension *)device->DeviceExtension;
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    DbgPrint("qvtest: qvtestbus bus %s\n", qvtest_pnp_name(stack->MinorFunction));
    switch (stack->MinorFunction) {
    case IRP_MN_START_DEVICE: {
        // The lower device has to start before the bus does, so the IRP goes down first and is
        // completed here once it returns.
        NTSTATUS status = qvtest_forward_and_wait(ext->Lower, irp);
        return qvtest_complete(irp, status);
    }
    case IRP_MN_QUERY_DEVICE_RELATIONS:
        if (stack->Parameters.QueryDeviceRelations.Type == BusRelations) {
            PDEVICE_RELATIONS relations;
            NTSTATUS status = bus_relations(ext, device->DriverObject, &relations);
            if (!NT_SUCCESS(status))
                return qvtest_complete(irp, status);
            // Success and the list are stored in the IRP before it goes down, and the lower driver
            // is expected to leave them as they are.
            irp->IoStatus.Status = STATUS_SUCCESS;
            irp->IoStatus.Information = (ULONG_PTR)relations;
        }
        break;
    case IRP_MN_REMOVE_DEVICE: {
        // Children still here are removed with their bus.
        ExAcquireFastMutex(&ext->Lock);
        for (ULONG i = 0; i < kMaxChildren; i++) {
            if (ext->Children[i] != NULL) {
                IoDeleteDevice(ext->Children[i]);
                ext->Children[i] = NULL;
            }
            ext->Present[i] = FALSE;
        }
        ExReleaseFastMutex(&ext->Lock);
        UNICODE_STRING link;
        RtlInitUnicodeString(&link, u"\\DosDevices\\QvTestBus");
        IoDeleteSymbolicLink(&link);
        irp->IoStatus.Status = STATUS_SUCCESS;
        // Nothing is left to do when the IRP completes, so this stack location is given to the
        // lower driver. Its pointer is still needed for the call, which is why detaching and
        // deleting the FDO come afterwards.
        IoSkipCurrentIrpStackLocation(irp);
        NTSTATUS status = IoCallDriver(ext->Lower, irp);
        IoDetachDevice(ext->Lower);
        IoDeleteDevice(device);
        return status;
    }
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
    case IRP_MN_SURPRISE_REMOVAL:
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_STOP_DEVICE:
        irp->IoStatus.Status = STATUS_SUCCESS;
        break;
    default:
        break;
    }
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(ext->Lower, irp);
}

// Changes the child table on request. The length and index checks come before the control code is
// looked at, so an unknown code with a short buffer fails with STATUS_INVALID_PARAMETER.
NTSTATUS bus_device_control(PDEVICE_OBJECT device, PIRP irp)
{
    auto *ext = (BusExtension *)device->DeviceExtension;
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    if (stack->Parameters.DeviceIoControl.InputBufferLength < sizeof(ULONG))
        return qvtest_complete(irp, STATUS_INVALID_PARAMETER);
    ULONG index = *(PULONG)irp->AssociatedIrp.SystemBuffer;
    // Index 7 is the last one accepted; 8 would lie outside the tables.
    if (index >= kMaxChildren)
        return qvtest_complete(irp, STATUS_INVALID_PARAMETER);
    bool invalidate = false;
    PDEVICE_OBJECT failed = NULL;
    ExAcquireFastMutex(&ext->Lock);
    switch (stack->Parameters.DeviceIoControl.IoControlCode) {
    case IOCTL_QVBUS_DROP_CHILD:
        // Only marks the child. The invalidation below makes the PnP manager query the relations
        // again, the child is missing from the new list, and the remove IRP that follows reaches
        // child_pnp, which deletes the device.
        ext->Present[index] = FALSE;
        invalidate = true;
        break;
    case IOCTL_QVBUS_ADD_CHILD:
        ext->Present[index] = TRUE;
        invalidate = true;
        break;
    case IOCTL_QVBUS_VETO_REMOVE:
        ext->Veto[index] = TRUE;
        break;
    case IOCTL_QVBUS_FAIL_CHILD:
        ext->Failed[index] = TRUE;
        // NULL if the child has no device object yet. The flag is still recorded, and a later
        // state query on the child will report it.
        failed = ext->Children[index];
        break;
    default:
        ExReleaseFastMutex(&ext->Lock);
        return qvtest_complete(irp, STATUS_INVALID_DEVICE_REQUEST);
    }
    // Released before the invalidate calls, because the relations query they lead to takes this
    // same lock in bus_relations.
    ExReleaseFastMutex(&ext->Lock);
    if (invalidate)
        IoInvalidateDeviceRelations(ext->Pdo, BusRelations);
    if (failed != NULL)
        IoInvalidateDeviceState(failed);
    return qvtest_complete(irp, STATUS_SUCCESS);
}

NTSTATUS dispatch_pnp(PDEVICE_OBJECT device, PIRP irp)
{
    // The FDO and the child PDOs belong to one driver object and share its dispatch table, so the
    // extension's Kind decides which handler gets the IRP.
    return kind_of(device) == BusKind ? bus_pnp(device, irp) : child_pnp(device, irp);
}

NTSTATUS dispatch_device_control(PDEVICE_OBJECT device, PIRP irp)
{
    if (kind_of(device) == BusKind)
        return bus_device_control(device, irp);
    return qvtest_complete(irp, STATUS_INVALID_DEVICE_REQUEST);
}

NTSTATUS dispatch_create_close(PDEVICE_OBJECT, PIRP irp)
{
    return qvtest_complete(irp, STATUS_SUCCESS);
}

NTSTATUS dispatch_power(PDEVICE_OBJECT device, PIRP irp)
{
    // Has to be called before the power IRP is completed or passed on, so that the next one can be
    // delivered.
    PoStartNextPowerIrp(irp);
    if (kind_of(device) == ChildKind) {
        DbgPrint("qvtest: qvtestbus POWER addr=%lu\n", ((ChildExtension *)device->DeviceExtension)->Index);
        return qvtest_complete(irp, STATUS_SUCCESS);
    }
    IoSkipCurrentIrpStackLocation(irp);
    // Power IRPs go down with PoCallDriver instead of IoCallDriver.
    return PoCallDriver(((BusExtension *)device->DeviceExtension)->Lower, irp);
}

// Creates the FDO and attaches it above pdo. Child devices are not made here; they appear at the
// first BusRelations query, which follows the start.
NTSTATUS add_device(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo)
{
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, u"\\Device\\QvTestBus");
    PDEVICE_OBJECT device;
    NTSTATUS status = IoCreateDevice(driver, sizeof(BusExtension), &name, FILE_DEVICE_BUS_EXTENDER,
                                     FILE_DEVICE_SECURE_OPEN, FALSE, &device);
    if (!NT_SUCCESS(status))
        return status;
    auto *ext = (BusExtension *)device->DeviceExtension;
    ext->Kind = BusKind;
    ext->Pdo = pdo;
    ExInitializeFastMutex(&ext->Lock);
    // Only the starting children need setting, as IoCreateDevice zeroes the extension: other
    // Present entries, Children, Veto and Failed begin as FALSE or NULL.
    for (ULONG i = 0; i < QVBUS_INITIAL_CHILDREN; i++)
        ext->Present[i] = TRUE;
    ext->Lower = IoAttachDeviceToDeviceStack(device, pdo);
    // Without a lower device there is nowhere to forward IRPs, so the new device is deleted and
    // AddDevice fails.
    if (ext->Lower == NULL) {
        IoDeleteDevice(device);
        return STATUS_NO_SUCH_DEVICE;
    }
    UNICODE_STRING link;
    RtlInitUnicodeString(&link, u"\\DosDevices\\QvTestBus");
    IoCreateSymbolicLink(&link, &name);
    device->Flags |= DO_BUFFERED_IO;
    // Cleared last, once the extension and the attachment are ready, because the flag keeps the
    // device from being opened.
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    DbgPrint("qvtest: qvtestbus AddDevice\n");
    return STATUS_SUCCESS;
}

VOID unload(PDRIVER_OBJECT)
{
    DbgPrint("qvtest: qvtestbus unloaded\n");
}

} // namespace

// Only registers entry points. The bus device is created later, when the PnP manager calls
// add_device, and major functions not set here keep the I/O manager's default, which fails the
// request.
QV_DRIVER_EXPORT NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING)
{
    driver->MajorFunction[IRP_MJ_PNP] = dispatch_pnp;
    driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = dispatch_device_control;
    driver->MajorFunction[IRP_MJ_CREATE] = dispatch_create_close;
    driver->MajorFunction[IRP_MJ_CLEANUP] = dispatch_create_close;
    driver->MajorFunction[IRP_MJ_CLOSE] = dispatch_create_close;
    driver->MajorFunction[IRP_MJ_POWER] = dispatch_power;
    driver->DriverExtension->AddDevice = add_device;
    driver->DriverUnload = unload;
    return STATUS_SUCCESS;
}
