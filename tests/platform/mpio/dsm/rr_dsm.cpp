/*
 * Spreads requests round robin over the paths of a disk as a DSM under MPIO, and counts its
 * callbacks so that tests can check them. RrDsmRegister sends the callback table that
 * RrDsmFillInitData builds and keeps the context MPIO answers. Inquire creates an RrDevice for a
 * path, and its pointer is the id that later callbacks receive until RemoveDevice frees it.
 * Categorize and LBGetPath choose a path through Pick, guided by flags that InterpretError changes
 * on errors and PathVerify on recovery. The table must be filled before Inquire can run, because
 * that also readies the lock around rrDevices.
 */
#include "rr_dsm.h"

#include <cstring>

RrDsmCounters rrCounters;
// A path forced for one choice: LBGetPath takes it and clears it in the same step.
PVOID rrNextPath;
// While set, Categorize and LBGetPath answer the current path and neither rotate nor use up
// rrNextPath.
bool rrUseCurrentPath;

namespace
{

// The registration request's answer lands here as the request completes:
// from then on this DSM knows its context, and so that it is registered. Zero
// while the request is out.
ULONGLONG rrMpioContext;
// Lets Inquire recognise a call made from inside the request, on the sender's own thread, even if
// the context has already been written.
PKTHREAD volatile rrRegisteringThread; // sends the registration request, while it is out
const ULONG kTag = QvkTag("RrDs");
// One rotation counter for all disks, so requests to one disk also move the starting point of
// another.
LONG rrNext;
// A null entry is free. Inquire fills the first free one, and RemoveDevice empties it again.
RrDevice *rrDevices[64];
KSPIN_LOCK rrLock;
// The table may be filled several times; the lock must be initialised only once, since doing it
// again could wipe a lock that is held.
bool rrLockReady;

// Lives from the first SetCompletion of a request until Completion frees it.
struct RrRequest {
    ULONG Attempts;
};

RrDevice *Dev(PVOID id)
{
    return static_cast<RrDevice *>(id);
}

NTSTATUS Inquire(PVOID, PDEVICE_OBJECT target, PDEVICE_OBJECT, PSTORAGE_DEVICE_DESCRIPTOR desc,
                 PSTORAGE_DEVICE_ID_DESCRIPTOR, PVOID *id)
{
    InterlockedIncrement(&rrCounters.Inquiries);
    // Before the answer, or from inside the request on the sender's thread.
    if (rrMpioContext == 0 || rrRegisteringThread == KeGetCurrentThread())
        InterlockedIncrement(&rrCounters.CalledWhileRegistering);
    auto *d = static_cast<RrDevice *>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(RrDevice), kTag));
    if (d == nullptr)
        return STATUS_INSUFFICIENT_RESOURCES;
    // The zeroes also end the serial: the copy below writes at most one byte less than the array
    // holds.
    std::memset(d, 0, sizeof *d);
    d->Target = target;
    // An offset of 0 means that the descriptor carries no serial number.
    if (desc->SerialNumberOffset != 0)
        std::strncpy(d->Serial, reinterpret_cast<const char *>(desc) + desc->SerialNumberOffset,
                     sizeof d->Serial - 1);
    d->Alive = TRUE;
    PSCSI_ADDRESS address = nullptr;
    // On success the address comes in a pool block that is ours to free; on failure the zeroed
    // address stays.
    if (NT_SUCCESS(DsmGetScsiAddress(target, &address))) {
        d->Address = *address;
        ExFreePool(address);
    }
    InterlockedIncrement(&rrCounters.Devices);
    KIRQL irql;
    KeAcquireSpinLock(&rrLock, &irql);
    // Counts an inquiry for a port, path, target and LUN that an older device, marked for removal
    // but not yet removed, still occupies. It runs before the new device is filed.
    for (RrDevice *other : rrDevices)
        if (other != nullptr && other->RemovePending && other->Address.PortNumber == d->Address.PortNumber &&
            other->Address.PathId == d->Address.PathId && other->Address.TargetId == d->Address.TargetId &&
            other->Address.Lun == d->Address.Lun)
            InterlockedIncrement(&rrCounters.InquiredOverPending);
    for (auto &slot : rrDevices)
        if (slot == nullptr) {
            slot = d;
            break;
        }
    KeReleaseSpinLock(&rrLock, irql);
    *id = d;
    return STATUS_SUCCESS;
}

