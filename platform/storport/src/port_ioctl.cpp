// Device control of the adapter and of its LUNs: SCSI pass-through (the data
// in the request's buffer, or at the caller's address; 64-bit and 32-bit
// headers), the SCSI address, the adapter's inquiry data and capabilities,
// bus rescans and resets, and the storage properties (adapter, device,
// device identifiers). Pass-through and bus resets from user mode are for
// administrators only.
//
// Every buffer a caller describes is checked against the lengths it gave
// before anything is read or written: a bad header gets a clear status and
// touches nothing.
#include <algorithm>

#include "nt/se.h"
#include "port_private.h"

namespace qvstor::port
{
namespace
{

// Pass-through reaches every LUN behind the port with any command, and a bus
// reset aborts every request on the bus: from user mode both need an
// administrator (who holds every privilege; the check asks about the
// requester being served).
bool administrator_or_kernel(PIRP irp)
{
    return irp->RequestorMode == KernelMode ||
           SeSinglePrivilegeCheck(RtlConvertLongToLuid(SE_TCB_PRIVILEGE), irp->RequestorMode);
}

// Rounds up to the next multiple of eight: 20 becomes 24, and 48 stays 48. get_inquiry_data()
// sizes its variable-length records with it, so that every record starts on an 8-byte boundary of
// the output buffer.
constexpr ULONG align8(ULONG n)
{
    return (n + 7) & ~7u;
}

// The pass-through header whatever its layout.
struct PassThrough {
    // Size of the layout that fits the caller's bitness, set by parse_pass_through() and not taken
    // from the request. Length, next to it, is the size the caller claims; pass_through() refuses
    // the request when the two differ.
    ULONG HeaderSize;
    USHORT Length;
    UCHAR PathId, TargetId, Lun;
    UCHAR CdbLength;
    UCHAR SenseInfoLength;
    // One of the SCSI_IOCTL_DATA_ values. It is still the caller's raw byte after parsing;
    // pass_through() checks its range before using it.
    UCHAR DataIn;
    ULONG DataTransferLength;
    ULONG TimeOutValue;
    ULONG_PTR Data; // offset (buffered) or address (direct)
    // Counted from the start of the system buffer in both forms: sense data goes back through that
    // buffer even when the data itself goes straight to the caller's address.
    ULONG SenseInfoOffset;
    UCHAR Cdb[16];
};

// Works for all four header layouts because they share these field names, though not their
// offsets. HeaderSize and Data are left for parse_pass_through() to set: the first is no header
// field, and the second differs in name and type between the buffered and the direct form.
template <typename Header> void read_header(const Header *h, PassThrough &pt)
{
    pt.Length = h->Length;
    pt.PathId = h->PathId;
    pt.TargetId = h->TargetId;
    pt.Lun = h->Lun;
    pt.CdbLength = h->CdbLength;
    pt.SenseInfoLength = h->SenseInfoLength;
    pt.DataIn = h->DataIn;
    pt.DataTransferLength = h->DataTransferLength;
    pt.TimeOutValue = h->TimeOutValue;
    pt.SenseInfoOffset = h->SenseInfoOffset;
    // Copies the whole array whatever CdbLength says, since that length has not been checked yet.
    std::memcpy(pt.Cdb, h->Cdb, 16);
}

// Touches just the three result fields, so the address, CDB and offsets the caller wrote come back
// to it unchanged.
template <typename Header>
void write_header(Header *h, UCHAR scsiStatus, UCHAR senseLength, ULONG transferred)
{
    h->ScsiStatus = scsiStatus;
    h->SenseInfoLength = senseLength;
    h->DataTransferLength = transferred;
}

// Reads the header of a pass-through request; false when the buffer holds none.
bool parse_pass_through(PIRP irp, bool direct, PassThrough &pt)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    PVOID buffer = irp->AssociatedIrp.SystemBuffer;
    bool is32 = IoIs32bitProcess(irp);
    // The buffered sizes serve for the direct form too, as the two differ only in whether one
    // pointer-sized field holds an offset or an address. The header is 56 bytes for a 64-bit
    // caller and 44 for a 32-bit one, whose data field is four bytes wide and needs no padding
    // before it.
    pt.HeaderSize = is32 ? sizeof(SCSI_PASS_THROUGH32) : sizeof(SCSI_PASS_THROUGH);
    if (buffer == nullptr || stack->Parameters.DeviceIoControl.InputBufferLength < pt.HeaderSize)
        return false;
    // Only the layout is settled here. Lengths, offsets and direction are still as the caller gave
    // them, and pass_through() validates them before use; the adapter's path needs no more than
    // the address fields to find the LUN.
    if (is32 && direct) {
        auto *h = static_cast<SCSI_PASS_THROUGH_DIRECT32 *>(buffer);
        read_header(h, pt);
        pt.Data = h->DataBuffer;
    } else if (is32) {
        auto *h = static_cast<SCSI_PASS_THROUGH32 *>(buffer);
        read_header(h, pt);
        pt.Data = h->DataBufferOffset;
    } else if (direct) {
        auto *h = static_cast<SCSI_PASS_THROUGH_DIRECT *>(buffer);
        read_header(h, pt);
        pt.Data = reinterpret_cast<ULONG_PTR>(h->DataBuffer);
    } else {
        auto *h = static_cast<SCSI_PASS_THROUGH *>(buffer);
        read_header(h, pt);
        pt.Data = h->DataBufferOffset;
    }
    return true;
}

// Picks the layout by the same two tests as parse_pass_through(). They have to agree, or the
// results would land at the wrong offsets of the caller's header.
void store_results(PIRP irp, bool direct, UCHAR scsiStatus, UCHAR senseLength, ULONG transferred)
{
    PVOID buffer = irp->AssociatedIrp.SystemBuffer;
    if (IoIs32bitProcess(irp)) {
        if (direct)
            write_header(static_cast<SCSI_PASS_THROUGH_DIRECT32 *>(buffer), scsiStatus, senseLength,
                         transferred);
        else
            write_header(static_cast<SCSI_PASS_THROUGH32 *>(buffer), scsiStatus, senseLength, transferred);
    } else {
        if (direct)
            write_header(static_cast<SCSI_PASS_THROUGH_DIRECT *>(buffer), scsiStatus, senseLength,
                         transferred);
        else
            write_header(static_cast<SCSI_PASS_THROUGH *>(buffer), scsiStatus, senseLength, transferred);
    }
}

// Completion routine of the IRP that pass_through() allocates. Returning
// STATUS_MORE_PROCESSING_REQUIRED stops the I/O manager from going on with that IRP, so it still
// belongs to pass_through(), which frees it after the wait. The device argument goes unused: the
// sender has no stack location of its own in the IRP.
NTSTATUS signal_event(PDEVICE_OBJECT, PIRP, PVOID context)
{
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Runs one pass-through request on the LUN and waits for it. PASSIVE_LEVEL.
NTSTATUS pass_through(PortLun *lun, PIRP irp, bool direct)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    ULONG inLength = stack->Parameters.DeviceIoControl.InputBufferLength;
    ULONG outLength = stack->Parameters.DeviceIoControl.OutputBufferLength;
    PassThrough pt;
    if (!parse_pass_through(irp, direct, pt))
        return port_complete(irp, STATUS_INVALID_PARAMETER);
    // Catches a caller built for another layout, such as one that puts 44 in Length while running
    // as a 64-bit process, where 56 is expected.
    if (pt.Length != pt.HeaderSize)
        return port_complete(irp, STATUS_REVISION_MISMATCH);
    // The results are written back into the header, so the output buffer has to hold a whole one
    // even when no data or sense is asked for.
    if (outLength < pt.HeaderSize)
        return port_complete(irp, STATUS_BUFFER_TOO_SMALL);
    // Sixteen is the size of the Cdb arrays in both the header and the SRB, so this bound is what
    // keeps the copy into the SRB inside them. A zero timeout is refused and not read as "no
    // limit".
    if (pt.CdbLength == 0 || pt.CdbLength > 16 || pt.DataIn > SCSI_IOCTL_DATA_UNSPECIFIED ||
        pt.TimeOutValue == 0 || pt.TimeOutValue > kMaxPassThroughTimeout ||
        pt.DataTransferLength > kMaxTransferLength)
        return port_complete(irp, STATUS_INVALID_PARAMETER);
    // The sum is made in 64 bits because the offset is a full 32-bit value: 0xFFFFFFF0 plus 32
    // would wrap to 16 in a ULONG and pass the test.
    if (pt.SenseInfoLength > 0 && uint64_t(pt.SenseInfoOffset) + pt.SenseInfoLength > outLength)
        return port_complete(irp, STATUS_INVALID_PARAMETER);

    auto *system = static_cast<PUCHAR>(irp->AssociatedIrp.SystemBuffer);
    PUCHAR data = nullptr;
    PMDL mdl = nullptr;
    if (pt.DataTransferLength > 0) {
        if (!direct) {
            // Data read from the device must fit the output length and data sent to it the input
            // length. With an unspecified direction either may happen, so the smaller one counts:
            // with 600 bytes in and 100 out, the limit is 100.
            uint64_t limit = pt.DataIn == SCSI_IOCTL_DATA_IN    ? outLength
                             : pt.DataIn == SCSI_IOCTL_DATA_OUT ? inLength
                                                                : std::min(inLength, outLength);
            if (pt.Data < pt.HeaderSize || uint64_t(pt.Data) + pt.DataTransferLength > limit)
                return port_complete(irp, STATUS_INVALID_PARAMETER);
            data = system + pt.Data;
        } else {
            if (pt.Data == 0)
                return port_complete(irp, STATUS_INVALID_PARAMETER);
            // The address belongs to the requesting process, so building and locking the MDL has
            // to happen in that process's context, before the request is handed on to code that
            // may run elsewhere.
            mdl = IoAllocateMdl(reinterpret_cast<PVOID>(pt.Data), pt.DataTransferLength, FALSE, FALSE, NULL);
            if (mdl == nullptr)
                return port_complete(irp, STATUS_INSUFFICIENT_RESOURCES);
            // The access is named from the memory's side: for data out the device only reads the
            // pages, while data in, or an unspecified direction, may write them and so needs them
            // writable.
            NTSTATUS locked = MmProbeAndLockPages(
                mdl, irp->RequestorMode, pt.DataIn == SCSI_IOCTL_DATA_OUT ? IoReadAccess : IoWriteAccess);
            if (!NT_SUCCESS(locked)) {
                IoFreeMdl(mdl);
                return port_complete(irp, locked);
            }
            // This is still the caller's virtual address and not a system mapping. The SRB carries
            // it beside the MDL, which describes the locked pages behind it.
            data = static_cast<PUCHAR>(MmGetMdlVirtualAddress(mdl));
        }
    }

    // SenseInfoLength is a UCHAR, so 255 bytes hold the longest sense data a caller can ask for.
    // The sense is gathered here first and copied to the caller's offset only once the SRB reports
    // it valid.
    UCHAR sense[255] = {};
    SCSI_REQUEST_BLOCK srb = {};
    srb.Length = sizeof srb;
    srb.Function = SRB_FUNCTION_EXECUTE_SCSI;
    srb.CdbLength = pt.CdbLength;
    std::memcpy(srb.Cdb, pt.Cdb, pt.CdbLength);
    srb.DataTransferLength = pt.DataTransferLength;
    srb.DataBuffer = data;
    srb.TimeOutValue = pt.TimeOutValue;
    srb.QueueAction = SRB_SIMPLE_TAG_REQUEST;
    // Without SRB_FLAGS_NO_QUEUE_FREEZE a failed request could leave the LUN's queue frozen, and
    // nothing in this function would release it. The second flag makes the QueueAction set above
    // count.
    srb.SrbFlags = SRB_FLAGS_NO_QUEUE_FREEZE | SRB_FLAGS_QUEUE_ACTION_ENABLE;
    // A request that moves no data gets no direction flag, whatever DataIn says.
    if (pt.DataTransferLength > 0)
        srb.SrbFlags |= pt.DataIn == SCSI_IOCTL_DATA_IN    ? SRB_FLAGS_DATA_IN
                        : pt.DataIn == SCSI_IOCTL_DATA_OUT ? SRB_FLAGS_DATA_OUT
                                                           : SRB_FLAGS_UNSPECIFIED_DIRECTION;
    if (pt.SenseInfoLength > 0) {
        srb.SenseInfoBuffer = sense;
        srb.SenseInfoBufferLength = pt.SenseInfoLength;
    } else {
        // With no room for sense data the caller gets only the SCSI status, so the automatic
        // request for sense is switched off.
        srb.SrbFlags |= SRB_FLAGS_DISABLE_AUTOSENSE;
    }

    NTSTATUS status = STATUS_INSUFFICIENT_RESOURCES;
    // A separate IRP is needed because the caller's is a device control request that must stay
    // open until the results are in its buffer. It gets as many stack locations as the LUN's
    // device asks for; the sender takes none.
    PIRP inner = IoAllocateIrp(lun->Header.Self->StackSize, FALSE);
    if (inner != nullptr) {
        KEVENT done;
        KeInitializeEvent(&done, NotificationEvent, FALSE);
        inner->MdlAddress = mdl;
        PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(inner);
        next->MajorFunction = IRP_MJ_SCSI;
        next->Parameters.Scsi.Srb = &srb;
        srb.OriginalRequest = inner;
        // The three TRUE values have the routine run on success, error and cancel alike. If one
        // outcome skipped it, the wait below might not end and the I/O manager would carry on with
        // an IRP this function means to free.
        IoSetCompletionRoutine(inner, signal_event, &done, TRUE, TRUE, TRUE);
        // The event, the SRB and the sense buffer all live on this stack, so the function must not
        // return while the request is outstanding. The wait is therefore neither alertable nor
        // timed, and its KernelMode argument keeps the stack resident. When the call returns
        // anything but STATUS_PENDING the request has already completed and there is nothing to
        // wait for.
        if (IoCallDriver(lun->Header.Self, inner) == STATUS_PENDING)
            KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, NULL);
        inner->MdlAddress = nullptr;
        IoFreeIrp(inner);
        // Says only that the request was sent and came back. How it went is in srb.SrbStatus,
        // which is examined once the pages are released.
        status = STATUS_SUCCESS;
    }
    // Runs before either exit below, so the pages are released even if no IRP could be allocated.
    // Unlocking must come before the MDL is freed, as the MDL is the record of what was locked.
    if (mdl != nullptr) {
        MmUnlockPages(mdl);
        IoFreeMdl(mdl);
    }
    if (!NT_SUCCESS(status))
        return port_complete(irp, status);

