// The kinds of device object the base driver creates and the extensions they
// carry.
//
// Every extension starts with the common device header; the kind in it decides
// which handler a request reaches and which per-kind record follows the
// header. The layouts are this driver's own: the remove lock and the spin lock
// records are larger than a bare kernel lock, so each extension is sized by its
// structure.
#pragma once

#include <cstdint>

#include "nt/kernel.h"
#include "nt/srb.h"

#include "win_irp.h"
#include "zarvo_sync.h"

struct ZarvoWinZarvoDev;
struct ZarvoWinPort;

// Device kinds (the names are used in trace lines).
#define ZARVO_WIN_KIND_UNDEF 0    // "UndefDO": never created
#define ZARVO_WIN_KIND_NDFIDO 1   // "NDFiDO": lower filter on a native disk PDO
#define ZARVO_WIN_KIND_PSDPDO 2   // "PsDPDO": pseudo disk, child of the pseudo bus
#define ZARVO_WIN_KIND_PSDBFDO 3  // "PsDBFDO": pseudo disk bus FDO
#define ZARVO_WIN_KIND_IOCTLPDO 4 // "IoctlPDO": the control device
#define ZARVO_WIN_KIND_PSDBPDO 5  // "PsDBPDO": the root-enumerated pseudo bus PDO; never ours
#define ZARVO_WIN_KIND_PORTFIDO 6 // "PortFiDO": upper filter on a SCSI adapter PDO
#define ZARVO_WIN_KIND_LUNFIDO 7  // "LunFiDO": filter on a LUN PDO an adapter enumerates
#define ZARVO_WIN_KIND_COUNT 8

// The name of a kind; "Unknown" outside 0..7.
const char *ZarvoWinKindName(int32_t kind);

// "OxAv" read as a little-endian 32-bit word.
#define ZARVO_WIN_DEVICE_SIGNATURE 0x7641784Fu

// Plug and Play states of a device (the header's pnpState).
#define ZARVO_WIN_PNP_INITIALISED 1
#define ZARVO_WIN_PNP_ADDED 2
#define ZARVO_WIN_PNP_STARTED 3
#define ZARVO_WIN_PNP_STOP_PENDING 4
#define ZARVO_WIN_PNP_STOPPED 5
#define ZARVO_WIN_PNP_REMOVE_PENDING 6
#define ZARVO_WIN_PNP_SURPRISE_REMOVED 7
#define ZARVO_WIN_PNP_REMOVED 8

// At the start of every device extension; zeroed and filled by
// ZarvoWinInitDeviceHeader at creation.
struct ZarvoWinDeviceHeader {
    uint32_t signature; // ZARVO_WIN_DEVICE_SIGNATURE
    int32_t kind;       // ZARVO_WIN_KIND_*
    int32_t size;       // extension size in bytes
    DEVICE_OBJECT *device;
    // The PDO the device sits on (the device itself for the control device
    // and pseudo disks).
    DEVICE_OBJECT *pdo;
    // Where requests are passed on: the device the attach returned (the
    // device itself for the control device and pseudo disks).
    DEVICE_OBJECT *target;
    int32_t pnpState;
    int32_t previousPnpState;
    ZarvoWinRemoveLock removeLock; // "RemoveLock"
    // Device usage notifications in force on this device; read and changed
    // only while usageEvent is held.
    int32_t pagingCount;
    int32_t dumpCount;
    int32_t hibernationCount;
    KEVENT usageEvent; // synchronisation event, initially signalled
};

// Native-disk and LUN filters (kinds 1 and 7).
struct ZarvoWinDiskFilterExtension {
    ZarvoWinDeviceHeader header;
    ZarvoWinZarvoDev *winDev; // the disk's Windows device record, or null
    ZarvoWinPort *port;       // port record of the adapter the disk hangs on
    LIST_ENTRY childLinks;    // place in the port filter's child list
    SCSI_ADDRESS address;
    uint32_t entryFlags; // flags of the supported-device list entry that claimed the device
    int32_t gone;        // not reported by the adapter any more, or surprise-removed
    int32_t kept;        // LUN filters: removed by PnP but kept attached for the next start
    int32_t claimed;     // 1 at creation; a LUN filter with 0 is no longer managed
    // Spare request for the release of a frozen queue when pool is short;
    // spareInUse counts the releases waiting for it.
    IRP *spareIrp;
    SCSI_REQUEST_BLOCK spareSrb;
    volatile LONG spareInUse;
    int32_t wmiCapable;    // LUN filters
    int32_t wmiRegistered; // LUN filters
};

// Port filter (kind 6).
struct ZarvoWinPortExtension {
    ZarvoWinDeviceHeader header;
    int32_t portNumber; // -1 at creation
    ZarvoWinPort *port;
    void *adapterDescriptor; // storage adapter descriptor read at start, or null
    // Copy of the adapter's last bus relations answer (non-paged), or null;
    // guarded by the port record's semaphore together with the child list.
    DEVICE_RELATIONS *relations;
    LIST_ENTRY children; // LUN and native-disk filters, through childLinks
    int32_t childCount;
};

// Pseudo disk bus FDO (kind 3).
struct ZarvoWinBusExtension {
    ZarvoWinDeviceHeader header;
    int32_t portNumber; // -1 at creation
    ZarvoWinPort *port;
    LIST_ENTRY reported; // pseudo disks in the current bus relations
    int32_t reportedCount;
    LIST_ENTRY dropped; // taken out of the relations, not yet removed
    int32_t droppedCount;
    ZarvoCondVar channel; // bus removal waits here for `dropped` to empty
    // A shown disk waits for a dropped one to be removed; the removal asks
    // for new relations. Guarded by the port record's semaphore.
    int32_t showWaiting;
};

#define ZARVO_WIN_PSD_INSTANCE_LEN 64
#define ZARVO_WIN_PSD_NAME_LEN 127

// Pseudo disk PDO (kind 2).
struct ZarvoWinPsdExtension {
    ZarvoWinDeviceHeader header;
    ZarvoWinZarvoDev *winDev;
    ZarvoWinPort *port;  // the pseudo bus's port record
    DEVICE_OBJECT *bus;  // the pseudo bus FDO
    LIST_ENTRY busLinks; // in the bus's reported or dropped list
    WCHAR instance[ZARVO_WIN_PSD_INSTANCE_LEN + 1];
    uint32_t userDev;
    WCHAR deviceName[ZARVO_WIN_PSD_NAME_LEN + 1];
    int32_t windowsDeviceNumber;
    int32_t missing;
    int32_t wmiRegistered;
    IRP *pendedVeto;
    volatile LONG openCount;
    int32_t claimed; // SRB_FUNCTION_CLAIM_DEVICE taken by the class driver above
};

// The header of one of this driver's devices.
inline ZarvoWinDeviceHeader *ZarvoWinHeader(DEVICE_OBJECT *device)
{
    return static_cast<ZarvoWinDeviceHeader *>(device->DeviceExtension);
}
inline int32_t ZarvoWinKind(DEVICE_OBJECT *device)
{
    return ZarvoWinHeader(device)->kind;
}

// Stores the current state as the previous one and sets the new one;
// returns the previous state.
int32_t ZarvoWinSetPNPState(DEVICE_OBJECT *device, int32_t state);
// Puts the previous state back (the state and the previous state swap).
void ZarvoWinRestorePNPState(DEVICE_OBJECT *device);
