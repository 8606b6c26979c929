// The kernel's WMI service: providers registered with IoWMIRegistrationControl
// and the query service that reads their data blocks. A registration asks
// the provider for its registration information (IRP_MN_REGINFO_EX) and keeps
// its GUIDs and how their instances are named; a query sends
// IRP_MN_QUERY_ALL_DATA or IRP_MN_QUERY_SINGLE_INSTANCE to the top of the
// provider's stack, growing the buffer while the provider answers too small;
// a method call sends IRP_MN_EXECUTE_METHOD the same way.
#include <algorithm>
#include <cstdio>

#include "nt/qvk_wmi.h"
#include "pnp_private.h"

namespace qv::io
{

// Keeps a list of registered devices and answers requests by GUID and instance name. read_reginfo
// fills a registration, which is then linked into both the registrations list and the device's Wmi
// pointer under wmiLock. A request copies the matching blocks through providers, which raises
// Busy, sends its IRPs with wmiLock free, and lowers Busy again through release. Removal and
// update wait for Busy to reach zero, so a registration is neither freed nor rewritten while a
// request holds it. Every IRP passes through send_wmi, which blocks until the driver stack has
// finished with it.
struct WmiRegistration {
    PDEVICE_OBJECT Device; // referenced
    // One GUID the provider offers. providers hands out copies, so requests can read the strings
    // without holding wmiLock.
    struct Block {
        GUID Guid;
        ULONG Flags;
        ULONG InstanceCount;
        PDEVICE_OBJECT Pdo = nullptr; // WMIREG_FLAG_INSTANCE_PDO
        std::u16string BaseName;      // WMIREG_FLAG_INSTANCE_BASENAME
    };
    std::vector<Block> Blocks;
    std::u16string RegistryPath;
    std::u16string MofResource;
    // Counts entries handed out by providers and not yet released. It is read and changed only
    // under wmiLock.
    int Busy = 0;
};

namespace
{

// Guards registrations, the Wmi pointer of each device and the Busy and Blocks of every linked
// registration. It is not recursive, so callers of remove_registration must have dropped it first.
std::mutex wmiLock;
std::condition_variable wmiIdle;
std::vector<WmiRegistration *> registrations;

// 16 MiB, the largest buffer a provider can make read_reginfo or query allocate by reporting a
// needed size.
constexpr ULONG kMaxWnode = 16u << 20;

// Stops completion processing at this point, so the IRP still belongs to send_wmi, which reads its
// status and then frees it.
NTSTATUS completion(PDEVICE_OBJECT, PIRP, PVOID context)
{
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Sends one WMI IRP synchronously and returns its final status. The buffer serves for both input
// and output; info, when given, receives the byte count the provider reported.
NTSTATUS send_wmi(PDEVICE_OBJECT device, UCHAR minor, PVOID dataPath, ULONG size, PVOID buffer,
                  ULONG_PTR *info)
{
    // The IRP enters at the top of the stack so that attached filters see it too. The reference
    // keeps that top device alive until the IRP is finished.
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(device);
    PIRP irp = IoAllocateIrp(top->StackSize, FALSE);
    if (irp == NULL) {
        ObDereferenceObject(top);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // Preset so that a stack which completes the IRP without handling it yields this status rather
    // than a success.
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
    stack->MajorFunction = IRP_MJ_SYSTEM_CONTROL;
    stack->MinorFunction = minor;
    // Names the device the request is meant for. Drivers in the stack compare it with their own
    // device object and pass the IRP down when it differs.
    stack->Parameters.WMI.ProviderId = reinterpret_cast<ULONG_PTR>(device);
    stack->Parameters.WMI.DataPath = dataPath;
    stack->Parameters.WMI.BufferSize = size;
    stack->Parameters.WMI.Buffer = buffer;
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    // The three TRUE values run the routine on success, error and cancel alike. Without that, the
    // wait below could last forever and the IRP could be freed under us.
    IoSetCompletionRoutine(irp, completion, &event, TRUE, TRUE, TRUE);
    // Any other return value means the IRP has already completed, so there is nothing to wait for.
    // The event lives on this stack frame, which is why the function cannot return while the IRP
    // is pending.
    if (IoCallDriver(top, irp) == STATUS_PENDING)
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, NULL);
    NTSTATUS status = irp->IoStatus.Status;
    if (info != nullptr)
        *info = irp->IoStatus.Information;
    IoFreeIrp(irp);
    ObDereferenceObject(top);
    return status;
}

// Owns a zeroed nonpaged block for one exchange with a provider. Data stays null when the
// allocation fails, so users test it before anything else. Copying is disabled because two owners
// would free the same block.
struct Buffer {
    PUCHAR Data = nullptr;
    ULONG Size = 0;
    explicit Buffer(ULONG size) : Size(size)
    {
        Data = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPoolNx, size, kWmiTag));
        if (Data != nullptr)
            RtlZeroMemory(Data, size);
    }
    ~Buffer()
    {
        if (Data != nullptr)
            ExFreePoolWithTag(Data, kWmiTag);
    }
    Buffer(const Buffer &) = delete;
    Buffer &operator=(const Buffer &) = delete;
};

// Reads a string stored as a USHORT byte length followed by UTF-16 units. Offset 0 means the
// string is absent and gives an empty result. An odd length, or one running past size, fails: at
// offset 100 with length 8, size must be at least 110, and four units are read.
bool read_counted(const Buffer &b, ULONG size, ULONG offset, std::u16string &out)
{
    out.clear();
    if (offset == 0)
        return true;
    if (offset + sizeof(USHORT) > size)
        return false;
    USHORT length;
    // Copied bytewise because the provider chooses the offset, which need not be aligned.
    std::memcpy(&length, b.Data + offset, sizeof length);
    if (offset + sizeof(USHORT) + length > size || length % 2 != 0)
        return false;
    out.resize(length / 2);
    std::memcpy(out.data(), b.Data + offset + sizeof(USHORT), length);
    return true;
}

// Asks a provider for its registration information.
NTSTATUS read_reginfo(PDEVICE_OBJECT device, ULONG_PTR kind, WmiRegistration &out)
{
    ULONG size = 1024;
    // Each round needs a strictly larger size, and the round limit ends the exchange with a
    // provider that keeps raising its demand.
    for (int attempt = 0; attempt < 8; attempt++) {
        Buffer b(size);
        if (b.Data == nullptr)
            return STATUS_INSUFFICIENT_RESOURCES;
        ULONG_PTR info = 0;
        NTSTATUS status =
            send_wmi(device, IRP_MN_REGINFO_EX, reinterpret_cast<PVOID>(kind), size, b.Data, &info);
        // On this status the first ULONG of the buffer holds the size required. If 1024 bytes were
        // sent and it says 3000, the next round allocates 3000; an answer of 1024 or less would
        // make no progress and is refused.
        if (status == STATUS_BUFFER_TOO_SMALL && info >= sizeof(ULONG)) {
            ULONG needed = *reinterpret_cast<PULONG>(b.Data);
            if (needed <= size || needed > kMaxWnode)
                return STATUS_INVALID_PARAMETER;
            size = needed;
            continue;
        }
        if (!NT_SUCCESS(status))
            return status;
        auto *reg = reinterpret_cast<PWMIREGINFOW>(b.Data);
        // Caps the reported byte count at what was allocated, so the checks below never trust
        // bytes beyond the buffer.
        ULONG used = static_cast<ULONG>(std::min<ULONG_PTR>(info, size));
        // The fixed part must be present before GuidCount is read. Dividing the remaining bytes,
        // instead of multiplying the count, keeps a huge GuidCount from overflowing the test.
        if (used < offsetof(WMIREGINFOW, WmiRegGuid) ||
            reg->GuidCount > (used - offsetof(WMIREGINFOW, WmiRegGuid)) / sizeof(WMIREGGUIDW))
            return STATUS_INVALID_PARAMETER;
        // A failure further down can leave out partly filled, so callers pass a new registration
        // and discard it on error.
        out.Blocks.clear();
        for (ULONG i = 0; i < reg->GuidCount; i++) {
            const WMIREGGUIDW &g = reg->WmiRegGuid[i];
            WmiRegistration::Block block;
            block.Guid = g.Guid;
            block.Flags = g.Flags;
            block.InstanceCount = g.InstanceCount;
            // The PDO flag wins when both flags are set, and the base name is then not read.
            if (g.Flags & WMIREG_FLAG_INSTANCE_PDO)
                block.Pdo = reinterpret_cast<PDEVICE_OBJECT>(g.Pdo);
            else if ((g.Flags & WMIREG_FLAG_INSTANCE_BASENAME) &&
                     !read_counted(b, used, g.BaseNameOffset, block.BaseName))
                return STATUS_INVALID_PARAMETER;
            out.Blocks.push_back(block);
        }
        if (!read_counted(b, used, reg->RegistryPath, out.RegistryPath) ||
            !read_counted(b, used, reg->MofResourceName, out.MofResource))
            return STATUS_INVALID_PARAMETER;
        return STATUS_SUCCESS;
    }
    return STATUS_BUFFER_TOO_SMALL;
}

// Builds the name of instance index. With base name "Disk", index 3 gives "Disk3"; with a PDO
// whose node has InstanceId "X", it gives "X_3". Both the names returned to callers and the lookup
// in find_instance come from here, so the two must stay in step.
std::u16string instance_name(const WmiRegistration::Block &block, ULONG index)
{
    // Room for the ten digits of the largest 32-bit index and the terminator.
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, "%u", index);
    if (block.Pdo != nullptr) {
        // Held while the node is looked up and its InstanceId copied. A PDO without a node falls
        // back to its device name.
        std::lock_guard<std::mutex> guard(TreeLock);
        DeviceNode *n = node_of(block.Pdo);
        std::u16string base = n != nullptr ? n->InstanceId : device_name(block.Pdo);
        return base + u"_" + to_u16(suffix);
    }
    return block.BaseName + to_u16(suffix);
}

