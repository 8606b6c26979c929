#include "kernel_server.h"

#include "qv/ksock_service.h"
#include "qvcom/activator_protocol.h"

#include "device_installs.h"
#include "user_process.h"

#include "nt/pnp.h"
#include "nt/qvk_io.h"
#include "nt/qvk_trace.h"
#include "nt/qvk_user.h"
#include "qv/ksock.h"
#include "qv/ksock_shared.h"
#include "qv/processors.h"
#include "qv/regstring.h"
#include "qv/san/client.h"
#include "qv/socket_reader.h"
#include "qv/spinning_mutex.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>
#include <vector>

namespace simhost
{

namespace ks = qv::ksock;

namespace
{

constexpr NTSTATUS kStatusRevisionMismatch = static_cast<NTSTATUS>(0xC0000059);
// Replies up to this size may be sent by the thread that completes the call.
constexpr size_t kEarlyReplyLimit = 64 * 1024;
// Threads that send answers for the thread that completed their calls. One
// keeps up with the storage network's reader; a second would mostly be woken
// for answers the first takes anyway.
constexpr unsigned kAnswerSenders = 1;

// Writes a byte to a lane's bell (its own write end, which never blocks; -1:
// none). A full pipe already holds a wake-up for the lane.
void ring_bell(int bell)
{
    const char one = 0;
    if (bell >= 0 && ::write(bell, &one, 1) < 0) {
        // Full: the lane has a wake-up to come.
    }
}

// Watches the connections whose call is pending in a driver and cancels the
// call when its peer hangs up. A connection joins the watcher's epoll set
// the first time one of its calls pends and stays until it ends, so a call
// that pends costs neither a system call nor a wake-up of the watcher: only
// its entry in the table. Calls that complete in their dispatch never come
// here.
class HangupWatcher
{
public:
    HangupWatcher()
    {
        epoll_ = epoll_create1(EPOLL_CLOEXEC);
        wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        epoll_event e{};
        e.events = EPOLLIN;
        e.data.u64 = 0; // serials start at 1
        epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &e);
        thread_ = std::thread([this] { run(); });
    }
    ~HangupWatcher()
    {
        {
            std::lock_guard<std::mutex> hold(lock_);
            stop_ = true;
        }
        uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(wake_, &one, sizeof one);
        thread_.join();
        ::close(wake_);
        ::close(epoll_);
    }
    // The call `io` of connection `serial` (socket `fd`) is pending.
    void watch(uint64_t serial, int fd, PQVK_USER_IO io)
    {
        std::lock_guard<std::mutex> hold(lock_);
        Entry &entry = entry_of(serial, fd);
        if (entry.hungUp)
            QvkUserCancelIo(io); // under the lock, as run() cancels
        else
            entry.io = io;
    }
    // Connection `serial` (socket `fd`) waits for its caller on `doorbell`
    // rather than on its socket, and while it is parked its lane waits on
    // the bell whose write end is `laneBell` (-1: none): a hang-up sets
    // `hungUp` and rings both. False when the socket cannot be watched.
    bool watch_area(uint64_t serial, int fd, std::atomic<uint32_t> *doorbell, int laneBell,
                    std::atomic<bool> *hungUp)
    {
        std::lock_guard<std::mutex> hold(lock_);
        Entry &entry = entry_of(serial, fd);
        entry.doorbell = doorbell;
        entry.laneBell = laneBell;
        entry.hungUpFlag = hungUp;
        if (entry.hungUp)
            hungUp->store(true);
        return entry.added;
    }
    // After this returns the watcher no longer touches the call.
    void unwatch(uint64_t serial)
    {
        std::lock_guard<std::mutex> hold(lock_);
        auto it = entries_.find(serial);
        if (it != entries_.end())
            it->second.io = nullptr;
    }
    // The connection ends; called before its socket is closed.
    void forget(uint64_t serial)
    {
        std::lock_guard<std::mutex> hold(lock_);
        auto it = entries_.find(serial);
        if (it == entries_.end())
            return;
        if (it->second.added)
            epoll_ctl(epoll_, EPOLL_CTL_DEL, it->second.fd, nullptr);
        entries_.erase(it);
    }

private:
    struct Entry {
        int fd = -1;
        bool added = false;        // in the epoll set
        bool hungUp = false;       // the peer has hung up
        PQVK_USER_IO io = nullptr; // the call pending now, if any
        // Where the connection's serving thread waits, for an area connection.
        std::atomic<uint32_t> *doorbell = nullptr;
        int laneBell = -1;
        std::atomic<bool> *hungUpFlag = nullptr;
    };

    // The connection's entry, its socket watched from the first call on;
    // under the lock.
    Entry &entry_of(uint64_t serial, int fd)
    {
        Entry &entry = entries_[serial];
        if (!entry.added) {
            // One shot: a hang-up is reported once and is for good.
            epoll_event e{};
            e.events = EPOLLRDHUP | EPOLLONESHOT;
            e.data.u64 = serial;
            entry.added = epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &e) == 0;
            entry.fd = fd;
        }
        return entry;
    }

    void run()
    {
        epoll_event events[16];
        for (;;) {
            int n = epoll_wait(epoll_, events, 16, -1);
            std::lock_guard<std::mutex> hold(lock_);
            if (stop_)
                return;
            for (int i = 0; i < n; ++i) {
                if (events[i].data.u64 == 0) {
                    uint64_t count;
                    [[maybe_unused]] ssize_t r = ::read(wake_, &count, sizeof count);
                    continue;
                }
                // A connection forgotten since the event was taken is gone.
                auto it = entries_.find(events[i].data.u64);
                if (it == entries_.end())
                    continue;
                it->second.hungUp = true;
                // Cancelled under the lock, so the serving thread cannot
                // unwatch and reuse the record meanwhile.
                if (it->second.io != nullptr)
                    QvkUserCancelIo(it->second.io);
                it->second.io = nullptr;
                if (it->second.doorbell != nullptr) {
                    it->second.hungUpFlag->store(true);
                    it->second.doorbell->fetch_add(1);
                    ks::futex_wake(*it->second.doorbell);
                    ring_bell(it->second.laneBell);
                }
            }
        }
    }

    std::mutex lock_;
    std::unordered_map<uint64_t, Entry> entries_; // by connection serial
    bool stop_ = false;
    int epoll_ = -1;
    int wake_ = -1;
    std::thread thread_;
};

enum class Kind { Main, Call, Control, Service, Objects };

