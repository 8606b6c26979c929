// The device name, command and completion records of the SCSI method.
#include "xml_fixture.h"

#include "oxav_mpapi/qvmp_scsi.h"

#include <cstring>
#include <vector>

namespace xml_scsi_records_test
{

namespace
{

using xmlfix::document;
using xmlfix::Reader;
using xmlfix::replaced;

uint8_t *data_of(const ZarvoSCSICdb_t &cdb)
{
    return reinterpret_cast<uint8_t *>(static_cast<uintptr_t>(cdb.pExtendedData));
}

std::string base64(const std::vector<uint8_t> &bytes)
{
    std::vector<char> text(bytes.size() * 2 + 8);
    OxavUtilUcharToBase64(bytes.data(), bytes.size(), text.data(), text.size());
    return text.data();
}

// A reading command and its data buffer, owned by the record.
ZarvoSCSICdb_t inquiry(int32_t length)
{
    ZarvoSCSICdb_t cdb{};
    const uint8_t bytes[] = {0x12, 0, 0, 0, 0xFF, 0};
    memcpy(cdb.arCommandBytes, bytes, sizeof bytes);
    cdb.nCommandBytes = sizeof bytes;
    cdb.nExtendedDataBytes = length;
    cdb.flags = ZARVO_CDB_DATA_IN;
    cdb.timeout = 30;
    return cdb;
}

TEST(ScsiRecords, ACommandAndItsCompletionRoundTripInEveryDialect)
{
    for (uint32_t minor : {1u, 4u}) {
        ZarvoSCSICdb_t cdb = inquiry(4);
        cdb.pExtendedData = reinterpret_cast<uintptr_t>(calloc(4, 1));
        memcpy(data_of(cdb), "abcd", 4);
        ZarvoSCSIStatus_t s{};
        s.scsiStatus = 2;
        s.nBytesXfered = 4;
        s.arSenseData[0] = 0x70;
        s.arSenseData[255] = 0x5A;
        s.nSenseBytesXfered = 18;
        s.platformDetail = 0x1234;
        std::string doc = document(minor, [&](MpapiXmlWriter *w) {
            return qvmp_StrNameStruct2Xml(w, "harddisk5") && qvmp_ZarvoSCSICdbStruct2Xml(w, &cdb) &&
                   qvmp_ZarvoSCSIStatusStruct2Xml(w, &s);
        });
        ASSERT_FALSE(doc.empty());
        if (minor == 1) { // the caller's own buffer: its length is unsigned
            EXPECT_NE(doc.find("<nExtendedDataBytes type=\"UINT32\">"), std::string::npos) << doc;
        }
        xmlfix::Dialect d(0, minor);
        Reader rd(doc);
        char name[QVMP_SCSI_NAME_BYTES] = {};
        ASSERT_EQ(qvmp_StrNameXml2Struct(rd.r, name), 1) << doc;
        EXPECT_STREQ(name, "harddisk5");
        ZarvoSCSICdb_t back{};
        back.pExtendedData = reinterpret_cast<uintptr_t>(malloc(9)); // freed by the reader
        ASSERT_EQ(qvmp_ZarvoSCSICdbXml2Struct(rd.r, &back), 1) << doc;
        EXPECT_EQ(memcmp(back.arCommandBytes, cdb.arCommandBytes, 16), 0);
        EXPECT_EQ(back.nCommandBytes, 6);
        EXPECT_EQ(back.nExtendedDataBytes, 4);
        EXPECT_EQ(memcmp(data_of(back), "abcd", 4), 0);
        EXPECT_EQ(back.flags, ZARVO_CDB_DATA_IN);
        EXPECT_EQ(back.timeout, 30u);
        ZarvoSCSIStatus_t sb{};
        ASSERT_EQ(qvmp_ZarvoSCSIStatusXml2Struct(rd.r, &sb), 1);
        // All 256 sense bytes travel, whatever the count says.
        EXPECT_EQ(memcmp(&sb, &s, sizeof s), 0);
        free(data_of(back));
        free(data_of(cdb));
    }
}

TEST(ScsiRecords, TheWriterBoundsTheDataAndSuppliesAMissingBuffer)
{
    struct Case {
        int32_t length;
        bool written;
    } cases[] = {{QVMP_SCSI_DATA_MAX + 1, false}, {-1, false}, {QVMP_SCSI_DATA_MAX, true}, {512, true}};
    for (const Case &c : cases) {
        ZarvoSCSICdb_t cdb = inquiry(c.length);
        // Dialect 0.1 marks each leaf with its type.
        std::string doc =
            document(1, [&](MpapiXmlWriter *w) { return qvmp_ZarvoSCSICdbStruct2Xml(w, &cdb); });
        EXPECT_EQ(!doc.empty(), c.written) << c.length;
        if (!c.written)
            continue;
        // The record owns the zero-filled buffer sent; its length is signed.
        ASSERT_NE(cdb.pExtendedData, 0u);
        EXPECT_EQ(data_of(cdb)[c.length - 1], 0);
        EXPECT_NE(doc.find("<nExtendedDataBytes type=\"INT32\">"), std::string::npos) << doc.substr(0, 600);
        free(data_of(cdb));
    }
    // A command without data has no data leaves; its reader says so and
    // still reads every field.
    ZarvoSCSICdb_t none = inquiry(0);
    none.flags = 0;
    std::string doc = document(4, [&](MpapiXmlWriter *w) { return qvmp_ZarvoSCSICdbStruct2Xml(w, &none); });
    EXPECT_EQ(doc.find("pExtendedData"), std::string::npos);
    Reader rd(doc);
    ZarvoSCSICdb_t back{};
    EXPECT_EQ(qvmp_ZarvoSCSICdbXml2Struct(rd.r, &back), 0);
    EXPECT_EQ(back.nCommandBytes, 6);
    EXPECT_EQ(back.timeout, 30u);
    EXPECT_EQ(back.pExtendedData, 0u);
    // A name of 1024 characters is not sent.
    std::string longName(1024, 'x');
    EXPECT_TRUE(
        document(4, [&](MpapiXmlWriter *w) { return qvmp_StrNameStruct2Xml(w, longName.c_str()); }).empty());
}

TEST(ScsiRecords, TheReadersKeepToTheirFieldsAndThePeersLengths)
{
    ZarvoSCSICdb_t cdb = inquiry(4);
    cdb.pExtendedData = reinterpret_cast<uintptr_t>(calloc(4, 1));
    memcpy(data_of(cdb), "wxyz", 4);
    ZarvoSCSIStatus_t s{};
    s.scsiStatus = 8;
    s.cmdStatus = 1;
    std::string doc = document(4, [&](MpapiXmlWriter *w) {
        return qvmp_ZarvoSCSICdbStruct2Xml(w, &cdb) && qvmp_ZarvoSCSIStatusStruct2Xml(w, &s);
    });
    free(data_of(cdb));
    const std::string command = base64(std::vector<uint8_t>(cdb.arCommandBytes, cdb.arCommandBytes + 16));
    const std::string data = base64({'w', 'x', 'y', 'z'});
    struct Case {
        std::string doc;
        int result;
        int32_t length;       // nExtendedDataBytes afterwards
        const char *buffer;   // its first bytes, or null for none
        uint8_t firstCommand; // arCommandBytes[0]
    } cases[] = {
        {doc, 1, 4, "wxyz", 0x12},
        // Twelve command bytes are not a command: nothing of them is kept.
        {replaced(doc, command, base64(std::vector<uint8_t>(12, 0x12))), 0, 77, nullptr, 0},
        // More data than the length: the first bytes only.
        {replaced(doc, data, base64({'w', 'x', 'y', 'z', 'q', 'q'})), 1, 4, "wxyz", 0x12},
        // A peer's length beyond every command's bound makes no buffer.
        {replaced(doc, ">4</nExtendedDataBytes>", ">99999999</nExtendedDataBytes>"), 0, 99999999, nullptr,
         0x12},
        {replaced(doc, data, "NULL VALUE"), 0, 4, nullptr, 0x12},
    };
    for (const Case &c : cases) {
        Reader rd(c.doc);
        ZarvoSCSICdb_t back{};
        back.nExtendedDataBytes = 77;
        EXPECT_EQ(qvmp_ZarvoSCSICdbXml2Struct(rd.r, &back), c.result) << c.doc;
        EXPECT_EQ(back.nExtendedDataBytes, c.length) << c.doc;
        EXPECT_EQ(back.arCommandBytes[0], c.firstCommand);
        if (c.buffer) {
            ASSERT_NE(back.pExtendedData, 0u);
            EXPECT_EQ(memcmp(data_of(back), c.buffer, 4), 0);
        } else {
            EXPECT_EQ(back.pExtendedData, 0u) << c.doc;
        }
        free(data_of(back));
    }
    // A completion without its SCSI status reads it as 0; one without its
    // command status keeps the one the record held.
    std::string noScsi = replaced(doc, "scsiStatus", "other", 0);
    noScsi = replaced(noScsi, "scsiStatus", "other", 0);
    std::string noCmd = replaced(replaced(doc, "cmdStatus", "other", 0), "cmdStatus", "other", 0);
    for (const std::string *d : {&noScsi, &noCmd}) {
        Reader rd(*d);
        ZarvoSCSIStatus_t back{};
        back.cmdStatus = 9;
        back.scsiStatus = 9;
        ZarvoSCSICdb_t skip{};
        qvmp_ZarvoSCSICdbXml2Struct(rd.r, &skip);
        free(data_of(skip));
        EXPECT_EQ(qvmp_ZarvoSCSIStatusXml2Struct(rd.r, &back), 1);
        EXPECT_EQ(back.scsiStatus, d == &noScsi ? 0 : 8);
        EXPECT_EQ(back.cmdStatus, d == &noScsi ? 1u : 9u);
    }
}

} // namespace
} // namespace xml_scsi_records_test
