// Builders of SCSI and read/write IRPs, and the commands the Windows layer
// sends straight to a device object.
#include "win_scsi_build.h"

#include <cstring>

#include "nt/srb.h"

#include "scsi_cmd.h"
#include "win_driver.h"
#include "win_irp.h"
#include "win_request.h"
#include "zarvo_log.h"

// Turns a CDB record or a byte range into an IRP, and sends some commands itself. Both public IRP
// builders follow one path: allocate the IRP, attach its data, fill the first stack location, then
// copy that location down with FinishBuild. A step that fails frees the IRP it was handed, so a
// null result leaves the caller nothing to release. ZarvoSendCdb builds, forwards, judges and
// destroys a fresh IRP for each attempt, and ZarvoReadCap runs on top of it. ZarvoInquiryPassThru
// assembles its own pass-through because it also carries a path, target and LUN.
static_assert(ZX_SCSI_CMD_TIMEOUT_MAX_SECONDS == ZARVO_WIN_PASS_THRU_TIMEOUT_MAX,
              "a user's SCSI command waits no longer than the longest pass-through time-out");

namespace
{

// The 18 sense bytes sit at offsets 56 to 73, so 6 of the 80 bytes stay unused.
constexpr ULONG kPassThroughBlockBytes = 80; // direct header (56) and the sense area
constexpr UCHAR kPassThroughSenseBytes = 18;

uint32_t DefaultTimeout()
{
    uint32_t timeout = zarvoWinParams.PassThruTimeout;
    // A setting outside the range is replaced by the default, not clamped to the nearer limit.
    if (timeout < ZARVO_WIN_PASS_THRU_TIMEOUT_MIN || timeout > ZARVO_WIN_PASS_THRU_TIMEOUT_MAX)
        timeout = ZARVO_WIN_PASS_THRU_TIMEOUT_DEFAULT;
    return timeout;
}

IRP *AllocateIrp(int32_t stackSize, int32_t mayWait)
{
    // IoAllocateIrp takes the count as a signed char: 128 would arrive as -128, hence the ceiling
    // of 127.
    if (stackSize < 1)
        stackSize = 1;
    if (stackSize > 127)
        stackSize = 127;
    for (;;) {
        IRP *irp = IoAllocateIrp(static_cast<CCHAR>(stackSize), FALSE);
        if (irp != nullptr || !mayWait)
            return irp;
        ZarvoDelayOneSecond();
    }
}

void *AllocateZeroed(SIZE_T bytes, int32_t mayWait)
{
    // With mayWait this loop ends only with a block, so such a caller needs no null check but may
    // be held up indefinitely.
    for (;;) {
        void *block = ExAllocatePoolWithTag(NonPagedPoolNx, bytes, ZARVO_WIN_TAG);
        if (block != nullptr) {
            std::memset(block, 0, bytes);
            return block;
        }
        if (!mayWait)
            return nullptr;
        ZarvoDelayOneSecond();
    }
}

// Describes and locks the buffer in an MDL attached to the IRP; 0 when it
// cannot be had without waiting (nothing then stays attached).
int32_t AttachLockedMdl(IRP *irp, void *buffer, ULONG length, int32_t toDevice, int32_t mayWait)
{
    MDL *mdl = nullptr;
    for (;;) {
        // Passing the IRP makes IoAllocateMdl store the MDL in irp->MdlAddress, so success needs
        // no further linking.
        mdl = IoAllocateMdl(buffer, length, FALSE, FALSE, irp);
        if (mdl != nullptr)
            break;
        if (!mayWait)
            return 0;
        ZarvoDelayOneSecond();
    }
    for (;;) {
        // The access is named from the device's side: a command that sends data out reads memory
        // (IoReadAccess), one that brings data in writes it (IoWriteAccess).
        NTSTATUS status = MmProbeAndLockPages(mdl, KernelMode, toDevice ? IoReadAccess : IoWriteAccess);
        if (NT_SUCCESS(status))
            return 1;
        if (!mayWait) {
            // Cleared before the MDL is freed; the callers go on to free the IRP, which must not
            // still point at it.
            irp->MdlAddress = nullptr;
            IoFreeMdl(mdl);
            return 0;
        }
        ZarvoDelayOneSecond();
    }
}

// The builders leave the request in the first location and a copy below it.
IO_STACK_LOCATION *EnterFirstLocation(IRP *irp)
{
    // A new IRP stands one above its top location. With a stack size of 3, CurrentLocation goes
    // from 4 to 3, which gives the sender a location of its own to read back after completion.
    IoSetNextIrpStackLocation(irp);
    IO_STACK_LOCATION *location = IoGetCurrentIrpStackLocation(irp);
    std::memset(location, 0, sizeof *location);
    return location;
}

void FinishBuild(IRP *irp)
{
    // An IRP of one location has CurrentLocation 1 here and nothing below it; copying would write
    // outside the stack array.
    if (irp->CurrentLocation > 1)
        IoCopyCurrentIrpStackLocationToNext(irp);
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    irp->IoStatus.Information = 0;
}

IRP *BuildPassThrough(IRP *irp, const ZarvoSCSICdb_t *cdb, int32_t mayWait)
{
    // The IRP belongs to this function from here on. It has no MDL yet, so on failure a plain
    // IoFreeIrp is enough.
    auto *block = static_cast<UCHAR *>(AllocateZeroed(kPassThroughBlockBytes, mayWait));
    if (block == nullptr) {
        IoFreeIrp(irp);
        return nullptr;
    }
    auto *header = reinterpret_cast<SCSI_PASS_THROUGH_DIRECT *>(block);
    header->Length = sizeof(SCSI_PASS_THROUGH_DIRECT);
    header->CdbLength = static_cast<UCHAR>(cdb->nCommandBytes);
    header->SenseInfoLength = kPassThroughSenseBytes;
    header->DataIn = (cdb->flags & ZARVO_CDB_DATA_IN) ? SCSI_IOCTL_DATA_IN : SCSI_IOCTL_DATA_OUT;
    header->DataTransferLength = static_cast<ULONG>(cdb->nExtendedDataBytes);
    // Unlike ZarvoWinBuildSrb, this form takes any nonzero time-out of the record as it is, even
    // one shorter than the default, without looking at ZARVO_CDB_USE_TIMEOUT.
    header->TimeOutValue = cdb->timeout ? cdb->timeout : DefaultTimeout();
    header->DataBuffer = reinterpret_cast<PVOID>(static_cast<uintptr_t>(cdb->pExtendedData));
    // The offset counts from the start of the block, which places the sense area directly behind
    // the header.
    header->SenseInfoOffset = sizeof(SCSI_PASS_THROUGH_DIRECT);
    // Fits the 16-byte Cdb because ZarvoWinCreateSCSIIrp has already refused lengths outside
    // 1..16.
    std::memcpy(header->Cdb, cdb->arCommandBytes, static_cast<size_t>(cdb->nCommandBytes));

    IO_STACK_LOCATION *location = EnterFirstLocation(irp);
    location->MajorFunction = IRP_MJ_DEVICE_CONTROL;
    location->Parameters.DeviceIoControl.IoControlCode = IOCTL_SCSI_PASS_THROUGH_DIRECT;
    location->Parameters.DeviceIoControl.InputBufferLength = kPassThroughBlockBytes;
    location->Parameters.DeviceIoControl.OutputBufferLength = kPassThroughBlockBytes;
    // The control code is a buffered one: the lower driver reads the header from this block and
    // writes the SCSI status and sense back into it.
    irp->AssociatedIrp.SystemBuffer = block;
    FinishBuild(irp);
    return irp;
}

IRP *ZarvoWinInitializeScsiSrbIrp(IRP *irp, const ZarvoSCSICdb_t *cdb, int32_t mayWait)
{
    void *data = reinterpret_cast<void *>(static_cast<uintptr_t>(cdb->pExtendedData));
    ULONG length = cdb->nExtendedDataBytes > 0 ? static_cast<ULONG>(cdb->nExtendedDataBytes) : 0;
    // The data is locked before the SRB is built, so a failure at this point has only the bare IRP
    // to free.
    if (data != nullptr && length > 0 &&
        !AttachLockedMdl(irp, data, length, (cdb->flags & ZARVO_CDB_DATA_OUT) != 0, mayWait)) {
        IoFreeIrp(irp);
        return nullptr;
    }
    SCSI_REQUEST_BLOCK *srb = ZarvoWinBuildSrb(cdb, mayWait);
    if (srb == nullptr) {
        ZarvoWinDestroyIrp(irp); // unlocks and frees the MDL
        return nullptr;
    }
    // ZarvoWinBuildSrb leaves this link unset; another caller of it has to set the link itself.
    srb->OriginalRequest = irp;

    IO_STACK_LOCATION *location = EnterFirstLocation(irp);
    location->MajorFunction = IRP_MJ_SCSI;
    location->Parameters.Scsi.Srb = srb;
    FinishBuild(irp);
    return irp;
}

} // namespace

