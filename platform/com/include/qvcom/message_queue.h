// Thread message queues, as a COM server's main thread pumps them: a thread
// gets its queue with its first GetMessageA or PeekMessageA; another thread
// posts to it by thread id. Messages for windows are not supported: this
// layer has none, so every message here is a thread message and
// DispatchMessageA has no window procedure to call.
#pragma once

#include "qvwin/processthreadsapi.h"
#include "qvwin/wintypes.h"

// The same declaration as setupapi.h's, so both may be included.
typedef struct HWND__ *HWND;
typedef UINT_PTR WPARAM;
typedef LONG_PTR LPARAM;
typedef LONG_PTR LRESULT;

struct POINT {
    LONG x;
    LONG y;
};

struct MSG {
    HWND hwnd;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    DWORD time;
    POINT pt;
};
typedef MSG *LPMSG;

#define WM_NULL 0x0000
#define WM_QUIT 0x0012
#define WM_USER 0x0400
#define WM_APP 0x8000

#define PM_NOREMOVE 0x0000
#define PM_REMOVE 0x0001

#ifndef ERROR_INVALID_THREAD_ID
#define ERROR_INVALID_THREAD_ID 1444L
#endif
#ifndef ERROR_INVALID_WINDOW_HANDLE
#define ERROR_INVALID_WINDOW_HANDLE 1400L
#endif

// Waits for the next message in [filterMin, filterMax] (both 0: any) and
// removes it: 0 for WM_QUIT, -1 with ERROR_INVALID_PARAMETER for a null
// `msg` and with ERROR_INVALID_WINDOW_HANDLE for a window, else nonzero.
BOOL GetMessageA(LPMSG msg, HWND window, UINT filterMin, UINT filterMax);
// The next message without waiting: FALSE when there is none.
BOOL PeekMessageA(LPMSG msg, HWND window, UINT filterMin, UINT filterMax, UINT removeFlags);
// FALSE with ERROR_INVALID_THREAD_ID when `threadId` has no queue.
BOOL PostThreadMessageA(DWORD threadId, UINT message, WPARAM wParam, LPARAM lParam);
// A thread message has no window procedure: 0.
LRESULT DispatchMessageA(const MSG *msg);
BOOL TranslateMessage(const MSG *msg);
