// Buses, HBA ports and array ports of the multipath engine, and the port
// identity that paths of one array port share.
#include <cstring>

#include "mpx_hooks.h"
#include "mpx_lam.h"
#include "mpx_objects_internal.h"
#include "oxav_mpapi/mpx_events.h"
#include "platform_services.h"

// Keeps the engine's buses, HBA ports and array ports in lists under mpxGlobals, and spreads
// storage-system identity among paths that share an array port. The get functions return an
// existing object or create one, adding a reference either way; the release functions drop one and
// free the object at zero. Releasing a bus also releases its two ports. MpxMergePortIdentity uses
// the key comparison to find paths of the same port and MpxMovePathToPort to carry the name and
// storage system across.
int32_t MpxPortIsNamed(const MpxPortKey *key)
{
    return strncmp(key->displayName, MPX_UNNAMED_PORT, sizeof key->displayName) != 0;
}

// The path only selects the mode: if its lam sets relaxedPortKey, the identity and three words
// decide alone. A null path or lam means comparing the first MPX_PORT_KEY_BYTES of both keys.
int32_t MpxPortKeyEqual(const MpxPortKey *a, const MpxPortKey *b, MpxDevice *path)
{
    if (path != nullptr && path->lam != nullptr && path->lam->relaxedPortKey)
        return memcmp(a->identity, b->identity, sizeof a->identity) == 0 && a->word0 == b->word0 &&
               a->word1 == b->word1 && a->word2 == b->word2;
    return memcmp(a, b, MPX_PORT_KEY_BYTES) == 0;
}

static MpxDevice *FirstStsysPath(MpxStsys *stsys)
{
    return stsys != nullptr ? MpxRecordOf<MpxDevice>(stsys->paths, offsetof(MpxDevice, stsysLink)) : nullptr;
}

// The first path of the port's storage system selects the comparison mode; a port without a
// storage system is compared strictly.
int32_t MpxPortEqual(const MpxPortKey *a, MpxPort *port)
{
    return MpxPortKeyEqual(a, &port->key, FirstStsysPath(port->stsys));
}

// Sets neither hbaPort nor port on a new bus, though MpxBusPortRelease reads both.
MpxBusPort *MpxBusPortGet(uint32_t hbaPortNumber, const MpxPortKey *key)
{
    // The list is sorted by descending instance; a new bus takes the lowest
    // free instance, inserted behind the last gap.
    MpxBusPort *gapBehind = nullptr;
    bool gap = false;
    for (MpxBusPort *b = mpxGlobals.buses; b != nullptr; b = b->next) {
        MpxDevice *first = MpxRecordOf<MpxDevice>(b->paths, offsetof(MpxDevice, busLink));
        if (b->hbaPortNumber == hbaPortNumber && MpxPortKeyEqual(&b->portKey, key, first)) {
            b->refCount++;
            return b;
        }
        // Instances should fall by one down to 0. Later gaps overwrite earlier ones, so the lowest
        // wins: with 5, 3, 2 the gap behind 5 is noted first, then the one behind 2, as the list
        // does not end at 0.
        if (b->next != nullptr ? b->next->instance != b->instance - 1 : b->instance != 0) {
            gapBehind = b;
            gap = true;
        }
    }
    auto *bus = static_cast<MpxBusPort *>(MpxAllocate(sizeof(MpxBusPort), MPX_OBJECT_TAG));
    bus->hbaPortNumber = hbaPortNumber;
    memcpy(&bus->portKey, key, sizeof *key);
    if (gap) {
        // With 3, 1, 0 the new bus goes behind 3 and takes 1 + 1 = 2, which keeps the descending
        // order.
        bus->instance = gapBehind->next != nullptr ? gapBehind->next->instance + 1 : 0;
        bus->next = gapBehind->next;
        gapBehind->next = bus;
    } else {
        // Without a gap the new bus becomes the head: 2, 1, 0 gains 3, and an empty list starts at
        // 0.
        bus->instance = mpxGlobals.buses != nullptr ? mpxGlobals.buses->instance + 1 : 0;
        bus->next = mpxGlobals.buses;
        mpxGlobals.buses = bus;
    }
    bus->refCount = 1;
    ZarvoInitializeLock(&bus->busLock, "MpxBusPortLock", ZARVO_LOCK_CLASS_OBJECT);
    bus->created = OxsPlatformGetTime();
    mpxGlobals.busCount++;
    // Reaching the limit is only logged; the bus stays in the list and is returned.
    if (bus->instance >= MPX_MAX_BUSPORTS)
        OxavLogEvent(ZX_LOG_ERROR, MPX_LOG_MODULE, 0, nullptr,
                     "Bus instance overflow; increase MP_MAX_BUSPORTS_ORDER.");
    return bus;
}

