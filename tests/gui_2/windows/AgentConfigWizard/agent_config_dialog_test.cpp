// Dialog 102 as a person uses it: the settings shown (missing values as the
// agent takes them), the enable rule, the port and interval checks with the
// faulty edit selected and focused, Restore Default and Cancel writing
// nothing, OK writing the settings (the single-path box only when changed),
// a settings key that does not open, and the icon centred when minimised.
#include "agent_config.h"

#include "qv/headless_browser.h"
#include "qv/machine.h"
#include "qv/registry.h"
#include "qvui/browser.h"
#include "qvui/client.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <future>
#include <sys/wait.h>
#include <unistd.h>

namespace agent_config_dialog_test
{
namespace
{

// Runs the real dialog in this process and works it from outside through the UI client, then
// compares the registry with what was entered. The suite prepares one temporary machine; each test
// starts with an empty settings key, calls start() to run the program on its own thread, acts on
// the dialog by control id, and waits with ended() before it trusts what was written. Snapshots
// are copies, so a test must refresh() to see the effect of an action. The last case calls
// RestartHostAgentService directly, on a machine directory of its own.
constexpr const char *kCaption = "ManagementComponent Configuration";

// Holds the machine directory for the suite and, for each test, the program's thread, the client
// and the last snapshot. The client's actions answer with an empty string on success and with the
// reason otherwise, which is why the tests compare them with "".
class Dialog : public testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "qv-agentcfg-XXXXXX").string();
        // mkdtemp writes the final name into the pattern's own buffer, so it needs writable
        // memory.
        dir_ = mkdtemp(pattern.data());
        std::filesystem::create_directories(dir_ + "/run");
        std::shared_ptr<qv::reg::Registry> r;
        qv::reg::Registry::open(dir_, r);
        const char *version = "\\REGISTRY\\MACHINE\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
        r->create_key_path(version);
        r->set_dword(version, "CurrentMajorVersionNumber", 6);
        r->set_dword(version, "CurrentMinorVersionNumber", 1);
        r->set_string(version, "CurrentBuildNumber", "7601");
        // Written out before the directory becomes the current machine, so the version is there
        // when the program's registry calls look at it.
        r->flush();
        qv::set_machine_dir(dir_);
    }
    static void TearDownTestSuite()
    {
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    void SetUp() override
    {
        // The registry lives as long as the suite. Deleting and recreating the key removes values
        // an earlier test wrote, so a missing value really is missing.
        drop_key();
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, AGENT_CONFIG_KEY, 0, nullptr, 0, KEY_ALL_ACCESS,
                                  nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        RegCloseKey(key);
    }
    static void drop_key() { RegDeleteTreeA(HKEY_LOCAL_MACHINE, AGENT_CONFIG_KEY); }
    static bool key_exists()
    {
        HKEY key = nullptr;
        if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, AGENT_CONFIG_KEY, 0, KEY_READ, &key) != ERROR_SUCCESS)
            return false;
        RegCloseKey(key);
        return true;
    }
    // Needs the key to exist, since it opens and does not create. It has to run before start() to
    // be seen by the dialog.
    static void value(const char *name, DWORD v)
    {
        HKEY key = nullptr;
        ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, AGENT_CONFIG_KEY, 0, KEY_ALL_ACCESS, &key),
                  ERROR_SUCCESS);
        RegSetValueExA(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE *>(&v), sizeof v);
        RegCloseKey(key);
    }
    // A REG_DWORD value as the agent would read it; -1 when missing.
    static int64_t stored(const char *name)
    {
        HKEY key = nullptr;
        if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, AGENT_CONFIG_KEY, 0, KEY_READ, &key) != ERROR_SUCCESS)
            return -1;
        DWORD v = 0, size = sizeof v, type = 0;
        LSTATUS s = RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE *>(&v), &size);
        RegCloseKey(key);
        // The wider type keeps the two answers apart: a stored 0xFFFFFFFF comes back as
        // 4294967295, while -1 means no key, no value or a value of another type.
        return s == ERROR_SUCCESS && type == REG_DWORD ? static_cast<int64_t>(v) : -1;
    }
    // Runs the program's dialog on a thread of its own, as its main thread.
    void start()
    {
        // The async policy forces a real thread; a deferred call would not run until someone
        // waited, and the client below would find no dialog.
        result_ = std::async(std::launch::async, [] {
            CAgentConfigWizardApp app;
            return AfxWinMain();
        });
        // The program runs inside the test, so the client connects to the test's own process id.
        // The wait then fills shown_ with the first snapshot that has the dialog.
        client_ = qvui::Client::connect(dir_, getpid());
        ASSERT_TRUE(client_);
        ASSERT_TRUE(client_->wait_for([](const qvui::Snapshot &s) { return s.named(kCaption); }, &shown_));
    }
    // A reference into shown_, valid until the next refresh() replaces it. Tests therefore call
    // this again after a refresh instead of keeping the old reference. The dialog must be in the
    // snapshot.
    const qvui::Window &dialog() { return *shown_.named(kCaption); }
    qvui::Snapshot refresh()
    {
        shown_ = client_->list();
        return shown_;
    }
    bool ended()
    {
        // Bounded at 20 seconds so that a dialog that stays open fails the test instead of hanging
        // it. Waiting does not consume the result, so TearDown can wait again.
        return result_.valid() && result_.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    }
    void TearDown() override
    {
        // A failed assertion can leave the program running, perhaps with a message box up. The box
        // is answered first and then Escape closes the dialog; without this the wait below would
        // never return. The zero timeout only asks whether the thread has finished.
        if (client_ && result_.valid() &&
            result_.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
            client_->answer_box(0);
            client_->request({"key", kCaption, "escape"});
        }
        if (result_.valid())
            result_.wait();
    }
    // Answers the box that says `text`: whether there was one.
    bool box_says(const std::string &text)
    {
        qvui::Snapshot s;
        // Waits for a box with exactly this text. After 10 seconds without one, the failure
        // reports the text of the box that is there, if there is one.
        bool seen = client_->wait_for(
            [&](const qvui::Snapshot &snap) {
                return snap.of_kind("box") && snap.of_kind("box")->body == text;
            },
            &s, std::chrono::seconds(10));
        if (seen) {
            EXPECT_EQ(s.of_kind("box")->text, AGENT_CONFIG_APP_NAME);
            // Answering also closes the box, so the caller can go on with the dialog straight
            // away.
            EXPECT_EQ(client_->answer_box(0), "");
        } else {
            ADD_FAILURE() << "the box says: " << (s.of_kind("box") ? s.of_kind("box")->body : "(none)");
        }
        return seen;
    }

    static std::string dir_;
    std::future<int> result_;
    std::unique_ptr<qvui::Client> client_;
    qvui::Snapshot shown_;
};

