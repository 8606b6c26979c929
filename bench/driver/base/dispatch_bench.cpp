// Cost of one pirp's dispatch and completion through a three-level column:
// ZarvoTopDispatch of a read into a user device whose column carries
// extensions at levels 1, 4 and 7 above the platform's bottom device, the
// platform completing it inline, back up through every frame to the top
// completion. One thread; 8 threads on 8 columns of their own; 8 threads on
// the same column. ns_per_pirp is wall time divided by the pirps of all
// threads. The ratios printed at the end come from rounds that run the
// cases one after the other, in windows of a fixed length, so that the load
// of a shared machine weighs on all alike: the medians of the rounds' ratios
// and the spread of their middle half, by processor time (what the threads
// cost each other) and by wall time (what the machine gave as well), beside
// the scaling of a plain loop in the same rounds.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include <sys/resource.h>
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
//
// Wall time still measures the machine: where other sessions keep the
// processors busy and the scheduler shares them out by session (as Linux
// does with autogroups), or the hypervisor steals the processors' time, 8
// threads get a few processors between them and one thread alone gets
// most of one, whatever the chain does: a loop that shares nothing scales
// no better. Nor does timing the one thread among 7 threads of such a loop
// make the machine treat it as each of the 8: over a window the
// scheduler's shares are too uneven for a ratio that holds. So the threads'
// own processor time is the measure: with a processor each, 8 threads would
// send 8 times one thread's processor time per pirp over theirs, as long as
// they do not sleep for each other, which their count of voluntary context
// switches shows; shared lines and spinning show in the processor time
// itself. The plain loop on one and on 8 threads, timed in the same rounds,
// shows what the machine gave.
constexpr auto kWindow = std::chrono::milliseconds(20);

// The cases of a window.
enum Case { kOneThread, kOwnColumns, kOneColumn, kLoopOne, kLoopEight, kCases };

unsigned ThreadsOf(Case c)
{
    return c == kOneThread || c == kLoopOne ? 1 : kColumns;
}

bool IsLoop(Case c)
{
    return c == kLoopOne || c == kLoopEight;
}

// A step of the plain loop: a few hundred cycles of arithmetic on the
// thread's own registers.
bool LoopStep(uint64_t &state)
{
    uint64_t x = state;
    for (int i = 0; i < 128; i++)
        x = x * 6364136223846793005ull + 1442695040888963407ull;
    state = x;
    benchmark::DoNotOptimize(x);
    return true;
}

double ProcessCpuNs()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return (double)t.tv_sec * 1e9 + (double)t.tv_nsec;
}

// What each thread did in its last window, by its own clocks, read on the
// thread as it begins and as it ends its steps: its steps, the time between
// the two readings, its processor time and its voluntary context switches
// (its sleeps).
class ThreadClocks
{
public:
    // On thread t, at each step.
    void Step(unsigned t) { threads_[t].steps++; }
    // On thread t, at the edges of its window.
    void Edge(unsigned t, bool ending)
    {
        Thread &th = threads_[t];
        const Reading now = Read();
        if (!ending) {
            th.begin = now;
            th.beginSteps = th.steps;
            return;
        }
        th.window = {(double)(th.steps - th.beginSteps), now.wallNs - th.begin.wallNs,
                     now.cpuNs - th.begin.cpuNs, (double)(now.sleeps - th.begin.sleeps)};
    }

    // The last windows of threads 0 .. count - 1: their throughput (the sum
    // of their steps per nanosecond), processor time and sleeps per step.
    // Read once the window has ended.
    struct Sum {
        double perNs = 0, cpuNsPerStep = 0, sleepsPerStep = 0;
    };
    Sum Of(unsigned count) const
    {
        Sum sum;
        double steps = 0, cpuNs = 0, sleeps = 0;
        for (unsigned t = 0; t < count; t++) {
            const Window &w = threads_[t].window;
            sum.perNs += w.wallNs > 0 ? w.steps / w.wallNs : 0;
            steps += w.steps;
            cpuNs += w.cpuNs;
            sleeps += w.sleeps;
        }
        sum.cpuNsPerStep = steps > 0 ? cpuNs / steps : 0;
        sum.sleepsPerStep = steps > 0 ? sleeps / steps : 0;
        return sum;
    }

private:
    struct Reading {
        double wallNs = 0, cpuNs = 0;
        long sleeps = 0;
    };
    static Reading Read()
    {
        Reading r;
        timespec cpu{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu);
        r.cpuNs = (double)cpu.tv_sec * 1e9 + (double)cpu.tv_nsec;
        rusage usage{};
        getrusage(RUSAGE_THREAD, &usage);
        r.sleeps = usage.ru_nvcsw;
        r.wallNs =
            std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now().time_since_epoch())
                .count();
        return r;
    }
    struct Window {
        double steps = 0, wallNs = 0, cpuNs = 0, sleeps = 0;
    };
    // Each written by its own thread only, on lines of its own.
    struct alignas(128) Thread {
        uint64_t steps = 0, beginSteps = 0;
        Reading begin;
        Window window;
    };
    Thread threads_[kColumns];
};

