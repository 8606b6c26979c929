// Test driver: a legacy control device for administrators ("\Device\QvTest",
// link "\DosDevices\QvTest") and the function driver of the test bus's
// children. Trace lines "qvtest: qvtestdrv <what> addr=<child>" go to the
// debug log for the tests to follow the requests.
#include "nt/registry.h"
#include "qvtest.h"
#include "qvtest_common.h"

namespace
{

// Tag stored at the start of each device extension. The driver object has one dispatch table for
// both device types, so the dispatch routines use this value to tell the control device from a
// function device.
enum Kind : ULONG { ControlKind = 1, FunctionKind = 2 };

struct ControlExtension {
    ULONG Kind;
};

// State of one function device, created in add_device and gone with IoDeleteDevice during removal.
// Kind must stay the first member, as in ControlExtension, because kind_of reads the extension as
// a bare ULONG before the type is known. Lower is the device that requests are passed to; Pdo is
// the bottom of the stack and is what WMI instance names are based on.
struct FunctionExtension {
    ULONG Kind;
    PDEVICE_OBJECT Self;
    PDEVICE_OBJECT Pdo;
    PDEVICE_OBJECT Lower;
    IO_REMOVE_LOCK RemoveLock;
    UNICODE_STRING Interface;
    LONG Address;
    // Set from the result of the WMI registration at start, so removal deregisters only what was
    // registered. A device that is removed without ever starting still has FALSE here, since
    // IoCreateDevice zeroes the extension.
    BOOLEAN WmiRegistered;
};

// Driver-wide state, zeroed at the start of DriverEntry. Lock guards the Pended list and the
// hand-over of its requests between pend, flush_pended and cancel_pended; the event counts in
// Counters are raised with interlocked operations instead.
struct Globals {
    PDRIVER_OBJECT Driver;
    PDEVICE_OBJECT Control;
    UNICODE_STRING RegistryPath;
    WCHAR RegistryPathBuffer[256];
    QVTEST_COUNTERS Counters;
    KSPIN_LOCK Lock;
    LIST_ENTRY Pended; // pended IRP_QVTEST_PEND requests
    // Read from the service's Parameters key in DriverEntry; when nonzero, unload deliberately
    // leaves one pool block behind.
    ULONG PlantLeak;
    PKEVENT HeldEvent; // IOCTL_QVTEST_HOLD_EVENT's
} g;

constexpr ULONG kTag = 0x74735651;     // "QVst"
constexpr ULONG kLeakTag = 0x6B61654C; // "Leak"

UNICODE_STRING text(const WCHAR *s)
{
    UNICODE_STRING u;
    RtlInitUnicodeString(&u, s);
    return u;
}

// Works for both extension types only because each begins with its ULONG Kind. A new extension
// type must keep that layout.
ULONG kind_of(PDEVICE_OBJECT device)
{
    return *(PULONG)device->DeviceExtension;
}

// ---- control device ----------------------------------------------------------------

VOID cancel_pended(PDEVICE_OBJECT, PIRP irp)
{
    // The I/O manager calls a cancel routine with the global cancel spin lock held, and it must be
    // released with the IRQL saved in the request. Doing so before taking g.Lock keeps the two
    // locks from nesting.
    IoReleaseCancelSpinLock(irp->CancelIrql);
    KIRQL irql;
    KeAcquireSpinLock(&g.Lock, &irql);
    RemoveEntryList(&irp->Tail.Overlay.ListEntry);
    KeReleaseSpinLock(&g.Lock, irql);
    InterlockedIncrement((LONG *)&g.Counters.CancelRoutineRuns);
    DbgPrint("qvtest: qvtestdrv cancel routine ran\n");
    qvtest_complete(irp, STATUS_CANCELLED);
}

// Queues the request until it is cancelled, its file object is cleaned up or the driver unloads.
// The routine is set and the request queued under g.Lock, so cancel_pended, which needs the same
// lock to unlink, cannot touch the list entry before it has been inserted.
NTSTATUS pend(PIRP irp)
{
    KIRQL irql;
    KeAcquireSpinLock(&g.Lock, &irql);
    IoSetCancelRoutine(irp, cancel_pended);
    // Covers a cancel that came before the routine was set. If the routine can be taken back,
    // nobody else will complete the request, so it is completed here. If the exchange returns
    // NULL, cancel_pended is already on its way and waits for g.Lock; the request must then still
    // be queued so that there is an entry for it to remove.
    if (irp->Cancel && IoSetCancelRoutine(irp, NULL) != NULL) {
        KeReleaseSpinLock(&g.Lock, irql);
        return qvtest_complete(irp, STATUS_CANCELLED);
    }
    // Must come before the lock is released: from then on another thread may complete the request,
    // and it may no longer be touched here. A request marked pending also obliges the dispatch
    // routine to return STATUS_PENDING.
    IoMarkIrpPending(irp);
    InsertTailList(&g.Pended, &irp->Tail.Overlay.ListEntry);
    KeReleaseSpinLock(&g.Lock, irql);
    return STATUS_PENDING;
}

// Completes the pended requests of one file object (all with NULL) whose
// cancel routine can still be taken back.
void flush_pended(PFILE_OBJECT file)
{
    // Claimed requests move to this private list so that they can be completed after g.Lock is
    // released. Completion can run other drivers' code, which should not happen under the spin
    // lock.
    LIST_ENTRY taken;
    InitializeListHead(&taken);
    KIRQL irql;
    KeAcquireSpinLock(&g.Lock, &irql);
    for (PLIST_ENTRY e = g.Pended.Flink; e != &g.Pended;) {
        PIRP irp = CONTAINING_RECORD(e, IRP, Tail.Overlay.ListEntry);
        // Steps on before the entry may be relinked into the taken list; following its Flink
        // afterwards would lead into the wrong list.
        e = e->Flink;
        // A non-NULL result means the cancel routine was still in place and can no longer run, so
        // this routine owns the request. NULL means cancel_pended has it and will unlink and
        // complete it, so it stays in g.Pended.
        if ((file == NULL || IoGetCurrentIrpStackLocation(irp)->FileObject == file) &&
            IoSetCancelRoutine(irp, NULL) != NULL) {
            RemoveEntryList(&irp->Tail.Overlay.ListEntry);
            InsertTailList(&taken, &irp->Tail.Overlay.ListEntry);
        }
    }
    KeReleaseSpinLock(&g.Lock, irql);
    while (!IsListEmpty(&taken)) {
        PIRP irp = CONTAINING_RECORD(RemoveHeadList(&taken), IRP, Tail.Overlay.ListEntry);
        qvtest_complete(irp, STATUS_CANCELLED);
    }
}

// Handles a fixed-size command block that may point to a further user buffer. Every byte of that
// buffer is raised by one and written back in place, so a test can check that data travelled both
// ways; 0xFF wraps to 0. The block comes in a 64-bit form of 56 bytes and a 32-bit form of 48, the
// latter accepted only from a 32-bit process.
NTSTATUS iocmd(PIRP irp, PIO_STACK_LOCATION stack)
{
    ULONG in = stack->Parameters.DeviceIoControl.InputBufferLength;
    ULONG out = stack->Parameters.DeviceIoControl.OutputBufferLength;
    PVOID system = irp->AssociatedIrp.SystemBuffer;
    BOOLEAN is32 = IoIs32bitProcess(irp);
    // Input and output must have the same size because the block is returned in the same system
    // buffer. A 32-bit caller that sends 56 bytes passes this check too, but its block is still
    // read as the small form below.
    if (system == NULL || in != out || !(in == 56 || (is32 && in == 48)))
        return qvtest_complete(irp, STATUS_INVALID_PARAMETER);
    QVTEST_IOCMD block;
    // Widens the 32-bit block into the native one so that the rest of the routine handles one
    // layout. The block is zeroed first, leaving no stale stack bytes in fields that are not
    // copied.
    if (is32) {
        QVTEST_IOCMD32 small;
        RtlCopyMemory(&small, system, sizeof small);
        RtlZeroMemory(&block, sizeof block);
        RtlCopyMemory(block.Module, small.Module, sizeof block.Module);
        block.Command = small.Command;
        block.Data = small.Data;
        block.Length = small.Length;
    } else {
        RtlCopyMemory(&block, system, sizeof block);
    }
    // Pointer and length must be both zero or both set, and the length is signed, so negative
    // values are refused before it is used as an allocation size. Data 0 with Length 0 is valid
    // and skips the copy.
    if ((block.Data == 0) != (block.Length == 0) || block.Length < 0)
        return qvtest_complete(irp, STATUS_INVALID_PARAMETER);
    if (block.Length > 0) {
        KPROCESSOR_MODE mode = irp->RequestorMode;
        PVOID user = (PVOID)(ULONG_PTR)block.Data;
        auto *data = (PUCHAR)ExAllocatePoolWithTag(NonPagedPoolNx, block.Length, kTag);
        if (data == NULL)
            return qvtest_complete(irp, STATUS_INSUFFICIENT_RESOURCES);
        // Only user-mode requests are probed, since a kernel caller's buffer lies outside the user
        // range that the probe accepts. The bytes are then worked on in a pool copy, so the caller
        // changing its buffer meanwhile has no effect on the loop.
        NTSTATUS status = mode == UserMode ? ProbeForRead(user, block.Length, 1) : STATUS_SUCCESS;
        if (NT_SUCCESS(status))
            status = MmCopyFromRequestor(mode, data, user, block.Length);
        if (NT_SUCCESS(status)) {
            for (LONG i = 0; i < block.Length; i++)
                data[i]++;
            if (mode == UserMode)
                status = ProbeForWrite(user, block.Length, 1);
            if (NT_SUCCESS(status))
                status = MmCopyToRequestor(mode, user, data, block.Length);
        }
        // Reached on success and on each copy or probe failure alike, so the pool block is freed
        // exactly once. All those failures are reported as STATUS_INVALID_PARAMETER, whatever the
        // original status was.
        ExFreePoolWithTag(data, kTag);
        if (!NT_SUCCESS(status))
            return qvtest_complete(irp, STATUS_INVALID_PARAMETER);
    }
    // The status word sits at offset 36 in both forms.
    ((QVTEST_IOCMD *)system)->Status = 0;
    return qvtest_complete(irp, STATUS_SUCCESS, in);
}

// Writes one error log entry whose insertion string is the caller's text. The packet is followed
// directly by that string and its terminator, and the total must fit the size limit of an error
// log entry.
NTSTATUS write_error_log(PIRP irp, PIO_STACK_LOCATION stack)
{
    ULONG in = stack->Parameters.DeviceIoControl.InputBufferLength;
    auto *textIn = (const WCHAR *)irp->AssociatedIrp.SystemBuffer;
    ULONG chars = 0;
    // Stops at a terminator or at the end of the input, so unterminated text is accepted. An odd
    // trailing byte is ignored: with 5 input bytes of nonzero text, chars ends at 2, as a third
    // character would need 6. A missing buffer gives an empty string.
    while (textIn != NULL && (chars + 1) * sizeof(WCHAR) <= in && textIn[chars] != 0)
        chars++;
    ULONG size = sizeof(IO_ERROR_LOG_PACKET) + (chars + 1) * sizeof(WCHAR);
    // This check has to precede the allocation, which takes the size as a UCHAR; a larger value
    // would be cut by the cast.
    if (size > ERROR_LOG_MAXIMUM_SIZE)
        return qvtest_complete(irp, STATUS_INVALID_PARAMETER);
    auto *entry = (PIO_ERROR_LOG_PACKET)IoAllocateErrorLogEntry(g.Control, (UCHAR)size);
    if (entry == NULL)
        return qvtest_complete(irp, STATUS_INSUFFICIENT_RESOURCES);
    entry->ErrorCode = (NTSTATUS)QVTEST_MSG_REPORT;
    entry->UniqueErrorValue = 7;
    entry->FinalStatus = STATUS_IO_DEVICE_ERROR;
    entry->DumpDataSize = sizeof(ULONG);
    entry->DumpData[0] = 0xFEEDFACE;
    entry->NumberOfStrings = 1;
    entry->StringOffset = sizeof(IO_ERROR_LOG_PACKET);
    auto *strings = (WCHAR *)((PUCHAR)entry + entry->StringOffset);
    RtlCopyMemory(strings, textIn, chars * sizeof(WCHAR));
    strings[chars] = 0;
    // Hands the entry over to the system, which frees it, so it must not be used after this call.
    IoWriteErrorLogEntry(entry);
    return qvtest_complete(irp, STATUS_SUCCESS);
}

// The caller's event, referenced and kept until replaced or the unload.
NTSTATUS hold_event(PIRP irp, PIO_STACK_LOCATION stack)
{
    if (stack->Parameters.DeviceIoControl.InputBufferLength < sizeof(ULONG64))
        return qvtest_complete(irp, STATUS_INVALID_PARAMETER);
    ULONG64 handle = *(const ULONG64 *)irp->AssociatedIrp.SystemBuffer;
    PVOID event = NULL;
    NTSTATUS status = STATUS_SUCCESS;
    // Handle 0 skips the lookup and leaves event NULL, which makes the request a plain release of
    // the held event. The UserMode access mode makes the object manager check the handle's granted
    // access and refuse kernel handles.
    if (handle != 0)
        status = ObReferenceObjectByHandle((HANDLE)(ULONG_PTR)handle, EVENT_MODIFY_STATE, *ExEventObjectType,
                                           UserMode, &event, NULL);
    if (NT_SUCCESS(status)) {
        // The previous reference is dropped only after the new handle has been resolved, so a bad
        // handle leaves the held event as it was.
        if (g.HeldEvent != NULL)
            ObDereferenceObject(g.HeldEvent);
        g.HeldEvent = (PKEVENT)event;
    }
    return qvtest_complete(irp, status);
}

NTSTATUS control_device_control(PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    switch (stack->Parameters.DeviceIoControl.IoControlCode) {
    case IOCTL_QVTEST_IOCMD:
        return iocmd(irp, stack);
    case IOCTL_QVTEST_PEND:
        return pend(irp);
    case IOCTL_QVTEST_COUNTERS:
        if (stack->Parameters.DeviceIoControl.OutputBufferLength < sizeof(QVTEST_COUNTERS))
            return qvtest_complete(irp, STATUS_BUFFER_TOO_SMALL);
        RtlCopyMemory(irp->AssociatedIrp.SystemBuffer, &g.Counters, sizeof g.Counters);
        return qvtest_complete(irp, STATUS_SUCCESS, sizeof g.Counters);
    case IOCTL_QVTEST_ERRORLOG:
        return write_error_log(irp, stack);
    case IOCTL_QVTEST_FILL_DIRECT: {
        // This request works on the MDL of the caller's output buffer instead of a system buffer.
        // There is no MDL when the output length is zero, so that case is refused.
        if (irp->MdlAddress == NULL)
            return qvtest_complete(irp, STATUS_INVALID_PARAMETER);
        auto *out =
            (PUCHAR)MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority | MdlMappingNoExecute);
        if (out == NULL)
            return qvtest_complete(irp, STATUS_INSUFFICIENT_RESOURCES);
        // Each byte gets the low eight bits of its index, so the pattern repeats every 256 bytes:
        // byte 255 is 0xFF and byte 256 is 0 again. The full count is returned as the information
        // value.
        ULONG n = MmGetMdlByteCount(irp->MdlAddress);
        for (ULONG i = 0; i < n; i++)
            out[i] = (UCHAR)i;
        return qvtest_complete(irp, STATUS_SUCCESS, n);
    }
    case IOCTL_QVTEST_NULL:
        return qvtest_complete(irp, STATUS_SUCCESS);
    case IOCTL_QVTEST_HOLD_EVENT:
        return hold_event(irp, stack);
    case IOCTL_QVTEST_EVENT_STATE:
        // Answers from the event kept by hold_event, so the state can be read even after the
        // caller has closed its own handle.
        if (g.HeldEvent == NULL)
            return qvtest_complete(irp, STATUS_NOT_FOUND);
        if (stack->Parameters.DeviceIoControl.OutputBufferLength < sizeof(LONG))
            return qvtest_complete(irp, STATUS_BUFFER_TOO_SMALL);
        *(LONG *)irp->AssociatedIrp.SystemBuffer = KeReadStateEvent(g.HeldEvent);
        return qvtest_complete(irp, STATUS_SUCCESS, sizeof(LONG));
    default:
        return qvtest_complete(irp, STATUS_INVALID_DEVICE_REQUEST);
    }
}

