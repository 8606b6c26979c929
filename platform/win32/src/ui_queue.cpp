// Per-thread message queues found by thread id: messages posted to the
// thread or its windows, and work sent from other threads (the test
// driver's actions), which runs while the thread waits for messages. The
// table holds shared owners so that a post racing with the owner's exit
// still finds a live queue (the message is then dropped with it).
#include "ui_internal.h"

#include "qvwin/errhandlingapi.h"
#include "qvwin/processthreadsapi.h"
#include "qvwin/winerror.h"

#include <chrono>
#include <time.h>

namespace qvwin::ui
{

namespace
{

struct Sent {
    std::function<void()> work;
    bool started = false;
};

struct Queue {
    std::mutex lock; // guards everything below
    std::condition_variable changed;
    std::deque<MSG> posted;
    std::deque<std::shared_ptr<Sent>> sent;
    bool waiting = false;  // the owner waits for an item (no work of its own runs)
    bool gone = false;     // the owner thread ended
    bool quitting = false; // the owner took WM_QUIT: it leaves its loop
};

// Guards s_queues: thread id to the thread's queue, while the thread lives.
std::mutex s_tableLock;
std::map<DWORD, std::shared_ptr<Queue>> &queues()
{
    static auto *table = new std::map<DWORD, std::shared_ptr<Queue>>;
    return *table;
}

// Leaves the table when its thread ends.
struct QueueOwner {
    std::shared_ptr<Queue> queue;
    DWORD id = 0;
    ~QueueOwner()
    {
        if (!queue)
            return;
        {
            std::lock_guard<std::mutex> hold(s_tableLock);
            queues().erase(id);
        }
        {
            std::lock_guard<std::mutex> hold(queue->lock);
            queue->gone = true;
        }
        queue->changed.notify_all();
    }
};

thread_local QueueOwner t_owner;

Queue &own_queue()
{
    if (!t_owner.queue) {
        t_owner.queue = std::make_shared<Queue>();
        t_owner.id = GetCurrentThreadId();
        std::lock_guard<std::mutex> hold(s_tableLock);
        queues()[t_owner.id] = t_owner.queue;
    }
    return *t_owner.queue;
}

std::shared_ptr<Queue> queue_of(DWORD thread)
{
    std::lock_guard<std::mutex> hold(s_tableLock);
    auto it = queues().find(thread);
    return it == queues().end() ? nullptr : it->second;
}

bool matches(const MSG &m, HWND window, UINT filterMin, UINT filterMax)
{
    if (window && m.hwnd != window)
        return false;
    if (filterMin == 0 && filterMax == 0)
        return true;
    return m.message >= filterMin && m.message <= filterMax;
}

// Takes (or, without `remove`, copies) the first message that matches;
// caller holds the queue's lock.
bool take(Queue &queue, MSG &out, HWND window, UINT filterMin, UINT filterMax, bool remove)
{
    for (auto it = queue.posted.begin(); it != queue.posted.end(); ++it) {
        if (matches(*it, window, filterMin, filterMax)) {
            out = *it;
            if (remove)
                queue.posted.erase(it);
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

void post(Queue &queue, HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    {
        std::lock_guard<std::mutex> hold(queue.lock);
        queue.posted.push_back(MSG{window, message, wParam, lParam, tick_count(), {0, 0}});
    }
    queue.changed.notify_all();
}

enum class Pumped { posted, ranWork, empty };

// One item: sent work runs at once (it comes before posted messages, as
// messages sent from other threads do), a posted message is taken.
Pumped pump(MSG &out, HWND window, UINT filterMin, UINT filterMax, bool remove, bool wait)
{
    Queue &queue = own_queue();
    std::unique_lock<std::mutex> hold(queue.lock);
    for (;;) {
        if (!queue.sent.empty()) {
            std::shared_ptr<Sent> item = queue.sent.front();
            queue.sent.pop_front();
            item->started = true;
            hold.unlock();
            queue.changed.notify_all();
            item->work();
            return Pumped::ranWork;
        }
        if (take(queue, out, window, filterMin, filterMax, remove)) {
            if (remove && out.message == WM_QUIT) {
                queue.quitting = true;
                queue.changed.notify_all();
            }
            return Pumped::posted;
        }
        if (!wait)
            return Pumped::empty;
        queue.waiting = true;
        queue.quitting = false; // a loop after the quit: it pumps again
        queue.changed.notify_all();
        queue.changed.wait(hold);
        queue.waiting = false;
    }
}

} // namespace

bool pump_one(MSG &out, HWND filter, UINT filterMin, UINT filterMax, bool wait)
{
    return pump(out, filter, filterMin, filterMax, true, wait) == Pumped::posted;
}

bool modal_loop(const std::function<bool()> &done)
{
    while (!done()) {
        MSG msg;
        if (pump(msg, nullptr, 0, 0, true, true) != Pumped::posted)
            continue;
        if (msg.message == WM_QUIT) {
            post(own_queue(), nullptr, WM_QUIT, msg.wParam, 0);
            return true;
        }
        DispatchMessageA(&msg);
    }
    return false;
}

bool send_to_owner(DWORD thread, std::function<void()> work)
{
    std::shared_ptr<Queue> queue = queue_of(thread);
    if (!queue)
        return false;
    auto item = std::make_shared<Sent>();
    item->work = std::move(work);
    std::unique_lock<std::mutex> hold(queue->lock);
    queue->sent.push_back(item);
    queue->changed.notify_all();
    // Answered once the thread took the work and waits again: after the
    // work and what it led to (a box it answered ends, the code after the
    // box runs), or in a modal loop the work opened. A thread busy elsewhere
    // (a driver call) gets the work when it next waits; one that never waits
    // again leaves the client unanswered for no longer than this.
    queue->changed.wait_for(hold, std::chrono::seconds(60), [&] {
        return queue->gone || queue->quitting || (item->started && queue->waiting);
    });
    return true;
}

DWORD own_thread_queue()
{
    own_queue();
    return GetCurrentThreadId();
}

BOOL post_to_thread(DWORD thread, HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    std::shared_ptr<Queue> queue = queue_of(thread);
    if (!queue) {
        SetLastError(ERROR_INVALID_THREAD_ID);
        return FALSE;
    }
    post(*queue, window, message, wParam, lParam);
    return TRUE;
}

} // namespace qvwin::ui

using namespace qvwin::ui;

BOOL GetMessageA(LPMSG msg, HWND window, UINT filterMin, UINT filterMax)
{
    if (msg == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return -1;
    }
    if (window != nullptr && !IsWindow(window)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return -1;
    }
    while (pump(*msg, window, filterMin, filterMax, true, true) != Pumped::posted) {
    }
    return msg->message == WM_QUIT ? FALSE : TRUE;
}

BOOL PeekMessageA(LPMSG msg, HWND window, UINT filterMin, UINT filterMax, UINT removeFlags)
{
    if (msg == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (window != nullptr && !IsWindow(window)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    for (;;) {
        Pumped p = pump(*msg, window, filterMin, filterMax, (removeFlags & PM_REMOVE) != 0, false);
        if (p != Pumped::ranWork)
            return p == Pumped::posted ? TRUE : FALSE;
    }
}

BOOL PostThreadMessageA(DWORD threadId, UINT message, WPARAM wParam, LPARAM lParam)
{
    return post_to_thread(threadId, nullptr, message, wParam, lParam);
}

void PostQuitMessage(int exitCode)
{
    post_to_thread(own_thread_queue(), nullptr, WM_QUIT, static_cast<WPARAM>(exitCode), 0);
}

BOOL TranslateMessage(const MSG *)
{
    return FALSE;
}
