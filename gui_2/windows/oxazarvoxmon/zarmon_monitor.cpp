// The monitor: its start and end, the status, blink and reminder threads,
// the hidden window with its procedure and the notification icon's menu.
#include "zarmon.h"

#include "qvwin/debugapi.h"
#include "qvwin/sysinfoapi.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <strings.h>

// Shows the product's health as a notification icon or, in reminder mode, a repeated restart
// balloon. MonitorMain claims the single instance, waits for the service, starts the threads and
// runs the message loop; finish then stops the status and blink threads and releases what they
// used. The status thread turns query results into `state` and `alertPending`, and the blink
// thread reads both on its own timer, picks `shown` and redraws the icon. The blink thread is held
// on g_blinkResume until the status thread has connected and its start delay has passed. Both
// threads notice `stop` when their timer next wakes them.
MonitorTiming g_monitorTiming;

namespace
{

// The window procedure's monitor: one a process.
Monitor *g_monitor = nullptr;
// Set when the status thread lets the blink thread run (it starts held).
HANDLE g_blinkResume = nullptr;

// Indexed by MonitorState, so the order must follow the enum's values 0 to 3.
const char *const kStateSuffix[] = {" (optimal)", " (degraded)", " (all failed)",
                                    " (Cannot query the driver)"};

void show_error(const Monitor *m, const char *text)
{
    char title[ZARMON_TEXT_CHARS] = "";
    LoadMonitorText(&m->res, ZARMON_TEXT_ERROR_TITLE, title);
    MessageBoxA(nullptr, text, title, MB_OK);
}

HANDLE make_timer(const Monitor *m, const char *name)
{
    // FALSE makes an auto-reset timer: an expiry lets one wait through and is then used up, so a
    // loop waiting on it runs once a period instead of spinning.
    HANDLE timer = CreateWaitableTimerA(nullptr, FALSE, name);
    if (!timer)
        show_error(m, "Failed to create timer object! \n\n\nService Probably already running.");
    return timer;
}

// Arms a timer: first expiry after `dueMs` (0: at once), then every
// `periodMs` (0: once).
void arm(const Monitor *m, HANDLE timer, DWORD dueMs, DWORD periodMs)
{
    if (!timer)
        return;
    LARGE_INTEGER due;
    // Negative due times are relative and count units of 100 ns: 100000 ms becomes -1000000000.
    // For 0 the shortest relative time, -1, is used.
    due.QuadPart = dueMs ? -static_cast<LONGLONG>(dueMs) * 10000 : -1;
    if (!SetWaitableTimer(timer, &due, static_cast<LONG>(periodMs), nullptr, nullptr, FALSE))
        show_error(m, "Failed to set timer object!");
}

HANDLE start_thread(const Monitor *m, LPTHREAD_START_ROUTINE routine, DWORD *id)
{
    HANDLE h = CreateThread(nullptr, 0, routine, const_cast<Monitor *>(m), 0, id);
    if (!h)
        show_error(m, "Create Thread Failed!");
    return h;
}

// The window and uID 0 together name the icon to the shell, so every request must carry the same
// pair. `flags` says which of the other fields count; the icon and message filled in here are
// ignored until NIF_ICON or NIF_MESSAGE is set.
NOTIFYICONDATAA icon_data(const Monitor *m, UINT flags)
{
    NOTIFYICONDATAA d{};
    d.cbSize = sizeof d;
    d.hWnd = m->window;
    d.uID = 0;
    d.uFlags = flags;
    d.uCallbackMessage = m->iconMessage;
    d.hIcon = m->shown.load();
    return d;
}

void set_tip(const Monitor *m, LONG state)
{
    NOTIFYICONDATAA d = icon_data(m, NIF_TIP);
    MonitorTipText(&m->res, state, d.szTip, sizeof d.szTip);
    Shell_NotifyIconA(NIM_MODIFY, &d);
}

// The state "cannot query" with its tip and alert, unless it is already.
void enter_no_query(Monitor *m)
{
    // Leaving early keeps an outage that lasts many ticks from raising the alert again at each of
    // them.
    if (m->state.load() == kStateNoQuery)
        return;
    m->state = kStateNoQuery;
    set_tip(m, kStateNoQuery);
    m->alertPending = 1;
}

// Modifies the icon, and adds it again when the area was made anew.
void refresh_icon(const Monitor *m, UINT extra, const NOTIFYICONDATAA *with = nullptr)
{
    // Data passed in `with`, such as a balloon's text, keeps its own flags; the current icon and
    // callback message are added to them.
    NOTIFYICONDATAA d = with ? *with : icon_data(m, 0);
    d.uFlags |= NIF_ICON | NIF_MESSAGE | extra;
    d.hIcon = m->shown.load();
    d.uCallbackMessage = m->iconMessage;
    if (Shell_NotifyIconA(NIM_MODIFY, &d))
        return;
    // The tip goes back with the icon, so the re-added icon tells its state.
    if (m->state.load() != kStateOptimal || m->res.library) {
        d.uFlags |= NIF_TIP;
        MonitorTipText(&m->res, m->state.load(), d.szTip, sizeof d.szTip);
    }
    Shell_NotifyIconA(NIM_ADD, &d);
}

DWORD TrayStatusThread(LPVOID param)
{
    auto *m = static_cast<Monitor *>(param);
    // Created on this thread but kept in the monitor, because finish deletes it after joining the
    // thread.
    m->connection = new CMPConnection(m->binding);
    m->connection->connect();
    Sleep(g_monitorTiming.startDelayMs);
    SetEvent(g_blinkResume);
    while (!m->stop.load()) {
        ReadMonitorSettings(&m->res);
        // While connected, a tick without a marked change, or with the service not listening, gets
        // back the state passed in and so leaves tip and alert alone.
        LONG result = m->connection->queryState(m->state.load());
        if (!m->connection->connected()) {
            enter_no_query(m);
            result = kStateNoQuery;
            // A failed query leaves its changed mark set, so this second query asks the service
            // again if it listens. With 2 working and 1 failed, the result becomes kStateDegraded,
            // which differs from the kStateNoQuery just stored and replaces it below. If the call
            // fails again, kStateNoQuery stays until a later tick.
            if (m->connection->connect())
                result = m->connection->queryState(kStateNoQuery);
        }
        if (result != m->state.load()) {
            m->state = result;
            set_tip(m, result);
            // A return to optimal changes the tip but raises no alert.
            if (result != kStateOptimal)
                m->alertPending = 1;
        }
        // Waiting at the end lets the first query run without a tick. A stop is noticed at the
        // next expiry, so finish can block for about one status period here.
        WaitForSingleObject(m->statusTimer, INFINITE);
    }
    return 0;
}

DWORD IconBlinkThread(LPVOID param)
{
    auto *m = static_cast<Monitor *>(param);
    WaitForSingleObject(g_blinkResume, INFINITE);
    bool stateIconNext = true;
    LONG last = kStateOptimal;
    while (!m->stop.load()) {
        WaitForSingleObject(m->blinkTimer, INFINITE);
        // Tested again after the wait, so that a stop set meanwhile ends the thread before it
        // draws.
        if (m->stop.load())
            break;
        LONG state = m->state.load();
        if (state != last)
            stateIconNext = true; // each state's flashing starts with its own icon
        last = state;
        if (state != kStateOptimal) {
            // With pop on, the console is brought up once for an alert, at the next blink. With
            // pop off the alert stays pending, so turning pop on later, while the state is still
            // bad, brings the console up then.
            if (m->res.pop == 1 && m->alertPending.load()) {
                BringUpConsole(m, 1);
                m->alertPending = 0;
            }
            if (m->res.beep == 1)
                MessageBeep(MB_ICONWARNING);
            if (m->res.flash == 1) {
                // Alternates the state's icon with the normal one: at 500 ms a degraded state
                // shows degraded, normal, degraded, one full cycle a second. With flash off,
                // `shown` keeps its last icon until the state is optimal again.
                m->shown = stateIconNext ? m->icons[state] : m->icons[kStateOptimal];
                stateIconNext = !stateIconNext;
            }
        } else {
            m->shown = m->icons[kStateOptimal];
        }
        refresh_icon(m, 0);
    }
    return 0;
}

DWORD RebootReminderThread(LPVOID param)
{
    auto *m = static_cast<Monitor *>(param);
    Sleep(g_monitorTiming.startDelayMs);
    arm(m, m->rebootTimer, g_monitorTiming.rebootFirstMs, 0);
    WaitForSingleObject(m->rebootTimer, INFINITE);
    // The first expiry shows nothing; balloons start after this second arming. With the default
    // times the first one comes about 4 + 100 + 100 = 204 s after the thread starts, and the
    // following ones every 300 s.
    arm(m, m->rebootTimer, g_monitorTiming.rebootFirstMs, g_monitorTiming.rebootPeriodMs);
    while (!m->stop.load()) {
        WaitForSingleObject(m->rebootTimer, INFINITE);
        if (m->stop.load())
            break;
        NOTIFYICONDATAA d = icon_data(m, NIF_INFO);
        snprintf(
            d.szInfo, sizeof d.szInfo, "%s",
            "You must restart your system for the configuration changes made to Harlo OXA Quorvanel to take "
            "effect");
        snprintf(d.szInfoTitle, sizeof d.szInfoTitle, "%s", ZARMON_TITLE);
        d.dwInfoFlags = NIIF_WARNING;
        d.uTimeout = 10000;
        // The balloon's data goes along, so an icon that has to be added again still brings the
        // reminder with it.
        if (!Shell_NotifyIconA(NIM_MODIFY, &d))
            refresh_icon(m, NIF_INFO, &d);
    }
    return 0;
}

void show_menu(Monitor *m, HWND window)
{
    HMENU menu = CreatePopupMenu();
    if (!menu)
        return;
    char console[ZARMON_TEXT_CHARS] = "&Administrator";
    LoadMonitorText(&m->res, ZARMON_TEXT_ADMINISTRATOR, console);
    AppendMenuA(menu, MF_STRING, ZARMON_MENU_CONSOLE, console);
    AppendMenuA(menu, MF_STRING, ZARMON_MENU_CLOSE, "&Close Monitor");
    if (m->newWindows && m->shield) {
        // HBMMENU_CALLBACK makes Windows ask the owner window to measure and draw the bitmap;
        // MonitorWindowProc does so in WM_MEASUREITEM and WM_DRAWITEM, using the icon handle
        // stored in dwItemData.
        MENUITEMINFOA item{};
        item.cbSize = sizeof item;
        item.fMask = MIIM_BITMAP | MIIM_DATA;
        item.hbmpItem = HBMMENU_CALLBACK;
        item.dwItemData = reinterpret_cast<ULONG_PTR>(m->shield);
        SetMenuItemInfoA(menu, ZARMON_MENU_CONSOLE, FALSE, &item);
    }
    POINT at{0, 0};
    GetCursorPos(&at);
    // TPM_RETURNCMD hands the choice back here instead of posting WM_COMMAND. A menu dismissed
    // without a choice gives 0, which matches neither branch.
    int command = TrackPopupMenu(menu, TPM_RIGHTBUTTON | TPM_RETURNCMD, at.x, at.y, 0, window, nullptr);
    DestroyMenu(menu);
    if (command == ZARMON_MENU_CONSOLE) {
        BringUpConsole(m, 0);
    } else if (command == ZARMON_MENU_CLOSE) {
        if (MessageBoxA(
                window,
                "Closing the monitor disables the Quorvanel change of status alert function.\n \tDo you "
                "want to close the monitor now?",
                ZARMON_TITLE, MB_ICONWARNING | MB_YESNO) != IDYES)
            return;
        MessageBoxA(window,
                    "You can restart the monitor from Start->Programs->OXA->Quorvanel Monitor shortcut",
                    ZARMON_TITLE, MB_ICONINFORMATION);
        NOTIFYICONDATAA d = icon_data(m, 0);
        Shell_NotifyIconA(NIM_DELETE, &d);
        // Ends the message loop in MonitorMain with exit code 0; the window itself is destroyed
        // there, after finish.
        PostQuitMessage(0);
    }
}

bool service_listens(const Monitor *m)
{
    return RpcMgmtIsServerListening(m->binding->handle) == RPC_S_OK;
}

// Step 4: the service, waited for about two minutes.
bool wait_for_service(const Monitor *m)
{
    if (service_listens(m))
        return true;
    Sleep(g_monitorTiming.serviceFirstWaitMs);
    // With the default times the waits add up to 3000 + 39 * 3000 = 120000 ms, with 41 checks in
    // all. This runs before the window exists, so nothing is shown meanwhile.
    for (int i = 0; i < g_monitorTiming.serviceChecks; ++i) {
        if (service_listens(m))
            return true;
        if (i + 1 < g_monitorTiming.serviceChecks)
            Sleep(g_monitorTiming.serviceNextWaitMs);
    }
    return false;
}

bool windows_6_or_later()
{
    OSVERSIONINFOA info{};
    info.dwOSVersionInfoSize = sizeof info;
    // A failed version query counts as an older system, which leaves the shield out of the menu.
    return GetVersionExA(&info) && info.dwMajorVersion > 5;
}

HICON load_icon(const Monitor *m, WORD id)
{
    if (!m->res.library)
        return nullptr;
    return static_cast<HICON>(LoadImageA(m->res.library, MAKEINTRESOURCEA(id), IMAGE_ICON, 16, 16, 0));
}

HICON load_shield()
{
    SHSTOCKICONINFO info{};
    info.cbSize = sizeof info;
    // The shell hands over ownership of this icon, so finish destroys it.
    return SHGetStockIconInfo(SIID_SHIELD, SHGSI_ICON | SHGSI_SMALLICON, &info) == 0 ? info.hIcon : nullptr;
}

// Step 7: the class, the hidden window and the icon.
bool make_window(Monitor *m)
{
    WNDCLASSEXA wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = MonitorWindowProc;
    wc.hbrBackground = reinterpret_cast<HBRUSH>(GetStockObject(WHITE_BRUSH));
    wc.lpszClassName = "CNotifyIcon";
    if (!RegisterClassExA(&wc))
        return false;
    m->window =
        CreateWindowExA(0, "CNotifyIcon", "Invisible Msg Window", WS_OVERLAPPEDWINDOW, CW_USEDEFAULT,
                        CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, nullptr, nullptr, nullptr, nullptr);
    if (!m->window)
        return false;
    NOTIFYICONDATAA d = icon_data(m, NIF_ICON | NIF_MESSAGE);
    // A failed add does not end the program: refresh_icon adds the icon when its modify request
    // fails.
    Shell_NotifyIconA(NIM_ADD, &d);
    return true;
}

// Step 9.
void finish(Monitor *m)
{
    if (m->window) {
        NOTIFYICONDATAA d = icon_data(m, 0);
        Shell_NotifyIconA(NIM_DELETE, &d);
    }
    // Raised before the event is set, so a blink thread released by that event leaves at its first
    // loop test.
    m->stop = 1;
    if (g_blinkResume)
        SetEvent(g_blinkResume); // a blink thread never let run ends too
    // The status thread uses the connection and both threads wait on the timers, so they are
    // joined before either is released.
    for (HANDLE t : {m->blinkThread, m->statusThread})
        if (t)
            WaitForSingleObject(t, INFINITE);
    // The destructor uses the binding to release the service's waiters and then joins the wait
    // thread, so the binding must be freed after this.
    delete m->connection;
    m->connection = nullptr;
    for (HANDLE timer : {m->statusTimer, m->blinkTimer, m->rebootTimer})
        if (timer) {
            CancelWaitableTimer(timer);
            CloseHandle(timer);
        }
    for (HANDLE t : {m->blinkThread, m->statusThread, m->rebootThread})
        if (t)
            CloseHandle(t);
    if (m->shield)
        DestroyIcon(m->shield);
    FreeMonitorResources(&m->res);
    if (m->instance)
        CloseHandle(m->instance);
    FreeServicePipeBinding(m->binding);
    m->binding = nullptr;
}

} // namespace

