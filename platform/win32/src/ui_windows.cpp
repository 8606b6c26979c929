// Windows and dialogs: the window table, dialogs made from the program's
// templates, the controls that hold their own state, and the messages
// between them.
#include "ui_internal.h"

#include "qvwin/errhandlingapi.h"
#include "qvwin/processthreadsapi.h"
#include "qvwin/winerror.h"

#include <algorithm>
#include <string.h>
#include <strings.h>

namespace qvwin::ui
{

namespace
{

// The table and the dialog resources live as long as the process: the test
// driver's threads may still read them while the process exits.
struct State {
    // Guards the rest of this struct and the Window objects it owns. It is not recursive: a
    // function that takes it must not be called by code that already holds it, or the thread waits
    // for itself.
    std::mutex lock;
    // Owns the windows. Each object sits on the heap, so a Window pointer survives insertions of
    // others, but it dies with its entry. Once the lock is released, keep the HWND and look it up
    // again.
    std::map<HWND, std::unique_ptr<Window>> windows;
    // The same handles as the map, in order of creation. new_window and forget_window change both
    // together, and all_windows relies on that.
    std::vector<HWND> order;
    // Handles run 0x10000, 0x10004, 0x10008 and are not used twice, so a handle kept past its
    // window's end finds nothing instead of a stranger.
    uintptr_t nextHandle = 0x10000;
    // By resource id. The pointers are borrowed, so the arrays given to QvAddDialogResources must
    // stay alive.
    std::map<WORD, const QvDialogTemplate *> templates;
    // Set by InitCommonControlsEx and not cleared again; until then a template with a tree view is
    // refused.
    bool treeClass = false;
    int topLevel = 0; // dialogs made so far, to place each a little apart
};

State &state()
{
    // The static is initialised once even if two threads arrive together, so they share one State.
    static auto *s = new State;
    return *s;
}

// Dialog units of "MS Shell Dlg" 8 to pixels.
LONG dlu_x(int x)
{
    // A horizontal unit is a quarter of the average character width, here 6 pixels. The division
    // drops the fraction: 7 units are 21 / 2 = 10 pixels.
    return x * 3 / 2;
}

LONG dlu_y(int y)
{
    // A vertical unit is an eighth of the character height, here 13 pixels: 14 units are 182 / 8 =
    // 22 pixels.
    return y * 13 / 8;
}

// Class names are compared first because the low style bits mean a button type only for buttons.
// Whatever is left is taken for a button, which holds because make_dialog has already passed the
// class through known_class.
Kind control_kind(const QvDialogItemTemplate &item)
{
    if (strcasecmp(item.className, "STATIC") == 0)
        return Kind::staticText;
    if (strcasecmp(item.className, "EDIT") == 0)
        return Kind::edit;
    if (strcasecmp(item.className, WC_TREEVIEWA) == 0)
        return Kind::tree;
    // A group box only frames its neighbours: nothing to click.
    if ((item.style & BS_TYPEMASK) == BS_GROUPBOX)
        return Kind::staticText;
    // Just the automatic check box keeps a check. Other button types, radio buttons among them,
    // become plain buttons, and BM_SETCHECK leaves those alone.
    return (item.style & BS_TYPEMASK) == BS_AUTOCHECKBOX ? Kind::checkBox : Kind::button;
}

// Reads treeClass, so the caller holds the lock. The first three classes are there from the start,
// while the tree view has to be registered first.
bool known_class(const char *name)
{
    for (const char *c : {"STATIC", "EDIT", "BUTTON"})
        if (strcasecmp(name, c) == 0)
            return true;
    return strcasecmp(name, WC_TREEVIEWA) == 0 && state().treeClass;
}

// Makes the dialog and its controls; caller holds the lock. Null with the
// error set when the template or a control's class is unknown.
Window *make_dialog(LPCSTR templateName, HWND parent, DLGPROC proc, bool modal)
{
    State &s = state();
    // Templates are known by number alone, so a name given as a string cannot match. Past this
    // test the value fits in 16 bits and the cast to WORD below loses nothing.
    if (!IS_INTRESOURCE(templateName)) {
        SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
        return nullptr;
    }
    auto found = s.templates.find(static_cast<WORD>(reinterpret_cast<ULONG_PTR>(templateName)));
    if (found == s.templates.end()) {
        SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
        return nullptr;
    }
    const QvDialogTemplate &t = *found->second;
    // Every class is checked before the first window is made, so a refused template leaves no
    // half-built dialog in the table.
    for (int i = 0; i < t.itemCount; ++i)
        if (!known_class(t.items[i].className)) {
            SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
            return nullptr;
        }
    // This reference stays good while the controls are added, as the map holds pointers to the
    // objects and not the objects themselves.
    Window &d = new_window(Kind::dialog, parent);
    // The class name Windows itself gives to dialogs.
    d.className = "#32770";
    d.id = t.resourceId;
    d.text = t.caption ? t.caption : "";
    d.style = t.style;
    d.proc = proc;
    d.modal = modal;
    // Stays false until the procedure has returned from WM_INITDIALOG; the two functions that
    // create dialogs set it then.
    d.ready = false;
    // The first dialog stands at 40, the tenth at 40 + 180 = 220, and the eleventh is back at 40.
    LONG origin = 40 + 20 * (s.topLevel++ % 10);
    d.rect = RECT{origin, origin, origin + dlu_x(t.cx), origin + dlu_y(t.cy)};
    for (int i = 0; i < t.itemCount; ++i) {
        const QvDialogItemTemplate &item = t.items[i];
        Window &c = new_window(control_kind(item), d.hwnd);
        c.className = item.className;
        c.id = item.id;
        c.text = item.text ? item.text : "";
        c.style = item.style;
        c.enabled = (item.style & WS_DISABLED) == 0;
        // Control rectangles are kept in screen coordinates. The far edge is converted from the
        // sum, not from the size alone: with x = 7 and cx = 7 it lies 14 * 3 / 2 = 21 pixels in,
        // where two roundings would give 10 + 10 = 20.
        c.rect = RECT{d.rect.left + dlu_x(item.x), d.rect.top + dlu_y(item.y),
                      d.rect.left + dlu_x(item.x + item.cx), d.rect.top + dlu_y(item.y + item.cy)};
        // Kept in template order, which decides what first_control returns and which control wins
        // when two share an id.
        d.children.push_back(c.hwnd);
    }
    return &d;
}

// Takes the lock itself, so it is called with the lock free. The handle goes to WM_INITDIALOG as
// wParam; it is the template's first item whatever its kind, or null for a dialog without
// controls.
HWND first_control(HWND dialog)
{
    std::lock_guard<std::mutex> hold(uiLock());
    Window *d = find_window(dialog);
    return d && !d->children.empty() ? d->children.front() : nullptr;
}

// Caller holds the lock and must be done with the pointer before letting go. Only direct children
// are searched, and the first with the id is returned.
Window *control_of(HWND dialog, int id)
{
    Window *d = find_window(dialog);
    if (!d)
        return nullptr;
    for (HWND h : d->children) {
        Window *c = find_window(h);
        if (c && c->id == id)
            return c;
    }
    return nullptr;
}

} // namespace

// Caller holds the lock. The answer tells a modal dialog whether to enable the owner again at its
// end: with a second dialog over the same owner it is true, and the owner stays disabled until the
// first one is done.
bool disable_owner(HWND owner)
{
    Window *o = find_window(owner);
    if (!o)
        return false;
    bool was = !o->enabled;
    o->enabled = false;
    return was;
}

namespace
{

// Sets a window's flag: the flag it had (false for no window).
BOOL set_flag(HWND window, bool Window::*flag, bool value)
{
    // The flag is given as a pointer to member, so one body serves visible, enabled and ready. A
    // FALSE does not tell a missing window from a clear flag; a caller who needs to know asks
    // IsWindow first.
    std::lock_guard<std::mutex> hold(uiLock());
    Window *w = find_window(window);
    if (!w)
        return FALSE;
    bool was = w->*flag;
    w->*flag = value;
    return was ? TRUE : FALSE;
}

// Moves a point by the window's origin, `sign` times.
BOOL move_point(HWND window, LPPOINT point, int sign)
{
    // The origin is the corner of the whole window. For a window at (50, 62), sign 1 turns (3, 4)
    // into (53, 66) and sign -1 turns it back.
    std::lock_guard<std::mutex> hold(uiLock());
    Window *w = find_window(window);
    if (!w || !point)
        return FALSE;
    point->x += sign * w->rect.left;
    point->y += sign * w->rect.top;
    return TRUE;
}

} // namespace

// While holding it, call only helpers that leave it alone, such as find_window, new_window and
// forget_window. Most of the API functions here take it themselves.
std::mutex &uiLock()
{
    return state().lock;
}

// Caller holds the lock, and the pointer is good no longer than that. An unknown or outdated
// handle gives null.
Window *find_window(HWND hwnd)
{
    auto it = state().windows.find(hwnd);
    return it == state().windows.end() ? nullptr : it->second.get();
}

// Caller holds the lock for as long as it uses the pointers. The lookup by operator[] would insert
// an empty entry for an unknown handle, so the order list must name no window the map lacks.
std::vector<Window *> all_windows()
{
    std::vector<Window *> out;
    for (HWND h : state().order)
        out.push_back(state().windows[h].get());
    return out;
}

// Caller holds the lock and fills in the rest before releasing it, so that no other thread sees a
// half-made window. The parent is recorded here but its list of children is not touched;
// make_dialog adds the controls to it.
Window &new_window(Kind kind, HWND parent)
{
    State &s = state();
    auto w = std::make_unique<Window>();
    w->hwnd = reinterpret_cast<HWND>(s.nextHandle);
    s.nextHandle += 4;
    w->kind = kind;
    w->parent = parent;
    // The creating thread owns the window: PostMessageA queues to it, and call_window runs the
    // procedure there.
    w->thread = own_thread_queue();
    // Taken before the pointer moves into the map; the object itself stays where it is.
    Window &out = *w;
    s.order.push_back(w->hwnd);
    s.windows[w->hwnd] = std::move(w);
    // Called with uiLock() held, so it must not take that lock on this thread.
    start_driver();
    return out;
}

// Caller holds the lock. No messages are sent, so DestroyWindow sends them beforehand. Handles in
// the children list go too; a window that merely names this one as its parent stays.
void forget_window(HWND hwnd)
{
    State &s = state();
    Window *w = find_window(hwnd);
    if (!w)
        return;
    std::vector<HWND> children = w->children;
    for (HWND c : children)
        forget_window(c);
    for (auto it = s.order.begin(); it != s.order.end(); ++it)
        if (*it == hwnd) {
            // The erase invalidates the iterator, so the loop has to stop here. A handle is listed
            // once, so nothing is missed.
            s.order.erase(it);
            break;
        }
    s.windows.erase(hwnd);
}

// The procedure is copied out under the lock and called without it, since it will call functions
// that take the lock. It may also destroy the dialog, so the code after the call looks the window
// up again.
LRESULT call_dialog(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam)
{
    DLGPROC proc = nullptr;
    {
        std::lock_guard<std::mutex> hold(uiLock());
        Window *d = find_window(dialog);
        if (!d || d->kind != Kind::dialog)
            return 0;
        proc = d->proc;
        // Cleared first, so that a WM_NOTIFY never answers with a value left from an earlier
        // message.
        d->msgResult = 0;
    }
    INT_PTR handled = proc ? proc(dialog, message, wParam, lParam) : FALSE;
    // The sender of a notification gets what the procedure stored under DWLP_MSGRESULT, provided
    // it returned nonzero: 1 stored and TRUE returned gives 1, 1 stored and FALSE returned gives
    // 0. Sending the dialog another message clears the value, so the procedure stores it last.
    if (message == WM_NOTIFY) {
        std::lock_guard<std::mutex> hold(uiLock());
        Window *d = find_window(dialog);
        return handled && d ? d->msgResult : 0;
    }
    // A dialog that leaves WM_CLOSE to the default is cancelled, as by its
    // Cancel button.
    if (message == WM_CLOSE && !handled) {
        // Null when the dialog has no such button; the command is sent all the same. The nested
        // call carries WM_COMMAND, so it cannot come back to this branch.
        HWND cancel = GetDlgItem(dialog, IDCANCEL);
        call_dialog(dialog, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), reinterpret_cast<LPARAM>(cancel));
    }
    return handled;
}

