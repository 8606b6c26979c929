// Recognition of devices at level 9, DM's open and close callouts, and the
// configuration of devices that pending records wait for.
//
// All of it runs under OxavGpx's instance semaphore of level 9, except the
// configuration daemon's work, which DmConfigGhosts runs with the semaphore
// given back (configuring a device recognises it, which takes it).
#include <cstring>

#include "daemon.h"
#include "devid.h"
#include "dm.h"
#include "zarvo_dev.h"
#include "zarvo_log.h"

namespace
{

const OxsDevIdUnion *IdOf(GpxDeviceContext *context)
{
    return &context->extensionDevice->idState->deviceId;
}

void LogKeys(const char *format, OxsStatus status, uint64_t key, uint64_t a, uint64_t b)
{
    OxavLogEvent(DM_LOG_ERROR, DM_MODULE_NAME, DM_EVENT_RECOGNIZE, nullptr, format, (unsigned)status,
                 (unsigned long)key, (unsigned long)a, (unsigned long)b);
}

// The first record of the list for which `match` holds, or null.
template <typename Match> DmPendingRecord *First(ZarvoLe *head, Match match)
{
    if (head == nullptr)
        return nullptr;
    ZarvoLe *at = head;
    do {
        auto *record = reinterpret_cast<DmPendingRecord *>(at);
        if (match(record))
            return record;
        at = at->next;
    } while (at != head);
    return nullptr;
}

// A two-device record has found one of its devices: the device is held for
// it and marked with the record's key and, for the source, the feature, so
// that its I/O does not run unredirected or uncloned until the partner
// comes.
void MarkFound(DmPendingRecord *record, GpxDeviceContext *context, int32_t side)
{
    DmDeviceArea *area = DmAreaOf(context);
    record->foundSide = side;
    record->held = context;
    area->key = record->key;
    if (side != 1)
        return;
    if (record->guts == DmRedirectIoGuts) {
        if (!area->redirectOn)
            DmHold(context);
        area->redirectOn = 1;
    } else {
        DmCloneWritesBlock b;
        memcpy(&b, record->block, sizeof b);
        if (!area->cloneOn)
            DmHold(context);
        DmSetClone(area, &b);
    }
}

void RunOneDevice(DmPendingRecord *record, GpxDeviceContext *context)
{
    OxsStatus status = record->guts(context, record->block);
    if (status != 0) {
        OxavLogEvent(DM_LOG_ERROR, DM_MODULE_NAME, DM_EVENT_RECOGNIZE, nullptr,
                     "DmRecognize: unable to set up device.");
        const char *format = record->guts == FunnelIoGuts
                                 ? "FUNNEL_IO status 0x%x kmd key 0x%lx dmd key 0x%lx."
                                 : "LIMIT_ACCESS status 0x%x kmd key 0x%lx dmd key 0x%lx.";
        OxavLogEvent(DM_LOG_ERROR, DM_MODULE_NAME, DM_EVENT_RECOGNIZE, nullptr, format, (unsigned)status,
                     (unsigned long)record->key, (unsigned long)DmAreaOf(context)->key);
    }
    GpxDeviceClose(context);
    DmFreePending(record);
}

// Step 2: the waiting records naming this device as their first (side 1),
// then second (side 2) device.
void TakeWaiting(GpxDeviceContext *context, int32_t side)
{
    const OxsDevIdUnion *id = IdOf(context);
    ZarvoLe *kept = nullptr; // records whose device could not be opened
    for (;;) {
        DmPendingRecord *record = First(dmDriver.waiting, [&](DmPendingRecord *r) {
            const OxsDevIdUnion *named = side == 1 ? r->first : r->second;
            return named != nullptr && DmIdEqual(named, id);
        });
        if (record == nullptr)
            break;
        ZarvoDequeueLe(&dmDriver.waiting, &record->links);
        GpxDeviceContext *opened = DmOpen(id);
        if (opened == nullptr) {
            OxavLogEvent(DM_LOG_ERROR, DM_MODULE_NAME, DM_EVENT_RECOGNIZE, nullptr,
                         "DmRecognize: unable to manage device.");
            ZarvoEnqueue(&kept, &record->links);
            continue;
        }
        if (record->second == nullptr) {
            RunOneDevice(record, opened);
            continue;
        }
        MarkFound(record, opened, side);
        ZarvoEnqueue(&dmDriver.partner, &record->links);
    }
    for (ZarvoLe *at; (at = ZarvoDequeue(&kept)) != nullptr;)
        ZarvoEnqueue(&dmDriver.waiting, at);
}

// Step 3: partner records naming this device run once both are present.
void RunPartners(GpxDeviceContext *context)
{
    const OxsDevIdUnion *id = IdOf(context);
    ZarvoLe *deferred = nullptr;
    for (;;) {
        DmPendingRecord *record = First(dmDriver.partner, [&](DmPendingRecord *r) {
            return DmIdEqual(r->first, id) || DmIdEqual(r->second, id);
        });
        if (record == nullptr)
            break;
        ZarvoDequeueLe(&dmDriver.partner, &record->links);
        GpxDeviceContext *first = DmOpen(record->first);
        GpxDeviceContext *second = DmOpen(record->second);
        if (first == nullptr || second == nullptr) {
            OxavLogEvent(DM_LOG_ERROR, DM_MODULE_NAME, DM_EVENT_RECOGNIZE, nullptr,
                         "DmRecognize: unable to manage device (deferred).");
            if (first != nullptr)
                GpxDeviceClose(first);
            if (second != nullptr)
                GpxDeviceClose(second);
            ZarvoEnqueue(&deferred, &record->links);
            continue;
        }
        OxsStatus status = record->guts(first, record->block);
        if (status != 0) {
            OxavLogEvent(DM_LOG_ERROR, DM_MODULE_NAME, DM_EVENT_RECOGNIZE, nullptr,
                         "DmRecognize: unable to set up device (deferred).");
            LogKeys(record->guts == DmRedirectIoGuts
                        ? "REDIRECT_IO status 0x%x kmd key 0x%lx dmd keys 0x%lx 0x%lx."
                        : "CLONE_WRITES status 0x%x kmd key 0x%lx dmd keys 0x%lx 0x%lx.",
                    status, record->key, DmAreaOf(first)->key, DmAreaOf(second)->key);
            OxavLogEvent(DM_LOG_CRITICAL, DM_MODULE_NAME, DM_EVENT_RECOGNIZE, nullptr,
                         "Cannot preserve data integrity.");
        }
        GpxDeviceClose(first);
        GpxDeviceClose(second);
        DmFreePending(record);
    }
    for (ZarvoLe *at; (at = ZarvoDequeue(&deferred)) != nullptr;)
        ZarvoEnqueue(&dmDriver.partner, at);
}

// Work queued to the configuration daemon and not finished yet; the last
// one to finish sets dmConfigDone.
volatile LONG dmConfigLeft;
KEVENT dmConfigDone;

// The configuration daemon's work: one identity a pending record waits for.
void ConfigDeviceId(void *data)
{
    auto *state = static_cast<OxsDeviceIdState *>(data);
    OxavLogEvent(DM_LOG_DEBUG, DM_MODULE_NAME, DM_EVENT_RECOGNIZE, nullptr,
                 "DmConfigDeviceIdCallout: Configuring pDeviceIdState %p.", (void *)state);
    OxsConfigDeviceId(state);
    OxsDeviceIdClose(state);
    if (InterlockedDecrement(&dmConfigLeft) == 0)
        KeSetEvent(&dmConfigDone, IO_NO_INCREMENT, FALSE);
}

} // namespace

