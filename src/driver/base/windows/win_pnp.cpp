// Plug and Play of the base driver's devices.
#include "win_pnp.h"

#include "add_device.h"
#include "claim.h"
#include "devid.h"
#include "device_kinds.h"
#include "pseudo_bus.h"
#include "pseudo_disk.h"
#include "size_update.h"
#include "suspend.h"
#include "win_driver.h"
#include "win_irp.h"
#include "win_major.h"
#include "win_start.h"
#include "win_zarvodev.h"
#include "zarvo_dev.h"
#include "zarvo_log.h"

// Answers the Plug and Play requests of the driver's devices. ZarvoWinPnp picks a handler by
// device kind; the three filter kinds run inside FilterFrame, which holds the remove lock around a
// per-kind switch, and that switch falls back on SharedMinor and then on passing the request down.
// Adapters and the disks below them meet in reference-counted port records kept in one ring, and a
// port record's semaphore guards the child list of its port filter. The bus relations reported by
// an adapter decide which LUN filters are created, marked gone or deleted, while a disk filter's
// removal also undoes its device record's mappings. Surprise removal gives the remove lock up
// before the final removal, so the removal paths check the PnP state first.
#define LOG_PTR(p) ((unsigned)(uintptr_t)(p))

// Indexed directly by the minor code, so the order is fixed and the reserved slots must stay:
// without the one at 0x0E, code 0x0F would no longer find IRP_MN_READ_CONFIG.
static const char *const minorNames[] = {
    "IRP_MN_START_DEVICE",
    "IRP_MN_QUERY_REMOVE_DEVICE",
    "IRP_MN_REMOVE_DEVICE",
    "IRP_MN_CANCEL_REMOVE_DEVICE",
    "IRP_MN_STOP_DEVICE",
    "IRP_MN_QUERY_STOP_DEVICE",
    "IRP_MN_CANCEL_STOP_DEVICE",
    "IRP_MN_QUERY_DEVICE_RELATIONS",
    "IRP_MN_QUERY_INTERFACE",
    "IRP_MN_QUERY_CAPABILITIES",
    "IRP_MN_QUERY_RESOURCES",
    "IRP_MN_QUERY_RESOURCE_REQUIREMENTS",
    "IRP_MN_QUERY_DEVICE_TEXT",
    "IRP_MN_FILTER_RESOURCE_REQUIREMENTS",
    "Reserved(0xE)",
    "IRP_MN_READ_CONFIG",
    "IRP_MN_WRITE_CONFIG",
    "IRP_MN_EJECT",
    "IRP_MN_SET_LOCK",
    "IRP_MN_QUERY_ID",
    "IRP_MN_QUERY_PNP_DEVICE_STATE",
    "IRP_MN_QUERY_BUS_INFORMATION",
    "IRP_MN_DEVICE_USAGE_NOTIFICATION",
    "IRP_MN_SURPRISE_REMOVAL",
    "IRP_MN_QUERY_LEGACY_BUS_INFORMATION",
    "Reserved(0x19)",
    "Reserved(0x20)",
};

const char *ZarvoWinPnpMinorName(UCHAR minor)
{
    // The bound comes from the table itself, so a minor past its end gets the fallback text
    // instead of an out-of-range read.
    if (minor < sizeof minorNames / sizeof minorNames[0])
        return minorNames[minor];
    return "Unsupported";
}

// ---- port records ----------------------------------------------------------------------------

static ZarvoWinPort *portList;

// Finds or creates the record of a device and returns it with one reference, which the caller
// gives back through ZarvoWinPortDereference. A null device gives null. The first pass searches;
// if nothing is found, a record is built outside the locks and a second pass searches again before
// inserting it, so two callers racing for one device end up sharing a single record.
ZarvoWinPort *ZarvoWinPortReference(DEVICE_OBJECT *device, int32_t portNumber)
{
    if (!device)
        return nullptr;
    ZarvoWinPort *created = nullptr;
    for (;;) {
        ZarvoWinAcquireDevMutex();
        ZarvoPlatformLock(&zarvoWinDevLock.lock);
        ZarvoWinPort *found = nullptr;
        // The list is a ring without a separate head, so the walk ends on coming back to portList
        // rather than on null; the null test covers just the empty list.
        for (ZarvoWinPort *p = portList; p && !found;) {
            if (p->device == device)
                found = p;
            p = p->next;
            if (p == portList)
                break;
        }
        if (found) {
            found->references++;
            // Passing -1 means the caller has no number to give. A negative number already stored
            // is kept as well, so a later caller cannot replace it.
            if (portNumber != -1 && found->portNumber >= 0)
                found->portNumber = portNumber;
        } else if (created) {
            // The new record already counts one reference from its creation, so it is inserted
            // without another increment. Clearing created marks it as used and keeps the cleanup
            // below from freeing it.
            found = created;
            created = nullptr;
            if (!portList) {
                found->next = found->previous = found;
                portList = found;
            } else {
                // Inserts before the first record, which in a ring is the tail. The old tail must
                // be linked to the new record before portList->previous is overwritten, or the old
                // tail could no longer be reached.
                found->next = portList;
                found->previous = portList->previous;
                portList->previous->next = found;
                portList->previous = found;
            }
        }
        ZarvoPlatformUnlock(&zarvoWinDevLock.lock);
        ZarvoWinReleaseDevMutex();
        if (found) {
            if (created) {
                // Another caller created the record meanwhile.
                ObDereferenceObject(created->device);
                ZarvoFreeLock(&created->lock);
                ZarvoFreeSema(&created->sema);
                ZarvoWinFree(created);
            }
            return found;
        }
        // Allocated outside the locks: the allocation may wait.
        created = static_cast<ZarvoWinPort *>(ZarvoWinAllocateWait(sizeof(ZarvoWinPort), 0));
        // Prepares the record completely before the next pass can publish it. The object reference
        // keeps the device object in existence for as long as the record points to it; the last
        // dereference, or the loser of a creation race, drops it again.
        RtlZeroMemory(created, sizeof *created);
        created->references = 1;
        created->portNumber = portNumber;
        created->device = device;
        ObReferenceObject(device);
        ZarvoInitializeLock(&created->lock, "pPort->lock", 5);
        ZarvoInitializeSema(&created->sema, "pPort->Sema", 1);
    }
}

// Steps through the port ring: null starts at the first record, and null comes back after the last
// one or when the ring is empty. The caller must still hold its reference on previous, because its
// next link is read here. That reference is not dropped by this call, and the returned record
// carries a new one, so a walk has to dereference each record it is done with.
ZarvoWinPort *ZarvoWinNextPort(ZarvoWinPort *previous)
{
    ZarvoWinAcquireDevMutex();
    ZarvoPlatformLock(&zarvoWinDevLock.lock);
    ZarvoWinPort *next = previous ? previous->next : portList;
    // Arriving at the first record again means the ring has been walked once. With a single record
    // A, null gives A, and A gives null because A->next is A.
    if (previous && next == portList)
        next = nullptr;
    if (next)
        next->references++;
    ZarvoPlatformUnlock(&zarvoWinDevLock.lock);
    ZarvoWinReleaseDevMutex();
    return next;
}

// Drops one reference, and null is accepted. The count and the unlinking change under the same
// locks that ZarvoWinPortReference searches under, so a record whose count reached zero can no
// longer be found when it is freed. The device reference, lock, semaphore and memory are released
// after both locks are given up.
void ZarvoWinPortDereference(ZarvoWinPort *port)
{
    if (!port)
        return;
    ZarvoWinAcquireDevMutex();
    ZarvoPlatformLock(&zarvoWinDevLock.lock);
    bool last = --port->references == 0;
    if (last) {
        // A record linked to itself is the last one, so the ring becomes empty. Otherwise the
        // neighbours are joined, and portList moves on if it pointed at the departing record.
        if (port->next == port) {
            portList = nullptr;
        } else {
            port->previous->next = port->next;
            port->next->previous = port->previous;
            if (portList == port)
                portList = port->next;
        }
    }
    ZarvoPlatformUnlock(&zarvoWinDevLock.lock);
    ZarvoWinReleaseDevMutex();
    if (!last)
        return;
    ObDereferenceObject(port->device);
    ZarvoFreeLock(&port->lock);
    ZarvoFreeSema(&port->sema);
    ZarvoWinFree(port);
}

