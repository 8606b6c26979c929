// Event-log entries of the base driver: the normal and the fallback form with
// the 240-byte limit, and the event-log step of the line writer, rendered by
// the message table of the loaded driver image.
#include "win_eventlog.h"

#include "entry_fixture.h"
#include "qv/eventlog/errorlog.h"
#include "zarvo_log.h"

namespace win_eventlog_test
{

using namespace entryfix;

namespace
{

// The rendered entry without its closing line break.
std::string Text(const qv::eventlog::Record &record)
{
    std::string text = qv::eventlog::render_record(record);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    return text;
}

class EventLogTest : public EntryTest
{
protected:
    void SetUp() override
    {
        EntryTest::SetUp();
        base_driver(reg, false);
        Boot();
        driver = QvkFindDriver(u"OxavBase");
        ASSERT_NE(driver, nullptr);
        loadEvents = events("OxavBase").size();
    }
    void TearDown() override
    {
        if (driver)
            ObDereferenceObject(driver);
        EntryTest::TearDown();
    }
    // The entries written since the test began.
    std::vector<qv::eventlog::Record> Written()
    {
        auto records = events("OxavBase");
        records.erase(records.begin(), records.begin() + (long)loadEvents);
        return records;
    }
    void Step(ZxEventLogTable *table, uint64_t id, const char *format, ...)
    {
        va_list args;
        va_start(args, format);
        ZarvoWinEventLogStep(table, id, format, args);
        va_end(args);
    }
    PDRIVER_OBJECT driver = nullptr;
    size_t loadEvents = 0;
};

TEST_F(EventLogTest, SmallEntryCarriesItsStringsAsText)
{
    const char strings[] = "MaximumLogLevel\0003\0004";
    ZarvoWinWriteEventLog(driver, 0x4008000Du, 0x11, STATUS_SUCCESS, 0xCAFE, 3, strings);
    auto records = Written();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(Text(records[0]), "Quorvanel parameter MaximumLogLevel was changed from 3 to 4");
    qv::eventlog::ErrorLogPacket packet;
    uint16_t count = 0;
    ASSERT_TRUE(qv::eventlog::decode_error_log_data(records[0].data, packet, count));
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(packet.unique_error_value, 0x11u);
    EXPECT_EQ(packet.dump_data, (std::vector<uint8_t>{0xFE, 0xCA, 0, 0}));
}

// Two strings of 60 characters need 2 * 122 + 50 = 294 bytes: 54 too many.
// The fallback form (124 + 12 + 50 = 186 bytes) keeps them narrow in the dump
// data and inserts "@1" and "@2".
TEST_F(EventLogTest, LargeEntryFallsBackToPlaceholders)
{
    std::string a(60, 'a'), b(60, 'b');
    std::string strings = a + '\0' + b + '\0';
    ZarvoWinWriteEventLog(driver, 0x4008000Du, 0, STATUS_SUCCESS, 0x4D2, 2, strings.data());
    EXPECT_TRUE(DebugLogHas("Quorvanel: EventLog() Log message too large by 54.\n"));
    auto records = Written();
    ASSERT_EQ(records.size(), 1u);
    ASSERT_GE(records[0].strings.size(), 3u); // %1, then the entry's
    EXPECT_EQ(records[0].strings[1], "@1");
    EXPECT_EQ(records[0].strings[2], "@2");
    qv::eventlog::ErrorLogPacket packet;
    uint16_t count = 0;
    ASSERT_TRUE(qv::eventlog::decode_error_log_data(records[0].data, packet, count));
    EXPECT_EQ(count, 2u);
    // The dump word, the 4 bytes up to the strings, and every byte of them.
    ASSERT_EQ(packet.dump_data.size(), 4u + 4u + 124u);
    EXPECT_EQ(packet.dump_data[0], 0xD2);
    EXPECT_EQ(std::string(packet.dump_data.begin() + 8, packet.dump_data.begin() + 8 + (long)strings.size()),
              strings);
}

TEST_F(EventLogTest, EntryThatCannotFitEvenAsFallbackIsDropped)
{
    // Fifteen strings of 11 characters: 180 + 90 + 50 bytes in the fallback.
    std::string strings;
    for (int i = 0; i < 15; ++i)
        strings += std::string(11, char('a' + i)) + '\0';
    ZarvoWinWriteEventLog(driver, 0x4008000Du, 0, STATUS_SUCCESS, 0, 15, strings.data());
    ZarvoWinWriteEventLog(nullptr, 0x4008000Du, 0, STATUS_SUCCESS, 0, 0, nullptr);
    ZarvoWinWriteEventLog(driver, 0x4008000Du, 0, STATUS_SUCCESS, 0, 1, nullptr);
    EXPECT_TRUE(Written().empty());
}

TEST_F(EventLogTest, StepWritesTheTablesMessageWhenTheConversionsMatch)
{
    static const ZxEventLogEntry entries[] = {
        {OXAV_EVENT_BASE_SOFT_THRESHOLD_REACHED, ZARVO_WIN_MSG_SOFT_THRESHOLD, 1},
        {0x8, 0x4008000Du, 3},
        {0, 0, 0},
    };
    ZxEventLogTable table = {entries, driver};
    Step(&table, OXAV_EVENT_BASE_SOFT_THRESHOLD_REACHED, "Disk %s reached its soft threshold", "Disk7");
    Step(&table, 0x8, "parameter %s from %d", "x", 1); // 2 conversions, 3 strings expected
    Step(&table, 0x10, "no entry for %s", "y");
    auto records = Written();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].event_id, ZARVO_WIN_MSG_SOFT_THRESHOLD);
    EXPECT_EQ(Text(records[0]), "Disk Disk7 has reached a logical block provisioning soft threshold.");
    qv::eventlog::ErrorLogPacket packet;
    uint16_t count = 0;
    ASSERT_TRUE(qv::eventlog::decode_error_log_data(records[0].data, packet, count));
    EXPECT_EQ(packet.dump_data, (std::vector<uint8_t>{2, 0, 0, 0}));
}

} // namespace
} // namespace win_eventlog_test
