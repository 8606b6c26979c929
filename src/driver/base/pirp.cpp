// Request packets: creation and destruction, success and failure, the
// classification of the carried request, and the synchronous read/write.
#include "pirp.h"

#include <cstring>

#include "dispatch.h"
#include "extension.h"
#include "platform_hooks.h"
#include "scsi_status.h"
#include "zarvo_dev.h"
#include "zarvo_log.h"

namespace
{

// Bytes of a pass-through header as its requester laid it out.
constexpr uint32_t kPassThroughHeader32 = sizeof(SCSI_PASS_THROUGH32);
constexpr uint32_t kPassThroughHeader64 = sizeof(SCSI_PASS_THROUGH);
// The pointer-sized data buffer offset ahead of the CDB shifts it: byte 28 in the 32-bit layout,
// byte 36 in the 64-bit one.
constexpr uint32_t kPassThroughCdbOffset32 = offsetof(SCSI_PASS_THROUGH32, Cdb);
constexpr uint32_t kPassThroughCdbOffset64 = offsetof(SCSI_PASS_THROUGH, Cdb);
// The status byte precedes every member whose size depends on the pointer width, so this one
// offset serves both layouts.
constexpr uint32_t kPassThroughScsiStatusOffset = offsetof(SCSI_PASS_THROUGH, ScsiStatus);

// The smallest stack the core's own requests can be built with: the
// builder's location and the one below it, which holds the pirp slot.
constexpr uint32_t kMinimumStackSize = 2;

// Such a pirp keeps its outcome in its failed field; its request field must not be used as an IRP.
bool IsRequestLess(const Pirp *pirp)
{
    return pirp->kind != ZARVO_PIRP_KIND_REQUEST;
}

// READ(6), READ(10), READ(16), READ(12).
bool IsReadOpcode(UCHAR code)
{
    // The mask ignores bits 0x20 and 0x80, the only ones in which the four opcodes differ.
    // READ(12) is 0xA8: minus 0x08 leaves 0xA0, masked to 0. READ CAPACITY, 0x25, leaves 0x1D and
    // is rejected.
    return (static_cast<UCHAR>(code - SCSIOP_READ6) & 0x5F) == 0;
}
// WRITE(6), WRITE(10), WRITE(16), WRITE(12).
bool IsWriteOpcode(UCHAR code)
{
    // Same scheme from base 0x0A: WRITE(10), 0x2A, leaves 0x20 and matches, while WRITE AND
    // VERIFY, 0x2E, leaves 0x24, masked to 0x04, and does not.
    return (static_cast<UCHAR>(code - SCSIOP_WRITE6) & 0x5F) == 0;
}
bool IsVerifyOpcode(UCHAR code)
{
    return code == SCSIOP_VERIFY || code == SCSIOP_VERIFY16;
}

// The opcodes whose data overrun is a real failure.
bool IsReadWriteOpcode(UCHAR code)
{
    // A 32-byte command names its real operation in a service action that is not examined here, so
    // it is counted as a read or write.
    return IsReadOpcode(code) || IsWriteOpcode(code) || code == SCSIOP_OPERATION32;
}

bool IsMpioPassThroughCode(ULONG code)
{
    return code == IOCTL_MPIO_PASS_THROUGH_PATH || code == IOCTL_MPIO_PASS_THROUGH_PATH_DIRECT;
}

// Size of a buffered request's system buffer: the larger of its two lengths.
ULONG SystemBufferLength(const IO_STACK_LOCATION *location)
{
    ULONG in = location->Parameters.DeviceIoControl.InputBufferLength;
    ULONG out = location->Parameters.DeviceIoControl.OutputBufferLength;
    return in > out ? in : out;
}

// A missing hook, or an answer of 0 or 1, yields 2; larger answers pass through.
uint32_t StackSizeForBuilders()
{
    uint32_t size = zarvoPlatformHooks.stackSize ? zarvoPlatformHooks.stackSize() : 0;
    return size < kMinimumStackSize ? kMinimumStackSize : size;
}

// Does nothing for a pirp without a semaphore, so the destroy functions call it for synchronous
// and asynchronous pirps alike.
void FreeSyncSema(Pirp *pirp)
{
    if (pirp->syncSema == nullptr)
        return;
    ZarvoFreeSema(pirp->syncSema);
    ZarvoPlatformFree(pirp->syncSema);
    pirp->syncSema = nullptr;
}

// Binds a freshly built request to its pirp and lets the platform keep what
// it needs to send the request again.
void AttachRequest(Pirp *pirp, IRP *request)
{
    // Must come before the hook, which receives only the pirp and can reach the request only
    // through this field.
    pirp->request = request;
    ZarvoPlatformSetRequestPirp(request, pirp);
    if (zarvoPlatformHooks.savePirp)
        zarvoPlatformHooks.savePirp(pirp);
}

void DestroyRequest(Pirp *pirp)
{
    if (pirp->request != nullptr && zarvoPlatformHooks.destroyRequest)
        zarvoPlatformHooks.destroyRequest(pirp->request);
    pirp->request = nullptr;
}

// The failing rule applied when the platform installs no failure service.
NTSTATUS DefaultFailRequest(IRP *request, OxsStatus status)
{
    IO_STACK_LOCATION *location = IoGetCurrentIrpStackLocation(request);
    bool scsi = location->MajorFunction == IRP_MJ_SCSI;
    NTSTATUS result;
    // Tested first, so a missing device is reported as not connected for SCSI and other requests
    // alike.
    if (status == OXS_STATUS_NOT_FOUND)
        result = STATUS_DEVICE_NOT_CONNECTED;
    else if (scsi)
        result = STATUS_IO_DEVICE_ERROR;
    else
        result = STATUS_DEVICE_NOT_READY;

    SCSI_REQUEST_BLOCK *srb = scsi ? location->Parameters.Scsi.Srb : nullptr;
    if (srb != nullptr) {
        // Sense data NOT READY, 04/03 ("manual intervention required") needs
        // 17 bytes of fixed-format sense; a smaller buffer gets an internal
        // error instead.
        if (srb->SenseInfoBuffer != nullptr && srb->SenseInfoBufferLength > 16) {
            auto *sense = static_cast<UCHAR *>(srb->SenseInfoBuffer);
            std::memset(sense, 0, srb->SenseInfoBufferLength);
            sense[0] = SCSI_SENSE_ERRORCODE_FIXED_CURRENT;
            sense[2] = SCSI_SENSE_NOT_READY;
            // Additional length: 10 bytes follow byte 7, which makes 18 bytes of sense in all.
            // ZarvoPirpSucceeded looks for the same value in the sense it examines.
            sense[7] = 10;
            sense[12] = SCSI_ADSENSE_LUN_NOT_READY;
            sense[13] = 0x03;
            srb->SrbStatus = SRB_STATUS_ERROR | SRB_STATUS_AUTOSENSE_VALID;
            srb->ScsiStatus = SCSISTAT_CHECK_CONDITION;
        } else {
            srb->SrbStatus = SRB_STATUS_INTERNAL_ERROR;
            // InternalStatus shares its storage with other SRB fields and is meaningful only
            // together with SRB_STATUS_INTERNAL_ERROR, so the two are set as a pair.
            srb->InternalStatus = static_cast<ULONG>(STATUS_DEVICE_NOT_READY);
        }
    }
    request->IoStatus.Status = result;
    // No bytes are reported, so a buffered request returns no data to its requester.
    request->IoStatus.Information = 0;
    return result;
}

} // namespace

