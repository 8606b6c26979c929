// Target port groups of the SCSI ALUA model, read into the paths. Both walks
// read only the bytes received: a length that runs past them counts as a
// length that runs past the descriptors.
#include <cstring>

#include "mpx_hooks.h"
#include "mpx_probe.h"
#include "mpx_objects_internal.h"
#include "scsi_status.h"
#include "zarvo_log.h"

// Records in each path of a volume the access state that the device reports for the path's target
// port group. MpxGetALUAState drives it: it learns the group from VPD 0x83, asks for the group
// report and hands the answer to MpxApplyRtpg. The group stays in path->tpg, so later calls skip
// the inquiry.
#define VPD83_BYTES 255u
#define RTPG_BYTES 1024u
#define VPD83_BUDGET 3

static uint32_t Be32(const uint8_t *p)
{
    return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | p[3];
}

// Returns 1 and writes *group at the first matching designator; otherwise *group keeps the
// caller's value.
int32_t MpxTpgFromVpd83(const uint8_t *page, uint32_t received, int32_t *group)
{
    if (page == nullptr || received < 4)
        return 0;
    // The page length leaves out its own 4-byte header: bytes 2-3 of 00 10 give an end of 20.
    uint32_t end = 4 + (((uint32_t)page[2] << 8) | page[3]);
    if (end > received)
        end = received;
    uint32_t at = 4;
    while (at + 4 <= end) {
        const uint8_t *d = page + at;
        uint32_t length = d[3];
        if (at + 4 + length > end)
            return 0;
        // Association 1 (target port) with designator type 5 (target port group), so a low six
        // bits of 0x15 in d[1] passes.
        if (((d[1] >> 4) & 0x3) == 1 && (d[1] & 0x0F) == 5 && length == 4) {
            *group = (int32_t)Be32(d + 4);
            return 1;
        }
        at += 4 + length;
    }
    return 0;
}

int32_t MpxApplyRtpg(MpxVol *volume, MpxStsys *stsys, const uint8_t *data, uint32_t received)
{
    const char *vol = volume->idName;
    char serial[sizeof stsys->serial + 1] = {};
    if (stsys != nullptr)
        memcpy(serial, stsys->serial, sizeof stsys->serial);
    if (data == nullptr || received < 4)
        return 0;
    // Signed and wide, so that a descriptor larger than the rest makes the remainder negative
    // instead of wrapping.
    int64_t length = Be32(data);
    uint32_t at = 4;
    // The extended header puts four more bytes before the descriptors, and the reported length
    // includes them.
    if (received > 5 && (data[4] & 0x10)) {
        if (stsys != nullptr && stsys->federation != nullptr)
            stsys->federation->implicitTransitionTime = data[5];
        at = 8;
        length -= 4;
    }
    // The smallest descriptor accepted is 12 bytes: 8 of header and one 4-byte port entry.
    if (length <= 11) {
        OxavLogEvent(ZX_LOG_INFO, MPX_LOG_MODULE, 0, nullptr, "Invalid length %d RTPG Data Vol %s StSys %s",
                     (int)length, vol, serial);
        return 0;
    }
    int32_t result = 0;
    int64_t remaining = length;
    while (remaining > 0) {
        // A descriptor header outside the received bytes ends the walk.
        if ((uint64_t)at + 8 > received)
            break;
        const uint8_t *d = data + at;
        int32_t group = (int32_t)(((uint32_t)d[2] << 8) | d[3]);
        uint8_t state = d[0] & 0x0F;
        for (MpxDevice *p = volume->paths; p != nullptr; p = p->nextInVol) {
            if (p->tpg == group) {
                p->accessState = state;
                result = 1;
            }
        }
        // Two ports in d[7] give 8 + 4 * 2 = 16 bytes; a length of 16 then leaves 0, which is a
        // clean end.
        uint32_t size = 8 + 4 * (uint32_t)d[7];
        remaining -= size;
        at += size;
        if (remaining < 12)
            break;
    }
    // Leftover or overrun bytes turn the result into 0, but states already written to paths stay.
    if (remaining != 0) {
        OxavLogEvent(ZX_LOG_INFO, MPX_LOG_MODULE, 0, nullptr, "Invalid length RTPG Descrptr Vol %s StSys %s",
                     vol, serial);
        return 0;
    }
    return result;
}

int32_t MpxGetALUAState(MpxDevice *path, MpxVol *volume, ZarvoSCSIStatus_t *status)
{
    ZarvoSCSIStatus_t local;
    // The byte count is needed even when the caller wants no status.
    ZarvoSCSIStatus_t *outcome = status != nullptr ? status : &local;
    if (path->tpg == -1) {
        auto *page = static_cast<uint8_t *>(MpxAllocate(VPD83_BYTES, MPX_ALUA_TAG));
        int32_t sent = MpxSendInquiryVpd(path->lower, 0x83, VPD83_BYTES, page, VPD83_BUDGET, outcome);
        int32_t group = -1;
        uint32_t received = outcome->nBytesXfered < VPD83_BYTES ? outcome->nBytesXfered : VPD83_BYTES;
        bool found = sent && MpxTpgFromVpd83(page, received, &group);
        ZarvoPlatformFree(page);
        if (!found)
            return 0;
        path->tpg = group;
    }
    auto *data = static_cast<uint8_t *>(MpxAllocate(RTPG_BYTES, MPX_ALUA_TAG));
    int32_t result = 0;
    if (MpxIssueTpgCmd(path->lower, RTPG_BYTES, data, MPX_TPG_REPORT, 1, outcome)) {
        uint32_t received = outcome->nBytesXfered < RTPG_BYTES ? outcome->nBytesXfered : RTPG_BYTES;
        result = MpxApplyRtpg(volume, path->stsys, data, received);
    }
    ZarvoPlatformFree(data);
    return result;
}
