#include "handle_table.h"

#include "qvwin/errhandlingapi.h"
#include "qvwin/handleapi.h"
#include "qvwin/winerror.h"

#include <cstdint>
#include <unordered_map>

namespace qvwin
{
namespace
{

struct Table {
    std::mutex lock;
    // Handle values are multiples of 4 and never reused, so a stale handle
    // fails cleanly instead of reaching a newer object.
    uintptr_t next = 4;
    std::unordered_map<uintptr_t, std::shared_ptr<HandleObject>> objects;
};

Table &table()
{
    // Never destroyed: threads of the process may close handles while static
    // destructors run.
    static Table *t = new Table;
    return *t;
}

} // namespace

std::mutex &dispatcher_lock()
{
    static std::mutex *m = new std::mutex;
    return *m;
}

std::condition_variable &dispatcher_changed()
{
    static std::condition_variable *c = new std::condition_variable;
    return *c;
}

HANDLE handle_insert(std::shared_ptr<HandleObject> object)
{
    Table &t = table();
    std::lock_guard<std::mutex> hold(t.lock);
    uintptr_t value = t.next;
    t.next += 4;
    t.objects.emplace(value, std::move(object));
    return reinterpret_cast<HANDLE>(value);
}

std::shared_ptr<HandleObject> handle_lookup(HANDLE handle)
{
    Table &t = table();
    std::lock_guard<std::mutex> hold(t.lock);
    auto it = t.objects.find(reinterpret_cast<uintptr_t>(handle));
    return it == t.objects.end() ? nullptr : it->second;
}

std::shared_ptr<HandleObject> handle_remove(HANDLE handle)
{
    Table &t = table();
    std::lock_guard<std::mutex> hold(t.lock);
    auto it = t.objects.find(reinterpret_cast<uintptr_t>(handle));
    if (it == t.objects.end())
        return nullptr;
    std::shared_ptr<HandleObject> object = std::move(it->second);
    t.objects.erase(it);
    return object;
}

} // namespace qvwin

extern "C" BOOL CloseHandle(HANDLE object)
{
    std::shared_ptr<qvwin::HandleObject> o = qvwin::handle_remove(object);
    if (!o) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    o->on_close();
    return TRUE;
}
