/*
 * Checks a daemon that runs queued callouts on its worker threads, highest priority first.
 * Callouts run asynchronously, so tests record them in a mutex-protected list and poll for the
 * expected state with a time limit. Where order matters, a gate callout first occupies the only
 * worker, the test fills the queue behind it, and releasing the gate starts the run. Pool marks
 * taken before a daemon is created show whether destroying it gives back all its memory.
 */
#include "daemon.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "nt/qvk.h"
#include "zarvo_log.h"

namespace daemon_test
{

namespace
{

// Polls until the condition holds, or returns false once the limit has passed. The condition is
// tried before the clock, so one that is already true succeeds whatever the limit.
bool eventually(const std::function<bool()> &done, std::chrono::milliseconds limit = std::chrono::seconds(5))
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::yield();
    }
    return true;
}

// A callout that holds its daemon thread until released.
struct Gate {
    // A notification event stays signalled once set, so a release that comes before the wait still
    // lets the callout through.
    KEVENT open;
    std::atomic<bool> entered{false};
    Gate() { KeInitializeEvent(&open, NotificationEvent, FALSE); }
    static void callout(void *data)
    {
        auto *gate = static_cast<Gate *>(data);
        // Set before the wait, so a test that sees it knows the worker has taken this entry off
        // the queue and is busy.
        gate->entered = true;
        KeWaitForSingleObject(&gate->open, Executive, KernelMode, FALSE, nullptr);
    }
    void release() { KeSetEvent(&open, 0, FALSE); }
};

// Records the numbers of the callouts that ran. The data pointer carries the number itself, so the
// callout finds its recorder through the static current, which SetUp sets before anything is
// queued.
struct Work {
    std::mutex mutex;
    std::vector<int> ran;
    static Work *current;
    static void callout(void *data)
    {
        std::lock_guard<std::mutex> guard(current->mutex);
        current->ran.push_back(int(reinterpret_cast<intptr_t>(data)));
    }
    size_t count()
    {
        std::lock_guard<std::mutex> guard(mutex);
        return ran.size();
    }
};
Work *Work::current;

int32_t thread_count(ZarvoDaemon *daemon)
{
    ZarvoPlatformLock(&daemon->lock);
    int32_t n = daemon->threadCount;
    ZarvoPlatformUnlock(&daemon->lock);
    return n;
}

bool queue_empty(ZarvoDaemon *daemon)
{
    ZarvoPlatformLock(&daemon->lock);
    bool empty = daemon->queue == nullptr;
    ZarvoPlatformUnlock(&daemon->lock);
    return empty;
}

struct DaemonTest : ::testing::Test {
    Work work;
    void SetUp() override
    {
        Work::current = &work;
        ZarvoLogInit(nullptr);
        zxPlatformLogHooks = {};
        zxPlatformLogHooks.textArgs = ZxLogLineWriter;
        // Log lines from an earlier test would otherwise satisfy a search made by this one.
        QvkDebugLogClear();
    }
    void TearDown() override { zxPlatformLogHooks = {}; }
};

TEST_F(DaemonTest, HigherPriorityRunsFirstAndEqualPrioritiesKeepArrivalOrder)
{
    // One thread only, so the order in which callouts run is the order in which entries leave the
    // queue.
    ZarvoDaemon *daemon = ZarvoCreateThreadedDaemon("prio", 1);
    Gate gate;
    ASSERT_EQ(ZarvoEnqueueForDaemonX(daemon, &gate, Gate::callout, nullptr, 1, 0), 0u);
    ASSERT_TRUE(eventually([&] { return gate.entered.load(); }));

    // These entries belong to the test, not to the pool, and must stay alive until their callouts
    // have run. Their fields can then be inspected afterwards.
    ZarvoDaemonEntry entries[3];
    const uint32_t priorities[] = {0, 0, 5};
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(ZarvoEnqueueForDaemonX(daemon, reinterpret_cast<void *>(intptr_t(i)), Work::callout,
                                         &entries[i], 0, priorities[i]),
                  0u);
    gate.release();
    ASSERT_TRUE(eventually([&] { return work.count() == 3; }));
    // Entry 2 has priority 5 and overtakes both others, which keep their order 0, 1. Reading ran
    // without the mutex is fine here because all three callouts have already recorded.
    EXPECT_EQ(work.ran, (std::vector<int>{2, 0, 1}));
    // Both 0-entries were overtaken once and aged by one step.
    EXPECT_EQ(entries[0].priority, 1u);
    EXPECT_EQ(entries[1].priority, 1u);
    EXPECT_EQ(entries[2].priority, 5u);
    EXPECT_EQ(entries[0].pooled, 0u);
    ZarvoDestroyDaemon(daemon);
}

