// The control device's requests: command blocks, removal vetoes, device
// properties, and forwarding to the multipath control device.
#include "win_control.h"

#include "device_kinds.h"
#include "win_driver.h"
#include "win_zarvodev.h"
#include "zarvo_log.h"
#include "zarvo_sync.h"

ZarvoWinControlCommands zarvoWinControlCommands;

static inline bool PlatformLog(uint64_t bits)
{
    return (PlatformLogMask & bits) != 0;
}

static NTSTATUS Complete(IRP *request, NTSTATUS status, ULONG_PTR information)
{
    request->IoStatus.Status = status;
    request->IoStatus.Information = information;
    IoCompleteRequest(request, IO_NO_INCREMENT);
    return status;
}

static void DelayOneSecond(void)
{
    LARGE_INTEGER second;
    second.QuadPart = -10 * 1000 * 1000;
    KeDelayExecutionThread(KernelMode, FALSE, &second);
}

void *ZarvoWinAllocateCommandBuffer(SIZE_T bytes)
{
    for (int attempt = 1;; attempt++) {
        void *block = ZarvoPlatformMalloc(bytes, 0, ZARVO_TAG_A);
        if (block || attempt == ZARVO_WIN_COMMAND_ALLOC_ATTEMPTS)
            return block;
        DelayOneSecond();
    }
}

// Copies a module name into a field of IOCMD_MODULE_NAME_BYTES, always
// terminated.
static void CopyModuleName(char *to, const char *from)
{
    size_t n = 0;
    for (; from && n + 1 < IOCMD_MODULE_NAME_BYTES && from[n]; n++)
        to[n] = from[n];
    for (; n < IOCMD_MODULE_NAME_BYTES; n++)
        to[n] = 0;
}

static OxsStatus NoIocmd(IocmdRequest *, uint32_t, void *, uint32_t, int32_t)
{
    return OXS_STATUS_UNAVAILABLE;
}

static OxsStatus NoPacketIocmd(PacketIocmdRequest *, uint32_t, uint32_t, IocmdPacket *, int32_t)
{
    return OXS_STATUS_UNAVAILABLE;
}

// ---- named-module command -------------------------------------------------------------------

// The data of a block in a kernel buffer; the status a failure completes
// the request with.
static NTSTATUS CopyDataIn(IRP *request, const IocmdRequest *block, void **kernel)
{
    *kernel = nullptr;
    if ((block->data == 0) != (block->length == 0) || block->length < 0)
        return STATUS_INVALID_PARAMETER;
    if (block->length == 0)
        return STATUS_SUCCESS;
    auto *user = reinterpret_cast<const void *>(static_cast<uintptr_t>(block->data));
    if (request->RequestorMode == UserMode) {
        // Kernel buffers for a user program's data are bounded.
        if ((uint32_t)block->length > ZARVO_WIN_IOCMD_MAX_USER_DATA)
            return STATUS_INVALID_PARAMETER;
        if (!NT_SUCCESS(ProbeForRead(user, (SIZE_T)block->length, 4)))
            return STATUS_INVALID_PARAMETER;
    }
    void *buffer = ZarvoWinAllocateCommandBuffer((SIZE_T)block->length);
    if (!buffer)
        return STATUS_INVALID_PARAMETER;
    if (!NT_SUCCESS(MmCopyFromRequestor(request->RequestorMode, buffer, user, (SIZE_T)block->length))) {
        ZarvoWinFree(buffer);
        return STATUS_INVALID_PARAMETER;
    }
    *kernel = buffer;
    return STATUS_SUCCESS;
}

static NTSTATUS CopyDataOut(IRP *request, uint64_t address, int32_t length, const void *kernel)
{
    auto *user = reinterpret_cast<void *>(static_cast<uintptr_t>(address));
    if (request->RequestorMode == UserMode && !NT_SUCCESS(ProbeForWrite(user, (SIZE_T)length, 4)))
        return STATUS_INVALID_PARAMETER;
    if (!NT_SUCCESS(MmCopyToRequestor(request->RequestorMode, user, kernel, (SIZE_T)length)))
        return STATUS_INVALID_PARAMETER;
    return STATUS_SUCCESS;
}

