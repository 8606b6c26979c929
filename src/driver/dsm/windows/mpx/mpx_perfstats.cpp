// Statistics reporting to arrays (see mpx_perfstats.h for the kinds and the
// locks).
#include "mpx_perfstats.h"

#include <cstdio>
#include <cstring>

#include "oxav_mpapi/iocmd.h"
#include "oxav_mpapi/mpx_events.h"
#include "oxav_mpapi/scsi_cdb.h"

#include "daemon.h"
#include "lam_kald.h"
#include "mpx_hooks.h"
#include "mpx_lam.h"
#include "mpx_logpage.h"
#include "mpx_objects_internal.h"
#include "mpx_periodic.h"
#include "mpx_start.h"
#include "platform_services.h"
#include "scsi_cmd.h"
#include "timeout.h"
#include "zarvo_log.h"

#define MPX_REPORT_TAG ('R' - 'A') // "OxaR"
#define NS_PER_MS 1000000ull
#define NS_PER_SECOND 1000000000ull

MpxPerfStatsSettings mpxPerfStats = {60000, MpxGetHostRegInfo};

// ---- small helpers ---------------------------------------------------------------------------------

static void Put16(uint8_t *at, uint32_t value)
{
    at[0] = (uint8_t)(value >> 8);
    at[1] = (uint8_t)value;
}

static void Put64(uint8_t *at, uint64_t value)
{
    for (int i = 0; i < 8; i++)
        at[i] = (uint8_t)(value >> (56 - 8 * i));
}

// The per-array slot of a storage system in each volume.
static uint32_t SlotOf(const MpxStsys *stsys)
{
    return stsys->frameIndex < MPX_VOL_ARRAY_SLOTS ? stsys->frameIndex : 0;
}

static MpxDevice *FirstPath(const MpxStsys *stsys)
{
    return MpxRecordOf<MpxDevice>(stsys->paths, offsetof(MpxDevice, stsysLink));
}

// Sets or clears a reporting flag: whether it changed, with the flags after.
static bool ChangeFlag(MpxStsys *stsys, uint16_t bit, bool on, uint16_t *after)
{
    ZarvoPlatformLock(&stsys->stsysLock);
    bool was = (stsys->reportingFlags & bit) != 0;
    if (on)
        stsys->reportingFlags |= bit;
    else
        stsys->reportingFlags &= (uint16_t)~bit;
    *after = stsys->reportingFlags;
    ZarvoPlatformUnlock(&stsys->stsysLock);
    return was != on;
}

static bool FlagSet(MpxStsys *stsys, uint16_t bit)
{
    ZarvoPlatformLock(&stsys->stsysLock);
    bool set = (stsys->reportingFlags & bit) != 0;
    ZarvoPlatformUnlock(&stsys->stsysLock);
    return set;
}

// A host name within its 32 bytes, cut at its first ".".
static void CutHostName(char *name)
{
    name[MPX_PERF_HOST_NAME_BYTES - 1] = '\0';
    if (char *dot = strchr(name, '.'))
        *dot = '\0';
}

// Refreshes the host-name buffer from the stored host-registration
// information; without any it stays as it was.
static void RefreshHostName(void)
{
    char identity[MPX_HOST_REG_UUID] = {};
    char name[MPX_PERF_HOST_NAME_BYTES] = {};
    memcpy(name, mpxDriverSwitches.hostName, sizeof name - 1);
    if (mpxPerfStats.hostRegInfo != nullptr)
        mpxPerfStats.hostRegInfo(identity, name);
    CutHostName(name);
    if (strncmp(name, mpxDriverSwitches.hostName, sizeof mpxDriverSwitches.hostName) == 0)
        return;
    memset(mpxDriverSwitches.hostName, 0, sizeof mpxDriverSwitches.hostName);
    memcpy(mpxDriverSwitches.hostName, name, strlen(name));
}

// ---- switches ----------------------------------------------------------------------------------------

