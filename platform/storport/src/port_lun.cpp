// Logical units: the PDOs of the LUNs an adapter found, their identifiers as
// the Plug and Play manager reads them, and their Plug and Play life.
//
// Identifiers follow the SCSI port convention: device id
// "SCSI\<type>&Ven_<vendor>&Prod_<product>&Rev_<revision>" (fields trimmed);
// hardware ids from the most to the least specific, with the INQUIRY fields
// at full width and blanks written as '_', ending in the generic id
// ("GenDisk" for a disk); compatible ids "SCSI\<type>" and "SCSI\RAW";
// instance id PathId, TargetId and Lun as two hex digits each.
#include <cstdio>

#include "port_private.h"

namespace qvstor::port
{
namespace
{

// The code is the peripheral device type from INQUIRY byte 0. An unlisted code yields "Other" and
// never null, so callers can append the result to a string without a test.
const char *type_name(UCHAR type)
{
    switch (type) {
    case 0x00:
        return "Disk";
    case 0x01:
        return "Sequential";
    case 0x02:
        return "Printer";
    case 0x03:
        return "Processor";
    case 0x04:
        return "Worm";
    case 0x05:
        return "CdRom";
    case 0x06:
        return "Scanner";
    case 0x07:
        return "Optical";
    case 0x08:
        return "Changer";
    case 0x09:
        return "Net";
    case 0x0C:
        return "Array";
    case 0x0D:
        return "Enclosure";
    default:
        return "Other";
    }
}

// Null means the type has no generic id, as for 0x03 or 0x0D, so the caller must test before
// making a string of it. Types 0x04 and 0x07 share one id here although type_name tells them
// apart.
const char *generic_id(UCHAR type)
{
    switch (type) {
    case 0x00:
        return "GenDisk";
    case 0x01:
        return "GenSequential";
    case 0x02:
        return "GenPrinter";
    case 0x04:
    case 0x07:
        return "GenOptical";
    case 0x05:
        return "GenCdRom";
    case 0x06:
        return "GenScanner";
    case 0x08:
        return "GenChanger";
    default:
        return nullptr;
    }
}

// Characters an identifier may not hold (blanks, controls, commas, non-ASCII)
// become '_'.
std::string id_text(std::string s)
{
    // The replacement is one for one, so a field passed at full width keeps its width and the ids
    // built from it keep their fixed columns.
    for (char &c : s) {
        unsigned char u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u >= 0x7F || c == ',')
            c = '_';
    }
    return s;
}

UCHAR device_type(const PortLun *lun)
{
    // The top three bits of byte 0 are the peripheral qualifier and are masked off: 0x05 and 0x25
    // both give type 5.
    return lun->Inquiry[0] & 0x1F;
}

std::string device_id(const PortLun *lun)
{
    // Fields are trimmed before id_text runs, so padding vanishes while inner blanks turn into
    // '_': product "FAST DISK" padded to 16 becomes "FAST_DISK".
    return id_text(std::string("SCSI\\") + type_name(device_type(lun)) + "&Ven_" +
                   inquiry_field(lun, 8, 8, true) + "&Prod_" + inquiry_field(lun, 16, 16, true) + "&Rev_" +
                   inquiry_field(lun, 32, 4, true));
}

// The LUN is not const because lun_mpio_claimed stores its decision in it the first time it is
// asked.
std::vector<std::string> hardware_ids(PortLun *lun)
{
    std::string type = type_name(device_type(lun));
    std::string vendor = id_text(inquiry_field(lun, 8, 8, false));
    std::string product = id_text(inquiry_field(lun, 16, 16, false));
    std::string revision = id_text(inquiry_field(lun, 32, 4, false));
    // The untrimmed fields are 8, 16 and 4 characters long whatever the device returned, so
    // revision.substr(0, 1) has a character to take. Revision "1.05" contributes "1" to the last
    // two ids.
    std::vector<std::string> ids = {
        "SCSI\\" + type + vendor + product + revision,
        "SCSI\\" + type + vendor + product,
        "SCSI\\" + type + vendor,
        "SCSI\\" + vendor + product + revision.substr(0, 1),
        vendor + product + revision.substr(0, 1),
    };
    // A LUN MPIO claims keeps its generic id to itself: the class driver
    // binds to MPIO's disk instead.
    const char *generic = generic_id(device_type(lun));
    if (generic != nullptr && !lun_mpio_claimed(lun))
        ids.push_back(generic);
    return ids;
}

std::vector<std::string> compatible_ids(const PortLun *lun)
{
    return {std::string("SCSI\\") + type_name(device_type(lun)), "SCSI\\RAW"};
}

// A pool copy of one string (or, with `multi`, a list ended by an empty
// string) for an answer the PnP manager frees.
PVOID pool_strings(const std::vector<std::string> &list, bool multi)
{
    // Room for each string with its terminator, plus one closing zero. The list {"AB", "C"} needs
    // 1 + 3 + 2 = 6 characters, stored as A B 0 C 0 0.
    size_t chars = 1;
    for (const auto &s : list)
        chars += s.size() + 1;
    auto *buffer = static_cast<PWCHAR>(ExAllocatePoolWithTag(PagedPool, chars * sizeof(WCHAR), kIdTag));
    if (buffer == nullptr)
        return nullptr;
    size_t at = 0;
    for (const auto &s : list) {
        for (unsigned char c : s)
            buffer[at++] = c;
        buffer[at++] = 0;
        // A single-string answer stops after the first entry; the zero written after the loop
        // still fits, because the count above includes it.
        if (!multi)
            break;
    }
    buffer[at] = 0;
    return buffer;
}

// On success the pool buffer travels in the IRP's information field and belongs to the PnP
// manager, so nothing here frees it. A null answer after the switch can only mean that the
// allocation failed.
NTSTATUS query_id(PortLun *lun, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    PVOID answer = nullptr;
    switch (stack->Parameters.QueryId.IdType) {
    case BusQueryDeviceID:
        answer = pool_strings({device_id(lun)}, false);
        break;
    case BusQueryHardwareIDs:
        answer = pool_strings(hardware_ids(lun), true);
        break;
    case BusQueryCompatibleIDs:
        answer = pool_strings(compatible_ids(lun), true);
        break;
    case BusQueryInstanceID: {
        char text[16];
        // Path 1, target 10, LUN 3 gives "010A03". Fixed width keeps the ids distinct: without it,
        // 1/10 and 11/0 could run together.
        std::snprintf(text, sizeof text, "%02X%02X%02X", lun->PathId, lun->TargetId, lun->Lun);
        answer = pool_strings({text}, false);
        break;
    }
    default: {
        // The status is read before completion because the IRP may be freed as soon as
        // IoCompleteRequest is called.
        NTSTATUS status = irp->IoStatus.Status;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return status;
    }
    }
    if (answer == nullptr)
        return port_complete(irp, STATUS_INSUFFICIENT_RESOURCES);
    return port_complete(irp, STATUS_SUCCESS, reinterpret_cast<ULONG_PTR>(answer));
}

NTSTATUS query_text(PortLun *lun, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    std::string text;
    if (stack->Parameters.QueryDeviceText.DeviceTextType == DeviceTextDescription) {
        text = inquiry_field(lun, 8, 8, true) + " " + inquiry_field(lun, 16, 16, true) +
               (device_type(lun) == 0 ? " SCSI Disk Device" : " SCSI Device");
    } else if (stack->Parameters.QueryDeviceText.DeviceTextType == DeviceTextLocationInformation) {
        char location[64];
        // The numbers are decimal here, unlike in the instance id. The longest text, with 255
        // three times, is 38 characters and fits the buffer.
        std::snprintf(location, sizeof location, "Bus Number %u, Target Id %u, LUN %u", lun->PathId,
                      lun->TargetId, lun->Lun);
        text = location;
    } else {
        NTSTATUS status = irp->IoStatus.Status;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return status;
    }
    PVOID answer = pool_strings({text}, false);
    if (answer == nullptr)
        return port_complete(irp, STATUS_INSUFFICIENT_RESOURCES);
    return port_complete(irp, STATUS_SUCCESS, reinterpret_cast<ULONG_PTR>(answer));
}

NTSTATUS query_capabilities(PortLun *lun, PIRP irp)
{
    // The sender's own structure is filled in place; fields not assigned below keep the values it
    // arrived with.
    PDEVICE_CAPABILITIES caps = IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceCapabilities.Capabilities;
    if (caps == nullptr)
        return port_complete(irp, STATUS_INVALID_PARAMETER);
    caps->UniqueID = 0; // the instance id is unique under its adapter only
    caps->SilentInstall = 1;
    caps->RawDeviceOK = lun_mpio_claimed(lun) ? 1 : 0; // a path of MPIO starts without a driver
    caps->Removable = 0;
    caps->SurpriseRemovalOK = 1;
    caps->EjectSupported = 0;
    // Path in bits 16 to 23, target in 8 to 15, LUN in 0 to 7: path 1, target 2, LUN 3 gives
    // 0x00010203.
    caps->Address = (ULONG(lun->PathId) << 16) | (ULONG(lun->TargetId) << 8) | lun->Lun;
    caps->UINumber = lun->TargetId;
    caps->DeviceState[PowerSystemWorking] = PowerDeviceD0;
    // Every system state from the first sleeping state up to, but not including,
    // PowerSystemMaximum maps to D3.
    for (int s = PowerSystemSleeping1; s < PowerSystemMaximum; s++)
        caps->DeviceState[s] = PowerDeviceD3;
    return port_complete(irp, STATUS_SUCCESS);
}

NTSTATUS target_relation(PortLun *lun, PIRP irp)
{
    auto *relations =
        static_cast<PDEVICE_RELATIONS>(ExAllocatePoolWithTag(PagedPool, sizeof(DEVICE_RELATIONS), kPoolTag));
    if (relations == nullptr)
        return port_complete(irp, STATUS_INSUFFICIENT_RESOURCES);
    // DEVICE_RELATIONS already has space for one object, so its plain size is enough. The PnP
    // manager drops the reference taken below and frees the block.
    relations->Count = 1;
    relations->Objects[0] = lun->Header.Self;
    ObReferenceObject(lun->Header.Self);
    return port_complete(irp, STATUS_SUCCESS, reinterpret_cast<ULONG_PTR>(relations));
}

// REMOVE_DEVICE: the PDO goes when its LUN is gone (or its adapter is);
// a LUN still present keeps its PDO for the next enumeration.
NTSTATUS remove(PortLun *lun, PIRP irp)
{
    // The state flags change before the flush. Removed stays TRUE, even for a PDO that is kept,
    // until the next START_DEVICE clears it.
    lun->Started = FALSE;
    lun->Removed = TRUE;
    lun_flush_held(lun, SRB_STATUS_NO_DEVICE, STATUS_DEVICE_DOES_NOT_EXIST);
    // MPIO waits for what it sent down this path, so held requests go first.
    lun_mpio_departure(lun);
    lun_wait_idle(lun);
    InterlockedExchange(&lun->Claimed, 0);
    port_complete(irp, STATUS_SUCCESS);
    // Copied out because lun_delete may free the LUN, while scan_unlock still needs the adapter
    // afterwards.
    PortAdapter *adapter = lun->Adapter;
    scan_lock(adapter);
    // Carries the decision out of the spin lock: IoDeleteDevice may not be called at
    // DISPATCH_LEVEL, so the deletion waits until the lock is released. The scan lock covers both
    // the decision and the deletion.
    bool gone = false;
    KIRQL irql;
    KeAcquireSpinLock(&adapter->LunLock, &irql);
    if (!lun->Present || adapter->Removed) {
        RemoveEntryList(&lun->AdapterLink);
        gone = true;
    } else {
        lun->SurpriseRemoved = FALSE;
    }
    KeReleaseSpinLock(&adapter->LunLock, irql);
    if (gone)
        lun_delete(lun);
    scan_unlock(adapter);
    return STATUS_SUCCESS;
}

} // namespace

