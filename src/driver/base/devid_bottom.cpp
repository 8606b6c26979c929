// Holding back the requests a user device sends to the platform, while a
// mapping at its bottom changes.
#include "devid.h"

#include "dispatch.h"
#include "pirp.h"
#include "platform_hooks.h"

void OxsSuspendIoAtBottom(ZarvoDevState *ds)
{
    ZarvoDevStateReference(ds); // dropped by the matching resume
    ZarvoPlatformLock(&ds->lock);
    ds->bottomBlocked++;
    while (ds->syncBottomInFlight > 0)
        ZarvoSleepCounted(ds);
    ds->holdBottom = 1;
    while (ZarvoDevStateCount(ds, &ZarvoDevStateSlot::bottomInFlight) > 0)
        ZarvoSleepCounted(ds);
    ZarvoPlatformUnlock(&ds->lock);
}

// The first held platform request, or null; the state's lock is held.
static IRP *TakeHeldRequest(ZarvoDevState *ds)
{
    if (zarvoPlatformHooks.holdDequeue) {
        IRP *request = nullptr;
        zarvoPlatformHooks.holdDequeue(ds, &request);
        return request;
    }
    if (IsListEmpty(&ds->heldQueue))
        return nullptr;
    return CONTAINING_RECORD(RemoveHeadList(&ds->heldQueue), IRP, Tail.Overlay.ListEntry);
}

void OxsResumeIoAtBottom(ZarvoDevState *ds)
{
    ZarvoPlatformLock(&ds->lock);
    if (ds->bottomBlocked > 0 && --ds->bottomBlocked == 0) {
        ds->holdBottom = 0;
        ZarvoWakeCounted(ds);
        // Platform requests first, then request-less pirps, each in arrival
        // order; a new suspension stops the re-sending and keeps the rest.
        while (!ds->holdBottom) {
            Pirp *pirp = nullptr;
            IRP *request = TakeHeldRequest(ds);
            if (request) {
                pirp = ZarvoPlatformRequestPirp(request);
            } else if (ds->heldPirps) {
                pirp = CONTAINING_RECORD(ZarvoDequeue(&ds->heldPirps), Pirp, links);
            } else {
                break;
            }
            ZarvoPlatformUnlock(&ds->lock);
            ZarvoSendBottom(ds, pirp, request);
            ZarvoPlatformLock(&ds->lock);
            if (ds->heldCount > 0)
                ds->heldCount--;
        }
    }
    ZarvoPlatformUnlock(&ds->lock);
    ZarvoDevStateClose(ds);
}
