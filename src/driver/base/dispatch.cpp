// The dispatch chain: top dispatch with its io-state pirps, dispatch into one
// base device, the bottom dispatch to the platform, and completion back up.
//
// Invariants of the chain (every counter is changed only under the lock
// named; a decrement to 0 wakes that lock's channel when it has sleepers,
// and every waiter counts itself in the channel's sleepers first):
//
// Counters of a base device (ZarvoDev), under its device-id state's lock,
// waited for on the id state's channel:
// - inProgress: pirps dispatched into the device by ZarvoDispatchX and not
//   yet completed back through its frame (ZarvoIodone, or the return of a
//   synchronous dispatch). The stop of a device waits for 0.
// - asyncInProgress / syncInProgress: the asynchronous and the synchronous
//   ones among them. A suspended device has drained when it queues and
//   asyncInProgress is 0; the last synchronous pirp to leave a suspended
//   device starts its queueing.
// - inEntry: calls running inside the device's extension dispatch entry
//   (devices with a descriptor only). ZarvoUnexportDevice waits for 0, so
//   no entry runs on a device that is going. Raised under the lock, in the
//   section that admits the pirp, and lowered without it (ZarvoCountOut).
// - completing: completion walks running through the device's frame, the
//   routine and its return included. ZarvoUnexportDevice waits for 0 after
//   the device was withdrawn, so no routine runs on a device that is going.
// - extOpRunning: 1 from a successful command 160 until the suspension it
//   made ends (command 162, the close of the handle it came through, the
//   device's destruction, which ends it rather than wait for a 162, or
//   shutdown); the device stays in its column while it is set.
//
// Counters of a user device (ZarvoDevState), under its own lock, waited for
// on its own channel:
// - topOutstanding: top-level requests taken in by ZarvoTopDispatch and not
//   yet completed by TopIodone. Requests held by a suspension at top
//   (suspendQueue, topQueuedCount) are not counted until they are
//   dispatched again. OxsSuspendIoAtTop waits for 0, and the device state
//   is not freed before it is 0.
// - topDispatchers: ZarvoTopDispatch calls past their suspension check.
//   While it is above 0, an io-state pirp of this entry state that reaches
//   the platform's bottom device is parked on deferredBottom; the dispatcher
//   that lowers it sends the parked ones from its own shallow frame.
//   ZarvoTopDispatch calls run on one thread at a time, topCombiner, the
//   thread of the dispatcher that made the count leave 0 (calls nested in a
//   dispatch are dispatchers too, and so is a restart of waitQueue, on
//   whatever thread runs it). A request that arrives from another thread
//   meanwhile is counted in topOutstanding and pushed onto combineHead,
//   without the state's lock; the last dispatcher moves the pushed requests
//   to combineQueue and sends them, in arrival order, and lowers the count
//   to 0 only in the section that finds nothing pushed and clears
//   combineHead. It sends at most ZARVO_TOP_COMBINE_LIMIT of them: the rest
//   then waits for a restart on the daemon, those taken on waitQueue, later
//   ones on combineHead, which stays marked until the restart's dispatcher
//   clears it. So a column's requests pass its devices one after the other
//   on the thread that holds them in cache, and the threads that hand their
//   requests over do not take the state's lock from it.
//   topOutstanding is changed by atomic operations: a request pushed
//   without the lock is counted before its thread looks at suspendedAtTop,
//   which a suspension sets before it looks at the count, so either the
//   suspension waits for the request or the request is held.
// - completers: bottom completions walking an io-state pirp of this entry
//   state. While it is above 0, ZarvoTopPirpDone parks the finished pirp on
//   deferredCompletions and that completion finishes it after its walk.
// Every top-level request that topOutstanding counts is completed exactly
// once, by TopIodone, which lowers the count; so every path below ends in
// ZarvoTopPirpDone (an io-state pirp) or ZarvoTopIodone (a request sent
// without a pirp).
//
// Requests without a path are dealt with in one place each:
// - no io-state pirp to be had: queued on waitQueue (ZarvoPlatformIoEnqueue)
//   and started by the next completion on the same device state, or by the
//   daemon's restart;
// - no id mapped at top, or the mapping gone while the request waited: sent
//   to the platform bottom of the user device without a pirp;
// - a column whose top is not exported: failed in SendIntoColumn;
// - no exit device state below the column (nothing mapped at bottom): failed
//   in OrphanPirp and completed upwards as if back from the bottom, also
//   when it entered no device at all.
#include "dispatch.h"

#include <cstring>

#include "extension.h"
#include "nt/bugcheck.h"
#include "pirp.h"
#include "platform_hooks.h"
#include "suspend.h"
#include "zarvo_log.h"

// ---- small helpers -----------------------------------------------------------------

// Bit 0 of combineHead, set while the word is in use by a run of top
// dispatchers: it is not 0 then even when no request waits on it.
constexpr uintptr_t kCombining = 1;

static inline int PirpIsSync(const Pirp *pirp)
{
    return pirp->syncSema != nullptr;
}

// An io-state pirp carries one top-level request; its master's first frame
// completes with ZarvoTopPirpDone.
static inline int IsIoStatePirp(const Pirp *pirp)
{
    return pirp->master->frames[0].completion == ZarvoTopPirpDone;
}

// The entry device state of an io-state pirp: the user device its request
// entered.
static inline ZarvoDevState *EntryState(const Pirp *pirp)
{
    OxsDeviceIdState *top = pirp->master->topIdState;
    return top ? top->mappedTop : nullptr;
}

static void EnqueueRequest(LIST_ENTRY *queue, IRP *request)
{
    InsertTailList(queue, &request->Tail.Overlay.ListEntry);
}

static IRP *DequeueRequest(LIST_ENTRY *queue)
{
    if (IsListEmpty(queue))
        return nullptr;
    return CONTAINING_RECORD(RemoveHeadList(queue), IRP, Tail.Overlay.ListEntry);
}

static void SavePirp(Pirp *pirp)
{
    if (zarvoPlatformHooks.savePirp)
        zarvoPlatformHooks.savePirp(pirp);
}