// ---------------------------------------------------------------------------
// Platform request services

NTSTATUS ZarvoPlatformFailRequest(IRP *request, OxsStatus status)
{
    if (request == nullptr)
        return STATUS_INVALID_PARAMETER;
    if (zarvoPlatformHooks.failRequest)
        return zarvoPlatformHooks.failRequest(request, status);
    return DefaultFailRequest(request, status);
}

// Inverse of ZarvoPlatformSetRequestPirp: both use the hook if there is one and otherwise the
// Context of the next lower stack location. The two hooks therefore have to be installed together,
// or the pirp is stored in one place and looked for in another.
Pirp *ZarvoPlatformRequestPirp(IRP *request)
{
    if (request == nullptr)
        return nullptr;
    if (zarvoPlatformHooks.requestPirp)
        return zarvoPlatformHooks.requestPirp(request);
    // The slot is the next lower location, which a request on its last
    // location does not have.
    if (request->CurrentLocation <= 1)
        return nullptr;
    return static_cast<Pirp *>(IoGetNextIrpStackLocation(request)->Context);
}

void ZarvoPlatformSetRequestPirp(IRP *request, Pirp *pirp)
{
    if (request == nullptr)
        return;
    if (zarvoPlatformHooks.setRequestPirp) {
        zarvoPlatformHooks.setRequestPirp(request, pirp);
        return;
    }
    if (request->CurrentLocation <= 1)
        return;
    // IoSetCompletionRoutine writes the same Context field, so setting a completion routine from
    // this location replaces the pirp.
    IoGetNextIrpStackLocation(request)->Context = pirp;
}

