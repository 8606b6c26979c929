// Split pirps: a child request packet carrying part of its parent's read or
// write, with an IRP of its own, a partial MDL over the parent's buffer and,
// for SCSI requests, a request block with a rewritten CDB; and the offset
// conversion with which an extension shifts a request on its way down and
// back at completion.
//
// A child is linked into its parent's children under the lock of the parent's
// device-id state; a pirp's count of pending conversions is guarded by the
// lock of its own id state.
//
// A caller's cancel reaches asynchronous children. While a parent has any,
// its request carries a cancel routine of the split's (set with the first,
// taken back when the last is unlinked). Fired, the routine takes each child
// that is out below the base (with a remove lock of the device it went
// below, and a hold that defers its freeing) for a pass on the dispatch
// daemon, which cancels the child's IRP and asks the port to abort its
// request block (the port's cancel reaches only what it still holds), so
// that a command already at the array ends then rather than when the array
// answers. Children that complete meanwhile are never touched after they
// are freed: a held child's destruction leaves its freeing to the pass. The
// parent is not completed while its routine still reads it: the unlink of
// the last child waits for a routine that fired.
#pragma once

#include <cstdint>

#include "pirp.h"
#include "zarvo_dev.h"

// A child of parent for dev carrying length bytes at device offset
// byteOffset, taken bufferOffset bytes into the parent's data. *length is
// reduced when it runs past the parent's transfer. Null, with nothing left
// allocated, when the parent is no splittable read or write (IRP_MJ_READ or
// IRP_MJ_WRITE, or an SRB of READ or WRITE (6), (10), (12) or (16)), when the
// range lies outside the parent's buffer, when a SCSI range is not whole
// blocks of dev's id or its address or count does not fit the CDB, or when
// memory is short and wait is 0. With wait every allocation is retried once a
// second (PASSIVE_LEVEL); without, up to DISPATCH_LEVEL.
Pirp *OxavCreateSplitPirp(Pirp *parent, ZarvoDev *dev, uint64_t byteOffset, int32_t bufferOffset,
                          uint64_t *length, int32_t wait);
// Unlinks the child (or, while it carries a conversion, counts one off) and
// frees it with its IRP, MDL and request block. Returns the parent (the
// child itself in the second case).
Pirp *OxavDestroySplitPirp(Pirp *child);

// The base's bottom dispatch sends an asynchronous child below the base
// device `device` with the request block `srb` (EXECUTE_SCSI, or null), and
// its completion has it back (before the device's remove lock is given back).
void OxavSplitChildSent(Pirp *child, void *device, void *srb);
void OxavSplitChildBack(Pirp *child);

// Adds delta to the byte offset of the pirp's read or write IRP and counts
// one conversion in its pending children. Returns the pirp.
Pirp *OxsConvertPirpForDispatch(Pirp *pirp, void *reserved, int64_t delta);
// Undoes one conversion: counts it off (or, for a child without one,
// unlinks it from its parent) and subtracts delta from the byte offset of
// the read or write IRP of the pirp that results (the pirp, or the parent).
void OxsConvertPirpForIodone(Pirp *pirp, int64_t delta);

// Writes block address and block count into a READ or WRITE CDB of 6, 10, 12
// or 16 bytes in that CDB's own layout (a 6-byte count of 256 as 0). False,
// with the CDB unchanged, for another operation code (0x7F included), a
// length that is not the code's, or values its fields cannot hold.
bool ZarvoWinRewriteRwCdb(UCHAR *cdb, UCHAR cdbLength, uint64_t block, uint64_t count);
