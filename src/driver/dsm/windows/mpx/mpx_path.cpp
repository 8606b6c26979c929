// Paths of the multipath engine: the global path list, joining a volume
// (MpxAddPath) and leaving it (MpxDeletePath).
#include <cstring>

#include "mpx_hooks.h"
#include "mpx_lam.h"
#include "mpx_objects_internal.h"
#include "mpx_services.h"
#include "oxav_mpapi/mpx_events.h"
#include "platform_services.h"

// Path records live on one global list under mpxGlobals.mpxLock and are reference counted:
// MpxDeviceGet finds or creates one, MpxDeviceRelease unlinks and frees it with the last
// reference. MpxAddPath ties such a record to its volume, storage system, bus and array port and
// gives it a slot in the volume; UndoJoin reverses that when no slot is left, and MpxDeletePath
// takes a joined path out again. Where the volume's path list changes, the order is volume->rwSema
// for writing, then the path's deviceLock, then volLock. The remaining functions walk a volume's
// paths to set an access state or pick a living path.
#define MPX_LATENCY_RECORD_BYTES 96

// Inserts at the head, so the tail stays the path that was pushed first and changes here only when
// the list was empty. The caller holds the lock that guards the list, as MpxDeviceGet does with
// mpxLock.
void MpxPushPath(MpxDevice **head, MpxDevice **tail, uint32_t *count, MpxDevice *path)
{
    path->nextGlobal = *head;
    *head = path;
    if (*tail == nullptr)
        *tail = path;
    (*count)++;
}

// Walks from the head because the links run one way and the predecessor is needed. A path that is
// not on the list leaves head, tail and count untouched.
void MpxUnlinkPath(MpxDevice **head, MpxDevice **tail, uint32_t *count, MpxDevice *path)
{
    MpxDevice *previous = nullptr;
    for (MpxDevice *p = *head; p != nullptr; previous = p, p = p->nextGlobal) {
        if (p != path)
            continue;
        if (previous != nullptr)
            previous->nextGlobal = p->nextGlobal;
        else
            *head = p->nextGlobal;
        // When the removed path was the tail, its predecessor takes over. For a list of one that
        // is null, so head and tail become empty together.
        if (*tail == path)
            *tail = previous;
        (*count)--;
        path->nextGlobal = nullptr;
        return;
    }
}

// Compares the whole union byte by byte, so bytes an identifier does not use must match as well.
// Passing a found path's nextGlobal as start continues the search. The list must not change during
// the walk.
MpxDevice *MpxFindPathById(MpxDevice *start, const OxsDevIdUnion *devId)
{
    for (MpxDevice *p = start; p != nullptr; p = p->nextGlobal)
        if (memcmp(&p->devId, devId, sizeof *devId) == 0)
            return p;
    return nullptr;
}

MpxDevice *MpxFindPathByDevice(MpxDevice *start, const DsmZarvoDev *native)
{
    for (MpxDevice *p = start; p != nullptr; p = p->nextGlobal)
        if (p->lower == native)
            return p;
    return nullptr;
}

