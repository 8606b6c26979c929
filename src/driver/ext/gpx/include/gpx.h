// The generic extension's services for managers.
//
// OxavGpx registers the extension "GPX" with the base driver at one or more
// levels and keeps a context for every device the base offers it there. A
// manager (a kernel driver that wants to see the I/O of base devices without
// being a base extension itself) attaches to one level with GpxAttach, opens
// the devices it wants, and from then on its dispatch entry receives every
// pirp of those devices. User-mode commands reach a manager by name as packet
// command 1 (named command) or 2 (packet command) of module "GPX".
//
// Locks: the attach semaphore (reader/writer; exclusive to change a level's
// manager list, shared to walk it) and, per level, the instance semaphore
// ("GpxInstanceSema", count 1) that guards the level's lists and every manager
// callout except the capacity-change callout. The attach semaphore is always
// taken before an instance semaphore. Managers take the instance semaphore
// themselves (GpxGetManagerSema) when they open or close devices outside a
// callout. Everything here runs at PASSIVE_LEVEL unless said otherwise.
#pragma once

#include <cstdint>

#include "cirlist.h"
#include "devid_state.h"
#include "oxs_status.h"

#include "oxav_mpapi/gpx_iocmd.h"

struct ZarvoDev;
struct Pirp;
struct IocmdPacket;
struct OxsSuspendHandle;
struct ZarvoSCSICdb_t;
struct ZarvoSCSIStatus_t;

#define GPX_API_VERSION 2
#define GPX_LEVELS 11 // levels 0 to 10, as the base's
// Bytes of OxavGpx's private area in every pirp, and the manager's share.
#define GPX_PIRP_AREA_SIZE 208
#define GPX_MANAGER_PIRP_MAX 192

// Event bits of log module "GPX".
#define GPX_EVENT_IO 0x1u
#define GPX_EVENT_IOCMD 0x2u
#define GPX_EVENT_START_STOP 0x4u
#define GPX_EVENT_MANAGE 0x8u
#define GPX_EVENT_RECOGNIZE 0x10u
#define GPX_EVENT_UNRECOGNIZE_ERROR 0x20u
#define GPX_EVENT_INIT 0x40u
#define GPX_EVENT_ATTACH 0x80u

struct GpxManagerNode;

// One per device recognised at a level (non-paged pool). Owned by OxavGpx;
// managers read it and pass it back to the services below.
struct GpxDeviceContext {
    ZarvoDev *extensionDevice; // the base device offered to GPX (below it)
    int32_t level;
    int32_t openCount;        // opens by the owning manager
    GpxManagerNode *owner;    // the manager holding the device open, or null
    void *managerArea;        // the owner's per-device area (from its first open)
    ZarvoLe managerLinks;     // in the owner's list of open devices
    ZarvoLe levelLinks;       // in the level's device queue
    uint32_t unrecognizing;   // set while the base withdraws the device
    uint32_t ioSeen;          // set by every dispatch of the device
    ZarvoDev *exportedDevice; // GPX's own device at this level (above extensionDevice)
};

// A manager's completion routine for a pirp it sent down (GpxPirpArea):
// 0 ends the completion at this level (the manager owns the pirp and
// continues it later with GpxIodoneUp), nonzero lets it continue upwards.
// Runs up to DISPATCH_LEVEL.
typedef int32_t (*GpxManagerCompletion)(Pirp *pirp);

// OxavGpx's private area of a pirp. Zeroed before a manager's dispatch entry
// sees the pirp.
struct GpxPirpArea {
    GpxDeviceContext *context;
    GpxManagerCompletion completion;
    unsigned char manager[GPX_MANAGER_PIRP_MAX]; // the manager's own room
};
static_assert(sizeof(GpxPirpArea) == GPX_PIRP_AREA_SIZE, "GpxPirpArea is 208 bytes");

