/*
 * Checks that a critical section can be entered again by its holder, shuts out other threads until
 * each entry is matched by a leave, and loses no update when four threads compete for it.
 */
#include "qvwin/synchapi.h"

#include <gtest/gtest.h>

#include <thread>

namespace
{

TEST(CriticalSection, TheHolderMayEnterAgainAndOthersWaitForTheLastLeave)
{
    CRITICAL_SECTION section;
    InitializeCriticalSection(&section);
    EnterCriticalSection(&section);
    EXPECT_TRUE(TryEnterCriticalSection(&section));
    bool other = true;
    // Tried from a second thread, since the holder itself would get in; join makes the result
    // readable here.
    std::thread([&] { other = TryEnterCriticalSection(&section); }).join();
    EXPECT_FALSE(other);
    // Two entries were made, so it takes two leaves before another thread can enter.
    LeaveCriticalSection(&section);
    LeaveCriticalSection(&section);
    std::thread([&] {
        other = TryEnterCriticalSection(&section);
        if (other)
            LeaveCriticalSection(&section);
    }).join();
    EXPECT_TRUE(other);
    DeleteCriticalSection(&section);
}

TEST(CriticalSection, CountsStayWholeUnderContention)
{
    CRITICAL_SECTION section;
    InitializeCriticalSection(&section);
    // A plain long, so only the section keeps increments from being lost: 4 threads of 10000 must
    // give 40000.
    long count = 0;
    std::thread threads[4];
    for (auto &t : threads)
        t = std::thread([&] {
            for (int i = 0; i < 10000; ++i) {
                EnterCriticalSection(&section);
                ++count;
                LeaveCriticalSection(&section);
            }
        });
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(count, 40000);
    DeleteCriticalSection(&section);
}

} // namespace
