/*
 * Exercises the locks, sleep channels, semaphores, event counters and pool allocation of the
 * driver base, mostly with real threads. A test that needs another thread to be asleep polls the
 * waiter list or a waiter count until the thread shows up there, and then acts, so the order of
 * events does not depend on timing. Shared fields are read under their lock while other threads
 * may still change them, and directly after those threads are joined. Event counter tests also set
 * up the global lock, wait channel and time-out service first.
 */
#include "zarvo_sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "daemon.h"
#include "nt/qvk.h"
#include "timeout.h"

namespace zarvo_sync_test
{

namespace
{

// Polls a condition with a time limit, so that a lost wake-up gives a failed check and not a hang.
// The condition is called many times and must have no side effects.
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

// Number of sleepers on a channel, read under its queue lock.
int sleepers(ZarvoCondVar *cv)
{
    KLOCK_QUEUE_HANDLE handle;
    KeAcquireInStackQueuedSpinLock(&cv->queueLock, &handle);
    int n = 0;
    // The list is circular and its head is no sleeper, so the walk ends when it is back at the
    // head. An empty list gives 0.
    for (LIST_ENTRY *e = cv->waiters.Flink; e != &cv->waiters; e = e->Flink)
        ++n;
    KeReleaseInStackQueuedSpinLock(&handle);
    return n;
}

// The value is copied while the lock is held, so a thread that changes the field under the same
// lock cannot race with the read.
template <typename T> T locked_read(ZarvoSpinLock *lock, const T &field)
{
    ZarvoPlatformLock(lock);
    T value = field;
    ZarvoPlatformUnlock(lock);
    return value;
}

// Records the order in which threads reach their mark.
struct Order {
    std::mutex mutex;
    std::vector<int> marks;
    void mark(int who)
    {
        std::lock_guard<std::mutex> guard(mutex);
        marks.push_back(who);
    }
    // A copy is returned, so the caller can compare it after the mutex has been released.
    std::vector<int> get()
    {
        std::lock_guard<std::mutex> guard(mutex);
        return marks;
    }
};

TEST(ZarvoSpinLockTest, InitializeCopiesAtMost32CharactersAndFreeClears)
{
    ZarvoSpinLock lock;
    // The fill pattern shows that initialization really writes the fields checked below.
    std::memset(&lock, 0x5A, sizeof lock);
    ZarvoInitializeLock(&lock, "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789", ZARVO_LOCK_CLASS_OBJECT);
    // 26 letters and 6 digits fill the 32 characters. The comparison is by length, since a name
    // this long need not be followed by a terminator.
    EXPECT_EQ(std::memcmp(lock.name, "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345", 32), 0);
    EXPECT_EQ(lock.owner, -1);
    EXPECT_EQ(lock.lockClass, 9);

    // The shorter name must end properly although the longer one filled the array before.
    ZarvoInitializeLock(&lock, "short", ZARVO_LOCK_CLASS_GLOBAL);
    EXPECT_STREQ(lock.name, "short");

    EXPECT_EQ(ZarvoFreeLock(&lock), 0);
    // A freed lock has owner 0, unlike an initialized one, whose owner is -1.
    EXPECT_EQ(lock.owner, 0);
    EXPECT_EQ(lock.lockClass, 0);
    EXPECT_EQ(lock.name[0], '\0');
}

TEST(ZarvoSpinLockTest, LockRaisesToDispatchAndUnlockRestoresTheSavedLevel)
{
    ZarvoSpinLock lock;
    ZarvoInitializeLock(&lock, "raise", ZARVO_LOCK_CLASS_OBJECT);
    ASSERT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    // The lock call returns the level it found and also keeps it in the lock, which is where
    // unlock, given no level, can get it back.
    EXPECT_EQ(ZarvoPlatformLock(&lock), PASSIVE_LEVEL);
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    EXPECT_EQ(lock.savedIrql, PASSIVE_LEVEL);
    ZarvoPlatformUnlock(&lock);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
}

TEST(ZarvoThreadIdTest, DefaultIsTheCurrentThreadObjectAndTheHookReplacesIt)
{
    EXPECT_EQ(ZarvoCurrentThreadId(), int64_t(reinterpret_cast<intptr_t>(KeGetCurrentThread())));
    int64_t other = 0;
    // The join comes in the same statement, so the value is complete before it is compared.
    std::thread([&] { other = ZarvoCurrentThreadId(); }).join();
    EXPECT_NE(other, ZarvoCurrentThreadId());

    zarvoThreadIdHook = [] { return int64_t(77); };
    EXPECT_EQ(ZarvoCurrentThreadId(), 77);
    // The hook is global and would otherwise give later tests the id 77 in every thread.
    zarvoThreadIdHook = ZarvoDefaultThreadId;
}

TEST(ZarvoCondVarTest, WakeupWithoutSleepersIsNotRememberedByALaterSleep)
{
    ZarvoCondVar cv;
    ZarvoInitializeCondVar(&cv);
    ZarvoWakeup(&cv);
    EXPECT_EQ(sleepers(&cv), 0);

    std::atomic<bool> woke{false};
    std::thread sleeper([&] {
        ZarvoSleep(&cv, nullptr);
        woke = true;
    });
    // The second wake-up may come only after the sleeper is on the list. Sent earlier, it would be
    // lost and the join would never return.
    ASSERT_TRUE(eventually([&] { return sleepers(&cv) == 1; }));
    EXPECT_FALSE(woke);
    ZarvoWakeup(&cv);
    sleeper.join();
    EXPECT_TRUE(woke);
    EXPECT_EQ(sleepers(&cv), 0);
}

TEST(ZarvoCondVarTest, WakeupOneWakesTheLongestSleeperAndWakeupTheRest)
{
    ZarvoCondVar cv;
    ZarvoInitializeCondVar(&cv);
    Order order;
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i) {
        threads.emplace_back([&, i] {
            ZarvoSleep(&cv, nullptr);
            order.mark(i);
        });
        // Each thread is queued before the next one starts, which fixes the list order as 0, 1, 2.
        ASSERT_TRUE(eventually([&] { return sleepers(&cv) == i + 1; }));
    }
    ZarvoWakeupOneFunc(&cv);
    ASSERT_TRUE(eventually([&] { return order.get().size() == 1; }));
    EXPECT_EQ(order.get(), (std::vector<int>{0}));
    EXPECT_EQ(sleepers(&cv), 2);
    ZarvoWakeup(&cv);
    for (auto &t : threads)
        t.join();
    // The last two are woken together and may reach their mark in either order, so just the number
    // of marks is checked.
    EXPECT_EQ(order.get().size(), 3u);
}

TEST(ZarvoCondVarTest, SleepReleasesTheCallersLockAndTakesItBack)
{
    ZarvoSpinLock lock;
    ZarvoInitializeLock(&lock, "cvlock", ZARVO_LOCK_CLASS_OBJECT);
    ZarvoCondVar cv;
    ZarvoInitializeCondVar(&cv);
    int state = 0;
    std::thread waiter([&] {
        ZarvoPlatformLock(&lock);
        // The state is checked again after each wake-up, under the lock that also guards its
        // change.
        while (state == 0)
            ZarvoSleep(&cv, &lock);
        // Dispatch level shows that the sleep came back with the lock held. The unlock then has to
        // restore the level from before the first lock.
        EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
        state = 2;
        ZarvoPlatformUnlock(&lock);
        EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    });
    ASSERT_TRUE(eventually([&] { return sleepers(&cv) == 1; }));
    ZarvoPlatformLock(&lock); // free while the waiter sleeps
    state = 1;
    ZarvoWakeup(&cv);
    ZarvoPlatformUnlock(&lock);
    waiter.join();
    EXPECT_EQ(state, 2);
}

// An owner record as the counted sleep and wake-up helpers expect it.
struct CountedOwner {
    ZarvoSpinLock lock;
    ZarvoCondVar channel;
    // The count of sleeping threads is back at 0 after each round, while the counter itself is
    // handed to the helpers as a separate pointer.
    int32_t sleepers = 0;
    int32_t count = 0;
};

TEST(ZarvoCountedTest, ACounterLoweredWithoutTheLockWakesItsSleeperEveryTime)
{
    CountedOwner owner;
    ZarvoInitializeLock(&owner.lock, "countedlock", ZARVO_LOCK_CLASS_OBJECT);
    ZarvoInitializeCondVar(&owner.channel);
    // Each round races the decrement to 0 against a sleeper that is about to
    // sleep: a lost wake-up leaves the sleeper asleep and the round unfinished.
    for (int round = 0; round < 500; ++round) {
        // The counter goes to 2, one for this thread and one for the other. Whichever lowers it to
        // 0 has to wake the sleeper. If both are done before the sleeper looks, it must not sleep
        // at all.
        ZarvoPlatformLock(&owner.lock);
        ZarvoCountIn(&owner.count);
        ZarvoCountIn(&owner.count);
        ZarvoPlatformUnlock(&owner.lock);
        std::atomic<bool> done{false};
        std::thread sleeper([&] {
            ZarvoPlatformLock(&owner.lock);
            ZarvoSleepWhileCounted(&owner, &owner.count);
            EXPECT_EQ(owner.count, 0);
            ZarvoPlatformUnlock(&owner.lock);
            done = true;
        });
        std::thread other([&] { ZarvoCountOut(&owner, &owner.count); });
        ZarvoCountOut(&owner, &owner.count);
        other.join();
        ASSERT_TRUE(eventually([&] { return done.load(); })) << "round " << round;
        sleeper.join();
        EXPECT_EQ(owner.sleepers, 0);
    }
    // Without sleepers nothing is woken, and a later sleep on 0 returns at once.
    EXPECT_EQ(sleepers(&owner.channel), 0);
    ZarvoPlatformLock(&owner.lock);
    ZarvoSleepWhileCounted(&owner, &owner.count);
    ZarvoPlatformUnlock(&owner.lock);
}

TEST(ZarvoCondVarDeathTest, BrokenWaiterListStopsTheSystem)
{
    // This style runs the test program anew for the dying statement instead of continuing in a
    // bare fork, which matters where threads are in use.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ZarvoCondVar cv;
    ZarvoInitializeCondVar(&cv);
    LIST_ENTRY stray;
    cv.waiters.Flink = &stray;
    cv.waiters.Blink = &stray;
    stray.Flink = &stray; // does not point back at the head
    stray.Blink = &stray;
    EXPECT_DEATH(ZarvoWakeupOneFunc(&cv), "KERNEL_SECURITY_CHECK_FAILURE");
}

TEST(ZarvoSemaTest, InitializeNamesTheLockAndTryGetCounts)
{
    ZarvoSema sema;
    std::memset(&sema, 0xFF, sizeof sema);
    ZarvoInitializeSema(&sema, "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123", 2);
    // "Sema-" and 26 letters make 31 characters, which with the terminator fill the 32 of the lock
    // name. The digits are cut off.
    EXPECT_STREQ(sema.lock.name, "Sema-ABCDEFGHIJKLMNOPQRSTUVWXYZ");
    EXPECT_EQ(sema.lock.lockClass, 9);
    EXPECT_EQ(sema.ownerThread, -1);
    EXPECT_EQ(sema.waitList, nullptr);
    EXPECT_EQ(sema.flags & ZARVO_SEMA_EMBEDDED_IN_USE, 0u);

    // An initial count of 2 allows two gets, one by each call, and the next try returns 0 without
    // sleeping.
    EXPECT_EQ(ZarvoTryGetSema(&sema), 1);
    EXPECT_EQ(ZarvoGetSema(&sema), 1);
    EXPECT_EQ(ZarvoTryGetSema(&sema), 0);
    ZarvoPutSema(&sema);
    ZarvoPutSema(&sema);
    ZarvoPutSema(&sema); // no upper bound
    EXPECT_EQ(sema.count, 3);
    EXPECT_EQ(ZarvoFreeSema(&sema), 0);
    EXPECT_EQ(sema.lock.name[0], '\0');
}

TEST(ZarvoSemaTest, OwnerIsRecordedOnlyForAMutexStyleSemaphore)
{
    ZarvoSema mutex;
    // An initial count of 1 makes the semaphore mutex-style: the holder is recorded and the put
    // clears it to -1. With a count of 2 no owner is kept, even though this thread holds one unit.
    ZarvoInitializeSema(&mutex, "m", 1);
    ZarvoGetSema(&mutex);
    EXPECT_EQ(ZarvoOwnsSema(&mutex), 1);
    int other = -1;
    std::thread([&] { other = ZarvoOwnsSema(&mutex); }).join();
    EXPECT_EQ(other, 0);
    ZarvoPutSema(&mutex);
    EXPECT_EQ(ZarvoOwnsSema(&mutex), 0);
    EXPECT_EQ(mutex.ownerThread, -1);

    ZarvoSema counting;
    ZarvoInitializeSema(&counting, "c", 2);
    ZarvoGetSema(&counting);
    EXPECT_EQ(counting.ownerThread, -1);
    EXPECT_EQ(ZarvoOwnsSema(&counting), 0);
}

TEST(ZarvoSemaTest, GetOnAnEmptySemaphoreSleepsUntilPutsAndFreesItsWaitNodes)
{
    // The mark lets the last check count the pool blocks that were allocated from here on and are
    // still live.
    ULONGLONG mark = QvkPoolMark();
    ZarvoSema sema;
    ZarvoInitializeSema(&sema, "empty", 0);
    std::atomic<int> got{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i)
        threads.emplace_back([&] {
            ZarvoGetSema(&sema);
            ++got;
        });
    // One waiter uses the embedded node, the others allocated ones.
    ASSERT_TRUE(eventually([&] { return sleepers(&sema.channel) == 3; }));
    EXPECT_EQ(got, 0);
    EXPECT_NE(sema.flags & ZARVO_SEMA_EMBEDDED_IN_USE, 0u);
    // One put lets one waiter go on, so the number of returned gets climbs in step with the puts.
    for (int i = 1; i <= 3; ++i) {
        ZarvoPutSema(&sema);
        ASSERT_TRUE(eventually([&] { return got == i; }));
    }
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(sema.count, 0);
    EXPECT_EQ(sema.waitList, nullptr);
    EXPECT_EQ(sema.flags & ZARVO_SEMA_EMBEDDED_IN_USE, 0u);
    EXPECT_EQ(QvkPoolLiveBlocks(mark), 0u);
}

TEST(ZarvoSemaTest, MutexStyleSemaphoreExcludesUnderContention)
{
    ZarvoSema mutex;
    ZarvoInitializeSema(&mutex, "contended", 1);
    // A plain int, protected by nothing but the semaphore. If two threads were inside at once,
    // increments could be lost and the sum would fall short of 4 * 2000.
    int counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                ZarvoGetSema(&mutex);
                EXPECT_EQ(ZarvoOwnsSema(&mutex), 1);
                ++counter;
                ZarvoPutSema(&mutex);
            }
        });
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(counter, 8000);
    EXPECT_EQ(mutex.count, 1);
}

