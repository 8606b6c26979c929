// The dialogs' templates as the tool carries them, the level names its tree
// shows, and its error box.
#include "tracectl_dialogs.h"

#include "qv/machine.h"
#include "qvui/client.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <unistd.h>

namespace tracectl_dialogs_test
{
namespace
{

// The table ends at an entry whose resourceId is 0, so the walk needs no count. An id that is not
// in the table gives nullptr, which callers have to rule out before they read the template.
const QvDialogTemplate *dialog(WORD id)
{
    for (const QvDialogTemplate *t = tracectlDialogs; t->resourceId; ++t)
        if (t->resourceId == id)
            return t;
    return nullptr;
}

TEST(TracectlDialogs, TheTemplatesHoldTheirControls)
{
    struct Case {
        WORD dialog;
        int id;
        const char *text;
        short x, y, cx, cy;
    };
    // Dialog 101 has a row for each of its eight items. Dialog 102 has rows for five of its seven,
    // so the other two are covered just by the item count and the style loop at the end.
    const Case cases[] = {
        {101, 1005, "Logging session is not started", 7, 7, 359, 12},
        {101, -1, "Log file:", 7, 31, 27, 12},
        {101, 1000, "", 35, 31, 281, 14},
        {101, 1006, "Browse...", 319, 31, 47, 14},
        {101, 1007, "Log events during system boot", 7, 55, 112, 10},
        {101, 1001, "Modify logging settings...", 7, 75, 94, 14},
        {101, 1008, "Apply logging settings from file...", 103, 75, 119, 14},
        {101, 1004, "Start logging session", 276, 75, 90, 14},
        {102, 1, "OK", 262, 333, 50, 14},
        {102, 2, "Cancel", 316, 333, 50, 14},
        {102, 1002, "", 7, 54, 359, 272},
        {102, 1003,
         "Current logging settings are used during regular logging sessions but are lost after the system "
         "reboot.",
         7, 5, 359, 11},
        {102, 1009, "Enable logging in performance path (may affect system performance)", 7, 335, 244, 10},
    };
    // These have to be fatal: everything below dereferences the two templates.
    ASSERT_NE(dialog(101), nullptr);
    ASSERT_NE(dialog(102), nullptr);
    EXPECT_STREQ(dialog(101)->caption, "OXA Quorvanel Logging Control Utility");
    EXPECT_EQ(dialog(101)->cx, 373);
    EXPECT_EQ(dialog(101)->cy, 96);
    EXPECT_STREQ(dialog(102)->caption, "Modify Logging Settings");
    EXPECT_EQ(dialog(102)->cx, 374);
    EXPECT_EQ(dialog(102)->cy, 354);
    EXPECT_EQ(dialog(101)->itemCount, 8);
    EXPECT_EQ(dialog(102)->itemCount, 7);
    for (const Case &c : cases) {
        const QvDialogTemplate *t = dialog(c.dialog);
        const QvDialogItemTemplate *found = nullptr;
        // An item is matched by id and text together, because -1 is the usual id for static labels
        // and does not identify one control by itself.
        for (int i = 0; i < t->itemCount; ++i)
            if (t->items[i].id == c.id && std::string(t->items[i].text) == c.text)
                found = &t->items[i];
        ASSERT_NE(found, nullptr) << c.id;
        EXPECT_EQ(found->x, c.x) << c.id;
        EXPECT_EQ(found->y, c.y) << c.id;
        EXPECT_EQ(found->cx, c.cx) << c.id;
        EXPECT_EQ(found->cy, c.cy) << c.id;
        EXPECT_STREQ(dialog(c.dialog)->fontName, "MS Shell Dlg");
    }
    // Only the session button starts disabled.
    for (const QvDialogTemplate *t : {dialog(101), dialog(102)})
        for (int i = 0; i < t->itemCount; ++i)
            EXPECT_EQ((t->items[i].style & WS_DISABLED) != 0, t->items[i].id == 1004) << t->items[i].id;
}

TEST(TracectlDialogs, LevelsAreNamedAndOthersNumbered)
{
    const char *const names[] = {"panic", "error", "warning", "info", "debug", "5", "7"};
    // Levels 0 to 4 have names. 5 and 7 lie past the last name and come back as their decimal
    // digits.
    const uint32_t levels[] = {0, 1, 2, 3, 4, 5, 7};
    for (size_t i = 0; i < 7; ++i)
        EXPECT_EQ(TraceLevelName(levels[i]), names[i]);
}

// One machine for the process: its first window binds the test driver
// there. Kept until the process ends.
const std::string &machine()
{
    // The directory is made on the first call and reused afterwards. The string is never deleted,
    // so the exit handler below can still read it.
    static const std::string *dir = [] {
        char pattern[] = "/tmp/qv-tracectl-XXXXXX";
        auto *made = new std::string(mkdtemp(pattern));
        std::filesystem::create_directories(*made + "/run");
        return made;
    }();
    // Being static, this registers the handler once however often machine() is called. The
    // error_code overload keeps a failed removal from throwing during exit.
    static const int removed = atexit([] {
        std::error_code ignored;
        std::filesystem::remove_all(*dir, ignored);
    });
    (void)removed;
    return *dir;
}

TEST(TracectlDialogs, AnErrorBoxEndsWithAFullStop)
{
    qv::set_machine_dir(machine());
    struct Case {
        std::function<void()> show;
        std::string text;
    };
    // 1100 characters are more than the box takes: the expected body is the first 1023 followed by
    // the full stop, 1024 in all. The lambda holds this string by reference, so it must outlive
    // the cases.
    std::string longMessage(1100, 'm');
    const Case cases[] = {
        {[] { TracectlErrorBox(nullptr, EXCEPTION_WITH_CODE("Failed to stop logging session", 5)); },
         "Failed to stop logging session (error code: 5)."},
        {[] { TracectlErrorBox(nullptr, EXCEPTION("Only an administrator can run this utility")); },
         "Only an administrator can run this utility."},
        {[&] { TracectlErrorBox(nullptr, EXCEPTION(longMessage.c_str())); }, std::string(1023, 'm') + "."},
    };
    std::unique_ptr<qvui::Client> client;
    for (const Case &c : cases) {
        // The box waits for an answer, so it is shown on a second thread while this one plays the
        // user.
        auto shown = std::async(std::launch::async, c.show);
        // Connecting has to follow the launch above, since the first box is what brings up the
        // driver's end. Later cases reuse the same client.
        if (!client)
            client = qvui::Client::connect(machine(), getpid());
        ASSERT_NE(client, nullptr);
        qvui::Snapshot s;
        ASSERT_TRUE(client->wait_for([](const qvui::Snapshot &x) { return x.of_kind("box"); }, &s));
        EXPECT_EQ(s.of_kind("box")->text, "Error");
        EXPECT_EQ(s.of_kind("box")->body, c.text);
        EXPECT_EQ(s.of_kind("box")->type, static_cast<unsigned>(MB_OK | MB_ICONERROR));
        EXPECT_EQ(client->answer_box(), "");
        // Waits until the answered call has returned, so the next case starts with no box open. It
        // would also rethrow an exception from that thread.
        shown.get();
    }
    // Without a message there is nothing to show.
    TracectlErrorBox(nullptr, EXCEPTION());
    // The call above ran on this thread with nobody to answer it, so getting here already shows
    // that it did not wait.
    EXPECT_EQ(client->list().of_kind("box"), nullptr);
    client.reset();
    qv::set_machine_dir("");
}

} // namespace
} // namespace tracectl_dialogs_test
