// Create, close and cleanup, device control, power, shutdown and flush, and
// the requests no handler names, by device kind.
#include "win_major.h"

#include "device_kinds.h"
#include "ext_op.h"
#include "iocmd.h"
#include "iocmd_block.h"
#include "win_control.h"
#include "win_dispatch.h"
#include "win_identity.h"
#include "win_pnp.h"
#include "win_request.h"
#include "win_start.h"
#include "win_driver.h"
#include "win_irp.h"
#include "win_zarvodev.h"
#include "zarvo_log.h"

// Keeps the low 32 bits of a pointer so that it fits the %x in the log formats. On a 64-bit system
// 0xFFFFA80012345678 is logged as 0x12345678, so logged addresses identify objects within a trace
// but are not complete pointers.
#define LOG_PTR(p) ((unsigned)(uintptr_t)(p))

// The code is device type 0x2D in the upper half plus function 0x420 shifted left by two, 0x1080.
// Its low two bits are 0, the buffered method, which is why LunDeviceNumber writes its answer to
// the system buffer.
#define ZARVO_WIN_IOCTL_STORAGE_GET_DEVICE_NUMBER 0x2D1080u

// The lock covers the call into the lower driver and is dropped when that call returns, which for
// a pended request can be before its completion. After the call the request belongs to the lower
// driver, so only the returned status is used here.
NTSTATUS ZarvoWinPassDownLocked(DEVICE_OBJECT *device, IRP *request)
{
    ZarvoWinRemoveLock *lock = &ZarvoWinHeader(device)->removeLock;
    NTSTATUS status = ZarvoWinAcquireRemoveLock(lock);
    // A failed acquire leaves nothing to release, so this path completes the request and returns
    // without touching the lock again.
    if (!NT_SUCCESS(status))
        return ZarvoWinCompleteRequest(request, status, 0);
    status = ZarvoWinPassThru(device, request);
    ZarvoWinReleaseRemoveLock(lock);
    return status;
}

// Gives null both for a device that has no record slot and for one whose slot is still empty, so
// callers need a single test.
static ZarvoWinZarvoDev *BoundRecord(DEVICE_OBJECT *device)
{
    ZarvoWinZarvoDev **slot = ZarvoWinRecordSlot(device);
    return slot ? *slot : nullptr;
}

// ---- create, close, cleanup -------------------------------------------------------------------

NTSTATUS ZarvoWinCreateClose(DEVICE_OBJECT *device, IRP *request)
{
    ZarvoWinDeviceHeader *header = ZarvoWinHeader(device);
    IO_STACK_LOCATION *stack = IoGetCurrentIrpStackLocation(request);
    if (ZarvoPlatformLogOn(PLATFORM_LOG_ENTRYPOINTS))
        ZarvoLogMessage(ZX_LOG_DEBUG, "ZarvoWinCreateClose: %s: 0x%x; Irp: 0x%x (MJ %x: MN %x)",
                        ZarvoWinKindName(header->kind), LOG_PTR(device), LOG_PTR(request),
                        stack->MajorFunction, stack->MinorFunction);
    // Opens of a pseudo disk are counted and succeed without going to another driver; a cleanup
    // also succeeds and leaves the count alone.
    if (header->kind == ZARVO_WIN_KIND_PSDPDO) {
        auto *ext = reinterpret_cast<ZarvoWinPsdExtension *>(header);
        if (stack->MajorFunction == IRP_MJ_CREATE)
            InterlockedIncrement(&ext->openCount);
        else if (stack->MajorFunction == IRP_MJ_CLOSE &&
                 !(stack->FileObject && (stack->FileObject->Flags & FO_STREAM_FILE)))
            InterlockedDecrement(&ext->openCount);
        return ZarvoWinCompleteRequest(request, STATUS_SUCCESS, 0);
    }
    if (header->kind == ZARVO_WIN_KIND_IOCTLPDO) {
        // A program that ends (or closes the handle) takes its removal
        // vetoes with it; vetoes of other handles stay.
        if (stack->MajorFunction == IRP_MJ_CLEANUP) {
            // This work hangs on cleanup rather than close because cleanup comes when the last
            // handle goes away, while close waits for the last reference, which pending requests
            // can hold. All three calls are keyed by the file object, so state of other openers is
            // not addressed.
            ZarvoWinCommandsCleanup(stack->FileObject);
            ZarvoWinCancelFileVetoes(stack->FileObject);
            OxsEndExtOpsOf(stack->FileObject);
        }
        return ZarvoWinCompleteRequest(request, STATUS_SUCCESS, 0);
    }
    return ZarvoWinPassDownLocked(device, request);
}

