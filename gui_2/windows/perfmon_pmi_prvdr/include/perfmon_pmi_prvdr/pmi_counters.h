// The two counter sets of the performance counter provider
// OxavPerfmonPmiPrvdr: one instance per pseudo device (36 counters) and one
// per path (14), published from the management library's cooked
// performance samples; and the provider's exports.
#pragma once

#include "oxav_mpapi/qvmp_perf.h"
#include "qvwin/perflib.h"

#include <stdint.h>

#define PMI_VOLUME_COUNTERS 36
#define PMI_PATH_COUNTERS 14
// Keys and instance names are formatted into buffers of this size.
#define PMI_KEY_BYTES 1024

// Where a counter's value comes from.
typedef enum PmiSource {
    PMI_VOL_BINS,       // a volume array at bin `index` (+ nRWBucks for writes)
    PMI_VOL_FIELD,      // a 32-bit field of the volume
    PMI_VOL_TIME_STAMP, // the sample's time stamp
    PMI_PATH_FIELD,     // a 32-bit field of the path
    PMI_PATH_LAT,       // Lat at `index` (+ nLatBucks for writes)
} PmiSource;

typedef struct PmiCounter {
    uint32_t id;
    const char16_t *name;
    const char16_t *help;
    uint32_t size; // 8: 64-bit raw count, 4: 32-bit raw count
    PmiSource source;
    uint32_t offset;     // of the field or the array pointer in its record
    uint32_t index;      // bin
    uint32_t writes;     // 1: the bin is of the write direction
    uint32_t blocks;     // 1: the value is a block count, published as bytes (x 512)
    uint32_t noneIsZero; // 1: 0xFFFFFFFF ("no samples") is published as 0
} PmiCounter;

extern const PmiCounter PmiVolumeCounters[PMI_VOLUME_COUNTERS];
extern const PmiCounter PmiPathCounters[PMI_PATH_COUNTERS];

extern const GUID PmiProviderGuid;
extern const GUID PmiVolumeSetGuid;
extern const GUID PmiPathSetGuid;

// The value of counter `c` of volume `v` (path `p` for path counters, else
// null) of the sample.
uint64_t PmiCounterValue(const PmiCounter *c, const PMIConsolidatedPerfData *sample, const VolCookedData *v,
                         const PathCookedData *p);

#ifdef __cplusplus
extern "C" {
#endif

// Starts the provider when it is not started, then publishes the sample
// (which stays the caller's).
void UpdateWindowsPerfCounters(const PMIConsolidatedPerfData *sample);
// Deletes every counter instance, frees the list and stops the provider.
void CleanupWindowsPerfCounters(void);

#ifdef __cplusplus
}
#endif
