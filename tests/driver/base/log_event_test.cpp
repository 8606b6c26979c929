// The notified log record of a log call, and the insertion-string formatter.
#include "log_event.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core_fixture.h"
#include "event_queue.h"

namespace log_event_test
{

namespace
{

// The converted strings of one format, split at their terminators.
struct Formatted {
    // What the formatter returned; it drives how many strings are read back from the buffer.
    uint32_t count;
    std::vector<std::string> strings;
};

// Runs the formatter on a narrow buffer of exactly `size` characters and takes the result apart
// again.
Formatted Format(uint32_t size, const char *format, ...)
{
    // One extra byte behind the buffer holds a marker, and a changed marker means the formatter
    // wrote too far. It also keeps the vector from being empty when size is 0.
    std::vector<char> out(size + 1, '\x7f');
    va_list args;
    va_start(args, format);
    uint32_t count = ZxFormatInsertionStrings(out.data(), 0, size, format, args);
    va_end(args);
    EXPECT_EQ(out[size], '\x7f') << "written past the buffer";
    Formatted result{count, {}};
    size_t at = 0;
    for (uint32_t i = 0; i < count; ++i) {
        result.strings.emplace_back(out.data() + at);
        // The strings lie back to back, each with its terminator, so "sdb" and "97" start at
        // offsets 0 and 4.
        at += result.strings.back().size() + 1;
    }
    return result;
}

std::string One(const char *format, ...)
{
    char out[256];
    va_list args;
    va_start(args, format);
    uint32_t count = ZxFormatInsertionStrings(out, 0, sizeof out, format, args);
    va_end(args);
    // A format that does not give exactly one string yields a text such as "<0 strings>", which
    // fails the comparison and says why.
    return count == 1 ? std::string(out) : "<" + std::to_string(count) + " strings>";
}

TEST(InsertionStrings, HoldOnlyTheConvertedArguments)
{
    Formatted f = Format(256, "Disk %s is full at %d percent", "sdb", 97);
    EXPECT_EQ(f.count, 2u);
    EXPECT_EQ(f.strings, (std::vector<std::string>{"sdb", "97"}));
    EXPECT_EQ(Format(256, "100%% done%n", nullptr).count, 0u);
    // "%n" uses up its pointer argument but writes nothing, while the unknown "%q" uses up none: 5
    // goes to "%d" and 6 to "%u".
    Formatted skipped = Format(256, "%n%d %q%u", nullptr, 5, 6u);
    EXPECT_EQ(skipped.strings, (std::vector<std::string>{"5", "6"}));
}

TEST(InsertionStrings, ConvertAsPrintfWithTheKernelsLengths)
{
    // Less obvious rows: a negative "*" width means left-aligned, a negative "*" precision means
    // none, and the zero flag pads strings too. Text outside a conversion, such as the "|" after
    // "%-4s", is dropped.
    struct Case {
        std::string got;
        const char *want;
    } cases[] = {
        {One("%p", (void *)0x10), "0x0000000000000010"},
        {One("%P", (void *)0xab), "0X00000000000000AB"},
        {One("%s", (const char *)nullptr), "(null)"},
        {One("%5d", 42), "   42"},
        {One("%-5d", 42), "42   "},
        {One("%05d", -42), "-0042"},
        {One("%+d", 7), "+7"},
        {One("% d", 7), " 7"},
        {One("%.3u", 5u), "005"},
        {One("%d", 0), "0"},
        {One("%.0d", 0), "0"},
        {One("%#o", 8u), "010"},
        {One("%#x", 255u), "0xff"},
        {One("%#06X", 255u), "0X00FF"},
        {One("%I64x", 0x123456789ull), "123456789"},
        {One("%I64d", -5000000000ll), "-5000000000"},
        {One("%lx", 0xFFFFFFFFu), "ffffffff"},
        {One("%I32u", 4000000000u), "4000000000"},
        {One("%*d", -4, 7), "7   "},
        {One("%*d", 4, 7), "   7"},
        {One("%.*s", 2, "abc"), "ab"},
        {One("%.*s", -1, "abc"), "abc"},
        {One("%05s", "ab"), "000ab"},
        {One("%-4s|", "ab"), "ab  "},
        {One("%c", 'z'), "z"},
        {One("%%%d", 5), "5"}, // "%%" writes nothing and consumes nothing
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.got, c.want);
}

TEST(InsertionStrings, StopAtTheBufferAndCountOnlyWholeStrings)
{
    // "ab" takes 3 of the 5 characters with its terminator, which leaves 2 where "cd" needs 3. The
    // cut string is not counted; with 6 characters both fit.
    Formatted f = Format(5, "%s %s", "ab", "cd");
    EXPECT_EQ(f.count, 1u);
    EXPECT_EQ(f.strings, (std::vector<std::string>{"ab"}));
    EXPECT_EQ(Format(6, "%s %s", "ab", "cd").count, 2u);
    EXPECT_EQ(Format(0, "%s", "ab").count, 0u);
}

TEST(InsertionStrings, WideOutputWidensEachCharacter)
{
    // The size passed below is 8, counted in 16-bit units and not in bytes.
    uint16_t out[8] = {};
    auto format = [&](const char *f, ...) {
        va_list args;
        va_start(args, f);
        uint32_t count = ZxFormatInsertionStrings(out, 1, 8, f, args);
        va_end(args);
        return count;
    };
    EXPECT_EQ(format("x%sy%u",
                     "\xe9"
                     "b",
                     3u),
              2u);
    // The byte 0xE9 has to become 0x00E9; sign extension of a plain char would give 0xFFE9. Both
    // strings with their terminators take 5 units.
    EXPECT_EQ(std::vector<uint16_t>(out, out + 5), (std::vector<uint16_t>{0xE9, 'b', 0, '3', 0}));
}

// ---- the notified record ----------------------------------------------------------------

struct LogRecordTest : ::testing::Test {
    void SetUp() override
    {
        corefix::StartCore();
        ZxEventQueueInit();
        zarvoBaseLogSettings.notifyMask = OXAV_EVENT_LOG_MESSAGE;
    }
    void TearDown() override
    {
        // The mask is cleared before the queue goes down, so no log call posts into a finished
        // queue. The level is put back because one test raises it.
        zarvoBaseLogSettings.notifyMask = 0;
        zarvoBaseLogSettings.level = ZX_LOG_DEBUG;
        ZxEventQueueFini();
    }
    // The newest log record queued.
    LogEventRecord Newest()
    {
        LogEventRecord record{};
        EventWaitRequest request{};
        request.eventId = OXS_EVENT_LOG_RECORD;
        request.argumentLength = sizeof record;
        request.mode = OXS_EVENT_WAIT_NEWEST;
        IocmdPacket packets[2] = {
            {IOCMD_PACKET_INOUT, 0, uint64_t(uintptr_t(&request)), sizeof request, 0},
            {IOCMD_PACKET_OUTPUT, 0, uint64_t(uintptr_t(&record)), sizeof record, 0},
        };
        EXPECT_EQ(ZxIocmdWaitForSpecificEvent(2, packets), OXS_STATUS_SUCCESS);
        return record;
    }
};

TEST_F(LogRecordTest, CarriesIdModuleTextAndArgumentBlock)
{
    uint8_t block[LOG_EVENT_ARGUMENT_BYTES];
    // A pattern that changes from byte to byte, so a shifted or shortened copy does not compare
    // equal.
    for (size_t i = 0; i < sizeof block; ++i)
        block[i] = uint8_t(i * 7);
    // With a null module the record names the base module, "oxav".
    OxavLogEvent(ZX_LOG_INFO, nullptr, OXAV_EVENT_LOG_MESSAGE, block, "path %d of %s died", 3, "vol1");
    LogEventRecord record = Newest();
    EXPECT_EQ(record.eventId, OXAV_EVENT_LOG_MESSAGE);
    EXPECT_STREQ(record.module, "oxav");
    EXPECT_STREQ(record.text, "path 3 of vol1 died");
    EXPECT_EQ(memcmp(record.arguments, block, sizeof block), 0);
    // Nothing of the formatting buffer beyond the text leaves the driver.
    size_t length = strlen(record.text);
    EXPECT_EQ(std::string(record.text + length, sizeof record.text - length),
              std::string(sizeof record.text - length, '\0'));

    OxavLogEvent(ZX_LOG_INFO, "", OXAV_EVENT_LOG_MESSAGE, nullptr, "no block");
    record = Newest();
    EXPECT_STREQ(record.module, "");
    // A null argument block leaves zeroes in the record, not old memory.
    EXPECT_EQ(std::vector<uint8_t>(record.arguments, record.arguments + sizeof record.arguments),
              std::vector<uint8_t>(sizeof record.arguments, 0));
}

TEST_F(LogRecordTest, FilteredMessageStillCarriesItsText)
{
    // An info message is now below the level and stays out of the debug log. The notification
    // depends on the mask instead and still gets the formatted text.
    zarvoBaseLogSettings.level = ZX_LOG_ERROR;
    QvkDebugLogClear();
    OxavLogEvent(ZX_LOG_INFO, nullptr, OXAV_EVENT_LOG_MESSAGE, nullptr, "quiet %u", 12u);
    EXPECT_FALSE(corefix::LogHas("quiet 12"));
    EXPECT_STREQ(Newest().text, "quiet 12");
}

TEST_F(LogRecordTest, LongModuleNameKeepsItsTerminator)
{
    // Static, because the lambda captures nothing and hands out this address. The module has its
    // own notify mask, which has to be set for its record to be queued.
    static LogSettings settings = {ZX_LOG_INFO, 0, 0, OXAV_EVENT_LOG_MESSAGE, 0, 0};
    ZxRegisterModuleForLog(
        "abcdefghijklmnopq", [](const char *) { return &settings; }, nullptr);
    OxavLogEvent(ZX_LOG_INFO, "abcdefghijklmnopq", OXAV_EVENT_LOG_MESSAGE, nullptr, "x");
    LogEventRecord record = Newest();
    // The name has 17 characters and the field 16 bytes: 15 characters are kept and the last byte
    // is the terminator, which the comparison includes.
    EXPECT_EQ(std::string(record.module, 16), std::string("abcdefghijklmno\0", 16));
    ZxUnregisterModuleForLog("abcdefghijklmnopq");
}

TEST_F(LogRecordTest, RecordTheQueueRefusesIsLoggedAndFreed)
{
    // Counts the live pool blocks of the records' tag. A tag missing from the snapshot counts as
    // 0, written in the type of LiveCount so that both returns agree.
    auto liveRecords = [] {
        for (const QVK_POOL_TAG_USAGE &usage : QvkPoolSnapshot())
            if (usage.Tag == QvkTag("OxaN"))
                return usage.LiveCount;
        return decltype(QVK_POOL_TAG_USAGE::LiveCount){0};
    };
    ZxEventQueueFini(); // no queue: every post is refused
    auto before = liveRecords();
    QvkDebugLogClear();
    // The event id has bits in both halves, so the log line shows that all 64 are printed, as 16
    // digits.
    ZxNotifyLogRecord(0x0000000200000004ull, "Mpx", "path 4 died", nullptr);
    EXPECT_TRUE(corefix::LogHas(
        "OxavLogEvent - ZxNotifyEvent failed. Module Mpx, Event 0000000200000004 path 4 died"));
    EXPECT_EQ(liveRecords(), before);
    ZxEventQueueInit(); // for TearDown
}

TEST_F(LogRecordTest, RecordThatCannotBeHadIsNotNotified)
{
    // The one allocation of the record fails. The message is dropped for listeners, and the queue
    // has to stay empty.
    QvkPoolFailTag(QvkTag("OxaN"), 1);
    OxavLogEvent(ZX_LOG_INFO, nullptr, OXAV_EVENT_LOG_MESSAGE, nullptr, "lost");
    QvkPoolFailReset();
    ZarvoPlatformLock(&zxEventQueue.lock);
    EXPECT_EQ(zxEventQueue.count, 0);
    ZarvoPlatformUnlock(&zxEventQueue.lock);
}

} // namespace
} // namespace log_event_test