// ---- device control -------------------------------------------------------------------------

bool ZarvoWinGetDeviceIdIoctl(ULONG code, DEVICE_OBJECT *device, IRP *request, NTSTATUS *status)
{
    ZarvoWinDeviceHeader *header = ZarvoWinHeader(device);
    NTSTATUS lockStatus = ZarvoWinAcquireRemoveLock(&header->removeLock);
    if (!NT_SUCCESS(lockStatus)) {
        *status = ZarvoWinCompleteRequest(request, lockStatus, 0);
        return true;
    }
    bool answered = false;
    // The record is looked up again under the lock, so the check made earlier by
    // ZarvoWinDeviceControl is not relied on. If the slot is empty by now, the request counts as
    // unanswered.
    ZarvoWinZarvoDev *record = BoundRecord(device);
    // An empty owner name, a version other than 1 or kind 1 leaves the request unanswered instead
    // of failing it, and BoundDiskControl then hands it to the common dispatch.
    if (code == ZARVO_WIN_IOCTL_DEVICE_IDENTITY && record &&
        (header->kind == ZARVO_WIN_KIND_NDFIDO || header->kind == ZARVO_WIN_KIND_PSDPDO) &&
        record->identity.owner[0] != 0 && record->identity.version == 1 && record->identity.kind != 1) {
        IO_STACK_LOCATION *stack = IoGetCurrentIrpStackLocation(request);
        // The copy starts at the kind field and runs on for 40 bytes, so the layout of the
        // identity union from kind onwards is part of what callers of this control see. Moving or
        // resizing fields there changes the answer.
        const auto *from = reinterpret_cast<const UCHAR *>(&record->identity.kind);
        if (stack->Parameters.DeviceIoControl.OutputBufferLength < ZARVO_WIN_DEVICE_IDENTITY_BYTES) {
            *status = ZarvoWinCompleteRequest(request, STATUS_BUFFER_TOO_SMALL, 0);
        } else if (!request->AssociatedIrp.SystemBuffer) {
            *status = ZarvoWinCompleteRequest(request, STATUS_INVALID_PARAMETER, 0);
        } else {
            // The byte count given on completion is what makes the I/O manager copy the answer
            // from the system buffer to the caller; with 0 the caller would get success and no
            // data.
            RtlCopyMemory(request->AssociatedIrp.SystemBuffer, from, ZARVO_WIN_DEVICE_IDENTITY_BYTES);
            *status = ZarvoWinCompleteRequest(request, STATUS_SUCCESS, ZARVO_WIN_DEVICE_IDENTITY_BYTES);
        }
        answered = true;
    }
    ZarvoWinReleaseRemoveLock(&header->removeLock);
    return answered;
}

// The identity control gets the first chance; whatever it leaves unanswered goes into the core
// through the common dispatch. The remove lock taken for the identity check is no longer held by
// then.
static NTSTATUS BoundDiskControl(DEVICE_OBJECT *device, IRP *request, ULONG code)
{
    NTSTATUS status;
    if (ZarvoWinGetDeviceIdIoctl(code, device, request, &status))
        return status;
    return ZarvoPlatformCommonDispatch(device, request);
}

// STORAGE_DEVICE_NUMBER of a managed path: a disk without a number.
static NTSTATUS LunDeviceNumber(IRP *request)
{
    IO_STACK_LOCATION *stack = IoGetCurrentIrpStackLocation(request);
    const ULONG answerBytes = 3 * sizeof(ULONG);
    // The answer is three ULONGs, 12 bytes: device type, device number and partition number. A
    // shorter buffer, or none, fails with 12 as the byte count.
    if (stack->Parameters.DeviceIoControl.OutputBufferLength < answerBytes ||
        !request->AssociatedIrp.SystemBuffer)
        return ZarvoWinCompleteRequest(request, STATUS_BUFFER_TOO_SMALL, answerBytes);
    auto *answer = static_cast<ULONG *>(request->AssociatedIrp.SystemBuffer);
    answer[0] = FILE_DEVICE_DISK;
    answer[1] = 0xFFFFFFFFu;
    answer[2] = 0xFFFFFFFFu;
    return ZarvoWinCompleteRequest(request, STATUS_SUCCESS, answerBytes);
}