// ---- function device of the bus's children ----------------------------------------------

WMIGUIDREGINFO wmiGuids[] = {{&GUID_QVTEST_WMI_BLOCK, 1, 0}};

// Called by WmiLib during registration. The instance-PDO flag has WMI derive instance names from
// the device's PDO, so no base name is supplied. The registry path points at the copy in g, which
// outlives DriverEntry.
NTSTATUS wmi_reginfo(PDEVICE_OBJECT device, PULONG flags, PUNICODE_STRING, PUNICODE_STRING *registryPath,
                     PUNICODE_STRING mof, PDEVICE_OBJECT *pdo)
{
    auto *ext = (FunctionExtension *)device->DeviceExtension;
    *flags = WMIREG_FLAG_INSTANCE_PDO;
    *registryPath = &g.RegistryPath;
    RtlInitUnicodeString(mof, u"QvTestMof");
    *pdo = ext->Pdo;
    return STATUS_SUCCESS;
}

// Returns one ULONG, the child's address times ten, so a test can tell the instances apart:
// address 3 answers 30. If the buffer is too small, the needed size goes back with the failure so
// that the caller can retry.
NTSTATUS wmi_query(PDEVICE_OBJECT device, PIRP irp, ULONG, ULONG, ULONG, PULONG lengths, ULONG avail,
                   PUCHAR buffer)
{
    auto *ext = (FunctionExtension *)device->DeviceExtension;
    if (avail < sizeof(ULONG))
        return WmiCompleteRequest(device, irp, STATUS_BUFFER_TOO_SMALL, sizeof(ULONG), IO_NO_INCREMENT);
    *(PULONG)buffer = (ULONG)ext->Address * 10;
    lengths[0] = sizeof(ULONG);
    return WmiCompleteRequest(device, irp, STATUS_SUCCESS, sizeof(ULONG), IO_NO_INCREMENT);
}

