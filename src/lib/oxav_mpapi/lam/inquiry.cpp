// INQUIRY by device name, the designators of VPD page 0x83, the device
// identity of the arrays' vendor command 0xEF, the target port group test
// and the product version.
#include "lam_internal.h"

#include "oxav_mpapi/dsm_access.h"
#include "oxav_mpapi/oxav_util.h"

#include "qvwin/windows.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// Sends SCSI commands to a device given by name and decodes the replies into inquiry data, port
// states and identities. LamScsiInquirySense is the common path of the inquiry functions: a name
// that begins with the prefix below carries a binary identity and goes through ScsiByIdentity to
// the multipath driver, while other names go to the NT helper. The page 0x83 functions work on a
// page the caller has already read, and the port group test then sends its own command. The
// version query touches no device and reads the registry. No state is kept between calls.
#define OXS_DEVICE_ID_PREFIX "OxsDeviceId#"
#define OXS_DEVICE_ID_PREFIX_LEN 12
#define LAM_INQUIRY_TIMEOUT 15u
#define LAM_RTPG_BYTES 1024u

static const char kHexDigits[] = "0123456789ABCDEF";

static int IsDeviceIdName(const char *device)
{
    return strncmp(device, OXS_DEVICE_ID_PREFIX, OXS_DEVICE_ID_PREFIX_LEN) == 0;
}

// One command by device identity through the multipath driver, data in; a
// command that did not end with good status fails (0x0EBAD000, its sense
// copied when asked for).
static int ScsiByIdentity(const OxsDevIdUnion *id, const uint8_t *cdb, int cdbLength, void *buffer,
                          uint32_t size, uint8_t *sense, uint32_t *received, uint32_t *status)
{
    ZarvoSCSICdb_t request;
    // Clearing keeps the reserved fields and the unused command bytes at 0. The copy below fills
    // only cdbLength bytes, which must not exceed 16.
    memset(&request, 0, sizeof request);
    memcpy(request.arCommandBytes, cdb, (size_t)cdbLength);
    request.nCommandBytes = cdbLength;
    request.pExtendedData = (uint64_t)(uintptr_t)buffer;
    request.nExtendedDataBytes = (int32_t)size;
    request.flags = ZARVO_CDB_DATA_IN;
    request.timeout = LAM_INQUIRY_TIMEOUT;
    ZarvoSCSIStatus_t *result = (ZarvoSCSIStatus_t *)calloc(1, sizeof(ZarvoSCSIStatus_t));
    if (!result) {
        *status = MPAPI_ERR_NO_MEMORY;
        return 1;
    }
    int r = DsmScsiCmd(nullptr, id, &request, result, status);
    // The driver call can succeed although the command itself failed, so the command status and
    // the target's status byte are both tested. Sense is copied only on this path.
    if (r == 0 && (result->cmdStatus != ZARVO_SCSI_CMD_DONE || result->scsiStatus != 0)) {
        if (sense)
            memcpy(sense, result->arSenseData, OXAV_NT_SENSE_BYTES);
        *status = MPAPI_ERR_INTERNAL;
        r = 1;
    }
    // The count is capped at the buffer size, so a caller can use it as a read limit.
    if (r == 0 && received)
        *received = result->nBytesXfered < size ? result->nBytesXfered : size;
    free(result);
    return r;
}

