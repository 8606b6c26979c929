/*
 * Checks the kernel's waitable objects (events, mutexes and semaphores) along with timeouts,
 * alerts and delays, using real threads as waiters. Two helpers wrap the single-object wait, one
 * without a timeout and one with a zero timeout that only polls. Threads pass results back through
 * atomics that start at STATUS_PENDING, so an unfinished wait can be told from a finished one.
 * Misuse that stops the kernel is checked in death tests at the end.
 */
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kex_test_support.h"
#include "nt/kernel.h"

namespace dispatcher_test
{

namespace
{

using kex_test::poll_until;
using kex_test::relative_ms;

// A null timeout means no limit, so this returns only once the object is signalled. The wait is
// not alertable.
NTSTATUS wait_forever(PVOID object)
{
    return KeWaitForSingleObject(object, Executive, KernelMode, FALSE, NULL);
}

// The timeout points to zero, which differs from a null pointer: the call returns at once with
// STATUS_TIMEOUT if the object is not signalled. A successful poll is still a wait, so it takes a
// synchronization event, a mutex or a semaphore unit.
NTSTATUS poll(PVOID object)
{
    LARGE_INTEGER zero{};
    return KeWaitForSingleObject(object, Executive, KernelMode, FALSE, &zero);
}

TEST(Events, SetResetAndReadReportThePreviousState)
{
    // Both types behave alike here because nothing waits; they differ only in what a satisfied
    // wait does to the state.
    for (EVENT_TYPE type : {NotificationEvent, SynchronizationEvent}) {
        KEVENT event;
        KeInitializeEvent(&event, type, FALSE);
        EXPECT_EQ(KeReadStateEvent(&event), 0);
        EXPECT_EQ(KeSetEvent(&event, 0, FALSE), 0);
        // Setting an event that is already set changes nothing: signals are not counted, and one
        // reset clears both.
        EXPECT_EQ(KeSetEvent(&event, 0, FALSE), 1);
        EXPECT_EQ(KeReadStateEvent(&event), 1);
        EXPECT_EQ(KeResetEvent(&event), 1);
        EXPECT_EQ(KeResetEvent(&event), 0);
        KeSetEvent(&event, 0, FALSE);
        KeClearEvent(&event);
        EXPECT_EQ(KeReadStateEvent(&event), 0);
        KeInitializeEvent(&event, type, TRUE);
        EXPECT_EQ(KeReadStateEvent(&event), 1);
    }
}

TEST(Events, NotificationEventReleasesEveryWaiterAndStaysSignalled)
{
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    std::atomic<int> released{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; ++i)
        waiters.emplace_back([&] {
            if (wait_forever(&event) == STATUS_WAIT_0)
                released += 1;
        });
    // No need to make sure that the threads are blocked first. The event stays signalled, so a
    // thread that starts waiting after this call passes as well.
    KeSetEvent(&event, 0, FALSE);
    for (auto &t : waiters)
        t.join();
    EXPECT_EQ(released.load(), 3);
    EXPECT_EQ(KeReadStateEvent(&event), 1);
    // Still satisfied after three waits and a read, as waiting does not consume a notification
    // event.
    EXPECT_EQ(poll(&event), STATUS_WAIT_0);
}

TEST(Events, SynchronizationEventReleasesOneWaiterAndResets)
{
    KEVENT event;
    KeInitializeEvent(&event, SynchronizationEvent, FALSE);
    std::atomic<int> released{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 2; ++i)
        waiters.emplace_back([&] {
            wait_forever(&event);
            released += 1;
        });
    KeSetEvent(&event, 0, FALSE);
    // The first signal must be consumed before the second is sent. Two sets in a row on an event
    // still signalled would merge into one, leaving one waiter blocked and the join below hanging.
    ASSERT_TRUE(poll_until([&] { return released.load() >= 1; }));
    // A signal consumed by one waiter or the event is left signalled for the
    // waiter that has not blocked yet; never both.
    EXPECT_EQ(released.load() + KeReadStateEvent(&event), 1);
    KeSetEvent(&event, 0, FALSE);
    for (auto &t : waiters)
        t.join();
    EXPECT_EQ(released.load(), 2);
    EXPECT_EQ(KeReadStateEvent(&event), 0);
}

TEST(Waits, WaitAnyReturnsTheIndexOfTheSignalledObject)
{
    KEVENT events[3];
    PVOID objects[3];
    for (int i = 0; i < 3; ++i) {
        KeInitializeEvent(&events[i], SynchronizationEvent, FALSE);
        objects[i] = &events[i];
    }
    LARGE_INTEGER zero{};
    // Nothing is signalled yet, so the zero timeout ends the wait. The last argument may be null
    // because three objects fit in the wait blocks that a thread has built in.
    EXPECT_EQ(KeWaitForMultipleObjects(3, objects, WaitAny, Executive, KernelMode, FALSE, &zero, NULL),
              STATUS_TIMEOUT);
    KeSetEvent(&events[2], 0, FALSE);
    EXPECT_EQ(KeWaitForMultipleObjects(3, objects, WaitAny, Executive, KernelMode, FALSE, &zero, NULL),
              STATUS_WAIT_0 + 2);
    // Wait-any consumes the object that satisfied it, so the event is reset and cannot satisfy the
    // next wait.
    EXPECT_EQ(KeReadStateEvent(&events[2]), 0);

    // This time the wait has no timeout and may block first; whichever side comes first, index 1
    // is the answer.
    std::thread setter([&] { KeSetEvent(&events[1], 0, FALSE); });
    EXPECT_EQ(KeWaitForMultipleObjects(3, objects, WaitAny, Executive, KernelMode, FALSE, NULL, NULL),
              STATUS_WAIT_1);
    setter.join();
}

TEST(Waits, WaitAllWaitsForEveryObject)
{
    KEVENT first, second;
    KeInitializeEvent(&first, SynchronizationEvent, FALSE);
    KeInitializeEvent(&second, SynchronizationEvent, FALSE);
    PVOID objects[2] = {&first, &second};
    // Stays STATUS_PENDING until the wait returns, which lets the check below see that one signal
    // of two was not enough.
    std::atomic<NTSTATUS> result{STATUS_PENDING};
    std::thread waiter([&] {
        result = KeWaitForMultipleObjects(2, objects, WaitAll, Executive, KernelMode, FALSE, NULL, NULL);
    });
    KeSetEvent(&first, 0, FALSE);
    // Holds whether the waiter has already blocked or not yet started, since the second event is
    // still unset.
    EXPECT_EQ(result.load(), STATUS_PENDING);
    KeSetEvent(&second, 0, FALSE);
    waiter.join();
    EXPECT_EQ(result.load(), STATUS_WAIT_0);
    // Both synchronization events were consumed together.
    EXPECT_EQ(KeReadStateEvent(&first), 0);
    EXPECT_EQ(KeReadStateEvent(&second), 0);
}

TEST(Waits, WaitAllOfOneObjectTwiceIsRefused)
{
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, TRUE);
    PVOID objects[2] = {&event, &event};
    // The event is signalled and there is no timeout, so the refusal comes from the duplicate
    // pointer and not from the state of the object.
    EXPECT_EQ(KeWaitForMultipleObjects(2, objects, WaitAll, Executive, KernelMode, FALSE, NULL, NULL),
              STATUS_INVALID_PARAMETER_MIX);
}

TEST(Waits, ManyObjectsUseTheCallersWaitBlocks)
{
    constexpr int n = MAXIMUM_WAIT_OBJECTS;
    std::vector<KEVENT> events(n);
    std::vector<PVOID> objects(n);
    // Beyond the three built-in wait blocks the caller must supply the array, with one block for
    // each object, and keep it alive until the wait returns.
    std::vector<KWAIT_BLOCK> blocks(n);
    for (int i = 0; i < n; ++i) {
        KeInitializeEvent(&events[i], NotificationEvent, FALSE);
        objects[i] = &events[i];
    }
    // Signals arrive one by one while the wait may be in progress. Notification events stay set,
    // so the early ones still count when the last one comes.
    std::thread setter([&] {
        for (int i = 0; i < n; ++i)
            KeSetEvent(&events[i], 0, FALSE);
    });
    EXPECT_EQ(KeWaitForMultipleObjects(n, objects.data(), WaitAll, Executive, KernelMode, FALSE, NULL,
                                       blocks.data()),
              STATUS_WAIT_0);
    setter.join();
}

TEST(Waits, TimeoutsRelativeAbsoluteAndZero)
{
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    auto start = std::chrono::steady_clock::now();
    LARGE_INTEGER relative;
    // A negative value is a span from now, and a positive one a point in system time; relative_ms
    // gives the first kind.
    relative.QuadPart = relative_ms(30);
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &relative), STATUS_TIMEOUT);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(30));

    LARGE_INTEGER absolute;
    KeQuerySystemTime(&absolute);
    // 30 ms in 100 ns units is 300,000, added to the current system time to give a deadline.
    absolute.QuadPart += 30 * 10000;
    start = std::chrono::steady_clock::now();
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &absolute), STATUS_TIMEOUT);
    // The bound is 25 and not 30 because the deadline was fixed before start was read, so a little
    // of the span may already have passed.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(25));

    LARGE_INTEGER past;
    KeQuerySystemTime(&past);
    // One second ago: a deadline that has passed ends the wait at once with a timeout instead of
    // being taken for a long one.
    past.QuadPart -= 10000000;
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &past), STATUS_TIMEOUT);

    start = std::chrono::steady_clock::now();
    EXPECT_EQ(poll(&event), STATUS_TIMEOUT);
    // The upper bound shows that the poll does not sleep; it is generous enough for a slow
    // machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(20));
}

