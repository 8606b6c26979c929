// tracectl without arguments on a booted machine, driven through its
// windows by the test client as an administrator would: the main dialog's
// trace session (also one started from the command line, and one set up for
// the next boot), a second instance and another user refused, and the
// settings dialog's tree, whose changes reach the drivers and the registry
// as the command line's do.
#include "../../../cmds/zarvomt/run_program.h"
#include "../../../platform/sim/machine_harness.h"
#include "../../../platform/unprivileged.h"

#include "qv/registry.h"
#include "qvtest/require.h"
#include "qvui/client.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <vector>

namespace tracectl_dialogs_e2e_test
{
namespace
{

// Ends in a backslash, so a service's name is appended directly.
const std::string kServices = "\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Services\\";
// Windows are found by comparing their captions with these texts exactly.
const char kMain[] = "OXA Quorvanel Logging Control Utility";
const char kSettings[] = "Modify Logging Settings";
const char kCurrent[] = "Current logging settings";
const char kPersistent[] = "Persistent logging settings";

// Control ids of the two dialogs. The numbers also appear in the lines that session_controls()
// builds, so changing one here means changing the expected texts too. The ids 1 and 2 clicked in
// the settings dialog are Win32's usual IDOK and IDCANCEL.
enum {
    kLogFile = 1000,
    kModify = 1001,
    kTree = 1002,
    kSession = 1004,
    kStatus = 1005,
    kBrowse = 1006,
    kBoot = 1007,
    kApply = 1008,
    kPerf = 1009
};

std::string tool(const std::string &machine)
{
    return machine + "/fs/C/Program Files/OXA/Quorvanel/tracectl.exe";
}

// Runs one command line to its end, with a limit of 60 seconds; QV_MACHINE tells the tool which
// machine it runs on.
zarvomttest::Run tracectl(const std::string &machine, std::vector<std::string> args)
{
    return zarvomttest::run_program(tool(machine), args, {{"QV_MACHINE", machine}}, std::chrono::seconds(60));
}

// tracectl started without arguments (as user kId with `otherUser`); killed
// with the test when it has not ended.
class Gui
{
public:
    Gui(const std::string &machine, bool otherUser = false) : machine_(machine)
    {
        // Both ends close on exec, so the copy that dup2 makes as descriptor 1 is the only one the
        // tool inherits. Without that, a spare write end would stay open in the tool and output()
        // would not see the end when the tool lets go of its console.
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0)
            return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], 1);
            // The privileges are dropped between fork and exec, so the tool runs as the other user
            // from its first instruction while the test itself stays root. A failed drop ends the
            // child with a code of its own.
            if (otherUser && !unprivileged::drop())
                _exit(unprivileged::kCannotDrop);
            setenv("QV_MACHINE", machine.c_str(), 1);
            std::string path = tool(machine);
            execl(path.c_str(), path.c_str(), static_cast<char *>(nullptr));
            // Reached only when execl failed; 127 is the shell's code for a command that was not
            // found.
            _exit(127);
        }
        // The parent's write end has to go, or read() would never report the end of the output.
        close(out[1]);
        out_ = out[0];
    }
    // The client goes first, then a tool that was never reaped is killed and waited for, so that a
    // failed test leaves neither a running instance nor a zombie. Once exit_code() has stored a
    // result the pid is no longer ours and must not be signalled.
    ~Gui()
    {
        client_.reset();
        if (pid_ > 0 && exitCode_ == kRunning) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0)
            close(out_);
    }

    // Connects at the first use and keeps the connection. It throws when the driver does not
    // answer in the client's default 30 seconds, which GoogleTest reports as a failure of the
    // test, so callers need no null check.
    qvui::Client &ui()
    {
        if (!client_)
            client_ = qvui::Client::connect(machine_, pid_);
        if (!client_)
            throw std::runtime_error("tracectl does not listen for its test client");
        return *client_;
    }

    // The listing once a window of this caption shows.
    qvui::Snapshot showing(const std::string &caption)
    {
        // On a timeout the failure is recorded but the test goes on with the last listing, in
        // which the window is absent.
        qvui::Snapshot s;
        EXPECT_TRUE(ui().wait_for([&](const qvui::Snapshot &x) { return x.named(caption) != nullptr; }, &s))
            << "no window \"" << caption << "\"";
        return s;
    }

    // The standard output until the console is let go (or the process ends).
    std::string output()
    {
        std::string text;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        pollfd p{out_, POLLIN, 0};
        // Polls in slices of 100 ms so that the deadline of 30 seconds is looked at even when
        // nothing arrives; a slice that times out leaves revents at zero and goes round again.
        while (std::chrono::steady_clock::now() < deadline && poll(&p, 1, 100) >= 0) {
            if (!(p.revents & (POLLIN | POLLHUP)))
                continue;
            char buffer[512];
            ssize_t n = read(out_, buffer, sizeof buffer);
            // Zero means that every write end is closed, which is the normal way out of the loop.
            if (n <= 0)
                break;
            text.append(buffer, static_cast<size_t>(n));
        }
        return text;
    }

    // The exit code once the process ended; kRunning when it did not in time.
    int exit_code()
    {
        // The connection is dropped before the wait, so a later ui() call would have to connect
        // anew.
        client_.reset();
        int status = 0;
        // waitpid can reap a process only once, so the result is stored and later calls return it.
        // A tool ended by a signal gives -2, which no normal exit code can equal.
        if (exitCode_ == kRunning &&
            eventually([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, std::chrono::seconds(30)))
            exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : -2;
        return exitCode_;
    }

    // Lies outside 0 to 255 and differs from -2, so it cannot be taken for a real result.
    static constexpr int kRunning = -1000;

private:
    std::string machine_;
    pid_t pid_ = -1;
    int out_ = -1;
    int exitCode_ = kRunning;
    std::unique_ptr<qvui::Client> client_;
};