// Controls have no procedure here: their state is in the Window, and the messages read or change
// it in place. Selecting a tree item is handled before the lock is taken, whereas tree_message
// runs with it held.
LRESULT control_message(HWND control, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == TVM_SELECTITEM)
        return select_tree_item(control, reinterpret_cast<HTREEITEM>(lParam), TVC_UNKNOWN);
    std::lock_guard<std::mutex> hold(uiLock());
    Window *c = find_window(control);
    if (!c)
        return 0;
    switch (message) {
    case WM_SETTEXT: {
        const char *text = reinterpret_cast<const char *>(lParam);
        // A null text empties the control. In an edit, bytes beyond the limit are then cut off.
        c->text = text ? text : "";
        if (c->kind == Kind::edit && c->text.size() > c->limit)
            c->text.resize(c->limit);
        return TRUE;
    }
    case WM_GETTEXT: {
        char *out = reinterpret_cast<char *>(lParam);
        if (!out || wParam == 0)
            return 0;
        // One byte is kept for the terminator: a buffer of 4 gets "hel" out of "hello" and the
        // answer is 3. A size of 0 was turned away above, as subtracting 1 would wrap round to a
        // huge count.
        size_t n = std::min(c->text.size(), static_cast<size_t>(wParam - 1));
        memcpy(out, c->text.data(), n);
        out[n] = '\0';
        return static_cast<LRESULT>(n);
    }
    case WM_GETTEXTLENGTH:
        return static_cast<LRESULT>(c->text.size());
    case BM_GETCHECK:
        return c->check;
    // There is no third state: any value but BST_CHECKED clears the box.
    case BM_SETCHECK:
        if (c->kind == Kind::checkBox)
            c->check = wParam == BST_CHECKED ? BST_CHECKED : BST_UNCHECKED;
        return 0;
    case EM_LIMITTEXT:
        // Zero asks for the largest limit. Text already in the control is not shortened; the limit
        // applies when WM_SETTEXT next arrives.
        c->limit = wParam ? wParam : 0x7FFFFFFE;
        return 0;
    case EM_SETSEL: {
        // -1 as the start takes the selection away; an end of -1 is the text's end.
        auto length = static_cast<DWORD>(c->text.size());
        // Narrowed to signed 32 bits so that -1 is recognised however wide the parameter is.
        auto start = static_cast<LONG>(wParam), end = static_cast<LONG>(lParam);
        if (start == -1) {
            // The selection shrinks to its end: 2 to 5 becomes 5 to 5.
            c->selStart = c->selEnd = c->selEnd;
            return 0;
        }
        // Both ends are held within the text. With 5 characters, (0, -1) selects 0 to 5 and (2,
        // 99) selects 2 to 5.
        c->selStart = std::min<DWORD>(static_cast<DWORD>(std::max<LONG>(start, 0)), length);
        c->selEnd = end < 0 ? length : std::min<DWORD>(static_cast<DWORD>(end), length);
        // Keeps the start at or before the end: (4, 2) is stored as 2 to 4.
        if (c->selStart > c->selEnd)
            std::swap(c->selStart, c->selEnd);
        return 0;
    }
    case EM_GETSEL:
        if (wParam)
            *reinterpret_cast<DWORD *>(wParam) = c->selStart;
        if (lParam)
            *reinterpret_cast<DWORD *>(lParam) = c->selEnd;
        // End in the high half, start in the low: 2 to 5 gives 0x50002. Positions above 65535 do
        // not fit, and the two pointers carry them whole.
        return static_cast<LRESULT>((c->selEnd << 16) | (c->selStart & 0xFFFF));
    case EM_SCROLLCARET:
        return TRUE;
    default:
        return c->kind == Kind::tree ? tree_message(*c, message, wParam, lParam) : 0;
    }
}

} // namespace qvwin::ui