// Method 1 answers the input word plus the instance's value, as two words;
// any other method is refused.
NTSTATUS wmi_method(PDEVICE_OBJECT device, PIRP irp, ULONG, ULONG, ULONG method, ULONG inSize, ULONG outSize,
                    PUCHAR buffer)
{
    auto *ext = (FunctionExtension *)device->DeviceExtension;
    if (method != 1)
        return WmiCompleteRequest(device, irp, STATUS_INVALID_DEVICE_REQUEST, 0, IO_NO_INCREMENT);
    if (inSize < sizeof(ULONG) || outSize < 2 * sizeof(ULONG))
        return WmiCompleteRequest(device, irp, STATUS_BUFFER_TOO_SMALL, 2 * sizeof(ULONG), IO_NO_INCREMENT);
    // The answer is built in a local because input and output share one buffer, and the input word
    // must be read before it is overwritten. For address 3 and input 5 the two words are 35 and 7.
    ULONG answer[2] = {*(PULONG)buffer + (ULONG)ext->Address * 10, 7};
    RtlCopyMemory(buffer, answer, sizeof answer);
    return WmiCompleteRequest(device, irp, STATUS_SUCCESS, sizeof answer, IO_NO_INCREMENT);
}

// Callback table for WmiSystemControl. The NULL slots are the set-block, set-item and
// function-control callbacks, so the block can be queried and its method run, but not written.
WMILIB_CONTEXT wmiContext = {1, wmiGuids, wmi_reginfo, wmi_query, NULL, NULL, wmi_method, NULL};

