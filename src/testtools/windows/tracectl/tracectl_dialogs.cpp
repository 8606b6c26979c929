// The dialog mode: the single-instance guard, the main dialog (the trace
// session, the settings file, the way to the settings dialog) and the
// message loop. An exception raised while a control is handled is shown in
// an error box; the dialog stays.
#include "tracectl_dialogs.h"

#include "qvwin/commctrl.h"
#include "qvwin/commdlg.h"
#include "qvwin/consoleapi.h"
#include "qvwin/errhandlingapi.h"
#include "qvwin/handleapi.h"
#include "qvwin/libloaderapi.h"
#include "qvwin/synchapi.h"
#include "qvwin/winerror.h"

#include <stdio.h>
#include <string.h>

// Runs a modeless main dialog whose buttons drive one trace session, and keeps the dialog's
// controls in step with that session. TracectlRunDialogs takes the guard, creates the dialog and
// pumps messages. main_proc hands button clicks to their functions and turns an EXCEPTION into an
// error box, so those functions simply throw. g_sessionActive decides whether the session button
// starts or stops; open_main sets it from the state found at start, and set_session_active changes
// it together with the enabled controls. Closing destroys the window, which releases the session
// and then ends the loop.
void TracectlErrorBox(HWND owner, const EXCEPTION &e)
{
    if (!e.message())
        return;
    // The text in at most 1024 characters, the full stop among them.
    char text[1025];
    // The derived type is tested first, or the code would be lost. snprintf writes at most 1023
    // characters and a terminator here, so the full stop makes 1024 and the new terminator takes
    // the last of the 1025 bytes.
    if (const auto *coded = dynamic_cast<const EXCEPTION_WITH_CODE *>(&e))
        snprintf(text, 1024, "%s (error code: %u)", e.message(), coded->code());
    else
        snprintf(text, 1024, "%s", e.message());
    strcat(text, ".");
    MessageBoxA(owner, text, nullptr, MB_OK | MB_ICONERROR);
}