SCSI_REQUEST_BLOCK *ZarvoWinAllocateSrb(int32_t mayWait)
{
    UCHAR *entry = nullptr;
    for (;;) {
        entry = static_cast<UCHAR *>(ExAllocateFromNPagedLookasideList(&zarvoWinSrbLookaside));
        if (entry != nullptr || !mayWait)
            break;
        ZarvoDelayOneSecond();
    }
    if (entry == nullptr)
        return nullptr;
    // Lookaside entries come back with their former contents, so block and sense area are cleared
    // together before any field is set.
    std::memset(entry, 0, ZARVO_WIN_SRB_ENTRY_SIZE);
    auto *srb = reinterpret_cast<SCSI_REQUEST_BLOCK *>(entry);
    srb->Length = sizeof(SCSI_REQUEST_BLOCK);
    srb->Function = SRB_FUNCTION_EXECUTE_SCSI;
    // Block and sense area share one entry, and the SRB is its start: freeing the SRB pointer
    // frees both, and the sense data must not be used afterwards.
    srb->SenseInfoBuffer = entry + ZARVO_WIN_SRB_SENSE_OFFSET;
    srb->SenseInfoBufferLength = ZARVO_WIN_SRB_SENSE_LENGTH;
    return srb;
}

SCSI_REQUEST_BLOCK *ZarvoWinBuildSrb(const ZarvoSCSICdb_t *cdb, int32_t mayWait)
{
    SCSI_REQUEST_BLOCK *srb = ZarvoWinAllocateSrb(mayWait);
    if (srb == nullptr)
        return nullptr;

    void *data = reinterpret_cast<void *>(static_cast<uintptr_t>(cdb->pExtendedData));
    ULONG length = cdb->nExtendedDataBytes > 0 ? static_cast<ULONG>(cdb->nExtendedDataBytes) : 0;
    // Buffer and length are kept consistent: a null buffer, or a length of zero or less, gives a
    // null DataBuffer and a transfer length of 0, and then no direction flag is set below.
    srb->DataBuffer = data != nullptr && length > 0 ? data : nullptr;
    srb->DataTransferLength = srb->DataBuffer ? length : 0;
    // The driver's own commands never freeze the device queue.
    srb->SrbFlags = SRB_FLAGS_QUEUE_ACTION_ENABLE | SRB_FLAGS_NO_QUEUE_FREEZE;
    if (srb->DataBuffer && (cdb->flags & ZARVO_CDB_DATA_IN))
        srb->SrbFlags |= SRB_FLAGS_DATA_IN | SRB_FLAGS_DISABLE_SYNCH_TRANSFER;
    else if (srb->DataBuffer && (cdb->flags & ZARVO_CDB_DATA_OUT))
        srb->SrbFlags |= SRB_FLAGS_DATA_OUT | SRB_FLAGS_DISABLE_SYNCH_TRANSFER;
    UCHAR opcode = cdb->arCommandBytes[0];
    srb->QueueAction = (opcode == ZARVO_SCSI_OP_INQUIRY || opcode == ZARVO_SCSI_OP_TEST_UNIT_READY)
                           ? SRB_HEAD_OF_QUEUE_TAG_REQUEST
                           : SRB_SIMPLE_TAG_REQUEST;
    // The record can only lengthen the time-out. With a default of 60, a record asking for 30
    // still gets 60, while one asking for 90 gets 90.
    uint32_t timeout = DefaultTimeout();
    if ((cdb->flags & ZARVO_CDB_USE_TIMEOUT) && cdb->timeout > timeout)
        timeout = cdb->timeout;
    srb->TimeOutValue = timeout;
    int32_t cdbLength = cdb->nCommandBytes;
    // Clamped here as well, because this function is public and can be called without the length
    // check of ZarvoWinCreateSCSIIrp; the copy below relies on it.
    if (cdbLength < 0)
        cdbLength = 0;
    if (cdbLength > ZARVO_CDB_MAX_BYTES)
        cdbLength = ZARVO_CDB_MAX_BYTES;
    srb->CdbLength = static_cast<UCHAR>(cdbLength);
    std::memcpy(srb->Cdb, cdb->arCommandBytes, static_cast<size_t>(cdbLength));
    return srb;
}

