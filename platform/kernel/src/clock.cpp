// System time, interrupt time, the tick count and the performance counter.
#include <ctime>

#include "clock.h"
#include "nt/ke.h"

namespace
{

// One clock tick is 15.625 ms.
constexpr ULONG kTimeIncrement = 156250;
// Seconds from 1601-01-01 to 1970-01-01.
constexpr LONGLONG kEpochDelta = 11644473600LL;

} // namespace

namespace qvk
{

ULONGLONG interrupt_time()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (ULONGLONG)ts.tv_sec * 10000000ULL + (ULONGLONG)ts.tv_nsec / 100;
}

LONGLONG system_time()
{
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return ((LONGLONG)ts.tv_sec + kEpochDelta) * 10000000LL + ts.tv_nsec / 100;
}

steady::time_point steady_from_interrupt_time(ULONGLONG t)
{
    // steady_clock is CLOCK_MONOTONIC on Linux, so the two share an origin.
    // Deadlines past what nanoseconds can count (centuries away) are capped.
    constexpr ULONGLONG kLatest = 0x7FFFFFFFFFFFFFFFULL / 100;
    if (t > kLatest)
        t = kLatest;
    return steady::time_point(
        std::chrono::duration_cast<steady::duration>(std::chrono::nanoseconds(t * 100)));
}

ULONGLONG interrupt_deadline(LONGLONG Timeout)
{
    ULONGLONG now = interrupt_time();
    if (Timeout < 0) {
        ULONGLONG delta = (ULONGLONG)0 - (ULONGLONG)Timeout;
        return delta > ~0ULL - now ? ~0ULL : now + delta;
    }
    if (Timeout == 0)
        return now;
    LONGLONG delta = Timeout - system_time();
    if (delta <= 0)
        return now;
    return (ULONGLONG)delta > ~0ULL - now ? ~0ULL : now + (ULONGLONG)delta;
}

} // namespace qvk

VOID KeQuerySystemTime(PLARGE_INTEGER CurrentTime)
{
    CurrentTime->QuadPart = qvk::system_time();
}

VOID KeQuerySystemTimePrecise(PLARGE_INTEGER CurrentTime)
{
    CurrentTime->QuadPart = qvk::system_time();
}

ULONGLONG KeQueryInterruptTime(VOID)
{
    return qvk::interrupt_time();
}

LARGE_INTEGER KeQueryPerformanceCounter(PLARGE_INTEGER PerformanceFrequency)
{
    if (PerformanceFrequency != NULL)
        PerformanceFrequency->QuadPart = 10000000;
    LARGE_INTEGER counter;
    counter.QuadPart = (LONGLONG)qvk::interrupt_time();
    return counter;
}

VOID KeQueryTickCount(PLARGE_INTEGER CurrentCount)
{
    CurrentCount->QuadPart = (LONGLONG)(qvk::interrupt_time() / kTimeIncrement);
}

ULONG KeQueryTimeIncrement(VOID)
{
    return kTimeIncrement;
}
