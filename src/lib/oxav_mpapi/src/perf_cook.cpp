// Collection and cooking of performance data: two consecutive samples of
// every managed volume read from the multipath driver's ring (command 313),
// cooked into per-bucket and total rates and response times per volume and
// into latencies, rates and a latency histogram per path, ordered, moved
// into one consolidated record and, on request, culled to one device.
//
// All arithmetic is unsigned 64-bit on counter differences; a product that
// could leave 64 bits is reordered by bit lengths instead of widened, and a
// product that still does not fit is an overflow, never a wrapped number.
#include "oxav_mpapi/mpapi_perf.h"

#include "query_common.h"

#include "oxav_mpapi/dsm_access.h"
#include "oxav_mpapi/mpapi_query.h"

#include <ctype.h>
#include <stdlib.h>
#include <string.h>

using namespace mpapiq;

// Each entry is the last raw size bin of a bucket, inclusive. The four buckets take bins 0-3, 4,
// 5-8 and 9-15, so the entries must rise and the last must stay below the raw bin count.
const uint32_t MpapiPerfSizeLayout[MPAPI_PERF_RW_BUCKETS] = {3, 4, 8, 15};
// Same scheme for latency: bins 0-6, 7-8, 9-10 and 11-15. PerfInitCookedData also uses these
// entries as indexes into the driver's bounds, so a change here moves the bucket descriptions with
// it.
const uint32_t MpapiPerfLatencyLayout[MPAPI_PERF_LAT_BUCKETS] = {6, 8, 10, 15};
const uint32_t MpapiPerfSizeDesc[MPAPI_PERF_RW_BUCKETS] = {4, 8, 128, 128};

namespace
{

int g_traceCell; // OXAVMPAPI_TRACE: progress of cooking and copying
int g_dbgCell;   // OXAVMPAPI_DBG: everything else

#define PERF_TRACE(...) OxavUtilTracePrint("OXAVMPAPI_TRACE", &g_traceCell, __VA_ARGS__)
#define PERF_DBG(...) OxavUtilTracePrint("OXAVMPAPI_DBG", &g_dbgCell, __VA_ARGS__)

constexpr uint64_t kNsPerMs = 1000000ull, kNsPerSec = 1000000000ull;

// A 64-bit value as a cooked word: above 32 bits an overflow.
uint32_t clip32(uint64_t value)
{
    return value > 0xFFFFFFFFull ? QVMP_PERF_OVERFLOW : static_cast<uint32_t>(value);
}

// a x b / c, or UINT64_MAX (an overflow downstream) when a x b leaves 64
// bits; c 0 gives 0.
uint64_t mul_div(uint64_t a, uint64_t b, uint64_t c)
{
    uint64_t product;
    // Overflow is tested before the zero divisor, so a product that leaves 64 bits gives
    // UINT64_MAX even when c is 0.
    if (__builtin_mul_overflow(a, b, &product))
        return UINT64_MAX;
    return c ? product / c : 0;
}

// (a / c) x b, saturating.
uint64_t div_mul(uint64_t a, uint64_t c, uint64_t b)
{
    uint64_t product;
    // Dividing first drops the remainder: a 7, c 2, b 10 gives 30, where multiplying first would
    // give 35. That is the price of staying in range. Unlike mul_div, a zero c counts as an
    // overflow here.
    if (c == 0 || __builtin_mul_overflow(a / c, b, &product))
        return UINT64_MAX;
    return product;
}

// q x den / num when that cannot leave 64 bits, else (q / num) x den.
uint64_t scale(uint64_t q, uint64_t num, uint64_t den)
{
    // The bit lengths bound the product: if they add up to less than 64, q * den fits. This branch
    // divides by num unchecked, so callers must rule out a zero num first.
    if (PerfBitLength(q) + PerfBitLength(den) < 64)
        return q * den / num;
    return div_mul(q, num, den);
}

// A per-second rate from a count over `ms` milliseconds, with the markers:
// no samples when nothing was counted, an overflow above 32 bits.
uint32_t per_second(uint64_t count, uint64_t ms, bool counted)
{
    if (ms == 0)
        return QVMP_PERF_NO_SAMPLES;
    uint64_t rate = mul_div(count, 1000, ms);
    // The division rounds down, so a slow rate can become 0. One I/O in 2000 ms gives 1000 / 2000
    // = 0; with counted set that stays 0, and without it the marker for no samples is returned.
    if (rate == 0 && !counted)
        return QVMP_PERF_NO_SAMPLES;
    return clip32(rate);
}

// The decimal number that starts at the text's first digit, and whether
// there is one.
bool first_number(const char *text, size_t size, uint64_t *number)
{
    size_t i = 0;
    // The cast to unsigned char is needed because isdigit is undefined for negative values, which
    // a plain char above 127 can be.
    while (i < size && text[i] && !isdigit(static_cast<unsigned char>(text[i])))
        ++i;
    if (i >= size || !text[i])
        return false;
    uint64_t n = 0;
    for (; i < size && isdigit(static_cast<unsigned char>(text[i])); ++i)
        n = n * 10 + static_cast<uint64_t>(text[i] - '0');
    *number = n;
    return true;
}

// The 313 command on the library's transport: 0, or the command's result
// with the status filled (0x0EBAD007 when the library has no driver).
int read_sample(MpxRawPerfData *raw, qvmp_StatusMsg_t *status)
{
    MpapiLibraryState *state = MpapiState();
    // Both presets stand only when there is no transport: the caller then sees result -2 with this
    // status instead of an unset value.
    uint32_t driverStatus = MPAPI_ERR_NOT_INITIALIZED;
    int result = -2;
    if (state->transport)
        result = state->transport(&state->driver, MPAPI_MODULE_MPX, MP_IOCMD_GET_RAW_PERF_DATA, raw,
                                  sizeof *raw, &driverStatus);
    status->errStatus = result;
    status->errNo = result == 0 ? 0 : driverStatus;
    return result;
}

void release(qvmp_Session_t *session, const void *object)
{
    // Cleanup writes to its own status, so the error that the caller is about to return is not
    // overwritten. Null objects are skipped, which lets one exit path release lists that were
    // never fetched.
    qvmp_StatusMsg_t scratch;
    if (object)
        qvmp_SessionObjRelease(session, object, &scratch);
}

// Keeps the list sorted by PerfCompareVolumes and takes over the sample, which is linked in and
// not copied.
void list_insert(PerfVolSampleList *list, PerfVolSample *sample)
{
    PerfVolSample *at = list->head;
    // Stops at the first entry that is not smaller, so a sample equal to one already listed goes
    // in front of it. When the loop runs off the end, at is null and the sample becomes the new
    // tail.
    while (at && PerfCompareVolumes(at, sample) < 0)
        at = at->next;
    sample->next = at;
    sample->prevEntry = at ? at->prevEntry : list->tail;
    if (sample->prevEntry)
        sample->prevEntry->next = sample;
    else
        list->head = sample;
    if (at)
        at->prevEntry = sample;
    else
        list->tail = sample;
    list->count++;
}

// Unlinks the first sample and hands it to the caller, who must free it. Its links are cleared so
// that it no longer points into the list.
PerfVolSample *list_take_head(PerfVolSampleList *list)
{
    PerfVolSample *sample = list->head;
    if (!sample)
        return nullptr;
    list->head = sample->next;
    if (list->head)
        list->head->prevEntry = nullptr;
    else
        list->tail = nullptr;
    list->count--;
    sample->next = sample->prevEntry = nullptr;
    return sample;
}

// Frees what the record points to but not the record itself, which may be an element of an array.
// The final memset nulls the pointers and nPaths, so a second call does nothing. Rows whose Lat
// was never allocated are fine, since free accepts null.
void free_cooked_volume(VolCookedData *v)
{
    if (v->paths)
        for (uint32_t p = 0; p < v->nPaths; ++p)
            free(v->paths[p].Lat);
    free(v->paths);
    free(v->BlksSec);
    free(v->AveRT);
    free(v->IOsSec);
    memset(v, 0, sizeof *v);
}

uint32_t *copy_values(const uint32_t *from, uint32_t n)
{
    // At least one word is allocated, so a null result can only mean that memory ran out. With a
    // null source the array stays zeroed, which is how the sample's empty arrays are made.
    auto *to = static_cast<uint32_t *>(calloc(n ? n : 1, sizeof(uint32_t)));
    if (to && from)
        memcpy(to, from, n * sizeof(uint32_t));
    return to;
}

void cook_direction_path(const MpxRawPerfPath *c, const MpxRawPerfPath *p, int d, const MpxPerfSvcRecord *s,
                         PathCookedData *out)
{
    // These pointers let one body serve both directions: d 0 fills the read fields, d 1 the write
    // fields.
    uint32_t *mn = d ? &out->WrMnLat : &out->RdMnLat, *mx = d ? &out->WrMxLat : &out->RdMxLat,
             *ios = d ? &out->WrIOsPerSec : &out->RdIOsPerSec,
             *total = d ? &out->TotallatencyWr : &out->TotallatencyRd,
             *blks = d ? &out->WrBlksPerSec : &out->RdBlksPerSec,
             *count = d ? &out->pathIOsWr : &out->pathIOsRd;
    // The minimum and maximum come from the current sample alone, because extremes cannot be
    // subtracted like counters. On the early return below the direction's I/O count is not written
    // and keeps its earlier value.
    const uint64_t cmin = static_cast<uint64_t>(c->block.minLatency[d]);
    if (cmin == UINT64_MAX) {
        // No I/O of this direction completed on the path.
        *mn = *mx = *ios = *total = *blks = QVMP_PERF_NO_SAMPLES;
        return;
    }
    uint64_t n = 0, ticks = 0;
    for (uint32_t bin = 0; bin < MPAPI_RAW_SIZE_BINS; ++bin) {
        // Unsigned subtraction stays right when a counter wraps between the samples: from
        // UINT64_MAX to 2 the difference is 3.
        n += c->block.count[d][bin] - p->block.count[d][bin];
        ticks += c->block.latencySum[d][bin] - p->block.latencySum[d][bin];
    }
    *count = clip32(n);
    *total = PerfTicksToUsec(ticks, s->divisor, s->multiplier);
    // Path rates use the configured interval: the samples' own times are
    // the volume's.
    *ios = s->interval ? clip32(mul_div(n, 1000, s->interval)) : QVMP_PERF_NO_SAMPLES;
    // Ticks become microseconds as ticks * multiplier / divisor. An overflowing product comes back
    // as UINT64_MAX and clip32 turns it into the overflow marker; a result of 0 is reported as no
    // samples.
    uint64_t usec = s->divisor ? mul_div(s->multiplier, cmin, s->divisor) : 0;
    *mn = usec == 0 ? QVMP_PERF_NO_SAMPLES : clip32(usec);
    // A maximum of 0 ticks is stored as 0, but a nonzero maximum that rounds down to 0
    // microseconds gets the marker for no samples. With multiplier 1 and divisor 1000, 999 ticks
    // take that second route.
    const uint64_t cmax = c->block.maxLatency[d];
    usec = s->divisor ? mul_div(cmax, s->multiplier, s->divisor) : 0;
    *mx = cmax == 0 ? 0 : usec == 0 ? QVMP_PERF_NO_SAMPLES : clip32(usec);
    uint64_t blocks = c->block.blocks[d] - p->block.blocks[d];
    *blks = s->interval ? clip32(mul_div(blocks, 1000, s->interval)) : QVMP_PERF_NO_SAMPLES;
}

} // namespace

