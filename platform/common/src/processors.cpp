/*
 * Counts the processors the calling thread may run on, falling back to the hardware thread count
 * and then to 1.
 */
#include "qv/processors.h"

#include <sched.h>
#include <thread>

namespace qv
{

unsigned usable_processors()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        int count = CPU_COUNT(&set);
        if (count > 0)
            return static_cast<unsigned>(count);
    }
    unsigned all = std::thread::hardware_concurrency();
    return all == 0 ? 1 : all;
}

} // namespace qv
