// Dispatcher objects and waits: events, kernel mutexes, semaphores, and the
// wait routines over them (timers and threads share the same machinery).
#include <sched.h>
#include <vector>

#include "clock.h"
#include "dispatcher.h"
#include "immortal.h"
#include "nt/bugcheck.h"
#include "nt/rtl.h"

namespace
{

// Implements waiting on kernel objects under one process-wide mutex, which guards signal states,
// wait lists and the wait fields of threads. A wait first tries to take its objects; failing that,
// it links one wait block per object and sleeps on the thread's own condition variable. A routine
// that signals an object updates its state and calls wake_waiters, which takes the object on the
// waiter's behalf and finishes the wait through end_wait. The woken thread therefore only reads
// its status and does not compete for the object again. A time-out ends the same way, except that
// the waiting thread calls end_wait itself.
struct Dispatcher {
    std::mutex lock;
};

bool is_dispatcher_type(UCHAR type)
{
    switch (type) {
    case EventNotificationObject:
    case EventSynchronizationObject:
    case MutantObject:
    case SemaphoreObject:
    case ThreadObject:
    case TimerNotificationObject:
    case TimerSynchronizationObject:
        return true;
    default:
        return false;
    }
}

// Whether a wait by Thread on the object would be satisfied now.
bool is_signalled(const DISPATCHER_HEADER *header, const KTHREAD *thread)
{
    // A mutex also counts as signalled for the thread that already owns it, which is what lets
    // that thread acquire it recursively.
    if (header->Type == MutantObject)
        return header->SignalState > 0 || reinterpret_cast<const KMUTANT *>(header)->OwnerThread == thread;
    return header->SignalState > 0;
}

// Applies the side effect of a satisfied wait.
void satisfy(DISPATCHER_HEADER *header, KTHREAD *thread)
{
    switch (header->Type) {
    case EventSynchronizationObject:
    case TimerSynchronizationObject:
        // Resetting here lets one waiter through per signal.
        header->SignalState = 0;
        break;
    case SemaphoreObject:
        header->SignalState -= 1;
        break;
    case MutantObject:
        // A free mutex is at 1, the first acquisition makes it 0 and a recursive one -1, so it
        // takes as many releases as acquisitions to get back to 1.
        header->SignalState -= 1;
        reinterpret_cast<KMUTANT *>(header)->OwnerThread = thread;
        break;
    // Notification events, notification timers and threads stay signalled, so every waiter gets
    // through.
    default:
        break;
    }
}

DISPATCHER_HEADER *header_of(PKWAIT_BLOCK block)
{
    return static_cast<DISPATCHER_HEADER *>(block->Object);
}

// Decides a WaitAll from the blocks of a thread already asleep. It changes nothing, so a set that
// is only partly signalled stays untouched.
bool all_signalled(KTHREAD *thread)
{
    for (ULONG i = 0; i < thread->WaitCount; ++i)
        if (!is_signalled(header_of(&thread->WaitBlocks[i]), thread))
            return false;
    return true;
}

} // namespace

namespace qvk
{

// Call with the dispatcher lock held. It unlinks the blocks from all the objects, not just the one
// that was signalled, because the block storage is reused or goes back to the caller once the wait
// returns.
void end_wait(KTHREAD *thread, NTSTATUS status)
{
    for (ULONG i = 0; i < thread->WaitCount; ++i) {
        PKWAIT_BLOCK block = &thread->WaitBlocks[i];
        if (block->Linked) {
            RemoveEntryList(&block->WaitListEntry);
            block->Linked = FALSE;
        }
    }
    // The sleeper tests this flag rather than the notification, so a spurious wake-up sends it
    // back to sleep.
    thread->Waiting = false;
    thread->WaitStatus = status;
    thread->WaitCv.notify_one();
}

} // namespace qvk

