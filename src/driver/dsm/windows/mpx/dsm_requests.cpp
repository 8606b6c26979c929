// The request entries of the registration block while this driver routes
// no request: MPIO is told every request fails, and errors are never retried.
#include "dsm_callbacks.h"

// Turns down whatever MPIO asks, writing only the outputs the caller supplied. The entries that
// end a request share one refusal, which fills in the IRP before it signals the event, since a
// waiter may read the IRP as soon as the event is set. Path selection, categorisation, error and
// completion entries answer through return values and output pointers.
static NTSTATUS Refuse(PIRP irp, PKEVENT event)
{
    if (irp != nullptr) {
        irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
        irp->IoStatus.Information = 0;
    }
    if (event != nullptr)
        KeSetEvent(event, IO_NO_INCREMENT, FALSE);
    return STATUS_NOT_SUPPORTED;
}

NTSTATUS ZxDsmSrbDeviceControl(PVOID, PDSM_IDS, PIRP irp, PSCSI_REQUEST_BLOCK srb, PKEVENT event)
{
    // Set before Refuse, whose event may release the waiter.
    if (srb != nullptr)
        srb->SrbStatus = SRB_STATUS_INVALID_REQUEST;
    return Refuse(irp, event);
}

NTSTATUS ZxDsmBroadcastSrb(PVOID, PDSM_IDS, PIRP irp, PSCSI_REQUEST_BLOCK srb, PKEVENT event)
{
    if (srb != nullptr)
        srb->SrbStatus = SRB_STATUS_INVALID_REQUEST;
    return Refuse(irp, event);
}

PVOID ZxDsmLBGetPath(PVOID, PSCSI_REQUEST_BLOCK, PDSM_IDS, PVOID, NTSTATUS *status)
{
    if (status != nullptr)
        *status = STATUS_NOT_SUPPORTED;
    return nullptr;
}

ULONG ZxDsmInterpretError(PVOID, PVOID, PSCSI_REQUEST_BLOCK, NTSTATUS *, PBOOLEAN retry, PULONG)
{
    if (retry != nullptr)
        *retry = FALSE;
    return 0;
}

VOID ZxDsmSetCompletion(PVOID, PVOID, PIRP, PSCSI_REQUEST_BLOCK, PDSM_COMPLETION_INFO completion)
{
    // A null routine leaves MPIO nothing of this driver's to call on completion.
    if (completion != nullptr) {
        completion->DsmCompletionRoutine = nullptr;
        completion->DsmContext = nullptr;
    }
}

ULONG ZxDsmCategorizeRequest(PVOID, PDSM_IDS, PIRP, PSCSI_REQUEST_BLOCK, PVOID, PVOID *pathId,
                             NTSTATUS *status)
{
    if (pathId != nullptr)
        *pathId = nullptr;
    if (status != nullptr)
        *status = STATUS_NOT_SUPPORTED;
    return DSM_ERROR;
}
