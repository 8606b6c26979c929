// Performance monitoring (see mpx_pmi.h for the states and the locks).
#include "mpx_pmi.h"

#include <cstring>

#include "nt/kernel.h"
#include "nt/srb.h"

#include "dsm_pirp.h"
#include "event_queue.h"
#include "mpx_dispatch.h"
#include "mpx_hooks.h"
#include "mpx_lam.h"
#include "mpx_objects.h"
#include "mpx_periodic.h"
#include "mpx_request.h"
#include "mpx_start.h"
#include "oxav_mpapi/iocmd.h"
#include "oxav_mpapi/mpx_events.h"
#include "oxav_mpapi/mpx_records.h"
#include "platform_services.h"
#include "timeout.h"
#include "zarvo_log.h"

#define MPX_PMI_TAG ('I' - 'A') // "OxaI"
#define NS_PER_MS 1000000ull

MpxPmiState mpxPmi = {};
ZarvoDaemon *(*mpxPmiCreateDaemon)(const char *name, int32_t threads) = ZarvoCreateThreadedDaemon;

// ---- timing ------------------------------------------------------------------------------------------

void MpxPmiInitTiming(void)
{
    LARGE_INTEGER frequency;
    KeQueryPerformanceCounter(&frequency);
    uint64_t f = frequency.QuadPart > 0 ? (uint64_t)frequency.QuadPart : 1;
    if (f > 10000000) {
        mpxPmi.divisor = f / 10;
        mpxPmi.multiplier = 100000;
    } else {
        mpxPmi.divisor = f;
        mpxPmi.multiplier = 1000000;
    }
    mpxLatencyBounds[MPX_LATENCY_BUCKETS - 1] = ~0ull;
    if (mpxPmi.multiplier * 1000 / mpxPmi.divisor < 10000) {
        // Finer than 10 microseconds: B14 is 10 seconds and each bound below
        // is the one above divided by the square root of 10.
        uint64_t bound = 10ull * 1000000 * mpxPmi.divisor / mpxPmi.multiplier;
        for (int32_t b = MPX_LATENCY_BUCKETS - 2; b >= 0; b--) {
            mpxLatencyBounds[b] = bound;
            bound = (bound * 100000000 + 158113883) / 316227766;
        }
    } else {
        for (int32_t b = 0; b < MPX_LATENCY_BUCKETS - 1; b++)
            mpxLatencyBounds[b] = (1ull << b) - 1;
    }
    // Before monitoring can be switched on, so nobody waits on it yet.
    ZarvoInitializeSema(&mpxPmi.stopSema, "MpxPmiStopping", 0);
    mpxPmi.timerId = -1;
}

uint32_t MpxPmiSizeBucket(uint32_t bytes)
{
    uint32_t bucket = 0;
    for (uint64_t limit = 512; bytes > limit && bucket < MPX_PERF_BUCKETS - 1; limit <<= 1)
        bucket++;
    return bucket;
}

static uint64_t Counter(void)
{
    return (uint64_t)KeQueryPerformanceCounter(nullptr).QuadPart;
}

static uint64_t Microseconds(uint64_t ticks)
{
    return mpxPmi.divisor != 0 ? ticks * mpxPmi.multiplier / mpxPmi.divisor : ticks;
}

// ---- accounting --------------------------------------------------------------------------------------

static const uint8_t *RequestCdb(MpPirp *request)
{
    if (request->cdb != nullptr)
        return request->cdb;
    if (request->pirp == nullptr || request->pirp->irp == nullptr)
        return nullptr;
    IO_STACK_LOCATION *location = IoGetCurrentIrpStackLocation(request->pirp->irp);
    if (location->MajorFunction != IRP_MJ_SCSI)
        return nullptr;
    auto *srb = static_cast<SCSI_REQUEST_BLOCK *>(
        request->pirp->srb != nullptr ? request->pirp->srb : location->Parameters.Scsi.Srb);
    return srb != nullptr ? srb->Cdb : nullptr;
}

