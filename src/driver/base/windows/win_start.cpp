// Start of the native-disk and LUN filters.
#include "win_start.h"

#include <cstring>

#include "claim.h"
#include "device_kinds.h"
#include "devid.h"
#include "size_update.h"
#include "supported_list.h"
#include "suspend.h"
#include "win_driver.h"
#include "win_identity.h"
#include "win_irp.h"
#include "win_pnp.h"
#include "win_scsi_build.h"
#include "win_zarvodev.h"
#include "zarvo_dev.h"
#include "zarvo_log.h"

#define LOG_PTR(p) ((unsigned)(uintptr_t)(p))

// Storage device property query: the descriptor's bus type word, and the
// bus type of iSCSI.
#define QV_IOCTL_STORAGE_QUERY_PROPERTY 0x2D1400u
#define QV_STORAGE_DEVICE_PROPERTY 0u
#define QV_PROPERTY_STANDARD_QUERY 0u
#define QV_DEVICE_DESCRIPTOR_BYTES 40u
#define QV_DEVICE_DESCRIPTOR_BUS_TYPE 28u
#define QV_BUS_TYPE_ISCSI 9u

// The identity word after the owner name.
#define ZARVO_WIN_IDENTITY_VERSION 1u

static ZarvoWinDiskFilterExtension *FilterOf(DEVICE_OBJECT *filter)
{
    return static_cast<ZarvoWinDiskFilterExtension *>(filter->DeviceExtension);
}

// ---- small services ------------------------------------------------------------------------

NTSTATUS ZarvoWinGetScsiAddress(DEVICE_OBJECT *device, SCSI_ADDRESS *address)
{
    RtlZeroMemory(address, sizeof *address);
    NTSTATUS status =
        ZarvoWinSendDeviceControl(IOCTL_SCSI_GET_ADDRESS, device, nullptr, 0, address, sizeof *address);
    if (!NT_SUCCESS(status))
        ZarvoLogMessage(ZX_LOG_ERROR, "WinGetScsiAddress returning status 0x%x", (unsigned)status);
    return status;
}

NTSTATUS ZarvoWinQueryId(DEVICE_OBJECT *device, BUS_QUERY_ID_TYPE type, WCHAR **ids)
{
    // The claim rules send the same request to a PDO; one builder serves both.
    return ZarvoWinQueryIds(device, type, ids);
}

uint32_t ZarvoWinAddressNumber(const SCSI_ADDRESS *address)
{
    uint32_t port = (uint32_t)address->PortNumber | ((uint32_t)address->PathId << 8);
    return 0x80000000u | (port << 16) | ((uint32_t)address->TargetId << 8) | address->Lun;
}

static uint32_t SectorShift(uint32_t blockSize)
{
    uint32_t shift = 0;
    while (shift < 31 && (1u << (shift + 1)) <= blockSize)
        shift++;
    return shift;
}

// A zeroed identity, allocated until it succeeds.
static OxsDevIdUnion *NewIdentity(void)
{
    auto *id = static_cast<OxsDevIdUnion *>(ZarvoWinAllocateWait(sizeof(OxsDevIdUnion), 0));
    RtlZeroMemory(id, sizeof *id);
    return id;
}

static void SetOwner(OxsDevIdUnion *id)
{
    memset(id->owner, 0, sizeof id->owner);
    memcpy(id->owner, "oxav", 4);
    id->version = ZARVO_WIN_IDENTITY_VERSION;
}

// The union as the device below answers it to the identity request, else as
// its INQUIRY data give it.
static NTSTATUS DeviceUnion(DEVICE_OBJECT *lowerDevice, OxsDevIdUnion *id)
{
    NTSTATUS status =
        ZarvoWinSendDeviceControl(ZARVO_WIN_IOCTL_GET_IDENTITY, lowerDevice, nullptr, 0, &id->kind,
                                  (uint32_t)(sizeof *id - offsetof(OxsDevIdUnion, kind)));
    if (NT_SUCCESS(status))
        return status;
    RtlZeroMemory(id, sizeof *id);
    return ZarvoWinGetDeviceIdentity(lowerDevice, id);
}

static bool HasColumn(OxsDeviceIdState *state)
{
    ZarvoPlatformLock(&state->lock);
    bool has = state->top != nullptr;
    ZarvoPlatformUnlock(&state->lock);
    return has;
}

