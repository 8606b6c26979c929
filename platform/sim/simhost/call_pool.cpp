#include "call_pool.h"

#include <chrono>
#include <climits>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace simhost
{

namespace
{

// The watchman looks this often while calls are served, and a leader found
// in the same handler for this long has its place taken.
constexpr auto kLook = std::chrono::milliseconds(5);
constexpr int64_t kStuckNs = 5'000'000;
// After this many looks without a call served the watchman sleeps until the
// next call, so that an idle machine has no timer ticking.
constexpr int kIdleLooks = 20;
constexpr int64_t kSpinNs = 30000;

constexpr uint32_t kInputEvents = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
constexpr uint32_t kWakeEvents = EPOLLIN | EPOLLONESHOT;

int64_t now_ns()
{
    return std::chrono::steady_clock::now().time_since_epoch().count();
}

// An event's tag: the connection's serial and which of its descriptors;
// serials start at 1, so 0 is the pool's own stop descriptor.
uint64_t tag(uint64_t serial, bool wake)
{
    return serial << 1 | (wake ? 1 : 0);
}

} // namespace

CallPool::CallPool(Handler handler) : handler_(handler)
{
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    stopFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event e{};
    e.events = EPOLLIN; // level-triggered: every leader sees the stop
    e.data.u64 = 0;
    epoll_ctl(epoll_, EPOLL_CTL_ADD, stopFd_, &e);
    std::lock_guard<std::mutex> hold(lock_);
    start_worker();
    watchman_ = std::thread([this] { watch(); });
}

CallPool::~CallPool()
{
    {
        std::lock_guard<std::mutex> hold(lock_);
        stopping_ = true;
        spare_.notify_all();
        active_.notify_all();
    }
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(stopFd_, &one, sizeof one);
    watchman_.join();
    for (Worker &w : workers_)
        w.thread.join();
    ::close(stopFd_);
    ::close(epoll_);
}

bool CallPool::add(uint64_t serial, int fd, int wake, void *connection)
{
    std::lock_guard<std::mutex> hold(lock_);
    Entry &entry = entries_[serial];
    entry = Entry{connection, fd, wake, false, false};
    // Both watches start set; an event of a disarmed connection is dropped,
    // and arm() sets the watches again.
    epoll_event e{};
    e.events = kInputEvents;
    e.data.u64 = tag(serial, false);
    if (epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &e) != 0) {
        entries_.erase(serial);
        return false;
    }
    if (wake >= 0) {
        e.events = kWakeEvents;
        e.data.u64 = tag(serial, true);
        entry.wakeArmed = epoll_ctl(epoll_, EPOLL_CTL_ADD, wake, &e) == 0;
        if (!entry.wakeArmed) {
            epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
            entries_.erase(serial);
            return false;
        }
    }
    return true;
}

void CallPool::arm(uint64_t serial)
{
    // Under the lock, so that a watch is never set on a descriptor that the
    // connection's owner has forgotten (and closed, and the number reused).
    std::lock_guard<std::mutex> hold(lock_);
    auto it = entries_.find(serial);
    if (it == entries_.end())
        return;
    Entry &entry = it->second;
    entry.armed = true;
    // Setting a one-shot watch again looks at the descriptor's state: input
    // that came meanwhile is reported at once.
    epoll_event e{};
    e.events = kInputEvents;
    e.data.u64 = tag(serial, false);
    epoll_ctl(epoll_, EPOLL_CTL_MOD, entry.fd, &e);
    if (entry.wake >= 0 && !entry.wakeArmed) {
        e.events = kWakeEvents;
        e.data.u64 = tag(serial, true);
        entry.wakeArmed = epoll_ctl(epoll_, EPOLL_CTL_MOD, entry.wake, &e) == 0;
    }
}

void CallPool::forget(uint64_t serial)
{
    std::lock_guard<std::mutex> hold(lock_);
    auto it = entries_.find(serial);
    if (it == entries_.end())
        return;
    epoll_ctl(epoll_, EPOLL_CTL_DEL, it->second.fd, nullptr);
    if (it->second.wake >= 0)
        epoll_ctl(epoll_, EPOLL_CTL_DEL, it->second.wake, nullptr);
    entries_.erase(it);
}