// Without a hook each request is taken to have the driver's native layout.
int32_t ZarvoPlatformIs32BitRequest(IRP *request)
{
    if (request == nullptr || !zarvoPlatformHooks.is32BitRequester)
        return 0;
    return zarvoPlatformHooks.is32BitRequester(request) ? 1 : 0;
}

SCSI_REQUEST_BLOCK *ZarvoPlatformRequestSrb(IRP *request)
{
    if (request == nullptr)
        return nullptr;
    IO_STACK_LOCATION *location = IoGetCurrentIrpStackLocation(request);
    // Parameters is a union, so the Srb member may be read only after the major function has shown
    // that it is the active one.
    if (location->MajorFunction != IRP_MJ_SCSI)
        return nullptr;
    return location->Parameters.Scsi.Srb;
}

// Covers the two plain SCSI codes only; the MPIO variants are recognised separately by
// IsMpioPassThroughCode.
int32_t ZarvoPlatformIsPassThrough(IRP *request)
{
    if (request == nullptr)
        return 0;
    IO_STACK_LOCATION *location = IoGetCurrentIrpStackLocation(request);
    if (location->MajorFunction != IRP_MJ_DEVICE_CONTROL)
        return 0;
    ULONG code = location->Parameters.DeviceIoControl.IoControlCode;
    return code == IOCTL_SCSI_PASS_THROUGH || code == IOCTL_SCSI_PASS_THROUGH_DIRECT;
}

// ---------------------------------------------------------------------------
// Create and destroy

void ZarvoInitPirp(Pirp *pirp, OxsDeviceIdState *topIdState)
{
    // Sets only what must differ from zero, so the memory has to be zeroed beforehand. The pirp
    // starts as its own master, without an owner thread and with frame 0 on top.
    pirp->master = pirp;
    pirp->topIdState = topIdState;
    pirp->ownerThread = -1;
    pirp->top = &pirp->frames[0];
    pirp->frames[0].ownPrivate = ZarvoPirpPrivateBase(pirp);
}

Pirp *ZarvoCreatePirp(OxsDeviceIdState *idState, int32_t wait)
{
    uint32_t flags = ZARVO_MALLOC_ZERO | (wait ? ZARVO_MALLOC_WAIT : 0u);
    // The size comes from the variable zarvoPirpSize, not from sizeof(Pirp). Without the wait flag
    // the allocation can fail, and the caller gets null.
    auto *pirp = static_cast<Pirp *>(ZarvoPlatformMalloc(zarvoPirpSize, flags, ZARVO_TAG_A));
    if (pirp == nullptr)
        return nullptr;
    ZarvoInitPirp(pirp, idState);
    pirp->slot = ZarvoCurrentSlot();
    return pirp;
}

Pirp *ZarvoCreateSyncPirp(OxsDeviceIdState *idState)
{
    // Both allocations wait for memory and are used unchecked, so this may be called only where
    // blocking is allowed.
    Pirp *pirp = ZarvoCreatePirp(idState, 1);
    auto *sema = static_cast<ZarvoSema *>(
        ZarvoPlatformMalloc(sizeof(ZarvoSema), ZARVO_MALLOC_WAIT | ZARVO_MALLOC_ZERO, ZARVO_TAG_A));
    ZarvoInitializeSema(sema, "ZarvoSyncPirpSema", 0);
    pirp->syncSema = sema;
    // Replaces the -1 set by ZarvoInitPirp with the creating thread.
    pirp->ownerThread = ZarvoCurrentThreadId();
    return pirp;
}

