// Link flaps on a running fabric, the way an unreliable cable or switch port
// takes links away and gives them back: one link at a time.
//
// - In turn: each link of a list goes down for a while and comes back up,
//   then the next, round and round.
// - At random: every interval one link, picked at random among the links of
//   a set of volumes, changes state: down when it was up, up when it was
//   down. Under the never-all rule a link stays up when taking it down
//   would leave some volume without a link that is up.
//
// The toggler owns the faults it sets: when it stops, every link it took
// down is up again.
#pragma once

#include "qvflap/volumes.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace qvflap
{

// Takes a link down (down) or brings it back up; false with `error` when the
// fabric refused.
using LinkSwitch = std::function<bool(const Link &link, bool down, std::string &error)>;

// The switch of a running fabric: `simctl fault set|clear link` through
// the fabric's control socket, as simctl sends it.
LinkSwitch fabric_link_switch(const std::string &fabric);

// The next link to change under the random rule, and which way. `up` holds
// the links that are up; a volume is the set of its links.
class RandomFlaps
{
public:
    RandomFlaps(std::vector<std::vector<Link>> volumes, bool neverAll, uint64_t seed);

    struct Step {
        Link link;
        bool down = false;
    };
    // The next change, or false when no link may change (every link down is
    // none, and every up link is the last of a volume).
    bool next(const std::set<Link> &down, Step &step);
    // True when taking `link` down, with `down` down already, leaves every
    // volume a link that is up.
    bool may_take_down(const std::set<Link> &down, const Link &link) const;
    const std::vector<Link> &links() const { return links_; }

private:
    std::vector<std::vector<Link>> volumes_;
    std::vector<Link> links_; // of every volume, each once
    bool neverAll_;
    std::mt19937_64 rng_;
};

// One change the toggler made.
struct Toggle {
    std::chrono::steady_clock::time_point at;
    Link link;
    bool down = false;
};

class LinkToggler
{
public:
    // In turn over `links`: each down for `downFor`, then up for `upFor`.
    static std::unique_ptr<LinkToggler> in_turn(LinkSwitch change, std::vector<Link> links,
                                                std::chrono::milliseconds downFor,
                                                std::chrono::milliseconds upFor);
    // At random among the links of `volumes`, one change every `interval`.
    static std::unique_ptr<LinkToggler> at_random(LinkSwitch change, std::vector<std::vector<Link>> volumes,
                                                  std::chrono::milliseconds interval, bool neverAll,
                                                  uint64_t seed);
    ~LinkToggler();
    LinkToggler(const LinkToggler &) = delete;
    LinkToggler &operator=(const LinkToggler &) = delete;

    void start();
    // Ends the flaps and brings every link it took down back up.
    void stop();

    std::vector<Toggle> toggles() const;
    // Changes the fabric refused (their messages, the first few).
    std::vector<std::string> refusals() const;
    // The largest number of links that were down at once.
    size_t most_down() const;

private:
    LinkToggler(LinkSwitch change) : change_(std::move(change)) {}
    void run_in_turn();
    void run_at_random();
    bool change(const Link &link, bool down);
    // Waits `d` or until stopped; false when stopped.
    bool pause(std::chrono::milliseconds d);

    LinkSwitch change_;
    std::vector<Link> links_;
    std::chrono::milliseconds downFor_{0}, upFor_{0}, interval_{0};
    std::unique_ptr<RandomFlaps> random_;

    mutable std::mutex mutex_; // guards everything below
    std::condition_variable wake_;
    bool stop_ = false;
    std::set<Link> down_;
    size_t mostDown_ = 0;
    std::vector<Toggle> toggles_;
    std::vector<std::string> refusals_;
    std::thread thread_;
};

} // namespace qvflap
