// Windows requests for SCSI commands: the builders of SRB, pass-through and
// read/write IRPs the core's SCSI and read/write pirps carry, and the
// commands the Windows layer sends straight to a device object (a CDB with
// retries, the capacity, INQUIRY by pass-through).
#pragma once

#include <cstdint>

#include "nt/kernel.h"
#include "nt/srb.h"

#include "scsi_status.h"

// Builds the request of a command record in an IRP of stackSize locations:
// an IRP_MJ_SCSI request with an SRB from the SRB lookaside, or with
// ZARVO_CDB_PASS_THROUGH a direct SCSI pass-through device control. The
// request is in the first location (current) and copied to the next; status
// STATUS_NOT_SUPPORTED. With mayWait every allocation is retried once a
// second; without, null and nothing left allocated. Null also for a record
// whose CDB length is outside 1..16. Freed with ZarvoWinDestroyIrp.
// The SCSI request block of a command record: an entry of the SRB
// lookaside (114 bytes: the block, then the 18-byte sense area at offset 96)
// for SRB_FUNCTION_EXECUTE_SCSI, queue action enabled and no queue freeze,
// the direction of the record when it has a buffer, head-of-queue for
// INQUIRY and TEST UNIT READY, the PassThruTimeout (or the record's own
// larger time-out when it asks for it). With mayWait the lookaside is tried
// once a second until it gives an entry; without, null when it has none.
// Given back with ExFreeToNPagedLookasideList(&zarvoWinSrbLookaside, srb).
SCSI_REQUEST_BLOCK *ZarvoWinBuildSrb(const ZarvoSCSICdb_t *cdb, int32_t mayWait);
// A zeroed entry of the SRB lookaside as an SRB_FUNCTION_EXECUTE_SCSI block
// whose sense buffer is the entry's sense area; the rest is the caller's.
// With mayWait retried once a second until the lookaside gives one; without,
// null when it has none.
SCSI_REQUEST_BLOCK *ZarvoWinAllocateSrb(int32_t mayWait);

IRP *ZarvoWinCreateSCSIIrp(const ZarvoSCSICdb_t *cdb, int32_t stackSize, int32_t mayWait);

// An IRP_MJ_READ (isRead) or IRP_MJ_WRITE request of length bytes at
// byteOffset, the buffer (when given) described by a locked MDL; otherwise as
// ZarvoWinCreateSCSIIrp.
IRP *ZarvoWinCreateRwIrp(uint64_t byteOffset, void *buffer, uint32_t length, int32_t isRead,
                         int32_t stackSize, int32_t mayWait);

// Sends an SRB-form command to the device object and waits: STATUS_SUCCESS
// (also for a data overrun), STATUS_INVALID_DEVICE_REQUEST for ILLEGAL REQUEST
// sense, STATUS_NO_MEMORY when no request can be built, else the request's
// status after at most 5 retries (none for no device and selection time-out).
// Releases a queue the failure froze. PASSIVE_LEVEL.
NTSTATUS ZarvoSendCdb(DEVICE_OBJECT *device, const ZarvoSCSICdb_t *cdb);

// Capacity in bytes of the device object by READ CAPACITY (10) and (16), the
// block length in *blockSize; -1 when (10) fails or the capacity does not fit
// a signed 64-bit value. PASSIVE_LEVEL.
int64_t ZarvoReadCap(DEVICE_OBJECT *device, uint32_t *blockSize);

// INQUIRY (standard data, or the VPD page pageCode when evpd is nonzero) of
// length bytes into buffer, by a direct pass-through sent down the device
// object's stack. address is a SCSI address record (path, target and LUN in
// bytes 5, 6, 7). A nonzero SCSI status makes STATUS_UNSUCCESSFUL.
// PASSIVE_LEVEL.
NTSTATUS ZarvoInquiryPassThru(DEVICE_OBJECT *device, const uint8_t *address, int32_t evpd, uint8_t pageCode,
                              void *buffer, uint32_t length);