// Nanoseconds of the coarse monotonic clock, which reads no clock source:
// cheap enough to mark every call with, and fine enough (a few milliseconds)
// for what the marks are judged by, a lane held up for half a second or a
// call's age in seconds.
int64_t coarse_now_ns()
{
    timespec t{};
    ::clock_gettime(CLOCK_MONOTONIC_COARSE, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// Who serves a call connection's next frame.
constexpr int kServing = 0; // its serving thread
constexpr int kParked = 1;  // the express thread, when a frame comes
constexpr int kExpress = 2; // the express thread, now

struct Connection;
struct CallSlot;
class AnswerSenders;

// An express thread and the epoll set of the connections parked with it.
// Each call connection parks with one lane, chosen when it is accepted, so
// that the plain reads and writes of many callers are served by several
// threads side by side.
struct ExpressLane {
    int epoll = -1;
    int stop = -1; // eventfd that ends the thread
    pid_t tid = 0;
    std::thread thread;
    std::atomic<uint64_t> look{0};     // the thread's looks at its epoll set
    std::atomic<int64_t> callSince{0}; // coarse_now_ns(): the call it serves began, or 0
    std::atomic<bool> heldUp{false};   // parked connections were taken back from it
    // A lane of connections with call areas waits on its bell, not on an
    // epoll set: the connections parked with it are listed here.
    bool areas = false;
    std::mutex parkedLock;
    std::vector<Connection *> parked; // under parkedLock
    std::atomic<uint32_t> changed{0}; // bumped when `parked` changes, and at the stop
    std::atomic<bool> stopping{false};
    // The bell (qv/ksock_shared.h): a pipe whose read end the lane sleeps
    // on. `bellOwn` is simhost's own file on its write end, which never
    // blocks whatever the callers do with theirs; `bellGiven` the one given
    // to callers.
    int bellRead = -1, bellOwn = -1, bellGiven = -1;
    ~ExpressLane()
    {
        for (int fd : {bellRead, bellOwn, bellGiven})
            if (fd >= 0)
                ::close(fd);
    }
};

// Makes the lane's bell; false when the host cannot.
bool make_bell(ExpressLane &lane)
{
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0)
        return false;
    lane.bellRead = ends[0];
    lane.bellGiven = ends[1];
    lane.bellOwn = ks::reopen_nonblocking(ends[1], O_WRONLY);
    return lane.bellOwn >= 0;
}

// What the Pended and Completed callbacks need to know about their call.
struct PendingCall {
    Connection *connection;
    CallSlot *slot;
    HangupWatcher *watcher;
    AnswerSenders *senders;
    uint64_t id;
    uint32_t type; // of the request
    bool overlapped;
    bool watched;
    bool answered; // Completed built the reply in its slot's `reply`
    bool detached; // the call goes on while the serving thread waits for its caller
    size_t sent;   // bytes of it written by then
    bool shared;   // it came through the caller's call area, and is answered there
    uint32_t seq;  // its number there
};

// An I/O call's record, its buffered output and its reply frame; kept
// between calls for their capacity. A detached call (inFlight) is ended by
// the thread that completes its request, which answers the caller.
struct CallSlot {
    QVK_USER_IO io{};
    PendingCall call{};
    // Room for the call's buffered output; it only grows. Its first
    // `stagingLength` bytes are the call's, and of them only those the
    // request returned are sent, so the room is not cleared from call to
    // call: clearing 4 KiB was a third of the instructions simhost ran for
    // a read.
    std::unique_ptr<uint8_t[]> staging;
    size_t stagingRoom = 0;
    size_t stagingLength = 0;
    // The call's output room of `length` bytes.
    uint8_t *stage(size_t length)
    {
        if (length > stagingRoom) {
            staging = std::make_unique_for_overwrite<uint8_t[]>(length);
            stagingRoom = length;
        }
        stagingLength = length;
        return staging.get();
    }
    // The answer: `reply` (the frame's header and the reply record), then
    // the first `replyData` bytes of `staging`, sent as they lie.
    std::string reply;
    uint32_t replyData = 0;
    bool inFlight = false;
    // The answer is queued for a sender or being sent by one: until this
    // is false again only that sender touches the slot's reply and `sent`.
    std::atomic<bool> sending{false};
    bool waitedFor = false;         // the serving thread waits for `sending` (senders' lock)
    CallSlot *nextQueued = nullptr; // in the senders' queue
};

struct Connection {
    int fd = -1;         // -1 once closed; changed only under the server's lock
    uint64_t serial = 0; // unique for the server's life
    Kind kind = Kind::Call;
    ucred peer{};
    std::shared_ptr<UserProcess> user; // main and call connections
    PEPROCESS process = nullptr;       // referenced by a call connection
    bool handedOff = false;            // the fd now belongs to a pending shutdown reply
    // The calls take turns in two slots, so that a call never waits for the
    // completing thread to finish with the one before (which has answered
    // already). While a call is detached the serving thread waits for the
    // caller's next frame and, on `wake`, for the word that the socket did
    // not take the whole answer.
    CallSlot slots[2];
    unsigned turn = 0; // the slot of the next call
    int wake = -1;     // eventfd, made with the first detached call
    // The caller's frames, read by whichever thread serves the connection.
    std::unique_ptr<qv::SocketReader> in;
    // While the serving thread waits for the caller's next frame it may
    // leave the connection to the express thread, which serves the caller's
    // plain reads and writes without waking it and gives the connection back
    // for anything else (`owner`, under `parkLock` when it returns to
    // kServing).
    std::atomic<int> owner{0};
    ExpressLane *lane = nullptr; // where it parks; null when no express thread runs
    std::mutex parkLock;
    std::condition_variable handedBack;
    bool inExpressSet = false;  // the socket and `wake` are in its lane's epoll set
    bool expressFailed = false; // a call the express thread served ended the connection
    // Taken back while its express thread was held up in a call; the record
    // is kept until that thread has finished the look it was in.
    bool rescued = false;
    uint64_t rescuedLook = 0;
    std::string expressPayload;
    // The caller's call area, mapped, when it handed one over: the serving
    // thread then waits on its doorbell, never parks, and answers the calls
    // that came through it there.
    bool wantsArea = false; // its hello said a kShare frame follows
    ks::SharedCall *area = nullptr;
    // The number of the last request taken from it, and the caller's count of
    // socket frames as last seen; written by whichever thread serves the
    // connection, read by its lane's looks.
    std::atomic<uint32_t> areaServed{0};
    std::atomic<uint32_t> socketSeen{0};
    bool fromArea = false;           // the frame being served came through it
    std::atomic<bool> hungUp{false}; // set by the watcher for an area connection
    std::thread thread;
    std::atomic<bool> done{false};
    // What the connection's thread does in the kernel now, for the report of
    // a shutdown that does not finish. Written by that thread only, read by
    // busy_threads() under the server's lock (which keeps the record alive).
    std::atomic<pid_t> tid{0};
    std::atomic<const char *> doing{nullptr}; // a call's name; null while not in the kernel
    std::atomic<ULONG> code{0};               // a DeviceIoControl's control code
    std::atomic<int64_t> since{0};            // coarse_now_ns() of entry

    Connection() = default;
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;
    // The area stays mapped as long as the record: a lane may still look at
    // it in the look it was in when the connection was taken back.
    ~Connection()
    {
        if (area != nullptr)
            ::munmap(area, sizeof(ks::SharedCall));
    }

    // True when the area connection has something for its server: a request
    // in the area, a frame on the socket, or its hang-up.
    bool area_has_work() const
    {
        return area->requestSeq.load(std::memory_order_acquire) !=
                   areaServed.load(std::memory_order_relaxed) ||
               area->socketSeq.load(std::memory_order_acquire) !=
                   socketSeen.load(std::memory_order_relaxed) ||
               hungUp.load(std::memory_order_acquire);
    }
};

size_t answer_size(const CallSlot &slot)
{
    return slot.reply.size() + slot.replyData;
}

// Writes the slot's answer from byte `from` on in one send.
ssize_t send_answer_from(int fd, const CallSlot &slot, size_t from, int flags)
{
    iovec parts[2];
    int count = 0;
    if (from < slot.reply.size())
        parts[count++] = {const_cast<char *>(slot.reply.data()) + from, slot.reply.size() - from};
    size_t dataFrom = from > slot.reply.size() ? from - slot.reply.size() : 0;
    if (dataFrom < slot.replyData)
        parts[count++] = {slot.staging.get() + dataFrom, slot.replyData - dataFrom};
    msghdr m{};
    m.msg_iov = parts;
    m.msg_iovlen = static_cast<size_t>(count);
    return ::sendmsg(fd, &m, flags | MSG_NOSIGNAL);
}

// Writes a call's answer into its caller's call area and tells the caller.
void answer_in_area(CallSlot &slot)
{
    PendingCall &call = slot.call;
    ks::SharedCall &area = *call.connection->area;
    const size_t head = slot.reply.size();
    std::memcpy(area.answer, slot.reply.data(), head);
    if (slot.replyData != 0)
        std::memcpy(area.answer + head, slot.staging.get(), slot.replyData);
    area.answerLength.store(static_cast<uint32_t>(head + slot.replyData), std::memory_order_relaxed);
    call.sent = head + slot.replyData;
    ks::publish(area.answerSeq, call.seq, area.clientSleeping);
}

// Writes what is left of the slot's answer after its first `sent` bytes,
// waiting for room as needed.
bool send_answer_rest(int fd, CallSlot &slot, size_t sent)
{
    if (slot.call.shared) {
        if (sent < answer_size(slot))
            answer_in_area(slot);
        return true;
    }
    const size_t head = slot.reply.size();
    if (sent < head && !ks::send_all(fd, slot.reply.data() + sent, head - sent))
        return false;
    size_t dataSent = sent > head ? sent - head : 0;
    return dataSent >= slot.replyData ||
           ks::send_all(fd, slot.staging.get() + dataSent, slot.replyData - dataSent);
}

// Writes a call's answer without waiting; the serving thread of a detached
// call writes what the socket did not take.
void send_answer(CallSlot &slot)
{
    PendingCall *call = &slot.call;
    if (call->shared) {
        answer_in_area(slot);
        return;
    }
    Connection &c = *call->connection;
    ssize_t n = send_answer_from(c.fd, slot, 0, MSG_DONTWAIT);
    call->sent = n > 0 ? static_cast<size_t>(n) : 0;
    if (call->detached && call->sent != answer_size(slot)) {
        uint64_t one = 1;
        [[maybe_unused]] ssize_t w = ::write(c.wake, &one, sizeof one);
    }
}

// Express threads. One carried the plain reads and writes of every caller,
// and at a deep queue of calls its taking in and sending down of each one
// was the slowest step of a read; three share the callers. With 16 callers
// a third lane made reads about a tenth faster than two; a fourth added
// nothing.
constexpr unsigned kExpressLanes = 3;
// The connections a lane of call areas serves at most; more are served by
// their own threads.
constexpr unsigned kParkedPerLane = 127;

// The lanes of each kind this machine runs: one for every four processors
// the process may use, at least one and at most kExpressLanes. Where
// processors are few, a lane of its own for each few callers only multiplies
// the wake-ups: each lane sleeps and is woken for its own callers' calls,
// and a lane that serves more callers takes more calls in at each look and
// sends their commands in one write. Held to 2 processors, 16 callers on
// one lane cost simhost 0.7 context switches and 0.45 sends to the storage
// network a read, against 1.25 and 0.65 on three; held to 8, two lanes cost
// 0.7 and 0.64 against 0.87 and 0.75 on three.
unsigned express_lanes()
{
    return std::clamp(qv::usable_processors() / 4, 1u, kExpressLanes);
}

// The kernel's threads that look for work before they sleep: the express
// threads, the answer senders and the storage network's reply readers.
constexpr unsigned kLookingThreads = kExpressLanes + kAnswerSenders + qv::san::Client::kMaxConnections;

// How long those threads look for more work before they sleep. With
// processors to spare, a look costs less than the wake-up it spares; with
// few, it would keep from running the very thread that makes the work. So
// they look only where that keeps at most half the processors busy: held to
// 8 or 4 processors, 16 callers read at about a third of the throughput of
// reads sent straight to the storage network with the looks and at about
// half without; on 12 processors the looks raised it from about two thirds
// to over four fifths, and on 10 they made no difference.
//
// The look outlasts a read's round trip to the storage network (about
// 100 us), so that a caller's next call finds the threads still awake: on a
// shared virtual machine a thread that has slept waits long for its
// processor once woken, and a look of 50 us made a read at queue depth 1
// about a quarter slower and one at queue depth 16 about a tenth. The reply
// readers look only while a command of theirs awaits its reply: at a deep
// queue that spares each reply its reader's wake-up (a read at queue depth
// 16 went from about 83 % of the throughput of reads sent straight to the
// storage network to about 95 %), and a reader with nothing due sleeps,
// which kept a read at queue depth 1 as fast as before; a reader that looked
// after every reply, due or not, made it half as slow again.
constexpr std::chrono::microseconds kLook{200};

bool may_look()
{
    return qv::usable_processors() >= 2 * kLookingThreads;
}

// Whether the looks run now. The processors the process may use are not
// processors to spare when the rest of the machine keeps them busy, or when
// the host of a virtual machine does not run them: on a shared virtual
// machine of 15 processors whose host took (stole) a fifth to a third of
// their time whenever reads ran, 16 callers read through the disk at 54 %
// of the throughput of reads sent straight to the storage network with the
// looks and at 85 % without, the looks doubling the processor time of a
// read, while the machine was otherwise idle; while other work kept it busy,
// at 35 to 44 % with the looks and 74 to 113 % without. So every quarter of
// a second the looks
// are switched from what those processors did meanwhile: on while at least
// half of the looking threads' count of processors stays idle beside them
// and the host steals less than a twentieth of their time; switched on
// again only once the idle ones outnumber the looking threads by half and
// the host steals less than a fiftieth, and not for some seconds after they
// were switched off, so that the looks' own load does not switch them on
// and off in turn.
class LookGate
{
public:
    LookGate()
    {
        CPU_ZERO(&usable_);
        if (sched_getaffinity(0, sizeof usable_, &usable_) != 0)
            CPU_ZERO(&usable_);
    }
    std::chrono::microseconds look() const
    {
        return std::chrono::microseconds(look_.load(std::memory_order_relaxed));
    }
    bool looking() const { return look_.load(std::memory_order_relaxed) != 0; }
    // Looks at what the processors did since the last call; true when the
    // looks were switched.
    bool update()
    {
        constexpr unsigned kRoundsOff = 16; // rounds the looks stay off once switched off
        std::vector<CpuTimes> now = read_times();
        double idle = 0, stolen = 0, all = 0;
        for (const CpuTimes &t : now) {
            auto was =
                std::find_if(last_.begin(), last_.end(), [&](const CpuTimes &l) { return l.cpu == t.cpu; });
            if (was == last_.end() || t.total <= was->total)
                continue;
            const double total = static_cast<double>(t.total - was->total);
            idle += static_cast<double>(t.idle - was->idle) / total;
            stolen += static_cast<double>(t.steal - was->steal) / total;
            all += 1;
        }
        last_ = std::move(now);
        if (held_ > 0)
            --held_;
        if (all == 0 || !may_look())
            return false;
        const double stealShare = stolen / all;
        const bool on = looking();
        const bool want = on ? idle >= kLookingThreads / 2.0 && stealShare < 0.05
                             : held_ == 0 && idle >= kLookingThreads * 1.5 && stealShare < 0.02;
        if (want == on)
            return false;
        look_.store(want ? kLook.count() : 0, std::memory_order_relaxed);
        if (!want)
            held_ = kRoundsOff;
        return true;
    }

private:
    struct CpuTimes {
        int cpu;
        uint64_t total, idle, steal; // clock ticks
    };
    // The times of the usable processors, from /proc/stat.
    std::vector<CpuTimes> read_times() const
    {
        std::vector<CpuTimes> times;
        FILE *f = std::fopen("/proc/stat", "re");
        if (f == nullptr)
            return times;
        char line[512];
        while (std::fgets(line, sizeof line, f) != nullptr) {
            int cpu;
            unsigned long long v[8] = {};
            if (std::sscanf(line, "cpu%d %llu %llu %llu %llu %llu %llu %llu %llu", &cpu, &v[0], &v[1], &v[2],
                            &v[3], &v[4], &v[5], &v[6], &v[7]) != 9 ||
                cpu < 0 || cpu >= CPU_SETSIZE || !CPU_ISSET(cpu, &usable_))
                continue;
            uint64_t total = 0;
            for (unsigned long long x : v)
                total += x;
            // idle and waiting for I/O; stolen by the host
            times.push_back({cpu, total, v[3] + v[4], v[7]});
        }
        std::fclose(f);
        return times;
    }

    cpu_set_t usable_;
    std::vector<CpuTimes> last_;
    unsigned held_ = 0;            // rounds left before the looks may be switched on again
    std::atomic<int64_t> look_{0}; // microseconds
};

// Threads that send the answers of detached calls for the thread that
// completed them. Sending an answer wakes the caller's thread, the costliest
// step of a reply; when the storage network's reply reader has more replies
// in hand, it passes that step on and reads on, so that callers are woken
// beside the reader rather than between its replies. A sender is woken only
// when more answers wait than senders are awake: an awake one takes the
// next answer from the queue without a wake-up.
class AnswerSenders
{
public:
    AnswerSenders(unsigned threads, const LookGate &gate) : gate_(gate)
    {
        for (unsigned i = 0; i < threads; ++i)
            threads_.emplace_back([this] { run(); });
    }
    ~AnswerSenders()
    {
        {
            std::lock_guard<std::mutex> hold(lock_);
            stop_ = true;
        }
        work_.notify_all();
        for (auto &t : threads_)
            t.join();
    }
    // Queues the slot's answer (its reply built). The slot's serving thread
    // waits for it in wait_sent() before it reuses the slot or ends the
    // connection.
    void post(CallSlot &slot)
    {
        slot.sending.store(true, std::memory_order_relaxed);
        slot.nextQueued = nullptr;
        bool wake;
        {
            std::lock_guard<std::mutex> hold(lock_);
            if (tail_ != nullptr)
                tail_->nextQueued = &slot;
            else
                head_ = &slot;
            tail_ = &slot;
            queuedAny_.store(true, std::memory_order_relaxed);
            ++queued_;
            wake = queued_ > awake_ && awake_ < threads_.size();
        }
        if (wake)
            work_.notify_one();
    }
    // The senders look for answers before they sleep (processors to spare).
    bool look() const { return gate_.looking(); }
    // Returns once no sender touches the slot.
    void wait_sent(CallSlot &slot)
    {
        if (!slot.sending.load(std::memory_order_acquire))
            return;
        std::unique_lock<std::mutex> hold(lock_);
        while (slot.sending.load(std::memory_order_relaxed)) {
            slot.waitedFor = true;
            sent_.wait(hold);
        }
        slot.waitedFor = false;
    }

private:
    void run()
    {
        pthread_setname_np(pthread_self(), "answers");
        std::unique_lock<std::mutex> hold(lock_);
        ++awake_;
        for (;;) {
            // Still counted awake while it looks, so a post wakes nobody.
            const std::chrono::microseconds spin = gate_.look();
            if (head_ == nullptr && !stop_ && spin.count() > 0) {
                hold.unlock();
                auto until = std::chrono::steady_clock::now() + spin;
                while (!queuedAny_.load(std::memory_order_relaxed) &&
                       std::chrono::steady_clock::now() < until) {
                }
                hold.lock();
            }
            while (head_ == nullptr && !stop_) {
                --awake_;
                work_.wait(hold);
                ++awake_;
            }
            if (head_ == nullptr)
                return; // stopping, and nothing is left to send
            CallSlot &slot = *head_;
            head_ = slot.nextQueued;
            if (head_ == nullptr) {
                tail_ = nullptr;
                queuedAny_.store(false, std::memory_order_relaxed);
            }
            --queued_;
            hold.unlock();
            send_answer(slot);
            hold.lock();
            // The slot may be reused as soon as `sending` is false.
            bool waited = slot.waitedFor;
            slot.sending.store(false, std::memory_order_release);
            if (waited)
                sent_.notify_all();
        }
    }

    qv::SpinningMutex lock_;
    std::condition_variable work_;               // senders wait for answers
    std::condition_variable sent_;               // serving threads wait for a slot's answer
    CallSlot *head_ = nullptr, *tail_ = nullptr; // the queue, oldest first
    size_t queued_ = 0;
    std::atomic<bool> queuedAny_{false}; // head_ is not null, for a sender that looks without the lock
    const LookGate &gate_;
    size_t awake_ = 0; // senders not waiting for work
    bool stop_ = false;
    std::vector<std::thread> threads_;
};

void on_pended(PQVK_USER_IO io)
{
    auto *call = static_cast<PendingCall *>(io->Context);
    if (call->overlapped)
        ks::send_frame(call->connection->fd, ks::kPending, call->id, nullptr, 0);
    call->watcher->watch(call->connection->serial, call->connection->fd, io);
    call->watched = true;
}

// The reply of an I/O call, in its slot: its buffered output stays in the
// slot's staging and goes out from there.
void build_reply(CallSlot &slot, const PendingCall &call, const QVK_USER_IO &io)
{
    uint32_t returned = io.OutputBytes ? io.OutputReturned : 0;
    if (returned > slot.stagingLength)
        returned = static_cast<uint32_t>(slot.stagingLength);
    ks::IoReply r{io.IoStatus.Status, returned, io.IoStatus.Information};
    ks::FrameHeader h{static_cast<uint32_t>(sizeof r + returned), call.type | ks::kReplyBit, call.id};
    slot.reply.assign(reinterpret_cast<const char *>(&h), sizeof h);
    slot.reply.append(reinterpret_cast<const char *>(&r), sizeof r);
    slot.replyData = returned;
}

// The request completed: the thread that completed it (the storage
// network's reply reader, as a rule) answers the caller itself, without
// waiting, rather than wake the serving thread first, or leaves the answer
// of a detached call to a sender while it has more replies to complete.
// An answer in a call area is passed on only to senders that look for work:
// waking one that sleeps costs about what the wake-up of the caller costs,
// and held to 8 processors reads at a deep queue went about a twentieth
// faster without (with processors to spare, a fifth slower).
void on_completed(PQVK_USER_IO io)
{
    auto *call = static_cast<PendingCall *>(io->Context);
    Connection &c = *call->connection;
    CallSlot &slot = *call->slot;
    build_reply(slot, *call, *io);
    call->answered = true;
    // Once answered the caller may start its next call at once.
    if (call->detached)
        c.doing.store(nullptr, std::memory_order_release);
    if (call->detached && (!call->shared || call->senders->look()) && qv::san::Client::replies_waiting())
        call->senders->post(slot);
    else
        send_answer(slot);
}

bool reply_status(int fd, const ks::FrameHeader &h, NTSTATUS status, const std::string &text = {})
{
    ks::StatusReply r{status, static_cast<uint32_t>(text.size())};
    return ks::send_frame(fd, h.type | ks::kReplyBit, h.id, &r, sizeof r, text.data(), text.size());
}

} // namespace

