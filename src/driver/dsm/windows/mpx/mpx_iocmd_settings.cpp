// The extension-mode commands and the latency monitor switch.
#include "mpx_iocmd_settings.h"

#include <cstring>

#include "oxav_mpapi/iocmd.h"
#include "oxav_mpapi/mpx_events.h"
#include "oxav_mpapi/mpx_records.h"

#include "daemon.h"
#include "mpx_hooks.h"
#include "mpx_iocmd.h"
#include "mpx_lam.h"
#include "mpx_objects_internal.h"
#include "mpx_periodic.h"
#include "mpx_services.h"
#include "mpx_standby.h"

#include "nt/kernel.h"

// Size of the latency record of a path, used for both its allocation and its zeroing in
// LatencyMonitorOn.
#define LATENCY_RECORD_BYTES 96
// Highest accepted value, itself included, of the deferred-test delay and the two path-test
// intervals: about 11.5 days.
#define MAX_SECONDS 1000000u
// Highest accepted periodic interval in seconds, itself included; the lowest is 1.
#define MAX_INTERVAL 2000u
// Policies 0 to 9 pass the check in Valid.
#define POLICY_COUNT 10u

// Designated in field order: the values of a freshly started driver.
static const MpxExtSettings mpxExtDefaults = {
    .noTestAtRecognition = 1,
    .keepVolumesAtUnload = 1,
    .periodicInterval = 1,
    .deferredTestDelay = 0,
    .liveTestInterval = 1200,
    .driverFlag112 = 0,
    .streamPositionWeight = -1,
    .persistPathInfo = 0,
    .driverWord152 = 0,
    .iopfStandby = 1,
    .iopfLimit = 18000,
    .iopfAging = 86400,
    .defaultLamSetting420 = 1,
    .defaultNoAutoPathTests = 0,
    .defaultPathTestInterval = 120,
    .defaultLamSetting408 = 0,
    .latencyThreshold = 0,
    .latencyLogger = nullptr,
};
MpxExtSettings mpxExtSettings = mpxExtDefaults;

void MpxExtSettingsInit(void)
{
    // The copy also sets latencyLogger to null, so a running logger has to be ended by
    // MpxExtSettingsFini first or its daemon can no longer be reached.
    mpxExtSettings = mpxExtDefaults;
}

void MpxLatencyScale(int64_t *keptFrequency, int64_t *scale)
{
    LARGE_INTEGER frequency;
    KeQueryPerformanceCounter(&frequency);
    // For a counter above 10 MHz the frequency and the scale are both divided by ten. Their ratio
    // stays the same while the product ticks x scale gets ten times smaller, which leaves more
    // room in 64 bits. At 24 MHz the pair is 2400000 and 100000, so 240 ticks give 240 x 100000 /
    // 2400000 = 10 microseconds.
    if (frequency.QuadPart > 10000000) {
        *keptFrequency = frequency.QuadPart / 10;
        *scale = 100000;
    } else {
        *keptFrequency = frequency.QuadPart > 0 ? frequency.QuadPart : 1;
        *scale = 1000000;
    }
}

static uint32_t TicksToMilliseconds(int64_t ticks)
{
    int64_t kept, scale;
    MpxLatencyScale(&kept, &scale);
    // Adding 500 microseconds before the division rounds to the nearest millisecond. At 10 MHz
    // 15000 ticks are 1500 microseconds and give 2, while 14990 ticks are 1499 microseconds and
    // give 1.
    return (uint32_t)((ticks * scale / kept + 500) / 1000);
}

static int64_t MillisecondsToTicks(uint32_t ms)
{
    int64_t kept, scale;
    MpxLatencyScale(&kept, &scale);
    // The inverse of TicksToMilliseconds: 5 ms at 10 MHz become 5 x 1000 x 10000000 / 1000000 =
    // 50000 ticks. The division drops a part of a tick, which the rounding on the way back makes
    // up for. At 3579545 Hz 1 ms is stored as 3579 ticks and still reads back as 1.
    return (int64_t)ms * 1000 * kept / scale;
}

