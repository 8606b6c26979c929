// Driver logging: levels and line prefixes, the registry of log modules with
// their settings, the event-id filter, and the line writer that sends lines to
// the kernel debugger and to an in-memory ring.
//
// Every log entry may be called at any level up to DISPATCH_LEVEL. No lock is
// held while a module callback or an output hook runs.
#pragma once

#include <cstdarg>
#include <cstdint>

#include "oxs_status.h"
#include "zarvo_sync.h"

#include "oxav_mpapi/base_iocmd.h"

struct ZarvoSCSICdb_t;
struct ZarvoSCSIStatus_t;

// Levels: a smaller number is more severe.
#define ZX_LOG_PANIC 0u
#define ZX_LOG_ERROR 1u
#define ZX_LOG_WARNING 2u
#define ZX_LOG_INFO 3u
#define ZX_LOG_DEBUG 4u

#define ZX_LOG_MODULE_NAME_LEN 15 // significant characters of a module name
#define ZX_LOG_TEXT_LEN 256       // formatted text and whole line, terminator included
#define ZX_LOG_ARGUMENT_BLOCK_LEN 704
#define ZX_LOG_RING_SLOTS 16

// Base module event ids.
#define OXAV_EVENT_LOG_MESSAGE 0x1ull
#define OXAV_EVENT_BASE_SOFT_THRESHOLD_REACHED 0x2ull
#define OXAV_EVENT_BASE_INQUIRY_DATA_CHANGED 0x4ull

// Optional base-module messages (ZarvoLogMask).
#define ZARVO_LOG_DEVTREE 0x2ull
#define ZARVO_LOG_OPEN 0x4ull
#define ZARVO_LOG_DEVICE 0x8ull
#define ZARVO_LOG_IO 0x10ull
#define ZARVO_LOG_IOCTL 0x20ull
#define ZARVO_LOG_SIZE 0x40ull
#define ZARVO_LOG_DISPATCH 0x80ull
#define ZARVO_LOG_PIRP 0x100ull
#define ZARVO_LOG_SCSI 0x200ull
#define ZARVO_LOG_IOCMD 0x400ull

// Optional platform-layer messages (PlatformLogMask).
#define PLATFORM_LOG_QUEUE_EVENTS 0x2ull
#define PLATFORM_LOG_POWER_EVENTS 0x4ull
#define PLATFORM_LOG_PNP_EVENTS 0x8ull
#define PLATFORM_LOG_IOCTL_INFO 0x10ull
#define PLATFORM_LOG_TIME_REQUEST 0x20ull
#define PLATFORM_LOG_IRP_EVENTS 0x40ull
#define PLATFORM_LOG_PIRP_EVENTS 0x80ull
#define PLATFORM_LOG_DAEMON_EVENTS 0x100ull
#define PLATFORM_LOG_BOTTOM_EVENTS 0x200ull
#define PLATFORM_LOG_SLEEP_WAKEUP 0x400ull
#define PLATFORM_LOG_REMOVE_LOCK 0x800ull
#define PLATFORM_LOG_CONFIG_DEV 0x1000ull
#define PLATFORM_LOG_IO_ERRORS 0x2000ull
#define PLATFORM_LOG_WMI 0x4000ull
#define PLATFORM_LOG_CLUSTER_EVENTS 0x8000ull
#define PLATFORM_LOG_ENTRYPOINTS 0x10000ull
#define PLATFORM_LOG_IOCMD_INFO 0x20000ull
#define PLATFORM_LOG_PIRP_DETAILS 0x40000ull

// A module's LogSettings (oxav_mpapi/base_iocmd.h) are owned and stored by
// the module; the logger keeps only the pointer its settings callback
// returns and reads it unlocked.

// A module's event-log table: entries end with event id 0, written under the
// message table of ioObject.
struct ZxEventLogEntry {
    uint64_t eventId;
    uint32_t errorCode;   // message id
    uint32_t stringCount; // insertion strings the message expects, at most 15
};
struct ZxEventLogTable {
    const ZxEventLogEntry *entries;
    void *ioObject;
};

// Module callbacks, called with the effective module name and no lock held.
typedef LogSettings *(*ZxLogSettingsFn)(const char *module);
typedef ZxEventLogTable *(*ZxLogEventTableFn)(const char *module);

// Registration node, in a circular list in registration order guarded by
// "ZxLogLock".
struct LogModule {
    ZarvoLe links;
    char name[16]; // zero-filled, at most 15 characters
    ZxLogSettingsFn settings;
    ZxLogEventTableFn eventTable; // may be null
};

// Platform output hooks; only the first installed one, in this order,
// receives a line.
typedef void (*ZxLogTextHookArgs)(uint32_t level, const char *module, ZxEventLogTable *table,
                                  uint64_t eventId, const void *argumentBlock, const char *format,
                                  va_list args);
