// The Windows side of device-id states: the platform's bottom device of an
// "oxav" identity, the export of a column's top to Windows and its
// withdrawal, and the identity set on a Windows record while a state is
// mapped to its user device.
#include "win_devid.h"

#include <cstring>

#include "devid.h"
#include "win_driver.h"
#include "win_zarvodev.h"
#include "zarvo_dev.h"
#include "zarvo_log.h"

static ZarvoWinZarvoDev *RecordOf(ZarvoDevState *ds)
{
    return ds ? ds->winDev : nullptr;
}

static int32_t RecordKind(ZarvoWinZarvoDev *record)
{
    ZarvoPlatformLock(&record->lock);
    int32_t kind = record->kind;
    ZarvoPlatformUnlock(&record->lock);
    return kind;
}

static void SetClaimed(ZarvoWinZarvoDev *record, int32_t claimed)
{
    ZarvoPlatformLock(&record->lock);
    record->claimed = claimed;
    ZarvoPlatformUnlock(&record->lock);
}

// ---- platform bottom device ----------------------------------------------------------------

ZarvoDev *ZarvoWinCreatePlatformDevice(OxsDeviceIdState *state)
{
    // The device goes on top of the (empty) column and is offered to the
    // extensions from level 0; ZarvoExportDevice gives a group member its
    // alternate top and answers null when it cannot be exported yet.
    ZarvoDev *dev = ZarvoCreateDeviceX(state, nullptr, nullptr, 0);
    return ZarvoExportDevice(dev);
}

int32_t ZarvoWinRemovePlatformDevice(OxsDeviceIdState *state)
{
    // A LUN filter that still has its device object sends to this column:
    // the column stays until Plug and Play removed the filter.
    ZarvoWinZarvoDev *below = RecordOf(state->mappedBottom);
    if (below) {
        ZarvoPlatformLock(&below->lock);
        int busy = below->kind == ZARVO_WIN_RECORD_LUN && below->deviceObject != nullptr;
        ZarvoPlatformUnlock(&below->lock);
        if (busy)
            return 1;
    }
    ZarvoPlatformLock(&state->lock);
    ZarvoDev *bottom = state->bottom;
    ZarvoPlatformUnlock(&state->lock);
    if (!bottom)
        return 0;
    if (ZarvoUnexportDevice(bottom))
        return 1;
    // Withdrawn, the claimers above have gone; one that left its device
    // behind keeps the column (a device is only removed from the top).
    ZarvoPlatformLock(&state->lock);
    int onTop = state->top == bottom;
    ZarvoPlatformUnlock(&state->lock);
    if (!onTop)
        return 1;
    ZarvoDestroyDevice(bottom);
    return 0;
}

// ---- export and unexport -------------------------------------------------------------------

// Maps the state at top of the pseudo-disk record of its identity and claims
// the record for the platform; 0 or the failure.
static OxsStatus ClaimPseudoDisk(OxsDeviceIdState *state)
{
    ZarvoWinZarvoDev *record = ZarvoWinZarvoDevOpenByIdEx(&state->deviceId, ZARVO_WIN_ID_AT_TOP);
    if (!record)
        return OXS_STATUS_FAILED;
    ZarvoPlatformLock(&record->lock);
    record->kind = ZARVO_WIN_RECORD_PSEUDO;
    record->claimed = 1;
    ZarvoPlatformUnlock(&record->lock);
    OxsStatus status = OXS_STATUS_NOT_FOUND;
    ZarvoDevState *ds = ZarvoDevStateOpen(record);
    if (ds) {
        // The state's semaphore is held by whoever exports its column.
        ZarvoGetSema(&ds->sema);
        status = OxsMapAtTop(state, ds);
        ZarvoPutSema(&ds->sema);
        ZarvoDevStateClose(ds);
    }
    if (status != 0)
        SetClaimed(record, 0);
    ZarvoWinZarvoDevClose(record);
    return status;
}

int32_t ZarvoWinExportDevice(ZarvoDev *dev)
{
    if (OxsStartDevice(dev) != 0)
        return 0;
    OxsDeviceIdState *state = dev->idState;
    // Another owner's device stays started but is not shown to Windows.
    if (!OxsDeviceIdIsPlatformOwned(&state->deviceId))
        return 0;

    ZarvoWinZarvoDev *below = RecordOf(state->mappedBottom);
    int32_t kind = below ? RecordKind(below) : ZARVO_WIN_RECORD_NONE;
    if (below && kind == ZARVO_WIN_RECORD_NATIVE) {
        // A native disk is its own Windows disk.
        SetClaimed(below, 1);
        return 1;
    }
    if (below && kind != ZARVO_WIN_RECORD_LUN)
        return 0;

    // Below a LUN filter, or with nothing below: the identity is shown as a
    // pseudo disk of the pseudo bus.
    OxsStatus status = ClaimPseudoDisk(state);
    if (status != 0) {
        ZarvoLogMessage(ZX_LOG_WARNING,
                        "ZarvoWinExportDevice: pseudo disk of index %d not mapped, status 0x%x.",
                        state->index, (unsigned)status);
        return 0;
    }
    if (state->hideCount <= 0 && ZarvoWinPseudoBusExists())
        ZarvoWinInvalidatePseudoBus();
    return 1;
}

