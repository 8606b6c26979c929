// The dispatch chain: rejection of disabled and blocked devices, the deferral
// chains under load, the io-state pirp cache, queueing while suspended or
// short of memory, synchronous pirps and top sections (a caller's among them
// stops waiting behind a suspension when its caller goes), and the orphan
// path.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>

#include "core_fixture.h"
#include "request_fixture.h"
#include "requester.h"

namespace dispatch_test
{

using namespace corefix;

namespace
{

// Registered while namespace-scope objects are initialized, so the environment is in place before
// gtest runs the first test. gtest takes ownership of the object; nothing here may delete it.
const auto *env = ::testing::AddGlobalTestEnvironment(new DescriptorsEnv);

class DispatchTest : public ::testing::Test
{
protected:
    // The fake is shared by all tests, so whatever one test changed is put back here. The running
    // counts bottomCalls and completions are not reset, which is why tests compare them with a
    // value read beforehand. Take() throws away lines recorded before the test, and the pool mark
    // is set last so that only blocks from the test body count in TearDown.
    void SetUp() override
    {
        fake.mode = BottomMode::Inline;
        fake.exportAccept = 1;
        fake.keepLevel = -1;
        fake.onComplete = nullptr;
        fake.lastFailStatus = 0;
        fake.trace.enabled = true;
        fake.trace.Take();
        mark = QvkPoolMark();
    }
    // Runs after the test body's locals, its Column among them, have been destroyed, so a pool
    // block still live since the mark was left behind by the test. The completion hook is cleared
    // because the lambdas stored in it capture those locals by reference.
    void TearDown() override
    {
        fake.trace.enabled = false;
        fake.onComplete = nullptr;
        EXPECT_EQ(QvkPoolLiveBlocks(mark), 0u) << QvkPoolLeakReport(mark);
    }
    ULONGLONG mark = 0;
};

using Clock = std::chrono::steady_clock;

// Polls cond until it holds or five seconds have passed.
template <typename Cond> bool Eventually(Cond cond)
{
    // The condition is tested at least once, and the deadline only after it has failed. A timeout
    // is merely returned as false: callers that ignore the result go on after five seconds, so a
    // broken dispatch ends in failed checks rather than a hang.
    auto deadline = Clock::now() + std::chrono::seconds(5);
    while (!cond()) {
        if (Clock::now() > deadline)
            return false;
        std::this_thread::yield();
    }
    return true;
}

// For fields of ds that other threads change under ds->lock. Only that lock is taken, so a field
// guarded by another one, such as a device's syncWaiters under the id's lock, can't be read
// through here.
int32_t Read(ZarvoDevState *ds, int32_t *field)
{
    ZarvoPlatformLock(&ds->lock);
    int32_t value = *field;
    ZarvoPlatformUnlock(&ds->lock);
    return value;
}

// Walks from the bottom upwards and skips devices without a descriptor. It gives nullptr when no
// device has the level, and the tests use the result unchecked, so the level asked for must be in
// the column's mask.
ZarvoDev *DeviceAt(Column &column, int level)
{
    for (ZarvoDev *dev = column.id->bottom; dev; dev = dev->upper)
        if (dev->descriptor && dev->descriptor->level == level)
            return dev;
    return nullptr;
}

TEST_F(DispatchTest, ADisabledDeviceRejectsWithTheRejectLineAnd0x81A0)
{
    // Each set bit of the mask puts an extension device at that level: bits 2 and 5 give the
    // devices that trace as D2 and D5. Dispatch goes from the highest level down, completion from
    // the lowest up.
    Column column(0x201, (1u << 2) | (1u << 5));
    ZarvoDev *low = DeviceAt(column, 2);
    ZxDisableDevice(low);
    // Cleared after the disabling and before the request, so the line looked for below can only
    // come from this dispatch.
    QvkDebugLogClear();

    testreq::Request read(IRP_MJ_READ);
    ZarvoTopDispatch(column.ds, read.irp());
    // Level 5 passed it down, level 2 rejected it and it completed upwards at
    // once, without reaching the bottom.
    EXPECT_EQ(fake.trace.Take(), (std::vector<std::string>{"D5", "C5", "top"}));
    EXPECT_EQ(fake.lastFailStatus, OXS_STATUS_FAILED);
    EXPECT_EQ(read.irp()->IoStatus.Status, STATUS_DEVICE_NOT_READY);
    EXPECT_TRUE(LogHas("ZX-oxav Debug:Dispatch: reject inferior or disabled io."));
    // A refusal must give back whatever the device counted on entry. There is also no C2 in the
    // trace: the device that refused never had its dispatch routine run, so its completion routine
    // isn't called either.
    EXPECT_EQ(DevCount(low, &ZarvoDevShare::inEntry), 0);
    EXPECT_EQ(DevCount(low, &ZarvoDevShare::inProgress), 0);

    ZxEnableDevice(low);
    testreq::Request again(IRP_MJ_READ);
    ZarvoTopDispatch(column.ds, again.irp());
    EXPECT_EQ(fake.trace.Take(), (std::vector<std::string>{"D5", "D2", "bottom", "C2", "C5", "top"}));
    EXPECT_EQ(again.irp()->IoStatus.Status, STATUS_SUCCESS);
}

TEST_F(DispatchTest, ADisabledBottomRejectsAllButStartAndStop)
{
    Column column(0x202, 1u << 3);
    ZxDisableDevice(column.bottom);

    testreq::Request write(IRP_MJ_WRITE);
    ZarvoTopDispatch(column.ds, write.irp());
    EXPECT_EQ(fake.trace.Take(), (std::vector<std::string>{"D3", "C3", "top"}));
    EXPECT_EQ(fake.lastFailStatus, OXS_STATUS_FAILED);

    // A synchronous start pirp passes the disabled bottom.
    Pirp *start = ZarvoCreateSyncPirp(column.id);
    start->kind = ZARVO_PIRP_KIND_START;
    // Set to failed beforehand, so that the 0 checked after the dispatch shows that the dispatch
    // itself wrote the success.
    start->failed = 1;
    ZarvoDispatchX(column.id->top, start, 0);
    EXPECT_EQ(start->failed, 0);
    // The pirp has unwound to its first frame by the time the synchronous dispatch returns, and so
    // can be destroyed at once.
    EXPECT_EQ(start->top, start->frames);
    ZarvoDestroySyncPirp(start);
    ZxEnableDevice(column.bottom);
}

TEST_F(DispatchTest, DeepColumnCompletionsUnderLoadStayAtAFixedDepth)
{
    // Eleven extension levels plus the bottom: every frame of the pirp in use.
    Column column(0x203, 0x7FF);
    ASSERT_EQ(column.Levels().size(), 12u);
    // With eight threads the order of trace lines differs from run to run, so this test relies on
    // counters and maxima instead. The maxima live in the shared fake and SetUp leaves them alone,
    // hence the resets below.
    fake.trace.enabled = false;
    fake.mode = BottomMode::Mixed;
    fake.maxDepthAtBottom = 0;
    fake.maxDepthAtCompletion = 0;
    fake.maxDepthInCompletion = 0;
    fake.maxCached = 0;
    StartCompleter();

    constexpr int kThreads = 8;
    constexpr int kPerThread = 400;
    int completionsBefore = fake.completions;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([&column, t] {
            // Each thread owns its requests, and they are destroyed when the thread's function
            // returns. That is why it waits below before leaving.
            std::vector<std::unique_ptr<testreq::Request>> requests;
            for (int i = 0; i < kPerThread; i++) {
                // The kind alternates with i and is shifted by t: thread 0 begins with a write,
                // thread 1 with a read, so both kinds are in the column from the start.
                requests.push_back(
                    std::make_unique<testreq::Request>((i + t) % 2 ? IRP_MJ_READ : IRP_MJ_WRITE));
                ZarvoTopDispatch(column.ds, requests.back()->irp());
            }
            // The requests must outlive their completion.
            Eventually([&] { return StateCount(column.ds, &ZarvoDevStateSlot::topOutstanding) == 0; });
        });
    }
    for (std::thread &thread : threads)
        thread.join();
    // 8 * 400 = 3200 completions are expected on top of the earlier count. They must all be in
    // before the completer is stopped, since requests still pending may depend on it.
    ASSERT_TRUE(Eventually([&] { return fake.completions - completionsBefore == kThreads * kPerThread; }));
    StopCompleter();