struct KernelServer::Impl {
    std::string path;
    StatusFn status;
    ShutdownFn shutdown;
    ServiceFn service; // set before start()
    ObjectsFn objects;
    ObjectsEndedFn objectsEnded;
    int listenFd = -1;
    std::thread acceptor;
    mutable std::mutex lock;
    std::list<std::unique_ptr<Connection>> connections;  // guarded by lock
    std::map<pid_t, std::shared_ptr<UserProcess>> users; // attached processes, guarded by lock
    bool stopping = false;                               // guarded by lock
    bool shutdownAsked = false;                          // guarded by lock
    uint64_t serials = 0;                                // guarded by lock
    std::unique_ptr<HangupWatcher> watcher;
    std::unique_ptr<AnswerSenders> senders;
    LookGate gate; // whether the kernel's threads look for work before they sleep
    std::vector<std::unique_ptr<ExpressLane>> lanes;     // set up by start(), before any connection
    std::vector<std::unique_ptr<ExpressLane>> areaLanes; // the same, for connections with call areas
    // Takes the parked connections back from an express thread held up in a
    // call, so that a driver that blocks in a read holds up its own caller
    // only; and, in the same rounds, switches the looks (gate).
    std::thread rescuer;
    std::mutex rescuerLock;
    std::condition_variable rescuerWake;
    bool rescuerStop = false;

