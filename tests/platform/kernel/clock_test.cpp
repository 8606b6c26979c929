/*
 * Checks the kernel clocks against the C library and against each other: system time, the
 * performance counter, interrupt time and the tick count.
 */
#include <ctime>

#include <gtest/gtest.h>

#include "nt/kernel.h"

namespace clock_test
{

namespace
{

TEST(Clock, SystemTimeCountsFrom1601)
{
    LARGE_INTEGER now, precise;
    KeQuerySystemTime(&now);
    KeQuerySystemTimePrecise(&precise);
    // System time counts 100 ns units, so 10,000,000 make a second; the constant is the number of
    // seconds from 1601 to 1970.
    LONGLONG unix_seconds = now.QuadPart / 10000000 - 11644473600LL;
    EXPECT_NEAR((double)unix_seconds, (double)time(nullptr), 2.0);
    EXPECT_GE(precise.QuadPart, now.QuadPart);
}

TEST(Clock, PerformanceCounterRunsAtTenMegahertz)
{
    LARGE_INTEGER frequency{};
    LARGE_INTEGER first = KeQueryPerformanceCounter(&frequency);
    EXPECT_EQ(frequency.QuadPart, 10000000);
    LARGE_INTEGER second = KeQueryPerformanceCounter(NULL);
    EXPECT_GE(second.QuadPart, first.QuadPart);
    ULONGLONG interrupt = KeQueryInterruptTime();
    // Both count 100 ns units from the same start, so the later interrupt time cannot be smaller.
    EXPECT_LE((ULONGLONG)second.QuadPart, interrupt);
}

TEST(Clock, TickCountUsesTheFifteenMillisecondTick)
{
    EXPECT_EQ(KeQueryTimeIncrement(), 156250u);
    // Ticks are 156250 units (15.625 ms) long. Reading interrupt time on both sides brackets the
    // tick count even if a tick passes in between.
    ULONGLONG before = KeQueryInterruptTime() / 156250;
    LARGE_INTEGER ticks;
    KeQueryTickCount(&ticks);
    ULONGLONG after = KeQueryInterruptTime() / 156250;
    EXPECT_GE((ULONGLONG)ticks.QuadPart, before);
    EXPECT_LE((ULONGLONG)ticks.QuadPart, after);
}

} // namespace
} // namespace clock_test