void MpxBusPortRelease(MpxBusPort *bus)
{
    if (bus == nullptr)
        return;
    // Both ports are read now because the bus may be freed below. They are released on every call,
    // even when the bus survives, so each bus reference must be matched by one reference on each
    // port.
    MpxHbaPort *hba = bus->hbaPort;
    MpxPort *port = bus->port;
    if (--bus->refCount == 0) {
        for (MpxBusPort **at = &mpxGlobals.buses; *at != nullptr; at = &(*at)->next) {
            if (*at == bus) {
                *at = bus->next;
                break;
            }
        }
        mpxGlobals.busCount--;
        // The extra zero byte ends the string even when portName fills its whole field.
        char portName[sizeof bus->portKey.portName + 1] = {};
        memcpy(portName, bus->portKey.portName, sizeof bus->portKey.portName);
        OxavLogEvent(ZX_LOG_INFO, MPX_LOG_MODULE, OXAV_EVENT_MP_BUS_DELETED, nullptr,
                     "Bus destroyed, hba port %d array port %s.", (int)bus->hbaPortNumber, portName);
        ZarvoFreeLock(&bus->busLock);
        ZarvoPlatformFree(bus);
    }
    MpxHbaPortRelease(hba);
    MpxArrayPortRelease(port);
}

MpxHbaPort *MpxHbaPortGet(uint32_t portNumber)
{
    MpxHbaPort *found = nullptr;
    // The walk runs through the whole list, so the null test keeps the first match.
    MpxForEach<MpxHbaPort>(mpxGlobals.hbaPorts, offsetof(MpxHbaPort, links), [&](MpxHbaPort *h) {
        if (found == nullptr && h->portNumber == portNumber)
            found = h;
    });
    if (found == nullptr) {
        found = static_cast<MpxHbaPort *>(MpxAllocate(sizeof(MpxHbaPort), MPX_OBJECT_TAG));
        found->portNumber = portNumber;
        strcpy(found->description, "UNKNOWN");
        ZarvoEnqueue(&mpxGlobals.hbaPorts, &found->links);
        // The hook sees the port already in the list, but before the caller's reference is
        // counted.
        if (mpxPlatformHooks.hbaPortCreated != nullptr)
            mpxPlatformHooks.hbaPortCreated(found);
    }
    found->refCount++;
    return found;
}

void MpxHbaPortRelease(MpxHbaPort *hba)
{
    if (hba == nullptr || --hba->refCount > 0)
        return;
    // The port leaves the list before the hook runs, and its memory is freed only after the hook
    // returns.
    ZarvoDequeueLe(&mpxGlobals.hbaPorts, &hba->links);
    if (mpxPlatformHooks.hbaPortReleased != nullptr)
        mpxPlatformHooks.hbaPortReleased(hba);
    ZarvoPlatformFree(hba);
}

MpxPort *MpxArrayPortGet(const MpxPortKey *key)
{
    MpxPort *found = nullptr;
    // MpxPortEqual chooses the comparison mode anew for each candidate, from that candidate's own
    // storage system.
    MpxForEach<MpxPort>(mpxGlobals.arrayPorts, offsetof(MpxPort, links), [&](MpxPort *p) {
        if (found == nullptr && MpxPortEqual(key, p))
            found = p;
    });
    if (found == nullptr) {
        found = static_cast<MpxPort *>(MpxAllocate(sizeof(MpxPort), MPX_PORT_TAG));
        memcpy(&found->key, key, sizeof *key);
        ZarvoInitializeLock(&found->portLock, "MpxPortLock", ZARVO_LOCK_CLASS_OBJECT);
        strcpy(found->description, "UNKNOWN");
        ZarvoEnqueue(&mpxGlobals.arrayPorts, &found->links);
        if (mpxPlatformHooks.arrayPortCreated != nullptr)
            mpxPlatformHooks.arrayPortCreated(found);
    }
    found->refCount++;
    return found;
}

void MpxArrayPortRelease(MpxPort *port)
{
    if (port == nullptr || --port->refCount > 0)
        return;
    ZarvoDequeueLe(&mpxGlobals.arrayPorts, &port->links);
    if (mpxPlatformHooks.arrayPortReleased != nullptr)
        mpxPlatformHooks.arrayPortReleased(port);
    ZarvoFreeLock(&port->portLock);
    ZarvoPlatformFree(port);
}

