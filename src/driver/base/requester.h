// Who a command runs for. The platform's command entry names the requester
// (on Windows the file object of the control-device handle the command came
// through) and the request that carries the command (its IRP) for the time
// the command runs in the calling thread; state that a command leaves behind
// it (a suspension by command 160) records its requester, so that it can be
// ended when the requester goes away.
//
// A command that waits for something only a later event, command or time-out
// would end registers the wait with its frame (OxsCallerWaitBegin): the wait
// then ends as well when the caller goes away, that is when the platform
// reports the request cancelled (the caller's process ended, or the caller
// cancelled it) or the requester cleaned up (its last handle closed). A
// caller that has gone stays gone for the rest of the command: later waits do
// not start. A user program's synchronous request to a disk of the driver
// runs in a frame of its own too, with no requester: only its cancel ends
// its waits.
#pragma once

#include <cstdint>

struct OxsCallerWait;

// One requester frame, on the stack of the platform's command entry.
struct OxsRequesterFrame {
    OxsRequesterFrame *next;
    int64_t thread;
    void *requester;
    void *request; // the platform's request, or null
    // Guarded by zarvoLock.
    OxsCallerWait *waits; // registered now
    int32_t gone;         // the caller has gone
    int32_t ended;        // a wait gave up for that: the command was cut short
    int32_t cancelSeen;   // OxsRequestCancelled has finished with the frame
};

// Makes `requester` the calling thread's requester until the matching
// OxsRequesterLeave; frames nest. With OxsRequesterEnterFor the frame also
// names the request that carries the command. Any level up to DISPATCH_LEVEL.
void OxsRequesterEnter(OxsRequesterFrame *frame, void *requester);
void OxsRequesterEnterFor(OxsRequesterFrame *frame, void *requester, void *request);
void OxsRequesterLeave(OxsRequesterFrame *frame);
// The calling thread's innermost requester, or null for a command that came
// from no handle (an extension driver's own call).
void *OxsCurrentRequester(void);

// Reports from the platform: the request was cancelled; the requester has
// cleaned up. Each marks the matching frames gone and returns once the wake
// of every wait registered with them has run. Any level up to DISPATCH_LEVEL,
// with no lock of the core's held.
void OxsRequestCancelled(void *request);
void OxsRequesterGone(void *requester);
// For the platform's entry: waits until OxsRequestCancelled, which the
// platform is known to be running for the frame's request, has finished
// with the frame; then the request may be completed. PASSIVE_LEVEL.
void OxsRequesterAwaitCancel(OxsRequesterFrame *frame);
// Whether a wait of the frame's command gave up because its caller had gone:
// the platform then answers the request as cancelled.
int32_t OxsRequesterEnded(OxsRequesterFrame *frame);

// A wait of the calling thread's command, from OxsCallerWaitBegin to
// OxsCallerWaitEnd. The fields are the core's.
struct OxsCallerWait {
    void (*wake)(void *argument);
    void *argument;
    OxsCallerWait *next;      // on its frame's list
    OxsCallerWait *nextWoken; // on a waking pass's list
    OxsRequesterFrame *frame; // null for a command of no caller (the kernel's own)
    volatile int32_t gone;    // the caller has gone
    int32_t waking;           // a pass is running `wake`; the end waits for it
};

// Registers a wait of the calling thread's command. When its caller goes,
// wake(argument) runs once, at any level up to DISPATCH_LEVEL and with no
// lock of the core's held, and OxsCallerWaitGone turns true; wake must make
// the waiter look at it (take the waiter's lock and wake its channel, set
// its event). 0 when the caller has gone already: the waiter must not wait.
// A thread without a frame waits for nobody: 1, and the wait never ends for
// a caller. PASSIVE_LEVEL.
int32_t OxsCallerWaitBegin(OxsCallerWait *wait, void (*wake)(void *argument), void *argument);
int32_t OxsCallerWaitGone(const OxsCallerWait *wait);
// Ends the registration; returns once no wake runs any more, so the wait's
// storage may go. gaveUp: the wait ended because its caller had gone.
// PASSIVE_LEVEL.
void OxsCallerWaitEnd(OxsCallerWait *wait, int32_t gaveUp);