using namespace qvwin::ui;

// The array ends at an entry whose resourceId is 0, so no template can have that id. A later
// template with a known id replaces the earlier one for dialogs made from then on.
void QvAddDialogResources(const QvDialogTemplate *templates)
{
    std::lock_guard<std::mutex> hold(uiLock());
    for (const QvDialogTemplate *t = templates; t && t->resourceId != 0; ++t)
        state().templates[t->resourceId] = t;
}

// Must come before the first dialog with a tree view. Only the tree view bit changes anything;
// other classes asked for are accepted without effect.
BOOL InitCommonControlsEx(const INITCOMMONCONTROLSEX *init)
{
    if (!init || init->dwSize != sizeof *init) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::lock_guard<std::mutex> hold(uiLock());
    if (init->dwICC & ICC_TREEVIEW_CLASSES)
        state().treeClass = true;
    return TRUE;
}

// Returns once WM_INITDIALOG is done, and the caller's own message loop serves the dialog. The
// lock covers only the making, because the procedure runs next and needs it free.
HWND CreateDialogParamA(HINSTANCE, LPCSTR templateName, HWND parent, DLGPROC proc, LPARAM param)
{
    HWND dialog;
    {
        std::lock_guard<std::mutex> hold(uiLock());
        Window *d = make_dialog(templateName, parent, proc, false);
        if (!d)
            return nullptr;
        dialog = d->hwnd;
    }
    call_dialog(dialog, WM_INITDIALOG, reinterpret_cast<WPARAM>(first_control(dialog)), param);
    set_flag(dialog, &Window::ready, true);
    // The procedure may have destroyed the dialog while it was being set up; the caller then gets
    // null, not a dead handle.
    return IsWindow(dialog) ? dialog : nullptr;
}

