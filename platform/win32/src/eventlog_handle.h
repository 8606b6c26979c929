// What an event-log handle holds, shared by the writing and reading entry
// points.
#pragma once

#include "handle_table.h"

#include "qv/eventlog/eventlog.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace qvwin
{

class EventLogHandle : public HandleObject
{
public:
    EventLogHandle(std::unique_ptr<qv::eventlog::EventLog> log, std::string source)
        : log(std::move(log)), source(std::move(source))
    {
    }

    const std::unique_ptr<qv::eventlog::EventLog> log;
    const std::string source; // the source entries are written under

    // Sequential read position, guarded by `lock` (two threads may read
    // through one handle): the next record to read. Before the first read
    // (positioned false) 0 means the oldest or newest record, by direction;
    // afterwards 0 means a backwards read has passed record 1.
    std::mutex lock;
    uint64_t next_record = 0;
    bool positioned = false;
};

// Which call a failure happened in, to choose its Win32 error code.
enum class EventLogOp { Open, Write, Read };

// The Win32 error code for a failed event-log call.
DWORD eventlog_error(const qv::eventlog::Status &status, EventLogOp op);

// Opens the machine's log for a handle whose server name is `server` (UTF-8;
// empty for the local machine). NULL with the last error set on failure.
HANDLE eventlog_open_handle(std::string_view server, std::string source);

// The event-log object behind a handle; null with ERROR_INVALID_HANDLE set
// when the handle is not an open event-log handle.
std::shared_ptr<EventLogHandle> eventlog_lookup(HANDLE handle);

// Closes an event-log handle (DeregisterEventSource, CloseEventLog).
BOOL eventlog_close_handle(HANDLE handle);

} // namespace qvwin