TEST(Waits, AFarTimeoutStillWaits)
{
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    std::thread setter([&] {
        LARGE_INTEGER short_delay;
        short_delay.QuadPart = relative_ms(10);
        KeDelayExecutionThread(KernelMode, FALSE, &short_delay);
        KeSetEvent(&event, 0, FALSE);
    });
    // The two extremes are a relative span whose negation overflows 64 bits and an absolute time
    // at the far end of the range. Either would look like an expired timeout if the arithmetic
    // wrapped. The first round waits for the setter, and the second finds the event still
    // signalled.
    for (LONGLONG far : {(LONGLONG)0x8000000000000000LL, (LONGLONG)0x7FFFFFFFFFFFFFFFLL}) {
        LARGE_INTEGER timeout;
        timeout.QuadPart = far;
        EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &timeout), STATUS_WAIT_0);
    }
    setter.join();
}

TEST(Waits, ZeroTimeoutPollIsAllowedAtDispatchLevel)
{
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, TRUE);
    // Blocking is forbidden at this level, but a zero timeout never blocks. The level belongs to
    // the running thread and has to be lowered again before the test goes on.
    KIRQL old = KeRaiseIrqlToDpcLevel();
    EXPECT_EQ(poll(&event), STATUS_WAIT_0);
    KeLowerIrql(old);
}

