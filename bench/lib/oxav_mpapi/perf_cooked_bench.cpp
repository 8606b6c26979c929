// The cooked performance request (private slot 6) over the test transport
// at 128, 512 and 2,048 volumes of 8 paths, each volume answering its two
// samples (command 313): milliseconds per call (the median of three runs)
// for a collection with cooked paths (flags 4), a collection that also keeps
// the raw sets (flags 6), and the same request served from the persisted
// copy; then the growth per doubling of the volumes from this same run (2.0
// is linear; a volume-by-path matching of the paths would be 4.0).
#include "scripted_library.h"

#include "oxav_mpapi/mpapi_manage.h"
#include "oxav_mpapi/mpapi_perf.h"
#include "qv/machine.h"
#include "qvwin/windows.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace
{

constexpr int kRuns = 3;
// The index ties three places together: the service record reports it, each request asks for it,
// and the file written before a collection must carry a different one.
constexpr uint32_t kPaths = 8, kIndex = 5;

// The settings and samples the scripted driver does not answer itself.
int with_samples(DsmHandle *handle, const char *module, uint32_t command, void *data, uint32_t length,
                 uint32_t *status)
{
    // A command is answered here when its record length matches too; any other length falls
    // through to the fixture's transport at the end.
    if (command == MP_IOCMD_GET_PERF_SVC && length == sizeof(MpxPerfSvcRecord)) {
        auto *s = static_cast<MpxPerfSvcRecord *>(data);
        s->enabled = 1;
        s->interval = 60000;
        s->samples = 10;
        s->instanceCounter = kIndex;
        s->divisor = 10000000;
        s->multiplier = 1000000;
        // Bounds double from 1000 (1000, 2000, 4000 and so on), and the last bucket gets the
        // largest 64-bit value, so no latency lies above every bound.
        for (uint32_t b = 0; b < MPX_PERF_BUCKETS; ++b)
            s->bounds[b] = b + 1 < MPX_PERF_BUCKETS ? 1000ull << b : ~0ull;
        // The comma operator stores the zero status first and then returns 0, so both results
        // report success.
        return *status = 0, 0;
    }
    if (command == MP_IOCMD_GET_RAW_PERF_DATA && length == sizeof(MpxRawPerfData)) {
        auto *r = static_cast<MpxRawPerfData *>(data);
        // The record is request and answer in one: the sample id is read from it, and every
        // counter below grows in proportion to it, so a later sample is never behind an earlier
        // one and their differences are exact multiples.
        const uint64_t k = r->sampleId;
        r->now = r->dataTime = k * 60000000000ull;
        r->version = 512;
        r->pathCount = kPaths;
        for (uint32_t b = 0; b < MPX_PERF_BUCKETS; ++b)
            for (int d = 0; d < 2; ++d) {
                // Bucket 0 of sample 2 gets 200 counts, 1600 blocks and a latency sum of 4000000.
                // Blocks per count (8) and latency per count (20000) are the same in every bucket
                // and sample.
                r->volume.count[d][b] = k * (b + 1) * 100;
                r->volume.blocks[d][b] = k * (b + 1) * 800;
                r->volume.latencySum[d][b] = k * (b + 1) * 2000000;
            }
        for (uint32_t p = 0; p < kPaths; ++p) {
            MpxPathPerfBlock &b = r->paths[p].block;
            r->paths[p].slot = 0;
            for (uint32_t bin = 0; bin < MPX_PERF_BUCKETS; ++bin)
                b.count[0][bin] = b.count[1][bin] = k * 10;
            // The extremes do not scale with the sample id, unlike the counters: they are levels,
            // not running totals.
            b.minLatency[0] = b.minLatency[1] = 1000;
            b.maxLatency[0] = b.maxLatency[1] = 90000;
            b.blocks[0] = b.blocks[1] = k * 4096;
        }
        return *status = 0, 0;
    }
    return snapfix::Driver::transport(handle, module, command, data, length, status);
}

struct Figure {
    double collect, raw, persisted;
};

// Times one request, leaving the freeing of its results outside the measured span. A failure
// clears the flag but success never sets it, so one flag can gather the outcome of many calls.
double call_ms(qvmp_Session_t *session, uint32_t flags, uint32_t volumes, bool *ok)
{
    qvmp_InBuf_t in{};
    in.setVal = kIndex;
    in.xtraSetVal[0] = flags;
    qvmp_OutBuf_t out{};
    qvmp_ConfigId_t id{};
    PMIConsolidatedPerfData data{};
    qvmp_StatusMsg_t s;
    auto start = std::chrono::steady_clock::now();
    int r = qvmp_PvtPerfGetCooked(session, &id, &in, &out, &data, &s);
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    // The volume count is checked as well as the result, so an answer holding another size's
    // volumes, say 128 when 512 are expected, counts as a failure and not as a fast call.
    if (r != 0 || data.nVols != volumes) {
        fprintf(stderr, "flags %u at %u volumes: %d, %u volumes (%s)\n", flags, volumes, r, data.nVols,
                s.data);
        *ok = false;
    }
    qvmp_PMIConsolidatedPerfDataFree(&data);
    qvmp_OutBufFreeLists(&out);
    return ms;
}

// Sorts the caller's array in place; the reference parameter makes the compiler reject an array of
// any other length than kRuns.
double median(double (&runs)[kRuns])
{
    std::sort(runs, runs + kRuns);
    return runs[kRuns / 2];
}

bool measure(qvmp_Session_t *session, uint32_t volumes, Figure *figure)
{
    snapfix::Driver driver;
    driver.populate(volumes, kPaths);
    qvmp_StatusMsg_t s;
    // The refresh follows the populating and precedes the timed calls, so its own cost stays out
    // of the figures.
    if (qvmp_SessionRefresh(session, &s) != 0)
        return false;
    bool ok = true;
    double collect[kRuns], raw[kRuns], persisted[kRuns];
    for (int r = 0; r < kRuns; ++r) {
        // A file of another index: the request collects (and persists).
        PmiFileWrite(0, "There's no Data\n");
        // The order matters: this call leaves the copy that the next, identical call is served
        // from. The raw-set call comes last, and the next round rewrites the file before
        // collecting again.
        collect[r] = call_ms(session, PMI_FLAG_COOKED, volumes, &ok);
        persisted[r] = call_ms(session, PMI_FLAG_COOKED, volumes, &ok);
        raw[r] = call_ms(session, PMI_FLAG_COOKED | PMI_FLAG_RAW_SETS, volumes, &ok);
    }
    *figure = {median(collect), median(raw), median(persisted)};
    // The figures are filled in even when a call failed, so they mean something only if this
    // returns true.
    return ok;
}

// The persisted copy lives beside the library the product key names.
bool library_directory()
{
    std::string dir = (std::filesystem::temp_directory_path() / "qv-perfbench-XXXXXX").string();
    if (!mkdtemp(dir.data()))
        return false;
    // This directory stands for the one in the C: path registered below, under the machine
    // directory's fs/C.
    std::filesystem::create_directories(dir + "/fs/C/Program Files/OXA/Quorvanel");
    qv::set_machine_dir(dir);
    HKEY key;
    const char path[] = "C:\\Program Files\\OXA\\Quorvanel\\liboxav_mpapi_rtl.dll";
    if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Oxa\\Quorvanel", 0, nullptr, 0, KEY_ALL_ACCESS,
                        nullptr, &key, nullptr) != 0)
        return false;
    // The size of the array includes the terminating null, which a REG_SZ value's length has to
    // count.
    bool set = RegSetValueExA(key, "liboxav_mpapi_rtl.dll", 0, REG_SZ, reinterpret_cast<const BYTE *>(path),
                              sizeof path) == 0;
    RegCloseKey(key);
    // The last argument overwrites inherited values, so the caller's environment cannot switch the
    // persisted copy off for a run.
    setenv("MPAPI_DISABLE_READPMIXML", "0", 1);
    setenv("MPAPI_DISABLE_WRITEPMIXML", "0", 1);
    return set;
}

} // namespace

