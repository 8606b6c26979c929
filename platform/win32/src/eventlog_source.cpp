// Writing the event log: RegisterEventSource, ReportEvent, DeregisterEventSource.
#include "eventlog_handle.h"

#include "qv/eventlog/utf16.h"
#include "qvwin/errhandlingapi.h"
#include "qvwin/winerror.h"
#include "qvwin/winevt.h"

#include <cctype>
#include <unistd.h>
#include <vector>

namespace qvwin
{
namespace
{

// Puts the Windows event-source calls on top of a qv::eventlog::EventLog kept behind a handle.
// Registering opens the bound log, compares the server name with the log's computer name, and
// stores the log and the source name in the handle table. Reporting looks that handle up, gathers
// the arguments into an Event and hands it to the log. The A and W entry points differ only in how
// they convert strings and share the helpers for the rest. Failures reach the caller through the
// last error, with library statuses translated on the way.
bool names_this_machine(std::string_view server, const std::string &computer)
{
    // Leading backslashes are dropped, so \\HOST and HOST compare alike.
    while (!server.empty() && server.front() == '\\')
        server.remove_prefix(1);
    // An empty name, or one made of backslashes alone, means the local machine. A null server
    // pointer also arrives here as empty.
    if (server.empty())
        return true;
    // Settling the lengths first lets the loop index both strings by k without a second bound.
    if (server.size() != computer.size())
        return false;
    // The casts matter because tolower is undefined for negative values other than EOF, which
    // bytes above 127 become where char is signed.
    for (size_t k = 0; k < server.size(); ++k)
        if (std::tolower(static_cast<unsigned char>(server[k])) !=
            std::tolower(static_cast<unsigned char>(computer[k])))
            return false;
    return true;
}

// Building a view from a null pointer would read through it, so null becomes an empty view.
// RegisterEventSourceW needs this for its optional server name.
std::u16string_view wide_view(LPCWSTR text)
{
    return text ? std::u16string_view(text) : std::u16string_view();
}

// Fills the entry from ReportEvent's arguments; strings are converted by
// `convert`. False (last error set) when a pointer the counts call for is NULL.
template <typename Char, typename Convert>
bool build_event(const EventLogHandle &h, WORD type, WORD category, DWORD id, WORD count, DWORD data_size,
                 const Char *const *strings, LPVOID data, Convert convert, qv::eventlog::Event &event)
{
    // A null array or data pointer is acceptable as long as its count is 0.
    if ((count && !strings) || (data_size && !data)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    event.source = h.source;
    event.type = type;
    event.category = category;
    event.event_id = id;
    event.strings.reserve(count);
    // Each pointer is checked before conversion, since the converters read up to a terminator. A
    // failure part way leaves the event half filled, and both callers then drop it.
    for (WORD k = 0; k < count; ++k) {
        if (!strings[k]) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return false;
        }
        event.strings.push_back(convert(strings[k]));
    }
    // Tested before the copy, so an oversized block is refused without being read.
    if (data_size > qv::eventlog::kMaxDataBytes) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    const uint8_t *bytes = static_cast<const uint8_t *>(data);
    // With data_size 0 the pointer may be null. Adding 0 to it is valid in C++ and gives an empty
    // range.
    event.data.assign(bytes, bytes + data_size);
    return true;
}

// Last step of both ReportEvent forms. It runs after the handle and argument checks, so those
// errors are reported ahead of ERROR_ACCESS_DENIED.
BOOL write_event(EventLogHandle &h, const qv::eventlog::Event &event)
{
    // Only administrators (effective uid 0) write the log: its files are
    // root's, and an entry written for another user could not carry a
    // trustworthy identity.
    if (::geteuid() != 0) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    qv::eventlog::Status s = h.log->report(event);
    if (!s.ok()) {
        SetLastError(eventlog_error(s, EventLogOp::Write));
        return FALSE;
    }
    return TRUE;
}

} // namespace

// `op` matters only when the status code alone does not decide. An io_error becomes
// ERROR_EVENTLOG_CANT_START for Open, ERROR_WRITE_FAULT for Write and ERROR_READ_FAULT for Read.
DWORD eventlog_error(const qv::eventlog::Status &status, EventLogOp op)
{
    using qv::eventlog::Errc;
    switch (status.code()) {
    case Errc::ok:
        return ERROR_SUCCESS;
    case Errc::invalid_argument:
        return ERROR_INVALID_PARAMETER;
    case Errc::busy:
        return ERROR_BUSY;
    case Errc::bad_format:
        return ERROR_EVENTLOG_FILE_CORRUPT;
    case Errc::access_denied:
        return ERROR_ACCESS_DENIED;
    case Errc::not_bound:
        return ERROR_EVENTLOG_CANT_START;
    case Errc::io_error:
        break;
    }
    switch (op) {
    case EventLogOp::Open:
        return ERROR_EVENTLOG_CANT_START;
    case EventLogOp::Write:
        return ERROR_WRITE_FAULT;
    case EventLogOp::Read:
        break;
    }
    return ERROR_READ_FAULT;
}

// The log is opened before the server name is judged because the computer name comes from the log.
// If the names differ, the unique_ptr releases the log on return.
HANDLE eventlog_open_handle(std::string_view server, std::string source)
{
    std::unique_ptr<qv::eventlog::EventLog> log;
    qv::eventlog::Status s = qv::eventlog::EventLog::open_bound(log);
    if (!s.ok()) {
        SetLastError(eventlog_error(s, EventLogOp::Open));
        return nullptr;
    }
    if (!names_this_machine(server, log->computer_name())) {
        SetLastError(RPC_S_SERVER_UNAVAILABLE);
        return nullptr;
    }
    return handle_insert(std::make_shared<EventLogHandle>(std::move(log), std::move(source)));
}

// Sets the last error itself, so callers just return FALSE. The shared_ptr they hold keeps the
// object alive for the whole call, even if another thread closes the handle meanwhile.
std::shared_ptr<EventLogHandle> eventlog_lookup(HANDLE handle)
{
    std::shared_ptr<EventLogHandle> h = handle_lookup_as<EventLogHandle>(handle);
    if (!h)
        SetLastError(ERROR_INVALID_HANDLE);
    return h;
}

// The typed lookup comes first so that a handle of another kind is refused instead of being
// removed from the shared table.
BOOL eventlog_close_handle(HANDLE handle)
{
    if (!eventlog_lookup(handle))
        return FALSE;
    handle_remove(handle);
    return TRUE;
}

} // namespace qvwin