IRP *ZarvoWinCreateSCSIIrp(const ZarvoSCSICdb_t *cdb, int32_t stackSize, int32_t mayWait)
{
    // Tested before anything is allocated, so a bad record costs nothing and both builders may
    // copy the CDB unchecked.
    if (cdb == nullptr || cdb->nCommandBytes < 1 || cdb->nCommandBytes > ZARVO_CDB_MAX_BYTES)
        return nullptr;
    IRP *irp = AllocateIrp(stackSize, mayWait);
    if (irp == nullptr)
        return nullptr;
    // Either builder takes over the IRP and frees it on failure, so its result is returned without
    // cleanup here.
    if (cdb->flags & ZARVO_CDB_PASS_THROUGH)
        return BuildPassThrough(irp, cdb, mayWait);
    return ZarvoWinInitializeScsiSrbIrp(irp, cdb, mayWait);
}

IRP *ZarvoWinCreateRwIrp(uint64_t byteOffset, void *buffer, uint32_t length, int32_t isRead,
                         int32_t stackSize, int32_t mayWait)
{
    IRP *irp = AllocateIrp(stackSize, mayWait);
    if (irp == nullptr)
        return nullptr;
    // Without a buffer or a length the request is still built, only with no MDL attached.
    if (buffer != nullptr && length > 0 && !AttachLockedMdl(irp, buffer, length, !isRead, mayWait)) {
        IoFreeIrp(irp);
        return nullptr;
    }
    IO_STACK_LOCATION *location = EnterFirstLocation(irp);
    if (isRead) {
        location->MajorFunction = IRP_MJ_READ;
        location->Parameters.Read.Length = length;
        location->Parameters.Read.Key = 0;
        location->Parameters.Read.ByteOffset.QuadPart = static_cast<LONGLONG>(byteOffset);
    } else {
        location->MajorFunction = IRP_MJ_WRITE;
        location->Parameters.Write.Length = length;
        location->Parameters.Write.Key = 0;
        location->Parameters.Write.ByteOffset.QuadPart = static_cast<LONGLONG>(byteOffset);
    }
    FinishBuild(irp);
    return irp;
}