// ---- common steps ------------------------------------------------------------------------------

NTSTATUS ZarvoWinPnpPassDown(DEVICE_OBJECT *device, IRP *request)
{
    DEVICE_OBJECT *target = ZarvoWinHeader(device)->target;
    // With nothing below, the request ends here with the status it already carries. The status is
    // read first because the request may be gone once it is completed.
    if (!target || target == device) {
        NTSTATUS status = request->IoStatus.Status;
        IoCompleteRequest(request, IO_NO_INCREMENT);
        return status;
    }
    // Skipping reuses this stack location for the lower driver, so no completion routine can be
    // set here, and the request must not be touched after the call. Callers that need the lower
    // driver's answer use ZarvoWinForwardIrpSync instead.
    IoSkipCurrentIrpStackLocation(request);
    return IoCallDriver(target, request);
}

// Returns the status from the parameter, not from the request, since the request no longer belongs
// to the driver after completion.
NTSTATUS ZarvoWinPnpComplete(IRP *request, NTSTATUS status)
{
    request->IoStatus.Status = status;
    IoCompleteRequest(request, IO_NO_INCREMENT);
    return status;
}

// The event serves as the lock of the three usage counts: waiting takes it and ReleaseUsage sets
// it again. The wait has no timeout, so every acquire needs its release, and the caller must run
// where blocking is allowed.
static void AcquireUsage(ZarvoWinDeviceHeader *header)
{
    KeWaitForSingleObject(&header->usageEvent, Executive, KernelMode, FALSE, nullptr);
}

static void ReleaseUsage(ZarvoWinDeviceHeader *header)
{
    KeSetEvent(&header->usageEvent, IO_NO_INCREMENT, FALSE);
}

// Reads the three counts under the usage lock so that they belong together. One nonzero count is
// enough for 1, which refuses stop and remove queries and marks the device as not disableable.
int32_t ZarvoWinUsageInForce(DEVICE_OBJECT *device)
{
    ZarvoWinDeviceHeader *header = ZarvoWinHeader(device);
    AcquireUsage(header);
    bool used = header->pagingCount || header->dumpCount || header->hibernationCount;
    ReleaseUsage(header);
    return used ? 1 : 0;
}

static bool InUse(ZarvoWinDeviceHeader *header)
{
    return ZarvoWinUsageInForce(header->device) != 0;
}

NTSTATUS ZarvoWinPnpQueryRemoveOrStop(DEVICE_OBJECT *device, IRP *request, bool remove)
{
    // A device that carries a paging, dump or hibernation file must stay, so the query fails here
    // and the lower drivers never see it. The PnP state is left as it was.
    if (ZarvoWinUsageInForce(device))
        return ZarvoWinPnpComplete(request, STATUS_UNSUCCESSFUL);
    // The pending state is set before the request goes down and stays until a cancel, stop or
    // remove changes it.
    ZarvoWinSetPNPState(device, remove ? ZARVO_WIN_PNP_REMOVE_PENDING : ZARVO_WIN_PNP_STOP_PENDING);
    request->IoStatus.Status = STATUS_SUCCESS;
    return ZarvoWinPnpPassDown(device, request);
}

NTSTATUS ZarvoWinPnpCancelRemoveOrStop(DEVICE_OBJECT *device, IRP *request)
{
    int32_t state = ZarvoWinHeader(device)->pnpState;
    // A cancel can also follow a query that was refused for usage and so set no pending state.
    // Restoring then would step back from a state that no query had changed.
    if (state == ZARVO_WIN_PNP_STOP_PENDING || state == ZARVO_WIN_PNP_REMOVE_PENDING)
        ZarvoWinRestorePNPState(device);
    request->IoStatus.Status = STATUS_SUCCESS;
    return ZarvoWinPnpPassDown(device, request);
}

// The native-disk or LUN filter that carries the identity at bottom, with an
// object reference, or null.
static DEVICE_OBJECT *PathFilterOfIdentity(const OxsDevIdUnion *identity)
{
    DEVICE_OBJECT *filter = nullptr;
    // The global lock covers the lookup and the record's own lock covers its kind and device
    // pointer, taken in that order. The object is referenced before either lock is released, so
    // the caller can use the pointer after both are gone and must dereference it.
    ZarvoPlatformLock(&zarvoWinDevLock.lock);
    ZarvoWinZarvoDev *record = ZarvoWinZarvoDevLookupDeviceIdEx(identity, ZARVO_WIN_ID_AT_BOTTOM);
    if (record) {
        ZarvoPlatformLock(&record->lock);
        if ((record->kind == ZARVO_WIN_RECORD_NATIVE || record->kind == ZARVO_WIN_RECORD_LUN) &&
            record->deviceObject) {
            filter = record->deviceObject;
            ObReferenceObject(filter);
        }
        ZarvoPlatformUnlock(&record->lock);
    }
    ZarvoPlatformUnlock(&zarvoWinDevLock.lock);
    return filter;
}

// Adds signed changes to the usage counts of a device and of the devices it depends on. Kinds that
// keep no such counts are refused, and three zeros change nothing. For example, paging +1 on a
// pseudo disk raises its own count, its bus, the path filter found for its identity, and through
// that filter the port filter. The results of the nested calls are not reported.
NTSTATUS ZarvoWinUpdateUsageCounts(DEVICE_OBJECT *device, int32_t paging, int32_t dump, int32_t hibernation)
{
    ZarvoWinDeviceHeader *header = ZarvoWinHeader(device);
    int32_t kind = header->kind;
    if (kind != ZARVO_WIN_KIND_NDFIDO && kind != ZARVO_WIN_KIND_LUNFIDO && kind != ZARVO_WIN_KIND_PORTFIDO &&
        kind != ZARVO_WIN_KIND_PSDBFDO && kind != ZARVO_WIN_KIND_PSDPDO)
        return STATUS_NOT_SUPPORTED;
    if (!paging && !dump && !hibernation)
        return STATUS_SUCCESS;
    AcquireUsage(header);
    header->pagingCount += paging;
    header->dumpCount += dump;
    header->hibernationCount += hibernation;
    // Makes the PnP manager ask for the device state again; the answer in SharedMinor then
    // reflects the new counts. The query is not served inside this call, so holding the usage lock
    // here does not block it.
    IoInvalidateDeviceState(header->pdo);
    // A disk's usage holds what it hangs on too; the next device's event is
    // taken while this one is held (pseudo disk, then its path or the bus,
    // then the adapter).
    if (kind == ZARVO_WIN_KIND_NDFIDO || kind == ZARVO_WIN_KIND_LUNFIDO) {
        // The cast works because the header is the first part of the extension. A disk filter
        // without a port record, such as one that has already left its port, ends the chain here.
        ZarvoWinPort *port = reinterpret_cast<ZarvoWinDiskFilterExtension *>(header)->port;
        if (port && port->device)
            ZarvoWinUpdateUsageCounts(port->device, paging, dump, hibernation);
    } else if (kind == ZARVO_WIN_KIND_PSDPDO) {
        auto *ext = reinterpret_cast<ZarvoWinPsdExtension *>(header);
        if (ext->bus)
            ZarvoWinUpdateUsageCounts(ext->bus, paging, dump, hibernation);
        DEVICE_OBJECT *path = ext->winDev ? PathFilterOfIdentity(&ext->winDev->identity) : nullptr;
        if (path) {
            // The object reference keeps the memory but does not stop a removal, so the path's
            // remove lock is held while its counts change. A path that no longer grants the lock
            // is skipped.
            ZarvoWinRemoveLock *lock = &ZarvoWinHeader(path)->removeLock;
            if (NT_SUCCESS(ZarvoWinAcquireRemoveLock(lock))) {
                ZarvoWinUpdateUsageCounts(path, paging, dump, hibernation);
                ZarvoWinReleaseRemoveLock(lock);
            }
            ObDereferenceObject(path);
        }
    }
    ReleaseUsage(header);
    return STATUS_SUCCESS;
}

