// Suspension at top, suspension of a base device (simple and timed), disable
// and enable.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core_fixture.h"
#include "request_fixture.h"
#include "requester.h"
#include "timeout.h"

namespace suspend_test
{

using namespace corefix;

namespace
{

// Brings the core up once for the whole program, before the first test. The steps depend on each
// other: descriptors are prepared before they are registered, and the extensions are initialised
// when all of them are known.
class CoreEnv : public ::testing::Environment
{
public:
    void SetUp() override
    {
        StartCore();
        ZarvoTimeoutPreInit();
        // Timed suspensions and limited waits need this daemon to arm their time-outs. One that
        // already exists is kept.
        if (!zarvoTimeoutDaemon)
            zarvoTimeoutDaemon = ZarvoCreateThreadedDaemon("qv2d", 1);
        PrepareDescriptors();
        for (ExtensionDescriptor &d : descriptors)
            ASSERT_EQ(ZarvoRegisterExtension(&d), 0);
        ZarvoInitExtensions();
    }
};
// Runs during static initialisation, so the environment is known before the tests start.
// googletest takes ownership of the object and deletes it.
const auto *env = ::testing::AddGlobalTestEnvironment(new CoreEnv);

class SuspendTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Several tests leave the bottom in Hold mode, so the mode is set anew each time.
        fake.mode = BottomMode::Inline;
        fake.trace.enabled = true;
        // Throws away entries left by an earlier test, since Take empties the trace.
        fake.trace.Take();
        mark = QvkPoolMark();
    }
    void TearDown() override
    {
        fake.trace.enabled = false;
        // The test body's locals, such as its Column and requests, are gone by now, so any pool
        // block allocated since the mark and still live is a leak.
        EXPECT_EQ(QvkPoolLiveBlocks(mark), 0u) << QvkPoolLeakReport(mark);
    }
    ULONGLONG mark = 0;
};

// Polls cond until it holds or the limit has passed.
template <typename Cond> bool Eventually(Cond cond, std::chrono::milliseconds limit = std::chrono::seconds(5))
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    // The condition is tried before the clock is looked at, so one that already holds succeeds
    // even with a limit of zero.
    while (!cond()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::yield();
    }
    return true;
}

// Number of threads asleep on the id state, read under its lock. Tests poll it before they release
// held I/O: released earlier, the other thread might find the device already drained and never
// wait, and the test would prove nothing.
int IdSleepers(OxsDeviceIdState *id)
{
    ZarvoPlatformLock(&id->lock);
    int n = id->sleepers;
    ZarvoPlatformUnlock(&id->lock);
    return n;
}

// The same for the device state, which is where a suspension at top sleeps. Suspensions of a base
// device sleep on the id state instead.
int StateSleepers(ZarvoDevState *ds)
{
    ZarvoPlatformLock(&ds->lock);
    int n = ds->sleepers;
    ZarvoPlatformUnlock(&ds->lock);
    return n;
}

TEST_F(SuspendTest, SuspendAtTopWaitsForTheRequestsAlreadyTakenIn)
{
    Column column(0x501, 1u << 1);
    fake.mode = BottomMode::Hold;
    testreq::Request inFlight(IRP_MJ_READ);
    // The bottom holds this read, so it counts as taken in when the suspension starts.
    ZarvoTopDispatch(column.ds, inFlight.irp());
    std::atomic<bool> suspended{false};
    std::thread suspender([&] {
        OxsSuspendIoAtTop(column.ds);
        suspended = true;
    });
    ASSERT_TRUE(Eventually([&] { return StateSleepers(column.ds) == 1; }));
    EXPECT_FALSE(suspended);
    EXPECT_EQ(column.ds->suspendedAtTop, 1); // new requests already queue
    // One request was held, and its completion is what wakes the suspender.
    EXPECT_EQ(ReleaseHeld(), 1);
    suspender.join();
    EXPECT_TRUE(suspended);
    OxsResumeIoAtTop(column.ds);
    EXPECT_EQ(column.ds->suspendNesting, 0);
    EXPECT_EQ(column.ds->refCount, 2); // the suspension's reference is given back
}

