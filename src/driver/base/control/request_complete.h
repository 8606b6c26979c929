// Completion of a request a driver ends itself, and forwarding one down to
// wait for its answer, also for a caller who may go meanwhile.
#pragma once

#include "nt/kernel.h"
#include "nt/srb.h"

// Sets the request's status and information, completes it (no priority
// boost) and returns the status, for `return ZarvoWinCompleteRequest(...)`
// from a dispatch routine. The request must not be touched afterwards.
NTSTATUS ZarvoWinCompleteRequest(IRP *request, NTSTATUS status, ULONG_PTR information);

// Sends the IRP down from its current location to the device and waits for
// it; the IRP stays with the caller (its status says how it went). Returns
// the IRP's status when the call pended, else the call's result.
// PASSIVE_LEVEL.
NTSTATUS ZarvoWinForwardIrpSync(DEVICE_OBJECT *device, IRP *irp);

// Asks the port below `device` to abort an SRB it has started or holds (a
// cancel reaches only those it still holds); returns once the abort itself
// has completed, which it does at once. PASSIVE_LEVEL.
void ZarvoWinAbortSrb(DEVICE_OBJECT *device, SCSI_REQUEST_BLOCK *victim);

// ZarvoWinForwardIrpSync for an IRP sent for the calling thread's caller
// alone (requester.h): when that caller goes while the IRP is below, the IRP
// is cancelled and its SRB (EXECUTE_SCSI) aborted, and the wait goes on only
// for the completion this brings, or the SRB's own time-out at the latest.
// The command is then cut short (OxsRequesterEnded). PASSIVE_LEVEL.
NTSTATUS ZarvoWinForwardIrpForCaller(DEVICE_OBJECT *device, IRP *irp);
