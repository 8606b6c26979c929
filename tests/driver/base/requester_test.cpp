// Requester frames: the innermost frame of the calling thread names its
// requester; other threads and a thread without a frame see none. Waits
// registered with a frame end when its request is cancelled or its
// requester cleaned up, and a caller that went stays gone.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core_fixture.h"
#include "requester.h"

namespace requester_test
{

using namespace corefix;

namespace
{

TEST(RequesterTest, TheInnermostFrameOfTheCallingThreadNamesTheRequester)
{
    StartCore();
    int outer = 0, inner = 0;
    EXPECT_EQ(OxsCurrentRequester(), nullptr);
    OxsRequesterFrame a, b;
    OxsRequesterEnter(&a, &outer);
    OxsRequesterEnter(&b, &inner);
    EXPECT_EQ(OxsCurrentRequester(), &inner);
    void *seen = &outer;
    std::thread([&] { seen = OxsCurrentRequester(); }).join();
    EXPECT_EQ(seen, nullptr);
    OxsRequesterLeave(&b);
    EXPECT_EQ(OxsCurrentRequester(), &outer);
    OxsRequesterLeave(&a);
    EXPECT_EQ(OxsCurrentRequester(), nullptr);
}

// A wait of a command, as the commands wait: on the core's channel until its
// caller goes.
struct Waiter {
    std::atomic<int> wakes{0};
    OxsCallerWait wait;

    static void Wake(void *argument)
    {
        static_cast<Waiter *>(argument)->wakes++;
        ZarvoPlatformLock(&zarvoLock);
        ZarvoPlatformUnlock(&zarvoLock);
        ZarvoWakeup(&zarvoWaitChannel);
    }
    void Sleep()
    {
        ZarvoPlatformLock(&zarvoLock);
        while (!OxsCallerWaitGone(&wait))
            ZarvoSleep(&zarvoWaitChannel, &zarvoLock);
        ZarvoPlatformUnlock(&zarvoLock);
    }
};

// A command of `request` for `requester` on a thread of its own: it waits
// until its caller goes and says whether its frame ended for that.
struct Command {
    Waiter waiter;
    std::atomic<bool> registered{false}, ended{false};
    std::thread thread;

    Command(void *requester, void *request)
    {
        thread = std::thread([this, requester, request] {
            OxsRequesterFrame frame;
            OxsRequesterEnterFor(&frame, requester, request);
            OxsCallerWaitBegin(&waiter.wait, Waiter::Wake, &waiter);
            registered = true;
            waiter.Sleep();
            OxsCallerWaitEnd(&waiter.wait, 1);
            ended = OxsRequesterEnded(&frame) != 0;
            OxsRequesterLeave(&frame);
        });
        while (!registered)
            std::this_thread::yield();
    }
    bool Join()
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (waiter.wakes == 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (waiter.wakes == 0)
            return false;
        thread.join();
        return true;
    }
};

TEST(RequesterTest, AWaitEndsWhenItsRequestIsCancelledOrItsRequesterCleansUp)
{
    StartCore();
    int handleA = 0, handleB = 0, requestA = 0, requestB = 0, requestC = 0;
    Command cancelled(&handleA, &requestA), cleanedUp(&handleB, &requestB), other(&handleA, &requestC);
    OxsRequestCancelled(&requestA);
    ASSERT_TRUE(cancelled.Join());
    EXPECT_TRUE(cancelled.ended);
    EXPECT_EQ(cleanedUp.waiter.wakes, 0);
    EXPECT_EQ(other.waiter.wakes, 0);
    // Every command of the requester, whatever its request.
    OxsRequesterGone(&handleB);
    ASSERT_TRUE(cleanedUp.Join());
    EXPECT_TRUE(cleanedUp.ended);
    OxsRequesterGone(&handleA);
    ASSERT_TRUE(other.Join());
    EXPECT_EQ(cancelled.waiter.wakes, 1);
}

TEST(RequesterTest, AGoneCallerStaysGoneAndACommandOfNoCallerWaitsForNobody)
{
    StartCore();
    Waiter waiter;
    // No frame: the kernel's own work, which nothing cancels.
    EXPECT_EQ(OxsCallerWaitBegin(&waiter.wait, Waiter::Wake, &waiter), 1);
    OxsCallerWaitEnd(&waiter.wait, 0);

    int handle = 0, request = 0;
    OxsRequesterFrame frame;
    OxsRequesterEnterFor(&frame, &handle, &request);
    OxsRequestCancelled(&request);
    OxsRequesterAwaitCancel(&frame); // done already: returns at once
    EXPECT_EQ(OxsRequesterEnded(&frame), 0);
    // A later wait of the command does not start and is not woken.
    EXPECT_EQ(OxsCallerWaitBegin(&waiter.wait, Waiter::Wake, &waiter), 0);
    EXPECT_NE(OxsCallerWaitGone(&waiter.wait), 0);
    OxsCallerWaitEnd(&waiter.wait, 1);
    EXPECT_EQ(waiter.wakes, 0);
    EXPECT_EQ(OxsRequesterEnded(&frame), 1);
    OxsRequesterLeave(&frame);
}

} // namespace
} // namespace requester_test
