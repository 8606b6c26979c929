// The typed XML reader: leaf texts and numbers, array items by position or
// by wrapper, pops, and the refusal of documents that are not plain XML.
#include "xml_fixture.h"

#include <cstring>

namespace xml_reader_test
{

namespace
{

using xmlfix::Dialect;
using xmlfix::document;

using xmlfix::Reader;

// One document serves all the cases, so the reads also show that a refused read does not disturb
// the ones after it.
TEST(QvXmlReader, TextsAreTrimmedAndNumbersConvertUpToTheirFirstStranger)
{
    std::string doc = document(4, [](MpapiXmlWriter *w) {
        return QvXmlStartElement(w, "rec") && QvXmlWriteText(w, "s", "\tabc\n", 16) &&
               QvXmlWriteText(w, "n", "12abc", 16) && QvXmlWriteText(w, "x", "zz", 16) &&
               QvXmlWriteText(w, "l63", std::string(63, '7').c_str(), 64) &&
               QvXmlWriteText(w, "l64", std::string(64, '7').c_str(), 64) &&
               QvXmlWriteUint64(w, "h", 0xABCDEF) && QvXmlEndElement(w, "rec");
    });
    Dialect d(0, 4);
    Reader rd(doc);
    ASSERT_TRUE(rd.ok) << doc;
    ASSERT_TRUE(QvXmlPushElement(rd.r, "rec"));
    char s[8] = "old";
    ASSERT_TRUE(QvXmlReadText(rd.r, "s", s, sizeof s, nullptr));
    EXPECT_STREQ(s, "abc");
    // "abc" needs 4 bytes with its terminator and 3 are offered.
    EXPECT_FALSE(QvXmlReadText(rd.r, "s", s, 3, nullptr)); // does not fit: unchanged
    EXPECT_STREQ(s, "abc");
    int32_t n = 0;
    ASSERT_TRUE(QvXmlReadInt32(rd.r, "n", &n));
    EXPECT_EQ(n, 12);
    uint32_t u = 9;
    // Text without a leading digit converts to 0 and counts as a success, so the 9 is overwritten.
    // The 64-bit reader below refuses the same leaf.
    ASSERT_TRUE(QvXmlReadUint32(rd.r, "x", &u));
    EXPECT_EQ(u, 0u);
    // The limit is on the length of the text, not on the number: 63 digits are far beyond 32 bits
    // and still accepted, 64 are not.
    EXPECT_TRUE(QvXmlReadUint32(rd.r, "l63", &u));
    EXPECT_FALSE(QvXmlReadUint32(rd.r, "l64", &u));
    uint64_t h = 0;
    ASSERT_TRUE(QvXmlReadUint64(rd.r, "h", &h));
    EXPECT_EQ(h, 0xABCDEFu);
    EXPECT_FALSE(QvXmlReadUint64(rd.r, "x", &h));
    EXPECT_FALSE(QvXmlReadUint32(rd.r, "missing", &u));
    char *copy = nullptr;
    // With no buffer given, the text comes back as a heap copy that the caller frees.
    ASSERT_TRUE(QvXmlReadText(rd.r, "n", nullptr, 0, &copy));
    EXPECT_STREQ(copy, "12abc");
    free(copy);
    // "re" is merely the start of the current element's name. The refusal must leave the path
    // alone, or the correct pop on the next line would fail.
    EXPECT_FALSE(QvXmlPopElement(rd.r, "re"));
    EXPECT_TRUE(QvXmlPopElement(rd.r, "rec"));
    EXPECT_STREQ(QvXmlReaderPath(rd.r), "");
}

// Three unsigned items named v read back item by item.
void read_three(uint32_t minor)
{
    // Writes the values 20, 21 and 22, which differ from their indexes, so an index mistaken for a
    // value would be noticed.
    auto write = [](MpapiXmlWriter *w) {
        if (!QvXmlWriteArrayInfo(w, "v", 3))
            return false;
        for (uint32_t i = 0; i < 3; ++i) {
            if (!QvXmlStartArrayItem(w, "v", i) || !QvXmlWriteUint32(w, "v", 20 + i, QVXML_TYPE_UINT32))
                return false;
            // In 0.1 an item sits inside a wrapper such as v_0_, which the caller has to close. In
            // the other dialects there is no wrapper to end, so the current version is asked here.
            uint32_t major, m;
            QvXmlGetCurrentVersion(&major, &m);
            char wrapper[16];
            snprintf(wrapper, sizeof wrapper, "v_%u_", i);
            if (m == 1 && !QvXmlEndElement(w, wrapper))
                return false;
        }
        return true;
    };
    std::string doc = document(minor, write);
    Dialect d(0, minor);
    Reader rd(doc);
    ASSERT_TRUE(rd.ok);
    uint32_t count = 0;
    QvXmlReadArrayCount(rd.r, "v", &count);
    ASSERT_EQ(count, 3u);
    for (uint32_t i = 0; i < 3; ++i) {
        ASSERT_TRUE(QvXmlPushArrayItem(rd.r, "v", i));
        uint32_t v = 0;
        ASSERT_TRUE(QvXmlReadUint32(rd.r, "v", &v))
            << minor << " item " << i << " at " << QvXmlReaderPath(rd.r);
        EXPECT_EQ(v, 20 + i);
        char expected[16];
        // The third item, i = 2, is at "v_2_/" in 0.1, counted from 0, and at "v[3]/" otherwise,
        // counted from 1.
        snprintf(expected, sizeof expected, minor == 1 ? "v_%u_/" : "v[%u]/", minor == 1 ? i : i + 1);
        EXPECT_STREQ(QvXmlReaderPath(rd.r), expected);
        // A pop with the wrong index is refused and must leave the path in place for the correct
        // pop that follows.
        EXPECT_FALSE(QvXmlPopArrayItem(rd.r, "v", i + 1));
        ASSERT_TRUE(QvXmlPopArrayItem(rd.r, "v", i));
    }
}

TEST(QvXmlReader, ArrayItemsAreWrappersIn01AndPositionsOtherwise)
{
    read_three(1);
    read_three(4);
    // 0.0 goes with 0.4, so the wrapper form belongs to 0.1 itself and not to old dialects in
    // general.
    read_three(0);
}

TEST(QvXmlReader, AMissingCountLeavesTheCountAlone)
{
    std::string doc = document(4, [](MpapiXmlWriter *) { return true; });
    Reader rd(doc);
    uint32_t count = 77;
    // A missing count is reported as success, unlike a missing number leaf, so the caller must set
    // the variable beforehand.
    EXPECT_TRUE(QvXmlReadArrayCount(rd.r, "none", &count));
    EXPECT_EQ(count, 77u);
}

TEST(QvXmlReader, PushesStopAtTheirPathLimit)
{
    std::string doc = document(4, [](MpapiXmlWriter *) { return true; });
    Reader rd(doc);
    std::string step(100, 'e');
    int pushed = 0;
    // The document has no such elements, yet the pushes succeed: a push extends the path without
    // looking the element up. A step adds 100 characters and a slash, so ten steps make 1010 and
    // the eleventh would make 1111, which no longer fits.
    while (QvXmlPushElement(rd.r, step.c_str()))
        ++pushed;
    EXPECT_EQ(pushed, 10);
    EXPECT_LT(strlen(QvXmlReaderPath(rd.r)), static_cast<size_t>(QVXML_PATH_BYTES));
}

TEST(QvXmlReader, RefusesTextThatIsNotXmlAndAnyDocumentWithADtd)
{
    MpapiXmlReader *r = nullptr;
    EXPECT_FALSE(QvXmlReaderOpen(&r, "not xml at all"));
    EXPECT_EQ(r, nullptr);
    // The root element is not closed.
    EXPECT_FALSE(QvXmlReaderOpen(&r, "<application><a>1</a>"));
    // Declares an entity inside the document and uses it in a leaf. The next document names an
    // external DTD instead; both must be refused.
    const char *withEntity = "<?xml version=\"1.0\"?>\n<!DOCTYPE application [<!ENTITY big \"xxxxxxxx\">]>\n"
                             "<application><a>&big;</a></application>";
    EXPECT_FALSE(QvXmlReaderOpen(&r, withEntity));
    const char *external =
        "<?xml version=\"1.0\"?>\n<!DOCTYPE application SYSTEM \"http://127.0.0.1:1/x.dtd\">\n"
        "<application><a>1</a></application>";
    EXPECT_FALSE(QvXmlReaderOpen(&r, external));
    // The same kind of content without a DTD opens, so the refusals above are due to the
    // declaration.
    EXPECT_TRUE(QvXmlReaderOpen(&r, "<application><a>1</a></application>"));
    QvXmlReaderFree(&r);
}

TEST(QvXmlReader, In01AMissingLeafOfAnExistingParentReadsEmpty)
{
    std::string doc = document(1, [](MpapiXmlWriter *w) {
        return QvXmlStartElement(w, "p") && QvXmlWriteUint32(w, "a", 1, QVXML_TYPE_UINT32) &&
               QvXmlEndElement(w, "p");
    });
    Dialect d(0, 1);
    Reader rd(doc);
    ASSERT_TRUE(QvXmlPushElement(rd.r, "p"));
    char text[8] = "x";
    // The parent p exists, so in 0.1 the absent b reads as a success with empty text, and the "x"
    // is cleared.
    EXPECT_TRUE(QvXmlReadText(rd.r, "b", text, sizeof text, nullptr));
    EXPECT_STREQ(text, "");
    ASSERT_TRUE(QvXmlPopElement(rd.r, "p"));
    // The push succeeds although there is no q; its absence shows at the read, which fails because
    // the parent is missing.
    ASSERT_TRUE(QvXmlPushElement(rd.r, "q"));
    EXPECT_FALSE(QvXmlReadText(rd.r, "b", text, sizeof text, nullptr));
}

// Needed because in 0.1 a successful text read does not prove that the leaf is there; this query
// gives the same answer in both dialects.
TEST(QvXmlReader, ALeafExistsOnlyWhenItsElementIsThereInEveryDialect)
{
    for (uint32_t minor : {1u, 4u}) {
        std::string doc = document(minor, [](MpapiXmlWriter *w) {
            return QvXmlStartElement(w, "p") && QvXmlWriteUint32(w, "a", 1, QVXML_TYPE_UINT32) &&
                   QvXmlEndElement(w, "p");
        });
        Dialect d(0, minor);
        Reader rd(doc);
        ASSERT_TRUE(QvXmlPushElement(rd.r, "p"));
        EXPECT_TRUE(QvXmlLeafExists(rd.r, "a")) << minor;
        EXPECT_FALSE(QvXmlLeafExists(rd.r, "b")) << minor;
    }
}

} // namespace
} // namespace xml_reader_test
