// The control device's WMI provider: five blocks describing volumes, buses,
// storage systems, HBA ports and array modules, answered from the engine's
// objects under "pMpxRWSema" held shared (the array modules also under
// "MpxLamSema"). Each block handler computes the size it needs first; with
// less room it reports that size with STATUS_BUFFER_TOO_SMALL, otherwise it
// zeroes the room, fills it and reports what it wrote.
#include <cstdio>
#include <cstring>

#include "nt/kernel.h"
#include "qv/storport/ioctl.h"

#include "dsm_adapter.h"
#include "dsm_control_device.h"
#include "dsm_driver_extension.h"
#include "dsm_entry.h"
#include "dsm_exports.h"
#include "dsm_log.h"
#include "dsm_register.h"
#include "dsm_wmi.h"
#include "dsm_zarvodev.h"
#include "mpx_lam.h"
#include "mpx_objects.h"
#include "mpx_objects_internal.h"
#include "request_complete.h"
#include "zarvo_log.h"

#define PROVIDER_GUIDS 5
#define VOLUME_HEADER 8u
#define VOLUME_INFO_BYTES 288u
#define VOLUME_PATH_BYTES 56u
#define VOLUME_MAX_PATHS 32u
#define BUS_INFO_BYTES 144u
#define ARRAY_INFO_BYTES 256u
#define HBA_INFO_BYTES 840u
#define LAM_INFO_BYTES 200u
#define LAM_INFO_AT 28u
#define LAM_HEADER_NEEDED 32u

// The blocks by GUID index: QVMP_Volumes, QVMP_BusPorts, QVMP_StorageArrays,
// QVMP_HBAs, QVMP_MPxInfo (their classes are in OxavMpx.mof).
static const GUID providerGuids[PROVIDER_GUIDS] = {
    {0xA3E02039, 0xBE9B, 0x425A, {0x89, 0x87, 0x53, 0xEA, 0x81, 0x1A, 0xD1, 0x07}},
    {0xA3E05292, 0xCB8A, 0x628B, {0x35, 0x74, 0x43, 0xAC, 0x11, 0x8B, 0xC1, 0x07}},
    {0xA3B39893, 0xBE34, 0x982C, {0x08, 0x23, 0x32, 0xDA, 0x49, 0x8D, 0xB9, 0x82}},
    {0xA3F25373, 0x983B, 0x59B3, {0x09, 0x73, 0x23, 0xBD, 0x43, 0x7A, 0xF1, 0x02}},
    {0xA3C44386, 0x2394, 0x1293, {0x08, 0x59, 0x43, 0xCA, 0x59, 0x6D, 0xA4, 0x31}},
};
static WMIGUIDREGINFO providerGuidList[PROVIDER_GUIDS];
static WMILIB_CONTEXT providerContext;
static const WCHAR kMofName[] = DSM_WMI_MOF_NAME;

#define LOG_WMI(level, ...) OxavMpxLogPlatfEvent(level, PLATFORM_LOG_WMI, __VA_ARGS__)

static void Put16(uint8_t *at, uint16_t value)
{
    memcpy(at, &value, sizeof value);
}

static void Put32(uint8_t *at, uint32_t value)
{
    memcpy(at, &value, sizeof value);
}

static void Put64(uint8_t *at, uint64_t value)
{
    memcpy(at, &value, sizeof value);
}

// A UTF-16 text as a WMI string of at most maxChars characters.
static void PutWide(uint8_t *at, const WCHAR *text, size_t chars, uint32_t maxChars)
{
    if (text == nullptr)
        chars = 0;
    if (chars > maxChars)
        chars = maxChars;
    Put16(at, (uint16_t)(chars * 2));
    if (chars != 0)
        memcpy(at + 2, text, chars * 2);
}

static size_t WideLength(const WCHAR *text)
{
    size_t n = 0;
    while (text != nullptr && text[n] != 0)
        n++;
    return n;
}

// ---- volumes -----------------------------------------------------------------------------------------
//
// QVMP_Volumes: u32 NumberVolumes, 4 bytes 0, then per volume a 288-byte
// QVMpxVolInfo (its QVMpxVolMode at 260) followed by at most 32 56-byte
// QVMpxPathInfo entries (QVMpxSCSIAddress at 40, QVMpxPathMode at 44).