// ---- arithmetic -------------------------------------------------------------------------------

uint32_t PerfBitLength(uint64_t value)
{
    // Values 0 and 1 both give 0: clz is undefined for 0, and a factor of 1 cannot lengthen a
    // product. Otherwise it is the position of the top bit, so 255 gives 8 and 256 gives 9.
    return value < 2 ? 0 : 64u - static_cast<uint32_t>(__builtin_clzll(value));
}

uint32_t PerfRate32(uint64_t value, int counted)
{
    // The counted flag separates a rate that rounded down to 0 from one with nothing behind it;
    // only the latter gets the marker.
    if (value == 0)
        return counted ? 0 : QVMP_PERF_NO_SAMPLES;
    if (value > 0xFFFFFFFFull) {
        PERF_DBG("overflow %llx- %llx = %llx\n", static_cast<unsigned long long>(value), 0ull,
                 static_cast<unsigned long long>(value));
        return QVMP_PERF_OVERFLOW;
    }
    return static_cast<uint32_t>(value);
}

// Mind the parameter names: numerator is what the ticks are divided by and denominator what they
// are multiplied by. Callers pass the settings' divisor and multiplier in that order. With
// numerator 1000 and denominator 1, 5000 ticks give 5.
uint32_t PerfTicksToUsec(uint64_t ticks, uint64_t numerator, uint64_t denominator)
{
    if (numerator == 0)
        return QVMP_PERF_NO_SAMPLES;
    // Multiplying first is exact but needs room. With ticks of 61 bits and a denominator of 10
    // bits the sum is 71, so the division comes first and loses its remainder.
    uint64_t usec = PerfBitLength(ticks) + PerfBitLength(denominator) >= 64
                        ? div_mul(ticks, numerator, denominator)
                        : ticks * denominator / numerator;
    // Any total that comes out as 0 microseconds is marked as no samples, whether there were no
    // ticks or too few to make one.
    return usec == 0 ? QVMP_PERF_NO_SAMPLES : clip32(usec);
}

