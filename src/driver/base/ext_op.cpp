// Per-device extension operations: commands 160 to 162 and the ends of their
// suspensions by requester, destruction and shutdown.
#include "ext_op.h"

#include <cstring>

#include "devid.h"
#include "extension.h"
#include "platform_hooks.h"
#include "requester.h"
#include "suspend.h"
#include "zarvo_log.h"

char oxsExtOpOrphaned;

// Ends the suspension of dev, which the caller has marked busy: resumes the
// device and clears the running mark, the requester and the busy mark,
// waking who waits for them. 0, or OXS_STATUS_WAITED when it had already
// ended by its time.
static OxsStatus EndTaken(ZarvoDev *dev)
{
    OxsStatus status = OxsResumeDeviceWithHandle(&dev->extOp);
    OxsDeviceIdState *id = dev->idState;
    ZarvoPlatformLock(&id->lock);
    dev->extOpRunning = 0;
    dev->extOpRequester = nullptr;
    dev->extOp.busy = 0;
    ZarvoWakeCounted(id);
    ZarvoPlatformUnlock(&id->lock);
    return status;
}

OxsStatus OxsExtOpStart(OxsDeviceIdState *state, const char *extension, uint32_t milliseconds)
{
    void *requester = OxsCurrentRequester();
    OxsStatus status;
    ZarvoGetSema(&state->sema);
    ZarvoDev *dev = OxsFindDeviceInColumn(state, extension);
    if (!dev) {
        status = OXS_STATUS_NOT_FOUND;
    } else {
        ZarvoPlatformLock(&state->lock);
        int32_t running = dev->extOpRunning;
        ZarvoPlatformUnlock(&state->lock);
        if (running) {
            status = OXS_STATUS_BUSY;
        } else {
            // The semaphore keeps the column, and so the device, as it is;
            // nothing else starts a suspension on it meanwhile.
            memset(&dev->extOp, 0, sizeof dev->extOp);
            status = OxsSuspendDeviceWithHandle(&dev->extOp, dev, milliseconds);
            if (status == OXS_STATUS_SUCCESS) {
                ZarvoPlatformLock(&state->lock);
                dev->extOpRunning = 1;
                dev->extOpRequester = requester;
                ZarvoPlatformUnlock(&state->lock);
                if (zarvoPlatformHooks.suspensionHeld)
                    zarvoPlatformHooks.suspensionHeld();
            }
        }
    }
    ZarvoPutSema(&state->sema);
    return status;
}

int32_t OxsExtOpHoldsColumn(OxsDeviceIdState *state)
{
    int32_t held = 0;
    ZarvoPlatformLock(&state->lock);
    for (ZarvoDev *dev = state->top; dev && !held; dev = dev->lower)
        held = dev->extOpRunning != 0;
    ZarvoPlatformUnlock(&state->lock);
    return held;
}

// Commands 161 and 162: the device of a running suspension, marked busy.
// The column is read under the spin lock, which also guards its links; the
// running mark keeps the device in it until the busy mark is cleared.
static OxsStatus Enter(OxsDeviceIdState *state, const char *extension, ZarvoDev **out)
{
    OxsStatus status = OXS_STATUS_SUCCESS;
    ZarvoPlatformLock(&state->lock);
    ZarvoDev *dev = OxsFindDeviceInColumnLocked(state, extension);
    if (!dev)
        status = OXS_STATUS_NOT_FOUND;
    else if (!dev->extOpRunning)
        status = OXS_STATUS_WRONG_STATE;
    else if (dev->extOp.busy)
        status = OXS_STATUS_IN_PROGRESS;
    else
        dev->extOp.busy = 1;
    ZarvoPlatformUnlock(&state->lock);
    *out = dev;
    return status;
}

// Clears the busy mark of Enter after a 161; a suspension whose requester
// went away meanwhile is ended here, by its last holder.
static void LeaveControl(ZarvoDev *dev)
{
    OxsDeviceIdState *id = dev->idState;
    ZarvoPlatformLock(&id->lock);
    bool orphaned = dev->extOpRequester == OXS_EXT_OP_ORPHANED;
    if (!orphaned) {
        dev->extOp.busy = 0;
        ZarvoWakeCounted(id);
    }
    ZarvoPlatformUnlock(&id->lock);
    if (orphaned)
        EndTaken(dev);
}

OxsStatus OxsExtOpControl(OxsDeviceIdState *state, const char *extension, uint32_t wait,
                          uint32_t milliseconds)
{
    ZarvoDev *dev = nullptr;
    OxsStatus status = Enter(state, extension, &dev);
    if (status == OXS_STATUS_SUCCESS) {
        status = OxsSuspendDeviceStatus(&dev->extOp, wait, milliseconds);
        LeaveControl(dev);
    }
    return status;
}

OxsStatus OxsExtOpStop(OxsDeviceIdState *state, const char *extension)
{
    ZarvoDev *dev = nullptr;
    OxsStatus status = Enter(state, extension, &dev);
    if (status == OXS_STATUS_SUCCESS)
        status = EndTaken(dev);
    return status;
}

void OxsExtOpEndForDestroy(ZarvoDev *dev)
{
    OxsDeviceIdState *id = dev->idState;
    ZarvoPlatformLock(&id->lock);
    // A busy holder is a 161 (whose wait ends when the device drains, at its
    // limit, when its caller goes or when the suspension ends) or an end
    // already under way.
    while (dev->extOpRunning && dev->extOp.busy)
        ZarvoSleepCounted(id);
    bool take = dev->extOpRunning != 0;
    if (take)
        dev->extOp.busy = 1;
    ZarvoPlatformUnlock(&id->lock);
    if (take)
        EndTaken(dev);
}

// One running suspension that `matches` (a requester, or any when null) and
// is not busy, taken for the caller; a busy one is handed to its holder.
// Under the device-tree semaphore, so that no device leaves meanwhile.
static ZarvoDev *TakeOne(void *requester)
{
    ZarvoDev *taken = nullptr;
    ZarvoGetSema(&zarvoDevTreeSema);
    ZarvoLe *head = zarvoAllDevices;
    for (ZarvoLe *le = head; le && !taken;) {
        ZarvoDev *dev = CONTAINING_RECORD(le, ZarvoDev, allLinks);
        OxsDeviceIdState *id = dev->idState;
        ZarvoPlatformLock(&id->lock);
        if (dev->extOpRunning && (!requester || dev->extOpRequester == requester) &&
            dev->extOpRequester != OXS_EXT_OP_ORPHANED) {
            if (dev->extOp.busy) {
                dev->extOpRequester = OXS_EXT_OP_ORPHANED;
            } else {
                dev->extOp.busy = 1;
                taken = dev;
            }
        }
        ZarvoPlatformUnlock(&id->lock);
        le = le->next;
        if (le == head)
            break;
    }
    ZarvoPutSema(&zarvoDevTreeSema);
    return taken;
}

void OxsEndExtOpsOf(void *requester)
{
    if (!requester)
        return;
    while (ZarvoDev *dev = TakeOne(requester))
        EndTaken(dev);
}

void OxsEndAllExtOps(void)
{
    while (ZarvoDev *dev = TakeOne(nullptr)) {
        OxsDeviceIdState *id = dev->idState;
        ZarvoLogMessage(ZX_LOG_WARNING,
                        "Shutdown: id %d device %.16s was still suspended by command 160; resumed.",
                        (int)id->index, dev->descriptor ? dev->descriptor->name : "oxav");
        EndTaken(dev);
    }
}