struct MpxReportingKind {
    uint32_t LamDescriptor::*enabled;
    int32_t masterSwitch;
    uint16_t flag;
    int32_t (*enqueue)(MpxDevice *path, uint32_t enable);
};

static const MpxReportingKind mpxReportingKinds[] = {
    {&LamDescriptor::devUsageEnabled, MPX_SWITCH_DEV_USAGE, MPX_REPORT_DEV_USAGE,
     MpxEnqueueDevUsageReportRequest},
    {&LamDescriptor::perfRptEnabled, MPX_SWITCH_PERF, MPX_REPORT_PERF, MpxEnqueuePerfReportRequest},
    {&LamDescriptor::appFpEnabled, MPX_SWITCH_APP_FP, MPX_REPORT_APP_FP, MpxEnqueueAppFingerPrintingRequest},
};

void MpxCheckReportingSwitches(MpxDevice *path)
{
    LamDescriptor *lam = path->lam;
    MpxStsys *stsys = path->stsys;
    if (lam == nullptr || stsys == nullptr)
        return;
    for (const MpxReportingKind &kind : mpxReportingKinds) {
        bool wanted = lam->*kind.enabled == 1 && lam->getMasterSwitch != nullptr &&
                      lam->getMasterSwitch(stsys, kind.masterSwitch) == 1;
        bool set = FlagSet(stsys, kind.flag);
        if (wanted != set)
            kind.enqueue(path, wanted ? 1 : 0);
    }
}

// ---- performance reporting: set-up and tear-down ----------------------------------------------------

// The volume's record on the array of that slot, allocated when missing.
static void KeepArrayRecord(MpxVol *volume, uint32_t slot)
{
    ZarvoPlatformLock(&volume->volLock);
    bool present = volume->arrayPerf[slot] != nullptr;
    ZarvoPlatformUnlock(&volume->volLock);
    if (present)
        return;
    auto *record = static_cast<MpxVolArrayPerf *>(MpxAllocate(sizeof(MpxVolArrayPerf), MPX_REPORT_TAG));
    ZarvoPlatformLock(&volume->volLock);
    if (volume->arrayPerf[slot] == nullptr) {
        volume->arrayPerf[slot] = record;
        record = nullptr;
    }
    ZarvoPlatformUnlock(&volume->volLock);
    if (record != nullptr)
        ZarvoPlatformFree(record);
}

static void DropArrayRecord(MpxVol *volume, uint32_t slot)
{
    ZarvoPlatformLock(&volume->volLock);
    MpxVolArrayPerf *record = volume->arrayPerf[slot];
    volume->arrayPerf[slot] = nullptr;
    ZarvoPlatformUnlock(&volume->volLock);
    if (record != nullptr)
        ZarvoPlatformFree(record);
}

// Creates the storage system's daemon and queues its first report at once;
// without a daemon performance reporting waits for the next on request.
static void StartPerfDaemon(MpxStsys *stsys)
{
    auto *context = static_cast<MpxPerfContext *>(MpxAllocate(sizeof(MpxPerfContext), MPX_REPORT_TAG));
    char name[ZARVO_DAEMON_NAME_LEN];
    snprintf(name, sizeof name, "PerfDaemon%16s", stsys->serial);
    context->daemon = ZarvoCreateThreadedDaemon(name, 1);
    if (context->daemon == nullptr) {
        ZarvoPlatformFree(context);
        return;
    }
    context->stsys = stsys;
    context->timerId = -1;
    context->dueTime = OxsPlatformGetTime();
    context->work.daemon = context->daemon;
    context->work.work = MpxPerfStatsReportTimer;
    context->work.data = context;
    stsys->perfContext = context;
    MpxEnqueueWork(&context->work);
}

// The storage systems of the federation whose flag is clear but whose
// daemon still runs are stopped one at a time: a stop may give up the
// configuration lock, so the list is looked at afresh after each.
static void StopCleared(MpxFederation *federation)
{
    for (;;) {
        MpxStsys *stale = nullptr;
        MpxForEach<MpxStsys>(federation->stsysList, offsetof(MpxStsys, federationLink), [&](MpxStsys *s) {
            if (stale == nullptr && s->perfContext != nullptr && !FlagSet(s, MPX_REPORT_PERF))
                stale = s;
        });
        if (stale == nullptr)
            return;
        MpxStopPerfStatsReporting(stale);
    }
}

