// Columns for the dispatch benchmarks of the drivers: a fake platform under
// the base's core whose bottom completes every request inline and whose top
// completion marks the request done, user devices mapped at top and bottom
// of one device id each, and read requests sent one at a time.
#pragma once

#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

#include "nt/kernel.h"

#include "devid_state.h"
#include "dispatch.h"
#include "pirp.h"
#include "platform_hooks.h"
#include "zarvo_dev.h"

namespace benchcolumn
{

struct BenchWinDev {
    uint32_t key;
    uint32_t userDev;
};

inline uint32_t TreeKey(ZarvoWinZarvoDev *winDev)
{
    return reinterpret_cast<BenchWinDev *>(winDev)->key;
}
inline uint32_t UserDev(ZarvoWinZarvoDev *winDev)
{
    return reinterpret_cast<BenchWinDev *>(winDev)->userDev;
}
inline int32_t Export(ZarvoDev *)
{
    return 1;
}
inline ZarvoDev *Unexport(ZarvoDev *)
{
    return nullptr;
}
inline void Bottom(ZarvoDevState *ds, IRP *request)
{
    request->IoStatus.Status = STATUS_SUCCESS;
    ZarvoBottomIodone(ZarvoPlatformRequestPirp(request), request, ds);
}
// The request's owner learns of its completion through a flag the request
// carries: a request may complete on another thread after the owner's
// ZarvoTopDispatch has returned, and must not be reused before.
inline void CompleteTop(ZarvoDevState *, IRP *request)
{
    static_cast<std::atomic<bool> *>(request->Tail.Overlay.DriverContext[0])
        ->store(true, std::memory_order_release);
}

inline void InstallBenchPlatform()
{
    ZarvoPlatformHooks &h = zarvoPlatformHooks;
    h.winDevTreeKey = TreeKey;
    h.winDevUserDev = UserDev;
    h.exportDevice = Export;
    h.unexportDevice = Unexport;
    h.bottomDispatch = Bottom;
    h.completeTopRequest = CompleteTop;
}

struct Column {
    BenchWinDev win;
    OxsDeviceIdState *id = nullptr;
    ZarvoDevState *ds = nullptr;
};

// A user device with its device id state mapped at top and bottom, and the
// id's platform bottom device exported (offered to the started extensions).
inline Column *NewColumn(uint32_t key)
{
    auto *column = new Column;
    column->win = BenchWinDev{key, key};
    auto *id = static_cast<OxsDeviceIdState *>(
        ZarvoPlatformMalloc(sizeof(OxsDeviceIdState), ZARVO_MALLOC_WAIT | ZARVO_MALLOC_ZERO, ZARVO_TAG_A));
    snprintf(id->deviceId.owner, sizeof id->deviceId.owner, "oxav");
    OxsInitializeDeviceIdStateLock(id);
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

// A read IRP with three stack locations, its current location the top one.
// The request and its completion flag sit on lines of their own: the
// requests of different threads, made one after the other, would otherwise
// share the lines where one ends and the next begins, and every pirp writes
// both.
struct alignas(128) Irp {
    explicit Irp(CHAR stackSize = 3) : storage((IoSizeOfIrp(stackSize) + sizeof(Block) - 1) / sizeof(Block))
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
    struct alignas(128) Block {
        unsigned char bytes[128];
    };
    std::vector<Block> storage;
    IRP *irp;
    std::atomic<bool> done{false};
};

// One read through the column, waited for.
inline void DispatchOne(Column *column, Irp &request)
{
    request.irp->IoStatus.Status = STATUS_PENDING;
    request.done.store(false, std::memory_order_relaxed);
    ZarvoTopDispatch(column->ds, request.irp);
    while (!request.done.load(std::memory_order_acquire))
        std::this_thread::yield();
}

} // namespace benchcolumn
