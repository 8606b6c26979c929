// The dispatch chain: top dispatch with its io-state pirps, dispatch into one
// base device, the bottom dispatch to the platform, and completion back up.
//
// Invariants of the chain (every counter is changed only under the lock
// named; a decrement wakes that lock's channel when it has sleepers, and
// every waiter counts itself in the channel's sleepers first).
//
// Split locks. The lock of a device-id state and that of a device state are
// split into thread slots (ZarvoSplitLock): each slot has a lock of its own
// and, on its own lines, its share of the counters that every request
// changes. A request changes only the shares of its thread's slot, under
// that slot; everything else takes the whole lock, which holds every slot,
// and sums the shares (ZarvoDevCount, ZarvoDevStateCount). So the threads of
// one column write no line in common on the steady path, and the sections
// of the rest keep their meaning: a waiter that sums the shares under the
// whole lock sees no request half counted. A share alone says nothing of
// the sum (a pirp may leave on another thread than the one it entered on,
// and a share go below 0), so every decrement of a share wakes the channel
// when it has sleepers; since a sleeper is on its channel before it gives
// the whole lock up, a wake-up under one slot is not lost. What the whole
// lock writes (queueing, suspendedAtTop, holdBottom, waitQueue, sleepers)
// is read under a slot; a path that finds it set goes on under the whole
// lock. No path holds a slot while it takes another lock but a channel's.
//
// Counters of a base device (ZarvoDev, shares in ZarvoDevShare), under its
// device-id state's lock, waited for on the id state's channel:
// - inProgress: pirps dispatched into the device by ZarvoDispatchX and not
//   yet completed back through its frame (ZarvoIodone, or the return of a
//   synchronous dispatch). The stop of a device waits for 0.
// - asyncInProgress / syncInProgress: the asynchronous and the synchronous
//   ones among them. A suspended device has drained when it queues and
//   asyncInProgress is 0; the last synchronous pirp to leave a suspended
//   device starts its queueing. Synchronous pirps, and asynchronous ones at
//   a queueing device, go under the whole lock; syncInProgress has no
//   shares.
// - inEntry: calls running inside the device's extension dispatch entry
//   (devices with a descriptor only). ZarvoUnexportDevice waits for 0, so
//   no entry runs on a device that is going. Raised under the slot, in the
//   section that admits the pirp, and lowered without it (as ZarvoCountOut
//   does: the waiter counts itself in before it sums again).
// - completing: completion walks running through the device's frame, the
//   routine and its return included. ZarvoUnexportDevice waits for 0 after
//   the device was withdrawn, so no routine runs on a device that is going.
// - extOpRunning: 1 from a successful command 160 until the suspension it
//   made ends (command 162, the close of the handle it came through, the
//   device's destruction, which ends it rather than wait for a 162, or
//   shutdown); the device stays in its column while it is set.
//
// Counters of a user device (ZarvoDevState, shares and guards in
// ZarvoDevStateSlot), under its own lock, waited for on its own channel:
// - topOutstanding: top-level requests taken in by ZarvoTopDispatch and not
//   yet completed by TopIodone. Requests held by a suspension at top
//   (suspendQueue, topQueuedCount) are not counted until they are
//   dispatched again. A request is counted under its slot after it found
//   suspendedAtTop clear there; OxsSuspendIoAtTop sets it under the whole
//   lock and then waits for the sum to be 0, so either it waits for the
//   request or the request is held. The device state is not freed before
//   the sum is 0.
// - topDispatchers: ZarvoTopDispatch calls of the slot's threads past their
//   suspension check (and restarts of waitQueue, on whatever thread runs
//   them). While the slot's count is above 0, an io-state pirp of this entry
//   state started in the slot (Pirp::slot) that reaches the platform's
//   bottom device is parked on the slot's deferredBottom; the dispatcher
//   that lowers it sends the parked ones from its own shallow frame. The requests of
//   different threads pass the column at the same time, each on its own
//   thread; a thread's requests keep their order.
// - completers: bottom completions of the slot's threads walking an
//   io-state pirp of this entry state. While the slot's count is above 0,
//   ZarvoTopPirpDone on a thread of the slot parks the finished pirp on the
//   slot's deferredCompletions and that completion finishes it after its
//   walk.
// - bottomInFlight: asynchronous requests sent to the platform below this
//   exit state and not back. OxsSuspendIoAtBottom sets holdBottom under the
//   whole lock and waits for the sum to be 0.
// - The io-state pirp cache: each slot keeps its idle pirps (cached) within
//   the places it holds of the state's cacheLimit; the places no slot holds
//   are freePlaces. A slot that finds none idle takes, now and then, the
//   idle pirp of another slot whose threads are not in the chain, and that
//   pirp's place becomes free; else it allocates one. A slot with no room
//   for a finished pirp takes a free place or frees the pirp. So the slots
//   together never keep more than cacheLimit idle pirps, and the pirps of
//   threads that have gone serve those that send.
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
#include "requester.h"
#include "suspend.h"
#include "zarvo_log.h"