// Counts are read through the semaphore's own lock while the other threads are running.
struct RWSemaTest : ::testing::Test {
    ZarvoRWSema rw;
    Order order;
    void SetUp() override { ZarvoRWSemaInit(&rw, "rw"); }
    int32_t field(const int32_t &f) { return locked_read(&rw.lock, f); }
};

TEST_F(RWSemaTest, InitializeNamesTheLockWithClass10)
{
    EXPECT_STREQ(rw.lock.name, "rw");
    EXPECT_EQ(rw.lock.lockClass, 10);
    EXPECT_EQ(rw.lock.owner, -1);
    EXPECT_EQ(rw.writerThread, -1);
    ZarvoFreeRWSema(&rw);
    EXPECT_EQ(rw.lock.name[0], '\0');
    // Freeing a null pointer must be accepted.
    ZarvoFreeRWSema(nullptr);
}

TEST_F(RWSemaTest, AWaitingWriterGoesInBeforeLaterReaders)
{
    ZarvoRWSemaGet(&rw, ZARVO_RWSEMA_READ);
    std::thread writer([&] {
        ZarvoRWSemaGet(&rw, ZARVO_RWSEMA_WRITE);
        order.mark(1);
        EXPECT_EQ(ZarvoRWSemaOwns(&rw), 1);
        ZarvoRWSemaPut(&rw, ZARVO_RWSEMA_WRITE);
    });
    ASSERT_TRUE(eventually([&] { return field(rw.writersWaiting) == 1; }));

    // The start value 7 is neither result, so the 0 checked below must have been stored by the
    // call. The try fails although just a reader holds the semaphore, because a writer is waiting.
    int32_t success = 7;
    ZarvoRWSemaTryGet(&rw, ZARVO_RWSEMA_READ, &success);
    EXPECT_EQ(success, 0);
    std::thread reader([&] {
        ZarvoRWSemaGet(&rw, ZARVO_RWSEMA_READ);
        order.mark(2);
        ZarvoRWSemaPut(&rw, ZARVO_RWSEMA_READ);
    });
    ASSERT_TRUE(eventually([&] { return field(rw.readersWaiting) == 1; }));
    EXPECT_TRUE(order.get().empty());

    // This was the last reader, so the waiting writer goes in first, and the second reader follows
    // after the writer's put.
    ZarvoRWSemaPut(&rw, ZARVO_RWSEMA_READ);
    writer.join();
    reader.join();
    EXPECT_EQ(order.get(), (std::vector<int>{1, 2}));
    EXPECT_EQ(rw.activeReaders, 0);
    EXPECT_EQ(rw.writerActive, 0);
    EXPECT_EQ(rw.writerThread, -1);
}