// Two ids are the same disk seen over different paths when their serials are equal.
BOOLEAN Compare(PVOID, PVOID a, PVOID b)
{
    return std::strcmp(Dev(a)->Serial, Dev(b)->Serial) == 0;
}

PCHAR SerialText(PVOID, PVOID id)
{
    auto *text = static_cast<PCHAR>(ExAllocatePoolWithTag(NonPagedPoolNx, 64, kTag));
    if (text != nullptr)
        std::strcpy(text, Dev(id)->Serial);
    return text;
}

// Works in two ways: with the allocate flag it creates the block, which passes to the caller, and
// without it it refreshes the block the caller brings. Both end with the same State.
NTSTATUS ControllerInfo(PVOID, PVOID, ULONG flags, PCONTROLLER_INFO *info)
{
    if (flags & DSM_CNTRL_FLAGS_ALLOCATE) {
        *info = static_cast<PCONTROLLER_INFO>(
            ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(CONTROLLER_INFO), kTag));
        if (*info == nullptr)
            return STATUS_INSUFFICIENT_RESOURCES;
        std::memset(*info, 0, sizeof **info);
        (*info)->IdentifierType = 1;
        (*info)->IdentifierLength = 8;
    } else if (*info == nullptr) {
        return STATUS_INVALID_PARAMETER;
    } else {
        InterlockedIncrement(&rrCounters.ControllerChecks);
    }
    (*info)->State = 4;
    return STATUS_SUCCESS;
}

NTSTATUS SetDeviceInfo(PVOID, PDEVICE_OBJECT, PVOID id, PVOID *pathId)
{
    // Kept because this value, not the device id, is what Pick returns and what Categorize
    // compares with a requested path.
    Dev(id)->PathId = *pathId;
    return STATUS_SUCCESS;
}

BOOLEAN IsPathActive(PVOID, PVOID, PVOID)
{
    // Alive and Passive play no part here; they only steer the choice of a path.
    return TRUE;
}

