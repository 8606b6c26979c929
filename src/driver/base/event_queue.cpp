// The driver event queue and the wait for its events.
#include "event_queue.h"

#include <cstring>

#include "nt/se.h"

#include "log_event.h"
#include "platform_services.h"
#include "requester.h"
#include "timeout.h"
#include "zarvo_log.h"

// Keeps a bounded queue of driver events, oldest at the head, and lets requests post to it or wait
// for a given event. A post goes through ZxNotifyEvent, which makes room, appends the node under
// the events lock and wakes the one channel shared by the waiters; each woken waiter then searches
// again for itself. Log records stay queued for other readers and are found by position, while an
// event with another id goes to the reader that finds it. ZxEventQueueInit must run before posts
// and waits are accepted, and ZxEventQueueFini drains the waiters before it frees the queue.
ZxEventQueue zxEventQueue;
// An event with this id is a log record: it gets an instance number and time when queued and stays
// in the queue after a read. Posting, searching and dequeuing all compare against this variable,
// so its value has to stay the same while events are queued.
uint64_t zxLogRecordEventId = OXS_EVENT_LOG_RECORD;

namespace
{

// A post with a bit outside this mask is refused, so a new flag has to be added here as well.
#define ZX_EVENT_FLAGS_KNOWN (ZX_EVENT_TAKE_ARGS | ZX_EVENT_NO_WAIT)

// Nonzero while the events lock and channel exist. Posts and waits test it before they touch the
// lock, because the lock itself is created by ZxEventQueueInit and freed by ZxEventQueueFini.
volatile LONG queueReady;

ZxEventNode *node_of(ZarvoLe *le)
{
    return CONTAINING_RECORD(le, ZxEventNode, links);
}

// Unlinks the oldest event; the events lock is held and the queue not empty.
ZxEventNode *take_oldest_locked()
{
    // Posts append at the tail, so the head is the oldest. The count drops in the same lock hold
    // as the unlinking; the limit checks rely on the two agreeing.
    ZxEventNode *oldest = node_of(ZarvoDequeue(&zxEventQueue.events));
    zxEventQueue.count--;
    return oldest;
}

// The node owns its argument buffer, and both go together. The node must already be unlinked,
// since nothing here touches the list.
void free_node(ZxEventNode *node)
{
    if (node->arguments != nullptr)
        ZarvoPlatformFree(node->arguments);
    ZarvoPlatformFree(node);
}

// Installed as the log's limit hook by ZxEventQueueInit.
void queue_limit_changed(uint32_t newLimit)
{
    // The settings command refuses limits below 1; one above INT32_MAX is
    // not a count the queue can reach, so it stands for "no limit".
    int32_t limit = newLimit > 0x7FFFFFFFu ? 0x7FFFFFFF : int32_t(newLimit);
    if (limit < 1)
        limit = 1;
    // The new limit and the trimming share one lock hold, so no post sees the lower limit with the
    // surplus still queued. Going from 100 to 10 with 25 events queued removes the 15 oldest.
    ZarvoPlatformLock(&zxEventQueue.lock);
    zxEventQueue.limit = limit;
    ZxDeleteEvents(limit);
    ZarvoPlatformUnlock(&zxEventQueue.lock);
}

// ---- the wait ----------------------------------------------------------------------------------

bool is_log_record(const ZxEventNode *node)
{
    return node->eventId == zxLogRecordEventId;
}

// A log-record event after the reader's position (instance time, then
// instance number, both compared signed).
bool newer_than(const ZxEventNode *node, const EventWaitRequest *request)
{
    // The time decides first, and the number only between equal times. Against a position of time
    // 500, number 6, a record (500, 7) is newer and (500, 6) is not; a record (501, 0) is newer
    // although its number is smaller.
    int64_t nodeTime = int64_t(node->instanceTime);
    int64_t requestTime = int64_t(request->instanceTime);
    if (nodeTime != requestTime)
        return nodeTime > requestTime;
    return int32_t(node->instanceNumber) > request->instanceNumber;
}

// Walks from the head, so the first match is the oldest event with that id.
ZxEventNode *oldest_with_id(uint64_t eventId)
{
    ZarvoLe *head = zxEventQueue.events;
    for (ZarvoLe *le = head; le != nullptr;) {
        if (node_of(le)->eventId == eventId)
            return node_of(le);
        le = le->next;
        // The list is circular: coming back to the head, not a null link, ends the walk.
        if (le == head)
            break;
    }
    return nullptr;
}

ZxEventNode *newest_log_record()
{
    ZarvoLe *head = zxEventQueue.events;
    if (head == nullptr)
        return nullptr;
    // The head's prev is the tail, the newest event. The head is tested for a match before the
    // loop gives up, so a queue of one event is searched too.
    ZarvoLe *le = head->prev;
    for (;;) {
        if (is_log_record(node_of(le)))
            return node_of(le);
        if (le == head)
            return nullptr;
        le = le->prev;
    }
}

// The oldest log-record event after the request's position: walks back from
// the newest and stops at the first one that is not after it.
ZxEventNode *oldest_after(const EventWaitRequest *request)
{
    ZarvoLe *head = zxEventQueue.events;
    if (head == nullptr)
        return nullptr;
    // Holds the oldest match so far. With records 4, 5, 6 and 7 of one instance time and a
    // position of 5, the walk takes 7, then 6, and stops at 5, giving 6. Stopping early relies on
    // records lying in number order, which holds because ZxNotifyEvent numbers and appends them in
    // one lock hold.
    ZxEventNode *result = nullptr;
    ZarvoLe *le = head->prev;
    for (;;) {
        ZxEventNode *node = node_of(le);
        if (is_log_record(node)) {
            if (!newer_than(node, request))
                break;
            result = node;
        }
        if (le == head)
            break;
        le = le->prev;
    }
    return result;
}

// One search under the events lock. A NEXT search moves the request to the
// newest log record and then searches as AFTER; *mode becomes AFTER so that
// the searches after a wake-up keep that position.
ZxEventNode *search_locked(EventWaitRequest *request, uint32_t *mode)
{
    // The mode and position matter to log records alone; another id just gets its oldest event.
    if (request->eventId != zxLogRecordEventId)
        return oldest_with_id(request->eventId);
    switch (*mode) {
    case OXS_EVENT_WAIT_OLDEST:
        return oldest_with_id(zxLogRecordEventId);
    case OXS_EVENT_WAIT_NEWEST:
        return newest_log_record();
    case OXS_EVENT_WAIT_NEXT: {
        // The newest record is not after itself, so the first NEXT search finds nothing and only a
        // record posted later can match. With no record queued the position stays at the zeros
        // that valid_wait demands.
        ZxEventNode *newest = newest_log_record();
        if (newest != nullptr) {
            request->instanceNumber = int32_t(newest->instanceNumber);
            request->instanceTime = newest->instanceTime;
        }
        *mode = OXS_EVENT_WAIT_AFTER;
        return oldest_after(request);
    }
    default:
        return oldest_after(request);
    }
}

// The wake of a waiter whose caller has gone: taken under the events lock, so
// that a waiter that looked before sleeps on the channel by now.
void caller_gone(void *)
{
    ZarvoPlatformLock(&zxEventQueue.lock);
    ZarvoPlatformUnlock(&zxEventQueue.lock);
    ZarvoWakeup(&zxEventQueue.channel);
}

// A waiter leaves the queue; true when the queue's teardown waits for it.
bool leave_locked()
{
    // A true result obliges the caller to wake the channel once it has unlocked, as
    // ZxEventQueueFini sleeps there until the count reaches 0.
    zxEventQueue.waiters--;
    return zxEventQueue.closing != 0;
}

void *packet_buffer(const IocmdPacket &packet)
{
    return reinterpret_cast<void *>(uintptr_t(packet.address));
}

// The wait's request is well formed (the packets are those of the routing,
// in kernel memory).
bool valid_wait(const IocmdPacket *packets, const EventWaitRequest *request)
{
    const IocmdPacket &args = packets[1];
    // The sign is tested before the cast; otherwise -1 would equal a packet length of 0xFFFFFFFF.
    if (request->timeout > OXS_EVENT_MAX_WAIT_SECONDS || request->argumentLength < 0 ||
        uint32_t(request->argumentLength) != args.length)
        return false;
    if (args.length != 0 && args.address == 0)
        return false;
    // Other ids pass with whatever mode they carry, since search_locked doesn't look at it for
    // them. AFTER is the one log-record mode that takes a position from the caller.
    if (request->eventId != zxLogRecordEventId || request->mode == OXS_EVENT_WAIT_AFTER)
        return true;
    if (request->mode > OXS_EVENT_WAIT_NEXT)
        return false;
    if (request->instanceNumber != 0 || request->instanceTime != 0)
        return false;
    // A NEXT wait with timeout 0 would do its single search and could not find anything, so it is
    // refused.
    return request->mode != OXS_EVENT_WAIT_NEXT || request->timeout != 0;
}

// A user-mode caller may post driver events only as an administrator: the
// events it posts cannot be told from the driver's own.
bool may_post_events()
{
    // Both the previous mode and the privilege check refer to the current thread, so this must run
    // in the thread that made the request.
    KPROCESSOR_MODE mode = ExGetPreviousMode();
    return mode == KernelMode ||
           SeSinglePrivilegeCheck(RtlConvertLongToLuid(SE_LOAD_DRIVER_PRIVILEGE), mode) != FALSE;
}

} // namespace