void DmRecognize(GpxDeviceContext *context)
{
    DmProcessKmdRecords();
    TakeWaiting(context, 1);
    TakeWaiting(context, 2);
    RunPartners(context);
}

void DmOpenCallout(GpxDeviceContext *context)
{
    DmDeviceArea *area = DmAreaOf(context);
    area->context = context;
    ZarvoInitializeLock(&area->lock, "DmDeviceLock", ZARVO_LOCK_CLASS_OBJECT);
    ZarvoInitializeCondVar(&area->condition);
    area->groupLinks.next = area->groupLinks.prev = &area->groupLinks;
    area->pseudoDisabled = 0;
    area->skippedOffset = -1;
    area->runTimer = -1;
    ZarvoEnqueue(&dmDriver.devices, &area->deviceLinks);
    dmDriver.deviceCount++;
}

void DmCloseCallout(GpxDeviceContext *context)
{
    DmDeviceArea *area = DmAreaOf(context);
    // No timer of a run may outlive the area.
    DmEndSanCopyRun(area);
    ZarvoDequeueLe(&dmDriver.devices, &area->deviceLinks);
    // A device let go while still grouped (at shutdown) leaves its group.
    area->groupLinks.prev->next = area->groupLinks.next;
    area->groupLinks.next->prev = area->groupLinks.prev;
    if (area->pseudoDisabled)
        DmWinDisablePseudoCallout(context, 0);
    ZarvoFreeCondVar(&area->condition);
    ZarvoFreeLock(&area->lock);
    dmDriver.deviceCount--;
}

