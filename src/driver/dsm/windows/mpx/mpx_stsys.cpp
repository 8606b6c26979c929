// Storage systems (array frames) and federations of the multipath engine.
#include <cstring>

#include "mpx_hooks.h"
#include "mpx_lam.h"
#include "mpx_objects_internal.h"
#include "mpx_perfstats.h"
#include "zarvo_log.h"

// Keeps the storage systems of the engine and the federations that group them, from a frame's
// first path to its last. Attaching a path finds its frame by serial number, or builds the frame
// inside a new federation of its own, and takes one reference. Releasing a path drops that
// reference, and the last one unlinks the frame, settles the federation's preferred frame and
// frees the storage. Merging moves frames and volumes between federations, with the lists, back
// pointers and frame counts changed together.
int32_t MpxIsPlaceholder(const MpxStsys *stsys)
{
    return stsys != nullptr && strncmp(stsys->serial, MPX_PLACEHOLDER_SERIAL, sizeof stsys->serial) == 0;
}

static MpxStsys *FindBySerial(const char *serial)
{
    // The walk has no early exit, so the null test on found keeps the first match. The comparison
    // is bounded by the field size, so a serial that fills its field needs no terminator.
    MpxStsys *found = nullptr;
    MpxForEach<MpxFederation>(mpxGlobals.federations, offsetof(MpxFederation, links), [&](MpxFederation *f) {
        MpxForEach<MpxStsys>(f->stsysList, offsetof(MpxStsys, federationLink), [&](MpxStsys *s) {
            if (found == nullptr && strncmp(s->serial, serial, sizeof s->serial) == 0)
                found = s;
        });
    });
    return found;
}

MpxStsys *MpxStsysAttach(MpxStsysInfo *info, const uint8_t *inquiry, LamDescriptor *lam)
{
    MpxStsys *stsys = FindBySerial(info->serial);
    if (stsys == nullptr) {
        stsys = static_cast<MpxStsys *>(MpxAllocate(sizeof(MpxStsys), MPX_OBJECT_TAG));
        auto *federation = static_cast<MpxFederation *>(MpxAllocate(sizeof(MpxFederation), MPX_OBJECT_TAG));
        // A new frame starts alone in its federation; only MpxFederationMerge puts several frames
        // together.
        federation->frameCount = 1;
        federation->minLatency = -1;
        ZarvoEnqueue(&mpxGlobals.federations, &federation->links);
        ZarvoEnqueue(&federation->stsysList, &stsys->federationLink);
        stsys->federation = federation;
        mpxGlobals.stsysCount++;
        // This call comes before the serial and names are copied in and before the lock is
        // initialised, so a handler can't rely on them here.
        if (lam != nullptr && lam->arraySpecificData != nullptr)
            lam->arraySpecificData(stsys, inquiry, 1);
        ZarvoInitializeLock(&stsys->stsysLock, "MpxStsysLock", ZARVO_LOCK_CLASS_OBJECT);
        stsys->flag = 1;
        stsys->minLatency = -1;
        if (lam != nullptr && lam->getHostRegType != nullptr)
            stsys->hostRegType = lam->getHostRegType(inquiry);
        stsys->registration.registrationPending = stsys->hostRegType;
        memcpy(stsys->serial, info->serial, sizeof info->serial);
        memcpy(stsys->name, info->name, sizeof info->name);
        memcpy(stsys->controllerNames[0], info->controllerName[0], sizeof info->controllerName[0]);
        memcpy(stsys->controllerNames[1], info->controllerName[1], sizeof info->controllerName[1]);
        if (mpxPlatformHooks.stsysIdentity != nullptr)
            mpxPlatformHooks.stsysIdentity(stsys, info);
        // The policy stays -1 when the descriptor has no handler for it or the handler leaves it
        // alone.
        int32_t policy = -1;
        if (lam != nullptr && lam->getStsysPolicy != nullptr)
            lam->getStsysPolicy(&policy, inquiry);
        stsys->forcedPolicy = policy;
        if (lam != nullptr && lam->getStsysTextFlag != nullptr)
            lam->getStsysTextFlag(&stsys->hasDisplayText, inquiry);
        if (mpxPlatformHooks.stsysCreated != nullptr)
            mpxPlatformHooks.stsysCreated(stsys);
    }
    // New and existing frames both gain one reference per call, so two paths attached to one
    // serial leave the count at 2.
    stsys->refCount++;
    return stsys;
}

// Paths of the remaining frame leave asb:prox.
static void LeaveProximityStandby(MpxStsys *stsys)
{
    if (stsys == nullptr)
        return;
    MpxForEach<MpxDevice>(stsys->paths, offsetof(MpxDevice, stsysLink), [](MpxDevice *p) {
        if (p->standby && p->standbyReason == 1) {
            p->standby = 0;
            p->standbyReason = 0;
        }
    });
}