void MpxSetupPerfStatsReporting(MpxFederation *federation, uint32_t on)
{
    if (federation == nullptr)
        return;
    MpxForEach<MpxStsys>(federation->stsysList, offsetof(MpxStsys, federationLink), [&](MpxStsys *stsys) {
        uint32_t slot = SlotOf(stsys);
        uint16_t flags;
        MpxForEach<MpxVol>(federation->volumes, offsetof(MpxVol, federationLink), [&](MpxVol *volume) {
            if (MpxVolFindArrayNode(volume, stsys) == nullptr)
                return;
            if (!on) {
                DropArrayRecord(volume, slot);
                return;
            }
            LamDescriptor *lam = volume->lam;
            if (lam != nullptr && lam->getMasterSwitch != nullptr &&
                lam->getMasterSwitch(stsys, MPX_SWITCH_PERF) == 0)
                return;
            KeepArrayRecord(volume, slot);
            if (ChangeFlag(stsys, MPX_REPORT_PERF, true, &flags))
                OxavLogEvent(ZX_LOG_DEBUG, MPX_LOG_MODULE, 0, nullptr,
                             "Initialized device performance reporting flag  -> %x\n", (unsigned)flags);
        });
        if (!on) {
            // Cleared whether or not a volume is left, so that the off
            // request does not come back.
            if (ChangeFlag(stsys, MPX_REPORT_PERF, false, &flags))
                OxavLogEvent(ZX_LOG_DEBUG, MPX_LOG_MODULE, 0, nullptr,
                             "Uninitialized device performance reporting flag -> %x\n", (unsigned)flags);
        } else if (mpxPerfStats.reportIntervalMs != 0 && FlagSet(stsys, MPX_REPORT_PERF) &&
                   stsys->perfContext == nullptr) {
            StartPerfDaemon(stsys);
        }
    });
    if (!on)
        StopCleared(federation);
}

uint32_t MpxEnablePerfStatsReporting(MpxFederation *federation, uint32_t on)
{
    if (federation != nullptr) {
        MpxSetupPerfStatsReporting(federation, on);
        return OXS_STATUS_SUCCESS;
    }
    if (mpxGlobals.federations == nullptr)
        return OXS_STATUS_NO_OBJECT;
    MpxForEach<MpxFederation>(mpxGlobals.federations, offsetof(MpxFederation, links), [&](MpxFederation *f) {
        if (MpxQueryPerfReportSwitch(nullptr, f->stsysList) == 1)
            MpxSetupPerfStatsReporting(f, on);
    });
    return OXS_STATUS_SUCCESS;
}

void MpxStopPerfStatsReporting(MpxStsys *stsys)
{
    for (;;) {
        auto *context = static_cast<MpxPerfContext *>(stsys->perfContext);
        if (context == nullptr)
            return;
        if (context->daemon == nullptr) {
            stsys->perfContext = nullptr;
            ZarvoPlatformFree(context);
            return;
        }
        if (context->stopPending) {
            // Another caller stops it; its context is gone when it is done.
            ZarvoRWSemaPut(&mpxGlobals.rwSema, ZARVO_RWSEMA_WRITE);
            ZarvoDelayOneSecond();
            ZarvoRWSemaGet(&mpxGlobals.rwSema, ZARVO_RWSEMA_WRITE);
            continue;
        }
        if (context->busy) {
            context->busy = 0; // arming failed: nothing is armed or queued
        } else {
            // No timer (the first report is queued) or one that fired: the
            // routine is on its way and is waited for.
            int64_t id = __atomic_exchange_n(&context->timerId, -1, __ATOMIC_SEQ_CST);
            if (id < 0 || ZarvoTimeoutCancel(id) != 0) {
                ZarvoInitializeSema(&context->stopEvent, "MpxStoragePerfStatsRptStopping", 0);
                context->stopPending = 1;
                ZarvoRWSemaPut(&mpxGlobals.rwSema, ZARVO_RWSEMA_WRITE);
                ZarvoGetSema(&context->stopEvent);
                ZarvoRWSemaGet(&mpxGlobals.rwSema, ZARVO_RWSEMA_WRITE);
                ZarvoFreeSema(&context->stopEvent);
            }
        }
        stsys->perfContext = nullptr;
        ZarvoDestroyDaemon(context->daemon);
        ZarvoPlatformFree(context);
        return;
    }
}

