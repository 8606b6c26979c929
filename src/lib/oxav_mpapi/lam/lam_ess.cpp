// The IBM family (module "ess"): models 2105, 2107 and 2810XIV. Record:
// 2105 and 2107 keep the first bytes of VPD 0x83 from 128 (header at 128,
// the LUN designator from 132, its identifier from 136); 2810XIV keeps a zero
// word at 128, the LUN designator from 132 and the relative target port
// designator behind it.
#include "lam_internal.h"

#include "lam_ess_id.h"
#include "mpx_helpers.h"

#include <stdio.h>
#include <stdlib.h>

// Turns the array's inquiry data into one fixed record, then answers identity, serial number and
// port questions from that record alone. EssGetInquiryData does the device reads and has to fill
// the record first, because EssGetExtensionData and EssGetDeviceInfoStrings both expect the LUN
// identifier at byte 136. The model decides how much of the identifier counts and where the port
// is found. LamEssOps is the table through which callers reach these functions.
#define ESS_KEPT_AT 128u
#define ESS_LUN_AT 132u

// Returns 0 with the record filled, -2 for a null argument, and 1 when page 0x83 has no accepted
// LUN designator or the designators do not fit. The result of a failed read is passed on as it is.
static int EssGetInquiryData(void *state, const char *device, uint8_t *r, uint32_t *status)
{
    LAM_STATUS(status);
    if (!state || !device || !r) {
        *status = MPAPI_ERR_INVALID_ARG;
        return -2;
    }
    int result;
    // A record that already passes LamIsEss keeps its standard data; otherwise the first 128 bytes
    // are read again, since the model is taken from r further down.
    if (!LamIsEss(r)) {
        uint8_t standard[LAM_INQUIRY_BYTES];
        if ((result = OxavScsiStdInquiry(device, standard, status)) != 0)
            return result;
        memcpy(r, standard, 128);
    }
    uint8_t page[LAM_PAGE_BYTES];
    if ((result = LamReadPage(device, 0x83, page, sizeof page, status)) != 0)
        return result;
    const uint32_t limit = LamPageBytes(page, sizeof page);
    const uint8_t *lun = ZarvoFindVpdDescriptor(page, limit, 0);
    if (!lun || !EssKULam_isLunIdDescriptor(r, lun)) {
        *status = MPAPI_ERR_INTERNAL;
        return 1;
    }
    if (EssKULam_model(r) != ESS_MODEL_2810) {
        memcpy(r + ESS_KEPT_AT, page, LAM_INQUIRY_BYTES - ESS_KEPT_AT);
        *status = 0;
        return 0;
    }
    const uint32_t lunSize = 4u + lun[3];
    const uint32_t room = LAM_INQUIRY_BYTES - ESS_KEPT_AT;
    // Leaves room for at least a 4-byte designator header behind the LUN designator: an identifier
    // of 111 bytes passes (4 + 111 + 4 = 119), one of 112 is refused.
    if (lunSize + 4 >= 120) {
        *status = MPAPI_ERR_INTERNAL;
        return 1;
    }
    // Clearing first gives the zero word at 128 and leaves no old bytes behind the designators for
    // a later list search to find.
    memset(r + ESS_KEPT_AT, 0, room);
    memcpy(r + ESS_LUN_AT, lun, lunSize);
    const uint8_t *port;
    int index = OxavVpd83FindDesignator(page, limit, 1, 4, &port);
    // A page without a port designator is accepted here, but EssGetDeviceInfoStrings refuses the
    // resulting record. With an 8-byte LUN identifier lunSize is 12, so the port goes to offset 16
    // of the area, record byte 144.
    if (port &&
        ZarvoCopyVpdDescriptor(page, limit, (uint32_t)index, r + ESS_KEPT_AT, room, 4 + lunSize) == 0) {
        *status = MPAPI_ERR_INTERNAL;
        return 1;
    }
    *status = 0;
    return 0;
}

static int EssGetExtensionData(void *state, const uint8_t *r, OxsDevIdUnion *identity, uint32_t *status)
{
    LAM_STATUS(status);
    int result;
    uint8_t *value = LamStartIdentity(state, r, identity, "Mpaa", 9, status, &result);
    if (!value)
        return result;
    if (!EssKULam_isLunIdDescriptor(r, r + ESS_LUN_AT)) {
        // LamStartIdentity has already been given the identity to fill, so it is wiped to keep a
        // failed call from handing out half of one.
        memset(identity, 0, sizeof *identity);
        *status = MPAPI_ERR_INVALID_ARG;
        return -2;
    }
    // Only the 2105 changes the kind, to go with its 32-byte identifier; the others keep the kind
    // set up above and copy 16 or 8 bytes.
    switch (EssKULam_model(r)) {
    case ESS_MODEL_2105:
        identity->kind = 7;
        memcpy(value, r + 136, 32);
        break;
    case ESS_MODEL_2107:
        memcpy(value, r + 136, 16);
        break;
    default:
        memcpy(value, r + 136, 8);
        break;
    }
    return 0;
}

