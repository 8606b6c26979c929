// The pseudo disk bus FDO: its PnP handling and its bus relations.
#include "pseudo_bus.h"

#include "add_device.h"
#include "device_kinds.h"
#include "pseudo_disk.h"
#include "win_start.h"
#include "win_driver.h"
#include "win_irp.h"
#include "win_pnp.h"
#include "win_zarvodev.h"
#include "zarvo_dev.h"
#include "zarvo_log.h"

// Runs the pseudo disk bus device and decides which pseudo disks PnP gets to see. A bus relations
// query walks the user device numbers, compares pseudo records with their disks, creates or drops
// disks accordingly and then lists the reported ones. A dropped disk stays on a second list until
// its own removal calls back into the bus, which may then ask for relations again. The port
// record's semaphore is taken first, then the device state's, then the record's; bus removal
// sleeps on the dropped count under the port's spin lock.
#define LOG_PTR(p) ((unsigned)(uintptr_t)(p))

volatile int32_t zarvoWinDisableForced;

static ZarvoWinBusExtension *BusOf(DEVICE_OBJECT *device)
{
    return static_cast<ZarvoWinBusExtension *>(device->DeviceExtension);
}

static ZarvoWinPsdExtension *DiskOf(LIST_ENTRY *links)
{
    return CONTAINING_RECORD(links, ZarvoWinPsdExtension, busLinks);
}

int32_t ZarvoWinPseudoDisableable(DEVICE_OBJECT *device)
{
    // Forcing wins even while a usage is in force. Without it the parameter must be exactly 1:
    // with 1 and no usage the answer is 1, with 0 or 2 it is 0 whatever the usage.
    if (zarvoWinDisableForced)
        return 1;
    return zarvoWinParams.DisableOnPseudoBusIsAllowed == 1 && !ZarvoWinUsageInForce(device);
}

// ---- bus relations ---------------------------------------------------------------------------------

// Moves a reported pseudo disk to the dropped list and marks it missing. The
// port record's semaphore is held.
static void Drop(ZarvoWinBusExtension *bus, ZarvoWinPsdExtension *disk)
{
    if (disk->missing)
        return; // stays dropped until PnP removes it
    // ZarvoWinPsDBusForget reads this mark to choose which count to lower, so it has to change
    // together with the list the disk is on.
    disk->missing = 1;
    RemoveEntryList(&disk->busLinks);
    bus->reportedCount--;
    // Remove sleeps on droppedCount under this lock, so list and count change inside it; the
    // reported side needs only the semaphore.
    ZarvoPlatformLock(&bus->port->lock);
    InsertTailList(&bus->dropped, &disk->busLinks);
    bus->droppedCount++;
    ZarvoPlatformUnlock(&bus->port->lock);
}

// Creates the pseudo disk of a claimed, shown record and puts it on the
// reported list. The port record's, the device state's and the record's
// semaphores are held.
static void Create(DEVICE_OBJECT *busDevice, ZarvoWinZarvoDev *record)
{
    ZarvoWinBusExtension *bus = BusOf(busDevice);
    DEVICE_OBJECT *pdo;
    if (!NT_SUCCESS(ZarvoWinCreatePsDPDO(busDevice->DriverObject, &record->identity,
                                         (uint32_t)record->userDev, &pdo)))
        return;
    auto *disk = static_cast<ZarvoWinPsdExtension *>(pdo->DeviceExtension);
    disk->bus = busDevice;
    // Binding comes before holding the device state; teardown undoes the two in the opposite
    // order.
    ZarvoWinBindZarvoDev(record, pdo);
    ZarvoWinHoldDevState(record);
    // The disk's own port reference, given back in ZarvoWinDeletePsDPDO. ZarvoWinPsDBusForget
    // reaches the semaphore and the counts only through a disk whose port is set.
    disk->port = ZarvoWinPortReference(busDevice, ZARVO_WIN_PORT_ADAPTER);
    InsertTailList(&bus->reported, &disk->busLinks);
    bus->reportedCount++;
}

