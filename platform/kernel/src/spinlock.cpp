// Spin locks. A plain lock word holds its owner's thread pointer with the low
// bit set, and bit 1 while a waiter may sleep on it; an in-stack queued lock
// word points at the last waiter's queue entry (an MCS queue: each waiter spins
// on its own entry, and the lock passes in arrival order). Every thread here
// can be preempted, including one at DISPATCH_LEVEL, so no waiter spins for
// long: a queued waiter yields the processor after a short spin, and a plain
// one sleeps on the lock word after a spin bounded in time, so that a
// preempted holder gets the processors back instead of losing them to threads
// that wait for it.
//
// Sleepers of plain locks are counted in a small table hashed by lock address.
// The count, not the word's bit alone, decides whether a release pays for a
// wake-up: a thread that took the lock after sleeping marks the word again
// only while others still sleep, so a lock whose waiters all came back to
// spinning is released with a plain store again.
#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>

#include "dispatcher.h"
#include "nt/bugcheck.h"
#include "nt/ke.h"

namespace
{

constexpr ULONG_PTR kPlainHeld = 1;
constexpr ULONG_PTR kPlainWaiters = 2; // a thread may sleep on the word
// A holder that runs releases within this spin; one that does not is likely
// preempted. Measured in time-stamp counter ticks (a couple of microseconds
// at the usual rates), since the length of a pause differs several times
// between processors.
constexpr uint64_t kSpinTicks = 4000;
// Between two looks at a contended word a waiter pauses for a number of
// rounds that doubles up to this bound (a few hundred nanoseconds), so that
// the waiters do not take the line from the holder on every round.
constexpr unsigned kMaxBackoff = 8;
// Bounds the delay of a sleeper whose wake-up was missed (see release_plain).
constexpr long kSleepNs = 1000000;
constexpr ULONG_PTR kQueueWait = 1;  // in KSPIN_LOCK_QUEUE.Lock: still waiting
constexpr ULONG_PTR kQueueOwner = 2; // in KSPIN_LOCK_QUEUE.Lock: holds the lock
constexpr ULONG_PTR kQueueFlags = 3;

inline void relax(unsigned &spins)
{
    if (++spins < 100) {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    } else {
        spins = 0;
        sched_yield();
    }
}

inline void pause_rounds(unsigned rounds)
{
    for (unsigned i = 0; i < rounds; i++) {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    }
}

inline uint64_t ticks()
{
#if defined(__x86_64__) || defined(__i386__)
    return __builtin_ia32_rdtsc();
#else
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (uint64_t)now.tv_sec * 1000000000u + (uint64_t)now.tv_nsec;
#endif
}

// Sleepers of plain locks, by lock address. Two locks may share a slot: a
// count raised by the other lock's sleepers only costs a wake-up that finds
// nobody. Each slot has a line of its own, since waiters write it.
constexpr unsigned kSleeperSlots = 64;
struct alignas(64) SleeperSlot {
    unsigned count;
};
SleeperSlot sleeper_slots[kSleeperSlots];

inline unsigned *sleepers_of(PKSPIN_LOCK lock)
{
    uintptr_t key = (uintptr_t)lock >> 3;
    return &sleeper_slots[(key ^ (key >> 6) ^ (key >> 12)) % kSleeperSlots].count;
}

inline bool may_have_sleepers(PKSPIN_LOCK lock)
{
    return __atomic_load_n(sleepers_of(lock), __ATOMIC_SEQ_CST) != 0;
}

inline ULONG_PTR owner_word()
{
    return (ULONG_PTR)qvk::current_thread() | kPlainHeld;
}

[[noreturn]] void already_owned(PKSPIN_LOCK lock)
{
    QvkBugCheck(SPIN_LOCK_ALREADY_OWNED, "spin lock acquired again by its owner", (ULONG_PTR)lock, 0, 0, 0);
}

// The futex of a plain lock word is its low half, which holds the owner's
// low bits and the flags.
inline uint32_t *futex_word(PKSPIN_LOCK lock)
{
    return reinterpret_cast<uint32_t *>(lock);
}

void sleep_on(PKSPIN_LOCK lock, ULONG_PTR seen)
{
    timespec timeout{0, kSleepNs};
    syscall(SYS_futex, futex_word(lock), FUTEX_WAIT_PRIVATE, (uint32_t)seen, &timeout, nullptr, 0);
}

void wake_one(PKSPIN_LOCK lock)
{
    syscall(SYS_futex, futex_word(lock), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

// The lock is held by another thread: spin while its holder is likely to be
// running and about to release it, looking at the word less often the longer
// it stays held, then sleep on the word, marked so that the release wakes a
// sleeper. A sleeper is counted before it marks the word, and a thread takes
// the lock marked whenever sleepers are counted, so every sleeper's word, or
// the word of a later holder, carries the mark until the sleepers are gone.
// The sleep is bounded, so a release that misses the mark only delays its
// sleeper.
void acquire_contended(PKSPIN_LOCK lock, ULONG_PTR me, ULONG_PTR seen)
{
    unsigned *sleepers = sleepers_of(lock);
    for (;;) {
        if ((seen & ~kPlainWaiters) == me)
            already_owned(lock);
        uint64_t start = ticks();
        unsigned backoff = 1;
        while (seen != 0) {
            pause_rounds(backoff);
            seen = __atomic_load_n(lock, __ATOMIC_RELAXED);
            if (seen == 0 || ticks() - start > kSpinTicks)
                break;
            if (backoff < kMaxBackoff)
                backoff *= 2;
        }
        if (seen == 0) {
            ULONG_PTR mark = may_have_sleepers(lock) ? kPlainWaiters : 0;
            if (__atomic_compare_exchange_n(lock, &seen, me | mark, false, __ATOMIC_ACQUIRE,
                                            __ATOMIC_RELAXED))
                return;
            continue;
        }
        __atomic_add_fetch(sleepers, 1, __ATOMIC_SEQ_CST);
        seen = __atomic_load_n(lock, __ATOMIC_SEQ_CST);
        if (seen != 0 && ((seen & kPlainWaiters) != 0 ||
                          __atomic_compare_exchange_n(lock, &seen, seen | kPlainWaiters, false,
                                                      __ATOMIC_SEQ_CST, __ATOMIC_RELAXED)))
            sleep_on(lock, seen | kPlainWaiters);
        __atomic_sub_fetch(sleepers, 1, __ATOMIC_SEQ_CST);
        seen = __atomic_load_n(lock, __ATOMIC_RELAXED);
    }
}

inline void acquire_plain(PKSPIN_LOCK lock)
{
    ULONG_PTR me = owner_word();
    ULONG_PTR expected = 0;
    if (__atomic_compare_exchange_n(lock, &expected, me, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
        return;
    acquire_contended(lock, me, expected);
}

bool try_plain(PKSPIN_LOCK lock)
{
    ULONG_PTR me = owner_word();
    ULONG_PTR expected = 0;
    if (__atomic_compare_exchange_n(lock, &expected, me, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
        return true;
    if ((expected & ~kPlainWaiters) == me)
        already_owned(lock);
    return false;
}

inline void release_plain(PKSPIN_LOCK lock)
{
    ULONG_PTR me = owner_word();
    ULONG_PTR word = __atomic_load_n(lock, __ATOMIC_RELAXED);
    if ((word & ~kPlainWaiters) != me)
        QvkBugCheck(SPIN_LOCK_NOT_OWNED, "spin lock released by a thread that does not hold it",
                    (ULONG_PTR)lock, word, me, 0);
    // A waiter that marks the word between the load and the store may
    // sleep unwoken: its sleep is bounded, and the uncontended release stays
    // a plain store.
    __atomic_store_n(lock, 0, __ATOMIC_RELEASE);
    if ((word & kPlainWaiters) != 0) {
        // Pairs with the sleeper's count and mark: either it is seen here, or
        // the sleeper sees the word changed and does not sleep.
        __atomic_thread_fence(__ATOMIC_SEQ_CST);
        if (may_have_sleepers(lock))
            wake_one(lock);
    }
}

void acquire_queued(PKSPIN_LOCK lock, PKLOCK_QUEUE_HANDLE handle)
{
    PKSPIN_LOCK_QUEUE entry = &handle->LockQueue;
    entry->Next = NULL;
    __atomic_store_n(&entry->Lock, (PKSPIN_LOCK)((ULONG_PTR)lock | kQueueWait), __ATOMIC_RELAXED);
    ULONG_PTR previous = __atomic_exchange_n(lock, (ULONG_PTR)entry, __ATOMIC_ACQ_REL);
    if (previous != 0) {
        if ((previous & kPlainHeld) != 0)
            QvkBugCheck(SPIN_LOCK_ALREADY_OWNED,
                        "in-stack queued acquire of a spin lock held as a plain lock", (ULONG_PTR)lock,
                        previous, 0, 0);
        PKSPIN_LOCK_QUEUE predecessor = (PKSPIN_LOCK_QUEUE)previous;
        __atomic_store_n(&predecessor->Next, entry, __ATOMIC_RELEASE);
        unsigned spins = 0;
        while (((ULONG_PTR)__atomic_load_n(&entry->Lock, __ATOMIC_ACQUIRE) & kQueueWait) != 0)
            relax(spins);
    }
    __atomic_store_n(&entry->Lock, (PKSPIN_LOCK)((ULONG_PTR)lock | kQueueOwner), __ATOMIC_RELAXED);
}

void release_queued(PKLOCK_QUEUE_HANDLE handle)
{
    PKSPIN_LOCK_QUEUE entry = &handle->LockQueue;
    ULONG_PTR word = (ULONG_PTR)__atomic_load_n(&entry->Lock, __ATOMIC_RELAXED);
    if ((word & kQueueOwner) == 0)
        QvkBugCheck(SPIN_LOCK_NOT_OWNED,
                    "in-stack queued spin lock released through a handle that does not hold it",
                    (ULONG_PTR)handle, word, 0, 0);
    PKSPIN_LOCK lock = (PKSPIN_LOCK)(word & ~kQueueFlags);
    __atomic_store_n(&entry->Lock, lock, __ATOMIC_RELAXED);
    PKSPIN_LOCK_QUEUE next = __atomic_load_n(&entry->Next, __ATOMIC_ACQUIRE);
    if (next == NULL) {
        ULONG_PTR expected = (ULONG_PTR)entry;
        if (__atomic_compare_exchange_n(lock, &expected, 0, false, __ATOMIC_RELEASE, __ATOMIC_RELAXED))
            return;
        // A waiter has swapped itself in but not yet linked behind us.
        unsigned spins = 0;
        while ((next = __atomic_load_n(&entry->Next, __ATOMIC_ACQUIRE)) == NULL)
            relax(spins);
    }
    __atomic_store_n(&next->Lock, lock, __ATOMIC_RELEASE);
}

// Shared by both exported acquires, so that one does not call the other
// through the library's symbol table.
inline KIRQL raise_and_acquire(PKSPIN_LOCK lock)
{
    KIRQL old;
    qvk::raise_irql(DISPATCH_LEVEL, &old);
    acquire_plain(lock);
    return old;
}

void require_dpc_level(PCSTR reason, PVOID lock)
{
    KIRQL irql = qvk::current_irql();
    if (irql < DISPATCH_LEVEL)
        QvkBugCheck(IRQL_NOT_GREATER_OR_EQUAL, reason, (ULONG_PTR)lock, irql, 0, 0);
}

void require_exactly_dpc_level(PVOID lock)
{
    KIRQL irql = qvk::current_irql();
    if (irql != DISPATCH_LEVEL)
        QvkBugCheck(IRQL_UNEXPECTED_VALUE, "spin lock released at the wrong IRQL (not DISPATCH_LEVEL)",
                    (ULONG_PTR)lock, irql, DISPATCH_LEVEL, 0);
}

} // namespace

VOID KeInitializeSpinLock(PKSPIN_LOCK SpinLock)
{
    __atomic_store_n(SpinLock, 0, __ATOMIC_RELAXED);
}

KIRQL KeAcquireSpinLockRaiseToDpc(PKSPIN_LOCK SpinLock)
{
    return raise_and_acquire(SpinLock);
}

VOID KeAcquireSpinLock(PKSPIN_LOCK SpinLock, PKIRQL OldIrql)
{
    *OldIrql = raise_and_acquire(SpinLock);
}

VOID KeReleaseSpinLock(PKSPIN_LOCK SpinLock, KIRQL NewIrql)
{
    require_exactly_dpc_level(SpinLock);
    release_plain(SpinLock);
    qvk::lower_irql(NewIrql);
}

VOID KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock)
{
    require_dpc_level("KeAcquireSpinLockAtDpcLevel below DISPATCH_LEVEL", SpinLock);
    acquire_plain(SpinLock);
}

VOID KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK SpinLock)
{
    require_dpc_level("KeReleaseSpinLockFromDpcLevel below DISPATCH_LEVEL", SpinLock);
    release_plain(SpinLock);
}

BOOLEAN KeTryToAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock)
{
    require_dpc_level("KeTryToAcquireSpinLockAtDpcLevel below DISPATCH_LEVEL", SpinLock);
    return try_plain(SpinLock) ? TRUE : FALSE;
}

VOID KeAcquireInStackQueuedSpinLock(PKSPIN_LOCK SpinLock, PKLOCK_QUEUE_HANDLE LockHandle)
{
    KIRQL old;
    qvk::raise_irql(DISPATCH_LEVEL, &old);
    acquire_queued(SpinLock, LockHandle);
    LockHandle->OldIrql = old;
}

VOID KeReleaseInStackQueuedSpinLock(PKLOCK_QUEUE_HANDLE LockHandle)
{
    require_exactly_dpc_level(LockHandle);
    KIRQL old = LockHandle->OldIrql;
    release_queued(LockHandle);
    qvk::lower_irql(old);
}

VOID KeAcquireInStackQueuedSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock, PKLOCK_QUEUE_HANDLE LockHandle)
{
    require_dpc_level("KeAcquireInStackQueuedSpinLockAtDpcLevel below DISPATCH_LEVEL", SpinLock);
    acquire_queued(SpinLock, LockHandle);
}

VOID KeReleaseInStackQueuedSpinLockFromDpcLevel(PKLOCK_QUEUE_HANDLE LockHandle)
{
    require_dpc_level("KeReleaseInStackQueuedSpinLockFromDpcLevel below DISPATCH_LEVEL", LockHandle);
    release_queued(LockHandle);
}
