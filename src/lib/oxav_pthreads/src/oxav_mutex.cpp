// The error-checking mutex (see oxav_mutex.h).
#include "oxav_pthreads/oxav_mutex.h"

#include "oxav_pthreads/oxav_exceptions.h"

namespace
{

// Wraps an error-checking POSIX mutex and keeps a record of its holder beside it. The constructor
// sets up the attributes and then the mutex, and reports a failure by throwing through the helper
// here. lock writes the record once it has the mutex, unlock clears it, and owned_by_caller
// compares it with the calling thread.
[[noreturn]] void raise(int error, int line)
{
    throw OxavErrnoException(error, OxavErrnoText(error), "liboxav_pthreads_mutex", "mutex ctor", line);
}

} // namespace

OxavMutex::OxavMutex()
{
    attrError_ = pthread_mutexattr_init(&attr_);
    if (attrError_ != 0)
        raise(attrError_, __LINE__);
    attrInitialised_ = true;
    attrError_ = pthread_mutexattr_settype(&attr_, PTHREAD_MUTEX_ERRORCHECK);
    if (attrError_ == 0) {
        mutexError_ = pthread_mutex_init(&mutex_, &attr_);
        if (mutexError_ == 0) {
            mutexInitialised_ = true;
            return;
        }
    }
    int error = attrError_ != 0 ? attrError_ : mutexError_;
    // No destructor runs for an object whose constructor throws, so the attributes are released
    // here.
    pthread_mutexattr_destroy(&attr_);
    attrInitialised_ = false;
    raise(error, __LINE__);
}

OxavMutex::~OxavMutex()
{
    if (attrInitialised_) {
        attrError_ = pthread_mutexattr_destroy(&attr_);
        if (attrError_ != 0)
            return;
        attrInitialised_ = false;
    }
    if (mutexInitialised_) {
        mutexError_ = pthread_mutex_destroy(&mutex_);
        mutexInitialised_ = mutexError_ != 0;
    }
}

int OxavMutex::lock()
{
    int rc = pthread_mutex_lock(&mutex_);
    // A refused lock, such as EDEADLK for the holder's second call, leaves the holder's record
    // untouched.
    if (rc == 0) {
        owner_ = pthread_self();
        owned_ = true;
    }
    return rc;
}

int OxavMutex::unlock()
{
    // The owner record is cleared while the lock is still held, so that no
    // new owner's record is overwritten.
    bool wasOwned = owned_;
    pthread_t owner = owner_;
    if (owned_ && pthread_equal(owner_, pthread_self()))
        owned_ = false;
    int rc = pthread_mutex_unlock(&mutex_);
    if (rc != 0) {
        owned_ = wasOwned;
        owner_ = owner;
    }
    return rc;
}

bool OxavMutex::owned_by_caller() const
{
    return owned_ && pthread_equal(owner_, pthread_self());
}