TEST_F(RWSemaTest, TryGetFollowsHoldersAndIgnoresUnknownModes)
{
    int32_t success = 0;
    ZarvoRWSemaTryGet(&rw, ZARVO_RWSEMA_READ, &success);
    EXPECT_EQ(success, 1);
    // A read hold shuts out a writer, even one from the same thread. Further down, a write hold
    // shuts out readers in the same way.
    ZarvoRWSemaTryGet(&rw, ZARVO_RWSEMA_WRITE, &success);
    EXPECT_EQ(success, 0);
    ZarvoRWSemaPut(&rw, ZARVO_RWSEMA_READ);

    ZarvoRWSemaTryGet(&rw, ZARVO_RWSEMA_WRITE, &success);
    EXPECT_EQ(success, 1);
    EXPECT_EQ(ZarvoRWSemaOwns(&rw), 1);
    ZarvoRWSemaTryGet(&rw, ZARVO_RWSEMA_READ, &success);
    EXPECT_EQ(success, 0);
    ZarvoRWSemaPut(&rw, ZARVO_RWSEMA_WRITE);
    EXPECT_EQ(ZarvoRWSemaOwns(&rw), 0);

    // Unknown modes make a try store 0, and get and put change nothing, so both holder fields are
    // still 0 at the end.
    success = 5;
    ZarvoRWSemaTryGet(&rw, 3, &success);
    EXPECT_EQ(success, 0);
    ZarvoRWSemaGet(&rw, 0);
    ZarvoRWSemaPut(&rw, 7);
    EXPECT_EQ(rw.activeReaders, 0);
    EXPECT_EQ(rw.writerActive, 0);
}

