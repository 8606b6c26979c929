// MPIO's own records: registered DSMs, paths, disks and routed requests.
//
// Locking: mpioConfigMutex (a kernel mutex, held at PASSIVE_LEVEL) serialises
// registration, path arrival and departure and disk creation and removal;
// each disk's spin lock guards its path array, its state and its request
// lists, so the request path takes nothing else. A steady read or write
// reads the disk's usable paths (whole, through PathsVersion) and its state
// without the lock to ask the DSM for its path, and then takes the lock once
// (SendSteady in request.cpp).
#pragma once

#include <cstddef>

#include "qv/mpio/mpio.h"

#define MPIO_TAG QvkTag("MPio")
#define MPIO_MAX_DSMS 16
#define MPIO_MAX_DISKS 256
// Bound on the DSM-directed retries of one request. Above what a DSM that
// sends a request at most 64 times, and 4 more once it holds the disk's
// I/O, asks for: the DSM's own limit is the one that ends a request.
#define MPIO_MAX_UNCOUNTED_RETRIES 72
#define MPIO_MAX_COUNTED_RETRIES 3
// Finished request records a disk keeps for its next requests.
#define MPIO_REQUEST_CACHE 64

struct MpioDsm {
    DSM_INIT_DATA Init;
    WCHAR DisplayName[64];
    ULONG Slot;
};

// The fields a request reads and counts come first, so that a request
// touches the record's first line only.
struct MpioPath {
    PDEVICE_OBJECT Target; // top of its stack (referenced): where requests go
    PVOID DsmId;
    PVOID PathId;
    SCSI_ADDRESS Address;
    LONG Outstanding; // requests sent down and not yet back
    LONG Sent;        // requests sent down, for status views
    // Departure waits on Drained for Outstanding to drop to 0. Only a path
    // being removed (DrainWanted, set with Removing) signals it, so requests
    // on live paths never touch the executive's dispatcher.
    BOOLEAN DrainWanted;
    BOOLEAN Active;   // is-path-active answer
    BOOLEAN Verified; // path verify succeeded
    BOOLEAN Removing; // remove pending sent: no new requests
    BOOLEAN Failed;   // the DSM judged an error fatal to the path: out of use until path verify succeeds
    BOOLEAN InvalidatePending; // failed, and the DSM not yet told (invalidate path runs at PASSIVE_LEVEL)
    ULONG FailMask;            // the interpret-error mask that failed it
    PDEVICE_OBJECT Pdo;        // the LUN's PDO (referenced)
    PDEVICE_OBJECT Port;
    PCONTROLLER_INFO Controller;
    KEVENT Drained;
};

// Room for the identifiers of every path of a disk: the request path builds
// its list on the stack.
struct MpioIds {
    ULONG Count;
    ULONG Reserved;
    PVOID IdList[MPIO_MAX_PATHS];
};
static_assert(offsetof(MpioIds, Count) == offsetof(DSM_IDS, Count) &&
                  offsetof(MpioIds, IdList) == offsetof(DSM_IDS, IdList),
              "an MpioIds is a DSM_IDS with room for every path");
// The list as the DSM is given it.
inline PDSM_IDS MpioDsmIds(MpioIds *Ids)
{
    return reinterpret_cast<PDSM_IDS>(Ids);
}

// A usable path of a disk by the identifier a DSM chooses it by.
struct MpioUsablePath {
    PVOID PathId;
    MpioPath *Path;
};

enum MpioDiskState { MpioDiskLive, MpioDiskWaitingForPath, MpioDiskRemoved };