// Returns the path with one more reference, which the caller gives back through MpxDeviceRelease.
// A new record starts with a count of 1 that belongs to the caller; being on the global list adds
// none.
MpxDevice *MpxDeviceGet(const OxsDevIdUnion *devId)
{
    ZarvoPlatformLock(&mpxGlobals.mpxLock);
    MpxDevice *path = MpxFindPathById(mpxGlobals.paths, devId);
    if (path != nullptr) {
        path->refCount++;
        ZarvoPlatformUnlock(&mpxGlobals.mpxLock);
        return path;
    }
    ZarvoPlatformUnlock(&mpxGlobals.mpxLock);

    // Built outside the spin lock (the allocations wait); the callers hold
    // "pMpxRWSema" exclusively, so no other creator races with this one.
    path = static_cast<MpxDevice *>(MpxAllocate(sizeof(MpxDevice), MPX_OBJECT_TAG));
    memcpy(&path->devId, devId, sizeof *devId);
    ZarvoInitializeLock(&path->deviceLock, "MpxDeviceLock", ZARVO_LOCK_CLASS_OBJECT);
    if (mpxGlobals.latencyMonitoring)
        path->latency = MpxAllocate(MPX_LATENCY_RECORD_BYTES, MPX_OBJECT_TAG);
    if (mpxPlatformHooks.pathCreated != nullptr)
        mpxPlatformHooks.pathCreated(path);
    ZarvoInitializeLock(&path->ioChainLock, "MpxIoChainLock", ZARVO_LOCK_CLASS_OBJECT);
    // Until MpxAddPath assigns a slot the path owns no bit in a volume's slotMap. It also starts
    // out dead, so it is not counted among its bus's alivePaths until it is brought to life.
    path->slot = MPX_NO_SLOT;
    path->dead = 1;
    path->deferred = mpxGlobals.newPathsNotDeferred ? 0 : 1;
    path->created = OxsPlatformGetTime();
    path->tpg = -1;
    path->minLatency[0] = path->minLatency[1] = -1;
    path->perf.minLatency[0] = path->perf.minLatency[1] = -1;
    path->refCount = 1;
    // The record is published only now, fully initialised, because a lookup under mpxLock can find
    // it as soon as it is on the list.
    ZarvoPlatformLock(&mpxGlobals.mpxLock);
    MpxPushPath(&mpxGlobals.paths, &mpxGlobals.pathTail, &mpxGlobals.pathCount, path);
    ZarvoPlatformUnlock(&mpxGlobals.mpxLock);
    return path;
}

void MpxDeviceRelease(MpxDevice *path)
{
    ZarvoPlatformLock(&mpxGlobals.mpxLock);
    // The count drops and the path leaves the list under the same lock, so MpxDeviceGet cannot
    // find a path whose count has already reached zero.
    bool last = --path->refCount == 0;
    if (last) {
        // The cursor has to move on before the unlink, which clears nextGlobal. If the path was
        // the last on the list, the cursor becomes null.
        if (mpxGlobals.pathCursor == path)
            mpxGlobals.pathCursor = path->nextGlobal;
        MpxUnlinkPath(&mpxGlobals.paths, &mpxGlobals.pathTail, &mpxGlobals.pathCount, path);
    }
    ZarvoPlatformUnlock(&mpxGlobals.mpxLock);
    if (!last)
        return;
    // The hook runs outside mpxLock and before the frees, so it still gets a whole record with
    // working locks.
    if (mpxPlatformHooks.pathFreed != nullptr)
        mpxPlatformHooks.pathFreed(path);
    if (path->latency != nullptr)
        ZarvoPlatformFree(path->latency);
    ZarvoFreeLock(&path->ioChainLock);
    ZarvoFreeLock(&path->deviceLock);
    ZarvoPlatformFree(path);
}

// The target number is the eight bytes at offset 8 of the device identifier. Copying them avoids a
// misaligned read.
static uint64_t PathTarget(const MpxDevice *path)
{
    uint64_t target;
    memcpy(&target, path->devId.value + 8, sizeof target);
    return target;
}

// Offset 16 is where the product identification starts in standard SCSI INQUIRY data. The names
// are padded to eight characters and not terminated, hence memcmp with a fixed length.
static int32_t IsLunz(const uint8_t *inquiry)
{
    return memcmp(inquiry + 16, "LUNZ    ", 8) == 0 || memcmp(inquiry + 16, "KOTHLUNZ", 8) == 0;
}

// Gives back what a path took on its way into a volume (bus, ports, storage
// system, its own reference, the volume's open) when it cannot get a slot.
static void UndoJoin(MpxDevice *path, MpxVol *volume)
{
    // Kept in a local because path->bus is cleared before the bus reference is given back.
    MpxBusPort *bus = path->bus;
    ZarvoPlatformLock(&bus->busLock);
    ZarvoDequeueLe(&bus->paths, &path->busLink);
    ZarvoPlatformUnlock(&bus->busLock);
    path->bus = nullptr;
    path->port = nullptr;
    MpxBusPortRelease(bus);
    if (path->stsys != nullptr) {
        ZarvoDequeueLe(&path->stsys->paths, &path->stsysLink);
        MpxStsysRelease(path);
        path->stsys = nullptr;
    }
    MpxDeviceRelease(path);
    MpxVolRelease(volume);
}

