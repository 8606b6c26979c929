// The event-log step of selftest: an entry under a source with a message
// table reads back and renders with its insertion strings.
#include "selftest.h"

#include "qv/eventlog/eventlog.h"
#include "qv/eventlog/render.h"

namespace simctl
{
namespace
{

// Opens the machine's log, registers a source with a one-message table, reports one event and
// reads that same record back by the number the report gave. It then checks the stored fields
// first and the rendered text second, so a difference in storage is told apart from one in
// rendering. Each failure returns at once with its reason in detail.
constexpr const char *kSource = "simctl";
constexpr uint32_t kPassedId = 0x40000001; // informational, facility 0, code 1

} // namespace

bool selftest_eventlog(const std::string &machine_dir, std::string &detail)
{
    std::unique_ptr<qv::eventlog::EventLog> log;
    qv::eventlog::Status s = qv::eventlog::EventLog::open(machine_dir, log);
    if (!s.ok()) {
        detail = s.message();
        return false;
    }
    // %1 and %2 take the event's strings in order, while %%2 is an escaped percent sign and must
    // come out as a literal %2.
    const qv::eventlog::Message table[] = {
        {kPassedId,
         "The self-check of machine %1 wrote this entry with %2 insertion strings (%%2 is \"%2\").\r\n"},
    };
    if (s = log->register_source(kSource, table); !s.ok()) {
        detail = "cannot register source " + std::string(kSource) + ": " + s.message();
        return false;
    }
    qv::eventlog::Event event;
    event.source = kSource;
    event.type = static_cast<uint16_t>(qv::eventlog::EventType::Information);
    event.event_id = kPassedId;
    event.strings = {log->computer_name(), "2"};
    uint64_t number = 0;
    if (s = log->report(event, &number); !s.ok()) {
        detail = "cannot write an entry: " + s.message();
        return false;
    }

    qv::eventlog::ReadOptions options;
    // Starts at the new record and takes one, so entries already in the log do not matter.
    options.from_record = number;
    options.max_records = 1;
    std::vector<qv::eventlog::Record> records;
    if (s = log->read(options, records); !s.ok()) {
        detail = "cannot read entry " + std::to_string(number) + ": " + s.message();
        return false;
    }
    if (records.empty() || records[0].number != number) {
        detail = "entry " + std::to_string(number) + " was written but is not in the log";
        return false;
    }
    const qv::eventlog::Record &r = records[0];
    std::string expected = "The self-check of machine " + log->computer_name() +
                           " wrote this entry with 2 insertion strings (%2 is \"2\").\r\n";
    std::string line = qv::eventlog::format_record_line(r);
    // Set before the comparisons, which only append what differed.
    detail = "wrote and read back: " + line;
    if (r.source != kSource || r.event_id != kPassedId || r.strings != event.strings) {
        detail += " (source, id or strings differ from what was written)";
        return false;
    }
    if (qv::eventlog::render_record(r) != expected) {
        // Drops the closing \r\n, so the expected text does not break the line.
        detail += " (expected the text: " + expected.substr(0, expected.size() - 2) + ")";
        return false;
    }
    return true;
}

} // namespace simctl
