// The set-up routines that switch a device's features, and the pseudo disk
// callout of write cloning.
//
// Each routine is called with the (first) device opened for DM and the
// instance semaphore held; a feature that is on keeps its own opens of the
// devices it involves (DmHold), so that a device stays DM's while anything
// is set on it. A change the device's I/O must not see half-done is made
// while its group is suspended.
#include <cstring>

#include "dm.h"
#include "size_update.h"
#include "win_zarvodev.h"
#include "pseudo_disk.h"
#include "zarvo_dev.h"
#include "zarvo_log.h"

namespace
{

void Log(uint32_t level, uint64_t bits, const char *format, uint64_t a, uint64_t b)
{
    OxavLogEvent(level, DM_MODULE_NAME, bits, nullptr, format, (unsigned long)a, (unsigned long)b);
}

bool KeyFits(const DmDeviceArea *area, uint64_t key)
{
    return area->key == 0 || area->key == key;
}

// A command for a device another migration owns: logged with the routine's
// text, refused.
bool KeyRefused(const DmDeviceArea *area, uint64_t key, const char *format)
{
    if (KeyFits(area, key))
        return false;
    Log(DM_LOG_INFO, DM_EVENT_SETUP, format, key, area->key);
    return true;
}

void GroupJoin(DmDeviceArea *area, DmDeviceArea *other)
{
    if (other->groupLinks.next != &other->groupLinks)
        return; // already in a group
    ZarvoLe *head = &area->groupLinks;
    ZarvoEnqueue(&head, &other->groupLinks);
}

void GroupLeave(DmDeviceArea *area)
{
    ZarvoLe *head = &area->groupLinks;
    if (head->next == head)
        return;
    ZarvoDequeueLe(&head, &area->groupLinks);
    area->groupLinks.next = area->groupLinks.prev = &area->groupLinks;
}

// The last step of switching a pairing off: the target leaves the source's
// group, and this command's open of the target, the pairing's hold of it
// (when it had one) and the pairing's hold of the source go.
void EndPairing(GpxDeviceContext *source, GpxDeviceContext *target, bool targetHeld)
{
    GroupLeave(DmAreaOf(target));
    GpxDeviceClose(target);
    if (targetHeld)
        GpxDeviceClose(target);
    GpxDeviceClose(source);
}

DmDeviceArea *AreaOfGroupLink(ZarvoLe *links)
{
    return reinterpret_cast<DmDeviceArea *>(reinterpret_cast<char *>(links) -
                                            offsetof(DmDeviceArea, groupLinks));
}

// The identity of a device DM holds.
const OxsDevIdUnion *IdOf(GpxDeviceContext *context)
{
    return &context->extensionDevice->idState->deviceId;
}

// Whether the user device at the top of the device's id is a pseudo disk.
bool HasPseudoDisk(GpxDeviceContext *context)
{
    OxsDeviceIdState *state = context->extensionDevice->idState;
    if (state == nullptr || state->mappedTop == nullptr || state->mappedTop->winDev == nullptr)
        return false;
    ZarvoWinZarvoDev *record = ZarvoWinZarvoDevOpen(state->mappedTop->winDev->userDev);
    if (record == nullptr)
        return false;
    ZarvoPlatformLock(&record->lock);
    bool pseudo = record->kind == ZARVO_WIN_RECORD_PSEUDO;
    ZarvoPlatformUnlock(&record->lock);
    ZarvoWinZarvoDevClose(record);
    return pseudo;
}

void ClearClone(DmDeviceArea *area)
{
    area->cloneOn = 0;
    area->cloneTarget = nullptr;
    area->hostManagedCopy = 0;
    area->faultDevBehavior = 0;
    area->doNotFailIoOnXErr = 0;
    area->failIoOnYErr = 0;
    area->firstWriteError = 0;
}

bool SameCloneOptions(const DmDeviceArea *area, const DmCloneWritesBlock &b)
{
    return area->hostManagedCopy == b.hostManagedCopy && area->faultDevBehavior == b.faultDevBehavior &&
           area->doNotFailIoOnXErr == b.doNotFailIoOnXErr && area->failIoOnYErr == b.failIoOnYErr;
}

} // namespace