// Stops the device; the device that stays when it cannot be stopped.
static ZarvoDev *Stop(ZarvoDev *dev)
{
    if (OxsStopDevice(dev) == 0)
        return nullptr;
    ZarvoLogMessage(ZX_LOG_WARNING, "ZarvoWinUnexportDevice: device 0x%x cannot be stopped.",
                    (unsigned)(uintptr_t)dev);
    return dev;
}

ZarvoDev *ZarvoWinUnexportDevice(ZarvoDev *dev)
{
    OxsDeviceIdState *state = dev->idState;
    if (!OxsDeviceIdIsPlatformOwned(&state->deviceId))
        return Stop(dev);

    ZarvoWinZarvoDev *below = RecordOf(state->mappedBottom);
    int32_t kind = below ? RecordKind(below) : ZARVO_WIN_RECORD_NONE;
    if (below && kind == ZARVO_WIN_RECORD_NATIVE) {
        SetClaimed(below, 0);
        return Stop(dev);
    }
    if (below && kind != ZARVO_WIN_RECORD_LUN)
        return Stop(dev);

    // Withdraw the pseudo disk: unclaim its record and unmap it at top.
    int hadDeviceObject = 0;
    ZarvoDevState *ds = state->mappedTop;
    ZarvoWinZarvoDev *record = ds ? ZarvoWinZarvoDevOpen(RecordOf(ds)->userDev) : nullptr;
    if (record) {
        ZarvoPlatformLock(&record->lock);
        record->claimed = 0;
        hadDeviceObject = record->deviceObject != nullptr;
        ZarvoPlatformUnlock(&record->lock);
        ZarvoDevStateReference(ds);
        ZarvoGetSema(&ds->sema);
        OxsUnmapAtTop(state, ds);
        ZarvoPutSema(&ds->sema);
        ZarvoDevStateClose(ds);
        ZarvoWinZarvoDevClose(record);
    }
    ZarvoDev *stays = Stop(dev);
    if (hadDeviceObject && ZarvoWinPseudoBusExists())
        ZarvoWinInvalidatePseudoBus();
    return stays;
}

// ---- identity on a record (map hooks) ------------------------------------------------------

static uint32_t TypeOfBit(uint32_t bit)
{
    return bit == ZARVO_WIN_ID_AT_TOP ? ZARVO_WIN_ID_TYPE_TOP : ZARVO_WIN_ID_TYPE_BOTTOM;
}

static OxsStatus SetIdentity(OxsDeviceIdState *state, ZarvoDevState *ds, uint32_t bit)
{
    ZarvoWinZarvoDev *record = RecordOf(ds);
    if (!record)
        return OXS_STATUS_NOT_FOUND;
    ZarvoGetSema(&record->sema);
    if (record->idUse == 0) {
        memcpy(&record->identity, &state->deviceId, sizeof record->identity);
    } else if (memcmp(&record->identity, &state->deviceId, sizeof record->identity) != 0 ||
               (record->idMapped & bit)) {
        ZarvoPutSema(&record->sema);
        return OXS_STATUS_BUSY;
    }
    record->idUse |= bit;
    record->idMapped |= bit;
    if (!record->persistent && zarvoWinDevConf.write &&
        NT_SUCCESS(zarvoWinDevConf.write(&record->identity, TypeOfBit(bit), (uint32_t)record->userDev)))
        record->persistent = 1;
    ZarvoPutSema(&record->sema);
    ZarvoWinHoldDevState(record);
    return 0;
}

static OxsStatus ClearIdentity(OxsDeviceIdState *state, ZarvoDevState *ds, uint32_t bit)
{
    ZarvoWinZarvoDev *record = RecordOf(ds);
    if (!record)
        return OXS_STATUS_NOT_FOUND;
    ZarvoGetSema(&record->sema);
    if (memcmp(&record->identity, &state->deviceId, sizeof record->identity) != 0 ||
        !(record->idMapped & bit)) {
        ZarvoPutSema(&record->sema);
        return OXS_STATUS_NOT_FOUND;
    }
    record->idMapped &= ~bit;
    // A pseudo disk forgets the identity with its last use; a native disk or
    // LUN keeps it, so that the identity still finds the record.
    if (RecordKind(record) == ZARVO_WIN_RECORD_PSEUDO) {
        record->idUse &= ~bit;
        if (record->idUse == 0)
            memset(&record->identity, 0, sizeof record->identity);
    }
    ZarvoPutSema(&record->sema);
    ZarvoWinReleaseDevState(record);
    return 0;
}

OxsStatus ZarvoWinMapAtTop(OxsDeviceIdState *state, ZarvoDevState *ds)
{
    return SetIdentity(state, ds, ZARVO_WIN_ID_AT_TOP);
}

OxsStatus ZarvoWinUnmapAtTop(OxsDeviceIdState *state, ZarvoDevState *ds)
{
    return ClearIdentity(state, ds, ZARVO_WIN_ID_AT_TOP);
}

OxsStatus ZarvoWinMapAtBottom(OxsDeviceIdState *state, ZarvoDevState *ds)
{
    return SetIdentity(state, ds, ZARVO_WIN_ID_AT_BOTTOM);
}

OxsStatus ZarvoWinUnmapAtBottom(OxsDeviceIdState *state, ZarvoDevState *ds)
{
    return ClearIdentity(state, ds, ZARVO_WIN_ID_AT_BOTTOM);
}
