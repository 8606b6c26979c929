// The process's handle table and the objects handles name.
//
// Every HANDLE this layer returns is a key into one table. Objects are shared:
// a call that looks a handle up keeps the object alive even if another thread
// closes the handle meanwhile. Waitable objects share one dispatcher lock, so
// a wait on several objects sees their states at one instant.
#pragma once

#include "qvwin/wintypes.h"

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

namespace qvwin
{

class HandleObject
{
public:
    virtual ~HandleObject() = default;
    // Called once, when the handle is closed (the object may live on while a
    // call still holds it).
    virtual void on_close() {}
};

// The lock and condition that guard every waitable object's state. Whoever
// changes a state holds the lock and notifies all waiters.
std::mutex &dispatcher_lock();
std::condition_variable &dispatcher_changed();

class Waitable : public HandleObject
{
public:
    // Both called with the dispatcher lock held.
    virtual bool signaled() const = 0;
    // A wait that this object satisfied took it (an auto-reset event resets).
    virtual void satisfy() {}
    // Counts the times the object was set while it frees every waiter (a
    // manual-reset event): a wait that sees the count move since it began is
    // satisfied, even if the object was reset before the waiter woke.
    virtual uint64_t releases() const { return 0; }
    // An object that another process releases (a named mutex) wakes no
    // waiter of this one: its waits look at it again every few milliseconds.
    virtual bool polled() const { return false; }
    // After satisfy(): the wait took an object whose owner ended without
    // releasing it (WAIT_ABANDONED).
    virtual bool abandoned() const { return false; }
};

HANDLE handle_insert(std::shared_ptr<HandleObject> object);
std::shared_ptr<HandleObject> handle_lookup(HANDLE handle);
template <typename T> std::shared_ptr<T> handle_lookup_as(HANDLE handle)
{
    return std::dynamic_pointer_cast<T>(handle_lookup(handle));
}
// The object of a name in the process's namespace of named events and
// timers: the living object of that name (existed set), else a new one from
// make(), kept under the name while it lives. make() runs under the
// namespace's lock.
std::shared_ptr<HandleObject>
named_object(const char *name, const std::function<std::shared_ptr<HandleObject>()> &make, bool &existed);

// Removes the handle; returns its object, or null when the handle was not open.
std::shared_ptr<HandleObject> handle_remove(HANDLE handle);

} // namespace qvwin
