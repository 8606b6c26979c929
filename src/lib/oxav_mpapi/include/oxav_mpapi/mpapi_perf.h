// Performance data in the management library: two consecutive samples of
// the multipath driver's sample ring (command 313) cooked into rates,
// average response times, latencies and histograms per volume and path, the
// consolidated record that carries them to a caller, the request of private
// slot 6 and XML method 15 that decides between the persisted copy and a
// fresh collection, and the persisted copy itself ("quorvanel_pmi.txt"
// beside the library).
//
// Every cooked 32-bit value may be QVMP_PERF_NO_SAMPLES or QVMP_PERF_OVERFLOW
// in place of a number. Operations return 0 or -1 with the status record
// filled (errStatus -2 and a library error number) unless noted. Nothing here
// locks: callers hold the library's client lock for the whole request; the
// persisted file is shared between processes under its lock file.
#pragma once

#include <stdint.h>

#include "oxav_mpapi/mpapi_frame.h"
#include "oxav_mpapi/mpx_perf_records.h"
#include "oxav_mpapi/qvmp_perf.h"
#include "oxav_mpapi/qvmp_volinfo.h"
#include "oxav_mpapi/qvxml_cmd.h"
#include "oxav_mpapi/session_mem.h"

// ---- request flags (the first word of the request's xtraSetVal) ------------------------------

#define PMI_FLAG_FREE_RESULT 0x1u  // the consolidated record is freed before returning
#define PMI_FLAG_RAW_SETS 0x2u     // raw samples n - 1 and n stay; the persisted copy is never used
#define PMI_FLAG_COOKED 0x4u       // paths cooked, cooked volumes kept and culled by device
#define PMI_FLAG_PERSIST_ONLY 0x8u // no collection: the request's record is persisted
#define PMI_FLAG_NOTIFY 0x10u      // after persisting, the cooked-data event is posted

// The event posted into the multipath driver's queue after persisting, and
// the one the driver posts for each sample it takes.
#define MPX_NOTIFY_EVENT_PERF_DATA_COOKED 0x0200000000010001ull
#define MPX_NOTIFY_EVENT_PERF_DATA_RAW 0x0200000000010000ull

// The request's `cmd` the administration tool sends, and the option bit that
// culls by device name.
#define QVMP_PERF_REQUEST_CMD 31u
#define QVMP_PERF_BY_DEVICE 0x4u

// The driver's settings block of commands 311 and 312, and one volume's
// sample of command 313, under the names the cooking code uses.
typedef struct MpxPerfSvcRecord PerfSvcSettings;
typedef struct MpxRawPerfData RawVolSample;

// ---- cooking layout ---------------------------------------------------------------------------

#define MPAPI_RAW_SIZE_BINS 16u
#define MPAPI_PERF_RW_BUCKETS 4u
#define MPAPI_PERF_LAT_BUCKETS 4u
// Block size of the raw samples (their word at 24) when they give none.
#define MPAPI_PERF_BLOCK_BYTES 512u

// The last raw bin of each cooked bucket: a bucket runs from the bin after
// the previous bucket's last to its own.
extern const uint32_t MpapiPerfSizeLayout[MPAPI_PERF_RW_BUCKETS];     // {3, 4, 8, 15}
extern const uint32_t MpapiPerfLatencyLayout[MPAPI_PERF_LAT_BUCKETS]; // {6, 8, 10, 15}
// What each size bucket covers, in kilobytes: {4, 8, 128, 128}.
extern const uint32_t MpapiPerfSizeDesc[MPAPI_PERF_RW_BUCKETS];

// One volume of a collection: samples n (cur) and n - 1 (prev) as the driver
// gave them, and the cooked record with its arrays and paths.
typedef struct PerfVolSample {
    RawVolSample *cur;
    RawVolSample *prev;
    VolCookedData *cooked;
    struct PerfVolSample *next;
    struct PerfVolSample *prevEntry;
} PerfVolSample;

// The collection, kept in PerfCompareVolumes order.
typedef struct PerfVolSampleList {
    PerfVolSample *head;
    PerfVolSample *tail;
    uint32_t count;
} PerfVolSampleList;

// ---- arithmetic -------------------------------------------------------------------------------

// Index of the highest set bit plus one; 0 below 2.
uint32_t PerfBitLength(uint64_t value);
// 0 gives 0 when counted, else no samples; above 32 bits an overflow, with
// one trace line.
uint32_t PerfRate32(uint64_t value, int counted);
// ticks x denominator / numerator without overflowing 64 bits; 0 gives no
// samples, above 32 bits an overflow.
uint32_t PerfTicksToUsec(uint64_t ticks, uint64_t numerator, uint64_t denominator);
// ticks x denominator / numerator / count; count 0 gives no samples, a
// result of 0 stays 0, above 32 bits an overflow.
uint32_t PerfAvgUsec(uint64_t ticks, uint64_t count, uint64_t numerator, uint64_t denominator);

