// Whether a process runs under WOW64 (a 32-bit process on the 64-bit
// system): here the process's own choice (QvSetWow64Process).
#pragma once

#include "qvwin/wintypes.h"

#ifdef __cplusplus
extern "C" {
#endif

// The pseudo handle of the calling process.
#define QV_CURRENT_PROCESS ((HANDLE)(intptr_t)-1)
HANDLE GetCurrentProcess(void);
// Only the calling process can be asked: another handle fails with
// ERROR_INVALID_HANDLE, a null result pointer with ERROR_INVALID_PARAMETER.
BOOL IsWow64Process(HANDLE process, PBOOL wow64);

#ifdef __cplusplus
}
#endif
