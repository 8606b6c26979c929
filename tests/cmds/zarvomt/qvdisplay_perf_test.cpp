// The performance rows and the bus form on a fixture record: the cells of
// latencies and bucket counts, a path's block with and without verbose, the
// merge of an adapter's paths to one array port, the class separator, and
// sampling intervals under a second.
#include "fake_machine.h"
#include "qvdisplay.h"
#include "zarvomt.h"

#include "oxav_mpapi/mpapi_perf.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace qvdisplay_perf_test
{

namespace
{

// Two reserved counter values, printed as "-" and "OVF". Zero is not one of them: it is a real
// measurement and prints as a number.
constexpr uint32_t NS = QVMP_PERF_NO_SAMPLES, OVF = QVMP_PERF_OVERFLOW;

// Takes the formatter as a parameter so that one table can check both cells. The text is copied
// into the returned string before the local buffer goes away.
std::string cell_of(void (*make)(uint32_t, char *), uint32_t value)
{
    char cell[DISPLAY_CELL_BYTES];
    make(value, cell);
    return cell;
}

struct CellCase {
    uint32_t value;
    const char *latency, *bucket;
};

TEST(PerfCells, LatenciesAreMillisecondsAndCountsScaleOnlyAboveSixDigits)
{
    // Every cell is six characters wide. Latencies come in microseconds: 1234 is 1.23 ms, 999999
    // rounds to 1000, and 1234567 is about 1235 ms, shown as 1.23K. A bucket count of 999999 still
    // fits in full, while 1234567 has seven digits and becomes 1.23M.
    const CellCase cases[] = {
        {NS, "     -", "     -"},       {OVF, "   OVF", "   OVF"},    {500, " 0.500", "   500"},
        {1234, "  1.23", "  1234"},     {999999, "  1000", "999999"}, {1234567, " 1.23K", " 1.23M"},
        {12345678, " 12.3K", " 12.3M"}, {0, " 0.000", "     0"},
    };
    for (const CellCase &c : cases) {
        EXPECT_EQ(cell_of(DisplayLatencyCell, c.value), c.latency) << c.value;
        EXPECT_EQ(cell_of(DisplayBucketCell, c.value), c.bucket) << c.value;
    }
}

// A record of `n` volumes whose paths the test fills.
struct Record {
    PMIConsolidatedPerfData d{};
    // Sets up a service sampling once a minute unless msec says otherwise. The volumes start
    // zeroed, with no paths, which path() relies on.
    explicit Record(uint32_t volumes, uint32_t msec = 60000)
    {
        // The limits are in ticks, ten to a microsecond by the divisor and multiplier: 10000 *
        // 1000000 / 10000000 = 1000 microseconds, or 1 ms. The next two give 10 ms and 100 ms, and
        // the last is open-ended, which makes the four buckets seen in the verbose rows.
        MpxPerfSvcRecord s{};
        s.divisor = 10000000;
        s.multiplier = 1000000;
        s.bounds[6] = 10000;
        s.bounds[8] = 100000;
        s.bounds[10] = 1000000;
        s.bounds[15] = ~0ull;
        qvmp_StatusMsg_t st;
        // Runs before the assignments below so that whatever it initialises cannot overwrite them.
        EXPECT_EQ(PerfInitCookedData(&d, &s, &st), 0);
        d.perfSvcsInfo.bEnable = 1;
        d.perfSvcsInfo.iMsecInt = msec;
        d.blkSizeBytes = 512;
        d.nVols = volumes;
        d.bGotCookedData = 1;
        d.vols = static_cast<VolCookedData *>(calloc(volumes, sizeof(VolCookedData)));
    }
    // The record owns its volumes, paths and counter arrays and releases them all here. Do not
    // copy a Record: both copies would free the same memory.
    ~Record() { qvmp_PMIConsolidatedPerfDataFree(&d); }
    // Appends an idle path to volume v and returns it for the test to fill in. The reference lasts
    // until the next call for the same volume, because realloc may move the array.
    PathCookedData &path(uint32_t v, uint32_t bus, const char *frame, const char *port)
    {
        VolCookedData &vol = d.vols[v];
        vol.paths =
            static_cast<PathCookedData *>(realloc(vol.paths, (vol.nPaths + 1) * sizeof(PathCookedData)));
        // realloc leaves the new element uninitialised, hence the memset. nPaths has already grown
        // when the device name is built below, so a volume's first path is harddisk11.
        PathCookedData &p = vol.paths[vol.nPaths++];
        memset(&p, 0, sizeof p);
        // Four buckets for reads followed by four for writes, so Lat[0] and Lat[4] count the same
        // latency range in the two directions.
        p.Lat = static_cast<uint32_t *>(calloc(8, sizeof(uint32_t)));
        p.hbaId = bus;
        snprintf(p.hwPath, sizeof p.hwPath, "port%u\\path0", bus);
        snprintf(p.frameId, sizeof p.frameId, "%s", frame);
        snprintf(p.storageInterface, sizeof p.storageInterface, "%s", port);
        snprintf(p.nativeDevName, sizeof p.nativeDevName, "harddisk%u", 10 + vol.nPaths);
        // Zero would pass for a measured value, so an idle path must carry the no-samples mark
        // explicitly.
        p.RdMnLat = p.WrMnLat = p.RdMxLat = p.WrMxLat = NS;
        p.RdIOsPerSec = p.WrIOsPerSec = p.RdBlksPerSec = p.WrBlksPerSec = NS;
        p.TotallatencyRd = p.TotallatencyWr = NS;
        p.bThpLatSupp = 1;
        return p;
    }
};

struct Context {
    DisplayContext c{};
    // Prepares a context as the display would before its first row. The heading text is captured
    // and dropped. googletest allows one stdout capture at a time, so build a Context before
    // starting another.
    explicit Context(uint32_t mode, bool verbose = false)
    {
        c.listMode = mode;
        c.verbose = verbose;
        c.width = 80;
        ListCreate(&c.hbaList, DisplayCompareHba, DisplayFreeHbaEntry);
        testing::internal::CaptureStdout();
        DisplayHeaders(&c);
        testing::internal::GetCapturedStdout();
    }
    // Destroys the adapter list with its entries, so pointers taken from the list are good only
    // while the Context lives.
    ~Context() { ListDestroy(&c.hbaList); }
};

// Prints one path's block. verbose goes into the request only; a test wanting the verbose form
// sets it in its Context as well.
std::string row(Context &context, Record &r, const PathCookedData &p, bool verbose)
{
    ZarvomtDisplayReq request{};
    request.listMode = context.c.listMode;
    request.verbose = verbose;
    testing::internal::CaptureStdout();
    PrintPathPerfRow(&request, &context.c, &r.d, r.d.nLatBucks, &p);
    return testing::internal::GetCapturedStdout();
}

TEST(PerfRows, APathWithoutSamplesShowsDashesInItsLatencyCells)
{
    Record r(1);
    PathCookedData &p = r.path(0, 3, "APM0001", "SP A0");
    Context context(9);
    std::string out = row(context, r, p, false);
    EXPECT_NE(out.find("   3 port3\\path0"), std::string::npos) << out;
    EXPECT_NE(out.find("harddisk11"), std::string::npos) << out;
    EXPECT_NE(out.find("Low Latency (ms)      -       -       0      0\n"), std::string::npos) << out;
    EXPECT_NE(out.find("High Latency (ms)      -       -\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("IOs/sec"), std::string::npos) << "only with verbose";
}

TEST(PerfRows, VerboseAddsTheBucketLinesAndTheRates)
{
    Record r(1);
    PathCookedData &p = r.path(0, 1, "APM0001", "SP A0");
    // Both counts belong to the bucket up to 1 ms, reads at index 0 and writes at 4, so they must
    // share one line: 1.23M beside 999999.
    p.Lat[0] = 1234567;
    p.Lat[4] = 999999;
    p.RdIOsPerSec = 20;
    p.WrIOsPerSec = 0;
    Context context(9, true);
    std::string out = row(context, r, p, true);
    EXPECT_NE(out.find("           Lat <=   1ms (#)  1.23M  999999\n"), std::string::npos) << out;
    EXPECT_NE(out.find("     1ms < Lat <=  10ms (#)"), std::string::npos) << out;
    EXPECT_NE(out.find("    10ms < Lat <= 100ms (#)"), std::string::npos) << out;
    EXPECT_NE(out.find("           Lat >  100ms (#)"), std::string::npos) << out;
    EXPECT_NE(out.find("IOs/sec (#)"), std::string::npos) << out;
    EXPECT_NE(out.find("Bytes/sec"), std::string::npos) << out;
}

TEST(PerfBus, PathsOfOneAdapterToOnePortMergeAndClassesAreSeparated)
{
    Record r(2);
    r.d.vols[0].lamType = 0;
    r.d.vols[1].lamType = 1;
    // Two read paths through adapter 2 to one port: {retry, min, max, bucket 1, total}.
    const uint32_t reads[2][5] = {{1, 300, 4000, 5, 6000}, {2, 200, 9000, 7, 12000}};
    // The two paths must merge into one row: retries 1+2=3, the smaller minimum 200, the larger
    // maximum 9000, bucket 5+7=12 and blocks 8+8=16. I/Os add up to 120, and the average is
    // 18000/120 = 150 microseconds, shown as 0.150. Nothing was written, so that cell is a dash.
    for (const uint32_t *v : reads) {
        PathCookedData &p = r.path(0, 2, "APM0001", "SP A0");
        p.RetryDelta = v[0];
        p.RdMnLat = v[1];
        p.RdMxLat = v[2];
        p.Lat[1] = v[3];
        p.TotallatencyRd = v[4];
        p.pathIOsRd = 60;
        p.RdBlksPerSec = 8;
    }
    r.path(0, 3, "APM0001", "SP A0"); // another adapter, idle
    r.path(1, 2, "VRT0002", "FA-1A");
    Context context(10, true);
    ZarvomtDisplayReq request{};
    request.listMode = 10;
    request.verbose = 1;
    OxavLibError_t error{};
    char *slot = nullptr;
    testing::internal::CaptureStdout();
    ASSERT_EQ(DisplayBusPerf(&request, &context.c, &r.d, &error, &slot), 0) << error.errMsg;
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(context.c.hbaCount, 2u);
    // The path of class 1 also runs through adapter 2, so there are two adapters, not three. Each
    // adapter keeps a separate port list per class, and list 0 is the one with the merged pair.
    auto *first = static_cast<HbaEntry *>(context.c.hbaList->head->data);
    ASSERT_EQ(first->busId, 2u);
    auto *merged = static_cast<HbaPortEntry *>(first->hbaPortLists[0]->head->data);
    EXPECT_EQ(merged->pathCount, 2u);
    EXPECT_EQ(merged->perf.RetryDelta, 3u);
    EXPECT_EQ(merged->perf.RdMnLat, 200u);
    EXPECT_EQ(merged->perf.RdMxLat, 9000u);
    EXPECT_EQ(merged->perf.Lat[1], 12u);
    EXPECT_EQ(merged->perf.pathIOsRd, 120u);
    EXPECT_EQ(merged->perf.RdIOsPerSec, 2u) << "120 I/Os over 60 seconds";
    EXPECT_EQ(merged->perf.RdBlksPerSec, 16u);
    EXPECT_EQ(merged->perf.TotallatencyRd, 18000u);
    EXPECT_NE(out.find("Avg  Latency (ms)  0.150       -"), std::string::npos) << out;
    // Finds the second heading by searching again from one character past the first.
    size_t second = out.find("logical device count=1\n", out.find("logical device count=1\n") + 1);
    ASSERT_NE(second, std::string::npos) << out;
    const std::string separator =
        "+----------------------------------------------------------------------------+\n\n\n";
    // The last separator before the second heading must also be the first in the output, so there
    // is exactly one up to there. With no separator at all both searches return npos and agree;
    // the comparison after this one catches that.
    EXPECT_EQ(out.rfind(separator, second), out.find(separator)) << "one separator, before class 1";
    EXPECT_LT(out.find(separator), second);
}

// Two paths with 5 writes each make 10. Over 500 ms that is 20 a second, which dividing by whole
// seconds could not give. An interval of 0 has no rate, so the field must keep the no-samples
// mark.
TEST(PerfBus, IntervalsUnderASecondStillGiveRates)
{
    for (uint32_t msec : {500u, 0u}) {
        Record r(1, msec);
        for (int k = 0; k < 2; ++k) {
            PathCookedData &p = r.path(0, 1, "APM0001", "SP A0");
            p.WrMnLat = 100;
            p.WrMxLat = 100;
            p.pathIOsWr = 5;
        }
        Context context(10);
        ZarvomtDisplayReq request{};
        request.listMode = 10;
        OxavLibError_t error{};
        char *slot = nullptr;
        testing::internal::CaptureStdout();
        ASSERT_EQ(DisplayBusPerf(&request, &context.c, &r.d, &error, &slot), 0) << msec;
        testing::internal::GetCapturedStdout();
        auto *hba = static_cast<HbaEntry *>(context.c.hbaList->head->data);
        auto *merged = static_cast<HbaPortEntry *>(hba->hbaPortLists[0]->head->data);
        EXPECT_EQ(merged->perf.WrIOsPerSec, msec ? 20u : NS) << msec;
    }
}

// A missing record returns 8 and fills errMsg, while a class the display does not know, here 14,
// returns -2 and writes to standard error.
TEST(PerfBus, MissingArgumentsAndUnknownClassesAreRefused)
{
    Record r(1);
    r.d.vols[0].lamType = 14;
    Context context(10);
    ZarvomtDisplayReq request{};
    OxavLibError_t error{};
    char *slot = nullptr;
    EXPECT_EQ(DisplayBusPerf(&request, &context.c, nullptr, &error, &slot), 8);
    EXPECT_STREQ(error.errMsg, "ERROR: Internal Memory Error.");
    testing::internal::CaptureStderr();
    EXPECT_EQ(DisplayBusPerf(&request, &context.c, &r.d, &error, &slot), -2);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "ERROR: Got invalid Array Type from library.\n\n");
}

TEST(PerfPaths, SwappedRecordsKeepTheirOwnBuckets)
{
    Record r(1);
    r.path(0, 2, "A", "P");
    r.path(0, 1, "B", "P");
    r.d.vols[0].paths[0].Lat[0] = 11;
    r.d.vols[0].paths[1].Lat[0] = 22;
    // Fetched after both path() calls, since the second may have moved the array.
    PathCookedData *paths = r.d.vols[0].paths;
    // The 4 is the number of buckets per direction. Each adapter must still have its own count
    // after the swap: 22 with adapter 1 and 11 with adapter 2.
    SwapPathPerfRecords(&paths[0], &paths[1], 4);
    EXPECT_EQ(paths[0].hbaId, 1u);
    EXPECT_EQ(paths[0].Lat[0], 22u);
    EXPECT_EQ(paths[1].hbaId, 2u);
    EXPECT_EQ(paths[1].Lat[0], 11u);
    PathCookedData copy{};
    qvmp_StatusMsg_t st;
    // The copy gets its own bucket array, so it must be freed separately. A source without one,
    // like the empty record below, is refused with an error number.
    ASSERT_EQ(CopyCookedPathRecord(&copy, &paths[0], 4, &st), 0);
    EXPECT_NE(copy.Lat, paths[0].Lat);
    EXPECT_EQ(copy.Lat[0], 22u);
    free(copy.Lat);
    PathCookedData empty{};
    EXPECT_EQ(CopyCookedPathRecord(&copy, &empty, 4, &st), -1);
    EXPECT_EQ(st.errNo, 0x0EBAD001u);
}

TEST(PerfVolumes, PoliciesBeyondTheNameTableAreUnknown)
{
    // Policy 0 takes its name from the array type. Numbers past the last name and negative ones
    // must give unknown, not index outside the table.
    struct Case {
        int32_t policy, arrayType;
        const char *name;
    } cases[] = {{0, 1, "VORTOpt"},  {0, 0, "KaldOpt"},  {0, 2, "ADaptive"}, {3, 0, "RoundRobin"},
                 {9, 0, "ArrayOpt"}, {11, 0, "unknown"}, {12, 2, "unknown"}, {-1, 0, "unknown"}};
    for (const Case &c : cases)
        EXPECT_STREQ(DisplayPolicyName(c.policy, c.arrayType), c.name) << c.policy;
}

// ---- the form over method 15 of the stand-in library ---------------------------------------

// The method-15 replies in the order the passes ask for them.
std::vector<std::string> g_replies;
// Index of the next reply to hand out. It is global like the replies because answer is a plain
// function with no access to the fixture; tests also read it to count the passes made.
size_t g_next;

const char *answer(int32_t method, const char *)
{
    // Static so that the returned pointer outlives the call; the next call overwrites the text.
    // Handshake methods are answered first and use up no reply. Any other method, or a pass beyond
    // the prepared replies, gets an empty text.
    static std::string text;
    if (!zarvomttest::handshake_answer(method, text))
        text = method == 15 && g_next < g_replies.size() ? g_replies[g_next++] : "";
    return text.c_str();
}

// A reply whose service stands at `newest` with `nextMs` to the next sample;
// `volumes` cooked volumes (one path each) of the `raw` the library listed.
std::string cooked_reply(uint32_t newest, uint32_t nextMs, uint32_t volumes, uint32_t raw)
{
    return zarvomttest::command_reply("qvmp_pvtGetCooked_t_cmd", 0, [&](MpapiXmlWriter *w) {
        Record r(volumes);
        r.d.index = newest;
        // Kept apart from the cooked count because the two mean different things at zero: no
        // cooked volumes out of 6 means data is not ready yet, while 0 raw volumes means there are
        // no devices.
        r.d.nRawVols = raw;
        r.d.timeStamp = 1766102400; // 00:00:00 UTC, 19 Dec 2025
        r.d.perfSvcsInfo.iCurRaw = newest;
        r.d.perfSvcsInfo.iMsecNextSamp = nextMs;
        for (uint32_t v = 0; v < volumes; ++v) {
            VolCookedData &vol = r.d.vols[v];
            snprintf(vol.pseudoDevName, sizeof vol.pseudoDevName, "harddisk%u", v);
            for (uint32_t **a : {&vol.BlksSec, &vol.AveRT, &vol.IOsSec})
                *a = static_cast<uint32_t *>(calloc(8, sizeof(uint32_t)));
            r.path(v, 0, "APM0001", "SP A0");
        }
        qvmp_InBuf_t in{};
        qvmp_OutBuf_t out{};
        return qvmp_InBufStruct2Xml(w, &in) && qvmp_OutBufStruct2Xml(w, &out) &&
               qvmp_PMIConsolidatedPerfDataStruct2Xml(w, &r.d, 0);
    });
}

class PerfForm : public zarvomttest::BoundLibrary
{
protected:
    PerfForm() : BoundLibrary(answer) {}
    void SetUp() override
    {
        zarvomttest::BoundLibrary::SetUp();
        // The switch is global to the process, so its value is kept and put back in TearDown. At 0
        // the form fetches its data by method 15, which answer serves.
        saved_ = zarvomtDisablePmiXml;
        zarvomtDisablePmiXml = 0;
        g_replies.clear();
        g_next = 0;
    }
    void TearDown() override
    {
        zarvomtDisablePmiXml = saved_;
        zarvomttest::BoundLibrary::TearDown();
    }
    // One call of the form from index `first`.
    int run(uint32_t first, std::string *out)
    {
        context_.c.perfCurRaw = first;
        testing::internal::CaptureStdout();
        int r = DisplayPerf(&request_, &context_.c, &error_, &slot_);
        *out = testing::internal::GetCapturedStdout();
        return r;
    }

    Context context_{9};
    ZarvomtDisplayReq request_{};
    OxavLibError_t error_{};
    char *slot_ = nullptr;
    int saved_ = 1;
};

struct WaitCase {
    uint32_t nextMs;
    const char *line;
};

TEST_F(PerfForm, WithNowaitTheFormSaysWhenDataWillBeReadyAndExits)
{
    const WaitCase cases[] = {{90000, "Performance data ready in 1 min(s) 30 sec(s) ...\n"},
                              {60000, "Performance data ready in 1 min(s) ...\n"},
                              {500, "Performance data ready in ...\n"}};
    for (const WaitCase &c : cases) {
        g_replies = {cooked_reply(4, c.nextMs, 0, 6)};
        g_next = 0;
        // The form itself clears xml and numSec to end the loop, so each case needs a new request
        // with both set again for the checks below to prove anything.
        request_ = ZarvomtDisplayReq{};
        request_.listMode = 9;
        request_.nowait = 1;
        request_.xml = 1;
        request_.numSec = 5;
        std::string out;
        EXPECT_EQ(run(4, &out), 0) << c.nextMs;
        EXPECT_EQ(out, std::string(c.line) + "Exiting...\n");
        EXPECT_EQ(request_.xml, 0u) << "no echo, no further pass";
        EXPECT_EQ(request_.numSec, 0u);
        EXPECT_EQ(slot_, nullptr);
        // The next sample to ask for is the one after the newest: 4 + 1.
        EXPECT_EQ(context_.c.perfCurRaw, 5u);
    }
}

TEST_F(PerfForm, AnIndexThatLeftTheRingGivesWayToTheNewest)
{
    // Sample 3 is asked for while the service already stands at 9. The first reply brings no
    // volumes, so the form asks again for the newest and shows the second reply. Both must be used
    // up, and the next index is 9 + 1 = 10.
    g_replies = {cooked_reply(9, 30000, 0, 6), cooked_reply(9, 30000, 2, 6)};
    request_.listMode = 9;
    request_.continuous = 1;
    std::string out;
    ASSERT_EQ(run(3, &out), 0) << error_.errMsg;
    EXPECT_EQ(g_next, 2u);
    EXPECT_EQ(context_.c.perfCurRaw, 10u);
    EXPECT_EQ(out.rfind("Timestamp = 00:00:00 UTC, 19 Dec 2025\nSample Interval = 60\n", 0), 0u) << out;
    EXPECT_NE(out.find("Pseudo name=harddisk1\n"), std::string::npos) << out;
    // 30000 ms are 30 seconds, plus one so that the pass comes after the sample.
    EXPECT_EQ(request_.numSec, 31u) << "the next pass when the next sample is due";
}

TEST_F(PerfForm, NoVolumesAtAllIsANamedDeviceNotFound)
{
    qvmp_Name_t names[1] = {"harddisk9"};
    // Each run uses one reply. With no raw volumes the form must fail at once with 8 instead of
    // announcing a wait, naming the device only if one was given.
    g_replies = {cooked_reply(2, 1000, 0, 0), cooked_reply(2, 1000, 0, 0)};
    request_.listMode = 9;
    request_.numDevs = 1;
    request_.devNames = names;
    std::string out;
    EXPECT_EQ(run(2, &out), 8);
    EXPECT_STREQ(error_.errMsg, "ERROR: Bad dev value harddisk9, or not under Quorvanel control.");
    request_.numDevs = 0;
    EXPECT_EQ(run(2, &out), 8);
    EXPECT_STREQ(error_.errMsg, "\nDevice(s) not found.");
}

} // namespace
} // namespace qvdisplay_perf_test
