// Base devices: creating and destroying them on a column, offering them to the
// extensions level by level, and exporting them to the platform.
#include "zarvo_dev.h"

#include "dispatch.h"
#include "ext_op.h"
#include "extension.h"
#include "nt/bugcheck.h"
#include "platform_hooks.h"
#include "suspend.h"
#include "zarvo_log.h"

ZarvoDev *ZarvoCreateDeviceX(OxsDeviceIdState *idState, ExtensionDescriptor *descriptor,
                             ZarvoDispatchEntry dispatch, int32_t privateSize)
{
    if (ZarvoLogMask & ZARVO_LOG_DEVICE)
        ZarvoLogMessage(ZX_LOG_DEBUG, "ZarvoCreateDevice.");
    auto *dev = static_cast<ZarvoDev *>(
        ZarvoPlatformMalloc(sizeof(ZarvoDev), ZARVO_MALLOC_WAIT | ZARVO_MALLOC_ZERO, ZARVO_TAG_A));
    dev->dispatch = dispatch;
    dev->privateSize = privateSize;
    dev->descriptor = descriptor;
    dev->idState = idState;

    ZarvoGetSema(&zarvoDevTreeSema);
    ZarvoEnqueue(&zarvoAllDevices, &dev->allLinks);
    ZarvoPutSema(&zarvoDevTreeSema);

    ZarvoPlatformLock(&idState->lock);
    dev->lower = idState->top;
    if (idState->top)
        idState->top->upper = dev;
    else
        idState->bottom = dev;
    idState->top = dev;
    dev->groupMember = idState->groupMemberDevice != nullptr;
    bool disableBottom = idState->bottom == dev && idState->disabled;
    ZarvoPlatformUnlock(&idState->lock);

    if (disableBottom)
        ZxDisableDevice(dev);
    return dev;
}

ZarvoDev *ZarvoCreateDevice(OxsDeviceIdState *idState, ExtensionDescriptor *descriptor)
{
    return ZarvoCreateDeviceX(idState, descriptor, descriptor ? descriptor->dispatch : nullptr,
                              descriptor ? descriptor->privateSize : 0);
}

void ZarvoDestroyDevice(ZarvoDev *dev)
{
    OxsDeviceIdState *idState = dev->idState;
    ZarvoPlatformLock(&idState->lock);
    if (idState->top != dev) {
        // Unlinking a device from the middle of a column would leave its
        // neighbours pointing at freed memory.
        ZarvoPlatformUnlock(&idState->lock);
        QvkBugCheck(DRIVER_VERIFIER_DETECTED_VIOLATION,
                    "ZarvoDestroyDevice: device is not the top of its column", (ULONG_PTR)dev,
                    (ULONG_PTR)idState->top, 0, 0);
    }
    ZarvoPlatformUnlock(&idState->lock);

    // A suspension by command 160 ends with its device rather than keep the
    // destruction (and the unconfigure that asks for it) waiting for a 162.
    OxsExtOpEndForDestroy(dev);

    ZarvoPlatformLock(&idState->lock);
    bool enableBottom = idState->bottom == dev && idState->disabled;
    ZarvoPlatformUnlock(&idState->lock);

    if (enableBottom)
        ZxEnableDevice(dev);

    ZarvoPlatformLock(&idState->lock);
    if (dev->lower)
        dev->lower->upper = nullptr;
    else
        idState->bottom = nullptr;
    idState->top = dev->lower;
    ZarvoPlatformUnlock(&idState->lock);

    ZarvoGetSema(&zarvoDevTreeSema);
    ZarvoDequeueLe(&zarvoAllDevices, &dev->allLinks);
    ZarvoPutSema(&zarvoDevTreeSema);
    ZarvoPlatformFree(dev);
}

// The top device of a group's first imported member, through which the
// exported members of the group send their I/O; null when it has none.
static ZarvoDev *GroupImportedTop(OxsDeviceGroup *group, OxsDeviceIdState **importedId)
{
    ZarvoDev *top = nullptr;
    ZarvoPlatformLock(&group->lock);
    if (group->importedMembers) {
        *importedId = OxsImportedMember(group->importedMembers);
        top = (*importedId)->top;
    }
    ZarvoPlatformUnlock(&group->lock);
    return top;
}

ZarvoDev *ZarvoExportDevice(ZarvoDev *dev)
{
    OxsDeviceIdState *idState = dev->idState;
    int32_t fromLevel = dev->descriptor ? dev->descriptor->level + 1 : 0;

    if (dev->groupMember) {
        OxsDeviceGroup *group = idState->exportedGroup;
        if (!group)
            return nullptr;
        OxsDeviceIdState *importedId = nullptr;
        ZarvoDev *groupTop = GroupImportedTop(group, &importedId);
        if (!groupTop || !ZarvoDevIsExportedToPlatform(groupTop))
            return nullptr;
        ZarvoPlatformLock(&group->lock);
        idState->alternateTop = groupTop;
        importedId->exportCount++;
        ZarvoPlatformUnlock(&group->lock);
    }

    dev->exported = 1;
    ZarvoOfferDevice(dev, fromLevel);
    return idState->top;
}

