// The engine's record of one multipath request (MpPirp), kept in the
// private area of its pirp, and the per-volume control record of the
// request path.
//
// Everything the multipath layer decides about a request lives here: its
// kind, the paths tried and with what result, how often it was sent, and
// whether the volume's I/O is held for it. The record is changed only under
// its volume's volLock (the dispatching thread owns it before it is queued).
#pragma once

#include <cstddef>
#include <cstdint>

#include "cirlist.h"
#include "nt/kernel.h"
#include "mpx_lam.h"
#include "zarvo_sync.h"

struct DsmPirp;
struct MpxDevice;
struct MpxVol;

#define MPX_MAX_ATTEMPTS 64u
#define MPX_HOLD_EXTRA_ATTEMPTS 4u
#define MPX_SENSE_KEEP 18u
#define MPX_PARAM_COPY_BYTES 24u

// Action bits of the error interpretation.
#define MPX_ACTION_RETRY 0x1u       // retry after the retry delay
#define MPX_ACTION_PROBE_OTHER 0x2u // probe the other storage processor
#define MPX_ACTION_RESET_COUNT 0x4u // reset the attempt count
#define MPX_ACTION_RECORD 0x8u      // record the error for the path
#define MPX_ACTION_DEFER 0x10u      // defer the path

// I/O classes of the performance accounting.
#define MPX_IO_CLASS_READ 0u
#define MPX_IO_CLASS_WRITE 1u
#define MPX_IO_CLASS_UNSET 4u

// The outcome of one attempt as a caller sees it.
struct MpxStatusRecord {
    IO_STATUS_BLOCK ioStatus;
    uint8_t srbStatus;
    uint8_t scsiStatus;
    uint8_t senseLength; // at most MPX_SENSE_KEEP
    uint8_t pad;
    uint32_t internalStatus; // taken when the SRB status is 0x30
    uint8_t sense[MPX_SENSE_KEEP];
    uint8_t pad2[6];
};

// A record that keeps related requests on one path.
struct MpxPathAffinity {
    MpxDevice *path;
};

// MPIO's list of the path devices a request may use (count, then devices).
struct MpxDsmIdList {
    uint32_t count;
    uint32_t reserved;
    void *ids[1];
};

struct MpPirp {
    DsmPirp *pirp;
    MpxVol *volume;
    MpxDevice *dispatchPath; // the device that received the request (the pseudo record)
    ZarvoLe inFlightLink;    // on the volume's in-flight list while outstanding
    uint32_t onInFlight;
    // The path the request last went to, or the volume's pseudo record.
    MpxDevice *currentPath;
    uint8_t *cdb; // tracked CDB (reservations, buffers, special commands)
    // What the volume module's preDispatch sees of the request (its CDB is
    // the tracked one); its done hook runs at the upward completion.
    MpxLamRequest lamRequest;
    uint8_t *paramCopy; // 24-byte pool copy of a persistent-reservation parameter list
    uint32_t scsi2Mark, releaseMark;
    uint32_t transferLength;
    uint32_t readMark; // READ opcodes
    uint32_t rwMark;   // the platform counts the request as a read or write
    uint32_t rwOpcode; // the CDB is one of the READ/WRITE opcodes
    uint32_t controlMark;
    uint32_t completeInPlace;
    uint32_t deadPathAllowed;
    uint32_t nonOwnerAllowed;
    uint32_t everyPath;
    uint32_t capture;
    uint32_t resetMark;
    uint32_t busReset; // the reset is a bus-reset SRB or IOCTL_STORAGE_RESET_BUS
    uint32_t specialCommand;
    uint32_t maxAttempts, attempts;
    uint32_t notPathError, actionFlags;
    uint64_t triedPaths, donePaths;
    uint64_t retryMask;  // ANDed into triedPaths before a last selection pass
    uint32_t secondPass; // ownership second pass
    // Selection flags.
    uint32_t avoidMarked, markSkipped, mustUseCurrent, exemptNoRedirect, pinCurrent;
    uint32_t sameRetry;     // the interpretation asked for a same-path retry
    uint32_t sameRetryMark; // this attempt is such a retry
    MpxPathAffinity *affinity;
    uint32_t establishingAffinity;
    uint32_t streamCounted;
    // Error record per path slot.
    uint32_t errorWord[64];
    uint8_t errorAsc[64], errorAscq[64];
    uint8_t lastRecorded[64];
    uint64_t errorSet;
    uint64_t lastErrorTime;
    MpxStatusRecord savedStatus;
    MpxStatusRecord lastFailure;
    uint32_t lastFailureTaken;
    uint32_t restoreMark;
    uint32_t sameError;
    uint64_t retryDelay; // microseconds
    uint32_t held;
    uint64_t firstFailureTime; // nanoseconds since 1970
    MpxDevice *selectedPath;
    MpxDevice *failedPath; // the path of the last failure
    MpxDsmIdList *dsmIds;
    uint32_t dsmIdsExpected; // the selection is MPIO's: only paths of its list qualify
    uint32_t dataLength;     // written back into the SRB before each attempt
    int64_t startTime;       // performance counter, 0 when not timed
    uint32_t ioClass;
    // Path accounting of MpxIoStart: tick, bus and performance counter.
    int64_t startTick;
    struct MpxBusPort *bus;
    int64_t pathStartTime;
    uint32_t accounting; // MpxIoStart counted an attempt that MpxIoDone has not closed
    uint8_t savedCdb[10];
    uint32_t savedCdbValid;
    uint32_t adapterLimits;
    void *directedIo;
    uint32_t selecting; // in path selection
};
static_assert(sizeof(MpPirp) <= 1120, "the request record lives in the pirp's private area");

// The platform's control record of a volume (made when the platform opens
// the volume); the dispatch, the interpretation, the periodic test and the
// trespass share it under the volume's volLock.
struct MpxVolControl {
    uint32_t reservationHeld;
    uint32_t aluaTrespass, trespassNeeded;
    uint32_t awayFromDefault;
    uint32_t trespassScheduled;
    int32_t waiters;
    uint32_t holdState; // 0 not held, 1 changing, 2 held
    MpxDevice *holdPath;
    ZarvoRWSema platformSema; // "Platform RWSema"
    ZarvoCondVar condition;
    int32_t followedOwner; // -1 none
    int32_t livePaths[2];  // SP A, SP B
    uint32_t spState[2];   // 1 owner, 2 not owner, 3 unbound, 5 no live path
    uint64_t ownerUndefinedTime;
    uint32_t maxTransfer, maxPages, alignmentMask;
    uint32_t lunzRescanRaised;
    // The no-path decision's state (mpx_nopath.h), under the volume's
    // volLock: a round of immediate tests is due (the last live path died),
    // when the running round began, and the hold of the volume's I/O at MPIO
    // while it runs (0 none, 1 changing, 2 held through noPathHoldPath).
    uint64_t noPathRoundDue;
    uint64_t noPathRoundStart;
    uint32_t noPathHold;
    MpxDevice *noPathHoldPath;
};

#define MPX_HOLD_NONE 0u
#define MPX_HOLD_CHANGING 1u
#define MPX_HOLD_HELD 2u

#define MPX_SP_OWNER 1u
#define MPX_SP_NOT_OWNER 2u
#define MPX_SP_UNBOUND 3u
#define MPX_SP_NO_LIVE_PATH 5u

inline MpPirp *MpxRequestOfLink(ZarvoLe *link)
{
    return reinterpret_cast<MpPirp *>(reinterpret_cast<char *>(link) - offsetof(MpPirp, inFlightLink));
}