    // The bottom is reached after every dispatch entry has returned, and the
    // request completes after every completion routine has returned; no
    // completion routine runs inside another routine of the chain.
    EXPECT_EQ(fake.maxDepthAtBottom, 0);
    EXPECT_EQ(fake.maxDepthAtCompletion, 0);
    EXPECT_EQ(fake.maxDepthInCompletion, 1);
    // The cache never holds more than its limit.
    EXPECT_LE(fake.maxCached, ZARVO_IO_STATE_CACHE_LIMIT);
    EXPECT_LE(ZarvoIoStateCached(column.ds), ZARVO_IO_STATE_CACHE_LIMIT);
    EXPECT_EQ(StateCount(column.ds, &ZarvoDevStateSlot::topOutstanding), 0);
    EXPECT_EQ(StateCount(column.ds, &ZarvoDevStateSlot::topDispatchers), 0);
    EXPECT_EQ(StateCount(column.ds, &ZarvoDevStateSlot::completers), 0);
    EXPECT_EQ(StateCount(column.ds, &ZarvoDevStateSlot::bottomInFlight), 0);
    // Starts at the bottom device, so the eleven extension levels and the bottom itself must all
    // have returned to zero.
    for (ZarvoDev *dev = column.id->bottom; dev; dev = dev->upper) {
        EXPECT_EQ(DevCount(dev, &ZarvoDevShare::inProgress), 0);
        EXPECT_EQ(DevCount(dev, &ZarvoDevShare::asyncInProgress), 0);
        EXPECT_EQ(DevCount(dev, &ZarvoDevShare::completing), 0);
    }
}

// A dispatcher on its own thread whose first request's completion waits, and
// the requests another thread sends meanwhile, one after the other;
// completions are recorded with the calls the bottom had seen, the requests
// still counted and the thread they finished on.
struct WaitingFirst {
    // The parameters have the same names as the members, hence this-> in the body. The others
    // alternate, beginning with a write for i = 0.
    explicit WaitingFirst(Column &column, int others) : column(column)
    {
        for (int i = 0; i < others; i++)
            this->others.push_back(std::make_unique<testreq::Request>(i % 2 ? IRP_MJ_READ : IRP_MJ_WRITE));
        // Runs on whichever thread completes a request. The first request waits before the lock is
        // taken; if it waited while holding it, the other thread's completions could not be
        // recorded and Start would be stuck in its join.
        fake.onComplete = [this](IRP *request) {
            if (request == first.irp()) {
                inFirst = true;
                Eventually([this] { return release.load(); });
            }
            // Read while the completing request is still counted, so a request that completes
            // beside the waiting first one sees 2.
            int outstanding = StateCount(this->column.ds, &ZarvoDevStateSlot::topOutstanding);
            std::lock_guard<std::mutex> guard(lock);
            completed.push_back({request, fake.bottomCalls.load(), outstanding, std::this_thread::get_id()});
            // Called with the lock still held. The hook must therefore not call Completed(), nor
            // wait for another request of this fixture to complete, as either would block on the
            // same mutex.
            if (then)
                then(request);
        };
    }
    ~WaitingFirst() { fake.onComplete = nullptr; }
    // Starts the dispatcher and, once its first request has reached its
    // completion, sends the others from another thread.
    void Start()
    {
        // Taken before the dispatcher exists, so that the first request's own trip to the bottom
        // is counted as call 1.
        bottomBefore = fake.bottomCalls;
        dispatcher = std::thread([this] { ZarvoTopDispatch(column.ds, first.irp()); });
        // A failed ASSERT leaves only Start, not the test that called it, so the test's own checks
        // still run afterwards.
        ASSERT_TRUE(Eventually([this] { return inFirst.load(); }));
        // The temporary thread is joined at once: when Start returns, every other request has been
        // through its dispatch call, whether finished or held. The join also makes sender readable
        // without a lock.
        std::thread([this] {
            sender = std::this_thread::get_id();
            for (auto &request : others)
                ZarvoTopDispatch(column.ds, request->irp());
        }).join();
    }
    struct Completion {
        IRP *request;
        int bottomCalls; // bottom calls seen, from this fixture's start
        int outstanding; // requests counted when it completed
        std::thread::id thread;
    };
    std::vector<Completion> Completed()
    {
        // Hands out a copy, so callers can look at it while completions go on being recorded. The
        // stored bottom counts are raw; only the copy is made relative to the start.
        std::lock_guard<std::mutex> guard(lock);
        std::vector<Completion> out = completed;
        for (Completion &c : out)
            c.bottomCalls -= bottomBefore;
        return out;
    }