std::string Dialog::dir_;

TEST_F(Dialog, AKeyWithoutValuesShowsWhatTheAgentUses)
{
    // No value exists yet, so everything checked here comes from the program's own defaults.
    start();
    const qvui::Window &d = dialog();
    EXPECT_EQ(d.resource, 102);
    EXPECT_FALSE(d.control(IDC_ENABLE)->checked);
    EXPECT_EQ(d.control(IDC_PORT)->text, "9083");
    EXPECT_EQ(d.control(IDC_HEARTBEAT)->text, "10");
    // A missing value is 1 to the agent: its box shows checked.
    EXPECT_TRUE(d.control(IDC_SINGLEPATH_GK)->checked);
    EXPECT_TRUE(d.control(IDC_PERFMON)->checked);
    // This box does not depend on the enable box, unlike the four controls below.
    EXPECT_TRUE(d.control(IDC_PERFMON)->enabled);
    for (int id : {IDC_PORT, IDC_HEARTBEAT, IDC_SINGLEPATH_GK, IDC_RESTORE_DEFAULT})
        EXPECT_FALSE(d.control(id)->enabled) << id;
    EXPECT_EQ(d.control(1001)->text, "Parameters");
    EXPECT_EQ(d.control(1007)->text, "Registered (9083) Alternatives (49152-65535)");
    // Disabled edits take nothing; the enable box opens them.
    EXPECT_EQ(client_->type(kCaption, IDC_PORT, "49152"), "the control is disabled");
    ASSERT_EQ(client_->click(kCaption, IDC_ENABLE), "");
    refresh();
    for (int id : {IDC_PORT, IDC_HEARTBEAT, IDC_SINGLEPATH_GK, IDC_RESTORE_DEFAULT})
        EXPECT_TRUE(dialog().control(id)->enabled) << id;
    EXPECT_EQ(client_->type(kCaption, IDC_PORT, "49x"), "the edit takes digits only");

    // Restore Default and Cancel: nothing written.
    ASSERT_EQ(client_->type(kCaption, IDC_PORT, "50000"), "");
    ASSERT_EQ(client_->click(kCaption, IDC_RESTORE_DEFAULT), "");
    refresh();
    EXPECT_EQ(dialog().control(IDC_PORT)->text, "9083");
    ASSERT_EQ(client_->click(kCaption, IDCANCEL), "");
    ASSERT_TRUE(ended());
    // None of the five values appears, although the enable box, the port and the restore were all
    // used before Cancel.
    for (const char *name :
         {"Enable", "Port_Number", "Heartbeat_Interval", "SinglePathGKOK", "EnablePerfmon"})
        EXPECT_EQ(stored(name), -1) << name;
}