TEST_F(RWSemaTest, DoWritersLetsAWaitingWriterThroughAndReturnsWithTheReadHold)
{
    ZarvoRWSemaGet(&rw, ZARVO_RWSEMA_READ);
    ZarvoRWSemaDoWriters(&rw); // nobody waits: nothing happens
    EXPECT_EQ(rw.activeReaders, 1);

    std::thread writer([&] {
        ZarvoRWSemaGet(&rw, ZARVO_RWSEMA_WRITE);
        order.mark(1);
        ZarvoRWSemaPut(&rw, ZARVO_RWSEMA_WRITE);
    });
    ASSERT_TRUE(eventually([&] { return field(rw.writersWaiting) == 1; }));
    // The call has to give up the read hold for the writer to get in, and take it again before
    // returning. Mark 2 is set after the return, so the order 1, 2 proves that the writer ran in
    // between.
    ZarvoRWSemaDoWriters(&rw);
    order.mark(2);
    EXPECT_EQ(field(rw.activeReaders), 1);
    ZarvoRWSemaPut(&rw, ZARVO_RWSEMA_READ);
    writer.join();
    EXPECT_EQ(order.get(), (std::vector<int>{1, 2}));
}

// Event counters need the time-out service for their time-out elements.
struct EcTest : ::testing::Test {
    ZarvoSpinLock lock;
    ZarvoEc ec[2];
    void SetUp() override
    {
        ZarvoInitializeLock(&zarvoLock, "ZarvoLock", ZARVO_LOCK_CLASS_GLOBAL);
        ZarvoInitializeCondVar(&zarvoWaitChannel);
        // The global lock and wait channel are initialized first, before the time-out service is
        // prepared.
        ZarvoTimeoutPreInit();
        ZarvoInitializeLock(&lock, "ec", ZARVO_LOCK_CLASS_OBJECT);
        EXPECT_EQ(ZarvoEcInitialize(&ec[0]), 0);
        EXPECT_EQ(ZarvoEcInitialize(&ec[1]), 0);
    }
    void TearDown() override
    {
        if (zarvoTimeoutDaemon != nullptr)
            ZarvoDestroyDaemon(zarvoTimeoutDaemon);
        // A null pointer means that there is no time-out daemon. Tests that expect arming to fail
        // depend on finding it so.
        zarvoTimeoutDaemon = nullptr;
    }
    int await(ZarvoEcWait *elements, uint32_t count, uint32_t *index)
    {
        // The wait is entered with the lock held and also returns with it held, so the unlock here
        // is needed after success and failure alike.
        ZarvoPlatformLock(&lock);
        int result = ZarvoAwaitEvents(elements, count, &lock, index);
        EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL); // returns holding the lock
        ZarvoPlatformUnlock(&lock);
        return result;
    }
    void advance(int which, uint32_t n)
    {
        // The counter is advanced under the same lock that the waiter passes to its wait, so a
        // step cannot fall between the waiter's check and its sleep.
        ZarvoPlatformLock(&lock);
        ZarvoAdvancEcByN(&ec[which], n);
        ZarvoPlatformUnlock(&lock);
    }
};

