// The control device's WMI provider: five blocks describing volumes, buses,
// storage systems, HBA ports and array modules, answered from the engine's
// objects under "pMpxRWSema" held shared (the array modules also under
// "MpxLamSema"). Each block handler computes the size it needs first; with
// less room it reports that size with STATUS_BUFFER_TOO_SMALL, otherwise it
// zeroes the room, fills it and reports what it wrote. The blocks are the
// records of mpx_wmi_records.h, one per class of OxavMpx.mof.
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
#include "oxav_mpapi/mpx_wmi_records.h"
#include "request_complete.h"
#include "zarvo_log.h"

// Only this many leading entries of dsmWmiProviderClasses are registered, and an entry's position
// there is the guidIndex that QueryDataBlock switches on. Reordering the table therefore means
// reordering the cases as well.
#define PROVIDER_GUIDS DSM_WMI_PROVIDER_BLOCKS

// The provider's classes: the blocks in GUID-index order, then the classes
// they embed (OxavMpx.mof binds each name to its GUID and layout).
const DsmWmiClass dsmWmiProviderClasses[DSM_WMI_PROVIDER_CLASSES] = {
    {"QVMP_Volumes", {0xA3E02039, 0xBE9B, 0x425A, {0x89, 0x87, 0x53, 0xEA, 0x81, 0x1A, 0xD1, 0x07}}},
    {"QVMP_BusPorts", {0xA3E05292, 0xCB8A, 0x628B, {0x35, 0x74, 0x43, 0xAC, 0x11, 0x8B, 0xC1, 0x07}}},
    {"QVMP_StorageArrays", {0xA3B39893, 0xBE34, 0x982C, {0x08, 0x23, 0x32, 0xDA, 0x49, 0x8D, 0xB9, 0x82}}},
    {"QVMP_HBAs", {0xA3F25373, 0x983B, 0x59B3, {0x09, 0x73, 0x23, 0xBD, 0x43, 0x7A, 0xF1, 0x02}}},
    {"QVMP_MPxInfo", {0xA3C44386, 0x2394, 0x1293, {0x08, 0x59, 0x43, 0xCA, 0x59, 0x6D, 0xA4, 0x31}}},
    {"QVMpxVolInfo", {0xA3E02039, 0xBEAC, 0x425A, {0x89, 0x87, 0x53, 0xEA, 0x81, 0x1A, 0xD1, 0x07}}},
    {"QVMpxVolMode", {0xA3E02039, 0xBEAC, 0x427C, {0x89, 0x87, 0x53, 0xEA, 0x81, 0x1A, 0xD1, 0x07}}},
    {"QVMpxPathInfo", {0xA3E02039, 0xBEAC, 0x426B, {0x89, 0x87, 0x53, 0xEA, 0x81, 0x1A, 0xD1, 0x07}}},
    {"QVMpxPathMode", {0xA3E02039, 0xBEAC, 0x426B, {0x89, 0xA9, 0x53, 0xEA, 0x81, 0x1A, 0xD1, 0x07}}},
    {"QVMpxSCSIAddress", {0xA3E02039, 0xBEAC, 0x426B, {0x89, 0x98, 0x53, 0xEA, 0x81, 0x1A, 0xD1, 0x07}}},
    {"QVMpxBusPortInfo", {0xA3E05292, 0xCB9B, 0x628B, {0x35, 0x74, 0x43, 0xAC, 0x11, 0x8B, 0xC1, 0x07}}},
    {"QVMpxArrayInfo", {0xA3B39893, 0xBE45, 0x982C, {0x08, 0x23, 0x32, 0xDA, 0x49, 0x8D, 0xB9, 0x82}}},
    {"QVMpxHBAInfo", {0xA3F25373, 0x984C, 0x59B3, {0x09, 0x73, 0x23, 0xBD, 0x43, 0x7A, 0xF1, 0x02}}},
    {"QVMpxLAMInfo", {0xA3C44386, 0x23A5, 0x1293, {0x08, 0x59, 0x43, 0xCA, 0x59, 0x6D, 0xA4, 0x31}}},
    {"QVMpxVersion", {0xA3C44386, 0x23A5, 0x1293, {0x08, 0x59, 0x32, 0xDE, 0x59, 0x7C, 0xD4, 0x37}}},
};
// Filled by InitContext from the class table; the library reads it through providerContext.
static WMIGUIDREGINFO providerGuidList[PROVIDER_GUIDS];
// Shared by registration and system control. A non-zero GuidCount marks it as filled in.
static WMILIB_CONTEXT providerContext;
static const WCHAR kMofName[] = DSM_WMI_MOF_NAME;

