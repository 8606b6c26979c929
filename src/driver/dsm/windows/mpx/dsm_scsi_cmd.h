// The multipath build's requests for product SCSI commands that differ from
// the base driver's Windows ones: the SCSI pass-through form of a command
// record, the send-CDB service with retries straight to a device object, the
// retryable-error hook of the engine's own commands, and the builders the
// core's SCSI requests are made with in this driver.
#pragma once

#include <cstdint>

#include "nt/kernel.h"

struct DsmPirp;
struct ZarvoSCSICdb_t;
struct ZarvoSCSIStatus_t;

// The PassThruTimeout parameter (seconds; driver entry keeps 5..100, else
// 30): the time-out of every command record whose own time-out is 0.
extern uint32_t dsmPassThruTimeout;

// A direct SCSI pass-through device control (IOCTL_SCSI_PASS_THROUGH_DIRECT)
// for the command: an 80-byte system buffer of the 56-byte header (CDB,
// direction, length, the caller's data address, the time-out) and 24 bytes
// of sense room; input and output length 80. stackSize locations, the
// first the builder's own. Waits for memory; null when the CDB length is
// outside 1..16. Freed with DsmDestroyScsiIrp.
IRP *DsmBuildPassThroughIrp(const ZarvoSCSICdb_t *cdb, int32_t stackSize);

// Sends the command to the device object and waits, building the request
// for the device's stack size plus one as an SRB or, with
// ZARVO_CDB_PASS_THROUGH, a pass-through request: STATUS_SUCCESS (also for
// a data overrun), STATUS_INVALID_DEVICE_REQUEST for ILLEGAL REQUEST sense,
// STATUS_INVALID_PARAMETER when the command cannot be expressed, else the
// request's failure status (STATUS_IO_DEVICE_ERROR for a pass-through
// request that completed with a failing SCSI status) after at most 5
// retries (none for no device and selection time-out). Releases a queue the failure froze (DsmReleaseQueue).
// PASSIVE_LEVEL.
NTSTATUS DsmSendCdb(DEVICE_OBJECT *device, const ZarvoSCSICdb_t *cdb);

// The engine's retryable-error hook (MpxSendScsiCmd): *delay 0, and the
// platform's rule for the packet's IRP (ZarvoWinScsiIoErrorIsRetryable).
int32_t MpxDsmWinScsiErrorIsRetryable(DsmPirp *pirp, const ZarvoSCSIStatus_t *result, uint32_t *delay);

// The core's request-builder slots in this build: a SCSI request of either
// form (waits for memory whatever mayWait says) and its destroy.
IRP *DsmCreateScsiRequest(const ZarvoSCSICdb_t *cdb, int32_t stackSize, int32_t mayWait);
void DsmDestroyScsiRequest(IRP *request);