TEST_F(EcTest, CurrentAndNextValues)
{
    advance(0, 5);
    EXPECT_EQ(ZarvoGetCurrentEcValue(&ec[0]), 5u);
    EXPECT_EQ(ZarvoGetNextEcValue(&ec[0]), 6u);
}

TEST_F(EcTest, AnAlreadyReachedElementReturnsAtOnceWithoutArmingItsTimeOut)
{
    // The counter at 3 is already past the 2 asked for in the third element, so index 2 is
    // reported and nothing stays queued on the first counter.
    advance(1, 3);
    // Without a time-out daemon an armed time-out would make the result -1.
    ZarvoEcWait elements[] = {{&ec[0], 1}, {ZARVO_EC_TIMEOUT, 1000}, {&ec[1], 2}};
    uint32_t index = 99;
    EXPECT_EQ(await(elements, 3, &index), 0);
    EXPECT_EQ(index, 2u);
    EXPECT_EQ(ec[0].waiters, nullptr);
}

TEST_F(EcTest, AdvanceWakesTheWaiterWhoseValueIsReachedAcrossWrapAround)
{
    // The counter starts 21 steps short of 5, across the 32-bit wrap. A plain unsigned comparison
    // would take 0xFFFFFFF0 as already past 5 and return at once.
    ec[1].value = 0xFFFFFFF0u;
    ZarvoEcWait elements[] = {{&ec[0], 10}, {&ec[1], 0x5}};
    uint32_t index = 99;
    // A wait gives 0 or -1 in these tests, so -2 means that it has not returned yet.
    std::atomic<int> result{-2};
    std::thread waiter([&] { result = await(elements, 2, &index); });
    ASSERT_TRUE(eventually([&] { return locked_read(&lock, ec[1].waiters) != nullptr; }));
    advance(1, 0x10); // 0x00000000: still short of 5
    // The first counter goes to 1 of the 10 asked for, so this step must not end the wait either.
    advance(0, 1);
    EXPECT_EQ(result, -2);
    advance(1, 0x10); // 0x10 is past 5 modulo 2^32
    waiter.join();
    EXPECT_EQ(result, 0);
    EXPECT_EQ(index, 1u);
    EXPECT_EQ(ec[0].waiters, nullptr);
    EXPECT_EQ(ec[1].waiters, nullptr);
}

