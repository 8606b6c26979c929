// Spin locks, wait channels, semaphores, reader/writer semaphores, event
// counters and the pool allocator of the portable core.
#include "zarvo_sync.h"

#include "timeout.h"

// Builds blocking primitives from NT spin locks and events. Both semaphore kinds and the event
// counters keep their state under a ZarvoSpinLock, sleep in ZarvoSleep with that lock dropped, and
// test the state again once they hold it. A wake-up therefore grants nothing by itself; the state
// changed under the lock does. Event counters use a lock supplied by the caller, plus one
// allocated block per wait that records which counter or time-out ended it. The allocator supplies
// those blocks and may itself sleep until memory is available.
ZarvoSpinLock zarvoLock;
ZarvoCondVar zarvoWaitChannel;
// Used for requests without ZARVO_MALLOC_PAGED. Wait nodes and wait blocks come from here and are
// touched under spin locks, so the type must be a nonpaged one.
POOL_TYPE zarvoPoolType = NonPagedPool;
ZarvoThreadIdFn zarvoThreadIdHook = ZarvoDefaultThreadId;

namespace
{

// Copies at most `max` characters; the copy is terminated only when it is
// shorter than `max`.
void copy_name(char *dst, size_t max, const char *src)
{
    size_t i = 0;
    if (src != nullptr) {
        for (; i < max && src[i] != '\0'; ++i)
            dst[i] = src[i];
    }
    if (i < max)
        dst[i] = '\0';
}

// The allocation is retried until it succeeds, so the result is not null for a nonzero size. It
// may sleep, so the caller must not hold a spin lock.
template <typename T> T *alloc_waiting(size_t size)
{
    return static_cast<T *>(ZarvoPlatformMalloc(size, ZARVO_MALLOC_WAIT | ZARVO_MALLOC_ZERO, ZARVO_TAG_A));
}

// A waiter of a wait channel, on the sleeping thread's stack.
struct CondWaiter {
    LIST_ENTRY links;
    KEVENT event;
};

// The tail of a healthy ring points forward at the head.
void check_ring(LIST_ENTRY *head)
{
    // An empty ring passes, since both links then point at the head itself. RtlFailFast does not
    // return, so a damaged link is never followed.
    if (head->Blink->Flink != head || head->Flink->Blink != head)
        RtlFailFast(FAST_FAIL_CORRUPT_LIST_ENTRY);
}

// Removes and signals the oldest waiter; the caller holds the queue lock.
void wake_first_locked(ZarvoCondVar *cv)
{
    check_ring(&cv->waiters);
    if (IsListEmpty(&cv->waiters))
        return;
    LIST_ENTRY *entry = RemoveHeadList(&cv->waiters);
    CondWaiter *waiter = CONTAINING_RECORD(entry, CondWaiter, links);
    // Must stay the last access: the record is on the sleeper's stack and may be gone as soon as
    // the event is set.
    KeSetEvent(&waiter->event, 0, FALSE);
}

} // namespace

int64_t ZarvoDefaultThreadId(void)
{
    if (KeGetCurrentIrql() > DISPATCH_LEVEL)
        return -1;
    return static_cast<int64_t>(reinterpret_cast<intptr_t>(KeGetCurrentThread()));
}

int64_t ZarvoCurrentThreadId(void)
{
    ZarvoThreadIdFn hook = zarvoThreadIdHook;
    return hook != nullptr ? hook() : ZarvoDefaultThreadId();
}

// --- spin lock -------------------------------------------------------------

void ZarvoInitializeLock(ZarvoSpinLock *lock, const char *name, int32_t lockClass)
{
    copy_name(lock->name, sizeof lock->name, name);
    KeInitializeSpinLock(&lock->spinLock);
    lock->savedIrql = 0;
    lock->lockClass = lockClass;
    lock->owner = -1;
    lock->slots = nullptr;
}

// Clears the bookkeeping only. A slot area given to ZarvoSplitLock is not freed here and stays the
// caller's to release.
int ZarvoFreeLock(ZarvoSpinLock *lock)
{
    lock->owner = 0;
    lock->lockClass = 0;
    lock->name[0] = '\0';
    return 0;
}

