// The request path of the multipath engine: classification of a request,
// its dispatch on the path that selection chose, the completion decision
// (complete upward, or send again) and the upward completion.
//
// One decision point. Whether a request that found no usable path is sent
// again, held, or completed is decided only by the retry decision inside
// MpxIodone; every other function asks it. Its invariants:
// - attempts counts the sends of the request (MpxDispatchToPath, or the
//   routing's path choice); maxAttempts is 64, and attempts + 4 once the
//   request starts a hold. A request never exceeds it.
// - the hold: the volume control record's holdState (0 none, 1 changing, 2
//   held, under volLock) and holdPath; a request only holds the volume when
//   an owner exists who will end the hold (the periodic pass, through the
//   platform's extra-pass hook); without one it completes with its error.
// - waiters counts synchronous requests sleeping on the control record's
//   condition (volLock as its lock) while trespassNeeded is set; whoever
//   clears trespassNeeded wakes the condition.
// - a path's busyCount is raised while a failed attempt is judged and
//   dropped at the end of the decision.
// All of it changes under the volume's volLock; the lock is released around
// every send, wait, MPIO notification and sleep.
#pragma once

#include <cstdint>

struct DsmPirp;
struct MpPirp;
struct MpxDevice;
struct MpxVol;
struct MpxVolControl;

// Engine options of the request path (the platform start copies the
// driver's parameters into them).
struct MpxDispatchOptions {
    uint32_t resetOnAllPaths;         // 1: a bus reset goes to every path
    uint32_t immediateCallout;        // 1: a hold asks for an extra periodic pass
    uint32_t registerBeforeRelease;   // 1
    uint32_t volPeriodicRecoveryTime; // seconds a not-ready volume completes instead of holding (10)
    uint32_t supportSpt2Reserve;      // 0: no SCSI-2 translation of pass-through reserves
    uint32_t registrationMask;        // 7: arrays whose registrations are adjusted
    uint32_t requestTrace;            // 0: the request trace lines
};
extern MpxDispatchOptions mpxDispatchOptions;

// The parts of the dispatch that later pieces supply (empty: skipped).
struct MpxDispatchHooks {
    // Reservation steps of the dispatch (stale reservation of a reset,
    // SCSI-2 translation, registrations): 1 when the request is done
    // (completed upward by the hook), 0 to go on.
    int32_t (*reservationDispatch)(MpPirp *request);
    // A RESERVE or RELEASE the module carries out on the selected path:
    // 1 when it took the request.
    int32_t (*moduleReservation)(MpPirp *request);
    // Asks the periodic daemon for an extra pass (trespass of a held volume).
    // Its presence is what lets a request hold a volume.
    void (*extraPeriodicPass)(void);
    // Throttles (1) or resumes (0) the I/O of the path's volume at MPIO.
    void (*throttleIo)(MpxDevice *path, int32_t throttle);
    // The directed-I/O record of a request is detached at completion.
    void (*directedIoDone)(MpPirp *request, int32_t success);
    // The performance accounting of a timed request.
    void (*accountRequest)(MpPirp *request, int32_t success);
    // The I/O and failure counts of auto-standby at the upward completion
    // (volLock held).
    void (*countIo)(MpPirp *request);
};
extern MpxDispatchHooks mpxDispatchHooks;

// Zeroes the request record and makes it the request of this pirp to the
// volume through the device (the volume's pseudo record).
void MpxInitRequest(MpPirp *request, DsmPirp *pirp, MpxVol *volume, MpxDevice *device);
// The request record of a pirp (its private area).
MpPirp *MpxRequestOf(DsmPirp *pirp);

// 0, or 1 when the request cannot be sent (its IRP status says why).
int32_t MpxClassifyRequest(MpPirp *request);
// Classification, the read/write mark, the module's preDispatch: 0 go on,
// 1 complete at once.
int32_t MpxPrepareRequest(MpPirp *request);
// The extension's dispatch entry for a request to the volume's device.
void MpxDispatch(MpxDevice *device, DsmPirp *pirp);
// Sends the request on its selected path; entered with volLock, releases it.
void MpxDispatchToPath(MpPirp *request);
// The first path of the volume that may carry an MPIO throttle of the
// volume's I/O, its remove lock taken (no tag) and its busy count raised;
// null when none can. volLock held.
MpxDevice *MpxHoldPath(MpxVol *volume);
// The completion decision of one attempt: 1 complete upward, 0 send again.
// Takes and releases volLock.
int32_t MpxIodone(DsmPirp *pirp);
// The pirp's completion callback at the Mpx level.
int32_t MpxDsmIodoneCallback(void *deviceAbove, DsmPirp *pirp, void *argument);
// The final bookkeeping; entered with volLock, releases it.
void MpxIodoneUp(MpPirp *request);

// Saves the request's status for its completion (restore mark set unless
// told not to), and writes a saved status back.
void MpxSaveRequestStatus(MpPirp *request, int32_t noRestore);
void MpxRestoreRequestStatus(MpPirp *request);
// Writes the selected path's I/O tag index into a READ/WRITE CDB.
void MpxTagCdb(MpPirp *request);
// The path-list-changed hook: chooses the designated paths. volLock held.
void MpxChooseDesignatedPaths(MpxVol *volume);

// The request path's control record of a volume: made when the platform
// opens the volume, freed when it closes it.
MpxVolControl *MpxVolControlOpen(MpxVol *volume);
void MpxVolControlClose(MpxVol *volume);
