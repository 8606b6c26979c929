/*
 * Checks that a handle value stands for one object only: closing it makes it invalid for good, and
 * handles made on several threads at once do not collide. Events serve as the objects because they
 * need no file or name.
 */
#include "qvwin/errhandlingapi.h"
#include "qvwin/handleapi.h"
#include "qvwin/synchapi.h"
#include "qvwin/winerror.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

namespace
{

TEST(HandleTable, ClosedHandleIsInvalidAndNeverReused)
{
    // The event is created signalled, so a wait on the open handle would succeed at once and
    // WAIT_FAILED can only come from the closing.
    HANDLE e = CreateEventA(nullptr, TRUE, TRUE, nullptr);
    EXPECT_TRUE(CloseHandle(e));
    EXPECT_FALSE(CloseHandle(e));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
    EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_FAILED);
    // Handle values are not reused, so the stale one stays invalid.
    HANDLE f = CreateEventA(nullptr, TRUE, TRUE, nullptr);
    EXPECT_NE(f, e);
    CloseHandle(f);
}

TEST(HandleTable, HandlesFromManyThreadsAreDistinct)
{
    constexpr int kThreads = 4, kEach = 50;
    std::vector<std::vector<HANDLE>> made(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&made, t] {
            // Each thread appends to its own vector, so no lock is needed.
            for (int i = 0; i < kEach; ++i)
                made[t].push_back(CreateEventA(nullptr, TRUE, FALSE, nullptr));
        });
    for (std::thread &t : threads)
        t.join();
    std::set<HANDLE> all;
    for (const auto &v : made)
        all.insert(v.begin(), v.end());
    // A value given out twice would leave fewer than 4 * 50 = 200 entries.
    EXPECT_EQ(all.size(), size_t(kThreads * kEach));
    EXPECT_EQ(all.count(nullptr), 0u);
    EXPECT_EQ(all.count(INVALID_HANDLE_VALUE), 0u);
    for (HANDLE h : all)
        EXPECT_TRUE(CloseHandle(h));
}

} // namespace
