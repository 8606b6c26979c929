// Console services of zarvomig over POSIX signals and streams.
#include "mig_console.h"
#include "mig_cli.h"

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

namespace
{

MigConsoleCtrlHandler g_handler = nullptr;
volatile sig_atomic_t g_beeps = 0;

uint32_t event_of(int signo)
{
    switch (signo) {
    case SIGINT:
        return MIG_CTRL_C_EVENT;
    case SIGQUIT:
        return MIG_CTRL_BREAK_EVENT;
    default:
        return MIG_CTRL_CLOSE_EVENT;
    }
}

void on_signal(int signo)
{
    int saved = errno;
    MigConsoleCtrlHandler handler = g_handler;
    if (!handler || !handler(event_of(signo))) {
        signal(signo, SIG_DFL);
        raise(signo);
    }
    errno = saved;
}

// The text stream of standard output: every "\n" goes out as "\r\n".
ssize_t text_write(void *, const char *data, size_t size)
{
    size_t start = 0;
    for (size_t i = 0; i <= size; ++i) {
        if (i < size && data[i] != '\n')
            continue;
        size_t n = i - start;
        while (n > 0) {
            ssize_t w = write(STDOUT_FILENO, data + start, n);
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0)
                return start > 0 ? static_cast<ssize_t>(start) : -1;
            start += static_cast<size_t>(w);
            n -= static_cast<size_t>(w);
        }
        if (i < size) {
            const char crlf[2] = {'\r', '\n'};
            size_t done = 0;
            while (done < 2) {
                ssize_t w = write(STDOUT_FILENO, crlf + done, 2 - done);
                if (w < 0 && errno == EINTR)
                    continue;
                if (w <= 0)
                    return static_cast<ssize_t>(i);
                done += static_cast<size_t>(w);
            }
            start = i + 1;
        }
    }
    return static_cast<ssize_t>(size);
}

} // namespace

int MigConsole_SetCtrlHandler(MigConsoleCtrlHandler handler)
{
    g_handler = handler;
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    // A read of the prompt goes on after the handler printed its warning.
    action.sa_flags = SA_RESTART;
    const int signals[] = {SIGINT, SIGQUIT, SIGHUP};
    for (int signo : signals)
        if (sigaction(signo, &action, nullptr) != 0)
            return 0;
    return 1;
}

void MigConsole_Write(const char *text)
{
    size_t n = strlen(text);
    // Standard output may be a text stream whose buffer holds earlier lines;
    // the warning goes straight to the descriptor, with the same line ends.
    if (isatty(STDOUT_FILENO)) {
        while (n > 0) {
            ssize_t w = write(STDOUT_FILENO, text, n);
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0)
                return;
            text += w;
            n -= static_cast<size_t>(w);
        }
    } else {
        text_write(nullptr, text, n);
    }
}

void MigConsole_Beep(uint32_t, uint32_t)
{
    g_beeps = g_beeps + 1;
}

uint32_t MigConsole_BeepCount(void)
{
    return static_cast<uint32_t>(g_beeps);
}

void MigConsole_Sleep(uint32_t milliseconds)
{
    struct timespec rest = {static_cast<time_t>(milliseconds / 1000),
                            static_cast<long>(milliseconds % 1000) * 1000000L};
    // Alertable: a signal ends the rest early.
    nanosleep(&rest, nullptr);
}

void MigCli_UseTextStdout(void)
{
    if (isatty(STDOUT_FILENO))
        return;
    cookie_io_functions_t io;
    memset(&io, 0, sizeof io);
    io.write = text_write;
    FILE *text = fopencookie(nullptr, "w", io);
    if (!text)
        return;
    fflush(stdout);
    stdout = text;
}
