// The path test: what the array module and the INQUIRY data say about one
// path, turned into its dead or alive state, its volume's readiness,
// owners and failover mode, and the work that follows (automatic restore,
// moving every volume off a dead or rebooting storage processor, the LUNZ
// rescan event).
#include <cstring>

#include "daemon.h"
#include "dsm_zarvodev.h"
#include "event_queue.h"
#include "mpx_dispatch.h"
#include "mpx_hooks.h"
#include "mpx_interpret.h"
#include "mpx_nopath.h"
#include "mpx_objects_internal.h"
#include "mpx_perfstats.h"
#include "mpx_periodic.h"
#include "mpx_probe.h"
#include "mpx_request.h"
#include "mpx_reserve.h"
#include "mpx_services.h"
#include "mpx_trespass.h"
#include "oxav_mpapi/mpx_events.h"
#include "platform_services.h"
#include "scsi_status.h"
#include "zarvo_log.h"

int32_t (*MpxDsmWinInquiryPathState)(MpxDevice *path, MpxVol *volume, MpxPathState *state);

const char *MpxFailoverModeName(uint32_t mode)
{
    switch (mode) {
    case MPX_FAILOVER_AA:
        return "AA";
    case MPX_FAILOVER_AP:
        return "AP";
    case MPX_FAILOVER_ALUA:
        return "ALUA";
    default:
        return "Unknown";
    }
}

// Array types whose modules judge a LUN-less answer themselves and keep
// their own owner bytes in the probe record.
static bool SpFamily(int32_t arrayType)
{
    return arrayType == 1 || arrayType == 12 || arrayType == 16;
}

// ---- readiness -------------------------------------------------------------------------------------

int32_t MpxInquiryPathState(MpxDevice *path, MpxVol *volume, MpxPathState *state)
{
    ZarvoSCSIStatus_t status{};
    if (MpxInquiryTimed(path, state->standard, &status) != 0)
        return 0;
    std::memcpy(state->inquiry, state->standard, sizeof state->inquiry);
    char name[MPX_PATH_NAME_BYTES];
    MpxPathName(path, name, sizeof name);
    uint8_t peripheral = state->standard[0];
    uint8_t qualifierBits = (state->standard[5] & 0x30) != 0 ? 0x40 : 0x60;
    if ((peripheral & qualifierBits) != 0) {
        OxavLogEvent(ZX_LOG_DEBUG, MPX_LOG_MODULE, 0, nullptr, "Inquiry on Path %s returned PQ value %x",
                     name, peripheral);
        state->info.lunState = 0;
        if (!SpFamily(volume->arrayType))
            return 1;
    } else if ((peripheral & 0x9F) != 0) {
        OxavLogEvent(ZX_LOG_DEBUG, MPX_LOG_MODULE, 0, nullptr,
                     "Inquiry on Path %s returned vendor specific PQ/PDT value %x", name, peripheral);
    }
    LamDescriptor *lam = volume->lam;
    if (lam == nullptr || lam->getPathState == nullptr || lam->getPathState(path, state) != 0)
        return 0;
    if (state->ready)
        MpxSetVolReady(volume, 0);
    else if (state->notReady)
        MpxSetVolReady(volume, 1);
    return 1;
}

// ---- classification -------------------------------------------------------------------------------------

