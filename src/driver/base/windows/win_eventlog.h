// The base driver's message ids, its event-log entry writer, and the
// event-log step of its line writer (the message table itself is in
// win_messages.cpp, part of the driver image only).
#pragma once

#include <cstdarg>
#include <cstdint>

#include "nt/kernel.h"

struct ZxEventLogTable;

#define ZARVO_WIN_MSG_DRIVER_LOADED 0x40080002u // "Quorvanel %2 driver loaded."
#define ZARVO_WIN_MSG_NO_PSEUDO_BUS 0xC0080005u // pseudo bus cannot be configured
// KMD record removal failed, and the provisioning reports of the SCSI services.
#define ZARVO_WIN_MSG_KMD_REMOVE_FAILED 0xC008000Eu
#define ZARVO_WIN_MSG_SOFT_THRESHOLD 0x80080064u
#define ZARVO_WIN_MSG_PROVISIONING_CHANGED 0x80080065u
#define ZARVO_WIN_EVENTLOG_MAX_ENTRY 240u
#define ZARVO_WIN_EVENTLOG_MAX_STRINGS 15u

// Writes an error-log entry for ioObject (a driver or device object) with
// `count` insertion strings taken from `strings`, consecutive NUL-terminated
// narrow strings. An entry too large for the event log falls back to the
// narrow strings in its dump data with placeholders "@1" ... as insertion
// strings, or is dropped when even that does not fit.
void ZarvoWinWriteEventLog(void *ioObject, uint32_t errorCode, uint32_t uniqueValue, NTSTATUS finalStatus,
                           uint32_t dumpWord, uint32_t count, const char *strings);

// The event-log step of the line writer: when the table has an entry for the
// event id and the log call's conversions are as many as the entry's
// strings, writes the entry's message under the table's I/O object with the
// converted arguments as its strings. Up to DISPATCH_LEVEL (the entry is
// then written by a work item).
void ZarvoWinEventLogStep(ZxEventLogTable *table, uint64_t eventId, const char *format, va_list args);
