// The counters of both sets: ids, names, help texts, types and where each
// value comes from, in id order; the sets' GUIDs; and the value rule.
//
// Path counter 3 ("write high") publishes the highest write latency and 4
// ("write low") the lowest, as their help texts and the read pair have it.
#include "perfmon_pmi_prvdr/pmi_counters.h"

#include <stddef.h>
#include <string.h>

// clang-format off
const PmiCounter PmiVolumeCounters[PMI_VOLUME_COUNTERS] = {
    {1, u"Read bytes/s for bin size  1", u"Displays the bytes/second for read ios of 4KB or less", 8, PMI_VOL_BINS, offsetof(VolCookedData, BlksSec), 0, 0, 1, 1},
    {2, u"Read bytes/s for bin size 2", u"Displays the bytes/second for read ios of 8KB or less but greater than 4KB", 8, PMI_VOL_BINS, offsetof(VolCookedData, BlksSec), 1, 0, 1, 1},
    {3, u"Read bytes/s for bin size 3", u"Displays the bytes/second for read ios of 128KB or less but greater than 8KB", 8, PMI_VOL_BINS, offsetof(VolCookedData, BlksSec), 2, 0, 1, 1},
    {4, u"Read bytes/s for bin size 4", u"Displays the bytes/second for read ios greater than 128KB", 8, PMI_VOL_BINS, offsetof(VolCookedData, BlksSec), 3, 0, 1, 1},
    {5, u"Read bytes/s for all bin sizes", u"Displays the bytes/second for read ios of all sizes ", 8, PMI_VOL_FIELD, offsetof(VolCookedData, RdVolBlksSec), 0, 0, 1, 1},
    {6, u"Write bytes/s for bin size 1", u"Displays the bytes/second for write ios of less than 4KB", 8, PMI_VOL_BINS, offsetof(VolCookedData, BlksSec), 0, 1, 1, 1},
    {7, u"Write bytes/s for bin size 2", u"Displays the bytes/second for write ios of less than 8KB but greater than 4KB", 8, PMI_VOL_BINS, offsetof(VolCookedData, BlksSec), 1, 1, 1, 1},
    {8, u"Write bytes/s for bin size 3", u"Displays the bytes/second for write ios of 128KB or less but greater than 8KB", 8, PMI_VOL_BINS, offsetof(VolCookedData, BlksSec), 2, 1, 1, 1},
    {9, u"Write io bytes/s for bin size 4", u"Displays the bytes/second for write ios greater than 128KB", 8, PMI_VOL_BINS, offsetof(VolCookedData, BlksSec), 3, 1, 1, 1},
    {10, u"Write bytes/s for all bin sizes", u"Displays the bytes/second for write ios of all sizes", 8, PMI_VOL_FIELD, offsetof(VolCookedData, WrVolBlksSec), 0, 0, 1, 1},
    {11, u"Total Bytes/s", u"Displays the bytes/second for ios of all sizes", 8, PMI_VOL_FIELD, offsetof(VolCookedData, TotVolBlksSec), 0, 0, 1, 1},
    {12, u"Read Avg Response for (in mcsec) bin size 1", u"Displays the average response, in microseconds, for read ios of 4KB or less", 4, PMI_VOL_BINS, offsetof(VolCookedData, AveRT), 0, 0, 0, 1},
    {13, u"Read Avg Response (in mcsec) for bin size 2", u"Displays the average response, in microseconds, for read ios of 8KB or less but greater than 4KB", 4, PMI_VOL_BINS, offsetof(VolCookedData, AveRT), 1, 0, 0, 1},
    {14, u"Read Avg Response (in mcsec) for bin size 3", u"Displays the average response, in microseconds, for read ios of 128KB or less but greater than 8KB", 4, PMI_VOL_BINS, offsetof(VolCookedData, AveRT), 2, 0, 0, 1},
    {15, u"Read Avg Response (in mcsec) for bin size 4", u"Displays the average response, in microseconds, for read ios greater than 128KB", 4, PMI_VOL_BINS, offsetof(VolCookedData, AveRT), 3, 0, 0, 1},
    {16, u"Read Avg Response (in mcsec) for all bin sizes", u"Displays the average response, in microseconds, for read ios of all sizes ", 4, PMI_VOL_FIELD, offsetof(VolCookedData, RdAveRT), 0, 0, 0, 1},
    {17, u"Write Avg Response (in mcsec) for bin size 1", u"Displays the average response, in microseconds, for write ios of less than 4KB", 4, PMI_VOL_BINS, offsetof(VolCookedData, AveRT), 0, 1, 0, 1},
    {18, u"Write Avg Response (in mcsec) for bin size 2", u"Displays the average response, in microseconds, for write ios of less than 8KB but greater than 4KB", 4, PMI_VOL_BINS, offsetof(VolCookedData, AveRT), 1, 1, 0, 1},
    {19, u"Write Avg Response (in mcsec) for bin size 3", u"Displays the average response, in microseconds, for write ios of less than 128KB but greater than 8KB", 4, PMI_VOL_BINS, offsetof(VolCookedData, AveRT), 2, 1, 0, 1},
    {20, u"Write Avg Response (in mcsec) for bin size 4", u"Displays the average response, in microseconds, for write ios greater than 128KB", 4, PMI_VOL_BINS, offsetof(VolCookedData, AveRT), 3, 1, 0, 1},
    {21, u"Write Avg Response (in mcsec) for all bin sizes", u"Displays the average response, in microseconds, for write ios of all sizes", 4, PMI_VOL_FIELD, offsetof(VolCookedData, WrAveRT), 0, 0, 0, 1},
    {22, u"Avg Response (in mcsec) for all bin sizes", u"Displays the average response, in microseconds, for ios of all sizes", 4, PMI_VOL_FIELD, offsetof(VolCookedData, TotAveRT), 0, 0, 0, 1},
    {23, u"Read IOs/s for bin size 1", u"Displays IOs/second for read ios of 4KB or less", 4, PMI_VOL_BINS, offsetof(VolCookedData, IOsSec), 0, 0, 0, 1},
    {24, u"Read IOs/s for bin size 2", u"Displays IOs/second for read ios of 8KB or less but greater than 4KB", 4, PMI_VOL_BINS, offsetof(VolCookedData, IOsSec), 1, 0, 0, 1},
    {25, u"Read IOs/s for bin size 3", u"Displays IOs/second for read ios of less than 128KB but greater than 8KB", 4, PMI_VOL_BINS, offsetof(VolCookedData, IOsSec), 2, 0, 0, 1},
    {26, u"Read IOs/s for bin size 4", u"Displays IOs/second for read ios greater than 128KB", 4, PMI_VOL_BINS, offsetof(VolCookedData, IOsSec), 3, 0, 0, 1},
    {27, u"Read IOs/s for all bin sizes", u"Displays IOs/second for read ios of all sizes ", 4, PMI_VOL_FIELD, offsetof(VolCookedData, RdIOsSec), 0, 0, 0, 1},
    {28, u"Write IOs/s for bin size 1", u"Displays IOs/second for write ios of less than 4KB", 4, PMI_VOL_BINS, offsetof(VolCookedData, IOsSec), 0, 1, 0, 1},
    {29, u"Write IOs/s for bin size 2", u"Displays IOs/second for write ios of less than 8KB but greater than 4KB", 4, PMI_VOL_BINS, offsetof(VolCookedData, IOsSec), 1, 1, 0, 1},
    {30, u"Write IOs/s for bin size 3", u"Displays IOs/second for write ios of less than 128KB but greater than 8KB", 4, PMI_VOL_BINS, offsetof(VolCookedData, IOsSec), 2, 1, 0, 1},
    {31, u"Write IOs/s for bin size 4", u"Displays IOs/second for write ios greater than 128KB", 4, PMI_VOL_BINS, offsetof(VolCookedData, IOsSec), 3, 1, 0, 1},
    {32, u"Write IOs/s for all bin sizes", u"Displays IOs/second for write ios of all sizes", 4, PMI_VOL_FIELD, offsetof(VolCookedData, WrIOsSec), 0, 0, 0, 1},
    {33, u"IOs/s for all bin sizes", u"Displays IOs/second for ios of all sizes", 4, PMI_VOL_FIELD, offsetof(VolCookedData, TotIOsSec), 0, 0, 0, 1},
    {34, u"# of queued ios", u"Displays the number of ios outstanding", 4, PMI_VOL_FIELD, offsetof(VolCookedData, numQios), 0, 0, 0, 0},
    {35, u"Pseudo device state", u"Quorvanel pseudo device state", 4, PMI_VOL_FIELD, offsetof(VolCookedData, dead), 0, 0, 0, 0},
    {36, u"Time Stamp", u"Time the volume data was collected", 8, PMI_VOL_TIME_STAMP, 0, 0, 0, 0, 0},
};