// A missing control records a failure and yields a blank one, so the caller can still read its
// fields. Otherwise the reference points into `s` and is good only as long as that snapshot lives.
const qvui::Control &control(const qvui::Snapshot &s, const char *caption, int id)
{
    static const qvui::Control none;
    const qvui::Window *w = s.named(caption);
    const qvui::Control *c = w ? w->control(id) : nullptr;
    EXPECT_NE(c, nullptr) << caption << " has no control " << id;
    return c ? *c : none;
}

// Polls until the control's text reads `text`.
qvui::Snapshot until_text(Gui &gui, const char *caption, int id, const std::string &text)
{
    qvui::Snapshot s;
    bool shown = gui.ui().wait_for(
        [&](const qvui::Snapshot &x) {
            // The window or the control may not be there yet in an early listing; that counts as
            // not shown and the polling goes on.
            const qvui::Window *w = x.named(caption);
            return w && w->control(id) && w->control(id)->text == text;
        },
        &s);
    EXPECT_TRUE(shown) << "control " << id << " never read \"" << text << "\"";
    return s;
}

// The session-state controls of the main dialog, as one line.
std::string session_controls(const qvui::Snapshot &s)
{
    std::string out;
    // Each control is written as its id, "+" when enabled or "-" when disabled, "x" when checked,
    // a colon, its text and a space. A disabled but checked boot box thus reads "1007-x:Log events
    // during system boot ". The order of this list is the order in the expected texts.
    for (int id : {kStatus, kLogFile, kBrowse, kBoot, kSession}) {
        const qvui::Control &c = control(s, kMain, id);
        out += std::to_string(id) + (c.enabled ? "+" : "-") + (c.checked ? "x" : "") + ":" + c.text + " ";
    }
    return out;
}

// The first stretch of the output from `start` to the end of its line, label included, such as "
// Log level: 4". It is empty when the label does not occur, so a comparison with a full line then
// fails.
std::string query_line(const std::string &machine, const std::vector<std::string> &args,
                       const std::string &start)
{
    std::string out = tracectl(machine, args).out;
    size_t at = out.find(start);
    return at == std::string::npos ? "" : out.substr(at, out.find('\n', at) - at);
}

// A new main dialog shows the running session of `file` (the boot check
// box `boot`: "x" checked) and stops it, as `tracectl query` then agrees.
void stop_a_running_session(const std::string &machine, const std::string &file, const std::string &boot)
{
    Gui gui(machine);
    // The dialog may show before it has read the session's state, so the test waits for the status
    // text rather than for the window alone.
    qvui::Snapshot s = until_text(gui, kMain, kStatus, "Logging session is in progress");
    EXPECT_EQ(session_controls(s), "1005+:Logging session is in progress 1000-:" + file +
                                       " 1006-:Browse... 1007-" + boot +
                                       ":Log events during system boot 1004+:Stop logging session ");
    // One button both starts and stops; its text tells which it will do.
    EXPECT_EQ(gui.ui().click(kMain, kSession), "");
    until_text(gui, kMain, kStatus, "Logging session is not started");
    EXPECT_EQ(tracectl(machine, {"query"}).out, "Logging session is not started\n");
    EXPECT_EQ(gui.ui().close(kMain), "");
    EXPECT_EQ(gui.exit_code(), 0);
}

class TracectlDialogs : public e2e::SuiteMachine
{
protected:
    // GoogleTest calls this once before the first test of the suite, so the changed start value of
    // OxavDm is common to the tests below, which is why some of them put back what they altered.
    static void SetUpTestSuite()
    {
        StartAsAdministrator({.host = "DLGHOST", .registry = [](qv::reg::Registry &r) {
                                  return r.set_dword(kServices + "OxavDm", "Start", 4) == qv::reg::Status::ok;
                              }});
    }
    void SetUp() override
    {
        // Checked before the base class's own set-up, so a run without root goes no further than
        // this line.
        QV_REQUIRE_ROOT("the tool admits administrators only");
        e2e::SuiteMachine::SetUp();
        // The file dialog refuses a folder that does not exist, so the one for the log files is
        // made beforehand; creating it again does no harm.
        std::filesystem::create_directories(machine_ + "/fs/C/Logs");
    }
};

