/*
 * Takes fabric links down and up again on a background thread, one after another or by random
 * choice. Both loops go through change(), which calls the LinkSwitch and then records the result
 * under the mutex, where the getters read it. RandomFlaps holds no record of which links are down:
 * it picks each step from the set it is handed. Stopping wakes the thread from its pause, joins it
 * and then brings up the links still marked down.
 */
#include "qvflap/toggler.h"

#include "qv/san/admin.h"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace qvflap
{

// The lambda keeps its own copy of the fabric string, so it may outlive the argument. Down sets a
// fault and up clears the fault described by the same JSON.
LinkSwitch fabric_link_switch(const std::string &fabric)
{
    return [fabric](const Link &link, bool down, std::string &error) {
        nlohmann::json fault = {{"kind", "link"}, {"initiator", link.initiator}, {"target", link.target}};
        std::string reply;
        return down ? qv::san::set_fault(fabric, fault.dump(), &reply, &error)
                    : qv::san::clear_fault(fabric, fault.dump(), &reply, &error);
    };
}

// A link shared by several volumes enters links_ once, so it is not drawn more often than the
// others.
RandomFlaps::RandomFlaps(std::vector<std::vector<Link>> volumes, bool neverAll, uint64_t seed)
    : volumes_(std::move(volumes)), neverAll_(neverAll), rng_(seed)
{
    for (const auto &v : volumes_)
        for (const Link &l : v)
            if (std::find(links_.begin(), links_.end(), l) == links_.end())
                links_.push_back(l);
}

// Under the never-all rule each volume that holds the link must have another one up. With h0/a0
// and h0/a1 as a volume and h0/a1 down, h0/a0 is refused.
bool RandomFlaps::may_take_down(const std::set<Link> &down, const Link &link) const
{
    if (down.count(link))
        return false;
    if (!neverAll_)
        return true;
    for (const auto &v : volumes_) {
        if (std::find(v.begin(), v.end(), link) == v.end())
            continue;
        bool anotherUp =
            std::any_of(v.begin(), v.end(), [&](const Link &l) { return l != link && !down.count(l); });
        if (!anotherUp)
            return false;
    }
    return true;
}

// Each link offers at most one step: up if it is down, down if the rule allows it. No choice is
// left when, say, the only volume has a single link under the never-all rule; step is then
// untouched.
bool RandomFlaps::next(const std::set<Link> &down, Step &step)
{
    std::vector<Step> choices;
    for (const Link &l : links_) {
        if (down.count(l))
            choices.push_back({l, false});
        else if (may_take_down(down, l))
            choices.push_back({l, true});
    }
    if (choices.empty())
        return false;
    step = choices[std::uniform_int_distribution<size_t>(0, choices.size() - 1)(rng_)];
    return true;
}

// random_ stays null here, which is what makes start() choose the in-turn loop.
std::unique_ptr<LinkToggler> LinkToggler::in_turn(LinkSwitch change, std::vector<Link> links,
                                                  std::chrono::milliseconds downFor,
                                                  std::chrono::milliseconds upFor)
{
    std::unique_ptr<LinkToggler> t(new LinkToggler(std::move(change)));
    t->links_ = std::move(links);
    t->downFor_ = downFor;
    t->upFor_ = upFor;
    return t;
}

std::unique_ptr<LinkToggler> LinkToggler::at_random(LinkSwitch change, std::vector<std::vector<Link>> volumes,
                                                    std::chrono::milliseconds interval, bool neverAll,
                                                    uint64_t seed)
{
    std::unique_ptr<LinkToggler> t(new LinkToggler(std::move(change)));
    t->random_ = std::make_unique<RandomFlaps>(std::move(volumes), neverAll, seed);
    t->interval_ = interval;
    return t;
}

LinkToggler::~LinkToggler()
{
    stop();
}

void LinkToggler::start()
{
    std::lock_guard lock(mutex_);
    if (thread_.joinable())
        return;
    stop_ = false;
    thread_ = std::thread([this] { random_ ? run_at_random() : run_in_turn(); });
}

void LinkToggler::stop()
{
    {
        // Setting the flag under the mutex keeps the notification from falling between the
        // waiter's check of stop_ and its sleep.
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable())
        thread_.join();
    // The links still down come back, each tried until the fabric takes it.
    std::set<Link> down;
    {
        // change() locks mutex_ itself and erases from down_, so the loop below walks a copy with
        // the lock released.
        std::lock_guard lock(mutex_);
        down = down_;
    }
    for (const Link &l : down)
        for (int attempt = 0; attempt < 3 && !change(l, false); attempt++) {
        }
}

// True if the whole time passed, false once a stop is asked for, even if that came before the
// wait.
bool LinkToggler::pause(std::chrono::milliseconds d)
{
    std::unique_lock lock(mutex_);
    return !wake_.wait_for(lock, d, [this] { return stop_; });
}

bool LinkToggler::change(const Link &link, bool down)
{
    std::string error;
    // The switch is called without the lock, so a slow fabric does not hold up the getters.
    bool done = change_(link, down, error);
    std::lock_guard lock(mutex_);
    if (!done) {
        if (refusals_.size() < 16)
            refusals_.push_back(link.text() + (down ? " down: " : " up: ") + error);
        return false;
    }
    if (down)
        down_.insert(link);
    else
        down_.erase(link);
    mostDown_ = std::max(mostDown_, down_.size());
    toggles_.push_back({std::chrono::steady_clock::now(), link, down});
    return true;
}

void LinkToggler::run_in_turn()
{
    if (links_.empty())
        return;
    for (size_t i = 0;; i = (i + 1) % links_.size()) {
        if (!change(links_[i], true))
            return;
        bool going = pause(downFor_);
        // The link comes up even when a stop cut the pause short.
        change(links_[i], false);
        if (!going || !pause(upFor_))
            return;
    }
}

void LinkToggler::run_at_random()
{
    auto due = std::chrono::steady_clock::now();
    for (;;) {
        std::set<Link> down;
        {
            std::lock_guard lock(mutex_);
            down = down_;
        }
        RandomFlaps::Step step;
        if (random_->next(down, step))
            change(step.link, step.down);
        // Paced by the clock, so that slow fabric calls do not stretch the
        // interval.
        due += interval_;
        // A late step moves the schedule to now instead of being made up by a burst. With an
        // interval of 100 ms, a call of 30 ms is followed by a pause of 70 ms, one of 250 ms by
        // none.
        auto now = std::chrono::steady_clock::now();
        if (due < now)
            due = now;
        if (!pause(std::chrono::duration_cast<std::chrono::milliseconds>(due - now)))
            return;
    }
}

std::vector<Toggle> LinkToggler::toggles() const
{
    std::lock_guard lock(mutex_);
    return toggles_;
}

std::vector<std::string> LinkToggler::refusals() const
{
    std::lock_guard lock(mutex_);
    return refusals_;
}

size_t LinkToggler::most_down() const
{
    std::lock_guard lock(mutex_);
    return mostDown_;
}

} // namespace qvflap
