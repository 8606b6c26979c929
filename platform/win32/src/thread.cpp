// Threads of the process: each a std::thread whose handle is signalled when
// its routine returns.
#include "handle_table.h"

#include "qvwin/errhandlingapi.h"
#include "qvwin/processthreadsapi.h"
#include "qvwin/synchapi.h"
#include "qvwin/winerror.h"

#include <atomic>
#include <deque>
#include <thread>
#include <utility>

namespace qvwin
{
namespace
{

std::atomic<DWORD> nextThreadId{1};
thread_local DWORD currentThreadId = 0;

class Thread : public Waitable
{
public:
    bool signaled() const override { return done_; }
    // Called with the dispatcher lock held.
    DWORD exit_code() const { return done_ ? code_ : STILL_ACTIVE; }
    void finish(DWORD code)
    {
        std::lock_guard<std::mutex> hold(dispatcher_lock());
        code_ = code;
        done_ = true;
        apcs_.clear();
        dispatcher_changed().notify_all();
    }
    bool queue(PAPCFUNC routine, ULONG_PTR parameter)
    {
        std::lock_guard<std::mutex> hold(dispatcher_lock());
        if (done_)
            return false;
        apcs_.emplace_back(routine, parameter);
        // Wakes the thread's alertable wait, which asks apc_pending().
        dispatcher_changed().notify_all();
        return true;
    }
    // Called with the dispatcher lock held.
    bool has_apcs() const { return !apcs_.empty(); }
    std::deque<std::pair<PAPCFUNC, ULONG_PTR>> take_apcs()
    {
        std::lock_guard<std::mutex> hold(dispatcher_lock());
        return std::exchange(apcs_, {});
    }

private:
    bool done_ = false; // guarded by the dispatcher lock
    DWORD code_ = 0;
    // Routines queued to the thread, oldest first; guarded by the dispatcher lock.
    std::deque<std::pair<PAPCFUNC, ULONG_PTR>> apcs_;
};

// The object of the calling thread when CreateThread started it.
thread_local Thread *currentThread = nullptr;

} // namespace

bool apc_pending()
{
    return currentThread && currentThread->has_apcs();
}

void apc_run_pending()
{
    if (!currentThread)
        return;
    for (auto &[routine, parameter] : currentThread->take_apcs())
        routine(parameter);
}
} // namespace qvwin

using namespace qvwin;

extern "C" HANDLE CreateThread(LPSECURITY_ATTRIBUTES, SIZE_T, LPTHREAD_START_ROUTINE start, LPVOID parameter,
                               DWORD creationFlags, LPDWORD threadId)
{
    if (!start) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (creationFlags & CREATE_SUSPENDED) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    auto thread = std::make_shared<Thread>();
    DWORD id = nextThreadId++;
    // The routine's thread holds the object, so that its end is recorded
    // even when every handle was closed before.
    try {
        std::thread([thread, start, parameter, id] {
            currentThreadId = id;
            currentThread = thread.get();
            DWORD code = start(parameter);
            currentThread = nullptr;
            thread->finish(code);
        }).detach();
    } catch (const std::system_error &) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    if (threadId)
        *threadId = id;
    SetLastError(ERROR_SUCCESS);
    return handle_insert(thread);
}

extern "C" BOOL GetExitCodeThread(HANDLE handle, LPDWORD exitCode)
{
    auto thread = handle_lookup_as<Thread>(handle);
    if (!thread || !exitCode) {
        SetLastError(thread ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
        return FALSE;
    }
    std::lock_guard<std::mutex> hold(dispatcher_lock());
    *exitCode = thread->exit_code();
    return TRUE;
}

extern "C" DWORD GetCurrentThreadId(void)
{
    if (currentThreadId == 0)
        currentThreadId = nextThreadId++;
    return currentThreadId;
}

extern "C" DWORD QueueUserAPC(PAPCFUNC routine, HANDLE handle, ULONG_PTR parameter)
{
    auto thread = handle_lookup_as<Thread>(handle);
    if (!thread || !routine) {
        SetLastError(thread ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
        return 0;
    }
    if (!thread->queue(routine, parameter)) {
        SetLastError(ERROR_GEN_FAILURE);
        return 0;
    }
    return 1;
}

extern "C" LONG InterlockedIncrement(LONG volatile *addend)
{
    return __atomic_add_fetch(addend, 1, __ATOMIC_SEQ_CST);
}

extern "C" LONG InterlockedDecrement(LONG volatile *addend)
{
    return __atomic_sub_fetch(addend, 1, __ATOMIC_SEQ_CST);
}