// What a request reads and changes comes first, together.
struct MpioDisk {
    ULONG Index;
    PDEVICE_OBJECT Device; // the MPIO disk device
    MpioDsm *Dsm;
    KSPIN_LOCK Lock;
    MpioDiskState State;
    LONG Throttle;     // > 0: new requests wait in Waiting
    PVOID CurrentPath; // last path a request went to
    ULONG FreeCount;
    BOOLEAN Draining;      // a drain worker owns Waiting: new requests queue behind it
    BOOLEAN NoPathTimer;   // the remove period runs because no path is usable
    BOOLEAN NoPathExpired; // it ended with no usable path: requests fail until a path recovers
    LIST_ENTRY Waiting;    // requests held by throttle or by a missing path, in arrival order
    LIST_ENTRY InFlight;   // requests between categorize and completion
    // Finished request records (through Link), each with its path IRP, so
    // that a request in the steady state allocates nothing.
    LIST_ENTRY FreeRequests;
    // The usable paths (not removing, active, verified, not failed) in array
    // order, rebuilt by MpioPathsChanged under the lock whenever a path joins,
    // leaves or goes in or out of use: the request path reads these instead
    // of walking the path records. UsableIds is the identifier list the DSM
    // is given, Usable the same paths by path identifier. A steady read or
    // write copies UsableIds and the path identifiers without the lock:
    // PathsVersion is odd while they are rewritten and grows with each
    // rebuild, so that a copy taken between two equal even values is whole.
    ULONG PathsVersion;
    // Steady reads and writes that hold such a copy (from before the copy
    // until the DSM has chosen from it), counted in the slot of the epoch
    // they began in. Before the DSM frees a departed path's identifier,
    // MpioWaitSteadySenders moves the epoch on and waits for the old slot to
    // empty: no copy that still names the path is in use after that.
    // SteadyWaiter keeps one waiter at a time.
    LONG SteadyEpoch;
    LONG SteadyInside[2];
    LONG SteadyWaiter;
    MpioIds UsableIds;
    MpioUsablePath Usable[MPIO_MAX_PATHS];
    MpioPath *Paths[MPIO_MAX_PATHS];
    ULONG PathCount;
    KTIMER RemoveTimer; // the PDO remove period
    KDPC RemoveDpc;
    PIO_WORKITEM RemoveWork;
    BOOLEAN RemoveQueued;
    KTIMER RecoveryTimer; // periodic verification of failed paths
    KDPC RecoveryDpc;
    PIO_WORKITEM RecoveryWork;
    BOOLEAN RecoveryQueued;
    // Plug and Play: the disk is a child of the MPIO adapter.
    BOOLEAN Reported; // in the adapter's last bus relations
    BOOLEAN PnpKnown; // reported to the PnP manager and not removed by it since
    char Vendor[9];
    char Product[17];
    char Revision[5];
    // The DSM's serial text of the disk's first device: what a device arriving
    // in the remove period is matched by once no device of the disk is left.
    char Serial[64];
    WMILIB_CONTEXT Wmi;
    BOOLEAN WmiRegistered;
};

// Device extension of every MPIO device object: which kind it is.
enum MpioDeviceKind { MpioKindControl = 1, MpioKindDisk = 2, MpioKindAdapter = 3 };
struct MpioDeviceExtension {
    ULONG Kind;
    MpioDisk *Disk;
    PDEVICE_OBJECT Lower; // adapter: the device below it (the root PDO's stack)
    PDEVICE_OBJECT Pdo;   // adapter: its root-enumerated PDO
};

struct MpioRequest {
    LIST_ENTRY Link; // in the disk's Waiting or InFlight list
    MpioDisk *Disk;
    PIRP Irp;
    PSCSI_REQUEST_BLOCK Srb; // the caller's SRB (NULL for other requests)
    ULONG OriginalLength;
    UCHAR OriginalSenseLength;
    MpioPath *Path;
    DSM_COMPLETION_INFO Completion;
    BOOLEAN CompletionSet;
    BOOLEAN Routed; // categorized (or, a read or write, given a path) once: later rounds ask for a path again
    ULONG CountedRetries;
    ULONG UncountedRetries;
    ULONG RetryInterval; // seconds
    PIO_WORKITEM Work;
    // A kept record is reset up to here for its next request: the SRB below
    // is written by each attempt before it is read, the IRP is kept.
    SCSI_REQUEST_BLOCK Attempt; // the SRB an attempt of a request with an SRB goes down in
    PIRP Child; // the IRP an attempt goes down a path in; kept with the record
};

extern KMUTEX mpioConfigMutex;
inline VOID MpioLockConfig()
{
    KeWaitForSingleObject(&mpioConfigMutex, Executive, KernelMode, FALSE, nullptr);
}
inline VOID MpioUnlockConfig()
{
    KeReleaseMutex(&mpioConfigMutex, FALSE);
}
extern MpioDsm *mpioDsms[MPIO_MAX_DSMS];
extern MpioDisk *mpioDisks[MPIO_MAX_DISKS];
extern PDRIVER_OBJECT mpioDriver;
extern PDEVICE_OBJECT mpioControl;
extern BOOLEAN mpioShuttingDown;
extern ULONG mpioPdoRemovePeriodMs;
extern ULONG mpioPathRecoveryMs;
// The MPIO adapter's FDO once the PnP manager added it (NULL without PnP,
// as in the in-process tests): its disks are reported as bus relations.
extern PDEVICE_OBJECT mpioAdapter;

// control.cpp
NTSTATUS MpioRegisterDsm(PDSM_INIT_DATA Init, ULONG Length, ULONGLONG *Context);
MpioDsm *MpioDsmFromContext(PVOID MpioContext);
VOID MpioForgetDsms(VOID);
// Runs routine(context) on a system worker (PASSIVE_LEVEL) with Device
// referenced meanwhile; false when memory is short (nothing is queued).
bool MpioQueueWorker(PDEVICE_OBJECT Device, VOID (*Routine)(PVOID), PVOID Context);
NTSTATUS MpioControlInternal(PIRP Irp);
// status.cpp: IOCTL_MPIO_DISK_TEXT.
NTSTATUS MpioDiskText(PIRP Irp);

