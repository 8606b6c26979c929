// Completion of a request a driver ends itself, and forwarding one down to
// wait for its answer.
#pragma once

#include "nt/kernel.h"

// Sets the request's status and information, completes it (no priority
// boost) and returns the status, for `return ZarvoWinCompleteRequest(...)`
// from a dispatch routine. The request must not be touched afterwards.
NTSTATUS ZarvoWinCompleteRequest(IRP *request, NTSTATUS status, ULONG_PTR information);

// Sends the IRP down from its current location to the device and waits for
// it; the IRP stays with the caller (its status says how it went). Returns
// the IRP's status when the call pended, else the call's result.
// PASSIVE_LEVEL.
NTSTATUS ZarvoWinForwardIrpSync(DEVICE_OBJECT *device, IRP *irp);
