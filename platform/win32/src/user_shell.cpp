// The notification area, the shell's stock icons, beeps, and what the test
// driver lists and does of them.
//
// Lock order: the area's lock is taken alone, never while uiLock() is held
// by the same thread for longer than a listing copy.
#include "gdi_internal.h"
#include "ui_internal.h"

#include "qvwin/errhandlingapi.h"
#include "qvwin/shellapi.h"
#include "qvwin/winerror.h"

#include <chrono>
#include <cstring>
#include <deque>
#include <strings.h>

namespace qvwin::ui
{
namespace
{

// Tabs and line ends separate the fields and lines of the listing, so they may not occur inside a
// field. The backslash is doubled too, which lets a reader tell a real tab from a backslash
// followed by a t.
std::string escape(const std::string &text)
{
    std::string out;
    for (char c : text)
        out += c == '\\' ? "\\\\" : c == '\t' ? "\\t" : c == '\n' ? "\\n" : std::string(1, c);
    return out;
}

struct TrayIcon {
    // Window and id together name an icon; NIM_ADD refuses a pair that is already there.
    HWND window;
    UINT id;
    // Zero until the program supplies a message with NIF_MESSAGE; shell_request turns clicks away
    // until then.
    UINT callback = 0;
    HICON icon = nullptr;
    std::string tip{};
    std::string balloonTitle{}, balloonText{};
    DWORD balloonFlags = 0;
    UINT balloonTimeout = 0;
};

struct Shell {
    std::mutex lock; // guards everything below
    std::vector<TrayIcon> icons;
    unsigned beeps = 0;
    UINT lastBeep = 0;
    // What the area showed over time: icon changes and balloons, with the
    // milliseconds since the process's first call.
    std::deque<std::string> log;
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
};

Shell &shell()
{
    static auto *s = new Shell; // read by the driver's threads at exit
    return *s;
}

// Caller holds the shell's lock.
void note(Shell &s, const std::string &line)
{
    // Measured on the steady clock, so a change of the system time does not disturb the order.
    auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - s.start);
    s.log.push_back(std::to_string(ms.count()) + "\t" + line);
    // Only the latest 256 lines are kept; the oldest go first.
    while (s.log.size() > 256)
        s.log.pop_front();
}

// Caller holds the shell's lock. The pointer leads into the vector, so adding or removing an icon
// makes it invalid.
TrayIcon *find_icon(Shell &s, HWND window, UINT id)
{
    for (TrayIcon &t : s.icons)
        if (t.window == window && t.id == id)
            return &t;
    return nullptr;
}

// Caller holds the shell's lock. Only the fields named in uFlags are taken over, so a change of
// the tip alone leaves icon and balloon as they were.
void apply(Shell &s, TrayIcon &t, const NOTIFYICONDATAA &d)
{
    if (d.uFlags & NIF_MESSAGE)
        t.callback = d.uCallbackMessage;
    // Setting the same icon again adds no line to the log.
    if ((d.uFlags & NIF_ICON) && t.icon != d.hIcon) {
        t.icon = d.hIcon;
        note(s, "icon\t" + gdi::icon_name(d.hIcon));
    }
    // The array may be filled to its last byte without a terminator, so the length is bounded by
    // its size.
    if (d.uFlags & NIF_TIP)
        t.tip.assign(d.szTip, strnlen(d.szTip, sizeof d.szTip));
    if (d.uFlags & NIF_INFO) {
        t.balloonText.assign(d.szInfo, strnlen(d.szInfo, sizeof d.szInfo));
        t.balloonTitle.assign(d.szInfoTitle, strnlen(d.szInfoTitle, sizeof d.szInfoTitle));
        t.balloonFlags = d.dwInfoFlags;
        t.balloonTimeout = d.uTimeout;
        // An empty text takes the balloon away: it is stored but not logged as a balloon shown.
        if (!t.balloonText.empty())
            note(s, "balloon\t" + escape(t.balloonTitle) + "\t" + escape(t.balloonText) + "\t" +
                        std::to_string(t.balloonFlags));
    }
}

// Digits only, so signs, blanks and "12a" fail and leave out unchanged. A number too large for
// strtoull becomes its largest value.
bool parse(const std::string &text, uintptr_t &out)
{
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    out = static_cast<uintptr_t>(strtoull(text.c_str(), nullptr, 10));
    return true;
}

} // namespace

// Built under the lock, so icons, beeps and log belong to the same moment. Icons come in the order
// they were added, log lines oldest first.
std::string shell_listing()
{
    Shell &s = shell();
    std::lock_guard<std::mutex> hold(s.lock);
    std::string out;
    for (const TrayIcon &t : s.icons)
        out += "tray\t" + std::to_string(reinterpret_cast<uintptr_t>(t.window)) + "\t" +
               std::to_string(t.id) + "\t" + escape(gdi::icon_name(t.icon)) + "\t" + escape(t.tip) + "\t" +
               escape(t.balloonTitle) + "\t" + escape(t.balloonText) + "\t" + std::to_string(t.balloonFlags) +
               "\n";
    out += "beeps\t" + std::to_string(s.beeps) + "\t" + std::to_string(s.lastBeep) + "\n";
    for (const std::string &line : s.log)
        out += "log\t" + line + "\n";
    return out;
}

