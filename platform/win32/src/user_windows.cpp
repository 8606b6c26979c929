// Window classes and the windows made from them: their procedures, the
// default handling, registered messages, focus, show state and the
// foreground window.
#include "ui_internal.h"

#include "qvwin/errhandlingapi.h"
#include "qvwin/processthreadsapi.h"
#include "qvwin/winerror.h"

#include <memory>
#include <strings.h>

namespace qvwin::ui
{
namespace
{

struct WindowClass {
    std::string name;
    // Copied into each window as it is made, so unregistering the class does not affect windows
    // that already exist.
    WNDPROC proc;
    ATOM atom;
};

// Guarded by uiLock().
std::vector<WindowClass> &classes()
{
    static auto *table = new std::vector<WindowClass>;
    return *table;
}
// This handle and the focus below are not cleared when their window is destroyed. Readers
// therefore pass them through find_window and treat a dead one as null.
HWND s_foreground = nullptr;
HWND s_focus = nullptr;
// Counts upwards from 0xC100; unregistering a class does not free its atom for another.
ATOM s_nextAtom = 0xC100;

// Caller holds uiLock(). Case does not matter in class names. The pointer is good only until a
// class is added or removed.
WindowClass *class_named(const char *name)
{
    for (WindowClass &c : classes())
        if (strcasecmp(c.name.c_str(), name) == 0)
            return &c;
    return nullptr;
}

} // namespace

// Gives the variable itself, for reading or setting under uiLock(). The handle in it may belong to
// a window that is gone.
HWND &focus_window()
{
    return s_focus;
}

// The procedure and the owning thread are copied out under the lock, and the call is made without
// it, as the procedure will use functions that take it.
LRESULT call_window(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    WNDPROC proc = nullptr;
    DWORD thread = 0;
    {
        std::lock_guard<std::mutex> hold(uiLock());
        Window *w = find_window(window);
        if (!w || w->kind != Kind::window)
            return 0;
        proc = w->wndProc;
        thread = w->thread;
    }
    if (!proc)
        return DefWindowProcA(window, message, wParam, lParam);
    // On the owning thread the call is direct: a thread waiting for itself would never get to run
    // the procedure.
    if (thread == GetCurrentThreadId())
        return proc(window, message, wParam, lParam);
    // Another thread's window: the procedure runs on its thread, as a sent
    // message does, while this one waits.
    auto result = std::make_shared<LRESULT>(0);
    // The closure holds its own share of the result, so the place it writes to exists however long
    // the owner takes. The value is 0 until the procedure has returned.
    send_to_owner(thread, [=] { *result = proc(window, message, wParam, lParam); });
    return *result;
}

} // namespace qvwin::ui

using namespace qvwin::ui;

ATOM RegisterClassExA(const WNDCLASSEXA *wc)
{
    if (!wc || wc->cbSize != sizeof *wc || !wc->lpszClassName || !*wc->lpszClassName || !wc->lpfnWndProc) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::lock_guard<std::mutex> hold(uiLock());
    // Compared without case, so "Main" is refused once "MAIN" is registered.
    if (class_named(wc->lpszClassName)) {
        SetLastError(ERROR_CLASS_ALREADY_EXISTS);
        return 0;
    }
    // The name is copied into a string; the caller's buffer need not outlive the call.
    classes().push_back(WindowClass{wc->lpszClassName, wc->lpfnWndProc, s_nextAtom++});
    return classes().back().atom;
}

BOOL UnregisterClassA(LPCSTR className, HINSTANCE)
{
    std::lock_guard<std::mutex> hold(uiLock());
    auto &all = classes();
    for (auto it = all.begin(); it != all.end(); ++it)
        if (className && strcasecmp(it->name.c_str(), className) == 0) {
            all.erase(it);
            return TRUE;
        }
    SetLastError(ERROR_CLASS_DOES_NOT_EXIST);
    return FALSE;
}

HWND CreateWindowExA(DWORD, LPCSTR className, LPCSTR windowName, DWORD style, int x, int y, int width,
                     int height, HWND parent, HMENU, HINSTANCE, LPVOID)
{
    HWND hwnd;
    {
        std::lock_guard<std::mutex> hold(uiLock());
        // Classes are found by name only; an atom in place of the name counts as an unknown class.
        WindowClass *c = className && !IS_INTRESOURCE(className) ? class_named(className) : nullptr;
        if (!c) {
            SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
            return nullptr;
        }
        Window &w = new_window(Kind::window, parent);
        w.className = c->name;
        w.wndProc = c->proc;
        w.text = windowName ? windowName : "";
        w.style = style;
        w.visible = (style & WS_VISIBLE) != 0;
        // The default place and size of an overlapped window.
        int left = x == CW_USEDEFAULT ? 100 : x, top = x == CW_USEDEFAULT ? 100 : y;
        // x alone decides the place and width alone the size: with CW_USEDEFAULT as x, y is
        // ignored and the corner is (100, 100). Given 10, 20, 300 and 200 the rectangle is 10, 20,
        // 310, 220.
        int cx = width == CW_USEDEFAULT ? 640 : width, cy = width == CW_USEDEFAULT ? 480 : height;
        w.rect = RECT{left, top, left + cx, top + cy};
        hwnd = w.hwnd;
    }
    // Sent when all fields are set and the lock is free. An answer of -1 refuses the window, which
    // is then destroyed in the usual way and so still receives WM_DESTROY.
    if (call_window(hwnd, WM_CREATE, 0, 0) == -1) {
        DestroyWindow(hwnd);
        return nullptr;
    }
    return hwnd;
}