// Turns a notification into a change of one count: coming into the path adds 1 and leaving it
// subtracts 1. A dump file being withdrawn therefore becomes (0, -1, 0). A type other than these
// three yields (0, 0, 0), which changes nothing.
NTSTATUS ZarvoWinApplyUsageNotification(DEVICE_OBJECT *device, DEVICE_USAGE_NOTIFICATION_TYPE type,
                                        BOOLEAN inPath)
{
    int32_t delta = inPath ? 1 : -1;
    return ZarvoWinUpdateUsageCounts(device, type == DeviceUsageTypePaging ? delta : 0,
                                     type == DeviceUsageTypeDumpFile ? delta : 0,
                                     type == DeviceUsageTypeHibernation ? delta : 0);
}

static NTSTATUS UsageNotification(DEVICE_OBJECT *device, IRP *request)
{
    IO_STACK_LOCATION *stack = IoGetCurrentIrpStackLocation(request);
    BOOLEAN inPath = stack->Parameters.UsageNotification.InPath;
    DEVICE_USAGE_NOTIFICATION_TYPE type = stack->Parameters.UsageNotification.Type;
    // The lower drivers answer first, and the counts follow only if they accept; otherwise this
    // device would count a file that the stack refused. The synchronous forward leaves the request
    // with this driver, which is why it is completed here.
    NTSTATUS status = ZarvoWinForwardIrpSync(ZarvoWinHeader(device)->target, request);
    if (NT_SUCCESS(status))
        ZarvoWinApplyUsageNotification(device, type, inPath);
    IoCompleteRequest(request, IO_NO_INCREMENT);
    return status;
}

// Trace lines of each filter kind's handler.
struct FilterTexts {
    // These fields are printf-style formats, and TracePnp hands start, remove, stop and surprise
    // exactly two arguments: the device and the status. The query and cancel texts need a string
    // in front of those, so they are logged directly by SharedMinor.
    const char *start;
    const char *remove;
    const char *stop;
    const char *query;    // "Remove" or "Stop", device, status
    const char *cancel;   // "Remove" or "Stop", device, 0
    const char *surprise; // device, status
};

// Initialized by position, so the texts must follow the field order of FilterTexts; swapping a
// query text with a two-argument one would make the logger read an argument of the wrong type.
static const FilterTexts ndTexts = {
    "ZarvoWinNDFiDOPnpHandler: Start FiDO 0x%x :status 0x%x",
    "ZarvoWinNDFiDOPnpHandler: Remove FiDO 0x%x :status 0x%x",
    "ZarvoWinNDFiDOPnpHandler: Stop FiDO 0x%x :status 0x%x",
    "ZarvoWinNDFiDOPnpHandler: Query-%s FiDO 0x%x :status-0x%x",
    "ZarvoWinNDFiDOPnpHandler: Cancel-%s FiDO 0x%x :status 0x%x",
    "ZarvoWinNDFiDOPnpHandler: Surprise-Remove FiDO 0x%x :status 0x%x",
};

static const FilterTexts portTexts = {
    "ZarvoWinPortFiDOPnpHandler: Start FiDO 0x%x :status 0x%x",
    "ZarvoWinPortFiDOPnpHandler: Remove FiDO 0x%x :status 0x%x",
    "ZarvoWinPortFiDOPnpHandler: Stop FiDO 0x%x :status 0x%x",
    "ZarvoWinPortFiDOPnpHandler: Query-%s FiDO 0x%x :status-0x%x",
    "ZarvoWinPortFiDOPnpHandler: Cancel-%s FiDO 0x%x :status 0x%x",
    "ZarvoWinPortFiDOPnpHandler: Surprise-Remove FiDO 0x%x :status 0x%x",
};

static const FilterTexts lunTexts = {
    "ZarvoWinScsiLunFiDOPnpHandler: Start FiDO 0x%x :status 0x%x",
    "ZarvoWinScsiLunFiDOPnpHandler: Remove FiDO 0x%x :status 0x%x",
    "ZarvoWinScsiLunFiDOPnpHandler: Stop FiDO 0x%x :status 0x%x",
    "ZarvoWinScsiLunFiDOPnpHandler: Query-%s FiDO 0x%x :status-0x%x",
    "ZarvoWinScsiLunFiDOPnpHandler: Cancel-%s FiDO 0x%x :status 0x%x",
    "ZarvoWinScsiLunFiDOPnpHandler: Surprise-Remove FiDO 0x%x :status 0x%x",
};

// The formats print pointers with %x, so LOG_PTR passes just the low 32 bits. On a 64-bit system
// the logged value is an abbreviation of the device address, not the full pointer.
static void TracePnp(const char *format, DEVICE_OBJECT *device, NTSTATUS status)
{
    if (ZarvoPlatformLogOn(PLATFORM_LOG_PNP_EVENTS))
        ZarvoLogMessage(ZX_LOG_DEBUG, format, LOG_PTR(device), (unsigned)status);
}

// The minors every filter shares; *handled false leaves the request to the
// kind's handler.
static NTSTATUS SharedMinor(const FilterTexts &texts, DEVICE_OBJECT *device, IRP *request, bool *handled)
{
    ZarvoWinDeviceHeader *header = ZarvoWinHeader(device);
    IO_STACK_LOCATION *stack = IoGetCurrentIrpStackLocation(request);
    *handled = true;
    switch (stack->MinorFunction) {
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_QUERY_STOP_DEVICE: {
        bool remove = stack->MinorFunction == IRP_MN_QUERY_REMOVE_DEVICE;
        NTSTATUS status = ZarvoWinPnpQueryRemoveOrStop(device, request, remove);
        if (ZarvoPlatformLogOn(PLATFORM_LOG_PNP_EVENTS))
            ZarvoLogMessage(ZX_LOG_DEBUG, texts.query, remove ? "Remove" : "Stop", LOG_PTR(device),
                            (unsigned)status);
        return status;
    }
    case IRP_MN_CANCEL_REMOVE_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE: {
        bool remove = stack->MinorFunction == IRP_MN_CANCEL_REMOVE_DEVICE;
        if (ZarvoPlatformLogOn(PLATFORM_LOG_PNP_EVENTS))
            ZarvoLogMessage(ZX_LOG_DEBUG, texts.cancel, remove ? "Remove" : "Stop", LOG_PTR(device), 0u);
        return ZarvoWinPnpCancelRemoveOrStop(device, request);
    }
    case IRP_MN_QUERY_PNP_DEVICE_STATE:
        // The flag is added with OR so that state bits already in the request survive. The request
        // then goes down, and lower drivers can add their own.
        if (InUse(header))
            request->IoStatus.Information |= PNP_DEVICE_NOT_DISABLEABLE;
        request->IoStatus.Status = STATUS_SUCCESS;
        return ZarvoWinPnpPassDown(device, request);
    case IRP_MN_SURPRISE_REMOVAL: {
        // Gives up the lock taken by FilterFrame and waits for the other holders, so requests
        // still in progress finish before the state changes. The REMOVE that follows recognizes
        // the surprise-removed state and does not release the lock a second time.
        ZarvoWinReleaseRemoveLockAndWait(&header->removeLock);
        ZarvoWinSetPNPState(device, ZARVO_WIN_PNP_SURPRISE_REMOVED);
        // Marks the LUN as no longer there, which makes the later ZarvoWinRemoveScsiLunFiDO delete
        // the filter instead of keeping it for another start.
        if (header->kind == ZARVO_WIN_KIND_LUNFIDO)
            reinterpret_cast<ZarvoWinDiskFilterExtension *>(header)->gone = 1;
        request->IoStatus.Status = STATUS_SUCCESS;
        NTSTATUS status = ZarvoWinPnpPassDown(device, request);
        TracePnp(texts.surprise, device, status);
        return status;
    }
    default:
        *handled = false;
        return STATUS_SUCCESS;
    }
}

// When SharedMinor does not know the minor, it has neither changed nor completed the request, so
// passing it down leaves its status as it arrived. PnP expects this of a filter for requests it
// does not handle.
static NTSTATUS SharedOrPassDown(const FilterTexts &texts, DEVICE_OBJECT *device, IRP *request)
{
    bool handled;
    NTSTATUS status = SharedMinor(texts, device, request, &handled);
    return handled ? status : ZarvoWinPnpPassDown(device, request);
}

