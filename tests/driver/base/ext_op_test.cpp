// Per-device extension operations: 161 and 162 without the id's semaphore,
// and the ends of a suspension by its requester, its device's destruction
// and shutdown.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "devid_fixture.h"
#include "ext_op.h"
#include "requester.h"

namespace ext_op_test
{

using namespace devidfix;

namespace
{

// Runs fn on a thread of its own: its answer, or 0xDEAD when it has not
// returned within 10 seconds (the thread is then left to itself).
template <typename Fn> uint32_t Bounded(Fn fn)
{
    auto done = std::make_shared<std::promise<uint32_t>>();
    std::future<uint32_t> answer = done->get_future();
    std::thread([done, fn]() mutable { done->set_value(fn()); }).detach();
    if (answer.wait_for(std::chrono::seconds(10)) != std::future_status::ready)
        return 0xDEAD;
    return answer.get();
}

class ExtOpTest : public DevIdPlatformTest
{
protected:
    // A configured "oxav" column with its platform device suspended by a 160
    // of `requester`.
    OxsDeviceIdState *Suspended(uint64_t value, void *requester)
    {
        OxsDevIdUnion id = MakeId("oxav", 2, value);
        OxsDeviceIdState *state = OxsDeviceIdOpen(&id);
        EXPECT_EQ(OxsConfigDeviceId(state), 0u);
        OxsRequesterFrame frame;
        OxsRequesterEnter(&frame, requester);
        EXPECT_EQ(OxsExtOpStart(state, "oxav", 0), 0u);
        OxsRequesterLeave(&frame);
        EXPECT_EQ(state->bottom->suspendCount, 1);
        return state;
    }
    void Drop(OxsDeviceIdState *state)
    {
        EXPECT_EQ(OxsUnconfigDeviceId(state), 0u);
        OxsDeviceIdClose(state);
    }
};

// An unconfigure that holds the id's semaphore may wait for I/O that only
// the suspension's end releases: the commands that end it take no semaphore.
TEST_F(ExtOpTest, ControlAndStopRunWhileTheIdSemaphoreIsHeld)
{
    OxsDeviceIdState *state = Suspended(1, nullptr);
    ZarvoGetSema(&state->sema);
    EXPECT_EQ(Bounded([state] { return OxsExtOpControl(state, "oxav", 1, 0); }), 0u);
    EXPECT_EQ(Bounded([state] { return OxsExtOpStop(state, "oxav"); }), 0u);
    ZarvoPutSema(&state->sema);
    EXPECT_EQ(state->bottom->suspendCount, 0);
    EXPECT_EQ(state->bottom->extOpRunning, 0);
    EXPECT_EQ(OxsExtOpStop(state, "oxav"), OXS_STATUS_WRONG_STATE);
    Drop(state);
}

// The unconfiguration service leaves a held column alone; a removal of the
// column (as the platform's removal of the disk runs it, under the id's
// semaphore) destroys the device, which ends its suspension.
TEST_F(ExtOpTest, DestroyingTheDeviceEndsItsSuspension)
{
    OxsDeviceIdState *state = Suspended(2, nullptr);
    EXPECT_EQ(Bounded([state] { return OxsUnconfigDeviceId(state); }), OXS_STATUS_BUSY);
    ASSERT_NE(state->top, nullptr);
    EXPECT_EQ(Bounded([state] {
                  ZarvoGetSema(&state->sema);
                  OxsStatus status = OxsUnconfigDeviceIdGuts(state);
                  ZarvoPutSema(&state->sema);
                  return status;
              }),
              0u);
    EXPECT_EQ(state->top, nullptr);
    OxsDeviceIdClose(state);
}

TEST_F(ExtOpTest, TheRequesterGoingAwayEndsItsOwnSuspensionsOnly)
{
    int mine = 0, theirs = 0;
    OxsDeviceIdState *a = Suspended(3, &mine);
    OxsDeviceIdState *b = Suspended(4, &theirs);
    OxsDeviceIdState *kernel = Suspended(5, nullptr);
    OxsEndExtOpsOf(&mine);
    EXPECT_EQ(a->bottom->suspendCount, 0);
    EXPECT_EQ(a->bottom->extOpRequester, nullptr);
    EXPECT_EQ(b->bottom->suspendCount, 1);
    EXPECT_EQ(kernel->bottom->suspendCount, 1);
    // A new 160 on the freed device is possible again.
    EXPECT_EQ(OxsExtOpStart(a, "oxav", 0), 0u);
    EXPECT_EQ(OxsExtOpStop(a, "oxav"), 0u);

    OxsEndAllExtOps();
    EXPECT_EQ(b->bottom->suspendCount, 0);
    EXPECT_EQ(kernel->bottom->suspendCount, 0);
    EXPECT_TRUE(LogHas("still suspended by command 160"));
    for (OxsDeviceIdState *state : {a, b, kernel})
        Drop(state);
}

} // namespace
} // namespace ext_op_test
