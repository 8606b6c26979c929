// The clock of path health: the periodic pass that schedules path tests,
// trespasses and the periodic array work, the path test itself with what it
// decides about the path and its volume, and the reporting jobs.
//
// Threads: passes run one at a time on "MpxPeriodicCallbackDaemon"; tests,
// trespasses, restores and reporting jobs run on "MpxWinDaemon", whose
// worker count the pass adapts to the number of paths. A pass only queues
// work, it never tests or trespasses itself.
//
// Locks inside a pass: "pMpxRWSema" (shared), a volume's rwSema (shared),
// its volLock; then "mpxLock" (the global path list) alone. Every lock is
// dropped before work is queued or a module operation is called. A test
// holds "pRWSemaForSwapAll" and the volume's rwSema shared, the volume's
// platform semaphore shared and takes the path's deviceLock and the
// volume's volLock in that order.
#pragma once

#include <cstdint>

#include "mpx_lam.h"
#include "mpx_objects.h"

struct ZarvoDaemon;
struct ZarvoRWSema;

// Tunables in seconds, holding their Windows start values (the portable
// defaults are named beside each). Those the extended-mode command sets
// take the ranges given.
struct MpxPeriodicTunables {
    uint32_t periodicInterval;       // 1 (portable 10); 1..2000
    uint32_t deferredTestDelay;      // 0; 0..1000000
    uint32_t deadTestInterval;       // 120 (3600); volumes without a module; 0..1000000
    uint32_t busAutoTestInterval;    // 30 (300)
    uint32_t busLiveTestInterval;    // 30
    uint32_t liveTestInterval;       // 1200 (3600); 0..1000000
    uint32_t idleTime;               // 60
    uint32_t registrationRetryTime;  // 300
    uint32_t reportingInterval;      // 86400
    uint32_t shortReportingInterval; // 40
    uint32_t mountStatsInterval;     // 86400
    uint32_t niceNameInterval;       // 20
    uint32_t workerAdjustInterval;   // 10
    uint32_t noPeriodicTests;        // 0; volumes without a module
    uint32_t moveToTail;             // 1: a scheduled path moves to the tail of the path list
    uint32_t periodicArrayInfo;      // nice-name refresh enabled (the first user request turns it on)
};
extern MpxPeriodicTunables mpxTunables;

// What the periodic machinery runs on; set by the engine's start before the
// first pass (MpxPeriodicBind), cleared by MpxPeriodicStop.
struct MpxPeriodicState {
    ZarvoDaemon *periodicDaemon; // "MpxPeriodicCallbackDaemon"
    ZarvoDaemon *winDaemon;      // "MpxWinDaemon"
    ZarvoRWSema *swapAllSema;    // "pRWSemaForSwapAll"
    int64_t timeoutId;           // the armed next pass, -1 none
    uint32_t stopping;
    uint32_t niceNameElapsed, workerElapsed;
    int32_t workers; // of "MpxWinDaemon", 1 at start
    uint32_t passes;
};
extern MpxPeriodicState mpxPeriodic;

// Later pieces of the pass, skipped while empty: the path's auto-standby
// check, the performance timer, the bus port registration through a path,
// the array reporting switches after a port-data refresh.
struct MpxPeriodicHooks {
    void (*iopfCheck)(MpxDevice *path, MpxVol *volume);
    void (*pmiArmTimer)(void);
    void (*registerBus)(MpxDevice *path);
    void (*reportingSwitches)(MpxDevice *path);
    void (*mountStats)(MpxDevice *path, MpxVol *volume);
    // After every path test: whether the path answered, and whether the
    // module marked the result as not to be counted.
    void (*iopfTestResult)(MpxDevice *path, int32_t answered, int32_t noCount);
};
extern MpxPeriodicHooks mpxPeriodicHooks;

void MpxPeriodicBind(ZarvoDaemon *periodicDaemon, ZarvoDaemon *winDaemon, ZarvoRWSema *swapAllSema);
// Cancels the armed pass and lets no pass arm another. PASSIVE_LEVEL, not
// from a pass.
void MpxPeriodicStop(void);

// One pass; without noRearm the next one is armed after the interval.
void MpxPeriodicCallout(int32_t noRearm);
// Nonzero while a pass runs.
int32_t MpxPeriodicRunning(void);
// Time-out callout: queues the next pass on "MpxPeriodicCallbackDaemon".
void MpxPeriodicTimer(void *unused);
// An extra pass now (a held volume waits for its trespass), not re-armed.
void MpxPeriodicExtraPass(void);
// The test daemon's worker count for a number of paths (2..16).
int32_t MpxTestWorkersFor(uint32_t paths);

