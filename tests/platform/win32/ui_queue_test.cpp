// The queues of the user-interface threads: a message posted to a window
// comes to its thread's loop, which dispatches it to the window; work the
// test driver sends runs while the thread waits, before posted messages.
#include "ui_fixture.h"

#include "qvui/client.h"
#include "qvwin/processthreadsapi.h"

#include <gtest/gtest.h>

#include <unistd.h>

namespace ui_queue_test
{
namespace
{

using namespace uifixture;

TEST(UiQueue, APostedMessageIsTakenByItsWindowsFilter)
{
    machine();
    HWND d = CreateDialogParamA(nullptr, MAKEINTRESOURCEA(kDialog), nullptr, test_proc, 0);
    ASSERT_NE(d, nullptr);
    HWND edit = GetDlgItem(d, kEdit);
    ASSERT_TRUE(PostThreadMessageA(GetCurrentThreadId(), WM_USER + 1, 0, 0));
    ASSERT_TRUE(PostMessageA(edit, WM_USER + 2, 0, 0));
    ASSERT_TRUE(PostMessageA(d, WM_USER, 9, 0));
    MSG msg;
    ASSERT_TRUE(PeekMessageA(&msg, d, 0, 0, PM_NOREMOVE));
    EXPECT_EQ(msg.message, static_cast<UINT>(WM_USER));
    EXPECT_EQ(GetMessageA(&msg, d, 0, 0), TRUE);
    record().take();
    EXPECT_TRUE(IsDialogMessageA(d, &msg));
    EXPECT_EQ(record().take(), (std::vector<std::string>{"user 9"}));
    EXPECT_EQ(GetMessageA(&msg, nullptr, 0, 0), TRUE);
    EXPECT_EQ(msg.message, static_cast<UINT>(WM_USER + 1));
    EXPECT_EQ(GetMessageA(&msg, nullptr, 0, 0), TRUE);
    EXPECT_EQ(msg.hwnd, edit);
    EXPECT_TRUE(IsDialogMessageA(d, &msg)); // a control's message belongs to the dialog
    SetWindowLongPtrA(d, DWLP_USER, 1);
    EXPECT_TRUE(DestroyWindow(d));
}

TEST(UiQueue, TheDriversWorkRunsWhileTheThreadWaits)
{
    DialogThread t;
    auto c = qvui::Client::connect(machine(), getpid());
    ASSERT_NE(c, nullptr);
    record().take();
    // The click's answer comes once the dialog has handled it.
    EXPECT_EQ(c->click("Test Dialog", kCheck), "");
    EXPECT_EQ(record().take(), (std::vector<std::string>{"command 13 0"}));
}

} // namespace
} // namespace ui_queue_test