// Whether a SCSI pass-through to the port filter's adapter reads or writes
// a disk this driver manages; while a migration or encryption manager is
// attached such a request would go around it. The remove lock is held.
static bool PassThroughReachesManagedDisk(DEVICE_OBJECT *device, IRP *request, ULONG code)
{
    // The cheap tests come first, so the identity lookup below runs only for a read or write
    // pass-through while a manager is present.
    if (zarvoWinManagerPresent != 1 ||
        (code != IOCTL_SCSI_PASS_THROUGH && code != IOCTL_SCSI_PASS_THROUGH_DIRECT))
        return false;
    auto *ext = reinterpret_cast<ZarvoWinPortExtension *>(ZarvoWinHeader(device));
    IO_STACK_LOCATION *stack = IoGetCurrentIrpStackLocation(request);
    // A 32-bit program on 64-bit Windows sends the structure with 4-byte pointers, so both the
    // minimum length and the CDB's place depend on the caller. The CDB starts at byte 28 in the
    // 32-bit form and at byte 36 in the 64-bit one.
    const bool is32 = IoIs32bitProcess(request) != FALSE;
    const ULONG headerBytes = is32 ? sizeof(SCSI_PASS_THROUGH32) : sizeof(SCSI_PASS_THROUGH);
    auto *header = static_cast<const UCHAR *>(request->AssociatedIrp.SystemBuffer);
    // The length is checked against the whole structure before a field is read from it. A request
    // too short for that is not judged here and goes on to the port driver.
    if (!ext->port || !header || stack->Parameters.DeviceIoControl.InputBufferLength < headerBytes)
        return false;
    const UCHAR *cdb =
        header + (is32 ? offsetof(SCSI_PASS_THROUGH32, Cdb) : offsetof(SCSI_PASS_THROUGH, Cdb));
    if (!ZarvoWinIsRwOpcode(cdb[0]))
        return false;
    SCSI_ADDRESS address;
    address.Length = sizeof address;
    address.PortNumber = (UCHAR)(ext->port->portNumber & 0xFF);
    // Path, target and LUN are bytes 3, 4 and 5, after the 2-byte length and the SCSI status. They
    // precede the pointer-sized fields, so these offsets hold for both forms and for the direct
    // variant.
    address.PathId = header[3];
    address.TargetId = header[4];
    address.Lun = header[5];
    auto *identity = static_cast<OxsDevIdUnion *>(ZarvoWinAllocateWait(sizeof(OxsDevIdUnion), 0));
    RtlZeroMemory(identity, sizeof *identity);
    NTSTATUS status = ZarvoWinGetLunIdentity(ext->header.target, &address, identity);
    bool refused;
    // STATUS_NOT_SUPPORTED is itself a failure code, so it must be tested before NT_SUCCESS; the
    // other way round, devices that are not disks would be refused too.
    if (status == STATUS_NOT_SUPPORTED) {
        refused = false; // not a disk, or no identity rule applies
    } else if (!NT_SUCCESS(status)) {
        refused = true; // which disk it is cannot be told
    } else {
        // Owner and version are filled in before the record is searched by identity. The size of
        // the literal is 5, so the terminating NUL is copied along.
        RtlCopyMemory(identity->owner, "oxav", sizeof "oxav");
        identity->version = 1;
        refused = ZarvoWinNativeRecordOfIdentity(identity) != nullptr;
    }
    ZarvoWinFree(identity);
    return refused;
}

// One hold of the remove lock spans both the check and the pass-down, since the check itself uses
// the port extension and sends its lookup to the target below.
static NTSTATUS PortFilterControl(DEVICE_OBJECT *device, IRP *request, ULONG code)
{
    ZarvoWinRemoveLock *lock = &ZarvoWinHeader(device)->removeLock;
    NTSTATUS status = ZarvoWinAcquireRemoveLock(lock);
    if (!NT_SUCCESS(status))
        return ZarvoWinCompleteRequest(request, status, 0);
    if (PassThroughReachesManagedDisk(device, request, code))
        status = ZarvoWinCompleteRequest(request, STATUS_INVALID_DEVICE_REQUEST, 0);
    else
        status = ZarvoWinPassThru(device, request);
    ZarvoWinReleaseRemoveLock(lock);
    return status;
}