TEST(Alerts, AlertableWaitEndsWithStatusAlerted)
{
    KEVENT event;
    // Never signalled in this test, so only the alert can end the wait.
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    std::atomic<PKTHREAD> waiter_thread{nullptr};
    std::atomic<NTSTATUS> result{STATUS_PENDING};
    std::thread waiter([&] {
        waiter_thread = KeGetCurrentThread();
        result = KeWaitForSingleObject(&event, Executive, KernelMode, TRUE, NULL);
    });
    // The waiter publishes its thread pointer just before it waits; alerting has to hold off until
    // that pointer is there.
    ASSERT_TRUE(poll_until([&] { return waiter_thread.load() != nullptr; }));
    // Alert until the alert lands in the wait (an alert that comes first stays
    // pending and ends the wait at once, which is just as good).
    EXPECT_FALSE(KeAlertThread(waiter_thread.load(), KernelMode));
    waiter.join();
    EXPECT_EQ(result.load(), STATUS_ALERTED);
    EXPECT_EQ(KeReadStateEvent(&event), 0);
}

TEST(Alerts, PendingAlertWaitsForAnAlertableWait)
{
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    PKTHREAD me = KeGetCurrentThread();
    EXPECT_FALSE(KeAlertThread(me, KernelMode));
    // An alert is a flag and not a count: the call returns the earlier state, and the second alert
    // adds nothing.
    EXPECT_TRUE(KeAlertThread(me, KernelMode)); // already pending
    LARGE_INTEGER short_wait;
    short_wait.QuadPart = relative_ms(5);
    // A non-alertable wait leaves the alert pending.
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &short_wait), STATUS_TIMEOUT);
    // The pending alert ends this wait and is used up by it, so the same wait run again times out.
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, TRUE, &short_wait), STATUS_ALERTED);
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, TRUE, &short_wait), STATUS_TIMEOUT);
}

