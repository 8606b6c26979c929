// Path arrival and departure, and the MPIO disks they make up.
//
// A supported path device is offered to every registered DSM (inquire); the
// one that claims it is asked whether it is a path of an existing disk of
// that DSM (compare devices); otherwise it starts a new disk. Then set
// device info, get controller info, is path active and path verify decide
// whether the path carries requests.
//
// Departure: invalidate path, remove pending, and once its requests are back,
// remove device and remove path. The last path of a disk is different: its
// device stays known to the DSM for the PDO remove period, so that a path
// to the same volume that arrives within it is recognised (compare devices
// against the departed one) and takes over the requests that wait; only when
// the period ends does MPIO remove the device and the disk, failing what waits.
#include <cstdio>
#include <cstring>

#include "mpio_private.h"
#include "qv/storport/mpio_claim.h"

MpioDisk *mpioDisks[MPIO_MAX_DISKS];
ULONG mpioPdoRemovePeriodMs = 20000;
ULONG mpioPathRecoveryMs = 1000;

namespace
{

// Paths of supported devices that no DSM has claimed yet; offered again to
// each DSM that registers.
PDEVICE_OBJECT mpioUnclaimed[MPIO_MAX_DISKS];
PDEVICE_OBJECT mpioUnclaimedPort[MPIO_MAX_DISKS];
ULONG mpioNextDiskIndex;

bool Usable(const MpioPath *path)
{
    return !path->Removing && path->Active && path->Verified && !path->Failed;
}

// Caller holds the disk's lock.
bool HasUsablePath(const MpioDisk *disk)
{
    return disk->UsableIds.Count > 0;
}

bool HasPathIn(const MpioDisk *disk, bool failed)
{
    for (ULONG p = 0; p < disk->PathCount; p++)
        if (failed ? disk->Paths[p]->Failed && !disk->Paths[p]->Removing : disk->Paths[p]->Removing)
            return true;
    return false;
}

VOID RecoveryWorker(PDEVICE_OBJECT, PVOID context);

// The disk has no usable path left while it still has paths: its requests
// wait for the PDO remove period (caller holds the lock).
VOID ArmNoPathTimer(MpioDisk *disk)
{
    if (disk->State != MpioDiskLive || disk->NoPathTimer || disk->NoPathExpired || HasUsablePath(disk))
        return;
    disk->NoPathTimer = TRUE;
    LARGE_INTEGER due;
    due.QuadPart = -static_cast<LONGLONG>(mpioPdoRemovePeriodMs) * 10000;
    KeSetTimer(&disk->RemoveTimer, due, &disk->RemoveDpc);
    DbgPrint("mpio: disk %u has no usable path, waiting %u ms\n", disk->Index, mpioPdoRemovePeriodMs);
}

// A usable path is back: requests go on (caller holds the lock). TRUE when
// waiting requests are to be resumed.
bool DisarmNoPathTimer(MpioDisk *disk)
{
    bool was = disk->NoPathTimer || disk->NoPathExpired;
    if (disk->NoPathTimer && disk->State == MpioDiskLive)
        KeCancelTimer(&disk->RemoveTimer);
    disk->NoPathTimer = FALSE;
    disk->NoPathExpired = FALSE;
    return was;
}

VOID QueueRecovery(MpioDisk *disk)
{
    if (disk->RecoveryQueued || disk->State == MpioDiskRemoved || disk->RecoveryWork == nullptr)
        return;
    disk->RecoveryQueued = TRUE;
    IoQueueWorkItem(disk->RecoveryWork, RecoveryWorker, DelayedWorkQueue, disk);
}

VOID RecoveryDpc(PKDPC, PVOID context, PVOID, PVOID)
{
    auto *disk = static_cast<MpioDisk *>(context);
    KeAcquireSpinLockAtDpcLevel(&disk->Lock);
    QueueRecovery(disk);
    KeReleaseSpinLockFromDpcLevel(&disk->Lock);
}

// Tells the DSM of failed paths (invalidate path) and verifies them; a path
// that verifies carries requests again. Runs again every recovery interval
// while a path stays failed.
VOID RecoveryWorker(PDEVICE_OBJECT, PVOID context)
{
    auto *disk = static_cast<MpioDisk *>(context);
    MpioLockConfig();
    MpioDsm *dsm = disk->Dsm;
    bool resume = false, stillFailed = false;
    KIRQL irql;
    KeAcquireSpinLock(&disk->Lock, &irql);
    bool removed = disk->State == MpioDiskRemoved;
    KeReleaseSpinLock(&disk->Lock, irql);
    // The config mutex keeps the path array's members: only arrival and
    // departure change it, and both hold the mutex.
    for (ULONG p = 0; p < disk->PathCount && !removed; p++) {
        MpioPath *path = disk->Paths[p];
        KeAcquireSpinLock(&disk->Lock, &irql);
        bool invalidate = path->InvalidatePending && !path->Removing;
        bool failed = path->Failed && !path->Removing;
        path->InvalidatePending = FALSE;
        ULONG mask = path->FailMask;
        PVOID proposal = nullptr;
        for (ULONG q = 0; q < disk->PathCount && proposal == nullptr; q++)
            if (Usable(disk->Paths[q]))
                proposal = disk->Paths[q]->PathId;
        KeReleaseSpinLock(&disk->Lock, irql);
        if (invalidate)
            dsm->Init.DsmInvalidatePath(dsm->Init.DsmContext, mask, path->PathId, &proposal);
        if (!failed)
            continue;
        bool alive = NT_SUCCESS(dsm->Init.DsmPathVerify(dsm->Init.DsmContext, path->DsmId, path->PathId));
        // A path back in use: its controller's state as the DSM sees it now.
        if (alive && path->Controller != nullptr)
            dsm->Init.DsmGetControllerInfo(dsm->Init.DsmContext, path->DsmId, DSM_CNTRL_FLAGS_CHECK_STATE,
                                           &path->Controller);
        KeAcquireSpinLock(&disk->Lock, &irql);
        if (alive && !path->Removing) {
            path->Failed = FALSE;
            path->Verified = TRUE;
            MpioPathsChanged(disk);
            resume = DisarmNoPathTimer(disk) || resume;
            DbgPrint("mpio: path %u:%u:%u:%u of disk %u recovered\n", path->Address.PortNumber,
                     path->Address.PathId, path->Address.TargetId, path->Address.Lun, disk->Index);
        } else if (!path->Removing) {
            stillFailed = true;
        }
        KeReleaseSpinLock(&disk->Lock, irql);
    }
    KeAcquireSpinLock(&disk->Lock, &irql);
    if (disk->State == MpioDiskRemoved)
        stillFailed = false;
    disk->RecoveryQueued = FALSE;
    if (stillFailed) {
        LARGE_INTEGER due;
        due.QuadPart = -static_cast<LONGLONG>(mpioPathRecoveryMs) * 10000;
        KeSetTimer(&disk->RecoveryTimer, due, &disk->RecoveryDpc);
    }
    KeReleaseSpinLock(&disk->Lock, irql);
    MpioUnlockConfig();
    if (resume)
        MpioResumeWaiting(disk);
}

// Standard query of a storage property into pool the caller frees; NULL on failure.
PVOID QueryProperty(PDEVICE_OBJECT target, STORAGE_PROPERTY_ID id, ULONG size)
{
    PVOID buffer = ExAllocatePoolWithTag(NonPagedPoolNx, size, MPIO_TAG);
    if (buffer == nullptr)
        return nullptr;
    std::memset(buffer, 0, size);
    STORAGE_PROPERTY_QUERY query{};
    query.PropertyId = id;
    query.QueryType = PropertyStandardQuery;
    std::memcpy(buffer, &query, sizeof query);
    IO_STATUS_BLOCK io{};
    DsmSendDeviceIoControlSynchronous(IOCTL_STORAGE_QUERY_PROPERTY, target, buffer, buffer, sizeof query,
                                      size, FALSE, &io);
    if (!NT_SUCCESS(io.Status) || io.Information < 8) {
        ExFreePoolWithTag(buffer, MPIO_TAG);
        return nullptr;
    }
    return buffer;
}

// Copies the descriptor string at offset into out (size bytes), blank-padded
// to pad characters when pad is non-zero.
void DescriptorString(const STORAGE_DEVICE_DESCRIPTOR *d, ULONG offset, char *out, size_t size, size_t pad)
{
    std::memset(out, 0, size);
    size_t n = 0;
    if (offset != 0 && offset < d->Size) {
        const char *s = reinterpret_cast<const char *>(d) + offset;
        while (n + 1 < size && offset + n < d->Size && s[n] != 0) {
            out[n] = s[n];
            n++;
        }
    }
    while (n < pad && n + 1 < size)
        out[n++] = ' ';
}

// Reads MPIOSupportedDeviceList; the caller frees the multi-string (UTF-16).
PKEY_VALUE_PARTIAL_INFORMATION ReadSupportedList()
{
    UNICODE_STRING keyName, valueName;
    RtlInitUnicodeString(&keyName, MPIO_SUPPORTED_LIST_KEY);
    RtlInitUnicodeString(&valueName, MPIO_SUPPORTED_LIST_VALUE);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &keyName, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr,
                               nullptr);
    HANDLE key;
    if (!NT_SUCCESS(ZwOpenKey(&key, KEY_READ, &attributes)))
        return nullptr;
    ULONG needed = 0;
    ZwQueryValueKey(key, &valueName, KeyValuePartialInformation, nullptr, 0, &needed);
    PKEY_VALUE_PARTIAL_INFORMATION info = nullptr;
    if (needed > 0) {
        info = static_cast<PKEY_VALUE_PARTIAL_INFORMATION>(
            ExAllocatePoolWithTag(PagedPool, needed + sizeof(WCHAR) * 2, MPIO_TAG));
        if (info != nullptr) {
            std::memset(info, 0, needed + sizeof(WCHAR) * 2);
            if (!NT_SUCCESS(
                    ZwQueryValueKey(key, &valueName, KeyValuePartialInformation, info, needed, &needed)) ||
                info->Type != REG_MULTI_SZ) {
                ExFreePoolWithTag(info, MPIO_TAG);
                info = nullptr;
            }
        }
    }
    ZwClose(key);
    return info;
}