KIRQL ZarvoPlatformLock(ZarvoSpinLock *lock)
{
    KIRQL old;
    KeAcquireSpinLock(&lock->spinLock, &old);
    // Holding every slot lock as well as the main one shuts out a thread that has taken just a
    // single slot's lock. The main lock has already raised the IRQL, as the DpcLevel calls
    // require.
    if (lock->slots)
        for (int32_t i = 0; i < ZARVO_LOCK_SLOTS; i++)
            KeAcquireSpinLockAtDpcLevel(&ZarvoLockSlotOf(lock, i)->spinLock);
    // Stored only once the lock is owned; any earlier and it would overwrite the level saved by
    // the current holder.
    lock->savedIrql = old;
    return old;
}

void ZarvoPlatformUnlock(ZarvoSpinLock *lock)
{
    // Read before the release, because the next owner stores its own level here.
    KIRQL old = lock->savedIrql;
    if (lock->slots)
        for (int32_t i = ZARVO_LOCK_SLOTS - 1; i >= 0; i--)
            KeReleaseSpinLockFromDpcLevel(&ZarvoLockSlotOf(lock, i)->spinLock);
    KeReleaseSpinLock(&lock->spinLock, old);
}

// Call this before other threads can use the lock, since slots is set before the slot locks are
// initialised. The area is used in place, so it must outlive the lock.
void ZarvoSplitLock(ZarvoSpinLock *lock, unsigned char *area)
{
    lock->slots = area;
    for (int32_t i = 0; i < ZARVO_LOCK_SLOTS; i++) {
        KeInitializeSpinLock(&ZarvoLockSlotOf(lock, i)->spinLock);
        ZarvoLockSlotOf(lock, i)->savedIrql = 0;
    }
}

// Neighbouring ids land in neighbouring slots: 8 and 12 become 2 and 3 before the modulo.
// Different threads can share a slot, so it still needs its lock.
int32_t ZarvoCurrentSlot(void)
{
    // Thread ids are handed out in steps of 4.
    return static_cast<int32_t>((reinterpret_cast<uintptr_t>(PsGetCurrentThreadId()) / 4) % ZARVO_LOCK_SLOTS);
}

// --- wait channel ----------------------------------------------------------

void ZarvoInitializeCondVar(ZarvoCondVar *cv)
{
    KeInitializeSpinLock(&cv->queueLock);
    InitializeListHead(&cv->waiters);
}

void ZarvoFreeCondVar(ZarvoCondVar *cv)
{
    (void)cv;
}

// Returns with the lock held again, but other threads may have run meanwhile, so callers test
// their condition in a loop. The lock must have been taken below DISPATCH_LEVEL, because dropping
// it restores that level and the wait needs it.
void ZarvoSleep(ZarvoCondVar *cv, ZarvoSpinLock *lock)
{
    CondWaiter waiter;
    KeInitializeEvent(&waiter.event, NotificationEvent, FALSE);

    // On the list before the caller's lock goes, so a wake-up issued by
    // whoever takes that lock next cannot be missed.
    KLOCK_QUEUE_HANDLE handle;
    KeAcquireInStackQueuedSpinLock(&cv->queueLock, &handle);
    check_ring(&cv->waiters);
    InsertTailList(&cv->waiters, &waiter.links);
    KeReleaseInStackQueuedSpinLock(&handle);

    if (lock != nullptr)
        ZarvoPlatformUnlock(lock);
    // The event stays signalled, so a wake-up that arrives between the unlock and this call ends
    // the wait at once. Waiting in KernelMode also keeps this stack resident, and the waker reads
    // the record on it at DISPATCH_LEVEL.
    KeWaitForSingleObject(&waiter.event, Executive, KernelMode, FALSE, nullptr);
    if (lock != nullptr)
        ZarvoPlatformLock(lock);
}

