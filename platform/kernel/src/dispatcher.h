// The dispatcher database: one lock over every dispatcher object's state and
// wait list and every thread's wait state, as the real kernel's dispatcher
// lock. A waiting thread links one KWAIT_BLOCK per object on the objects' wait
// lists and sleeps on its own condition variable; whoever signals an object
// satisfies the waiters it can and wakes them.
#pragma once

#include <condition_variable>
#include <mutex>

#include "current.h"
#include "nt/ke.h"
#include "nt/ps.h"

namespace qvk
{
// Run before the thread waits in the kernel (QvkUserSetWaitHook).
extern thread_local void (*t_beforeWait)();
inline void before_wait()
{
    if (t_beforeWait)
        t_beforeWait();
}
} // namespace qvk

// Thread object layout (the executive's own; drivers only hold pointers).
// Everything below Header is guarded by the dispatcher lock unless noted.
struct _KTHREAD {
    DISPATCHER_HEADER Header; // ThreadObject; signalled once the thread has ended
    std::condition_variable WaitCv;
    bool Waiting = false;
    UCHAR WaitType = WaitAny;
    BOOLEAN Alertable = FALSE;
    KPROCESSOR_MODE WaitMode = KernelMode;
    ULONG WaitCount = 0;
    PKWAIT_BLOCK WaitBlocks = nullptr;
    NTSTATUS WaitStatus = STATUS_SUCCESS;
    BOOLEAN Alerted[2] = {FALSE, FALSE}; // pending alerts by mode
    KWAIT_BLOCK InternalWaitBlocks[THREAD_WAIT_OBJECTS + 1] = {};
    KPRIORITY Priority = 8;
    // Set at creation, read-only afterwards.
    ULONG_PTR ThreadId = 0;
    bool SystemThread = false;
    bool ServiceThread = false; // runs DPCs, timers or work items for the executive
    PKSTART_ROUTINE StartRoutine = nullptr;
    PVOID StartContext = nullptr;
    NTSTATUS ExitStatus = STATUS_PENDING;
};

struct _ETHREAD {
    KTHREAD Tcb;
};

namespace qvk
{

// Index of a processor mode in per-mode arrays; anything but UserMode counts
// as KernelMode.
inline int mode_index(KPROCESSOR_MODE Mode)
{
    return Mode == UserMode ? 1 : 0;
}

std::mutex &dispatcher_lock();

void init_dispatcher_header(DISPATCHER_HEADER *Header, UCHAR Type, LONG SignalState);
// Satisfies and wakes the waiters that the object's new state allows. Called
// with the dispatcher lock held, after the object's state changed.
void wake_waiters(DISPATCHER_HEADER *Header);

// Ends the thread's wait with Status: unlinks its wait blocks and wakes it.
// Called with the dispatcher lock held while the thread waits.
void end_wait(KTHREAD *Thread, NTSTATUS Status);

// Starts one of the executive's own service threads (no handle; it may not
// terminate itself). When Thread is not NULL it receives a
// referenced pointer to the thread object.
NTSTATUS start_service_thread(PKSTART_ROUTINE StartRoutine, PVOID StartContext, PETHREAD *Thread);

} // namespace qvk
