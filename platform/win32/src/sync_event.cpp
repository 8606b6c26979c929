// Events and the waits on every waitable object of the process.
//
// Each event also takes a slot of the process's event directory, which the
// kernel reads when a driver references the event's handle: from then on
// (the slot marked mirrored) every change of the event is reported to the
// kernel, whose mirror of it the driver waits on.
#include "device_ksock.h"
#include "event_directory.h"
#include "handle_table.h"
#include "named_presence.h"

#include "qvwin/errhandlingapi.h"
#include "qvwin/synchapi.h"
#include "qvwin/winerror.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace qvwin
{
namespace
{

namespace ks = qv::ksock;

// The directory lives as long as the process; slots are taken and given
// back under this lock, while the kernel reads them without it (each field
// is written whole).
ks::EventDirectory directory = {ks::kEventDirectoryMagic, ks::kEventSlots, {}};
std::mutex directoryLock;

std::atomic_ref<uint64_t> slot_handle(int slot)
{
    return std::atomic_ref<uint64_t>(directory.slot[slot].handle);
}
std::atomic_ref<uint32_t> slot_state(int slot)
{
    return std::atomic_ref<uint32_t>(directory.slot[slot].state);
}
std::atomic_ref<uint32_t> slot_mirrored(int slot)
{
    return std::atomic_ref<uint32_t>(directory.slot[slot].mirrored);
}

// A free slot, or -1 when all are taken (such an event stays the process's
// own: a driver cannot find it).
int take_slot(uint32_t state)
{
    std::lock_guard<std::mutex> hold(directoryLock);
    for (int i = 0; i < int(ks::kEventSlots); ++i) {
        if (slot_handle(i).load() == 0) {
            slot_mirrored(i).store(0);
            slot_state(i).store(state);
            // Reserved until the handle is known.
            slot_handle(i).store(~uint64_t(0));
            return i;
        }
    }
    return -1;
}

// Tells the kernel about a change of a mirrored event; the answer does not
// matter (a kernel that has let the mirror go says so).
void report(uint64_t handle, uint32_t op)
{
    ks::EventRequest request{handle, op, 0};
    KsockReply reply;
    DWORD error = 0;
    ksock_call(ks::kEvent, &request, sizeof request, nullptr, 0, reply, error);
}

class Event : public Waitable
{
public:
    Event(bool manual, bool state)
        : manual_(manual), state_(state),
          slot_(take_slot((manual ? ks::kEventManualReset : 0u) | (state ? ks::kEventSignaled : 0u)))
    {
    }
    // An event that outlives its handle (a wait still holds it, or the
    // process ends) tells the kernel nothing: its exit lets the mirrors go.
    ~Event() override { release_slot(false); }
    bool signaled() const override { return state_; }
    uint64_t releases() const override { return releases_; }
    void satisfy() override
    {
        if (!manual_) {
            state_ = false;
            publish();
        }
    }
    void set(bool state)
    {
        {
            std::lock_guard<std::mutex> hold(dispatcher_lock());
            state_ = state;
            publish();
            if (state) {
                if (manual_)
                    ++releases_;
                dispatcher_changed().notify_all();
            }
        }
        if (slot_ >= 0 && slot_mirrored(slot_).load())
            report(handle_, state ? ks::kEventSet : ks::kEventReset);
    }
    void on_close() override { release_slot(true); }
    // The event's hold on its name among the machine's processes.
    void hold_name(std::shared_ptr<void> presence) { presence_ = std::move(presence); }
    // The handle the event was inserted under, written to its slot.
    void bind(HANDLE handle)
    {
        handle_ = reinterpret_cast<uint64_t>(handle);
        if (slot_ >= 0)
            slot_handle(slot_).store(handle_);
    }

private:
    // Called with the dispatcher lock held.
    void publish()
    {
        if (slot_ >= 0)
            slot_state(slot_).store((manual_ ? ks::kEventManualReset : 0u) |
                                    (state_ ? ks::kEventSignaled : 0u));
    }
    void release_slot(bool tell)
    {
        int slot = std::exchange(slot_, -1);
        if (slot < 0)
            return;
        bool mirrored = slot_mirrored(slot).load() != 0;
        {
            std::lock_guard<std::mutex> hold(directoryLock);
            slot_mirrored(slot).store(0);
            slot_handle(slot).store(0);
        }
        if (mirrored && tell)
            report(handle_, ks::kEventClose);
    }

    const bool manual_;
    bool state_;            // guarded by the dispatcher lock
    uint64_t releases_ = 0; // guarded by the dispatcher lock
    int slot_;              // -1: none
    uint64_t handle_ = 0;
    std::shared_ptr<void> presence_;
};

HANDLE create_event(bool manual, bool initial, const char *name)
{
    bool existed = false;
    std::shared_ptr<HandleObject> object;
    if (name)
        object = named_object(
            name, [&] { return std::make_shared<Event>(manual, initial); }, existed);
    else
        object = std::make_shared<Event>(manual, initial);
    auto event = std::dynamic_pointer_cast<Event>(object);
    if (!event) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    // A name another process holds exists too, though its object is that
    // process's: only the existence of a name crosses processes.
    bool others = false;
    if (name && !existed)
        event->hold_name(hold_presence("events", name, others));
    HANDLE handle = handle_insert(event);
    if (!existed)
        event->bind(handle);
    SetLastError(existed || others ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return handle;
}

// Wide names are narrowed code unit by code unit: the names used are ASCII.
std::string narrow(LPCWSTR name)
{
    std::string text;
    for (; *name; ++name)
        text.push_back(static_cast<char>(*name));
    return text;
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
// An alertable wait passes `alerted`, asked under the dispatcher lock: when
// it answers true the wait ends with WAIT_IO_COMPLETION.
DWORD wait(const std::vector<std::shared_ptr<Waitable>> &objects, bool all, DWORD milliseconds,
           const std::function<bool()> &alerted = {})
{
    using clock = std::chrono::steady_clock;
    const bool forever = milliseconds == INFINITE;
    const clock::time_point deadline = clock::now() + std::chrono::milliseconds(forever ? 0 : milliseconds);
    std::unique_lock<std::mutex> hold(dispatcher_lock());
    std::vector<uint64_t> released(objects.size());
    for (size_t i = 0; i < objects.size(); ++i)
        released[i] = objects[i]->releases();
    // Takes the objects when the wait is satisfied; WAIT_TIMEOUT when not.
    auto take = [&]() -> DWORD {
        if (alerted && alerted())
            return WAIT_IO_COMPLETION;
        if (all) {
            for (const auto &o : objects)
                if (!o->signaled())
                    return WAIT_TIMEOUT;
            for (const auto &o : objects)
                o->satisfy();
            return WAIT_OBJECT_0;
        }
        for (size_t i = 0; i < objects.size(); ++i) {
            if (objects[i]->signaled() || objects[i]->releases() != released[i]) {
                objects[i]->satisfy();
                return (objects[i]->abandoned() ? WAIT_ABANDONED_0 : WAIT_OBJECT_0) + static_cast<DWORD>(i);
            }
        }
        return WAIT_TIMEOUT;
    };
    bool polled = false;
    for (const auto &o : objects)
        polled = polled || o->polled();
    for (;;) {
        DWORD result = take();
        if (result != WAIT_TIMEOUT)
            return result;
        clock::time_point until = deadline;
        if (polled && (forever || clock::now() + std::chrono::milliseconds(5) < deadline))
            until = clock::now() + std::chrono::milliseconds(5);
        if (forever && !polled)
            dispatcher_changed().wait(hold);
        else if (dispatcher_changed().wait_until(hold, until) == std::cv_status::timeout &&
                 until == deadline && !forever)
            return take();
    }
}

} // namespace

uint64_t event_directory_address()
{
    return reinterpret_cast<uint64_t>(&directory);
}

} // namespace qvwin

using namespace qvwin;

extern "C" HANDLE CreateEventA(LPSECURITY_ATTRIBUTES, BOOL manualReset, BOOL initialState, LPCSTR name)
{
    return create_event(manualReset, initialState, name);
}

extern "C" HANDLE CreateEventW(LPSECURITY_ATTRIBUTES, BOOL manualReset, BOOL initialState, LPCWSTR name)
{
    if (!name)
        return create_event(manualReset, initialState, nullptr);
    return create_event(manualReset, initialState, narrow(name).c_str());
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

extern "C" DWORD WaitForSingleObjectEx(HANDLE handle, DWORD milliseconds, BOOL alertable)
{
    if (!alertable)
        return WaitForSingleObject(handle, milliseconds);
    auto o = handle_lookup_as<Waitable>(handle);
    if (!o) {
        SetLastError(ERROR_INVALID_HANDLE);
        return WAIT_FAILED;
    }
    DWORD result = wait({o}, false, milliseconds, [] { return apc_pending(); });
    if (result == WAIT_IO_COMPLETION)
        apc_run_pending();
    return result;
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
