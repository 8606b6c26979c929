// Volume ownership: owners, the restore to the default owner, the scheduled
// trespass, the move of every volume off a hung storage processor and the
// arrays' nice names.
#include "mpx_trespass.h"

#include <cstring>

#include "dsm_zarvodev.h"
#include "mpx_dispatch.h"
#include "mpx_hooks.h"
#include "mpx_interpret.h"
#include "mpx_lam.h"
#include "mpx_objects_internal.h"
#include "mpx_periodic.h"
#include "mpx_probe.h"
#include "mpx_request.h"
#include "mpx_services.h"
#include "oxav_mpapi/mpx_events.h"
#include "platform_services.h"
#include "zarvo_log.h"

// Decides which of two storage processors owns a volume and keeps the driver's record in step with
// the array. The restore and scheduled jobs pick a live path on the wanted processor, ask the
// array's module to move the volume through it, then store owner, processor states and events from
// the answer. The hang job marks the lost processor's paths dead and moves a whole storage system
// with one module call. Locks nest from swapAllSema through the volume's rwSema and platformSema
// to volLock, and module calls run without volLock, so volume state can change across them. The
// nice-name refresh borrows an owner path in the same way to query the array.
#define MPX_NICE_NAME_BYTES 64u

const char *MpxSpName(int32_t sp)
{
    return sp == 0 ? "A" : sp == 1 ? "B" : "Undefined";
}

// Losing the owner clears only ownerKnown and leaves the last number in volume->owner, which
// TrespassSteps still uses to choose its first target. For example, with owner 1 known, a call
// with -1 logs "Undefined" and keeps 1; a later call with 1 logs again, because ownerKnown
// changed. Repeating the same state logs nothing, but each undefined call restarts
// ownerUndefinedTime.
void MpxSetVolumeOwner(MpxVol *volume, int32_t sp)
{
    MpxVolControl *control = volume->control;
    uint32_t oldOwner = volume->owner, oldKnown = volume->ownerKnown;
    if (sp == 0 || sp == 1) {
        volume->owner = (uint32_t)sp;
        volume->ownerKnown = 1;
        if (control != nullptr)
            control->ownerUndefinedTime = 0;
    } else {
        volume->ownerKnown = 0;
        if (control != nullptr)
            control->ownerUndefinedTime = OxsPlatformGetTime();
    }
    if (oldKnown != volume->ownerKnown || (volume->ownerKnown && oldOwner != volume->owner))
        OxavLogEvent(volume->ownerKnown ? ZX_LOG_INFO : ZX_LOG_ERROR, MPX_LOG_MODULE, 0, nullptr,
                     "The current owner of volume %s changed to SP %s.", volume->idName,
                     MpxSpName(volume->ownerKnown ? (int32_t)volume->owner : -1));
}

// The first live path of the volume on (onSp) or off (!onSp) a processor.
// volLock held.
static MpxDevice *LivePath(MpxVol *volume, uint32_t sp, bool onSp)
{
    // The path comes back without a busy count, so a caller must add one before it lets go of
    // volLock. With two processors, asking for a path off processor 0 is the same as asking for
    // one on processor 1, and both forms are used below.
    for (MpxDevice *p = volume->paths; p != nullptr; p = p->nextInVol)
        if (!p->dead && !p->gone && p->lower != nullptr && (MpxPathSp(p) == sp) == onSp)
            return p;
    return nullptr;
}

// Asks the module to move the volume to the path's processor, with volLock
// released around the call and a busy count held on the path.
static uint32_t AskTrespass(MpxVol *volume, MpxDevice *path)
{
    LamDescriptor *lam = volume->lam;
    if (lam == nullptr || lam->trespassPath == nullptr)
        return MPX_TRESPASS_NOT_DONE;
    // The count goes up before the lock is dropped and comes down after it is retaken, so both
    // changes happen under volLock. Callers must reread volume fields afterwards, as other threads
    // may have changed them during the module call.
    path->busyCount++;
    ZarvoPlatformUnlock(&volume->volLock);
    // Preset to failed, so a module that returns without writing an answer is treated as having
    // refused.
    uint32_t result = MPX_TRESPASS_FAILED;
    lam->trespassPath(path, &result);
    ZarvoPlatformLock(&volume->volLock);
    path->busyCount--;
    return result;
}

