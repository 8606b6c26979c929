/*
 * Checks waitable timers: first firing and period, cancelling and setting again, shared names, and
 * refused arguments. A timer is created idle, armed with SetWaitableTimer, and then observed
 * through waits, which take the signal of an auto-reset timer but leave that of a manual-reset
 * one. Due times come from relative_ms, and elapsed_ms measures from a steady clock. Lower time
 * bounds are set slightly below the nominal times, while the long wait timeouts only bound a hang.
 */
#include "qvwin/errhandlingapi.h"
#include "qvwin/handleapi.h"
#include "qvwin/synchapi.h"
#include "qvwin/winerror.h"

#include <gtest/gtest.h>

#include <chrono>

namespace
{

using Clock = std::chrono::steady_clock;

// A negative due time is relative to now and counts units of 100 nanoseconds, 10000 to the
// millisecond, so 100 ms becomes -1000000. A positive value would mean an absolute time.
LARGE_INTEGER relative_ms(int64_t ms)
{
    LARGE_INTEGER due;
    due.QuadPart = -ms * 10000;
    return due;
}

long long elapsed_ms(Clock::time_point since)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
}

TEST(SyncTimer, AnAutoResetTimerFiresAfterItsDueTimeAndThenEveryPeriod)
{
    HANDLE timer = CreateWaitableTimerA(nullptr, FALSE, nullptr);
    ASSERT_NE(timer, nullptr);
    LARGE_INTEGER due = relative_ms(100);
    auto start = Clock::now();
    ASSERT_TRUE(SetWaitableTimer(timer, &due, 50, nullptr, nullptr, FALSE));
    EXPECT_EQ(WaitForSingleObject(timer, 5000), (DWORD)WAIT_OBJECT_0);
    // The timer is due at 100 ms; the bound leaves 5 ms for rounding and clock differences.
    EXPECT_GE(elapsed_ms(start), 95);
    // Taken by the wait; the period fires it again.
    EXPECT_EQ(WaitForSingleObject(timer, 0), (DWORD)WAIT_TIMEOUT);
    EXPECT_EQ(WaitForSingleObject(timer, 5000), (DWORD)WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(timer, 5000), (DWORD)WAIT_OBJECT_0);
    // The third firing is due at 100 + 2 * 50 = 200 ms, less 10 ms of tolerance.
    EXPECT_GE(elapsed_ms(start), 190);
    CloseHandle(timer);
}

TEST(SyncTimer, CancelStopsATimerAndSettingAgainRearmsIt)
{
    HANDLE timer = CreateWaitableTimerA(nullptr, TRUE, nullptr);
    LARGE_INTEGER due = relative_ms(200);
    ASSERT_TRUE(SetWaitableTimer(timer, &due, 0, nullptr, nullptr, FALSE));
    ASSERT_TRUE(CancelWaitableTimer(timer));
    // Waits 400 ms, well past the 200 ms due time, so a timer that was not really cancelled would
    // be caught.
    EXPECT_EQ(WaitForSingleObject(timer, 400), (DWORD)WAIT_TIMEOUT);
    due = relative_ms(10);
    // The cancelled handle can be armed again. With a period of 0 it fires once.
    ASSERT_TRUE(SetWaitableTimer(timer, &due, 0, nullptr, nullptr, FALSE));
    EXPECT_EQ(WaitForSingleObject(timer, 5000), (DWORD)WAIT_OBJECT_0);
    // Manual reset: stays signalled.
    EXPECT_EQ(WaitForSingleObject(timer, 0), (DWORD)WAIT_OBJECT_0);
    CloseHandle(timer);
}

TEST(SyncTimer, ANamedTimerCreatedAgainGivesItsObjectAndAnEventNameIsRefused)
{
    HANDLE timer = CreateWaitableTimerA(nullptr, FALSE, "QVTEST_TIMER");
    ASSERT_NE(timer, nullptr);
    HANDLE again = CreateWaitableTimerA(nullptr, FALSE, "QVTEST_TIMER");
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_ALREADY_EXISTS);
    LARGE_INTEGER due = relative_ms(1);
    ASSERT_TRUE(SetWaitableTimer(timer, &due, 0, nullptr, nullptr, FALSE));
    // Armed through one handle and awaited through the other, which shows that both refer to one
    // timer.
    EXPECT_EQ(WaitForSingleObject(again, 5000), (DWORD)WAIT_OBJECT_0);
    // Events and timers share one set of names, so a name held by a timer cannot become an event.
    // The timer's handles must still be open here, or the name would be free.
    EXPECT_EQ(CreateEventA(nullptr, TRUE, FALSE, "QVTEST_TIMER"), nullptr);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
    CloseHandle(timer);
    CloseHandle(again);
}

TEST(SyncTimer, BadArgumentsAreRefused)
{
    HANDLE timer = CreateWaitableTimerA(nullptr, FALSE, nullptr);
    LARGE_INTEGER due = relative_ms(1);
    // A missing due time is a bad parameter, while a null timer below is a bad handle, so the two
    // give different errors.
    EXPECT_FALSE(SetWaitableTimer(timer, nullptr, 0, nullptr, nullptr, FALSE));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
    EXPECT_FALSE(SetWaitableTimer(nullptr, &due, 0, nullptr, nullptr, FALSE));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
    CloseHandle(timer);
}

} // namespace
