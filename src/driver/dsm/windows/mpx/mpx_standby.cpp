// Automatic standby (asb:prox, asb:iopf) and the latency monitor (see
// mpx_standby.h).
#include "mpx_standby.h"

#include <cstring>

#include "nt/kernel.h"
#include "oxav_mpapi/mpx_events.h"
#include "oxav_mpapi/mpx_records.h"

#include "dsm_pirp.h"
#include "mpx_dispatch.h"
#include "mpx_hooks.h"
#include "mpx_interpret.h"
#include "mpx_iocmd_settings.h"
#include "mpx_lam.h"
#include "mpx_objects.h"
#include "mpx_objects_internal.h"
#include "mpx_periodic.h"
#include "mpx_probe.h"
#include "mpx_request.h"
#include "mpx_services.h"
#include "platform_services.h"
#include "zarvo_log.h"

// Stands paths by for slow frames or clustered failures, and reports new latency highs.
// Completions and path tests advance a path's I/O counter and push failures into a small window;
// the periodic check reads that window, stands the path by and later ages it out. Frame selection
// compares the minimum latencies of a federation's storage systems and carries the outcome down to
// their paths. Latency highs travel through a ring to work on a daemon. Standby is a flag plus a
// reason, and each cause lifts only standby that carries its own reason. MpxStandbyInstall
// connects these functions to the engine's hooks.
MpxIopfStandbyFn mpxIopfStandbyHook = MpxLogIopfErrors;

