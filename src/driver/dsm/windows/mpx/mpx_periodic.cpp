// The periodic pass: trespasses of the volumes that need one, the path tests
// by rule, the periodic array work, the nice-name refresh and the worker
// count of the test daemon; and the reporting jobs.
#include "mpx_periodic.h"

#include <cstring>

#include "daemon.h"
#include "dsm_zarvodev.h"
#include "mpx_dispatch.h"
#include "mpx_hooks.h"
#include "mpx_interpret.h"
#include "mpx_nopath.h"
#include "mpx_objects_internal.h"
#include "mpx_request.h"
#include "mpx_services.h"
#include "mpx_trespass.h"
#include "oxav_mpapi/mpx_events.h"
#include "platform_services.h"
#include "timeout.h"
#include "zarvo_log.h"

// A timer queues a job on the periodic daemon, and that job walks the volumes, then the paths, and
// arms the timer again only at its end, so timed passes follow one another. Trespasses, path tests
// and reports are queued to a second daemon, winDaemon. Each such job carries a count,
// ownershipWork on the volume or busyCount on the path, which is raised before queueing and given
// back by hand if queueing fails. MpxPeriodicBind has to come first, because without a periodic
// daemon neither the timer nor an extra pass queues anything.
MpxPeriodicTunables mpxTunables = {
    1, 0, 120, 30, 30, 1200, 60, 300, 86400, 40, 86400, 20, 10, 0, 1, 0,
};
// A timeoutId of -1 means that no timer is armed; MpxPeriodicStop cancels only ids of 0 and above.
MpxPeriodicState mpxPeriodic = {nullptr, nullptr, nullptr, -1, 0, 0, 0, 1, 0};
// Static storage starts these pointers as null, and a null hook means that its step is skipped, so
// each user tests for null before the call.
MpxPeriodicHooks mpxPeriodicHooks;
// Called from MpxReportingJob on winDaemon, under the lock that the job kind asks for.
MpxReportingHooks mpxReportingHooks;

#define MPX_PERIODIC_TAG ('P' - 'A') // "OxaP"
#define NS_PER_SECOND 1000000000ull

// Resets the state and installs the extra-pass hook, but arms no timer, so the first timed pass
// has to be started by the caller. The worker count restarts at 1 and WorkerStep works out its
// change from there, so winDaemon is expected to have one worker at this point.
void MpxPeriodicBind(ZarvoDaemon *periodicDaemon, ZarvoDaemon *winDaemon, ZarvoRWSema *swapAllSema)
{
    mpxPeriodic.periodicDaemon = periodicDaemon;
    mpxPeriodic.winDaemon = winDaemon;
    mpxPeriodic.swapAllSema = swapAllSema;
    mpxPeriodic.timeoutId = -1;
    mpxPeriodic.stopping = 0;
    mpxPeriodic.niceNameElapsed = 0;
    mpxPeriodic.workerElapsed = 0;
    mpxPeriodic.workers = 1;
    mpxDispatchHooks.extraPeriodicPass = MpxPeriodicExtraPass;
}

// The stop flag is set before the id is taken, so a pass that arms a timer at the same moment sees
// the flag afterwards and calls this again. The exchange hands each id to one caller, so two stops
// cannot cancel the same timer. It does not wait for a running pass; MpxPeriodicRunning tells
// about that.
void MpxPeriodicStop(void)
{
    mpxPeriodic.stopping = 1;
    int64_t id = __atomic_exchange_n(&mpxPeriodic.timeoutId, -1, __ATOMIC_SEQ_CST);
    if (id >= 0)
        ZarvoTimeoutCancel(id);
}

// Counterpart of MpxRaiseBusy. The volume is passed in by the caller, which noted it before the
// work began. After the count has dropped only the volume is touched, not the path, and the
// waiters are woken with volLock already given up, just when this path's count reached 0.
void MpxDropBusy(MpxDevice *path, MpxVol *volume)
{
    if (volume == nullptr) {
        __atomic_sub_fetch(&path->busyCount, 1, __ATOMIC_SEQ_CST);
        return;
    }
    ZarvoPlatformLock(&volume->volLock);
    bool idle = --path->busyCount == 0;
    ZarvoPlatformUnlock(&volume->volLock);
    if (idle)
        MpxVolWakeWaiters(volume);
}

