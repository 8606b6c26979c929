// The Malvine and DORVA families: one product identification told apart by
// the revision; both keep VPD page 0xC0 (read with 66 bytes) at 128-193:
// 129 the page code, 131 its length, 135 the port, 136 the port's cluster
// (DORVA), 138-153 the logical-unit identity, 178-193 the array serial.
#include "lam_internal.h"

#include "lam_wyrl_id.h"

#include <stdio.h>

// Fetches VPD page 0xC0 from a device, keeps it in the inquiry record and decodes it for two
// related families. MalvineGetInquiryData is the step that talks to the device; the identity and
// info operations work from the record afterwards, so they depend on that read having succeeded.
// Both operation tables share the reading and identity functions, and the info strings go through
// one worker that takes a flag for the family.
#define WYRL_C0_BYTES 66u
#define WYRL_SERIAL_AT 178u
#define WYRL_PORT_AT 135u
#define WYRL_CLUSTER_AT 136u

static int MalvineGetInquiryData(void *state, const char *device, uint8_t *r, uint32_t *status)
{
    LAM_STATUS(status);
    if (!state || !device || !r) {
        *status = MPAPI_ERR_INVALID_ARG;
        return -2;
    }
    int result;
    // The standard data is read again only when neither family recognises the record, because the
    // assignment sits behind both tests.
    if (!LamIsMalvine(r) && !LamIsDorva(r) && (result = LamRereadStandard(device, r, status)) != 0)
        return result;
    uint8_t page[WYRL_C0_BYTES];
    uint32_t readStatus;
    // The length byte must be at least 62: with the 4-byte header that makes the 66 bytes copied
    // below. The read has its own status word, so its code does not reach the caller, who gets one
    // general error instead.
    if (LamReadPage(device, 0xC0, page, sizeof page, &readStatus) == 0 && page[3] > 61) {
        memcpy(r + WYRL_VPDC0_AT, page, sizeof page);
        *status = 0;
        return 0;
    }
    // Wiping from the page to the end of the record removes an earlier page. The page code then
    // reads 0, which WyrlDeviceInfoStrings refuses.
    memset(r + WYRL_VPDC0_AT, 0, LAM_INQUIRY_BYTES - WYRL_VPDC0_AT);
    *status = MPAPI_ERR_INTERNAL;
    return 1;
}

static int MalvineGetExtensionData(void *state, const uint8_t *r, OxsDevIdUnion *identity, uint32_t *status)
{
    LAM_STATUS(status);
    int result;
    uint8_t *value = LamStartIdentity(state, r, identity, "Mpaa", 7, status, &result);
    if (!value)
        return result;
    char text[WYRL_DEVICE_ID_TEXT_BYTES];
    if (WyrlKULam_getDeviceIdFromVpdC0(r, text) != 0) {
        // No page 0xC0 kept: no identity rather than one of zeros.
        memset(identity, 0, sizeof *identity);
        *status = MPAPI_ERR_INTERNAL;
        return -2;
    }
    // Exactly 32 characters go into the identity, with no terminator added here.
    memcpy(value, text, 32);
    return 0;
}

// The old DORVA revisions ('5' and a digit below '2') show the port alone.
static int DorvaShowsCluster(const uint8_t *r)
{
    // Revision "51" gives 0, while "52" and "60" give 1. The bytes are compared as characters.
    return !(r[32] == '5' && r[33] < '2');
}

// Checks everything before writing, then fills whichever of the two outputs was given. The dorva
// flag only permits the cluster; the revision still decides whether it is shown.
static int WyrlDeviceInfoStrings(void *state, const uint8_t *r, LamDeviceInfo *info,
                                 LamDeviceInfoStrings *strings, uint32_t *status, int dorva)
{
    LAM_STATUS(status);
    int result = LamClearInfoOutputs(state, r, info, strings, status);
    if (result != 0)
        return result;
    // A record whose page was wiped after a failed read stops here, before its zeros could be
    // decoded.
    if (r[WYRL_VPDC0_AT + 1] != 0xC0) {
        *status = MPAPI_ERR_INVALID_ARG;
        return -2;
    }
    char id[WYRL_DEVICE_ID_TEXT_BYTES];
    if (WyrlKULam_getDeviceIdFromVpdC0(r, id) != 0) {
        *status = MPAPI_ERR_INTERNAL;
        return -2;
    }
    const int cluster = dorva && DorvaShowsCluster(r);
    if (info) {
        memcpy(info->arrayId, r + WYRL_SERIAL_AT, 16);
        memcpy(info->volumeId, id, 32);
        // This output takes raw bytes, the port at index 0 and the cluster at index 4; the text
        // form is built further down.
        info->port[0] = r[WYRL_PORT_AT];
        if (cluster)
            info->port[4] = r[WYRL_CLUSTER_AT];
    }
    if (strings) {
        memcpy(strings->arraySerial, r + WYRL_SERIAL_AT, 16);
        memcpy(strings->volumeId, id, 32);
        memcpy(strings->wwn, id, 32);
        // Cluster 1 with port byte 0x0A gives "CL1-0A"; without the cluster the same port gives
        // "0A".
        if (cluster)
            snprintf(strings->port, sizeof strings->port, "CL%d-%02X", r[WYRL_CLUSTER_AT], r[WYRL_PORT_AT]);
        else
            snprintf(strings->port, sizeof strings->port, "%02X", r[WYRL_PORT_AT]);
    }
    *status = 0;
    return 0;
}

static int MalvineGetDeviceInfoStrings(void *state, const uint8_t *r, LamDeviceInfo *info,
                                       LamDeviceInfoStrings *strings, uint32_t *status)
{
    return WyrlDeviceInfoStrings(state, r, info, strings, status, 0);
}

static int DorvaGetDeviceInfoStrings(void *state, const uint8_t *r, LamDeviceInfo *info,
                                     LamDeviceInfoStrings *strings, uint32_t *status)
{
    return WyrlDeviceInfoStrings(state, r, info, strings, status, 1);
}

static int MalvineGetLamName(void *state, LamModuleInfo *info, uint32_t *status)
{
    return LamFillLamName(state, info, "OXA", "Malvine", "malvine", status);
}

static int DorvaGetLamName(void *state, LamModuleInfo *info, uint32_t *status)
{
    return LamFillLamName(state, info, "OXA", "Malvine", "dorva", status);
}

LAM_CLAIM_OP(MalvineIsMyDevice, LamIsMalvine)
LAM_CLAIM_OP(DorvaIsMyDevice, LamIsDorva)

LamModuleOps LamMalvineOps = {LAM_STATIC_MODULE,
                              nullptr,
                              LamInitA,
                              LamFiniA,
                              MalvineGetLamName,
                              MalvineIsMyDevice,
                              MalvineGetInquiryData,
                              LamReserved,
                              MalvineGetExtensionData,
                              MalvineGetDeviceInfoStrings,
                              LamLineShort,
                              LamAttributesUnsupported,
                              nullptr};
// Differs from the table above in three slots: name, claim test and info strings.
LamModuleOps LamDorvaOps = {LAM_STATIC_MODULE,
                            nullptr,
                            LamInitA,
                            LamFiniA,
                            DorvaGetLamName,
                            DorvaIsMyDevice,
                            MalvineGetInquiryData,
                            LamReserved,
                            MalvineGetExtensionData,
                            DorvaGetDeviceInfoStrings,
                            LamLineShort,
                            LamAttributesUnsupported,
                            nullptr};