// ---- performance reporting: the report -------------------------------------------------------------

static void ArmReportTimer(MpxPerfContext *context)
{
    uint64_t now = OxsPlatformGetTime();
    uint64_t delay = context->dueTime > now ? (context->dueTime - now) / 1000 : 0;
    if (delay == 0)
        delay = 1;
    if (delay > MPX_PERF_MAX_TIMER_US)
        delay = MPX_PERF_MAX_TIMER_US;
    int64_t id = ZarvoTimeout(delay, MpxEnqueueWork, &context->work);
    if (id < 0) {
        OxavLogEvent(ZX_LOG_ERROR, MPX_LOG_MODULE, OXAV_EVENT_MP_ELM_PERF_STAT, nullptr,
                     "Could not set Storage perf stats reporting timer");
        return;
    }
    __atomic_store_n(&context->timerId, id, __ATOMIC_SEQ_CST);
    context->busy = 0;
}

void MpxPerfStatsReportTimer(void *data)
{
    auto *context = static_cast<MpxPerfContext *>(data);
    ZarvoRWSemaGet(&mpxGlobals.rwSema, ZARVO_RWSEMA_WRITE);
    __atomic_store_n(&context->timerId, -1, __ATOMIC_SEQ_CST);
    uint64_t now = OxsPlatformGetTime();
    // A stopping storage system may be half released: it is not reported.
    if (!context->stopPending && now >= context->dueTime) {
        MpxGatherVolPerfStats(context->stsys);
        uint64_t interval = (uint64_t)mpxPerfStats.reportIntervalMs * NS_PER_MS;
        if (interval == 0)
            context->dueTime = now + MPX_PERF_MAX_TIMER_US * 1000;
        while (context->dueTime <= now)
            context->dueTime += interval;
    }
    context->busy = 1;
    if (context->stopPending) {
        context->busy = 0;
        ZarvoPutSema(&context->stopEvent);
    } else {
        ArmReportTimer(context);
    }
    ZarvoRWSemaPut(&mpxGlobals.rwSema, ZARVO_RWSEMA_WRITE);
}

// A copy of the volume's record when the volume is in use on the array;
// the last use is given either way.
static bool RecordInUse(MpxVol *volume, uint32_t slot, uint64_t now, MpxVolArrayPerf *copy, uint64_t *lastUse)
{
    uint64_t window = (uint64_t)mpxPerfStats.reportIntervalMs * NS_PER_MS;
    ZarvoPlatformLock(&volume->volLock);
    MpxVolArrayPerf *record = volume->arrayPerf[slot];
    uint64_t last = volume->arrayLastIo[slot];
    bool inUse = record != nullptr && last != 0 && (last > now || now - last < window);
    if (inUse)
        *copy = *record;
    ZarvoPlatformUnlock(&volume->volLock);
    *lastUse = last;
    return inUse;
}

// The device key of a record reported for the first time, from the path's
// INQUIRY data through the module; kept in the volume's record too.
static void FillDeviceKey(MpxVol *volume, uint32_t slot, MpxDevice *path, MpxVolArrayPerf *copy)
{
    LamDescriptor *lam = volume->lam;
    if (copy->deviceKey[0] != 0 || lam == nullptr || lam->getArrayRecord == nullptr)
        return;
    lam->getArrayRecord(path->inquiry[0], copy->deviceKey, sizeof copy->deviceKey);
    ZarvoPlatformLock(&volume->volLock);
    if (MpxVolArrayPerf *record = volume->arrayPerf[slot])
        memcpy(record->deviceKey, copy->deviceKey, sizeof record->deviceKey);
    ZarvoPlatformUnlock(&volume->volLock);
}