VOID RemoveDpc(PKDPC, PVOID context, PVOID, PVOID);

MpioDisk *CreateDisk(MpioDsm *dsm, const STORAGE_DEVICE_DESCRIPTOR *d)
{
    ULONG slot = MPIO_MAX_DISKS;
    for (ULONG i = 0; i < MPIO_MAX_DISKS; i++)
        if (mpioDisks[i] == nullptr) {
            slot = i;
            break;
        }
    if (slot == MPIO_MAX_DISKS)
        return nullptr;
    auto *disk = static_cast<MpioDisk *>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(MpioDisk), MPIO_TAG));
    if (disk == nullptr)
        return nullptr;
    std::memset(disk, 0, sizeof *disk);
    disk->Index = mpioNextDiskIndex++;
    WCHAR name[40];
    char narrow[40];
    std::snprintf(narrow, sizeof narrow, "\\Device\\MPIODisk%u", disk->Index);
    size_t i = 0;
    for (; narrow[i] != 0; i++)
        name[i] = static_cast<WCHAR>(narrow[i]);
    name[i] = 0;
    UNICODE_STRING deviceName;
    RtlInitUnicodeString(&deviceName, name);
    if (!NT_SUCCESS(IoCreateDevice(mpioDriver, sizeof(MpioDeviceExtension), &deviceName, FILE_DEVICE_DISK, 0,
                                   FALSE, &disk->Device))) {
        ExFreePoolWithTag(disk, MPIO_TAG);
        return nullptr;
    }
    auto *ext = static_cast<MpioDeviceExtension *>(disk->Device->DeviceExtension);
    ext->Kind = MpioKindDisk;
    ext->Disk = disk;
    disk->Device->Flags |= DO_DIRECT_IO;
    disk->Dsm = dsm;
    KeInitializeSpinLock(&disk->Lock);
    InitializeListHead(&disk->Waiting);
    InitializeListHead(&disk->InFlight);
    InitializeListHead(&disk->FreeRequests);
    KeInitializeTimer(&disk->RemoveTimer);
    KeInitializeDpc(&disk->RemoveDpc, RemoveDpc, disk);
    KeInitializeTimer(&disk->RecoveryTimer);
    KeInitializeDpc(&disk->RecoveryDpc, RecoveryDpc, disk);
    disk->RemoveWork = IoAllocateWorkItem(disk->Device);
    disk->RecoveryWork = IoAllocateWorkItem(disk->Device);
    DescriptorString(d, d->VendorIdOffset, disk->Vendor, sizeof disk->Vendor, 8);
    DescriptorString(d, d->ProductIdOffset, disk->Product, sizeof disk->Product, 16);
    DescriptorString(d, d->ProductRevisionOffset, disk->Revision, sizeof disk->Revision, 4);
    disk->State = MpioDiskLive;
    mpioDisks[slot] = disk;
    disk->Device->Flags &= ~DO_DEVICE_INITIALIZING;
    disk->Device->Flags |= DO_POWER_PAGABLE;
    MpioDiskRegisterWmi(disk);
    MpioInvalidateDisks();
    return disk;
}