#define LOG_WMI(level, ...) OxavMpxLogPlatfEvent(level, PLATFORM_LOG_WMI, __VA_ARGS__)

// A text as the WMI string field of a record (any QVMpxString size).
template <typename Field> static void PutString(Field *field, const char *text)
{
    // The capacity is passed in characters, not bytes, and comes from the field's own array, so
    // one template serves each string size.
    DsmWmiPutString(reinterpret_cast<uint8_t *>(field), text, sizeof field->text / sizeof field->text[0]);
}

// A UTF-16 text as the WMI string field of a record.
template <typename Field> static void PutWide(Field *field, const WCHAR *text)
{
    // A null text counts as empty and leaves length 0.
    size_t chars = 0;
    while (text != nullptr && text[chars] != 0)
        chars++;
    const size_t room = sizeof field->text / sizeof field->text[0];
    // A text longer than the field is cut to its capacity. No terminator is stored, as the length
    // field alone marks the end.
    if (chars > room)
        chars = room;
    // The length is in bytes: five characters give 10.
    field->length = (uint16_t)(chars * 2);
    if (chars != 0)
        memcpy(field->text, text, chars * 2);
}

// The entries of a block whose header is `Header`.
template <typename Entry, typename Header> static Entry *EntriesOf(Header *header)
{
    // Entries start directly behind the header, which matches the sizeof(header) + count *
    // sizeof(entry) that the block handlers reserve.
    return reinterpret_cast<Entry *>(header + 1);
}

// ---- volumes -----------------------------------------------------------------------------------------

static uint32_t VolumePaths(MpxVol *volume)
{
    // Sizing and filling both take their path count from here, so the cap applies equally to the
    // room reserved and to the entries written.
    uint32_t n = 0;
    for (MpxDevice *p = volume->paths; p != nullptr; p = p->nextInVol)
        n++;
    return n < QVMPX_WMI_MAX_PATHS ? n : QVMPX_WMI_MAX_PATHS;
}

static ULONG VolumeBytes(uint32_t paths)
{
    // A volume record has variable length: a fixed part of QVMPX_VOL_INFO_BYTES, then one entry
    // per reported path. Two paths take the fixed part plus 2 * sizeof(QVMpxPathInfo).
    return (ULONG)(QVMPX_VOL_INFO_BYTES + paths * sizeof(QVMpxPathInfo));
}

static void FillPath(QVMpxPathInfo *entry, MpxDevice *path)
{
    uint32_t portWord = 0;
    int64_t target = 0, lun = 0;
    // The identity is a plain byte array, so its words are copied out instead of being read
    // through a cast pointer.
    memcpy(&portWord, path->devId.value + DSM_PATH_PORT_WORD_AT, 4);
    memcpy(&target, path->devId.value + DSM_PATH_TARGET_AT, 8);
    memcpy(&lun, path->devId.value + DSM_PATH_LUN_AT, 8);
    char name[48];
    // The number after "c" is the whole port word in decimal, bus bits included: port word 0x0102,
    // target 3 and LUN 5 give "c258t3d5".
    snprintf(name, sizeof name, "c%dt%lldd%lld", (int)portWord, (long long)target, (long long)lun);
    PutString(&entry->PathName, name);
    // Clearing the LUN byte gives the value BusPathId computes, so a reader can match a path to
    // its bus entry. Port word 0x0102, target 3 and LUN 5 give 0x81020305, stored as 0x81020300.
    entry->BusPortId = DsmPathDeviceNumber(&path->devId) & ~0xFFull;
    // The address fields are one byte wide and keep only the low byte of each part: port word
    // 0x0102 becomes port 2 on bus 1.
    entry->Address.PortNumber = (uint8_t)(portWord & 0xFF);
    entry->Address.ScsiPathId = (uint8_t)((portWord >> 8) & 0xFF);
    entry->Address.TargetId = (uint8_t)target;
    entry->Address.Lun = (uint8_t)lun;
    entry->PathMode.Standby = path->standby ? 1 : 0;
    entry->PathMode.CarriesIo = path->carriesIo ? 1 : 0;
    // The reason is reported only while the path is in standby; otherwise the field is 0, whatever
    // standbyReason still holds.
    entry->PathMode.AutoStandbyRC = (uint16_t)(path->standby ? path->standbyReason : 0);
    entry->IsAlive = path->dead ? 0 : 1;
}