// Called with uiLock() free, because the cases here take it themselves or through the functions
// they call.
LRESULT DefWindowProcA(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    switch (message) {
    case WM_CLOSE:
        // Destroying sends WM_DESTROY before this returns. A procedure that wants to keep its
        // window handles WM_CLOSE itself.
        DestroyWindow(window);
        return 0;
    case WM_SETICON: {
        std::lock_guard<std::mutex> hold(uiLock());
        Window *w = find_window(window);
        if (!w)
            return 0;
        HICON &slot = w->icons[wParam == ICON_BIG ? 1 : 0];
        HICON old = slot;
        slot = reinterpret_cast<HICON>(lParam);
        return reinterpret_cast<LRESULT>(old);
    }
    case WM_SETTEXT:
        return SetWindowTextA(window, reinterpret_cast<LPCSTR>(lParam));
    case WM_GETTEXT:
        return GetWindowTextA(window, reinterpret_cast<LPSTR>(lParam), static_cast<int>(wParam));
    }
    return 0;
}

UINT RegisterWindowMessageA(LPCSTR name)
{
    if (!name || !*name) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // FNV-1a of the folded name: the same in every process.
    uint32_t h = 2166136261u;
    for (const char *p = name; *p; ++p) {
        // Folding makes names that differ only in case give the same number. The cast to unsigned
        // char matters because tolower is undefined for negative values.
        h ^= static_cast<uint8_t>(tolower(static_cast<unsigned char>(*p)));
        h *= 16777619u;
    }
    // The remainder is at most 0x3FFF, so the result lies between 0xC000 and 0xFFFF, the range
    // Windows keeps for registered messages.
    return 0xC000u + (h % 0x4000u);
}

// Only records the handle: no message is sent, and the window's show state stays as it is.
BOOL SetForegroundWindow(HWND window)
{
    std::lock_guard<std::mutex> hold(uiLock());
    if (!find_window(window))
        return FALSE;
    s_foreground = window;
    return TRUE;
}

HWND GetForegroundWindow()
{
    std::lock_guard<std::mutex> hold(uiLock());
    return find_window(s_foreground) ? s_foreground : nullptr;
}

// Null takes the focus away. An unknown window leaves the focus where it was, and the error tells
// that null from the one meaning that nothing had the focus.
HWND SetFocus(HWND window)
{
    std::lock_guard<std::mutex> hold(uiLock());
    HWND old = find_window(s_focus) ? s_focus : nullptr;
    if (window && !find_window(window)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return nullptr;
    }
    s_focus = window;
    return old;
}

HWND GetFocus()
{
    std::lock_guard<std::mutex> hold(uiLock());
    return find_window(s_focus) ? s_focus : nullptr;
}

BOOL IsIconic(HWND window)
{
    std::lock_guard<std::mutex> hold(uiLock());
    Window *w = find_window(window);
    // Reflects the last ShowWindow that was not a hide.
    return w && w->show == SW_SHOWMINIMIZED ? TRUE : FALSE;
}

BOOL IsWindowVisible(HWND window)
{
    std::lock_guard<std::mutex> hold(uiLock());
    Window *w = find_window(window);
    return w && w->visible ? TRUE : FALSE;
}

// The client area is the whole window moved to the origin: 10, 20, 310, 220 gives 0, 0, 300, 200.
// This agrees with ScreenToClient, which subtracts the same corner.
BOOL GetClientRect(HWND window, LPRECT rect)
{
    std::lock_guard<std::mutex> hold(uiLock());
    Window *w = find_window(window);
    if (!w || !rect)
        return FALSE;
    *rect = RECT{0, 0, w->rect.right - w->rect.left, w->rect.bottom - w->rect.top};
    return TRUE;
}

BOOL InvalidateRect(HWND window, const RECT *, BOOL)
{
    // Nothing is queued for painting; the answer only tells whether the window exists.
    return IsWindow(window);
}

// The icon sizes match the two that SHGetStockIconInfo draws. Any other index answers 0.
int GetSystemMetrics(int index)
{
    switch (index) {
    case SM_CXICON:
    case SM_CYICON:
        return 32;
    case SM_CXSMICON:
    case SM_CYSMICON:
        return 16;
    }
    return 0;
}
