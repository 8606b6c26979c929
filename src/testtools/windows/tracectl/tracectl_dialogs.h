// tracectl without arguments: the main dialog of the trace session and the
// settings dialog's check-box tree of every module's levels and masks.
#pragma once

#include "tracectl.h"

#include "qvwin/winuser.h"

// Templates and controls.
#define IDD_TRACECTL_MAIN 101
#define IDD_TRACECTL_SETTINGS 102
#define IDC_LOG_FILE 1000
#define IDC_MODIFY_SETTINGS 1001
#define IDC_SETTINGS_TREE 1002
#define IDC_CURRENT_NOTE 1003
#define IDC_SESSION 1004
#define IDC_SESSION_STATUS 1005
#define IDC_BROWSE 1006
#define IDC_BOOT_LOGGING 1007
#define IDC_APPLY_FILE 1008
#define IDC_PERF_LOGGING 1009

// The two dialogs, ended by a template of id 0.
extern const QvDialogTemplate tracectlDialogs[];

// Shows an error as the tool does in dialog mode: "%s (error code: %u)" or
// the message, with a full stop, in a box without caption and with the
// error icon (nothing for an error without message).
void TracectlErrorBox(HWND owner, const EXCEPTION &e);

// The settings dialog, modal, owned by the main dialog; a failure while it
// opens closes it and is then shown in an error box.
void TracectlModifySettings(HWND owner);

// The dialog mode of the program: the single-instance semaphore, the main
// dialog and the message loop; the quit message's parameter. Throws "Another
// instance of tracectl is already running" and "Failed to start GUI".
int TracectlRunDialogs();
