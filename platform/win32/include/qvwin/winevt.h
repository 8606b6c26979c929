// The event log of the machine the process belongs to: writing entries under
// a source (RegisterEventSource, ReportEvent) and reading them back
// (OpenEventLog, ReadEventLog).
//
// Narrow strings are UTF-8; wide strings UTF-16. Only the local machine's log
// is reachable: a server name must be empty, NULL, or the machine's own name
// (with or without leading backslashes); another name fails with
// RPC_S_SERVER_UNAVAILABLE. A machine has one log: every source writes into
// it and every reader sees all of it, whatever log name OpenEventLog is given.
#pragma once

#include "qvwin/wintypes.h"

// Entry types.
#define EVENTLOG_SUCCESS 0x0000
#define EVENTLOG_ERROR_TYPE 0x0001
#define EVENTLOG_WARNING_TYPE 0x0002
#define EVENTLOG_INFORMATION_TYPE 0x0004
#define EVENTLOG_AUDIT_SUCCESS 0x0008
#define EVENTLOG_AUDIT_FAILURE 0x0010

// ReadEventLog flags: one of SEQUENTIAL and SEEK, with one of FORWARDS and
// BACKWARDS.
#define EVENTLOG_SEQUENTIAL_READ 0x0001
#define EVENTLOG_SEEK_READ 0x0002
#define EVENTLOG_FORWARDS_READ 0x0004
#define EVENTLOG_BACKWARDS_READ 0x0008

// One record as ReadEventLogA returns it: this fixed part, then (at the
// offsets it gives) the source name and computer name as terminated strings,
// an empty user SID, the insertion strings one after another (each
// terminated), the raw data, padding to a 4-byte boundary and a copy of
// Length. Length is a multiple of 4, so records follow each other aligned.
typedef struct _EVENTLOGRECORD {
    DWORD Length;
    DWORD Reserved; // 0x654C664C ("LfLe")
    DWORD RecordNumber;
    DWORD TimeGenerated; // seconds since 1970-01-01 00:00:00 UTC
    DWORD TimeWritten;
    DWORD EventID; // the full 32-bit message id
    WORD EventType;
    WORD NumStrings;
    WORD EventCategory;
    WORD ReservedFlags;
    DWORD ClosingRecordNumber;
    DWORD StringOffset;
    DWORD UserSidLength;
    DWORD UserSidOffset;
    DWORD DataLength;
    DWORD DataOffset;
} EVENTLOGRECORD, *PEVENTLOGRECORD;

#define EVENTLOGRECORD_SIGNATURE 0x654C664C

#ifdef __cplusplus
extern "C" {
#endif

// A handle for writing entries under lpSourceName (which need not have a
// message table), or NULL with the last error set.
HANDLE RegisterEventSourceA(LPCSTR lpUNCServerName, LPCSTR lpSourceName);
HANDLE RegisterEventSourceW(LPCWSTR lpUNCServerName, LPCWSTR lpSourceName);
BOOL DeregisterEventSource(HANDLE hEventLog);

// Writes one entry. lpUserSid is ignored. ERROR_INVALID_PARAMETER for an
// unknown type, a missing string or data pointer, more than 256 strings, a
// string longer than 32766 bytes or more than 65536 bytes of data; nothing
// is written then. Only administrators write the log: any other caller gets
// ERROR_ACCESS_DENIED (its handle still reads). ERROR_BUSY when another
// process held the log's lock past the wait.
BOOL ReportEventA(HANDLE hEventLog, WORD wType, WORD wCategory, DWORD dwEventID, PVOID lpUserSid,
                  WORD wNumStrings, DWORD dwDataSize, LPCSTR *lpStrings, LPVOID lpRawData);
BOOL ReportEventW(HANDLE hEventLog, WORD wType, WORD wCategory, DWORD dwEventID, PVOID lpUserSid,
                  WORD wNumStrings, DWORD dwDataSize, LPCWSTR *lpStrings, LPVOID lpRawData);

// A handle for reading the machine's log; the read position starts at the
// oldest record for a forwards read and the newest for a backwards one.
HANDLE OpenEventLogA(LPCSTR lpUNCServerName, LPCSTR lpSourceName);
// Reads as many whole records as fit into lpBuffer. A sequential read goes on
// from the handle's position; a seek read starts at record dwRecordOffset
// (ERROR_INVALID_PARAMETER when it does not exist). ERROR_HANDLE_EOF when
// there is no record to read; ERROR_INSUFFICIENT_BUFFER when the next record
// does not fit, with its size in *pnMinNumberOfBytesNeeded.
BOOL ReadEventLogA(HANDLE hEventLog, DWORD dwReadFlags, DWORD dwRecordOffset, LPVOID lpBuffer,
                   DWORD nNumberOfBytesToRead, DWORD *pnBytesRead, DWORD *pnMinNumberOfBytesNeeded);
BOOL CloseEventLog(HANDLE hEventLog);

#ifdef __cplusplus
}
#endif

#ifdef UNICODE
#define RegisterEventSource RegisterEventSourceW
#define ReportEvent ReportEventW
#else
#define RegisterEventSource RegisterEventSourceA
#define ReportEvent ReportEventA
#define OpenEventLog OpenEventLogA
#define ReadEventLog ReadEventLogA
#endif
