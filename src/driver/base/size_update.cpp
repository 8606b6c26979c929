// Size updates of device columns.
#include "size_update.h"

#include "dispatch.h"
#include "extension.h"
#include "pirp.h"
#include "platform_hooks.h"
#include "zarvo_dev.h"

// Completion of the size-update pirp: wakes the waiting caller, who owns the
// pirp.
static int32_t SizeUpdateDone(Pirp *pirp)
{
    ZarvoPutSema(static_cast<ZarvoSema *>(pirp->top->callerPrivate));
    return 0;
}

uint32_t ZxUpdateSizeX(ZarvoDev *device, int32_t semaHeld)
{
    OxsDeviceIdState *id = device->idState;
    // The delegate's semaphore is taken before the caller's is released, so there is no moment
    // with neither held. A caller that came in with semaHeld 0 also continues with 1, because the
    // delegate's semaphore is now held and the dispatch has to release it.
    if (ZarvoDevIsExportedToPlatform(device) && id->alternateTop != nullptr) {
        ZarvoDev *delegate = id->alternateTop;
        ZarvoGetSema(&delegate->idState->sema);
        if (semaHeld)
            ZarvoPutSema(&id->sema);
        device = delegate;
        id = delegate->idState;
        semaHeld = 1;
    }
    Pirp *pirp = ZarvoCreatePirp(id, 1);
    pirp->kind = ZARVO_PIRP_KIND_SIZE_UPDATE;
    auto *sema = static_cast<ZarvoSema *>(
        ZarvoPlatformMalloc(sizeof(ZarvoSema), ZARVO_MALLOC_WAIT | ZARVO_MALLOC_ZERO, ZARVO_TAG_A));
    // Starts at 0, so the get below blocks until SizeUpdateDone puts it; a completion that runs
    // before the get is not lost.
    ZarvoInitializeSema(sema, "ZarvoUpdateSizeSema", 0);
    pirp->top->completion = SizeUpdateDone;
    pirp->top->callerPrivate = sema;
    ZarvoDispatchX(device, pirp, semaHeld);
    ZarvoGetSema(sema);
    ZarvoFreeSema(sema);
    ZarvoPlatformFree(sema);
    // Read before the pirp is destroyed; nonzero means the update failed.
    uint32_t failed = (uint32_t)pirp->failed;
    ZarvoDestroyPirp(pirp);
    return failed;
}

uint32_t ZxUpdateSize(ZarvoDev *device)
{
    return ZxUpdateSizeX(device, 0);
}

void ZxUpdateSizeUpGuts(ZarvoDev *device)
{
    for (ZarvoDev *dev = device; dev != nullptr; dev = dev->upper) {
        // Tested before the claimer, so a device both exported and claimed is reported to the
        // platform alone.
        if (ZarvoDevIsExportedToPlatform(dev)) {
            if (zarvoPlatformHooks.sizeChanged)
                zarvoPlatformHooks.sizeChanged(dev);
            return;
        }
        if (dev->claimer == nullptr)
            return;
        ExtensionDescriptor *descriptor = dev->claimer->descriptor;
        // A claimer without a sizeChanged entry does not end the walk: the device above is tried
        // next, and the callback then receives that upper device, not the starting one.
        if (descriptor != nullptr && descriptor->sizeChanged != nullptr) {
            descriptor->sizeChanged(dev);
            return;
        }
    }
}

void ZxUpdateSizeUp(ZarvoDev *device)
{
    // Only the starting device's id state is locked; the walk takes no semaphore for the devices
    // above.
    ZarvoGetSema(&device->idState->sema);
    ZxUpdateSizeUpGuts(device);
    ZarvoPutSema(&device->idState->sema);
}
