// Request packets (pirps).
//
// A pirp carries one platform request (an IRP, possibly with an SRB or a SCSI
// pass-through buffer) or none, down a column of base devices and back. It
// holds a stack of frames, one per base device it passes, and after them the
// private areas of all extension levels. The create and destroy services come
// in matching pairs: a request built by a create service is freed by the
// matching destroy service. How pirps travel is the dispatch chain's business
// (dispatch.h).
#pragma once

#include <cstdint>

#include "nt/io.h"
#include "nt/srb.h"

#include "cirlist.h"
#include "daemon.h"
#include "oxs_status.h"
#include "zarvo_sync.h"

struct ZarvoDev;
struct OxsDeviceIdState;
struct ZarvoSCSICdb_t;
struct Pirp;

// A frame's completion routine: nonzero lets completion continue upwards, 0
// keeps the pirp (the routine then owns it).
typedef int32_t (*ZarvoPirpCompletion)(Pirp *pirp);

// One frame per base device the pirp was dispatched to, in dispatch order.
struct ZarvoPirpFrame {
    ZarvoDev *device;               // the device dispatched to at this depth
    ZarvoPirpCompletion completion; // installed by whoever dispatched to `device`
    void *callerPrivate;            // private area of the device above
    void *ownPrivate;               // private area of `device`
};

// One device per extension level 0 to 10, plus the platform's bottom device.
#define ZARVO_PIRP_FRAMES 12

// Kinds: 0 carries a platform request; 1 and 2 are the request-less start and
// stop pirps of suspension, 3 the size update (size_update.h); other values
// are the extensions' request-less pirps.
#define ZARVO_PIRP_KIND_REQUEST 0
#define ZARVO_PIRP_KIND_START 1
#define ZARVO_PIRP_KIND_STOP 2
#define ZARVO_PIRP_KIND_SIZE_UPDATE 3

// The base's own request-less pirps (start, stop, size update): a device
// group never holds them back, or a blocked group could not be resumed or
// resized through its members; and one that finds no device below it ends
// succeeded, since there is nothing left to start, stop or resize.
inline bool ZarvoPirpKindIsBaseControl(int32_t kind)
{
    return kind == ZARVO_PIRP_KIND_START || kind == ZARVO_PIRP_KIND_STOP ||
           kind == ZARVO_PIRP_KIND_SIZE_UPDATE;
}

// What the platform keeps of a request so that it can be sent again after a
// lower driver changed it (save and reuse of the platform layer).
struct ZarvoSavedRequest {
    uint32_t isDirect; // pass-through: the direct form
    uint32_t is32Bit;  // pass-through: built by a 32-bit process
    union {
        UCHAR passThrough[sizeof(SCSI_PASS_THROUGH)]; // header, as much as the input holds
        SCSI_REQUEST_BLOCK srb;
        UCHAR pathId;              // bus reset
        UCHAR breakReservation[8]; // reservation break
        struct {
            BOOLEAN inPath;
            DEVICE_USAGE_NOTIFICATION_TYPE type;
        } usage; // device-usage notification
    };
};

// The fixed part; the private areas of the levels follow it directly.
struct alignas(16) Pirp {
    // The pirp whose first frame holds the top-level completion: this pirp,
    // or for a split pirp the master of the pirp it was split from.
    Pirp *master;
    OxsDeviceIdState *topIdState;    // the id the pirp was created for
    OxsDeviceIdState *bottomIdState; // the id whose bottom device it last passed
    int32_t kind;                    // ZARVO_PIRP_KIND_*
    int32_t failed;                  // request-less pirps: 0 succeeded, 1 failed
    ZarvoLe links;                   // place in a device's or device state's held pirps
    Pirp *next;                      // pirp cache and deferral chains
    ZarvoDaemonEntry deferEntry;     // deferred dispatch
    IRP *request;                    // the platform request, or null
    ZarvoSavedRequest savedRequest;
    uint32_t saved; // nonzero once the platform saved the request
    // Present exactly for synchronous pirps ("ZarvoSyncPirpSema", count 0).
    ZarvoSema *syncSema;
    // Split pirps; guarded by the lock of the pirp's device-id state.
    Pirp *parent;
    ZarvoLe *children;       // split children
    ZarvoLe siblings;        // place in the parent's children
    int32_t pendingChildren; // conversions and self-attachments carried
    // The slot of the split locks in which ZarvoDispatchX counts the pirp:
    // that of the thread that made it, or started it from a cache. Any slot
    // is right for the counts; the maker's keeps the threads of a column
    // apart without looking up the thread at every device.
    int32_t slot;
    // Creator of a synchronous pirp, else -1; split pirps take their parent's.
    int64_t ownerThread;
    // A synchronous pirp of its creator's caller alone (a user program's
    // SCSI command or synchronous request): its waits in the column, and
    // below it, end when that caller goes (requester.h); nobody else reads
    // its outcome. 0 for the driver's own commands, which nothing cuts short.
    int32_t forCaller;
    // The cancel of a request whose asynchronous split children are out is
    // handed to the children (split_pirp.h). As a parent, guarded by the
    // lock of its id state: childCancel is 0 without a cancel routine of the
    // split's on the request, 1 with one, 2 once it fired; cancelSeen turns
    // 1 (atomically) once a fired routine has finished with the request.
    int32_t childCancel;
    int32_t cancelSeen;
    // As a child, guarded by the lock of its parent's id state: below says
    // it is out below the base device sentTo (whose remove lock it holds
    // meanwhile), with the request block sentSrb (an EXECUTE_SCSI one, or
    // null); abortNext links it on an abort pass's list.
    int32_t below;
    void *sentTo;
    void *sentSrb;
    Pirp *abortNext;
    // 1 while an abort pass holds the child, 2 when its owner destroyed it
    // meanwhile (the pass then frees it); 0 otherwise. Atomic.
    int32_t abortHold;
    ZarvoPirpFrame *top; // the next free frame
    ZarvoPirpFrame frames[ZARVO_PIRP_FRAMES];
};