NTSTATUS ZarvoWinIoctlIocmd(IRP *request, ZarvoWinIocmdFn handler)
{
    IO_STACK_LOCATION *stack = IoGetCurrentIrpStackLocation(request);
    ULONG in = stack->Parameters.DeviceIoControl.InputBufferLength;
    ULONG out = stack->Parameters.DeviceIoControl.OutputBufferLength;
    void *system = request->AssociatedIrp.SystemBuffer;
    const bool is32 = IoIs32bitProcess(request) != FALSE;
    // A 32-bit process may send the 56-byte form too; it is read as the
    // 48-byte one.
    if (!system || in != out || !(in == sizeof(IocmdRequest) || (is32 && in == sizeof(IocmdRequest32))))
        return Complete(request, STATUS_INVALID_PARAMETER, 0);

    IocmdRequest *block;
    auto *narrow = static_cast<IocmdRequest32 *>(system);
    if (is32) {
        block = static_cast<IocmdRequest *>(ZarvoWinAllocateCommandBuffer(sizeof(IocmdRequest)));
        if (!block)
            return Complete(request, STATUS_INSUFFICIENT_RESOURCES, 0);
        RtlCopyMemory(block->module, narrow->module, IOCMD_MODULE_NAME_BYTES);
        block->command = narrow->command;
        block->status = narrow->status;
        block->data = narrow->data;
        block->length = narrow->length;
        block->reserved = 0;
    } else {
        block = static_cast<IocmdRequest *>(system);
    }
    // The module is looked up by name: it must end inside its field.
    block->module[IOCMD_MODULE_NAME_BYTES - 1] = 0;

    // The buffer goes back where it came from and no further, whatever the
    // command does with the block.
    const uint64_t address = block->data;
    const int32_t length = block->length;
    void *data = nullptr;
    NTSTATUS status = CopyDataIn(request, block, &data);
    if (NT_SUCCESS(status)) {
        int32_t fromKernel = request->RequestorMode == KernelMode ? 1 : 0;
        OxsStatus answer = handler(block, block->command, data, (uint32_t)length, fromKernel);
        block->status = answer;
        if (answer == OXS_STATUS_SUCCESS && length != 0)
            status = CopyDataOut(request, address, length, data);
    }
    if (data)
        ZarvoWinFree(data);
    ULONG_PTR information = sizeof(IocmdRequest);
    if (is32) {
        narrow->status = block->status;
        ZarvoWinFree(block);
        information = sizeof(IocmdRequest32);
    }
    return Complete(request, status, NT_SUCCESS(status) ? information : 0);
}

// ---- packet command -----------------------------------------------------------------------------

