// IRPs: allocation, sending down a stack, completion back up it, the request
// builders and cancellation.
//
// Each IRP is preceded in its allocation by an IrpHeader, the I/O manager's
// record of where the IRP came from and what it owns. Completion follows the
// stack locations upwards from the current one: each location's completion
// routine (set by the driver above it) runs when its condition holds; a
// routine returning STATUS_MORE_PROCESSING_REQUIRED takes the IRP back and
// stops the walk. What happens at the top depends on the origin: requests the
// builders made copy out their buffered data, report to their status block
// and event, and are freed; the I/O manager's own requests wake their issuer.
#include <climits>
#include <new>

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "current.h"
#include "iomgr_private.h"

namespace qv::io
{

namespace
{

// One lock serves the cancellation of all IRPs. Static storage starts it at zero, the free state
// of a spin lock.
KSPIN_LOCK cancelLock;

// Header, IRP and stack locations share one pool block, so a single free releases them together.
SIZE_T irp_allocation_size(CCHAR stackSize)
{
    return sizeof(IrpHeader) + IoSizeOfIrp(stackSize);
}

// Leaves the IRP positioned one past its last location, so that the first IoCallDriver steps into
// it. With a stackSize of 3, CurrentLocation is 4 and the pointer is at index 3; the first call
// moves them to 3 and index 2. The header in front is not touched.
void initialize_irp(PIRP irp, CCHAR stackSize)
{
    RtlZeroMemory(irp, IoSizeOfIrp(stackSize));
    irp->Type = IO_TYPE_IRP;
    irp->Size = IoSizeOfIrp(stackSize);
    irp->StackCount = stackSize;
    irp->CurrentLocation = static_cast<CHAR>(stackSize + 1);
    irp->Tail.Overlay.CurrentStackLocation = IoGetFirstIrpStackLocationAddress(irp) + stackSize;
    InitializeListHead(&irp->ThreadListEntry);
}

// Frees what the header records rather than what the IRP points to, since a driver may have put
// its own MDL or buffer in the IRP. The IRP's pointers are cleared only where they still name the
// owned ones, and the header's fields are cleared so that a second call finds nothing to free.
void release_owned(IrpHeader *h, PIRP irp)
{
    if (h->OwnedMdl != NULL) {
        PMDL mdl = h->OwnedMdl;
        h->OwnedMdl = NULL;
        if (irp->MdlAddress == mdl)
            irp->MdlAddress = NULL;
        // An MDL whose pages could not be locked is owned as well, when set_buffers gives up
        // halfway, and must not be unlocked.
        if (mdl->MdlFlags & MDL_PAGES_LOCKED)
            MmUnlockPages(mdl);
        IoFreeMdl(mdl);
    }
    if (h->OwnedBuffer != NULL) {
        if (irp->AssociatedIrp.SystemBuffer == h->OwnedBuffer)
            irp->AssociatedIrp.SystemBuffer = NULL;
        ExFreePoolWithTag(h->OwnedBuffer, kSystemBufferTag);
        h->OwnedBuffer = NULL;
    }
}

// The top of the stack is reached: finish the request by its origin.
void finish_at_top(PIRP irp)
{
    IrpHeader *h = irp_header(irp);
    switch (h->Origin) {
    case IrpOrigin::Allocated:
        QvkBugCheck(
            DRIVER_VERIFIER_IOMANAGER_VIOLATION,
            "IRP from IoAllocateIrp completed past its first stack location (no completion routine kept it)",
            (ULONG_PTR)irp, 0, 0, 0);
    case IrpOrigin::Synchronous:
    case IrpOrigin::Asynchronous:
        // NT_ERROR is true only for error codes, so a warning such as STATUS_BUFFER_OVERFLOW still
        // delivers its partial data. The driver's Information is limited to the caller's buffer:
        // 600 reported against a length of 512 copies 512 bytes.
        if (h->CopyBackTo != NULL && !NT_ERROR(irp->IoStatus.Status)) {
            ULONG_PTR n = irp->IoStatus.Information;
            if (n > h->CopyBackLength)
                n = h->CopyBackLength;
            RtlCopyMemory(h->CopyBackTo, irp->AssociatedIrp.SystemBuffer, n);
        }
        // The data and the status block must be in place before the event is set: the issuer may
        // read them at once when it wakes, and may then leave the stack frame that holds them.
        if (irp->UserIosb != NULL)
            *irp->UserIosb = irp->IoStatus;
        if (irp->UserEvent != NULL)
            KeSetEvent(irp->UserEvent, IO_NO_INCREMENT, FALSE);
        IoFreeIrp(irp);
        return;
    case IrpOrigin::Kernel:
        // Runs before the request is marked done, so the issuer is still waiting and the IRP is
        // still valid for the callback.
        if (h->AtTop != NULL)
            h->AtTop(irp, h->AtTopContext);
        // Lets IofCompleteRequest recognise a second completion and tells IoReuseIrp that the
        // event may need clearing.
        h->Done = true;
        if (h->QuickDone) {
            // The issuer is woken without the dispatcher's lock, so that it
            // does not wake only to wait for the lock this thread still
            // holds; a wake-up is a system call only when it sleeps. Once
            // the word says done the IRP may be freed: the wake-up names
            // its address and nothing more.
            uint32_t was = __atomic_exchange_n(&h->DoneWord, 1u, __ATOMIC_ACQ_REL);
            // The old value tells what the issuer was doing: 2 means it sleeps in wait_at_top, 3
            // means it left through leave_to_top and Ended finishes the request in its place. At 0
            // nothing more is needed, because the issuer will find the 1 when it looks.
            if (was == 2)
                syscall(SYS_futex, &h->DoneWord, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
            else if (was == 3)
                h->Ended(irp, h->AtTopContext);
            return;
        }
        KeSetEvent(&h->DoneEvent, IO_NO_INCREMENT, FALSE);
        return;
    }
}

// Fills the buffers of a builder request for the device's transfer method.
bool set_buffers(PIRP irp, IrpHeader *h, ULONG method, PVOID input, ULONG inputLength, PVOID output,
                 ULONG outputLength)
{
    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
    switch (method) {
    case METHOD_BUFFERED: {
        // One buffer carries both directions, so it takes the larger length. With 16 bytes in and
        // 64 out it has 64 bytes: 16 are copied and the other 48 zeroed, so old pool contents
        // there cannot reach the caller through the copy back.
        ULONG size = inputLength > outputLength ? inputLength : outputLength;
        if (size != 0) {
            PVOID buffer = ExAllocatePoolWithTag(NonPagedPoolNx, size, kSystemBufferTag);
            if (buffer == NULL)
                return false;
            if (input != NULL && inputLength != 0)
                RtlCopyMemory(buffer, input, inputLength);
            if (size > inputLength)
                RtlZeroMemory(static_cast<char *>(buffer) + inputLength, size - inputLength);
            irp->AssociatedIrp.SystemBuffer = buffer;
            // Recorded in the header so that IoFreeIrp releases it, whether the request completes
            // or its building fails later.
            h->OwnedBuffer = buffer;
            irp->Flags |= IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER;
            if (output != NULL && outputLength != 0) {
                h->CopyBackTo = output;
                h->CopyBackLength = outputLength;
                irp->Flags |= IRP_INPUT_OPERATION;
            }
        }
        irp->UserBuffer = output;
        break;
    }
    case METHOD_IN_DIRECT:
    case METHOD_OUT_DIRECT:
        // In the direct methods only the input is copied to a system buffer; the output buffer is
        // described by an MDL and needs no copy back.
        if (input != NULL && inputLength != 0) {
            PVOID buffer = ExAllocatePoolWithTag(NonPagedPoolNx, inputLength, kSystemBufferTag);
            if (buffer == NULL)
                return false;
            RtlCopyMemory(buffer, input, inputLength);
            irp->AssociatedIrp.SystemBuffer = buffer;
            h->OwnedBuffer = buffer;
            irp->Flags |= IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER;
        }
        if (output != NULL && outputLength != 0) {
            PMDL mdl = IoAllocateMdl(output, outputLength, FALSE, FALSE, irp);
            if (mdl == NULL)
                return false;
            // Handed to the header before the pages are locked, so a failed lock leaves the MDL
            // for the caller's IoFreeIrp to release.
            h->OwnedMdl = mdl;
            // The access is named from the driver's side. For METHOD_IN_DIRECT it reads the
            // caller's second buffer, for METHOD_OUT_DIRECT it writes to it.
            if (!NT_SUCCESS(MmProbeAndLockPages(mdl, KernelMode,
                                                method == METHOD_IN_DIRECT ? IoReadAccess : IoWriteAccess)))
                return false;
        }
        irp->UserBuffer = output;
        break;
    default: // METHOD_NEITHER
        // The driver gets the caller's own pointers; nothing is copied, locked or owned by the
        // IRP.
        stack->Parameters.DeviceIoControl.Type3InputBuffer = input;
        irp->UserBuffer = output;
        break;
    }
    return true;
}

// Common part of the two FSD builders. Only reads and writes use the buffer, length and offset;
// other major functions get a bare request. The stack is sized for the given device, so the IRP
// must be sent to that device or to one that needs no more locations.
PIRP build_fsd(ULONG major, PDEVICE_OBJECT device, PVOID buffer, ULONG length, PLARGE_INTEGER offset,
               PIO_STATUS_BLOCK iosb, IrpOrigin origin)
{
    PIRP irp = allocate_irp(device->StackSize, origin);
    if (irp == NULL)
        return NULL;
    IrpHeader *h = irp_header(irp);
    irp->UserIosb = iosb;
    irp->RequestorMode = KernelMode;
    irp->Tail.Overlay.Thread = PsGetCurrentThread();
    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
    stack->MajorFunction = static_cast<UCHAR>(major);
    if (major == IRP_MJ_READ || major == IRP_MJ_WRITE) {
        // Buffered I/O wins when a device has both flags. With neither flag, the driver has only
        // UserBuffer to work with. A zero length allocates nothing.
        if (device->Flags & DO_BUFFERED_IO) {
            if (length != 0) {
                PVOID system = ExAllocatePoolWithTag(NonPagedPoolNx, length, kSystemBufferTag);
                if (system == NULL) {
                    IoFreeIrp(irp);
                    return NULL;
                }
                // Write data is copied now, so later changes to the caller's buffer do not reach
                // the driver through the system buffer. A read starts zeroed and is copied back by
                // finish_at_top.
                if (major == IRP_MJ_WRITE)
                    RtlCopyMemory(system, buffer, length);
                else {
                    RtlZeroMemory(system, length);
                    h->CopyBackTo = buffer;
                    h->CopyBackLength = length;
                    irp->Flags |= IRP_INPUT_OPERATION;
                }
                irp->AssociatedIrp.SystemBuffer = system;
                h->OwnedBuffer = system;
                irp->Flags |= IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER;
            }
        } else if (device->Flags & DO_DIRECT_IO) {
            if (length != 0) {
                PMDL mdl = IoAllocateMdl(buffer, length, FALSE, FALSE, irp);
                if (mdl == NULL) {
                    IoFreeIrp(irp);
                    return NULL;
                }
                h->OwnedMdl = mdl;
                MmProbeAndLockPages(mdl, KernelMode, major == IRP_MJ_READ ? IoWriteAccess : IoReadAccess);
            }
        }
        irp->UserBuffer = buffer;
        if (major == IRP_MJ_READ) {
            stack->Parameters.Read.Length = length;
            if (offset != NULL)
                stack->Parameters.Read.ByteOffset = *offset;
        } else {
            stack->Parameters.Write.Length = length;
            if (offset != NULL)
                stack->Parameters.Write.ByteOffset = *offset;
        }
    }
    return irp;
}

} // namespace

// Returns NULL for a stack size below 1 as well as for lack of memory. The header is
// value-initialised, so before Magic and Origin are set it owns nothing and is not done.
PIRP allocate_irp(CCHAR stackSize, IrpOrigin origin)
{
    if (stackSize < 1)
        return NULL;
    void *memory = ExAllocatePoolWithTag(NonPagedPoolNx, irp_allocation_size(stackSize), kIrpTag);
    if (memory == NULL)
        return NULL;
    auto *h = ::new (memory) IrpHeader{};
    h->Magic = kIrpMagic;
    h->Origin = origin;
    // A notification event stays signalled, so a request that completes before its issuer starts
    // to wait is not missed.
    KeInitializeEvent(&h->DoneEvent, NotificationEvent, FALSE);
    InitializeListHead(&h->ProcessLink);
    PIRP irp = reinterpret_cast<PIRP>(h + 1);
    initialize_irp(irp, stackSize);
    return irp;
}

// Waits for an IRP that has QuickDone set; without it finish_at_top never changes DoneWord and the
// wait would not end. The IRQL is checked before looking at the word, so a call at too high a
// level is caught even when the request has already completed.
void wait_at_top(PIRP irp)
{
    IrpHeader *h = irp_header(irp);
    if (qvk::current_irql() >= DISPATCH_LEVEL)
        QvkBugCheck(IRQL_NOT_LESS_OR_EQUAL, "wait at DISPATCH_LEVEL with a non-zero timeout", (ULONG_PTR)irp,
                    qvk::current_irql(), 1, 0);
    // Moves the word from 0 to 2 to announce a sleeper. If completion came first, the exchange
    // fails with 1 and there is nothing to wait for.
    uint32_t seen = 0;
    if (!__atomic_compare_exchange_n(&h->DoneWord, &seen, 2u, false, __ATOMIC_ACQUIRE, __ATOMIC_ACQUIRE) &&
        seen == 1)
        return;
    // The futex call sleeps only while the word is still 2, so a completion between the load and
    // the call is not lost. The loop covers wake-ups that come for no reason.
    while (__atomic_load_n(&h->DoneWord, __ATOMIC_ACQUIRE) == 2)
        syscall(SYS_futex, &h->DoneWord, FUTEX_WAIT_PRIVATE, 2u, nullptr, nullptr, 0);
}

// Lets the issuer go without waiting. True means completion will call Ended, which from then on is
// in charge of the IRP; false means the request was already done and the issuer must finish it
// itself. The exchange makes sure that only one side does so.
bool leave_to_top(PIRP irp)
{
    IrpHeader *h = irp_header(irp);
    uint32_t seen = 0;
    return __atomic_compare_exchange_n(&h->DoneWord, &seen, 3u, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
}

// For IRPs of Kernel origin without QuickDone: the other cases free the IRP at the top or leave
// DoneEvent unset. The value returned by the dispatch routine is ignored, as it may be
// STATUS_PENDING; the final status is read from the IRP, which the caller still has to free.
NTSTATUS call_and_wait(PDEVICE_OBJECT device, PIRP irp)
{
    IrpHeader *h = irp_header(irp);
    IoCallDriver(device, irp);
    KeWaitForSingleObject(&h->DoneEvent, Executive, KernelMode, FALSE, NULL);
    return irp->IoStatus.Status;
}

} // namespace qv::io

using namespace qv::io;

// The Allocated origin obliges the driver to keep the IRP from reaching the top: one of its
// completion routines must return STATUS_MORE_PROCESSING_REQUIRED.
PIRP IoAllocateIrp(CCHAR StackSize, BOOLEAN ChargeQuota)
{
    UNREFERENCED_PARAMETER(ChargeQuota);
    return allocate_irp(StackSize, IrpOrigin::Allocated);
}

VOID IoFreeIrp(PIRP Irp)
{
    IrpHeader *h = irp_header(Irp);
    // A cancel routine left in place means some driver still expects to handle the IRP, and a
    // later cancel would run it on freed memory.
    if (Irp->CancelRoutine != NULL)
        QvkBugCheck(DRIVER_VERIFIER_IOMANAGER_VIOLATION, "IRP freed with a cancel routine set",
                    (ULONG_PTR)Irp, 0, 0, 0);
    release_owned(h, Irp);
    h->Magic = 0;
    h->~IrpHeader();
    ExFreePoolWithTag(h, kIrpTag);
}

VOID IoReuseIrp(PIRP Irp, NTSTATUS Iostatus)
{
    IrpHeader *h = irp_header(Irp);
    if (Irp->CancelRoutine != NULL)
        QvkBugCheck(DRIVER_VERIFIER_IOMANAGER_VIOLATION, "IRP reused with a cancel routine set",
                    (ULONG_PTR)Irp, 0, 0, 0);
    // Saved because the initialisation below zeroes the IRP together with its stack locations. The
    // header is kept, so the origin stays the same.
    UCHAR allocationFlags = Irp->AllocationFlags;
    CCHAR stackSize = Irp->StackCount;
    initialize_irp(Irp, stackSize);
    Irp->AllocationFlags = allocationFlags;
    Irp->IoStatus.Status = Iostatus;
    // DoneEvent is signalled only with Done set: an IRP that never reached
    // the top leaves the dispatcher alone.
    if (h->Done)
        KeClearEvent(&h->DoneEvent);
    h->Done = false;
}

NTSTATUS IofCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    if (qvk::current_irql() > DISPATCH_LEVEL)
        QvkBugCheck(IRQL_NOT_LESS_OR_EQUAL, "IoCallDriver above DISPATCH_LEVEL", (ULONG_PTR)Irp, 0, 0, 0);
    // Each call uses up one location. With a StackCount of 2, CurrentLocation goes 3, 2, 1, and a
    // third call reaches 0 and stops the system before the pointer can leave the array.
    Irp->CurrentLocation--;
    if (Irp->CurrentLocation <= 0)
        QvkBugCheck(NO_MORE_IRP_STACK_LOCATIONS, "IoCallDriver with no stack location left", (ULONG_PTR)Irp,
                    0, 0, 0);
    Irp->Tail.Overlay.CurrentStackLocation--;
    PIO_STACK_LOCATION stack = Irp->Tail.Overlay.CurrentStackLocation;
    // Remembered for later: completion passes it to the routine this device's driver sets for the
    // one below, and IoCancelIrp passes it to the cancel routine.
    stack->DeviceObject = DeviceObject;
    PDRIVER_OBJECT driver = DeviceObject->DriverObject;
    // The driver may complete the request before returning, and the IRP may then be gone, so
    // nothing reads it after this call.
    return driver->MajorFunction[stack->MajorFunction](DeviceObject, Irp);
}

VOID IofCompleteRequest(PIRP Irp, CCHAR PriorityBoost)
{
    UNREFERENCED_PARAMETER(PriorityBoost);
    IrpHeader *h = irp_header(Irp);
    // At StackCount + 1 no driver holds the IRP any more: it was completed already.
    if (Irp->CurrentLocation >= Irp->StackCount + 1 || h->Done)
        QvkBugCheck(MULTIPLE_IRP_COMPLETE_REQUESTS, "IRP completed twice", (ULONG_PTR)Irp, 0, 0, 0);
    if (Irp->CancelRoutine != NULL)
        QvkBugCheck(CANCEL_STATE_IN_COMPLETED_IRP, "IRP completed with its cancel routine still set",
                    (ULONG_PTR)Irp, (ULONG_PTR)Irp->CancelRoutine, 0, 0);
    if (Irp->IoStatus.Status == STATUS_PENDING)
        QvkBugCheck(DRIVER_VERIFIER_IOMANAGER_VIOLATION, "IRP completed with STATUS_PENDING", (ULONG_PTR)Irp,
                    0, 0, 0);
    PIO_STACK_LOCATION top = IoGetFirstIrpStackLocationAddress(Irp) + Irp->StackCount;
    for (PIO_STACK_LOCATION stack = Irp->Tail.Overlay.CurrentStackLocation; stack < top; stack++) {
        // Moves up before the routine runs, because a routine is stored in the location below that
        // of the driver that set it. With a StackCount of 2 and the lower driver completing,
        // CurrentLocation becomes 2 and the routine from location 1 runs with the device of
        // location 2; the next step gives 3 and a NULL device.
        Irp->CurrentLocation++;
        Irp->Tail.Overlay.CurrentStackLocation++;
        Irp->PendingReturned = (stack->Control & SL_PENDING_RETURNED) != 0;
        // Read again on each pass, since a completion routine may have changed the status for the
        // drivers above.
        NTSTATUS status = Irp->IoStatus.Status;
        bool invoke = stack->CompletionRoutine != NULL &&
                      ((NT_SUCCESS(status) && (stack->Control & SL_INVOKE_ON_SUCCESS)) ||
                       (!NT_SUCCESS(status) && (stack->Control & SL_INVOKE_ON_ERROR)) ||
                       (Irp->Cancel && (stack->Control & SL_INVOKE_ON_CANCEL)));
        // Taken out first because the location is wiped before the routine is called.
        PIO_COMPLETION_ROUTINE routine = stack->CompletionRoutine;
        PVOID context = stack->Context;
        // The finished location's completion machinery is cleared, so a
        // location set up again starts clean; its parameters stay for drivers
        // that look at what the lower driver did with them.
        stack->Control = 0;
        stack->CompletionRoutine = NULL;
        stack->Context = NULL;
        if (invoke) {
            // Past the last location there is none that belongs to the routine's owner, so there
            // is no device to read.
            PDEVICE_OBJECT device = Irp->CurrentLocation == Irp->StackCount + 1
                                        ? NULL
                                        : Irp->Tail.Overlay.CurrentStackLocation->DeviceObject;
            // The routine may have freed the IRP already, so it must not be touched after this
            // answer. If the owner completes it again, the walk goes on from the location reached
            // here.
            if (routine(device, Irp, context) == STATUS_MORE_PROCESSING_REQUIRED)
                return;
        } else if (Irp->PendingReturned && Irp->CurrentLocation <= Irp->StackCount) {
            // Without a routine to do it, the pending mark is carried up to the next location; a
            // routine that runs must call IoMarkIrpPending itself. The bound above keeps the mark
            // from being written past the last location.
            IoMarkIrpPending(Irp);
        }
    }
    finish_at_top(Irp);
}

// The finished request frees itself at the top, so the caller must not free it after sending it
// and learns the result from the event and the status block. Both must stay valid until then.
PIRP IoBuildDeviceIoControlRequest(ULONG IoControlCode, PDEVICE_OBJECT DeviceObject, PVOID InputBuffer,
                                   ULONG InputBufferLength, PVOID OutputBuffer, ULONG OutputBufferLength,
                                   BOOLEAN InternalDeviceIoControl, PKEVENT Event,
                                   PIO_STATUS_BLOCK IoStatusBlock)
{
    PIRP irp = allocate_irp(DeviceObject->StackSize, IrpOrigin::Synchronous);
    if (irp == NULL)
        return NULL;
    IrpHeader *h = irp_header(irp);
    irp->UserIosb = IoStatusBlock;
    irp->UserEvent = Event;
    irp->RequestorMode = KernelMode;
    irp->Tail.Overlay.Thread = PsGetCurrentThread();
    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
    stack->MajorFunction = InternalDeviceIoControl ? IRP_MJ_INTERNAL_DEVICE_CONTROL : IRP_MJ_DEVICE_CONTROL;
    stack->Parameters.DeviceIoControl.IoControlCode = IoControlCode;
    stack->Parameters.DeviceIoControl.InputBufferLength = InputBufferLength;
    stack->Parameters.DeviceIoControl.OutputBufferLength = OutputBufferLength;
    if (!set_buffers(irp, h, METHOD_FROM_CTL_CODE(IoControlCode), InputBuffer, InputBufferLength,
                     OutputBuffer, OutputBufferLength)) {
        // Also releases whatever set_buffers had already handed to the header before it failed.
        IoFreeIrp(irp);
        return NULL;
    }
    return irp;
}

PIRP IoBuildSynchronousFsdRequest(ULONG MajorFunction, PDEVICE_OBJECT DeviceObject, PVOID Buffer,
                                  ULONG Length, PLARGE_INTEGER StartingOffset, PKEVENT Event,
                                  PIO_STATUS_BLOCK IoStatusBlock)
{
    PIRP irp = build_fsd(MajorFunction, DeviceObject, Buffer, Length, StartingOffset, IoStatusBlock,
                         IrpOrigin::Synchronous);
    if (irp != NULL)
        irp->UserEvent = Event;
    return irp;
}

// Takes no event, so UserEvent stays NULL and completion signals nothing. Otherwise finish_at_top
// treats the request like a synchronous one and frees it.
PIRP IoBuildAsynchronousFsdRequest(ULONG MajorFunction, PDEVICE_OBJECT DeviceObject, PVOID Buffer,
                                   ULONG Length, PLARGE_INTEGER StartingOffset,
                                   PIO_STATUS_BLOCK IoStatusBlock)
{
    return build_fsd(MajorFunction, DeviceObject, Buffer, Length, StartingOffset, IoStatusBlock,
                     IrpOrigin::Asynchronous);
}

// Returns TRUE only if a cancel routine was found and called. FALSE leaves the IRP with its
// driver, but the Cancel mark stays set for the driver to see and for completion routines
// registered with SL_INVOKE_ON_CANCEL.
BOOLEAN IoCancelIrp(PIRP Irp)
{
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    Irp->Cancel = TRUE;
    // Taking the routine out of the IRP decides who handles the cancel: a second caller finds
    // NULL, so the routine runs once.
    PDRIVER_CANCEL routine = IoSetCancelRoutine(Irp, NULL);
    if (routine == NULL) {
        IoReleaseCancelSpinLock(irql);
        return FALSE;
    }
    if (Irp->CurrentLocation > Irp->StackCount + 1)
        QvkBugCheck(CANCEL_STATE_IN_COMPLETED_IRP, "cancel routine set on a completed IRP", (ULONG_PTR)Irp,
                    (ULONG_PTR)routine, 0, 0);
    // The routine is entered with the cancel lock still held and must release it with this saved
    // IRQL; it is not released here.
    Irp->CancelIrql = irql;
    routine(IoGetCurrentIrpStackLocation(Irp)->DeviceObject, Irp);
    return TRUE;
}

VOID IoAcquireCancelSpinLock(PKIRQL Irql)
{
    KeAcquireSpinLock(&cancelLock, Irql);
}

VOID IoReleaseCancelSpinLock(KIRQL Irql)
{
    KeReleaseSpinLock(&cancelLock, Irql);
}