TEST_F(EcTest, TimeOutElementEndsTheWait)
{
    // The daemon must exist before the wait, or the time-out could not be armed and the result
    // would be -1.
    zarvoTimeoutDaemon = ZarvoCreateThreadedDaemon("qv2d", 1);
    ZarvoEcWait elements[] = {{&ec[0], 1}, {ZARVO_EC_TIMEOUT, 2000}};
    uint32_t index = 99;
    EXPECT_EQ(await(elements, 2, &index), 0);
    EXPECT_EQ(index, 1u);
    // The wait ended through the time-out, yet the waiter must also have been taken off the
    // counter that never moved.
    EXPECT_EQ(ec[0].waiters, nullptr);
}

TEST_F(EcTest, TimeOutThatCannotBeArmedGivesMinusOne)
{
    ZarvoEcWait elements[] = {{&ec[0], 1}, {ZARVO_EC_TIMEOUT, 2000}};
    uint32_t index = 99;
    EXPECT_EQ(await(elements, 2, &index), -1);
    // The index names the element whose time-out could not be armed.
    EXPECT_EQ(index, 1u);
}

TEST_F(EcTest, AWaitOnNothingFailsInsteadOfSleepingForever)
{
    uint32_t index = 99;
    // With no element there is nothing that could end the sleep, so the call has to fail at once.
    EXPECT_EQ(await(nullptr, 0, &index), -1);
}

