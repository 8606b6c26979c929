// The Gpx services that wrap the base driver's for managers: suspension,
// pirps sent down and completed, split pirps, SCSI commands and properties on
// the device below, size changes, and the hexadecimal reader of the KMD
// records.
#include "gpx_internal.h"

#include <cstring>

#include "dispatch.h"
#include "pirp.h"
#include "scsi_cmd.h"
#include "size_update.h"
#include "split_pirp.h"
#include "suspend.h"
#include "vlu_props.h"
#include "zarvo_dev.h"

void GpxDeviceSuspend(GpxDeviceContext *context)
{
    OxsSimpleSuspendDevice(context->exportedDevice);
}

void GpxDeviceResume(GpxDeviceContext *context)
{
    OxsSimpleResumeDevice(context->exportedDevice);
}

OxsSuspendHandle *GpxDeviceSuspendX(GpxDeviceContext *context, uint32_t milliseconds)
{
    return OxsSuspendDevice(context->exportedDevice, milliseconds);
}

OxsStatus GpxDeviceResumeX(OxsSuspendHandle *handle)
{
    return OxsResumeDevice(handle);
}

OxsStatus GpxDeviceSuspendXStatus(OxsSuspendHandle *handle, uint32_t wait, uint32_t milliseconds)
{
    return OxsSuspendDeviceStatus(handle, wait, milliseconds);
}

// While OxavGpx's entry or completion runs for a pirp, its area is the
// private area of the device above the current frame: the dispatch convention
// gives it there to the dispatch entry and to the completion routine alike.
GpxPirpArea *GpxGetPirpArea(Pirp *pirp)
{
    return static_cast<GpxPirpArea *>(pirp->top->callerPrivate);
}

static void PrepareDown(GpxDeviceContext *context, Pirp *pirp)
{
    GpxGetPirpArea(pirp)->context = context;
    pirp->top->completion = GpxCompletion;
}

void GpxDispatchDown(GpxDeviceContext *context, Pirp *pirp, void *unused, int32_t releaseIdSema)
{
    (void)unused;
    PrepareDown(context, pirp);
    ZarvoDispatchX(context->extensionDevice, pirp, releaseIdSema);
}

int32_t GpxDeferredDispatchDown(GpxDeviceContext *context, Pirp *pirp, void *unused, int32_t releaseIdSema)
{
    (void)unused;
    (void)releaseIdSema;
    PrepareDown(context, pirp);
    return ZarvoDeferredDispatch(context->extensionDevice, pirp);
}

void GpxIodoneUp(Pirp *pirp)
{
    ZarvoIodone(pirp);
}

// A synchronous pirp's creator waits for the dispatch to return and finishes
// it itself; any other is completed upwards here.
static void FinishPirp(Pirp *pirp)
{
    if (pirp->syncSema == nullptr)
        ZarvoIodone(pirp);
}

void GpxSucceedPirp(Pirp *pirp)
{
    ZarvoSucceedPirp(pirp);
    FinishPirp(pirp);
}

void GpxFailPirp(Pirp *pirp, int32_t unused)
{
    (void)unused;
    ZarvoFailPirpX(pirp, OXS_STATUS_FAILED);
    FinishPirp(pirp);
}

// Room of the area pushed onto a split child: OxavGpx's level size, so that
// the areas of the levels below keep their alignment.
#define GPX_SPLIT_AREA_ROOM                                                                                  \
    ((GPX_PIRP_AREA_SIZE + ZARVO_LEVEL_SIZE_ALIGN - 1) & ~(uint32_t)(ZARVO_LEVEL_SIZE_ALIGN - 1))

Pirp *GpxCreateSplitPirp(Pirp *parent, GpxDeviceContext *context, uint64_t byteOffset, int32_t bufferOffset,
                         uint64_t *length, int32_t wait)
{
    Pirp *child =
        OxavCreateSplitPirp(parent, context->extensionDevice, byteOffset, bufferOffset, length, wait);
    if (child == nullptr)
        return nullptr;
    // The child starts below this extension: its first frame goes to the
    // device below, and OxavGpx's area sits before that device's own, where
    // the dispatch convention looks for it.
    char *base = static_cast<char *>(ZarvoPirpPrivateBase(child));
    memset(base, 0, GPX_PIRP_AREA_SIZE);
    child->top->callerPrivate = base;
    child->top->ownPrivate = base + GPX_SPLIT_AREA_ROOM;
    GpxGetPirpArea(child)->context = context;
    return child;
}

Pirp *GpxDestroySplitPirp(Pirp *child)
{
    child->top = &child->frames[0];
    child->top->callerPrivate = nullptr;
    child->top->ownPrivate = ZarvoPirpPrivateBase(child);
    return OxavDestroySplitPirp(child);
}

uint32_t GpxCdbRw(GpxDeviceContext *context, uint64_t byteOffset, void *buffer, int32_t flag, uint64_t length,
                  int32_t isRead, uint64_t *done)
{
    return ZxCdbRwX(context->extensionDevice, byteOffset, buffer, flag, 0, length, isRead, done);
}

OxsStatus GpxSendScsiCmd(GpxDeviceContext *context, const ZarvoSCSICdb_t *cdb, ZarvoSCSIStatus_t *status)
{
    return ZxSendScsiCmd(context->extensionDevice, cdb, status);
}

OxsStatus GpxVluGetProp(GpxDeviceContext *context, const char *name, void *buffer, uint32_t *length,
                        uint32_t value)
{
    return ZxVluGetProp(context->extensionDevice, name, buffer, length, value);
}

OxsStatus GpxVluSetProp(GpxDeviceContext *context, const char *name, void *buffer, uint32_t length)
{
    return ZxVluSetProp(context->extensionDevice, name, buffer, length);
}

void GpxUpdateSizeUp(GpxDeviceContext *context)
{
    ZarvoDev *exported = context->exportedDevice;
    if (ZarvoOwnsSema(&exported->idState->sema))
        ZxUpdateSizeUpGuts(exported);
    else
        ZxUpdateSizeUp(exported);
}

uint32_t GpxHtoI(const char *text)
{
    uint32_t value = 0;
    if (text == nullptr)
        return 0;
    for (const char *c = text; *c; c++) {
        int digit = *c < ':' ? *c - '0' : *c <= 'Z' ? *c - 55 : *c - 87;
        value = value * 16 + (uint32_t)digit;
    }
    return value;
}