    UCHAR srbStatus = SRB_STATUS(srb.SrbStatus);
    // These three outcomes complete the control request with success, because the device answered
    // and the caller is to judge by the SCSI status and sense in the header. A check condition,
    // for instance, arrives as SRB_STATUS_ERROR. Any other status becomes the NTSTATUS of the
    // request, and the header gets no results.
    if (srbStatus != SRB_STATUS_SUCCESS && srbStatus != SRB_STATUS_DATA_OVERRUN &&
        srbStatus != SRB_STATUS_ERROR)
        return port_complete(irp, srb_ntstatus(srbStatus));
    UCHAR senseLength = 0;
    if ((srb.SrbStatus & SRB_STATUS_AUTOSENSE_VALID) && pt.SenseInfoLength > 0) {
        // The SRB's length is read again here as it may have been lowered to the sense actually
        // returned. Taking the smaller value keeps the copy within the range checked against the
        // output length.
        senseLength = std::min<UCHAR>(srb.SenseInfoBufferLength, pt.SenseInfoLength);
        std::memcpy(system + pt.SenseInfoOffset, sense, senseLength);
    }
    store_results(irp, direct, srb.ScsiStatus, senseLength, srb.DataTransferLength);
    // Information is the end of the furthest part written, since the I/O manager copies that many
    // bytes from the start of the system buffer. With a 56-byte header, 18 sense bytes at offset
    // 56 and 512 data bytes at offset 80 it grows from 56 to 74 to 592. Direct data went to the
    // caller's own pages and does not count.
    ULONG information = pt.HeaderSize;
    if (senseLength > 0)
        information = std::max<ULONG>(information, pt.SenseInfoOffset + senseLength);
    if (!direct && pt.DataTransferLength > 0 && pt.DataIn != SCSI_IOCTL_DATA_OUT)
        information = std::max<ULONG>(information, static_cast<ULONG>(pt.Data) + srb.DataTransferLength);
    return port_complete(irp, STATUS_SUCCESS, information);
}