// The registrations that offer a GUID, held busy until released.
std::vector<std::pair<WmiRegistration *, WmiRegistration::Block>> providers(const GUID &guid)
{
    std::vector<std::pair<WmiRegistration *, WmiRegistration::Block>> out;
    std::lock_guard<std::mutex> guard(wmiLock);
    for (WmiRegistration *r : registrations)
        for (auto &b : r->Blocks)
            if (IsEqualGUID(b.Guid, guid)) {
                // Raised once per matching block, so a registration listing the GUID twice counts
                // two. release lowers it once per entry, which balances only if it gets the same
                // list.
                r->Busy++;
                out.push_back({r, b});
            }
    return out;
}

void release(const std::vector<std::pair<WmiRegistration *, WmiRegistration::Block>> &list)
{
    std::lock_guard<std::mutex> guard(wmiLock);
    for (auto &p : list)
        p.first->Busy--;
    // Several waiters may be waiting on different registrations, so all are woken and each checks
    // its own count.
    wmiIdle.notify_all();
}

// Unlinks, drains and frees a registration. The caller must not hold wmiLock and must not use r
// afterwards.
void remove_registration(WmiRegistration *r)
{
    std::unique_lock<std::mutex> guard(wmiLock);
    // Unlinking comes before the wait so that no new request can find r and raise Busy again. The
    // wait gives up the lock, which lets release lower the count.
    registrations.erase(std::remove(registrations.begin(), registrations.end(), r), registrations.end());
    devobj(r->Device)->Wmi = nullptr;
    wmiIdle.wait(guard, [&] { return r->Busy == 0; });
    guard.unlock();
    // Drops the reference taken at registration, after unlocking and before delete, since
    // r->Device is still read here.
    ObDereferenceObject(r->Device);
    delete r;
}

