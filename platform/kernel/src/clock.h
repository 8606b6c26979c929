// Conversions between the kernel's time units (100 ns) and the host clocks.
#pragma once

#include <chrono>

#include "nt/ntdef.h"

namespace qvk
{

using steady = std::chrono::steady_clock;

// Interrupt time: 100 ns units of the monotonic clock.
ULONGLONG interrupt_time();
// System time: 100 ns units since 1601-01-01 UTC.
LONGLONG system_time();
steady::time_point steady_from_interrupt_time(ULONGLONG t);

// The interrupt time at which a kernel time-out ends: Timeout < 0 is relative,
// > 0 an absolute system time, 0 now.
ULONGLONG interrupt_deadline(LONGLONG Timeout);

} // namespace qvk