// Answers from the LUN's own record and takes nothing from the request. Only the LUN's dispatch
// offers it, as an adapter has no single target and unit to report.
NTSTATUS get_address(PortLun *lun, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    if (stack->Parameters.DeviceIoControl.OutputBufferLength < sizeof(SCSI_ADDRESS))
        return port_complete(irp, STATUS_BUFFER_TOO_SMALL);
    auto *address = static_cast<PSCSI_ADDRESS>(irp->AssociatedIrp.SystemBuffer);
    address->Length = sizeof(SCSI_ADDRESS);
    address->PortNumber = static_cast<UCHAR>(lun->Adapter->PortNumber);
    address->PathId = lun->PathId;
    address->TargetId = lun->TargetId;
    address->Lun = lun->Lun;
    return port_complete(irp, STATUS_SUCCESS, sizeof(SCSI_ADDRESS));
}

NTSTATUS get_capabilities(PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    if (stack->Parameters.DeviceIoControl.OutputBufferLength < sizeof(IO_SCSI_CAPABILITIES))
        return port_complete(irp, STATUS_BUFFER_TOO_SMALL);
    auto *caps = static_cast<PIO_SCSI_CAPABILITIES>(irp->AssociatedIrp.SystemBuffer);
    std::memset(caps, 0, sizeof *caps);
    caps->Length = sizeof(IO_SCSI_CAPABILITIES);
    caps->MaximumTransferLength = kMaxTransferLength;
    // The extra page is for a buffer that does not begin on a page boundary: 65536 bytes starting
    // 512 bytes into a page touch 17 pages, not 16.
    caps->MaximumPhysicalPages = kMaxTransferLength / 4096 + 1;
    caps->AlignmentMask = kAlignmentMask;
    caps->TaggedQueuing = TRUE;
    return port_complete(irp, STATUS_SUCCESS, sizeof(IO_SCSI_CAPABILITIES));
}

