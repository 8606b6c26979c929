/*
 * Queues the instance ids of driverless devices and runs drvinst for them on one worker thread.
 * The PnP manager calls told, which filters and queues an id; work takes ids from the front,
 * starts the program and waits for it to exit. Both share the one Installs object, whose condition
 * variable wakes the worker as well as callers of wait_device_installs. start_device_installs must
 * come first, and nothing is launched until serve_device_installs opens the gate.
 */
#include "device_installs.h"

#include "machine_commands.h"

#include "nt/qvk_io.h"
#include "qv/regstring.h"

#include <condition_variable>
#include <csignal>
#include <deque>
#include <dirent.h>
#include <mutex>
#include <strings.h>
#include <sys/wait.h>
#include <thread>

namespace simhost
{
namespace
{

// The queue of instances, the one being installed and the worker that runs
// drvinst for them; all under `lock`.
struct Installs {
    std::mutex lock;
    std::condition_variable changed;
    std::string machine;
    std::deque<std::string> queued;
    std::string running; // the instance drvinst works on, or empty
    pid_t pid = 0;       // its process while it runs
    bool serving = false;
    bool stopping = false;
    std::thread worker;
};

Installs &installs()
{
    static Installs *i = new Installs; // never destroyed: the PnP manager may call late
    return *i;
}

// The entry of `dir` named `name` without regard to case, or empty.
std::string entry(const std::string &dir, const char *name)
{
    std::string found;
    if (DIR *d = ::opendir(dir.c_str())) {
        while (dirent *e = ::readdir(d))
            if (strcasecmp(e->d_name, name) == 0)
                found = dir + "/" + e->d_name;
        ::closedir(d);
    }
    // With several names that differ only in case, the last one read wins.
    return found;
}

bool store_has_packages(const std::string &machine)
{
    std::string windows = entry(machine + "/fs/C", "Windows");
    std::string inf = windows.empty() ? std::string() : entry(windows, "INF");
    DIR *dir = inf.empty() ? nullptr : ::opendir(inf.c_str());
    if (!dir)
        return false;
    bool found = false;
    while (dirent *e = ::readdir(dir)) {
        std::string name = e->d_name;
        // The name needs more than the seven characters of "oem" and ".inf" together: oem1.inf has
        // eight and counts, oem.inf does not.
        if (name.size() > 7 && strncasecmp(name.c_str(), "oem", 3) == 0 &&
            strcasecmp(name.c_str() + name.size() - 4, ".inf") == 0)
            found = true;
    }
    ::closedir(dir);
    return found;
}

void told(PCWSTR instanceId)
{
    Installs &i = installs();
    std::string id = qv::reg::to_utf8(std::u16string_view(instanceId));
    std::lock_guard<std::mutex> hold(i.lock);
    // News that comes while the store has no package is dropped, not kept for later.
    if (i.stopping || i.machine.empty() || !store_has_packages(i.machine))
        return;
    // An id already running or queued is not queued twice; ids are compared without regard to
    // case.
    if (strcasecmp(i.running.c_str(), id.c_str()) == 0)
        return;
    for (const std::string &q : i.queued)
        if (strcasecmp(q.c_str(), id.c_str()) == 0)
            return;
    i.queued.push_back(id);
    i.changed.notify_all();
}

void work()
{
    Installs &i = installs();
    std::unique_lock<std::mutex> hold(i.lock);
    for (;;) {
        // Stopping is tested first, so the worker ends even when it was never allowed to serve.
        i.changed.wait(hold, [&] { return i.stopping || (i.serving && !i.queued.empty()); });
        if (i.stopping)
            return;
        i.running = i.queued.front();
        i.queued.pop_front();
        // Copied because the lock is released while drvinst runs, so that told, waiters and stop
        // can go on meanwhile.
        const std::string machine = i.machine, instance = i.running;
        hold.unlock();
        std::string image = host_path(machine, "C:\\Windows\\System32\\drvinst.exe");
        pid_t pid = 0;
        if (!image.empty() &&
            spawn_machine_program(machine, image, {instance}, machine + "/debug.log", pid) == 0) {
            {
                // A stop that came between the unlock and this point saw pid 0 and had nothing to
                // kill, so the worker ends the new process itself.
                std::lock_guard<std::mutex> inner(i.lock);
                i.pid = pid;
                if (i.stopping)
                    ::kill(pid, SIGKILL);
            }
            int status = 0;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        }
        // Reached after a failed start too: the instance is not tried again unless it is told
        // anew.
        hold.lock();
        i.pid = 0;
        i.running.clear();
        i.changed.notify_all();
    }
}

} // namespace

void start_device_installs(const std::string &machineDir)
{
    Installs &i = installs();
    {
        std::lock_guard<std::mutex> hold(i.lock);
        i.machine = machineDir;
        i.stopping = false;
    }
    // A previous worker must have been joined by now, as assigning over a joinable std::thread
    // terminates the program.
    i.worker = std::thread(work);
    QvkPnpSetNoDriverRoutine(told);
}

void serve_device_installs()
{
    Installs &i = installs();
    std::lock_guard<std::mutex> hold(i.lock);
    i.serving = true;
    i.changed.notify_all();
}

bool wait_device_installs(std::chrono::milliseconds limit)
{
    Installs &i = installs();
    std::unique_lock<std::mutex> hold(i.lock);
    // Before serving begins this gives true at once, even with ids queued, since nothing would
    // drain them.
    return i.changed.wait_for(
        hold, limit, [&] { return i.stopping || !i.serving || (i.queued.empty() && i.running.empty()); });
}

void stop_device_installs()
{
    QvkPnpSetNoDriverRoutine(nullptr);
    Installs &i = installs();
    {
        std::lock_guard<std::mutex> hold(i.lock);
        i.stopping = true;
        i.queued.clear();
        if (i.pid > 0)
            ::kill(i.pid, SIGKILL);
        i.changed.notify_all();
    }
    // Joined with the lock released, because the worker has to take it again before it can return.
    if (i.worker.joinable())
        i.worker.join();
}

} // namespace simhost
