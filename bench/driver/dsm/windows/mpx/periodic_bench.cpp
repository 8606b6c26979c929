// Cost of one periodic pass (MpxPeriodicCallout) over 100, 1,000 and 5,000
// paths of volumes of 50 paths each: with no test due (every path alive,
// tested and its bus tested a moment ago) and with every test due (every
// path deferred, so each one is scheduled: its test is queued on the test
// daemon and it moves to the tail of the path list). The tests themselves
// run on the daemon outside the timed part. Prints microseconds per pass and
// nanoseconds per path, and the ratio of the all-due to the none-due pass of
// each size, both measured in this run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "nt/kernel.h"

#include "daemon.h"
#include "dsm_platform.h"
#include "dsm_zarvodev.h"
#include "mpx_dispatch.h"
#include "mpx_hooks.h"
#include "mpx_interpret.h"
#include "mpx_lam.h"
#include "mpx_objects.h"
#include "mpx_periodic.h"
#include "mpx_request.h"
#include "platform_services.h"

#include "bench_module.h"
#include "bench_reporter.h"

namespace
{

using namespace bench;

constexpr int kPathsPerVolume = 50;
std::once_flag once;
std::vector<MpxDevice *> paths;
int pathDevice; // stands for a path device: the tests never reach it
ZarvoDaemon *winDaemon;

void AddVolume(int id)
{
    OxsDiskIdUnion volId{};
    volId.di_typeTag = 5;
    std::memcpy(volId.di_value, &id, sizeof id);
    std::vector<uint8_t> inquiry(256, ' ');
    for (int i = 0; i < kPathsPerVolume; i++) {
        inquiry[57] = (uint8_t)(i / 8);
        MpxDevice *path = AddBenchPath(&volId, (uint32_t)(i % 8), (uint64_t)id, (uint64_t)i, inquiry.data());
        GiveBenchPathDevice(path, &pathDevice);
        path->probeRecord = ZarvoPlatformMalloc(sizeof(MpxProbeRecord), ZARVO_MALLOC_ZERO, 0);
        paths.push_back(path);
    }
    MpxVolControlOpen(paths.back()->vol);
}

void Setup()
{
    std::call_once(once, [] {
        StartBenchEngine();
        winDaemon = ZarvoCreateThreadedDaemon("MpxWinDaemon", 1);
        MpxPeriodicBind(nullptr, winDaemon, nullptr);
        mpxTunables.workerAdjustInterval = 1u << 30;
        MpxLamDescriptorFind("benchlam")->pathTestInterval = 1000000;
    });
}

// Keeps the first `count` paths in the engine's lists by giving the others
// no device (the pass skips them at once) and makes every counted path's
// test due or not.
void Prepare(size_t count, bool due)
{
    uint64_t now = OxsPlatformGetTime();
    for (size_t i = 0; i < paths.size(); i++) {
        MpxDevice *p = paths[i];
        p->lower = i < count ? DsmZarvoDevOpen(&p->devId) : nullptr;
        if (p->lower != nullptr)
            DsmZarvoDevRelease(p->lower);
        p->dead = 0;
        p->deferred = due ? 1 : 0;
        p->lastTestTime = now;
        p->bus->lastLiveTest = p->bus->lastAutoTest = now;
    }
}

// Waits for the queued tests to finish.
void Drain()
{
    for (MpxDevice *p : paths)
        while (static_cast<MpxProbeRecord *>(p->probeRecord)->testInProgress)
            std::this_thread::sleep_for(std::chrono::microseconds(50));
}

void BM_PeriodicPass(benchmark::State &state)
{
    Setup();
    size_t count = (size_t)state.range(0);
    bool due = state.range(1) != 0;
    while (paths.size() < count)
        AddVolume((int)(paths.size() / kPathsPerVolume) + 1);
    for (auto _ : state) {
        state.PauseTiming();
        Drain();
        Prepare(count, due);
        state.ResumeTiming();
        MpxPeriodicCallout(1);
    }
    Drain();
    state.counters["paths"] = (double)count;
}
BENCHMARK(BM_PeriodicPass)
    ->ArgNames({"paths", "due"})
    ->ArgsProduct({{100, 1000, 5000}, {0, 1}})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    TimeKeepingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    for (int count : {100, 1000, 5000}) {
        std::string none = "BM_PeriodicPass/paths:" + std::to_string(count) + "/due:0/real_time";
        std::string all = "BM_PeriodicPass/paths:" + std::to_string(count) + "/due:1/real_time";
        if (reporter.times.count(none) && reporter.times.count(all))
            std::printf(
                "%d paths: none due %.1f us (%.0f ns/path), all due %.1f us (%.0f ns/path), ratio %.2f\n",
                count, reporter.times[none], reporter.times[none] * 1000 / count, reporter.times[all],
                reporter.times[all] * 1000 / count, reporter.times[all] / reporter.times[none]);
    }
    benchmark::Shutdown();
    return 0;
}