TEST_F(TracectlDialogs, TheMainDialogStartsAndStopsASession)
{
    Gui gui(machine_);
    qvui::Snapshot s = gui.showing(kMain);
    // output() returns early only when the tool closes its standard output. The window is still
    // open here, so this also shows that the tool frees the console it was started from.
    EXPECT_EQ(gui.output(), "Starting GUI...");
    EXPECT_EQ(session_controls(s), "1005+:Logging session is not started 1000+: 1006+:Browse... "
                                   "1007+:Log events during system boot 1004-:Start logging session ");
    // Typing a name does not make the session button usable; only "Browse..." does.
    EXPECT_EQ(gui.ui().type(kMain, kLogFile, "C:\\Logs\\d.etl"), "");
    // A refused action returns the driver's reason instead of an empty string.
    EXPECT_EQ(gui.ui().click(kMain, kSession), "the control is disabled");
    EXPECT_FALSE(control(gui.ui().list(), kMain, kSession).enabled);
    EXPECT_EQ(gui.ui().click(kMain, kBrowse), "");
    s = gui.ui().list();
    const qvui::Window *file = s.of_kind("file");
    ASSERT_NE(file, nullptr);
    EXPECT_TRUE(file->save);
    EXPECT_EQ(file->text, "Specify Log File Name");
    EXPECT_EQ(file->body, "C:\\Logs\\d.etl");
    EXPECT_EQ(file->filter, "Event Tracing Log Files (*.etl)|*.etl");
    EXPECT_EQ(file->defaultExt, "etl");
    // The file dialog is modal: its owner stays disabled until it is answered.
    EXPECT_FALSE(s.named(kMain)->enabled);
    // A refused answer leaves the dialog open, so the next line can answer the same one again.
    EXPECT_EQ(gui.ui().answer_file("C:\\Nowhere\\d.etl"), "the folder does not exist");
    // The name is given without an extension and comes back as C:\Logs\d.etl, completed from the
    // dialog's default extension.
    EXPECT_EQ(gui.ui().answer_file("C:\\Logs\\d"), "");
    s = until_text(gui, kMain, kLogFile, "C:\\Logs\\d.etl");
    EXPECT_TRUE(control(s, kMain, kSession).enabled);

    EXPECT_EQ(gui.ui().click(kMain, kSession), "");
    s = until_text(gui, kMain, kStatus, "Logging session is in progress");
    // While a session runs, the name, "Browse..." and the boot box are locked and only the session
    // button can be used, now as the stop button.
    EXPECT_EQ(session_controls(s),
              "1005+:Logging session is in progress 1000-:C:\\Logs\\d.etl 1006-:Browse... "
              "1007-:Log events during system boot 1004+:Stop logging session ");
    // A separate process sees the session too, so it exists in the system and not just in the
    // dialog.
    EXPECT_EQ(tracectl(machine_, {"query"}).out,
              "Logging session is in progress to log file C:\\Logs\\d.etl\n");
    EXPECT_EQ(gui.ui().click(kMain, kSession), "");
    s = until_text(gui, kMain, kStatus, "Logging session is not started");
    EXPECT_EQ(control(s, kMain, kSession).text, "Start logging session");
    EXPECT_TRUE(control(s, kMain, kLogFile).enabled);
    EXPECT_EQ(tracectl(machine_, {"query"}).out, "Logging session is not started\n");

    EXPECT_EQ(gui.ui().close(kMain), "");
    EXPECT_EQ(gui.exit_code(), 0);
}

TEST_F(TracectlDialogs, ASessionStartedFromTheCommandLineShowsInTheDialog)
{
    // The command returns while its session goes on, which leaves it for the dialog to find.
    ASSERT_EQ(tracectl(machine_, {"log", "-f", "C:\\Logs\\c.etl"}).exitCode, 0);
    stop_a_running_session(machine_, "C:\\Logs\\c.etl", "");
}

