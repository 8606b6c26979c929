// The event-log writer and the trace printer.
#include "oxav_mpapi/oxav_util.h"

#include "qv/machine.h"
#include "qvtest/require.h"
#include "qvwin/windows.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <vector>

namespace util_log_test
{

namespace
{

// One log record with its texts copied into strings, so it outlives the read buffer in entries().
struct Entry {
    std::string source, text;
    DWORD id;
    WORD type;
};

// Points the machine directory at a fresh temporary directory for each test, so the log starts
// empty and entries() can expect exact counts.
class EventLog : public testing::Test
{
protected:
    void SetUp() override
    {
        QV_REQUIRE_ROOT("the event log takes entries from administrators only");
        std::string pattern = (std::filesystem::temp_directory_path() / "qv-mpapilog-XXXXXX").string();
        // mkdtemp replaces the X characters in place, hence the writable string. dir is set after
        // success, so a failed setup leaves it empty and TearDown() removes nothing.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir = pattern;
        qv::set_machine_dir(dir);
    }
    void TearDown() override
    {
        qv::set_machine_dir("");
        std::filesystem::remove_all(dir);
    }
    // Reads the log back, oldest entry first. A log that cannot be opened or read gives an empty
    // vector, which the size checks in the tests then catch.
    std::vector<Entry> entries()
    {
        std::vector<Entry> out;
        HANDLE log = OpenEventLogA(nullptr, "Application");
        if (!log)
            return out;
        // One read of 64 KiB is made and not repeated, enough for the few entries a test writes.
        std::vector<uint8_t> buffer(1 << 16);
        DWORD got = 0, needed = 0;
        if (ReadEventLogA(log, EVENTLOG_SEQUENTIAL_READ | EVENTLOG_FORWARDS_READ, 0, buffer.data(),
                          static_cast<DWORD>(buffer.size()), &got, &needed)) {
            for (DWORD at = 0; at < got;) {
                EVENTLOGRECORD r;
                // The header is copied out because a record in a byte buffer need not be aligned
                // for the struct.
                memcpy(&r, buffer.data() + at, sizeof r);
                const char *base = reinterpret_cast<const char *>(buffer.data() + at);
                // The source name follows directly after the fixed header, while the text is found
                // by its offset from the record's start.
                out.push_back({base + sizeof r, base + r.StringOffset, r.EventID, r.EventType});
                // Records vary in size with their strings, so the record's own length leads to the
                // next one.
                at += r.Length;
            }
        }
        CloseEventLog(log);
        return out;
    }
    std::string dir;
};

TEST_F(EventLog, AnInfoEntryCarriesItsModuleAndTypeAndDebugWritesNothing)
{
    OxavUtil_log_event("Quorvanel", OXAV_EVENT_INFO, "MPAPI", 0, 15001, "value %d", 7);
    OxavUtil_log_event("Quorvanel", OXAV_EVENT_DEBUG, "MPAPI", 0, 15001, "not written");
    // Type 9 is outside the known types and, like debug, leaves no entry, so two of the four calls
    // are counted below.
    OxavUtil_log_event("Quorvanel", 9, "MPAPI", 0, 15001, "not written either");
    OxavUtil_log_event("Quorvanel", OXAV_EVENT_PANIC, "MPAPI", 0, 15001, "down");
    std::vector<Entry> e = entries();
    ASSERT_EQ(e.size(), 2u);
    EXPECT_EQ(e[0].source, "Quorvanel");
    EXPECT_EQ(e[0].text, "MPAPI: Info: value 7");
    EXPECT_EQ(e[0].id, 0x41110002u);
    EXPECT_EQ(e[0].type, EVENTLOG_INFORMATION_TYPE);
    EXPECT_EQ(e[1].text, "MPAPI: Panic: down");
    EXPECT_EQ(e[1].id, 0xC1110005u);
    EXPECT_EQ(e[1].type, EVENTLOG_ERROR_TYPE);
}

TEST_F(EventLog, ATextBeyond5111CharactersIsNotWritten)
{
    // The prefix has 14 characters, so the format gets 5111 - 14 + 1 = 5098, making the full text
    // 5112, one above the limit.
    std::string format(5111 - strlen("MPAPI: Error: ") + 1, 'x');
    OxavUtil_log_event("Quorvanel", OXAV_EVENT_ERROR, "MPAPI", 0, 1, "%s", format.c_str());
    OxavUtil_log_event("Quorvanel", OXAV_EVENT_ERROR, "MPAPI", 0, 1, format.c_str(), 0);
    std::vector<Entry> e = entries();
    // The same long text goes in once as an argument and once as the format; just one of the two
    // calls leaves an entry, of 5110 characters.
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0].text.size(), 5110u);
}

TEST(OxavUtilEventTypeToString, NamesEveryTypeAndUnknown)
{
    EXPECT_STREQ(OxavUtil_event_type_to_string(0), "Panic");
    EXPECT_STREQ(OxavUtil_event_type_to_string(2), "Warning");
    EXPECT_STREQ(OxavUtil_event_type_to_string(4), "Debug");
    EXPECT_STREQ(OxavUtil_event_type_to_string(5), "Unknown");
    EXPECT_STREQ(OxavUtil_event_type_to_string(-1), "Unknown");
}

TEST(OxavUtilTracePrint, AVariableSetAfterAnAreasFirstTraceHasNoEffect)
{
    // The cell remembers the decision for its area. Zero means undecided; the first trace finds
    // the variable unset and stores -1, so setting it later changes nothing for this cell.
    int cell = 0;
    // Clears a value that may come from the environment the tests run in.
    unsetenv("QV_TEST_TRACE_AREA");
    testing::internal::CaptureStdout();
    OxavUtilTracePrint("QV_TEST_TRACE_AREA", &cell, "first %d\n", 1);
    setenv("QV_TEST_TRACE_AREA", "1", 1);
    OxavUtilTracePrint("QV_TEST_TRACE_AREA", &cell, "second\n");
    // A fresh cell looks at the variable again, now set, and so "third" is printed.
    int other = 0;
    OxavUtilTracePrint("QV_TEST_TRACE_AREA", &other, "third\n");
    unsetenv("QV_TEST_TRACE_AREA");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "third\n");
    EXPECT_EQ(cell, -1);
}

} // namespace
} // namespace util_log_test
