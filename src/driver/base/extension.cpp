// The extension registry, the core's first-time initialisation and its
// shutdown check.
#include "extension.h"

#include <cstring>

#include "event_queue.h"
#include "kmd_records.h"
#include "pirp.h"
#include "platform_hooks.h"
#include "zarvo_dev.h"
#include "zarvo_log.h"

ZxBaseDriverRecord ZxBaseDriver;
ZarvoLe *zarvoExtensionLevels[ZARVO_EXTENSION_LEVELS];
uint32_t zarvoLevelSizes[ZARVO_EXTENSION_LEVELS];
uint32_t zarvoPirpSize = sizeof(Pirp);
int32_t zarvoInitStarted;
ZarvoSema zarvoSema;
int32_t (*zarvoBaseShutdownHook)(void);

// A private size above this is refused: eleven levels of it still fit the
// 32-bit pirp size.
#define ZARVO_MAX_PRIVATE_SIZE (16 * 1024 * 1024)

static int32_t primInitialised;
static int32_t treeInitialised;
static int32_t extensionsInitialised;
static int32_t finished;

int32_t ZarvoPrimInit(void)
{
    if (primInitialised)
        return 0;
    if (zarvoPlatformHooks.preInit) {
        int32_t abort = zarvoPlatformHooks.preInit();
        if (abort)
            return abort;
    }
    ZarvoLogInit(zarvoPlatformHooks.baseEventTable);
    ZarvoInitializeLock(&zarvoLock, "ZarvoLock", ZARVO_LOCK_CLASS_GLOBAL);
    ZarvoInitializeSema(&zarvoSema, "ZarvoSema", 1);
    ZarvoInitializeCondVar(&zarvoWaitChannel);
    ZxEventQueueInit();
    primInitialised = 1;
    return 0;
}

int32_t ZarvoInit(void)
{
    if (treeInitialised)
        return 0;
    // A core whose primitives could not be initialised is not usable; say so
    // rather than report success.
    int32_t result = ZarvoPrimInit();
    if (result)
        return result;
    ZarvoInitializeLock(&zarvoDevTreeLock, "ZarvoDevTreeLock", ZARVO_LOCK_CLASS_GLOBAL);
    ZarvoInitializeLock(&zarvoDeviceGroupLock, "ZarvoDeviceGroupLock", ZARVO_LOCK_CLASS_GLOBAL);
    ZarvoInitializeSema(&zarvoDevTreeSema, "ZarvoDevTreeSema", 1);
    treeInitialised = 1;
    return 0;
}

// A terminated copy of a fixed-size name field.
static void CopyName(char *out, const char *name, size_t length)
{
    memcpy(out, name, length);
    out[length] = '\0';
}

int32_t ZarvoRegisterExtension(ExtensionDescriptor *descriptor)
{
    if (ZarvoInit() != 0)
        return 1;
    ZarvoLogMessage(ZX_LOG_DEBUG, "ZarvoRegisterExtension pDescriptor %x.", (unsigned)(uintptr_t)descriptor);
    if (!descriptor)
        return 1;

    ZarvoPlatformLock(&zarvoLock);
    // A negative or huge private size would make the frames' private areas
    // reach outside the pirp.
    bool acceptable = descriptor->version == 0 && descriptor->level >= 0 &&
                      descriptor->level <= ZARVO_EXTENSION_MAX_LEVEL && descriptor->privateSize >= 0 &&
                      descriptor->privateSize <= ZARVO_MAX_PRIVATE_SIZE;
    if (!acceptable || ZxBaseDriver.shuttingDown || zarvoInitStarted) {
        int32_t tooLate = zarvoInitStarted;
        ZarvoPlatformUnlock(&zarvoLock);
        if (tooLate) {
            char name[ZARVO_EXTENSION_NAME_LEN + 1];
            CopyName(name, descriptor->name, ZARVO_EXTENSION_NAME_LEN);
            ZarvoLogMessage(ZX_LOG_WARNING, "Attempt to register extension %s after initialization started.",
                            name);
        }
        return 1;
    }
    ZxBaseDriver.registering++;
    ZarvoPlatformUnlock(&zarvoLock);

    auto *reg = static_cast<ExtensionRegistration *>(ZarvoPlatformMalloc(
        sizeof(ExtensionRegistration), ZARVO_MALLOC_WAIT | ZARVO_MALLOC_ZERO, ZARVO_TAG_A));
    reg->descriptor = descriptor;
    descriptor->registration = reg;

    uint32_t levelSize = ((uint32_t)descriptor->privateSize + (ZARVO_LEVEL_SIZE_ALIGN - 1)) &
                         ~(uint32_t)(ZARVO_LEVEL_SIZE_ALIGN - 1);
    ZarvoPlatformLock(&zarvoLock);
    ZarvoEnqueue(&zarvoExtensionLevels[descriptor->level], &reg->links);
    if (levelSize > zarvoLevelSizes[descriptor->level]) {
        zarvoPirpSize += levelSize - zarvoLevelSizes[descriptor->level];
        zarvoLevelSizes[descriptor->level] = levelSize;
    }
    ZxBaseDriver.registering--;
    ZarvoPlatformUnlock(&zarvoLock);
    ZarvoWakeup(&zarvoWaitChannel);
    return 0;
}

