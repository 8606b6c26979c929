// The performance records: the consolidated record with cooked and raw data
// round trips in dialects 0.1 and 0.4, raw sets only with option bit 1,
// bucket and item numbering, and counts bounded before allocation.
#include "xml_fixture.h"

#include "oxav_mpapi/qvmp_perf.h"

#include <cstring>

namespace xml_perf_test
{

namespace
{

using xmlfix::Dialect;
using xmlfix::document;
using xmlfix::Reader;

// Builds the source record for the round trips. Most arrays get one non-zero value at their last
// index, so an item that is dropped or shifted by one shows up on reading. The blocks come from
// calloc because the tests hand the record to qvmp_PMIConsolidatedPerfDataFree; whatever d pointed
// to before is overwritten, not released.
void sample(PMIConsolidatedPerfData &d)
{
    // Pointers that are not set below, such as pVolsRawPrev, stay null because of this.
    memset(&d, 0, sizeof d);
    d.index = 3;
    d.blkSizeBytes = 512;
    // Needs more than 32 bits: cut to 32 it would come back as 0x34567890.
    d.timeStamp = 0x1234567890ull;
    d.perfSvcsInfo.bEnable = 1;
    d.perfSvcsInfo.nSamples = 9;
    d.nRWBucks = 2;
    d.pDescSizeRWBucks = static_cast<uint32_t *>(calloc(2, 4));
    d.pDescSizeRWBucks[1] = 64;
    d.nLatBucks = 1;
    d.DescLatBucks = static_cast<uint32_t *>(calloc(1, 4));
    d.DescLatBucks[0] = 1000;
    d.nRawVols = 1;
    d.nVols = 1;
    d.bGotCookedData = 1;
    d.vols = static_cast<VolCookedData *>(calloc(1, sizeof(VolCookedData)));
    VolCookedData &v = d.vols[0];
    // Two entries per read/write bucket: nRWBucks is 2, so there are 4, and index 3 is the last.
    // Lat follows the same pattern further down, with one latency bucket and two entries. Changing
    // a bucket count above means resizing these arrays too.
    v.BlksSec = static_cast<uint32_t *>(calloc(4, 4));
    v.BlksSec[3] = 77;
    v.IOsSec = static_cast<uint32_t *>(calloc(4, 4));
    v.AveRT = static_cast<uint32_t *>(calloc(2, 4));
    // The no-samples marker has to pass through as an ordinary number, neither skipped nor turned
    // into zero.
    v.AveRT[1] = QVMP_PERF_NO_SAMPLES;
    v.TotIOsSec = 5;
    v.policy = 3;
    v.arrayType = 1;
    strcpy(v.pseudoDevName, "harddisk4");
    v.nPaths = 1;
    v.paths = static_cast<PathCookedData *>(calloc(1, sizeof(PathCookedData)));
    v.paths[0].hbaId = 2;
    strcpy(v.paths[0].hwPath, "port2\\path0\\tgt0\\lun4");
    v.paths[0].Lat = static_cast<uint32_t *>(calloc(2, 4));
    v.paths[0].Lat[1] = 8;
    v.paths[0].TotallatencyWr = 11;
    d.bGotRawData = 1;
    d.pVolsRawCur = static_cast<qvmp_pvtVolPathRawData_t *>(calloc(1, sizeof(qvmp_pvtVolPathRawData_t)));
    qvmp_pvtVolPathRawData_t &raw = *d.pVolsRawCur;
    raw.gupd_timeCurrent = 0xABCDEF0123ull;
    raw.gupd_volPerfData.volInstance = 6;
    raw.gupd_volPerfData.nPaths = 2;
    raw.gupd_volPerfData.pVol.SucUpBySz[1][3] = 7;
    // A 40-bit value, so a counter handled as 32 bits would lose its top byte.
    raw.gupd_volPerfData.pVol.UpFlrs[1] = 0xFFFFFFFFFFull;
    raw.gupd_pathPerfData[1].guppd_nDeaths = 4;
    raw.gupd_pathPerfData[1].guppd_pathPerfData.pupd_anFailuresDown[1] = 9;
}

// Writes the sample, reads it back under the same dialect and compares values from each level: the
// record, a volume, a path and the raw set.
TEST(PerfRecords, ConsolidatedDataRoundTripsWithRawSetsIn01And04)
{
    for (uint32_t minor : {1u, 4u}) {
        PMIConsolidatedPerfData d;
        sample(d);
        std::string doc = document(minor, [&](MpapiXmlWriter *w) {
            return qvmp_PMIConsolidatedPerfDataStruct2Xml(w, &d, QVMP_PERF_WRITE_RAW);
        });
        ASSERT_FALSE(doc.empty()) << minor;
        // In 0.1 an array item is named by its index in one flat run: with 16 size bins per row,
        // [1][3] is 1 * 16 + 3 = 19. In 0.4 the items share one name, so the value 7 is looked for
        // instead.
        EXPECT_NE(doc.find(minor == 1 ? "SucUpBySz_19_" : "<SucUpBySz>7<"), std::string::npos) << doc;
        // The read call takes no version argument, so the dialect has to be in place before it and
        // must match the one used for writing.
        Dialect dl(0, minor);
        Reader rd(doc);
        PMIConsolidatedPerfData back{};
        ASSERT_TRUE(qvmp_PMIConsolidatedPerfDataXml2Struct(rd.r, &back)) << minor;
        EXPECT_EQ(back.timeStamp, 0x1234567890ull);
        EXPECT_EQ(back.perfSvcsInfo.nSamples, 9u);
        // Fatal on a mismatch, because the next line indexes the array by this count.
        ASSERT_EQ(back.nRWBucks, 2u);
        EXPECT_EQ(back.pDescSizeRWBucks[1], 64u);
        EXPECT_EQ(back.DescLatBucks[0], 1000u);
        ASSERT_EQ(back.nVols, 1u);
        const VolCookedData &v = back.vols[0];
        EXPECT_EQ(v.BlksSec[3], 77u);
        EXPECT_EQ(v.AveRT[1], QVMP_PERF_NO_SAMPLES);
        EXPECT_EQ(v.policy, 3u);
        EXPECT_EQ(v.arrayType, 1u);
        EXPECT_STREQ(v.pseudoDevName, "harddisk4");
        ASSERT_EQ(v.nPaths, 1u);
        EXPECT_EQ(v.paths[0].hbaId, 2u);
        EXPECT_EQ(v.paths[0].Lat[1], 8u);
        EXPECT_EQ(v.paths[0].TotallatencyWr, 11u);
        ASSERT_NE(back.pVolsRawPrev, nullptr); // absent from the document: zeros
        EXPECT_EQ(back.pVolsRawPrev->gupd_timeCurrent, 0u);
        const qvmp_pvtVolPathRawData_t &raw = *back.pVolsRawCur;
        EXPECT_EQ(raw.gupd_timeCurrent, 0xABCDEF0123ull);
        EXPECT_EQ(raw.gupd_volPerfData.volInstance, 6u);
        EXPECT_EQ(raw.gupd_volPerfData.pVol.SucUpBySz[1][3], 7u);
        EXPECT_EQ(raw.gupd_volPerfData.pVol.UpFlrs[1], 0xFFFFFFFFFFull);
        EXPECT_EQ(raw.gupd_pathPerfData[1].guppd_nDeaths, 4u);
        EXPECT_EQ(raw.gupd_pathPerfData[1].guppd_pathPerfData.pupd_anFailuresDown[1], 9u);
        qvmp_PMIConsolidatedPerfDataFree(&back);
        qvmp_PMIConsolidatedPerfDataFree(&d);
        PMIConsolidatedPerfData zero{};
        // The release must also clear counts and pointers: the whole record is compared byte for
        // byte with a zeroed one.
        EXPECT_EQ(memcmp(&d, &zero, sizeof d), 0);
    }
}

// The sample holds raw data and says so, but the options decide whether it is written. The value 1
// sets bit 0, which does not ask for the raw sets.
TEST(PerfRecords, RawSetsNeedTheOptionBitAndCommentsFollowTheBuckets)
{
    PMIConsolidatedPerfData d;
    sample(d);
    std::string doc =
        document(4, [&](MpapiXmlWriter *w) { return qvmp_PMIConsolidatedPerfDataStruct2Xml(w, &d, 1); });
    EXPECT_EQ(doc.find("pVolsRawCur"), std::string::npos);
    // The flag is still written as 1 although the sets are left out, so the reader meets a record
    // that announces raw data it does not contain.
    EXPECT_NE(doc.find("<bGotRawData>1<"), std::string::npos);
    EXPECT_NE(doc.find("</pDescSizeRWBucks>\n"), std::string::npos);
    // The second search starts one past the first hit, so two separate comments are needed. If
    // there is none, first is npos, first + 1 wraps to 0, and the second search fails as well; one
    // check covers both.
    size_t first = doc.find("units in KiloBytes"), second = doc.find("units in KiloBytes", first + 1);
    EXPECT_NE(second, std::string::npos);
    EXPECT_NE(doc.find("units in microseconds"), std::string::npos);
    EXPECT_NE(doc.find("(0xfffffffe) == overflow in calc"), std::string::npos);
    EXPECT_NE(doc.find("((blkSize == 0) ? \"(512)\" \" == is a blksize \" : blkSize) == is a blksize "),
              std::string::npos);
    Dialect dl(0, 4);
    Reader rd(doc);
    PMIConsolidatedPerfData back{};
    ASSERT_TRUE(qvmp_PMIConsolidatedPerfDataXml2Struct(rd.r, &back));
    // With the flag set and no sets in the document, the reader still supplies a block, and the
    // counter that was 7 in the source reads as 0.
    ASSERT_NE(back.pVolsRawCur, nullptr);
    EXPECT_EQ(back.pVolsRawCur->gupd_volPerfData.pVol.SucUpBySz[1][3], 0u);
    qvmp_PMIConsolidatedPerfDataFree(&back);
    // No cooked data: the count stays, no volume is written or read.
    d.bGotCookedData = 0;
    // d still holds its volume and nVols is still 1, so leaving out the volumes has to follow from
    // the flag, not from the pointer or the count.
    doc = document(4, [&](MpapiXmlWriter *w) { return qvmp_PMIConsolidatedPerfDataStruct2Xml(w, &d, 0); });
    EXPECT_EQ(doc.find("<Vols>"), std::string::npos);
    Reader rd2(doc);
    PMIConsolidatedPerfData none{};
    ASSERT_TRUE(qvmp_PMIConsolidatedPerfDataXml2Struct(rd2.r, &none));
    EXPECT_EQ(none.vols, nullptr);
    qvmp_PMIConsolidatedPerfDataFree(&none);
    qvmp_PMIConsolidatedPerfDataFree(&d);
}

// Edits a copy, so the caller can derive several broken documents from one good one. The first
// occurrence alone is changed. A text that is not found fails the test, but the function still
// returns the document unchanged.
std::string replaced(std::string doc, const std::string &from, const std::string &to)
{
    size_t at = doc.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos)
        doc.replace(at, from.size(), to);
    return doc;
}

TEST(PerfRecords, CountsBeyondTheLimitsOrTheItemsFailBeforeAllocating)
{
    PMIConsolidatedPerfData d;
    sample(d);
    std::string doc =
        document(4, [&](MpapiXmlWriter *w) { return qvmp_PMIConsolidatedPerfDataStruct2Xml(w, &d, 0); });
    qvmp_PMIConsolidatedPerfDataFree(&d);
    Dialect dl(0, 4);
    // Each pair raises one count and leaves the items as they are, for example 17 buckets claimed
    // where two are present.
    for (auto [from, to] :
         {std::pair<std::string, std::string>{"<nRWBucks_Array_Count>2", "<nRWBucks_Array_Count>17"},
          {"<nLatBucks_Array_Count>1", "<nLatBucks_Array_Count>4000000"},
          {"<nVols_Array_Count>1", "<nVols_Array_Count>1000000"}}) {
        Reader rd(replaced(doc, from, to));
        PMIConsolidatedPerfData back{};
        EXPECT_FALSE(qvmp_PMIConsolidatedPerfDataXml2Struct(rd.r, &back)) << to;
        EXPECT_EQ(back.vols, nullptr) << to;
        // The release has to accept a record whose reading was broken off, which is why back
        // starts zeroed.
        qvmp_PMIConsolidatedPerfDataFree(&back);
    }
    // A cooked volume of more than 64 paths.
    Reader rd(replaced(doc, "<nPaths_Array_Count>1", "<nPaths_Array_Count>65"));
    PMIConsolidatedPerfData back{};
    EXPECT_FALSE(qvmp_PMIConsolidatedPerfDataXml2Struct(rd.r, &back));
    qvmp_PMIConsolidatedPerfDataFree(&back);
}

// The document still holds 16 bins per row; the edited count claims 20. Numbered in one run as in
// the 0.1 names, [1][15] is item 31 with rows of 16 but would be 35 with rows of 20, so the value
// 5 proves that the claimed width is not used as the stride.
TEST(PerfRecords, ARawVolumeOfTwentyBinsIsReadWithSixteen)
{
    qvmp_VolPData_t c{};
    c.SucUpBySz[1][15] = 5;
    c.CycMaxLat[3] = 2;
    std::string doc = document(4, [&](MpapiXmlWriter *w) { return qvmp_VolPDataStruct2Xml(w, &c); });
    doc = replaced(doc, "<PERF_SIZE_BINS_Array_Count>16", "<PERF_SIZE_BINS_Array_Count>20");
    Dialect dl(0, 4);
    Reader rd(doc);
    qvmp_VolPData_t back{};
    ASSERT_TRUE(qvmp_VolPDataXml2Struct(rd.r, &back));
    EXPECT_EQ(back.SucUpBySz[1][15], 5u);
    EXPECT_EQ(back.CycMaxLat[3], 2u);
}

TEST(PerfRecords, TheCookedVolumeReaderSkipsSizeBucketsWhenThereAreNone)
{
    VolCookedData v{};
    v.RdVolBlksSec = 4;
    v.RdIOsSec = 6;
    std::string doc =
        document(4, [&](MpapiXmlWriter *w) { return qvmp_VolCookedDataStruct2Xml(w, &v, 0, 0); });
    Dialect dl(0, 4);
    Reader rd(doc);
    VolCookedData back{};
    // The last two arguments are the bucket counts. They belong to the enclosing record, so
    // whoever reads a volume by itself must supply them.
    ASSERT_TRUE(qvmp_VolCookedDataXml2Struct(rd.r, &back, 0, 0));
    // The source had 4 here. With no read/write buckets the reader leaves this field at zero,
    // while RdIOsSec is still read.
    EXPECT_EQ(back.RdVolBlksSec, 0u);
    EXPECT_EQ(back.RdIOsSec, 6u);
    EXPECT_EQ(back.BlksSec, nullptr);
}

} // namespace
} // namespace xml_perf_test
