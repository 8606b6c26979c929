// Suspension at top, suspension of a base device (simple and timed), disable
// and enable.
#include "suspend.h"

#include "dispatch.h"
#include "pirp.h"
#include "platform_hooks.h"
#include "requester.h"
#include "timeout.h"
#include "zarvo_log.h"

uint32_t OxsSuspendIoAtTop(ZarvoDevState *ds)
{
    ZarvoDevStateReference(ds); // dropped by the matching resume
    ZarvoPlatformLock(&ds->lock);
    // A first suspension lets waiting synchronous callers and the requests
    // still being re-dispatched from an earlier suspension go first.
    if (ds->suspendNesting == 0) {
        while (ds->syncIoWaiters > 0 || ds->topQueuedCount > 0)
            ZarvoSleepCounted(ds);
    }
    ds->suspendNesting++;
    while (ds->syncIoActive > 0)
        ZarvoSleepCounted(ds);
    // Under the whole lock: a request is counted in its slot's share under
    // that slot, after it looked at suspendedAtTop there, so this sees it or
    // it sees the suspension.
    ds->suspendedAtTop = 1;
    while (ZarvoDevStateCount(ds, &ZarvoDevStateSlot::topOutstanding) > 0)
        ZarvoSleepCounted(ds);
    uint32_t result = (uint32_t)ds->suspendResult;
    ZarvoPlatformUnlock(&ds->lock);
    return result;
}

// A held request left the suspendQueue (the state's lock is held): one
// fewer to re-dispatch, and the last lets a first suspension waiting for the
// queue to empty go on. The entry points at itself from now on, so that a
// cancel routine that comes late sees it is no longer queued.
static void Unqueued(ZarvoDevState *ds, IRP *request)
{
    InitializeListHead(&request->Tail.Overlay.ListEntry);
    if (--ds->topQueuedCount == 0 && ds->syncIoWaiters == 0)
        ZarvoWakeCounted(ds);
}

static void CompleteTop(ZarvoDevState *ds, IRP *request)
{
    if (zarvoPlatformHooks.completeTopRequest)
        zarvoPlatformHooks.completeTopRequest(ds, request);
    else
        IoCompleteRequest(request, IO_NO_INCREMENT);
}

void ZarvoHoldTopRequest(ZarvoDevState *ds, IRP *request)
{
    ds->topQueuedCount++;
    InsertTailList(&ds->suspendQueue, &request->Tail.Overlay.ListEntry);
    bool cancelled = zarvoPlatformHooks.holdTopRequest && zarvoPlatformHooks.holdTopRequest(ds, request) != 0;
    if (cancelled) {
        RemoveEntryList(&request->Tail.Overlay.ListEntry);
        Unqueued(ds, request);
    }
    ZarvoPlatformUnlock(&ds->lock);
    if (cancelled) {
        ZarvoLogMessage(ZX_LOG_DEBUG, "Cancelled pIo %p.", (void *)request);
        CompleteTop(ds, request);
        return;
    }
    ZarvoLogMessage(ZX_LOG_DEBUG, "Enqueuing pIo %p.", (void *)request);
}

void ZarvoCancelHeldTopRequest(ZarvoDevState *ds, IRP *request)
{
    ZarvoPlatformLock(&ds->lock);
    LIST_ENTRY *entry = &request->Tail.Overlay.ListEntry;
    if (entry->Flink != entry) {
        RemoveEntryList(entry);
        Unqueued(ds, request);
    }
    ZarvoPlatformUnlock(&ds->lock);
    ZarvoLogMessage(ZX_LOG_DEBUG, "Cancelled pIo %p.", (void *)request);
    CompleteTop(ds, request);
}