// Returns only when the dialog is over: -1 if it could not be made, 0 if it was destroyed without
// EndDialog, otherwise the value given there.
INT_PTR DialogBoxParamA(HINSTANCE, LPCSTR templateName, HWND parent, DLGPROC proc, LPARAM param)
{
    HWND dialog;
    bool ownerWasDisabled = false;
    {
        // The owner is disabled as the dialog appears: no one sees both usable.
        std::lock_guard<std::mutex> hold(uiLock());
        Window *d = make_dialog(templateName, parent, proc, true);
        if (!d)
            return -1;
        dialog = d->hwnd;
        ownerWasDisabled = disable_owner(parent);
    }
    call_dialog(dialog, WM_INITDIALOG, reinterpret_cast<WPARAM>(first_control(dialog)), param);
    set_flag(dialog, &Window::ready, true);
    // A dialog that has vanished counts as finished too, since nobody could set its ended flag any
    // more.
    modal_loop([&] {
        std::lock_guard<std::mutex> hold(uiLock());
        Window *d = find_window(dialog);
        return !d || d->ended;
    });
    // Read before DestroyWindow below, which removes the Window holding it.
    INT_PTR result = 0;
    {
        std::lock_guard<std::mutex> hold(uiLock());
        if (Window *d = find_window(dialog))
            result = d->result;
    }
    // An owner that was already disabled belongs to an outer dialog, which enables it when it
    // ends.
    if (parent && !ownerWasDisabled)
        EnableWindow(parent, TRUE);
    if (IsWindow(dialog))
        DestroyWindow(dialog);
    return result;
}

