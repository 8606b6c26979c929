// The test driver: run/ui.<pid>.sock of the machine, on which a client
// sees the process's windows and acts as a user would.
//
// A request is one line of tab-separated fields ("\\", "\t" and "\n" within
// a field written as \\, \t and \n); the answer is "ok" or "error<TAB>why",
// then lines of data, then an empty line. Requests:
//   list                            every window, control and tree item
//   click <dialog> <id>             a button or check box
//   type <dialog> <id> <text>       an edit field's whole text
//   check <dialog> <id> <item>      the check box of a tree item
//   rclick <dialog> <id> <item>     a right click on a tree item
//   select <dialog> <id> <item>     a click on a tree item's label
//   close <dialog>                  the dialog's close box
//   answer box [<button>]           the open (else the next) message box
//   answer menu <command>           ... pop-up menu (0: dismissed)
//   answer file [<name>]            ... file dialog (no name: cancelled)
//   minimize <dialog>, restore <dialog>   the title bar's buttons
//   key <dialog> enter|escape       the Enter key (the default button) or Esc
//   tray <window> <id> <mouse>      a mouse message on a notification icon
//   tray restart                    the notification area made anew, empty
// The listing also gives the windows of registered classes, the focus, the
// edits' selections, the notification icons, the beeps and a log of icon
// changes and balloons. A password edit's text is listed as its length in
// '*' only; an edit for digits refuses typed text that is not all digits.
// <dialog> is a window's handle or its caption. A request that names no
// such window, control or item, or one a user could not reach (disabled),
// is refused and changes nothing. Actions run on the window's thread; the
// answer comes when the action ended or the thread waits again (in a box or
// dialog the action opened).
#include "gdi_internal.h"
#include "ui_internal.h"

#include "qv/machine.h"
#include "qvwin/processthreadsapi.h"
#include "qvwin/ui_protocol.h"

