// The extension-mode commands: the driver-wide settings of the engine and
// the per-family words of the array modules, read by MP_IOCMD_GET_EXT_MODE
// and written by MP_IOCMD_SET_EXT_MODE, and the latency monitor they switch.
//
// Locks: the driver-wide settings change under "pMpxRWSema" held
// exclusively and are read under it held shared (single words may be read
// without it); the modules' words under "MpxLamSema".
#pragma once

#include <cstdint>

struct ZarvoDaemon;

// The driver-wide settings (the values of a freshly loaded driver after
// start until a set-ext-mode command changes them).
struct MpxExtSettings {
    uint32_t noTestAtRecognition;  // 1: no path test at recognition
    uint32_t keepVolumesAtUnload;  // 1: volumes outlive an unload
    uint32_t periodicInterval;     // seconds between periodic callouts
    uint32_t deferredTestDelay;    // seconds before a deferred path is tested
    uint32_t liveTestInterval;     // seconds between tests of live paths
    uint32_t driverFlag112;        // stored and reported only
    int32_t streamPositionWeight;  // weight of the stream-I/O position term
    uint32_t persistPathInfo;      // stored and reported only
    uint32_t driverWord152;        // stored and reported only
    uint32_t iopfStandby;          // automatic standby after I/O-path failures
    uint32_t iopfLimit;            // I/Os per failure of that standby
    uint32_t iopfAging;            // seconds; 0 aging off
    uint32_t defaultLamSetting420; // defaults of the modules' words
    uint32_t defaultNoAutoPathTests;
    uint32_t defaultPathTestInterval;
    uint32_t defaultLamSetting408;
    int64_t latencyThreshold;   // performance-counter ticks
    ZarvoDaemon *latencyLogger; // "MpxPathLatencyLogger" while the monitor is on
};
extern MpxExtSettings mpxExtSettings;

// Back to the start values (driver start). The fini (the engine's teardown,
// under "pMpxRWSema" held exclusively) turns the latency monitor off: the
// logger daemon goes, and the paths its unrun work held busy are let go.
void MpxExtSettingsInit(void);
void MpxExtSettingsFini(void);

// Latency conversion: ticks x scale / kept frequency is microseconds.
void MpxLatencyScale(int64_t *keptFrequency, int64_t *scale);

// MP_IOCMD_GET_EXT_MODE and MP_IOCMD_SET_EXT_MODE (MpxExtModeInfo).
uint32_t MpxIocmdGetExtMode(void *record, uint32_t length);
uint32_t MpxIocmdSetExtMode(void *record, uint32_t length);