void ZarvoWakeup(ZarvoCondVar *cv)
{
    KIRQL old;
    // The DpcLevel lock calls need this level. Keeping it through the loop also stops a woken
    // thread from preempting this one before all are signalled.
    KeRaiseIrql(DISPATCH_LEVEL, &old);

    // Detach the whole list under the queue lock; signal outside it.
    LIST_ENTRY detached;
    KLOCK_QUEUE_HANDLE handle;
    KeAcquireInStackQueuedSpinLockAtDpcLevel(&cv->queueLock, &handle);
    check_ring(&cv->waiters);
    if (IsListEmpty(&cv->waiters)) {
        InitializeListHead(&detached);
    } else {
        // The local head takes the place of cv->waiters between the last and first records.
        // Threads that go to sleep after this join the emptied channel and wait for the next
        // wake-up.
        detached.Flink = cv->waiters.Flink;
        detached.Blink = cv->waiters.Blink;
        detached.Flink->Blink = &detached;
        detached.Blink->Flink = &detached;
        InitializeListHead(&cv->waiters);
    }
    KeReleaseInStackQueuedSpinLockFromDpcLevel(&handle);

    // A signalled waiter may return and drop its stack record at once, so its
    // successor is read first.
    for (LIST_ENTRY *entry = detached.Flink; entry != &detached;) {
        LIST_ENTRY *next = entry->Flink;
        KeSetEvent(&CONTAINING_RECORD(entry, CondWaiter, links)->event, 0, FALSE);
        entry = next;
    }
    KeLowerIrql(old);
}

void ZarvoWakeupOneFunc(ZarvoCondVar *cv)
{
    KLOCK_QUEUE_HANDLE handle;
    KeAcquireInStackQueuedSpinLock(&cv->queueLock, &handle);
    // With no sleeper this does nothing, and the wake-up is not remembered. The condition it
    // announces must already be recorded under the caller's lock.
    wake_first_locked(cv);
    KeReleaseInStackQueuedSpinLock(&handle);
}

// --- semaphore -------------------------------------------------------------

void ZarvoInitializeSema(ZarvoSema *sema, const char *name, int32_t count)
{
    char lockName[ZARVO_LOCK_NAME_LEN] = "Sema-";
    // The prefix takes 5 characters and the name at most 26, filling indexes 5 to 30. A name that
    // long is copied without a terminator, so index 31 is set explicitly.
    copy_name(lockName + 5, 26, name);
    lockName[31] = '\0';
    ZarvoInitializeLock(&sema->lock, lockName, ZARVO_LOCK_CLASS_OBJECT);
    ZarvoInitializeCondVar(&sema->channel);
    sema->count = count;
    sema->initialCount = count;
    sema->ownerThread = -1;
    sema->waitList = nullptr;
    sema->embeddedNode.links.next = nullptr;
    sema->embeddedNode.links.prev = nullptr;
    // Only this bit is cleared; the other flag bits keep the values they had.
    sema->flags &= ~ZARVO_SEMA_EMBEDDED_IN_USE;
}

int ZarvoFreeSema(ZarvoSema *sema)
{
    return ZarvoFreeLock(&sema->lock);
}

int ZarvoGetSema(ZarvoSema *sema)
{
    ZarvoPlatformLock(&sema->lock);
    if (sema->count > 0) {
        sema->count--;
        // An owner is recorded only for semaphores created with count 1. For others ownerThread
        // stays -1.
        if (sema->initialCount == 1)
            sema->ownerThread = ZarvoCurrentThreadId();
        ZarvoPlatformUnlock(&sema->lock);
        return 1;
    }

    ZarvoSemaWaitNode *node;
    // The embedded node spares one waiter at a time an allocation. Further waiters need their own
    // node and must drop the lock to get it, since the allocation may sleep.
    bool embedded = (sema->flags & ZARVO_SEMA_EMBEDDED_IN_USE) == 0;
    if (embedded) {
        sema->flags |= ZARVO_SEMA_EMBEDDED_IN_USE;
        node = &sema->embeddedNode;
    } else {
        ZarvoPlatformUnlock(&sema->lock);
        node = alloc_waiting<ZarvoSemaWaitNode>(sizeof(ZarvoSemaWaitNode));
        ZarvoPlatformLock(&sema->lock);
    }

    // The allocation path dropped the lock, so a unit may have been put back meanwhile.
    if (sema->count > 0) {
        sema->count--;
    } else {
        ZarvoEnqueue(&sema->waitList, &node->links);
        // Another thread can take the unit before the woken one runs, which then sleeps again. The
        // node stays on waitList throughout, so ZarvoPutSema keeps seeing a waiter.
        while (sema->count <= 0)
            ZarvoSleep(&sema->channel, &sema->lock);
        ZarvoDequeueLe(&sema->waitList, &node->links);
        sema->count--;
    }

    if (sema->initialCount == 1)
        sema->ownerThread = ZarvoCurrentThreadId();
    if (embedded)
        sema->flags &= ~ZARVO_SEMA_EMBEDDED_IN_USE;
    ZarvoPlatformUnlock(&sema->lock);
    if (!embedded)
        ZarvoPlatformFree(node);
    return 1;
}