// Average microseconds per I/O, that is ticks * denominator / numerator / count, with the steps
// reordered when the first product might not fit. As in PerfTicksToUsec, numerator is the divisor.
// Unlike there, an average that rounds to 0 is returned as 0, since I/Os were counted.
uint32_t PerfAvgUsec(uint64_t ticks, uint64_t count, uint64_t numerator, uint64_t denominator)
{
    if (count == 0 || numerator == 0)
        return QVMP_PERF_NO_SAMPLES;
    uint64_t usec;
    if (PerfBitLength(ticks) + PerfBitLength(denominator) < 64) {
        // The usual and most exact order. Ticks 6000, denominator 2, numerator 3 and count 4 give
        // 12000, then 4000, then 1000.
        usec = ticks * denominator / numerator / count;
    } else if (PerfBitLength(numerator) >= PerfBitLength(count)) {
        // Something must be divided before multiplying. The count is no longer in bits than the
        // numerator here, so dividing by it first keeps more of the ticks' precision; scale then
        // applies the conversion.
        usec = scale(ticks / count, numerator, denominator);
    } else {
        // Here the numerator is shorter than the count, so it divides first. If the quotient times
        // the denominator still might not fit, the code falls back to dividing by the count first.
        uint64_t q = ticks / numerator;
        if (PerfBitLength(q) + PerfBitLength(denominator) < 64)
            usec = q * denominator / count;
        else
            usec = scale(ticks / count, numerator, denominator);
    }
    return clip32(usec);
}

// ---- samples ----------------------------------------------------------------------------------

int PerfVolSampleAlloc(PerfVolSample **sample, uint32_t nPaths, uint32_t nRWBucks, uint32_t nLatBucks,
                       qvmp_StatusMsg_t *status)
{
    if (!sample) {
        MpapiStatusSet(status, -2, MPAPI_ERR_INVALID_ARG);
        return -1;
    }
    // A raw sample has room for MPX_PERF_MAX_PATHS paths, so the cooked record gets no more rows
    // than that, even if the volume reports more.
    if (nPaths > MPX_PERF_MAX_PATHS)
        nPaths = MPX_PERF_MAX_PATHS;
    // AveRT is sized for the larger of the two bucket counts. PerfCopyCookedVolume computes the
    // same size and reads that many words, so the two must change together.
    uint32_t avgBuckets = nRWBucks > nLatBucks ? nRWBucks : nLatBucks;
    auto *s = static_cast<PerfVolSample *>(calloc(1, sizeof(PerfVolSample)));
    bool ok = s != nullptr;
    if (ok) {
        s->cur = static_cast<MpxRawPerfData *>(calloc(1, sizeof(MpxRawPerfData)));
        s->prev = static_cast<MpxRawPerfData *>(calloc(1, sizeof(MpxRawPerfData)));
        s->cooked = static_cast<VolCookedData *>(calloc(1, sizeof(VolCookedData)));
        ok = s->cur && s->prev && s->cooked;
    }
    if (ok) {
        VolCookedData *v = s->cooked;
        // Twice the bucket count, because each array holds the read buckets first and the write
        // buckets after them: bucket b of direction d is at d * buckets + b.
        v->BlksSec = copy_values(nullptr, 2 * nRWBucks);
        v->AveRT = copy_values(nullptr, 2 * avgBuckets);
        v->IOsSec = copy_values(nullptr, 2 * nRWBucks);
        v->paths = static_cast<PathCookedData *>(calloc(nPaths ? nPaths : 1, sizeof(PathCookedData)));
        ok = v->BlksSec && v->AveRT && v->IOsSec && v->paths;
        if (ok) {
            // nPaths is set before the rows get their Lat arrays, so that a failure halfway lets
            // PerfVolSampleFree reach the arrays already allocated.
            v->nPaths = nPaths;
            for (uint32_t p = 0; ok && p < nPaths; ++p)
                ok = (v->paths[p].Lat = copy_values(nullptr, 2 * nLatBucks)) != nullptr;
        }
    }
    if (!ok) {
        // Works for every stage of failure: a null sample is ignored, and the members not reached
        // yet are null from calloc.
        PerfVolSampleFree(s);
        MpapiStatusSet(status, -2, MPAPI_ERR_NO_MEMORY);
        *sample = nullptr;
        return -1;
    }
    *sample = s;
    return 0;
}

void PerfVolSampleFree(PerfVolSample *sample)
{
    if (!sample)
        return;
    if (sample->cooked)
        free_cooked_volume(sample->cooked);
    free(sample->cooked);
    free(sample->cur);
    free(sample->prev);
    free(sample);
}

// Empties the list and frees its samples, but not the list structure itself, which can be filled
// again.
void PerfVolSampleListFree(PerfVolSampleList *list)
{
    if (!list)
        return;
    while (PerfVolSample *s = list_take_head(list))
        PerfVolSampleFree(s);
}

// Orders by lamType, then by the first number in the pseudo device name, then by the whole name,
// then by logical device id. A missing record gives 1, which list_insert takes as not smaller and
// stops at.
int PerfCompareVolumes(const PerfVolSample *a, const PerfVolSample *b)
{
    if (!a || !b || !a->cooked || !b->cooked)
        return 1;
    const VolCookedData &x = *a->cooked, &y = *b->cooked;
    if (x.lamType != y.lamType)
        return static_cast<int>(x.lamType) - static_cast<int>(y.lamType);
    // Numbers are compared as values so that a name with 2 comes before the same name with 10,
    // which text order would reverse. Names without digits or with equal numbers fall through to
    // the text comparison.
    uint64_t m, n;
    if (first_number(x.pseudoDevName, sizeof x.pseudoDevName, &m) &&
        first_number(y.pseudoDevName, sizeof y.pseudoDevName, &n) && m != n)
        return m < n ? -1 : 1;
    int c = strncmp(x.pseudoDevName, y.pseudoDevName, sizeof x.pseudoDevName);
    if (c != 0)
        return c;
    return strncmp(x.logicalDeviceId, y.logicalDeviceId, sizeof x.logicalDeviceId);
}

