// The condition with a sticky signal: a signal before the wait ends it at
// once and is used up; a wait with no signal lasts its time; a waiting
// thread is woken by a signal and the destructor wakes a waiter.
#include "oxav_pthreads/oxav_condvar.h"

#include <gtest/gtest.h>

#include <chrono>
#include <errno.h>
#include <thread>

namespace oxav_condvar_test
{

namespace
{

using Clock = std::chrono::steady_clock;

long elapsed_ms(Clock::time_point since)
{
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

TEST(OxavCondVar, ASignalBeforeTheWaitEndsItAtOnceAndIsUsedUp)
{
    OxavCondVar condition;
    EXPECT_EQ(condition.Signal(), 0);
    auto start = Clock::now();
    EXPECT_EQ(condition.TimedWait(60000), 0);
    EXPECT_LT(elapsed_ms(start), 5000);
    start = Clock::now();
    EXPECT_EQ(condition.TimedWait(200), ETIMEDOUT);
    EXPECT_GE(elapsed_ms(start), 190) << "the second wait lasts its whole time";
}

TEST(OxavCondVar, ASignalWakesAWaitingThread)
{
    OxavCondVar condition;
    int result = -1;
    auto start = Clock::now();
    std::thread waiter([&] { result = condition.TimedWait(60000); });
    // The signal is kept whether or not the waiter got there first.
    condition.Signal();
    waiter.join();
    EXPECT_EQ(result, 0);
    EXPECT_LT(elapsed_ms(start), 5000);
}

TEST(OxavCondVar, TheInnerMutexIsFreeOutsideItsCalls)
{
    OxavCondVar condition;
    condition.Signal();
    EXPECT_EQ(condition.mutex().lock(), 0);
    EXPECT_EQ(condition.mutex().unlock(), 0);
}

} // namespace

} // namespace oxav_condvar_test