void OxsResumeIoAtTop(ZarvoDevState *ds)
{
    ZarvoPlatformLock(&ds->lock);
    if (ds->suspendNesting > 0 && --ds->suspendNesting == 0) {
        ds->suspendedAtTop = 0;
        ZarvoWakeCounted(ds);
        while (!ds->suspendedAtTop && !IsListEmpty(&ds->suspendQueue)) {
            IRP *request = CONTAINING_RECORD(RemoveHeadList(&ds->suspendQueue), IRP, Tail.Overlay.ListEntry);
            if (zarvoPlatformHooks.releaseTopRequest && zarvoPlatformHooks.releaseTopRequest(request) == 0) {
                Unqueued(ds, request); // its cancel routine completes it
                continue;
            }
            ZarvoPlatformUnlock(&ds->lock);
            ZarvoLogMessage(ZX_LOG_DEBUG, "Dispatching pIo %p.", (void *)request);
            ZarvoTopDispatch(ds, request);
            ZarvoPlatformLock(&ds->lock);
            if (--ds->topQueuedCount == 0 && ds->syncIoWaiters == 0)
                ZarvoWakeCounted(ds);
        }
    }
    ZarvoPlatformUnlock(&ds->lock);
    ZarvoDevStateClose(ds);
}

// ---- suspension of a base device ----------------------------------------------------

// Queueing has begun and no asynchronous pirp is inside or below the device.
// The id state's lock is held.
static int Drained(ZarvoDev *dev)
{
    return dev->queueing && ZarvoDevCount(dev, &ZarvoDevShare::asyncInProgress) == 0;
}

static void SuspendOnce(ZarvoDev *dev)
{
    OxsDeviceIdState *id = dev->idState;
    ZarvoPlatformLock(&id->lock);
    dev->suspendCount++;
    // With synchronous pirps inside, queueing starts when the last leaves.
    if (dev->syncInProgress == 0)
        dev->queueing = 1;
    ZarvoPlatformUnlock(&id->lock);
}

