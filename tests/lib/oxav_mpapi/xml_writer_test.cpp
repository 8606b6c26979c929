// The typed XML writer in each dialect: type marking, display texts,
// indentation, missing texts, sanitising and the array wrapper.
#include "xml_fixture.h"

#include <cstring>

namespace xml_writer_test
{

namespace
{

using xmlfix::body_of;
using xmlfix::document;

// Checks the exact text the XML writer produces in dialects 0.0 to 0.4. Each test passes a small
// writing function to document(), which supplies an open writer and returns the finished text, or
// an empty string when that function reports failure. Refusals are therefore tested by comparing
// with an empty document, and layouts by searching for the literal text.
TEST(QvXmlWriter, ALeafIsMarkedAsItsDialectAsks)
{
    struct Case {
        uint32_t minor;
        const char *leaf;
    } cases[] = {
        {0, "<errNo>5</errNo>"},
        {1, "<errNo type=\"INT32\">5</errNo>"},
        {2, "<errNo><xvl type=\"INT32\"/>5</errNo>"},
        {3, "<errNo>5</errNo>"},
        {4, "<errNo>5</errNo>"},
    };
    for (const Case &c : cases) {
        std::string doc = document(c.minor, [](MpapiXmlWriter *w) { return QvXmlWriteInt32(w, "errNo", 5); });
        EXPECT_NE(doc.find(c.leaf), std::string::npos) << c.minor << "\n" << doc;
    }
}

TEST(QvXmlWriter, DisplayNamesAreAttributesChildElementsOrLeftOut)
{
    // The begin call leaves the leaf open, so the same name must be closed afterwards. The null
    // display value means that no "xdv" is written.
    auto write = [](MpapiXmlWriter *w) {
        return QvXmlBeginUint32(w, "busId", 3, QVXML_TYPE_UINT32, "Bus ID", nullptr) &&
               QvXmlEndElement(w, "busId");
    };
    EXPECT_NE(document(0, write).find("<busId xdn=\"Bus ID\">3</busId>"), std::string::npos);
    EXPECT_NE(document(4, write).find("<busId xdn=\"Bus ID\">3</busId>"), std::string::npos);
    // In 0.3 the name follows the value as a child element on a line of its own, so the leaf spans
    // several lines.
    std::string three = document(3, write);
    EXPECT_NE(three.find("<busId>3\n"), std::string::npos) << three;
    EXPECT_NE(three.find("<xdn>Bus ID</xdn>\n"), std::string::npos) << three;
    EXPECT_EQ(document(1, write).find("Bus ID"), std::string::npos);
    EXPECT_EQ(document(2, write).find("Bus ID"), std::string::npos);
}

TEST(QvXmlWriter, NestingIsIndentedOneSpaceIn04AndOneTabIn03)
{
    auto write = [](MpapiXmlWriter *w) {
        return QvXmlStartElement(w, "outer") && QvXmlWriteUint32(w, "inner", 1, QVXML_TYPE_UINT32) &&
               QvXmlEndElement(w, "outer");
    };
    // The outer element is already indented once because it sits inside the application root.
    EXPECT_EQ(body_of(document(4, write)), "\n <outer>\n  <inner>1</inner>\n </outer>\n</application>");
    EXPECT_EQ(body_of(document(3, write)), "\n\t<outer>\n\t\t<inner>1</inner>\n\t</outer>\n</application>");
}

TEST(QvXmlWriter, AMissingTextIsNullValueAndControlCharactersBecomeQuestionMarks)
{
    std::string doc = document(4, [](MpapiXmlWriter *w) {
        // The literal is split after \x07 because the hexadecimal escape would otherwise take in
        // the letter b. The tab is a control character too, but it is kept.
        return QvXmlWriteText(w, "none", nullptr, 8) && QvXmlWriteText(w, "bell",
                                                                       "a\x07"
                                                                       "b\tc",
                                                                       16);
    });
    EXPECT_NE(doc.find("<none>NULL VALUE</none>"), std::string::npos) << doc;
    EXPECT_NE(doc.find("<bell>a?b\tc</bell>"), std::string::npos) << doc;
    // A text of exactly its maximum that needs sanitising, or a longer one,
    // is refused.
    EXPECT_EQ(document(4, [](MpapiXmlWriter *w) { return QvXmlWriteText(w, "t", "ab\x07", 3); }), "");
    EXPECT_EQ(document(4, [](MpapiXmlWriter *w) { return QvXmlWriteText(w, "t", "abcd", 3); }), "");
    // Three characters with a maximum of 3 pass when none of them has to be replaced.
    EXPECT_NE(document(4, [](MpapiXmlWriter *w) { return QvXmlWriteText(w, "t", "abc", 3); }), "");
}

TEST(QvXmlWriter, Base64LeavesAndTheirRefusalOfNothing)
{
    const uint8_t bytes[] = {'M', 'a', 'n'};
    std::string doc = document(1, [&](MpapiXmlWriter *w) { return QvXmlWriteBase64(w, "id", bytes, 3); });
    EXPECT_NE(doc.find("<id type=\"UNKNOWN\">TWFu</id>"), std::string::npos) << doc;
    // A length of 0 makes the write fail, so no document results.
    EXPECT_EQ(document(4, [&](MpapiXmlWriter *w) { return QvXmlWriteBase64(w, "id", bytes, 0); }), "");
}

// Starting an array item opens a wrapper element only in dialect 0.1, and there the caller must
// close it. In 0.4 the items follow each other directly, so the shared function closes nothing.
TEST(QvXmlWriter, ArraysHaveACountAndWrappersOnlyIn01)
{
    auto write = [](MpapiXmlWriter *w) {
        if (!QvXmlWriteArrayInfo(w, "v", 2))
            return false;
        for (uint32_t i = 0; i < 2; ++i) {
            if (!QvXmlStartArrayItem(w, "v", i) || !QvXmlWriteUint32(w, "v", 10 + i, QVXML_TYPE_UINT32))
                return false;
        }
        return true;
    };
    std::string four = document(4, write);
    EXPECT_NE(four.find("<v_ArrayInfo>\n  <v_Array_Count>2</v_Array_Count>\n </v_ArrayInfo>"),
              std::string::npos)
        << four;
    EXPECT_NE(four.find("<v>10</v>\n <v>11</v>"), std::string::npos) << four;
    // Index 0 gives the wrapper the name v_0_, and the closing call must use that same name.
    std::string one = document(1, [](MpapiXmlWriter *w) {
        return QvXmlStartArrayItem(w, "v", 0) && QvXmlWriteUint32(w, "v", 10, QVXML_TYPE_UINT32) &&
               QvXmlEndElement(w, "v_0_");
    });
    EXPECT_NE(one.find("<v_0_>\n\t\t<v type=\"UINT32\">10</v>\n\t</v_0_>"), std::string::npos) << one;
}

TEST(QvXmlWriter, TheDocumentStartsWithItsHeaderAndTheTypedInterfaceVersion)
{
    std::string doc = document(2, [](MpapiXmlWriter *) { return true; });
    // Searching backwards from position 0 can match only at the very start, so this tests the
    // beginning of the document.
    EXPECT_EQ(doc.rfind("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>", 0), 0u) << doc;
    // The version leaves carry their type as an attribute even in 0.2, where an ordinary leaf has
    // an "xvl" child instead.
    EXPECT_NE(doc.find("<XMLInterfaceVersion>\n\t\t<major type=\"UINT32\">0</major>\n\t\t<minor "
                       "type=\"UINT32\">2</minor>\n\t</XMLInterfaceVersion>"),
              std::string::npos)
        << doc;
}

} // namespace
} // namespace xml_writer_test