TEST_F(TracectlDialogs, ABootTimeSessionIsPreparedAndRunsAfterTheReboot)
{
    {
        // The scope ends this instance before the machine is shut down.
        Gui gui(machine_);
        gui.showing(kMain);
        // Answered before the dialog asks.
        EXPECT_EQ(gui.ui().answer_file("C:\\Logs\\b.etl"), "");
        EXPECT_EQ(gui.ui().click(kMain, kBrowse), "");
        until_text(gui, kMain, kLogFile, "C:\\Logs\\b.etl");
        // With the boot box checked, the session button only prepares a session: no logging starts
        // until the machine has been booted again.
        EXPECT_EQ(gui.ui().click(kMain, kBoot), "");
        EXPECT_EQ(gui.ui().click(kMain, kSession), "");
        qvui::Snapshot s;
        ASSERT_TRUE(gui.ui().wait_for([](const qvui::Snapshot &x) { return x.of_kind("box"); }, &s));
        const qvui::Window *box = s.of_kind("box");
        EXPECT_EQ(box->text, "Info");
        EXPECT_EQ(box->body, "A reboot is required to start the logging session.");
        // The main dialog already shows the prepared state while the message box is still open,
        // and the button now cancels.
        EXPECT_EQ(session_controls(s),
                  "1005+:Logging session is prepared to start after reboot 1000-:C:\\Logs\\b.etl "
                  "1006-:Browse... 1007-x:Log events during system boot "
                  "1004+:Cancel logging session ");
        EXPECT_EQ(gui.ui().answer_box(), "");
        EXPECT_EQ(gui.ui().close(kMain), "");
        EXPECT_EQ(gui.exit_code(), 0);
    }
    harness_->shutdown();
    ASSERT_TRUE(harness_->boot());
    // The fixture has its own copy of the harness's simhost, which has to be taken again after the
    // new boot.
    simhost_ = harness_->simhost;
    // The session came up with the boot, without a click, and the boot box is still checked.
    stop_a_running_session(machine_, "C:\\Logs\\b.etl", "x");
}

// The text of the one message box a process shows, after which it ends.
std::string refusal(Gui &gui)
{
    // Returns caption and body joined as "Error: ..." and answers the box, since the process would
    // otherwise wait on it. An empty string means that no box appeared in time.
    qvui::Snapshot s;
    EXPECT_TRUE(gui.ui().wait_for([](const qvui::Snapshot &x) { return x.of_kind("box"); }, &s));
    const qvui::Window *box = s.of_kind("box");
    if (!box)
        return "";
    std::string shown = box->text + ": " + box->body;
    EXPECT_EQ(gui.ui().answer_box(), "");
    return shown;
}

TEST_F(TracectlDialogs, ASecondInstanceIsRefused)
{
    Gui first(machine_);
    // Waiting for the first window settles which instance is the first; started side by side,
    // either might be refused.
    first.showing(kMain);
    Gui second(machine_);
    EXPECT_EQ(refusal(second), "Error: Another instance of tracectl is already running.");
    EXPECT_EQ(second.exit_code(), 255);
    EXPECT_EQ(first.ui().close(kMain), "");
    EXPECT_EQ(first.exit_code(), 0);
}

TEST_F(TracectlDialogs, AnotherUserIsRefused)
{
    QV_REQUIRE_OTHER_USER_REACHES(tool(machine_).c_str());
    // The other user's process makes its driver's socket in the machine's
    // run folder.
    std::string run = machine_ + "/run";
    struct stat before {
    };
    // The mode has to be read before it is changed, because the last line puts it back.
    ASSERT_EQ(stat(run.c_str(), &before), 0);
    // Writable by everyone, with the sticky bit that keeps users from removing each other's files.
    chmod(run.c_str(), 01777);
    Gui other(machine_, true);
    EXPECT_EQ(refusal(other), "Error: Only an administrator can run this utility.");
    EXPECT_EQ(other.exit_code(), 255);
    // st_mode also holds the file type, so only the permission bits are passed back.
    chmod(run.c_str(), before.st_mode & 07777);
}

// The values under a service's Parameters key, as one line.
std::string parameters(const std::string &service)
{
    std::shared_ptr<qv::reg::Registry> r;
    if (qv::reg::Registry::open(qv::machine_dir(), r) != qv::reg::Status::ok)
        return "no registry";
    // A missing Parameters key gives an empty line, which differs from the text for a registry
    // that cannot be opened.
    qv::reg::Key key;
    if (r->open_key(kServices + service + "\\Parameters", key) != qv::reg::Status::ok)
        return "";
    std::string out;
    qv::reg::Value v;
    for (uint32_t i = 0; r->enum_value(key, i, v) == qv::reg::Status::ok; ++i) {
        uint32_t dword = 0;
        // Only values of four bytes are shown as numbers, as in "MaximumLogLevel=7 "; others print
        // as 0, so for them a comparison covers the name alone.
        if (v.data.size() == 4)
            memcpy(&dword, v.data.data(), 4);
        out += v.name + "=" + std::to_string(dword) + " ";
    }
    return out;
}

// Opens the settings dialog of a new main dialog.
qvui::Snapshot open_settings(Gui &gui)
{
    gui.showing(kMain);
    EXPECT_EQ(gui.ui().click(kMain, kModify), "");
    qvui::Snapshot s;
    // The dialog can appear before its tree is filled, so the wait also asks for at least one
    // item.
    EXPECT_TRUE(gui.ui().wait_for(
        [](const qvui::Snapshot &x) { return x.named(kSettings) && !x.named(kSettings)->items.empty(); },
        &s));
    return s;
}

// The pointer leads into `s`: once the snapshot is assigned a new listing, the item must be looked
// up again.
const qvui::Item *item(const qvui::Snapshot &s, const std::vector<std::string> &path)
{
    const qvui::Window *w = s.named(kSettings);
    return w ? w->item(path) : nullptr;
}

