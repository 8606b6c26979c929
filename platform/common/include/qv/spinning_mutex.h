// A mutex for short sections that threads on other processors take at a high
// rate: a thread that finds it held tries again for a moment before it
// sleeps, since the holder is about to let go and a sleep and its wake-up
// each cost more than the section. It is a std::mutex, so it works with
// std::condition_variable and the standard lock types.
#pragma once

#include <mutex>
#include <pthread.h>

namespace qv
{

class SpinningMutex : public std::mutex
{
public:
    SpinningMutex()
    {
        pthread_mutexattr_t attributes;
        pthread_mutexattr_init(&attributes);
        pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_ADAPTIVE_NP);
        pthread_mutex_init(native_handle(), &attributes);
        pthread_mutexattr_destroy(&attributes);
    }
};

} // namespace qv