uint32_t MpxPmiIoClass(MpPirp *request)
{
    uint32_t ioClass = 3;
    if (request->rwMark || request->rwOpcode) {
        ioClass = request->readMark ? MPX_IO_CLASS_READ : MPX_IO_CLASS_WRITE;
    } else {
        const uint8_t *cdb = RequestCdb(request);
        if (cdb != nullptr && cdb[0] == 0x12 && (cdb[1] & 1) == 0 && cdb[2] == 0)
            ioClass = 2;
    }
    request->ioClass = ioClass;
    return ioClass;
}

void MpxPmiTimeRequest(MpPirp *request, MpxVol *volume)
{
    bool reports = volume->lam != nullptr && volume->lam->perfRptEnabled &&
                   (volume->arrayPerf[0] != nullptr || volume->arrayPerf[1] != nullptr);
    if (!volume->perf.enabled && !reports)
        return;
    uint64_t now = Counter();
    request->startTime = now != 0 ? (int64_t)now : 1; // 0 means untimed
    request->ioClass = MPX_IO_CLASS_UNSET;
}

void MpxPmiVolumeCreated(MpxVol *volume)
{
    volume->perf.enabled = mpxPmi.enabled;
}

void MpxPmiAccount(MpPirp *request, MpxVol *volume, int32_t success)
{
    if (request->startTime == 0 || !volume->perf.enabled)
        return;
    uint32_t ioClass = request->ioClass == MPX_IO_CLASS_UNSET ? MpxPmiIoClass(request) : request->ioClass;
    MpxVolPerfBlock *perf = &volume->perf;
    if (!success) {
        if (ioClass <= MPX_IO_CLASS_WRITE)
            perf->failed[ioClass]++;
        return;
    }
    uint64_t now = Counter();
    uint64_t start = (uint64_t)request->startTime;
    uint64_t latency = now > start ? now - start : 0;
    if (latency > perf->maxLatency[ioClass])
        perf->maxLatency[ioClass] = latency;
    if (ioClass > MPX_IO_CLASS_WRITE)
        return;
    uint32_t bucket = MpxPmiSizeBucket(request->transferLength);
    perf->count[ioClass][bucket]++;
    perf->blocks[ioClass][bucket] += request->transferLength / 512;
    perf->latencySum[ioClass][bucket] += latency;
    if (request->attempts > 1) {
        uint64_t last = (uint64_t)request->pathStartTime;
        perf->retried[ioClass][bucket]++;
        perf->retryTicks[ioClass][bucket] += last > start ? last - start : 0;
    }
}

void MpxVolArrayPerfData(MpPirp *request, MpxVol *volume, int32_t success)
{
    MpxDevice *path = request->selectedPath;
    if (!success || request->startTime == 0 || path == nullptr || path->stsys == nullptr)
        return;
    if (!request->rwMark && !request->rwOpcode)
        return;
    uint32_t frame = path->stsys->frameIndex < MPX_VOL_ARRAY_SLOTS ? path->stsys->frameIndex : 0;
    MpxVolArrayPerf *record = volume->arrayPerf[frame];
    if (record == nullptr)
        return;
    uint64_t now = Counter();
    uint64_t ticks = now > (uint64_t)request->startTime ? now - (uint64_t)request->startTime : 0;
    uint32_t direction = request->readMark ? 0 : 1;
    record->completed[direction]++;
    record->kilobytes[direction] += request->transferLength / 1024;
    record->latencyUs[direction] += Microseconds(ticks);
    volume->arrayLastIo[frame] = OxsPlatformGetTime();
    if (mpxDispatchOptions.requestTrace)
        ZarvoLogDump(ZX_LOG_DEBUG, "VOL PERF DATA:", reinterpret_cast<const unsigned char *>(record),
                     sizeof *record);
}

// ---- state and list walks ----------------------------------------------------------------------------