// Frees a disk filter that is detached for good: its spare request, its
// place below the port and its device.
static void DeleteDiskFilter(DEVICE_OBJECT *device)
{
    // The caller must have taken the filter off its port's child list first, because the links
    // live in the extension that IoDeleteDevice releases. For the same reason the lower device is
    // read from the extension and detached before the deletion.
    auto *ext = static_cast<ZarvoWinDiskFilterExtension *>(device->DeviceExtension);
    if (ext->spareIrp)
        IoFreeIrp(ext->spareIrp);
    ext->spareIrp = nullptr;
    IoDetachDevice(ext->header.target);
    IoDeleteDevice(device);
}

// Unlinks a disk filter from its port's child list and drops its port
// reference.
static void LeavePort(ZarvoWinDiskFilterExtension *ext)
{
    // A null port means that the filter has already left, for instance because
    // ZarvoWinRemovePortFiDO emptied the child list first. The caller must not hold the port's
    // semaphore, as it is taken here.
    ZarvoWinPort *port = ext->port;
    if (!port)
        return;
    ZarvoGetSema(&port->sema);
    // Links that point to themselves mean "not on a list". Resetting them after the unlink keeps
    // that test true for later callers.
    if (!IsListEmpty(&ext->childLinks)) {
        RemoveEntryList(&ext->childLinks);
        InitializeListHead(&ext->childLinks);
        auto *portExt = static_cast<ZarvoWinPortExtension *>(port->device->DeviceExtension);
        // The child count exists just in a port filter's extension, so the kind is checked before
        // a field of that layout is touched.
        if (portExt->header.kind == ZARVO_WIN_KIND_PORTFIDO)
            portExt->childCount--;
    }
    ZarvoPutSema(&port->sema);
    ext->port = nullptr;
    // Dropped after the semaphore is given back, since the last reference frees the port record
    // together with that semaphore.
    ZarvoWinPortDereference(port);
}

// ---- Windows records of disk filters -------------------------------------------------------------

// What a disk filter's removal undoes of its start: the record's held device
// state and its binding to the filter, and the identity's column and
// mappings. A native disk is unmapped at top and bottom and unconfigured; a
// path is unmapped at bottom, and when its volume keeps other paths (the
// unconfiguration is refused) the volume's size is brought up to date.
static void ReleaseRecord(ZarvoWinDiskFilterExtension *ext, bool lun)
{
    ZarvoWinZarvoDev *bound = ext->winDev;
    if (!bound)
        return;
    // Opens separate references on the record and its device state before the filter's binding is
    // undone. The steps below still need both after ext->winDev has been cleared, and they are
    // closed at the end.
    ZarvoWinZarvoDev *record = ZarvoWinZarvoDevOpen(bound->userDev);
    ZarvoDevState *ds = ZarvoDevStateOpen(record);
    OxsDeviceIdState *state = OxsDeviceIdFind(&record->identity);
    // The order is identity state, then record, then device state. Other code that nests these
    // semaphores has to follow it, or two threads could wait for each other.
    if (state)
        ZarvoGetSema(&state->sema);
    ZarvoGetSema(&record->sema);
    ZarvoWinReleaseDevState(record);
    ZarvoWinUnbindZarvoDev(record);
    ext->winDev = nullptr;
    // The mapping hooks take the record's semaphore themselves.
    ZarvoPutSema(&record->sema);
    bool stateSemaHeld = state != nullptr;
    if (state && ds) {
        ZarvoGetSema(&ds->sema);
        // A state without a top was never configured or is already unconfigured, so there is
        // nothing to unconfigure. A path can still be mapped at bottom in that case and is
        // unmapped below.
        bool configured = state->top != nullptr;
        ZarvoDev *keeps = nullptr;
        if (lun) {
            // A nonzero result means that the volume stays because it has other paths. With two
            // paths, removing the first leaves keeps set to the volume's top device and its size
            // is updated; removing the second unconfigures the volume and keeps stays null.
            OxsStatus unconfigured = configured ? OxsUnconfigDeviceIdGuts(state) : 0;
            // Checked because the identity's bottom may be mapped to another path's device state,
            // which must not be unmapped on behalf of this one.
            if (state->mappedBottom == ds)
                OxsUnmapAtBottom(state, ds);
            keeps = unconfigured != 0 ? state->top : nullptr;
        } else if (configured) {
            OxsUnconfigDeviceIdGuts(state);
            OxsUnmapDeviceIdState(state, ds);
        }
        ZarvoPutSema(&ds->sema);
        if (keeps) {
            // The volume keeps its other paths: its size follows what is
            // left. The update's dispatch gives the state's semaphore up.
            ZxUpdateSizeX(keeps, 1);
            stateSemaHeld = false;
        }
    }
    if (state) {
        // Released here unless the size update has already given it up; a second release would let
        // two threads in at once.
        if (stateSemaHeld)
            ZarvoPutSema(&state->sema);
        OxsDeviceIdClose(state);
    }
    if (ds)
        ZarvoDevStateClose(ds);
    ZarvoWinZarvoDevClose(record);
}

// Suspends top-level I/O of the filter's held device state for a STOP (the
// next START resumes it).
static void SuspendForStop(ZarvoWinDiskFilterExtension *ext)
{
    // A filter that was not started, or whose record has been released, has no device state to
    // suspend.
    ZarvoWinZarvoDev *record = ext->winDev;
    if (record && record->devState)
        OxsSuspendIoAtTop(record->devState);
}

// ---- native-disk filter ------------------------------------------------------------------------

NTSTATUS ZarvoWinRemoveNDFiDO(DEVICE_OBJECT *device, IRP *request)
{
    auto *ext = static_cast<ZarvoWinDiskFilterExtension *>(device->DeviceExtension);
    // After a surprise removal the lock is already given up. Otherwise this releases the hold from
    // FilterFrame and waits until other requests have left the device, before its record and port
    // are taken apart.
    if (ext->header.pnpState != ZARVO_WIN_PNP_SURPRISE_REMOVED)
        ZarvoWinReleaseRemoveLockAndWait(&ext->header.removeLock);
    ZarvoWinSetPNPState(device, ZARVO_WIN_PNP_REMOVED);
    ReleaseRecord(ext, false);
    LeavePort(ext);
    if (ext->spareIrp)
        IoFreeIrp(ext->spareIrp);
    ext->spareIrp = nullptr;
    // The lower device is remembered because it is needed after the request has gone down. The
    // filter stays attached while the drivers below handle the removal, then detaches and deletes
    // itself; nothing may use the extension after that.
    DEVICE_OBJECT *lower = ext->header.target;
    request->IoStatus.Status = STATUS_SUCCESS;
    IoSkipCurrentIrpStackLocation(request);
    NTSTATUS status = IoCallDriver(lower, request);
    IoDetachDevice(lower);
    IoDeleteDevice(device);
    return status;
}

// Traces the entry of a native-disk or port filter handler.
static void TraceEntry(DEVICE_OBJECT *device, UCHAR minor)
{
    if (!ZarvoPlatformLogOn(PLATFORM_LOG_ENTRYPOINTS | PLATFORM_LOG_PNP_EVENTS))
        return;
    const char *format = ZarvoWinKind(device) == ZARVO_WIN_KIND_NDFIDO
                             ? "ZarvoWinNDFiDOPnpHandler(): %s: 0x%x; Pnp minor: %s(%x)"
                             : "ZarvoWinPortFiDOPnpHandler(): %s: 0x%x; Pnp minor: %s(%x)";
    ZarvoLogMessage(ZX_LOG_DEBUG, format, ZarvoWinKindName(ZarvoWinKind(device)), LOG_PTR(device),
                    ZarvoWinPnpMinorName(minor), minor);
}