// Handles PnP for a function device. Each request holds the remove lock while it is processed, so
// removal can wait for those still running. Start is completed here after the lower driver has had
// it, removal tears the device down, and everything else is passed on.
NTSTATUS function_pnp(PDEVICE_OBJECT device, PIRP irp)
{
    auto *ext = (FunctionExtension *)device->DeviceExtension;
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    UCHAR minor = stack->MinorFunction;
    DbgPrint("qvtest: qvtestdrv %s addr=%d\n", qvtest_pnp_name(minor), ext->Address);
    // Fails once removal has begun; the request is then completed here and not sent to a lower
    // stack that may be going away.
    NTSTATUS status = IoAcquireRemoveLock(&ext->RemoveLock, irp);
    if (!NT_SUCCESS(status))
        return qvtest_complete(irp, status);
    switch (minor) {
    case IRP_MN_START_DEVICE:
        // Start works from the bottom up: the lower driver must have started before this device is
        // offered to others. The interface and WMI are therefore enabled only when its result is a
        // success.
        status = qvtest_forward_and_wait(ext->Lower, irp);
        if (NT_SUCCESS(status)) {
            IoSetDeviceInterfaceState(&ext->Interface, TRUE);
            ext->WmiRegistered = NT_SUCCESS(IoWMIRegistrationControl(device, WMIREG_ACTION_REGISTER));
        }
        qvtest_complete(irp, status);
        // The request is already completed here, but irp serves only as the tag that must match
        // the acquire and is not dereferenced.
        IoReleaseRemoveLock(&ext->RemoveLock, irp);
        return status;
    case IRP_MN_REMOVE_DEVICE: {
        // Gives up this request's own hold and waits until the other holders have let go. Later
        // acquires fail, so no new PnP request gets past the top of this routine.
        IoReleaseRemoveLockAndWait(&ext->RemoveLock, irp);
        if (ext->WmiRegistered)
            IoWMIRegistrationControl(device, WMIREG_ACTION_DEREGISTER);
        IoSetDeviceInterfaceState(&ext->Interface, FALSE);
        irp->IoStatus.Status = STATUS_SUCCESS;
        // Once IoCallDriver has been called the request belongs to the lower driver, so its status
        // is set before. Detaching and deleting come after the call because ext, and with it
        // Lower, lives in the device being deleted.
        IoSkipCurrentIrpStackLocation(irp);
        status = IoCallDriver(ext->Lower, irp);
        IoDetachDevice(ext->Lower);
        RtlFreeUnicodeString(&ext->Interface);
        IoDeleteDevice(device);
        return status;
    }
    case IRP_MN_SURPRISE_REMOVAL:
        IoSetDeviceInterfaceState(&ext->Interface, FALSE);
        irp->IoStatus.Status = STATUS_SUCCESS;
        break;
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_STOP_DEVICE:
        irp->IoStatus.Status = STATUS_SUCCESS;
        break;
    // Requests not handled here go down with their status unchanged, so the lower drivers can see
    // that nobody above has answered.
    default:
        break;
    }
    IoSkipCurrentIrpStackLocation(irp);
    status = IoCallDriver(ext->Lower, irp);
    IoReleaseRemoveLock(&ext->RemoveLock, irp);
    return status;
}