typedef void (*ZxLogTextHookText)(uint32_t level, const char *module, ZxEventLogTable *table,
                                  uint64_t eventId, const void *argumentBlock, const char *text);
typedef void (*ZxLogPlainHookArgs)(uint32_t level, const char *module, uint64_t eventId,
                                   const void *argumentBlock, const char *format, va_list args);
typedef void (*ZxLogPlainHookText)(uint32_t level, const char *module, uint64_t eventId,
                                   const void *argumentBlock, const char *text);
struct ZxPlatformLogHooks {
    ZxLogTextHookArgs textArgs;
    ZxLogTextHookText textFormatted;
    ZxLogPlainHookArgs plainArgs;
    ZxLogPlainHookText plainFormatted;
};
extern ZxPlatformLogHooks zxPlatformLogHooks;

// Where notified log calls and queue-limit changes go: the driver event queue
// installs these when it starts; an empty slot drops the notification.
// `callerModule` is the module argument as given (null, empty or a name).
typedef void (*ZxLogNotifyFn)(uint64_t eventId, const char *callerModule, const char *text,
                              const void *argumentBlock);
typedef void (*ZxLogQueueLimitFn)(uint32_t newLimit);
extern ZxLogNotifyFn zxLogNotifyHook;
extern ZxLogQueueLimitFn zxLogQueueLimitHook;

// Global masks of optional messages, and the two driver-wide values reported
// with the module settings.
extern uint64_t ZarvoLogMask;
extern uint64_t PlatformLogMask;
// Whether any of the PLATFORM_LOG_* bits is set in PlatformLogMask.
inline bool ZarvoPlatformLogOn(uint64_t bits)
{
    return (PlatformLogMask & bits) != 0;
}
extern uint32_t zxEventQueueLimit; // default 2048
extern uint32_t zxEnablePerfLog;   // default 0; stored and reported only

// Settings of the base module "oxav" (level 3, logMask 0x7 at load) and of
// every unregistered module (level 3, all masks 0).
extern LogSettings zarvoBaseLogSettings;
extern LogSettings zxDefaultLogSettings;
LogSettings *ZarvoBaseLogSettingsFn(const char *module);

// The in-memory ring of the line writer, for examination of a memory dump.
extern char zxLogRing[ZX_LOG_RING_SLOTS][ZX_LOG_TEXT_LEN];
extern volatile LONG zxLogRingCounter; // -1 at load: the first line lands in slot 0

// Core start and shutdown: initialises "ZxLogLock" and registers "oxav" with
// the base settings and `eventTable` (may be null); the fini removes it.
void ZarvoLogInit(ZxLogEventTableFn eventTable);
void ZarvoLogFini(void);

int OxavLogEvent(uint32_t level, const char *module, uint64_t eventId, const void *argumentBlock,
                 const char *format, ...);
int ZarvoLogMessage(uint32_t level, const char *format, ...);
void ZarvoLogDump(uint32_t level, const char *label, const unsigned char *bytes, uint64_t length);
void ZarvoLogSCSIResults(const ZarvoSCSICdb_t *cdb, const ZarvoSCSIStatus_t *status);

// PASSIVE_LEVEL. A name registered twice keeps its first callbacks.
void ZxRegisterModuleForLog(const char *name, ZxLogSettingsFn settings, ZxLogEventTableFn eventTable);
void ZxUnregisterModuleForLog(const char *name);

// Get and set a module's settings (record of exactly sizeof(ModuleLogSettings)
// bytes, else OXS_STATUS_BAD_SIZE).
OxsStatus ZxGetModuleLogSettings(void *record, uint32_t length);
OxsStatus ZxSetModuleLogSettings(const void *record, uint32_t length);

// The line writer, installed by the platform as its text hook with arguments:
// prefix, text, ring slot, then the debugger line "%s\n".
void ZxLogLineWriter(uint32_t level, const char *module, ZxEventLogTable *table, uint64_t eventId,
                     const void *argumentBlock, const char *format, va_list args);
// The event-log step of the line writer (an event table and a nonzero id);
// the event-log writer installs it, empty = no entry.
typedef void (*ZxLogEventLogFn)(ZxEventLogTable *table, uint64_t eventId, const char *format, va_list args);
extern ZxLogEventLogFn zxLogEventLogHook;
// The trace step of the line writer: the driver's software-trace provider
// (null until its DriverEntry registers it). While a session enables it with
// flag bit 0, each line also goes out as trace message ZX_LOG_TRACE_NUMBER of
// zxLogTraceMessage.
struct _QVK_TRACE_PROVIDER;
extern struct _QVK_TRACE_PROVIDER *zxLogTraceProvider;
#define ZX_LOG_TRACE_NUMBER 10