// Puts the raw paths into the order of the volume's path records, matched by slot. Cooking pairs
// the paths of both samples by index alone, so each sample must pass through here. A skip flag
// already set on entry leaves everything untouched.
void PerfReorderRawPaths(const MpapiSnapVolume *volume, MpxRawPerfData *raw, int *skip)
{
    if (!volume || !raw || !skip)
        return;
    uint32_t n = volume->nPaths < MPX_PERF_MAX_PATHS ? volume->nPaths : MPX_PERF_MAX_PATHS;
    for (uint32_t i = 0; i < n && !*skip; ++i) {
        uint32_t wanted = at<uint32_t>(volume->pathRecords + static_cast<size_t>(i) * MPAPI_PATH_RECORD_BYTES,
                                       offsetof(MpxPathInfo, slot));
        if (raw->paths[i].slot == wanted)
            continue;
        // Positions before i already hold their final path, so the search starts after i. It
        // covers the full array, not just the sample's own path count.
        uint32_t j = i + 1;
        while (j < MPX_PERF_MAX_PATHS && raw->paths[j].slot != wanted)
            ++j;
        if (j >= MPX_PERF_MAX_PATHS) {
            PERF_DBG("Path instance not found %d skipping vol\n", static_cast<int>(wanted));
            *skip = 1;
            break;
        }
        // A swap, not an overwrite, keeps the displaced path available for a later position.
        // Wanted slots 2, 0, 1 with raw 0, 1, 2: the first swap gives 2, 1, 0 and the second gives
        // 2, 0, 1.
        MpxRawPerfPath kept = raw->paths[i];
        raw->paths[i] = raw->paths[j];
        raw->paths[j] = kept;
    }
}

// ---- collecting -------------------------------------------------------------------------------

int PerfInitCookedData(PMIConsolidatedPerfData *data, const MpxPerfSvcRecord *s, qvmp_StatusMsg_t *status)
{
    data->nRWBucks = MPAPI_PERF_RW_BUCKETS;
    data->nLatBucks = MPAPI_PERF_LAT_BUCKETS;
    // The table is copied so that the record holds heap memory of its own, which can be freed like
    // its other arrays.
    data->pDescSizeRWBucks = copy_values(MpapiPerfSizeDesc, MPAPI_PERF_RW_BUCKETS);
    data->DescLatBucks = copy_values(nullptr, MPAPI_PERF_LAT_BUCKETS);
    // If either allocation failed, both are freed and the pointers and counts go back to zero, so
    // the record never announces buckets it does not have.
    if (!data->pDescSizeRWBucks || !data->DescLatBucks) {
        free(data->pDescSizeRWBucks);
        free(data->DescLatBucks);
        data->pDescSizeRWBucks = data->DescLatBucks = nullptr;
        data->nRWBucks = data->nLatBucks = 0;
        MpapiStatusSet(status, -2, MPAPI_ERR_NO_MEMORY);
        return -1;
    }
    // Single precision over the signed values: the unbounded top bin is -1
    // and its description comes out 0.
    for (uint32_t k = 0; k < MPAPI_PERF_LAT_BUCKETS; ++k) {
        // The description of a bucket is the bound of its last raw bin, the same bin at which
        // cooking closes the bucket.
        float bound = static_cast<float>(static_cast<int64_t>(s->bounds[MpapiPerfLatencyLayout[k]]));
        float den = static_cast<float>(static_cast<int64_t>(s->multiplier));
        float num = static_cast<float>(static_cast<int64_t>(s->divisor));
        // The added 0.5 rounds to nearest: bound 2500 with multiplier 1 and divisor 1000 gives 2.5
        // + 0.5, stored as 3. A zero divisor gives a description of 0.
        float usec = num != 0.0f ? bound * den / num + 0.5f : 0.0f;
        // The range is tested before the cast, because converting a float outside the target's
        // range is undefined. 4294967040 is the largest float below 2 to the 32nd.
        data->DescLatBucks[k] = usec > 0.0f && usec < 4294967040.0f ? static_cast<uint32_t>(usec) : 0;
    }
    return 0;
}

