// What the user-interface tests share: a machine directory of their own (the
// test driver listens in its run folder), a small dialog template and a
// dialog procedure that records what it was sent, and a thread that runs a
// dialog and its message loop as a program's main thread does.
#pragma once

#include "qv/machine.h"
#include "qvwin/commctrl.h"
#include "qvwin/winuser.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <stdlib.h>
#include <string>
#include <thread>
#include <vector>

namespace uifixture
{

enum { kDialog = 201, kModal = 202, kStatic = 10, kEdit = 11, kDisabled = 12, kCheck = 13, kTree = 14 };

inline const QvDialogItemTemplate kItems[] = {
    {kStatic, "STATIC", "Status", WS_CHILD | WS_VISIBLE, 5, 5, 100, 10},
    {kEdit, "EDIT", "", WS_CHILD | WS_VISIBLE | WS_BORDER, 5, 20, 100, 12},
    {kDisabled, "BUTTON", "Disabled", WS_CHILD | WS_VISIBLE | WS_DISABLED | BS_PUSHBUTTON, 5, 35, 50, 14},
    {kCheck, "BUTTON", "Check", WS_CHILD | WS_VISIBLE | BS_AUTOCHECKBOX, 5, 50, 50, 10},
    {kTree, WC_TREEVIEWA, "", WS_CHILD | WS_VISIBLE | WS_BORDER, 5, 65, 150, 100},
    {IDOK, "BUTTON", "OK", WS_CHILD | WS_VISIBLE | BS_DEFPUSHBUTTON, 60, 170, 40, 14},
    {IDCANCEL, "BUTTON", "Cancel", WS_CHILD | WS_VISIBLE | BS_PUSHBUTTON, 105, 170, 40, 14},
};

inline const QvDialogTemplate kTemplates[] = {
    {kDialog, "Test Dialog", WS_POPUP | WS_CAPTION | WS_VISIBLE, 0, 0, 200, 190, "MS Shell Dlg", 8, kItems,
     static_cast<int>(sizeof kItems / sizeof kItems[0])},
    {kModal, "Modal Dialog", WS_POPUP | WS_CAPTION | WS_VISIBLE, 0, 0, 200, 190, "MS Shell Dlg", 8, kItems,
     static_cast<int>(sizeof kItems / sizeof kItems[0])},
    {0, nullptr, 0, 0, 0, 0, 0, nullptr, 0, nullptr, 0},
};

// What the dialog procedure was sent: "message id code" lines.
struct Record {
    std::mutex lock;
    std::vector<std::string> lines;
    bool refuseSelection = false;
    bool keepClick = false; // NM_CLICK answers TRUE: the box does not turn

    void add(const std::string &line)
    {
        std::lock_guard<std::mutex> hold(lock);
        lines.push_back(line);
    }
    std::vector<std::string> take()
    {
        std::lock_guard<std::mutex> hold(lock);
        std::vector<std::string> out;
        out.swap(lines);
        return out;
    }
};

inline Record &record()
{
    static Record r;
    return r;
}

inline INT_PTR test_proc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam)
{
    switch (message) {
    case WM_INITDIALOG:
        // A modal dialog (parameter 1) is ended, not destroyed, by its buttons.
        if (lParam == 1)
            SetWindowLongPtrA(dialog, DWLP_USER, 1);
        record().add("init " + std::to_string(lParam));
        return TRUE;
    case WM_COMMAND:
        record().add("command " + std::to_string(LOWORD(wParam)) + " " + std::to_string(HIWORD(wParam)));
        if (LOWORD(wParam) == IDOK || LOWORD(wParam) == IDCANCEL) {
            EndDialog(dialog, LOWORD(wParam));
            if (GetWindowLongPtrA(dialog, DWLP_USER) == 0)
                DestroyWindow(dialog);
        }
        return TRUE;
    case WM_NOTIFY: {
        const auto *h = reinterpret_cast<const NMHDR *>(lParam);
        record().add("notify " + std::to_string(h->idFrom) + " " + std::to_string(static_cast<int>(h->code)));
        bool keep = (h->code == TVN_SELCHANGING && record().refuseSelection) ||
                    (h->code == NM_CLICK && record().keepClick);
        SetWindowLongPtrA(dialog, DWLP_MSGRESULT, keep ? TRUE : FALSE);
        return TRUE;
    }
    case WM_DESTROY:
        record().add("destroy");
        if (GetWindowLongPtrA(dialog, DWLP_USER) == 0)
            PostQuitMessage(7);
        return TRUE;
    case WM_USER:
        record().add("user " + std::to_string(wParam));
        return TRUE;
    }
    return FALSE;
}

// The process's machine: a directory of its own, made once.
inline const std::string &machine()
{
    static std::string dir = [] {
        char pattern[] = "/tmp/qv-ui-XXXXXX";
        std::string made = mkdtemp(pattern);
        std::filesystem::create_directories(made + "/run");
        std::filesystem::create_directories(made + "/fs/C/Logs");
        qv::set_machine_dir(made);
        QvAddDialogResources(kTemplates);
        INITCOMMONCONTROLSEX controls{sizeof controls, ICC_TREEVIEW_CLASSES};
        InitCommonControlsEx(&controls);
        atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(qv::machine_dir(), ignored);
        });
        return made;
    }();
    return dir;
}

// A thread that makes the test dialog and runs its message loop until
// WM_QUIT; `made` runs on it first, with the dialog.
class DialogThread
{
public:
    explicit DialogThread(std::function<void(HWND)> made = {})
    {
        machine();
        std::mutex lock;
        std::condition_variable ready;
        bool started = false;
        thread_ = std::thread([&, made] {
            HWND dialog = CreateDialogParamA(nullptr, MAKEINTRESOURCEA(kDialog), nullptr, test_proc, 42);
            {
                // Notified under the lock: the constructor's locals live until it is released.
                std::lock_guard<std::mutex> hold(lock);
                dialog_ = dialog;
                started = true;
                ready.notify_all();
            }
            if (made)
                made(dialog);
            MSG msg{};
            while (GetMessageA(&msg, nullptr, 0, 0) > 0)
                if (!IsDialogMessageA(dialog, &msg))
                    DispatchMessageA(&msg);
            quit_ = static_cast<int>(msg.wParam);
        });
        std::unique_lock<std::mutex> hold(lock);
        ready.wait(hold, [&] { return started; });
    }
    ~DialogThread()
    {
        if (IsWindow(dialog_))
            PostMessageA(dialog_, WM_COMMAND, IDCANCEL, 0);
        thread_.join();
    }
    HWND dialog() const { return dialog_; }
    // Waits for the loop's end: the quit message's parameter.
    int join()
    {
        thread_.join();
        thread_ = std::thread([] {});
        return quit_;
    }

private:
    std::thread thread_;
    HWND dialog_ = nullptr;
    int quit_ = -1;
};

inline std::string handle_text(const void *h)
{
    return std::to_string(reinterpret_cast<uintptr_t>(h));
}

} // namespace uifixture
