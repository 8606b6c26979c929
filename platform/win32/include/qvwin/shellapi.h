// Starting a program through the shell, with the verb "runas" for one that
// asks to run elevated.
#pragma once

#include "qvwin/winreg.h"
#include "qvwin/wintypes.h"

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
