// The Hitachi family: "OPEN-" models and the DF600F. Record: 132-163 the
// first 32 bytes of VPD 0x83 (the first designator's 20 characters at
// 140-159, the second designator's length at 163), 164-165 page bytes 32-33,
// 166 onwards VPD 0x80; a DF600F keeps "DF00" of its standard data at 128.
#include "lam_internal.h"

#include <stdio.h>
#include <stdlib.h>

// Fills an INQUIRY record for two product forms and decodes it again. HitachiGetInquiryData is the
// one operation here that talks to the device; the identity and device-information operations work
// from the record alone, so it has to be filled first. The product text then decides the decoding:
// a DF600F keeps its serial and port in the standard data, while an "OPEN-" model takes its port
// from the copied page 0x83.
static int IsDf600(const uint8_t *r)
{
    return LamProductBegins(r, "DF600F");
}

static int HitachiGetInquiryData(void *state, const char *device, uint8_t *r, uint32_t *status)
{
    LAM_STATUS(status);
    if (!state || !device || !r) {
        *status = MPAPI_ERR_INVALID_ARG;
        return -2;
    }
    int result;
    // A record that already passes the claim test keeps its standard data. Otherwise they are read
    // into a local buffer first, so a failed INQUIRY leaves the caller's record as it was.
    if (!LamIsHitachi(r)) {
        uint8_t standard[LAM_INQUIRY_BYTES];
        if ((result = OxavScsiStdInquiry(device, standard, status)) != 0)
            return result;
        // Byte 132 is where the copy of page 0x83 begins, so at most 132 bytes are taken, and
        // bytes 128-131 only when they hold "DF00".
        memcpy(r, standard, IsDf600(standard) && memcmp(standard + 128, "DF00", 4) == 0 ? 132 : 128);
    }
    uint8_t vpd83[LAM_PAGE_BYTES], vpd80[LAM_PAGE_BYTES];
    uint32_t readStatus;
    // Page 0x80 is not asked for once 0x83 has failed. The detailed status stays in readStatus;
    // the caller sees MPAPI_ERR_INTERNAL for a failed read and for an unexpected designator alike.
    int ok = LamReadPage(device, 0x83, vpd83, sizeof vpd83, &readStatus) == 0 &&
             LamReadPage(device, 0x80, vpd80, sizeof vpd80, &readStatus) == 0;
    const uint8_t *d = vpd83 + 4;
    // The first designator must be ASCII, type 1 and exactly 20 bytes long, because the later
    // operations copy a fixed 20 bytes from 140 without looking at its header again.
    if (!ok || (d[0] & 0x0F) != 2 || (d[1] & 0x0F) != 1 || d[3] != 20) {
        *status = MPAPI_ERR_INTERNAL;
        return 1;
    }
    // Page byte n lands at 132 + n. The first designator's text starts at page byte 8, hence 140;
    // the second designator starts at 4 + 4 + 20 = 28, so its length byte 31 lands at 163 and its
    // data at 164.
    memcpy(r + 132, vpd83, 34);
    memcpy(r + 166, vpd80, LAM_INQUIRY_BYTES - 166);
    *status = 0;
    return 0;
}

static int HitachiGetExtensionData(void *state, const uint8_t *r, OxsDevIdUnion *identity, uint32_t *status)
{
    LAM_STATUS(status);
    int result;
    uint8_t *value = LamStartIdentity(state, r, identity, "Mpaa", 7, status, &result);
    if (value)
        memcpy(value, r + 140, 20);
    return result;
}

static int HitachiGetDeviceInfoStrings(void *state, const uint8_t *r, LamDeviceInfo *info,
                                       LamDeviceInfoStrings *strings, uint32_t *status)
{
    LAM_STATUS(status);
    int result = LamClearInfoOutputs(state, r, info, strings, status);
    if (result != 0)
        return result;
    const int df600 = IsDf600(r), open = LamOpenModel(r);
    // An "OPEN-" model needs a second designator of two bytes, since 164 and 165 are read as the
    // port below. A DF600F is not held to this: its port comes from bytes 49 and 50.
    if ((!df600 && !open) || (open && r[163] != 2)) {
        *status = MPAPI_ERR_INTERNAL;
        return -2;
    }
    char serial[16];
    uint8_t port[3] = {0, 0, 0};
    char portText[8];
    if (df600) {
        // The precision ends the read after six characters; the field in the record has no NUL of
        // its own.
        snprintf(serial, sizeof serial, "%.6s", (const char *)r + 38);
        port[0] = r[50];
        port[2] = r[49];
        // Bit 1 of byte 49 gives the first character and byte 50 is printed as it stands: 0x02 and
        // 'A' give "1A".
        snprintf(portText, sizeof portText, "%c%c", (port[2] & 0x02) ? '1' : '0', port[0]);
    } else {
        // The serial is hexadecimal text shown in decimal: "1A2B3" at 39 becomes 107187. Model
        // form 1 has four digits from 40, form 2 five from 39, with a non-blank byte 38 put in
        // front.
        if (open == 1)
            snprintf(serial, sizeof serial, "%lu", LamHexNumber(r + 40, 4));
        else if (r[38] != ' ')
            snprintf(serial, sizeof serial, "%c%lu", r[38], LamHexNumber(r + 39, 5));
        else
            snprintf(serial, sizeof serial, "%lu", LamHexNumber(r + 39, 5));
        port[1] = r[164];
        port[0] = r[165];
        if (port[1] > (open == 2 ? 63 : 21) || port[0] > 3)
            snprintf(portText, sizeof portText, "%s", "N/A");
        else
            snprintf(portText, sizeof portText, "%c%c", "123456789ABCDEFG"[(port[1] >> 2) & 0x0F],
                     "ABCDEFGHJKLMNPQR"[(port[1] & 3) * 4 + (port[0] & 3)]);
    }
    if (info) {
        // Copied without its NUL: LamClearInfoOutputs has already zeroed the field behind it.
        memcpy(info->arrayId, serial, strlen(serial));
        memcpy(info->volumeId, r + 140, 20);
        memcpy(info->port, port, sizeof port);
    }
    if (strings) {
        memcpy(strings->volumeId, r + 140, 20);
        memcpy(strings->wwn, r + 140, 20);
        snprintf(strings->port, sizeof strings->port, "%s", portText);
        snprintf(strings->arraySerial, sizeof strings->arraySerial, "%.*s", df600 ? 6 : 7, serial);
    }
    *status = 0;
    return 0;
}

static int HitachiGetLamName(void *state, LamModuleInfo *info, uint32_t *status)
{
    return LamFillLamName(state, info, "HITACHI", "OPEN-*", "hitachi", status);
}

LAM_CLAIM_OP(HitachiIsMyDevice, LamIsHitachi)

LamModuleOps LamHitachiOps = {LAM_STATIC_MODULE,
                              nullptr,
                              LamInitA,
                              LamFiniC,
                              HitachiGetLamName,
                              HitachiIsMyDevice,
                              HitachiGetInquiryData,
                              LamReserved,
                              HitachiGetExtensionData,
                              HitachiGetDeviceInfoStrings,
                              LamLineShort,
                              LamAttributesUnsupported,
                              nullptr};
