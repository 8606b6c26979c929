// Cost of the completion accounting of one 4 KiB read on a four-path volume:
// the start of the attempt, the path accounting and, for a timed request,
// the volume's performance counters, all under the volume's volLock as the
// completion holds it. Monitoring off (the request is not timed), on
// (operation 0) and with snapshots every 10 ms (operation 3, "MpxPmiDaemon"
// copying every block under the same lock), with 1 and 8 threads completing
// on the same volume. After the runs the ratios to monitoring off, measured
// in this run, are printed.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "nt/kernel.h"

#include "daemon.h"
#include "dsm_platform.h"
#include "dsm_zarvodev.h"
#include "mpx_dispatch.h"
#include "mpx_hooks.h"
#include "mpx_lam.h"
#include "mpx_objects.h"
#include "mpx_pmi.h"
#include "mpx_request.h"
#include "mpx_select.h"
#include "oxav_mpapi/mpx_perf_records.h"
#include "timeout.h"

#include "bench_module.h"
#include "bench_reporter.h"

namespace
{

using namespace bench;

std::once_flag once;
MpxVol *volume = nullptr;
MpxDevice *paths[4];
int lowerWord;
std::mutex modeLock;
int currentMode = -1;

void Setup()
{
    std::call_once(once, [] {
        DsmWinInitPlatform();
        mpxPlatformHooks = {};
        mpxLamRegistrations = benchTable;
        MpxObjectsInit();
        MpxInitLams();
        MpxPmiInitTiming();
        MpxPmiInstallHooks();
        ZarvoTimeoutPreInit();
        zarvoTimeoutDaemon = ZarvoCreateThreadedDaemon("qv2d", 1);
        mpxLogSettings.level = 0;
        OxsDiskIdUnion volId{};
        volId.di_typeTag = 5;
        std::vector<uint8_t> inquiry(256, ' ');
        for (int i = 0; i < 4; i++) {
            MpxDeviceIdRecord record{};
            DsmMakePathIdentity("mpio", (uint32_t)i + 1, 0, 0, &record.devId, 0);
            record.hbaPortNumber = (uint32_t)i + 1;
            inquiry[57] = (uint8_t)i;
            paths[i] = MpxAddPath(&record, inquiry.data(), &volId, MpxLamDescriptorFind("benchlam"));
            paths[i]->dead = 0;
            paths[i]->lower = reinterpret_cast<DsmZarvoDev *>(&lowerWord);
        }
        volume = paths[0]->vol;
    });
}

// 0 off, 1 on, 2 with snapshots.
void SetMode(int mode)
{
    std::lock_guard<std::mutex> guard(modeLock);
    if (mode == currentMode)
        return;
    MpxPerfSvcRecord off{};
    off.operation = MPX_PERF_OP_SNAPSHOTS;
    MpxIocmdSetPerfSvc(&off, sizeof off);
    if (mode != 0) {
        MpxPerfSvcRecord on{};
        on.operation = mode == 2 ? MPX_PERF_OP_SNAPSHOTS : MPX_PERF_OP_CURRENT;
        on.enabled = 1;
        on.interval = 10;
        on.samples = 3;
        MpxIocmdSetPerfSvc(&on, sizeof on);
    }
    currentMode = mode;
}

void BM_CompletionAccounting(benchmark::State &state)
{
    Setup();
    if (state.thread_index() == 0)
        SetMode((int)state.range(0));
    MpxDevice *path = paths[state.thread_index() % 4];
    MpPirp request{};
    request.volume = volume;
    request.rwMark = request.rwOpcode = request.readMark = 1;
    request.transferLength = 4096;
    request.attempts = 1;
    for (auto _ : state) {
        request.startTime = 0;
        MpxPmiTimeRequest(&request, volume);
        ZarvoPlatformLock(&volume->volLock);
        MpxIoStart(&request, path, volume);
        MpxIoDone(&request, path, volume, 1);
        if (request.startTime != 0)
            mpxDispatchHooks.accountRequest(&request, 1);
        ZarvoPlatformUnlock(&volume->volLock);
    }
    benchmark::DoNotOptimize(volume->perf.count[0][3]);
}
BENCHMARK(BM_CompletionAccounting)->ArgName("mode")->DenseRange(0, 2)->Threads(1)->Threads(8)->UseRealTime();

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    TimeKeepingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const char *modes[] = {"off", "on", "with snapshots"};
    for (int threads : {1, 8}) {
        auto name = [threads](int mode) {
            return "BM_CompletionAccounting/mode:" + std::to_string(mode) +
                   "/real_time/threads:" + std::to_string(threads);
        };
        if (!reporter.times.count(name(0)))
            continue;
        double off = reporter.times[name(0)];
        for (int mode = 0; mode < 3; mode++)
            if (reporter.times.count(name(mode)))
                std::printf("%d thread(s), monitoring %s: %.1f ns per completion, ratio to off %.2f\n",
                            threads, modes[mode], reporter.times[name(mode)],
                            reporter.times[name(mode)] / off);
    }
    SetMode(0);
    benchmark::Shutdown();
    return 0;
}