// Supplied and owned by the manager; OxavGpx writes only the two links. Null
// entries are skipped.
struct GpxManagerNode {
    uint32_t apiVersion;             // GPX_API_VERSION
    char name[GPX_MANAGER_NAME_LEN]; // compared over 8 characters, case-sensitive
    int32_t level;                   // the level it attaches to
    uint32_t deviceAreaSize;         // bytes of the per-device area given at a first open
    uint32_t pirpAreaSize;           // at most GPX_MANAGER_PIRP_MAX
    // Every pirp of a device the manager has open. The manager sends it on
    // (GpxDispatchDown) or finishes it (GpxSucceedPirp, GpxFailPirp).
    void (*dispatch)(GpxDeviceContext *context, Pirp *pirp);
    // A named command from user mode: its buffer in kernel memory.
    OxsStatus (*command)(uint32_t command, void *buffer, uint32_t length);
    // Each device context of the level: the existing ones at attach (when
    // asked), new ones as they are recognised and started.
    void (*recognize)(GpxDeviceContext *context);
    // The base withdraws a device the manager holds: 0 gives it up.
    int32_t (*release)(GpxDeviceContext *context);
    // First open and last close of a device by this manager (managerArea is
    // set for both).
    void (*open)(GpxDeviceContext *context);
    void (*close)(GpxDeviceContext *context);
    // A packet command from user mode: the packets after the header.
    OxsStatus (*packetCommand)(uint32_t command, uint32_t count, IocmdPacket *packets);
    // Asked before a held device is withdrawn: nonzero keeps it.
    int32_t (*unrecognizeQuery)(GpxDeviceContext *context);
    // The base could not withdraw a device the manager agreed to release.
    void (*unrecognizeFailed)(GpxDeviceContext *context);
    // The manager's own settings (OxavGpx never reads them).
    uint64_t settings[4];
    // The capacity of a held device changed; called with the device open for
    // the manager and without the instance semaphore.
    void (*sizeChanged)(GpxDeviceContext *context);
    ZarvoLe links;     // in the level's manager list (OxavGpx)
    ZarvoLe *openList; // devices this manager has open, through managerLinks (OxavGpx)
};

// Match routine of GpxDeviceLookup: nonzero accepts the context.
typedef int32_t (*GpxDeviceMatch)(GpxDeviceContext *context, void *first, void *second);

// ---- managers ------------------------------------------------------------------------

// 0 attached; -1 refused (API version, no instance at the level, pirp area
// too big, or the base shutting down). With recognizeExisting the node's
// recognise callout is called for every device of the level.
int32_t GpxAttach(GpxManagerNode *node, int32_t recognizeExisting);
// 0 detached; -1 while the manager still has devices open. With forceClose
// the manager's open devices are closed first.
int32_t GpxDetach(GpxManagerNode *node, int32_t forceClose);
// The node's recognise callout for every device of its level. The caller
// holds the instance semaphore.
void GpxRecognizeAllDevices(GpxManagerNode *node);
// The first device of the node's level that match accepts, or null. The
// caller holds the instance semaphore.
GpxDeviceContext *GpxDeviceLookup(GpxManagerNode *node, GpxDeviceMatch match, void *first, void *second);

// The instance semaphore of the node's level.
void GpxGetManagerSema(GpxManagerNode *node);
void GpxPutManagerSema(GpxManagerNode *node);
int32_t GpxOwnsManagerSema(GpxManagerNode *node);

// ---- opening devices (instance semaphore held) -----------------------------------------

// The manager area of the device opened for node, or null: the device is
// open by another manager, is being withdrawn, cannot be started, or is not
// open yet and firstOpenAllowed is 0. Repeated opens return the same area
// and need as many closes.
void *GpxDeviceOpen(GpxDeviceContext *context, GpxManagerNode *node);
void *GpxDeviceOpenX(GpxDeviceContext *context, GpxManagerNode *node, int32_t firstOpenAllowed);
// The device context of the node's level for a 64-byte device id, opened for
// node; null when there is none or the open fails.
GpxDeviceContext *GpxDeviceOpenFromDeviceId(const OxsDevIdUnion *deviceId, GpxManagerNode *node);
GpxDeviceContext *GpxDeviceOpenFromDeviceIdX(const OxsDevIdUnion *deviceId, GpxManagerNode *node,
                                             int32_t firstOpenAllowed);
