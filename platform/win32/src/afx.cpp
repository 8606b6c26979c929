// The application framework's objects: the application, modal dialogs and
// their message maps, and painting into a window's display list.
#include "gdi_internal.h"
#include "ui_internal.h"

#include "qvwin/afxwin.h"
#include "qvwin/errhandlingapi.h"
#include "qvwin/winerror.h"

#include <cstdlib>
#include <cstring>

namespace
{

// Runs a dialog-based program on top of the Win32 dialog calls. The application object registers
// itself in s_app when it is constructed, and AfxWinMain then drives it. A dialog passes its own
// address through DialogBoxParamA, and DialogProc recovers it to route messages through the
// message map. Painting goes from BeginPaint, which hands out a recording device context, to
// EndPaint, which moves the recorded lines into the window.
CWinApp *s_app = nullptr;

} // namespace

CWinApp::CWinApp(const char *appName) : m_pszAppName(appName ? appName : "")
{
    s_app = this;
}

CWinApp::~CWinApp()
{
    // Only the registered object clears the pointer, so destroying an earlier CWinApp leaves a
    // later one in place.
    if (s_app == this)
        s_app = nullptr;
}

HICON CWinApp::LoadIcon(UINT id) const
{
    return ::LoadIconA(nullptr, MAKEINTRESOURCEA(id));
}

CWinApp *AfxGetApp()
{
    return s_app;
}

int AfxMessageBox(const char *text, UINT type)
{
    return ::MessageBoxA(nullptr, text, s_app ? s_app->m_pszAppName : "", type);
}

int AfxWinMain()
{
    if (!s_app)
        return -1;
    // The program's dialogs are in its own resource section.
    QvAddModuleDialogs(nullptr);
    // No message loop runs between these two calls, so modal dialogs have to run inside
    // InitInstance; ExitInstance supplies the exit code.
    s_app->InitInstance();
    return s_app->ExitInstance();
}

INT_PTR CDialog::DoModal()
{
    return DialogBoxParamA(nullptr, MAKEINTRESOURCEA(m_templateId), m_parent ? m_parent->m_hWnd : nullptr,
                           DialogProc, reinterpret_cast<LPARAM>(this));
}

int CDialog::MessageBox(const char *text, const char *caption, UINT type)
{
    return ::MessageBoxA(m_hWnd, text, caption ? caption : s_app ? s_app->m_pszAppName : "", type);
}

UINT CDialog::GetDlgItemInt(int id, BOOL *translated) const
{
    char text[64] = "";
    GetDlgItemTextA(m_hWnd, id, text, sizeof text);
    char *end = nullptr;
    unsigned long value = strtoul(text, &end, 10);
    // strtoul alone would accept leading blanks and a sign, so the first character must be a
    // digit. "12x" fails because *end is 'x', and an empty text fails on the digit test.
    bool ok = text[0] >= '0' && text[0] <= '9' && *end == '\0' && value <= 0xFFFFFFFFul;
    if (translated)
        *translated = ok ? TRUE : FALSE;
    return ok ? static_cast<UINT>(value) : 0;
}

bool CDialog::Dispatch(UINT message, WPARAM wParam, LPARAM, INT_PTR &result)
{
    // The search goes from the class's own map to its bases and stops at the first match, so a
    // derived handler hides the base one.
    for (const AFX_MSGMAP *map = GetMessageMap(); map; map = map->base)
        for (const AFX_MSGMAP_ENTRY *e = map->entries; e->kind != AFX_MSGMAP_ENTRY::end; ++e) {
            if (message == WM_COMMAND && e->kind == AFX_MSGMAP_ENTRY::command && e->id == LOWORD(wParam) &&
                e->code == HIWORD(wParam)) {
                (this->*(e->handler))();
                result = TRUE;
                return true;
            }
            if (message == WM_PAINT && e->kind == AFX_MSGMAP_ENTRY::paint) {
                (this->*(e->handler))();
                result = TRUE;
                return true;
            }
            if (message == WM_QUERYDRAGICON && e->kind == AFX_MSGMAP_ENTRY::queryDragIcon) {
                result = reinterpret_cast<INT_PTR>((this->*(e->iconHandler))());
                return true;
            }
        }
    return false;
}

INT_PTR CDialog::DialogProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == WM_INITDIALOG) {
        auto *self = reinterpret_cast<CDialog *>(lParam);
        // Until this is stored, messages find no object in DWLP_USER and get FALSE. The window
        // handle is set before OnInitDialog so that its code can already use m_hWnd.
        SetWindowLongPtrA(window, DWLP_USER, lParam);
        self->m_hWnd = window;
        return self->OnInitDialog();
    }
    auto *self = reinterpret_cast<CDialog *>(GetWindowLongPtrA(window, DWLP_USER));
    if (!self)
        return FALSE;
    INT_PTR result = FALSE;
    if (self->Dispatch(message, wParam, lParam, result))
        return result;
    // Reached only when no map entry took the message, so a dialog can replace the IDOK and
    // IDCANCEL handling with entries of its own.
    if (message == WM_COMMAND && HIWORD(wParam) == BN_CLICKED) {
        if (LOWORD(wParam) == IDOK) {
            self->OnOK();
            return TRUE;
        }
        if (LOWORD(wParam) == IDCANCEL) {
            self->OnCancel();
            return TRUE;
        }
    }
    return FALSE;
}

using namespace qvwin::ui;

HDC BeginPaint(HWND window, PAINTSTRUCT *paint)
{
    if (!paint || !IsWindow(window)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return nullptr;
    }
    paint->hdc = qvwin::gdi::recording_dc();
    paint->fErase = TRUE;
    GetClientRect(window, &paint->rcPaint);
    return paint->hdc;
}

BOOL EndPaint(HWND window, const PAINTSTRUCT *paint)
{
    if (!paint)
        return FALSE;
    std::vector<std::string> lines = qvwin::gdi::take_record(paint->hdc);
    // The lock covers both the lookup and the assignment, since w points into state shared with
    // other threads.
    std::lock_guard<std::mutex> hold(uiLock());
    Window *w = find_window(window);
    if (!w)
        return FALSE;
    w->drawn = std::move(lines);
    return TRUE;
}
