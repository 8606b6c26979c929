// The migration driver OxavDm: a manager ("DM", level 9) of the generic
// extension. User mode switches per-device features on and off by device id
// (redirection to a target, access limits, write cloning, funnelling,
// suspension); settings the migration engine keeps as KMD records are turned
// back into the same commands when their devices are recognised.
//
// Locks: OxavGpx's instance semaphore of level 9 is held around every
// command, recognition, open and close callout, so it serialises all of DM's
// device state, both pending lists and the device list. A device's own lock
// ("DmDeviceLock") guards only what its I/O path reads beside that
// semaphore; "DmHostThrottleLock" guards the host throttle. Changes that a
// device's I/O must not see half-done are made while its group is suspended.
#pragma once

#include <cstdint>
#include <cstring>

#include "cirlist.h"
#include "gpx.h"
#include "nt/kernel.h"
#include "oxav_mpapi/dm_iocmd.h"
#include "zarvo_sync.h"

struct OxsSuspendHandle;
struct KmdRecord;
struct ZarvoDaemon;

#define DM_MODULE_NAME "DM"
#define DM_LEVEL 9
#define DM_DEVICE_AREA_SIZE 368
#define DM_PIRP_AREA_SIZE 160

// Event bits of log module "DM".
#define DM_EVENT_IO 0x1ull
#define DM_EVENT_IOCMD 0x2ull
#define DM_EVENT_INIT 0x4ull
#define DM_EVENT_SETUP 0x8ull
#define DM_EVENT_RECOGNIZE 0x10ull
#define DM_EVENT_SUSPEND 0x20ull
#define DM_EVENT_KMD 0x40ull
#define DM_EVENT_PSEUDO 0x80ull
#define DM_EVENT_SKIPPED_COPY 0x10000ull

#define DM_LOG_ALWAYS 0
#define DM_LOG_CRITICAL 0
#define DM_LOG_ERROR 1
#define DM_LOG_WARNING 2
#define DM_LOG_INFO 3
#define DM_LOG_DEBUG 4

// One per device DM holds open: OxavGpx's manager area of the device,
// allocated zeroed at the first open and freed after the last close.
struct DmDeviceArea {
    GpxDeviceContext *context;
    int32_t funnel;               // funnelling on
    OxsSuspendHandle *suspension; // the base's, while DM suspends the device
    GpxDeviceContext *redirectTarget;
    uint32_t accessMask; // DM_ACCESS_*
    GpxDeviceContext *cloneTarget;
    uint32_t faultDevBehavior; // 0 to 3
    uint32_t doNotFailIoOnXErr;
    uint32_t splitPirpEnable;
    uint32_t failIoOnYErr;
    uint32_t firstWriteError; // 0 none, 1, 2
    uint64_t key;             // the owning migration's key, 0 = none
    ZarvoSpinLock lock;       // "DmDeviceLock"
    ZarvoCondVar condition;
    // Devices suspended and resumed together with this one: a circular list
    // through groupLinks; a device alone is a list of one.
    ZarvoLe groupLinks;
    uint32_t redirectOn;
    uint32_t cloneOn;
    uint32_t hostManagedCopy;
    uint32_t cloneTargetOf; // this device is the clone target of another
    // SAN-copy run (switched on by the copy commands).
    uint64_t copiedUpTo;
    uint64_t windowLength;
    uint64_t sessionLength;
    uint64_t runStart;
    uint64_t runLength;
    int64_t runDeadline;
    uint32_t runMode;
    int64_t runTimer;
    ZarvoLe *runWaiters;
    int32_t runWaiterCount;
    uint32_t runAborted;
    uint32_t runFinished;
    int32_t blockCopies;
    uint32_t pseudoDisabled; // DM disabled this device's pseudo disk
    // The redirect target reported the source not connected: every request
    // follows the redirection from then on.
    uint32_t notConnected;
    int64_t skippedOffset; // -1 when no skipped-copy run is open
    uint64_t skippedLength;
    ZarvoLe deviceLinks; // in dmDriver.devices
};
static_assert(sizeof(DmDeviceArea) <= DM_DEVICE_AREA_SIZE, "DmDeviceArea fits its 368 bytes");