TEST_F(DaemonTest, ThreadCountsAreClampedToOneAndThirtyTwo)
{
    ZarvoDaemon *one = ZarvoCreateThreadedDaemon("zero", 0);
    EXPECT_EQ(thread_count(one), 1);
    ZarvoDestroyDaemon(one);

    ZarvoDaemon *daemon = ZarvoCreateThreadedDaemon("adjust", 3);
    EXPECT_STREQ(daemon->name, "adjust");
    EXPECT_STREQ(daemon->lock.name, "adjust");
    EXPECT_EQ(thread_count(daemon), 3);
    // A change that would leave no thread is not applied: 3 - 5 and 3 - 3 both keep 3 rather than
    // dropping to 1. Growth is cut off instead, so 3 + 100 gives 32, and 32 - 31 is allowed
    // because it leaves exactly 1.
    EXPECT_EQ(ZarvoAdjustDaemonThreads(daemon, -5), 3);
    EXPECT_EQ(ZarvoAdjustDaemonThreads(daemon, -3), 3);
    EXPECT_EQ(ZarvoAdjustDaemonThreads(daemon, 100), 32);
    EXPECT_EQ(ZarvoAdjustDaemonThreads(daemon, -31), 1);
    EXPECT_EQ(thread_count(daemon), 1);
    ZarvoDestroyDaemon(daemon);
}

TEST_F(DaemonTest, RefusedThreadCreationIsLoggedAndLeavesFewerThreads)
{
    QvkThreadFailNext(1);
    ZarvoDaemon *daemon = ZarvoCreateThreadedDaemon("short", 2);
    // The first creation fails and growing stops there.
    EXPECT_EQ(thread_count(daemon), 0);
    EXPECT_NE(QvkDebugLogText().find("ZX-oxav Error:ZarvoAdjustDaemonThreads: PlatformCreateDaemon failed\n"),
              std::string::npos)
        << QvkDebugLogText();
    // Only one creation was set to fail, so the daemon can still grow from zero threads, and the
    // entry below proves that the new thread serves the queue.
    EXPECT_EQ(ZarvoAdjustDaemonThreads(daemon, 1), 1);
    ASSERT_EQ(ZarvoEnqueueForDaemonX(daemon, reinterpret_cast<void *>(7), Work::callout, nullptr, 1, 0), 0u);
    ASSERT_TRUE(eventually([&] { return work.count() == 1; }));
    ZarvoDestroyDaemon(daemon);
}

TEST_F(DaemonTest, PooledEntriesAreFreedAndAllocationFailureIsReported)
{
    ULONGLONG mark = QvkPoolMark();
    ZarvoDaemon *daemon = ZarvoCreateThreadedDaemon("pooled", 2);
    // Armed after the daemon exists, so that the single failure falls on the entry allocated by
    // the next enqueue.
    QvkPoolFailTag(QvkTag("OxaL"), 1);
    EXPECT_EQ(ZarvoEnqueueForDaemonX(daemon, nullptr, Work::callout, nullptr, 0, 0), 0xFFFFFFFFu);
    for (int i = 0; i < 20; ++i)
        ASSERT_EQ(ZarvoEnqueueForDaemonX(daemon, reinterpret_cast<void *>(intptr_t(i)), Work::callout,
                                         nullptr, 0, 0),
                  0u);
    ASSERT_TRUE(eventually([&] { return work.count() == 20; }));
    // The leak check has to follow the destroy, since the daemon itself was allocated after the
    // mark.
    ZarvoDestroyDaemon(daemon);
    EXPECT_EQ(QvkPoolLiveBlocks(mark), 0u) << QvkPoolLeakReport(mark);
}

TEST_F(DaemonTest, DestroyDropsEntriesQueuedBehindTheExitWithoutLeaking)
{
    ULONGLONG mark = QvkPoolMark();
    ZarvoDaemon *daemon = ZarvoCreateThreadedDaemon("dying", 1);
    Gate gate;
    ZarvoEnqueueForDaemonX(daemon, &gate, Gate::callout, nullptr, 1, 0);
    ASSERT_TRUE(eventually([&] { return gate.entered.load(); }));

    // Destroying needs its own thread because it cannot finish while the only worker is held in
    // the gate.
    std::thread destroyer([&] { ZarvoDestroyDaemon(daemon); });
    // The exit entry is queued first; this one lands behind it.
    ASSERT_TRUE(eventually([&] { return !queue_empty(daemon); }));
    ZarvoEnqueueForDaemonX(daemon, reinterpret_cast<void *>(9), Work::callout, nullptr, 1, 0);
    gate.release();
    destroyer.join();
    // Entry 9 is discarded without its callout running, yet its memory must still be returned, as
    // the next check shows.
    EXPECT_EQ(work.count(), 0u);
    EXPECT_EQ(QvkPoolLiveBlocks(mark), 0u) << QvkPoolLeakReport(mark);
}

TEST_F(DaemonTest, ManyThreadsServeOneQueue)
{
    ZarvoDaemon *daemon = ZarvoCreateThreadedDaemon("many", 4);
    const int n = 2000;
    std::vector<std::thread> producers;
    for (int p = 0; p < 4; ++p)
        producers.emplace_back([&, p] {
            // Each of the four producers queues 500 entries with priorities 0 to 2. Numbers start
            // at p * 2000, so no two entries share one.
            for (int i = 0; i < n / 4; ++i)
                ZarvoEnqueueForDaemonX(daemon, reinterpret_cast<void *>(intptr_t(p * n + i)), Work::callout,
                                       nullptr, 1, uint32_t(i % 3));
        });
    for (auto &t : producers)
        t.join();
    // Only the total is checked, because four workers may record their callouts in any order.
    ASSERT_TRUE(eventually([&] { return work.count() == size_t(n); }));
    ZarvoDestroyDaemon(daemon);
}

} // namespace
} // namespace daemon_test