// A record as the array reads it: the key as stored, the counters
// big-endian.
static void PutRecord(uint8_t *at, const MpxVolArrayPerf *record)
{
    memcpy(at, record->deviceKey, sizeof record->deviceKey);
    const uint64_t counters[8] = {record->completed[0], record->completed[1], record->kilobytes[0],
                                  record->kilobytes[1], record->latencyUs[0], record->latencyUs[1],
                                  record->reserved[0],  record->reserved[1]};
    for (int i = 0; i < 8; i++)
        Put64(at + 8 + 8 * i, counters[i]);
}

void MpxGatherVolPerfStats(MpxStsys *stsys)
{
    if (mpxDriverSwitches.hostName[0] == '\0')
        RefreshHostName();
    MpxDevice *first = FirstPath(stsys);
    if (first == nullptr || first->lam == nullptr || first->lam->perfRptEnabled == 0 ||
        mpxDriverSwitches.hostName[0] == '\0')
        return;
    const size_t bytes = MPX_PERF_MAX_RECORDS * sizeof(MpxVolArrayPerf);
    auto *buffer = static_cast<uint8_t *>(MpxAllocate(bytes, MPX_REPORT_TAG));
    uint32_t slot = SlotOf(stsys);
    OxavLogEvent(ZX_LOG_INFO, MPX_LOG_MODULE, OXAV_EVENT_MP_ELM_PERF_STAT, nullptr,
                 "Gathering Volume performance statistics for array %s Idx %d\n", stsys->serial,
                 (int)stsys->frameIndex);
    uint64_t now = OxsPlatformGetTime();
    uint32_t count = 0;
    ZarvoLe *volumes = stsys->federation != nullptr ? stsys->federation->volumes : nullptr;
    MpxForEach<MpxVol>(volumes, offsetof(MpxVol, federationLink), [&](MpxVol *volume) {
        MpxVolArrayPerf copy;
        uint64_t lastUse;
        if (!RecordInUse(volume, slot, now, &copy, &lastUse)) {
            OxavLogEvent(ZX_LOG_DEBUG, MPX_LOG_MODULE, OXAV_EVENT_MP_ELM_PERF_STAT, nullptr,
                         "Skipping device %s NOT IN USE - curTime %ul devInUse %ul\n", volume->idName,
                         (unsigned)now, (unsigned)lastUse);
            return;
        }
        MpxDevice *path = MpxVolFindArrayNode(volume, stsys);
        if (path == nullptr)
            return;
        FillDeviceKey(volume, slot, path, &copy);
        uint8_t *at = buffer + count * sizeof(MpxVolArrayPerf);
        PutRecord(at, &copy);
        MpxLogDump(ZX_LOG_DEBUG, "DEV STATS:", at, sizeof(MpxVolArrayPerf));
        if (++count == MPX_PERF_MAX_RECORDS) {
            MpxSendVolPerfStats(stsys, count, buffer);
            memset(buffer, 0, bytes);
            count = 0;
        }
    });
    if (count != 0)
        MpxSendVolPerfStats(stsys, count, buffer);
    ZarvoPlatformFree(buffer);
}

static bool IsKothLunz(const MpxDevice *path)
{
    return memcmp(path->inquiry[0] + 8, "OXA     ", 8) == 0 &&
           memcmp(path->inquiry[0] + 16, "KOTHLUNZ", 8) == 0;
}

// The storage system's first path that can carry a report, pinned by a
// busy count the caller gives back.
static MpxDevice *ReportPath(MpxStsys *stsys)
{
    MpxDevice *found = nullptr;
    MpxForEach<MpxDevice>(stsys->paths, offsetof(MpxDevice, stsysLink), [&](MpxDevice *p) {
        if (found == nullptr && !p->dead && !p->gone && p->lower != nullptr && !IsKothLunz(p))
            found = p;
    });
    if (found != nullptr)
        MpxRaiseBusy(found);
    return found;
}

