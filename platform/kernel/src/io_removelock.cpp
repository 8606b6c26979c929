// Remove locks: a count of the requests in progress on a device, so that the
// device's removal can wait until the last one has finished. The count starts
// at 1, the device's own hold, which IoReleaseRemoveLockAndWait gives up; the
// count can reach 0 only then, and reaching it wakes the remover.
#include "iomgr_private.h"

VOID IoInitializeRemoveLock(PIO_REMOVE_LOCK Lock, ULONG AllocateTag, ULONG MaxLockedMinutes,
                            ULONG HighWatermark)
{
    UNREFERENCED_PARAMETER(AllocateTag);
    UNREFERENCED_PARAMETER(MaxLockedMinutes);
    UNREFERENCED_PARAMETER(HighWatermark);
    RtlZeroMemory(Lock, sizeof *Lock);
    Lock->IoCount = 1;
    KeInitializeEvent(&Lock->RemoveEvent, NotificationEvent, FALSE);
}

NTSTATUS IoAcquireRemoveLock(PIO_REMOVE_LOCK RemoveLock, PVOID Tag)
{
    UNREFERENCED_PARAMETER(Tag);
    InterlockedIncrement(&RemoveLock->IoCount);
    // Read after counting: a remover that set Removed first will see our count
    // and wait for it, or we see Removed and give the count back.
    if (__atomic_load_n(&RemoveLock->Removed, __ATOMIC_SEQ_CST)) {
        if (InterlockedDecrement(&RemoveLock->IoCount) == 0)
            KeSetEvent(&RemoveLock->RemoveEvent, IO_NO_INCREMENT, FALSE);
        return STATUS_DELETE_PENDING;
    }
    return STATUS_SUCCESS;
}

VOID IoReleaseRemoveLock(PIO_REMOVE_LOCK RemoveLock, PVOID Tag)
{
    UNREFERENCED_PARAMETER(Tag);
    LONG count = InterlockedDecrement(&RemoveLock->IoCount);
    if (count < 0)
        QvkBugCheck(DRIVER_VERIFIER_DETECTED_VIOLATION, "remove lock released more often than acquired",
                    (ULONG_PTR)RemoveLock, 0, 0, 0);
    if (count == 0)
        KeSetEvent(&RemoveLock->RemoveEvent, IO_NO_INCREMENT, FALSE);
}

VOID IoReleaseRemoveLockAndWait(PIO_REMOVE_LOCK RemoveLock, PVOID Tag)
{
    if (__atomic_exchange_n(&RemoveLock->Removed, (BOOLEAN)TRUE, __ATOMIC_SEQ_CST))
        QvkBugCheck(DRIVER_VERIFIER_DETECTED_VIOLATION, "IoReleaseRemoveLockAndWait called twice",
                    (ULONG_PTR)RemoveLock, 0, 0, 0);
    // The device's own hold, then the remover's acquisition.
    if (InterlockedDecrement(&RemoveLock->IoCount) <= 0)
        QvkBugCheck(DRIVER_VERIFIER_DETECTED_VIOLATION, "IoReleaseRemoveLockAndWait without holding the lock",
                    (ULONG_PTR)RemoveLock, 0, 0, 0);
    IoReleaseRemoveLock(RemoveLock, Tag);
    KeWaitForSingleObject(&RemoveLock->RemoveEvent, Executive, KernelMode, FALSE, NULL);
}
