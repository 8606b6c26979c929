// The commands the array modules send, through the core's command sender
// (its retries by status, sense and budget, and its success test).
#include "lam_ops.h"

#include <cstring>

#include "mpx_logpage.h"
#include "mpx_probe.h"

// Hands the array modules' commands to the core's senders, which do the retrying and decide
// success. LamSendCdb packs a raw CDB and its data buffer into a request block, while the INQUIRY,
// LOG SENSE and LOG SELECT wrappers pass their arguments on to the matching core function. A
// caller of LamSendCdb that passes no status gets a local one, so the sender has a place for the
// outcome either way.
int32_t LamSendCdb(DsmZarvoDev *device, const uint8_t *cdb, uint32_t cdbLength, void *buffer, uint32_t length,
                   uint32_t direction, uint32_t retries, ZarvoSCSIStatus_t *status)
{
    ZarvoSCSIStatus_t local;
    ZarvoSCSIStatus_t *outcome = status != nullptr ? status : &local;
    memset(outcome, 0, sizeof *outcome);
    if (device == nullptr || cdbLength == 0 || cdbLength > ZARVO_CDB_MAX_BYTES) {
        outcome->cmdStatus = ZARVO_SCSI_CMD_INVALID;
        outcome->scsiStatus = 0xFF;
        return 0;
    }
    ZarvoSCSICdb_t request;
    memset(&request, 0, sizeof request);
    memcpy(request.arCommandBytes, cdb, cdbLength);
    request.nCommandBytes = (int32_t)cdbLength;
    request.pExtendedData = (uint64_t)(uintptr_t)buffer;
    request.nExtendedDataBytes = buffer != nullptr ? (int32_t)length : 0;
    request.flags = direction;
    return MpxSendScsiCmd(device, &request, (int32_t)retries, outcome);
}

int32_t LamInquiryVpd(DsmZarvoDev *device, uint8_t page, uint32_t length, uint8_t *buffer, uint32_t retries,
                      ZarvoSCSIStatus_t *status)
{
    // The allocation length of INQUIRY is a 16-bit field, so 0x10000 is sent as 0xFFFF instead of
    // wrapping to 0.
    return MpxSendInquiryVpd(device, page, length > 0xFFFF ? 0xFFFFu : length, buffer, (int32_t)retries,
                             status);
}

int32_t LamLogSense(DsmZarvoDev *device, uint8_t page, uint8_t *buffer, uint32_t length,
                    ZarvoSCSIStatus_t *status)
{
    return MpxSendLogSense(device, page, buffer, length, status);
}

int32_t LamLogSelect(DsmZarvoDev *device, uint8_t page, const uint8_t *list, uint32_t length,
                     ZarvoSCSIStatus_t *status)
{
    return MpxSendLogSelect(device, page, list, length, status);
}