// Drops one open; the last close calls the close callout and frees the
// manager area.
void GpxDeviceClose(GpxDeviceContext *context);

// ---- suspension of the exported device ------------------------------------------------

void GpxDeviceSuspend(GpxDeviceContext *context);
void GpxDeviceResume(GpxDeviceContext *context);
// As OxsSuspendDevice, OxsResumeDevice and OxsSuspendDeviceStatus.
OxsSuspendHandle *GpxDeviceSuspendX(GpxDeviceContext *context, uint32_t milliseconds);
OxsStatus GpxDeviceResumeX(OxsSuspendHandle *handle);
OxsStatus GpxDeviceSuspendXStatus(OxsSuspendHandle *handle, uint32_t wait, uint32_t milliseconds);

// ---- pirps -----------------------------------------------------------------------------

// OxavGpx's area of a pirp: valid in the manager's dispatch entry and in its
// completion routine. Any level.
GpxPirpArea *GpxGetPirpArea(Pirp *pirp);
// Stores the context in the pirp's area, sets OxavGpx's completion routine
// (which calls the area's manager completion) and sends the pirp to the
// device below this extension; the deferred form through the base's
// dispatch daemon. `unused` is ignored; releaseIdSema is the base's
// argument (0 unless the caller holds the id state's semaphore).
void GpxDispatchDown(GpxDeviceContext *context, Pirp *pirp, void *unused, int32_t releaseIdSema);
int32_t GpxDeferredDispatchDown(GpxDeviceContext *context, Pirp *pirp, void *unused, int32_t releaseIdSema);
// Completes the pirp upwards from the current frame.
void GpxIodoneUp(Pirp *pirp);
// Marks success (failure with OXS_STATUS_FAILED); a synchronous pirp is left
// to its creator, any other is completed upwards. `unused` is ignored.
void GpxSucceedPirp(Pirp *pirp);
void GpxFailPirp(Pirp *pirp, int32_t unused);
// A child of parent over part of its transfer, on the extension device, with
// a zeroed GpxPirpArea of its own; null when the base cannot split. As
// OxavCreateSplitPirp.
Pirp *GpxCreateSplitPirp(Pirp *parent, GpxDeviceContext *context, uint64_t byteOffset, int32_t bufferOffset,
                         uint64_t *length, int32_t wait);
// Frees a child from GpxCreateSplitPirp; returns what OxavDestroySplitPirp
// returns.
Pirp *GpxDestroySplitPirp(Pirp *child);

// ---- device I/O and properties on the extension device --------------------------------

// As ZxCdbRwX with extraFlags 0: 0 with *done bytes moved, or 0xFFFFFFFF.
uint32_t GpxCdbRw(GpxDeviceContext *context, uint64_t byteOffset, void *buffer, int32_t flag, uint64_t length,
                  int32_t isRead, uint64_t *done);
OxsStatus GpxSendScsiCmd(GpxDeviceContext *context, const ZarvoSCSICdb_t *cdb, ZarvoSCSIStatus_t *status);
OxsStatus GpxVluGetProp(GpxDeviceContext *context, const char *name, void *buffer, uint32_t *length,
                        uint32_t value);
OxsStatus GpxVluSetProp(GpxDeviceContext *context, const char *name, void *buffer, uint32_t length);
// Tells whoever holds the exported device that its size changed.
void GpxUpdateSizeUp(GpxDeviceContext *context);

// Hexadecimal text to a number, without validation ("" is 0).
uint32_t GpxHtoI(const char *text);
