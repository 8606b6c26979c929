// Event-tracing sessions of the machine's kernel: start one by name with a
// properties block (the log file's drive path at LogFileNameOffset), enable
// a provider in it by control GUID, query or stop it. Results: 0,
// ERROR_WMI_INSTANCE_NOT_FOUND (no such session), ERROR_ALREADY_EXISTS (a
// session of that name runs), ERROR_BAD_PATHNAME (another session writes the
// file, or the name is not a drive path), ERROR_PATH_NOT_FOUND (no such
// folder), ERROR_ACCESS_DENIED (starting, enabling and stopping are for
// administrators), ERROR_INVALID_PARAMETER (a malformed call). A query or
// stop that succeeds writes the session's file name at LogFileNameOffset
// (and the name given at LoggerNameOffset).
#pragma once

#include "qvwin/guiddef.h"
#include "qvwin/wintypes.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef uint64_t TRACEHANDLE, *PTRACEHANDLE;

#define ERROR_WMI_INSTANCE_NOT_FOUND 4201L

#define WNODE_FLAG_TRACED_GUID 0x00020000u

#define EVENT_TRACE_CONTROL_QUERY 0u
#define EVENT_TRACE_CONTROL_STOP 1u

typedef struct _WNODE_HEADER {
    ULONG BufferSize;          // 0: bytes of the whole properties block
    ULONG ProviderId;          // 4
    ULONG64 HistoricalContext; // 8: the session's handle
    LONGLONG TimeStamp;        // 16
    GUID Guid;                 // 24
    ULONG ClientContext;       // 40: 1 performance counter clock
    ULONG Flags;               // 44: WNODE_FLAG_TRACED_GUID
} WNODE_HEADER;

typedef struct _EVENT_TRACE_PROPERTIES {
    WNODE_HEADER Wnode;        // 0
    ULONG BufferSize;          // 48
    ULONG MinimumBuffers;      // 52
    ULONG MaximumBuffers;      // 56
    ULONG MaximumFileSize;     // 60
    ULONG LogFileMode;         // 64
    ULONG FlushTimer;          // 68
    ULONG EnableFlags;         // 72
    LONG AgeLimit;             // 76
    ULONG NumberOfBuffers;     // 80
    ULONG FreeBuffers;         // 84
    ULONG EventsLost;          // 88
    ULONG BuffersWritten;      // 92
    ULONG LogBuffersLost;      // 96
    ULONG RealTimeBuffersLost; // 100
    HANDLE LoggerThreadId;     // 104
    ULONG LogFileNameOffset;   // 112: from the block's start; 0 none
    ULONG LoggerNameOffset;    // 116
} EVENT_TRACE_PROPERTIES, *PEVENT_TRACE_PROPERTIES;

ULONG StartTraceA(PTRACEHANDLE handle, LPCSTR sessionName, PEVENT_TRACE_PROPERTIES properties);
ULONG EnableTrace(ULONG enable, ULONG enableFlag, ULONG enableLevel, LPCGUID controlGuid,
                  TRACEHANDLE session);
// handle 0 with a session name, or a handle from StartTraceA.
ULONG ControlTraceA(TRACEHANDLE handle, LPCSTR sessionName, PEVENT_TRACE_PROPERTIES properties,
                    ULONG control);

#ifdef __cplusplus
}
#endif