// Reduces a caller's switch to 0 or 1, so a word sent as 5 is stored and later reported as 1.
static uint32_t Bit(uint32_t value)
{
    return value != 0 ? 1u : 0u;
}

// ---- get ----------------------------------------------------------------------------------------------

static void ModuleWords(MpxExtModeInfo *info, LamDescriptor *lam)
{
    info->lamSetting420 = lam->lamSetting420;
    info->noAutoPathTests = lam->noAutoPathTests;
    info->pathTestInterval = lam->pathTestInterval;
    info->lamSetting408 = lam->lamSetting408;
    // A negative policy means that the module has none of its own and the driver-wide default
    // applies, so that one is reported.
    info->defaultPolicy = lam->defaultPolicy >= 0 ? (uint32_t)lam->defaultPolicy : mpxGlobals.defaultPolicy;
    info->keepAltPosition = lam->keepAltPosition;
    // From here on a group of words is written only when the module supports the feature;
    // otherwise its words in the record stay as the caller sent them.
    if (lam->proxCapable != 0) {
        info->proxCapable = lam->proxCapable;
        info->proxEnabled = lam->proxEnabled;
        info->proxThreshold = lam->proxThreshold;
    }
    if (lam->hostRegSupported != 0) {
        info->hostRegSupported = lam->hostRegSupported;
        info->hostRegEnabled = lam->hostRegEnabled;
    }
    if (lam->appFpSupported != 0) {
        info->appFpSupported = lam->appFpSupported;
        info->appFpEnabled = lam->appFpEnabled;
    }
    if (lam->perfRptSupported != 0) {
        info->perfRptSupported = lam->perfRptSupported;
        info->perfRptEnabled = lam->perfRptEnabled;
    }
    if (lam->devUsageSupported != 0) {
        info->devUsageSupported = lam->devUsageSupported;
        info->devUsageEnabled = lam->devUsageEnabled;
    }
}

// Answers a name that matches no module. The get command still succeeds then and reports what the
// driver holds as defaults.
static void DefaultWords(MpxExtModeInfo *info)
{
    info->lamSetting420 = mpxExtSettings.defaultLamSetting420;
    info->noAutoPathTests = mpxExtSettings.defaultNoAutoPathTests;
    info->pathTestInterval = mpxExtSettings.defaultPathTestInterval;
    info->lamSetting408 = mpxExtSettings.defaultLamSetting408;
    info->defaultPolicy = mpxGlobals.defaultPolicy;
    info->hostRegSupported = 0;
    info->hostRegEnabled = 0;
}

static int32_t ReservedWordsBad(const MpxExtModeInfo *info)
{
    // Used by both commands. Here reserved176 is left out because the get command writes that word
    // itself; the set command checks it in Valid.
    return info->reserved216[0] != 0 || info->reserved216[1] != 0 || info->reserved224 != 0;
}

// The module name within its field, terminated.
static void ModuleName(const MpxExtModeInfo *info, char name[MPX_EXT_MODE_NAME_BYTES + 1])
{
    // The field may be filled to its last byte, so the copy is one byte longer and gets its own
    // terminator.
    memcpy(name, info->moduleName, MPX_EXT_MODE_NAME_BYTES);
    name[MPX_EXT_MODE_NAME_BYTES] = 0;
}