// SCSI_ADAPTER_BUS_INFO with every present LUN of every bus.
NTSTATUS get_inquiry_data(PortAdapter *adapter, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    ULONG outLength = stack->Parameters.DeviceIoControl.OutputBufferLength;
    // The scan lock covers the reading of Buses and is held until the LUN list has been copied, so
    // the bus count and the entries come from the same state. The spin lock is taken inside it and
    // covers the walk of the list.
    scan_lock(adapter);
    ULONG buses = static_cast<ULONG>(adapter->Buses.size());
    // A copy of what the reply needs from one LUN. Once the locks are dropped, sorting and output
    // work on these copies and no longer touch the LUN records.
    struct Entry {
        UCHAR PathId, TargetId, Lun;
        BOOLEAN Claimed;
        UCHAR Inquiry[INQUIRYDATABUFFERSIZE];
    };
    std::vector<Entry> entries;
    KIRQL irql;
    KeAcquireSpinLock(&adapter->LunLock, &irql);
    for (PLIST_ENTRY e = adapter->Luns.Flink; e != &adapter->Luns; e = e->Flink) {
        PortLun *lun = CONTAINING_RECORD(e, PortLun, AdapterLink);
        if (!lun->Present || lun->Deleted)
            continue;
        Entry entry{lun->PathId, lun->TargetId, lun->Lun, lun->Claimed != 0, {}};
        // The entry starts zeroed, so inquiry data shorter than the record is padded with zeros,
        // while the reply gives the full record size as its length.
        std::memcpy(entry.Inquiry, lun->Inquiry, std::min<ULONG>(INQUIRYDATABUFFERSIZE, lun->InquiryLength));
        entries.push_back(entry);
    }
    KeReleaseSpinLock(&adapter->LunLock, irql);
    scan_unlock(adapter);
    // List order is not address order. Sorting gives each bus its units by target and then by LUN,
    // whatever order they were found in.
    std::sort(entries.begin(), entries.end(), [](const Entry &a, const Entry &b) {
        return std::tie(a.PathId, a.TargetId, a.Lun) < std::tie(b.PathId, b.TargetId, b.Lun);
    });
    // With 36 bytes of inquiry data behind a 12-byte head, a record takes 48 bytes. Two buses need
    // 4 + 2 * 8 = 20 bytes of header, rounded to 24, so three LUNs sit at 24, 72 and 120 and the
    // reply is 168 bytes long. An adapter without buses still gets room for one bus entry, as the
    // structure declares one.
    const ULONG record = align8(offsetof(SCSI_INQUIRY_DATA, InquiryData) + INQUIRYDATABUFFERSIZE);
    ULONG header =
        align8(offsetof(SCSI_ADAPTER_BUS_INFO, BusData) + std::max<ULONG>(buses, 1) * sizeof(SCSI_BUS_DATA));
    ULONG needed = header + record * static_cast<ULONG>(entries.size());
    // All or nothing: a short buffer gets no partial list, unlike the descriptors of
    // query_property().
    if (outLength < needed)
        return port_complete(irp, STATUS_BUFFER_TOO_SMALL);
    auto *out = static_cast<PUCHAR>(irp->AssociatedIrp.SystemBuffer);
    // The zeros carry meaning: a NextInquiryDataOffset of 0 ends a bus's chain, and an
    // InquiryDataOffset of 0 marks a bus without units.
    std::memset(out, 0, needed);
    auto *info = reinterpret_cast<PSCSI_ADAPTER_BUS_INFO>(out);
    info->NumberOfBuses = static_cast<UCHAR>(buses);
    ULONG at = header;
    for (ULONG bus = 0; bus < buses; bus++) {
        SCSI_BUS_DATA &data = info->BusData[bus];
        data.InitiatorBusId = 0xFF; // the initiator has no target id on a fabric
        PSCSI_INQUIRY_DATA previous = nullptr;
        for (const Entry &entry : entries) {
            if (entry.PathId != bus)
                continue;
            auto *item = reinterpret_cast<PSCSI_INQUIRY_DATA>(out + at);
            item->PathId = entry.PathId;
            item->TargetId = entry.TargetId;
            item->Lun = entry.Lun;
            item->DeviceClaimed = entry.Claimed;
            item->InquiryDataLength = INQUIRYDATABUFFERSIZE;
            std::memcpy(item->InquiryData, entry.Inquiry, INQUIRYDATABUFFERSIZE);
            // Both kinds of offset count from the start of the whole reply, not from the record
            // that holds them. The first unit of a bus is linked from the bus entry and each later
            // one from the unit before it.
            if (previous != nullptr)
                previous->NextInquiryDataOffset = at;
            else
                data.InquiryDataOffset = at;
            previous = item;
            data.NumberOfLogicalUnits++;
            at += record;
        }
    }
    return port_complete(irp, STATUS_SUCCESS, needed);
}