// Fills one record in memory the caller has zeroed, with the volume's volLock held. `paths` must
// be the count the record was sized with, because it bounds the entries written.
static void FillVolume(QVMpxVolInfo *info, MpxVol *volume, uint32_t paths)
{
    PutString(&info->VolId, volume->idName);
    PutString(&info->LAMName, volume->lam != nullptr ? volume->lam->lamName : "");
    info->ArrayMode = (uint16_t)volume->failoverMode;
    // The preferred frame decides both federation fields, so a volume whose federation has no
    // preferred frame reports IsFederation 0 and an empty PreferredArray.
    MpxStsys *preferred = volume->federation != nullptr ? volume->federation->preferredFrame : nullptr;
    info->IsFederation = preferred != nullptr ? 1 : 0;
    PutString(&info->PreferredArray, preferred != nullptr ? preferred->name : "");
    info->VolMode.LBPolicy = (uint16_t)volume->policy;
    info->VolMode.StreamIoThreshold = volume->streamThreshold;
    info->VolMode.PerVolLogLevel = volume->logMask;
    // Only the exact value 1 counts as ready; any other value is reported as 0.
    info->VolState = volume->ready == 1 ? 1 : 0;
    DsmZarvoDev *pseudo = volume->pseudo != nullptr ? volume->pseudo->lower : nullptr;
    // A volume without a pseudo device gives -1. So does a record that has no number yet, since
    // DSM_NO_DEVICE_NUMBER is 0xFFFFFFFF and becomes -1 in the signed field.
    info->DiskNumber = pseudo != nullptr ? (int32_t)DsmZarvoDevNumber(pseudo) : -1;
    info->NumberPaths = paths;
    // The path array begins at QVMPX_VOL_INFO_BYTES, the same constant VolumeBytes uses, and not
    // at sizeof(QVMpxVolInfo).
    auto *entries =
        reinterpret_cast<QVMpxPathInfo *>(reinterpret_cast<uint8_t *>(info) + QVMPX_VOL_INFO_BYTES);
    uint32_t n = 0;
    for (MpxDevice *p = volume->paths; p != nullptr && n < paths; p = p->nextInVol, n++)
        FillPath(&entries[n], p);
}

// The records differ in length, so the list is walked twice: once to add up the sizes and once to
// fill at a running offset. Both walks happen under the single rwSema hold taken by
// QueryDataBlock, and the second must meet the same path counts as the first.
static NTSTATUS VolumesBlock(uint8_t *buffer, ULONG room, ULONG *size)
{
    uint32_t count = 0;
    ULONG needed = sizeof(QVMP_Volumes);
    for (MpxVol *v = mpxGlobals.volumes; v != nullptr && count < mpxGlobals.volumeCount; v = v->next, count++)
        needed += VolumeBytes(VolumePaths(v));
    *size = needed;
    // The size is already stored at this point, so a caller with a null or short buffer still
    // learns how much to provide.
    if (buffer == nullptr || room < needed)
        return STATUS_BUFFER_TOO_SMALL;
    memset(buffer, 0, needed);
    ULONG at = sizeof(QVMP_Volumes);
    uint32_t written = 0;
    // Stopping at the count from the first walk keeps this one within the volumes that were sized.
    for (MpxVol *v = mpxGlobals.volumes; v != nullptr && written < count; v = v->next, written++) {
        uint32_t paths = VolumePaths(v);
        // volLock is held for one volume at a time, just while its fields and paths are copied.
        ZarvoPlatformLock(&v->volLock);
        FillVolume(reinterpret_cast<QVMpxVolInfo *>(buffer + at), v, paths);
        ZarvoPlatformUnlock(&v->volLock);
        at += VolumeBytes(paths); // a multiple of 8
    }
    // Written after the loop because the header reports the volumes actually filled in.
    reinterpret_cast<QVMP_Volumes *>(buffer)->NumberVolumes = written;
    *size = at;
    return STATUS_SUCCESS;
}

