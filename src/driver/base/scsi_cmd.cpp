// SCSI command services: single commands, reads and writes by CDB with
// retries, device capacity and unit-attention notices.
#include "scsi_cmd.h"

#include <cstring>

#include "nt/io.h"
#include "nt/srb.h"

#include "devid.h"
#include "devid_state.h"
#include "dispatch.h"
#include "pirp.h"
#include "platform_hooks.h"
#include "zarvo_dev.h"
#include "zarvo_log.h"
#include "zarvo_sync.h"

#include "oxav_mpapi/iocmd.h"

// Sends SCSI commands through a device's column, waits for them and judges their outcome. Internal
// callers pass through SendThroughChain, which creates, dispatches, judges and destroys one pirp;
// capacity reads and the retry loop for reads and writes are built on it. The user-mode command
// dispatches its own pirp, because it must hold the column's semaphore up to the dispatch. Both
// routes take their verdict from ZarvoScsiPirpSucceeded, and the sense parser feeds both the retry
// decisions and the event log.
int32_t ZxScsiIsRwOpcode(uint8_t opcode)
{
    switch (opcode) {
    case 0x08: // READ (6)
    case 0x0A: // WRITE (6)
    case 0x28:
    case 0x2A:
    case 0x7F: // variable length
    case 0x88:
    case 0x8A:
    case 0xA8: // READ (12)
    case 0xAA: // WRITE (12)
        return 1;
    default:
        return 0;
    }
}

// Reads n bytes as a big-endian number, the byte order of SCSI fields: 00 00 02 00 gives 512.
// Beyond eight bytes the leading ones are shifted out of the result.
uint64_t ZxScsiBytesToU64(const uint8_t *bytes, uint32_t n)
{
    uint64_t result = 0;
    for (uint32_t i = 0; i < n; i++)
        result = result * 256 + bytes[i];
    return result;
}

// Extracts the sense key and the two additional codes from either sense layout. The caller's
// minimum lengths can only tighten the built-in limits of 14 and 4 bytes. When it returns 0 the
// three outputs are untouched, so they must not be read.
int32_t ZxScsiSenseFields(const uint8_t *sense, uint32_t length, uint32_t minFixed, uint32_t minDescriptor,
                          uint8_t *key, uint8_t *asc, uint8_t *ascq)
{
    if (sense == nullptr || length == 0)
        return 0;
    // The top bit of byte 0 is a validity flag and not part of the response code: 0xF0 is still
    // fixed format 0x70.
    uint8_t code = sense[0] & 0x7F;
    if ((code == 0x70 || code == 0x71) && length >= minFixed && length >= 14) {
        *key = sense[2] & 0x0F;
        *asc = sense[12];
        *ascq = sense[13];
        return 1;
    }
    // Descriptor format keeps the key and codes in its first four bytes, so far less data is
    // enough than for the fixed format.
    if ((code == 0x72 || code == 0x73) && length >= minDescriptor && length >= 4) {
        *key = sense[1] & 0x0F;
        *asc = sense[2];
        *ascq = sense[3];
        return 1;
    }
    return 0;
}

// ---------------------------------------------------------------------------
// The success rule

// A failed EXECUTE_SCSI request that still counts as done.
static int32_t SrbFailureCountsAsSuccess(const SCSI_REQUEST_BLOCK *srb)
{
    // SRB_STATUS masks off the flag bits, such as autosense valid, that share the byte with the
    // status itself.
    UCHAR srbStatus = SRB_STATUS(srb->SrbStatus);
    // The caller comes here only when the IRP failed. If the SRB nevertheless says success, the
    // failure came from elsewhere and must stand.
    if (srbStatus == SRB_STATUS_SUCCESS)
        return 0;
    // Sense byte 12 is the highest one read below, hence a length of more than 12.
    if ((srb->SrbStatus & SRB_STATUS_AUTOSENSE_VALID) && srb->SenseInfoBuffer != nullptr &&
        srb->SenseInfoBufferLength > 12) {
        const auto *sense = static_cast<const uint8_t *>(srb->SenseInfoBuffer);
        // The array's informational unit attention: nothing went wrong.
        if ((sense[2] & 0x0F) == ZARVO_SCSI_SENSE_KEY_UNIT_ATTENTION && sense[7] == 10 && sense[12] == 0xFE)
            return 1;
    }
    // A short answer to a command that asked for more than the target has.
    return srbStatus == SRB_STATUS_DATA_OVERRUN && !ZxScsiIsRwOpcode(srb->Cdb[0]);
}