void MpxPmiGetState(MpxPerfSvcRecord *record)
{
    record->enabled = mpxPmi.enabled;
    record->interval = mpxPmi.interval;
    record->samples = mpxPmi.samples;
    uint64_t now = OxsPlatformGetTime();
    record->nextSampleMs =
        mpxPmi.nextTime > now ? (uint32_t)((mpxPmi.nextTime - now + NS_PER_MS - 1) / NS_PER_MS) : 0;
    record->instanceCounter = mpxPmi.instanceCounter;
}

uint32_t MpxPmiCountInstance(void)
{
    uint32_t count = 0;
    for (MpxPmiInstance *i = mpxPmi.oldest; i != nullptr; i = i->next)
        count++;
    return count;
}

MpxPmiInstance *MpxPmiMatchInstance(uint32_t instance)
{
    for (MpxPmiInstance *i = mpxPmi.oldest; i != nullptr; i = i->next)
        if (i->instance == instance)
            return i;
    return nullptr;
}

static void FreeInstance(MpxPmiInstance *instance)
{
    while (MpxPmiVolRecord *v = instance->volumes) {
        instance->volumes = v->next;
        ZarvoPlatformFree(v);
    }
    ZarvoPlatformFree(instance);
}

static void DropOldest(void)
{
    MpxPmiInstance *oldest = mpxPmi.oldest;
    mpxPmi.oldest = oldest->next;
    if (mpxPmi.oldest == nullptr)
        mpxPmi.newest = nullptr;
    mpxPmi.instanceCount--;
    FreeInstance(oldest);
}

// ---- snapshots ---------------------------------------------------------------------------------------

static uint32_t PathsWithSlot(MpxVol *volume)
{
    uint32_t count = 0;
    for (MpxDevice *p = volume->paths; p != nullptr; p = p->nextInVol)
        count += p->slot != MPX_NO_SLOT;
    return count;
}

static void ResetPathExtremes(MpxPathPerfBlock *perf)
{
    perf->maxLatency[MPX_IO_CLASS_READ] = perf->maxLatency[MPX_IO_CLASS_WRITE] = 0;
    perf->minLatency[0] = perf->minLatency[1] = -1;
}

void MpxPmiCapture(void)
{
    auto *node = static_cast<MpxPmiInstance *>(
        ZarvoPlatformMalloc(sizeof(MpxPmiInstance), ZARVO_MALLOC_WAIT | ZARVO_MALLOC_ZERO, MPX_PMI_TAG));
    MpxPmiVolRecord **tail = &node->volumes;
    uint64_t now = OxsPlatformGetTime();
    // Paths join and leave only under "pMpxRWSema" held exclusively, as the
    // caller holds it: the count taken before the allocation stays right.
    for (MpxVol *volume = mpxGlobals.volumes; volume != nullptr; volume = volume->next) {
        uint32_t paths = PathsWithSlot(volume);
        size_t bytes = offsetof(MpxPmiVolRecord, paths) + (paths != 0 ? paths : 1) * sizeof(MpxRawPerfPath);
        auto *record = static_cast<MpxPmiVolRecord *>(
            ZarvoPlatformMalloc(bytes, ZARVO_MALLOC_WAIT | ZARVO_MALLOC_ZERO, MPX_PMI_TAG));
        record->time = now;
        record->volInstance = volume->instance;
        record->pathCount = paths;
        ZarvoPlatformLock(&volume->volLock);
        record->volume = volume->perf;
        uint32_t n = 0;
        for (MpxDevice *p = volume->paths; p != nullptr && n < paths; p = p->nextInVol) {
            if (p->slot == MPX_NO_SLOT)
                continue;
            record->paths[n].slot = (uint32_t)p->slot;
            record->paths[n].deadCount = p->deadCount;
            record->paths[n].block = p->perf;
            ResetPathExtremes(&p->perf);
            n++;
        }
        ZarvoPlatformUnlock(&volume->volLock);
        *tail = record;
        tail = &record->next;
    }
    node->instance = ++mpxPmi.instanceCounter;
    if (mpxPmi.newest != nullptr)
        mpxPmi.newest->next = node;
    else
        mpxPmi.oldest = node;
    mpxPmi.newest = node;
    mpxPmi.instanceCount++;
    if (node->volumes != nullptr) {
        uint8_t payload[24] = {};
        uint32_t words[3] = {node->instance, 1, 1};
        memcpy(payload, &now, sizeof now);
        memcpy(payload + 8, words, sizeof words);
        ZxNotifyEvent(MPX_EVENT_PMI_RAW_DATA, payload, sizeof payload, 0, nullptr);
        OxavLogEvent(ZX_LOG_DEBUG, MPX_LOG_MODULE, 1, nullptr, "PMI raw data ready, instance %d",
                     (int)node->instance);
    }
    while (mpxPmi.instanceCount > mpxPmi.samples)
        DropOldest();
}