// ---- buses, storage systems, HBA ports ---------------------------------------------------------------

// The path identifier of a bus: the device number of its first path with
// the LUN byte cleared (0 while it has none).
static uint64_t BusPathId(MpxBusPort *bus)
{
    // This test has to come first, since the step below computes a record address from the link
    // pointer.
    if (bus->paths == nullptr)
        return 0;
    // bus->paths points at the busLink member inside a device, so the enclosing MpxDevice is found
    // by stepping back by that member's offset.
    MpxDevice *first = MpxRecordOf<MpxDevice>(bus->paths, offsetof(MpxDevice, busLink));
    return DsmPathDeviceNumber(&first->devId) & ~0xFFull;
}

static NTSTATUS BusesBlock(uint8_t *buffer, ULONG room, ULONG *size)
{
    uint32_t count = 0;
    for (MpxBusPort *b = mpxGlobals.buses; b != nullptr; b = b->next)
        count++;
    // Entries have a fixed size here, so the count alone gives the room needed.
    ULONG needed = (ULONG)(sizeof(QVMP_BusPorts) + count * sizeof(QVMpxBusPortInfo));
    *size = needed;
    if (buffer == nullptr || room < needed)
        return STATUS_BUFFER_TOO_SMALL;
    memset(buffer, 0, needed);
    auto *block = reinterpret_cast<QVMP_BusPorts *>(buffer);
    QVMpxBusPortInfo *entry = EntriesOf<QVMpxBusPortInfo>(block);
    for (MpxBusPort *b = mpxGlobals.buses; b != nullptr; b = b->next, entry++) {
        uint64_t id = BusPathId(b);
        entry->BusPortId = id;
        entry->PortNumber = b->hbaPortNumber;
        // The target sits in bits 8-15 of the identifier: 0x81020300 gives 3. A bus without paths
        // has identifier 0 and so reports target 0.
        entry->TargetId = (uint32_t)((id >> 8) & 0xFF);
        // A bus may have no port, and a port no storage system. A missing link yields an empty
        // string, not a skipped entry, so the entry count still holds.
        MpxStsys *stsys = b->port != nullptr ? b->port->stsys : nullptr;
        PutString(&entry->ArraySN, stsys != nullptr ? stsys->serial : "");
        PutString(&entry->ArrayPortName, b->port != nullptr ? b->port->key.portName : "");
    }
    block->NumberBusPorts = count;
    return STATUS_SUCCESS;
}

static NTSTATUS ArraysBlock(uint8_t *buffer, ULONG room, ULONG *size)
{
    // Storage systems hang below federations, so the count runs over both levels. Federations
    // holding 2 and 1 systems give three entries in one flat array, and the federations themselves
    // are not reported.
    uint32_t count = 0;
    MpxForEach<MpxFederation>(mpxGlobals.federations, offsetof(MpxFederation, links), [&](MpxFederation *f) {
        MpxForEach<MpxStsys>(f->stsysList, offsetof(MpxStsys, federationLink), [&](MpxStsys *) { count++; });
    });
    ULONG needed = (ULONG)(sizeof(QVMP_StorageArrays) + count * sizeof(QVMpxArrayInfo));
    *size = needed;
    if (buffer == nullptr || room < needed)
        return STATUS_BUFFER_TOO_SMALL;
    memset(buffer, 0, needed);
    auto *block = reinterpret_cast<QVMP_StorageArrays *>(buffer);
    QVMpxArrayInfo *entries = EntriesOf<QVMpxArrayInfo>(block);
    uint32_t written = 0;
    MpxForEach<MpxFederation>(mpxGlobals.federations, offsetof(MpxFederation, links), [&](MpxFederation *f) {
        MpxForEach<MpxStsys>(f->stsysList, offsetof(MpxStsys, federationLink), [&](MpxStsys *s) {
            // This return leaves only the lambda for the current element. The walk goes on, but
            // nothing is written past the entries that were sized.
            if (written == count)
                return;
            QVMpxArrayInfo *entry = &entries[written++];
            PutString(&entry->ArrayName, s->name);
            PutString(&entry->ArraySN, s->serial);
            PutString(&entry->ArrayFriendlyName, s->niceName);
        });
    });
    block->NumberArrays = written;
    return STATUS_SUCCESS;
}