static void StoreBlockSize(OxsDeviceIdState *state, uint32_t blockSize)
{
    ZarvoPlatformLock(&state->lock);
    state->blockSize = blockSize;
    state->blockShift = SectorShift(blockSize);
    ZarvoPlatformUnlock(&state->lock);
}

// Whether the record is bound to a device other than the filter.
static bool BoundElsewhere(ZarvoWinZarvoDev *record, DEVICE_OBJECT *filter)
{
    ZarvoPlatformLock(&record->lock);
    bool other = record->deviceObject != nullptr && record->deviceObject != filter;
    ZarvoPlatformUnlock(&record->lock);
    return other;
}

// Resumes the I/O a STOP held at top of the filter's user device.
static void ResumeAfterStop(ZarvoWinDiskFilterExtension *ext)
{
    ZarvoWinZarvoDev *record = ext->winDev;
    ZarvoPlatformLock(&record->lock);
    ZarvoDevState *ds = record->devState;
    ZarvoPlatformUnlock(&record->lock);
    if (!ds)
        return;
    // Only a STOP that found the record held suspended its I/O.
    ZarvoPlatformLock(&ds->lock);
    bool suspended = ds->suspendNesting > 0;
    ZarvoPlatformUnlock(&ds->lock);
    if (suspended)
        OxsResumeIoAtTop(ds);
}

// Makes the record the filter's: its kind and address, one hold of its
// device state, the binding. The record's semaphore is held.
static void TakeRecord(ZarvoWinZarvoDev *record, DEVICE_OBJECT *filter, int32_t kind, uint32_t address)
{
    ZarvoPlatformLock(&record->lock);
    record->kind = kind;
    record->address = address;
    ZarvoPlatformUnlock(&record->lock);
    ZarvoWinHoldDevState(record);
    ZarvoWinBindZarvoDev(record, filter);
}

// A new path of a configured identity: the column's size is brought up to
// date with it and whoever holds the column's top is told. The state's
// semaphore is held (and stays held: the size update is sent without it).
static void UpdatePathSize(OxsDeviceIdState *state)
{
    ZarvoPlatformLock(&state->lock);
    ZarvoDev *top = state->top;
    ZarvoPlatformUnlock(&state->lock);
    if (!top)
        return;
    ZxUpdateSizeX(top, 0);
    ZxUpdateSizeUpGuts(top);
}

// Ties the disk into the core: opens the device-id state of the identity,
// makes the identity's record the filter's (unless another disk has it),
// maps the state to the record's user device (top and bottom for a native
// disk, bottom for a LUN path) and configures it; a LUN path of an identity
// another path configured brings the column's size up to date instead. A
// state that cannot be mapped or configured leaves the disk unmanaged. A
// non-zero block size is stored in a configured state.
static void ManageDisk(DEVICE_OBJECT *filter, const OxsDevIdUnion *id, int32_t recordKind, uint32_t blockSize)
{
    OxsDeviceIdState *state = OxsDeviceIdOpen(id);
    if (!state)
        return;
    const bool native = recordKind == ZARVO_WIN_RECORD_NATIVE;
    ZarvoGetSema(&state->sema);
    const bool configured = HasColumn(state);
    ZarvoWinZarvoDev *record =
        ZarvoWinZarvoDevOpenByIdEx(id, native ? ZARVO_WIN_ID_TYPE_ANY : ZARVO_WIN_ID_TYPE_BOTTOM);
    if (record) {
        ZarvoGetSema(&record->sema);
        if (BoundElsewhere(record, filter)) {
            ZarvoPutSema(&record->sema);
        } else {
            TakeRecord(record, filter, recordKind, ZarvoWinAddressNumber(&FilterOf(filter)->address));
            ZarvoPutSema(&record->sema);
            ZarvoDevState *ds = ZarvoDevStateOpen(record);
            ZarvoGetSema(&ds->sema);
            // A state mapped elsewhere already is not configured from here:
            // its column would send to another disk.
            bool ready = (native ? OxsMapDeviceIdState(state, ds) : OxsMapAtBottom(state, ds)) == 0;
            if (ZarvoPlatformLogOn(PLATFORM_LOG_CONFIG_DEV))
                ZarvoLogMessage(ZX_LOG_DEBUG,
                                native ? "ZarvoWinStartNDFiDO: configure the native device -0x%x."
                                       : "ZarvoWinStartScsiLunFiDO: configure the native device -0x%x.",
                                (unsigned)record->address);
            if (ready && !native && configured) {
                UpdatePathSize(state);
            } else if (ready && OxsConfigDeviceIdGuts(state) != 0) {
                if (native)
                    OxsUnmapDeviceIdState(state, ds);
                else
                    OxsUnmapAtBottom(state, ds);
                ready = false;
            }
            if (ready && blockSize)
                StoreBlockSize(state, blockSize);
            ZarvoPutSema(&ds->sema);
            ZarvoDevStateClose(ds);
        }
        ZarvoWinZarvoDevClose(record);
    }
    ZarvoPutSema(&state->sema);
    OxsDeviceIdClose(state);
}

