// The generic module: devices of arrays that an administrator put under the
// driver's generic array class, identified by the first usable designator of
// their VPD page 0x83; and the maker's Tobrask file-server volumes, whose
// newer releases carry their serial and port address in the standard data.
//
// Record fields: 128-247 the first 120 bytes of VPD 0x83; for a newer
// Tobrask volume instead 208-227 its first 20 bytes, with the serial length
// at 120, the serial from 124 and the port address behind it.
#include "lam_internal.h"

#include <stdio.h>

#define GENERIC_PAGE_AT 128u
#define GENERIC_PAGE_COPY 120u
#define TOBRASK_PAGE_AT 208u
#define TOBRASK_PAGE_COPY 20u
#define TOBRASK_SERIAL_LENGTH_AT 120u
#define TOBRASK_SERIAL_AT 124u

static int IsTobrask(const uint8_t *r)
{
    return LamVendorIs(r, "OXA     ") && LamProductBegins(r, "Tobrask");
}

int LamIsNewerTobrask(const uint8_t *r)
{
    return IsTobrask(r) && (r[45] > '5' || (r[45] == '5' && r[47] == '6'));
}

// The volume designator of a page of `limit` valid bytes: the first of type
// 1, 2 or 3 that is binary and shorter than 22 bytes or ASCII and at most 32.
static const uint8_t *VolumeDesignator(const uint8_t *page, uint32_t limit)
{
    for (uint32_t at = 4; at + 4 <= limit && at + 4 + page[at + 3] <= limit; at += 4u + page[at + 3]) {
        const uint8_t *d = page + at;
        uint8_t type = d[1] & 0x0F, codeSet = d[0] & 0x0F;
        if (type < 1 || type > 3)
            continue;
        if ((codeSet == 1 && d[3] < 22) || (codeSet == 2 && d[3] <= 32))
            return d;
    }
    return nullptr;
}

// The stored copy of VPD 0x83 and its valid bytes: the page's own length,
// never past the copy.
static const uint8_t *StoredPage(const uint8_t *r, uint32_t *limit)
{
    const int tobrask = LamIsNewerTobrask(r);
    const uint8_t *page = r + (tobrask ? TOBRASK_PAGE_AT : GENERIC_PAGE_AT);
    uint32_t copy = tobrask ? TOBRASK_PAGE_COPY : GENERIC_PAGE_COPY;
    *limit = LamPageBytes8(page, copy);
    return page;
}

static int GenericGetInquiryData(void *state, const char *device, uint8_t *r, uint32_t *status)
{
    LAM_STATUS(status);
    if (!state || !device || !r) {
        *status = MPAPI_ERR_INVALID_ARG;
        return -2;
    }
    int result;
    if (!LamIsGeneric(r) && (result = LamRereadStandard(device, r, status)) != 0)
        return result;
    uint8_t page[LAM_PAGE_BYTES];
    if ((result = LamReadPage(device, 0x83, page, sizeof page, status)) != 0)
        return result;
    if (!VolumeDesignator(page, LamPageBytes(page, sizeof page))) {
        *status = MPAPI_ERR_INTERNAL;
        return 1;
    }
    if (LamIsNewerTobrask(r))
        memcpy(r + TOBRASK_PAGE_AT, page, TOBRASK_PAGE_COPY);
    else
        memcpy(r + GENERIC_PAGE_AT, page, GENERIC_PAGE_COPY);
    *status = 0;
    return 0;
}

static int GenericGetExtensionData(void *state, const uint8_t *r, OxsDevIdUnion *identity, uint32_t *status)
{
    LAM_STATUS(status);
    int result;
    uint8_t *value = LamStartIdentity(state, r, identity, "Mpaa", 0, status, &result);
    if (!value)
        return result;
    uint32_t limit;
    const uint8_t *page = StoredPage(r, &limit);
    const uint8_t *d = VolumeDesignator(page, limit);
    if (d) {
        identity->kind = (d[0] & 0x0F) == 1 ? 9 : 7;
        memcpy(value, d + 4, d[3]);
    }
    return 0;
}