// Takes volLock itself, so the caller must not hold it. Every raise needs one MpxDropBusy, or
// waiters on the volume never see the path idle.
void MpxRaiseBusy(MpxDevice *path)
{
    MpxVol *volume = path->vol;
    if (volume != nullptr)
        ZarvoPlatformLock(&volume->volLock);
    path->busyCount++;
    if (volume != nullptr)
        ZarvoPlatformUnlock(&volume->volLock);
}

// The limit for a worker count grows by 8 more paths per step: up to 8 paths give 2 workers, up to
// 32 give 3, up to 64 give 4, up to 104 give 5. For 50 paths the loop passes 8 and 32 and stops at
// 64 with 4 workers. Above 944 paths the answer stays 16.
int32_t MpxTestWorkersFor(uint32_t paths)
{
    uint32_t limit = 8;
    for (int32_t workers = 2; workers < 16; workers++) {
        if (paths <= limit)
            return workers;
        limit += 8u * (uint32_t)(workers + 1);
    }
    return 16;
}

// Whole seconds from `then` (0: `fallback`) to now.
static uint64_t SecondsSince(uint64_t now, uint64_t then, uint64_t fallback)
{
    // A start time ahead of now gives 0 instead of a huge unsigned difference. Parts of a second
    // are dropped, so 1.9 seconds count as 1.
    uint64_t from = then != 0 ? then : fallback;
    return now > from ? (now - from) / NS_PER_SECOND : 0;
}

static MpxProbeRecord *ProbeOf(MpxDevice *path)
{
    return static_cast<MpxProbeRecord *>(path->probeRecord);
}

// ---- volume walk ------------------------------------------------------------------------------------

// Step of a volume: an ALUA volume that lost its last live optimized path
// while I/O still moves needs a trespass; one that needs it gets it queued.
static void VolumeStep(MpxVol *volume, int32_t ioMoved)
{
    MpxVolControl *control = volume->control;
    bool schedule = false;
    ZarvoPlatformLock(&volume->volLock);
    // Without moved I/O the loss of the last usable path is left alone, and a volume with all
    // paths dead is no candidate, since a trespass needs a path to go through.
    if (volume->failoverMode == MPX_FAILOVER_ALUA && !control->trespassNeeded && !volume->allDead &&
        !MpxVolHasUsablePath(volume) && MpxVolHasOptimizedPath(volume) && ioMoved) {
        control->trespassNeeded = 1;
        control->aluaTrespass = 0;
    }
    // trespassScheduled keeps a second pass from queueing the same trespass again while the first
    // job is pending. ownershipWork goes up under the same lock, before the job can run.
    if (control->trespassNeeded && !control->trespassScheduled) {
        volume->ownershipWork++;
        control->trespassScheduled = 1;
        schedule = true;
    }
    ZarvoPlatformUnlock(&volume->volLock);
    if (!schedule)
        return;
    // If queueing fails, the mark and the count are taken back and the waiters woken.
    // trespassNeeded stays set, so the next pass tries again.
    if (ZarvoEnqueueForDaemonX(mpxPeriodic.winDaemon, volume, MpxTrespassJob, nullptr, 0, 0) != 0) {
        ZarvoPlatformLock(&volume->volLock);
        control->trespassScheduled = 0;
        volume->ownershipWork--;
        ZarvoPlatformUnlock(&volume->volLock);
        MpxVolWakeWaiters(volume);
        return;
    }
    OxavLogEvent(ZX_LOG_INFO, MPX_LOG_MODULE, 0, nullptr,
                 "MpxPeriodicCallout: Trespass is scheduled on volume %s.", volume->idName);
}

