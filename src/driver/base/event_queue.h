// The driver event queue: a bounded queue of events posted by the driver's
// logging, by kernel callers and by user mode, and the wait by which user mode
// takes them out.
//
// One queue per driver, guarded by the events lock "ZxEventsLock". When the
// queue is full the oldest event gives way to the new one. Log-record events
// (zxLogRecordEventId) stay queued for any number of readers, who follow
// them by instance number; any other event goes to the first reader asking
// for its id. Every post wakes every waiter.
#pragma once

#include <cstdint>

#include "oxav_mpapi/driver_events.h"
#include "oxav_mpapi/iocmd.h"

#include "cirlist.h"
#include "zarvo_sync.h"

// Posting flags; any other bit refuses the event.
#define ZX_EVENT_TAKE_ARGS 0x20000000u // the queue takes over the caller's non-paged buffer
#define ZX_EVENT_NO_WAIT 0x40000000u   // allocations are tried once (up to DISPATCH_LEVEL)

#define ZX_EVENT_QUEUE_DEFAULT_LIMIT 0x800

// One queued event (non-paged pool, owned by the queue).
struct ZxEventNode {
    uint64_t eventId;
    void *arguments;        // owned by the node, or null
    int32_t argumentLength; // 0 to OXS_EVENT_MAX_ARGS
    uint32_t flags;         // as posted
    uint64_t time;          // ns since 1970-01-01 UTC at posting
    ZarvoLe links;          // next is newer; the queue's head is the oldest
    // Log-record events only: the time of the first log-record event of this
    // run of the driver, and the event's number in that run (from 0).
    uint64_t instanceTime;
    uint32_t instanceNumber;
};

// Queue state, all guarded by `lock`.
struct ZxEventQueue {
    ZarvoSpinLock lock; // "ZxEventsLock", class 7
    ZarvoLe *events;    // head = oldest; head->prev = newest
    int32_t count;
    int32_t limit; // at least 1
    uint32_t instanceCounter;
    uint64_t instanceTime;
    // Waiters sleep here; every post and every time-out wakes them all.
    ZarvoCondVar channel;
    int32_t waiters; // requests inside ZxIocmdWaitForSpecificEvent
    int32_t closing; // set by the teardown: waiters leave with nothing
};
extern ZxEventQueue zxEventQueue;

// The id of this driver's log-record events: OXS_EVENT_LOG_RECORD unless
// the driver sets its own at entry, before anything is logged (the
// multipath driver's copy of the queue uses OXS_EVENT_MPX_LOG_RECORD).
extern uint64_t zxLogRecordEventId;

// Core start (under the primitives' initialisation): the lock, the empty
// queue with the limit of zxEventQueueLimit, and the logging's notification
// and queue-limit hooks. Core shutdown: ends the waits still running (they
// answer 0x81D0), then frees every queued event.
void ZxEventQueueInit(void);
void ZxEventQueueFini(void);

// Posts an event: 0 queued, -1 dropped (a refused flag, arguments null with a
// length or a length without arguments, a length above OXS_EVENT_MAX_ARGS, or
// no memory). `node`, when given, is a zeroed-on-use ZxEventNode of non-paged
// pool that the queue takes over whatever the result. With ZX_EVENT_TAKE_ARGS
// the caller keeps its buffer after a -1. Without ZX_EVENT_NO_WAIT, PASSIVE_LEVEL.
int32_t ZxNotifyEvent(uint64_t eventId, void *arguments, int32_t length, uint32_t flags, ZxEventNode *node);

// Removes the oldest events until at most `limit` remain; the caller holds
// the events lock.
void ZxDeleteEvents(int32_t limit);

// Packet command 1025: packet 0 an EventWaitRequest (type 3, 40 bytes),
// packet 1 the argument buffer (type 2). Waits up to the request's time-out
// for a matching event: 0 found, 0x81D0 none in time, 0x8150 a malformed
// request, 0x81E0 no timer. The wait also ends, with 0x81D0, when the
// command's caller goes away (requester.h), and the command is then cut
// short. PASSIVE_LEVEL, in the requesting thread; the packets hold kernel
// buffers.
OxsStatus ZxIocmdWaitForSpecificEvent(uint32_t count, IocmdPacket *packets);
// The time-out action of a waiter: sets its fired flag and wakes the waiters.
void ZxIocmdWaitForSpecificEventTimeout(void *flag);

// Packet command 1026: packet 0 an EventNotifyHeader (type 1, 16 bytes),
// packet 1 the arguments (type 1). Posts the event: 0 (whether or not the
// queue kept it), 0x8150 malformed, 0x8130 for a user-mode caller that is not
// an administrator.
OxsStatus ZxIocmdNotifyEvent(uint32_t count, IocmdPacket *packets);