int main()
{
    if (!library_directory()) {
        fprintf(stderr, "no library directory for the persisted copy\n");
        return 1;
    }
    qvmp_Session_t *session = benchlib::start_scripted_library();
    if (!session)
        return 1;
    // Installed once the library has started and before the first measurement, which needs the
    // sample answers.
    MpapiState()->transport = with_samples;
    const uint32_t sizes[] = {128, 512, 2048};
    Figure figures[3];
    for (int i = 0; i < 3; ++i)
        if (!measure(session, sizes[i], &figures[i])) {
            fprintf(stderr, "a request failed at %u volumes\n", sizes[i]);
            return 1;
        }
    printf("cooked performance request, %u paths per volume (median of %d), ms per call\n", kPaths, kRuns);
    printf("  volumes   collect (4)   collect + raw (6)   persisted (4)\n");
    for (int i = 0; i < 3; ++i)
        printf("  %7u   %11.2f   %17.2f   %13.2f\n", sizes[i], figures[i].collect, figures[i].raw,
               figures[i].persisted);
    for (int i = 1; i < 3; ++i) {
        // Four times the volumes: two doublings.
        auto perDoubling = [&](double now, double before) { return std::sqrt(now / before); };
        // For example, 10 ms growing to 40 ms over one step prints 2.00, and 10 ms growing to 160
        // ms prints 4.00.
        printf("  growth per doubling %u -> %u: collect %.2f, collect + raw %.2f, persisted %.2f (2.0 is "
               "linear)\n",
               sizes[i - 1], sizes[i], perDoubling(figures[i].collect, figures[i - 1].collect),
               perDoubling(figures[i].raw, figures[i - 1].raw),
               perDoubling(figures[i].persisted, figures[i - 1].persisted));
    }
    // A value below 1 means the persisted copy is cheaper than collecting.
    printf("  persisted against collect at %u volumes: %.2f\n", sizes[2],
           figures[2].persisted / figures[2].collect);
    benchlib::stop_scripted_library(session);
    return 0;
}