// The provider walks this table twice over: register_set declares the ids and sizes, and
// set_counters later publishes by the same ids and picks the 32-bit or 64-bit call from the same
// size, so a changed row alters both. The four latency extremes (3, 4, 9 and 10) turn the "no
// samples" mark into 0, while deltas and bin counts go out as they are. For the bin rows the
// offset is that of the Lat pointer, not of a number. Row 7 has index 2 and the write flag, so
// with nLatBucks at 4 it publishes Lat[6].
const PmiCounter PmiPathCounters[PMI_PATH_COUNTERS] = {
    {1, u"Retry Delta", u"Number of retries since the last sample", 4, PMI_PATH_FIELD, offsetof(PathCookedData, RetryDelta), 0, 0, 0, 0},
    {2, u"Error Delta", u"Number of errors since the last sample", 4, PMI_PATH_FIELD, offsetof(PathCookedData, ErrorDelta), 0, 0, 0, 0},
    {3, u"Path latency (in mcsec) write high", u"Displays the highest latency, in microseconds, measured on a path", 4, PMI_PATH_FIELD, offsetof(PathCookedData, WrMxLat), 0, 0, 0, 1},
    {4, u"Path latency (in mcsec) write low", u"Displays the lowest latency, in microseconds, measured on a path", 4, PMI_PATH_FIELD, offsetof(PathCookedData, WrMnLat), 0, 0, 0, 1},
    {5, u"# of write ios in latency bin 1", u"Displays the number of io writes with latency of 1 millisecond or less", 4, PMI_PATH_LAT, offsetof(PathCookedData, Lat), 0, 1, 0, 0},
    {6, u"# of write ios in latency  bin 2", u"Displays the number of write ios with latency of 10 milliseconds or less but greater than 1 millisecond", 4, PMI_PATH_LAT, offsetof(PathCookedData, Lat), 1, 1, 0, 0},
    {7, u"# of write ios in latency bin 3", u"Displays the number of write ios with latency of 100 milliseconds or less but greater than 10 milliseconds", 4, PMI_PATH_LAT, offsetof(PathCookedData, Lat), 2, 1, 0, 0},
    {8, u"# of write ios in latency bin 4", u"Displays the number of write ios with latency greater than 100 milliseconds", 4, PMI_PATH_LAT, offsetof(PathCookedData, Lat), 3, 1, 0, 0},
    {9, u"Path latency (in mcsec) read high", u"Displays the highest read latency, in microseconds, measured on a path", 4, PMI_PATH_FIELD, offsetof(PathCookedData, RdMxLat), 0, 0, 0, 1},
    {10, u"Path latency (in mcsec) read low", u"Displays the lowest read latency, in microseconds, measured on a path", 4, PMI_PATH_FIELD, offsetof(PathCookedData, RdMnLat), 0, 0, 0, 1},
    {11, u"# of read ios in latency bin 1", u"Displays the number of read ios with latency of 1 millisecond or less", 4, PMI_PATH_LAT, offsetof(PathCookedData, Lat), 0, 0, 0, 0},
    {12, u"# of read ios in latency bin 2", u"Displays the number of read ios with latency of 10 milliseconds or less but greater than 1 millisecond", 4, PMI_PATH_LAT, offsetof(PathCookedData, Lat), 1, 0, 0, 0},
    {13, u"# of read ios in latency bin 3", u"Displays the number of read ios with latency of 100 milliseconds or less but greater than 10 milliseconds", 4, PMI_PATH_LAT, offsetof(PathCookedData, Lat), 2, 0, 0, 0},
    {14, u"# of read ios in latency bin 4", u"Displays the number of read ios with latency greater than 100 milliseconds", 4, PMI_PATH_LAT, offsetof(PathCookedData, Lat), 3, 0, 0, 0},
};
// clang-format on