// Fails a pirp the way a rejected dispatch does: a request-less pirp gets
// failed = 1, a request the product status.
static void FailPirp(Pirp *pirp, OxsStatus status)
{
    if (pirp->request)
        ZarvoPlatformFailRequest(pirp->request, status);
    else
        pirp->failed = 1;
}

// ---- io-state pirps and the cache ---------------------------------------------------

// Makes a new io-state pirp for the device state's top id; null when pool is
// short and wait is 0.
static Pirp *NewIoStatePirp(ZarvoDevState *ds, int32_t wait)
{
    Pirp *pirp = ZarvoCreatePirp(ds->topIdState, wait);
    if (pirp)
        pirp->frames[0].completion = ZarvoTopPirpDone;
    return pirp;
}

// A cached io-state pirp made new again, or a newly allocated one (not
// waiting). The state's lock is held.
static Pirp *TakeIoStatePirp(ZarvoDevState *ds)
{
    Pirp *pirp = ds->pirpCache;
    if (!pirp)
        return NewIoStatePirp(ds, 0);
    ds->pirpCache = pirp->next;
    ds->cachedCount--;
    memset(static_cast<void *>(pirp), 0, zarvoPirpSize);
    ZarvoInitPirp(pirp, ds->topIdState);
    pirp->frames[0].completion = ZarvoTopPirpDone;
    return pirp;
}

void ZarvoCreatePirpCache(ZarvoDevState *ds)
{
    ZarvoPlatformLock(&ds->lock);
    bool filled = ds->pirpCache != nullptr;
    ZarvoPlatformUnlock(&ds->lock);
    if (filled)
        return;
    Pirp *pirp = NewIoStatePirp(ds, 1);
    ZarvoPlatformLock(&ds->lock);
    if (ds->pirpCache) {
        ZarvoPlatformUnlock(&ds->lock);
        ZarvoDestroyPirp(pirp);
        return;
    }
    ds->cacheLimit = ZARVO_IO_STATE_CACHE_LIMIT;
    pirp->next = nullptr;
    ds->pirpCache = pirp;
    ds->cachedCount++;
    ZarvoPlatformUnlock(&ds->lock);
}

void ZarvoDestroyPirpCache(ZarvoDevState *ds)
{
    ZarvoPlatformLock(&ds->lock);
    ds->cacheLimit = 0;
    Pirp *chain = ds->pirpCache;
    ds->pirpCache = nullptr;
    ds->cachedCount = 0;
    ZarvoPlatformUnlock(&ds->lock);
    while (chain) {
        Pirp *next = chain->next;
        ZarvoDestroyPirp(chain);
        chain = next;
    }
}

// ---- top dispatch --------------------------------------------------------------------

static void TopIodone(IRP *request, ZarvoDevState *ds, Pirp *pirp);
static void PlatformBottom(ZarvoDevState *ds, Pirp *pirp, IRP *request, int sync);

void ZarvoPlatformIoEnqueue(ZarvoDevState *ds, IRP *request)
{
    if (ZarvoPlatformLogOn(PLATFORM_LOG_QUEUE_EVENTS))
        ZarvoLogMessage(ZX_LOG_DEBUG, "ZarvoPlatformIoEnqueue (): DevState (0x%x) Irp (0x%x)",
                        (unsigned)(uintptr_t)ds, (unsigned)(uintptr_t)request);
    EnqueueRequest(&ds->waitQueue, request);
}

// Sends a top-level pirp into the column of its top id: into the column's top
// (or the alternate top of a group member) when it is exported to the
// platform, straight to the bottom when the column has no devices. A column
// whose top is not exported has no way in: the request is failed with
// OXS_STATUS_FAILED and false returned (the caller finishes it).
static bool SendIntoColumn(OxsDeviceIdState *id, Pirp *pirp)
{
    ZarvoDev *top = id->top;
    if (top && !ZarvoDevIsExportedToPlatform(top)) {
        ZarvoPlatformFailRequest(pirp->request, OXS_STATUS_FAILED);
        return false;
    }
    SavePirp(pirp);
    if (top)
        ZarvoDispatchX(id->alternateTop ? id->alternateTop : top, pirp, 0);
    else
        ZarvoBottomDispatchX(id, pirp);
    return true;
}

// The start step shared by the top dispatch and ZarvoStart: sends a request
// carried by an io-state pirp into the column mapped at top.
static void StartRequest(ZarvoDevState *ds, Pirp *pirp, IRP *request)
{
    pirp->request = request;
    ZarvoPlatformSetRequestPirp(request, pirp);
    OxsDeviceIdState *id = pirp->topIdState;
    if (!id) {
        // The mapping went away while the request waited: it goes to the
        // bottom without a pirp, as requests of an unmapped device do.
        ZarvoPlatformSetRequestPirp(request, nullptr);
        ZarvoPlatformLock(&ds->lock);
        if (ds->cachedCount < ds->cacheLimit) {
            pirp->next = ds->pirpCache;
            ds->pirpCache = pirp;
            ds->cachedCount++;
            pirp = nullptr;
        }
        ZarvoPlatformUnlock(&ds->lock);
        if (pirp)
            ZarvoDestroyPirp(pirp);
        ZarvoSendBottom(ds, nullptr, request);
        return;
    }
    if (!SendIntoColumn(id, pirp))
        TopIodone(request, ds, pirp);
}