    void accept_loop();
    void park(Connection &c);
    void express_loop(ExpressLane &lane);
    bool express_serve(Connection &c, bool woken);
    void hand_back(Connection &c);
    void rescue_loop();
    std::vector<ExpressLane *> all_lanes() const
    {
        std::vector<ExpressLane *> all;
        for (const auto *set : {&lanes, &areaLanes})
            for (const auto &lane : *set)
                all.push_back(lane.get());
        return all;
    }
    void serve(Connection &c);
    bool next_frame(Connection &c, qv::SocketReader &in, ks::FrameHeader &h, std::string &payload);
    bool take_area(Connection &c);
    bool next_area_frame(Connection &c, qv::SocketReader &in, ks::FrameHeader &h, std::string &payload);
    bool take_area_request(Connection &c, ks::FrameHeader &h, std::string &payload);
    bool watch_parked(Connection &c);
    bool list_parked(Connection &c);
    void area_lane_loop(ExpressLane &lane);
    bool area_express_serve(Connection &c);
    bool express_call(Connection &c, const ks::FrameHeader &h);
    void unlist(Connection &c);
    bool end_calls(Connection &c, bool cancel = false);
    bool introduce(Connection &c, const ks::FrameHeader &h, std::string_view payload);
    bool serve_control(Connection &c, const ks::FrameHeader &h);
    bool serve_call(Connection &c, const ks::FrameHeader &h, std::string_view payload);
    bool serve_io(Connection &c, const ks::FrameHeader &h, std::string_view payload);
    int32_t serve_pnp_node(Connection &c, uint32_t op, const std::u16string &name, PDEVICE_OBJECT pdo,
                           std::string &text);
    bool serve_pnp(Connection &c, const ks::FrameHeader &h, std::string_view payload);
    bool serve_trace(Connection &c, const ks::FrameHeader &h, std::string_view payload);
    void finish(Connection &c);

    // Marks the connection's thread as in the kernel doing `what` (a static
    // text) for the life of the object.
    class InKernel
    {
    public:
        InKernel(Connection &c, const char *what, ULONG code = 0) : c_(c)
        {
            c_.code.store(code, std::memory_order_relaxed);
            c_.since.store(coarse_now_ns(), std::memory_order_relaxed);
            c_.doing.store(what, std::memory_order_release);
        }
        ~InKernel()
        {
            if (!kept_)
                c_.doing.store(nullptr, std::memory_order_release);
        }
        InKernel(const InKernel &) = delete;
        InKernel &operator=(const InKernel &) = delete;
        // The call goes on detached: its completion clears the mark.
        void keep() { kept_ = true; }

    private:
        Connection &c_;
        bool kept_ = false;
    };
};

KernelServer::KernelServer(std::string socketPath, StatusFn status, ShutdownFn shutdown)
    : impl_(std::make_unique<Impl>())
{
    impl_->path = std::move(socketPath);
    impl_->status = std::move(status);
    impl_->shutdown = std::move(shutdown);
}

KernelServer::~KernelServer()
{
    stop();
}

bool KernelServer::start(std::string &error)
{
    Impl &m = *impl_;
    sockaddr_un addr;
    int dirfd;
    if (!ks::unix_address(m.path, addr, dirfd)) {
        error = "cannot name the socket " + m.path;
        return false;
    }
    // A socket left by a simhost that died is stale: the caller holds the
    // machine's lock, so no other simhost serves it.
    ::unlink(m.path.c_str());
    m.listenFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Any local user may connect; the kernel checks each device's access rule.
    mode_t old = ::umask(0);
    bool ok = m.listenFd >= 0 && ::bind(m.listenFd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 &&
              ::listen(m.listenFd, 128) == 0;
    int saved = errno;
    ::umask(old);
    if (dirfd >= 0)
        ::close(dirfd);
    if (!ok) {
        error = "cannot listen on " + m.path + ": " + std::strerror(saved);
        if (m.listenFd >= 0)
            ::close(m.listenFd);
        m.listenFd = -1;
        return false;
    }
    m.watcher = std::make_unique<HangupWatcher>();
    m.gate.update();
    m.senders = std::make_unique<AnswerSenders>(kAnswerSenders, m.gate);
    const unsigned laneCount = express_lanes();
    for (unsigned i = 0; i < laneCount; ++i) {
        auto lane = std::make_unique<ExpressLane>();
        lane->epoll = epoll_create1(EPOLL_CLOEXEC);
        lane->stop = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        epoll_event e{};
        e.events = EPOLLIN;
        e.data.ptr = nullptr;
        if (lane->epoll < 0 || lane->stop < 0 || epoll_ctl(lane->epoll, EPOLL_CTL_ADD, lane->stop, &e) != 0) {
            // Without it the connections are served by their own threads.
            for (int fd : {lane->epoll, lane->stop})
                if (fd >= 0)
                    ::close(fd);
            break;
        }
        ExpressLane &raw = *lane;
        m.lanes.push_back(std::move(lane));
        raw.thread = std::thread([&m, &raw] { m.express_loop(raw); });
    }
    // Lanes for connections with call areas, each with its bell; without
    // one the connections are served by their own threads.
    for (unsigned i = 0; i < laneCount; ++i) {
        auto lane = std::make_unique<ExpressLane>();
        lane->areas = true;
        if (!make_bell(*lane))
            break;
        ExpressLane &raw = *lane;
        m.areaLanes.push_back(std::move(lane));
        raw.thread = std::thread([&m, &raw] { m.area_lane_loop(raw); });
    }
    if (!m.lanes.empty() || !m.areaLanes.empty())
        m.rescuer = std::thread([&m] { m.rescue_loop(); });
    m.acceptor = std::thread([&m] { m.accept_loop(); });
    return true;
}

void KernelServer::stop()
{
    Impl &m = *impl_;
    {
        std::lock_guard<std::mutex> hold(m.lock);
        if (m.listenFd < 0 || m.stopping)
            return;
        m.stopping = true;
    }
    ::shutdown(m.listenFd, SHUT_RDWR);
    m.acceptor.join();
    ::close(m.listenFd);
    ::unlink(m.path.c_str());
    // Hang up on everyone: each main connection's end is its process's exit,
    // and pending calls are cancelled by the watcher seeing the hang-up.
    {
        std::lock_guard<std::mutex> hold(m.lock);
        for (auto &c : m.connections)
            if (c->fd >= 0 && !c->handedOff)
                ::shutdown(c->fd, SHUT_RDWR);
    }
    for (auto &c : m.connections)
        c->thread.join();
    // An express thread may still hold a connection's record in its look.
    if (m.rescuer.joinable()) {
        {
            std::lock_guard<std::mutex> hold(m.rescuerLock);
            m.rescuerStop = true;
        }
        m.rescuerWake.notify_all();
        m.rescuer.join();
    }
    for (auto &lane : m.lanes) {
        uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(lane->stop, &one, sizeof one);
        lane->thread.join();
    }
    for (auto &lane : m.areaLanes) {
        lane->stopping.store(true);
        lane->changed.fetch_add(1);
        ring_bell(lane->bellOwn);
        lane->thread.join();
    }
    m.areaLanes.clear();
    {
        std::lock_guard<std::mutex> hold(m.lock); // busy_threads() may be reading the list
        m.connections.clear();
    }
    for (auto &lane : m.lanes) {
        ::close(lane->epoll);
        ::close(lane->stop);
    }
    m.lanes.clear();
    m.senders.reset();
    m.watcher.reset();
}

void KernelServer::set_service_handler(ServiceFn service)
{
    impl_->service = std::move(service);
}

void KernelServer::set_objects(ObjectsFn frame, ObjectsEndedFn ended)
{
    impl_->objects = std::move(frame);
    impl_->objectsEnded = std::move(ended);
}

size_t KernelServer::processes() const
{
    std::lock_guard<std::mutex> hold(impl_->lock);
    return impl_->users.size();
}

std::string KernelServer::busy_threads() const
{
    const Impl &m = *impl_;
    const int64_t now = coarse_now_ns();
    std::string out;
    std::lock_guard<std::mutex> hold(m.lock);
    for (const auto &c : m.connections) {
        const char *doing = c->doing.load(std::memory_order_acquire);
        if (doing == nullptr)
            continue;
        const int64_t seconds = (now - c->since.load(std::memory_order_relaxed)) / 1000000000;
        char code[24] = "";
        if (ULONG value = c->code.load(std::memory_order_relaxed))
            std::snprintf(code, sizeof code, " 0x%08X", static_cast<unsigned>(value));
        char line[200];
        std::snprintf(line, sizeof line, "thread %d in %s%s for process %d for %lld s",
                      static_cast<int>(c->tid.load()), doing, code, static_cast<int>(c->peer.pid),
                      static_cast<long long>(seconds));
        out += out.empty() ? "" : "; ";
        out += line;
    }
    return out;
}

void KernelServer::Impl::accept_loop()
{
    for (;;) {
        int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            return;
        }
        std::lock_guard<std::mutex> hold(lock);
        if (stopping) {
            ::close(fd);
            return;
        }
        // Connections that have ended are reaped here, so a long-running
        // machine does not collect threads.
        for (auto it = connections.begin(); it != connections.end();) {
            if ((*it)->done && (!(*it)->rescued || (*it)->lane->look.load() > (*it)->rescuedLook)) {
                (*it)->thread.join();
                it = connections.erase(it);
            } else {
                ++it;
            }
        }
        auto c = std::make_unique<Connection>();
        c->fd = fd;
        c->serial = ++serials;
        if (!lanes.empty())
            c->lane = lanes[c->serial % lanes.size()].get();
        Connection *raw = c.get();
        connections.push_back(std::move(c));
        raw->thread = std::thread([this, raw] { serve(*raw); });
    }
}

void KernelServer::Impl::serve(Connection &c)
{
    c.tid = ::gettid();
    ks::FrameHeader h;
    std::string payload;
    c.in = std::make_unique<qv::SocketReader>(c.fd);
    qv::SocketReader &in = *c.in;
    socklen_t len = sizeof c.peer;
    if (::getsockopt(c.fd, SOL_SOCKET, SO_PEERCRED, &c.peer, &len) == 0 && ks::recv_frame(in, h, payload) &&
        h.type == ks::kHello && introduce(c, h, payload) && (!c.wantsArea || take_area(c))) {
        // A service control connection is the service control manager's
        // from now on; this thread lets its own descriptor go.
        if (c.kind == Kind::Service) {
            int fd = ::dup(c.fd);
            if (fd >= 0)
                service(fd, c.peer.pid, c.peer.uid);
        }
        while (c.kind != Kind::Service && next_frame(c, in, h, payload)) {
            bool more = c.kind == Kind::Control   ? serve_control(c, h)
                        : c.kind == Kind::Objects ? objects(c.serial, c.fd, c.peer, h.type, h.id, payload)
                                                  : serve_call(c, h, payload);
            if (!more)
                break;
        }
    }
    // A caller that hangs up cancels the call it leaves.
    end_calls(c, true);
    finish(c);
}

