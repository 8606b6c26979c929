// simctl eventlog [DIR]: the machine's event log, one rendered entry a line.
#include "command.h"

#include "qv/eventlog/eventlog.h"
#include "qv/eventlog/render.h"

#include <filesystem>
#include <iostream>

namespace simctl
{
namespace
{

// Opens the event log of the given or default machine directory, reads its records into memory and
// prints them in the order read. Opening and reading each report their own failure and end the
// command before anything is printed.
int run_eventlog(const Invocation &invocation)
{
    if (invocation.args.size() > 1) {
        report_error("eventlog", "takes at most one argument, the machine directory");
        return kExitUsage;
    }
    std::string dir = machine_dir_for(invocation.args.empty() ? std::string() : invocation.args[0]);
    std::unique_ptr<qv::eventlog::EventLog> log;
    qv::eventlog::Status s = qv::eventlog::EventLog::open(dir, log);
    if (!s.ok()) {
        report_error("eventlog", s.message());
        return kExitFailed;
    }
    std::vector<qv::eventlog::Record> records;
    s = log->read({}, records);
    if (!s.ok()) {
        report_error("eventlog", s.message());
        return kExitFailed;
    }
    for (const qv::eventlog::Record &r : records)
        std::cout << qv::eventlog::format_record_line(r) << "\n";
    // Flushed before the stream is tested, so that a failed write, such as to a full disk, shows
    // up in the exit code rather than after it is chosen.
    std::cout.flush();
    return std::cout ? kExitOk : kExitFailed;
}

} // namespace

extern const Command eventlog_command = {
    "eventlog",   "[DIR]", "print the machine's event log: number, time (UTC), type, source, event id, text",
    run_eventlog, false,
};

} // namespace simctl