// The frame of a filter handler: the entry trace (native-disk and port
// filters), the remove lock (a REMOVE after surprise removal goes on without
// it; anything else that cannot take it is completed with the lock's
// status), the minor's handling, and the release (REMOVE and
// SURPRISE_REMOVAL give the lock up themselves).
static NTSTATUS FilterFrame(DEVICE_OBJECT *device, IRP *request,
                            NTSTATUS (*minorHandler)(DEVICE_OBJECT *, IRP *), bool traced)
{
    ZarvoWinDeviceHeader *header = ZarvoWinHeader(device);
    // Read before the handler runs, because the handler completes the request or sends it on, and
    // the stack location must not be read afterwards.
    UCHAR minor = IoGetCurrentIrpStackLocation(request)->MinorFunction;
    if (traced)
        TraceEntry(device, minor);
    // Holding the lock keeps the device from being deleted under a running handler. For a REMOVE
    // after surprise removal the acquire may fail, since the lock has been drained, yet the
    // request must go on or the device would never be deleted.
    NTSTATUS lock = ZarvoWinAcquireRemoveLock(&header->removeLock);
    if (!NT_SUCCESS(lock) &&
        !(minor == IRP_MN_REMOVE_DEVICE && header->pnpState == ZARVO_WIN_PNP_SURPRISE_REMOVED))
        return ZarvoWinPnpComplete(request, lock);
    NTSTATUS status = minorHandler(device, request);
    // After a REMOVE the device and its extension may no longer exist, so the header is not
    // touched. After a surprise removal the lock has already been given up by SharedMinor.
    if (minor != IRP_MN_REMOVE_DEVICE && minor != IRP_MN_SURPRISE_REMOVAL)
        ZarvoWinReleaseRemoveLock(&header->removeLock);
    return status;
}

static NTSTATUS NDFiDOMinor(DEVICE_OBJECT *device, IRP *request)
{
    const FilterTexts &texts = ndTexts;
    auto *ext = static_cast<ZarvoWinDiskFilterExtension *>(device->DeviceExtension);
    UCHAR minor = IoGetCurrentIrpStackLocation(request)->MinorFunction;
    NTSTATUS status;
    switch (minor) {
    case IRP_MN_START_DEVICE:
        status = ZarvoWinStartFilterDevice(device, request);
        TracePnp(texts.start, device, status);
        return status;
    case IRP_MN_REMOVE_DEVICE:
        status = ZarvoWinRemoveNDFiDO(device, request);
        TracePnp(texts.remove, device, status);
        return status;
    case IRP_MN_STOP_DEVICE:
        // I/O from above is held back before the stop reaches the lower drivers, so that no new
        // request from the top arrives at a stopped disk.
        SuspendForStop(ext);
        ZarvoWinSetPNPState(device, ZARVO_WIN_PNP_STOPPED);
        request->IoStatus.Status = STATUS_SUCCESS;
        status = ZarvoWinPnpPassDown(device, request);
        TracePnp(texts.stop, device, status);
        return status;
    case IRP_MN_DEVICE_USAGE_NOTIFICATION:
        return UsageNotification(device, request);
    default:
        return SharedOrPassDown(texts, device, request);
    }
}

NTSTATUS ZarvoWinNDFiDOPnpHandler(DEVICE_OBJECT *device, IRP *request)
{
    return FilterFrame(device, request, NDFiDOMinor, true);
}

// ---- port filter ---------------------------------------------------------------------------------

// The storage adapter descriptor of the adapter (the filter's own request
// goes down its stack): an 8-byte header first for its size, then the whole.
#define QV_IOCTL_STORAGE_QUERY_PROPERTY 0x2D1400u
#define QV_STORAGE_ADAPTER_PROPERTY 1u
#define QV_PROPERTY_STANDARD_QUERY 0u

// Sent to the storage driver as it lies in memory: three 4-byte parts, 12 bytes in all, so no
// field may be added or reordered.
struct StoragePropertyQuery {
    uint32_t propertyId;
    uint32_t queryType;
    uint8_t additional[4];
};
// The first 8 bytes shared by storage descriptors. The size field gives the length of the whole
// descriptor, header included, and becomes the buffer size of the second query.
struct StorageDescriptorHeader {
    uint32_t version;
    uint32_t size;
};

// Returns the descriptor in a buffer that the caller frees with ZarvoWinFree, or null after
// logging the failure. Because the length varies, it asks twice: a reported size of 40 leads to a
// zeroed 40-byte buffer and a second query that fills it.
static void *QueryAdapterDescriptor(DEVICE_OBJECT *filter)
{
    StoragePropertyQuery query = {QV_STORAGE_ADAPTER_PROPERTY, QV_PROPERTY_STANDARD_QUERY, {0, 0, 0, 0}};
    StorageDescriptorHeader header = {0, 0};
    uint32_t information = 0;
    NTSTATUS status = ZarvoWinSendDeviceControlEx(QV_IOCTL_STORAGE_QUERY_PROPERTY, filter, &query,
                                                  sizeof query, &header, sizeof header, &information);
    // A size below 8 could not even hold the header that reported it. Treating it as an error
    // avoids allocating a buffer too small for callers to read the header from.
    if (NT_SUCCESS(status) && header.size < sizeof header)
        status = STATUS_INVALID_DEVICE_REQUEST;
    void *descriptor = nullptr;
    if (NT_SUCCESS(status)) {
        descriptor = ZarvoWinAllocateWait(header.size, 0);
        RtlZeroMemory(descriptor, header.size);
        status = ZarvoWinSendDeviceControlEx(QV_IOCTL_STORAGE_QUERY_PROPERTY, filter, &query, sizeof query,
                                             descriptor, header.size, &information);
    }
    if (!NT_SUCCESS(status)) {
        ZarvoLogMessage(ZX_LOG_ERROR, "ZarvoWinQueryStorageDescriptor failed, status 0x%x", (unsigned)status);
        if (descriptor)
            ZarvoWinFree(descriptor);
        return nullptr;
    }
    return descriptor;
}

static NTSTATUS StartPortFiDO(DEVICE_OBJECT *device, IRP *request)
{
    auto *ext = static_cast<ZarvoWinPortExtension *>(device->DeviceExtension);
    // The adapter has to be started by the drivers below before it can answer the descriptor
    // query, so the request is forwarded first and completed at the end.
    NTSTATUS status = ZarvoWinForwardIrpSync(ext->header.target, request);
    if (NT_SUCCESS(status)) {
        // The port record is made on the first start and survives a stop, so a restart keeps the
        // same record. The number is the MPIO one just when the classification succeeds and says
        // so; a failed classification counts as an ordinary adapter, and rootClass is not read
        // then. The number is copied back from the record because an existing record may keep its
        // own.
        if (!ext->port) {
            int32_t rootClass;
            int32_t number = NT_SUCCESS(ZarvoWinClassifyRootDevice(ext->header.pdo, &rootClass)) &&
                                     rootClass == ZARVO_WIN_ROOT_CLASS_MPIO
                                 ? ZARVO_WIN_PORT_MPIO
                                 : ZARVO_WIN_PORT_ADAPTER;
            ext->port = ZarvoWinPortReference(device, number);
            ext->portNumber = ext->port->portNumber;
        }
        // The descriptor is queried afresh at each start, and the old one is freed first. A failed
        // query leaves null but does not fail the start.
        if (ext->adapterDescriptor)
            ZarvoWinFree(ext->adapterDescriptor);
        ext->adapterDescriptor = QueryAdapterDescriptor(device);
        ZarvoWinSetPNPState(device, ZARVO_WIN_PNP_STARTED);
    }
    IoCompleteRequest(request, IO_NO_INCREMENT);
    return status;
}