static int32_t Classify(MpxDevice *path, MpxVol *volume, MpxPathState *state)
{
    std::memset(state, 0, sizeof *state);
    state->inquiry[0] = state->standard[0] = 0x7F;
    auto hook = MpxDsmWinInquiryPathState != nullptr ? MpxDsmWinInquiryPathState : MpxInquiryPathState;
    int32_t result;
    if (hook(path, volume, state)) {
        static const uint8_t zero[40] = {};
        if (state->standard[0] != 0 && !(SpFamily(volume->arrayType) && state->info.lunState != 0)) {
            result = MPX_TEST_LUN_ABSENT;
        } else if (std::memcmp(state->volId, zero, sizeof zero) != 0 &&
                   std::memcmp(state->volId, &volume->volId, sizeof state->volId) != 0) {
            result = MPX_TEST_OTHER_VOLUME;
            if (auto *probe = static_cast<MpxProbeRecord *>(path->probeRecord))
                std::memcpy(probe->block + 16, state->volId, sizeof state->volId);
        } else {
            switch (state->info.lunState) {
            case 3:
                result = MPX_TEST_UNBOUND;
                break;
            case 0:
                result = MPX_TEST_LUN_STATE_0;
                break;
            case 4:
                result = MPX_TEST_LUN_STATE_4;
                break;
            default:
                result = MPX_TEST_GOOD;
                break;
            }
        }
    } else {
        ZarvoSCSIStatus_t status{};
        if (MpxInquiryTimed(path, state->standard, &status) != 0)
            result = MPX_TEST_DEAD;
        else if (state->standard[0] != 0)
            result = MPX_TEST_LUN_ABSENT;
        else
            result = MPX_TEST_NO_STATE;
    }
    if (state->rebooting)
        result = MPX_TEST_REBOOTING;
    else if (state->pathFailed)
        result = MPX_TEST_DEAD;

    if (result == MPX_TEST_GOOD || result == MPX_TEST_REBOOTING || (state->standard[0] & 0x20) != 0) {
        if ((state->standard[5] & 0x30) != 0) {
            state->ifopt = 2;
            ZarvoSCSIStatus_t status{};
            if (MpxGetALUAState(path, volume, &status)) {
                path->nonOptimized = path->accessState != 0;
                int32_t t = volume->arrayType;
                if (!(SpFamily(t) || t == 11))
                    state->info.lunState = path->nonOptimized ? 5 : 1;
            } else {
                state->info.lunState = 5;
                char name[MPX_PATH_NAME_BYTES];
                MpxPathName(path, name, sizeof name);
                OxavLogEvent(ZX_LOG_WARNING, MPX_LOG_MODULE, 0, nullptr, "MpxGetALUAState %s failed.", name);
            }
        }
    }
    return result;
}

// ---- failover mode ----------------------------------------------------------------------------------------

// Puts the path into the mask of its interface option and sets the mode.
// volLock held.
static void UpdateFailoverMode(MpxDevice *path, MpxVol *volume, uint32_t ifopt)
{
    if (path->slot < 0 || path->slot >= MPX_MAX_PATHS_PER_VOL) {
        return;
    }
    uint64_t bit = 1ull << path->slot;
    uint64_t *masks = volume->failoverMasks;
    switch (ifopt) {
    case 0:
    case 1:
        masks[ifopt == 0 ? MPX_MASK_AP_NO_TPG : MPX_MASK_AP] |= bit;
        volume->failoverMode = MPX_FAILOVER_AP;
        break;
    case 3:
        masks[MPX_MASK_AA] |= bit;
        volume->failoverMode = MPX_FAILOVER_AA;
        break;
    case 2: {
        bool switched = (masks[MPX_MASK_ALUA] & bit) == 0;
        masks[MPX_MASK_ALUA] |= bit;
        masks[MPX_MASK_AA] &= ~bit;
        masks[MPX_MASK_AP_NO_TPG] &= ~bit;
        masks[MPX_MASK_AP] &= ~bit;
        if ((masks[MPX_MASK_AA] | masks[MPX_MASK_AP_NO_TPG] | masks[MPX_MASK_AP]) == 0) {
            volume->failoverMode = MPX_FAILOVER_ALUA;
        } else if (switched) {
            for (MpxDevice *p = volume->paths; p != nullptr; p = p->nextInVol)
                if (p != path && !p->dead && !p->deferred && p->slot < MPX_MAX_PATHS_PER_VOL &&
                    (masks[MPX_MASK_ALUA] & (1ull << p->slot)) == 0)
                    MpxSetPathDeferred(p, 1);
        } else {
            // clang-format off
            OxavLogEvent(ZX_LOG_INFO, MPX_LOG_MODULE, OXAV_EVENT_LOG_MIXED_ALUA, nullptr,
                         "MpxTestPath: Vol %s in unsupported mixed failover mode. Vol failover mode is downgraded to %s.",
                         volume->idName, MpxFailoverModeName(volume->failoverMode));
            // clang-format on
        }
        break;
    }
    default:
        volume->failoverMode = MPX_FAILOVER_UNKNOWN;
        break;
    }
}

// ---- actions
// -----------------------------------------------------------------------------------------------

