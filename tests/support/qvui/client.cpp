// The client's half of the driver's line protocol (see the driver for the
// requests): tab-separated fields with \\, \t and \n escaped; an answer is
// "ok" or "error<TAB>why", data lines, an empty line.
#include "qvui/client.h"

#include "qvwin/ui_protocol.h"

#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace qvui
{

namespace
{

// Talks to the driver inside a running process over a Unix socket and turns its listings into
// windows that tests can search. Every exchange goes through request(), which returns an empty
// string on success and otherwise the reason. list() hands the data lines to parse_listing,
// wait_for() repeats list() until a condition holds, and the verbs on tree items list first to
// turn a path of texts into a handle. Requests on one client must follow one another, since
// answers carry no mark of the request they belong to and share the buffer pending_.
const char kNoAnswer[] = "the process does not answer";

using qvwin::ui_protocol::escape;
using qvwin::ui_protocol::fields_of;

// A missing field or one that is not a number reads as 0, so callers cannot tell it from a real 0.
uintptr_t number(const std::vector<std::string> &f, size_t i)
{
    return i < f.size() ? static_cast<uintptr_t>(strtoull(f[i].c_str(), nullptr, 10)) : 0;
}

// A missing field reads as empty, which lets a line leave out its trailing fields.
std::string text(const std::vector<std::string> &f, size_t i)
{
    return i < f.size() ? f[i] : std::string();
}

} // namespace

// The pointer leads into this window's own vector and is good only while the window lives and its
// controls do not change.
const Control *Window::control(int id) const
{
    for (const Control &c : controls)
        if (c.id == id)
            return &c;
    return nullptr;
}

// Direct children only, in listing order; parent 0 gives the top-level items. Items of all the
// window's trees are searched together.
std::vector<const Item *> Window::children(uintptr_t parent) const
{
    std::vector<const Item *> out;
    for (const Item &i : items)
        if (i.parent == parent)
            out.push_back(&i);
    return out;
}

// Walks down from the top level, one text per step. Among siblings with the same text the first is
// taken, with no return to a later one if the next step fails. An empty path gives nullptr.
const Item *Window::item(const std::vector<std::string> &path) const
{
    uintptr_t parent = 0;
    const Item *found = nullptr;
    for (const std::string &step : path) {
        found = nullptr;
        for (const Item *i : children(parent))
            if (i->text == step) {
                found = i;
                break;
            }
        if (!found)
            return nullptr;
        parent = found->handle;
    }
    return found;
}

namespace
{

// Keeps overwriting `found`, so of several matches the one listed last wins.
const Window *last_where(const std::vector<Window> &windows, const std::function<bool(const Window &)> &pick)
{
    const Window *found = nullptr;
    for (const Window &w : windows)
        if (pick(w))
            found = &w;
    return found;
}

} // namespace

// The result points into this snapshot, so keep the snapshot in a variable for as long as the
// window is used.
const Window *Snapshot::named(const std::string &caption) const
{
    return last_where(windows, [&](const Window &w) { return w.text == caption; });
}

const Window *Snapshot::of_kind(const std::string &kind) const
{
    return last_where(windows, [&](const Window &w) { return w.kind == kind; });
}

Snapshot parse_listing(const std::string &listing)
{
    Snapshot s;
    size_t from = 0;
    while (from < listing.size()) {
        size_t end = listing.find('\n', from);
        // A last line without a newline is still read.
        if (end == std::string::npos)
            end = listing.size();
        std::vector<std::string> f = fields_of(listing.substr(from, end - from));
        from = end + 1;
        if (f[0] == "window") {
            Window w;
            w.hwnd = number(f, 1);
            w.owner = number(f, 2);
            w.kind = text(f, 3);
            w.enabled = text(f, 4) == "1";
            w.text = text(f, 5);
            // The fields from 6 on depend on the kind. For a file dialog the save flag sits at 6,
            // which moves type and body one place on, to 7 and 8, compared with a box.
            if (w.kind == "dialog") {
                w.resource = static_cast<int>(number(f, 6));
            } else if (w.kind == "box") {
                w.type = static_cast<unsigned>(number(f, 6));
                w.body = text(f, 7);
            } else if (w.kind == "file") {
                w.save = text(f, 6) == "save";
                w.type = static_cast<unsigned>(number(f, 7));
                w.body = text(f, 8);
                w.filter = text(f, 9);
                w.defaultExt = text(f, 10);
            }
            s.windows.push_back(w);
        } else if (s.windows.empty()) {
            // Menu entries, controls and items belong to the window line before them, so those
            // that come before any window are dropped.
            continue;
        } else if (f[0] == "menuitem") {
            // The entry goes to the latest window by position; the number in field 1 is not looked
            // at.
            s.windows.back().menu.push_back(MenuEntry{number(f, 2), text(f, 3)});
        } else if (f[0] == "control") {
            s.windows.back().controls.push_back(Control{number(f, 1), static_cast<int>(number(f, 3)),
                                                        text(f, 4), text(f, 5) == "1", text(f, 6) == "1",
                                                        text(f, 7)});
        } else if (f[0] == "item") {
            s.windows.back().items.push_back(Item{number(f, 1), number(f, 2), number(f, 3),
                                                  static_cast<int>(number(f, 4)), text(f, 5) == "1",
                                                  text(f, 6) == "1", text(f, 7)});
        }
    }
    return s;
}

std::unique_ptr<Client> Client::connect(const std::string &machine, pid_t pid,
                                        std::chrono::milliseconds limit)
{
    std::string path = qvwin::ui_protocol::socket_path(machine, pid);
    sockaddr_un address{};
    // Refuses a path that would leave no room for the terminating zero, which the copy below
    // includes.
    if (path.size() >= sizeof address.sun_path)
        return nullptr;
    address.sun_family = AF_UNIX;
    memcpy(address.sun_path, path.c_str(), path.size() + 1);
    auto deadline = std::chrono::steady_clock::now() + limit;
    std::chrono::milliseconds pause(5);
    for (;;) {
        // Each attempt takes a new socket, because the state of one whose connect failed is
        // unspecified.
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // From here the client owns the descriptor and closes it in its destructor.
        if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0)
            return std::unique_ptr<Client>(new Client(fd));
        if (fd >= 0)
            ::close(fd);
        // Checked after the attempt, so even a limit of zero tries once.
        if (std::chrono::steady_clock::now() >= deadline)
            return nullptr;
        std::this_thread::sleep_for(pause);
        // The pauses run 5, 10, 20, 40, 80, 160 and then stay at 200 ms: quick for a process about
        // to listen, light on one that is slow.
        pause = std::min(pause * 2, std::chrono::milliseconds(200));
    }
}