// ---------------------------------------------------------------------------
// Commands sent straight to a device object

#define ZARVO_SEND_CDB_RETRIES 5

static int32_t IsIllegalRequest(const SCSI_REQUEST_BLOCK *srb)
{
    if (!(srb->SrbStatus & SRB_STATUS_AUTOSENSE_VALID) || srb->SenseInfoBuffer == nullptr)
        return 0;
    const auto *sense = static_cast<const uint8_t *>(srb->SenseInfoBuffer);
    // Bit 7 is not part of the response code: 0xF0 and 0x70 both mean fixed format.
    uint8_t code = sense[0] & 0x7F;
    // Fixed format (70, 71) keeps the sense key in byte 2, descriptor format (72, 73) in byte 1;
    // other codes count as not illegal.
    if ((code == 0x70 || code == 0x71) && srb->SenseInfoBufferLength >= 3)
        return (sense[2] & 0x0F) == ZARVO_SCSI_SENSE_KEY_ILLEGAL_REQUEST;
    if ((code == 0x72 || code == 0x73) && srb->SenseInfoBufferLength > 3)
        return (sense[1] & 0x0F) == ZARVO_SCSI_SENSE_KEY_ILLEGAL_REQUEST;
    return 0;
}

NTSTATUS ZarvoSendCdb(DEVICE_OBJECT *device, const ZarvoSCSICdb_t *cdb)
{
    // Pass-through records are refused because the result is read from Parameters.Scsi.Srb, which
    // a device control does not have.
    if (device == nullptr || cdb == nullptr || (cdb->flags & ZARVO_CDB_PASS_THROUGH))
        return STATUS_INVALID_PARAMETER;
    for (int retry = 0;; retry++) {
        // The extra location stays with the sender; the SRB is found there after completion. As
        // mayWait is set, null can only mean a CDB length outside 1..16.
        IRP *irp = ZarvoWinCreateSCSIIrp(cdb, device->StackSize + 1, 1);
        if (irp == nullptr)
            return STATUS_NO_MEMORY;
        ZarvoWinForwardIrpSync(device, irp);
        const SCSI_REQUEST_BLOCK *srb = IoGetCurrentIrpStackLocation(irp)->Parameters.Scsi.Srb;
        // The macro strips the frozen and autosense flag bits, so 0x84 compares as 0x04; the raw
        // byte is still needed for the flag tests below.
        UCHAR srbStatus = SRB_STATUS(srb->SrbStatus);
        if (srbStatus == SRB_STATUS_SUCCESS || srbStatus == SRB_STATUS_DATA_OVERRUN) {
            ZarvoWinDestroyIrp(irp);
            return STATUS_SUCCESS;
        }
        ZarvoLogMessage(ZX_LOG_ERROR, "ZarvoSendCDb: SendCdb failed SRB status %x", (unsigned)srb->SrbStatus);
        if (srb->SrbStatus & SRB_STATUS_QUEUE_FROZEN)
            ZarvoWinReleaseQueue(device);
        // Status and sense verdict are taken first, since destroying the IRP ends the use of its
        // SRB.
        NTSTATUS status = irp->IoStatus.Status;
        int32_t illegal = IsIllegalRequest(srb);
        ZarvoWinDestroyIrp(irp);
        if (illegal)
            return STATUS_INVALID_DEVICE_REQUEST;
        // The counter starts at 0 and the test follows the send, so a command that keeps failing
        // is sent six times: once, then five retries.
        if (srbStatus == SRB_STATUS_NO_DEVICE || srbStatus == SRB_STATUS_SELECTION_TIMEOUT ||
            retry >= ZARVO_SEND_CDB_RETRIES)
            return status;
        ZarvoLogMessage(ZX_LOG_ERROR, "ZarvoSendCdb: Retry %d", retry + 1);
    }
}

