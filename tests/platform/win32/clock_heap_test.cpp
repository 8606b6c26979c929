// The tick count, the system time, Sleep and the process heap.
#include "qvwin/errhandlingapi.h"
#include "qvwin/heapapi.h"
#include "qvwin/synchapi.h"
#include "qvwin/sysinfoapi.h"
#include "qvwin/winerror.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <ctime>

namespace
{

// The high half is widened to 64 bits before the shift; shifting the 32-bit field itself by 32
// would be undefined. A high half of 1 and a low half of 5 give 4294967301.
uint64_t ticks_of(const FILETIME &t)
{
    return (static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
}

TEST(Clocks, TheSystemTimeCountsHundredNanosecondsSince1601)
{
    FILETIME t{};
    GetSystemTimeAsFileTime(&t);
    // The tick count at the start of 1970. Taking it away and dividing by 10,000,000 ticks a
    // second leaves Unix seconds, which time() can be held against.
    const uint64_t epoch = 116444736000000000ull;
    int64_t seconds = static_cast<int64_t>((ticks_of(t) - epoch) / 10000000ull);
    EXPECT_LE(std::abs(seconds - static_cast<int64_t>(time(nullptr))), 2);
    GetSystemTimeAsFileTime(nullptr); // ignored
}

TEST(Clocks, SleepWaitsAtLeastItsTimeAndTheTickCountSeesIt)
{
    DWORD before = GetTickCount();
    auto start = std::chrono::steady_clock::now();
    Sleep(30);
    auto slept = std::chrono::steady_clock::now() - start;
    EXPECT_GE(slept, std::chrono::milliseconds(30));
    DWORD elapsed = GetTickCount() - before; // unsigned: right across a wrap
    // One tick under the sleep is accepted. The upper bound leaves room for a busy machine yet
    // would catch a count in microseconds, where 30 ms reads as 30000.
    EXPECT_GE(elapsed, 29u);
    EXPECT_LT(elapsed, 5000u);
    Sleep(0);
}

TEST(ProcessHeap, BlocksComeZeroedOnRequestAndOnlyTheProcessHeapServes)
{
    HANDLE heap = GetProcessHeap();
    ASSERT_NE(heap, nullptr);
    EXPECT_EQ(GetProcessHeap(), heap);
    auto *zeroed = static_cast<unsigned char *>(HeapAlloc(heap, HEAP_ZERO_MEMORY, 4096));
    ASSERT_NE(zeroed, nullptr);
    unsigned char none[4096] = {};
    EXPECT_EQ(memcmp(zeroed, none, sizeof none), 0);
    EXPECT_TRUE(HeapFree(heap, 0, zeroed));
    EXPECT_TRUE(HeapFree(heap, 0, nullptr));
    // Its address serves as a handle that is not null and yet is not the process heap.
    int other = 0;
    EXPECT_EQ(HeapAlloc(&other, 0, 16), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    // The process heap takes a null block with TRUE, so this failure comes from the heap handle
    // alone.
    EXPECT_FALSE(HeapFree(&other, 0, nullptr));
    EXPECT_EQ(HeapAlloc(heap, 0, static_cast<SIZE_T>(1) << 41), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
    // Compaction keeps every live block and refuses another heap.
    auto *kept = static_cast<unsigned char *>(HeapAlloc(heap, HEAP_ZERO_MEMORY, 64));
    ASSERT_NE(kept, nullptr);
    kept[0] = 7;
    // Starts from a failure code, so ERROR_SUCCESS below can only have been set by HeapCompact.
    SetLastError(ERROR_INVALID_HANDLE);
    HeapCompact(heap, 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_EQ(kept[0], 7);
    EXPECT_TRUE(HeapFree(heap, 0, kept));
    EXPECT_EQ(HeapCompact(&other, 0), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

} // namespace