// Reads sample index and the one before it for each volume and inserts the pairs into the sorted
// list. A volume that cannot be read or matched is left out without an error, so the list may hold
// fewer entries than *nRawVols. When the call fails, samples inserted so far stay in the list for
// the caller to free.
int PerfGetRawVolPathData(PerfVolSampleList *list, qvmp_Session_t *session, const qvmp_ConfigId_t *,
                          uint32_t index, uint32_t nRWBucks, uint32_t nLatBucks, uint32_t *nRawVols,
                          qvmp_StatusMsg_t *status)
{
    if (!status)
        return -1;
    MpapiStatusReset(status);
    if (!list || !nRawVols) {
        MpapiStatusSet(status, -2, MPAPI_ERR_INVALID_ARG);
        return -1;
    }
    *nRawVols = 0;
    void **volList = nullptr, **volShow = nullptr, **pathList = nullptr, **pathShow = nullptr;
    uint16_t listed = 0, shown = 1;
    int result = qvmp_getVolList(session, 0, &volList, &listed, 0, 0, status);
    if (result != 0)
        return result;
    // The volume list call comes first, and the session is then searched for the snapshot behind
    // it. The raw volume structures and the full counts are taken from there.
    auto *snapshot = static_cast<MpapiSnapshot *>(qvmp_SessionObjFindByType(session, QVMP_OBJ_SNAP_VOLUMES));
    if (!snapshot || !qvmp_SessionObjFindByType(session, QVMP_OBJ_VOL_LIST)) {
        release(session, volList);
        MpapiStatusSet(status, -2, MPAPI_ERR_INVALID_ARG);
        return -1;
    }
    // The lists' 16-bit counts cut a large snapshot short; the snapshot's
    // own counts take every volume and path.
    const uint32_t nVols = snapshot->volumeCount, nPaths = snapshot->pathCount;
    *nRawVols = nVols;
    // Declared ahead of the first goto, since C++ does not allow a jump past an initialization
    // into its scope.
    KeyIndex byVolume;
    uint32_t *next = nullptr;
    if (nVols == 0)
        goto done;
    // The show result is not read here; the loop below takes its details from each list entry's
    // pvt, and the object is only released at the end.
    if ((result = qvmp_getVolShow(session, 0, 0, volList[0], &volShow, &shown, 0, nullptr, status)) != 0 ||
        (result = qvmp_getPathList(session, 0, &pathList, &listed, 0, 0, status)) != 0)
        goto done;
    if (nPaths == 0)
        goto done;
    // The previous call got shown by address, so it is set to 1 again before it is used for the
    // paths.
    shown = 1;
    if ((result = qvmp_getPathShow(session, 0, 0, pathList[0], &pathShow, &shown, 0, nullptr, status)) != 0)
        goto done;
    // Each volume's paths in path-list order, chained by the id text of the
    // volume they belong to: one pass over the list for every volume.
    next = static_cast<uint32_t *>(malloc(sizeof(uint32_t) * 2u * nPaths));
    // next is one block with two halves: the first nPaths words link each path to the following
    // one of its volume, and the second half, last, holds the end of each chain.
    if (!next || !byVolume.init(nPaths, MPAPI_VOL_ID_TEXT_BYTES)) {
        MpapiStatusSet(status, -2, MPAPI_ERR_NO_MEMORY);
        result = -1;
        goto done;
    }
    {
        uint32_t *last = next + nPaths;
        for (uint32_t p = 0; p < nPaths; ++p) {
            auto *e = static_cast<MpapiPathEntry *>(static_cast<MpapiPathListRecord *>(pathList[p])->entry);
            next[p] = UINT32_MAX;
            uint32_t head = byVolume.find(reinterpret_cast<const uint8_t *>(e->list.volIdText), true, p);
            // UINT32_MAX means that p is the first path of its volume and heads a new chain;
            // otherwise p is appended behind the chain's end. For paths 0, 2 and 5 of one volume,
            // next[0] is 2, next[2] is 5, next[5] stays UINT32_MAX and last[0] ends as 5.
            if (head == UINT32_MAX)
                last[p] = p;
            else
                last[head] = next[last[head]] = p;
        }
    }
    for (uint32_t v = 0; v < nVols; ++v) {
        auto *e = static_cast<MpapiVolEntry *>(static_cast<MpapiVolListRecord *>(volList[v])->entry);
        const MpapiSnapVolume *volume = e->volume;
        PerfVolSample *sample = nullptr;
        // Running out of memory ends the whole collection, while a problem with a single volume
        // further down only skips that volume.
        if (PerfVolSampleAlloc(&sample, volume->nPaths, nRWBucks, nLatBucks, status) != 0) {
            result = -1;
            goto done;
        }
        const uint32_t instance = static_cast<uint32_t>(volume->instance);
        // These fields are the request: the same record carries the operation, sample id and
        // volume to the driver and receives the counters.
        sample->cur->operation = sample->prev->operation = MPX_PERF_OP_SNAPSHOTS;
        sample->cur->sampleId = index;
        sample->prev->sampleId = index - 1u;
        sample->cur->volInstance = sample->prev->volInstance = instance;
        int skip = 0;
        qvmp_StatusMsg_t sent;
        MpapiStatusReset(&sent);
        // Points at the sample being read until both succeed, so that the trace names the one that
        // failed. The previous sample is not requested when the current one fails.
        MpxRawPerfData *failed = sample->cur;
        if (read_sample(sample->cur, &sent) == 0)
            failed = read_sample(sample->prev, &sent) == 0 ? nullptr : sample->prev;
        if (failed) {
            PERF_DBG("Get Perf data for vol failed volInst %d pIndex %d status %d errno %x version %d\n",
                     static_cast<int>(instance), static_cast<int>(failed->sampleId),
                     static_cast<int>(sent.errStatus), static_cast<unsigned>(sent.errNo),
                     static_cast<int>(failed->operation));
            skip = 1;
        }
        VolCookedData *c = sample->cooked;
        // The text is copied into the sample because the volume and path lists are released before
        // this method returns, while the samples live on.
        if (!skip) {
            const qvmp_pvtVolShowData_t &d = e->pvt;
            c->dead = d.bDead;
            c->numQios = d.numQios;
            c->lamType = static_cast<uint32_t>(d.lamType);
            c->arrayType = static_cast<uint32_t>(d.arrayType);
            c->policy = static_cast<uint32_t>(d.policy);
            copy_text(c->pseudoDevName, sizeof c->pseudoDevName, e->list.pseudoDevName,
                      sizeof e->list.pseudoDevName);
            copy_text(c->logicalDeviceId, sizeof c->logicalDeviceId, d.logicDeviceId, 43);
            // For other array types the device number stays empty from the zeroed allocation.
            if (d.arrayType == 0)
                copy_text(c->logicalDeviceNum, sizeof c->logicalDeviceNum, d.logicDeviceNum, 35);
            copy_text(c->uidStr, sizeof c->uidStr, d.uidStr, 4095);
            uint32_t found = 0;
            // Looks the volume up without adding it and follows its chain. The rows are filled in
            // path-list order while the raw paths are put in path-record order, so matching rows
            // by index relies on both orders agreeing.
            for (uint32_t p = byVolume.find(reinterpret_cast<const uint8_t *>(e->list.volIdText), false, 0);
                 p != UINT32_MAX && found < c->nPaths; p = next[p]) {
                auto *pe =
                    static_cast<MpapiPathEntry *>(static_cast<MpapiPathListRecord *>(pathList[p])->entry);
                PathCookedData &path = c->paths[found++];
                const qvmp_pvtPathShowData_t &ps = pe->pvt;
                path.hbaId = ps.busId;
                copy_text(path.hwPath, sizeof path.hwPath, ps.hwPath, 63);
                copy_text(path.frameId, sizeof path.frameId, ps.frameId, 31);
                copy_text(path.storageInterface, sizeof path.storageInterface, ps.storageInterface, 39);
                copy_text(path.nativeDevName, sizeof path.nativeDevName, pe->list.nativeDevName, 254);
                copy_text(path.pathText, sizeof path.pathText, ps.logicDeviceNum, 35);
            }
            // A row without a path entry would carry counters but no names, so the whole volume is
            // dropped instead.
            if (found < c->nPaths) {
                PERF_DBG("pathsFound %d != %d paths for vol %d\n", static_cast<int>(found),
                         static_cast<int>(c->nPaths), static_cast<int>(instance));
                skip = 1;
            }
        }
        if (!skip)
            PerfReorderRawPaths(volume, sample->cur, &skip);
        if (!skip)
            PerfReorderRawPaths(volume, sample->prev, &skip);
        // From here the sample has one owner: it is either freed as skipped or handed to the list.
        if (skip)
            PerfVolSampleFree(sample);
        else
            list_insert(list, sample);
    }
// Shared exit for success and failure once the lists are being fetched. Pointers not reached yet
// are null, which both free and release accept, and the status set earlier is kept.
done:
    free(next);
    release(session, volList);
    release(session, volShow);
    release(session, pathList);
    release(session, pathShow);
    if (result != 0)
        PERF_DBG("getting the raw data failed \n");
    return result;
}

// ---- cooking ----------------------------------------------------------------------------------

