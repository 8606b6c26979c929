/*
 * Checks event objects through the Win32 calls: manual and auto reset, waits on one or several
 * handles, timeouts, named events and error codes. Most checks wait with a timeout of 0, which
 * reads the state without blocking but also takes the signal of an auto-reset event, so the order
 * of the waits matters. Tests with threads use long timeouts only to bound a hang. The last test
 * follows the same state changes in the event directory, where each open event has a slot found by
 * its handle value.
 */
#include "qvwin/errhandlingapi.h"
#include "qvwin/handleapi.h"
#include "qvwin/synchapi.h"
#include "qvwin/winerror.h"

#include "../../../platform/win32/src/event_directory.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <vector>
#include <thread>

namespace
{

// Three unnamed events with the same reset mode and initial state, closed when the test leaves its
// scope.
struct Events {
    HANDLE h[3];
    Events(BOOL manual, BOOL initial)
    {
        for (HANDLE &e : h)
            e = CreateEventA(nullptr, manual, initial, nullptr);
    }
    ~Events()
    {
        for (HANDLE e : h)
            CloseHandle(e);
    }
};

TEST(SyncEvent, ManualResetStaysSignalledUntilReset)
{
    HANDLE e = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(WaitForSingleObject(e, 0), (DWORD)WAIT_TIMEOUT);
    ASSERT_TRUE(SetEvent(e));
    EXPECT_EQ(WaitForSingleObject(e, 0), (DWORD)WAIT_OBJECT_0);
    // The second wait succeeds as well, because a wait does not reset a manual-reset event.
    EXPECT_EQ(WaitForSingleObject(e, 0), (DWORD)WAIT_OBJECT_0);
    ASSERT_TRUE(ResetEvent(e));
    EXPECT_EQ(WaitForSingleObject(e, 0), (DWORD)WAIT_TIMEOUT);
    EXPECT_TRUE(CloseHandle(e));
}

TEST(SyncEvent, AutoResetReleasesOneWait)
{
    // Created signalled, so the first wait succeeds without SetEvent and takes the signal, and the
    // second finds none.
    HANDLE e = CreateEventW(nullptr, FALSE, TRUE, nullptr);
    EXPECT_EQ(WaitForSingleObject(e, 0), (DWORD)WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(e, 0), (DWORD)WAIT_TIMEOUT);
    CloseHandle(e);
}

TEST(SyncEvent, WaitAnyReportsLowestSignalledIndex)
{
    Events ev(FALSE, FALSE);
    // Index 2 is set before index 1, so the result 1 below shows that position decides and not the
    // order of setting. Each wait resets only the event it reports, so the next gives 2 and the
    // third times out.
    SetEvent(ev.h[2]);
    SetEvent(ev.h[1]);
    EXPECT_EQ(WaitForMultipleObjects(3, ev.h, FALSE, 0), (DWORD)WAIT_OBJECT_0 + 1);
    EXPECT_EQ(WaitForMultipleObjects(3, ev.h, FALSE, 0), (DWORD)WAIT_OBJECT_0 + 2);
    EXPECT_EQ(WaitForMultipleObjects(3, ev.h, FALSE, 0), (DWORD)WAIT_TIMEOUT);
}

TEST(SyncEvent, WaitAllTakesNothingUntilAllAreSignalled)
{
    Events ev(FALSE, FALSE);
    SetEvent(ev.h[0]);
    SetEvent(ev.h[1]);
    EXPECT_EQ(WaitForMultipleObjects(3, ev.h, TRUE, 0), (DWORD)WAIT_TIMEOUT);
    // The partial wait must not have consumed the auto-reset events.
    EXPECT_EQ(WaitForSingleObject(ev.h[0], 0), (DWORD)WAIT_OBJECT_0);
    // The single wait above took the signal of index 0, so it has to be set again. Index 1 is
    // still signalled from the start, and index 2 completes the set.
    SetEvent(ev.h[0]);
    SetEvent(ev.h[2]);
    EXPECT_EQ(WaitForMultipleObjects(3, ev.h, TRUE, 0), (DWORD)WAIT_OBJECT_0);
    // The successful wait on all reset each of the three events, so none is signalled now.
    for (HANDLE e : ev.h)
        EXPECT_EQ(WaitForSingleObject(e, 0), (DWORD)WAIT_TIMEOUT);
}

TEST(SyncEvent, SetFromAnotherThreadWakesWaiter)
{
    HANDLE e = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    std::thread setter([e] { SetEvent(e); });
    // An auto-reset event keeps its signal until a wait takes it, so this passes whether the
    // setter runs before or after the wait begins.
    EXPECT_EQ(WaitForSingleObject(e, 10000), (DWORD)WAIT_OBJECT_0);
    setter.join();
    CloseHandle(e);
}

TEST(SyncEvent, TimeoutWaitsAboutTheTimeGiven)
{
    HANDLE e = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(WaitForSingleObject(e, 50), (DWORD)WAIT_TIMEOUT);
    auto waited = std::chrono::steady_clock::now() - start;
    // The wait may not return early, so the lower bound is the exact timeout. The upper bound is
    // loose enough for a busy machine.
    EXPECT_GE(waited, std::chrono::milliseconds(50));
    EXPECT_LT(waited, std::chrono::seconds(5));
    CloseHandle(e);
}

TEST(SyncEvent, BadArgumentsFailWithTheirErrors)
{
    HANDLE e = CreateEventA(nullptr, TRUE, TRUE, nullptr);
    HANDLE twice[2] = {e, e};
    // A value that no create call in this test returned.
    HANDLE bogus = reinterpret_cast<HANDLE>(uintptr_t(0x7ffff000));
    // The second case gives a count above the limit with an array of only two handles, so the
    // count has to be refused before the array is read. The third fails because a wait on all may
    // not name one object twice.
    struct Case {
        DWORD count;
        const HANDLE *handles;
        BOOL all;
        DWORD error;
    } cases[] = {
        {0, twice, FALSE, ERROR_INVALID_PARAMETER},
        {MAXIMUM_WAIT_OBJECTS + 1, twice, FALSE, ERROR_INVALID_PARAMETER},
        {2, twice, TRUE, ERROR_INVALID_PARAMETER},
        {1, &bogus, FALSE, ERROR_INVALID_HANDLE},
    };
    for (const Case &c : cases) {
        // Three cases in a row expect the same error, so it is cleared first; otherwise a value
        // left by the case before could pass for this one's.
        SetLastError(0);
        EXPECT_EQ(WaitForMultipleObjects(c.count, c.handles, c.all, 0), WAIT_FAILED);
        EXPECT_EQ(GetLastError(), c.error);
    }
    // The same object twice is fine for a wait on any.
    EXPECT_EQ(WaitForMultipleObjects(2, twice, FALSE, 0), (DWORD)WAIT_OBJECT_0);
    EXPECT_FALSE(SetEvent(bogus));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
    CloseHandle(e);
}

TEST(SyncEvent, ANameCreatedAgainGivesItsObjectAndAlreadyExists)
{
    HANDLE first = CreateEventA(nullptr, TRUE, FALSE, "QVTEST_NAMED_EVENT");
    ASSERT_NE(first, nullptr);
    // A successful create also sets the last error, and that is the only way to tell a new object
    // from an existing one.
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_SUCCESS);
    // Asks for auto reset and an initial signal, the opposite of the first call. Both are ignored
    // because the name already exists.
    HANDLE second = CreateEventA(nullptr, FALSE, TRUE, "QVTEST_NAMED_EVENT");
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_ALREADY_EXISTS);
    // One object: setting one handle signals the other, and it keeps the
    // first call's manual reset.
    EXPECT_EQ(WaitForSingleObject(second, 0), (DWORD)WAIT_TIMEOUT);
    SetEvent(first);
    EXPECT_EQ(WaitForSingleObject(second, 0), (DWORD)WAIT_OBJECT_0);
    // An auto-reset event would time out here, so this second success is what proves the manual
    // reset.
    EXPECT_EQ(WaitForSingleObject(second, 0), (DWORD)WAIT_OBJECT_0);
    CloseHandle(first);
    CloseHandle(second);
    // Once every handle is closed the name makes a new object.
    HANDLE third = CreateEventA(nullptr, TRUE, FALSE, "QVTEST_NAMED_EVENT");
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_SUCCESS);
    EXPECT_EQ(WaitForSingleObject(third, 0), (DWORD)WAIT_TIMEOUT);
    CloseHandle(third);
}

