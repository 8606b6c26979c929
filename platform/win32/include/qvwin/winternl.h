// The NTSTATUS to Win32 error translation that the file and device calls use.
#pragma once

#include "qvwin/wintypes.h"

#ifndef QVWIN_NTSTATUS_DEFINED
#define QVWIN_NTSTATUS_DEFINED
typedef LONG NTSTATUS;
#endif

#ifdef __cplusplus
extern "C" {
#endif

// The Win32 error for an NTSTATUS: STATUS_SUCCESS -> ERROR_SUCCESS, a status
// that wraps a Win32 code (facility 7) -> that code, an unknown status ->
// ERROR_MR_MID_NOT_FOUND (317).
ULONG RtlNtStatusToDosError(NTSTATUS status);

#ifdef __cplusplus
}
#endif