// Whether some path of the volume completed I/O since it was last looked at.
static int32_t VolumeIoMoved(MpxVol *volume)
{
    for (MpxDevice *p = volume->paths; p != nullptr; p = p->nextInVol)
        if (p->completed != p->progressCompleted)
            return 1;
    return 0;
}

// Lock order is the global semaphore, then the volume's semaphore, then volLock. Both semaphores
// are held shared, and volLock is given up before VolumeStep because that takes it again.
static void VolumeWalk(void)
{
    ZarvoRWSemaGet(&mpxGlobals.rwSema, ZARVO_RWSEMA_READ);
    for (MpxVol *volume = mpxGlobals.volumes; volume != nullptr; volume = volume->next) {
        // VolumeStep uses the control record without a test, so volumes lacking one must be left
        // out here.
        if (volume->refCount <= 0 || volume->control == nullptr)
            continue;
        ZarvoRWSemaGet(volume->rwSema, ZARVO_RWSEMA_READ);
        ZarvoPlatformLock(&volume->volLock);
        int32_t moved = VolumeIoMoved(volume);
        ZarvoPlatformUnlock(&volume->volLock);
        VolumeStep(volume, moved);
        // A round due where its death was not followed by a test's end (a
        // processor hang), and a hold whose round outlived its bound.
        MpxNoPathStartDueRound(volume);
        MpxNoPathSettle(volume);
        ZarvoRWSemaPut(volume->rwSema, ZARVO_RWSEMA_READ);
    }
    ZarvoRWSemaPut(&mpxGlobals.rwSema, ZARVO_RWSEMA_READ);
}

// ---- path walk --------------------------------------------------------------------------------------

// Drops the walk's reference on a path (mpxLock held): false when it was
// the last one, the path is gone and mpxLock was given up and taken again.
static bool DropWalkReference(MpxDevice *path)
{
    // The last reference is not simply counted down: the release has to run without mpxLock. As
    // the lock is open for that time, a caller that gets false must not use the path again.
    if (path->refCount > 1) {
        path->refCount--;
        return true;
    }
    ZarvoPlatformUnlock(&mpxGlobals.mpxLock);
    MpxDeviceRelease(path);
    ZarvoPlatformLock(&mpxGlobals.mpxLock);
    return false;
}

// Moves the path to the tail of the global path list. mpxLock held.
static void MoveToTail(MpxDevice *path)
{
    // A path already at the tail must return here, as unlinking and appending it would be wasted
    // work.
    if (mpxGlobals.pathTail == path)
        return;
    MpxUnlinkPath(&mpxGlobals.paths, &mpxGlobals.pathTail, &mpxGlobals.pathCount, path);
    path->nextGlobal = nullptr;
    if (mpxGlobals.pathTail != nullptr)
        mpxGlobals.pathTail->nextGlobal = path;
    else
        mpxGlobals.paths = path;
    mpxGlobals.pathTail = path;
    mpxGlobals.pathCount++;
}

