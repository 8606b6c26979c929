// The multipath driver's path and volume events as a machine's event log
// records them, with the moment a watcher first saw each: the log's own
// times are whole seconds, a watcher that reads it every 100 ms places an
// event within a tenth of one.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qvflap
{

struct SeenEvent {
    std::chrono::steady_clock::time_point seen;
    uint64_t number = 0;
    std::string text; // rendered, as `simctl eventlog` shows it after the event id
};

// The kinds of events counted, by their texts.
enum class EventKind {
    Other,
    PathDead,   // "Path %2 to %3 is dead."
    PathAlive,  // "Path %2 to %3 is alive."
    AllDead,    // "All paths to %2 are dead."
    NotAllDead, // "Not all paths to %2 are dead."
    Trespassed, // "Trespassed volume %2 to %3."
    Restored,   // "Restored volume %2 to default: %3."
};

// The kind of an event's text and the volume (or path) it names.
EventKind classify(const std::string &text, std::string *subject = nullptr);

struct EventCounts {
    uint64_t failovers = 0;     // paths found dead
    uint64_t pathsRestored = 0; // paths found alive again
    uint64_t allDead = 0, notAllDead = 0, trespassed = 0, restored = 0;
};
EventCounts count_events(const std::vector<SeenEvent> &events);

// A time every path of a volume was dead: from its "All paths to X are
// dead." until the next "Not all paths to X are dead.", if one came.
struct AllDeadSpell {
    std::string volume;
    std::chrono::steady_clock::time_point from;
    std::optional<std::chrono::steady_clock::duration> lasted;
};
std::vector<AllDeadSpell> all_dead_spells(const std::vector<SeenEvent> &events);

class EventWatcher
{
public:
    // Watches `machine`'s event log for entries newer than those it holds now.
    explicit EventWatcher(std::string machine,
                          std::chrono::milliseconds every = std::chrono::milliseconds(100));
    ~EventWatcher();
    EventWatcher(const EventWatcher &) = delete;
    EventWatcher &operator=(const EventWatcher &) = delete;

    // False, with error(), when the log cannot be opened.
    bool start();
    // Reads what came last, then ends.
    void stop();

    std::vector<SeenEvent> events() const;
    const std::string &error() const { return error_; }

private:
    struct Log;
    void poll();

    std::string machine_;
    std::chrono::milliseconds every_;
    std::unique_ptr<Log> log_;
    std::string error_;
    std::atomic<bool> stop_{false};
    uint64_t next_ = 0;
    mutable std::mutex mutex_; // guards events_
    std::vector<SeenEvent> events_;
    std::thread thread_;
};

} // namespace qvflap
