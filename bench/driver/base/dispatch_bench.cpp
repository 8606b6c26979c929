// Cost of one pirp's dispatch and completion through a three-level column:
// ZarvoTopDispatch of a read into a user device whose column carries
// extensions at levels 1, 4 and 7 above the platform's bottom device, the
// platform completing it inline, back up through every frame to the top
// completion. One thread; 8 threads on 8 columns of their own; 8 threads on
// the same column. ns_per_pirp is wall time divided by the pirps of all
// threads. The ratios printed at the end come from rounds that run the three
// cases one after the other, in windows of a fixed length, so that the load
// of a shared machine weighs on all three alike: the medians of the rounds'
// ratios and the spread of their middle half.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include <time.h>

#include "nt/kernel.h"

#include "daemon.h"
#include "devid_state.h"
#include "dispatch.h"
#include "extension.h"
#include "pirp.h"
#include "platform_hooks.h"
#include "zarvo_dev.h"

#include "../bench_column.h"
#include "timed_windows.h"

namespace
{

using namespace benchcolumn;

ExtensionDescriptor levels[3];

int32_t PassUp(Pirp *)
{
    return 1;
}
void PassDown(ZarvoDev *dev, Pirp *pirp)
{
    pirp->top->completion = PassUp;
    ZarvoDispatchX(dev->lower, pirp, 0);
}
ZarvoDev *Recognize(ZarvoDev *lower)
{
    int level = lower->descriptor ? lower->descriptor->level : -1;
    for (ExtensionDescriptor &d : levels)
        if (d.level > level)
            return ZarvoExportDevice(ZarvoCreateDevice(lower->idState, &d));
    return nullptr;
}

constexpr int kColumns = 8;
Column *columns[kColumns];

void Start()
{
    InstallBenchPlatform();
    ZarvoInit();
    const int lv[3] = {1, 4, 7};
    for (int i = 0; i < 3; i++) {
        snprintf(levels[i].name, sizeof levels[i].name, "BENCH%d", lv[i]);
        levels[i].level = lv[i];
        levels[i].dispatch = PassDown;
        levels[i].recognize = Recognize;
        levels[i].privateSize = 48;
        ZarvoRegisterExtension(&levels[i]);
    }
    ZarvoInitExtensions();
    zarvoDispatchDaemon = ZarvoCreateThreadedDaemon("ddDeamon", 1);
    for (int i = 0; i < kColumns; i++)
        columns[i] = NewColumn(0x77 + static_cast<uint32_t>(i));
}

// The benchmark's threads all arrive here; one of them starts the core.
void StartOnce()
{
    static std::once_flag once;
    std::call_once(once, Start);
}

// Thread i sends reads into column `ownColumns ? i : 0`, one at a time.
void Run(benchmark::State &state, bool ownColumns)
{
    StartOnce();
    Column *column = columns[ownColumns ? state.thread_index() % kColumns : 0];
    Irp request;
    auto start = std::chrono::steady_clock::now();
    for (auto _ : state)
        DispatchOne(column, request);
    // Wall time of this thread over the pirps of all threads: with every
    // thread running for the same time, the average is wall time per pirp.
    double wallNs =
        std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    double perPirp = wallNs / ((double)state.iterations() * state.threads());
    state.counters["ns_per_pirp"] = benchmark::Counter(perPirp, benchmark::Counter::kAvgThreads);
}

void BM_ThreeLevelColumnDispatchAndCompletion(benchmark::State &state)
{
    Run(state, false);
}
BENCHMARK(BM_ThreeLevelColumnDispatchAndCompletion)->Threads(1)->UseRealTime();

void BM_EightThreadsOnOwnColumns(benchmark::State &state)
{
    Run(state, true);
}
BENCHMARK(BM_EightThreadsOnOwnColumns)->Threads(kColumns)->UseRealTime();

void BM_EightThreadsOnOneColumn(benchmark::State &state)
{
    Run(state, false);
}
BENCHMARK(BM_EightThreadsOnOneColumn)->Threads(kColumns)->UseRealTime();

// The ratios' rounds. A round that gave each thread a fixed number of
// pirps and timed them to the last thread's finish measured the machine
// more than the chain: on a shared (virtual) machine a thread started or
// preempted late left the others' processors idle at the end, and the
// threads, new in each round, began without their slots' pirps. Here the
// same threads serve every round, each case timed over a window of fixed
// length (qvbench::TimedWindows).
constexpr auto kWindow = std::chrono::milliseconds(20);

// The cases of a window.
enum Case { kOneThread, kOwnColumns, kOneColumn };

double ProcessCpuNs()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return (double)t.tv_sec * 1e9 + (double)t.tv_nsec;
}