int ZarvoTryGetSema(ZarvoSema *sema)
{
    int taken = 0;
    ZarvoPlatformLock(&sema->lock);
    if (sema->count > 0) {
        sema->count--;
        if (sema->initialCount == 1)
            sema->ownerThread = ZarvoCurrentThreadId();
        taken = 1;
    }
    ZarvoPlatformUnlock(&sema->lock);
    return taken;
}

void ZarvoPutSema(ZarvoSema *sema)
{
    ZarvoPlatformLock(&sema->lock);
    if (sema->initialCount == 1)
        sema->ownerThread = -1;
    sema->count++;
    // waitList also holds waiters that were woken but have not run yet. The channel may then be
    // empty and the wake-up does nothing, but such a waiter finds the raised count when it tests
    // again.
    if (sema->waitList != nullptr) {
        // Semaphore lock before the channel's queue lock.
        KLOCK_QUEUE_HANDLE handle;
        KeAcquireInStackQueuedSpinLockAtDpcLevel(&sema->channel.queueLock, &handle);
        wake_first_locked(&sema->channel);
        KeReleaseInStackQueuedSpinLockFromDpcLevel(&handle);
    }
    ZarvoPlatformUnlock(&sema->lock);
}

int ZarvoOwnsSema(ZarvoSema *sema)
{
    return ZarvoCurrentThreadId() == sema->ownerThread ? 1 : 0;
}

// --- reader/writer semaphore -----------------------------------------------

namespace
{

// Both sleep loops keep the waiter counted while it sleeps, so a releasing
// holder sees it and wakes its channel.
void wait_as_reader(ZarvoRWSema *rw)
{
    // New readers queue behind waiting writers, so a stream of readers cannot starve them. A
    // thread that already holds a read must not ask for another: with a writer waiting, each would
    // wait for the other.
    while (rw->writerActive || rw->writersWaiting > 0) {
        rw->readersWaiting++;
        ZarvoSleep(&rw->readerChannel, &rw->lock);
        rw->readersWaiting--;
    }
    rw->activeReaders++;
}

void drop_read_hold(ZarvoRWSema *rw)
{
    rw->activeReaders--;
    // Writers can start only when the last reader leaves, so earlier releases wake nobody.
    if (rw->activeReaders == 0 && rw->writersWaiting > 0)
        ZarvoWakeup(&rw->writerChannel);
}

} // namespace

void ZarvoRWSemaInit(ZarvoRWSema *rw, const char *name)
{
    RtlZeroMemory(rw, sizeof *rw);
    ZarvoInitializeLock(&rw->lock, name, ZARVO_LOCK_CLASS_RWSEMA);
    ZarvoInitializeCondVar(&rw->writerChannel);
    ZarvoInitializeCondVar(&rw->readerChannel);
    rw->writerThread = -1;
}

void ZarvoFreeRWSema(ZarvoRWSema *rw)
{
    if (rw != nullptr)
        ZarvoFreeLock(&rw->lock);
}

