// Window classes and windows with their own procedures, registered window
// messages, focus and the edit selection, show state, the foreground
// window, beeps, and owner-drawn menu items. Part of winuser.h.
//
// A message sent to a window of another thread runs on that thread while it
// waits for messages (as Win32 sends do); a message posted goes to the
// window thread's queue.
#pragma once

typedef LRESULT (*WNDPROC)(HWND, UINT, WPARAM, LPARAM);
typedef WORD ATOM;
typedef struct HICON__ *HICON;
typedef struct HBRUSH__ *HBRUSH;
typedef struct HBITMAP__ *HBITMAP;
typedef struct HDC__ *HDC;

struct WNDCLASSEXA {
    UINT cbSize;
    UINT style;
    WNDPROC lpfnWndProc;
    int cbClsExtra;
    int cbWndExtra;
    HINSTANCE hInstance;
    HICON hIcon;
    HICON hCursor;
    HBRUSH hbrBackground;
    LPCSTR lpszMenuName;
    LPCSTR lpszClassName;
    HICON hIconSm;
};

#define WS_OVERLAPPED 0x00000000L
#define WS_THICKFRAME 0x00040000L
#define WS_MINIMIZEBOX 0x00020000L
#define WS_MAXIMIZEBOX 0x00010000L
#define WS_OVERLAPPEDWINDOW                                                                                  \
    (WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_THICKFRAME | WS_MINIMIZEBOX | WS_MAXIMIZEBOX)
#define CW_USEDEFAULT ((int)0x80000000)
#define BS_GROUPBOX 0x7L
#define BS_AUTORADIOBUTTON 0x9L
#define ES_PASSWORD 0x0020L
#define ES_MULTILINE 0x0004L
#define ES_NUMBER 0x2000L

#define WM_CREATE 0x0001
#define WM_PAINT 0x000F
#define WM_ERASEBKGND 0x0014
#define WM_SETICON 0x0080
#define WM_QUERYDRAGICON 0x0037
#define WM_DRAWITEM 0x002B
#define WM_MEASUREITEM 0x002C
#define WM_SYSCOMMAND 0x0112
#define WM_TIMER 0x0113
#define WM_MOUSEMOVE 0x0200
#define WM_LBUTTONDOWN 0x0201
#define WM_LBUTTONUP 0x0202
#define WM_LBUTTONDBLCLK 0x0203
#define WM_RBUTTONDOWN 0x0204
#define WM_RBUTTONUP 0x0205
#define WM_KEYDOWN 0x0100
#define WM_KEYUP 0x0101
#define WM_CHAR 0x0102
#define EM_GETSEL 0x00B0
#define EM_SETSEL 0x00B1
#define EM_SCROLLCARET 0x00B7
#define ICON_SMALL 0
#define ICON_BIG 1

#define SW_SHOWNORMAL 1
#define SW_SHOWMINIMIZED 2
#define SW_SHOWMAXIMIZED 3
#define SW_MAXIMIZE 3
#define SW_MINIMIZE 6
#define SW_RESTORE 9

#define GWLP_WNDPROC (-4)
#define GWLP_USERDATA (-21)

// Registers a class of this process: its atom, or 0 with
// ERROR_CLASS_ALREADY_EXISTS or ERROR_INVALID_PARAMETER.
ATOM RegisterClassExA(const WNDCLASSEXA *wc);
BOOL UnregisterClassA(LPCSTR className, HINSTANCE instance);
// A window of a registered class (its procedure gets WM_CREATE): null with
// ERROR_CANNOT_FIND_WND_CLASS, or when WM_CREATE answers -1.
HWND CreateWindowExA(DWORD exStyle, LPCSTR className, LPCSTR windowName, DWORD style, int x, int y, int width,
                     int height, HWND parent, HMENU menu, HINSTANCE instance, LPVOID param);
