// Shutdown of the base library.
#include "shutdown.h"

#include "devid.h"
#include "extension.h"
#include "iocmd.h"
#include "platform_hooks.h"
#include "zarvo_dev.h"
#include "zarvo_log.h"

namespace
{

// The identities of every device-id state, in index order (a new block,
// freed with ZarvoPlatformFree; null when there are none).
OxsDevIdUnion *CollectIds(int32_t *count)
{
    OxsDeviceIdCollection counter = {nullptr, 0, 0};
    OxsForEachDeviceId(
        [](OxsDeviceIdState *, void *context) { static_cast<OxsDeviceIdCollection *>(context)->count++; },
        &counter);
    *count = 0;
    if (counter.count == 0)
        return nullptr;
    auto *ids = static_cast<OxsDevIdUnion *>(
        ZarvoPlatformMalloc(sizeof(OxsDevIdUnion) * (size_t)counter.count, ZARVO_MALLOC_WAIT, ZARVO_TAG_A));
    OxsDeviceIdCollection collection = {ids, counter.count, 0};
    OxsForEachDeviceId(
        [](OxsDeviceIdState *state, void *context) {
            OxsCollectDeviceId(state, static_cast<OxsDeviceIdCollection *>(context));
        },
        &collection);
    *count = collection.count;
    return ids;
}

bool IsNativeRecord(ZarvoWinZarvoDev *record)
{
    OxsDevIdUnion ignored;
    return record != nullptr && zarvoPlatformHooks.nativeIdentity &&
           zarvoPlatformHooks.nativeIdentity(record, &ignored) == 0;
}

// Whether an id keeps the base from shutting down; the state's semaphore is
// held.
bool RefusesShutdown(OxsDeviceIdState *state)
{
    if (!zarvoPlatformHooks.pathInUse || zarvoPlatformHooks.pathInUse(state) == 0)
        return false;
    if (!zarvoPlatformHooks.nativeRecordOfIdentity ||
        zarvoPlatformHooks.nativeRecordOfIdentity(&state->deviceId) == nullptr)
        return true;
    ZarvoDevState *top = state->mappedTop;
    return top == nullptr || !IsNativeRecord(top->winDev);
}

// Step one: refuse while an id is in use; the shutdown count stays raised
// on success.
bool PassesInUseCheck(void)
{
    ZarvoPlatformLock(&zarvoLock);
    ZxBaseDriver.shutdownCallers++;
    ZarvoPlatformUnlock(&zarvoLock);

    int32_t count = 0;
    OxsDevIdUnion *ids = CollectIds(&count);
    bool refused = false;
    for (int32_t i = 0; i < count && !refused; i++) {
        OxsDeviceIdState *state = OxsDeviceIdFind(&ids[i]);
        if (state == nullptr)
            continue;
        ZarvoGetSema(&state->sema);
        refused = RefusesShutdown(state);
        ZarvoPutSema(&state->sema);
        OxsDeviceIdClose(state);
    }
    if (ids != nullptr)
        ZarvoPlatformFree(ids);
    if (refused) {
        ZarvoPlatformLock(&zarvoLock);
        ZxBaseDriver.shutdownCallers--;
        ZarvoPlatformUnlock(&zarvoLock);
    }
    return !refused;
}

void UnconfigureAll(void)
{
    int32_t count = 0;
    OxsDevIdUnion *ids = CollectIds(&count);
    for (int32_t i = 0; i < count; i++) {
        if (ids[i].owner[0] == 0)
            continue;
        OxsDeviceIdState *state = OxsDeviceIdFind(&ids[i]);
        if (state == nullptr)
            continue;
        OxsUnconfigDeviceId(state);
        // Each hold goes: the mappings (also those a swap left apart) and a
        // disable, which keeps its state open until it is cleared.
        OxsUnmapDeviceIdEverywhere(state);
        OxsSetDeviceIdDisabled(state, 0);
        OxsDeviceIdClose(state);
    }
    if (ids != nullptr)
        ZarvoPlatformFree(ids);
}

} // namespace

int32_t ZxShutdown(void)
{
    if (ZarvoIsFinalised()) {
        ZarvoLogMessage(ZX_LOG_DEBUG, "ZxShutdown success.");
        return 0;
    }
    ZarvoLogMessage(ZX_LOG_DEBUG, "ZxShutdown.");

    ZarvoPlatformLock(&zarvoLock);
    bool already = ZxBaseDriver.shuttingDown != 0;
    ZarvoPlatformUnlock(&zarvoLock);
    if (!already) {
        if (!PassesInUseCheck())
            return -1;
        ZarvoPlatformLock(&zarvoLock);
        ZxBaseDriver.shuttingDown = 1;
        ZarvoPlatformUnlock(&zarvoLock);
    }

    // Held I/O would keep the unconfiguration below waiting, and a held
    // suspension keeps its device state: nothing outlives the shutdown.
    OxsEndCommandSuspensions();
    UnconfigureAll();

    ZarvoPlatformLock(&zarvoLock);
    if (ZxBaseDriver.extensionOps > 0) {
        ZarvoPlatformUnlock(&zarvoLock);
        ZarvoLogMessage(ZX_LOG_DEBUG, "ZxShutdown failure 2.");
        return -1;
    }
    while (ZxBaseDriver.commandCalls != 0) {
        // Logged without the spin lock; the count is tested again under it
        // before sleeping, so no wake-up is lost.
        int32_t pending = ZxBaseDriver.commandCalls;
        ZarvoPlatformUnlock(&zarvoLock);
        ZarvoLogMessage(ZX_LOG_INFO, "bd_nExtOpsPending %d.", pending);
        ZarvoPlatformLock(&zarvoLock);
        if (ZxBaseDriver.commandCalls != 0)
            ZarvoSleep(&zarvoWaitChannel, &zarvoLock);
    }
    for (int32_t level = ZARVO_EXTENSION_MAX_LEVEL; level >= 0; level--) {
        while (zarvoExtensionLevels[level] != nullptr) {
            ExtensionRegistration *first =
                CONTAINING_RECORD(zarvoExtensionLevels[level], ExtensionRegistration, links);
            ZxUnregisterExtension(first);
            if (zarvoExtensionLevels[level] == &first->links) {
                ZarvoPlatformUnlock(&zarvoLock);
                ZarvoLogMessage(ZX_LOG_DEBUG, "ZxShutdown failure 3.");
                return -1;
            }
        }
    }
    ZarvoPlatformUnlock(&zarvoLock);
    ZarvoLogMessage(ZX_LOG_DEBUG, "ZxShutdown success.");
    return 0;
}
