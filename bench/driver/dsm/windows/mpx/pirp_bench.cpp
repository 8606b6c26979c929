// Cost of the multipath driver's pirps: an allocate/free pair from the
// lookaside list, and a bottom dispatch to a record without path device,
// whose failure completes the pirp's frame inline (the request path's
// shortest round trip). One thread and 8 threads; ns_per_pirp is wall time
// divided by the pirps of all threads, so the two rows compare directly.
#include <benchmark/benchmark.h>

#include <chrono>
#include <mutex>

#include "nt/kernel.h"

#include "dsm_pirp.h"
#include "dsm_platform.h"
#include "dsm_zarvodev.h"
#include "scsi_status.h"

namespace
{

std::once_flag platformOnce;
DsmZarvoDev *nullPath = nullptr;

void Setup()
{
    std::call_once(platformOnce, [] {
        DsmWinInitPlatform();
        OxsDevIdUnion id;
        DsmMakePathIdentity("mpio", 1, 0, 0, &id, 0);
        nullPath = DsmZarvoDevOpen(&id); // no path device: every send fails at once
    });
}

int32_t Done(void *, DsmPirp *, void *argument)
{
    ++*static_cast<int64_t *>(argument);
    return 1;
}

void Report(benchmark::State &state, std::chrono::steady_clock::time_point start)
{
    double wallNs =
        std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    state.counters["ns_per_pirp"] = benchmark::Counter(
        wallNs / ((double)state.iterations() * state.threads()), benchmark::Counter::kAvgThreads);
}

void BM_AllocateFreePirp(benchmark::State &state)
{
    Setup();
    auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        DsmPirp *pirp = ZarvoAllocatePirp(1);
        benchmark::DoNotOptimize(pirp);
        ZarvoFreePirp(pirp);
    }
    Report(state, start);
}
BENCHMARK(BM_AllocateFreePirp)->Threads(1)->Threads(8)->UseRealTime();

void BM_BottomDispatchOnNullPath(benchmark::State &state)
{
    Setup();
    ZarvoSCSICdb_t cdb{};
    cdb.nCommandBytes = 6;
    IRP *irp = DsmBuildScsiIrp(&cdb, 2);
    int64_t completions = 0;
    auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        DsmPirp *pirp = ZarvoAllocatePirp(1);
        pirp->flags = DSM_PIRP_DSM_REQUEST | DSM_PIRP_MAY_SEND;
        pirp->irp = irp;
        DsmPirpSetCompletion(pirp, Done, &completions);
        DsmZarvoDevDispatch(nullPath, pirp);
        ZarvoFreePirp(pirp);
    }
    Report(state, start);
    if (completions != (int64_t)state.iterations())
        state.SkipWithError("a dispatch did not complete");
    DsmDestroyScsiIrp(irp);
}
BENCHMARK(BM_BottomDispatchOnNullPath)->Threads(1)->Threads(8)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
