// Driver events as user mode sees them: the records of the wait (packet
// command 1025) and post (packet command 1026) commands of module "oxav", and
// the payload of the driver's log-record event.
//
// All records are little-endian with the offsets noted; their sizes are
// checked below.
#pragma once

#include <stdint.h>

// The event under which the driver's logging posts a LogEventRecord. Only
// events of this id carry instance numbers, and they stay queued for any
// number of readers; every other event is handed to one reader only. The
// multipath driver's own queue posts its records under the multipath
// selector instead, the one its readers wait for.
#define OXS_EVENT_LOG_RECORD 0x0100000000000001ull
#define OXS_EVENT_MPX_LOG_RECORD 0x0900000000000001ull

// Longest argument block an event may carry.
#define OXS_EVENT_MAX_ARGS 0x200000

// Longest wait, in seconds.
#define OXS_EVENT_MAX_WAIT_SECONDS 4294u

// How a wait for the log-record event picks its event (other ids ignore it).
#define OXS_EVENT_WAIT_AFTER 0u  // the oldest one after the position in the request
#define OXS_EVENT_WAIT_OLDEST 1u // the oldest one queued
#define OXS_EVENT_WAIT_NEWEST 2u // the newest one queued
#define OXS_EVENT_WAIT_NEXT 3u   // the first one posted from now on (needs a time-out)

// Packet 0 of the wait command (type 3); packet 1 (type 2) receives the
// event's arguments.
struct EventWaitRequest {
    uint64_t eventId;       // 0: in
    int32_t argumentLength; // 8: in, packet 1's length; out, the event's full argument length
    uint32_t timeout;       // 12: seconds, at most OXS_EVENT_MAX_WAIT_SECONDS; 0 = do not wait
    uint64_t time;          // 16: out, ns since 1970-01-01 UTC at posting
    uint32_t mode;          // 24: OXS_EVENT_WAIT_*
    int32_t instanceNumber; // 28: in (OXS_EVENT_WAIT_AFTER), out
    uint64_t instanceTime;  // 32: in (OXS_EVENT_WAIT_AFTER), out
};

// Packet 0 of the post command (type 1); packet 1 (type 1) holds the
// arguments.
struct EventNotifyHeader {
    uint64_t eventId;       // 0
    int32_t argumentLength; // 8: packet 1's length
    uint32_t reserved;      // 12
};

#define LOG_EVENT_MODULE_BYTES 16
#define LOG_EVENT_TEXT_BYTES 256
#define LOG_EVENT_ARGUMENT_BYTES 704

// The arguments of an OXS_EVENT_LOG_RECORD event: one notified log call.
struct LogEventRecord {
    uint64_t eventId;                            // 0: the log call's event id
    char module[LOG_EVENT_MODULE_BYTES];         // 8: NUL-terminated; "oxav" when the call named none
    char text[LOG_EVENT_TEXT_BYTES];             // 24: formatted message, NUL-terminated
    uint8_t arguments[LOG_EVENT_ARGUMENT_BYTES]; // 280: the call's argument block, or zeros
};

#ifdef __cplusplus
static_assert(sizeof(EventWaitRequest) == 40, "EventWaitRequest is 40 bytes");
static_assert(__builtin_offsetof(EventWaitRequest, mode) == 24 &&
                  __builtin_offsetof(EventWaitRequest, instanceTime) == 32,
              "EventWaitRequest layout");
static_assert(sizeof(EventNotifyHeader) == 16, "EventNotifyHeader is 16 bytes");
static_assert(sizeof(LogEventRecord) == 984, "LogEventRecord is 984 bytes");
static_assert(__builtin_offsetof(LogEventRecord, text) == 24 &&
                  __builtin_offsetof(LogEventRecord, arguments) == 280,
              "LogEventRecord layout");
#endif
