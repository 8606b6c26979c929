// Reading the event log: OpenEventLog, ReadEventLog, CloseEventLog.
#include "eventlog_handle.h"

#include "qvwin/errhandlingapi.h"
#include "qvwin/winerror.h"
#include "qvwin/winevt.h"

#include <cstring>
#include <optional>
#include <vector>

namespace qvwin
{
namespace
{

constexpr size_t kFixedBytes = sizeof(EVENTLOGRECORD);
// Records fetched from the database per step while filling a buffer.
constexpr size_t kBatch = 64;

// Rounds up to a multiple of four: 5 becomes 8, and 8 stays 8.
size_t align4(size_t n)
{
    return (n + 3) & ~size_t{3};
}

// The layout of one record in ReadEventLogA's buffer.
struct Layout {
    size_t source = 0, computer = 0, sid = 0, strings = 0, data = 0, length = 0;
};

// Offsets count from the start of the record. With a 56-byte header, source "App", computer "PC",
// one string "hi" and two data bytes: source 56, computer 60, SID and strings 64 (63 rounded up),
// data 67, length 72 + 4 = 76.
Layout layout_of(const qv::eventlog::Record &r)
{
    Layout l;
    l.source = kFixedBytes;
    l.computer = l.source + r.source.size() + 1;
    l.sid = align4(l.computer + r.computer.size() + 1);
    l.strings = l.sid; // the SID is empty
    size_t at = l.strings;
    for (const std::string &s : r.strings)
        at += s.size() + 1;
    l.data = at;
    l.length = align4(l.data + r.data.size()) + sizeof(DWORD);
    return l;
}

void put(uint8_t *out, const void *bytes, size_t n)
{
    // An empty vector's data() may be null, which memcpy must not be given even for zero bytes.
    if (n)
        std::memcpy(out, bytes, n);
}

void put_text(uint8_t *out, const std::string &s)
{
    put(out, s.data(), s.size());
    out[s.size()] = 0;
}

// Writes the record at out, which has room for layout.length bytes.
void write_record(const qv::eventlog::Record &r, const Layout &l, uint8_t *out)
{
    // Zeroes the alignment gaps, which would otherwise keep old bytes of the caller's buffer.
    std::memset(out, 0, l.length);
    EVENTLOGRECORD head{};
    head.Length = static_cast<DWORD>(l.length);
    head.Reserved = EVENTLOGRECORD_SIGNATURE;
    head.RecordNumber = static_cast<DWORD>(r.number);
    // The record supplies one time, which fills both fields.
    head.TimeGenerated = static_cast<DWORD>(r.time_written);
    head.TimeWritten = static_cast<DWORD>(r.time_written);
    head.EventID = r.event_id;
    head.EventType = r.type;
    head.NumStrings = static_cast<WORD>(r.strings.size());
    head.EventCategory = r.category;
    head.StringOffset = static_cast<DWORD>(l.strings);
    head.UserSidLength = 0;
    head.UserSidOffset = static_cast<DWORD>(l.sid);
    head.DataLength = static_cast<DWORD>(r.data.size());
    head.DataOffset = static_cast<DWORD>(l.data);
    put(out, &head, sizeof head);
    put_text(out + l.source, r.source);
    put_text(out + l.computer, r.computer);
    size_t at = l.strings;
    for (const std::string &s : r.strings) {
        put_text(out + at, s);
        at += s.size() + 1;
    }
    put(out + l.data, r.data.data(), r.data.size());
    // The length is repeated as the last DWORD, so a reader can step backwards from the end of a
    // record.
    put(out + l.length - sizeof(DWORD), &head.Length, sizeof(DWORD));
}

BOOL fail(DWORD error)
{
    SetLastError(error);
    return FALSE;
}

} // namespace
} // namespace qvwin

using namespace qvwin;

