// Plug and Play of the base driver's devices: the dispatcher, the shared
// state machine of the filters, the port filter as a bus filter (it puts a LUN
// filter on every LUN of its adapter's bus relations that the claim rules
// give one), identifier rewriting of claimed LUNs, the pseudo bus FDO, usage
// notification counts, and removal of each kind.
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

NTSTATUS ZarvoWinUpdateUsageCounts(DEVICE_OBJECT *device, int32_t paging, int32_t dump, int32_t hibernation);

// Name of a PnP minor code for trace lines.
const char *ZarvoWinPnpMinorName(UCHAR minor);
