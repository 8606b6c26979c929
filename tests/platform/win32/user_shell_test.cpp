// The notification area: icons added, changed and deleted, a click posted
// to the icon's window, the area made anew, beeps and the shield icon, as
// the process's driver lists them.
#include "ui_fixture.h"

#include "qvui/client.h"
#include "qvwin/errhandlingapi.h"
#include "qvwin/shellapi.h"

#include <atomic>
#include <future>
#include <unistd.h>

namespace user_shell_test
{
namespace
{

// Adds and changes icons with Shell_NotifyIconA and reads the outcome through a client, whose list
// reply is lines of tab-separated fields. TrayWindow supplies the window that owns the icon, with
// its message loop on a separate thread. A click requested by the client arrives there as the
// callback message, and tray_proc stores its lParam in this variable, which the test polls from
// its own thread; hence the atomic.
std::atomic<LPARAM> s_clicked{0};

// WM_APP + 1 must stay the same number as uCallbackMessage in data_for. WM_CLOSE falls to the
// default handling, which destroys the window; the quit posted on WM_DESTROY then ends the
// thread's loop.
LRESULT tray_proc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == WM_APP + 1) {
        s_clicked = lParam;
        return 0;
    }
    if (message == WM_DESTROY) {
        PostQuitMessage(0);
        return 0;
    }
    return DefWindowProcA(window, message, wParam, lParam);
}

// A window's messages go to the thread that created it, so the window is made on the thread that
// runs the loop. The promise hands the handle over, and the constructor returns only once it is
// there.
struct TrayWindow {
    std::promise<HWND> made;
    std::thread thread;
    HWND window = nullptr;
    TrayWindow()
    {
        uifixture::machine();
        thread = std::thread([this] {
            WNDCLASSEXA wc{};
            wc.cbSize = sizeof wc;
            wc.lpfnWndProc = tray_proc;
            wc.lpszClassName = "QvTrayTest";
            RegisterClassExA(&wc);
            made.set_value(
                CreateWindowExA(0, "QvTrayTest", "", 0, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr));
            MSG msg{};
            while (GetMessageA(&msg, nullptr, 0, 0) > 0)
                DispatchMessageA(&msg);
        });
        window = made.get_future().get();
    }
    // A window can be destroyed only by its own thread, so this posts WM_CLOSE and waits for the
    // loop to finish.
    ~TrayWindow()
    {
        PostMessageA(window, WM_CLOSE, 0, 0);
        thread.join();
    }
};

// The window and the id 5 together name the icon, so calls with this data concern the same one.
// The flags say which members count: a call with NIF_TIP leaves the icon and the callback as they
// were.
NOTIFYICONDATAA data_for(HWND window, UINT flags)
{
    NOTIFYICONDATAA d{};
    d.cbSize = sizeof d;
    d.hWnd = window;
    d.uID = 5;
    d.uFlags = flags;
    d.uCallbackMessage = WM_APP + 1;
    return d;
}

std::string listing(qvui::Client &client)
{
    std::string data;
    client.request({"list"}, &data);
    return data;
}