extern "C" HANDLE OpenEventLogA(LPCSTR lpUNCServerName, LPCSTR lpSourceName)
{
    if (!lpSourceName || !*lpSourceName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return eventlog_open_handle(lpUNCServerName ? lpUNCServerName : "", lpSourceName);
}

extern "C" BOOL CloseEventLog(HANDLE hEventLog)
{
    return eventlog_close_handle(hEventLog);
}

// Fills the buffer with as many whole records as fit, fetched in batches. Success means at least
// one record was written. The handle's position moves only on success, so after a failure the same
// records can be read again.
extern "C" BOOL ReadEventLogA(HANDLE hEventLog, DWORD dwReadFlags, DWORD dwRecordOffset, LPVOID lpBuffer,
                              DWORD nNumberOfBytesToRead, DWORD *pnBytesRead, DWORD *pnMinNumberOfBytesNeeded)
{
    std::shared_ptr<EventLogHandle> h = eventlog_lookup(hEventLog);
    if (!h)
        return FALSE;
    if (!pnBytesRead || !pnMinNumberOfBytesNeeded || (nNumberOfBytesToRead && !lpBuffer))
        return fail(ERROR_INVALID_PARAMETER);
    *pnBytesRead = 0;
    *pnMinNumberOfBytesNeeded = 0;
    bool sequential = dwReadFlags & EVENTLOG_SEQUENTIAL_READ;
    bool seek = dwReadFlags & EVENTLOG_SEEK_READ;
    bool forwards = dwReadFlags & EVENTLOG_FORWARDS_READ;
    bool backwards = dwReadFlags & EVENTLOG_BACKWARDS_READ;
    DWORD known =
        EVENTLOG_SEQUENTIAL_READ | EVENTLOG_SEEK_READ | EVENTLOG_FORWARDS_READ | EVENTLOG_BACKWARDS_READ;
    // Exactly one of sequential and seek and exactly one of forwards and backwards must be set,
    // and no other flag.
    if (sequential == seek || forwards == backwards || (dwReadFlags & ~known))
        return fail(ERROR_INVALID_PARAMETER);

    // Held for the whole read, so two threads sharing a handle do not both get the same sequential
    // records.
    std::lock_guard<std::mutex> hold(h->lock);
    qv::eventlog::ReadOptions options;
    options.backwards = backwards;
    options.max_records = kBatch;
    if (seek) {
        // 0 is no record number here: for the log it means starting from one end.
        if (dwRecordOffset == 0)
            return fail(ERROR_INVALID_PARAMETER);
        options.from_record = dwRecordOffset;
    } else if (h->next_record == 0 && backwards && h->positioned) {
        return fail(ERROR_HANDLE_EOF); // read backwards past the oldest record
    } else {
        options.from_record = h->next_record;
    }

    uint8_t *out = static_cast<uint8_t *>(lpBuffer);
    size_t used = 0;
    // Also tells whether anything has been written yet, which decides between an error and a
    // shorter result below.
    std::optional<uint64_t> last;
    for (;;) {
        std::vector<qv::eventlog::Record> records;
        qv::eventlog::Status s = h->log->read(options, records);
        if (!s.ok())
            return fail(eventlog_error(s, EventLogOp::Read));
        // Checked on the first batch only: the record asked for must itself be there, and a
        // neighbour does not stand in for it.
        if (seek && !last && (records.empty() || records.front().number != dwRecordOffset))
            return fail(ERROR_INVALID_PARAMETER);
        bool full = false;
        for (const qv::eventlog::Record &r : records) {
            Layout l = layout_of(r);
            // `used` never exceeds the buffer size, so the subtraction cannot wrap.
            if (l.length > nNumberOfBytesToRead - used) {
                // Only a first record that does not fit is an error, with its size reported. A
                // later one ends the read and is the first of the next call.
                if (!last) {
                    *pnMinNumberOfBytesNeeded = static_cast<DWORD>(l.length);
                    return fail(ERROR_INSUFFICIENT_BUFFER);
                }
                full = true;
                break;
            }
            write_record(r, l, out + used);
            used += l.length;
            last = r.number;
        }
        // A batch of fewer than kBatch records means the log has no more in this direction.
        if (full || records.size() < kBatch)
            break;
        // Going on would make from_record 0, which means the newest record, and the read would
        // start over.
        if (backwards && *last == 1)
            break;
        options.from_record = backwards ? *last - 1 : *last + 1;
    }
    if (!last)
        return fail(ERROR_HANDLE_EOF);
    // A seek read moves the position too, so a sequential read can carry on from it. After
    // forwards record 7 the next is 8. After backwards record 1 it is 0, which together with
    // `positioned` makes the next backwards read report the end.
    h->next_record = backwards ? *last - 1 : *last + 1;
    h->positioned = true;
    *pnBytesRead = static_cast<DWORD>(used);
    return TRUE;
}