// ---- the cooking steps ------------------------------------------------------------------------

int PerfVolSampleAlloc(PerfVolSample **sample, uint32_t nPaths, uint32_t nRWBucks, uint32_t nLatBucks,
                       qvmp_StatusMsg_t *status);
void PerfVolSampleFree(PerfVolSample *sample);
// Frees every entry left in the list and empties it.
void PerfVolSampleListFree(PerfVolSampleList *list);
// Negative, 0 or positive: by array family, then by the number in the
// pseudo name (harddisk2 before harddisk10), then by name and device id.
int PerfCompareVolumes(const PerfVolSample *a, const PerfVolSample *b);
// Puts the raw path records in the order of the snapshot volume's paths;
// *skip is set when one of them is missing.
void PerfReorderRawPaths(const MpapiSnapVolume *volume, RawVolSample *raw, int *skip);
// The cooked layout of a consolidated record from the settings block: the
// bucket descriptions (latency bounds in microseconds).
int PerfInitCookedData(PMIConsolidatedPerfData *data, const PerfSvcSettings *settings,
                       qvmp_StatusMsg_t *status);
int PerfGetRawVolPathData(PerfVolSampleList *list, qvmp_Session_t *session, const qvmp_ConfigId_t *configId,
                          uint32_t index, uint32_t nRWBucks, uint32_t nLatBucks, uint32_t *nRawVols,
                          qvmp_StatusMsg_t *status);
int PerfCookVolume(PerfVolSample *sample, const PerfSvcSettings *settings, uint32_t flags,
                   qvmp_StatusMsg_t *status);
int PerfCookPath(const MpxRawPerfPath *cur, const MpxRawPerfPath *prev, uint32_t nLatBucks,
                 const PerfSvcSettings *settings, PathCookedData *path, qvmp_StatusMsg_t *status);
int PerfConsolidate(PMIConsolidatedPerfData *data, uint32_t flags, PerfVolSampleList *list,
                    qvmp_StatusMsg_t *status);
int PerfCopyVolCooked(PMIConsolidatedPerfData *data, uint32_t row, const PerfVolSample *sample,
                      uint32_t flags, qvmp_StatusMsg_t *status);
void PerfCopyVolPathRaw(qvmp_pvtVolPathRawData_t *to, const RawVolSample *from);
void PerfCopyVolCounters(qvmp_VolPData_t *to, const MpxVolPerfBlock *from);
void PerfCopySvcSettings(GetSetPerfSvc *to, const PerfSvcSettings *from);
int PerfCullRequested(const qvmp_InBuf_t *in, qvmp_OutBuf_t *out, PMIConsolidatedPerfData *data,
                      qvmp_StatusMsg_t *status);
// A copy of a cooked volume with arrays, paths and bucket arrays of its own.
int PerfCopyCookedVolume(VolCookedData *to, const VolCookedData *from, uint32_t nRWBucks, uint32_t nLatBucks);

// ---- requests, persistence and method 15 -------------------------------------------------------

// Private slot 6: the cooked data of sample in->setVal into *data.
int qvmp_PvtPerfGetCooked(qvmp_Session_t *session, qvmp_ConfigId_t *configId, qvmp_InBuf_t *in,
                          qvmp_OutBuf_t *out, PMIConsolidatedPerfData *data, qvmp_StatusMsg_t *status);
// The persisted record of sample `index` into *data: *found 1 when the file
// held it. -1 only for missing arguments, an unreadable file or a decoded
// text that is not XML.
int PmiPersistRead(PMIConsolidatedPerfData *data, uint32_t index, int *found, qvmp_StatusMsg_t *status);
// Persists the record (when MPAPI_DISABLE_WRITEPMIXML allows) and, with
// PMI_FLAG_NOTIFY, posts the cooked-data event whatever that gave.
int PmiPersistWrite(const PMIConsolidatedPerfData *data, uint32_t flags);
// The file's first line in a new heap text (*text must be null on entry),
// when MPAPI_DISABLE_READPMIXML allows, under the shared lock.
int PmiFileRead(char **text);
// The method-15 document of a record, as the reply and the persisted copy
// carry it: 1 with a new heap text, 0 when it cannot be written.
int PmiWriteCookedDocument(const qvmp_StatusMsg_t *status, const qvmp_ConfigId_t *configId,
                           int32_t statusWord, const qvmp_InBuf_t *in, const qvmp_OutBuf_t *out,
                           const PMIConsolidatedPerfData *data, uint32_t options, char **text);