static int EssGetDeviceInfoStrings(void *state, const uint8_t *r, LamDeviceInfo *info,
                                   LamDeviceInfoStrings *strings, uint32_t *status)
{
    LAM_STATUS(status);
    int result = LamClearInfoOutputs(state, r, info, strings, status);
    if (result != 0)
        return result;
    const EssModel model = EssKULam_model(r);
    const uint8_t *lun = r + ESS_LUN_AT;
    const uint8_t *port = nullptr;
    if (model == ESS_MODEL_2810) {
        const uint32_t behind = 4u + lun[3];
        // The port designator has no fixed place: it follows the LUN designator, whose length
        // varies, so it is searched for from there.
        port = LamFindInList(lun + behind, LAM_INQUIRY_BYTES - ESS_LUN_AT - behind, 1, 1, 4);
    }
    if (model == ESS_MODEL_NONE || !EssKULam_isLunIdDescriptor(r, lun) ||
        (model == ESS_MODEL_2810 && (!port || port[3] < 4))) {
        *status = MPAPI_ERR_INTERNAL;
        return -2;
    }
    char serial[16];
    uint8_t portBytes[3] = {0, 0, 0};
    char portText[16];
    if (model == ESS_MODEL_2105) {
        // The precision bounds the read, because inquiry text fields carry no NUL.
        snprintf(serial, sizeof serial, "%.5s", (const char *)r + 39);
        portBytes[0] = r[97];
        snprintf(portText, sizeof portText, "%02X", r[97]);
    } else if (model == ESS_MODEL_2107) {
        snprintf(serial, sizeof serial, "%.7s", (const char *)r + 36);
        // The binary port runs from the low digit up, the text from the high one down: bytes 96
        // and 97 of 02 and 31 hex give {1, 3, 2} and "0231".
        portBytes[0] = r[97] & 0x0F;
        portBytes[1] = r[97] >> 4;
        portBytes[2] = r[96];
        snprintf(portText, sizeof portText, "%02X%X%X", r[96], r[97] >> 4, r[97] & 0x0F);
    } else {
        char digits[5];
        memcpy(digits, r + 36, 4);
        digits[4] = 0;
        // The four characters are hexadecimal text and the serial is shown in decimal: "1A2B"
        // becomes "6699".
        snprintf(serial, sizeof serial, "%lu", strtoul(digits, nullptr, 16));
        portBytes[0] = port[7];
        portBytes[1] = port[6];
        // The text shows the low byte plus one while portBytes keeps it unchanged: bytes 01 02
        // give "0103" and {2, 1, 0}.
        snprintf(portText, sizeof portText, "%02X%02X", port[6], port[7] + 1);
    }
    const uint32_t idBytes = model == ESS_MODEL_2105 ? 32 : model == ESS_MODEL_2107 ? 16 : 8;
    if (info) {
        memcpy(info->arrayId, serial, strlen(serial));
        memcpy(info->volumeId, r + 136, idBytes);
        memcpy(info->port, portBytes, sizeof portBytes);
    }
    if (strings) {
        if (model == ESS_MODEL_2105) {
            // The 2105 identifier is copied as text; the binary ones become two hex digits per
            // byte, 32 or 16 in all.
            memcpy(strings->volumeId, r + 136, 32);
            memcpy(strings->wwn, r + 136, 32);
        } else {
            LamHexText(r + 136, idBytes, strings->volumeId);
            LamHexText(r + 136, idBytes, strings->wwn);
        }
        snprintf(strings->port, sizeof strings->port, "%s", portText);
        snprintf(strings->arraySerial, sizeof strings->arraySerial, "%s", serial);
    }
    *status = 0;
    return 0;
}

static int EssGetLamName(void *state, LamModuleInfo *info, uint32_t *status)
{
    return LamFillLamName(state, info, "IBM", "2105", "ess", status);
}

LAM_CLAIM_OP(EssIsMyDevice, LamIsEss)

LamModuleOps LamEssOps = {LAM_STATIC_MODULE,
                          nullptr,
                          LamInitA,
                          LamFiniC,
                          EssGetLamName,
                          EssIsMyDevice,
                          EssGetInquiryData,
                          LamReserved,
                          EssGetExtensionData,
                          EssGetDeviceInfoStrings,
                          LamLineShort,
                          LamAttributesUnsupported,
                          nullptr};