NTSTATUS ZarvoWinIoctlPacketIocmd(IRP *request, ZarvoWinPacketIocmdFn handler)
{
    IO_STACK_LOCATION *stack = IoGetCurrentIrpStackLocation(request);
    ULONG in = stack->Parameters.DeviceIoControl.InputBufferLength;
    ULONG out = stack->Parameters.DeviceIoControl.OutputBufferLength;
    void *system = request->AssociatedIrp.SystemBuffer;
    const bool is32 = IoIs32bitProcess(request) != FALSE;
    const ULONG countEnd = offsetof(PacketIocmdRequest, count) + sizeof(uint32_t);
    if (!system || in < countEnd)
        return Complete(request, STATUS_INVALID_PARAMETER, 0);
    uint32_t count = static_cast<PacketIocmdRequest *>(system)->count; // at 40 in both forms
    if (count < 1 || count > IOCMD_PACKET_MAX)
        return Complete(request, STATUS_INVALID_PARAMETER, 0);
    // The whole block goes back: both lengths must hold it.
    ULONG size = is32 ? sizeof(PacketIocmdRequest32) : sizeof(PacketIocmdRequest);
    if (in < size || out < size)
        return Complete(request, STATUS_INFO_LENGTH_MISMATCH, 0);

    PacketIocmdRequest *block;
    auto *narrow = static_cast<PacketIocmdRequest32 *>(system);
    if (is32) {
        block = static_cast<PacketIocmdRequest *>(ZarvoWinAllocateCommandBuffer(sizeof(PacketIocmdRequest)));
        if (!block)
            return Complete(request, STATUS_NO_MEMORY, 0);
        RtlZeroMemory(block, sizeof *block);
        RtlCopyMemory(block->module, narrow->module, IOCMD_MODULE_NAME_BYTES);
        block->command = narrow->command;
        block->status = narrow->status;
        block->count = count;
        for (uint32_t i = 0; i < count; i++) {
            block->packets[i].packetType = narrow->packets[i].packetType;
            block->packets[i].address = narrow->packets[i].address;
            block->packets[i].length = narrow->packets[i].length;
        }
    } else {
        block = static_cast<PacketIocmdRequest *>(system);
    }
    block->module[IOCMD_MODULE_NAME_BYTES - 1] = 0;

    int32_t fromKernel = request->RequestorMode == KernelMode ? 1 : 0;
    block->status = handler(block, block->command, count, block->packets, fromKernel);
    if (is32) {
        narrow->status = block->status;
        ZarvoWinFree(block);
    }
    return Complete(request, STATUS_SUCCESS, size);
}

// ---- device property ---------------------------------------------------------------------------

#define DEVICE_PROPERTY_HEADER_BYTES ((ULONG)sizeof(DevicePropertyRequest))
#define DEVICE_PROPERTY_LIMIT 20

// The referenced bottom device of the stack a name opens, or null.
static DEVICE_OBJECT *OpenPropertyDevice(const char *name)
{
    ANSI_STRING narrow;
    RtlInitAnsiString(&narrow, name);
    UNICODE_STRING wide;
    if (!NT_SUCCESS(RtlAnsiStringToUnicodeString(&wide, &narrow, TRUE)))
        return nullptr;
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &wide,
                               OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE | OBJ_FORCE_ACCESS_CHECK, nullptr,
                               nullptr);
    HANDLE handle;
    IO_STATUS_BLOCK iosb;
    NTSTATUS status =
        ZwOpenFile(&handle, FILE_READ_DATA, &attributes, &iosb,
                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, FILE_NON_DIRECTORY_FILE);
    RtlFreeUnicodeString(&wide);
    if (!NT_SUCCESS(status))
        return nullptr;
    FILE_OBJECT *file = nullptr;
    DEVICE_OBJECT *bottom = nullptr;
    status = ObReferenceObjectByHandle(handle, 0, *IoFileObjectType, KernelMode,
                                       reinterpret_cast<PVOID *>(&file), nullptr);
    if (NT_SUCCESS(status)) {
        DEVICE_OBJECT *related = IoGetRelatedDeviceObject(file);
        if (related)
            bottom = IoGetDeviceAttachmentBaseRef(related);
        ObDereferenceObject(file);
    }
    ZwClose(handle);
    return bottom;
}