    Column &column;
    testreq::Request first{IRP_MJ_READ};
    std::vector<std::unique_ptr<testreq::Request>> others;
    std::function<void(IRP *)> then; // called after each completion is recorded
    std::atomic<bool> inFirst{false}, release{false};
    // The test must join this before the object goes out of scope, since destroying a joinable
    // std::thread ends the process.
    std::thread dispatcher;
    std::thread::id sender;
    int bottomBefore = 0;
    std::mutex lock;
    std::vector<Completion> completed;
};

TEST_F(DispatchTest, RequestsOfAnotherThreadPassTheColumnOnItWhileADispatchWaitsInItsCompletion)
{
    Column column(0x214, 1u << 1);
    WaitingFirst run(column, 5);
    run.Start();

    // The sender's requests went through while the first one's completion
    // still waited: each on the sender's thread, in the order sent, down
    // to the bottom only after the one before had finished.
    std::vector<WaitingFirst::Completion> completed = run.Completed();
    // Five and not six: the first request is recorded only after its wait, so it is missing until
    // release is set.
    ASSERT_EQ(completed.size(), 5u);
    for (int i = 0; i < 5; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(completed[i].request, run.others[i]->irp());
        EXPECT_EQ(completed[i].thread, run.sender);
        // The first request made bottom call 1 and is still in its completion. others[0] therefore
        // completes with 2 calls seen and others[4] with 6. A larger number would mean that a
        // later request had reached the bottom before this one finished.
        EXPECT_EQ(completed[i].bottomCalls, i + 2);
        EXPECT_EQ(completed[i].outstanding, 2); // the first and itself
        EXPECT_EQ(run.others[i]->irp()->IoStatus.Status, STATUS_SUCCESS);
    }
    // No restart was queued, so the requests went through on their sender's thread and were not
    // left for a later run.
    EXPECT_EQ(Read(column.ds, &column.ds->restartQueued), 0);
    EXPECT_EQ(StateCount(column.ds, &ZarvoDevStateSlot::topOutstanding), 1);

    // Saved before the join, because a joined std::thread no longer reports the id it ran under.
    std::thread::id dispatcherId = run.dispatcher.get_id();
    run.release = true;
    run.dispatcher.join();
    completed = run.Completed();
    ASSERT_EQ(completed.size(), 6u);
    EXPECT_EQ(completed[5].request, run.first.irp());
    EXPECT_EQ(completed[5].thread, dispatcherId);
    EXPECT_EQ(StateCount(column.ds, &ZarvoDevStateSlot::topOutstanding), 0);
    EXPECT_EQ(StateCount(column.ds, &ZarvoDevStateSlot::topDispatchers), 0);
    EXPECT_EQ(StateCount(column.ds, &ZarvoDevStateSlot::completers), 0);
    EXPECT_TRUE(IsListEmpty(&column.ds->waitQueue));
}

TEST_F(DispatchTest, ASuspensionAtTopThatBeginsWhileTwoThreadsDispatchWaitsForBothAndHoldsTheRest)
{
    Column column(0x218, 1u << 1);
    WaitingFirst run(column, 2);
    testreq::Request late(IRP_MJ_WRITE);
    std::atomic<bool> suspended{false};
    std::thread suspender;
    // As the sender's first request completes, a suspension begins, and a
    // request arrives from yet another thread.
    run.then = [&](IRP *request) {
        // Reacts to a single request, so the suspension begins exactly once. The completions of
        // the first request, the late one and the second other pass through without effect.
        if (request != run.others[0]->irp())
            return;
        // The suspension blocks until the running requests are finished, and this hook runs inside
        // the completion of one of them. Called directly here it would wait for itself, so it gets
        // its own thread.
        suspender = std::thread([&] {
            OxsSuspendIoAtTop(column.ds);
            suspended = true;
        });
        // A sleeper on the device state shows that the suspension has begun and is waiting. Only
        // from then on is the late request certain to arrive behind it.
        ASSERT_TRUE(Eventually([&] { return Read(column.ds, &column.ds->sleepers) == 1; }));
        // The join returns although the request isn't completed: an asynchronous request that
        // arrives during a suspension is queued and its dispatch call comes back. Nothing
        // completes here, so the lock held around this hook does no harm.
        std::thread([&] { ZarvoTopDispatch(column.ds, late.irp()); }).join();
        EXPECT_EQ(Read(column.ds, &column.ds->topQueuedCount), 1);
        EXPECT_FALSE(suspended);
    };
    run.Start();
    // The sender's second request came after the suspension began: held too.
    EXPECT_EQ(Read(column.ds, &column.ds->topQueuedCount), 2);
    EXPECT_FALSE(suspended);
    run.release = true;
    run.dispatcher.join();
    suspender.join();

    // The suspension ended its wait once both running requests were
    // finished; the held ones wait for the resumption, then go in order.
    EXPECT_TRUE(suspended);
    std::vector<WaitingFirst::Completion> completed = run.Completed();
    ASSERT_EQ(completed.size(), 2u);
    EXPECT_EQ(completed[0].request, run.others[0]->irp());
    EXPECT_EQ(completed[1].request, run.first.irp());
    EXPECT_EQ(StateCount(column.ds, &ZarvoDevStateSlot::topOutstanding), 0);
    // The resumption sends the held requests before it returns, so the results are read straight
    // away without polling. The late request was queued before the sender's second one and so
    // completes before it.
    OxsResumeIoAtTop(column.ds);
    completed = run.Completed();
    ASSERT_EQ(completed.size(), 4u);
    EXPECT_EQ(completed[2].request, late.irp());
    EXPECT_EQ(completed[3].request, run.others[1]->irp());
    EXPECT_EQ(late.irp()->IoStatus.Status, STATUS_SUCCESS);
    EXPECT_EQ(run.others[1]->irp()->IoStatus.Status, STATUS_SUCCESS);
    EXPECT_EQ(column.ds->topQueuedCount, 0);
    EXPECT_EQ(StateCount(column.ds, &ZarvoDevStateSlot::topOutstanding), 0);
}

// Threads that each send requests into one column, one at a time, waiting
// for each to complete; every completion is counted per request.
struct Senders {
    // All requests are created and the hook is installed before the first worker starts, so the
    // workers can index the vector without a lock. Each worker has its own stretch of it: with 500
    // per thread, request 3 of thread 2 is at index 1003.
    Senders(Column &column, int threads, int perThread) : column(column), perThread(perThread)
    {
        for (int t = 0; t < threads; t++)
            for (int i = 0; i < perThread; i++)
                requests.push_back(
                    std::make_unique<testreq::Request>((i + t) % 2 ? IRP_MJ_READ : IRP_MJ_WRITE));
        fake.onComplete = [this](IRP *request) {
            std::lock_guard<std::mutex> guard(lock);
            times[request]++;
            total++;
        };
        for (int t = 0; t < threads; t++)
            workers.emplace_back([this, t] {
                for (int i = 0; i < this->perThread; i++) {
                    IRP *irp = requests[t * this->perThread + i]->irp();
                    ZarvoTopDispatch(this->column.ds, irp);
                    // The next request is sent only after this one was counted, or after five
                    // seconds without that. This keeps each sender to one request in the column,
                    // which the suspension test needs for its sum of held requests and finished
                    // senders.
                    Eventually([&] { return Times(irp) > 0; });
                }
                done++;
            });
    }
    // The workers are joined before the hook is cleared, because completions they still wait for
    // are counted through it into members of this object.
    ~Senders()
    {
        Join();
        fake.onComplete = nullptr;
    }
    // May be called more than once: the tests join explicitly, and the destructor then finds
    // nothing joinable.
    void Join()
    {
        for (std::thread &w : workers)
            if (w.joinable())
                w.join();
    }
    int Times(IRP *request)
    {
        std::lock_guard<std::mutex> guard(lock);
        // Looked up with find, so that polling for a request doesn't add an entry for it to the
        // map.
        auto it = times.find(request);
        return it == times.end() ? 0 : it->second;
    }
    int Total()
    {
        std::lock_guard<std::mutex> guard(lock);
        return total;
    }
    // Every request completed exactly once.
    void ExpectEachCompletedOnce()
    {
        std::lock_guard<std::mutex> guard(lock);
        // The total also catches completions of requests that don't belong to this object; the
        // loop catches one that is missing or was completed twice.
        EXPECT_EQ(total, (int)requests.size());
        for (auto &request : requests)
            EXPECT_EQ(times[request->irp()], 1);
    }

