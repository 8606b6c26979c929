// The volume and path records in XML: round trips in dialects 0.1 and 0.4,
// display texts, the readers' required and always-stored leaves, path
// counts, "cALUN" and the method-2 document reader.
#include "xml_fixture.h"

#include "oxav_mpapi/mpapi_frame.h"
#include "oxav_mpapi/qvmp_volinfo.h"
#include "status_check.h"

#include <cstring>

namespace xml_volinfo_test
{

namespace
{

using xmlfix::Dialect;
using xmlfix::document;
using xmlfix::Reader;

// Checks that volume and path records survive a trip through XML, and what the readers do with
// missing, altered or miscounted leaves. sample_path() and sample_volume() build filled records,
// volume_doc() writes one, and the tests compare what is read back or first change the text.
// method2() builds a whole command document for qvmp_PvtVolInfoCmdXml2Struct(). The negotiated
// dialect steers both writing and reading, so a Dialect is in place before a reader runs. Paths
// are separate heap blocks, in the samples and in the read results, and both have to be released.
qvmp_pvtPathInfo_t *sample_path(int i)
{
    auto *p = static_cast<qvmp_pvtPathInfo_t *>(calloc(1, sizeof(qvmp_pvtPathInfo_t)));
    snprintf(p->nativeDevName, sizeof p->nativeDevName, "harddisk%d", 10 + i);
    strcpy(p->devIdUnion, "AAAAAG1waW8=");
    // "mode" stays empty here because the reader never reads it; a value would break the byte
    // comparison of paths in the round trip test.
    qvmp_pvtPathShowData_t &d = p->pvtPathData;
    d.lamType = 1;
    strcpy(d.printableLamName, "Vortagen");
    d.busId = static_cast<uint32_t>(i);
    strcpy(d.storageInterface, "SP A0");
    strcpy(d.frameId, "APM0001");
    d.numQios = -2;
    d.bStandby = 1;
    d.pathModeReasonCode = 2;
    d.bDead = 1;
    d.maxLatency = 99;
    d.aluaState = 14;
    snprintf(d.hwPath, sizeof d.hwPath, "port%d\\path0\\tgt0\\lun1", i);
    d.bPortStandby = 1;
    strcpy(d.logicDeviceNum, "LUN 7");
    return p;
}

// Builds a volume whose paths are numbered from 0 and allocated one by one. The caller must hand
// the result to free_volume(). A copy of the structure shares the same path pointers, so only one
// of the copies may be freed.
qvmp_pvtVolInfo_t sample_volume(int paths)
{
    qvmp_pvtVolInfo_t v{};
    strcpy(v.pseudoDevName, "harddisk3");
    qvmp_pvtVolShowData_t &d = v.pvtVolData;
    d.lamType = 1;
    strcpy(d.printableLamName, "Vortagen");
    d.arrayType = 1;
    d.volArrayMode = 1;
    strcpy(d.logicDeviceId, "600601601234");
    d.bDead = 1;
    d.numQios = 4;
    d.policy = 0;
    d.defaultOwner = -1;
    // The brackets and the ampersand must be escaped by the writer and restored by the reader.
    strcpy(d.vortagenLunNiceName, "LUN <7> & co");
    d.volStreamIoThreshold = 1024;
    // Fills the field to its last usable character; the final byte stays zero from the
    // initialisation.
    memset(d.uidStr, 'u', sizeof d.uidStr - 1);
    d.wyrlInfo.bNotReady = 1;
    strcpy(d.wyrlInfo.nonvirtualDevName, "harddisk9");
    // These are raw bytes and not a string: zeros follow the four characters and the last byte is
    // 0xFF, so a reader that stopped at a zero would fail the comparison.
    memcpy(d.cALUN, "0A1B", 4);
    d.cALUN[15] = 0xFF;
    v.nPaths = paths;
    for (int i = 0; i < paths; ++i)
        v.pvtPathInfo[i] = sample_path(i);
    return v;
}

// Walks every slot and ignores nPaths, so it also suits a volume whose count was changed or whose
// read failed halfway. Unused slots are null, which free() accepts, and clearing each slot makes a
// second call harmless.
void free_volume(qvmp_pvtVolInfo_t &v)
{
    for (auto *&p : v.pvtPathInfo) {
        free(p);
        p = nullptr;
    }
}

// The result is empty when the writer refuses the volume, as it does for 65 paths.
std::string volume_doc(uint32_t minor, const qvmp_pvtVolInfo_t &v)
{
    return document(minor, [&](MpapiXmlWriter *w) { return qvmp_PvtVolInfoStruct2Xml(w, &v); });
}

TEST(PvtVolInfoXml, RoundTripsIn01And04)
{
    for (uint32_t minor : {1u, 4u}) {
        qvmp_pvtVolInfo_t v = sample_volume(2);
        std::string doc = volume_doc(minor, v);
        ASSERT_FALSE(doc.empty()) << minor;
        Dialect d(0, minor);
        Reader rd(doc);
        qvmp_pvtVolInfo_t back{};
        qvmp_StatusMsg_t s{};
        ASSERT_TRUE(qvmp_PvtVolInfoXml2Struct(rd.r, &back, &s)) << minor << "\n" << doc;
        // Comparing the whole structure as bytes also covers fields that no line here names.
        EXPECT_EQ(memcmp(&back.pvtVolData, &v.pvtVolData, sizeof v.pvtVolData), 0) << minor;
        EXPECT_STREQ(back.pseudoDevName, "harddisk3");
        ASSERT_EQ(back.nPaths, 2);
        for (int i = 0; i < 2; ++i) {
            EXPECT_EQ(memcmp(back.pvtPathInfo[i], v.pvtPathInfo[i], sizeof(qvmp_pvtPathInfo_t)), 0) << i;
        }
        free_volume(v);
        free_volume(back);
    }
}

// Policy 0 takes its text from the array type, so type 1 gives VORTOpt and type 0 gives KaldOpt.
// The document checks further down then look for the same texts as the "xdv" attribute of the
// sample's leaves.
TEST(PvtVolInfoXml, DisplayTextsOfPolicyModeAndAlua)
{
    struct {
        int32_t policy, arrayType;
        const char *text;
    } policies[] = {{0, 1, "VORTOpt"},  {0, 0, "KaldOpt"},  {0, 5, "ADaptive"}, {3, 0, "RoundRobin"},
                    {-1, 0, "unknown"}, {9, 1, "ArrayOpt"}, {10, 1, "unknown"}, {-2, 0, "unknown"}};
    for (auto &c : policies)
        EXPECT_STREQ(qvmp_PolicyDisplayValue(c.policy, c.arrayType), c.text)
            << c.policy << " " << c.arrayType;
    EXPECT_STREQ(qvmp_PathModeText(1, 2), "asb:iopf");
    EXPECT_STREQ(qvmp_PathModeText(1, 1), "asb:prox");
    // A standby path with a reason outside the known ones is plain "standby"; for a path that is
    // not standby the reason plays no part.
    EXPECT_STREQ(qvmp_PathModeText(1, 7), "standby");
    EXPECT_STREQ(qvmp_PathModeText(0, 2), "active");
    EXPECT_STREQ(qvmp_AluaStateText(14), "Offline");
    EXPECT_STREQ(qvmp_AluaStateText(1), "Active/non-optimized");
    EXPECT_STREQ(qvmp_AluaStateText(7), "unknown");
    qvmp_pvtVolInfo_t v = sample_volume(1);
    std::string doc = volume_doc(4, v);
    EXPECT_NE(doc.find("xdn=\"policy\" xdv=\"VORTOpt\""), std::string::npos) << doc;
    EXPECT_NE(doc.find("xdn=\"state\" xdv=\"dead\""), std::string::npos);
    EXPECT_NE(doc.find("xdn=\"pathModeReasonCode\" xdv=\"asb:iopf\""), std::string::npos);
    EXPECT_NE(doc.find("xdn=\"ALUA\" xdv=\"Offline\""), std::string::npos);
    EXPECT_NE(doc.find("<priority"), std::string::npos);
    free_volume(v);
}

TEST(PvtVolInfoXml, PathsCarryTheirModuleNameOnlyUpToFourAndTheCommentAlways)
{
    qvmp_pvtVolInfo_t v = sample_volume(1);
    {
        // The block ends this Dialect before document() is called with its own minor version.
        Dialect d(0, 4);
        EXPECT_EQ(qvmp_PathShowHasLamName(), 1);
    }
    std::string at04 = document(4, [&](MpapiXmlWriter *w) {
        return qvmp_PvtPathShowDataStruct2Xml(w, &v.pvtPathInfo[0]->pvtPathData);
    });
    EXPECT_NE(at04.find("printableLamName"), std::string::npos);
    EXPECT_NE(at04.find("deprecated use lamName in PvtVol"), std::string::npos);
    // Stays in force to the end of the test, so the path is written and read back at 1.0.
    // document() is given only a minor version, hence the writer opened and closed by hand.
    Dialect one(1, 0);
    EXPECT_EQ(qvmp_PathShowHasLamName(), 0);
    MpapiXmlWriter *w = nullptr;
    ASSERT_TRUE(QvXmlWriterOpen(&w));
    ASSERT_TRUE(qvmp_PvtPathShowDataStruct2Xml(w, &v.pvtPathInfo[0]->pvtPathData));
    size_t size = 0;
    char *text = nullptr;
    ASSERT_TRUE(QvXmlWriterClose(&w, &size, &text));
    std::string at10 = text;
    free(text);
    EXPECT_EQ(at10.find("printableLamName"), std::string::npos);
    EXPECT_NE(at10.find("deprecated use lamName in PvtVol"), std::string::npos);
    Reader rd(at10);
    qvmp_pvtPathShowData_t back{};
    EXPECT_TRUE(qvmp_PvtPathShowDataXml2Struct(rd.r, &back)); // not required at 1.0
    EXPECT_STREQ(back.printableLamName, "");
    free_volume(v);
}

// Edits a written document: replaces the first `from` by `to`.
std::string edited(std::string doc, const std::string &from, const std::string &to)
{
    // A pattern that is not found is reported and the text returned unchanged. A fatal ASSERT
    // cannot be used in a function that returns a value.
    size_t at = doc.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos)
        doc.replace(at, from.size(), to);
    return doc;
}

// A volume document carries its path count twice, in "nPaths" and in the array's own count. The
// reader follows the array's count: with 3 in the first and 2 in the second it succeeds and
// reports 2.
TEST(PvtVolInfoXml, TheListCountDecidesThePathsAndNoMoreThanSixtyFour)
{
    qvmp_pvtVolInfo_t v = sample_volume(2);
    std::string doc = edited(volume_doc(4, v), "<nPaths>2", "<nPaths>3");
    {
        Dialect d(0, 4);
        Reader rd(doc);
        qvmp_pvtVolInfo_t back{};
        qvmp_StatusMsg_t s{};
        EXPECT_TRUE(qvmp_PvtVolInfoXml2Struct(rd.r, &back, &s)) << doc;
        EXPECT_EQ(back.nPaths, 2);
        free_volume(back);
    }
    // Only two path items are present, but the array claims 65, one above the limit.
    std::string many = edited(doc, "<pvtPathInfo_Array_Count>2", "<pvtPathInfo_Array_Count>65");
    {
        Dialect d(0, 4);
        Reader rd(many);
        qvmp_pvtVolInfo_t back{};
        qvmp_StatusMsg_t s{};
        EXPECT_FALSE(qvmp_PvtVolInfoXml2Struct(rd.r, &back, &s));
        EXPECT_LE(back.nPaths, 64);
        // A failed read may already have stored paths, so they are released here too.
        free_volume(back);
    }
    v.nPaths = 65;
    EXPECT_TRUE(volume_doc(4, v).empty());
    v.nPaths = 2;
    free_volume(v);
}

TEST(PvtVolInfoXml, ReadersStoreOrKeepTheirFieldsByTheirRules)
{
    qvmp_pvtVolInfo_t v = sample_volume(1);
    std::string doc = volume_doc(4, v);
    // "cALUN" of four bytes, "aluaState" and "policy" missing.
    char four[16];
    OxavUtilUcharToBase64(reinterpret_cast<const uint8_t *>("WXYZ"), 4, four, sizeof four);
    size_t at = doc.find("<cALUN");
    size_t end = doc.find("</cALUN>");
    ASSERT_NE(at, std::string::npos);
    // The replaced range runs from the opening tag up to the closing tag, which stays. Four bytes
    // become eight base64 characters, well within the buffer of 16.
    doc.replace(at, end - at, std::string("<cALUN>") + four);
    at = doc.find("<aluaState");
    // The 12 is the length of the closing tag, so the whole element goes; for "policy" below it is
    // 9.
    doc.erase(at, doc.find("</aluaState>") - at + 12);
    at = doc.find("<policy");
    doc.erase(at, doc.find("</policy>") - at + 9);
    Dialect d(0, 4);
    Reader rd(doc);
    qvmp_pvtVolInfo_t back{};
    // A value other than 0 shows that the reader overwrites the field even when its leaf is
    // missing.
    back.pvtVolData.policy = 5;
    qvmp_StatusMsg_t s{};
    EXPECT_FALSE(qvmp_PvtVolInfoXml2Struct(rd.r, &back, &s)); // "policy" is required
    EXPECT_EQ(back.pvtVolData.policy, 0);                     // ... and stored as 0
    EXPECT_EQ(memcmp(back.pvtVolData.cALUN, "WXYZ\0\0\0\0\0\0\0\0\0\0\0\0", 16), 0);
    // The missing "policy" fails the read as a whole but does not stop it: the path was still
    // read, and its missing "aluaState" is 0.
    ASSERT_EQ(back.nPaths, 1);
    EXPECT_EQ(back.pvtPathInfo[0]->pvtPathData.aluaState, 0);
    EXPECT_EQ(back.pvtPathInfo[0]->pvtPathData.pathModeReasonCode, 2);
    free_volume(back);
    // "NULL VALUE" keeps "cALUN"; "mode" is never read.
    std::string plain = volume_doc(4, v);
    at = plain.find("<cALUN");
    end = plain.find("</cALUN>");
    plain.replace(at, end - at, "<cALUN>NULL VALUE");
    Reader rd2(plain);
    qvmp_pvtVolInfo_t kept{};
    // Exactly sixteen characters, so the field is full and has no terminator.
    memcpy(kept.pvtVolData.cALUN, "keep-this-value!", 16);
    EXPECT_TRUE(qvmp_PvtVolInfoXml2Struct(rd2.r, &kept, &s));
    EXPECT_EQ(memcmp(kept.pvtVolData.cALUN, "keep-this-value!", 16), 0);
    free_volume(kept);
    qvmp_pvtPathShowData_t path{};
    strcpy(path.mode, "before");
    std::string pathDoc = document(4, [&](MpapiXmlWriter *w) {
        // The change goes into a copy, which leaves the sample volume as it was.
        qvmp_pvtPathShowData_t other = v.pvtPathInfo[0]->pvtPathData;
        strcpy(other.mode, "written");
        return qvmp_PvtPathShowDataStruct2Xml(w, &other);
    });
    Reader rd3(pathDoc);
    EXPECT_TRUE(qvmp_PvtPathShowDataXml2Struct(rd3.r, &path));
    EXPECT_STREQ(path.mode, "before");
    free_volume(v);
}

// A method-2 document of `n` volumes with "numVols" given.
std::string method2(uint32_t minor, uint32_t numVols, uint32_t n)
{
    // numVols is written as given while n sets the array count and the items, so a caller can make
    // the two disagree.
    Dialect d(0, minor);
    MpapiXmlWriter *w = nullptr;
    qvmp_StatusMsg_t s{};
    MpapiStatusReset(&s);
    qvmp_ConfigId_t id{0xDEADBEEF, 0, 0};
    // The vector may move its elements as it grows; that copies only the path pointers, and each
    // path is still freed once at the end.
    std::vector<qvmp_pvtVolInfo_t> vols;
    for (uint32_t i = 0; i < n; ++i)
        vols.push_back(sample_volume(1));
    qvmp_InBuf_t in{};
    qvmp_OutBuf_t out{};
    bool ok = qvmp_XmlCmdWriteHeader(&w, "qvmp_pvtVolInfo_t_cmd", 0, &s, &id) &&
              QvXmlWriteComment(w, "Writing params for qvmp_pvtVolInfo") &&
              QvXmlWriteUint32(w, "numVols", numVols, QVXML_TYPE_UINT32) &&
              QvXmlWriteArrayInfo(w, "pVolInfo", n);
    for (uint32_t i = 0; ok && i < n; ++i) {
        ok = QvXmlStartArrayItem(w, "pVolInfo", i) && qvmp_PvtVolInfoStruct2Xml(w, &vols[i]);
        // In dialect 0.1 each item sits in a numbered wrapper such as pVolInfo_0_, which has to be
        // closed by name after the volume.
        if (ok && minor == 1) {
            char wrapper[32];
            snprintf(wrapper, sizeof wrapper, "pVolInfo_%u_", i);
            ok = QvXmlEndElement(w, wrapper);
        }
    }
    ok = ok && qvmp_InBufStruct2Xml(w, &in) && qvmp_OutBufStruct2Xml(w, &out);
    char *text = nullptr;
    size_t size = 0;
    // The close comes first in the expression so that it runs even after a failed write.
    ok = qvmp_XmlCmdClose(&w, "qvmp_pvtVolInfo_t_cmd", &text, &size) && ok;
    std::string doc = ok && text ? text : "";
    free(text);
    free(in.devIds);
    for (auto &v : vols)
        free_volume(v);
    return doc;
}

TEST(PvtVolInfoXml, AMethodTwoDocumentReadsWhole)
{
    for (uint32_t minor : {1u, 4u}) {
        std::string doc = method2(minor, 3, 3);
        ASSERT_FALSE(doc.empty());
        Dialect d(0, minor);
        uint32_t n = 0;
        qvmp_pvtVolInfo_t *vols = nullptr;
        qvmp_InBuf_t in{};
        qvmp_OutBuf_t out{};
        qvmp_ConfigId_t id{};
        // The header is written with 0, so the preset 7 must be replaced.
        int32_t word = 7;
        qvmp_StatusMsg_t status{}, caller{};
        ASSERT_EQ(
            qvmp_PvtVolInfoCmdXml2Struct(doc.c_str(), &n, &vols, &in, &out, &id, &word, &status, &caller), 0)
            << minor << " " << caller.errStatus << " " << std::hex << caller.errNo << "\n"
            << doc;
        expect_clean(caller);
        EXPECT_EQ(n, 3u);
        EXPECT_EQ(id.boot_time, 0xDEADBEEFu);
        EXPECT_EQ(word, 0);
        ASSERT_NE(vols, nullptr);
        // Each volume has one path, built with index 0, hence 10 + 0 in the name even for the
        // third volume.
        EXPECT_STREQ(vols[2].pvtPathInfo[0]->nativeDevName, "harddisk10");
        // The array and the paths inside it came from the reader and are released together, which
        // needs the count it returned.
        qvmp_PvtVolInfoFree(vols, n);
        qvmp_InBufFreeLists(&in);
        qvmp_OutBufFreeLists(&out);
    }
}

TEST(PvtVolInfoXml, CountsThatDisagreeOrExceedTheItemsFailAsAMissingField)
{
    Dialect d(0, 4);
    for (auto [numVols, items] : {std::pair<uint32_t, uint32_t>{2, 3}, {1000000, 1000000}}) {
        // The first case writes 2 as the number beside three real items. The second writes a
        // proper document of two volumes and then raises both counts in the text, so the counts
        // agree but the items run out.
        std::string doc = items == 3 ? method2(4, numVols, items) : method2(4, 2, 2);
        if (items != 3) // a count far above the items present, in both places
            doc = edited(edited(doc, "<numVols>2", "<numVols>1000000"), "<pVolInfo_Array_Count>2",
                         "<pVolInfo_Array_Count>1000000");
        uint32_t n = 0;
        qvmp_pvtVolInfo_t *vols = nullptr;
        qvmp_ConfigId_t id{};
        int32_t word = 0;
        qvmp_StatusMsg_t status{}, caller{};
        EXPECT_EQ(qvmp_PvtVolInfoCmdXml2Struct(doc.c_str(), &n, &vols, nullptr, nullptr, &id, &word, &status,
                                               &caller),
                  -1);
        EXPECT_EQ(caller.errStatus, -13);
        EXPECT_EQ(caller.errNo, 0x0EBAD300u);
        // A failed read hands back no array, so there is nothing to free.
        EXPECT_EQ(vols, nullptr);
    }
    uint32_t n = 0;
    qvmp_pvtVolInfo_t *vols = nullptr;
    qvmp_ConfigId_t id{};
    int32_t word = 0;
    qvmp_StatusMsg_t status{}, caller{};
    EXPECT_EQ(
        qvmp_PvtVolInfoCmdXml2Struct("<not xml", &n, &vols, nullptr, nullptr, &id, &word, &status, &caller),
        -1);
    EXPECT_EQ(caller.errStatus, -2);
    EXPECT_STREQ(caller.data, "XML Internal Parse Error");
    EXPECT_EQ(
        qvmp_PvtVolInfoCmdXml2Struct("x", &n, &vols, nullptr, nullptr, nullptr, &word, &status, &caller), -1);
    EXPECT_EQ(caller.errNo, 0x0EBAD001u);
    // Without a caller's status record the return value alone tells of the failure.
    EXPECT_EQ(qvmp_PvtVolInfoCmdXml2Struct("x", &n, &vols, nullptr, nullptr, &id, &word, &status, nullptr),
              -1);
}

} // namespace
} // namespace xml_volinfo_test