NTSTATUS ZarvoWinIoctlGetDeviceProperty(IRP *request)
{
    IO_STACK_LOCATION *stack = IoGetCurrentIrpStackLocation(request);
    ULONG in = stack->Parameters.DeviceIoControl.InputBufferLength;
    ULONG out = stack->Parameters.DeviceIoControl.OutputBufferLength;
    auto *block = static_cast<DevicePropertyRequest *>(request->AssociatedIrp.SystemBuffer);
    if (!block || in < DEVICE_PROPERTY_HEADER_BYTES || out < DEVICE_PROPERTY_HEADER_BYTES ||
        (int32_t)block->property >= DEVICE_PROPERTY_LIMIT || (int32_t)block->property < 0)
        return Complete(request, STATUS_INVALID_PARAMETER, 0);
    block->data[0] = 0;
    size_t nameLength = 0;
    while (nameLength < DEVICE_PROPERTY_NAME_BYTES && block->deviceName[nameLength])
        nameLength++;
    if (nameLength == 0 || nameLength >= DEVICE_PROPERTY_NAME_BYTES ||
        block->length > out - DEVICE_PROPERTY_HEADER_BYTES)
        return Complete(request, STATUS_INVALID_PARAMETER, 0);

    DEVICE_OBJECT *bottom = OpenPropertyDevice(block->deviceName);
    if (!bottom)
        return Complete(request, STATUS_OBJECT_NAME_INVALID, 0);
    ULONG length = 0;
    NTSTATUS status = IoGetDeviceProperty(bottom, (DEVICE_REGISTRY_PROPERTY)block->property, block->length,
                                          block->data, &length);
    ObDereferenceObject(bottom);
    block->length = length;
    ULONG_PTR information = 0;
    if (NT_SUCCESS(status))
        information = DEVICE_PROPERTY_HEADER_BYTES + length;
    else if (status == STATUS_BUFFER_TOO_SMALL)
        information = DEVICE_PROPERTY_HEADER_BYTES;
    return Complete(request, status, information);
}

// ---- removal veto ------------------------------------------------------------------------------

// A pended veto request keeps the record it was pended on (one reference)
// in its first driver context slot; the second chains requests that a
// handle's cleanup took.
#define VETO_RECORD(irp) ((irp)->Tail.Overlay.DriverContext[0])
#define VETO_NEXT(irp) ((irp)->Tail.Overlay.DriverContext[1])

#define ZARVO_WIN_IDENTITY_BYTES ((ULONG)sizeof(OxsDevIdUnion))

static ZarvoWinPsdExtension *PseudoDiskOf(ZarvoWinZarvoDev *record)
{
    if (!record->deviceObject || record->kind != ZARVO_WIN_RECORD_PSEUDO)
        return nullptr;
    ZarvoWinDeviceHeader *header = ZarvoWinHeader(record->deviceObject);
    if (header->kind != ZARVO_WIN_KIND_PSDPDO)
        return nullptr;
    return reinterpret_cast<ZarvoWinPsdExtension *>(header);
}

static void FinishVetoWork(PVOID context);

// Completes a veto request taken out of its slot (its cancel routine already
// taken back) after dropping its record. Closing a record takes the device
// lock's mutex, so above PASSIVE_LEVEL (a cancellation from raised level)
// both are left to a system work item that lives in the request itself: the
// request is this driver's until it completes.
static void FinishVeto(IRP *request, NTSTATUS status)
{
    auto *record = static_cast<ZarvoWinZarvoDev *>(VETO_RECORD(request));
    VETO_RECORD(request) = nullptr;
    if (KeGetCurrentIrql() == PASSIVE_LEVEL) {
        ZarvoWinZarvoDevClose(record);
        Complete(request, status, 0);
        return;
    }
    static_assert(sizeof(WORK_QUEUE_ITEM) <= sizeof request->Tail.Overlay.DriverContext,
                  "the work item fits the driver context");
    request->Tail.Overlay.ListEntry.Flink = reinterpret_cast<LIST_ENTRY *>(record);
    request->IoStatus.Status = status;
    auto *item = reinterpret_cast<WORK_QUEUE_ITEM *>(request->Tail.Overlay.DriverContext);
    ExInitializeWorkItem(item, FinishVetoWork, request);
    ExQueueWorkItem(item, DelayedWorkQueue);
}

static void FinishVetoWork(PVOID context)
{
    auto *request = static_cast<IRP *>(context);
    ZarvoWinZarvoDevClose(reinterpret_cast<ZarvoWinZarvoDev *>(request->Tail.Overlay.ListEntry.Flink));
    request->Tail.Overlay.ListEntry.Flink = nullptr;
    Complete(request, request->IoStatus.Status, 0);
}