TEST(UserShell, IconsAreAddedChangedAndDeleted)
{
    TrayWindow t;
    auto client = qvui::Client::connect(uifixture::machine(), getpid());
    ASSERT_TRUE(client);
    SHSTOCKICONINFO shield{};
    shield.cbSize = sizeof shield;
    ASSERT_EQ(SHGetStockIconInfo(SIID_SHIELD, SHGSI_ICON | SHGSI_SMALLICON, &shield), 0);
    QvIconInfo info{};
    ASSERT_TRUE(QvGetIconInfo(shield.hIcon, &info));
    EXPECT_EQ(info.width, 16);
    // The code is E_INVALIDARG; the cast makes the unsigned literal the negative number that the
    // call returns.
    EXPECT_EQ(SHGetStockIconInfo(3, SHGSI_ICON, &shield), static_cast<LONG>(0x80070057));

    NOTIFYICONDATAA d = data_for(t.window, NIF_MESSAGE | NIF_ICON);
    d.hIcon = shield.hIcon;
    // There is nothing to modify before the add, and a second add of the same window and id is
    // refused as well.
    EXPECT_FALSE(Shell_NotifyIconA(NIM_MODIFY, &d));
    ASSERT_TRUE(Shell_NotifyIconA(NIM_ADD, &d));
    EXPECT_FALSE(Shell_NotifyIconA(NIM_ADD, &d));
    NOTIFYICONDATAA tip = data_for(t.window, NIF_TIP);
    snprintf(tip.szTip, sizeof tip.szTip, "Quorvanel (degraded)");
    ASSERT_TRUE(Shell_NotifyIconA(NIM_MODIFY, &tip));
    NOTIFYICONDATAA balloon = data_for(t.window, NIF_INFO);
    snprintf(balloon.szInfo, sizeof balloon.szInfo, "Restart");
    snprintf(balloon.szInfoTitle, sizeof balloon.szInfoTitle, "Monitor");
    balloon.dwInfoFlags = NIIF_WARNING;
    ASSERT_TRUE(Shell_NotifyIconA(NIM_MODIFY, &balloon));
    std::string h = uifixture::handle_text(t.window);
    std::string data = listing(*client);
    // The line gathers what three separate calls set: shield icon 77, the tip, then the balloon's
    // title, text and NIIF_WARNING, which is 2.
    EXPECT_NE(data.find("tray\t" + h + "\t5\tstock#77\tQuorvanel (degraded)\tMonitor\tRestart\t2\n"),
              std::string::npos)
        << data;
    EXPECT_NE(data.find("\ticon\tstock#77\n"), std::string::npos) << data;
    EXPECT_NE(data.find("\tballoon\tMonitor\tRestart\t2\n"), std::string::npos) << data;

    // A right click goes to the window as its callback message.
    EXPECT_EQ(client->request({"tray", h, "5", std::to_string(WM_RBUTTONUP)}), "");
    // The callback is handled on the window's thread, perhaps after the request has returned, so
    // the test waits for it, but no longer than ten seconds.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (s_clicked.load() != WM_RBUTTONUP && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(s_clicked.load(), WM_RBUTTONUP);
    EXPECT_EQ(client->request({"tray", h, "6", std::to_string(WM_RBUTTONUP)}), "no such icon");
    EXPECT_EQ(client->request({"tray", h, "5", "5"}), "not a mouse message");

    // The area made anew holds nothing: a modify fails, an add brings it back.
    EXPECT_EQ(client->request({"tray", "restart"}), "");
    EXPECT_EQ(listing(*client).find("tray\t"), std::string::npos);
    EXPECT_FALSE(Shell_NotifyIconA(NIM_MODIFY, &d));
    EXPECT_TRUE(Shell_NotifyIconA(NIM_ADD, &d));
    EXPECT_TRUE(Shell_NotifyIconA(NIM_DELETE, &d));
    EXPECT_FALSE(Shell_NotifyIconA(NIM_DELETE, &d));
    // Destroyed last, because d still carries this handle when the icon is added again.
    DestroyIcon(shield.hIcon);
}

TEST(UserShell, BeepsAreCounted)
{
    uifixture::machine();
    // Makes sure the first listing has a beeps line, since count gives -1 when there is none.
    MessageBeep(MB_ICONWARNING);
    auto client = qvui::Client::connect(uifixture::machine(), getpid());
    ASSERT_TRUE(client);
    std::string first = listing(*client);
    MessageBeep(MB_ICONWARNING);
    std::string second = listing(*client);
    auto count = [](const std::string &data) {
        size_t at = data.find("beeps\t");
        // Skips the six characters of the label and its tab; atoi stops at the tab after the
        // number.
        return at == std::string::npos ? -1 : atoi(data.c_str() + at + 6);
    };
    EXPECT_EQ(count(second), count(first) + 1);
    // The last field is the kind of the latest beep: MB_ICONWARNING is 0x30, or 48.
    EXPECT_NE(second.find("beeps\t" + std::to_string(count(second)) + "\t48\n"), std::string::npos) << second;
}

} // namespace
} // namespace user_shell_test