// ---- small helpers -----------------------------------------------------------------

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

// ---- a caller's waits ----------------------------------------------------------------

// A wait of a caller's synchronous pirp (Pirp::forCaller) behind a
// suspension: registered with the calling thread's requester frame, so that
// it ends when the caller goes, and, while it waits, with the cancel of the
// pirp's request when that frame names it. `begun` says whether the
// registration runs; OxsCallerWaitGone(&wait) whether the caller has gone.
struct CallerHold {
    OxsCallerWait wait;
    IRP *armed; // the request whose cancel reaches the frame, or null
    int32_t begun;
};

void ZarvoWakeIdWaiters(void *argument)
{
    auto *id = static_cast<OxsDeviceIdState *>(argument);
    ZarvoPlatformLock(&id->lock);
    ZarvoWakeCounted(id);
    ZarvoPlatformUnlock(&id->lock);
}

// Wakes the waiters of a device state's channel.
static void WakeStateWaiters(void *argument)
{
    auto *ds = static_cast<ZarvoDevState *>(argument);
    ZarvoPlatformLock(&ds->lock);
    ZarvoWakeCounted(ds);
    ZarvoPlatformUnlock(&ds->lock);
}

// Begins the hold of a wait for `request` (or none). wake(argument) makes
// the waiter look at the hold once its caller has gone. PASSIVE_LEVEL, no
// lock held.
static void CallerHoldBegin(CallerHold *hold, IRP *request, void (*wake)(void *), void *argument)
{
    hold->begun = 1;
    hold->armed = nullptr;
    if (!OxsCallerWaitBegin(&hold->wait, wake, argument))
        return;
    OxsRequesterFrame *frame = hold->wait.frame;
    if (request && frame && frame->request == request && zarvoPlatformHooks.armRequestCancel &&
        zarvoPlatformHooks.disarmRequestCancel) {
        zarvoPlatformHooks.armRequestCancel(request);
        hold->armed = request;
    }
}

// Ends a hold that was begun; gaveUp: the wait ended for the caller's going.
// PASSIVE_LEVEL, no lock held.
static void CallerHoldEnd(CallerHold *hold, int32_t gaveUp)
{
    if (!hold->begun)
        return;
    if (hold->armed)
        zarvoPlatformHooks.disarmRequestCancel(hold->armed, hold->wait.frame);
    OxsCallerWaitEnd(&hold->wait, gaveUp);
    hold->begun = 0;
}

static int32_t CallerGone(const CallerHold *hold)
{
    return hold->begun && OxsCallerWaitGone(&hold->wait);
}

// The section a path of the chain holds on a device state: the slot of its
// thread on the steady path, the whole lock where a step needs more.
struct DsHold {
    ZarvoDevState *ds;
    int32_t slot;
    bool whole;
};

static inline void Hold(DsHold *hold)
{
    if (hold->whole)
        ZarvoPlatformLock(&hold->ds->lock);
    else
        ZarvoSlotLock(&hold->ds->lock, hold->slot);
}

static inline void Release(DsHold *hold)
{
    if (hold->whole)
        ZarvoPlatformUnlock(&hold->ds->lock);
    else
        ZarvoSlotUnlock(&hold->ds->lock, hold->slot);
}

// Takes the thread's slot; when `flag`, which is set and cleared under the
// whole lock only, is found set there, takes the whole lock in its place and
// looks again. Returns the flag as the section now held sees it.
static bool HoldForFlag(DsHold *hold, const int32_t *flag)
{
    Hold(hold);
    if (!*flag)
        return false;
    Release(hold);
    hold->whole = true;
    Hold(hold);
    return *flag != 0;
}

static inline ZarvoDevStateSlot *SlotOf(const DsHold *hold)
{
    return ZarvoDevStateSlotOf(hold->ds, hold->slot);
}

// ---- io-state pirps and the cache ---------------------------------------------------

// Makes a new io-state pirp for the top id; null when pool is short and wait
// is 0.
static Pirp *NewIoStatePirp(OxsDeviceIdState *id, int32_t wait)
{
    Pirp *pirp = ZarvoCreatePirp(id, wait);
    if (pirp)
        pirp->frames[0].completion = ZarvoTopPirpDone;
    return pirp;
}