// ---- timer and daemon work ---------------------------------------------------------------------------

// Arms the snapshot timer for the time left; a failure leaves the re-arm
// mark for the next periodic pass. "pMpxRWSema" held exclusively.
static void ArmLocked(void)
{
    uint64_t now = OxsPlatformGetTime();
    uint64_t left = mpxPmi.nextTime > now ? (mpxPmi.nextTime - now) / 1000 : 0;
    if (left == 0)
        left = 1;
    if (left > MPX_PMI_MAX_TIMER_US)
        left = MPX_PMI_MAX_TIMER_US;
    int64_t id = ZarvoTimeout(left, MpxPmiTimerCallout, nullptr);
    if (id < 0) {
        mpxPmi.rearmNeeded = 1;
        OxavLogEvent(ZX_LOG_ERROR, MPX_LOG_MODULE, 0, nullptr, "Could not set PMI timer");
        return;
    }
    mpxPmi.rearmNeeded = 0;
    __atomic_store_n(&mpxPmi.timerId, id, __ATOMIC_SEQ_CST);
}

static bool TakingSnapshots(void)
{
    return mpxPmi.enabled && mpxPmi.operation == MPX_PERF_OP_SNAPSHOTS && mpxPmi.daemon != nullptr;
}

// Queues the work unless it is queued or running already.
static void QueueWork(void)
{
    uint32_t idle = 0;
    if (!__atomic_compare_exchange_n(&mpxPmi.workPending, &idle, 1, false, __ATOMIC_SEQ_CST,
                                     __ATOMIC_SEQ_CST))
        return;
    if (ZarvoPlatformLogOn(PLATFORM_LOG_DAEMON_EVENTS))
        ZarvoLogMessage(ZX_LOG_DEBUG, "pDaemon %x pData %x callout %x pDaemonQueueEntry %x.",
                        (unsigned)(uintptr_t)mpxPmi.daemon, 0u, (unsigned)(uintptr_t)MpxPmiDaemonWork,
                        (unsigned)(uintptr_t)&mpxPmi.queueEntry);
    ZarvoEnqueueForDaemonX(mpxPmi.daemon, nullptr, MpxPmiDaemonWork, &mpxPmi.queueEntry, 0, 0);
}

void MpxPmiArmTimer(void)
{
    if (mpxPmi.rearmNeeded && TakingSnapshots() && !mpxPmi.stopping &&
        __atomic_load_n(&mpxPmi.workPending, __ATOMIC_SEQ_CST) == 0)
        ArmLocked();
}

void MpxPmiTimerCallout(void *)
{
    QueueWork();
}

