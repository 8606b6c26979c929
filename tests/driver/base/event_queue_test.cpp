// The driver event queue in-process: posting with its limit and refusals, the
// wait modes of packet command 1025, the wait that ends with its caller, the
// post of packet command 1026, and the queue's teardown.
#include "event_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "core_fixture.h"
#include "requester.h"
#include "timeout.h"

namespace event_queue_test
{

namespace
{

using corefix::LogHas;

// Each test calls the queue's functions directly and judges them by returned status, queued count,
// debug log text and live pool allocations. Queue, limit, notify mask and log record id are
// globals, so the fixture sets the queue up before a test and puts them back afterwards. Wait and
// Post wrap the two packet commands, while direct ZxNotifyEvent calls cover the limit and the
// refusals. Tests with a waiting thread first poll the log for its "Sleeping for Event" line, so
// that the post, teardown or cancellation that follows meets a wait already under way. Those lines
// spell out the id in hex, so they must change along with this constant.
const uint64_t kEvent = 0x200000000010003ull;

uint64_t address(const void *p)
{
    return uint64_t(uintptr_t(p));
}

// Tests the condition before the deadline, so one that already holds returns at once without
// sleeping. The steady clock keeps the limit unaffected by changes to the wall clock.
template <typename Cond>
bool eventually(Cond cond, std::chrono::milliseconds limit = std::chrono::seconds(10))
{
    auto end = std::chrono::steady_clock::now() + limit;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Finds the tag's entry in a pool snapshot; a tag without an entry counts as 0 live allocations.
long long LiveOxaN()
{
    for (const QVK_POOL_TAG_USAGE &usage : QvkPoolSnapshot())
        if (usage.Tag == QvkTag("OxaN"))
            return (long long)usage.LiveCount;
    return 0;
}

// Reads the count under the queue's own lock, because waiter threads may be changing the queue at
// the same time.
int32_t QueuedCount()
{
    ZarvoPlatformLock(&zxEventQueue.lock);
    int32_t count = zxEventQueue.count;
    ZarvoPlatformUnlock(&zxEventQueue.lock);
    return count;
}

// A wait request with its argument buffer.
struct Wait {
    // Both input and output: after Run, argumentLength, instanceNumber and instanceTime describe
    // the event that was returned, no longer what the test asked for.
    EventWaitRequest request{};
    std::vector<uint8_t> args;
    IocmdPacket packets[2]{};

    explicit Wait(uint64_t id, uint32_t timeout = 0, uint32_t room = 16) : args(room)
    {
        request.eventId = id;
        request.timeout = timeout;
        request.argumentLength = int32_t(room);
    }
    // Fills the packets anew on each call, which overwrites any change a test made to them. The
    // count is separate from the array, so a test can claim 1 or 3 packets although two are set
    // up.
    OxsStatus Run(uint32_t count = 2)
    {
        packets[0] = {IOCMD_PACKET_INOUT, 0, address(&request), sizeof request, 0};
        // The size comes from the buffer and not from request.argumentLength, so a test can make
        // the two disagree, such as 15 declared for 16 bytes.
        packets[1] = {IOCMD_PACKET_OUTPUT, 0, address(args.data()), uint32_t(args.size()), 0};
        return ZxIocmdWaitForSpecificEvent(count, packets);
    }
};

// A negative declared length means the real size of args. Any other value goes into the header
// unchanged: {5, 6} with 3 declares three bytes while the packet carries two.
OxsStatus Post(uint64_t id, std::vector<uint8_t> args, int32_t declared = -1)
{
    EventNotifyHeader header{id, declared < 0 ? int32_t(args.size()) : declared, 0};
    IocmdPacket packets[2] = {
        {IOCMD_PACKET_INPUT, 0, address(&header), sizeof header, 0},
        {IOCMD_PACKET_INPUT, 0, args.empty() ? 0 : address(args.data()), uint32_t(args.size()), 0},
    };
    return ZxIocmdNotifyEvent(2, packets);
}

void SetLimit(uint32_t limit)
{
    // Reads the whole settings record first so that only the queue size changes. The assertion
    // below leaves just this function when it fails; the calling test goes on.
    ModuleLogSettings record{};
    ZxGetModuleLogSettings(&record, sizeof record);
    record.eventQueueSize = limit;
    ASSERT_EQ(ZxSetModuleLogSettings(&record, sizeof record), OXS_STATUS_SUCCESS);
}

struct EventQueueTest : ::testing::Test {
    void SetUp() override
    {
        corefix::StartCore();
        ZxEventQueueInit();
        // The daemon outlives a single test: TearDown leaves it running, and later tests find the
        // pointer set and skip this.
        if (!zarvoTimeoutDaemon) {
            ZarvoTimeoutPreInit();
            zarvoTimeoutDaemon = ZarvoCreateThreadedDaemon("qv2d", 1);
        }
        // Cleared last, so that lines logged during set-up cannot satisfy a test's log checks.
        QvkDebugLogClear();
    }
    void TearDown() override
    {
        // The order matters: the limit is put back while the queue still exists, and the
        // allocation check comes after the queue is torn down, since events a test left queued are
        // freed only then.
        SetLimit(ZX_EVENT_QUEUE_DEFAULT_LIMIT);
        ZxEventQueueFini();
        zarvoBaseLogSettings.notifyMask = 0;
        zxLogRecordEventId = OXS_EVENT_LOG_RECORD;
        EXPECT_EQ(LiveOxaN(), 0);
    }
};

TEST_F(EventQueueTest, WaitOfZeroOnAnEmptyQueueAnswersNoMore)
{
    Wait wait(kEvent);
    EXPECT_EQ(wait.Run(), OXS_STATUS_NO_MORE);
}

TEST_F(EventQueueTest, PostedEventIsReturnedToOneWaiterOnly)
{
    // The counters are atomic because both threads may touch them. The vector is written only by a
    // waiter that got the event, and is read after both joins.
    std::atomic<int> found{0}, missed{0};
    std::vector<uint8_t> seen;
    auto waiter = [&] {
        Wait wait(kEvent, 1);
        OxsStatus status = wait.Run();
        if (status == OXS_STATUS_SUCCESS) {
            seen.assign(wait.args.begin(), wait.args.begin() + wait.request.argumentLength);
            found++;
        } else if (status == OXS_STATUS_NO_MORE) {
            missed++;
        }
    };
    std::thread a(waiter), b(waiter);
    // Both threads must be asleep before the post, or the event would not have two waiters to
    // choose from. The second search starts one character after the first match, so one line is
    // not counted twice.
    ASSERT_TRUE(eventually([] {
        std::string log = QvkDebugLogText();
        size_t first = log.find("Sleeping for Event 0x200000000010003");
        return first != std::string::npos &&
               log.find("Sleeping for Event 0x200000000010003", first + 1) != std::string::npos;
    }));
    EXPECT_EQ(Post(kEvent, {1, 2, 3}), OXS_STATUS_SUCCESS);
    a.join();
    b.join();
    EXPECT_EQ(found, 1);
    EXPECT_EQ(missed, 1);
    EXPECT_EQ(seen, (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_EQ(QueuedCount(), 0);
    EXPECT_TRUE(LogHas("ZxIocmdWaitForSpecificEvent: Setting 1 secs Timer for Event 0x200000000010003"));
}

TEST_F(EventQueueTest, FullQueueDropsItsOldestEventAndLogsItsIdInHex)
{
    // The bound is inclusive, so this posts one event more than the limit and pushes out just the
    // first, 0xABC000000000. The ids need more than 32 bits, so the log check also catches a
    // shortened id.
    for (uint64_t i = 0; i <= ZX_EVENT_QUEUE_DEFAULT_LIMIT; ++i)
        ASSERT_EQ(ZxNotifyEvent(0xABC000000000ull + i, nullptr, 0, 0, nullptr), 0);
    EXPECT_EQ(QueuedCount(), ZX_EVENT_QUEUE_DEFAULT_LIMIT);
    EXPECT_TRUE(LogHas("ZxNotifyEvent: Queue Full. Discarding Event 0xabc000000000\n"));
    EXPECT_EQ(Wait(0xABC000000000ull).Run(), OXS_STATUS_NO_MORE);
    EXPECT_EQ(Wait(0xABC000000001ull).Run(), OXS_STATUS_SUCCESS);
}

TEST_F(EventQueueTest, LimitHoldsForACallerSuppliedNode)
{
    SetLimit(2);
    ZxNotifyEvent(1, nullptr, 0, 0, nullptr);
    ZxNotifyEvent(2, nullptr, 0, 0, nullptr);
    // The test does not free this node: once the post succeeds it belongs to the queue. Posting 3
    // on top of 1 and 2 still drops 1, leaving 2 and 3.
    auto *node = static_cast<ZxEventNode *>(ZarvoPlatformMalloc(sizeof(ZxEventNode), 0, ZARVO_TAG_N));
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(ZxNotifyEvent(3, nullptr, 0, 0, node), 0);
    EXPECT_EQ(QueuedCount(), 2);
    EXPECT_EQ(Wait(1).Run(), OXS_STATUS_NO_MORE);
    EXPECT_EQ(Wait(3).Run(), OXS_STATUS_SUCCESS);
}

TEST_F(EventQueueTest, LoweringTheLimitDeletesTheOldestEvents)
{
    for (uint64_t i = 0; i < 100; ++i)
        ZxNotifyEvent(0x500 + i, nullptr, 0, 0, nullptr);
    // The 100 ids run from 0x500 to 0x563. Keeping 10 removes the first 90, that is 0x500 to
    // 0x559, and makes 0x55A the oldest survivor.
    SetLimit(10);
    EXPECT_EQ(QueuedCount(), 10);
    EXPECT_TRUE(LogHas("ZxDeleteEvents: Removing event nodeEvent 0x500 event id NA\n"));
    EXPECT_TRUE(LogHas("ZxDeleteEvents: Removing event nodeEvent 0x559 event id NA\n"));
    EXPECT_FALSE(LogHas("nodeEvent 0x55a "));
    EXPECT_EQ(Wait(0x559).Run(), OXS_STATUS_NO_MORE);
    EXPECT_EQ(Wait(0x55A).Run(), OXS_STATUS_SUCCESS);

    // The wait above took 0x55A, so nine events remain and the log record is the tenth, still
    // within the limit. Lowering it to 1 then removes those nine, the last being 0x563.
    zarvoBaseLogSettings.notifyMask = OXAV_EVENT_LOG_MESSAGE;
    OxavLogEvent(ZX_LOG_INFO, nullptr, OXAV_EVENT_LOG_MESSAGE, nullptr, "a log record");
    SetLimit(1);
    EXPECT_EQ(QueuedCount(), 1);
    EXPECT_TRUE(LogHas("ZxDeleteEvents: Removing event nodeEvent 0x563 event id NA\n"));
    EXPECT_FALSE(LogHas("event id 0\n")); // the log record is the newest and stays
}

TEST_F(EventQueueTest, MalformedPostsAreRefused)
{
    uint8_t byte = 7;
    // The rows are an unaccepted flag, a length without a pointer, a pointer without a length, a
    // length that is too large and a negative one. Only one byte stands behind the pointer, so an
    // oversized length has to be refused before anything is copied.
    struct Case {
        void *args;
        int32_t length;
        uint32_t flags;
        const char *line;
    } cases[] = {
        {nullptr, 0, 0x1, "ZxNotifyEvent - incorrect event flags.  Dropping Event 0x77"},
        {nullptr, 1, 0, "ZxNotifyEvent - empty event args.  Dropping Event 0x77"},
        {&byte, 0, 0, "ZxNotifyEvent - empty event args.  Dropping Event 0x77"},
        {&byte, 0x200001, 0, "ZxNotifyEvent - event args corrupt.  Dropping Event 0x77"},
        {&byte, -1, ZX_EVENT_TAKE_ARGS, "ZxNotifyEvent - event args corrupt.  Dropping Event 0x77"},
    };
    for (const Case &c : cases) {
        // Several rows expect the same text, so a line left from the row before would hide a
        // missing one.
        QvkDebugLogClear();
        EXPECT_EQ(ZxNotifyEvent(0x77, c.args, c.length, c.flags, nullptr), -1) << c.line;
        EXPECT_TRUE(LogHas(c.line)) << c.line;
    }
    EXPECT_EQ(QueuedCount(), 0);
    // Both flags are accepted together, and no arguments with length 0 is valid. This event is
    // queued, which is why the count is checked before it.
    EXPECT_EQ(ZxNotifyEvent(0x77, nullptr, 0, ZX_EVENT_TAKE_ARGS | ZX_EVENT_NO_WAIT, nullptr), 0);
}

TEST_F(EventQueueTest, FailedAllocationNamesTheEventById)
{
    uint8_t args[4] = {1, 2, 3, 4};
    QvkPoolFailNext(1);
    EXPECT_EQ(ZxNotifyEvent(0x77, args, 4, ZX_EVENT_NO_WAIT, nullptr), -1);
    // Reset straight after the call, so that the injected failure cannot reach TearDown or a later
    // test.
    QvkPoolFailReset();
    EXPECT_TRUE(LogHas("ZxNotifyEvent - ZarvoMalloc Failed.  Dropping Event 0x77\n"));
    EXPECT_EQ(QueuedCount(), 0);
}

TEST_F(EventQueueTest, ShortBufferGetsTheFirstBytesAndTheFullLength)
{
    uint8_t args[6] = {9, 8, 7, 6, 5, 4};
    ZxNotifyEvent(kEvent, args, sizeof args, 0, nullptr);
    // A 4-byte buffer for a 6-byte event still succeeds: four bytes are copied and argumentLength
    // comes back as 6, which is how a caller learns that its buffer was too short.
    Wait wait(kEvent, 0, 4);
    ASSERT_EQ(wait.Run(), OXS_STATUS_SUCCESS);
    EXPECT_EQ(wait.args, (std::vector<uint8_t>{9, 8, 7, 6}));
    EXPECT_EQ(wait.request.argumentLength, 6);
    EXPECT_NE(wait.request.time, 0u);
    EXPECT_TRUE(LogHas("ZxIocmdWaitForSpecificEvent: Dequeuing Event 0x200000000010003"));
}

TEST_F(EventQueueTest, MalformedWaitsAnswerInvalidArgument)
{
    struct Case {
        uint64_t id;
        uint32_t mode;
        int32_t number;
        uint32_t timeout;
        // Because -1 is taken as the marker, -2 serves as the negative length.
        int32_t declared; // -1: the buffer's length
        uint32_t count;
    } cases[] = {
        {OXS_EVENT_LOG_RECORD, OXS_EVENT_WAIT_OLDEST, 5, 0, -1, 2},
        {OXS_EVENT_LOG_RECORD, OXS_EVENT_WAIT_NEXT, 0, 0, -1, 2},
        {OXS_EVENT_LOG_RECORD, 4, 0, 0, -1, 2},
        {kEvent, 0, 0, 4295, -1, 2},
        {kEvent, 0, 0, 0, 15, 2},
        {kEvent, 0, 0, 0, -2, 2},
        {kEvent, 0, 0, 0, -1, 1},
        {kEvent, 0, 0, 0, -1, 3},
    };
    for (const Case &c : cases) {
        Wait wait(c.id, c.timeout);
        wait.request.mode = c.mode;
        wait.request.instanceNumber = c.number;
        if (c.declared != -1)
            wait.request.argumentLength = c.declared;
        EXPECT_EQ(wait.Run(c.count), OXS_STATUS_INVALID_ARGUMENT) << (&c - cases);
    }
    // Run sets both packet types itself, so this case fills the packets by hand and calls the
    // command directly.
    Wait wrongType(kEvent);
    wrongType.packets[1].packetType = IOCMD_PACKET_INPUT;
    wrongType.packets[0] = {IOCMD_PACKET_INOUT, 0, address(&wrongType.request), sizeof(EventWaitRequest), 0};
    EXPECT_EQ(ZxIocmdWaitForSpecificEvent(2, wrongType.packets), OXS_STATUS_INVALID_ARGUMENT);
}

// Log records stay queued; readers follow them by (instance time, number).
TEST_F(EventQueueTest, LogRecordReadersFollowTheirOwnPositions)
{
    // Tests that expect log records in the queue set this bit first; TearDown sets the mask back
    // to 0.
    zarvoBaseLogSettings.notifyMask = OXAV_EVENT_LOG_MESSAGE;
    for (int i = 0; i < 3; ++i)
        OxavLogEvent(ZX_LOG_INFO, nullptr, OXAV_EVENT_LOG_MESSAGE, nullptr, "record %d", i);
    ZxNotifyEvent(kEvent, nullptr, 0, 0, nullptr); // another id between them is skipped

    auto text = [](const Wait &wait) {
        return std::string(reinterpret_cast<const LogEventRecord *>(wait.args.data())->text);
    };
    // The second round must see the same records as the first, since reading a log record does not
    // remove it. A request with number and time 0 starts at record 0; handing back the position it
    // returned gives record 1.
    for (int reader = 0; reader < 2; ++reader) {
        Wait first(OXS_EVENT_LOG_RECORD, 0, sizeof(LogEventRecord));
        ASSERT_EQ(first.Run(), OXS_STATUS_SUCCESS);
        EXPECT_EQ(text(first), "record 0");
        EXPECT_EQ(first.request.instanceNumber, 0);
        EXPECT_EQ(first.request.argumentLength, int32_t(sizeof(LogEventRecord)));
        Wait next(OXS_EVENT_LOG_RECORD, 0, sizeof(LogEventRecord));
        next.request.instanceNumber = first.request.instanceNumber;
        next.request.instanceTime = first.request.instanceTime;
        ASSERT_EQ(next.Run(), OXS_STATUS_SUCCESS);
        EXPECT_EQ(text(next), "record 1");
        EXPECT_EQ(next.request.instanceNumber, 1);
        // Both records carry the same time, so here the number alone tells them apart.
        EXPECT_EQ(next.request.instanceTime, first.request.instanceTime);
    }
    Wait oldest(OXS_EVENT_LOG_RECORD, 0, sizeof(LogEventRecord));
    oldest.request.mode = OXS_EVENT_WAIT_OLDEST;
    ASSERT_EQ(oldest.Run(), OXS_STATUS_SUCCESS);
    EXPECT_EQ(text(oldest), "record 0");
    Wait newest(OXS_EVENT_LOG_RECORD, 0, sizeof(LogEventRecord));
    newest.request.mode = OXS_EVENT_WAIT_NEWEST;
    ASSERT_EQ(newest.Run(), OXS_STATUS_SUCCESS);
    EXPECT_EQ(text(newest), "record 2");
    // Three log records and the one kEvent event, none of them taken by the seven reads.
    EXPECT_EQ(QueuedCount(), 4);
}

// The multipath driver's copy of the queue posts its records under its own
// selector: that one then carries the instances, the base driver's is an
// ordinary id.
TEST_F(EventQueueTest, ADriversOwnLogRecordIdIsTheOneItsReadersFollow)
{
    // Set before the posts, so that the records are queued under this id. TearDown restores the
    // base one.
    zxLogRecordEventId = OXS_EVENT_MPX_LOG_RECORD;
    zarvoBaseLogSettings.notifyMask = OXAV_EVENT_LOG_MESSAGE;
    for (int i = 0; i < 2; ++i)
        OxavLogEvent(ZX_LOG_INFO, nullptr, OXAV_EVENT_LOG_MESSAGE, nullptr, "record %d", i);
    Wait base(OXS_EVENT_LOG_RECORD, 0, sizeof(LogEventRecord));
    EXPECT_EQ(base.Run(), OXS_STATUS_NO_MORE);
    Wait first(OXS_EVENT_MPX_LOG_RECORD, 0, sizeof(LogEventRecord));
    first.request.mode = OXS_EVENT_WAIT_OLDEST;
    ASSERT_EQ(first.Run(), OXS_STATUS_SUCCESS);
    Wait next(OXS_EVENT_MPX_LOG_RECORD, 0, sizeof(LogEventRecord));
    next.request.instanceNumber = first.request.instanceNumber;
    next.request.instanceTime = first.request.instanceTime;
    ASSERT_EQ(next.Run(), OXS_STATUS_SUCCESS);
    EXPECT_STREQ(reinterpret_cast<const LogEventRecord *>(next.args.data())->text, "record 1");
    EXPECT_EQ(next.request.instanceNumber, 1);
    EXPECT_EQ(QueuedCount(), 2) << "records stay queued for every reader";
}

TEST_F(EventQueueTest, NextModeWaitsForTheFirstRecordPostedAfterIt)
{
    zarvoBaseLogSettings.notifyMask = OXAV_EVENT_LOG_MESSAGE;
    OxavLogEvent(ZX_LOG_INFO, nullptr, OXAV_EVENT_LOG_MESSAGE, nullptr, "before");
    Wait wait(OXS_EVENT_LOG_RECORD, 10, sizeof(LogEventRecord));
    // "before" is already queued as instance 0, and this mode must pass over it and sleep. "after"
    // then arrives as instance 1.
    wait.request.mode = OXS_EVENT_WAIT_NEXT;
    std::thread waiter([&] { EXPECT_EQ(wait.Run(), OXS_STATUS_SUCCESS); });
    ASSERT_TRUE(eventually([] { return LogHas("Sleeping for Event 0x100000000000001"); }));
    OxavLogEvent(ZX_LOG_INFO, nullptr, OXAV_EVENT_LOG_MESSAGE, nullptr, "after");
    waiter.join();
    EXPECT_STREQ(reinterpret_cast<const LogEventRecord *>(wait.args.data())->text, "after");
    EXPECT_EQ(wait.request.instanceNumber, 1);
    // The record came before the 10 seconds were up, so the timer was still pending and had to be
    // cancelled.
    EXPECT_TRUE(LogHas("ZxIocmdWaitForSpecificEvent: canceling timer for Event 0x100000000000001"));
}

TEST_F(EventQueueTest, PostCommandChecksItsPackets)
{
    EXPECT_EQ(Post(0x1234, {5, 6}, 3), OXS_STATUS_INVALID_ARGUMENT);
    EXPECT_TRUE(LogHas("ZxIocmdNotifyEvent: malformed packet.  Dropping Event 0x1234"));
    EXPECT_EQ(Post(0x1234, {5, 6}, -1), OXS_STATUS_SUCCESS);
    EXPECT_TRUE(LogHas("ZxIocmdNotifyEvent: Received Event 0x1234"));
    EXPECT_EQ(Post(0x1235, {}), OXS_STATUS_SUCCESS);
    EXPECT_EQ(QueuedCount(), 2);

    EventNotifyHeader header{0x1236, 0, 0};
    // The header packet claims 12 bytes, fewer than the header has, and is refused even though the
    // empty argument packet is valid.
    IocmdPacket shortHeader[2] = {{IOCMD_PACKET_INPUT, 0, address(&header), 12, 0},
                                  {IOCMD_PACKET_INPUT, 0, 0, 0, 0}};
    EXPECT_EQ(ZxIocmdNotifyEvent(2, shortHeader), OXS_STATUS_INVALID_ARGUMENT);
    IocmdPacket one[1] = {{IOCMD_PACKET_INPUT, 0, address(&header), sizeof header, 0}};
    EXPECT_EQ(ZxIocmdNotifyEvent(1, one), OXS_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(ZxIocmdNotifyEvent(0, nullptr), OXS_STATUS_INVALID_ARGUMENT);
    // Still the two events accepted above: a refused command leaves nothing in the queue.
    EXPECT_EQ(QueuedCount(), 2);
}

TEST_F(EventQueueTest, TeardownFreesEveryQueuedEvent)
{
    uint8_t args[32] = {};
    for (int i = 0; i < 5; ++i)
        ZxNotifyEvent(0x900 + i, args, sizeof args, 0, nullptr);
    zarvoBaseLogSettings.notifyMask = OXAV_EVENT_LOG_MESSAGE;
    OxavLogEvent(ZX_LOG_INFO, nullptr, OXAV_EVENT_LOG_MESSAGE, nullptr, "kept");
    // Proves that the events really are counted under this tag; otherwise the zero check in
    // TearDown would pass without testing anything.
    EXPECT_GT(LiveOxaN(), 0);
    // TearDown checks that nothing of "OxaN" is left.
}

TEST_F(EventQueueTest, TeardownEndsTheWaitsStillRunning)
{
    Wait wait(kEvent, 60);
    // The start value differs from the expected status, so a result that was never stored cannot
    // pass.
    std::atomic<OxsStatus> status{0xFFFF};
    std::thread waiter([&] { status = wait.Run(); });
    ASSERT_TRUE(eventually([] { return LogHas("Sleeping for Event 0x200000000010003"); }));
    ZxEventQueueFini();
    waiter.join();
    EXPECT_EQ(status, OXS_STATUS_NO_MORE);
    ZxEventQueueInit(); // for TearDown
}

TEST_F(EventQueueTest, AWaitEndsWithItsCallerAndAGoneCallerStillGetsWhatIsThere)
{
    // Only the address matters: it identifies the request to the requester calls, and the value is
    // never read here.
    int request = 0;
    // Runs a wait on the calling thread inside a requester frame tied to the request. With
    // goneFirst the request is cancelled before the wait starts. Whether the wait was cut short is
    // read before the frame is left.
    auto command = [&](Wait &wait, std::atomic<int> &ended, bool goneFirst) {
        OxsRequesterFrame frame;
        OxsRequesterEnterFor(&frame, nullptr, &request);
        if (goneFirst)
            OxsRequestCancelled(&request);
        OxsStatus status = wait.Run();
        ended = OxsRequesterEnded(&frame);
        OxsRequesterLeave(&frame);
        return status;
    };
    Wait wait(kEvent, 60);
    std::atomic<OxsStatus> status{0xFFFF};
    std::atomic<int> ended{-1};
    std::thread waiter([&] { status = command(wait, ended, false); });
    ASSERT_TRUE(eventually([] { return LogHas("Sleeping for Event 0x200000000010003"); }));
    // Cancels from another thread while the wait sleeps. It must answer NO_MORE with ended at 1,
    // long before its 60 seconds are over.
    OxsRequestCancelled(&request);
    waiter.join();
    EXPECT_EQ(status, OXS_STATUS_NO_MORE);
    EXPECT_EQ(ended, 1);
    EXPECT_TRUE(LogHas("ZxIocmdWaitForSpecificEvent: Event 0x200000000010003 caller gone"));

    // One search still runs: an event there is taken, and nothing is cut short.
    ASSERT_EQ(Post(kEvent, {5}), OXS_STATUS_SUCCESS);
    Wait again(kEvent, 60);
    // The thread is joined at once, so the references it captured stay valid. The caller is
    // already gone, yet the queued event is returned and ended stays 0, because the wait never had
    // to sleep.
    std::thread([&] { status = command(again, ended, true); }).join();
    EXPECT_EQ(status, OXS_STATUS_SUCCESS);
    EXPECT_EQ(ended, 0);
    EXPECT_EQ(again.args[0], 5);
}

} // namespace
} // namespace event_queue_test