// The set-up routine a command or a pending record runs on its (first)
// device, opened for DM, with the block as the command carries it.
typedef OxsStatus (*DmGutsFn)(GpxDeviceContext *context, const void *block);

#define DM_PENDING_BLOCK_MAX 160

// A command whose device(s) are not recognised yet.
struct DmPendingRecord {
    ZarvoLe links;                       // in the waiting or the partner list
    uint8_t block[DM_PENDING_BLOCK_MAX]; // private copy of the command's block
    uint32_t length;
    uint64_t key;
    DmGutsFn guts;
    const OxsDevIdUnion *first;  // inside block
    const OxsDevIdUnion *second; // inside block; null for one-device commands
    int32_t foundSide;           // 1 first, 2 second, 0 none yet
    GpxDeviceContext *held;      // the device held open for it, or null
};

// Driver-wide state.
struct DmDriverState {
    uint32_t logMask;         // "DmLogMask"
    uint32_t logLevel;        // "DmLogLevel"
    uint32_t shutdownTimeout; // "DmShutdownTimeout", minutes
    uint32_t changePersonalityInTgtSlct;
    uint32_t disableConcurrentCloneWrites;
    uint32_t readsToClonesEnabled;
    uint32_t writesToClonesEnabled;
    uint32_t cleanShutdown;
    ZarvoSpinLock throttleLock; // "DmHostThrottleLock"
    int64_t throttleRate;
    int32_t throttleCount;
    int32_t deviceCount; // DM device areas
    ZarvoLe *devices;
    ZarvoLe *waiting;          // pending records waiting for their device
    ZarvoLe *partner;          // two-device records waiting for the partner
    ZarvoLe *queued16389;      // distinct blocks of command 16389
    ZarvoDaemon *configDaemon; // while DM_IOCMD_CONFIG_GHOSTS runs
    uint32_t reRecognize;      // driver-wide re-recognition switch
    DRIVER_OBJECT *driver;
    DEVICE_OBJECT *device; // the unnamed shutdown device
};
extern DmDriverState dmDriver;
extern GpxManagerNode DmManagerNode;

// The shutdown device's extension (192 bytes).
struct DmDeviceExtension {
    uint32_t tag; // "DmEx"
    uint32_t length;
    DEVICE_OBJECT *self;
    PKEVENT userEvent; // referenced by command 16390, or null
    uint8_t reserved[168];
};
static_assert(sizeof(DmDeviceExtension) == 192, "DmDeviceExtension is 192 bytes");

inline DmDeviceArea *DmAreaOf(GpxDeviceContext *context)
{
    return static_cast<DmDeviceArea *>(context->managerArea);
}

// ---- blocks (dm_block.cpp) --------------------------------------------------------------

// The length check (OXS_STATUS_BAD_SIZE) and the field check
// (OXS_STATUS_INVALID_ARGUMENT) of a command's block, or 0. Commands with
// no block rule answer 0.
OxsStatus DmCheckBlock(uint32_t command, const void *block, uint32_t length);
// Whether the 64-byte id is the null identity.
int32_t DmIdIsEmpty(const OxsDevIdUnion *id);
int32_t DmIdEqual(const OxsDevIdUnion *a, const OxsDevIdUnion *b);

// ---- KMD records (dm_kmd.cpp) -----------------------------------------------------------

// One "dm_*" record read into the block of its command. 1 when the record
// gives a command (*command, block filled), 0 when it gives none.
int32_t DmKmdRecordToBlock(const char *property, const KmdRecord *record, uint32_t *command, void *block,
                           uint32_t *length);