#include <chrono>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace qvwin::ui
{

namespace
{

using ui_protocol::escape;
using ui_protocol::fields_of;

std::string number(const void *handle)
{
    return std::to_string(reinterpret_cast<uintptr_t>(handle));
}

bool parse_number(const std::string &text, uintptr_t &out)
{
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    out = static_cast<uintptr_t>(strtoull(text.c_str(), nullptr, 10));
    return true;
}

const char *kind_name(Kind kind)
{
    switch (kind) {
    case Kind::messageBox:
        return "box";
    case Kind::menu:
        return "menu";
    case Kind::fileDialog:
        return "file";
    case Kind::window:
        return "window";
    default:
        return "dialog";
    }
}

void list_items(const Window &tree, const std::vector<TreeItem *> &items, std::string &out)
{
    for (const TreeItem *i : items) {
        out += "item\t" + number(tree.hwnd) + "\t" + number(i->handle) + "\t" +
               number(i->parent ? i->parent->handle : nullptr) + "\t" +
               std::to_string((i->state & TVIS_STATEIMAGEMASK) >> 12) + "\t" +
               ((i->state & TVIS_BOLD) ? "1" : "0") + "\t" + ((i->state & TVIS_SELECTED) ? "1" : "0") + "\t" +
               escape(i->text) + "\n";
        list_items(tree, i->children, out);
    }
}

// Caller holds uiLock().
std::string listing()
{
    std::string out;
    for (Window *w : all_windows()) {
        bool top = w->kind == Kind::dialog || w->kind == Kind::messageBox || w->kind == Kind::menu ||
                   w->kind == Kind::fileDialog || w->kind == Kind::window;
        if (!top || w->ended || !w->ready)
            continue;
        out += "window\t" + number(w->hwnd) + "\t" + number(w->parent) + "\t" + kind_name(w->kind) + "\t" +
               (w->enabled ? "1" : "0") + "\t" + escape(w->text);
        if (w->kind == Kind::dialog)
            out += "\t" + std::to_string(w->id) + "\t" + std::to_string(w->show) + "\t" +
                   escape(gdi::icon_name(w->icons[1])) + "\t" + escape(gdi::icon_name(w->icons[0]));
        else if (w->kind == Kind::window)
            out += "\t" + escape(w->className) + "\t" + (w->visible ? "1" : "0");
        else if (w->kind == Kind::messageBox)
            out += "\t" + std::to_string(w->type) + "\t" + escape(w->body);
        else if (w->kind == Kind::fileDialog)
            out += std::string("\t") + (w->save ? "save" : "open") + "\t" + std::to_string(w->type) + "\t" +
                   escape(w->body) + "\t" + escape(w->filter) + "\t" + escape(w->defaultExt);
        out += "\n";
        for (const std::string &d : w->drawn)
            out += "draw\t" + number(w->hwnd) + "\t" + escape(d) + "\n";
        for (const MenuItem &m : w->menu) {
            out += "menuitem\t" + number(w->hwnd) + "\t" + std::to_string(m.command) + "\t" + escape(m.text) +
                   "\t" + std::to_string(m.flags) + "\n";
            for (const std::string &d : m.drawn)
                out += "menudraw\t" + number(w->hwnd) + "\t" + std::to_string(m.command) + "\t" + escape(d) +
                       "\n";
        }
        for (HWND h : w->children) {
            Window *c = find_window(h);
            if (!c)
                continue;
            bool password = c->kind == Kind::edit && (c->style & ES_PASSWORD);
            out += "control\t" + number(c->hwnd) + "\t" + number(w->hwnd) + "\t" + std::to_string(c->id) +
                   "\t" + escape(c->className) + "\t" + (c->enabled ? "1" : "0") + "\t" +
                   (c->check == BST_CHECKED ? "1" : "0") + "\t" +
                   escape(password ? std::string(c->text.size(), '*') : c->text) + "\n";
            if (c->kind == Kind::edit && c->selEnd > c->selStart)
                out += "selection\t" + number(c->hwnd) + "\t" + std::to_string(c->selStart) + "\t" +
                       std::to_string(c->selEnd) + "\n";
            if (c->kind == Kind::tree)
                list_items(*c, c->roots, out);
        }
    }
    if (find_window(focus_window()))
        out += "focus\t" + number(focus_window()) + "\n";
    return out;
}

// The dialog a request names (by handle or caption); caller holds uiLock().
Window *dialog_named(const std::string &name)
{
    uintptr_t handle = 0;
    if (parse_number(name, handle)) {
        Window *w = find_window(reinterpret_cast<HWND>(handle));
        return w && w->kind == Kind::dialog && !w->ended && w->ready ? w : nullptr;
    }
    std::vector<Window *> all = all_windows();
    for (auto it = all.rbegin(); it != all.rend(); ++it)
        if ((*it)->kind == Kind::dialog && !(*it)->ended && (*it)->ready && (*it)->text == name)
            return *it;
    return nullptr;
}

// What an action reports from the window's thread.
struct Outcome {
    std::mutex lock;
    std::string error;
};

struct Target {
    HWND dialog = nullptr;
    HWND control = nullptr;
    HTREEITEM item = nullptr;
    int id = 0;
    DWORD thread = 0;
    POINT at{0, 0};
};

// Finds and checks what an action names; caller holds uiLock(). An empty
// string when a user could reach it.
std::string reach(const std::vector<std::string> &f, size_t need, Kind kind, bool item, Target &t)
{
    if (f.size() < need)
        return "too few fields";
    Window *d = dialog_named(f[1]);
    if (!d)
        return "no such window";
    t.dialog = d->hwnd;
    t.thread = d->thread;
    if (f[0] == "close" || f[0] == "minimize" || f[0] == "restore")
        return d->enabled ? "" : "the window is disabled";
    uintptr_t id = 0;
    Window *c = nullptr;
    if (parse_number(f[2], id))
        for (HWND h : d->children)
            if (Window *w = find_window(h); w && w->id == static_cast<int>(id))
                c = w;
    if (!c)
        return "no such control";
    bool right = c->kind == kind || (kind == Kind::button && c->kind == Kind::checkBox);
    if (!right)
        return kind == Kind::button ? "the control is not a button"
               : kind == Kind::edit ? "the control is not an edit field"
                                    : "the control is not a tree view";
    if (!d->enabled)
        return "the window is disabled";
    if (!c->enabled)
        return "the control is disabled";
    t.control = c->hwnd;
    t.id = c->id;
    t.at = POINT{(c->rect.left + c->rect.right) / 2, (c->rect.top + c->rect.bottom) / 2};
    if (!item)
        return "";
    uintptr_t handle = 0;
    if (!parse_number(f[3], handle) || !c->items.count(reinterpret_cast<HTREEITEM>(handle)))
        return "no such item";
    t.item = reinterpret_cast<HTREEITEM>(handle);
    if (!tree_item_box(*c, t.item, t.at, f[0] == "check"))
        return "the item has no check box";
    return "";
}

std::string act(const std::vector<std::string> &f)
{
    const std::string &verb = f[0];
    Target t;
    std::string refused;
    {
        std::lock_guard<std::mutex> hold(uiLock());
        if (verb == "click")
            refused = reach(f, 3, Kind::button, false, t);
        else if (verb == "type") {
            refused = reach(f, 4, Kind::edit, false, t);
            Window *c = refused.empty() ? find_window(t.control) : nullptr;
            if (c && (c->style & ES_NUMBER) && f[3].find_first_not_of("0123456789") != std::string::npos)
                refused = "the edit takes digits only";
        } else if (verb == "key") {
            // The key goes to the dialog's default button or its Cancel button.
            std::vector<std::string> as = f;
            if (f.size() == 3 && (f[2] == "enter" || f[2] == "escape")) {
                as = {"click", f[1], f[2] == "enter" ? "1" : "2"};
                refused = reach(as, 3, Kind::button, false, t);
            } else {
                refused = f.size() < 3 ? "too few fields" : "no such key";
            }
        } else if (verb == "check" || verb == "rclick" || verb == "select")
            refused = reach(f, 4, Kind::tree, true, t);
        else
            refused = reach(f, 2, Kind::dialog, false, t);
    }
    if (!refused.empty())
        return refused;
    std::string text = f.size() > 3 ? f[3] : "";
    send_to_owner(t.thread, [t, verb, text] {
        set_cursor(t.at);
        if (verb == "close") {
            call_dialog(t.dialog, WM_CLOSE, 0, 0);
        } else if (verb == "minimize" || verb == "restore") {
            ShowWindow(t.dialog, verb == "minimize" ? SW_MINIMIZE : SW_RESTORE);
            call_dialog(t.dialog, WM_PAINT, 0, 0);
        } else if (verb == "click" || verb == "key") {
            {
                std::lock_guard<std::mutex> hold(uiLock());
                Window *c = find_window(t.control);
                if (!c)
                    return;
                if (c->kind == Kind::checkBox)
                    c->check = c->check == BST_CHECKED ? BST_UNCHECKED : BST_CHECKED;
            }
            call_dialog(t.dialog, WM_COMMAND, MAKEWPARAM(t.id, BN_CLICKED),
                        reinterpret_cast<LPARAM>(t.control));
        } else if (verb == "type") {
            SendMessageA(t.control, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text.c_str()));
            call_dialog(t.dialog, WM_COMMAND, MAKEWPARAM(t.id, EN_CHANGE),
                        reinterpret_cast<LPARAM>(t.control));
        } else {
            NMHDR header{t.control, static_cast<UINT_PTR>(t.id), verb == "rclick" ? NM_RCLICK : NM_CLICK};
            LRESULT kept = call_dialog(t.dialog, WM_NOTIFY, header.idFrom, reinterpret_cast<LPARAM>(&header));
            if (kept)
                return;
            if (verb == "select") {
                select_tree_item(t.control, t.item, TVC_BYMOUSE);
            } else if (verb == "check") {
                // The tree's own handling of a click on a box: it turns.
                std::lock_guard<std::mutex> hold(uiLock());
                Window *tree = find_window(t.control);
                auto it = tree ? tree->items.find(t.item) : decltype(tree->items.end()){};
                if (tree && it != tree->items.end()) {
                    UINT image = (it->second->state & TVIS_STATEIMAGEMASK) >> 12;
                    it->second->state = (it->second->state & ~static_cast<UINT>(TVIS_STATEIMAGEMASK)) |
                                        INDEXTOSTATEIMAGEMASK(image == 2 ? 1 : 2);
                }
            }
        }
    });
    return "";
}

std::string answer(const std::vector<std::string> &f)
{
    if (f.size() < 2)
        return "too few fields";
    Kind kind;
    if (f[1] == "box")
        kind = Kind::messageBox;
    else if (f[1] == "menu")
        kind = Kind::menu;
    else if (f[1] == "file")
        kind = Kind::fileDialog;
    else
        return "no such kind of answer";
    Answer a;
    a.given = true;
    uintptr_t value = 0;
    if (kind == Kind::fileDialog) {
        a.ok = f.size() > 2;
        a.file = a.ok ? f[2] : "";
    } else if (f.size() > 2) {
        if (!parse_number(f[2], value))
            return "not a number";
        a.value = static_cast<INT_PTR>(value);
    } else if (kind == Kind::menu) {
        return "too few fields";
    }
    HWND open = nullptr;
    DWORD thread = 0;
    {
        std::lock_guard<std::mutex> hold(uiLock());
        for (Window *w : all_windows())
            if (w->kind == kind && !w->ended) {
                open = w->hwnd;
                thread = w->thread;
            }
        if (!open) {
            Answer &queued = queued_answer(kind);
            if (queued.given)
                return std::string("an answer is already queued for the next ") +
                       (kind == Kind::messageBox ? "message box"
                        : kind == Kind::menu     ? "menu"
                                                 : "file dialog");
            queued = a;
            return "";
        }
    }
    auto outcome = std::make_shared<Outcome>();
    send_to_owner(thread, [open, a, outcome] {
        std::string why = answer_window(open, a);
        std::lock_guard<std::mutex> hold(outcome->lock);
        outcome->error = why;
    });
    std::lock_guard<std::mutex> hold(outcome->lock);
    return outcome->error;
}

std::string reply(const std::string &line)
{
    std::vector<std::string> f = fields_of(line);
    if (f[0] == "list") {
        std::string windows;
        {
            std::lock_guard<std::mutex> hold(uiLock());
            windows = listing();
        }
        return "ok\n" + windows + shell_listing() + "\n";
    }
    std::string refused;
    if (f[0] == "answer")
        refused = answer(f);
    else if (f[0] == "click" || f[0] == "type" || f[0] == "check" || f[0] == "rclick" || f[0] == "select" ||
             f[0] == "close" || f[0] == "key" || f[0] == "minimize" || f[0] == "restore")
        refused = act(f);
    else if (f[0] == "tray")
        refused = shell_request(f);
    else
        refused = "no such request";
    return refused.empty() ? "ok\n\n" : "error\t" + escape(refused) + "\n\n";
}

bool write_all(int fd, const std::string &text)
{
    for (size_t done = 0; done < text.size();) {
        ssize_t n = send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

void serve(int fd)
{
    std::string pending;
    char buffer[4096];
    for (;;) {
        ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            break;
        pending.append(buffer, static_cast<size_t>(n));
        size_t end;
        bool ok = true;
        while (ok && (end = pending.find('\n')) != std::string::npos) {
            std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            ok = write_all(fd, reply(line));
        }
        if (!ok)
            break;
    }
    close(fd);
}

std::string *s_socketPath;

void remove_socket()
{
    if (s_socketPath)
        unlink(s_socketPath->c_str());
}

} // namespace

void start_driver()
{
    static std::once_flag once;
    std::call_once(once, [] {
        std::string machine = qv::machine_dir();
        std::string path = machine.empty() ? "" : ui_protocol::socket_path(machine, getpid());
        sockaddr_un address{};
        if (path.empty() || path.size() >= sizeof address.sun_path)
            return;
        mkdir(qv::machine_path("run").c_str(), 0755);
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return;
        address.sun_family = AF_UNIX;
        memcpy(address.sun_path, path.c_str(), path.size() + 1);
        unlink(path.c_str());
        // Only the process's own user may drive its windows: the socket is
        // closed to others before it listens.
        if (bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
            chmod(path.c_str(), 0600) != 0 || listen(fd, 8) != 0) {
            close(fd);
            return;
        }
        s_socketPath = new std::string(path);
        atexit(remove_socket);
        std::thread([fd] {
            for (;;) {
                int client = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
                if (client < 0) {
                    // Out of descriptors: a client is refused, not spun on.
                    if (errno != EINTR && errno != ECONNABORTED)
                        std::this_thread::sleep_for(std::chrono::milliseconds(50));
                    continue;
                }
                std::thread(serve, client).detach();
            }
        }).detach();
    });
}

} // namespace qvwin::ui