TEST_F(TracectlDialogs, TheSettingsTreeChangesOnlyWhatWasClicked)
{
    // Kept to show later that a click on a multi-bit row leaves the ordinary mask alone.
    std::string mask = query_line(machine_, {"query", "-mod", "Mpx"}, "  Log mask: ");
    EXPECT_EQ(query_line(machine_, {"query", "-mod", "Mpx"}, "  Multi-bit mask"),
              "  Multi-bit mask (index 0): 0000000000000000");
    // A persistent level without a name shows its number.
    std::shared_ptr<qv::reg::Registry> r;
    ASSERT_EQ(qv::reg::Registry::open(machine_, r), qv::reg::Status::ok);
    ASSERT_EQ(r->set_dword(kServices + "OxavBase\\Parameters", "MaximumLogLevel", 7), qv::reg::Status::ok);
    // The tool is another process, so the level is flushed before it starts.
    ASSERT_EQ(r->flush(), qv::reg::Status::ok);
    Gui gui(machine_);
    qvui::Snapshot s = open_settings(gui);
    const std::string mpx = "OxavMpx (log level: info)";
    for (const char *root : {kCurrent, kPersistent}) {
        const qvui::Item *r = item(s, {root});
        ASSERT_NE(r, nullptr) << root;
        // Image 0 means no check box: the two roots only group the modules.
        EXPECT_EQ(r->image, 0) << root;
        EXPECT_NE(item(s, {root, mpx}), nullptr) << root;
    }
    // OxavBase keeps no persistent mask of its own module.
    const qvui::Item *base = item(s, {kPersistent, "OxavBase (log level: 7)"});
    ASSERT_NE(base, nullptr);
    for (const qvui::Item *row : s.named(kSettings)->children(base->handle))
        EXPECT_EQ(row->text.find("OXAV_EVENT_LOG_MESSAGE"), std::string::npos) << row->text;
    // The same row does exist under the current settings, so its absence above is due to the
    // persistent branch and not to a misspelt name.
    EXPECT_NE(item(s, {kCurrent, "OxavBase (log level: info)", "0000000000000001: OXAV_EVENT_LOG_MESSAGE"}),
              nullptr);

    // Selection is refused.
    EXPECT_EQ(gui.ui().select(kSettings, kTree, {kCurrent, mpx}), "");
    s = gui.ui().list();
    for (const qvui::Item &i : s.named(kSettings)->items)
        EXPECT_FALSE(i.selected) << i.text;

    // 1F is 31 and not a single bit, so this row stands for bit 31 of the multi-bit mask. Setting
    // it gives 80000000, the value queried after the dialog closes.
    const std::vector<std::string> tag = {kCurrent, mpx, "000000000000001F: OXAV_EVENT_MP_ELM_IO_TAG"};
    ASSERT_EQ(gui.ui().check(kSettings, kTree, tag), "");
    s = gui.ui().list();
    ASSERT_NE(item(s, tag), nullptr);
    EXPECT_EQ(item(s, tag)->image, 2);
    // Bold marks what was changed in the dialog, on the row itself and on the module above it.
    EXPECT_TRUE(item(s, tag)->bold);
    EXPECT_TRUE(item(s, {kCurrent, mpx})->bold);
    EXPECT_EQ(item(s, {kCurrent, mpx})->image, 2);

    ASSERT_EQ(gui.ui().right_click(kSettings, kTree, {kCurrent, "OxavBase (log level: info)"}), "");
    s = gui.ui().list();
    const qvui::Window *menu = s.of_kind("menu");
    ASSERT_NE(menu, nullptr);
    std::string entries;
    for (const qvui::MenuEntry &e : menu->menu)
        entries += std::to_string(e.command) + ":" + e.text + " ";
    EXPECT_EQ(entries, "1:panic 2:error 3:warning 4:info 5:debug ");
    // The refused command leaves the menu open for the valid one that follows.
    EXPECT_EQ(gui.ui().answer_menu(6), "the menu has no such command");
    EXPECT_EQ(gui.ui().answer_menu(5), "");
    s = gui.ui().list();
    // The module's text contains its level, so the item is now found under a new path, before
    // anything has been applied.
    const qvui::Item *debug = item(s, {kCurrent, "OxavBase (log level: debug)"});
    ASSERT_NE(debug, nullptr);
    EXPECT_TRUE(debug->bold);

    // Taken after the clicks and before the dialog is confirmed, so the later comparison covers
    // exactly what confirming does.
    std::string before = parameters("OxavMpx") + "|" + parameters("OxavBase");
    EXPECT_EQ(gui.ui().click(kSettings, 1), "");
    // The queries must wait until the dialog is gone, or they could read the state before the
    // changes were applied.
    ASSERT_TRUE(gui.ui().wait_for([](const qvui::Snapshot &x) { return !x.named(kSettings); }));
    EXPECT_EQ(query_line(machine_, {"query", "-mod", "Mpx"}, "  Multi-bit mask"),
              "  Multi-bit mask (index 0): 0000000080000000");
    EXPECT_EQ(query_line(machine_, {"query", "-mod", "Mpx"}, "  Log mask: "), mask);
    // Menu commands count from 1 and levels from 0: command 5, "debug", arrives as level 4.
    EXPECT_EQ(query_line(machine_, {"query", "-mod", "oxav"}, "  Log level: "), "  Log level: 4");
    // Current values only: the registry is as it was.
    EXPECT_EQ(parameters("OxavMpx") + "|" + parameters("OxavBase"), before);
    EXPECT_EQ(gui.ui().close(kMain), "");
    EXPECT_EQ(gui.exit_code(), 0);
}

