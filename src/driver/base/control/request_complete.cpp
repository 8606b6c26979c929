/*
 * Ends IRPs and sends them down the stack synchronously. The forwarding functions and the abort
 * share one pattern: an event in the sender's stack frame, SignalCompletion to set it, and a
 * kernel-mode wait if the lower driver pends. The variant bound to a caller waits on a second
 * event as well, set when that caller goes, and then cancels the IRP and aborts its SRB before
 * waiting for the completion.
 */
#include "request_complete.h"

#include <cstring>

#include "nt/srb.h"

#include "requester.h"

NTSTATUS ZarvoWinCompleteRequest(IRP *request, NTSTATUS status, ULONG_PTR information)
{
    request->IoStatus.Status = status;
    request->IoStatus.Information = information;
    IoCompleteRequest(request, IO_NO_INCREMENT);
    return status;
}

static NTSTATUS SignalCompletion(DEVICE_OBJECT *, IRP *, PVOID context)
{
    KeSetEvent(static_cast<KEVENT *>(context), IO_NO_INCREMENT, FALSE);
    // Stops completion processing here, so the IRP stays with its sender, who can still read its
    // status or free it after the wait.
    return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS ZarvoWinForwardIrpSync(DEVICE_OBJECT *device, IRP *irp)
{
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, SignalCompletion, &done, TRUE, TRUE, TRUE);
    NTSTATUS status = IoCallDriver(device, irp);
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
        status = irp->IoStatus.Status;
    }
    return status;
}

static void CallerGone(void *gone)
{
    KeSetEvent(static_cast<KEVENT *>(gone), IO_NO_INCREMENT, FALSE);
}

void ZarvoWinAbortSrb(DEVICE_OBJECT *device, SCSI_REQUEST_BLOCK *victim)
{
    IRP *request = IoAllocateIrp(device->StackSize, FALSE);
    if (request == nullptr)
        return;
    SCSI_REQUEST_BLOCK abort;
    std::memset(&abort, 0, sizeof abort);
    abort.Length = sizeof abort;
    abort.Function = SRB_FUNCTION_ABORT_COMMAND;
    abort.PathId = victim->PathId;
    abort.TargetId = victim->TargetId;
    abort.Lun = victim->Lun;
    abort.NextSrb = victim;
    abort.OriginalRequest = request;
    // A freshly allocated IRP has no current stack location to copy, so the next one is filled in
    // directly.
    IO_STACK_LOCATION *next = IoGetNextIrpStackLocation(request);
    next->MajorFunction = IRP_MJ_SCSI;
    next->Parameters.Scsi.Srb = &abort;
    KEVENT aborted;
    KeInitializeEvent(&aborted, NotificationEvent, FALSE);
    IoSetCompletionRoutine(request, SignalCompletion, &aborted, TRUE, TRUE, TRUE);
    // The SRB and the event live in this stack frame, so the function must not return before the
    // abort has completed.
    if (IoCallDriver(device, request) == STATUS_PENDING)
        KeWaitForSingleObject(&aborted, Executive, KernelMode, FALSE, nullptr);
    IoFreeIrp(request);
}

NTSTATUS ZarvoWinForwardIrpForCaller(DEVICE_OBJECT *device, IRP *irp)
{
    // Taken before the IRP goes: below, the stack is the lower driver's.
    IO_STACK_LOCATION *location = IoGetCurrentIrpStackLocation(irp);
    SCSI_REQUEST_BLOCK *srb =
        location->MajorFunction == IRP_MJ_SCSI ? location->Parameters.Scsi.Srb : nullptr;
    if (srb != nullptr && srb->Function != SRB_FUNCTION_EXECUTE_SCSI)
        srb = nullptr;
    KEVENT done, gone;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    KeInitializeEvent(&gone, NotificationEvent, FALSE);
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, SignalCompletion, &done, TRUE, TRUE, TRUE);
    OxsCallerWait caller;
    // If the wait cannot begin, gone is set by hand, so a pending IRP is cut at once instead of
    // being waited out.
    if (!OxsCallerWaitBegin(&caller, CallerGone, &gone))
        KeSetEvent(&gone, IO_NO_INCREMENT, FALSE);
    NTSTATUS status = IoCallDriver(device, irp);
    bool cut = false;
    if (status == STATUS_PENDING) {
        PVOID objects[2] = {&done, &gone};
        cut = KeWaitForMultipleObjects(2, objects, WaitAny, Executive, KernelMode, FALSE, nullptr, nullptr) ==
              STATUS_WAIT_0 + 1;
        if (cut) {
            IoCancelIrp(irp);
            if (srb != nullptr)
                ZarvoWinAbortSrb(device, srb);
            // A cut request is still waited for: until it completes, the lower driver owns the IRP
            // and SignalCompletion has yet to set done in this frame.
            KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
        }
        status = irp->IoStatus.Status;
    }
    // cut stays false when the IRP completed without pending, even if gone was already set.
    OxsCallerWaitEnd(&caller, cut);
    return status;
}
