// Request helpers of the Windows layer that the request path relies on:
// failing a request with a product status, releasing a frozen device queue,
// and recognising a background WRITE USING TOKEN (with the validation of SCSI
// pass-through requests it needs).
#pragma once

#include <cstdint>

#include "nt/kernel.h"

#include "oxs_status.h"

// Sets the failure of a product status in a request (and its SRB) without
// completing it: STATUS_DEVICE_NOT_CONNECTED for OXS_STATUS_NOT_FOUND (the
// device is gone), STATUS_IO_DEVICE_ERROR for IRP_MJ_SCSI requests (NOT READY
// sense 04/03 when the SRB has room for 17 sense bytes, else SRB status
// internal error), else STATUS_DEVICE_NOT_READY. Information becomes 0.
// Returns the status set. Any level up to DISPATCH_LEVEL.
NTSTATUS ZarvoWinFailIrpEx(IRP *request, OxsStatus status);

// Sends SRB_FUNCTION_RELEASE_QUEUE to the device's target device. When no
// request can be allocated the device's spare (native-disk and LUN filters)
// carries it; while the spare is out the release is counted and sent again
// when the spare comes back. Up to DISPATCH_LEVEL; completes in any context.
void ZarvoWinReleaseQueue(DEVICE_OBJECT *device);
// Completion of a release: frees an allocated pair; on the spare, sends the
// releases recorded meanwhile, one after the other. Always
// STATUS_MORE_PROCESSING_REQUIRED.
NTSTATUS ZarvoWinReleaseQueueDone(DEVICE_OBJECT *deviceObject, IRP *irp, PVOID context);

// Checks the buffers of a SCSI pass-through device control against its
// header (44 bytes from a 32-bit requester, 56 otherwise):
// STATUS_INVALID_PARAMETER when a length, an offset or the overlap of the
// sense and data areas is wrong, else STATUS_SUCCESS.
NTSTATUS ZarvoWinValidateScsiPassThru(IRP *request);

// Whether a request carries a WRITE USING TOKEN whose parameter data asks
// for background copy (bit 0 of byte 2). *flag is 0 for every other
// request. A pass-through request that fails validation returns that status.
NTSTATUS ZarvoWinIsBackgroundWut(IRP *request, int32_t *flag);

// Completion callout of a synchronous pirp sent without a request (the size
// update): puts the semaphore its sender keeps in the first frame's
// callerPrivate slot and waits on; 0, so that the sender keeps the pirp.
struct Pirp;
int32_t ZarvoWinSyncPirpDone(Pirp *pirp);

// Read and write opcodes (6, 10, 12, 16-byte and the 32-byte variable form).
int32_t ZarvoWinIsRwOpcode(uint8_t opcode);
