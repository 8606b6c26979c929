// Time-outs: a one-shot platform timer per armed slot, whose expiry queues
// the callout on the "qv2d" daemon.
//
// A slot goes free -> armed -> timer set -> queued (expiry) -> firing -> free,
// or armed -> free by cancel. Its id, flags and queued mark are guarded by
// zarvoLock; changes of the firing and timer-set bits wake zarvoWaitChannel,
// on which fire and cancel wait for each other.
#include "timeout.h"

#include "zarvo_log.h"

namespace
{

#define SLOT_ARMED 0x1u
#define SLOT_FIRING 0x2u
#define SLOT_TIMER_SET 0x4u

// A platform timer with its DPC. Preallocated objects rest at one reference
// (free) and are claimed by moving 1 to 2; pool objects start at one and are
// freed at zero. Arming adds the timer's own reference, dropped by the DPC or
// by a cancel that caught the timer still queued; the other one belongs to the
// slot.
struct ZarvoTimerObject {
    volatile LONG refCount;
    KTIMER timer;
    KDPC dpc;
    void (*expiry)(int64_t id);
    int64_t slotId; // the time-out id this timer serves
};

struct ZarvoTimerSlot {
    int64_t id; // 0 when free
    ZarvoTimerObject *timer;
    ZarvoTimeoutCallout callout;
    void *arg;
    uint32_t flags;  // SLOT_*
    uint32_t queued; // 1 while the fire routine is queued on "qv2d"
    ZarvoDaemonEntry entry;
};

ZarvoTimerSlot slots[ZARVO_TIMEOUT_SLOTS];
ZarvoTimerObject preallocated[ZARVO_TIMER_PREALLOCATED];

ZarvoTimerSlot *slot_of(int64_t id)
{
    return &slots[id & ZARVO_TIMEOUT_SLOT_MASK];
}

bool is_preallocated(const ZarvoTimerObject *timer)
{
    return timer >= preallocated && timer < preallocated + ZARVO_TIMER_PREALLOCATED;
}

void drop_timer_reference(ZarvoTimerObject *timer)
{
    LONG left = InterlockedDecrement(&timer->refCount);
    if (left == 0 && !is_preallocated(timer))
        ZarvoPlatformFree(timer);
}

// A timer object holding the slot's reference (count 1 above its resting
// state), or null when none can be had at DISPATCH_LEVEL.
ZarvoTimerObject *claim_timer()
{
    for (ZarvoTimerObject &timer : preallocated) {
        if (InterlockedCompareExchange(&timer.refCount, 2, 1) == 1)
            return &timer;
    }
    uint32_t flags = ZARVO_MALLOC_ZERO;
    if (KeGetCurrentIrql() < DISPATCH_LEVEL)
        flags |= ZARVO_MALLOC_WAIT;
    auto *timer =
        static_cast<ZarvoTimerObject *>(ZarvoPlatformMalloc(sizeof(ZarvoTimerObject), flags, ZARVO_TAG_L));
    if (timer != nullptr)
        timer->refCount = 1;
    return timer;
}

void release_slot_locked(ZarvoTimerSlot *slot)
{
    slot->id = 0;
    slot->flags &= ~(SLOT_ARMED | SLOT_FIRING);
}

// ZarvoTimeoutFire, on "qv2d".
void timeout_fire(void *data)
{
    int64_t id = reinterpret_cast<intptr_t>(data);
    ZarvoTimerSlot *slot = slot_of(id);
    ZarvoPlatformLock(&zarvoLock);
    slot->queued = 0;
    if ((slot->flags & SLOT_ARMED) == 0 || slot->id != id) {
        ZarvoPlatformUnlock(&zarvoLock);
        return;
    }
    slot->flags |= SLOT_FIRING;
    // The arming call may still be storing the timer.
    while ((slot->flags & SLOT_TIMER_SET) == 0)
        ZarvoSleep(&zarvoWaitChannel, &zarvoLock);
    ZarvoTimeoutCallout callout = slot->callout;
    void *arg = slot->arg;
    ZarvoTimerObject *timer = slot->timer;
    ZarvoPlatformUnlock(&zarvoLock);

    callout(arg);
    drop_timer_reference(timer);

    ZarvoPlatformLock(&zarvoLock);
    release_slot_locked(slot);
    ZarvoPlatformUnlock(&zarvoLock);
    ZarvoWakeup(&zarvoWaitChannel);
}

// Timer expiry, at DISPATCH_LEVEL: only queues the fire routine.
void ZarvoTimeoutExpired(int64_t id)
{
    ZarvoTimerSlot *slot = slot_of(id);
    ZarvoPlatformLock(&zarvoLock);
    ZarvoDaemon *daemon = zarvoTimeoutDaemon;
    bool queue = (slot->flags & SLOT_ARMED) != 0 && slot->id == id && daemon != nullptr;
    if (queue)
        slot->queued = 1;
    ZarvoPlatformUnlock(&zarvoLock);
    if (queue)
        ZarvoEnqueueForDaemonX(daemon, reinterpret_cast<void *>(intptr_t(id)), timeout_fire, &slot->entry, 0,
                               0);
}

} // namespace