// Only marks the dialog and hides it. DialogBoxParamA destroys it after its loop has seen the
// mark, so a procedure can go on using its controls after this call.
BOOL EndDialog(HWND dialog, INT_PTR result)
{
    std::lock_guard<std::mutex> hold(uiLock());
    Window *d = find_window(dialog);
    if (!d || d->kind != Kind::dialog) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    d->ended = true;
    d->result = result;
    d->visible = false;
    return TRUE;
}

// Works in three steps: read the kind under the lock, send the farewell messages without it, then
// remove the window under it. During the messages the window and its controls still exist, so the
// procedure can read them a last time.
BOOL DestroyWindow(HWND window)
{
    Kind kind;
    {
        std::lock_guard<std::mutex> hold(uiLock());
        Window *w = find_window(window);
        if (!w) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return FALSE;
        }
        kind = w->kind;
    }
    if (kind == Kind::dialog) {
        call_dialog(window, WM_DESTROY, 0, 0);
        call_dialog(window, WM_NCDESTROY, 0, 0);
    } else if (kind == Kind::window) {
        call_window(window, WM_DESTROY, 0, 0);
        call_window(window, WM_NCDESTROY, 0, 0);
    }
    std::lock_guard<std::mutex> hold(uiLock());
    // Looked up again, because the procedure may have destroyed the window itself; forget_window
    // then finds nothing to do.
    Window *w = find_window(window);
    // A single control has to leave its dialog's list as well, or the list would keep a dead
    // handle.
    if (w && w->parent && kind != Kind::dialog && kind != Kind::window)
        if (Window *p = find_window(w->parent))
            std::erase(p->children, window);
    forget_window(window);
    return TRUE;
}

