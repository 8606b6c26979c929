#include "qvadminsvr_log.h"

#include <gtest/gtest.h>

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
    at.tm_mon = 2;
    at.tm_mday = 4;
    at.tm_year = 126;
    struct Case {
        const char *text;
        const char *line;
    };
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

TEST(CLog, WithoutTextLogNothingIsWrittenAndAWideNullIsRefused)
{
    qvadmin::CLog log; // no machine: "TextLog" cannot be read
    EXPECT_FALSE(log.enabled());
    EXPECT_EQ(log.file(), "c:\\qvadminsvr_default.log");
    EXPECT_EQ(log.write("text"), S_OK);
    EXPECT_EQ(log.write(static_cast<const char16_t *>(nullptr)), E_POINTER);
}

TEST(CComMutex, ObtainedAgainOnItsThreadAndTimedOutOnAnother)
{
    qvadmin::CComMutex mutex;
    ASSERT_EQ(mutex.wait(0), 0);
    HRESULT other = -1;
    std::thread([&] { other = mutex.wait(10); }).join();
    EXPECT_EQ(other, 1);
    mutex.release();
    std::thread([&] {
        other = mutex.wait(10);
        mutex.release();
    }).join();
    EXPECT_EQ(other, 0);
}

} // namespace qvadminsvr_log_test
