// A machine's event log: <machine>/eventlog.db.
//
// Entries are written the way ReportEvent writes them (source, type, category,
// event id, insertion strings, raw data) and numbered 1, 2, 3 ... in the order
// they were committed, across every process that writes to the same machine.
// Message tables registered per source give each event id its text; readers
// get that text with the entry and render it with render_record().
//
// One EventLog may be shared by the threads of a process. Each process opens
// its own; the database is in WAL mode with a busy time-out, so simhost, the
// services and the tools of one machine may write and read at the same time.
#pragma once

#include "qv/eventlog/status.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qv::eventlog
{

// Entry types, with the values ReportEvent takes.
enum class EventType : uint16_t {
    Success = 0,
    Error = 1,
    Warning = 2,
    Information = 4,
    AuditSuccess = 8,
    AuditFailure = 16,
};

// True for the six values above.
bool is_valid_type(uint16_t type);

// "Error", "Warning", "Information", "AuditSuccess", "AuditFailure" or
// "Success"; "Type<n>" for a value that is none of them.
std::string type_name(uint16_t type);

// The top two bits of a message id, as a message file defines them:
// 0x0... success, 0x4... informational, 0x8... warning, 0xC... error.
enum class Severity : uint8_t { Success = 0, Informational = 1, Warning = 2, Error = 3 };

constexpr Severity severity_of(uint32_t message_id)
{
    return static_cast<Severity>(message_id >> 30);
}
constexpr bool is_informational(uint32_t message_id)
{
    return severity_of(message_id) == Severity::Informational;
}
constexpr bool is_warning(uint32_t message_id)
{
    return severity_of(message_id) == Severity::Warning;
}
constexpr bool is_error(uint32_t message_id)
{
    return severity_of(message_id) == Severity::Error;
}
constexpr uint16_t facility_of(uint32_t message_id)
{
    return (message_id >> 16) & 0x0FFF;
}
constexpr uint16_t code_of(uint32_t message_id)
{
    return message_id & 0xFFFF;
}

// The entry type a message's severity stands for: error and warning map to
// themselves, success and informational to Information.
constexpr EventType type_for_severity(Severity severity)
{
    switch (severity) {
    case Severity::Error:
        return EventType::Error;
    case Severity::Warning:
        return EventType::Warning;
    default:
        return EventType::Information;
    }
}

// Limits a written entry must keep; report() refuses anything beyond them.
inline constexpr size_t kMaxSourceBytes = 255;
inline constexpr size_t kMaxStrings = 256;
inline constexpr size_t kMaxStringBytes = 32766;
inline constexpr size_t kMaxDataBytes = 65536;

// What a writer supplies. Strings are UTF-8 (the ANSI entry points pass their
// bytes through unchanged); none may contain a NUL character.
struct Event {
    std::string source;
    uint16_t type = static_cast<uint16_t>(EventType::Information);
    uint16_t category = 0;
    uint32_t event_id = 0;
    std::vector<std::string> strings;
    std::vector<uint8_t> data;
};

// One entry as a reader sees it.
struct Record {
    uint64_t number = 0;      // 1, 2, 3 ... in commit order; never reused
    int64_t time_written = 0; // seconds since 1970-01-01 00:00:00 UTC
    std::string computer;     // the machine's name when the entry was written
    std::string source;
    uint16_t type = 0;
    uint16_t category = 0;
    uint32_t event_id = 0;
    std::vector<std::string> strings;
    std::vector<uint8_t> data;
    // The source's message text for event_id, when one is registered.
    std::optional<std::string> message;
};

// One message of a source's message table.
struct Message {
    uint32_t id = 0; // the full 32-bit message id, severity bits included
    std::string text;
};

struct ReadOptions {
    // Forwards: records numbered from_record and later; backwards: from_record
    // and earlier. 0 starts at the oldest (forwards) or newest (backwards).
    uint64_t from_record = 0;
    bool backwards = false;
    // Only this source (compared case-insensitively) when not empty.
    std::string source;
    // At most this many records; 0 reads all.
    size_t max_records = 0;
};

class EventLog
{
public:
    // Opens <machine_dir>/eventlog.db, creating it when missing. The machine
    // directory itself must exist. The file is writable by its owner only (the
    // -wal and -shm files too): another user's process opens it read-only and
    // gets access_denied from every call that would change it.
    static Status open(std::string_view machine_dir, std::unique_ptr<EventLog> &log);
    // The same for this process's machine (qv::machine_dir()); not_bound when
    // the process belongs to none.
    static Status open_bound(std::unique_ptr<EventLog> &log);

    struct Impl;
    class Key
    {
        friend class EventLog;
        Key() = default;
    };
    // Only open() can make a Key; use open().
    EventLog(Key, std::unique_ptr<Impl> impl);
    ~EventLog();
    EventLog(const EventLog &) = delete;
    EventLog &operator=(const EventLog &) = delete;

    // Appends one entry; *record_number (when given) receives its number.
    // An invalid entry is refused whole with invalid_argument.
    Status report(const Event &event, uint64_t *record_number = nullptr);

    // Replaces the message table of a source with `messages` (an empty span
    // leaves the source with no messages). Source names compare
    // case-insensitively; a message id given twice is refused.
    Status register_source(std::string_view source, std::span<const Message> messages);
    // Forgets a source's message table; its entries stay and render with the
    // fallback text. Forgetting an unknown source succeeds.
    Status unregister_source(std::string_view source);
    // The text of one message, or nullopt when the source has no such id.
    Status message_text(std::string_view source, uint32_t id, std::optional<std::string> &text);

    // Records in the order the options ask for, each with its message text.
    Status read(const ReadOptions &options, std::vector<Record> &records);
    // Number of the oldest and newest records, both 0 when the log is empty.
    Status record_range(uint64_t &oldest, uint64_t &newest);

    // How long a call waits for another process's lock on the database
    // before it fails with busy; 10 s unless changed.
    void set_busy_timeout(int milliseconds);
    // False when this process may only read the log.
    bool writable() const;

    // The name written as each entry's computer: the "name" (host name) of
    // machine.json, else the machine directory's last component.
    const std::string &computer_name() const;
    // The path of eventlog.db.
    const std::string &path() const;

private:
    std::unique_ptr<Impl> impl_;
};

} // namespace qv::eventlog