NTSTATUS ZarvoWinDeviceControl(DEVICE_OBJECT *device, IRP *request)
{
    ZarvoWinDeviceHeader *header = ZarvoWinHeader(device);
    // The code is read before the request is handed on, because the request may be completed and
    // freed by the time the closing log line runs. That line prints the request's address without
    // reading through it.
    ULONG code = IoGetCurrentIrpStackLocation(request)->Parameters.DeviceIoControl.IoControlCode;
    if (ZarvoPlatformLogOn(PLATFORM_LOG_ENTRYPOINTS | PLATFORM_LOG_IOCTL_INFO))
        ZarvoLogMessage(ZX_LOG_DEBUG, "ZarvoWinDeviceControl: %s: 0x%x, Irp: 0x%x, ControlCode : 0x%x",
                        ZarvoWinKindName(header->kind), LOG_PTR(device), LOG_PTR(request), (unsigned)code);
    NTSTATUS status;
    switch (header->kind) {
    case ZARVO_WIN_KIND_NDFIDO:
        // A native-disk filter with no record bound acts as a plain filter and passes the control
        // down; once bound, its controls go to the core.
        status = BoundRecord(device) ? BoundDiskControl(device, request, code)
                                     : ZarvoWinPassDownLocked(device, request);
        break;
    case ZARVO_WIN_KIND_PSDPDO:
        status = header->pnpState < ZARVO_WIN_PNP_ADDED
                     ? ZarvoWinCompleteRequest(request, STATUS_NOT_SUPPORTED, 0)
                     : BoundDiskControl(device, request, code);
        break;
    case ZARVO_WIN_KIND_PSDBFDO:
        status = ZarvoWinPassDownLocked(device, request);
        break;
    case ZARVO_WIN_KIND_PORTFIDO:
        status = PortFilterControl(device, request, code);
        break;
    case ZARVO_WIN_KIND_IOCTLPDO:
        status = ZarvoWinInternalIoctl(device, request);
        break;
    case ZARVO_WIN_KIND_LUNFIDO:
        // Both pass-through codes are turned away on a managed path, whether or not a manager is
        // present, unlike the port filter's conditional refusal. Before major version 6 the device
        // number control falls through to the pass-down.
        if (code == IOCTL_SCSI_PASS_THROUGH || code == IOCTL_SCSI_PASS_THROUGH_DIRECT)
            status = ZarvoWinCompleteRequest(request, STATUS_NOT_SUPPORTED, 0);
        else if (code == ZARVO_WIN_IOCTL_STORAGE_GET_DEVICE_NUMBER && zarvoWinOsMajorVersion >= 6)
            status = LunDeviceNumber(request);
        else
            status = ZarvoWinPassDownLocked(device, request);
        break;
    default:
        status = ZarvoWinCompleteRequest(request, STATUS_INVALID_DEVICE_REQUEST, 0);
        break;
    }
    if (ZarvoPlatformLogOn(PLATFORM_LOG_IOCTL_INFO))
        ZarvoLogMessage(ZX_LOG_DEBUG, "ZarvoWinDeviceControl: %s: 0x%x, Irp: 0x%x, status : 0x%x",
                        ZarvoWinKindName(header->kind), LOG_PTR(device), LOG_PTR(request), (unsigned)status);
    return status;
}

// ---- power --------------------------------------------------------------------------------------

NTSTATUS ZarvoWinPower(DEVICE_OBJECT *device, IRP *request)
{
    ZarvoWinDeviceHeader *header = ZarvoWinHeader(device);
    IO_STACK_LOCATION *stack = IoGetCurrentIrpStackLocation(request);
    if (ZarvoPlatformLogOn(PLATFORM_LOG_ENTRYPOINTS | PLATFORM_LOG_POWER_EVENTS))
        ZarvoLogMessage(ZX_LOG_DEBUG, "ZarvoWinPower: %s: 0x%x; Irp: %x (MJ %x: MN %x)",
                        ZarvoWinKindName(header->kind), LOG_PTR(device), LOG_PTR(request),
                        stack->MajorFunction, stack->MinorFunction);
    NTSTATUS status = ZarvoWinAcquireRemoveLock(&header->removeLock);
    // Windows before Vista holds back the device's next power request until this call. It
    // therefore runs even when the lock could not be taken, and before the stack location is
    // skipped or the request completed, as it needs this driver's own stack location.
    PoStartNextPowerIrp(request);
    if (!NT_SUCCESS(status))
        return ZarvoWinCompleteRequest(request, status, 0);
    switch (header->kind) {
    case ZARVO_WIN_KIND_NDFIDO:
    case ZARVO_WIN_KIND_PORTFIDO:
    case ZARVO_WIN_KIND_LUNFIDO:
    case ZARVO_WIN_KIND_PSDBFDO:
        // No completion routine is set, so the lower driver can reuse this stack location.
        // PoCallDriver is the routine older Windows versions require for forwarding power
        // requests.
        IoSkipCurrentIrpStackLocation(request);
        status = PoCallDriver(header->target, request);
        break;
    case ZARVO_WIN_KIND_PSDPDO:
        if (stack->MinorFunction == IRP_MN_WAIT_WAKE || stack->MinorFunction == IRP_MN_POWER_SEQUENCE)
            status = ZarvoWinCompleteRequest(request, STATUS_NOT_SUPPORTED, 0);
        else if (stack->MinorFunction == IRP_MN_SET_POWER || stack->MinorFunction == IRP_MN_QUERY_POWER)
            status = ZarvoWinCompleteRequest(request, STATUS_SUCCESS, 0);
        else
            status =
                ZarvoWinCompleteRequest(request, request->IoStatus.Status, request->IoStatus.Information);
        break;
    default:
        status = ZarvoWinCompleteRequest(request, STATUS_INVALID_DEVICE_REQUEST, 0);
        break;
    }
    ZarvoWinReleaseRemoveLock(&header->removeLock);
    return status;
}

