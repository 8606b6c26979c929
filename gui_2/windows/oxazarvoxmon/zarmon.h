// OxaZarMon, the tray monitor: the health of the product's paths in the
// notification area, from the product service's counts, and the restart
// reminder. Its texts, icons and settings come from the resource library
// oxazarres.dll and the product service's key.
//
// Threads: the main thread runs the hidden window and its menu; the status
// thread reads the counts at every status tick; the blink thread shows the
// state's icon, beeps and brings the console up; the connection's wait
// thread blocks in the service's data-change wait; in reminder mode the
// reminder thread shows its balloon. The state, alert pending and the shown
// icon are single word-sized fields written by one thread and read by
// another; CMPConnection's lock guards its data-changed flag and the counts
// query.
#pragma once

#include "agent_service.h"
#include "qvwin/resources.h"
#include "qvwin/shellapi.h"
#include "qvwin/windows.h"
#include "qvwin/winuser.h"

#include <atomic>
#include <mutex>

// ---- resources and settings -------------------------------------------------------------

#define ZARMON_TEXT_PRODUCT 61232
#define ZARMON_TEXT_ADMINISTRATOR 61235
#define ZARMON_TEXT_ERROR_TITLE 61236
#define ZARMON_TEXT_LOCATE_TITLE 61237
#define ZARMON_TEXT_CONSOLE_FILE 61238
#define ZARMON_TEXT_SETTINGS_KEY 61241
#define ZARMON_ICON_ALL_FAILED 102
#define ZARMON_ICON_DEGRADED 103
#define ZARMON_ICON_NO_QUERY 105
#define ZARMON_ICON_NORMAL 106
#define ZARMON_TEXT_CHARS 260

struct MonitorResources {
    DWORD pop = 1;
    DWORD flash = 1;
    DWORD beep = 0;
    DWORD update = 15;
    WCHAR adminPath[260] = {};
    char settingsKey[260] = {};
    HMODULE library = nullptr;
};

// Loads "oxazarres.dll" from `folder` (the monitor's own, so that a library
// planted elsewhere on the search path is never read), the settings key's
// text and the settings. Null `folder`: the running program's folder.
void LoadMonitorResources(MonitorResources *res, const char *folder);
void ReadMonitorSettings(MonitorResources *res);
void WriteMonitorSettings(const MonitorResources *res);
// Text `id` into `text` (ZARMON_TEXT_CHARS); untouched without the library.
void LoadMonitorText(const MonitorResources *res, UINT id, char *text);
void FreeMonitorResources(MonitorResources *res);

// ---- the connection to the product service ----------------------------------------------

enum MonitorState : LONG { kStateOptimal = 0, kStateDegraded = 1, kStateAllFailed = 2, kStateNoQuery = 3 };

// The state of the counts: failed 0 optimal; failed and no working all
// failed; failed and working degraded.
LONG StateFromCounts(LONG working, LONG failed);

class CMPConnection
{
public:
    explicit CMPConnection(ServicePipeBinding *binding);
    virtual ~CMPConnection();
    CMPConnection(const CMPConnection &) = delete;
    CMPConnection &operator=(const CMPConnection &) = delete;

    // Sets connected and starts the wait thread once: whether it runs.
    bool connect();
    // One WaitForDataChange while the service listens (its answer), else
    // 5000 ms and true.
    bool waitForStateChange();
    void endWaitForStateChange();
    void markChanged();
    // The state after the service's new counts, else `previous`. A call that
    // fails clears connected (the next tick shows "cannot query" and
    // reconnects); one that works sets it.
    LONG queryState(LONG previous);
    bool connected() const { return connected_.load() != 0; }

private:
    static DWORD WaitThread(LPVOID self);
    bool listening() const;

    std::atomic<LONG> connected_{0};
    LONG dataChanged_ = 0; // guarded by lock_
    std::atomic<LONG> running_{1};
    DWORD waitThreadId_ = 0;
    HANDLE waitThread_ = nullptr;
    ServicePipeBinding *binding_; // the monitor's, not owned
    std::mutex lock_;
};

// ---- the monitor ------------------------------------------------------------------------

// The periods the monitor keeps; tests shorten them.
struct MonitorTiming {
    DWORD statusPeriodMs = 5000;
    DWORD blinkPeriodMs = 500;
    DWORD startDelayMs = 4000;
    DWORD serviceFirstWaitMs = 3000;
    DWORD serviceNextWaitMs = 3000;
    int serviceChecks = 40;
    DWORD rebootFirstMs = 100000;
    DWORD rebootPeriodMs = 300000;
    DWORD idleWaitMs = 5000; // the wait thread's pause while the service does not listen
};
extern MonitorTiming g_monitorTiming;

struct Monitor {
    MonitorResources res;
    ServicePipeBinding *binding = nullptr;
    CMPConnection *connection = nullptr;
    HWND window = nullptr;
    UINT iconMessage = 0;
    HICON icons[4] = {}; // by state
    std::atomic<HICON> shown{nullptr};
    HICON shield = nullptr;
    std::atomic<LONG> state{kStateOptimal};
    std::atomic<LONG> alertPending{0};
    std::atomic<LONG> stop{0};
    bool newWindows = false;
    bool reminder = false;
    HANDLE statusThread = nullptr, blinkThread = nullptr, rebootThread = nullptr;
    DWORD statusThreadId = 0, blinkThreadId = 0, rebootThreadId = 0;
    HANDLE statusTimer = nullptr, blinkTimer = nullptr, rebootTimer = nullptr;
    HANDLE instance = nullptr; // the single-instance event
    std::atomic<LONG> consoleRunning{0};
    DWORD consoleProcessId = 0;
};

// The program: no argument the monitor, "rebootPending" the reminder. The
// exit code. `resourceFolder` as for LoadMonitorResources.
int MonitorMain(int argc, char **argv, const char *resourceFolder);

// The monitor's window procedure and the tip of a state.
LRESULT MonitorWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
void MonitorTipText(const MonitorResources *res, LONG state, char *tip, size_t size);

// Starts or restores the management console: mode 0 restore, 1 maximised.
void BringUpConsole(Monitor *monitor, int mode);
// How often BringUpConsole was asked for, by mode (for the tests).
extern std::atomic<int> g_consoleRequests[2];

#define ZARMON_TITLE "Quorvanel Monitor"
#define ZARMON_MENU_CONSOLE 2
#define ZARMON_MENU_CLOSE 4
