// Per-thread queues found by thread id. The table holds shared owners so that
// a post racing with the owner's exit still finds a live queue (the message
// is then dropped with it).
#include "qvcom/message_queue.h"

#include "qvwin/errhandlingapi.h"
#include "qvwin/winerror.h"

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>

#include <time.h>
#include <unistd.h>

namespace
{

struct Queue {
    std::mutex lock; // guards messages
    std::condition_variable posted;
    std::deque<MSG> messages;
};

// Guards s_queues: thread id to the thread's queue, while the thread lives.
std::mutex s_tableLock;
std::map<DWORD, std::shared_ptr<Queue>> s_queues;

// Leaves the table when its thread ends.
struct QueueOwner {
    std::shared_ptr<Queue> queue;
    DWORD id = 0;
    ~QueueOwner()
    {
        if (queue) {
            std::lock_guard<std::mutex> hold(s_tableLock);
            s_queues.erase(id);
        }
    }
};

thread_local QueueOwner t_owner;

Queue &own_queue()
{
    if (!t_owner.queue) {
        t_owner.queue = std::make_shared<Queue>();
        t_owner.id = GetCurrentThreadId();
        std::lock_guard<std::mutex> hold(s_tableLock);
        s_queues[t_owner.id] = t_owner.queue;
    }
    return *t_owner.queue;
}

bool matches(const MSG &m, UINT filterMin, UINT filterMax)
{
    if (filterMin == 0 && filterMax == 0)
        return true;
    return m.message >= filterMin && m.message <= filterMax;
}

// Takes (or, without `remove`, copies) the first message that matches;
// caller holds the queue's lock.
bool take(Queue &queue, MSG &out, UINT filterMin, UINT filterMax, bool remove)
{
    for (auto it = queue.messages.begin(); it != queue.messages.end(); ++it) {
        if (matches(*it, filterMin, filterMax)) {
            out = *it;
            if (remove)
                queue.messages.erase(it);
            return true;
        }
    }
    return false;
}

DWORD tick_count()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<DWORD>(now.tv_sec * 1000 + now.tv_nsec / 1000000);
}

} // namespace

BOOL GetMessageA(LPMSG msg, HWND window, UINT filterMin, UINT filterMax)
{
    if (msg == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return -1;
    }
    if (window != nullptr) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return -1;
    }
    Queue &queue = own_queue();
    std::unique_lock<std::mutex> hold(queue.lock);
    queue.posted.wait(hold, [&] { return take(queue, *msg, filterMin, filterMax, true); });
    return msg->message == WM_QUIT ? FALSE : TRUE;
}

BOOL PeekMessageA(LPMSG msg, HWND window, UINT filterMin, UINT filterMax, UINT removeFlags)
{
    if (msg == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (window != nullptr) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    Queue &queue = own_queue();
    std::lock_guard<std::mutex> hold(queue.lock);
    return take(queue, *msg, filterMin, filterMax, (removeFlags & PM_REMOVE) != 0) ? TRUE : FALSE;
}

BOOL PostThreadMessageA(DWORD threadId, UINT message, WPARAM wParam, LPARAM lParam)
{
    std::shared_ptr<Queue> queue;
    {
        std::lock_guard<std::mutex> hold(s_tableLock);
        auto it = s_queues.find(threadId);
        if (it != s_queues.end())
            queue = it->second;
    }
    if (!queue) {
        SetLastError(ERROR_INVALID_THREAD_ID);
        return FALSE;
    }
    {
        std::lock_guard<std::mutex> hold(queue->lock);
        queue->messages.push_back(MSG{nullptr, message, wParam, lParam, tick_count(), {0, 0}});
    }
    queue->posted.notify_all();
    return TRUE;
}

LRESULT DispatchMessageA(const MSG *)
{
    return 0;
}

BOOL TranslateMessage(const MSG *)
{
    return FALSE;
}
