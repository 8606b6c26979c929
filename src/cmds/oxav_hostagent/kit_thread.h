// The thread facility of the agent's own threads (monitor, alert, socket):
// a POSIX thread started by Start that runs one body operation, a finished
// flag the body's end sets, a bounded wait for that flag and a join.
#pragma once

#include "oxav_pthreads/oxav_mutex.h"

#include <pthread.h>

#include <chrono>
#include <thread>

// A thread's stop flag (set by its owner) and its ended flag (set by the
// thread), both under one lock of their own.
class AgentStopFlags
{
public:
    void RequestStop() { set(stop_); }
    bool StopRequested() { return get(stop_); }
    void SetEnded() { set(ended_); }
    bool Ended() { return get(ended_); }

private:
    void set(bool &flag)
    {
        OxavMutexLock hold(mutex_);
        flag = true;
    }
    bool get(const bool &flag)
    {
        OxavMutexLock hold(mutex_);
        return flag;
    }
    bool stop_ = false;
    bool ended_ = false;
    OxavMutex mutex_;
};

class AgentKitThread
{
public:
    AgentKitThread() = default;
    // Joins a thread that was started and not yet joined. A derived class
    // joins in its own destructor, before its members go.
    virtual ~AgentKitThread();
    AgentKitThread(const AgentKitThread &) = delete;
    AgentKitThread &operator=(const AgentKitThread &) = delete;

    // Starts the thread on Run: false when it cannot be created.
    bool Start();
    // Waits for the body to return; a thread never started is joined at once.
    void Join();

protected:
    // The body; it runs once on the thread.
    virtual void Run() = 0;

private:
    static void *entry(void *self);
    pthread_t thread_{};
    bool started_ = false;
};

// How long the agent waits for one of its threads to stop before it
// reports it with 16036 and joins it all the same: 60 s (tests set less).
extern int AgentThreadStopSeconds;

// Polls `finished` (which reads a flag under its owner's lock) for up to
// `seconds`: true as soon as it holds. Short slices keep a prompt stop
// prompt; the bound is the same.
template <typename Finished> bool AgentAwaitFlag(Finished finished, int seconds)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    for (;;) {
        if (finished())
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// Inside a catch block of a thread body: reports the exception being
// handled with `source` and `line`. Memory exhaustion gives 16009 and false
// (the body ends without more ado); anything else 16024 with its place, then
// 16035, and true: the body marks itself ended and signals the agent's
// clean-up.
bool AgentReportThreadException(const char *source, int line);
