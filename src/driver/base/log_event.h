// What leaves the driver from a log call besides its debugger line: the
// notified log record, queued as a driver event for user-mode readers, and
// the insertion strings of an event-log entry.
#pragma once

#include <cstdarg>
#include <cstdint>

#include "oxav_mpapi/driver_events.h"

// The logging's notification hook (installed by the event queue): builds a
// LogEventRecord of the log call and posts it as the driver's log-record
// event (zxLogRecordEventId),
// without waiting for memory. `callerModule` as the log call gave it (null
// stands for "oxav"); `text` the formatted message; `argumentBlock` null or
// LOG_EVENT_ARGUMENT_BYTES bytes. Up to DISPATCH_LEVEL.
void ZxNotifyLogRecord(uint64_t eventId, const char *callerModule, const char *text,
                       const void *argumentBlock);

// Formats only the converted arguments of a printf-style format, each as its
// own NUL-terminated string, one after the other: narrow (8-bit) characters,
// or with `wide` UTF-16 characters widened from them. `size` is the room of
// `output` in characters; what does not fit is dropped. Returns the number of
// conversions stored whole, terminator included; %n and unknown conversions
// store nothing and are not counted.
uint32_t ZxFormatInsertionStrings(void *output, int32_t wide, uint32_t size, const char *format,
                                  va_list args);
