// Mapping of device-id states to user devices, at top (the user device whose
// I/O enters the identity's column) and at bottom (the user device the
// column's bottom sends to).
//
// A mapping holds one reference on the state and one on the user device. The
// links of both sides change under the state's lock, with the user device's
// I/O held back on the side that changes.
#include "devid.h"

#include "dispatch.h"
#include "ext_op.h"
#include "extension.h"
#include "platform_hooks.h"
#include "suspend.h"
#include "zarvo_log.h"
#include "zx_services.h"

static int TopExported(OxsDeviceIdState *state)
{
    ZarvoPlatformLock(&state->lock);
    int exported = state->top && ZarvoDevIsExportedToPlatform(state->top);
    ZarvoPlatformUnlock(&state->lock);
    return exported;
}

OxsStatus OxsMapAtTop(OxsDeviceIdState *state, ZarvoDevState *ds)
{
    if (state->mappedTop || ds->topIdState)
        return OXS_STATUS_BUSY;
    OxsSuspendIoAtTop(ds);
    if (zarvoPlatformHooks.mapAtTop) {
        OxsStatus status = zarvoPlatformHooks.mapAtTop(state, ds);
        if (status != 0) {
            OxsResumeIoAtTop(ds);
            return status;
        }
    }
    ZarvoDevStateReference(ds);
    OxsDeviceIdReference(state);
    ZarvoPlatformLock(&state->lock);
    state->mappedTop = ds;
    ds->topIdState = state;
    ZarvoPlatformUnlock(&state->lock);
    if (TopExported(state))
        ZarvoCreatePirpCache(ds);
    OxsResumeIoAtTop(ds);
    return 0;
}

OxsStatus OxsMapAtBottom(OxsDeviceIdState *state, ZarvoDevState *ds)
{
    if (state->mappedBottom || ds->bottomIdState)
        return OXS_STATUS_BUSY;
    OxsSuspendIoAtBottom(ds);
    if (zarvoPlatformHooks.mapAtBottom) {
        OxsStatus status = zarvoPlatformHooks.mapAtBottom(state, ds);
        if (status != 0) {
            OxsResumeIoAtBottom(ds);
            return status;
        }
    }
    ZxMapBottom(state, ds);
    OxsResumeIoAtBottom(ds);
    return 0;
}

OxsStatus OxsUnmapAtTop(OxsDeviceIdState *state, ZarvoDevState *ds)
{
    if (state->mappedTop != ds || !ds)
        return OXS_STATUS_NOT_FOUND;
    OxsSuspendIoAtTop(ds);
    if (zarvoPlatformHooks.unmapAtTop) {
        OxsStatus status = zarvoPlatformHooks.unmapAtTop(state, ds);
        if (status != 0) {
            OxsResumeIoAtTop(ds);
            return status;
        }
    }
    if (TopExported(state))
        ZarvoDestroyPirpCache(ds);
    ZarvoPlatformLock(&state->lock);
    state->mappedTop = nullptr;
    ds->topIdState = nullptr;
    ZarvoPlatformUnlock(&state->lock);
    OxsResumeIoAtTop(ds);
    // The caller holds both, so neither goes here.
    ZarvoDevStateClose(ds);
    OxsDeviceIdClose(state);
    return 0;
}

OxsStatus OxsUnmapAtBottom(OxsDeviceIdState *state, ZarvoDevState *ds)
{
    if (state->mappedBottom != ds || !ds)
        return OXS_STATUS_NOT_FOUND;
    OxsSuspendIoAtBottom(ds);
    if (zarvoPlatformHooks.unmapAtBottom) {
        OxsStatus status = zarvoPlatformHooks.unmapAtBottom(state, ds);
        if (status != 0) {
            OxsResumeIoAtBottom(ds);
            return status;
        }
    }
    ZarvoPlatformLock(&state->lock);
    state->mappedBottom = nullptr;
    ds->bottomIdState = nullptr;
    ZarvoPlatformUnlock(&state->lock);
    OxsResumeIoAtBottom(ds);
    ZarvoDevStateClose(ds);
    OxsDeviceIdClose(state);
    return 0;
}

// For an identity an extension owns, shutdown must wait for the mapping:
// count it as a registration in progress. 0, or busy when shutting down.
static OxsStatus EnterExtensionMapping(OxsDeviceIdState *state)
{
    if (OxsDeviceIdIsPlatformOwned(&state->deviceId))
        return 0;
    OxsStatus status = 0;
    ZarvoPlatformLock(&zarvoLock);
    if (ZxBaseDriver.shuttingDown)
        status = OXS_STATUS_BUSY;
    else
        ZxBaseDriver.registering++;
    ZarvoPlatformUnlock(&zarvoLock);
    return status;
}

static void LeaveExtensionMapping(OxsDeviceIdState *state)
{
    if (OxsDeviceIdIsPlatformOwned(&state->deviceId))
        return;
    ZarvoPlatformLock(&zarvoLock);
    ZxBaseDriver.registering--;
    ZarvoWakeup(&zarvoWaitChannel);
    ZarvoPlatformUnlock(&zarvoLock);
}

