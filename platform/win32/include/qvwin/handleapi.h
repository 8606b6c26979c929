// Handles of a user process: one table for every kind of object this layer
// hands out (device files, events; later threads, processes, pipes ...).
#pragma once

#include "qvwin/wintypes.h"

#ifndef INVALID_HANDLE_VALUE
#define INVALID_HANDLE_VALUE ((HANDLE)(LONG_PTR)-1)
#endif

#ifdef __cplusplus
extern "C" {
#endif

// Closes a handle. For a device file this sends the cleanup and close
// requests to the device; FALSE with ERROR_INVALID_HANDLE for a handle that
// is not open.
BOOL CloseHandle(HANDLE object);

#ifdef __cplusplus
}
#endif
