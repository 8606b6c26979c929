// The multipath driver's request packets (pirps) and how they travel: a pirp
// always carries an IRP (there are no IRP-less requests here), holds up to
// four completion frames, and is followed in its lookaside entry by the
// engine's private area. A pirp dispatched to a record goes to the record's
// operations or, with DSM_PIRP_MAY_SEND, down to the path device; it comes
// back through ZxBottomIodone, which runs its completion frames.
#pragma once

#include <cstdint>

#include "nt/kernel.h"

struct DsmZarvoDev;
struct DsmPirp;
struct ZarvoSCSICdb_t;

#define DSM_PIRP_DSM_REQUEST 0x1u     // created by this layer for an MPIO request
#define DSM_PIRP_MPIO_COMPLETION 0x2u // MPIO's completion is set
#define DSM_PIRP_SYNC 0x4u            // completed in the dispatching thread
#define DSM_PIRP_MAY_SEND 0x8u        // may be sent to the path device
#define DSM_PIRP_SELECTING 0x10u      // in path selection
// A command sent for the caller of a control-device command alone (its
// record has ZARVO_CDB_CALLER_FLAG): a synchronous one is cancelled and
// aborted below when that caller goes away, and nothing else reads its
// outcome.
#define DSM_PIRP_FOR_CALLER 0x20u

#define DSM_PIRP_FRAMES 4
#define DSM_PIRP_PRIVATE_BYTES 1120u
#define DSM_PIRP_FRAME_DATA_PRIVATE 0x1u // the frame's data is the private area
#define DSM_PIRP_TAG "OxaM"

// A frame's completion callback: deviceAbove is the owner of the frame above
// (null at the top). 0 stops the walk: the request continues elsewhere.
typedef int32_t (*DsmPirpCallback)(void *deviceAbove, DsmPirp *pirp, void *argument);

struct DsmPirpFrame {
    void *owner;
    DsmPirpCallback callback;
    void *argument;
    void *data;
    uint32_t flags; // DSM_PIRP_FRAME_*
    uint32_t reserved;
};

struct alignas(16) DsmPirp {
    uint32_t flags;      // DSM_PIRP_*
    int32_t frameIndex;  // DSM_PIRP_FRAMES while no frame is pushed
    DsmPirpFrame *frame; // the current frame, or null
    IRP *irp;
    void *srb; // the SRB of an SRB request, or a second request word
    // Save and reuse: the SRB (or the pass-through header) as it was sent.
    uint8_t savedRequest[88];
    uint32_t saved;
    DsmPirpFrame frames[DSM_PIRP_FRAMES];
};

// One lookaside entry: the pirp, then the engine's private area.
#define DSM_PIRP_ENTRY_BYTES (sizeof(DsmPirp) + DSM_PIRP_PRIVATE_BYTES)

inline void *DsmPirpPrivate(DsmPirp *pirp)
{
    return reinterpret_cast<char *>(pirp) + sizeof(DsmPirp);
}

// The lookaside list of pirps and its counters. Init before the first pirp;
// fini after the last is freed.
void DsmPirpInit(void);
void DsmPirpFini(void);
struct DsmPirpCounters {
    int64_t allocations;
    int64_t frees;
    int64_t poolFrees; // frees the full list passed on to pool
};
extern DsmPirpCounters dsmPirpCounters;

// A pirp from the lookaside list, its header zeroed; with `wait` it sleeps a
// second and tries again until one is had, else it may return null.
DsmPirp *ZarvoAllocatePirp(int32_t wait);
void ZarvoFreePirp(DsmPirp *pirp);
// A synchronous pirp (flags 1 | 4 | 8, and 0x20 for a command with
// ZARVO_CDB_CALLER_FLAG) carrying a new IRP for a product SCSI command with
// the record's stack size; waits for memory. Null only when the command
// cannot be expressed (CDB length outside 1..16).
DsmPirp *ZarvoCreateSCSIPirp(DsmZarvoDev *record, const ZarvoSCSICdb_t *cdb);
// Frees the IRP and the pirp.
void ZarvoDestroySCSIPirp(DsmPirp *pirp);
// An IRP of stackSize locations (kept within 2..127), waiting a second at a
// time until one is had.
IRP *DsmAllocateIrp(int32_t stackSize);
// An IRP_MJ_SCSI request for the command with its SRB and sense buffer, of
// stackSize locations (the first is the builder's own); waits for memory.
// Null when the CDB length is outside 1..16. A command with
// ZARVO_CDB_PASS_THROUGH becomes a pass-through request
// (DsmBuildPassThroughIrp). The destroy frees what either built.
IRP *DsmBuildScsiIrp(const ZarvoSCSICdb_t *cdb, int32_t stackSize);
void DsmDestroyScsiIrp(IRP *irp);
// Save policy 3: keeps the SRB of an SRB request or the input of a device
// control, so that the request can be sent again; reuse puts it back and
// resets the IRP's status.
void DsmSavePirp(DsmPirp *pirp);
void DsmReusePirp(DsmPirp *pirp);

// The completion callback the next frame pushed for this pirp gets.
void DsmPirpSetCompletion(DsmPirp *pirp, DsmPirpCallback callback, void *argument);
// Pushes a frame owned by the record and sends the pirp into the record's
// operations or down to the path device (DSM_PIRP_MAY_SEND); the frame is
// popped again afterwards unless the pirp went down asynchronously.
void DsmZarvoDevDispatch(DsmZarvoDev *record, DsmPirp *pirp);
// Runs the completion frames from the current one upward.
void DsmPirpIodone(DsmPirp *pirp);
// Sends the pirp's IRP to the record's path (or port) device. A synchronous
// pirp is waited for in the calling thread; one for a caller
// (DSM_PIRP_FOR_CALLER) stops waiting for the device when its caller goes:
// its request is cancelled, its SRB aborted, and the wait goes on only for
// the completion this brings (the SRB's own time-out at the latest).
void ZarvoBottomDispatch(DsmZarvoDev *record, DsmPirp *pirp);
NTSTATUS ZxBottomIodone(DEVICE_OBJECT *device, IRP *irp, void *pirp);

// The pirp slot of an IRP (the pirp that carries it).
DsmPirp *DsmIrpPirp(IRP *irp);
void DsmSetIrpPirp(IRP *irp, DsmPirp *pirp);

// The SRB status that stands for an I/O status.
UCHAR DsmSrbStatusFromNtStatus(NTSTATUS status);
// Fails an IRP as not ready without completing it: STATUS_IO_DEVICE_ERROR
// with CHECK CONDITION, NOT READY, 04/03 sense for an SRB request whose sense
// buffer holds more than 16 bytes (SRB status 0x30 with internal status
// STATUS_DEVICE_NOT_READY when it does not), STATUS_DEVICE_NOT_READY for
// other requests; information 0. Returns the status set.
NTSTATUS DsmFailIrpNotReady(IRP *irp);
// Whether a request matters to clusters (reservations, resets): the cluster
// events bit of the platform log mask traces those.
int32_t DsmIsClusterRequest(IRP *irp);
