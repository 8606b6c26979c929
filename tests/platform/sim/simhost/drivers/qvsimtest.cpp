// qvsimtest: a legacy driver for the cross-process tests of simhost. Two
// control devices (one for administrators only) answer a named-module block
// that reaches into the caller's memory (answered at once or pended, also
// on the base driver's control name when it is free), a request that pends until it is
// cancelled, a request that never returns, a null request, counters, a
// planted pool leak, and buffered
// reads and writes of a small store; a
// process-notification routine counts processes created and exited.
#include "nt/iomgr.h"
#include "nt/kernel.h"
#include "nt/rtlstring.h"

#include "qvsimtest_ioctl.h"

namespace
{

constexpr ULONG kTag = 0x74536651;  // "QfSt" in memory order
constexpr ULONG kLeak = 0x6B4C7651; // "QvLk" in memory order
constexpr ULONG kBlockSize = 56;
constexpr LONG kMaxData = 65536;

KSPIN_LOCK g_lock;
LIST_ENTRY g_pended; // pended requests, through Tail.Overlay.ListEntry; guarded by g_lock
ULONG g_pendedCount; // guarded by g_lock
volatile LONG g_cancelRuns, g_creates, g_exits, g_wedged;
volatile LONG64 g_lastCreate, g_lastExit;
PDEVICE_OBJECT g_devices[2];
UCHAR g_store[64]; // what the last write left for reads; guarded by g_lock
ULONG g_stored;    // guarded by g_lock
bool g_notifying;
KEVENT g_never;                 // set by nothing: a wedged request waits for it
KEVENT g_letGo;                 // a held request waits for it
LONG g_nextRead;                // what the next read does (IOCTL_QVSIMTEST_NEXT_READ)
LONG g_heldReads;               // reads waiting for g_letGo
QvSimTestNextBlock g_nextBlock; // how the next block answers; guarded by g_lock
bool g_blockLinked;             // "\DosDevices\Zarvo2" is ours

const char16_t *const kDeviceNames[2] = {u"\\Device\\QvSimTest", u"\\Device\\QvSimTestOpen"};
const char16_t *const kLinkNames[2] = {u"\\DosDevices\\QvSimTest", u"\\DosDevices\\QvSimTestOpen"};
const char16_t *const kBlockLink = u"\\DosDevices\\Zarvo2";

NTSTATUS complete(PIRP irp, NTSTATUS status, ULONG_PTR information)
{
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

VOID ProcessNotify(HANDLE, HANDLE processId, BOOLEAN create)
{
    if (create) {
        InterlockedExchange64(&g_lastCreate, (LONG64)(ULONG_PTR)processId);
        InterlockedIncrement(&g_creates);
    } else {
        InterlockedExchange64(&g_lastExit, (LONG64)(ULONG_PTR)processId);
        InterlockedIncrement(&g_exits);
    }
}

VOID CancelPended(PDEVICE_OBJECT, PIRP irp)
{
    IoReleaseCancelSpinLock(irp->CancelIrql);
    KIRQL old;
    KeAcquireSpinLock(&g_lock, &old);
    RemoveEntryList(&irp->Tail.Overlay.ListEntry);
    g_pendedCount--;
    KeReleaseSpinLock(&g_lock, old);
    InterlockedIncrement(&g_cancelRuns);
    complete(irp, STATUS_CANCELLED, 0);
}

NTSTATUS Pend(PIRP irp)
{
    KIRQL old;
    KeAcquireSpinLock(&g_lock, &old);
    IoSetCancelRoutine(irp, CancelPended);
    if (irp->Cancel && IoSetCancelRoutine(irp, NULL) != NULL) {
        // Cancelled before it was queued, and the routine taken back: the
        // request ends here.
        KeReleaseSpinLock(&g_lock, old);
        return complete(irp, STATUS_CANCELLED, 0);
    }
    // Queued even when a cancel routine is already running: it takes the
    // request off the queue under the lock.
    IoMarkIrpPending(irp);
    InsertTailList(&g_pended, &irp->Tail.Overlay.ListEntry);
    g_pendedCount++;
    KeReleaseSpinLock(&g_lock, old);
    return STATUS_PENDING;
}

NTSTATUS CompleteOne(PIRP irp)
{
    KIRQL old;
    PIRP done = NULL;
    KeAcquireSpinLock(&g_lock, &old);
    while (!done && !IsListEmpty(&g_pended)) {
        PLIST_ENTRY entry = RemoveHeadList(&g_pended);
        PIRP p = CONTAINING_RECORD(entry, IRP, Tail.Overlay.ListEntry);
        g_pendedCount--;
        if (IoSetCancelRoutine(p, NULL) != NULL) {
            done = p;
        } else {
            // Its cancel routine runs and will unlink it again: leave it a
            // harmless self-linked entry and a count to take back.
            InitializeListHead(entry);
            g_pendedCount++;
        }
    }
    KeReleaseSpinLock(&g_lock, old);
    if (!done)
        return complete(irp, STATUS_NOT_FOUND, 0);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(done);
    ULONG_PTR n = 0;
    if (stack->Parameters.DeviceIoControl.IoControlCode == IOCTL_QVSIMTEST_BLOCK) {
        // Its status word was written when it was pended.
        n = kBlockSize;
    } else if (stack->Parameters.DeviceIoControl.OutputBufferLength >= 4) {
        RtlCopyMemory(done->AssociatedIrp.SystemBuffer, "done", 4);
        n = 4;
    }
    complete(done, STATUS_SUCCESS, n);
    return complete(irp, STATUS_SUCCESS, 0);
}

// The named-module block: module[32], command u32, status u32, data u64,
// length i32, reserved. The data lives in the caller; it is read, changed and
// written back through the requester copy routines.
NTSTATUS Block(PIRP irp, PIO_STACK_LOCATION stack)
{
    PUCHAR block = (PUCHAR)irp->AssociatedIrp.SystemBuffer;
    if (!block || stack->Parameters.DeviceIoControl.InputBufferLength != kBlockSize ||
        stack->Parameters.DeviceIoControl.OutputBufferLength != kBlockSize)
        return complete(irp, STATUS_INVALID_PARAMETER, 0);
    ULONG64 data;
    LONG length;
    RtlCopyMemory(&data, block + 40, sizeof data);
    RtlCopyMemory(&length, block + 48, sizeof length);
    if ((data == 0) != (length == 0) || length < 0 || length > kMaxData)
        return complete(irp, STATUS_INVALID_PARAMETER, 0);
    if (length) {
        PVOID user = (PVOID)(ULONG_PTR)data;
        if (irp->RequestorMode == UserMode && !NT_SUCCESS(ProbeForRead(user, (SIZE_T)length, 1)))
            return complete(irp, STATUS_INVALID_PARAMETER, 0);
        PUCHAR buffer = (PUCHAR)ExAllocatePoolWithTag(NonPagedPool, (SIZE_T)length, kTag);
        if (!buffer)
            return complete(irp, STATUS_INSUFFICIENT_RESOURCES, 0);
        NTSTATUS s = MmCopyFromRequestor(irp->RequestorMode, buffer, user, (SIZE_T)length);
        if (NT_SUCCESS(s)) {
            for (LONG i = 0; i < length; ++i)
                buffer[i] = (UCHAR)(buffer[i] + 1);
            if (irp->RequestorMode == UserMode)
                s = ProbeForWrite(user, (SIZE_T)length, 1);
            if (NT_SUCCESS(s))
                s = MmCopyToRequestor(irp->RequestorMode, user, buffer, (SIZE_T)length);
        }
        ExFreePoolWithTag(buffer, kTag);
        if (!NT_SUCCESS(s))
            return complete(irp, STATUS_INVALID_PARAMETER, 0);
    }
    KIRQL old;
    KeAcquireSpinLock(&g_lock, &old);
    QvSimTestNextBlock next = g_nextBlock;
    g_nextBlock = QvSimTestNextBlock{};
    KeReleaseSpinLock(&g_lock, old);
    ULONG status = next.status;
    RtlCopyMemory(block + 36, &status, sizeof status);
    if (next.pend)
        return Pend(irp);
    return complete(irp, STATUS_SUCCESS, kBlockSize);
}

// The requester's image name, queried as a driver does: once for the size,
// then into a buffer of that size.
NTSTATUS ImageName(PIRP irp, PIO_STACK_LOCATION stack)
{
    ULONG needed = 0;
    NTSTATUS s = ZwQueryInformationProcess(NtCurrentProcess(), ProcessImageFileName, NULL, 0, &needed);
    if (s != STATUS_INFO_LENGTH_MISMATCH || needed < sizeof(UNICODE_STRING))
        return complete(irp, NT_SUCCESS(s) ? STATUS_UNSUCCESSFUL : s, 0);
    PUNICODE_STRING name = (PUNICODE_STRING)ExAllocatePoolWithTag(PagedPool, needed, kTag);
    if (!name)
        return complete(irp, STATUS_INSUFFICIENT_RESOURCES, 0);
    s = ZwQueryInformationProcess(NtCurrentProcess(), ProcessImageFileName, name, needed, &needed);
    ULONG_PTR n = 0;
    if (NT_SUCCESS(s)) {
        n = name->Length;
        if (stack->Parameters.DeviceIoControl.OutputBufferLength < n) {
            s = STATUS_BUFFER_TOO_SMALL;
            n = 0;
        } else {
            RtlCopyMemory(irp->AssociatedIrp.SystemBuffer, name->Buffer, n);
        }
    }
    ExFreePoolWithTag(name, kTag);
    return complete(irp, s, n);
}

NTSTATUS DispatchCreateClose(PDEVICE_OBJECT, PIRP irp)
{
    return complete(irp, STATUS_SUCCESS, 0);
}

NTSTATUS ServeStore(PIRP irp);

// A read that a worker thread serves, as a disk's answer comes on a thread
// of its own.
struct LaterRead {
    WORK_QUEUE_ITEM item;
    PIRP irp;
};

VOID ServeLater(PVOID context)
{
    LaterRead *later = (LaterRead *)context;
    PIRP irp = later->irp;
    ExFreePoolWithTag(later, kTag);
    ServeStore(irp);
}

// Buffered reads and writes: a write keeps up to 64 bytes, a read returns
// them (end of file when nothing was written).
NTSTATUS DispatchReadWrite(PDEVICE_OBJECT, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    if (stack->MajorFunction == IRP_MJ_READ) {
        LONG next = InterlockedCompareExchange(&g_nextRead, 0, 0);
        if (next != QVSIMTEST_READS_LATER)
            next = InterlockedExchange(&g_nextRead, 0);
        if (next == QVSIMTEST_READ_PENDS)
            return Pend(irp);
        if (next == QVSIMTEST_READ_HOLDS) {
            InterlockedIncrement(&g_heldReads);
            KeWaitForSingleObject(&g_letGo, Executive, KernelMode, FALSE, NULL);
            InterlockedDecrement(&g_heldReads);
        }
        if (next == QVSIMTEST_READS_LATER) {
            LaterRead *later = (LaterRead *)ExAllocatePoolWithTag(NonPagedPool, sizeof(LaterRead), kTag);
            if (!later)
                return complete(irp, STATUS_INSUFFICIENT_RESOURCES, 0);
            later->irp = irp;
            IoMarkIrpPending(irp);
            ExInitializeWorkItem(&later->item, ServeLater, later);
            ExQueueWorkItem(&later->item, DelayedWorkQueue);
            return STATUS_PENDING;
        }
    }
    return ServeStore(irp);
}

NTSTATUS ServeStore(PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    PUCHAR buffer = (PUCHAR)irp->AssociatedIrp.SystemBuffer;
    KIRQL old;
    ULONG n;
    NTSTATUS s = STATUS_SUCCESS;
    KeAcquireSpinLock(&g_lock, &old);
    if (stack->MajorFunction == IRP_MJ_WRITE) {
        n = stack->Parameters.Write.Length;
        if (n > sizeof g_store) {
            s = STATUS_INVALID_BUFFER_SIZE;
            n = 0;
        } else {
            if (n)
                RtlCopyMemory(g_store, buffer, n);
            g_stored = n;
        }
    } else {
        n = stack->Parameters.Read.Length < g_stored ? stack->Parameters.Read.Length : g_stored;
        if (g_stored == 0)
            s = STATUS_END_OF_FILE;
        else if (n)
            RtlCopyMemory(buffer, g_store, n);
    }
    KeReleaseSpinLock(&g_lock, old);
    return complete(irp, s, n);
}

NTSTATUS DispatchDeviceControl(PDEVICE_OBJECT, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    switch (stack->Parameters.DeviceIoControl.IoControlCode) {
    case IOCTL_QVSIMTEST_BLOCK:
        return Block(irp, stack);
    case IOCTL_QVSIMTEST_NULL:
        return complete(irp, STATUS_SUCCESS, 0);
    case IOCTL_QVSIMTEST_PEND:
        return Pend(irp);
    case IOCTL_QVSIMTEST_COMPLETE_ONE:
        return CompleteOne(irp);
    case IOCTL_QVSIMTEST_NEXT_BLOCK: {
        if (stack->Parameters.DeviceIoControl.InputBufferLength < sizeof(QvSimTestNextBlock))
            return complete(irp, STATUS_INVALID_PARAMETER, 0);
        KIRQL old;
        KeAcquireSpinLock(&g_lock, &old);
        RtlCopyMemory(&g_nextBlock, irp->AssociatedIrp.SystemBuffer, sizeof g_nextBlock);
        KeReleaseSpinLock(&g_lock, old);
        return complete(irp, STATUS_SUCCESS, 0);
    }
    case IOCTL_QVSIMTEST_COUNTERS: {
        if (stack->Parameters.DeviceIoControl.OutputBufferLength < sizeof(QvSimTestCounters))
            return complete(irp, STATUS_BUFFER_TOO_SMALL, 0);
        QvSimTestCounters c;
        KIRQL old;
        KeAcquireSpinLock(&g_lock, &old);
        c.pended = g_pendedCount;
        KeReleaseSpinLock(&g_lock, old);
        c.cancelRuns = (uint32_t)g_cancelRuns;
        c.creates = (uint32_t)g_creates;
        c.exits = (uint32_t)g_exits;
        c.lastCreate = (uint64_t)g_lastCreate;
        c.lastExit = (uint64_t)g_lastExit;
        c.from32Bit = IoIs32bitProcess(irp) ? 1 : 0;
        c.wedged = (uint32_t)g_wedged;
        c.heldReads = (uint32_t)g_heldReads;
        RtlCopyMemory(irp->AssociatedIrp.SystemBuffer, &c, sizeof c);
        return complete(irp, STATUS_SUCCESS, sizeof c);
    }
    case IOCTL_QVSIMTEST_IMAGE_NAME:
        return ImageName(irp, stack);
    case IOCTL_QVSIMTEST_WEDGE:
        InterlockedIncrement(&g_wedged);
        KeWaitForSingleObject(&g_never, Executive, KernelMode, FALSE, NULL);
        return complete(irp, STATUS_SUCCESS, 0);
    case IOCTL_QVSIMTEST_HOLD:
        KeWaitForSingleObject(&g_letGo, Executive, KernelMode, FALSE, NULL);
        return complete(irp, STATUS_SUCCESS, 0);
    case IOCTL_QVSIMTEST_NEXT_READ:
        if (stack->Parameters.DeviceIoControl.InputBufferLength < sizeof(ULONG))
            return complete(irp, STATUS_INVALID_PARAMETER, 0);
        InterlockedExchange(&g_nextRead, *(PLONG)irp->AssociatedIrp.SystemBuffer);
        return complete(irp, STATUS_SUCCESS, 0);
    case IOCTL_QVSIMTEST_LET_GO:
        KeSetEvent(&g_letGo, IO_NO_INCREMENT, FALSE);
        return complete(irp, STATUS_SUCCESS, 0);
    case IOCTL_QVSIMTEST_PLANT_LEAK:
        if (!ExAllocatePoolWithTag(NonPagedPool, 64, kLeak))
            return complete(irp, STATUS_INSUFFICIENT_RESOURCES, 0);
        return complete(irp, STATUS_SUCCESS, 0);
    default:
        return complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    }
}

VOID Unload(PDRIVER_OBJECT)
{
    if (g_notifying)
        PsSetCreateProcessNotifyRoutine(ProcessNotify, TRUE);
    if (g_blockLinked) {
        UNICODE_STRING link;
        RtlInitUnicodeString(&link, (PCWSTR)kBlockLink);
        IoDeleteSymbolicLink(&link);
        g_blockLinked = false;
    }
    for (int i = 1; i >= 0; --i) {
        UNICODE_STRING link;
        RtlInitUnicodeString(&link, (PCWSTR)kLinkNames[i]);
        IoDeleteSymbolicLink(&link);
        if (g_devices[i])
            IoDeleteDevice(g_devices[i]);
        g_devices[i] = NULL;
    }
}

} // namespace

extern "C" __attribute__((visibility("default"))) NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING)
{
    KeInitializeSpinLock(&g_lock);
    InitializeListHead(&g_pended);
    KeInitializeEvent(&g_never, NotificationEvent, FALSE);
    KeInitializeEvent(&g_letGo, SynchronizationEvent, FALSE);
    driver->MajorFunction[IRP_MJ_CREATE] = DispatchCreateClose;
    driver->MajorFunction[IRP_MJ_CLEANUP] = DispatchCreateClose;
    driver->MajorFunction[IRP_MJ_CLOSE] = DispatchCreateClose;
    driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DispatchDeviceControl;
    driver->MajorFunction[IRP_MJ_READ] = DispatchReadWrite;
    driver->MajorFunction[IRP_MJ_WRITE] = DispatchReadWrite;
    driver->DriverUnload = Unload;
    for (int i = 0; i < 2; ++i) {
        UNICODE_STRING name, link, sddl;
        RtlInitUnicodeString(&name, (PCWSTR)kDeviceNames[i]);
        RtlInitUnicodeString(&link, (PCWSTR)kLinkNames[i]);
        NTSTATUS s;
        if (i == 0) {
            RtlInitUnicodeString(&sddl, (PCWSTR)SDDL_DEVOBJ_SYS_ALL_ADM_ALL);
            s = IoCreateDeviceSecure(driver, 0, &name, FILE_DEVICE_UNKNOWN, 0, FALSE, &sddl, NULL,
                                     &g_devices[i]);
        } else {
            s = IoCreateDevice(driver, 0, &name, FILE_DEVICE_UNKNOWN, 0, FALSE, &g_devices[i]);
        }
        if (NT_SUCCESS(s)) {
            s = IoCreateSymbolicLink(&link, &name);
            if (!NT_SUCCESS(s)) {
                IoDeleteDevice(g_devices[i]);
                g_devices[i] = NULL;
            }
        }
        if (!NT_SUCCESS(s)) {
            Unload(driver);
            return s;
        }
        g_devices[i]->Flags |= DO_BUFFERED_IO;
        g_devices[i]->Flags &= ~DO_DEVICE_INITIALIZING;
    }
    // The base driver's control name, when no base driver took it.
    UNICODE_STRING blockLink, blockDevice;
    RtlInitUnicodeString(&blockLink, (PCWSTR)kBlockLink);
    RtlInitUnicodeString(&blockDevice, (PCWSTR)kDeviceNames[0]);
    g_blockLinked = NT_SUCCESS(IoCreateSymbolicLink(&blockLink, &blockDevice));
    g_notifying = NT_SUCCESS(PsSetCreateProcessNotifyRoutine(ProcessNotify, FALSE));
    DbgPrint("qvsimtest: loaded\n");
    return STATUS_SUCCESS;
}