// Returns the joined path, or null when the module takes no new paths, the volume is excluded, the
// volume cannot be opened or it has no free slot. On success the path keeps its own reference and
// the volume's open until MpxDeletePath releases both.
MpxDevice *MpxAddPath(const MpxDeviceIdRecord *record, const uint8_t *inquiry, const OxsDiskIdUnion *volId,
                      LamDescriptor *lam)
{
    // 1-2: no module changes state or leaves while the path joins.
    ZarvoGetSema(&mpxLamSema);
    ZarvoGetSema(&lam->lamSema);
    if (lam->lamState == MPX_LAM_STATE_NO_NEW_PATHS || lam->lamState == MPX_LAM_STATE_REGISTERED ||
        MpxExcludedVolLookup(volId) != nullptr) {
        ZarvoPutSema(&lam->lamSema);
        ZarvoPutSema(&mpxLamSema);
        return nullptr;
    }

    // 3-4: names and the module's view of the frame and the port.
    char name[MPX_NAME_TEXT], targetText[32], lunText[32];
    MpxMakeVolName(lam, inquiry, volId, name);
    MpxFormatTarget(record->target, targetText, sizeof targetText);
    MpxFormatLun(record->lun, lunText, sizeof lunText);
    MpxStsysInfo info;
    // Zeroed first because both module callbacks are optional; without them the code below works
    // with zeros and empty names.
    memset(&info, 0, sizeof info);
    MpxPortKey key;
    memset(&key, 0, sizeof key);
    if (lam->getStsysInfo != nullptr)
        lam->getStsysInfo(inquiry, &info);
    if (lam->getPortId != nullptr)
        lam->getPortId(inquiry, &key);
    // The fields have a fixed length and may lack a terminator, so each copy is one zero byte
    // longer than its source before it goes to %s.
    char serial[sizeof info.serial + 1] = {}, frame[sizeof info.name + 1] = {};
    memcpy(serial, info.serial, sizeof info.serial);
    memcpy(frame, info.name, sizeof info.name);
    char port[sizeof key.portName + 1] = {};
    memcpy(port, key.portName, sizeof key.portName);
    OxavLogEvent(
        ZX_LOG_INFO, MPX_LOG_MODULE, OXAV_EVENT_MP_PATH_CONFIG, nullptr,
        "MpxAddPath() lun=%d stsys_sn=[%s] stsys_name=[%s] default_owner=%d port=%s ctlr=%d lun_state=%d",
        (int)record->lun, serial, frame, info.defaultOwner, port, info.controller, (int)info.lunState);
    char controller0[33] = {}, controller1[33] = {};
    memcpy(controller0, info.controllerName[0], 32);
    memcpy(controller1, info.controllerName[1], 32);
    OxavLogEvent(ZX_LOG_INFO, MPX_LOG_MODULE, OXAV_EVENT_MP_PATH_CONFIG, nullptr,
                 "MpxAddPath() ctlr_name[0]=[%s] ctlr_name[1]=[%s]", controller0, controller1);

    // 5: the volume.
    MpxVol *volume = MpxVolOpen(volId, lam, &info, inquiry);
    // Both semaphores stay held until the volume has been opened, and are released in the reverse
    // order of taking.
    ZarvoPutSema(&lam->lamSema);
    ZarvoPutSema(&mpxLamSema);
    if (volume == nullptr)
        return nullptr;

    // 6-7: the path and its storage system.
    MpxDevice *path = MpxDeviceGet(&record->devId);
    path->lam = lam;
    path->lunz = IsLunz(inquiry);
    path->controller = info.controller;
    MpxStsys *stsys = MpxStsysAttach(&info, inquiry, lam);
    ZarvoEnqueue(&stsys->paths, &path->stsysLink);
    path->stsys = stsys;

    // 8-11: what the path tells the volume.
    volume->arrayType = lam->getArrayType != nullptr ? lam->getArrayType(inquiry, path) : -1;
    volume->extensionClass = lam->extensionClass;
    bool newToFederation = false;
    // A volume without a federation joins that of the path's storage system, and newToFederation
    // remembers this for the "Volume created" event, logged only once the path has its slot. A
    // volume reached through a storage system of another federation causes the two to be merged.
    if (volume->federation == nullptr) {
        volume->federation = stsys->federation;
        ZarvoEnqueue(&volume->federation->volumes, &volume->federationLink);
        newToFederation = true;
    } else if (stsys->federation != volume->federation) {
        MpxFederationMerge(stsys->federation, volume->federation);
    }
    // Tested after the merge, against the federation the volume now has. Without a preferred frame
    // no path is put on standby here.
    if (volume->federation->preferredFrame != nullptr && volume->federation->preferredFrame != stsys) {
        OxavLogEvent(ZX_LOG_DEBUG, MPX_LOG_MODULE, OXAV_EVENT_LOG_MESSAGE, nullptr,
                     "MpxAddPath: Adding path from non-preferred frame");
        path->standby = 1;
        path->standbyReason = 1; // asb:prox
    }
    // A value of -1 means that the storage system forces no policy; anything else replaces the
    // volume's policy with each path added.
    if (stsys->forcedPolicy != -1)
        volume->policy = (uint32_t)stsys->forcedPolicy;

    // 12-13: bus, HBA port and array port, one reference each.
    path->lun = (uint32_t)record->lun;
    MpxBusPort *bus = MpxBusPortGet(record->hbaPortNumber, &key);
    MpxHbaPort *hba = MpxHbaPortGet(record->hbaPortNumber);
    bus->hbaPort = hba;
    MpxPort *arrayPort = MpxArrayPortGet(&key);
    path->port = arrayPort;
    bus->port = arrayPort;
    path->bus = bus;

    // 14-17: identity of the port.
    memcpy(path->inquiry, inquiry, sizeof path->inquiry);
    // This test must come before the assignment below, which would make it true for a new port as
    // well. Only a port that already had a storage system has an identity to merge.
    if (arrayPort->stsys != nullptr)
        MpxMergePortIdentity(&key, bus, path);
    arrayPort->stsys = path->stsys;
    // The path is queued on the bus only further down, so an empty list here means this is the
    // bus's first path. Queuing it earlier would suppress the event.
    if (bus->paths == nullptr) {
        char portName[sizeof arrayPort->key.portName + 1] = {};
        memcpy(portName, arrayPort->key.portName, sizeof arrayPort->key.portName);
        MpxEventData *data = MpxNewBusEventData(bus);
        OxavLogEvent(ZX_LOG_INFO, MPX_LOG_MODULE, OXAV_EVENT_MP_BUS_ADDED, data,
                     "Bus created, hba port %d array port %s.", (int)record->hbaPortNumber, portName);
        MpxFreeEventData(data);
    }
    // An unnamed key must not wipe out a display name the port already has.
    if (MpxPortIsNamed(&key)) {
        memcpy(arrayPort->key.displayName, key.displayName, sizeof key.displayName);
        arrayPort->key.displayWord = key.displayWord;
    }
    memcpy(arrayPort->key.identity, key.identity, sizeof key.identity);

    // 18-19.
    ZarvoPlatformLock(&bus->busLock);
    ZarvoEnqueue(&bus->paths, &path->busLink);
    ZarvoPlatformUnlock(&bus->busLock);
    // The longest of these names has four characters, so extensionName needs at least five bytes.
    strcpy(volume->extensionName, MpxExtensionName(lam->extensionClass));

    // 20-21: the lowest free slot.
    ZarvoRWSemaGet(volume->rwSema, ZARVO_RWSEMA_WRITE);
    ZarvoPlatformLock(&path->deviceLock);
    ZarvoPlatformLock(&volume->volLock);
    // With slotMap at binary 1011, bits 0 and 1 are taken and the search stops at slot 2, making
    // the map 1111. The limit is tested before the shift, so a full map ends with slot equal to
    // MPX_MAX_PATHS_PER_VOL. The constant must be 64 bits wide to reach slots above 31.
    int32_t slot = 0;
    while (slot < MPX_MAX_PATHS_PER_VOL && (volume->slotMap & (1ull << slot)))
        slot++;
    if (slot == MPX_MAX_PATHS_PER_VOL) {
        ZarvoPlatformUnlock(&volume->volLock);
        ZarvoPlatformUnlock(&path->deviceLock);
        ZarvoRWSemaPut(volume->rwSema, ZARVO_RWSEMA_WRITE);
        // Called only after all three locks are dropped, since it may free the path together with
        // its deviceLock and gives up the volume too.
        UndoJoin(path, volume);
        return nullptr;
    }
    volume->slotMap |= 1ull << slot;
    path->slot = slot;
    // New paths go to the front, so the oldest one sits at the end of the list and oldestPath
    // needs setting only when it was empty.
    path->nextInVol = volume->paths;
    volume->paths = path;
    if (volume->oldestPath == nullptr)
        volume->oldestPath = path;
    // This hook runs before path->vol is set, pathAdded after it. Both are called with the
    // volume's semaphore and both locks held, unlike the hooks in MpxDeletePath.
    if (mpxPlatformHooks.pathListChanged != nullptr)
        mpxPlatformHooks.pathListChanged(volume);
    path->vol = volume;
    if (mpxPlatformHooks.pathAdded != nullptr)
        mpxPlatformHooks.pathAdded(path, volume, &info);

    // 22-24.
    if (newToFederation) {
        if (mpxGlobals.newVolumeFlag)
            stsys->flag = 1;
        MpxEventData *volumeData = MpxNewVolEventData(volume);
        OxavLogEvent(ZX_LOG_INFO, MPX_LOG_MODULE, OXAV_EVENT_MP_VOL_ADDED, volumeData, "Volume created %s.",
                     volume->idName);
        MpxFreeEventData(volumeData);
    }
    MpxEventData *pathData = MpxNewPathEventData(path);
    OxavLogEvent(ZX_LOG_DEBUG, MPX_LOG_MODULE, OXAV_EVENT_MP_PATH_ADDED, pathData,
                 "Path added bus %d tgt %s lun %s to vol %s.", (int)record->hbaPortNumber, targetText,
                 lunText, volume->idName);
    MpxFreeEventData(pathData);
    ZarvoPlatformUnlock(&volume->volLock);
    ZarvoPlatformUnlock(&path->deviceLock);
    ZarvoRWSemaPut(volume->rwSema, ZARVO_RWSEMA_WRITE);
    return path;
}