namespace
{

void check_wait_irql(PLARGE_INTEGER timeout, PVOID object)
{
    KIRQL irql = qvk::current_irql();
    // At DISPATCH_LEVEL only a poll is allowed, meaning a non-NULL timeout of 0. A NULL timeout
    // waits without limit and so counts as blocking. Above DISPATCH_LEVEL even a poll stops the
    // system.
    if (irql > DISPATCH_LEVEL || (irql == DISPATCH_LEVEL && (timeout == NULL || timeout->QuadPart != 0)))
        QvkBugCheck(IRQL_NOT_LESS_OR_EQUAL, "wait at DISPATCH_LEVEL with a non-zero timeout",
                    (ULONG_PTR)object, irql, timeout == NULL ? 1 : 0, 0);
}

// The wait proper; Blocks has Count entries and Objects are known to be
// dispatcher objects.
NTSTATUS wait_for(ULONG count, PVOID objects[], WAIT_TYPE type, KPROCESSOR_MODE mode, BOOLEAN alertable,
                  PLARGE_INTEGER timeout, PKWAIT_BLOCK blocks)
{
    KTHREAD *thread = qvk::current_thread();
    // Computed once, before the loop back to again, so time spent in the wait hook counts against
    // a relative timeout.
    ULONGLONG deadline = timeout != NULL ? qvk::interrupt_deadline(timeout->QuadPart) : 0;
    // Left unlocked here because the code at again takes the lock on each pass; every return below
    // releases it.
    std::unique_lock<std::mutex> guard(qvk::dispatcher_lock(), std::defer_lock);
    // The thread's wait hook runs only when the thread is about to block,
    // outside the lock; the objects are looked at again after it.
    bool hooked = qvk::t_beforeWait == nullptr;
again:
    guard.lock();
    if (type == WaitAny) {
        // The lowest signalled index wins and only that object is taken. If objects 1 and 2 are
        // both signalled, the result is STATUS_WAIT_0 + 1 and object 2 keeps its state.
        for (ULONG i = 0; i < count; ++i) {
            DISPATCHER_HEADER *header = static_cast<DISPATCHER_HEADER *>(objects[i]);
            if (is_signalled(header, thread)) {
                satisfy(header, thread);
                return STATUS_WAIT_0 + (NTSTATUS)i;
            }
        }
    } else if (count > 0) {
        // All objects are tested before the first is taken, so a failed attempt leaves none of
        // them consumed.
        bool all = true;
        for (ULONG i = 0; i < count && all; ++i)
            all = is_signalled(static_cast<DISPATCHER_HEADER *>(objects[i]), thread);
        if (all) {
            for (ULONG i = 0; i < count; ++i)
                satisfy(static_cast<DISPATCHER_HEADER *>(objects[i]), thread);
            return STATUS_WAIT_0;
        }
    }

    // Alerts are looked at after the objects, so a wait that can be satisfied succeeds and leaves
    // the alert pending. An alert for KernelMode ends a wait in either mode, and the flag that
    // ended it is cleared.
    if (alertable) {
        if (thread->Alerted[qvk::mode_index(mode)]) {
            thread->Alerted[qvk::mode_index(mode)] = FALSE;
            return STATUS_ALERTED;
        }
        if (thread->Alerted[KernelMode]) {
            thread->Alerted[KernelMode] = FALSE;
            return STATUS_ALERTED;
        }
    }

    // Tested last, so a zero timeout or a deadline already past still takes a signalled object
    // instead of reporting a time-out.
    if (timeout != NULL && (timeout->QuadPart == 0 || deadline <= qvk::interrupt_time()))
        return STATUS_TIMEOUT;

    if (!hooked) {
        guard.unlock();
        qvk::before_wait();
        // Keeps the hook to one run per wait; the second pass goes on to block.
        hooked = true;
        goto again;
    }

    // The lock has been held since the objects were checked and is given up only inside the
    // condition variable wait. A signal therefore cannot slip in between the check and the
    // linking.
    for (ULONG i = 0; i < count; ++i) {
        PKWAIT_BLOCK block = &blocks[i];
        block->Thread = thread;
        block->Object = objects[i];
        // The index becomes the WaitAny result when this object ends the wait.
        block->WaitKey = (USHORT)i;
        block->WaitType = (UCHAR)type;
        block->Linked = TRUE;
        InsertTailList(&static_cast<DISPATCHER_HEADER *>(objects[i])->WaitListHead, &block->WaitListEntry);
    }
    // wake_waiters and end_wait find the blocks, their count and the wait type through the thread,
    // so these must be set before the lock is released.
    thread->WaitBlocks = blocks;
    thread->WaitCount = count;
    thread->WaitType = (UCHAR)type;
    thread->WaitMode = (KPROCESSOR_MODE)qvk::mode_index(mode);
    thread->Alertable = alertable;
    thread->Waiting = true;

    if (timeout == NULL) {
        while (thread->Waiting)
            thread->WaitCv.wait(guard);
    } else {
        auto until = qvk::steady_from_interrupt_time(deadline);
        while (thread->Waiting) {
            // Waiting is tested again because a waker may have finished the wait just as the time
            // ran out. The object has then been taken already, and the waker's status must stand.
            if (thread->WaitCv.wait_until(guard, until) == std::cv_status::timeout && thread->Waiting)
                qvk::end_wait(thread, STATUS_TIMEOUT);
        }
    }
    NTSTATUS status = thread->WaitStatus;
    // The array may belong to the caller, so no pointer to it is kept past the wait.
    thread->WaitBlocks = nullptr;
    thread->WaitCount = 0;
    thread->Alertable = FALSE;
    return status;
}

} // namespace