namespace
{

// The changes the path-mode message reports, with its five words and event.
enum class Change { ToProx, ProxToActive, AgedToProx, AgedToActive, ResetToProx, ResetToActive };

// The five words are printed back to back by one format, so the spaces are part of the words, and
// an unused place must be an empty string rather than null.
struct ChangeText {
    const char *words[5];
    uint64_t event;
};

// Indexed by the numeric value of Change, so the rows must keep the order of the enum. AgedToProx,
// for example, has the value 2 and picks the third row, which prints "asb:prox from asb:iopf by
// aging".
const ChangeText kChanges[] = {
    {{"asb", ":prox", " from active", "", " by config"}, OXAV_EVENT_MP_PATH_NOT_PREFERRED},
    {{"active", "", " from asb", ":prox", " by user"}, OXAV_EVENT_MP_PATH_PREFERRED},
    {{"asb", ":prox", " from asb", ":iopf", " by aging"}, OXAV_EVENT_MP_PATH_NOT_PREFERRED},
    {{"active", "", " from asb", ":iopf", " by aging"}, OXAV_EVENT_MP_PATH_IS_IOPF_ACTIVE},
    {{"asb", ":prox", " from asb", ":iopf", ""}, OXAV_EVENT_MP_PATH_NOT_PREFERRED},
    {{"active", "", " from asb", ":iopf", " manually"}, OXAV_EVENT_MP_PATH_IS_IOPF_ACTIVE},
};

// The path-mode message of a change (no lock held).
void LogChange(MpxDevice *path, Change change)
{
    // A path with no device record bound beneath it changes its state without a message.
    if (path->lower == nullptr)
        return;
    const ChangeText &t = kChanges[(int)change];
    MpxEventData *data = MpxNewPathEventData(path);
    // The event data is optional: when none could be had, the text message still goes out with a
    // null record.
    if (data != nullptr) {
        data->record.path.standbyFlag = path->standby;
        data->record.path.standbyReason = path->standbyReason;
    }
    char name[MPX_PATH_NAME_BYTES];
    MpxPathName(path, name, sizeof name);
    MpxStsys *stsys = path->stsys;
    OxavLogEvent(ZX_LOG_INFO, MPX_LOG_MODULE, t.event, data, "Path %s to %s ID %s is set to %s%s%s%s%s.",
                 name, stsys != nullptr ? stsys->name : "", stsys != nullptr ? stsys->serial : "", t.words[0],
                 t.words[1], t.words[2], t.words[3], t.words[4]);
    MpxFreeEventData(data);
}

MpxVol *FirstVolume(MpxFederation *federation)
{
    return federation->volumes != nullptr
               ? MpxRecordOf<MpxVol>(federation->volumes, offsetof(MpxVol, federationLink))
               : nullptr;
}

// The module of the first volume stands for the whole federation. The result is null while the
// federation has no volume, so callers must check it.
LamDescriptor *FederationModule(MpxFederation *federation)
{
    MpxVol *volume = FirstVolume(federation);
    return volume != nullptr ? volume->lam : nullptr;
}

// Whether the path's federation prefers another frame than the path's.
bool OtherFramePreferred(MpxDevice *path)
{
    MpxStsys *stsys = path->stsys;
    MpxFederation *federation = stsys != nullptr ? stsys->federation : nullptr;
    // Also false when no frame is preferred at all; a path that leaves asb:iopf then goes active
    // instead of to asb:prox.
    return federation != nullptr && federation->preferredFrame != nullptr &&
           federation->preferredFrame != stsys;
}

uint64_t TickNow(void)
{
    LARGE_INTEGER now;
    KeQueryTickCount(&now);
    return (uint64_t)now.QuadPart;
}

// Aging of asb:iopf (volLock held): true when the path left it, with the
// change to report in *change.
bool Age(MpxDevice *path, Change *change)
{
    uint32_t period = mpxExtSettings.iopfAging;
    // An aging period of zero turns aging off, so asb:iopf then lasts until MpxResetIopfStandby
    // ends it. Standby with another reason never ages.
    if (period == 0 || !path->standby || path->standbyReason != MPX_STANDBY_IOPF)
        return false;
    ULONG increment = KeQueryTimeIncrement();
    // The period is in seconds, KeQueryTimeIncrement gives the length of a tick in units of 100
    // ns, and iopfTime is in ticks. With a period of 60 and an increment of 156250, the span is
    // 600000000 / 156250 = 3840 ticks. The multiplication is done in 64 bits because 32 bits would
    // overflow from 430 seconds on.
    uint64_t span = (uint64_t)period * 10000000ull / (increment != 0 ? increment : 1);
    if (TickNow() < path->iopfTime + span)
        return false;
    path->iopfTime = 0;
    path->standbyReason = MPX_STANDBY_USER;
    // The old failures must go with the standby: a window left full would let the next
    // MpxIopfCheck stand the path by again without any new failure.
    path->iopfWindow = 0;
    // A path that has served its time may still belong to a frame that is not preferred. It then
    // stays in standby and only the reason changes, so that MpxSetPathProxStandby can lift it
    // later.
    if (path->lam != nullptr && path->lam->proxEnabled == 1 && OtherFramePreferred(path)) {
        path->standbyReason = MPX_STANDBY_PROX;
        *change = Change::AgedToProx;
    } else {
        path->standby = 0;
        *change = Change::AgedToActive;
    }
    return true;
}

// The volume's device name, or its id name while the platform gave it none.
const char *VolumeName(const MpxVol *volume)
{
    return volume->deviceName[0] != '\0' ? volume->deviceName : volume->idName;
}

void Lock(MpxVol *volume)
{
    ZarvoPlatformLock(&volume->volLock);
}

void Unlock(MpxVol *volume)
{
    ZarvoPlatformUnlock(&volume->volLock);
}

} // namespace

// ---- proximity -------------------------------------------------------------------------------------

void MpxSetPathProxStandby(MpxDevice *path, int32_t on)
{
    // A path that belongs to no volume has no volLock to protect its standby fields, so it is left
    // alone.
    MpxVol *volume = path->vol;
    if (volume == nullptr)
        return;
    bool changed = false;
    Lock(volume);
    // Only an active path is taken. One that already stands by for the user or for asb:iopf keeps
    // its reason, since overwriting it would let the proximity logic end a standby it did not
    // start.
    if (on && !path->standby) {
        path->standby = 1;
        path->standbyReason = MPX_STANDBY_PROX;
        changed = true;
    } else if (!on && path->standby && path->standbyReason == MPX_STANDBY_PROX) {
        // Flag and reason change together under the lock; MPX_STANDBY_USER is also the resting
        // value of the reason on an active path.
        path->standby = 0;
        path->standbyReason = MPX_STANDBY_USER;
        changed = true;
    }
    Unlock(volume);
    // Reported after the unlock, and only for a real change, so applying the same frame choice
    // again logs no path-mode message.
    if (changed)
        LogChange(path, on ? Change::ToProx : Change::ProxToActive);
}