// Defers every other live, undeferred path of the volume. volLock held.
static void DeferOthers(MpxVol *volume, MpxDevice *except)
{
    for (MpxDevice *p = volume->paths; p != nullptr; p = p->nextInVol)
        if (p != except && !p->dead && !p->deferred)
            MpxSetPathDeferred(p, 1);
}

// Queues a job for a path with a busy count it owns. volLock not held.
static void QueuePathJob(MpxDevice *path, MpxVol *volume, ZarvoDaemonCallout job)
{
    ZarvoPlatformLock(&volume->volLock);
    path->busyCount++;
    ZarvoPlatformUnlock(&volume->volLock);
    if (mpxPeriodic.winDaemon == nullptr ||
        ZarvoEnqueueForDaemonX(mpxPeriodic.winDaemon, path, job, nullptr, 0, 0) != 0)
        MpxDropBusy(path, volume);
}

// What follows a test, decided under volLock and carried out after it.
struct TestFollowUp {
    bool restore, assignAll, spAlive, tur, lunzEvent, allPathsDead;
};

static void GoodResult(MpxDevice *path, MpxVol *volume, const MpxPathState *state, TestFollowUp *next)
{
    MpxVolControl *control = volume->control;
    uint32_t sp = MpxPathSp(path);
    uint32_t ctlr = state->info.controller, def = state->info.defaultOwner;
    MpxSetSpState(volume, sp, state->info.lunState);
    if (state->info.lunState == 1)
        MpxSetVolumeOwner(volume, ctlr != 0 ? 1 : 0);
    uint32_t newDefault = ((ctlr != 0) != (def != 0)) ? 1u : 0u;
    bool defaultChanged = volume->defaultOwnerKnown && volume->defaultOwner != newDefault;
    volume->defaultOwner = newDefault;
    volume->defaultOwnerKnown = 1;
    if (volume->ownerKnown) {
        if (state->ready)
            MpxSetVolReady(volume, 0);
        else if (state->notReady)
            MpxSetVolReady(volume, 1);
        if (control != nullptr && control->followedOwner == -1)
            control->followedOwner = (int32_t)volume->owner;
    }
    if (volume->dead) {
        volume->dead = 0;
        MpxEventData *data = MpxNewVolEventData(volume);
        OxavLogEvent(ZX_LOG_INFO, MPX_LOG_MODULE, OXAV_EVENT_MP_VOL_IS_ALIVE, data, "%s is alive.",
                     volume->idName);
        MpxFreeEventData(data);
    }
    if (control != nullptr && volume->ownerKnown && control->followedOwner != -1) {
        bool followed = control->followedOwner == (int32_t)volume->owner;
        if ((followed && control->awayFromDefault) || (!followed && !control->awayFromDefault)) {
            OxavLogEvent(ZX_LOG_INFO, MPX_LOG_MODULE, OXAV_EVENT_MP_VOL_FOLLOWED_OVER, nullptr,
                         "Volume %s %s owner followed to %s", volume->idName, "active",
                         MpxSpName((int32_t)volume->owner));
            control->followedOwner ^= 1;
            control->awayFromDefault = 0;
        }
    }
    if (defaultChanged)
        OxavLogEvent(ZX_LOG_INFO, MPX_LOG_MODULE, OXAV_EVENT_MP_VOL_FOLLOWED_OVER, nullptr,
                     "Volume %s %s owner followed to %s", volume->idName, "dflt",
                     MpxSpName((int32_t)newDefault));
    MpxSetPathDeferred(path, 0);
    MpxSetPathDead(path, 0);
    MpxChooseDesignatedPaths(volume);
    next->restore = control != nullptr && volume->ownerKnown && control->awayFromDefault &&
                    volume->defaultOwner != volume->owner && sp == volume->defaultOwner && !path->dead;
    static const uint8_t zero[8] = {};
    next->tur = std::memcmp(reinterpret_cast<const uint8_t *>(&volume->volId) + 24, zero, 8) == 0;
    if (path->lunz && control != nullptr)
        control->lunzRescanRaised = 0;
    MpxStsys *stsys = path->stsys;
    if (stsys != nullptr && stsys->spDown[sp] != 0) {
        stsys->spDown[sp] = 0;
        char name[MPX_PATH_NAME_BYTES];
        MpxPathName(path, name, sizeof name);
        OxavLogEvent(ZX_LOG_INFO, MPX_LOG_MODULE, 0, nullptr, "MpxTestPath: %s-%s %s is alive", stsys->name,
                     stsys->controllerNames[sp], name);
        next->spAlive = volume->failoverMode == MPX_FAILOVER_ALUA && SpFamily(volume->arrayType);
    }
}