// Takes the slot's request when its cancel routine can be taken back. The
// record's lock is held.
static IRP *TakeVetoLocked(ZarvoWinPsdExtension *pseudoDisk)
{
    IRP *pended = pseudoDisk ? pseudoDisk->pendedVeto : nullptr;
    if (!pended || IoSetCancelRoutine(pended, nullptr) == nullptr)
        return nullptr; // empty, or the cancel routine owns it now
    pseudoDisk->pendedVeto = nullptr;
    return pended;
}

void ZarvoWinCancelVetoIrp(DEVICE_OBJECT *device, IRP *request)
{
    (void)device;
    IoReleaseCancelSpinLock(request->CancelIrql);
    auto *record = static_cast<ZarvoWinZarvoDev *>(VETO_RECORD(request));
    ZarvoPlatformLock(&record->lock);
    ZarvoWinPsdExtension *pseudoDisk = PseudoDiskOf(record);
    if (pseudoDisk && pseudoDisk->pendedVeto == request)
        pseudoDisk->pendedVeto = nullptr;
    ZarvoPlatformUnlock(&record->lock);
    FinishVeto(request, STATUS_CANCELLED);
}

int32_t ZarvoWinCompletePendedVeto(ZarvoWinPsdExtension *pseudoDisk, NTSTATUS status)
{
    ZarvoWinZarvoDev *record = pseudoDisk->winDev;
    if (!record)
        return 0;
    ZarvoPlatformLock(&record->lock);
    IRP *taken = TakeVetoLocked(pseudoDisk);
    ZarvoPlatformUnlock(&record->lock);
    if (!taken)
        return 0;
    FinishVeto(taken, status);
    return 1;
}

int32_t ZarvoWinVetoPended(ZarvoWinPsdExtension *pseudoDisk)
{
    ZarvoWinZarvoDev *record = pseudoDisk->winDev;
    if (!record)
        return 0;
    ZarvoPlatformLock(&record->lock);
    int32_t pended = pseudoDisk->pendedVeto != nullptr;
    ZarvoPlatformUnlock(&record->lock);
    return pended;
}

// The record of the identity in a veto block (opened), or null for a bad
// block or an identity without one.
static ZarvoWinZarvoDev *OpenVetoRecord(IRP *request)
{
    IO_STACK_LOCATION *stack = IoGetCurrentIrpStackLocation(request);
    auto *identity = static_cast<const OxsDevIdUnion *>(request->AssociatedIrp.SystemBuffer);
    if (!identity || stack->Parameters.DeviceIoControl.InputBufferLength < ZARVO_WIN_IDENTITY_BYTES)
        return nullptr;
    return ZarvoWinZarvoDevOpenByIdEx(identity, ZARVO_WIN_ID_AT_TOP);
}

static NTSTATUS VetoRemoveDevice(IRP *request)
{
    ZarvoWinZarvoDev *record = OpenVetoRecord(request);
    if (!record)
        return Complete(request, STATUS_INVALID_PARAMETER, 0);
    NTSTATUS status;
    ZarvoPlatformLock(&record->lock);
    ZarvoWinPsdExtension *pseudoDisk = PseudoDiskOf(record);
    if (!pseudoDisk) {
        status = STATUS_INVALID_PARAMETER;
    } else if (pseudoDisk->pendedVeto) {
        status = STATUS_INVALID_DEVICE_STATE;
    } else {
        // The record reference goes with the request from here on.
        VETO_RECORD(request) = record;
        IoSetCancelRoutine(request, ZarvoWinCancelVetoIrp);
        if (request->Cancel && IoSetCancelRoutine(request, nullptr) != nullptr) {
            ZarvoPlatformUnlock(&record->lock);
            FinishVeto(request, STATUS_CANCELLED);
            return STATUS_CANCELLED;
        }
        // Cancelled meanwhile with the routine already taken: the routine
        // waits for this lock and then finds the request in the slot.
        IoMarkIrpPending(request);
        pseudoDisk->pendedVeto = request;
        ZarvoPlatformUnlock(&record->lock);
        return STATUS_PENDING;
    }
    ZarvoPlatformUnlock(&record->lock);
    Complete(request, status, 0);
    ZarvoWinZarvoDevClose(record);
    return status;
}