ZarvoDev *ZarvoOfferDevice(ZarvoDev *dev, int32_t fromLevel)
{
    if (fromLevel < 0)
        fromLevel = 0;
    // Group members are not offered: they go to the platform at once.
    for (int32_t level = fromLevel; !dev->groupMember && level <= ZARVO_EXTENSION_MAX_LEVEL; level++) {
        ZarvoPlatformLock(&zarvoLock);
        ZarvoLe *head = zarvoExtensionLevels[level];
        ZarvoLe *le = head;
        while (le && !ZxBaseDriver.shuttingDown) {
            auto *reg = CONTAINING_RECORD(le, ExtensionRegistration, links);
            ExtensionDescriptor *desc = reg->descriptor;
            if (reg->initOk && !reg->unregistering && desc->recognize) {
                // The held count keeps the registration, and so our place in
                // the list, while the lock is given up for the offer.
                reg->held++;
                ZxBaseDriver.extensionOps++;
                ZarvoPlatformUnlock(&zarvoLock);
                dev->inUse = 1;
                dev->claimer = reg;
                dev->unoffer = desc->unrecognize;
                ZarvoDev *claimed = desc->recognize(dev);
                if (claimed)
                    return claimed; // the counters stay raised while it holds the device
                dev->unoffer = nullptr;
                dev->claimer = nullptr;
                dev->inUse = 0;
                ZarvoPlatformLock(&zarvoLock);
                reg->held--;
                ZxBaseDriver.extensionOps--;
                head = zarvoExtensionLevels[level];
            }
            le = le->next;
            if (le == head)
                break;
        }
        ZarvoPlatformUnlock(&zarvoLock);
    }

    // Nobody claimed it: export it to the platform, with the entry user
    // device's top-level I/O held back meanwhile.
    dev->unoffer = ZxUnexportDevice;
    ZarvoDevState *entry = dev->idState->mappedTop;
    if (entry)
        OxsSuspendIoAtTop(entry);
    int32_t exported = zarvoPlatformHooks.exportDevice ? zarvoPlatformHooks.exportDevice(dev) : 0;
    if (entry)
        OxsResumeIoAtTop(entry);
    if (exported) {
        if (entry)
            ZarvoCreatePirpCache(entry);
        return dev;
    }
    dev->unoffer = nullptr;
    return dev;
}

ZarvoDev *ZxUnexportDevice(ZarvoDev *dev)
{
    ZarvoDevState *entry = dev->idState->mappedTop;
    if (entry)
        OxsSuspendIoAtTop(entry);
    ZarvoDev *stays = zarvoPlatformHooks.unexportDevice ? zarvoPlatformHooks.unexportDevice(dev) : nullptr;
    if (!stays) {
        // Withdrawn while nothing is taken in at top: a request that the
        // resumption lets in finds the column's top no longer exported and
        // fails there, so that no request enters the device after the waits
        // of ZarvoUnexportDevice for its entry calls and routines.
        OxsDeviceIdState *id = dev->idState;
        ZarvoPlatformLock(&id->lock);
        dev->unoffer = nullptr;
        ZarvoPlatformUnlock(&id->lock);
    }
    if (entry)
        OxsResumeIoAtTop(entry);
    return stays;
}

ZarvoDev *ZarvoUnexportDevice(ZarvoDev *dev)
{
    OxsDeviceIdState *idState = dev->idState;
    if (idState->refuseUnexport)
        return idState->top;

    if (dev->unoffer) {
        bool platform = ZarvoDevIsExportedToPlatform(dev);
        ZarvoDev *refused = dev->unoffer(dev);
        if (refused) {
            ZarvoLogMessage(ZX_LOG_DEBUG, "UnofferDevice failed; pTopDevice %x.",
                            (unsigned)(uintptr_t)refused);
            return refused;
        }
        ZarvoPlatformLock(&idState->lock);
        while (ZarvoDevCount(dev, &ZarvoDevShare::completing) > 0)
            ZarvoSleepCounted(idState);
        ZarvoPlatformUnlock(&idState->lock);
        if (platform) {
            if (idState->mappedTop)
                ZarvoDestroyPirpCache(idState->mappedTop);
        } else {
            dev->inUse = 0;
            ZarvoPlatformLock(&zarvoLock);
            if (dev->claimer)
                dev->claimer->held--;
            ZxBaseDriver.extensionOps--;
            dev->claimer = nullptr;
            ZarvoPlatformUnlock(&zarvoLock);
        }
        dev->unoffer = nullptr;
    }

    ZarvoPlatformLock(&idState->lock);
    // inEntry is lowered without the lock (dispatch.cpp): count in as a
    // sleeper before looking again.
    while (ZarvoDevCount(dev, &ZarvoDevShare::inEntry) > 0) {
        __atomic_add_fetch(&idState->sleepers, 1, __ATOMIC_SEQ_CST);
        if (ZarvoDevCount(dev, &ZarvoDevShare::inEntry) > 0)
            ZarvoSleep(&idState->channel, &idState->lock);
        __atomic_sub_fetch(&idState->sleepers, 1, __ATOMIC_RELAXED);
    }
    ZarvoPlatformUnlock(&idState->lock);
    dev->exported = 0;

    if (dev->groupMember && idState->exportedGroup) {
        OxsDeviceGroup *group = idState->exportedGroup;
        ZarvoPlatformLock(&group->lock);
        if (idState->alternateTop) {
            idState->alternateTop->idState->exportCount--;
            idState->alternateTop = nullptr;
        }
        ZarvoPlatformUnlock(&group->lock);
    }
    return nullptr;
}

void ZxExtDeviceInUseUpdate(ZarvoDev *dev, int32_t value)
{
    dev->inUse = value;
}
