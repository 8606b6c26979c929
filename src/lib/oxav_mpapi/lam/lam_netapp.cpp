// The NetApp family. Record: 128-131 the header of VPD 0x83; from 132 the
// page's first designator (ASCII T10 vendor identification, 32 data bytes
// from 136), its fourth designator (the target port), and its first
// target-device designator, or a placeholder for an ALUA device whose target
// port group is not active/optimised.
#include "lam_internal.h"

#include "mpx_helpers.h"

#include <stdio.h>

// Condenses VPD page 0x83 into the inquiry record and later takes volume, port and array serial
// from that copy alone. NetappGetInquiryData packs up to three designators one behind the other,
// and Kept finds them again by stepping over their length bytes. A designator that was left out
// leaves no gap, so the readers check association and type before they trust a position.
#define NETAPP_KEPT_AT 132u
#define NETAPP_KEPT_BYTES 120u

static int NetappGetInquiryData(void *state, const char *device, uint8_t *r, uint32_t *status)
{
    LAM_STATUS(status);
    if (!state || !device || !r) {
        *status = MPAPI_ERR_INVALID_ARG;
        return -2;
    }
    int result;
    if (!LamIsNetapp(r) && (result = LamRereadStandard(device, r, status)) != 0)
        return result;
    uint8_t page[LAM_PAGE_BYTES];
    if ((result = LamReadPage(device, 0x83, page, sizeof page, status)) != 0)
        return result;
    const uint32_t limit = LamPageBytes(page, sizeof page);
    const uint8_t *first = ZarvoFindVpdDescriptor(page, limit, 0);
    // Demands an ASCII code set, the logical unit as association, the T10 vendor type and 32 data
    // bytes. The later code copies the volume identity from fixed offsets inside this designator,
    // so any other shape is refused.
    if (!first || (first[0] & 0x0F) != 2 || ((first[1] >> 4) & 3) != 0 || (first[1] & 0x0F) != 1 ||
        first[3] != 32) {
        *status = MPAPI_ERR_INTERNAL;
        return 1;
    }
    // A 4-byte header and 7 zero data bytes. Byte 1 gives association 2 and type 8, but code set 0
    // fits neither form in ArraySerial, so the serial comes out as "Unknown". The non-zero length
    // keeps Kept from taking it for the end of the list.
    static const uint8_t kPlaceholder[11] = {0, 0x28, 0, 7};
    const uint8_t *target = LamFindDesignator(page, limit, 2, -1, -1);
    // The bits 0x30 of standard inquiry byte 5 report target port group support; without them the
    // port group state is not asked for.
    if ((r[5] & 0x30) && !OxavTpgIsActiveOptimized(device, page))
        target = kPlaceholder;
    const uint8_t *kept[3] = {first, ZarvoFindVpdDescriptor(page, limit, 3), target};
    // The highest end offset allowed for each of the three. The first takes 4 + 32 = 36 bytes and
    // therefore always fits.
    static const uint32_t kLimits[3] = {120, 116, 112};
    memcpy(r + 128, page, 4);
    // The zeros left behind the last designator are what Kept recognises as the end.
    memset(r + NETAPP_KEPT_AT, 0, NETAPP_KEPT_BYTES);
    uint32_t at = 0;
    for (int i = 0; i < 3; i++) {
        if (!kept[i])
            continue;
        uint32_t size = 4u + kept[i][3];
        // A designator that is too long is dropped whole, and the next one moves up into its
        // position.
        if (at + size > kLimits[i])
            continue;
        memcpy(r + NETAPP_KEPT_AT + at, kept[i], size);
        at += size;
    }
    *status = 0;
    return 0;
}

static int NetappGetExtensionData(void *state, const uint8_t *r, OxsDevIdUnion *identity, uint32_t *status)
{
    LAM_STATUS(status);
    int result;
    uint8_t *value = LamStartIdentity(state, r, identity, "Mpaa", 7, status, &result);
    // Byte 149 is data byte 13 of the first designator: 132 + 4 + 13.
    if (value)
        memcpy(value, r + 149, 12);
    return result;
}

