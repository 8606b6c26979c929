// The product service's shared state behind its RPC procedures: the path
// counts with their refresh bookkeeping, the published event texts kept per
// client, and the two callbacks of the driver event listener that feed them.
//
// Locks (each held only for a copy or a short update, never while waiting):
//  - QvsvcCountsLock: working and failed counts;
//  - QvsvcRefreshLock: refresh count and data-change flag (the volume health
//    thread holds it for a whole recount);
//  - QvsvcEventTextLock: the published text and code, the client queues, the
//    release and stopping marks.
#pragma once

#include "oxav_mpapi/driver_events.h"
#include "qvwin/synchapi.h"

#include <stdint.h>

#define QVSVC_TEXT_BYTES 256
// Texts kept per client since its last call; older ones are dropped.
#define QVSVC_CLIENT_QUEUE 64
// Clients remembered at once; the one idle longest makes room.
#define QVSVC_CLIENTS 256

#define QVSVC_DATA_EVENT_NAME "QVSVC_DATA_EVENT"

extern CRITICAL_SECTION QvsvcCountsLock;
extern CRITICAL_SECTION QvsvcRefreshLock;
extern CRITICAL_SECTION QvsvcEventTextLock;

typedef struct QvsvcState {
    int32_t working; // under QvsvcCountsLock
    int32_t failed;
    int32_t refreshCount; // under QvsvcRefreshLock: recounts still due, 5 at start
    uint32_t dataChange;  // under QvsvcRefreshLock: a path event asked for a recount
    HANDLE dataEvent;     // "QVSVC_DATA_EVENT", manual reset
    // Once set, procedures 1 and 3 return at once (under QvsvcEventTextLock;
    // read without it by the data wait).
    volatile int32_t stopping;
} QvsvcState;

extern QvsvcState QvsvcShared;

// Creates the locks, the data event and empty client queues; false when an
// event could not be created (nothing is left then).
bool QvsvcStateCreate(void);
// Frees what QvsvcStateCreate made; no call may be running.
void QvsvcStateDestroy(void);
// Marks the service stopping and frees every blocked caller of procedures
// 1 and 3.
void QvsvcStateStopping(void);

// Listener callbacks (qvsvc_listener.h's QvsvcCallbackFn).
void QvsvcPublishEventText(const LogEventRecord *record, void *context, uint32_t status);
void QvsvcOnPathEvent(const LogEventRecord *record, void *context, uint32_t status);

// The five procedures as the server stubs call them; `client` is the id the
// caller's binding sends (0: none, then every call waits for the next text).
bool QvsvcGetVolumeHealthCounts(int32_t *working, int32_t *failed);
bool QvsvcWaitForDataChange(void);
bool QvsvcReleaseDataWaiters(void);
bool QvsvcWaitForEvent(uint64_t client, char text[QVSVC_TEXT_BYTES], int32_t *code);
bool QvsvcReleaseEventWaiters(void);
