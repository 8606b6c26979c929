// Configuration of device-id states: building and removing the column of an
// identity through its owner (the platform for "oxav", else the extension of
// that name), with the retry loop, and the lookups configuration shares with
// command routing.
#include "devid.h"

#include <cstring>

#include "ext_op.h"
#include "extension.h"
#include "platform_hooks.h"
#include "suspend.h"
#include "zarvo_log.h"

// One system clock tick, in 100-nanosecond units.
#define OXS_CLOCK_TICK_100NS 156250

// Builds and removes the column of devices behind an identity by calling the platform's hooks or
// the owning extension's entries. The plain calls pass through a retry loop that takes the state's
// semaphore and runs the matching guts function; ZarvoConfigDevice makes a single attempt of its
// own. Building first takes a count on the owner, holds back I/O at the mapped user device, calls
// the creator, and then keeps or returns the count depending on whether a column exists. A built
// column holds one reference on the state, which removal gives back as its last step.
static void SnoozeOneTick(void)
{
    LARGE_INTEGER interval;
    // A negative interval is relative to now; 156250 units of 100 ns are 15.625 ms.
    interval.QuadPart = -(LONGLONG)OXS_CLOCK_TICK_100NS;
    KeDelayExecutionThread(KernelMode, FALSE, &interval);
}

static int NameEquals(const char *a, const char *b)
{
    return strncmp(a, b, ZARVO_EXTENSION_NAME_LEN) == 0;
}

// Levels are searched from 0 upwards, so of two extensions with the same name the one on the lower
// level is found. The caller holds zarvoLock while the lists are walked.
static ExtensionRegistration *LookupExact(const char *name)
{
    for (int level = 0; level <= ZARVO_EXTENSION_MAX_LEVEL; level++) {
        ZarvoLe *head = zarvoExtensionLevels[level];
        ZarvoLe *le = head;
        while (le) {
            auto *reg = CONTAINING_RECORD(le, ExtensionRegistration, links);
            if (NameEquals(reg->descriptor->name, name))
                return reg;
            le = le->next;
            if (le == head)
                break;
        }
    }
    return nullptr;
}

ExtensionRegistration *OxsLookupExtension(const char *name)
{
    if (!name)
        return nullptr;
    if (name[0] == 'M' && name[1] == 'p') {
        ExtensionRegistration *mpx = LookupExact("Mpx");
        if (mpx && mpx->initOk && !mpx->unregistering)
            return mpx;
    }
    // This can still return an extension that is unregistering or not initialised, "Mpx" itself
    // included, so callers must check those flags before using it.
    return LookupExact(name);
}

ZarvoDev *OxsFindDeviceInColumnLocked(OxsDeviceIdState *state, const char *name)
{
    ZarvoDev *dev = state->top;
    if (name && name[0] != '\0') {
        int platform = strncmp(name, "oxav", ZARVO_EXTENSION_NAME_LEN) == 0;
        for (; dev; dev = dev->lower) {
            // A device without a descriptor belongs to the platform. The descriptor is tested
            // before its name is read, because a column may contain both kinds.
            if (platform ? dev->descriptor == nullptr
                         : dev->descriptor && NameEquals(dev->descriptor->name, name))
                break;
        }
    }
    return dev;
}

// The lock covers just the walk. The returned device carries no hold, so the caller must keep the
// column in place by other means.
ZarvoDev *OxsFindDeviceInColumn(OxsDeviceIdState *state, const char *name)
{
    ZarvoPlatformLock(&state->lock);
    ZarvoDev *dev = OxsFindDeviceInColumnLocked(state, name);
    ZarvoPlatformUnlock(&state->lock);
    return dev;
}

int32_t OxsDeviceIdHasColumn(OxsDeviceIdState *state)
{
    ZarvoPlatformLock(&state->lock);
    int has = state->top != nullptr;
    ZarvoPlatformUnlock(&state->lock);
    return has;
}

// A column the platform built whose devices nobody holds any more.
static int IsStaleColumn(OxsDeviceIdState *state)
{
    ZarvoPlatformLock(&state->lock);
    // The bottom device decides who built the column; an extension's column is not stale even when
    // none of its devices is in use.
    int stale = state->top && state->bottom && !state->bottom->descriptor;
    for (ZarvoDev *dev = state->top; stale && dev; dev = dev->lower) {
        if (dev->inUse)
            stale = 0;
    }
    ZarvoPlatformUnlock(&state->lock);
    return stale;
}

