// LOG SELECT and LOG SENSE (see mpx_logpage.h).
#include "mpx_logpage.h"

#include <cstring>

#include "oxav_mpapi/scsi_cdb.h"

#include "mpx_objects_internal.h"
#include "mpx_probe.h"

#define MPX_LOG_PAGE_RETRIES 2

// Shared body of both commands, which differ only in opcode and transfer direction; returns 0 for
// success.
static int32_t SendLogCommand(DsmZarvoDev *device, uint8_t opcode, uint8_t page, void *buffer,
                              uint32_t length, uint32_t direction, ZarvoSCSIStatus_t *result)
{
    // The casts below keep only 16 bits: a length of 0x10000 would go out as 0, so it is refused
    // before anything is allocated.
    if (length > MPX_LOG_PAGE_MAX_BYTES) {
        if (result != nullptr) {
            // The sender does not run on this path, so the outcome is filled in here, cleared
            // first to leave no stale fields.
            memset(result, 0, sizeof *result);
            result->cmdStatus = ZARVO_SCSI_CMD_INVALID;
            result->scsiStatus = 0xFF;
        }
        return 1;
    }
    auto *request = static_cast<ZarvoSCSICdb_t *>(MpxAllocate(sizeof(ZarvoSCSICdb_t), MPX_PORT_TAG));
    // The length is big-endian: 300 (0x012C) puts 0x01 in byte 7 and 0x2C in byte 8.
    const uint8_t cdb[10] = {opcode, 0, page, 0, 0, 0, 0, (uint8_t)(length >> 8), (uint8_t)length, 0};
    memcpy(request->arCommandBytes, cdb, sizeof cdb);
    request->nCommandBytes = (int32_t)sizeof cdb;
    request->pExtendedData = (uint64_t)(uintptr_t)buffer;
    request->nExtendedDataBytes = buffer != nullptr ? (int32_t)length : 0;
    request->flags = direction;
    int32_t done = MpxSendScsiCmd(device, request, MPX_LOG_PAGE_RETRIES, result);
    ZarvoPlatformFree(request);
    // The sender returns non-zero for success, the reverse of this function's result.
    return done ? 0 : 1;
}

int32_t MpxSendLogSelect(DsmZarvoDev *device, uint8_t page, const uint8_t *list, uint32_t length,
                         ZarvoSCSIStatus_t *result)
{
    // The cast only fits the shared pointer parameter; the data-out direction sends the list.
    return SendLogCommand(device, 0x4C, page, const_cast<uint8_t *>(list), length, ZARVO_CDB_DATA_OUT,
                          result);
}

int32_t MpxSendLogSense(DsmZarvoDev *device, uint8_t page, uint8_t *buffer, uint32_t length,
                        ZarvoSCSIStatus_t *result)
{
    return SendLogCommand(device, 0x4D, page, buffer, length, ZARVO_CDB_DATA_IN, result);
}