void MpxSendVolPerfStats(MpxStsys *stsys, uint32_t count, const uint8_t *records)
{
    OxavLogEvent(ZX_LOG_INFO, MPX_LOG_MODULE, OXAV_EVENT_MP_ELM_PERF_STAT, nullptr,
                 "Reporting %d Volume performance statistics to array %s idx %d\n", (int)count, stsys->serial,
                 (int)stsys->frameIndex);
    if (count == 0 || count > MPX_PERF_MAX_RECORDS)
        return;
    MpxDevice *path = ReportPath(stsys);
    if (path == nullptr)
        return;
    uint32_t length = MPX_PERF_HEADER_BYTES + count * (uint32_t)sizeof(MpxVolArrayPerf);
    auto *list = static_cast<uint8_t *>(MpxAllocate(length, MPX_REPORT_TAG));
    list[0] = MPX_PERF_PAGE;
    Put16(list + 2, length - 4);
    Put16(list + 4, 0x0001);
    list[9] = 1;
    char identity[MPX_HOST_REG_UUID] = {};
    char name[MPX_PERF_HOST_NAME_BYTES] = {};
    if (mpxPerfStats.hostRegInfo != nullptr)
        mpxPerfStats.hostRegInfo(identity, name);
    CutHostName(name);
    memcpy(list + MPX_PERF_HOST_NAME_OFFSET, name, strlen(name));
    memcpy(list + MPX_PERF_HOST_UUID_OFFSET, identity, sizeof identity);
    Put16(list + MPX_PERF_COUNT_OFFSET, count);
    memcpy(list + MPX_PERF_HEADER_BYTES, records, length - MPX_PERF_HEADER_BYTES);
    OxavLogEvent(ZX_LOG_DEBUG, MPX_LOG_MODULE, OXAV_EVENT_MP_ELM_PERF_STAT, nullptr,
                 "Mount stat: HostName is %s\n", name);
    MpxLogDump(ZX_LOG_DEBUG, "LOG_SELECT_PARAM_DATA:", list, length);
    auto *status = static_cast<ZarvoSCSIStatus_t *>(MpxAllocate(sizeof(ZarvoSCSIStatus_t), MPX_REPORT_TAG));
    if (MpxSendLogSelect(path->lower, MPX_PERF_PAGE, list, length, status) != 0 &&
        status->cmdStatus == ZARVO_SCSI_CMD_DONE && status->scsiStatus == ZARVO_SCSI_STATUS_CHECK_CONDITION) {
        uint8_t key, asc, ascq;
        OxavGetSenseKeyAscAscq(status->arSenseData, &key, &asc, &ascq, status->nSenseBytesXfered);
        OxavLogEvent(ZX_LOG_ERROR, MPX_LOG_MODULE, OXAV_EVENT_MP_ELM_PERF_STAT, nullptr,
                     "Performance Stats Rpt Failed with S:%x ASC:%x ASCQ:%x\n", (unsigned)key, (unsigned)asc,
                     (unsigned)ascq);
    }
    MpxDropBusy(path, path->vol);
    ZarvoPlatformFree(status);
    ZarvoPlatformFree(list);
}

// ---- device usage and finger printing -----------------------------------------------------------------

static void KeepUsageRecord(MpxVol *volume, bool keep)
{
    ZarvoPlatformLock(&volume->volLock);
    if (!keep || !volume->usageKept) {
        volume->usageInUse = 0;
        memset(volume->usageProcess, 0, sizeof volume->usageProcess);
    }
    volume->usageKept = keep ? 1 : 0;
    ZarvoPlatformUnlock(&volume->volLock);
}