// Every live, undeferred path of the volume (of processor sp, or of both
// with sp above 1) is deferred, so that its next test reads its ALUA state.
static void DeferLivePaths(MpxVol *volume, uint32_t sp)
{
    for (MpxDevice *p = volume->paths; p != nullptr; p = p->nextInVol)
        if (!p->dead && !p->deferred && (sp > 1 || MpxPathSp(p) == sp))
            MpxSetPathDeferred(p, 1);
}

// The owner is now `sp` after a trespass done: owner, processor states,
// the away-from-default mark and the log line.
static void RecordTrespass(MpxVol *volume, uint32_t sp)
{
    MpxVolControl *control = volume->control;
    // The mark is flipped, not worked out from the default owner, so this must run once per real
    // move: a second call for the same move would turn the mark back.
    control->awayFromDefault ^= 1;
    MpxSetVolumeOwner(volume, (int32_t)sp);
    MpxSetSpState(volume, sp, 1);
    MpxEventData *data = MpxNewVolEventData(volume);
    OxavLogEvent(ZX_LOG_INFO, MPX_LOG_MODULE, OXAV_EVENT_MP_VOL_TRESPASS, data, "Trespassed volume %s to %s",
                 volume->idName, MpxSpName((int32_t)sp));
    MpxFreeEventData(data);
}

// The first attempt aims at the default owner and the second, made only while the owner is still
// unknown, at the other processor. With default 0 and a path on 1, attempt 0 has trySp 1 and so
// looks for a live path off 1, which is on 0; attempt 1 has trySp 0 and uses the given path on 1.
// A path on 0 gives the same order with the roles swapped. Once the given path is dead no further
// attempt is made.
int32_t MpxTrespassVolume(MpxDevice *path)
{
    MpxVol *volume = path->vol;
    if (volume == nullptr || volume->control == nullptr)
        return 0;
    MpxVolControl *control = volume->control;
    ZarvoRWSemaGet(&control->platformSema, ZARVO_RWSEMA_WRITE);
    ZarvoPlatformLock(&volume->volLock);
    int32_t success = 0;
    bool knownOnEntry = volume->ownerKnown != 0;
    uint32_t pathSp = MpxPathSp(path);
    for (int attempt = 0; attempt < 2 && !path->dead; attempt++) {
        // Ownership is sampled before the loop, so a volume already at home returns 1 without a
        // module call. An unknown owner is not trusted even if its stored number equals the
        // default.
        if (attempt == 0 && knownOnEntry && volume->owner == volume->defaultOwner) {
            success = 1;
            break;
        }
        uint32_t trySp = attempt == 0 ? pathSp : pathSp ^ 1u;
        MpxDevice *ask = trySp == volume->defaultOwner ? path : LivePath(volume, pathSp, false);
        if (ask == nullptr) {
            // With no path to ask, an unknown owner still allows the other processor to be tried,
            // while a known owner ends the work and stays as it is.
            if (!volume->ownerKnown)
                continue;
            break;
        }
        uint32_t askSp = MpxPathSp(ask);
        uint32_t result = AskTrespass(volume, ask);
        // The processor asked becomes the known owner and the loop ends below, yet the function
        // still returns 0. The fields are set directly, so MpxSetVolumeOwner neither logs the
        // change nor clears ownerUndefinedTime.
        if (result == MPX_TRESPASS_MANUAL) {
            volume->owner = askSp;
            volume->ownerKnown = 1;
        } else if (result == MPX_TRESPASS_DONE) {
            MpxSetVolumeOwner(volume, (int32_t)askSp);
            MpxSetSpState(volume, askSp, 1);
            MpxEventData *data = MpxNewVolEventData(volume);
            if (volume->owner == volume->defaultOwner) {
                // Reaching the default owner clears the mark outright, whatever it was before;
                // only a move to the other processor flips it.
                control->awayFromDefault = 0;
                control->followedOwner = (int32_t)volume->owner;
                OxavLogEvent(ZX_LOG_INFO, MPX_LOG_MODULE, OXAV_EVENT_MP_VOL_RESTORED, data,
                             "Restored volume %s to default: %s", volume->idName, MpxSpName((int32_t)askSp));
            } else {
                control->awayFromDefault ^= 1;
                OxavLogEvent(ZX_LOG_INFO, MPX_LOG_MODULE, OXAV_EVENT_MP_VOL_TRESPASS, data,
                             "Trespassed volume %s to %s", volume->idName, MpxSpName((int32_t)askSp));
            }
            MpxFreeEventData(data);
            // The move changes the access states of the paths on the new owner, so their stored
            // states have to be read again.
            if (volume->failoverMode == MPX_FAILOVER_ALUA)
                DeferLivePaths(volume, askSp);
            success = 1;
            // A refusal is reported only for a known owner. With an unknown one the first refusal
            // is silent, because the second attempt may still succeed.
            break;
        } else if (volume->ownerKnown) {
            if (askSp == volume->defaultOwner)
                OxavLogEvent(ZX_LOG_ERROR, MPX_LOG_MODULE, OXAV_EVENT_MP_VOL_RESTORED_FAILED, nullptr,
                             "Unable to restore volume %s to default Controller", volume->idName);
            else
                OxavLogEvent(ZX_LOG_ERROR, MPX_LOG_MODULE, OXAV_EVENT_MP_VOL_FOLLOWED_OVER_FAILED, nullptr,
                             "Unable to follow volume %s to %s", volume->idName,
                             MpxSpName((int32_t)(volume->defaultOwner ^ 1u)));
        }
        if (volume->ownerKnown)
            break;
    }
    ZarvoPlatformUnlock(&volume->volLock);
    ZarvoRWSemaPut(&control->platformSema, ZARVO_RWSEMA_WRITE);
    // Waiters are woken only after volLock and the platform semaphore are released, so they do not
    // run straight into locks this thread still holds.
    MpxVolWakeWaiters(volume);
    return success;
}