LRESULT DefWindowProcA(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
// The same value for the same name (case-insensitive) in every process
// (0xC000 to 0xFFFF, a hash of the name); 0 with ERROR_INVALID_PARAMETER
// for an empty name.
UINT RegisterWindowMessageA(LPCSTR name);
// The desktop's foreground window is the one a person sees first.
BOOL SetForegroundWindow(HWND window);
HWND GetForegroundWindow();
// Keyboard focus of the calling process: the window that had it.
HWND SetFocus(HWND window);
HWND GetFocus();
BOOL IsIconic(HWND window);
BOOL IsWindowVisible(HWND window);
BOOL GetClientRect(HWND window, LPRECT rect);
BOOL InvalidateRect(HWND window, const RECT *rect, BOOL erase);
int GetSystemMetrics(int index);
#define SM_CXICON 11
#define SM_CYICON 12
#define SM_CXSMICON 49
#define SM_CYSMICON 50

// The sound of a message box's icon type; recorded for the desktop.
BOOL MessageBeep(UINT type);

// ---- owner-drawn menu items -------------------------------------------------------------

#define MF_BYCOMMAND 0x00000000L
#define MF_BYPOSITION 0x00000400L
#define MF_GRAYED 0x00000001L
#define MF_DISABLED 0x00000002L
#define MF_CHECKED 0x00000008L
#define MF_POPUP 0x00000010L
#define MF_OWNERDRAW 0x00000100L
#define MIIM_STATE 0x00000001
#define MIIM_ID 0x00000002
#define MIIM_SUBMENU 0x00000004
#define MIIM_DATA 0x00000020
#define MIIM_STRING 0x00000040
#define MIIM_BITMAP 0x00000080
#define MIIM_FTYPE 0x00000100
#define MFS_CHECKED 0x00000008L
#define MFS_DISABLED 0x00000003L
#define HBMMENU_CALLBACK ((HBITMAP)-1)
#define ODT_MENU 1
#define ODA_DRAWENTIRE 0x0001

struct MENUITEMINFOA {
    UINT cbSize;
    UINT fMask;
    UINT fType;
    UINT fState;
    UINT wID;
    HMENU hSubMenu;
    HBITMAP hbmpChecked;
    HBITMAP hbmpUnchecked;
    ULONG_PTR dwItemData;
    LPSTR dwTypeData;
    UINT cch;
    HBITMAP hbmpItem;
};

struct MEASUREITEMSTRUCT {
    UINT CtlType;
    UINT CtlID;
    UINT itemID;
    UINT itemWidth;
    UINT itemHeight;
    ULONG_PTR itemData;
};
typedef MEASUREITEMSTRUCT *LPMEASUREITEMSTRUCT;

struct DRAWITEMSTRUCT {
    UINT CtlType;
    UINT CtlID;
    UINT itemID;
    UINT itemAction;
    UINT itemState;
    HWND hwndItem;
    HDC hDC;
    RECT rcItem;
    ULONG_PTR itemData;
};
typedef DRAWITEMSTRUCT *LPDRAWITEMSTRUCT;

// Changes an item (by command, or by position with `byPosition`): its
// text, state, data and picture; a callback picture is drawn by the owner
// (WM_MEASUREITEM, WM_DRAWITEM) each time the menu is shown.
BOOL SetMenuItemInfoA(HMENU menu, UINT item, BOOL byPosition, const MENUITEMINFOA *info);
BOOL InsertMenuItemA(HMENU menu, UINT item, BOOL byPosition, const MENUITEMINFOA *info);
DWORD CheckMenuItem(HMENU menu, UINT item, UINT check);

#define RegisterClassEx RegisterClassExA
#define CreateWindowEx CreateWindowExA
#define DefWindowProc DefWindowProcA
#define RegisterWindowMessage RegisterWindowMessageA
#define SetMenuItemInfo SetMenuItemInfoA
#define InsertMenuItem InsertMenuItemA
#define MENUITEMINFO MENUITEMINFOA
#define WNDCLASSEX WNDCLASSEXA
