// The client API against a real simsan over san.sock.
#include "san_fixture.h"

#include "qv/san/admin.h"
#include "qv/san/client.h"
#include "qv/san/daemon.h"

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>
#include <mutex>

using namespace santest;
using qv::san::Transport;

namespace
{

// Gives each test a simsan process of its own, started on a temporary fabric directory and stopped
// afterwards. Tests talk to it through a Client, either with the blocking send() or with submit()
// and a completion callback.
class ClientTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        std::string error;
        ASSERT_TRUE(san::start_simsan(fabric_.dir(), QV_SIMSAN_PATH, 30, &error)) << error;
        pid_ = san::simsan_pid(fabric_.dir());
        ASSERT_GT(pid_, 0);
    }
    // Whatever happened in the test: no simsan is left behind.
    void TearDown() override
    {
        std::string error;
        // SIGKILL is the fallback when the orderly stop fails. The check on pid_ matters because
        // kill with pid 0 would signal the test's own process group.
        if (!san::stop_simsan(fabric_.dir(), 10, &error) && pid_ > 0)
            kill(pid_, SIGKILL);
    }
    // Two connections whatever the machine, so that every test here also
    // finds its aborts, time-outs and reconnects on the right one.
    std::unique_ptr<san::Client> connect()
    {
        std::string error;
        auto c = san::Client::connect(fabric_.dir(), "H1", &error, 2);
        EXPECT_TRUE(c) << error;
        return c;
    }
    // Builds one command and waits for its reply. The data direction follows from the buffer that
    // is not empty; with neither it is None, and if both were given, In would win.
    static san::Reply send(san::Client &c, san::Wwpn i, san::Wwpn t, uint32_t lun, std::vector<uint8_t> cdb,
                           std::span<uint8_t> in = {}, std::span<const uint8_t> out = {},
                           uint32_t timeoutMs = 0)
    {
        san::Command cmd;
        cmd.initiator = i;
        cmd.target = t;
        cmd.lun = lun;
        cmd.cdb = cdb;
        cmd.direction = !in.empty()    ? san::DataDirection::In
                        : !out.empty() ? san::DataDirection::Out
                                       : san::DataDirection::None;
        cmd.dataIn = in;
        cmd.dataOut = out;
        cmd.timeoutMs = timeoutMs;
        return c.execute(cmd);
    }
    // Repeats tur() until it ends with kGood, ten times at most, so that a different status
    // pending on the path is used up before the test's own commands. It reports nothing if the
    // path stays bad; the checks that follow would show it.
    static void settle(san::Client &c, san::Wwpn i, san::Wwpn t, uint32_t lun)
    {
        for (int k = 0; k < 10; ++k)
            if (send(c, i, t, lun, tur()).scsiStatus == san::kGood)
                return;
    }

    TempFabric fabric_;
    // Stays 0 until a simsan is known to run. A test that restarts simsan must store the new pid.
    pid_t pid_ = 0;
};

} // namespace

