/*
 * Checks how event-log text is produced: insertion strings are expanded into a message template, a
 * fallback sentence is built when a record has no message, and a whole record is flattened to one
 * line. The expansion cases run as one parameterised test over a table, while the other tests
 * build a Record or pass bare ids. The last tests split a 32-bit message id into severity,
 * facility and code, and map a severity to an event type.
 */
#include "qv/eventlog/render.h"

#include <gtest/gtest.h>

namespace qv::eventlog
{
namespace
{

// One row of the table: name becomes the suffix of the generated test name, so it must be unique
// and hold only characters gtest accepts there. strings[0] answers %1, strings[1] answers %2 and
// so on.
struct RenderCase {
    const char *name;
    const char *text;
    std::vector<std::string> strings;
    const char *expected;
};

class RenderMessage : public testing::TestWithParam<RenderCase>
{
};

TEST_P(RenderMessage, ExpandsInsertionsAndEscapes)
{
    const RenderCase &c = GetParam();
    EXPECT_EQ(render_message(c.text, c.strings), c.expected);
}

// An insertion number takes at most two digits, so "%123" is string 12 followed by a literal 3,
// giving "12" + "3" = "123". A number with no matching string, an unknown escape and a lone
// percent sign at the end are copied through unchanged. Inserted text is not scanned again, so a
// string holding "%2" stays as it is.
INSTANTIATE_TEST_SUITE_P(
    Cases, RenderMessage,
    testing::Values(RenderCase{"DriverLoaded",
                               "Quorvanel %2 driver loaded.\r\n",
                               {"OxavBase", "Framework"},
                               "Quorvanel Framework driver loaded.\r\n"},
                    RenderCase{"FirstAndSecond", "%1 then %2", {"a", "b"}, "a then b"},
                    RenderCase{"OutOfOrderAndRepeated", "%3%1%3", {"x", "y", "z"}, "zxz"},
                    RenderCase{"MissingStringStaysLiteral",
                               "changed from %3 to %4",
                               {"OxavBase", "Param", "1"},
                               "changed from 1 to %4"},
                    RenderCase{"NoStringsAtAll", "value %1", {}, "value %1"},
                    RenderCase{
                        "PercentPercent", "100%% done, %%1 is literal", {"s"}, "100% done, %1 is literal"},
                    RenderCase{"LineBreakAndTab", "a%nb%tc", {}, "a\nb\tc"},
                    RenderCase{"TwoDigitNumber",
                               "%12",
                               {"1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11", "twelve"},
                               "twelve"},
                    RenderCase{"AtMostTwoDigitsRead",
                               "%123",
                               {"1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11", "12"},
                               "123"},
                    RenderCase{"MissingTwoDigitNumber", "%42!", {"a"}, "%42!"},
                    RenderCase{"PercentZeroIsNoInsertion", "%0x", {"a"}, "%0x"},
                    RenderCase{"UnknownEscapeCopied", "50%x %", {}, "50%x %"},
                    RenderCase{"TrailingPercent", "end%", {}, "end%"},
                    RenderCase{"StringsAreNotExpandedAgain", "%1", {"%2 and %%"}, "%2 and %%"}),
    [](const testing::TestParamInfo<RenderCase> &info) { return info.param.name; });

TEST(RenderMissing, NamesIdSourceAndStrings)
{
    std::vector<std::string> strings{"OxavBase", "Framework"};
    EXPECT_EQ(render_missing("OxavBase", 0x40080002, strings),
              "The description for Event ID 0x40080002 from source OxavBase cannot be found. "
              "The following information was included with the event: \"OxavBase\", \"Framework\".");
    // With no strings the second sentence is left out altogether, and a small id is still padded
    // to eight hex digits.
    EXPECT_EQ(render_missing("Svc", 7, {}),
              "The description for Event ID 0x00000007 from source Svc cannot be found.");
}

TEST(RenderRecord, UsesMessageWhenPresentElseFallback)
{
    Record r;
    r.source = "OxavBase";
    r.event_id = 0xC0080006;
    r.strings = {"ignored"};
    // No message is set yet, so the result has to match the fallback built from the same source,
    // id and strings.
    EXPECT_EQ(render_record(r), render_missing("OxavBase", 0xC0080006, r.strings));
    r.message = "Quorvanel cannot be loaded in safeboot.\r\n";
    EXPECT_EQ(render_record(r), "Quorvanel cannot be loaded in safeboot.\r\n");
}

TEST(FormatRecordLine, OneLineWithEveryColumn)
{
    Record r;
    r.number = 12;
    r.time_written = 86400 + 3600 + 61; // 1970-01-02 01:01:01 UTC
    r.type = static_cast<uint16_t>(EventType::Warning);
    r.source = "OxavBase";
    r.event_id = 0x80080010;
    r.strings = {"OxavBase", "4096"};
    // The break and tab in the middle collapse into a single space, and the trailing break is
    // dropped. %2 is filled from strings[1], "4096", so expansion happens here and not in the
    // caller.
    r.message = "Quorvanel debug to memory is on,\r\n\tbuffer size is %2 bytes\r\n";
    EXPECT_EQ(format_record_line(r), "12 1970-01-02T01:01:01Z Warning OxavBase 0x80080010 "
                                     "Quorvanel debug to memory is on, buffer size is 4096 bytes");
}

TEST(TypeName, NamesEveryType)
{
    EXPECT_EQ(type_name(1), "Error");
    EXPECT_EQ(type_name(2), "Warning");
    EXPECT_EQ(type_name(4), "Information");
    EXPECT_EQ(type_name(8), "AuditSuccess");
    EXPECT_EQ(type_name(16), "AuditFailure");
    EXPECT_EQ(type_name(0), "Success");
    // 3 combines the bits of Error and Warning but is no type of its own, so it falls back to
    // "Type" plus the number.
    EXPECT_EQ(type_name(3), "Type3");
}

TEST(Severity, TopBitsOfMessageIds)
{
    // The top two bits hold the severity: 0x4... is 01 (informational), 0x8... is 10 (warning) and
    // 0xC... is 11 (error).
    EXPECT_TRUE(is_informational(0x40080002));
    EXPECT_TRUE(is_warning(0x80080064));
    EXPECT_TRUE(is_error(0xC0080005));
    EXPECT_EQ(severity_of(0x00000001), Severity::Success);
    // In 0xC0080005 the low 16 bits give code 5, and the bits above them, without the severity,
    // give facility 8.
    EXPECT_EQ(facility_of(0xC0080005), 8);
    EXPECT_EQ(code_of(0xC0080005), 5);
    EXPECT_EQ(type_for_severity(severity_of(0xC0080005)), EventType::Error);
    EXPECT_EQ(type_for_severity(severity_of(0x80080064)), EventType::Warning);
    EXPECT_EQ(type_for_severity(severity_of(0x40080002)), EventType::Information);
    // Success severity has no event type to itself here and is reported as Information.
    EXPECT_EQ(type_for_severity(severity_of(0x00000002)), EventType::Information);
}

} // namespace
} // namespace qv::eventlog
