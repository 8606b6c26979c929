// The HP families: the older HSV controllers (HP HSx, products "HSV100" and
// "HSV110") and the HP XP arrays with the later HSV models.
//
// HP HSx record: 150-159 the serial of VPD 0x80, 180-195 the volume's
// identifier (VPD 0x83 bytes 8-23); 130-137 and 145 are standard data.
// HP XP record, HSV models: the standard data whole, 186-201 the volume's
// NAA identifier, 202-215 VPD 0x80 bytes 4-17; "OPEN-" models: 128-185 the
// first 58 bytes of VPD 0x83, 186-195 the first 10 of VPD 0x80.
#include "lam_internal.h"

#include <stdio.h>
#include <stdlib.h>

// ---- HP HSx -----------------------------------------------------------------------------------

static int HphsxGetInquiryData(void *state, const char *device, uint8_t *r, uint32_t *status)
{
    LAM_STATUS(status);
    if (!state || !device || !r) {
        *status = MPAPI_ERR_INVALID_ARG;
        return -2;
    }
    int result;
    if (!LamIsHphsx(r)) {
        // The whole record is cleared before the new read, so nothing of an earlier device stays
        // behind the standard data. If the read then fails, the caller is left without the old
        // contents.
        memset(r, 0, LAM_INQUIRY_BYTES);
        if ((result = LamRereadStandard(device, r, status)) != 0)
            return result;
    }
    uint8_t page[LAM_PAGE_BYTES];
    if ((result = LamReadPage(device, 0x80, page, sizeof page, status)) != 0)
        return result;
    // The serial text follows the page's 4-byte header. It has to be copied now, because the same
    // buffer takes page 0x83 next.
    memcpy(r + 150, page + 4, 10);
    if ((result = LamReadPage(device, 0x83, page, sizeof page, status)) != 0)
        return result;
    // The identifier starts at 8: four bytes of page header and four of designator header come
    // before it.
    memcpy(r + 180, page + 8, 16);
    *status = 0;
    return 0;
}

static int HphsxGetExtensionData(void *state, const uint8_t *r, OxsDevIdUnion *identity, uint32_t *status)
{
    LAM_STATUS(status);
    int result;
    // Kind 9 goes with a 16-byte binary identifier, as it does for the HSV models of HP XP below.
    uint8_t *value = LamStartIdentity(state, r, identity, "Mpap", 9, status, &result);
    if (value)
        memcpy(value, r + 180, 16);
    return result;
}

static int HphsxGetDeviceInfoStrings(void *state, const uint8_t *r, LamDeviceInfo *info,
                                     LamDeviceInfoStrings *strings, uint32_t *status)
{
    LAM_STATUS(status);
    int result = LamClearInfoOutputs(state, r, info, strings, status);
    if (result != 0)
        return result;
    if (info) {
        memcpy(info->arrayId, r + 130, 8);
        // The array identifier is eight raw bytes and not text, so its length is kept beside it as
        // a 32-bit number in host byte order at offset 20. The memcpy avoids any demand on the
        // field's alignment.
        const uint32_t length = 8;
        memcpy(info->arrayId + 20, &length, sizeof length);
        memcpy(info->volumeId, r + 180, 16);
        info->port[0] = r[145] & 0x0F;
    }
    if (strings) {
        // LamHexText writes two digits a byte and a NUL, so this field needs 17 bytes and the two
        // below 33 each.
        LamHexText(r + 130, 8, strings->arraySerial);
        LamHexText(r + 180, 16, strings->volumeId);
        LamHexText(r + 180, 16, strings->wwn);
        // Bit 2 of byte 145 is the path's controller, bit 0 its port.
        snprintf(strings->port, sizeof strings->port, "%s %X", (r[145] & 0x04) ? "B" : "A", r[145] & 0x01);
    }
    *status = 0;
    return 0;
}

static int HphsxGetArraySpecificLine(void *state, const uint8_t *r, int detailed, char *text,
                                     uint32_t *status)
{
    LAM_STATUS(status);
    // The short form and any missing argument are handed on before the record or the text is
    // touched here.
    if (!detailed || !state || !r || !text)
        return LamLineShort(state, r, 0, text, status);
    // Each buffer is its precision plus a NUL, and the precisions keep the reads inside the
    // unterminated fields of 7, 10 and 10 characters.
    char product[8], a[11], b[11];
    snprintf(product, sizeof product, "%.7s", (const char *)r + 16);
    snprintf(a, sizeof a, "%.10s", (const char *)r + 36);
    snprintf(b, sizeof b, "%.10s", (const char *)r + 46);
    // The line can reach 79 characters, so the caller's text must have room for at least 80 bytes
    // with the NUL.
    sprintf(text, "Controller: %s      Controller A: %s     Controller B: %s\n", product, a, b);
    *status = 0;
    return 0;
}