// *gone: the path was freed while mpxLock was given up.
static MpxDevice *SchedulePath(MpxDevice *path, MpxVol *volume, const char *reason, bool *gone)
{
    *gone = false;
    MpxDevice *next = path->nextGlobal;
    char name[MPX_PATH_NAME_BYTES];
    MpxPathName(path, name, sizeof name);
    OxavLogEvent(ZX_LOG_DEBUG, MPX_LOG_MODULE, OXAV_EVENT_MP_PATH_PROBE, nullptr,
                 "MpxPeriodicCallout: TestPath on path %s is scheduled by %s.", name, reason);
    uint64_t now = OxsPlatformGetTime();
    DsmZarvoDev *device = path->lower;
    MpxProbeRecord *probe = ProbeOf(path);
    // The remove lock is tried last, so it is held only if the whole condition is true, and the
    // other branch has nothing to give back.
    bool usable = device != nullptr && probe != nullptr && device->target.pathDevice != nullptr &&
                  NT_SUCCESS(IoAcquireRemoveLock(&device->removeLock, path));
    if (!usable) {
        if (path->bus != nullptr)
            path->bus->lastAutoTest = now;
        // A path that cannot be tested still gets the time stamps, so the interval rules wait a
        // full interval before choosing it again.
        path->lastTestTime = now;
    } else {
        // The busy count and the test mark are set before queueing, since the job may run, and
        // even finish, before the enqueue call returns.
        ZarvoPlatformLock(&volume->volLock);
        path->busyCount++;
        probe->testInProgress = 1;
        ZarvoPlatformUnlock(&volume->volLock);
        path->refCount++;
        // The reference keeps the path while mpxLock is given up for the
        // queueing; the job owns the busy count and the remove lock.
        ZarvoPlatformUnlock(&mpxGlobals.mpxLock);
        uint32_t queued = ZarvoEnqueueForDaemonX(mpxPeriodic.winDaemon, path, MpxTestPathJob, nullptr, 0, 0);
        // No job will run, so the remove lock, the mark and the busy count are given back here.
        // mpxLock is not held at this point, which lets MpxDropBusy take volLock and wake waiters.
        if (queued != 0) {
            IoReleaseRemoveLock(&device->removeLock, path);
            probe->testInProgress = 0;
            MpxDropBusy(path, volume);
        }
        ZarvoPlatformLock(&mpxGlobals.mpxLock);
        if (!DropWalkReference(path)) {
            *gone = true;
            return nullptr;
        }
        // Read again, because the list may have changed while mpxLock was given up. It must also
        // be read before MoveToTail, which changes the path's link.
        next = path->nextGlobal;
    }
    if (mpxTunables.moveToTail)
        MoveToTail(path);
    return next;
}

// mpxLock must be held on entry, is given up for the queueing and is held again on return. A null
// result means either that the path was the last in the list or that it was freed.
MpxDevice *MpxScheduleTestPath(MpxDevice *path, MpxVol *volume, const char *reason)
{
    bool gone;
    return SchedulePath(path, volume, reason, &gone);
}

// The rule that tests a path now, or null.
static const char *TestRule(MpxDevice *path, MpxVol *volume, uint64_t now)
{
    LamDescriptor *lam = volume->lam;
    uint32_t noAuto = lam != nullptr ? lam->noAutoPathTests : mpxTunables.noPeriodicTests;
    uint32_t deadInterval = lam != nullptr ? lam->pathTestInterval : mpxTunables.deadTestInterval;
    MpxBusPort *bus = path->bus;
    uint64_t sinceTest = SecondsSince(now, path->lastTestTime, path->created);
    uint64_t sinceProgress = SecondsSince(now, path->lastProgressTime, path->created);
    uint64_t busCreated = bus != nullptr ? bus->created : path->created;
    // Comes before the noAuto test, so a deferred path is tested even where automatic tests are
    // switched off.
    if (path->deferred) {
        if (sinceTest >= mpxTunables.deferredTestDelay)
            return "defr";
        return nullptr;
    }
    if (noAuto)
        return nullptr;
    if (path->dead) {
        // Stamping the bus at once means one dead path per bus and interval is picked by this
        // rule. Other dead paths on that bus fall through to their own dead interval.
        if (bus != nullptr &&
            SecondsSince(now, bus->lastAutoTest, busCreated) >= mpxTunables.busAutoTestInterval) {
            bus->lastAutoTest = now;
            return "busauto";
        }
        return sinceTest >= deadInterval ? "pathauto" : nullptr;
    }
    uint64_t sinceBusLive = bus != nullptr ? SecondsSince(now, bus->lastLiveTest, busCreated) : 0;
    bool busDue = bus != nullptr && sinceBusLive >= mpxTunables.busLiveTestInterval;
    if (!busDue && sinceTest < mpxTunables.liveTestInterval)
        return nullptr;
    // Live paths are tested only when nothing is outstanding and no progress was seen for the idle
    // time, as running I/O already shows that the path works.
    bool idle = path->outstanding == 0 && sinceProgress >= mpxTunables.idleTime;
    if (!idle)
        return nullptr;
    // The bus is stamped only after the idle test, so a busy path does not use up the turn and a
    // later idle path on the same bus can take it.
    if (busDue) {
        bus->lastLiveTest = now;
        return "buslive";
    }
    return "pathlive";
}