// The common verdict on a finished pirp: 1 for done, 0 for failed or null. It reads the request
// and its buffers, so call it after the dispatch and before the pirp is destroyed.
int32_t ZarvoScsiPirpSucceeded(Pirp *pirp)
{
    if (pirp == nullptr)
        return 0;
    IRP *request = pirp->request;
    // Without an IRP there is no system status to examine, and the pirp's own failure mark
    // decides.
    if (request == nullptr)
        return pirp->failed == 0;
    IO_STACK_LOCATION *location = IoGetCurrentIrpStackLocation(request);
    // NT_ERROR is true only for the error severity, so a warning such as STATUS_BUFFER_OVERFLOW
    // still counts as success here.
    int32_t ok = !NT_ERROR(request->IoStatus.Status);
    if (location->MajorFunction == IRP_MJ_SCSI) {
        const SCSI_REQUEST_BLOCK *srb = location->Parameters.Scsi.Srb;
        if (!ok && srb != nullptr && srb->Function == SRB_FUNCTION_EXECUTE_SCSI)
            ok = SrbFailureCountsAsSuccess(srb);
        return ok;
    }
    // A pass-through request can complete well while the target refused the command, so the SCSI
    // status in the returned header has the last word.
    if (ok && ZarvoPlatformIsPassThrough(request)) {
        // Both header layouts keep the SCSI status at the same place.
        const auto *header = static_cast<const SCSI_PASS_THROUGH *>(request->AssociatedIrp.SystemBuffer);
        // ScsiStatus is the byte at offset 2, so at least three bytes of header are needed to read
        // it.
        if (header == nullptr || location->Parameters.DeviceIoControl.InputBufferLength < 3)
            return 0;
        return header->ScsiStatus == 0;
    }
    return ok;
}

// ---------------------------------------------------------------------------
// Single commands

// Sends one command through the device's chain from level 0 and waits for
// it. *built is 0 when no request could be built. With `status` the outcome
// is filled. Returns the success rule's verdict.
static int32_t SendThroughChain(ZarvoDev *device, const ZarvoSCSICdb_t *cdb, ZarvoSCSIStatus_t *status,
                                int32_t *built)
{
    // When creation fails the function returns at once and status stays unwritten; callers must
    // test built before they look at it.
    Pirp *pirp = ZarvoCreateSCSIPirp(device, cdb);
    *built = pirp != nullptr;
    if (pirp == nullptr)
        return 0;
    if (zarvoPlatformHooks.savePirp)
        zarvoPlatformHooks.savePirp(pirp);
    ZarvoDispatchX(device, pirp, 0);
    if (status != nullptr)
        ZarvoGetSCSIStatus(pirp, status);
    int32_t ok = ZarvoScsiPirpSucceeded(pirp);
    ZarvoDestroySCSIPirp(pirp);
    return ok;
}

