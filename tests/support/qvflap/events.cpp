/*
 * Turns the multipath driver's event log texts into kinds, counts and all-dead spells, and follows
 * a machine's log while it runs. The thread that start() launches polls the log and stores each
 * new entry with the time it was seen, and events() hands out a copy under the same lock.
 * count_events() and all_dead_spells() both rest on classify(), which alone knows the wording.
 */
#include "qvflap/events.h"

#include "qv/eventlog/eventlog.h"
#include "qv/eventlog/render.h"

#include <map>
#include <regex>

namespace qvflap
{

struct EventWatcher::Log {
    std::unique_ptr<qv::eventlog::EventLog> log;
};

// The whole text has to match, so a trailing space or newline would make it Other; poll() strips
// those first. For Other, `*subject` is left as it was.
EventKind classify(const std::string &text, std::string *subject)
{
    static const std::pair<EventKind, std::regex> kinds[] = {
        {EventKind::PathDead, std::regex(R"(^Path (\S+) to .+ is dead\.$)")},
        {EventKind::PathAlive, std::regex(R"(^Path (\S+) to .+ is alive\.$)")},
        {EventKind::AllDead, std::regex(R"(^All paths to (.+) are dead\.$)")},
        {EventKind::NotAllDead, std::regex(R"(^Not all paths to (.+) are dead\.$)")},
        {EventKind::Trespassed, std::regex(R"(^Trespassed volume (.+) to \S+\.$)")},
        {EventKind::Restored, std::regex(R"(^Restored volume (.+) to default: \S+\.$)")},
    };
    std::smatch m;
    for (const auto &[kind, pattern] : kinds)
        if (std::regex_match(text, m, pattern)) {
            if (subject)
                *subject = m[1];
            return kind;
        }
    return EventKind::Other;
}

EventCounts count_events(const std::vector<SeenEvent> &events)
{
    EventCounts c;
    // By EventKind, in its order.
    uint64_t *const counter[] = {nullptr,       &c.failovers,  &c.pathsRestored, &c.allDead,
                                 &c.notAllDead, &c.trespassed, &c.restored};
    // Other's slot is null and so is not counted, while PathDead, value 1, adds to failovers. A
    // new kind needs its slot at the same position.
    for (const SeenEvent &e : events)
        if (uint64_t *n = counter[static_cast<size_t>(classify(e.text))])
            ++*n;
    return c;
}

std::vector<AllDeadSpell> all_dead_spells(const std::vector<SeenEvent> &events)
{
    std::vector<AllDeadSpell> spells;
    // Holds indexes rather than pointers, because `spells` may move its elements as it grows.
    std::map<std::string, size_t> open; // volume -> its spell without an end yet
    for (const SeenEvent &e : events) {
        std::string volume;
        EventKind kind = classify(e.text, &volume);
        // A repeated report keeps the first start: dead at 100 ms and again at 300 ms, then not
        // all dead at 2600 ms, is one spell of 2500 ms.
        if (kind == EventKind::AllDead && !open.count(volume)) {
            open[volume] = spells.size();
            spells.push_back({volume, e.seen, std::nullopt});
        } else if (kind == EventKind::NotAllDead && open.count(volume)) {
            AllDeadSpell &s = spells[open[volume]];
            s.lasted = e.seen - s.from;
            open.erase(volume);
        }
    }
    return spells;
}

EventWatcher::EventWatcher(std::string machine, std::chrono::milliseconds every)
    : machine_(std::move(machine)), every_(every), log_(std::make_unique<Log>())
{
}

EventWatcher::~EventWatcher()
{
    stop();
}

bool EventWatcher::start()
{
    if (thread_.joinable())
        return true;
    uint64_t oldest = 0, newest = 0;
    if (!qv::eventlog::EventLog::open(machine_, log_->log).ok() ||
        !log_->log->record_range(oldest, newest).ok()) {
        error_ = "cannot read the event log of " + machine_;
        return false;
    }
    // Set before the thread exists; from then on only that thread uses it, so it needs no lock.
    next_ = newest + 1;
    stop_ = false;
    thread_ = std::thread([this] {
        while (!stop_) {
            poll();
            std::this_thread::sleep_for(every_);
        }
        // Picks up entries written during the last sleep.
        poll();
    });
    return true;
}

void EventWatcher::stop()
{
    // The sleep is not cut short, so the join can take a whole interval and a last read.
    stop_ = true;
    if (thread_.joinable())
        thread_.join();
}

void EventWatcher::poll()
{
    std::vector<qv::eventlog::Record> records;
    qv::eventlog::ReadOptions options;
    options.from_record = next_;
    if (!log_->log->read(options, records).ok())
        return; // busy with a writer: the next poll reads it
    auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(mutex_);
    for (const qv::eventlog::Record &r : records) {
        std::string text = qv::eventlog::render_record(r);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
            text.pop_back();
        events_.push_back({now, r.number, text});
        next_ = r.number + 1;
    }
}

std::vector<SeenEvent> EventWatcher::events() const
{
    std::lock_guard lock(mutex_);
    return events_;
}

} // namespace qvflap
