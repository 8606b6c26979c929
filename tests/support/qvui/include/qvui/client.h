// The test client of a process's windows: it connects to run/ui.<pid>.sock
// of the machine, lists the windows, controls and tree items, and clicks,
// types and answers boxes, menus and file dialogs as a user would. Every
// action answers an empty string when it was taken, else the driver's
// reason for refusing it (nothing changed then).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

namespace qvui
{

struct Control {
    uintptr_t hwnd = 0;
    int id = 0;
    std::string className;
    bool enabled = false;
    bool checked = false;
    std::string text;
};

struct Item {
    uintptr_t tree = 0, handle = 0, parent = 0;
    int image = 0; // 0: no check box, 1: clear, 2: checked
    bool bold = false;
    bool selected = false;
    std::string text;
};

struct MenuEntry {
    uintptr_t command = 0;
    std::string text;
};

struct Window {
    uintptr_t hwnd = 0, owner = 0;
    std::string kind; // "dialog", "box", "menu" or "file"
    bool enabled = false;
    std::string text;  // caption
    int resource = 0;  // a dialog's template
    unsigned type = 0; // a box's MB_ flags, a file dialog's OFN_ flags
    std::string body;  // a box's text, a file dialog's initial name
    bool save = false; // a save dialog
    std::string filter, defaultExt;
    std::vector<Control> controls;
    std::vector<Item> items; // of its tree views, in the order shown
    std::vector<MenuEntry> menu;

    const Control *control(int id) const;
    // The item reached from a root by these texts; null when there is none.
    const Item *item(const std::vector<std::string> &path) const;
    std::vector<const Item *> children(uintptr_t parent) const;
};

struct Snapshot {
    std::vector<Window> windows;
    // The last window of this caption (a dialog's, a box's, a file dialog's).
    const Window *named(const std::string &caption) const;
    const Window *of_kind(const std::string &kind) const;
};

// The driver's listing (the lines after its "ok").
Snapshot parse_listing(const std::string &text);

class Client
{
public:
    // Connects to the process's driver, waiting up to `limit` for it to
    // listen; null when it does not.
    static std::unique_ptr<Client> connect(const std::string &machine, pid_t pid,
                                           std::chrono::milliseconds limit = std::chrono::seconds(30));
    ~Client();
    Client(const Client &) = delete;
    Client &operator=(const Client &) = delete;

    // One request: "" when it was taken, else why not; `data` gets the
    // lines that came with the answer.
    std::string request(const std::vector<std::string> &fields, std::string *data = nullptr);
    Snapshot list();
    // Lists until `done` holds or `limit` passes; the last listing in `last`.
    bool wait_for(const std::function<bool(const Snapshot &)> &done, Snapshot *last = nullptr,
                  std::chrono::milliseconds limit = std::chrono::seconds(30));

    std::string click(const std::string &dialog, int id);
    std::string type(const std::string &dialog, int id, const std::string &text);
    std::string close(const std::string &dialog);
    // Tree items by their path of texts in the dialog's tree `id`.
    std::string check(const std::string &dialog, int id, const std::vector<std::string> &path);
    std::string right_click(const std::string &dialog, int id, const std::vector<std::string> &path);
    std::string select(const std::string &dialog, int id, const std::vector<std::string> &path);
    std::string answer_box(int button = 0);
    std::string answer_menu(int command);
    std::string answer_file(const std::string &name);
    std::string cancel_file();

private:
    explicit Client(int fd) : fd_(fd) {}
    std::string on_item(const char *verb, const std::string &dialog, int id,
                        const std::vector<std::string> &path);
    int fd_;
    std::string pending_;
};

} // namespace qvui