// The periodic array work of a path that was not just scheduled for a test
// (registration, reporting, mount statistics). mpxLock is given up around
// it; the caller holds a reference.
static void ArrayWork(MpxDevice *path, MpxVol *volume, uint64_t now)
{
    if (mpxPeriodicHooks.registerBus != nullptr)
        mpxPeriodicHooks.registerBus(path);
    LamDescriptor *lam = volume->lam;
    MpxStsys *stsys = path->stsys;
    if (lam != nullptr && stsys != nullptr && stsys->arrayData != nullptr && lam->portDataTime != nullptr &&
        lam->getPortData != nullptr && !path->dead) {
        int64_t last = lam->portDataTime(path, 0, 0);
        uint64_t nowSeconds = now / NS_PER_SECOND;
        // A stored time ahead of the clock counts as age 0, so the port data are not read again
        // until the clock has passed it by the interval. A stored time of 0 means never read and
        // is handled below.
        uint64_t age = (uint64_t)last <= nowSeconds ? nowSeconds - (uint64_t)last : 0;
        // After a registration through a LUNZ path the port data are read
        // sooner, up to five times, until the array names the initiator group.
        const MpxStsysRegistration *retry = &stsys->registration;
        bool quick = retry->groupNameLogged == 0 && retry->groupNameWanted != 0 && retry->groupNameTries < 5;
        if (last == 0 || age >= mpxTunables.reportingInterval ||
            (quick && age >= mpxTunables.shortReportingInterval)) {
            // The switches are compared after the refresh and the new time stamp, so they work on
            // the port data just read.
            lam->getPortData(path);
            lam->portDataTime(path, 1, (int64_t)nowSeconds);
            if (mpxPeriodicHooks.reportingSwitches != nullptr)
                mpxPeriodicHooks.reportingSwitches(path);
        }
    }
    if (mpxPeriodicHooks.mountStats != nullptr)
        mpxPeriodicHooks.mountStats(path, volume);
}

static void PathWalk(void)
{
    uint64_t now = OxsPlatformGetTime();
    ZarvoPlatformLock(&mpxGlobals.mpxLock);
    // The tail is noted before the walk because tested paths may be moved behind it. With A, B, C
    // in the list and A tested, the order becomes B, C, A; the walk still ends at C and does not
    // visit A twice.
    MpxDevice *last = mpxGlobals.pathTail;
    MpxDevice *path = mpxGlobals.paths;
    while (path != nullptr) {
        bool final = path == last;
        MpxDevice *next = path->nextGlobal;
        MpxVol *volume = path->vol;
        MpxProbeRecord *probe = ProbeOf(path);
        // The end test has to be made on the skipping branch too, or the walk would run on into
        // paths moved to the tail.
        if (volume == nullptr || path->gone || path->lower == nullptr ||
            (probe != nullptr && probe->testInProgress)) {
            if (final)
                break;
            path = next;
            continue;
        }
        ZarvoPlatformLock(&volume->volLock);
        // The hook runs with mpxLock and volLock both held, so it must take neither.
        if (mpxPeriodicHooks.iopfCheck != nullptr)
            mpxPeriodicHooks.iopfCheck(path, volume);
        // With completed at 120 and the mark at 100, the mark becomes 120 and the progress time
        // becomes now. If the next pass still finds 120, the time stays and the path ages towards
        // idle for TestRule.
        if (path->completed != path->progressCompleted) {
            path->progressCompleted = path->completed;
            path->lastProgressTime = now;
        }
        ZarvoPlatformUnlock(&volume->volLock);
        if (const char *rule = TestRule(path, volume, now)) {
            bool gone;
            next = SchedulePath(path, volume, rule, &gone);
            if (gone)
                break;
        }
        // This also runs for a path that was queued for a test just above. The condition saves
        // giving up mpxLock when there is no work to do.
        if (mpxPeriodicHooks.registerBus != nullptr || mpxPeriodicHooks.mountStats != nullptr ||
            (volume->lam != nullptr && volume->lam->getPortData != nullptr)) {
            // References keep this path and the next while mpxLock is given up.
            path->refCount++;
            if (next != nullptr)
                next->refCount++;
            ZarvoPlatformUnlock(&mpxGlobals.mpxLock);
            ArrayWork(path, volume, now);
            ZarvoPlatformLock(&mpxGlobals.mpxLock);
            // The path may be freed here, so nothing reads it afterwards; whether it was the final
            // one was settled at the top of the loop. If the next path is gone as well, the walk
            // has no place to go on from and the rest waits for another pass.
            DropWalkReference(path);
            if (next != nullptr && !DropWalkReference(next))
                break;
        }
        if (final)
            break;
        path = next;
    }
    ZarvoPlatformUnlock(&mpxGlobals.mpxLock);
}

