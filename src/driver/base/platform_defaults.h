// Reference behaviour of two platform steps for platforms that install no
// request-path services of their own (the Windows layer installs its own
// dispatch and never needs the completion): the dispatch of a pirp that has
// no device, and the completion of a SCSI request from a pirp's SCSI result.
#pragma once

#include "nt/io.h"

struct Pirp;
struct ZarvoSCSIStatus_t;

// Start and stop pirps succeed, other synchronous request-less pirps fail, a
// pirp carrying a request fails it with OXS_STATUS_NOT_FOUND; a pirp that is
// not synchronous is then finished with ZarvoIodone.
void ZarvoPlatformDispatchNoDevice(Pirp *pirp);

// Completes the pirp's SCSI request (an SRB, or a SCSI pass-through device
// control) as `result` says: the command's failure, the SCSI status with its
// sense data (bounded by the request's sense room), or success with the
// transferred byte count.
void ZarvoPlatformCompleteScsiRequest(Pirp *pirp, const ZarvoSCSIStatus_t *result);
// The completion's first step without the completion itself: fills the SRB
// or the pass-through header and the request's status block; the status.
NTSTATUS ZarvoPlatformSetScsiResult(IRP *request, const ZarvoSCSIStatus_t *result);