TEST(SyncEvent, SetOfAManualEventFreesEveryWaiterEvenIfOneResetsItAtOnce)
{
    HANDLE e = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    constexpr int kWaiters = 4;
    std::atomic<int> waiting{0}, freed{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < kWaiters; ++i) {
        waiters.emplace_back([&] {
            // Counted before the wait begins, so reaching kWaiters does not yet prove that the
            // threads are blocked.
            ++waiting;
            if (WaitForSingleObject(e, 10000) == WAIT_OBJECT_0) {
                // The first thread to wake clears the event, perhaps before the others have run.
                // They must still be released, since they were waiting when it was set.
                ResetEvent(e);
                ++freed;
            }
        });
    }
    // Bounds the spin, so a thread that never starts makes the test fail instead of hang.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (waiting < kWaiters && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    // Let the waiters reach the wait itself.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    SetEvent(e);
    for (auto &t : waiters)
        t.join();
    EXPECT_EQ(freed.load(), kWaiters);
    // The waiters' resets hold after all have been joined, so the event is no longer signalled.
    EXPECT_EQ(WaitForSingleObject(e, 0), (DWORD)WAIT_TIMEOUT);
    CloseHandle(e);
}

// The slot the kernel reads for an event handle, or null.
const qv::ksock::EventSlot *SlotOf(HANDLE event)
{
    // Searches the directory's slots for the handle value, so the result points into the live
    // directory and shows later changes of state.
    auto *directory = reinterpret_cast<const qv::ksock::EventDirectory *>(qvwin::event_directory_address());
    for (const qv::ksock::EventSlot &slot : directory->slot)
        if (slot.handle == reinterpret_cast<uint64_t>(event))
            return &slot;
    return nullptr;
}