void ZxEventQueueInit(void)
{
    // A repeated call keeps the queue with its events and just installs the hooks again.
    if (!queueReady) {
        ZarvoInitializeLock(&zxEventQueue.lock, "ZxEventsLock", ZARVO_LOCK_CLASS_GLOBAL);
        ZarvoInitializeCondVar(&zxEventQueue.channel);
        zxEventQueue.events = nullptr;
        zxEventQueue.count = 0;
        uint32_t limit = zxEventQueueLimit;
        // The limit is brought into 1 to 0x7FFFFFFF: a setting of 0 becomes 1, and 0x80000000
        // becomes 0x7FFFFFFF instead of turning negative.
        zxEventQueue.limit = limit < 1 ? 1 : limit > 0x7FFFFFFFu ? 0x7FFFFFFF : int32_t(limit);
        zxEventQueue.instanceCounter = 0;
        zxEventQueue.instanceTime = 0;
        zxEventQueue.waiters = 0;
        zxEventQueue.closing = 0;
        // Set after the lock, channel and fields are ready, so that a thread seeing it nonzero can
        // use them.
        InterlockedExchange(&queueReady, 1);
    }
    zxLogNotifyHook = ZxNotifyLogRecord;
    zxLogQueueLimitHook = queue_limit_changed;
}

