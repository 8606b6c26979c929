// The QRT families: Vortagen, ZEP and Quend share one reading of the
// device (VPD 0, 0xC0, 0x80 and 0x83) and one decoding of it.
//
// Record fields: 96-101 "VALID" and a NUL; 104-119 array serial; 120-121
// volume number (little-endian); 122-170 the first 49 bytes of VPD 0xC0
// (129 storage-processor port, 130 storage processor, 132-147 the volume's
// identifier, 150 the page's byte 28); 174 the attribute length and 175-190
// the attribute bytes.
#include "lam_internal.h"

#include <stdio.h>

// Gathers fields from several VPD pages into one record and decodes them into identity, serial,
// volume number and port. QrtGetInquiryData clears its fields first and writes the mark last, and
// LamQrtDeviceInfo refuses a record without that mark, so a read that stopped halfway is not
// decoded. Three operation tables share all of this and differ only in their name and claim
// operations.
#define QRT_MARK_AT 96u
#define QRT_SERIAL_AT 104u
#define QRT_VOLUME_AT 120u
#define QRT_C0_AT 122u
#define QRT_C0_COPY 49u
#define QRT_PORT_AT 129u
#define QRT_SP_AT 130u
#define QRT_ID_AT 132u
#define QRT_ATTRIBUTE_AT 174u

// QrtGetInquiryData serves three tables and is not told which one called it, so a record of any of
// the three families will do.
static int IsQrtClaimed(const uint8_t *r)
{
    return LamIsVortagen(r) || LamIsZep(r) || LamIsQuend(r);
}

// Takes hexadecimal digits in either case; any other character counts as 0 and is not reported.
static uint32_t DigitValue(uint8_t c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10u;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10u;
    return 0;
}

static int QrtGetInquiryData(void *state, const char *device, uint8_t *r, uint32_t *status)
{
    LAM_STATUS(status);
    if (!state || !device || !r) {
        *status = MPAPI_ERR_INVALID_ARG;
        return -2;
    }
    // Done before the claim test, so that the test sees the record as LamModuleForInquiry prepares
    // it.
    LamCopyQuendMark(r);
    int result;
    if (!IsQrtClaimed(r) && (result = LamRereadStandard(device, r, status)) != 0)
        return result;
    // Clears 96-190, which covers the mark and every field behind it, so a failure further down
    // cannot leave values of an earlier read.
    memset(r + QRT_MARK_AT, 0, 191 - QRT_MARK_AT);
    uint8_t page[LAM_PAGE_BYTES];
    // 1. VPD 0xC0 must be among the supported pages.
    if ((result = LamReadPage(device, 0x00, page, sizeof page, status)) != 0)
        return result;
    uint32_t end = LamPageBytes8(page, sizeof page);
    int hasC0 = 0;
    // The page codes start behind the 4-byte header, one byte each. Without 0xC0 among them the
    // read ends here and that page is never requested.
    for (uint32_t at = 4; at < end && !hasC0; at++)
        hasC0 = page[at] == 0xC0;
    if (!hasC0) {
        *status = MPAPI_ERR_NOT_SUPPORTED;
        return -2;
    }
    // 2. The first 49 bytes of VPD 0xC0, and the array serial.
    if ((result = LamReadPage(device, 0xC0, page, sizeof page, status)) != 0)
        return result;
    // Copied at once because the same buffer is reused for the pages read below.
    memcpy(r + QRT_C0_AT, page, QRT_C0_COPY);
    uint8_t kind = page[28] & 0x0F;
    // For any other kind the serial stays all zeros and the read still goes on.
    if (page[1] == 0xC0 && (kind == 4 || kind == 6 || kind == 14)) {
        uint8_t serial[16];
        uint32_t n;
        // Byte 49 holds the serial's length, so the page must have at least 50 bytes. A length
        // byte of 46 gives 50 and the serial is taken from here; 45 gives 49 and page 0x80 is read
        // instead.
        if (page[3] + 4u >= 50) {
            n = page[49] < 16 ? page[49] : 16;
            memcpy(serial, page + 50, n);
        } else {
            if ((result = LamReadPage(device, 0x80, page, sizeof page, status)) != 0)
                return result;
            n = page[3] < 16 ? page[3] : 16;
            memcpy(serial, page + 4, n);
        }
        // A serial shorter than 16 bytes ends up padded with zeros.
        memset(r + QRT_SERIAL_AT, 0, 16);
        memcpy(r + QRT_SERIAL_AT, serial, n);
    }
    // 3. The volume number from the second designator of VPD 0x83.
    if ((result = LamReadPage(device, 0x83, page, sizeof page, status)) != 0)
        return result;
    // The offsets assume a first designator with 16 data bytes: 4 + 4 + 16 puts the second one's
    // header at 24, its length at 27 and its data at 28. Thirty bytes are needed to reach the two
    // data bytes used below.
    if (LamPageBytes(page, sizeof page) < 30 || page[27] != 16) {
        *status = MPAPI_ERR_FILE_WRITE;
        return -2;
    }
    // The low bit of the code set tells binary from text. Binary bytes 0x01 0x2C give 300, stored
    // as 0x2C 0x01; the characters "27" give 27.
    uint32_t volume = (page[24] & 1) ? LamBe16(page + 28) : 10 * DigitValue(page[28]) + DigitValue(page[29]);
    r[QRT_VOLUME_AT] = (uint8_t)volume;
    r[QRT_VOLUME_AT + 1] = (uint8_t)(volume >> 8);
    // Must stay the last write, since it vouches for all the fields before it.
    memcpy(r + QRT_MARK_AT, "VALID", 6);
    *status = 0;
    return 0;
}