// Rebuilds each name in turn and compares without regard to case. index is left untouched when
// nothing matches.
bool find_instance(const WmiRegistration::Block &block, const std::u16string &name, ULONG *index)
{
    for (ULONG i = 0; i < block.InstanceCount; i++)
        if (equal_nocase(instance_name(block, i), name)) {
            *index = i;
            return true;
        }
    return false;
}

// Runs send(device, instance index) for the first provider that has the
// named instance; STATUS_WMI_INSTANCE_NOT_FOUND when none has it.
template <typename Send> NTSTATUS with_instance(const GUID &guid, const std::u16string &name, Send send)
{
    auto list = providers(guid);
    if (list.empty())
        return STATUS_WMI_GUID_NOT_FOUND;
    NTSTATUS result = STATUS_WMI_INSTANCE_NOT_FOUND;
    // The search stops at the first provider with the instance, even if send fails there; that
    // failure is what the caller gets.
    for (auto &[registration, block] : list) {
        ULONG index = 0;
        if (!find_instance(block, name, &index))
            continue;
        result = send(registration->Device, index);
        break;
    }
    release(list);
    return result;
}

// Where the data follow a counted instance name at nameOffset.
ULONG data_offset(ULONG nameOffset, const std::u16string &name)
{
    // Skips the length prefix and the name, then rounds up to a multiple of 8. With nameOffset 64
    // and a five-character name, 64 + 2 + 10 = 76 becomes 80.
    return (nameOffset + sizeof(USHORT) + static_cast<ULONG>(name.size() * sizeof(WCHAR)) + 7) & ~7u;
}