void MonitorTipText(const MonitorResources *res, LONG state, char *tip, size_t size)
{
    char product[ZARMON_TEXT_CHARS] = "";
    LoadMonitorText(res, ZARMON_TEXT_PRODUCT, product);
    // A state outside 0 to 3 gets the "Cannot query" suffix instead of reading past the table.
    // Without a product text the tip is the suffix alone.
    snprintf(tip, size, "%s%s", product, kStateSuffix[state >= 0 && state <= 3 ? state : kStateNoQuery]);
}

LRESULT MonitorWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    Monitor *m = g_monitor;
    // The message number is registered at run time, so it cannot be a case label below. A failed
    // registration leaves 0, which must not match WM_NULL.
    if (m && message == m->iconMessage && message != 0) {
        if (lParam == WM_LBUTTONDBLCLK) {
            SetForegroundWindow(window);
            BringUpConsole(m, 0);
        } else if (lParam == WM_RBUTTONUP) {
            // Without the foreground, a notification icon's menu would stay open when the user
            // clicks elsewhere.
            SetForegroundWindow(window);
            show_menu(m, window);
        }
        return 0;
    }
    switch (message) {
    case WM_DESTROY:
        if (m) {
            NOTIFYICONDATAA d = icon_data(m, 0);
            Shell_NotifyIconA(NIM_DELETE, &d);
        }
        PostQuitMessage(0);
        return 0;
    case WM_MEASUREITEM: {
        auto *item = reinterpret_cast<MEASUREITEMSTRUCT *>(lParam);
        if (!item || item->CtlType != ODT_MENU)
            break;
        item->itemWidth = 16;
        item->itemHeight = 16;
        return TRUE;
    }
    case WM_DRAWITEM: {
        auto *item = reinterpret_cast<DRAWITEMSTRUCT *>(lParam);
        if (!item || item->CtlType != ODT_MENU)
            break;
        DrawIconEx(item->hDC, item->rcItem.left - 15, item->rcItem.top,
                   reinterpret_cast<HICON>(item->itemData), 16, 16, 0, nullptr, DI_NORMAL);
        return TRUE;
    }
    }
    return DefWindowProcA(window, message, wParam, lParam);
}

