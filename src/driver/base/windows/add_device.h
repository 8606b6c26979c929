// AddDevice and the devices it creates: the port filter on SCSI adapters, the
// pseudo bus FDO on the root-enumerated pseudo bus, and the native-disk filter
// under the disk class.
#pragma once

#include <cstdint>

#include "nt/kernel.h"

// Always STATUS_SUCCESS: a device that cannot be filtered stays without this
// driver. Attaches at most one device object to the PDO's stack.
NTSTATUS ZarvoWinAddDevice(DRIVER_OBJECT *driverObject, DEVICE_OBJECT *pdo);

NTSTATUS ZarvoWinCreateNDFiDO(DRIVER_OBJECT *driverObject, DEVICE_OBJECT *pdo, uint32_t flags,
                              DEVICE_OBJECT **device);
NTSTATUS ZarvoWinCreatePsBFDO(DRIVER_OBJECT *driverObject, DEVICE_OBJECT *pdo, DEVICE_OBJECT **device);
NTSTATUS ZarvoWinCreateScsiPortFiDO(DRIVER_OBJECT *driverObject, DEVICE_OBJECT *pdo, DEVICE_OBJECT **device);

// The PDO is one of this driver's pseudo disks (its device ID begins
// "SCSI\Disk&Ven_Oxa&Prod_Zarvo&", any case).
int32_t ZarvoWinIsPseudoDevice(DEVICE_OBJECT *pdo);

// Root devices by hardware id: "Root\Quorvanel" is the pseudo bus,
// "Detected\MPIO" the MPIO adapter.
#define ZARVO_WIN_ROOT_CLASS_PSEUDO_BUS 5
#define ZARVO_WIN_ROOT_CLASS_MPIO 48
NTSTATUS ZarvoWinClassifyRootDevice(DEVICE_OBJECT *pdo, int32_t *rootClass);
// STATUS_SUCCESS when the PDO's class is the SCSI adapter class,
// STATUS_OBJECT_TYPE_MISMATCH otherwise, or the property query's failure.
NTSTATUS ZarvoWinIsScsiPort(DEVICE_OBJECT *pdo);

// The pseudo bus PDO once the bus FDO exists, else null.
extern DEVICE_OBJECT *zarvoWinPseudoBusPdo;
