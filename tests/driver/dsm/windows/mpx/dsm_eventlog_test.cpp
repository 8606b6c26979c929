// Event-log entries of the multipath driver, rendered by the message table of
// the driver image: the "Mpx" table, dump data, and the 240-byte fallback.
#include "mpx_fixture.h"

#include <dlfcn.h>

#include "dsm_eventlog.h"
#include "oxav_mpapi/mpx_events.h"
#include "qv/eventlog/errorlog.h"
#include "qv/eventlog/eventlog.h"
#include "qv/eventlog/render.h"

// Writes entries to the machine's event log, reads them back and renders them with the texts from
// the driver image. The first SetUp loads the image, registers its messages under the source name
// and creates the driver object; later tests reuse all three. The log also keeps its records from
// test to test, so SetUp notes how many there are and Written returns only those added since.
QVTEST_ENVIRONMENT(new mpxfix::MpxEnv);

namespace dsm_eventlog_test
{
namespace
{

using namespace mpxfix;

// Set by NoEntry in the last step of the first SetUp, so a non-null value also tells later tests
// that the source is registered.
PDRIVER_OBJECT mpxDriver = nullptr;

VOID NoUnload(PDRIVER_OBJECT) {}

NTSTATUS NoEntry(PDRIVER_OBJECT driver, PUNICODE_STRING)
{
    mpxDriver = driver;
    driver->DriverUnload = NoUnload;
    return STATUS_SUCCESS;
}

// A log that cannot be opened gives an empty list, while a failed read fails the test.
std::vector<qv::eventlog::Record> Events()
{
    std::unique_ptr<qv::eventlog::EventLog> log;
    std::vector<qv::eventlog::Record> records;
    if (!qv::eventlog::EventLog::open(qv::machine_dir(), log).ok())
        return records;
    qv::eventlog::ReadOptions options;
    options.source = "OxavMpx";
    EXPECT_TRUE(log->read(options, records).ok());
    return records;
}

std::string Text(const qv::eventlog::Record &record)
{
    std::string text = qv::eventlog::render_record(record);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    return text;
}

class EventLogTest : public MpxTest
{
protected:
    void SetUp() override
    {
        MpxTest::SetUp();
        if (mpxDriver == nullptr) {
            // The source and its texts, as the loader registers them from the image.
            void *image = ::dlopen(OXAVMPX_PATH, RTLD_NOW | RTLD_LOCAL);
            ASSERT_NE(image, nullptr) << ::dlerror();
            auto *table = static_cast<const QV_MESSAGE_TABLE_ENTRY *>(::dlsym(image, "QvMessageTable"));
            ASSERT_NE(table, nullptr);
            std::vector<qv::eventlog::Message> messages;
            // The image's table ends at the entry with a null text.
            for (auto *e = table; e->Text != nullptr; e++)
                messages.push_back({e->MessageId, e->Text});
            std::unique_ptr<qv::eventlog::EventLog> log;
            ASSERT_TRUE(qv::eventlog::EventLog::open(qv::machine_dir(), log).ok());
            ASSERT_TRUE(log->register_source("OxavMpx", messages).ok());
            UNICODE_STRING name;
            RtlInitUnicodeString(&name, u"\\Driver\\OxavMpx");
            // IoCreateDriver calls NoEntry before it returns, so mpxDriver is set from here on.
            ASSERT_EQ(IoCreateDriver(&name, NoEntry), STATUS_SUCCESS);
        }
        before = Events().size();
        mpxEventLogIoObject = mpxDriver;
    }
    std::vector<qv::eventlog::Record> Written()
    {
        auto records = Events();
        // Relies on the log returning older records first and only growing during a test.
        records.erase(records.begin(), records.begin() + (long)before);
        return records;
    }
    size_t before = 0;
};

TEST_F(EventLogTest, TableHasTheEngineEventsInOrderAndEnds)
{
    size_t n = 0;
    while (MpxEventLogTable[n].eventId != 0)
        n++;
    EXPECT_EQ(n, 27u);
    EXPECT_EQ(MpxEventLogTable[n].errorCode, 0xFFFFFFFFu);
    EXPECT_EQ(MpxEventLogTable[0].eventId, OXAV_EVENT_MP_PATH_IS_DEAD);
    EXPECT_EQ(MpxEventLogTable[7].eventId, OXAV_EVENT_MP_BUS_IS_ALIVE);
    EXPECT_EQ(MpxEventLogTable[26].eventId, OXAV_EVENT_MP_PATH_IS_MANUAL_STANDBY);
    ZxEventLogTable *table = MpxWinGetEventLogTable("Mpx");
    EXPECT_EQ(table->entries, MpxEventLogTable);
    EXPECT_EQ(table->ioObject, mpxDriver);
}

TEST_F(EventLogTest, PathDeadEntryRendersItsMessageWithDumpData)
{
    // The strings lie one after the other, each ended by a null; the literal's own null ends the
    // second.
    const char strings[] = "Harddisk3 C1T0L5\0Kald 000000123456 vol 0012";
    // The first byte is the length of the data after it: 3, then the three bytes expected back
    // from the packet.
    const uint8_t dump[] = {3, 0xAA, 0xBB, 0xCC};
    ASSERT_EQ(
        DsmWriteEventLog(mpxDriver, 0xC0080064, STATUS_SUCCESS, OXAV_EVENT_MP_PATH_IS_DEAD, dump, 2, strings),
        0u);
    auto records = Written();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(Text(records[0]), "Path Harddisk3 C1T0L5 to Kald 000000123456 vol 0012 is dead.");
    qv::eventlog::ErrorLogPacket packet;
    uint16_t count = 0;
    ASSERT_TRUE(qv::eventlog::decode_error_log_data(records[0].data, packet, count));
    ASSERT_GE(packet.dump_data.size(), 3u);
    EXPECT_EQ(std::vector<uint8_t>(packet.dump_data.begin(), packet.dump_data.begin() + 3),
              (std::vector<uint8_t>{0xAA, 0xBB, 0xCC}));
}

// Two strings of 60 characters: 50 + 2 x 122 = 294 bytes, 54 over the limit.
TEST_F(EventLogTest, LargeEntryCarriesPlaceholdersAndTooLargeIsDropped)
{
    // Each string takes 61 UTF-16 units with its null, which makes the 122 bytes; 294 - 240 = 54.
    // The entry is still written, with "@1" and "@2" in place of the strings.
    std::string a(60, 'a'), b(60, 'b');
    std::string strings = a + '\0' + b + '\0';
    EXPECT_EQ(DsmWriteEventLog(mpxDriver, 0xC0080064, STATUS_SUCCESS, 2, nullptr, 2, strings.data()), 0u);
    EXPECT_TRUE(LogHas("Quorvanel: EventLog() Log message too large by 54.\n"));
    auto records = Written();
    ASSERT_EQ(records.size(), 1u);
    ASSERT_GE(records[0].strings.size(), 3u);
    // The caller's strings start at index 1 of the record.
    EXPECT_EQ(records[0].strings[1], "@1");
    EXPECT_EQ(records[0].strings[2], "@2");

    std::string many;
    // Eight strings of 20 characters need 50 + 8 x 42 = 386 bytes. This call returns 25 and writes
    // nothing, so the count stays at the first call's one record.
    for (int i = 0; i < 8; ++i)
        many += std::string(20, char('a' + i)) + '\0';
    EXPECT_EQ(DsmWriteEventLog(mpxDriver, 0x8008007C, STATUS_SUCCESS, 0, nullptr, 8, many.data()), 25u);
    EXPECT_EQ(Written().size(), 1u);
}

TEST_F(EventLogTest, MpxLogLineBecomesItsTablesEntry)
{
    ZxRegisterModuleForLog("MpxT", ZxDsmGetMpioLogSettings, MpxWinGetEventLogTable);
    dsmMpioLogSettings.logMask = OXAV_EVENT_MP_PATH_IS_DEAD;
    OxavLogEvent(ZX_LOG_ERROR, "MpxT", OXAV_EVENT_MP_PATH_IS_DEAD, nullptr, "Path %s to %s is dead.", "P1",
                 "V1");
    // Unregistered before the checks, so that a failed assertion cannot leave the module
    // registered for later tests.
    ZxUnregisterModuleForLog("MpxT");
    auto records = Written();
    ASSERT_EQ(records.size(), 1u);
    // The caller passed only the event's number; this id comes from the module's table.
    EXPECT_EQ(records[0].event_id, 0xC0080064u);
    EXPECT_EQ(Text(records[0]), "Path P1 to V1 is dead.");
    EXPECT_TRUE(LogHas("Path P1 to V1 is dead."));
}

} // namespace
} // namespace dsm_eventlog_test