// Creates the LUN filter of a claimed LUN under the port filter; the port
// record's semaphore is held.
static NTSTATUS CreateLunFiDO(DEVICE_OBJECT *portFilter, DEVICE_OBJECT *pdo, uint32_t flags)
{
    auto *portExt = static_cast<ZarvoWinPortExtension *>(portFilter->DeviceExtension);
    DEVICE_OBJECT *filter;
    NTSTATUS status = IoCreateDevice(portFilter->DriverObject, sizeof(ZarvoWinDiskFilterExtension), nullptr,
                                     pdo->DeviceType, FILE_DEVICE_SECURE_OPEN, FALSE, &filter);
    if (!NT_SUCCESS(status))
        return status;
    // Null means that nothing was attached, so there is just the new device to delete. The later
    // failures must detach as well.
    DEVICE_OBJECT *lower = IoAttachDeviceToDeviceStack(filter, pdo);
    if (!lower) {
        IoDeleteDevice(filter);
        return STATUS_NO_SUCH_DEVICE;
    }
    if (lower != pdo) {
        // Another driver already sits on the PDO: the LUN is not ours.
        IoDetachDevice(lower);
        IoDeleteDevice(filter);
        return STATUS_NOT_SUPPORTED;
    }
    // The PDO's I/O and power flags; not the ones that describe the PDO
    // object itself (its name, its bus, its shutdown registration), which
    // would be false of an unnamed filter.
    filter->Flags |= pdo->Flags & ~(DO_DEVICE_HAS_NAME | DO_DEVICE_INITIALIZING | DO_SHUTDOWN_REGISTERED |
                                    DO_BUS_ENUMERATED_DEVICE);
    auto *ext = static_cast<ZarvoWinDiskFilterExtension *>(filter->DeviceExtension);
    RtlZeroMemory(ext, sizeof *ext);
    // Attaching has set the filter's stack size to cover the devices below, so the spare request
    // is allocated after it with enough stack locations.
    ext->spareIrp = IoAllocateIrp(filter->StackSize, FALSE);
    if (!ext->spareIrp) {
        IoDetachDevice(lower);
        IoDeleteDevice(filter);
        return STATUS_NO_SUCH_DEVICE;
    }
    // The PDO is passed both as the target and as the physical device, which holds because the
    // check above rejected a stack with another driver on the PDO.
    ZarvoWinInitDeviceHeader(&ext->header, ZARVO_WIN_KIND_LUNFIDO, (int32_t)sizeof *ext, filter, pdo, pdo);
    ext->entryFlags = flags;
    ext->claimed = 1;
    // A driver must clear this flag itself for devices created after its entry routine. It stays
    // set until the header and claim fields are filled, because others cannot attach or open the
    // device before it is cleared.
    filter->Flags &= ~DO_DEVICE_INITIALIZING;
    ZarvoWinUpdateStackSize(nullptr, (uint32_t)filter->StackSize);
    ZarvoWinSetPNPState(filter, ZARVO_WIN_PNP_ADDED);
    // Takes the child's own reference on the port record, so the record outlives the port filter's
    // reference if need be. The record is found by the port filter device; -1 leaves its number
    // alone.
    ext->port = ZarvoWinPortReference(portFilter, portExt->port ? portExt->port->portNumber : -1);
    InsertTailList(&portExt->children, &ext->childLinks);
    portExt->childCount++;
    return STATUS_SUCCESS;
}

static ZarvoWinDiskFilterExtension *ChildOf(LIST_ENTRY *links)
{
    return CONTAINING_RECORD(links, ZarvoWinDiskFilterExtension, childLinks);
}

// Matches the LUN filters against the adapter's last reported PDOs; the caller holds the port
// record's semaphore. Every LUN filter is first marked gone, and each reported PDO clears its
// filter's mark. With filters for A and B and a report of B and C, A stays gone, B is cleared, and
// C gets a filter if it is claimed. Gone filters are not deleted here but by their own removal.
// The result is that of the last PDO.
NTSTATUS ZarvoWinProcessPortRelations(DEVICE_OBJECT *portFilter)
{
    if (ZarvoWinKind(portFilter) != ZARVO_WIN_KIND_PORTFIDO)
        return STATUS_NOT_SUPPORTED;
    auto *portExt = static_cast<ZarvoWinPortExtension *>(portFilter->DeviceExtension);
    for (LIST_ENTRY *e = portExt->children.Flink; e != &portExt->children; e = e->Flink) {
        ZarvoWinDiskFilterExtension *child = ChildOf(e);
        if (child->header.kind == ZARVO_WIN_KIND_LUNFIDO)
            child->gone = 1;
    }
    DEVICE_RELATIONS *relations = portExt->relations;
    // An empty report leaves all LUN filters marked gone.
    if (!relations || relations->Count == 0)
        return STATUS_SUCCESS;
    NTSTATUS status = STATUS_SUCCESS;
    for (ULONG i = 0; i < relations->Count; i++) {
        DEVICE_OBJECT *pdo = relations->Objects[i];
        ZarvoWinDiskFilterExtension *filter = nullptr;
        for (LIST_ENTRY *e = portExt->children.Flink; e != &portExt->children; e = e->Flink) {
            ZarvoWinDiskFilterExtension *child = ChildOf(e);
            if (child->header.kind == ZARVO_WIN_KIND_LUNFIDO && child->header.pdo == pdo) {
                filter = child;
                filter->gone = 0;
                break;
            }
        }
        uint32_t flags = 0;
        int32_t claim = 0;
        ZarvoWinAcquireSupportedListMutex();
        // The claim is decided anew for each report under the supported-list mutex. If it fails,
        // an existing filter keeps its previous claimed value, and the loop goes on with the next
        // PDO.
        status = ZarvoWinClaimLun(pdo, &flags, &claim);
        ZarvoWinReleaseSupportedListMutex();
        if (!NT_SUCCESS(status))
            continue;
        if (claim && filter)
            continue;
        if (claim) {
            status = CreateLunFiDO(portFilter, pdo, flags);
            continue;
        }
        if (filter) {
            // A filter still in a running stack stays attached, since PnP will remove that stack.
            // With claimed at 0, its IDs are no longer rewritten and its removal deletes it.
            filter->claimed = 0;
            if (filter->kept) {
                // PnP removed it earlier and it stayed for the next start;
                // now that the LUN is not managed it goes.
                RemoveEntryList(&filter->childLinks);
                InitializeListHead(&filter->childLinks);
                portExt->childCount--;
                // LeavePort cannot be used because the caller already holds the port's semaphore,
                // and waiting for it again would block forever. The port filter's own reference
                // keeps the record alive here.
                ZarvoWinPort *port = filter->port;
                filter->port = nullptr;
                ZarvoWinPortDereference(port);
                DeleteDiskFilter(filter->header.device);
            }
        }
    }
    return status;
}

static NTSTATUS PortBusRelations(DEVICE_OBJECT *device, IRP *request)
{
    auto *ext = static_cast<ZarvoWinPortExtension *>(device->DeviceExtension);
    // The bus driver fills in the list on the way down, so it can be read after the synchronous
    // forward. An adapter without a port record has no semaphore to guard its children, and its
    // answer goes up unprocessed.
    NTSTATUS status = ZarvoWinForwardIrpSync(ext->header.target, request);
    if (NT_SUCCESS(status) && ext->port) {
        auto *answer = reinterpret_cast<DEVICE_RELATIONS *>(request->IoStatus.Information);
        ZarvoGetSema(&ext->port->sema);
        if (ext->relations)
            ZarvoWinFree(ext->relations);
        // Keeps a private copy, because the list in the request belongs to the PnP manager, which
        // frees it after completion. The copy takes no object references of its own.
        ext->relations = nullptr;
        ULONG count = answer ? answer->Count : 0;
        // Room for one entry is the minimum, also for an empty or missing answer. On a 64-bit
        // system three devices need 8 + 3 * 8 = 32 bytes, and none still gives 16.
        size_t bytes = offsetof(DEVICE_RELATIONS, Objects) + (count ? count : 1) * sizeof(DEVICE_OBJECT *);
        ext->relations = static_cast<DEVICE_RELATIONS *>(ZarvoWinAllocateWait(bytes, 0));
        ext->relations->Count = count;
        for (ULONG i = 0; i < count; i++)
            ext->relations->Objects[i] = answer->Objects[i];
        ZarvoWinProcessPortRelations(device);
        ZarvoPutSema(&ext->port->sema);
    }
    IoCompleteRequest(request, IO_NO_INCREMENT);
    return status;
}