// Start of the private areas.
inline void *ZarvoPirpPrivateBase(Pirp *pirp)
{
    return reinterpret_cast<char *>(pirp) + sizeof(Pirp);
}

// Prepares a zeroed block of zarvoPirpSize bytes (extension.h: the fixed part
// plus the level sizes of the registered extensions) as a new pirp: master is the
// pirp itself, top is the first frame, whose own private area starts the
// private areas; no owner thread.
void ZarvoInitPirp(Pirp *pirp, OxsDeviceIdState *topIdState);

// Create and destroy. ZarvoCreatePirp returns null only when wait is 0 and
// pool is short. ZarvoCreateSyncPirp waits and never fails.
Pirp *ZarvoCreatePirp(OxsDeviceIdState *idState, int32_t wait);
Pirp *ZarvoCreateSyncPirp(OxsDeviceIdState *idState);
// A pirp carrying a new read (isRead nonzero) or write request of length bytes
// at byteOffset, synchronous when sync is nonzero; null when the request
// cannot be built (nothing is left allocated).
Pirp *ZarvoCreateRwPirp(ZarvoDev *dev, uint64_t byteOffset, void *buffer, uint32_t length, int32_t isRead,
                        int32_t sync, int32_t wait);
// A synchronous pirp carrying a new SCSI request, or null when the command
// cannot be expressed (CDB length outside 1..16) or the request not built.
Pirp *ZarvoCreateSCSIPirp(ZarvoDev *dev, const ZarvoSCSICdb_t *cdb);
// Frees the pirp only (the allocator's free routine).
void ZarvoDestroyPirp(Pirp *pirp);
// Frees the semaphore and the pirp; the request is left alone.
void ZarvoDestroySyncPirp(Pirp *pirp);
// Frees the request, the semaphore when present, and the pirp.
void ZarvoDestroyRwPirp(Pirp *pirp);
// As ZarvoDestroyRwPirp; the request is freed only for a pirp of kind 0.
void ZarvoDestroySCSIPirp(Pirp *pirp);

// Succeed, fail and judge.
void ZarvoSucceedPirp(Pirp *pirp);
void ZarvoFailPirpX(Pirp *pirp, OxsStatus status);
int32_t ZarvoPirpSucceeded(Pirp *pirp);
int32_t ZarvoPirpIsRw(Pirp *pirp);
// 1 when the pirp carries an SRB of function EXECUTE_SCSI.
int32_t ZarvoPlatformIsScsiPirp(Pirp *pirp);

// Inspection of a platform request, by its current stack location: the SRB of
// an IRP_MJ_SCSI request (or null), and whether it is a SCSI pass-through
// device control (IOCTL_SCSI_PASS_THROUGH or _DIRECT).
SCSI_REQUEST_BLOCK *ZarvoPlatformRequestSrb(IRP *request);
int32_t ZarvoPlatformIsPassThrough(IRP *request);

// Request types of ZarvoPlatformIoType.
#define ZARVO_IO_READ 0x01u
#define ZARVO_IO_WRITE 0x02u
#define ZARVO_IO_CONTROL 0x08u
#define ZARVO_IO_SCSI_READ 0x10u
#define ZARVO_IO_SCSI_WRITE 0x20u
#define ZARVO_IO_SCSI_VERIFY 0x40u

uint32_t ZarvoPlatformIoType(IRP *request);
uint32_t ZarvoPlatformIoIsRead(IRP *request);  // type & 0x11
uint32_t ZarvoPlatformIoIsWrite(IRP *request); // type & 0x22

// Copies the completion status of from's request into to's request (with the
// SRB status, SCSI status and sense data when both carry SRBs).
void ZarvoPlatformTransferStatus(Pirp *to, Pirp *from);

// Reads or writes length bytes at byteOffset through the device's column and
// waits for the outcome: 0 success, 1 failure (also when no request could be
// built). Below DISPATCH_LEVEL.
int32_t ZarvoRw(ZarvoDev *dev, uint64_t byteOffset, void *buffer, uint32_t length, int32_t isRead);

// Platform request services as the core uses them: the platform's slot when
// installed, else the portable default.
//
// Sets a product failure in a request without completing it; returns the
// status set. The default maps OXS_STATUS_NOT_FOUND (device gone) to
// STATUS_DEVICE_NOT_CONNECTED and anything else to STATUS_IO_DEVICE_ERROR for
// SCSI requests (with NOT READY sense, or an internal error when the SRB has no
// room for it) and STATUS_DEVICE_NOT_READY otherwise.
NTSTATUS ZarvoPlatformFailRequest(IRP *request, OxsStatus status);
// The pirp slot of a request; the default slot is the Context of the
// request's next lower stack location.
Pirp *ZarvoPlatformRequestPirp(IRP *request);
void ZarvoPlatformSetRequestPirp(IRP *request, Pirp *pirp);
// Nonzero when the request came from a 32-bit process (its pass-through
// header then has the 32-bit layout).
int32_t ZarvoPlatformIs32BitRequest(IRP *request);
