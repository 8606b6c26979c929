// Calendar time and its locale texts. The machine's one locale is English
// (United States); the caller's locale id and flags choose nothing else.
#include "qvwin/datetimeapi.h"
#include "qvwin/errhandlingapi.h"
#include "qvwin/winerror.h"

#include <cstring>
#include <ctime>
#include <string>
#include <sys/time.h>

namespace
{

// Formats a date or a time by expanding a picture string into text and delivering that to the
// caller's buffer. The two format calls share one path: take the given time or the local one,
// check the fields they may print, run expand with their own set of letters, and hand the result
// to deliver. A null format selects one of these default pictures.
constexpr const char *kShortDate = "M/d/yyyy";
constexpr const char *kTime = "h:mm:ss tt";

SYSTEMTIME from_tm(const struct tm &t, long micros)
{
    SYSTEMTIME s{};
    // struct tm counts years from 1900 and months from 0, so 124 and 0 become 2024 and 1.
    s.wYear = static_cast<WORD>(t.tm_year + 1900);
    s.wMonth = static_cast<WORD>(t.tm_mon + 1);
    s.wDayOfWeek = static_cast<WORD>(t.tm_wday);
    s.wDay = static_cast<WORD>(t.tm_mday);
    s.wHour = static_cast<WORD>(t.tm_hour);
    s.wMinute = static_cast<WORD>(t.tm_min);
    s.wSecond = static_cast<WORD>(t.tm_sec);
    s.wMilliseconds = static_cast<WORD>(micros / 1000);
    return s;
}

SYSTEMTIME now(bool utc)
{
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    struct tm t;
    time_t seconds = tv.tv_sec;
    if (utc)
        gmtime_r(&seconds, &t);
    else
        localtime_r(&seconds, &t);
    return from_tm(t, tv.tv_usec);
}

// The number of times the picture letter at `p` repeats.
size_t run_of(const char *p)
{
    size_t n = 1;
    while (p[n] == p[0])
        ++n;
    return n;
}

// Pads with zeros on the left but never cuts: 5 with two digits gives "05", 12 with one digit
// gives "12".
void number(std::string &out, unsigned value, size_t digits)
{
    std::string text = std::to_string(value);
    if (text.size() < digits)
        out.append(digits - text.size(), '0');
    out += text;
}

// Expands `picture` with the letters `fields` allows (date or time letters);
// other letters are copied as they are.
std::string expand(const SYSTEMTIME &t, const char *picture, const char *fields)
{
    std::string out;
    for (const char *p = picture; *p;) {
        // Tested before the single quote, so that a doubled one outside quoted text gives an
        // apostrophe instead of opening an empty quotation.
        if (p[0] == '\'' && p[1] == '\'') {
            out += '\'';
            p += 2;
            continue;
        }
        if (*p == '\'') {
            ++p;
            // Quoted text is copied without expansion: "'day' d" on the 5th gives "day 5". A
            // quotation that is never closed runs to the end of the picture.
            while (*p) {
                if (*p == '\'' && p[1] == '\'') {
                    out += '\'';
                    p += 2;
                } else if (*p == '\'') {
                    ++p;
                    break;
                } else {
                    out += *p++;
                }
            }
            continue;
        }
        // The date set "dMy" has no 'm' and the time set "hHmst" no 'M', so months and minutes
        // cannot be confused; the letter of the other kind is copied.
        if (!std::strchr(fields, *p)) {
            out += *p++;
            continue;
        }
        size_t n = run_of(p);
        // Hours 0 and 12 both show as 12, and 13 shows as 1.
        const unsigned twelve = t.wHour % 12 == 0 ? 12u : t.wHour % 12u;
        switch (*p) {
        case 'd':
            number(out, t.wDay, n >= 2 ? 2 : 1);
            break;
        case 'M':
            number(out, t.wMonth, n >= 2 ? 2 : 1);
            break;
        case 'y':
            // For 2005, "y" gives "5", "yy" gives "05" and three or more letters give "2005".
            if (n >= 3)
                number(out, t.wYear, 4);
            else
                number(out, t.wYear % 100u, n == 2 ? 2 : 1);
            break;
        case 'h':
            number(out, twelve, n >= 2 ? 2 : 1);
            break;
        case 'H':
            number(out, t.wHour, n >= 2 ? 2 : 1);
            break;
        case 'm':
            number(out, t.wMinute, n >= 2 ? 2 : 1);
            break;
        case 's':
            number(out, t.wSecond, n >= 2 ? 2 : 1);
            break;
        case 't':
            out += n >= 2 ? (t.wHour < 12 ? "AM" : "PM") : (t.wHour < 12 ? "A" : "P");
            break;
        }
        // The whole run is consumed at once, however many of its letters made a difference.
        p += n;
    }
    return out;
}

// The count includes the terminating NUL: "1/5/2024" needs 9. A size of 0 only asks for that
// count, even with a null buffer, and leaves the last error alone. A buffer that is too small gets
// nothing written, not a shortened text.
int deliver(const std::string &text, LPSTR out, int size)
{
    const int needed = static_cast<int>(text.size()) + 1;
    if (size == 0)
        return needed;
    if (!out || size < 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (size < needed) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    std::memcpy(out, text.c_str(), static_cast<size_t>(needed));
    SetLastError(ERROR_SUCCESS);
    return needed;
}

bool valid_date(const SYSTEMTIME &t)
{
    return t.wYear >= 1601 && t.wYear <= 30827 && t.wMonth >= 1 && t.wMonth <= 12 && t.wDay >= 1 &&
           t.wDay <= 31;
}

bool valid_time(const SYSTEMTIME &t)
{
    return t.wHour < 24 && t.wMinute < 60 && t.wSecond < 60 && t.wMilliseconds < 1000;
}

} // namespace

extern "C" void GetSystemTime(LPSYSTEMTIME time)
{
    if (time)
        *time = now(true);
}

extern "C" int GetDateFormatA(LCID, DWORD, const SYSTEMTIME *time, LPCSTR format, LPSTR date, int size)
{
    SYSTEMTIME t = time ? *time : now(false);
    // Only the date fields are checked, since the time fields cannot appear in the output;
    // GetTimeFormatA does the reverse.
    if (!valid_date(t)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    return deliver(expand(t, format ? format : kShortDate, "dMy"), date, size);
}

extern "C" int GetTimeFormatA(LCID, DWORD, const SYSTEMTIME *time, LPCSTR format, LPSTR text, int size)
{
    SYSTEMTIME t = time ? *time : now(false);
    if (!valid_time(t)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    return deliver(expand(t, format ? format : kTime, "hHmst"), text, size);
}