TEST_F(ClientTest, ListsHbasAndTargetsAndCarriesDataBetweenPaths)
{
    auto c = connect();
    ASSERT_TRUE(c);
    auto hbas = c->hbas();
    ASSERT_EQ(hbas.size(), 2u);
    EXPECT_EQ(hbas[1].name, "hba1");
    EXPECT_EQ(hbas[1].ports.at(0).wwpn, kHba1);
    auto targets = c->targets(kHba0);
    std::vector<std::string> names;
    for (auto &t : targets)
        names.push_back(t.name);
    EXPECT_EQ(names, (std::vector<std::string>{"FA-1A-0", "FA-2A-0", "SPA-0", "SPB-0"}));
    EXPECT_EQ(targets[2].family, "qrt");

    // The second path shares neither initiator nor target with the first, so data written on one
    // and read on the other has to come from the storage behind both.
    constexpr san::Wwpn kFa2A1 = 0x500a51c000000021ull;
    settle(*c, kHba0, kFa1A0, 0);
    settle(*c, kHba1, kFa2A1, 0);
    std::vector<uint8_t> data(8192);
    // Mixing in the high byte makes the 256-byte stretches differ: byte 0 is 0, byte 256 is 1 and
    // byte 512 is 2. A swapped or repeated block would therefore show in the comparison.
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i ^ (i >> 8));
    // Sixteen blocks from block 8 on, which at 512 bytes each is the 8192 bytes of the buffer.
    auto w = send(*c, kHba0, kFa1A0, 0, rw10(true, 8, 16), {}, data);
    EXPECT_EQ(w.transport, Transport::Delivered);
    EXPECT_EQ(w.scsiStatus, san::kGood);
    std::vector<uint8_t> back(8192);
    auto r = send(*c, kHba1, kFa2A1, 0, rw10(false, 8, 16), back);
    EXPECT_EQ(r.scsiStatus, san::kGood);
    EXPECT_EQ(r.dataInLength, 8192u);
    EXPECT_EQ(back, data);

    // Sixteen at once, completed on the client's thread.
    std::mutex m;
    std::condition_variable cv;
    int done = 0, good = 0;
    std::vector<std::vector<uint8_t>> buffers(16, std::vector<uint8_t>(4096));
    // The callback captures nothing and gets one void pointer, so all it needs is gathered here.
    struct Ctx {
        std::mutex *m;
        std::condition_variable *cv;
        int *done, *good;
    } ctx{&m, &cv, &done, &good};
    // Declared outside the loop, like the buffers, because the commands complete after the pass
    // that submitted them.
    std::vector<uint8_t> cdbs[16];
    for (int k = 0; k < 16; ++k) {
        // Read k covers blocks 8k to 8k+7. Reads 1 and 2 together cover blocks 8 to 23, exactly
        // those written before.
        cdbs[k] = rw10(false, 8 * k, 8);
        san::Command cmd;
        cmd.initiator = kHba0;
        cmd.target = kFa1A0;
        cmd.cdb = cdbs[k];
        cmd.direction = san::DataDirection::In;
        cmd.dataIn = buffers[k];
        c->submit(
            cmd,
            [](void *p, const san::Reply &reply) {
                auto *x = static_cast<Ctx *>(p);
                std::lock_guard lock(*x->m);
                ++*x->done;
                *x->good += reply.transport == Transport::Delivered && reply.scsiStatus == san::kGood;
                // Notified with the lock held, so the test cannot see the last count, return and
                // destroy the condition variable while it is still in use here.
                x->cv->notify_all();
            },
            &ctx);
    }
    std::unique_lock lock(m);
    // The condition is tested before sleeping, so completions that came in during the submits are
    // not missed.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return done == 16; }));
    EXPECT_EQ(good, 16);
    // Block 8 onward holds what was written above.
    EXPECT_EQ(buffers[1], std::vector<uint8_t>(data.begin(), data.begin() + 4096));
    EXPECT_EQ(buffers[2], std::vector<uint8_t>(data.begin() + 4096, data.end()));
}

TEST_F(ClientTest, RefusesAnUnknownHostAndBadCommands)
{
    std::string error;
    EXPECT_FALSE(san::Client::connect(fabric_.dir(), "NOPE", &error));
    // The message has to name the host that was asked for.
    EXPECT_NE(error.find("NOPE"), std::string::npos);
    auto c = connect();
    ASSERT_TRUE(c);
    // A SCSI command block has at least six bytes; this one has two.
    EXPECT_EQ(send(*c, kHba0, kFa1A0, 0, {0x00, 0}).transport, Transport::BadRequest);
    // A port of no host of ours.
    EXPECT_EQ(send(*c, kFa1A0, kFa1A0, 0, tur()).transport, Transport::BadRequest);
}

TEST_F(ClientTest, FaultsSetThroughTheAdminCallsAndHungTimeouts)
{
    auto c = connect();
    ASSERT_TRUE(c);
    std::vector<uint8_t> in(255);
    std::string reply, error;
    // The fault cuts one link, between this initiator port and SPA-0, so a command on it finds no
    // target and ends in a selection time-out.
    ASSERT_TRUE(san::set_fault(fabric_.dir(), R"({"kind":"link","initiator":"hba0-p0","target":"SPA-0"})",
                               &reply, &error))
        << error;
    EXPECT_EQ(send(*c, kHba0, kSpa0, 0, inquiry(), in).transport, Transport::SelectionTimeout);
    ASSERT_TRUE(san::list_faults(fabric_.dir(), &reply, &error));
    EXPECT_NE(reply.find("\"SPA-0\""), std::string::npos);
    ASSERT_TRUE(san::clear_fault(fabric_.dir(), R"({"kind":"link","initiator":"hba0-p0","target":"SPA-0"})",
                                 &reply, &error));
    // The answer counts the faults removed, here the one set above with the same selector.
    EXPECT_EQ(reply, R"({"cleared":1})");
    EXPECT_EQ(send(*c, kHba0, kSpa0, 0, inquiry(), in).transport, Transport::Delivered);

    // Unlike the cut link, a hung controller leaves the command without an answer, so the
    // command's own time limit has to end it.
    ASSERT_TRUE(san::set_fault(fabric_.dir(),
                               R"({"kind":"controller","array":"qrt1","controller":"SPA","state":"hung"})",
                               &reply, &error));
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(send(*c, kHba0, kSpa0, 0, tur(), {}, {}, 250).transport, Transport::CommandTimeout);
    // The lower bound shows that the client really waited the 250 ms and did not give up early.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(250));

    // A parked command ends Aborted when aborted.
    std::atomic<int> aborted{-1};
    san::Command cmd;
    cmd.initiator = kHba0;
    cmd.target = kSpa0;
    auto cdb = tur();
    cmd.cdb = cdb;
    // No time limit is set here, so it is the abort that should end this command. The returned tag
    // tells abort() which one is meant.
    uint64_t tag = c->submit(
        cmd,
        [](void *p, const san::Reply &r) { static_cast<std::atomic<int> *>(p)->store(int(r.transport)); },
        &aborted);
    c->abort(tag);
    // Polls for five seconds at most, so a lost abort fails the check below instead of hanging the
    // test.
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
         aborted < 0 && std::chrono::steady_clock::now() < until;)
        std::this_thread::yield();
    EXPECT_EQ(aborted.load(), int(Transport::Aborted));
    // Lifts the hung state; settle() then clears the path before the final command has to succeed
    // at its first try.
    ASSERT_TRUE(san::clear_fault(fabric_.dir(), R"({"all":true})", &reply, &error));
    settle(*c, kHba0, kSpa0, 0);
    EXPECT_EQ(send(*c, kHba0, kSpa0, 0, tur(), {}, {}, 1000).scsiStatus, san::kGood);
}

