// Link flaps on a booted default machine, under a writer and verifier per
// volume through its pseudo disk: while any link of a volume is up, its
// application sees no failed request and no block that is not what it
// wrote. The links of one volume go down one at a time in turn (down 1 s,
// up 0.5 s, for 24 s); the links of a Kalderion and a QRT volume change at
// random every 200 ms (for 25 s) without ever all being down for either;
// every time the driver found all paths of a volume dead, it found one alive
// again within 3 s, since a link was up all along. A QRT volume whose two
// links to SP A go moves to SP B without a failed request and goes home to
// SP A once the links are back. Each test has a machine of its own; the
// driver's own path test intervals are in force.
#include "../../../../platform/sim/machine_harness.h"
#include "qvtest/require.h"

#include "qvflap/events.h"
#include "qvflap/machine_setup.h"
#include "qvflap/toggler.h"
#include "qvflap/verifier.h"
#include "qvflap/volumes.h"

#include <sstream>

namespace link_flap_e2e_test
{

namespace
{

using namespace std::chrono_literals;
constexpr const char *kHost = "FLAPHOST";
constexpr size_t kVolumes = 6;
// Once every path of a volume is dead while one of its links is up, the
// driver has that long to find a path alive again.
constexpr auto kAllDeadAtMost = 3s;

// The path and volume events, the first 40 of them.
std::string Describe(const std::vector<qvflap::SeenEvent> &events)
{
    std::ostringstream text;
    size_t shown = 0, more = 0;
    for (const qvflap::SeenEvent &e : events) {
        if (qvflap::classify(e.text) == qvflap::EventKind::Other)
            continue;
        if (shown++ < 40)
            text << "  " << e.number << " " << e.text << "\n";
        else
            more++;
    }
    if (more)
        text << "  ... and " << more << " more\n";
    return text.str();
}

// The debug log from each "All paths to volume ... are dead." line on, a
// dozen lines: what the driver did then (its path tests, the requests it
// failed).
std::string AfterAllDead(const std::string &log)
{
    std::string text;
    for (size_t at = log.find("All paths to volume "); at != std::string::npos && text.size() < 8000;
         at = log.find("All paths to volume ", at + 1)) {
        size_t from = log.rfind('\n', at), to = at;
        for (int line = 0; line < 12 && to != std::string::npos; line++)
            to = log.find('\n', to + 1);
        from = from == std::string::npos ? 0 : from + 1;
        text += log.substr(from, to == std::string::npos ? std::string::npos : to + 1 - from) + "...\n";
    }
    return text;
}

class LinkFlap : public e2e::SuiteMachine
{
protected:
    static void SetUpTestSuite()
    {
        if (geteuid() != 0)
            return;
        Start({.host = kHost, .create = {"--mpio"}, .registry = qvflap::log_path_events});
        if (harness_ == nullptr || !harness_->running())
            return;
        std::string error;
        if (!view_.open(machine_, error))
            ADD_FAILURE() << error;
    }

    // Every path of the machine alive, as a test starts: the one before it
    // may have left dead paths that the driver's tests bring back.
    void SetUp() override
    {
        QV_REQUIRE_ROOT("the pseudo disks and the control devices admit administrators only");
        e2e::SuiteMachine::SetUp();
        std::string error;
        ASSERT_TRUE(view_.wait_all_alive(kVolumes, 120s, volumes_, error)) << error;
    }

    void TearDown() override { run_simctl({"fault", "clear", "--fabric", fabric_, "all"}); }

    // The first `count` volumes of an array family.
    std::vector<qvflap::Volume> Of(const std::string &family, size_t count)
    {
        std::vector<qvflap::Volume> chosen;
        for (const qvflap::Volume &v : volumes_)
            if (v.family == family && chosen.size() < count)
                chosen.push_back(v);
        EXPECT_EQ(chosen.size(), count) << family;
        return chosen;
    }