// The command interface for callers inside the kernel. It returns once the command has finished:
// SUCCESS or FAILED gives the verdict with status filled, while INVALID_ARGUMENT means that
// nothing was sent.
OxsStatus ZxSendScsiCmd(ZarvoDev *device, const ZarvoSCSICdb_t *cdb, ZarvoSCSIStatus_t *status)
{
    if (device == nullptr || cdb == nullptr || status == nullptr)
        return OXS_STATUS_INVALID_ARGUMENT;
    // Time-out and pass-through forms are for the platform's own callers.
    if (cdb->flags & ~(ZARVO_CDB_DATA_IN | ZARVO_CDB_DATA_OUT))
        return OXS_STATUS_INVALID_ARGUMENT;
    int32_t built = 0;
    int32_t ok = SendThroughChain(device, cdb, status, &built);
    // Tested before ok, which is 0 in this case too and would otherwise be reported as a failed
    // command.
    if (!built)
        return OXS_STATUS_INVALID_ARGUMENT;
    return ok ? OXS_STATUS_SUCCESS : OXS_STATUS_FAILED;
}

// ---------------------------------------------------------------------------
// Capacity

int64_t ZxReadCap(ZarvoDev *device, uint32_t *blockSize)
{
    // Large enough for either form of the command. The 10-byte form returns only 8 bytes, and if
    // the short answer is reported as an overrun, the success rule accepts it because this is not
    // a read or write opcode.
    uint8_t data[32];
    ZarvoSCSICdb_t cdb;
    std::memset(&cdb, 0, sizeof cdb);
    std::memset(data, 0, sizeof data);
    cdb.arCommandBytes[0] = ZARVO_SCSI_OP_READ_CAPACITY10;
    cdb.nCommandBytes = 10;
    cdb.pExtendedData = reinterpret_cast<uintptr_t>(data);
    cdb.nExtendedDataBytes = sizeof data;
    cdb.flags = ZARVO_CDB_DATA_IN;
    int32_t built = 0;
    if (device == nullptr || !SendThroughChain(device, &cdb, nullptr, &built))
        return -1;
    // The answer holds the address of the last block, not the number of blocks, followed by the
    // block length; hence the + 1 further down.
    uint64_t lastBlock = ZxScsiBytesToU64(data, 4);
    uint64_t blockLength = ZxScsiBytesToU64(data + 4, 4);
    // All ones means that the last block address does not fit 32 bits, or is exactly that value.
    // Only the 16-byte form can tell the two apart.
    if (lastBlock == 0xFFFFFFFFull) {
        std::memset(&cdb, 0, sizeof cdb);
        std::memset(data, 0, sizeof data);
        cdb.arCommandBytes[0] = ZARVO_SCSI_OP_SERVICE_ACTION_IN16;
        cdb.arCommandBytes[1] = ZARVO_SCSI_SA_READ_CAPACITY16;
        // Byte 13 is the lowest byte of the four-byte allocation length; the upper three stay
        // zero.
        cdb.arCommandBytes[13] = sizeof data;
        cdb.nCommandBytes = 16;
        cdb.pExtendedData = reinterpret_cast<uintptr_t>(data);
        cdb.nExtendedDataBytes = sizeof data;
        cdb.flags = ZARVO_CDB_DATA_IN;
        if (SendThroughChain(device, &cdb, nullptr, &built)) {
            lastBlock = ZxScsiBytesToU64(data, 8);
            blockLength = ZxScsiBytesToU64(data + 8, 4);
        } else {
            // The values of the 10-byte form stay in force here. With 512-byte blocks they give
            // 2^32 * 512 bytes, exactly 2 TB.
            ZarvoLogMessage(ZX_LOG_DEBUG, "ZxReadCap: Read Capacity (16) failed for exactly 2TB lu?");
        }
    }
    // (last + 1) * length must stay a non-negative signed 64-bit value.
    if (lastBlock == UINT64_MAX || (blockLength != 0 && lastBlock + 1 > (uint64_t)INT64_MAX / blockLength))
        return -1;
    int64_t capacity = static_cast<int64_t>((lastBlock + 1) * blockLength);
    // Written only on success; after a return of -1 the caller's variable is unchanged.
    if (blockSize != nullptr)
        *blockSize = static_cast<uint32_t>(blockLength);
    return capacity;
}

// ---------------------------------------------------------------------------
// Unit-attention notices