void DmSetClone(DmDeviceArea *area, const DmCloneWritesBlock *b)
{
    area->cloneOn = 1;
    area->hostManagedCopy = b->hostManagedCopy;
    area->faultDevBehavior = b->faultDevBehavior;
    area->doNotFailIoOnXErr = b->doNotFailIoOnXErr;
    area->failIoOnYErr = b->failIoOnYErr;
    area->firstWriteError = b->firstWriteError;
}

void DmSuspendGroup(DmDeviceArea *area)
{
    ZarvoLe *at = &area->groupLinks;
    do {
        GpxDeviceSuspend(AreaOfGroupLink(at)->context);
        at = at->next;
    } while (at != &area->groupLinks);
}

void DmResumeGroup(DmDeviceArea *area)
{
    ZarvoLe *at = area->groupLinks.prev;
    for (;;) {
        GpxDeviceResume(AreaOfGroupLink(at)->context);
        if (at == &area->groupLinks)
            break;
        at = at->prev;
    }
}

OxsStatus DmRedirectIoGuts(GpxDeviceContext *context, const void *data)
{
    DmRedirectIoBlock b;
    memcpy(&b, data, sizeof b);
    DmDeviceArea *area = DmAreaOf(context);
    if (KeyRefused(area, b.key, "RedirectIoGuts: ri_key 0x%lx dmd_key(X) 0x%lx."))
        return OXS_STATUS_BUSY;
    GpxDeviceContext *target = DmOpen(&b.target);
    if (target == nullptr)
        return OXS_STATUS_NOT_FOUND;
    DmDeviceArea *targetArea = DmAreaOf(target);
    if (!KeyFits(targetArea, b.key) || (area->redirectTarget != nullptr && area->redirectTarget != target)) {
        Log(DM_LOG_INFO, DM_EVENT_SETUP, "RedirectIoGuts: ri_key 0x%lx dmd_key(Y) 0x%lx or new target?",
            b.key, targetArea->key);
        GpxDeviceClose(target);
        return OXS_STATUS_BUSY;
    }

    if (b.on) {
        if (area->redirectOn && area->redirectTarget == target) {
            GpxDeviceClose(target);
            return 0;
        }
        if (ZxUpdateSize(target->extensionDevice) != 0 && !b.ignoreSizeUpdateErr) {
            GpxDeviceClose(target);
            return OXS_STATUS_FAILED;
        }
        area->key = b.key;
        targetArea->key = b.key;
        // The source's hold; the target keeps this command's open.
        if (!area->redirectOn)
            DmHold(context);
        GroupJoin(area, targetArea);
        DmSuspendGroup(area);
        area->redirectTarget = target;
        area->redirectOn = 1;
        DmResumeGroup(area);
        return 0;
    }

    if (!area->redirectOn) {
        GpxDeviceClose(target);
        return 0;
    }
    // A redirection marked from a record before its target arrived holds
    // only the source.
    bool targetHeld = area->redirectTarget != nullptr;
    DmSuspendGroup(area);
    area->redirectOn = 0;
    area->redirectTarget = nullptr;
    DmResumeGroup(area);
    EndPairing(context, target, targetHeld);
    return 0;
}

OxsStatus DmLimitAccessGuts(GpxDeviceContext *context, const void *data)
{
    DmLimitAccessBlock b;
    memcpy(&b, data, sizeof b);
    DmDeviceArea *area = DmAreaOf(context);
    if (KeyRefused(area, b.key, "LimitAccessGuts: la_key 0x%lx dmd_key 0x%lx."))
        return OXS_STATUS_BUSY;
    uint32_t before = area->accessMask;
    if (before == 0 && b.mask != 0)
        DmHold(context);
    DmSuspendGroup(area);
    area->key = b.key;
    area->accessMask = b.mask;
    DmResumeGroup(area);
    if (before != 0 && b.mask == 0)
        GpxDeviceClose(context);
    return 0;
}

