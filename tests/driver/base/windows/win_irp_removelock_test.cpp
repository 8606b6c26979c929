// The base's remove lock and the common device header.
#include "win_fixture.h"

#include <atomic>
#include <thread>

namespace win_irp_removelock_test
{

using namespace winfix;

namespace
{

const auto *env = ::testing::AddGlobalTestEnvironment(new WinEnv);

class RemoveLockTest : public WinTest
{
protected:
    // Googletest makes a new fixture for each test, so each one starts with a fresh lock and a
    // count of 0. A failed assertion here keeps the test body from running.
    void SetUp() override
    {
        WinTest::SetUp();
        ASSERT_EQ(ZarvoWinInitializeRemoveLock(&lock), 1);
    }
    ZarvoWinRemoveLock lock;
};

TEST_F(RemoveLockTest, ANullLockIsRefusedEverywhere)
{
    EXPECT_EQ(ZarvoWinInitializeRemoveLock(nullptr), 0);
    EXPECT_EQ(ZarvoWinAcquireRemoveLock(nullptr), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(ZarvoWinReleaseRemoveLockAndWait(nullptr), (int32_t)STATUS_UNSUCCESSFUL);
    // There is no result to check; the call just has to return.
    ZarvoWinResetRemoveLock(nullptr);
}

TEST_F(RemoveLockTest, AcquisitionsAreCountedAndReleased)
{
    EXPECT_STREQ(lock.lock.name, "RemoveLock");
    EXPECT_EQ(lock.lock.lockClass, ZARVO_WIN_REMOVE_LOCK_CLASS);
    EXPECT_EQ(ZarvoWinAcquireRemoveLock(&lock), STATUS_SUCCESS);
    EXPECT_EQ(ZarvoWinAcquireRemoveLock(&lock), STATUS_SUCCESS);
    // The count holds the acquisitions alone, with no extra one from the initialisation. A remover
    // therefore has to acquire the lock itself before it releases and waits.
    EXPECT_EQ(lock.ioCount, 2);
    EXPECT_EQ(ZarvoWinReleaseRemoveLock(&lock), 0);
    EXPECT_EQ(ZarvoWinReleaseRemoveLock(&lock), 0);
    EXPECT_EQ(lock.ioCount, 0);
}

TEST_F(RemoveLockTest, TheLastReleaseWakesTheRemoverAndLaterAcquisitionsAreRefusedUntilAReset)
{
    ASSERT_EQ(ZarvoWinAcquireRemoveLock(&lock), STATUS_SUCCESS); // the remover's
    ASSERT_EQ(ZarvoWinAcquireRemoveLock(&lock), STATUS_SUCCESS); // a request's
    std::atomic<bool> removed{false};
    // Gives up the remover's own acquisition, which takes the count from 2 to 1, and blocks there
    // until the request's is released.
    std::thread remover([&] {
        ZarvoWinReleaseRemoveLockAndWait(&lock);
        removed = true;
    });
    // While the removal waits, new acquisitions see it pending.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Until the remover thread has run, acquisitions still succeed. Each is given back at once,
    // since one left over would keep the remover waiting for good. The deadline turns a removal
    // that never starts into a failure.
    while (ZarvoWinAcquireRemoveLock(&lock) == STATUS_SUCCESS) {
        ZarvoWinReleaseRemoveLock(&lock);
        ASSERT_LT(std::chrono::steady_clock::now(), deadline);
        std::this_thread::yield();
    }
    EXPECT_EQ(ZarvoWinAcquireRemoveLock(&lock), STATUS_DELETE_PENDING);
    EXPECT_FALSE(removed);
    // The request's release takes the count to 0 and wakes the remover; join then makes sure the
    // lock's final state is read after the thread is done.
    ZarvoWinReleaseRemoveLock(&lock);
    remover.join();
    EXPECT_TRUE(removed);
    EXPECT_EQ(lock.removed, 1);
    EXPECT_EQ(lock.removePending, 0);
    EXPECT_EQ(ZarvoWinAcquireRemoveLock(&lock), STATUS_DEVICE_REMOVED);
    ZarvoWinResetRemoveLock(&lock);
    EXPECT_EQ(ZarvoWinAcquireRemoveLock(&lock), STATUS_SUCCESS);
    ZarvoWinReleaseRemoveLock(&lock);
}

TEST_F(RemoveLockTest, ReleasingMoreThanWasAcquiredStopsTheSystem)
{
    // This style starts the test program anew for the dying statement instead of continuing in a
    // fork, which matters when other threads may exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(ZarvoWinReleaseRemoveLock(&lock), "released more often than acquired");
}

TEST_F(RemoveLockTest, TheHeaderIsZeroedAndFilled)
{
    ZarvoWinDiskFilterExtension extension;
    // The filler makes sure that the zeros found below were written by the initialisation.
    memset(&extension, 0xCC, sizeof extension);
    // Made-up addresses: the header has to store these pointers without following them.
    auto *device = reinterpret_cast<DEVICE_OBJECT *>(0x1000);
    auto *pdo = reinterpret_cast<DEVICE_OBJECT *>(0x2000);
    auto *target = reinterpret_cast<DEVICE_OBJECT *>(0x3000);
    ZarvoWinInitDeviceHeader(&extension.header, ZARVO_WIN_KIND_NDFIDO, 376, device, pdo, target);
    const ZarvoWinDeviceHeader &h = extension.header;
    EXPECT_EQ(h.signature, ZARVO_WIN_DEVICE_SIGNATURE);
    EXPECT_EQ(memcmp(&h.signature, "OxAv", 4), 0);
    EXPECT_EQ(h.kind, ZARVO_WIN_KIND_NDFIDO);
    EXPECT_EQ(h.size, 376);
    EXPECT_EQ(h.device, device);
    EXPECT_EQ(h.pdo, pdo);
    EXPECT_EQ(h.target, target);
    EXPECT_EQ(h.pnpState, ZARVO_WIN_PNP_INITIALISED);
    EXPECT_EQ(h.previousPnpState, 0);
    // The combined value is 0 exactly when all three counts are.
    EXPECT_EQ(h.pagingCount | h.dumpCount | h.hibernationCount, 0);
    EXPECT_EQ(h.removeLock.ioCount, 0);
    EXPECT_EQ(ZarvoWinAcquireRemoveLock(const_cast<ZarvoWinRemoveLock *>(&h.removeLock)), STATUS_SUCCESS);
    ZarvoWinReleaseRemoveLock(const_cast<ZarvoWinRemoveLock *>(&h.removeLock));
    // The usage event starts signalled.
    LARGE_INTEGER zero{};
    // A zero timeout makes this a poll: an event that is not signalled would give STATUS_TIMEOUT
    // instead of blocking.
    EXPECT_EQ(KeWaitForSingleObject(const_cast<KEVENT *>(&h.usageEvent), Executive, KernelMode, FALSE, &zero),
              STATUS_SUCCESS);
}

} // namespace
} // namespace win_irp_removelock_test