// A window's figures: its threads' throughput in steps per nanosecond,
// their processor nanoseconds and sleeps per 1000 steps, and the processors
// the process kept busy.
struct RoundCost {
    double perNs, cpuNs, sleepsPerK, busy;
};

RoundCost TimeWindow(qvbench::TimedWindows &threads, const ThreadClocks &clocks, Case c)
{
    qvbench::TimedWindows::Result r;
    threads.window(ThreadsOf(c), c, kWindow, r, ProcessCpuNs);
    ThreadClocks::Sum sum = clocks.Of(ThreadsOf(c));
    return {sum.perNs, sum.cpuNsPerStep, 1000 * sum.sleepsPerStep, r.measured / r.wallNs};
}

// The figures of one case over the rounds.
struct Samples {
    std::vector<double> ns, cpu, busy, sleeps;
    void Add(const RoundCost &cost)
    {
        ns.push_back(1 / cost.perNs);
        cpu.push_back(cost.cpuNs);
        busy.push_back(cost.busy);
        sleeps.push_back(cost.sleepsPerK);
    }
};

// The throughput of a case on 8 threads as a ratio of one thread's, round
// by round: by processor time and by wall time.
struct Scaling {
    std::vector<double> cpu, wall;
    void Add(const RoundCost &eight, const RoundCost &one)
    {
        cpu.push_back(kColumns * one.cpuNs / eight.cpuNs);
        wall.push_back(eight.perNs / one.perNs);
    }
};

double MedianOf(const std::vector<double> &samples)
{
    return qvbench::SpreadOf(samples).median;
}

void PrintScaling(const char *name, const Samples &s, const Scaling &scale, const Scaling &loop,
                  const Samples &loopEight, const char *target)
{
    qvbench::Spread cpu = qvbench::SpreadOf(scale.cpu), wall = qvbench::SpreadOf(scale.wall);
    std::printf("%s: %.0f ns per pirp (%.0f ns of processor time, %.1f processors busy, %.2f sleeps per 1000 "
                "pirps)\n",
                name, MedianOf(s.ns), MedianOf(s.cpu), MedianOf(s.busy), MedianOf(s.sleeps));
    std::printf(
        "  by processor time: %.2fx one thread's throughput, middle half of the rounds %.2f-%.2fx (%s)\n",
        cpu.median, cpu.lowQuarter, cpu.highQuarter, target);
    std::printf(
        "  by wall time: %.2fx, middle half %.2f-%.2fx; the plain loop on 8 threads made %.2fx its one "
        "thread's (%.2fx by processor time), %.1f processors busy\n",
        wall.median, wall.lowQuarter, wall.highQuarter, MedianOf(loop.wall), MedianOf(loop.cpu),
        MedianOf(loopEight.busy));
}

void PrintRatios()
{
    constexpr int kRounds = 21;
    std::vector<std::unique_ptr<Irp>> requests;
    for (int t = 0; t < kColumns; t++)
        requests.push_back(std::make_unique<Irp>());
    struct alignas(128) LoopState {
        uint64_t x;
    };
    std::vector<LoopState> loops(kColumns);
    ThreadClocks clocks;
    // Thread t reads into column t (kOwnColumns) or column 0, or runs the
    // plain loop.
    qvbench::TimedWindows threads(
        kColumns,
        [&](unsigned t, int c) {
            clocks.Step(t);
            if (IsLoop(static_cast<Case>(c)))
                return LoopStep(loops[t].x);
            DispatchOne(columns[c == kOwnColumns ? t : 0], *requests[t]);
            return true;
        },
        [&](unsigned t, bool ending) { clocks.Edge(t, ending); });
    // The threads' first windows find their slots without pirps: not timed.
    for (Case c : {kOwnColumns, kOneColumn, kOneThread, kLoopEight})
        TimeWindow(threads, clocks, c);
    Samples one, own, shared, loopEight;
    Scaling ownScale, sharedScale, loopScale;
    for (int r = 0; r < kRounds; r++) {
        // Each case comes first in as many rounds as the others, and the
        // one-thread cases sit among the rest, so that the load of the
        // machine weighs on each alike.
        RoundCost cost[kCases];
        for (int i = 0; i < kCases; i++) {
            Case c = static_cast<Case>((r + i) % kCases);
            cost[c] = TimeWindow(threads, clocks, c);
        }
        one.Add(cost[kOneThread]);
        own.Add(cost[kOwnColumns]);
        shared.Add(cost[kOneColumn]);
        loopEight.Add(cost[kLoopEight]);
        ownScale.Add(cost[kOwnColumns], cost[kOneThread]);
        sharedScale.Add(cost[kOneColumn], cost[kOneThread]);
        loopScale.Add(cost[kLoopEight], cost[kLoopOne]);
    }
    std::printf(
        "three-level column, one thread: %.0f ns per pirp (%.0f ns of processor time, %.1f processors "
        "busy; at most 350)\n",
        MedianOf(one.ns), MedianOf(one.cpu), MedianOf(one.busy));
    PrintScaling("8 threads on 8 columns", own, ownScale, loopScale, loopEight, "at least 6x");
    PrintScaling("8 threads on one column", shared, sharedScale, loopScale, loopEight, "at least 1x");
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
