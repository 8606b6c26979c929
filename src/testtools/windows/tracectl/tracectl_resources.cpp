// The templates of tracectl's two dialogs, in dialog units of "MS Shell Dlg" 8.
#include "tracectl_dialogs.h"

#include "qvwin/commctrl.h"

namespace
{

// Lays out both dialogs as constant tables: the style constants are combined into the item arrays,
// and tracectlDialogs ties each array to its dialog's id, title and size. TracectlRunDialogs
// registers that table before it creates a dialog. WS_VISIBLE matters here, because the main
// dialog is created without a later ShowWindow call.
constexpr DWORD kDialog = DS_MODALFRAME | DS_SHELLFONT | WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_VISIBLE;
constexpr DWORD kControl = WS_CHILD | WS_VISIBLE;
constexpr DWORD kButton = kControl | WS_TABSTOP | BS_PUSHBUTTON;
// The automatic style lets a box turn itself on a click; the handlers only read its state.
constexpr DWORD kCheckBox = kControl | WS_TABSTOP | BS_AUTOCHECKBOX;
constexpr DWORD kStatic = kControl | SS_LEFT;

// The right edges line up at 366 of 373 units, leaving a margin of 7: 7 + 359 for the status, 319
// + 47 for the browse button, 276 + 90 for the session button.
const QvDialogItemTemplate mainItems[] = {
    {IDC_SESSION_STATUS, "STATIC", "Logging session is not started", kStatic, 7, 7, 359, 12},
    {IDC_STATIC, "STATIC", "Log file:", kStatic, 7, 31, 27, 12},
    {IDC_LOG_FILE, "EDIT", "", kControl | WS_TABSTOP | WS_BORDER | ES_LEFT | ES_AUTOHSCROLL, 35, 31, 281, 14},
    {IDC_BROWSE, "BUTTON", "Browse...", kButton, 319, 31, 47, 14},
    {IDC_BOOT_LOGGING, "BUTTON", "Log events during system boot", kCheckBox, 7, 55, 112, 10},
    {IDC_MODIFY_SETTINGS, "BUTTON", "Modify logging settings...", kButton, 7, 75, 94, 14},
    {IDC_APPLY_FILE, "BUTTON", "Apply logging settings from file...", kButton, 103, 75, 119, 14},
    {IDC_SESSION, "BUTTON", "Start logging session", kButton | WS_DISABLED, 276, 75, 90, 14},
};

// The notes are kept whole, one a line, as the dialog shows them.
// clang-format off
const char kCurrentNote[] = "Current logging settings are used during regular logging sessions but are lost after the system reboot.";
const char kPersistentNote[] = "Persistent logging settings are loaded after the reboot and become current settings. This can used to log events during system boot or simply to save the setting values between reboots.";
// clang-format on

const QvDialogItemTemplate settingsItems[] = {
    {IDOK, "BUTTON", "OK", kControl | WS_TABSTOP | BS_DEFPUSHBUTTON, 262, 333, 50, 14},
    {IDCANCEL, "BUTTON", "Cancel", kButton, 316, 333, 50, 14},
    {IDC_SETTINGS_TREE, WC_TREEVIEWA, "",
     kControl | WS_TABSTOP | WS_BORDER | WS_VSCROLL | TVS_HASBUTTONS | TVS_HASLINES | TVS_LINESATROOT |
         TVS_SHOWSELALWAYS,
     7, 54, 359, 272},
    {IDC_CURRENT_NOTE, "STATIC", kCurrentNote, kStatic, 7, 5, 359, 11},
    {IDC_STATIC, "STATIC", kPersistentNote, kStatic, 7, 18, 359, 20},
    {IDC_STATIC, "STATIC", "To change a logging level, right-click the module name.", kStatic, 7, 39, 359, 8},
    {IDC_PERF_LOGGING, "BUTTON", "Enable logging in performance path (may affect system performance)",
     kCheckBox, 7, 335, 244, 10},
};

} // namespace

// The item counts follow from the array sizes, so a new control needs no change here. The extern
// declaration in the header gives this const array external linkage; without it the name would be
// local to this file.
const QvDialogTemplate tracectlDialogs[] = {
    {IDD_TRACECTL_MAIN, "OXA Quorvanel Logging Control Utility", kDialog, 0, 0, 373, 96, "MS Shell Dlg", 8,
     mainItems, static_cast<int>(sizeof mainItems / sizeof mainItems[0])},
    {IDD_TRACECTL_SETTINGS, "Modify Logging Settings", kDialog, 0, 0, 374, 354, "MS Shell Dlg", 8,
     settingsItems, static_cast<int>(sizeof settingsItems / sizeof settingsItems[0])},
    {0, nullptr, 0, 0, 0, 0, 0, nullptr, 0, nullptr, 0},
};