int64_t ZarvoReadCap(DEVICE_OBJECT *device, uint32_t *blockSize)
{
    uint8_t data[32];
    ZarvoSCSICdb_t cdb;
    std::memset(&cdb, 0, sizeof cdb);
    std::memset(data, 0, sizeof data);
    cdb.arCommandBytes[0] = ZARVO_SCSI_OP_READ_CAPACITY10;
    cdb.nCommandBytes = 10;
    cdb.pExtendedData = reinterpret_cast<uintptr_t>(data);
    cdb.nExtendedDataBytes = sizeof data;
    cdb.flags = ZARVO_CDB_DATA_IN | ZARVO_CDB_USE_TIMEOUT;
    // Takes effect only where it exceeds the configured default, see ZarvoWinBuildSrb.
    cdb.timeout = 30;
    if (!NT_SUCCESS(ZarvoSendCdb(device, &cdb)))
        return -1;
    uint64_t lastBlock = ZxScsiBytesToU64(data, 4);
    uint64_t blockLength = ZxScsiBytesToU64(data + 4, 4);
    // All ones means the last block does not fit 32 bits. If the 16-byte command then fails, the
    // first answer stands: 2^32 blocks, which is 2 TB at 512 bytes each.
    if (lastBlock == 0xFFFFFFFFull) {
        std::memset(cdb.arCommandBytes, 0, sizeof cdb.arCommandBytes);
        std::memset(data, 0, sizeof data);
        cdb.arCommandBytes[0] = ZARVO_SCSI_OP_SERVICE_ACTION_IN16;
        cdb.arCommandBytes[1] = ZARVO_SCSI_SA_READ_CAPACITY16;
        cdb.arCommandBytes[13] = sizeof data;
        cdb.nCommandBytes = 16;
        if (NT_SUCCESS(ZarvoSendCdb(device, &cdb))) {
            lastBlock = ZxScsiBytesToU64(data, 8);
            blockLength = ZxScsiBytesToU64(data + 8, 4);
        } else {
            ZarvoLogMessage(ZX_LOG_DEBUG, "ZarvoReadCap: Read Capacity (16) failed for exactly 2TB lu?");
        }
    }
    // The first test keeps lastBlock + 1 from wrapping to 0, the second keeps the product within
    // int64_t. At 512 bytes per block the limit is 2^54 - 1 blocks. A zero block length skips the
    // division and yields capacity 0.
    if (lastBlock == UINT64_MAX || (blockLength != 0 && lastBlock + 1 > (uint64_t)INT64_MAX / blockLength))
        return -1;
    if (blockSize != nullptr)
        *blockSize = static_cast<uint32_t>(blockLength);
    return static_cast<int64_t>((lastBlock + 1) * blockLength);
}

