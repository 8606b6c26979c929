// The product service's driver event listener: one process-wide listener
// whose thread waits on the multipath driver's event queue for one log record
// at a time and hands each to the callbacks registered for its event bits,
// switching the driver's notification on for exactly the bits some
// registration needs.
//
// Lock order: QvsvcListenerLock, then the listener's own lock, then the locks
// the callbacks take (QvsvcEventTextLock, QvsvcRefreshLock).
#pragma once

#include "oxav_mpapi/driver_events.h"
#include "oxav_mpapi/iocmd.h"
#include "qvwin/synchapi.h"
#include "qvwin/wintypes.h"

#include <stdint.h>

// Driver status of a wait that found no event within its seconds.
#define QVSVC_STATUS_NO_EVENT 0x81D0u

// Event bits of the multipath driver's log records.
#define OXAV_EVENT_MP_PATH_IS_DEAD 0x2ull
#define OXAV_EVENT_MP_PATH_IS_ALIVE 0x4ull
#define OXAV_EVENT_MP_ALL_PATHS_DEAD 0x20ull
#define OXAV_EVENT_MP_NOT_ALL_PATHS_DEAD 0x40ull
#define OXAV_EVENT_MP_BUS_IS_DEAD 0x80ull
#define OXAV_EVENT_MP_PATH_LATENCY_MAX_EXCEEDED 0x80000ull
#define OXAV_EVENT_MP_BUS_IS_ALIVE 0x100000ull
#define OXAV_EVENT_MP_PATH_ADDED 0x2000000ull
#define OXAV_EVENT_MP_PATH_DELETED 0x4000000ull

// The masks of the service's two registrations.
#define QVSVC_PUBLISH_MASK 0x061800E6ull
#define QVSVC_PATH_EVENT_MASK 0x06000006ull

// Called on the listener thread with the listener's lock held: status 0 for a
// delivered record, QVSVC_STATUS_NO_EVENT for a wait that ended without one
// (the record then still holds the previous one), or the driver status of the
// first failed wait of a run of failures. Must not block for long, nor
// register or remove callbacks.
typedef void (*QvsvcCallbackFn)(const LogEventRecord *record, void *context, uint32_t status);

typedef struct QvsvcEventCallback {
    QvsvcCallbackFn callback;
    uint64_t secondMask;
    uint64_t mask;
    void *context; // always null
    int32_t wantsTimeouts;
    struct QvsvcEventCallback *next;
} QvsvcEventCallback;

#define QVSVC_MASK_BITS 64

typedef struct QvsvcEventListener {
    int32_t counts[QVSVC_MASK_BITS];       // registrations per bit of mask
    int32_t secondCounts[QVSVC_MASK_BITS]; // registrations per bit of secondMask
    // Bits this process switched on in the driver (off before it set them):
    // only these are switched off again at their last removal, so that bits
    // another program enabled stay as it left them.
    uint64_t ownedNotify;
    uint64_t ownedSecondNotify;
    QvsvcEventCallback *callbacks; // registration order
    uint32_t callbackCount;
    CRITICAL_SECTION lock; // guards everything above
    HANDLE thread;
    volatile uint8_t stop;   // asks the thread to end
    HANDLE stopEvent;        // set with stop, ends the pause after a failed wait
    uint32_t waitSeconds;    // 5
    uint32_t failurePauseMs; // pause after a failed wait, 1000
} QvsvcEventListener;

// The driver as the listener reaches it; a test puts its own fixture here.
typedef struct QvsvcDriverOps {
    // One wait: packets[0] the 40-byte request, packets[1] the record buffer
    // (DsmWaitEvent's contract: 0, or -3 with the driver status, or -1/-2).
    int (*wait)(const IocmdPacket *packets, uint32_t *status);
    // One named-module command to `module` on the multipath driver's control
    // device: 0, or non-zero with status.
    int (*command)(const char *module, uint32_t command, void *data, uint32_t length, uint32_t *status);
} QvsvcDriverOps;

extern QvsvcDriverOps QvsvcDriver;
extern const QvsvcDriverOps QvsvcRealDriver;

// Guards the listener pointer, its use count and its destruction.
extern CRITICAL_SECTION QvsvcListenerLock;

// Takes a use of the process's listener, creating it and starting its thread
// on the first; null when the thread could not be started.
QvsvcEventListener *QvsvcAttachListener(void);
// Gives the use back; the last one destroys the listener (QvsvcDestroyListener).
void QvsvcDetachListener(void);
// Ends the thread (within one wait), frees the registrations and the object.
void QvsvcDestroyListener(QvsvcEventListener *listener);

// False when the callback is registered already or the driver's notification
// could not be switched on (nothing is kept then).
bool RegisterEventCallback(QvsvcCallbackFn callback, uint64_t secondMask, uint64_t mask,
                           int32_t wantsTimeouts);
// False when the callback is not registered or notification could not be
// switched off (the entry is kept then).
bool UnregisterEventCallback(QvsvcCallbackFn callback);
// With the listener's lock held: counts the registration's bits in or out and
// rewrites the driver's notify masks of module "Mpx" when a bit gets its first
// registration or loses its last one.
bool QvsvcUpdateNotifyMasks(QvsvcEventListener *listener, uint64_t secondMask, uint64_t mask, bool add);

// One event wait in slices of at most 10 seconds: 0 with a record (status 0),
// -3 with the driver status (QVSVC_STATUS_NO_EVENT when none arrived), or the
// transport's failure.
int QvsvcWaitDriverEvent(EventWaitRequest *request, LogEventRecord *record, uint32_t *status);

DWORD QvsvcListenerThread(LPVOID listener);