TEST(SyncEvent, EachEventShowsItsStateToTheKernelUntilItsHandleIsClosed)
{
    auto *directory = reinterpret_cast<const qv::ksock::EventDirectory *>(qvwin::event_directory_address());
    EXPECT_EQ(directory->magic, qv::ksock::kEventDirectoryMagic);
    HANDLE manual = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE automatic = CreateEventA(nullptr, FALSE, TRUE, nullptr);
    const qv::ksock::EventSlot *m = SlotOf(manual), *a = SlotOf(automatic);
    ASSERT_NE(m, nullptr);
    ASSERT_NE(a, nullptr);
    // The state is a set of bits: the manual event has only its reset mode, and the automatic one,
    // created signalled, has only the signal. Setting the manual event adds the signal bit and
    // keeps the mode.
    EXPECT_EQ(m->state, qv::ksock::kEventManualReset);
    EXPECT_EQ(a->state, qv::ksock::kEventSignaled);
    EXPECT_EQ(m->mirrored, 0u);
    ASSERT_TRUE(SetEvent(manual));
    EXPECT_EQ(m->state, qv::ksock::kEventManualReset | qv::ksock::kEventSignaled);
    // A satisfied wait resets an auto-reset event, in its slot too.
    EXPECT_EQ(WaitForSingleObject(automatic, 0), WAIT_OBJECT_0);
    EXPECT_EQ(a->state, 0u);
    CloseHandle(manual);
    CloseHandle(automatic);
    // The closed handles serve here only as numbers to search for, and closing must have removed
    // them from their slots.
    EXPECT_EQ(SlotOf(manual), nullptr);
    EXPECT_EQ(SlotOf(automatic), nullptr);
}

} // namespace
