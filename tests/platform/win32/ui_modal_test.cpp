// Message boxes, menus and file dialogs: each waits on its thread for the
// client's answer, which must fit it.
#include "ui_fixture.h"

#include "qvui/client.h"
#include "qvwin/commdlg.h"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <unistd.h>

namespace ui_modal_test
{
namespace
{

using namespace uifixture;

// Opens message boxes, a popup menu and file dialogs and answers them through the client. Each
// such call blocks until it is answered, so it runs on another thread while the test waits for its
// window, tries answers that do not fit, gives one that does and collects the result. Where an
// answer is queued beforehand, the call can run on the test's own thread.
std::unique_ptr<qvui::Client> client()
{
    machine();
    return qvui::Client::connect(machine(), getpid());
}

// The window of a kind once it shows.
qvui::Window showing(qvui::Client &c, const char *kind)
{
    // If the window does not show in time, the failure is recorded and an empty window is
    // returned, so callers have no null pointer to handle. The result is a copy because the
    // snapshot ends with this function.
    qvui::Snapshot s;
    EXPECT_TRUE(c.wait_for([&](const qvui::Snapshot &x) { return x.of_kind(kind) != nullptr; }, &s)) << kind;
    return s.of_kind(kind) ? *s.of_kind(kind) : qvui::Window{};
}

TEST(UiModal, AMessageBoxReturnsTheButtonItsTypeHas)
{
    struct Case {
        UINT type;
        const char *caption;
        int wrong, answer;
        const char *shownCaption;
    };
    // Each wrong answer is a button that the type lacks. A null caption is expected to show as
    // "Error".
    const Case cases[] = {
        {MB_YESNO | MB_ICONWARNING, "Question", IDOK, IDNO, "Question"},
        {MB_OK | MB_ICONERROR, nullptr, IDCANCEL, IDOK, "Error"},
        {MB_OKCANCEL, "Two", IDYES, IDCANCEL, "Two"},
    };
    machine(); // before the first window, which starts the driver there
    std::unique_ptr<qvui::Client> c;
    for (const Case &k : cases) {
        // The thread borrows the row by reference, which holds because its result is collected
        // before the loop moves on.
        auto shown =
            std::async(std::launch::async, [&] { return MessageBoxA(nullptr, "Text.", k.caption, k.type); });
        // The first window of the process starts its driver.
        if (!c)
            c = client();
        ASSERT_NE(c, nullptr);
        qvui::Window box = showing(*c, "box");
        EXPECT_EQ(box.text, k.shownCaption);
        EXPECT_EQ(box.body, "Text.");
        EXPECT_EQ(box.type, k.type);
        EXPECT_EQ(c->answer_box(k.wrong), "the box has no such button");
        // The refused answer left the box open, so this one still finds it waiting.
        EXPECT_EQ(c->answer_box(k.answer), "");
        EXPECT_EQ(shown.get(), k.answer);
    }
}

TEST(UiModal, APopupMenuReturnsTheChosenCommand)
{
    DialogThread t;
    auto c = client();
    ASSERT_NE(c, nullptr);
    HMENU menu = CreatePopupMenu();
    ASSERT_TRUE(AppendMenuA(menu, MF_STRING, 1, "one"));
    ASSERT_TRUE(AppendMenuA(menu, MF_SEPARATOR, 0, nullptr));
    ASSERT_TRUE(AppendMenuA(menu, MF_STRING, 3, "three"));
    auto chosen = std::async(std::launch::async, [&] {
        return TrackPopupMenu(menu, TPM_RETURNCMD, 10, 20, 0, t.dialog(), nullptr);
    });
    qvui::Window shown = showing(*c, "menu");
    // Three entries were appended but the separator is not listed, so "three" is at index 1.
    ASSERT_EQ(shown.menu.size(), 2u);
    EXPECT_EQ(shown.menu[1].text, "three");
    // The owner dialog is disabled while the menu is open and enabled again once a command is
    // chosen.
    EXPECT_FALSE(c->list().named("Test Dialog")->enabled);
    EXPECT_EQ(c->answer_menu(2), "the menu has no such command");
    EXPECT_EQ(c->answer_menu(3), "");
    EXPECT_EQ(chosen.get(), 3);
    EXPECT_TRUE(c->list().named("Test Dialog")->enabled);
    // Dismissed.
    EXPECT_EQ(c->answer_menu(0), "");
    // The dismissal was queued first, so this call can run on the test's own thread and returns 0.
    EXPECT_EQ(TrackPopupMenu(menu, TPM_RETURNCMD, 0, 0, 0, t.dialog(), nullptr), 0);
    EXPECT_TRUE(DestroyMenu(menu));
    EXPECT_FALSE(DestroyMenu(menu));
    EXPECT_FALSE(TrackPopupMenu(menu, TPM_RETURNCMD, 0, 0, 0, t.dialog(), nullptr));
}

TEST(UiModal, AFileDialogChecksTheNameItIsGiven)
{
    DialogThread t;
    auto c = client();
    ASSERT_NE(c, nullptr);
    // This file must exist for the overwrite prompt to appear later.
    std::ofstream(machine() + "/fs/C/Logs/there.etl") << "x";
    char file[32] = "start";
    OPENFILENAMEA ofn{};
    ofn.lStructSize = sizeof ofn;
    ofn.lpstrFile = file;
    ofn.nMaxFile = sizeof file;
    // Descriptions and patterns alternate, each ended by a null character; the client shows them
    // joined with bars.
    ofn.lpstrFilter = "Logs (*.etl)\0*.etl\0All\0*.*\0";
    ofn.lpstrTitle = "Pick";
    ofn.lpstrDefExt = "etl";
    ofn.Flags = OFN_PATHMUSTEXIST | OFN_OVERWRITEPROMPT;
    auto saved = std::async(std::launch::async, [&] { return GetSaveFileNameA(&ofn); });
    qvui::Window shown = showing(*c, "file");
    EXPECT_TRUE(shown.save);
    EXPECT_EQ(shown.text, "Pick");
    EXPECT_EQ(shown.body, "start");
    EXPECT_EQ(shown.filter, "Logs (*.etl)|*.etl|All|*.*");
    EXPECT_EQ(c->answer_file("C:\\Nowhere\\x"), "the folder does not exist");
    // The path has 30 characters and would fit in 32 bytes, but the default extension brings it to
    // 34.
    EXPECT_EQ(c->answer_file("C:\\Logs\\a-name-too-long-for-it"),
              "the name is longer than the dialog's buffer");
    // An existing file is replaced only when the user says so.
    EXPECT_EQ(c->answer_file("C:\\Logs\\there"), "");
    qvui::Window prompt = showing(*c, "box");
    EXPECT_EQ(prompt.body, "C:\\Logs\\there.etl already exists.\nDo you want to replace it?");
    // Refusing to replace the file returns to the file dialog, which is still open and takes
    // another name.
    EXPECT_EQ(c->answer_box(IDNO), "");
    ASSERT_NE(c->list().of_kind("file"), nullptr);
    EXPECT_EQ(c->answer_file("C:\\Logs\\new"), "");
    // Collecting the result ends the other thread's use of the structure, which is reused below.
    EXPECT_TRUE(saved.get());
    EXPECT_STREQ(file, "C:\\Logs\\new.etl");
    // "C:\Logs\" takes 8 characters, so the name starts at 8; "new." takes 4 more, which puts the
    // extension at 12.
    EXPECT_EQ(ofn.nFileOffset, 8);
    EXPECT_EQ(ofn.nFileExtension, 12);

    ofn.Flags = OFN_FILEMUSTEXIST;
    // The extended error belongs to the thread that ran the dialog.
    auto opened =
        std::async(std::launch::async, [&] { return GetOpenFileNameA(&ofn) ? ~0u : CommDlgExtendedError(); });
    EXPECT_FALSE(showing(*c, "file").save);
    EXPECT_EQ(c->answer_file("C:\\Logs\\none.etl"), "the file does not exist");
    EXPECT_EQ(c->cancel_file(), "");
    EXPECT_EQ(opened.get(), 0u); // cancelled

    // A wrong structure size fails before a dialog opens, so no answer is needed and the call can
    // run on this thread.
    ofn.lStructSize = 1;
    EXPECT_FALSE(GetOpenFileNameA(&ofn));
    EXPECT_EQ(CommDlgExtendedError(), static_cast<DWORD>(CDERR_STRUCTSIZE));
}

} // namespace
} // namespace ui_modal_test