OxsStatus DmCloneWritesGuts(GpxDeviceContext *context, const void *data)
{
    DmCloneWritesBlock b;
    memcpy(&b, data, sizeof b);
    DmDeviceArea *area = DmAreaOf(context);
    if (KeyRefused(area, b.key, "CloneWritesGuts: cw_key 0x%lx dmd_key(X) 0x%lx."))
        return OXS_STATUS_BUSY;
    GpxDeviceContext *target = DmOpen(&b.target);
    if (target == nullptr)
        return OXS_STATUS_NOT_FOUND;
    DmDeviceArea *targetArea = DmAreaOf(target);
    bool otherTarget = area->cloneTarget != nullptr && area->cloneTarget != target;
    if (!KeyFits(targetArea, b.key) || otherTarget) {
        Log(DM_LOG_INFO, DM_EVENT_SETUP, "CloneWritesGuts: cw_key 0x%lx dmd_key(X) 0x%lx.", b.key,
            targetArea->key);
        GpxDeviceClose(target);
        return OXS_STATUS_BUSY;
    }

    if (b.on) {
        if (area->cloneOn && area->cloneTarget == target) {
            GpxDeviceClose(target);
            return SameCloneOptions(area, b) ? 0 : OXS_STATUS_BUSY;
        }
        // A clone marked from a record before its target arrived runs with
        // the record's options.
        if (area->cloneOn && !SameCloneOptions(area, b)) {
            GpxDeviceClose(target);
            return OXS_STATUS_BUSY;
        }
        area->key = b.key;
        targetArea->key = b.key;
        if (!area->cloneOn)
            DmHold(context);
        GroupJoin(area, targetArea);
        DmSuspendGroup(area);
        area->cloneTarget = target;
        DmSetClone(area, &b);
        targetArea->cloneTargetOf = 1;
        DmResumeGroup(area);
        if (area->firstWriteError != 0)
            OxavLogEvent(DM_LOG_INFO, DM_MODULE_NAME, DM_EVENT_SETUP, nullptr,
                         "CloneWritesGuts: dmd_firstWriteError %d.\n", (int)area->firstWriteError);
        DmWinDisablePseudoCallout(target, 1);
        return 0;
    }

    if (!area->cloneOn) {
        GpxDeviceClose(target);
        return 0;
    }
    // A run ends with its clone, once the copies of the run have stopped.
    DmEndSanCopyRun(area);
    DmWaitForBlockCopies(area);
    bool targetHeld = area->cloneTarget != nullptr;
    DmSuspendGroup(area);
    ClearClone(area);
    targetArea->cloneTargetOf = 0;
    DmResumeGroup(area);
    DmWinDisablePseudoCallout(target, 0);
    EndPairing(context, target, targetHeld);
    return 0;
}

OxsStatus FunnelIoGuts(GpxDeviceContext *context, const void *data)
{
    DmFunnelIoBlock b;
    memcpy(&b, data, sizeof b);
    DmDeviceArea *area = DmAreaOf(context);
    if (KeyRefused(area, b.key, "FunnelIoGuts: fi_key 0x%lx dmd_key 0x%lx."))
        return OXS_STATUS_BUSY;
    int32_t before = area->funnel;
    if (!before && b.on)
        DmHold(context);
    area->key = b.key;
    area->funnel = (int32_t)b.on;
    if (before && !b.on)
        GpxDeviceClose(context);
    return 0;
}

// Write cloning hides the pseudo disk of the clone target only. The source's
// pseudo disk is the one the applications use while the copy runs (an online
// migration never stops their I/O), and the target is kept from any other
// access meanwhile; hiding the target's disk keeps the system from mounting
// or writing a half-copied volume.
OxsStatus DmWinDisablePseudoCallout(GpxDeviceContext *context, int32_t disable)
{
    DmDeviceArea *area = DmAreaOf(context);
    if (disable ? area->pseudoDisabled != 0 : area->pseudoDisabled == 0)
        return 0;
    if (disable && !HasPseudoDisk(context))
        return 0;
    OxsStatus status = disable ? ZarvoWinDisablePseudo(IdOf(context)) : ZarvoWinEnablePseudo(IdOf(context));
    OxavLogEvent(DM_LOG_DEBUG, DM_MODULE_NAME, DM_EVENT_PSEUDO, nullptr,
                 "DmWinDisablePseudoCallout: %s, Device: 0x%x, Status: 0x%x", disable ? "Disbale" : "Enable",
                 (unsigned)(uintptr_t)context->extensionDevice, (unsigned)status);
    area->pseudoDisabled = disable ? 1 : 0;
    return status;
}
