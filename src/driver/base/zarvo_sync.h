// Locking, waiting and allocation of the base driver's portable core.
//
// Every primitive is a plain record embedded in its owner and initialised in
// place by its initialise routine; none allocates at initialisation. The
// extension drivers that link against the base driver use the same routines.
//
// Lock order: a semaphore's (or reader/writer semaphore's) lock is taken before
// its channel's queue lock, never the reverse; the queue lock is held only for
// list operations.
#pragma once

#include <cstddef>
#include <cstdint>

#include "nt/kernel.h"

#include "cirlist.h"

// Lock classes, kept for diagnosis only.
#define ZARVO_LOCK_CLASS_GLOBAL 7  // zarvoLock, device tree, device groups, events
#define ZARVO_LOCK_CLASS_OBJECT 9  // log modules, semaphores, daemons, device states
#define ZARVO_LOCK_CLASS_RWSEMA 10 // inside a reader/writer semaphore

#define ZARVO_LOCK_NAME_LEN 32

// The lock of one thread slot of a split lock (ZarvoSplitLock): the first
// member of the slot's own lines.
struct ZarvoLockSlot {
    KSPIN_LOCK spinLock;
    KIRQL savedIrql; // level of the slot's holder before it took it
};

// A split lock has ZARVO_LOCK_SLOTS slots, ZARVO_SLOT_STRIDE bytes apart: two
// cache lines each, since processors fetch lines in aligned pairs, and a slot
// that shared a pair with its neighbour would take the neighbour's line with
// its own. The record that owns the lock keeps ZARVO_SLOT_AREA bytes of room
// for the slots, of which ZarvoSlotArea gives the aligned part.
#define ZARVO_LOCK_SLOTS 16
#define ZARVO_SLOT_STRIDE 128
#define ZARVO_SLOT_AREA ((ZARVO_LOCK_SLOTS + 1) * ZARVO_SLOT_STRIDE)

inline unsigned char *ZarvoSlotArea(unsigned char *room)
{
    return reinterpret_cast<unsigned char *>((reinterpret_cast<uintptr_t>(room) + ZARVO_SLOT_STRIDE - 1) &
                                             ~static_cast<uintptr_t>(ZARVO_SLOT_STRIDE - 1));
}

struct ZarvoSpinLock {
    KSPIN_LOCK spinLock;
    // Level of the holder before it took the lock: written by every acquire,
    // restored by the matching release.
    KIRQL savedIrql;
    // -1 after initialisation, 0 after release of the record; diagnosis only.
    int64_t owner;
    // Not terminated when the name fills all 32 characters.
    char name[ZARVO_LOCK_NAME_LEN];
    int32_t lockClass;
    // A split lock's slots, null for a plain lock: ZarvoPlatformLock takes
    // the lock itself and then every slot, so that a holder of the whole
    // lock excludes the holders of single slots.
    unsigned char *slots;
};

// Wait channel. The waiter records live on the sleepers' stacks, oldest first.
// The channel keeps no count of its sleepers; owners that need one keep a
// counter beside it.
struct ZarvoCondVar {
    KSPIN_LOCK queueLock; // in-stack queued; guards `waiters`
    LIST_ENTRY waiters;
};

// Wait node of a thread inside a blocking ZarvoGetSema.
struct ZarvoSemaWaitNode {
    ZarvoLe links;
};

#define ZARVO_SEMA_EMBEDDED_IN_USE 0x1u

// Counting semaphore; with an initial count of 1 it serves as a sleeping mutex
// whose holder is recorded.
struct ZarvoSema {
    ZarvoSpinLock lock; // class 9, "Sema-<name>"
    ZarvoCondVar channel;
    // Holder when initialCount is 1; -1 when free and for counting semaphores.
    int64_t ownerThread;
    ZarvoLe *waitList; // wait nodes of threads inside a blocking get
    // Used by the first waiter, so that one waiter needs no allocation.
    ZarvoSemaWaitNode embeddedNode;
    int32_t count;
    int32_t initialCount;
    uint32_t flags; // ZARVO_SEMA_EMBEDDED_IN_USE
};

#define ZARVO_RWSEMA_READ 1
#define ZARVO_RWSEMA_WRITE 2

// Reader/writer semaphore with writer preference: a waiting writer keeps new
// readers out. All counters are guarded by `lock`.
struct ZarvoRWSema {
    ZarvoCondVar writerChannel;
    ZarvoCondVar readerChannel;
    int32_t writersWaiting;
    int32_t readersWaiting;
    int32_t activeReaders;
    int32_t writerActive;
    ZarvoSpinLock lock;   // class 10
    int64_t writerThread; // holding writer, -1 when none
};

// Event counter. It has no lock of its own: every caller of ZarvoAdvancEcByN
// and ZarvoAwaitEvents on one counter holds the same ZarvoSpinLock, chosen by
// the counter's user.
struct ZarvoEc {
    uint32_t value;   // wraps modulo 2^32
    ZarvoLe *waiters; // wait slots of threads inside ZarvoAwaitEvents
};