void ZxEventQueueFini(void)
{
    if (!queueReady)
        return;
    // The hooks go first, so that the log starts no further posts or limit changes through them
    // during the teardown.
    zxLogNotifyHook = nullptr;
    zxLogQueueLimitHook = nullptr;
    // Waiters still inside a wait give up with nothing before the queue goes.
    ZarvoPlatformLock(&zxEventQueue.lock);
    // Set under the lock: a waiter either sees it at its next check or is already asleep when the
    // wakeup comes.
    zxEventQueue.closing = 1;
    ZarvoPlatformUnlock(&zxEventQueue.lock);
    ZarvoWakeup(&zxEventQueue.channel);
    ZarvoPlatformLock(&zxEventQueue.lock);
    // Each waiter that leaves after closing is set wakes the channel, and the count is tested
    // again. The lock may be freed only once it is 0, because a woken waiter takes the lock again.
    while (zxEventQueue.waiters > 0)
        ZarvoSleep(&zxEventQueue.channel, &zxEventQueue.lock);
    // The list is detached under the lock and its nodes are freed after unlocking.
    ZarvoLe *events = zxEventQueue.events;
    zxEventQueue.events = nullptr;
    zxEventQueue.count = 0;
    ZarvoPlatformUnlock(&zxEventQueue.lock);
    while (ZarvoLe *le = ZarvoDequeue(&events))
        free_node(node_of(le));
    ZarvoFreeLock(&zxEventQueue.lock);
    // Lets a later ZxEventQueueInit build the lock and the fields anew.
    InterlockedExchange(&queueReady, 0);
}