// Bytes past InquiryLength or outside printable ASCII read as blanks, so without trimming the
// result is exactly `length` characters. With 34 bytes of INQUIRY data, the revision at offset 32
// is two real characters and two blanks. Hardware ids and the MPIO claim query both use this fixed
// width.
std::string inquiry_field(const PortLun *lun, ULONG offset, ULONG length, bool trim)
{
    std::string field;
    for (ULONG i = offset; i < offset + length; i++)
        field.push_back(i < lun->InquiryLength && lun->Inquiry[i] >= 0x20 && lun->Inquiry[i] < 0x7F
                            ? static_cast<char>(lun->Inquiry[i])
                            : ' ');
    if (trim) {
        while (!field.empty() && field.back() == ' ')
            field.pop_back();
        // An all-blank field is already empty by now, so the search finds nothing and the result
        // is an empty string.
        size_t first = field.find_first_not_of(' ');
        field = first == std::string::npos ? std::string() : field.substr(first);
    }
    return field;
}

NTSTATUS lun_create(PortAdapter *adapter, UCHAR pathId, UCHAR targetId, UCHAR number, qv::san::Wwpn initiator,
                    qv::san::Wwpn target, const UCHAR *inquiry, ULONG inquiryLength, const CHAR *serial,
                    const UCHAR *vpd83, ULONG vpd83Length, PortLun **out)
{
    PDEVICE_OBJECT pdo;
    // The LUN lives in the device extension and ends with the device object. IoCreateDevice zeroes
    // the extension, so fields not set below start at zero; for MpioClaim that means "not asked
    // yet". On failure `*out` is left untouched.
    NTSTATUS status = IoCreateDevice(Globals->Driver, sizeof(PortLun), NULL, FILE_DEVICE_MASS_STORAGE,
                                     FILE_AUTOGENERATED_DEVICE_NAME | FILE_DEVICE_SECURE_OPEN, FALSE, &pdo);
    if (!NT_SUCCESS(status))
        return status;
    auto *lun = static_cast<PortLun *>(pdo->DeviceExtension);
    lun->Header.Signature = kLunSignature;
    lun->Header.Self = pdo;
    lun->Adapter = adapter;
    lun->PathId = pathId;
    lun->TargetId = targetId;
    lun->Lun = number;
    lun->Initiator = initiator;
    lun->Target = target;
    // The stored length is clamped to the array, and inquiry_field later uses it as its read
    // limit.
    lun->InquiryLength = inquiryLength < kInquiryLength ? inquiryLength : kInquiryLength;
    std::memcpy(lun->Inquiry, inquiry, lun->InquiryLength);
    std::snprintf(lun->Serial, sizeof lun->Serial, "%s", serial);
    lun->Vpd83Length = vpd83Length < kVpd83Length ? vpd83Length : kVpd83Length;
    std::memcpy(lun->Vpd83, vpd83, lun->Vpd83Length);
    KeInitializeSpinLock(&lun->QueueLock);
    InitializeListHead(&lun->Held);
    InitializeListHead(&lun->Active);
    KeInitializeEvent(&lun->Idle, NotificationEvent, TRUE);
    pdo->Flags |= DO_DIRECT_IO | DO_BUS_ENUMERATED_DEVICE | DO_POWER_PAGABLE;
    pdo->AlignmentRequirement = kAlignmentMask;
    // The I/O manager clears this flag only for devices created in DriverEntry; while it is set,
    // no other driver can attach to the PDO.
    pdo->Flags &= ~DO_DEVICE_INITIALIZING;
    lun->Present = TRUE;
    KIRQL irql;
    KeAcquireSpinLock(&adapter->LunLock, &irql);
    // Linked last, so whoever walks the list under LunLock finds the LUN fully filled in.
    InsertTailList(&adapter->Luns, &lun->AdapterLink);
    KeReleaseSpinLock(&adapter->LunLock, irql);
    *out = lun;
    return STATUS_SUCCESS;
}