void ZxLogUaMaybe(const ZarvoSCSIStatus_t *status, ZarvoDev *device)
{
    // Sense data mean something only for a command that completed with a check condition, so any
    // other outcome is ignored.
    if (status == nullptr || status->cmdStatus != ZARVO_SCSI_CMD_DONE ||
        status->scsiStatus != ZARVO_SCSI_STATUS_CHECK_CONDITION)
        return;
    uint32_t senseLength = status->nSenseBytesXfered;
    // The reported count may exceed the array in the status record; the parser must not be told of
    // more bytes than the array holds.
    if (senseLength > ZARVO_SCSI_SENSE_BYTES)
        senseLength = ZARVO_SCSI_SENSE_BYTES;
    uint8_t key, asc, ascq;
    if (!ZxScsiSenseFields(status->arSenseData, senseLength, 14, 4, &key, &asc, &ascq))
        return;
    if (key != ZARVO_SCSI_SENSE_KEY_UNIT_ATTENTION)
        return;
    const char *name = "Unknown";
    // Each link may be absent, so the notice falls back to "Unknown" rather than being lost.
    if (device != nullptr && device->idState != nullptr && device->idState->mappedTop != nullptr)
        name = device->idState->mappedTop->displayName;
    if (asc == 0x38 && ascq == 0x07)
        OxavLogEvent(ZX_LOG_WARNING, "oxav", OXAV_EVENT_BASE_SOFT_THRESHOLD_REACHED, nullptr,
                     "Disk %s has reached a logical block provisioning soft threshold.", name);
    else if (asc == 0x3F && ascq == 0x03)
        OxavLogEvent(ZX_LOG_WARNING, "oxav", OXAV_EVENT_BASE_INQUIRY_DATA_CHANGED, nullptr,
                     "The logical block provisioning type for Disk %s has changed.", name);
}

// ---------------------------------------------------------------------------
// Reads and writes by CDB

#define ZX_CDB_RW_RETRIES 20

static void BuildRwCdb(ZarvoSCSICdb_t *cdb, uint64_t byteOffset, void *buffer, uint32_t length,
                       uint32_t shift, int32_t isRead, int32_t flag, uint32_t extraFlags)
{
    std::memset(cdb, 0, sizeof *cdb);
    // The offset and length must already be whole blocks, since the shifts drop any remainder.
    // With shift 9, offset 1048576 becomes block 2048, stored as 00 00 08 00, and a length of 4096
    // becomes 8 blocks.
    uint64_t lba = byteOffset >> shift;
    uint64_t count = static_cast<uint64_t>(length) >> shift;
    uint8_t *c = cdb->arCommandBytes;
    // The 10-byte form has a 16-bit block count. With 512-byte blocks, 65535 blocks (33553920
    // bytes) still fit, while 32 MiB is 65536 blocks and takes the 16-byte form. An offset at or
    // past the limit does so whatever the count.
    if (byteOffset < ZARVO_RW_CDB16_OFFSET && count <= 0xFFFF) {
        c[0] = isRead ? ZARVO_SCSI_OP_READ10 : ZARVO_SCSI_OP_WRITE10;
        for (int i = 0; i < 4; i++)
            c[2 + i] = static_cast<uint8_t>(lba >> (24 - 8 * i));
        c[7] = static_cast<uint8_t>(count >> 8);
        c[8] = static_cast<uint8_t>(count);
        cdb->nCommandBytes = 10;
    } else {
        // The chunking in ZxCdbRwX keeps the count within 32 bits.
        c[0] = isRead ? ZARVO_SCSI_OP_READ16 : ZARVO_SCSI_OP_WRITE16;
        for (int i = 0; i < 8; i++)
            c[2 + i] = static_cast<uint8_t>(lba >> (56 - 8 * i));
        for (int i = 0; i < 4; i++)
            c[10 + i] = static_cast<uint8_t>(count >> (24 - 8 * i));
        cdb->nCommandBytes = 16;
    }
    cdb->flags = isRead ? ZARVO_CDB_DATA_IN : ZARVO_CDB_DATA_OUT;
    if (flag)
        cdb->flags |= ZARVO_CDB_CALLER_FLAG;
    cdb->flags |= extraFlags;
    cdb->pExtendedData = reinterpret_cast<uintptr_t>(buffer);
    // The cast cannot turn negative, because ZxCdbRwX limits a chunk to 0x7FFFFFFF bytes.
    cdb->nExtendedDataBytes = static_cast<int32_t>(length);
}