// ---- nice names and workers ---------------------------------------------------------------------------

static void NiceNameStep(void)
{
    // Time is counted in passes, not by the clock, so an extra pass adds a full interval too. The
    // sum keeps growing while the refresh is switched off, so it can fall due on the first pass
    // after switching on.
    mpxPeriodic.niceNameElapsed += mpxTunables.periodicInterval;
    if (!mpxTunables.periodicArrayInfo || mpxPeriodic.niceNameElapsed < mpxTunables.niceNameInterval)
        return;
    mpxPeriodic.niceNameElapsed = 0;
    // Held shared so that the federation and storage system lists stay in place during both nested
    // walks.
    ZarvoRWSemaGet(&mpxGlobals.rwSema, ZARVO_RWSEMA_READ);
    MpxForEach<MpxFederation>(mpxGlobals.federations, offsetof(MpxFederation, links), [](MpxFederation *f) {
        MpxForEach<MpxStsys>(f->stsysList, offsetof(MpxStsys, federationLink), [](MpxStsys *stsys) {
            if (!stsys->flag)
                return;
            OxavLogEvent(ZX_LOG_DEBUG, MPX_LOG_MODULE, 0, nullptr,
                         "MpxPeriodicCallout: Update NN Info on StSys %x.", (unsigned)(uintptr_t)stsys);
            OxaRefreshNNInfo(stsys);
        });
    });
    ZarvoRWSemaPut(&mpxGlobals.rwSema, ZARVO_RWSEMA_READ);
}

static void WorkerStep(void)
{
    mpxPeriodic.workerElapsed += mpxTunables.periodicInterval;
    if (mpxPeriodic.workerElapsed < mpxTunables.workerAdjustInterval)
        return;
    mpxPeriodic.workerElapsed = 0;
    int32_t wanted = MpxTestWorkersFor(mpxGlobals.pathCount);
    if (wanted == mpxPeriodic.workers || mpxPeriodic.winDaemon == nullptr)
        return;
    // The daemon is given the difference, not the total: with 2 workers and 50 paths 4 are wanted,
    // so it is asked for 2 more. The returned number is kept, so the next difference starts from
    // what the daemon reported.
    mpxPeriodic.workers = ZarvoAdjustDaemonThreads(mpxPeriodic.winDaemon, wanted - mpxPeriodic.workers);
    OxavLogEvent(ZX_LOG_DEBUG, MPX_LOG_MODULE, OXAV_EVENT_MP_PATH_PROBE, nullptr,
                 "MpxPeriodicCallout: Test daemon workers: %d", wanted);
}

// ---- the pass ------------------------------------------------------------------------------------------

static uint32_t passesRunning;

// A counter rather than a flag, so one finishing pass does not hide another still running. It
// covers the arming of the timer at the end of a pass as well.
int32_t MpxPeriodicRunning(void)
{
    return __atomic_load_n(&passesRunning, __ATOMIC_SEQ_CST) != 0;
}

static void Pass(int32_t noRearm);

void MpxPeriodicCallout(int32_t noRearm)
{
    __atomic_add_fetch(&passesRunning, 1, __ATOMIC_SEQ_CST);
    Pass(noRearm);
    __atomic_sub_fetch(&passesRunning, 1, __ATOMIC_SEQ_CST);
}

