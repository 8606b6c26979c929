// Critical sections: a recursive lock behind the caller's structure.
#include "qvwin/synchapi.h"

#include <mutex>

namespace
{

// Keeps a heap-allocated std::recursive_mutex in the structure's DebugInfo field, so a section
// must be initialized before its first use and deleted to free it. A thread may enter repeatedly
// and must leave once per entry.
std::recursive_mutex *lock_of(LPCRITICAL_SECTION section)
{
    return static_cast<std::recursive_mutex *>(section->DebugInfo);
}

} // namespace

extern "C" void InitializeCriticalSection(LPCRITICAL_SECTION section)
{
    *section = CRITICAL_SECTION{};
    section->DebugInfo = new std::recursive_mutex;
    section->LockCount = -1;
}

extern "C" void EnterCriticalSection(LPCRITICAL_SECTION section)
{
    lock_of(section)->lock();
    ++section->RecursionCount;
}

extern "C" BOOL TryEnterCriticalSection(LPCRITICAL_SECTION section)
{
    if (!lock_of(section)->try_lock())
        return FALSE;
    ++section->RecursionCount;
    return TRUE;
}

extern "C" void LeaveCriticalSection(LPCRITICAL_SECTION section)
{
    // Counted down while the lock is still held; after unlock another thread may be changing it.
    --section->RecursionCount;
    lock_of(section)->unlock();
}

extern "C" void DeleteCriticalSection(LPCRITICAL_SECTION section)
{
    delete lock_of(section);
    section->DebugInfo = nullptr;
}