// Returns 0 once the event is queued and -1 when it is dropped. A node passed in belongs to this
// function from the call on and is freed on failure. The arguments stay the caller's on -1, even
// with ZX_EVENT_TAKE_ARGS; after success with that flag they belong to the queue.
int32_t ZxNotifyEvent(uint64_t eventId, void *arguments, int32_t length, uint32_t flags, ZxEventNode *node)
{
    ZarvoLogMessage(ZX_LOG_DEBUG, "ZxNotifyEvent: Received Event 0x%I64x", eventId);
    bool refused = true;
    if ((flags & ~ZX_EVENT_FLAGS_KNOWN) != 0)
        ZarvoLogMessage(ZX_LOG_ERROR, "ZxNotifyEvent - incorrect event flags.  Dropping Event 0x%I64x",
                        eventId);
    else if ((arguments == nullptr) != (length == 0))
        ZarvoLogMessage(ZX_LOG_ERROR, "ZxNotifyEvent - empty event args.  Dropping Event 0x%I64x", eventId);
    else if (uint32_t(length) > OXS_EVENT_MAX_ARGS)
        ZarvoLogMessage(ZX_LOG_ERROR, "ZxNotifyEvent - event args corrupt.  Dropping Event 0x%I64x", eventId);
    else
        refused = false;
    if (refused || !queueReady) {
        if (node != nullptr)
            ZarvoPlatformFree(node);
        return -1;
    }
    // Applies to both allocations below, the node and the copy of the arguments.
    uint32_t mallocFlags = (flags & ZX_EVENT_NO_WAIT) ? 0u : ZARVO_MALLOC_WAIT;

    if (node == nullptr) {
        // A full queue gives its oldest node to the new event.
        ZxEventNode *oldest = nullptr;
        ZarvoPlatformLock(&zxEventQueue.lock);
        if (zxEventQueue.count >= zxEventQueue.limit && zxEventQueue.events != nullptr)
            oldest = take_oldest_locked();
        ZarvoPlatformUnlock(&zxEventQueue.lock);
        if (oldest != nullptr) {
            ZarvoLogMessage(ZX_LOG_DEBUG, "ZxNotifyEvent: Queue Full. Discarding Event 0x%I64x",
                            oldest->eventId);
            if (oldest->arguments != nullptr)
                ZarvoPlatformFree(oldest->arguments);
            node = oldest;
        } else {
            node = static_cast<ZxEventNode *>(
                ZarvoPlatformMalloc(sizeof(ZxEventNode), mallocFlags, ZARVO_TAG_N));
            if (node == nullptr) {
                // The arguments are not text in general: name the event by its id.
                ZarvoLogMessage(ZX_LOG_ERROR, "ZxNotifyEvent - ZarvoMalloc Failed.  Dropping Event 0x%I64x",
                                eventId);
                return -1;
            }
        }
    }
    // Clears what a reused node still holds, such as its old argument pointer, freed above, and
    // its instance number. A node passed in needs no preparation for the same reason.
    memset(node, 0, sizeof *node);

    node->eventId = eventId;
    // A taken buffer is later released with ZarvoPlatformFree, so it must come from the matching
    // allocator. Without the flag the event gets its own copy, and the caller may reuse its buffer
    // on return.
    if (flags & ZX_EVENT_TAKE_ARGS) {
        node->arguments = arguments;
    } else if (length != 0) {
        node->arguments = ZarvoPlatformMalloc(size_t(length), mallocFlags, ZARVO_TAG_N);
        if (node->arguments == nullptr) {
            ZarvoPlatformFree(node);
            ZarvoLogMessage(ZX_LOG_ERROR, "ZxNotifyEvent - ZarvoMalloc Failed.  Dropping Event 0x%I64x",
                            eventId);
            return -1;
        }
        memcpy(node->arguments, arguments, size_t(length));
    }
    node->argumentLength = length;
    node->flags = flags;
    node->time = OxsPlatformGetTime();

    // The limit holds however the node was had: a full queue loses its oldest
    // events here, outside the lock once unlinked.
    ZarvoLe *discarded = nullptr;
    ZarvoPlatformLock(&zxEventQueue.lock);
    // Other posts may have filled the queue since the first check, and a node passed in skipped
    // that check. The loop stops below the limit to leave room for this event: with limit 3 and 3
    // queued, one goes and the append makes it 3 again.
    while (zxEventQueue.count >= zxEventQueue.limit && zxEventQueue.events != nullptr)
        ZarvoEnqueue(&discarded, &take_oldest_locked()->links);
    bool logRecord = is_log_record(node);
    if (logRecord) {
        // The first record gets number 0 and its own time becomes the instance time; the records
        // after it carry that same time with numbers 1, 2 and so on.
        if (zxEventQueue.instanceCounter == 0)
            zxEventQueue.instanceTime = node->time;
        node->instanceNumber = zxEventQueue.instanceCounter++;
        node->instanceTime = zxEventQueue.instanceTime;
    }
    // Copied for the log message below: once the lock is released, another thread may unlink and
    // free the node.
    uint32_t instanceNumber = node->instanceNumber;
    ZarvoEnqueue(&zxEventQueue.events, &node->links);
    zxEventQueue.count++;
    ZarvoPlatformUnlock(&zxEventQueue.lock);

    while (ZarvoLe *le = ZarvoDequeue(&discarded)) {
        ZarvoLogMessage(ZX_LOG_DEBUG, "ZxNotifyEvent: Queue Full. Discarding Event 0x%I64x",
                        node_of(le)->eventId);
        free_node(node_of(le));
    }
    if (logRecord)
        ZarvoLogMessage(ZX_LOG_DEBUG, "ZxNotifyEvent: Queueing Event 0x%I64x with instance number %d",
                        eventId, int(instanceNumber));
    else
        ZarvoLogMessage(ZX_LOG_DEBUG, "ZxNotifyEvent: Queueing Event 0x%I64x", eventId);
    ZarvoLogMessage(ZX_LOG_DEBUG, "ZxNotifyEvent: ZarvoWakeup event 0x%I64x", eventId);
    ZarvoWakeup(&zxEventQueue.channel);
    return 0;
}

