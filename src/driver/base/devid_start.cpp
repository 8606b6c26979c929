// Start and stop of the devices of a column. Exporting a column's top to the
// platform starts it, withdrawing it stops it; an exported group member is
// started and stopped through the alternate top its group gave it.
#include "devid.h"

#include "dispatch.h"
#include "extension.h"
#include "pirp.h"

// The start/stop entry of the device's extension, or a start or stop pirp
// sent through the device; 0 done.
static int32_t RunStartStop(ZarvoDev *dev, int32_t start)
{
    if (dev->descriptor && dev->descriptor->startStop)
        return dev->descriptor->startStop(dev, start);
    Pirp *pirp = ZarvoCreateSyncPirp(dev->idState);
    pirp->kind = start ? ZARVO_PIRP_KIND_START : ZARVO_PIRP_KIND_STOP;
    ZarvoDispatchX(dev, pirp, 0);
    int32_t result = pirp->failed;
    ZarvoDestroySyncPirp(pirp);
    return result;
}

static int32_t StartStop(ZarvoDev *named, int32_t start)
{
    ZarvoDev *dev = named;
    OxsDeviceIdState *id = named->idState;
    ZarvoPlatformLock(&id->lock);
    ZarvoDev *alternate = id->alternateTop;
    ZarvoPlatformUnlock(&id->lock);
    int32_t tookSema = 0;
    if (alternate) {
        dev = alternate;
        id = alternate->idState;
        if (!ZarvoOwnsSema(&id->sema)) {
            ZarvoGetSema(&id->sema);
            tookSema = 1;
        }
    }

    int32_t result = 0;
    int32_t run = 1;
    if (!start) {
        ZarvoPlatformLock(&id->lock);
        if (id->startedCount >= 2) {
            run = 0; // other exported members still use it: only count down
        } else if (dev->queuedCount || dev->syncWaiters) {
            result = 1; // held or waiting requests: refuse without waiting
            run = 0;
        } else {
            while (ZarvoDevCount(dev, &ZarvoDevShare::inProgress) > 0)
                ZarvoSleepCounted(id);
        }
        ZarvoPlatformUnlock(&id->lock);
    } else if (dev->started) {
        run = 0;
    }
    if (run)
        result = RunStartStop(dev, start);

    if (result == 0) {
        ZarvoPlatformLock(&id->lock);
        if (run)
            dev->started = start;
        if (ZarvoDevIsExportedToPlatform(dev))
            id->startedCount += start ? 1 : -1;
        if (dev != named)
            named->started = start;
        ZarvoPlatformUnlock(&id->lock);
    }
    if (tookSema)
        ZarvoPutSema(&id->sema);
    return result != 0;
}

int32_t OxsStartDevice(ZarvoDev *dev)
{
    return StartStop(dev, 1);
}

int32_t OxsStopDevice(ZarvoDev *dev)
{
    return StartStop(dev, 0);
}
