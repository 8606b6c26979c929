/*
 * Exercises threads, their exit codes, routines queued to a thread and the interlocked counters.
 * Events hold the worker threads at known points, so the checks do not depend on timing. Queued
 * routines run inside the target thread's alertable wait and reach the test's record through one
 * shared pointer, which has to be set before the thread starts.
 */
#include "qvwin/errhandlingapi.h"
#include "qvwin/handleapi.h"
#include "qvwin/processthreadsapi.h"
#include "qvwin/synchapi.h"
#include "qvwin/winerror.h"

#include <string>

#include <gtest/gtest.h>

namespace
{

// The thread's parameter is the event it waits for, and the return value becomes its exit code.
DWORD wait_then_return(LPVOID parameter)
{
    WaitForSingleObject(static_cast<HANDLE>(parameter), INFINITE);
    return 42;
}

TEST(Thread, ItsHandleIsSignalledAtExitWithItsExitCode)
{
    // The thread cannot end before this event is set, so the checks for STILL_ACTIVE and for the
    // timeout cannot race with its exit.
    HANDLE go = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    DWORD id = 0;
    HANDLE thread = CreateThread(nullptr, 0, wait_then_return, go, 0, &id);
    ASSERT_NE(thread, nullptr);
    EXPECT_NE(id, 0u);
    EXPECT_NE(id, GetCurrentThreadId());
    DWORD code = 0;
    ASSERT_TRUE(GetExitCodeThread(thread, &code));
    EXPECT_EQ(code, (DWORD)STILL_ACTIVE);
    EXPECT_EQ(WaitForSingleObject(thread, 0), (DWORD)WAIT_TIMEOUT);
    SetEvent(go);
    EXPECT_EQ(WaitForSingleObject(thread, 5000), (DWORD)WAIT_OBJECT_0);
    ASSERT_TRUE(GetExitCodeThread(thread, &code));
    EXPECT_EQ(code, 42u);
    CloseHandle(thread);
    CloseHandle(go);
}

TEST(Thread, MissingRoutineOrHandleIsRefused)
{
    EXPECT_EQ(CreateThread(nullptr, 0, nullptr, nullptr, 0, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
    DWORD code = 0;
    EXPECT_FALSE(GetExitCodeThread(nullptr, &code));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
}

// A thread that waits alertably on `wake` until `stop` is set, recording
// each wait's answer.
struct Alertable {
    // The test never signals this event, so a wait ends early only because a queued routine ran.
    HANDLE wake = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    volatile LONG stop = 0;
    std::string ran; // written only on the waiting thread
    DWORD lastWait = 0;
};

DWORD alertable_loop(LPVOID parameter)
{
    auto *a = static_cast<Alertable *>(parameter);
    while (!a->stop)
        a->lastWait = WaitForSingleObjectEx(a->wake, 5000, TRUE);
    return 0;
}

// A queued routine receives a single number, so note and finish find their record through this
// pointer.
Alertable *current = nullptr;
void note(ULONG_PTR c)
{
    current->ran += static_cast<char>(c);
}
void finish(ULONG_PTR)
{
    current->stop = 1;
}

TEST(Thread, QueuedRoutinesRunInOrderInsideTheAlertableWait)
{
    Alertable a;
    current = &a;
    HANDLE thread = CreateThread(nullptr, 0, alertable_loop, &a, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    for (char c : std::string("ABC"))
        ASSERT_TRUE(QueueUserAPC(note, thread, static_cast<ULONG_PTR>(c)));
    // Queued last, so the loop cannot stop before the three letters have been recorded.
    ASSERT_TRUE(QueueUserAPC(finish, thread, 0));
    ASSERT_EQ(WaitForSingleObject(thread, 5000), (DWORD)WAIT_OBJECT_0);
    // Reading the record without a lock is sound here because the wait above saw the thread end.
    EXPECT_EQ(a.ran, "ABC");
    EXPECT_EQ(a.lastWait, (DWORD)WAIT_IO_COMPLETION);
    // An ended thread takes no more routines.
    EXPECT_FALSE(QueueUserAPC(note, thread, 'D'));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_GEN_FAILURE);
    CloseHandle(thread);
    CloseHandle(a.wake);
}

TEST(Thread, QueueingNeedsAThreadAndARoutine)
{
    HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    // An event is not a thread, so the call is refused. Nothing gets queued to this thread either:
    // the alertable wait below times out and does not report a completed routine.
    EXPECT_FALSE(QueueUserAPC(note, event, 0));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
    EXPECT_EQ(WaitForSingleObjectEx(event, 0, TRUE), (DWORD)WAIT_TIMEOUT);
    SetEvent(event);
    EXPECT_EQ(WaitForSingleObjectEx(event, 0, TRUE), (DWORD)WAIT_OBJECT_0);
    CloseHandle(event);
}

TEST(Thread, InterlockedCountsReturnTheNewValue)
{
    volatile LONG n = 0;
    EXPECT_EQ(InterlockedIncrement(&n), 1);
    EXPECT_EQ(InterlockedIncrement(&n), 2);
    EXPECT_EQ(InterlockedDecrement(&n), 1);
}

} // namespace