TEST_F(Dialog, PortsAndIntervalsOutsideTheirRangesAreRefused)
{
    struct Case {
        const char *port, *minutes;
        const char *refusal; // null: accepted
        int edit;
    };
    // The values sit just outside the accepted ones: 9084 beside the registered 9083, 49151 and
    // 65536 around 49152-65535, and 0 and 61 minutes around 1-60. An empty port is refused as
    // well.
    const Case cases[] = {
        {"9084", "10", "Invalid port number", IDC_PORT},
        {"49151", "10", "Invalid port number", IDC_PORT},
        {"65536", "10", "Invalid port number", IDC_PORT},
        {"", "10", "Invalid port number", IDC_PORT},
        {"9083", "0", "Invalid Heartbeat value", IDC_HEARTBEAT},
        {"9083", "61", "Invalid Heartbeat value", IDC_HEARTBEAT},
    };
    // Starts the dialog enabled, so the edits can be typed into without clicking the box first.
    value("Enable", 1);
    start();
    // One dialog serves all rows, because a refusal leaves it open. Both edits are typed again in
    // each row, which removes the faulty text of the row before.
    for (const Case &c : cases) {
        ASSERT_EQ(client_->type(kCaption, IDC_PORT, c.port), "");
        ASSERT_EQ(client_->type(kCaption, IDC_HEARTBEAT, c.minutes), "");
        ASSERT_EQ(client_->request({"key", kCaption, "enter"}), "");
        ASSERT_TRUE(box_says(c.refusal)) << c.port << " " << c.minutes;
        // The faulty edit: its whole text selected, and the focus.
        std::string data;
        // The raw listing is read here because focus and selection are lines of their own in it:
        // the name, the edit's handle and, for a selection, its start and end, separated by tabs.
        // For "9084" the selection runs from 0 to 4.
        client_->request({"list"}, &data);
        refresh();
        std::string edit = std::to_string(dialog().control(c.edit)->hwnd);
        EXPECT_NE(data.find("focus\t" + edit + "\n"), std::string::npos) << data;
        const char *faulty = c.edit == IDC_PORT ? c.port : c.minutes;
        // Empty text has nothing to select, so that row checks the focus alone.
        if (*faulty) {
            EXPECT_NE(data.find("selection\t" + edit + "\t0\t" + std::to_string(strlen(faulty)) + "\n"),
                      std::string::npos)
                << data;
        }
        // Holds for the interval rows too, where the port is valid: both checks come before
        // anything is written.
        EXPECT_EQ(stored("Port_Number"), -1);
    }
    ASSERT_EQ(client_->click(kCaption, IDCANCEL), "");
    ASSERT_TRUE(ended());
}

