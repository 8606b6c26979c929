// The calling thread's last-error code, as Win32 functions leave it.
#pragma once

#include "qvwin/wintypes.h"

#ifdef __cplusplus
extern "C" {
#endif

// The last error set on this thread (0 when none has been set).
DWORD GetLastError(void);
// Sets this thread's last error; Win32 functions of this layer call it on failure.
void SetLastError(DWORD error);

#ifdef __cplusplus
}
#endif