void MpxSetStsysPathsProxStandby(MpxStsys *stsys, int32_t on)
{
    if (stsys == nullptr)
        return;
    MpxForEach<MpxDevice>(stsys->paths, offsetof(MpxDevice, stsysLink), [&](MpxDevice *p) {
        MpxSetPathProxStandby(p, on);
        OxavLogEvent(ZX_LOG_DEBUG, MPX_LOG_MODULE, 0, nullptr, "Setting paths to %s to %s", stsys->serial,
                     on ? "asb:prox" : "active");
    });
}

// With a null preferred frame the second branch runs for each storage system, which is how a reset
// brings the asb:prox paths back to active.
void MpxApplyPreferredFrame(MpxStsys *preferred, MpxStsys *stsys)
{
    if (preferred != nullptr && preferred != stsys) {
        MpxSetStsysPathsProxStandby(stsys, 1);
        OxavLogEvent(ZX_LOG_INFO, MPX_LOG_MODULE, OXAV_EVENT_MP_SET_NON_PREF_FRAME_TO_PROX_ASB, nullptr,
                     "Paths to non-preferred %s ID %s set to asb:prox", stsys->name, stsys->serial);
    } else {
        MpxSetStsysPathsProxStandby(stsys, 0);
    }
}

// Works in two steps: first the choice is settled in chosen, then it is applied to all storage
// systems of the federation, even when the choice stays the same. A reset runs the same second
// step with a null choice.
void MpxSetPreferredFrame(MpxFederation *federation, int32_t choose, int32_t force)
{
    if (federation == nullptr)
        return;
    MpxStsys *old = federation->preferredFrame;
    MpxStsys *chosen = choose ? old : nullptr;
    // An existing choice is kept unless the caller forces a new one or the federation is marked
    // for reinitialisation; the measured latencies are not even looked at then.
    if (choose && (force || old == nullptr || federation->reinitialise)) {
        LamDescriptor *lam = FederationModule(federation);
        uint64_t threshold = lam != nullptr ? lam->proxThreshold : 0;
        LARGE_INTEGER frequency;
        // Called for the frequency it stores, not for the counter it returns. The fallback of 1
        // below keeps the conversion to microseconds from dividing by zero.
        KeQueryPerformanceCounter(&frequency);
        uint64_t hz = frequency.QuadPart > 0 ? (uint64_t)frequency.QuadPart : 1;
        MpxStsys *best = nullptr;
        uint64_t bestLatency = UINT64_MAX, other = UINT64_MAX;
        MpxForEach<MpxStsys>(federation->stsysList, offsetof(MpxStsys, federationLink), [&](MpxStsys *s) {
            ZarvoPlatformLock(&s->stsysLock);
            // Unsigned on purpose: an unmeasured -1 reads as a very long latency.
            uint64_t latency = (uint64_t)s->minLatency * 1000000ull / hz;
            ZarvoPlatformUnlock(&s->stsysLock);
            OxavLogEvent(ZX_LOG_INFO, MPX_LOG_MODULE, OXAV_EVENT_MP_LOG_MIN_LATENCY_FOR_FRAME, nullptr,
                         "Min latency from %s ID %s is %ld micro seconds", s->name, s->serial, (long)latency);
            if (latency < bestLatency) {
                other = bestLatency;
                bestLatency = latency;
                best = s;
                OxavLogEvent(ZX_LOG_DEBUG, MPX_LOG_MODULE, 0, nullptr,
                             "Min latency for federation %p set to %ld from %s", (void *)federation,
                             (long)latency, s->serial);
            } else {
                other = latency;
            }
        });
        if (best == nullptr && federation->stsysList != nullptr) {
            best = MpxRecordOf<MpxStsys>(federation->stsysList, offsetof(MpxStsys, federationLink));
            OxavLogEvent(ZX_LOG_DEBUG, MPX_LOG_MODULE, 0, nullptr,
                         " Unable to determine preferred; choosing %s", best->serial);
        }
        // The winner needs a clear lead, in microseconds. With two frames at 900 and 200 and a
        // threshold of 500, other is 900, and the lead of 700 makes the second frame preferred. At
        // 600 and 200 the lead is only 400, so the federation keeps what it had, which may be no
        // preferred frame.
        if (best != nullptr && other - bestLatency > threshold) {
            federation->preferredFrame = best;
            OxavLogEvent(ZX_LOG_DEBUG, MPX_LOG_MODULE, 0, nullptr,
                         "Preferred frame for federation %p set to %s", (void *)federation, best->serial);
        }
        // Read back from the federation rather than taken from best, because a lead within the
        // threshold leaves the earlier choice in force.
        chosen = federation->preferredFrame;
        OxavLogEvent(ZX_LOG_DEBUG, MPX_LOG_MODULE, 0, nullptr, "Preferred frame (re)initialized to %s",
                     chosen != nullptr ? chosen->serial : "none");
    }
    if (choose && chosen != nullptr)
        OxavLogEvent(ZX_LOG_INFO, MPX_LOG_MODULE, OXAV_EVENT_MP_LOG_PREFERRED_FRAME, nullptr,
                     "Preferred %s ID is %s", chosen->name, chosen->serial);
    MpxForEach<MpxStsys>(federation->stsysList, offsetof(MpxStsys, federationLink),
                         [&](MpxStsys *s) { MpxApplyPreferredFrame(chosen, s); });
    if ((force || federation->reinitialise) && old != nullptr && chosen != nullptr && old != chosen)
        MpxSetStsysPathsProxStandby(chosen, 0);
    // The mark is used up by this run; left set, it would make each later unforced call choose
    // anew.
    federation->reinitialise = 0;
    // The pointer is cleared only after the null choice has been applied to the paths.
    if (!choose) {
        federation->preferredFrame = nullptr;
        OxavLogEvent(ZX_LOG_DEBUG, MPX_LOG_MODULE, 0, nullptr, "Preferred frame for federation %p reset",
                     (void *)federation);
    }
}