OxsStatus OxsConfigDeviceIdGuts(OxsDeviceIdState *state)
{
    // A stale column is taken down so that a fresh one can be built. If the removal is refused,
    // the column is still there and the next check reports success with it.
    if (IsStaleColumn(state))
        OxsUnconfigDeviceIdGuts(state);
    if (OxsDeviceIdHasColumn(state))
        return 0;

    ZarvoDev *(*creator)(OxsDeviceIdState *) = nullptr;
    const int platform = OxsDeviceIdIsPlatformOwned(&state->deviceId);
    ExtensionRegistration *owner = nullptr;
    if (platform) {
        creator = zarvoPlatformHooks.createPlatformDevice;
        ZarvoPlatformLock(&zarvoLock);
        // Counted before the creator runs and taken back below when no column results.
        ZxBaseDriver.platformIds++;
        ZarvoPlatformUnlock(&zarvoLock);
    } else {
        // One byte longer than the name and zeroed, so a name that uses its full length is still
        // terminated.
        char name[ZARVO_EXTENSION_NAME_LEN + 1] = {};
        memcpy(name, state->deviceId.owner, ZARVO_EXTENSION_NAME_LEN);
        ZarvoPlatformLock(&zarvoLock);
        owner = ZxBaseDriver.shuttingDown ? nullptr : OxsLookupExtension(name);
        if (!owner || owner->unregistering || !owner->initOk) {
            ZarvoPlatformUnlock(&zarvoLock);
            return OXS_STATUS_UNAVAILABLE;
        }
        state->ownerExtension = owner;
        // The owner is checked and counted in one hold of zarvoLock, so its flags cannot change
        // under that lock between the two.
        owner->held++;
        ZxBaseDriver.extensionOps++;
        creator = owner->descriptor->configureDeviceId;
        ZarvoPlatformUnlock(&zarvoLock);
    }

    // The pointer is saved so that the resume reaches the same user device as the suspension. The
    // state's semaphore, held by the caller, keeps the mapping from changing meanwhile.
    ZarvoDevState *entry = state->mappedTop;
    if (entry)
        OxsSuspendIoAtTop(entry);
    if (creator)
        creator(state);
    // Success is judged by the column, not by the creator's answer: a creator
    // may leave a column behind and still answer null (a group member that
    // cannot be exported yet), and that column needs its reference and its
    // counts as any other.
    if (OxsDeviceIdHasColumn(state)) {
        OxsDeviceIdReference(state); // the column's reference
        if (entry)
            OxsResumeIoAtTop(entry);
    } else {
        if (entry)
            OxsResumeIoAtTop(entry);
        // No column came about, also when there was no creator to call, so the counts taken above
        // are returned and the owner is forgotten.
        ZarvoPlatformLock(&zarvoLock);
        if (platform) {
            ZxBaseDriver.platformIds--;
        } else {
            ZxBaseDriver.extensionOps--;
            owner->held--;
            state->ownerExtension = nullptr;
        }
        ZarvoPlatformUnlock(&zarvoLock);
    }
    return OxsDeviceIdHasColumn(state) ? 0 : OXS_STATUS_CONFIG_FAILED;
}

OxsStatus OxsUnconfigDeviceIdGuts(OxsDeviceIdState *state)
{
    ZarvoPlatformLock(&state->lock);
    ZarvoDev *bottom = state->top ? state->bottom : nullptr;
    ZarvoPlatformUnlock(&state->lock);
    if (!bottom)
        return 0;

    // Ownership is read from the bottom device now, because the removal may free it and the
    // counters below still depend on the answer.
    const int platform = bottom->descriptor == nullptr;
    int32_t (*removal)(OxsDeviceIdState *) =
        platform ? zarvoPlatformHooks.removePlatformDevice : bottom->descriptor->unconfigureDeviceId;

    ZarvoDevState *entry = state->mappedTop;
    if (entry)
        OxsSuspendIoAtTop(entry);
    // Without a removal operation the column cannot be taken down.
    int32_t refused = removal ? removal(state) : 1;
    // A refused removal leaves the counts as they are, since the column still needs its owner.
    if (refused == 0) {
        ZarvoPlatformLock(&zarvoLock);
        if (platform) {
            ZxBaseDriver.platformIds--;
        } else {
            ZxBaseDriver.extensionOps--;
            if (state->ownerExtension)
                state->ownerExtension->held--;
            state->ownerExtension = nullptr;
        }
        ZarvoPlatformUnlock(&zarvoLock);
    }
    if (entry)
        OxsResumeIoAtTop(entry);
    // The column's reference goes last: the caller may hold no other.
    int stays = OxsDeviceIdHasColumn(state);
    if (refused == 0 && !stays)
        OxsDeviceIdClose(state);
    // The answer follows the column, not the removal's return value.
    return stays ? OXS_STATUS_BUSY : 0;
}