VOID FreePath(MpioPath *path)
{
    if (path->Controller != nullptr)
        ExFreePool(path->Controller);
    ObDereferenceObject(path->Target);
    ObDereferenceObject(path->Pdo);
    ExFreePoolWithTag(path, MPIO_TAG);
}

// Remove device and, when no other device of the DSM uses its path
// identifier, remove path. The path is already out of its disk's array.
VOID FinishPath(MpioDisk *disk, MpioPath *path)
{
    MpioDsm *dsm = disk->Dsm;
    // A steady read or write may still be choosing from a copy that names
    // the path: the DSM's identifier stays until it is done.
    MpioWaitSteadySenders(disk);
    dsm->Init.DsmRemoveDevice(dsm->Init.DsmContext, path->DsmId, path->PathId);
    bool shared = false;
    for (ULONG i = 0; i < MPIO_MAX_DISKS && !shared; i++) {
        MpioDisk *other = mpioDisks[i];
        if (other == nullptr || other->Dsm != dsm)
            continue;
        for (ULONG p = 0; p < other->PathCount; p++)
            if (other->Paths[p]->PathId == path->PathId && !other->Paths[p]->Removing)
                shared = true;
    }
    if (!shared)
        dsm->Init.DsmRemovePath(dsm->Init.DsmContext, path->PathId);
    FreePath(path);
}

// Drops the departed paths still kept by a disk (its last path during the
// remove period). Called under the config mutex.
VOID FinishDepartedPaths(MpioDisk *disk)
{
    for (;;) {
        MpioPath *departed = nullptr;
        KIRQL irql;
        KeAcquireSpinLock(&disk->Lock, &irql);
        for (ULONG p = 0; p < disk->PathCount; p++)
            if (disk->Paths[p]->Removing) {
                departed = disk->Paths[p];
                disk->Paths[p] = disk->Paths[--disk->PathCount];
                MpioPathsChanged(disk);
                break;
            }
        KeReleaseSpinLock(&disk->Lock, irql);
        if (departed == nullptr)
            return;
        FinishPath(disk, departed);
    }
}

// The disk's last path is gone for good: remove its device, fail what waits.
VOID RemoveDisk(MpioDisk *disk)
{
    KIRQL irql;
    KeAcquireSpinLock(&disk->Lock, &irql);
    disk->State = MpioDiskRemoved;
    KeReleaseSpinLock(&disk->Lock, irql);
    FinishDepartedPaths(disk);
    MpioFailWaiting(disk, STATUS_DEVICE_NOT_CONNECTED);
    MpioDiskDeregisterWmi(disk);
    DbgPrint("mpio: disk %u removed\n", disk->Index);
    MpioInvalidateDisks();
}

VOID RemoveWorker(PDEVICE_OBJECT, PVOID context)
{
    auto *disk = static_cast<MpioDisk *>(context);
    MpioLockConfig();
    KIRQL irql;
    KeAcquireSpinLock(&disk->Lock, &irql);
    bool expired = disk->State == MpioDiskWaitingForPath;
    // No path was usable for the whole period: what waits fails, and so does
    // what comes until a path recovers.
    bool noPath = disk->State == MpioDiskLive && disk->NoPathTimer && !HasUsablePath(disk);
    if (noPath) {
        disk->NoPathTimer = FALSE;
        disk->NoPathExpired = TRUE;
    }
    KeReleaseSpinLock(&disk->Lock, irql);
    if (expired)
        RemoveDisk(disk);
    if (noPath) {
        DbgPrint("mpio: disk %u had no usable path for %u ms; its requests fail\n", disk->Index,
                 mpioPdoRemovePeriodMs);
        MpioFailWaiting(disk, STATUS_DEVICE_NOT_CONNECTED);
    }
    // Last touch of the disk: MpioRemoveAllDisks frees it once this is clear.
    KeAcquireSpinLock(&disk->Lock, &irql);
    disk->RemoveQueued = FALSE;
    KeReleaseSpinLock(&disk->Lock, irql);
    MpioUnlockConfig();
}