// Sends the pirps that reached the bottom while this state's dispatchers
// ran, from the caller's shallow frame, latest first. The state's lock is
// held on entry and on return.
static void SendDeferredBottom(ZarvoDevState *ds)
{
    while (ds->deferredBottom) {
        Pirp *chain = ds->deferredBottom;
        ds->deferredBottom = nullptr;
        // A lone request whose exit is this state, as a plain column's is,
        // is counted in flight in the section that took it.
        Pirp *counted = nullptr;
        if (!chain->next && !PirpIsSync(chain) && chain->request && !ds->holdBottom && chain->bottomIdState &&
            chain->bottomIdState->mappedBottom == ds) {
            ds->bottomInFlight++;
            counted = chain;
            chain = nullptr;
        }
        ZarvoPlatformUnlock(&ds->lock);
        if (counted)
            PlatformBottom(ds, counted, counted->request, 0);
        while (chain) {
            Pirp *deferred = chain;
            chain = chain->next;
            deferred->next = nullptr;
            ZarvoDevState *exit = deferred->bottomIdState ? deferred->bottomIdState->mappedBottom : nullptr;
            if (PirpIsSync(deferred))
                ZarvoSyncBottomDispatch(exit, deferred, deferred->request);
            else
                ZarvoSendBottom(exit, deferred, deferred->request);
        }
        ZarvoPlatformLock(&ds->lock);
    }
}

// Starts a top-level request that topOutstanding counts, with an io-state
// pirp, or queues it on waitQueue when none is to be had. The state's lock is
// held on entry and on return.
static void DispatchTopLocked(ZarvoDevState *ds, IRP *request)
{
    Pirp *pirp = TakeIoStatePirp(ds);
    if (!pirp) {
        ZarvoPlatformIoEnqueue(ds, request);
        ZarvoStart(ds);
        return;
    }
    ZarvoPlatformUnlock(&ds->lock);
    StartRequest(ds, pirp, request);
    ZarvoPlatformLock(&ds->lock);
}

// Counts the caller among the state's top dispatchers; the first one makes
// its thread the combiner. The state's lock is held.
static void EnterTopDispatch(ZarvoDevState *ds, int64_t thread)
{
    if (ds->topDispatchers++ == 0)
        __atomic_store_n(&ds->topCombiner, thread, __ATOMIC_RELAXED);
}

