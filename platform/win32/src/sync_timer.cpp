// Waitable timers. Each armed timer has a thread of its own that sleeps until
// the due time and then signals the timer under the dispatcher lock.
#include "handle_table.h"

#include "qvwin/errhandlingapi.h"
#include "qvwin/synchapi.h"
#include "qvwin/winerror.h"

#include <chrono>
#include <thread>

namespace qvwin
{
namespace
{

using Clock = std::chrono::steady_clock;

// 100 ns units between 1601-01-01 and 1970-01-01.
constexpr int64_t kEpochDelta = 116444736000000000LL;

// Pairs a signal state with one worker thread. arm() and cancel() change the schedule under lock_
// and wake the worker, which sets the state in fire(). signaled(), releases() and satisfy() take
// no lock themselves, so their callers must hold the dispatcher lock. The destructor joins the
// worker, which may be waiting for the dispatcher lock in fire(), so the last reference must not
// be dropped while that lock is held.
class Timer : public Waitable
{
public:
    explicit Timer(bool manual) : manual_(manual), worker_([this] { run(); }) {}
    ~Timer() override
    {
        {
            std::lock_guard<std::mutex> hold(lock_);
            quit_ = true;
        }
        changed_.notify_all();
        worker_.join();
    }
    bool signaled() const override { return state_; }
    uint64_t releases() const override { return releases_; }
    void satisfy() override
    {
        if (!manual_)
            state_ = false;
    }
    // Setting a timer resets it; it fires first at `due`.
    void arm(Clock::time_point due, LONG period)
    {
        {
            // Released again before lock_ is taken: holding both in this order would reverse that
            // of fire() and could deadlock.
            std::lock_guard<std::mutex> hold(dispatcher_lock());
            state_ = false;
        }
        {
            std::lock_guard<std::mutex> hold(lock_);
            armed_ = true;
            due_ = due;
            period_ = std::chrono::milliseconds(period);
            ++generation_;
        }
        changed_.notify_all();
    }
    void cancel()
    {
        {
            // The state is left alone, so a timer that has already fired stays signalled after it
            // is cancelled.
            std::lock_guard<std::mutex> hold(lock_);
            armed_ = false;
            ++generation_;
        }
        changed_.notify_all();
    }

private:
    void run()
    {
        std::unique_lock<std::mutex> hold(lock_);
        while (!quit_) {
            if (!armed_) {
                changed_.wait(hold);
                continue;
            }
            uint64_t generation = generation_;
            // True means the timer was armed again, cancelled or is being destroyed, so the loop
            // looks at the settings afresh; false means due_ was reached. The generation is
            // compared because armed_ stays true when an armed timer is armed again.
            if (changed_.wait_until(hold, due_, [&] { return quit_ || generation_ != generation; }))
                continue;
            fire();
            // The next due time counts from the last one, not from now, so lateness does not add
            // up: due at 100 ms with a period of 50, a wakeup at 103 is still followed by 150.
            if (period_.count() > 0)
                due_ += period_;
            else
                armed_ = false;
        }
    }
    // Lock order: the timer's lock, then the dispatcher lock.
    void fire()
    {
        std::lock_guard<std::mutex> hold(dispatcher_lock());
        state_ = true;
        if (manual_)
            ++releases_;
        dispatcher_changed().notify_all();
    }

    const bool manual_;
    bool state_ = false;    // guarded by the dispatcher lock
    uint64_t releases_ = 0; // guarded by the dispatcher lock
    std::mutex lock_;       // guards what follows
    std::condition_variable changed_;
    bool quit_ = false;
    bool armed_ = false;
    uint64_t generation_ = 0;
    Clock::time_point due_;
    std::chrono::milliseconds period_{0};
    std::thread worker_; // last: starts once the rest is built
};

} // namespace
} // namespace qvwin

using namespace qvwin;

extern "C" HANDLE CreateWaitableTimerA(LPSECURITY_ATTRIBUTES, BOOL manualReset, LPCSTR name)
{
    bool existed = false;
    std::shared_ptr<HandleObject> object;
    if (name)
        object = named_object(
            name, [&] { return std::make_shared<Timer>(manualReset); }, existed);
    else
        object = std::make_shared<Timer>(manualReset);
    // A name may already belong to an object of another type, which must not be handed out as a
    // timer.
    if (!std::dynamic_pointer_cast<Timer>(object)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    HANDLE handle = handle_insert(object);
    SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return handle;
}

extern "C" BOOL SetWaitableTimer(HANDLE handle, const LARGE_INTEGER *dueTime, LONG period,
                                 PTIMERAPCROUTINE completion, LPVOID, BOOL)
{
    auto timer = handle_lookup_as<Timer>(handle);
    if (!timer) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (!dueTime || period < 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (completion) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    Clock::time_point due;
    if (dueTime->QuadPart < 0) {
        // Negative means relative, in 100 ns units: -5000000 becomes 500000 microseconds, half a
        // second from now.
        due = Clock::now() + std::chrono::microseconds(-dueTime->QuadPart / 10);
    } else {
        // An absolute time is turned into a distance from the present wall clock and laid on the
        // steady clock, so later changes of the wall clock do not move the due time.
        auto now = std::chrono::system_clock::now();
        auto at = std::chrono::system_clock::time_point(
            std::chrono::microseconds((dueTime->QuadPart - kEpochDelta) / 10));
        due = Clock::now() + std::chrono::duration_cast<Clock::duration>(at - now);
    }
    timer->arm(due, period);
    return TRUE;
}

extern "C" BOOL CancelWaitableTimer(HANDLE handle)
{
    auto timer = handle_lookup_as<Timer>(handle);
    if (!timer) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    timer->cancel();
    return TRUE;
}