// Whether a dropped pseudo disk still carries the instance id a new disk of
// the record would report. PnP keeps the dropped disk's node until its
// REMOVE (a surprise-removed disk with open files keeps it past its binding),
// and two devices reporting one instance id are fatal to it. The port
// record's semaphore is held.
static bool RemovalPending(ZarvoWinBusExtension *bus, ZarvoWinZarvoDev *record)
{
    WCHAR instance[ZARVO_WIN_PSD_INSTANCE_LEN + 1];
    ZarvoWinPsdInstanceText(&record->identity, (uint32_t)record->userDev, instance,
                            ZARVO_WIN_PSD_INSTANCE_LEN + 1);
    bool pending = false;
    ZarvoPlatformLock(&bus->port->lock);
    for (LIST_ENTRY *e = bus->dropped.Flink; e != &bus->dropped && !pending; e = e->Flink) {
        const WCHAR *other = DiskOf(e)->instance;
        size_t i = 0;
        while (instance[i] != 0 && instance[i] == other[i])
            i++;
        // The loop stops at the first difference or at the end of instance, so equal characters
        // here mean that both texts ended. AB against ABC stops at index 2 with 0 against C and
        // does not match.
        pending = instance[i] == other[i];
    }
    ZarvoPlatformUnlock(&bus->port->lock);
    return pending;
}

// Brings the pseudo disk of one user device in line with its record: its
// claimed mark and the hide count of the device-id state at its top. The
// port record's semaphore is held.
static void Reconcile(DEVICE_OBJECT *busDevice, int32_t userDev)
{
    ZarvoWinZarvoDev *record = ZarvoWinZarvoDevOpen(userDev);
    // Semaphores are taken device state first, then record, as in ZarvoWinStartPsDPDO; reversing
    // the order in one place could deadlock the two. The state may be null.
    ZarvoDevState *ds = ZarvoDevStateOpen(record);
    if (ds)
        ZarvoGetSema(&ds->sema);
    ZarvoGetSema(&record->sema);
    ZarvoPlatformLock(&record->lock);
    int32_t kind = record->kind;
    int32_t claimed = record->claimed;
    DEVICE_OBJECT *pdo = record->deviceObject;
    ZarvoPlatformUnlock(&record->lock);
    if (kind == ZARVO_WIN_RECORD_PSEUDO) {
        OxsDeviceIdState *top = ds ? ds->topIdState : nullptr;
        // Three answers: 1 hidden, 0 shown, -1 when no device-id state is mapped at the top. A
        // claimed record with -1 is neither created nor dropped, so a disk already reported stays.
        // A hideCount of 2 gives 1, and 0 gives 0.
        int hidden = top ? (top->hideCount > 0 ? 1 : 0) : -1;
        bool drop = !claimed || hidden == 1;
        ZarvoWinBusExtension *bus = BusOf(busDevice);
        auto *disk = pdo && ZarvoWinKind(pdo) == ZARVO_WIN_KIND_PSDPDO
                         ? static_cast<ZarvoWinPsdExtension *>(pdo->DeviceExtension)
                         : nullptr;
        // Creating needs claimed and 0, dropping needs unclaimed or 1, so one pass never does
        // both. A waiting disk sets showWaiting, which ZarvoWinPsDBusForget turns into a new
        // relations query.
        if (claimed && hidden == 0) {
            // Shown again before its earlier disk is removed: the new disk
            // comes with the relations that removal asks for.
            if (!pdo && RemovalPending(bus, record))
                bus->showWaiting = 1;
            else if (!pdo)
                Create(busDevice, record);
            else if (disk && disk->missing)
                bus->showWaiting = 1;
        }
        if (drop && disk)
            Drop(bus, disk);
    }
    ZarvoPutSema(&record->sema);
    if (ds) {
        ZarvoPutSema(&ds->sema);
        ZarvoDevStateClose(ds);
    }
    ZarvoWinZarvoDevClose(record);
}

// Whether the number is in use and its record is a pseudo disk record. The
// device lock's spin lock guards the bitmap and the record list.
static bool IsPseudoRecord(int32_t userDev)
{
    bool pseudo = false;
    ZarvoPlatformLock(&zarvoWinDevLock.lock);
    // Number 19 is bit 3 of byte 2, mask 8. With a null bitmap no number counts as in use.
    if (zarvoWinUserDevBitmap && (zarvoWinUserDevBitmap[userDev / 8] & (1u << (userDev % 8)))) {
        ZarvoWinZarvoDev *record = ZarvoWinZarvoDevLookupUserDev(userDev);
        if (record) {
            // The record's spin lock nests inside the device lock's. The answer can be out of date
            // once both are released, so Reconcile reads the kind again.
            ZarvoPlatformLock(&record->lock);
            pseudo = record->kind == ZARVO_WIN_RECORD_PSEUDO;
            ZarvoPlatformUnlock(&record->lock);
        }
    }
    ZarvoPlatformUnlock(&zarvoWinDevLock.lock);
    return pseudo;
}