// Undoes MpxAddPath and returns 0 in each case. The path's own reference goes near the end, so the
// record survives if someone else still holds one.
int32_t MpxDeletePath(MpxDevice *path)
{
    MpxVol *volume = path->vol;
    MpxBusPort *bus = path->bus;
    char targetText[32], lunText[32];
    MpxFormatTarget(PathTarget(path), targetText, sizeof targetText);
    MpxFormatLun(path->lun, lunText, sizeof lunText);
    // The event is built first, while the path still points to its volume and bus.
    MpxEventData *data = MpxNewPathEventData(path);
    OxavLogEvent(ZX_LOG_DEBUG, MPX_LOG_MODULE, OXAV_EVENT_MP_PATH_DELETED, data,
                 "Path deleted bus %d tgt %s lun %s from vol %s.",
                 bus != nullptr ? (int)bus->hbaPortNumber : -1, targetText, lunText,
                 volume != nullptr ? volume->idName : "");
    MpxFreeEventData(data);
    if (volume != nullptr) {
        // True only when this is the volume's sole path; with it goes what was known about the
        // owner.
        if (volume->paths == path && path->nextInVol == nullptr)
            volume->ownerKnown = volume->defaultOwnerKnown = 0;
        ZarvoRWSemaGet(volume->rwSema, ZARVO_RWSEMA_WRITE);
        ZarvoPlatformLock(&path->deviceLock);
        ZarvoPlatformLock(&volume->volLock);
        MpxDevice *previous = nullptr;
        for (MpxDevice **at = &volume->paths; *at != nullptr; previous = *at, at = &(*at)->nextInVol) {
            if (*at != path)
                continue;
            *at = path->nextInVol;
            // The list runs from newest to oldest, so the predecessor of the removed oldest path
            // is the next oldest, or null if none is left.
            if (volume->oldestPath == path)
                volume->oldestPath = previous;
            break;
        }
        path->nextInVol = nullptr;
        // The range check keeps a path without a slot from producing an invalid shift. For slot 2
        // the mask turns 1111 into 1011, and the next path added gets slot 2 again.
        if (path->slot >= 0 && path->slot < MPX_MAX_PATHS_PER_VOL)
            volume->slotMap &= ~(1ull << path->slot);
        path->slot = MPX_NO_SLOT;
        path->vol = nullptr;
        ZarvoPlatformUnlock(&volume->volLock);
        ZarvoPlatformUnlock(&path->deviceLock);
        ZarvoRWSemaPut(volume->rwSema, ZARVO_RWSEMA_WRITE);
        // By now the locks are dropped and path->vol is null, so the hooks get the volume as an
        // argument. It stays valid because its open is released only at the end.
        if (mpxPlatformHooks.pathListChanged != nullptr)
            mpxPlatformHooks.pathListChanged(volume);
        if (mpxPlatformHooks.pathRemoved != nullptr)
            mpxPlatformHooks.pathRemoved(path, volume);
        if (volume->paths == nullptr && mpxPlatformHooks.volumeLostLastPath != nullptr)
            mpxPlatformHooks.volumeLostLastPath(volume);
    }

    if (bus != nullptr) {
        ZarvoPlatformLock(&bus->busLock);
        ZarvoDequeueLe(&bus->paths, &path->busLink);
        bool busDied = false;
        // A dead path was not counted, so the counter is left alone for it. With three paths of
        // which only this one lives, alivePaths goes from 1 to 0 while two remain, and the bus is
        // marked dead. If the path was the last on the bus, the list is already empty and no state
        // change is reported.
        if (!path->dead && --bus->alivePaths == 0 && bus->paths != nullptr) {
            bus->dead = 1;
            busDied = true;
        }
        ZarvoPlatformUnlock(&bus->busLock);
        // Logged outside busLock, but before path->bus is cleared, because the path is what the
        // call is given.
        if (busDied)
            MpxLogBusState(path, 1);
        path->port = nullptr;
        path->bus = nullptr;
        MpxBusPortRelease(bus);
    }
    if (path->stsys != nullptr) {
        ZarvoDequeueLe(&path->stsys->paths, &path->stsysLink);
        MpxStsysRelease(path);
        path->stsys = nullptr;
    }
    // Cleared after the free so that MpxDeviceRelease does not free the record a second time.
    if (path->latency != nullptr) {
        ZarvoPlatformFree(path->latency);
        path->latency = nullptr;
    }
    if (!path->addedByCommand && volume != nullptr) {
        ZarvoPlatformLock(&path->deviceLock);
        ZarvoPlatformLock(&volume->volLock);
        path->gone = 0;
        ZarvoPlatformUnlock(&volume->volLock);
        ZarvoPlatformUnlock(&path->deviceLock);
    }
    MpxDeviceRelease(path);
    MpxVolRelease(volume);
    return 0;
}

