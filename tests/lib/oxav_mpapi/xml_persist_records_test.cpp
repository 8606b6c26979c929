// The persistent configuration records in dialects 0.1 and 0.4: round
// trips, the optional leaves and their defaults, the limits of the nested
// lists, and the three list documents.
#include "oxav_mpapi/qvmp_persist.h"

#include "xml_fixture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <regex>
#include <string>

namespace xml_persist_records_test
{

namespace
{

using xmlfix::Dialect;
using xmlfix::document;
using xmlfix::Reader;
using xmlfix::replaced;

// Derives the fields from n so that swapped records can be told apart: n = 2 gives a device id
// ending in 00000002, "KALDERION DISK 2", "c1t2d0" and bStandby 0.
qvmp_pvtPath_PersistData_t path_record(int n)
{
    qvmp_pvtPath_PersistData_t p{};
    std::snprintf(p.OxsDevIdUnion, sizeof p.OxsDevIdUnion, "0000000200000000%08X", n);
    std::snprintf(p.InqBlob, sizeof p.InqBlob, "KALDERION DISK %d", n);
    std::snprintf(p.pathName, sizeof p.pathName, "c1t%dd0", n);
    // Odd records are standby, so a run of three reads 0, 1, 0.
    p.bStandby = n % 2;
    return p;
}

// A volume with `paths` path records (heap, freed by the list release).
qvmp_pvtVol_PersistData_t volume_record(uint32_t paths)
{
    // The struct is returned by value while its path records stay on the heap. A copy shares those
    // records, so they must be released through one copy alone.
    qvmp_pvtVol_PersistData_t v{};
    std::strcpy(v.OxsDiskIdUnion, "6006016012345678");
    std::strcpy(v.pseudoDevName, "harddisk3");
    std::strcpy(v.frameId, "APM00123456789");
    std::strcpy(v.logicDeviceId, "LUN 7");
    std::strcpy(v.lamName, "Kald");
    // A negative value checks that the sign survives the trip through text.
    v.policy = -1;
    v.bThrottleWrites = 1;
    // Takes 33 bits; cut to 32 it would read 0x23456789.
    v.volStreamIOThreshold = 0x123456789ull;
    v.nPaths = paths;
    // The pointers go straight into the array inside the struct, without a bounds check, so the
    // caller must keep the number of paths within it. The memory comes from malloc, with the copy
    // constructed in place, to suit the list release, which also takes the reader's records.
    for (uint32_t i = 0; i < paths; ++i)
        v.paths[i] = new (std::malloc(sizeof(qvmp_pvtPath_PersistData_t)))
            qvmp_pvtPath_PersistData_t(path_record(static_cast<int>(i)));
    return v;
}

// Releases the path records of a single volume by way of the list release. The volume is first
// copied into a malloc'd list of one, because that release also gives back the list's array and v
// itself may live on the stack.
void free_volume(qvmp_pvtVol_PersistData_t &v)
{
    qvmp_pvtVols_PersistData_t list{1, static_cast<qvmp_pvtVol_PersistData_t *>(std::malloc(sizeof v))};
    // A shallow copy: from here on the list and v point to the same path records, and the release
    // below frees them through the list.
    std::memcpy(list.vols, &v, sizeof v);
    qvmp_PvtVolsPersistDataFree(&list);
    // v.paths still holds the old addresses; a count of 0 marks them as no longer to be followed.
    v.nPaths = 0;
}

// With the default null no comment is requested.
std::string volume_doc(uint32_t minor, const qvmp_pvtVol_PersistData_t &v, const char *comment = nullptr)
{
    return document(minor,
                    [&](MpapiXmlWriter *w) { return qvmp_PvtVolPersistDataStruct2Xml(w, &v, comment); });
}

// Passes on the reader's 1 or 0 and adds -1 for a document that could not even be opened, so a
// test that expects 0 cannot be satisfied by broken XML. The reader is gone on return, so what v
// holds must not depend on it.
int read_volume(uint32_t minor, const std::string &doc, qvmp_pvtVol_PersistData_t &v)
{
    Dialect d(0, minor);
    Reader rd(doc);
    return rd.ok ? qvmp_PvtVolPersistDataXml2Struct(rd.r, &v) : -1;
}

// Three paths make the last index differ from the first and the middle one, which exposes items
// read twice or in the wrong order.
TEST(PersistRecords, AVolumeAndItsPathsRoundTripIn01And04)
{
    for (uint32_t minor : {1u, 4u}) {
        qvmp_pvtVol_PersistData_t v = volume_record(3);
        std::string doc = volume_doc(minor, v, "Volume #1 of 1");
        ASSERT_FALSE(doc.empty()) << minor;
        // A missing comment makes find return npos, the largest size_t, so the comparison fails in
        // that case too.
        EXPECT_LT(doc.find("<!--Volume #1 of 1-->"), doc.find("<OxsDiskIdUnion")) << doc;
        qvmp_pvtVol_PersistData_t back{};
        ASSERT_EQ(read_volume(minor, doc, back), 1) << minor << "\n" << doc;
        EXPECT_EQ(back.nPaths, 3u);
        EXPECT_STREQ(back.pseudoDevName, "harddisk3");
        EXPECT_EQ(back.policy, -1);
        EXPECT_EQ(back.volStreamIOThreshold, 0x123456789ull);
        ASSERT_NE(back.paths[2], nullptr);
        EXPECT_STREQ(back.paths[2]->pathName, "c1t2d0");
        EXPECT_STREQ(back.paths[2]->InqBlob, "KALDERION DISK 2");
        EXPECT_EQ(back.paths[1]->bStandby, 1u);
        // v and back own separate sets of path records, the second allocated by the reader, so
        // both need their own release.
        free_volume(v);
        free_volume(back);
    }
}

TEST(PersistRecords, AVolumeWithoutPathsWritesNoPathLeavesAndReadsNone)
{
    for (uint32_t minor : {1u, 4u}) {
        qvmp_pvtVol_PersistData_t v = volume_record(0);
        std::string doc = volume_doc(minor, v);
        // Searched without brackets, so the name is caught as a tag and also as part of a longer
        // name such as an array count.
        EXPECT_EQ(doc.find("nPaths"), std::string::npos) << minor;
        EXPECT_EQ(doc.find("pvtPathInfo"), std::string::npos) << minor;
        EXPECT_EQ(doc.find("pPvtPathPersistData"), std::string::npos) << minor;
        qvmp_pvtVol_PersistData_t back{};
        // Seeded with 9 so that the 0 expected below must be stored by the reader and cannot be
        // left over from the initialization.
        back.nPaths = 9;
        ASSERT_EQ(read_volume(minor, doc, back), 1) << minor;
        EXPECT_EQ(back.nPaths, 0u) << minor;
    }
}

TEST(PersistRecords, AVolumeHoldsThePathRecordsItReadNotTheCountItWasTold)
{
    qvmp_pvtVol_PersistData_t v = volume_record(2);
    std::string doc = volume_doc(4, v);
    // The document claims five paths, and a list of three of which two exist.
    doc = replaced(replaced(doc, ">2</nPaths>", ">5</nPaths>"), ">2</pvtPathInfo_Array_Count>",
                   ">3</pvtPathInfo_Array_Count>");
    // Three figures disagree now: 5 as nPaths, 3 as the array count, and two records present.
    // Reading stops at the missing third record and returns 0, but the two already read stay in
    // back with nPaths at 2. The caller therefore has to release the volume after a failed read as
    // well.
    qvmp_pvtVol_PersistData_t back{};
    EXPECT_EQ(read_volume(4, doc, back), 0);
    EXPECT_EQ(back.nPaths, 2u);
    free_volume(back); // frees the two records and no more
    free_volume(v);
}

// Probes both sides of the limit: 254 characters plus the terminator take 255 bytes and are
// accepted, one more is refused.
TEST(PersistRecords, APathNameOf255CharactersIsRefusedAndOneOf254Kept)
{
    for (uint32_t minor : {1u, 4u})
        for (size_t length : {254u, 255u}) {
            qvmp_pvtPath_PersistData_t p = path_record(1);
            std::string name(length, 'p');
            std::string doc =
                document(minor, [&](MpapiXmlWriter *w) { return qvmp_PvtPathPersistDataStruct2Xml(w, &p); });
            // The long name is put into the document rather than the record, so the limit under
            // test is the reader's and no oversized copy is made into the struct.
            doc = replaced(doc, "c1t1d0", name);
            Dialect d(0, minor);
            Reader rd(doc);
            qvmp_pvtPath_PersistData_t back{};
            // A known earlier value shows that a refused name leaves the field as it was, neither
            // cut short nor emptied.
            std::strcpy(back.pathName, "before");
            EXPECT_EQ(qvmp_PvtPathPersistDataXml2Struct(rd.r, &back), length == 254 ? 1 : 0)
                << minor << " " << length;
            EXPECT_EQ(std::string(back.pathName), length == 254 ? name : std::string("before")) << minor;
        }
}

TEST(PersistRecords, AnArrayRoundTripsAndAPortCountBeyondItsPortsFailsUnallocated)
{
    // These ports live on the stack, so a must not go to the list release; that is for records
    // filled by the reader.
    qvmp_pvtPort_PersistData_t ports[2] = {{"SPA0", 32, 0, 0}, {"SPB1", 64, 1, 0}};
    qvmp_pvtArrPort_PersistData_t a{"KALD", "VRAID", "APM001", "Kald", 0, 2, ports};
    for (uint32_t minor : {1u, 4u}) {
        std::string doc = document(minor, [&](MpapiXmlWriter *w) {
            return qvmp_PvtArrPortPersistDataStruct2Xml(w, &a, "ArrayPort #1 of 1");
        });
        Dialect d(0, minor);
        {
            Reader rd(doc);
            qvmp_pvtArrPort_PersistData_t back{};
            ASSERT_EQ(qvmp_PvtArrPortPersistDataXml2Struct(rd.r, &back), 1) << minor << "\n" << doc;
            ASSERT_EQ(back.nPorts, 2u);
            EXPECT_STREQ(back.ports[1].arrayPortId, "SPB1");
            EXPECT_EQ(back.ports[1].wtQueueDepth, 64u);
            EXPECT_EQ(back.ports[1].arrayPortDisable, 1u);
            EXPECT_STREQ(back.sssn, "APM001");
            // The ports allocated by the reader are released through a list of one, as in
            // free_volume: the array record is moved into malloc'd memory because the release
            // frees that block too.
            qvmp_pvtArrPorts_PersistData_t list{
                1, static_cast<qvmp_pvtArrPort_PersistData_t *>(std::malloc(sizeof back))};
            std::memcpy(list.arrays, &back, sizeof back);
            qvmp_PvtArrPortsPersistDataFree(&list);
            EXPECT_EQ(list.nArrays, 0u);
        }
        // Claims 100000 ports where two are present. The reader must refuse this before it
        // allocates, so afterwards the count is 0, the pointer is null and there is nothing to
        // release.
        Reader lying(
            replaced(doc, ">2</pvtPortPersistData_Array_Count>", ">100000</pvtPortPersistData_Array_Count>"));
        qvmp_pvtArrPort_PersistData_t back{};
        EXPECT_EQ(qvmp_PvtArrPortPersistDataXml2Struct(lying.r, &back), 0) << minor;
        EXPECT_EQ(back.nPorts, 0u);
        EXPECT_EQ(back.ports, nullptr);
    }
}

// The record is written with its report flags at 0, then the leaves are cut out of the text. A
// flag that reads 1 can therefore come from nothing but the reader's default.
TEST(PersistRecords, AnOlderExtensionRecordReadsItsMissingReportsAsOn)
{
    qvmp_pvtMp_ExtPersistData_t e{};
    std::strcpy(e.arrayExtName, "Mp");
    std::strcpy(e.lamName, "Kald");
    e.pathLatencyThreshold = 0xABCDEF0123ull;
    e.ASBProxLatencyThreshold = 40;
    for (uint32_t minor : {1u, 4u}) {
        std::string doc = document(minor, [&](MpapiXmlWriter *w) {
            return qvmp_PvtMpExtPersistDataStruct2Xml(w, &e, "Extension #1 of 1");
        });
        EXPECT_LT(doc.find("<!--Extension #1 of 1-->"), doc.find("<EachExt>"));
        // Removes four leaves whole: the start tag from its name on, then everything up to the
        // next "<", which takes in attributes and value, and finally the end tag. This works
        // because a leaf has no child elements.
        std::string older = std::regex_replace(
            doc,
            std::regex(
                "<(bAppFingerPrinting|bdevToArrayPerfReport|bdevInUseReport|ASBProxLatencyThreshold)[^<]*</"
                "[A-Za-z]+>"),
            "");
        Dialect d(0, minor);
        Reader rd(older);
        qvmp_pvtMp_ExtPersistData_t back{};
        // Differs from the 40 that was written and from zero, so 77 afterwards means that the
        // field was left alone, not read or reset.
        back.ASBProxLatencyThreshold = 77;
        ASSERT_EQ(qvmp_PvtMpExtPersistDataXml2Struct(rd.r, &back), 1) << minor << "\n" << older;
        EXPECT_EQ(back.bAppFingerPrinting, 1u) << minor;
        EXPECT_EQ(back.bdevToArrayPerfReport, 1u) << minor;
        EXPECT_EQ(back.bdevInUseReport, 1u) << minor;
        EXPECT_EQ(back.ASBProxLatencyThreshold, 77u) << minor; // kept
        EXPECT_EQ(back.pathLatencyThreshold, 0xABCDEF0123ull);
        EXPECT_STREQ(back.lamName, "Kald");
    }
}

// The field is set to 1 in the source and must still be absent from the document. Reading is then
// tried without the leaf and with it added by hand.
TEST(PersistRecords, TheGlobalRecordNeverWritesHostRegistrationAndReadsItAsItStandsOrTwo)
{
    qvmp_pvtMp_GlobalPersistData_t g{};
    g.version = {6, 4, 0, 220, 0, 0};
    g.nIopfAutostandbyLimitForFlaky = 12;
    g.bPersistPathInfo = 1;
    g.bAutoHostRegEnable = 1;
    for (uint32_t minor : {1u, 4u}) {
        std::string doc = document(minor, [&](MpapiXmlWriter *w) {
            return qvmp_PvtMpGlobalPersistDataStruct2Xml(w, "pMpGlobalPersistData", &g);
        });
        EXPECT_EQ(doc.find("bAutoHostRegEnable"), std::string::npos);
        EXPECT_LT(doc.find("bPersistPathInfo"), doc.find("bIsBigEndian"));
        // Pairs of leaf text and expected value. The empty text stands for no leaf at all, which
        // reads as 2; the 7 shows that a given number is taken as it is and not reduced to 0 or 1.
        const std::pair<const char *, uint32_t> cases[] = {{"", 2}, {"1", 1}, {"7", 7}};
        for (const auto &[leaf, expected] : cases) {
            std::string text = *leaf ? replaced(doc, "</qvmp_pvtMp_GlobalPersistData_t>",
                                                std::string("<bAutoHostRegEnable>") + leaf +
                                                    "</bAutoHostRegEnable></qvmp_pvtMp_GlobalPersistData_t>")
                                     : doc;
            Dialect d(0, minor);
            Reader rd(text);
            // Starts at zero for each case, so the 2 for a missing leaf has to be stored by the
            // reader.
            qvmp_pvtMp_GlobalPersistData_t back{};
            ASSERT_EQ(qvmp_PvtMpGlobalPersistDataXml2Struct(rd.r, "pMpGlobalPersistData", &back), 1)
                << minor << "\n"
                << text;
            EXPECT_EQ(back.bAutoHostRegEnable, expected) << minor << " " << leaf;
            EXPECT_EQ(back.version.build, 220);
            EXPECT_EQ(back.nIopfAutostandbyLimitForFlaky, 12u);
            EXPECT_EQ(back.bPersistPathInfo, 1u);
        }
    }
}

// The arguments shared by the list writers. The test framework builds a new fixture for each test,
// so no status carries over from one test to the next.
class ListDocuments : public testing::Test
{
protected:
    qvmp_InBuf_t in{};
    qvmp_OutBuf_t out{};
    qvmp_ConfigId_t id{1, 2, 3};
    qvmp_StatusMsg_t header{}, status{};
};

// Covers the volume, extension and array-port lists in turn. On success each call hands over a
// heap string that the caller frees.
TEST_F(ListDocuments, EachItemCarriesItsNumberAndTheCount)
{
    // The middle volume has no paths but must still be numbered, as #2 of 3. The array is on the
    // stack, so the volumes are released one by one below and not as a list.
    qvmp_pvtVol_PersistData_t vols[3] = {volume_record(1), volume_record(0), volume_record(2)};
    qvmp_pvtVols_PersistData_t list{3, vols};
    Dialect d(0, 4);
    char *text = nullptr;
    ASSERT_EQ(qvmp_PvtVolsPersistDataCmdStruct2Xml(&text, &list, &in, &out, &id, 0, &header, &status), 0);
    ASSERT_NE(text, nullptr);
    std::string doc = text;
    std::free(text);
    // The next call needs a null output pointer again; one that is already set is refused.
    text = nullptr;
    EXPECT_EQ(status.errStatus, 0);
    for (const char *c : {"<!--Volume #1 of 3-->", "<!--Volume #2 of 3-->", "<!--Volume #3 of 3-->"})
        EXPECT_NE(doc.find(c), std::string::npos) << c;
    EXPECT_NE(doc.find("<qvmp_pvtVols_PersistData>"), std::string::npos);
    EXPECT_NE(doc.find("<nVols_Array_Count"), std::string::npos);
    // Fixes the order of the parts: the list is closed before the input buffer starts.
    EXPECT_LT(doc.find("</pVolsPersistInfo>"), doc.find("<pInBuf>")) << doc;
    for (auto &v : vols)
        free_volume(v);

    qvmp_pvtMp_ExtPersistData_t exts[2] = {};
    qvmp_pvtMp_ExtsPersistData_t extList{2, exts};
    ASSERT_EQ(qvmp_PvtMpExtsPersistDataCmdStruct2Xml(&text, &extList, &in, &out, &id, 0, &header, &status),
              0);
    EXPECT_NE(std::string(text).find("<!--Extension #2 of 2-->"), std::string::npos);
    std::free(text);
    text = nullptr;
    qvmp_pvtArrPort_PersistData_t arrays[1] = {};
    qvmp_pvtArrPorts_PersistData_t arrayList{1, arrays};
    ASSERT_EQ(
        qvmp_PvtArrPortsPersistDataCmdStruct2Xml(&text, &arrayList, &in, &out, &id, 0, &header, &status), 0);
    EXPECT_NE(std::string(text).find("<!--ArrayPort #1 of 1-->"), std::string::npos);
    std::free(text);
}

TEST_F(ListDocuments, AnOutputAlreadySetOrAMissingListIsRefused)
{
    qvmp_pvtVols_PersistData_t list{0, nullptr};
    // Stands in for a result the caller still owns. It is stack memory, so the refusal must
    // neither free it nor replace the pointer.
    char held[] = "earlier";
    char *text = held;
    EXPECT_EQ(qvmp_PvtVolsPersistDataCmdStruct2Xml(&text, &list, &in, &out, &id, 0, &header, &status), -1);
    EXPECT_EQ(status.errStatus, -2);
    EXPECT_EQ(status.errNo, 0x0EBAD001u);
    // Compares the addresses, not the characters.
    EXPECT_EQ(text, held);
    text = nullptr;
    EXPECT_EQ(qvmp_PvtVolsPersistDataCmdStruct2Xml(&text, nullptr, &in, &out, &id, 0, &header, &status), -1);
    EXPECT_EQ(status.errNo, 0x0EBAD001u);
    EXPECT_EQ(text, nullptr);
}

} // namespace
} // namespace xml_persist_records_test
