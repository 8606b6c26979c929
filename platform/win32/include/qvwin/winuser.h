// Windows, dialogs, controls, menus and message boxes, drawn nowhere.
//
// A program's dialogs come from templates it carries (QvAddDialogResources)
// and run with their dialog procedures as on a desktop: modeless ones from
// the program's own message loop, modal ones (DialogBoxParamA, MessageBoxA,
// TrackPopupMenu, the file dialogs of commdlg.h) in a loop of their own until
// they end. Nothing is shown: once a process has a window it listens on
// run/ui.<pid>.sock of its machine, where a test client lists the windows
// and controls and clicks, types and answers as a user would. Every window
// belongs to the thread that made it; a client's action runs on that thread
// while it waits for messages, as a message sent from another thread does.
//
// Messages: each thread has one queue, made by its first GetMessageA or
// PeekMessageA (or its first window); other threads post to it by thread id.
#pragma once

#include "qvwin/wintypes.h"

// The same declaration as setupapi.h's, so both may be included.
typedef struct HWND__ *HWND;
typedef struct HMENU__ *HMENU;
typedef UINT_PTR WPARAM;
typedef LONG_PTR LPARAM;
typedef LONG_PTR LRESULT;

struct POINT {
    LONG x;
    LONG y;
};
typedef POINT *LPPOINT;

struct RECT {
    LONG left;
    LONG top;
    LONG right;
    LONG bottom;
};
typedef RECT *LPRECT;

struct MSG {
    HWND hwnd;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    DWORD time;
    POINT pt;
};
typedef MSG *LPMSG;

typedef INT_PTR (*DLGPROC)(HWND, UINT, WPARAM, LPARAM);

#define MAKEWPARAM(l, h) ((WPARAM)(DWORD)(((WORD)(l)) | (((DWORD)(WORD)(h)) << 16)))
#define MAKEINTRESOURCEA(i) ((LPSTR)((ULONG_PTR)((WORD)(i))))
#define IS_INTRESOURCE(r) ((((ULONG_PTR)(r)) >> 16) == 0)

// ---- messages --------------------------------------------------------------------------

#define WM_NULL 0x0000
#define WM_DESTROY 0x0002
#define WM_SETTEXT 0x000C
#define WM_GETTEXT 0x000D
#define WM_GETTEXTLENGTH 0x000E
#define WM_CLOSE 0x0010
#define WM_QUIT 0x0012
#define WM_NOTIFY 0x004E
#define WM_NCDESTROY 0x0082
#define WM_INITDIALOG 0x0110
#define WM_COMMAND 0x0111
#define WM_USER 0x0400
#define WM_APP 0x8000

#define PM_NOREMOVE 0x0000
#define PM_REMOVE 0x0001

// WM_NOTIFY's header; control notifications follow it in their own records.
typedef struct tagNMHDR {
    HWND hwndFrom;
    UINT_PTR idFrom;
    UINT code;
} NMHDR, *LPNMHDR;

#define NM_FIRST 0U
#define NM_CLICK (NM_FIRST - 2)
#define NM_RCLICK (NM_FIRST - 5)

// ---- styles and control ids ------------------------------------------------------------

#define WS_CHILD 0x40000000L
#define WS_VISIBLE 0x10000000L
#define WS_DISABLED 0x08000000L
#define WS_BORDER 0x00800000L
#define WS_CAPTION 0x00C00000L
#define WS_SYSMENU 0x00080000L
#define WS_POPUP 0x80000000L
#define WS_TABSTOP 0x00010000L
#define WS_VSCROLL 0x00200000L
#define WS_HSCROLL 0x00100000L

#define DS_MODALFRAME 0x80L
#define DS_SETFONT 0x40L
#define DS_SHELLFONT 0x48L
#define DS_CENTER 0x0800L

#define BS_PUSHBUTTON 0x0L
#define BS_DEFPUSHBUTTON 0x1L
#define BS_AUTOCHECKBOX 0x3L
#define BS_TYPEMASK 0xFL
#define ES_LEFT 0x0L
#define ES_AUTOHSCROLL 0x80L
#define SS_LEFT 0x0L