NTSTATUS rescan(PortAdapter *adapter, PIRP irp)
{
    if (!adapter->Started)
        return port_complete(irp, STATUS_DEVICE_NOT_READY);
    // The scan comes first because the PnP manager may ask for the bus relations as soon as they
    // are invalidated. That query runs on its own, so the request can complete before devices for
    // new LUNs have been started.
    adapter_scan(adapter);
    IoInvalidateDeviceRelations(adapter->Pdo, BusRelations);
    return port_complete(irp, STATUS_SUCCESS);
}

NTSTATUS reset_bus(PortAdapter *adapter, PIRP irp)
{
    if (!administrator_or_kernel(irp))
        return port_complete(irp, STATUS_ACCESS_DENIED);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    if (stack->Parameters.DeviceIoControl.InputBufferLength < sizeof(STORAGE_BUS_RESET_REQUEST) ||
        irp->AssociatedIrp.SystemBuffer == nullptr)
        return port_complete(irp, STATUS_INVALID_PARAMETER);
    UCHAR pathId = static_cast<PSTORAGE_BUS_RESET_REQUEST>(irp->AssociatedIrp.SystemBuffer)->PathId;
    scan_lock(adapter);
    // Path ids are indexes into Buses: with two buses 0 and 1 are accepted and 2 is refused. The
    // lock is released before the reset, which is given the number and not a reference to the bus.
    bool known = pathId < adapter->Buses.size();
    scan_unlock(adapter);
    if (!known)
        return port_complete(irp, STATUS_INVALID_PARAMETER);
    return port_complete(irp, adapter_reset_bus(adapter, pathId) ? STATUS_SUCCESS : STATUS_IO_DEVICE_ERROR);
}