void MpxRestoreJob(void *data)
{
    auto *path = static_cast<MpxDevice *>(data);
    MpxVol *volume = path->vol;
    if (volume != nullptr) {
        // The volume's rwSema comes first, then swapSema, then the platform semaphore inside
        // MpxTrespassVolume. The busy count that came with the job is dropped last, and also when
        // the path has no volume, so the path stays held for the whole run.
        ZarvoRWSemaGet(volume->rwSema, ZARVO_RWSEMA_READ);
        ZarvoGetSema(&volume->swapSema);
        MpxTrespassVolume(path);
        ZarvoPutSema(&volume->swapSema);
        ZarvoRWSemaPut(volume->rwSema, ZARVO_RWSEMA_READ);
    }
    MpxDropBusy(path, volume);
}

// ---- scheduled trespass ------------------------------------------------------------------------------

// Steps 1 to 4 under the platform semaphore (exclusive) and volLock.
static void TrespassSteps(MpxVol *volume)
{
    MpxVolControl *control = volume->control;
    bool testedAlive[2] = {false, false};
    bool explicitAlua = false;
    for (MpxDevice *p = volume->paths; p != nullptr; p = p->nextInVol) {
        uint32_t sp = MpxPathSp(p);
        // One path that passes its test is enough to prove a processor alive, so further paths on
        // it are skipped. Deferred paths are tested regardless, since their state is out of date.
        // With three sound, undeferred paths on processor 0, only the first is tested.
        if (!p->dead && p->carriesIo && (p->deferred || !testedAlive[sp])) {
            ZarvoPlatformUnlock(&volume->volLock);
            MpxTestPathHeld(p, volume);
            ZarvoPlatformLock(&volume->volLock);
            if (!p->dead)
                testedAlive[sp] = true;
        }
        // Bit 0x20 of byte 5 in SCSI inquiry data is the upper bit of the two-bit TPGS field and
        // means the array accepts explicit access-state changes. A byte of 0x10 reports implicit
        // changes only and fails the check; 0x20 and 0x30 pass. One live path with the bit is
        // enough.
        const uint8_t *inquiry = p->inquiryValid ? p->testInquiry : p->inquiry[0];
        if (!p->dead && (inquiry[5] & 0x20) != 0)
            explicitAlua = true;
    }
    // The mask keeps the number usable as an index into the two-entry arrays even when the owner
    // is unknown.
    uint32_t owner = volume->owner & 1u;
    // All four conditions must hold before the move is dropped: a live path alone does not prove
    // that its processor still owns the volume.
    if (volume->ownerKnown && testedAlive[owner] && control->livePaths[owner] > 0 &&
        control->spState[owner] == MPX_SP_OWNER)
        return;
    if (volume->failoverMode == MPX_FAILOVER_AA || !control->trespassScheduled)
        return;
    // An ALUA volume can be moved by command only if a live path offers explicit changes, and not
    // when aluaTrespass is set.
    if (volume->failoverMode == MPX_FAILOVER_ALUA && (!explicitAlua || control->aluaTrespass))
        return;
    bool manual = false;
    // With owner 0, the first pass targets 1 and the second returns to 0. The local owner is fixed
    // before the loop, so a manual answer that rewrites volume->owner does not disturb this order.
    for (int i = 0; i < 2; i++) {
        uint32_t target = i == 0 ? owner ^ 1u : owner;
        MpxDevice *p = LivePath(volume, target ^ 1u, false);
        if (p == nullptr)
            continue;
        uint32_t result = AskTrespass(volume, p);
        uint32_t sp = MpxPathSp(p);
        if (result == MPX_TRESPASS_MANUAL) {
            control->awayFromDefault ^= 1;
            volume->owner = sp;
            volume->ownerKnown = 1;
            manual = true;
        } else if (result == MPX_TRESPASS_DONE) {
            RecordTrespass(volume, sp);
            // A value above 1 selects both processors, as the move changes the states on the old
            // owner's paths as well as the new one's.
            if (volume->failoverMode == MPX_FAILOVER_ALUA)
                DeferLivePaths(volume, 2);
            return;
        }
        // Reached for every answer except done, manual included, so a processor that did not take
        // the volume is not listed as its owner.
        control->spState[target] = MPX_SP_NOT_OWNER;
        if (volume->ownerKnown && result != MPX_TRESPASS_MANUAL)
            OxavLogEvent(ZX_LOG_ERROR, MPX_LOG_MODULE, OXAV_EVENT_MP_VOL_FOLLOWED_OVER_FAILED, nullptr,
                         "Unable to follow volume %s to %s", volume->idName, MpxSpName((int32_t)target));
    }
    // If any answer was manual and no later one was done, the owner recorded in the loop is
    // withdrawn and the undefined time starts now.
    if (manual)
        MpxSetVolumeOwner(volume, -1);
}