#define BN_CLICKED 0
#define EN_CHANGE 0x0300

#define BST_UNCHECKED 0x0
#define BST_CHECKED 0x1
#define BM_GETCHECK 0x00F0
#define BM_SETCHECK 0x00F1
#define EM_LIMITTEXT 0x00C5

#define IDOK 1
#define IDCANCEL 2
#define IDABORT 3
#define IDRETRY 4
#define IDIGNORE 5
#define IDYES 6
#define IDNO 7
#define IDC_STATIC (-1)

#define GWL_STYLE (-16)
#define GWLP_ID (-12)
#define DWLP_MSGRESULT 0
#define DWLP_USER 16

// ---- dialog templates ------------------------------------------------------------------

// A control of a template: class "STATIC", "EDIT", "BUTTON" or a common
// control's class; rectangle in dialog units.
struct QvDialogItemTemplate {
    int id;
    const char *className;
    const char *text;
    DWORD style;
    short x, y, cx, cy;
};

// A dialog the program carries, found by its resource id.
struct QvDialogTemplate {
    WORD resourceId;
    const char *caption;
    DWORD style;
    short x, y, cx, cy;
    const char *fontName;
    WORD fontSize;
    const QvDialogItemTemplate *items;
    int itemCount;
};

// Makes a program's dialog templates known (an array ended by a template of
// id 0); a later table with the same id replaces the earlier one's entry.
void QvAddDialogResources(const QvDialogTemplate *templates);

// ---- windows and dialogs ---------------------------------------------------------------

// A modeless dialog from the template named by `templateName` (an integer
// resource); null with ERROR_RESOURCE_NAME_NOT_FOUND when there is none.
HWND CreateDialogParamA(HINSTANCE instance, LPCSTR templateName, HWND parent, DLGPROC proc, LPARAM param);
// A modal dialog: its owner is disabled until EndDialog; the result given to
// EndDialog, or -1 when the dialog cannot be made.
INT_PTR DialogBoxParamA(HINSTANCE instance, LPCSTR templateName, HWND parent, DLGPROC proc, LPARAM param);
BOOL EndDialog(HWND dialog, INT_PTR result);
// Sends WM_DESTROY to the window, destroys its children and forgets it.
BOOL DestroyWindow(HWND window);
BOOL IsWindow(HWND window);
BOOL ShowWindow(HWND window, int show);
#define SW_HIDE 0
#define SW_SHOW 5

