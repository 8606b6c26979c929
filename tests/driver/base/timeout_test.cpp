/*
 * Exercises one-shot time-outs from arming to callout or cancel. ZarvoTimeout hands out an id, the
 * expiry queues a fire routine on the daemon "qv2d", and the callout runs there. A cancel answers
 * 0 when it stopped the callout and 0xFFFFFFFF when there was nothing left to stop. Tests share
 * the global lock, wait channel and daemon pointer, which the fixture sets up anew each time.
 * Timing is never assumed: tests poll for a state or hold the daemon with a blocking callout.
 */
#include "timeout.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "nt/qvk.h"

namespace timeout_test
{

namespace
{

// Polls until the condition holds. The limit only bounds a failing test; a passing one goes on as
// soon as the condition is true.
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

const uint64_t kLong = 60ull * 1000 * 1000; // a minute: never fires during a test

void count_callout(void *arg)
{
    ++*static_cast<std::atomic<int> *>(arg);
}

// A callout that reports it started and then waits to be released.
struct Blocker {
    // A notification event stays signalled once set, so a release that comes before the callout
    // reaches its wait is not lost.
    KEVENT open;
    std::atomic<bool> started{false};
    std::atomic<bool> finished{false};
    Blocker() { KeInitializeEvent(&open, NotificationEvent, FALSE); }
    static void callout(void *arg)
    {
        auto *self = static_cast<Blocker *>(arg);
        self->started = true;
        KeWaitForSingleObject(&self->open, Executive, KernelMode, FALSE, nullptr);
        self->finished = true;
    }
};

// The daemon is created last, after the lock, the wait channel and the time-out table are ready
// for it.
struct TimeoutTest : ::testing::Test {
    void SetUp() override
    {
        ZarvoInitializeLock(&zarvoLock, "ZarvoLock", ZARVO_LOCK_CLASS_GLOBAL);
        ZarvoInitializeCondVar(&zarvoWaitChannel);
        ZarvoTimeoutPreInit();
        zarvoTimeoutDaemon = ZarvoCreateThreadedDaemon("qv2d", 1);
    }
    void TearDown() override
    {
        ZarvoDestroyDaemon(zarvoTimeoutDaemon);
        // A null pointer makes ZarvoTimeout answer -1, so nothing can be armed on the destroyed
        // daemon.
        zarvoTimeoutDaemon = nullptr;
    }
    // Runs everything queued on "qv2d" so far by queueing a marker behind it.
    void drain_daemon()
    {
        std::atomic<int> marker{0};
        ZarvoEnqueueForDaemonX(zarvoTimeoutDaemon, &marker, count_callout, nullptr, 1, 0);
        ASSERT_TRUE(eventually([&] { return marker == 1; }));
    }
    bool daemon_has_work()
    {
        // The daemon's thread and expiring timers change the queue concurrently, so its head is
        // read under the daemon's lock.
        ZarvoPlatformLock(&zarvoTimeoutDaemon->lock);
        bool queued = zarvoTimeoutDaemon->queue != nullptr;
        ZarvoPlatformUnlock(&zarvoTimeoutDaemon->lock);
        return queued;
    }
};

TEST_F(TimeoutTest, FiresOnceAndCancelAfterwardsReportsIt)
{
    std::atomic<int> fired{0};
    // Delays are in microseconds, so this one is a millisecond.
    int64_t id = ZarvoTimeout(1000, count_callout, &fired);
    ASSERT_GE(id, 0);
    ASSERT_TRUE(eventually([&] { return fired == 1; }));
    EXPECT_EQ(ZarvoTimeoutCancel(id), 0xFFFFFFFFu);
    // A second firing already in the queue would have run by the time this returns.
    drain_daemon();
    EXPECT_EQ(fired, 1);
}

TEST_F(TimeoutTest, CancelledTimeOutNeverFires)
{
    std::atomic<int> fired{0};
    int64_t id = ZarvoTimeout(kLong, count_callout, &fired);
    ASSERT_GE(id, 0);
    EXPECT_EQ(ZarvoTimeoutCancel(id), 0u);
    // The first cancel used the id up, so the second finds nothing to stop.
    EXPECT_EQ(ZarvoTimeoutCancel(id), 0xFFFFFFFFu);
    EXPECT_EQ(fired, 0);
}

TEST_F(TimeoutTest, CancelAfterExpiryQueuedButBeforeFireWins)
{
    // Hold "qv2d" so the expiry's fire routine waits in its queue.
    Blocker gate;
    ZarvoEnqueueForDaemonX(zarvoTimeoutDaemon, &gate, Blocker::callout, nullptr, 1, 0);
    ASSERT_TRUE(eventually([&] { return gate.started.load(); }));

    std::atomic<int> fired{0};
    int64_t id = ZarvoTimeout(100, count_callout, &fired);
    ASSERT_GE(id, 0);
    // Work behind the gate means the 100 microsecond timer has expired and its fire routine is
    // queued, but the callout has not begun.
    ASSERT_TRUE(eventually([&] { return daemon_has_work(); }));
    EXPECT_EQ(ZarvoTimeoutCancel(id), 0u);
    // Opening the gate lets the queued fire routine run after the cancel; it must find nothing to
    // call, or fired would become 1.
    KeSetEvent(&gate.open, 0, FALSE);
    drain_daemon();
    EXPECT_EQ(fired, 0);
}

TEST_F(TimeoutTest, CancelDuringTheCalloutWaitsForItToFinish)
{
    Blocker blocker;
    int64_t id = ZarvoTimeout(100, Blocker::callout, &blocker);
    ASSERT_GE(id, 0);
    ASSERT_TRUE(eventually([&] { return blocker.started.load(); }));

    std::atomic<uint32_t> result{0};
    std::atomic<bool> returned{false};
    // The cancel blocks until the callout ends, so it needs a thread of its own while this one
    // stays free to release the callout.
    std::thread canceller([&] {
        result = ZarvoTimeoutCancel(id);
        returned = true;
    });
    // The canceller is asleep on the global channel while the callout runs.
    ASSERT_TRUE(eventually([&] {
        // A waiter on the channel proves the cancel is really asleep, so that returned being false
        // below does not just mean the thread has not got that far.
        KLOCK_QUEUE_HANDLE h;
        KeAcquireInStackQueuedSpinLock(&zarvoWaitChannel.queueLock, &h);
        bool waiting = !IsListEmpty(&zarvoWaitChannel.waiters);
        KeReleaseInStackQueuedSpinLock(&h);
        return waiting;
    }));
    EXPECT_FALSE(returned);
    KeSetEvent(&blocker.open, 0, FALSE);
    canceller.join();
    // The cancel may return only after the callout has ended, because a caller may then free the
    // callout's argument.
    EXPECT_TRUE(blocker.finished);
    EXPECT_EQ(result, 0xFFFFFFFFu);
}

TEST_F(TimeoutTest, UnknownIdsAndAMissingDaemon)
{
    EXPECT_EQ(ZarvoTimeoutCancel(-1), 0xFFFFFFFFu);
    EXPECT_EQ(ZarvoTimeoutCancel(123456), 0xFFFFFFFFu);

    ZarvoDaemon *daemon = zarvoTimeoutDaemon;
    // The daemon is only hidden, not destroyed, and put back below so that TearDown can destroy
    // it.
    zarvoTimeoutDaemon = nullptr;
    std::atomic<int> fired{0};
    EXPECT_EQ(ZarvoTimeout(10, count_callout, &fired), -1);
    zarvoTimeoutDaemon = daemon;
}

TEST_F(TimeoutTest, IdsSkipSlotsStillArmed)
{
    std::atomic<int> fired{0};
    ZarvoPlatformLock(&zarvoLock);
    zarvoTimeoutNextId = 7;
    ZarvoPlatformUnlock(&zarvoLock);
    int64_t seven = ZarvoTimeout(kLong, count_callout, &fired);
    EXPECT_EQ(seven, 7);

    ZarvoPlatformLock(&zarvoLock);
    // 4103 is 4096 + 7, and slot 7 is still held by id 7, so the id is passed over and 4104, in
    // slot 8, is given out.
    zarvoTimeoutNextId = 4103; // slot 7 again
    ZarvoPlatformUnlock(&zarvoLock);
    int64_t next = ZarvoTimeout(kLong, count_callout, &fired);
    EXPECT_EQ(next, 4104);

    ZarvoPlatformLock(&zarvoLock);
    zarvoTimeoutNextId = -5; // a negative id restarts at 0
    ZarvoPlatformUnlock(&zarvoLock);
    int64_t zero = ZarvoTimeout(kLong, count_callout, &fired);
    EXPECT_EQ(zero, 0);

    // The three ids sit in slots 7, 8 and 0, so each can still be cancelled by itself.
    for (int64_t id : {seven, next, zero})
        EXPECT_EQ(ZarvoTimeoutCancel(id), 0u);
}

TEST_F(TimeoutTest, AllSlotsTakenGivesMinusOne)
{
    // Pool blocks allocated after this mark are the ones counted below.
    ULONGLONG mark = QvkPoolMark();
    std::atomic<int> fired{0};
    std::vector<int64_t> ids;
    for (int i = 0; i < ZARVO_TIMEOUT_SLOTS; ++i) {
        int64_t id = ZarvoTimeout(kLong, count_callout, &fired);
        ASSERT_GE(id, 0) << i;
        ids.push_back(id);
    }
    EXPECT_EQ(ZarvoTimeout(kLong, count_callout, &fired), -1);
    for (int64_t id : ids)
        ASSERT_EQ(ZarvoTimeoutCancel(id), 0u);
    // Timer objects beyond the preallocated ones went back to the pool.
    EXPECT_TRUE(eventually([&] { return QvkPoolLiveBlocks(mark) == 0; })) << QvkPoolLeakReport(mark);
    // The cancelled slots can be used again. Only the sign of the id is checked, as numbering has
    // moved on.
    int64_t again = ZarvoTimeout(kLong, count_callout, &fired);
    EXPECT_GE(again, 0);
    EXPECT_EQ(ZarvoTimeoutCancel(again), 0u);
}

TEST_F(TimeoutTest, ManyShortTimeOutsAllFireAndReturnTheirTimers)
{
    ULONGLONG mark = QvkPoolMark();
    std::atomic<int> fired{0};
    // Arms 40 more than the preallocated timers, with delays of 100, 110, 120 microseconds and so
    // on, so early ones expire while later ones are still being armed.
    const int n = ZARVO_TIMER_PREALLOCATED + 40;
    for (int i = 0; i < n; ++i)
        ASSERT_GE(ZarvoTimeout(uint64_t(100 + i * 10), count_callout, &fired), 0);
    ASSERT_TRUE(eventually([&] { return fired == n; }));
    EXPECT_TRUE(eventually([&] { return QvkPoolLiveBlocks(mark) == 0; })) << QvkPoolLeakReport(mark);
}

} // namespace
} // namespace timeout_test
