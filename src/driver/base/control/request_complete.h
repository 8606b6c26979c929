// Completion of a request a driver ends itself.
#pragma once

#include "nt/kernel.h"

// Sets the request's status and information, completes it (no priority
// boost) and returns the status, for `return ZarvoWinCompleteRequest(...)`
// from a dispatch routine. The request must not be touched afterwards.
NTSTATUS ZarvoWinCompleteRequest(IRP *request, NTSTATUS status, ULONG_PTR information);