BOOL IsWindow(HWND window)
{
    std::lock_guard<std::mutex> hold(uiLock());
    return find_window(window) ? TRUE : FALSE;
}

BOOL ShowWindow(HWND window, int show)
{
    {
        std::lock_guard<std::mutex> hold(uiLock());
        Window *w = find_window(window);
        // Hiding leaves the recorded state alone, so a minimised window that is hidden still
        // counts as iconic.
        if (w && show != SW_HIDE)
            w->show = show == SW_MINIMIZE || show == SW_SHOWMINIMIZED ? SW_SHOWMINIMIZED
                      : show == SW_MAXIMIZE                           ? SW_SHOWMAXIMIZED
                                                                      : SW_SHOWNORMAL;
    }
    // Takes the lock itself, which is why the block above ends first. The answer is whether the
    // window was visible before.
    return set_flag(window, &Window::visible, show != SW_HIDE);
}

HWND GetDlgItem(HWND dialog, int id)
{
    std::lock_guard<std::mutex> hold(uiLock());
    Window *c = control_of(dialog, id);
    if (!c)
        SetLastError(ERROR_CONTROL_ID_NOT_FOUND);
    return c ? c->hwnd : nullptr;
}

int GetDlgCtrlID(HWND control)
{
    std::lock_guard<std::mutex> hold(uiLock());
    Window *c = find_window(control);
    // A dialog's id field holds its template's number, which is not a control id, so dialogs
    // answer 0.
    return c && c->kind != Kind::dialog ? c->id : 0;
}

HWND GetParent(HWND window)
{
    std::lock_guard<std::mutex> hold(uiLock());
    Window *w = find_window(window);
    return w ? w->parent : nullptr;
}

// Goes through WM_SETTEXT, so an edit's limit applies; SetWindowTextA writes the text directly.
BOOL SetDlgItemTextA(HWND dialog, int id, LPCSTR text)
{
    HWND c = GetDlgItem(dialog, id);
    return c ? static_cast<BOOL>(SendMessageA(c, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text))) : FALSE;
}