const GUID PmiProviderGuid = {0xE655F0F3, 0x8027, 0x48B2, {0xAD, 0x02, 0x16, 0x1C, 0x8F, 0xDB, 0xAB, 0x38}};
// The same GUID must go with PmiVolumeCounters when the set is registered and when entry_for
// creates a volume's instance, since the provider uses it to tie the instance to those counter
// ids.
const GUID PmiVolumeSetGuid = {0x3BDB6503, 0xCB34, 0x49E7, {0x87, 0xDE, 0x49, 0x58, 0x33, 0xD7, 0x71, 0x7B}};
// Paths have a set of their own because their ids start at 1 again: id 3 here is a latency, while
// id 3 of the volume set is a byte rate.
const GUID PmiPathSetGuid = {0xCC5EAF6A, 0xEFC6, 0x4F47, {0x88, 0xEF, 0x8D, 0xFE, 0x31, 0xC9, 0x77, 0x28}};

namespace
{

// Compared with the raw 32-bit number, before any scaling.
const uint32_t kNoSamples = 0xFFFFFFFFu;
// Turns block counts into bytes: 8 blocks are published as 4096.
const uint32_t kBlockBytes = 512;

// Copies the four bytes out instead of casting the pointer, which keeps the read free of alignment
// and aliasing rules. The record must not be null, and the offset must come from a row whose field
// is 32 bits wide; a signed field would arrive as its bit pattern.
uint32_t field32(const void *record, uint32_t offset)
{
    uint32_t value;
    memcpy(&value, static_cast<const char *>(record) + offset, sizeof value);
    return value;
}

// Bin `index` of the array whose pointer lies at `offset`, with `perDirection`
// bins per direction; 0 for a bin the sample does not have.
uint32_t bin(const void *record, uint32_t offset, uint32_t index, uint32_t writes, uint32_t perDirection)
{
    // The record holds a pointer to the bins, not the bins themselves, so the copy takes a
    // pointer's size and the array is read through it afterwards.
    const uint32_t *array;
    memcpy(&array, static_cast<const char *>(record) + offset, sizeof array);
    // The index is checked against one direction's bins, not the whole array. With 3 bins per
    // direction, read index 3 would otherwise return array[3], which is the first write bin. The
    // array must hold twice perDirection entries, as its length is not known here.
    if (!array || index >= perDirection)
        return 0;
    // Reads fill the first half and writes the second. With nRWBucks at 4, volume counter 3 (index
    // 2, read) takes BlksSec[2] and counter 8 (index 2, write) takes BlksSec[6].
    return array[index + (writes ? perDirection : 0)];
}

} // namespace

