// The control device's requests (command blocks and device properties are
// decoded by the shared decoders), the removal veto, and forwarding to the
// multipath control device.
#include "win_control.h"

#include "device_kinds.h"
#include "pseudo_disk.h"
#include "request_complete.h"
#include "requester.h"
#include "win_driver.h"
#include "win_zarvodev.h"
#include "zarvo_log.h"
#include "zarvo_sync.h"

ZarvoWinControlCommands zarvoWinControlCommands;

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

// ---- removal veto ------------------------------------------------------------------------------

// A pended veto request keeps the record it was pended on (one reference)
// in its first driver context slot; the second chains requests that a
// handle's cleanup took.
#define VETO_RECORD(irp) ((irp)->Tail.Overlay.DriverContext[0])
#define VETO_NEXT(irp) ((irp)->Tail.Overlay.DriverContext[1])

#define ZARVO_WIN_IDENTITY_BYTES ((ULONG)sizeof(OxsDevIdUnion))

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
        ZarvoWinCompleteRequest(request, status, 0);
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
    ZarvoWinCompleteRequest(request, request->IoStatus.Status, 0);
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
    ZarvoWinPsdExtension *pseudoDisk = ZarvoWinPseudoDiskOf(record);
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
// block or an identity without one. Only a record that is there can carry a
// pseudo disk: the lookup creates none (one made for it would be open to an
// attach meanwhile) and reads no persistent record (which would wait for the
// KMD lock).
static ZarvoWinZarvoDev *OpenVetoRecord(IRP *request)
{
    IO_STACK_LOCATION *stack = IoGetCurrentIrpStackLocation(request);
    auto *identity = static_cast<const OxsDevIdUnion *>(request->AssociatedIrp.SystemBuffer);
    if (!identity || stack->Parameters.DeviceIoControl.InputBufferLength < ZARVO_WIN_IDENTITY_BYTES)
        return nullptr;
    return ZarvoWinZarvoDevFindById(identity, ZARVO_WIN_ID_AT_TOP);
}

static NTSTATUS VetoRemoveDevice(IRP *request)
{
    ZarvoWinZarvoDev *record = OpenVetoRecord(request);
    if (!record)
        return ZarvoWinCompleteRequest(request, STATUS_INVALID_PARAMETER, 0);
    NTSTATUS status;
    ZarvoPlatformLock(&record->lock);
    ZarvoWinPsdExtension *pseudoDisk = ZarvoWinPseudoDiskOf(record);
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
    ZarvoWinCompleteRequest(request, status, 0);
    ZarvoWinZarvoDevClose(record);
    return status;
}

static NTSTATUS CancelVetoRemoveDevice(IRP *request)
{
    ZarvoWinZarvoDev *record = OpenVetoRecord(request);
    if (!record)
        return ZarvoWinCompleteRequest(request, STATUS_INVALID_PARAMETER, 0);
    NTSTATUS status = STATUS_SUCCESS;
    IRP *taken = nullptr;
    ZarvoPlatformLock(&record->lock);
    ZarvoWinPsdExtension *pseudoDisk = ZarvoWinPseudoDiskOf(record);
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
    return ZarvoWinCompleteRequest(request, status, 0);
}

void ZarvoWinCancelFileVetoes(FILE_OBJECT *file)
{
    IRP *taken = nullptr;
    ZarvoWinAcquireDevMutex();
    ZarvoPlatformLock(&zarvoWinDevLock.lock);
    for (ZarvoWinZarvoDev *record = ZarvoWinZarvoDevNext(nullptr); record;
         record = ZarvoWinZarvoDevNext(record)) {
        ZarvoPlatformLock(&record->lock);
        ZarvoWinPsdExtension *pseudoDisk = ZarvoWinPseudoDiskOf(record);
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
    if (ZarvoPlatformLogOn(PLATFORM_LOG_IOCTL_INFO))
        ZarvoLogMessage(ZX_LOG_DEBUG, "ZarvoWinInternalIoctl(): IoctlCommand (0x%x)", (unsigned)code);
    switch (code) {
    // The decoders run the command in a frame of the handle it came through:
    // a suspension it leaves behind, and its waits, end with that handle
    // (ZarvoWinCreateClose's cleanup).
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
        return ZarvoWinCompleteRequest(request, STATUS_INVALID_DEVICE_REQUEST, 0);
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

static NTSTATUS ForwardDone(DEVICE_OBJECT *, IRP *, void *done)
{
    KeSetEvent(static_cast<KEVENT *>(done), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// A forwarded command goes with its caller: the cancel of its request ends
// the command's waits in the multipath driver.
static void CancelForwarded(void *request)
{
    IoCancelIrp(static_cast<IRP *>(request));
}

// Sends a block to the multipath control device as a kernel request and
// waits; the block's status word, or OXS_STATUS_FAILED. The request is this
// function's until it is freed, so that a cancel may reach it until then.
static OxsStatus SendToDsm(DEVICE_OBJECT *dsm, ULONG code, void *block, ULONG size, uint32_t *statusWord)
{
    IRP *request = IoAllocateIrp(dsm->StackSize, FALSE);
    if (!request)
        return OXS_STATUS_FAILED;
    request->RequestorMode = KernelMode;
    // The block is kernel memory, answered in place.
    request->AssociatedIrp.SystemBuffer = block;
    request->IoStatus.Status = STATUS_UNSUCCESSFUL;
    request->IoStatus.Information = 0;
    IO_STACK_LOCATION *next = IoGetNextIrpStackLocation(request);
    next->MajorFunction = IRP_MJ_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = code;
    next->Parameters.DeviceIoControl.InputBufferLength = size;
    next->Parameters.DeviceIoControl.OutputBufferLength = size;
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IoSetCompletionRoutine(request, ForwardDone, &done, TRUE, TRUE, TRUE);
    OxsCallerWait caller;
    if (!OxsCallerWaitBegin(&caller, CancelForwarded, request))
        IoCancelIrp(request);
    IoCallDriver(dsm, request);
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    NTSTATUS status = request->IoStatus.Status;
    // Cut short there for the caller's going: cut short here too.
    OxsCallerWaitEnd(&caller, status == STATUS_CANCELLED);
    IoFreeIrp(request);
    if (!NT_SUCCESS(status))
        return OXS_STATUS_FAILED;
    return *statusWord;
}

OxsStatus OxsMPIOIocmdFrom(const char *module, uint32_t command, void *data, int32_t length,
                           int32_t fromKernel)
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
        block.flags = fromKernel ? 0 : IOCMD_FOR_USER_REQUESTER;
        answer = SendToDsm(dsm, IOCTL_OXAV_IOCMD, &block, sizeof block, &block.status);
        ObDereferenceObject(dsm);
    }
    if (ZarvoPlatformLogOn(PLATFORM_LOG_IOCMD_INFO))
        ZarvoLogMessage(ZX_LOG_DEBUG, "OxsMPIOIocmd: ExtName-%s, Iocmd-%d, Status-0x%x", module ? module : "",
                        (int)command, (unsigned)answer);
    return answer;
}

OxsStatus OxsMPIOIocmd(const char *module, uint32_t command, void *data, int32_t length)
{
    return OxsMPIOIocmdFrom(module, command, data, length, 1);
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
    if (ZarvoPlatformLogOn(PLATFORM_LOG_IOCMD_INFO))
        ZarvoLogMessage(ZX_LOG_DEBUG, "OxsMPIOPacketIocmd: ExtName-%s, Iocmd-%d, Status-0x%x",
                        module ? module : "", (int)command, (unsigned)answer);
    return answer;
}
