// Public slot 24: the multipath driver's queued events as one JSON text.
//
// qvmp_GetEvents waits on the driver's queue of logged events (selector
// MPAPI_EVENT_MP_LOGGED) up to ten seconds a wait, converts every event of
// the table below into one object of the document
//   {"Events": [\n{\n ... }\n]}
// and hands the text to the caller as a session object that it releases
// through slot 16. Texts taken from the event records are escaped, so the
// document stays valid whatever an array or a user names a volume.
//
// Nothing here locks: callers hold the client lock, which a blocked wait
// holds for its duration.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "oxav_mpapi/driver_events.h"
#include "oxav_mpapi/mpapi_frame.h"
#include "oxav_mpapi/session_mem.h"

// The request every wait of a call sends.
#define QVMP_EVENT_WAIT_SECONDS 10u
#define QVMP_EVENT_JSON_STEP 1024u

// Groups of the event table; each has its own object writer.
typedef enum QvmpEventGroup {
    QVMP_EVT_PATH = 0,
    QVMP_EVT_PATH_MODE,
    QVMP_EVT_VOLUME,
    QVMP_EVT_VOLUME_STATE,
    QVMP_EVT_BUS,
} QvmpEventGroup;

typedef enum QvmpEventSeverity {
    QVMP_EVT_ERROR = 0,
    QVMP_EVT_WARNING,
    QVMP_EVT_INFO,
} QvmpEventSeverity;

typedef struct QvmpEventKind {
    uint64_t id;
    const char *name; // the value of "Type"
    QvmpEventSeverity severity;
    QvmpEventGroup group;
} QvmpEventKind;

// The entry of an event id, or null for an id the conversion skips.
const QvmpEventKind *QvmpEventKindOf(uint64_t id);

// Byte offsets, from the record's start, of the argument fields the groups
// read (texts are zero-terminated; each is read no further than the next
// field).
#define QVMP_EVT_PATH_LUN_ID 288u
#define QVMP_EVT_PATH_ARRAY_ID 416u
#define QVMP_EVT_PATH_PORT_UID 437u
#define QVMP_EVT_PATH_BUS_UID 693u
#define QVMP_EVT_PATH_MODE_REASON 960u
#define QVMP_EVT_PATH_MODE_MODE 964u
#define QVMP_EVT_PATH_HOST_NO 968u
#define QVMP_EVT_PATH_PORT_ID 972u
#define QVMP_EVT_PATH_DIRECTOR 976u
#define QVMP_EVT_VOL_ARRAY_ID 288u
#define QVMP_EVT_VOL_ID 309u
#define QVMP_EVT_VOL_NICE_NAME 390u
#define QVMP_EVT_BUS_ID 288u
#define QVMP_EVT_BUS_PORT_ID 292u
#define QVMP_EVT_BUS_ARRAY_ID 332u
#define QVMP_EVT_BUS_PORT_UID 353u
#define QVMP_EVT_BUS_BUS_UID 609u

// The JSON work buffer: a zeroed block of 1024 bytes at first, grown by
// 1024-byte steps whenever a piece would leave no room for the terminator.
typedef struct EvtJsonBuffer {
    char *text;
    size_t capacity;
    size_t length;
} EvtJsonBuffer;

void EvtJsonFree(EvtJsonBuffer *buffer);

// Every writer resets the status record first and fails with 0x0EBAD001
// for a null buffer or record; out of memory frees and empties the buffer
// (errStatus -2, 0x0EBAD003, "Out of memory." logged).
// 1 on success, 0 on failure.
int EvtJsonAppend(EvtJsonBuffer *buffer, const char *text, qvmp_StatusMsg_t *status);
// The opening of an object: the document's own for the first (`converted`
// 0), a comma for the others. 1 or 0.
int EvtJsonOpenEvent(uint32_t converted, EvtJsonBuffer *buffer, qvmp_StatusMsg_t *status);
// Opens the object and writes the severity line and the four header lines.
// 0 or -1.
int EvtJsonWriteHeader(uint64_t timeOfInstance0, int32_t instance, const LogEventRecord *record,
                       uint64_t eventTime, uint32_t converted, EvtJsonBuffer *buffer,
                       qvmp_StatusMsg_t *status);
// The five alert lines of the alarm groups. 0 or -1.
int EvtJsonWriteAlert(EvtJsonBuffer *buffer, qvmp_StatusMsg_t *status);
// One whole object of a group; `request` is the wait's request as the driver
// wrote it back (the event's time). 0 or -1.
int CreatePathEvtJson(uint64_t timeOfInstance0, int32_t instance, const LogEventRecord *record,
                      const EventWaitRequest *request, uint32_t converted, EvtJsonBuffer *buffer,
                      qvmp_StatusMsg_t *status);
int CreatePathModeEvtJson(uint64_t timeOfInstance0, int32_t instance, const LogEventRecord *record,
                          const EventWaitRequest *request, uint32_t converted, EvtJsonBuffer *buffer,
                          qvmp_StatusMsg_t *status);
int CreateVolEvtJson(uint64_t timeOfInstance0, int32_t instance, const LogEventRecord *record,
                     const EventWaitRequest *request, uint32_t converted, EvtJsonBuffer *buffer,
                     qvmp_StatusMsg_t *status);
int CreateVolStateEvtJson(uint64_t timeOfInstance0, int32_t instance, const LogEventRecord *record,
                          const EventWaitRequest *request, uint32_t converted, EvtJsonBuffer *buffer,
                          qvmp_StatusMsg_t *status);
int CreateBusEvtJson(uint64_t timeOfInstance0, int32_t instance, const LogEventRecord *record,
                     const EventWaitRequest *request, uint32_t converted, EvtJsonBuffer *buffer,
                     qvmp_StatusMsg_t *status);

// Public slot 24. `mode` 0 to 3 goes to the wait unchanged; `lastTime` and
// `lastInstance` are the caller's read position (the TimeOfInstance0 and
// EventInstance of the last event it saw, 0 and 0 for the start); *count in,
// the events wanted, out, the events converted. With events converted, *text
// receives the document; otherwise it stays untouched. A non-zero `flush`
// consumes events without converting them until a wait stays empty. A wait
// that fails other than by staying empty ends the call: with what was
// converted, or, before any event, -1 with the transport's result in
// errStatus (-3 for a driver status) and the status in errNo.
int qvmp_GetEvents(qvmp_Session_t *session, char **text, uint32_t flush, uint64_t, uint64_t, int32_t mode,
                   uint64_t lastTime, uint32_t lastInstance, uint32_t *count, uint64_t, uint64_t,
                   qvmp_StatusMsg_t *status);
