// Event-tracing sessions, kept by the machine's kernel and reached through
// the kernel socket.
#include "device_ksock.h"
#include "drive_path.h"

#include "qv/ksock.h"

#include "qvwin/evntrace.h"
#include "qvwin/winerror.h"

#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

// Starts, enables, queries and stops event-tracing sessions by turning each API call into one
// request to the kernel socket. The entry points check their arguments, fill a TraceRequest and
// pass it to call(), which sends it and returns either the transport's error or the status in the
// reply. No session state is kept here: callers hold the handle that StartTraceA gives out. Names
// travel in and out through offsets into the caller's properties block.
static_assert(sizeof(EVENT_TRACE_PROPERTIES) == 120, "the properties' fixed part is 120 bytes");
static_assert(offsetof(EVENT_TRACE_PROPERTIES, LogFileNameOffset) == 112, "");
static_assert(sizeof(GUID) == 16, "a GUID is 16 bytes");

namespace ks = qv::ksock;

namespace
{

// Must pass before text_at() runs: with both offsets below BufferSize, its subtraction of offset
// from BufferSize cannot wrap. An offset of 0 passes and means the text is absent.
bool well_formed(const EVENT_TRACE_PROPERTIES *p)
{
    return p && p->Wnode.BufferSize >= sizeof *p && p->LogFileNameOffset < p->Wnode.BufferSize &&
           p->LoggerNameOffset < p->Wnode.BufferSize;
}

// The text at `offset` of the block, up to its end; empty for offset 0.
std::string text_at(const EVENT_TRACE_PROPERTIES *p, ULONG offset)
{
    if (offset == 0)
        return {};
    const char *text = reinterpret_cast<const char *>(p) + offset;
    return std::string(text, strnlen(text, p->Wnode.BufferSize - offset));
}

void put_text_at(EVENT_TRACE_PROPERTIES *p, ULONG offset, std::string_view text)
{
    if (offset == 0 || offset >= p->Wnode.BufferSize)
        return;
    // One byte is kept for the terminator, and longer text is cut without an error. With
    // BufferSize 128 and offset 120, room is 7, so a 10-character text keeps 7 and the NUL lands
    // on byte 127.
    size_t room = p->Wnode.BufferSize - offset - 1;
    size_t n = text.size() < room ? text.size() : room;
    char *out = reinterpret_cast<char *>(p) + offset;
    std::memcpy(out, text.data(), n);
    out[n] = '\0';
}

ULONG call(ks::TraceRequest q, const std::string &name, const std::string &file, const std::string &host,
           uint64_t *handle, std::string *reported)
{
    q.nameLength = static_cast<uint32_t>(name.size());
    q.fileLength = static_cast<uint32_t>(file.size());
    q.hostLength = static_cast<uint32_t>(host.size());
    // The three texts are joined without separators; only the lengths set above tell where each
    // ends, so this order must match theirs.
    std::string tail = name + file + host;
    qvwin::KsockReply reply;
    DWORD error = 0;
    if (!qvwin::ksock_call(ks::kTrace, &q, sizeof q, tail.data(), tail.size(), reply, error))
        return error;
    std::string_view payload = reply.payload;
    ks::TraceReply r;
    // What is left of the payload after the fixed reply must be exactly the file name, or the
    // outputs stay untouched.
    if (!ks::take(payload, r) || payload.size() != r.fileLength)
        return ERROR_INVALID_DATA;
    if (handle)
        *handle = r.handle;
    if (reported)
        reported->assign(payload);
    return static_cast<ULONG>(r.status);
}

} // namespace

extern "C" ULONG StartTraceA(PTRACEHANDLE handle, LPCSTR sessionName, PEVENT_TRACE_PROPERTIES properties)
{
    if (!handle || !sessionName || !*sessionName || !well_formed(properties))
        return ERROR_INVALID_PARAMETER;
    std::string file = text_at(properties, properties->LogFileNameOffset);
    if (file.empty())
        return ERROR_INVALID_PARAMETER;
    DWORD error = 0;
    // The request carries both the caller's spelling of the file and this host path.
    std::string host = qvwin::host_path(file, true, error);
    if (host.empty())
        return error == ERROR_INVALID_NAME ? ERROR_BAD_PATHNAME : ERROR_PATH_NOT_FOUND;
    ks::TraceRequest q{};
    q.op = ks::kTraceStart;
    uint64_t session = 0;
    ULONG st = call(q, sessionName, file, host, &session, nullptr);
    if (st == ERROR_SUCCESS) {
        *handle = session;
        properties->Wnode.HistoricalContext = session;
    }
    return st;
}

extern "C" ULONG EnableTrace(ULONG enable, ULONG enableFlag, ULONG enableLevel, LPCGUID controlGuid,
                             TRACEHANDLE session)
{
    // The kTraceDisable bit shares the flags word with the caller's flags, so a caller's flag
    // containing it is refused rather than taken for a disable.
    if (!controlGuid || session == 0 || (enableFlag & ks::kTraceDisable))
        return ERROR_INVALID_PARAMETER;
    ks::TraceRequest q{};
    q.op = ks::kTraceEnable;
    q.flags = enable ? enableFlag : ks::kTraceDisable;
    q.level = enableLevel;
    q.handle = session;
    std::memcpy(q.control, controlGuid, sizeof q.control);
    return call(q, "", "", "", nullptr, nullptr);
}

extern "C" ULONG ControlTraceA(TRACEHANDLE handle, LPCSTR sessionName, PEVENT_TRACE_PROPERTIES properties,
                               ULONG control)
{
    if ((!handle && (!sessionName || !*sessionName)) || !well_formed(properties) ||
        (control != EVENT_TRACE_CONTROL_QUERY && control != EVENT_TRACE_CONTROL_STOP))
        return ERROR_INVALID_PARAMETER;
    ks::TraceRequest q{};
    q.op = control == EVENT_TRACE_CONTROL_QUERY ? ks::kTraceQuery : ks::kTraceStop;
    q.handle = handle;
    // A nonzero handle takes precedence and the name is sent empty; without one, the check above
    // guarantees sessionName is not null.
    std::string name = handle ? "" : sessionName, file;
    ULONG st = call(q, name, "", "", nullptr, &file);
    if (st == ERROR_SUCCESS) {
        put_text_at(properties, properties->LogFileNameOffset, file);
        // The logger name written back is the caller's own argument, not something the reply
        // supplied.
        if (sessionName)
            put_text_at(properties, properties->LoggerNameOffset, sessionName);
    }
    return st;
}