void ZarvoTimeoutDpc(PKDPC dpc, PVOID timerRecord, PVOID arg1, PVOID arg2)
{
    (void)dpc;
    (void)arg1;
    (void)arg2;
    auto *timer = static_cast<ZarvoTimerObject *>(timerRecord);
    timer->expiry(timer->slotId);
    drop_timer_reference(timer);
}

int64_t zarvoTimeoutNextId;

void ZarvoTimeoutPreInit(void)
{
    for (ZarvoTimerObject &timer : preallocated)
        timer.refCount = 1;
}

int64_t ZarvoTimeout(uint64_t microseconds, ZarvoTimeoutCallout callout, void *arg)
{
    if (zarvoTimeoutDaemon == nullptr)
        return -1;

    ZarvoPlatformLock(&zarvoLock);
    int64_t id = zarvoTimeoutNextId < 0 ? 0 : zarvoTimeoutNextId;
    ZarvoTimerSlot *slot = nullptr;
    for (int tries = 0; tries < ZARVO_TIMEOUT_SLOTS; ++tries, ++id) {
        ZarvoTimerSlot *candidate = slot_of(id);
        if ((candidate->flags & (SLOT_ARMED | SLOT_FIRING)) == 0 && candidate->queued == 0) {
            slot = candidate;
            break;
        }
    }
    if (slot == nullptr) {
        ZarvoPlatformUnlock(&zarvoLock);
        return -1;
    }
    zarvoTimeoutNextId = id + 1;
    RtlZeroMemory(slot, sizeof *slot);
    slot->flags = SLOT_ARMED;
    slot->id = id;
    slot->callout = callout;
    slot->arg = arg;
    ZarvoPlatformUnlock(&zarvoLock);

    ZarvoTimerObject *timer = claim_timer();
    if (timer == nullptr) {
        // Only at DISPATCH_LEVEL with the pool exhausted: give the slot back
        // rather than hand out an id whose callout would never run.
        ZarvoPlatformLock(&zarvoLock);
        release_slot_locked(slot);
        ZarvoPlatformUnlock(&zarvoLock);
        return -1;
    }
    timer->expiry = ZarvoTimeoutExpired;
    timer->slotId = id;
    KeInitializeTimer(&timer->timer);
    KeInitializeDpc(&timer->dpc, ZarvoTimeoutDpc, timer);
    InterlockedIncrement(&timer->refCount);

    // Microseconds to relative 100 ns units, saturating.
    const uint64_t limit = uint64_t(INT64_MAX) / 10;
    LARGE_INTEGER due;
    due.QuadPart = -int64_t((microseconds > limit ? limit : microseconds) * 10);
    KeSetTimer(&timer->timer, due, &timer->dpc);

    ZarvoPlatformLock(&zarvoLock);
    slot->timer = timer;
    slot->flags |= SLOT_TIMER_SET;
    ZarvoPlatformUnlock(&zarvoLock);
    ZarvoWakeup(&zarvoWaitChannel);
    return id;
}

uint32_t ZarvoTimeoutCancel(int64_t id)
{
    if (id < 0)
        return 0xFFFFFFFFu;
    ZarvoTimerSlot *slot = slot_of(id);
    ZarvoPlatformLock(&zarvoLock);
    for (;;) {
        if ((slot->flags & SLOT_ARMED) == 0 || slot->id != id) {
            ZarvoPlatformUnlock(&zarvoLock);
            return 0xFFFFFFFFu;
        }
        if ((slot->flags & SLOT_FIRING) != 0) {
            // Report "has run" only once the callout has finished.
            while ((slot->flags & SLOT_FIRING) != 0 && slot->id == id)
                ZarvoSleep(&zarvoWaitChannel, &zarvoLock);
            ZarvoPlatformUnlock(&zarvoLock);
            return 0xFFFFFFFFu;
        }
        if ((slot->flags & SLOT_TIMER_SET) != 0)
            break;
        // The slot stays armed under this id while the arming call finishes,
        // so nobody can take it over meanwhile; state is tested again after.
        ZarvoSleep(&zarvoWaitChannel, &zarvoLock);
    }
    ZarvoTimerObject *timer = slot->timer;
    release_slot_locked(slot); // a queued fire now does nothing
    ZarvoPlatformUnlock(&zarvoLock);

    if (KeCancelTimer(&timer->timer))
        drop_timer_reference(timer);
    drop_timer_reference(timer);
    return 0;
}