// 128 hexadecimal digits to a 64-byte id: 1, or 0 for any other text.
int32_t DmKmdParseId(const char *text, OxsDevIdUnion *id);
// "dm_control_io_to_clones" read into the two enables: 1 when the record has
// both fields as "0" or "1".
int32_t DmKmdParseControl(const KmdRecord *record, uint32_t *reads, uint32_t *writes);
// Every dm_* record of the KMD set becomes a pending record (the control
// record sets the enables). The records stay in the set.
void DmProcessKmdRecords(void);
// The set-up routine and device ids of a command's block.
DmGutsFn DmGutsOf(uint32_t command);
// A command for an absent device (IocmdInKmd).
OxsStatus IocmdInKmd(uint32_t command, const void *block, uint32_t length, int32_t on);
// A status command for an absent device: the recorded block copied back.
OxsStatus DmPendingStatus(uint32_t command, void *block, uint32_t length);
// Queues a pending record for the block (waiting list).
DmPendingRecord *DmAddPending(uint32_t command, const void *block, uint32_t length);
void DmFreePending(DmPendingRecord *record);
void DmDropAllPending(void);

// ---- set-up routines (dm_guts.cpp) -----------------------------------------------------

OxsStatus DmRedirectIoGuts(GpxDeviceContext *context, const void *block);
OxsStatus DmLimitAccessGuts(GpxDeviceContext *context, const void *block);
OxsStatus DmCloneWritesGuts(GpxDeviceContext *context, const void *block);
OxsStatus FunnelIoGuts(GpxDeviceContext *context, const void *block);
// Switches clone writes on with the block's options (the target aside).
void DmSetClone(DmDeviceArea *area, const DmCloneWritesBlock *b);
// Suspends (resumes) every device of the area's group.
void DmSuspendGroup(DmDeviceArea *area);
void DmResumeGroup(DmDeviceArea *area);
// Disables (disable 1) or enables the pseudo disk of a device DM holds: at
// most once each way per device, as the pseudo-disabled flag tells.
OxsStatus DmWinDisablePseudoCallout(GpxDeviceContext *context, int32_t disable);

// ---- commands (dm_iocmd.cpp) ------------------------------------------------------------

// A command's block read into its structure (blocks need not be aligned).
template <typename T> T DmBlock(const void *data)
{
    T value;
    memcpy(&value, data, sizeof value);
    return value;
}
// The command's name, logged at level 4 with event bit 2.
void DmLogName(const char *name);

OxsStatus DmIocmd(uint32_t command, void *block, uint32_t length);
// An extra open of a device DM already holds (kept by a feature).
void DmHold(GpxDeviceContext *context);
GpxDeviceContext *DmOpen(const OxsDevIdUnion *id);
void DmFree16389List(void);
// Drops the user event of the shutdown flush.
void DmReleaseUserEvent(void);

// ---- recognition and callouts (dm_recognize.cpp) ---------------------------------------

void DmRecognize(GpxDeviceContext *context);
void DmOpenCallout(GpxDeviceContext *context);
void DmCloseCallout(GpxDeviceContext *context);
void DmSizeChanged(GpxDeviceContext *context);
OxsStatus DmConfigGhosts(void);

// ---- classification (dm_classify.cpp) ---------------------------------------------------

// DM's share of a pirp's GpxPirpArea: what the request is, and the state of
// its legs while it is cloned. Zeroed by OxavGpx before DmDispatch sees it.
struct DmPirpArea {
    GpxDeviceContext *origin;    // the device the request came to
    GpxDeviceContext *nextClone; // the device a sequential leg goes to next, or null
    Pirp *parent;                // split child: the request it carries a leg of
    int32_t outstanding;         // split parent: children not completed (device lock)
    int32_t retries;             // leg retries made for the request
    uint32_t ioClass;            // bit 0 reads data, bit 1 writes data
    int32_t follows;             // follows a redirection
    int32_t classified;
    int32_t hasRange;
    uint64_t offset; // block range in bytes
    uint64_t length;
    int32_t savedSet; // the result of the first failing leg is kept below
    NTSTATUS savedStatus;
    uint32_t savedTransfer;
    uint8_t savedSrbStatus;
    uint8_t savedScsiStatus;
    uint8_t savedSenseLength;
    uint8_t savedSense[18];
    int32_t windowHeld; // queued in the copy window, resumed by its move
};
static_assert(sizeof(DmPirpArea) <= DM_PIRP_AREA_SIZE, "DmPirpArea fits its 160 bytes");