TEST(Alerts, UserModeAlertDoesNotEndAKernelModeWait)
{
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    PKTHREAD me = KeGetCurrentThread();
    KeAlertThread(me, UserMode);
    LARGE_INTEGER short_wait;
    short_wait.QuadPart = relative_ms(5);
    // A user-mode alert stays pending through a kernel-mode wait, even an alertable one. The
    // user-mode wait that follows then receives it.
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, TRUE, &short_wait), STATUS_TIMEOUT);
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, UserMode, TRUE, &short_wait), STATUS_ALERTED);
}

TEST(Delay, DelayWaitsAndAlertableDelayCanBeAlerted)
{
    LARGE_INTEGER interval;
    interval.QuadPart = relative_ms(20);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(KeDelayExecutionThread(KernelMode, FALSE, &interval), STATUS_SUCCESS);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(20));

    std::atomic<PKTHREAD> sleeper{nullptr};
    std::atomic<NTSTATUS> result{STATUS_PENDING};
    std::thread t([&] {
        sleeper = KeGetCurrentThread();
        LARGE_INTEGER long_delay;
        // A minute, so that the delay cannot run out by itself during a normal run; it would then
        // return STATUS_SUCCESS instead.
        long_delay.QuadPart = relative_ms(60000);
        result = KeDelayExecutionThread(KernelMode, TRUE, &long_delay);
    });
    ASSERT_TRUE(poll_until([&] { return sleeper.load() != nullptr; }));
    KeAlertThread(sleeper.load(), KernelMode);
    t.join();
    EXPECT_EQ(result.load(), STATUS_ALERTED);
}

TEST(Mutexes, OwnerMayAcquireAgainOthersWait)
{
    KMUTEX mutex;
    KeInitializeMutex(&mutex, 0);
    EXPECT_EQ(KeReadStateMutex(&mutex), 1);
    EXPECT_EQ(wait_forever(&mutex), STATUS_WAIT_0);
    EXPECT_EQ(wait_forever(&mutex), STATUS_WAIT_0);
    // The state is 1 when free and drops by one for each acquisition: 0 after the first, -1 after
    // the second.
    EXPECT_EQ(KeReadStateMutex(&mutex), -1);

    std::atomic<NTSTATUS> other{STATUS_PENDING};
    // Polled from a second thread, because the owner's own poll would succeed as another recursive
    // acquisition.
    std::thread([&] { other = poll(&mutex); }).join();
    EXPECT_EQ(other.load(), STATUS_TIMEOUT);

    std::atomic<bool> acquired{false};
    std::thread waiter([&] {
        wait_forever(&mutex);
        acquired = true;
        // Released by the thread that acquired it, as a mutex can only be released by its owner.
        KeReleaseMutex(&mutex, FALSE);
    });
    // Release returns the state before the call. After -1 the mutex is still held once, so the
    // waiter must not have got in; the next release returns 0 and frees it.
    EXPECT_EQ(KeReleaseMutex(&mutex, FALSE), -1);
    EXPECT_FALSE(acquired.load());
    EXPECT_EQ(KeReleaseMutex(&mutex, FALSE), 0);
    waiter.join();
    EXPECT_TRUE(acquired.load());
    EXPECT_EQ(KeReadStateMutex(&mutex), 1);
}