VOID RemoveDpc(PKDPC, PVOID context, PVOID, PVOID)
{
    auto *disk = static_cast<MpioDisk *>(context);
    KeAcquireSpinLockAtDpcLevel(&disk->Lock);
    bool queue =
        (disk->State == MpioDiskWaitingForPath || (disk->State == MpioDiskLive && disk->NoPathTimer)) &&
        !disk->RemoveQueued;
    if (queue)
        disk->RemoveQueued = TRUE;
    KeReleaseSpinLockFromDpcLevel(&disk->Lock);
    if (queue)
        IoQueueWorkItem(disk->RemoveWork, RemoveWorker, DelayedWorkQueue, disk);
}

// The DSM's serial text of dsmId into out (empty when it has none).
VOID SerialOf(MpioDsm *dsm, PVOID dsmId, char *out, size_t size)
{
    out[0] = 0;
    PCHAR text = dsm->Init.DsmGetSerialText(dsm->Init.DsmContext, dsmId);
    if (text == nullptr)
        return;
    size_t n = 0;
    for (; n + 1 < size && text[n] != 0; n++)
        out[n] = text[n];
    out[n] = 0;
    ExFreePool(text);
}

// A waiting disk none of whose devices is left (the last one was removed
// when a new device took its place) and whose serial text is serial.
MpioDisk *WaitingDiskOfSerial(MpioDsm *dsm, const char *serial)
{
    if (serial[0] == 0)
        return nullptr;
    for (ULONG i = 0; i < MPIO_MAX_DISKS; i++) {
        MpioDisk *disk = mpioDisks[i];
        if (disk != nullptr && disk->Dsm == dsm && disk->State == MpioDiskWaitingForPath &&
            disk->PathCount == 0 && std::strcmp(disk->Serial, serial) == 0)
            return disk;
    }
    return nullptr;
}

// A device arrives where a departed one still waits for its remove device
// (the last path of a disk in its remove period): that one is gone for good,
// and a DSM that knows its devices by their address would otherwise be asked
// about the new one while it still holds the old. Remove it first. Config
// mutex held.
VOID FinishDepartedAt(PDEVICE_OBJECT port, const SCSI_ADDRESS &address)
{
    for (ULONG i = 0; i < MPIO_MAX_DISKS; i++) {
        MpioDisk *disk = mpioDisks[i];
        if (disk == nullptr)
            continue;
        MpioPath *departed = nullptr;
        KIRQL irql;
        KeAcquireSpinLock(&disk->Lock, &irql);
        for (ULONG p = 0; p < disk->PathCount && departed == nullptr; p++) {
            MpioPath *path = disk->Paths[p];
            if (path->Removing && path->Port == port && path->Address.PortNumber == address.PortNumber &&
                path->Address.PathId == address.PathId && path->Address.TargetId == address.TargetId &&
                path->Address.Lun == address.Lun) {
                departed = path;
                disk->Paths[p] = disk->Paths[--disk->PathCount];
                MpioPathsChanged(disk);
            }
        }
        KeReleaseSpinLock(&disk->Lock, irql);
        if (departed != nullptr) {
            DbgPrint("mpio: a new device at %u:%u:%u:%u replaces the departed one of disk %u\n",
                     address.PortNumber, address.PathId, address.TargetId, address.Lun, disk->Index);
            FinishPath(disk, departed);
        }
    }
}

