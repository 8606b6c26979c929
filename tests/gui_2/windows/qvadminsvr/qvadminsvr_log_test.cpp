/*
 * Checks the server's logging and locking helpers inside the test process, without starting the
 * server. Fixed inputs cover the format of a trace line and the mask that decides which event
 * types pass. The event log test goes further: it sets LogLevel in a temporary machine directory,
 * reports one event of each type and reads back only the records added since the previous case.
 * The remaining tests cover the trace log without its setting and the mutex between two threads.
 */
#include "qvadminsvr_log.h"

#include "qv/eventlog/eventlog.h"
#include "qv/machine.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

namespace qvadminsvr_log_test
{

TEST(LogLine, TimeFirstThenTheTextABlankAndCarriageReturnLineFeed)
{
    struct tm at {
    };
    at.tm_hour = 7;
    at.tm_min = 5;
    at.tm_sec = 9;
    // Months count from 0 and years from 1900, so 2 and 126 become 03 and 2026.
    at.tm_mon = 2;
    at.tm_mday = 4;
    at.tm_year = 126;
    struct Case {
        const char *text;
        const char *line;
    };
    // An empty text still gets its time, while a null text gives only the blank and the line end.
    const Case cases[] = {
        {"CZarvoAdmin::CZarvoAdmin()", "07:05:09 03/04/2026 CZarvoAdmin::CZarvoAdmin() \r\n"},
        {"", "07:05:09 03/04/2026  \r\n"},
        {nullptr, " \r\n"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(qvadmin::log_line(at, c.text), c.line);
}

TEST(EventLogMask, EachTypeHasItsBitAnd0x10SilencesAll)
{
    struct Case {
        uint32_t mask;
        bool error, warning, information, success;
    };
    // 13 is 8 + 4 + 1, so only the warning bit 2 is absent. 0x1F has all four type bits, yet 0x10
    // overrides them.
    const Case cases[] = {
        {13, true, false, true, true}, // the default: no warnings
        {2, false, true, false, false},     {0x10, false, false, false, false},
        {0x1F, false, false, false, false}, {0x0F, true, true, true, true},
        {0, false, false, false, false},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(qvadmin::mask_passes(c.mask, 0x01), c.error) << c.mask;
        EXPECT_EQ(qvadmin::mask_passes(c.mask, 0x02), c.warning) << c.mask;
        EXPECT_EQ(qvadmin::mask_passes(c.mask, 0x04), c.information) << c.mask;
        EXPECT_EQ(qvadmin::mask_passes(c.mask, 0x08), c.success) << c.mask;
    }
}

// The entries of a machine's event log under the server's source, as
// "LogLevel" lets them through.
TEST(CEventLog, LogLevelChoosesTheEntriesThatReachTheLog)
{
    std::string dir = (std::filesystem::temp_directory_path() / "qv-adminlog-XXXXXX").string();
    ASSERT_NE(mkdtemp(dir.data()), nullptr);
    qv::set_machine_dir(dir);
    struct Case {
        int64_t level; // -1: no value
        std::vector<uint32_t> ids;
    };
    // The top two bits of an id give the severity: 0xC error, 0x8 warning, 0x4 information and 0x0
    // success. Without a value the result is that of mask 13.
    const Case cases[] = {
        {-1, {0xC1110004, 0x41110002, 0x01110001}},
        {0x10, {}},
        {2, {0x81110003}},
        {0x0F, {0xC1110004, 0x81110003, 0x41110002, 0x01110001}},
    };
    // The cases share one log, so each reads from the record after the last one seen. A case that
    // logs nothing leaves the number as it is.
    uint64_t seen = 0;
    for (const Case &c : cases) {
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, qvadmin::kProductKey, 0, nullptr, 0, KEY_ALL_ACCESS,
                                  nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        DWORD level = static_cast<DWORD>(c.level);
        if (c.level < 0)
            RegDeleteValueA(key, "LogLevel");
        else
            RegSetValueExA(key, "LogLevel", 0, REG_DWORD, reinterpret_cast<const BYTE *>(&level),
                           sizeof level);
        RegCloseKey(key);
        // Made anew after the value is written, so no case works with the level of the one before.
        qvadmin::CEventLog events;
        events.Error("error");
        events.Warning("warning");
        events.Information("information");
        events.Success("success");
        std::unique_ptr<qv::eventlog::EventLog> log;
        ASSERT_TRUE(qv::eventlog::EventLog::open(dir, log).ok());
        std::vector<qv::eventlog::Record> records;
        ASSERT_TRUE(log->read({.from_record = seen + 1, .source = "OxaQuorvanelService"}, records).ok());
        std::vector<uint32_t> ids;
        for (const qv::eventlog::Record &r : records) {
            ids.push_back(r.event_id);
            seen = r.number;
        }
        EXPECT_EQ(ids, c.ids) << c.level;
    }
    qv::set_machine_dir("");
    std::filesystem::remove_all(dir);
}

TEST(CLog, WithoutTextLogNothingIsWrittenAndAWideNullIsRefused)
{
    qvadmin::CLog log; // no machine: "TextLog" cannot be read
    EXPECT_FALSE(log.enabled());
    EXPECT_EQ(log.file(), "c:\\qvadminsvr_default.log");
    EXPECT_EQ(log.write("text"), S_OK);
    // The cast selects the overload for wide text.
    EXPECT_EQ(log.write(static_cast<const char16_t *>(nullptr)), E_POINTER);
}

TEST(CComMutex, ObtainedAgainOnItsThreadAndTimedOutOnAnother)
{
    qvadmin::CComMutex mutex;
    ASSERT_EQ(mutex.wait(0), 0);
    HRESULT other = -1;
    // A second thread is needed because the owner would obtain the mutex again. The join comes
    // before the result is read.
    std::thread([&] { other = mutex.wait(10); }).join();
    EXPECT_EQ(other, 1);
    mutex.release();
    std::thread([&] {
        other = mutex.wait(10);
        // The thread that obtained the mutex releases it itself before it ends.
        mutex.release();
    }).join();
    EXPECT_EQ(other, 0);
}

} // namespace qvadminsvr_log_test
