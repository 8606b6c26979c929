// An error-checking POSIX mutex: a second lock by its owner or an unlock by
// another thread is refused with EDEADLK or EPERM instead of hanging. The
// constructor throws OxavErrnoException; lock and unlock return the POSIX
// status.
#pragma once

#include <pthread.h>

class OxavMutex
{
public:
    OxavMutex();
    ~OxavMutex();
    OxavMutex(const OxavMutex &) = delete;
    OxavMutex &operator=(const OxavMutex &) = delete;

    int lock();
    int unlock();
    pthread_mutex_t *native() { return &mutex_; }
    // The thread that holds the lock, when one does.
    bool owned_by_caller() const;

private:
    pthread_mutex_t mutex_;
    pthread_mutexattr_t attr_;
    bool mutexInitialised_ = false;
    bool attrInitialised_ = false;
    int mutexError_ = 0;
    int attrError_ = 0;
    pthread_t owner_{};
    bool owned_ = false;
};

// Holds an OxavMutex for a scope.
class OxavMutexLock
{
public:
    explicit OxavMutexLock(OxavMutex &mutex) : mutex_(mutex) { mutex_.lock(); }
    ~OxavMutexLock() { mutex_.unlock(); }
    OxavMutexLock(const OxavMutexLock &) = delete;
    OxavMutexLock &operator=(const OxavMutexLock &) = delete;

private:
    OxavMutex &mutex_;
};
