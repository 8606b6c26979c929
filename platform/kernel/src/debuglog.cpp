// DbgPrint and its relatives, and the debug log they write to.
#include <cstdio>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <unistd.h>

#include "debuglog.h"
#include "immortal.h"
#include "nt/debug.h"
#include "nt/ntstatus.h"
#include "nt/qvk.h"
#include "qv/machine.h"

namespace
{

// The capture keeps the newest text up to this size; older text is dropped in
// whole halves so that appending stays cheap.
constexpr size_t kCaptureLimit = 4u << 20;

struct DebugLog {
    std::mutex lock; // guards everything below
    std::string capture;
    std::string path; // file currently open, empty for none
    int fd = -1;
};

DebugLog &log_state()
{
    return qvk::immortal<DebugLog>();
}

void write_all(int fd, std::string_view text)
{
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        text.remove_prefix((size_t)n);
    }
}

// Appends to the capture and returns the descriptor to write to (-1: stderr).
// Called with the lock held.
int append_locked(DebugLog &log, std::string_view text)
{
    log.capture.append(text);
    if (log.capture.size() > kCaptureLimit)
        log.capture.erase(0, log.capture.size() - kCaptureLimit / 2);
    std::string path = qv::machine_path("debug.log");
    if (path != log.path) {
        if (log.fd >= 0)
            ::close(log.fd);
        log.fd = path.empty() ? -1 : ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        log.path = path;
    }
    return log.fd;
}

} // namespace

namespace qvk
{

void debug_log_write(std::string_view text)
{
    DebugLog &log = log_state();
    std::lock_guard<std::mutex> guard(log.lock);
    int fd = append_locked(log, text);
    // A machine directory that cannot take the file still gets its text seen.
    write_all(fd >= 0 ? fd : STDERR_FILENO, text);
}

void debug_log_write_emergency(std::string_view text)
{
    DebugLog &log = log_state();
    std::unique_lock<std::mutex> guard(log.lock, std::try_to_lock);
    if (!guard.owns_lock())
        return;
    int fd = append_locked(log, text);
    if (fd >= 0)
        write_all(fd, text);
}

} // namespace qvk

ULONG vDbgPrintEx(ULONG ComponentId, ULONG Level, PCSTR Format, va_list arglist)
{
    (void)ComponentId;
    (void)Level;
    char small[512];
    va_list again;
    va_copy(again, arglist);
    SIZE_T n = QvkFormatV(small, sizeof(small), Format, arglist);
    if (n < sizeof(small)) {
        qvk::debug_log_write(std::string_view(small, n));
    } else {
        std::string text(n + 1, '\0');
        QvkFormatV(text.data(), text.size(), Format, again);
        text.resize(n);
        qvk::debug_log_write(text);
    }
    va_end(again);
    return STATUS_SUCCESS;
}

ULONG DbgPrintEx(ULONG ComponentId, ULONG Level, PCSTR Format, ...)
{
    va_list args;
    va_start(args, Format);
    vDbgPrintEx(ComponentId, Level, Format, args);
    va_end(args);
    return STATUS_SUCCESS;
}

ULONG DbgPrint(PCSTR Format, ...)
{
    va_list args;
    va_start(args, Format);
    vDbgPrintEx(DPFLTR_DEFAULT_ID, DPFLTR_INFO_LEVEL, Format, args);
    va_end(args);
    return STATUS_SUCCESS;
}

std::string QvkDebugLogText()
{
    DebugLog &log = log_state();
    std::lock_guard<std::mutex> guard(log.lock);
    return log.capture;
}

VOID QvkDebugLogClear()
{
    DebugLog &log = log_state();
    std::lock_guard<std::mutex> guard(log.lock);
    log.capture.clear();
}
