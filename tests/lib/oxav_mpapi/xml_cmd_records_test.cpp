// The command input and output, error entries, private options and version
// records: round trips in dialects 0.1 and 0.4 and the readers' rules.
#include "xml_fixture.h"

#include "oxav_mpapi/qvxml_cmd.h"

#include <cstring>

namespace xml_cmd_records_test
{

namespace
{

using xmlfix::Dialect;
using xmlfix::document;

using xmlfix::Reader;

// Takes command records through the writer and back through the reader, then feeds the reader
// documents that are inconsistent. xmlfix::document sets the stream version only while it writes,
// so a test holds its own Dialect while a Reader is in use. Records built by the tests point at
// local arrays, whereas lists filled by the reader belong to the caller and go back through the
// FreeLists functions. Several tests also pin down what a failed read leaves in the record.
qvmp_InBuf_t sample_input(qvmp_Name_t *names)
{
    qvmp_InBuf_t in{};
    in.cmd = 3;
    in.setVal = 7;
    for (int i = 0; i < 8; ++i)
        in.xtraSetVal[i] = 100 + i;
    in.optionMask = 0x11;
    in.numHbas = 2;
    in.hbaNums[0] = 4;
    in.hbaNums[1] = 5;
    in.numArrays = 1;
    in.arrayIdxs[0] = 13;
    in.numDevs = 2;
    strcpy(names[0], "harddisk1");
    strcpy(names[1], "harddisk2");
    // The list is borrowed from the caller, so it must outlive the record, and qvmp_InBufFreeLists
    // must not be run on this one.
    in.devNames = names;
    in.OxsDevIdMagic = 0x1234ABCDull;
    strcpy(in.ipAddress, "10.0.0.1");
    return in;
}

TEST(QvmpInBuf, RoundTripsIn01And04)
{
    for (uint32_t minor : {1u, 4u}) {
        qvmp_Name_t names[2];
        qvmp_InBuf_t in = sample_input(names);
        std::string doc = document(minor, [&](MpapiXmlWriter *w) { return qvmp_InBufStruct2Xml(w, &in); });
        ASSERT_FALSE(doc.empty()) << minor;
        ASSERT_NE(in.devIds, nullptr); // the writer attached empty identities
        // devIds is released on its own, since devNames points at the local array above.
        free(in.devIds);
        // document() has put the earlier version back by now, so the dialect has to be set again
        // for reading.
        Dialect d(0, minor);
        Reader rd(doc);
        qvmp_InBuf_t back{};
        ASSERT_TRUE(qvmp_InBufXml2Struct(rd.r, &back)) << minor << "\n" << doc;
        EXPECT_EQ(back.cmd, 3u);
        EXPECT_EQ(back.xtraSetVal[7], 107u);
        EXPECT_EQ(back.numHbas, 2u);
        EXPECT_EQ(back.hbaNums[1], 5u);
        EXPECT_EQ(back.arrayIdxs[0], 13u);
        ASSERT_EQ(back.numDevs, 2u);
        EXPECT_STREQ(back.devNames[1], "harddisk2");
        EXPECT_STREQ(back.devIds[0], "");
        EXPECT_EQ(back.OxsDevIdMagic, 0x1234ABCDull);
        EXPECT_STREQ(back.ipAddress, "10.0.0.1");
        // An empty path shows that the record reader popped each element it had pushed and left
        // the cursor where it began.
        EXPECT_STREQ(QvXmlReaderPath(rd.r), "");
        qvmp_InBufFreeLists(&back);
    }
}

TEST(QvmpInBuf, TheWriterRefusesCountsThatDoNotFit)
{
    qvmp_Name_t names[2];
    qvmp_InBuf_t in = sample_input(names);
    in.numHbas = 33;
    EXPECT_EQ(document(4, [&](MpapiXmlWriter *w) { return qvmp_InBufStruct2Xml(w, &in); }), "");
    // Back to a count that fits, so that the second refusal can come only from the 15 array slots.
    // The limits are 32 HBAs and 14 arrays.
    in.numHbas = 2;
    in.numArrays = 15;
    EXPECT_EQ(document(4, [&](MpapiXmlWriter *w) { return qvmp_InBufStruct2Xml(w, &in); }), "");
}

// A request of `hbas` HBA items and `arrays` array items, with numDevs and
// the devNames count and items as given, written by hand.
std::string request(uint32_t hbas, uint32_t arrays, uint32_t numDevs, uint32_t devCount, uint32_t devItems,
                    bool optional = true)
{
    // There is no interface version and no xtraSetVal here, yet the rows marked ok still read, so
    // neither is required in this dialect.
    std::string s =
        "<application><pInBuf><qvmp_InBuf_t><cmd>1</cmd><setVal>0</setVal><optionMask>0</optionMask>";
    s += "<numHbas>" + std::to_string(hbas) + "</numHbas><hbaNums_ArrayInfo><hbaNums_Array_Count>" +
         std::to_string(hbas) + "</hbaNums_Array_Count></hbaNums_ArrayInfo>";
    for (uint32_t i = 0; i < hbas; ++i)
        s += "<hbaNums>" + std::to_string(i) + "</hbaNums>";
    s += "<numArrays>" + std::to_string(arrays) + "</numArrays><arrayIdxs_ArrayInfo><arrayIdxs_Array_Count>" +
         std::to_string(arrays) + "</arrayIdxs_Array_Count></arrayIdxs_ArrayInfo>";
    // The modulo keeps each index within 0 to 13, so a request for 15 arrays is wrong only in its
    // count; its last item is 0.
    for (uint32_t i = 0; i < arrays; ++i)
        s += "<arrayIdxs>" + std::to_string(i % 14) + "</arrayIdxs>";
    // numDevs, the array count and the number of items are separate arguments so that a case can
    // make them disagree.
    s += "<numDevs>" + std::to_string(numDevs) + "</numDevs><devNames_ArrayInfo><devNames_Array_Count>" +
         std::to_string(devCount) + "</devNames_Array_Count></devNames_ArrayInfo>";
    for (uint32_t i = 0; i < devItems; ++i)
        s += "<devNames>d" + std::to_string(i) + "</devNames><OxsDevIdUnion>id</OxsDevIdUnion>";
    if (optional)
        s += "<OxsDevIdMagic>ff</OxsDevIdMagic><ipAddress>1.2.3.4</ipAddress>";
    return s + "</qvmp_InBuf_t></pInBuf></application>";
}

// The three counts are what the record must hold after the read, also when `ok` is 0.
struct InCase {
    const char *what;
    std::string doc;
    int ok;
    uint32_t numHbas, numArrays, numDevs;
};

TEST(QvmpInBuf, TheReaderHoldsCountsToTheirLimitsAndToTheItemsPresent)
{
    Dialect d(0, 4);
    // Excess fixed-array counts are cut to the limit and the read fails: 33 HBAs leave 32. With
    // numDevs 2 against a count of 3, the array count wins and numDevs ends as 3. A claim of
    // 1000000 devices with two items leaves numDevs 0 and no list.
    InCase cases[] = {
        {"33 HBAs read 32 and fail", request(33, 0, 0, 0, 0), 0, 32, 0, 0},
        {"14 array slots", request(0, 14, 0, 0, 0), 1, 0, 14, 0},
        {"15 array slots", request(0, 15, 0, 0, 0), 0, 0, 14, 0},
        {"numDevs 2 against a count of 3", request(0, 0, 2, 3, 3), 0, 0, 0, 3},
        {"no magic and no address", request(0, 0, 1, 1, 1, false), 1, 0, 0, 1},
        {"a count above the items present", request(0, 0, 1000000, 1000000, 2), 0, 0, 0, 0},
    };
    for (const InCase &c : cases) {
        Reader rd(c.doc);
        ASSERT_TRUE(rd.ok) << c.what;
        qvmp_InBuf_t in{};
        EXPECT_EQ(qvmp_InBufXml2Struct(rd.r, &in), c.ok) << c.what;
        EXPECT_EQ(in.numHbas, c.numHbas) << c.what;
        EXPECT_EQ(in.numArrays, c.numArrays) << c.what;
        EXPECT_EQ(in.numDevs, c.numDevs) << c.what;
        // Reached only by a failed read, whose three names are filled all the same.
        if (c.numDevs == 3) {
            EXPECT_STREQ(in.devNames[2], "d2");
        }
        if (c.numDevs == 0) {
            EXPECT_EQ(in.devNames, nullptr) << c.what;
        }
        // Needed after failures as well, because a failed read can leave lists behind.
        qvmp_InBufFreeLists(&in);
    }
}

TEST(QvmpOutBuf, RoundTripsItsEntriesAndRefusesCountsBeyondThem)
{
    qvmp_pvtErrMsg_t status[2] = {{0, 0, "ok"}, {-2, 0x0EBAD005, "Bad dev value harddisk99"}};
    qvmp_pvtErrMsg_t path[1] = {{-3, 0x8190, "path"}};
    qvmp_OutBuf_t out{9, 2, status, 1, path};
    for (uint32_t minor : {1u, 4u}) {
        std::string doc = document(minor, [&](MpapiXmlWriter *w) { return qvmp_OutBufStruct2Xml(w, &out); });
        Dialect d(0, minor);
        Reader rd(doc);
        qvmp_OutBuf_t back{};
        ASSERT_TRUE(qvmp_OutBufXml2Struct(rd.r, &back)) << minor << "\n" << doc;
        EXPECT_EQ(back.val, 9u);
        ASSERT_EQ(back.numStatus, 2u);
        EXPECT_EQ(back.pStatus[1].errNo, 0x0EBAD005);
        EXPECT_STREQ(back.pStatus[1].data, "Bad dev value harddisk99");
        ASSERT_EQ(back.numPathStatus, 1u);
        EXPECT_EQ(back.pPathStatus[0].errStatus, -3);
        qvmp_OutBufFreeLists(&back);
        if (minor == 4) {
            std::string inflated = doc;
            // 13 is the length of the text being swapped, so only the digit changes: the count
            // says three while two entries follow. If the text were not found, replace would throw
            // on npos.
            inflated.replace(inflated.find("<numStatus>2<"), 13, "<numStatus>3<");
            Reader bad(inflated);
            qvmp_OutBuf_t none{};
            EXPECT_FALSE(qvmp_OutBufXml2Struct(bad.r, &none));
            // One bad count drops both lists, the sound path list included, so the caller has
            // nothing to free.
            EXPECT_EQ(none.pStatus, nullptr);
            EXPECT_EQ(none.pPathStatus, nullptr);
        }
    }
}

TEST(QvmpPvtOptionInfo, KeepsSlotsWithoutFederationSupportAndReadsAnEmptyRecord)
{
    qvmp_pvtOptionInfo_t o{};
    o.bPathLatencyMonitor = 1;
    o.pathLatencyThreshold = 250;
    for (int i = 0; i < QVMP_LAM_SLOTS; ++i) {
        // Slot 3 is the one without federation support, and its two federation settings must not
        // travel.
        o.bSupportFedStorage[i] = i != 3;
        o.ASBProxLatencyThreshold[i] = 1000 + i;
        o.bLamFederationAutoStandbyEnable[i] = 1;
        snprintf(o.printableLamName[i], QVMP_LAM_TEXT_BYTES, "lam%d", i);
    }
    // Filled by position: the checks below read 60 back as nSamples and 7 as iCurRaw.
    o.perfSvcsInfo = {3, 1, 1000, 60, 400, 7, {}};
    for (uint32_t minor : {1u, 4u}) {
        std::string doc =
            document(minor, [&](MpapiXmlWriter *w) { return qvmp_PvtOptionInfoStruct2Xml(w, &o); });
        ASSERT_FALSE(doc.empty());
        Dialect d(0, minor);
        Reader rd(doc);
        qvmp_pvtOptionInfo_t back{};
        // These seeds differ from the 1003 and 1 that the source record holds for slot 3, so
        // finding them afterwards proves that the reader left the slot alone.
        back.ASBProxLatencyThreshold[3] = 77;
        back.bLamFederationAutoStandbyEnable[3] = 0;
        ASSERT_TRUE(qvmp_PvtOptionInfoXml2Struct(rd.r, &back)) << doc;
        EXPECT_EQ(back.bPathLatencyMonitor, 1u);
        EXPECT_EQ(back.pathLatencyThreshold, 250u);
        EXPECT_EQ(back.ASBProxLatencyThreshold[2], 1002u);
        EXPECT_EQ(back.ASBProxLatencyThreshold[3], 77u);
        EXPECT_EQ(back.bLamFederationAutoStandbyEnable[3], 0u);
        EXPECT_STREQ(back.printableLamName[13], "lam13");
        EXPECT_EQ(back.perfSvcsInfo.iCurRaw, 7u);
        EXPECT_EQ(back.perfSvcsInfo.nSamples, 60u);
    }
    Dialect d(0, 4);
    // An empty record element counts as success and keeps what the caller's record already held,
    // here a threshold of 5.
    Reader empty("<application><pOptionInfo><qvmp_pvtOptionInfo_t/></pOptionInfo></application>");
    qvmp_pvtOptionInfo_t kept{};
    kept.pathLatencyThreshold = 5;
    EXPECT_TRUE(qvmp_PvtOptionInfoXml2Struct(empty.r, &kept));
    EXPECT_EQ(kept.pathLatencyThreshold, 5u);
}

TEST(QvmpPvtVersionInfo, WritesTheVersionAndItsText)
{
    qvmp_pvtVersionInfo_t v{{6, 4, 0, 220, 0, 0}, "6.4 (build 220)"};
    std::string doc = document(4, [&](MpapiXmlWriter *w) { return qvmp_PvtVersionInfoStruct2Xml(w, &v); });
    // The match includes line breaks and the one-space step per level, so a change to the writer's
    // indentation breaks this check as well as a change of nesting.
    EXPECT_NE(
        doc.find("<pVersionInfo>\n  <qvmp_pvtVersionInfo_t>\n   <versionInfo>\n    <OxavVersionInfo_t>"),
        std::string::npos)
        << doc;
    EXPECT_NE(doc.find("<build>220</build>"), std::string::npos);
    EXPECT_NE(doc.find("<versionStr>6.4 (build 220)</versionStr>"), std::string::npos);
}

} // namespace
} // namespace xml_cmd_records_test
