// The platform's part of a size change: the disk above a device whose size
// changed is told to read its geometry again.
#pragma once

#include "nt/kernel.h"

struct ZarvoDev;

#define ZARVO_WIN_IOCTL_DISK_UPDATE_PROPERTIES 0x70140u

// Platform hook 7. Queues a disk property update of the started stack of the
// user device mapped at top of the device's id on "ddDeamon"; a record that
// has no device object yet keeps the change (sizeChanged) and the pseudo bus
// is asked for new relations. May be called with the id-state semaphore
// held. PASSIVE_LEVEL.
void ZarvoWinSizeChanged(ZarvoDev *device);
// The "ddDeamon" work item: IOCTL_DISK_UPDATE_PROPERTIES to the device object
// (no buffers), then drops the reference the hook took on it.
void ZarvoWinUpdateDiskProperties(DEVICE_OBJECT *deviceObject);