static void ResumeOnce(ZarvoDev *dev)
{
    OxsDeviceIdState *id = dev->idState;
    ZarvoPlatformLock(&id->lock);
    if (dev->suspendCount > 0 && --dev->suspendCount == 0) {
        dev->queueing = 0;
        ZarvoWakeCounted(id);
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

// Sets a flag of the handle under the id state's lock and wakes its waiters.
static void RaiseFlag(OxsSuspendHandle *handle, uint32_t *flag)
{
    OxsDeviceIdState *id = handle->device->idState;
    ZarvoPlatformLock(&id->lock);
    *flag = 1;
    ZarvoWakeCounted(id);
    ZarvoPlatformUnlock(&id->lock);
}

static void WaitForFlag(OxsSuspendHandle *handle, const uint32_t *flag)
{
    OxsDeviceIdState *id = handle->device->idState;
    ZarvoPlatformLock(&id->lock);
    while (!*flag)
        ZarvoSleepCounted(id);
    ZarvoPlatformUnlock(&id->lock);
}

// Time-out action of a timed suspension, on the time-out daemon.
static void AutoResume(void *arg)
{
    auto *handle = static_cast<OxsSuspendHandle *>(arg);
    RaiseFlag(handle, &handle->timedOut);
    ResumeOnce(handle->device);
    RaiseFlag(handle, &handle->autoResumed);
}

// Time-out action of a limited wait of OxsSuspendDeviceStatus.
static void AbortWait(void *arg)
{
    auto *handle = static_cast<OxsSuspendHandle *>(arg);
    RaiseFlag(handle, &handle->waitAborted);
}

OxsStatus OxsSuspendDeviceWithHandle(OxsSuspendHandle *handle, ZarvoDev *dev, uint32_t milliseconds)
{
    *handle = OxsSuspendHandle{};
    handle->device = dev;
    handle->timer = -1;
    SuspendOnce(dev);
    if (milliseconds) {
        int64_t timer = ZarvoTimeout((uint64_t)milliseconds * 1000u, AutoResume, handle);
        if (timer < 0) {
            ResumeOnce(dev);
            return OXS_STATUS_NO_TIMER;
        }
        handle->timer = timer;
    }
    return 0;
}

OxsSuspendHandle *OxsSuspendDevice(ZarvoDev *dev, uint32_t milliseconds)
{
    auto *handle = static_cast<OxsSuspendHandle *>(
        ZarvoPlatformMalloc(sizeof(OxsSuspendHandle), ZARVO_MALLOC_WAIT | ZARVO_MALLOC_ZERO, ZARVO_TAG_A));
    if (OxsSuspendDeviceWithHandle(handle, dev, milliseconds) != 0) {
        ZarvoPlatformFree(handle);
        return nullptr;
    }
    return handle;
}

OxsStatus OxsResumeDeviceWithHandle(OxsSuspendHandle *handle)
{
    if (handle->timer >= 0) {
        OxsDeviceIdState *id = handle->device->idState;
        ZarvoPlatformLock(&id->lock);
        uint32_t timedOut = handle->timedOut;
        ZarvoPlatformUnlock(&id->lock);
        if (timedOut) {
            WaitForFlag(handle, &handle->autoResumed);
            return OXS_STATUS_WAITED;
        }
        if (ZarvoTimeoutCancel(handle->timer) != 0) {
            // The automatic resume began meanwhile; the cancel waited for it.
            WaitForFlag(handle, &handle->autoResumed);
            return 0;
        }
    }
    ResumeOnce(handle->device);
    return 0;
}

OxsStatus OxsResumeDevice(OxsSuspendHandle *handle)
{
    OxsStatus status = OxsResumeDeviceWithHandle(handle);
    ZarvoPlatformFree(handle);
    return status;
}

OxsStatus OxsSuspendDeviceStatus(OxsSuspendHandle *handle, uint32_t wait, uint32_t milliseconds)
{
    ZarvoDev *dev = handle->device;
    OxsDeviceIdState *id = dev->idState;
    int32_t gone = 0;
    if (wait) {
        int64_t timer = -1;
        if (milliseconds) {
            timer = ZarvoTimeout((uint64_t)milliseconds * 1000u, AbortWait, handle);
            if (timer < 0)
                return OXS_STATUS_NO_TIMER;
        }
        // The I/O drained may end only by its own time-out: the wait also
        // ends when its caller goes (requester.h), whose exit waits for it.
        OxsCallerWait caller;
        gone = !OxsCallerWaitBegin(&caller, ZarvoWakeIdWaiters, id);
        ZarvoPlatformLock(&id->lock);
        while (!gone && !Drained(dev) && !handle->waitAborted && !handle->timedOut) {
            ZarvoSleepCounted(id);
            gone = OxsCallerWaitGone(&caller);
        }
        gone = gone && !Drained(dev) && !handle->timedOut;
        uint32_t aborted = handle->waitAborted;
        ZarvoPlatformUnlock(&id->lock);
        OxsCallerWaitEnd(&caller, gone);
        // A wait that ended otherwise takes its time-out back; when the
        // action is already running, the abort mark is awaited so that it
        // cannot land on a later wait.
        if (timer >= 0 && !aborted && ZarvoTimeoutCancel(timer) != 0)
            WaitForFlag(handle, &handle->waitAborted);
    }
    ZarvoPlatformLock(&id->lock);
    OxsStatus status = 0;
    if (handle->timedOut)
        status = OXS_STATUS_WAITED;
    else if (!Drained(dev))
        status = handle->waitAborted || gone ? OXS_STATUS_NO_MORE : OXS_STATUS_BUSY;
    handle->waitAborted = 0;
    ZarvoPlatformUnlock(&id->lock);
    return status;
}

void OxsSimpleSuspendDevice(ZarvoDev *dev)
{
    SuspendOnce(dev);
    OxsDeviceIdState *id = dev->idState;
    ZarvoPlatformLock(&id->lock);
    while (!Drained(dev))
        ZarvoSleepCounted(id);
    ZarvoPlatformUnlock(&id->lock);
}

void OxsSimpleResumeDevice(ZarvoDev *dev)
{
    ResumeOnce(dev);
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