void MpxPmiDaemonWork(void *)
{
    ZarvoRWSemaGet(&mpxGlobals.rwSema, ZARVO_RWSEMA_WRITE);
    // One timer at a time: an enable may queue the work while a timer is
    // armed; that timer is cancelled here (or has fired already).
    int64_t old = __atomic_exchange_n(&mpxPmi.timerId, -1, __ATOMIC_SEQ_CST);
    if (old >= 0)
        ZarvoTimeoutCancel(old);
    uint64_t interval = (uint64_t)mpxPmi.interval * NS_PER_MS;
    uint64_t now = OxsPlatformGetTime();
    bool running = TakingSnapshots() && !mpxPmi.stopping && interval != 0;
    if (running && now >= mpxPmi.nextTime) {
        MpxPmiCapture();
        while (mpxPmi.nextTime <= now)
            mpxPmi.nextTime += interval;
    }
    if (mpxPmi.stopping) {
        __atomic_store_n(&mpxPmi.workPending, 0, __ATOMIC_SEQ_CST);
        ZarvoPutSema(&mpxPmi.stopSema);
    } else {
        if (running)
            ArmLocked();
        __atomic_store_n(&mpxPmi.workPending, 0, __ATOMIC_SEQ_CST);
    }
    ZarvoRWSemaPut(&mpxGlobals.rwSema, ZARVO_RWSEMA_WRITE);
}

void MpxPmiStop(void)
{
    while (mpxPmi.stopInProgress) {
        ZarvoRWSemaPut(&mpxGlobals.rwSema, ZARVO_RWSEMA_WRITE);
        ZarvoDelayOneSecond();
        ZarvoRWSemaGet(&mpxGlobals.rwSema, ZARVO_RWSEMA_WRITE);
    }
    mpxPmi.stopInProgress = 1;
    int64_t id = __atomic_exchange_n(&mpxPmi.timerId, -1, __ATOMIC_SEQ_CST);
    if (id >= 0)
        ZarvoTimeoutCancel(id); // a callout under way has queued the work when this returns
    if (__atomic_load_n(&mpxPmi.workPending, __ATOMIC_SEQ_CST) != 0) {
        mpxPmi.stopping = 1;
        ZarvoRWSemaPut(&mpxGlobals.rwSema, ZARVO_RWSEMA_WRITE);
        ZarvoGetSema(&mpxPmi.stopSema);
        ZarvoRWSemaGet(&mpxGlobals.rwSema, ZARVO_RWSEMA_WRITE);
        mpxPmi.stopping = 0;
    }
    while (mpxPmi.oldest != nullptr)
        DropOldest();
    mpxPmi.interval = mpxPmi.samples = 0;
    mpxPmi.nextTime = 0;
    mpxPmi.rearmNeeded = 0;
    if (mpxPmi.daemon != nullptr)
        ZarvoDestroyDaemon(mpxPmi.daemon);
    mpxPmi.daemon = nullptr;
    mpxPmi.enabled = 0;
    mpxPmi.stopInProgress = 0;
}

// ---- commands ----------------------------------------------------------------------------------------

static void SetVolumesEnabled(uint32_t enabled, bool clear)
{
    for (MpxVol *volume = mpxGlobals.volumes; volume != nullptr; volume = volume->next) {
        ZarvoPlatformLock(&volume->volLock);
        if (clear) {
            memset(&volume->perf, 0, sizeof volume->perf);
            for (MpxDevice *p = volume->paths; p != nullptr; p = p->nextInVol) {
                memset(&p->perf, 0, sizeof p->perf);
                p->perf.minLatency[0] = p->perf.minLatency[1] = -1;
            }
        }
        volume->perf.enabled = enabled;
        ZarvoPlatformUnlock(&volume->volLock);
    }
}

static void LogSetting(const char *state)
{
    MpxEventData *data = static_cast<MpxEventData *>(
        ZarvoPlatformMalloc(sizeof(MpxEventData), ZARVO_MALLOC_ZERO, MPX_PMI_TAG));
    if (data != nullptr) {
        memcpy(data->record.bytes + 0, &mpxPmi.interval, 4);
        memcpy(data->record.bytes + 8, &mpxPmi.samples, 4);
        memcpy(data->record.bytes + 12, &mpxPmi.enabled, 4);
    }
    OxavLogEvent(ZX_LOG_INFO, MPX_LOG_MODULE, OXAV_EVENT_MP_PERFMON_SETTING_CHANGE, data,
                 "Performance monitoring globally %s, interval %d msecs, samples %d", state,
                 (int)mpxPmi.interval, (int)mpxPmi.samples);
    if (data != nullptr)
        ZarvoPlatformFree(data);
}

