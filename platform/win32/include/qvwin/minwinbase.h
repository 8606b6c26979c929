// Records shared by the file, I/O and synchronisation calls
// (SECURITY_ATTRIBUTES is in wintypes.h).
#pragma once

#include "qvwin/wintypes.h"

// The state of one overlapped request. Internal holds the request's NTSTATUS
// (STATUS_PENDING, 0x103, until it completes), InternalHigh the byte count;
// Offset/OffsetHigh give the position of a read or write.
typedef struct _OVERLAPPED {
    ULONG_PTR Internal;
    ULONG_PTR InternalHigh;
    union {
        struct {
            DWORD Offset;
            DWORD OffsetHigh;
        } s;
        PVOID Pointer;
    } u;
    HANDLE hEvent;
} OVERLAPPED, *LPOVERLAPPED;

#define HasOverlappedIoCompleted(lpOverlapped) ((lpOverlapped)->Internal != (ULONG_PTR)0x00000103L)