// Moves the requests pushed onto combineHead to combineQueue, in the order
// of their arrival. When none was pushed and `leaving`, clears combineHead:
// the last dispatcher is about to go, and later requests find no one to
// push to. Returns whether any was moved. The state's lock is held, so a
// word found 0 stays 0 (only a push under the lock sets it).
static bool TakePushed(ZarvoDevState *ds, bool leaving)
{
    // The word is written next when it is not 0: its line is asked for in
    // the state it is written in, not read first and then taken again.
    __builtin_prefetch(&ds->combineHead, 1);
    uintptr_t head = __atomic_load_n(&ds->combineHead, __ATOMIC_ACQUIRE);
    if (head == 0)
        return false;
    if (leaving && head == kCombining &&
        __atomic_compare_exchange_n(&ds->combineHead, &head, 0, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
        return false;
    head = __atomic_exchange_n(&ds->combineHead, kCombining, __ATOMIC_ACQUIRE);
    // Latest first: turned around onto the queue's tail.
    LIST_ENTRY *latest = reinterpret_cast<LIST_ENTRY *>(head & ~kCombining);
    if (!latest)
        return false;
    LIST_ENTRY *earliest = nullptr;
    while (latest) {
        // Each request's lines were last written by its own thread: asked
        // for in the state this thread writes them in, and the line of its
        // status before it is needed, so that the transfers overlap.
        __builtin_prefetch(latest, 1);
        __builtin_prefetch(&CONTAINING_RECORD(latest, IRP, Tail.Overlay.ListEntry)->IoStatus, 1);
        LIST_ENTRY *next = latest->Flink;
        latest->Flink = earliest;
        earliest = latest;
        latest = next;
    }
    while (earliest) {
        LIST_ENTRY *next = earliest->Flink;
        InsertTailList(&ds->combineQueue, earliest);
        earliest = next;
    }
    return true;
}

// Pushes a counted request onto combineHead. Without the state's lock
// (`locked` 0) only onto a word that is not 0, and false when it is: the
// dispatchers may be leaving. With the lock held and topDispatchers above 0
// also onto a 0 word: the first push of a run marks it, so that a dispatch
// that nobody joins leaves it without an atomic operation.
static bool PushCombined(ZarvoDevState *ds, IRP *request, bool locked)
{
    LIST_ENTRY *link = &request->Tail.Overlay.ListEntry;
    uintptr_t head = __atomic_load_n(&ds->combineHead, __ATOMIC_RELAXED);
    do {
        if (head == 0 && !locked)
            return false;
        link->Flink = reinterpret_cast<LIST_ENTRY *>(head & ~kCombining);
    } while (!__atomic_compare_exchange_n(&ds->combineHead, &head,
                                          reinterpret_cast<uintptr_t>(link) | kCombining, true,
                                          __ATOMIC_RELEASE, __ATOMIC_RELAXED));
    return true;
}

// Hands a request to the running dispatcher of another thread without the
// state's lock. False when there is none, or the state is suspended at top;
// *counted then tells whether the request was counted in topOutstanding
// meanwhile. (A request whose state has no id at top by the time the
// dispatcher takes it goes to the bottom without a pirp, from StartRequest.)
static bool PushToCombiner(ZarvoDevState *ds, IRP *request, int64_t me, bool *counted)
{
    __builtin_prefetch(&ds->combineHead, 1); // as in TakePushed
    if (__atomic_load_n(&ds->combineHead, __ATOMIC_RELAXED) == 0 ||
        __atomic_load_n(&ds->topCombiner, __ATOMIC_RELAXED) == me)
        return false;
    __atomic_add_fetch(&ds->topOutstanding, 1, __ATOMIC_SEQ_CST);
    *counted = true;
    return !__atomic_load_n(&ds->suspendedAtTop, __ATOMIC_SEQ_CST) && PushCombined(ds, request, false);
}

// The outermost dispatcher has sent too many requests of others: those it
// took wait on waitQueue, behind what already waits there, for the daemon's
// restart. combineHead stays marked, so that the threads that arrive
// meanwhile push theirs for the restart too, which sends them after
// waitQueue, instead of each starting a dispatch of its own. Returns whether
// a restart is to be queued. The state's lock is held.
static bool HandOffCombined(ZarvoDevState *ds)
{
    while (IRP *request = DequeueRequest(&ds->combineQueue))
        ZarvoPlatformIoEnqueue(ds, request);
    if (ds->restartQueued)
        return false;
    ds->restartQueued = 1;
    return true;
}

static void DeferredStartCallout(void *data);
static void FinishParked(ZarvoDevState *ds);

// Ends the parking of a dispatcher that sends the requests of others, when
// it began (*finishing), and finishes what was parked. The state's lock is
// held on entry and on return.
static void StopParking(ZarvoDevState *ds, bool *finishing)
{
    if (!*finishing)
        return;
    *finishing = false;
    __atomic_store_n(&ds->finishingThread, 0, __ATOMIC_RELAXED);
    FinishParked(ds);
}

// Ends a top dispatcher: sends what reached the bottom meanwhile and, as the
// last one, the requests of other threads queued meanwhile; then counts it
// out. Called with the state's lock held; returns with it released.
//
// While it sends the requests of others, the walks of those that finish on
// its thread park them on finishedTop; each time the queue runs empty, and
// before it goes, it finishes the parked ones together, so that handing
// them back to their threads and counting them out are not paid for one by
// one.
static void LeaveTopDispatch(ZarvoDevState *ds)
{
    bool restart = false;
    bool finishing = false; // this call parks the requests it sends
    int combined = 0;
    for (;;) {
        SendDeferredBottom(ds);
        const bool last = ds->topDispatchers == 1;
        const bool limit = combined == ZARVO_TOP_COMBINE_LIMIT && zarvoDispatchDaemon;
        if (finishing && (!last || limit || IsListEmpty(&ds->combineQueue))) {
            // The lock is given up meanwhile: look again.
            StopParking(ds, &finishing);
            continue;
        }
        if (!last)
            break;
        if (IsListEmpty(&ds->combineQueue) && !TakePushed(ds, true))
            break; // combineHead is cleared
        if (limit) {
            restart = HandOffCombined(ds);
            break;
        }
        if (!finishing) {
            finishing = true;
            __atomic_store_n(&ds->finishingThread, ZarvoCurrentThreadId(), __ATOMIC_RELAXED);
        }
        DispatchTopLocked(ds, DequeueRequest(&ds->combineQueue));
        combined++;
    }
    if (--ds->topDispatchers == 0) {
        __atomic_store_n(&ds->topCombiner, 0, __ATOMIC_RELAXED);
        ZarvoWakeCounted(ds);
    }
    ZarvoPlatformUnlock(&ds->lock);
    if (restart)
        ZarvoEnqueueForDaemonX(zarvoDispatchDaemon, ds, DeferredStartCallout, &ds->restartEntry, 0, 0);
}

void ZarvoTopDispatch(ZarvoDevState *ds, IRP *request)
{
    int64_t me = ZarvoCurrentThreadId();
    bool counted = false;
    if (PushToCombiner(ds, request, me, &counted))
        return;
    ZarvoPlatformLock(&ds->lock);
    if (ds->suspendedAtTop) {
        if (counted && __atomic_sub_fetch(&ds->topOutstanding, 1, __ATOMIC_RELAXED) == 0)
            ZarvoWakeCounted(ds);
        ZarvoHoldTopRequest(ds, request); // gives the lock up
        return;
    }
    if (!counted)
        __atomic_add_fetch(&ds->topOutstanding, 1, __ATOMIC_RELAXED);
    if (!ds->topIdState) {
        ZarvoPlatformUnlock(&ds->lock);
        ZarvoLogMessage(ZX_LOG_DEBUG, "TOP_DISPATCH: DISPATCH_PIRPLESS_IO");
        ZarvoPlatformSetRequestPirp(request, nullptr);
        ZarvoSendBottom(ds, nullptr, request);
        return;
    }
    if (ds->topDispatchers > 0 && ds->topCombiner != me) {
        // Another thread dispatches into this state: it sends this request
        // after its own, and those pushed before it.
        PushCombined(ds, request, true);
        ZarvoPlatformUnlock(&ds->lock);
        return;
    }
    EnterTopDispatch(ds, me);
    DispatchTopLocked(ds, request);
    LeaveTopDispatch(ds);
}

void ZarvoStart(ZarvoDevState *ds)
{
    while (!IsListEmpty(&ds->waitQueue)) {
        Pirp *pirp = TakeIoStatePirp(ds);
        if (!pirp)
            break; // the rest waits for the next completion
        if (ZarvoPlatformLogOn(PLATFORM_LOG_QUEUE_EVENTS))
            ZarvoLogMessage(ZX_LOG_DEBUG, "ZarvoPlatformIoDequeue (): DevState(0x%x)",
                            (unsigned)(uintptr_t)ds);
        IRP *request = DequeueRequest(&ds->waitQueue);
        ZarvoPlatformUnlock(&ds->lock);
        StartRequest(ds, pirp, request);
        ZarvoPlatformLock(&ds->lock);
        // Each request reaches the bottom before the next one starts, so
        // they keep their order there.
        SendDeferredBottom(ds);
    }
}

static void DeferredStartCallout(void *data)
{
    ZarvoDeferredStart(static_cast<ZarvoDevState *>(data));
}

// The restart is a top dispatcher too, so that the requests it starts reach
// the bottom from its shallow frame, as those of ZarvoTopDispatch do.
void ZarvoDeferredStart(ZarvoDevState *ds)
{
    ZarvoPlatformLock(&ds->lock);
    EnterTopDispatch(ds, ZarvoCurrentThreadId());
    ZarvoStart(ds);
    ds->restartQueued = 0;
    ZarvoWakeCounted(ds);
    LeaveTopDispatch(ds);
}

// What is left to do, outside the device state's lock, of a top-level
// request retired under it.
struct TopRetired {
    Pirp *destroy; // io-state pirps that the full cache had no room for, through next
    bool restart;  // requests wait for a pirp: start them
};

// Under the state's lock: puts a finished request's io-state pirp back into
// the cache, or onto retired->destroy when the cache is full.
static void RecyclePirpLocked(ZarvoDevState *ds, Pirp *pirp, TopRetired *retired)
{
    if (!pirp)
        return;
    if (ds->cachedCount < ds->cacheLimit) {
        pirp->next = ds->pirpCache;
        ds->pirpCache = pirp;
        ds->cachedCount++;
    } else {
        pirp->next = retired->destroy;
        retired->destroy = pirp;
    }
}

// Under the state's lock: counts `count` finished requests out and decides
// whether waiting requests are started.
static void CountOutTopLocked(ZarvoDevState *ds, int32_t count, TopRetired *retired)
{
    if (__atomic_sub_fetch(&ds->topOutstanding, count, __ATOMIC_RELAXED) == 0)
        ZarvoWakeCounted(ds);
    retired->restart = !IsListEmpty(&ds->waitQueue) && !ds->restartQueued;
    if (retired->restart)
        ds->restartQueued = 1;
}

// Under the state's lock: recycles the request's io-state pirp, counts the
// request out and decides whether waiting requests are started.
static TopRetired RetireTopLocked(ZarvoDevState *ds, Pirp *pirp)
{
    TopRetired retired{nullptr, false};
    RecyclePirpLocked(ds, pirp, &retired);
    CountOutTopLocked(ds, 1, &retired);
    return retired;
}

static void FinishRetired(ZarvoDevState *ds, TopRetired retired)
{
    while (Pirp *pirp = retired.destroy) {
        retired.destroy = pirp->next;
        ZarvoDestroyPirp(pirp);
    }
    if (retired.restart) {
        if (zarvoDispatchDaemon)
            ZarvoEnqueueForDaemonX(zarvoDispatchDaemon, ds, DeferredStartCallout, &ds->restartEntry, 0, 0);
        else
            ZarvoDeferredStart(ds);
    }
}

static void CompleteTopRequest(ZarvoDevState *ds, IRP *request)
{
    if (zarvoPlatformHooks.completeTopRequest)
        zarvoPlatformHooks.completeTopRequest(ds, request);
}

// Finishes the requests of other threads whose walks ended while the
// dispatcher sent them (finishedTop), in the order they finished: each is
// handed back to the platform, then all are retired in one section. The
// state's lock is held on entry and on return.
static void FinishParked(ZarvoDevState *ds)
{
    Pirp *latest = ds->finishedTop;
    if (!latest)
        return;
    ds->finishedTop = nullptr;
    Pirp *earliest = nullptr;
    int32_t count = 0;
    while (latest) {
        Pirp *next = latest->next;
        latest->next = earliest;
        earliest = latest;
        latest = next;
        count++;
    }
    ZarvoPlatformUnlock(&ds->lock);
    for (Pirp *done = earliest; done; done = done->next)
        CompleteTopRequest(ds, done->request);
    ZarvoPlatformLock(&ds->lock);
    TopRetired retired{nullptr, false};
    while (earliest) {
        Pirp *next = earliest->next;
        RecyclePirpLocked(ds, earliest, &retired);
        earliest = next;
    }
    CountOutTopLocked(ds, count, &retired);
    if (retired.destroy || retired.restart) {
        ZarvoPlatformUnlock(&ds->lock);
        FinishRetired(ds, retired);
        ZarvoPlatformLock(&ds->lock);
    }
}

// Finishes a top-level request: hands it back to the platform, recycles its
// io-state pirp and restarts requests waiting for one.
static void TopIodone(IRP *request, ZarvoDevState *ds, Pirp *pirp)
{
    CompleteTopRequest(ds, request);
    ZarvoPlatformLock(&ds->lock);
    TopRetired retired = RetireTopLocked(ds, pirp);
    ZarvoPlatformUnlock(&ds->lock);
    FinishRetired(ds, retired);
}

void ZarvoTopIodone(IRP *request, ZarvoDevState *ds)
{
    // The pirp is read from the request before the request is completed:
    // afterwards the request belongs to its owner again.
    TopIodone(request, ds, request ? ZarvoPlatformRequestPirp(request) : nullptr);
}

int32_t ZarvoTopPirpDone(Pirp *pirp)
{
    ZarvoDevState *ds = pirp->topIdState->mappedTop;
    if (pirp->topIdState->top) {
        ZarvoPlatformLock(&ds->lock);
        if (ds->completers > 0) {
            // A bottom completion is running on this state: it finishes the
            // request once its walk has unwound.
            pirp->next = ds->deferredCompletions;
            ds->deferredCompletions = pirp;
            ZarvoPlatformUnlock(&ds->lock);
            return 0;
        }
        ZarvoPlatformUnlock(&ds->lock);
    }
    TopIodone(pirp->request, ds, pirp);
    return 0;
}

// ---- synchronous top-level sections ------------------------------------------------

void ZarvoTopSyncIoStart(ZarvoDevState *ds)
{
    ZarvoPlatformLock(&ds->lock);
    while (ds->suspendNesting > 0) {
        ds->syncIoWaiters++;
        ZarvoSleepCounted(ds);
        // The last waiter to leave lets a suspension that waits for it go on.
        if (--ds->syncIoWaiters == 0 && ds->topQueuedCount == 0)
            ZarvoWakeCounted(ds);
    }
    ds->syncIoActive++;
    ZarvoPlatformUnlock(&ds->lock);
}

void ZarvoTopSyncIoFinish(ZarvoDevState *ds)
{
    ZarvoPlatformLock(&ds->lock);
    if (--ds->syncIoActive == 0)
        ZarvoWakeCounted(ds);
    ZarvoPlatformUnlock(&ds->lock);
}

void ZarvoSyncTopDispatch(ZarvoDevState *ds, IRP *request)
{
    ZarvoTopSyncIoStart(ds);
    OxsDeviceIdState *id = ds->topIdState;
    if (id) {
        Pirp *pirp = ZarvoCreateSyncPirp(id);
        ZarvoPlatformSetRequestPirp(request, pirp);
        pirp->request = request;
        SendIntoColumn(id, pirp);
        // The pirp is freed now; the request must not point at it.
        ZarvoPlatformSetRequestPirp(request, nullptr);
        ZarvoDestroySyncPirp(pirp);
    } else {
        ZarvoPlatformSetRequestPirp(request, nullptr);
        ZarvoSyncBottomDispatch(ds, nullptr, request);
    }
    ZarvoTopSyncIoFinish(ds);
}

// ---- dispatch into one base device -------------------------------------------------

// Whether the device group of dev's id blocks this pirp at dev: dev is the
// lowest group member device of the column and the group's counter for the
// pirp's class is raised.
static int GroupBlocks(ZarvoDev *dev, Pirp *pirp)
{
    if (!dev->groupMember || !dev->lower || dev->lower->groupMember)
        return 0;
    OxsDeviceGroup *group = dev->idState->exportedGroup;
    if (!group)
        return 0;
    int counter;
    if (pirp->kind == ZARVO_PIRP_KIND_REQUEST) {
        uint32_t type = pirp->request ? ZarvoPlatformIoType(pirp->request) : 0;
        if (type & (ZARVO_IO_READ | ZARVO_IO_SCSI_READ))
            counter = OXS_GROUP_BLOCK_READS;
        else if (type & (ZARVO_IO_WRITE | ZARVO_IO_SCSI_WRITE))
            counter = OXS_GROUP_BLOCK_WRITES;
        else
            counter = OXS_GROUP_BLOCK_OTHER;
    } else if (ZarvoPirpKindIsBaseControl(pirp->kind)) {
        return 0;
    } else {
        counter = OXS_GROUP_BLOCK_REQUESTLESS;
    }
    ZarvoPlatformLock(&group->lock);
    int blocked = group->classBlocks[counter] != 0;
    ZarvoPlatformUnlock(&group->lock);
    return blocked;
}

[[noreturn]] static void FrameOverflow(Pirp *pirp, ZarvoDev *dev)
{
    QvkBugCheck(DRIVER_VERIFIER_DETECTED_VIOLATION,
                "ZarvoDispatchX: pirp dispatched through more devices than it has frames", (ULONG_PTR)pirp,
                (ULONG_PTR)dev, 0, 0);
}

void ZarvoDispatchX(ZarvoDev *dev, Pirp *pirp, int32_t releaseIdSema)
{
    OxsDeviceIdState *id = dev->idState;
    const int sync = PirpIsSync(pirp);

    ZarvoPlatformLock(&id->lock);
    if (releaseIdSema)
        ZarvoPutSema(&id->sema);
    if (sync) {
        // Start and stop pirps pass a suspended device.
        while (dev->suspendCount > 0 && pirp->kind != ZARVO_PIRP_KIND_START &&
               pirp->kind != ZARVO_PIRP_KIND_STOP) {
            dev->syncWaiters++;
            ZarvoSleepCounted(id);
            dev->syncWaiters--;
        }
        dev->syncInProgress++;
    } else {
        if (dev->queueing) {
            dev->queuedCount++;
            ZarvoEnqueue(&dev->queuedPirps, &pirp->links);
            ZarvoPlatformUnlock(&id->lock);
            return;
        }
        dev->asyncInProgress++;
    }
    dev->inProgress++;
    if (dev->descriptor)
        ZarvoCountIn(&dev->inEntry);
    int32_t disabled = dev->disableCount > 0;
    ZarvoPlatformUnlock(&id->lock);

    ZarvoPirpFrame *frame = pirp->top;
    ZarvoPirpFrame *const end = pirp->frames + ZARVO_PIRP_FRAMES;
    if (frame < pirp->frames || frame >= end)
        FrameOverflow(pirp, dev);
    frame->device = dev;
    pirp->top = frame + 1;

    if (dev->descriptor) {
        // The extension needs the next frame for its own completion and
        // private area.
        if (pirp->top >= end)
            FrameOverflow(pirp, dev);
        char *privateEnd = static_cast<char *>(frame->ownPrivate) + dev->descriptor->privateSize;
        if (privateEnd > reinterpret_cast<char *>(pirp) + zarvoPirpSize)
            QvkBugCheck(DRIVER_VERIFIER_DETECTED_VIOLATION, "ZarvoDispatchX: private areas overrun the pirp",
                        (ULONG_PTR)pirp, (ULONG_PTR)dev, 0, 0);
        pirp->top->callerPrivate = frame->ownPrivate;
        pirp->top->ownPrivate = privateEnd;

        if (!disabled && !GroupBlocks(dev, pirp) && dev->dispatch) {
            dev->dispatch(dev, pirp);
        } else {
            ZarvoLogMessage(ZX_LOG_DEBUG, "Dispatch: reject inferior or disabled io.");
            FailPirp(pirp, OXS_STATUS_FAILED);
            if (!sync)
                ZarvoIodone(pirp);
        }
        ZarvoCountOut(id, &dev->inEntry);
        if (!sync)
            return;
    } else if (!disabled || pirp->kind == ZARVO_PIRP_KIND_START || pirp->kind == ZARVO_PIRP_KIND_STOP) {
        if (!sync && IsIoStatePirp(pirp)) {
            // A top dispatch on the entry device state is still running: it
            // sends this pirp once its own dispatch has unwound.
            ZarvoDevState *entry = EntryState(pirp);
            if (entry) {
                ZarvoPlatformLock(&entry->lock);
                if (entry->topDispatchers > 0) {
                    pirp->bottomIdState = id;
                    pirp->next = entry->deferredBottom;
                    entry->deferredBottom = pirp;
                    ZarvoPlatformUnlock(&entry->lock);
                    return;
                }
                ZarvoPlatformUnlock(&entry->lock);
            }
        }
        ZarvoBottomDispatchX(id, pirp);
        if (!sync)
            return;
    } else {
        FailPirp(pirp, OXS_STATUS_FAILED);
        if (!sync) {
            ZarvoIodone(pirp);
            return;
        }
    }

    // A synchronous pirp has finished: take it back out of the device.
    pirp->top = frame;
    ZarvoPlatformLock(&id->lock);
    if (--dev->inProgress == 0)
        ZarvoWakeCounted(id);
    if (--dev->syncInProgress == 0) {
        ZarvoWakeCounted(id);
        if (dev->suspendCount > 0)
            dev->queueing = 1;
    }
    ZarvoPlatformUnlock(&id->lock);
}

static void DeferredDispatchCallout(void *data)
{
    auto *pirp = static_cast<Pirp *>(data);
    ZarvoDispatchX(pirp->top->device, pirp, 0);
}

int32_t ZarvoDeferredDispatch(ZarvoDev *dev, Pirp *pirp)
{
    pirp->top->device = dev;
    if (zarvoDispatchDaemon)
        ZarvoEnqueueForDaemonX(zarvoDispatchDaemon, pirp, DeferredDispatchCallout, &pirp->deferEntry, 0, 0);
    else
        ZarvoDispatchX(dev, pirp, 0);
    return 0;
}

// ---- bottom --------------------------------------------------------------------------

static void CompleteFromBottom(Pirp *pirp, IRP *request, ZarvoDevState *ds);

// The one place where a pirp with no path below is failed: its exit device
// state is missing (the id it reached has no user device mapped at bottom).
// The platform's hook, or the core in its place, marks the failure; an
// asynchronous pirp is then completed as one that came back from the bottom,
// so an io-state pirp that entered no device (a column without devices)
// still reaches ZarvoTopPirpDone and its request is completed.
static void OrphanPirp(Pirp *pirp)
{
    if (!pirp)
        return;
    if (zarvoPlatformHooks.orphanPirp) {
        zarvoPlatformHooks.orphanPirp(pirp);
    } else if (pirp->kind == ZARVO_PIRP_KIND_REQUEST) {
        if (pirp->request)
            ZarvoPlatformFailRequest(pirp->request, OXS_STATUS_NOT_FOUND);
        else
            pirp->failed = 1;
    } else {
        pirp->failed = ZarvoPirpKindIsBaseControl(pirp->kind) ? 0 : 1;
    }
    if (!PirpIsSync(pirp))
        CompleteFromBottom(pirp, pirp->request, nullptr);
}

// Hands a request to the platform below the exit device state. Without a
// bottom hook there is nothing below: the request fails, and an asynchronous
// one is finished here.
static void PlatformBottom(ZarvoDevState *ds, Pirp *pirp, IRP *request, int sync)
{
    if (zarvoPlatformHooks.bottomDispatch) {
        zarvoPlatformHooks.bottomDispatch(ds, request);
        return;
    }
    ZarvoPlatformFailRequest(request, OXS_STATUS_FAILED);
    if (!sync)
        ZarvoBottomIodone(pirp, request, ds);
}

void ZarvoBottomDispatchX(OxsDeviceIdState *id, Pirp *pirp)
{
    pirp->bottomIdState = id;
    if (PirpIsSync(pirp))
        ZarvoSyncBottomDispatch(id->mappedBottom, pirp, pirp->request);
    else
        ZarvoSendBottom(id->mappedBottom, pirp, pirp->request);
}

void ZarvoSendBottom(ZarvoDevState *ds, Pirp *pirp, IRP *request)
{
    if (!ds) {
        OrphanPirp(pirp);
        return;
    }
    ZarvoPlatformLock(&ds->lock);
    if (ds->holdBottom) {
        ds->heldCount++;
        if (request) {
            if (zarvoPlatformHooks.holdEnqueue)
                zarvoPlatformHooks.holdEnqueue(ds, request);
            else
                EnqueueRequest(&ds->heldQueue, request);
        } else {
            ZarvoEnqueue(&ds->heldPirps, &pirp->links);
        }
        ZarvoPlatformUnlock(&ds->lock);
        return;
    }
    ds->bottomInFlight++;
    ZarvoPlatformUnlock(&ds->lock);
    if (request) {
        PlatformBottom(ds, pirp, request, 0);
    } else {
        pirp->failed = 0;
        ZarvoBottomIodone(pirp, nullptr, ds);
    }
}

void ZarvoSyncBottomDispatch(ZarvoDevState *ds, Pirp *pirp, IRP *request)
{
    if (!ds) {
        OrphanPirp(pirp);
        return;
    }
    ZarvoPlatformLock(&ds->lock);
    while (ds->bottomBlocked) {
        ds->bottomBlockedWaiters++;
        ZarvoSleepCounted(ds);
        ds->bottomBlockedWaiters--;
    }
    ds->syncBottomInFlight++;
    ZarvoPlatformUnlock(&ds->lock);
    if (request)
        PlatformBottom(ds, pirp, request, 1);
    else if (pirp)
        pirp->failed = 0;
    ZarvoPlatformLock(&ds->lock);
    if (--ds->syncBottomInFlight == 0)
        ZarvoWakeCounted(ds);
    ZarvoPlatformUnlock(&ds->lock);
}

static void WalkUpFromBottom(Pirp *pirp, ZarvoDevState *entry);
static bool WalkFrames(Pirp *pirp, const ZarvoDevState *ownWalk);

// The entry device state up to which a pirp back from the bottom walks its
// frames, counted in the state's completers for the walk; null when the pirp
// is finished otherwise.
static ZarvoDevState *WalkEntry(Pirp *pirp)
{
    if (!pirp || (pirp->bottomIdState && !pirp->bottomIdState->bottom) || !IsIoStatePirp(pirp))
        return nullptr;
    return EntryState(pirp);
}

void ZarvoBottomIodone(Pirp *pirp, IRP *request, ZarvoDevState *ds)
{
    if (pirp && pirp->bottomIdState && pirp->bottomIdState->mappedBottom)
        ds = pirp->bottomIdState->mappedBottom;
    if (ds) {
        ZarvoDevState *entry = WalkEntry(pirp);
        ZarvoPlatformLock(&ds->lock);
        if (--ds->bottomInFlight == 0)
            ZarvoWakeCounted(ds);
        if (entry == ds) {
            // The exit state is the entry state, as in a plain column: the
            // walk is counted in the same section.
            ds->completers++;
            ZarvoPlatformUnlock(&ds->lock);
            WalkUpFromBottom(pirp, ds);
            return;
        }
        ZarvoPlatformUnlock(&ds->lock);
    }
    CompleteFromBottom(pirp, request, ds);
}

// Completes upwards an asynchronous pirp (or pirp-less request) that has
// left the bottom: the platform finished it, or it had no path there.
static void CompleteFromBottom(Pirp *pirp, IRP *request, ZarvoDevState *ds)
{
    if (!pirp) {
        ZarvoTopIodone(request, ds);
        return;
    }
    if (pirp->bottomIdState && !pirp->bottomIdState->bottom) {
        // Sent from the top straight to the bottom: no frame to walk.
        ZarvoTopPirpDone(pirp);
        return;
    }
    ZarvoDevState *entry = WalkEntry(pirp);
    if (!entry) {
        ZarvoIodone(pirp);
        return;
    }
    ZarvoPlatformLock(&entry->lock);
    entry->completers++;
    ZarvoPlatformUnlock(&entry->lock);
    WalkUpFromBottom(pirp, entry);
}

// As TopIodone for a request finished in a walk from the bottom, with the
// state's lock held on entry and on return: the section that retires the
// request goes on to the next one or to the end of the walk.
static void RetireInWalk(ZarvoDevState *entry, Pirp *done)
{
    TopRetired retired = RetireTopLocked(entry, done);
    if (retired.destroy || retired.restart) {
        ZarvoPlatformUnlock(&entry->lock);
        FinishRetired(entry, retired);
        ZarvoPlatformLock(&entry->lock);
    }
}

// Walks an io-state pirp up its frames; the walk is counted in the entry
// state's completers. Top completions that arrive during the walk are
// deferred to the loop below, so the request completes from this frame, not
// from the top of the walk.
static void WalkUpFromBottom(Pirp *pirp, ZarvoDevState *entry)
{
    // The walk's own pirp, when it reaches the top, is finished first, as it
    // would be from the head of deferredCompletions, but without the
    // section that would park it there.
    Pirp *own = WalkFrames(pirp, entry) ? pirp : nullptr;
    // On the thread of a dispatcher that sends the requests of others, and
    // not nested in one of its calls, the request is parked for it. Both
    // words are read without the lock: finishingThread names this thread
    // only while this thread's own loop runs, which finishes what is parked
    // before it ends, and topDispatchers then changes on this thread only by
    // its nested calls; another thread's dispatcher that joins meanwhile
    // changes nothing for a request parked here.
    bool park = false;
    if (own) {
        int64_t finishing = __atomic_load_n(&entry->finishingThread, __ATOMIC_RELAXED);
        park = finishing != 0 && finishing == ZarvoCurrentThreadId() &&
               __atomic_load_n(&entry->topDispatchers, __ATOMIC_RELAXED) == 1;
        if (!park)
            CompleteTopRequest(entry, own->request);
    }
    ZarvoPlatformLock(&entry->lock);
    if (park) {
        own->next = entry->finishedTop;
        entry->finishedTop = own;
    } else if (own) {
        RetireInWalk(entry, own);
    }
    while (entry->deferredCompletions) {
        Pirp *chain = entry->deferredCompletions;
        entry->deferredCompletions = nullptr;
        while (chain) {
            Pirp *done = chain;
            chain = chain->next;
            done->next = nullptr;
            ZarvoPlatformUnlock(&entry->lock);
            CompleteTopRequest(entry, done->request);
            ZarvoPlatformLock(&entry->lock);
            RetireInWalk(entry, done);
        }
    }
    if (--entry->completers == 0)
        ZarvoWakeCounted(entry);
    ZarvoPlatformUnlock(&entry->lock);
}

// ---- completion -----------------------------------------------------------------------

// Whether the top completion of pirp, reached by a walk from the bottom that
// is counted in entry's completers, would be deferred to that walk's end:
// ZarvoTopPirpDone defers it when the pirp's top device state is entry.
static bool TopDoneDefersTo(const Pirp *pirp, const ZarvoDevState *entry)
{
    return entry && pirp->frames[0].completion == ZarvoTopPirpDone && pirp->topIdState->top &&
           pirp->topIdState->mappedTop == entry;
}

// Walks pirp up its frames. When the walk reaches the first frame and
// ZarvoTopPirpDone would defer the pirp to the walk counted in ownWalk, the
// routine is not called: true is returned, and the caller finishes the
// request as a deferred one.
static bool WalkFrames(Pirp *pirp, const ZarvoDevState *ownWalk)
{
    ZarvoPirpFrame *frame = pirp->top;
    // The id lock still held from the frame below when the next device is of
    // the same id: its leaving and the next one's entry share one section.
    OxsDeviceIdState *held = nullptr;
    while (frame > pirp->frames) {
        frame--;
        pirp->top = frame;
        ZarvoDev *dev = frame->device;
        OxsDeviceIdState *id = dev->idState;
        if (held != id) {
            if (held)
                ZarvoPlatformUnlock(&held->lock);
            ZarvoPlatformLock(&id->lock);
        }
        held = nullptr;
        if (--dev->inProgress == 0)
            ZarvoWakeCounted(id);
        if (--dev->asyncInProgress == 0)
            ZarvoWakeCounted(id);
        const bool first = frame == pirp->frames;
        if (!frame->completion && !first) {
            // Nothing runs in this frame: the next one's section goes on.
            held = id;
            continue;
        }
        if (!frame->completion || (first && TopDoneDefersTo(pirp, ownWalk))) {
            ZarvoPlatformUnlock(&id->lock);
            return frame->completion != nullptr;
        }
        dev->completing++;
        ZarvoPlatformUnlock(&id->lock);

        int32_t more = frame->completion(pirp);

        // The completing count keeps dev alive until here, even when the
        // routine finished the pirp.
        ZarvoPlatformLock(&id->lock);
        if (--dev->completing == 0)
            ZarvoWakeCounted(id);
        if (!more || first) {
            ZarvoPlatformUnlock(&id->lock);
            return false;
        }
        held = id;
    }
    return false;
}

void ZarvoIodone(Pirp *pirp)
{
    WalkFrames(pirp, nullptr);
}
