// The monitor's two long waits at their own lengths: without the service it
// asks for about two minutes before it says so, and the first restart
// reminder comes 200 to 210 s after the start. Each is a part of its own,
// run beside the other.
#include "monitor_fixture.h"

namespace zarmon_long_test
{
namespace
{

using namespace monitorfix;

// The monitor's own periods, not the short ones of the other tests.
void own_periods()
{
    machine();
    g_monitorTiming = MonitorTiming{};
}

TEST(MonitorLong, WithoutTheServiceItWaitsAboutTwoMinutes)
{
    own_periods();
    auto started = std::chrono::steady_clock::now();
    MonitorRun run({});
    // The process shows nothing until the box: its driver starts with it.
    auto c = qvui::Client::connect(machine(), getpid(), std::chrono::seconds(180));
    ASSERT_TRUE(c);
    qvui::Snapshot s;
    ASSERT_TRUE(c->wait_for(
        [](const qvui::Snapshot &snap) {
            return snap.of_kind("box") &&
                   snap.of_kind("box")->body ==
                       "RPC server is unavailable. Please ensure that Quorvanel service is "
                       "running.";
        },
        &s, std::chrono::seconds(180)));
    auto waited = std::chrono::steady_clock::now() - started;
    // 3 s, then 40 checks 3 s apart (the last without a wait after it).
    EXPECT_GE(waited, std::chrono::seconds(119));
    EXPECT_LE(waited, std::chrono::seconds(140));
    ASSERT_EQ(c->answer_box(0), "");
    ASSERT_TRUE(run.ended());
    EXPECT_EQ(run.code.get(), 0);
}

TEST(MonitorLong, TheFirstReminderComesAfterAboutTwoHundredSeconds)
{
    own_periods();
    auto started = std::chrono::steady_clock::now();
    MonitorRun run({"rebootPending"});
    auto c = client();
    ASSERT_TRUE(c);
    std::string data;
    ASSERT_TRUE(wait_listing(
        *c, [](const std::string &d) { return !trays(d).empty() && !trays(d).front().balloon.empty(); },
        &data, std::chrono::seconds(230)))
        << data;
    auto waited = std::chrono::steady_clock::now() - started;
    EXPECT_GE(waited, std::chrono::seconds(200));
    EXPECT_LE(waited, std::chrono::seconds(210));
    EXPECT_EQ(trays(data).front().balloon,
              "You must restart your system for the configuration changes made to "
              "Harlo OXA Quorvanel to take effect");
    EXPECT_EQ(trays(data).front().balloonTitle, "Quorvanel Monitor");
}

} // namespace
} // namespace zarmon_long_test