int MonitorMain(int argc, char **argv, const char *resourceFolder)
{
    // Needs exactly one argument, in any letter case; with two or more the ordinary monitor
    // starts.
    bool reminder = argc == 2 && strcasecmp(argv[1], "rebootPending") == 0;
    if (RegisterWindowMessageA("QuorvanelGUIMaxfromMonitor") == 0)
        OutputDebugStringA("RegisterWindowmessage failed");
    auto *m = new Monitor;
    m->reminder = reminder;
    m->binding = OpenServicePipeBinding();
    if (!m->binding) {
        delete m;
        return 0;
    }
    // One monitor a desktop, in either mode.
    m->instance = CreateEventA(nullptr, FALSE, FALSE, "Local\\OxaZarvoxMon");
    // An existing event still yields a valid handle, so the last error tells the two cases apart
    // and must be read right after the call. Claimed before the service wait, it also turns away a
    // second start made during that wait. The reminder leaves without a message.
    if (!m->instance || GetLastError() == ERROR_ALREADY_EXISTS) {
        if (!reminder)
            MessageBoxA(nullptr, "Another instance of Monitor is already running", ZARMON_TITLE,
                        MB_ICONINFORMATION);
        if (m->instance)
            CloseHandle(m->instance);
        FreeServicePipeBinding(m->binding);
        delete m;
        return 0;
    }
    // The reminder shows a fixed text and queries no counts, so it does not wait for the service.
    if (!reminder && !wait_for_service(m)) {
        MessageBoxA(nullptr, "RPC server is unavailable. Please ensure that Quorvanel service is running.",
                    ZARMON_TITLE, MB_ICONINFORMATION);
        CloseHandle(m->instance);
        FreeServicePipeBinding(m->binding);
        delete m;
        return 0;
    }
    // Set before the window is made, because the window procedure finds its monitor here.
    g_monitor = m;
    // A manual-reset event stays set, so it does not matter whether the blink thread waits before
    // or after it is signalled.
    g_blinkResume = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    LoadMonitorResources(&m->res, resourceFolder);
    m->newWindows = windows_6_or_later();
    m->iconMessage = RegisterWindowMessageA("CNotifyIconMessage");
    m->icons[kStateOptimal] = load_icon(m, ZARMON_ICON_NORMAL);
    m->shown = m->icons[kStateOptimal];
    if (m->newWindows)
        m->shield = load_shield();
    if (reminder) {
        m->rebootTimer = make_timer(m, "MultiPathMyTaskBarIconWaitableTimerObjectForRebootPending");
        m->rebootThread = start_thread(m, RebootReminderThread, &m->rebootThreadId);
    } else {
        m->statusTimer = make_timer(m, "MultiPathMyTaskBarIconWaitableTimerObject");
        arm(m, m->statusTimer, 0, g_monitorTiming.statusPeriodMs);
        m->blinkTimer = make_timer(m, "MultiPathMyTaskBarIconWaitableTimerObjectForFlashing");
        arm(m, m->blinkTimer, 0, g_monitorTiming.blinkPeriodMs);
        // The remaining icons are loaded before the blink thread starts, as that thread picks them
        // by state.
        m->icons[kStateDegraded] = load_icon(m, ZARMON_ICON_DEGRADED);
        m->icons[kStateAllFailed] = load_icon(m, ZARMON_ICON_ALL_FAILED);
        m->icons[kStateNoQuery] = load_icon(m, ZARMON_ICON_NO_QUERY);
        m->blinkThread = start_thread(m, IconBlinkThread, &m->blinkThreadId);
        m->consoleRunning = 0;
        m->statusThread = start_thread(m, TrayStatusThread, &m->statusThreadId);
    }
    int code = -1;
    if (make_window(m)) {
        MSG msg{};
        // Zero means WM_QUIT and -1 an error; both end the loop.
        while (GetMessageA(&msg, nullptr, 0, 0) > 0) {
            TranslateMessage(&msg);
            DispatchMessageA(&msg);
        }
        code = static_cast<int>(msg.wParam);
    }
    finish(m);
    // finish has joined the blink thread, so it no longer hands these icons to the shell.
    for (HICON icon : m->icons)
        if (icon)
            DestroyIcon(icon);
    CloseHandle(g_blinkResume);
    g_blinkResume = nullptr;
    g_monitor = nullptr;
    // With g_monitor already cleared, the WM_DESTROY sent from here finds no monitor and skips
    // deleting the icon a second time.
    if (m->window && IsWindow(m->window))
        DestroyWindow(m->window);
    UnregisterClassA("CNotifyIcon", nullptr);
    // The reminder thread may still wait for its next balloon: its monitor
    // stays for the little the process has left.
    static Monitor *volatile s_kept = nullptr;
    if (m->rebootThread)
        s_kept = m;
    else
        delete m;
    (void)s_kept;
    return code;
}
