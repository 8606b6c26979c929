// The add-path and delete-path commands of user mode.
#include <cstring>

#include "oxav_mpapi/iocmd.h"

#include "mpx_iocmd.h"
#include "mpx_lam.h"
#include "mpx_objects_internal.h"
#include "mpx_request.h"
#include "mpx_services.h"

#define PATH_KIND 1u
#define PATH_VERSION 1u

// The newest module that takes the INQUIRY data for a command: its
// lamSema is held around its claim; modules in state 3 take part in no claim.
static LamDescriptor *ClaimForCommand(const uint8_t *inquiry)
{
    LamDescriptor *taker = nullptr;
    ZarvoGetSema(&mpxLamSema);
    for (LamDescriptor *d = mpxLamDescriptors; d != nullptr && taker == nullptr; d = d->next) {
        ZarvoGetSema(&d->lamSema);
        if (d->lamState != MPX_LAM_STATE_REGISTERED && d->claim != nullptr && d->claim(nullptr, inquiry, 1))
            taker = d;
        ZarvoPutSema(&d->lamSema);
    }
    ZarvoPutSema(&mpxLamSema);
    return taker;
}

uint32_t MpxIocmdAddPath(void *block, uint32_t size)
{
    if (block == nullptr || size != sizeof(MpxAddPathBlock))
        return OXS_STATUS_BAD_SIZE;
    auto *request = static_cast<MpxAddPathBlock *>(block);
    if (request->identity.version != PATH_VERSION || request->identity.kind != PATH_KIND)
        return OXS_STATUS_INVALID_ARGUMENT;
    uint8_t inquiry[MP_ADD_PATH_INQUIRY_BYTES];
    memcpy(inquiry, request->inquiry, sizeof inquiry);
    LamDescriptor *lam = ClaimForCommand(inquiry);
    OxsDiskIdUnion volId;
    memset(&volId, 0, sizeof volId);
    if (lam == nullptr || lam->getVolIdFromInq == nullptr || lam->getVolIdFromInq(inquiry, &volId) != 0)
        return OXS_STATUS_INVALID_ARGUMENT;

    MpxDeviceIdRecord record;
    memset(&record, 0, sizeof record);
    memcpy(&record.devId, &request->identity, sizeof record.devId);
    const uint8_t *value = request->identity.value;
    memcpy(&record.hbaPortNumber, value + 0, sizeof record.hbaPortNumber); // the port word at 32
    memcpy(&record.target, value + 8, sizeof record.target);               // 40
    memcpy(&record.lun, value + 16, sizeof record.lun);                    // 48

    uint32_t answer = OXS_STATUS_SUCCESS;
    ZarvoRWSemaGet(&mpxGlobals.rwSema, ZARVO_RWSEMA_WRITE);
    MpxDevice *path = MpxIocmdPathOfIdentity(&request->identity);
    if (path != nullptr) {
        if (path->addedByCommand)
            answer = MP_STATUS_PATH_EXISTS;
        else
            path->addedByCommand = 1;
    } else if (lam->relaxedPortKey && request->flag != 0) {
        answer = MP_STATUS_PATH_EXISTS;
    } else {
        path = MpxAddPath(&record, inquiry, &volId, lam);
        if (path == nullptr)
            answer = MP_STATUS_PATH_NOT_JOINED;
        else
            path->addedByCommand = 1;
    }
    ZarvoRWSemaPut(&mpxGlobals.rwSema, ZARVO_RWSEMA_WRITE);
    return answer;
}

static bool PathBusy(const MpxDevice *path, const MpxVol *volume)
{
    return path->outstanding != 0 || path->busyCount != 0 || volume->ownershipWork != 0;
}

// The volume's wait channel: the platform's control record keeps the one the
// request path wakes while the platform has the volume open.
static ZarvoCondVar *WaitChannel(MpxVol *volume)
{
    return volume->control != nullptr ? &volume->control->condition : &volume->waitChannel;
}

uint32_t MpxIocmdDeletePath(void *block, uint32_t size)
{
    if (block == nullptr || size != sizeof(MpxDeletePathBlock))
        return OXS_STATUS_BAD_SIZE;
    OxsDevIdUnion identity;
    memcpy(&identity, &static_cast<MpxDeletePathBlock *>(block)->identity, sizeof identity);

    ZarvoRWSemaGet(&mpxGlobals.rwSema, ZARVO_RWSEMA_WRITE);
    MpxDevice *path;
    // While the path is busy, wait on its volume's channel with the
    // configuration lock given up, so that completions and other commands
    // go on; the open held meanwhile keeps the volume (and its channel)
    // alive. The path is looked up again afterwards: it may have left.
    for (;;) {
        path = MpxIocmdPathOfIdentity(&identity);
        if (path == nullptr || !path->addedByCommand || path->vol == nullptr)
            break;
        MpxVol *volume = path->vol;
        ZarvoPlatformLock(&volume->volLock);
        if (!PathBusy(path, volume)) {
            ZarvoPlatformUnlock(&volume->volLock);
            break;
        }
        volume->refCount++;
        volume->waiters++;
        ZarvoRWSemaPut(&mpxGlobals.rwSema, ZARVO_RWSEMA_WRITE);
        ZarvoSleep(WaitChannel(volume), &volume->volLock);
        volume->waiters--;
        ZarvoPlatformUnlock(&volume->volLock);
        ZarvoRWSemaGet(&mpxGlobals.rwSema, ZARVO_RWSEMA_WRITE);
        MpxVolRelease(volume);
    }

    uint32_t answer = OXS_STATUS_SUCCESS;
    if (path == nullptr) {
        answer = OXS_STATUS_NOT_FOUND;
    } else if (!path->addedByCommand) {
        answer = MP_STATUS_PATH_DETACHED;
    } else if (path->lower != nullptr) {
        // The native device is still there: the path stays, as MPIO's.
        path->addedByCommand = 0;
    } else if (MpxDeletePath(path) != 0) {
        answer = OXS_STATUS_BUSY;
    }
    ZarvoRWSemaPut(&mpxGlobals.rwSema, ZARVO_RWSEMA_WRITE);
    return answer;
}

void MpxVolWakeWaiters(MpxVol *volume)
{
    if (volume == nullptr)
        return;
    ZarvoPlatformLock(&volume->volLock);
    if (volume->waiters > 0)
        ZarvoWakeup(WaitChannel(volume));
    ZarvoPlatformUnlock(&volume->volLock);
}