void MpxProxSetThreshold(const MpxProxAutoStandby *block, MpxFederation *federation)
{
    OxavLogEvent(ZX_LOG_DEBUG, MPX_LOG_MODULE, 0, nullptr, "Frame count for federation %p is %d",
                 (void *)federation, (int)federation->frameCount);
    LamDescriptor *lam = FederationModule(federation);
    // Proximity needs at least two frames and a module that supports it. The name comparison is
    // bounded by the size of the block's field, so that field need not end in a null character
    // when it is full.
    if (federation->frameCount <= 1 || lam == nullptr || !lam->proxCapable ||
        strncmp(lam->lamName, block->federationName, sizeof block->federationName) != 0)
        return;
    // With proximity switched off in the module, the call becomes a reset: asb:prox paths go
    // active and the preferred frame is forgotten.
    if (lam->proxEnabled == 0) {
        MpxSetPreferredFrame(federation, 0, 0);
        return;
    }
    OxavLogEvent(ZX_LOG_INFO, MPX_LOG_MODULE, 0, nullptr,
                 "proximity based auto standby threshold for the %s federated storage system is %d",
                 lam->lamName, (int)lam->proxThreshold);
    // The record's word at 68 is the force flag of the re-choice.
    MpxSetPreferredFrame(federation, 1, block->threshold != 0 ? 1 : 0);
}

void MpxResetMinLatency(MpxStsys *stsys)
{
    ZarvoPlatformLock(&stsys->stsysLock);
    // The value -1 means not measured yet; MpxSetPreferredFrame reads it as a very long latency,
    // so a measured frame wins over it.
    stsys->minLatency = -1;
    ZarvoPlatformUnlock(&stsys->stsysLock);
    OxavLogEvent(ZX_LOG_DEBUG, MPX_LOG_MODULE, 0, nullptr, "Reset min latency for %s", stsys->serial);
}

