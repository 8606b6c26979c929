// Plug and Play of the base driver's devices: the dispatcher, the shared
// state machine of the filters, the port records, the port filter as a bus
// filter (it puts a LUN filter on every LUN of its adapter's bus relations
// that the claim rules give one), identifier rewriting of claimed LUNs, the
// removal relations that tie a path to its pseudo disk, usage notification
// counts, and removal of each filter kind. The pseudo bus and the pseudo
// disks have their handlers in pseudo_bus.h and pseudo_disk.h.
//
// PnP requests of one device arrive one at a time from the PnP manager at
// PASSIVE_LEVEL. A port record's semaphore serialises the bus relations work,
// the child list and the removals of one adapter's children; the claim takes
// the supported-list mutex inside it.
#pragma once

#include <cstdint>

#include "nt/kernel.h"

#include "zarvo_sync.h"

// Port numbers of port records.
#define ZARVO_WIN_PORT_ADAPTER (-1)
#define ZARVO_WIN_PORT_MPIO ((int32_t)0x80000001u)
#define ZARVO_WIN_PORT_PSEUDO_BUS ((int32_t)0x80000000u)

// One per port filter and one for the pseudo bus (non-paged, zeroed); all in
// one circular list guarded by the device lock.
struct ZarvoWinPort {
    ZarvoWinPort *next;
    ZarvoWinPort *previous;
    uint32_t references;
    int32_t portNumber;
    DEVICE_OBJECT *device; // referenced while the record lives
    ZarvoSpinLock lock;    // "pPort->lock", class 5
    ZarvoSema sema;        // "pPort->Sema": the child list and the saved relations
};

NTSTATUS ZarvoWinPnp(DEVICE_OBJECT *device, IRP *request);

// The handlers of the three filter kinds and their removals (the removal
// passes the REMOVE down and returns the lower driver's status).
NTSTATUS ZarvoWinNDFiDOPnpHandler(DEVICE_OBJECT *device, IRP *request);
NTSTATUS ZarvoWinPortFiDOPnpHandler(DEVICE_OBJECT *device, IRP *request);
NTSTATUS ZarvoWinScsiLunFiDOPnpHandler(DEVICE_OBJECT *device, IRP *request);
NTSTATUS ZarvoWinRemoveNDFiDO(DEVICE_OBJECT *device, IRP *request);
NTSTATUS ZarvoWinRemovePortFiDO(DEVICE_OBJECT *device, IRP *request);
NTSTATUS ZarvoWinRemoveScsiLunFiDO(DEVICE_OBJECT *device, IRP *request);

// Puts the pseudo disk of the LUN filter's volume in front of a removal
// relations list (*relations may be null, and is replaced by the longer
// list, the given one freed). STATUS_NOT_SUPPORTED when the path has no
// pseudo disk; the list is then left as it was.
NTSTATUS ZarvoWinLunRemovalRelations(DEVICE_OBJECT *lunFilter, DEVICE_RELATIONS **relations);

// Steps shared by the PnP handlers of every kind. To pass down: skip the
// current location and call the target; without a target the request is
// completed with the status it carries. The completion keeps Information.
NTSTATUS ZarvoWinPnpPassDown(DEVICE_OBJECT *device, IRP *request);
NTSTATUS ZarvoWinPnpComplete(IRP *request, NTSTATUS status);
// A QUERY_REMOVE (remove true) or QUERY_STOP: failed with
// STATUS_UNSUCCESSFUL while a usage is in force, else the state is made
// remove- or stop-pending and the request passed down with success. Its
// CANCEL: a pending state goes back to the one before, and the request is
// passed down with success.
NTSTATUS ZarvoWinPnpQueryRemoveOrStop(DEVICE_OBJECT *device, IRP *request, bool remove);
NTSTATUS ZarvoWinPnpCancelRemoveOrStop(DEVICE_OBJECT *device, IRP *request);
// Whether a paging, dump or hibernation usage is in force on the device
// (read under its usage event).
int32_t ZarvoWinUsageInForce(DEVICE_OBJECT *device);
// A successful DEVICE_USAGE_NOTIFICATION of the type, in path or not, as
// counter deltas for ZarvoWinUpdateUsageCounts.
NTSTATUS ZarvoWinApplyUsageNotification(DEVICE_OBJECT *device, DEVICE_USAGE_NOTIFICATION_TYPE type,
                                        BOOLEAN inPath);

// Finds the port record of a device or creates it, and takes a reference. A
// port number other than -1 is stored in a new record, and replaces the
// stored one when that is not negative. Null device: null.
ZarvoWinPort *ZarvoWinPortReference(DEVICE_OBJECT *device, int32_t portNumber);
void ZarvoWinPortDereference(ZarvoWinPort *port);
// The port record after `previous` in the list (the first for null) with one
// reference more, or null past the last; the caller still holds its
// reference on `previous`, which keeps it in the list.
ZarvoWinPort *ZarvoWinNextPort(ZarvoWinPort *previous);

// Brings the port filter's LUN filters in line with its saved bus relations;
// the port record's semaphore is held.
NTSTATUS ZarvoWinProcessPortRelations(DEVICE_OBJECT *portFilter);

// Adjusts the device's usage counts under its usage event, asks PnP to query
// its device state again and passes the change on: a disk filter to its
// port record's device, a pseudo disk to the pseudo bus and to the filter of
// its path. STATUS_NOT_SUPPORTED for the other kinds.
NTSTATUS ZarvoWinUpdateUsageCounts(DEVICE_OBJECT *device, int32_t paging, int32_t dump, int32_t hibernation);

// Name of a PnP minor code for trace lines.
const char *ZarvoWinPnpMinorName(UCHAR minor);