int PerfCookPath(const MpxRawPerfPath *cur, const MpxRawPerfPath *prev, uint32_t nLatBucks,
                 const MpxPerfSvcRecord *s, PathCookedData *out, qvmp_StatusMsg_t *status)
{
    if (status)
        MpapiStatusReset(status);
    // nLatBucks is limited because it indexes the latency layout table, and Lat must hold twice
    // that many words.
    if (!cur || !prev || !s || !out || !out->Lat || nLatBucks > MPAPI_PERF_LAT_BUCKETS) {
        PERF_DBG("Cook path bad input val\n");
        if (status)
            MpapiStatusSet(status, -2, MPAPI_ERR_INVALID_ARG);
        return -1;
    }
    // Failures of both directions are added up within each sample before subtracting, which gives
    // one combined delta that stays right across a counter wrap.
    uint64_t retries =
        (cur->block.failed[0] + cur->block.failed[1]) - (prev->block.failed[0] + prev->block.failed[1]);
    out->RetryDelta = clip32(retries);
    out->ErrorDelta = cur->deadCount - prev->deadCount;
    for (uint32_t d = 0; d < 2; ++d) {
        // bin is not reset between buckets, so each raw bin is added exactly once: bucket 0 ends
        // after bin 6 and bucket 1 goes on with bin 7.
        uint32_t bin = 0;
        for (uint32_t b = 0; b < nLatBucks; ++b) {
            uint64_t sum = 0;
            // Once a sum has overflowed, the flag stays set for the rest of the bucket, since the
            // wrapped sum may look small again.
            bool over = false;
            for (; bin <= MpapiPerfLatencyLayout[b]; ++bin)
                over |=
                    __builtin_add_overflow(sum, cur->block.count[d][bin] - prev->block.count[d][bin], &sum);
            out->Lat[d * nLatBucks + b] = over ? QVMP_PERF_OVERFLOW : clip32(sum);
        }
    }
    cook_direction_path(cur, prev, 0, s, out);
    out->bThpLatSupp = 1;
    cook_direction_path(cur, prev, 1, s, out);
    return 0;
}

// Turns the difference between the two samples into rates and averages. The volume's figures come
// from the volume's own counters, not from adding up its paths; the paths are cooked only when the
// cooked flag is set.
int PerfCookVolume(PerfVolSample *sample, const MpxPerfSvcRecord *s, uint32_t flags, qvmp_StatusMsg_t *status)
{
    if (!status)
        return -1;
    MpapiStatusReset(status);
    PERF_TRACE("Cook vol and path ...\n");
    VolCookedData *v = sample ? sample->cooked : nullptr;
    if (!sample || !sample->cur || !sample->prev || !v || !s || !v->BlksSec || !v->AveRT || !v->IOsSec) {
        PERF_DBG("Cook vol and path bad input val\n");
        MpapiStatusSet(status, -2, MPAPI_ERR_INVALID_ARG);
        PERF_DBG("Cook vol path failure...\n");
        return -1;
    }
    const MpxRawPerfData &C = *sample->cur, &P = *sample->prev;
    // The true time between the samples, rounded down to milliseconds. Samples less than 1 ms
    // apart give 0 and are refused, because every rate below divides by it.
    const uint64_t ms = (C.dataTime - P.dataTime) / kNsPerMs;
    if (ms == 0) {
        PERF_DBG("Interval is zero\n");
        MpapiStatusSet(status, -2, MPAPI_ERR_INVALID_ARG);
        PERF_DBG("Cook vol path failure...\n");
        return -1;
    }
    if (flags & PMI_FLAG_COOKED) {
        // Only paths present in the cooked record and in both samples are cooked. Rows beyond that
        // keep the values they had.
        uint32_t n = v->nPaths;
        if (C.pathCount < n)
            n = C.pathCount;
        if (P.pathCount < n)
            n = P.pathCount;
        for (uint32_t i = 0; i < n; ++i)
            if (PerfCookPath(&C.paths[i], &P.paths[i], MPAPI_PERF_LAT_BUCKETS, s, &v->paths[i], status) !=
                0) {
                PERF_DBG("Cook vol path failure...\n");
                return -1;
            }
    }
    struct Totals {
        uint64_t blocks = 0, ios = 0, ticks = 0;
    } dir[2];
    for (uint32_t d = 0; d < 2; ++d) {
        uint32_t bin = 0;
        for (uint32_t b = 0; b < MPAPI_PERF_RW_BUCKETS; ++b) {
            uint64_t ios = 0, blocks = 0, ticks = 0;
            for (; bin <= MpapiPerfSizeLayout[b]; ++bin) {
                ios += C.volume.count[d][bin] - P.volume.count[d][bin];
                blocks += C.volume.blocks[d][bin] - P.volume.blocks[d][bin];
                ticks += C.volume.latencySum[d][bin] - P.volume.latencySum[d][bin];
            }
            const uint32_t at = d * MPAPI_PERF_RW_BUCKETS + b;
            // The I/O count decides whether anything was counted, also for blocks, so a bucket
            // with I/Os but a tiny block rate shows 0 and not the marker for no samples.
            v->BlksSec[at] = per_second(blocks, ms, ios != 0);
            v->IOsSec[at] = per_second(ios, ms, ios != 0);
            v->AveRT[at] = PerfAvgUsec(ticks, ios, s->divisor, s->multiplier);
            // The totals add up raw differences, not the rounded bucket rates. Three buckets with
            // one I/O each in 1500 ms show 0 apiece, but together 3000 / 1500 = 2.
            dir[d].blocks += blocks;
            dir[d].ios += ios;
            dir[d].ticks += ticks;
        }
    }
    // A product that leaves 64 bits arrives as UINT64_MAX, which PerfRate32 reports as an
    // overflow.
    auto rate = [ms](uint64_t count) { return PerfRate32(mul_div(count, 1000, ms), count != 0); };
    v->RdVolBlksSec = rate(dir[0].blocks);
    v->WrVolBlksSec = rate(dir[1].blocks);
    v->TotVolBlksSec = rate(dir[0].blocks + dir[1].blocks);
    v->RdIOsSec = rate(dir[0].ios);
    v->WrIOsSec = rate(dir[1].ios);
    v->TotIOsSec = rate(dir[0].ios + dir[1].ios);
    v->RdAveRT = PerfAvgUsec(dir[0].ticks, dir[0].ios, s->divisor, s->multiplier);
    v->WrAveRT = PerfAvgUsec(dir[1].ticks, dir[1].ios, s->divisor, s->multiplier);
    // Dividing summed ticks by summed I/Os weights both directions by their load. 10 reads at 100
    // and 30 writes at 200 microseconds give 7000 / 40 = 175, not the plain mean of 150.
    v->TotAveRT =
        PerfAvgUsec(dir[0].ticks + dir[1].ticks, dir[0].ios + dir[1].ios, s->divisor, s->multiplier);
    return 0;
}

// ---- consolidating and copying ------------------------------------------------------------------