static void DeadPathResult(MpxDevice *path, MpxVol *volume, bool wasAlive)
{
    MpxSetPathDeferred(path, 0);
    MpxSetPathDead(path, 1);
    if (wasAlive)
        DeferOthers(volume, path);
    volume->dead = volume->allDead;
    if (volume->dead)
        volume->defaultOwnerKnown = 0;
}

// Marks the path's storage processor dead (1) or rebooting (2) once: true
// when this test marked it.
static bool MarkSpDown(MpxDevice *path, uint32_t how, const char *what, uint32_t level)
{
    MpxStsys *stsys = path->stsys;
    uint32_t sp = MpxPathSp(path);
    if (stsys == nullptr || stsys->spDown[sp] != 0)
        return false;
    stsys->spDown[sp] = how;
    char name[MPX_PATH_NAME_BYTES];
    MpxPathName(path, name, sizeof name);
    OxavLogEvent(level, MPX_LOG_MODULE, 0, nullptr, "MpxTestPath: %s-%s %s is %s", stsys->name,
                 stsys->controllerNames[sp], name, what);
    return true;
}

// ---- the test
// -------------------------------------------------------------------------------------------------

int32_t MpxTestPath(MpxDevice *path, MpxVol *volume)
{
    if (volume == nullptr || path->vol != volume)
        return 0;
    MpxVolControl *control = volume->control;
    if (control != nullptr)
        ZarvoRWSemaGet(&control->platformSema, ZARVO_RWSEMA_READ);
    int32_t tested = MpxTestPathHeld(path, volume);
    if (control != nullptr)
        ZarvoRWSemaPut(&control->platformSema, ZARVO_RWSEMA_READ);
    return tested;
}