NTSTATUS SrbDone(PDEVICE_OBJECT, PIRP, PVOID event)
{
    KeSetEvent(static_cast<PKEVENT>(event), IO_NO_INCREMENT, FALSE);
    // Stops the completion here, so the IRP still belongs to PathVerify, which frees it after its
    // wait.
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// A path works when a TEST UNIT READY gets an answer from the LUN (a check
// condition is an answer); it then takes requests again.
NTSTATUS PathVerify(PVOID, PVOID id, PVOID)
{
    InterlockedIncrement(&rrCounters.PathVerify);
    RrDevice *d = Dev(id);
    PIRP irp = IoAllocateIrp(d->Target->StackSize, FALSE);
    if (irp == nullptr)
        return STATUS_INSUFFICIENT_RESOURCES;
    // The SRB, sense buffer and event are on the stack; that holds only because the function waits
    // for the completion before it returns.
    SCSI_REQUEST_BLOCK srb;
    UCHAR sense[32];
    // The zeroed CDB already is the command: TEST UNIT READY has opcode 0 and six bytes.
    std::memset(&srb, 0, sizeof srb);
    srb.Length = sizeof srb;
    srb.Function = SRB_FUNCTION_EXECUTE_SCSI;
    srb.CdbLength = 6;
    // The probe must get through a queue that an earlier error froze, and must not freeze it
    // itself.
    srb.SrbFlags = SRB_FLAGS_NO_QUEUE_FREEZE | SRB_FLAGS_BYPASS_FROZEN_QUEUE;
    srb.SenseInfoBuffer = sense;
    srb.SenseInfoBufferLength = sizeof sense;
    srb.TimeOutValue = 5;
    srb.OriginalRequest = irp;
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_SCSI;
    next->Parameters.Scsi.Srb = &srb;
    IoSetCompletionRoutine(irp, SrbDone, &done, TRUE, TRUE, TRUE);
    // The return value is not needed: the completion routine sets the event whether the request
    // ends at once or later.
    IoCallDriver(d->Target, irp);
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    IoFreeIrp(irp);
    UCHAR status = SRB_STATUS(srb.SrbStatus);
    // An error status counts as an answer only with a SCSI status: ERROR with CHECK CONDITION (2)
    // passes, ERROR with 0 does not.
    bool answered = status == SRB_STATUS_SUCCESS || (status == SRB_STATUS_ERROR && srb.ScsiStatus != 0);
    if (!answered)
        return STATUS_DEVICE_NOT_CONNECTED;
    // Undoes what InterpretError did on a transport error. Passive is left as it was.
    d->Alive = TRUE;
    return STATUS_SUCCESS;
}

NTSTATUS InvalidatePath(PVOID, ULONG, PVOID, PVOID *)
{
    InterlockedIncrement(&rrCounters.InvalidatePath);
    return STATUS_SUCCESS;
}

NTSTATUS MoveDevice(PVOID, PDSM_IDS ids, PVOID, PVOID, ULONG)
{
    return ids == nullptr || ids->Count == 0 ? STATUS_DEVICE_DOES_NOT_EXIST : STATUS_SUCCESS;
}

NTSTATUS RemovePending(PVOID, PVOID id)
{
    // From here on Pick leaves the device out, even as a fallback, but the memory stays valid
    // until RemoveDevice.
    Dev(id)->RemovePending = TRUE;
    InterlockedIncrement(&rrCounters.RemovePending);
    return STATUS_SUCCESS;
}

NTSTATUS RemoveDevice(PVOID, PVOID id, PVOID)
{
    InterlockedIncrement(&rrCounters.RemoveDevice);
    InterlockedDecrement(&rrCounters.Devices);
    KIRQL irql;
    // The entry is cleared under the lock before the memory is freed, because Inquire reads the
    // fields of listed devices while it holds the same lock.
    KeAcquireSpinLock(&rrLock, &irql);
    for (auto &slot : rrDevices)
        if (slot == id)
            slot = nullptr;
    KeReleaseSpinLock(&rrLock, irql);
    ExFreePoolWithTag(id, kTag);
    return STATUS_SUCCESS;
}

NTSTATUS RemovePath(PVOID, PVOID)
{
    InterlockedIncrement(&rrCounters.RemovePath);
    return STATUS_SUCCESS;
}

// Round robin over the live paths of the list. MPIO's list holds the paths
// it considers usable; when the DSM has none of them alive it still tries
// one of them rather than fail what MPIO could carry.
PVOID Pick(PDSM_IDS ids)
{
    ULONG n = ids->Count;
    // The cast to unsigned keeps the index valid after the counter wraps to negative values.
    ULONG start = static_cast<ULONG>(InterlockedIncrement(&rrNext));
    RrDevice *fallback = nullptr;
    for (ULONG k = 0; k < n; k++) {
        // Visits each path once from the starting point: with n = 3 and start = 7 the order is 1,
        // 2, 0. An empty list never gets here, so there is no division by zero.
        RrDevice *d = Dev(ids->IdList[(start + k) % n]);
        if (d->RemovePending)
            continue;
        if (d->Alive && !d->Passive) {
            InterlockedIncrement(&d->Sent);
            return d->PathId;
        }
        // Keeps the first dead or passive path, in rotation order, in case no better one follows.
        if (fallback == nullptr)
            fallback = d;
    }
    // Reached with an empty list or when every path is pending removal; the callers turn null into
    // STATUS_DEVICE_NOT_CONNECTED.
    if (fallback == nullptr)
        return nullptr;
    InterlockedIncrement(&fallback->Sent);
    return fallback->PathId;
}

NTSTATUS SrbDeviceControl(PVOID, PDSM_IDS ids, PIRP irp, PSCSI_REQUEST_BLOCK srb, PKEVENT event)
{
    // Reservations: sent to the first live path, synchronously.
    InterlockedIncrement(&rrCounters.HandledByDsm);
    // Stands when no path is alive or no IRP can be allocated.
    NTSTATUS status = STATUS_DEVICE_NOT_CONNECTED;
    for (ULONG i = 0; i < ids->Count; i++) {
        RrDevice *d = Dev(ids->IdList[i]);
        if (!d->Alive)
            continue;
        PIRP down = IoAllocateIrp(d->Target->StackSize, FALSE);
        if (down == nullptr)
            break;
        // The copy goes down with its own IRP as OriginalRequest, so the caller's SRB keeps
        // pointing to the caller's IRP. Only the two status bytes are carried back.
        SCSI_REQUEST_BLOCK copy = *srb;
        copy.OriginalRequest = down;
        PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(down);
        next->MajorFunction = IRP_MJ_SCSI;
        next->Parameters.Scsi.Srb = &copy;
        KEVENT done;
        KeInitializeEvent(&done, NotificationEvent, FALSE);
        IoSetCompletionRoutine(
            down,
            [](PDEVICE_OBJECT, PIRP, PVOID e) -> NTSTATUS {
                // As in SrbDone, the IRP is held back so that its status can be read after the
                // wait.
                KeSetEvent(static_cast<PKEVENT>(e), IO_NO_INCREMENT, FALSE);
                return STATUS_MORE_PROCESSING_REQUIRED;
            },
            &done, TRUE, TRUE, TRUE);
        IoCallDriver(d->Target, down);
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
        status = down->IoStatus.Status;
        srb->SrbStatus = copy.SrbStatus;
        srb->ScsiStatus = copy.ScsiStatus;
        IoFreeIrp(down);
        // One attempt only: a failure on this path is reported and not repeated on the next.
        break;
    }
    irp->IoStatus.Status = status;
    // Set on the paths without a request too, since the caller waits on it. The status goes into
    // the IRP first, so that it is there when the waiter wakes.
    KeSetEvent(event, IO_NO_INCREMENT, FALSE);
    return status;
}

PVOID LBGetPath(PVOID, PSCSI_REQUEST_BLOCK srb, PDSM_IDS ids, PVOID current, NTSTATUS *status)
{
    if (rrUseCurrentPath) {
        *status = STATUS_SUCCESS;
        return current;
    }
    InterlockedIncrement(&rrCounters.GetPaths);
    if (srb == nullptr)
        InterlockedIncrement(&rrCounters.GetPathsWithoutSrb);
    else if (DsmGetContextFromSrb(srb) != nullptr)
        InterlockedIncrement(&rrCounters.GetPathsWithContext);
    // The exchange reads and clears at once, so two calls at the same time cannot both take the
    // forced path.
    if (PVOID forced = InterlockedExchangePointer(&rrNextPath, nullptr)) {
        *status = STATUS_SUCCESS;
        return forced;
    }
    PVOID path = ids == nullptr || ids->Count == 0 ? nullptr : Pick(ids);
    *status = path == nullptr ? STATUS_DEVICE_NOT_CONNECTED : STATUS_SUCCESS;
    return path;
}

// The path itself failed (nothing answered), as opposed to the LUN
// answering with an error.
bool TransportError(PSCSI_REQUEST_BLOCK srb, NTSTATUS status)
{
    // Without an SRB only the NTSTATUS can tell; with one, the SRB status alone decides.
    if (srb == nullptr)
        return status == STATUS_DEVICE_NOT_CONNECTED || status == STATUS_IO_TIMEOUT ||
               status == STATUS_NO_SUCH_DEVICE || status == STATUS_DEVICE_DOES_NOT_EXIST;
    // SRB_STATUS strips the flag bits, such as the one for valid sense data, which would defeat
    // the comparisons.
    UCHAR s = SRB_STATUS(srb->SrbStatus);
    return s == SRB_STATUS_SELECTION_TIMEOUT || s == SRB_STATUS_TIMEOUT || s == SRB_STATUS_NO_DEVICE ||
           s == SRB_STATUS_COMMAND_TIMEOUT;
}

// Sense key, ASC and ASCQ of a CHECK CONDITION the SRB carries, or false.
bool SenseOf(PSCSI_REQUEST_BLOCK srb, UCHAR *key, UCHAR *asc, UCHAR *ascq)
{
    if (srb == nullptr || !(srb->SrbStatus & SRB_STATUS_AUTOSENSE_VALID) || srb->SenseInfoBuffer == nullptr)
        return false;
    auto *sense = static_cast<const UCHAR *>(srb->SenseInfoBuffer);
    ULONG length = srb->SenseInfoBufferLength;
    // The top bit is a validity flag and not part of the format: 0xF0 is format 0x70.
    UCHAR code = sense[0] & 0x7F;
    // Fixed format: the ASCQ is byte 13, so at least 14 bytes are needed.
    if ((code == 0x70 || code == 0x71) && length >= 14) {
        *key = sense[2] & 0x0F, *asc = sense[12], *ascq = sense[13];
        return true;
    }
    // Descriptor format: key, ASC and ASCQ follow directly in bytes 1 to 3, so four bytes are
    // enough.
    if ((code == 0x72 || code == 0x73) && length >= 4) {
        *key = sense[1] & 0x0F, *asc = sense[2], *ascq = sense[3];
        return true;
    }
    return false;
}

ULONG InterpretError(PVOID, PVOID id, PSCSI_REQUEST_BLOCK srb, NTSTATUS *status, PBOOLEAN retry,
                     PULONG interval)
{
    InterlockedIncrement(&rrCounters.InterpretError);
    *retry = FALSE;
    // Without a device there is no path to mark, so the error stands and is not retried.
    if (id == nullptr)
        return 0;
    UCHAR key, asc, ascq;
    // Sense data is looked at first: it proves that the LUN answered. The three values are set
    // only when SenseOf returns true.
    if (SenseOf(srb, &key, &asc, &ascq)) {
        // A unit attention is news, not a failure: the same request again.
        // NOT READY, manual intervention required: this port is not the
        // LUN's owner; leave it out and go to another path.
        if (key == 0x6) {
            *retry = TRUE;
            *interval = 0;
            return DSM_RETRY_DONT_COUNT;
        }
        if (key == 0x2 && asc == 0x04 && ascq == 0x03) {
            // Pick now passes over this path while another live one exists, yet can still fall
            // back to it. Alive stays set, because the path itself works.
            Dev(id)->Passive = TRUE;
            *retry = TRUE;
            *interval = 0;
            return DSM_RETRY_DONT_COUNT;
        }
    }
    // The LUN answered with some other error, which another path would not cure: no retry, and the
    // status stays as it came.
    if (!TransportError(srb, *status))
        return 0;
    // The path failed: take it out of the rotation (MPIO verifies it until
    // it answers again) and retry elsewhere.
    Dev(id)->Alive = FALSE;
    *retry = TRUE;
    *interval = 0;
    // Only this case adds DSM_FATAL_ERROR; the two retries above leave the path in service.
    return DSM_RETRY_DONT_COUNT | DSM_FATAL_ERROR;
}

NTSTATUS Unload(PVOID)
{
    return STATUS_SUCCESS;
}

VOID Completion(PVOID, PIRP, PSCSI_REQUEST_BLOCK, PVOID context)
{
    InterlockedIncrement(&rrCounters.Completions);
    // The context is the RrRequest that SetCompletion attached, and this is where it is given
    // back.
    ExFreePoolWithTag(context, kTag);
}

VOID SetCompletion(PVOID, PVOID, PIRP, PSCSI_REQUEST_BLOCK srb, PDSM_COMPLETION_INFO info)
{
    // A request sent again already has its context, so Attempts goes on from 1 to 2 and no second
    // block is allocated.
    PVOID context = DsmGetContextFromSrb(srb);
    if (context == nullptr) {
        context = ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(RrRequest), kTag);
        // Returns before the routine is set, so Completion is never given a null context.
        if (context == nullptr)
            return;
        std::memset(context, 0, sizeof(RrRequest));
    }
    static_cast<RrRequest *>(context)->Attempts++;
    info->DsmCompletionRoutine = Completion;
    info->DsmContext = context;
}

