// Cost of one pirp's dispatch and completion through a three-level column:
// ZarvoTopDispatch of a read into a user device whose column carries
// extensions at levels 1, 4 and 7 above the platform's bottom device, the
// platform completing it inline, back up through every frame to the top
// completion. Single thread and 8 threads on the same column; ns_per_pirp is
// wall time divided by the pirps of all threads.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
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
    BenchWinDev win{0x77, 0x77};
    OxsDeviceIdState *id = nullptr;
    ZarvoDevState *ds = nullptr;
};

Column *column;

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

    column = new Column;
    auto *id = static_cast<OxsDeviceIdState *>(
        ZarvoPlatformMalloc(sizeof(OxsDeviceIdState), ZARVO_MALLOC_WAIT | ZARVO_MALLOC_ZERO, ZARVO_TAG_A));
    strcpy(id->deviceId.owner, "oxav");
    ZarvoInitializeLock(&id->lock, "OxsDeviceIdStateLock", ZARVO_LOCK_CLASS_OBJECT);
    ZarvoInitializeSema(&id->sema, "OxsDeviceIdStateSema", 1);
    ZarvoInitializeSema(&id->disableSema, "OxsDeviceIdStateSemaForDisable", 1);
    ZarvoInitializeCondVar(&id->channel);
    column->id = id;
    column->ds = ZarvoDevStateOpen(reinterpret_cast<ZarvoWinZarvoDev *>(&column->win));
    id->mappedTop = id->mappedBottom = column->ds;
    column->ds->topIdState = column->ds->bottomIdState = id;
    ZarvoExportDevice(ZarvoCreateDeviceX(id, nullptr, nullptr, 0));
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

void BM_ThreeLevelColumnDispatchAndCompletion(benchmark::State &state)
{
    StartOnce();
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
    state.counters["ns_per_pirp"] = benchmark::Counter(
        wallNs / ((double)state.iterations() * state.threads()), benchmark::Counter::kAvgThreads);
}
BENCHMARK(BM_ThreeLevelColumnDispatchAndCompletion)->Threads(1)->Threads(8)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
