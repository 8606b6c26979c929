// Setters, messages, lookups and hand-offs of the object model.
#include "mpx_services.h"

#include <cstring>

#include "oxav_mpapi/mpx_events.h"

#include "dsm_zarvodev.h"
#include "mpx_hooks.h"
#include "mpx_lam.h"
#include "mpx_objects_internal.h"
#include "platform_services.h"
#include "zarvo_log.h"

// ---- names ------------------------------------------------------------------------

void MpxPathName(const MpxDevice *path, char *name, size_t size)
{
    // The size is tested before anything is written, so a zero-byte buffer stays untouched; with
    // any other size a null path yields an empty string.
    if (size == 0)
        return;
    name[0] = '\0';
    if (path == nullptr)
        return;
    DsmIdentityText(path->lower != nullptr ? &path->lower->identity : &path->devId, name, size);
}

// ---- setters ------------------------------------------------------------------------------------------

void MpxSetVolReady(MpxVol *volume, uint32_t state)
{
    if (volume == nullptr)
        return;
    // The new state is compared with the last stored value, whatever it was. Going from 0 to 2 and
    // back to 0 is silent on the first step, but logs "ready" and takes a new time stamp on the
    // second.
    if ((state == 0 || state == 1) && state != volume->ready) {
        if (state == 0)
            OxavLogEvent(ZX_LOG_INFO, MPX_LOG_MODULE, OXAV_EVENT_MP_VOL_STATE_CHANGE, nullptr,
                         "Volume %s is ready.", volume->deviceName);
        else
            OxavLogEvent(ZX_LOG_WARNING, MPX_LOG_MODULE, OXAV_EVENT_MP_VOL_STATE_CHANGE, nullptr,
                         "Volume %s is not ready.", volume->deviceName);
        volume->readyTime = OxsPlatformGetTime();
    }
    volume->ready = state;
}

void MpxSetPathGone(MpxDevice *path, MpxVol *volume, uint32_t value)
{
    if (path == nullptr)
        return;
    // The order is deviceLock first, then volLock, released in reverse. With a volume given, a
    // reader holding either lock sees a steady value; without one, only deviceLock guards the
    // store.
    ZarvoPlatformLock(&path->deviceLock);
    if (volume != nullptr)
        ZarvoPlatformLock(&volume->volLock);
    path->gone = value;
    if (volume != nullptr)
        ZarvoPlatformUnlock(&volume->volLock);
    ZarvoPlatformUnlock(&path->deviceLock);
}

void MpxSetPathDeferred(MpxDevice *path, uint32_t value)
{
    if (path == nullptr)
        return;
    // The test is on the value and not on its truth, so a change from 1 to 2 logs "deferred" once
    // more. No lock is taken here.
    if (value != path->deferred) {
        char name[MPX_PATH_NAME_BYTES];
        MpxPathName(path, name, sizeof name);
        MpxEventData *data = MpxNewPathEventData(path);
        OxavLogEvent(ZX_LOG_INFO, MPX_LOG_MODULE, OXAV_EVENT_MP_PATH_IS_DEFERRED, data,
                     "Path %s to %s is %sdeferred.", name, path->vol != nullptr ? path->vol->idName : "",
                     value ? "" : "not ");
        MpxFreeEventData(data);
    }
    path->deferred = value;
}

void MpxSetPathStandbyMode(uint32_t mode, MpxDevice *path)
{
    if (path == nullptr)
        return;
    MpxVol *volume = path->vol;
    // A path without a volume has no volLock, so its own deviceLock stands in. The choice is kept
    // in a local so that the unlock releases the same lock that was taken.
    ZarvoSpinLock *lock = volume != nullptr ? &volume->volLock : &path->deviceLock;
    ZarvoPlatformLock(lock);
    // Cleared for both modes, so that a reason left from an earlier standby does not outlive this
    // change.
    path->standbyReason = 0;
    if (mode != 0) {
        path->standby = 1;
    } else {
        path->standby = 0;
        path->iopfWindow = 0;
        path->iopfTime = 0;
    }
    ZarvoPlatformUnlock(lock);
}

void MpxUpdatePortFields(MpxDevice *path, const MpxPortFieldUpdate *update)
{
    if (path == nullptr || update == nullptr || path->port == nullptr)
        return;
    MpxPort *port = path->port;
    auto *block = reinterpret_cast<uint8_t *>(port->key.identity);
    // The port record is changed in place, so every path that points to this port sees the new
    // bytes. A mask of 0x8001, for example, replaces bytes 0 and 15 and leaves the 14 between them
    // alone.
    ZarvoPlatformLock(&port->portLock);
    for (int i = 0; i < 16; i++)
        if (update->mask & (1u << i))
            block[i] = update->bytes[i];
    ZarvoPlatformUnlock(&port->portLock);
}