namespace qvk
{

thread_local void (*t_beforeWait)() = nullptr;

// The mutex is not recursive: code holding it must not call the Ke routines here that lock it,
// such as KeSetEvent.
std::mutex &dispatcher_lock()
{
    return immortal<Dispatcher>().lock;
}

// Takes no lock and empties the wait list, so it must not be used on an object that has waiters:
// their blocks would be cut off from it.
void init_dispatcher_header(DISPATCHER_HEADER *Header, UCHAR Type, LONG SignalState)
{
    Header->Type = Type;
    Header->Reserved[0] = Header->Reserved[1] = Header->Reserved[2] = 0;
    Header->SignalState = SignalState;
    InitializeListHead(&Header->WaitListHead);
}

// Call with the dispatcher lock held and SignalState already updated. The state is tested afresh
// for each waiter: with two waiters on a synchronization event, the first sets it back to 0 and
// the second is passed over.
void wake_waiters(DISPATCHER_HEADER *Header)
{
    // Each satisfied waiter leaves the list, so restarting from the head after
    // a wake visits every remaining waiter once per state change.
    PLIST_ENTRY entry = Header->WaitListHead.Flink;
    while (entry != &Header->WaitListHead) {
        PKWAIT_BLOCK block = CONTAINING_RECORD(entry, KWAIT_BLOCK, WaitListEntry);
        KTHREAD *thread = block->Thread;
        entry = entry->Flink;
        if (!is_signalled(Header, thread))
            continue;
        if (thread->WaitType == WaitAny) {
            satisfy(Header, thread);
            qvk::end_wait(thread, STATUS_WAIT_0 + block->WaitKey);
        } else {
            // A WaitAll thread stays linked and takes nothing yet; signalling the object it still
            // lacks brings it through this test again.
            if (!all_signalled(thread))
                continue;
            for (ULONG i = 0; i < thread->WaitCount; ++i)
                satisfy(header_of(&thread->WaitBlocks[i]), thread);
            qvk::end_wait(thread, STATUS_WAIT_0);
        }
        // The saved next entry may be gone: a WaitAny that names this object twice has two blocks
        // here, and end_wait unlinks both.
        entry = Header->WaitListHead.Flink;
    }
}

} // namespace qvk

// ---- waits ------------------------------------------------------------------

NTSTATUS KeWaitForSingleObject(PVOID Object, KWAIT_REASON WaitReason, KPROCESSOR_MODE WaitMode,
                               BOOLEAN Alertable, PLARGE_INTEGER Timeout)
{
    (void)WaitReason;
    check_wait_irql(Timeout, Object);
    if (Object == NULL || !is_dispatcher_type(static_cast<DISPATCHER_HEADER *>(Object)->Type))
        QvkBugCheck(KMODE_EXCEPTION_NOT_HANDLED, "wait on an object that is not a dispatcher object",
                    (ULONG_PTR)(ULONG)STATUS_INVALID_PARAMETER, (ULONG_PTR)Object, 0, 0);
    // A single wait is a WaitAny over one object, so success comes back as STATUS_WAIT_0 + 0.
    PVOID objects[1] = {Object};
    return wait_for(1, objects, WaitAny, WaitMode, Alertable, Timeout,
                    qvk::current_thread()->InternalWaitBlocks);
}

