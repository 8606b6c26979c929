// The driver's path and volume events: their kinds by their texts, the
// spells during which every path of a volume was dead, and a watcher that
// sees the entries a machine's event log gets after it started.
#include "qvflap/events.h"

#include "qv/eventlog/eventlog.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace events_test
{
namespace
{

using qvflap::EventKind;
using namespace std::chrono_literals;

// Runs one text of each kind through classify(), then two that must stay Other. The bus text also
// ends in "is dead.", which shows that the ending alone does not make a PathDead.
TEST(Events, KindsAndSubjectsComeFromTheTexts)
{
    const std::tuple<const char *, EventKind, const char *> cases[] = {
        {"Path mpio&0001&0001&1_1_1_0 to Kald 000197600123 vol 0101 is dead.", EventKind::PathDead,
         "mpio&0001&0001&1_1_1_0"},
        {"Path mpio&0001&0001&0_2_0_0 to 6A517C36BB01E0AF821D877C00000000 is alive.", EventKind::PathAlive,
         "mpio&0001&0001&0_2_0_0"},
        {"All paths to Kald 000197600123 vol 0101 are dead.", EventKind::AllDead,
         "Kald 000197600123 vol 0101"},
        {"Not all paths to Kald 000197600123 vol 0101 are dead.", EventKind::NotAllDead,
         "Kald 000197600123 vol 0101"},
        {"Trespassed volume 6A517C36BB01E0AF821D877C00000000 to B.", EventKind::Trespassed,
         "6A517C36BB01E0AF821D877C00000000"},
        {"Restored volume 6A517C36BB01E0AF821D877C00000000 to default: A.", EventKind::Restored,
         "6A517C36BB01E0AF821D877C00000000"},
        {"Bus 0 to kald1 port FA-1A-0 is dead.", EventKind::Other, ""},
        {"Quorvanel OxavMpx driver loaded.", EventKind::Other, ""},
    };
    for (const auto &[text, kind, subject] : cases) {
        // Fresh for each case, since classify() does not write it for Other and the expected empty
        // subject would otherwise meet the previous case's name.
        std::string named;
        EXPECT_EQ(qvflap::classify(text, &named), kind) << text;
        EXPECT_EQ(named, subject) << text;
    }
}

// Builds events from pairs of milliseconds and text, numbered from 1 in list order. The times
// count from the clock's epoch, so differences between them are exact and no test has to sleep.
std::vector<qvflap::SeenEvent> Timeline(const std::vector<std::pair<int, const char *>> &at)
{
    std::vector<qvflap::SeenEvent> events;
    auto zero = std::chrono::steady_clock::time_point{};
    for (const auto &[ms, text] : at)
        events.push_back({zero + std::chrono::milliseconds(ms), events.size() + 1, text});
    return events;
}

// Two volumes overlap here, so a spell must end only on its own volume's text. The entry at 300 ms
// falls inside harddisk0's open spell and adds none, while the one at 5000 ms comes after its end
// and starts a third.
TEST(Events, AnAllDeadSpellLastsUntilItsVolumeHasAPathAgain)
{
    auto events = Timeline({{0, "Path c0t0d0 to harddisk0 is dead."},
                            {100, "All paths to harddisk0 are dead."},
                            {150, "All paths to harddisk1 are dead."},
                            {300, "All paths to harddisk0 are dead."},
                            {2600, "Not all paths to harddisk0 are dead."},
                            {2700, "Path c0t0d0 to harddisk0 is alive."},
                            {5000, "All paths to harddisk0 are dead."}});
    std::vector<qvflap::AllDeadSpell> spells = qvflap::all_dead_spells(events);
    ASSERT_EQ(spells.size(), 3u);
    EXPECT_EQ(spells[0].volume, "harddisk0");
    ASSERT_TRUE(spells[0].lasted);
    // From 100 ms to 2600 ms; counting from the repeat at 300 ms would give 2300 ms.
    EXPECT_EQ(*spells[0].lasted, 2500ms);
    EXPECT_EQ(spells[1].volume, "harddisk1");
    // Nothing ends harddisk1's spell from 150 ms, nor harddisk0's second one, so neither has a
    // length.
    EXPECT_FALSE(spells[1].lasted);
    EXPECT_FALSE(spells[2].lasted);
    qvflap::EventCounts c = qvflap::count_events(events);
    EXPECT_EQ(c.failovers, 1u);
    EXPECT_EQ(c.pathsRestored, 1u);
    // Counts entries, not spells: the repeat at 300 ms is included, which makes four against three
    // spells.
    EXPECT_EQ(c.allDead, 4u);
    EXPECT_EQ(c.notAllDead, 1u);
}

// One entry is written before start() and one after it, and only the second may show up.
TEST(EventWatcher, SeesTheEntriesWrittenAfterItStarted)
{
    std::string dir = (std::filesystem::temp_directory_path() / "qvflap-events-XXXXXX").string();
    // mkdtemp replaces the X's in place, so `dir` holds the real name afterwards.
    ASSERT_NE(mkdtemp(dir.data()), nullptr);
    {
        std::unique_ptr<qv::eventlog::EventLog> log;
        ASSERT_TRUE(qv::eventlog::EventLog::open(dir, log).ok());
        const qv::eventlog::Message table[] = {{0xC0080064u, "Path %2 to %3 is dead."}};
        ASSERT_TRUE(log->register_source("OxavMpx", table).ok());
        // The strings are numbered from 1: "c0t0d0" fills %2 and "harddisk0" fills %3, while the
        // empty first one is not used by this message.
        qv::eventlog::Event dead{"OxavMpx", 1, 0, 0xC0080064u, {"", "c0t0d0", "harddisk0"}, {}};
        ASSERT_TRUE(log->report(dead).ok());

        qvflap::EventWatcher watcher(dir, 5ms);
        ASSERT_TRUE(watcher.start()) << watcher.error();
        dead.strings[1] = "c1t0d0";
        ASSERT_TRUE(log->report(dead).ok());
        // The wait ends as soon as an event shows; the 20 s only keep a watcher that sees nothing
        // from hanging the test.
        auto until = std::chrono::steady_clock::now() + 20s;
        while (watcher.events().empty() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(5ms);
        // Joins the watcher's thread, so the list read next can no longer grow.
        watcher.stop();
        std::vector<qvflap::SeenEvent> seen = watcher.events();
        ASSERT_EQ(seen.size(), 1u);
        // Record 1 was in the log before the watcher started, so the first one seen is number 2.
        EXPECT_EQ(seen[0].number, 2u);
        EXPECT_EQ(seen[0].text, "Path c1t0d0 to harddisk0 is dead.");
    }
    std::filesystem::remove_all(dir);
}

} // namespace
} // namespace events_test