// The list link is not touched here, so the caller must unlink the LUN first, as remove does. The
// pointer must not be used after the call.
void lun_delete(PortLun *lun)
{
    lun_flush_held(lun, SRB_STATUS_NO_DEVICE, STATUS_DEVICE_DOES_NOT_EXIST);
    lun_wait_idle(lun);
    lun->Deleted = TRUE;
    IoDeleteDevice(lun->Header.Self);
}

NTSTATUS lun_pnp(PortLun *lun, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    switch (stack->MinorFunction) {
    case IRP_MN_START_DEVICE:
        // A PDO kept through an earlier removal can start again, hence the two resets. They come
        // before MPIO is told of the path.
        lun->Started = TRUE;
        lun->SurpriseRemoved = FALSE;
        lun->Removed = FALSE;
        // This test also settles MpioClaim; lun_mpio_arrival does nothing unless that already says
        // claimed. If MPIO refuses the path, the start still succeeds.
        if (lun_mpio_claimed(lun))
            lun_mpio_arrival(lun);
        return port_complete(irp, STATUS_SUCCESS);
    case IRP_MN_QUERY_ID:
        return query_id(lun, irp);
    case IRP_MN_QUERY_DEVICE_TEXT:
        return query_text(lun, irp);
    case IRP_MN_QUERY_CAPABILITIES:
        return query_capabilities(lun, irp);
    case IRP_MN_QUERY_DEVICE_RELATIONS:
        if (stack->Parameters.QueryDeviceRelations.Type == TargetDeviceRelation)
            return target_relation(lun, irp);
        break;
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_STOP_DEVICE:
    case IRP_MN_DEVICE_USAGE_NOTIFICATION:
        return port_complete(irp, STATUS_SUCCESS);
    case IRP_MN_SURPRISE_REMOVAL:
        // The PDO stays linked and allocated until REMOVE_DEVICE. Telling MPIO here clears
        // MpioArrived, so the departure call in the later removal does nothing.
        lun->SurpriseRemoved = TRUE;
        lun->Started = FALSE;
        lun_flush_held(lun, SRB_STATUS_NO_DEVICE, STATUS_DEVICE_DOES_NOT_EXIST);
        lun_mpio_departure(lun);
        return port_complete(irp, STATUS_SUCCESS);
    case IRP_MN_REMOVE_DEVICE:
        return remove(lun, irp);
    default:
        break;
    }
    // Not answered here: the status stays what the sender set.
    NTSTATUS status = irp->IoStatus.Status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

NTSTATUS lun_power(PortLun *, PIRP irp)
{
    // Called while the IRP is still ours, since it must not be touched after completion. Set and
    // query requests succeed without any device work; other power requests go back with their
    // status unchanged.
    PoStartNextPowerIrp(irp);
    UCHAR minor = IoGetCurrentIrpStackLocation(irp)->MinorFunction;
    if (minor == IRP_MN_SET_POWER || minor == IRP_MN_QUERY_POWER)
        return port_complete(irp, STATUS_SUCCESS);
    NTSTATUS status = irp->IoStatus.Status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

} // namespace qvstor::port