// An empty answer means success; any other text says why the request was refused.
std::string shell_request(const std::vector<std::string> &f)
{
    // "tray restart": the area is made anew, empty.
    if (f.size() == 2 && f[0] == "tray" && f[1] == "restart") {
        Shell &s = shell();
        std::lock_guard<std::mutex> hold(s.lock);
        // No window is told from here. Until a program adds its icon again, NIM_MODIFY and
        // NIM_DELETE for it fail.
        s.icons.clear();
        note(s, "restart");
        return "";
    }
    // "tray <window> <id> <mouse message>": a click on an icon, posted to
    // its window as the area does.
    uintptr_t window = 0, id = 0, mouse = 0;
    if (f.size() != 4 || f[0] != "tray" || !parse(f[1], window) || !parse(f[2], id) || !parse(f[3], mouse))
        return "usage: tray <window> <id> <mouse message> | tray restart";
    if (mouse != WM_LBUTTONDOWN && mouse != WM_LBUTTONUP && mouse != WM_LBUTTONDBLCLK &&
        mouse != WM_RBUTTONDOWN && mouse != WM_RBUTTONUP && mouse != WM_MOUSEMOVE)
        return "not a mouse message";
    // Copied out so that the shell's lock is free again before PostMessageA takes uiLock().
    UINT callback = 0;
    {
        Shell &s = shell();
        std::lock_guard<std::mutex> hold(s.lock);
        TrayIcon *t = find_icon(s, reinterpret_cast<HWND>(window), static_cast<UINT>(id));
        if (!t)
            return "no such icon";
        callback = t->callback;
    }
    if (!callback)
        return "the icon takes no clicks";
    // The pointer stands on the icon, at the area's place on the task bar.
    set_cursor(POINT{1200, 760});
    // The window gets the icon's id as wParam and the mouse message as lParam: "tray 65536 1 513"
    // posts the callback message to window 0x10000 with 1 and WM_LBUTTONDOWN.
    PostMessageA(reinterpret_cast<HWND>(window), callback, id, static_cast<LPARAM>(mouse));
    return "";
}

} // namespace qvwin::ui

using namespace qvwin::ui;

BOOL Shell_NotifyIconA(DWORD message, PNOTIFYICONDATAA data)
{
    // IsWindow takes uiLock() and releases it before the shell's lock is taken below, so the two
    // are not held together. The size must match exactly; a shorter form of the structure is
    // refused.
    if (!data || data->cbSize != sizeof *data || !IsWindow(data->hWnd)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    start_driver();
    Shell &s = shell();
    std::lock_guard<std::mutex> hold(s.lock);
    TrayIcon *t = find_icon(s, data->hWnd, data->uID);
    switch (message) {
    case NIM_ADD:
        if (t)
            return FALSE;
        // Added with window and id alone, then filled by apply through the element in the vector,
        // so that adding and modifying follow the same rules.
        s.icons.push_back(TrayIcon{data->hWnd, data->uID});
        apply(s, s.icons.back(), *data);
        return TRUE;
    case NIM_MODIFY:
        if (!t)
            return FALSE;
        apply(s, *t, *data);
        return TRUE;
    case NIM_DELETE:
        if (!t)
            return FALSE;
        // The distance from the first element gives the index. Later icons move down, so t may not
        // be used after this.
        s.icons.erase(s.icons.begin() + (t - s.icons.data()));
        note(s, "delete");
        return TRUE;
    }
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
}

// Only the shield is served. The size of the structure must be set beforehand, and hIcon stays
// null unless SHGSI_ICON is asked for.
LONG SHGetStockIconInfo(int id, UINT flags, SHSTOCKICONINFO *info)
{
    if (!info || info->cbSize != sizeof *info || id != SIID_SHIELD)
        return static_cast<LONG>(0x80070057);
    info->hIcon = nullptr;
    info->iSysImageIndex = 77;
    info->iIcon = 77;
    info->szPath[0] = 0;
    if (flags & SHGSI_ICON) {
        // The shield: gold over blue, 16 or 32 pixels.
        int n = flags & SHGSI_SMALLICON ? 16 : 32;
        qvwin::gdi::Picture p;
        p.width = p.height = n;
        p.name = "stock#77";
        p.pixels.assign(static_cast<size_t>(n) * n, 0);
        for (int y = 1; y < n - 1; ++y)
            for (int x = 2; x < n - 2; ++x) {
                // Half the shield's width in this row. At 32 pixels it is 14 down to row 16, then
                // shrinks by one a row to 0 in row 30, which makes the point at the bottom.
                int half = n / 2 - 2 - (y > n / 2 ? (y - n / 2) : 0);
                // The colours lie in quarters: upper left and lower right blue, the other two
                // gold.
                if (abs(x - n / 2) <= half)
                    p.pixels[static_cast<size_t>(y) * n + x] =
                        (x < n / 2) == (y < n / 2) ? 0xFF1E5AC8u : 0xFFF0C020u;
            }
        info->hIcon = qvwin::gdi::make_icon(std::move(p));
    }
    return 0;
}

// Nothing sounds; the beep is counted and logged for the listing to show.
BOOL MessageBeep(UINT type)
{
    start_driver();
    Shell &s = shell();
    std::lock_guard<std::mutex> hold(s.lock);
    s.beeps++;
    s.lastBeep = type;
    note(s, "beep\t" + std::to_string(type));
    return TRUE;
}