static int HphsxGetLamName(void *state, LamModuleInfo *info, uint32_t *status)
{
    return LamFillLamName(state, info, "HP", " HSx", "hphsx", status);
}

LAM_CLAIM_OP(HphsxIsMyDevice, LamIsHphsx)

LamModuleOps LamHphsxOps = {LAM_STATIC_MODULE,
                            nullptr,
                            LamInitA,
                            LamFiniA,
                            HphsxGetLamName,
                            HphsxIsMyDevice,
                            HphsxGetInquiryData,
                            LamReserved,
                            HphsxGetExtensionData,
                            HphsxGetDeviceInfoStrings,
                            HphsxGetArraySpecificLine,
                            nullptr,
                            nullptr};

// ---- HP XP ------------------------------------------------------------------------------------

static int IsHsvModel(const uint8_t *r)
{
    // Only the beginning of the product field is compared, so whatever follows the model name does
    // not matter. The answer selects the record layout in each HP XP operation below.
    return LamProductBegins(r, "HSV210") || LamProductBegins(r, "HSV450") || LamProductBegins(r, "HSV360");
}

static int HpxpGetInquiryData(void *state, const char *device, uint8_t *r, uint32_t *status)
{
    LAM_STATUS(status);
    if (!state || !device || !r) {
        *status = MPAPI_ERR_INVALID_ARG;
        return -2;
    }
    int result;
    if (!LamIsHpxp(r)) {
        uint8_t standard[LAM_INQUIRY_BYTES];
        if ((result = OxavScsiStdInquiry(device, standard, status)) != 0)
            return result;
        // An HSV model needs its standard data past 128: the serial at 154-169 and the port
        // character at 185 are decoded from there later. For the others the copy stops at 128,
        // where the page 0x83 copy of an "OPEN-" model begins.
        memcpy(r, standard, IsHsvModel(standard) ? LAM_INQUIRY_BYTES : 128);
    }
    uint8_t vpd83[LAM_PAGE_BYTES], vpd80[LAM_PAGE_BYTES];
    uint32_t readStatus;
    int ok = LamReadPage(device, 0x83, vpd83, sizeof vpd83, &readStatus) == 0 &&
             LamReadPage(device, 0x80, vpd80, sizeof vpd80, &readStatus) == 0;
    const uint8_t *d = vpd83 + 4;
    // The designator must have the form whose fixed length is copied later: for "OPEN-" models
    // ASCII, type 0 and 20 bytes, for HSV models a binary NAA identifier (type 3) of 16 bytes.
    if (ok && LamOpenModel(r))
        ok = (d[0] & 0x0F) == 2 && (d[1] & 0x0F) == 0 && d[3] == 20;
    else if (ok && IsHsvModel(r))
        ok = (d[0] & 0x0F) == 1 && (d[1] & 0x0F) == 3 && d[3] == 16;
    if (!ok) {
        *status = MPAPI_ERR_INTERNAL;
        return 1;
    }
    if (IsHsvModel(r)) {
        // The page data start at 186, right behind the port character at 185, so the standard data
        // decoded later survive. The identifier ends at 201 and the serial page's bytes follow
        // without a gap.
        memcpy(r + 186, vpd83 + 8, 16);
        memcpy(r + 202, vpd80 + 4, 14);
    } else if (LamOpenModel(r)) {
        // Page byte n lands at 128 + n: the 20 characters at 136, the second designator's length
        // (page byte 31) at 159 and its two data bytes at 160 and 161.
        memcpy(r + 128, vpd83, 58);
        memcpy(r + 186, vpd80, 10);
    }
    *status = 0;
    return 0;
}

