// Performance monitoring: per-volume and per-path counters of completed
// requests, and periodic snapshots of all of them kept for user mode.
//
// States: disabled -> enabled (operation 0: accounting only; operation 3:
// accounting and a snapshot every interval) -> stopping (while the snapshot
// work still runs) -> disabled.
//
// Locks: enable, disable, snapshots and stop hold "pMpxRWSema" exclusively;
// the copy of a volume's counters also holds its volLock, under which the
// completion accounting runs, so a snapshot never sees a half-updated block.
// The snapshot work runs on "MpxPmiDaemon"; the timer's callout only queues
// it. workPending is 1 from the moment the work is queued until it has
// finished, and is set and cleared with atomics; a stop that finds it set
// releases "pMpxRWSema" and sleeps on "MpxPmiStopping", which the work
// signals instead of arming the timer once it sees the stopping mark.
#pragma once

#include <cstdint>

#include "daemon.h"
#include "mpx_perf_block.h"
#include "zarvo_sync.h"

struct MpPirp;
struct MpxVol;
struct MpxPerfSvcRecord;
struct MpxRawPerfData;

#define MPX_EVENT_PMI_RAW_DATA 0x200000000010000ull
#define MPX_PMI_MAX_TIMER_US 3600000000ull // one hour
#define MPX_PMI_STATE_BYTES 184u

// One volume in a snapshot: pool, sized for its paths.
struct MpxPmiVolRecord {
    MpxPmiVolRecord *next;
    uint64_t time; // nanoseconds since 1970
    uint32_t volInstance;
    uint32_t pathCount;
    MpxVolPerfBlock volume;
    MpxRawPerfPath paths[1]; // pathCount entries
};

// One snapshot (instance) on the snapshot list.
struct MpxPmiInstance {
    MpxPmiInstance *next; // newer
    MpxPmiVolRecord *volumes;
    uint32_t instance;
};

struct MpxPmiState {
    uint32_t enabled;
    uint32_t operation; // of the enable: 0 or 3
    uint32_t interval;  // milliseconds
    uint32_t samples;   // snapshots kept
    uint64_t nextTime;  // nanoseconds since 1970 of the next snapshot
    uint32_t instanceCounter;
    MpxPmiInstance *oldest, *newest;
    uint32_t instanceCount;
    ZarvoDaemon *daemon; // "MpxPmiDaemon", while snapshots are taken
    ZarvoDaemonEntry queueEntry;
    int64_t timerId; // the armed snapshot timer, -1 none
    uint32_t rearmNeeded;
    uint32_t workPending;
    uint32_t stopping;
    uint32_t stopInProgress;
    ZarvoSema stopSema; // "MpxPmiStopping"
    // The counter scale: microseconds = ticks x multiplier / divisor.
    uint64_t divisor, multiplier;
};
extern MpxPmiState mpxPmi;

// Counter scale and the latency bucket bounds B0..B15; the platform start
// calls it once, before any request is timed.
void MpxPmiInitTiming(void);
// Creates the snapshot daemon (ZarvoCreateThreadedDaemon; a test may make it fail).
extern ZarvoDaemon *(*mpxPmiCreateDaemon)(const char *name, int32_t threads);
// The size bucket (0..15) of a transfer length in bytes.
uint32_t MpxPmiSizeBucket(uint32_t bytes);

// Command 312 and the state read of commands 311 and 312 (offsets 4 to 20).
uint32_t MpxIocmdSetPerfSvc(void *record, uint32_t size);
void MpxPmiGetState(MpxPerfSvcRecord *record);
// Command 311: the state, the counter scale and the bucket bounds.
uint32_t MpxIocmdGetPerfSvc(void *record, uint32_t size);
// Command 313: a volume's current counters or a kept snapshot of them.
uint32_t MpxIocmdGetRawPerfData(void *record, uint32_t size);

// The request's I/O class (0 read, 1 write, 2 standard INQUIRY, 3 other),
// also stored in it.
uint32_t MpxPmiIoClass(MpPirp *request);
// Completion accounting of a timed request into its volume's block; the
// caller holds volLock.
void MpxPmiAccount(MpPirp *request, MpxVol *volume, int32_t success);
// The per-array volume record of the selected path's storage system; the
// caller holds volLock.
void MpxVolArrayPerfData(MpPirp *request, MpxVol *volume, int32_t success);
// The start time of a new request (its class unset) when the volume is
// monitored or reports to its array.
void MpxPmiTimeRequest(MpPirp *request, MpxVol *volume);
// A new volume takes the driver's monitoring switch.
void MpxPmiVolumeCreated(MpxVol *volume);

// Installs the accounting at completion, the periodic re-arm and the stop at
// shutdown in the engine's slots.
void MpxPmiInstallHooks(void);

// Timer and work. The caller of MpxPmiArmTimer, MpxPmiCapture and MpxPmiStop
// holds "pMpxRWSema" exclusively (MpxPmiStop may drop and retake it).
void MpxPmiArmTimer(void);
void MpxPmiTimerCallout(void *unused);
void MpxPmiDaemonWork(void *unused);
void MpxPmiCapture(void);
void MpxPmiStop(void);
// List walks: the number of kept snapshots; the snapshot with an instance
// number, or null.
uint32_t MpxPmiCountInstance(void);
MpxPmiInstance *MpxPmiMatchInstance(uint32_t instance);
