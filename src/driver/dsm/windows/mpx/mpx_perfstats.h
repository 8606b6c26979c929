// What the host tells an array about its use of the array's volumes:
// per-volume performance statistics (a LOG SELECT of page 0x3E every report
// interval, from a daemon of the storage system's own), device usage (mount)
// statistics (the module's getMountStats, when the periodic pass finds them
// due) and application finger printing (the array's process-name table).
//
// Each kind is wanted when the module's enabled word is 1 and the array's
// master switch says so (switch 6 device usage, 3 performance, 2 finger
// printing). The periodic pass compares that with the storage system's
// reporting flags after each port-data refresh and queues an on or off job;
// only the job changes the flag.
//
// Locks: the set-ups of performance and device-usage reporting run with
// "pMpxRWSema" held exclusive (the reporting job takes it); finger printing
// takes it itself. A report holds it exclusive while it gathers and sends,
// so volumes and paths stay in place. Flags change under the storage
// system's stsysLock, a volume's records under its volLock.
#pragma once

#include <cstdint>

#include "mpx_objects.h"
#include "mpx_services.h"

// Reporting flags of a storage system (MpxStsys.reportingFlags).
#define MPX_REPORT_DEV_USAGE 0x1u
#define MPX_REPORT_APP_FP 0x2u
#define MPX_REPORT_PERF 0x4u

// The master switches a module's getMasterSwitch answers for these kinds.
#define MPX_SWITCH_APP_FP 2
#define MPX_SWITCH_PERF 3
#define MPX_SWITCH_DEV_USAGE 6

// Performance report list: an 80-byte header and at most 400 volume records.
#define MPX_PERF_PAGE 0x3Eu
#define MPX_PERF_HEADER_BYTES 80u
#define MPX_PERF_MAX_RECORDS 400u
#define MPX_PERF_HOST_NAME_OFFSET 10u
#define MPX_PERF_HOST_UUID_OFFSET 42u
#define MPX_PERF_COUNT_OFFSET 78u
#define MPX_PERF_HOST_NAME_BYTES 32u
// The longest wait of the report timer, in microseconds (one hour).
#define MPX_PERF_MAX_TIMER_US 3600000000ull

// Driver-wide settings of the reporting. The report interval is also the
// in-use window: a volume without a read or write on the array for that
// long is not reported.
// The host name and UUID come from the host-registration information hook
// (MpxGetHostRegInfo), which leaves both as they were while nothing is
// stored.
struct MpxPerfStatsSettings {
    uint32_t reportIntervalMs; // 60000; 0: no performance daemon is started
    void (*hostRegInfo)(char *identity, char *hostName);
};
extern MpxPerfStatsSettings mpxPerfStats;

// The reporting state of one storage system with performance reporting
// (MpxStsys.perfContext): its daemon ("PerfDaemon%16s" with the serial), the
// time the next report is due (nanoseconds since 1970), the armed timer,
// the busy mark (set while the report routine runs, and left set when arming
// the timer failed), a pending stop and its event
// ("MpxStoragePerfStatsRptStopping"), and the work record the timer queues.
struct MpxPerfContext {
    MpxStsys *stsys;
    ZarvoDaemon *daemon;
    uint64_t dueTime;
    int64_t timerId; // -1 none
    uint32_t busy;
    uint32_t stopPending;
    ZarvoSema stopEvent;
    MpxWorkRecord work;
};

// Installs the reporting into the periodic pass and its jobs and sets the
// host-name buffer to its start value ("HOST NAME").
void MpxPerfStatsInstall(void);

// Queues on or off jobs for the three kinds where the module's and the
// array's wish differ from the storage system's flags (order: device usage,
// performance, finger printing). Called by the periodic pass after a
// port-data refresh, with no lock held.
void MpxCheckReportingSwitches(MpxDevice *path);

// Performance reporting of a federation on or off; without a federation, of
// every federation whose performance switch answers 1. 0, or 0x8171 when
// there is no federation at all. "pMpxRWSema" held exclusive.
uint32_t MpxEnablePerfStatsReporting(MpxFederation *federation, uint32_t on);
void MpxSetupPerfStatsReporting(MpxFederation *federation, uint32_t on);
// Stops the storage system's performance daemon and frees its context.
// "pMpxRWSema" held exclusive; given up and taken again while waiting for a
// report under way.
void MpxStopPerfStatsReporting(MpxStsys *stsys);
// The report routine on the storage system's daemon (data: its context).
void MpxPerfStatsReportTimer(void *context);
// Gathers the records of the storage system's volumes in use and sends
// them, at most 400 a list. "pMpxRWSema" held.
void MpxGatherVolPerfStats(MpxStsys *stsys);
// Sends one list of `count` records (72 bytes each, counters big-endian).
void MpxSendVolPerfStats(MpxStsys *stsys, uint32_t count, const uint8_t *records);

// Device-usage reporting of a federation on or off: 0, 0x8150 without a
// federation. "pMpxRWSema" held exclusive.
uint32_t MpxSetupDevUsageReporting(MpxFederation *federation, uint32_t on);
// Application finger printing of the path's storage system on or off.
void MpxSetupAppFingerPrinting(MpxDevice *path, uint32_t on);

// After a good path test: a volume that joined a storage system after its
// reporting was set up gets its performance and usage records (not through
// a KOTH LUNZ path). No lock held.
void MpxKeepReportingRecords(MpxDevice *path, MpxVol *volume);

// The periodic pass's mount-statistics step of a path: a kind-11 job when
// the volume's last mount report is at least the interval old.
void MpxPeriodicMountStats(MpxDevice *path, MpxVol *volume);

// Command MP_IOCMD_SET_MOUNT_STATS_INTERVAL (4 bytes: u32 seconds).
uint32_t MpxIocmdSetMountStatsInterval(void *record, uint32_t length);