// A reservation break: a reset of the logical unit, which ends a SCSI-2
// reservation (persistent ones stay, as the array keeps them). The adapter
// finds the unit by the request's address; a LUN (`lun` given) is the unit.
NTSTATUS break_reservation(PortAdapter *adapter, PortLun *lun, PIRP irp)
{
    if (!administrator_or_kernel(irp))
        return port_complete(irp, STATUS_ACCESS_DENIED);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    if (stack->Parameters.DeviceIoControl.InputBufferLength < sizeof(STORAGE_BREAK_RESERVATION_REQUEST) ||
        irp->AssociatedIrp.SystemBuffer == nullptr)
        return port_complete(irp, STATUS_INVALID_PARAMETER);
    // On a LUN the address in the request is ignored, though the buffer must still be long enough
    // to hold one.
    if (lun != nullptr)
        return port_complete(irp, lun_reset(lun, qv::san::TaskFunction::LogicalUnitReset)
                                      ? STATUS_SUCCESS
                                      : STATUS_IO_DEVICE_ERROR);
    auto *request = static_cast<PSTORAGE_BREAK_RESERVATION_REQUEST>(irp->AssociatedIrp.SystemBuffer);
    PortLun *found = adapter_find_lun(adapter, request->PathId, request->TargetId, request->Lun);
    if (found == nullptr)
        return port_complete(irp, STATUS_INVALID_PARAMETER);
    bool reset = lun_reset(found, qv::san::TaskFunction::LogicalUnitReset);
    // adapter_find_lun() returned the unit with a reference on its device object. It is dropped
    // only after the reset, so that the LUN stays in existence while the reset uses it.
    ObDereferenceObject(found->Header.Self);
    return port_complete(irp, reset ? STATUS_SUCCESS : STATUS_IO_DEVICE_ERROR);
}

// ---- storage properties ---------------------------------------------------------------

std::vector<UCHAR> adapter_descriptor()
{
    // The vector starts zeroed, so fields not set below read as zero or FALSE.
    std::vector<UCHAR> bytes(sizeof(STORAGE_ADAPTER_DESCRIPTOR));
    auto *d = reinterpret_cast<PSTORAGE_ADAPTER_DESCRIPTOR>(bytes.data());
    d->Version = sizeof(STORAGE_ADAPTER_DESCRIPTOR);
    d->Size = sizeof(STORAGE_ADAPTER_DESCRIPTOR);
    d->MaximumTransferLength = kMaxTransferLength;
    d->MaximumPhysicalPages = kMaxTransferLength / 4096 + 1;
    d->AlignmentMask = kAlignmentMask;
    d->CommandQueueing = TRUE;
    d->BusType = BusTypeFibre;
    d->SrbType = SRB_TYPE_SCSI_REQUEST_BLOCK;
    d->AddressType = STORAGE_ADDRESS_TYPE_BTL8;
    return bytes;
}

// Builds one block: the fixed fields, the raw inquiry data, then the NUL-terminated strings, which
// the fixed fields locate by offset from the start. With 36 fixed and 36 raw bytes the vendor
// string starts at 72; if it has four characters, the product string follows at 77.
std::vector<UCHAR> device_descriptor(const PortLun *lun)
{
    ULONG raw = lun->InquiryLength;
    std::vector<UCHAR> bytes(offsetof(STORAGE_DEVICE_DESCRIPTOR, RawDeviceProperties) + raw);
    // Returns the offset where the text was placed and not a pointer, because a later append may
    // move the vector's storage.
    auto append = [&](const std::string &text) {
        ULONG at = static_cast<ULONG>(bytes.size());
        bytes.insert(bytes.end(), text.begin(), text.end());
        bytes.push_back(0);
        return at;
    };
    // Standard inquiry data holds the vendor in bytes 8 to 15, the product in 16 to 31 and the
    // revision in 32 to 35.
    ULONG vendor = append(inquiry_field(lun, 8, 8, false));
    ULONG product = append(inquiry_field(lun, 16, 16, false));
    ULONG revision = append(inquiry_field(lun, 32, 4, false));
    // An offset of 0 tells the reader that there is no serial number.
    ULONG serial = lun->Serial[0] != 0 ? append(lun->Serial) : 0;
    // Taken only after the last append, when the storage no longer moves.
    auto *d = reinterpret_cast<PSTORAGE_DEVICE_DESCRIPTOR>(bytes.data());
    d->Version = sizeof(STORAGE_DEVICE_DESCRIPTOR);
    d->Size = static_cast<ULONG>(bytes.size());
    // The low five bits of byte 0 are the device type; the upper three, the peripheral qualifier,
    // are dropped. In byte 1 the top bit means removable media, and in byte 7 bit 1 means command
    // queuing.
    d->DeviceType = lun->Inquiry[0] & 0x1F;
    d->DeviceTypeModifier = lun->Inquiry[1] & 0x7F;
    d->RemovableMedia = (lun->Inquiry[1] & 0x80) != 0;
    d->CommandQueueing = lun->InquiryLength > 7 && (lun->Inquiry[7] & 0x02) != 0;
    d->VendorIdOffset = vendor;
    d->ProductIdOffset = product;
    d->ProductRevisionOffset = revision;
    d->SerialNumberOffset = serial;
    d->BusType = BusTypeFibre;
    d->RawPropertiesLength = raw;
    std::memcpy(d->RawDeviceProperties, lun->Inquiry, raw);
    return bytes;
}