uint32_t MpxIocmdGetExtMode(void *record, uint32_t length)
{
    if (length != sizeof(MpxExtModeInfo))
        return OXS_STATUS_BAD_SIZE;
    OxavLogEvent(ZX_LOG_INFO, MPX_LOG_MODULE, OXAV_EVENT_LOG_IOCMD, nullptr, "MpxIocmdGetExtMode size %d.",
                 (int)length);
    auto *info = static_cast<MpxExtModeInfo *>(record);
    if (ReservedWordsBad(info))
        return OXS_STATUS_INVALID_ARGUMENT;
    char name[MPX_EXT_MODE_NAME_BYTES + 1];
    ModuleName(info, name);
    // "pMpxRWSema" is taken before "MpxLamSema" here and in MpxIocmdSetExtMode; keep this order,
    // or the two commands could deadlock. The inner one is needed only for the module's words and
    // is dropped before the driver-wide settings are read.
    ZarvoRWSemaGet(&mpxGlobals.rwSema, ZARVO_RWSEMA_READ);
    ZarvoGetSema(&mpxLamSema);
    LamDescriptor *lam = MpxLamDescriptorFind(name);
    if (lam != nullptr)
        ModuleWords(info, lam);
    else
        DefaultWords(info);
    ZarvoPutSema(&mpxLamSema);
    info->status = 0;
    info->noTestAtRecognition = mpxExtSettings.noTestAtRecognition;
    info->newPathsNotDeferred = mpxGlobals.newPathsNotDeferred;
    info->keepVolumesAtUnload = mpxExtSettings.keepVolumesAtUnload;
    info->periodicInterval = mpxExtSettings.periodicInterval;
    info->reserved92 = 0;
    info->deferredTestDelay = mpxExtSettings.deferredTestDelay;
    info->driverFlag112 = mpxExtSettings.driverFlag112;
    info->liveTestInterval = mpxExtSettings.liveTestInterval;
    info->streamPositionWeight = mpxExtSettings.streamPositionWeight;
    info->latencyMonitor = mpxGlobals.latencyMonitoring;
    // The threshold is kept in counter ticks and converted back here, rounded to whole
    // milliseconds.
    info->latencyThreshold = TicksToMilliseconds(mpxExtSettings.latencyThreshold);
    info->persistPathInfo = mpxExtSettings.persistPathInfo;
    info->driverWord152 = mpxExtSettings.driverWord152;
    info->iopfStandby = mpxExtSettings.iopfStandby;
    info->iopfLimit = mpxExtSettings.iopfLimit;
    info->iopfAging = mpxExtSettings.iopfAging;
    // Zeroed because the set command refuses a record with this word set; a caller can read the
    // record, change a field and send it back.
    info->reserved176 = 0;
    ZarvoRWSemaPut(&mpxGlobals.rwSema, ZARVO_RWSEMA_READ);
    return OXS_STATUS_SUCCESS;
}

// ---- set ----------------------------------------------------------------------------------------------

static int32_t Valid(const MpxExtModeInfo *info)
{
    if (ReservedWordsBad(info) || info->reserved176 != 0)
        return 0;
    // Zero is refused here, unlike for the three times below, which have only an upper limit.
    if (info->periodicInterval < 1 || info->periodicInterval > MAX_INTERVAL)
        return 0;
    // The path-test interval is checked even when the record names no module, since it also
    // becomes the driver-wide default.
    if (info->deferredTestDelay > MAX_SECONDS || info->pathTestInterval > MAX_SECONDS ||
        info->liveTestInterval > MAX_SECONDS)
        return 0;
    return info->defaultPolicy < POLICY_COUNT;
}

