// The calendar time of the system clock and its text in the machine's
// locale. Every machine's system locale is English (United States): short
// date "M/d/yyyy", time "h:mm:ss tt".
#pragma once

#include "qvwin/wintypes.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct _SYSTEMTIME {
    WORD wYear;
    WORD wMonth;
    WORD wDayOfWeek;
    WORD wDay;
    WORD wHour;
    WORD wMinute;
    WORD wSecond;
    WORD wMilliseconds;
} SYSTEMTIME, *PSYSTEMTIME, *LPSYSTEMTIME;

typedef DWORD LCID;

#define LOCALE_SYSTEM_DEFAULT 0x0800
#define LOCALE_USER_DEFAULT 0x0400
#define LOCALE_NOUSEROVERRIDE 0x80000000u

// The current time in UTC.
void GetSystemTime(LPSYSTEMTIME time);

// Format `time` (null: the current local time) by the picture `format` (null:
// the locale's short date or time format). Pictures: d dd M MM yy yyyy for
// dates; h hh H HH m mm s ss t tt for times; text in single quotes is copied
// ("''" is a quote). With `size` 0 the length the text needs (terminator
// included) is returned; otherwise the characters written, terminator
// included, or 0 with ERROR_INSUFFICIENT_BUFFER (too small) or
// ERROR_INVALID_PARAMETER (a field out of range, a missing buffer).
int GetDateFormatA(LCID locale, DWORD flags, const SYSTEMTIME *time, LPCSTR format, LPSTR date, int size);
int GetTimeFormatA(LCID locale, DWORD flags, const SYSTEMTIME *time, LPCSTR format, LPSTR text, int size);

#ifdef __cplusplus
}
#endif