TEST_F(SuspendTest, AResumeWithoutASuspensionChangesNothing)
{
    Column column(0x502, 0);
    ZarvoDevStateReference(column.ds); // the resume drops one reference
    OxsResumeIoAtTop(column.ds);
    EXPECT_EQ(column.ds->suspendNesting, 0);
    EXPECT_EQ(column.ds->suspendedAtTop, 0);
}

TEST_F(SuspendTest, ASimpleSuspensionWaitsForThePirpsInsideTheDevice)
{
    Column column(0x503, 1u << 2);
    ZarvoDev *dev = column.id->top;
    fake.mode = BottomMode::Hold;
    testreq::Request write(IRP_MJ_WRITE);
    ZarvoTopDispatch(column.ds, write.irp());
    // The write must be inside the device before the suspender starts, or there would be nothing
    // to wait for.
    ASSERT_EQ(DevCount(dev, &ZarvoDevShare::asyncInProgress), 1);
    std::atomic<bool> drained{false};
    std::thread suspender([&] {
        OxsSimpleSuspendDevice(dev);
        drained = true;
    });
    ASSERT_TRUE(Eventually([&] { return IdSleepers(column.id) == 1; }));
    EXPECT_FALSE(drained);
    // Queueing is switched on before the drain is over, so that new pirps can't keep the device
    // busy forever.
    EXPECT_EQ(dev->queueing, 1);
    EXPECT_EQ(ReleaseHeld(), 1);
    suspender.join();
    EXPECT_EQ(DevCount(dev, &ZarvoDevShare::asyncInProgress), 0);
    OxsSimpleResumeDevice(dev);
    EXPECT_EQ(dev->queueing, 0);
    EXPECT_EQ(dev->suspendCount, 0);
}

TEST_F(SuspendTest, TwoDisablesAndOneEnableLeaveTheDeviceDisabled)
{
    Column column(0x504, 1u << 8);
    ZarvoDev *dev = column.id->top;
    ZxDisableDevice(dev);
    ZxDisableDevice(dev);
    ZxEnableDevice(dev);
    // Disables are counted: 2 - 1 = 1, and the device works again only at 0.
    EXPECT_EQ(dev->disableCount, 1);
    testreq::Request read(IRP_MJ_READ);
    ZarvoTopDispatch(column.ds, read.irp());
    // The read completes at top without reaching level 8 or the bottom. After the second enable
    // the trace shows the full way down and back.
    EXPECT_EQ(fake.trace.Take(), (std::vector<std::string>{"top"}));
    ZxEnableDevice(dev);
    testreq::Request again(IRP_MJ_READ);
    ZarvoTopDispatch(column.ds, again.irp());
    EXPECT_EQ(fake.trace.Take(), (std::vector<std::string>{"D8", "bottom", "C8", "top"}));
}

TEST_F(SuspendTest, TheFirstDisableWaitsForThePirpsInside)
{
    Column column(0x505, 1u << 3);
    ZarvoDev *dev = column.id->top;
    fake.mode = BottomMode::Hold;
    testreq::Request read(IRP_MJ_READ);
    ZarvoTopDispatch(column.ds, read.irp());
    std::atomic<bool> disabled{false};
    std::thread disabler([&] {
        ZxDisableDevice(dev);
        disabled = true;
    });
    // The first disable suspends the device to drain it, which is why the disabler sleeps on the
    // id state.
    ASSERT_TRUE(Eventually([&] { return IdSleepers(column.id) == 1; }));
    EXPECT_FALSE(disabled);
    EXPECT_EQ(ReleaseHeld(), 1);
    disabler.join();
    EXPECT_EQ(dev->disableCount, 1);
    EXPECT_EQ(dev->queueing, 0); // suspended and resumed again
    ZxEnableDevice(dev);
}

