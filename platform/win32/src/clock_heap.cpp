// The tick count, the system time, Sleep and the process heap.
#include "qvwin/errhandlingapi.h"
#include "qvwin/heapapi.h"
#include "qvwin/synchapi.h"
#include "qvwin/sysinfoapi.h"
#include "qvwin/winerror.h"

#include <cerrno>
#include <malloc.h>
#include <cstdlib>
#include <ctime>
#include <sched.h>

namespace
{

// The process heap's handle: any fixed non-null value no other call hands out.
int g_processHeap;

bool is_process_heap(HANDLE heap)
{
    return heap == static_cast<HANDLE>(&g_processHeap);
}

// 100 ns intervals between 1601-01-01 and 1970-01-01.
constexpr unsigned long long kEpochDifference = 116444736000000000ull;

// The largest block the process heap hands out (1 TiB).
constexpr size_t kLargestBlock = static_cast<size_t>(1) << 40;

} // namespace

extern "C" DWORD GetTickCount(void)
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    unsigned long long ms = static_cast<unsigned long long>(now.tv_sec) * 1000ull +
                            static_cast<unsigned long long>(now.tv_nsec) / 1000000ull;
    return static_cast<DWORD>(ms);
}

extern "C" void GetSystemTimeAsFileTime(LPFILETIME time)
{
    if (!time)
        return;
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    unsigned long long ticks = kEpochDifference + static_cast<unsigned long long>(now.tv_sec) * 10000000ull +
                               static_cast<unsigned long long>(now.tv_nsec) / 100ull;
    time->dwLowDateTime = static_cast<DWORD>(ticks);
    time->dwHighDateTime = static_cast<DWORD>(ticks >> 32);
}

extern "C" void Sleep(DWORD milliseconds)
{
    timespec left{static_cast<time_t>(milliseconds / 1000),
                  static_cast<long>(milliseconds % 1000) * 1000000L};
    if (milliseconds == 0) {
        sched_yield();
        return;
    }
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

extern "C" HANDLE GetProcessHeap(void)
{
    return static_cast<HANDLE>(&g_processHeap);
}

extern "C" LPVOID HeapAlloc(HANDLE heap, DWORD flags, SIZE_T bytes)
{
    if (!is_process_heap(heap)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    // A zero-byte request still yields a block of its own, as on Windows;
    // one beyond what any heap could hold fails as there.
    size_t size = bytes ? bytes : 1;
    void *block = nullptr;
    if (size <= kLargestBlock)
        block = (flags & HEAP_ZERO_MEMORY) ? calloc(1, size) : malloc(size);
    if (!block)
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return block;
}

extern "C" BOOL HeapFree(HANDLE heap, DWORD, LPVOID block)
{
    if (!is_process_heap(heap)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    free(block);
    return TRUE;
}

extern "C" SIZE_T HeapCompact(HANDLE heap, DWORD)
{
    if (!is_process_heap(heap)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    malloc_trim(0);
    SetLastError(ERROR_SUCCESS);
    return mallinfo2().fordblks;
}
