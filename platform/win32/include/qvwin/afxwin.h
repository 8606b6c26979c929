// A small application framework over the dialog host: one application
// object (CWinApp) whose InitInstance runs the program, modal dialogs
// (CDialog) whose messages reach their handlers through message maps, and
// the few window helpers the product's dialogs call.
//
// A message map is a table of entries the class declares with
// BEGIN_MESSAGE_MAP(Class, Base) ... END_MESSAGE_MAP(); a dialog looks for a
// message in its own class's table, then in its bases', and otherwise
// answers as the framework does (OK and Cancel end the dialog).
#pragma once

#include "qvwin/resources.h"
#include "qvwin/wingdi.h"
#include "qvwin/winuser.h"

class CDialog;

struct AFX_MSGMAP_ENTRY {
    enum Kind { command, paint, queryDragIcon, sysCommand, end } kind;
    UINT id;   // a command's control id
    UINT code; // a command's notification code
    void (CDialog::*handler)();
    HCURSOR (CDialog::*iconHandler)();
    void (CDialog::*sysHandler)(UINT, LPARAM);
};

struct AFX_MSGMAP {
    const AFX_MSGMAP *base;
    const AFX_MSGMAP_ENTRY *entries;
};

#define DECLARE_MESSAGE_MAP()                                                                                \
protected:                                                                                                   \
    static const AFX_MSGMAP *GetThisMessageMap();                                                            \
    const AFX_MSGMAP *GetMessageMap() const override                                                         \
    {                                                                                                        \
        return GetThisMessageMap();                                                                          \
    }

#define BEGIN_MESSAGE_MAP(theClass, baseClass)                                                               \
    const AFX_MSGMAP *theClass::GetThisMessageMap()                                                          \
    {                                                                                                        \
        typedef theClass ThisClass;                                                                          \
        typedef baseClass TheBaseClass;                                                                      \
        static const AFX_MSGMAP_ENTRY entries[] = {
#define END_MESSAGE_MAP()                                                                                    \
    {                                                                                                        \
        AFX_MSGMAP_ENTRY::end, 0, 0, nullptr, nullptr, nullptr                                               \
    }                                                                                                        \
    }                                                                                                        \
    ;                                                                                                        \
    static const AFX_MSGMAP map = {TheBaseClass::GetThisMessageMap(), entries};                              \
    return &map;                                                                                             \
    }

#define ON_BN_CLICKED(id, fn)                                                                                \
    {AFX_MSGMAP_ENTRY::command,                                                                              \
     static_cast<UINT>(id),                                                                                  \
     BN_CLICKED,                                                                                             \
     static_cast<void (CDialog::*)()>(&ThisClass::fn),                                                       \
     nullptr,                                                                                                \
     nullptr},
#define ON_WM_PAINT()                                                                                        \
    {AFX_MSGMAP_ENTRY::paint, 0, 0, static_cast<void (CDialog::*)()>(&ThisClass::OnPaint), nullptr, nullptr},
#define ON_WM_QUERYDRAGICON()                                                                                \
    {AFX_MSGMAP_ENTRY::queryDragIcon,                                                                        \
     0,                                                                                                      \
     0,                                                                                                      \
     nullptr,                                                                                                \
     static_cast<HCURSOR (CDialog::*)()>(&ThisClass::OnQueryDragIcon),                                       \
     nullptr},

struct PAINTSTRUCT {
    HDC hdc;
    BOOL fErase;
    RECT rcPaint;
};
// A context recording the window's picture (its display list) until EndPaint.
HDC BeginPaint(HWND window, PAINTSTRUCT *paint);
BOOL EndPaint(HWND window, const PAINTSTRUCT *paint);

class CWinApp
{
public:
    explicit CWinApp(const char *appName = nullptr);
    virtual ~CWinApp();
    CWinApp(const CWinApp &) = delete;
    CWinApp &operator=(const CWinApp &) = delete;

    // Runs the program; FALSE ends it without a message loop.
    virtual BOOL InitInstance() { return TRUE; }
    virtual int ExitInstance() { return 0; }
    // An icon of the program's resources at the system's large size.
    HICON LoadIcon(UINT id) const;

    const char *m_pszAppName;
    CDialog *m_pMainWnd = nullptr;
};

// The application object of the process; null before one is made.
CWinApp *AfxGetApp();
// A box with the program's name as title.
int AfxMessageBox(const char *text, UINT type = MB_OK);
// The program's main: the application's InitInstance, then ExitInstance.
int AfxWinMain();

class CDialog
{
public:
    explicit CDialog(UINT templateId, CDialog *parent = nullptr) : m_templateId(templateId), m_parent(parent)
    {
    }
    virtual ~CDialog() = default;
    CDialog(const CDialog &) = delete;
    CDialog &operator=(const CDialog &) = delete;

    // The dialog's result: IDOK, IDCANCEL, or -1 when it cannot be made.
    INT_PTR DoModal();
    void EndDialog(int result) { ::EndDialog(m_hWnd, result); }

    virtual BOOL OnInitDialog() { return TRUE; }
    virtual void OnOK() { EndDialog(IDOK); }
    virtual void OnCancel() { EndDialog(IDCANCEL); }

    HWND GetDlgItem(int id) const { return ::GetDlgItem(m_hWnd, id); }
    BOOL IsIconic() const { return ::IsIconic(m_hWnd); }
    void SetIcon(HICON icon, BOOL big)
    {
        SendMessageA(m_hWnd, WM_SETICON, big ? ICON_BIG : ICON_SMALL, reinterpret_cast<LPARAM>(icon));
    }
    int MessageBox(const char *text, const char *caption = nullptr, UINT type = MB_OK);
    // The edit's text as an unsigned number; text that is not one reads 0.
    UINT GetDlgItemInt(int id, BOOL *translated) const;

    HWND m_hWnd = nullptr;

protected:
    static const AFX_MSGMAP *GetThisMessageMap() { return nullptr; }
    virtual const AFX_MSGMAP *GetMessageMap() const { return nullptr; }

private:
    static INT_PTR DialogProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    bool Dispatch(UINT message, WPARAM wParam, LPARAM lParam, INT_PTR &result);

    UINT m_templateId;
    CDialog *m_parent;
};