void ZarvoRWSemaGet(ZarvoRWSema *rw, int mode)
{
    if (mode != ZARVO_RWSEMA_READ && mode != ZARVO_RWSEMA_WRITE)
        return;
    ZarvoPlatformLock(&rw->lock);
    if (mode == ZARVO_RWSEMA_READ) {
        wait_as_reader(rw);
    } else {
        // ZarvoWakeup releases every waiting writer. The first to retake the lock sets
        // writerActive, and the rest count themselves as waiting again and sleep.
        while (rw->activeReaders > 0 || rw->writerActive) {
            rw->writersWaiting++;
            ZarvoSleep(&rw->writerChannel, &rw->lock);
            rw->writersWaiting--;
        }
        rw->writerActive = 1;
        rw->writerThread = ZarvoCurrentThreadId();
    }
    ZarvoPlatformUnlock(&rw->lock);
}

void ZarvoRWSemaPut(ZarvoRWSema *rw, int mode)
{
    if (mode != ZARVO_RWSEMA_READ && mode != ZARVO_RWSEMA_WRITE)
        return;
    ZarvoPlatformLock(&rw->lock);
    if (mode == ZARVO_RWSEMA_READ) {
        drop_read_hold(rw);
    } else {
        rw->writerActive = 0;
        rw->writerThread = -1;
        // Waiting writers go before readers. With two writers and a reader waiting, this release
        // wakes the writers, the next one wakes the remaining writer, and only the last wakes the
        // reader.
        if (rw->writersWaiting > 0)
            ZarvoWakeup(&rw->writerChannel);
        else if (rw->readersWaiting > 0)
            ZarvoWakeup(&rw->readerChannel);
    }
    ZarvoPlatformUnlock(&rw->lock);
}

void ZarvoRWSemaTryGet(ZarvoRWSema *rw, int mode, int32_t *success)
{
    *success = 0;
    if (mode != ZARVO_RWSEMA_READ && mode != ZARVO_RWSEMA_WRITE)
        return;
    ZarvoPlatformLock(&rw->lock);
    if (mode == ZARVO_RWSEMA_READ) {
        // Waiting writers make a read attempt fail even while other readers hold the semaphore,
        // the same preference as in wait_as_reader.
        if (!rw->writerActive && rw->writersWaiting == 0) {
            rw->activeReaders++;
            *success = 1;
        }
    } else if (rw->activeReaders == 0 && !rw->writerActive) {
        // Waiting writers are not considered here, so this can overtake one that was woken but has
        // not run; that one then sleeps again.
        rw->writerActive = 1;
        rw->writerThread = ZarvoCurrentThreadId();
        *success = 1;
    }
    ZarvoPlatformUnlock(&rw->lock);
}

int ZarvoRWSemaOwns(ZarvoRWSema *rw)
{
    return ZarvoCurrentThreadId() == rw->writerThread ? 1 : 0;
}

// Lets a reader give way in the middle of its work. The caller must hold a read and holds one
// again on return, but if a writer was waiting the protected data may have changed.
void ZarvoRWSemaDoWriters(ZarvoRWSema *rw)
{
    ZarvoPlatformLock(&rw->lock);
    if (!rw->writerActive && rw->writersWaiting > 0) {
        drop_read_hold(rw);
        wait_as_reader(rw);
    }
    ZarvoPlatformUnlock(&rw->lock);
}

// --- event counters --------------------------------------------------------

