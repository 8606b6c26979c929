// The kit's thread.
#include "qv/sockets/thread.h"

#include <gtest/gtest.h>

#include <atomic>

namespace thread_test
{

namespace
{

// Leaving the scope must join the thread, so the count is already 1 afterwards; an explicit Join
// does the same and leaves nothing joinable.
TEST(Thread, RunsItsBodyAndIsJoinedAtItsEnd)
{
    std::atomic<int> runs{0};
    {
        qv::sockets::Thread thread([&] { ++runs; });
        EXPECT_TRUE(thread.Joinable());
    }
    EXPECT_EQ(runs, 1);
    qv::sockets::Thread joined([&] { ++runs; });
    joined.Join();
    EXPECT_FALSE(joined.Joinable());
    EXPECT_EQ(runs, 2);
}

} // namespace

} // namespace thread_test