// Works in two passes under the port semaphore: pseudo records are reconciled, then the reported
// list is copied out. If the allocation fails, creating and dropping have already happened and a
// later query lists their result.
NTSTATUS ZarvoWinPsDBusRelations(DEVICE_OBJECT *busDevice, DEVICE_RELATIONS **relations)
{
    *relations = nullptr;
    if (!busDevice || ZarvoWinKind(busDevice) != ZARVO_WIN_KIND_PSDBFDO)
        return STATUS_NOT_SUPPORTED;
    ZarvoWinBusExtension *bus = BusOf(busDevice);
    ZarvoWinPort *port = bus->port;
    if (!port)
        return STATUS_DEVICE_NOT_READY; // not started
    ZarvoGetSema(&port->sema);
    // Pseudo disk records have their numbers from the bitmap; the spin lock
    // is dropped while one record is handled.
    for (int32_t userDev = 0; userDev < ZARVO_WIN_USER_DEV_COUNT; userDev++) {
        // An empty byte covers eight free numbers: at 16 the value becomes 23 and the loop's
        // increment moves on to 24. A byte that is not empty is tested bit by bit under the lock.
        if (zarvoWinUserDevBitmap && zarvoWinUserDevBitmap[userDev / 8] == 0) {
            userDev |= 7;
            continue;
        }
        if (IsPseudoRecord(userDev))
            Reconcile(busDevice, userDev);
    }
    ULONG count = (ULONG)bus->reportedCount;
    // At least one slot is allocated, so a bus without disks still gets a valid list with Count 0.
    size_t bytes = offsetof(DEVICE_RELATIONS, Objects) + (count ? count : 1) * sizeof(DEVICE_OBJECT *);
    auto *list = static_cast<DEVICE_RELATIONS *>(ExAllocatePoolWithTag(PagedPool, bytes, ZARVO_WIN_TAG));
    NTSTATUS status = STATUS_INSUFFICIENT_RESOURCES;
    if (list) {
        list->Count = 0;
        for (LIST_ENTRY *e = bus->reported.Flink; e != &bus->reported && list->Count < count; e = e->Flink) {
            DEVICE_OBJECT *pdo = DiskOf(e)->header.device;
            ObReferenceObject(pdo);
            list->Objects[list->Count++] = pdo;
        }
        *relations = list;
        status = STATUS_SUCCESS;
    }
    ZarvoPutSema(&port->sema);
    return status;
}

void ZarvoWinPsDBusForget(DEVICE_OBJECT *pseudoDisk)
{
    auto *disk = static_cast<ZarvoWinPsdExtension *>(pseudoDisk->DeviceExtension);
    DEVICE_OBJECT *busDevice = disk->bus;
    ZarvoWinBusExtension *bus = busDevice ? BusOf(busDevice) : nullptr;
    ZarvoWinPort *port = disk->port;
    // Without a bus or port there is no semaphore to take and no count to correct. A disk that was
    // never listed is linked to itself and comes through unchanged.
    if (!bus || !port) {
        RemoveEntryList(&disk->busLinks);
        InitializeListHead(&disk->busLinks);
        return;
    }
    ZarvoGetSema(&port->sema);
    bool ask = false;
    if (!IsListEmpty(&disk->busLinks)) {
        ZarvoPlatformLock(&port->lock);
        RemoveEntryList(&disk->busLinks);
        InitializeListHead(&disk->busLinks);
        if (disk->missing) {
            bus->droppedCount--;
            // The sleeper in Remove waits for 0; changing the count and waking it under one lock
            // means the wakeup cannot be missed.
            if (bus->droppedCount == 0)
                ZarvoWakeup(&bus->channel);
            // The request is remembered and made only after the locks are released. If the bus is
            // not started, showWaiting stays set.
            ask = bus->showWaiting != 0 && bus->header.pnpState == ZARVO_WIN_PNP_STARTED;
            if (ask)
                bus->showWaiting = 0;
        } else {
            bus->reportedCount--;
        }
        ZarvoPlatformUnlock(&port->lock);
    }
    ZarvoPutSema(&port->sema);
    if (ask)
        ZarvoWinInvalidatePseudoBus();
}

