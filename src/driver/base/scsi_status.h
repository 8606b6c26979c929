// The SCSI command record of the drivers and the outcome record filled from a
// finished pirp.
//
// ZarvoSCSICdb_t describes one command (CDB, data buffer, direction, time-out);
// it is also the wire record of the user-mode SCSI command, so its layout is
// fixed. ZarvoSCSIStatus_t is what callers of a SCSI command get back: a
// command status that says whether the SCSI fields mean anything, the target's
// status byte, the byte count, the sense data and the platform's own status.
#pragma once

#include <cstddef>
#include <cstdint>

#include "oxav_mpapi/scsi_cdb.h"

struct Pirp;

// Fills *status from the pirp's finished request. Starts from a record that
// says "not filled", lets the platform part fill it, then keeps the record
// consistent: no byte count and no SCSI status unless the command was done,
// and sense data only with a check condition.
void ZarvoGetSCSIStatus(Pirp *pirp, ZarvoSCSIStatus_t *status);

// The platform part: reads the pirp's request (an SRB, or a SCSI pass-through
// device control). A null record is ignored.
void ZarvoPlatformGetSCSIStatus(Pirp *pirp, ZarvoSCSIStatus_t *status);