// Gives the target path's port the display name in key and moves the target to the source's
// storage system. The target must have a port; the source may lack one.
void MpxMovePathToPort(const MpxPortKey *key, MpxDevice *source, MpxDevice *target)
{
    // 1: source and its port agree on the named storage system.
    MpxPort *sourcePort = source->port;
    if (sourcePort != nullptr) {
        // Whichever side has a real storage system fills in the other; if both or neither have
        // one, nothing changes.
        if ((sourcePort->stsys == nullptr || MpxIsPlaceholder(sourcePort->stsys)) &&
            source->stsys != nullptr && !MpxIsPlaceholder(source->stsys))
            sourcePort->stsys = source->stsys;
        else if (sourcePort->stsys != nullptr && !MpxIsPlaceholder(sourcePort->stsys) &&
                 (source->stsys == nullptr || MpxIsPlaceholder(source->stsys)))
            source->stsys = sourcePort->stsys;
    }
    // 2-3: the target's port takes the name; placeholders are left.
    MpxPort *targetPort = target->port;
    memcpy(targetPort->key.displayName, key->displayName, sizeof key->displayName);
    targetPort->key.displayWord = key->displayWord;
    if (targetPort->stsys != nullptr && MpxIsPlaceholder(targetPort->stsys) &&
        targetPort->stsys == target->stsys) {
        // The list head lives in the storage system, so the path is unlinked before its reference
        // is given up. Clearing the field keeps step 5 from releasing it a second time.
        ZarvoDequeueLe(&target->stsys->paths, &target->stsysLink);
        MpxStsysRelease(target);
        target->stsys = nullptr;
    } else if (target->stsys != nullptr && target->stsys != targetPort->stsys) {
        MpxReleasePlaceholderStsys(target);
    }
    // 4.
    if (target->lam != nullptr && target->lam->rewritePathIdent != nullptr)
        target->lam->rewritePathIdent(target->inquiry[0], key->displayName);
    // 5: the target joins the source's storage system.
    MpxStsys *stsys = source->stsys;
    targetPort->stsys = stsys;
    // A target already in this storage system is skipped, so it is neither queued nor counted
    // twice. If the source has none, the target keeps its own.
    if (stsys != nullptr && target->stsys != stsys) {
        if (target->stsys != nullptr) {
            ZarvoDequeueLe(&target->stsys->paths, &target->stsysLink);
            MpxStsysRelease(target);
        }
        target->stsys = stsys;
        ZarvoEnqueue(&stsys->paths, &target->stsysLink);
        stsys->refCount++;
    }
}

void MpxMergePortIdentity(const MpxPortKey *key, MpxBusPort *bus, MpxDevice *path)
{
    // 1.
    MpxStsys *portStsys = bus->port != nullptr ? bus->port->stsys : nullptr;
    // Two storage systems seen through one port have their federations merged before any path is
    // moved.
    if (portStsys != nullptr && path->stsys != nullptr && portStsys->federation != path->stsys->federation)
        MpxFederationMerge(portStsys->federation, path->stsys->federation);
    bool named = MpxPortIsNamed(key);
    // 2: an unnamed port borrows the identity of a named path of the same port.
    if (!named) {
        // The first named match ends the search; here the other path is the source and this path
        // the target.
        for (MpxDevice *other = mpxGlobals.paths; other != nullptr; other = other->nextGlobal) {
            if (other == path || other->port == nullptr || !MpxPortIsNamed(&other->port->key) ||
                !MpxPortKeyEqual(&other->port->key, key, path))
                continue;
            MpxMovePathToPort(&other->port->key, other, path);
            if (bus->port != nullptr)
                bus->port->stsys = other->stsys;
            named = true;
            break;
        }
        if (!named)
            return;
    }
    // The key itself is tested again because it may point into this path's port, which the move
    // above has just renamed. A separate unnamed copy has no name to lend and ends here.
    if (!MpxPortIsNamed(key))
        return;
    // 3: a named port lends its identity to the paths that lack one.
    for (MpxDevice *other = mpxGlobals.paths; other != nullptr; other = other->nextGlobal) {
        // MpxMovePathToPort writes into the target's port, so paths without one are passed over.
        if (other == path || other->port == nullptr)
            continue;
        bool lacks =
            other->stsys == nullptr || MpxIsPlaceholder(other->stsys) || !MpxPortIsNamed(&other->port->key);
        // The roles are reversed from step 2: this path is now the source, and every lacking path
        // of the same port is a target.
        if (lacks && MpxPortKeyEqual(&other->port->key, key, path))
            MpxMovePathToPort(key, path, other);
    }
}
