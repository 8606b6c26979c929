// Binding Windows device records to this driver's disk devices, and the
// configuration of a device-id state through the disk that carries its
// identity.
#include <cstring>

#include "device_kinds.h"
#include "devid.h"
#include "win_start.h"
#include "win_zarvodev.h"
#include "zarvo_dev.h"

ZarvoWinZarvoDev **ZarvoWinRecordSlot(DEVICE_OBJECT *device)
{
    ZarvoWinDeviceHeader *header = ZarvoWinHeader(device);
    switch (header->kind) {
    case ZARVO_WIN_KIND_NDFIDO:
    case ZARVO_WIN_KIND_LUNFIDO:
        return &reinterpret_cast<ZarvoWinDiskFilterExtension *>(header)->winDev;
    case ZARVO_WIN_KIND_PSDPDO:
        return &reinterpret_cast<ZarvoWinPsdExtension *>(header)->winDev;
    default:
        return nullptr;
    }
}

int32_t ZarvoWinBindZarvoDev(ZarvoWinZarvoDev *record, DEVICE_OBJECT *device)
{
    if (!record || !device)
        return 1;
    ZarvoWinZarvoDev **slot = ZarvoWinRecordSlot(device);
    // A refused device takes no reference: nothing would ever give it back.
    if (!slot)
        return 1;
    if (record->userDev != -1)
        ZarvoWinZarvoDevOpen(record->userDev);
    ZarvoPlatformLock(&record->lock);
    if (!record->deviceObject && !*slot) {
        record->deviceObject = device;
        record->kind = ZarvoWinHeader(device)->kind;
        *slot = record;
    }
    ZarvoPlatformUnlock(&record->lock);
    return 0;
}

void ZarvoWinUnbindZarvoDev(ZarvoWinZarvoDev *record)
{
    if (!record)
        return;
    ZarvoPlatformLock(&record->lock);
    DEVICE_OBJECT *device = record->deviceObject;
    ZarvoWinZarvoDev **slot = device ? ZarvoWinRecordSlot(device) : nullptr;
    if (slot && *slot == record) {
        *slot = nullptr;
        record->deviceObject = nullptr;
    }
    ZarvoPlatformUnlock(&record->lock);
    // The binding's reference (taken by number; a record without one took
    // none).
    if (record->userDev != -1)
        ZarvoWinZarvoDevClose(record);
}

// The record's kind when it is a native-disk or LUN record bound to a device
// and holding its device state; 0 otherwise.
static int32_t UsableKind(ZarvoWinZarvoDev *record)
{
    ZarvoPlatformLock(&record->lock);
    int32_t kind = record->kind;
    bool usable = (kind == ZARVO_WIN_RECORD_NATIVE || kind == ZARVO_WIN_RECORD_LUN) &&
                  record->deviceObject != nullptr && record->holdCount > 0 && record->devState != nullptr;
    ZarvoPlatformUnlock(&record->lock);
    return usable ? kind : 0;
}

static bool HasColumn(OxsDeviceIdState *state)
{
    ZarvoPlatformLock(&state->lock);
    bool has = state->top != nullptr;
    ZarvoPlatformUnlock(&state->lock);
    return has;
}

// Maps the state to the record's user device, configures it, and undoes the
// mapping when no column resulted. Only a mapping made here is undone: a
// state that was mapped already (the map is refused) keeps the mapping that
// someone else made. The state's semaphore is held.
static OxsStatus ConfigureThrough(OxsDeviceIdState *state, ZarvoWinZarvoDev *record, int32_t kind)
{
    ZarvoDevState *ds = ZarvoDevStateOpen(record);
    ZarvoGetSema(&ds->sema);
    const bool native = kind == ZARVO_WIN_RECORD_NATIVE;
    const bool mapped = (native ? OxsMapDeviceIdState(state, ds) : OxsMapAtBottom(state, ds)) == 0;
    OxsConfigDeviceIdGuts(state);
    OxsStatus status = 0;
    if (!HasColumn(state)) {
        if (mapped && native)
            OxsUnmapDeviceIdState(state, ds);
        else if (mapped)
            OxsUnmapAtBottom(state, ds);
        status = OXS_STATUS_IN_PROGRESS;
    }
    ZarvoPutSema(&ds->sema);
    ZarvoDevStateClose(ds);
    return status;
}

OxsStatus ZarvoWinConfigDeviceId(const OxsDevIdUnion *identity)
{
    if (!identity)
        return OXS_STATUS_NOT_FOUND;
    OxsDeviceIdState *state = OxsDeviceIdOpen(identity);
    if (!state)
        return OXS_STATUS_NOT_FOUND;
    ZarvoGetSema(&state->sema);
    OxsStatus status = 0;
    if (!HasColumn(state)) {
        ZarvoWinZarvoDev *record = ZarvoWinZarvoDevOpenByIdEx(identity, ZARVO_WIN_ID_TYPE_BOTTOM);
        int32_t kind = record ? UsableKind(record) : 0;
        status = kind ? ConfigureThrough(state, record, kind) : OXS_STATUS_NOT_FOUND;
        ZarvoWinZarvoDevClose(record);
    }
    ZarvoPutSema(&state->sema);
    OxsDeviceIdClose(state);
    return status;
}
