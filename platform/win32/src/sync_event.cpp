// Events and the waits on every waitable object of the process.
#include "handle_table.h"

#include "qvwin/errhandlingapi.h"
#include "qvwin/synchapi.h"
#include "qvwin/winerror.h"

#include <chrono>
#include <vector>

namespace qvwin
{
namespace
{

class Event : public Waitable
{
public:
    Event(bool manual, bool state) : manual_(manual), state_(state) {}
    bool signaled() const override { return state_; }
    void satisfy() override
    {
        if (!manual_)
            state_ = false;
    }
    void set(bool state)
    {
        std::lock_guard<std::mutex> hold(dispatcher_lock());
        state_ = state;
        if (state)
            dispatcher_changed().notify_all();
    }

private:
    const bool manual_;
    bool state_; // guarded by the dispatcher lock
};

HANDLE create_event(bool manual, bool initial, bool named)
{
    if (named) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    SetLastError(ERROR_SUCCESS);
    return handle_insert(std::make_shared<Event>(manual, initial));
}

BOOL set_event(HANDLE handle, bool state)
{
    auto event = handle_lookup_as<Event>(handle);
    if (!event) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    event->set(state);
    return TRUE;
}

// Waits for any or all of the objects; all objects are held alive for the
// wait's duration.
DWORD wait(const std::vector<std::shared_ptr<Waitable>> &objects, bool all, DWORD milliseconds)
{
    using clock = std::chrono::steady_clock;
    const bool forever = milliseconds == INFINITE;
    const clock::time_point deadline = clock::now() + std::chrono::milliseconds(forever ? 0 : milliseconds);
    std::unique_lock<std::mutex> hold(dispatcher_lock());
    // Takes the objects when the wait is satisfied; WAIT_TIMEOUT when not.
    auto take = [&]() -> DWORD {
        if (all) {
            for (const auto &o : objects)
                if (!o->signaled())
                    return WAIT_TIMEOUT;
            for (const auto &o : objects)
                o->satisfy();
            return WAIT_OBJECT_0;
        }
        for (size_t i = 0; i < objects.size(); ++i) {
            if (objects[i]->signaled()) {
                objects[i]->satisfy();
                return WAIT_OBJECT_0 + static_cast<DWORD>(i);
            }
        }
        return WAIT_TIMEOUT;
    };
    for (;;) {
        DWORD result = take();
        if (result != WAIT_TIMEOUT)
            return result;
        if (forever)
            dispatcher_changed().wait(hold);
        else if (dispatcher_changed().wait_until(hold, deadline) == std::cv_status::timeout)
            return take();
    }
}

} // namespace
} // namespace qvwin

using namespace qvwin;

extern "C" HANDLE CreateEventA(LPSECURITY_ATTRIBUTES, BOOL manualReset, BOOL initialState, LPCSTR name)
{
    return create_event(manualReset, initialState, name != nullptr);
}

extern "C" HANDLE CreateEventW(LPSECURITY_ATTRIBUTES, BOOL manualReset, BOOL initialState, LPCWSTR name)
{
    return create_event(manualReset, initialState, name != nullptr);
}

extern "C" BOOL SetEvent(HANDLE event)
{
    return set_event(event, true);
}

extern "C" BOOL ResetEvent(HANDLE event)
{
    return set_event(event, false);
}

extern "C" DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds)
{
    return WaitForMultipleObjects(1, &handle, FALSE, milliseconds);
}

extern "C" DWORD WaitForMultipleObjects(DWORD count, const HANDLE *handles, BOOL waitAll, DWORD milliseconds)
{
    if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || !handles) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    std::vector<std::shared_ptr<Waitable>> objects;
    objects.reserve(count);
    for (DWORD i = 0; i < count; ++i) {
        auto o = handle_lookup_as<Waitable>(handles[i]);
        if (!o) {
            SetLastError(ERROR_INVALID_HANDLE);
            return WAIT_FAILED;
        }
        // Waiting for all of a set that names one object twice is refused,
        // as the system refuses it: an auto-reset object cannot be taken twice.
        if (waitAll) {
            for (const auto &seen : objects) {
                if (seen == o) {
                    SetLastError(ERROR_INVALID_PARAMETER);
                    return WAIT_FAILED;
                }
            }
        }
        objects.push_back(std::move(o));
    }
    return wait(objects, waitAll, milliseconds);
}