void MpxResetMinLatencyAll(MpxFederation *federation)
{
    federation->minLatency = -1;
    MpxForEach<MpxStsys>(federation->stsysList, offsetof(MpxStsys, federationLink), MpxResetMinLatency);
}

// ---- I/Os per failure ------------------------------------------------------------------------------

void MpxRecordIopfFailure(MpxDevice *path, uint64_t count, MpPirp *request, int32_t fromTest,
                          const void *testRecord)
{
    (void)testRecord;
    uint32_t n = (uint32_t)path->iopfWindow;
    // A full window shifts down by one, which drops the oldest record and keeps index 0 the
    // oldest. With four records, entries 1 to 3 move to 0 to 2, the new one goes into 3 and the
    // count stays at 4. MpxIopfCheck relies on this order.
    if (n >= MPX_IOPF_RECORDS) {
        memmove(&path->iopf[0], &path->iopf[1], (MPX_IOPF_RECORDS - 1) * sizeof path->iopf[0]);
        n = MPX_IOPF_RECORDS - 1;
    }
    MpxIopfRecord *entry = &path->iopf[n];
    memset(entry, 0, sizeof *entry);
    if (fromTest || request == nullptr) {
        entry->type = MPX_IOPF_TEST_FAILURE;
        entry->time = OxsPlatformGetTime();
    } else {
        MpxIopfRecordFromRequest(path, request, n);
        // A request that was retried is dated by its first failure when that time is known.
        if (request->firstFailureTime != 0)
            entry->time = request->firstFailureTime;
    }
    // The path's I/O count at the moment of the failure; MpxIopfCheck measures the distance
    // between failures in these counts, not in time.
    entry->instance = count;
    path->iopfWindow = n + 1;
}

void MpxIopfCountIo(MpPirp *request)
{
    // Only a request that succeeded in the end and is marked as a read or write counts. A request
    // that failed for good adds neither I/Os nor failures here.
    if (!mpxExtSettings.iopfStandby || request->pirp == nullptr || !MpxPirpSucceeded(request->pirp) ||
        !(request->rwMark || request->rwOpcode))
        return;
    MpxVol *volume = request->volume;
    // More than one attempt on a request that succeeded means that earlier attempts failed;
    // errorSet has one bit per path slot for them. If the path in slot 2 failed and another path
    // then served the request, bit 2 is set, the first path gets a count and a failure record, and
    // the second gets a count below.
    if (request->attempts > 1) {
        for (MpxDevice *p = volume->paths; p != nullptr; p = p->nextInVol) {
            // The range check comes first because the slot is used as a shift count, which must
            // not be negative or too large.
            if (p->slot < 0 || p->slot >= MPX_MAX_PATHS_PER_VOL || !(request->errorSet & (1ull << p->slot)))
                continue;
            p->ioCounter++;
            if (!p->standby)
                MpxRecordIopfFailure(p, p->ioCounter, request, 0, nullptr);
        }
    }
    if (request->attempts > 0 && request->selectedPath != nullptr)
        request->selectedPath->ioCounter++;
}

void MpxIopfTestResult(MpxDevice *path, int32_t answered, int32_t noCount)
{
    MpxVol *volume = path->vol;
    if (!mpxExtSettings.iopfStandby || volume == nullptr)
        return;
    Change change;
    Lock(volume);
    // Aging runs before the result is counted: if the path has just gone active, a failed test in
    // this same call is already recorded, as the first entry of a fresh window.
    bool aged = Age(path, &change);
    path->ioCounter++;
    // A path in standby collects no failures, so its window does not fill while it is out of use.
    if (!answered && !path->standby && !noCount)
        MpxRecordIopfFailure(path, path->ioCounter, nullptr, 1, nullptr);
    Unlock(volume);
    if (aged)
        LogChange(path, change);
}