// The caller holds the events lock. Removes the oldest events until at most limit remain, whereas
// ZxNotifyEvent goes one further to fit a new one.
void ZxDeleteEvents(int32_t limit)
{
    while (zxEventQueue.count > limit && zxEventQueue.events != nullptr) {
        ZxEventNode *oldest = take_oldest_locked();
        char number[16];
        if (is_log_record(oldest))
            RtlStringCbPrintfA(number, sizeof number, "%u", oldest->instanceNumber);
        else
            RtlStringCbPrintfA(number, sizeof number, "NA");
        ZarvoLogMessage(ZX_LOG_DEBUG, "ZxDeleteEvents: Removing event nodeEvent 0x%I64x event id %s",
                        oldest->eventId, number);
        free_node(oldest);
    }
}

// The timer callout of one wait. It sets the flag under the events lock, so a waiter that has just
// read 0 is asleep on the channel before the wakeup is sent. The flag belongs to the waiter and
// must outlive the callout.
void ZxIocmdWaitForSpecificEventTimeout(void *flag)
{
    ZarvoPlatformLock(&zxEventQueue.lock);
    *static_cast<volatile int32_t *>(flag) = 1;
    ZarvoPlatformUnlock(&zxEventQueue.lock);
    ZarvoWakeup(&zxEventQueue.channel);
}

