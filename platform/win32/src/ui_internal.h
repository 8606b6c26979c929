// The window manager's state, shared by the windows, the tree view, the
// modal boxes and the test driver.
//
// Lock order: uiLock() guards every Window and TreeItem field and the
// window table; a thread queue's own lock is taken after it or alone. No
// lock is held while a dialog procedure runs: the procedure may call back
// into any of these functions.
#pragma once

#include "qvwin/commctrl.h"
#include "qvwin/winuser.h"

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace qvwin::ui
{

enum class Kind { dialog, staticText, edit, button, checkBox, tree, messageBox, menu, fileDialog, window };

struct TreeItem {
    HTREEITEM handle = nullptr;
    TreeItem *parent = nullptr;
    std::vector<TreeItem *> children;
    std::string text;
    UINT state = 0;
    LPARAM data = 0;
};

struct MenuItem {
    UINT_PTR command;
    std::string text;
    UINT flags = 0;                   // MF_CHECKED, MF_GRAYED, MF_OWNERDRAW
    ULONG_PTR data = 0;               // the owner's item data
    bool callback = false;            // its picture is drawn by the owner
    std::vector<std::string> drawn{}; // what the owner drew for it, as the menu showed
};

struct Window {
    HWND hwnd = nullptr;
    Kind kind = Kind::dialog;
    HWND parent = nullptr; // a control's dialog, a dialog's or box's owner
    int id = 0;
    std::string className;
    std::string text; // caption of a dialog or box, text of a control
    DWORD style = 0;
    bool enabled = true;
    bool visible = true;
    RECT rect{}; // screen pixels
    DWORD thread = 0;
    std::vector<HWND> children;

    // Windows of a registered class.
    WNDPROC wndProc = nullptr;
    LONG_PTR userData = 0;
    int show = 1;                        // SW_SHOWNORMAL, SW_SHOWMINIMIZED, SW_SHOWMAXIMIZED
    HICON icons[2] = {nullptr, nullptr}; // WM_SETICON's small and big
    std::vector<std::string> drawn;      // the last picture painted on it

    // Dialogs.
    DLGPROC proc = nullptr;
    LONG_PTR msgResult = 0;
    LONG_PTR user = 0;
    bool modal = false;
    bool ended = false;
    bool ready = true; // false while its WM_INITDIALOG runs: nobody sees it yet
    INT_PTR result = 0;

    // Buttons and edits.
    UINT check = BST_UNCHECKED;
    size_t limit = 30000;
    DWORD selStart = 0, selEnd = 0; // an edit's selection

    // Tree views: items by handle; roots in order.
    std::map<HTREEITEM, std::unique_ptr<TreeItem>> items;
    std::vector<TreeItem *> roots;
    HTREEITEM selected = nullptr;

    // Message boxes, menus and file dialogs: what they show.
    std::string body;   // a box's text, a file dialog's initial name
    UINT type = 0;      // a box's MB_ flags, a file dialog's OFN_ flags
    bool save = false;  // a save dialog
    std::string filter; // a file dialog's filter pairs, "|" between texts
    std::vector<MenuItem> menu;
    std::string defaultExt; // a file dialog's
    size_t maxFile = 0;     // a file dialog's buffer, in characters
};

std::mutex &uiLock();
// The window of a handle, or null; caller holds uiLock().
Window *find_window(HWND hwnd);
// Every window in the order made; caller holds uiLock().
std::vector<Window *> all_windows();
// Makes a window owned by the calling thread (and starts the test driver of
// the process with the first one); caller holds uiLock().
Window &new_window(Kind kind, HWND parent);
// Disables a modal window's owner as the modal window appears: whether it
// was disabled before (to be left so at the end). Caller holds uiLock().
bool disable_owner(HWND owner);
// Forgets a window and its children; caller holds uiLock().
void forget_window(HWND hwnd);

// Runs the next item of the calling thread's queue: sent work at once, a
// posted message into `out` (true). Waits while the queue is empty.
bool pump_one(MSG &out, HWND filter, UINT filterMin, UINT filterMax, bool wait);
// Runs the calling thread's queue until done() holds (a modal loop). A
// WM_QUIT taken on the way is posted again for the outer loop; true then.
bool modal_loop(const std::function<bool()> &done);
// Runs work on the thread that owns `hwnd` while it waits for messages, and
// returns once the work ended or the thread waits again (in a modal loop the
// work opened). False when the window's thread has no queue.
bool send_to_owner(DWORD thread, std::function<void()> work);

// The calling thread's queue (made now if need be): its thread id.
DWORD own_thread_queue();
// Posts to a thread's queue; FALSE with ERROR_INVALID_THREAD_ID without one.
BOOL post_to_thread(DWORD thread, HWND window, UINT message, WPARAM wParam, LPARAM lParam);

// Calls a dialog's procedure (no lock held) and answers its result: the
// DWLP_MSGRESULT for WM_NOTIFY, else what it returned.
LRESULT call_dialog(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);
// A control's own handling of a message; caller holds no lock.
LRESULT control_message(HWND control, UINT message, WPARAM wParam, LPARAM lParam);
// The tree view's messages but the selection; caller holds uiLock().
LRESULT tree_message(Window &tree, UINT message, WPARAM wParam, LPARAM lParam);
// Moves the tree's selection after asking its dialog (TVN_SELCHANGING):
// TRUE when it moved. Caller holds no lock.
BOOL select_tree_item(HWND tree, HTREEITEM item, UINT action);
// The pixel rectangle of an item's check box, for the client's clicks, and
// whether it is shown (its ancestors are all there; the tree has check boxes).
bool tree_item_box(const Window &tree, HTREEITEM item, POINT &centre, bool box);

// The pointer of the test client, in screen pixels.
void set_cursor(POINT at);

// Answers a client may queue before the box, menu or file dialog they are
// for appears: at most one of each kind. Caller holds uiLock().
struct Answer {
    bool given = false;
    bool ok = false;   // a file dialog's: a name (else cancelled)
    std::string file;  // a file dialog's name
    INT_PTR value = 0; // a box's button, a menu's command
};
Answer &queued_answer(Kind kind);
// Applies an answer to an open box, menu or file dialog (on its thread, no
// lock held): an empty string when it was taken, else why not.
std::string answer_window(HWND hwnd, const Answer &answer);

// The test driver: starts listening on run/ui.<pid>.sock of the machine.
void start_driver();

// A window of a registered class: its procedure called on the window's
// thread (at once from that thread). Caller holds no lock.
LRESULT call_window(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
// The process's keyboard focus; caller holds uiLock().
HWND &focus_window();
// What the desktop shows of the process beside its windows (the tray, the
// beeps, the record of icon changes): lines of the driver's listing.
// Caller holds no lock.
std::string shell_listing();
// The driver's shell requests ("tray ...", "desktop ..."): an empty string
// when taken, else why not.
std::string shell_request(const std::vector<std::string> &fields);

} // namespace qvwin::ui