// paths.cpp
// The disk and path that hold DsmId, under the disk's lock held by the caller
// through *Irql. NULL when no disk has it.
MpioDisk *MpioLockDiskOfDsmId(PVOID DsmId, KIRQL *Irql);
// A fresh identifier list of the disk's usable paths (caller holds the lock;
// ExFreePool). NULL when memory is short.
PDSM_IDS MpioBuildIds(MpioDisk *Disk);
// Rebuilds the disk's usable-path lists after a path joined, left or went in
// or out of use (caller holds the lock).
VOID MpioPathsChanged(MpioDisk *Disk);
// Waits until no steady read or write of the disk holds a copy of its usable
// paths taken before the call. At PASSIVE_LEVEL.
VOID MpioWaitSteadySenders(MpioDisk *Disk);
// Fills Ids with the disk's usable paths (caller holds the lock).
inline VOID MpioFillIds(MpioDisk *Disk, MpioIds *Ids)
{
    ULONG count = Disk->UsableIds.Count;
    Ids->Count = count;
    Ids->Reserved = 0;
    for (ULONG p = 0; p < count; p++)
        Ids->IdList[p] = Disk->UsableIds.IdList[p];
}
// The usable path of the disk with PathId, or NULL (caller holds the lock).
inline MpioPath *MpioFindPath(MpioDisk *Disk, PVOID PathId)
{
    for (ULONG p = 0; p < Disk->UsableIds.Count; p++)
        if (Disk->Usable[p].PathId == PathId)
            return Disk->Usable[p].Path;
    return nullptr;
}
// The disk's current path, the one categorize and get path are told of: the
// last path a request went to while it is usable, else the first usable one
// (caller holds the lock). NULL only before any path was usable.
inline PVOID MpioCurrentPath(MpioDisk *Disk)
{
    if (Disk->CurrentPath != nullptr && MpioFindPath(Disk, Disk->CurrentPath) != nullptr)
        return Disk->CurrentPath;
    // Written with an atomic store: a steady request reads it without the lock.
    if (Disk->UsableIds.Count > 0)
        __atomic_store_n(&Disk->CurrentPath, Disk->Usable[0].PathId, __ATOMIC_RELAXED);
    return Disk->CurrentPath;
}
VOID MpioRemoveAllDisks(VOID);
// Offers the supported paths no DSM claimed yet to a newly registered DSM.
VOID MpioOfferHeldPaths(MpioDsm *Dsm);
// The DSM judged an error fatal to the path: it leaves the identifier lists
// until path verify succeeds again (any IRQL up to DISPATCH_LEVEL).
VOID MpioFailPath(MpioDisk *Disk, MpioPath *Path, ULONG ErrorMask);
// True while requests of the disk must wait for a path (caller holds the lock).
bool MpioMustWaitForPath(MpioDisk *Disk);
inline bool MpioMustWait(MpioDisk *Disk)
{
    if (Disk->Throttle > 0 || Disk->State == MpioDiskWaitingForPath)
        return true;
    return Disk->UsableIds.Count == 0 && MpioMustWaitForPath(Disk);
}
// True when the disk has no usable path and the remove period ended
// (caller holds the lock): requests fail at once.
inline bool MpioNoPathExpired(MpioDisk *Disk)
{
    return Disk->NoPathExpired && Disk->UsableIds.Count == 0;
}
// Frees a disk whose device the PnP manager removed (or that never had a
// PnP node). Config mutex held.
VOID MpioFreeDisk(MpioDisk *Disk);
// Removes every disk (and departed path) of one DSM; config mutex not held.
VOID MpioRemoveDisksOfDsm(MpioDsm *Dsm);

// request.cpp
NTSTATUS MpioDiskDispatch(MpioDisk *Disk, PIRP Irp);
// Sends the requests held in Disk->Waiting on (after resume or a path's
// arrival). PASSIVE_LEVEL, no lock held.
VOID MpioResumeWaiting(MpioDisk *Disk);
// Fails every held request of a removed disk.
VOID MpioFailWaiting(MpioDisk *Disk, NTSTATUS Status);
PVOID MpioContextOfSrb(PSCSI_REQUEST_BLOCK Srb);
// Frees the request records a removed disk kept. No request of the disk
// remains, and a removed disk keeps no more.
VOID MpioFreeRequestCache(MpioDisk *Disk);

// pnp.cpp
// Completes the IRP with the status and information given; returns the status.
NTSTATUS MpioCompleteWith(PIRP Irp, NTSTATUS Status, ULONG_PTR Information = 0);
NTSTATUS MpioAddDevice(PDRIVER_OBJECT Driver, PDEVICE_OBJECT Pdo);
NTSTATUS MpioAdapterDispatch(PDEVICE_OBJECT Device, PIRP Irp);
NTSTATUS MpioDiskPnp(MpioDisk *Disk, PIRP Irp);
NTSTATUS MpioDiskPower(MpioDisk *Disk, PIRP Irp);
// Asks the PnP manager for the adapter's bus relations again (disk arrival
// or removal). Any IRQL up to DISPATCH_LEVEL.
VOID MpioInvalidateDisks(VOID);

// wmi.cpp
VOID MpioDiskRegisterWmi(MpioDisk *Disk);
VOID MpioDiskDeregisterWmi(MpioDisk *Disk);
NTSTATUS MpioDiskSystemControl(MpioDisk *Disk, PIRP Irp);
