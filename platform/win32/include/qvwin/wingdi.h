// Icons, bitmaps, brushes and device contexts. Nothing is rasterised: a
// device context records what is drawn on it (DrawIconEx, FillRect,
// FrameRect) as data, which the window manager hands to whoever shows the
// window (the desktop, or a test reading the process's driver).
#pragma once

#include "qvwin/winuser.h"

typedef struct HICON__ *HICON;
typedef HICON HCURSOR;
typedef struct HBITMAP__ *HBITMAP;
typedef struct HBRUSH__ *HBRUSH;
typedef struct HDC__ *HDC;
typedef struct HGDIOBJ__ *HGDIOBJ;
typedef DWORD COLORREF;

#define RGB(r, g, b) ((COLORREF)(((BYTE)(r) | ((WORD)((BYTE)(g)) << 8)) | (((DWORD)(BYTE)(b)) << 16)))

#define WHITE_BRUSH 0
#define BLACK_BRUSH 4
#define DI_NORMAL 0x0003
#define COLOR_WINDOW 5
#define COLOR_MENU 4

HGDIOBJ GetStockObject(int object);
HBRUSH CreateSolidBrush(COLORREF colour);
BOOL DeleteObject(HGDIOBJ object);
HBRUSH GetSysColorBrush(int index);

// What an icon is: its size, its name ("oxazarres.dll#106", "stock#77"),
// and its pixels as 0xAARRGGBB rows from the top (alpha 0: transparent).
struct QvIconInfo {
    int width;
    int height;
    const char *name;
    const DWORD *pixels;
};
// FALSE with ERROR_INVALID_HANDLE for no icon or bitmap of this process.
BOOL QvGetIconInfo(HICON icon, QvIconInfo *info);
BOOL QvGetBitmapInfo(HBITMAP bitmap, QvIconInfo *info);
BOOL DestroyIcon(HICON icon);

// Drawing, recorded on the context: TRUE unless a handle is not one.
BOOL DrawIconEx(HDC dc, int x, int y, HICON icon, int cx, int cy, UINT step, HBRUSH flicker, UINT flags);
BOOL DrawIcon(HDC dc, int x, int y, HICON icon);
int FillRect(HDC dc, const RECT *rect, HBRUSH brush);
int FrameRect(HDC dc, const RECT *rect, HBRUSH brush);
