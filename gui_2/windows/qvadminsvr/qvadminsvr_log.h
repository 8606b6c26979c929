// The server's logs: event-log entries under "OxaQuorvanelService" filtered
// by the product key's "LogLevel" mask (CEventLog), optional plain-text
// trace files in the root of drive C: switched on by "TextLog" (CLog), and
// the unnamed mutexes that guard the server's shared state (CComMutex).
#pragma once

#include "qvcom/hresult.h"
#include "qvwin/windows.h"

#include <cstdint>
#include <mutex>
#include <string>

namespace qvadmin
{

inline constexpr const char *kProductKey = "SOFTWARE\\OXA\\Quorvanel";
inline constexpr const char *kEventSource = "OxaQuorvanelService";
inline constexpr uint32_t kDefaultLogLevel = 13;

// Event ids of the four entry types.
inline constexpr DWORD kErrorEventId = 0xC1110004, kWarningEventId = 0x81110003,
                       kInformationEventId = 0x41110002, kSuccessEventId = 0x01110001;

// A REG_DWORD of HKEY_LOCAL_MACHINE's `key` (opened, never created); false
// when the key or value is missing or of another type.
bool read_dword(const char *key, const char *name, uint32_t &value);

// Whether `mask` lets an entry of type bit `bit` (0x01 error, 0x02 warning,
// 0x04 information, 0x08 success) through: 0x10 holds every type back.
inline bool mask_passes(uint32_t mask, uint32_t bit)
{
    return (mask & (0x10 | bit)) == bit;
}

class CEventLog
{
public:
    CEventLog();
    virtual ~CEventLog();
    CEventLog(const CEventLog &) = delete;
    CEventLog &operator=(const CEventLog &) = delete;

    // 0 when the mask lets the entry through (and it was offered to the
    // log), 1 when the mask holds it back.
    int Error(const char *text) { return report(0x01, EVENTLOG_ERROR_TYPE, kErrorEventId, text); }
    int Warning(const char *text) { return report(0x02, EVENTLOG_WARNING_TYPE, kWarningEventId, text); }
    int Information(const char *text)
    {
        return report(0x04, EVENTLOG_INFORMATION_TYPE, kInformationEventId, text);
    }
    int Success(const char *text) { return report(0x08, EVENTLOG_SUCCESS, kSuccessEventId, text); }
    // One entry of `type` with the texts as insertion strings (up to 100):
    // S_OK, or E_FAIL when the source is not registered or the entry cannot
    // be written.
    HRESULT write(WORD type, DWORD id, const char **texts, WORD count);
    uint32_t mask() const { return m_mask; }

private:
    int report(uint32_t bit, WORD type, DWORD id, const char *text);
    uint32_t m_mask = kDefaultLogLevel;
    HANDLE m_source = nullptr;
};

class CLog
{
public:
    CLog();
    virtual ~CLog() = default;
    CLog(const CLog &) = delete;
    CLog &operator=(const CLog &) = delete;

    // Owners name their file right after construction.
    void set_file(const char *driveName);
    const std::string &file() const { return m_file; }
    bool enabled() const { return m_enabled; }
    // One line "HH:MM:SS MM/DD/YYYY TEXT \r\n" appended while enabled; S_OK,
    // E_FAIL when the file cannot be written.
    HRESULT write(const char *text);
    HRESULT writef(const char *format, ...) __attribute__((format(printf, 2, 3)));
    // The text in the ANSI code page; E_POINTER for none.
    HRESULT write(const char16_t *text);

private:
    std::mutex m_lock; // one line of this object at a time
    std::string m_file = "c:\\qvadminsvr_default.log";
    bool m_enabled = false;
};

// The line CLog writes for `text` at the given local time.
std::string log_line(const struct tm &local, const char *text);

class CComMutex
{
public:
    CComMutex();
    virtual ~CComMutex();
    CComMutex(const CComMutex &) = delete;
    CComMutex &operator=(const CComMutex &) = delete;
    // 0 obtained (also abandoned), 1 timed out, E_FAIL otherwise.
    HRESULT wait(DWORD milliseconds);
    void release();

private:
    HANDLE m_handle;
};

} // namespace qvadmin
