// The log writer of the migration programs: one text line per call appended
// to "<common dir>logs\<module>.log", and an event-log entry for the
// messages of OxavLogEventTable. Levels, the debug mask and the event-log
// copy switch come from the environment, read once per process.
#pragma once

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#include "oxav_mpapi/oxav_util.h"

#ifdef __cplusplus
extern "C" {
#endif

// A line's level: OXAV_EVENT_PANIC (0) to OXAV_EVENT_DEBUG (4) of the device
// library's event types; a line shows any other value as "Unknown".
typedef int OxavLogLevel;

// Event sources and categories of the log writer's entries.
#define OXAV_LOG_EVENT_SOURCE "OxavLogMsgs"
#define OXAV_LOG_CATEGORY_DEFAULT 1000
#define OXAV_LOG_CATEGORY_AUDIT 1001 // module "oxavAudit"
#define OXAV_LOG_CATEGORY_DAVO 1002  // module "DAVO"

// Longest line and longest block of insertion strings of one call.
#define OXAV_LOG_LINE_BYTES 512
#define OXAV_LOG_INSERT_BYTES 512
// At most this many insertion strings reach one event.
#define OXAV_LOG_MAX_INSERTS 256
// A log file path must be shorter than this; a longer one writes "davo".
#define OXAV_LOG_MAX_PATH 260

// One message of the event table: its key (the fifth argument of Oxav_Log),
// the event message id and the number of insertion strings (the component
// plus one per conversion of the message's format).
typedef struct OxavLogEvent {
    uint32_t key;
    uint32_t messageId;
    uint32_t inserts;
} OxavLogEvent;

// Ended by an entry with key 0; the first match wins.
extern const OxavLogEvent OxavLogEventTable[];

// The process-wide settings, filled by Oxav_LogInit: the bits of the levels
// written (all ones until the library has started), the debug mask that Info
// and Debug lines must meet, and the switch that copies lines without a
// table entry into the event log.
extern uint32_t g_oxavLogLevelMask;
extern int32_t g_oxavLogDebugMask;
extern int32_t g_oxavLogToEventLog;

// Appends one line "date:time:component: level: message \r\n" to the
// module's log file and reports the key's event. Never fails visibly.
void Oxav_Log(const char *module, int level, const char *component, int32_t mask, uint32_t key,
              const char *format, ...) __attribute__((format(printf, 6, 7)));

// Starts the library once per process: opens the event source and reads
// "ZARVO_LOG_LEVEL", "ZARVO_DEBUG_LOG_MASK" and "ZARVO_DEBUG_TOEVENTLOG".
void Oxav_LogInit(void);

// The log directory, ending with a backslash (kept after its first use).
const char *Oxav_LogDir(void);

// Writes into `out` (of `size` bytes) one NUL-terminated string per
// conversion of `format`, consuming `args` as printf would, and returns the
// number of strings (counted even when the buffer ran out); -1 when `out`
// or `format` is missing.
int Oxav_LogFormatInserts(char *out, size_t size, const char *format, va_list args);

// Formats one integer by the printf conversion `format` (flags, width,
// precision, "ll" and the conversion letter, e.g. "%-08llx") into `out`;
// returns what snprintf returns.
int Oxav_LogFormatNumber(char *out, size_t size, const char *format, uint64_t value);

// One event of the library's source, category 0, with the insertion strings
// that follow `messageId` up to a null pointer (at most 256): 0, the Win32
// error, or 0x80004005 when no event source is open (the error variant first
// starts the library then).
uint32_t Oxav_LogReportInfo(uint32_t messageId, ...);
uint32_t Oxav_LogReportSuccess(uint32_t messageId, ...);
uint32_t Oxav_LogReportWarning(uint32_t messageId, ...);
uint32_t Oxav_LogReportError(uint32_t messageId, ...);

// The audit entry of a command refused for lack of administrative rights.
void OxavUtil_audit_cmd(void);

#ifdef __cplusplus
}
#endif