// Disable, or the end of a failed enable.
static void Disable(uint32_t operation)
{
    if (operation == MPX_PERF_OP_SNAPSHOTS)
        MpxPmiStop();
    else
        mpxPmi.enabled = 0;
    SetVolumesEnabled(0, false);
}

static uint32_t Enable(const MpxPerfSvcRecord *request)
{
    SetVolumesEnabled(1, true);
    if (request->operation == MPX_PERF_OP_SNAPSHOTS) {
        if (mpxPmi.daemon == nullptr) {
            ZarvoDaemon *daemon = mpxPmiCreateDaemon("MpxPmiDaemon", 1);
            if (daemon != nullptr && daemon->threadCount == 0) {
                ZarvoDestroyDaemon(daemon);
                daemon = nullptr;
            }
            if (daemon == nullptr) {
                OxavLogEvent(ZX_LOG_ERROR, MPX_LOG_MODULE, 0, nullptr,
                             "Performance monitoring global enable failed");
                Disable(MPX_PERF_OP_SNAPSHOTS);
                return OXS_STATUS_ENABLE_FAILED;
            }
            mpxPmi.daemon = daemon;
        }
        mpxPmi.interval = request->interval;
        mpxPmi.samples = request->samples;
    }
    mpxPmi.operation = request->operation;
    mpxPmi.enabled = 1;
    mpxPmi.nextTime = OxsPlatformGetTime();
    if (request->operation == MPX_PERF_OP_SNAPSHOTS)
        QueueWork();
    LogSetting("enabled");
    return OXS_STATUS_SUCCESS;
}

uint32_t MpxIocmdSetPerfSvc(void *record, uint32_t size)
{
    if (size != MPX_PMI_STATE_BYTES)
        return OXS_STATUS_BAD_SIZE;
    auto *request = static_cast<MpxPerfSvcRecord *>(record);
    if (request->operation != MPX_PERF_OP_CURRENT && request->operation != MPX_PERF_OP_SNAPSHOTS)
        return OXS_STATUS_INVALID_ARGUMENT;
    // Snapshots need a positive interval: with 0 the next snapshot time
    // could never be advanced past now.
    if (request->enabled && request->operation == MPX_PERF_OP_SNAPSHOTS && request->interval == 0)
        return OXS_STATUS_INVALID_ARGUMENT;
    ZarvoRWSemaGet(&mpxGlobals.rwSema, ZARVO_RWSEMA_WRITE);
    uint32_t answer = OXS_STATUS_SUCCESS;
    if (request->enabled && mpxPmi.enabled) {
        answer = OXS_STATUS_BAD_VALUE;
    } else if (request->enabled) {
        answer = Enable(request);
    } else {
        Disable(request->operation);
        LogSetting("disabled");
    }
    if (answer == OXS_STATUS_SUCCESS)
        MpxPmiGetState(request);
    ZarvoRWSemaPut(&mpxGlobals.rwSema, ZARVO_RWSEMA_WRITE);
    return answer;
}

uint32_t MpxIocmdGetPerfSvc(void *record, uint32_t size)
{
    if (size != MPX_PMI_STATE_BYTES)
        return OXS_STATUS_BAD_SIZE;
    auto *request = static_cast<MpxPerfSvcRecord *>(record);
    if (request->operation != MPX_PERF_OP_CURRENT && request->operation != MPX_PERF_OP_SNAPSHOTS)
        return OXS_STATUS_INVALID_ARGUMENT;
    ZarvoRWSemaGet(&mpxGlobals.rwSema, ZARVO_RWSEMA_READ);
    MpxPmiGetState(request);
    ZarvoRWSemaPut(&mpxGlobals.rwSema, ZARVO_RWSEMA_READ);
    request->divisor = mpxPmi.divisor;
    request->multiplier = mpxPmi.multiplier;
    uint64_t coarse = mpxPmi.divisor != 0 && mpxPmi.multiplier / mpxPmi.divisor < 11 ? 1 : 0;
    request->coarseScale = request->coarseScale2 = coarse;
    memcpy(request->bounds, mpxLatencyBounds, sizeof request->bounds);
    return OXS_STATUS_SUCCESS;
}

