// Waits for the next frame of many call connections at once, on a few
// threads rather than on a thread of each connection.
//
// A connection whose serving thread has nothing to do parks here; the pool's
// one waiting thread (the leader) takes its next event and runs the owner's
// handler on it, which as a rule serves the frame on the spot: a request
// that the driver pends costs the caller no wake-up of a thread of its own,
// and while the leader is busy, frames that arrive meanwhile cost no wake-up
// at all. A handler that blocks (a driver that waits in its dispatch) does
// not hold up the other connections for long: a watchman that looks every
// few milliseconds finds a leader stuck in one handler and makes another
// thread the leader; the stuck one joins the spare threads when it is done.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace simhost
{

class CallPool
{
public:
    enum Event : unsigned {
        kInput = 1, // the socket has bytes or has hung up
        kWake = 2,  // the connection's eventfd was written
    };
    // Runs on a pool thread for one event of an armed connection, which is
    // disarmed first: the handler owns the connection until it arms it
    // again or hands it to another thread.
    using Handler = void (*)(void *connection, unsigned event);

    explicit CallPool(Handler handler);
    ~CallPool(); // stops the threads; every connection must be forgotten
    CallPool(const CallPool &) = delete;
    CallPool &operator=(const CallPool &) = delete;

    // Watches connection `serial` (its socket `fd`, its eventfd `wake` or
    // -1) from now until forget(); it starts disarmed.
    bool add(uint64_t serial, int fd, int wake, void *connection);
    // Lets the connection's next event go to the handler. Called by whoever
    // owns the connection, which it no longer touches once this returns.
    void arm(uint64_t serial);
    // Stops watching; called by the connection's owner before its
    // descriptors are closed.
    void forget(uint64_t serial);

private:
    struct Worker {
        std::thread thread;
        // Steady-clock nanoseconds since which the worker runs a handler as
        // the leader; 0 while it is not.
        std::atomic<int64_t> servingSince{0};
    };
    struct Entry {
        void *connection = nullptr;
        int fd = -1;
        int wake = -1;
        bool armed = false;     // the next event is the handler's
        bool wakeArmed = false; // the eventfd's one-shot watch is set
    };

    void run(Worker *me);
    void lead(Worker *me, uint64_t term);
    void watch();
    void start_worker(); // with lock_ held

    Handler handler_;
    int epoll_ = -1;
    int stopFd_ = -1;
    std::mutex lock_;                // guards everything below
    std::condition_variable spare_;  // spare workers wait here for the leader's place
    std::condition_variable active_; // the watchman waits here while no call is served
    std::unordered_map<uint64_t, Entry> entries_;
    std::list<Worker> workers_;
    bool hasLeader_ = false;
    // Grows each time the leader's place is taken from a stuck leader.
    std::atomic<uint64_t> term_{0};
    std::atomic<uint64_t> served_{0}; // handlers run, for the watchman's idle count
    std::atomic<Worker *> leader_{nullptr};
    std::atomic<bool> watching_{false}; // the watchman looks at the leader
    size_t spares_ = 0;
    bool stopping_ = false;
    std::thread watchman_;
};

} // namespace simhost