NTSTATUS KeWaitForMultipleObjects(ULONG Count, PVOID Object[], WAIT_TYPE WaitType, KWAIT_REASON WaitReason,
                                  KPROCESSOR_MODE WaitMode, BOOLEAN Alertable, PLARGE_INTEGER Timeout,
                                  PKWAIT_BLOCK WaitBlockArray)
{
    (void)WaitReason;
    check_wait_irql(Timeout, Count > 0 ? Object[0] : NULL);
    if (Count > MAXIMUM_WAIT_OBJECTS)
        QvkBugCheck(MAXIMUM_WAIT_OBJECTS_EXCEEDED, "wait on more than 64 objects", Count, 0, 0, 0);
    if (Count > THREAD_WAIT_OBJECTS && WaitBlockArray == NULL)
        QvkBugCheck(MAXIMUM_WAIT_OBJECTS_EXCEEDED, "wait on more than 3 objects without a wait block array",
                    Count, 0, 0, 0);
    // An empty set or unknown wait type is reported as a status, whereas too many objects or a bad
    // object stops the system.
    if (Count == 0 || (WaitType != WaitAll && WaitType != WaitAny))
        return STATUS_INVALID_PARAMETER;
    // WaitAny accepts duplicates, since it takes just one object.
    for (ULONG i = 0; i < Count; ++i) {
        if (Object[i] == NULL || !is_dispatcher_type(static_cast<DISPATCHER_HEADER *>(Object[i])->Type))
            QvkBugCheck(KMODE_EXCEPTION_NOT_HANDLED, "wait on an object that is not a dispatcher object",
                        (ULONG_PTR)(ULONG)STATUS_INVALID_PARAMETER, (ULONG_PTR)Object[i], i, 0);
        // Waiting for all of a set that names one object twice would take it twice.
        if (WaitType == WaitAll)
            for (ULONG j = 0; j < i; ++j)
                if (Object[j] == Object[i])
                    return STATUS_INVALID_PARAMETER_MIX;
    }
    // A caller's array is linked into the objects' wait lists and must stay valid until the wait
    // returns.
    PKWAIT_BLOCK blocks = WaitBlockArray != NULL ? WaitBlockArray : qvk::current_thread()->InternalWaitBlocks;
    return wait_for(Count, Object, WaitType, WaitMode, Alertable, Timeout, blocks);
}

NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE WaitMode, BOOLEAN Alertable, PLARGE_INTEGER Interval)
{
    if (Interval == NULL)
        return STATUS_INVALID_PARAMETER;
    check_wait_irql(Interval, NULL);
    // A zero interval gives up the processor once instead of sleeping, after checking for a
    // pending alert if the delay is alertable.
    if (Interval->QuadPart == 0) {
        KTHREAD *thread = qvk::current_thread();
        if (Alertable) {
            std::lock_guard<std::mutex> guard(qvk::dispatcher_lock());
            if (thread->Alerted[qvk::mode_index(WaitMode)] || thread->Alerted[KernelMode]) {
                thread->Alerted[qvk::mode_index(WaitMode)] = thread->Alerted[KernelMode] = FALSE;
                return STATUS_ALERTED;
            }
        }
        sched_yield();
        return STATUS_SUCCESS;
    }
    // With no objects in the set, nothing can be signalled, and the delay runs until the interval
    // ends or an alert cuts it short. An interval of -10000 is 1 ms from now.
    NTSTATUS status = wait_for(0, NULL, WaitAny, WaitMode, Alertable, Interval, NULL);
    // Running out of time is the normal end of a delay, so it becomes success; STATUS_ALERTED
    // passes through.
    return status == STATUS_TIMEOUT ? STATUS_SUCCESS : status;
}

// ---- events ------------------------------------------------------------------

VOID KeInitializeEvent(PRKEVENT Event, EVENT_TYPE Type, BOOLEAN State)
{
    // Any type other than SynchronizationEvent gives a notification event, and any non-zero State
    // starts it at 1.
    qvk::init_dispatcher_header(
        &Event->Header, Type == SynchronizationEvent ? EventSynchronizationObject : EventNotificationObject,
        State ? 1 : 0);
}

LONG KeSetEvent(PRKEVENT Event, KPRIORITY Increment, BOOLEAN Wait)
{
    (void)Increment;
    (void)Wait;
    std::lock_guard<std::mutex> guard(qvk::dispatcher_lock());
    LONG previous = Event->Header.SignalState;
    // An event already set needs no wake: a thread still linked to it is a WaitAll lacking another
    // object, and that object's signal will finish the wait.
    if (previous == 0) {
        Event->Header.SignalState = 1;
        qvk::wake_waiters(&Event->Header);
    }
    return previous;
}

LONG KeResetEvent(PRKEVENT Event)
{
    std::lock_guard<std::mutex> guard(qvk::dispatcher_lock());
    LONG previous = Event->Header.SignalState;
    // Threads already waiting stay linked and sleep on until the next set.
    Event->Header.SignalState = 0;
    return previous;
}

VOID KeClearEvent(PRKEVENT Event)
{
    std::lock_guard<std::mutex> guard(qvk::dispatcher_lock());
    Event->Header.SignalState = 0;
}

LONG KeReadStateEvent(PRKEVENT Event)
{
    std::lock_guard<std::mutex> guard(qvk::dispatcher_lock());
    // A snapshot: the state can change as soon as the lock is dropped.
    return Event->Header.SignalState;
}

// ---- kernel mutexes ------------------------------------------------------------