// Builds a function device for one child and puts it on top of the stack at pdo. Each failure
// undoes the steps before it: without an attachment only the device is deleted, and after a failed
// interface registration it is detached first. The interface stays disabled until start.
NTSTATUS add_device(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo)
{
    PDEVICE_OBJECT device;
    NTSTATUS status = IoCreateDevice(driver, sizeof(FunctionExtension), NULL, FILE_DEVICE_UNKNOWN,
                                     FILE_DEVICE_SECURE_OPEN, FALSE, &device);
    if (!NT_SUCCESS(status))
        return status;
    auto *ext = (FunctionExtension *)device->DeviceExtension;
    ext->Kind = FunctionKind;
    ext->Self = device;
    ext->Pdo = pdo;
    ext->Address = qvtest_address(pdo);
    IoInitializeRemoveLock(&ext->RemoveLock, kTag, 0, 0);
    ext->Lower = IoAttachDeviceToDeviceStack(device, pdo);
    if (ext->Lower == NULL) {
        IoDeleteDevice(device);
        return STATUS_NO_SUCH_DEVICE;
    }
    status = IoRegisterDeviceInterface(pdo, &GUID_QVTEST_INTERFACE, NULL, &ext->Interface);
    if (!NT_SUCCESS(status)) {
        IoDetachDevice(ext->Lower);
        IoDeleteDevice(device);
        return status;
    }
    // The I/O manager looks at the top device of a stack to decide how buffers are passed, so
    // these flags must match the device below.
    device->Flags |= ext->Lower->Flags & (DO_BUFFERED_IO | DO_DIRECT_IO | DO_POWER_PAGABLE);
    // Cleared last, when the extension is complete. AddDevice must do this itself, since the I/O
    // manager clears the flag only for devices created in DriverEntry.
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    DbgPrint("qvtest: qvtestdrv AddDevice addr=%d\n", ext->Address);
    return STATUS_SUCCESS;
}