namespace
{

// ---- main dialog -------------------------------------------------------------------------

// Set while the status shows a running or prepared session: the session
// button then stops or cancels it.
bool g_sessionActive;
void show_session(HWND dialog, const char *status, const char *button)
{
    SetDlgItemTextA(dialog, IDC_SESSION_STATUS, status);
    SetDlgItemTextA(dialog, IDC_SESSION, button);
}

// A session shown as running or prepared keeps its file and kind.
void set_session_active(HWND dialog, bool active)
{
    for (int id : {IDC_LOG_FILE, IDC_BROWSE, IDC_BOOT_LOGGING})
        EnableWindow(GetDlgItem(dialog, id), active ? FALSE : TRUE);
    // The template creates this button disabled, so a session found at start must enable it. Going
    // inactive leaves it enabled: the file name is still in its box.
    if (active)
        EnableWindow(GetDlgItem(dialog, IDC_SESSION), TRUE);
    g_sessionActive = active;
}

void open_main(HWND dialog)
{
    g_sessionActive = false;
    try {
        TraceSessionPrepare("");
        bool running = TraceSessionIsRunning();
        bool bootRunning = !running && TraceSessionIsBootTimeRunning();
        if (running || bootRunning) {
            show_session(dialog, "Logging session is in progress", "Stop logging session");
            if (bootRunning)
                CheckDlgButton(dialog, IDC_BOOT_LOGGING, BST_CHECKED);
        } else if (TraceSessionIsBootTimeSetUp()) {
            show_session(dialog, "Logging session is prepared to start after reboot",
                         "Cancel logging session");
        } else {
            // Without a session the template's own status text and disabled session button stay as
            // they are.
            return;
        }
        SetDlgItemTextA(dialog, IDC_LOG_FILE, TraceSessionLogFileName());
        set_session_active(dialog, true);
    } catch (const EXCEPTION &) {
        SetDlgItemTextA(dialog, IDC_SESSION_STATUS, "Failed to obtain logging session status");
    }
}

void browse(HWND dialog)
{
    char file[260];
    // The name in the box becomes the file dialog's first proposal; 259 characters fit beside the
    // terminator.
    GetDlgItemTextA(dialog, IDC_LOG_FILE, file, sizeof file);
    OPENFILENAMEA ofn{};
    ofn.lStructSize = sizeof ofn;
    ofn.hwndOwner = dialog;
    ofn.lpstrFilter = "Event Tracing Log Files (*.etl)\0*.etl\0";
    ofn.lpstrFile = file;
    ofn.nMaxFile = sizeof file;
    ofn.lpstrTitle = "Specify Log File Name";
    ofn.lpstrDefExt = "etl";
    ofn.Flags = OFN_PATHMUSTEXIST | OFN_OVERWRITEPROMPT;
    // Cancelling also returns FALSE, and the old name then stays.
    if (!GetSaveFileNameA(&ofn))
        return;
    SetDlgItemTextA(dialog, IDC_LOG_FILE, file);
    EnableWindow(GetDlgItem(dialog, IDC_SESSION), TRUE);
}

// The session calls come before the display changes in each branch, so a throw leaves the status,
// the controls and g_sessionActive as they were.
void session_button(HWND dialog)
{
    if (g_sessionActive) {
        TraceSessionStop();
        show_session(dialog, "Logging session is not started", "Start logging session");
        set_session_active(dialog, false);
        return;
    }
    char file[1025];
    GetDlgItemTextA(dialog, IDC_LOG_FILE, file, sizeof file);
    TraceSessionPrepare(file);
    if (IsDlgButtonChecked(dialog, IDC_BOOT_LOGGING) == BST_CHECKED) {
        TraceSessionSetUpBootTime();
        show_session(dialog, "Logging session is prepared to start after reboot", "Cancel logging session");
        set_session_active(dialog, true);
        MessageBoxA(dialog, "A reboot is required to start the logging session.", "Info",
                    MB_OK | MB_ICONINFORMATION);
    } else {
        TraceSessionStart();
        show_session(dialog, "Logging session is in progress", "Stop logging session");
        set_session_active(dialog, true);
    }
}

// Unlike browse, this accepts only a file that exists and keeps no name in the dialog. Cancelling
// runs nothing; an EXCEPTION from the run reaches main_proc.
void apply_file(HWND dialog)
{
    char file[260] = "";
    OPENFILENAMEA ofn{};
    ofn.lStructSize = sizeof ofn;
    ofn.hwndOwner = dialog;
    ofn.lpstrFile = file;
    ofn.nMaxFile = sizeof file;
    ofn.Flags = OFN_FILEMUSTEXIST;
    if (GetOpenFileNameA(&ofn))
        TracectlRunSettingsFile(file);
}

INT_PTR main_proc(HWND dialog, UINT message, WPARAM wParam, LPARAM)
{
    try {
        switch (message) {
        case WM_INITDIALOG:
            open_main(dialog);
            return TRUE;
        case WM_COMMAND:
            if (HIWORD(wParam) != BN_CLICKED)
                return FALSE;
            switch (LOWORD(wParam)) {
            case IDC_BROWSE:
                browse(dialog);
                break;
            case IDC_SESSION:
                session_button(dialog);
                break;
            case IDC_APPLY_FILE:
                apply_file(dialog);
                break;
            case IDC_MODIFY_SETTINGS:
                TracectlModifySettings(dialog);
                break;
            }
            // Clicks without a case count as handled too. The boot check box turns by itself and
            // is read when a session starts; Esc arrives as IDCANCEL and leaves the dialog open.
            return TRUE;
        case WM_CLOSE:
            // DestroyWindow sends WM_DESTROY before it returns, so the release below runs within
            // this call.
            DestroyWindow(dialog);
            return TRUE;
        case WM_DESTROY:
            TraceSessionRelease();
            PostQuitMessage(0);
            return TRUE;
        }
    } catch (const EXCEPTION &e) {
        TracectlErrorBox(dialog, e);
        return TRUE;
    }
    return FALSE;
}

} // namespace

int TracectlRunDialogs()
{
    // Nobody waits on the semaphore; its name alone marks a running instance, for as long as the
    // handle stays open.
    HANDLE guard = CreateSemaphoreA(nullptr, 0, 1, "tracectl_guard_sema");
    if (!guard)
        throw EXCEPTION_WITH_CODE("Failed to start GUI", GetLastError());
    // For an existing name the call still succeeds and returns a handle, so the last error must be
    // read before another call replaces it, and the handle closed.
    if (GetLastError() == ERROR_ALREADY_EXISTS) {
        CloseHandle(guard);
        throw EXCEPTION("Another instance of tracectl is already running");
    }
    QvAddDialogResources(tracectlDialogs);
    INITCOMMONCONTROLSEX controls{sizeof controls, ICC_TREEVIEW_CLASSES};
    InitCommonControlsEx(&controls);
    HWND main = CreateDialogParamA(GetModuleHandleA(nullptr), MAKEINTRESOURCEA(IDD_TRACECTL_MAIN), nullptr,
                                   main_proc, 0);
    if (!main) {
        CloseHandle(guard);
        throw EXCEPTION("Failed to start GUI");
    }
    // Done only once the dialog exists, so the failures above are thrown with the console still
    // attached.
    FreeConsole();
    MSG msg{};
    for (BOOL got; (got = GetMessageA(&msg, nullptr, 0, 0)) != 0;) {
        // GetMessageA returns 0 for the quit message but -1 for an error, which a plain truth test
        // would take for a message.
        if (got == -1)
            break;
        if (!IsDialogMessageA(main, &msg)) {
            TranslateMessage(&msg);
            DispatchMessageA(&msg);
        }
    }
    CloseHandle(guard);
    return static_cast<int>(msg.wParam);
}