// Writes the layout that read_counted reads, with no terminator. The buffer must reach the end of
// the name, which callers ensure by asking query for at least data_offset bytes.
void put_name(Buffer &b, ULONG at, const std::u16string &name)
{
    USHORT length = static_cast<USHORT>(name.size() * sizeof(WCHAR));
    std::memcpy(b.Data + at, &length, sizeof length);
    std::memcpy(b.Data + at + sizeof length, name.data(), length);
}

// The data block of an answer, checked against the bytes it holds.
NTSTATUS take_data(const Buffer &b, ULONG used, ULONG offset, ULONG size, std::vector<UCHAR> &out)
{
    // Testing offset first keeps the subtraction from wrapping. With used 100 and offset 80, a
    // size of 20 passes and 21 fails.
    if (offset > used || size > used - offset)
        return STATUS_INVALID_PARAMETER;
    out.assign(b.Data + offset, b.Data + offset + size);
    return STATUS_SUCCESS;
}

// Sends one query, growing the WNODE while the provider answers too small.
template <typename Fill>
NTSTATUS query(PDEVICE_OBJECT device, UCHAR minor, const GUID &guid, ULONG first, Fill fill,
               std::unique_ptr<Buffer> &answer, ULONG &used)
{
    ULONG size = 4096;
    for (int attempt = 0; attempt < 8; attempt++) {
        // first is the least the request itself needs, so a long name or large input fits from the
        // first round on.
        auto b = std::make_unique<Buffer>(std::max(size, first));
        if (b->Data == nullptr)
            return STATUS_INSUFFICIENT_RESOURCES;
        // Runs every round, because each one starts from a new zeroed buffer. The header fields
        // set next do not include Flags, which is left to fill.
        fill(*b);
        auto *header = reinterpret_cast<PWNODE_HEADER>(b->Data);
        header->BufferSize = b->Size;
        header->Guid = guid;
        header->ProviderId = static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(device));
        // A local copy, as DataPath is a non-const pointer and guid is const.
        GUID path = guid;
        ULONG_PTR info = 0;
        NTSTATUS status = send_wmi(device, minor, &path, b->Size, b->Data, &info);
        if (!NT_SUCCESS(status))
            return status;
        // Here "too small" arrives with a success status and a flag in the header, unlike the
        // registration request. SizeNeeded is used only if the provider reported enough bytes to
        // cover it.
        if (info >= sizeof(WNODE_TOO_SMALL) && (header->Flags & WNODE_FLAG_TOO_SMALL)) {
            ULONG needed = reinterpret_cast<PWNODE_TOO_SMALL>(b->Data)->SizeNeeded;
            if (needed <= b->Size || needed > kMaxWnode)
                return STATUS_INVALID_PARAMETER;
            size = needed;
            continue;
        }
        used = static_cast<ULONG>(std::min<ULONG_PTR>(info, b->Size));
        answer = std::move(b);
        return STATUS_SUCCESS;
    }
    return STATUS_BUFFER_TOO_SMALL;
}

} // namespace

void wmi_device_deleted(PDEVICE_OBJECT device)
{
    WmiRegistration *r;
    {
        std::lock_guard<std::mutex> guard(wmiLock);
        // Only the pointer is fetched under the lock, since remove_registration takes the lock
        // itself.
        r = devobj(device)->Wmi;
    }
    if (r != nullptr)
        remove_registration(r);
}

void wmi_shutdown()
{
    std::vector<WmiRegistration *> left;
    {
        std::lock_guard<std::mutex> guard(wmiLock);
        // Works from a copy because remove_registration erases from registrations.
        left = registrations;
    }
    for (WmiRegistration *r : left)
        remove_registration(r);
}

} // namespace qv::io

using namespace qv::io;