inline DmPirpArea *DmPirpAreaOf(Pirp *pirp)
{
    return reinterpret_cast<DmPirpArea *>(GpxGetPirpArea(pirp)->manager);
}

// The class of a CDB (first byte, service action) and whether it follows a
// redirection.
struct DmCdbClass {
    uint32_t ioClass;
    int32_t follows;
};
DmCdbClass DmClassifyCdb(const uint8_t *cdb, uint32_t length);
// The bytes a CDB of 6, 10, 12 or 16 bytes addresses: 1 with *offset and
// *bytes, 0 for another length or PERSISTENT RESERVE OUT.
int32_t DmCdbRange(const uint8_t *cdb, uint32_t length, uint32_t blockSize, uint64_t *offset,
                   uint64_t *bytes);
// The CDB an SRB or pass-through request carries, or null.
const uint8_t *DmRequestCdb(IRP *irp, uint8_t *cdbLength);
// Classifies the request into the area (class, follows, range).
void DmClassify(DmPirpArea *area, IRP *irp, uint32_t blockSize);

// ---- I/O (dm_dispatch.cpp) ---------------------------------------------------------------

#define DM_MAX_CLONE_RETRIES 5
#define DM_MAX_CLONE_CHILDREN 2

void DmDispatch(GpxDeviceContext *context, Pirp *pirp);
// Whether a failed cloned write may be sent again: busy, task set full, unit
// attention and "not ready, in transition" may pass; medium, hardware and
// illegal-request errors, and any other, will not.
int32_t DmCloneRetryable(NTSTATUS status, uint8_t scsiStatus, const uint8_t *sense, uint32_t senseLength);
// The first-write-error state a failed leg sets: `current` when already set;
// else 2 for the source, 1 for a clone, as the fault-device behaviour bends
// it (1 forces 1, 2 forces 2, 3 swaps).
uint32_t DmFirstWriteErrorState(uint32_t current, uint32_t faultDevBehavior, int32_t sourceFailed);
// Whether a device's write-error state rejects every read and write.
int32_t DmWriteErrorRejects(const DmDeviceArea *area);
// The completion of a cloned leg, exposed for the in-process tests.
int32_t DmIodoneCloneCommon(Pirp *pirp);
// Puts the saved result of the first failing leg into the request.
void DmPlatformApplySavedResult(Pirp *pirp);

// ---- data commands (dm_copy.cpp) ----------------------------------------------------------

OxsStatus DmIocmdRw(void *block, uint32_t length);
OxsStatus DmIocmdCopyExtent(void *block);
OxsStatus DmIocmdSanCopy(void *block);
// One read or write through the device, retried up to `retries` times: 0, or
// -1 when every try failed.
int32_t DmRwWithRetries(GpxDeviceContext *context, uint64_t offset, void *buffer, uint64_t length,
                        int32_t isRead, int32_t retries);
// Milliseconds a copy sleeps after a slice so that `bytes` over `elapsedMs`
// keeps within the lowest of the limits (0 for each: none): the host
// throttle in bytes per second, the I/O-per-second limit times the chunk,
// and the percentage of the unthrottled rate measured so far.
uint64_t DmPaceDelayMs(uint64_t bytes, uint64_t elapsedMs, uint64_t throttleRate, uint64_t ioLimit,
                       uint64_t chunk, uint32_t percentage, uint64_t unthrottledRate);
// Sends on the requests the copy window held once it moved past them or the
// run ended. No lock held.
void DmWindowMoved(DmDeviceArea *area);
// Waits, with the manager semaphore released, until no block copy runs on
// the device.
void DmWaitForBlockCopies(DmDeviceArea *area);
// Ends a SAN-copy run of the device (clone-off): aborts it, releases every
// waiting request.
void DmEndSanCopyRun(DmDeviceArea *area);