Pirp *ZarvoCreateRwPirp(ZarvoDev *dev, uint64_t byteOffset, void *buffer, uint32_t length, int32_t isRead,
                        int32_t sync, int32_t wait)
{
    if (dev == nullptr)
        return nullptr;
    // A synchronous pirp is allocated with waiting whatever the wait argument says; that argument
    // still reaches the request builder below.
    Pirp *pirp = sync ? ZarvoCreateSyncPirp(dev->idState) : ZarvoCreatePirp(dev->idState, wait);
    if (pirp == nullptr)
        return nullptr;
    IRP *request = nullptr;
    if (zarvoPlatformHooks.createRwRequest)
        request = zarvoPlatformHooks.createRwRequest(byteOffset, buffer, length, isRead ? 1 : 0,
                                                     static_cast<int32_t>(StackSizeForBuilders()), wait);
    // Also reached when no builder is installed. No request exists yet, so only the semaphore and
    // the pirp have to be undone.
    if (request == nullptr) {
        FreeSyncSema(pirp);
        ZarvoPlatformFree(pirp);
        return nullptr;
    }
    AttachRequest(pirp, request);
    return pirp;
}

Pirp *ZarvoCreateSCSIPirp(ZarvoDev *dev, const ZarvoSCSICdb_t *cdb)
{
    if (ZarvoPlatformLogOn(PLATFORM_LOG_PIRP_EVENTS))
        ZarvoLogMessage(ZX_LOG_DEBUG, "ZarvoCreateSCSIPirp (): ExtensionDevice(0x%x), Cdb(0x%x)",
                        static_cast<unsigned>(reinterpret_cast<uintptr_t>(dev)),
                        static_cast<unsigned>(reinterpret_cast<uintptr_t>(cdb)));
    if (dev == nullptr || cdb == nullptr)
        return nullptr;
    // The CDB travels in 16-byte fields of the SRB and the pass-through
    // header; a longer (or empty) command cannot be expressed.
    if (cdb->nCommandBytes < 1 || cdb->nCommandBytes > ZARVO_CDB_MAX_BYTES)
        return nullptr;
    if (!zarvoPlatformHooks.createScsiRequest)
        return nullptr;
    // The request is built before the pirp, so a failure here leaves nothing to release; creating
    // the synchronous pirp afterwards waits for its memory.
    IRP *request = zarvoPlatformHooks.createScsiRequest(cdb, static_cast<int32_t>(StackSizeForBuilders()), 1);
    if (request == nullptr)
        return nullptr;
    Pirp *pirp = ZarvoCreateSyncPirp(dev->idState);
    AttachRequest(pirp, request);
    return pirp;
}

// Frees the block alone. A pirp that owns a semaphore or a request needs one of the functions
// below, or those are leaked.
void ZarvoDestroyPirp(Pirp *pirp)
{
    ZarvoPlatformFree(pirp);
}

void ZarvoDestroySyncPirp(Pirp *pirp)
{
    if (pirp == nullptr)
        return;
    FreeSyncSema(pirp);
    ZarvoPlatformFree(pirp);
}

// Releases what ZarvoCreateRwPirp built, synchronous or not. The request and semaphore go first
// because they are reached through the pirp.
void ZarvoDestroyRwPirp(Pirp *pirp)
{
    if (pirp == nullptr)
        return;
    DestroyRequest(pirp);
    FreeSyncSema(pirp);
    ZarvoPlatformFree(pirp);
}

void ZarvoDestroySCSIPirp(Pirp *pirp)
{
    if (pirp == nullptr)
        return;
    // For the other kinds the request field is left alone, and only the semaphore and the pirp are
    // freed.
    if (pirp->kind == ZARVO_PIRP_KIND_REQUEST)
        DestroyRequest(pirp);
    FreeSyncSema(pirp);
    ZarvoPlatformFree(pirp);
}

// ---------------------------------------------------------------------------
// Succeed, fail and judge