TEST(ZarvoMallocTest, TagsAreOxaFollowedByTheIndexLetter)
{
    // The last letter is 'A' plus the index in ASCII: 11 gives 'L' and 57 gives 'z'. Larger
    // indexes stay at 'z'.
    struct Case {
        uint32_t index;
        ULONG tag;
    } cases[] = {{0, QvkTag("OxaA")},  {11, QvkTag("OxaL")}, {13, QvkTag("OxaN")},
                 {57, QvkTag("Oxaz")}, {58, QvkTag("Oxaz")}, {1000, QvkTag("Oxaz")}};
    for (const Case &c : cases)
        EXPECT_EQ(ZarvoPoolTag(c.index), c.tag) << c.index;
}

TEST(ZarvoMallocTest, SizeZeroFailureAndZeroing)
{
    // Size 0 returns null even with the wait flag, which would otherwise mean retrying.
    EXPECT_EQ(ZarvoPlatformMalloc(0, ZARVO_MALLOC_WAIT, ZARVO_TAG_A), nullptr);

    // One allocation with this tag is made to fail. Without the wait flag the failure is passed on
    // as null.
    QvkPoolFailTag(QvkTag("OxaL"), 1);
    EXPECT_EQ(ZarvoPlatformMalloc(64, 0, ZARVO_TAG_L), nullptr);

    ULONGLONG mark = QvkPoolMark();
    auto *block = static_cast<unsigned char *>(ZarvoPlatformMalloc(64, ZARVO_MALLOC_ZERO, ZARVO_TAG_L));
    ASSERT_NE(block, nullptr);
    for (int i = 0; i < 64; ++i)
        ASSERT_EQ(block[i], 0) << i;
    // The snapshot is taken while the block is live and shows that the tag index reached the pool.
    auto usage = QvkPoolSnapshot();
    bool found = false;
    for (const auto &u : usage)
        found |= u.Tag == QvkTag("OxaL") && u.LiveCount > 0;
    EXPECT_TRUE(found);
    ZarvoPlatformFree(block);
    ZarvoPlatformFree(nullptr);
    EXPECT_EQ(QvkPoolLiveBlocks(mark), 0u);
}

TEST(ZarvoMallocDeathTest, PagedFlagTakesPagedPool)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Non-paged pool is fine at DISPATCH_LEVEL; paged pool there is a bug check.
    KIRQL old;
    // The level makes the choice of pool visible: the same request succeeds without the paged flag
    // and stops the system with it.
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    void *block = ZarvoPlatformMalloc(32, 0, ZARVO_TAG_A);
    EXPECT_NE(block, nullptr);
    ZarvoPlatformFree(block);
    KeLowerIrql(old);
    EXPECT_DEATH(
        {
            KIRQL raised;
            KeRaiseIrql(DISPATCH_LEVEL, &raised);
            ZarvoPlatformMalloc(32, ZARVO_MALLOC_PAGED, ZARVO_TAG_A);
        },
        "BAD_POOL_CALLER");
}

TEST(ZarvoMallocTest, WaitFlagRetriesUntilTheAllocationSucceeds)
{
    // A single failure is arranged, so the second attempt succeeds after one pause. The bound of
    // 900 ms leaves some room below the full second.
    QvkPoolFailTag(QvkTag("OxaA"), 1);
    auto start = std::chrono::steady_clock::now();
    void *block = ZarvoPlatformMalloc(16, ZARVO_MALLOC_WAIT, ZARVO_TAG_A);
    auto waited = std::chrono::steady_clock::now() - start;
    ASSERT_NE(block, nullptr);
    EXPECT_GE(waited, std::chrono::milliseconds(900)); // one retry a second
    ZarvoPlatformFree(block);
}

} // namespace
} // namespace zarvo_sync_test