// The block size of the device as a power of two, or 0 when unknown.
static uint32_t RwSectorShift(ZarvoDev *device)
{
    // Without a platform hook the block size is taken to be 512 bytes.
    if (!zarvoPlatformHooks.sectorShift)
        return 9;
    uint32_t shift = zarvoPlatformHooks.sectorShift(device);
    // The upper limit keeps 1u << shift within 32 bits. As no valid shift is below 9, 0 is free to
    // signal failure.
    if (shift < 9 || shift > 31) {
        OxavLogEvent(ZX_LOG_ERROR, "oxav", 0, nullptr,
                     "ZxCdbRwX: Unable to get sector size information for disk %p",
                     static_cast<void *>(device));
        return 0;
    }
    return shift;
}

// One command of a transfer, with its retries. 1 done with *length the bytes
// transferred (cut when the device ends inside the command), 0 failed.
static int32_t RwOneCommand(ZarvoDev *device, uint64_t byteOffset, uint8_t *buffer, uint32_t *length,
                            int32_t flag, uint32_t extraFlags, int32_t isRead)
{
    // Neither block is zeroed. BuildRwCdb clears the command on each attempt, and status may be
    // read only after a request was really built.
    auto *cdb = static_cast<ZarvoSCSICdb_t *>(
        ZarvoPlatformMalloc(sizeof(ZarvoSCSICdb_t), ZARVO_MALLOC_WAIT, ZARVO_TAG_A));
    auto *status = static_cast<ZarvoSCSIStatus_t *>(
        ZarvoPlatformMalloc(sizeof(ZarvoSCSIStatus_t), ZARVO_MALLOC_WAIT, ZARVO_TAG_A));
    int32_t ok = 0;
    // One first attempt plus up to 20 repeats. Cutting the length at the device's end uses up an
    // attempt just as a unit attention does.
    for (int attempt = 0; attempt <= ZX_CDB_RW_RETRIES; attempt++) {
        // Asked again on each attempt, so that the alignment check and the CDB use the block size
        // reported now.
        uint32_t shift = RwSectorShift(device);
        if (shift == 0)
            break;
        uint32_t blockMask = (1u << shift) - 1;
        // With shift 9 the mask is 0x1FF, so both offset and length must be multiples of 512. A
        // length cut further down is checked here again.
        if ((byteOffset & blockMask) || (*length & blockMask)) {
            OxavLogEvent(ZX_LOG_ERROR, "oxav", 0, nullptr,
                         "ZxCdbRwX: transfer of %u bytes at %llu is not in whole blocks of disk %p", *length,
                         static_cast<unsigned long long>(byteOffset), static_cast<void *>(device));
            break;
        }
        BuildRwCdb(cdb, byteOffset, buffer, *length, shift, isRead, flag, extraFlags);
        int32_t built = 0;
        if (SendThroughChain(device, cdb, status, &built)) {
            ok = 1;
            break;
        }
        // Nothing was sent, so status holds no outcome and repeating would not be justified by any
        // sense data.
        if (!built)
            break;
        ZxLogUaMaybe(status, device);
        // Only a check condition brings sense data that can justify another attempt; every other
        // failure ends the loop.
        if (status->cmdStatus != ZARVO_SCSI_CMD_DONE ||
            status->scsiStatus != ZARVO_SCSI_STATUS_CHECK_CONDITION)
            break;
        uint8_t key, asc, ascq;
        uint32_t senseLength = status->nSenseBytesXfered;
        if (senseLength > ZARVO_SCSI_SENSE_BYTES)
            senseLength = ZARVO_SCSI_SENSE_BYTES;
        if (!ZxScsiSenseFields(status->arSenseData, senseLength, 14, 4, &key, &asc, &ascq))
            break;
        // Codes 0x21/0x00 report a logical block address out of range.
        if (asc == 0x21 && ascq == 0x00) {
            // Past the end of the device: keep what lies before its end.
            int64_t capacity = ZxReadCap(device, nullptr);
            // A cut makes sense only if the device ends inside this command. At offset 1048576
            // with length 8192, a capacity of 1052672 leaves 4096 bytes to repeat. A capacity
            // covering the whole range does not explain the error, so the command fails.
            if (capacity < 0 || static_cast<uint64_t>(capacity) < byteOffset ||
                static_cast<uint64_t>(capacity) >= byteOffset + *length)
                break;
            *length = static_cast<uint32_t>(static_cast<uint64_t>(capacity) - byteOffset);
            continue;
        }
        // A unit attention reports a change in the device's state rather than a fault of this
        // command, so the same command is sent again.
        if (key != ZARVO_SCSI_SENSE_KEY_UNIT_ATTENTION)
            break;
    }
    ZarvoPlatformFree(status);
    ZarvoPlatformFree(cdb);
    return ok;
}

