// Cost of the Kalderion module's preDispatch (the WRITE BUFFER / READ BUFFER
// chain tracking) that every request of a Kalderion volume meets: a READ
// (10), which the module only looks at, and a tagged chain (a starting
// 0x3B and an ending 0x3C, each completed), which takes the volume's chain
// lock, adds the chain and frees it. One thread and 8 threads on one volume
// (each thread its own tag). ns_per_call is wall time divided by the calls
// of all threads; ratio_to_read10 divides it by the READ (10) figure of a
// calibration run made at the start of the same benchmark.
#include <benchmark/benchmark.h>

#include <chrono>
#include <mutex>

#include "dsm_platform.h"
#include "lam_kald.h"

namespace
{

std::once_flag once;
MpxVol *volume = nullptr;

void Setup()
{
    std::call_once(once, [] {
        DsmWinInitPlatform();
        volume = static_cast<MpxVol *>(LamAllocate(sizeof(MpxVol)));
        ZarvoInitializeLock(&volume->tagChainLock, "MpxVolTagChainLock", ZARVO_LOCK_CLASS_OBJECT);
    });
}

const uint8_t read10[10] = {0x28, 0, 0, 0, 0x10, 0, 0, 0, 8, 0};

void Read10(MpxLamRequest &request)
{
    request = {};
    request.cdb = read10;
    benchmark::DoNotOptimize(KalderionKLam_trackBufferTag(&request, volume));
}

// Nanoseconds per READ (10) call on this thread.
double CalibrateRead10()
{
    MpxLamRequest request;
    const int calls = 200000;
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < calls; i++)
        Read10(request);
    return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() / calls;
}

void Report(benchmark::State &state, std::chrono::steady_clock::time_point start, double callsPerIteration,
            double read10Ns)
{
    double wallNs =
        std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    double perCall = wallNs / ((double)state.iterations() * state.threads() * callsPerIteration);
    state.counters["ns_per_call"] = benchmark::Counter(perCall, benchmark::Counter::kAvgThreads);
    state.counters["ratio_to_read10"] =
        benchmark::Counter(perCall / read10Ns, benchmark::Counter::kAvgThreads);
}

void BM_TrackBufferTagRead10(benchmark::State &state)
{
    Setup();
    double read10Ns = CalibrateRead10();
    MpxLamRequest request;
    auto start = std::chrono::steady_clock::now();
    for (auto _ : state)
        Read10(request);
    Report(state, start, 1, read10Ns);
}
BENCHMARK(BM_TrackBufferTagRead10)->Threads(1)->Threads(8)->UseRealTime();

void BM_TrackBufferTagChain(benchmark::State &state)
{
    Setup();
    double read10Ns = CalibrateRead10();
    uint16_t tag = (uint16_t)(state.thread_index() + 1);
    const uint8_t first[10] = {0x3B, 0x01, 0x11, 0, (uint8_t)(tag >> 8), (uint8_t)tag, 0, 0, 64, 0};
    const uint8_t last[10] = {0x3C, 0x01, 0x00, 0, (uint8_t)(tag >> 8), (uint8_t)tag, 0, 0, 64, 0};
    MpxLamRequest request;
    int64_t refused = 0;
    auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        for (const uint8_t *cdb : {first, last}) {
            request = {};
            request.cdb = cdb;
            refused += KalderionKLam_trackBufferTag(&request, volume);
            if (request.done != nullptr)
                request.done(&request, volume);
        }
    }
    Report(state, start, 2, read10Ns);
    if (refused != 0)
        state.SkipWithError("a chain request was refused");
}
BENCHMARK(BM_TrackBufferTagChain)->Threads(1)->Threads(8)->UseRealTime();

// What a chain costs beside the module's own work: the chain lock, and a
// chain's allocation and free.
void BM_ChainLockPair(benchmark::State &state)
{
    Setup();
    double read10Ns = CalibrateRead10();
    auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        ZarvoPlatformLock(&volume->tagChainLock);
        ZarvoPlatformUnlock(&volume->tagChainLock);
    }
    Report(state, start, 1, read10Ns);
}
BENCHMARK(BM_ChainLockPair)->Threads(1)->Threads(8)->UseRealTime();

void BM_ChainAllocateFree(benchmark::State &state)
{
    Setup();
    double read10Ns = CalibrateRead10();
    auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        void *chain = ZarvoPlatformMalloc(sizeof(MpxTagChain), ZARVO_MALLOC_ZERO, 'M' - 'A');
        benchmark::DoNotOptimize(chain);
        ZarvoPlatformFree(chain);
    }
    Report(state, start, 1, read10Ns);
}
BENCHMARK(BM_ChainAllocateFree)->Threads(1)->Threads(8)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