    Column &column;
    int perThread;
    std::vector<std::unique_ptr<testreq::Request>> requests;
    std::vector<std::thread> workers;
    std::mutex lock;
    std::map<IRP *, int> times;
    int total = 0;
    std::atomic<int> done{0}; // senders that have sent all of theirs
};

TEST_F(DispatchTest, SuspensionsAtTopWhileEightThreadsDispatchOnOneColumnWaitForEveryRequestTakenIn)
{
    Column column(0x219, (1u << 1) | (1u << 4) | (1u << 7));
    fake.trace.enabled = false;
    fake.mode = BottomMode::Mixed;
    StartCompleter();
    constexpr int kThreads = 8;
    constexpr int kPerThread = 500;
    {
        // The inner scope ends with all senders joined while the completer still runs, because the
        // senders wait for completions that it may have to deliver.
        Senders senders(column, kThreads, kPerThread);
        int last = 0;
        // At most 100 rounds, fewer if the senders finish first: 8 * 500 = 4000 requests, with at
        // least eight more completions awaited before each suspension.
        for (int round = 0; round < 100 && senders.done < kThreads; round++) {
            SCOPED_TRACE(round);
            // Makes each round follow real progress. Without it a suspension could begin before
            // the requests released by the last resumption had gone anywhere.
            EXPECT_TRUE(
                Eventually([&] { return senders.Total() >= last + kThreads || senders.done == kThreads; }));
            OxsSuspendIoAtTop(column.ds);
            // Nothing taken in is left, and nothing reaches the bottom or
            // completes until the resumption: the next request of each
            // sender that has more is held.
            EXPECT_EQ(StateCount(column.ds, &ZarvoDevStateSlot::topOutstanding), 0);
            EXPECT_EQ(StateCount(column.ds, &ZarvoDevStateSlot::bottomInFlight), 0);
            // Sampled once the suspension has returned and compared after every sender is
            // accounted for, so a request that slipped past the suspension would show as a
            // difference.
            int total = senders.Total(), bottom = fake.bottomCalls;
            // Every sender ends up either with one held request or done. With three senders done,
            // for example, five requests must be queued: 5 + 3 = 8.
            EXPECT_TRUE(Eventually(
                [&] { return Read(column.ds, &column.ds->topQueuedCount) + senders.done == kThreads; }));
            EXPECT_EQ(senders.Total(), total);
            EXPECT_EQ(fake.bottomCalls, bottom);
            last = total;
            OxsResumeIoAtTop(column.ds);
        }
        senders.Join();
        senders.ExpectEachCompletedOnce();
    }
    StopCompleter();
    EXPECT_EQ(StateCount(column.ds, &ZarvoDevStateSlot::topOutstanding), 0);
    EXPECT_EQ(StateCount(column.ds, &ZarvoDevStateSlot::topDispatchers), 0);
    EXPECT_EQ(StateCount(column.ds, &ZarvoDevStateSlot::completers), 0);
    EXPECT_LE(ZarvoIoStateCached(column.ds), ZARVO_IO_STATE_CACHE_LIMIT);
    for (ZarvoDev *dev = column.id->bottom; dev; dev = dev->upper) {
        EXPECT_EQ(DevCount(dev, &ZarvoDevShare::inProgress), 0);
        EXPECT_EQ(DevCount(dev, &ZarvoDevShare::inEntry), 0);
    }
}

TEST_F(DispatchTest, AnUnexportWhileEightThreadsDispatchOnOneColumnLeavesNoRequestInsideOrUnfinished)
{
    Column column(0x21A, (1u << 1) | (1u << 4));
    fake.trace.enabled = false;
    fake.mode = BottomMode::Mixed;
    StartCompleter();
    constexpr int kThreads = 8;
    constexpr int kPerThread = 200;
    // Kept in a local so that the counters can be read from the same device after it has been
    // withdrawn.
    ZarvoDev *top = column.id->top;
    {
        Senders senders(column, kThreads, kPerThread);
        // Waits for 160 of the 1600 requests, so the withdrawal happens with traffic under way and
        // plenty still to come.
        ASSERT_TRUE(Eventually([&] { return senders.Total() >= kThreads * 20; }));
        // The column's top is withdrawn from the platform while requests
        // flow: those that come later fail at the top; none is lost.
        EXPECT_EQ(ZarvoUnexportDevice(top), nullptr);
        // Checked while the senders are still sending: the withdrawal may return only when no
        // request is inside the device any more, and later requests must not enter it.
        EXPECT_EQ(DevCount(top, &ZarvoDevShare::inEntry), 0);
        EXPECT_EQ(DevCount(top, &ZarvoDevShare::completing), 0);
        EXPECT_EQ(ZarvoIoStateCached(column.ds), 0);
        senders.Join();
        // Says nothing of how a request ended: those sent after the withdrawal fail, but each must
        // still complete exactly once, or its sender would only wait out its time limit.
        senders.ExpectEachCompletedOnce();
    }
    StopCompleter();
    EXPECT_EQ(StateCount(column.ds, &ZarvoDevStateSlot::topOutstanding), 0);
    EXPECT_EQ(ZarvoIoStateCached(column.ds), 0); // the pirps of the later requests were freed
    for (ZarvoDev *dev = column.id->bottom; dev; dev = dev->upper)
        EXPECT_EQ(DevCount(dev, &ZarvoDevShare::inProgress), 0);
}

TEST_F(DispatchTest, ARequestForTheRunningDispatcherIsHeldOnceASuspensionAtTopHasBegun)
{
    Column column(0x216, 1u << 1);
    testreq::Request first(IRP_MJ_READ), late(IRP_MJ_WRITE);
    std::mutex lock;
    std::vector<IRP *> completed;
    std::atomic<bool> inFirst{false}, release{false};
    // Blocks the first request inside its completion, so its dispatcher is still on its way
    // through the column when the suspension and the late request arrive. The lock is taken only
    // after the wait.
    fake.onComplete = [&](IRP *request) {
        if (request == first.irp()) {
            inFirst = true;
            Eventually([&] { return release.load(); });
        }
        std::lock_guard<std::mutex> guard(lock);
        completed.push_back(request);
    };
    auto completedNow = [&] {
        std::lock_guard<std::mutex> guard(lock);
        return completed;
    };
    std::thread dispatcher([&] { ZarvoTopDispatch(column.ds, first.irp()); });
    ASSERT_TRUE(Eventually([&] { return inFirst.load(); }));
    // The suspension waits for the first request, whose dispatcher still runs.
    std::atomic<bool> suspended{false};
    std::thread suspender([&] {
        OxsSuspendIoAtTop(column.ds);
        suspended = true;
    });
    ASSERT_TRUE(Eventually([&] { return Read(column.ds, &column.ds->sleepers) == 1; }));
    std::thread([&] { ZarvoTopDispatch(column.ds, late.irp()); }).join();
    EXPECT_EQ(Read(column.ds, &column.ds->topQueuedCount), 1);
    // Only the first request is counted. One held at the top is not yet outstanding; otherwise the
    // suspension would wait for a request that it is itself holding back.
    EXPECT_EQ(StateCount(column.ds, &ZarvoDevStateSlot::topOutstanding), 1);
    EXPECT_FALSE(suspended);

    release = true;
    dispatcher.join();
    suspender.join();
    // The dispatcher has ended, yet the late request is still missing: the running dispatcher must
    // not take it along once the suspension has begun.
    EXPECT_EQ(completedNow(), (std::vector<IRP *>{first.irp()}));
    EXPECT_EQ(StateCount(column.ds, &ZarvoDevStateSlot::topDispatchers), 0);
    OxsResumeIoAtTop(column.ds);
    EXPECT_EQ(completedNow(), (std::vector<IRP *>{first.irp(), late.irp()}));
    EXPECT_EQ(late.irp()->IoStatus.Status, STATUS_SUCCESS);
    EXPECT_EQ(column.ds->topQueuedCount, 0);
    EXPECT_EQ(StateCount(column.ds, &ZarvoDevStateSlot::topOutstanding), 0);
}

TEST_F(DispatchTest, ARequestSentFromACompletionOnTheDispatchingThreadIsNotQueued)
{
    Column column(0x215, 1u << 1);
    testreq::Request outer(IRP_MJ_READ), inner(IRP_MJ_WRITE);
    std::vector<IRP *> completed;
    size_t completedWhenInnerReturned = 0;
    // Everything here runs on the test's thread, so the vector needs no lock. The outer request is
    // recorded before the inner one is sent, which gives the order checked below.
    fake.onComplete = [&](IRP *request) {
        completed.push_back(request);
        if (request == outer.irp()) {
            ZarvoTopDispatch(column.ds, inner.irp());
            completedWhenInnerReturned = completed.size();
        }
    };
    ZarvoTopDispatch(column.ds, outer.irp());
    // The inner request finished within its own dispatch, on this thread.
    EXPECT_EQ(completedWhenInnerReturned, 2u);
    EXPECT_EQ(completed, (std::vector<IRP *>{outer.irp(), inner.irp()}));
    EXPECT_EQ(inner.irp()->IoStatus.Status, STATUS_SUCCESS);
    EXPECT_EQ(StateCount(column.ds, &ZarvoDevStateSlot::topOutstanding), 0);
    EXPECT_EQ(StateCount(column.ds, &ZarvoDevStateSlot::topDispatchers), 0);
}

TEST_F(DispatchTest, TheCacheKeepsFourIdlePirpsAndFreesTheFifth)
{
    Column column(0x204, 1u << 1);
    // The column starts with one idle pirp in its cache, and liveBefore already includes it. The
    // differences below are worked out from that.
    ASSERT_EQ(ZarvoIoStateCached(column.ds), 1);
    long long liveBefore = LiveOxaA();
    // Held at the bottom, all five requests keep their pirps at the same time, so none can be
    // reused from the cache for the next.
    fake.mode = BottomMode::Hold;

    std::vector<std::unique_ptr<testreq::Request>> requests;
    for (int i = 0; i < 5; i++) {
        requests.push_back(std::make_unique<testreq::Request>(IRP_MJ_READ));
        ZarvoTopDispatch(column.ds, requests.back()->irp());
    }
    EXPECT_EQ(ZarvoIoStateCached(column.ds), 0);
    EXPECT_EQ(LiveOxaA() - liveBefore, 4); // one from the cache, four new
    EXPECT_EQ(ReleaseHeld(), 5);
    EXPECT_EQ(ZarvoIoStateCached(column.ds), ZARVO_IO_STATE_CACHE_LIMIT);
    // Five pirps were live and one is freed, leaving the four cached. Against the one at the start
    // that makes three more.
    EXPECT_EQ(LiveOxaA() - liveBefore, 3); // the fifth was freed
}

TEST_F(DispatchTest, RequestsArrivingWhileSuspendedAtTopWaitForTheLastResumeInOrder)
{
    Column column(0x205, 1u << 2);
    std::vector<IRP *> completed;
    fake.onComplete = [&](IRP *irp) { completed.push_back(irp); };
    // Suspensions nest. Nothing is running in the column, so both return at once and can be made
    // on the test's own thread.
    OxsSuspendIoAtTop(column.ds);
    OxsSuspendIoAtTop(column.ds);

    testreq::Request a(IRP_MJ_READ), b(IRP_MJ_WRITE), c(IRP_MJ_READ);
    int bottomBefore = fake.bottomCalls;
    for (testreq::Request *r : {&a, &b, &c})
        ZarvoTopDispatch(column.ds, r->irp());
    EXPECT_EQ(column.ds->topQueuedCount, 3);
    EXPECT_EQ(StateCount(column.ds, &ZarvoDevStateSlot::topOutstanding), 0);
    EXPECT_EQ(fake.bottomCalls, bottomBefore);

    // Takes back only one of the two suspensions, so the requests must stay queued.
    OxsResumeIoAtTop(column.ds);
    EXPECT_TRUE(completed.empty());
    OxsResumeIoAtTop(column.ds);
    EXPECT_EQ(completed, (std::vector<IRP *>{a.irp(), b.irp(), c.irp()}));
    EXPECT_EQ(column.ds->topQueuedCount, 0);
    EXPECT_EQ(column.ds->suspendedAtTop, 0);
}

TEST_F(DispatchTest, AUserDeviceWithoutATopIdSendsStraightToTheBottomWithoutAPirp)
{
    FakeWinDev win{0x206, 0x206};
    ZarvoDevState *ds = ZarvoDevStateOpen(reinterpret_cast<ZarvoWinZarvoDev *>(&win));
    long long liveBefore = LiveOxaA();
    testreq::Request read(IRP_MJ_READ);
    // This pointer must not be followed. The dispatch has to overwrite whatever an earlier use
    // left in the slot, as the bottom would otherwise take the request for one that carries a
    // pirp.
    ZarvoPlatformSetRequestPirp(read.irp(), reinterpret_cast<Pirp *>(0x1)); // stale slot
    ZarvoTopDispatch(ds, read.irp());
    EXPECT_EQ(fake.trace.Take(), (std::vector<std::string>{"bottom", "top"}));
    EXPECT_EQ(ZarvoPlatformRequestPirp(read.irp()), nullptr);
    EXPECT_EQ(LiveOxaA(), liveBefore);
    EXPECT_EQ(StateCount(ds, &ZarvoDevStateSlot::topOutstanding), 0);
    ZarvoDevStateClose(ds);
    ZarvoDevStateClose(ds);
}

TEST_F(DispatchTest, WithoutPirpMemoryARequestWaitsForTheNextCompletion)
{
    Column column(0x207, 1u << 1);
    // Without a cached pirp each request has to allocate, so the failures set up below are sure to
    // hit the second one. The first is sent before that and still gets its memory.
    ZarvoDestroyPirpCache(column.ds); // every request needs a new pirp
    fake.mode = BottomMode::Hold;

    testreq::Request first(IRP_MJ_READ), second(IRP_MJ_WRITE);
    ZarvoTopDispatch(column.ds, first.irp());
    QvkPoolFailTag(QvkTag("OxaA"), 2); // the top dispatch and its ZarvoStart
    ZarvoTopDispatch(column.ds, second.irp());
    // Allocation works again before the first request is released; the restart needs memory for
    // the second request's pirp.
    QvkPoolFailReset();
    EXPECT_FALSE(IsListEmpty(&column.ds->waitQueue));
    // Unlike a request held by a suspension at the top, one that waits for memory already counts
    // as outstanding.
    EXPECT_EQ(StateCount(column.ds, &ZarvoDevStateSlot::topOutstanding), 2);
    EXPECT_EQ(fake.bottomCalls.load() > 0, true);

    int bottomBefore = fake.bottomCalls;
    EXPECT_EQ(ReleaseHeld(), 1);
    // The completion of the first queues a restart on "ddDeamon", which
    // starts the second.
    ASSERT_TRUE(Eventually([&] { return fake.bottomCalls == bottomBefore + 1; }));
    // The second request may reach the bottom before the restart has finished its bookkeeping.
    // Waiting for the flag to drop makes the unlocked look at the wait queue reliable.
    ASSERT_TRUE(Eventually([&] { return Read(column.ds, &column.ds->restartQueued) == 0; }));
    EXPECT_TRUE(IsListEmpty(&column.ds->waitQueue));
    // The bottom is still in hold mode, so the restarted request is parked there too and has to be
    // released as well.
    EXPECT_EQ(ReleaseHeld(), 1);
    EXPECT_EQ(StateCount(column.ds, &ZarvoDevStateSlot::topOutstanding), 0);
    EXPECT_EQ(second.irp()->IoStatus.Status, STATUS_SUCCESS);
}

TEST_F(DispatchTest, ASynchronousStartPassesASuspendedDeviceWhileAReadWaits)
{
    Column column(0x208, 1u << 4);
    ZarvoDev *dev = column.id->top;
    OxsSimpleSuspendDevice(dev);

    Pirp *start = ZarvoCreateSyncPirp(column.id);
    start->kind = ZARVO_PIRP_KIND_START;
    ZarvoDispatchX(dev, start, 0);
    EXPECT_EQ(fake.trace.Take(), (std::vector<std::string>{"D4"}));
    ZarvoDestroySyncPirp(start);

    testreq::Request read(IRP_MJ_READ);
    // A synchronous read blocks its caller at the suspended device, so it runs on a thread of its
    // own while the test resumes the device.
    std::thread reader([&] { ZarvoSyncTopDispatch(column.ds, read.irp(), 0); });
    // syncWaiters is guarded by the id's lock and not by the device state's, so Read can't be used
    // for it.
    ASSERT_TRUE(Eventually([&] {
        ZarvoPlatformLock(&column.id->lock);
        int waiting = dev->syncWaiters;
        ZarvoPlatformUnlock(&column.id->lock);
        return waiting == 1;
    }));
    // The read waits in front of the device: its dispatch routine has not been called yet, so the
    // trace is still empty.
    EXPECT_EQ(fake.trace.Take(), std::vector<std::string>{});
    OxsSimpleResumeDevice(dev);
    reader.join();
    // Synchronous: down and back inside the call, without completion routines.
    EXPECT_EQ(fake.trace.Take(), (std::vector<std::string>{"D4", "bottom"}));
    EXPECT_EQ(read.irp()->IoStatus.Status, STATUS_SUCCESS);
    EXPECT_EQ(dev->syncInProgress, 0);
    EXPECT_EQ(column.ds->syncIoActive, 0);
}

// A caller's synchronous request behind a suspension of its device (command
// 160) or of its user device at top (121): the cancel of the request, which
// its frame names, ends the wait; the request fails without entering the
// column, and the frame says it was cut short.
TEST_F(DispatchTest, ACallersSynchronousRequestStopsWaitingBehindASuspensionWhenItIsCancelled)
{
    struct Case {
        const char *name;
        bool atTop;
    };
    for (const Case &c : {Case{"device", false}, Case{"top", true}}) {
        SCOPED_TRACE(c.name);
        Column column(c.atTop ? 0x20D : 0x20C, 1u << 4);
        ZarvoDev *dev = column.id->top;
        if (c.atTop)
            OxsSuspendIoAtTop(column.ds);
        else
            OxsSimpleSuspendDevice(dev);
        testreq::Request read(IRP_MJ_READ);
        // Starts at -1, which can be told apart from both 0 and the 1 expected for a wait that was
        // cut short.
        std::atomic<int32_t> ended{-1};
        std::thread caller([&] {
            OxsRequesterFrame frame;
            // The frame ties this thread's call to the request, and so must be entered before the
            // dispatch for the cancel to find the waiting call. Whether it was ended early is
            // asked before the frame is left.
            OxsRequesterEnterFor(&frame, nullptr, read.irp());
            ZarvoSyncTopDispatch(column.ds, read.irp(), 1);
            ended = OxsRequesterEnded(&frame);
            OxsRequesterLeave(&frame);
        });
        // One condition serves both cases: behind the device's suspension syncWaiters rises,
        // behind the one at the top syncIoWaiters does, and the other stays 0. The cancel is sent
        // only once the call is seen to wait.
        ASSERT_TRUE(Eventually([&] {
            ZarvoPlatformLock(&column.id->lock);
            int32_t waiting = dev->syncWaiters;
            ZarvoPlatformUnlock(&column.id->lock);
            return waiting + Read(column.ds, &column.ds->syncIoWaiters) == 1;
        }));
        OxsRequestCancelled(read.irp());
        caller.join();
        EXPECT_EQ(ended, 1);
        EXPECT_EQ(fake.trace.Take(), std::vector<std::string>{});
        EXPECT_TRUE(NT_ERROR(read.irp()->IoStatus.Status));
        EXPECT_EQ(dev->syncInProgress, 0);
        EXPECT_EQ(dev->syncWaiters, 0);
        EXPECT_EQ(column.ds->syncIoActive, 0);
        EXPECT_EQ(column.ds->syncIoWaiters, 0);
        // The cancel ended only the wait. The suspension itself still stands and has to be taken
        // back by the call that matches it.
        if (c.atTop)
            OxsResumeIoAtTop(column.ds);
        else
            OxsSimpleResumeDevice(dev);
    }
}

TEST_F(DispatchTest, AnAsynchronousPirpAtAQueueingDeviceIsParkedUntilResume)
{
    Column column(0x209, (1u << 3) | (1u << 6));
    ZarvoDev *low = DeviceAt(column, 3);
    OxsSimpleSuspendDevice(low);
    testreq::Request write(IRP_MJ_WRITE);
    // Returns at once with the request parked at level 3. Level 6 has already passed it down,
    // which is why D6 stands alone in the trace.
    ZarvoTopDispatch(column.ds, write.irp());
    EXPECT_EQ(fake.trace.Take(), (std::vector<std::string>{"D6"}));
    EXPECT_EQ(low->queuedCount, 1);
    EXPECT_EQ(DevCount(low, &ZarvoDevShare::inProgress), 0);

    // The resumption carries the parked pirp on through the rest of the column on this thread, so
    // its whole path is in the trace when the call returns.
    OxsSimpleResumeDevice(low);
    EXPECT_EQ(fake.trace.Take(), (std::vector<std::string>{"D3", "bottom", "C3", "C6", "top"}));
    EXPECT_EQ(low->queuedCount, 0);
    EXPECT_EQ(StateCount(column.ds, &ZarvoDevStateSlot::topOutstanding), 0);
}

TEST_F(DispatchTest, ACompletionRoutineReturningZeroStopsTheWalk)
{
    Column column(0x20A, (1u << 1) | (1u << 4));
    ZarvoDev *low = DeviceAt(column, 1);
    ZarvoDev *high = DeviceAt(column, 4);
    // Makes the completion routine of level 1 return zero, which stops the walk there; the fake
    // keeps the pirp so that the test can go on with it.
    fake.keepLevel = 1;
    testreq::Request read(IRP_MJ_READ);
    ZarvoTopDispatch(column.ds, read.irp());
    EXPECT_EQ(fake.trace.Take(), (std::vector<std::string>{"D4", "D1", "bottom", "C1"}));
    // The frames above keep their counters until the pirp goes on.
    EXPECT_EQ(DevCount(low, &ZarvoDevShare::inProgress), 1);
    EXPECT_EQ(DevCount(high, &ZarvoDevShare::inProgress), 1);
    EXPECT_EQ(DevCount(column.bottom, &ZarvoDevShare::inProgress), 0);
    EXPECT_EQ(StateCount(column.ds, &ZarvoDevStateSlot::topOutstanding), 1);

    // The walk resumes above the routine that stopped it: C4 follows and C1 isn't called again.
    // The exchange empties the fake's slot, so the pirp is taken over just once.
    ZarvoIodone(fake.kept.exchange(nullptr));
    EXPECT_EQ(fake.trace.Take(), (std::vector<std::string>{"C4", "top"}));
    EXPECT_EQ(DevCount(low, &ZarvoDevShare::inProgress), 0);
    EXPECT_EQ(DevCount(high, &ZarvoDevShare::inProgress), 0);
    EXPECT_EQ(StateCount(column.ds, &ZarvoDevStateSlot::topOutstanding), 0);
}

struct GroupCase {
    int32_t kind;
    UCHAR major; // for kind 0
    // Index into the group's classBlocks; the test raises this one counter and no other.
    int blockedCounter;
    bool rejected;
};

TEST_F(DispatchTest, AGroupBlocksThePirpClassesOfItsCounters)
{
    Column column(0x20B, 1u << 5);
    ZarvoDev *member = DeviceAt(column, 5);
    OxsDeviceGroup group{};
    ZarvoInitializeLock(&group.lock, "OxsDeviceGroup", ZARVO_LOCK_CLASS_OBJECT);
    // The block counters are looked at where a pirp enters a member of the group, so the device
    // has to be marked as one and the group hung on the id.
    member->groupMember = 1; // the lowest group member of the column
    column.id->exportedGroup = &group;

    const GroupCase cases[] = {
        {3, 0, OXS_GROUP_BLOCK_REQUESTLESS, false},
        {2, 0, OXS_GROUP_BLOCK_REQUESTLESS, false},
        {5, 0, OXS_GROUP_BLOCK_REQUESTLESS, true},
        {1, 0, OXS_GROUP_BLOCK_REQUESTLESS, false},
        {0, IRP_MJ_READ, OXS_GROUP_BLOCK_READS, true},
        {0, IRP_MJ_WRITE, OXS_GROUP_BLOCK_READS, false},
        {0, IRP_MJ_WRITE, OXS_GROUP_BLOCK_WRITES, true},
        {0, IRP_MJ_FLUSH_BUFFERS, OXS_GROUP_BLOCK_OTHER, true},
        {0, IRP_MJ_READ, OXS_GROUP_BLOCK_OTHER, false},
    };
    for (const GroupCase &c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "kind " << c.kind << " major " << (int)c.major << " counter " << c.blockedCounter);
        group.classBlocks[c.blockedCounter] = 1;
        // A status left by an earlier rejected case would otherwise pass for this one's.
        fake.lastFailStatus = 0;
        Pirp *pirp = ZarvoCreateSyncPirp(column.id);
        pirp->kind = c.kind;
        testreq::Request request(c.major);
        // Kind 0 carries a platform request, so pirp and request are linked in both directions
        // before the dispatch, as the test bypasses the top dispatch that would do it.
        if (c.kind == 0) {
            pirp->request = request.irp();
            ZarvoPlatformSetRequestPirp(request.irp(), pirp);
        }
        ZarvoDispatchX(member, pirp, 0);
        std::vector<std::string> trace = fake.trace.Take();
        if (c.rejected) {
            EXPECT_TRUE(trace.empty());
            // A refused pirp with a request shows up as the status its request was failed with;
            // one without a request has only its own failed flag. With the requestless counter
            // raised, kind 5 is refused while kinds 1, 2 and 3 pass.
            if (c.kind == 0)
                EXPECT_EQ(fake.lastFailStatus, OXS_STATUS_FAILED);
            else
                EXPECT_EQ(pirp->failed, 1);
        } else {
            EXPECT_FALSE(trace.empty());
            EXPECT_EQ(pirp->failed, 0);
        }
        ZarvoDestroySyncPirp(pirp);
        // Lowered again so that the next case runs with its own counter alone.
        group.classBlocks[c.blockedCounter] = 0;
    }
    member->groupMember = 0;
    // The group is a local of this test, so the column must let go of it before both are
    // destroyed.
    column.id->exportedGroup = nullptr;
}

