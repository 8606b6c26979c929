// The two event threads over a test peer in place of the product service:
// a burst of 1,000 texts reaches the agent's queue whole and in order, and
// "Event_error" or a failed wait (with "Server endpoint could not be
// found") stops the service through its stop event.
#include "agent_fixture.h"

#include "event_threads.h"

#include "qvwin/processthreadsapi.h"

#include <atomic>
#include <condition_variable>
#include <deque>

namespace event_threads_test
{

namespace
{

// Hands out its texts, then blocks until released.
struct Peer {
    std::mutex mutex;
    std::condition_variable released;
    std::deque<std::pair<std::string, int32_t>> texts;
    int end = 1; // what a wait returns once the texts are out: 1 blocks, -1 fails
    bool release = false;
};

// Runs on the wait thread. The mutex is held from the look at the queue to the pop, so a text is
// copied out before its entry goes. Texts come first, and only an empty queue brings `end` into
// play.
int peer_wait(void *context, char text[256], int32_t *code)
{
    auto *peer = static_cast<Peer *>(context);
    std::unique_lock<std::mutex> hold(peer->mutex);
    if (!peer->texts.empty()) {
        snprintf(text, 256, "%s", peer->texts.front().first.c_str());
        *code = peer->texts.front().second;
        peer->texts.pop_front();
        return 1;
    }
    if (peer->end < 0)
        return -1;
    // The wait gives up the mutex while it sleeps, so TearDown can take it to set `release`. The
    // predicate also covers a release set before this call: it then returns at once.
    peer->released.wait(hold, [&] { return peer->release; });
    snprintf(text, 256, "%s", "Event_timeout");
    return 0;
}

class EventThreads : public agentfixture::AgentTest
{
protected:
    void Start()
    {
        AgentResetEventThreads();
        // The source and the peer are members because the wait thread uses their addresses after
        // Start has returned.
        source_ = {peer_wait, &peer_};
        wait_ = CreateThread(nullptr, 0, EventWaitThread, &source_, 0, nullptr);
        dispatch_ = CreateThread(nullptr, 0, EventDispatchThread, nullptr, 0, nullptr);
        ASSERT_NE(wait_, nullptr);
        ASSERT_NE(dispatch_, nullptr);
    }
    // The order matters: the stop is requested first, then the peer is released so that a wait
    // blocked in it can return, and only then are the threads joined. The base teardown comes
    // last, once neither thread runs.
    void TearDown() override
    {
        AgentStopEventThreads();
        {
            std::lock_guard<std::mutex> hold(peer_.mutex);
            peer_.release = true;
        }
        peer_.released.notify_all();
        for (HANDLE *t : {&wait_, &dispatch_})
            if (*t) {
                EXPECT_EQ(WaitForSingleObject(*t, 10000), WAIT_OBJECT_0);
                CloseHandle(*t);
            }
        AgentTest::TearDown();
    }

    Peer peer_;
    AgentEventSource source_{};
    HANDLE wait_ = nullptr;
    HANDLE dispatch_ = nullptr;
};

TEST_F(EventThreads, ABurstOfAThousandTextsAllReachTheQueueInOrder)
{
    Make();
    {
        AgentMutexHold hold(AgentLock);
        AgentPointer = agent_.get();
    }
    // The peer's mutex is not needed here, since the thread that reads the texts starts below.
    for (int i = 0; i < 1000; ++i)
        peer_.texts.emplace_back("All paths to volume V" + std::to_string(i) + " are dead.", 32);
    Start();
    EXPECT_TRUE(agentfixture::eventually([&] { return agent_->event_queue().Count() == 1000; },
                                         std::chrono::seconds(30)))
        << agent_->event_queue().Count();
    OxavMutexLock hold(agent_->event_mutex());
    int i = 0;
    for (const AgentQueuedEvent &e : agent_->event_queue().entries()) {
        // The number carries the order: "All paths to volume V7 are dead." must be the eighth
        // entry, with the detail "Vol ID volume V7".
        EXPECT_EQ(std::string(e.record.detail), "Vol ID volume V" + std::to_string(i++));
        if (HasFailure())
            break;
    }
}

TEST_F(EventThreads, AnEventErrorOrAFailedWaitStopsTheService)
{
    struct Case {
        const char *what;
        std::vector<std::string> texts;
        int end;
        bool endpointEntry;
    } cases[] = {
        {"the service's Event_error", {"Event_timeout", "Event_error"}, 1, false},
        {"a wait that fails", {"Event_timeout"}, -1, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A manual-reset event, created unsignalled before the threads start. A wait on it leaves
        // it signalled, hence the ResetEvent at the end of each case.
        HANDLE stop = CreateEventA(nullptr, TRUE, FALSE, AGENT_EVENT_STOP_NAME);
        ASSERT_NE(stop, nullptr);
        {
            std::lock_guard<std::mutex> hold(peer_.mutex);
            for (const std::string &t : c.texts)
                peer_.texts.emplace_back(t, 0);
            peer_.end = c.end;
        }
        Start();
        EXPECT_EQ(WaitForSingleObject(stop, 10000), WAIT_OBJECT_0);
        bool entry = false;
        for (const std::string &t : agentevents::Texts())
            entry = entry || t.find("Server endpoint could not be found") != std::string::npos;
        EXPECT_EQ(entry, c.endpointEntry);
        if (c.end < 0) {
            EXPECT_EQ(WaitForSingleObject(wait_, 10000), WAIT_OBJECT_0) << "the wait thread ended";
        }
        // Each case gets a fresh fixture by hand. TearDown has closed both handles, so they are
        // nulled, or the fixture's own TearDown would wait on them and close them again. `release`
        // goes back to false so that the next peer can block.
        TearDown();
        wait_ = dispatch_ = nullptr;
        peer_.release = false;
        SetUp();
        ResetEvent(stop);
        CloseHandle(stop);
    }
}

} // namespace

} // namespace event_threads_test