Client::~Client()
{
    ::close(fd_);
}

std::string Client::request(const std::vector<std::string> &fields, std::string *data)
{
    std::string line;
    // Escaping keeps a tab or newline inside a value from ending its field or the request.
    for (size_t i = 0; i < fields.size(); ++i)
        line += (i ? "\t" : "") + escape(fields[i]);
    line += "\n";
    for (size_t done = 0; done < line.size();) {
        // send may take only part of the line, hence the loop. MSG_NOSIGNAL turns a closed peer
        // into an error return, where SIGPIPE would end the test program.
        ssize_t n = send(fd_, line.data() + done, line.size() - done, MSG_NOSIGNAL);
        if (n <= 0)
            return kNoAnswer;
        done += static_cast<size_t>(n);
    }
    // The answer ends with an empty line.
    size_t end;
    // Bytes left from an earlier read are searched first, and recv is called only while no
    // complete answer is buffered.
    while ((end = pending_.find("\n\n")) == std::string::npos) {
        char buffer[8192];
        ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
        if (n <= 0)
            return kNoAnswer;
        pending_.append(buffer, static_cast<size_t>(n));
    }
    // Keeps the first of the two newlines, so the status line always has an end to find. For
    // "ok\n\n" the end is 2, the answer is "ok\n" and the data is empty.
    std::string answer = pending_.substr(0, end + 1);
    pending_.erase(0, end + 2);
    size_t first = answer.find('\n');
    std::vector<std::string> status = fields_of(answer.substr(0, first));
    if (data)
        *data = answer.substr(first + 1);
    if (status[0] == "ok")
        return "";
    return status.size() > 1 ? status[1] : "error";
}

Snapshot Client::list()
{
    std::string data;
    // A refused or unanswered request looks like a desktop without windows, so wait_for simply
    // polls on.
    if (!request({"list"}, &data).empty())
        return Snapshot{};
    return parse_listing(data);
}

bool Client::wait_for(const std::function<bool(const Snapshot &)> &done, Snapshot *last,
                      std::chrono::milliseconds limit)
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    std::chrono::milliseconds pause(5);
    for (;;) {
        Snapshot s = list();
        bool ok = done(s);
        // Filled on every round, so after a timeout the caller still holds the last state seen.
        if (last)
            *last = s;
        if (ok)
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::milliseconds(200));
    }
}

std::string Client::click(const std::string &dialog, int id)
{
    return request({"click", dialog, std::to_string(id)});
}

std::string Client::type(const std::string &dialog, int id, const std::string &value)
{
    return request({"type", dialog, std::to_string(id), value});
}

std::string Client::close(const std::string &dialog)
{
    // Closing a program's last window may end it before it answers.
    std::string refused = request({"close", dialog});
    // Only silence counts as success; a refusal the driver did send is passed on.
    return refused == kNoAnswer ? "" : refused;
}

std::string Client::on_item(const char *verb, const std::string &dialog, int id,
                            const std::vector<std::string> &path)
{
    // Handles come from a fresh listing, held in `s` because `w` and `item` point into it. A
    // missing window and a missing item give the same message.
    Snapshot s = list();
    const Window *w = s.named(dialog);
    const Item *item = w ? w->item(path) : nullptr;
    if (!item)
        return "no such item";
    return request({verb, dialog, std::to_string(id), std::to_string(item->handle)});
}

std::string Client::check(const std::string &dialog, int id, const std::vector<std::string> &path)
{
    return on_item("check", dialog, id, path);
}

std::string Client::right_click(const std::string &dialog, int id, const std::vector<std::string> &path)
{
    return on_item("rclick", dialog, id, path);
}

std::string Client::select(const std::string &dialog, int id, const std::vector<std::string> &path)
{
    return on_item("select", dialog, id, path);
}

std::string Client::answer_box(int button)
{
    // Button 0 sends the request without a button field.
    return button ? request({"answer", "box", std::to_string(button)}) : request({"answer", "box"});
}

std::string Client::answer_menu(int command)
{
    return request({"answer", "menu", std::to_string(command)});
}

std::string Client::answer_file(const std::string &name)
{
    return request({"answer", "file", name});
}

std::string Client::cancel_file()
{
    // The missing third field is what sets cancelling apart from answer_file(""), which sends an
    // empty one.
    return request({"answer", "file"});
}

} // namespace qvui