TEST_F(Dialog, OkWritesTheSettingsAndTheSinglePathBoxOnlyWhenChanged)
{
    struct Case {
        const char *port, *minutes;
        bool toggleGatekeeper;
        int64_t gatekeeper; // as stored after OK
    };
    // The rows build on each other, since the key is kept between them. The first leaves the
    // single-path value missing, so it stays -1. The second shows the box checked, as a missing
    // value counts as 1, and one click stores 0. The third starts from that 0 and a click stores
    // 1. The ports and minutes also cover the accepted limits 49152, 65535, 1 and 60.
    const Case cases[] = {{"9083", "1", false, -1}, {"49152", "60", true, 0}, {"65535", "10", true, 1}};
    for (const Case &c : cases) {
        // Back to 0 before each run, because the previous one stored 1 and the click below would
        // then switch the settings off.
        value("Enable", 0);
        start();
        ASSERT_EQ(client_->click(kCaption, IDC_ENABLE), "");
        ASSERT_EQ(client_->type(kCaption, IDC_PORT, c.port), "");
        ASSERT_EQ(client_->type(kCaption, IDC_HEARTBEAT, c.minutes), "");
        if (c.toggleGatekeeper) {
            ASSERT_EQ(client_->click(kCaption, IDC_SINGLEPATH_GK), "");
        }
        ASSERT_EQ(client_->click(kCaption, IDOK), "");
        // The registry is read after the program has ended, so its writes are complete.
        ASSERT_TRUE(ended()) << c.port;
        EXPECT_EQ(stored("Enable"), 1) << c.port;
        EXPECT_EQ(stored("Port_Number"), atoi(c.port));
        EXPECT_EQ(stored("Heartbeat_Interval"), atoi(c.minutes));
        EXPECT_EQ(stored("SinglePathGKOK"), c.gatekeeper) << c.port;
        // Written as 1 though no row touches its box; the single-path value is the one that
        // depends on a change.
        EXPECT_EQ(stored("EnablePerfmon"), 1);
        // The next run starts from what this one wrote.
        result_ = {};
    }
}

TEST_F(Dialog, AKeyThatDoesNotOpenIsReported)
{
    // Removes the key SetUp made, before the program tries to open it.
    drop_key();
    start();
    // The controls keep their first state: the edits empty.
    EXPECT_EQ(dialog().control(IDC_PORT)->text, "");
    // Enabled and with a valid port and interval, so OK gets past the range checks and fails at
    // the key itself.
    ASSERT_EQ(client_->click(kCaption, IDC_ENABLE), "");
    ASSERT_EQ(client_->type(kCaption, IDC_PORT, "9083"), "");
    ASSERT_EQ(client_->type(kCaption, IDC_HEARTBEAT, "10"), "");
    ASSERT_EQ(client_->click(kCaption, IDOK), "");
    // Code 2 is ERROR_FILE_NOT_FOUND, the answer to opening a key that does not exist.
    EXPECT_TRUE(box_says("Unable to read or update configuration db, error code 2"));
    ASSERT_TRUE(
        client_->wait_for([](const qvui::Snapshot &s) { return s.named(kCaption) && !s.of_kind("box"); }));
    ASSERT_EQ(client_->click(kCaption, IDCANCEL), "");
    ASSERT_TRUE(ended());
    // Neither the start nor OK creates the missing key.
    EXPECT_FALSE(key_exists());
}

TEST_F(Dialog, TheIconIsCentredWhenMinimised)
{
    start();
    EXPECT_EQ(dialog().text, kCaption);
    // The icon is drawn by the dialog itself while it is minimised, so the drawing shows up in the
    // listing after this.
    ASSERT_EQ(client_->request({"minimize", kCaption}), "");
    std::string data;
    client_->request({"list"}, &data);
    std::string h = std::to_string(dialog().hwnd);
    // 321 by 202 dialog units are 481 by 328 pixels; the icon is 32 square.
    EXPECT_NE(data.find("draw\t" + h + "\ticon 225 148 32 32 self#128\n"), std::string::npos) << data;
    ASSERT_EQ(client_->request({"restore", kCaption}), "");
    ASSERT_EQ(client_->click(kCaption, IDCANCEL), "");
    ASSERT_TRUE(ended());
}