TEST_F(DispatchTest, DeferredDispatchRunsOnTheDaemon)
{
    Column column(0x20C, 1u << 7);
    // Static because the completion is a plain function pointer, and a lambda that captures can't
    // be converted to one. Being static, done keeps its value when the test is repeated in one
    // process, hence the reset.
    static std::atomic<std::thread::id> completedOn;
    static std::atomic<bool> done;
    done = false;
    Pirp *pirp = ZarvoCreatePirp(column.id, 1);
    pirp->kind = 9; // an extension's request-less pirp
    pirp->failed = 1;
    pirp->top->completion = [](Pirp *) -> int32_t {
        // Stored before done is set, so the test reads the right thread id once it has seen done.
        completedOn = std::this_thread::get_id();
        done = true;
        // Zero stops the completion walk here and leaves the pirp to the test, which destroys it
        // at the end.
        return 0;
    };
    EXPECT_EQ(ZarvoDeferredDispatch(column.id->top, pirp), 0);
    ASSERT_TRUE(Eventually([] { return done.load(); }));
    EXPECT_NE(completedOn.load(), std::this_thread::get_id());
    EXPECT_EQ(pirp->failed, 0);
    EXPECT_EQ(fake.trace.Take(), (std::vector<std::string>{"D7", "C7"}));
    ZarvoDestroyPirp(pirp);
}