// Moves length bytes in as many commands as needed and returns 0 or 0xFFFFFFFF. Success does not
// mean that everything was moved: at the end of the device the transfer stops early, so the caller
// must compare *done with length.
uint32_t ZxCdbRwX(ZarvoDev *device, uint64_t byteOffset, void *buffer, int32_t flag, uint32_t extraFlags,
                  uint64_t length, int32_t isRead, uint64_t *done)
{
    uint64_t transferred = 0;
    if (done != nullptr)
        *done = 0;
    // The last test catches an offset plus length that wraps past 2^64. A null buffer is accepted
    // only for an empty transfer.
    if (device == nullptr || (buffer == nullptr && length != 0) || byteOffset + length < byteOffset)
        return 0xFFFFFFFFu;
    uint32_t shift = RwSectorShift(device);
    if (shift == 0)
        return 0xFFFFFFFFu;
    // A command carries at most the record's 31-bit byte count, in whole
    // blocks (so its block count always fits the 16-byte CDB's 32 bits).
    const uint64_t maxChunk = (0x7FFFFFFFull >> shift) << shift;
    // With 512-byte blocks a full chunk is 0x7FFFFE00 bytes, and with 4096-byte blocks 0x7FFFF000,
    // so each chunk after a full one starts on a block boundary.
    auto *bytes = static_cast<uint8_t *>(buffer);
    // The test comes last, so a length of 0 still sends one command with a block count of 0.
    do {
        uint64_t chunk = length - transferred;
        if (chunk > maxChunk)
            chunk = maxChunk;
        uint32_t chunkLength = static_cast<uint32_t>(chunk);
        // Remembered because RwOneCommand may lower chunkLength; the comparison below detects
        // that.
        uint32_t asked = chunkLength;
        // A failure leaves *done at 0, even if earlier chunks were transferred.
        if (!RwOneCommand(device, byteOffset + transferred, bytes + transferred, &chunkLength, flag,
                          extraFlags, isRead))
            return 0xFFFFFFFFu;
        transferred += chunkLength;
        if (chunkLength < asked)
            break; // the device ends here
    } while (transferred < length);
    if (done != nullptr)
        *done = transferred;
    return 0;
}

// ---------------------------------------------------------------------------
// SCSI command from user mode (packet command 200)

