// Performance monitoring on a two-path volume: the counter scale and the
// bucket bounds, the size buckets, the completion accounting, the enable and
// disable command with its refusals, the snapshots on "MpxPmiDaemon" with
// their raw-data event and the oldest dropped, the raw data command over
// current counters and kept snapshots, and the timer that could not be armed.
#include "iocmd_fixture.h"

#include "oxav_mpapi/mpx_perf_records.h"

#include "daemon.h"
#include "event_queue.h"
#include "mpx_objects_internal.h"
#include "mpx_pmi.h"
#include "mpx_request.h"
#include "mpx_select.h"
#include "timeout.h"

// Drives the driver's performance counters in process and compares the answers with the global
// mpxPmi and with the counters held in the volume and its two paths. Most tests enable or disable
// through Set, make work with Completed or by writing counters directly, and read back through Raw
// or the objects themselves. With MPX_PERF_OP_CURRENT counters only run; with
// MPX_PERF_OP_SNAPSHOTS a daemon also copies them at each interval and raises an event. That state
// is global, so SetUp starts the timeout daemon and empties the event queue, and TearDown stops
// monitoring before it takes those away.
QVTEST_ENVIRONMENT(new mpxfix::MpxEnv);

namespace mpx_pmi_test
{
namespace
{

using namespace iocmdfix;

// Matches the type of mpxPmiCreateDaemon, so a test can put it there and make daemon creation fail
// on demand. TearDown puts ZarvoCreateThreadedDaemon back.
ZarvoDaemon *NoDaemon(const char *, int32_t)
{
    return nullptr;
}

class PmiTest : public IocmdTest
{
protected:
    void SetUp() override
    {
        IocmdTest::SetUp();
        MpxPmiInitTiming();
        // Snapshots need a running timeout daemon: without one the timer is refused with "Could
        // not set PMI timer", as a later test shows.
        StartTimeouts();
        a = AddAlivePath(0);
        b = AddAlivePath(1);
        ASSERT_NE(a, nullptr);
        ASSERT_NE(b, nullptr);
        volume = a->vol;
        // Ending and restarting the queue drops whatever adding the paths may have queued, so a
        // test can expect a count of exactly 1.
        ZxEventQueueFini();
        ZxEventQueueInit();
    }
    void TearDown() override
    {
        // The stop runs under the write lock and comes first, while the timeout daemon, the volume
        // and the paths that a pending snapshot would use still exist.
        ZarvoRWSemaGet(&mpxGlobals.rwSema, ZARVO_RWSEMA_WRITE);
        MpxPmiStop();
        ZarvoRWSemaPut(&mpxGlobals.rwSema, ZARVO_RWSEMA_WRITE);
        mpxPmiCreateDaemon = ZarvoCreateThreadedDaemon;
        StopTimeouts();
        ZxEventQueueFini();
        ZxEventQueueInit();
        IocmdTest::TearDown();
    }
    void StartTimeouts()
    {
        ZarvoTimeoutPreInit();
        zarvoTimeoutDaemon = ZarvoCreateThreadedDaemon("qv2d", 1);
    }
    void StopTimeouts()
    {
        if (zarvoTimeoutDaemon != nullptr)
            ZarvoDestroyDaemon(zarvoTimeoutDaemon);
        // A test may already have called StopTimeouts; the null keeps the second call, from
        // TearDown, from destroying the same daemon twice.
        zarvoTimeoutDaemon = nullptr;
    }
    // Sends one enable or disable and returns the driver's answer. The same record carries the
    // request in and the reply out, so `out` is a copy taken after the call.
    uint32_t Set(uint32_t enable, uint32_t operation, uint32_t interval = 0, uint32_t samples = 0,
                 MpxPerfSvcRecord *out = nullptr)
    {
        MpxPerfSvcRecord record{};
        record.operation = operation;
        record.enabled = enable;
        record.interval = interval;
        record.samples = samples;
        uint32_t answer = MpxIocmd(MP_IOCMD_SET_PERF_SVC, &record, sizeof record);
        if (out != nullptr)
            *out = record;
        return answer;
    }
    // Takes a snapshot on the test's own thread, under the write lock, so a test decides exactly
    // when and how many are taken instead of waiting for the timer.
    void Capture()
    {
        ZarvoRWSemaGet(&mpxGlobals.rwSema, ZARVO_RWSEMA_WRITE);
        MpxPmiCapture();
        ZarvoRWSemaPut(&mpxGlobals.rwSema, ZARVO_RWSEMA_WRITE);
    }
    // A completed read or write of `bytes` that took `ticks`.
    MpPirp Completed(uint32_t bytes, int32_t read, uint64_t ticks, uint32_t attempts = 1)
    {
        MpPirp r{};
        r.volume = volume;
        r.rwMark = r.rwOpcode = 1;
        r.readMark = (uint32_t)read;
        r.transferLength = bytes;
        r.attempts = attempts;
        // Left unset so that MpxPmiAccount has to work out the class itself; the accounting test
        // then finds 1 for a write.
        r.ioClass = MPX_IO_CLASS_UNSET;
        // The start is moved back from the present. The accounting reads the clock later still, so
        // the measured latency is `ticks` or more, and tests compare it with "at least".
        r.startTime = KeQueryPerformanceCounter(nullptr).QuadPart - (int64_t)ticks;
        // The last attempt starts halfway. Both times come from one clock reading, so their
        // distance is exact: 3000 ticks give 1500.
        r.pathStartTime = r.startTime + (int64_t)(ticks / 2);
        return r;
    }
    // Asks for the raw data of one volume. The buffer comes back even when the command is refused,
    // so callers look at `answer` before they trust its contents.
    std::unique_ptr<MpxRawPerfData> Raw(uint32_t operation, uint32_t sample, uint32_t instance,
                                        uint32_t *answer)
    {
        auto raw = Zeroed<MpxRawPerfData>();
        raw->operation = operation;
        raw->sampleId = sample;
        raw->volInstance = instance;
        *answer = MpxIocmd(MP_IOCMD_GET_RAW_PERF_DATA, raw.get(), sizeof *raw);
        return raw;
    }
    MpxDevice *a = nullptr, *b = nullptr;
    MpxVol *volume = nullptr;
};

// One tick is 100 ns and each bound is the square root of ten times the one before, so two steps
// make a factor of ten. From 10 ticks, fourteen steps give 10 * 10^7 = 100000000, and one step
// back from there is 31622777.
TEST_F(PmiTest, TheTenMegahertzCounterGetsSquareRootOfTenBoundsFromOneMicrosecondToTenSeconds)
{
    EXPECT_EQ(mpxPmi.divisor, 10000000u);
    EXPECT_EQ(mpxPmi.multiplier, 1000000u);
    EXPECT_EQ(mpxLatencyBounds[14], 100000000u); // 10 s in 100 ns ticks
    EXPECT_EQ(mpxLatencyBounds[13], 31622777u);
    EXPECT_EQ(mpxLatencyBounds[0], 10u); // 1 us
    // The last bound is the largest 64-bit value, so a latency above 10 s still has a bucket.
    EXPECT_EQ(mpxLatencyBounds[15], ~0ull);
    for (int i = 1; i < 16; i++)
        EXPECT_GT(mpxLatencyBounds[i], mpxLatencyBounds[i - 1]) << i;
    // Bounds are inclusive: 10 ticks fall in bucket 0, 11 in bucket 1, and 100000001 in bucket 15.
    EXPECT_EQ(MpxLatencyBucket(mpxLatencyBounds[0]), 0u);
    EXPECT_EQ(MpxLatencyBucket(mpxLatencyBounds[0] + 1), 1u);
    EXPECT_EQ(MpxLatencyBucket(mpxLatencyBounds[14] + 1), 15u);

    auto state = Zeroed<MpxPerfSvcRecord>();
    ASSERT_EQ(MpxIocmd(MP_IOCMD_GET_PERF_SVC, state.get(), sizeof *state), 0u);
    EXPECT_EQ(state->divisor, 10000000u);
    EXPECT_EQ(state->multiplier, 1000000u);
    EXPECT_EQ(state->coarseScale, 1u);
    EXPECT_EQ(state->coarseScale2, 1u);
    EXPECT_EQ(std::memcmp(state->bounds, mpxLatencyBounds, sizeof state->bounds), 0);
    state->operation = 1;
    EXPECT_EQ(MpxIocmd(MP_IOCMD_GET_PERF_SVC, state.get(), sizeof *state), OXS_STATUS_INVALID_ARGUMENT);
    // The record still holds the refused operation, yet the answer is the size error, so the
    // length is judged first.
    EXPECT_EQ(MpxIocmd(MP_IOCMD_GET_PERF_SVC, state.get(), 183), OXS_STATUS_BAD_SIZE);
}

TEST_F(PmiTest, TransfersLandInTheirSizeBuckets)
{
    // Bucket n takes transfers up to 512 << n bytes, the bound included: 4096 is 512 << 3 and
    // lands in 3, 4097 in 4. 8 MiB is 512 << 14, and anything larger shares bucket 15. A transfer
    // of 0 bytes counts in bucket 0.
    const std::pair<uint32_t, uint32_t> cases[] = {
        {0, 0}, {512, 0}, {513, 1}, {1024, 1}, {4096, 3}, {4097, 4}, {8u << 20, 14}, {(8u << 20) + 1, 15},
    };
    for (auto [bytes, bucket] : cases)
        EXPECT_EQ(MpxPmiSizeBucket(bytes), bucket) << bytes;
}

// The first index is the direction, 0 for reads and 1 for writes, and the second is the size
// bucket. Accounting is called with the volume's lock held.
TEST_F(PmiTest, CompletionsAreCountedByDirectionSizeRetryAndFailure)
{
    ASSERT_EQ(Set(1, MPX_PERF_OP_CURRENT), 0u);
    ASSERT_EQ(volume->perf.enabled, 1u);
    ZarvoPlatformLock(&volume->volLock);
    MpPirp write = Completed(4096, 0, 5000);
    MpxPmiAccount(&write, volume, 1);
    MpPirp retried = Completed(512, 1, 3000, 2);
    MpxPmiAccount(&retried, volume, 1);
    // Same size and direction as the retried read, so count[0][0] staying at 1 shows that a
    // failure goes to failed[0] alone.
    MpPirp failed = Completed(512, 1, 100);
    MpxPmiAccount(&failed, volume, 0);
    ZarvoPlatformUnlock(&volume->volLock);
    const MpxVolPerfBlock &perf = volume->perf;
    EXPECT_EQ(write.ioClass, 1u);
    EXPECT_EQ(perf.count[1][3], 1u);
    // Blocks are 512 bytes: 4096 / 512 = 8.
    EXPECT_EQ(perf.blocks[1][3], 8u);
    EXPECT_GE(perf.latencySum[1][3], 5000u);
    EXPECT_GE(perf.maxLatency[1], 5000u);
    EXPECT_EQ(perf.count[0][0], 1u);
    EXPECT_EQ(perf.retried[0][0], 1u);
    EXPECT_EQ(perf.retryTicks[0][0], 1500u); // start to the last attempt
    EXPECT_EQ(perf.retried[1][3], 0u);
    EXPECT_EQ(perf.failed[0], 1u);
    EXPECT_EQ(perf.failed[1], 0u);

    // Switched off, the volume counts nothing.
    ASSERT_EQ(Set(0, MPX_PERF_OP_CURRENT), 0u);
    ZarvoPlatformLock(&volume->volLock);
    MpPirp later = Completed(4096, 0, 10);
    MpxPmiAccount(&later, volume, 1);
    ZarvoPlatformUnlock(&volume->volLock);
    // `perf` refers to the live block, so the unchanged 1 shows two things: the disabled volume
    // did not count the write, and the disable did not clear what was there.
    EXPECT_EQ(perf.count[1][3], 1u);
}

// The read/write mark is 0 here, so the class comes from the command bytes. It is worked out
// afresh on each call: the packet holds 2 after the first, and the changed bytes still give 3.
TEST_F(PmiTest, AStandardInquiryIsClassTwoAndAnyOtherCommandThree)
{
    uint8_t cdb[6] = {0x12, 0, 0, 0, 255, 0};
    MpPirp r{};
    r.cdb = cdb;
    EXPECT_EQ(MpxPmiIoClass(&r), 2u);
    EXPECT_EQ(r.ioClass, 2u);
    cdb[1] = 1; // a VPD page
    EXPECT_EQ(MpxPmiIoClass(&r), 3u);
    cdb[0] = 0x25;
    cdb[1] = 0;
    EXPECT_EQ(MpxPmiIoClass(&r), 3u);
}

TEST_F(PmiTest, EnablingClearsTheBlocksAndTwiceIsRefusedAsAreBadRecords)
{
    // Old values are planted in both the volume and a path, to prove that the enable resets the
    // two kinds of block.
    volume->perf.count[0][0] = 9;
    a->perf.count[0][0] = 9;
    a->perf.minLatency[0] = 4;
    MpxPerfSvcRecord out{};
    ASSERT_EQ(Set(1, MPX_PERF_OP_CURRENT, 0, 0, &out), 0u);
    EXPECT_EQ(out.enabled, 1u);
    EXPECT_EQ(volume->perf.count[0][0], 0u);
    EXPECT_EQ(a->perf.count[0][0], 0u);
    // -1 means no latency seen yet. A 0 would look like a minimum that no later request could
    // beat.
    EXPECT_EQ(a->perf.minLatency[0], -1);
    EXPECT_TRUE(LogHas("Performance monitoring globally enabled, interval 0 msecs, samples 0"));

    // A refused second enable must leave running counters alone, so this 5 has to survive it.
    volume->perf.count[0][0] = 5;
    EXPECT_EQ(Set(1, MPX_PERF_OP_CURRENT), OXS_STATUS_BAD_VALUE);
    EXPECT_EQ(volume->perf.count[0][0], 5u);
    EXPECT_EQ(Set(1, 1), OXS_STATUS_INVALID_ARGUMENT);
    MpxPerfSvcRecord record{};
    EXPECT_EQ(MpxIocmd(MP_IOCMD_SET_PERF_SVC, &record, 183), OXS_STATUS_BAD_SIZE);
    EXPECT_EQ(MpxIocmd(MP_IOCMD_SET_PERF_SVC, nullptr, 184), OXS_STATUS_BAD_SIZE);

    ASSERT_EQ(Set(0, MPX_PERF_OP_CURRENT, 0, 0, &out), 0u);
    EXPECT_EQ(out.enabled, 0u);
    EXPECT_EQ(volume->perf.enabled, 0u);
    EXPECT_TRUE(LogHas("Performance monitoring globally disabled"));
    // Snapshots without an interval could never advance.
    EXPECT_EQ(Set(1, MPX_PERF_OP_SNAPSHOTS, 0, 3), OXS_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(mpxPmi.enabled, 0u);
}

TEST_F(PmiTest, SnapshotsRaiseTheirEventAndTheFourthDropsTheFirst)
{
    MpxPerfSvcRecord out{};
    // An interval of one hour keeps the timer from firing during the test. Every snapshot after
    // the first is then one that Capture takes.
    ASSERT_EQ(Set(1, MPX_PERF_OP_SNAPSHOTS, 3600000, 3, &out), 0u);
    ASSERT_NE(mpxPmi.daemon, nullptr);
    EXPECT_STREQ(mpxPmi.daemon->name, "MpxPmiDaemon");
    // The enable queues the work at once; it takes the first snapshot.
    ASSERT_TRUE(Eventually([] { return MpxPmiMatchInstance(1) != nullptr; }));
    // The snapshot can be seen before the daemon has finished its work. Waiting for workPending to
    // drop makes the timer, log and event checks below steady.
    EXPECT_TRUE(Eventually([] { return __atomic_load_n(&mpxPmi.workPending, __ATOMIC_SEQ_CST) == 0; }));
    EXPECT_GE(mpxPmi.timerId, 0);
    EXPECT_TRUE(LogHas("PMI raw data ready, instance 1"));
    ASSERT_EQ(zxEventQueue.count, 1);
    ZxEventNode *event = MpxRecordOf<ZxEventNode>(zxEventQueue.events, offsetof(ZxEventNode, links));
    EXPECT_EQ(event->eventId, MPX_EVENT_PMI_RAW_DATA);
    ASSERT_EQ(event->argumentLength, 24);
    uint32_t words[3];
    std::memcpy(words, static_cast<uint8_t *>(event->arguments) + 8, sizeof words);
    EXPECT_EQ(words[0], 1u);
    EXPECT_EQ(words[1], 1u);
    EXPECT_EQ(words[2], 1u);

    // Set after snapshot 1, so these values are first copied into snapshot 2. That copy resets the
    // read and write extremes, which is why the 77 is later found in snapshot 2 while the live
    // path shows 0.
    a->perf.maxLatency[0] = 77;
    a->perf.maxLatency[2] = 66;
    a->perf.minLatency[1] = 3;
    volume->perf.count[1][3] = 42;
    for (int i = 0; i < 3; i++)
        Capture();
    // Four were taken, one by the daemon and three here, and three may be kept, so number 1 is
    // gone.
    EXPECT_EQ(MpxPmiCountInstance(), 3u);
    EXPECT_EQ(MpxPmiMatchInstance(1), nullptr);
    // Read and write extremes start again at each snapshot, the others stay.
    EXPECT_EQ(a->perf.maxLatency[0], 0u);
    EXPECT_EQ(a->perf.maxLatency[2], 66u);
    EXPECT_EQ(a->perf.minLatency[1], -1);

    uint32_t answer = 0;
    Raw(MPX_PERF_OP_SNAPSHOTS, 1, volume->instance, &answer);
    EXPECT_EQ(answer, OXS_STATUS_INVALID_ARGUMENT);
    auto raw = Raw(MPX_PERF_OP_SNAPSHOTS, 2, volume->instance, &answer);
    ASSERT_EQ(answer, 0u);
    EXPECT_EQ(raw->version, 512u);
    EXPECT_EQ(raw->pathCount, 2u);
    EXPECT_EQ(raw->volume.count[1][3], 42u);
    bool found = false;
    for (uint32_t i = 0; i < raw->pathCount; i++)
        if (raw->paths[i].slot == (uint32_t)a->slot) {
            found = true;
            EXPECT_EQ(raw->paths[i].block.maxLatency[0], 77u);
        }
    EXPECT_TRUE(found);
    EXPECT_LE(raw->dataTime, raw->now);
    // No volume has this number yet. That answers 3, unlike a dropped snapshot, which is an
    // invalid argument.
    Raw(MPX_PERF_OP_SNAPSHOTS, 2, mpxGlobals.nextInstance, &answer);
    EXPECT_EQ(answer, 3u);

    MpxPerfSvcRecord state{};
    ASSERT_EQ(MpxIocmd(MP_IOCMD_GET_PERF_SVC, &state, sizeof state), 0u);
    EXPECT_EQ(state.enabled, 1u);
    EXPECT_EQ(state.interval, 3600000u);
    EXPECT_EQ(state.samples, 3u);
    // Counts snapshots taken, not kept: 4 here, while 3 remain.
    EXPECT_EQ(state.instanceCounter, 4u);
    // Allows 100 seconds to have passed since the timer was armed, for slow machines.
    EXPECT_GT(state.nextSampleMs, 3500000u);

    // A disable of operation 3 stops the daemon and frees every snapshot.
    ASSERT_EQ(Set(0, MPX_PERF_OP_SNAPSHOTS), 0u);
    EXPECT_EQ(mpxPmi.daemon, nullptr);
    EXPECT_EQ(MpxPmiCountInstance(), 0u);
    EXPECT_EQ(mpxPmi.timerId, -1);
}

TEST_F(PmiTest, WithNoSamplesKeptEverySnapshotGoesAfterItsEventAndOperationZeroKeepsThem)
{
    // Monitoring is not enabled here; the limit is set by hand and Capture called directly. With a
    // limit of 0 the snapshot still raises its event and is then dropped, so the event count is 1
    // and the snapshot count 0.
    mpxPmi.samples = 0;
    Capture();
    EXPECT_EQ(MpxPmiCountInstance(), 0u);
    EXPECT_EQ(zxEventQueue.count, 1);
    mpxPmi.samples = 2;
    Capture();
    ASSERT_EQ(Set(1, MPX_PERF_OP_CURRENT), 0u);
    ASSERT_EQ(Set(0, MPX_PERF_OP_CURRENT), 0u);
    EXPECT_EQ(MpxPmiCountInstance(), 1u);
}

TEST_F(PmiTest, CurrentDataOfAnOpenVolumeAndTheAnswersForOthers)
{
    a->perf.count[0][2] = 11;
    a->deadCount = 2;
    uint32_t answer = 0;
    auto raw = Raw(MPX_PERF_OP_CURRENT, 0, volume->instance, &answer);
    ASSERT_EQ(answer, 0u);
    EXPECT_EQ(raw->pathCount, 2u);
    // Current counters are read at the moment of the answer, so the two times are equal; for a
    // snapshot dataTime may be earlier.
    EXPECT_EQ(raw->now, raw->dataTime);
    bool found = false;
    for (uint32_t i = 0; i < raw->pathCount; i++)
        if (raw->paths[i].slot == (uint32_t)a->slot) {
            found = true;
            EXPECT_EQ(raw->paths[i].deadCount, 2u);
            EXPECT_EQ(raw->paths[i].block.count[0][2], 11u);
        }
    EXPECT_TRUE(found);
    Raw(MPX_PERF_OP_CURRENT, 0, mpxGlobals.nextInstance, &answer);
    EXPECT_EQ(answer, 3u);
    Raw(2, 0, volume->instance, &answer);
    EXPECT_EQ(answer, OXS_STATUS_INVALID_ARGUMENT);
    int32_t open = volume->refCount;
    // A volume that nobody has open is refused with its own code, not the 3 of an unknown
    // instance. The count is put back so that teardown finds the volume as it was.
    volume->refCount = 0;
    Raw(MPX_PERF_OP_CURRENT, 0, volume->instance, &answer);
    EXPECT_EQ(answer, OXS_STATUS_NO_SUCH_VOLUME);
    volume->refCount = open;
    std::vector<uint8_t> small(39775);
    EXPECT_EQ(MpxIocmd(MP_IOCMD_GET_RAW_PERF_DATA, small.data(), (uint32_t)small.size()),
              OXS_STATUS_BAD_SIZE);
}

TEST_F(PmiTest, ADaemonThatCannotBeMadeFailsTheEnable)
{
    mpxPmiCreateDaemon = NoDaemon;
    EXPECT_EQ(Set(1, MPX_PERF_OP_SNAPSHOTS, 1000, 3), OXS_STATUS_ENABLE_FAILED);
    EXPECT_TRUE(LogHas("Performance monitoring global enable failed"));
    // A failed enable must leave nothing half on, neither the global switch nor the volume's.
    EXPECT_EQ(mpxPmi.enabled, 0u);
    EXPECT_EQ(volume->perf.enabled, 0u);
}

TEST_F(PmiTest, ATimerThatCannotBeArmedIsArmedByTheNextPeriodicPass)
{
    // With no timeout daemon the first snapshot's attempt to arm the timer fails, and rearmNeeded
    // records that it is owed.
    StopTimeouts();
    ASSERT_EQ(Set(1, MPX_PERF_OP_SNAPSHOTS, 3600000, 3), 0u);
    ASSERT_TRUE(Eventually([] { return LogHas("Could not set PMI timer"); }));
    ASSERT_TRUE(Eventually([] { return __atomic_load_n(&mpxPmi.workPending, __ATOMIC_SEQ_CST) == 0; }));
    EXPECT_EQ(mpxPmi.rearmNeeded, 1u);
    StartTimeouts();
    ZarvoRWSemaGet(&mpxGlobals.rwSema, ZARVO_RWSEMA_WRITE);
    // Called by hand in place of the periodic pass, once timers work again; success clears the
    // mark and yields a timer number.
    MpxPmiArmTimer();
    ZarvoRWSemaPut(&mpxGlobals.rwSema, ZARVO_RWSEMA_WRITE);
    EXPECT_EQ(mpxPmi.rearmNeeded, 0u);
    EXPECT_GE(mpxPmi.timerId, 0);
}

TEST_F(PmiTest, AShortIntervalKeepsTakingSnapshotsUntilTheStop)
{
    ASSERT_EQ(Set(1, MPX_PERF_OP_SNAPSHOTS, 20, 2), 0u);
    // The enable accounts for the first snapshot only, so reaching 3 proves that the timer is
    // armed again after it fires.
    ASSERT_TRUE(Eventually([] { return mpxPmi.instanceCounter >= 3; }));
    ASSERT_EQ(Set(0, MPX_PERF_OP_SNAPSHOTS), 0u);
    uint32_t taken = mpxPmi.instanceCounter;
    EXPECT_EQ(MpxPmiCountInstance(), 0u);
    // Three intervals of 20 ms. The counter is compared because it outlives the stop, while the
    // kept snapshots are already freed.
    std::this_thread::sleep_for(std::chrono::milliseconds(60)); // no snapshot may follow the stop
    EXPECT_EQ(mpxPmi.instanceCounter, taken);
}

} // namespace
} // namespace mpx_pmi_test
