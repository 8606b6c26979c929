// Conversions between the narrow code pages and UTF-16.
#pragma once

#include "qvwin/wintypes.h"

// The machine's ANSI code page is UTF-8 (the narrow text of every call).
#define CP_ACP 0
#define CP_OEMCP 1
#define CP_THREAD_ACP 3 // the calling thread's ANSI code page: UTF-8 as CP_ACP
#define CP_UTF8 65001

#define MB_PRECOMPOSED 0x00000001
#define MB_ERR_INVALID_CHARS 0x00000008

#ifdef __cplusplus
extern "C" {
#endif

// Converts `count` bytes of `text` (-1: up to and with its terminator) into
// UTF-16. With a `wideCount` of 0 returns the units needed; else the units
// written, or 0 with ERROR_INSUFFICIENT_BUFFER when they do not fit,
// ERROR_INVALID_PARAMETER for a null text, an unknown code page or a
// missing buffer, ERROR_NO_UNICODE_TRANSLATION (with MB_ERR_INVALID_CHARS)
// for bytes that are not UTF-8; without that flag such a byte becomes
// U+FFFD.
int MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR text, int count, LPWSTR wide, int wideCount);

#ifdef __cplusplus
}
#endif