int32_t MpxTestPathHeld(MpxDevice *path, MpxVol *volume)
{
    if (volume == nullptr || path->vol != volume)
        return 0;
    MpxVolControl *control = volume->control;
    ZarvoPlatformLock(&path->deviceLock);
    ZarvoPlatformLock(&volume->volLock);
    if (path->gone || path->lower == nullptr) {
        path->urgentTest = 0;
        ZarvoPlatformUnlock(&volume->volLock);
        ZarvoPlatformUnlock(&path->deviceLock);
        MpxNoPathSettle(volume);
        return 0;
    }
    path->busyCount++;
    uint64_t now = OxsPlatformGetTime();
    // An immediate test of a dead volume's path leaves the periodic clocks
    // alone, so that the periodic tests still come on time.
    if (!MpxNoPathTestBegins(path)) {
        if (path->bus != nullptr) {
            if (path->dead)
                path->bus->lastAutoTest = now;
            else
                path->bus->lastLiveTest = now;
        }
        path->lastTestTime = now;
    }
    bool wasAlive = !path->dead;
    ZarvoPlatformUnlock(&volume->volLock);
    ZarvoPlatformUnlock(&path->deviceLock);

    auto *state = static_cast<MpxPathState *>(MpxAllocate(sizeof(MpxPathState), MPX_OBJECT_TAG));
    int32_t result = Classify(path, volume, state);

    char name[MPX_PATH_NAME_BYTES];
    MpxPathName(path, name, sizeof name);
    if (auto *probe = static_cast<MpxProbeRecord *>(path->probeRecord)) {
        probe->block[12] = (uint8_t)result;
        probe->block[13] = (uint8_t)state->ifopt;
        probe->block[14] = (uint8_t)path->nonOptimized;
        probe->block[15] = state->standard[0];
    }
    OxavLogEvent(ZX_LOG_DEBUG, MPX_LOG_MODULE, 0, nullptr, "MpxTestPath %s devGrp %d, activeGrp %d init %d..",
                 name, path->tpg, (int)path->accessState, (int)path->everAlive);
    if (result != MPX_TEST_GOOD) {
        OxavLogEvent(ZX_LOG_WARNING, MPX_LOG_MODULE, 0, nullptr, "MpxTestPath: Result path %s failed with %d",
                     name, result);
        path->testUsable = result >= MPX_TEST_LUN_ABSENT && result <= MPX_TEST_OTHER_VOLUME;
    } else {
        OxavLogEvent(ZX_LOG_DEBUG, MPX_LOG_MODULE, 0, nullptr,
                     "MpxTestPath: Result on path %s: ctlr=%d def=%d lun_state=%d ready=%d ifopt=%d.", name,
                     state->info.controller, state->info.defaultOwner, (int)state->info.lunState,
                     (int)state->ready, (int)state->ifopt);
        path->testUsable = 1;
    }
    if (mpxPeriodicHooks.iopfTestResult != nullptr)
        mpxPeriodicHooks.iopfTestResult(path, result != MPX_TEST_DEAD, (int32_t)state->noIopfCount);
    path->inquiryValid = result < MPX_TEST_LUN_ABSENT;
    if (path->inquiryValid)
        std::memcpy(path->testInquiry, state->standard, sizeof path->testInquiry);
    if (result == MPX_TEST_GOOD && mpxRegistrationHook != nullptr) {
        ZarvoSCSIStatus_t registration{};
        mpxRegistrationHook(path, &registration, 1);
    }

    TestFollowUp next{};
    bool unboundFirst = false;
    ZarvoPlatformLock(&path->deviceLock);
    ZarvoPlatformLock(&volume->volLock);
    path->lastTestResult = result;
    if (result == MPX_TEST_GOOD || result == MPX_TEST_REBOOTING)
        UpdateFailoverMode(path, volume, state->ifopt);
    switch (result) {
    case MPX_TEST_GOOD:
        GoodResult(path, volume, state, &next);
        break;
    case MPX_TEST_DEAD:
        MpxSetPathDeferred(path, 0);
        MpxSetPathDead(path, 1);
        next.assignAll = state->pathFailed && MarkSpDown(path, 1, "dead", ZX_LOG_ERROR);
        break;
    case MPX_TEST_LUN_ABSENT:
        if (path->lunz && wasAlive && control != nullptr && !control->lunzRescanRaised) {
            control->lunzRescanRaised = 1;
            next.lunzEvent = true;
        }
        DeadPathResult(path, volume, wasAlive);
        break;
    case MPX_TEST_NO_STATE:
    case MPX_TEST_OTHER_VOLUME:
    case MPX_TEST_LUN_STATE_4:
    case MPX_TEST_LUN_STATE_0:
        DeadPathResult(path, volume, wasAlive);
        break;
    case MPX_TEST_UNBOUND:
        unboundFirst = !volume->unbound;
        volume->unbound = 1;
        volume->dead = 1;
        volume->defaultOwnerKnown = 0;
        MpxSetVolumeOwner(volume, -1);
        MpxSetPathDeferred(path, 0);
        MpxSetPathDead(path, 1);
        next.allPathsDead = volume->lam == nullptr || !volume->lam->lamSetting420;
        break;
    case MPX_TEST_REBOOTING:
        MpxSetPathDeferred(path, 0);
        MpxSetPathDead(path, 1);
        next.assignAll = MarkSpDown(path, 2, "rebooting", ZX_LOG_WARNING);
        break;
    default:
        break;
    }
    MpxNoPathTestEnds(path, path->dead);
    ZarvoPlatformUnlock(&volume->volLock);
    ZarvoPlatformUnlock(&path->deviceLock);

    if (unboundFirst && (volume->logMask & 1)) {
        MpxEventData *data = MpxNewVolEventData(volume);
        OxavLogEvent(ZX_LOG_ERROR, MPX_LOG_MODULE, OXAV_EVENT_MP_VOL_IS_UNBOUND, data,
                     "Volume %s is unbound.", volume->idName);
        MpxFreeEventData(data);
    }
    if (next.allPathsDead)
        MpxSetVolumePathsDead(volume, 1);
    if (result == MPX_TEST_UNBOUND && control != nullptr) {
        // After the deaths, which would report the processors as without
        // live paths.
        ZarvoPlatformLock(&volume->volLock);
        control->spState[0] = control->spState[1] = MPX_SP_UNBOUND;
        ZarvoPlatformUnlock(&volume->volLock);
    }
    if (result == MPX_TEST_REBOOTING)
        MpxStorSysFlagReregistration(path, 16);
    if (next.lunzEvent) {
        char volumeName[MPX_NAME_TEXT] = {};
        std::memcpy(volumeName, volume->idName, strnlen(volume->idName, sizeof volumeName - 1));
        if (ZxNotifyEvent(MPX_EVENT_LUNZ_RESCAN, volumeName, sizeof volumeName, 0, nullptr) == 0)
            OxavLogEvent(ZX_LOG_DEBUG, MPX_LOG_MODULE, 0, nullptr, "LUNZ rescan event triggered for WWN %s",
                         volume->idName);
    }
    if (next.tur) {
        ZarvoSCSIStatus_t status{};
        MpxTUR(path, &status);
    }
    if (result == MPX_TEST_GOOD)
        MpxKeepReportingRecords(path, volume);
    if (next.restore)
        QueuePathJob(path, volume, MpxRestoreJob);
    if (next.assignAll)
        QueuePathJob(path, volume, MpxAssignAllVolumes);
    if (next.spAlive)
        QueuePathJob(path, volume, MpxSpAliveJob);

    ZarvoPlatformFree(state);
    MpxNoPathStartDueRound(volume);
    MpxNoPathSettle(volume);
    MpxDropBusy(path, volume);
    return 1;
}