OxsStatus ZarvoWinForceDisableable(void)
{
    ZarvoWinDriverExtension *driverExt = ZarvoWinGetDriverExtension();
    DEVICE_OBJECT *busDevice = driverExt ? driverExt->pseudoBusFdo : nullptr;
    bool busInUse = busDevice && ZarvoWinUsageInForce(busDevice);
    // Only the bus's own usage counts here: a usage on a disk alone, with nothing refused, leaves
    // the flag as it is.
    if (!zarvoWinDisableRefused && !busInUse)
        return 0;
    zarvoWinDisableForced = 1;
    if (!busDevice)
        return 0;
    ZarvoWinBusExtension *bus = BusOf(busDevice);
    // The kernel call takes the PDO below the bus FDO, not the FDO itself.
    IoInvalidateDeviceState(bus->header.pdo);
    ZarvoWinPort *port = bus->port;
    if (!port)
        return 0;
    ZarvoGetSema(&port->sema);
    for (LIST_ENTRY *e = bus->reported.Flink; e != &bus->reported; e = e->Flink) {
        DEVICE_OBJECT *pdo = DiskOf(e)->header.device;
        if (ZarvoWinUsageInForce(pdo))
            IoInvalidateDeviceState(pdo);
    }
    ZarvoPutSema(&port->sema);
    return 0;
}

// ---- PnP -------------------------------------------------------------------------------------------

static NTSTATUS Start(DEVICE_OBJECT *device, IRP *request)
{
    ZarvoWinBusExtension *bus = BusOf(device);
    NTSTATUS status = ZarvoWinForwardIrpSync(bus->header.target, request);
    if (NT_SUCCESS(status)) {
        // A stop keeps the port, so a start after a stop finds it set and takes no second
        // reference, matching the single dereference in Remove.
        if (!bus->port) {
            bus->portNumber = ZARVO_WIN_PORT_PSEUDO_BUS;
            bus->port = ZarvoWinPortReference(device, ZARVO_WIN_PORT_PSEUDO_BUS);
        }
        ZarvoWinSetPNPState(device, ZARVO_WIN_PNP_STARTED);
    }
    if (ZarvoPlatformLogOn(PLATFORM_LOG_PNP_EVENTS))
        ZarvoLogMessage(ZX_LOG_DEBUG, "ZarvoWinPsDBFDOPnpHandler: Start the pseudo bus FDO :status-0x%x",
                        (unsigned)status);
    return ZarvoWinPnpComplete(request, status);
}

static NTSTATUS Remove(DEVICE_OBJECT *device, IRP *request)
{
    ZarvoWinBusExtension *bus = BusOf(device);
    if (ZarvoPlatformLogOn(PLATFORM_LOG_PNP_EVENTS))
        ZarvoLogMessage(ZX_LOG_DEBUG, "ZarvoWinPsDBFDOPnpHandler: Removing the pseudo bus FDO.");
    // After a surprise removal the lock is already released and drained, and this request came in
    // without acquiring it, so there is nothing to release.
    if (bus->header.pnpState != ZARVO_WIN_PNP_SURPRISE_REMOVED)
        ZarvoWinReleaseRemoveLockAndWait(&bus->header.removeLock);
    ZarvoWinSetPNPState(device, ZARVO_WIN_PNP_REMOVED);
    ZarvoWinPort *port = bus->port;
    if (port) {
        ZarvoGetSema(&port->sema);
        while (!IsListEmpty(&bus->reported)) {
            ZarvoWinPsdExtension *disk = DiskOf(RemoveHeadList(&bus->reported));
            InitializeListHead(&disk->busLinks);
            bus->reportedCount--;
            ZarvoWinDeletePsDPDO(disk->header.device);
        }
        // Must be free before the wait below, as ZarvoWinPsDBusForget takes it before it can lower
        // droppedCount.
        ZarvoPutSema(&port->sema);
        // Each pseudo disk PnP removes leaves the dropped list.
        ZarvoPlatformLock(&port->lock);
        while (bus->droppedCount > 0)
            ZarvoSleep(&bus->channel, &port->lock);
        ZarvoPlatformUnlock(&port->lock);
        bus->port = nullptr;
        ZarvoWinPortDereference(port);
    }
    DEVICE_OBJECT *lower = bus->header.target;
    request->IoStatus.Status = STATUS_SUCCESS;
    IoSkipCurrentIrpStackLocation(request);
    // The removal goes down before detaching, and the request must not be touched after this call,
    // as the lower driver may have completed it.
    NTSTATUS status = IoCallDriver(lower, request);
    ZarvoWinDriverExtension *driverExt = ZarvoWinGetDriverExtension();
    if (driverExt && driverExt->pseudoBusFdo == device) {
        driverExt->pseudoBusFdo = nullptr;
        driverExt->busWord = 0;
        zarvoWinPseudoBusPdo = nullptr;
    }
    // The condition variable lives in the device extension, so it has to go before IoDeleteDevice
    // can free that memory.
    ZarvoFreeCondVar(&bus->channel);
    IoDetachDevice(lower);
    IoDeleteDevice(device);
    return status;
}