static NTSTATUS CancelVetoRemoveDevice(IRP *request)
{
    ZarvoWinZarvoDev *record = OpenVetoRecord(request);
    if (!record)
        return Complete(request, STATUS_INVALID_PARAMETER, 0);
    NTSTATUS status = STATUS_SUCCESS;
    IRP *taken = nullptr;
    ZarvoPlatformLock(&record->lock);
    ZarvoWinPsdExtension *pseudoDisk = PseudoDiskOf(record);
    if (!pseudoDisk)
        status = STATUS_INVALID_PARAMETER;
    else if (!pseudoDisk->pendedVeto)
        status = STATUS_INVALID_DEVICE_STATE;
    else
        taken = TakeVetoLocked(pseudoDisk); // null: the cancel routine completes it
    ZarvoPlatformUnlock(&record->lock);
    if (taken)
        FinishVeto(taken, STATUS_CANCELLED);
    ZarvoWinZarvoDevClose(record);
    return Complete(request, status, 0);
}

void ZarvoWinCancelFileVetoes(FILE_OBJECT *file)
{
    IRP *taken = nullptr;
    ZarvoWinAcquireDevMutex();
    ZarvoPlatformLock(&zarvoWinDevLock.lock);
    for (ZarvoWinZarvoDev *record = ZarvoWinZarvoDevNext(nullptr); record;
         record = ZarvoWinZarvoDevNext(record)) {
        ZarvoPlatformLock(&record->lock);
        ZarvoWinPsdExtension *pseudoDisk = PseudoDiskOf(record);
        IRP *pended = pseudoDisk ? pseudoDisk->pendedVeto : nullptr;
        if (pended && IoGetCurrentIrpStackLocation(pended)->FileObject == file) {
            IRP *request = TakeVetoLocked(pseudoDisk);
            if (request) {
                VETO_NEXT(request) = taken;
                taken = request;
            }
        }
        ZarvoPlatformUnlock(&record->lock);
    }
    ZarvoPlatformUnlock(&zarvoWinDevLock.lock);
    ZarvoWinReleaseDevMutex();
    while (taken) {
        IRP *next = static_cast<IRP *>(VETO_NEXT(taken));
        VETO_NEXT(taken) = nullptr;
        FinishVeto(taken, STATUS_CANCELLED);
        taken = next;
    }
}

// ---- the control device's requests -----------------------------------------------------------

NTSTATUS ZarvoWinInternalIoctl(DEVICE_OBJECT *device, IRP *request)
{
    (void)device;
    ULONG code = IoGetCurrentIrpStackLocation(request)->Parameters.DeviceIoControl.IoControlCode;
    if (PlatformLog(PLATFORM_LOG_IOCTL_INFO))
        ZarvoLogMessage(ZX_LOG_DEBUG, "ZarvoWinInternalIoctl(): IoctlCommand (0x%x)", (unsigned)code);
    switch (code) {
    case IOCTL_OXAV_IOCMD:
        return ZarvoWinIoctlIocmd(request,
                                  zarvoWinControlCommands.iocmd ? zarvoWinControlCommands.iocmd : NoIocmd);
    case IOCTL_OXAV_PACKET_IOCMD:
        return ZarvoWinIoctlPacketIocmd(
            request, zarvoWinControlCommands.packet ? zarvoWinControlCommands.packet : NoPacketIocmd);
    case IOCTL_OXAV_VETO_REMOVE_DEVICE:
        return VetoRemoveDevice(request);
    case IOCTL_OXAV_CANCEL_VETO_REMOVE_DEVICE:
        return CancelVetoRemoveDevice(request);
    case IOCTL_OXAV_GET_DEVICE_PROPERTY:
        return ZarvoWinIoctlGetDeviceProperty(request);
    default:
        OxavLogEvent(ZX_LOG_ERROR, "", 1, nullptr,
                     "ZxPrimWinInternalIoctl: Ioctl code 0x%x is unsupported.\n", (unsigned)code);
        return Complete(request, STATUS_INVALID_DEVICE_REQUEST, 0);
    }
}