// Paths start with tpg -1, so a group of -1 would match those not yet assigned to one. The caller
// keeps the volume's path list from changing during the walk.
void MpxSetTpgAccessState(MpxVol *volume, int32_t group, uint8_t state)
{
    for (MpxDevice *p = volume->paths; p != nullptr; p = p->nextInVol)
        if (p->tpg == group)
            p->accessState = state;
}

// Returns the first match with busyCount raised, which the caller must lower again, or null. With
// controllers 1, 0, 0 in list order, controller 0 yields the second path when other is 0 and the
// first when it is not.
MpxDevice *MpxGetAlivePathByGroup(MpxVol *volume, uint32_t controller, int32_t other)
{
    for (MpxDevice *p = volume->paths; p != nullptr; p = p->nextInVol) {
        ZarvoPlatformLock(&p->deviceLock);
        bool wanted =
            !p->dead && !p->gone && (other ? p->controller != controller : p->controller == controller);
        if (wanted) {
            // Taken inside deviceLock, the same order as when paths join and leave. The device
            // below is checked and busyCount raised under both locks, so a path with no lower
            // device is passed over and the search goes on.
            ZarvoPlatformLock(&volume->volLock);
            if (p->lower != nullptr) {
                p->busyCount++;
                ZarvoPlatformUnlock(&volume->volLock);
                ZarvoPlatformUnlock(&p->deviceLock);
                return p;
            }
            ZarvoPlatformUnlock(&volume->volLock);
        }
        ZarvoPlatformUnlock(&p->deviceLock);
    }
    return nullptr;
}

// The path comes back with its busyCount raised, as from MpxGetAlivePathByGroup.
MpxDevice *MpxGetAlivePathOtherController(MpxVol *volume, uint32_t controller)
{
    return MpxGetAlivePathByGroup(volume, controller, 1);
}