// A cached io-state pirp made new again for the top id, started by a
// thread of slot `self`.
static void RenewIoStatePirp(Pirp *pirp, OxsDeviceIdState *id, int32_t self)
{
    memset(static_cast<void *>(pirp), 0, zarvoPirpSize);
    ZarvoInitPirp(pirp, id);
    pirp->slot = self;
    pirp->frames[0].completion = ZarvoTopPirpDone;
}

// `cached`, `topDispatchers` and `completers` are looked at by threads of
// other slots without the slot's lock (TakeFromOtherSlot); they are written
// under it.
static inline void SetCached(ZarvoDevStateSlot *slot, int32_t cached)
{
    __atomic_store_n(&slot->cached, cached, __ATOMIC_RELAXED);
}

static inline void Bump(int32_t *counter, int32_t by)
{
    __atomic_store_n(counter, *counter + by, __ATOMIC_RELAXED);
}

// Whether the slot's threads are inside the chain of this state now.
static inline bool SlotBusy(ZarvoDevStateSlot *slot)
{
    return __atomic_load_n(&slot->topDispatchers, __ATOMIC_RELAXED) > 0 ||
           __atomic_load_n(&slot->completers, __ATOMIC_RELAXED) > 0;
}

// Takes an idle pirp off the slot's cache, or null; the slot's section (or
// the whole lock) is held. The slot keeps the place.
static Pirp *TakeCached(ZarvoDevStateSlot *slot)
{
    Pirp *pirp = slot->pirpCache;
    if (!pirp)
        return nullptr;
    slot->pirpCache = pirp->next;
    SetCached(slot, slot->cached - 1);
    return pirp;
}

// Takes an idle pirp of another slot, its place freed with it: the idle
// pirps of threads that have gone, or that do not send now, serve those that
// do. The section of `from` (or the whole lock) is held.
static Pirp *TakeFromSlot(ZarvoDevState *ds, ZarvoDevStateSlot *from)
{
    Pirp *pirp = TakeCached(from);
    if (pirp) {
        from->places--;
        __atomic_add_fetch(&ds->freePlaces, 1, __ATOMIC_RELAXED);
    }
    return pirp;
}

// Without any lock: an idle pirp of another slot than `self` whose threads
// are not in the chain now, made new for the top id, or null when there is
// none. The pirps of slots that send go on serving them: taking those would
// only send each thread after the pirp of another, and their lines with it.
static Pirp *TakeFromOtherSlot(ZarvoDevState *ds, int32_t self, OxsDeviceIdState *id)
{
    for (int32_t i = 1; i < ZARVO_LOCK_SLOTS; i++) {
        int32_t other = (self + i) % ZARVO_LOCK_SLOTS;
        ZarvoDevStateSlot *slot = ZarvoDevStateSlotOf(ds, other);
        if (__atomic_load_n(&slot->cached, __ATOMIC_RELAXED) == 0 || SlotBusy(slot))
            continue;
        ZarvoSlotLock(&ds->lock, other);
        Pirp *pirp = SlotBusy(slot) ? nullptr : TakeFromSlot(ds, slot);
        ZarvoSlotUnlock(&ds->lock, other);
        if (pirp) {
            RenewIoStatePirp(pirp, id, self);
            return pirp;
        }
    }
    return nullptr;
}

// With the whole lock held: an idle pirp of any slot, the caller's first,
// made new, or a newly allocated one (not waiting).
static Pirp *TakeIoStatePirpLocked(DsHold *hold)
{
    ZarvoDevState *ds = hold->ds;
    Pirp *pirp = TakeCached(SlotOf(hold));
    for (int32_t i = 0; !pirp && i < ZARVO_LOCK_SLOTS; i++)
        pirp = TakeFromSlot(ds, ZarvoDevStateSlotOf(ds, i));
    if (!pirp)
        return NewIoStatePirp(ds->topIdState, 0);
    RenewIoStatePirp(pirp, ds->topIdState, hold->slot);
    return pirp;
}

// Takes one of the free places; a slot's section (or the whole lock) is held.
static bool TakeFreePlace(ZarvoDevState *ds)
{
    int32_t free = __atomic_load_n(&ds->freePlaces, __ATOMIC_RELAXED);
    while (free > 0)
        if (__atomic_compare_exchange_n(&ds->freePlaces, &free, free - 1, true, __ATOMIC_RELAXED,
                                        __ATOMIC_RELAXED))
            return true;
    return false;
}

