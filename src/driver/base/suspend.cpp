// Suspension at top, simple suspension of a base device, disable and enable.
#include "suspend.h"

#include "dispatch.h"
#include "pirp.h"
#include "zarvo_log.h"

// Sleeps on a device state's channel with its lock held.
static void SleepOnState(ZarvoDevState *ds)
{
    ds->sleepers++;
    ZarvoSleep(&ds->channel, &ds->lock);
    ds->sleepers--;
}

static void WakeState(ZarvoDevState *ds)
{
    if (ds->sleepers)
        ZarvoWakeup(&ds->channel);
}

uint32_t OxsSuspendIoAtTop(ZarvoDevState *ds)
{
    ZarvoDevStateReference(ds); // dropped by the matching resume
    ZarvoPlatformLock(&ds->lock);
    // A first suspension lets waiting synchronous callers and the requests
    // still being re-dispatched from an earlier suspension go first.
    if (ds->suspendNesting == 0) {
        while (ds->syncIoWaiters > 0 || ds->topQueuedCount > 0)
            SleepOnState(ds);
    }
    ds->suspendNesting++;
    while (ds->syncIoActive > 0)
        SleepOnState(ds);
    ds->suspendedAtTop = 1;
    while (ds->topOutstanding > 0)
        SleepOnState(ds);
    uint32_t result = (uint32_t)ds->suspendResult;
    ZarvoPlatformUnlock(&ds->lock);
    return result;
}

void OxsResumeIoAtTop(ZarvoDevState *ds)
{
    ZarvoPlatformLock(&ds->lock);
    if (ds->suspendNesting > 0 && --ds->suspendNesting == 0) {
        ds->suspendedAtTop = 0;
        WakeState(ds);
        while (!ds->suspendedAtTop && !IsListEmpty(&ds->suspendQueue)) {
            IRP *request = CONTAINING_RECORD(RemoveHeadList(&ds->suspendQueue), IRP, Tail.Overlay.ListEntry);
            ZarvoPlatformUnlock(&ds->lock);
            ZarvoLogMessage(ZX_LOG_DEBUG, "Dispatching pIo %p.", (void *)request);
            ZarvoTopDispatch(ds, request);
            ZarvoPlatformLock(&ds->lock);
            if (--ds->topQueuedCount == 0 && ds->syncIoWaiters == 0)
                WakeState(ds);
        }
    }
    ZarvoPlatformUnlock(&ds->lock);
    ZarvoDevStateClose(ds);
}

void OxsSimpleSuspendDevice(ZarvoDev *dev)
{
    OxsDeviceIdState *id = dev->idState;
    ZarvoPlatformLock(&id->lock);
    dev->suspendCount++;
    // With synchronous pirps inside, queueing starts when the last leaves.
    if (dev->syncInProgress == 0)
        dev->queueing = 1;
    while (!dev->queueing || dev->asyncInProgress > 0) {
        id->sleepers++;
        ZarvoSleep(&id->channel, &id->lock);
        id->sleepers--;
    }
    ZarvoPlatformUnlock(&id->lock);
}

void OxsSimpleResumeDevice(ZarvoDev *dev)
{
    OxsDeviceIdState *id = dev->idState;
    ZarvoPlatformLock(&id->lock);
    if (dev->suspendCount > 0 && --dev->suspendCount == 0) {
        dev->queueing = 0;
        if (id->sleepers)
            ZarvoWakeup(&id->channel);
        while (!dev->queueing && dev->queuedPirps) {
            Pirp *pirp = CONTAINING_RECORD(ZarvoDequeue(&dev->queuedPirps), Pirp, links);
            ZarvoPlatformUnlock(&id->lock);
            ZarvoDispatchX(dev, pirp, 0);
            ZarvoPlatformLock(&id->lock);
            dev->queuedCount--;
        }
    }
    ZarvoPlatformUnlock(&id->lock);
}

void ZxDisableDevice(ZarvoDev *dev)
{
    OxsDeviceIdState *id = dev->idState;
    ZarvoGetSema(&id->disableSema);
    ZarvoPlatformLock(&id->lock);
    int32_t before = dev->disableCount++;
    ZarvoPlatformUnlock(&id->lock);
    // A suspension and immediate resume waits for the pirps already inside.
    if (before == 0) {
        OxsSimpleSuspendDevice(dev);
        OxsSimpleResumeDevice(dev);
    }
    ZarvoPutSema(&id->disableSema);
}

void ZxEnableDevice(ZarvoDev *dev)
{
    OxsDeviceIdState *id = dev->idState;
    ZarvoGetSema(&id->disableSema);
    ZarvoPlatformLock(&id->lock);
    dev->disableCount--;
    ZarvoPlatformUnlock(&id->lock);
    ZarvoPutSema(&id->disableSema);
}