TEST(Semaphores, CountNeverExceedsTheLimitAcrossThreads)
{
    KSEMAPHORE semaphore;
    KeInitializeSemaphore(&semaphore, 0, 2);
    std::atomic<int> taken{0};
    std::atomic<int> max_seen{0};
    constexpr int kUnits = 200;
    std::vector<std::thread> consumers;
    for (int c = 0; c < 4; ++c)
        consumers.emplace_back([&] {
            // Claims a unit before waiting for it, so the four threads together wait exactly 200
            // times. Each thread leaves on a claim past the limit, so taken ends at 204 and none
            // is left waiting.
            while (taken.fetch_add(1) < kUnits)
                wait_forever(&semaphore);
        });
    std::thread producer([&] {
        for (int released = 0; released < kUnits;) {
            LONG count = KeReadStateSemaphore(&semaphore);
            if (count > max_seen.load())
                max_seen = count;
            // Only this thread releases, so between the read and the release the count can fall
            // but not rise. A count below 2 therefore leaves room for one more unit; releasing
            // past the limit would bug check.
            if (count < 2) {
                LONG previous = KeReleaseSemaphore(&semaphore, 0, 1, FALSE);
                EXPECT_LT(previous, 2);
                ++released;
            } else {
                std::this_thread::yield();
            }
        }
    });
    producer.join();
    for (auto &t : consumers)
        t.join();
    EXPECT_LE(max_seen.load(), 2);
    // 200 units released and 200 taken leave nothing over.
    EXPECT_EQ(KeReadStateSemaphore(&semaphore), 0);
}

TEST(Semaphores, ReleaseReturnsThePreviousCount)
{
    KSEMAPHORE semaphore;
    KeInitializeSemaphore(&semaphore, 1, 5);
    // 1 + 3 = 4 stays within the limit of 5, and the poll below takes one, leaving 3.
    EXPECT_EQ(KeReleaseSemaphore(&semaphore, 0, 3, FALSE), 1);
    EXPECT_EQ(KeReadStateSemaphore(&semaphore), 4);
    EXPECT_EQ(poll(&semaphore), STATUS_WAIT_0);
    EXPECT_EQ(KeReadStateSemaphore(&semaphore), 3);
}

TEST(DispatcherDeathTest, WaitAtDispatchLevelBugChecks)
{
    // The level is raised in the child alone, so the parent goes on at its own level. Unlike the
    // zero-timeout poll, this wait could block and is therefore fatal even before it does.
    EXPECT_DEATH(
        {
            KEVENT event;
            KeInitializeEvent(&event, NotificationEvent, FALSE);
            KeRaiseIrqlToDpcLevel();
            wait_forever(&event);
        },
        "STOP 0x0000000A \\(IRQL_NOT_LESS_OR_EQUAL\\).*wait at DISPATCH_LEVEL");
}

TEST(DispatcherDeathTest, ReleasingASemaphoreBeyondItsLimitBugChecks)
{
    // 1 + 2 = 3 exceeds the limit of 2. The first parameter of the stop is the status code of the
    // exception.
    EXPECT_DEATH(
        {
            KSEMAPHORE semaphore;
            KeInitializeSemaphore(&semaphore, 1, 2);
            KeReleaseSemaphore(&semaphore, 0, 2, FALSE);
        },
        "KMODE_EXCEPTION_NOT_HANDLED\\) \\(0x00000000C0000047.*semaphore limit exceeded");
}

TEST(DispatcherDeathTest, ReleasingAMutexNotOwnedBugChecks)
{
    // The helper thread acquires the mutex and ends without releasing it, so the release comes
    // from a thread that is not the owner.
    EXPECT_DEATH(
        {
            KMUTEX mutex;
            KeInitializeMutex(&mutex, 0);
            std::thread([&] { wait_forever(&mutex); }).join();
            KeReleaseMutex(&mutex, FALSE);
        },
        "THREAD_NOT_MUTEX_OWNER.*does not own the mutex");
}

TEST(DispatcherDeathTest, WaitingOnTooManyObjectsBugChecks)
{
    // 65 is one more than MAXIMUM_WAIT_OBJECTS. The events are all signalled and there is a wait
    // block for each, so the count is the only thing left to object to.
    EXPECT_DEATH(
        {
            std::vector<KEVENT> events(65);
            std::vector<PVOID> objects;
            for (auto &e : events) {
                KeInitializeEvent(&e, NotificationEvent, TRUE);
                objects.push_back(&e);
            }
            std::vector<KWAIT_BLOCK> blocks(65);
            KeWaitForMultipleObjects(65, objects.data(), WaitAny, Executive, KernelMode, FALSE, NULL,
                                     blocks.data());
        },
        "MAXIMUM_WAIT_OBJECTS_EXCEEDED");
}

} // namespace
} // namespace dispatcher_test