UINT GetDlgItemTextA(HWND dialog, int id, LPSTR text, int max)
{
    HWND c = GetDlgItem(dialog, id);
    if (!c) {
        // Leaves an empty string, so a caller who ignores the answer does not read an unset
        // buffer.
        if (text && max > 0)
            text[0] = '\0';
        return 0;
    }
    return static_cast<UINT>(
        SendMessageA(c, WM_GETTEXT, static_cast<WPARAM>(max), reinterpret_cast<LPARAM>(text)));
}

BOOL SetWindowTextA(HWND window, LPCSTR text)
{
    std::lock_guard<std::mutex> hold(uiLock());
    Window *w = find_window(window);
    if (!w) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    // Stored without sending WM_SETTEXT: DefWindowProcA answers that message by calling this
    // function, so sending it from here would go round in circles.
    w->text = text ? text : "";
    return TRUE;
}

int GetWindowTextA(HWND window, LPSTR text, int max)
{
    std::lock_guard<std::mutex> hold(uiLock());
    Window *w = find_window(window);
    if (!w || !text || max <= 0)
        return 0;
    // With a max of 4, three bytes and the terminator are written.
    size_t n = std::min(w->text.size(), static_cast<size_t>(max - 1));
    memcpy(text, w->text.data(), n);
    text[n] = '\0';
    return static_cast<int>(n);
}

BOOL EnableWindow(HWND window, BOOL enable)
{
    // The answer is whether the window was disabled (FALSE for no window).
    if (!IsWindow(window))
        return FALSE;
    // set_flag reports whether the window was enabled, so the answer is turned round. A missing
    // window had to be sorted out above, or it would come back as disabled.
    return set_flag(window, &Window::enabled, enable != FALSE) ? FALSE : TRUE;
}

BOOL IsWindowEnabled(HWND window)
{
    std::lock_guard<std::mutex> hold(uiLock());
    Window *w = find_window(window);
    return w && w->enabled ? TRUE : FALSE;
}

BOOL CheckDlgButton(HWND dialog, int id, UINT check)
{
    HWND c = GetDlgItem(dialog, id);
    if (!c)
        return FALSE;
    SendMessageA(c, BM_SETCHECK, check, 0);
    return TRUE;
}

UINT IsDlgButtonChecked(HWND dialog, int id)
{
    HWND c = GetDlgItem(dialog, id);
    return c ? static_cast<UINT>(SendMessageA(c, BM_GETCHECK, 0, 0)) : 0;
}

// Zero can be a stored value as well as a failure; only a failure sets the error.
LONG_PTR GetWindowLongPtrA(HWND window, int index)
{
    std::lock_guard<std::mutex> hold(uiLock());
    Window *w = find_window(window);
    if (!w) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    switch (index) {
    case GWL_STYLE:
        // EnableWindow changes the flag and not the style, so the bit is added from the flag here.
        return static_cast<LONG_PTR>(w->style | (w->enabled ? 0 : WS_DISABLED));
    case GWLP_ID:
        return w->id;
    case DWLP_MSGRESULT:
        return w->msgResult;
    case DWLP_USER:
        return w->user;
    case GWLP_USERDATA:
        return w->userData;
    }
    SetLastError(ERROR_INVALID_INDEX);
    return 0;
}

LONG_PTR SetWindowLongPtrA(HWND window, int index, LONG_PTR value)
{
    std::lock_guard<std::mutex> hold(uiLock());
    Window *w = find_window(window);
    if (!w) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    LONG_PTR old = 0;
    switch (index) {
    case GWL_STYLE:
        old = static_cast<LONG_PTR>(w->style);
        // The disabled bit is split off into the enabled flag, the one IsWindowEnabled reads.
        w->style = static_cast<DWORD>(value) & ~static_cast<DWORD>(WS_DISABLED);
        w->enabled = (value & WS_DISABLED) == 0;
        // A tree given check boxes shows a clear box on every item without one.
        if (w->kind == Kind::tree && (w->style & TVS_CHECKBOXES) && !(old & TVS_CHECKBOXES))
            for (auto &[handle, item] : w->items)
                if ((item->state & TVIS_STATEIMAGEMASK) == 0)
                    item->state |= INDEXTOSTATEIMAGEMASK(1);
        return old;
    case GWLP_ID:
        old = w->id;
        w->id = static_cast<int>(value);
        return old;
    case DWLP_MSGRESULT:
        old = w->msgResult;
        w->msgResult = value;
        return old;
    case DWLP_USER:
        old = w->user;
        w->user = value;
        return old;
    case GWLP_USERDATA:
        old = w->userData;
        w->userData = value;
        return old;
    }
    SetLastError(ERROR_INVALID_INDEX);
    return 0;
}

