// Console control handlers over the three signals (see consoleapi.h). The
// signal handler only writes the control's number to a pipe; a thread of
// the layer reads it and runs the handlers outside signal context.
#include "qvwin/consoleapi.h"

#include "qvwin/errhandlingapi.h"
#include "qvwin/winerror.h"

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <mutex>
#include <new>
#include <pthread.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{

struct Console {
    std::mutex lock;
    std::vector<PHANDLER_ROUTINE> handlers; // in the order added
    bool ignoreCtrlC = false;
    bool installed = false;
    int pipe[2] = {-1, -1};
};

Console &console()
{
    static Console *c = new Console; // lives as long as the handler thread
    return *c;
}

constexpr int kSignals[] = {SIGINT, SIGQUIT, SIGHUP};

void on_signal(int signal)
{
    unsigned char control = signal == SIGINT    ? CTRL_C_EVENT
                            : signal == SIGQUIT ? CTRL_BREAK_EVENT
                                                : CTRL_CLOSE_EVENT;
    [[maybe_unused]] ssize_t n = ::write(console().pipe[1], &control, 1);
}

void dispatch(DWORD control)
{
    std::vector<PHANDLER_ROUTINE> handlers;
    {
        std::lock_guard<std::mutex> hold(console().lock);
        if (control == CTRL_C_EVENT && console().ignoreCtrlC)
            return;
        handlers = console().handlers;
    }
    for (auto it = handlers.rbegin(); it != handlers.rend(); ++it)
        if ((*it)(control))
            return;
    ::_exit(static_cast<int>(0xC000013Au & 0xFF));
}

// Once: the pipe, the reading thread and the signal handlers.
bool install(Console &c)
{
    if (c.installed)
        return true;
    if (::pipe2(c.pipe, O_CLOEXEC) != 0)
        return false;
    // A forked child has no reading thread: it installs its own at its
    // first call, keeping the handlers it inherited.
    static bool atfork = [] {
        ::pthread_atfork(nullptr, nullptr, [] {
            Console &child = console();
            ::close(child.pipe[0]);
            ::close(child.pipe[1]);
            child.pipe[0] = child.pipe[1] = -1;
            child.installed = false;
            new (&child.lock) std::mutex;
        });
        return true;
    }();
    (void)atfork;
    std::thread([fd = c.pipe[0]] {
        unsigned char control;
        while (::read(fd, &control, 1) == 1)
            dispatch(control);
    }).detach();
    struct sigaction action {
    };
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigset_t controls;
    sigemptyset(&controls);
    for (int s : kSignals) {
        ::sigaction(s, &action, nullptr);
        sigaddset(&controls, s);
    }
    // A console's controls always reach the process: a mask inherited from
    // the starting process does not hold them back.
    ::pthread_sigmask(SIG_UNBLOCK, &controls, nullptr);
    c.installed = true;
    return true;
}

} // namespace

extern "C" BOOL SetConsoleCtrlHandler(PHANDLER_ROUTINE handler, BOOL add)
{
    Console &c = console();
    std::lock_guard<std::mutex> hold(c.lock);
    if (!install(c)) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    if (!handler) {
        c.ignoreCtrlC = add != FALSE;
        return TRUE;
    }
    if (add) {
        c.handlers.push_back(handler);
        return TRUE;
    }
    auto it = std::find(c.handlers.rbegin(), c.handlers.rend(), handler);
    if (it == c.handlers.rend()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    c.handlers.erase(std::next(it).base());
    return TRUE;
}