// A time-out element of ZarvoAwaitEvents has this in place of a counter.
#define ZARVO_EC_TIMEOUT ((ZarvoEc *)~(uintptr_t)0)

struct ZarvoEcWait {
    ZarvoEc *ec;    // the counter, or ZARVO_EC_TIMEOUT
    uint32_t value; // awaited counter value; for a time-out, microseconds
};

// Allocation flags of ZarvoPlatformMalloc.
#define ZARVO_MALLOC_WAIT 0x1u  // retry every second until it succeeds
#define ZARVO_MALLOC_ZERO 0x2u  // zero the block
#define ZARVO_MALLOC_PAGED 0x4u // paged pool instead of the driver's non-paged type

// Tag indices: the pool tag is "Oxa" plus 'A' + index ('z' from 58 on).
#define ZARVO_TAG_A 0  // "OxaA": the core's own records
#define ZARVO_TAG_L 11 // "OxaL": lists, daemon entries, log modules
#define ZARVO_TAG_N 13 // "OxaN": notified log records

// The core's global lock (class 7, "ZarvoLock") and the global wait channel on
// which registration, initialisation, shutdown, time-out fire and cancel wait
// for each other. Storage lives here; the core's first-time initialisation
// initialises both before anything else uses them.
extern ZarvoSpinLock zarvoLock;
extern ZarvoCondVar zarvoWaitChannel;

// Pool type of every non-paged allocation (NonPagedPool, or NonPagedPoolNx
// where the platform offers it); chosen once at driver start.
extern POOL_TYPE zarvoPoolType;

// Identity of the current thread, as recorded by semaphores and reader/writer
// semaphores. The platform may replace the hook; the default returns the
// current thread object at or below DISPATCH_LEVEL and -1 above it.
typedef int64_t (*ZarvoThreadIdFn)(void);
extern ZarvoThreadIdFn zarvoThreadIdHook;
int64_t ZarvoDefaultThreadId(void);
int64_t ZarvoCurrentThreadId(void);

// Spin lock.
void ZarvoInitializeLock(ZarvoSpinLock *lock, const char *name, int32_t lockClass);
int ZarvoFreeLock(ZarvoSpinLock *lock);
KIRQL ZarvoPlatformLock(ZarvoSpinLock *lock);
void ZarvoPlatformUnlock(ZarvoSpinLock *lock);

// Split locks. A record whose lock guards counters that every request
// changes splits it into thread slots, each on lines of its own with its
// own share of those counters: the steady path takes only the slot of its
// thread (ZarvoSlotLock), every other user the whole lock, slots included,
// so its sections keep their meaning. What is written under the whole lock
// may be read under one slot. A sleeper counts itself and looks at the
// shares under the whole lock and is on its channel before it gives the
// lock up (ZarvoSleep), so one that lowers a share under its slot and finds
// sleepers may wake the channel there. `area` is ZarvoSlotArea of the
// record's room; the lock is initialised and not held.
void ZarvoSplitLock(ZarvoSpinLock *lock, unsigned char *area);
// The slot of the calling thread: the same for all its calls, and, for
// threads started one after the other, a different one for each of up to
// ZARVO_LOCK_SLOTS of them.
int32_t ZarvoCurrentSlot(void);
// Takes or gives back one slot of a split lock; of a plain lock the lock
// itself.
inline ZarvoLockSlot *ZarvoLockSlotOf(ZarvoSpinLock *lock, int32_t slot)
{
    return reinterpret_cast<ZarvoLockSlot *>(lock->slots + slot * ZARVO_SLOT_STRIDE);
}

inline void ZarvoSlotLock(ZarvoSpinLock *lock, int32_t slot)
{
    if (!lock->slots) {
        ZarvoPlatformLock(lock);
        return;
    }
    ZarvoLockSlot *held = ZarvoLockSlotOf(lock, slot);
    KIRQL old;
    KeAcquireSpinLock(&held->spinLock, &old);
    held->savedIrql = old;
}

inline void ZarvoSlotUnlock(ZarvoSpinLock *lock, int32_t slot)
{
    if (!lock->slots) {
        ZarvoPlatformUnlock(lock);
        return;
    }
    ZarvoLockSlot *held = ZarvoLockSlotOf(lock, slot);
    KeReleaseSpinLock(&held->spinLock, held->savedIrql);
}

// Wait channel. ZarvoSleep is called below DISPATCH_LEVEL with `lock` held (or
// null); the lock is released while sleeping and held again on return. A
// wake-up between the caller's test and its sleep is not lost.
void ZarvoInitializeCondVar(ZarvoCondVar *cv);
void ZarvoFreeCondVar(ZarvoCondVar *cv);
void ZarvoSleep(ZarvoCondVar *cv, ZarvoSpinLock *lock);
// Wakes every sleeper, oldest first. Up to DISPATCH_LEVEL.
void ZarvoWakeup(ZarvoCondVar *cv);
// Wakes the longest sleeper only. Up to DISPATCH_LEVEL.
void ZarvoWakeupOneFunc(ZarvoCondVar *cv);