int32_t ZxReadScsiCmdPackets(uint32_t count, const IocmdPacket *packets, ZarvoSCSICdb_t *cdb)
{
    if (packets == nullptr || count < 3)
        return 0;
    const IocmdPacket &id = packets[ZX_SCSI_CMD_PACKET_ID];
    const IocmdPacket &record = packets[ZX_SCSI_CMD_PACKET_CDB];
    const IocmdPacket &status = packets[ZX_SCSI_CMD_PACKET_STATUS];
    // Input packets carry data to the driver and output packets carry it back. Exact lengths are
    // required so that the later copies stay inside the packet buffers.
    if (id.packetType != IOCMD_PACKET_INPUT || id.length != sizeof(OxsDevIdUnion) || id.address == 0)
        return 0;
    if (record.packetType != IOCMD_PACKET_INPUT || record.address == 0)
        return 0;
    if (status.packetType != IOCMD_PACKET_OUTPUT || status.length != sizeof(ZarvoSCSIStatus_t) ||
        status.address == 0)
        return 0;
    std::memset(cdb, 0, sizeof *cdb);
    // The size of the record tells which layout the caller used; any size other than these two is
    // refused.
    if (record.length == sizeof(ZarvoSCSICdb_t)) {
        std::memcpy(cdb, reinterpret_cast<const void *>(static_cast<uintptr_t>(record.address)), sizeof *cdb);
    } else if (record.length == sizeof(ZarvoSCSICdb32_t)) {
        ZarvoSCSICdb32_t narrow;
        std::memcpy(&narrow, reinterpret_cast<const void *>(static_cast<uintptr_t>(record.address)),
                    sizeof narrow);
        // Tested before widening, as the 32-bit caller wrote it.
        if (static_cast<uint32_t>(narrow.nCommandBytes) > ZARVO_CDB_MAX_BYTES)
            return 0;
        std::memcpy(cdb->arCommandBytes, narrow.arCommandBytes, sizeof cdb->arCommandBytes);
        cdb->nCommandBytes = narrow.nCommandBytes;
        cdb->pExtendedData = narrow.pExtendedData;
        cdb->nExtendedDataBytes = narrow.nExtendedDataBytes;
        cdb->flags = narrow.flags;
        cdb->timeout = narrow.timeout;
    } else {
        return 0;
    }
    // The cast makes a negative count a huge one, so a single comparison refuses both ends of the
    // range.
    if (static_cast<uint32_t>(cdb->nCommandBytes) > ZARVO_CDB_MAX_BYTES)
        return 0;
    // Unlike ZxSendScsiCmd, this route also accepts a caller's own time-out; the remaining flags
    // stay closed to user programs.
    if (cdb->flags & ~(ZARVO_CDB_DATA_IN | ZARVO_CDB_DATA_OUT | ZARVO_CDB_USE_TIMEOUT))
        return 0;
    uint32_t direction = cdb->flags & (ZARVO_CDB_DATA_IN | ZARVO_CDB_DATA_OUT);
    // Without data there must be exactly three packets and no direction flag. The address is
    // cleared so that the caller's value goes no further.
    if (cdb->nExtendedDataBytes == 0) {
        if (count != 3 || direction != 0)
            return 0;
        cdb->pExtendedData = 0;
        return 1;
    }
    if (count != 4 || direction == 0)
        return 0;
    const IocmdPacket &data = packets[ZX_SCSI_CMD_PACKET_DATA];
    // The packet must be exactly as long as the command claims, since that count governs the
    // transfer. The sign is tested first because the cast would hide it.
    if (cdb->nExtendedDataBytes < 0 || data.length != static_cast<uint32_t>(cdb->nExtendedDataBytes) ||
        data.address == 0)
        return 0;
    // Directions are seen from opposite sides: data in from the device leave the driver as an
    // output packet, and data out come from an input packet. With both flags set the packet must
    // be in-out.
    uint32_t wanted = direction == ZARVO_CDB_DATA_IN    ? IOCMD_PACKET_OUTPUT
                      : direction == ZARVO_CDB_DATA_OUT ? IOCMD_PACKET_INPUT
                                                        : IOCMD_PACKET_INOUT;
    if (data.packetType != wanted)
        return 0;
    // The caller's address means nothing here: the data travels in packet 3.
    cdb->pExtendedData = data.address;
    return 1;
}