uint32_t MpxSetupDevUsageReporting(MpxFederation *federation, uint32_t on)
{
    if (federation == nullptr)
        return OXS_STATUS_INVALID_ARGUMENT;
    MpxForEach<MpxStsys>(federation->stsysList, offsetof(MpxStsys, federationLink), [&](MpxStsys *stsys) {
        uint16_t flags;
        MpxForEach<MpxVol>(federation->volumes, offsetof(MpxVol, federationLink), [&](MpxVol *volume) {
            if (!on) {
                KeepUsageRecord(volume, false);
                return;
            }
            LamDescriptor *lam = volume->lam;
            if (lam != nullptr &&
                (lam->getMasterSwitch == nullptr || lam->getMasterSwitch(stsys, MPX_SWITCH_DEV_USAGE) != 1))
                return;
            KeepUsageRecord(volume, true);
            if (ChangeFlag(stsys, MPX_REPORT_DEV_USAGE, true, &flags))
                OxavLogEvent(ZX_LOG_DEBUG, MPX_LOG_MODULE, 0, nullptr,
                             "Initialized device mount status reporting flag -> %x", (unsigned)flags);
        });
        if (!on && ChangeFlag(stsys, MPX_REPORT_DEV_USAGE, false, &flags))
            OxavLogEvent(ZX_LOG_DEBUG, MPX_LOG_MODULE, 0, nullptr,
                         "UnInitialized device mount status reporting flag -> %x", (unsigned)flags);
    });
    return OXS_STATUS_SUCCESS;
}

// Frees the storage system's process-name table, kept in the Kalderion
// array data under that data's own lock.
static void FreeProcessNameTable(MpxDevice *path)
{
    MpxStsys *stsys = path->stsys;
    if (path->lam == nullptr || path->lam->getPNTData != KalderionKULam_getPNTData ||
        stsys->arrayData == nullptr)
        return;
    auto *data = static_cast<KaldArrayData *>(stsys->arrayData);
    ZarvoRWSemaGet(&data->sema, ZARVO_RWSEMA_WRITE);
    uint8_t *table = data->pnt;
    data->pnt = nullptr;
    data->pntCount = 0;
    ZarvoRWSemaPut(&data->sema, ZARVO_RWSEMA_WRITE);
    if (table != nullptr)
        ZarvoPlatformFree(table);
}

void MpxSetupAppFingerPrinting(MpxDevice *path, uint32_t on)
{
    MpxStsys *stsys = path->stsys;
    LamDescriptor *lam = path->lam;
    if (stsys == nullptr || lam == nullptr)
        return;
    uint16_t flags;
    if (on) {
        if (lam->getPNTData == nullptr || lam->getPNTData(path) != 0)
            return;
        if (ChangeFlag(stsys, MPX_REPORT_APP_FP, true, &flags))
            OxavLogEvent(ZX_LOG_DEBUG, MPX_LOG_MODULE, 0, nullptr,
                         "Initialized flag set -> %x for App finger printing Feature inkernel\n",
                         (unsigned)flags);
        return;
    }
    // Torn down whether the module's word or the array's switch went off:
    // a flag left set would ask for the off request on every pass.
    ZarvoRWSemaGet(&mpxGlobals.rwSema, ZARVO_RWSEMA_READ);
    FreeProcessNameTable(path);
    if (ChangeFlag(stsys, MPX_REPORT_APP_FP, false, &flags))
        OxavLogEvent(ZX_LOG_DEBUG, MPX_LOG_MODULE, 0, nullptr,
                     "UnInitialized flag->%x for App Finger printing  Feature inkernel ", (unsigned)flags);
    ZarvoRWSemaPut(&mpxGlobals.rwSema, ZARVO_RWSEMA_READ);
}

void MpxKeepReportingRecords(MpxDevice *path, MpxVol *volume)
{
    LamDescriptor *lam = volume->lam;
    MpxStsys *stsys = path->stsys;
    if (lam == nullptr || stsys == nullptr || IsKothLunz(path))
        return;
    if (lam->perfRptEnabled && FlagSet(stsys, MPX_REPORT_PERF))
        KeepArrayRecord(volume, SlotOf(stsys));
    if (lam->devUsageEnabled && FlagSet(stsys, MPX_REPORT_DEV_USAGE))
        KeepUsageRecord(volume, true);
}