// Offers the path to one DSM; TRUE when it claimed it (the path then belongs
// to a disk). Called under the config mutex.
bool OfferToDsm(MpioDsm *dsm, PDEVICE_OBJECT pdo, PDEVICE_OBJECT port, PSTORAGE_DEVICE_DESCRIPTOR desc,
                PSTORAGE_DEVICE_ID_DESCRIPTOR ids, const SCSI_ADDRESS &address)
{
    PVOID dsmId = nullptr;
    PDEVICE_OBJECT target = IoGetAttachedDeviceReference(pdo);
    NTSTATUS status = dsm->Init.DsmInquireDriver(dsm->Init.DsmContext, target, port, desc, ids, &dsmId);
    if (!NT_SUCCESS(status) || dsmId == nullptr) {
        ObDereferenceObject(target);
        return false;
    }
    auto *path = static_cast<MpioPath *>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(MpioPath), MPIO_TAG));
    if (path == nullptr) {
        dsm->Init.DsmRemoveDevice(dsm->Init.DsmContext, dsmId, nullptr);
        ObDereferenceObject(target);
        return false;
    }
    std::memset(path, 0, sizeof *path);
    ObReferenceObject(pdo);
    path->Pdo = pdo;
    path->Target = target;
    path->Port = port;
    path->Address = address;
    path->DsmId = dsmId;
    KeInitializeEvent(&path->Drained, NotificationEvent, FALSE);

    // Group: a disk of this DSM whose paths (a departed one included) the DSM
    // says are the same volume.
    MpioDisk *disk = nullptr;
    for (ULONG i = 0; i < MPIO_MAX_DISKS && disk == nullptr; i++) {
        MpioDisk *candidate = mpioDisks[i];
        if (candidate == nullptr || candidate->Dsm != dsm || candidate->State == MpioDiskRemoved ||
            candidate->PathCount == 0)
            continue;
        if (dsm->Init.DsmCompareDevices(dsm->Init.DsmContext, dsmId, candidate->Paths[0]->DsmId))
            disk = candidate;
    }
    if (disk == nullptr) {
        char serial[sizeof disk->Serial];
        SerialOf(dsm, dsmId, serial, sizeof serial);
        disk = WaitingDiskOfSerial(dsm, serial);
        if (disk == nullptr && (disk = CreateDisk(dsm, desc)) != nullptr)
            std::memcpy(disk->Serial, serial, sizeof serial);
    }
    if (disk == nullptr || disk->PathCount == MPIO_MAX_PATHS) {
        dsm->Init.DsmRemoveDevice(dsm->Init.DsmContext, dsmId, nullptr);
        FreePath(path);
        return false;
    }

    // MPIO's proposal of a path identifier: one per port, bus and target.
    path->PathId = reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(
        0x10000000UL | (ULONG)address.PortNumber << 16 | (ULONG)address.PathId << 8 | address.TargetId));
    dsm->Init.DsmSetDeviceInfo(dsm->Init.DsmContext, target, dsmId, &path->PathId);
    if (!NT_SUCCESS(dsm->Init.DsmGetControllerInfo(dsm->Init.DsmContext, dsmId, DSM_CNTRL_FLAGS_ALLOCATE,
                                                   &path->Controller)))
        path->Controller = nullptr;
    path->Active = dsm->Init.DsmIsPathActive(dsm->Init.DsmContext, path->PathId, dsmId);
    path->Verified = NT_SUCCESS(dsm->Init.DsmPathVerify(dsm->Init.DsmContext, dsmId, path->PathId));
    // A request the DSM executes itself goes down the path's stack, or the
    // port's (bus resets), in the IRP sent to the disk.
    CCHAR below = target->StackSize;
    if (port != nullptr && port->StackSize > below)
        below = port->StackSize;
    if (below + 1 > disk->Device->StackSize)
        disk->Device->StackSize = static_cast<CCHAR>(below + 1);

    KIRQL irql;
    KeAcquireSpinLock(&disk->Lock, &irql);
    disk->Paths[disk->PathCount++] = path;
    MpioPathsChanged(disk);
    bool wasWaiting = disk->State == MpioDiskWaitingForPath;
    if (wasWaiting)
        disk->State = MpioDiskLive;
    bool resume = Usable(path) && DisarmNoPathTimer(disk);
    if (!path->Verified) {
        // Not working yet: verified again like a failed path until it is.
        path->Failed = TRUE;
        MpioPathsChanged(disk);
        ArmNoPathTimer(disk);
        QueueRecovery(disk);
    }
    KeReleaseSpinLock(&disk->Lock, irql);
    DbgPrint("mpio: path %u:%u:%u:%u joins disk %u (%s%s)\n", address.PortNumber, address.PathId,
             address.TargetId, address.Lun, disk->Index, disk->Vendor, disk->Product);
    if (wasWaiting) {
        KeCancelTimer(&disk->RemoveTimer);
        FinishDepartedPaths(disk);
    }
    if (wasWaiting || resume)
        MpioResumeWaiting(disk);
    return true;
}

bool ClaimWithDsms(PDEVICE_OBJECT pdo, PDEVICE_OBJECT port, MpioDsm *only)
{
    auto *desc = static_cast<PSTORAGE_DEVICE_DESCRIPTOR>(QueryProperty(pdo, StorageDeviceProperty, 1024));
    if (desc == nullptr)
        return false;
    auto *ids = static_cast<PSTORAGE_DEVICE_ID_DESCRIPTOR>(QueryProperty(pdo, StorageDeviceIdProperty, 1024));
    SCSI_ADDRESS address{};
    PSCSI_ADDRESS queried = nullptr;
    if (NT_SUCCESS(DsmGetScsiAddress(pdo, &queried))) {
        address = *queried;
        ExFreePool(queried);
        FinishDepartedAt(port, address);
    }
    bool claimed = false;
    for (ULONG i = 0; i < MPIO_MAX_DSMS && !claimed; i++)
        if (mpioDsms[i] != nullptr && (only == nullptr || mpioDsms[i] == only))
            claimed = OfferToDsm(mpioDsms[i], pdo, port, desc, ids, address);
    if (ids != nullptr)
        ExFreePoolWithTag(ids, MPIO_TAG);
    ExFreePoolWithTag(desc, MPIO_TAG);
    return claimed;
}

MpioPath *FindPathOfPdo(PDEVICE_OBJECT pdo, MpioDisk **diskOut)
{
    for (ULONG i = 0; i < MPIO_MAX_DISKS; i++) {
        MpioDisk *disk = mpioDisks[i];
        if (disk == nullptr)
            continue;
        for (ULONG p = 0; p < disk->PathCount; p++)
            if (disk->Paths[p]->Pdo == pdo && !disk->Paths[p]->Removing) {
                *diskOut = disk;
                return disk->Paths[p];
            }
    }
    return nullptr;
}

} // namespace

VOID MpioSetPdoRemovePeriod(ULONG ms)
{
    mpioPdoRemovePeriodMs = ms;
}

VOID MpioSetPathRecoveryInterval(ULONG ms)
{
    mpioPathRecoveryMs = ms > 0 ? ms : 1;
}