// The port address of a newer Tobrask volume: behind the serial and the
// field after it, each on a 4-byte boundary. False when it would lie
// beyond the record.
static int TobraskAddress(const uint8_t *r, uint8_t *address)
{
    uint32_t at = (TOBRASK_SERIAL_AT + r[TOBRASK_SERIAL_LENGTH_AT] + 3) & ~3u;
    if (at >= LAM_INQUIRY_BYTES)
        return 0;
    at = (at + r[at] + 3 + 3) & ~3u;
    if (at + 4 + 16 > LAM_INQUIRY_BYTES)
        return 0;
    memcpy(address, r + at + 4, 16);
    return 1;
}

static void TobraskPortText(const uint8_t *r, const uint8_t *a, char *text, size_t size)
{
    static const uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    const int v4 = (r[45] == '5' && r[47] == '6') || (r[45] > '5' && memcmp(a, kMappedPrefix, 12) == 0);
    if (v4)
        snprintf(text, size, "%d.%d.%d.%d", a[12], a[13], a[14], a[15]);
    else if (r[45] > '5')
        snprintf(text, size, "%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x", a[0],
                 a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8], a[9], a[10], a[11], a[12], a[13], a[14],
                 a[15]);
}

static int GenericGetDeviceInfoStrings(void *state, const uint8_t *r, LamDeviceInfo *info,
                                       LamDeviceInfoStrings *strings, uint32_t *status)
{
    LAM_STATUS(status);
    int result = LamClearInfoOutputs(state, r, info, strings, status);
    if (result != 0)
        return result;
    uint32_t limit;
    const uint8_t *page = StoredPage(r, &limit);
    const uint8_t *d = VolumeDesignator(page, limit);
    if (!d) {
        *status = MPAPI_ERR_INTERNAL;
        return -2;
    }
    const int tobrask = LamIsNewerTobrask(r);
    uint8_t address[16];
    memset(address, 0, sizeof address);
    const int hasAddress = tobrask && TobraskAddress(r, address);
    const uint32_t serialLength = r[TOBRASK_SERIAL_LENGTH_AT] < 20 ? r[TOBRASK_SERIAL_LENGTH_AT] : 20;
    if (info) {
        if (tobrask) {
            memcpy(info->arrayId, r + TOBRASK_SERIAL_AT, serialLength);
            memcpy(info->port, address, sizeof address);
        }
        memcpy(info->volumeId, d + 4, d[3] < 32 ? d[3] : 32);
    }
    if (strings) {
        if ((d[0] & 0x0F) == 2) {
            memcpy(strings->volumeId, d + 4, d[3] < 35 ? d[3] : 35);
            memcpy(strings->wwn, d + 4, d[3]);
        } else {
            // A binary designator of up to 21 bytes fills the world-wide
            // name; the volume text keeps what fits its field.
            char hex[2 * 21 + 1];
            LamHexText(d + 4, d[3], hex);
            memcpy(strings->volumeId, hex, strlen(hex) < 35 ? strlen(hex) : 35);
            memcpy(strings->wwn, hex, strlen(hex));
        }
        if (hasAddress)
            TobraskPortText(r, address, strings->port, sizeof strings->port);
        if (tobrask)
            memcpy(strings->arraySerial, r + TOBRASK_SERIAL_AT, serialLength);
    }
    *status = 0;
    return 0;
}

static int GenericGetLamName(void *state, LamModuleInfo *info, uint32_t *status)
{
    return LamFillLamName(state, info, nullptr, nullptr, "generic", status);
}

LAM_CLAIM_OP(GenericIsMyDevice, LamIsGeneric)

LamModuleOps LamGenericOps = {LAM_STATIC_MODULE,
                              nullptr,
                              LamInitB,
                              LamFiniB,
                              GenericGetLamName,
                              GenericIsMyDevice,
                              GenericGetInquiryData,
                              LamReserved,
                              GenericGetExtensionData,
                              GenericGetDeviceInfoStrings,
                              LamLinePlain,
                              LamAttributesUnsupported,
                              nullptr};