// Stores the module's words; nonzero when a reporting switch changed.
static int32_t StoreModuleWords(LamDescriptor *lam, const MpxExtModeInfo *info)
{
    // The caller holds "MpxLamSema". The words that say what a module supports are read here but
    // not written, and a switch of an unsupported feature is ignored.
    lam->lamSetting420 = Bit(info->lamSetting420);
    lam->noAutoPathTests = Bit(info->noAutoPathTests);
    lam->pathTestInterval = info->pathTestInterval;
    lam->lamSetting408 = Bit(info->lamSetting408);
    // Valid has limited the policy to 0 to 9, so the module's word is no longer negative after
    // this and stops following the driver-wide default.
    lam->defaultPolicy = (int32_t)info->defaultPolicy;
    lam->keepAltPosition = info->keepAltPosition;
    if (lam->proxCapable != 0) {
        lam->proxEnabled = Bit(info->proxEnabled);
        lam->proxThreshold = info->proxThreshold;
    }
    if (lam->hostRegSupported != 0)
        lam->hostRegEnabled = info->hostRegEnabled;
    // Only the three reporting switches below count as a change; the proximity and
    // host-registration words don't. Each comparison and log entry has to come before its store,
    // which overwrites the old value.
    int32_t changed = 0;
    if (lam->appFpSupported != 0) {
        OxavLogEvent(ZX_LOG_INFO, MPX_LOG_MODULE, OXAV_EVENT_LOG_IOCMD, nullptr,
                     "MpxIocmdSetExtMode: AppFngPng-> %d(old) %d(new).", (int)lam->appFpEnabled,
                     (int)info->appFpEnabled);
        changed |= lam->appFpEnabled != info->appFpEnabled;
        lam->appFpEnabled = info->appFpEnabled;
    }
    if (lam->perfRptSupported != 0) {
        OxavLogEvent(ZX_LOG_INFO, MPX_LOG_MODULE, OXAV_EVENT_LOG_IOCMD, nullptr,
                     "MpxIocmdSetExtMode: devPerfRpt-> %d(old) %d(new).", (int)lam->perfRptEnabled,
                     (int)info->perfRptEnabled);
        changed |= lam->perfRptEnabled != info->perfRptEnabled;
        lam->perfRptEnabled = info->perfRptEnabled;
    }
    if (lam->devUsageSupported != 0) {
        OxavLogEvent(ZX_LOG_INFO, MPX_LOG_MODULE, OXAV_EVENT_LOG_IOCMD, nullptr,
                     "MpxIocmdSetExtMode: DevUseRpt-> %d(old) %d(new).", (int)lam->devUsageEnabled,
                     (int)info->devUsageEnabled);
        changed |= lam->devUsageEnabled != info->devUsageEnabled;
        lam->devUsageEnabled = info->devUsageEnabled;
    }
    return changed;
}

// The next periodic pass refreshes the switches of the module's arrays: the
// first path of each storage system with array data forgets its last
// port-data refresh.
static void ResetPortDataRefresh(LamDescriptor *lam)
{
    // Without this entry point the module has no refresh time that could be reset.
    if (lam->portDataTime == nullptr)
        return;
    for (ZarvoLe *f = mpxGlobals.federations; f != nullptr;) {
        auto *federation = MpxRecordOf<MpxFederation>(f, offsetof(MpxFederation, links));
        MpxForEach<MpxStsys>(federation->stsysList, offsetof(MpxStsys, federationLink), [&](MpxStsys *stsys) {
            MpxDevice *first = MpxRecordOf<MpxDevice>(stsys->paths, offsetof(MpxDevice, stsysLink));
            // The module is judged by the first path alone, and a storage system without array
            // data is passed over.
            if (stsys->arrayData != nullptr && first != nullptr && first->lam == lam)
                lam->portDataTime(first, 1, 0);
        });
        // The federations form a ring without a null end, so the walk stops when the next link is
        // the head again. With A and B it visits A, then B, and ends because B leads back to A.
        f = f->next != mpxGlobals.federations ? f->next : nullptr;
    }
}

