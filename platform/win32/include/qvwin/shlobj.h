// The Shell's administrator test.
#pragma once

#include "qvwin/wintypes.h"

#ifdef __cplusplus
extern "C" {
#endif

// TRUE when the calling process runs as an administrator (effective uid 0).
BOOL IsUserAnAdmin(void);

#ifdef __cplusplus
}
#endif