NTSTATUS IoWMIRegistrationControl(PDEVICE_OBJECT DeviceObject, ULONG Action)
{
    if (DeviceObject == NULL)
        return STATUS_INVALID_PARAMETER;
    WmiRegistration *existing;
    {
        std::lock_guard<std::mutex> guard(wmiLock);
        existing = devobj(DeviceObject)->Wmi;
    }
    switch (Action) {
    case WMIREG_ACTION_REGISTER: {
        if (existing != nullptr)
            return STATUS_OBJECT_NAME_EXISTS;
        auto r = std::make_unique<WmiRegistration>();
        r->Device = DeviceObject;
        // Called without wmiLock, as it waits for the driver. On failure the unique_ptr frees r,
        // and no device reference has been taken yet.
        NTSTATUS status = read_reginfo(DeviceObject, WMIREGISTER, *r);
        if (!NT_SUCCESS(status))
            return status;
        ObReferenceObject(DeviceObject);
        std::lock_guard<std::mutex> guard(wmiLock);
        devobj(DeviceObject)->Wmi = r.get();
        // Ownership passes to the list here; remove_registration is what deletes it.
        registrations.push_back(r.release());
        return STATUS_SUCCESS;
    }
    case WMIREG_ACTION_DEREGISTER:
        if (existing == nullptr)
            return STATUS_INVALID_PARAMETER;
        remove_registration(existing);
        return STATUS_SUCCESS;
    case WMIREG_ACTION_REREGISTER:
    case WMIREG_ACTION_UPDATE_GUIDS: {
        if (existing == nullptr)
            return STATUS_INVALID_PARAMETER;
        // The new data are read into a separate object, so a failed request leaves the current
        // registration as it was.
        WmiRegistration fresh;
        fresh.Device = DeviceObject;
        NTSTATUS status = read_reginfo(DeviceObject, WMIUPDATE, fresh);
        if (!NT_SUCCESS(status))
            return status;
        std::unique_lock<std::mutex> guard(wmiLock);
        // Requests in progress rely on instance indexes from the old blocks, so the swap waits for
        // them. The device reference and the list entry are kept.
        wmiIdle.wait(guard, [&] { return existing->Busy == 0; });
        existing->Blocks = fresh.Blocks;
        existing->RegistryPath = fresh.RegistryPath;
        existing->MofResource = fresh.MofResource;
        return STATUS_SUCCESS;
    }
    default:
        return STATUS_INVALID_PARAMETER;
    }
}

// Collects the instances of every provider of the GUID. One provider's failure does not stop the
// others, and the error is returned only when no instance at all was gathered.
NTSTATUS QvkWmiQueryAllData(const GUID &Guid, std::vector<QVK_WMI_INSTANCE> &Instances)
{
    Instances.clear();
    auto list = providers(Guid);
    if (list.empty())
        return STATUS_WMI_GUID_NOT_FOUND;
    NTSTATUS result = STATUS_SUCCESS;
    for (auto &[registration, block] : list) {
        std::unique_ptr<Buffer> answer;
        ULONG used = 0;
        NTSTATUS status = query(
            registration->Device, IRP_MN_QUERY_ALL_DATA, Guid, sizeof(WNODE_ALL_DATA),
            [](Buffer &b) { reinterpret_cast<PWNODE_HEADER>(b.Data)->Flags = WNODE_FLAG_ALL_DATA; }, answer,
            used);
        if (!NT_SUCCESS(status)) {
            if (NT_SUCCESS(result))
                result = status;
            continue;
        }
        auto *wnode = reinterpret_cast<PWNODE_ALL_DATA>(answer->Data);
        if (used < offsetof(WNODE_ALL_DATA, OffsetInstanceDataAndLength)) {
            result = STATUS_INVALID_PARAMETER;
            continue;
        }
        bool fixed = (wnode->WnodeHeader.Flags & WNODE_FLAG_FIXED_INSTANCE_SIZE) != 0;
        ULONG count = wnode->InstanceCount;
        // Without a fixed size, a table with one offset and length per instance follows. The count
        // must fit in the bytes received before the table is read.
        if (!fixed && (count > (used - offsetof(WNODE_ALL_DATA, OffsetInstanceDataAndLength)) /
                                   sizeof(OFFSETINSTANCEDATAANDLENGTH))) {
            result = STATUS_INVALID_PARAMETER;
            continue;
        }
        for (ULONG i = 0; i < count; i++) {
            ULONG offset, length;
            if (fixed) {
                length = wnode->FixedInstanceSize;
                // Fixed-size instances are spaced at multiples of 8 bytes: with length 12 the
                // stride is 16, so instance 2 starts 32 bytes after DataBlockOffset.
                offset = wnode->DataBlockOffset + i * ((length + 7) & ~7u);
            } else {
                offset = wnode->OffsetInstanceDataAndLength[i].OffsetInstanceData;
                length = wnode->OffsetInstanceDataAndLength[i].LengthInstanceData;
            }
            if (offset > used || length > used - offset) {
                result = STATUS_INVALID_PARAMETER;
                // Leaves only this provider's loop; instances already copied from it are kept.
                break;
            }
            QVK_WMI_INSTANCE instance;
            // The name comes from the registration and the position i, not from the provider's
            // answer.
            instance.InstanceName = instance_name(block, i);
            instance.Data.assign(answer->Data + offset, answer->Data + offset + length);
            Instances.push_back(std::move(instance));
        }
    }
    release(list);
    return Instances.empty() ? result : STATUS_SUCCESS;
}