int LamScsiInquirySense(const char *device, uint8_t page, uint8_t evpd, void *buffer, uint16_t size,
                        uint8_t *sense, uint32_t *status)
{
    LAM_STATUS(status);
    // Cleared before the argument checks, so the caller finds zeros whenever no sense was
    // delivered.
    if (sense)
        memset(sense, 0, OXAV_NT_SENSE_BYTES);
    if (!device || !buffer || size == 0) {
        *status = MPAPI_ERR_INVALID_ARG;
        return 1;
    }
    if (OxavIsCtdName(device) == 0) {
        *status = MPAPI_ERR_NOT_SUPPORTED;
        return 1;
    }
    if (IsDeviceIdName(device)) {
        // The 64 bytes after the prefix are the identity itself, binary and
        // starting with zeros: never read as text.
        OxsDevIdUnion id;
        memcpy(&id, device + OXS_DEVICE_ID_PREFIX_LEN, sizeof id);
        // The allocation length goes high byte first: a size of 1024 becomes 04 00.
        const uint8_t cdb[6] = {0x12, evpd, page, (uint8_t)(size >> 8), (uint8_t)(size & 0xFF), 0};
        return ScsiByIdentity(&id, cdb, sizeof cdb, buffer, size, sense, nullptr, status);
    }
    // The NT helper takes evpd before page, the reverse of this function's order. Its error code
    // serves as both status and result, so callers must test for nonzero, not for 1.
    DWORD error = OxavNtScsiInquirySense(device, evpd, page, buffer, size, sense);
    *status = error;
    return (int)error;
}

int OxavScsiInquiry(const char *device, uint8_t page, uint8_t evpd, void *buffer, uint16_t size,
                    uint32_t *status)
{
    return LamScsiInquirySense(device, page, evpd, buffer, size, nullptr, status);
}

int OxavScsiStdInquiry(const char *device, uint8_t *inquiry, uint32_t *status)
{
    LAM_STATUS(status);
    if (!inquiry) {
        *status = MPAPI_ERR_INVALID_ARG;
        return -2;
    }
    // Reading into a local buffer leaves the caller's record unchanged when the command fails. The
    // record must have room for LAM_INQUIRY_BYTES.
    uint8_t buffer[LAM_INQUIRY_BYTES];
    memset(buffer, 0, sizeof buffer);
    int r = OxavScsiInquiry(device, 0, 0, buffer, sizeof buffer, status);
    if (r != 0)
        return r;
    memcpy(inquiry, buffer, sizeof buffer);
    *status = 0;
    return 0;
}

// Returns the position of the first match counted over all designators, skipped ones included, or
// 255 when there is none. Only code set 1 (binary) matches; a negative association or type accepts
// every value. *found points into the page, so it lives no longer than the page buffer.
int OxavVpd83FindDesignator(const uint8_t *page, uint32_t limit, int association, int type,
                            const uint8_t **found)
{
    if (found)
        *found = nullptr;
    if (!page)
        return 255;
    int index = 0;
    // `limit` counts the 4-byte page header. The designator's own header must fit before its
    // length byte is read, then its body must fit too. A first designator with 16 bytes of data
    // puts the second at 4 + 4 + 16 = 24.
    for (uint32_t at = 4; at + 4 <= limit && at + 4 + page[at + 3] <= limit;
         at += 4u + page[at + 3], index++) {
        const uint8_t *d = page + at;
        if ((d[0] & 0x0F) == 1 && (association < 0 || ((d[1] >> 4) & 3) == association) &&
            (type < 0 || (d[1] & 0x0F) == type)) {
            if (found)
                *found = d;
            return index;
        }
    }
    return 255;
}

// Writes exactly 2 * count characters and no NUL, so the caller must terminate the text: the byte
// 0x3F gives "3F".
void OxavBinToHexText(const uint8_t *bytes, uint32_t count, char *text)
{
    for (uint32_t i = 0; i < count; i++) {
        text[2 * i] = kHexDigits[bytes[i] >> 4];
        text[2 * i + 1] = kHexDigits[bytes[i] & 0x0F];
    }
}

// The identity of a device name: the bytes of an "OxsDeviceId#" name, else
// the driver's lookup of the pseudo device.
static int IdentityOfName(const char *device, OxsDevIdUnion *id)
{
    if (IsDeviceIdName(device)) {
        memcpy(id, device + OXS_DEVICE_ID_PREFIX_LEN, sizeof *id);
        return 0;
    }
    uint32_t status;
    return DsmLookupDevice(device, id, &status);
}

