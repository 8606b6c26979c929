// The performance blocks a volume and a path carry (their layouts cross to
// user mode), and the latency bucket bounds the path accounting sorts into.
#pragma once

#include <cstdint>

#include "oxav_mpapi/mpx_perf_records.h"

#define MPX_LATENCY_BUCKETS MPX_PERF_BUCKETS
#define MPX_IO_CLASSES MPX_PERF_IO_CLASSES

// The latency bucket bounds B0..B15 in performance-counter ticks (B15 the
// largest value); set by the performance timing set-up (MpxPmiInitTiming),
// which may replace the default 2^k - 1 form.
extern uint64_t mpxLatencyBounds[MPX_LATENCY_BUCKETS];

// The 72-byte performance record of a volume on one storage system (the
// array's statistics report reads and resets it); one slot per frame index.
#define MPX_VOL_ARRAY_SLOTS 2
struct MpxVolArrayPerf {
    uint8_t deviceKey[8];  // the volume's key on the array, filled when first reported
    uint64_t completed[2]; // 8: reads, writes
    uint64_t kilobytes[2]; // 24
    uint64_t latencyUs[2]; // 40: total microseconds
    uint64_t reserved[2];  // 56
};
static_assert(sizeof(MpxVolArrayPerf) == 72, "per-array volume record");