// The end of a successful start: the disk managed by its identity (given
// back here), the filter started and the request completed.
static NTSTATUS FinishStart(DEVICE_OBJECT *filter, IRP *request, OxsDevIdUnion *id, int32_t recordKind,
                            uint32_t blockSize)
{
    ManageDisk(filter, id, recordKind, blockSize);
    ZarvoWinSetPNPState(filter, ZARVO_WIN_PNP_STARTED);
    ZarvoWinFree(id);
    return ZarvoWinPnpComplete(request, STATUS_SUCCESS);
}

// ---- native-disk filter ------------------------------------------------------------------------

// The port record of the adapter whose saved bus relations hold the PDO,
// with one reference more, or null when no adapter reported it.
static DEVICE_OBJECT *FindAdapter(DEVICE_OBJECT *pdo)
{
    DEVICE_OBJECT *adapter = nullptr;
    for (ZarvoWinPort *port = ZarvoWinNextPort(nullptr); port;) {
        if (!adapter && port->portNumber != ZARVO_WIN_PORT_PSEUDO_BUS && port->device &&
            ZarvoWinKind(port->device) == ZARVO_WIN_KIND_PORTFIDO) {
            auto *portExt = static_cast<ZarvoWinPortExtension *>(port->device->DeviceExtension);
            ZarvoGetSema(&port->sema);
            DEVICE_RELATIONS *relations = portExt->relations;
            for (ULONG i = 0; relations && i < relations->Count && !adapter; i++) {
                if (relations->Objects[i] == pdo)
                    adapter = port->device;
            }
            ZarvoPutSema(&port->sema);
        }
        ZarvoWinPort *next = ZarvoWinNextPort(port);
        ZarvoWinPortDereference(port);
        port = next;
    }
    return adapter;
}

// Joins the adapter's child list under its port record (once).
static void JoinAdapter(ZarvoWinDiskFilterExtension *ext)
{
    if (ext->port)
        return;
    DEVICE_OBJECT *adapter = FindAdapter(ext->header.pdo);
    // A disk no adapter reported still gets its identity; it only has no
    // adapter to share its usage with.
    if (!adapter)
        return;
    ZarvoWinPort *port = ZarvoWinPortReference(adapter, ext->address.PortNumber);
    auto *portExt = static_cast<ZarvoWinPortExtension *>(adapter->DeviceExtension);
    ZarvoGetSema(&port->sema);
    if (IsListEmpty(&ext->childLinks)) {
        InsertTailList(&portExt->children, &ext->childLinks);
        portExt->childCount++;
    }
    ZarvoPutSema(&port->sema);
    ext->port = port;
}