// Ends a hold of the volume's I/O through its holding path. volLock held;
// given up around the resume.
static void ResumeHeldIo(MpxVol *volume)
{
    MpxVolControl *control = volume->control;
    // Another thread is part way through starting or ending the hold. The lock is released during
    // each wait so that thread can finish, and the state is read again afterwards.
    while (control->holdState == MPX_HOLD_CHANGING) {
        ZarvoPlatformUnlock(&volume->volLock);
        MpxDelay(1);
        ZarvoPlatformLock(&volume->volLock);
    }
    if (control->holdState != MPX_HOLD_HELD)
        return;
    // The holder is copied while the lock is held. The hold state, the pointer and the busy count
    // are changed only after throttling has ended and the remove lock is released, so the holder
    // stays counted for as long as it is used here.
    MpxDevice *holder = control->holdPath;
    ZarvoPlatformUnlock(&volume->volLock);
    if (mpxDispatchHooks.throttleIo != nullptr)
        mpxDispatchHooks.throttleIo(holder, 0);
    if (holder->lower != nullptr)
        IoReleaseRemoveLock(&holder->lower->removeLock, nullptr);
    ZarvoPlatformLock(&volume->volLock);
    control->holdState = MPX_HOLD_NONE;
    control->holdPath = nullptr;
    holder->busyCount--;
}

void MpxTrespassJob(void *data)
{
    auto *volume = static_cast<MpxVol *>(data);
    MpxVolControl *control = volume->control;
    if (mpxPeriodic.swapAllSema != nullptr)
        ZarvoRWSemaGet(mpxPeriodic.swapAllSema, ZARVO_RWSEMA_READ);
    ZarvoRWSemaGet(volume->rwSema, ZARVO_RWSEMA_READ);
    ZarvoRWSemaGet(&control->platformSema, ZARVO_RWSEMA_WRITE);
    ZarvoPlatformLock(&volume->volLock);
    // A dead volume skips the trespass but not what follows: the request flags must still be
    // cleared and the held I/O resumed, or waiting requests would stay stuck.
    if (!volume->dead && !volume->allDead)
        TrespassSteps(volume);
    control->trespassNeeded = 0;
    control->aluaTrespass = 0;
    control->trespassScheduled = 0;
    // The flags are cleared before the wakeup and under the same lock, so a woken thread finds the
    // trespass finished.
    ZarvoWakeup(&control->condition);
    ResumeHeldIo(volume);
    volume->ownershipWork--;
    ZarvoPlatformUnlock(&volume->volLock);
    ZarvoRWSemaPut(&control->platformSema, ZARVO_RWSEMA_WRITE);
    ZarvoRWSemaPut(volume->rwSema, ZARVO_RWSEMA_READ);
    if (mpxPeriodic.swapAllSema != nullptr)
        ZarvoRWSemaPut(mpxPeriodic.swapAllSema, ZARVO_RWSEMA_READ);
    MpxVolWakeWaiters(volume);
}

