// The device-id information command: selects a state by user device number,
// identity or index, and reports its column, mappings, registration and
// groups.
#include "devid.h"

#include <cstring>

#include "platform_hooks.h"

// The state at an index with one reference more: OXS_STATUS_INVALID_ARGUMENT
// when there are no states or the index lies beyond the last one,
// OXS_STATUS_NOT_FOUND when no state has it.
static OxsStatus OpenByIndex(int32_t index, OxsDeviceIdState **out)
{
    ZarvoGetSema(&zarvoDevTreeSema);
    OxsStatus status = 0;
    if (!oxsDeviceIdList) {
        status = OXS_STATUS_INVALID_ARGUMENT;
    } else {
        int32_t last = CONTAINING_RECORD(oxsDeviceIdList->prev, OxsDeviceIdState, links)->index;
        if (index > last) {
            status = OXS_STATUS_INVALID_ARGUMENT;
        } else {
            ZarvoPlatformLock(&zarvoDevTreeLock);
            OxsDeviceIdState *state = OxsDeviceIdAtIndex(index);
            ZarvoPlatformUnlock(&zarvoDevTreeLock);
            if (!state)
                status = OXS_STATUS_NOT_FOUND;
            else
                *out = state;
        }
    }
    ZarvoPutSema(&zarvoDevTreeSema);
    if (status == 0) {
        // Opened by its identity: the same state, now referenced.
        *out = OxsDeviceIdFind(&(*out)->deviceId);
        if (!*out)
            status = OXS_STATUS_NOT_FOUND;
    }
    return status;
}

// The state mapped at top of the user device with one reference more, and
// its semaphore held; *out stays null when nothing is mapped there.
static OxsStatus OpenByUserDev(uint32_t userDev, OxsDeviceIdState **out)
{
    if (zarvoPlatformHooks.userDevOpen && zarvoPlatformHooks.userDevOpen(userDev) != 0)
        return OXS_STATUS_NOT_FOUND;
    ZarvoWinZarvoDev *winDev = ZarvoUserDevToZarvoDev(userDev);
    ZarvoDevState *ds = winDev ? ZarvoDevStateOpen(winDev) : nullptr;
    OxsStatus status = ds ? 0 : OXS_STATUS_NOT_FOUND;
    while (ds) {
        ZarvoGetSema(&ds->sema);
        OxsDeviceIdState *state = ds->topIdState;
        if (state)
            OxsDeviceIdReference(state);
        ZarvoPutSema(&ds->sema);
        if (!state)
            break;
        ZarvoGetSema(&state->sema);
        if (state->mappedTop == ds) {
            *out = state;
            break;
        }
        // The mapping changed meanwhile: look again.
        ZarvoPutSema(&state->sema);
        OxsDeviceIdClose(state);
    }
    ZarvoDevStateClose(ds);
    if (zarvoPlatformHooks.userDevOpen && zarvoPlatformHooks.userDevClose)
        zarvoPlatformHooks.userDevClose(userDev);
    return status;
}

static void Fill(OxsDeviceIdInfo *info, OxsDeviceIdState *state)
{
    memset(&info->hasStack, 0, sizeof *info - offsetof(OxsDeviceIdInfo, hasStack));
    info->userDev = ZARVO_USER_DEV_NONE;
    if (!state) {
        info->index = -1;
        memset(&info->deviceId, 0, sizeof info->deviceId);
        return;
    }
    info->index = state->index;
    memcpy(&info->deviceId, &state->deviceId, sizeof info->deviceId);
    ZarvoPlatformLock(&state->lock);
    if (state->mappedTop)
        info->userDev = state->mappedTop->userDev;
    if (state->top) {
        info->hasStack = 1;
        if (ZarvoDevIsExportedToPlatform(state->top))
            info->stackExported = 1;
        else
            info->stackNotExported = 1;
    }
    info->registered = state->registrations > 0;
    info->disabled = state->disabled;
    info->importedGroup = (uint64_t)(uintptr_t)state->importedGroup;
    info->exportedGroup = (uint64_t)(uintptr_t)state->exportedGroup;
    ZarvoPlatformUnlock(&state->lock);
    info->inUse = zarvoPlatformHooks.pathInUse ? (zarvoPlatformHooks.pathInUse(state) != 0) : 0;
}

OxsStatus OxsDeviceIdInfoGet(OxsDeviceIdInfo *info, uint32_t size)
{
    if (size != sizeof(OxsDeviceIdInfo))
        return OXS_STATUS_BAD_SIZE;
    OxsDeviceIdState *state = nullptr;
    OxsStatus status;
    bool locked = false;
    if (info->userDev == ZARVO_USER_DEV_NONE) {
        if (info->deviceId.owner[0] != '\0') {
            // Only a state in use is reported: asking about an identity must
            // not create one.
            state = OxsDeviceIdFind(&info->deviceId);
            status = state ? 0 : OXS_STATUS_NOT_FOUND;
        } else {
            status = OpenByIndex(info->index, &state);
        }
        if (status != 0)
            return status;
    } else {
        status = OpenByUserDev(info->userDev, &state);
        if (status != 0)
            return status;
        locked = state != nullptr;
    }
    if (state && !locked)
        ZarvoGetSema(&state->sema);
    Fill(info, state);
    if (state) {
        ZarvoPutSema(&state->sema);
        OxsDeviceIdClose(state);
    }
    return 0;
}
