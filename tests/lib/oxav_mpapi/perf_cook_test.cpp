// The cooking of performance data: the marker arithmetic against a 128-bit
// reference at the bit-length boundaries, the bucket descriptions, a
// volume's and a path's cooked figures from two samples, the volume order
// and the cull by device name.
#include "fake_dsm.h"

#include "oxav_mpapi/base_iocmd.h"
#include "oxav_mpapi/mpapi_perf.h"

#include <cstdlib>
#include <cstring>
#include <string>

namespace perf_cook_test
{

namespace
{

// The traces are part of what the cooking reports: every suite switches
// them on before the library first looks the switch up.
class Traced : public testing::Test
{
protected:
    // Sample and Cull derive from Traced, so their suites set the switch too. PerfArithmetic and
    // PerfOrder are aliases of it, which gives TEST_F separate suite names without separate
    // classes.
    static void SetUpTestSuite() { setenv("OXAVMPAPI_DBG", "1", 1); }
};
using PerfArithmetic = Traced;
using PerfOrder = Traced;

// Short names for the two markers that stand in place of a figure: NS where there was nothing to
// measure, OVF where the result does not fit in 32 bits.
constexpr uint32_t NS = QVMP_PERF_NO_SAMPLES, OVF = QVMP_PERF_OVERFLOW;
// The driver's 10 MHz counter: microseconds = ticks x 1e6 / 1e7.
constexpr uint64_t kNum = 10000000, kDen = 1000000;

// The exact result as the library should report it. 0xFFFFFFFF itself still passes as a number and
// OVF starts one above it. Zero is returned as 0 here, so a caller whose function marks zero
// differently has to map it first.
uint32_t reference(unsigned __int128 value)
{
    return value > 0xFFFFFFFFu ? OVF : static_cast<uint32_t>(value);
}

size_t count_of(const std::string &text, const std::string &what)
{
    // The search resumes one character after each hit, so overlapping matches would count
    // separately.
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

struct TicksCase {
    const char *name;
    uint64_t ticks, num, den;
    // When not 0, the shortfall from the wide result must stay below this many microseconds; an
    // overshoot fails.
    uint64_t tolerance; // 0: exact
};

TEST_F(PerfArithmetic, TicksToMicrosecondsMatchesTheWideResultAcrossTheBitLengthBoundary)
{
    // The first two rows sit on either side of the switch. A 53-bit tick count times the 10-bit
    // 1023 needs 63 bits and is multiplied first, so the result is exact. With 54 bits the
    // division comes first: (2^54 - 1) / 2^40 truncates to 16383, and 16383 x 1023 = 16759809,
    // where the wide result is 16760831. The loss of 1022 is just inside the tolerance of 1023.
    const TicksCase cases[] = {
        {"63 bits: direct", (1ull << 53) - 1, 1ull << 40, 1023, 0},
        {"64 bits: divided first", (1ull << 54) - 1, 1ull << 40, 1023, 1023},
        {"divided first, still too wide", 1ull << 63, 1, 2, 0},
        {"above 32 bits", 1ull << 40, 1, 1, 0},
        {"the usual counter", 12345678, kNum, kDen, 0},
        {"zero", 0, kNum, kDen, 0},
        {"under one microsecond", 5, kNum, kDen, 0},
    };
    for (const TicksCase &c : cases) {
        unsigned __int128 wide = static_cast<unsigned __int128>(c.ticks) * c.den / c.num;
        // A conversion that comes to zero is reported as NS, not as 0. 5 ticks are 0.5
        // microseconds, truncate to 0 and so count as no sample, the same as 0 ticks.
        uint32_t expected = wide == 0 ? NS : reference(wide);
        uint32_t got = PerfTicksToUsec(c.ticks, c.num, c.den);
        // A marker has to match exactly even in a row with a tolerance. The subtraction below is
        // unsigned, so a result above the expected one wraps to a huge difference and fails.
        if (c.tolerance == 0 || expected >= OVF)
            EXPECT_EQ(got, expected) << c.name;
        else
            EXPECT_LT(static_cast<uint64_t>(expected - got), c.tolerance) << c.name;
    }
    EXPECT_EQ(PerfBitLength(0), 0u);
    // 1 has length 0, the same as 0, while 2 already has length 2. Code that adds bit lengths to
    // choose its order of multiplying and dividing depends on these values.
    EXPECT_EQ(PerfBitLength(1), 0u);
    EXPECT_EQ(PerfBitLength(2), 2u);
    EXPECT_EQ(PerfBitLength(~0ull), 64u);
}

struct AvgCase {
    const char *name;
    uint64_t ticks, count, num, den;
    // Here the result may differ by up to and including this many microseconds, in either
    // direction.
    uint64_t tolerance;
};

TEST_F(PerfArithmetic, AverageResponseTimeMatchesTheWideResultOnEveryRoad)
{
    // The rows steer by operand size through the different orders of multiplying and dividing. In
    // the fallback row 2^62 / 2^40 leaves 2^22 ticks for each I/O, times 256 and over 10 gives
    // 107374182. The usual counter turns 10000000 ticks into one second, which over 4 I/Os is
    // 250000 microseconds.
    const AvgCase cases[] = {
        {"63 bits: direct", (1ull << 53) - 1, 7, 1ull << 20, 1023, 0},
        {"wide, counter at least as long as the count", 1ull << 62, 1000, 1ull << 20, 10, 2},
        {"wide, long count, ticks over counter fits", 1ull << 60, 1ull << 40, 10, 16, 0},
        {"wide, long count, falls back to ticks over count", 1ull << 62, 1ull << 40, 10, 256, 1},
        {"above 32 bits", 1ull << 50, 1, 1, 1, 0},
        {"no time, some I/O", 0, 5, kNum, kDen, 0},
        {"the usual counter", 10000000, 4, kNum, kDen, 0},
    };
    for (const AvgCase &c : cases) {
        // Truncating after each of the two divisions gives the same as one division by num x
        // count, so the reference loses nothing by going in steps.
        unsigned __int128 wide = static_cast<unsigned __int128>(c.ticks) * c.den / c.num / c.count;
        // Unlike the tick conversion, an average of zero stays 0: five I/Os that took no time were
        // still measured.
        uint32_t expected = reference(wide);
        uint32_t got = PerfAvgUsec(c.ticks, c.count, c.num, c.den);
        if (c.tolerance == 0 || expected >= OVF)
            EXPECT_EQ(got, expected) << c.name;
        else
            EXPECT_LE(expected > got ? expected - got : got - expected, c.tolerance) << c.name;
    }
    // A count of 0 cannot go in the table, because the reference would divide by it. The library
    // has to answer NS before it divides.
    EXPECT_EQ(PerfAvgUsec(100, 0, kNum, kDen), NS) << "no I/O";
}

TEST_F(PerfArithmetic, RatesCarryTheirMarkersAndAnOverflowTracesOnce)
{
    // The second argument decides what a zero rate means: 0 when it is 1, NS when it is 0. The
    // next two values are neighbours: 4294967295 is the largest that passes as a number, and one
    // more is an overflow.
    EXPECT_EQ(PerfRate32(0, 1), 0u);
    EXPECT_EQ(PerfRate32(0, 0), NS);
    EXPECT_EQ(PerfRate32(4294967295ull, 1), 4294967295u);
    // Capturing starts after the calls above, so the count below belongs to the one overflowing
    // call.
    testing::internal::CaptureStdout();
    EXPECT_EQ(PerfRate32(4294967296ull, 1), OVF);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(count_of(out, "overflow "), 1u) << out;
    // The trace prints in hexadecimal: 100000000 is 4294967296.
    EXPECT_NE(out.find("100000000- 0 = 100000000"), std::string::npos) << out;
}

// Driver settings shared by the tests, with bounds in ticks of the 10 MHz counter, ten to a
// microsecond. Bounds 6, 8 and 10 are the ones that show up in the latency descriptions. The
// filler between them is far smaller (bounds[7] is 70 ticks, or 7 microseconds), so reading a
// neighbouring bin by mistake gives a visibly wrong figure.
MpxPerfSvcRecord usual_settings()
{
    MpxPerfSvcRecord s{};
    s.operation = MPX_PERF_OP_SNAPSHOTS;
    s.enabled = 1;
    s.interval = 1000;
    s.samples = 10;
    s.divisor = kNum;
    s.multiplier = kDen;
    for (uint32_t b = 0; b < MPX_PERF_BUCKETS - 1; ++b)
        s.bounds[b] = 10 * b;
    s.bounds[6] = 10000;    // 1 ms
    s.bounds[8] = 100000;   // 10 ms
    s.bounds[10] = 1000000; // 100 ms
    // The last bin is open ended. Its description comes out as 0, not as a converted bound.
    s.bounds[15] = ~0ull;
    return s;
}

TEST_F(PerfArithmetic, TheBucketDescriptionsComeFromTheDriversBins)
{
    MpxPerfSvcRecord s = usual_settings();
    PMIConsolidatedPerfData data{};
    qvmp_StatusMsg_t st;
    MpapiStatusReset(&st);
    ASSERT_EQ(PerfInitCookedData(&data, &s, &st), 0);
    ASSERT_EQ(data.nLatBucks, 4u);
    ASSERT_EQ(data.nRWBucks, 4u);
    // Each bound is converted from ticks to microseconds: 10000 x 1000000 / 10000000 = 1000.
    EXPECT_EQ(std::vector<uint32_t>(data.DescLatBucks, data.DescLatBucks + 4),
              (std::vector<uint32_t>{1000, 10000, 100000, 0}));
    // The size descriptions do not depend on the settings above, which hold no sizes.
    EXPECT_EQ(std::vector<uint32_t>(data.pDescSizeRWBucks, data.pDescSizeRWBucks + 4),
              (std::vector<uint32_t>{4, 8, 128, 128}));
    qvmp_PMIConsolidatedPerfDataFree(&data);
}

// One volume of one path, both samples zero but their times a second apart.
class Sample : public Traced
{
protected:
    void SetUp() override
    {
        MpapiStatusReset(&st_);
        ASSERT_EQ(PerfVolSampleAlloc(&sample_, 1, 4, 4, &st_), 0);
        // Capture times are in nanoseconds. With exactly one second between the samples, each rate
        // equals the plain difference of the counters, which keeps the expected figures easy to
        // follow.
        sample_->prev->dataTime = 5ull * 1000000000;
        sample_->cur->dataTime = 6ull * 1000000000;
        sample_->cur->pathCount = sample_->prev->pathCount = 1;
        // -1 in both directions stands for a minimum that no I/O has set yet. A direction left
        // like this cooks to NS.
        for (MpxRawPerfData *r : {sample_->cur, sample_->prev})
            r->paths[0].block.minLatency[0] = r->paths[0].block.minLatency[1] = -1;
    }
    void TearDown() override { PerfVolSampleFree(sample_); }
    MpxRawPerfPath &cur_path() { return sample_->cur->paths[0]; }
    PathCookedData &cooked_path() { return sample_->cooked->paths[0]; }

    PerfVolSample *sample_ = nullptr;
    MpxPerfSvcRecord settings_ = usual_settings();
    qvmp_StatusMsg_t st_;
};

TEST_F(Sample, BucketsWithoutIoHaveNoSamplesAndRatesFollowTheMeasuredInterval)
{
    MpxVolPerfBlock &c = sample_->cur->volume;
    // The first index is the direction, 0 for reads and 1 for writes, and the second is the
    // driver's bin.
    c.count[0][4] = 1; // read bucket 1: one I/O of no blocks
    c.latencySum[0][4] = 20000;
    c.count[0][5] = 10; // read bucket 2 spans bins 5 to 8
    c.count[0][8] = 10;
    c.blocks[0][8] = 512;
    // The bucket adds up its bins before averaging: 200000 ticks are 20000 microseconds, over 10 +
    // 10 I/Os gives 1000.
    c.latencySum[0][5] = 200000;
    c.count[1][15] = 5000000000ull; // write bucket 3: beyond 32 bits a second
    c.blocks[1][15] = 5000000000ull;
    // 5000000000000 ticks are 500000000000 microseconds, over 5000000000 I/Os gives 100. The
    // average comes from the raw counters, so it stays a number although both rates of this bucket
    // overflow.
    c.latencySum[1][15] = 5000000000000ull;
    ASSERT_EQ(PerfCookVolume(sample_, &settings_, PMI_FLAG_COOKED, &st_), 0);
    const VolCookedData &v = *sample_->cooked;
    // The cooked arrays hold the four read buckets first and then the four write buckets, so write
    // bucket 3 is at 4 + 3 = 7.
    const uint32_t rd0 = 0, rd1 = 1, rd2 = 2, wr3 = 7;
    EXPECT_EQ(v.BlksSec[rd0], NS);
    EXPECT_EQ(v.IOsSec[rd0], NS);
    EXPECT_EQ(v.AveRT[rd0], NS);
    EXPECT_EQ(v.BlksSec[rd1], 0u) << "I/O without blocks is a rate of 0";
    EXPECT_EQ(v.IOsSec[rd1], 1u);
    EXPECT_EQ(v.AveRT[rd1], 2000u);
    EXPECT_EQ(v.BlksSec[rd2], 512u);
    EXPECT_EQ(v.IOsSec[rd2], 20u);
    EXPECT_EQ(v.AveRT[rd2], 1000u);
    EXPECT_EQ(v.IOsSec[wr3], OVF);
    EXPECT_EQ(v.BlksSec[wr3], OVF);
    EXPECT_EQ(v.AveRT[wr3], 100u);
    // The direction's total is 1 + 20. The bucket marked NS must be left out of the sum and not
    // added as a number.
    EXPECT_EQ(v.RdIOsSec, 21u);
    EXPECT_EQ(v.RdVolBlksSec, 512u);
    // The average is weighted by I/O: 2000 + 20000 microseconds over 21 I/Os gives 1047. Averaging
    // the two bucket averages would give 1500.
    EXPECT_EQ(v.RdAveRT, 22000u / 21);
    // One overflowing bucket makes the write total an overflow, and that carries on into the total
    // of both directions.
    EXPECT_EQ(v.WrIOsSec, OVF);
    EXPECT_EQ(v.TotIOsSec, OVF);
}

TEST_F(Sample, EqualCaptureTimesAreAZeroInterval)
{
    // The interval divides the rates, so a zero one has to be refused with an error before
    // anything is computed.
    sample_->cur->dataTime = sample_->prev->dataTime;
    testing::internal::CaptureStdout();
    EXPECT_EQ(PerfCookVolume(sample_, &settings_, 0, &st_), -1);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(st_.errStatus, -2);
    EXPECT_EQ(st_.errNo, 0x0EBAD001u);
    EXPECT_NE(out.find("Interval is zero\n"), std::string::npos) << out;
}

TEST_F(Sample, APathWithoutReadsHasNoReadFigures)
{
    MpxRawPerfPath &c = cur_path();
    c.block.minLatency[1] = 20000; // 2 ms
    c.block.maxLatency[1] = 50000;
    c.block.count[1][7] = 3;
    c.block.count[1][12] = 1;
    c.block.latencySum[1][7] = 60000;
    // A path counts its blocks per direction, not per bin as a volume does.
    c.block.blocks[1] = 24;
    // failed shows up as RetryDelta and deadCount as ErrorDelta. Neither may turn the read figures
    // into numbers.
    c.block.failed[0] = 2;
    c.deadCount = 1;
    ASSERT_EQ(PerfCookVolume(sample_, &settings_, PMI_FLAG_COOKED, &st_), 0);
    const PathCookedData &p = cooked_path();
    for (uint32_t value : {p.RdMnLat, p.RdMxLat, p.RdIOsPerSec, p.TotallatencyRd, p.RdBlksPerSec})
        EXPECT_EQ(value, NS);
    // The number of I/Os is a plain count, so no reads gives 0 here where the rates and latencies
    // give NS.
    EXPECT_EQ(p.pathIOsRd, 0u);
    EXPECT_EQ(p.bThpLatSupp, 1u);
    EXPECT_EQ(p.WrMnLat, 2000u);
    EXPECT_EQ(p.WrMxLat, 5000u);
    EXPECT_EQ(p.pathIOsWr, 4u);
    EXPECT_EQ(p.WrIOsPerSec, 4u);
    EXPECT_EQ(p.WrBlksPerSec, 24u);
    // This is the sum over all writes, not an average: 60000 ticks are 6000 microseconds.
    EXPECT_EQ(p.TotallatencyWr, 6000u);
    EXPECT_EQ(p.RetryDelta, 2u);
    EXPECT_EQ(p.ErrorDelta, 1u);
    // Reads take the first four entries and writes the last four. Bin 7 falls in latency bucket 1
    // and bin 12 in bucket 3, hence entries 5 and 7.
    EXPECT_EQ(std::vector<uint32_t>(p.Lat, p.Lat + 8), (std::vector<uint32_t>{0, 0, 0, 0, 0, 3, 0, 1}));
}

struct MaxCase {
    const char *name;
    uint64_t maxTicks;
    uint32_t expected;
};

TEST_F(Sample, TheMaximumLatencyKeepsZeroAndMarksWhatRoundsAway)
{
    // A maximum of 0 ticks stays 0, but 5 ticks truncate to 0 microseconds and are marked NS, so
    // the two cases remain distinguishable. 30000 ticks convert to 3000.
    const MaxCase cases[] = {{"no maximum", 0, 0}, {"under a microsecond", 5, NS}, {"3 ms", 30000, 3000}};
    for (const MaxCase &m : cases) {
        cur_path().block.minLatency[0] = 1;
        cur_path().block.maxLatency[0] = m.maxTicks;
        ASSERT_EQ(PerfCookPath(&cur_path(), &sample_->prev->paths[0], 4, &settings_, &cooked_path(), &st_),
                  0);
        EXPECT_EQ(cooked_path().RdMxLat, m.expected) << m.name;
        EXPECT_EQ(cooked_path().RdMnLat, NS) << m.name << ": a minimum under a microsecond";
    }
    // A bucket whose sum passes 32 bits is an overflow; the next still
    // starts after it.
    cur_path().block.count[0][0] = 0xFFFFFFFFull;
    // Bins 0 and 1 share bucket 0. Each count fits in 32 bits, but together they make 4294967296.
    cur_path().block.count[0][1] = 1;
    // Bin 7 opens bucket 1. If the summing stopped at the overflow without passing the remaining
    // bins of bucket 0, this count would land in the wrong place.
    cur_path().block.count[0][7] = 9;
    ASSERT_EQ(PerfCookPath(&cur_path(), &sample_->prev->paths[0], 4, &settings_, &cooked_path(), &st_), 0);
    EXPECT_EQ(cooked_path().Lat[0], OVF);
    EXPECT_EQ(cooked_path().Lat[1], 9u);
}

// Builds a sample with one path and the given name and family; the caller owns it. EXPECT is used
// because ASSERT cannot return from a function that yields a value.
PerfVolSample *named(const char *name, uint32_t lamType)
{
    PerfVolSample *s = nullptr;
    qvmp_StatusMsg_t st;
    EXPECT_EQ(PerfVolSampleAlloc(&s, 1, 4, 4, &st), 0);
    snprintf(s->cooked->pseudoDevName, sizeof s->cooked->pseudoDevName, "%s", name);
    s->cooked->lamType = lamType;
    return s;
}

TEST_F(PerfOrder, VolumesOrderByFamilyThenByTheNumberInTheirName)
{
    // Compared as text, harddisk10 would come before harddisk2. harddisk11 has the highest number
    // but the lower lamType, so it shows that the family outranks the number.
    PerfVolSample *h2 = named("harddisk2", 1), *h10 = named("harddisk10", 1), *other = named("harddisk11", 0),
                  *plain = named("disk", 1);
    EXPECT_LT(PerfCompareVolumes(h2, h10), 0);
    EXPECT_GT(PerfCompareVolumes(h10, h2), 0);
    EXPECT_LT(PerfCompareVolumes(other, h2), 0) << "family first";
    EXPECT_EQ(PerfCompareVolumes(h2, h2), 0);
    EXPECT_NE(PerfCompareVolumes(plain, h2), 0) << "a name without digits compares by its bytes";
    // A missing volume on the left compares as greater, which sorts it to the end.
    EXPECT_EQ(PerfCompareVolumes(nullptr, h2), 1);
    for (PerfVolSample *s : {h2, h10, other, plain})
        PerfVolSampleFree(s);
}

// Two cooked volumes, harddisk2 (path c1t2d3) and harddisk7, against a
// driver that knows harddisk2 and harddisk7 as managed devices.
class Cull : public Traced
{
protected:
    void SetUp() override
    {
        // The fake driver answers the device id query and refuses other commands. Of the device
        // numbers it knows just 2 and 7, so harddisk9 is not found.
        dsm_.iocmd = [](const std::string &module, uint32_t command, void *data, int32_t length) -> uint32_t {
            if (module != "mpio" || command != OXS_IOCMD_GET_DEVICE_ID || length != sizeof(OxsDeviceIdInfo))
                return OXS_STATUS_UNKNOWN_COMMAND;
            auto *info = static_cast<OxsDeviceIdInfo *>(data);
            if (info->userDev != 2 && info->userDev != 7)
                return OXS_STATUS_NOT_FOUND;
            strcpy(info->deviceId.owner, "Mp");
            info->deviceId.version = 1;
            info->deviceId.kind = 2;
            return 0;
        };
        MpapiStatusReset(&st_);
        MpxPerfSvcRecord s = usual_settings();
        ASSERT_EQ(PerfInitCookedData(&data_, &s, &st_), 0);
        PerfVolSampleList list{};
        PerfVolSample *a = named("harddisk7", 0), *b = named("harddisk2", 0);
        // Only harddisk2's path carries this name, so a lookup by c1t2d3 has a single match.
        snprintf(b->cooked->paths[0].nativeDevName, sizeof b->cooked->paths[0].nativeDevName, "c1t2d3");
        for (PerfVolSample *x : {a, b}) {
            // The two times must differ, because cooking refuses a zero interval. The newer one,
            // 2000000000 nanoseconds, is the time stamp of 2 seconds checked later.
            x->cur->dataTime = 2000000000;
            x->prev->dataTime = 1000000000;
            // Appends to a doubly linked list: the first sample becomes the head, the next is
            // linked behind the tail. prevEntry is the link; prev is the sample's older reading.
            list.head ? (list.tail->next = x, x->prevEntry = list.tail) : (list.head = x);
            list.tail = x;
            list.count++;
        }
        ASSERT_EQ(PerfConsolidate(&data_, PMI_FLAG_COOKED, &list, &st_), 0);
        ASSERT_EQ(data_.nVols, 2u);
        // Set by hand so that a test can see the cull bring it down to 0 together with nVols.
        data_.nRawVols = 2;
    }
    void TearDown() override
    {
        qvmp_PMIConsolidatedPerfDataFree(&data_);
        qvmp_OutBufFreeLists(&out_);
    }
    // Asks for one device by name. The name is kept in a member because in_ goes on pointing to it
    // after the call, and AnUnknownNameIsAnEmptyAnswer passes in_ again.
    int cull(const char *name)
    {
        snprintf(names_[0], sizeof names_[0], "%s", name);
        in_.optionMask = QVMP_PERF_BY_DEVICE;
        in_.numDevs = 1;
        in_.devNames = names_;
        return PerfCullRequested(&in_, &out_, &data_, &st_);
    }

    fakedsm::FakeDsm dsm_;
    PMIConsolidatedPerfData data_{};
    qvmp_InBuf_t in_{};
    qvmp_OutBuf_t out_{};
    qvmp_Name_t names_[1];
    qvmp_StatusMsg_t st_;
};

TEST_F(Cull, APseudoNameKeepsItsVolume)
{
    ASSERT_EQ(cull("harddisk2"), 0);
    ASSERT_EQ(data_.nVols, 1u);
    EXPECT_STREQ(data_.vols[0].pseudoDevName, "harddisk2");
    EXPECT_EQ(out_.numStatus, 1u);
    EXPECT_EQ(data_.timeStamp, 2u) << "the newest sample's capture time, in seconds";
}

TEST_F(Cull, ACtdNameFindsItsVolumeByAPath)
{
    ASSERT_EQ(cull("c1t2d3"), 0);
    ASSERT_EQ(data_.nVols, 1u);
    EXPECT_STREQ(data_.vols[0].pseudoDevName, "harddisk2");
    ASSERT_EQ(data_.vols[0].nPaths, 1u);
    EXPECT_NE(data_.vols[0].paths[0].Lat, nullptr) << "the kept path has a bucket array of its own";
}

TEST_F(Cull, AnUnknownNameIsAnEmptyAnswer)
{
    // A name that matches nothing is still a success; the caller learns of it from the zero
    // counts.
    ASSERT_EQ(cull("harddisk9"), 0);
    EXPECT_EQ(data_.nVols, 0u);
    EXPECT_EQ(data_.nRawVols, 0u);
    in_.optionMask = 0;
    EXPECT_EQ(PerfCullRequested(&in_, &out_, &data_, &st_), 0) << "nothing asked, nothing culled";
    // A mask that is neither empty nor the by-device option is an error, not a request to keep
    // everything.
    in_.optionMask = 1;
    EXPECT_EQ(PerfCullRequested(&in_, &out_, &data_, &st_), -1);
    EXPECT_EQ(st_.errNo, 0x0EBAD001u);
}

} // namespace
} // namespace perf_cook_test
