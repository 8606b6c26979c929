// Handlers of the major functions other than Plug and Play and IRP_MJ_SCSI:
// create, close and cleanup, device control, power, shutdown and flush, and
// every other request. Each decides by the receiving device's kind whether the
// request is answered here, taken into the core through the common dispatch,
// or passed down under the device's remove lock.
#pragma once

#include "nt/kernel.h"

#include "request_complete.h"

NTSTATUS ZarvoWinCreateClose(DEVICE_OBJECT *device, IRP *request);
NTSTATUS ZarvoWinDeviceControl(DEVICE_OBJECT *device, IRP *request);
NTSTATUS ZarvoWinPower(DEVICE_OBJECT *device, IRP *request);
NTSTATUS ZarvoWinShutdownFlush(DEVICE_OBJECT *device, IRP *request);
// (Re-)registers the control device for the shutdown notification so that it
// comes before those of the disks started until now (the core's
// suspensionHeld service). PASSIVE_LEVEL.
void ZarvoWinShutdownFirst(void);
NTSTATUS ZarvoWinDispatchUnsupportedIrp(DEVICE_OBJECT *device, IRP *request);

// Product device controls on disk devices (buffered, read and write access).
// 0x2DE680: the 40 bytes of the disk's identity union from its kind onwards,
// answered by native-disk filters and pseudo disks. 0x2DE684: a 4-byte
// answer, bit 0 set when an extension holds the device (answered by the
// extension chain). 0x2DE688: the 4-byte block size (the LUNZ flag on
// multipath disks).
#define ZARVO_WIN_IOCTL_DEVICE_IDENTITY 0x2DE680u
#define ZARVO_WIN_DEVICE_IDENTITY_BYTES 40u
#define ZARVO_WIN_IOCTL_DEVICE_HELD 0x2DE684u
#define ZARVO_WIN_IOCTL_BLOCK_SIZE 0x2DE688u

// Answers 0x2DE680 on a native-disk filter or pseudo disk bound to a record
// whose identity is valid (and not an address identity): true when the
// request was completed here, with its status in *status; a remove lock
// that cannot be taken also completes it (with the lock's status).
bool ZarvoWinGetDeviceIdIoctl(ULONG code, DEVICE_OBJECT *device, IRP *request, NTSTATUS *status);

// Passes a request to the device's target under its remove lock; a remove
// lock that cannot be taken completes the request with the lock's status.
NTSTATUS ZarvoWinPassDownLocked(DEVICE_OBJECT *device, IRP *request);