// Keeps a finished request's io-state pirp in the slot's cache when the slot
// has a place for it or gets a free one; false when the pirp is to be freed.
// The slot's section (or the whole lock) is held.
static bool CachePirp(ZarvoDevState *ds, ZarvoDevStateSlot *slot, Pirp *pirp)
{
    if (slot->cached == slot->places) {
        if (!TakeFreePlace(ds))
            return false;
        slot->places++;
    }
    pirp->next = slot->pirpCache;
    slot->pirpCache = pirp;
    SetCached(slot, slot->cached + 1);
    return true;
}

int32_t ZarvoIoStateCached(ZarvoDevState *ds)
{
    ZarvoPlatformLock(&ds->lock);
    int32_t cached = ZarvoDevStateCount(ds, &ZarvoDevStateSlot::cached);
    ZarvoPlatformUnlock(&ds->lock);
    return cached;
}

void ZarvoCreatePirpCache(ZarvoDevState *ds)
{
    ZarvoPlatformLock(&ds->lock);
    bool filled = ZarvoDevStateCount(ds, &ZarvoDevStateSlot::cached) > 0;
    OxsDeviceIdState *id = ds->topIdState;
    ZarvoPlatformUnlock(&ds->lock);
    if (filled)
        return;
    Pirp *pirp = NewIoStatePirp(id, 1);
    DsHold hold{ds, ZarvoCurrentSlot(), true};
    Hold(&hold);
    if (ZarvoDevStateCount(ds, &ZarvoDevStateSlot::cached) > 0) {
        Release(&hold);
        ZarvoDestroyPirp(pirp);
        return;
    }
    // No slot has an idle pirp: the places they hold are all free again.
    for (int32_t i = 0; i < ZARVO_LOCK_SLOTS; i++)
        ZarvoDevStateSlotOf(ds, i)->places = 0;
    ds->cacheLimit = ZARVO_IO_STATE_CACHE_LIMIT;
    ds->freePlaces = ZARVO_IO_STATE_CACHE_LIMIT;
    CachePirp(ds, SlotOf(&hold), pirp);
    Release(&hold);
}

void ZarvoDestroyPirpCache(ZarvoDevState *ds)
{
    ZarvoPlatformLock(&ds->lock);
    ds->cacheLimit = 0;
    ds->freePlaces = 0;
    Pirp *chain = nullptr;
    for (int32_t i = 0; i < ZARVO_LOCK_SLOTS; i++) {
        ZarvoDevStateSlot *slot = ZarvoDevStateSlotOf(ds, i);
        while (Pirp *pirp = TakeCached(slot)) {
            pirp->next = chain;
            chain = pirp;
        }
        slot->places = 0;
    }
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
        DsHold hold{ds, ZarvoCurrentSlot(), false};
        Hold(&hold);
        bool cached = CachePirp(ds, SlotOf(&hold), pirp);
        Release(&hold);
        if (!cached)
            ZarvoDestroyPirp(pirp);
        ZarvoSendBottom(ds, nullptr, request);
        return;
    }
    if (!SendIntoColumn(id, pirp))
        TopIodone(request, ds, pirp);
}

// Sends the pirps that reached the bottom while the dispatchers of the held
// slot ran, from the caller's shallow frame, latest first. The section is
// held on entry and on return.
static void SendDeferredBottom(DsHold *hold)
{
    ZarvoDevState *ds = hold->ds;
    ZarvoDevStateSlot *slot = SlotOf(hold);
    while (slot->deferredBottom) {
        Pirp *chain = slot->deferredBottom;
        slot->deferredBottom = nullptr;
        // A lone request whose exit is this state, as a plain column's is,
        // is counted in flight in the section that took it.
        Pirp *counted = nullptr;
        if (!chain->next && !PirpIsSync(chain) && chain->request && !ds->holdBottom && chain->bottomIdState &&
            chain->bottomIdState->mappedBottom == ds) {
            slot->bottomInFlight++;
            counted = chain;
            chain = nullptr;
        }
        Release(hold);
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
        Hold(hold);
    }
}

// Ends a top dispatcher of the calling thread's slot: sends what reached the
// bottom meanwhile, then counts it out. No lock is held.
static void LeaveTopDispatch(ZarvoDevState *ds, int32_t self)
{
    DsHold hold{ds, self, false};
    Hold(&hold);
    SendDeferredBottom(&hold);
    Bump(&SlotOf(&hold)->topDispatchers, -1);
    ZarvoWakeCounted(ds);
    Release(&hold);
}

