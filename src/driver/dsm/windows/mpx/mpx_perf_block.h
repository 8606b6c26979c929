// The per-path performance block: the counters the path accounting of a
// completed request fills (MpxIoDone) and that the performance snapshots
// copy verbatim. Direction 0 is read, 1 write; a latency bucket is the
// number of the 15 bucket bounds below the latency (0..15).
#pragma once

#include <cstdint>

#define MPX_LATENCY_BUCKETS 16
#define MPX_IO_CLASSES 4

struct MpxPathPerfBlock {
    uint64_t count[2][MPX_LATENCY_BUCKETS];
    uint64_t blocks[2];
    uint64_t maxLatency[MPX_IO_CLASSES];
    int64_t minLatency[2]; // -1 until a request completed
    uint64_t failed[2];
    uint64_t latencySum[2][MPX_LATENCY_BUCKETS];
};
static_assert(sizeof(MpxPathPerfBlock) == 592, "path performance block");

// The latency bucket bounds B0..B15 in performance-counter ticks (B15 the
// largest value); set by the performance timing set-up, which may replace
// the default 2^k - 1 form.
extern uint64_t mpxLatencyBounds[MPX_LATENCY_BUCKETS];