BOOLEAN MpioIsSupportedDevice(const char *vendor, const char *product)
{
    char key[25];
    std::memset(key, 0, sizeof key);
    size_t n = 0;
    for (; n < 8 && vendor[n] != 0; n++)
        key[n] = vendor[n];
    for (; n < 8; n++)
        key[n] = ' ';
    for (size_t i = 0; i < 16 && product[i] != 0; i++)
        key[n++] = product[i];
    // Both fields blank padded, as in INQUIRY data: an entry written as the
    // full 24 characters matches a product reported without its blanks.
    while (n < 24)
        key[n++] = ' ';
    PKEY_VALUE_PARTIAL_INFORMATION info = ReadSupportedList();
    if (info == nullptr)
        return FALSE;
    const auto *w = reinterpret_cast<const WCHAR *>(info->Data);
    size_t count = info->DataLength / sizeof(WCHAR);
    BOOLEAN found = FALSE;
    size_t i = 0;
    while (i < count && w[i] != 0 && !found) {
        size_t len = 0;
        while (i + len < count && w[i + len] != 0)
            len++;
        // An element matches as a case-insensitive prefix of vendor + product.
        bool match = len <= n;
        for (size_t k = 0; k < len && match; k++) {
            char a = static_cast<char>(w[i + k]), b = key[k];
            if (a >= 'a' && a <= 'z')
                a = static_cast<char>(a - 32);
            if (b >= 'a' && b <= 'z')
                b = static_cast<char>(b - 32);
            match = a == b;
        }
        found = match && len > 0;
        i += len + 1;
    }
    ExFreePoolWithTag(info, MPIO_TAG);
    return found;
}

NTSTATUS MpioClaimPath(PDEVICE_OBJECT pdo, PDEVICE_OBJECT port)
{
    if (pdo == nullptr)
        return STATUS_INVALID_PARAMETER;
    auto *desc = static_cast<PSTORAGE_DEVICE_DESCRIPTOR>(QueryProperty(pdo, StorageDeviceProperty, 1024));
    if (desc == nullptr)
        return STATUS_NOT_SUPPORTED;
    char vendor[9], product[17];
    DescriptorString(desc, desc->VendorIdOffset, vendor, sizeof vendor, 8);
    DescriptorString(desc, desc->ProductIdOffset, product, sizeof product, 0);
    ExFreePoolWithTag(desc, MPIO_TAG);
    if (!MpioIsSupportedDevice(vendor, product))
        return STATUS_NOT_SUPPORTED;
    MpioLockConfig();
    NTSTATUS status = STATUS_SUCCESS;
    MpioDisk *disk;
    if (mpioShuttingDown) {
        status = STATUS_DEVICE_NOT_READY;
    } else if (FindPathOfPdo(pdo, &disk) == nullptr && !ClaimWithDsms(pdo, port, nullptr)) {
        // Supported but no DSM wants it yet: MPIO holds it for the next DSM.
        status = STATUS_PENDING;
        bool held = false;
        for (ULONG i = 0; i < MPIO_MAX_DISKS && !held; i++)
            held = mpioUnclaimed[i] == pdo;
        for (ULONG i = 0; i < MPIO_MAX_DISKS && !held; i++)
            if (mpioUnclaimed[i] == nullptr) {
                ObReferenceObject(pdo);
                mpioUnclaimed[i] = pdo;
                mpioUnclaimedPort[i] = port;
                held = true;
            }
    }
    MpioUnlockConfig();
    return status;
}

VOID MpioOfferHeldPaths(MpioDsm *dsm)
{
    MpioLockConfig();
    for (ULONG i = 0; i < MPIO_MAX_DISKS; i++) {
        PDEVICE_OBJECT pdo = mpioUnclaimed[i];
        if (pdo == nullptr || !ClaimWithDsms(pdo, mpioUnclaimedPort[i], dsm))
            continue;
        mpioUnclaimed[i] = nullptr;
        ObDereferenceObject(pdo);
    }
    MpioUnlockConfig();
}

NTSTATUS MpioRemovePathDevice(PDEVICE_OBJECT pdo)
{
    MpioLockConfig();
    for (ULONG i = 0; i < MPIO_MAX_DISKS; i++)
        if (mpioUnclaimed[i] == pdo) {
            mpioUnclaimed[i] = nullptr;
            ObDereferenceObject(pdo);
            MpioUnlockConfig();
            return STATUS_SUCCESS;
        }
    MpioDisk *disk = nullptr;
    MpioPath *path = FindPathOfPdo(pdo, &disk);
    if (path == nullptr) {
        MpioUnlockConfig();
        return STATUS_NOT_FOUND;
    }
    MpioDsm *dsm = disk->Dsm;
    KIRQL irql;
    KeAcquireSpinLock(&disk->Lock, &irql);
    path->Removing = TRUE;
    path->DrainWanted = TRUE;
    MpioPathsChanged(disk);
    if (path->Outstanding == 0)
        KeSetEvent(&path->Drained, IO_NO_INCREMENT, FALSE);
    PVOID proposal = nullptr;
    for (ULONG p = 0; p < disk->PathCount; p++)
        if (Usable(disk->Paths[p])) {
            proposal = disk->Paths[p]->PathId;
            break;
        }
    bool last = proposal == nullptr;
    for (ULONG p = 0; p < disk->PathCount && last; p++)
        if (!disk->Paths[p]->Removing)
            last = false;
    KeReleaseSpinLock(&disk->Lock, irql);

    dsm->Init.DsmInvalidatePath(dsm->Init.DsmContext, 0, path->PathId, &proposal);
    dsm->Init.DsmRemovePending(dsm->Init.DsmContext, path->DsmId);
    // Requests already sent down this path come back (failed or not) before
    // the device is removed; their retries go elsewhere.
    KeWaitForSingleObject(&path->Drained, Executive, KernelMode, FALSE, nullptr);

    if (last) {
        KeAcquireSpinLock(&disk->Lock, &irql);
        disk->State = MpioDiskWaitingForPath;
        KeReleaseSpinLock(&disk->Lock, irql);
        LARGE_INTEGER due;
        due.QuadPart = -static_cast<LONGLONG>(mpioPdoRemovePeriodMs) * 10000;
        disk->NoPathTimer = FALSE;
        KeSetTimer(&disk->RemoveTimer, due, &disk->RemoveDpc);
        DbgPrint("mpio: disk %u lost its last path, waiting %u ms\n", disk->Index, mpioPdoRemovePeriodMs);
    } else {
        KeAcquireSpinLock(&disk->Lock, &irql);
        for (ULONG p = 0; p < disk->PathCount; p++)
            if (disk->Paths[p] == path) {
                disk->Paths[p] = disk->Paths[--disk->PathCount];
                MpioPathsChanged(disk);
                break;
            }
        ArmNoPathTimer(disk); // only failed paths may be left
        KeReleaseSpinLock(&disk->Lock, irql);
        FinishPath(disk, path);
    }
    MpioUnlockConfig();
    return STATUS_SUCCESS;
}