void DmSizeChanged(GpxDeviceContext *context)
{
    GpxUpdateSizeUp(context);
}

OxsStatus DmConfigGhosts(void)
{
    if (dmDriver.reRecognize)
        GpxRecognizeAllDevices(&DmManagerNode);
    // The identities to configure, taken while the lists are still guarded.
    uint32_t count = 0;
    if (dmDriver.waiting != nullptr) {
        ZarvoLe *at = dmDriver.waiting;
        do {
            count++;
            at = at->next;
        } while (at != dmDriver.waiting);
    }
    OxsDeviceIdState **states = nullptr;
    if (count != 0) {
        states = static_cast<OxsDeviceIdState **>(
            ZarvoPlatformMalloc(count * sizeof *states, ZARVO_MALLOC_WAIT | ZARVO_MALLOC_ZERO, ZARVO_TAG_A));
        uint32_t i = 0;
        ZarvoLe *at = dmDriver.waiting;
        do {
            states[i++] = OxsDeviceIdOpen(reinterpret_cast<DmPendingRecord *>(at)->first);
            at = at->next;
        } while (at != dmDriver.waiting);
    }
    GpxPutManagerSema(&DmManagerNode);
    dmDriver.configDaemon = ZarvoCreateThreadedDaemon("DmConfigDaemon", 1);
    KeInitializeEvent(&dmConfigDone, NotificationEvent, FALSE);
    // One count for this loop, so the work cannot finish it before the
    // loop has queued everything.
    dmConfigLeft = 1;
    for (uint32_t i = 0; i < count; i++) {
        OxsDeviceIdState *state = states[i];
        if (state == nullptr)
            continue;
        if (state->top != nullptr) {
            OxavLogEvent(DM_LOG_DEBUG, DM_MODULE_NAME, DM_EVENT_RECOGNIZE, nullptr,
                         "DmConfigGhostsCallout: Configured device not recognized by DM.");
            OxsDeviceIdClose(state);
            continue;
        }
        InterlockedIncrement(&dmConfigLeft);
        if (ZarvoEnqueueForDaemonX(dmDriver.configDaemon, state, ConfigDeviceId, nullptr, 1, 0) != 0) {
            InterlockedDecrement(&dmConfigLeft);
            OxsDeviceIdClose(state);
        }
    }
    // The daemon drops work still queued when it ends: wait for it first.
    if (InterlockedDecrement(&dmConfigLeft) != 0)
        KeWaitForSingleObject(&dmConfigDone, Executive, KernelMode, FALSE, nullptr);
    ZarvoDestroyDaemon(dmDriver.configDaemon);
    dmDriver.configDaemon = nullptr;
    if (states != nullptr)
        ZarvoPlatformFree(states);
    GpxGetManagerSema(&DmManagerNode);
    if (dmDriver.waiting != nullptr || dmDriver.partner != nullptr)
        OxavLogEvent(DM_LOG_DEBUG, DM_MODULE_NAME, DM_EVENT_RECOGNIZE, nullptr,
                     "DmConfigGhosts: KMD records remain.");
    return 0;
}