void ZarvoSucceedPirp(Pirp *pirp)
{
    // Only the result is filled in here; the request is not completed, so that remains for the
    // caller to arrange.
    if (IsRequestLess(pirp)) {
        pirp->failed = 0;
        return;
    }
    IRP *request = pirp->request;
    if (request == nullptr)
        return;
    if (ZarvoPlatformLogOn(PLATFORM_LOG_PIRP_EVENTS))
        ZarvoLogMessage(ZX_LOG_DEBUG, "ZarvoPlatformSuccessPirp (): Succeeding Pirp (0x%x)",
                        static_cast<unsigned>(reinterpret_cast<uintptr_t>(pirp)));
    IO_STACK_LOCATION *location = IoGetCurrentIrpStackLocation(request);
    if (SCSI_REQUEST_BLOCK *srb = ZarvoPlatformRequestSrb(request)) {
        srb->SrbStatus = SRB_STATUS_SUCCESS;
        // Information is set only for a transfer towards the requester; for other SRBs it keeps
        // its earlier value.
        if (srb->SrbFlags & SRB_FLAGS_DATA_IN)
            request->IoStatus.Information = srb->DataTransferLength;
    } else if (location->MajorFunction == IRP_MJ_DEVICE_CONTROL &&
               location->Parameters.DeviceIoControl.OutputBufferLength != 0) {
        ULONG code = location->Parameters.DeviceIoControl.IoControlCode;
        auto *buffer = static_cast<UCHAR *>(request->AssociatedIrp.SystemBuffer);
        // The SCSI status in the header must agree with the IRP status, because ZarvoPirpSucceeded
        // requires both. It is written only if the system buffer reaches byte 2, so at least 3
        // bytes are needed.
        if ((ZarvoPlatformIsPassThrough(request) || IsMpioPassThroughCode(code)) && buffer != nullptr &&
            SystemBufferLength(location) > kPassThroughScsiStatusOffset)
            buffer[kPassThroughScsiStatusOffset] = SCSISTAT_GOOD;
        // For a buffered request the I/O manager copies this many bytes back, so the whole output
        // buffer, including the status byte just set, reaches the requester.
        request->IoStatus.Information = location->Parameters.DeviceIoControl.OutputBufferLength;
    }
    request->IoStatus.Status = STATUS_SUCCESS;
}

// Counterpart of ZarvoSucceedPirp: marks a pirp without a request as failed, or writes the failure
// into the request through the platform service.
void ZarvoFailPirpX(Pirp *pirp, OxsStatus status)
{
    if (IsRequestLess(pirp)) {
        pirp->failed = 1;
        return;
    }
    if (pirp->request != nullptr)
        ZarvoPlatformFailRequest(pirp->request, status);
}

int32_t ZarvoPirpSucceeded(Pirp *pirp)
{
    if (IsRequestLess(pirp))
        return pirp->failed == 0;
    IRP *request = pirp->request;
    if (request == nullptr)
        return 0;
    // NT_ERROR is true only for error severity, so a warning such as STATUS_BUFFER_OVERFLOW still
    // counts as success.
    int32_t byStatus = NT_ERROR(request->IoStatus.Status) ? 0 : 1;

    SCSI_REQUEST_BLOCK *srb = ZarvoPlatformRequestSrb(request);
    if (srb != nullptr && srb->Function == SRB_FUNCTION_EXECUTE_SCSI) {
        // SRB_STATUS strips the flag bits: 0x84, an error with valid sense, becomes 0x04. The
        // autosense test below therefore has to use the raw byte.
        UCHAR srbStatus = SRB_STATUS(srb->SrbStatus);
        // Sense is judged before the overrun rule: an overrun that carries valid sense is decided
        // in this block and never reaches the exemption for short transfers.
        if (srbStatus != SRB_STATUS_SUCCESS && (srb->SrbStatus & SRB_STATUS_AUTOSENSE_VALID) &&
            srb->SenseInfoBuffer != nullptr) {
            // A unit attention with ASC 0xFE is a notice of the array, not a
            // failure of the command. Only sense that reaches byte 12 can say
            // so.
            auto *sense = static_cast<const UCHAR *>(srb->SenseInfoBuffer);
            if (srb->SenseInfoBufferLength > 12 && (sense[2] & 0x0F) == SCSI_SENSE_UNIT_ATTENTION &&
                sense[7] == 10 && sense[12] == 0xFE)
                return 1;
            return byStatus;
        }
        // A short transfer is harmless except for reads and writes.
        if (srbStatus == SRB_STATUS_DATA_OVERRUN && !IsReadWriteOpcode(srb->Cdb[0]))
            return 1;
        // The SRB status by itself never makes a request fail here; it can only excuse one, and
        // otherwise the IRP status decides.
        return byStatus;
    }

    if (ZarvoPlatformIsPassThrough(request)) {
        // The target's verdict is in the header; without a header there is
        // nothing that says the command succeeded.
        IO_STACK_LOCATION *location = IoGetCurrentIrpStackLocation(request);
        auto *buffer = static_cast<const UCHAR *>(request->AssociatedIrp.SystemBuffer);
        if (buffer == nullptr || SystemBufferLength(location) <= kPassThroughScsiStatusOffset)
            return 0;
        // Both have to agree: the IRP can succeed as a transport while the target answered with
        // CHECK CONDITION.
        return byStatus && buffer[kPassThroughScsiStatusOffset] == SCSISTAT_GOOD;
    }
    return byStatus;
}