TEST_F(TracectlDialogs, AModuleClickTurnsTheRowsThatHadItsStateAndCancelWritesNothing)
{
    // Mask 5 is bits 0 and 2, which gives the first and third of the eight rows their check marks
    // below.
    ASSERT_EQ(tracectl(machine_, {"set", "-mod", "GPX", "-m", "5"}).exitCode, 0);
    Gui gui(machine_);
    qvui::Snapshot s = open_settings(gui);
    const qvui::Window *w = s.named(kSettings);
    const qvui::Item *gpx = nullptr;
    // The text goes on with the level, so only its beginning is compared; the space keeps out a
    // longer module name that starts alike.
    for (const qvui::Item *i : w->children(item(s, {kCurrent})->handle))
        if (i->text.rfind("OxavGpx ", 0) == 0)
            gpx = i;
    ASSERT_NE(gpx, nullptr);
    // The module shows as checked although only two of its eight rows are.
    EXPECT_EQ(gpx->image, 2);
    // The path copies the text, because `gpx` points into the snapshot that is replaced after the
    // click.
    std::vector<std::string> path = {kCurrent, gpx->text};
    std::vector<int> rows;
    for (const qvui::Item *row : w->children(gpx->handle))
        rows.push_back(row->image);
    EXPECT_EQ(rows, (std::vector<int>{2, 1, 2, 1, 1, 1, 1, 1}));
    ASSERT_EQ(gui.ui().check(kSettings, kTree, path), "");
    s = gui.ui().list();
    // The old window pointer led into the previous listing, so it is fetched again after each new
    // one.
    w = s.named(kSettings);
    rows.clear();
    std::vector<bool> bold;
    for (const qvui::Item *row : w->children(w->item(path)->handle)) {
        rows.push_back(row->image);
        bold.push_back(row->bold);
    }
    // The checked rows turned; the others stay as they were.
    EXPECT_EQ(rows, (std::vector<int>{1, 1, 1, 1, 1, 1, 1, 1}));
    // Only the first and third rows changed, so only they are bold.
    EXPECT_EQ(bold, (std::vector<bool>{true, false, true, false, false, false, false, false}));
    EXPECT_EQ(w->item(path)->image, 1);
    EXPECT_TRUE(w->item(path)->bold);
    // Again: every row was clear, so every row turns.
    ASSERT_EQ(gui.ui().check(kSettings, kTree, path), "");
    s = gui.ui().list();
    w = s.named(kSettings);
    rows.clear();
    for (const qvui::Item *row : w->children(w->item(path)->handle))
        rows.push_back(row->image);
    // The module was clear this time, as were all its rows, so the click checks all eight and does
    // not bring back the original pattern of two.
    EXPECT_EQ(rows, (std::vector<int>{2, 2, 2, 2, 2, 2, 2, 2}));

    EXPECT_EQ(gui.ui().click(kSettings, 2), "");
    ASSERT_TRUE(gui.ui().wait_for([](const qvui::Snapshot &x) { return !x.named(kSettings); }));
    // The command line still reads 5, so neither click reached the driver.
    EXPECT_EQ(query_line(machine_, {"query", "-mod", "GPX"}, "  Log mask: "), "  Log mask: 0000000000000005");
    EXPECT_EQ(gui.ui().close(kMain), "");
    EXPECT_EQ(gui.exit_code(), 0);
}