static NTSTATUS HbasBlock(uint8_t *buffer, ULONG room, ULONG *size)
{
    // The HBA list is walked once to count and once to fill. The fill has no bound of its own and
    // relies on the list staying the same under the rwSema hold of QueryDataBlock.
    uint32_t count = 0;
    MpxForEach<MpxHbaPort>(mpxGlobals.hbaPorts, offsetof(MpxHbaPort, links), [&](MpxHbaPort *) { count++; });
    ULONG needed = (ULONG)(sizeof(QVMP_HBAs) + count * sizeof(QVMpxHBAInfo));
    *size = needed;
    if (buffer == nullptr || room < needed)
        return STATUS_BUFFER_TOO_SMALL;
    memset(buffer, 0, needed);
    auto *block = reinterpret_cast<QVMP_HBAs *>(buffer);
    QVMpxHBAInfo *entries = EntriesOf<QVMpxHBAInfo>(block);
    uint32_t written = 0;
    MpxForEach<MpxHbaPort>(mpxGlobals.hbaPorts, offsetof(MpxHbaPort, links), [&](MpxHbaPort *h) {
        QVMpxHBAInfo *entry = &entries[written++];
        char name[32];
        // Port 2 gives "\DosDevices\Scsi2:". The buffer has room for any int value.
        snprintf(name, sizeof name, "\\DosDevices\\Scsi%d:", (int)h->portNumber);
        PutString(&entry->DeviceName, name);
        auto *adapter = static_cast<DsmWinAdapter *>(h->adapter);
        // With an adapter object, its names and bus type are used. Without one, only the port's
        // description is known, and DeviceInterface and BusType keep the zeroes from the memset.
        if (adapter != nullptr) {
            PutWide(&entry->DeviceInterface, adapter->interfaceName);
            PutWide(&entry->FriendlyName, adapter->friendlyName);
            auto *descriptor = static_cast<STORAGE_ADAPTER_DESCRIPTOR *>(adapter->capabilities);
            // Without a descriptor BusType stays 0, which is BusTypeUnknown on Windows.
            if (descriptor != nullptr)
                entry->BusType = descriptor->BusType;
        } else {
            PutString(&entry->FriendlyName, h->description);
        }
        entry->PortNumber = h->portNumber;
    });
    block->NumberHBAs = written;
    return STATUS_SUCCESS;
}

// ---- array modules -----------------------------------------------------------------------------------

static const char *DsmDisplayNameOf(const LamDescriptor *lam)
{
    // Goes from the module's name to its registration, then to the DSM's driver object and that
    // driver's extension. A missing step gives an empty name. The returned text is the extension's
    // own and not a copy.
    DsmRegistration *registration = ZxDsmFindRegistrationByLam(lam->lamName);
    if (registration == nullptr || registration->dsmDriver == nullptr)
        return "";
    // The driver object serves as its own client identification address, so this finds only an
    // extension that was allocated under the same key.
    auto *extension = static_cast<DsmDriverExtension *>(
        IoGetDriverObjectExtension(registration->dsmDriver, registration->dsmDriver));
    return extension != nullptr ? extension->displayName : "";
}