static void Pass(int32_t noRearm)
{
    mpxPeriodic.passes++;
    if (mpxPeriodicHooks.pmiArmTimer != nullptr) {
        ZarvoRWSemaGet(&mpxGlobals.rwSema, ZARVO_RWSEMA_WRITE);
        mpxPeriodicHooks.pmiArmTimer();
        ZarvoRWSemaPut(&mpxGlobals.rwSema, ZARVO_RWSEMA_WRITE);
    }
    // The volumes must come before the paths: PathWalk sets progressCompleted to completed, after
    // which VolumeIoMoved would find no moved I/O and no ALUA trespass would be started.
    VolumeWalk();
    PathWalk();
    NiceNameStep();
    WorkerStep();
    // An extra pass ends here, so that it does not start a second chain of timers beside the
    // regular one.
    if (noRearm || mpxPeriodic.stopping)
        return;
    // Seconds become microseconds. The cast comes first because a 32-bit product would overflow
    // from 4295 seconds on.
    int64_t id = ZarvoTimeout((uint64_t)mpxTunables.periodicInterval * 1000000u, MpxPeriodicTimer, nullptr);
    __atomic_store_n(&mpxPeriodic.timeoutId, id, __ATOMIC_SEQ_CST);
    // A stop that came between the test above and the storing of the id found -1 and cancelled
    // nothing, so the flag is read once more and the stop repeated.
    if (mpxPeriodic.stopping)
        MpxPeriodicStop();
}

static void PeriodicPassJob(void *)
{
    MpxPeriodicCallout(0);
}

static void ExtraPassJob(void *)
{
    MpxPeriodicCallout(1);
}

// Only queues the pass, which takes semaphores and so belongs on a daemon. The id is cleared
// first, as a timer that has fired is no longer there to be cancelled.
void MpxPeriodicTimer(void *)
{
    __atomic_store_n(&mpxPeriodic.timeoutId, -1, __ATOMIC_SEQ_CST);
    if (mpxPeriodic.stopping || mpxPeriodic.periodicDaemon == nullptr)
        return;
    ZarvoEnqueueForDaemonX(mpxPeriodic.periodicDaemon, nullptr, PeriodicPassJob, nullptr, 1, 0);
}

void MpxPeriodicExtraPass(void)
{
    if (mpxPeriodic.stopping || mpxPeriodic.periodicDaemon == nullptr)
        return;
    ZarvoEnqueueForDaemonX(mpxPeriodic.periodicDaemon, nullptr, ExtraPassJob, nullptr, 0, 0);
}

// ---- reporting jobs --------------------------------------------------------------------------------------

