// Handlers of the major functions other than Plug and Play and IRP_MJ_SCSI:
// create, close and cleanup, device control, power, shutdown and flush, and
// every other request. Each decides by the receiving device's kind whether the
// request is answered here, taken into the core through the common dispatch,
// or passed down under the device's remove lock.
#pragma once

#include "nt/kernel.h"

NTSTATUS ZarvoWinCreateClose(DEVICE_OBJECT *device, IRP *request);
NTSTATUS ZarvoWinDeviceControl(DEVICE_OBJECT *device, IRP *request);
NTSTATUS ZarvoWinPower(DEVICE_OBJECT *device, IRP *request);
NTSTATUS ZarvoWinShutdownFlush(DEVICE_OBJECT *device, IRP *request);
NTSTATUS ZarvoWinDispatchUnsupportedIrp(DEVICE_OBJECT *device, IRP *request);

// Passes a request to the device's target under its remove lock; a remove
// lock that cannot be taken completes the request with the lock's status.
NTSTATUS ZarvoWinPassDownLocked(DEVICE_OBJECT *device, IRP *request);
// Completes a request with a status and information.
NTSTATUS ZarvoWinCompleteRequest(IRP *request, NTSTATUS status, ULONG_PTR information);
