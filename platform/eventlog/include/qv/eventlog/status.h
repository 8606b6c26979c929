// The outcome of an event-log call: success, or a reason with a message that
// names what failed. The event log never throws; callers on the kernel side
// are built without exceptions.
#pragma once

#include <string>
#include <utility>

namespace qv::eventlog
{

enum class Errc {
    ok = 0,
    invalid_argument, // the caller's input breaks a documented limit; nothing was written
    not_bound,        // no machine directory is bound to this process
    io_error,         // the database could not be opened, read or written
    busy,             // another process held the database past the busy time-out
    bad_format,       // eventlog.db is not an event log this code understands
    access_denied,    // only the owner of eventlog.db (root) may change the log
};

class [[nodiscard]] Status
{
public:
    Status() = default;
    Status(Errc code, std::string message) : code_(code), message_(std::move(message)) {}

    bool ok() const { return code_ == Errc::ok; }
    Errc code() const { return code_; }
    const std::string &message() const { return message_; }

private:
    Errc code_ = Errc::ok;
    std::string message_;
};

} // namespace qv::eventlog