// Completed top-level requests, in completion order.
struct CompletionOrder {
    // Needed because completions can come from another thread, as when a timed suspension resumes
    // by itself while the test only polls.
    std::mutex lock;
    std::vector<IRP *> done;
    CompletionOrder()
    {
        fake.onComplete = [this](IRP *request) {
            std::lock_guard<std::mutex> guard(lock);
            done.push_back(request);
        };
    }
    // The callback holds a pointer to this object and must not outlive it.
    ~CompletionOrder() { fake.onComplete = nullptr; }
    // Returns a copy and keeps the list, unlike the trace's Take. Expectations in a test therefore
    // grow from one call to the next.
    std::vector<IRP *> Take()
    {
        std::lock_guard<std::mutex> guard(lock);
        return done;
    }
};

// Reads a flag inside the handle under the lock of the id state, as another thread may set it. The
// handle must not have been resumed yet.
uint32_t HandleFlag(OxsSuspendHandle *handle, const uint32_t *flag)
{
    OxsDeviceIdState *id = handle->device->idState;
    ZarvoPlatformLock(&id->lock);
    uint32_t value = *flag;
    ZarvoPlatformUnlock(&id->lock);
    return value;
}

TEST_F(SuspendTest, NestedSuspensionsAtTopNeedTwoResumesAndReleaseTheQueueInArrivalOrder)
{
    Column column(0x506, 1u << 1);
    CompletionOrder order;
    OxsSuspendIoAtTop(column.ds);
    OxsSuspendIoAtTop(column.ds);
    testreq::Request a(IRP_MJ_READ), b(IRP_MJ_WRITE), c(IRP_MJ_READ);
    for (testreq::Request *r : {&a, &b, &c})
        ZarvoTopDispatch(column.ds, r->irp());
    EXPECT_EQ(column.ds->topQueuedCount, 3);
    EXPECT_TRUE(LogHas("Enqueuing pIo"));
    // The nesting goes from 2 to 1, so the three requests stay queued. The next resume brings it
    // to 0 and lets them go.
    OxsResumeIoAtTop(column.ds);
    EXPECT_EQ(fake.trace.Take(), std::vector<std::string>{}); // still held
    EXPECT_EQ(column.ds->topQueuedCount, 3);
    OxsResumeIoAtTop(column.ds);
    EXPECT_EQ(order.Take(), (std::vector<IRP *>{a.irp(), b.irp(), c.irp()}));
    EXPECT_EQ(column.ds->topQueuedCount, 0);
    EXPECT_EQ(column.ds->suspendedAtTop, 0);
    EXPECT_EQ(fake.trace.Take().size(), 12u); // D1, bottom, C1, top for each
}

// A platform whose held requests can be cancelled: cancelNow says the
// request was cancelled before it was held, cancelling says its cancel
// routine has it when the resume comes.
struct CancellablePlatform {
    // Static because the hooks are plain function pointers: a lambda can be turned into one only
    // if it captures nothing.
    static inline bool cancelNow = false, cancelling = false;
    CancellablePlatform()
    {
        // A result of 1 tells the core that the request is already cancelled and must be completed
        // instead of queued.
        zarvoPlatformHooks.holdTopRequest = [](ZarvoDevState *, IRP *) { return cancelNow ? 1 : 0; };
        // A result of 0 means the cancel routine owns the request, so the resume may not send it
        // down or complete it.
        zarvoPlatformHooks.releaseTopRequest = [](IRP *) { return cancelling ? 0 : 1; };
    }
    ~CancellablePlatform()
    {
        zarvoPlatformHooks.holdTopRequest = nullptr;
        zarvoPlatformHooks.releaseTopRequest = nullptr;
        cancelNow = cancelling = false;
    }
};

