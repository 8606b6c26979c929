// The no-path decision, its immediate tests and its hold (mpx_nopath.h).
#include "mpx_nopath.h"

#include "daemon.h"
#include "dsm_zarvodev.h"
#include "mpx_dispatch.h"
#include "mpx_hooks.h"
#include "mpx_interpret.h"
#include "mpx_periodic.h"
#include "mpx_request.h"
#include "mpx_services.h"
#include "platform_services.h"
#include "zarvo_log.h"

namespace
{

constexpr uint64_t kNsPerSecond = 1000000000ull;

bool TestPending(const MpxDevice *path)
{
    auto *probe = static_cast<const MpxProbeRecord *>(path->probeRecord);
    return path->urgentTest || path->testing ||
           (probe != nullptr && __atomic_load_n(&probe->testInProgress, __ATOMIC_ACQUIRE) != 0);
}

// Some test of a path of the volume is queued or runs. volLock held.
bool AnyTestPending(const MpxVol *volume)
{
    for (const MpxDevice *p = volume->paths; p != nullptr; p = p->nextInVol)
        if (TestPending(p))
            return true;
    return false;
}

bool RoundOutlived(const MpxVolControl *control, uint64_t now)
{
    uint64_t start = control->noPathRoundStart;
    return start != 0 && now > start && now - start > MPX_NOPATH_HOLD_SECONDS * kNsPerSecond;
}

// Queues an immediate test of every dead path of the volume that can be
// tested and has none pending; with `since` non-zero only of those whose
// last failed test is older than that. volLock held. The number queued.
int32_t QueueRound(MpxVol *volume, uint64_t since, uint64_t now)
{
    ZarvoDaemon *daemon = mpxPeriodic.winDaemon;
    if (daemon == nullptr || mpxPeriodic.stopping)
        return 0;
    int32_t queued = 0;
    for (MpxDevice *p = volume->paths; p != nullptr; p = p->nextInVol) {
        auto *probe = static_cast<MpxProbeRecord *>(p->probeRecord);
        DsmZarvoDev *device = p->lower;
        if (!p->dead || p->gone || device == nullptr || probe == nullptr || TestPending(p) ||
            device->target.pathDevice == nullptr)
            continue;
        if (since != 0 && p->lastFailedTest >= since)
            continue;
        if (!NT_SUCCESS(IoAcquireRemoveLock(&device->removeLock, p)))
            continue;
        p->busyCount++;
        p->urgentTest = 1;
        probe->testInProgress = 1;
        char name[MPX_PATH_NAME_BYTES];
        MpxPathName(p, name, sizeof name);
        // Rare and what an administrator looks for after "All paths to
        // volume %s are dead.": logged whatever the path-probe mask says.
        OxavLogEvent(ZX_LOG_INFO, MPX_LOG_MODULE, 0, nullptr,
                     "MpxPeriodicCallout: TestPath on path %s is scheduled by %s.", name, "alldead");
        // The job owns the busy count, the remove lock and the mark.
        if (ZarvoEnqueueForDaemonX(daemon, p, MpxTestPathJob, nullptr, 0, 0) != 0) {
            IoReleaseRemoveLock(&device->removeLock, p);
            probe->testInProgress = 0;
            p->urgentTest = 0;
            p->busyCount--;
            continue;
        }
        queued++;
    }
    if (queued > 0)
        volume->control->noPathRoundStart = now;
    return queued;
}

} // namespace

int32_t MpxNoPathAllDead(MpxVol *volume)
{
    for (MpxDevice *p = volume->paths; p != nullptr; p = p->nextInVol)
        if (!p->dead)
            return 0;
    return 1;
}

int32_t MpxNoPathVerdict(MpxVol *volume)
{
    MpxVolControl *control = volume->control;
    if (control == nullptr || volume->paths == nullptr || volume->dead)
        return MPX_NOPATH_FAIL;
    uint64_t now = OxsPlatformGetTime();
    // Paths whose last failed test is not fresh are asked again first, also
    // while another path's test is slow to answer.
    uint64_t fresh = MPX_NOPATH_FRESH_SECONDS * kNsPerSecond;
    uint64_t since = now > fresh ? now - fresh : 1;
    if (QueueRound(volume, since, now) > 0)
        return MPX_NOPATH_HOLD;
    return AnyTestPending(volume) && !RoundOutlived(control, now) ? MPX_NOPATH_HOLD : MPX_NOPATH_FAIL;
}