// Answers 1 only when the port group named in the page is reported active/optimized. Bad
// arguments, a missing designator, a failed lookup or a failed command all give 0, so 0 does not
// prove another state.
int OxavTpgIsActiveOptimized(const char *device, const uint8_t *vpd83)
{
    if (!device || !vpd83)
        return 0;
    const uint8_t *d = LamFindDesignator(vpd83, LamPageBytes(vpd83, LAM_PAGE_BYTES), 1, -1, 5);
    if (!d || d[3] != 4 || d[4] >= 0x80)
        return 0;
    // The group number is the last two of the four data bytes. With a nonzero byte ahead of it no
    // group can match, and the answer is 0.
    const int groupMayMatch = d[4] == 0 && d[5] == 0;
    const uint32_t group = LamBe16(d + 6);
    OxsDevIdUnion id;
    if (IdentityOfName(device, &id) != 0)
        return 0;
    uint8_t *reply = (uint8_t *)calloc(1, LAM_RTPG_BYTES);
    if (!reply)
        return 0;
    // REPORT TARGET PORT GROUPS: the allocation length is the four bytes 6 to 9, high byte first,
    // here 00 00 04 00 for 1024.
    const uint8_t cdb[12] = {0xA3, 0x0A, 0, 0, 0, 0, 0, 0, LAM_RTPG_BYTES >> 8, LAM_RTPG_BYTES & 0xFF, 0, 0};
    uint32_t status = 0, received = 0;
    int active = 0;
    if (ScsiByIdentity(&id, cdb, sizeof cdb, reply, LAM_RTPG_BYTES, nullptr, &received, &status) == 0) {
        // The stated length excludes its own 4 bytes. The sum is made in 64 bits so that a huge
        // length cannot wrap, then cut to the bytes received.
        uint64_t end =
            4 + ((uint64_t)reply[0] << 24 | (uint64_t)reply[1] << 16 | (uint64_t)reply[2] << 8 | reply[3]);
        if (end > received)
            end = received;
        for (uint64_t at = 4; at + 12 <= end;) {
            const uint8_t *g = reply + at;
            // A group descriptor is 8 bytes plus 4 for each port, so two ports take 16. The size
            // is never below 8, so the loop advances on every pass.
            const uint64_t size = 8u + 4u * g[7];
            if (at + size > end)
                break;
            if (groupMayMatch && LamBe16(g + 2) == group && (g[0] & 0x0F) == 0) {
                active = 1;
                break;
            }
            at += size;
        }
    }
    free(reply);
    return active;
}

// Returns 1 when text was written and 0 for a null argument or an unlisted kind. The text buffer
// must hold OXAV_DEVID_TEXT_BYTES; clearing it first supplies the NUL that the copies below do not
// write.
int OxsDevIdUnionToString(const OxsDevIdUnion *identity, char *text)
{
    if (!text)
        return 0;
    memset(text, 0, OXAV_DEVID_TEXT_BYTES);
    if (!identity)
        return 0;
    const uint8_t *v = identity->value;
    switch (identity->kind) {
    case 2:
        OxavBinToHexText(v, 8, text);
        return 1;
    case 5:
    case 9:
        OxavBinToHexText(v, 16, text);
        return 1;
    case 6:
        memcpy(text, v + 4, 28);
        return 1;
    case 7:
        memcpy(text, v, 32);
        return 1;
    case 8:
        OxavBinToHexText(v + 4, 28, text);
        return 1;
    default:
        return 0;
    }
}

