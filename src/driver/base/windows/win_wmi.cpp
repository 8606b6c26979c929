// WMI requests: the pseudo disks' provider through the system WMI library,
// and the LUN filters, which leave the pseudo disks' blocks to them.
#include "win_wmi.h"

#include <cstring>

#include "device_kinds.h"
#include "win_dispatch.h"
#include "win_driver.h"
#include "win_irp.h"
#include "win_major.h"
#include "zarvo_log.h"

// Handles WMI system-control requests for two kinds of device. The dispatch entry takes the
// device's remove lock, picks a handler by device kind and drops the lock once the handler
// returns. A pseudo disk hands the request to the system WMI library, which calls back into the
// two functions at the end for registration data and data blocks. A LUN filter refuses queries for
// the GUIDs in this table and sends the rest down its stack. Both paths share the table, and the
// library context must be filled before a pseudo disk counts as registered.
const GUID zarvoWinPsdWmiGuids[ZARVO_WIN_PSD_WMI_GUIDS] = {
    {0x85134D46, 0xD17C, 0x4992, {0x83, 0xF9, 0x07, 0x0D, 0xD4, 0xC4, 0x8E, 0x0B}},
    {0x20A4663B, 0xBF54, 0x4738, {0xB4, 0x03, 0x0C, 0xFC, 0x71, 0xEC, 0xFC, 0x90}},
    {0xFFCF3F4E, 0xBAB6, 0x455C, {0xBA, 0x99, 0xD6, 0x0C, 0xFB, 0xC5, 0x88, 0x7D}},
    {0x7B47CBE2, 0x63D0, 0x4E6B, {0xB9, 0x87, 0x4B, 0xFC, 0xBD, 0x6C, 0x36, 0x8E}},
    {0xD14FED0E, 0xBDFB, 0x4615, {0x85, 0x78, 0x35, 0x0C, 0x4C, 0x2B, 0x06, 0xD7}},
    {0xFC777B74, 0x7BCC, 0x47AE, {0xAA, 0x63, 0x59, 0x65, 0x6B, 0xA5, 0x93, 0xFE}},
    {0xC944053C, 0xC90F, 0x4012, {0xB7, 0x75, 0x1F, 0x1A, 0x26, 0x1D, 0x4B, 0xE4}},
};

// Static storage, because the library context keeps a pointer to this list instead of a copy.
static WMIGUIDREGINFO psdGuidList[ZARVO_WIN_PSD_WMI_GUIDS];
WMILIB_CONTEXT zarvoWinWmiLibContext;

void ZarvoWinInitWmiLibContext(void)
{
    // The GUID count doubles as the filled mark: it is zero at load and assigned last, so later
    // calls return here.
    if (zarvoWinWmiLibContext.GuidCount)
        return;
    for (int i = 0; i < ZARVO_WIN_PSD_WMI_GUIDS; i++)
        psdGuidList[i] = WMIGUIDREGINFO{&zarvoWinPsdWmiGuids[i], 1, 0};
    zarvoWinWmiLibContext.GuidList = psdGuidList;
    zarvoWinWmiLibContext.QueryWmiRegInfo = ZarvoWinWmiQueryRegInfo;
    zarvoWinWmiLibContext.QueryWmiDataBlock = ZarvoWinWmiQueryDataBlock;
    zarvoWinWmiLibContext.GuidCount = ZARVO_WIN_PSD_WMI_GUIDS;
}

static NTSTATUS PseudoDiskSystemControl(DEVICE_OBJECT *device, IRP *irp)
{
    auto *extension = static_cast<ZarvoWinPsdExtension *>(device->DeviceExtension);
    NTSTATUS status;
    // Without a registration the library is not consulted, and the request is completed here.
    if (!extension->wmiRegistered) {
        status = ZarvoWinCompleteRequest(irp, STATUS_NOT_SUPPORTED, 0);
    } else {
        SYSCTL_IRP_DISPOSITION disposition = IrpNotWmi;
        status = WmiSystemControl(&zarvoWinWmiLibContext, device, irp, &disposition);
        // The disposition tells who still owes the IRP its completion; completing it twice would
        // bring the system down.
        switch (disposition) {
        case IrpProcessed:
            break;
        case IrpNotCompleted:
            // The status is read before completion, since the IRP may be freed as soon as it is
            // completed.
            status = irp->IoStatus.Status;
            IoCompleteRequest(irp, IO_NO_INCREMENT);
            break;
        default: // not WMI, or for another provider: a pseudo disk has nothing below
            status = ZarvoWinCompleteRequest(irp, STATUS_NOT_SUPPORTED, 0);
            break;
        }
    }
    if (ZarvoPlatformLogOn(PLATFORM_LOG_WMI))
        ZarvoLogMessage(ZX_LOG_DEBUG, "ZarvoWinPsDPDOSystemControl: Wmi request on device(0x%x) status(%x)",
                        (unsigned)(uintptr_t)device, (unsigned)status);
    return status;
}

