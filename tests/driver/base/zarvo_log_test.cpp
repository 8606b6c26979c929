/*
 * Checks how log messages are filtered, formatted, routed and dumped, and how the settings behind
 * the filter are read and replaced. The fixture puts the global masks, hooks and settings into a
 * known state and registers one module, "tmod", whose settings the tests edit directly. A test
 * then logs through the public calls and compares the debug log text, or what the recording hooks
 * have collected in global vectors. Those vectors and settings are shared by the tests, so the
 * fixture's setup has to run before each of them.
 */
#include "zarvo_log.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "nt/qvk.h"
#include "scsi_status.h"

namespace zarvo_log_test
{

namespace
{

// The callback below hands out the address of this object, so a test that changes it alters the
// filter of "tmod" at once, without registering again.
LogSettings testSettings;
LogSettings *test_settings(const char *)
{
    return &testSettings;
}
LogSettings secondSettings;
LogSettings *second_settings(const char *)
{
    return &secondSettings;
}
LogSettings *null_settings(const char *)
{
    return nullptr;
}

ZxEventLogEntry testEntries[] = {{0x8, 0x80080064, 1}, {0, 0, 0}};
ZxEventLogTable testTable = {testEntries, nullptr};
ZxEventLogTable *test_table(const char *)
{
    return &testTable;
}

struct Notified {
    uint64_t id;
    std::string callerModule;
    std::string text;
    const void *block;
};
// The text is copied, while the block is kept as a bare address. Tests may compare that address,
// but must not read through it once the logging call's block is gone.
std::vector<Notified> notified;
void record_notify(uint64_t id, const char *callerModule, const char *text, const void *block)
{
    // A std::string cannot be built from a null pointer, so a missing module name is recorded as
    // "(none)".
    notified.push_back({id, callerModule == nullptr ? "(none)" : callerModule, text, block});
}

std::vector<std::string> hookCalls;
void text_formatted(uint32_t, const char *module, ZxEventLogTable *, uint64_t, const void *, const char *text)
{
    hookCalls.push_back(std::string("textFormatted ") + module + " " + text);
}
// This hook gets the unformatted arguments, so it has to format them itself before it can record
// the line.
void plain_args(uint32_t, const char *module, uint64_t, const void *, const char *format, va_list args)
{
    char text[256];
    QvkFormatV(text, sizeof text, format, args);
    hookCalls.push_back(std::string("plainArgs ") + module + " " + text);
}
void plain_formatted(uint32_t, const char *module, uint64_t, const void *, const char *text)
{
    hookCalls.push_back(std::string("plainFormatted ") + module + " " + text);
}
void event_log_step(ZxEventLogTable *table, uint64_t id, const char *format, va_list args)
{
    char text[256];
    QvkFormatV(text, sizeof text, format, args);
    // The table is recorded as 1 or 0, depending on whether it is the very object registered for
    // "tmod".
    hookCalls.push_back("eventLog " + std::to_string(table == &testTable) + " " + std::to_string(id) + " " +
                        text);
}

std::vector<uint32_t> limits;
void record_limit(uint32_t limit)
{
    limits.push_back(limit);
}

struct ZarvoLogTest : ::testing::Test {
    void SetUp() override
    {
        ZarvoLogInit(nullptr);
        // The mask 0x7 opens event bits 0 to 2 for the base module, while the default record below
        // has the same level but no open bit.
        zarvoBaseLogSettings = {ZX_LOG_INFO, 0, 0x7, 0, 0, 0};
        zxDefaultLogSettings = {ZX_LOG_INFO, 0, 0, 0, 0, 0};
        ZarvoLogMask = 0;
        zxPlatformLogHooks = {};
        // The line writer is what fills the debug log and the ring. A test that replaces the hooks
        // without it gets an empty log.
        zxPlatformLogHooks.textArgs = ZxLogLineWriter;
        zxLogNotifyHook = record_notify;
        zxLogQueueLimitHook = record_limit;
        zxLogEventLogHook = nullptr;
        notified.clear();
        hookCalls.clear();
        limits.clear();
        // Zeroed settings mean level 0 and closed masks: "tmod" then outputs nothing but panic
        // messages with event id 0 until a test opens more.
        testSettings = {};
        ZxRegisterModuleForLog("tmod", test_settings, test_table);
        QvkDebugLogClear();
    }
    void TearDown() override
    {
        // A name keeps its first registration, so "tmod" has to be removed here for the next setup
        // to register it afresh.
        ZxUnregisterModuleForLog("tmod");
        zxPlatformLogHooks = {};
        zxLogNotifyHook = nullptr;
        zxLogQueueLimitHook = nullptr;
        zxLogEventLogHook = nullptr;
    }
    static std::string log() { return QvkDebugLogText(); }
};

TEST_F(ZarvoLogTest, InfoMessageOfTheBaseModuleIsPrefixedAndNotNotified)
{
    ZarvoLogMessage(ZX_LOG_INFO, "hello %d", 5);
    EXPECT_EQ(log(), "ZX-oxav Info:hello 5\n");
    EXPECT_TRUE(notified.empty());
}

TEST_F(ZarvoLogTest, MessagesAboveTheModuleLevelAreDropped)
{
    // A message passes when its level number is not above the module's: 3 at 3 is output, 4 at 3
    // is dropped. The pair 9 and 8 shows that numbers beyond the named levels are compared in the
    // same way.
    struct Case {
        uint32_t messageLevel;
        uint32_t moduleLevel;
        bool output;
    } cases[] = {{4, 3, false}, {3, 3, true}, {4, 4, true}, {0, 0, true}, {1, 0, false}, {9, 8, false}};
    for (const Case &c : cases) {
        QvkDebugLogClear();
        zarvoBaseLogSettings.level = c.moduleLevel;
        ZarvoLogMessage(c.messageLevel, "m");
        EXPECT_EQ(!log().empty(), c.output) << c.messageLevel << " at " << c.moduleLevel;
    }
}

TEST_F(ZarvoLogTest, AnIdAboveSixtyThreeThatIsNoBitIsReportedAndDropped)
{
    // The level and the masks are wide open, so the drop can come from the id alone. 65 is 0x41:
    // two bits are set, so it is no single-bit id, and it is too large to index a 64-bit mask. The
    // report prints it in hex under the base module's name.
    testSettings = {4, 0, ~0ull, ~0ull, ~0ull, ~0ull};
    OxavLogEvent(ZX_LOG_PANIC, "tmod", 65, nullptr, "never");
    EXPECT_EQ(log(), "ZX-oxav Info:Invalid Event ID 41\n");
    EXPECT_TRUE(notified.empty());
}

TEST_F(ZarvoLogTest, EventIdsAreBitMasksOrIndexes)
{
    // The first two masks serve ids with a single bit set, the last two serve ids used as a bit
    // index. The first is 0x103, so id 0x4 is held back. Id 5 is 0b101, not a single bit, and
    // finds bit 5 set in the third mask. Id 6 finds its bit in the fourth mask alone, so it is
    // notified but not output.
    testSettings = {ZX_LOG_DEBUG, 0, 0x2 | 0x100 | 0x3, 0x100, (1ull << 5) | (1ull << 63), 1ull << 6};
    struct Case {
        uint64_t id;
        bool output;
        bool notify;
    } cases[] = {
        {0, true, false},
        {0x2, true, false},
        {0x1, true, false},
        {0x4, false, false},
        {0x100, true, true},
        {1ull << 63, false, false},
        {3, false, false}, // an index: bit 3 of the
                           // multi-bit mask, not bits 0 and
                           // 1
        {5, true, false},
        {6, false, true},
        {63, true, false},
        {7, false, false},
    };
    // Both records are cleared in each round, since output and notification are decided separately
    // and each case checks both.
    for (const Case &c : cases) {
        QvkDebugLogClear();
        notified.clear();
        OxavLogEvent(ZX_LOG_INFO, "tmod", c.id, nullptr, "id %llx", (unsigned long long)c.id);
        EXPECT_EQ(!log().empty(), c.output) << std::hex << c.id << " " << log();
        EXPECT_EQ(notified.size(), c.notify ? 1u : 0u) << std::hex << c.id;
    }
}

TEST_F(ZarvoLogTest, UnregisteredModulesUseTheDefaultRecord)
{
    // The default record has level info and an empty mask. Id 0 needs no mask bit and passes, id 1
    // is stopped by the mask, and the debug message is stopped by the level.
    OxavLogEvent(ZX_LOG_INFO, "nobody", 0, nullptr, "plain");
    OxavLogEvent(ZX_LOG_INFO, "nobody", 1, nullptr, "bit");
    OxavLogEvent(ZX_LOG_DEBUG, "nobody", 0, nullptr, "debug");
    EXPECT_EQ(log(), "ZX-nobody Info:plain\n");
    // The base module's mask lets event id 1 through; a module with mask 0
    // holds it back even at level 0.
    QvkDebugLogClear();
    // A null module name stands for the base module, which is why the line carries "oxav".
    OxavLogEvent(ZX_LOG_INFO, nullptr, 1, nullptr, "base");
    OxavLogEvent(ZX_LOG_PANIC, "tmod", 1, nullptr, "tmod");
    EXPECT_EQ(log(), "ZX-oxav Info:base\n");
}

TEST_F(ZarvoLogTest, NotifiedMessagesCarryTheirTextEvenWhenNotOutput)
{
    // The level and the output mask both hold this warning back, and just the notify mask has bit
    // 0x4. The notification must still arrive, with its text already formatted.
    testSettings = {ZX_LOG_PANIC, 0, 0, 0x4, 0, 0};
    unsigned char block[ZX_LOG_ARGUMENT_BLOCK_LEN] = {1, 2, 3};
    OxavLogEvent(ZX_LOG_WARNING, "tmod", 0x4, block, "disk %s", "C1T0D3");
    EXPECT_EQ(log(), "");
    ASSERT_EQ(notified.size(), 1u);
    EXPECT_EQ(notified[0].id, 0x4u);
    EXPECT_EQ(notified[0].callerModule, "tmod");
    EXPECT_EQ(notified[0].text, "disk C1T0D3");
    // The hook must be given the caller's own block, so the addresses are compared and not the
    // contents.
    EXPECT_EQ(notified[0].block, block);
}

TEST_F(ZarvoLogTest, LinesAreCutTo255CharactersAndTextIsNeverAFormatTwice)
{
    ZarvoLogMessage(ZX_LOG_INFO, "%s", std::string(300, 'a').c_str());
    // The prefix "ZX-oxav Info:" takes 13 of the 255 characters, which leaves 242 for the text.
    // The newline comes on top of the 255.
    std::string expected = "ZX-oxav Info:" + std::string(255 - 13, 'a') + "\n";
    EXPECT_EQ(log(), expected);

    QvkDebugLogClear();
    // The percent signs arrive as an argument. If the finished line were used as a format again,
    // they would fetch arguments that were never passed.
    ZarvoLogMessage(ZX_LOG_INFO, "%s", "50%s done %d");
    EXPECT_EQ(log(), "ZX-oxav Info:50%s done %d\n");
}

TEST_F(ZarvoLogTest, EachLevelHasItsPrefix)
{
    // Level 9 lets the unnamed levels 5 and 9 through as well. Their prefix has no level word,
    // just the module name and a colon.
    testSettings = {9, 0, 0, 0, 0, 0};
    const char *prefixes[] = {"ZX-tmod Panic:", "ZX-tmod Error:", "ZX-tmod Warning:", "ZX-tmod Info:",
                              "ZX-tmod Debug:", "ZX-tmod:",       "ZX-tmod:"};
    const uint32_t levels[] = {0, 1, 2, 3, 4, 5, 9};
    for (int i = 0; i < 7; ++i) {
        QvkDebugLogClear();
        OxavLogEvent(levels[i], "tmod", 0, nullptr, "x");
        EXPECT_EQ(log(), std::string(prefixes[i]) + "x\n");
    }
}

TEST_F(ZarvoLogTest, ModuleNamesMatchOnFifteenCharactersAndLongPrefixesAreCut)
{
    // Both long names share the 15 characters "ABCDEFGHIJKLMNO" and so mean the same module. The
    // printed prefix uses the caller's spelling and is cut after 20 characters: "ZX-" plus 17 of
    // the name, so the level word is lost.
    secondSettings = {ZX_LOG_INFO, 0, 0x8, 0, 0, 0};
    ZxRegisterModuleForLog("ABCDEFGHIJKLMNOPQRSTUVW", second_settings, nullptr);
    // Only the registration lets event id 8 through.
    OxavLogEvent(ZX_LOG_INFO, "ABCDEFGHIJKLMNOxyzzy", 0x8, nullptr, "!");
    EXPECT_EQ(log(), "ZX-ABCDEFGHIJKLMNOxy!\n");
    // Fifteen characters are enough to find the registration made under the longer name. After
    // that the default record applies, and its empty mask stops id 8.
    ZxUnregisterModuleForLog("ABCDEFGHIJKLMNO");
    QvkDebugLogClear();
    OxavLogEvent(ZX_LOG_INFO, "ABCDEFGHIJKLMNOxyzzy", 0x8, nullptr, "!");
    EXPECT_EQ(log(), "");
}

TEST_F(ZarvoLogTest, FirstRegistrationOfANameStays)
{
    // If the second registration replaced the first, level panic would apply and the debug message
    // below would be dropped.
    secondSettings = {ZX_LOG_PANIC, 0, 0, 0, 0, 0};
    ZxRegisterModuleForLog("tmod", second_settings, nullptr);
    testSettings.level = ZX_LOG_DEBUG;
    OxavLogEvent(ZX_LOG_DEBUG, "tmod", 0, nullptr, "kept");
    EXPECT_EQ(log(), "ZX-tmod Debug:kept\n");

    // Unknown, null and empty names and a missing callback must be tolerated. The message that
    // follows shows that a module without a callback is filtered by the default record.
    ZxUnregisterModuleForLog("never-registered");
    ZxUnregisterModuleForLog(nullptr);
    ZxRegisterModuleForLog("", test_settings, nullptr);
    ZxRegisterModuleForLog("nocallback", nullptr, nullptr);
    QvkDebugLogClear();
    OxavLogEvent(ZX_LOG_INFO, "nocallback", 0, nullptr, "default");
    EXPECT_EQ(log(), "ZX-nocallback Info:default\n");
}

TEST_F(ZarvoLogTest, RingKeepsTheLastSixteenLines)
{
    // The counter runs on across tests, so slots are computed relative to its value at the start.
    LONG before = zxLogRingCounter;
    for (int i = 0; i < 17; ++i)
        ZarvoLogMessage(ZX_LOG_INFO, "ring %d", i);
    EXPECT_EQ(zxLogRingCounter, before + 17);
    // The first of the 17 lines was overwritten by the 17th in the same slot.
    EXPECT_STREQ(zxLogRing[(before + 1) & 15], "ZX-oxav Info:ring 16");
    // The second line is now the oldest one left.
    EXPECT_STREQ(zxLogRing[(before + 2) & 15], "ZX-oxav Info:ring 1");
}

TEST_F(ZarvoLogTest, DumpPrintsSixteenBytesALine)
{
    // 0x111 bytes make 17 full rows and one byte. That byte sits at offset 0x110, where the offset
    // needs three hex digits, and its value wraps to 0x10.
    unsigned char bytes[0x111];
    for (size_t i = 0; i < sizeof bytes; ++i)
        bytes[i] = (unsigned char)i;
    struct Case {
        uint64_t length;
        std::string expected;
    } cases[] = {
        {0, ""},
        {16, "ZX-oxav Info:D[00] 00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f\n"},
        {20, "ZX-oxav Info:D[00] 00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f\n"
             "ZX-oxav Info:D[10] 10 11 12 13\n"},
    };
    for (const Case &c : cases) {
        QvkDebugLogClear();
        ZarvoLogDump(ZX_LOG_INFO, "D", bytes, c.length);
        EXPECT_EQ(log(), c.expected) << c.length;
    }
    QvkDebugLogClear();
    ZarvoLogDump(ZX_LOG_INFO, "D", bytes, 33);
    // The newline at the front of the searched text makes sure that the row starts a line of its
    // own.
    EXPECT_NE(log().find("\nZX-oxav Info:D[20] 20\n"), std::string::npos) << log();
    QvkDebugLogClear();
    ZarvoLogDump(ZX_LOG_INFO, "D", bytes, sizeof bytes);
    EXPECT_NE(log().find("\nZX-oxav Info:D[110] 10\n"), std::string::npos) << log();
}

// The results are logged at debug level, so the base module's level is raised. The SCSI mask bit
// stays off until a test sets it.
struct ScsiResultsTest : ZarvoLogTest {
    ZarvoSCSICdb_t cdb{};
    ZarvoSCSIStatus_t status{};
    void SetUp() override
    {
        // The base setup must run first, because it sets the level back to info and would undo the
        // change below.
        ZarvoLogTest::SetUp();
        zarvoBaseLogSettings.level = ZX_LOG_DEBUG;
        const uint8_t inquiry[] = {0x12, 0, 0, 0, 0xFF, 0};
        std::memcpy(cdb.arCommandBytes, inquiry, sizeof inquiry);
        cdb.nCommandBytes = 6;
    }
};

TEST_F(ScsiResultsTest, NothingWithoutTheScsiMaskBit)
{
    ZarvoLogSCSIResults(&cdb, &status);
    EXPECT_EQ(log(), "");
}

TEST_F(ScsiResultsTest, AFailedCommandStopsAfterItsStatus)
{
    ZarvoLogMask = ZARVO_LOG_SCSI;
    // A nonzero command status ends the report: no SCSI status, byte count or sense data follows.
    status.cmdStatus = 3;
    ZarvoLogSCSIResults(&cdb, &status);
    EXPECT_EQ(log(), "ZX-oxav Debug:Cdb[00] 12 00 00 00 ff 00\nZX-oxav Debug:cmdStatus 3.\n");
}

TEST_F(ScsiResultsTest, ADoneCommandShowsItsBytesOrItsSense)
{
    ZarvoLogMask = ZARVO_LOG_SCSI;
    status.nBytesXfered = 36;
    ZarvoLogSCSIResults(&cdb, &status);
    EXPECT_EQ(log(), "ZX-oxav Debug:Cdb[00] 12 00 00 00 ff 00\nZX-oxav Debug:cmdStatus 0.\n"
                     "ZX-oxav Debug:scsiStatus 0.\nZX-oxav Debug:nBytesXfered 36.\n");

    QvkDebugLogClear();
    // The byte count of 36 is still in the record, but with a nonzero SCSI status the sense data
    // is shown in its place. Its 18 bytes give one full row and a row of two.
    status.scsiStatus = 2;
    status.nSenseBytesXfered = 18;
    status.arSenseData[0] = 0x70;
    status.arSenseData[2] = 0x06;
    ZarvoLogSCSIResults(&cdb, &status);
    EXPECT_EQ(log(), "ZX-oxav Debug:Cdb[00] 12 00 00 00 ff 00\nZX-oxav Debug:cmdStatus 0.\n"
                     "ZX-oxav Debug:scsiStatus 2.\nZX-oxav Debug:nSenseBytesXfered 18.\n"
                     "ZX-oxav Debug:Sense[00] 70 00 06 00 00 00 00 00 00 00 00 00 00 00 00 00\n"
                     "ZX-oxav Debug:Sense[10] 00 00\n");
}

TEST_F(ScsiResultsTest, CountsBeyondTheRecordsAreNotDumpedPastThem)
{
    ZarvoLogMask = ZARVO_LOG_SCSI;
    // Counts larger than the arrays are cut to the array sizes. The command ends after one row of
    // 16 bytes, and the sense data ends with row f0, which is 256 bytes.
    cdb.nCommandBytes = 100;
    status.nSenseBytesXfered = 100000;
    ZarvoLogSCSIResults(&cdb, &status);
    std::string text = log();
    EXPECT_NE(text.find("Cdb[00] 12 00 00 00 ff 00 00 00 00 00 00 00 00 00 00 00\n"), std::string::npos);
    EXPECT_EQ(text.find("Cdb[10]"), std::string::npos);
    EXPECT_NE(text.find("Sense[f0]"), std::string::npos);
    EXPECT_EQ(text.find("Sense[100]"), std::string::npos);

    QvkDebugLogClear();
    // A negative count must give no command row at all, instead of turning into a huge unsigned
    // length.
    cdb.nCommandBytes = -4;
    status.cmdStatus = 1;
    ZarvoLogSCSIResults(&cdb, &status);
    EXPECT_EQ(log(), "ZX-oxav Debug:cmdStatus 1.\n");
}

TEST_F(ZarvoLogTest, OnlyTheFirstInstalledHookReceivesALine)
{
    testSettings.level = ZX_LOG_INFO;
    // The first member, which setup had pointed at the line writer, is null here, so the debug log
    // stays empty. Removing the front hook step by step shows the order in which they are tried.
    zxPlatformLogHooks = {nullptr, text_formatted, plain_args, plain_formatted};
    ZarvoLogMessage(ZX_LOG_INFO, "one %d", 1);
    zxPlatformLogHooks = {nullptr, nullptr, plain_args, plain_formatted};
    OxavLogEvent(ZX_LOG_INFO, "tmod", 0, nullptr, "two %d", 2);
    zxPlatformLogHooks = {nullptr, nullptr, nullptr, plain_formatted};
    OxavLogEvent(ZX_LOG_INFO, nullptr, 0, nullptr, "three %d", 3);
    EXPECT_EQ(hookCalls, (std::vector<std::string>{"textFormatted oxav one 1", "plainArgs tmod two 2",
                                                   "plainFormatted oxav three 3"}));
    EXPECT_EQ(log(), "");
}

TEST_F(ZarvoLogTest, LineWriterHandsEventsWithATableToTheEventLogStep)
{
    zxLogEventLogHook = event_log_step;
    testSettings = {ZX_LOG_INFO, 0, 0x8, 0, 0, 0};
    // Both messages are written as lines, but the one with id 0 has no event to look up and does
    // not reach the event log step.
    OxavLogEvent(ZX_LOG_WARNING, "tmod", 0x8, nullptr, "disk %s", "C0T1D2");
    OxavLogEvent(ZX_LOG_WARNING, "tmod", 0, nullptr, "no id");
    EXPECT_EQ(log(), "ZX-tmod Warning:disk C0T1D2\nZX-tmod Warning:no id\n");
    EXPECT_EQ(hookCalls, (std::vector<std::string>{"eventLog 1 8 disk C0T1D2"}));
}

ModuleLogSettings record_for(const char *name)
{
    ModuleLogSettings record;
    // Zeroing first and copying one character less than the array holds keeps the name terminated,
    // whatever its length.
    std::memset(&record, 0, sizeof record);
    std::strncpy(record.moduleName, name, sizeof record.moduleName - 1);
    return record;
}

TEST_F(ZarvoLogTest, SettingsRecordsOfTheWrongSizeAreRefused)
{
    ModuleLogSettings record = record_for("tmod");
    // A record is 64 bytes long, so one byte less and one byte more must both be refused.
    EXPECT_EQ(ZxGetModuleLogSettings(&record, 63), OXS_STATUS_BAD_SIZE);
    EXPECT_EQ(ZxSetModuleLogSettings(&record, 65), OXS_STATUS_BAD_SIZE);
}

TEST_F(ZarvoLogTest, SetWithQueueSizeZeroChangesNoMask)
{
    ModuleLogSettings record = record_for("");
    record.settings.level = 1;
    record.settings.logMask = 0xFF;
    record.eventQueueSize = 0;
    // The limit is compared with its earlier value because the fixture does not reset it.
    uint32_t limit = zxEventQueueLimit;
    // The size has to be checked before anything is stored: the level, the mask and the limit stay
    // as they were, and the limit hook is not called.
    EXPECT_EQ(ZxSetModuleLogSettings(&record, sizeof record), OXS_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(zxDefaultLogSettings.level, ZX_LOG_INFO);
    EXPECT_EQ(zxDefaultLogSettings.logMask, 0u);
    EXPECT_EQ(zxEventQueueLimit, limit);
    EXPECT_TRUE(limits.empty());
}

TEST_F(ZarvoLogTest, SetReplacesTheRecordOfTheNamedModuleOrTheDefault)
{
    ModuleLogSettings record = record_for("tmod");
    record.settings = {ZX_LOG_DEBUG, 0, 0x10, 0x20, 0x40, 0x80};
    // The queue size and the performance flag are global, not per module. Setting them through
    // "tmod" changes the global values and calls the limit hook once.
    record.eventQueueSize = 100;
    record.enablePerfLog = 1;
    ASSERT_EQ(ZxSetModuleLogSettings(&record, sizeof record), OXS_STATUS_SUCCESS);
    EXPECT_EQ(testSettings.level, ZX_LOG_DEBUG);
    EXPECT_EQ(testSettings.multiBitNotifyMask, 0x80u);
    EXPECT_EQ(zxEventQueueLimit, 100u);
    EXPECT_EQ(zxEnablePerfLog, 1u);
    EXPECT_EQ(limits, (std::vector<uint32_t>{100}));

    ModuleLogSettings got = record_for("tmod");
    ASSERT_EQ(ZxGetModuleLogSettings(&got, sizeof got), OXS_STATUS_SUCCESS);
    EXPECT_STREQ(got.moduleName, "tmod");
    EXPECT_EQ(std::memcmp(&got.settings, &record.settings, sizeof got.settings), 0);
    EXPECT_EQ(got.eventQueueSize, 100u);
    EXPECT_EQ(got.enablePerfLog, 1u);

    ModuleLogSettings defaults = record_for("");
    defaults.settings.level = 2;
    defaults.eventQueueSize = 0x800;
    ASSERT_EQ(ZxSetModuleLogSettings(&defaults, sizeof defaults), OXS_STATUS_SUCCESS);
    EXPECT_EQ(zxDefaultLogSettings.level, 2u);

    ModuleLogSettings unknown = record_for("unknown");
    unknown.eventQueueSize = 0x800;
    // Set refuses an unknown name, while Get answers with the default record and an empty name.
    // The level 2 read back is the one stored just above.
    EXPECT_EQ(ZxSetModuleLogSettings(&unknown, sizeof unknown), OXS_STATUS_UNAVAILABLE);
    ASSERT_EQ(ZxGetModuleLogSettings(&unknown, sizeof unknown), OXS_STATUS_SUCCESS);
    EXPECT_STREQ(unknown.moduleName, "");
    EXPECT_EQ(unknown.settings.level, 2u);
    // The fixture leaves this flag alone, so the test has to put it back itself.
    zxEnablePerfLog = 0;
}

TEST_F(ZarvoLogTest, ModuleWhoseSettingsAreGoneIsUnavailable)
{
    ZxRegisterModuleForLog("hollow", null_settings, nullptr);
    ModuleLogSettings record = record_for("hollow");
    // A valid queue size makes sure that the refusal comes from the missing settings and not from
    // the size check.
    record.eventQueueSize = 0x800;
    EXPECT_EQ(ZxSetModuleLogSettings(&record, sizeof record), OXS_STATUS_UNAVAILABLE);
    // Its messages fall back to the default record.
    OxavLogEvent(ZX_LOG_INFO, "hollow", 0, nullptr, "still");
    EXPECT_EQ(log(), "ZX-hollow Info:still\n");
    ZxUnregisterModuleForLog("hollow");
}

TEST_F(ZarvoLogTest, AnUnterminatedNameInARecordIsReadAsFifteenCharacters)
{
    ModuleLogSettings record;
    // The name field is filled without a terminator, so an unbounded read would run on into the
    // settings. Cut to 15 characters, the name matches no module, and Get falls back to the
    // default record.
    std::memset(&record, 'x', sizeof record.moduleName);
    record.settings = {};
    record.eventQueueSize = 0x800;
    record.enablePerfLog = 0;
    EXPECT_EQ(ZxSetModuleLogSettings(&record, sizeof record), OXS_STATUS_UNAVAILABLE);
    ASSERT_EQ(ZxGetModuleLogSettings(&record, sizeof record), OXS_STATUS_SUCCESS);
    EXPECT_STREQ(record.moduleName, "");
}

} // namespace
} // namespace zarvo_log_test