NTSTATUS ZarvoWinStartFilterDevice(DEVICE_OBJECT *filter, IRP *request)
{
    ZarvoWinDiskFilterExtension *ext = FilterOf(filter);
    DEVICE_OBJECT *lowerDevice = ext->header.target;
    NTSTATUS status = ZarvoWinForwardIrpSync(lowerDevice, request);
    if (!NT_SUCCESS(status)) {
        ZarvoLogMessage(ZX_LOG_ERROR, "ZarvoStartFilterDevice(): DevObj(0x%x) Lower DO failed start.",
                        LOG_PTR(filter));
        return ZarvoWinPnpComplete(request, status);
    }
    if (ext->header.pnpState == ZARVO_WIN_PNP_STOPPED && ext->winDev) {
        ResumeAfterStop(ext);
        ZarvoWinSetPNPState(filter, ZARVO_WIN_PNP_STARTED);
        return ZarvoWinPnpComplete(request, STATUS_SUCCESS);
    }
    status = ZarvoWinGetScsiAddress(ext->header.pdo, &ext->address);
    if (!NT_SUCCESS(status)) {
        ZarvoLogMessage(ZX_LOG_ERROR, "ZarvoStartFilterDevice(): DevObj(0x%x) GetScsiAddress fails",
                        LOG_PTR(filter));
        return ZarvoWinPnpComplete(request, status);
    }
    JoinAdapter(ext);

    const uint32_t identityKind = ext->entryFlags & ZARVO_WIN_SUPPORTED_IDENTITY_MASK;
    OxsDevIdUnion *id = NewIdentity();
    uint32_t blockSize = 0;
    if (identityKind == 0) {
        ZarvoWinAddressIdentity(&ext->address, 0, id);
        SetOwner(id);
    } else if (identityKind == 1) {
        status = DeviceUnion(lowerDevice, id);
        if (!NT_SUCCESS(status)) {
            ZarvoWinFree(id);
            return ZarvoWinPnpComplete(request, status);
        }
        SetOwner(id);
        if (ZarvoReadCap(lowerDevice, &blockSize) < 0 || blockSize == 0) {
            if (ZarvoPlatformLogOn(PLATFORM_LOG_CONFIG_DEV))
                ZarvoLogMessage(ZX_LOG_ERROR, "ZarvoWinStartFilterDevice(): DevObj(0x%x) Read Cap fails",
                                LOG_PTR(filter));
            ZarvoWinFree(id);
            return ZarvoWinPnpComplete(request, STATUS_IO_DEVICE_ERROR);
        }
    }

    // An identity without an owner (kinds 2 and 3) has no device-id state:
    // the disk is started but not managed.
    return FinishStart(filter, request, id, ZARVO_WIN_RECORD_NATIVE, identityKind == 1 ? blockSize : 0);
}

// ---- LUN filter ------------------------------------------------------------------------------

// Whether the path may register with WMI: it is an MPIO disk (its first
// hardware id begins "MPIO") and, when only iSCSI paths may, on an iSCSI bus.
static NTSTATUS DecideWmi(DEVICE_OBJECT *filter, int32_t *capable)
{
    *capable = 0;
    WCHAR *ids = nullptr;
    NTSTATUS status = ZarvoWinQueryId(filter, BusQueryHardwareIDs, &ids);
    if (NT_SUCCESS(status) && (!ids || ids[0] == 0))
        status = STATUS_UNSUCCESSFUL;
    if (!NT_SUCCESS(status)) {
        if (ids)
            ExFreePool(ids);
        ZarvoLogMessage(ZX_LOG_ERROR, "ZarvoStartScsiLunFiDO: DevObj(0x%x) IsMpioPseudoDevice fails",
                        LOG_PTR(filter));
        return status;
    }
    static const char mpio[] = "MPIO";
    int32_t mpioDisk = 1;
    for (int i = 0; i < 4 && mpioDisk; i++)
        mpioDisk = ids[i] != 0 && RtlUpcaseUnicodeChar(ids[i]) == (WCHAR)mpio[i];
    ExFreePool(ids);

    uint32_t query[3] = {QV_STORAGE_DEVICE_PROPERTY, QV_PROPERTY_STANDARD_QUERY, 0};
    uint8_t descriptor[QV_DEVICE_DESCRIPTOR_BYTES] = {};
    status = ZarvoWinSendDeviceControl(QV_IOCTL_STORAGE_QUERY_PROPERTY, filter, query, sizeof query,
                                       descriptor, sizeof descriptor);
    if (!NT_SUCCESS(status)) {
        ZarvoLogMessage(ZX_LOG_ERROR, "ZarvoStartScsiLunFiDO: DevObj(0x%x) GetBusType fails",
                        LOG_PTR(filter));
        return status;
    }
    uint32_t busType;
    memcpy(&busType, descriptor + QV_DEVICE_DESCRIPTOR_BUS_TYPE, sizeof busType);
    *capable = mpioDisk && (zarvoWinParams.MPIOWmiSupportForISCSIOnly == 0 || busType == QV_BUS_TYPE_ISCSI);
    return STATUS_SUCCESS;
}

