/*
 * Drives the event listener against a fixture that stands in for the driver: it feeds records or
 * failures to the listener's waits and keeps each wait request for inspection. Two callbacks with
 * different masks and timeout wishes append what they receive to lists of their own. The listener
 * runs alongside the test body, so a test first waits until enough waits have been asked for and
 * then reads the lists and requests under their locks. Where both locks are needed, the fixture's
 * is taken before the one on the lists.
 */
#include "driver_fixture.h"
#include "qvsvc_listener.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace
{

using qvsvc_test::DriverFixture;

// The text is copied into a string, so an entry stays valid after the callback has returned and
// the record is gone.
struct Call {
    uint64_t eventId;
    uint32_t status;
    std::string text;
};

// Guards both lists, which grow while a test body is reading them.
std::mutex g_callsLock;
std::vector<Call> g_callsA, g_callsB;

void record_call(std::vector<Call> &calls, const LogEventRecord *record, uint32_t status)
{
    std::lock_guard<std::mutex> hold(g_callsLock);
    calls.push_back({record->eventId, status, record->text});
}
// A registration is removed by its function pointer alone, so two registrations need two
// functions, each with its own list.
void callback_a(const LogEventRecord *record, void *, uint32_t status)
{
    record_call(g_callsA, record, status);
}
void callback_b(const LogEventRecord *record, void *, uint32_t status)
{
    record_call(g_callsB, record, status);
}

// A listener attached for the test, with its waits fed by the fixture.
struct ListenerTest : ::testing::Test {
    DriverFixture driver;
    QvsvcEventListener *listener = nullptr;
    void SetUp() override
    {
        // Cleared before the attach, while no listener can call back, so the lock is not needed
        // here.
        g_callsA.clear();
        g_callsB.clear();
        listener = QvsvcAttachListener();
        ASSERT_NE(listener, nullptr);
    }
    void TearDown() override
    {
        // The results are ignored because a test may have registered neither callback or already
        // removed them. Both go before the detach, so no registration is carried into the next
        // test.
        UnregisterEventCallback(callback_a);
        UnregisterEventCallback(callback_b);
        QvsvcDetachListener();
    }
    size_t calls(std::vector<Call> &list)
    {
        std::lock_guard<std::mutex> hold(g_callsLock);
        return list.size();
    }
};

TEST_F(ListenerTest, RegistrationsSwitchOnOnlyTheBitsTheySetAndOffOnlyAtTheirLastRemoval)
{
    // Bit 31 and bit 1 were switched on by another program before.
    driver.settings.settings.notifyMask = 0x80000002ull;
    ASSERT_TRUE(RegisterEventCallback(callback_a, 0, QVSVC_PUBLISH_MASK, 1));
    EXPECT_EQ(driver.settings.settings.notifyMask, QVSVC_PUBLISH_MASK | 0x80000000ull);
    // Sampled so that the next registration, whose bits are all counted already, can be shown to
    // send the driver nothing.
    int commands = driver.commands;
    ASSERT_TRUE(RegisterEventCallback(callback_b, 0, QVSVC_PATH_EVENT_MASK, 0));
    EXPECT_EQ(driver.commands, commands) << "no bit got its first registration";
    // The index is a bit number: counts[1] counts registrations for 0x2 and counts[26] those for
    // 0x4000000.
    EXPECT_EQ(listener->counts[1], 2);
    EXPECT_EQ(listener->counts[26], 2);
    // Twice: refused, counts unchanged.
    EXPECT_FALSE(RegisterEventCallback(callback_b, 0, QVSVC_PATH_EVENT_MASK, 0));
    EXPECT_EQ(listener->counts[1], 2);

    ASSERT_TRUE(UnregisterEventCallback(callback_a));
    // Bits that callback_a alone had registered go off here, while those shared with callback_b
    // only drop from 2 to 1 and stay on.
    EXPECT_EQ(driver.settings.settings.notifyMask, QVSVC_PATH_EVENT_MASK | 0x80000000ull);
    ASSERT_TRUE(UnregisterEventCallback(callback_b));
    // What this process set is gone; what was there before stays.
    EXPECT_EQ(driver.settings.settings.notifyMask, 0x80000002ull);
    EXPECT_FALSE(UnregisterEventCallback(callback_b));
}

TEST_F(ListenerTest, ARefusedReadOfTheLogSettingsLeavesNoEntry)
{
    driver.failGet = true;
    EXPECT_FALSE(RegisterEventCallback(callback_a, 0, QVSVC_PUBLISH_MASK, 1));
    EXPECT_EQ(listener->callbackCount, 0u);
    EXPECT_EQ(listener->counts[1], 0);
    driver.failGet = false;
    // A second registration of one callback is refused, so success here also shows that the failed
    // attempt left nothing behind.
    EXPECT_TRUE(RegisterEventCallback(callback_a, 0, QVSVC_PUBLISH_MASK, 1));
}

TEST_F(ListenerTest, EventsReachTheCallbacksWhoseMaskMatchesAndTimeoutsThoseThatWantThem)
{
    ASSERT_TRUE(RegisterEventCallback(callback_a, 0, QVSVC_PUBLISH_MASK, 1));
    // Mask 0x80 covers the bus event only, and the last argument 0 declines the timeouts that
    // callback_a asks for with 1.
    ASSERT_TRUE(RegisterEventCallback(callback_b, 0, 0x80ull, 0));
    size_t before = driver.requests.size();
    driver.push({0, 0, OXAV_EVENT_MP_PATH_IS_DEAD, "Path 1 is dead"});
    driver.push({0, 0, OXAV_EVENT_MP_BUS_IS_DEAD, "Bus 0 is dead"});
    driver.push({0, 0, 0x8ull, "not listened to"});
    // Three records use up three waits; the extra ones leave room for the timeout that callback_a
    // must see after them.
    ASSERT_TRUE(driver.await_waits(before + 5));
    std::lock_guard<std::mutex> hold(g_callsLock);
    // At least three, since further timeouts may arrive before the lock is taken.
    ASSERT_GE(g_callsA.size(), 3u);
    EXPECT_EQ(g_callsA[0].text, "Path 1 is dead");
    EXPECT_EQ(g_callsA[0].status, 0u);
    EXPECT_EQ(g_callsA[1].text, "Bus 0 is dead");
    // The third record matches no mask: only the timeout that follows.
    EXPECT_EQ(g_callsA[2].status, QVSVC_STATUS_NO_EVENT);
    ASSERT_GE(g_callsB.size(), 1u);
    EXPECT_EQ(g_callsB[0].text, "Bus 0 is dead");
    for (const Call &c : g_callsB)
        EXPECT_EQ(c.status, 0u) << "B wants no timeouts";
}

TEST_F(ListenerTest, TheFirstWaitAsksForTheNewestRecordAndLaterOnesFollowTheInstance)
{
    driver.push({0, 0, OXAV_EVENT_MP_PATH_IS_ALIVE, "Path 1 is alive."});
    ASSERT_TRUE(driver.await_waits(3));
    std::lock_guard<std::mutex> hold(driver.lock);
    // The process's first wait ran in the first test that attached.
    for (size_t i = 0; i < driver.requests.size(); ++i) {
        const EventWaitRequest &r = driver.requests[i];
        EXPECT_EQ(r.eventId, 0x0900000000000001ull);
        EXPECT_EQ(r.argumentLength, 984);
        EXPECT_EQ(r.timeout, 5u);
    }
    // The newest request has to carry both the number and the time of the last record, so that the
    // wait continues from there. The fixture's times are 1000 plus the instance, so instance 7
    // would need 1007.
    const EventWaitRequest &after = driver.requests.back();
    EXPECT_EQ(after.mode, 0u);
    EXPECT_EQ(after.instanceNumber, driver.instance);
    EXPECT_EQ(after.instanceTime, 1000u + static_cast<uint64_t>(driver.instance));
}

TEST_F(ListenerTest, ARunOfFailedWaitsReachesTheCallbacksOnceAndRetriesASecondApart)
{
    ASSERT_TRUE(RegisterEventCallback(callback_a, 0, QVSVC_PUBLISH_MASK, 1));
    ASSERT_TRUE(RegisterEventCallback(callback_b, 0, QVSVC_PATH_EVENT_MASK, 0));
    // Let the registration's own passes go by, then fail three waits.
    ASSERT_TRUE(driver.await_waits(driver.requests.size() + 1));
    size_t first;
    {
        // The fixture's lock is held over the clearing, the count and the queued failures, so that
        // no new wait is recorded between them and the indexes below stay right.
        std::lock_guard<std::mutex> hold(driver.lock);
        {
            std::lock_guard<std::mutex> calls(g_callsLock);
            g_callsA.clear();
        }
        first = driver.requests.size() + 1;
        for (int i = 0; i < 3; ++i)
            driver.answers.push_back({-2, 0xEBAD003, 0, nullptr});
    }
    // gap(first + 2) reads the wait at index first + 2, so first + 3 waits must have begun.
    ASSERT_TRUE(driver.await_waits(first + 3));
    std::lock_guard<std::mutex> hold(driver.lock);
    auto gap = [&](size_t i) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(driver.waitTimes[i] -
                                                                     driver.waitTimes[i - 1])
            .count();
    };
    // Waits first+1 and first+2 follow failures; each comes a second later.
    EXPECT_GE(gap(first + 1), 950);
    // The 950 ms bound leaves some slack below the one-second pause.
    EXPECT_GE(gap(first + 2), 950);
    std::lock_guard<std::mutex> calls(g_callsLock);
    int errors = 0;
    for (const Call &c : g_callsA)
        errors += c.status == 0xEBAD003;
    // Three waits fail with the same code, yet the run is reported once. callback_b, registered
    // without timeouts, is not told of the failure at all.
    EXPECT_EQ(errors, 1);
    EXPECT_TRUE(g_callsB.empty());
}

} // namespace