static uint32_t VolumePaths(MpxVol *volume)
{
    uint32_t n = 0;
    for (MpxDevice *p = volume->paths; p != nullptr; p = p->nextInVol)
        n++;
    return n < VOLUME_MAX_PATHS ? n : VOLUME_MAX_PATHS;
}

static void FillPath(uint8_t *entry, MpxDevice *path)
{
    uint32_t portWord = 0;
    int64_t target = 0, lun = 0;
    memcpy(&portWord, path->devId.value + DSM_PATH_PORT_WORD_AT, 4);
    memcpy(&target, path->devId.value + DSM_PATH_TARGET_AT, 8);
    memcpy(&lun, path->devId.value + DSM_PATH_LUN_AT, 8);
    char name[48];
    snprintf(name, sizeof name, "c%dt%lldd%lld", (int)portWord, (long long)target, (long long)lun);
    DsmWmiPutString(entry, name, 15);
    Put64(entry + 32, DsmPathDeviceNumber(&path->devId) & ~0xFFull);
    entry[40] = (uint8_t)(portWord & 0xFF);
    entry[41] = (uint8_t)((portWord >> 8) & 0xFF);
    entry[42] = (uint8_t)target;
    entry[43] = (uint8_t)lun;
    entry[44] = path->standby ? 1 : 0;
    entry[45] = path->carriesIo ? 1 : 0;
    Put16(entry + 46, path->standby ? path->standbyReason : 0);
    entry[48] = path->dead ? 0 : 1;
}

static void FillVolume(uint8_t *info, MpxVol *volume, uint32_t paths)
{
    DsmWmiPutString(info, volume->idName, 63);
    DsmWmiPutString(info + 128, volume->lam != nullptr ? volume->lam->lamName : "", 31);
    Put16(info + 192, (uint16_t)volume->failoverMode);
    MpxStsys *preferred = volume->federation != nullptr ? volume->federation->preferredFrame : nullptr;
    info[194] = preferred != nullptr ? 1 : 0;
    DsmWmiPutString(info + 196, preferred != nullptr ? preferred->name : "", 31);
    Put16(info + 260, (uint16_t)volume->policy);
    Put32(info + 264, volume->streamThreshold);
    Put32(info + 268, volume->logMask);
    Put16(info + 272, volume->ready == 1 ? 1 : 0);
    DsmZarvoDev *pseudo = volume->pseudo != nullptr ? volume->pseudo->lower : nullptr;
    Put32(info + 276, pseudo != nullptr ? DsmZarvoDevNumber(pseudo) : 0xFFFFFFFFu);
    Put32(info + 280, paths);
    uint32_t n = 0;
    for (MpxDevice *p = volume->paths; p != nullptr && n < paths; p = p->nextInVol, n++)
        FillPath(info + VOLUME_INFO_BYTES + n * VOLUME_PATH_BYTES, p);
}

static NTSTATUS VolumesBlock(uint8_t *buffer, ULONG room, ULONG *size)
{
    uint32_t count = 0;
    ULONG needed = VOLUME_HEADER;
    for (MpxVol *v = mpxGlobals.volumes; v != nullptr && count < mpxGlobals.volumeCount; v = v->next, count++)
        needed += VOLUME_INFO_BYTES + VolumePaths(v) * VOLUME_PATH_BYTES;
    *size = needed;
    if (buffer == nullptr || room < needed)
        return STATUS_BUFFER_TOO_SMALL;
    memset(buffer, 0, needed);
    ULONG at = VOLUME_HEADER;
    uint32_t written = 0;
    for (MpxVol *v = mpxGlobals.volumes; v != nullptr && written < count; v = v->next, written++) {
        uint32_t paths = VolumePaths(v);
        ZarvoPlatformLock(&v->volLock);
        FillVolume(buffer + at, v, paths);
        ZarvoPlatformUnlock(&v->volLock);
        at += VOLUME_INFO_BYTES + paths * VOLUME_PATH_BYTES; // a multiple of 8
    }
    Put32(buffer, written);
    *size = at;
    return STATUS_SUCCESS;
}