ULONG Categorize(PVOID, PDSM_IDS ids, PIRP irp, PSCSI_REQUEST_BLOCK srb, PVOID current, PVOID *pathId,
                 NTSTATUS *status)
{
    InterlockedIncrement(&rrCounters.Categorized);
    *status = STATUS_SUCCESS;
    if (rrUseCurrentPath) {
        *pathId = current;
        return DSM_PATH_SET;
    }
    if (ids == nullptr || ids->Count == 0) {
        *status = STATUS_DEVICE_NOT_CONNECTED;
        return DSM_ERROR;
    }
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
    // A pass-through that names its path must go to exactly that one. It is matched by PathId and
    // not rotated; without the flag, or with an id not in the list, it is refused rather than sent
    // elsewhere.
    if (stack->MajorFunction == IRP_MJ_DEVICE_CONTROL &&
        (code == IOCTL_MPIO_PASS_THROUGH_PATH || code == IOCTL_MPIO_PASS_THROUGH_PATH_DIRECT)) {
        auto *block = static_cast<PMPIO_PASS_THROUGH_PATH>(irp->AssociatedIrp.SystemBuffer);
        for (ULONG i = 0; i < ids->Count; i++)
            if ((block->Flags & MPIO_IOCTL_FLAG_USE_PATHID) &&
                reinterpret_cast<ULONGLONG>(Dev(ids->IdList[i])->PathId) == block->MpioPathId) {
                *pathId = Dev(ids->IdList[i])->PathId;
                return DSM_PATH_SET;
            }
        *status = STATUS_INVALID_PARAMETER;
        return DSM_ERROR;
    }
    // Opcode 0x5F is not given a path here; the answer makes MPIO call SrbDeviceControl, which
    // sends it and waits.
    if (srb != nullptr && srb->Function == SRB_FUNCTION_EXECUTE_SCSI && srb->Cdb[0] == 0x5F)
        return DSM_WILL_HANDLE;
    *pathId = Pick(ids);
    if (*pathId == nullptr) {
        *status = STATUS_DEVICE_NOT_CONNECTED;
        return DSM_ERROR;
    }
    return DSM_PATH_SET;
}