OxsStatus OxsMapDeviceIdState(OxsDeviceIdState *state, ZarvoDevState *ds)
{
    if (state->mappedTop || ds->topIdState)
        return OXS_STATUS_BUSY;
    OxsStatus status = EnterExtensionMapping(state);
    if (status != 0)
        return status;
    OxsSuspendIoAtTop(ds);
    status = OxsMapAtTop(state, ds);
    if (status == 0) {
        status = OxsMapAtBottom(state, ds);
        if (status != 0)
            OxsUnmapAtTop(state, ds);
    }
    OxsResumeIoAtTop(ds);
    LeaveExtensionMapping(state);
    return status;
}

OxsStatus OxsUnmapDeviceIdState(OxsDeviceIdState *state, ZarvoDevState *ds)
{
    if (!ds || state->mappedTop != ds || state->mappedBottom != ds)
        return OXS_STATUS_NOT_FOUND;
    OxsSuspendIoAtTop(ds);
    OxsStatus status = OxsUnmapAtTop(state, ds);
    if (status == 0) {
        status = OxsUnmapAtBottom(state, ds);
        if (status != 0)
            OxsMapAtTop(state, ds);
    }
    OxsResumeIoAtTop(ds);
    return status;
}

OxsStatus OxavMapDeviceId(OxsDeviceIdState *state, uint32_t userDev)
{
    // The platform's reference keeps the record while its device state is
    // opened; the number alone says nothing about how long the record lives.
    if (zarvoPlatformHooks.userDevOpen && zarvoPlatformHooks.userDevOpen(userDev) != 0)
        return OXS_STATUS_INVALID_ARGUMENT;
    OxsStatus status;
    ZarvoWinZarvoDev *winDev = ZarvoUserDevToZarvoDev(userDev);
    ZarvoDevState *ds = winDev ? ZarvoDevStateOpen(winDev) : nullptr;
    if (!winDev) {
        status = OXS_STATUS_INVALID_ARGUMENT;
    } else if (!ds) {
        ZarvoLogMessage(ZX_LOG_DEBUG, "ZarvoDevice open failed for user device %lu.", (unsigned long)userDev);
        status = OXS_STATUS_NOT_FOUND;
    } else {
        ZarvoGetSema(&state->sema);
        ZarvoGetSema(&ds->sema);
        status = OxsMapDeviceIdState(state, ds);
        ZarvoPutSema(&ds->sema);
        ZarvoPutSema(&state->sema);
        ZarvoDevStateClose(ds);
    }
    if (zarvoPlatformHooks.userDevOpen && zarvoPlatformHooks.userDevClose)
        zarvoPlatformHooks.userDevClose(userDev);
    return status;
}

OxsStatus OxavUnmapDeviceId(OxsDeviceIdState *state)
{
    ZarvoGetSema(&state->sema);
    ZarvoDevState *ds = state->mappedTop;
    if (!ds) {
        ZarvoPutSema(&state->sema);
        return OXS_STATUS_NOT_FOUND;
    }
    if (OxsExtOpHoldsColumn(state)) { // ext_op.h
        ZarvoPutSema(&state->sema);
        return OXS_STATUS_BUSY;
    }
    OxsDeviceIdReference(state);
    ZarvoDevStateReference(ds);
    ZarvoGetSema(&ds->sema);
    OxsStatus status = OxsUnmapDeviceIdState(state, ds);
    ZarvoPutSema(&ds->sema);
    ZarvoDevStateClose(ds);
    ZarvoPutSema(&state->sema);
    OxsDeviceIdClose(state);
    return status;
}

// Unmaps one side of the state from whatever user device it leads to; the
// state's semaphore is held.
static void UnmapSide(OxsDeviceIdState *state, ZarvoDevState *ds,
                      OxsStatus (*unmap)(OxsDeviceIdState *, ZarvoDevState *))
{
    if (!ds)
        return;
    ZarvoDevStateReference(ds);
    ZarvoGetSema(&ds->sema);
    unmap(state, ds);
    ZarvoPutSema(&ds->sema);
    ZarvoDevStateClose(ds);
}

void OxsUnmapDeviceIdEverywhere(OxsDeviceIdState *state)
{
    OxsDeviceIdReference(state);
    ZarvoGetSema(&state->sema);
    if (state->mappedTop && state->mappedTop == state->mappedBottom) {
        UnmapSide(state, state->mappedTop, OxsUnmapDeviceIdState);
    } else {
        // A swap leaves the two sides on different user devices, or only one
        // side mapped.
        UnmapSide(state, state->mappedTop, OxsUnmapAtTop);
        UnmapSide(state, state->mappedBottom, OxsUnmapAtBottom);
    }
    ZarvoPutSema(&state->sema);
    OxsDeviceIdClose(state);
}

OxsStatus OxavUnmapUserDev(ZarvoDevState *ds)
{
    ZarvoGetSema(&ds->sema);
    OxsDeviceIdState *state = ds->topIdState;
    if (!state) {
        ZarvoPutSema(&ds->sema);
        return OXS_STATUS_NOT_FOUND;
    }
    OxsDeviceIdReference(state);
    ZarvoDevStateReference(ds);
    // The state's semaphore comes before the user device's.
    ZarvoPutSema(&ds->sema);
    ZarvoGetSema(&state->sema);
    ZarvoGetSema(&ds->sema);
    OxsStatus status = OxsUnmapDeviceIdState(state, ds);
    ZarvoPutSema(&ds->sema);
    ZarvoPutSema(&state->sema);
    ZarvoDevStateClose(ds);
    OxsDeviceIdClose(state);
    return status;
}
