// The notification area of the task bar and the shell's stock icons.
//
// The area belongs to the desktop: each icon is kept with its window, id,
// picture, tip and last balloon until it is deleted or the area is made
// anew (the desktop restarted), when every icon is gone and a modify of one
// fails as on Windows, so that its program adds it again.
#pragma once

#include "qvwin/wingdi.h"

#define NIM_ADD 0x00000000
#define NIM_MODIFY 0x00000001
#define NIM_DELETE 0x00000002
#define NIF_MESSAGE 0x00000001
#define NIF_ICON 0x00000002
#define NIF_TIP 0x00000004
#define NIF_STATE 0x00000008
#define NIF_INFO 0x00000010
#define NIIF_NONE 0x00000000
#define NIIF_INFO 0x00000001
#define NIIF_WARNING 0x00000002
#define NIIF_ERROR 0x00000003

struct NOTIFYICONDATAA {
    DWORD cbSize;
    HWND hWnd;
    UINT uID;
    UINT uFlags;
    UINT uCallbackMessage;
    HICON hIcon;
    CHAR szTip[128];
    DWORD dwState;
    DWORD dwStateMask;
    CHAR szInfo[256];
    UINT uTimeout; // also uVersion
    CHAR szInfoTitle[64];
    DWORD dwInfoFlags;
};
typedef NOTIFYICONDATAA *PNOTIFYICONDATAA;

// FALSE when the icon (window and id) is already there for NIM_ADD, or is
// not there for NIM_MODIFY and NIM_DELETE.
BOOL Shell_NotifyIconA(DWORD message, PNOTIFYICONDATAA data);

#define SIID_SHIELD 77
#define SHGSI_ICON 0x000000100
#define SHGSI_SMALLICON 0x000000001
#define SHGSI_LARGEICON 0x000000000

struct SHSTOCKICONINFO {
    DWORD cbSize;
    HICON hIcon;
    int iSysImageIndex;
    int iIcon;
    WCHAR szPath[260];
};

// S_OK (0) with hIcon set when SHGSI_ICON is asked for (the caller destroys
// it); E_INVALIDARG (0x80070057) for a size or id not known.
LONG SHGetStockIconInfo(int id, UINT flags, SHSTOCKICONINFO *info);

#define Shell_NotifyIcon Shell_NotifyIconA
#define NOTIFYICONDATA NOTIFYICONDATAA

// Starting a program through the shell, with the verb "runas" for one that
// asks to run elevated.
#include "qvwin/winreg.h"

typedef struct HWND__ *HWND;

#define SEE_MASK_NOCLOSEPROCESS 0x00000040
#define SEE_MASK_FLAG_NO_UI 0x00000400
#define SW_HIDE 0
#ifndef SW_SHOWNORMAL
#define SW_SHOWNORMAL 1
#endif

typedef struct _SHELLEXECUTEINFOW {
    DWORD cbSize;
    ULONG fMask;
    HWND hwnd;
    LPCWSTR lpVerb;
    LPCWSTR lpFile;
    LPCWSTR lpParameters;
    LPCWSTR lpDirectory;
    int nShow;
    HINSTANCE hInstApp;
    void *lpIDList;
    LPCWSTR lpClass;
    HKEY hkeyClass;
    DWORD dwHotKey;
    HANDLE hIcon;
    HANDLE hProcess;
} SHELLEXECUTEINFOW, *LPSHELLEXECUTEINFOW;

#ifdef __cplusplus
extern "C" {
#endif

// Starts lpFile (a program on a machine drive, or one of System32) with
// lpParameters in lpDirectory; with SEE_MASK_NOCLOSEPROCESS hProcess is its
// process handle. The verb "runas" (any case) asks the machine's
// administrator to consent: a process that is not elevated gets no consent
// (ERROR_CANCELLED, nothing started). Verbs other than none, "open" and
// "runas" fail with ERROR_NO_ASSOCIATION.
BOOL ShellExecuteExW(LPSHELLEXECUTEINFOW info);

#ifdef __cplusplus
}
#endif
