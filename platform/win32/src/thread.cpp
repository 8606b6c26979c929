// Threads of the process: each a std::thread whose handle is signalled when
// its routine returns.
#include "handle_table.h"

#include "qvwin/errhandlingapi.h"
#include "qvwin/processthreadsapi.h"
#include "qvwin/synchapi.h"
#include "qvwin/winerror.h"

#include <atomic>
#include <thread>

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
        dispatcher_changed().notify_all();
    }

private:
    bool done_ = false; // guarded by the dispatcher lock
    DWORD code_ = 0;
};

} // namespace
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
            thread->finish(start(parameter));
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
