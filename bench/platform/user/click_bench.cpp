// What a click costs a person's driver, as a ratio measured in the same run:
// a click on a dialog's check box until the process's listing shows the box
// turned, to one round trip of the driver (a listing of the same windows).
// Each is the median of many, on a dialog of its own machine directory.
#include "qv/machine.h"
#include "qvui/client.h"
#include "qvwin/winuser.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{

const QvDialogItemTemplate kItems[] = {
    {10, "BUTTON", "Box", WS_CHILD | WS_VISIBLE | BS_AUTOCHECKBOX, 5, 5, 60, 10},
    {IDOK, "BUTTON", "OK", WS_CHILD | WS_VISIBLE | BS_DEFPUSHBUTTON, 5, 20, 40, 14},
};
const QvDialogTemplate kTemplates[] = {
    {300, "Bench", WS_POPUP | WS_CAPTION | WS_VISIBLE, 0, 0, 100, 40, "MS Shell Dlg", 8, kItems, 2},
    {0, nullptr, 0, 0, 0, 0, 0, nullptr, 0, nullptr, 0},
};

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main()
{
    char pattern[] = "/tmp/qv-clickbench-XXXXXX";
    std::string dir = mkdtemp(pattern);
    std::filesystem::create_directories(dir + "/run");
    qv::set_machine_dir(dir);
    QvAddDialogResources(kTemplates);
    std::thread ui([] {
        HWND d = CreateDialogParamA(
            nullptr, MAKEINTRESOURCEA(300), nullptr,
            [](HWND, UINT, WPARAM, LPARAM) -> INT_PTR { return FALSE; }, 0);
        MSG msg{};
        while (GetMessageA(&msg, nullptr, 0, 0) > 0)
            if (!IsDialogMessageA(d, &msg))
                DispatchMessageA(&msg);
    });
    auto client = qvui::Client::connect(dir, getpid());
    if (!client || !client->wait_for([](const qvui::Snapshot &s) { return s.named("Bench"); })) {
        fprintf(stderr, "click_bench: no driver\n");
        return 1;
    }
    constexpr int kRounds = 2000;
    using clock = std::chrono::steady_clock;
    std::vector<double> trips, clicks;
    for (int i = 0; i < kRounds; ++i) {
        auto t0 = clock::now();
        qvui::Snapshot s = client->list();
        trips.push_back(std::chrono::duration<double, std::micro>(clock::now() - t0).count());
        bool was = s.named("Bench")->control(10)->checked;
        t0 = clock::now();
        client->click("Bench", 10);
        while (client->list().named("Bench")->control(10)->checked == was) {
        }
        clicks.push_back(std::chrono::duration<double, std::micro>(clock::now() - t0).count());
    }
    double trip = median(trips), click = median(clicks);
    printf("driver round trip (a listing): %.1f us\n", trip);
    printf("click until the listing shows it: %.1f us\n", click);
    printf("click until shown / driver round trip: %.2fx (at most 3x)\n", click / trip);
    fflush(stdout);
    std::filesystem::remove_all(dir);
    _exit(0);
}