HWND GetDlgItem(HWND dialog, int id);
int GetDlgCtrlID(HWND control);
HWND GetParent(HWND window);
BOOL SetDlgItemTextA(HWND dialog, int id, LPCSTR text);
// Copies at most max - 1 characters and a terminator; the count copied.
UINT GetDlgItemTextA(HWND dialog, int id, LPSTR text, int max);
BOOL SetWindowTextA(HWND window, LPCSTR text);
int GetWindowTextA(HWND window, LPSTR text, int max);
BOOL EnableWindow(HWND window, BOOL enable);
BOOL IsWindowEnabled(HWND window);
BOOL CheckDlgButton(HWND dialog, int id, UINT check);
UINT IsDlgButtonChecked(HWND dialog, int id);
LONG_PTR GetWindowLongPtrA(HWND window, int index);
LONG_PTR SetWindowLongPtrA(HWND window, int index, LONG_PTR value);
// Calls the window's procedure (a dialog's) or its control's handling at once.
LRESULT SendMessageA(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
LRESULT SendDlgItemMessageA(HWND dialog, int id, UINT message, WPARAM wParam, LPARAM lParam);
BOOL PostMessageA(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
BOOL GetWindowRect(HWND window, LPRECT rect);
BOOL ScreenToClient(HWND window, LPPOINT point);
BOOL ClientToScreen(HWND window, LPPOINT point);
// Where the (test client's) pointer last was, in screen pixels.
BOOL GetCursorPos(LPPOINT point);
DWORD GetMessagePos();

// ---- message loop ----------------------------------------------------------------------

// Waits for the next message in [filterMin, filterMax] (both 0: any) for
// `window` (null: any of the thread's) and removes it: 0 for WM_QUIT, -1 with
// ERROR_INVALID_PARAMETER for a null `msg` and ERROR_INVALID_WINDOW_HANDLE
// for a handle that is no window, else nonzero.
BOOL GetMessageA(LPMSG msg, HWND window, UINT filterMin, UINT filterMax);
// The next message without waiting: FALSE when there is none.
BOOL PeekMessageA(LPMSG msg, HWND window, UINT filterMin, UINT filterMax, UINT removeFlags);
// FALSE with ERROR_INVALID_THREAD_ID when `threadId` has no queue.
BOOL PostThreadMessageA(DWORD threadId, UINT message, WPARAM wParam, LPARAM lParam);
void PostQuitMessage(int exitCode);
// A message for the dialog or one of its controls is dispatched: TRUE.
BOOL IsDialogMessageA(HWND dialog, LPMSG msg);
// Calls the window procedure of the message's window; 0 for a thread message.
LRESULT DispatchMessageA(const MSG *msg);
// No keyboard: there are no character messages to make.
BOOL TranslateMessage(const MSG *msg);

// ---- message boxes ---------------------------------------------------------------------

#define MB_OK 0x00000000L
#define MB_OKCANCEL 0x00000001L
#define MB_YESNOCANCEL 0x00000003L
#define MB_YESNO 0x00000004L
#define MB_ICONERROR 0x00000010L
#define MB_ICONQUESTION 0x00000020L
#define MB_ICONWARNING 0x00000030L
#define MB_ICONINFORMATION 0x00000040L
#define MB_TYPEMASK 0x0000000FL
#define MB_ICONMASK 0x000000F0L

// Waits for the client's answer (a button of the box's type); a null caption
// reads "Error". 0 when the box cannot be shown.
int MessageBoxA(HWND owner, LPCSTR text, LPCSTR caption, UINT type);

// ---- menus -----------------------------------------------------------------------------

#define MF_STRING 0x00000000L
#define MF_SEPARATOR 0x00000800L
#define TPM_LEFTALIGN 0x0000L
#define TPM_RIGHTBUTTON 0x0002L
#define TPM_NONOTIFY 0x0080L
#define TPM_RETURNCMD 0x0100L

HMENU CreatePopupMenu();
BOOL AppendMenuA(HMENU menu, UINT flags, UINT_PTR id, LPCSTR text);
BOOL DestroyMenu(HMENU menu);
// Waits for the client's choice: with TPM_RETURNCMD the command (0 when the
// menu was dismissed), else TRUE after posting WM_COMMAND to `owner`.
BOOL TrackPopupMenu(HMENU menu, UINT flags, int x, int y, int reserved, HWND owner, const RECT *rect);

#include "qvwin/winuser_windows.h"

// ---- the neutral names of a program built without UNICODE --------------------------------

#define MAKEINTRESOURCE MAKEINTRESOURCEA
#define GetMessage GetMessageA
#define PeekMessage PeekMessageA
#define PostMessage PostMessageA
#define PostThreadMessage PostThreadMessageA
#define SendMessage SendMessageA
#define SendDlgItemMessage SendDlgItemMessageA
#define DispatchMessage DispatchMessageA
#define IsDialogMessage IsDialogMessageA
#define CreateDialogParam CreateDialogParamA
#define DialogBoxParam DialogBoxParamA
#define SetDlgItemText SetDlgItemTextA
#define GetDlgItemText GetDlgItemTextA
#define SetWindowText SetWindowTextA
#define GetWindowText GetWindowTextA
#define GetWindowLongPtr GetWindowLongPtrA
#define SetWindowLongPtr SetWindowLongPtrA
#define MessageBox MessageBoxA
#define AppendMenu AppendMenuA