// Turns the monitor on: one logger daemon, and every path gets a zeroed
// latency record the first time.
static uint32_t LatencyMonitorOn(void)
{
    // An existing daemon is kept, so repeated set commands with the monitor on don't create a
    // second one.
    if (mpxExtSettings.latencyLogger == nullptr) {
        mpxExtSettings.latencyLogger = ZarvoCreateThreadedDaemon("MpxPathLatencyLogger", 1);
        if (mpxExtSettings.latencyLogger == nullptr) {
            OxavLogEvent(ZX_LOG_ERROR, MPX_LOG_MODULE, 0, nullptr,
                         "Path latency monitor daemon creation failed\n");
            // Returned before the path records or the monitoring flag are touched.
            return OXS_STATUS_NO_TIMER;
        }
    }
    // With the monitor already running the records are left alone; going on would wipe the figures
    // gathered so far each time a setting is changed.
    if (mpxGlobals.latencyMonitoring)
        return OXS_STATUS_SUCCESS;
    ZarvoPlatformLock(&mpxGlobals.mpxLock);
    MpxDevice *paths = mpxGlobals.paths;
    ZarvoPlatformUnlock(&mpxGlobals.mpxLock);
    // The path list changes only under "pMpxRWSema", held exclusively here.
    for (MpxDevice *p = paths; p != nullptr; p = p->nextGlobal)
        if (p->latency == nullptr)
            p->latency = MpxAllocate(LATENCY_RECORD_BYTES, MPX_OBJECT_TAG);
        else
            memset(p->latency, 0, LATENCY_RECORD_BYTES);
    // Raised last, after the walk has prepared the paths' records.
    mpxGlobals.latencyMonitoring = 1;
    return OXS_STATUS_SUCCESS;
}

static void LatencyMonitorOff(void)
{
    // May run with the monitor already off, as each set command that doesn't ask for monitoring
    // comes through here. The paths keep their latency records, which the next LatencyMonitorOn
    // zeroes and uses again.
    if (mpxExtSettings.latencyLogger != nullptr)
        ZarvoDestroyDaemon(mpxExtSettings.latencyLogger);
    // Cleared so that the next start creates a new daemon and a second stop doesn't destroy this
    // one again.
    mpxExtSettings.latencyLogger = nullptr;
    mpxGlobals.latencyMonitoring = 0;
    // Work the destroyed daemon never ran still holds its paths busy.
    MpxLatencyCancelPending();
}

void MpxExtSettingsFini(void)
{
    LatencyMonitorOff();
}

static void StoreThreshold(uint32_t milliseconds)
{
    int64_t ticks = MillisecondsToTicks(milliseconds);
    // Compared in ticks, the stored form; sending the same threshold again logs no event.
    if (ticks == mpxExtSettings.latencyThreshold)
        return;
    // Has to be read before the new value is stored below, as the event reports both.
    uint32_t old = TicksToMilliseconds(mpxExtSettings.latencyThreshold);
    MpxEventData *data = MpxAllocEventData();
    // The event carries the new threshold in milliseconds as its data. If no data block could be
    // had, the event is still logged, with its text alone.
    if (data != nullptr)
        memcpy(data->record.bytes, &milliseconds, sizeof milliseconds);
    OxavLogEvent(ZX_LOG_INFO, MPX_LOG_MODULE, OXAV_EVENT_MP_LATENCY_MONITOR_THRESHOLD_CHANGE, data,
                 "Path latency monitor threshold is set to %d msec from %d msec", (int)milliseconds,
                 (int)old);
    MpxFreeEventData(data);
    mpxExtSettings.latencyThreshold = ticks;
}

// A default follows the modules only when every module holds one value.
static void FollowModules(void)
{
    LamDescriptor *first = mpxLamDescriptors;
    // Without modules there is nothing to follow and both defaults keep their values.
    if (first == nullptr)
        return;
    int32_t same100 = 1, same108 = 1;
    for (LamDescriptor *d = first->next; d != nullptr; d = d->next) {
        // One differing module clears the flag for good. Values 1, 1, 0 leave the default as it
        // was, while 1, 1, 1 make it 1. With a single module the loop doesn't run and its values
        // become the defaults.
        same100 &= d->noAutoPathTests == first->noAutoPathTests;
        same108 &= d->lamSetting408 == first->lamSetting408;
    }
    if (same100)
        mpxExtSettings.defaultNoAutoPathTests = first->noAutoPathTests;
    if (same108)
        mpxExtSettings.defaultLamSetting408 = first->lamSetting408;
}