void ZarvoTopDispatch(ZarvoDevState *ds, IRP *request)
{
    DsHold hold{ds, ZarvoCurrentSlot(), false};
    // Held under the whole lock, in which suspensions begin and end.
    if (HoldForFlag(&hold, &ds->suspendedAtTop)) {
        ZarvoHoldTopRequest(ds, request); // gives the lock up
        return;
    }
    ZarvoDevStateSlot *slot = SlotOf(&hold);
    slot->topOutstanding++;
    OxsDeviceIdState *id = ds->topIdState;
    if (!id) {
        Release(&hold);
        ZarvoLogMessage(ZX_LOG_DEBUG, "TOP_DISPATCH: DISPATCH_PIRPLESS_IO");
        ZarvoPlatformSetRequestPirp(request, nullptr);
        ZarvoSendBottom(ds, nullptr, request);
        return;
    }
    Bump(&slot->topDispatchers, 1);
    Pirp *pirp = TakeCached(slot);
    // A slot without a place looks at the others only now and then: the
    // lines it reads are those their threads write.
    bool look = !pirp && (slot->misses++ % 16) == 0;
    Release(&hold);
    if (pirp)
        RenewIoStatePirp(pirp, id, hold.slot);
    else if (!look || !(pirp = TakeFromOtherSlot(ds, hold.slot, id)))
        pirp = NewIoStatePirp(id, 0);
    if (pirp) {
        StartRequest(ds, pirp, request);
    } else {
        // Short of pool: the request waits, behind those that already do,
        // for a pirp that ZarvoStart finds now or a completion leaves.
        hold.whole = true;
        Hold(&hold);
        ZarvoPlatformIoEnqueue(ds, request);
        ZarvoStart(ds);
        Release(&hold);
    }
    LeaveTopDispatch(ds, hold.slot);
}

void ZarvoStart(ZarvoDevState *ds)
{
    DsHold hold{ds, ZarvoCurrentSlot(), true};
    while (!IsListEmpty(&ds->waitQueue)) {
        Pirp *pirp = TakeIoStatePirpLocked(&hold);
        if (!pirp)
            break; // the rest waits for the next completion
        if (ZarvoPlatformLogOn(PLATFORM_LOG_QUEUE_EVENTS))
            ZarvoLogMessage(ZX_LOG_DEBUG, "ZarvoPlatformIoDequeue (): DevState(0x%x)",
                            (unsigned)(uintptr_t)ds);
        IRP *request = DequeueRequest(&ds->waitQueue);
        Release(&hold);
        StartRequest(ds, pirp, request);
        Hold(&hold);
        // Each request reaches the bottom before the next one starts, so
        // they keep their order there.
        SendDeferredBottom(&hold);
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
    const int32_t self = ZarvoCurrentSlot();
    ZarvoPlatformLock(&ds->lock);
    Bump(&ZarvoDevStateSlotOf(ds, self)->topDispatchers, 1);
    ZarvoStart(ds);
    ds->restartQueued = 0;
    ZarvoWakeCounted(ds);
    ZarvoPlatformUnlock(&ds->lock);
    LeaveTopDispatch(ds, self);
}

// What is left to do, outside the device state's lock, of a top-level
// request retired under it.
struct TopRetired {
    Pirp *destroy; // the io-state pirp for which the cache had no place
    bool restart;  // requests wait for a pirp: start them
};

// Recycles the request's io-state pirp and counts the request out, in the
// held section. A share's count says nothing of the sum, so the channel is
// woken whenever it has sleepers. Whether waiting requests are started is
// decided under the whole lock (FinishRetired): waitQueue is only looked at
// here.
static TopRetired RetireTop(DsHold *hold, Pirp *pirp)
{
    TopRetired retired{nullptr, false};
    ZarvoDevStateSlot *slot = SlotOf(hold);
    if (pirp && !CachePirp(hold->ds, slot, pirp))
        retired.destroy = pirp;
    slot->topOutstanding--;
    ZarvoWakeCounted(hold->ds);
    retired.restart = !IsListEmpty(&hold->ds->waitQueue);
    return retired;
}

static void FinishRetired(ZarvoDevState *ds, TopRetired retired)
{
    if (retired.destroy)
        ZarvoDestroyPirp(retired.destroy);
    if (!retired.restart)
        return;
    ZarvoPlatformLock(&ds->lock);
    bool restart = !IsListEmpty(&ds->waitQueue) && !ds->restartQueued;
    if (restart)
        ds->restartQueued = 1;
    ZarvoPlatformUnlock(&ds->lock);
    if (!restart)
        return;
    if (zarvoDispatchDaemon)
        ZarvoEnqueueForDaemonX(zarvoDispatchDaemon, ds, DeferredStartCallout, &ds->restartEntry, 0, 0);
    else
        ZarvoDeferredStart(ds);
}

static void CompleteTopRequest(ZarvoDevState *ds, IRP *request)
{
    if (zarvoPlatformHooks.completeTopRequest)
        zarvoPlatformHooks.completeTopRequest(ds, request);
}

// Finishes a top-level request: hands it back to the platform, recycles its
// io-state pirp and restarts requests waiting for one.
static void TopIodone(IRP *request, ZarvoDevState *ds, Pirp *pirp)
{
    CompleteTopRequest(ds, request);
    DsHold hold{ds, ZarvoCurrentSlot(), false};
    Hold(&hold);
    TopRetired retired = RetireTop(&hold, pirp);
    Release(&hold);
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
        DsHold hold{ds, ZarvoCurrentSlot(), false};
        Hold(&hold);
        ZarvoDevStateSlot *slot = SlotOf(&hold);
        if (slot->completers > 0) {
            // A bottom completion is running on this thread's slot: it
            // finishes the request once its walk has unwound.
            pirp->next = slot->deferredCompletions;
            slot->deferredCompletions = pirp;
            Release(&hold);
            return 0;
        }
        Release(&hold);
    }
    TopIodone(pirp->request, ds, pirp);
    return 0;
}

