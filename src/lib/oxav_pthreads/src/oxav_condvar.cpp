// The condition with a sticky signal (see oxav_condvar.h).
#include "oxav_pthreads/oxav_condvar.h"

#include "oxav_pthreads/oxav_exceptions.h"

#include <errno.h>
#include <time.h>

// Gives threads a timed wait whose signal is kept until a waiter takes it. Signal sets a flag
// under the mutex and TimedWait tests that flag before it sleeps, so a signal sent first makes the
// next wait return 0 at once. The destructor uses the same flag and the count of waiters to wake
// whoever still waits.
OxavCondVar::OxavCondVar()
{
    condError_ = pthread_cond_init(&cond_, nullptr);
    if (condError_ != 0)
        throw OxavErrnoException(condError_, OxavErrnoText(condError_), "liboxav_pthreads_condvar",
                                 "condvar ctor", __LINE__);
    condInitialised_ = true;
}

OxavCondVar::~OxavCondVar()
{
    if (!condInitialised_)
        return;
    for (int attempt = 0; attempt < 10; ++attempt) {
        condError_ = pthread_cond_destroy(&cond_);
        if (condError_ != EBUSY)
            break;
        mutex_.lock();
        if (waiting_ > 0 && !signalled_)
            pthread_cond_broadcast(&cond_);
        signalled_ = true;
        mutex_.unlock();
    }
    condInitialised_ = condError_ != 0;
}

int OxavCondVar::TimedWait(unsigned milliseconds)
{
    // The deadline is on the system clock, as the condition's default
    // attributes measure it.
    struct timespec deadline;
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += milliseconds / 1000;
    deadline.tv_nsec += static_cast<long>(milliseconds % 1000) * 1000000L;
    // Carries into the seconds: 0.7 s plus 1500 ms gives 1200000000 ns, so one more second and
    // 200000000 ns. A field of 1000000000 or more is refused with EINVAL.
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    mutex_.lock();
    ++waiting_;
    state_ = 2;
    int rc = 0;
    while (!signalled_) {
        rc = pthread_cond_timedwait(&cond_, mutex_.native(), &deadline);
        if (rc == ETIMEDOUT)
            break;
    }
    state_ = 0;
    --waiting_;
    // The last waiter to leave without a timeout resets the flag; those before it must still find
    // it set.
    if (rc != ETIMEDOUT && waiting_ == 0)
        signalled_ = false;
    mutex_.unlock();
    return rc;
}

int OxavCondVar::Signal()
{
    mutex_.lock();
    int rc = 0;
    if (waiting_ > 0 && !signalled_)
        rc = pthread_cond_signal(&cond_);
    signalled_ = true;
    mutex_.unlock();
    return rc;
}