int PerfCopyCookedVolume(VolCookedData *to, const VolCookedData *from, uint32_t nRWBucks, uint32_t nLatBucks)
{
    // The target is overwritten without being freed, so it must not own arrays when this is
    // called. Errors come back as a status code and leave the target zeroed.
    uint32_t avgBuckets = nRWBucks > nLatBucks ? nRWBucks : nLatBucks;
    *to = *from;
    // The structure assignment made the target share the source's arrays. The pointers are cleared
    // before anything can fail, otherwise the cleanup would free memory that still belongs to the
    // source.
    to->BlksSec = to->AveRT = to->IOsSec = nullptr;
    to->paths = nullptr;
    to->nPaths = 0;
    to->BlksSec = copy_values(from->BlksSec, 2 * nRWBucks);
    to->AveRT = copy_values(from->AveRT, 2 * avgBuckets);
    to->IOsSec = copy_values(from->IOsSec, 2 * nRWBucks);
    to->paths =
        static_cast<PathCookedData *>(calloc(from->nPaths ? from->nPaths : 1, sizeof(PathCookedData)));
    if (!to->BlksSec || !to->AveRT || !to->IOsSec || !to->paths) {
        free_cooked_volume(to);
        return MPAPI_ERR_NO_MEMORY;
    }
    // Raised only now that the rows exist; they are zeroed, so cleanup can walk all of them even
    // when only some have been copied.
    to->nPaths = from->nPaths;
    for (uint32_t p = 0; p < from->nPaths; ++p) {
        if (!from->paths || !from->paths[p].Lat) {
            free_cooked_volume(to);
            return MPAPI_ERR_INVALID_ARG;
        }
        to->paths[p] = from->paths[p];
        // Replaces the Lat pointer that the row copy has just taken from the source. On failure it
        // becomes null, so the cleanup frees only the target's own arrays.
        to->paths[p].Lat = copy_values(from->paths[p].Lat, 2 * nLatBucks);
        if (!to->paths[p].Lat) {
            free_cooked_volume(to);
            return MPAPI_ERR_NO_MEMORY;
        }
    }
    return 0;
}

void PerfCopyVolCounters(qvmp_VolPData_t *to, const MpxVolPerfBlock *from)
{
    memset(to, 0, sizeof *to);
    to->bPmiEnabled = from->enabled;
    // Each copy takes the size of the destination array, so both structures must keep the same
    // element type and the same direction and bin order.
    memcpy(to->SucUpBySz, from->count, sizeof to->SucUpBySz);
    memcpy(to->BlksBySz, from->blocks, sizeof to->BlksBySz);
    memcpy(to->CycLatBySz, from->latencySum, sizeof to->CycLatBySz);
    memcpy(to->RtryBySz, from->retried, sizeof to->RtryBySz);
    memcpy(to->CycRtryOhBySz, from->retryTicks, sizeof to->CycRtryOhBySz);
    to->CycMaxLat[0] = from->maxLatency[0];
    to->CycMaxLat[1] = from->maxLatency[1];
    memcpy(to->UpFlrs, from->failed, sizeof to->UpFlrs);
}

void PerfCopyVolPathRaw(qvmp_pvtVolPathRawData_t *to, const MpxRawPerfData *from)
{
    PERF_TRACE("copy vol path raw\n");
    static_assert(sizeof(qvmp_PathPerfData_t) == offsetof(MpxRawPerfPath, block.latencySum),
                  "a raw path record is the driver's record up to its latency ticks by bin");
    memset(to, 0, sizeof *to);
    to->gupd_timeCurrent = from->now;
    to->gupd_captureTime = from->dataTime;
    // The names differ between the two records: the operation code lands in gupd_version and the
    // sample id in gupd_perfIndex.
    to->gupd_version = from->operation;
    to->gupd_perfIndex = from->sampleId;
    to->gupd_volPerfData.volInstance = from->volInstance;
    to->gupd_volPerfData.nPaths = from->pathCount;
    PerfCopyVolCounters(&to->gupd_volPerfData.pVol, &from->volume);
    // All path slots are copied, whatever the path count says. The size of the destination record
    // ends each copy before the latency ticks by bin, which is what the assertion above pins down.
    for (uint32_t p = 0; p < QVMP_PERF_MAX_PATHS; ++p)
        memcpy(&to->gupd_pathPerfData[p], &from->paths[p], sizeof to->gupd_pathPerfData[p]);
}

void PerfCopySvcSettings(GetSetPerfSvc *to, const MpxPerfSvcRecord *from)
{
    // The assertion catches a change in size but not a change in field order, so the two
    // structures must be edited together.
    static_assert(sizeof(GetSetPerfSvc) == sizeof(MpxPerfSvcRecord), "one settings block");
    memcpy(to, from, sizeof *to);
}

int PerfCopyVolCooked(PMIConsolidatedPerfData *data, uint32_t row, const PerfVolSample *sample,
                      uint32_t flags, qvmp_StatusMsg_t *status)
{
    const VolCookedData *v = sample ? sample->cooked : nullptr;
    PERF_TRACE("copy vol cooked %d %d...\n", static_cast<int>(row), static_cast<int>(flags));
    // Each set of pointers is checked only if its flag asks for it. The row is tested against
    // nVols, so PerfConsolidate has to set the count and allocate the arrays before it calls this.
    if (!data || !v || !v->BlksSec || !v->AveRT || !v->IOsSec || row >= data->nVols ||
        ((flags & PMI_FLAG_COOKED) && !data->vols) ||
        ((flags & PMI_FLAG_RAW_SETS) && (!sample->cur || !sample->prev || !data->pVolsRawPrev))) {
        PERF_DBG("Copy volpath bad input params\n");
        MpapiStatusSet(status, -2, MPAPI_ERR_INVALID_ARG);
        return -1;
    }
    if (flags & PMI_FLAG_COOKED) {
        uint32_t failed = PerfCopyCookedVolume(&data->vols[row], v, data->nRWBucks, data->nLatBucks);
        if (failed) {
            if (failed == MPAPI_ERR_NO_MEMORY)
                PERF_DBG("Copy volpath malloc failed...\n");
            MpapiStatusSet(status, -2, failed);
            return -1;
        }
    }
    if (flags & PMI_FLAG_RAW_SETS) {
        // The sample's previous and current records go to the same row of two parallel arrays, so
        // a row number means the same volume in both.
        PerfCopyVolPathRaw(&data->pVolsRawPrev[row], sample->prev);
        PerfCopyVolPathRaw(&data->pVolsRawCur[row], sample->cur);
    }
    return 0;
}

