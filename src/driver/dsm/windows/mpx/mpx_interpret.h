// Error interpretation, path death and failover bookkeeping.
//
// When a request fails on a path the interpretation decides whether the
// path is to blame (a path error: the completion defers it and tries
// another one), whether the request simply failed (not a path error: it
// completes with its error, the path stays in use), and whether to retry at
// once or after a delay. A path becomes dead or alive only through path
// tests, the unbound-volume rule and a storage-processor hang, all of which
// go through MpxSetPathDead.
//
// Locks: the interpretation runs under the volume's volLock. MpxSetPathDead
// takes the bus lock around the bus counts; for the path's and the volume's
// counts its caller holds the volume lock (path test) or the path's lock and
// the volume's semaphores (processor hang). MpxSetVolumePathsDead takes each
// path's lock in turn.
#pragma once

#include <cstddef>
#include <cstdint>

struct DsmPirp;
struct MpPirp;
struct MpxDevice;
struct MpxStatusRecord;
struct MpxVol;

// Probe reasons the path events carry when paths change together.
#define MPX_PROBE_REASON_ALL_PATHS 5u
#define MPX_PROBE_REASON_SP_HANG 6u
#define MPX_PROBE_BLOCK_BYTES 64u
#define MPX_PROBE_BLOCK_MAGIC 0x5350u

// The probe record of a path (made with the path's platform part): the
// path's registered mark, the test-in-progress mark, then the 64-byte probe
// block attached to the path's events.
struct MpxProbeRecord {
    uint32_t registered;
    uint32_t testInProgress;
    uint8_t block[MPX_PROBE_BLOCK_BYTES];
};

// Options: the manual-intervention rule of NOT READY 04/03 on Kald arrays
// (on), logging every path that comes alive (on).
extern uint32_t mpxManualInterventionOption;
extern uint32_t mpxAlwaysLogAlive;

// The platform's interpretation of a failed attempt: fills the request's
// not-path-error mark, action flags and retry delay (microseconds). Nothing
// without a selected path. volLock held.
void MpxDsmWinInterpretError(MpPirp *request);
// 1 for the offloaded-copy commands (POPULATE TOKEN, WRITE USING TOKEN,
// RECEIVE ROD TOKEN INFORMATION), from the SRB or the pass-through block.
int32_t MpxIsOdxCommand(DsmPirp *pirp);
// Captures the request's status into the record: 1 when it equals what the
// record held before, else 0.
int32_t MpxCaptureStatus(MpPirp *request, MpxStatusRecord *record);

// Moves a path to dead (1) or alive (0), with its counters and events.
void MpxSetPathDead(MpxDevice *path, int32_t dead);
// The same with the probe reason the path's event carries.
void MpxSetPathDeadForReason(MpxDevice *path, int32_t dead, uint8_t reason);
// The same for every path of the volume (probe reason 5); clears each
// path's test-usable mark.
void MpxSetVolumePathsDead(MpxVol *volume, int32_t dead);
// The storage-processor states from the LUN state a path test reports.
void MpxSetSpState(MpxVol *volume, uint32_t sp, uint32_t lunState);

// The iopf error records of a path: the request's error for the path's slot
// into entry `index`, entry index + 1 moved down into index, a failed probe
// command into entry `index`.
void MpxIopfRecordFromRequest(MpxDevice *path, MpPirp *request, uint32_t index);
void MpxIopfRecordShift(MpxDevice *path, uint32_t index);
// A probe outcome: the command status, SCSI status and, with CHECK
// CONDITION, the sense key, ASC and ASCQ.
struct MpxProbeResult {
    uint32_t commandStatus;
    uint8_t scsiStatus;
    uint8_t senseValid;
    uint8_t senseKey, asc, ascq;
};
void MpxIopfRecordFromProbe(MpxDevice *path, const MpxProbeResult *result, uint32_t index);
// Writes the iopf error sequence of a path: the Windows form (error texts)
// and the portable default (error category texts).
void MpxWinLogIopfErrors(MpxDevice *path, void *eventData);
void MpxLogIopfErrors(MpxDevice *path, void *eventData);

// Texts of statuses for logs; each returns the buffer. The buffer holds at
// least MPX_ERROR_TEXT_BYTES.
#define MPX_ERROR_TEXT_BYTES 100u
char *MpxErrorText(const struct MpxIopfRecord *record, char *buffer);
char *MpxSrbStatusText(uint32_t word, char *buffer);
char *MpxScsiStatusText(const struct MpxIopfRecord *record, char *buffer);