NTSTATUS ZarvoWinRemovePortFiDO(DEVICE_OBJECT *device, IRP *request)
{
    auto *ext = static_cast<ZarvoWinPortExtension *>(device->DeviceExtension);
    if (ext->header.pnpState != ZARVO_WIN_PNP_SURPRISE_REMOVED)
        ZarvoWinReleaseRemoveLockAndWait(&ext->header.removeLock);
    if (ext->port) {
        ZarvoWinPort *port = ext->port;
        ZarvoGetSema(&port->sema);
        // Does the work of LeavePort by hand, as the semaphore is already held. Dropping a child's
        // reference cannot free the record yet, because ext->port still holds one: with two
        // children, the count goes from at least 3 to at least 1. A native-disk filter is left
        // with no port, so its own later removal skips LeavePort.
        while (!IsListEmpty(&ext->children)) {
            ZarvoWinDiskFilterExtension *child = ChildOf(RemoveHeadList(&ext->children));
            InitializeListHead(&child->childLinks);
            ext->childCount--;
            ZarvoWinPort *childPort = child->port;
            child->port = nullptr;
            ZarvoWinPortDereference(childPort);
            // Native-disk filters are not this filter's devices: they sit
            // in the disk class's stacks, which remove them.
            if (child->header.kind == ZARVO_WIN_KIND_LUNFIDO)
                DeleteDiskFilter(child->header.device);
        }
        // The semaphore is given back before the last reference is dropped, since that may free
        // the record and the semaphore in it.
        ZarvoPutSema(&port->sema);
        ext->port = nullptr;
        ZarvoWinPortDereference(port);
    }
    if (ext->adapterDescriptor)
        ZarvoWinFree(ext->adapterDescriptor);
    ext->adapterDescriptor = nullptr;
    if (ext->relations)
        ZarvoWinFree(ext->relations);
    ext->relations = nullptr;
    ZarvoWinSetPNPState(device, ZARVO_WIN_PNP_REMOVED);
    // Same order as for a native disk: the drivers below handle the removal while the filter is
    // still attached, and the extension is not used after the deletion.
    DEVICE_OBJECT *lower = ext->header.target;
    request->IoStatus.Status = STATUS_SUCCESS;
    IoSkipCurrentIrpStackLocation(request);
    NTSTATUS status = IoCallDriver(lower, request);
    IoDetachDevice(lower);
    IoDeleteDevice(device);
    return status;
}

static NTSTATUS PortFiDOMinor(DEVICE_OBJECT *device, IRP *request)
{
    const FilterTexts &texts = portTexts;
    IO_STACK_LOCATION *stack = IoGetCurrentIrpStackLocation(request);
    NTSTATUS status;
    switch (stack->MinorFunction) {
    case IRP_MN_START_DEVICE:
        status = StartPortFiDO(device, request);
        TracePnp(texts.start, device, status);
        return status;
    case IRP_MN_REMOVE_DEVICE:
        status = ZarvoWinRemovePortFiDO(device, request);
        TracePnp(texts.remove, device, status);
        return status;
    case IRP_MN_STOP_DEVICE:
        ZarvoWinSetPNPState(device, ZARVO_WIN_PNP_STOPPED);
        request->IoStatus.Status = STATUS_SUCCESS;
        status = ZarvoWinPnpPassDown(device, request);
        TracePnp(texts.stop, device, status);
        return status;
    case IRP_MN_QUERY_DEVICE_RELATIONS:
        // Only the list of child devices matters for finding LUNs; other relation types go down
        // untouched.
        if (stack->Parameters.QueryDeviceRelations.Type == BusRelations)
            return PortBusRelations(device, request);
        return ZarvoWinPnpPassDown(device, request);
    default:
        // A usage notification sent to the adapter itself also ends here and is passed down
        // uncounted. The port filter's counts come from its disks through
        // ZarvoWinUpdateUsageCounts.
        return SharedOrPassDown(texts, device, request);
    }
}

NTSTATUS ZarvoWinPortFiDOPnpHandler(DEVICE_OBJECT *device, IRP *request)
{
    return FilterFrame(device, request, PortFiDOMinor, true);
}

// ---- LUN filter -----------------------------------------------------------------------------------

NTSTATUS ZarvoWinRemoveScsiLunFiDO(DEVICE_OBJECT *device, IRP *request)
{
    auto *ext = static_cast<ZarvoWinDiskFilterExtension *>(device->DeviceExtension);
    if (ext->header.pnpState != ZARVO_WIN_PNP_SURPRISE_REMOVED)
        ZarvoWinReleaseRemoveLockAndWait(&ext->header.removeLock);
    ZarvoWinSetPNPState(device, ZARVO_WIN_PNP_REMOVED);
    // The set of managed LUNs may have changed since the filter was created, so the claim is asked
    // again before deciding whether to keep it. A failed claim leaves the old value. A gone LUN is
    // not asked about, as its filter is deleted in either case.
    if (!ext->gone && ext->claimed) {
        uint32_t flags;
        int32_t claim;
        ZarvoWinAcquireSupportedListMutex();
        NTSTATUS claimStatus = ZarvoWinClaimLun(ext->header.pdo, &flags, &claim);
        ZarvoWinReleaseSupportedListMutex();
        if (NT_SUCCESS(claimStatus))
            ext->claimed = claim;
    }
    request->IoStatus.Status = STATUS_SUCCESS;
    IoSkipCurrentIrpStackLocation(request);
    // Here the removal goes down before the record is released. The request must not be touched
    // afterwards, and the saved status is what both ways out return.
    NTSTATUS status = IoCallDriver(ext->header.target, request);
    ReleaseRecord(ext, true);
    // With gone 0 and claimed 1 the filter stays attached, linked to its port and with its spare
    // request. With gone 1 or claimed 0 it leaves the port and is deleted.
    if (!ext->gone && ext->claimed) {
        // Still reported and still managed: the filter stays on the PDO for
        // the next start of its stack.
        ext->kept = 1;
        ZarvoWinSetPNPState(device, ZARVO_WIN_PNP_ADDED);
        // The removal drained the lock, so it has to be set up again; otherwise FilterFrame would
        // refuse the next START on this filter.
        ZarvoWinResetRemoveLock(&ext->header.removeLock);
        ext->wmiRegistered = 0;
        return status;
    }
    LeavePort(ext);
    DeleteDiskFilter(device);
    return status;
}

// Puts the pseudo disk that stands on this LUN's volume at the front of the removal relations, so
// that PnP removes it together with the LUN. If a link of the chain is missing, it returns
// STATUS_NOT_SUPPORTED and leaves *relations alone. On success the given list is freed and
// replaced, and the caller owns the new one.
NTSTATUS ZarvoWinLunRemovalRelations(DEVICE_OBJECT *lunFilter, DEVICE_RELATIONS **relations)
{
    auto *ext = static_cast<ZarvoWinDiskFilterExtension *>(lunFilter->DeviceExtension);
    ZarvoWinZarvoDev *record = ext->winDev;
    if (!record)
        return STATUS_NOT_SUPPORTED;
    // Path record -> its device state -> the volume's device-id state mapped
    // at its bottom -> the user device at top of the volume -> its record.
    ZarvoDevState *ds = ZarvoDevStateOpen(record);
    if (!ds)
        return STATUS_NOT_SUPPORTED;
    // The volume state is referenced under the device state's semaphore, and that semaphore is
    // released before the volume's is taken. ReleaseRecord nests the two the other way round, so
    // holding both here could deadlock.
    ZarvoGetSema(&ds->sema);
    OxsDeviceIdState *volume = ds->bottomIdState;
    if (volume)
        OxsDeviceIdReference(volume);
    ZarvoPutSema(&ds->sema);
    ZarvoDevStateClose(ds);
    if (!volume)
        return STATUS_NOT_SUPPORTED;
    ZarvoWinZarvoDev *top = nullptr;
    ZarvoGetSema(&volume->sema);
    if (volume->mappedTop && volume->mappedTop->winDev)
        top = ZarvoWinZarvoDevOpen(volume->mappedTop->winDev->userDev);
    ZarvoPutSema(&volume->sema);
    OxsDeviceIdClose(volume);
    if (!top)
        return STATUS_NOT_SUPPORTED;
    DEVICE_OBJECT *pseudoDisk = nullptr;
    // The device pointer is read and referenced under the record's lock. PnP expects each object
    // in a relations list to carry a reference and drops it itself, so none is dropped here after
    // success.
    ZarvoPlatformLock(&top->lock);
    if (top->deviceObject) {
        pseudoDisk = top->deviceObject;
        ObReferenceObject(pseudoDisk);
    }
    ZarvoPlatformUnlock(&top->lock);
    ZarvoWinZarvoDevClose(top);
    if (!pseudoDisk)
        return STATUS_NOT_SUPPORTED;

    DEVICE_RELATIONS *given = *relations;
    ULONG count = given ? given->Count : 0;
    // Two given devices make a list of three: the pseudo disk at index 0 and the old entries at 1
    // and 2. The old entries bring their references along, so freeing the old list must not
    // dereference them.
    size_t bytes = offsetof(DEVICE_RELATIONS, Objects) + (count + 1) * sizeof(DEVICE_OBJECT *);
    auto *list = static_cast<DEVICE_RELATIONS *>(ZarvoWinAllocateWait(bytes, 1));
    list->Count = count + 1;
    list->Objects[0] = pseudoDisk; // the reference taken above
    for (ULONG i = 0; i < count; i++)
        list->Objects[i + 1] = given->Objects[i];
    if (given)
        ExFreePool(given);
    *relations = list;
    if (ZarvoPlatformLogOn(PLATFORM_LOG_PNP_EVENTS))
        ZarvoLogMessage(ZX_LOG_DEBUG,
                        "ZarvoWinScsiLunFiDOPnpHandler: Add PDO(0x%x) to FiDO(0x%x) RemovalRelations",
                        LOG_PTR(pseudoDisk), LOG_PTR(lunFilter));
    return STATUS_SUCCESS;
}