// The caller's next frame. While a detached call is in flight the caller has
// its answer, or is waiting for the rest of it: one wait covers its next
// frame (or its hang-up) and the completing thread's word that the rest is
// this thread's to write.
bool KernelServer::Impl::next_frame(Connection &c, qv::SocketReader &in, ks::FrameHeader &h,
                                    std::string &payload)
{
    if (c.area != nullptr)
        return next_area_frame(c, in, h, payload);
    bool parked = false;
    while ((c.slots[0].inFlight || c.slots[1].inFlight) && in.buffered() == 0) {
        if (!parked && c.kind == Kind::Call && c.lane != nullptr) {
            // Once the express thread gives the connection back, this
            // thread reads on itself until its next call.
            park(c);
            parked = true;
            if (c.expressFailed)
                return false;
            continue;
        }
        pollfd p[2] = {{c.fd, POLLIN, 0}, {c.wake, POLLIN, 0}};
        if (::poll(p, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (!(p[1].revents & POLLIN))
            break; // a frame or the hang-up: read below
        uint64_t count;
        [[maybe_unused]] ssize_t n = ::read(c.wake, &count, sizeof count);
        if (!end_calls(c))
            return false;
    }
    // The caller has its answer; its next frame is as a rule still to come.
    return in.wait() && ks::recv_frame(in, h, payload);
}

// Takes the call area that the caller's kShare frame brings: a sealed memory
// file of the area's size that cannot shrink, so that no access to it can
// fault. Anything else is refused, and the connection goes on without one.
bool KernelServer::Impl::take_area(Connection &c)
{
    // The caller sends the frame only once it has the hello's reply.
    if (c.in->buffered() != 0)
        return false;
    char frame[sizeof(ks::FrameHeader) + sizeof(ks::ShareRequest)];
    int passed = -1;
    if (!ks::recv_with_fd(c.fd, frame, sizeof frame, passed))
        return false;
    ks::FrameHeader h;
    ks::ShareRequest q;
    std::memcpy(&h, frame, sizeof h);
    std::memcpy(&q, frame + sizeof h, sizeof q);
    if (h.type != ks::kShare || h.length != sizeof q) {
        if (passed >= 0)
            ::close(passed);
        return false;
    }
    struct stat st {
    };
    int seals = passed < 0 ? -1 : ::fcntl(passed, F_GET_SEALS);
    if (passed >= 0 && ::fstat(passed, &st) == 0 && S_ISREG(st.st_mode) &&
        st.st_size == static_cast<off_t>(sizeof(ks::SharedCall)) && q.size == sizeof(ks::SharedCall) &&
        seals >= 0 && (seals & F_SEAL_SHRINK)) {
        void *at = ::mmap(nullptr, sizeof(ks::SharedCall), PROT_READ | PROT_WRITE, MAP_SHARED, passed, 0);
        if (at != MAP_FAILED)
            c.area = static_cast<ks::SharedCall *>(at);
    }
    if (passed >= 0)
        ::close(passed);
    if (c.area != nullptr) {
        c.areaServed = c.area->requestSeq.load(std::memory_order_acquire);
        c.socketSeen = c.area->socketSeq.load(std::memory_order_acquire);
        // It parks with a lane only when the caller rings the lane's bell,
        // and only a watched one, whose hang-up rings the bell too.
        ExpressLane *lane = areaLanes.empty() || !(q.flags & ks::kShareLaneBell)
                                ? nullptr
                                : areaLanes[c.serial % areaLanes.size()].get();
        const bool watched =
            watcher->watch_area(c.serial, c.fd, &c.area->doorbell, lane ? lane->bellOwn : -1, &c.hungUp);
        c.lane = watched ? lane : nullptr;
    }
    ks::StatusReply r{c.area != nullptr ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER, 0};
    char reply[sizeof(ks::FrameHeader) + sizeof r];
    ks::FrameHeader rh{sizeof r, h.type | ks::kReplyBit, h.id};
    std::memcpy(reply, &rh, sizeof rh);
    std::memcpy(reply + sizeof rh, &r, sizeof r);
    return c.area != nullptr && c.lane != nullptr
               ? ks::send_with_fd(c.fd, reply, sizeof reply, c.lane->bellGiven)
               : ks::send_all(c.fd, reply, sizeof reply);
}

// The next frame of a connection with a call area: the request in the area,
// or a frame the caller said it sends on the socket. The area's answers are
// whole when they are published, so nothing of a detached call is left to
// this thread.
bool KernelServer::Impl::next_area_frame(Connection &c, qv::SocketReader &in, ks::FrameHeader &h,
                                         std::string &payload)
{
    // How long this thread sleeps before it looks at the socket itself; the
    // watcher rings the doorbell at a hang-up, so this is only a fallback.
    constexpr int kLookMs = 1000;
    ks::SharedCall &area = *c.area;
    bool parked = false;
    for (;;) {
        const uint32_t rung = area.doorbell.load(std::memory_order_acquire);
        if (area.requestSeq.load(std::memory_order_acquire) != c.areaServed.load(std::memory_order_relaxed))
            return take_area_request(c, h, payload);
        const uint32_t socket = area.socketSeq.load(std::memory_order_acquire);
        if (socket != c.socketSeen.load(std::memory_order_relaxed) || in.buffered() != 0) {
            c.socketSeen.store(socket, std::memory_order_relaxed);
            break;
        }
        if (c.hungUp.load(std::memory_order_acquire))
            return false;
        // While a detached call is in flight the caller's next call is as a
        // rule a plain read or write again: the lane takes it, and gives the
        // connection back for anything else.
        if (!parked && c.lane != nullptr && (c.slots[0].inFlight || c.slots[1].inFlight)) {
            park(c);
            parked = true;
            if (c.expressFailed)
                return false;
            continue;
        }
        area.serverSleeping.fetch_add(1, std::memory_order_seq_cst);
        bool quiet = area.doorbell.load(std::memory_order_seq_cst) == rung;
        if (quiet)
            ks::futex_wait(area.doorbell, rung, kLookMs);
        area.serverSleeping.fetch_sub(1, std::memory_order_relaxed);
        if (quiet && area.doorbell.load(std::memory_order_acquire) == rung) {
            pollfd p{c.fd, POLLIN | POLLRDHUP, 0};
            if (::poll(&p, 1, 0) > 0)
                break;
        }
    }
    c.fromArea = false;
    return in.wait() && ks::recv_frame(in, h, payload);
}

// Takes the request waiting in the connection's call area. The caller may
// write on meanwhile: the frame is read once, into this thread's own buffer,
// and only the copy is used.
bool KernelServer::Impl::take_area_request(Connection &c, ks::FrameHeader &h, std::string &payload)
{
    ks::SharedCall &area = *c.area;
    c.areaServed.store(area.requestSeq.load(std::memory_order_acquire), std::memory_order_relaxed);
    const uint32_t length = area.requestLength.load(std::memory_order_relaxed);
    if (length < sizeof h || length > ks::kSharedRoom)
        return false;
    std::memcpy(&h, area.request, sizeof h);
    if (h.length != length - sizeof h)
        return false;
    payload.assign(reinterpret_cast<const char *>(area.request) + sizeof h, h.length);
    c.fromArea = true;
    return true;
}

// Takes the connection off its lane's list; under its `parkLock`.
void KernelServer::Impl::unlist(Connection &c)
{
    ExpressLane &lane = *c.lane;
    std::lock_guard<std::mutex> list(lane.parkedLock);
    auto it = std::find(lane.parked.begin(), lane.parked.end(), &c);
    if (it != lane.parked.end())
        lane.parked.erase(it);
    lane.changed.fetch_add(1, std::memory_order_release);
}

// Serves the plain read or write in the parked connection's area; false
// when the connection goes back to its serving thread (a request of another
// kind, a frame on the socket, the caller's hang-up).
bool KernelServer::Impl::area_express_serve(Connection &c)
{
    ks::SharedCall &area = *c.area;
    if (c.hungUp.load(std::memory_order_acquire) ||
        area.socketSeq.load(std::memory_order_acquire) != c.socketSeen.load(std::memory_order_relaxed))
        return false;
    if (area.requestSeq.load(std::memory_order_acquire) == c.areaServed.load(std::memory_order_relaxed))
        return true;
    // A plain read or write of at most kEarlyReplyLimit bytes.
    auto plain = [](const ks::FrameHeader &h, const void *payload, size_t length) {
        ks::ReadWriteRequest q;
        if (length < sizeof q)
            return false;
        std::memcpy(&q, payload, sizeof q);
        return (h.type == ks::kRead || h.type == ks::kWrite) && !(q.flags & ks::kIoOverlapped) &&
               q.length <= kEarlyReplyLimit;
    };
    ks::FrameHeader h;
    const uint32_t length = area.requestLength.load(std::memory_order_relaxed);
    if (length < sizeof h || length > ks::kSharedRoom)
        return false;
    std::memcpy(&h, area.request, sizeof h);
    if (!plain(h, area.request + sizeof h, length - sizeof h))
        return false;
    // The copy is what counts: a caller that wrote another request over the
    // one looked at is hung up on.
    if (!take_area_request(c, h, c.expressPayload) ||
        !plain(h, c.expressPayload.data(), c.expressPayload.size())) {
        c.expressFailed = true;
        return false;
    }
    return express_call(c, h);
}

// Serves the frame in `expressPayload` on the connection's lane, which is
// seen as held up while the call lasts; false (`expressFailed`) when the
// call ended the connection.
bool KernelServer::Impl::express_call(Connection &c, const ks::FrameHeader &h)
{
    ExpressLane &lane = *c.lane;
    pid_t tid = c.tid.exchange(lane.tid);
    lane.callSince.store(coarse_now_ns(), std::memory_order_relaxed);
    bool served = serve_io(c, h, c.expressPayload);
    lane.callSince.store(0, std::memory_order_relaxed);
    lane.heldUp.store(false, std::memory_order_release);
    c.tid.store(tid);
    if (!served)
        c.expressFailed = true;
    return served;
}

void KernelServer::Impl::area_lane_loop(ExpressLane &lane)
{
    lane.tid = ::gettid();
    pthread_setname_np(pthread_self(), "express");
    QvkUserSetWaitHook([] { qv::san::Client::send_held(); });
    std::vector<Connection *> mine, ready;
    for (;;) {
        // Records taken back during the last look may go from here on.
        lane.look.fetch_add(1);
        const uint32_t changed = lane.changed.load(std::memory_order_acquire);
        if (lane.stopping.load(std::memory_order_acquire))
            return;
        {
            std::lock_guard<std::mutex> list(lane.parkedLock);
            mine = lane.parked;
        }
        ready.clear();
        const std::chrono::microseconds spin = gate.look();
        const auto until = spin.count() > 0 ? std::chrono::steady_clock::now() + spin
                                            : std::chrono::steady_clock::time_point::min();
        for (;;) {
            for (Connection *c : mine)
                if (c->area_has_work())
                    ready.push_back(c);
            if (!ready.empty() || lane.changed.load(std::memory_order_acquire) != changed ||
                spin.count() == 0 || std::chrono::steady_clock::now() >= until)
                break;
        }
        if (ready.empty()) {
            // Each parked caller is told that this thread sleeps, and looked
            // at once more after: a call rung meanwhile is found either way,
            // and so is a change of the list (its byte comes after it). The
            // read takes the bytes of several rings at once; one that finds
            // bytes of rings whose calls were taken already only costs a
            // look.
            for (Connection *c : mine)
                c->area->laneSleeping.fetch_add(1, std::memory_order_seq_cst);
            bool any = lane.changed.load(std::memory_order_seq_cst) != changed;
            for (Connection *c : mine)
                any = any || c->area_has_work();
            char rung[64];
            if (!any && ::read(lane.bellRead, rung, sizeof rung) < 0 && errno != EINTR)
                return;
            for (Connection *c : mine)
                c->area->laneSleeping.fetch_sub(1, std::memory_order_relaxed);
            continue;
        }
        // The commands that the calls of one look send to the storage
        // network go out together.
        qv::san::Client::cork();
        for (Connection *c : ready) {
            int parked = kParked;
            if (!c->owner.compare_exchange_strong(parked, kExpress, std::memory_order_acq_rel))
                continue;
            if (area_express_serve(*c))
                c->owner.store(kParked, std::memory_order_release);
            else
                hand_back(*c);
        }
        qv::san::Client::uncork();
    }
}

// Waits for the detached calls in flight, if any, to end, oldest first, and
// writes what the socket did not take of their answers. False when such a
// write fails.
bool KernelServer::Impl::end_calls(Connection &c, bool cancel)
{
    bool ok = true;
    for (unsigned i = 0; i < 2; ++i) {
        CallSlot &slot = c.slots[(c.turn + i) % 2];
        if (!slot.inFlight)
            continue;
        if (cancel)
            QvkUserCancelIo(&slot.io);
        QvkUserEndIo(&slot.io);
        senders->wait_sent(slot);
        slot.inFlight = false;
        const PendingCall &call = slot.call;
        ok = ok && send_answer_rest(c.fd, slot, call.sent);
    }
    return ok;
}

// Leaves the connection to the express thread until it gives it back. The
// socket is watched edge-triggered: the express thread takes in everything
// the socket holds each time it is readable, so no frame waits for an edge
// that has passed.
void KernelServer::Impl::park(Connection &c)
{
    // Parking is done under `parkLock`, which the rescuer and hand_back()
    // take as well: a connection taken back is either parked whole (in the
    // set with both its descriptors, or on its lane's list: `inExpressSet`)
    // or not yet parked, never half-way.
    std::unique_lock<std::mutex> hold(c.parkLock);
    ExpressLane &lane = *c.lane;
    if (lane.heldUp.load(std::memory_order_acquire))
        return;
    // Parked before it is watched: an event that comes at once finds it so.
    c.owner.store(kParked, std::memory_order_release);
    if (!c.inExpressSet && !(lane.areas ? list_parked(c) : watch_parked(c)))
        return;
    c.handedBack.wait(hold, [&c] { return c.owner.load(std::memory_order_acquire) == kServing; });
}

// Puts the parked connection's socket and `wake` in its lane's epoll set;
// false when it stays with its serving thread after all.
bool KernelServer::Impl::watch_parked(Connection &c)
{
    ExpressLane &lane = *c.lane;
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.u64 = reinterpret_cast<uintptr_t>(&c) | 1; // its `wake`
    if (epoll_ctl(lane.epoll, EPOLL_CTL_ADD, c.wake, &e) != 0) {
        c.owner.store(kServing, std::memory_order_relaxed);
        return false;
    }
    e.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
    e.data.ptr = &c;
    if (epoll_ctl(lane.epoll, EPOLL_CTL_ADD, c.fd, &e) != 0) {
        epoll_ctl(lane.epoll, EPOLL_CTL_DEL, c.wake, nullptr);
        // Unless the express thread took it on `wake` already: then it
        // gives it back.
        int parked = kParked;
        return !c.owner.compare_exchange_strong(parked, kServing, std::memory_order_acq_rel);
    }
    c.inExpressSet = true;
    return true;
}

// Puts the parked area connection on its lane's list and tells the lane;
// false when the list is full and the connection stays with its serving
// thread.
bool KernelServer::Impl::list_parked(Connection &c)
{
    ExpressLane &lane = *c.lane;
    {
        // The lane looks at each parked one at every look: a few score at
        // most.
        std::lock_guard<std::mutex> list(lane.parkedLock);
        if (lane.parked.size() >= kParkedPerLane) {
            c.owner.store(kServing, std::memory_order_relaxed);
            return false;
        }
        lane.parked.push_back(&c);
    }
    c.inExpressSet = true;
    lane.changed.fetch_add(1, std::memory_order_seq_cst);
    ring_bell(lane.bellOwn);
    return true;
}

// Gives the connection back to its serving thread, out of the epoll set, so
// that no event of its sockets reaches the express thread while it is not
// parked.
void KernelServer::Impl::hand_back(Connection &c)
{
    // Under the lock: the serving thread may still be parking (the event
    // came as soon as the socket was watched), and its `inExpressSet` must
    // not outlast the removal. Notified under the lock as well: once it is
    // released the serving thread may end the connection and its record.
    std::lock_guard<std::mutex> hold(c.parkLock);
    if (c.lane->areas) {
        unlist(c);
    } else {
        epoll_ctl(c.lane->epoll, EPOLL_CTL_DEL, c.fd, nullptr);
        epoll_ctl(c.lane->epoll, EPOLL_CTL_DEL, c.wake, nullptr);
    }
    c.inExpressSet = false;
    c.owner.store(kServing, std::memory_order_release);
    c.handedBack.notify_one();
}

// Serves the plain reads and writes that the parked connection's caller has
// sent; false when the connection goes back to its serving thread (a frame
// of another kind, a frame not whole yet, the caller's hang-up, or the word
// that an answer was not taken whole, `woken`).
bool KernelServer::Impl::express_serve(Connection &c, bool woken)
{
    if (woken)
        return false;
    qv::SocketReader &in = *c.in;
    for (;;) {
        bool drained = false;
        if (!in.take_available(&drained))
            return false;
        while (in.buffered() >= sizeof(ks::FrameHeader)) {
            ks::FrameHeader h;
            std::memcpy(&h, in.peek(), sizeof h);
            if ((h.type != ks::kRead && h.type != ks::kWrite) || h.length < sizeof(ks::ReadWriteRequest) ||
                h.length > kEarlyReplyLimit + sizeof(ks::ReadWriteRequest) ||
                in.buffered() < sizeof h + h.length)
                return false;
            ks::ReadWriteRequest q;
            std::memcpy(&q, in.peek() + sizeof h, sizeof q);
            if ((q.flags & ks::kIoOverlapped) || q.length > kEarlyReplyLimit)
                return false;
            if (!ks::recv_frame(in, h, c.expressPayload) || !express_call(c, h))
                return false;
        }
        if (in.buffered() != 0)
            return false; // part of a header: the serving thread waits for the rest
        // Edge-triggered: what the socket still holds brings no new edge.
        if (drained)
            return true;
    }
}

void KernelServer::Impl::express_loop(ExpressLane &lane)
{
    lane.tid = ::gettid();
    pthread_setname_np(pthread_self(), "express");
    // A call may wait in the kernel for the reply to a command held back.
    QvkUserSetWaitHook([] { qv::san::Client::send_held(); });
    epoll_event events[64];
    for (;;) {
        // Records taken back during the last look may go from here on.
        lane.look.fetch_add(1);
        int n = 0;
        if (const std::chrono::microseconds spin = gate.look(); spin.count() > 0) {
            auto until = std::chrono::steady_clock::now() + spin;
            do
                n = epoll_wait(lane.epoll, events, 64, 0);
            while (n == 0 && std::chrono::steady_clock::now() < until);
        }
        if (n == 0)
            n = epoll_wait(lane.epoll, events, 64, -1);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        // The commands that the calls of one look send to the storage
        // network go out together.
        qv::san::Client::cork();
        struct Uncork {
            ~Uncork() { qv::san::Client::uncork(); }
        } uncork;
        for (int i = 0; i < n; ++i) {
            uintptr_t data = static_cast<uintptr_t>(events[i].data.u64);
            if (data == 0)
                return; // stop
            auto *c = reinterpret_cast<Connection *>(data & ~uintptr_t(1));
            // Another event of this batch may have given the connection
            // back already.
            bool seen = false;
            for (int j = 0; j < i && !seen; ++j)
                seen = (static_cast<uintptr_t>(events[j].data.u64) & ~uintptr_t(1)) == (data & ~uintptr_t(1));
            int parked = kParked;
            if (seen || !c->owner.compare_exchange_strong(parked, kExpress, std::memory_order_acq_rel))
                continue;
            // A caller that hangs up is the serving thread's to end.
            bool hungUp = (events[i].events & (EPOLLHUP | EPOLLERR | EPOLLRDHUP)) != 0;
            if (!hungUp && express_serve(*c, (data & 1) != 0))
                c->owner.store(kParked, std::memory_order_release);
            else
                hand_back(*c);
        }
    }
}

void KernelServer::Impl::rescue_loop()
{
    constexpr auto kHeldUp = std::chrono::milliseconds(500);
    std::unique_lock<std::mutex> hold(rescuerLock);
    while (!rescuerStop) {
        rescuerWake.wait_for(hold, kHeldUp / 2);
        // The same round decides whether the kernel's threads look for work.
        if (gate.update())
            qv::san::Client::set_reply_look(gate.look());
        for (ExpressLane *held : all_lanes()) {
            ExpressLane &lane = *held;
            int64_t since = lane.callSince.load(std::memory_order_relaxed);
            if (rescuerStop || since == 0 ||
                coarse_now_ns() - since <
                    std::chrono::duration_cast<std::chrono::nanoseconds>(kHeldUp).count())
                continue;
            // Until the call returns no connection parks with the lane; the
            // parked ones go back to their serving threads.
            lane.heldUp.store(true, std::memory_order_release);
            std::lock_guard<std::mutex> list(lock);
            for (auto &c : connections) {
                if (c->lane != &lane)
                    continue;
                std::lock_guard<std::mutex> parking(c->parkLock);
                int parked = kParked;
                if (!c->owner.compare_exchange_strong(parked, kServing, std::memory_order_acq_rel))
                    continue;
                c->rescued = true;
                c->rescuedLook = lane.look.load();
                if (lane.areas) {
                    unlist(*c);
                } else {
                    epoll_ctl(lane.epoll, EPOLL_CTL_DEL, c->fd, nullptr);
                    epoll_ctl(lane.epoll, EPOLL_CTL_DEL, c->wake, nullptr);
                }
                c->inExpressSet = false;
                c->handedBack.notify_one();
            }
        }
    }
}

bool KernelServer::Impl::introduce(Connection &c, const ks::FrameHeader &h, std::string_view payload)
{
    ks::HelloRequest hello;
    ks::HelloReply reply{STATUS_SUCCESS, static_cast<uint32_t>(getpid()), 0, 0};
    if (!ks::take(payload, hello) || hello.version != ks::kVersion) {
        reply.status = kStatusRevisionMismatch;
    } else if (hello.flags & qv::ksock::kHelloService) {
        c.kind = Kind::Service;
        if (!service)
            reply.status = STATUS_NOT_SUPPORTED;
    } else if (hello.flags & ks::kHelloControl) {
        c.kind = Kind::Control;
        // The machine belongs to root and to the user simhost runs as.
        if (c.peer.uid != 0 && c.peer.uid != ::geteuid())
            reply.status = STATUS_ACCESS_DENIED;
    } else if (hello.flags & qvcom::activator::kHelloObjects) {
        c.kind = Kind::Objects;
        if (!objects)
            reply.status = STATUS_NOT_SUPPORTED;
    } else if (hello.flags & ks::kHelloMain) {
        c.kind = Kind::Main;
        auto user = std::make_shared<UserProcess>();
        describe_process(c.peer.pid, c.peer.uid, *user);
        {
            // The pid is taken before the attach, which runs drivers'
            // notification routines and so is done without the lock.
            std::lock_guard<std::mutex> hold(lock);
            if (stopping)
                reply.status = STATUS_PROCESS_IS_TERMINATING;
            else if (users.count(c.peer.pid))
                reply.status = STATUS_OBJECT_NAME_COLLISION; // its previous process is still exiting
            else
                users[user->pid] = user;
        }
        if (NT_SUCCESS(reply.status)) {
            QVK_USER_PROCESS_INFO info{};
            info.ProcessId = static_cast<ULONG>(user->pid);
            info.ParentProcessId = static_cast<ULONG>(user->parent);
            info.UserId = user->uid;
            info.Is32Bit = (hello.flags & ks::kHello32Bit) != 0;
            info.ImageFileName = user->imageName.c_str();
            info.Memory = user_memory(*user);
            ks::HelloEvents events{};
            if (ks::take(payload, events))
                info.EventDirectory = events.directory;
            reply.status = QvkUserProcessAttach(&info, &user->process);
            if (NT_SUCCESS(reply.status)) {
                c.user = user;
                c.process = user->process;
            } else {
                std::lock_guard<std::mutex> hold(lock);
                users.erase(user->pid);
            }
        }
    } else {
        c.kind = Kind::Call;
        c.wantsArea = (hello.flags & ks::kHelloShared) != 0;
        std::lock_guard<std::mutex> hold(lock);
        auto it = users.find(c.peer.pid);
        PEPROCESS process =
            it == users.end() ? nullptr : QvkUserProcessLookup(static_cast<ULONG>(c.peer.pid));
        if (!process) {
            reply.status = STATUS_PROCESS_IS_TERMINATING;
        } else {
            c.user = it->second;
            c.process = process;
        }
    }
    // A call connection that offers a call area is asked for it.
    if (c.wantsArea && NT_SUCCESS(reply.status))
        reply.flags |= ks::kHelloShared;
    else
        c.wantsArea = false;
    bool sent = ks::send_frame(c.fd, h.type | ks::kReplyBit, h.id, &reply, sizeof reply);
    return sent && NT_SUCCESS(reply.status);
}

bool KernelServer::Impl::serve_control(Connection &c, const ks::FrameHeader &h)
{
    if (h.type == ks::kStatus) {
        std::string text;
        int32_t st = status ? status(text) : STATUS_SUCCESS;
        return reply_status(c.fd, h, st, text);
    }
    if (h.type != ks::kShutdown)
        return false;
    {
        std::lock_guard<std::mutex> hold(lock);
        if (shutdownAsked)
            return reply_status(c.fd, h, STATUS_DEVICE_BUSY, "a shutdown is already in progress\n");
        shutdownAsked = true;
        // The reply is sent when the shutdown is done; until then the
        // connection stays open and belongs to the reply.
        c.handedOff = true;
    }
    auto fd = std::make_shared<int>(::dup(c.fd));
    ks::FrameHeader request = h;
    shutdown([fd, request](int32_t st, const std::string &report) {
        if (*fd < 0)
            return;
        reply_status(*fd, request, st, report);
        ::close(*fd);
        *fd = -1;
    });
    return false;
}

bool KernelServer::Impl::serve_call(Connection &c, const ks::FrameHeader &h, std::string_view payload)
{
    switch (h.type) {
    case ks::kOpen: {
        ks::OpenRequest o;
        if (!ks::take(payload, o) || payload.size() != o.nameLength)
            return false;
        std::u16string name = qv::reg::to_utf16(payload);
        ks::OpenReply r{STATUS_SUCCESS, 0, 0};
        QVK_USER_HANDLE handle = 0;
        InKernel in(c, "CreateFile");
        r.status = QvkUserCreateFile(c.process, name.c_str(), o.desiredAccess, o.shareAccess, o.disposition,
                                     o.options, &handle);
        r.handle = NT_SUCCESS(r.status) ? handle : 0;
        return ks::send_frame(c.fd, h.type | ks::kReplyBit, h.id, &r, sizeof r);
    }
    case ks::kClose: {
        ks::CloseRequest q;
        if (!ks::take(payload, q))
            return false;
        NTSTATUS closed;
        {
            InKernel in(c, "CloseHandle");
            closed = QvkUserCloseHandle(c.process, q.handle);
        }
        return reply_status(c.fd, h, closed);
    }
    case ks::kIoctl:
    case ks::kRead:
    case ks::kWrite:
        return serve_io(c, h, payload);
    case ks::kPnp:
        return serve_pnp(c, h, payload);
    case ks::kTrace:
        return serve_trace(c, h, payload);
    case ks::kEvent: {
        ks::EventRequest q;
        if (!ks::take(payload, q))
            return false;
        NTSTATUS status;
        {
            InKernel in(c, "SetEvent");
            status = QvkUserEventOp(c.process, q.handle, q.op);
        }
        return reply_status(c.fd, h, status);
    }
    default:
        return false; // not a request of this protocol: hang up
    }
}

// The trace-session requests: starting and stopping a session and enabling
// a provider are for administrators only; anyone may ask whether one runs.
bool KernelServer::Impl::serve_trace(Connection &c, const ks::FrameHeader &h, std::string_view payload)
{
    constexpr int32_t kAccessDenied = 5, kInvalidParameter = 87;
    ks::TraceRequest q;
    if (!ks::take(payload, q) || payload.size() != size_t{q.nameLength} + q.fileLength + q.hostLength)
        return false;
    std::string name(payload.substr(0, q.nameLength));
    std::string file(payload.substr(q.nameLength, q.fileLength));
    std::string host(payload.substr(q.nameLength + q.fileLength, q.hostLength));
    ks::TraceReply r{0, 0, 0};
    char reported[1025] = "";
    GUID control;
    static_assert(sizeof control == sizeof q.control, "a GUID is 16 bytes");
    std::memcpy(&control, q.control, sizeof control);
    if (q.op != ks::kTraceQuery && c.peer.uid != 0) {
        r.status = kAccessDenied;
    } else if (q.op == ks::kTraceStart) {
        r.status =
            static_cast<int32_t>(QvkTraceStartSession(name.c_str(), file.c_str(), host.c_str(), &r.handle));
    } else if (q.op == ks::kTraceEnable) {
        r.status = static_cast<int32_t>(QvkTraceEnableProvider(
            q.handle, &control, q.flags & ~ks::kTraceDisable, q.level, !(q.flags & ks::kTraceDisable)));
    } else if (q.op == ks::kTraceQuery) {
        r.status =
            static_cast<int32_t>(QvkTraceQuerySession(q.handle, name.c_str(), reported, sizeof reported));
    } else if (q.op == ks::kTraceStop) {
        r.status =
            static_cast<int32_t>(QvkTraceStopSession(q.handle, name.c_str(), reported, sizeof reported));
    } else {
        r.status = kInvalidParameter;
    }
    r.fileLength = static_cast<uint32_t>(std::strlen(reported));
    std::string answer(reinterpret_cast<const char *>(&r), sizeof r);
    answer.append(reported, r.fileLength);
    return ks::send_frame(c.fd, h.type | ks::kReplyBit, h.id, answer.data(), answer.size());
}

// The configuration manager's requests: a node is located by its instance
// id; re-enumerating one asks its bus for its children again and is for
// administrators only. The status word carries the CONFIGRET.
bool KernelServer::Impl::serve_pnp(Connection &c, const ks::FrameHeader &h, std::string_view payload)
{
    constexpr int32_t kSuccess = 0x00, kNoSuchDevnode = 0x0D, kFailure = 0x13, kAccessDenied = 0x33;
    ks::PnpRequest q;
    if (!ks::take(payload, q) || payload.size() != q.nameLength)
        return false;
    std::u16string name = qv::reg::to_utf16(payload);
    PDEVICE_OBJECT pdo = nullptr;
    if (!name.empty() && q.op != ks::kPnpList) {
        pdo = QvkPnpFindDevice(name.c_str());
        if (!pdo)
            return reply_status(c.fd, h, kNoSuchDevnode);
    }
    int32_t result = kSuccess;
    std::string text;
    if (q.op == ks::kPnpReenumerate) {
        if (c.peer.uid != 0) {
            result = kAccessDenied;
        } else {
            InKernel in(c, "CM_Reenumerate_DevNode");
            // The node and every bus below it are asked for their children
            // again, so that a rescan reaches the storage adapters.
            QvkPnpReenumerateSubtree(pdo);
            if ((q.flags & ks::kPnpSynchronous) && !NT_SUCCESS(QvkPnpWaitIdle(120000)))
                result = kFailure;
        }
    } else if (q.op == ks::kPnpInfo) {
        QVK_PNP_NODE_INFO info;
        if (!NT_SUCCESS(QvkPnpNodeInfo(name.c_str(), &info))) {
            result = kNoSuchDevnode;
        } else {
            text = "state=" + std::to_string(info.State) + "\ndisabled=" + std::to_string(info.Disabled) +
                   "\nservice=" + std::to_string(info.HasService) +
                   "\ndevicestate=" + std::to_string(info.DeviceState) +
                   "\nparent=" + qv::reg::to_utf8(info.Parent) + "\n";
            for (const std::u16string &child : info.Children)
                text += "child=" + qv::reg::to_utf8(child) + "\n";
        }
    } else if (q.op == ks::kPnpWaitIdle) {
        InKernel in(c, "CMP_WaitNoPendingInstallEvents");
        // The PnP manager's work, the installs of the devices it left
        // without a driver, and what those installs started.
        result = NT_SUCCESS(QvkPnpWaitIdle(120000)) && wait_device_installs(std::chrono::seconds(120)) &&
                         NT_SUCCESS(QvkPnpWaitIdle(120000))
                     ? kSuccess
                     : kFailure;
    } else if (q.op == ks::kPnpDisable || q.op == ks::kPnpStart) {
        // The status word carries the kernel's status of these: a veto is
        // told by its cause.
        if (c.peer.uid != 0 || name.empty()) {
            result = c.peer.uid != 0 ? kAccessDenied : kFailure;
        } else {
            InKernel in(c, "device state change");
            NTSTATUS s =
                q.op == ks::kPnpDisable ? QvkPnpDisableDevice(name.c_str()) : QvkPnpStartDevice(name.c_str());
            text = "ntstatus=" + std::to_string(static_cast<uint32_t>(s)) + "\n";
            result = NT_SUCCESS(s) ? kSuccess : kFailure;
        }
    } else if (q.op == ks::kPnpList || q.op == ks::kPnpParent || q.op == ks::kPnpQueryRemove ||
               q.op == ks::kPnpPdoName) {
        result = serve_pnp_node(c, q.op, name, pdo, text);
    } else if (q.op != ks::kPnpLocate) {
        result = kFailure;
    }
    if (pdo)
        ObDereferenceObject(pdo);
    return reply_status(c.fd, h, result, text);
}

// The configuration manager's questions about nodes, and the removal of a
// subtree: each answer's text in *text, the CONFIGRET returned.
int32_t KernelServer::Impl::serve_pnp_node(Connection &c, uint32_t op, const std::u16string &name,
                                           PDEVICE_OBJECT pdo, std::string &text)
{
    constexpr int32_t kSuccess = 0x00, kNoSuchDevnode = 0x0D, kFailure = 0x13, kRemoveVetoed = 0x17,
                      kAccessDenied = 0x33;
    if (op == ks::kPnpList) {
        // The filter is a prefix of the instance ids, as an enumerator's
        // name is.
        auto fold = [](std::u16string s) {
            for (char16_t &ch : s)
                if (ch >= u'a' && ch <= u'z')
                    ch = static_cast<char16_t>(ch - u'a' + u'A');
            return s;
        };
        const std::u16string prefix = fold(name);
        for (const std::u16string &id : QvkPnpInstanceIds())
            if (fold(id).compare(0, prefix.size(), prefix) == 0)
                text += qv::reg::to_utf8(id) + "\n";
        return kSuccess;
    }
    if (!pdo)
        return kNoSuchDevnode;
    if (op == ks::kPnpParent) {
        std::u16string parent;
        if (!QvkPnpParentInstanceId(name.c_str(), &parent))
            return kNoSuchDevnode;
        text = qv::reg::to_utf8(parent);
        return kSuccess;
    }
    if (op == ks::kPnpPdoName) {
        // A node removed (or disabled) while its bus still reports it has
        // no stack: it is not present, as a phantom is not, and has no name
        // to tell.
        if (QvkPnpNodeState(name.c_str()) == QvkNodeRemoved)
            return kNoSuchDevnode;
        WCHAR buffer[260] = {};
        ULONG length = 0;
        NTSTATUS status;
        {
            InKernel in(c, "SetupDiGetDeviceRegistryProperty");
            status = IoGetDeviceProperty(pdo, DevicePropertyPhysicalDeviceObjectName, sizeof buffer, buffer,
                                         &length);
        }
        if (!NT_SUCCESS(status))
            return kFailure;
        text = qv::reg::to_utf8(std::u16string(reinterpret_cast<const char16_t *>(buffer)));
        return kSuccess;
    }
    if (c.peer.uid != 0)
        return kAccessDenied;
    QVK_PNP_VETO veto{0, {}};
    NTSTATUS status;
    {
        InKernel in(c, "CM_Query_And_Remove_SubTree");
        status = QvkPnpQueryRemoveDeviceVeto(name.c_str(), &veto);
    }
    if (NT_SUCCESS(status))
        return kSuccess;
    if (veto.Type == 0)
        return kFailure;
    text = std::to_string(veto.Type) + "\t" + qv::reg::to_utf8(veto.Name);
    return kRemoveVetoed;
}

bool KernelServer::Impl::serve_io(Connection &c, const ks::FrameHeader &h, std::string_view payload)
{
    // The slot's last call answered before its caller sent the one after,
    // so its end is as a rule past.
    CallSlot &slot = c.slots[c.turn];
    c.turn ^= 1;
    if (slot.inFlight) {
        QvkUserEndIo(&slot.io);
        senders->wait_sent(slot);
        slot.inFlight = false;
    }
    slot.io = QVK_USER_IO{};
    slot.call = PendingCall{&c,    &slot, watcher.get(), senders.get(), h.id, h.type, false, false, false,
                            false, 0,     c.fromArea,    c.areaServed};
    QVK_USER_IO &io = slot.io;
    PendingCall &call = slot.call;
    io.Context = &call;
    slot.stagingLength = 0;
    uint64_t handle = 0;
    ULONG code = 0;
    uint32_t flags = 0;
    if (h.type == ks::kIoctl) {
        ks::IoctlRequest q;
        if (!ks::take(payload, q))
            return false;
        const bool neither = (q.code & 3) == 3, buffered = (q.code & 3) == 0;
        // The input bytes travel with the request, except for METHOD_NEITHER.
        if (payload.size() != (neither ? 0u : q.inputLength))
            return false;
        handle = q.handle;
        code = q.code;
        flags = q.flags;
        io.InputAddress = q.inputAddress;
        io.InputBytes = neither || q.inputLength == 0 ? nullptr : payload.data();
        io.InputLength = q.inputLength;
        io.OutputAddress = q.outputAddress;
        io.OutputLength = q.outputLength;
        // Buffered output comes back in the reply; the other methods write
        // the caller's buffer in place.
        if (buffered && q.outputLength) {
            io.OutputBytes = slot.stage(q.outputLength);
        }
    } else {
        ks::ReadWriteRequest q;
        if (!ks::take(payload, q))
            return false;
        const bool write = h.type == ks::kWrite;
        if (payload.size() != (write ? q.length : 0u))
            return false;
        handle = q.handle;
        flags = q.flags;
        if (write) {
            io.InputAddress = q.bufferAddress;
            io.InputBytes = q.length ? payload.data() : nullptr;
            io.InputLength = q.length;
        } else {
            io.OutputAddress = q.bufferAddress;
            io.OutputLength = q.length;
            if (q.length)
                io.OutputBytes = slot.stage(q.length);
        }
        if (flags & ks::kIoHasOffset) {
            io.Flags |= QVK_USER_IO_HAS_OFFSET;
            io.ByteOffset.QuadPart = static_cast<LONGLONG>(q.byteOffset);
        }
    }
    if (flags & ks::kIo32Bit)
        io.Flags |= QVK_USER_IO_32BIT;
    call.overlapped = (flags & ks::kIoOverlapped) != 0;
    // The caller sends through its area only what the area can answer.
    if (call.shared && (call.overlapped || slot.stagingLength > ks::kSharedDataRoom))
        return false;
    // An overlapped call's reply must follow its pending notice, which this
    // thread sends; a large one is left to this thread too. A socket call of
    // a connection with a call area is this thread's as well: it waits on
    // the area, not on the socket.
    if (!call.overlapped && slot.stagingLength <= kEarlyReplyLimit && (c.area == nullptr || call.shared)) {
        io.Completed = on_completed;
        // Its cancel on a hang-up is this thread's, which waits on the socket
        // (or the watcher's, which rings the area's doorbell).
        if (c.area == nullptr && c.wake < 0)
            c.wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        call.detached = c.area != nullptr || c.wake >= 0;
    }
    if (call.detached)
        io.Flags |= QVK_USER_IO_DETACH;
    else
        io.Pended = on_pended;

    NTSTATUS status;
    {
        InKernel in(c,
                    h.type == ks::kIoctl  ? "DeviceIoControl"
                    : h.type == ks::kRead ? "ReadFile"
                                          : "WriteFile",
                    code);
        if (h.type == ks::kIoctl)
            status = QvkUserDeviceIoControl(c.process, handle, code, &io);
        else if (h.type == ks::kRead)
            status = QvkUserReadFile(c.process, handle, &io);
        else
            status = QvkUserWriteFile(c.process, handle, &io);
        if (call.detached && status == STATUS_PENDING) {
            slot.inFlight = true;
            in.keep();
            return true;
        }
    }
    if (call.watched)
        watcher->unwatch(c.serial);
    // Completed on another thread before the driver returned: its answer
    // may be with a sender.
    senders->wait_sent(slot);
    if (!call.answered) {
        io.IoStatus.Status = status;
        build_reply(slot, call, io);
    }
    return send_answer_rest(c.fd, slot, call.sent);
}

void KernelServer::Impl::finish(Connection &c)
{
    if (c.kind == Kind::Main && c.user) {
        // The process has exited: its requests are cancelled, its handles
        // closed and its exit notified before the pid can attach again.
        {
            InKernel in(c, "the exit of the process, waiting for its calls to end");
            QvkUserProcessExit(c.process);
        }
        std::lock_guard<std::mutex> hold(lock);
        users.erase(c.user->pid);
    } else if (c.kind == Kind::Call && c.process) {
        ObDereferenceObject(c.process);
    } else if (c.kind == Kind::Objects && objectsEnded) {
        objectsEnded(c.serial);
    }
    c.process = nullptr;
    c.user.reset();
    if (watcher)
        watcher->forget(c.serial);
    if (c.area != nullptr) {
        // A caller still waiting for an answer hears that none will come.
        c.area->closed.store(1, std::memory_order_seq_cst);
        ks::futex_wake(c.area->answerSeq);
        ::munmap(c.area, sizeof(ks::SharedCall));
        c.area = nullptr;
    }
    if (c.wake >= 0)
        ::close(c.wake);
    c.wake = -1;
    int fd;
    {
        // stop() shuts connections down under the lock; it must never see a
        // closed (and perhaps reused) descriptor.
        std::lock_guard<std::mutex> hold(lock);
        fd = c.fd;
        c.fd = -1;
    }
    ::close(fd);
    c.done = true;
}

} // namespace simhost