TEST_F(SuspendTest, AHeldRequestIsCancelledOutOfTheQueueAndTheRestGoesOn)
{
    Column column(0x507, 1u << 1);
    CompletionOrder order;
    CancellablePlatform cancellable;
    OxsSuspendIoAtTop(column.ds);
    testreq::Request a(IRP_MJ_READ), b(IRP_MJ_WRITE), c(IRP_MJ_READ), d(IRP_MJ_READ);
    for (testreq::Request *r : {&a, &b, &c})
        ZarvoTopDispatch(column.ds, r->irp());
    CancellablePlatform::cancelNow = true; // cancelled on its way in
    ZarvoTopDispatch(column.ds, d.irp());
    CancellablePlatform::cancelNow = false;
    EXPECT_EQ(order.Take(), std::vector<IRP *>{d.irp()});
    // The request d was completed at once and never entered the queue, so the count stays at the
    // three before it.
    EXPECT_EQ(column.ds->topQueuedCount, 3);

    // Takes b from the middle of the queue: it completes right away, a and c stay held and the
    // count drops from 3 to 2.
    ZarvoCancelHeldTopRequest(column.ds, b.irp());
    EXPECT_EQ(order.Take(), (std::vector<IRP *>{d.irp(), b.irp()}));
    EXPECT_EQ(column.ds->topQueuedCount, 2);
    EXPECT_TRUE(LogHas("Cancelled pIo"));

    // The cancel routines of a and c run when the resume takes them: the
    // resume leaves both, and each routine's late call completes its own.
    CancellablePlatform::cancelling = true;
    OxsResumeIoAtTop(column.ds);
    EXPECT_EQ(order.Take(), (std::vector<IRP *>{d.irp(), b.irp()}));
    // Both requests have left the queue although neither is complete. The late calls must
    // therefore cope with a request they no longer find there.
    EXPECT_EQ(column.ds->topQueuedCount, 0);
    CancellablePlatform::cancelling = false;
    ZarvoCancelHeldTopRequest(column.ds, c.irp());
    ZarvoCancelHeldTopRequest(column.ds, a.irp());
    // The last two appear in the order of the late calls, c before a, not in order of arrival.
    EXPECT_EQ(order.Take(), (std::vector<IRP *>{d.irp(), b.irp(), c.irp(), a.irp()}));
    EXPECT_EQ(column.ds->topQueuedCount, 0);
}

TEST_F(SuspendTest, ATimedSuspensionResumesByItselfAndALaterResumeAnswersWaited)
{
    Column column(0x507, 1u << 2);
    ZarvoDev *dev = column.id->top;
    CompletionOrder order;
    auto start = std::chrono::steady_clock::now();
    // The second argument is the limit in milliseconds after which the suspension ends without a
    // resume.
    OxsSuspendHandle *handle = OxsSuspendDevice(dev, 5000);
    ASSERT_NE(handle, nullptr);
    testreq::Request write(IRP_MJ_WRITE);
    ZarvoTopDispatch(column.ds, write.irp());
    // The write waits at the suspended device here, not in the queue at top.
    EXPECT_EQ(dev->queuedCount, 1);
    ASSERT_TRUE(
        Eventually([&] { return HandleFlag(handle, &handle->autoResumed) != 0; }, std::chrono::seconds(15)));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(4900));
    EXPECT_EQ(order.Take(), std::vector<IRP *>{write.irp()});
    EXPECT_EQ(dev->suspendCount, 0);
    // The handle still has to be resumed after the automatic resume. The answer tells the caller
    // that the limit had passed, and the count stays at 0 because the suspension is not taken back
    // twice.
    EXPECT_EQ(OxsResumeDevice(handle), OXS_STATUS_WAITED);
    EXPECT_EQ(dev->suspendCount, 0);
}