// ---- dispatch ------------------------------------------------------------------------------

NTSTATUS dispatch_create_close(PDEVICE_OBJECT device, PIRP irp)
{
    if (kind_of(device) == FunctionKind) {
        IoSkipCurrentIrpStackLocation(irp);
        return IoCallDriver(((FunctionExtension *)device->DeviceExtension)->Lower, irp);
    }
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    switch (stack->MajorFunction) {
    case IRP_MJ_CREATE:
        InterlockedIncrement((LONG *)&g.Counters.Creates);
        break;
    case IRP_MJ_CLEANUP:
        InterlockedIncrement((LONG *)&g.Counters.Cleanups);
        // Cleanup arrives when the last handle to the file object is closed. Requests still pended
        // on it must be completed now, because each holds a reference that would keep IRP_MJ_CLOSE
        // from arriving.
        flush_pended(stack->FileObject);
        break;
    case IRP_MJ_CLOSE:
        InterlockedIncrement((LONG *)&g.Counters.Closes);
        break;
    }
    return qvtest_complete(irp, STATUS_SUCCESS);
}

NTSTATUS dispatch_device_control(PDEVICE_OBJECT device, PIRP irp)
{
    if (kind_of(device) == FunctionKind) {
        IoSkipCurrentIrpStackLocation(irp);
        return IoCallDriver(((FunctionExtension *)device->DeviceExtension)->Lower, irp);
    }
    return control_device_control(irp);
}

NTSTATUS dispatch_read_write(PDEVICE_OBJECT device, PIRP irp)
{
    if (kind_of(device) == FunctionKind)
        return qvtest_complete(irp, STATUS_INVALID_DEVICE_REQUEST);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    // Also used for writes, whose length sits at the same place in the stack location. Written
    // data is not looked at, and the whole length is reported as transferred.
    ULONG length = stack->Parameters.Read.Length;
    if (stack->MajorFunction == IRP_MJ_READ) {
        auto *out = (PUCHAR)irp->AssociatedIrp.SystemBuffer;
        // The alphabet repeats by absolute file offset, so split reads fit together: four bytes at
        // offset 24 give "yzab".
        for (ULONG i = 0; i < length; i++)
            out[i] = (UCHAR)('a' + (stack->Parameters.Read.ByteOffset.QuadPart + i) % 26);
    }
    return qvtest_complete(irp, STATUS_SUCCESS, length);
}