void MpxTestPathJob(void *data)
{
    auto *path = static_cast<MpxDevice *>(data);
    MpxVol *volume = path->vol;
    if (path->lower != nullptr)
        IoReleaseRemoveLock(&path->lower->removeLock, path);
    if (mpxPeriodic.swapAllSema != nullptr)
        ZarvoRWSemaGet(mpxPeriodic.swapAllSema, ZARVO_RWSEMA_READ);
    if (volume != nullptr) {
        ZarvoRWSemaGet(volume->rwSema, ZARVO_RWSEMA_READ);
        MpxTestPath(path, volume);
        ZarvoRWSemaPut(volume->rwSema, ZARVO_RWSEMA_READ);
    }
    if (mpxPeriodic.swapAllSema != nullptr)
        ZarvoRWSemaPut(mpxPeriodic.swapAllSema, ZARVO_RWSEMA_READ);
    if (auto *probe = static_cast<MpxProbeRecord *>(path->probeRecord))
        __atomic_store_n(&probe->testInProgress, 0u, __ATOMIC_RELEASE);
    if (volume != nullptr)
        MpxNoPathSettle(volume);
    else
        path->urgentTest = 0;
    MpxDropBusy(path, volume);
}

// ---- storage processor back
// ---------------------------------------------------------------------------------

void MpxSpAliveVolume(MpxStsys *stsys, uint32_t sp)
{
    MpxFederation *federation = stsys->federation;
    if (federation == nullptr)
        return;
    bool done = false;
    MpxForEach<MpxVol>(federation->volumes, offsetof(MpxVol, federationLink), [&](MpxVol *volume) {
        MpxVolControl *control = volume->control;
        if (done || control == nullptr)
            return;
        ZarvoPlatformLock(&volume->volLock);
        if (volume->defaultOwnerKnown && volume->defaultOwner == sp && volume->ownerKnown &&
            volume->owner != sp && !control->awayFromDefault) {
            control->awayFromDefault = 1;
            control->followedOwner = (int32_t)sp;
            for (MpxDevice *p = volume->paths; p != nullptr; p = p->nextInVol)
                if (!p->dead && MpxPathSp(p) == sp && p->stsys == stsys) {
                    MpxSetPathDeferred(p, 1);
                    break;
                }
            done = true;
        }
        ZarvoPlatformUnlock(&volume->volLock);
    });
}

void MpxSpAliveJob(void *data)
{
    auto *path = static_cast<MpxDevice *>(data);
    MpxVol *volume = path->vol;
    MpxStsys *stsys = path->stsys;
    uint32_t sp = MpxPathSp(path);
    ZarvoRWSemaGet(&mpxGlobals.rwSema, ZARVO_RWSEMA_READ);
    if (stsys != nullptr && !__atomic_exchange_n(&stsys->spAliveRunning[sp], 1u, __ATOMIC_SEQ_CST)) {
        MpxSpAliveVolume(stsys, sp);
        __atomic_store_n(&stsys->spAliveRunning[sp], 0u, __ATOMIC_SEQ_CST);
    }
    ZarvoRWSemaPut(&mpxGlobals.rwSema, ZARVO_RWSEMA_READ);
    MpxDropBusy(path, volume);
}