// Sleep and wake-up of an owner record that counts its sleepers beside its
// channel (a device state, a device-id state, a device group): the members
// `lock` (ZarvoSpinLock), `channel` (ZarvoCondVar) and `sleepers` (int32_t,
// guarded by `lock`). The count lets a waker skip the channel when nobody
// sleeps; since every sleeper counts itself before it sleeps and under the
// lock, a waker that holds the lock loses no wake-up. ZarvoSleepCounted is
// called as ZarvoSleep, with the owner's lock held.
template <typename Owner> inline void ZarvoSleepCounted(Owner *owner)
{
    owner->sleepers++;
    ZarvoSleep(&owner->channel, &owner->lock);
    owner->sleepers--;
}

template <typename Owner> inline void ZarvoWakeCounted(Owner *owner)
{
    if (owner->sleepers)
        ZarvoWakeup(&owner->channel);
}

// A counter of an owner record that is raised under the owner's lock but
// lowered without it. The one that lowers it to 0 looks for sleepers after
// its decrement, a sleeper at the counter after counting itself in: either
// the sleeper sees 0, or the waker sees the sleeper and wakes the channel
// under the lock, which the sleeper holds until it sleeps. The counter is
// raised with ZarvoCountIn, under the lock.
inline void ZarvoCountIn(int32_t *count)
{
    __atomic_add_fetch(count, 1, __ATOMIC_RELAXED);
}

template <typename Owner> inline void ZarvoCountOut(Owner *owner, int32_t *count)
{
    if (__atomic_sub_fetch(count, 1, __ATOMIC_SEQ_CST) != 0 ||
        __atomic_load_n(&owner->sleepers, __ATOMIC_SEQ_CST) == 0)
        return;
    ZarvoPlatformLock(&owner->lock);
    ZarvoWakeup(&owner->channel);
    ZarvoPlatformUnlock(&owner->lock);
}

// Sleeps, with the owner's lock held, until a counter lowered by
// ZarvoCountOut is 0.
template <typename Owner> inline void ZarvoSleepWhileCounted(Owner *owner, const int32_t *count)
{
    while (__atomic_load_n(count, __ATOMIC_ACQUIRE) > 0) {
        __atomic_add_fetch(&owner->sleepers, 1, __ATOMIC_SEQ_CST);
        if (__atomic_load_n(count, __ATOMIC_SEQ_CST) > 0)
            ZarvoSleep(&owner->channel, &owner->lock);
        __atomic_sub_fetch(&owner->sleepers, 1, __ATOMIC_RELAXED);
    }
}

// Semaphore.
void ZarvoInitializeSema(ZarvoSema *sema, const char *name, int32_t count);
int ZarvoFreeSema(ZarvoSema *sema);
int ZarvoGetSema(ZarvoSema *sema);    // sleeps until a unit is free; returns 1
int ZarvoTryGetSema(ZarvoSema *sema); // 1 taken, 0 none free
void ZarvoPutSema(ZarvoSema *sema);
int ZarvoOwnsSema(ZarvoSema *sema);

// Reader/writer semaphore; modes ZARVO_RWSEMA_READ and ZARVO_RWSEMA_WRITE, any
// other mode does nothing.
void ZarvoRWSemaInit(ZarvoRWSema *rw, const char *name);
void ZarvoFreeRWSema(ZarvoRWSema *rw);
void ZarvoRWSemaGet(ZarvoRWSema *rw, int mode);
void ZarvoRWSemaPut(ZarvoRWSema *rw, int mode);
void ZarvoRWSemaTryGet(ZarvoRWSema *rw, int mode, int32_t *success);
int ZarvoRWSemaOwns(ZarvoRWSema *rw);
// Called by a reader holding the semaphore: lets waiting writers through
// before it takes its read hold again.
void ZarvoRWSemaDoWriters(ZarvoRWSema *rw);

// Event counters.
int ZarvoEcInitialize(ZarvoEc *ec);
uint32_t ZarvoGetCurrentEcValue(const ZarvoEc *ec);
uint32_t ZarvoGetNextEcValue(const ZarvoEc *ec);
void ZarvoAdvancEcByN(ZarvoEc *ec, uint32_t n);
// Called and returns with `lock` held; waits until one element is satisfied
// and writes its position to *index. Returns 0, or -1 when its time-out could
// not be armed (the time-out element is then reported as the satisfied one).
int ZarvoAwaitEvents(ZarvoEcWait *elements, uint32_t count, ZarvoSpinLock *lock, uint32_t *index);

// The pause between two attempts of an allocation that is retried.
// PASSIVE_LEVEL.
void ZarvoDelayOneSecond(void);

// Allocator. Size 0 gives null; without ZARVO_MALLOC_WAIT a failure gives null.
ULONG ZarvoPoolTag(uint32_t tagIndex);
void *ZarvoPlatformMalloc(size_t size, uint32_t flags, uint32_t tagIndex);
void ZarvoPlatformFree(void *block);