TEST_F(TracectlDialogs, OnlyThePerformanceSwitchChanges)
{
    // Gives the switch a known state, so that the check box must be clear when the dialog opens.
    ASSERT_EQ(tracectl(machine_, {"perf_log", "-off"}).exitCode, 0);
    // Levels and masks are joined into one string, as are the registry values below, so a single
    // comparison at the end covers them.
    std::string levels = query_line(machine_, {"query", "-mod", "oxav"}, "  Log level: ") +
                         query_line(machine_, {"query", "-mod", "Mpx"}, "  Log mask: ");
    std::string before = parameters("OxavMpx") + "|" + parameters("OxavBase") + "|" + parameters("OxavDm");
    Gui gui(machine_);
    qvui::Snapshot s = open_settings(gui);
    EXPECT_FALSE(control(s, kSettings, kPerf).checked);
    EXPECT_EQ(gui.ui().click(kSettings, kPerf), "");
    EXPECT_EQ(gui.ui().click(kSettings, 1), "");
    ASSERT_TRUE(gui.ui().wait_for([](const qvui::Snapshot &x) { return !x.named(kSettings); }));
    EXPECT_EQ(tracectl(machine_, {"perf_log"}).out, "Logging in performance path is enabled\n");
    // Checks that the queries work at all; two failed ones would give empty lines, and those say
    // nothing about the settings.
    for (const char *module : {"oxav", "Mpx"}) {
        zarvomttest::Run r = tracectl(machine_, {"query", "-mod", module});
        EXPECT_EQ(r.exitCode, 0) << r.out;
    }
    EXPECT_EQ(query_line(machine_, {"query", "-mod", "oxav"}, "  Log level: ") +
                  query_line(machine_, {"query", "-mod", "Mpx"}, "  Log mask: "),
              levels);
    EXPECT_EQ(parameters("OxavMpx") + "|" + parameters("OxavBase") + "|" + parameters("OxavDm"), before);
    // Switches performance logging off again, since the tests share the machine.
    ASSERT_EQ(tracectl(machine_, {"perf_log", "-off"}).exitCode, 0);
    EXPECT_EQ(gui.ui().close(kMain), "");
    EXPECT_EQ(gui.exit_code(), 0);
}

TEST_F(TracectlDialogs, ASettingsFileIsAppliedFromTheDialog)
{
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // tool reads it. Each line holds the options of one change.
    std::ofstream(machine_ + "/fs/C/Logs/two.txt") << "-mod oxav -l 2\n-mod Mpx -l 1\n";
    Gui gui(machine_);
    gui.showing(kMain);
    EXPECT_EQ(gui.ui().click(kMain, kApply), "");
    qvui::Snapshot s;
    ASSERT_TRUE(gui.ui().wait_for([](const qvui::Snapshot &x) { return x.of_kind("file"); }, &s));
    EXPECT_FALSE(s.of_kind("file")->save);
    // As with the save dialog, a refused name leaves the dialog open for another try.
    EXPECT_EQ(gui.ui().answer_file("C:\\Logs\\none.txt"), "the file does not exist");
    EXPECT_EQ(gui.ui().answer_file("C:\\Logs\\two.txt"), "");
    // The main window is disabled while the file dialog is up; the queries wait until it can be
    // used again.
    ASSERT_TRUE(gui.ui().wait_for([](const qvui::Snapshot &x) { return x.named(kMain)->enabled; }));
    EXPECT_EQ(query_line(machine_, {"query", "-mod", "oxav"}, "  Log level: "), "  Log level: 2");
    // The second line of the file took effect too, so the tool did not stop after the first.
    EXPECT_EQ(query_line(machine_, {"query", "-mod", "Mpx"}, "  Log level: "), "  Log level: 1");
    EXPECT_EQ(gui.ui().close(kMain), "");
    EXPECT_EQ(gui.exit_code(), 0);
}

// A key and everything below it, to be put back.
struct SavedKey {
    std::string path;
    std::vector<qv::reg::Value> values;
    // A vector of the type being defined is allowed as a member since C++17.
    std::vector<SavedKey> subkeys;
};

// Copies the key depth first. One that cannot be opened comes back with its path alone, so the
// caller has to check that something was saved before deleting the original.
SavedKey save_key(qv::reg::Registry &r, const std::string &path)
{
    SavedKey saved{path, {}, {}};
    qv::reg::Key key;
    if (r.open_key(path, key) != qv::reg::Status::ok)
        return saved;
    qv::reg::Value v;
    for (uint32_t i = 0; r.enum_value(key, i, v) == qv::reg::Status::ok; ++i)
        saved.values.push_back(v);
    qv::reg::SubkeyEntry sub;
    for (uint32_t i = 0; r.enum_key(key, i, sub) == qv::reg::Status::ok; ++i)
        saved.subkeys.push_back(save_key(r, path + "\\" + sub.name));
    return saved;
}

// Subkeys go before their parent, because the Windows registry does not delete a key that still
// has some. Only the keys named in `saved` are touched, and one that no longer exists is passed
// over.
void delete_tree(qv::reg::Registry &r, const SavedKey &saved)
{
    for (const SavedKey &sub : saved.subkeys)
        delete_tree(r, sub);
    qv::reg::Key key;
    if (r.open_key(saved.path, key) == qv::reg::Status::ok)
        r.delete_key(key);
}

// Creates the key, then its values, then with `withSubkeys` the tree below. `isVolatile` applies
// to the top key only; subkeys are always made lasting. It stops at the first failure and leaves
// what was made so far.
bool restore(qv::reg::Registry &r, const SavedKey &saved, bool withSubkeys, bool isVolatile)
{
    qv::reg::Key key;
    if (r.create_key(saved.path, {.volatile_key = isVolatile, .create_parents = true, .class_name = {}},
                     key) != qv::reg::Status::ok)
        return false;
    for (const qv::reg::Value &v : saved.values)
        if (r.set_value(key, v.name, v.type, v.data) != qv::reg::Status::ok)
            return false;
    if (withSubkeys)
        for (const SavedKey &sub : saved.subkeys)
            if (!restore(r, sub, true, false))
                return false;
    return true;
}

