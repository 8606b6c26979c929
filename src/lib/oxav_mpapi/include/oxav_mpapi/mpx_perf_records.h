// Records of the multipath driver's performance monitoring that cross to
// user mode: the volume and path performance blocks, the performance-service
// record (commands 311 and 312) and the raw performance data of one volume
// (command 313).
//
// Latencies are performance-counter ticks; direction 0 is read, 1 write.
// A volume's size bucket of a transfer of T bytes is 0 for T <= 512, then one
// per doubling up to 8M (14), and 15 above. A path's latency bucket is the
// number of the bounds B0..B14 below the latency (0..15).
#pragma once

#include <stdint.h>

#define MPX_PERF_BUCKETS 16
#define MPX_PERF_IO_CLASSES 4 // 0 read, 1 write, 2 standard INQUIRY, 3 other
#define MPX_PERF_MAX_PATHS 64
#define MPX_RAW_PERF_VERSION 512u

#define MP_IOCMD_GET_PERF_SVC 311u
#define MP_IOCMD_SET_PERF_SVC 312u
#define MP_IOCMD_GET_RAW_PERF_DATA 313u

// Operations of the performance-service record and of command 313.
#define MPX_PERF_OP_CURRENT 0u   // accounting only / the current counters
#define MPX_PERF_OP_SNAPSHOTS 3u // accounting with snapshots / a kept snapshot

// A volume's block (1336 bytes).
struct MpxVolPerfBlock {
    uint32_t enabled; // 0
    uint32_t pad;
    uint64_t count[2][MPX_PERF_BUCKETS];      // 8: by direction and size bucket
    uint64_t blocks[2][MPX_PERF_BUCKETS];     // 264: 512-byte units
    uint64_t latencySum[2][MPX_PERF_BUCKETS]; // 520: ticks
    uint64_t retried[2][MPX_PERF_BUCKETS];    // 776: requests that needed more than one attempt
    uint64_t retryTicks[2][MPX_PERF_BUCKETS]; // 1032: ticks spent before the last attempt
    uint64_t maxLatency[MPX_PERF_IO_CLASSES]; // 1288
    uint64_t failed[2];                       // 1320
};

// A path's block (592 bytes).
struct MpxPathPerfBlock {
    uint64_t count[2][MPX_PERF_BUCKETS];      // 0: by direction and latency bucket
    uint64_t blocks[2];                       // 256
    uint64_t maxLatency[MPX_PERF_IO_CLASSES]; // 272: classes 0 and 1 reset at each snapshot
    int64_t minLatency[2];                    // 304: -1 until a request completed
    uint64_t failed[2];                       // 320
    uint64_t latencySum[2][MPX_PERF_BUCKETS]; // 336
};

// The performance-service record (184 bytes).
struct MpxPerfSvcRecord {
    uint32_t operation;                // 0: MPX_PERF_OP_CURRENT or MPX_PERF_OP_SNAPSHOTS
    uint32_t enabled;                  // 4
    uint32_t interval;                 // 8: milliseconds between snapshots
    uint32_t samples;                  // 12: snapshots kept
    uint32_t nextSampleMs;             // 16: milliseconds until the next snapshot, 0 when due
    uint32_t instanceCounter;          // 20: snapshots taken
    uint64_t divisor;                  // 24: ticks x multiplier / divisor = microseconds (command 311)
    uint64_t multiplier;               // 32
    uint64_t coarseScale;              // 40: 1 when multiplier / divisor is below 11, else 0 (command 311)
    uint64_t coarseScale2;             // 48: the same
    uint64_t bounds[MPX_PERF_BUCKETS]; // 56: latency bucket bounds B0..B15 (command 311)
};

// One path entry of a snapshot and of command 313 (600 bytes).
struct MpxRawPerfPath {
    uint32_t slot;
    uint32_t deadCount; // times the path went dead
    struct MpxPathPerfBlock block;
};

// Command 313 (39776 bytes).
struct MpxRawPerfData {
    uint64_t now;                                    // 0 out: nanoseconds since 1970
    uint64_t dataTime;                               // 8 out: of the data (now for current data)
    uint32_t operation;                              // 16 in: MPX_PERF_OP_CURRENT or MPX_PERF_OP_SNAPSHOTS
    uint32_t sampleId;                               // 20 in: the snapshot's instance number (operation 3)
    uint32_t version;                                // 24 out: MPX_RAW_PERF_VERSION
    uint32_t unused28;                               // 28
    uint32_t volInstance;                            // 32 in
    uint32_t pathCount;                              // 36 out
    struct MpxVolPerfBlock volume;                   // 40
    struct MpxRawPerfPath paths[MPX_PERF_MAX_PATHS]; // 1376
};

#ifdef __cplusplus
static_assert(sizeof(MpxVolPerfBlock) == 1336 && __builtin_offsetof(MpxVolPerfBlock, blocks) == 264 &&
                  __builtin_offsetof(MpxVolPerfBlock, retryTicks) == 1032 &&
                  __builtin_offsetof(MpxVolPerfBlock, maxLatency) == 1288 &&
                  __builtin_offsetof(MpxVolPerfBlock, failed) == 1320,
              "volume performance block");
static_assert(sizeof(MpxPathPerfBlock) == 592 && __builtin_offsetof(MpxPathPerfBlock, maxLatency) == 272 &&
                  __builtin_offsetof(MpxPathPerfBlock, minLatency) == 304 &&
                  __builtin_offsetof(MpxPathPerfBlock, latencySum) == 336,
              "path performance block");
static_assert(sizeof(MpxPerfSvcRecord) == 184 && __builtin_offsetof(MpxPerfSvcRecord, divisor) == 24 &&
                  __builtin_offsetof(MpxPerfSvcRecord, coarseScale) == 40 &&
                  __builtin_offsetof(MpxPerfSvcRecord, bounds) == 56,
              "performance-service record");
static_assert(sizeof(MpxRawPerfPath) == 600 && sizeof(MpxRawPerfData) == 39776 &&
                  __builtin_offsetof(MpxRawPerfData, volume) == 40 &&
                  __builtin_offsetof(MpxRawPerfData, paths) == 1376,
              "raw performance data");
#endif