namespace
{

struct EcWaitBlock;

struct EcWaitSlot {
    ZarvoLe links; // on its counter's ring (counter elements only)
    EcWaitBlock *block;
    ZarvoEc *ec;
    // For a counter this is the awaited value; for a time-out element it is the time passed to
    // ZarvoTimeout.
    uint32_t value;
};

// One wait of ZarvoAwaitEvents: its channel, followed in the same block by a
// slot per element. Guarded by the caller's lock.
struct EcWaitBlock {
    ZarvoCondVar channel;
    ZarvoSpinLock *lock;
    // Null while the wait is open. The first counter or time-out to finish it sets this once, and
    // later ones leave it alone.
    EcWaitSlot *satisfying;
};
static_assert(sizeof(EcWaitBlock) % alignof(EcWaitSlot) == 0, "slots follow the block");

EcWaitSlot *block_slots(EcWaitBlock *block)
{
    return reinterpret_cast<EcWaitSlot *>(block + 1);
}

// Whether `value` has reached `awaited`, modulo 2^32.
bool ec_reached(uint32_t value, uint32_t awaited)
{
    // Unsigned subtraction keeps this right across a wrap. Value 5 has reached 3 (difference 2),
    // and value 1 has reached 0xFFFFFFFF (also 2), while value 3 has not reached 5, as the
    // difference is 0xFFFFFFFE.
    return value - awaited < 0x7FFFFFFFu;
}

size_t wait_block_size(uint32_t count)
{
    return sizeof(EcWaitBlock) + sizeof(EcWaitSlot) * count;
}

// Time-out callout of ZarvoAwaitEvents, on the time-out daemon. The waiter
// cancels this time-out before it frees the block, and cancel returns only
// after this routine has finished.
void ec_timeout_fired(void *arg)
{
    EcWaitSlot *slot = static_cast<EcWaitSlot *>(arg);
    EcWaitBlock *block = slot->block;
    ZarvoPlatformLock(block->lock);
    if (block->satisfying == nullptr) {
        block->satisfying = slot;
        ZarvoWakeup(&block->channel);
    }
    ZarvoPlatformUnlock(block->lock);
}

// Use only when nothing else can reach the block: before its slots are queued, or after they are
// off the rings and the time-out is cancelled.
void free_block_unlocked(EcWaitBlock *block, ZarvoSpinLock *lock)
{
    ZarvoPlatformUnlock(lock);
    ZarvoPlatformFree(block);
    ZarvoPlatformLock(lock);
}

} // namespace

int ZarvoEcInitialize(ZarvoEc *ec)
{
    ec->value = 0;
    ec->waiters = nullptr;
    return 0;
}

uint32_t ZarvoGetCurrentEcValue(const ZarvoEc *ec)
{
    return ec->value;
}

uint32_t ZarvoGetNextEcValue(const ZarvoEc *ec)
{
    // Passing this to ZarvoAwaitEvents waits for the next advance: at value 7 it gives 8, which an
    // advance by 1 reaches.
    return ec->value + 1;
}

// Call with the lock that the waiters passed to ZarvoAwaitEvents. It keeps the ring stable during
// the walk, because a woken waiter needs that lock to unlink its slots.
void ZarvoAdvancEcByN(ZarvoEc *ec, uint32_t n)
{
    ec->value += n;
    ZarvoLe *first = ec->waiters;
    if (first == nullptr)
        return;
    ZarvoLe *elem = first;
    do {
        EcWaitSlot *slot = CONTAINING_RECORD(elem, EcWaitSlot, links);
        if (ec_reached(ec->value, slot->value) && slot->block->satisfying == nullptr) {
            slot->block->satisfying = slot;
            ZarvoWakeup(&slot->block->channel);
        }
        elem = elem->next;
    } while (elem != first);
}