void ZarvoInitExtensions(void)
{
    if (ZarvoInit() != 0)
        return;
    ZarvoPlatformLock(&zarvoLock);
    zarvoInitStarted = 1;
    if (extensionsInitialised) {
        ZarvoPlatformUnlock(&zarvoLock);
        return;
    }
    for (int32_t level = 0; level <= ZARVO_EXTENSION_MAX_LEVEL; level++) {
        // The walk restarts from the head after every init call, since the
        // list may have changed while the lock was given up. initTried keeps
        // an extension whose init failed from being tried again and again.
    restart:
        ZarvoLe *head = zarvoExtensionLevels[level];
        for (ZarvoLe *le = head; le;) {
            auto *reg = CONTAINING_RECORD(le, ExtensionRegistration, links);
            if (!reg->unregistering && !reg->initOk && !reg->initTried) {
                if (reg->descriptor->init) {
                    reg->initTried = 1;
                    reg->initBusy++;
                    ZxBaseDriver.commandCalls++;
                    ZarvoPlatformUnlock(&zarvoLock);
                    int32_t result = reg->descriptor->init();
                    ZarvoPlatformLock(&zarvoLock);
                    reg->initOk = result == 0;
                    reg->initBusy--;
                    ZxBaseDriver.commandCalls--;
                    ZarvoWakeup(&zarvoWaitChannel);
                    goto restart;
                }
                reg->initOk = 1;
            }
            le = le->next;
            if (le == head)
                break;
        }
    }
    extensionsInitialised = 1;
    ZarvoPlatformUnlock(&zarvoLock);
}

// The owner name of a device identity, terminated.
static void OwnerName(char *out, const OxsDeviceIdState *idState)
{
    CopyName(out, idState->deviceId.owner, OXS_DEVID_OWNER_LEN);
}

static void ReportLeftoverGroups(void)
{
    ZarvoPlatformLock(&zarvoDeviceGroupLock);
    ZarvoLe *first = pLeOxsDeviceGroupList;
    char owner[OXS_DEVID_OWNER_LEN + 1] = "";
    bool exported = false;
    if (first) {
        auto *group = CONTAINING_RECORD(first, OxsDeviceGroup, links);
        if (group->exportedMembers) {
            exported = true;
            OwnerName(owner, OxsExportedMember(group->exportedMembers));
        } else if (group->importedMembers) {
            OwnerName(owner, OxsImportedMember(group->importedMembers));
        }
    }
    ZarvoPlatformUnlock(&zarvoDeviceGroupLock);
    if (!first)
        return;
    if (exported)
        ZarvoLogMessage(ZX_LOG_WARNING, "ZarvoFini: pLeOxsDeviceGroupList is not NULL; head exported ext %s.",
                        owner);
    else
        ZarvoLogMessage(ZX_LOG_WARNING,
                        "ZarvoFini: pLeOxsDeviceGroupList is not NULL; head imported head ext %s.", owner);
}

int32_t ZarvoIsFinalised(void)
{
    return finished;
}

int32_t ZarvoFini(void)
{
    if (finished)
        return 0;
    ZarvoLogMessage(ZX_LOG_DEBUG, "ZarvoFini.");
    if (zarvoBaseShutdownHook && zarvoBaseShutdownHook() != 0)
        return 1;

    ZarvoPlatformLock(&zarvoLock);
    while (ZxBaseDriver.registering > 0)
        ZarvoSleep(&zarvoWaitChannel, &zarvoLock);
    ZarvoPlatformUnlock(&zarvoLock);

    if (ZxBaseDriver.platformShutdown && ZxBaseDriver.platformShutdown() != 0)
        return 1;

    if (pZarvoDevTreeRoot)
        ZarvoLogMessage(ZX_LOG_DEBUG, "ZarvoFini: pZarvoDevTreeRoot is not NULL.");
    ReportLeftoverGroups();

    // Let a last holder of the device-tree semaphore finish.
    ZarvoGetSema(&zarvoDevTreeSema);
    ZarvoPutSema(&zarvoDevTreeSema);

    ZarvoFreeLock(&zarvoLock);
    ZarvoFreeLock(&zarvoDevTreeLock);
    ZarvoFreeLock(&zarvoDeviceGroupLock);
    ZarvoFreeSema(&zarvoSema);
    ZarvoFreeSema(&zarvoDevTreeSema);
    ZxKmdFreeAll();
    ZxEventQueueFini();
    ZarvoLogFini();

    if (zarvoPlatformHooks.postFini && zarvoPlatformHooks.postFini() != 0)
        return 1;
    finished = 1;
    return 0;
}