NTSTATUS dispatch_pnp(PDEVICE_OBJECT device, PIRP irp)
{
    if (kind_of(device) == FunctionKind)
        return function_pnp(device, irp);
    return qvtest_complete(irp, STATUS_INVALID_DEVICE_REQUEST);
}

NTSTATUS dispatch_power(PDEVICE_OBJECT device, PIRP irp)
{
    // Called while the current stack location is still this driver's own, so before it is skipped.
    // Power requests are then passed on with PoCallDriver.
    PoStartNextPowerIrp(irp);
    if (kind_of(device) != FunctionKind)
        return qvtest_complete(irp, STATUS_SUCCESS);
    auto *ext = (FunctionExtension *)device->DeviceExtension;
    DbgPrint("qvtest: qvtestdrv POWER addr=%d\n", ext->Address);
    IoSkipCurrentIrpStackLocation(irp);
    return PoCallDriver(ext->Lower, irp);
}

NTSTATUS dispatch_system_control(PDEVICE_OBJECT device, PIRP irp)
{
    if (kind_of(device) != FunctionKind)
        return qvtest_complete(irp, STATUS_NOT_SUPPORTED);
    auto *ext = (FunctionExtension *)device->DeviceExtension;
    SYSCTL_IRP_DISPOSITION disposition;
    NTSTATUS status = WmiSystemControl(&wmiContext, device, irp, &disposition);
    // WmiLib says who has to finish the request. When processed, it is no longer ours and must not
    // be touched; when not completed, its status is filled in and only the completion remains. In
    // the other cases it was meant for another driver and is passed down.
    switch (disposition) {
    case IrpProcessed:
        return status;
    case IrpNotCompleted:
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return status;
    default:
        IoSkipCurrentIrpStackLocation(irp);
        return IoCallDriver(ext->Lower, irp);
    }
}

NTSTATUS dispatch_shutdown(PDEVICE_OBJECT, PIRP irp)
{
    InterlockedIncrement((LONG *)&g.Counters.Shutdowns);
    DbgPrint("qvtest: qvtestdrv shutdown\n");
    return qvtest_complete(irp, STATUS_SUCCESS);
}

// Process callback registered in DriverEntry; a NULL info marks an exit. Only the latest id of
// each kind is kept, so a test reading the counters may see the id of an unrelated process.
VOID process_notify(PEPROCESS, HANDLE pid, PPS_CREATE_NOTIFY_INFO info)
{
    if (info != NULL)
        g.Counters.LastCreatedPid = (ULONG)(ULONG_PTR)pid;
    else
        g.Counters.LastExitedPid = (ULONG)(ULONG_PTR)pid;
    DbgPrint("qvtest: qvtestdrv process %lu %s\n", (ULONG)(ULONG_PTR)pid,
             info != NULL ? "created" : "exited");
}

// Registered twice in DriverEntry, once for the boot pass and once for the ordinary one. The
// context is not used as a pointer here, only to tell the two apart: the driver object for boot,
// NULL for the other.
VOID reinitialize(PDRIVER_OBJECT, PVOID context, ULONG count)
{
    g.Counters.ReinitCount = count;
    DbgPrint("qvtest: qvtestdrv %s reinit %lu\n", context != NULL ? "boot" : "driver", count);
}

VOID unload(PDRIVER_OBJECT)
{
    flush_pended(NULL);
    if (g.HeldEvent != NULL)
        ObDereferenceObject(g.HeldEvent);
    g.HeldEvent = NULL;
    // The callback has to be removed before the image goes away, or the next process to start or
    // exit would call into unmapped code.
    PsSetCreateProcessNotifyRoutineEx(process_notify, TRUE);
    UNICODE_STRING link = text(u"\\DosDevices\\QvTest");
    IoDeleteSymbolicLink(&link);
    IoDeleteDevice(g.Control);
    if (g.PlantLeak)
        ExAllocatePoolWithTag(NonPagedPool, 64, kLeakTag); // never freed, on purpose
    DbgPrint("qvtest: qvtestdrv unloaded\n");
}

} // namespace

// Maps message ids to their text; the zero entry ends the table. By event log convention %1 is the
// device name in driver messages, so the string added by write_error_log fills %2.
QV_DRIVER_EXPORT const QV_MESSAGE_TABLE_ENTRY QvMessageTable[] = {
    {QVTEST_MSG_LOADED, "Test driver %2 loaded."},
    {QVTEST_MSG_REPORT, "Test device %1 reports %2."},
    {0, NULL},
};

