// The pseudo disk bus: the FDO the base driver puts on its root-enumerated
// bus device, its PnP handling, and the bus relations that make pseudo disks
// appear (a claimed, shown Windows record without a PDO) and disappear (an
// unclaimed or hidden one is marked missing and moved to the dropped list
// until PnP removes it).
//
// The bus's port record semaphore guards the reported and dropped lists; the
// dropped count is also changed under the port record's spin lock, on which
// the bus removal sleeps until it reaches 0.
#pragma once

#include <cstdint>

#include "nt/kernel.h"

#include "oxs_status.h"

// IRP_MJ_PNP of the bus FDO.
NTSTATUS ZarvoWinPsDBFDOPnpHandler(DEVICE_OBJECT *device, IRP *request);

// The bus relations answer: creates and drops pseudo disks, then lists the
// reported ones (paged pool, each with an object reference).
// STATUS_NOT_SUPPORTED for another device, STATUS_INSUFFICIENT_RESOURCES when
// the list cannot be allocated (*relations is then null).
NTSTATUS ZarvoWinPsDBusRelations(DEVICE_OBJECT *bus, DEVICE_RELATIONS **relations);

// Takes a pseudo disk that PnP removes for good off the bus's dropped list
// (and off the reported list, should it still be there) and wakes the bus
// removal when the dropped list became empty.
void ZarvoWinPsDBusForget(DEVICE_OBJECT *pseudoDisk);

// Whether the pseudo bus or a pseudo disk reports itself disableable:
// disabling was forced (ZarvoWinForceDisableable), or DisableOnPseudoBusIsAllowed
// is 1 and no usage is in force on the device.
int32_t ZarvoWinPseudoDisableable(DEVICE_OBJECT *device);

// Set once disabling has been forced; never cleared while the driver is
// loaded.
extern volatile int32_t zarvoWinDisableForced;

// The Windows side of the base command that makes the pseudo devices
// disableable: when disabling is refused by DisableOnPseudoBusIsAllowed or a
// usage is in force on the pseudo bus, force it, and ask PnP to query the
// device state of the bus and of every pseudo disk with a usage in force.
// Always 0.
OxsStatus ZarvoWinForceDisableable(void);
