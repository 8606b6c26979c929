// The Windows ends of the request path: the common dispatch that takes the
// requests reaching the base driver's disk devices into the core, the
// IRP_MJ_SCSI entry, the bottom dispatch that sends a request below the exit
// user device with its completion, and the held-request queue of a device
// state.
//
// Remove locks: the common dispatch holds the receiving device's remove lock
// for the whole life of a request (released by ZarvoWinCompleteTopRequest or,
// for synchronous requests, here). The bottom dispatch holds the target's
// remove lock while a pirp's request is below it.
#pragma once

#include <cstdint>

#include "nt/kernel.h"

struct ZarvoDevState;
struct Pirp;
struct OxsRequesterFrame;

NTSTATUS ZarvoPlatformCommonDispatch(DEVICE_OBJECT *deviceObject, IRP *request);
// Work-item routine of a synchronous request that arrived above APC_LEVEL.
void ZarvoPlatformCommonDispatchWorker(DEVICE_OBJECT *deviceObject, PVOID context);

// IRP_MJ_SCSI (internal device control) entry of the driver.
NTSTATUS ZarvoWinScsi(DEVICE_OBJECT *deviceObject, IRP *request);

// Sends a request below the exit user device devState.
void ZarvoPlatformBottomDispatch(ZarvoDevState *devState, IRP *request);
NTSTATUS ZarvoPlatformBottomIodone(DEVICE_OBJECT *deviceObject, IRP *request, PVOID context);

// The end of a top-level request taken in by the common dispatch: releases
// the remove lock of the device it entered and completes it (the core's
// completeTopRequest service).
void ZarvoWinCompleteTopRequest(ZarvoDevState *devState, IRP *request);

// Held-request queue of a device state (hooks 17 and 18); the caller holds
// the state's lock.
void ZarvoPlatformHoldEnqueue(ZarvoDevState *devState, IRP *request);
IRP *ZarvoPlatformHoldDequeue(ZarvoDevState *devState, IRP **out);

// A top-level request held while its user device is suspended at top can be
// cancelled (the core's holdTopRequest and releaseTopRequest services): the
// cancel routine completes it with STATUS_CANCELLED. The caller holds the
// state's lock.
int32_t ZarvoWinHoldTopRequest(ZarvoDevState *devState, IRP *request);
int32_t ZarvoWinReleaseTopRequest(IRP *request);

// While a user program's synchronous request waits in the core, its cancel
// tells the waiting thread's requester frame that the caller has gone (the
// core's armRequestCancel and disarmRequestCancel services).
void ZarvoWinArmRequestCancel(IRP *request);
void ZarvoWinDisarmRequestCancel(IRP *request, OxsRequesterFrame *frame);

// The pirp slot of a request: the Context of its next lower stack location.
Pirp *ZarvoWinRequestPirp(IRP *request);
void ZarvoWinSetRequestPirp(IRP *request, Pirp *pirp);

// Four Info lines about a failed SCSI request (SRB of function
// EXECUTE_SCSI that did not succeed), the first "<prefix>: TargetId (0x%x)".
void ZarvoWinLogFailedScsi(const char *prefix, DEVICE_OBJECT *deviceObject, IRP *request);