// Whether the request queries one of the pseudo disks' blocks.
static int QueriesPseudoDiskBlock(IO_STACK_LOCATION *location)
{
    // Other minor codes, such as set or method requests, count as no match and so go down the
    // stack.
    if (location->MinorFunction != IRP_MN_QUERY_ALL_DATA &&
        location->MinorFunction != IRP_MN_QUERY_SINGLE_INSTANCE)
        return 0;
    auto *wnode = static_cast<WNODE_HEADER *>(location->Parameters.WMI.Buffer);
    // The GUID lies inside the header, so a missing buffer or one shorter than the header is never
    // read and counts as no match.
    if (!wnode || location->Parameters.WMI.BufferSize < sizeof(WNODE_HEADER))
        return 0;
    for (const GUID &guid : zarvoWinPsdWmiGuids) {
        if (memcmp(&wnode->Guid, &guid, sizeof guid) == 0)
            return 1;
    }
    return 0;
}

static NTSTATUS LunFilterSystemControl(DEVICE_OBJECT *device, IRP *irp)
{
    auto *extension = static_cast<ZarvoWinDiskFilterExtension *>(device->DeviceExtension);
    NTSTATUS status;
    // Both flags must be set before a query is refused; otherwise even a matching GUID is passed
    // down.
    if (extension->wmiCapable && extension->wmiRegistered &&
        QueriesPseudoDiskBlock(IoGetCurrentIrpStackLocation(irp)))
        status = ZarvoWinCompleteRequest(irp, STATUS_NOT_SUPPORTED, 0); // the pseudo disk answers these
    else
        status = ZarvoWinPassThru(device, irp);
    if (ZarvoPlatformLogOn(PLATFORM_LOG_WMI))
        ZarvoLogMessage(ZX_LOG_DEBUG, "ZarvoWinSLFiDOSystemControl: Wmi request on device(0x%x) status(%x)",
                        (unsigned)(uintptr_t)device, (unsigned)status);
    return status;
}

NTSTATUS ZarvoWinSystemControl(DEVICE_OBJECT *device, IRP *irp)
{
    if (ZarvoPlatformLogOn(PLATFORM_LOG_WMI | PLATFORM_LOG_ENTRYPOINTS))
        ZarvoLogMessage(ZX_LOG_DEBUG, "ZarvoWinSystemControl: WMI minor(%x) is called for 0x%x",
                        (unsigned)IoGetCurrentIrpStackLocation(irp)->MinorFunction,
                        (unsigned)(uintptr_t)device);
    ZarvoWinDeviceHeader *header = ZarvoWinHeader(device);
    NTSTATUS status = ZarvoWinAcquireRemoveLock(&header->removeLock);
    // A failed acquire leaves nothing to release, so the request is completed with that status and
    // no handler runs.
    if (!NT_SUCCESS(status))
        return ZarvoWinCompleteRequest(irp, status, 0);
    switch (header->kind) {
    case ZARVO_WIN_KIND_PSDPDO:
        status = PseudoDiskSystemControl(device, irp);
        break;
    case ZARVO_WIN_KIND_LUNFIDO:
        status = LunFilterSystemControl(device, irp);
        break;
    default:
        status = ZarvoWinDispatchUnsupportedIrp(device, irp);
        break;
    }
    ZarvoWinReleaseRemoveLock(&header->removeLock);
    return status;
}

// Registration callback of the WMI library. The device names itself as the PDO from which instance
// names are derived, so the instance name argument stays unused. The registry path is lent from
// the driver extension, not copied, and must stay valid after the return.
NTSTATUS ZarvoWinWmiQueryRegInfo(DEVICE_OBJECT *device, ULONG *regFlags, UNICODE_STRING *,
                                 UNICODE_STRING **registryPath, UNICODE_STRING *mofResourceName,
                                 DEVICE_OBJECT **pdo)
{
    if (ZarvoPlatformLogOn(PLATFORM_LOG_WMI))
        ZarvoLogMessage(ZX_LOG_DEBUG, "ZarvoWmiQueryRegInfo: Query Registrion Info on device(0x%x)",
                        (unsigned)(uintptr_t)device);
    ZarvoWinDriverExtension *extension = ZarvoWinGetDriverExtension();
    // Fails before any output is written.
    if (!extension)
        return STATUS_UNSUCCESSFUL;
    *regFlags = WMIREG_FLAG_INSTANCE_PDO;
    *registryPath = &extension->registryPath;
    RtlInitUnicodeString(mofResourceName, u"ZarvoWMI");
    *pdo = device;
    return STATUS_SUCCESS;
}

// Data block callback of the WMI library. The whole IRP goes to the common dispatch, whose status
// becomes the result; the index only serves the log, where 2 means the third entry of the GUID
// table.
NTSTATUS ZarvoWinWmiQueryDataBlock(DEVICE_OBJECT *device, IRP *irp, ULONG guidIndex, ULONG, ULONG, ULONG *,
                                   ULONG, UCHAR *)
{
    NTSTATUS status = ZarvoPlatformCommonDispatch(device, irp);
    if (ZarvoPlatformLogOn(PLATFORM_LOG_WMI))
        ZarvoLogMessage(ZX_LOG_DEBUG, "ZarvoWmiQueryDataBlock: GuidIdx-%d on device(0x%x), status(%x)",
                        (int)guidIndex, (unsigned)(uintptr_t)device, (unsigned)status);
    return status;
}
