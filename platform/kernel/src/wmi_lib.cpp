// The WMI library: answers the IRP_MJ_SYSTEM_CONTROL requests of the kernel's
// WMI service for a driver from its WMILIB_CONTEXT. A query hands the
// driver's callback the room after the WNODE's fixed part; the callback
// answers (at once or later) through WmiCompleteRequest, which lays the
// instances out in the WNODE, or turns it into a WNODE_TOO_SMALL that tells
// the service how much room to give.
#include "iomgr_private.h"

namespace
{

// Rounds up to the next multiple of 8 and leaves multiples alone: 98 becomes 104, 104 stays 104.
constexpr ULONG align8(ULONG n)
{
    return (n + 7) & ~7u;
}

// Linear search of the driver's GUID list. The position found is the GuidIndex handed to the
// driver's callbacks, so the order of the list is part of the driver's contract. With duplicate
// GUIDs the first entry wins, and *index stays unset when the result is false.
bool guid_index(PWMILIB_CONTEXT context, const GUID &guid, ULONG *index)
{
    for (ULONG i = 0; i < context->GuidCount; i++)
        if (IsEqualGUID(*context->GuidList[i].Guid, guid)) {
            *index = i;
            return true;
        }
    return false;
}

// Room a counted string takes in a registration record.
ULONG counted_size(PCUNICODE_STRING s)
{
    // Length counts bytes, not characters, and no terminator is stored: a three-character name has
    // Length 6 and takes 8 bytes. A NULL string takes no room.
    return s == NULL ? 0 : sizeof(USHORT) + s->Length;
}

// Writes a USHORT byte length followed by the characters, and returns the offset just past them.
// The caller must have reserved counted_size(s) bytes at offset. The copies go through memcpy
// because an offset after an odd-sized string need not be aligned.
ULONG put_counted(PUCHAR base, ULONG offset, PCUNICODE_STRING s)
{
    USHORT length = s->Length;
    std::memcpy(base + offset, &length, sizeof length);
    std::memcpy(base + offset + sizeof length, s->Buffer, length);
    return offset + sizeof length + length;
}

// Builds the registration record in two passes: first it adds up the size and notes where each
// string will go, then it checks the room and writes at those same offsets. Both passes must use
// the same conditions for each optional string, or the offsets and the size drift apart.
NTSTATUS answer_reginfo(PWMILIB_CONTEXT context, PDEVICE_OBJECT device, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    if (context->QueryWmiRegInfo == NULL)
        return STATUS_INVALID_DEVICE_REQUEST;
    ULONG regFlags = 0;
    UNICODE_STRING instanceName{};
    PUNICODE_STRING registryPath = NULL;
    UNICODE_STRING mof{};
    PDEVICE_OBJECT pdo = NULL;
    NTSTATUS status = context->QueryWmiRegInfo(device, &regFlags, &instanceName, &registryPath, &mof, &pdo);
    if (!NT_SUCCESS(status))
        return status;
    // Instances are named after the PDO only when the driver sets the flag and also supplies a
    // PDO. Otherwise the base name is used, even if the flag was set.
    bool byPdo = (regFlags & WMIREG_FLAG_INSTANCE_PDO) != 0 && pdo != NULL;
    ULONG size = offsetof(WMIREGINFOW, WmiRegGuid) + context->GuidCount * sizeof(WMIREGGUIDW);
    // The strings follow the GUID array in the order registry path, MOF name, instance name. Each
    // offset is the running size before its string is added, counted from the start of the buffer.
    ULONG pathOffset = size;
    size += counted_size(registryPath);
    ULONG mofOffset = size;
    size += mof.Buffer != NULL ? counted_size(&mof) : 0;
    ULONG nameOffset = size;
    size += byPdo ? 0 : counted_size(&instanceName);
    ULONG room = stack->Parameters.WMI.BufferSize;
    auto *buffer = static_cast<PUCHAR>(stack->Parameters.WMI.Buffer);
    if (room < size || buffer == NULL) {
        // The callback's instance name buffer is owned here once the callback has succeeded, so it
        // is freed on this path as well as after a complete answer.
        if (instanceName.Buffer != NULL)
            ExFreePool(instanceName.Buffer);
        // The required size goes back as a single ULONG, if there is room for one. Information
        // then covers just that ULONG, and finish_here keeps it for this status.
        if (buffer != NULL && room >= sizeof(ULONG)) {
            *reinterpret_cast<PULONG>(buffer) = size;
            irp->IoStatus.Information = sizeof(ULONG);
        }
        return STATUS_BUFFER_TOO_SMALL;
    }
    // Zeroing leaves the offset of an absent registry path or MOF name at 0, as the code below
    // fills in only those that exist.
    RtlZeroMemory(buffer, size);
    auto *info = reinterpret_cast<PWMIREGINFOW>(buffer);
    info->BufferSize = size;
    info->GuidCount = context->GuidCount;
    if (registryPath != NULL) {
        info->RegistryPath = pathOffset;
        put_counted(buffer, pathOffset, registryPath);
    }
    if (mof.Buffer != NULL) {
        info->MofResourceName = mofOffset;
        put_counted(buffer, mofOffset, &mof);
    }
    if (!byPdo)
        put_counted(buffer, nameOffset, &instanceName);
    for (ULONG i = 0; i < context->GuidCount; i++) {
        WMIREGGUIDW &g = info->WmiRegGuid[i];
        g.Guid = *context->GuidList[i].Guid;
        g.InstanceCount = context->GuidList[i].InstanceCount;
        g.Flags = context->GuidList[i].Flags;
        // Each GUID gets the same naming source: either the PDO pointer or the offset of the one
        // shared base name. The naming flag is added to the driver's own flags for that GUID.
        if (byPdo) {
            g.Flags |= WMIREG_FLAG_INSTANCE_PDO;
            g.Pdo = reinterpret_cast<ULONG_PTR>(pdo);
        } else {
            g.Flags |= WMIREG_FLAG_INSTANCE_BASENAME;
            g.BaseNameOffset = nameOffset;
        }
    }
    if (instanceName.Buffer != NULL)
        ExFreePool(instanceName.Buffer);
    irp->IoStatus.Information = size;
    return STATUS_SUCCESS;
}

// Rewrites the request's WNODE in place as a WNODE_TOO_SMALL, keeping the other header fields. The
// IRP then succeeds, because the answer is the flag and SizeNeeded in the buffer. Only when not
// even this structure fits does the IRP itself carry STATUS_BUFFER_TOO_SMALL. It does not complete
// the IRP; that is left to the caller.
void make_too_small(PIRP irp, ULONG needed)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    auto *small = static_cast<PWNODE_TOO_SMALL>(stack->Parameters.WMI.Buffer);
    if (stack->Parameters.WMI.BufferSize < sizeof(WNODE_TOO_SMALL)) {
        irp->IoStatus.Status = STATUS_BUFFER_TOO_SMALL;
        irp->IoStatus.Information = 0;
        return;
    }
    small->WnodeHeader.BufferSize = sizeof(WNODE_TOO_SMALL);
    small->WnodeHeader.Flags |= WNODE_FLAG_TOO_SMALL;
    small->SizeNeeded = needed;
    irp->IoStatus.Status = STATUS_SUCCESS;
    irp->IoStatus.Information = sizeof(WNODE_TOO_SMALL);
}

} // namespace

