// Cost of a pirp through a column with the generic extension at level 9,
// against the same column without it: ZarvoTopDispatch of a read into a user
// device, the platform completing it inline, back up to the top completion;
// one thread. Three columns: the platform's bottom device alone (made before
// the extension started, so nobody claimed it), GPX passing every pirp down,
// and GPX with a manager holding the device, whose dispatch entry sends each
// pirp down through GpxDispatchDown. The ratios printed at the end come from
// rounds that time the three one after the other, so that the load of a
// shared machine weighs on all alike: the median of the rounds' ratios.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <unistd.h>

#include "nt/kernel.h"
#include "nt/qvk_io.h"

#include "daemon.h"
#include "devid_state.h"
#include "dispatch.h"
#include "extension.h"
#include "gpx.h"
#include "gpx_internal.h"
#include "pirp.h"
#include "platform_hooks.h"
#include "qv/machine.h"
#include "win_driver.h"
#include "zarvo_dev.h"

#include "../../bench_column.h"

namespace
{

using namespace benchcolumn;

void ManagerDispatch(GpxDeviceContext *context, Pirp *pirp)
{
    GpxDispatchDown(context, pirp, nullptr, 0);
}

GpxManagerNode manager;
Column *plain, *passed, *held;

void Start()
{
    char tmpl[] = "/tmp/qv-gpx-bench-XXXXXX";
    if (!mkdtemp(tmpl))
        return;
    qv::set_machine_dir(tmpl);
    QvkIoInitialize("");
    ZarvoWinInitBaseLibrary();
    zarvoPlatformHooks = ZarvoPlatformHooks{};
    InstallBenchPlatform();
    GpxInstall();
    plain = NewColumn(0x10); // before the extensions start: nobody claims it
    ZarvoInitExtensions();
    passed = NewColumn(0x11);
    held = NewColumn(0x12);

    manager.apiVersion = GPX_API_VERSION;
    strncpy(manager.name, "BENCH", sizeof manager.name);
    manager.level = 9;
    manager.deviceAreaSize = 16;
    manager.dispatch = ManagerDispatch;
    GpxAttach(&manager, 0);
    auto *context = static_cast<GpxDeviceContext *>(held->id->top->ownerContext);
    GpxGetManagerSema(&manager);
    GpxDeviceOpen(context, &manager);
    GpxPutManagerSema(&manager);
    std::error_code ec;
    std::filesystem::remove_all(tmpl, ec);
}

void StartOnce()
{
    static std::once_flag once;
    std::call_once(once, Start);
}

void Run(benchmark::State &state, Column *const *column)
{
    StartOnce();
    Irp request;
    for (auto _ : state)
        DispatchOne(*column, request);
    state.counters["ns_per_pirp"] = benchmark::Counter(
        (double)state.iterations(), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_NoExtension(benchmark::State &state)
{
    Run(state, &plain);
}
BENCHMARK(BM_NoExtension)->UseRealTime();

void BM_GpxAtLevel9(benchmark::State &state)
{
    Run(state, &passed);
}
BENCHMARK(BM_GpxAtLevel9)->UseRealTime();

void BM_GpxWithAManagerHoldingTheDevice(benchmark::State &state)
{
    Run(state, &held);
}
BENCHMARK(BM_GpxWithAManagerHoldingTheDevice)->UseRealTime();

// Nanoseconds per pirp of `count` reads through the column.
double Time(Column *column, int count)
{
    Irp request;
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < count; i++)
        DispatchOne(column, request);
    return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() / count;
}

double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

void PrintRatios()
{
    StartOnce();
    constexpr int kRounds = 31;
    constexpr int kPirps = 20000;
    std::vector<double> gpx, managed, base;
    Time(plain, kPirps); // warm-up
    for (int round = 0; round < kRounds; round++) {
        double none = Time(plain, kPirps);
        double through = Time(passed, kPirps);
        double withManager = Time(held, kPirps);
        base.push_back(none);
        gpx.push_back(through / none);
        managed.push_back(withManager / none);
    }
    printf("no extension: %.0f ns per pirp (median of %d rounds of %d pirps)\n", Median(base), kRounds,
           kPirps);
    printf("ratio GPX at level 9 / no extension: %.2f\n", Median(gpx));
    printf("ratio GPX with a manager holding the device / no extension: %.2f\n", Median(managed));
}

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    PrintRatios();
    // The columns, the core and the in-process kernel are left as they are:
    // the process ends here without running the kernel's static teardown,
    // whose threads still wait.
    fflush(stdout);
    _exit(0);
}