void MpxIopfCheck(MpxDevice *path)
{
    // Failures around a reboot of the port say nothing about the path's quality, so the window
    // starts over.
    if (path->port != nullptr && path->port->rebooting) {
        path->iopfWindow = 0;
    } else if (path->iopfWindow >= MPX_IOPF_RECORDS) {
        uint64_t span = path->iopf[MPX_IOPF_RECORDS - 1].instance - path->iopf[0].instance;
        // Four failures in consecutive I/Os span exactly 3 and do not count as asb:iopf. With a
        // limit of 100, failures at I/Os 100, 120, 150 and 180 span 80 and put the path in
        // standby; at 100, 150, 200 and 260 they span 160 and do not.
        if (span > 3 && span <= mpxExtSettings.iopfLimit && !path->standby) {
            path->standby = 1;
            path->standbyReason = MPX_STANDBY_IOPF;
            // The start of the aging period that Age measures, in the same ticks.
            path->iopfTime = TickNow();
            MpxEventData *data = MpxNewPathEventData(path);
            if (data != nullptr) {
                data->record.path.standbyFlag = 1;
                data->record.path.standbyReason = MPX_STANDBY_IOPF;
            }
            if (mpxIopfStandbyHook != nullptr)
                mpxIopfStandbyHook(path, data);
            MpxFreeEventData(data);
        }
    }
    Change change;
    if (Age(path, &change))
        LogChange(path, change);
}

void MpxResetIopfStandby(void)
{
    // The path list changes only under "pMpxRWSema", which the caller holds
    // exclusively.
    for (MpxDevice *p = mpxGlobals.paths; p != nullptr; p = p->nextGlobal) {
        MpxVol *volume = p->vol;
        if (volume == nullptr)
            continue;
        bool changed = false;
        Change change = Change::ResetToActive;
        Lock(volume);
        // Emptied for active paths too, so that after the command failures are counted from zero
        // everywhere.
        p->iopfWindow = 0;
        if (p->standby && p->standbyReason == MPX_STANDBY_IOPF) {
            p->iopfTime = 0;
            changed = true;
            // The standby flag stays set in this branch; only the reason is handed over to
            // proximity.
            if (OtherFramePreferred(p)) {
                p->standbyReason = MPX_STANDBY_PROX;
                change = Change::ResetToProx;
            } else {
                p->standby = 0;
                p->standbyReason = MPX_STANDBY_USER;
            }
        }
        Unlock(volume);
        if (changed)
            LogChange(p, change);
    }
}

// ---- latency monitor -------------------------------------------------------------------------------

void MpxLatencySample(MpxDevice *path, MpxVol *volume, int64_t latency)
{
    auto *record = static_cast<MpxLatencyRecord *>(path->latency);
    if (record == nullptr || volume == nullptr || latency < 0)
        return;
    bool queue = false;
    record->last = (uint64_t)latency;
    // Only a new maximum is of interest, so a path that stays equally slow is reported once. The
    // maximum rises below the threshold as well.
    if ((uint64_t)latency > record->maximum) {
        record->maximum = (uint64_t)latency;
        if ((int64_t)record->maximum > mpxExtSettings.latencyThreshold && !path->gone &&
            path->vol != nullptr) {
            // The index wraps just before a write, not after it, so it rests at 1 to 3 once
            // something was written. MpxLatencyThresholdWork wraps its read index the same way,
            // and the comparison of the two depends on that.
            if (record->writeIndex >= MPX_LATENCY_RING)
                record->writeIndex = 0;
            record->ring[record->writeIndex++] = (uint64_t)latency;
            // The record holds a single work entry, so it may be queued only once at a time. The
            // busy count taken with it keeps MpxUnrecognize from removing the path until the work
            // or MpxLatencyCancelPending gives it back.
            if (!record->workPending && mpxExtSettings.latencyLogger != nullptr) {
                path->busyCount++;
                record->workPending = 1;
                queue = true;
            }
        }
    }
    // The path's own entry: queued without allocating, under the lock.
    if (queue)
        ZarvoEnqueueForDaemonX(mpxExtSettings.latencyLogger, path, MpxLatencyThresholdWork, &record->work, 0,
                               1);
}