// The designators of the LUN's device identification page.
std::vector<UCHAR> device_id_descriptor(const PortLun *lun)
{
    std::vector<UCHAR> bytes(offsetof(STORAGE_DEVICE_ID_DESCRIPTOR, Identifiers));
    ULONG count = 0;
    ULONG previous = 0;
    const UCHAR *page = lun->Vpd83;
    // The page has a 4-byte header, then designators with a 4-byte header each, whose last byte is
    // the length of what follows. In a 24-byte page a designator at 4 with length 16 ends exactly
    // at 24 and is taken, and the loop stops there. An empty page yields a descriptor with no
    // identifiers.
    for (ULONG at = 4; at + 4 <= lun->Vpd83Length;) {
        const UCHAR *d = page + at;
        ULONG length = d[3];
        // A designator that runs past the end of the page ends the walk; those already converted
        // are kept.
        if (at + 4 + length > lun->Vpd83Length)
            break;
        ULONG offset = static_cast<ULONG>(bytes.size());
        // Padded to four bytes so that the next entry is aligned: 16 bytes of head and a 10-byte
        // designator make 26, rounded up to 28. IdentifierSize keeps the true length, 10.
        ULONG size = (offsetof(STORAGE_IDENTIFIER, Identifier) + length + 3) & ~3u;
        bytes.resize(offset + size);
        auto *id = reinterpret_cast<PSTORAGE_IDENTIFIER>(bytes.data() + offset);
        id->CodeSet = static_cast<STORAGE_IDENTIFIER_CODE_SET>(d[0] & 0x0F);
        // Byte 1 holds the type in its low four bits and the association in bits 4 and 5. For 0x93
        // that gives type 3 and association 1, with the top bit masked off.
        id->Type = static_cast<STORAGE_IDENTIFIER_TYPE>(d[1] & 0x0F);
        id->Association = static_cast<STORAGE_ASSOCIATION_TYPE>((d[1] >> 4) & 0x03);
        id->IdentifierSize = static_cast<USHORT>(length);
        std::memcpy(id->Identifier, d + 4, length);
        // NextOffset counts from the entry that holds it, so it is a difference of two positions;
        // the last entry keeps the 0 that ends the chain. The earlier entry is found again by its
        // offset because the resize may have moved it.
        if (count > 0)
            reinterpret_cast<PSTORAGE_IDENTIFIER>(bytes.data() + previous)->NextOffset =
                static_cast<USHORT>(offset - previous);
        previous = offset;
        count++;
        at += 4 + length;
    }
    // The structure declares one byte of Identifiers and is padded after it, so a descriptor
    // without designators would be shorter than the structure itself. This brings it up to full
    // size.
    if (bytes.size() < sizeof(STORAGE_DEVICE_ID_DESCRIPTOR))
        bytes.resize(sizeof(STORAGE_DEVICE_ID_DESCRIPTOR));
    auto *d = reinterpret_cast<PSTORAGE_DEVICE_ID_DESCRIPTOR>(bytes.data());
    d->Version = sizeof(STORAGE_DEVICE_ID_DESCRIPTOR);
    d->Size = static_cast<ULONG>(bytes.size());
    d->NumberOfIdentifiers = count;
    return bytes;
}

// Answers a property query; `lun` is null on the adapter.
NTSTATUS query_property(PortLun *lun, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    ULONG inLength = stack->Parameters.DeviceIoControl.InputBufferLength;
    ULONG outLength = stack->Parameters.DeviceIoControl.OutputBufferLength;
    auto *query = static_cast<PSTORAGE_PROPERTY_QUERY>(irp->AssociatedIrp.SystemBuffer);
    if (query == nullptr || inLength < offsetof(STORAGE_PROPERTY_QUERY, AdditionalParameters))
        return port_complete(irp, STATUS_INVALID_PARAMETER);
    // The caller's words are read as numbers: they need not be values of the enumerations.
    ULONG id, type;
    std::memcpy(&id, &query->PropertyId, sizeof id);
    std::memcpy(&type, &query->QueryType, sizeof type);
    // The adapter's property can be asked of a LUN as well, but the two device properties need a
    // LUN. This test is also what ensures that the descriptor builders below are not handed a null
    // one.
    bool supported = id == StorageAdapterProperty ||
                     (lun != nullptr && (id == StorageDeviceProperty || id == StorageDeviceIdProperty));
    if (type == PropertyExistsQuery)
        return port_complete(irp, supported ? STATUS_SUCCESS : STATUS_NOT_SUPPORTED);
    if (type != PropertyStandardQuery)
        return port_complete(irp, STATUS_INVALID_DEVICE_REQUEST);
    if (!supported)
        return port_complete(irp, STATUS_NOT_SUPPORTED);
    std::vector<UCHAR> descriptor = id == StorageAdapterProperty  ? adapter_descriptor()
                                    : id == StorageDeviceProperty ? device_descriptor(lun)
                                                                  : device_id_descriptor(lun);
    if (outLength < sizeof(STORAGE_DESCRIPTOR_HEADER))
        return port_complete(irp, STATUS_BUFFER_TOO_SMALL);
    // A short buffer gets the start of the descriptor: its header says how
    // much there is.
    ULONG n = std::min<ULONG>(outLength, static_cast<ULONG>(descriptor.size()));
    // The reply overwrites the query, which lies in the same system buffer; that is why id and
    // type were copied out first. A caller with an 8-byte buffer gets just Version and Size, and
    // can ask again with a buffer of that size.
    std::memcpy(irp->AssociatedIrp.SystemBuffer, descriptor.data(), n);
    return port_complete(irp, STATUS_SUCCESS, n);
}

} // namespace