// ---- buses, storage systems, HBA ports ---------------------------------------------------------------
//
// QVMP_BusPorts, QVMP_StorageArrays and QVMP_HBAs: u32 count, 4 bytes 0,
// then 144-byte QVMpxBusPortInfo, 256-byte QVMpxArrayInfo (one per storage
// system of every federation) or 840-byte QVMpxHBAInfo entries.

// The path identifier of a bus: the device number of its first path with
// the LUN byte cleared (0 while it has none).
static uint64_t BusPathId(MpxBusPort *bus)
{
    if (bus->paths == nullptr)
        return 0;
    MpxDevice *first = MpxRecordOf<MpxDevice>(bus->paths, offsetof(MpxDevice, busLink));
    return DsmPathDeviceNumber(&first->devId) & ~0xFFull;
}

static NTSTATUS BusesBlock(uint8_t *buffer, ULONG room, ULONG *size)
{
    uint32_t count = 0;
    for (MpxBusPort *b = mpxGlobals.buses; b != nullptr; b = b->next)
        count++;
    ULONG needed = VOLUME_HEADER + count * BUS_INFO_BYTES;
    *size = needed;
    if (buffer == nullptr || room < needed)
        return STATUS_BUFFER_TOO_SMALL;
    memset(buffer, 0, needed);
    uint8_t *entry = buffer + VOLUME_HEADER;
    for (MpxBusPort *b = mpxGlobals.buses; b != nullptr; b = b->next, entry += BUS_INFO_BYTES) {
        uint64_t id = BusPathId(b);
        Put64(entry, id);
        Put32(entry + 8, b->hbaPortNumber);
        Put32(entry + 12, (uint32_t)((id >> 8) & 0xFF));
        MpxStsys *stsys = b->port != nullptr ? b->port->stsys : nullptr;
        DsmWmiPutString(entry + 16, stsys != nullptr ? stsys->serial : "", 31);
        DsmWmiPutString(entry + 80, b->port != nullptr ? b->port->key.portName : "", 31);
    }
    Put32(buffer, count);
    return STATUS_SUCCESS;
}

static NTSTATUS ArraysBlock(uint8_t *buffer, ULONG room, ULONG *size)
{
    uint32_t count = 0;
    MpxForEach<MpxFederation>(mpxGlobals.federations, offsetof(MpxFederation, links), [&](MpxFederation *f) {
        MpxForEach<MpxStsys>(f->stsysList, offsetof(MpxStsys, federationLink), [&](MpxStsys *) { count++; });
    });
    ULONG needed = VOLUME_HEADER + count * ARRAY_INFO_BYTES;
    *size = needed;
    if (buffer == nullptr || room < needed)
        return STATUS_BUFFER_TOO_SMALL;
    memset(buffer, 0, needed);
    uint32_t written = 0;
    MpxForEach<MpxFederation>(mpxGlobals.federations, offsetof(MpxFederation, links), [&](MpxFederation *f) {
        MpxForEach<MpxStsys>(f->stsysList, offsetof(MpxStsys, federationLink), [&](MpxStsys *s) {
            if (written == count)
                return;
            uint8_t *entry = buffer + VOLUME_HEADER + written++ * ARRAY_INFO_BYTES;
            DsmWmiPutString(entry, s->name, 31);
            DsmWmiPutString(entry + 64, s->serial, 31);
            DsmWmiPutString(entry + 128, s->niceName, 63);
        });
    });
    Put32(buffer, written);
    return STATUS_SUCCESS;
}