NTSTATUS Broadcast(PVOID, PDSM_IDS, PIRP irp, PSCSI_REQUEST_BLOCK, PKEVENT event)
{
    InterlockedIncrement(&rrCounters.Broadcasts);
    irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
    // The refusal also has to signal the event, or whoever waits for the broadcast would wait
    // forever.
    KeSetEvent(event, IO_NO_INCREMENT, FALSE);
    return STATUS_INVALID_DEVICE_REQUEST;
}

// Static, because RtlInitUnicodeString stores the pointer and does not copy the text.
const WCHAR kName[] = u"Round-robin test DSM";
const WCHAR kRegistryPath[] = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\rrdsm";
WMIGUIDREGINFO rrWmiGuids[] = {{&kRrWmiGuid, 1, 0}};

// Answers the number of paths as one ULONG. The needed length is set before any check, so a caller
// whose buffer is too small learns to bring 4 bytes.
NTSTATUS QueryWmi(PVOID, PDSM_IDS ids, PIRP, ULONG guidIndex, ULONG, ULONG, PULONG lengths, ULONG avail,
                  PUCHAR buffer, PULONG dataLength)
{
    *dataLength = sizeof(ULONG);
    // The list above has a single GUID, so 0 is the only valid index.
    if (guidIndex != 0)
        return STATUS_WMI_GUID_NOT_FOUND;
    if (buffer == nullptr || avail < sizeof(ULONG))
        return STATUS_BUFFER_TOO_SMALL;
    ULONG count = ids->Count;
    std::memcpy(buffer, &count, sizeof count);
    lengths[0] = sizeof count;
    return STATUS_SUCCESS;
}

} // namespace

