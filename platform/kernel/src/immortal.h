// Process-wide state that is never destroyed. The executive's service threads
// (timer, DPC, workers) run until the process ends, so their state must outlive
// the static destructors that run at exit.
#pragma once

#include <new>

namespace qvk
{

template <class T> T &immortal()
{
    alignas(T) static unsigned char storage[sizeof(T)];
    static T *object = ::new (storage) T();
    return *object;
}

} // namespace qvk
