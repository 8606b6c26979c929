// Pseudo disks: the PDOs of the pseudo bus, one for every managed device the
// core exports to Windows and does not hide. The disk class builds an
// ordinary disk stack on each; requests reaching a pseudo disk enter the core
// through the common dispatch.
//
// A pseudo disk is created by the bus relations (pseudo_bus.h), bound both
// ways to its Windows device record, and holds the record's device state and
// one reference on the bus's port record. PnP removes it twice when it is
// removed while still reported: the first removal leaves the PDO in state 1
// and clears the record's claimed mark, the next bus relations drop it, and
// the second removal deletes it.
#pragma once

#include <cstdint>

#include "nt/kernel.h"

#include "devid_state.h"
#include "oxs_status.h"

struct ZarvoWinZarvoDev;
struct ZarvoWinPsdExtension;

// Identifiers and text a pseudo disk reports.
#define ZARVO_WIN_PSD_DEVICE_ID u"SCSI\\Disk&Ven_Oxa&Prod_Zarvo&"
#define ZARVO_WIN_PSD_HARDWARE_ID u"GenDisk"
#define ZARVO_WIN_PSD_COMPATIBLE_ID u"SCSI\\Disk"
#define ZARVO_WIN_PSD_DEVICE_TEXT u"ZarvoDevice by Quorvanel"
// Pseudo disks are named in this directory, "Zarvo%d" and on a collision
// "Zarvo%d-%d" with 1 to 9.
#define ZARVO_WIN_PSD_DIRECTORY "\\Device\\OxaZarvo"
#define ZARVO_WIN_PSD_NAME_TRIES 10

// Creates the PDO of a user device: named, zeroed, header of kind 2, the
// instance text formed from the identity, one object reference of its own
// (dropped when it is deleted). Not yet bound to its record.
// The pseudo disk a Windows device record stands for, or null when the
// record is not a pseudo disk's or has no device object. The record's lock
// is held.
ZarvoWinPsdExtension *ZarvoWinPseudoDiskOf(ZarvoWinZarvoDev *record);

NTSTATUS ZarvoWinCreatePsDPDO(DRIVER_OBJECT *driverObject, const OxsDevIdUnion *identity, uint32_t userDev,
                              DEVICE_OBJECT **pdo);

// Fills the instance text of a pseudo disk (at most `chars` - 1 characters
// and a terminator).
void ZarvoWinPsdInstanceText(const OxsDevIdUnion *identity, uint32_t userDev, WCHAR *text, size_t chars);

// IRP_MJ_PNP of a pseudo disk; the PDO completes every request itself.
NTSTATUS ZarvoWinPsDPDOPnpHandler(DEVICE_OBJECT *device, IRP *request);
// START_DEVICE and REMOVE_DEVICE; both complete the IRP.
NTSTATUS ZarvoWinStartPsDPDO(DEVICE_OBJECT *device, IRP *request);
NTSTATUS ZarvoWinRemovePsDPDO(DEVICE_OBJECT *device, IRP *request);

// Undoes what the bus relations gave a pseudo disk and deletes it: the held
// device state and the binding of its record, its port record reference and
// its own object reference. The bus's port record semaphore is held and the
// PDO is off the bus's lists.
void ZarvoWinDeletePsDPDO(DEVICE_OBJECT *device);

// Counted hiding and showing of the pseudo disk of an identity: 0, 0x8170
// when the identity has no device-id state, 0x8121 when at a transition the
// user device mapped at its top is not a pseudo disk.
OxsStatus ZarvoWinSetPseudoEnabled(const OxsDevIdUnion *identity, int32_t enable);
OxsStatus ZarvoWinEnablePseudo(const OxsDevIdUnion *identity);
OxsStatus ZarvoWinDisablePseudo(const OxsDevIdUnion *identity);
