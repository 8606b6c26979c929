// Windows of registered classes: their procedures on their own thread, the
// default handling, registered messages, focus, show state, the edit
// selection, and owner-drawn menu items drawn on a recording context.
#include "ui_fixture.h"

#include "qvui/client.h"
#include "qvwin/errhandlingapi.h"
#include "qvwin/processthreadsapi.h"
#include "qvwin/wingdi.h"
#include "qvwin/winerror.h"

#include <atomic>
#include <future>
#include <unistd.h>

namespace user_windows_test
{
namespace
{

// Runs windows of one registered class whose procedure notes its thread, counts creations and
// destructions and draws a menu item. WindowThread creates such a window and runs its loop away
// from the test's thread; the test takes the handle from the promise before it does anything else
// with the window. Posting WM_CLOSE ends it all: the default handling destroys the window,
// WM_DESTROY posts quit 3, the loop stops and the thread can be joined. The focus test uses the
// fixture's dialog instead.
std::atomic<DWORD> s_procThread{0};
// These run on through all tests of the process, so a test compares with the value it read
// beforehand.
std::atomic<int> s_created{0}, s_destroyed{0};

// Runs on the thread that made the window, which is also why PostQuitMessage here reaches the
// right loop. Messages it does not answer must go to DefWindowProcA; WM_CLOSE depends on that to
// destroy the window.
LRESULT test_window_proc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    switch (message) {
    case WM_CREATE:
        s_created++;
        return 0;
    case WM_USER:
        s_procThread = GetCurrentThreadId();
        // Doubling shows the sender that its wParam arrived and that the answer came back: 21
        // returns as 42.
        return static_cast<LRESULT>(wParam * 2);
    case WM_DESTROY:
        s_destroyed++;
        PostQuitMessage(3);
        return 0;
    // Asked before the item is drawn; the size given here decides the rectangle that WM_DRAWITEM
    // gets. With its corner at 12, 23 the item is filled to 28, 39.
    case WM_MEASUREITEM: {
        auto *m = reinterpret_cast<MEASUREITEMSTRUCT *>(lParam);
        m->itemWidth = 16;
        m->itemHeight = 16;
        return TRUE;
    }
    case WM_DRAWITEM: {
        auto *d = reinterpret_cast<DRAWITEMSTRUCT *>(lParam);
        FillRect(d->hDC, &d->rcItem, reinterpret_cast<HBRUSH>(GetStockObject(WHITE_BRUSH)));
        return TRUE;
    }
    }
    return DefWindowProcA(window, message, wParam, lParam);
}

// The static makes the registration happen once however many tests ask; a second one would fail,
// because the class already exists.
ATOM register_test_class()
{
    static ATOM atom = [] {
        WNDCLASSEXA wc{};
        wc.cbSize = sizeof wc;
        wc.lpfnWndProc = test_window_proc;
        wc.lpszClassName = "QvTestWindow";
        return RegisterClassExA(&wc);
    }();
    return atom;
}

// A window of the test class on a thread of its own, in its message loop.
struct WindowThread {
    std::promise<HWND> made;
    std::thread thread;
    // Stays -1 until the loop has ended, so an unfinished thread is not mistaken for quit code 0.
    // It is written by the window's thread, so read it only after the join.
    int quit = -1;
    WindowThread()
    {
        uifixture::machine();
        register_test_class();
        thread = std::thread([this] {
            HWND w = CreateWindowExA(0, "QvTestWindow", "Hidden", WS_OVERLAPPEDWINDOW, CW_USEDEFAULT,
                                     CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, nullptr, nullptr, nullptr,
                                     nullptr);
            // The handle is handed over before the loop starts; a message posted in between waits
            // in the thread's queue.
            made.set_value(w);
            MSG msg{};
            while (GetMessageA(&msg, nullptr, 0, 0) > 0)
                DispatchMessageA(&msg);
            // The message that ends the loop is WM_QUIT, which carries the exit code in wParam.
            quit = static_cast<int>(msg.wParam);
        });
    }
    // Only waits and does not close the window, so a test has to post WM_CLOSE before this runs. A
    // test that has already joined the thread is skipped here.
    ~WindowThread()
    {
        if (thread.joinable())
            thread.join();
    }
};

TEST(UserWindows, AClassIsRegisteredOnce)
{
    ASSERT_NE(register_test_class(), 0);
    WNDCLASSEXA wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = test_window_proc;
    // Class names are compared without regard to case, so this is the name already taken.
    wc.lpszClassName = "qvtestwindow";
    EXPECT_EQ(RegisterClassExA(&wc), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CLASS_ALREADY_EXISTS));
    EXPECT_EQ(CreateWindowExA(0, "NoSuchClass", "", 0, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr),
              nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CANNOT_FIND_WND_CLASS));
}

TEST(UserWindows, ASentMessageRunsOnTheWindowsThread)
{
    int created = s_created;
    WindowThread t;
    HWND w = t.made.get_future().get();
    ASSERT_NE(w, nullptr);
    // WM_CREATE is handled inside CreateWindowExA, so the count is up to date once the handle is
    // known.
    EXPECT_EQ(s_created, created + 1);
    EXPECT_EQ(SendMessageA(w, WM_USER, 21, 0), 42);
    EXPECT_NE(s_procThread.load(), GetCurrentThreadId());
    EXPECT_FALSE(IsWindowVisible(w));
    // WM_CLOSE's default destroys the window, whose procedure ends the loop.
    int destroyed = s_destroyed;
    PostMessageA(w, WM_CLOSE, 0, 0);
    t.thread.join();
    EXPECT_EQ(t.quit, 3);
    EXPECT_EQ(s_destroyed, destroyed + 1);
    EXPECT_FALSE(IsWindow(w));
}