// Sorts by kind: windows and dialogs go to their procedures, anything else to control_message. The
// lock is released first, as each of these takes it again.
LRESULT SendMessageA(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    Kind kind;
    {
        std::lock_guard<std::mutex> hold(uiLock());
        Window *w = find_window(window);
        if (!w) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return 0;
        }
        kind = w->kind;
    }
    if (kind == Kind::window)
        return call_window(window, message, wParam, lParam);
    if (kind == Kind::dialog) {
        LRESULT handled = call_dialog(window, message, wParam, lParam);
        // The dialog's own handling of its icons, when its procedure leaves them.
        if (message == WM_SETICON && !handled) {
            std::lock_guard<std::mutex> hold(uiLock());
            if (Window *w = find_window(window)) {
                // The former icon is handed back, so the caller learns which one was replaced.
                HICON &slot = w->icons[wParam == ICON_BIG ? 1 : 0];
                HICON old = slot;
                slot = reinterpret_cast<HICON>(lParam);
                return reinterpret_cast<LRESULT>(old);
            }
        }
        return handled;
    }
    return control_message(window, message, wParam, lParam);
}

LRESULT SendDlgItemMessageA(HWND dialog, int id, UINT message, WPARAM wParam, LPARAM lParam)
{
    HWND c = GetDlgItem(dialog, id);
    return c ? SendMessageA(c, message, wParam, lParam) : 0;
}

// Without a window the message goes to the calling thread's own queue, otherwise to that of the
// thread which made the window.
BOOL PostMessageA(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    DWORD thread;
    if (!window) {
        thread = own_thread_queue();
    } else {
        std::lock_guard<std::mutex> hold(uiLock());
        Window *w = find_window(window);
        if (!w) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return FALSE;
        }
        thread = w->thread;
    }
    return post_to_thread(thread, window, message, wParam, lParam);
}

BOOL GetWindowRect(HWND window, LPRECT rect)
{
    std::lock_guard<std::mutex> hold(uiLock());
    Window *w = find_window(window);
    if (!w || !rect)
        return FALSE;
    *rect = w->rect;
    return TRUE;
}

BOOL ScreenToClient(HWND window, LPPOINT point)
{
    return move_point(window, point, -1);
}

BOOL ClientToScreen(HWND window, LPPOINT point)
{
    return move_point(window, point, 1);
}

// TRUE means the message has been delivered, so the caller's loop must not dispatch it again.
// Messages for other windows, or for none, are left to the caller.
BOOL IsDialogMessageA(HWND dialog, LPMSG msg)
{
    if (!msg || !dialog)
        return FALSE;
    {
        std::lock_guard<std::mutex> hold(uiLock());
        Window *d = find_window(dialog);
        if (!d || !msg->hwnd)
            return FALSE;
        bool ours = msg->hwnd == dialog;
        for (HWND c : d->children)
            ours = ours || c == msg->hwnd;
        if (!ours)
            return FALSE;
    }
    DispatchMessageA(msg);
    return TRUE;
}

// A message posted without a window has no procedure to go to and is dropped with 0.
LRESULT DispatchMessageA(const MSG *msg)
{
    if (!msg || !msg->hwnd)
        return 0;
    return SendMessageA(msg->hwnd, msg->message, msg->wParam, msg->lParam);
}