TEST_F(TracectlDialogs, APersistentChangeWhoseKeyIsRefusedKeepsTheDialogOpen)
{
    // The multipath driver's service key becomes a volatile key without its
    // Parameters: a lasting Parameters key cannot be made below it.
    std::shared_ptr<qv::reg::Registry> r;
    ASSERT_EQ(qv::reg::Registry::open(machine_, r), qv::reg::Status::ok);
    SavedKey mpx = save_key(*r, kServices + "OxavMpx");
    // The key is about to be deleted, so the test stops here if the copy that must restore it is
    // empty.
    ASSERT_FALSE(mpx.values.empty());
    delete_tree(*r, mpx);
    // Only the key's own values return, without subkeys, and the key is volatile this time.
    ASSERT_TRUE(restore(*r, mpx, false, true));
    ASSERT_EQ(r->flush(), qv::reg::Status::ok);

    Gui gui(machine_);
    qvui::Snapshot s = open_settings(gui);
    const qvui::Window *w = s.named(kSettings);
    const qvui::Item *base = nullptr, *multipath = nullptr;
    for (const qvui::Item *i : w->children(item(s, {kPersistent})->handle)) {
        if (i->text.rfind("OxavBase ", 0) == 0)
            base = i;
        if (i->text.rfind("OxavMpx ", 0) == 0)
            multipath = i;
    }
    ASSERT_NE(base, nullptr);
    ASSERT_NE(multipath, nullptr);
    std::string mpxText = multipath->text;
    // Given before the right click, the answer waits for the menu that the next line opens.
    ASSERT_EQ(gui.ui().answer_menu(5), "");
    ASSERT_EQ(gui.ui().right_click(kSettings, kTree, {kPersistent, base->text}), "");
    ASSERT_EQ(gui.ui().check(kSettings, kTree,
                             {kPersistent, mpxText, "0000000000000002: OXAV_EVENT_MP_PATH_IS_DEAD"}),
              "");
    // Confirming has to write both persistent changes, of which the one for OxavMpx cannot
    // succeed.
    EXPECT_EQ(gui.ui().click(kSettings, 1), "");
    EXPECT_EQ(refusal(gui), "Error: Failed to set persistent settings.");
    s = gui.ui().list();
    EXPECT_NE(s.named(kSettings), nullptr);
    uint32_t level = 0;
    EXPECT_EQ(r->get_dword(kServices + "OxavBase\\Parameters", "MaximumLogLevel", level),
              qv::reg::Status::ok);
    // The level of OxavBase was written although the other change failed, as 4 for menu command 5:
    // what succeeded is not taken back.
    EXPECT_EQ(level, 4u);
    EXPECT_EQ(gui.ui().click(kSettings, 2), "");
    EXPECT_EQ(gui.ui().close(kMain), "");
    EXPECT_EQ(gui.exit_code(), 0);

    // The volatile key must be deleted first, since creating a key that exists would only open it
    // and leave it volatile. The full copy, Parameters included, then returns as lasting keys.
    delete_tree(*r, mpx);
    EXPECT_TRUE(restore(*r, mpx, true, false));
    EXPECT_EQ(r->flush(), qv::reg::Status::ok);
}

// A machine without the storage network loads none of the product's drivers.
class DriverlessDialogs : public e2e::SuiteMachine
{
protected:
    // Starts with default options, without the registry change that the other suite makes.
    static void SetUpTestSuite() { StartAsAdministrator({}); }
    void SetUp() override
    {
        QV_REQUIRE_ROOT("the tool admits administrators only");
        e2e::SuiteMachine::SetUp();
    }
};

TEST_F(DriverlessDialogs, ASettingsDialogThatCannotLoadClosesAndSaysWhy)
{
    Gui gui(machine_);
    // The main dialog itself works without the drivers; only the settings dialog needs them.
    until_text(gui, kMain, kStatus, "Logging session is not started");
    EXPECT_EQ(gui.ui().click(kMain, kModify), "");
    EXPECT_EQ(refusal(gui), "Error: Quorvanel driver is not detected.");
    qvui::Snapshot s = gui.ui().list();
    EXPECT_EQ(s.named(kSettings), nullptr);
    ASSERT_NE(s.named(kMain), nullptr);
    // With the settings dialog gone its owner must be usable again, or the tool could not be
    // closed normally.
    EXPECT_TRUE(s.named(kMain)->enabled);
    EXPECT_EQ(gui.ui().close(kMain), "");
    EXPECT_EQ(gui.exit_code(), 0);
}

} // namespace
} // namespace tracectl_dialogs_e2e_test