int32_t ZarvoPirpIsRw(Pirp *pirp)
{
    if (IsRequestLess(pirp) || pirp->request == nullptr)
        return 0;
    // Without a semaphore the pirp counts as a read or write and its request is not looked at;
    // only synchronous pirps, which may carry any command, are classified.
    if (pirp->syncSema == nullptr)
        return 1;
    // Plain control and verify bits are not in the mask, but a pass-through READ(10) has the SCSI
    // read bit beside the control bit and so counts.
    return (ZarvoPlatformIoType(pirp->request) &
            (ZARVO_IO_READ | ZARVO_IO_WRITE | ZARVO_IO_SCSI_READ | ZARVO_IO_SCSI_WRITE)) != 0;
}

int32_t ZarvoPlatformIsScsiPirp(Pirp *pirp)
{
    if (pirp == nullptr || IsRequestLess(pirp))
        return 0;
    // A null request is covered too, since ZarvoPlatformRequestSrb returns null for it.
    SCSI_REQUEST_BLOCK *srb = ZarvoPlatformRequestSrb(pirp->request);
    return srb != nullptr && srb->Function == SRB_FUNCTION_EXECUTE_SCSI;
}

// ---------------------------------------------------------------------------
// Request types

uint32_t ZarvoPlatformIoType(IRP *request)
{
    if (request == nullptr)
        return 0;
    IO_STACK_LOCATION *location = IoGetCurrentIrpStackLocation(request);
    switch (location->MajorFunction) {
    case IRP_MJ_READ:
        return ZARVO_IO_READ;
    case IRP_MJ_WRITE:
        return ZARVO_IO_WRITE;
    case IRP_MJ_DEVICE_CONTROL: {
        auto *buffer = static_cast<const UCHAR *>(request->AssociatedIrp.SystemBuffer);
        // Anything whose CDB cannot be read is plain control: another control code, no system
        // buffer or, below, a header that is too short.
        if (!ZarvoPlatformIsPassThrough(request) || buffer == nullptr)
            return ZARVO_IO_CONTROL;
        // The requester's layout decides where the opcode lies. Reading a 32-bit header with the
        // 64-bit offset would take byte 36, which is byte 8 of its CDB.
        bool is32 = ZarvoPlatformIs32BitRequest(request) != 0;
        uint32_t header = is32 ? kPassThroughHeader32 : kPassThroughHeader64;
        // The input length is tested, not the larger of the two lengths, because only the input
        // bytes were supplied by the requester. A 32-bit header needs 44 bytes, a 64-bit one 56.
        if (location->Parameters.DeviceIoControl.InputBufferLength < header)
            return ZARVO_IO_CONTROL;
        UCHAR code = buffer[is32 ? kPassThroughCdbOffset32 : kPassThroughCdbOffset64];
        if (IsReadOpcode(code))
            return ZARVO_IO_CONTROL | ZARVO_IO_SCSI_READ;
        if (IsWriteOpcode(code))
            return ZARVO_IO_CONTROL | ZARVO_IO_SCSI_WRITE;
        if (IsVerifyOpcode(code))
            return ZARVO_IO_SCSI_VERIFY;
        return ZARVO_IO_CONTROL;
    }
    case IRP_MJ_SCSI: {
        SCSI_REQUEST_BLOCK *srb = location->Parameters.Scsi.Srb;
        // Other SRB functions do not execute a CDB, so its first byte must not be taken for an
        // opcode.
        if (srb == nullptr || srb->Function != SRB_FUNCTION_EXECUTE_SCSI)
            return 0;
        UCHAR code = srb->Cdb[0];
        if (IsReadOpcode(code))
            return ZARVO_IO_SCSI_READ;
        if (IsWriteOpcode(code))
            return ZARVO_IO_SCSI_WRITE;
        if (IsVerifyOpcode(code))
            return ZARVO_IO_SCSI_VERIFY;
        // Any other command, INQUIRY for instance, has no type bits.
        return 0;
    }
    default:
        return 0;
    }
}