NTSTATUS ZarvoInquiryPassThru(DEVICE_OBJECT *device, const uint8_t *address, int32_t evpd, uint8_t pageCode,
                              void *buffer, uint32_t length)
{
    if (device == nullptr || address == nullptr || (buffer == nullptr && length != 0))
        return STATUS_INVALID_PARAMETER;
    IRP *irp = nullptr;
    for (;;) {
        // The stack size is read anew: the device's stack may have grown.
        irp = IoAllocateIrp(static_cast<CCHAR>(device->StackSize + 1), FALSE);
        if (irp != nullptr)
            break;
        ZarvoDelayOneSecond();
    }
    auto *block = static_cast<UCHAR *>(AllocateZeroed(kPassThroughBlockBytes, 1));
    auto *header = reinterpret_cast<SCSI_PASS_THROUGH_DIRECT *>(block);
    header->Length = sizeof(SCSI_PASS_THROUGH_DIRECT);
    header->PathId = address[5];
    header->TargetId = address[6];
    header->Lun = address[7];
    header->CdbLength = 6;
    header->SenseInfoLength = kPassThroughSenseBytes;
    header->DataIn = SCSI_IOCTL_DATA_IN;
    header->DataTransferLength = length;
    header->TimeOutValue = 30;
    header->DataBuffer = buffer;
    header->SenseInfoOffset = sizeof(SCSI_PASS_THROUGH_DIRECT);
    header->Cdb[0] = ZARVO_SCSI_OP_INQUIRY;
    if (evpd) {
        header->Cdb[1] = 1;
        header->Cdb[2] = pageCode;
    }
    // The allocation length is one byte in a 6-byte CDB.
    header->Cdb[4] = static_cast<UCHAR>(length > 0xFF ? 0xFF : length);

    // ZarvoWinForwardIrpSync sends the current location down as the next.
    IO_STACK_LOCATION *location = EnterFirstLocation(irp);
    location->MajorFunction = IRP_MJ_DEVICE_CONTROL;
    location->Parameters.DeviceIoControl.IoControlCode = IOCTL_SCSI_PASS_THROUGH_DIRECT;
    location->Parameters.DeviceIoControl.InputBufferLength = kPassThroughBlockBytes;
    location->Parameters.DeviceIoControl.OutputBufferLength = kPassThroughBlockBytes;
    irp->AssociatedIrp.SystemBuffer = block;
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;

    NTSTATUS status = ZarvoWinForwardIrpSync(device, irp);
    // The device control can succeed although the target rejected the command, so the SCSI status
    // is checked too, while the header still exists.
    if (NT_SUCCESS(status) && header->ScsiStatus != 0)
        status = STATUS_UNSUCCESSFUL;
    ZarvoWinDestroyIrp(irp);
    return status;
}
