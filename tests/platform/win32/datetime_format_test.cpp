// Date and time texts in the machine's locale.
#include "qvwin/datetimeapi.h"
#include "qvwin/errhandlingapi.h"
#include "qvwin/winerror.h"

#include <gtest/gtest.h>

#include <string>

namespace datetime_format_test
{

namespace
{

// Fields not given, such as the weekday and the milliseconds, stay zero. Values are not checked,
// which lets a test build an impossible time.
SYSTEMTIME at(WORD y, WORD mo, WORD d, WORD h, WORD mi, WORD s)
{
    SYSTEMTIME t{};
    t.wYear = y;
    t.wMonth = mo;
    t.wDay = d;
    t.wHour = h;
    t.wMinute = mi;
    t.wSecond = s;
    return t;
}

struct Case {
    SYSTEMTIME time;
    const char *picture; // null: the locale's default
    bool date;
    const char *text;
};

TEST(DateTimeFormat, FormatsByPictureAndByTheLocaleDefaults)
{
    // Hour 0 and hour 12 both print as 12, told apart by AM and PM, and 13 becomes 1. In a
    // picture, quoted text is copied and a doubled quote gives one quote, so ''x'' prints as 'x';
    // a single t gives only the first letter of the AM or PM mark.
    const Case cases[] = {
        {at(2026, 3, 7, 0, 5, 9), nullptr, true, "3/7/2026"},
        {at(2026, 12, 19, 0, 5, 9), nullptr, false, "12:05:09 AM"},
        {at(2026, 12, 19, 13, 45, 0), nullptr, false, "1:45:00 PM"},
        {at(2026, 12, 19, 12, 0, 0), nullptr, false, "12:00:00 PM"},
        {at(2026, 3, 7, 0, 0, 0), "dd'/'MM yy ''x''", true, "07/03 26 'x'"},
        {at(2026, 3, 7, 21, 4, 2), "HH:mm:ss t", false, "21:04:02 P"},
    };
    for (const Case &c : cases) {
        char text[64];
        int n = c.date ? GetDateFormatA(LOCALE_SYSTEM_DEFAULT, LOCALE_NOUSEROVERRIDE, &c.time, c.picture,
                                        text, sizeof text)
                       : GetTimeFormatA(LOCALE_SYSTEM_DEFAULT, LOCALE_NOUSEROVERRIDE, &c.time, c.picture,
                                        text, sizeof text);
        // The returned count includes the closing null, so the text is one shorter. On failure, 0
        // gives an empty string, which matches no case, and the unfilled buffer is not read.
        EXPECT_EQ(std::string(text, n > 0 ? size_t(n - 1) : 0), c.text) << c.text;
    }
}

TEST(DateTimeFormat, ReportsTheNeededSizeAndRefusesShortBuffersAndBadFields)
{
    SYSTEMTIME t = at(2026, 3, 7, 9, 1, 2);
    // With no buffer the call returns the size needed: "3/7/2026" is 8 characters and the null
    // makes 9.
    EXPECT_EQ(GetDateFormatA(LOCALE_SYSTEM_DEFAULT, 0, &t, nullptr, nullptr, 0), 9);
    char small[4];
    EXPECT_EQ(GetTimeFormatA(LOCALE_SYSTEM_DEFAULT, 0, &t, nullptr, small, sizeof small), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    // Month 13 spoils the date and hour 25 the time, so one value serves both calls.
    SYSTEMTIME bad = at(2026, 13, 7, 25, 0, 0);
    char text[32];
    EXPECT_EQ(GetDateFormatA(LOCALE_SYSTEM_DEFAULT, 0, &bad, nullptr, text, sizeof text), 0);
    EXPECT_EQ(GetTimeFormatA(LOCALE_SYSTEM_DEFAULT, 0, &bad, nullptr, text, sizeof text), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST(DateTimeFormat, SystemTimeIsTheCurrentUtcTime)
{
    SYSTEMTIME t{};
    GetSystemTime(&t);
    time_t now = time(nullptr);
    struct tm u;
    gmtime_r(&now, &u);
    // tm_year counts from 1900 and tm_mon from 0, while wMonth counts from 1.
    EXPECT_EQ(t.wYear, u.tm_year + 1900);
    EXPECT_EQ(t.wMonth, u.tm_mon + 1);
}

} // namespace

} // namespace datetime_format_test
