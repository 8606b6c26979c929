// A condition with a sticky signal, for one waiting thread per condition
// (the agent's monitor and alert threads): a Signal given while nobody
// waits is kept, and the next TimedWait returns at once. The inner mutex
// also guards what the owner of the condition changes before it signals.
#pragma once

#include "oxav_pthreads/oxav_mutex.h"

#include <pthread.h>

class OxavCondVar
{
public:
    OxavCondVar();
    // Wakes any waiter until the condition can be destroyed (10 tries).
    ~OxavCondVar();
    OxavCondVar(const OxavCondVar &) = delete;
    OxavCondVar &operator=(const OxavCondVar &) = delete;

    // 0 when signalled, ETIMEDOUT when `milliseconds` passed first.
    int TimedWait(unsigned milliseconds);
    int Signal();
    OxavMutex &mutex() { return mutex_; }

private:
    OxavMutex mutex_;
    pthread_cond_t cond_;
    bool condInitialised_ = false;
    int condError_ = 0;
    int state_ = 0; // 0 idle, 2 a thread waits
    int waiting_ = 0;
    bool signalled_ = false;
};
