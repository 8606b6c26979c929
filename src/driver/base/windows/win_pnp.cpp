// Plug and Play of the base driver's devices.
#include "win_pnp.h"

#include "add_device.h"
#include "claim.h"
#include "device_kinds.h"
#include "win_driver.h"
#include "win_irp.h"
#include "win_major.h"
#include "zarvo_log.h"

#define LOG_PTR(p) ((unsigned)(uintptr_t)(p))

static inline bool PlatformLog(uint64_t bits)
{
    return (PlatformLogMask & bits) != 0;
}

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
    if (minor < sizeof minorNames / sizeof minorNames[0])
        return minorNames[minor];
    return "Unsupported";
}

// ---- port records ----------------------------------------------------------------------------

static ZarvoWinPort *portList;

ZarvoWinPort *ZarvoWinPortReference(DEVICE_OBJECT *device, int32_t portNumber)
{
    if (!device)
        return nullptr;
    ZarvoWinPort *created = nullptr;
    for (;;) {
        ZarvoWinAcquireDevMutex();
        ZarvoPlatformLock(&zarvoWinDevLock.lock);
        ZarvoWinPort *found = nullptr;
        for (ZarvoWinPort *p = portList; p && !found;) {
            if (p->device == device)
                found = p;
            p = p->next;
            if (p == portList)
                break;
        }
        if (found) {
            found->references++;
            if (portNumber != -1 && found->portNumber >= 0)
                found->portNumber = portNumber;
        } else if (created) {
            found = created;
            created = nullptr;
            if (!portList) {
                found->next = found->previous = found;
                portList = found;
            } else {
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
        RtlZeroMemory(created, sizeof *created);
        created->references = 1;
        created->portNumber = portNumber;
        created->device = device;
        ObReferenceObject(device);
        ZarvoInitializeLock(&created->lock, "pPort->lock", 5);
        ZarvoInitializeSema(&created->sema, "pPort->Sema", 1);
    }
}

ZarvoWinPort *ZarvoWinNextPort(ZarvoWinPort *previous)
{
    ZarvoWinAcquireDevMutex();
    ZarvoPlatformLock(&zarvoWinDevLock.lock);
    ZarvoWinPort *next = previous ? previous->next : portList;
    if (previous && next == portList)
        next = nullptr;
    if (next)
        next->references++;
    ZarvoPlatformUnlock(&zarvoWinDevLock.lock);
    ZarvoWinReleaseDevMutex();
    return next;
}

void ZarvoWinPortDereference(ZarvoWinPort *port)
{
    if (!port)
        return;
    ZarvoWinAcquireDevMutex();
    ZarvoPlatformLock(&zarvoWinDevLock.lock);
    bool last = --port->references == 0;
    if (last) {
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

static NTSTATUS PassDown(DEVICE_OBJECT *device, IRP *request)
{
    DEVICE_OBJECT *target = ZarvoWinHeader(device)->target;
    if (!target || target == device) {
        NTSTATUS status = request->IoStatus.Status;
        IoCompleteRequest(request, IO_NO_INCREMENT);
        return status;
    }
    IoSkipCurrentIrpStackLocation(request);
    return IoCallDriver(target, request);
}

static NTSTATUS CompleteWith(IRP *request, NTSTATUS status)
{
    request->IoStatus.Status = status;
    IoCompleteRequest(request, IO_NO_INCREMENT);
    return status;
}

static void AcquireUsage(ZarvoWinDeviceHeader *header)
{
    KeWaitForSingleObject(&header->usageEvent, Executive, KernelMode, FALSE, nullptr);
}

static void ReleaseUsage(ZarvoWinDeviceHeader *header)
{
    KeSetEvent(&header->usageEvent, IO_NO_INCREMENT, FALSE);
}

static bool InUse(ZarvoWinDeviceHeader *header)
{
    AcquireUsage(header);
    bool used = header->pagingCount || header->dumpCount || header->hibernationCount;
    ReleaseUsage(header);
    return used;
}

NTSTATUS ZarvoWinUpdateUsageCounts(DEVICE_OBJECT *device, int32_t paging, int32_t dump, int32_t hibernation)
{
    ZarvoWinDeviceHeader *header = ZarvoWinHeader(device);
    int32_t kind = header->kind;
    if (kind != ZARVO_WIN_KIND_NDFIDO && kind != ZARVO_WIN_KIND_LUNFIDO && kind != ZARVO_WIN_KIND_PORTFIDO &&
        kind != ZARVO_WIN_KIND_PSDBFDO)
        return STATUS_NOT_SUPPORTED;
    if (!paging && !dump && !hibernation)
        return STATUS_SUCCESS;
    AcquireUsage(header);
    header->pagingCount += paging;
    header->dumpCount += dump;
    header->hibernationCount += hibernation;
    IoInvalidateDeviceState(header->pdo);
    // A disk's usage holds its adapter too (the next device's event is taken
    // while this one is held).
    if (kind == ZARVO_WIN_KIND_NDFIDO || kind == ZARVO_WIN_KIND_LUNFIDO) {
        ZarvoWinPort *port = reinterpret_cast<ZarvoWinDiskFilterExtension *>(header)->port;
        if (port && port->device)
            ZarvoWinUpdateUsageCounts(port->device, paging, dump, hibernation);
    }
    ReleaseUsage(header);
    return STATUS_SUCCESS;
}

static NTSTATUS UsageNotification(DEVICE_OBJECT *device, IRP *request)
{
    IO_STACK_LOCATION *stack = IoGetCurrentIrpStackLocation(request);
    BOOLEAN inPath = stack->Parameters.UsageNotification.InPath;
    DEVICE_USAGE_NOTIFICATION_TYPE type = stack->Parameters.UsageNotification.Type;
    NTSTATUS status = ZarvoWinForwardIrpSync(ZarvoWinHeader(device)->target, request);
    if (NT_SUCCESS(status)) {
        int32_t delta = inPath ? 1 : -1;
        ZarvoWinUpdateUsageCounts(device, type == DeviceUsageTypePaging ? delta : 0,
                                  type == DeviceUsageTypeDumpFile ? delta : 0,
                                  type == DeviceUsageTypeHibernation ? delta : 0);
    }
    IoCompleteRequest(request, IO_NO_INCREMENT);
    return status;
}

// The minors every filter shares; *handled false leaves the request to the
// kind's handler.
static NTSTATUS SharedMinor(const char *handler, DEVICE_OBJECT *device, IRP *request, bool *handled)
{
    ZarvoWinDeviceHeader *header = ZarvoWinHeader(device);
    IO_STACK_LOCATION *stack = IoGetCurrentIrpStackLocation(request);
    *handled = true;
    switch (stack->MinorFunction) {
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_QUERY_STOP_DEVICE: {
        bool remove = stack->MinorFunction == IRP_MN_QUERY_REMOVE_DEVICE;
        NTSTATUS status;
        if (InUse(header)) {
            status = CompleteWith(request, STATUS_UNSUCCESSFUL);
        } else {
            ZarvoWinSetPNPState(device, remove ? ZARVO_WIN_PNP_REMOVE_PENDING : ZARVO_WIN_PNP_STOP_PENDING);
            request->IoStatus.Status = STATUS_SUCCESS;
            status = PassDown(device, request);
        }
        if (PlatformLog(PLATFORM_LOG_PNP_EVENTS))
            ZarvoLogMessage(ZX_LOG_DEBUG, "%s: Query-%s FiDO 0x%x :status-0x%x", handler,
                            remove ? "Remove" : "Stop", LOG_PTR(device), (unsigned)status);
        return status;
    }
    case IRP_MN_CANCEL_REMOVE_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE: {
        bool remove = stack->MinorFunction == IRP_MN_CANCEL_REMOVE_DEVICE;
        if (header->pnpState == ZARVO_WIN_PNP_STOP_PENDING ||
            header->pnpState == ZARVO_WIN_PNP_REMOVE_PENDING)
            ZarvoWinRestorePNPState(device);
        request->IoStatus.Status = STATUS_SUCCESS;
        if (PlatformLog(PLATFORM_LOG_PNP_EVENTS))
            ZarvoLogMessage(ZX_LOG_DEBUG, "%s: Cancel-%s FiDO 0x%x :status 0x%x", handler,
                            remove ? "Remove" : "Stop", LOG_PTR(device), 0u);
        return PassDown(device, request);
    }
    case IRP_MN_QUERY_PNP_DEVICE_STATE:
        if (InUse(header))
            request->IoStatus.Information |= PNP_DEVICE_NOT_DISABLEABLE;
        request->IoStatus.Status = STATUS_SUCCESS;
        return PassDown(device, request);
    case IRP_MN_SURPRISE_REMOVAL: {
        ZarvoWinReleaseRemoveLockAndWait(&header->removeLock);
        ZarvoWinSetPNPState(device, ZARVO_WIN_PNP_SURPRISE_REMOVED);
        if (header->kind == ZARVO_WIN_KIND_LUNFIDO)
            reinterpret_cast<ZarvoWinDiskFilterExtension *>(header)->gone = 1;
        request->IoStatus.Status = STATUS_SUCCESS;
        NTSTATUS status = PassDown(device, request);
        if (PlatformLog(PLATFORM_LOG_PNP_EVENTS))
            ZarvoLogMessage(ZX_LOG_DEBUG, "%s: Surprise-Remove FiDO 0x%x :status 0x%x", handler,
                            LOG_PTR(device), (unsigned)status);
        return status;
    }
    default:
        *handled = false;
        return STATUS_SUCCESS;
    }
}

// Frees a disk filter that is detached for good: its spare request, its
// place below the port and its device.
static void DeleteDiskFilter(DEVICE_OBJECT *device)
{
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
    ZarvoWinPort *port = ext->port;
    if (!port)
        return;
    ZarvoGetSema(&port->sema);
    if (!IsListEmpty(&ext->childLinks)) {
        RemoveEntryList(&ext->childLinks);
        InitializeListHead(&ext->childLinks);
        auto *portExt = static_cast<ZarvoWinPortExtension *>(port->device->DeviceExtension);
        if (portExt->header.kind == ZARVO_WIN_KIND_PORTFIDO)
            portExt->childCount--;
    }
    ZarvoPutSema(&port->sema);
    ext->port = nullptr;
    ZarvoWinPortDereference(port);
}

// ---- native-disk filter ------------------------------------------------------------------------

static NTSTATUS RemoveNDFiDO(DEVICE_OBJECT *device, IRP *request)
{
    auto *ext = static_cast<ZarvoWinDiskFilterExtension *>(device->DeviceExtension);
    if (ext->header.pnpState != ZARVO_WIN_PNP_SURPRISE_REMOVED)
        ZarvoWinReleaseRemoveLockAndWait(&ext->header.removeLock);
    ZarvoWinSetPNPState(device, ZARVO_WIN_PNP_REMOVED);
    LeavePort(ext);
    if (ext->spareIrp)
        IoFreeIrp(ext->spareIrp);
    ext->spareIrp = nullptr;
    DEVICE_OBJECT *lower = ext->header.target;
    request->IoStatus.Status = STATUS_SUCCESS;
    IoSkipCurrentIrpStackLocation(request);
    NTSTATUS status = IoCallDriver(lower, request);
    IoDetachDevice(lower);
    IoDeleteDevice(device);
    return status;
}

static NTSTATUS NDFiDOPnp(DEVICE_OBJECT *device, IRP *request)
{
    static const char handler[] = "ZarvoWinNDFiDOPnpHandler";
    UCHAR minor = IoGetCurrentIrpStackLocation(request)->MinorFunction;
    NTSTATUS status;
    switch (minor) {
    case IRP_MN_START_DEVICE:
        // The disk's identity is formed when its start binds it to the core;
        // until then a started filter passes everything through.
        status = ZarvoWinForwardIrpSync(ZarvoWinHeader(device)->target, request);
        if (NT_SUCCESS(status))
            ZarvoWinSetPNPState(device, ZARVO_WIN_PNP_STARTED);
        IoCompleteRequest(request, IO_NO_INCREMENT);
        if (PlatformLog(PLATFORM_LOG_PNP_EVENTS))
            ZarvoLogMessage(ZX_LOG_DEBUG, "%s: Start FiDO 0x%x :status 0x%x", handler, LOG_PTR(device),
                            (unsigned)status);
        return status;
    case IRP_MN_REMOVE_DEVICE:
        status = RemoveNDFiDO(device, request);
        if (PlatformLog(PLATFORM_LOG_PNP_EVENTS))
            ZarvoLogMessage(ZX_LOG_DEBUG, "%s: Remove FiDO 0x%x :status 0x%x", handler, LOG_PTR(device),
                            (unsigned)status);
        return status;
    case IRP_MN_STOP_DEVICE:
        ZarvoWinSetPNPState(device, ZARVO_WIN_PNP_STOPPED);
        request->IoStatus.Status = STATUS_SUCCESS;
        status = PassDown(device, request);
        if (PlatformLog(PLATFORM_LOG_PNP_EVENTS))
            ZarvoLogMessage(ZX_LOG_DEBUG, "%s: Stop FiDO 0x%x :status 0x%x", handler, LOG_PTR(device),
                            (unsigned)status);
        return status;
    case IRP_MN_DEVICE_USAGE_NOTIFICATION:
        return UsageNotification(device, request);
    default:
        bool handled;
        status = SharedMinor(handler, device, request, &handled);
        return handled ? status : PassDown(device, request);
    }
}

// ---- port filter ---------------------------------------------------------------------------------

// The storage adapter descriptor of the adapter (the filter's own request
// goes down its stack): an 8-byte header first for its size, then the whole.
#define QV_IOCTL_STORAGE_QUERY_PROPERTY 0x2D1400u
#define QV_STORAGE_ADAPTER_PROPERTY 1u
#define QV_PROPERTY_STANDARD_QUERY 0u

struct StoragePropertyQuery {
    uint32_t propertyId;
    uint32_t queryType;
    uint8_t additional[4];
};
struct StorageDescriptorHeader {
    uint32_t version;
    uint32_t size;
};

static void *QueryAdapterDescriptor(DEVICE_OBJECT *filter)
{
    StoragePropertyQuery query = {QV_STORAGE_ADAPTER_PROPERTY, QV_PROPERTY_STANDARD_QUERY, {0, 0, 0, 0}};
    StorageDescriptorHeader header = {0, 0};
    uint32_t information = 0;
    NTSTATUS status = ZarvoWinSendDeviceControlEx(QV_IOCTL_STORAGE_QUERY_PROPERTY, filter, &query,
                                                  sizeof query, &header, sizeof header, &information);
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
    NTSTATUS status = ZarvoWinForwardIrpSync(ext->header.target, request);
    if (NT_SUCCESS(status)) {
        if (!ext->port) {
            int32_t rootClass;
            int32_t number = NT_SUCCESS(ZarvoWinClassifyRootDevice(ext->header.pdo, &rootClass)) &&
                                     rootClass == ZARVO_WIN_ROOT_CLASS_MPIO
                                 ? ZARVO_WIN_PORT_MPIO
                                 : ZARVO_WIN_PORT_ADAPTER;
            ext->port = ZarvoWinPortReference(device, number);
            ext->portNumber = ext->port->portNumber;
        }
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
    filter->Flags |= pdo->Flags & ~(DO_DEVICE_HAS_NAME | DO_DEVICE_INITIALIZING | DO_SHUTDOWN_REGISTERED |
                                    DO_BUS_ENUMERATED_DEVICE);
    auto *ext = static_cast<ZarvoWinDiskFilterExtension *>(filter->DeviceExtension);
    RtlZeroMemory(ext, sizeof *ext);
    ext->spareIrp = IoAllocateIrp(filter->StackSize, FALSE);
    if (!ext->spareIrp) {
        IoDetachDevice(lower);
        IoDeleteDevice(filter);
        return STATUS_NO_SUCH_DEVICE;
    }
    ZarvoWinInitDeviceHeader(&ext->header, ZARVO_WIN_KIND_LUNFIDO, (int32_t)sizeof *ext, filter, pdo, pdo);
    ext->entryFlags = flags;
    ext->claimed = 1;
    filter->Flags &= ~DO_DEVICE_INITIALIZING;
    ZarvoWinUpdateStackSize(nullptr, (uint32_t)filter->StackSize);
    ZarvoWinSetPNPState(filter, ZARVO_WIN_PNP_ADDED);
    ext->port = ZarvoWinPortReference(portFilter, portExt->port ? portExt->port->portNumber : -1);
    InsertTailList(&portExt->children, &ext->childLinks);
    portExt->childCount++;
    return STATUS_SUCCESS;
}

static ZarvoWinDiskFilterExtension *ChildOf(LIST_ENTRY *links)
{
    return CONTAINING_RECORD(links, ZarvoWinDiskFilterExtension, childLinks);
}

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
            filter->claimed = 0;
            if (filter->kept) {
                // PnP removed it earlier and it stayed for the next start;
                // now that the LUN is not managed it goes.
                RemoveEntryList(&filter->childLinks);
                InitializeListHead(&filter->childLinks);
                portExt->childCount--;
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
    NTSTATUS status = ZarvoWinForwardIrpSync(ext->header.target, request);
    if (NT_SUCCESS(status) && ext->port) {
        auto *answer = reinterpret_cast<DEVICE_RELATIONS *>(request->IoStatus.Information);
        ZarvoGetSema(&ext->port->sema);
        if (ext->relations)
            ZarvoWinFree(ext->relations);
        ext->relations = nullptr;
        ULONG count = answer ? answer->Count : 0;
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

static NTSTATUS RemovePortFiDO(DEVICE_OBJECT *device, IRP *request)
{
    auto *ext = static_cast<ZarvoWinPortExtension *>(device->DeviceExtension);
    if (ext->header.pnpState != ZARVO_WIN_PNP_SURPRISE_REMOVED)
        ZarvoWinReleaseRemoveLockAndWait(&ext->header.removeLock);
    if (ext->port) {
        ZarvoWinPort *port = ext->port;
        ZarvoGetSema(&port->sema);
        while (!IsListEmpty(&ext->children)) {
            ZarvoWinDiskFilterExtension *child = ChildOf(RemoveHeadList(&ext->children));
            InitializeListHead(&child->childLinks);
            ext->childCount--;
            ZarvoWinPort *childPort = child->port;
            child->port = nullptr;
            ZarvoWinPortDereference(childPort);
            DeleteDiskFilter(child->header.device);
        }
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
    DEVICE_OBJECT *lower = ext->header.target;
    request->IoStatus.Status = STATUS_SUCCESS;
    IoSkipCurrentIrpStackLocation(request);
    NTSTATUS status = IoCallDriver(lower, request);
    IoDetachDevice(lower);
    IoDeleteDevice(device);
    return status;
}

static NTSTATUS PortFiDOPnp(DEVICE_OBJECT *device, IRP *request)
{
    static const char handler[] = "ZarvoWinPortFiDOPnpHandler";
    IO_STACK_LOCATION *stack = IoGetCurrentIrpStackLocation(request);
    NTSTATUS status;
    switch (stack->MinorFunction) {
    case IRP_MN_START_DEVICE:
        status = StartPortFiDO(device, request);
        if (PlatformLog(PLATFORM_LOG_PNP_EVENTS))
            ZarvoLogMessage(ZX_LOG_DEBUG, "%s: Start FiDO 0x%x :status 0x%x", handler, LOG_PTR(device),
                            (unsigned)status);
        return status;
    case IRP_MN_REMOVE_DEVICE:
        status = RemovePortFiDO(device, request);
        if (PlatformLog(PLATFORM_LOG_PNP_EVENTS))
            ZarvoLogMessage(ZX_LOG_DEBUG, "%s: Remove FiDO 0x%x :status 0x%x", handler, LOG_PTR(device),
                            (unsigned)status);
        return status;
    case IRP_MN_STOP_DEVICE:
        ZarvoWinSetPNPState(device, ZARVO_WIN_PNP_STOPPED);
        request->IoStatus.Status = STATUS_SUCCESS;
        status = PassDown(device, request);
        if (PlatformLog(PLATFORM_LOG_PNP_EVENTS))
            ZarvoLogMessage(ZX_LOG_DEBUG, "%s: Stop FiDO 0x%x :status 0x%x", handler, LOG_PTR(device),
                            (unsigned)status);
        return status;
    case IRP_MN_QUERY_DEVICE_RELATIONS:
        if (stack->Parameters.QueryDeviceRelations.Type == BusRelations)
            return PortBusRelations(device, request);
        return PassDown(device, request);
    default:
        bool handled;
        status = SharedMinor(handler, device, request, &handled);
        return handled ? status : PassDown(device, request);
    }
}

// ---- LUN filter -----------------------------------------------------------------------------------

static NTSTATUS RemoveScsiLunFiDO(DEVICE_OBJECT *device, IRP *request)
{
    auto *ext = static_cast<ZarvoWinDiskFilterExtension *>(device->DeviceExtension);
    if (ext->header.pnpState != ZARVO_WIN_PNP_SURPRISE_REMOVED)
        ZarvoWinReleaseRemoveLockAndWait(&ext->header.removeLock);
    ZarvoWinSetPNPState(device, ZARVO_WIN_PNP_REMOVED);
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
    NTSTATUS status = IoCallDriver(ext->header.target, request);
    if (!ext->gone && ext->claimed) {
        // Still reported and still managed: the filter stays on the PDO for
        // the next start of its stack.
        ext->kept = 1;
        ZarvoWinSetPNPState(device, ZARVO_WIN_PNP_ADDED);
        ZarvoWinResetRemoveLock(&ext->header.removeLock);
        ext->wmiRegistered = 0;
        return status;
    }
    LeavePort(ext);
    DeleteDiskFilter(device);
    return status;
}

static NTSTATUS LunQueryId(DEVICE_OBJECT *device, IRP *request)
{
    auto *ext = static_cast<ZarvoWinDiskFilterExtension *>(device->DeviceExtension);
    BUS_QUERY_ID_TYPE type = IoGetCurrentIrpStackLocation(request)->Parameters.QueryId.IdType;
    NTSTATUS status = ZarvoWinForwardIrpSync(ext->header.target, request);
    if (NT_SUCCESS(status) && ext->claimed &&
        (type == BusQueryHardwareIDs ||
         (type == BusQueryCompatibleIDs && zarvoWinParams.DriverNotSigned == 0))) {
        auto *ids = reinterpret_cast<WCHAR *>(request->IoStatus.Information);
        WCHAR *rewritten = ZarvoWinRewriteIds(ids, type);
        if (rewritten) {
            if (ids)
                ExFreePool(ids);
            request->IoStatus.Information = reinterpret_cast<ULONG_PTR>(rewritten);
            if (PlatformLog(PLATFORM_LOG_PNP_EVENTS))
                ZarvoLogMessage(ZX_LOG_DEBUG, "ZarvoWinScsiLunFiDOPnpHandler: Change Id for FiDO 0x%x",
                                LOG_PTR(device));
        }
    }
    IoCompleteRequest(request, IO_NO_INCREMENT);
    return status;
}

static NTSTATUS LunFiDOPnp(DEVICE_OBJECT *device, IRP *request)
{
    static const char handler[] = "ZarvoWinScsiLunFiDOPnpHandler";
    auto *ext = static_cast<ZarvoWinDiskFilterExtension *>(device->DeviceExtension);
    IO_STACK_LOCATION *stack = IoGetCurrentIrpStackLocation(request);
    NTSTATUS status;
    switch (stack->MinorFunction) {
    case IRP_MN_START_DEVICE:
        status = ZarvoWinForwardIrpSync(ext->header.target, request);
        if (NT_SUCCESS(status))
            ZarvoWinSetPNPState(device, ZARVO_WIN_PNP_STARTED);
        IoCompleteRequest(request, IO_NO_INCREMENT);
        if (PlatformLog(PLATFORM_LOG_PNP_EVENTS))
            ZarvoLogMessage(ZX_LOG_DEBUG, "%s: Start FiDO 0x%x :status 0x%x", handler, LOG_PTR(device),
                            (unsigned)status);
        return status;
    case IRP_MN_REMOVE_DEVICE:
        status = RemoveScsiLunFiDO(device, request);
        if (PlatformLog(PLATFORM_LOG_PNP_EVENTS))
            ZarvoLogMessage(ZX_LOG_DEBUG, "%s: Remove FiDO 0x%x :status 0x%x", handler, LOG_PTR(device),
                            (unsigned)status);
        return status;
    case IRP_MN_STOP_DEVICE:
        ZarvoWinSetPNPState(device, ZARVO_WIN_PNP_STOPPED);
        request->IoStatus.Status = STATUS_SUCCESS;
        status = PassDown(device, request);
        if (PlatformLog(PLATFORM_LOG_PNP_EVENTS))
            ZarvoLogMessage(ZX_LOG_DEBUG, "%s: Stop FiDO 0x%x :status 0x%x", handler, LOG_PTR(device),
                            (unsigned)status);
        return status;
    case IRP_MN_QUERY_CAPABILITIES: {
        auto *caps = stack->Parameters.DeviceCapabilities.Capabilities;
        if (caps) {
            caps->SurpriseRemovalOK = 1;
            if (zarvoWinParams.MPIOPdoPnpIdUniqueness && ext->port &&
                ext->port->portNumber == ZARVO_WIN_PORT_MPIO)
                caps->UniqueID = 1;
        }
        return PassDown(device, request);
    }
    case IRP_MN_QUERY_ID:
        return LunQueryId(device, request);
    case IRP_MN_DEVICE_USAGE_NOTIFICATION:
        return UsageNotification(device, request);
    default:
        bool handled;
        status = SharedMinor(handler, device, request, &handled);
        return handled ? status : PassDown(device, request);
    }
}

// ---- pseudo bus ---------------------------------------------------------------------------------

static NTSTATUS PsDBFDOPnp(DEVICE_OBJECT *device, IRP *request)
{
    auto *ext = static_cast<ZarvoWinBusExtension *>(device->DeviceExtension);
    IO_STACK_LOCATION *stack = IoGetCurrentIrpStackLocation(request);
    NTSTATUS status;
    switch (stack->MinorFunction) {
    case IRP_MN_START_DEVICE:
        status = ZarvoWinForwardIrpSync(ext->header.target, request);
        if (NT_SUCCESS(status))
            ZarvoWinSetPNPState(device, ZARVO_WIN_PNP_STARTED);
        IoCompleteRequest(request, IO_NO_INCREMENT);
        return status;
    case IRP_MN_QUERY_DEVICE_RELATIONS:
        if (stack->Parameters.QueryDeviceRelations.Type == BusRelations &&
            request->IoStatus.Information == 0) {
            // The bus reports the pseudo disks of its reported list; it
            // holds none until devices are exported to it.
            auto *relations = static_cast<DEVICE_RELATIONS *>(
                ExAllocatePoolWithTag(PagedPool, sizeof(DEVICE_RELATIONS), ZARVO_WIN_TAG));
            if (!relations)
                return CompleteWith(request, STATUS_INSUFFICIENT_RESOURCES);
            relations->Count = 0;
            request->IoStatus.Information = reinterpret_cast<ULONG_PTR>(relations);
            request->IoStatus.Status = STATUS_SUCCESS;
        }
        return PassDown(device, request);
    case IRP_MN_QUERY_PNP_DEVICE_STATE:
        if (zarvoWinDisableRefused || InUse(&ext->header))
            request->IoStatus.Information |= PNP_DEVICE_NOT_DISABLEABLE;
        request->IoStatus.Status = STATUS_SUCCESS;
        return PassDown(device, request);
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_SURPRISE_REMOVAL: {
        bool handled;
        return SharedMinor("ZarvoWinPsDBFDOPnpHandler", device, request, &handled);
    }
    case IRP_MN_STOP_DEVICE:
        ZarvoWinSetPNPState(device, ZARVO_WIN_PNP_STOPPED);
        request->IoStatus.Status = STATUS_SUCCESS;
        return PassDown(device, request);
    case IRP_MN_REMOVE_DEVICE: {
        if (ext->header.pnpState != ZARVO_WIN_PNP_SURPRISE_REMOVED)
            ZarvoWinReleaseRemoveLockAndWait(&ext->header.removeLock);
        ZarvoWinSetPNPState(device, ZARVO_WIN_PNP_REMOVED);
        ZarvoWinDriverExtension *driverExt = ZarvoWinGetDriverExtension();
        if (driverExt && driverExt->pseudoBusFdo == device) {
            driverExt->pseudoBusFdo = nullptr;
            driverExt->busWord = 0;
            zarvoWinPseudoBusPdo = nullptr;
        }
        DEVICE_OBJECT *lower = ext->header.target;
        request->IoStatus.Status = STATUS_SUCCESS;
        IoSkipCurrentIrpStackLocation(request);
        status = IoCallDriver(lower, request);
        IoDetachDevice(lower);
        IoDeleteDevice(device);
        return status;
    }
    default:
        return PassDown(device, request);
    }
}

// ---- dispatcher ---------------------------------------------------------------------------------

NTSTATUS ZarvoWinPnp(DEVICE_OBJECT *device, IRP *request)
{
    ZarvoWinDeviceHeader *header = ZarvoWinHeader(device);
    IO_STACK_LOCATION *stack = IoGetCurrentIrpStackLocation(request);
    int32_t kind = header->kind;
    if (kind == ZARVO_WIN_KIND_IOCTLPDO || kind == ZARVO_WIN_KIND_PSDPDO) {
        // The control device is no PnP device; pseudo disks are answered by
        // the pseudo bus's children handling.
        NTSTATUS status = request->IoStatus.Status;
        IoCompleteRequest(request, IO_NO_INCREMENT);
        return status;
    }
    if (kind != ZARVO_WIN_KIND_NDFIDO && kind != ZARVO_WIN_KIND_PORTFIDO && kind != ZARVO_WIN_KIND_LUNFIDO &&
        kind != ZARVO_WIN_KIND_PSDBFDO)
        return CompleteWith(request, STATUS_INVALID_DEVICE_REQUEST);

    if (PlatformLog(PLATFORM_LOG_ENTRYPOINTS | PLATFORM_LOG_PNP_EVENTS) &&
        (kind == ZARVO_WIN_KIND_NDFIDO || kind == ZARVO_WIN_KIND_PORTFIDO))
        ZarvoLogMessage(ZX_LOG_DEBUG, "%s(): %s: 0x%x; Pnp minor: %s(%x)",
                        kind == ZARVO_WIN_KIND_NDFIDO ? "ZarvoWinNDFiDOPnpHandler"
                                                      : "ZarvoWinPortFiDOPnpHandler",
                        ZarvoWinKindName(kind), LOG_PTR(device), ZarvoWinPnpMinorName(stack->MinorFunction),
                        stack->MinorFunction);

    NTSTATUS lock = ZarvoWinAcquireRemoveLock(&header->removeLock);
    bool remove = stack->MinorFunction == IRP_MN_REMOVE_DEVICE;
    if (!NT_SUCCESS(lock) && !(remove && header->pnpState == ZARVO_WIN_PNP_SURPRISE_REMOVED))
        return CompleteWith(request, lock);
    // REMOVE and SURPRISE_REMOVAL give the lock up themselves (they wait for
    // every holder); a REMOVE that found the lock removed holds nothing.
    bool releases = !remove && stack->MinorFunction != IRP_MN_SURPRISE_REMOVAL;
    NTSTATUS status;
    switch (kind) {
    case ZARVO_WIN_KIND_NDFIDO:
        status = NDFiDOPnp(device, request);
        break;
    case ZARVO_WIN_KIND_PORTFIDO:
        status = PortFiDOPnp(device, request);
        break;
    case ZARVO_WIN_KIND_LUNFIDO:
        status = LunFiDOPnp(device, request);
        break;
    default:
        status = PsDBFDOPnp(device, request);
        break;
    }
    if (releases)
        ZarvoWinReleaseRemoveLock(&header->removeLock);
    return status;
}
