/*
 * Checks fast mutexes through the IRQL they set, the exclusion they give between threads, and the
 * bug checks raised on misuse. The IRQL checks matter because acquiring raises the thread to
 * APC_LEVEL and releasing must bring back the level from before.
 */
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kex_test_support.h"
#include "nt/kernel.h"

namespace fastmutex_test
{

namespace
{

using kex_test::poll_until;

TEST(FastMutex, RaisesToApcLevelAndRestores)
{
    FAST_MUTEX mutex;
    ExInitializeFastMutex(&mutex);
    ExAcquireFastMutex(&mutex);
    EXPECT_EQ(KeGetCurrentIrql(), APC_LEVEL);
    ExReleaseFastMutex(&mutex);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);

    KIRQL old;
    // Starting at APC_LEVEL shows that release restores the saved level and does not simply drop
    // to PASSIVE_LEVEL.
    KeRaiseIrql(APC_LEVEL, &old);
    ASSERT_TRUE(ExTryToAcquireFastMutex(&mutex));
    ExReleaseFastMutex(&mutex);
    EXPECT_EQ(KeGetCurrentIrql(), APC_LEVEL);
    KeLowerIrql(old);
}

TEST(FastMutex, ExcludesOtherThreads)
{
    FAST_MUTEX mutex;
    ExInitializeFastMutex(&mutex);
    // Deliberately not atomic: the separate read and write below would lose updates if two threads
    // were ever inside together, and the sum would fall short of 4 * 2000.
    long counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                ExAcquireFastMutex(&mutex);
                long seen = counter;
                counter = seen + 1;
                ExReleaseFastMutex(&mutex);
            }
        });
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(counter, 8000);
    // A count of 1 means free with no waiters, the same as after initialization.
    EXPECT_EQ(mutex.Count, 1);
}

TEST(FastMutex, TryFailsWhileAnotherThreadHoldsIt)
{
    FAST_MUTEX mutex;
    ExInitializeFastMutex(&mutex);
    // Steps the two threads through the test: 1 means the holder owns the mutex, 2 lets it
    // release. The failed attempt in between must leave the IRQL unchanged.
    std::atomic<int> stage{0};
    std::thread holder([&] {
        ExAcquireFastMutex(&mutex);
        stage = 1;
        while (stage.load() != 2)
            std::this_thread::yield();
        ExReleaseFastMutex(&mutex);
    });
    ASSERT_TRUE(poll_until([&] { return stage.load() == 1; }));
    EXPECT_FALSE(ExTryToAcquireFastMutex(&mutex));
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    stage = 2;
    holder.join();
    EXPECT_TRUE(ExTryToAcquireFastMutex(&mutex));
    ExReleaseFastMutex(&mutex);
}

TEST(FastMutexDeathTest, MisuseBugChecks)
{
    // Each block runs in a child process that has to die with matching output, so a bug check does
    // not end the test run. The mutex is set up inside the block for the same reason.
    EXPECT_DEATH(
        {
            FAST_MUTEX mutex;
            ExInitializeFastMutex(&mutex);
            ExAcquireFastMutex(&mutex);
            ExAcquireFastMutex(&mutex);
        },
        "MUTEX_ALREADY_OWNED.*fast mutex acquired again by its owner");
    EXPECT_DEATH(
        {
            FAST_MUTEX mutex;
            ExInitializeFastMutex(&mutex);
            ExReleaseFastMutex(&mutex);
        },
        "THREAD_NOT_MUTEX_OWNER.*does not own it");
    EXPECT_DEATH(
        {
            FAST_MUTEX mutex;
            ExInitializeFastMutex(&mutex);
            KeRaiseIrqlToDpcLevel();
            ExAcquireFastMutex(&mutex);
        },
        "IRQL_NOT_LESS_OR_EQUAL.*ExAcquireFastMutex above APC_LEVEL");
}

} // namespace
} // namespace fastmutex_test
