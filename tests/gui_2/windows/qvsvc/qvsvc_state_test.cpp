/*
 * Exercises the shared state that stands between event producers and blocked clients, calling its
 * functions directly without a driver or RPC. Publishing a text wakes callers of the event wait
 * and queues it for clients already known by their number; a separate wait covers changes of data.
 * Blocking calls run in async tasks, and a test checks that a task is still waiting before it
 * publishes or releases. Each test creates the state anew, and stopping comes before destroying so
 * that no caller is left blocked on it.
 */
#include "qvsvc_listener.h"
#include "qvsvc_state.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>
#include <string>

namespace
{

struct StateTest : ::testing::Test {
    void SetUp() override { ASSERT_TRUE(QvsvcStateCreate()); }
    void TearDown() override
    {
        QvsvcStateStopping();
        QvsvcStateDestroy();
    }
};

// Status 0 marks a real event, whose text and id are passed on; other values replace the text.
void publish(uint64_t id, const char *text, uint32_t status = 0)
{
    LogEventRecord record{};
    record.eventId = id;
    strcpy(record.text, text);
    QvsvcPublishEventText(&record, nullptr, status);
}

struct Got {
    std::string text;
    int32_t code;
};

std::future<Got> wait_for_event(uint64_t client)
{
    return std::async(std::launch::async, [client] {
        char text[QVSVC_TEXT_BYTES];
        // The buffer is filled with 'x' and its length is bounded, so a missing terminator shows
        // up as a wrong text instead of a read past the end. In the same way a code that was never
        // written stays -1.
        memset(text, 'x', sizeof text);
        int32_t code = -1;
        QvsvcWaitForEvent(client, text, &code);
        return Got{std::string(text, strnlen(text, sizeof text)), code};
    });
}

// Not having returned within 100 ms counts as blocked. The pause also gives the task time to enter
// its wait, which matters where a publish or release follows: a client's first call gets only what
// comes after it began.
bool blocked(std::future<Got> &f)
{
    return f.wait_for(std::chrono::milliseconds(100)) == std::future_status::timeout;
}

TEST_F(StateTest, TwoBlockedClientsGetOneEventsTextAndCode)
{
    auto a = wait_for_event(1), b = wait_for_event(2);
    EXPECT_TRUE(blocked(a)) << "a first call waits";
    EXPECT_TRUE(blocked(b));
    publish(OXAV_EVENT_MP_PATH_IS_DEAD, "Path 3 is dead");
    for (auto *f : {&a, &b}) {
        Got got = f->get();
        EXPECT_EQ(got.text, "Path 3 is dead");
        // The code is the event's id, 2 for a dead path.
        EXPECT_EQ(got.code, 2);
    }
}

TEST_F(StateTest, AClientGetsEveryTextSinceItsLastCallOldestFirst)
{
    auto first = wait_for_event(7);
    EXPECT_TRUE(blocked(first));
    publish(OXAV_EVENT_MP_PATH_IS_DEAD, "Path 1 is dead");
    EXPECT_EQ(first.get().text, "Path 1 is dead");
    // Nobody is waiting when these two are published, so they have to be queued for client 7 and
    // handed out one per call.
    publish(OXAV_EVENT_MP_PATH_IS_DEAD, "Path 2 is dead");
    publish(OXAV_EVENT_MP_PATH_IS_DEAD, "Path 3 is dead");
    EXPECT_EQ(wait_for_event(7).get().text, "Path 2 is dead");
    EXPECT_EQ(wait_for_event(7).get().text, "Path 3 is dead");
    auto next = wait_for_event(7);
    EXPECT_TRUE(blocked(next));
    publish(0, "Event_timeout", QVSVC_STATUS_NO_EVENT);
    EXPECT_EQ(next.get().text, "Event_timeout");
}

TEST_F(StateTest, AQueueKeepsTheNewest64Texts)
{
    // The first call makes client 9 known, and "text 0" is used up before the queue is filled.
    auto first = wait_for_event(9);
    EXPECT_TRUE(blocked(first));
    publish(OXAV_EVENT_MP_PATH_IS_ALIVE, "text 0");
    first.get();
    for (int i = 1; i <= 70; ++i)
        publish(OXAV_EVENT_MP_PATH_IS_ALIVE, ("text " + std::to_string(i)).c_str());
    // Of texts 1 to 70 the oldest six are dropped, since 70 - 64 = 6, so the queue now starts at
    // "text 7".
    EXPECT_EQ(wait_for_event(9).get().text, "text 7");
}

TEST_F(StateTest, FailuresAndTimeoutsPublishTheirTexts)
{
    struct Case {
        uint32_t status;
        const char *text;
    } cases[] = {{QVSVC_STATUS_NO_EVENT, "Event_timeout"}, {0xEBAD003, "Event_error"}};
    // Client 3 has emptied its queue by the second round, so its call blocks again and can only be
    // freed by the new text.
    for (const Case &c : cases) {
        auto f = wait_for_event(3);
        EXPECT_TRUE(blocked(f));
        publish(OXAV_EVENT_MP_PATH_IS_DEAD, "ignored", c.status);
        EXPECT_EQ(f.get().text, c.text);
    }
}

TEST_F(StateTest, AReleaseWithNobodyWaitingFreesTheNextCallWithTheNewestText)
{
    publish(OXAV_EVENT_MP_BUS_IS_DEAD, "Bus 1 is dead");
    // With no one waiting the release is remembered, and it lets even a client's first call
    // through, which would otherwise block.
    QvsvcReleaseEventWaiters();
    Got got = wait_for_event(5).get();
    EXPECT_EQ(got.text, "Bus 1 is dead");
    EXPECT_EQ(got.code, 0x80);
    auto blockedCall = wait_for_event(5);
    EXPECT_TRUE(blocked(blockedCall)) << "one release frees one call";
    QvsvcReleaseEventWaiters();
    // A release hands out the newest text again, even to a client that has already had it.
    EXPECT_EQ(blockedCall.get().text, "Bus 1 is dead");
}

TEST_F(StateTest, ReleaseDataWaitersFreesEveryDataWaiter)
{
    auto a = std::async(std::launch::async, QvsvcWaitForDataChange);
    auto b = std::async(std::launch::async, QvsvcWaitForDataChange);
    EXPECT_EQ(a.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    QvsvcReleaseDataWaiters();
    EXPECT_TRUE(a.get());
    EXPECT_TRUE(b.get());
    // The earlier release freed both waiters and is then spent, so a new call waits again.
    auto again = std::async(std::launch::async, QvsvcWaitForDataChange);
    EXPECT_EQ(again.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    // Frees the last task; without it the get below would never return.
    QvsvcReleaseDataWaiters();
    again.get();
}

TEST_F(StateTest, StoppingFreesBlockedCallersAndLaterCallsReturnAtOnce)
{
    auto event = wait_for_event(1);
    auto data = std::async(std::launch::async, QvsvcWaitForDataChange);
    EXPECT_TRUE(blocked(event));
    // TearDown calls this a second time, so stopping has to bear being repeated.
    QvsvcStateStopping();
    event.get();
    EXPECT_TRUE(data.get());
    EXPECT_EQ(wait_for_event(2).wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_TRUE(QvsvcWaitForDataChange());
}

TEST_F(StateTest, OnlyTheFourPathEventsAskForARecount)
{
    // The id is compared as a whole and not as a mask: 0x6 joins the bits of 0x2 and 0x4 yet asks
    // for no recount. A status other than 0 rules one out even for a path event.
    struct Case {
        uint64_t id;
        uint32_t status;
        bool recount;
    } cases[] = {{0x2, 0, true},
                 {0x4, 0, true},
                 {0x2000000, 0, true},
                 {0x4000000, 0, true},
                 {0x6, 0, false},
                 {0x80, 0, false},
                 {0x2, QVSVC_STATUS_NO_EVENT, false},
                 {0x2, 0xEBAD003, false}};
    for (const Case &c : cases) {
        // Reset for each case, since a request left by the one before would hide a missing or
        // wrong one.
        QvsvcShared.dataChange = 0;
        QvsvcShared.refreshCount = 0;
        LogEventRecord record{};
        record.eventId = c.id;
        QvsvcOnPathEvent(&record, nullptr, c.status);
        EXPECT_EQ(QvsvcShared.dataChange != 0, c.recount) << std::hex << c.id << " " << c.status;
        // A recount request sets the counter to 5, and other events leave it at 0.
        EXPECT_EQ(QvsvcShared.refreshCount, c.recount ? 5 : 0);
    }
}

} // namespace
