// The link toggler on a fabric of its own (a switch that records what it is
// told): in turn, each link down and up again in order; at random, under the
// never-all rule no volume ever has all its links down, without it some
// does; a stopped toggler leaves every link up; what the fabric refuses is
// reported.
#include "qvflap/toggler.h"

#include <gtest/gtest.h>

#include <map>

namespace toggler_test
{
namespace
{

using qvflap::Link;

// Two volumes of four links, two shared, as two arrays behind one HBA pair.
const std::vector<Link> kFirst = {{"h0", "a0"}, {"h0", "a1"}, {"h1", "a2"}, {"h1", "a3"}};
// Shares h0/a0 and h1/a2 with kFirst, which leaves six different links in the two volumes.
const std::vector<Link> kSecond = {{"h0", "a0"}, {"h1", "a2"}, {"h0", "b0"}, {"h1", "b1"}};

// A fabric that keeps the links that are down.
struct FakeFabric {
    // The toggler's thread calls the switch while the test thread polls count(), so both take this
    // lock.
    std::mutex mutex;
    std::set<Link> down;
    std::vector<std::pair<Link, bool>> calls;
    bool refuse = false;

    // The lambda holds a pointer to this fabric, which must outlive the toggler; the tests declare
    // the fabric first, so it is destroyed last.
    qvflap::LinkSwitch link_switch()
    {
        return [this](const Link &l, bool goDown, std::string &error) {
            std::lock_guard lock(mutex);
            // A refusal leaves down and calls as they were.
            if (refuse) {
                error = "no such link";
                return false;
            }
            calls.emplace_back(l, goDown);
            goDown ? (void)down.insert(l) : (void)down.erase(l);
            return true;
        };
    }
    size_t count()
    {
        std::lock_guard lock(mutex);
        return calls.size();
    }
};

// Polls every 2 ms for up to 20 s, so a test goes on as soon as its condition holds and a slow
// machine still has time.
bool Eventually(const std::function<bool()> &done)
{
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

bool AllDown(const std::set<Link> &down, const std::vector<Link> &volume)
{
    return std::all_of(volume.begin(), volume.end(), [&](const Link &l) { return down.count(l) > 0; });
}

TEST(RandomFlaps, UnderTheNeverAllRuleEveryVolumeKeepsALinkUp)
{
    // The run without the rule must reach a state with a whole volume down, which shows that the
    // steps are enough for the rule to matter.
    for (bool neverAll : {true, false}) {
        qvflap::RandomFlaps flaps({kFirst, kSecond}, neverAll, 1);
        EXPECT_EQ(flaps.links().size(), 6u);
        std::set<Link> down;
        std::map<Link, int> changes;
        bool everAllDown = false;
        for (int step = 0; step < 20000; step++) {
            qvflap::RandomFlaps::Step s;
            ASSERT_TRUE(flaps.next(down, s));
            EXPECT_EQ(s.down, !down.count(s.link));
            // insert and erase return different types; the casts to void let them stand in one
            // conditional expression.
            s.down ? (void)down.insert(s.link) : (void)down.erase(s.link);
            changes[s.link]++;
            everAllDown = everAllDown || AllDown(down, kFirst) || AllDown(down, kSecond);
        }
        EXPECT_EQ(everAllDown, !neverAll) << "never-all " << neverAll;
        EXPECT_EQ(changes.size(), 6u) << "every link flaps";
    }
}

TEST(RandomFlaps, TheLastLinkUpOfAVolumeStaysUp)
{
    qvflap::RandomFlaps flaps({kFirst}, true, 1);
    // All but the last link, h1/a3, are down.
    std::set<Link> down(kFirst.begin(), kFirst.end() - 1);
    EXPECT_FALSE(flaps.may_take_down(down, kFirst.back()));
    // The set is never updated, so each of the 100 draws faces the same state, where only the
    // three links that are down can be chosen.
    for (int i = 0; i < 100; i++) {
        qvflap::RandomFlaps::Step s;
        ASSERT_TRUE(flaps.next(down, s));
        EXPECT_FALSE(s.down) << s.link.text();
    }
}

TEST(LinkToggler, InTurnTakesEachLinkDownAndUpInOrder)
{
    FakeFabric fabric;
    auto toggler = qvflap::LinkToggler::in_turn(fabric.link_switch(), kFirst, std::chrono::milliseconds(1),
                                                std::chrono::milliseconds(1));
    toggler->start();
    // Four links make eight changes a round, so twelve calls reach into the second round and cover
    // the wrap to the first link.
    ASSERT_TRUE(Eventually([&] { return fabric.count() >= 12; }));
    toggler->stop();
    std::vector<qvflap::Toggle> toggles = toggler->toggles();
    ASSERT_GE(toggles.size(), 12u);
    for (size_t i = 0; i < 12; i++) {
        // Two changes belong to each link: i = 9 gives (9 / 2) % 4 = 0, the first link again, and
        // being odd it is the change up.
        EXPECT_EQ(toggles[i].link, kFirst[(i / 2) % 4]) << i;
        EXPECT_EQ(toggles[i].down, i % 2 == 0) << i;
    }
    // In turn, a link is up again before the next goes down, so no two are ever down together.
    EXPECT_EQ(toggler->most_down(), 1u);
    // Read without the lock, which is fine because stop() has joined the thread.
    EXPECT_TRUE(fabric.down.empty());
}

TEST(LinkToggler, AtRandomLeavesEveryLinkUpWhenStopped)
{
    FakeFabric fabric;
    auto toggler = qvflap::LinkToggler::at_random(fabric.link_switch(), {kFirst, kSecond},
                                                  std::chrono::milliseconds(1), true, 5);
    toggler->start();
    // Waiting for three links down at once makes sure that the stop has had overlapping outages to
    // deal with.
    ASSERT_TRUE(Eventually([&] { return toggler->most_down() >= 3; }));
    toggler->stop();
    EXPECT_TRUE(fabric.down.empty());
    EXPECT_TRUE(toggler->refusals().empty());
    // Replays the recorded changes one by one, so the rule is checked after each of them and not
    // just at the end.
    std::set<Link> down;
    for (const qvflap::Toggle &t : toggler->toggles()) {
        t.down ? (void)down.insert(t.link) : (void)down.erase(t.link);
        EXPECT_FALSE(AllDown(down, kFirst) || AllDown(down, kSecond));
    }
}

TEST(LinkToggler, WhatTheFabricRefusesIsReported)
{
    FakeFabric fabric;
    fabric.refuse = true;
    auto toggler = qvflap::LinkToggler::in_turn(fabric.link_switch(), kFirst, std::chrono::milliseconds(1),
                                                std::chrono::milliseconds(1));
    toggler->start();
    // In-turn mode gives up at the first refused take-down, so the first refusal is that of h0/a0
    // and no toggle is recorded.
    ASSERT_TRUE(Eventually([&] { return !toggler->refusals().empty(); }));
    toggler->stop();
    EXPECT_EQ(toggler->refusals()[0], "h0/a0 down: no such link");
    EXPECT_TRUE(toggler->toggles().empty());
}

} // namespace
} // namespace toggler_test