VOID RrDsmFillInitData(PDSM_INIT_DATA init, PDRIVER_OBJECT driver)
{
    if (!rrLockReady) {
        KeInitializeSpinLock(&rrLock);
        rrLockReady = true;
    }
    std::memset(init, 0, sizeof *init);
    init->InitDataSize = sizeof *init;
    init->DsmInquireDriver = Inquire;
    init->DsmCompareDevices = Compare;
    init->DsmGetSerialText = SerialText;
    init->DsmGetControllerInfo = ControllerInfo;
    init->DsmSetDeviceInfo = SetDeviceInfo;
    init->DsmIsPathActive = IsPathActive;
    init->DsmPathVerify = PathVerify;
    init->DsmInvalidatePath = InvalidatePath;
    init->DsmMoveDevice = MoveDevice;
    init->DsmRemovePending = RemovePending;
    init->DsmRemoveDevice = RemoveDevice;
    init->DsmRemovePath = RemovePath;
    init->DsmSrbDeviceControl = SrbDeviceControl;
    init->DsmLBGetPath = LBGetPath;
    init->DsmInterpretError = InterpretError;
    init->DsmUnload = Unload;
    init->DsmSetCompletion = SetCompletion;
    init->DsmCategorizeRequest = Categorize;
    init->DsmBroadcastSrb = Broadcast;
    // The callbacks get this pointer as their first argument but ignore it and use the globals.
    init->DsmContext = &rrCounters;
    init->DriverObject = driver;
    RtlInitUnicodeString(&init->DisplayName, kName);
    init->DsmWmiInfo.GuidCount = 1;
    init->DsmWmiInfo.GuidList = rrWmiGuids;
    RtlInitUnicodeString(&init->DsmWmiInfo.RegistryPath, kRegistryPath);
    RtlInitUnicodeString(&init->DsmWmiInfo.MofResourceName, u"MofResourceName");
    init->DsmWmiInfo.QueryWmiDataBlock = QueryWmi;
    init->MpioVersionWord = 4;
    init->DsmVersion = {1, 0, 0, 0};
}