// Queues the path's test on "MpxWinDaemon" (logged with the rule that chose
// it) and returns the path that followed it in the global path list.
// "mpxLock" held; it is dropped and taken again around the queueing.
MpxDevice *MpxScheduleTestPath(MpxDevice *path, MpxVol *volume, const char *reason);
void MpxTestPathJob(void *path);

// Results of a path test.
#define MPX_TEST_GOOD 0
#define MPX_TEST_DEAD 1
#define MPX_TEST_LUN_ABSENT 2
#define MPX_TEST_NO_STATE 3
#define MPX_TEST_OTHER_VOLUME 4
#define MPX_TEST_UNBOUND 5
#define MPX_TEST_REBOOTING 6
#define MPX_TEST_LUN_STATE_4 7
#define MPX_TEST_LUN_STATE_0 8

// Failover modes of a volume and its four path masks.
#define MPX_FAILOVER_UNKNOWN 0u
#define MPX_FAILOVER_AA 1u
#define MPX_FAILOVER_AP 2u
#define MPX_FAILOVER_ALUA 3u
#define MPX_MASK_ALUA 0
#define MPX_MASK_AA 1
#define MPX_MASK_AP_NO_TPG 2
#define MPX_MASK_AP 3
const char *MpxFailoverModeName(uint32_t mode);

// Tests one path: 1 when it could be tested, 0 when it has no volume, was
// removed or has no device. The caller holds the volume's rwSema shared.
int32_t MpxTestPath(MpxDevice *path, MpxVol *volume);
// The same for a caller that holds the volume's platform semaphore.
int32_t MpxTestPathHeld(MpxDevice *path, MpxVol *volume);
// The INQUIRY and the module's view of the path: 1 when the record is valid.
int32_t MpxInquiryPathState(MpxDevice *path, MpxVol *volume, MpxPathState *state);
// The platform's form of it (installed by the engine start); empty:
// MpxInquiryPathState.
extern int32_t (*MpxDsmWinInquiryPathState)(MpxDevice *path, MpxVol *volume, MpxPathState *state);
// After a good test the path registers through mpxRegistrationHook
// (mpx_reserve.h). A held volume's I/O resumes through the dispatch's
// throttle slot (mpxDispatchHooks.throttleIo with 0).

// A storage processor of a storage system is reachable again.
void MpxSpAliveJob(void *path);
void MpxSpAliveVolume(MpxStsys *stsys, uint32_t sp);

// Driver event of a LUNZ path that lost its LUN: the 81-byte volume name.
#define MPX_EVENT_LUNZ_RESCAN 0x200000000010003ull

// ---- reporting jobs ---------------------------------------------------------------------------------

#define MPX_JOB_PERF_REPORT 10u
#define MPX_JOB_MOUNT_STATS 11u
#define MPX_JOB_DEV_USAGE 12u
#define MPX_JOB_APP_FINGERPRINT 13u
#define MPX_JOB_PROCESS_NAME 14u

struct MpxReportingJobRecord {
    MpxDevice *path;
    uint32_t kind;
    uint32_t value;
};
// Work of the reporting kinds (empty: nothing but the bookkeeping).
struct MpxReportingHooks {
    void (*perfReport)(MpxDevice *path, uint32_t enable);
    void (*mountStats)(MpxDevice *path);
    void (*devUsageReport)(MpxDevice *path, uint32_t enable);
    void (*appFingerPrinting)(MpxDevice *path, uint32_t enable);
    void (*processName)(MpxDevice *path, uint32_t process);
};
extern MpxReportingHooks mpxReportingHooks;
void MpxReportingJob(void *job);
// Each takes a busy count on the path and queues a job at priority 1: 0, or
// 1 when no job could be had.
int32_t MpxEnqueuePerfReportRequest(MpxDevice *path, uint32_t enable);
int32_t MpxEnqueueDevUsageReportRequest(MpxDevice *path, uint32_t enable);
int32_t MpxEnqueueAppFingerPrintingRequest(MpxDevice *path, uint32_t enable);
// The mount-statistics job of a path (kind 11); its caller logs it.
int32_t MpxEnqueueMountStatsRequest(MpxDevice *path);

// The path's storage-processor index and its letter.
inline uint32_t MpxPathSp(const MpxDevice *path)
{
    return path->controller & 1u;
}
// Drops a busy count of a path under its volume's lock, waking the
// volume's idle waiters at zero.
void MpxDropBusy(MpxDevice *path, MpxVol *volume);
// Raises the busy count of a path (under its volume's lock when it has one).
void MpxRaiseBusy(MpxDevice *path);