static NTSTATUS LunRemovalRelations(DEVICE_OBJECT *device, IRP *request)
{
    NTSTATUS status = ZarvoWinForwardIrpSync(ZarvoWinHeader(device)->target, request);
    // If the drivers below fail the request, their Information is not trusted to be a list, and
    // the new one then holds just the pseudo disk. Adding it turns the result into success; if
    // nothing can be added, the lower status stands.
    DEVICE_RELATIONS *answer =
        NT_SUCCESS(status) ? reinterpret_cast<DEVICE_RELATIONS *>(request->IoStatus.Information) : nullptr;
    if (NT_SUCCESS(ZarvoWinLunRemovalRelations(device, &answer))) {
        request->IoStatus.Information = reinterpret_cast<ULONG_PTR>(answer);
        status = STATUS_SUCCESS;
    }
    return ZarvoWinPnpComplete(request, status);
}

static NTSTATUS LunQueryId(DEVICE_OBJECT *device, IRP *request)
{
    auto *ext = static_cast<ZarvoWinDiskFilterExtension *>(device->DeviceExtension);
    BUS_QUERY_ID_TYPE type = IoGetCurrentIrpStackLocation(request)->Parameters.QueryId.IdType;
    NTSTATUS status = ZarvoWinForwardIrpSync(ext->header.target, request);
    // Hardware IDs of a claimed LUN are rewritten, compatible IDs just when DriverNotSigned is 0.
    // With its default of 1, compatible IDs therefore go up as the bus driver gave them.
    if (NT_SUCCESS(status) && ext->claimed == 1 &&
        (type == BusQueryHardwareIDs ||
         (type == BusQueryCompatibleIDs && zarvoWinParams.DriverNotSigned == 0))) {
        auto *ids = reinterpret_cast<WCHAR *>(request->IoStatus.Information);
        WCHAR *rewritten = ZarvoWinRewriteIds(ids, type);
        // A null result leaves the original string in place. Otherwise the old string is freed
        // here and the new one passes to the PnP manager, which frees it in turn.
        if (rewritten) {
            if (ids)
                ExFreePool(ids);
            request->IoStatus.Information = reinterpret_cast<ULONG_PTR>(rewritten);
            if (ZarvoPlatformLogOn(PLATFORM_LOG_PNP_EVENTS))
                ZarvoLogMessage(ZX_LOG_DEBUG, "ZarvoWinScsiLunFiDOPnpHandler: Change Id for FiDO 0x%x",
                                LOG_PTR(device));
        }
    }
    IoCompleteRequest(request, IO_NO_INCREMENT);
    return status;
}

static NTSTATUS LunFiDOMinor(DEVICE_OBJECT *device, IRP *request)
{
    const FilterTexts &texts = lunTexts;
    auto *ext = static_cast<ZarvoWinDiskFilterExtension *>(device->DeviceExtension);
    IO_STACK_LOCATION *stack = IoGetCurrentIrpStackLocation(request);
    NTSTATUS status;
    switch (stack->MinorFunction) {
    case IRP_MN_START_DEVICE:
        status = ZarvoWinStartScsiLunFiDO(device, request);
        TracePnp(texts.start, device, status);
        return status;
    case IRP_MN_REMOVE_DEVICE:
        status = ZarvoWinRemoveScsiLunFiDO(device, request);
        TracePnp(texts.remove, device, status);
        return status;
    case IRP_MN_STOP_DEVICE:
        // Same order as for a native disk: suspend from the top, change the state, then let the
        // lower drivers stop.
        SuspendForStop(ext);
        ZarvoWinSetPNPState(device, ZARVO_WIN_PNP_STOPPED);
        request->IoStatus.Status = STATUS_SUCCESS;
        status = ZarvoWinPnpPassDown(device, request);
        TracePnp(texts.stop, device, status);
        return status;
    case IRP_MN_QUERY_DEVICE_RELATIONS:
        if (stack->Parameters.QueryDeviceRelations.Type == RemovalRelations)
            return LunRemovalRelations(device, request);
        return ZarvoWinPnpPassDown(device, request);
    case IRP_MN_QUERY_CAPABILITIES: {
        // The capabilities are set on the way down, so a lower driver can still overwrite them.
        // SurpriseRemovalOK tells PnP that the device may disappear without a prior eject.
        // UniqueID declares the instance ID unique across the system, and is set just for LUNs of
        // an MPIO port when the parameter asks for it.
        DEVICE_CAPABILITIES *caps = stack->Parameters.DeviceCapabilities.Capabilities;
        if (caps) {
            caps->SurpriseRemovalOK = 1;
            if (zarvoWinParams.MPIOPdoPnpIdUniqueness && ext->port &&
                ext->port->portNumber == ZARVO_WIN_PORT_MPIO)
                caps->UniqueID = 1;
        }
        return ZarvoWinPnpPassDown(device, request);
    }
    case IRP_MN_QUERY_ID:
        return LunQueryId(device, request);
    case IRP_MN_DEVICE_USAGE_NOTIFICATION:
        return UsageNotification(device, request);
    default:
        return SharedOrPassDown(texts, device, request);
    }
}

NTSTATUS ZarvoWinScsiLunFiDOPnpHandler(DEVICE_OBJECT *device, IRP *request)
{
    // Entry tracing is off for LUN filters, because TraceEntry would log them under the port
    // filter's text.
    return FilterFrame(device, request, LunFiDOMinor, false);
}

// ---- dispatcher ---------------------------------------------------------------------------------

NTSTATUS ZarvoWinPnp(DEVICE_OBJECT *device, IRP *request)
{
    // The kind in the device's header selects the handler, so it must be set before a device can
    // receive PnP requests. An unknown kind is completed as invalid instead of passed down, since
    // nothing is known about what lies below it.
    switch (ZarvoWinKind(device)) {
    case ZARVO_WIN_KIND_NDFIDO:
        return ZarvoWinNDFiDOPnpHandler(device, request);
    case ZARVO_WIN_KIND_PSDPDO:
        return ZarvoWinPsDPDOPnpHandler(device, request);
    case ZARVO_WIN_KIND_PSDBFDO:
        return ZarvoWinPsDBFDOPnpHandler(device, request);
    case ZARVO_WIN_KIND_IOCTLPDO:
        // The control device is no PnP device.
        return ZarvoWinPnpComplete(request, request->IoStatus.Status);
    case ZARVO_WIN_KIND_PORTFIDO:
        return ZarvoWinPortFiDOPnpHandler(device, request);
    case ZARVO_WIN_KIND_LUNFIDO:
        return ZarvoWinScsiLunFiDOPnpHandler(device, request);
    default:
        return ZarvoWinPnpComplete(request, STATUS_INVALID_DEVICE_REQUEST);
    }
}
