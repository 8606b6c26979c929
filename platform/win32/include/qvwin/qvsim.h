// Controls of the simulated machine that have no Win32 counterpart.
#pragma once

#include "qvwin/wintypes.h"

#ifdef __cplusplus
extern "C" {
#endif

// Makes this process present itself to the kernel as a 32-bit process (the
// drivers then read the 32-bit forms of their request blocks) or as a 64-bit
// one. Takes effect for the requests sent afterwards. The initial value comes
// from the environment variable QV_WOW64 ("1" = 32-bit), default 64-bit.
void QvSetWow64Process(BOOL is32Bit);
BOOL QvIsWow64Process(void);

#ifdef __cplusplus
}
#endif
