// The adapter: one functional device per HBA, its Plug and Play life, and the
// scan of its buses that turns REPORT LUNS answers into LUN PDOs.
//
// A scan keeps what it cannot see: a target port that does not answer
// (selection time-out, hung storage processor, fabric unreachable) keeps the
// LUNs it had, so a path fault never makes disks vanish; only a target's own
// REPORT LUNS answer, or the target leaving the zone, removes LUNs.
#include <algorithm>
#include <cstdio>
#include <new>

#include "port_private.h"
#include "port_registry.h"

namespace qvstor::port
{
namespace
{

std::u16string port_device_name(LONG number)
{
    char text[40];
    std::snprintf(text, sizeof text, "\\Device\\ScsiPort%ld", static_cast<long>(number));
    return to_u16(text);
}

// Both adapter_start and adapter_remove build the link from the port number, so the link can be
// deleted without storing its name.
std::u16string port_link_name(LONG number)
{
    char text[40];
    std::snprintf(text, sizeof text, "\\DosDevices\\Scsi%ld:", static_cast<long>(number));
    return to_u16(text);
}

// Borrows the string's buffer instead of copying it, so the string must outlive the result and
// stay unchanged. Lengths are in bytes without the terminator: "\Device\ScsiPort0" has 17
// characters and gives 34.
UNICODE_STRING counted(const std::u16string &s)
{
    UNICODE_STRING u;
    u.Buffer = const_cast<PWSTR>(s.c_str());
    u.Length = static_cast<USHORT>(s.size() * sizeof(WCHAR));
    u.MaximumLength = u.Length;
    return u;
}

// Takes the lowest free number, or returns -1 when all kMaxPorts are in use. Test and set happen
// under one lock hold, so two adapters added at once cannot get the same number.
LONG allocate_port_number()
{
    KIRQL irql;
    KeAcquireSpinLock(&Globals->PortNumberLock, &irql);
    LONG number = -1;
    for (ULONG i = 0; i < kMaxPorts && number < 0; i++)
        if (!Globals->PortNumberUsed[i]) {
            Globals->PortNumberUsed[i] = true;
            number = static_cast<LONG>(i);
        }
    KeReleaseSpinLock(&Globals->PortNumberLock, irql);
    return number;
}

void free_port_number(LONG number)
{
    if (number < 0)
        return;
    KIRQL irql;
    KeAcquireSpinLock(&Globals->PortNumberLock, &irql);
    Globals->PortNumberUsed[number] = false;
    KeReleaseSpinLock(&Globals->PortNumberLock, irql);
}

// Returning STATUS_MORE_PROCESSING_REQUIRED stops the completion here, which leaves the IRP with
// forward_and_wait's caller; that caller must complete it again.
NTSTATUS signal_event(PDEVICE_OBJECT, PIRP, PVOID context)
{
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Sends the IRP down and waits for the lower driver to complete it.
NTSTATUS forward_and_wait(PortAdapter *adapter, PIRP irp)
{
    // The event lives on this stack, so the function must not return while the lower driver can
    // still signal it. The wait therefore has no time-out, and the completion routine is set for
    // success, error and cancel alike.
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, signal_event, &done, TRUE, TRUE, TRUE);
    if (IoCallDriver(adapter->Lower, irp) == STATUS_PENDING)
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, NULL);
    return irp->IoStatus.Status;
}

// ---- commands of the scan ---------------------------------------------------------------

// Sends one command of the scan, trying again on the unit attentions and
// BUSY answers every first command of a nexus may meet. True when it ended
// GOOD (an underrun is fine).
bool scan_command(qv::san::Client &client, qv::san::Wwpn initiator, qv::san::Wwpn target, ULONG lun,
                  const Cdb &cdb, UCHAR *data, ULONG length, ULONG *received)
{
    // At most four attempts, with no pause between them. A unit attention on the first and GOOD on
    // the second gives true; four BUSY answers give false.
    for (int attempt = 0; attempt < 4; attempt++) {
        qv::san::Command command;
        command.initiator = initiator;
        command.target = target;
        command.lun = lun;
        command.cdb = std::span<const uint8_t>(cdb.bytes, cdb.length);
        command.direction = qv::san::DataDirection::In;
        command.dataIn = std::span<uint8_t>(data, length);
        command.timeoutMs = kScanTimeoutMs;
        qv::san::Reply reply = client.execute(command);
        // An undelivered command is given up at once, so a silent target port does not use up the
        // remaining attempts.
        if (reply.transport != qv::san::Transport::Delivered)
            return false;
        if (reply.scsiStatus == qv::san::kGood) {
            // Written on GOOD only, and may be less than length. After a false return the caller's
            // variable still holds its old value and must not be used.
            if (received != nullptr)
                *received = reply.dataInLength;
            return true;
        }
        SenseCodes sense;
        // A CHECK CONDITION is repeated only when its sense data can be decoded and names one of
        // the two passing conditions; other errors end the command.
        bool retry = reply.scsiStatus == qv::san::kBusy || reply.scsiStatus == qv::san::kTaskSetFull ||
                     (reply.scsiStatus == qv::san::kCheckCondition &&
                      decode_sense(reply.sense, reply.senseLength, sense) &&
                      (sense.key == SCSI_SENSE_UNIT_ATTENTION || sense.key == SCSI_SENSE_ABORTED_COMMAND));
        if (!retry)
            return false;
    }
    return false;
}

// The LUN numbers a target reports; false when it did not answer.
bool report_luns(qv::san::Client &client, qv::san::Wwpn initiator, qv::san::Wwpn target,
                 std::vector<UCHAR> &luns)
{
    // Room for the 8-byte header and 256 entries of 8 bytes, 2056 bytes in all.
    constexpr ULONG kLength = 8 + 8 * 256;
    std::vector<UCHAR> data(kLength);
    ULONG received = 0;
    // REPORT LUNS goes to LUN 0. The test for 8 received bytes guards the subtraction below, which
    // would wrap around on a shorter answer.
    if (!scan_command(client, initiator, target, 0, cdb_report_luns(kLength), data.data(), kLength,
                      &received) ||
        received < 8)
        return false;
    ULONG listed = get_be32(data.data()) / 8;
    // The list length in the header may exceed what arrived, so the smaller count wins. A length
    // of 32 announces 4 entries, but with 24 bytes received only (24 - 8) / 8 = 2 are read.
    ULONG entries = std::min<ULONG>(listed, (received - 8) / 8);
    luns.clear();
    for (ULONG i = 0; i < entries; i++) {
        int number = lun_from_report_entry(data.data() + 8 + 8 * i);
        // Entries that yield no usable number are skipped and repeated ones dropped, so
        // scan_target handles a number once per scan.
        if (number >= 0 && std::find(luns.begin(), luns.end(), static_cast<UCHAR>(number)) == luns.end())
            luns.push_back(static_cast<UCHAR>(number));
    }
    // An empty list also counts as an answer: scan_target then marks all LUNs of that target
    // missing. That is why a target that did not answer must return false instead.
    return true;
}

// What tells one logical unit from another at the same address. It starts zeroed, so a page the
// unit does not offer compares as empty.
struct Identity {
    UCHAR Inquiry[kInquiryLength] = {};
    ULONG InquiryLength = 0;
    CHAR Serial[kSerialLength] = {};
    UCHAR Vpd83[kVpd83Length] = {};
    ULONG Vpd83Length = 0;
};

// Failed means nothing was learned and the known LUN stays; NotPresent means the target answered
// that no device is connected, and the known LUN goes.
enum class IdentityResult { Ok, NotPresent, Failed };

// Only the standard INQUIRY decides the result. The serial number and device identification pages
// are optional, and their absence still gives Ok with empty fields.
IdentityResult read_identity(qv::san::Client &client, qv::san::Wwpn initiator, qv::san::Wwpn target,
                             UCHAR lun, Identity &id)
{
    ULONG received = 0;
    if (!scan_command(client, initiator, target, lun, cdb_inquiry(0, false, kInquiryLength), id.Inquiry,
                      kInquiryLength, &received) ||
        received < 5)
        return IdentityResult::Failed;
    id.InquiryLength = received;
    // Peripheral qualifier: 0 = a device is connected at this LUN.
    if ((id.Inquiry[0] >> 5) != 0)
        return IdentityResult::NotPresent;
    UCHAR page[4 + 255] = {};
    if (scan_command(client, initiator, target, lun, cdb_inquiry(0x80, true, sizeof page), page, sizeof page,
                     &received) &&
        received >= 4 && page[1] == 0x80) {
        // Bounded by the page's own length, by the bytes that arrived and by the space in Serial
        // less its terminator. A page length of 20 with 16 bytes received copies at most 12.
        ULONG n = std::min<ULONG>(std::min<ULONG>(page[3], received - 4), kSerialLength - 1);
        std::memcpy(id.Serial, page + 4, n);
        id.Serial[n] = 0;
    }
    // The length is cut to what both the page header and the transfer cover. It must be 0 on
    // failure, because a rejected answer may already have left bytes in the buffer.
    if (scan_command(client, initiator, target, lun, cdb_inquiry(0x83, true, kVpd83Length), id.Vpd83,
                     kVpd83Length, &received) &&
        received >= 4 && id.Vpd83[1] == 0x83)
        id.Vpd83Length = std::min<ULONG>(received, 4 + get_be16(id.Vpd83 + 2));
    else
        id.Vpd83Length = 0;
    return IdentityResult::Ok;
}

// Compares at most the first 36 bytes of the standard INQUIRY data, fewer if either side is
// shorter: stored 96 and new 36 compare 36. The page 0x83 lengths must match before the bytes are
// compared, since one length serves both buffers.
bool same_identity(const PortLun *lun, const Identity &id)
{
    ULONG standard = std::min<ULONG>(36, std::min(lun->InquiryLength, id.InquiryLength));
    return std::memcmp(lun->Inquiry, id.Inquiry, standard) == 0 && lun->Vpd83Length == id.Vpd83Length &&
           std::memcmp(lun->Vpd83, id.Vpd83, id.Vpd83Length) == 0 && std::strcmp(lun->Serial, id.Serial) == 0;
}

// Calls fn(lun) for each LUN in the adapter's list, under the LUN lock.
template <typename Fn> void for_each_lun(PortAdapter *adapter, Fn fn)
{
    // fn runs at DISPATCH_LEVEL with the lock held, so it must not wait or take LunLock again. It
    // must not unlink its entry either, because the loop reads the entry's Flink afterwards.
    KIRQL irql;
    KeAcquireSpinLock(&adapter->LunLock, &irql);
    for (PLIST_ENTRY e = adapter->Luns.Flink; e != &adapter->Luns; e = e->Flink)
        fn(CONTAINING_RECORD(e, PortLun, AdapterLink));
    KeReleaseSpinLock(&adapter->LunLock, irql);
}

// Marks the target's LUNs not listed in keep as missing, or all of them when keep is null. The
// entries stay in the list; adapter_bus_relations then leaves them out of its answer.
void mark_missing(PortAdapter *adapter, UCHAR pathId, UCHAR targetId, const std::vector<UCHAR> *keep)
{
    for_each_lun(adapter, [&](PortLun *lun) {
        if (lun->PathId != pathId || lun->TargetId != targetId || !lun->Present)
            return;
        if (keep == nullptr || std::find(keep->begin(), keep->end(), lun->Lun) == keep->end())
            lun->Present = FALSE;
    });
}

// The present LUN at an address; with `reference`, referenced under the lock
// so that it cannot be deleted before the caller is done.
PortLun *present_lun(PortAdapter *adapter, UCHAR pathId, UCHAR targetId, UCHAR number, bool reference = false)
{
    PortLun *found = nullptr;
    for_each_lun(adapter, [&](PortLun *lun) {
        // The walk cannot stop early, so the test on found keeps a second match from replacing the
        // first or taking another reference.
        if (found == nullptr && lun->Present && !lun->Deleted && lun->PathId == pathId &&
            lun->TargetId == targetId && lun->Lun == number) {
            found = lun;
            if (reference)
                ObReferenceObject(lun->Header.Self);
        }
    });
    return found;
}

// Brings the LUNs of one target in line with its own answers. The caller holds the scan lock,
// which keeps adapter_bus_relations and adapter_remove from deleting the unreferenced LUN that
// present_lun returns here.
void scan_target(qv::san::Client &client, PortAdapter *adapter, UCHAR pathId, UCHAR targetId,
                 qv::san::Wwpn initiator, qv::san::Wwpn target)
{
    std::vector<UCHAR> luns;
    if (!report_luns(client, initiator, target, luns))
        return;
    // Done before the loop, so LUNs the target no longer lists are marked even if reading the
    // identity of others fails.
    mark_missing(adapter, pathId, targetId, &luns);
    for (UCHAR number : luns) {
        auto id = std::make_unique<Identity>();
        IdentityResult result = read_identity(client, initiator, target, number, *id);
        PortLun *existing = present_lun(adapter, pathId, targetId, number);
        if (result == IdentityResult::Failed)
            continue; // what it had, it keeps
        if (result == IdentityResult::Ok && existing != nullptr && same_identity(existing, *id))
            continue;
        // Reached when the identity changed or the device is gone. On a change the old PDO loses
        // its Present flag before a new one is created at the same address, so present_lun finds
        // only the new one.
        if (existing != nullptr) {
            KIRQL irql;
            KeAcquireSpinLock(&adapter->LunLock, &irql);
            existing->Present = FALSE; // another logical unit took its number
            KeReleaseSpinLock(&adapter->LunLock, irql);
        }
        if (result == IdentityResult::NotPresent)
            continue;
        PortLun *created;
        NTSTATUS status = lun_create(adapter, pathId, targetId, number, initiator, target, id->Inquiry,
                                     id->InquiryLength, id->Serial, id->Vpd83, id->Vpd83Length, &created);
        // A failure is only logged, and the loop goes on with the target's next LUN.
        if (!NT_SUCCESS(status))
            DbgPrint("qvstorport: Scsi%ld: no PDO for %u:%u:%u (0x%08x)\n",
                     static_cast<long>(adapter->PortNumber), pathId, targetId, number,
                     static_cast<unsigned>(status));
    }
}

// ---- start, relations, removal ------------------------------------------------------------

NTSTATUS adapter_start(PortAdapter *adapter)
{
    HANDLE handle;
    NTSTATUS status = IoOpenDeviceRegistryKey(adapter->Pdo, PLUGPLAY_REGKEY_DEVICE, KEY_READ, &handle);
    std::u16string hbaName;
    if (NT_SUCCESS(status)) {
        RegKey key;
        key.adopt(handle);
        key.read_string(u"HbaName", hbaName);
    }
    // Covers an unopened key as well as a missing or empty value; without the name the adapter
    // cannot be matched to an HBA of the fabric.
    if (hbaName.empty()) {
        DbgPrint("qvstorport: adapter instance without Device Parameters\\HbaName\n");
        return STATUS_DEVICE_CONFIGURATION_ERROR;
    }
    adapter->HbaName = to_utf8(hbaName);
    // Held while the buses are rebuilt, so that no scan walks the vector during the change.
    scan_lock(adapter);
    adapter->Buses.clear();
    status = STATUS_SUCCESS;
    if (qv::san::Client *client = port_client()) {
        bool found = false;
        for (const qv::san::Hba &hba : client->hbas()) {
            if (hba.name != adapter->HbaName)
                continue;
            found = true;
            adapter->Model = hba.model;
            for (const qv::san::HbaPort &port : hba.ports) {
                // A bus's index in this vector is its path ID, which is passed on as a UCHAR. The
                // limit keeps the IDs within 0 to 254, and the HBA's port order decides which port
                // gets which.
                if (adapter->Buses.size() == 255)
                    break;
                PortBus bus;
                bus.Initiator = port.wwpn;
                bus.Name = port.name;
                adapter->Buses.push_back(std::move(bus));
            }
        }
        // The fabric answered and does not know this HBA, so the start fails, but only after the
        // scan lock is released below.
        if (!found) {
            DbgPrint("qvstorport: HBA %s is not in the fabric any more\n", adapter->HbaName.c_str());
            status = STATUS_NO_SUCH_DEVICE;
        }
    } else {
        // The fabric is unreachable: the adapter starts without buses and
        // finds them at a later rescan.
        DbgPrint("qvstorport: Scsi%ld (%s) starts without its fabric\n",
                 static_cast<long>(adapter->PortNumber), adapter->HbaName.c_str());
    }
    scan_unlock(adapter);
    if (!NT_SUCCESS(status))
        return status;

    // A stop leaves the link and the interface in place, so a second start must not create them
    // again.
    if (!adapter->LinkCreated) {
        std::u16string link = port_link_name(adapter->PortNumber);
        std::u16string name = port_device_name(adapter->PortNumber);
        UNICODE_STRING linkName = counted(link), deviceName = counted(name);
        status = IoCreateSymbolicLink(&linkName, &deviceName);
        if (!NT_SUCCESS(status))
            return status;
        adapter->LinkCreated = TRUE;
    }
    // The interface is optional: if registration fails, the adapter still starts.
    if (adapter->Interface.Buffer == NULL &&
        NT_SUCCESS(IoRegisterDeviceInterface(adapter->Pdo, &GUID_DEVINTERFACE_STORAGEPORT, NULL,
                                             &adapter->Interface)))
        IoSetDeviceInterfaceState(&adapter->Interface, TRUE);
    // Set last, because adapter_bus_relations scans and reports LUNs only for a started adapter.
    adapter->Started = TRUE;
    return STATUS_SUCCESS;
}

// Answers BusRelations with the present LUNs after a scan of the buses: a
// query is what a re-enumeration of the device tree asks of the adapter,
// and LUNs added since the last scan appear in its answer.
NTSTATUS adapter_bus_relations(PortAdapter *adapter, PIRP irp)
{
    // The scan takes the scan lock itself, so it must finish before the lock is taken below; the
    // lock is not recursive and this thread would wait for itself.
    if (adapter->Started && !adapter->Removed)
        adapter_scan(adapter);
    scan_lock(adapter);
    // LUNs that vanished before the PnP manager ever saw them go at once.
    std::vector<PortLun *> dropped;
    KIRQL irql;
    KeAcquireSpinLock(&adapter->LunLock, &irql);
    for (PLIST_ENTRY e = adapter->Luns.Flink; e != &adapter->Luns;) {
        PortLun *lun = CONTAINING_RECORD(e, PortLun, AdapterLink);
        // Steps on before the entry is unlinked, because lun_delete may later free the memory that
        // holds the link.
        e = e->Flink;
        // A missing LUN that was already reported stays in the list: the PnP manager knows its PDO
        // and must first learn of the loss from this answer.
        if (!lun->Present && !lun->Reported) {
            RemoveEntryList(&lun->AdapterLink);
            dropped.push_back(lun);
        }
    }
    KeReleaseSpinLock(&adapter->LunLock, irql);
    for (PortLun *lun : dropped)
        lun_delete(lun);

    // Another driver in the stack may have put a relations list in the IRP already. Its objects
    // are carried over with the references they hold, and the old block is freed once copied.
    auto *previous = reinterpret_cast<PDEVICE_RELATIONS>(irp->IoStatus.Information);
    ULONG count = previous != nullptr ? previous->Count : 0;
    std::vector<PortLun *> present;
    // A stopped or removed adapter adds no LUNs, and the answer then holds just the carried-over
    // objects.
    for_each_lun(adapter, [&](PortLun *lun) {
        if (lun->Present && !lun->Deleted && adapter->Started && !adapter->Removed)
            present.push_back(lun);
    });
    ULONG total = count + static_cast<ULONG>(present.size());
    // DEVICE_RELATIONS already contains one pointer. With 2 earlier objects and 3 LUNs the total
    // is 5, so 4 more pointers are added; with none the plain structure is enough.
    SIZE_T size = sizeof(DEVICE_RELATIONS) + (total > 0 ? (total - 1) * sizeof(PDEVICE_OBJECT) : 0);
    auto *relations = static_cast<PDEVICE_RELATIONS>(ExAllocatePoolWithTag(PagedPool, size, kPoolTag));
    // The earlier list is still untouched in the IRP here, and no LUN has been marked as reported.
    if (relations == nullptr) {
        scan_unlock(adapter);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    relations->Count = 0;
    for (ULONG i = 0; i < count; i++)
        relations->Objects[relations->Count++] = previous->Objects[i];
    if (previous != nullptr)
        ExFreePool(previous);
    KeAcquireSpinLock(&adapter->LunLock, &irql);
    for (PortLun *lun : present) {
        // From now on the PnP manager knows this PDO, so a later query no longer deletes it
        // directly. The reference belongs to the PnP manager, which drops it when done with the
        // list.
        lun->Reported = TRUE;
        ObReferenceObject(lun->Header.Self);
        relations->Objects[relations->Count++] = lun->Header.Self;
    }
    KeReleaseSpinLock(&adapter->LunLock, irql);
    scan_unlock(adapter);
    irp->IoStatus.Status = STATUS_SUCCESS;
    irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(relations);
    return STATUS_SUCCESS;
}

// Undoes adapter_start and adapter_add_device, and ends with the adapter's memory gone. Neither
// the adapter nor the IRP may be used after it returns.
void adapter_remove(PortAdapter *adapter, PIRP irp)
{
    // Set first, so that adapter_request_rescan stops asking for new scans while the rest is taken
    // down.
    adapter->Removed = TRUE;
    adapter->Started = FALSE;
    if (adapter->LinkCreated) {
        std::u16string link = port_link_name(adapter->PortNumber);
        UNICODE_STRING linkName = counted(link);
        IoDeleteSymbolicLink(&linkName);
        adapter->LinkCreated = FALSE;
    }
    if (adapter->Interface.Buffer != NULL) {
        IoSetDeviceInterfaceState(&adapter->Interface, FALSE);
        RtlFreeUnicodeString(&adapter->Interface);
    }
    // The PnP manager removed the children first; the PDOs it left (LUNs
    // still present) go with their parent.
    scan_lock(adapter);
    std::vector<PortLun *> luns;
    KIRQL irql;
    KeAcquireSpinLock(&adapter->LunLock, &irql);
    // The list is emptied under the spin lock, but the deletions wait until it is released.
    while (!IsListEmpty(&adapter->Luns)) {
        PortLun *lun = CONTAINING_RECORD(RemoveHeadList(&adapter->Luns), PortLun, AdapterLink);
        lun->Present = FALSE;
        luns.push_back(lun);
    }
    KeReleaseSpinLock(&adapter->LunLock, irql);
    for (PortLun *lun : luns)
        lun_delete(lun);
    // The lock is part of the adapter, so it must be released before the destructor runs.
    scan_unlock(adapter);

    // The IRP goes down while the device is still attached, and the detach follows. The lower
    // driver owns the IRP from the call on, so its status is not read back.
    IoSkipCurrentIrpStackLocation(irp);
    IoCallDriver(adapter->Lower, irp);
    IoDetachDevice(adapter->Lower);
    // Saved because the destructor ends the adapter's life, while IoDeleteDevice still needs the
    // device object whose extension holds it.
    PDEVICE_OBJECT self = adapter->Header.Self;
    free_port_number(adapter->PortNumber);
    adapter->~PortAdapter();
    IoDeleteDevice(self);
}

} // namespace

// Serialises scans, bus rebuilding, relation queries and removal. It blocks without a time-out, so
// it must not be called at DISPATCH_LEVEL or by a thread that already holds it.
void scan_lock(PortAdapter *adapter)
{
    KeWaitForSingleObject(&adapter->ScanLock, Executive, KernelMode, FALSE, NULL);
}

// Lets one waiter through. The event records no owner, so each path out of a locked region must
// call this exactly once, early returns included.
void scan_unlock(PortAdapter *adapter)
{
    KeSetEvent(&adapter->ScanLock, IO_NO_INCREMENT, FALSE);
}

// Claims the port number first because the device name contains it. The failure paths after that
// give back the number and whatever was created so far.
NTSTATUS adapter_add_device(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo)
{
    LONG number = allocate_port_number();
    if (number < 0)
        return STATUS_INSUFFICIENT_RESOURCES;
    std::u16string name = port_device_name(number);
    UNICODE_STRING deviceName = counted(name);
    PDEVICE_OBJECT fdo;
    NTSTATUS status = IoCreateDevice(driver, sizeof(PortAdapter), &deviceName, FILE_DEVICE_CONTROLLER,
                                     FILE_DEVICE_SECURE_OPEN, FALSE, &fdo);
    if (!NT_SUCCESS(status)) {
        free_port_number(number);
        return status;
    }
    // The extension is raw memory from IoCreateDevice, so the C++ members are constructed in
    // place. IoDeleteDevice runs no destructor, hence the explicit call before it here and in
    // adapter_remove.
    auto *adapter = new (fdo->DeviceExtension) PortAdapter();
    adapter->Header.Signature = kAdapterSignature;
    adapter->Header.Self = fdo;
    adapter->Pdo = pdo;
    adapter->PortNumber = number;
    // Starts signalled, meaning free; otherwise the first scan_lock would wait forever.
    KeInitializeEvent(&adapter->ScanLock, SynchronizationEvent, TRUE);
    KeInitializeSpinLock(&adapter->LunLock);
    InitializeListHead(&adapter->Luns);
    // Attached only after the locks and the list are ready, since requests can reach the device
    // once it is in the stack.
    adapter->Lower = IoAttachDeviceToDeviceStack(fdo, pdo);
    if (adapter->Lower == nullptr) {
        adapter->~PortAdapter();
        IoDeleteDevice(fdo);
        free_port_number(number);
        return STATUS_NO_SUCH_DEVICE;
    }
    fdo->Flags |= DO_DIRECT_IO | DO_POWER_PAGABLE;
    fdo->AlignmentRequirement = kAlignmentMask;
    // Cleared last: while the flag is set, the I/O manager refuses to open the device or attach
    // others to it.
    fdo->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

NTSTATUS adapter_pass_down(PortAdapter *adapter, PIRP irp)
{
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(adapter->Lower, irp);
}

// Start is handled on the way back up, after the lower drivers have done their part; the other
// requests are handled first and then passed down. A request is either completed here or handed
// on, never both.
NTSTATUS adapter_pnp(PortAdapter *adapter, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    switch (stack->MinorFunction) {
    case IRP_MN_START_DEVICE: {
        // The bus driver below must start its device before the adapter uses it. The wait returns
        // with the IRP still owned here, and port_complete finishes it even if the lower driver
        // failed.
        NTSTATUS status = forward_and_wait(adapter, irp);
        if (NT_SUCCESS(status))
            status = adapter_start(adapter);
        return port_complete(irp, status, 0);
    }
    case IRP_MN_QUERY_DEVICE_RELATIONS:
        if (stack->Parameters.QueryDeviceRelations.Type == BusRelations) {
            NTSTATUS status = adapter_bus_relations(adapter, irp);
            // A failed query ends here, so the lower drivers do not see it.
            if (!NT_SUCCESS(status))
                return port_complete(irp, status, 0);
        }
        return adapter_pass_down(adapter, irp);
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
        // A PnP IRP arrives with a not-supported status, so a driver that handles it must set
        // success before passing it down.
        irp->IoStatus.Status = STATUS_SUCCESS;
        return adapter_pass_down(adapter, irp);
    case IRP_MN_STOP_DEVICE:
        // Until the next start, relation queries neither scan nor list LUNs. The buses, the link
        // and the interface stay.
        adapter->Started = FALSE;
        irp->IoStatus.Status = STATUS_SUCCESS;
        return adapter_pass_down(adapter, irp);
    case IRP_MN_SURPRISE_REMOVAL:
        // Only scanning and reporting stop here; the link, the interface and the LUNs are released
        // by the remove request that follows.
        adapter->Started = FALSE;
        irp->IoStatus.Status = STATUS_SUCCESS;
        return adapter_pass_down(adapter, irp);
    case IRP_MN_REMOVE_DEVICE:
        irp->IoStatus.Status = STATUS_SUCCESS;
        adapter_remove(adapter, irp);
        // A constant, because adapter_remove has already given away the IRP and deleted the
        // adapter.
        return STATUS_SUCCESS;
    default:
        return adapter_pass_down(adapter, irp);
    }
}

NTSTATUS adapter_power(PortAdapter *adapter, PIRP irp)
{
    // Must come while the current stack location is still this driver's, so before the skip. Power
    // IRPs then go down through PoCallDriver instead of IoCallDriver.
    PoStartNextPowerIrp(irp);
    IoSkipCurrentIrpStackLocation(irp);
    return PoCallDriver(adapter->Lower, irp);
}

// Matches each bus's target list against the fabric's present zoning, then scans the targets still
// zoned. Results appear only as Present flags and new PDOs; adapter_bus_relations hands them to
// the PnP manager.
void adapter_scan(PortAdapter *adapter)
{
    qv::san::Client *client = port_client();
    // Without a client nothing is marked, so the LUNs keep their state.
    if (client == nullptr)
        return;
    scan_lock(adapter);
    for (size_t p = 0; p < adapter->Buses.size(); p++) {
        PortBus &bus = adapter->Buses[p];
        std::vector<qv::san::TargetPort> zoned = client->targets(bus.Initiator);
        for (const auto &t : zoned) {
            // A target's index in this list is its target ID, so new ports are appended and old
            // ones never removed here. With A and B known and B and C zoned, C becomes 2, B stays
            // 1, and A keeps 0 while its LUNs are marked missing.
            bool known = std::any_of(bus.Targets.begin(), bus.Targets.end(),
                                     [&](const qv::san::TargetPort &k) { return k.wwpn == t.wwpn; });
            if (!known && bus.Targets.size() < 255)
                bus.Targets.push_back(t);
        }
        for (size_t t = 0; t < bus.Targets.size(); t++) {
            bool zonedNow = std::any_of(zoned.begin(), zoned.end(), [&](const qv::san::TargetPort &z) {
                return z.wwpn == bus.Targets[t].wwpn;
            });
            if (!zonedNow) {
                mark_missing(adapter, static_cast<UCHAR>(p), static_cast<UCHAR>(t), nullptr);
                continue;
            }
            scan_target(*client, adapter, static_cast<UCHAR>(p), static_cast<UCHAR>(t), bus.Initiator,
                        bus.Targets[t].wwpn);
        }
    }
    scan_unlock(adapter);
}

// Does not scan by itself: the PnP manager answers with a BusRelations query, and
// adapter_bus_relations scans then. The PDO is named because the device tree node belongs to it.
void adapter_request_rescan(PortAdapter *adapter)
{
    if (!adapter->Started || adapter->Removed)
        return;
    IoInvalidateDeviceRelations(adapter->Pdo, BusRelations);
}

// The result carries a reference on the LUN's device object, which the caller must drop with
// ObDereferenceObject. Null when no present LUN has that address.
PortLun *adapter_find_lun(PortAdapter *adapter, UCHAR pathId, UCHAR targetId, UCHAR number)
{
    return present_lun(adapter, pathId, targetId, number, true);
}

} // namespace qvstor::port