static NTSTATUS ModulesBlock(uint8_t *buffer, ULONG room, ULONG *size)
{
    // Taken while QueryDataBlock holds rwSema, which makes the order rwSema first, then
    // mpxLamSema. It is kept from the count to the last entry so both walks see the same list.
    ZarvoGetSema(&mpxLamSema);
    uint32_t count = 0;
    for (LamDescriptor *d = mpxLamDescriptors; d != nullptr; d = d->next)
        count++;
    // Besides header and entries the block reserves QVMPX_MPX_INFO_EXTRA bytes. The entries follow
    // the header directly, so these stay zero at the end of the block and are part of the reported
    // size.
    ULONG needed = (ULONG)(sizeof(QVMP_MPxInfo) + QVMPX_MPX_INFO_EXTRA + count * sizeof(QVMpxLAMInfo));
    *size = needed;
    // The result is kept in a variable, with no early return, so that the short-buffer case also
    // reaches the release of mpxLamSema.
    NTSTATUS status = STATUS_BUFFER_TOO_SMALL;
    if (buffer != nullptr && room >= needed) {
        memset(buffer, 0, needed);
        auto *block = reinterpret_cast<QVMP_MPxInfo *>(buffer);
        block->Version = {MPX_DRIVER_VERSION_MAJOR,
                          MPX_DRIVER_VERSION_MINOR,
                          MPX_DRIVER_VERSION_REVISION,
                          MPX_DRIVER_VERSION_BUILD,
                          0,
                          0};
        block->NumberLAMs = (int32_t)count;
        QVMpxLAMInfo *entry = EntriesOf<QVMpxLAMInfo>(block);
        for (LamDescriptor *d = mpxLamDescriptors; d != nullptr; d = d->next, entry++) {
            entry->LAMVersion = d->lamVersion;
            PutString(&entry->LAMName, d->lamName);
            // Only the enabled state counts as managed; every other lamState reads as 0.
            entry->IsManaged = d->lamState == MPX_LAM_STATE_ENABLED ? 1 : 0;
            PutString(&entry->DSMName, DsmDisplayNameOf(d));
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
    // The cast logs only the low 32 bits of the device pointer.
    LOG_WMI(ZX_LOG_DEBUG, "MpxWinWmiQueryRegInfo: Query Registrion Info on device(0x%x)",
            (unsigned)(uintptr_t)device);
    // Instance names are to be derived from the physical device object, so the flag below and the
    // *pdo result belong together. The registry path stays null until mpxWinRegistryPath has a
    // buffer.
    auto *ext = static_cast<ZxDsmControlExtension *>(device->DeviceExtension);
    *regFlags = WMIREG_FLAG_INSTANCE_PDO;
    *registryPath = mpxWinRegistryPath.Buffer != nullptr ? &mpxWinRegistryPath : nullptr;
    // RtlInitUnicodeString stores a pointer and copies nothing, so the name has to be a static
    // array that outlives this call.
    RtlInitUnicodeString(mofResourceName, kMofName);
    *pdo = ext->pdo;
    return STATUS_SUCCESS;
}

// Called by the WMI library from within WmiSystemControl. Each way out completes the IRP through
// WmiCompleteRequest. The instance arguments are ignored because each block is registered with a
// single instance.
static NTSTATUS QueryDataBlock(DEVICE_OBJECT *device, IRP *irp, ULONG guidIndex, ULONG, ULONG,
                               ULONG *instanceLengths, ULONG bufferAvail, UCHAR *buffer)
{
    // Needed ahead of the switch, whose default case would otherwise answer an unknown index with
    // the modules block.
    if (guidIndex >= PROVIDER_GUIDS)
        return WmiCompleteRequest(device, irp, STATUS_WMI_GUID_NOT_FOUND, 0, IO_NO_INCREMENT);
    ULONG size = 0;
    NTSTATUS status;
    // Held across the whole handler, so the sizing and filling walks see one state, and released
    // before the IRP is completed.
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
    // Index 4, the last registered block.
    default:
        status = ModulesBlock(buffer, bufferAvail, &size);
        break;
    }
    ZarvoRWSemaPut(&mpxGlobals.rwSema, ZARVO_RWSEMA_READ);
    // On failure the lengths array is left alone; the needed size travels only through
    // WmiCompleteRequest, which reports it to the caller for STATUS_BUFFER_TOO_SMALL.
    if (NT_SUCCESS(status) && instanceLengths != nullptr)
        instanceLengths[0] = size;
    return WmiCompleteRequest(device, irp, status, size, IO_NO_INCREMENT);
}

static void InitContext(void)
{
    // Called before registration and on each system control request, so repeated calls must do
    // nothing.
    if (providerContext.GuidCount != 0)
        return;
    // One instance per block and no flags.
    for (uint32_t i = 0; i < PROVIDER_GUIDS; i++)
        providerGuidList[i] = WMIGUIDREGINFO{&dsmWmiProviderClasses[i].guid, 1, 0};
    providerContext.GuidList = providerGuidList;
    // Only the two query callbacks are set. The others stay null in the static context, so the
    // provider accepts no changes or methods.
    providerContext.QueryWmiRegInfo = QueryRegInfo;
    providerContext.QueryWmiDataBlock = QueryDataBlock;
    // Set last because it doubles as the mark that the other fields are ready.
    providerContext.GuidCount = PROVIDER_GUIDS;
}

NTSTATUS MpxWinWmiRegistration(DEVICE_OBJECT *device)
{
    // Registering makes WMI query the device for its blocks through ZxDsmCustomSystemControl, so
    // the context has to be filled before the call below.
    InitContext();
    NTSTATUS status = IoWMIRegistrationControl(device, WMIREG_ACTION_REGISTER);
    LOG_WMI(ZX_LOG_DEBUG, "MpxWinWmiRegistration: Register WMI for device(0x%x) status(%x)",
            (unsigned)(uintptr_t)device, (unsigned)status);
    return status;
}

NTSTATUS MpxWinWmiDeRegistration(DEVICE_OBJECT *device)
{
    // The context stays filled, so the device can be registered again later.
    NTSTATUS status = IoWMIRegistrationControl(device, WMIREG_ACTION_DEREGISTER);
    LOG_WMI(ZX_LOG_DEBUG, "MpxWinWmiDeRegistration: DeRegister WMI for device(0x%x) status(%x)",
            (unsigned)(uintptr_t)device, (unsigned)status);
    return status;
}

NTSTATUS ZxDsmCustomSystemControl(DEVICE_OBJECT *device, IRP *irp)
{
    auto *ext = static_cast<ZxDsmControlExtension *>(device->DeviceExtension);
    // Keeps the device from being removed while the request is handled. Failure means removal has
    // begun, and the IRP is then completed here with that status.
    NTSTATUS status = IoAcquireRemoveLock(&ext->removeLock, irp);
    if (!NT_SUCCESS(status))
        return ZarvoWinCompleteRequest(irp, status, 0);
    InitContext();
    SYSCTL_IRP_DISPOSITION disposition = IrpNotWmi;
    // The disposition tells who still owes the IRP its completion, and each case below must settle
    // that exactly once.
    status = WmiSystemControl(&providerContext, device, irp, &disposition);
    switch (disposition) {
    // The library or QueryDataBlock has taken care of the IRP, so it must not be touched again.
    case IrpProcessed:
        break;
    case IrpNotCompleted:
        // Read before completion, because the IRP may be freed as soon as it is completed.
        status = irp->IoStatus.Status;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        break;
    // Requests that are not WMI or are meant for another device go down the stack. The current
    // stack location is skipped as no completion routine is needed.
    default:
        IoSkipCurrentIrpStackLocation(irp);
        status = IoCallDriver(ext->lower, irp);
        break;
    }
    // The IRP pointer serves here only as the tag matching the acquire; the IRP itself may already
    // be gone.
    IoReleaseRemoveLock(&ext->removeLock, irp);
    LOG_WMI(ZX_LOG_DEBUG, "ZxDsmCustomSystemControl: Wmi request on device(0x%x) status(%x)",
            (unsigned)(uintptr_t)device, (unsigned)status);
    return status;
}