// One client object lives through the stop and the restart. Nothing here reconnects it, so the
// last command succeeds only if the client does that itself.
TEST_F(ClientTest, ReconnectsAfterSimsanRestarts)
{
    auto c = connect();
    ASSERT_TRUE(c);
    std::vector<uint8_t> in(255);
    EXPECT_EQ(send(*c, kHba0, kSpa0, 0, inquiry(), in).transport, Transport::Delivered);
    std::string error;
    ASSERT_TRUE(san::stop_simsan(fabric_.dir(), 10, &error)) << error;
    // With no simsan behind the socket the command has to come back with a failure, not wait for a
    // new one.
    EXPECT_EQ(send(*c, kHba0, kSpa0, 0, inquiry(), in).transport, Transport::FabricDown);
    ASSERT_TRUE(san::start_simsan(fabric_.dir(), QV_SIMSAN_PATH, 30, &error)) << error;
    // The restarted simsan is another process, and TearDown needs its pid, not the old one.
    pid_ = san::simsan_pid(fabric_.dir());
    EXPECT_EQ(send(*c, kHba0, kSpa0, 0, inquiry(), in).transport, Transport::Delivered);
    // Standard inquiry data holds the vendor name from byte 8 on.
    EXPECT_EQ(std::string(in.begin() + 8, in.begin() + 11), "QRT");
}