// ---- storage-processor hang ---------------------------------------------------------------------------

// Calls fn for every volume of the storage system's federation that has a
// path on the storage system.
template <typename F> static void ForEachVolumeOf(MpxStsys *stsys, F fn)
{
    if (stsys == nullptr || stsys->federation == nullptr)
        return;
    // The inner return ends the work on one volume, so a volume with four paths on the system is
    // passed to fn once, not four times. It does not stop the walk: a callback that wants only the
    // first match has to ignore later volumes itself.
    MpxForEach<MpxVol>(stsys->federation->volumes, offsetof(MpxVol, federationLink), [&](MpxVol *volume) {
        for (MpxDevice *p = volume->paths; p != nullptr; p = p->nextInVol)
            if (p->stsys == stsys) {
                fn(volume);
                return;
            }
    });
}

// Takes over a busy count on the failing path and drops it on every route, even when the module
// has no assignVolumes. The module is that of the failing path's volume and serves the whole
// storage system. For a hang on processor 0, paths on 0 are marked dead, a live path on 1 carries
// the command, and volumes not yet known to be on 1 are recorded there.
void MpxAssignAllVolumes(void *data)
{
    auto *failing = static_cast<MpxDevice *>(data);
    MpxVol *failingVolume = failing->vol;
    MpxStsys *stsys = failing->stsys;
    LamDescriptor *lam = failingVolume != nullptr ? failingVolume->lam : nullptr;
    uint32_t hung = MpxPathSp(failing), healthy = hung ^ 1u;
    if (mpxPeriodic.swapAllSema != nullptr)
        ZarvoRWSemaGet(mpxPeriodic.swapAllSema, ZARVO_RWSEMA_WRITE);
    ZarvoRWSemaGet(&mpxGlobals.rwSema, ZARVO_RWSEMA_READ);
    if (lam != nullptr && lam->assignVolumes != nullptr) {
        bool any = false;
        MpxDevice *through = nullptr;
        ForEachVolumeOf(stsys, [&](MpxVol *volume) {
            ZarvoRWSemaGet(volume->rwSema, ZARVO_RWSEMA_READ);
            MpxVolControl *control = volume->control;
            if (control != nullptr)
                ZarvoRWSemaGet(&control->platformSema, ZARVO_RWSEMA_READ);
            for (MpxDevice *p = volume->paths; p != nullptr; p = p->nextInVol) {
                ZarvoPlatformLock(&p->deviceLock);
                // The failing path itself is dead already: it still counts.
                if (p->lower != nullptr && MpxPathSp(p) == hung)
                    any = true;
                if (!p->dead && p->lower != nullptr && MpxPathSp(p) == hung) {
                    MpxSetPathDeadForReason(p, 1, MPX_PROBE_REASON_SP_HANG);
                    p->testUsable = 0;
                }
                ZarvoPlatformUnlock(&p->deviceLock);
            }
            ZarvoPlatformLock(&volume->volLock);
            if (volume->failoverMode == MPX_FAILOVER_ALUA)
                DeferLivePaths(volume, healthy);
            // The first live path on the healthy processor, from whichever volume, carries the
            // command for all of them. Its busy count keeps it held after this volume's locks are
            // released, until MpxDropBusy below.
            if (through == nullptr)
                if (MpxDevice *p = LivePath(volume, healthy, true)) {
                    through = p;
                    p->busyCount++;
                }
            ZarvoPlatformUnlock(&volume->volLock);
            if (control != nullptr)
                ZarvoRWSemaPut(&control->platformSema, ZARVO_RWSEMA_READ);
            ZarvoRWSemaPut(volume->rwSema, ZARVO_RWSEMA_READ);
        });
        if (any) {
            OxavLogEvent(ZX_LOG_ERROR, MPX_LOG_MODULE, 1, nullptr,
                         "MpxAssignAllVolumes: SP%c Hang on %s: Trespassing volumes.", hung == 0 ? 'A' : 'B',
                         stsys != nullptr ? stsys->name : "");
            // Stays failed when no healthy path was found, so the log reports a failure and no
            // owner is changed.
            uint32_t result = MPX_TRESPASS_FAILED;
            if (through != nullptr)
                lam->assignVolumes(through, &result);
            if (result == MPX_TRESPASS_DONE)
                ForEachVolumeOf(stsys, [&](MpxVol *volume) {
                    if (volume->control == nullptr)
                        return;
                    ZarvoPlatformLock(&volume->volLock);
                    // Volumes already known to be on the healthy processor are skipped, which
                    // avoids a false trespass event and a wrong flip of the away-from-default
                    // mark. For the others the scheduled trespass is cancelled, since the move has
                    // been made.
                    if (!volume->ownerKnown || volume->owner != healthy) {
                        RecordTrespass(volume, healthy);
                        volume->control->trespassScheduled = 0;
                    }
                    ZarvoPlatformUnlock(&volume->volLock);
                });
            OxavLogEvent(ZX_LOG_ERROR, MPX_LOG_MODULE, 1, nullptr,
                         "MpxAssignAllVolumes: SP Hang on %s, SP%c: Trespass %s.",
                         stsys != nullptr ? stsys->name : "", hung == 0 ? 'A' : 'B',
                         result == MPX_TRESPASS_DONE ? "complete" : "failed");
        }
        if (through != nullptr)
            MpxDropBusy(through, through->vol);
    }
    ZarvoRWSemaPut(&mpxGlobals.rwSema, ZARVO_RWSEMA_READ);
    if (mpxPeriodic.swapAllSema != nullptr)
        ZarvoRWSemaPut(mpxPeriodic.swapAllSema, ZARVO_RWSEMA_WRITE);
    MpxDropBusy(failing, failingVolume);
}