void CallPool::start_worker()
{
    Worker &w = workers_.emplace_back();
    w.thread = std::thread([this, &w] { run(&w); });
}

void CallPool::run(Worker *me)
{
    std::unique_lock<std::mutex> hold(lock_);
    for (;;) {
        ++spares_;
        spare_.wait(hold, [&] { return stopping_ || !hasLeader_; });
        --spares_;
        if (stopping_)
            return;
        hasLeader_ = true;
        leader_.store(me, std::memory_order_release);
        uint64_t term = term_.load(std::memory_order_relaxed);
        hold.unlock();
        lead(me, term);
        hold.lock();
    }
}

// Waits for events and runs their handlers, one event at a time (so that a
// leader whose place is taken holds no event another thread should see),
// until the pool stops or the watchman has taken the place. An event taken
// is always handled: for a moment after its place was taken a leader may
// still wait beside the new one.
void CallPool::lead(Worker *me, uint64_t term)
{
    // While calls come closer together than kSpinNs (a queue of them from
    // several callers), the next one is looked for without sleeping for as
    // long: the leader then seldom waits to be woken. One caller's calls,
    // each after the answer of the one before, come farther apart.
    int64_t lastEvent = 0, gap = INT64_MAX;
    while (term_.load(std::memory_order_relaxed) == term) {
        epoll_event e;
        bool spin = gap < kSpinNs && now_ns() - lastEvent < kSpinNs;
        if (epoll_wait(epoll_, &e, 1, spin ? 0 : -1) != 1) {
            // A loaded machine's other threads (the completions' among
            // them) go first.
            if (spin)
                sched_yield();
            continue;
        }
        int64_t at = now_ns();
        gap = at - lastEvent;
        lastEvent = at;
        if (e.data.u64 == 0)
            return; // stopping
        uint64_t serial = e.data.u64 >> 1;
        bool wake = (e.data.u64 & 1) != 0;
        void *connection = nullptr;
        {
            std::lock_guard<std::mutex> hold(lock_);
            auto it = entries_.find(serial);
            if (it != entries_.end()) {
                if (wake)
                    it->second.wakeArmed = false;
                if (it->second.armed) {
                    it->second.armed = false;
                    connection = it->second.connection;
                }
            }
            if (connection && !watching_) {
                watching_ = true;
                active_.notify_one();
            }
        }
        if (!connection)
            continue;
        me->servingSince.store(now_ns(), std::memory_order_relaxed);
        served_.fetch_add(1, std::memory_order_relaxed);
        handler_(connection, wake ? kWake : kInput);
        me->servingSince.store(0, std::memory_order_relaxed);
    }
}

void CallPool::watch()
{
    std::unique_lock<std::mutex> hold(lock_);
    int idle = 0;
    uint64_t seen = 0;
    while (!stopping_) {
        if (!watching_) {
            active_.wait(hold, [&] { return stopping_ || watching_; });
            idle = 0;
            continue;
        }
        active_.wait_for(hold, kLook);
        if (stopping_)
            break;
        Worker *w = leader_.load(std::memory_order_acquire);
        int64_t since = w ? w->servingSince.load(std::memory_order_relaxed) : 0;
        if (since != 0 && now_ns() - since >= kStuckNs) {
            // The leader is stuck in a handler: another thread leads, and
            // the stuck one becomes a spare when its handler returns.
            ++term_;
            hasLeader_ = false;
            leader_.store(nullptr, std::memory_order_release);
            if (spares_ == 0)
                start_worker();
            else
                spare_.notify_one();
            idle = 0;
            continue;
        }
        uint64_t served = served_.load(std::memory_order_relaxed);
        if (served != seen) {
            seen = served;
            idle = 0;
        } else if (++idle >= kIdleLooks) {
            watching_ = false;
        }
    }
}

} // namespace simhost
