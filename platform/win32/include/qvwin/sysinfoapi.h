// The clocks programs read: the tick count and the system time.
#pragma once

#include "qvwin/wintypes.h"

#ifdef __cplusplus
extern "C" {
#endif

// Milliseconds since the host started (a monotonic clock), wrapping after
// about 49.7 days as a 32-bit count does.
DWORD GetTickCount(void);
// The current time in 100 ns intervals since 1601-01-01 UTC.
void GetSystemTimeAsFileTime(LPFILETIME time);

#ifdef __cplusplus
}
#endif
