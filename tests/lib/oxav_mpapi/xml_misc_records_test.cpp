// The log-mask, generic-array, host registration, IO-tag and audit records
// and the whole-document readers of methods 19, 24, 25 and 26.
#include "xml_fixture.h"

#include "oxav_mpapi/mpapi_frame.h"
#include "oxav_mpapi/qvmp_records.h"
#include "oxav_mpapi/qvxml_cmd.h"
#include "status_check.h"

#include <cstring>
#include <functional>

namespace xml_misc_records_test
{

namespace
{

using xmlfix::Dialect;
using xmlfix::document;
using xmlfix::Reader;

// Covers the smaller records, first alone between the document's root tags and then inside a full
// command document made by command(). Broken input is made by editing good text, either with
// erased(), which cuts one element out, or by overwriting a count. The checks separate three
// outcomes: a full read, a read that succeeds with its count cut down, and a failed read that
// still leaves some fields filled.
std::string erased(std::string doc, const std::string &leaf)
{
    // The opening tag is matched by prefix, so attributes do not matter, but a longer name that
    // starts the same way would match if it came first. Erasing "msg" works because msg is written
    // ahead of msgId.
    size_t at = doc.find("<" + leaf);
    size_t end = doc.find("</" + leaf + ">");
    EXPECT_NE(at, std::string::npos) << leaf;
    // The 3 covers the characters of the closing tag around the name, "</" and ">", so the whole
    // element goes, with everything inside it.
    if (at != std::string::npos)
        doc.erase(at, end + leaf.size() + 3 - at);
    return doc;
}

// A whole command document: the frame around what `body` writes.
std::string command(uint32_t minor, const char *element, const std::function<bool(MpapiXmlWriter *)> &body)
{
    // The version is restored on return, so a test that reads the result in this dialect must set
    // it again.
    Dialect d(0, minor);
    MpapiXmlWriter *w = nullptr;
    qvmp_StatusMsg_t s{};
    MpapiStatusReset(&s);
    qvmp_ConfigId_t id{0xDEADBEEF, 0, 0};
    bool ok = qvmp_XmlCmdWriteHeader(&w, element, 0, &s, &id) && body(w);
    char *text = nullptr;
    size_t size = 0;
    // The close stands on the left of && so that it runs even when the header or the body failed;
    // otherwise the writer would not be closed.
    ok = qvmp_XmlCmdClose(&w, element, &text, &size) && ok;
    std::string doc = ok && text ? text : "";
    free(text);
    return doc;
}

TEST(LogMaskRecord, RoundTripsAndNeedsEveryLeaf)
{
    for (uint32_t minor : {1u, 4u}) {
        qvmp_pvtLogMaskInfo_t i{};
        strcpy(i.strExtensionName, "Mpx");
        // Wider than 32 bits, so a reader or writer that cut the mask to 32 would lose the leading
        // 7.
        i.em_u64EventIdLogMask = 0x7F7187CFFull;
        i.em_u32MaskIndex = 65;
        i.bGetLogMask = 1;
        i.gsem_eventQueueSize = 300;
        std::string doc =
            document(minor, [&](MpapiXmlWriter *w) { return qvmp_PvtLogMaskInfoStruct2Xml(w, &i); });
        Dialect d(0, minor);
        Reader rd(doc);
        qvmp_pvtLogMaskInfo_t back{};
        ASSERT_TRUE(qvmp_PvtLogMaskInfoXml2Struct(rd.r, &back)) << doc;
        // Comparing bytes works because both records start zeroed; it also covers the space after
        // the end of the string.
        EXPECT_EQ(memcmp(&back, &i, sizeof i), 0);
        if (minor == 4) {
            Reader broken(erased(doc, "gsem_eventQueueSize"));
            EXPECT_FALSE(qvmp_PvtLogMaskInfoXml2Struct(broken.r, &back));
        }
    }
}

TEST(GenericArrayList, PairsAreNamedByLetterAndAReadFillsAtMostSixteen)
{
    qvmp_pvtGenericArrayDisplayData_t_cmd list{};
    list.numOfPairs = 3;
    for (int i = 0; i < 3; ++i) {
        snprintf(list.pairs[i].vendorId, sizeof list.pairs[i].vendorId, "V%d", i);
        snprintf(list.pairs[i].productId, sizeof list.pairs[i].productId, "P%d", i);
    }
    std::string doc =
        document(4, [&](MpapiXmlWriter *w) { return qvmp_PvtGenericArrayDisplayDataStruct2Xml(w, &list); });
    // The letter follows the index: pair 0 is a, pair 2 is c, and with three pairs no d may
    // appear.
    EXPECT_NE(doc.find("<a_pairInfo>"), std::string::npos);
    EXPECT_NE(doc.find("<c_pairInfo>"), std::string::npos);
    EXPECT_EQ(doc.find("<d_pairInfo>"), std::string::npos);
    qvmp_pvtGenericArrayDisplayData_t_cmd empty{};
    std::string none =
        document(4, [&](MpapiXmlWriter *w) { return qvmp_PvtGenericArrayDisplayDataStruct2Xml(w, &empty); });
    // An empty list writes no pair elements but keeps its count.
    EXPECT_EQ(none.find("pairInfo"), std::string::npos);
    EXPECT_NE(none.find("numOfPairs"), std::string::npos);
    // A method-19 document claiming 20 pairs, 17 of them present.
    qvmp_pvtGenericArrayDisplayData_t_cmd many{};
    many.numOfPairs = 16;
    // The element name has no _cmd ending here, unlike the command documents for the IO-tag
    // records below.
    std::string doc19 = command(4, "qvmp_pvtGenericArrayDisplayData_t", [&](MpapiXmlWriter *w) {
        return qvmp_PvtGenericArrayDisplayDataStruct2Xml(w, &many);
    });
    size_t at = doc19.find("<numOfPairs>16");
    ASSERT_NE(at, std::string::npos) << doc19;
    // Both texts are 14 characters long, so only the number changes and the pairs stay as written.
    doc19.replace(at, 14, "<numOfPairs>20");
    qvmp_pvtGenericArrayDisplayData_t_cmd back{};
    qvmp_ConfigId_t id{};
    int32_t word = 0;
    qvmp_StatusMsg_t status{}, caller{};
    ASSERT_EQ(
        qvmp_PvtGenericArrayDisplayDataCmdXml2Struct(doc19.c_str(), &back, &id, &word, &status, &caller), 0);
    expect_clean(caller);
    // A count above the capacity is cut to 16 and the call still returns 0, unlike the command
    // input record, where too many items fail the read.
    EXPECT_EQ(back.numOfPairs, 16u);
    EXPECT_EQ(
        qvmp_PvtGenericArrayDisplayDataCmdXml2Struct(doc19.c_str(), nullptr, &id, &word, &status, &caller),
        -1);
    EXPECT_EQ(caller.errNo, 0x0EBAD001u);
}

TEST(HostRegistration, RoundTripsAtFixedOffsetsAndNeedsTheClusterElement)
{
    auto *i = static_cast<qvmp_pvtHostRegInfo_t *>(calloc(1, sizeof(qvmp_pvtHostRegInfo_t)));
    strcpy(i->hostName, "host-1");
    strcpy(i->hwVendor, "ACME");
    strcpy(i->clusterNodeName, "node-a");
    // These bytes are not part of the document: the writer must leave them out, and the 'k' bytes
    // put into the second record must survive the read.
    memset(i->reserved1218, 'r', 10);
    std::string doc = document(4, [&](MpapiXmlWriter *w) { return qvmp_PvtHostRegInfoStruct2Xml(w, i); });
    EXPECT_EQ(doc.find("rrrr"), std::string::npos);
    Dialect d(0, 4);
    Reader rd(doc);
    auto *back = static_cast<qvmp_pvtHostRegInfo_t *>(calloc(1, sizeof(qvmp_pvtHostRegInfo_t)));
    memset(back->reserved1218, 'k', 10);
    ASSERT_TRUE(qvmp_PvtHostRegInfoXml2Struct(rd.r, back));
    // Reading through a raw offset pins the layout: hwVendor must start at byte 1154, so inserting
    // or resizing a field before it fails here.
    EXPECT_STREQ(reinterpret_cast<char *>(back) + 1154, "ACME");
    EXPECT_STREQ(back->clusterNodeName, "node-a");
    EXPECT_EQ(back->reserved1218[0], 'k');
    Reader rd2(erased(doc, "clusterData"));
    auto *partial = static_cast<qvmp_pvtHostRegInfo_t *>(calloc(1, sizeof(qvmp_pvtHostRegInfo_t)));
    EXPECT_FALSE(qvmp_PvtHostRegInfoXml2Struct(rd2.r, partial));
    // Fields read before the missing cluster element keep their values although the call fails.
    EXPECT_STREQ(partial->hostName, "host-1");
    free(i);
    free(back);
    free(partial);
}

TEST(AuditRecord, AMissingMessageFailsTheReadButFillsTheRest)
{
    qvmp_pvt_LogData_t l{};
    l.log_type = 1;
    strcpy(l.command_name, "set policy");
    strcpy(l.msg, "dev=harddisk1");
    l.fracTimeElapsed = -5;
    // Written leaf by leaf, so this check of the reader does not depend on
    // qvmp_PvtLogDataStruct2Xml.
    std::string doc = document(4, [&](MpapiXmlWriter *w) {
        return QvXmlStartElement(w, "pLogData") && QvXmlStartElement(w, "qvmp_pvt_LogData_t") &&
               QvXmlWriteUint32(w, "log_type", l.log_type, QVXML_TYPE_UINT32) &&
               QvXmlWriteText(w, "message_source", l.message_source, 32) &&
               QvXmlWriteText(w, "uid_real", "root", 32) && QvXmlWriteText(w, "uid_effective", "root", 32) &&
               QvXmlWriteText(w, "hostname", "h", 257) &&
               QvXmlWriteText(w, "command_name", l.command_name, 128) &&
               QvXmlWriteText(w, "msg", l.msg, 1025) && QvXmlWriteUint32(w, "msgId", 7, QVXML_TYPE_UINT32) &&
               QvXmlWriteInt32(w, "intTimeElapsed", 1) &&
               QvXmlWriteInt32(w, "fracTimeElapsed", l.fracTimeElapsed) &&
               QvXmlEndElement(w, "qvmp_pvt_LogData_t") && QvXmlEndElement(w, "pLogData");
    });
    Dialect d(0, 4);
    Reader rd(doc);
    qvmp_pvt_LogData_t back{};
    ASSERT_TRUE(qvmp_PvtLogDataXml2Struct(rd.r, &back)) << doc;
    EXPECT_STREQ(back.msg, "dev=harddisk1");
    EXPECT_EQ(back.fracTimeElapsed, -5);
    Reader rd2(erased(doc, "msg"));
    qvmp_pvt_LogData_t partial{};
    EXPECT_FALSE(qvmp_PvtLogDataXml2Struct(rd2.r, &partial));
    EXPECT_STREQ(partial.command_name, "set policy");
    // msgId comes after the erased leaf, so the 7 shows that the reader carries on past a gap and
    // reports the failure at the end.
    EXPECT_EQ(partial.msgId, 7u);
}

TEST(AuditRecord, TheWriterPutsTheTenLeavesInFieldOrderAndReadsBack)
{
    qvmp_pvt_LogData_t l{};
    l.log_type = 1;
    strcpy(l.message_source, "QVMT");
    strcpy(l.uid_real, "3735928559");
    strcpy(l.uid_effective, "3735928559");
    strcpy(l.hostname, "QVHOST");
    strcpy(l.command_name, "zarvomt");
    strcpy(l.msg, "set policy=rr dev=all  hostname: QVHOST SUCCEEDED");
    l.msgId = 14007;
    l.intTimeElapsed = 2;
    l.fracTimeElapsed = 45678;
    std::string doc = document(4, [&](MpapiXmlWriter *w) { return qvmp_PvtLogDataStruct2Xml(w, &l); });
    const char *leaves[] = {"log_type",       "message_source", "uid_real", "uid_effective",
                            "hostname",       "command_name",   "msg",      "msgId",
                            "intTimeElapsed", "fracTimeElapsed"};
    size_t at = doc.find("<qvmp_pvt_LogData_t");
    ASSERT_NE(at, std::string::npos) << doc;
    for (const char *leaf : leaves) {
        // Each search starts at the leaf found before it, so a leaf written too early is not
        // found. "<msg" cannot be satisfied by an earlier message_source, and "<msgId" is looked
        // for only from msg onwards.
        size_t next = doc.find(std::string("<") + leaf, at);
        ASSERT_NE(next, std::string::npos) << leaf;
        EXPECT_GT(next, at) << leaf;
        at = next;
    }
    // The record writer must not add XML comments of its own.
    EXPECT_EQ(doc.find("<!--"), std::string::npos) << doc;
    Dialect d(0, 4);
    Reader rd(doc);
    qvmp_pvt_LogData_t back{};
    ASSERT_TRUE(qvmp_PvtLogDataXml2Struct(rd.r, &back)) << doc;
    EXPECT_EQ(memcmp(&back, &l, sizeof back), 0);
    EXPECT_FALSE(qvmp_PvtLogDataStruct2Xml(nullptr, &l));
}

TEST(IoTagDocuments, StatusVolumesAndClearingReadWhole)
{
    // Filled by position: the 1 comes back as bHostIoTagSupported and the 3 as numOfArrays.
    qvmp_IoTagStatusIocmdData_t st{1, 0, 3};
    std::string doc24 = command(4, "qvmp_IoTagStatusIocmdData_t_cmd",
                                [&](MpapiXmlWriter *w) { return qvmp_IoTagStatusStruct2Xml(w, &st); });
    qvmp_IoTagStatusIocmdData_t back{};
    qvmp_ConfigId_t id{};
    int32_t word = 0;
    qvmp_StatusMsg_t status{}, caller{};
    // Stays in force for all the reads below; the later calls of command() set the same dialect
    // and put it back.
    Dialect d(0, 4);
    ASSERT_EQ(qvmp_IoTagStatusCmdXml2Struct(doc24.c_str(), &back, &id, &word, &status, &caller), 0) << doc24;
    EXPECT_EQ(back.numOfArrays, 3u);
    EXPECT_EQ(back.bHostIoTagSupported, 1u);
    // The frame already opens qvmp_ClearIoTagonHost_t_cmd, and the same name appears again inside
    // the record element, so the flag sits below both.
    std::string doc26 = command(4, "qvmp_ClearIoTagonHost_t_cmd", [&](MpapiXmlWriter *w) {
        return QvXmlStartElement(w, "qvmp_ClearIoTagonHost_t") &&
               QvXmlStartElement(w, "qvmp_ClearIoTagonHost_t_cmd") &&
               QvXmlWriteUint32(w, "bClearIoTag", 1, QVXML_TYPE_BOOL) &&
               QvXmlEndElement(w, "qvmp_ClearIoTagonHost_t_cmd") &&
               QvXmlEndElement(w, "qvmp_ClearIoTagonHost_t");
    });
    uint32_t clear = 0;
    ASSERT_EQ(qvmp_ClearIoTagonHostCmdXml2Struct(doc26.c_str(), &clear, &id, &word, &status, &caller), 0);
    EXPECT_EQ(clear, 1u);
    // The claimed count and the items written are separate so that the last check can make them
    // disagree.
    auto volumes = [](uint32_t numofVols, uint32_t items) {
        return command(4, "qvmp_SetIoTagVolumeData_t_cmd", [=](MpapiXmlWriter *w) {
            bool ok = QvXmlWriteUint32(w, "numofVols", numofVols, QVXML_TYPE_UINT32);
            for (uint32_t i = 0; ok && i < items; ++i) {
                char dev[16];
                snprintf(dev, sizeof dev, "6000%u", i);
                // QvXmlStartArrayItem has no closing call of its own; the two end calls pair with
                // the two QvXmlStartElement calls.
                ok = QvXmlStartArrayItem(w, "QVIoTagData", i) && QvXmlStartElement(w, "QVIoTagData") &&
                     QvXmlStartElement(w, "qvmp_IoTagDevUsageInfo_t") &&
                     QvXmlWriteText(w, "DevId", dev, 256) && QvXmlWriteText(w, "KothUsageName", "SQL", 32) &&
                     QvXmlEndElement(w, "qvmp_IoTagDevUsageInfo_t") && QvXmlEndElement(w, "QVIoTagData");
            }
            return ok;
        });
    };
    // Starts at a wrong value so that the 2 below must come from the reader.
    uint32_t n = 9;
    qvmp_IoTagDevUsageInfo_t *table = nullptr;
    // The temporary string lives until the whole call has finished, so its c_str() stays valid
    // while the reader works.
    ASSERT_EQ(
        qvmp_SetIoTagVolumeDataCmdXml2Struct(volumes(2, 2).c_str(), &n, &table, &id, &word, &status, &caller),
        0);
    ASSERT_EQ(n, 2u);
    EXPECT_STREQ(table[1].DevId, "60001");
    EXPECT_STREQ(table[0].KothUsageName, "SQL");
    // The table is one block, so a single free releases all its entries.
    free(table);
    ASSERT_EQ(
        qvmp_SetIoTagVolumeDataCmdXml2Struct(volumes(0, 0).c_str(), &n, &table, &id, &word, &status, &caller),
        0);
    EXPECT_EQ(n, 0u);
    // The pointer still held the freed table before this call, so the reader must set it to null
    // itself when there are no volumes.
    EXPECT_EQ(table, nullptr);
    // A million volumes are claimed and one is present. The read fails with -13 in the caller's
    // record and hands back no table, so nothing is left to free.
    EXPECT_EQ(qvmp_SetIoTagVolumeDataCmdXml2Struct(volumes(1000000, 1).c_str(), &n, &table, &id, &word,
                                                   &status, &caller),
              -1);
    EXPECT_EQ(caller.errStatus, -13);
    EXPECT_EQ(table, nullptr);
}

} // namespace
} // namespace xml_misc_records_test