// Runs the guts under the state's semaphore until no attempt asks for
// another. A column that a suspension by command 160 holds is left as it is
// (ext_op.h): OXS_STATUS_BUSY.
static OxsStatus RetryLoop(OxsDeviceIdState *state, OxsStatus (*guts)(OxsDeviceIdState *))
{
    for (;;) {
        ZarvoGetSema(&state->sema);
        if (OxsExtOpHoldsColumn(state)) {
            ZarvoPutSema(&state->sema);
            return OXS_STATUS_BUSY;
        }
        OxsStatus status = guts(state);
        // The flag is read and cleared in the same hold as the attempt, so a request belongs to
        // the attempt that raised it. The caller needs a reference of its own, because a
        // successful removal drops the column's and the state is still used here.
        uint32_t retry = state->retry;
        state->retry = 0;
        ZarvoPutSema(&state->sema);
        if (!retry)
            return status;
        // The sleep comes after the semaphore is released, so others can work on the state between
        // attempts. There is no limit on the number of attempts.
        SnoozeOneTick();
    }
}

OxsStatus OxsConfigDeviceId(OxsDeviceIdState *state)
{
    return RetryLoop(state, OxsConfigDeviceIdGuts);
}

OxsStatus OxsUnconfigDeviceId(OxsDeviceIdState *state)
{
    return RetryLoop(state, OxsUnconfigDeviceIdGuts);
}

OxsStatus ZarvoConfigDevice(ZarvoDevState *devState, int32_t configure)
{
    if (!zarvoPlatformHooks.nativeIdentity)
        return OXS_STATUS_NOT_ALLOWED;
    // Zeroed because states are matched on every byte of the union, including those the hook may
    // leave unwritten.
    auto *id = static_cast<OxsDevIdUnion *>(
        ZarvoPlatformMalloc(sizeof(OxsDevIdUnion), ZARVO_MALLOC_WAIT | ZARVO_MALLOC_ZERO, ZARVO_TAG_A));
    OxsStatus status;
    if (!devState || zarvoPlatformHooks.nativeIdentity(devState->winDev, id) != 0) {
        status = OXS_STATUS_INVALID_ARGUMENT;
    } else {
        // This semaphore is taken before the state's own and held over the whole change.
        ZarvoGetSema(&zarvoSema);
        OxsDeviceIdState *state = OxsDeviceIdOpen(id);
        if (!state) {
            status = OXS_STATUS_INVALID_ARGUMENT;
        } else {
            ZarvoGetSema(&state->sema);
            if (OxsExtOpHoldsColumn(state)) {
                status = OXS_STATUS_BUSY; // ext_op.h
            } else if (configure) {
                // The guts' own status is dropped, so an absent owner is reported as
                // OXS_STATUS_CONFIG_FAILED here, not as OXS_STATUS_UNAVAILABLE.
                OxsConfigDeviceIdGuts(state);
                status = OxsDeviceIdHasColumn(state) ? 0 : OXS_STATUS_CONFIG_FAILED;
            } else {
                OxsUnconfigDeviceIdGuts(state);
                status = OxsDeviceIdHasColumn(state) ? OXS_STATUS_BUSY : 0;
            }
            ZarvoPutSema(&state->sema);
            // The state's semaphore is released first because this close may free the state. For a
            // newly created state the count goes from 1 to 2 when a column is built and back to 1
            // here; without a column it falls from 1 to 0 and the state goes.
            OxsDeviceIdClose(state);
        }
        ZarvoPutSema(&zarvoSema);
    }
    ZarvoPlatformFree(id);
    return status;
}