TEST_F(SuspendTest, AResumeBeforeTheLimitTakesTheAutomaticResumeBack)
{
    Column column(0x508, 1u << 2);
    ZarvoDev *dev = column.id->top;
    // The limit of 60 seconds is far longer than the test, so the read can only be released by the
    // explicit resume.
    OxsSuspendHandle *handle = OxsSuspendDevice(dev, 60000);
    ASSERT_NE(handle, nullptr);
    EXPECT_GE(handle->timer, 0);
    testreq::Request read(IRP_MJ_READ);
    // The counter runs on from test to test, so only the difference means something.
    int before = fake.completions;
    ZarvoTopDispatch(column.ds, read.irp());
    EXPECT_EQ(fake.completions - before, 0);
    EXPECT_EQ(OxsResumeDevice(handle), 0u);
    EXPECT_EQ(fake.completions - before, 1);
    EXPECT_EQ(dev->queueing, 0);
}

// The column's top device suspended with one read held below it (so not drained).
OxsSuspendHandle *SuspendWithReadHeld(Column &column, testreq::Request &read)
{
    fake.mode = BottomMode::Hold;
    // The order matters: sent after the suspension, the read would be queued at the device instead
    // of being inside it.
    ZarvoTopDispatch(column.ds, read.irp());
    // A limit of 0 means no automatic resume. The call returns without waiting for the drain,
    // unlike OxsSimpleSuspendDevice, and the caller has to resume the handle.
    return OxsSuspendDevice(column.id->top, 0);
}

TEST_F(SuspendTest, TheSuspensionStatusTellsBusyExpiredAndDrained)
{
    Column column(0x509, 1u << 3);
    testreq::Request read(IRP_MJ_READ);
    OxsSuspendHandle *handle = SuspendWithReadHeld(column, read);
    ASSERT_NE(handle, nullptr);
    // Without the wait flag the call only looks: the read is still inside, so the answer is busy.
    EXPECT_EQ(OxsSuspendDeviceStatus(handle, 0, 0), OXS_STATUS_BUSY);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(OxsSuspendDeviceStatus(handle, 1, 200), OXS_STATUS_NO_MORE);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(190));
    // A wait that expired leaves no abort mark behind, and the next wait on this handle can run
    // until the drain.
    EXPECT_EQ(handle->waitAborted, 0u);
    // A waiter is woken by the drain.
    std::atomic<OxsStatus> waited{0xFFFFFFFFu};
    // The limit is much longer than the polling below, so an answer of 0 comes from the drain and
    // not from the clock.
    std::thread waiter([&] { waited = OxsSuspendDeviceStatus(handle, 1, 60000); });
    ASSERT_TRUE(Eventually([&] { return IdSleepers(column.id) == 1; }));
    EXPECT_EQ(ReleaseHeld(), 1);
    waiter.join();
    EXPECT_EQ(waited.load(), 0u);
    EXPECT_EQ(OxsSuspendDeviceStatus(handle, 0, 0), 0u);
    EXPECT_EQ(OxsResumeDevice(handle), 0u);
}