// ---- messages and lookups ------------------------------------------------------------------------------

void MpxLogBusState(MpxDevice *path, int32_t dead)
{
    MpxBusPort *bus = path != nullptr ? path->bus : nullptr;
    if (bus == nullptr)
        return;
    // The path's own storage system is used only when the bus has no port; a port without a
    // storage system leaves the frame text empty.
    MpxStsys *stsys = bus->port != nullptr ? bus->port->stsys : path->stsys;
    // The extra zeroed byte ends the string even when the port name fills its whole field.
    char frame[80] = {}, portName[sizeof bus->port->key.portName + 1] = {};
    if (stsys != nullptr)
        RtlStringCbPrintfA(frame, sizeof frame, "%s %s", stsys->name, stsys->serial);
    if (bus->port != nullptr)
        memcpy(portName, bus->port->key.portName, sizeof bus->port->key.portName);
    MpxEventData *data = MpxNewBusEventData(bus);
    if (dead)
        OxavLogEvent(ZX_LOG_ERROR, MPX_LOG_MODULE, OXAV_EVENT_MP_BUS_IS_DEAD, data,
                     "Bus %d to %s port %s is dead.", (int)bus->hbaPortNumber, frame, portName);
    else
        OxavLogEvent(ZX_LOG_INFO, MPX_LOG_MODULE, OXAV_EVENT_MP_BUS_IS_ALIVE, data,
                     "Bus %d to %s port %s is alive.", (int)bus->hbaPortNumber, frame, portName);
    MpxFreeEventData(data);
}

MpxDevice *MpxVolFindArrayNode(MpxVol *volume, const MpxStsys *stsys)
{
    if (volume == nullptr || stsys == nullptr)
        return nullptr;
    // A gone path ends the search instead of being skipped, so a match behind it is not found.
    for (MpxDevice *p = volume->paths; p != nullptr && !p->gone; p = p->nextInVol)
        if (p->stsys != nullptr && memcmp(p->stsys, stsys, sizeof *stsys) == 0)
            return p;
    return nullptr;
}

void MpxStorSysFlagReregistration(MpxDevice *path, uint32_t first)
{
    if (path == nullptr || path->stsys == nullptr || path->port == nullptr)
        return;
    ZarvoRWSemaGet(&mpxGlobals.rwSema, ZARVO_RWSEMA_READ);
    const auto *mine = reinterpret_cast<const uint8_t *>(path->port->key.identity);
    for (MpxBusPort *bus = mpxGlobals.buses; bus != nullptr; bus = bus->next) {
        MpxPort *port = bus->port;
        // Here the storage system must be the same record, by address.
        if (port == nullptr || port->stsys != path->stsys)
            continue;
        const auto *theirs = reinterpret_cast<const uint8_t *>(port->key.identity);
        bool equal = true;
        // Bytes are compared from 15 downwards until one differs. With first = 8, bytes 15 to 8
        // must agree and 0 to 7 are ignored; with first = 16 the loop never runs and the port
        // counts as equal.
        for (int i = 15; i >= (int)first && equal; i--)
            equal = theirs[i] == mine[i];
        if (equal)
            port->rebooting = 1;
    }
    ZarvoRWSemaPut(&mpxGlobals.rwSema, ZARVO_RWSEMA_READ);
}

// ---- reporting hand-offs
// ------------------------------------------------------------------------------------

int32_t MpxQueryPerfReportSwitch(void *unused, ZarvoLe *stsysList)
{
    (void)unused;
    int32_t answer = 0;
    bool found = false;
    MpxForEach<MpxStsys>(stsysList, offsetof(MpxStsys, federationLink), [&](MpxStsys *stsys) {
        // Returning ends only this callback, so the flag turns the remaining visits into no-ops. A
        // system without paths is passed over because the module is reached through its first
        // path.
        if (found || stsys->paths == nullptr)
            return;
        MpxDevice *first = MpxRecordOf<MpxDevice>(stsys->paths, offsetof(MpxDevice, stsysLink));
        LamDescriptor *lam = first->lam;
        if (lam == nullptr || lam->getMasterSwitch == nullptr)
            return;
        // Set whatever the module answers, so a 0 from the first module with the switch is final
        // and later systems are not asked.
        found = true;
        answer = lam->getMasterSwitch(stsys, 3);
    });
    return answer;
}

void MpxEnqueueWork(void *record)
{
    auto *work = static_cast<MpxWorkRecord *>(record);
    if (work == nullptr || work->daemon == nullptr || work->work == nullptr)
        return;
    // The queue entry lives inside the record, so the record must stay in place while the work is
    // queued.
    ZarvoEnqueueForDaemonX(work->daemon, work->data, work->work, &work->node, 0, 0);
}