// The disposition tells the driver who owns the IRP on return. IrpNotWmi and IrpForward leave it
// untouched for the driver to handle or pass down. IrpNotCompleted means the status is set but the
// driver still has to complete it. IrpProcessed means it was completed here or given to a
// callback, so the driver must not touch it again.
NTSTATUS WmiSystemControl(PWMILIB_CONTEXT WmiLibInfo, PDEVICE_OBJECT DeviceObject, PIRP Irp,
                          PSYSCTL_IRP_DISPOSITION IrpDisposition)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    *IrpDisposition = IrpNotWmi;
    if (stack->MajorFunction != IRP_MJ_SYSTEM_CONTROL)
        return Irp->IoStatus.Status;
    // ProviderId holds the address of the device object the request is meant for. A mismatch means
    // another device in the stack should answer.
    if (stack->Parameters.WMI.ProviderId != reinterpret_cast<ULONG_PTR>(DeviceObject)) {
        *IrpDisposition = IrpForward;
        return Irp->IoStatus.Status;
    }
    UCHAR minor = stack->MinorFunction;
    // Ends a request without a callback: stores the status and leaves completion to the driver.
    // Information is cleared for failures except STATUS_BUFFER_TOO_SMALL, where answer_reginfo may
    // have returned the required size.
    auto finish_here = [&](NTSTATUS status) {
        Irp->IoStatus.Status = status;
        if (!NT_SUCCESS(status) && status != STATUS_BUFFER_TOO_SMALL)
            Irp->IoStatus.Information = 0;
        *IrpDisposition = IrpNotCompleted;
        return status;
    };
    // Registration is answered before the GUID lookup because it describes the whole GUID list and
    // does not use DataPath.
    if (minor == IRP_MN_REGINFO || minor == IRP_MN_REGINFO_EX) {
        // Cleared first, since answer_reginfo sets Information only when it has written something
        // to the buffer.
        Irp->IoStatus.Information = 0;
        return finish_here(answer_reginfo(WmiLibInfo, DeviceObject, Irp));
    }
    switch (minor) {
    case IRP_MN_QUERY_ALL_DATA:
    case IRP_MN_QUERY_SINGLE_INSTANCE:
    case IRP_MN_CHANGE_SINGLE_INSTANCE:
    case IRP_MN_CHANGE_SINGLE_ITEM:
    case IRP_MN_EXECUTE_METHOD:
    case IRP_MN_ENABLE_EVENTS:
    case IRP_MN_DISABLE_EVENTS:
    case IRP_MN_ENABLE_COLLECTION:
    case IRP_MN_DISABLE_COLLECTION:
        break;
    default:
        // An unknown minor code leaves the disposition at IrpNotWmi.
        return Irp->IoStatus.Status;
    }
    ULONG room = stack->Parameters.WMI.BufferSize;
    auto *buffer = static_cast<PUCHAR>(stack->Parameters.WMI.Buffer);
    ULONG index;
    const GUID *guid = static_cast<const GUID *>(stack->Parameters.WMI.DataPath);
    if (guid == NULL || !guid_index(WmiLibInfo, *guid, &index))
        return finish_here(STATUS_WMI_GUID_NOT_FOUND);
    if (minor == IRP_MN_ENABLE_EVENTS || minor == IRP_MN_DISABLE_EVENTS ||
        minor == IRP_MN_ENABLE_COLLECTION || minor == IRP_MN_DISABLE_COLLECTION) {
        // The callback is optional. Without it there is nothing to switch on or off, so the
        // request succeeds.
        if (WmiLibInfo->WmiFunctionControl == NULL)
            return finish_here(STATUS_SUCCESS);
        *IrpDisposition = IrpProcessed;
        // The four minor codes split into what is controlled and whether it is switched on:
        // IRP_MN_DISABLE_COLLECTION, for example, gives WmiDataBlockControl with enable false.
        bool events = minor == IRP_MN_ENABLE_EVENTS || minor == IRP_MN_DISABLE_EVENTS;
        bool enable = minor == IRP_MN_ENABLE_EVENTS || minor == IRP_MN_ENABLE_COLLECTION;
        return WmiLibInfo->WmiFunctionControl(DeviceObject, Irp, index,
                                              events ? WmiEventControl : WmiDataBlockControl, enable);
    }
    if (buffer == NULL || room < sizeof(WNODE_HEADER))
        return finish_here(STATUS_BUFFER_TOO_SMALL);
    // The instance count comes from the driver's GUID list, so valid instance indexes run from 0
    // to instances - 1.
    ULONG instances = WmiLibInfo->GuidList[index].InstanceCount;
    switch (minor) {
    case IRP_MN_QUERY_ALL_DATA: {
        if (WmiLibInfo->QueryWmiDataBlock == NULL)
            return finish_here(STATUS_WMI_GUID_NOT_FOUND);
        auto *wnode = reinterpret_cast<PWNODE_ALL_DATA>(buffer);
        ULONG fixed = offsetof(WNODE_ALL_DATA, OffsetInstanceDataAndLength) +
                      instances * sizeof(OFFSETINSTANCEDATAANDLENGTH);
        // The data starts at the first 8-byte boundary after the table of one entry per instance:
        // a fixed part of 84 bytes puts it at 88.
        ULONG dataOffset = align8(fixed);
        if (room < dataOffset) {
            make_too_small(Irp, dataOffset);
            IoCompleteRequest(Irp, IO_NO_INCREMENT);
            *IrpDisposition = IrpProcessed;
            return STATUS_SUCCESS;
        }
        // Stored in the WNODE before the callback runs, because WmiCompleteRequest receives only
        // the IRP and reads both values back from there.
        wnode->InstanceCount = instances;
        wnode->DataBlockOffset = dataOffset;
        *IrpDisposition = IrpProcessed;
        // The callback's length array lies over the offset/length table: it writes plain ULONG
        // lengths there, which WmiCompleteRequest later spreads into full entries.
        return WmiLibInfo->QueryWmiDataBlock(DeviceObject, Irp, index, 0, instances,
                                             reinterpret_cast<PULONG>(wnode->OffsetInstanceDataAndLength),
                                             room - dataOffset, buffer + dataOffset);
    }
    case IRP_MN_QUERY_SINGLE_INSTANCE: {
        if (WmiLibInfo->QueryWmiDataBlock == NULL)
            return finish_here(STATUS_WMI_GUID_NOT_FOUND);
        auto *wnode = reinterpret_cast<PWNODE_SINGLE_INSTANCE>(buffer);
        if (room < offsetof(WNODE_SINGLE_INSTANCE, VariableData))
            return finish_here(STATUS_BUFFER_TOO_SMALL);
        if (wnode->InstanceIndex >= instances)
            return finish_here(STATUS_WMI_INSTANCE_NOT_FOUND);
        // Here the requester chose where the data goes. With an offset of 64 and a room of 100 the
        // callback gets 36 bytes; with a room of 64 or less it gets zero bytes and a NULL buffer,
        // so it can only report the size it needs.
        ULONG offset = wnode->DataBlockOffset;
        ULONG avail = offset <= room ? room - offset : 0;
        *IrpDisposition = IrpProcessed;
        return WmiLibInfo->QueryWmiDataBlock(DeviceObject, Irp, index, wnode->InstanceIndex, 1,
                                             &wnode->SizeDataBlock, avail, avail ? buffer + offset : NULL);
    }
    case IRP_MN_CHANGE_SINGLE_INSTANCE: {
        auto *wnode = reinterpret_cast<PWNODE_SINGLE_INSTANCE>(buffer);
        if (WmiLibInfo->SetWmiDataBlock == NULL)
            return finish_here(STATUS_WMI_GUID_NOT_FOUND);
        // The order of the tests matters: the room check comes before the fields are read, and the
        // offset check before the subtraction, which would otherwise wrap around.
        if (room < offsetof(WNODE_SINGLE_INSTANCE, VariableData) || wnode->DataBlockOffset > room ||
            wnode->SizeDataBlock > room - wnode->DataBlockOffset)
            return finish_here(STATUS_INVALID_PARAMETER);
        if (wnode->InstanceIndex >= instances)
            return finish_here(STATUS_WMI_INSTANCE_NOT_FOUND);
        *IrpDisposition = IrpProcessed;
        return WmiLibInfo->SetWmiDataBlock(DeviceObject, Irp, index, wnode->InstanceIndex,
                                           wnode->SizeDataBlock, buffer + wnode->DataBlockOffset);
    }
    case IRP_MN_CHANGE_SINGLE_ITEM: {
        auto *wnode = reinterpret_cast<PWNODE_SINGLE_ITEM>(buffer);
        if (WmiLibInfo->SetWmiDataItem == NULL)
            return finish_here(STATUS_WMI_GUID_NOT_FOUND);
        if (room < offsetof(WNODE_SINGLE_ITEM, VariableData) || wnode->DataBlockOffset > room ||
            wnode->SizeDataItem > room - wnode->DataBlockOffset)
            return finish_here(STATUS_INVALID_PARAMETER);
        if (wnode->InstanceIndex >= instances)
            return finish_here(STATUS_WMI_INSTANCE_NOT_FOUND);
        *IrpDisposition = IrpProcessed;
        return WmiLibInfo->SetWmiDataItem(DeviceObject, Irp, index, wnode->InstanceIndex, wnode->ItemId,
                                          wnode->SizeDataItem, buffer + wnode->DataBlockOffset);
    }
    case IRP_MN_EXECUTE_METHOD: {
        auto *wnode = reinterpret_cast<PWNODE_METHOD_ITEM>(buffer);
        if (WmiLibInfo->ExecuteWmiMethod == NULL)
            return finish_here(STATUS_WMI_GUID_NOT_FOUND);
        if (room < offsetof(WNODE_METHOD_ITEM, VariableData) || wnode->DataBlockOffset > room ||
            wnode->SizeDataBlock > room - wnode->DataBlockOffset)
            return finish_here(STATUS_INVALID_PARAMETER);
        if (wnode->InstanceIndex >= instances)
            return finish_here(STATUS_WMI_INSTANCE_NOT_FOUND);
        *IrpDisposition = IrpProcessed;
        // Input and output share one area: SizeDataBlock is the length of the input, while the
        // output may fill everything from DataBlockOffset to the end of the buffer.
        return WmiLibInfo->ExecuteWmiMethod(DeviceObject, Irp, index, wnode->InstanceIndex, wnode->MethodId,
                                            wnode->SizeDataBlock, room - wnode->DataBlockOffset,
                                            buffer + wnode->DataBlockOffset);
    }
    }
    return Irp->IoStatus.Status;
}