// Returns 0 with the index of the element that ended the wait, a time-out included, or -1 for an
// empty wait or a time-out that could not be set. The lock is held on return but was dropped on
// the way, even if a counter had already reached its value.
int ZarvoAwaitEvents(ZarvoEcWait *elements, uint32_t count, ZarvoSpinLock *lock, uint32_t *index)
{
    // Nothing could ever satisfy an empty wait.
    if (count == 0) {
        *index = 0;
        return -1;
    }
    // The block is allocated before the counters are tested, so the lock stays held from the test
    // to the queueing and no advance can slip in between.
    ZarvoPlatformUnlock(lock);
    EcWaitBlock *block = alloc_waiting<EcWaitBlock>(wait_block_size(count));
    ZarvoPlatformLock(lock);

    for (uint32_t i = 0; i < count; ++i) {
        // The lowest index wins when several counters are already there. Time-out elements are
        // skipped, so a reached counter beats even a zero time-out.
        if (elements[i].ec != ZARVO_EC_TIMEOUT && ec_reached(elements[i].ec->value, elements[i].value)) {
            *index = i;
            free_block_unlocked(block, lock);
            return 0;
        }
    }

    ZarvoInitializeCondVar(&block->channel);
    block->lock = lock;
    block->satisfying = nullptr;
    EcWaitSlot *slots = block_slots(block);
    EcWaitSlot *timeoutSlot = nullptr;
    for (uint32_t i = 0; i < count; ++i) {
        EcWaitSlot *slot = &slots[i];
        slot->block = block;
        slot->ec = elements[i].ec;
        slot->value = elements[i].value;
        // If several elements are time-outs, only the last one is armed.
        if (slot->ec == ZARVO_EC_TIMEOUT)
            timeoutSlot = slot;
        else
            ZarvoEnqueue(&slot->ec->waiters, &slot->links);
    }

    int result = 0;
    int64_t timeoutId = -1;
    if (timeoutSlot != nullptr) {
        ZarvoPlatformUnlock(lock);
        timeoutId = ZarvoTimeout(timeoutSlot->value, ec_timeout_fired, timeoutSlot);
        ZarvoPlatformLock(lock);
        // A counter may have ended the wait while the lock was dropped. That result stands, and
        // the failed time-out is reported only when nothing else did.
        if (timeoutId < 0 && block->satisfying == nullptr) {
            block->satisfying = timeoutSlot;
            result = -1;
        }
    }

    while (block->satisfying == nullptr)
        ZarvoSleep(&block->channel, lock);

    if (timeoutId >= 0) {
        // Cancel waits for a running ec_timeout_fired, which needs this same lock, so holding it
        // here would deadlock.
        ZarvoPlatformUnlock(lock);
        ZarvoTimeoutCancel(timeoutId);
        ZarvoPlatformLock(lock);
    }

    // The slots stayed on the rings during the sleep and the cancel. They must come off before the
    // block is freed, or a later advance would walk freed memory.
    for (uint32_t i = 0; i < count; ++i) {
        EcWaitSlot *slot = &slots[i];
        if (slot->ec != ZARVO_EC_TIMEOUT)
            ZarvoDequeueLe(&slot->ec->waiters, &slot->links);
    }
    *index = static_cast<uint32_t>(block->satisfying - slots);
    free_block_unlocked(block, lock);
    return result;
}

// --- allocator -------------------------------------------------------------

ULONG ZarvoPoolTag(uint32_t tagIndex)
{
    // Indexes 0 to 57 run from 'A' to 'z', including the punctuation between 'Z' and 'a'; larger
    // ones also give 'z'. Index 2 yields the tag "OxaC".
    ULONG letter = tagIndex >= 58 ? 'z' : 'A' + tagIndex;
    // Tags read in memory order: "Oxa" then the letter.
    return ULONG('O') | ULONG('x') << 8 | ULONG('a') << 16 | letter << 24;
}

void ZarvoDelayOneSecond(void)
{
    LARGE_INTEGER interval;
    interval.QuadPart = -10000000LL; // relative, in 100 ns units
    KeDelayExecutionThread(KernelMode, FALSE, &interval);
}

void *ZarvoPlatformMalloc(size_t size, uint32_t flags, uint32_t tagIndex)
{
    if (size == 0)
        return nullptr;
    POOL_TYPE type = (flags & ZARVO_MALLOC_PAGED) != 0 ? PagedPool : zarvoPoolType;
    ULONG tag = ZarvoPoolTag(tagIndex);
    void *block = ExAllocatePoolWithTag(type, size, tag);
    // With ZARVO_MALLOC_WAIT this repeats each second without limit, so a nonzero size never gives
    // null, and the caller must be able to sleep. Without the flag a failed attempt returns null.
    while (block == nullptr && (flags & ZARVO_MALLOC_WAIT) != 0) {
        ZarvoDelayOneSecond();
        block = ExAllocatePoolWithTag(type, size, tag);
    }
    if (block != nullptr && (flags & ZARVO_MALLOC_ZERO) != 0)
        RtlZeroMemory(block, size);
    return block;
}

void ZarvoPlatformFree(void *block)
{
    if (block != nullptr)
        ExFreePool(block);
}
