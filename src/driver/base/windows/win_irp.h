// IRP and device services of the Windows layer, shared by the device kinds
// and exported to the extension drivers: the base's own remove lock, the
// common device header's initialisation, synchronous forwarding and pass-down
// of IRPs, device controls sent to a device, the classification of requests,
// freeing the requests the core builds, and saving a pirp's request so that
// it can be sent again after a lower driver changed it.
#pragma once

#include <cstdint>

#include "nt/kernel.h"

#include "request_complete.h"
#include "zarvo_sync.h"

struct ZarvoWinDeviceHeader;
struct Pirp;

// The remove lock embedded in every device header. Every field is guarded by
// `lock`; a remover sleeps on `drained` until the I/O count is 0.
struct ZarvoWinRemoveLock {
    int32_t removePending; // a removal waits for the I/O count to drain
    int32_t removed;
    int32_t ioCount;    // acquisitions not yet released
    ZarvoSpinLock lock; // "RemoveLock", class 2
    ZarvoCondVar drained;
};

#define ZARVO_WIN_REMOVE_LOCK_CLASS 2

// 1, or 0 for a null lock.
int32_t ZarvoWinInitializeRemoveLock(ZarvoWinRemoveLock *lock);
// STATUS_UNSUCCESSFUL for a null lock, STATUS_DEVICE_REMOVED once removed,
// STATUS_DELETE_PENDING while a removal waits; else counts the acquisition.
// Up to DISPATCH_LEVEL.
NTSTATUS ZarvoWinAcquireRemoveLock(ZarvoWinRemoveLock *lock);
// Releases one acquisition and wakes a waiting remover when it was the last;
// returns 0. Up to DISPATCH_LEVEL.
int32_t ZarvoWinReleaseRemoveLock(ZarvoWinRemoveLock *lock);
// The remover's own acquisition is released, then it waits until every other
// holder has released; the lock is removed afterwards. 0, or
// STATUS_UNSUCCESSFUL for a null lock. PASSIVE_LEVEL.
int32_t ZarvoWinReleaseRemoveLockAndWait(ZarvoWinRemoveLock *lock);
// Makes a removed lock usable again (a device started again after its
// removal was cancelled). A null lock is ignored.
void ZarvoWinResetRemoveLock(ZarvoWinRemoveLock *lock);

// Zeroes the common header and fills it: signature, kind, size, the device,
// the PDO it sits on, the device requests are passed to; PnP state 1
// (previous 0), the remove lock and the usage event (signalled).
void ZarvoWinInitDeviceHeader(ZarvoWinDeviceHeader *header, int32_t kind, int32_t size, DEVICE_OBJECT *device,
                              DEVICE_OBJECT *pdo, DEVICE_OBJECT *target);

// Passes the IRP unchanged to the device's target (its header's lower
// device); without one completes it with its current status.
NTSTATUS ZarvoWinPassThru(DEVICE_OBJECT *device, IRP *irp);
// Builds a device control for the device, sends it and waits:
// STATUS_NO_MEMORY when no request can be built. The Ex form stores the
// returned information (0 first; left 0 when the call fails without pending).
// PASSIVE_LEVEL.
NTSTATUS ZarvoWinSendDeviceControl(uint32_t code, DEVICE_OBJECT *device, void *input, uint32_t inLength,
                                   void *output, uint32_t outLength);
NTSTATUS ZarvoWinSendDeviceControlEx(uint32_t code, DEVICE_OBJECT *device, void *input, uint32_t inLength,
                                     void *output, uint32_t outLength, uint32_t *information);

// Whether the request must be handled synchronously, by the major function
// of its current location (reads, writes and SCSI reads and writes are not).
int32_t ZarvoWinIsIrpSync(IRP *irp);
// 1 when the pirp's request is a SCSI pass-through device control.
int32_t ZarvoWinIsSCSIPassThru(Pirp *pirp);

// Frees a request built for a pirp (the core's SCSI and read/write
// builders): its MDL, its SRB (back to the SRB lookaside), the pass-through
// buffer of a pass-through device control, and the IRP.
void ZarvoWinDestroyIrp(IRP *irp);

// Save policy bits: what ZarvoWinSavePirp keeps of a request.
#define ZARVO_WIN_SAVE_SCSI 0x1u    // IRP_MJ_SCSI: the whole SRB
#define ZARVO_WIN_SAVE_CONTROL 0x2u // pass-through header, bus-reset path id, reservation-break bytes
#define ZARVO_WIN_SAVE_USAGE 0x4u   // device-usage notification InPath and Type
// The base driver keeps all three.
extern uint32_t zarvoWinSavePolicy;

// Keeps what the pirp's request looks like now (by the save policy) and
// marks the pirp saved.
void ZarvoWinSavePirp(Pirp *pirp);
// Puts the saved fields back into the request so that it can be sent again,
// with *transferLength as its data transfer length; status becomes
// STATUS_NOT_SUPPORTED, information 0. Without a request, without a saved
// copy or without transferLength it only logs.
void ZarvoWinReusePirp(Pirp *pirp, uint32_t *transferLength);