static int HpxpGetExtensionData(void *state, const uint8_t *r, OxsDevIdUnion *identity, uint32_t *status)
{
    LAM_STATUS(status);
    int result;
    // The kind starts as 0 because it depends on the model; the branches below set it together
    // with the value.
    uint8_t *value = LamStartIdentity(state, r, identity, "Mpaa", 0, status, &result);
    if (!value)
        return result;
    if (IsHsvModel(r)) {
        identity->kind = 9;
        memcpy(value, r + 186, 16);
    } else if (LamProductBegins(r, "OPEN-")) {
        identity->kind = 6;
        // The tag goes in front of the 20 characters and makes the value 24 bytes long. It is
        // copied in host byte order, so its bytes differ between little-endian and big-endian
        // hosts.
        const uint32_t tag = 0x6E300000u;
        memcpy(value, &tag, sizeof tag);
        memcpy(value + 4, r + 136, 20);
    }
    return 0;
}

static int HpxpGetDeviceInfoStrings(void *state, const uint8_t *r, LamDeviceInfo *info,
                                    LamDeviceInfoStrings *strings, uint32_t *status)
{
    LAM_STATUS(status);
    int result = LamClearInfoOutputs(state, r, info, strings, status);
    if (result != 0)
        return result;
    const int hsv = IsHsvModel(r), open = LamOpenModel(r);
    // For an "OPEN-" model, 160 and 161 are a port only when the second designator is two bytes
    // long.
    if ((!hsv && !open) || (open && r[159] != 2)) {
        *status = MPAPI_ERR_INTERNAL;
        return -2;
    }
    LamDeviceInfo local;
    // The texts below are made from info, so a caller who wants only strings gets a local one. It
    // must be zeroed here, since LamClearInfoOutputs has cleared only what the caller passed.
    if (!info) {
        memset(&local, 0, sizeof local);
        info = &local;
    }
    char serial[16];
    if (hsv) {
        memcpy(info->arrayId, r + 154, 16);
        memcpy(info->volumeId, r + 186, 16);
        uint8_t c = r[185];
        // A digit keeps its character code, which works because the low four bits of '0' are zero:
        // '5' is 53, 53 % 4 = 1 and 53 & 4 = 4, shown as "B 1". Letters count from 10: 'A' gives
        // 10, so port 2 and controller bit 0, shown as "A 2".
        uint32_t v = (c >= '0' && c <= '9') ? c : (uint32_t)(c - 55);
        info->port[0] = (uint8_t)(v % 4);
        info->port[2] = (uint8_t)(v & 4);
    } else {
        // Hexadecimal text turned into decimal. Five digits give at most 1048575, seven
        // characters, which is what the serial text below takes.
        snprintf(serial, sizeof serial, "%lu", open == 1 ? LamHexNumber(r + 40, 4) : LamHexNumber(r + 39, 5));
        memcpy(info->arrayId, serial, strlen(serial));
        memcpy(info->volumeId, r + 136, 20);
        // The two bytes are stored in reverse order here, but the port text prints 160 before 161:
        // '1' and 'A' read "1A".
        info->port[0] = r[161];
        info->port[1] = r[160];
    }
    if (strings) {
        if (hsv) {
            LamHexText(info->volumeId, 16, strings->volumeId);
            LamHexText(info->volumeId, 16, strings->wwn);
            snprintf(strings->port, sizeof strings->port, "%s %X", info->port[2] ? "B" : "A", info->port[0]);
            memcpy(strings->arraySerial, info->arrayId, 16);
        } else {
            // These copies bring no NUL; the texts end at the zeros LamClearInfoOutputs left
            // behind them.
            memcpy(strings->volumeId, info->volumeId, 20);
            memcpy(strings->wwn, info->volumeId, 20);
            snprintf(strings->port, sizeof strings->port, "%c%c", r[160], r[161]);
            memcpy(strings->arraySerial, info->arrayId, 7);
        }
    }
    *status = 0;
    return 0;
}

static int HpxpGetLamName(void *state, LamModuleInfo *info, uint32_t *status)
{
    return LamFillLamName(state, info, "HP", "OPEN-*", "hpxp", status);
}

LAM_CLAIM_OP(HpxpIsMyDevice, LamIsHpxp)

LamModuleOps LamHpxpOps = {LAM_STATIC_MODULE,
                           nullptr,
                           LamInitA,
                           LamFiniC,
                           HpxpGetLamName,
                           HpxpIsMyDevice,
                           HpxpGetInquiryData,
                           LamReserved,
                           HpxpGetExtensionData,
                           HpxpGetDeviceInfoStrings,
                           LamLineShort,
                           LamAttributesUnsupported,
                           nullptr};
