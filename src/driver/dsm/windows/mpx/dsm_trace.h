// Request traces of the multipath platform layer (level 4, or 2 for a failed
// completion; event id 0, so only the module's level gates them).
#pragma once

#include <cstdint>

#include "nt/kernel.h"

// The request at dispatch: device controls with the pass-through CDB, SRB
// requests with their queue and flag words and the CDB.
void DsmTraceRequest(const char *name, IRP *irp);
// The request after completion on `device`: its status, and for a
// pass-through or an SRB the CDB, the statuses and the sense data returned.
void DsmTraceCompletion(const char *name, DEVICE_OBJECT *device, IRP *irp, int32_t succeeded);
// The CDB of a SCSI pass-through device control (its header at least 56
// bytes long, 44 from a 32-bit process), or null; *length gets its length
// (at most 16) when given.
const UCHAR *DsmPassThroughCdb(IRP *irp, uint32_t *length);
