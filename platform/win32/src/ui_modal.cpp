// Message boxes, pop-up menus and the file dialogs: each is a window its
// owner cannot be used past until the test client answers it (or answered it
// beforehand), as a user would.
#include "gdi_internal.h"
#include "ui_internal.h"

#include "qvwin/commdlg.h"
#include "qvwin/errhandlingapi.h"
#include "qvwin/fileapi.h"
#include "qvwin/winerror.h"

#include <algorithm>
#include <string.h>

namespace qvwin::ui
{

namespace
{

// Guarded by uiLock().
POINT s_cursor{0, 0};
// One waiting answer for each group of windows, empty while `given` is false. run_modal takes it
// when it opens such a window and clears it, so it serves a single window and never the one after.
Answer s_boxAnswer, s_menuAnswer, s_fileAnswer;
// Every user holds uiLock(). The table is allocated once and not deleted, so it outlives the
// destructors of static objects that might still call a menu function at exit.
std::map<HMENU, std::vector<MenuItem>> &menus()
{
    static auto *table = new std::map<HMENU, std::vector<MenuItem>>;
    return *table;
}
// Raised by 4 before use, so the first handle is 0x20004. A destroyed menu's number is not handed
// out again, and a stale handle is simply not found.
uintptr_t s_nextMenu = 0x20000;
// Belongs to the calling thread. file_dialog resets it on entry, so 0 after a FALSE result means
// the dialog was cancelled or left by a quit, not misused.
thread_local DWORD t_dialogError = 0;

// Order matters: answer_window presses the first button when an answer names none. A type without
// a case here, MB_OK among them, has IDOK alone.
std::vector<int> buttons_of(UINT type)
{
    switch (type & MB_TYPEMASK) {
    case MB_OKCANCEL:
        return {IDOK, IDCANCEL};
    case MB_YESNOCANCEL:
        return {IDYES, IDNO, IDCANCEL};
    case MB_YESNO:
        return {IDYES, IDNO};
    }
    return {IDOK};
}

// Shows a box, menu or file dialog made by `fill`, waits until it is
// answered (a queued answer at once) and forgets it; its result.
INT_PTR run_modal(Kind kind, HWND owner, const std::function<void(Window &)> &fill, std::string *chosen)
{
    HWND hwnd;
    Answer early;
    bool ownerWasDisabled = false;
    {
        // Creating, filling, taking the queued answer and disabling the owner happen under one
        // lock, so another thread cannot find the window half filled. `fill` therefore runs with
        // uiLock() held and must not call anything that takes it.
        std::lock_guard<std::mutex> hold(uiLock());
        Window &w = new_window(kind, owner);
        fill(w);
        // Only the handle leaves this block. The Window may be gone once the lock is released, so
        // later steps look it up again.
        hwnd = w.hwnd;
        Answer &queued = queued_answer(kind);
        early = queued;
        queued = Answer{};
        ownerWasDisabled = disable_owner(owner);
    }
    // Called without the lock, which answer_window takes itself. The reason for a refusal is
    // dropped here: the window then stays open and waits for another answer.
    if (early.given)
        answer_window(hwnd, early);
    // modal_loop tests this before it waits, so a window answered above ends at once. It also
    // returns on WM_QUIT, with the window still unanswered.
    modal_loop([&] {
        std::lock_guard<std::mutex> hold(uiLock());
        Window *w = find_window(hwnd);
        return !w || w->ended;
    });
    // An owner that was disabled beforehand stays so. With two boxes over one owner, closing the
    // inner one must not free the owner while the outer one is open.
    if (owner && !ownerWasDisabled)
        EnableWindow(owner, TRUE);
    std::lock_guard<std::mutex> hold(uiLock());
    Window *w = find_window(hwnd);
    // 0 means cancelled, dismissed, or left by a quit without an answer. No message box button has
    // the value 0.
    INT_PTR result = w && w->ended ? w->result : 0;
    if (w && chosen)
        *chosen = w->body;
    // The result and body are copied out first, as `w` must not be used after this.
    forget_window(hwnd);
    return result;
}

// Both separators count: "C:\dir\a.txt" gives "a.txt", and a path that ends in a separator gives
// an empty string.
std::string last_part(const std::string &path)
{
    size_t at = path.find_last_of("\\/");
    return at == std::string::npos ? path : path.substr(at + 1);
}

bool is_directory(const std::string &path)
{
    DWORD a = GetFileAttributesA(path.c_str());
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

// The file dialog's checks of a chosen name, on the dialog's thread: an
// empty string when the name is taken (into `name`, with its default
// extension), else why not. `prompted` is set when the user was asked and
// declined to replace the file.
std::string check_file(HWND hwnd, std::string &name, bool &declined)
{
    std::string title, ext;
    UINT flags;
    size_t max;
    bool save;
    {
        // Copies what the checks need and lets go of the lock, because the replace question below
        // opens a box, which takes uiLock() again.
        std::lock_guard<std::mutex> hold(uiLock());
        Window *w = find_window(hwnd);
        if (!w)
            return "the file dialog is gone";
        title = w->text;
        ext = w->defaultExt;
        flags = w->type;
        max = w->maxFile;
        save = w->save;
    }
    if (name.empty())
        return "no file name";
    // Only a dot in the last part counts as an extension: "C:\a.b\plan" with "txt" becomes
    // "C:\a.b\plan.txt". This comes before the length check so that the added characters are
    // counted.
    if (!ext.empty() && last_part(name).find('.') == std::string::npos)
        name += "." + ext;
    // The extra 1 is the terminating null: a buffer of 260 takes at most 259 characters.
    // file_dialog copies the name back without another check and relies on this one.
    if (name.size() + 1 > max)
        return "the name is longer than the dialog's buffer";
    DWORD attributes = GetFileAttributesA(name.c_str());
    // A folder of that name does not count as an existing file.
    bool exists = attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
    if ((flags & OFN_FILEMUSTEXIST) && !exists)
        return "the file does not exist";
    // The separator stays in the tested path, so "C:\a.txt" asks about the root "C:\" and not
    // "C:". A bare name has no folder to check.
    size_t cut = name.find_last_of("\\/");
    if ((flags & (OFN_PATHMUSTEXIST | OFN_FILEMUSTEXIST)) && cut != std::string::npos &&
        !is_directory(name.substr(0, cut + 1)))
        return "the folder does not exist";
    // The question is a modal box of its own, owned by the dialog and run on this thread, so a
    // queued box answer can settle it. Any result but IDYES, including 0 after a quit, counts as
    // declined.
    if (save && exists && (flags & OFN_OVERWRITEPROMPT)) {
        std::string question = name + " already exists.\nDo you want to replace it?";
        declined = MessageBoxA(hwnd, question.c_str(), title.c_str(), MB_YESNO | MB_ICONWARNING) != IDYES;
    }
    // Also returned when the user declined, so the caller has to test `declined` as well.
    return "";
}

// The caller's structure is written only when a name was accepted. FALSE comes with an error code
// for bad arguments and with 0 for a dialog that was shown.
BOOL file_dialog(LPOPENFILENAMEA ofn, bool save)
{
    t_dialogError = 0;
    if (!ofn || ofn->lStructSize != sizeof *ofn) {
        t_dialogError = CDERR_STRUCTSIZE;
        return FALSE;
    }
    if (!ofn->lpstrFile || ofn->nMaxFile == 0) {
        t_dialogError = CDERR_INITIALIZATION;
        return FALSE;
    }
    std::string chosen;
    INT_PTR ok = run_modal(
        Kind::fileDialog, ofn->hwndOwner,
        [&](Window &w) {
            w.className = "#32770";
            w.save = save;
            w.text = ofn->lpstrTitle ? ofn->lpstrTitle : save ? "Save As" : "Open";
            // The buffer's content is the name first offered. The length is bounded because the
            // buffer may hold no null within nMaxFile.
            w.body.assign(ofn->lpstrFile, strnlen(ofn->lpstrFile, ofn->nMaxFile));
            // The filter is a run of null-terminated strings closed by an empty one:
            // "Text\0*.txt\0\0" becomes "Text|*.txt".
            for (const char *f = ofn->lpstrFilter; f && *f; f += strlen(f) + 1)
                w.filter += (w.filter.empty() ? "" : "|") + std::string(f);
            w.type = ofn->Flags;
            w.defaultExt = ofn->lpstrDefExt ? ofn->lpstrDefExt : "";
            w.maxFile = ofn->nMaxFile;
        },
        &chosen);
    if (!ok)
        return FALSE;
    // check_file refused any name that does not fit nMaxFile with its null, so this copy stays
    // within the buffer.
    memcpy(ofn->lpstrFile, chosen.c_str(), chosen.size() + 1);
    size_t cut = chosen.find_last_of("\\/");
    // Both are zero-based positions in the full path: "C:\a\b.txt" gives file offset 5 and
    // extension 7, just past the dot. In "C:\a.b\plan" the last dot lies before the file name, so
    // the extension is 0.
    ofn->nFileOffset = static_cast<WORD>(cut == std::string::npos ? 0 : cut + 1);
    size_t dot = chosen.find_last_of('.');
    ofn->nFileExtension = static_cast<WORD>(dot == std::string::npos || dot < ofn->nFileOffset ? 0 : dot + 1);
    return TRUE;
}

} // namespace

// This point is what both GetCursorPos and GetMessagePos report, whichever message is being
// handled.
void set_cursor(POINT at)
{
    std::lock_guard<std::mutex> hold(uiLock());
    s_cursor = at;
}

// Hands out the stored object itself, so the caller holds uiLock() for as long as it uses the
// reference.
Answer &queued_answer(Kind kind)
{
    return kind == Kind::menu ? s_menuAnswer : kind == Kind::fileDialog ? s_fileAnswer : s_boxAnswer;
}

// An empty string means the answer was taken, or that the user declined to replace a file;
// otherwise it is the reason for refusal, and the window stays open. The caller must not hold
// uiLock(). A file name has to be answered on the dialog's own thread.
std::string answer_window(HWND hwnd, const Answer &answer)
{
    Kind kind;
    std::vector<int> valid;
    {
        std::lock_guard<std::mutex> hold(uiLock());
        Window *w = find_window(hwnd);
        if (!w || w->ended)
            return "no such window";
        kind = w->kind;
        if (kind == Kind::messageBox) {
            valid = buttons_of(w->type);
            // An answer without a button presses the first: MB_YESNOCANCEL gives IDYES.
            INT_PTR button = answer.value ? answer.value : valid.front();
            if (std::find(valid.begin(), valid.end(), button) == valid.end())
                return "the box has no such button";
            w->result = button;
            w->ended = true;
            return "";
        }
        if (kind == Kind::menu) {
            // 0 dismisses the menu without a choice, so it is valid for every menu.
            bool known = answer.value == 0, grayed = false;
            for (const MenuItem &m : w->menu)
                if (static_cast<INT_PTR>(m.command) == answer.value) {
                    known = true;
                    // The scan goes on past the first match: if several items share a command, one
                    // disabled item among them is enough to refuse it.
                    grayed = grayed || (m.flags & (MF_GRAYED | MF_DISABLED));
                }
            if (!known)
                return "the menu has no such command";
            if (grayed)
                return "the menu item is disabled";
            w->result = answer.value;
            w->ended = true;
            return "";
        }
        if (kind != Kind::fileDialog)
            return "the window takes no answer";
        if (!answer.ok) {
            w->result = 0;
            w->ended = true;
            return "";
        }
    }
    // A copy, since check_file may append the default extension. The lock was released above
    // because check_file takes it.
    std::string name = answer.file;
    bool declined = false;
    std::string refused = check_file(hwnd, name, declined);
    // After a declined replacement the dialog stays open for another name, though the string
    // returned is empty.
    if (!refused.empty() || declined)
        return refused;
    std::lock_guard<std::mutex> hold(uiLock());
    // Looked up afresh, as the window may have gone while the checks ran unlocked.
    Window *w = find_window(hwnd);
    if (!w)
        return "no such window";
    // run_modal passes the body on as the chosen name, so it is set under the same lock as
    // `ended`.
    w->body = name;
    w->result = 1;
    w->ended = true;
    return "";
}

} // namespace qvwin::ui

using namespace qvwin::ui;

BOOL GetCursorPos(LPPOINT point)
{
    if (!point)
        return FALSE;
    std::lock_guard<std::mutex> hold(uiLock());
    *point = s_cursor;
    return TRUE;
}

DWORD GetMessagePos()
{
    std::lock_guard<std::mutex> hold(uiLock());
    // y goes in the high word and x in the low: x 10, y 20 gives 0x0014000A. The masks keep a
    // negative x from spilling into y.
    return (static_cast<DWORD>(s_cursor.y & 0xFFFF) << 16) | static_cast<DWORD>(s_cursor.x & 0xFFFF);
}

int MessageBoxA(HWND owner, LPCSTR text, LPCSTR caption, UINT type)
{
    return static_cast<int>(run_modal(
        Kind::messageBox, owner,
        [&](Window &w) {
            w.className = "#32770";
            w.text = caption ? caption : "Error";
            w.body = text ? text : "";
            // Kept because answer_window derives the valid buttons from it.
            w.type = type;
        },
        nullptr));
}

HMENU CreatePopupMenu()
{
    std::lock_guard<std::mutex> hold(uiLock());
    auto menu = reinterpret_cast<HMENU>(s_nextMenu += 4);
    // The lookup itself creates the empty item list, which makes the handle known.
    menus()[menu];
    return menu;
}

BOOL AppendMenuA(HMENU menu, UINT flags, UINT_PTR id, LPCSTR text)
{
    std::lock_guard<std::mutex> hold(uiLock());
    auto it = menus().find(menu);
    if (it == menus().end()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (flags & MF_SEPARATOR)
        return TRUE;
    // An owner-drawn item's "text" is the owner's item data.
    MenuItem item{id, (flags & MF_OWNERDRAW) || !text ? "" : text};
    item.flags = flags & (MF_CHECKED | MF_GRAYED | MF_DISABLED | MF_OWNERDRAW);
    if (flags & MF_OWNERDRAW) {
        item.data = reinterpret_cast<ULONG_PTR>(text);
        // Makes TrackPopupMenu ask the owner to measure and draw the item.
        item.callback = true;
    }
    it->second.push_back(item);
    return TRUE;
}

namespace
{

// The item of a menu by command or position; caller holds uiLock().
MenuItem *menu_item(HMENU menu, UINT item, BOOL byPosition)
{
    // The result points into the menu's vector: it holds only under the lock and until an item is
    // inserted.
    auto it = menus().find(menu);
    if (it == menus().end())
        return nullptr;
    if (byPosition)
        return item < it->second.size() ? &it->second[item] : nullptr;
    for (MenuItem &m : it->second)
        if (m.command == item)
            return &m;
    return nullptr;
}

// Fields not named in fMask keep their values, so the same code serves changes and new items.
void apply_info(MenuItem &m, const MENUITEMINFOA &info)
{
    if (info.fMask & MIIM_ID)
        m.command = info.wID;
    if ((info.fMask & MIIM_STRING) && info.dwTypeData)
        m.text = info.dwTypeData;
    if (info.fMask & MIIM_DATA)
        m.data = info.dwItemData;
    // The three state bits are replaced as a group, so a state of 0 unchecks and enables the item;
    // MF_OWNERDRAW survives. MFS_DISABLED covers both MF_GRAYED and MF_DISABLED.
    if (info.fMask & MIIM_STATE)
        m.flags = (m.flags & ~static_cast<UINT>(MF_CHECKED | MF_GRAYED | MF_DISABLED)) |
                  (info.fState & (MFS_CHECKED | MFS_DISABLED));
    if (info.fMask & MIIM_BITMAP)
        m.callback = info.hbmpItem == HBMMENU_CALLBACK;
}

} // namespace

BOOL SetMenuItemInfoA(HMENU menu, UINT item, BOOL byPosition, const MENUITEMINFOA *info)
{
    std::lock_guard<std::mutex> hold(uiLock());
    MenuItem *m = menu_item(menu, item, byPosition);
    if (!m || !info || info->cbSize != sizeof *info) {
        // An unknown menu or item is reported ahead of a wrong cbSize, and a null `info` ahead of
        // both.
        SetLastError(!info || (m && info->cbSize != sizeof *info) ? ERROR_INVALID_PARAMETER
                                                                  : ERROR_INVALID_MENU_HANDLE);
        return FALSE;
    }
    apply_info(*m, *info);
    return TRUE;
}

BOOL InsertMenuItemA(HMENU menu, UINT item, BOOL byPosition, const MENUITEMINFOA *info)
{
    std::lock_guard<std::mutex> hold(uiLock());
    auto it = menus().find(menu);
    if (it == menus().end() || !info || info->cbSize != sizeof *info) {
        SetLastError(it == menus().end() ? ERROR_INVALID_MENU_HANDLE : ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    MenuItem m{0, ""};
    apply_info(m, *info);
    // The end is the default place. A position past the end, such as -1 read as unsigned, is cut
    // to it, and an unknown command leaves it unchanged.
    size_t at = it->second.size();
    if (byPosition)
        at = std::min<size_t>(item, at);
    else
        for (size_t i = 0; i < it->second.size(); ++i)
            if (it->second[i].command == item)
                at = i;
    it->second.insert(it->second.begin() + static_cast<std::ptrdiff_t>(at), m);
    return TRUE;
}

DWORD CheckMenuItem(HMENU menu, UINT item, UINT check)
{
    std::lock_guard<std::mutex> hold(uiLock());
    MenuItem *m = menu_item(menu, item, (check & MF_BYPOSITION) != 0);
    // -1 tells a missing item from one that was unchecked, for which the result is 0.
    if (!m)
        return static_cast<DWORD>(-1);
    DWORD was = m->flags & MF_CHECKED;
    m->flags = (m->flags & ~static_cast<UINT>(MF_CHECKED)) | (check & MF_CHECKED);
    return was;
}

BOOL DestroyMenu(HMENU menu)
{
    std::lock_guard<std::mutex> hold(uiLock());
    if (menus().erase(menu) == 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}

BOOL TrackPopupMenu(HMENU menu, UINT flags, int x, int y, int, HWND owner, const RECT *)
{
    std::vector<MenuItem> items;
    {
        std::lock_guard<std::mutex> hold(uiLock());
        auto it = menus().find(menu);
        if (it == menus().end() || !owner || !find_window(owner)) {
            SetLastError(it == menus().end() ? ERROR_INVALID_HANDLE : ERROR_INVALID_WINDOW_HANDLE);
            return FALSE;
        }
        // Shown from a copy: the owner's handlers below may change or destroy the menu without
        // disturbing this loop.
        items = it->second;
    }
    // Items whose pictures the owner draws: measured, then drawn on a
    // recording context, each time the menu is shown.
    for (size_t i = 0; i < items.size(); ++i) {
        MenuItem &m = items[i];
        if (!m.callback)
            continue;
        MEASUREITEMSTRUCT measure{ODT_MENU, 0, static_cast<UINT>(m.command), 0, 0, m.data};
        // Sent without uiLock(), since the handler may call menu functions that take it. The sizes
        // start at 0, so an owner that ignores the message gets an empty rectangle to draw in.
        SendMessageA(owner, WM_MEASUREITEM, 0, reinterpret_cast<LPARAM>(&measure));
        HDC dc = qvwin::gdi::recording_dc();
        // Rows are 22 pixels apart: for y = 100 the third item has its top at 144 and its picture
        // at 147.
        LONG top = y + static_cast<LONG>(i) * 22;
        DRAWITEMSTRUCT draw{ODT_MENU,
                            0,
                            static_cast<UINT>(m.command),
                            ODA_DRAWENTIRE,
                            0,
                            reinterpret_cast<HWND>(menu),
                            dc,
                            RECT{x + 2, top + 3, x + 2 + static_cast<LONG>(measure.itemWidth),
                                 top + 3 + static_cast<LONG>(measure.itemHeight)},
                            m.data};
        SendMessageA(owner, WM_DRAWITEM, 0, reinterpret_cast<LPARAM>(&draw));
        // Stored in the copy, which reaches the window through `fill` below.
        m.drawn = qvwin::gdi::take_record(dc);
    }
    INT_PTR command = run_modal(
        Kind::menu, owner,
        [&](Window &w) {
            w.className = "#32768";
            w.menu = items;
            w.rect = RECT{x, y, x, y};
        },
        nullptr);
    // The command, or 0 if none was chosen, is the result itself, and no WM_COMMAND is posted.
    if (flags & TPM_RETURNCMD)
        return static_cast<BOOL>(command);
    // Posted, not sent: the owner handles it when it next takes messages, after this call has
    // returned.
    if (command && !(flags & TPM_NONOTIFY))
        PostMessageA(owner, WM_COMMAND, MAKEWPARAM(command, 0), 0);
    return TRUE;
}

BOOL GetOpenFileNameA(LPOPENFILENAMEA ofn)
{
    return file_dialog(ofn, false);
}

BOOL GetSaveFileNameA(LPOPENFILENAMEA ofn)
{
    return file_dialog(ofn, true);
}

DWORD CommDlgExtendedError()
{
    return t_dialogError;
}