// The kept designator `index` (0 the first), or null.
static const uint8_t *Kept(const uint8_t *r, uint32_t index)
{
    const uint8_t *list = r + NETAPP_KEPT_AT;
    uint32_t at = 0;
    // The header must lie inside the kept area before its length byte is read, and the data must
    // fit as well. After a first designator of 36 bytes, index 1 is found at offset 36.
    for (uint32_t i = 0; at + 4 <= NETAPP_KEPT_BYTES && at + 4 + list[at + 3] <= NETAPP_KEPT_BYTES; i++) {
        if (list[at + 3] == 0 && list[at + 1] == 0 && list[at] == 0)
            return nullptr; // the rest is empty
        if (i == index)
            return list + at;
        at += 4u + list[at + 3];
    }
    return nullptr;
}

// The array serial from the target-device designator: an ASCII T10 vendor
// identification from its data byte 15, a UTF-8 SCSI name from byte 11;
// "Unknown" otherwise, also when the designator holds nothing past there.
static void ArraySerial(const uint8_t *d, char *serial, size_t size)
{
    // Set first, so that each early return below leaves a valid text.
    snprintf(serial, size, "%s", "Unknown");
    if (!d || ((d[1] >> 4) & 3) != 2)
        return;
    const uint8_t codeSet = d[0] & 0x0F, type = d[1] & 0x0F, length = d[3];
    uint32_t skip = 0;
    // The upper limits keep the serial to 19 characters in both forms: 34 - 15 and 30 - 11. A
    // vendor identification of 25 bytes gives the 10 characters from data byte 15 on.
    if (codeSet == 2 && type == 1 && length < 35)
        skip = 15;
    else if (codeSet == 3 && type == 8 && length < 31)
        skip = 11;
    if (skip == 0 || length <= skip)
        return;
    uint32_t n = length - skip < size - 1 ? length - skip : (uint32_t)size - 1;
    memcpy(serial, d + 4 + skip, n);
    serial[n] = 0;
}

static int NetappGetDeviceInfoStrings(void *state, const uint8_t *r, LamDeviceInfo *info,
                                      LamDeviceInfoStrings *strings, uint32_t *status)
{
    LAM_STATUS(status);
    int result = LamClearInfoOutputs(state, r, info, strings, status);
    if (result != 0)
        return result;
    const uint8_t *port = Kept(r, 1);
    // The port must be a binary NAA name associated with the target port. This also catches a
    // record where another designator moved up to index 1.
    if (!port || (port[0] & 0x0F) != 1 || (port[1] & 0x0F) != 3 || ((port[1] >> 4) & 3) != 1) {
        *status = MPAPI_ERR_INTERNAL;
        return -2;
    }
    uint8_t portBytes[16];
    // Zero padding keeps the fixed indexes used below defined when the designator has fewer than
    // 16 bytes.
    memset(portBytes, 0, sizeof portBytes);
    memcpy(portBytes, port + 4, port[3] < 16 ? port[3] : 16);
    char serial[24];
    ArraySerial(Kept(r, 2), serial, sizeof serial);
    if (info) {
        memcpy(info->arrayId, serial, strlen(serial));
        memcpy(info->volumeId, r + 149, 12);
        memcpy(info->port, portBytes, sizeof portBytes);
    }
    if (strings) {
        memcpy(strings->volumeId, r + 149, 12);
        memcpy(strings->wwn, r + 149, 12);
        // With byte 7 equal to 1, bytes 11 and 12 of 0x0A and 0x0B give "0A0B"; otherwise bytes 10
        // and 11 of 3 and 12 give "3.12".
        if (portBytes[7] == 1)
            snprintf(strings->port, sizeof strings->port, "%02X%02X", portBytes[11], portBytes[12]);
        else
            snprintf(strings->port, sizeof strings->port, "%d.%d", portBytes[10], portBytes[11]);
        snprintf(strings->arraySerial, sizeof strings->arraySerial, "%.20s", serial);
    }
    *status = 0;
    return 0;
}

static int NetappGetLamName(void *state, LamModuleInfo *info, uint32_t *status)
{
    return LamFillLamName(state, info, "NetApp", "FAS2240", "netapp", status);
}

LAM_CLAIM_OP(NetappIsMyDevice, LamIsNetapp)

LamModuleOps LamNetappOps = {LAM_STATIC_MODULE,
                             nullptr,
                             LamInitB,
                             LamFiniC,
                             NetappGetLamName,
                             NetappIsMyDevice,
                             NetappGetInquiryData,
                             LamReserved,
                             NetappGetExtensionData,
                             NetappGetDeviceInfoStrings,
                             LamLineShort,
                             LamAttributesUnsupported,
                             nullptr};