using namespace qvwin;

extern "C" HANDLE RegisterEventSourceA(LPCSTR lpUNCServerName, LPCSTR lpSourceName)
{
    if (!lpSourceName || !*lpSourceName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return eventlog_open_handle(lpUNCServerName ? lpUNCServerName : "", lpSourceName);
}

extern "C" HANDLE RegisterEventSourceW(LPCWSTR lpUNCServerName, LPCWSTR lpSourceName)
{
    if (!lpSourceName || !*lpSourceName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return eventlog_open_handle(qv::eventlog::utf16_to_utf8(wide_view(lpUNCServerName)),
                                qv::eventlog::utf16_to_utf8(lpSourceName));
}

extern "C" BOOL DeregisterEventSource(HANDLE hEventLog)
{
    return eventlog_close_handle(hEventLog);
}

extern "C" BOOL ReportEventA(HANDLE hEventLog, WORD wType, WORD wCategory, DWORD dwEventID, PVOID lpUserSid,
                             WORD wNumStrings, DWORD dwDataSize, LPCSTR *lpStrings, LPVOID lpRawData)
{
    (void)lpUserSid;
    std::shared_ptr<EventLogHandle> h = eventlog_lookup(hEventLog);
    if (!h)
        return FALSE;
    qv::eventlog::Event event;
    // The A form passes its bytes on unchanged, while the W form converts UTF-16 to UTF-8.
    auto same = [](LPCSTR s) { return std::string(s); };
    if (!build_event(*h, wType, wCategory, dwEventID, wNumStrings, dwDataSize, lpStrings, lpRawData, same,
                     event))
        return FALSE;
    return write_event(*h, event);
}

extern "C" BOOL ReportEventW(HANDLE hEventLog, WORD wType, WORD wCategory, DWORD dwEventID, PVOID lpUserSid,
                             WORD wNumStrings, DWORD dwDataSize, LPCWSTR *lpStrings, LPVOID lpRawData)
{
    (void)lpUserSid;
    std::shared_ptr<EventLogHandle> h = eventlog_lookup(hEventLog);
    if (!h)
        return FALSE;
    qv::eventlog::Event event;
    auto narrow = [](LPCWSTR s) { return qv::eventlog::utf16_to_utf8(s); };
    if (!build_event(*h, wType, wCategory, dwEventID, wNumStrings, dwDataSize, lpStrings, lpRawData, narrow,
                     event))
        return FALSE;
    return write_event(*h, event);
}