// Works on a private copy of the request and loops over search, exit checks and sleep with the
// events lock held. Gives OXS_STATUS_NO_MORE when the wait ends without an event and
// OXS_STATUS_NO_TIMER when the timer can't be armed. After OxsCallerWaitBegin both ways out pass
// through OxsCallerWaitEnd.
OxsStatus ZxIocmdWaitForSpecificEvent(uint32_t count, IocmdPacket *packets)
{
    if (count != 2 || packets == nullptr || packets[0].packetType != IOCMD_PACKET_INOUT ||
        packets[0].length != sizeof(EventWaitRequest) || packets[0].address == 0 ||
        packets[1].packetType != IOCMD_PACKET_OUTPUT)
        return OXS_STATUS_INVALID_ARGUMENT;
    EventWaitRequest request;
    memcpy(&request, packet_buffer(packets[0]), sizeof request);
    if (!valid_wait(packets, &request) || !queueReady)
        return OXS_STATUS_INVALID_ARGUMENT;
    uint32_t mode = request.mode;

    auto *fired = static_cast<volatile int32_t *>(
        ZarvoPlatformMalloc(sizeof(int32_t), ZARVO_MALLOC_WAIT | ZARVO_MALLOC_ZERO, ZARVO_TAG_N));
    int64_t timer = -1;
    ZxEventNode *found = nullptr;
    // The wait ends with its caller: a caller gone already gets one search.
    OxsCallerWait caller;
    OxsCallerWaitBegin(&caller, caller_gone, nullptr);
    ZarvoLogMessage(ZX_LOG_DEBUG, "ZxIocmdWaitForSpecificEvent: Event 0x%llx lookup", request.eventId);
    ZarvoPlatformLock(&zxEventQueue.lock);
    // From here until leave_locked, ZxEventQueueFini waits for this thread and keeps the lock
    // alive.
    zxEventQueue.waiters++;
    for (;;) {
        // The search comes before the exit checks: a timeout of 0 still gets one look, and an
        // event that arrives together with the timer is returned and not lost to the timeout.
        found = search_locked(&request, &mode);
        if (found != nullptr || request.timeout == 0 || zxEventQueue.closing)
            break;
        if (OxsCallerWaitGone(&caller)) {
            ZarvoLogMessage(ZX_LOG_DEBUG, "ZxIocmdWaitForSpecificEvent: Event 0x%llx caller gone",
                            request.eventId);
            break;
        }
        // Armed only after a first search has failed, so an event already queued costs no timer. A
        // negative handle means not armed yet.
        if (timer < 0) {
            // Armed outside the lock; a post meanwhile is found by the search
            // that follows.
            ZarvoPlatformUnlock(&zxEventQueue.lock);
            ZarvoLogMessage(ZX_LOG_DEBUG,
                            "ZxIocmdWaitForSpecificEvent: Setting %d secs Timer for Event 0x%llx",
                            int(request.timeout), request.eventId);
            // Seconds become microseconds: 5 gives 5000000. The cast makes the product 64 bits
            // wide, since 32 bits would overflow from 4295 seconds on.
            timer = ZarvoTimeout(uint64_t(request.timeout) * 1000000u, ZxIocmdWaitForSpecificEventTimeout,
                                 const_cast<int32_t *>(fired));
            if (timer < 0) {
                // The lock was dropped to arm the timer, so it is taken again to leave the count.
                // The wakeup afterwards lets a teardown that is waiting see the change.
                ZarvoPlatformLock(&zxEventQueue.lock);
                leave_locked();
                ZarvoPlatformUnlock(&zxEventQueue.lock);
                ZarvoWakeup(&zxEventQueue.channel);
                OxsCallerWaitEnd(&caller, 0);
                ZarvoPlatformFree(const_cast<int32_t *>(fired));
                return OXS_STATUS_NO_TIMER;
            }
            ZarvoPlatformLock(&zxEventQueue.lock);
            continue;
        }
        if (*fired) {
            ZarvoLogMessage(ZX_LOG_DEBUG, "ZxIocmdWaitForSpecificEvent: Event 0x%llx WakeupCalled",
                            request.eventId);
            break;
        }
        ZarvoLogMessage(ZX_LOG_DEBUG, "ZxIocmdWaitForSpecificEvent: Sleeping for Event 0x%llx",
                        request.eventId);
        // The channel is shared, so a wakeup may concern another event or another waiter; the loop
        // searches again and checks every exit condition.
        ZarvoSleep(&zxEventQueue.channel, &zxEventQueue.lock);
    }

    // Other events go to this reader alone; log records stay for the others
    // and are copied while the lock keeps them.
    bool removed = found != nullptr && !is_log_record(found);
    if (removed) {
        ZarvoDequeueLe(&zxEventQueue.events, &found->links);
        zxEventQueue.count--;
        ZarvoLogMessage(ZX_LOG_DEBUG, "ZxIocmdWaitForSpecificEvent: Dequeuing Event 0x%llx", found->eventId);
    }
    // Copies no more than the output packet holds, but reports the full length. A 300-byte event
    // read into a 128-byte packet copies 128 bytes and returns argumentLength 300, which tells the
    // reader that it was cut.
    uint32_t copied = 0;
    if (found != nullptr) {
        if (found->argumentLength > 0)
            copied = uint32_t(found->argumentLength) < packets[1].length ? uint32_t(found->argumentLength)
                                                                         : packets[1].length;
        if (!removed && copied != 0)
            memcpy(packet_buffer(packets[1]), found->arguments, copied);
        request.argumentLength = found->argumentLength;
        request.time = found->time;
        request.instanceNumber = int32_t(found->instanceNumber);
        request.instanceTime = found->instanceTime;
    }
    bool timerFired = *fired != 0;
    bool closing = leave_locked();
    ZarvoPlatformUnlock(&zxEventQueue.lock);
    if (closing)
        ZarvoWakeup(&zxEventQueue.channel);
    OxsCallerWaitEnd(&caller, found == nullptr);

    // Cancelled after the events lock is released: the callout takes that lock, so waiting for it
    // with the lock held would deadlock.
    if (timer >= 0) {
        if (!timerFired)
            ZarvoLogMessage(ZX_LOG_DEBUG, "ZxIocmdWaitForSpecificEvent: canceling timer for Event 0x%llx",
                            request.eventId);
        // Also waits for a callout that is still running, so the flag can go.
        ZarvoTimeoutCancel(timer);
    }
    ZarvoPlatformFree(const_cast<int32_t *>(fired));
    // Written back when nothing was found too. A NEXT wait that timed out thus hands back the
    // position it took, from which the caller can go on with AFTER.
    memcpy(packet_buffer(packets[0]), &request, sizeof request);

    if (found == nullptr)
        return OXS_STATUS_NO_MORE;
    ZarvoLogMessage(ZX_LOG_DEBUG, "ZxIocmdWaitForSpecificEvent: returning Event 0x%llx", request.eventId);
    // An unlinked node belongs to this thread alone, so its arguments can be copied and freed
    // without the lock. A log record was copied earlier and must not be touched here, as a post
    // may have discarded it by now.
    if (removed) {
        if (copied != 0)
            memcpy(packet_buffer(packets[1]), found->arguments, copied);
        free_node(found);
    }
    return OXS_STATUS_SUCCESS;
}

