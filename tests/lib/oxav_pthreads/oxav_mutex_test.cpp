// The error-checking mutex: its owner's second lock and a stranger's unlock
// are refused; the scope lock holds it.
#include "oxav_pthreads/oxav_mutex.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <thread>

namespace oxav_mutex_test
{

namespace
{

TEST(OxavMutex, RefusesASecondLockByItsOwnerAndAnUnlockByAnotherThread)
{
    OxavMutex mutex;
    ASSERT_EQ(mutex.lock(), 0);
    EXPECT_TRUE(mutex.owned_by_caller());
    // The refused second lock adds no lock count: the one unlock below frees the mutex, and the
    // unlock after it gets EPERM.
    EXPECT_EQ(mutex.lock(), EDEADLK);
    int strangerUnlock = 0;
    std::thread([&] { strangerUnlock = mutex.unlock(); }).join();
    EXPECT_EQ(strangerUnlock, EPERM);
    EXPECT_TRUE(mutex.owned_by_caller()) << "a refused unlock keeps the owner";
    EXPECT_EQ(mutex.unlock(), 0);
    EXPECT_FALSE(mutex.owned_by_caller());
    EXPECT_EQ(mutex.unlock(), EPERM);
}

TEST(OxavMutex, TheScopeLockExcludesAnotherThreadUntilItEnds)
{
    OxavMutex mutex;
    int busy = -1;
    {
        OxavMutexLock hold(mutex);
        // A trylock returns at once, whereas a plain lock here would wait for this thread while
        // this thread waits in join.
        std::thread([&] { busy = pthread_mutex_trylock(mutex.native()); }).join();
    }
    EXPECT_EQ(busy, EBUSY);
    int free = -1;
    std::thread([&] {
        free = pthread_mutex_trylock(mutex.native());
        // The thread that took the mutex must also release it, since an unlock from the test's
        // thread would be refused and the mutex destroyed while locked.
        if (free == 0)
            pthread_mutex_unlock(mutex.native());
    }).join();
    EXPECT_EQ(free, 0);
}

} // namespace

} // namespace oxav_mutex_test