    // Verified I/O on `volumes` for `flapping` while `toggler` runs, then
    // the counts: no failed request, no bad block, flaps the driver saw,
    // and every all-dead spell ended within kAllDeadAtMost.
    void ExpectNoIoLostWhile(const std::vector<qvflap::Volume> &volumes, qvflap::LinkToggler &toggler,
                             std::chrono::seconds flapping)
    {
        qvflap::EventWatcher watcher(machine_);
        ASSERT_TRUE(watcher.start()) << watcher.error();
        std::vector<std::unique_ptr<qvflap::VolumeVerifier>> verifiers;
        for (const qvflap::Volume &v : volumes) {
            verifiers.push_back(std::make_unique<qvflap::VolumeVerifier>(v.drive, 0xF1A0 + v.drive));
            ASSERT_TRUE(verifiers.back()->start()) << verifiers.back()->error();
        }
        auto started = std::chrono::steady_clock::now();
        toggler.start();
        // The flaps are the test: they run for their time.
        std::this_thread::sleep_for(flapping);
        toggler.stop();
        for (auto &v : verifiers)
            v->stop();
        // Events of the last flaps reach the log a moment later.
        std::this_thread::sleep_for(1s);
        watcher.stop();

        std::vector<qvflap::SeenEvent> events = watcher.events();
        EXPECT_TRUE(toggler.refusals().empty()) << toggler.refusals()[0];
        EXPECT_GE(toggler.toggles().size(), 16u);
        for (size_t i = 0; i < volumes.size(); i++) {
            qvflap::IoStats s = verifiers[i]->stats();
            std::ostringstream failures;
            for (size_t f = 0; f < s.failures.size() && f < 5; f++)
                failures << "  " << (s.failures[f].write ? "write" : "read") << " at " << s.failures[f].offset
                         << " failed after "
                         << std::chrono::duration<double>(s.failures[f].at - started).count() << " s: error "
                         << s.failures[f].error << "\n";
            std::cout << volumes[i].pseudoName << ": " << s.ios << " requests, " << s.errors << " failed, "
                      << s.badBlocks << " bad blocks, 99th percentile " << s.percentile_ms(0.99)
                      << " ms, worst " << s.worst_ms() << " ms\n";
            EXPECT_GT(s.ios, 100u) << volumes[i].pseudoName;
            EXPECT_EQ(s.errors, 0u) << volumes[i].pseudoName << " (" << volumes[i].lunName << ") of " << s.ios
                                    << " requests; the first failures:\n"
                                    << failures.str();
            EXPECT_EQ(s.badBlocks, 0u) << volumes[i].pseudoName;
        }
        qvflap::EventCounts counts = qvflap::count_events(events);
        EXPECT_GT(counts.failovers, 0u) << "the driver found no path dead: the links did not flap";
        std::cout << toggler.toggles().size() << " link toggles; " << counts.failovers
                  << " paths found dead, " << counts.pathsRestored
                  << " alive again; all paths of a volume dead " << counts.allDead << " times\n";
        // With a link of the volume up all along, a time every path of it was
        // dead ends within kAllDeadAtMost.
        std::ostringstream late;
        for (const qvflap::AllDeadSpell &spell : qvflap::all_dead_spells(events)) {
            if (!spell.lasted)
                late << "  " << spell.volume << ": never ended\n";
            else if (*spell.lasted > kAllDeadAtMost)
                late << "  " << spell.volume << ": ended after "
                     << std::chrono::duration<double>(*spell.lasted).count() << " s\n";
        }
        // The death of a volume's last live path has its other dead paths
        // tested at once.
        if (counts.allDead > 0) {
            std::string log = debug_log();
            EXPECT_NE(log.find("is scheduled by alldead."), std::string::npos) << AfterAllDead(log);
        }
        EXPECT_TRUE(late.str().empty())
            << "every path of a volume dead for longer than " << kAllDeadAtMost.count() << " s:\n"
            << late.str() << "debug log after all paths died:\n"
            << AfterAllDead(debug_log());
        if (HasFailure())
            std::cout << "path and volume events of the flaps:\n" << Describe(events);
    }

