// The frame of a command document: written, read back, and refused for
// version mismatches, parse errors and missing fields.
#include "xml_fixture.h"

#include "oxav_mpapi/mpapi_frame.h"
#include "oxav_mpapi/qvxml_cmd.h"

#include <cstring>

namespace xml_cmd_test
{

namespace
{

// Drives the frame that surrounds each command: header() writes a complete document in the current
// dialect and read() takes it apart again. Two status records are in play, one carried inside the
// document and one in which the reader reports its own errors to the caller. The tests alter the
// text between the two steps to provoke each refusal, and also check who holds the reader after an
// open or a close.
std::string header(int32_t word)
{
    qvmp_StatusMsg_t status;
    MpapiStatusReset(&status);
    status.errStatus = -2;
    status.errNo = 5;
    strcpy(status.data, "text");
    qvmp_ConfigId_t id{0xDEADBEEF, 1, 2};
    MpapiXmlWriter *w = nullptr;
    if (!qvmp_XmlCmdWriteHeader(&w, "qvmp_pvtVersionInfo_t_cmd", word, &status, &id))
        return {};
    char *text = nullptr;
    size_t size = 0;
    if (!QvXmlWriteComment(w, "params for qvmp_pvtVersion") ||
        !qvmp_XmlCmdClose(&w, "qvmp_pvtVersionInfo_t_cmd", &text, &size))
        return {};
    // Copied so that the buffer handed over by qvmp_XmlCmdClose can be released with free.
    std::string out = text;
    free(text);
    return out;
}

// `status` is the record read out of the document, while `caller` receives the reader's own
// errors. `word` starts at 99 so that a value which was never read stands out.
struct Read {
    int ok;
    int32_t word = 99;
    qvmp_StatusMsg_t status{};
    qvmp_ConfigId_t id{};
    qvmp_StatusMsg_t caller{};
};

Read read(const std::string &doc)
{
    Read r;
    MpapiXmlReader *reader = nullptr;
    r.ok = qvmp_XmlCmdReadHeader(&reader, doc.c_str(), "qvmp_pvtVersionInfo_t_cmd", &r.word, &r.status, &r.id,
                                 &r.caller);
    // Closing checks that the cursor is still inside the command element, so it makes sense only
    // after the header was read.
    if (r.ok) {
        EXPECT_TRUE(qvmp_XmlCmdReaderClose(&reader, "qvmp_pvtVersionInfo_t_cmd", &r.caller));
    }
    QvXmlReaderFree(&reader);
    return r;
}

using xmlfix::replaced;

TEST(QvmpXmlCmdHeader, RoundTripsInEveryReadableDialect)
{
    for (uint32_t minor : {0u, 1u, 2u, 3u, 4u}) {
        // One dialect covers both steps, since header() and read() use whatever version is
        // current.
        xmlfix::Dialect d(0, minor);
        std::string doc = header(-1);
        ASSERT_FALSE(doc.empty());
        Read r = read(doc);
        ASSERT_TRUE(r.ok) << minor << "\n" << doc;
        EXPECT_EQ(r.word, -1);
        EXPECT_EQ(r.status.errNo, 5u);
        // header() sets neither the build nor the operating system itself; both come from the
        // library.
        EXPECT_EQ(r.status.version.build, 220);
        EXPECT_STREQ(r.status.data, "text");
        EXPECT_STREQ(r.status.operatingSystem, "WINDOWS");
        EXPECT_EQ(r.id.boot_time, 0xDEADBEEFu);
        EXPECT_EQ(r.id.minor_config_id, 2u);
        // The caller's record still holds the reader's opening values.
        EXPECT_EQ(r.caller.errStatus, -2);
        EXPECT_EQ(r.caller.errNo, 0x0EBAD001u);
    }
}

TEST(QvmpXmlCmdHeader, MismatchesParseErrorsAndMissingFieldsAreReported)
{
    xmlfix::Dialect d(0, 4);
    std::string doc = header(0);
    // The first two rows change different occurrences of the same element, the first and then the
    // second, and the reader names a different mismatch for each. A missing field gives -13 and an
    // empty message instead.
    struct Case {
        std::string doc;
        int32_t errStatus;
        uint32_t errNo;
        const char *data;
    } cases[] = {
        {replaced(doc, "<SubSectionMajorVersion>0<", "<SubSectionMajorVersion>1<"), -2, 0x0EBAD000,
         "XML Major Version Mismatch"},
        {replaced(doc, "<SubSectionMajorVersion>0<", "<SubSectionMajorVersion>1<", 1), -2, 0x0EBAD000,
         "XML Structure Version Mismatch"},
        {"this is not xml", -2, 0x0EBAD000, "XML Internal Parse Error"},
        {replaced(doc, "pConfigId>", "pConfigX>"), -13, 0x0EBAD300, ""},
    };
    // The second replacement also renames the closing tag.
    cases[3].doc = replaced(cases[3].doc, "pConfigId>", "pConfigX>");
    for (const Case &c : cases) {
        Read r = read(c.doc);
        EXPECT_FALSE(r.ok) << c.data;
        EXPECT_EQ(r.caller.errStatus, c.errStatus) << c.data;
        EXPECT_EQ(r.caller.errNo, c.errNo) << c.data;
        EXPECT_STREQ(r.caller.data, c.data);
    }
}

TEST(QvmpXmlCmdReader, OpensIntoTheCommandAndClosesOnlyFromIt)
{
    xmlfix::Dialect d(0, 4);
    std::string doc = header(0);
    const char *command = "qvmp_pvtVersionInfo_t_cmd";
    qvmp_StatusMsg_t status{};
    MpapiXmlReader *reader = nullptr;
    ASSERT_TRUE(qvmp_XmlCmdReadOpen(&reader, doc.c_str(), command, &status));
    EXPECT_TRUE(qvmp_XmlCmdReadClose(&reader, command));
    EXPECT_EQ(reader, nullptr);
    // The close above set the pointer to null, so a second close must fail without touching a
    // reader.
    EXPECT_FALSE(qvmp_XmlCmdReadClose(&reader, command));
    // A reader already out of the command element does not close cleanly,
    // and is freed all the same.
    ASSERT_TRUE(qvmp_XmlCmdReadOpen(&reader, doc.c_str(), command, &status));
    ASSERT_TRUE(QvXmlPopElement(reader, command));
    // Popping the command by hand leaves the cursor outside it, which makes the close report
    // failure; the pointer must still end as null.
    EXPECT_FALSE(qvmp_XmlCmdReadClose(&reader, command));
    EXPECT_EQ(reader, nullptr);
    EXPECT_FALSE(qvmp_XmlCmdReadOpen(&reader, doc.c_str(), nullptr, &status));
    EXPECT_STREQ(status.data, "XML Structure Version Mismatch");
    EXPECT_EQ(status.errNo, 0x0EBAD000u);
    // A failed open may leave a reader behind, so it is released before the pointer is used again.
    QvXmlReaderFree(&reader);
    EXPECT_FALSE(qvmp_XmlCmdReadOpen(&reader, nullptr, command, &status));
    EXPECT_STREQ(status.data, "XML Internal Parse Error");
}

TEST(QvmpXmlCmdHeader, TheWriterNeedsAStatusRecordAndAConfigurationId)
{
    MpapiXmlWriter *w = nullptr;
    qvmp_ConfigId_t id{};
    EXPECT_FALSE(qvmp_XmlCmdWriteHeader(&w, "x_cmd", 0, nullptr, &id));
    // The refusal comes before a writer is made, so there is nothing to release.
    EXPECT_EQ(w, nullptr);
}

} // namespace
} // namespace xml_cmd_test