TEST(UserWindows, RegisteredMessagesAreTheSameEverywhere)
{
    UINT a = RegisterWindowMessageA("QuorvanelGUIMaxfromMonitor");
    // Registered messages have the range 0xC000 to 0xFFFF to themselves, apart from WM_USER and
    // WM_APP numbers.
    EXPECT_GE(a, 0xC000u);
    EXPECT_LE(a, 0xFFFFu);
    EXPECT_EQ(RegisterWindowMessageA("quorvanelguimaxfrommonitor"), a);
    EXPECT_NE(RegisterWindowMessageA("CNotifyIconMessage"), a);
    EXPECT_EQ(RegisterWindowMessageA(""), 0u);
    // Another process of the machine gets the same number.
    int pipeFd[2];
    ASSERT_EQ(pipe(pipeFd), 0);
    pid_t child = fork();
    if (child == 0) {
        UINT b = RegisterWindowMessageA("QuorvanelGUIMaxfromMonitor");
        (void)!write(pipeFd[1], &b, sizeof b);
        // Leaves at once, without running the exit handlers and the remaining tests that the child
        // inherited from the test program.
        _exit(0);
    }
    UINT b = 0;
    EXPECT_EQ(read(pipeFd[0], &b, sizeof b), static_cast<ssize_t>(sizeof b));
    waitpid(child, nullptr, 0);
    EXPECT_EQ(b, a);
    close(pipeFd[0]);
    close(pipeFd[1]);
}

TEST(UserWindows, FocusSelectionAndShowState)
{
    uifixture::DialogThread t;
    HWND dialog = t.dialog();
    HWND edit = GetDlgItem(dialog, uifixture::kEdit);
    SetDlgItemTextA(dialog, uifixture::kEdit, "65536");
    EXPECT_EQ(SetFocus(edit), GetFocus() == edit ? edit : GetFocus());
    EXPECT_EQ(GetFocus(), edit);
    // From 0 to -1 selects the whole text, which for "65536" reads back as 0 and 5.
    SendMessageA(edit, EM_SETSEL, 0, -1);
    // Both start at 9, a value the answer cannot have, so a call that leaves them alone is
    // noticed.
    DWORD start = 9, end = 9;
    SendMessageA(edit, EM_GETSEL, reinterpret_cast<WPARAM>(&start), reinterpret_cast<LPARAM>(&end));
    EXPECT_EQ(start, 0u);
    EXPECT_EQ(end, 5u);
    auto client = qvui::Client::connect(uifixture::machine(), getpid());
    ASSERT_TRUE(client);
    std::string data;
    ASSERT_EQ(client->request({"list"}, &data), "");
    std::string h = uifixture::handle_text(edit);
    EXPECT_NE(data.find("focus\t" + h + "\n"), std::string::npos) << data;
    EXPECT_NE(data.find("selection\t" + h + "\t0\t5\n"), std::string::npos) << data;
    EXPECT_FALSE(IsIconic(dialog));
    ShowWindow(dialog, SW_MINIMIZE);
    EXPECT_TRUE(IsIconic(dialog));
    ShowWindow(dialog, SW_RESTORE);
    EXPECT_FALSE(IsIconic(dialog));
}

TEST(UserWindows, AnOwnerDrawnItemIsDrawnAsTheMenuShows)
{
    WindowThread t;
    HWND w = t.made.get_future().get();
    auto client = qvui::Client::connect(uifixture::machine(), getpid());
    ASSERT_TRUE(client);
    HMENU menu = CreatePopupMenu();
    AppendMenuA(menu, MF_STRING, 2, "&Console");
    AppendMenuA(menu, MF_STRING | MF_GRAYED, 3, "Grey");
    MENUITEMINFOA item{};
    item.cbSize = sizeof item;
    item.fMask = MIIM_BITMAP | MIIM_DATA;
    // Has the menu ask its owner window to measure and draw this item's picture.
    item.hbmpItem = HBMMENU_CALLBACK;
    item.dwItemData = 77;
    ASSERT_TRUE(SetMenuItemInfoA(menu, 2, FALSE, &item));
    // FALSE looks the item up by its command id, not its position, and no item has the id 9.
    EXPECT_FALSE(SetMenuItemInfoA(menu, 9, FALSE, &item));
    // TrackPopupMenu returns only when the menu closes, so it waits on another thread while the
    // client looks and answers. TPM_RETURNCMD makes the chosen id its result.
    auto chosen = std::async(std::launch::async,
                             [&] { return TrackPopupMenu(menu, TPM_RETURNCMD, 10, 20, 0, w, nullptr); });
    std::string data;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (data.find("menudraw") == std::string::npos && std::chrono::steady_clock::now() < deadline)
        client->request({"list"}, &data);
    // Measured 16 by 16 and filled at the item's place.
    EXPECT_NE(data.find("\t2\tfill 12 23 28 39 0xFFFFFF\n"), std::string::npos) << data;
    EXPECT_NE(data.find("\t3\tGrey\t1\n"), std::string::npos) << data;
    // Refusing the greyed item leaves the menu open, so the next answer can still choose.
    EXPECT_EQ(client->answer_menu(3), "the menu item is disabled");
    EXPECT_EQ(client->answer_menu(2), "");
    EXPECT_EQ(chosen.get(), 2);
    // Only now has TrackPopupMenu returned and let go of the menu.
    DestroyMenu(menu);
    // Lets the loop end, which the join in t's destructor waits for.
    PostMessageA(w, WM_CLOSE, 0, 0);
}

} // namespace
} // namespace user_windows_test
