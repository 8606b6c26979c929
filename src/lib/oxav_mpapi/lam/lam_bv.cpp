// The Brastovine family. Record (128-169 cleared first): 128-143 the logical
// unit's NAA identifier, 144-159 the target device's 8-byte NAA identifier as
// 16 hexadecimal characters, 161-166 the controller text of VPD 0x82,
// 168-169 the relative target port number (low byte first).
#include "lam_internal.h"

#include <stdio.h>
#include <stdlib.h>

#define BV_CONTROLLER_AT 161u
#define BV_CONTROLLER_BYTES 6u

// The controller text of a VPD 0x82 page of `received` bytes: the text
// after "CID:" up to "|" or the end, when 1 to 6 characters long.
static void ControllerText(const uint8_t *page, uint32_t received, uint8_t *out)
{
    if (received <= 4)
        return;
    // The text ends at its NUL or at the bytes received.
    const char *text = (const char *)page + 4;
    size_t length = strnlen(text, received - 4);
    const char *cid = nullptr;
    for (size_t i = 0; i + 4 <= length && !cid; i++)
        if (memcmp(text + i, "CID:", 4) == 0)
            cid = text + i + 4;
    if (!cid)
        return;
    size_t n = 0;
    while (cid + n < text + length && cid[n] != '|')
        n++;
    if (n >= 1 && n <= BV_CONTROLLER_BYTES)
        memcpy(out, cid, n);
}

static int BvGetInquiryData(void *state, const char *device, uint8_t *r, uint32_t *status)
{
    LAM_STATUS(status);
    if (!state || !device || !r) {
        *status = MPAPI_ERR_INVALID_ARG;
        return -2;
    }
    int result;
    if (!LamIsBv(r) && (result = LamRereadStandard(device, r, status)) != 0)
        return result;
    memset(r + 128, 0, 42);
    uint8_t page[LAM_PAGE_BYTES];
    if ((result = LamReadPage(device, 0x83, page, sizeof page, status)) != 0)
        return result;
    const uint32_t limit = LamPageBytes(page, sizeof page);
    const uint8_t *lu, *target, *port;
    OxavVpd83FindDesignator(page, limit, 0, 3, &lu);
    OxavVpd83FindDesignator(page, limit, 2, 3, &target);
    OxavVpd83FindDesignator(page, limit, 1, 4, &port);
    if (!lu || lu[3] != 16 || !target || target[3] != 8 || !port || port[3] != 4) {
        *status = MPAPI_ERR_INTERNAL;
        return 1;
    }
    memcpy(r + 128, lu + 4, 16);
    OxavBinToHexText(target + 4, 8, (char *)r + 144);
    r[168] = port[7];
    r[169] = port[6];
    // The operating definition: read again with its whole length when the
    // first read was short. A failure leaves the controller text empty.
    uint32_t size = LAM_PAGE_BYTES;
    uint8_t *text = (uint8_t *)calloc(1, size);
    uint32_t readStatus;
    int ok = text && LamReadPage(device, 0x82, text, (uint16_t)size, &readStatus) == 0;
    if (ok && LamBe16(text + 2) + 4u > size) {
        size = LamBe16(text + 2) + 4u;
        if (size > 0xFFFF)
            size = 0xFFFF;
        uint8_t *larger = (uint8_t *)realloc(text, size);
        ok = larger && LamReadPage(device, 0x82, larger, (uint16_t)size, &readStatus) == 0;
        text = larger ? larger : text;
    }
    if (ok)
        ControllerText(text, LamPageBytes(text, size), r + BV_CONTROLLER_AT);
    free(text);
    *status = 0;
    return 0;
}

static int BvGetExtensionData(void *state, const uint8_t *r, OxsDevIdUnion *identity, uint32_t *status)
{
    LAM_STATUS(status);
    int result;
    uint8_t *value = LamStartIdentity(state, r, identity, "Mpaa", 9, status, &result);
    if (value)
        memcpy(value, r + 128, 16);
    return result;
}

static int BvGetDeviceInfoStrings(void *state, const uint8_t *r, LamDeviceInfo *info,
                                  LamDeviceInfoStrings *strings, uint32_t *status)
{
    LAM_STATUS(status);
    int result = LamClearInfoOutputs(state, r, info, strings, status);
    if (result != 0)
        return result;
    if (info) {
        memcpy(info->arrayId, r + 144, 17);
        memcpy(info->volumeId, r + 128, 16);
        info->port[0] = r[168];
        info->port[1] = r[169];
    }
    if (strings) {
        char controller[BV_CONTROLLER_BYTES + 1];
        memcpy(controller, r + BV_CONTROLLER_AT, BV_CONTROLLER_BYTES);
        controller[BV_CONTROLLER_BYTES] = 0;
        const char *shown = strlen(controller) == 6 ? controller + 1 : controller;
        snprintf(strings->port, sizeof strings->port, "%s-%02x", shown, r[168]);
        LamHexText(r + 128, 16, strings->volumeId);
        LamHexText(r + 128, 16, strings->wwn);
        memcpy(strings->arraySerial, r + 144, 17);
    }
    *status = 0;
    return 0;
}

static int BvGetLamName(void *state, LamModuleInfo *info, uint32_t *status)
{
    return LamFillLamName(state, info, "BRASTOVN", "Brastovine Vol", "bv", status);
}

LAM_CLAIM_OP(BvIsMyDevice, LamIsBv)

LamModuleOps LamBvOps = {LAM_STATIC_MODULE,
                         nullptr,
                         LamInitA,
                         LamFiniC,
                         BvGetLamName,
                         BvIsMyDevice,
                         BvGetInquiryData,
                         LamReserved,
                         BvGetExtensionData,
                         BvGetDeviceInfoStrings,
                         LamLineShort,
                         LamAttributesUnsupported,
                         nullptr};