MpioDisk *MpioLockDiskOfDsmId(PVOID dsmId, KIRQL *irql)
{
    for (ULONG i = 0; i < MPIO_MAX_DISKS; i++) {
        MpioDisk *disk = mpioDisks[i];
        if (disk == nullptr)
            continue;
        KeAcquireSpinLock(&disk->Lock, irql);
        for (ULONG p = 0; p < disk->PathCount; p++)
            if (disk->Paths[p]->DsmId == dsmId)
                return disk;
        KeReleaseSpinLock(&disk->Lock, *irql);
    }
    return nullptr;
}

VOID MpioWaitSteadySenders(MpioDisk *disk)
{
    LARGE_INTEGER pause;
    pause.QuadPart = -10; // 1 µs
    while (__atomic_exchange_n(&disk->SteadyWaiter, 1, __ATOMIC_ACQUIRE) != 0)
        KeDelayExecutionThread(KernelMode, FALSE, &pause);
    // Senders that begin from here on count in the other slot, and copy
    // what the lock's holder changed before this call.
    LONG old = __atomic_fetch_add(&disk->SteadyEpoch, 1, __ATOMIC_SEQ_CST) & 1;
    while (__atomic_load_n(&disk->SteadyInside[old], __ATOMIC_SEQ_CST) != 0)
        KeDelayExecutionThread(KernelMode, FALSE, &pause);
    __atomic_store_n(&disk->SteadyWaiter, 0, __ATOMIC_RELEASE);
}

VOID MpioPathsChanged(MpioDisk *disk)
{
    // Atomic stores between the version's odd and even values: what a reader
    // without the lock copies (see MpioDisk) it copies whole or not at all.
    ULONG version = disk->PathsVersion;
    __atomic_store_n(&disk->PathsVersion, version + 1, __ATOMIC_RELAXED);
    __atomic_thread_fence(__ATOMIC_RELEASE);
    ULONG n = 0;
    for (ULONG p = 0; p < disk->PathCount; p++) {
        MpioPath *path = disk->Paths[p];
        if (!Usable(path))
            continue;
        __atomic_store_n(&disk->Usable[n].PathId, path->PathId, __ATOMIC_RELAXED);
        disk->Usable[n].Path = path;
        __atomic_store_n(&disk->UsableIds.IdList[n], path->DsmId, __ATOMIC_RELAXED);
        n++;
    }
    __atomic_store_n(&disk->UsableIds.Count, n, __ATOMIC_RELAXED);
    __atomic_store_n(&disk->PathsVersion, version + 2, __ATOMIC_RELEASE);
}

PDSM_IDS MpioBuildIds(MpioDisk *disk)
{
    auto *ids = static_cast<MpioIds *>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(MpioIds), MPIO_TAG));
    if (ids != nullptr)
        MpioFillIds(disk, ids);
    return ids != nullptr ? MpioDsmIds(ids) : nullptr;
}

VOID MpioFreeDisk(MpioDisk *disk)
{
    MpioLockConfig();
    KeCancelTimer(&disk->RemoveTimer);
    KeCancelTimer(&disk->RecoveryTimer);
    if (disk->State != MpioDiskRemoved) {
        KIRQL irql;
        KeAcquireSpinLock(&disk->Lock, &irql);
        for (ULONG p = 0; p < disk->PathCount; p++)
            disk->Paths[p]->Removing = TRUE;
        MpioPathsChanged(disk);
        KeReleaseSpinLock(&disk->Lock, irql);
        RemoveDisk(disk);
    }
    for (ULONG i = 0; i < MPIO_MAX_DISKS; i++)
        if (mpioDisks[i] == disk)
            mpioDisks[i] = nullptr;
    MpioUnlockConfig();
    KeFlushQueuedDpcs();
    // A remove or recovery worker may still be queued; it takes the mutex and
    // finds the disk removed. Wait for it, and for requests still completing.
    for (;;) {
        KIRQL irql;
        KeAcquireSpinLock(&disk->Lock, &irql);
        bool busy =
            disk->RemoveQueued || disk->RecoveryQueued || disk->Draining || !IsListEmpty(&disk->InFlight);
        KeReleaseSpinLock(&disk->Lock, irql);
        if (!busy)
            break;
        LARGE_INTEGER wait;
        wait.QuadPart = -10000; // 1 ms
        KeDelayExecutionThread(KernelMode, FALSE, &wait);
    }
    MpioFreeRequestCache(disk);
    IoFreeWorkItem(disk->RemoveWork);
    if (disk->RecoveryWork != nullptr)
        IoFreeWorkItem(disk->RecoveryWork);
    IoDeleteDevice(disk->Device);
    ExFreePoolWithTag(disk, MPIO_TAG);
}

namespace
{

VOID RemoveDisksOf(MpioDsm *dsm)
{
    MpioDisk *disks[MPIO_MAX_DISKS];
    ULONG n = 0;
    MpioLockConfig();
    for (ULONG i = 0; i < MPIO_MAX_DISKS; i++)
        if (mpioDisks[i] != nullptr && (dsm == nullptr || mpioDisks[i]->Dsm == dsm))
            disks[n++] = mpioDisks[i];
    MpioUnlockConfig();
    for (ULONG i = 0; i < n; i++)
        MpioFreeDisk(disks[i]);
}

} // namespace