void MpxLatencyThresholdWork(void *argument)
{
    auto *path = static_cast<MpxDevice *>(argument);
    MpxVol *volume = path->vol;
    auto *record = static_cast<MpxLatencyRecord *>(path->latency);
    if (volume == nullptr || record == nullptr)
        return;
    LARGE_INTEGER frequency;
    KeQueryPerformanceCounter(&frequency);
    int64_t hz = frequency.QuadPart > 0 ? frequency.QuadPart : 1;
    char name[MPX_PATH_NAME_BYTES];
    MpxPathName(path, name, sizeof name);
    // At most one turn per ring entry, so a path that keeps setting new highs cannot hold the
    // daemon. The state is checked again each turn, since logging happens without the lock.
    for (int i = 0; i < 3; i++) {
        if (!mpxGlobals.latencyMonitoring || path->gone || path->vol == nullptr)
            break;
        Lock(volume);
        // After three highs both indexes rest at 3. A fourth high is written to entry 0 and leaves
        // the write index at 1; the read index wraps here to 0, takes that entry and meets the
        // write index at 1, which ends the loop.
        if (record->readIndex >= MPX_LATENCY_RING) {
            record->readIndex = 0;
            if (record->readIndex == record->writeIndex) {
                Unlock(volume);
                break;
            }
        }
        uint64_t latency = record->ring[record->readIndex];
        record->ring[record->readIndex] = 0;
        record->readIndex++;
        bool end = record->readIndex == record->writeIndex;
        Unlock(volume);
        // Ticks to milliseconds: at 10000000 ticks a second, a latency of 5000000 ticks gives 500.
        int64_t milliseconds = (int64_t)(latency * 1000 / (uint64_t)hz);
        MpxEventData *data = MpxNewPathEventData(path);
        if (data != nullptr)
            data->record.path.latency = (uint64_t)milliseconds;
        OxavLogEvent(ZX_LOG_INFO, MPX_LOG_MODULE, OXAV_EVENT_MP_PATH_LATENCY_MAX_EXCEEDED, data,
                     "Latency Threshold exceeded by Path %s Vol %s with a new high latency of %I64d msec",
                     name, VolumeName(volume), (long long)milliseconds);
        MpxFreeEventData(data);
        if (end)
            break;
    }
    Lock(volume);
    record->workPending = 0;
    Unlock(volume);
    MpxDropBusy(path, volume);
}

void MpxLatencyCancelPending(void)
{
    for (MpxDevice *p = mpxGlobals.paths; p != nullptr; p = p->nextGlobal) {
        auto *record = static_cast<MpxLatencyRecord *>(p->latency);
        if (record == nullptr || p->vol == nullptr)
            continue;
        Lock(p->vol);
        // The flag is read and cleared in one hold of the lock, so the busy count is given back
        // once for each queued work.
        bool pending = record->workPending != 0;
        record->workPending = 0;
        Unlock(p->vol);
        if (pending)
            MpxDropBusy(p, p->vol);
    }
}

// ---- hooks -----------------------------------------------------------------------------------------

static void PeriodicIopfCheck(MpxDevice *path, MpxVol *)
{
    MpxIopfCheck(path);
}

static void ReChoose(MpxFederation *federation, int32_t reinitialise, int32_t)
{
    // The force flag is the reverse of reinitialise: a plain call chooses anew even when a
    // preferred frame exists, while a reinitialising one relies on the federation's own mark or on
    // the lack of a frame.
    MpxSetPreferredFrame(federation, 1, reinitialise ? 0 : 1);
}

void MpxStandbyInstall(void)
{
    mpxPeriodicHooks.iopfCheck = PeriodicIopfCheck;
    mpxPeriodicHooks.iopfTestResult = MpxIopfTestResult;
    mpxDispatchHooks.countIo = MpxIopfCountIo;
    mpxPlatformHooks.latencySample = MpxLatencySample;
    mpxPlatformHooks.setPreferredFrame = ReChoose;
}