static uint32_t CopyCurrent(MpxRawPerfData *request)
{
    MpxVol *volume = mpxGlobals.volumes;
    while (volume != nullptr && volume->instance != request->volInstance)
        volume = volume->next;
    if (volume == nullptr || volume->refCount == 0)
        return OXS_STATUS_NO_SUCH_VOLUME;
    uint64_t now = OxsPlatformGetTime();
    ZarvoPlatformLock(&volume->volLock);
    request->volume = volume->perf;
    uint32_t n = 0;
    for (MpxDevice *p = volume->paths; p != nullptr && n < MPX_PERF_MAX_PATHS; p = p->nextInVol, n++) {
        request->paths[n].slot = (uint32_t)p->slot;
        request->paths[n].deadCount = p->deadCount;
        request->paths[n].block = p->perf;
    }
    ZarvoPlatformUnlock(&volume->volLock);
    request->pathCount = n;
    request->now = request->dataTime = now;
    return OXS_STATUS_SUCCESS;
}

static uint32_t CopySnapshot(MpxRawPerfData *request)
{
    MpxPmiInstance *instance = MpxPmiMatchInstance(request->sampleId);
    if (instance == nullptr)
        return OXS_STATUS_INVALID_ARGUMENT;
    MpxPmiVolRecord *record = instance->volumes;
    while (record != nullptr && record->volInstance != request->volInstance)
        record = record->next;
    if (record == nullptr)
        return OXS_STATUS_NO_SUCH_VOLUME;
    uint32_t n = record->pathCount < MPX_PERF_MAX_PATHS ? record->pathCount : MPX_PERF_MAX_PATHS;
    request->volume = record->volume;
    memcpy(request->paths, record->paths, n * sizeof(MpxRawPerfPath));
    request->pathCount = n;
    request->now = OxsPlatformGetTime();
    request->dataTime = record->time;
    return OXS_STATUS_SUCCESS;
}

uint32_t MpxIocmdGetRawPerfData(void *record, uint32_t size)
{
    if (size != sizeof(MpxRawPerfData))
        return OXS_STATUS_BAD_SIZE;
    auto *request = static_cast<MpxRawPerfData *>(record);
    if (request->operation != MPX_PERF_OP_CURRENT && request->operation != MPX_PERF_OP_SNAPSHOTS)
        return OXS_STATUS_INVALID_ARGUMENT;
    ZarvoRWSemaGet(&mpxGlobals.rwSema, ZARVO_RWSEMA_READ);
    uint32_t answer;
    if (request->volInstance >= mpxGlobals.nextInstance)
        answer = MP_STATUS_PATH_NOT_JOINED; // raw 3: beyond every instance given
    else if (request->operation == MPX_PERF_OP_CURRENT)
        answer = CopyCurrent(request);
    else
        answer = CopySnapshot(request);
    if (answer == OXS_STATUS_SUCCESS)
        request->version = MPX_RAW_PERF_VERSION;
    ZarvoRWSemaPut(&mpxGlobals.rwSema, ZARVO_RWSEMA_READ);
    return answer;
}

// ---- the engine's slots ------------------------------------------------------------------------------

// Completion accounting of a timed request; volLock held.
static void AccountRequest(MpPirp *request, int32_t success)
{
    MpxVol *volume = request->volume;
    MpxPmiAccount(request, volume, success);
    if (volume->lam != nullptr && volume->lam->perfRptEnabled)
        MpxVolArrayPerfData(request, volume, success);
}

void MpxPmiInstallHooks(void)
{
    mpxDispatchHooks.accountRequest = AccountRequest;
    mpxPeriodicHooks.pmiArmTimer = MpxPmiArmTimer;
    mpxEngineHooks.stopPerformanceMonitoring = MpxPmiStop;
}