static NTSTATUS QueryRemoveOrStop(DEVICE_OBJECT *device, IRP *request, bool remove)
{
    NTSTATUS status = ZarvoWinPnpQueryRemoveOrStop(device, request, remove);
    if (ZarvoPlatformLogOn(PLATFORM_LOG_PNP_EVENTS))
        ZarvoLogMessage(ZX_LOG_DEBUG, "ZarvoWinPsDBFDOPnpHandler: Query-%s the pseudo bus FDO :status-0x%x",
                        remove ? "Remove" : "Stop", (unsigned)status);
    return status;
}

static NTSTATUS AnswerBusRelations(DEVICE_OBJECT *device, IRP *request)
{
    DEVICE_RELATIONS *relations;
    NTSTATUS status = ZarvoWinPsDBusRelations(device, &relations);
    if (!NT_SUCCESS(status)) {
        // A failed answer leaves PnP's children as they are; an empty one
        // would remove every pseudo disk.
        return ZarvoWinPnpComplete(request, status);
    }
    auto *earlier = reinterpret_cast<DEVICE_RELATIONS *>(request->IoStatus.Information);
    // A list that is already in the request is replaced, so its object references and its memory
    // are released first; otherwise both would leak.
    if (earlier) {
        for (ULONG i = 0; i < earlier->Count; i++)
            ObDereferenceObject(earlier->Objects[i]);
        ExFreePool(earlier);
    }
    request->IoStatus.Information = reinterpret_cast<ULONG_PTR>(relations);
    request->IoStatus.Status = STATUS_SUCCESS;
    return ZarvoWinPnpPassDown(device, request);
}