static int QrtGetExtensionData(void *state, const uint8_t *r, OxsDevIdUnion *identity, uint32_t *status)
{
    LAM_STATUS(status);
    int result;
    uint8_t *value = LamStartIdentity(state, r, identity, "Mpc", 5, status, &result);
    // These 16 bytes are bytes 10-25 of page 0xC0, as the copy of the page starts at 122.
    if (value)
        memcpy(value, r + QRT_ID_AT, 16);
    return result;
}

// Does not clear its outputs and copies several fields without a terminator, so callers must hand
// in cleared ones, as QrtGetDeviceInfoStrings does.
int LamQrtDeviceInfo(const uint8_t *r, LamDeviceInfo *info, LamDeviceInfoStrings *strings, uint32_t *status)
{
    // Six bytes are compared, so the terminating NUL belongs to the mark.
    if (memcmp(r + QRT_MARK_AT, "VALID", 6) != 0) {
        *status = MPAPI_ERR_INTERNAL;
        return -2;
    }
    if (info) {
        memcpy(info->arrayId, r + QRT_SERIAL_AT, 16);
        char volume[8];
        // The high byte appears only when it is not zero: volume 300 gives "012C" and volume 5
        // gives "05".
        if (r[QRT_VOLUME_AT + 1])
            snprintf(volume, sizeof volume, "%02X%02X", r[QRT_VOLUME_AT + 1], r[QRT_VOLUME_AT]);
        else
            snprintf(volume, sizeof volume, "%02X", r[QRT_VOLUME_AT]);
        memcpy(info->volumeNumber, volume, strlen(volume));
        info->port[0] = r[QRT_PORT_AT];
        info->port[1] = r[QRT_SP_AT];
        memcpy(info->volumeId, r + QRT_ID_AT, 16);
    }
    if (strings) {
        memcpy(strings->arraySerial, r + QRT_SERIAL_AT, 16);
        LamHexText(r + QRT_ID_AT, 16, strings->volumeId);
        // Storage processor 0 becomes the letter A, so processor 1 with port 3 gives "SP B3".
        snprintf(strings->port, sizeof strings->port, "SP %c%d", 'A' + r[QRT_SP_AT], r[QRT_PORT_AT]);
        LamHexText(r + QRT_ID_AT, 16, strings->wwn);
    }
    *status = 0;
    return 0;
}

static int QrtGetDeviceInfoStrings(void *state, const uint8_t *r, LamDeviceInfo *info,
                                   LamDeviceInfoStrings *strings, uint32_t *status)
{
    LAM_STATUS(status);
    int result = LamClearInfoOutputs(state, r, info, strings, status);
    if (result != 0)
        return result;
    result = LamQrtDeviceInfo(r, info, strings, status);
    if (result != 0)
        LamClearInfoOutputs(state, r, info, strings, status);
    return result;
}

static int QrtGetAttributes(void *state, const uint8_t *r, char *text, uint32_t *status)
{
    LAM_STATUS(status);
    if (!state || !r || !text || r[QRT_ATTRIBUTE_AT] > 16) {
        *status = MPAPI_ERR_INVALID_ARG;
        return -2;
    }
    // The text buffer must hold 16 bytes. A length of 16 is accepted, but the last character is
    // dropped to make room for the terminator; a length of 0 gives an empty text.
    uint32_t n = r[QRT_ATTRIBUTE_AT] < 15 ? r[QRT_ATTRIBUTE_AT] : 15;
    memcpy(text, r + QRT_ATTRIBUTE_AT + 1, n);
    text[n] = 0;
    *status = 0;
    return 0;
}

static int VortagenGetLamName(void *state, LamModuleInfo *info, uint32_t *status)
{
    return LamFillLamName(state, info, "OXA", "VORTAGEN", "Vortagen", status);
}
static int ZepGetLamName(void *state, LamModuleInfo *info, uint32_t *status)
{
    return LamFillLamName(state, info, "OXA", "ZEP", "zep", status);
}
static int QuendGetLamName(void *state, LamModuleInfo *info, uint32_t *status)
{
    return LamFillLamName(state, info, "OXA", "QUEND", "quend", status);
}

LAM_CLAIM_OP(VortagenIsMyDevice, LamIsVortagen)
LAM_CLAIM_OP(ZepIsMyDevice, LamIsZep)
LAM_CLAIM_OP(QuendIsMyDevice, LamIsQuend)

LamModuleOps LamVortagenOps = {LAM_STATIC_MODULE,
                               nullptr,
                               LamInitB,
                               LamFiniB,
                               VortagenGetLamName,
                               VortagenIsMyDevice,
                               QrtGetInquiryData,
                               LamReserved,
                               QrtGetExtensionData,
                               QrtGetDeviceInfoStrings,
                               LamLineJoined,
                               QrtGetAttributes,
                               nullptr};
LamModuleOps LamZepOps = {LAM_STATIC_MODULE,
                          nullptr,
                          LamInitB,
                          LamFiniB,
                          ZepGetLamName,
                          ZepIsMyDevice,
                          QrtGetInquiryData,
                          LamReserved,
                          QrtGetExtensionData,
                          QrtGetDeviceInfoStrings,
                          LamLineJoined,
                          QrtGetAttributes,
                          nullptr};
LamModuleOps LamQuendOps = {LAM_STATIC_MODULE,
                            nullptr,
                            LamInitB,
                            LamFiniB,
                            QuendGetLamName,
                            QuendIsMyDevice,
                            QrtGetInquiryData,
                            LamReserved,
                            QrtGetExtensionData,
                            QrtGetDeviceInfoStrings,
                            LamLineJoined,
                            QrtGetAttributes,
                            nullptr};