NTSTATUS RrDsmRegister(PDRIVER_OBJECT driver, ULONG blockSize, ULONGLONG *context)
{
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, u"\\DosDevices\\MPIOControl");
    PFILE_OBJECT file;
    PDEVICE_OBJECT control;
    NTSTATUS status = IoGetDeviceObjectPointer(&name, FILE_READ_ATTRIBUTES, &file, &control);
    if (!NT_SUCCESS(status))
        return status;
    // The 16 spare bytes let a test announce a block larger than the structure without the send
    // reading past the array.
    UCHAR block[sizeof(DSM_INIT_DATA) + 16] = {};
    RrDsmFillInitData(reinterpret_cast<PDSM_INIT_DATA>(block), driver);
    // Overrides the size filled in above, so the field and the length sent agree even when both
    // are wrong.
    reinterpret_cast<PDSM_INIT_DATA>(block)->InitDataSize = blockSize;
    IO_STATUS_BLOCK io{};
    // Cleared first, so that a repeated registration does not make Inquire believe an earlier
    // answer is the current one.
    rrMpioContext = 0;
    rrRegisteringThread = KeGetCurrentThread();
    DsmSendDeviceIoControlSynchronous(IOCTL_MPDSM_REGISTER, control, block, &rrMpioContext, blockSize,
                                      sizeof rrMpioContext, TRUE, &io);
    rrRegisteringThread = nullptr;
    // The file reference keeps the control device in place, so it is released only after the
    // request has ended.
    ObDereferenceObject(file);
    // On failure the caller's context is left untouched.
    if (NT_SUCCESS(io.Status))
        *context = rrMpioContext;
    return io.Status;
}

// Needs an earlier successful RrDsmRegister, whose context identifies this DSM to MPIO.
NTSTATUS RrDsmNotify(RrDevice *device, BOOLEAN resume)
{
    ULONG scratch = 0;
    return DsmNotification(reinterpret_cast<PVOID>(rrMpioContext),
                           resume ? DsmNotifyResumeIo : DsmNotifyThrottleIo, device, resume, &scratch,
                           nullptr);
}

VOID RrDsmRevive(RrDevice *device)
{
    // Puts the path back into rotation without the probe that PathVerify sends.
    device->Alive = TRUE;
}

RrDevice *RrDsmDevice(ULONG index)
{
    ULONG n = 0;
    // The index counts occupied entries, not slots: with A, empty, B, index 1 is B. Removing a
    // device therefore shifts those behind it.
    for (RrDevice *d : rrDevices)
        if (d != nullptr && n++ == index)
            return d;
    return nullptr;
}