// ---- nice names ---------------------------------------------------------------------------------------

// A live path of the volume's current owner with a busy count, or null.
static MpxDevice *OwnerPath(MpxVol *volume)
{
    ZarvoRWSemaGet(volume->rwSema, ZARVO_RWSEMA_READ);
    ZarvoPlatformLock(&volume->volLock);
    MpxDevice *path = volume->ownerKnown ? LivePath(volume, volume->owner, true) : nullptr;
    if (path != nullptr)
        path->busyCount++;
    ZarvoPlatformUnlock(&volume->volLock);
    ZarvoRWSemaPut(volume->rwSema, ZARVO_RWSEMA_READ);
    return path;
}

static uint32_t SendNiceNameCommand(LamDescriptor *lam, uint32_t command, MpxDevice *path,
                                    MpxNiceNameList *answer)
{
    // Zeroing first lets callers test answer.entries and free it even after a failed command. The
    // entry array belongs to the caller once this returns.
    std::memset(answer, 0, sizeof *answer);
    MpxNiceNameRequest request{path, 0, answer};
    return lam->lamIocmd(command, &request, sizeof request);
}

// Takes a name of at most 64 bytes (not necessarily NUL-terminated) into a
// 65-byte field: 1 when it changed.
static int32_t TakeNiceName(char *field, const char *name)
{
    // Lengths are compared before bytes, so "AB" replaces a stored "ABC" although the first two
    // bytes match. A full 64-byte name without a terminator gives n = 64, and the NUL goes into
    // the last byte of the field.
    size_t n = strnlen(name, MPX_NICE_NAME_BYTES);
    if (strnlen(field, MPX_NICE_NAME_BYTES) == n && std::memcmp(field, name, n) == 0)
        return 0;
    std::memcpy(field, name, n);
    field[n] = '\0';
    return 1;
}

static MpxVol *VolumeWithId(MpxStsys *stsys, const uint8_t *volId)
{
    MpxVol *found = nullptr;
    ForEachVolumeOf(stsys, [&](MpxVol *volume) {
        if (found == nullptr && std::memcmp(&volume->volId, volId, sizeof(MpxNiceNameEntry::volId)) == 0)
            found = volume;
    });
    return found;
}

