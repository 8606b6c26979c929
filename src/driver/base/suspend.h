// Holding I/O back: suspension at top of a user device, suspension of one
// base device (simple, or timed with an automatic resume), and disabling a
// base device.
//
// Suspensions nest; held requests are re-dispatched in arrival order when the
// last suspension ends, unless a new suspension begins meanwhile, which stops
// the re-dispatching and leaves the rest held. All waits run at PASSIVE_LEVEL.
// The suspension of a user device's bottom I/O and start and stop of a device
// are declared in devid.h.
#pragma once

#include <cstdint>

#include "oxs_status.h"
#include "suspend_handle.h"
#include "zarvo_dev.h"

// Holds new top-level requests of the user device on its suspendQueue and
// waits until the requests already taken in have completed and no
// synchronous top-level section runs. Returns the state's suspendResult.
// Each call is matched by one OxsResumeIoAtTop.
uint32_t OxsSuspendIoAtTop(ZarvoDevState *devState);
void OxsResumeIoAtTop(ZarvoDevState *devState);
// Holds a top-level request that arrived while the user device is suspended
// at top: appended to suspendQueue, cancellable through the platform's
// holdTopRequest. Called with the state's lock held; returns with it
// released.
void ZarvoHoldTopRequest(ZarvoDevState *devState, IRP *request);
// The platform's cancel routine of a held request: takes it off the queue
// (unless the resume already took it) and completes it through the
// platform's completeTopRequest; the caller has set its cancelled status.
// Up to DISPATCH_LEVEL; no lock held.
void ZarvoCancelHeldTopRequest(ZarvoDevState *devState, IRP *request);

// Suspends a base device: new asynchronous pirps queue on it and synchronous
// ones wait (start and stop pirps pass). It does not wait for the pirps
// inside. With milliseconds nonzero the device resumes by itself after that
// time. Null when no time-out can be armed (nothing is then suspended).
OxsSuspendHandle *OxsSuspendDevice(ZarvoDev *dev, uint32_t milliseconds);
// Ends the suspension and frees the handle: 0, or OXS_STATUS_WAITED when the
// suspension had already ended by its time.
OxsStatus OxsResumeDevice(OxsSuspendHandle *handle);
// Whether the device has drained (queueing and no asynchronous pirp inside).
// With wait, sleeps until it has, at most milliseconds when nonzero. 0
// drained; OXS_STATUS_WAITED the suspension already ended by its time;
// OXS_STATUS_NO_MORE the wait's limit passed first, or its caller went
// (requester.h: the request was cancelled or its handle cleaned up; the
// command is then cut short); OXS_STATUS_BUSY not yet drained;
// OXS_STATUS_NO_TIMER no time-out could be armed for the wait.
OxsStatus OxsSuspendDeviceStatus(OxsSuspendHandle *handle, uint32_t wait, uint32_t milliseconds);

// The same two steps with a handle the caller owns (a device's own extOp):
// the suspend fills the whole handle and answers 0 or OXS_STATUS_NO_TIMER;
// the resume leaves the handle to its owner.
OxsStatus OxsSuspendDeviceWithHandle(OxsSuspendHandle *handle, ZarvoDev *dev, uint32_t milliseconds);
OxsStatus OxsResumeDeviceWithHandle(OxsSuspendHandle *handle);

// Suspends a base device and waits until the pirps inside it have drained;
// the resume dispatches the queued pirps again in order.
void OxsSimpleSuspendDevice(ZarvoDev *dev);
void OxsSimpleResumeDevice(ZarvoDev *dev);

// While a device's disable count is above 0 the dispatch chain rejects new
// pirps to it. The first disable waits until the pirps inside the device have
// finished. Disables and enables pair up; serialised by the id state's
// disable semaphore.
void ZxDisableDevice(ZarvoDev *dev);
void ZxEnableDevice(ZarvoDev *dev);