// The block size of a path: READ CAPACITY through the LUN, else the block
// size request answered by the stack above the filter. 0 when neither gives
// one.
static uint32_t LunBlockSize(DEVICE_OBJECT *filter, DEVICE_OBJECT *lowerDevice)
{
    uint32_t blockSize = 0;
    if (ZarvoReadCap(lowerDevice, &blockSize) >= 0 && blockSize != 0)
        return blockSize;
    blockSize = 0;
    DEVICE_OBJECT *top = IoGetAttachedDeviceReference(filter);
    NTSTATUS status = ZarvoWinSendDeviceControl(ZARVO_WIN_IOCTL_GET_BLOCK_SIZE, top, nullptr, 0, &blockSize,
                                                sizeof blockSize);
    ObDereferenceObject(top);
    return NT_SUCCESS(status) ? blockSize : 0;
}

NTSTATUS ZarvoWinStartScsiLunFiDO(DEVICE_OBJECT *filter, IRP *request)
{
    ZarvoWinDiskFilterExtension *ext = FilterOf(filter);
    DEVICE_OBJECT *lowerDevice = ext->header.target;
    NTSTATUS status = ZarvoWinForwardIrpSync(lowerDevice, request);
    if (!NT_SUCCESS(status)) {
        ZarvoLogMessage(ZX_LOG_ERROR, "ZarvoWinStartScsiLunFiDO: DevObj(0x%x) Lower DO failed start.",
                        LOG_PTR(filter));
        return ZarvoWinPnpComplete(request, status);
    }
    if (!ext->claimed) {
        ZarvoLogMessage(ZX_LOG_INFO, "ZarvoWinStartScsiLunFiDO: DevObj(0x%x) isn't hidden anymore",
                        LOG_PTR(filter));
        return ZarvoWinPnpComplete(request, STATUS_NOT_SUPPORTED);
    }
    if (ext->header.pnpState == ZARVO_WIN_PNP_STOPPED && ext->winDev) {
        ResumeAfterStop(ext);
        ZarvoWinSetPNPState(filter, ZARVO_WIN_PNP_STARTED);
        return ZarvoWinPnpComplete(request, STATUS_SUCCESS);
    }
    ext->kept = 0;
    status = ZarvoWinGetScsiAddress(ext->header.pdo, &ext->address);
    if (!NT_SUCCESS(status)) {
        ZarvoLogMessage(ZX_LOG_ERROR, "ZarvoStartScsiLunFiDO: DevObj(0x%x) GetScsiAddress fails",
                        LOG_PTR(filter));
        return ZarvoWinPnpComplete(request, status);
    }
    if (zarvoWinParams.MPIOWmiSupport) {
        int32_t capable = 0;
        status = DecideWmi(filter, &capable);
        if (!NT_SUCCESS(status))
            return ZarvoWinPnpComplete(request, status);
        ext->wmiCapable = capable;
    }
    if (ext->port && ext->port->device)
        ZarvoWinPortDereference(ZarvoWinPortReference(ext->port->device, ext->address.PortNumber));

    const uint32_t identityKind = ext->entryFlags & ZARVO_WIN_SUPPORTED_IDENTITY_MASK;
    OxsDevIdUnion *id = NewIdentity();
    uint32_t blockSize = 0;
    if (identityKind == 0 || identityKind == 1) {
        if (identityKind == 0 || !NT_SUCCESS(DeviceUnion(lowerDevice, id)))
            ZarvoWinAddressIdentity(&ext->address, 1, id);
        SetOwner(id);
    }
    if (identityKind == 1) {
        blockSize = LunBlockSize(filter, lowerDevice);
        if (blockSize == 0) {
            if (ZarvoPlatformLogOn(PLATFORM_LOG_CONFIG_DEV))
                ZarvoLogMessage(ZX_LOG_ERROR, "ZarvoWinStartScsiLunFiDO(): DevObj(0x%x) Read Cap fails",
                                LOG_PTR(filter));
            ZarvoWinFree(id);
            return ZarvoWinPnpComplete(request, STATUS_IO_DEVICE_ERROR);
        }
    }

    return FinishStart(filter, request, id, ZARVO_WIN_RECORD_LUN, identityKind == 1 ? blockSize : 0);
}