    static inline qvflap::MachineVolumes view_;
    std::vector<qvflap::Volume> volumes_;
};

TEST_F(LinkFlap, TwoVolumesLoseNoIoWhileTheLinksOfOneGoDownInTurn)
{
    std::vector<qvflap::Volume> kald = Of("kalderion", 2);
    ASSERT_EQ(kald.size(), 2u);
    // Both Kalderion volumes run over the same four links: each flap is one
    // of both, and while one link is down three are up.
    ASSERT_EQ(kald[0].links().size(), 4u);
    auto toggler =
        qvflap::LinkToggler::in_turn(qvflap::fabric_link_switch(fabric_), kald[0].links(), 1000ms, 500ms);
    ExpectNoIoLostWhile(kald, *toggler, 24s);
    EXPECT_EQ(toggler->most_down(), 1u);
}

TEST_F(LinkFlap, TwoVolumesLoseNoIoWhileTheLinksOfBothArraysChangeAtRandom)
{
    std::vector<qvflap::Volume> chosen = Of("kalderion", 1), qrt = Of("qrt", 1);
    ASSERT_EQ(chosen.size() + qrt.size(), 2u);
    chosen.push_back(qrt[0]);
    uint64_t seed = static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
    SCOPED_TRACE("random seed " + std::to_string(seed));
    auto toggler = qvflap::LinkToggler::at_random(qvflap::fabric_link_switch(fabric_),
                                                  {chosen[0].links(), chosen[1].links()}, 200ms, true, seed);
    ExpectNoIoLostWhile(chosen, *toggler, 25s);
}

TEST_F(LinkFlap, AQrtVolumeMovesToSpBWhenItsLinksToSpAGoAndReturnsWhenTheyAreBack)
{
    const qvflap::Volume *home = nullptr;
    for (const qvflap::Volume &v : volumes_)
        if (v.family == "qrt" && v.defaultOwner == "SP A" && v.currentOwner == "SP A" && home == nullptr)
            home = &v;
    ASSERT_NE(home, nullptr) << "a QRT volume owned by its default SP A";
    const qvflap::Volume volume = *home;
    std::vector<qvflap::Link> spa = volume.links_to(view_.topology(), "SPA");
    ASSERT_EQ(spa.size(), 2u);
    // Both links to SP A down or back up.
    auto spaLinks = [&, links = qvflap::fabric_link_switch(fabric_)](bool down) {
        for (const qvflap::Link &l : spa) {
            std::string error;
            EXPECT_TRUE(links(l, down, error)) << l.text() << ": " << error;
        }
    };
    auto owner = [&] {
        std::vector<qvflap::Volume> now;
        std::string error;
        if (view_.read(now, error))
            for (const qvflap::Volume &v : now)
                if (v.drive == volume.drive)
                    return v.currentOwner;
        return std::string();
    };
    auto seen = [](const qvflap::EventWatcher &w, qvflap::EventKind kind, const std::string &volume) {
        for (const qvflap::SeenEvent &e : w.events()) {
            std::string subject;
            if (qvflap::classify(e.text, &subject) == kind && subject == volume)
                return true;
        }
        return false;
    };

    qvflap::EventWatcher watcher(machine_);
    ASSERT_TRUE(watcher.start()) << watcher.error();
    qvflap::VolumeVerifier verifier(volume.drive, 0xF1A0 + volume.drive);
    ASSERT_TRUE(verifier.start()) << verifier.error();
    spaLinks(true);
    // QRT volumes are named by their identifier in the driver's events.
    EXPECT_TRUE(eventually([&] { return seen(watcher, qvflap::EventKind::Trespassed, volume.naa); }, 90s))
        << Describe(watcher.events());
    EXPECT_TRUE(eventually([&] { return owner() == "SP B"; }, 30s)) << volume.pseudoName;

    spaLinks(false);
    // Home once SP A's paths test alive and the restore job ran.
    EXPECT_TRUE(eventually([&] { return seen(watcher, qvflap::EventKind::Restored, volume.naa); }, 120s))
        << Describe(watcher.events());
    EXPECT_TRUE(eventually([&] { return owner() == "SP A"; }, 30s)) << volume.pseudoName;
    verifier.stop();
    watcher.stop();
    qvflap::IoStats s = verifier.stats();
    EXPECT_GT(s.ios, 100u);
    EXPECT_EQ(s.errors, 0u) << volume.pseudoName << " of " << s.ios << " requests; events:\n"
                            << Describe(watcher.events());
    EXPECT_EQ(s.badBlocks, 0u);
}

} // namespace

} // namespace link_flap_e2e_test