VOID MpioRemoveDisksOfDsm(MpioDsm *dsm)
{
    RemoveDisksOf(dsm);
}

VOID MpioRemoveAllDisks(VOID)
{
    MpioLockConfig();
    for (ULONG i = 0; i < MPIO_MAX_DISKS; i++) {
        if (mpioUnclaimed[i] != nullptr) {
            ObDereferenceObject(mpioUnclaimed[i]);
            mpioUnclaimed[i] = nullptr;
        }
    }
    MpioUnlockConfig();
    RemoveDisksOf(nullptr);
}

VOID MpioFailPath(MpioDisk *disk, MpioPath *path, ULONG mask)
{
    KIRQL irql;
    KeAcquireSpinLock(&disk->Lock, &irql);
    if (!path->Failed && !path->Removing && disk->State != MpioDiskRemoved) {
        path->Failed = TRUE;
        path->InvalidatePending = TRUE;
        path->FailMask = mask;
        MpioPathsChanged(disk);
        ArmNoPathTimer(disk);
        QueueRecovery(disk);
    }
    KeReleaseSpinLock(&disk->Lock, irql);
}

bool MpioMustWaitForPath(MpioDisk *disk)
{
    return HasPathIn(disk, false) || (HasPathIn(disk, true) && !disk->NoPathExpired);
}

NTSTATUS MpioControlInternal(PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
    ULONG in = stack->Parameters.DeviceIoControl.InputBufferLength;
    ULONG out = stack->Parameters.DeviceIoControl.OutputBufferLength;
    PVOID buffer = irp->AssociatedIrp.SystemBuffer;
    NTSTATUS status = STATUS_INVALID_PARAMETER;
    irp->IoStatus.Information = 0;
    if (code == IOCTL_MPIO_CLAIM_QUERY) {
        if (in >= sizeof(MPIO_CLAIM_QUERY) && out >= sizeof(ULONG) && buffer != nullptr) {
            auto *query = static_cast<PMPIO_CLAIM_QUERY>(buffer);
            char vendor[9] = {}, product[17] = {};
            std::memcpy(vendor, query->VendorId, 8);
            std::memcpy(product, query->ProductId, 16);
            ULONG claimed = !mpioShuttingDown && MpioIsSupportedDevice(vendor, product) ? 1 : 0;
            std::memcpy(buffer, &claimed, sizeof claimed);
            irp->IoStatus.Information = sizeof claimed;
            status = STATUS_SUCCESS;
        }
    } else if (in >= sizeof(MPIO_CLAIM_PATH) && buffer != nullptr) {
        MPIO_CLAIM_PATH claim = *static_cast<PMPIO_CLAIM_PATH>(buffer);
        if (code == IOCTL_MPIO_PATH_ARRIVAL) {
            status = MpioClaimPath(claim.Pdo, claim.PortFdo);
            if (status == STATUS_PENDING)
                status = STATUS_SUCCESS; // held for a DSM to come
        } else {
            status = MpioRemovePathDevice(claim.Pdo);
            if (status == STATUS_NOT_FOUND)
                status = STATUS_SUCCESS;
        }
    }
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

ULONG MpioDiskCount(VOID)
{
    // A disk enters the table before the path that makes it has joined it
    // (both under the config mutex): taken here, a disk counted is one whose
    // path offer is over.
    MpioLockConfig();
    ULONG n = 0;
    for (ULONG i = 0; i < MPIO_MAX_DISKS; i++)
        if (mpioDisks[i] != nullptr && mpioDisks[i]->State != MpioDiskRemoved)
            n++;
    MpioUnlockConfig();
    return n;
}

PDEVICE_OBJECT MpioReferenceDisk(ULONG index)
{
    MpioLockConfig();
    PDEVICE_OBJECT found = nullptr;
    ULONG n = 0;
    for (ULONG i = 0; i < MPIO_MAX_DISKS && found == nullptr; i++)
        if (mpioDisks[i] != nullptr && mpioDisks[i]->State != MpioDiskRemoved && n++ == index) {
            found = mpioDisks[i]->Device;
            ObReferenceObject(found);
        }
    MpioUnlockConfig();
    return found;
}

ULONG MpioDiskPathCount(PDEVICE_OBJECT device)
{
    auto *ext = static_cast<MpioDeviceExtension *>(device->DeviceExtension);
    if (ext->Kind != MpioKindDisk)
        return 0;
    MpioDisk *disk = ext->Disk;
    KIRQL irql;
    KeAcquireSpinLock(&disk->Lock, &irql);
    ULONG n = 0;
    for (ULONG p = 0; p < disk->PathCount; p++)
        if (!disk->Paths[p]->Removing)
            n++;
    KeReleaseSpinLock(&disk->Lock, irql);
    return n;
}

PDEVICE_OBJECT MpioDiskPathDevice(PDEVICE_OBJECT device, ULONG index)
{
    auto *ext = static_cast<MpioDeviceExtension *>(device->DeviceExtension);
    if (ext->Kind != MpioKindDisk)
        return nullptr;
    MpioDisk *disk = ext->Disk;
    KIRQL irql;
    KeAcquireSpinLock(&disk->Lock, &irql);
    PDEVICE_OBJECT found = nullptr;
    ULONG n = 0;
    for (ULONG p = 0; p < disk->PathCount && found == nullptr; p++)
        if (!disk->Paths[p]->Removing && n++ == index)
            found = disk->Paths[p]->Pdo;
    KeReleaseSpinLock(&disk->Lock, irql);
    return found;
}