TEST_F(ClientTest, CompletionsLearnWhetherMoreRepliesWaitForTheirReader)
{
    auto c = connect();
    ASSERT_TRUE(c);
    settle(*c, kHba0, kFa1A0, 0);
    // This thread is not completing a reply, so the answer is false here, as it is again after the
    // burst below.
    EXPECT_FALSE(san::Client::replies_waiting());
    // A command alone in flight: nothing waits behind its reply.
    struct Seen {
        std::mutex m;
        std::condition_variable cv;
        int done = 0, waiting = 0;
        bool holdFirst = false, released = false;
    } seen;
    auto record = [](void *p, const san::Reply &) {
        auto *s = static_cast<Seen *>(p);
        std::unique_lock lock(s->m);
        // The first reply of a burst holds the reader until every command is
        // out, so that the others come in behind it.
        if (s->holdFirst && s->done == 0)
            s->cv.wait_for(lock, std::chrono::seconds(10), [&] { return s->released; });
        ++s->done;
        // Asked from inside the callback, where the answer concerns the reader that is running it;
        // true adds one.
        s->waiting += san::Client::replies_waiting();
        s->cv.notify_all();
    };
    std::vector<uint8_t> block(512);
    std::vector<uint8_t> cdb = rw10(false, 0, 1);
    san::Command one;
    one.initiator = kHba0;
    one.target = kFa1A0;
    one.cdb = cdb;
    one.direction = san::DataDirection::In;
    one.dataIn = block;
    for (int k = 0; k < 5; ++k) {
        std::unique_lock lock(seen.m);
        int before = seen.done;
        // Unlocked before the submit because the callback takes the same mutex.
        lock.unlock();
        c->submit(one, record, &seen);
        lock.lock();
        // Waiting for this completion before the next submit keeps a single command in flight.
        ASSERT_TRUE(
            seen.cv.wait_for(lock, std::chrono::seconds(10), [&] { return seen.done == before + 1; }));
    }
    EXPECT_EQ(seen.waiting, 0);

    // Many at once: the reader takes the replies behind the first in one go.
    constexpr int kBurst = 32;
    std::vector<std::vector<uint8_t>> buffers(kBurst, std::vector<uint8_t>(4096));
    std::vector<uint8_t> cdbs[kBurst];
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    bool waited = false;
    // Whether replies pile up behind the first depends on timing, so whole bursts are repeated
    // until one shows it or 20 seconds have passed.
    while (!waited && std::chrono::steady_clock::now() < deadline) {
        {
            std::lock_guard lock(seen.m);
            // The former round waited for all its completions, so none of them can still change
            // these counts.
            seen.done = seen.waiting = 0;
            seen.holdFirst = true;
            seen.released = false;
        }
        for (int k = 0; k < kBurst; ++k) {
            // Read k starts at block 8k and has a buffer of its own, so the 32 reads cover blocks
            // 0 to 255 without overlap.
            cdbs[k] = rw10(false, 8 * k, 8);
            san::Command cmd = one;
            cmd.cdb = cdbs[k];
            cmd.dataIn = buffers[k];
            c->submit(cmd, record, &seen);
        }
        // The others' replies are on their way or in: let the first go.
        EXPECT_FALSE(san::Client::replies_waiting());
        std::unique_lock lock(seen.m);
        // Set under the lock, so a held callback cannot check the flag, miss the notification and
        // then sleep on. The callback's wait gives the mutex up, which is why it can be taken
        // here.
        seen.released = true;
        seen.cv.notify_all();
        ASSERT_TRUE(seen.cv.wait_for(lock, std::chrono::seconds(10), [&] { return seen.done == kBurst; }));
        // One completion that saw others waiting is enough; how many did is left open.
        waited = seen.waiting > 0;
    }
    EXPECT_TRUE(waited);
}

namespace
{

// Processor time of this process's reply readers so far, in nanoseconds.
uint64_t reply_readers_cpu_ns()
{
    // Walks the threads of this process and adds up those that carry the readers' name. The sum
    // covers threads alive at this moment, so two readings compare well only while the client
    // stays connected.
    uint64_t total = 0;
    for (const auto &task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        if (name != "san-replies")
            continue;
        // The first number in schedstat is the time spent on a processor, in nanoseconds. If the
        // thread has ended meanwhile, the read fails and it adds 0.
        std::ifstream stat(task.path() / "schedstat");
        uint64_t onCpu = 0;
        stat >> onCpu;
        total += onCpu;
    }
    return total;
}

} // namespace

TEST_F(ClientTest, ReadersThatLookForRepliesSleepOnceNoneIsDue)
{
    // A look far longer than the test: a reader that looked with no reply
    // due would keep its processor busy all through the quiet spell below.
    san::Client::set_reply_look(std::chrono::seconds(30));
    // The look time is a static setting that would reach later tests. A destructor puts it back
    // even when an ASSERT leaves the test early.
    struct Reset {
        ~Reset() { san::Client::set_reply_look(std::chrono::microseconds(0)); }
    } reset;
    auto c = connect();
    ASSERT_TRUE(c);
    settle(*c, kHba0, kFa1A0, 0);
    std::vector<uint8_t> data(4096, 0x5a), back(4096);
    ASSERT_EQ(send(*c, kHba0, kFa1A0, 0, rw10(true, 64, 8), {}, data).scsiStatus, san::kGood);
    // Replies that come while their reader looks complete their commands at
    // once, on both connections (they are taken in turn).
    for (int k = 0; k < 20; ++k) {
        // Cleared on each pass, so data left from the pass before cannot pass for a fresh read.
        std::fill(back.begin(), back.end(), 0);
        auto r = send(*c, kHba0, kFa1A0, 0, rw10(false, 64, 8), back);
        ASSERT_EQ(r.transport, Transport::Delivered);
        ASSERT_EQ(r.scsiStatus, san::kGood);
        ASSERT_EQ(back, data);
    }
    // The difference of two readings leaves out the time spent on the reads above.
    uint64_t before = reply_readers_cpu_ns();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    uint64_t spent = reply_readers_cpu_ns() - before;
    // The limit is 50 ms of processor time in a quiet spell of 200 ms. One reader that kept
    // looking would use close to the whole 200 ms, while sleeping readers use next to nothing.
    EXPECT_LT(spent, 50'000'000u) << "the reply readers kept looking with no reply due";
}
