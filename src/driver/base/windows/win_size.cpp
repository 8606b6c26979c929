// The platform's part of a size change.
#include "win_size.h"

#include "daemon.h"
#include "device_kinds.h"
#include "win_driver.h"
#include "win_irp.h"
#include "win_zarvodev.h"
#include "zarvo_dev.h"

// Gets the disk above a resized device to read its geometry again. ZarvoWinSizeChanged references
// the top of the started stack and queues it; the daemon later sends the control request from this
// item. That reference travels with the item, and ZarvoWinUpdateDiskProperties drops it.
static void UpdateDiskPropertiesItem(void *data)
{
    ZarvoWinUpdateDiskProperties(static_cast<DEVICE_OBJECT *>(data));
}

void ZarvoWinUpdateDiskProperties(DEVICE_OBJECT *deviceObject)
{
    if (deviceObject == nullptr)
        return;
    ZarvoWinSendDeviceControl(ZARVO_WIN_IOCTL_DISK_UPDATE_PROPERTIES, deviceObject, nullptr, 0, nullptr, 0);
    ObDereferenceObject(deviceObject);
}

void ZarvoWinSizeChanged(ZarvoDev *device)
{
    if (device == nullptr || device->idState == nullptr)
        return;
    ZarvoDevState *top = device->idState->mappedTop;
    if (top == nullptr || top->winDev == nullptr)
        return;
    int32_t userDev = top->winDev->userDev;
    if (userDev == -1)
        return;
    ZarvoWinZarvoDev *record = ZarvoWinZarvoDevOpen(userDev);
    if (record == nullptr)
        return;
    ZarvoDevState *state = ZarvoDevStateOpen(record);

    DEVICE_OBJECT *stackTop = nullptr;
    bool hasDevice = false;
    ZarvoPlatformLock(&record->lock);
    DEVICE_OBJECT *deviceObject = record->deviceObject;
    if (deviceObject != nullptr) {
        hasDevice = true;
        // Referenced under the lock, so the object outlives the unlock for the state test below.
        ObReferenceObject(deviceObject);
    }
    ZarvoPlatformUnlock(&record->lock);
    if (deviceObject != nullptr) {
        if (ZarvoWinHeader(deviceObject)->pnpState == ZARVO_WIN_PNP_STARTED)
            stackTop = IoGetAttachedDeviceReference(deviceObject);
        ObDereferenceObject(deviceObject);
    }
    // Without a daemon, or when queuing fails, the item never runs, so its reference is dropped
    // here.
    if (stackTop != nullptr &&
        (zarvoDispatchDaemon == nullptr ||
         ZarvoEnqueueForDaemonX(zarvoDispatchDaemon, stackTop, UpdateDiskPropertiesItem, nullptr, 1, 0) != 0))
        ObDereferenceObject(stackTop);
    // A device object that exists but is not started gets neither the update nor the sizeChanged
    // mark.
    if (!hasDevice) {
        ZarvoGetSema(&record->sema);
        record->sizeChanged = 1;
        ZarvoPutSema(&record->sema);
        if (ZarvoWinPseudoBusExists())
            ZarvoWinInvalidatePseudoBus();
    }
    if (state != nullptr)
        ZarvoDevStateClose(state);
    ZarvoWinZarvoDevClose(record);
}