QV_DRIVER_EXPORT NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath)
{
    RtlZeroMemory(&g, sizeof g);
    g.Driver = driver;
    KeInitializeSpinLock(&g.Lock);
    InitializeListHead(&g.Pended);
    g.RegistryPath.Buffer = g.RegistryPathBuffer;
    g.RegistryPath.MaximumLength = sizeof g.RegistryPathBuffer;
    // The string passed to DriverEntry is valid only until it returns, while wmi_reginfo needs the
    // path later. A path longer than the 256-character buffer is cut short.
    RtlCopyUnicodeString(&g.RegistryPath, registryPath);

    WCHAR parameters[300];
    UNICODE_STRING path = {0, sizeof parameters, parameters};
    RtlCopyUnicodeString(&path, registryPath);
    RtlAppendUnicodeToString(&path, u"\\Parameters");
    // The zeroed second entry ends the table. The DIRECT flag stores the value straight into
    // g.PlantLeak, and the default of 0 applies when the value is missing.
    RTL_QUERY_REGISTRY_TABLE table[2];
    RtlZeroMemory(table, sizeof table);
    ULONG none = 0;
    table[0].Flags = RTL_QUERY_REGISTRY_DIRECT;
    table[0].Name = (PWSTR)u"PlantLeak";
    table[0].EntryContext = &g.PlantLeak;
    table[0].DefaultType = REG_DWORD;
    table[0].DefaultData = &none;
    table[0].DefaultLength = sizeof none;
    RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE | RTL_REGISTRY_OPTIONAL, path.Buffer, table, NULL, NULL);

    UNICODE_STRING name = text(u"\\Device\\QvTest");
    UNICODE_STRING sddl = text(SDDL_DEVOBJ_SYS_ALL_ADM_ALL);
    ControlExtension *ext;
    NTSTATUS status = IoCreateDeviceSecure(driver, sizeof(ControlExtension), &name, FILE_DEVICE_QVTEST,
                                           FILE_DEVICE_SECURE_OPEN, FALSE, &sddl, NULL, &g.Control);
    if (!NT_SUCCESS(status))
        return status;
    // Tagged before DriverEntry returns, so kind_of already gives the right answer when the first
    // request reaches the control device.
    ext = (ControlExtension *)g.Control->DeviceExtension;
    ext->Kind = ControlKind;
    g.Control->Flags |= DO_BUFFERED_IO;
    UNICODE_STRING link = text(u"\\DosDevices\\QvTest");
    status = IoCreateSymbolicLink(&link, &name);
    if (!NT_SUCCESS(status)) {
        IoDeleteDevice(g.Control);
        return status;
    }
    // The last step whose failure ends the load. The link and the device are undone by hand,
    // because the unload routine is not called for a driver whose DriverEntry failed.
    status = PsSetCreateProcessNotifyRoutineEx(process_notify, FALSE);
    if (!NT_SUCCESS(status)) {
        IoDeleteSymbolicLink(&link);
        IoDeleteDevice(g.Control);
        return status;
    }
    IoRegisterShutdownNotification(g.Control);
    IoRegisterBootDriverReinitialization(driver, reinitialize, driver);
    IoRegisterDriverReinitialization(driver, reinitialize, NULL);

    // Major functions not listed here keep the I/O manager's default handler, which fails the
    // request as invalid.
    driver->MajorFunction[IRP_MJ_CREATE] = dispatch_create_close;
    driver->MajorFunction[IRP_MJ_CLEANUP] = dispatch_create_close;
    driver->MajorFunction[IRP_MJ_CLOSE] = dispatch_create_close;
    driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = dispatch_device_control;
    driver->MajorFunction[IRP_MJ_READ] = dispatch_read_write;
    driver->MajorFunction[IRP_MJ_WRITE] = dispatch_read_write;
    driver->MajorFunction[IRP_MJ_PNP] = dispatch_pnp;
    driver->MajorFunction[IRP_MJ_POWER] = dispatch_power;
    driver->MajorFunction[IRP_MJ_SYSTEM_CONTROL] = dispatch_system_control;
    driver->MajorFunction[IRP_MJ_SHUTDOWN] = dispatch_shutdown;
    driver->DriverExtension->AddDevice = add_device;
    driver->DriverUnload = unload;
    DbgPrint("qvtest: qvtestdrv loaded\n");
    return STATUS_SUCCESS;
}