// ---- shutdown and flush -------------------------------------------------------------------------

NTSTATUS ZarvoWinShutdownFlush(DEVICE_OBJECT *device, IRP *request)
{
    ZarvoWinDeviceHeader *header = ZarvoWinHeader(device);
    IO_STACK_LOCATION *stack = IoGetCurrentIrpStackLocation(request);
    if (ZarvoPlatformLogOn(PLATFORM_LOG_ENTRYPOINTS))
        ZarvoLogMessage(ZX_LOG_DEBUG, "ZarvoWinShutdownFlush: %s: 0x%x; Irp: %x (MJ %x: MN %x)",
                        ZarvoWinKindName(header->kind), LOG_PTR(device), LOG_PTR(request),
                        stack->MajorFunction, stack->MinorFunction);
    switch (header->kind) {
    // Shutdown and flush go to the core for native-disk filters whether or not a record is bound;
    // the binding test made for device controls is not repeated here.
    case ZARVO_WIN_KIND_NDFIDO:
    case ZARVO_WIN_KIND_PSDPDO:
        return ZarvoPlatformCommonDispatch(device, request);
    case ZARVO_WIN_KIND_PSDBFDO:
    case ZARVO_WIN_KIND_PORTFIDO:
    case ZARVO_WIN_KIND_LUNFIDO:
        return ZarvoWinPassDownLocked(device, request);
    case ZARVO_WIN_KIND_IOCTLPDO:
        // Registered by ZarvoWinShutdownFirst: nothing may flush behind a
        // suspension no command will end any more.
        if (stack->MajorFunction == IRP_MJ_SHUTDOWN)
            OxsEndCommandSuspensions();
        return ZarvoWinCompleteRequest(request, STATUS_SUCCESS, 0);
    default:
        return ZarvoWinCompleteRequest(request, STATUS_INVALID_DEVICE_REQUEST, 0);
    }
}

void ZarvoWinShutdownFirst(void)
{
    // Shutdown notifications go out newest first: registered again now, the
    // control device hears of the shutdown before the disks that started
    // before this suspension send their flushes.
    DEVICE_OBJECT *control = zarvoWinControlDevice;
    if (!control)
        return;
    // With registrations in the order control, disk A, disk B, the notifications go B, A, control.
    // After this pair of calls the order is A, B, control, and the control device is told first,
    // which lets ZarvoWinShutdownFlush end the suspensions before those flushes.
    IoUnregisterShutdownNotification(control);
    IoRegisterShutdownNotification(control);
}

// ---- everything else --------------------------------------------------------------------------

NTSTATUS ZarvoWinDispatchUnsupportedIrp(DEVICE_OBJECT *device, IRP *request)
{
    ZarvoWinDeviceHeader *header = ZarvoWinHeader(device);
    IO_STACK_LOCATION *stack = IoGetCurrentIrpStackLocation(request);
    if (ZarvoPlatformLogOn(PLATFORM_LOG_ENTRYPOINTS))
        ZarvoLogMessage(ZX_LOG_DEBUG, "ZarvoWinDispatchUnsupportedIrp: %s:0x%x; Irp:0x%x (MJ %x:MN %x).",
                        ZarvoWinKindName(header->kind), LOG_PTR(device), LOG_PTR(request),
                        stack->MajorFunction, stack->MinorFunction);
    // These two kinds are answered here because this file does not pass their requests down to a
    // target. There is no default refusal as in the other handlers: a device of another kind, even
    // one not named in this file, gets the pass-down.
    if (header->kind == ZARVO_WIN_KIND_PSDPDO || header->kind == ZARVO_WIN_KIND_IOCTLPDO)
        return ZarvoWinCompleteRequest(request, STATUS_NOT_SUPPORTED, 0);
    return ZarvoWinPassDownLocked(device, request);
}
