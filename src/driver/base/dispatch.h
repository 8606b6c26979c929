// The dispatch chain: how pirps move down a column of base devices to the
// platform and complete back up through every frame.
//
// A platform request entering a user device is wrapped by ZarvoTopDispatch in
// an io-state pirp (a pirp whose first frame completes with ZarvoTopPirpDone)
// and sent into the top device of the column mapped at top of that user
// device. ZarvoDispatchX passes a pirp into one base device: into its
// extension's dispatch entry, or for the platform's bottom device to the
// platform through the exit device state. ZarvoIodone walks the frames
// upwards calling each level's completion routine until one keeps the pirp.
//
// Dispatching convention: before passing a pirp to ZarvoDispatchX(dev, ...)
// the caller stores its completion routine (or none) in the pirp's top frame.
// An extension finds its private area at the top frame's callerPrivate while
// its dispatch entry runs, and at the completing frame's callerPrivate while
// its completion routine runs. A completion routine returns nonzero to let the
// completion continue upwards and 0 to keep the pirp (it then continues it
// later with ZarvoIodone or a new dispatch).
//
// Two deferral chains of a device state keep a request from recursing: a pirp
// that reaches the bottom while a ZarvoTopDispatch on its entry device state
// is running is sent by that call after its own dispatch has returned, and an
// io-state pirp whose top completion arrives while a bottom completion on the
// same device state is running is finished by that completion.
//
// Asynchronous pirps may be dispatched and completed at up to DISPATCH_LEVEL;
// synchronous pirps and ZarvoTopSyncIoStart wait and run below it.
#pragma once

#include <cstdint>

#include "nt/io.h"
#include "zarvo_dev.h"

struct Pirp;

#define ZARVO_IO_STATE_CACHE_LIMIT 4

// Takes a platform request into a user device. The caller has marked it
// pending and holds the user device for it until it completes. Requests of
// several threads pass the same device at the same time, each on its own
// thread.
void ZarvoTopDispatch(ZarvoDevState *devState, IRP *request);
// Starts the requests waiting for an io-state pirp, in order. Called by a top
// dispatcher of the device state with its (whole) lock held; returns with it
// held.
void ZarvoStart(ZarvoDevState *devState);
// Appends a request to the waitQueue; the caller holds the state's lock.
void ZarvoPlatformIoEnqueue(ZarvoDevState *devState, IRP *request);
// Dispatches a pirp into a base device. A nonzero releaseIdSema releases the
// device-id state's semaphore, which the caller holds, once the id state's
// lock is taken. For a synchronous pirp the call returns when the request has
// finished; one that finds the device suspended (command 160) waits for its
// resume, or for a caller's pirp (Pirp::forCaller) until its caller goes,
// and then fails without entering the device.
void ZarvoDispatchX(ZarvoDev *dev, Pirp *pirp, int32_t releaseIdSema);
// Wakes the sleepers of a device-id state's channel (the argument): the wake
// of a caller's wait (requester.h) that sleeps there, so that it looks again.
void ZarvoWakeIdWaiters(void *idState);
// The same dispatch, run later on "ddDeamon" with the pirp's deferEntry.
// Returns 0.
int32_t ZarvoDeferredDispatch(ZarvoDev *dev, Pirp *pirp);
// Completes a pirp upwards from its current frame.
void ZarvoIodone(Pirp *pirp);
// Bracket a synchronous top-level section (waits while the user device is
// suspended at top). PASSIVE_LEVEL.
void ZarvoTopSyncIoStart(ZarvoDevState *devState);
void ZarvoTopSyncIoFinish(ZarvoDevState *devState);
// Runs a synchronous top-level request through the column in the calling
// thread; the request has finished when it returns (the caller completes it).
// forCaller: the request is its caller's alone and the calling thread's
// requester frame names it (requester.h): where it waits behind a
// suspension, at top or at a device, it stops waiting when that caller goes
// and fails; the frame then tells that it was cut short.
void ZarvoSyncTopDispatch(ZarvoDevState *devState, IRP *request, int32_t forCaller);

// The platform's completion of an asynchronous request sent to the bottom,
// and the end of a request-less asynchronous pirp. pirp may be null (a
// request sent without one); devState is the exit device state it was sent
// to.
void ZarvoBottomIodone(Pirp *pirp, IRP *request, ZarvoDevState *devState);

// Pirp cache of a device state: filled with one io-state pirp (limit 4) when
// its column is exported to the platform, emptied at unexport.
void ZarvoCreatePirpCache(ZarvoDevState *devState);
void ZarvoDestroyPirpCache(ZarvoDevState *devState);
// The idle io-state pirps of all the state's slots; takes the state's lock.
int32_t ZarvoIoStateCached(ZarvoDevState *devState);

// Internal steps, exposed for the suspension services and the platform.
void ZarvoBottomDispatchX(OxsDeviceIdState *idState, Pirp *pirp);
void ZarvoSendBottom(ZarvoDevState *devState, Pirp *pirp, IRP *request);
void ZarvoSyncBottomDispatch(ZarvoDevState *devState, Pirp *pirp, IRP *request);
int32_t ZarvoTopPirpDone(Pirp *pirp);
void ZarvoTopIodone(IRP *request, ZarvoDevState *devState);
void ZarvoDeferredStart(ZarvoDevState *devState);
