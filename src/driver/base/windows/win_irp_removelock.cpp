// The base driver's own remove lock, and the common device header that
// embeds it.
#include "win_irp.h"

#include <cstring>

#include "device_kinds.h"
#include "nt/bugcheck.h"

// Counts the I/O in progress on a device so that removal can wait for it, and fills the device
// header that carries this count. Acquisitions and releases move ioCount under the spin lock; a
// remover sets removePending, which refuses new acquisitions, and sleeps until the count is 0. The
// lock has to be initialised before its first use, which ZarvoWinInitDeviceHeader does for a
// header's own lock.
int32_t ZarvoWinInitializeRemoveLock(ZarvoWinRemoveLock *lock)
{
    if (!lock)
        return 0;
    lock->removePending = 0;
    lock->removed = 0;
    lock->ioCount = 0;
    ZarvoInitializeLock(&lock->lock, "RemoveLock", ZARVO_WIN_REMOVE_LOCK_CLASS);
    ZarvoInitializeCondVar(&lock->drained);
    return 1;
}

NTSTATUS ZarvoWinAcquireRemoveLock(ZarvoWinRemoveLock *lock)
{
    if (!lock)
        return STATUS_UNSUCCESSFUL;
    NTSTATUS status = STATUS_SUCCESS;
    ZarvoPlatformLock(&lock->lock);
    if (lock->removed)
        status = STATUS_DEVICE_REMOVED;
    else if (lock->removePending)
        status = STATUS_DELETE_PENDING;
    else
        lock->ioCount++;
    ZarvoPlatformUnlock(&lock->lock);
    return status;
}

int32_t ZarvoWinReleaseRemoveLock(ZarvoWinRemoveLock *lock)
{
    if (!lock)
        return 0;
    ZarvoPlatformLock(&lock->lock);
    // A count of 0 here means an unmatched release; letting it go to -1 would leave a remover
    // waiting for a 0 that has passed.
    if (lock->ioCount <= 0) {
        ZarvoPlatformUnlock(&lock->lock);
        QvkBugCheck(DRIVER_VERIFIER_DETECTED_VIOLATION,
                    "ZarvoWinReleaseRemoveLock: lock released more often than acquired", (ULONG_PTR)lock, 0,
                    0, 0);
    }
    // With three holders, the remover takes the count to 2 and the second of the two releases left
    // wakes it.
    if (--lock->ioCount == 0 && lock->removePending)
        ZarvoWakeup(&lock->drained);
    ZarvoPlatformUnlock(&lock->lock);
    return 0;
}

int32_t ZarvoWinReleaseRemoveLockAndWait(ZarvoWinRemoveLock *lock)
{
    if (!lock)
        return STATUS_UNSUCCESSFUL;
    ZarvoPlatformLock(&lock->lock);
    if (lock->ioCount > 0)
        lock->ioCount--; // the remover's own acquisition
    lock->removePending = 1;
    // The count can only fall now, since removePending turns new acquisitions away; the loop tests
    // it again after each wake.
    while (lock->ioCount != 0)
        ZarvoSleep(&lock->drained, &lock->lock);
    lock->removed = 1;
    lock->removePending = 0;
    ZarvoPlatformUnlock(&lock->lock);
    return 0;
}

void ZarvoWinResetRemoveLock(ZarvoWinRemoveLock *lock)
{
    if (!lock)
        return;
    ZarvoPlatformLock(&lock->lock);
    lock->removed = 0;
    lock->ioCount = 0;
    lock->removePending = 0;
    ZarvoPlatformUnlock(&lock->lock);
}

void ZarvoWinInitDeviceHeader(ZarvoWinDeviceHeader *header, int32_t kind, int32_t size, DEVICE_OBJECT *device,
                              DEVICE_OBJECT *pdo, DEVICE_OBJECT *target)
{
    // This wipes the remove lock too, so the header must have no holders or waiters; lock and
    // event are set up afterwards.
    memset(static_cast<void *>(header), 0, sizeof *header);
    header->signature = ZARVO_WIN_DEVICE_SIGNATURE;
    header->kind = kind;
    header->size = size;
    header->device = device;
    header->pdo = pdo;
    header->target = target;
    header->pnpState = ZARVO_WIN_PNP_INITIALISED;
    header->previousPnpState = 0;
    ZarvoWinInitializeRemoveLock(&header->removeLock);
    KeInitializeEvent(&header->usageEvent, SynchronizationEvent, TRUE);
}
