// Event-log entries of the multipath driver: the "Mpx" module's event table,
// the entry writer (with optional dump data) and the line writer installed
// as the logging's text hook, which hands a log call's dump data to it.
#pragma once

#include <cstdarg>
#include <cstdint>

#include "nt/kernel.h"

#include "zarvo_log.h"

#define DSM_MSG_DRIVER_LOADED 0x40080002u
#define DSM_MSG_NEW_SCSI_CONTROLLER 0x800800C8u
#define DSM_EVENTLOG_MAX_ENTRY 240u
#define DSM_EVENTLOG_MAX_STRINGS 15u

// The "Mpx" module's table, ended by event id 0 and message id 0xFFFFFFFF.
extern const ZxEventLogEntry MpxEventLogTable[];
// Its I/O object (the driver object), set by driver entry.
extern void *mpxEventLogIoObject;
// The event-table callback of the "Mpx" module: the table with its I/O object.
ZxEventLogTable *MpxWinGetEventLogTable(const char *module);

// Writes an entry for ioObject with `count` insertion strings, consecutive
// NUL-terminated narrow strings. dump (may be null) is a length byte and that
// many bytes, copied first into the entry's dump data. An entry above 240
// bytes carries its strings narrow in the dump data after the dump bytes and
// "@1", "@2" ... as insertion strings; if even that is too large it is
// dropped and 3 x count + 1 is returned. 0 when written.
uint32_t DsmWriteEventLog(void *ioObject, uint32_t errorCode, NTSTATUS finalStatus, uint64_t eventId,
                          const uint8_t *dump, uint32_t count, const char *strings);

// The event-log step: the table's entry for the event id, when the log
// call's conversions are as many as its strings, is written with the
// argument block as dump data.
void DsmEventLogStep(ZxEventLogTable *table, uint64_t eventId, const void *argumentBlock, const char *format,
                     va_list args);
// The text hook: the base line writer (prefix, ring, debugger), then the
// event-log step with the call's argument block.
void DsmLogLineWriter(uint32_t level, const char *module, ZxEventLogTable *table, uint64_t eventId,
                      const void *argumentBlock, const char *format, va_list args);