// ---- forwarding to the multipath control device ---------------------------------------------

DEVICE_OBJECT *ZarvoWinGetDsmDevice(void)
{
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, u"\\??\\OxavDsm");
    FILE_OBJECT *file = nullptr;
    DEVICE_OBJECT *device = nullptr;
    if (!NT_SUCCESS(IoGetDeviceObjectPointer(&name, FILE_READ_ATTRIBUTES, &file, &device)))
        return nullptr;
    ObReferenceObject(device);
    ObDereferenceObject(file);
    return device;
}

// Sends a block to the multipath control device as a kernel request and
// waits; the block's status word, or OXS_STATUS_FAILED.
static OxsStatus SendToDsm(DEVICE_OBJECT *dsm, ULONG code, void *block, ULONG size, uint32_t *statusWord)
{
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb;
    iosb.Status = STATUS_UNSUCCESSFUL;
    iosb.Information = 0;
    IRP *request = IoBuildDeviceIoControlRequest(code, dsm, block, size, block, size, FALSE, &done, &iosb);
    if (!request)
        return OXS_STATUS_FAILED;
    if (IoCallDriver(dsm, request) == STATUS_PENDING)
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    if (!NT_SUCCESS(iosb.Status))
        return OXS_STATUS_FAILED;
    return *statusWord;
}

OxsStatus OxsMPIOIocmd(const char *module, uint32_t command, void *data, int32_t length)
{
    OxsStatus answer = OXS_STATUS_UNAVAILABLE;
    DEVICE_OBJECT *dsm = ZarvoWinGetDsmDevice();
    if (dsm) {
        IocmdRequest block;
        RtlZeroMemory(&block, sizeof block);
        CopyModuleName(block.module, module);
        block.command = command;
        block.data = reinterpret_cast<uintptr_t>(data);
        block.length = length;
        answer = SendToDsm(dsm, IOCTL_OXAV_IOCMD, &block, sizeof block, &block.status);
        ObDereferenceObject(dsm);
    }
    if (PlatformLog(PLATFORM_LOG_IOCMD_INFO))
        ZarvoLogMessage(ZX_LOG_DEBUG, "OxsMPIOIocmd: ExtName-%s, Iocmd-%d, Status-0x%x", module ? module : "",
                        (int)command, (unsigned)answer);
    return answer;
}

OxsStatus OxsMPIOPacketIocmd(const char *module, uint32_t command, uint32_t count, const IocmdPacket *packets)
{
    OxsStatus answer = OXS_STATUS_INVALID_ARGUMENT;
    if (count >= 1 && count <= IOCMD_PACKET_MAX && packets) {
        answer = OXS_STATUS_UNAVAILABLE;
        DEVICE_OBJECT *dsm = ZarvoWinGetDsmDevice();
        if (dsm) {
            PacketIocmdRequest block;
            RtlZeroMemory(&block, sizeof block);
            CopyModuleName(block.module, module);
            block.command = command;
            block.count = count;
            RtlCopyMemory(block.packets, packets, count * sizeof(IocmdPacket));
            answer = SendToDsm(dsm, IOCTL_OXAV_PACKET_IOCMD, &block, sizeof block, &block.status);
            ObDereferenceObject(dsm);
        }
    }
    if (PlatformLog(PLATFORM_LOG_IOCMD_INFO))
        ZarvoLogMessage(ZX_LOG_DEBUG, "OxsMPIOPacketIocmd: ExtName-%s, Iocmd-%d, Status-0x%x",
                        module ? module : "", (int)command, (unsigned)answer);
    return answer;
}
