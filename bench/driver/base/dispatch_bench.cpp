// Cost of one pirp's dispatch and completion through a three-level column:
// ZarvoTopDispatch of a read into a user device whose column carries
// extensions at levels 1, 4 and 7 above the platform's bottom device, the
// platform completing it inline, back up through every frame to the top
// completion. One thread; 8 threads on 8 columns of their own; 8 threads on
// the same column. ns_per_pirp is wall time divided by the pirps of all
// threads; the ratios printed at the end compare the runs' throughputs.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "nt/kernel.h"

#include "daemon.h"
#include "devid_state.h"
#include "dispatch.h"
#include "extension.h"
#include "pirp.h"
#include "platform_hooks.h"
#include "zarvo_dev.h"

namespace
{

struct BenchWinDev {
    uint32_t key;
    uint32_t userDev;
};

uint32_t TreeKey(ZarvoWinZarvoDev *winDev)
{
    return reinterpret_cast<BenchWinDev *>(winDev)->key;
}
uint32_t UserDev(ZarvoWinZarvoDev *winDev)
{
    return reinterpret_cast<BenchWinDev *>(winDev)->userDev;
}
int32_t Export(ZarvoDev *)
{
    return 1;
}
ZarvoDev *Unexport(ZarvoDev *)
{
    return nullptr;
}
void Bottom(ZarvoDevState *ds, IRP *request)
{
    request->IoStatus.Status = STATUS_SUCCESS;
    ZarvoBottomIodone(ZarvoPlatformRequestPirp(request), request, ds);
}
// The request's owner learns of its completion through a flag the request
// carries: a request may complete on another thread after the owner's
// ZarvoTopDispatch has returned, and must not be reused before.
void CompleteTop(ZarvoDevState *, IRP *request)
{
    static_cast<std::atomic<bool> *>(request->Tail.Overlay.DriverContext[0])
        ->store(true, std::memory_order_release);
}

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

struct Column {
    BenchWinDev win;
    OxsDeviceIdState *id = nullptr;
    ZarvoDevState *ds = nullptr;
};

constexpr int kColumns = 8;
Column *columns[kColumns];

// A user device with its device id state mapped at top and bottom, and the
// three extensions stacked on the id's bottom device.
Column *NewColumn(uint32_t key)
{
    auto *column = new Column;
    column->win = BenchWinDev{key, key};
    auto *id = static_cast<OxsDeviceIdState *>(
        ZarvoPlatformMalloc(sizeof(OxsDeviceIdState), ZARVO_MALLOC_WAIT | ZARVO_MALLOC_ZERO, ZARVO_TAG_A));
    snprintf(id->deviceId.owner, sizeof id->deviceId.owner, "oxav");
    ZarvoInitializeLock(&id->lock, "OxsDeviceIdStateLock", ZARVO_LOCK_CLASS_OBJECT);
    ZarvoInitializeSema(&id->sema, "OxsDeviceIdStateSema", 1);
    ZarvoInitializeSema(&id->disableSema, "OxsDeviceIdStateSemaForDisable", 1);
    ZarvoInitializeCondVar(&id->channel);
    column->id = id;
    column->ds = ZarvoDevStateOpen(reinterpret_cast<ZarvoWinZarvoDev *>(&column->win));
    id->mappedTop = id->mappedBottom = column->ds;
    column->ds->topIdState = column->ds->bottomIdState = id;
    ZarvoExportDevice(ZarvoCreateDeviceX(id, nullptr, nullptr, 0));
    return column;
}

void Start()
{
    ZarvoPlatformHooks &h = zarvoPlatformHooks;
    h.winDevTreeKey = TreeKey;
    h.winDevUserDev = UserDev;
    h.exportDevice = Export;
    h.unexportDevice = Unexport;
    h.bottomDispatch = Bottom;
    h.completeTopRequest = CompleteTop;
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

// A read IRP with three stack locations, its current location the top one.
struct Irp {
    explicit Irp(CHAR stackSize = 3) : storage((IoSizeOfIrp(stackSize) + 15) / 16)
    {
        irp = reinterpret_cast<IRP *>(storage.data());
        irp->Size = IoSizeOfIrp(stackSize);
        irp->StackCount = stackSize;
        irp->CurrentLocation = static_cast<CHAR>(stackSize + 1);
        irp->Tail.Overlay.CurrentStackLocation = IoGetFirstIrpStackLocationAddress(irp) + stackSize;
        IoSetNextIrpStackLocation(irp);
        IoGetCurrentIrpStackLocation(irp)->MajorFunction = IRP_MJ_READ;
        irp->Tail.Overlay.DriverContext[0] = &done;
    }
    struct alignas(16) Block {
        unsigned char bytes[16];
    };
    std::vector<Block> storage;
    IRP *irp;
    std::atomic<bool> done{false};
};

// Wall time per pirp (over all threads' pirps) of the last run of each case.
double nsOneThread, nsOwnColumns, nsSharedColumn;

// Thread i sends reads into column `ownColumns ? i : 0`, one at a time.
void Run(benchmark::State &state, bool ownColumns, double *nsPerPirp)
{
    StartOnce();
    Column *column = columns[ownColumns ? state.thread_index() % kColumns : 0];
    Irp request;
    auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        request.irp->IoStatus.Status = STATUS_PENDING;
        request.done.store(false, std::memory_order_relaxed);
        ZarvoTopDispatch(column->ds, request.irp);
        while (!request.done.load(std::memory_order_acquire))
            std::this_thread::yield();
    }
    // Wall time of this thread over the pirps of all threads: with every
    // thread running for the same time, the average is wall time per pirp.
    double wallNs =
        std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    double perPirp = wallNs / ((double)state.iterations() * state.threads());
    state.counters["ns_per_pirp"] = benchmark::Counter(perPirp, benchmark::Counter::kAvgThreads);
    if (state.thread_index() == 0)
        *nsPerPirp = perPirp;
}

void BM_ThreeLevelColumnDispatchAndCompletion(benchmark::State &state)
{
    Run(state, false, &nsOneThread);
}
BENCHMARK(BM_ThreeLevelColumnDispatchAndCompletion)->Threads(1)->UseRealTime();

void BM_EightThreadsOnOwnColumns(benchmark::State &state)
{
    Run(state, true, &nsOwnColumns);
}
BENCHMARK(BM_EightThreadsOnOwnColumns)->Threads(kColumns)->UseRealTime();

void BM_EightThreadsOnOneColumn(benchmark::State &state)
{
    Run(state, false, &nsSharedColumn);
}
BENCHMARK(BM_EightThreadsOnOneColumn)->Threads(kColumns)->UseRealTime();

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    if (nsOneThread > 0 && nsOwnColumns > 0 && nsSharedColumn > 0) {
        std::printf("three-level column: one thread %.0f ns per pirp\n", nsOneThread);
        std::printf("8 threads on 8 columns: %.2fx one thread's throughput\n", nsOneThread / nsOwnColumns);
        std::printf("8 threads on one column: %.2fx one thread's throughput\n", nsOneThread / nsSharedColumn);
    }
    benchmark::Shutdown();
    return 0;
}