uint32_t MpxRefreshNNInfoByArray(MpxStsys *stsys)
{
    MpxVol *chosen = nullptr;
    MpxDevice *path = nullptr;
    ForEachVolumeOf(stsys, [&](MpxVol *volume) {
        if (path != nullptr || volume->lam == nullptr || volume->lam->lamIocmd == nullptr)
            return;
        // chosen is set even when the volume offers no path, but the walk then goes on; once a
        // path is found later volumes return early, so chosen is the volume that path belongs to.
        path = OwnerPath(volume);
        chosen = volume;
    });
    if (path == nullptr)
        return MPX_STATUS_NO_NICE_NAME;
    MpxNiceNameList answer;
    uint32_t status = SendNiceNameCommand(chosen->lam, MPX_LAMCMD_ARRAY_NICE_NAMES, path, &answer);
    if (status == 0) {
        TakeNiceName(stsys->niceName, answer.stsysName);
        // An entry is used only if its id matches a volume of this storage system; an unmatched
        // one is logged and skipped without failing the refresh.
        for (uint32_t i = 0; answer.entries != nullptr && i < answer.count; i++) {
            const MpxNiceNameEntry &entry = answer.entries[i];
            MpxVol *volume = VolumeWithId(stsys, entry.volId);
            if (volume == nullptr) {
                OxsDiskIdUnion id;
                std::memcpy(&id, entry.volId, sizeof id);
                char text[MPX_NAME_TEXT];
                ZarvoDiskIdToAscii(&id, text);
                OxavLogEvent(ZX_LOG_DEBUG, MPX_LOG_MODULE, 0, nullptr,
                             "OxaRefreshNNInfo: Did not match volume %s", text);
                continue;
            }
            ZarvoPlatformLock(&volume->volLock);
            int32_t changed = TakeNiceName(volume->niceName, entry.name);
            ZarvoPlatformUnlock(&volume->volLock);
            if (changed) {
                MpxEventData *data = MpxNewVolEventData(volume);
                // The precision limits the print to 64 bytes, as the name in the entry may lack a
                // terminator.
                OxavLogEvent(ZX_LOG_INFO, MPX_LOG_MODULE, OXAV_EVENT_MP_VOL_NICE_NAME_CHANGE, data,
                             "Volume %s nice name is now %.64s", volume->idName, entry.name);
                MpxFreeEventData(data);
            }
        }
    }
    if (answer.entries != nullptr)
        ZarvoPlatformFree(answer.entries);
    MpxDropBusy(path, chosen);
    stsys->flag = 0;
    return status == 0 ? 0 : MPX_STATUS_NO_NICE_NAME;
}

// Asks once per volume through that volume's own module and owner path. One successful command
// makes the result 0, even if other volumes have no path or fail. The first non-empty array name
// is kept, and only the first entry of each answer is used.
uint32_t MpxRefreshNNInfoByVolume(MpxStsys *stsys)
{
    bool any = false, stsysNamed = false;
    ForEachVolumeOf(stsys, [&](MpxVol *volume) {
        if (volume->lam == nullptr || volume->lam->lamIocmd == nullptr)
            return;
        MpxDevice *path = OwnerPath(volume);
        if (path == nullptr)
            return;
        MpxNiceNameList answer;
        if (SendNiceNameCommand(volume->lam, MPX_LAMCMD_VOLUME_NICE_NAME, path, &answer) == 0) {
            any = true;
            if (!stsysNamed && answer.stsysName[0] != '\0') {
                TakeNiceName(stsys->niceName, answer.stsysName);
                stsysNamed = true;
            }
            if (answer.entries != nullptr && answer.count > 0) {
                ZarvoPlatformLock(&volume->volLock);
                TakeNiceName(volume->niceName, answer.entries[0].name);
                ZarvoPlatformUnlock(&volume->volLock);
            }
        }
        if (answer.entries != nullptr)
            ZarvoPlatformFree(answer.entries);
        MpxDropBusy(path, volume);
    });
    stsys->flag = 0;
    return any ? 0 : MPX_STATUS_NO_NICE_NAME;
}

uint32_t OxaRefreshNNInfo(MpxStsys *stsys)
{
    if (stsys == nullptr || !stsys->hasDisplayText)
        return MPX_STATUS_NO_NICE_NAME;
    // Only the beginning of the name is compared, so any suffix is accepted. These systems are
    // asked once for all their volumes; the rest are asked volume by volume.
    if (std::strncmp(stsys->name, "Vortagen", 8) == 0 || std::strncmp(stsys->name, "QUEND", 5) == 0 ||
        std::strncmp(stsys->name, "ZEP", 3) == 0)
        return MpxRefreshNNInfoByArray(stsys);
    return MpxRefreshNNInfoByVolume(stsys);
}