// Holds the remove lock while a request is handled so that a removal can wait for the others.
// Removal and surprise removal release it themselves and return directly; the other cases leave
// the switch through the common release.
NTSTATUS ZarvoWinPsDBFDOPnpHandler(DEVICE_OBJECT *device, IRP *request)
{
    ZarvoWinBusExtension *bus = BusOf(device);
    IO_STACK_LOCATION *stack = IoGetCurrentIrpStackLocation(request);
    UCHAR minor = stack->MinorFunction;
    if (ZarvoPlatformLogOn(PLATFORM_LOG_ENTRYPOINTS | PLATFORM_LOG_PNP_EVENTS))
        ZarvoLogMessage(ZX_LOG_DEBUG, "ZarvoWinPsDBFDOPnpHandler: %s: 0x%x; Pnp minor: %s(%x)",
                        ZarvoWinKindName(bus->header.kind), LOG_PTR(device), ZarvoWinPnpMinorName(minor),
                        minor);
    NTSTATUS lock = ZarvoWinAcquireRemoveLock(&bus->header.removeLock);
    if (!NT_SUCCESS(lock)) {
        // A removal that follows a surprise removal must still run although the lock could not be
        // acquired; other requests end with STATUS_UNSUCCESSFUL.
        if (minor == IRP_MN_REMOVE_DEVICE && bus->header.pnpState == ZARVO_WIN_PNP_SURPRISE_REMOVED)
            return Remove(device, request);
        return ZarvoWinPnpComplete(request, STATUS_UNSUCCESSFUL);
    }
    NTSTATUS status;
    switch (minor) {
    case IRP_MN_START_DEVICE:
        status = Start(device, request);
        break;
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_QUERY_STOP_DEVICE:
        status = QueryRemoveOrStop(device, request, minor == IRP_MN_QUERY_REMOVE_DEVICE);
        break;
    case IRP_MN_CANCEL_REMOVE_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
        if (ZarvoPlatformLogOn(PLATFORM_LOG_PNP_EVENTS))
            ZarvoLogMessage(ZX_LOG_DEBUG,
                            "ZarvoWinPsDBFDOPnpHandler: Cancel-%s the pseudo bus FDO :status-0x%x",
                            minor == IRP_MN_CANCEL_REMOVE_DEVICE ? "Remove" : "Stop", 0u);
        status = ZarvoWinPnpCancelRemoveOrStop(device, request);
        break;
    case IRP_MN_STOP_DEVICE:
        ZarvoWinSetPNPState(device, ZARVO_WIN_PNP_STOPPED);
        request->IoStatus.Status = STATUS_SUCCESS;
        status = ZarvoWinPnpPassDown(device, request);
        break;
    case IRP_MN_REMOVE_DEVICE:
        // The removal gives the remove lock up itself.
        return Remove(device, request);
    case IRP_MN_QUERY_DEVICE_RELATIONS:
        if (ZarvoPlatformLogOn(PLATFORM_LOG_PNP_EVENTS))
            ZarvoLogMessage(ZX_LOG_DEBUG, "Pseudo Disk Bus: QUERY_DEVICE_RELATIONS, Type %d",
                            (int)stack->Parameters.QueryDeviceRelations.Type);
        if (stack->Parameters.QueryDeviceRelations.Type == BusRelations)
            status = AnswerBusRelations(device, request);
        else
            status = ZarvoWinPnpPassDown(device, request);
        break;
    case IRP_MN_QUERY_CAPABILITIES: {
        if (ZarvoPlatformLogOn(PLATFORM_LOG_PNP_EVENTS))
            ZarvoLogMessage(ZX_LOG_DEBUG, "ZarvoWinPsDBFDOPnpHandler: QUERY_CAPABILITIES for device 0x%x",
                            LOG_PTR(device));
        DEVICE_CAPABILITIES *caps = stack->Parameters.DeviceCapabilities.Capabilities;
        if (caps)
            caps->SilentInstall = 1;
        status = ZarvoWinPnpPassDown(device, request);
        break;
    }
    case IRP_MN_QUERY_PNP_DEVICE_STATE: {
        // Starts from the bits already in the request, so other flags survive; only the
        // not-disableable bit is decided here.
        ULONG_PTR state = request->IoStatus.Information;
        if (ZarvoWinPseudoDisableable(device))
            state &= ~(ULONG_PTR)PNP_DEVICE_NOT_DISABLEABLE;
        else
            state |= PNP_DEVICE_NOT_DISABLEABLE;
        ZarvoLogMessage(ZX_LOG_INFO,
                        "ZarvoWinPsDBFDOPnpHandler:QUERY_DEVICE_STATE for device 0x%x, state 0x%08x",
                        LOG_PTR(device), (unsigned)state);
        request->IoStatus.Information = state;
        request->IoStatus.Status = STATUS_SUCCESS;
        status = ZarvoWinPnpPassDown(device, request);
        break;
    }
    case IRP_MN_FILTER_RESOURCE_REQUIREMENTS:
        request->IoStatus.Status = STATUS_SUCCESS;
        status = ZarvoWinPnpPassDown(device, request);
        break;
    case IRP_MN_DEVICE_USAGE_NOTIFICATION:
        status = ZarvoWinPnpComplete(request, STATUS_INVALID_DEVICE_REQUEST);
        break;
    case IRP_MN_SURPRISE_REMOVAL:
        // Other requests are drained before the state changes; the final removal sees that state
        // and skips the wait.
        ZarvoWinReleaseRemoveLockAndWait(&bus->header.removeLock);
        ZarvoWinSetPNPState(device, ZARVO_WIN_PNP_SURPRISE_REMOVED);
        request->IoStatus.Status = STATUS_SUCCESS;
        return ZarvoWinPnpPassDown(device, request);
    default:
        status = ZarvoWinPnpPassDown(device, request);
        break;
    }
    ZarvoWinReleaseRemoveLock(&bus->header.removeLock);
    return status;
}
