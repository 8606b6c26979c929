// The host-copy service's answers and copies over stand-in devices (two
// buffers): malformed messages, a copy from start to stop, pause and resume,
// an I/O error and its retry, the active-session limit and the checkpoint.
#include "hostcopy_service.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

namespace hostcopy_service_test
{
namespace
{

using namespace std::chrono_literals;

// Eight whole extents, so a full copy calls copyExtent eight times and progress can be counted in
// extents.
constexpr int64_t kSize = 8 * hostcopy::kExtentBytes;

// Two devices in memory, the source's identity filled with 0xAB; copies can
// be made to fail or to wait at a gate.
struct FakeDevices {
    // Guards the two buffers during the memcpy, since sessions with different handles all write
    // the same target.
    std::mutex lock;
    std::vector<uint8_t> source = std::vector<uint8_t>(kSize), target = std::vector<uint8_t>(kSize);
    // The switches and counters are atomic because the test thread changes or reads them while a
    // copy may be running.
    std::atomic<bool> failing{false};
    std::atomic<int> extents{0};
    // inCopy is the number of calls now inside the delay, and mostInCopy the highest value it has
    // reached.
    std::atomic<int> inCopy{0}, mostInCopy{0};
    std::atomic<int> delayMs{0};
    // Starts at a value none of the pacing cases expects, so a percentage that was never passed on
    // cannot look right.
    std::atomic<uint32_t> lastPercentage{1000};