void MpxNoPathVolumeDied(MpxVol *volume)
{
    MpxVolControl *control = volume->control;
    if (control != nullptr && !volume->unbound)
        control->noPathRoundDue = OxsPlatformGetTime();
}

void MpxNoPathVolumeLives(MpxVol *volume)
{
    if (MpxVolControl *control = volume->control) {
        control->noPathRoundDue = 0;
        control->noPathRoundStart = 0;
    }
}

void MpxNoPathStartDueRound(MpxVol *volume)
{
    MpxVolControl *control = volume->control;
    if (control == nullptr)
        return;
    ZarvoPlatformLock(&volume->volLock);
    uint64_t due = control->noPathRoundDue;
    control->noPathRoundDue = 0;
    // The path whose test just left it dead is not asked again: only those
    // that died before the volume did.
    if (due != 0 && !volume->dead && MpxNoPathAllDead(volume))
        QueueRound(volume, due, OxsPlatformGetTime());
    ZarvoPlatformUnlock(&volume->volLock);
}

int32_t MpxNoPathTestBegins(MpxDevice *path)
{
    int32_t urgent = path->urgentTest != 0;
    path->urgentTest = 0;
    path->testing = 1;
    return urgent;
}

void MpxNoPathTestEnds(MpxDevice *path, int32_t dead)
{
    path->testing = 0;
    if (dead)
        path->lastFailedTest = OxsPlatformGetTime();
}

void MpxNoPathHold(MpxVol *volume)
{
    MpxVolControl *control = volume->control;
    if (control == nullptr || mpxDispatchHooks.throttleIo == nullptr)
        return;
    ZarvoPlatformLock(&volume->volLock);
    if (control->noPathHold != MPX_HOLD_NONE || !AnyTestPending(volume)) {
        ZarvoPlatformUnlock(&volume->volLock);
        return;
    }
    MpxDevice *holder = MpxHoldPath(volume);
    if (holder == nullptr) {
        ZarvoPlatformUnlock(&volume->volLock);
        return;
    }
    control->noPathHold = MPX_HOLD_CHANGING;
    control->noPathHoldPath = holder;
    ZarvoPlatformUnlock(&volume->volLock);
    mpxDispatchHooks.throttleIo(holder, 1);
    ZarvoPlatformLock(&volume->volLock);
    control->noPathHold = MPX_HOLD_HELD;
    ZarvoPlatformUnlock(&volume->volLock);
    // The test that ends the hold may have ended while it was changing.
    MpxNoPathSettle(volume);
}

void MpxNoPathSettle(MpxVol *volume)
{
    MpxVolControl *control = volume->control;
    if (control == nullptr)
        return;
    ZarvoPlatformLock(&volume->volLock);
    MpxDevice *holder = nullptr;
    if (control->noPathHold == MPX_HOLD_HELD &&
        (!MpxNoPathAllDead(volume) || !AnyTestPending(volume) || volume->dead ||
         RoundOutlived(control, OxsPlatformGetTime()))) {
        holder = control->noPathHoldPath;
        control->noPathHold = MPX_HOLD_CHANGING;
    }
    // A round is bounded while it runs: a later test (a periodic one) that a
    // request waits for is not taken as the same round outliving its bound.
    if (!AnyTestPending(volume))
        control->noPathRoundStart = 0;
    ZarvoWakeup(&control->condition);
    ZarvoPlatformUnlock(&volume->volLock);
    if (holder == nullptr)
        return;
    mpxDispatchHooks.throttleIo(holder, 0);
    IoReleaseRemoveLock(&holder->lower->removeLock, nullptr);
    ZarvoPlatformLock(&volume->volLock);
    control->noPathHold = MPX_HOLD_NONE;
    control->noPathHoldPath = nullptr;
    bool idle = --holder->busyCount == 0;
    ZarvoPlatformUnlock(&volume->volLock);
    if (idle)
        MpxVolWakeWaiters(volume);
}