// Called by the driver's callbacks, during the callback or later, to finish a request that
// WmiSystemControl reported as IrpProcessed. BufferUsed is the number of data bytes written or,
// with STATUS_BUFFER_TOO_SMALL, the number needed. The IRP is completed here, so the caller must
// not use it afterwards.
NTSTATUS WmiCompleteRequest(PDEVICE_OBJECT DeviceObject, PIRP Irp, NTSTATUS Status, ULONG BufferUsed,
                            CCHAR PriorityBoost)
{
    UNREFERENCED_PARAMETER(DeviceObject);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    auto *buffer = static_cast<PUCHAR>(stack->Parameters.WMI.Buffer);
    ULONG room = stack->Parameters.WMI.BufferSize;
    Irp->IoStatus.Status = Status;
    Irp->IoStatus.Information = 0;
    switch (stack->MinorFunction) {
    case IRP_MN_QUERY_ALL_DATA: {
        auto *wnode = reinterpret_cast<PWNODE_ALL_DATA>(buffer);
        // A success claiming more data than fits is treated like a reported shortage. The size
        // asked for includes the fixed part: data at 88 needing 40 bytes gives 128.
        if (Status == STATUS_BUFFER_TOO_SMALL ||
            (NT_SUCCESS(Status) && wnode->DataBlockOffset + BufferUsed > room)) {
            make_too_small(Irp, wnode->DataBlockOffset + BufferUsed);
            break;
        }
        if (!NT_SUCCESS(Status))
            break;
        ULONG count = wnode->InstanceCount;
        // The lengths are copied out first because they share memory with the table: writing the
        // 8-byte entry 0 would overwrite the length of instance 1.
        std::vector<ULONG> lengths(count);
        std::memcpy(lengths.data(), wnode->OffsetInstanceDataAndLength, count * sizeof(ULONG));
        ULONG offset = wnode->DataBlockOffset, end = offset;
        // Only the table is written; the data is not moved, so the callback must already have
        // started each instance on an 8-byte boundary. Lengths 10 and 6 with data at 88 give
        // entries (88, 10) and (104, 6), and end is 110, without padding after the last instance.
        for (ULONG i = 0; i < count; i++) {
            wnode->OffsetInstanceDataAndLength[i].OffsetInstanceData = offset;
            wnode->OffsetInstanceDataAndLength[i].LengthInstanceData = lengths[i];
            end = offset + lengths[i];
            offset = align8(end);
        }
        // Checked again because the padding between instances may not be part of the driver's
        // BufferUsed.
        if (end > room) {
            make_too_small(Irp, end);
            break;
        }
        wnode->WnodeHeader.BufferSize = end;
        wnode->WnodeHeader.Flags |= WNODE_FLAG_ALL_DATA | WNODE_FLAG_STATIC_INSTANCE_NAMES;
        wnode->OffsetInstanceNameOffsets = 0;
        Irp->IoStatus.Information = end;
        break;
    }
    case IRP_MN_QUERY_SINGLE_INSTANCE:
    case IRP_MN_EXECUTE_METHOD: {
        // The two structures keep DataBlockOffset and SizeDataBlock at different positions, so the
        // minor code selects the type for both.
        ULONG offset = stack->MinorFunction == IRP_MN_EXECUTE_METHOD
                           ? reinterpret_cast<PWNODE_METHOD_ITEM>(buffer)->DataBlockOffset
                           : reinterpret_cast<PWNODE_SINGLE_INSTANCE>(buffer)->DataBlockOffset;
        if (Status == STATUS_BUFFER_TOO_SMALL || (NT_SUCCESS(Status) && offset + BufferUsed > room)) {
            make_too_small(Irp, offset + BufferUsed);
            break;
        }
        if (!NT_SUCCESS(Status))
            break;
        if (stack->MinorFunction == IRP_MN_EXECUTE_METHOD)
            reinterpret_cast<PWNODE_METHOD_ITEM>(buffer)->SizeDataBlock = BufferUsed;
        else
            reinterpret_cast<PWNODE_SINGLE_INSTANCE>(buffer)->SizeDataBlock = BufferUsed;
        reinterpret_cast<PWNODE_HEADER>(buffer)->BufferSize = offset + BufferUsed;
        Irp->IoStatus.Information = offset + BufferUsed;
        break;
    }
    // Set and enable or disable requests return no data: the driver's status stands and
    // Information stays 0.
    default:
        break;
    }
    IoCompleteRequest(Irp, PriorityBoost);
    return Status;
}