    // The copyExtent callback captures this object, so a FakeDevices must outlive any Service
    // built from it. The tests keep to that by making the service a local of the test body while
    // the fixture owns the fake.
    hostcopy::Devices devices()
    {
        hostcopy::Devices d;
        d.cloneTarget = [](const OxsDevIdUnion &source, uint64_t, OxsDevIdUnion &target) {
            // Just the first byte is checked. This is what makes the "unknown identity" message
            // fail, while an identity that differs further on gets past the fake.
            if (reinterpret_cast<const uint8_t *>(&source)[0] != 0xAB)
                return -1;
            memset(&target, 0xCD, sizeof target);
            return 0;
        };
        d.copyExtent = [this](const OxsDevIdUnion &, const OxsDevIdUnion &, uint64_t, uint64_t start,
                              uint64_t length, uint32_t percentage, bool, uint64_t &copied) {
            lastPercentage = percentage;
            int now = ++inCopy;
            // Raises the maximum without a lock. When the exchange fails, most is reloaded with
            // the current value, so the loop ends once this call has stored its count or another
            // has stored one at least as high.
            for (int most = mostInCopy; now > most && !mostInCopy.compare_exchange_weak(most, now);)
                ;
            std::this_thread::sleep_for(std::chrono::milliseconds(delayMs.load()));
            // Lowered before the failure check, so a failing call leaves the count balanced too.
            --inCopy;
            // Returns before copied, extents or the target are touched, so a failed extent leaves
            // no trace of progress.
            if (failing)
                return 5;
            std::lock_guard<std::mutex> hold(lock);
            memcpy(target.data() + start, source.data() + start, length);
            copied = length;
            ++extents;
            return 0;
        };
        return d;
    }
};

// Builds a well-formed request that the tests then alter field by field. The handle appears both
// in the field and at the start of the name, as in "2:harddisk1_harddisk2", so requests for
// different handles differ in both.
HostCopyRequest message(int32_t code, uint32_t handle = 1)
{
    HostCopyRequest m;
    // Zeroes the fields not set below, such as throttle, rate and ceiling, so a plain start asks
    // for no pacing.
    memset(&m, 0, sizeof m);
    m.code = code;
    m.version = HOSTCOPY_MESSAGE_VERSION;
    snprintf(m.name, sizeof m.name, "%u:harddisk1_harddisk2", handle);
    memset(m.sourceId, 0xAB, sizeof m.sourceId);
    m.handle = handle;
    m.sourceSize = kSize;
    m.suspendTime = 0;
    return m;
}

// The service writes its reply into the request itself. Taking m by value leaves the caller's
// message untouched and returns the altered copy; length can be given apart from the real size to
// fake a short or long message.
HostCopyRequest ask(hostcopy::Service &service, HostCopyRequest m, size_t length = sizeof(HostCopyRequest))
{
    service.answer(m, length);
    return m;
}

// Polls every 2 ms until the condition holds or the limit passes. The condition is tested before
// the deadline, so it runs at least once even with a limit of zero.
template <typename F> bool eventually(F condition, std::chrono::milliseconds limit = 10s)
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// Gives each test its own fake devices and temporary directory. Services are locals of the test
// bodies, so they are gone before TearDown removes the directory.
struct ServiceTest : ::testing::Test {
    FakeDevices fake;
    std::filesystem::path dir;
    void SetUp() override
    {
        char pattern[] = "/tmp/qvhostcopy-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        // The target starts zeroed, so this pattern (3, 10, 17, ...) makes the buffers differ
        // until the data has really been copied.
        for (size_t i = 0; i < fake.source.size(); ++i)
            fake.source[i] = static_cast<uint8_t>(i * 7 + 3);
    }
    void TearDown() override { std::filesystem::remove_all(dir); }
    // The fixture doesn't create the hostcopy subdirectory, so the service has to make it when it
    // writes the checkpoint.
    std::string checkpoint() const { return (dir / "hostcopy/checkpoint").string(); }
};

TEST_F(ServiceTest, MalformedMessagesAreRefusedAndChangeNothing)
{
    hostcopy::Service service(fake.devices(), checkpoint());
    // Each row breaks one thing in an otherwise good message, except the last, which is well
    // formed but asks about a handle that was never started. The rows altered after the table are
    // addressed by index, so inserting a row means adjusting those indexes.
    struct Case {
        const char *what;
        HostCopyRequest m;
        size_t length;
    } cases[] = {
        {"short", message(HOSTCOPY_REQ_START), 100},
        {"long", message(HOSTCOPY_REQ_START), 400},
        {"unknown code", message(8), sizeof(HostCopyRequest)},
        {"negative code", message(-1), sizeof(HostCopyRequest)},
        {"word 164", message(HOSTCOPY_REQ_START), sizeof(HostCopyRequest)},
        {"unterminated name", message(HOSTCOPY_REQ_START), sizeof(HostCopyRequest)},
        {"unknown identity", message(HOSTCOPY_REQ_START), sizeof(HostCopyRequest)},
        {"query of no migration", message(HOSTCOPY_REQ_QUERY), sizeof(HostCopyRequest)},
    };
    cases[4].m.version = 4;
    // Fills the whole array, leaving no terminating null inside the field.
    memset(cases[5].m.name, 'x', sizeof cases[5].m.name);
    cases[6].m.sourceId[0] = 0x11;
    for (Case &c : cases) {
        HostCopyRequest reply = ask(service, c.m, c.length);
        EXPECT_EQ(reply.result, hostcopy::kResultFailed) << c.what;
        EXPECT_EQ(reply.detail, hostcopy::kDetailMalformed) << c.what;
    }
    // -1 means that no migration is known under the handle, which is distinct from a started one
    // with 0 bytes copied.
    EXPECT_EQ(service.bytes_copied(1), -1);
    EXPECT_EQ(fake.extents, 0);
    EXPECT_EQ(ask(service, message(HOSTCOPY_REQ_STOP)).result, 0) << "nothing to stop is no failure";
}

TEST_F(ServiceTest, ACopyRunsToItsEndAndStops)
{
    hostcopy::Service service(fake.devices(), checkpoint());
    HostCopyRequest start = ask(service, message(HOSTCOPY_REQ_START));
    ASSERT_EQ(start.result, 0);
    ASSERT_TRUE(eventually([&] { return ask(service, message(HOSTCOPY_REQ_QUERY)).bytesCopied == kSize; }));
    EXPECT_EQ(fake.source, fake.target);
    // Another migration's identity under the same handle is not this one.
    HostCopyRequest other = message(HOSTCOPY_REQ_QUERY);
    // The handle and the first identity byte still match, so the query is refused only if the
    // service compares more of the identity than that.
    other.sourceId[5] = 0;
    EXPECT_EQ(ask(service, other).detail, hostcopy::kDetailMalformed);
    EXPECT_TRUE(std::filesystem::exists(checkpoint()));
    HostCopyRequest stop = ask(service, message(HOSTCOPY_REQ_STOP));
    EXPECT_EQ(stop.result, 0);
    EXPECT_EQ(stop.bytesCopied, kSize);
    // The directory itself must go, not just the checkpoint file in it.
    EXPECT_FALSE(std::filesystem::exists(dir / "hostcopy")) << "with no migration nothing is left";
    EXPECT_EQ(ask(service, message(HOSTCOPY_REQ_QUERY)).detail, hostcopy::kDetailMalformed) << "gone";
}

TEST_F(ServiceTest, PauseHoldsTheCopyAndResumeGoesOn)
{
    // Eight extents at 5 ms each take at least 40 ms, which leaves time for the pause to arrive
    // before the copy has finished.
    fake.delayMs = 5;
    hostcopy::Service service(fake.devices(), checkpoint());
    HostCopyRequest start = message(HOSTCOPY_REQ_START);
    ASSERT_EQ(ask(service, start).result, 0);
    ASSERT_EQ(ask(service, message(HOSTCOPY_REQ_PAUSE)).result, 0);
    // Progress stops once the extent under way is done.
    ASSERT_TRUE(eventually([&] { return fake.inCopy == 0; }));
    // Taken as the baseline. The 30 ms sleep that follows is long enough for several more 5 ms
    // extents, so a copy that ignored the pause would show up as a changed count.
    int64_t held = ask(service, message(HOSTCOPY_REQ_QUERY)).bytesCopied;
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(ask(service, message(HOSTCOPY_REQ_QUERY)).bytesCopied, held);
    // Shows that the pause caught the copy part way; otherwise the resume below would prove
    // nothing.
    EXPECT_LT(held, kSize);
    ASSERT_EQ(ask(service, message(HOSTCOPY_REQ_RESUME)).result, 0);
    EXPECT_TRUE(eventually([&] { return ask(service, message(HOSTCOPY_REQ_QUERY)).bytesCopied == kSize; }));
}

TEST_F(ServiceTest, AnIoErrorIsReportedAndTheCopyTriesAgain)
{
    fake.failing = true;
    hostcopy::Service service(fake.devices(), checkpoint(), 50ms);
    ASSERT_EQ(ask(service, message(HOSTCOPY_REQ_START)).result, 0);
    // The start was accepted, so the failure can only be seen by asking again: the query's result
    // and detail carry the error of the running copy.
    ASSERT_TRUE(eventually([&] {
        HostCopyRequest q = ask(service, message(HOSTCOPY_REQ_QUERY));
        return q.result == hostcopy::kResultFailed && q.detail == hostcopy::kDetailIo;
    }));
    // No second start is sent. The copy has to recover by itself, and the reported error has to
    // clear as well, since the wait below also demands result 0.
    fake.failing = false;
    EXPECT_TRUE(eventually([&] {
        HostCopyRequest q = ask(service, message(HOSTCOPY_REQ_QUERY));
        return q.result == 0 && q.bytesCopied == kSize;
    }));
    EXPECT_EQ(fake.source, fake.target);
}

TEST_F(ServiceTest, OptionsBoundTheCopiesRunningAtOnce)
{
    // Keeps each call inside the counted section for a while, so two sessions running together
    // would overlap and push mostInCopy to 2.
    fake.delayMs = 3;
    hostcopy::Service service(fake.devices(), checkpoint());
    HostCopyRequest options = message(HOSTCOPY_REQ_OPTIONS);
    // One session at a time, while three are started below; the other two must wait for their turn
    // rather than be refused.
    options.activeSessions = 1;
    options.ceiling = 500000;
    options.checkpointInterval = 2;
    ASSERT_EQ(ask(service, options).result, 0);
    EXPECT_EQ(service.options().activeSessions, 1u);
    EXPECT_EQ(service.options().ceilingKBps, 500000u);
    EXPECT_EQ(service.options().checkpointInterval, 2u);
    for (uint32_t handle : {1u, 2u, 3u})
        ASSERT_EQ(ask(service, message(HOSTCOPY_REQ_START, handle)).result, 0) << handle;
    for (uint32_t handle : {1u, 2u, 3u})
        EXPECT_TRUE(eventually([&] {
            return ask(service, message(HOSTCOPY_REQ_QUERY, handle)).bytesCopied == kSize;
        })) << handle;
    // Exactly 1 shows both that copies ran and that no two were inside copyExtent together.
    EXPECT_EQ(fake.mostInCopy, 1);
}

TEST_F(ServiceTest, ARestartedServiceGoesOnFromItsCheckpoint)
{
    // Slows the copy so that it can be stopped after two or more extents but before all eight.
    fake.delayMs = 5;
    int64_t held = 0;
    {
        hostcopy::Service service(fake.devices(), checkpoint());
        ASSERT_EQ(ask(service, message(HOSTCOPY_REQ_START)).result, 0);
        ASSERT_TRUE(
            eventually([&] { return service.bytes_copied(1) >= 2 * int64_t(hostcopy::kExtentBytes); }));
        // Stopped before the count is read, so held is the final progress of this run. The block
        // then destroys the service before a second one opens the same checkpoint.
        service.stop();
        held = service.bytes_copied(1);
    }
    // The mode must be exactly 0600, so group and others have no access to the checkpoint.
    EXPECT_EQ(std::filesystem::status(checkpoint()).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    fake.delayMs = 0;
    // The extent counter runs on across both services, so the second one's work is measured as a
    // difference.
    int before = fake.extents;
    hostcopy::Service again(fake.devices(), checkpoint());
    ASSERT_TRUE(again.resume_from_checkpoint());
    EXPECT_GE(again.bytes_copied(1), held);
    EXPECT_TRUE(eventually([&] { return ask(again, message(HOSTCOPY_REQ_QUERY)).bytesCopied == kSize; }));
    // With three extents held, for example, the second service must copy exactly five; copying any
    // of them again would raise the count.
    EXPECT_EQ(fake.extents - before, int((kSize - held) / int64_t(hostcopy::kExtentBytes)))
        << "only what was left is copied";
    EXPECT_EQ(fake.source, fake.target);
}

TEST_F(ServiceTest, ThrottleRestsRateAndCeilingPaceTheCopy)
{
    // 8 extents; each case's least time for them (the last one is
    // not waited for), and the share of
    // its unpaced rate the driver is asked for.
    struct Case {
        // throttle 9 gives 10 percent and 2 gives 80, which fits (10 - throttle) * 10, while 0
        // passes 0. With eight extents there are seven waits: a suspendTime of 40 makes 280 ms,
        // and the case asks for 260 to leave some slack. In the last row the rate is four times
        // the ceiling, and the expected time is that of the ceiling alone.
        int32_t throttle, suspendTime, rate;
        uint32_t ceiling;
        std::chrono::milliseconds least;
        uint32_t percentage;
    } cases[] = {
        {0, 0, 0, 0, 0ms, 0},
        {9, 0, 0, 0, 0ms, 10},
        {2, 0, 0, 0, 0ms, 80},
        {0, 40, 0, 0, 260ms, 0},
        {0, 0, 81920, 0, 320ms, 0},
        {0, 0, 0, 81920, 320ms, 0},
        {0, 0, 327680, 81920, 320ms, 0},
    };
    uint32_t handle = 0;
    for (const Case &c : cases) {
        // A new service for each case, so the ceiling set in one does not carry over into the
        // next; the handle changes as well.
        hostcopy::Service service(fake.devices(), "");
        HostCopyRequest options = message(HOSTCOPY_REQ_OPTIONS);
        options.ceiling = c.ceiling;
        ASSERT_EQ(ask(service, options).result, 0);
        HostCopyRequest start = message(HOSTCOPY_REQ_START, ++handle);
        start.throttle = c.throttle;
        start.suspendTime = c.suspendTime;
        start.rate = c.rate;
        // Read before the start request, so the measured time covers the whole copy and can only
        // err on the long side.
        auto started = std::chrono::steady_clock::now();
        ASSERT_EQ(ask(service, start).result, 0);
        ASSERT_TRUE(eventually([&] {
            return ask(service, message(HOSTCOPY_REQ_QUERY, handle)).bytesCopied == kSize;
        })) << handle;
        // Only a lower bound is checked, because a busy machine may make the copy slower but never
        // faster than its pacing.
        EXPECT_GE(std::chrono::steady_clock::now() - started, c.least) << handle;
        EXPECT_EQ(fake.lastPercentage, c.percentage) << handle;
    }
}

} // namespace
} // namespace hostcopy_service_test