// Only the last reference tears down: with two paths, the first call takes the count from 2 to 1
// and returns, the second reaches 0. The path's own stsys pointer isn't cleared here, so the
// caller must not follow it afterwards.
int32_t MpxStsysRelease(MpxDevice *path)
{
    MpxStsys *stsys = path->stsys;
    if (stsys == nullptr || --stsys->refCount > 0)
        return 0;
    MpxFederation *federation = stsys->federation;
    federation->frameCount--;
    ZarvoDequeueLe(&federation->stsysList, &stsys->federationLink);
    mpxGlobals.stsysCount--;
    // Taken before preferredFrame is cleared below, since both branches depend on it.
    bool wasPreferred = federation->preferredFrame == stsys;
    // The count already excludes the leaving frame, so going from two frames to one lands here: a
    // single frame needs no preference, whichever frame left.
    if (federation->preferredFrame != nullptr && federation->frameCount == 1) {
        federation->preferredFrame = nullptr;
        if (wasPreferred) {
            OxavLogEvent(ZX_LOG_DEBUG, MPX_LOG_MODULE, 0, nullptr, "Removing preferred frame");
            // The leaving frame is already off the list, so its head is the one survivor.
            LeaveProximityStandby(
                MpxRecordOf<MpxStsys>(federation->stsysList, offsetof(MpxStsys, federationLink)));
        } else {
            OxavLogEvent(ZX_LOG_DEBUG, MPX_LOG_MODULE, 0, nullptr, "Removing non-preferred frame");
        }
    } else if (federation->preferredFrame != nullptr && federation->frameCount > 1 && wasPreferred) {
        // With two or more frames left, for example three down to two, a lost preferred frame has
        // to be chosen again; losing another frame changes nothing.
        OxavLogEvent(ZX_LOG_DEBUG, MPX_LOG_MODULE, 0, nullptr, "Removing preferred frame; reinitializing");
        federation->preferredFrame = nullptr;
        federation->reinitialise = 1;
        if (mpxPlatformHooks.setPreferredFrame != nullptr)
            mpxPlatformHooks.setPreferredFrame(federation, 1, 0);
    }
    if (mpxPlatformHooks.stsysReleased != nullptr)
        mpxPlatformHooks.stsysReleased(stsys);
    MpxStopPerfStatsReporting(stsys);
    if (stsys->arrayHostId != nullptr)
        ZarvoPlatformFree(stsys->arrayHostId);
    if (path->lam != nullptr && path->lam->arraySpecificData != nullptr)
        path->lam->arraySpecificData(stsys, nullptr, 0);
    ZarvoFreeLock(&stsys->stsysLock);
    ZarvoPlatformFree(stsys);
    // A federation that still has volumes outlives its last frame. The volume test belongs here
    // because MpxFederationFree checks only the frame count.
    if (federation->frameCount == 0 && federation->volumes == nullptr)
        MpxFederationFree(federation);
    return 0;
}

void MpxReleasePlaceholderStsys(MpxDevice *path)
{
    if (!MpxIsPlaceholder(path->stsys))
        return;
    // The path leaves the list first because the list head lives in the frame, which the release
    // may free.
    ZarvoDequeueLe(&path->stsys->paths, &path->stsysLink);
    MpxStsysRelease(path);
    path->stsys = nullptr;
}

void MpxFederationMerge(MpxFederation *from, MpxFederation *into)
{
    if (from == nullptr || into == nullptr || from == into)
        return;
    // Each pass takes the current head, and the dequeue advances it, so the loop ends when the
    // list is empty.
    while (ZarvoLe *link = from->stsysList) {
        MpxStsys *stsys = MpxRecordOf<MpxStsys>(link, offsetof(MpxStsys, federationLink));
        ZarvoDequeueLe(&from->stsysList, link);
        ZarvoEnqueue(&into->stsysList, link);
        stsys->federation = into;
        stsys->frameIndex = 1;
        // The count must reach 0 or MpxFederationFree below would return without freeing: merging
        // two frames into one gives 0 and 3.
        from->frameCount--;
        into->frameCount++;
    }
    while (ZarvoLe *link = from->volumes) {
        MpxVol *volume = MpxRecordOf<MpxVol>(link, offsetof(MpxVol, federationLink));
        ZarvoDequeueLe(&from->volumes, link);
        ZarvoEnqueue(&into->volumes, link);
        volume->federation = into;
    }
    into->reinitialise = 1;
    MpxFederationFree(from);
}

void MpxFederationFree(MpxFederation *federation)
{
    if (federation == nullptr || federation->frameCount != 0)
        return;
    ZarvoDequeueLe(&mpxGlobals.federations, &federation->links);
    ZarvoPlatformFree(federation);
}
