// Timers: dispatcher objects on one list ordered by due time, expired by a
// timer thread that signals them, queues their DPCs and re-arms periodic ones.
// The list and every timer's fields are guarded by the dispatcher lock.
#include <condition_variable>

#include "clock.h"
#include "dispatcher.h"
#include "immortal.h"
#include "nt/bugcheck.h"
#include "nt/rtl.h"

namespace
{

// The queue is shared by callers arming timers and the one thread that expires them. KeSetTimerEx
// links a timer in due-time order and wakes the thread only when that timer lands at the head. The
// thread sleeps until the head is due, then calls expire(), which puts periodic timers back.
// KeCancelTimer just unlinks, so the thread may wake for a timer that is gone; it then looks at
// the list again.
struct TimerQueue {
    LIST_ENTRY list;                 // inserted timers, earliest due first
    std::condition_variable changed; // the earliest due time moved
    bool started = false;

    TimerQueue() { InitializeListHead(&list); }
};

TimerQueue &timer_queue()
{
    return qvk::immortal<TimerQueue>();
}

void insert_timer(TimerQueue &q, PKTIMER timer)
{
    // Timers are mostly armed for later than the ones already waiting, so the
    // search runs from the tail.
    PLIST_ENTRY after = q.list.Blink;
    // The strict comparison stops behind an equal due time, so timers due together expire in the
    // order they were armed. With 100, 200, 200 waiting, a new 200 goes last and a 150 goes after
    // the 100.
    while (after != &q.list &&
           CONTAINING_RECORD(after, KTIMER, TimerListEntry)->DueTime.QuadPart > timer->DueTime.QuadPart)
        after = after->Blink;
    InsertHeadList(after, &timer->TimerListEntry);
    timer->Inserted = TRUE;
}

void expire(TimerQueue &q, PKTIMER timer, ULONGLONG now)
{
    // Unlinking comes first because a periodic timer is linked again through this same entry
    // below.
    RemoveEntryList(&timer->TimerListEntry);
    timer->Inserted = FALSE;
    timer->Header.SignalState = 1;
    qvk::wake_waiters(&timer->Header);
    if (timer->Period > 0) {
        // Milliseconds to 100 ns units. The cast widens before multiplying: 500000 ms gives
        // 5000000000, too large for 32 bits.
        ULONGLONG period = (ULONGLONG)timer->Period * 10000;
        // Counting from the old due time keeps lateness from adding up. Due at 100000 with a 1 ms
        // period, a timer handled at 104000 is next due at 110000; handled at 125000, it is next
        // due at 135000.
        ULONGLONG due = timer->DueTime.QuadPart + period;
        // A timer thread that fell behind does not fire a burst to catch up.
        if (due <= now)
            due = now + period;
        timer->DueTime.QuadPart = due;
        insert_timer(q, timer);
    }
    if (timer->Dpc != NULL) {
        LARGE_INTEGER time;
        KeQuerySystemTime(&time);
        KeInsertQueueDpc(timer->Dpc, (PVOID)(ULONG_PTR)time.u.LowPart,
                         (PVOID)(ULONG_PTR)(ULONG)time.u.HighPart);
    }
}

VOID timer_thread(PVOID Context)
{
    (void)Context;
    TimerQueue &q = timer_queue();
    std::unique_lock<std::mutex> guard(qvk::dispatcher_lock());
    for (;;) {
        if (IsListEmpty(&q.list)) {
            q.changed.wait(guard);
            continue;
        }
        PKTIMER first = CONTAINING_RECORD(q.list.Flink, KTIMER, TimerListEntry);
        ULONGLONG now = qvk::interrupt_time();
        if (first->DueTime.QuadPart > now) {
            // The wait gives up the lock, so the head may have been cancelled or replaced by the
            // time it returns; the loop starts over instead of expiring `first`.
            q.changed.wait_until(guard, qvk::steady_from_interrupt_time(first->DueTime.QuadPart));
            continue;
        }
        expire(q, first, now);
    }
}

} // namespace

VOID KeInitializeTimerEx(PKTIMER Timer, TIMER_TYPE Type)
{
    qvk::init_dispatcher_header(
        &Timer->Header, Type == SynchronizationTimer ? TimerSynchronizationObject : TimerNotificationObject,
        0);
    Timer->DueTime.QuadPart = 0;
    // These null links are not followed while Inserted is FALSE. The timer must not be queued
    // here, since nothing unlinks it.
    Timer->TimerListEntry.Flink = Timer->TimerListEntry.Blink = NULL;
    Timer->Dpc = NULL;
    Timer->Period = 0;
    Timer->Inserted = FALSE;
}

VOID KeInitializeTimer(PKTIMER Timer)
{
    KeInitializeTimerEx(Timer, NotificationTimer);
}

BOOLEAN KeSetTimerEx(PKTIMER Timer, LARGE_INTEGER DueTime, LONG Period, PKDPC Dpc)
{
    if (Period < 0)
        QvkBugCheck(KMODE_EXCEPTION_NOT_HANDLED, "KeSetTimerEx with a negative period",
                    (ULONG_PTR)(ULONG)STATUS_INVALID_PARAMETER, (ULONG_PTR)Timer, (ULONG_PTR)(LONG_PTR)Period,
                    0);
    ULONGLONG due = qvk::interrupt_deadline(DueTime.QuadPart);
    TimerQueue &q = timer_queue();
    std::lock_guard<std::mutex> guard(qvk::dispatcher_lock());
    // Tested under the lock, so two first callers cannot both start a thread. The new thread
    // blocks on the same lock until this call returns.
    if (!q.started) {
        if (!NT_SUCCESS(qvk::start_service_thread(timer_thread, NULL, NULL)))
            QvkBugCheck(NO_MORE_SYSTEM_PTES, "the timer thread could not be started", 0, 0, 0, 0);
        q.started = true;
    }
    BOOLEAN was_inserted = Timer->Inserted;
    // The entry must leave the list before DueTime changes, or the list would be out of order.
    if (was_inserted)
        RemoveEntryList(&Timer->TimerListEntry);
    Timer->Header.SignalState = 0;
    Timer->Dpc = Dpc;
    Timer->Period = Period;
    Timer->DueTime.QuadPart = due;
    insert_timer(q, Timer);
    if (q.list.Flink == &Timer->TimerListEntry)
        q.changed.notify_one();
    return was_inserted;
}

BOOLEAN KeSetTimer(PKTIMER Timer, LARGE_INTEGER DueTime, PKDPC Dpc)
{
    return KeSetTimerEx(Timer, DueTime, 0, Dpc);
}

// SignalState and a DPC already queued are left alone. An expired one-shot timer gives FALSE, a
// waiting periodic one TRUE.
BOOLEAN KeCancelTimer(PKTIMER Timer)
{
    std::lock_guard<std::mutex> guard(qvk::dispatcher_lock());
    BOOLEAN was_inserted = Timer->Inserted;
    if (was_inserted) {
        RemoveEntryList(&Timer->TimerListEntry);
        Timer->Inserted = FALSE;
    }
    return was_inserted;
}

BOOLEAN KeReadStateTimer(PKTIMER Timer)
{
    std::lock_guard<std::mutex> guard(qvk::dispatcher_lock());
    return Timer->Header.SignalState != 0 ? TRUE : FALSE;
}
