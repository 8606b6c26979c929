// Automatic standby of paths and the latency monitor.
//
// Besides the user's standby, the engine stands paths by in two cases:
// asb:prox, when a federation's frames answer at clearly different speeds
// and the paths to every frame but the fastest (the preferred frame) stand
// by; and asb:iopf, when a path's last four failures fall within too few
// I/Os. asb:iopf ends by aging or by command. The latency monitor reports a
// path's new latency highs above a threshold on its own daemon.
//
// Locks: a path's standby fields, I/O counter and failure window change
// under its volume's volLock; a storage system's minimum latency under its
// stsysLock; the preferred-frame logic runs with "pMpxRWSema" held
// exclusively by whoever starts it. The ring of a latency record is written
// by completions and read by the daemon; its indexes are single bytes, and
// a high that arrives faster than the daemon runs overwrites an older one.
#pragma once

#include <cstdint>

#include "daemon.h"

struct MpPirp;
struct MpxDevice;
struct MpxFederation;
struct MpxStsys;
struct MpxVol;
struct MpxProxAutoStandby;

#define MPX_STANDBY_USER 0u
#define MPX_STANDBY_PROX 1u
#define MPX_STANDBY_IOPF 2u
// The failure type of a path-test failure in the failure window.
#define MPX_IOPF_TEST_FAILURE 5u

// The per-path latency record while the monitor is on (96 bytes).
#define MPX_LATENCY_RING 3u
struct MpxLatencyRecord {
    uint64_t ring[MPX_LATENCY_RING]; // highs waiting for the daemon (ticks)
    uint64_t maximum;                // the highest latency seen (ticks)
    uint64_t last;                   // the last latency (ticks)
    uint8_t writeIndex, readIndex;
    uint8_t pad[2];
    uint32_t workPending; // the path's work is queued (it holds a busy count)
    ZarvoDaemonEntry work;
};
static_assert(sizeof(MpxLatencyRecord) <= 96, "the latency record is 96 bytes");

// The asb:iopf hook: logs the failure sequence of a path that went to
// asb:iopf (volLock held). MpxLogIopfErrors until the platform installs its own.
typedef void (*MpxIopfStandbyFn)(MpxDevice *path, void *eventData);
extern MpxIopfStandbyFn mpxIopfStandbyHook;

// ---- proximity -------------------------------------------------------------------------------------

// choose 1: choose the preferred frame (force 1: even when one exists);
// choose 0: reset it.
void MpxSetPreferredFrame(MpxFederation *federation, int32_t choose, int32_t force);
// The paths of S stand by unless S is the preferred frame P (null: none).
void MpxApplyPreferredFrame(MpxStsys *preferred, MpxStsys *stsys);
// on 1: active paths of S go to asb:prox; on 0: asb:prox paths go active.
void MpxSetStsysPathsProxStandby(MpxStsys *stsys, int32_t on);
void MpxSetPathProxStandby(MpxDevice *path, int32_t on);
// MP_IOCMD_SET_PROX_AUTOSTANDBY operations 0 and 1, for one federation.
void MpxProxSetThreshold(const MpxProxAutoStandby *block, MpxFederation *federation);
// Operation 3: every storage system's minimum latency is measured anew.
void MpxResetMinLatency(MpxStsys *stsys);
void MpxResetMinLatencyAll(MpxFederation *federation);

// ---- I/Os per failure ------------------------------------------------------------------------------

// At the upward completion of a request (volLock held).
void MpxIopfCountIo(MpPirp *request);
// Stores a failure in the path's window (the oldest of four goes).
// fromTest: a path-test failure (type 5, now); else the request's.
void MpxRecordIopfFailure(MpxDevice *path, uint64_t count, MpPirp *request, int32_t fromTest,
                          const void *testRecord);
// After a path test: answered 1 when the path answered the test; noCount
// set when the module marked the result as not to be counted. Takes volLock.
void MpxIopfTestResult(MpxDevice *path, int32_t answered, int32_t noCount);
// From the periodic pass for every path (volLock held).
void MpxIopfCheck(MpxDevice *path);
// Operation 2: every asb:iopf path back to asb:prox or active. Takes each
// path's volLock.
void MpxResetIopfStandby(void);

// ---- latency monitor -------------------------------------------------------------------------------

// A completed read or write's latency (ticks); the volume's volLock held.
void MpxLatencySample(MpxDevice *path, MpxVol *volume, int64_t latency);
// The daemon's work for a path: logs up to three highs.
void MpxLatencyThresholdWork(void *path);
// The monitor was turned off and its daemon destroyed: work that will never
// run gives back its busy count. "pMpxRWSema" held exclusively.
void MpxLatencyCancelPending(void);

// Installs the engine hooks (periodic check, completion count, latency
// sample, preferred-frame re-choice).
void MpxStandbyInstall(void);