// Runs a user's command on the top device of the named disk. The order matters: find the state,
// take its semaphore, check the column, drop the reference, pick the device, then build and
// dispatch. Each early return after the semaphore is taken must release it.
OxsStatus ZxIocmdScsiCmd(uint32_t count, IocmdPacket *packets)
{
    ZarvoSCSICdb_t cdb;
    if (!ZxReadScsiCmdPackets(count, packets, &cdb))
        return OXS_STATUS_INVALID_ARGUMENT;
    OxsDevIdUnion id;
    std::memcpy(
        &id, reinterpret_cast<const void *>(static_cast<uintptr_t>(packets[ZX_SCSI_CMD_PACKET_ID].address)),
        sizeof id);
    // Points straight into the output packet, so filling the record is all it takes to return the
    // outcome, also for a failed command.
    auto *status = reinterpret_cast<ZarvoSCSIStatus_t *>(
        static_cast<uintptr_t>(packets[ZX_SCSI_CMD_PACKET_STATUS].address));

    OxsDeviceIdState *idState = OxsDeviceIdFind(&id);
    if (idState == nullptr)
        return OXS_STATUS_INVALID_ARGUMENT;
    // Held until the dispatch has its reference on the column, so that the
    // column cannot be reconfigured under the command.
    ZarvoGetSema(&idState->sema);
    ZarvoDev *top = idState->top;
    if (top == nullptr || !top->exported) {
        // The semaphore goes before the reference here, because the reference is what keeps the
        // state valid while its semaphore is released.
        ZarvoPutSema(&idState->sema);
        OxsDeviceIdClose(idState);
        return OXS_STATUS_CONFIG_FAILED;
    }
    // The semaphore keeps the state: the extra reference can go.
    OxsDeviceIdClose(idState);
    if (!top->started) {
        ZarvoPutSema(&idState->sema);
        return OXS_STATUS_NO_TOP_DEVICE;
    }
    // An exported group member's I/O goes through the alternate top, and so
    // does its command: the delegate's semaphore is taken before the
    // member's is let go, so that neither column changes meanwhile.
    ZarvoDev *device = top;
    if (idState->alternateTop != nullptr) {
        // From here on device->idState is the state whose semaphore is held, whichever branch was
        // taken, and the failure path below relies on that.
        device = idState->alternateTop;
        ZarvoGetSema(&device->idState->sema);
        ZarvoPutSema(&idState->sema);
    }
    if (cdb.timeout > ZX_SCSI_CMD_TIMEOUT_MAX_SECONDS)
        cdb.timeout = ZX_SCSI_CMD_TIMEOUT_MAX_SECONDS;
    Pirp *pirp = ZarvoCreateSCSIPirp(device, &cdb);
    if (pirp == nullptr) {
        ZarvoPutSema(&device->idState->sema);
        return OXS_STATUS_INVALID_ARGUMENT;
    }
    // The command is its caller's alone: it ends when the caller goes.
    pirp->forCaller = 1;
    if (zarvoPlatformHooks.savePirp)
        zarvoPlatformHooks.savePirp(pirp);
    // The semaphore is still held at this call and is not released here afterwards, unlike on the
    // early returns. The final 1 also sets this dispatch apart from the one in SendThroughChain,
    // which passes 0 and holds no semaphore of its own.
    ZarvoDispatchX(device, pirp, 1);
    // Both the status record and the verdict are taken from the pirp, so they must come before it
    // is destroyed.
    ZarvoGetSCSIStatus(pirp, status);
    int32_t ok = ZarvoScsiPirpSucceeded(pirp);
    ZarvoDestroySCSIPirp(pirp);
    return ok ? OXS_STATUS_SUCCESS : OXS_STATUS_FAILED;
}
