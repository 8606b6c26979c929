// The monitor as a person sees it: its icon, tip and flashing following the
// service's counts, the beep and the console brought up as its settings say,
// the icon back after the area is made anew, its menu with the shield and
// the close with its questions, a second monitor refused, a missing
// resource library, no service, and the restart reminder's balloon.
#include "monitor_fixture.h"

#include "qvui/browser.h"

#include <fstream>

namespace zarmon_monitor_test
{
namespace
{

using namespace monitorfix;

std::string box_text(const qvui::Snapshot &s)
{
    const qvui::Window *box = s.of_kind("box");
    return box ? box->body : "";
}

// Answers the next box holding `text` with `button`: its caption.
std::string answer(qvui::Client &c, const std::string &text, int button = 0, unsigned *type = nullptr)
{
    qvui::Snapshot s;
    if (!c.wait_for([&](const qvui::Snapshot &snap) { return box_text(snap) == text; }, &s))
        return "no box: " + box_text(s);
    const qvui::Window *box = s.of_kind("box");
    if (type)
        *type = box->type;
    std::string caption = box->text;
    EXPECT_EQ(c.answer_box(button), "");
    return caption;
}

const char *const kCloseQuestion =
    "Closing the monitor disables the Quorvanel change of status alert function.\n "
    "\tDo you want to close the monitor now?";
const char *const kCloseNotice =
    "You can restart the monitor from Start->Programs->OXA->Quorvanel Monitor shortcut";

// Closes the monitor as a person does: right click, "&Close Monitor", Yes.
void close_monitor(qvui::Client &c, const std::string &data)
{
    ASSERT_FALSE(trays(data).empty()) << data;
    ASSERT_EQ(c.request({"tray", trays(data).front().window, "0", std::to_string(WM_RBUTTONUP)}), "");
    ASSERT_TRUE(c.wait_for([](const qvui::Snapshot &snap) { return snap.of_kind("menu"); }));
    ASSERT_EQ(c.answer_menu(4), "");
    answer(c, kCloseQuestion, IDYES);
    answer(c, kCloseNotice);
}

TEST(Monitor, WithoutTheServiceItSaysSoAndEnds)
{
    MonitorRun run({});
    auto c = client();
    ASSERT_TRUE(c);
    unsigned type = 0;
    EXPECT_EQ(
        answer(*c, "RPC server is unavailable. Please ensure that Quorvanel service is running.", 0, &type),
        "Quorvanel Monitor");
    EXPECT_EQ(type, static_cast<unsigned>(MB_ICONINFORMATION));
    ASSERT_TRUE(run.ended());
    EXPECT_EQ(run.code.get(), 0);
}

TEST(Monitor, TheIconFollowsThePathCounts)
{
    Service::get().start();
    Service::get().set(10, 0);
    int popped = g_consoleRequests[1];
    MonitorRun run({});
    auto c = client();
    ASSERT_TRUE(c);
    std::string data;
    ASSERT_TRUE(wait_listing(
        *c, [](const std::string &d) { return !trays(d).empty(); }, &data))
        << data;

    // Degraded: the tip, the two icons taking turns every blink, the console
    // brought up once, and no beep by default.
    int before = beeps(data);
    Service::get().set(6, 4);
    ASSERT_TRUE(wait_listing(
        *c, [](const std::string &d) { return tip_is(d, "Quorvanel (degraded)"); }, &data))
        << data;
    ASSERT_TRUE(wait_listing(
        *c,
        [](const std::string &d) {
            std::vector<std::string> log = icon_log(d);
            return log.size() >= 4 && log[log.size() - 4] == "oxazarres.dll#103" &&
                   log[log.size() - 3] == "oxazarres.dll#106" && log[log.size() - 2] == "oxazarres.dll#103" &&
                   log.back() == "oxazarres.dll#106";
        },
        &data))
        << data;
    EXPECT_EQ(beeps(data), before);
    EXPECT_EQ(g_consoleRequests[1], popped + 1);

    // "Beep" 1 is read at the next tick: the warning beep every blink.
    setting("Beep", 1);
    ASSERT_TRUE(wait_listing(
        *c, [&](const std::string &d) { return beeps(d) >= before + 2; }, &data))
        << data;
    EXPECT_NE(data.find("\nbeeps\t" + std::to_string(beeps(data)) + "\t48\n"), std::string::npos);
    setting("Beep", 0);

    // All failed, then optimal again.
    Service::get().set(0, 4);
    ASSERT_TRUE(wait_listing(
        *c, [](const std::string &d) { return tip_is(d, "Quorvanel (all failed)"); }, &data));
    ASSERT_TRUE(wait_listing(
        *c,
        [](const std::string &d) {
            return !icon_log(d).empty() && icon_log(d).back() == "oxazarres.dll#102";
        },
        &data))
        << data;
    EXPECT_EQ(g_consoleRequests[1], popped + 2);
    Service::get().set(10, 0);
    ASSERT_TRUE(wait_listing(
        *c, [](const std::string &d) { return tip_is(d, "Quorvanel (optimal)"); }, &data));
    ASSERT_TRUE(wait_listing(
        *c,
        [](const std::string &d) {
            return !trays(d).empty() && trays(d).front().icon == "oxazarres.dll#106";
        },
        &data));

    // A counts call that fails: the driver cannot be queried.
    Service::get().set(10, 0, true);
    ASSERT_TRUE(wait_listing(
        *c, [](const std::string &d) { return tip_is(d, "Quorvanel (Cannot query the driver)"); }, &data))
        << data;
    ASSERT_TRUE(wait_listing(
        *c,
        [](const std::string &d) {
            return !icon_log(d).empty() && icon_log(d).back() == "oxazarres.dll#105";
        },
        &data));
    Service::get().set(10, 0);
    ASSERT_TRUE(wait_listing(
        *c, [](const std::string &d) { return tip_is(d, "Quorvanel (optimal)"); }, &data));

    // The area made anew: the icon is back within a blink or two.
    ASSERT_EQ(c->request({"tray", "restart"}), "");
    auto restarted = std::chrono::steady_clock::now();
    ASSERT_TRUE(wait_listing(
        *c, [](const std::string &d) { return !trays(d).empty(); }, &data));
    EXPECT_LT(std::chrono::steady_clock::now() - restarted, std::chrono::milliseconds(5 * 100));

    // Right click: the menu, the console entry with the shield drawn beside it.
    std::string window = trays(data).front().window;
    ASSERT_EQ(c->request({"tray", window, "0", std::to_string(WM_RBUTTONUP)}), "");
    qvui::Snapshot s;
    ASSERT_TRUE(c->wait_for([](const qvui::Snapshot &snap) { return snap.of_kind("menu"); }, &s));
    const qvui::Window *menu = s.of_kind("menu");
    ASSERT_EQ(menu->menu.size(), 2u);
    EXPECT_EQ(menu->menu[0].command, 2u);
    EXPECT_EQ(menu->menu[0].text, "Quorvanel &Administrator...");
    EXPECT_EQ(menu->menu[1].command, 4u);
    EXPECT_EQ(menu->menu[1].text, "&Close Monitor");
    c->request({"list"}, &data);
    EXPECT_NE(data.find("\t2\ticon 1187 763 16 16 stock#77\n"), std::string::npos) << data;

    // Close: the warning question, No keeps it; Yes ends it with the notice.
    ASSERT_EQ(c->answer_menu(4), "");
    const std::string question = kCloseQuestion;
    unsigned type = 0;
    EXPECT_EQ(answer(*c, question, IDNO, &type), "Quorvanel Monitor");
    EXPECT_EQ(type, static_cast<unsigned>(MB_ICONWARNING | MB_YESNO));
    EXPECT_FALSE(run.ended(std::chrono::milliseconds(300)));
    ASSERT_EQ(c->request({"tray", window, "0", std::to_string(WM_RBUTTONUP)}), "");
    ASSERT_TRUE(c->wait_for([](const qvui::Snapshot &snap) { return snap.of_kind("menu"); }));
    ASSERT_EQ(c->answer_menu(4), "");
    EXPECT_EQ(answer(*c, question, IDYES), "Quorvanel Monitor");
    EXPECT_EQ(answer(*c, "You can restart the monitor from Start->Programs->OXA->Quorvanel Monitor shortcut",
                     0, &type),
              "Quorvanel Monitor");
    EXPECT_EQ(type, static_cast<unsigned>(MB_ICONINFORMATION));
    ASSERT_TRUE(run.ended());
    EXPECT_EQ(run.code.get(), 0);
    c->request({"list"}, &data);
    EXPECT_TRUE(trays(data).empty()) << data;
}

TEST(Monitor, ASecondMonitorIsRefused)
{
    Service::get().start();
    MonitorRun first({});
    auto c = client();
    ASSERT_TRUE(c);
    ASSERT_TRUE(wait_listing(
        *c, [](const std::string &d) { return !trays(d).empty(); }, nullptr));
    // A second reminder ends silently; a second monitor says why.
    MonitorRun reminder({"REBOOTPENDING"});
    ASSERT_TRUE(reminder.ended());
    EXPECT_EQ(reminder.code.get(), 0);
    MonitorRun second({});
    unsigned type = 0;
    EXPECT_EQ(answer(*c, "Another instance of Monitor is already running", 0, &type), "Quorvanel Monitor");
    EXPECT_EQ(type, static_cast<unsigned>(MB_ICONINFORMATION));
    ASSERT_TRUE(second.ended());
    std::string data;
    c->request({"list"}, &data);
    ASSERT_EQ(trays(data).size(), 1u);
    close_monitor(*c, data);
    ASSERT_TRUE(first.ended());
}

TEST(Monitor, WithoutItsLibraryItGoesOnWithoutTextsOrIcons)
{
    Service::get().start();
    Service::get().set(10, 0);
    MonitorRun run({}, "C:\\Empty");
    auto c = client();
    ASSERT_TRUE(c);
    EXPECT_EQ(answer(*c, "Couldn't load oxazarres.dll!"), "");
    Service::get().set(6, 4);
    std::string data;
    ASSERT_TRUE(wait_listing(
        *c, [](const std::string &d) { return tip_is(d, " (degraded)"); }, &data))
        << data;
    ASSERT_EQ(c->request({"tray", trays(data).front().window, "0", std::to_string(WM_RBUTTONUP)}), "");
    qvui::Snapshot s;
    ASSERT_TRUE(c->wait_for([](const qvui::Snapshot &snap) { return snap.of_kind("menu"); }, &s));
    EXPECT_EQ(s.of_kind("menu")->menu[0].text, "&Administrator");
    ASSERT_EQ(c->answer_menu(0), "");
    close_monitor(*c, data);
    ASSERT_TRUE(run.ended());
    Service::get().set(10, 0);
}

TEST(Monitor, TheReminderShowsItsBalloonAfterTwoWaits)
{
    auto started = std::chrono::steady_clock::now();
    MonitorRun run({"rebootPending"});
    auto c = client();
    ASSERT_TRUE(c);
    std::string data;
    ASSERT_TRUE(wait_listing(
        *c,
        [](const std::string &d) {
            return !trays(d).empty() && trays(d).front().balloon ==
                                            "You must restart your system for the configuration changes made "
                                            "to Harlo OXA Quorvanel to take effect";
        },
        &data))
        << data;
    // The start's delay and the first wait twice: 100 + 300 + 300 ms here.
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(700));
    EXPECT_EQ(trays(data).front().balloonTitle, "Quorvanel Monitor");
    EXPECT_EQ(trays(data).front().icon, "oxazarres.dll#106");
    EXPECT_NE(data.find("\tballoon\tQuorvanel Monitor\tYou must restart"), std::string::npos);
    // The area made anew: the icon comes back with the next reminder.
    ASSERT_EQ(c->request({"tray", "restart"}), "");
    ASSERT_TRUE(wait_listing(
        *c, [](const std::string &d) { return !trays(d).empty(); }, &data))
        << data;
    close_monitor(*c, data);
    ASSERT_TRUE(run.ended());
}

TEST(MonitorBrowser, TheTrayMenuByMouseOnTheDesktopsPage)
{
    Service::get().start();
    // A steady icon: the page is not drawn anew under the pointer.
    setting("Flash", 0);
    Service::get().set(6, 4);
    std::string simctl = SIMCTL_PATH;
    ASSERT_EQ(system((simctl + " desktop start " + machine() + " > /dev/null").c_str()), 0);
    MonitorRun run({});
    auto c = client();
    ASSERT_TRUE(c);
    std::string data;
    ASSERT_TRUE(wait_listing(
        *c, [](const std::string &d) { return tip_is(d, "Quorvanel (degraded)"); }, &data));
    std::string url;
    std::ifstream(machine() + "/run/desktop.url") >> url;
    {
        qvui::Browser b;
        ASSERT_TRUE(b.ready());
        b.in_session("POST", "/url", {{"url", url}});
        // A right click on the icon brings up the menu; its Close, then Yes.
        qvui::Snapshot s;
        for (int i = 0; i < 20 && !c->list().of_kind("menu"); ++i) {
            b.right_click(b.element(".icon"));
            c->wait_for([](const qvui::Snapshot &snap) { return snap.of_kind("menu"); }, nullptr,
                        std::chrono::milliseconds(500));
        }
        ASSERT_TRUE(c->list().of_kind("menu")) << b.last_ << "\n"
                                               << b.page_text() << "\n"
                                               << b.element(".icon");
        std::string picture = b.in_session("GET", "/screenshot")["value"];
        EXPECT_GT(picture.size(), 1000u);
        for (const char *press : {"Close Monitor", "Yes", "OK"}) {
            std::string element;
            auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while ((element = b.element_with_text("button", press)).empty() &&
                   std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            ASSERT_FALSE(element.empty()) << press << "\n" << b.page_text();
            b.click(element);
            if (std::string(press) == "Close Monitor") {
                ASSERT_TRUE(c->wait_for([](const qvui::Snapshot &snap) { return snap.of_kind("box"); }));
            }
        }
    }
    ASSERT_TRUE(run.ended());
    EXPECT_EQ(run.code.get(), 0);
    system((simctl + " desktop stop " + machine() + " > /dev/null").c_str());
    setting("Flash", 1);
    Service::get().set(10, 0);
}

} // namespace
} // namespace zarmon_monitor_test