static NTSTATUS HbasBlock(uint8_t *buffer, ULONG room, ULONG *size)
{
    uint32_t count = 0;
    MpxForEach<MpxHbaPort>(mpxGlobals.hbaPorts, offsetof(MpxHbaPort, links), [&](MpxHbaPort *) { count++; });
    ULONG needed = VOLUME_HEADER + count * HBA_INFO_BYTES;
    *size = needed;
    if (buffer == nullptr || room < needed)
        return STATUS_BUFFER_TOO_SMALL;
    memset(buffer, 0, needed);
    uint32_t written = 0;
    MpxForEach<MpxHbaPort>(mpxGlobals.hbaPorts, offsetof(MpxHbaPort, links), [&](MpxHbaPort *h) {
        uint8_t *entry = buffer + VOLUME_HEADER + written++ * HBA_INFO_BYTES;
        char name[32];
        snprintf(name, sizeof name, "\\DosDevices\\Scsi%d:", (int)h->portNumber);
        DsmWmiPutString(entry, name, 31);
        auto *adapter = static_cast<DsmWinAdapter *>(h->adapter);
        if (adapter != nullptr) {
            PutWide(entry + 64, adapter->interfaceName, WideLength(adapter->interfaceName), 255);
            PutWide(entry + 576, adapter->friendlyName, WideLength(adapter->friendlyName), 127);
            auto *descriptor = static_cast<STORAGE_ADAPTER_DESCRIPTOR *>(adapter->capabilities);
            if (descriptor != nullptr)
                Put32(entry + 836, descriptor->BusType);
        } else {
            DsmWmiPutString(entry + 576, h->description, 127);
        }
        Put32(entry + 832, h->portNumber);
    });
    Put32(buffer, written);
    return STATUS_SUCCESS;
}

// ---- array modules -----------------------------------------------------------------------------------
//
// QVMP_MPxInfo: the driver's QVMpxVersion (six u32), sint32 NumberLAMs at
// 24, then 200-byte QVMpxLAMInfo entries from 28; 32 + 200 x modules are
// asked for.

static const char *DsmDisplayNameOf(const LamDescriptor *lam)
{
    DsmRegistration *registration = ZxDsmFindRegistrationByLam(lam->lamName);
    if (registration == nullptr || registration->dsmDriver == nullptr)
        return "";
    auto *extension = static_cast<DsmDriverExtension *>(
        IoGetDriverObjectExtension(registration->dsmDriver, registration->dsmDriver));
    return extension != nullptr ? extension->displayName : "";
}

static NTSTATUS ModulesBlock(uint8_t *buffer, ULONG room, ULONG *size)
{
    ZarvoGetSema(&mpxLamSema);
    uint32_t count = 0;
    for (LamDescriptor *d = mpxLamDescriptors; d != nullptr; d = d->next)
        count++;
    ULONG needed = LAM_HEADER_NEEDED + count * LAM_INFO_BYTES;
    *size = needed;
    NTSTATUS status = STATUS_BUFFER_TOO_SMALL;
    if (buffer != nullptr && room >= needed) {
        memset(buffer, 0, needed);
        const uint32_t version[6] = {MPX_DRIVER_VERSION_MAJOR,
                                     MPX_DRIVER_VERSION_MINOR,
                                     MPX_DRIVER_VERSION_REVISION,
                                     MPX_DRIVER_VERSION_BUILD,
                                     0,
                                     0};
        memcpy(buffer, version, sizeof version);
        Put32(buffer + 24, count);
        uint8_t *entry = buffer + LAM_INFO_AT;
        for (LamDescriptor *d = mpxLamDescriptors; d != nullptr; d = d->next, entry += LAM_INFO_BYTES) {
            Put32(entry, d->lamVersion);
            DsmWmiPutString(entry + 4, d->lamName, 31);
            entry[68] = d->lamState == MPX_LAM_STATE_ENABLED ? 1 : 0;
            DsmWmiPutString(entry + 70, DsmDisplayNameOf(d), 63);
        }
        status = STATUS_SUCCESS;
    }
    ZarvoPutSema(&mpxLamSema);
    return status;
}

// ---- the provider ------------------------------------------------------------------------------------

static NTSTATUS QueryRegInfo(DEVICE_OBJECT *device, ULONG *regFlags, UNICODE_STRING *,
                             UNICODE_STRING **registryPath, UNICODE_STRING *mofResourceName,
                             DEVICE_OBJECT **pdo)
{
    LOG_WMI(ZX_LOG_DEBUG, "MpxWinWmiQueryRegInfo: Query Registrion Info on device(0x%x)",
            (unsigned)(uintptr_t)device);
    auto *ext = static_cast<ZxDsmControlExtension *>(device->DeviceExtension);
    *regFlags = WMIREG_FLAG_INSTANCE_PDO;
    *registryPath = mpxWinRegistryPath.Buffer != nullptr ? &mpxWinRegistryPath : nullptr;
    RtlInitUnicodeString(mofResourceName, kMofName);
    *pdo = ext->pdo;
    return STATUS_SUCCESS;
}