// ---- mount statistics ----------------------------------------------------------------------------------

void MpxPeriodicMountStats(MpxDevice *path, MpxVol *volume)
{
    LamDescriptor *lam = volume->lam;
    MpxStsys *stsys = path->stsys;
    if (lam == nullptr || !lam->devUsageEnabled || lam->getMountStats == nullptr || stsys == nullptr ||
        !volume->usageKept || !FlagSet(stsys, MPX_REPORT_DEV_USAGE))
        return;
    uint64_t now = OxsPlatformGetTime();
    uint64_t last = volume->lastMountReport;
    if (last > now || now - last < (uint64_t)mpxTunables.mountStatsInterval * NS_PER_SECOND)
        return;
    RefreshHostName();
    if (mpxDriverSwitches.hostName[0] == '\0') {
        OxavLogEvent(ZX_LOG_INFO, MPX_LOG_MODULE, OXAV_EVENT_MP_ELM_MOUNT_STAT_RPT, nullptr,
                     " Host Name not avaliable. Avoid sending Mount stats");
        return;
    }
    char name[MPX_PATH_NAME_BYTES];
    MpxPathName(path, name, sizeof name);
    OxavLogEvent(ZX_LOG_DEBUG, MPX_LOG_MODULE, 0, nullptr, "Enqueuing mount stats request device %s vol %s\n",
                 name, volume->idName);
    if (MpxEnqueueMountStatsRequest(path) != 0) {
        OxavLogEvent(ZX_LOG_ERROR, MPX_LOG_MODULE, 0, nullptr,
                     " Unable to allocate memory, skipping mount status");
        return;
    }
    volume->lastMountReport = now;
}

uint32_t MpxIocmdSetMountStatsInterval(void *record, uint32_t length)
{
    if (record == nullptr || length != sizeof(uint32_t))
        return OXS_STATUS_BAD_SIZE;
    uint32_t seconds;
    memcpy(&seconds, record, sizeof seconds);
    ZarvoRWSemaGet(&mpxGlobals.rwSema, ZARVO_RWSEMA_WRITE);
    mpxTunables.mountStatsInterval = seconds;
    ZarvoRWSemaPut(&mpxGlobals.rwSema, ZARVO_RWSEMA_WRITE);
    return OXS_STATUS_SUCCESS;
}

// ---- the reporting jobs ----------------------------------------------------------------------------------

// The federation of the path's volume (of its storage system while it has
// no volume).
static MpxFederation *FederationOf(MpxDevice *path)
{
    if (path->vol != nullptr)
        return path->vol->federation;
    return path->stsys != nullptr ? path->stsys->federation : nullptr;
}

static void PerfReportJob(MpxDevice *path, uint32_t enable)
{
    if (MpxFederation *federation = FederationOf(path))
        MpxEnablePerfStatsReporting(federation, enable);
}

static void DevUsageJob(MpxDevice *path, uint32_t enable)
{
    MpxSetupDevUsageReporting(FederationOf(path), enable);
}

static void MountStatsJob(MpxDevice *path)
{
    LamDescriptor *lam = path->vol != nullptr ? path->vol->lam : path->lam;
    if (lam != nullptr && lam->getMountStats != nullptr)
        lam->getMountStats(path);
}

void MpxPerfStatsInstall(void)
{
    mpxPeriodicHooks.reportingSwitches = MpxCheckReportingSwitches;
    mpxPeriodicHooks.mountStats = MpxPeriodicMountStats;
    mpxReportingHooks.perfReport = PerfReportJob;
    mpxReportingHooks.devUsageReport = DevUsageJob;
    mpxReportingHooks.appFingerPrinting = MpxSetupAppFingerPrinting;
    mpxReportingHooks.mountStats = MountStatsJob;
    memset(mpxDriverSwitches.hostName, 0, sizeof mpxDriverSwitches.hostName);
    memcpy(mpxDriverSwitches.hostName, "HOST NAME", 9);
}