TEST_F(DispatchTest, APirpWhoseExitDeviceIsGoneIsFailedAndCompleted)
{
    Column column(0x20D, 1u << 2);
    // With nowhere to go after level 2, the pirp must turn back there: D2 and C2 both run, but no
    // bottom. The pointer is restored before the Column is destroyed.
    column.id->mappedBottom = nullptr;
    testreq::Request read(IRP_MJ_READ);
    ZarvoTopDispatch(column.ds, read.irp());
    EXPECT_EQ(fake.trace.Take(), (std::vector<std::string>{"D2", "C2", "top"}));
    EXPECT_EQ(fake.lastFailStatus, OXS_STATUS_NOT_FOUND);
    EXPECT_EQ(StateCount(column.ds, &ZarvoDevStateSlot::topOutstanding), 0);
    column.id->mappedBottom = column.ds;
}

TEST_F(DispatchTest, AColumnWithoutDevicesSendsTheIoStatePirpToTheBottomDirectly)
{
    Column column(0x20E, 0, /*exportNow=*/false);
    // An empty mask gives no extension levels, so this was the column's only device. The pointer
    // is cleared so that the Column doesn't hold on to a destroyed device.
    ZarvoDestroyDevice(column.bottom);
    column.bottom = nullptr;
    testreq::Request read(IRP_MJ_READ);
    ZarvoTopDispatch(column.ds, read.irp());
    EXPECT_EQ(fake.trace.Take(), (std::vector<std::string>{"bottom", "top"}));
    EXPECT_EQ(read.irp()->IoStatus.Status, STATUS_SUCCESS);
    EXPECT_EQ(StateCount(column.ds, &ZarvoDevStateSlot::topOutstanding), 0);
}

