// The multipath driver's one device, the DSM control device "\Device\OxavDsm"
// ("\\.\OxavDsm", administrators only): created by AddDevice for the driver's
// root device node, it carries the disk-interface notifications while it is
// started and takes the command blocks of user programs and of the base
// driver.
//
// The control device pointer is set once by AddDevice (a second root node
// gets nothing) and cleared by the removal, which the device refuses while a
// DSM is registered. IRP handlers run at PASSIVE_LEVEL, the PnP ones on the
// PnP thread; every handler that passes a request down holds the device's
// remove lock for it.
#pragma once

#include <cstdint>

#include "nt/kernel.h"

#define ZX_DSM_CONTROL_TAG 0x2078704Du     // "Mpx " in memory order
#define ZX_DSM_REMOVE_LOCK_TAG 0x4D61784Fu // "OxaM" in memory order

struct ZxDsmControlExtension {
    uint32_t tag; // ZX_DSM_CONTROL_TAG
    uint32_t reserved;
    DEVICE_OBJECT *self;  // the control device
    DEVICE_OBJECT *pdo;   // the root device node it was added for
    DEVICE_OBJECT *lower; // the device it is attached to
    IO_REMOVE_LOCK removeLock;
};
static_assert(sizeof(ZxDsmControlExtension) == 64, "control device extension");

// The control device, or null while there is none.
extern DEVICE_OBJECT *zxDsmControlDevice;

// Installs the control device's IRP handlers and AddDevice in the driver
// object, the routing's callout for packet commands of module "mpio" and
// the 32-bit directed-I/O conversion.
void ZxDsmInstallControlDevice(DRIVER_OBJECT *driver);

// Creates the control device on the PDO's stack, or does nothing when it
// exists already: STATUS_SUCCESS, or the failure of the creation, attach or
// link (nothing is left behind then).
NTSTATUS ZxDsmAddDevice(DRIVER_OBJECT *driver, DEVICE_OBJECT *pdo);
// Plug and Play of the control device: the start registers the disk
// interface notifications, a query-remove is refused with STATUS_DEVICE_BUSY
// while a DSM is registered, the removal undoes AddDevice.
NTSTATUS ZxDsmControlPnp(DEVICE_OBJECT *device, IRP *request);
// The command blocks (IOCTL_OXAV_IOCMD, IOCTL_OXAV_PACKET_IOCMD) and the
// device-property query; any other code STATUS_INVALID_DEVICE_REQUEST. The
// first named-module command of a user program turns on the periodic
// storage-system update when MpxPeriodicArrayInfo asks for it. Completes the
// request.
NTSTATUS ZxDsmControlDeviceControl(DEVICE_OBJECT *device, IRP *request);
