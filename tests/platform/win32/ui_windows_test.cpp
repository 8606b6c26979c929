// Dialogs from templates, the controls that keep their own state, and the
// messages between a dialog, its controls and its message loop.
#include "ui_fixture.h"

#include "qvui/client.h"
#include "qvwin/errhandlingapi.h"
#include "qvwin/winerror.h"

#include <gtest/gtest.h>

#include <future>
#include <unistd.h>

namespace ui_windows_test
{
namespace
{

using namespace uifixture;

// Opens dialogs from the fixture's templates and checks them by direct calls, by the lines their
// procedure leaves in record(), and in the modal test through a client connected to this same
// process. A posted message is handled some time after the post returns, so eventually_recorded
// looks for its line up to 500 times, 10 ms apart, and then gives up with false. It holds the
// record's lock only while looking, so the dialog's thread can add lines during the sleep. The
// lines stay in the record for a later take().
bool eventually_recorded(const std::string &line)
{
    for (int i = 0; i < 500; ++i) {
        {
            std::lock_guard<std::mutex> hold(record().lock);
            for (const std::string &l : record().lines)
                if (l == line)
                    return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

TEST(UiWindows, ADialogComesFromItsTemplate)
{
    machine();
    // Clears the thread's last error, so the code read below must come from the failed creation.
    SetLastError(0);
    EXPECT_EQ(CreateDialogParamA(nullptr, MAKEINTRESOURCEA(999), nullptr, test_proc, 0), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_RESOURCE_NAME_NOT_FOUND));
    EXPECT_EQ(DialogBoxParamA(nullptr, "named", nullptr, test_proc, 0), -1);

    // Emptied before the dialog is made; doing it afterwards would throw away the init line that
    // is expected next.
    record().take();
    DialogThread t;
    HWND d = t.dialog();
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(record().take(), (std::vector<std::string>{"init 42"}));
    char caption[64];
    EXPECT_EQ(GetWindowTextA(d, caption, sizeof caption), 11);
    EXPECT_STREQ(caption, "Test Dialog");
    HWND edit = GetDlgItem(d, kEdit);
    ASSERT_NE(edit, nullptr);
    EXPECT_EQ(GetDlgCtrlID(edit), kEdit);
    EXPECT_EQ(GetParent(edit), d);
    EXPECT_EQ(GetDlgItem(d, 999), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CONTROL_ID_NOT_FOUND));
    // Dialog units become pixels: the edit field lies inside the dialog.
    RECT dr{}, er{};
    ASSERT_TRUE(GetWindowRect(d, &dr));
    ASSERT_TRUE(GetWindowRect(edit, &er));
    // Five units at 3/2 pixels each are 7.5, cut to 7.
    EXPECT_EQ(er.left - dr.left, 5 * 3 / 2);
    // Each edge is scaled and cut by itself: 52 less 32 gives 20, while scaling the height of 12
    // units at once would give 19.
    EXPECT_EQ(er.bottom - er.top, 32 * 13 / 8 - 20 * 13 / 8);
    POINT p{er.left, er.top};
    ASSERT_TRUE(ScreenToClient(d, &p));
    EXPECT_EQ(p.x, er.left - dr.left);
}

TEST(UiWindows, ControlsKeepTheirState)
{
    DialogThread t;
    HWND d = t.dialog();
    ASSERT_TRUE(SetDlgItemTextA(d, kEdit, "0123456789"));
    // Room for four characters and the closing zero.
    char text[5];
    EXPECT_EQ(GetDlgItemTextA(d, kEdit, text, sizeof text), 4u);
    EXPECT_STREQ(text, "0123");
    // The limit also holds for text set by the program, so three of the six characters below read
    // back.
    SendDlgItemMessageA(d, kEdit, EM_LIMITTEXT, 3, 0);
    ASSERT_TRUE(SetDlgItemTextA(d, kEdit, "abcdef"));
    EXPECT_EQ(GetDlgItemTextA(d, kEdit, text, sizeof text), 3u);
    EXPECT_FALSE(SetDlgItemTextA(d, 999, "x"));
    EXPECT_EQ(GetDlgItemTextA(d, 999, text, sizeof text), 0u);
    // The failed read empties the buffer, so the text of the earlier call does not linger.
    EXPECT_STREQ(text, "");

    HWND disabled = GetDlgItem(d, kDisabled);
    EXPECT_FALSE(IsWindowEnabled(disabled));
    EXPECT_TRUE(EnableWindow(disabled, TRUE)); // it was disabled
    EXPECT_TRUE(IsWindowEnabled(disabled));
    // The return value tells whether the window was disabled before the call, not whether the call
    // worked.
    EXPECT_FALSE(EnableWindow(disabled, FALSE));
    EXPECT_EQ(GetWindowLongPtrA(disabled, GWL_STYLE) & WS_DISABLED, WS_DISABLED);

    EXPECT_TRUE(CheckDlgButton(d, kCheck, BST_CHECKED));
    EXPECT_EQ(IsDlgButtonChecked(d, kCheck), static_cast<UINT>(BST_CHECKED));
    // A push button holds no check.
    EXPECT_TRUE(CheckDlgButton(d, kDisabled, BST_CHECKED));
    EXPECT_EQ(IsDlgButtonChecked(d, kDisabled), static_cast<UINT>(BST_UNCHECKED));
}

TEST(UiWindows, MessagesReachTheDialogAndTheLoopEndsWithQuit)
{
    record().take();
    DialogThread t;
    record().take();
    HWND d = t.dialog();
    ASSERT_TRUE(PostMessageA(d, WM_USER, 5, 0));
    EXPECT_TRUE(eventually_recorded("user 5"));
    // A sent message returns once the procedure has answered, so it needs no polling.
    EXPECT_EQ(SendMessageA(d, WM_USER, 6, 0), TRUE);
    MSG msg;
    // An invalid window gives -1, which is neither a message nor a quit; this is why loops test
    // for a result above 0.
    EXPECT_EQ(GetMessageA(&msg, reinterpret_cast<HWND>(3), 0, 0), -1);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
    EXPECT_FALSE(PostMessageA(reinterpret_cast<HWND>(3), WM_USER, 0, 0));
    // OK ends and destroys the modeless dialog, whose end posts quit 7.
    ASSERT_TRUE(PostMessageA(d, WM_COMMAND, IDOK, 0));
    EXPECT_EQ(t.join(), 7);
    EXPECT_FALSE(IsWindow(d));
    EXPECT_FALSE(DestroyWindow(d));
    // The dialog's thread has been joined, so nothing it does can still add a line.
    std::vector<std::string> seen = record().take();
    EXPECT_EQ(seen.back(), "destroy");
}

TEST(UiWindows, AModalDialogDisablesItsOwnerUntilItEnds)
{
    DialogThread t;
    auto c = qvui::Client::connect(machine(), getpid());
    ASSERT_NE(c, nullptr);
    // DialogBoxParamA returns only when the dialog ends, so it runs on another thread while this
    // one drives the dialog.
    auto result = std::async(std::launch::async, [&] {
        return DialogBoxParamA(nullptr, MAKEINTRESOURCEA(kModal), t.dialog(), test_proc, 1);
    });
    qvui::Snapshot s;
    // The modal dialog appears at some later moment; the snapshot that shows it is kept in s for
    // the checks below.
    ASSERT_TRUE(c->wait_for([](const qvui::Snapshot &x) { return x.named("Modal Dialog") != nullptr; }, &s));
    EXPECT_FALSE(s.named("Test Dialog")->enabled);
    EXPECT_EQ(c->click("Test Dialog", kCheck), "the window is disabled");
    EXPECT_EQ(c->click("Modal Dialog", IDCANCEL), "");
    // Waiting for the result first makes sure the dialog has ended before the windows are listed
    // again.
    EXPECT_EQ(result.get(), IDCANCEL);
    s = c->list();
    EXPECT_EQ(s.named("Modal Dialog"), nullptr);
    EXPECT_TRUE(s.named("Test Dialog")->enabled);
}

} // namespace
} // namespace ui_windows_test