static NTSTATUS QueryDataBlock(DEVICE_OBJECT *device, IRP *irp, ULONG guidIndex, ULONG, ULONG,
                               ULONG *instanceLengths, ULONG bufferAvail, UCHAR *buffer)
{
    if (guidIndex >= PROVIDER_GUIDS)
        return WmiCompleteRequest(device, irp, STATUS_WMI_GUID_NOT_FOUND, 0, IO_NO_INCREMENT);
    ULONG size = 0;
    NTSTATUS status;
    ZarvoRWSemaGet(&mpxGlobals.rwSema, ZARVO_RWSEMA_READ);
    switch (guidIndex) {
    case 0:
        status = VolumesBlock(buffer, bufferAvail, &size);
        break;
    case 1:
        status = BusesBlock(buffer, bufferAvail, &size);
        break;
    case 2:
        status = ArraysBlock(buffer, bufferAvail, &size);
        break;
    case 3:
        status = HbasBlock(buffer, bufferAvail, &size);
        break;
    default:
        status = ModulesBlock(buffer, bufferAvail, &size);
        break;
    }
    ZarvoRWSemaPut(&mpxGlobals.rwSema, ZARVO_RWSEMA_READ);
    if (NT_SUCCESS(status) && instanceLengths != nullptr)
        instanceLengths[0] = size;
    return WmiCompleteRequest(device, irp, status, size, IO_NO_INCREMENT);
}

static void InitContext(void)
{
    if (providerContext.GuidCount != 0)
        return;
    for (uint32_t i = 0; i < PROVIDER_GUIDS; i++)
        providerGuidList[i] = WMIGUIDREGINFO{&providerGuids[i], 1, 0};
    providerContext.GuidList = providerGuidList;
    providerContext.QueryWmiRegInfo = QueryRegInfo;
    providerContext.QueryWmiDataBlock = QueryDataBlock;
    providerContext.GuidCount = PROVIDER_GUIDS;
}

NTSTATUS MpxWinWmiRegistration(DEVICE_OBJECT *device)
{
    InitContext();
    NTSTATUS status = IoWMIRegistrationControl(device, WMIREG_ACTION_REGISTER);
    LOG_WMI(ZX_LOG_DEBUG, "MpxWinWmiRegistration: Register WMI for device(0x%x) status(%x)",
            (unsigned)(uintptr_t)device, (unsigned)status);
    return status;
}

NTSTATUS MpxWinWmiDeRegistration(DEVICE_OBJECT *device)
{
    NTSTATUS status = IoWMIRegistrationControl(device, WMIREG_ACTION_DEREGISTER);
    LOG_WMI(ZX_LOG_DEBUG, "MpxWinWmiDeRegistration: DeRegister WMI for device(0x%x) status(%x)",
            (unsigned)(uintptr_t)device, (unsigned)status);
    return status;
}

NTSTATUS ZxDsmCustomSystemControl(DEVICE_OBJECT *device, IRP *irp)
{
    auto *ext = static_cast<ZxDsmControlExtension *>(device->DeviceExtension);
    NTSTATUS status = IoAcquireRemoveLock(&ext->removeLock, irp);
    if (!NT_SUCCESS(status))
        return ZarvoWinCompleteRequest(irp, status, 0);
    InitContext();
    SYSCTL_IRP_DISPOSITION disposition = IrpNotWmi;
    status = WmiSystemControl(&providerContext, device, irp, &disposition);
    switch (disposition) {
    case IrpProcessed:
        break;
    case IrpNotCompleted:
        status = irp->IoStatus.Status;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        break;
    default:
        IoSkipCurrentIrpStackLocation(irp);
        status = IoCallDriver(ext->lower, irp);
        break;
    }
    IoReleaseRemoveLock(&ext->removeLock, irp);
    LOG_WMI(ZX_LOG_DEBUG, "ZxDsmCustomSystemControl: Wmi request on device(0x%x) status(%x)",
            (unsigned)(uintptr_t)device, (unsigned)status);
    return status;
}