// ---- synchronous top-level sections ------------------------------------------------

// ZarvoTopSyncIoStart for `request`; a caller's request waits only while
// its caller stays. 1 entered, 0 when the caller has gone.
static int32_t TopSyncIoStart(ZarvoDevState *ds, IRP *request, int32_t forCaller)
{
    CallerHold hold;
    hold.begun = 0;
    int32_t entered = 1;
    ZarvoPlatformLock(&ds->lock);
    while (ds->suspendNesting > 0) {
        ds->syncIoWaiters++;
        if (forCaller && !hold.begun) {
            ZarvoPlatformUnlock(&ds->lock);
            ZarvoLogMessage(ZX_LOG_DEBUG, "ZarvoTopSyncIoStart: caller's request 0x%x waits at suspended top",
                            (unsigned)(uintptr_t)request);
            CallerHoldBegin(&hold, request, WakeStateWaiters, ds);
            ZarvoPlatformLock(&ds->lock);
        } else if (CallerGone(&hold)) {
            entered = 0;
        } else {
            ZarvoSleepCounted(ds);
        }
        // The last waiter to leave lets a suspension that waits for it go on.
        if (--ds->syncIoWaiters == 0 && ds->topQueuedCount == 0)
            ZarvoWakeCounted(ds);
        if (!entered)
            break;
    }
    if (entered)
        ds->syncIoActive++;
    ZarvoPlatformUnlock(&ds->lock);
    CallerHoldEnd(&hold, !entered);
    return entered;
}

void ZarvoTopSyncIoStart(ZarvoDevState *ds)
{
    TopSyncIoStart(ds, nullptr, 0);
}

void ZarvoTopSyncIoFinish(ZarvoDevState *ds)
{
    ZarvoPlatformLock(&ds->lock);
    if (--ds->syncIoActive == 0)
        ZarvoWakeCounted(ds);
    ZarvoPlatformUnlock(&ds->lock);
}