// Moves the sorted samples into arrays with one row per volume, keeping their order, and empties
// the list on the way. The cooked and raw flags are independent and may both be set.
int PerfConsolidate(PMIConsolidatedPerfData *data, uint32_t flags, PerfVolSampleList *list,
                    qvmp_StatusMsg_t *status)
{
    if (!data || !list) {
        MpapiStatusSet(status, -2, MPAPI_ERR_INVALID_ARG);
        return -1;
    }
    data->nVols = list->count;
    // No volumes is a success: no arrays are allocated and the flags for received data are not
    // touched.
    if (data->nVols == 0)
        return 0;
    if (flags & PMI_FLAG_COOKED) {
        data->vols = static_cast<VolCookedData *>(calloc(data->nVols, sizeof(VolCookedData)));
        data->bGotCookedData = data->vols != nullptr;
    }
    if (flags & PMI_FLAG_RAW_SETS) {
        data->pVolsRawPrev =
            static_cast<qvmp_pvtVolPathRawData_t *>(calloc(data->nVols, sizeof(qvmp_pvtVolPathRawData_t)));
        data->pVolsRawCur =
            static_cast<qvmp_pvtVolPathRawData_t *>(calloc(data->nVols, sizeof(qvmp_pvtVolPathRawData_t)));
        data->bGotRawData = data->pVolsRawPrev && data->pVolsRawCur;
    }
    if (((flags & PMI_FLAG_COOKED) && !data->vols) ||
        ((flags & PMI_FLAG_RAW_SETS) && (!data->pVolsRawPrev || !data->pVolsRawCur))) {
        PERF_DBG("consolidated no mem...\n");
        MpapiStatusSet(status, -2, MPAPI_ERR_NO_MEMORY);
        return -1;
    }
    for (uint32_t row = 0; list->head; ++row) {
        // The sample is copied while it is still on the list and taken off only afterwards, so
        // after a failure the caller's list still owns it and the rest.
        if (PerfCopyVolCooked(data, row, list->head, flags, status) != 0) {
            PERF_DBG("Copy volpath failed for vol %d\n", static_cast<int>(row));
            return -1;
        }
        PerfVolSample *sample = list_take_head(list);
        // Written for every row, so the time and block size of the last volume remain.
        data->timeStamp = sample->cur->dataTime / kNsPerSec;
        data->blkSizeBytes = sample->cur->version;
        // The row holds deep copies, so nothing in the record points into the sample any more.
        PerfVolSampleFree(sample);
    }
    return 0;
}

// ---- culling ----------------------------------------------------------------------------------

int PerfCullRequested(const qvmp_InBuf_t *in, qvmp_OutBuf_t *out, PMIConsolidatedPerfData *data,
                      qvmp_StatusMsg_t *status)
{
    if (!status)
        return -1;
    MpapiStatusReset(status);
    PERF_TRACE("Cull for requested data\n");
    if (!in || !out || !data) {
        MpapiStatusSet(status, -2, MPAPI_ERR_INVALID_ARG);
        return -1;
    }
    // Without options the data stays complete and the output buffer is not touched.
    if (in->optionMask == 0)
        return 0;
    // Selection by device is the only kind accepted. Bad requests are refused before the volumes
    // are detached, so the data survives them.
    if (!(in->optionMask & QVMP_PERF_BY_DEVICE) || in->numDevs == 0 || !in->devNames) {
        MpapiStatusSet(status, -2, MPAPI_ERR_INVALID_ARG);
        return -1;
    }
    VolCookedData *vols = data->vols;
    const uint32_t nVols = data->nVols;
    // The volumes are detached from the record first. Every exit from here on calls drop exactly
    // once, and the record never points at rows that drop has freed.
    data->vols = nullptr;
    data->nVols = 0;
    auto drop = [&] {
        for (uint32_t i = 0; vols && i < nVols; ++i)
            free_cooked_volume(&vols[i]);
        free(vols);
    };
    out->pStatus = static_cast<qvmp_pvtErrMsg_t *>(calloc(1, sizeof(qvmp_pvtErrMsg_t)));
    if (!out->pStatus) {
        drop();
        MpapiStatusSetText(status, -2, MPAPI_ERR_NO_MEMORY, "Insufficient memory.");
        return -1;
    }
    // One status entry is returned even when no volume matches or there were none to search.
    out->numStatus = 1;
    if (nVols == 0 || !vols) {
        drop();
        return 0;
    }
    char wanted[QVMP_NAME_BYTES];
    // Only the first name is looked at, even if the request holds more.
    copy_text(wanted, sizeof wanted, in->devNames[0], sizeof in->devNames[0]);
    char validated[QVMP_NAME_BYTES];
    // Validation works on a copy in a writable buffer, so that the path comparison below can still
    // use the name as it was given.
    memcpy(validated, wanted, sizeof validated);
    qvmp_StatusMsg_t scratch;
    // A name that fails validation is no error for the caller, as it may still match a path's
    // native name; hence the separate status.
    MpapiStatusReset(&scratch);
    const bool pseudo = MpapiValidateDevName(validated, &scratch) == 0;
    const bool ctd = OxavIsCtdName(wanted) == 0;
    const VolCookedData *match = nullptr;
    // The search ends at the first match, so at most one volume is kept. A volume matches by its
    // pseudo name or uid, or by the native name of one of its paths.
    for (uint32_t i = 0; i < nVols && !match; ++i) {
        const VolCookedData &v = vols[i];
        if (pseudo && (strncmp(validated, v.pseudoDevName, sizeof v.pseudoDevName) == 0 ||
                       strncmp(validated, v.uidStr, sizeof v.uidStr) == 0))
            match = &v;
        for (uint32_t p = 0; !match && ctd && v.paths && p < v.nPaths; ++p)
            if (strncmp(wanted, v.paths[p].nativeDevName, sizeof v.paths[p].nativeDevName) == 0)
                match = &v;
    }
    if (!match) {
        drop();
        // A name that matches nothing is a success with an empty result, and the raw volume count
        // is cleared along with it.
        data->nRawVols = 0;
        return 0;
    }
    // match points into the array that drop is about to free, so the volume is deep-copied into a
    // new one-row array first.
    data->vols = static_cast<VolCookedData *>(calloc(1, sizeof(VolCookedData)));
    if (!data->vols || PerfCopyCookedVolume(data->vols, match, data->nRWBucks, data->nLatBucks) != 0) {
        PERF_DBG("Copy volpath malloc failed...\n");
        // A failed copy has already released its own arrays, so only the row itself is left to
        // free.
        free(data->vols);
        data->vols = nullptr;
        drop();
        MpapiStatusSetText(status, -2, MPAPI_ERR_NO_MEMORY, "Insufficient memory.");
        return -1;
    }
    data->nVols = 1;
    drop();
    return 0;
}