// A drain wait of a caller's command (161) on I/O that only its own time-out
// would end: the wait ends when the caller goes, during the wait or before
// it, and cuts the command short; the suspension stays.
TEST_F(SuspendTest, ADrainWaitEndsWhenItsCallerGoes)
{
    Column column(0x50C, 1u << 3);
    testreq::Request read(IRP_MJ_READ);
    OxsSuspendHandle *handle = SuspendWithReadHeld(column, read);
    ASSERT_NE(handle, nullptr);
    for (bool before : {false, true}) {
        SCOPED_TRACE(before ? "gone before the wait" : "gone during the wait");
        // Only the address counts: it identifies the request, and the cancel below must be given
        // the same one.
        int request = 0;
        std::atomic<OxsStatus> waited{0xFFFFFFFFu};
        std::atomic<int32_t> ended{-1};
        std::atomic<bool> entered{false}, cancelled{false};
        std::thread caller([&] {
            OxsRequesterFrame frame;
            OxsRequesterEnterFor(&frame, nullptr, &request);
            entered = true;
            // In the second round the wait starts only after the cancel was delivered, so it must
            // notice an end that already happened instead of sleeping for good.
            while (before && !cancelled)
                std::this_thread::yield();
            waited = OxsSuspendDeviceStatus(handle, 1, 0);
            // Asked before the frame is left, since the answer belongs to the frame on this
            // thread's stack.
            ended = OxsRequesterEnded(&frame);
            OxsRequesterLeave(&frame);
        });
        if (before) {
            // The frame must be entered before the cancel, which would otherwise find no requester
            // to end.
            ASSERT_TRUE(Eventually([&] { return entered.load(); }));
        } else {
            ASSERT_TRUE(Eventually([&] { return IdSleepers(column.id) == 1; }));
        }
        OxsRequestCancelled(&request);
        cancelled = true;
        caller.join();
        EXPECT_EQ(waited.load(), OXS_STATUS_NO_MORE);
        EXPECT_EQ(ended.load(), 1);
        // The suspension outlives its caller's wait, which is also what lets the next round use
        // the same handle.
        EXPECT_EQ(column.id->top->suspendCount, 1);
    }
    // Without a frame (the kernel's own caller) nothing but the drain ends it.
    std::atomic<OxsStatus> waited{0xFFFFFFFFu};
    std::thread waiter([&] { waited = OxsSuspendDeviceStatus(handle, 1, 0); });
    ASSERT_TRUE(Eventually([&] { return IdSleepers(column.id) == 1; }));
    EXPECT_EQ(ReleaseHeld(), 1);
    waiter.join();
    EXPECT_EQ(waited.load(), 0u);
    EXPECT_EQ(OxsResumeDevice(handle), 0u);
}

TEST_F(SuspendTest, TheStatusOfATimedOutSuspensionIsWaited)
{
    Column column(0x50A, 1u << 3);
    OxsSuspendHandle *handle = OxsSuspendDevice(column.id->top, 50);
    ASSERT_NE(handle, nullptr);
    ASSERT_TRUE(Eventually([&] { return HandleFlag(handle, &handle->autoResumed) != 0; }));
    // The device is no longer suspended, so there is no drain to wait for and the call reports the
    // passed limit.
    EXPECT_EQ(OxsSuspendDeviceStatus(handle, 1, 1000), OXS_STATUS_WAITED);
    EXPECT_EQ(OxsResumeDevice(handle), OXS_STATUS_WAITED);
}

TEST_F(SuspendTest, WithoutATimerATimedSuspensionIsUndoneAndALimitedWaitRefused)
{
    Column column(0x50B, 1u << 4);
    ZarvoDev *dev = column.id->top;
    // Made without a limit, so it needs no timer and stays valid while the daemon is taken away.
    OxsSuspendHandle *handle = OxsSuspendDevice(dev, 0);
    ASSERT_NE(handle, nullptr);
    ZarvoDaemon *daemon = zarvoTimeoutDaemon;
    zarvoTimeoutDaemon = nullptr; // no time-out can be armed
    EXPECT_EQ(OxsSuspendDevice(dev, 1000), nullptr);
    // The refused call had to take its own count back, from 2 to 1.
    EXPECT_EQ(dev->suspendCount, 1); // only the first suspension stays
    // Refused although no request is inside the device: a limit that can't be kept is an error
    // even when the wait would be short.
    EXPECT_EQ(OxsSuspendDeviceStatus(handle, 1, 1000), OXS_STATUS_NO_TIMER);
    // Other tests need the daemon. The checks since it was removed are EXPECTs, which do not leave
    // the test, so this line is reached even when one fails.
    zarvoTimeoutDaemon = daemon;
    EXPECT_EQ(OxsResumeDevice(handle), 0u);
    EXPECT_EQ(dev->suspendCount, 0);
}

} // namespace
} // namespace suspend_test