OxsStatus ZxIocmdNotifyEvent(uint32_t count, IocmdPacket *packets)
{
    if (count < 1 || packets == nullptr || packets[0].length != sizeof(EventNotifyHeader) ||
        packets[0].address == 0)
        return OXS_STATUS_INVALID_ARGUMENT;
    EventNotifyHeader header;
    memcpy(&header, packet_buffer(packets[0]), sizeof header);
    // The header and the arguments must be exactly two input packets; a different shape ends at
    // the malformed message below.
    if (count == 2 && packets[0].packetType == IOCMD_PACKET_INPUT &&
        packets[1].packetType == IOCMD_PACKET_INPUT) {
        ZarvoLogMessage(ZX_LOG_DEBUG, "ZxIocmdNotifyEvent: Received Event 0x%x", unsigned(header.eventId));
        const IocmdPacket &args = packets[1];
        if (header.argumentLength >= 0 && uint32_t(header.argumentLength) == args.length &&
            (args.length == 0 || args.address != 0)) {
            if (!may_post_events()) {
                ZarvoLogMessage(ZX_LOG_ERROR,
                                "ZxIocmdNotifyEvent: caller is not an administrator.  Dropping Event 0x%x",
                                unsigned(header.eventId));
                return OXS_STATUS_NOT_ALLOWED;
            }
            // No flags, so the arguments are copied and the packet buffer stays with the request.
            // An empty packet passes null even if it has an address, because ZxNotifyEvent refuses
            // a pointer with length 0.
            ZxNotifyEvent(header.eventId, args.length != 0 ? packet_buffer(args) : nullptr,
                          header.argumentLength, 0, nullptr);
            return OXS_STATUS_SUCCESS;
        }
    }
    ZarvoLogMessage(ZX_LOG_ERROR, "ZxIocmdNotifyEvent: malformed packet.  Dropping Event 0x%x",
                    unsigned(header.eventId));
    return OXS_STATUS_INVALID_ARGUMENT;
}
