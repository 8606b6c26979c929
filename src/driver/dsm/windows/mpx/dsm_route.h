// The request entries of the registration block beyond those MPIO calls by
// their slot: the completion routines, the disk-timeout rule, the
// pass-through-path match, and the statuses get path leaves in an IRP.
#pragma once

#include <cstdint>

#include "qv/mpio/dsm.h"

struct DsmPirp;
struct DsmZarvoDev;
struct DsmDevOperations;

// Statuses carried in an IRP from get path to the error entry.
#define DSM_STATUS_NO_PATH 0xE00080C8u      // no suitable path for the request
#define DSM_STATUS_NO_PIRP 0xE00080C9u      // no pirp could be had (low memory): retry
#define DSM_STATUS_NO_PATH_HELD 0xE00080CAu // every path dead, held for their tests: retry

// The completion routine of a routed request; its context is the pirp.
DSM_COMPLETION_ROUTINE ZxDsmRwIrpComplete;
// Completes a request the DSM executed itself: releases the device's remove
// lock, frees the pirp, fills a pending SRB status from the IRP's, sets the
// event; 1.
int32_t ZxDsmTopIodone(DsmZarvoDev *device, DsmPirp *pirp, PKEVENT event);
// With AlterDiskTOV on, an execute-SCSI SRB whose timeout exceeds the disk
// class TimeoutValue gets that value.
void ZxDsmWinAlterSrbTOV(PSCSI_REQUEST_BLOCK srb);

// The addressing of a pass-through-path request (from either caller layout).
struct PassThruRequest {
    uint8_t pathId, targetId, lun;
    uint8_t flags; // MPIO_IOCTL_FLAG_*
    uint8_t portNumber;
    uint64_t mpioPathId;
};
// 1 when the request names the record: by SCSI address (bus, target, LUN and
// the whole port number of the record's identity) or by MPIO path identifier.
int32_t ZxDsmPathMatchesPassThru(DsmZarvoDev *record, const PassThruRequest *request);

// The operations of a volume's device: its requests go to the engine.
extern const DsmDevOperations mpxPseudoOperations;