uint32_t MpxIocmdSetExtMode(void *record, uint32_t length)
{
    if (length != sizeof(MpxExtModeInfo))
        return OXS_STATUS_BAD_SIZE;
    OxavLogEvent(ZX_LOG_INFO, MPX_LOG_MODULE, OXAV_EVENT_LOG_IOCMD, nullptr, "MpxIocmdSetExtMode size %d.",
                 (int)length);
    const auto *info = static_cast<const MpxExtModeInfo *>(record);
    // The whole record is checked before a lock is taken or a word is stored, so a refused command
    // changes nothing.
    if (!Valid(info))
        return OXS_STATUS_INVALID_ARGUMENT;
    char name[MPX_EXT_MODE_NAME_BYTES + 1];
    ModuleName(info, name);

    ZarvoRWSemaGet(&mpxGlobals.rwSema, ZARVO_RWSEMA_WRITE);
    ZarvoGetSema(&mpxLamSema);
    LamDescriptor *lam = MpxLamDescriptorFind(name);
    // An unknown or empty name is no error: the module part is skipped and the driver-wide
    // settings are still stored.
    int32_t reportingChanged = lam != nullptr ? StoreModuleWords(lam, info) : 0;
    ZarvoPutSema(&mpxLamSema);
    if (reportingChanged)
        ResetPortDataRefresh(lam);

    mpxExtSettings.noTestAtRecognition = Bit(info->noTestAtRecognition);
    mpxGlobals.newPathsNotDeferred = Bit(info->newPathsNotDeferred);
    // This default, the path-test interval and the policy are taken from the record even when it
    // names a module, so a command for one module moves them for the driver too. The defaults of
    // noAutoPathTests and lamSetting408 aren't set here but left to FollowModules.
    mpxExtSettings.defaultLamSetting420 = Bit(info->lamSetting420);
    mpxExtSettings.keepVolumesAtUnload = Bit(info->keepVolumesAtUnload);
    mpxExtSettings.periodicInterval = info->periodicInterval;
    mpxExtSettings.deferredTestDelay = info->deferredTestDelay;
    mpxExtSettings.defaultPathTestInterval = info->pathTestInterval;
    mpxGlobals.defaultPolicy = info->defaultPolicy;
    mpxExtSettings.driverFlag112 = Bit(info->driverFlag112);
    mpxExtSettings.liveTestInterval = info->liveTestInterval;
    mpxExtSettings.streamPositionWeight = info->streamPositionWeight;
    mpxExtSettings.persistPathInfo = info->persistPathInfo;
    mpxExtSettings.driverWord152 = info->driverWord152;
    mpxExtSettings.iopfStandby = info->iopfStandby;
    mpxExtSettings.iopfLimit = info->iopfLimit;
    mpxExtSettings.iopfAging = info->iopfAging;
    // The periodic pass runs on its tunables: the intervals set here take
    // effect from its next pass on.
    mpxTunables.periodicInterval = mpxExtSettings.periodicInterval;
    mpxTunables.deferredTestDelay = mpxExtSettings.deferredTestDelay;
    // The interval of the dead-path tests comes from the default path-test interval stored above,
    // not from the named module's own word.
    mpxTunables.deadTestInterval = mpxExtSettings.defaultPathTestInterval;
    mpxTunables.liveTestInterval = mpxExtSettings.liveTestInterval;

    uint32_t answer = OXS_STATUS_SUCCESS;
    if (info->latencyMonitor != 0)
        answer = LatencyMonitorOn();
    else
        LatencyMonitorOff();
    // If the logger couldn't be created, the threshold and the two followed defaults keep their
    // old values, while the settings stored above stay changed and the caller gets the error.
    if (answer == OXS_STATUS_SUCCESS) {
        // Stored with the monitor off as well, so the value is in place when it is next turned on.
        StoreThreshold(info->latencyThreshold);
        FollowModules();
    }
    ZarvoRWSemaPut(&mpxGlobals.rwSema, ZARVO_RWSEMA_WRITE);
    return answer;
}