NTSTATUS QvkWmiQuerySingleInstance(const GUID &Guid, const std::u16string &InstanceName,
                                   std::vector<UCHAR> &Data)
{
    Data.clear();
    return with_instance(Guid, InstanceName, [&](PDEVICE_OBJECT device, ULONG index) {
        ULONG nameOffset = offsetof(WNODE_SINGLE_INSTANCE, VariableData);
        ULONG dataOffset = data_offset(nameOffset, InstanceName);
        std::unique_ptr<Buffer> answer;
        ULONG used = 0;
        NTSTATUS status = query(
            device, IRP_MN_QUERY_SINGLE_INSTANCE, Guid, dataOffset,
            [&](Buffer &b) {
                auto *w = reinterpret_cast<PWNODE_SINGLE_INSTANCE>(b.Data);
                // The static-names flag goes with InstanceIndex, which lets the provider pick the
                // instance by number; the name is supplied as well.
                w->WnodeHeader.Flags = WNODE_FLAG_SINGLE_INSTANCE | WNODE_FLAG_STATIC_INSTANCE_NAMES;
                w->OffsetInstanceName = nameOffset;
                w->InstanceIndex = index;
                w->DataBlockOffset = dataOffset;
                put_name(b, nameOffset, InstanceName);
            },
            answer, used);
        if (!NT_SUCCESS(status))
            return status;
        auto *w = reinterpret_cast<PWNODE_SINGLE_INSTANCE>(answer->Data);
        // Offset and size are taken from the answer, since the provider may have changed them, and
        // are checked against the bytes received.
        return take_data(*answer, used, w->DataBlockOffset, w->SizeDataBlock, Data);
    });
}

NTSTATUS QvkWmiExecuteMethod(const GUID &Guid, const std::u16string &InstanceName, ULONG MethodId,
                             const std::vector<UCHAR> &Input, ULONG OutputSize, std::vector<UCHAR> &Output)
{
    Output.clear();
    return with_instance(Guid, InstanceName, [&](PDEVICE_OBJECT device, ULONG index) {
        ULONG nameOffset = offsetof(WNODE_METHOD_ITEM, VariableData);
        ULONG dataOffset = data_offset(nameOffset, InstanceName);
        // The block must hold the larger of the two: 10 bytes of input and 100 of output need 100.
        ULONG room = static_cast<ULONG>(std::max<size_t>(Input.size(), OutputSize));
        std::unique_ptr<Buffer> answer;
        ULONG used = 0;
        // The method reads its input from the data block and writes its
        // output over it.
        NTSTATUS status = query(
            device, IRP_MN_EXECUTE_METHOD, Guid, dataOffset + room,
            [&](Buffer &b) {
                auto *w = reinterpret_cast<PWNODE_METHOD_ITEM>(b.Data);
                w->WnodeHeader.Flags = WNODE_FLAG_METHOD_ITEM | WNODE_FLAG_STATIC_INSTANCE_NAMES;
                w->OffsetInstanceName = nameOffset;
                w->InstanceIndex = index;
                w->MethodId = MethodId;
                w->DataBlockOffset = dataOffset;
                // Gives the input length on the way in. After the call the same field is read as
                // the output length.
                w->SizeDataBlock = static_cast<ULONG>(Input.size());
                put_name(b, nameOffset, InstanceName);
                // An empty vector may return a null pointer from data(), which memcpy must not be
                // given.
                if (!Input.empty())
                    std::memcpy(b.Data + dataOffset, Input.data(), Input.size());
            },
            answer, used);
        if (!NT_SUCCESS(status))
            return status;
        auto *w = reinterpret_cast<PWNODE_METHOD_ITEM>(answer->Data);
        return take_data(*answer, used, w->DataBlockOffset, w->SizeDataBlock, Output);
    });
}