// The pirp entered no device and has no bottom to go to: it is failed, and
// its request completed from the top frame all the same.
TEST_F(DispatchTest, AColumnWithoutDevicesAndWithoutABottomFailsAndCompletesTheRequest)
{
    Column column(0x210, 0, /*exportNow=*/false);
    ZarvoDestroyDevice(column.bottom);
    column.bottom = nullptr;
    column.id->mappedBottom = nullptr;
    testreq::Request read(IRP_MJ_READ);
    ZarvoTopDispatch(column.ds, read.irp());
    EXPECT_EQ(fake.trace.Take(), (std::vector<std::string>{"top"}));
    EXPECT_EQ(fake.lastFailStatus, OXS_STATUS_NOT_FOUND);
    EXPECT_EQ(StateCount(column.ds, &ZarvoDevStateSlot::topOutstanding), 0);
    column.id->mappedBottom = column.ds;
}

TEST_F(DispatchTest, ASynchronousTopSectionWaitsWhileSuspendedAtTop)
{
    Column column(0x20F, 1u << 1);
    OxsSuspendIoAtTop(column.ds);
    std::atomic<bool> entered{false};
    std::thread section([&] {
        ZarvoTopSyncIoStart(column.ds);
        entered = true;
        ZarvoTopSyncIoFinish(column.ds);
    });
    // Waits until the section is counted as waiting; checking entered any earlier could pass
    // merely because the thread had not started.
    ASSERT_TRUE(Eventually([&] { return Read(column.ds, &column.ds->syncIoWaiters) == 1; }));
    EXPECT_FALSE(entered);
    OxsResumeIoAtTop(column.ds);
    section.join();
    EXPECT_TRUE(entered);
    EXPECT_EQ(column.ds->syncIoActive, 0);
}