// Each branch completes the IRP, directly or through the helper it calls, so nothing here may
// touch the IRP after a helper returns.
NTSTATUS adapter_device_control(PortAdapter *adapter, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
    if (adapter->Removed)
        return port_complete(irp, STATUS_DEVICE_DOES_NOT_EXIST);
    switch (code) {
    case IOCTL_SCSI_PASS_THROUGH:
    case IOCTL_SCSI_PASS_THROUGH_DIRECT: {
        if (!administrator_or_kernel(irp))
            return port_complete(irp, STATUS_ACCESS_DENIED);
        // Parsed here only to learn which LUN is addressed; pass_through() parses the header again
        // and does the full validation.
        PassThrough pt;
        if (!parse_pass_through(irp, code == IOCTL_SCSI_PASS_THROUGH_DIRECT, pt))
            return port_complete(irp, STATUS_INVALID_PARAMETER);
        PortLun *lun = adapter_find_lun(adapter, pt.PathId, pt.TargetId, pt.Lun);
        if (lun == nullptr)
            return port_complete(irp, STATUS_INVALID_PARAMETER);
        NTSTATUS status = pass_through(lun, irp, code == IOCTL_SCSI_PASS_THROUGH_DIRECT);
        // The reference from adapter_find_lun() has to last through pass_through(), which sends to
        // the LUN's device and waits for it. The status is kept in a local because the IRP is
        // already completed by now.
        ObDereferenceObject(lun->Header.Self);
        return status;
    }
    case IOCTL_SCSI_GET_INQUIRY_DATA:
        return get_inquiry_data(adapter, irp);
    case IOCTL_SCSI_GET_CAPABILITIES:
        return get_capabilities(irp);
    case IOCTL_SCSI_RESCAN_BUS:
        return rescan(adapter, irp);
    case IOCTL_STORAGE_QUERY_PROPERTY:
        return query_property(nullptr, irp);
    case IOCTL_STORAGE_RESET_BUS:
        return reset_bus(adapter, irp);
    case IOCTL_STORAGE_BREAK_RESERVATION:
        return break_reservation(adapter, nullptr, irp);
    default:
        return port_complete(irp, STATUS_INVALID_DEVICE_REQUEST);
    }
}

// Requests about the whole port, such as inquiry data, rescan and bus reset, are handed to the
// LUN's adapter, so a caller with only a LUN open can use them. Pass-through goes to this LUN, and
// the address in the caller's header is not consulted.
NTSTATUS lun_device_control(PortLun *lun, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
    if (lun->Deleted || lun->SurpriseRemoved)
        return port_complete(irp, STATUS_DEVICE_DOES_NOT_EXIST);
    switch (code) {
    case IOCTL_SCSI_PASS_THROUGH:
    case IOCTL_SCSI_PASS_THROUGH_DIRECT:
        if (!administrator_or_kernel(irp))
            return port_complete(irp, STATUS_ACCESS_DENIED);
        return pass_through(lun, irp, code == IOCTL_SCSI_PASS_THROUGH_DIRECT);
    case IOCTL_SCSI_GET_ADDRESS:
        return get_address(lun, irp);
    case IOCTL_SCSI_GET_CAPABILITIES:
        return get_capabilities(irp);
    case IOCTL_SCSI_GET_INQUIRY_DATA:
        return get_inquiry_data(lun->Adapter, irp);
    case IOCTL_SCSI_RESCAN_BUS:
        return rescan(lun->Adapter, irp);
    case IOCTL_STORAGE_QUERY_PROPERTY:
        return query_property(lun, irp);
    case IOCTL_STORAGE_RESET_BUS:
        return reset_bus(lun->Adapter, irp);
    case IOCTL_STORAGE_BREAK_RESERVATION:
        return break_reservation(lun->Adapter, lun, irp);
    default:
        return port_complete(irp, STATUS_INVALID_DEVICE_REQUEST);
    }
}

} // namespace qvstor::port