// Wall and processor nanoseconds per pirp over the pirps of all threads.
struct RoundCost {
    double wallNs, cpuNs;
};

RoundCost TimeWindow(qvbench::TimedWindows &senders, Case c)
{
    qvbench::TimedWindows::Result r;
    senders.window(c == kOneThread ? 1 : kColumns, c, kWindow, r, ProcessCpuNs);
    double pirps = (double)r.steps;
    return {r.wallNs / pirps, r.measured / pirps};
}

void PrintRatios()
{
    constexpr int kRounds = 21;
    std::vector<std::unique_ptr<Irp>> requests;
    for (int t = 0; t < kColumns; t++)
        requests.push_back(std::make_unique<Irp>());
    // Sender t reads into column t (kOwnColumns) or column 0.
    qvbench::TimedWindows senders(kColumns, [&](unsigned t, int c) {
        DispatchOne(columns[c == kOwnColumns ? t : 0], *requests[t]);
        return true;
    });
    // The senders' first windows find their slots without pirps: not timed.
    for (Case c : {kOwnColumns, kOneColumn, kOneThread})
        TimeWindow(senders, c);
    std::vector<double> one, oneCpu, own, ownCpu, shared, sharedCpu, ownRatio, sharedRatio, ownBusy,
        sharedBusy, ownCpuRatio;
    for (int r = 0; r < kRounds; r++) {
        // Each case comes first in a third of the rounds.
        RoundCost cost[3];
        for (int i = 0; i < 3; i++) {
            Case c = static_cast<Case>((r + i) % 3);
            cost[c] = TimeWindow(senders, c);
        }
        const RoundCost &single = cost[kOneThread], &separate = cost[kOwnColumns],
                        &together = cost[kOneColumn];
        one.push_back(single.wallNs);
        oneCpu.push_back(single.cpuNs);
        own.push_back(separate.wallNs);
        ownCpu.push_back(separate.cpuNs);
        shared.push_back(together.wallNs);
        sharedCpu.push_back(together.cpuNs);
        ownBusy.push_back(separate.cpuNs / separate.wallNs);
        sharedBusy.push_back(together.cpuNs / together.wallNs);
        ownRatio.push_back(single.wallNs / separate.wallNs);
        ownCpuRatio.push_back(kColumns * single.cpuNs / separate.cpuNs);
        sharedRatio.push_back(single.wallNs / together.wallNs);
    }
    qvbench::Spread ownScale = qvbench::SpreadOf(ownRatio), sharedScale = qvbench::SpreadOf(sharedRatio);
    std::printf("three-level column, one thread: %.0f ns per pirp (%.0f ns of processor time; at most 350)\n",
                qvbench::SpreadOf(one).median, qvbench::SpreadOf(oneCpu).median);
    // Processor time per pirp shows what the threads cost each other (shared
    // lines, spinning) whatever else the machine runs; the processors busy
    // (processor time over wall time) show how many the machine gave them,
    // which bounds the throughput: the 8 threads' processor time against the
    // one thread's says what they would send with a processor each.
    std::printf("8 threads on 8 columns: %.0f ns per pirp (%.0f ns of processor time, %.1f processors busy), "
                "%.2fx one thread's throughput, middle half of the rounds %.2f-%.2fx (at least 6x); "
                "%.2fx with a processor for each thread, by processor time\n",
                qvbench::SpreadOf(own).median, qvbench::SpreadOf(ownCpu).median,
                qvbench::SpreadOf(ownBusy).median, ownScale.median, ownScale.lowQuarter, ownScale.highQuarter,
                qvbench::SpreadOf(ownCpuRatio).median);
    std::printf(
        "8 threads on one column: %.0f ns per pirp (%.0f ns of processor time, %.1f processors busy), "
        "%.2fx one thread's throughput, middle half of the rounds %.2f-%.2fx (at least 1x)\n",
        qvbench::SpreadOf(shared).median, qvbench::SpreadOf(sharedCpu).median,
        qvbench::SpreadOf(sharedBusy).median, sharedScale.median, sharedScale.lowQuarter,
        sharedScale.highQuarter);
    std::printf("(medians of %d rounds of %lld ms windows; %u processors online)\n", kRounds,
                (long long)kWindow.count(), std::thread::hardware_concurrency());
}

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    StartOnce();
    PrintRatios();
    benchmark::Shutdown();
    return 0;
}