TEST_F(Dialog, BrowserKeysIntoTheDialog)
{
    // The desktop of this test's machine, with the dialog on it.
    std::string simctl = SIMCTL_PATH;
    // The desktop has to run before the browser can open it; its address is read from the file
    // under run further down.
    ASSERT_EQ(system((simctl + " desktop start " + dir_ + " > /dev/null").c_str()), 0);
    value("Enable", 1);
    start();
    std::string url;
    std::ifstream(dir_ + "/run/desktop.url") >> url;
    {
        // The block ends the browser session before the box is answered through the client.
        qvui::Browser b;
        ASSERT_TRUE(b.ready());
        b.in_session("POST", "/url", {{"url", url}});
        // The port's edit is the first text field: a port out of range, then Enter on OK.
        std::string port = b.element(".win input[type=text], .win input:not([type])");
        ASSERT_FALSE(port.empty());
        b.keys(port, "9084\xEE\x80\x87"); // and the Enter key (U+E007)
        // Waits until the program itself holds the text; the page alone would not show that the
        // keys got through.
        ASSERT_TRUE(client_->wait_for([](const qvui::Snapshot &s) {
            return s.named(kCaption) && s.named(kCaption)->control(IDC_PORT)->text == "9084";
        })) << b
                   .in_session(
                       "POST", "/execute/sync",
                       {{"script", "return [...document.querySelectorAll('input')].map(i => i.type + ':' + "
                                   "i.disabled + ':' + i.value).join(',') + ' ' + document.title;"},
                        {"args", nlohmann::json::array()}})
                   .dump();
        // OK, clicked again should the page have drawn itself anew under the pointer.
        auto boxed = [](const qvui::Snapshot &s) {
            return s.of_kind("box") && s.of_kind("box")->body == "Invalid port number";
        };
        // Up to 20 rounds of half a second each. The button is looked up again every time, because
        // an element found earlier is lost when the page redraws, and the loop stops as soon as
        // the box is there.
        for (int i = 0; i < 20 && !boxed(client_->list()); ++i) {
            b.click(b.element(".win button"));
            client_->wait_for(boxed, nullptr, std::chrono::milliseconds(500));
        }
        ASSERT_TRUE(boxed(client_->list()));
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        std::string text;
        // The page may draw the box later than the program lists it, so its text is polled for up
        // to 10 seconds.
        while ((text = b.page_text()).find("Invalid port number") == std::string::npos &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_NE(text.find("Invalid port number"), std::string::npos) << text;
        // The picture of dialog 102 with its message, as a person sees them.
        std::string png = b.in_session("GET", "/screenshot")["value"];
        EXPECT_GT(png.size(), 1000u);
        std::string dir = std::getenv("QV_SHOT_DIR") ? std::getenv("QV_SHOT_DIR") : "";
        if (!dir.empty())
            std::ofstream(dir + "/dialog102.b64") << png;
    }
    ASSERT_EQ(client_->answer_box(0), "");
    ASSERT_EQ(client_->click(kCaption, IDCANCEL), "");
    ASSERT_TRUE(ended());
    system((simctl + " desktop stop " + dir_ + " > /dev/null").c_str());
}

TEST(RestartHostAgentService, WithoutTheServiceManagerItSaysWhy)
{
    std::string pattern = (std::filesystem::temp_directory_path() / "qv-agentcfg-XXXXXX").string();
    // Points the process at a new, empty machine on which no service manager runs, so opening it
    // fails with 1722, RPC_S_SERVER_UNAVAILABLE.
    qv::set_machine_dir(mkdtemp(pattern.data()));
    FILE *out = tmpfile();
    RestartHostAgentService(out);
    // The function writes its message to the stream it is given, so the position goes back to the
    // start before reading.
    rewind(out);
    char line[128] = "";
    ASSERT_NE(fgets(line, sizeof line, out), nullptr);
    EXPECT_STREQ(line, "OpenSCManager failed (1722)\n");
    fclose(out);
    // The pattern holds the real directory name by now, as mkdtemp filled it in.
    std::filesystem::remove_all(pattern);
}

} // namespace
} // namespace agent_config_dialog_test