TEST_F(DispatchTest, ASynchronousRequestWithoutATopIdGoesToTheBottomInTheCallersThread)
{
    FakeWinDev win{0x210, 0x210};
    ZarvoDevState *ds = ZarvoDevStateOpen(reinterpret_cast<ZarvoWinZarvoDev *>(&win));
    testreq::Request flush(IRP_MJ_FLUSH_BUFFERS);
    tlSyncRequest = true;
    ZarvoSyncTopDispatch(ds, flush.irp(), 0);
    // SetUp doesn't reset this flag, so it is lowered right after the call to keep it from
    // reaching later tests.
    tlSyncRequest = false;
    // No top in the trace: a synchronous request is finished by the return of the call and not
    // through the request's completion.
    EXPECT_EQ(fake.trace.Take(), (std::vector<std::string>{"bottom"}));
    EXPECT_EQ(flush.irp()->IoStatus.Status, STATUS_SUCCESS);
    EXPECT_EQ(ds->syncBottomInFlight, 0);
    ZarvoDevStateClose(ds);
    ZarvoDevStateClose(ds);
}

TEST_F(DispatchTest, AHeldBottomParksRequestsAndRequestlessPirps)
{
    Column column(0x211, 1u << 2);
    ZarvoDevState *ds = column.ds;
    ZarvoPlatformLock(&ds->lock);
    ds->holdBottom = 1;
    ZarvoPlatformUnlock(&ds->lock);

    testreq::Request read(IRP_MJ_READ);
    ZarvoTopDispatch(ds, read.irp());
    Pirp *requestless = ZarvoCreatePirp(column.id, 1);
    requestless->kind = 7;
    requestless->failed = 1;
    // Sent without a request, the pirp itself is parked and goes to heldPirps, while the read goes
    // to heldQueue. heldCount covers both lists, hence the 2.
    ZarvoSendBottom(ds, requestless, nullptr);
    EXPECT_EQ(fake.trace.Take(), (std::vector<std::string>{"D2"}));
    EXPECT_EQ(ds->heldCount, 2);
    EXPECT_FALSE(IsListEmpty(&ds->heldQueue));
    EXPECT_NE(ds->heldPirps, nullptr);
    EXPECT_EQ(StateCount(ds, &ZarvoDevStateSlot::bottomInFlight), 0);

    // Released, they go to the bottom again.
    ZarvoPlatformLock(&ds->lock);
    ds->holdBottom = 0;
    // Requests are linked through their own list entry and pirps through links, so each is
    // recovered from its link by its own offset.
    IRP *held = CONTAINING_RECORD(RemoveHeadList(&ds->heldQueue), IRP, Tail.Overlay.ListEntry);
    Pirp *heldPirp = CONTAINING_RECORD(ZarvoDequeue(&ds->heldPirps), Pirp, links);
    // The entries were taken off the lists by hand, so the count has to be corrected by hand too,
    // under the same lock.
    ds->heldCount = 0;
    ZarvoPlatformUnlock(&ds->lock);
    EXPECT_EQ(held, read.irp());
    EXPECT_EQ(heldPirp, requestless);
    // The request's slot still names its pirp from the first pass. Level 2 isn't entered again:
    // the trace goes on with the bottom and C2.
    ZarvoSendBottom(ds, ZarvoPlatformRequestPirp(held), held);
    EXPECT_EQ(fake.trace.Take(), (std::vector<std::string>{"bottom", "C2", "top"}));
    ZarvoSendBottom(ds, heldPirp, nullptr);
    EXPECT_EQ(heldPirp->failed, 0);
    ZarvoDestroyPirp(heldPirp);
    EXPECT_EQ(StateCount(ds, &ZarvoDevStateSlot::bottomInFlight), 0);
}

TEST_F(DispatchTest, ASynchronousBottomDispatchWaitsWhileTheBottomIsBlocked)
{
    Column column(0x212, 1u << 9);
    ZarvoDevState *ds = column.ds;
    ZarvoPlatformLock(&ds->lock);
    ds->bottomBlocked = 1;
    ZarvoPlatformUnlock(&ds->lock);
    testreq::Request flush(IRP_MJ_FLUSH_BUFFERS);
    std::thread caller([&] { ZarvoSyncTopDispatch(ds, flush.irp(), 0); });
    ASSERT_TRUE(Eventually([&] { return Read(ds, &ds->bottomBlockedWaiters) == 1; }));
    // The block is at the bottom only: level 9 has already passed the flush down, and the caller
    // waits between the two.
    EXPECT_EQ(fake.trace.Take(), (std::vector<std::string>{"D9"}));
    ZarvoPlatformLock(&ds->lock);
    ds->bottomBlocked = 0;
    // The waiter sleeps on this channel, so clearing the flag alone would not get it going. Both
    // are done under the lock, so it can't miss the change between its check and its sleep.
    ZarvoWakeup(&ds->channel);
    ZarvoPlatformUnlock(&ds->lock);
    caller.join();
    EXPECT_EQ(fake.trace.Take(), (std::vector<std::string>{"bottom"}));
    EXPECT_EQ(ds->syncBottomInFlight, 0);
}

TEST_F(DispatchTest, DispatchReleasesTheIdSemaphoreWhenAsked)
{
    Column column(0x213, 1u << 6);
    ZarvoGetSema(&column.id->sema);
    Pirp *pirp = ZarvoCreateSyncPirp(column.id);
    pirp->kind = 3;
    // The last argument hands the semaphore over to the dispatch, which must release it. Taking it
    // again without waiting proves that it did; the test then puts back what it took.
    ZarvoDispatchX(column.id->top, pirp, 1);
    EXPECT_EQ(ZarvoTryGetSema(&column.id->sema), 1);
    ZarvoPutSema(&column.id->sema);
    ZarvoDestroySyncPirp(pirp);
    EXPECT_EQ(fake.trace.Take(), (std::vector<std::string>{"D6"}));
}

} // namespace
} // namespace dispatch_test
