// Device control and the results of overlapped requests.
#pragma once

#include "qvwin/minwinbase.h"
#include "qvwin/winioctl.h"
#include "qvwin/wintypes.h"

#ifdef __cplusplus
extern "C" {
#endif

// Sends a device-control request. Synchronous unless the handle was opened
// FILE_FLAG_OVERLAPPED and an OVERLAPPED is given: then a request the driver
// pends returns FALSE with ERROR_IO_PENDING, the output buffer is filled when
// it completes, and the OVERLAPPED's event (or the file handle) is signalled.
// A failed request returns FALSE with the Win32 error mapped from its
// NTSTATUS; a warning status (such as STATUS_BUFFER_OVERFLOW) still returns
// the bytes the driver produced.
BOOL DeviceIoControl(HANDLE device, DWORD ioControlCode, LPVOID inBuffer, DWORD inBufferSize,
                     LPVOID outBuffer, DWORD outBufferSize, LPDWORD bytesReturned, LPOVERLAPPED overlapped);

// The result of an overlapped request on `file`. While it is pending: with
// wait FALSE, FALSE and ERROR_IO_INCOMPLETE; with wait TRUE, blocks until it
// completes.
BOOL GetOverlappedResult(HANDLE file, LPOVERLAPPED overlapped, LPDWORD bytesTransferred, BOOL wait);

#ifdef __cplusplus
}
#endif