void MpxReportingJob(void *data)
{
    auto *job = static_cast<MpxReportingJobRecord *>(data);
    MpxDevice *path = job->path;
    // Noted before the hook runs, so that the counts are given back on the same volume even if the
    // path's link changes meanwhile.
    MpxVol *volume = path->vol;
    switch (job->kind) {
    case MPX_JOB_PERF_REPORT:
        // Switching reporting on or off needs the semaphore exclusive, while sending mount
        // statistics gets by with shared access.
        ZarvoRWSemaGet(&mpxGlobals.rwSema, ZARVO_RWSEMA_WRITE);
        if (mpxReportingHooks.perfReport != nullptr)
            mpxReportingHooks.perfReport(path, job->value);
        ZarvoRWSemaPut(&mpxGlobals.rwSema, ZARVO_RWSEMA_WRITE);
        break;
    case MPX_JOB_MOUNT_STATS:
        ZarvoRWSemaGet(&mpxGlobals.rwSema, ZARVO_RWSEMA_READ);
        if (mpxReportingHooks.mountStats != nullptr)
            mpxReportingHooks.mountStats(path);
        ZarvoRWSemaPut(&mpxGlobals.rwSema, ZARVO_RWSEMA_READ);
        break;
    case MPX_JOB_DEV_USAGE:
        ZarvoRWSemaGet(&mpxGlobals.rwSema, ZARVO_RWSEMA_WRITE);
        if (mpxReportingHooks.devUsageReport != nullptr)
            mpxReportingHooks.devUsageReport(path, job->value);
        ZarvoRWSemaPut(&mpxGlobals.rwSema, ZARVO_RWSEMA_WRITE);
        break;
    case MPX_JOB_APP_FINGERPRINT:
        // No semaphore is taken here, because the finger printing hook takes it itself and would
        // otherwise meet its own caller's hold.
        if (mpxReportingHooks.appFingerPrinting != nullptr)
            mpxReportingHooks.appFingerPrinting(path, job->value);
        break;
    case MPX_JOB_PROCESS_NAME:
        if (mpxReportingHooks.processName != nullptr)
            mpxReportingHooks.processName(path, job->value);
        // This kind is covered by the volume's ownershipWork instead of the path's busy count, so
        // it gives that back and is left out of the drop below.
        if (volume != nullptr) {
            ZarvoPlatformLock(&volume->volLock);
            volume->ownershipWork--;
            ZarvoPlatformUnlock(&volume->volLock);
            MpxVolWakeWaiters(volume);
        }
        break;
    default:
        break;
    }
    // The busy count from EnqueueReport is given back only after the hook has returned, so the
    // path counts as busy for the whole report.
    if (job->kind >= MPX_JOB_PERF_REPORT && job->kind <= MPX_JOB_APP_FINGERPRINT)
        MpxDropBusy(path, volume);
    ZarvoPlatformFree(job);
}

// Returns 0 when the job is queued and 1 on failure, with nothing left behind. The text in `what`
// must hold exactly one %s, which receives enable or disable; null logs nothing.
static int32_t EnqueueReport(MpxDevice *path, uint32_t kind, uint32_t enable, uint64_t eventId,
                             const char *what)
{
    auto *job = static_cast<MpxReportingJobRecord *>(
        ZarvoPlatformMalloc(sizeof(MpxReportingJobRecord), ZARVO_MALLOC_ZERO, MPX_PERIODIC_TAG));
    if (job == nullptr)
        return 1;
    job->path = path;
    job->kind = kind;
    job->value = enable;
    MpxVol *volume = path->vol;
    MpxRaiseBusy(path);
    if (what != nullptr)
        OxavLogEvent(ZX_LOG_DEBUG, MPX_LOG_MODULE, eventId, nullptr, what, enable ? "enable" : "disable");
    // Once queued, the record belongs to the job, which frees it, so it must not be touched after
    // success. On failure the busy count and the record are given back here.
    if (mpxPeriodic.winDaemon == nullptr ||
        ZarvoEnqueueForDaemonX(mpxPeriodic.winDaemon, job, MpxReportingJob, nullptr, 0, 1) != 0) {
        MpxDropBusy(path, volume);
        ZarvoPlatformFree(job);
        return 1;
    }
    return 0;
}

int32_t MpxEnqueuePerfReportRequest(MpxDevice *path, uint32_t enable)
{
    return EnqueueReport(path, MPX_JOB_PERF_REPORT, enable, OXAV_EVENT_MP_ELM_PERF_STAT,
                         "Enqueuing request for %s Perf stats reporting\n");
}

int32_t MpxEnqueueDevUsageReportRequest(MpxDevice *path, uint32_t enable)
{
    return EnqueueReport(path, MPX_JOB_DEV_USAGE, enable, 0,
                         "Enqueuing request for %s Device Usage  stats reporting\n");
}

int32_t MpxEnqueueAppFingerPrintingRequest(MpxDevice *path, uint32_t enable)
{
    return EnqueueReport(path, MPX_JOB_APP_FINGERPRINT, enable, 0,
                         "Enqueuing request for %s App finger printing\n");
}

// The value is passed as 0 because the job hands none to the mount statistics hook.
int32_t MpxEnqueueMountStatsRequest(MpxDevice *path)
{
    return EnqueueReport(path, MPX_JOB_MOUNT_STATS, 0, 0, nullptr);
}