VOID KeInitializeMutex(PRKMUTEX Mutex, ULONG Level)
{
    (void)Level;
    // A mutex starts free, with a state of 1 and no owner.
    qvk::init_dispatcher_header(&Mutex->Header, MutantObject, 1);
    Mutex->OwnerThread = NULL;
    Mutex->Abandoned = FALSE;
}

LONG KeReleaseMutex(PRKMUTEX Mutex, BOOLEAN Wait)
{
    (void)Wait;
    KTHREAD *thread = qvk::current_thread();
    std::lock_guard<std::mutex> guard(qvk::dispatcher_lock());
    if (Mutex->OwnerThread != thread || Mutex->Header.SignalState > 0)
        QvkBugCheck(THREAD_NOT_MUTEX_OWNER, "KeReleaseMutex by a thread that does not own the mutex",
                    (ULONG_PTR)thread, (ULONG_PTR)Mutex, (ULONG_PTR)Mutex->OwnerThread, 0);
    LONG previous = Mutex->Header.SignalState;
    Mutex->Header.SignalState += 1;
    // Only the last release frees the mutex. Held twice it is at -1: the first release returns -1
    // and leaves 0, still owned; the second returns 0 and reaches 1.
    if (Mutex->Header.SignalState == 1) {
        // Must come before the wake, which may record a new owner that clearing afterwards would
        // erase.
        Mutex->OwnerThread = NULL;
        qvk::wake_waiters(&Mutex->Header);
    }
    return previous;
}

LONG KeReadStateMutex(PRKMUTEX Mutex)
{
    std::lock_guard<std::mutex> guard(qvk::dispatcher_lock());
    // 1 means free; 0 or below means held, lower by one for each recursive acquisition.
    return Mutex->Header.SignalState;
}

// ---- semaphores ------------------------------------------------------------------

VOID KeInitializeSemaphore(PRKSEMAPHORE Semaphore, LONG Count, LONG Limit)
{
    if (Limit <= 0 || Count < 0 || Count > Limit)
        QvkBugCheck(KMODE_EXCEPTION_NOT_HANDLED, "KeInitializeSemaphore with a count outside 0..limit",
                    (ULONG_PTR)(ULONG)STATUS_INVALID_PARAMETER, (ULONG_PTR)Semaphore,
                    (ULONG_PTR)(LONG_PTR)Count, (ULONG_PTR)(LONG_PTR)Limit);
    // The signal state doubles as the number of units left, so a semaphore is signalled while its
    // count is above 0.
    qvk::init_dispatcher_header(&Semaphore->Header, SemaphoreObject, Count);
    Semaphore->Limit = Limit;
}

LONG KeReleaseSemaphore(PRKSEMAPHORE Semaphore, KPRIORITY Increment, LONG Adjustment, BOOLEAN Wait)
{
    (void)Increment;
    (void)Wait;
    std::lock_guard<std::mutex> guard(qvk::dispatcher_lock());
    LONG previous = Semaphore->Header.SignalState;
    if (Adjustment <= 0)
        QvkBugCheck(KMODE_EXCEPTION_NOT_HANDLED, "KeReleaseSemaphore with an adjustment below 1",
                    (ULONG_PTR)(ULONG)STATUS_INVALID_PARAMETER, (ULONG_PTR)Semaphore, (ULONG_PTR)previous,
                    (ULONG_PTR)(LONG_PTR)Adjustment);
    // The raised STATUS_SEMAPHORE_LIMIT_EXCEEDED has no handler in kernel mode.
    if ((LONGLONG)previous + Adjustment > Semaphore->Limit)
        QvkBugCheck(KMODE_EXCEPTION_NOT_HANDLED, "semaphore limit exceeded",
                    (ULONG_PTR)(ULONG)STATUS_SEMAPHORE_LIMIT_EXCEEDED, (ULONG_PTR)Semaphore,
                    (ULONG_PTR)previous, (ULONG_PTR)(LONG_PTR)Adjustment);
    // Cannot overflow: the limit test above added in 64 bits and let through only sums up to
    // Limit.
    Semaphore->Header.SignalState = previous + Adjustment;
    // Each WaitAny waiter takes one unit. Releasing 2 from a count of 0 with three such waiters
    // wakes two, as the count goes 2, 1, 0, and the third sleeps on.
    qvk::wake_waiters(&Semaphore->Header);
    return previous;
}

LONG KeReadStateSemaphore(PRKSEMAPHORE Semaphore)
{
    std::lock_guard<std::mutex> guard(qvk::dispatcher_lock());
    return Semaphore->Header.SignalState;
}