// `identity` may be null when only the device type is wanted.
int OxavGetDevIdUnion(const char *device, uint32_t *deviceType, OxsDevIdUnion *identity, uint32_t *status)
{
    LAM_STATUS(status);
    if (!device || !deviceType) {
        *status = MPAPI_ERR_INVALID_ARG;
        return -2;
    }
    uint8_t reply[24];
    memset(reply, 0, sizeof reply);
    if (OxavNtScsiVendorCmdEF(device, reply) != 0) {
        *status = MPAPI_ERR_INTERNAL;
        return 1;
    }
    if (reply[0] != 0x24 || reply[1] > 3) {
        *status = MPAPI_ERR_NOT_SUPPORTED;
        return -2;
    }
    *deviceType = reply[1];
    *status = 0;
    if (!identity)
        return 0;
    const uint8_t *idBytes = reply + 2;
    // n becomes the length of the identifier without its trailing zeros; zeros in the middle still
    // count. It selects the form: over 8 bytes is kept whole as kind 5, anything shorter is packed
    // into a kind 2 number.
    uint32_t n = 0;
    for (uint32_t i = 0; i < 16; i++)
        if (idBytes[i])
            n = i + 1;
    memset(identity, 0, sizeof *identity);
    identity->version = 1;
    if (n > 8) {
        memcpy(identity->owner, "oxav", 4);
        identity->kind = 5;
        memcpy(identity->value, idBytes, 16);
        return 0;
    }
    uint8_t x[8];
    memset(x, 0, sizeof x);
    // Six to eight bytes start at x[0]. Shorter ones start at x[3], leaving the first three bytes
    // zero, and get no owner text; five bytes just reach x[7].
    if (n >= 6) {
        memcpy(identity->owner, "oxav", 4);
        memcpy(x, idBytes, n);
    } else {
        memcpy(x + 3, idBytes, n);
    }
    identity->kind = 2;
    // The high half of x[6] moves to the top, x[0] to x[5] follow, then its low half and x[7]. The
    // bytes 01 02 03 04 05 06 57 08 give 0x5010203040506708, stored low byte first as 08 67 50 40
    // 30 20 10 50.
    uint64_t number = (uint64_t)(x[6] >> 4) << 60;
    for (int i = 0; i < 6; i++)
        number |= (uint64_t)x[i] << (52 - 8 * i);
    number |= (uint64_t)(x[6] & 0x0F) << 8 | x[7];
    for (int i = 0; i < 8; i++)
        identity->value[i] = (uint8_t)(number >> (8 * i));
    return 0;
}

int OxavGetFullVersion(OxavVersionInfo_t *version, uint32_t *status)
{
    LAM_STATUS(status);
    if (!version) {
        *status = MPAPI_ERR_INVALID_ARG;
        return 1;
    }
    memset(version, 0, sizeof *version);
    char text[64];
    snprintf(text, sizeof text, "%s", "6.4.0.0.0.220");
    HKEY key;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\OXA\\Quorvanel", 0, KEY_QUERY_VALUE, &key) ==
        ERROR_SUCCESS) {
        char value[64];
        // One byte is held back from the query, so the cleared last byte ends the string even if
        // the stored value has no NUL.
        DWORD type = 0, size = sizeof value - 1;
        memset(value, 0, sizeof value);
        if (RegQueryValueExA(key, "FullVersion", nullptr, &type, (BYTE *)value, &size) == ERROR_SUCCESS &&
            type == REG_SZ)
            snprintf(text, sizeof text, "%s", value);
        RegCloseKey(key);
    }
    int32_t n[6] = {0, 0, 0, 0, 0, 0};
    // Numbers that are not in the text stay 0: "6.4" gives major 6, minor 4 and zeros for the
    // rest.
    sscanf(text, "%d.%d.%d.%d.%d.%d", &n[0], &n[1], &n[2], &n[3], &n[4], &n[5]);
    version->major = n[0];
    version->minor = n[1];
    version->servicePack = n[2];
    version->patch = n[3];
    version->hotfix = n[4];
    version->build = n[5];
    *status = 0;
    return 0;
}

// Puts the start of page 0x83, header included, at byte 128 of the record and leaves the first 128
// bytes alone. A longer page is cut at LAM_INQUIRY_BYTES.
int OxavGetDeviceIdInfo(const char *device, uint8_t *inquiry, uint32_t *status)
{
    LAM_STATUS(status);
    if (!device || !inquiry) {
        *status = MPAPI_ERR_INVALID_ARG;
        return -2;
    }
    uint8_t page[LAM_PAGE_BYTES];
    int r = LamReadPage(device, 0x83, page, sizeof page, status);
    if (r != 0)
        return r;
    memcpy(inquiry + 128, page, LAM_INQUIRY_BYTES - 128);
    *status = 0;
    return 0;
}