// The row's source decides which pointer is followed, so a volume row must never carry a path
// source: set_counters passes a null path for the volume table. The sample must not be null
// either, as it supplies the time stamp and the bin counts. There is no error result; a 0 may be a
// true zero, a bin the sample lacks, or "no samples".
uint64_t PmiCounterValue(const PmiCounter *c, const PMIConsolidatedPerfData *sample, const VolCookedData *v,
                         const PathCookedData *p)
{
    // Stays 0 for a source that no case handles, so such a row would publish 0.
    uint32_t raw = 0;
    switch (c->source) {
    case PMI_VOL_TIME_STAMP:
        // Returned directly because raw holds 32 bits and neither the "no samples" rule nor the
        // block scaling applies to a time. Every volume of a sample gets the same stamp.
        return sample->timeStamp;
    case PMI_VOL_BINS:
        // The bin count belongs to the sample, so one split between reads and writes serves the
        // arrays of all its volumes.
        raw = bin(v, c->offset, c->index, c->writes, sample->nRWBucks);
        break;
    case PMI_VOL_FIELD:
        // The direction of a total lies in the field the row names, such as RdVolBlksSec or
        // WrVolBlksSec; index and writes are not looked at.
        raw = field32(v, c->offset);
        break;
    case PMI_PATH_FIELD:
        raw = field32(p, c->offset);
        break;
    case PMI_PATH_LAT:
        // Latency bins have their own count. Using nRWBucks here would put the start of the write
        // half in the wrong place whenever the two counts differ.
        raw = bin(p, c->offset, c->index, c->writes, sample->nLatBucks);
        break;
    }
    // Must come before the scaling: 0xFFFFFFFF blocks times 512 is 2199023255040, which would no
    // longer match the mark and would show as a huge rate. Rows without the flag, such as the
    // queued ios, let the value through unchanged.
    if (c->noneIsZero && raw == kNoSamples)
        raw = 0;
    // Widened before the multiplication, since 8388608 blocks are exactly 4 GiB and would wrap to
    // 0 in 32 bits. For the same reason the rows with the blocks flag have size 8; set_counters
    // cuts a size 4 value to its low 32 bits.
    return c->blocks ? static_cast<uint64_t>(raw) * kBlockBytes : raw;
}