void ZarvoSyncTopDispatch(ZarvoDevState *ds, IRP *request, int32_t forCaller)
{
    if (!TopSyncIoStart(ds, request, forCaller)) {
        ZarvoPlatformSetRequestPirp(request, nullptr);
        ZarvoPlatformFailRequest(request, OXS_STATUS_FAILED);
        return;
    }
    OxsDeviceIdState *id = ds->topIdState;
    if (id) {
        Pirp *pirp = ZarvoCreateSyncPirp(id);
        ZarvoPlatformSetRequestPirp(request, pirp);
        pirp->request = request;
        pirp->forCaller = forCaller;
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

// Lowers the device's count of calls inside its dispatch entry, in the
// share that raised it, without a lock (ZarvoCountOut: the waiter counts
// itself among the sleepers before it looks at the shares again).
static void LeaveEntry(ZarvoDev *dev, int32_t self)
{
    OxsDeviceIdState *id = dev->idState;
    __atomic_sub_fetch(&ZarvoDevShareOf(dev, self)->inEntry, 1, __ATOMIC_SEQ_CST);
    if (__atomic_load_n(&id->sleepers, __ATOMIC_SEQ_CST) == 0)
        return;
    ZarvoPlatformLock(&id->lock);
    ZarvoWakeup(&id->channel);
    ZarvoPlatformUnlock(&id->lock);
}

void ZarvoDispatchX(ZarvoDev *dev, Pirp *pirp, int32_t releaseIdSema)
{
    OxsDeviceIdState *id = dev->idState;
    const int sync = PirpIsSync(pirp);
    const int32_t self = static_cast<int32_t>(static_cast<uint32_t>(pirp->slot) % ZARVO_LOCK_SLOTS);
    ZarvoDevShare *share = ZarvoDevShareOf(dev, self);

    // An asynchronous pirp enters a device that does not queue in its slot;
    // the rest takes the whole lock.
    bool whole = sync || releaseIdSema;
    if (!whole) {
        ZarvoSlotLock(&id->lock, self);
        if (dev->queueing) {
            ZarvoSlotUnlock(&id->lock, self);
            whole = true;
        }
    }
    CallerHold hold;
    hold.begun = 0;
    if (whole) {
        ZarvoPlatformLock(&id->lock);
        if (releaseIdSema)
            ZarvoPutSema(&id->sema);
        if (sync) {
            // Start and stop pirps pass a suspended device. A caller's pirp
            // waits only while its caller stays: the suspension's holder
            // may be that caller, and its exit waits for this call.
            while (dev->suspendCount > 0 && pirp->kind != ZARVO_PIRP_KIND_START &&
                   pirp->kind != ZARVO_PIRP_KIND_STOP) {
                dev->syncWaiters++;
                if (pirp->forCaller && !hold.begun) {
                    ZarvoPlatformUnlock(&id->lock);
                    ZarvoLogMessage(ZX_LOG_DEBUG,
                                    "ZarvoDispatchX: caller's pirp 0x%x waits at suspended device 0x%x",
                                    (unsigned)(uintptr_t)pirp, (unsigned)(uintptr_t)dev);
                    CallerHoldBegin(&hold, pirp->request, ZarvoWakeIdWaiters, id);
                    ZarvoPlatformLock(&id->lock);
                } else if (CallerGone(&hold)) {
                    dev->syncWaiters--;
                    ZarvoPlatformUnlock(&id->lock);
                    CallerHoldEnd(&hold, 1);
                    FailPirp(pirp, OXS_STATUS_FAILED);
                    return;
                } else {
                    ZarvoSleepCounted(id);
                }
                dev->syncWaiters--;
            }
            dev->syncInProgress++;
        } else if (dev->queueing) {
            dev->queuedCount++;
            ZarvoEnqueue(&dev->queuedPirps, &pirp->links);
            ZarvoPlatformUnlock(&id->lock);
            return;
        }
    }
    if (!sync)
        share->asyncInProgress++;
    share->inProgress++;
    if (dev->descriptor)
        ZarvoCountIn(&share->inEntry);
    int32_t disabled = dev->disableCount > 0;
    if (whole)
        ZarvoPlatformUnlock(&id->lock);
    else
        ZarvoSlotUnlock(&id->lock, self);
    CallerHoldEnd(&hold, 0);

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
        LeaveEntry(dev, self);
        if (!sync)
            return;
    } else if (!disabled || pirp->kind == ZARVO_PIRP_KIND_START || pirp->kind == ZARVO_PIRP_KIND_STOP) {
        if (!sync && IsIoStatePirp(pirp)) {
            // A top dispatch on the entry device state is still running: it
            // sends this pirp once its own dispatch has unwound.
            ZarvoDevState *entry = EntryState(pirp);
            if (entry) {
                ZarvoSlotLock(&entry->lock, self);
                ZarvoDevStateSlot *slot = ZarvoDevStateSlotOf(entry, self);
                if (slot->topDispatchers > 0) {
                    pirp->bottomIdState = id;
                    pirp->next = slot->deferredBottom;
                    slot->deferredBottom = pirp;
                    ZarvoSlotUnlock(&entry->lock, self);
                    return;
                }
                ZarvoSlotUnlock(&entry->lock, self);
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
    share->inProgress--;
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
    DsHold hold{ds, ZarvoCurrentSlot(), false};
    // Held under the whole lock, in which the hold begins and ends.
    if (HoldForFlag(&hold, &ds->holdBottom)) {
        ds->heldCount++;
        if (request) {
            if (zarvoPlatformHooks.holdEnqueue)
                zarvoPlatformHooks.holdEnqueue(ds, request);
            else
                EnqueueRequest(&ds->heldQueue, request);
        } else {
            ZarvoEnqueue(&ds->heldPirps, &pirp->links);
        }
        Release(&hold);
        return;
    }
    SlotOf(&hold)->bottomInFlight++;
    Release(&hold);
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

static void WalkUpFromBottom(Pirp *pirp, ZarvoDevState *entry, int32_t self);
static bool WalkFrames(Pirp *pirp, const ZarvoDevState *ownWalk, int32_t self);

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
        DsHold hold{ds, ZarvoCurrentSlot(), false};
        Hold(&hold);
        ZarvoDevStateSlot *slot = SlotOf(&hold);
        slot->bottomInFlight--;
        ZarvoWakeCounted(ds);
        if (entry == ds) {
            // The exit state is the entry state, as in a plain column: the
            // walk is counted in the same section.
            Bump(&slot->completers, 1);
            Release(&hold);
            WalkUpFromBottom(pirp, ds, hold.slot);
            return;
        }
        Release(&hold);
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
    DsHold hold{entry, ZarvoCurrentSlot(), false};
    Hold(&hold);
    Bump(&SlotOf(&hold)->completers, 1);
    Release(&hold);
    WalkUpFromBottom(pirp, entry, hold.slot);
}

// As TopIodone for a request finished in a walk from the bottom, with the
// walk's section held on entry and on return: the section that retires the
// request goes on to the next one or to the end of the walk.
static void RetireInWalk(DsHold *hold, Pirp *done)
{
    TopRetired retired = RetireTop(hold, done);
    if (retired.destroy || retired.restart) {
        Release(hold);
        FinishRetired(hold->ds, retired);
        Hold(hold);
    }
}

// Walks an io-state pirp up its frames; the walk is counted in the
// completers of the entry state's slot `self`, the thread's. Top completions
// that arrive on the slot during the walk are deferred to the loop below, so
// the request completes from this frame, not from the top of the walk.
static void WalkUpFromBottom(Pirp *pirp, ZarvoDevState *entry, int32_t self)
{
    // The walk's own pirp, when it reaches the top, is finished first, as it
    // would be from the head of deferredCompletions, but without the
    // section that would park it there.
    Pirp *own = WalkFrames(pirp, entry, self) ? pirp : nullptr;
    if (own)
        CompleteTopRequest(entry, own->request);
    DsHold hold{entry, self, false};
    Hold(&hold);
    ZarvoDevStateSlot *slot = SlotOf(&hold);
    if (own)
        RetireInWalk(&hold, own);
    while (slot->deferredCompletions) {
        Pirp *chain = slot->deferredCompletions;
        slot->deferredCompletions = nullptr;
        while (chain) {
            Pirp *done = chain;
            chain = chain->next;
            done->next = nullptr;
            Release(&hold);
            CompleteTopRequest(entry, done->request);
            Hold(&hold);
            RetireInWalk(&hold, done);
        }
    }
    Bump(&slot->completers, -1);
    ZarvoWakeCounted(entry);
    Release(&hold);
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

// Walks pirp up its frames, in the shares of the calling thread's slot
// `self`. When the walk reaches the first frame and
// ZarvoTopPirpDone would defer the pirp to the walk counted in ownWalk, the
// routine is not called: true is returned, and the caller finishes the
// request as a deferred one.
static bool WalkFrames(Pirp *pirp, const ZarvoDevState *ownWalk, int32_t self)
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
                ZarvoSlotUnlock(&held->lock, self);
            ZarvoSlotLock(&id->lock, self);
        }
        held = nullptr;
        ZarvoDevShare *share = ZarvoDevShareOf(dev, self);
        share->inProgress--;
        share->asyncInProgress--;
        ZarvoWakeCounted(id);
        const bool first = frame == pirp->frames;
        if (!frame->completion && !first) {
            // Nothing runs in this frame: the next one's section goes on.
            held = id;
            continue;
        }
        if (!frame->completion || (first && TopDoneDefersTo(pirp, ownWalk))) {
            ZarvoSlotUnlock(&id->lock, self);
            return frame->completion != nullptr;
        }
        share->completing++;
        ZarvoSlotUnlock(&id->lock, self);

        int32_t more = frame->completion(pirp);

        // The completing count keeps dev alive until here, even when the
        // routine finished the pirp.
        ZarvoSlotLock(&id->lock, self);
        share->completing--;
        ZarvoWakeCounted(id);
        if (!more || first) {
            ZarvoSlotUnlock(&id->lock, self);
            return false;
        }
        held = id;
    }
    return false;
}

void ZarvoIodone(Pirp *pirp)
{
    WalkFrames(pirp, nullptr, ZarvoCurrentSlot());
}
