// Holding I/O back: suspension at top of a user device, the simple suspension
// of one base device, and disabling a base device.
//
// Suspensions nest; held requests are re-dispatched in arrival order when the
// last suspension ends, unless a new suspension begins meanwhile, which stops
// the re-dispatching and leaves the rest held. All waits run at PASSIVE_LEVEL.
#pragma once

#include <cstdint>

#include "zarvo_dev.h"

// Holds new top-level requests of the user device on its suspendQueue and
// waits until the requests already taken in have completed and no
// synchronous top-level section runs. Returns the state's suspendResult.
// Each call is matched by one OxsResumeIoAtTop.
uint32_t OxsSuspendIoAtTop(ZarvoDevState *devState);
void OxsResumeIoAtTop(ZarvoDevState *devState);

// Suspends a base device (new asynchronous pirps queue on it) and waits until
// the pirps inside it have drained; the resume dispatches the queued pirps
// again in order.
void OxsSimpleSuspendDevice(ZarvoDev *dev);
void OxsSimpleResumeDevice(ZarvoDev *dev);

// While a device's disable count is above 0 the dispatch chain rejects new
// pirps to it. The first disable waits until the pirps inside the device have
// finished. Disables and enables pair up; serialised by the id state's
// disable semaphore.
void ZxDisableDevice(ZarvoDev *dev);
void ZxEnableDevice(ZarvoDev *dev);
