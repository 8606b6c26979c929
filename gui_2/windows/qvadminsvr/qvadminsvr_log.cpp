/*
 * Reads settings from the registry, writes the server's two kinds of log and wraps the Win32 mutex
 * its shared state is guarded with. Both log classes take their switches from the registry once,
 * when constructed, so a changed setting reaches objects made later. An event-log entry passes the
 * mask test and then goes to the registered source; a trace line is stamped, and its file is
 * opened, appended to and closed again for that one line.
 */
#include "qvadminsvr_log.h"

#include "qvwin/drive_path.h"

#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace qvadmin
{

// The caller's value is written on success alone, so a default set beforehand survives a missing
// or unsuitable entry.
bool read_dword(const char *key, const char *name, uint32_t &value)
{
    HKEY handle = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, key, 0, KEY_READ, &handle) != ERROR_SUCCESS)
        return false;
    DWORD type = 0, data = 0, size = sizeof data;
    LSTATUS st = RegQueryValueExA(handle, name, nullptr, &type, reinterpret_cast<LPBYTE>(&data), &size);
    RegCloseKey(handle);
    // A longer value already fails the query with ERROR_MORE_DATA; the type and size tests turn
    // away shorter data and other types, such as a number stored as text.
    if (st != ERROR_SUCCESS || type != REG_DWORD || size != sizeof data)
        return false;
    value = data;
    return true;
}

CEventLog::CEventLog() : m_source(RegisterEventSourceA(nullptr, kEventSource))
{
    if (m_source == nullptr)
        return;
    // Without a LogLevel the mask stays 13, which is 1 + 4 + 8: errors, information and success
    // pass, while warnings (bit 2) are held back.
    uint32_t level = 0;
    if (read_dword(kProductKey, "LogLevel", level))
        m_mask = level;
}

CEventLog::~CEventLog()
{
    if (m_source != nullptr)
        DeregisterEventSource(m_source);
}

HRESULT CEventLog::write(WORD type, DWORD id, const char **texts, WORD count)
{
    if (m_source == nullptr || count > 100)
        return E_FAIL;
    return ReportEventA(m_source, type, 0, id, nullptr, count, 0, texts, nullptr) ? S_OK : E_FAIL;
}

// The result tells what the mask decided, not whether the entry was written: a failed write still
// returns 0.
int CEventLog::report(uint32_t bit, WORD type, DWORD id, const char *text)
{
    if (!mask_passes(m_mask, bit))
        return 1;
    const char *texts[] = {text != nullptr ? text : ""};
    write(type, id, texts, 1);
    return 0;
}

CLog::CLog()
{
    uint32_t on = 0;
    // Exactly 1 switches the trace on; a value of 2 or a missing entry leaves it off.
    m_enabled = read_dword(kProductKey, "TextLog", on) && on == 1;
}

void CLog::set_file(const char *driveName)
{
    // write reads m_file under the same lock, so a name is not replaced while a line is on its way
    // out.
    std::lock_guard<std::mutex> hold(m_lock);
    m_file = driveName != nullptr ? driveName : "";
}

std::string log_line(const struct tm &local, const char *text)
{
    char stamp[64];
    // tm counts months from 0 and years from 1900: month 0 of year 124 prints as 01/../2024. Null
    // text gives a blank line without a stamp.
    std::snprintf(stamp, sizeof stamp, "%02d:%02d:%02d %02d/%02d/%4d", local.tm_hour, local.tm_min,
                  local.tm_sec, local.tm_mon + 1, local.tm_mday, local.tm_year + 1900);
    // The text-mode line end of the machine's files.
    return text != nullptr ? std::string(stamp) + " " + text + " \r\n" : std::string(" \r\n");
}

HRESULT CLog::write(const char *text)
{
    if (!m_enabled)
        return S_OK;
    std::lock_guard<std::mutex> hold(m_lock);
    DWORD error = 0;
    std::string host = qvwin::host_path(m_file, true, error);
    if (host.empty())
        return E_FAIL;
    // The server runs elevated: its trace files are the administrators' to
    // write, and a link planted under the name is never followed.
    int fd = ::open(host.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        return E_FAIL;
    std::time_t now = std::time(nullptr);
    struct tm local {
    };
    localtime_r(&now, &local);
    std::string line = log_line(local, text);
    // With O_APPEND the line lands at the current end of the file, so several CLog objects can
    // name the same file without overwriting one another.
    ssize_t put = ::write(fd, line.data(), line.size());
    ::close(fd);
    return put == static_cast<ssize_t>(line.size()) ? S_OK : E_FAIL;
}

HRESULT CLog::writef(const char *format, ...)
{
    if (!m_enabled)
        return S_OK;
    char text[2048];
    va_list args;
    va_start(args, format);
    // Text beyond 2047 characters is cut off, and the result is still terminated.
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return write(text);
}

HRESULT CLog::write(const char16_t *text)
{
    if (text == nullptr)
        return E_POINTER;
    // The ANSI code page: what it cannot hold becomes '?', as does a lone
    // surrogate.
    std::string narrow;
    // Each UTF-16 unit is judged alone, so a surrogate pair becomes two question marks.
    for (const char16_t *c = text; *c != 0; ++c)
        narrow += *c < 0x80 ? static_cast<char>(*c) : '?';
    if (!m_enabled)
        return S_OK;
    return write(narrow.c_str());
}

CComMutex::CComMutex() : m_handle(CreateMutexA(nullptr, FALSE, nullptr)) {}

CComMutex::~CComMutex()
{
    if (m_handle != nullptr)
        CloseHandle(m_handle);
}

// A timeout is 1, which SUCCEEDED would accept, so callers must compare with 0 before they touch
// guarded state or call release.
HRESULT CComMutex::wait(DWORD milliseconds)
{
    if (m_handle == nullptr)
        return E_FAIL;
    switch (WaitForSingleObject(m_handle, milliseconds)) {
    case WAIT_OBJECT_0:
    case WAIT_ABANDONED:
        return 0;
    case WAIT_TIMEOUT:
        return 1;
    default:
        return E_FAIL;
    }
}

void CComMutex::release()
{
    if (m_handle != nullptr)
        ReleaseMutex(m_handle);
}

} // namespace qvadmin