// Returns the matching bits, not 1, so callers should test for nonzero. Pass-through reads are
// included.
uint32_t ZarvoPlatformIoIsRead(IRP *request)
{
    return ZarvoPlatformIoType(request) & (ZARVO_IO_READ | ZARVO_IO_SCSI_READ);
}

uint32_t ZarvoPlatformIoIsWrite(IRP *request)
{
    return ZarvoPlatformIoType(request) & (ZARVO_IO_WRITE | ZARVO_IO_SCSI_WRITE);
}

// Copies an outcome from one request to another, leaving the target untouched if either pirp or
// request is missing. The SRB part needs an SRB on both sides; otherwise only the IRP status and
// Information are carried over.
void ZarvoPlatformTransferStatus(Pirp *to, Pirp *from)
{
    if (to == nullptr || from == nullptr || to->request == nullptr || from->request == nullptr)
        return;
    to->request->IoStatus.Status = from->request->IoStatus.Status;
    to->request->IoStatus.Information = from->request->IoStatus.Information;

    SCSI_REQUEST_BLOCK *toSrb = ZarvoPlatformRequestSrb(to->request);
    SCSI_REQUEST_BLOCK *fromSrb = ZarvoPlatformRequestSrb(from->request);
    if (toSrb == nullptr || fromSrb == nullptr)
        return;
    // The whole byte is copied, including the flag that marks the sense data as valid.
    toSrb->SrbStatus = fromSrb->SrbStatus;
    toSrb->ScsiStatus = fromSrb->ScsiStatus;
    // Each side's buffer holds its own length: copy what both can hold.
    if (toSrb->SenseInfoBuffer != nullptr && fromSrb->SenseInfoBuffer != nullptr &&
        toSrb->SenseInfoBufferLength != 0 && fromSrb->SenseInfoBufferLength != 0) {
        // With 18 bytes on the target side and 252 on the source side, 18 are copied. The target's
        // length field is not changed.
        UCHAR length = toSrb->SenseInfoBufferLength < fromSrb->SenseInfoBufferLength
                           ? toSrb->SenseInfoBufferLength
                           : fromSrb->SenseInfoBufferLength;
        // memmove allows both SRBs to point at the same sense buffer.
        std::memmove(toSrb->SenseInfoBuffer, fromSrb->SenseInfoBuffer, length);
    }
    // Only with this status does the field hold an internal status, so in other cases the target
    // keeps what it had.
    if (SRB_STATUS(fromSrb->SrbStatus) == SRB_STATUS_INTERNAL_ERROR)
        toSrb->InternalStatus = fromSrb->InternalStatus;
}

// ---------------------------------------------------------------------------
// Synchronous read and write

int32_t ZarvoRw(ZarvoDev *dev, uint64_t byteOffset, void *buffer, uint32_t length, int32_t isRead)
{
    // Synchronous and waiting, so the caller must be able to block. Null covers both a null device
    // and a request that could not be built.
    Pirp *pirp = ZarvoCreateRwPirp(dev, byteOffset, buffer, length, isRead, 1, 1);
    if (pirp == nullptr)
        return 1;
    pirp->top->completion = nullptr;
    // The result is read and the pirp destroyed straight afterwards, so the request has to be
    // finished when this call returns.
    ZarvoDispatchX(dev, pirp, 0);
    int32_t succeeded = ZarvoPirpSucceeded(pirp);
    ZarvoDestroyRwPirp(pirp);
    // The sense is reversed here: ZarvoPirpSucceeded gives nonzero for success, this function
    // gives 0.
    return succeeded ? 0 : 1;
}
