// The Fenquil family: the volume's NAA designator and the relative target
// port designator of VPD 0x83 kept from 132 (behind the page header at
// 128, together within 108 bytes), and the first 20 bytes of VPD 0x80 at
// 235-254 (the array serial at 239-254). Only this family names its
// volumes (GetLunNiceName).
#include "lam_internal.h"

#include "mpx_helpers.h"

#include <stdio.h>
#include <stdlib.h>

// Builds a record from two VPD pages and derives the volume identity, array serial and port name
// from it. FenquilGetInquiryData has to fill the record before FenquilGetExtensionData and
// FenquilGetDeviceInfoStrings can use it, as those two never read the device.
// FenquilGetLunNiceName stands apart: it takes no record and reads page 0x83 itself on each call.
#define FENQUIL_83_BYTES 512u
#define FENQUIL_KEPT_AT 128u
#define FENQUIL_KEPT_BYTES 108u
#define FENQUIL_NAA_AT 132u
#define FENQUIL_80_AT 235u
#define FENQUIL_SERIAL_AT 239u
// A name has to be longer than this; exactly 64 bytes is not enough.
#define FENQUIL_NAME_MIN 64u

static int FenquilGetInquiryData(void *state, const char *device, uint8_t *r, uint32_t *status)
{
    LAM_STATUS(status);
    if (!state || !device || !r) {
        *status = MPAPI_ERR_INVALID_ARG;
        return -2;
    }
    int result;
    if (!LamIsFenquil(r) && (result = LamRereadStandard(device, r, status)) != 0)
        return result;
    uint8_t *page = (uint8_t *)calloc(1, FENQUIL_83_BYTES);
    uint8_t serial[LAM_PAGE_BYTES];
    if (!page) {
        *status = MPAPI_ERR_NO_MEMORY;
        return -2;
    }
    // Both pages are read before anything from 128 on is written, so a failed read leaves that
    // part of the record as it was.
    if ((result = LamReadPage(device, 0x83, page, FENQUIL_83_BYTES, status)) != 0 ||
        (result = LamReadPage(device, 0x80, serial, sizeof serial, status)) != 0) {
        free(page);
        return result;
    }
    const uint32_t limit = LamPageBytes(page, FENQUIL_83_BYTES);
    memcpy(r + FENQUIL_KEPT_AT, page, 4);
    const uint8_t *naa = LamFindDesignator(page, limit, 0, 1, 3);
    const uint8_t *port = nullptr;
    int portIndex = OxavVpd83FindDesignator(page, limit, 1, 4, &port);
    uint32_t naaSize = naa ? 4u + naa[3] : 0;
    // Both designators are required. The limit on naa[3] leaves room for a port header: 4 + 4 + 99
    // = 107 of the 108 bytes. An 8-byte NAA identifier makes naaSize 12, which puts the port at
    // record byte 144. A zero from the copy means the port did not fit.
    int fits = naa && naa[3] < 100 && port &&
               ZarvoCopyVpdDescriptor(page, limit, (uint32_t)portIndex, r + FENQUIL_KEPT_AT,
                                      FENQUIL_KEPT_BYTES, 4 + naaSize) != 0;
    // The copy has to come before free, since naa points into page.
    if (fits)
        memcpy(r + FENQUIL_NAA_AT, naa, naaSize);
    free(page);
    if (!fits) {
        *status = MPAPI_ERR_INTERNAL;
        // The page header, and perhaps the port designator, are already in the record at this
        // point, so after a nonzero result its contents are not to be used.
        return 1;
    }
    memcpy(r + FENQUIL_80_AT, serial, 20);
    *status = 0;
    return 0;
}

static int FenquilGetExtensionData(void *state, const uint8_t *r, OxsDevIdUnion *identity, uint32_t *status)
{
    LAM_STATUS(status);
    int result;
    // LamStartIdentity sets result whether or not it returns a place for the value, so the same
    // return serves both outcomes.
    uint8_t *value = LamStartIdentity(state, r, identity, "Mpaa", 9, status, &result);
    if (value)
        memcpy(value, r + FENQUIL_NAA_AT + 4, 8);
    return result;
}

static int FenquilGetDeviceInfoStrings(void *state, const uint8_t *r, LamDeviceInfo *info,
                                       LamDeviceInfoStrings *strings, uint32_t *status)
{
    LAM_STATUS(status);
    int result = LamClearInfoOutputs(state, r, info, strings, status);
    if (result != 0)
        return result;
    // The search starts at the NAA designator and steps over it to the port, whose position
    // depends on the NAA length. The port number is the last two bytes of a 4-byte identifier,
    // hence the length check before it is read.
    const uint8_t *d = LamFindInList(r + FENQUIL_NAA_AT, FENQUIL_KEPT_BYTES - 4, 1, 1, 4);
    // A relative port number of 0 names no port.
    if (!d || d[3] < 4 || LamBe16(d + 6) == 0) {
        *status = MPAPI_ERR_INTERNAL;
        return -2;
    }
    // Ports count from 1, with ten to a controller and two controllers to a brick. Port 26 gives
    // rel 25 and e 5, so info->port becomes {6, 0, 1} and the text "X2-C1-i2".
    const int rel = (int)LamBe16(d + 6) - 1, e = rel % 10;
    if (info) {
        memcpy(info->arrayId, r + FENQUIL_SERIAL_AT, 16);
        memcpy(info->volumeId, r + FENQUIL_NAA_AT + 4, 8);
        info->port[0] = (uint8_t)(e + 1);
        info->port[1] = (uint8_t)((rel / 10) % 2);
        info->port[2] = (uint8_t)(rel / 20);
    }
    if (strings) {
        // Within a controller, e 0 and 1 are named f1 and f2, and 4 to 7 are named i1 to i4. The
        // others show the plain port number: port 3 gives "03".
        const int brick = rel / 20 + 1, controller = (rel / 10) % 2 + 1;
        if (e == 0 || e == 1)
            snprintf(strings->port, sizeof strings->port, "X%d-C%d-%s%d", brick, controller, "f", e + 1);
        else if (e >= 4 && e <= 7)
            snprintf(strings->port, sizeof strings->port, "X%d-C%d-%s%d", brick, controller, "i", e - 3);
        else
            snprintf(strings->port, sizeof strings->port, "%02d", rel + 1);
        LamHexText(r + FENQUIL_NAA_AT + 4, 8, strings->volumeId);
        LamHexText(r + FENQUIL_NAA_AT + 4, 8, strings->wwn);
        memcpy(strings->arraySerial, r + FENQUIL_SERIAL_AT, 16);
    }
    *status = 0;
    return 0;
}

// Never returns 0: the answer is -2 even when a name was found, so the text itself is the result.
// The buffer has to hold LAM_NICE_NAME_BYTES, all of which are cleared first.
static int FenquilGetLunNiceName(void *state, const char *device, char *text, uint32_t *status)
{
    LAM_STATUS(status);
    if (text)
        memset(text, 0, LAM_NICE_NAME_BYTES);
    if (!device) {
        *status = MPAPI_ERR_NOT_SUPPORTED;
        return -2;
    }
    uint8_t *page = (uint8_t *)calloc(1, FENQUIL_83_BYTES);
    // Kept apart from *status, so a failed page read is not reported; it only leaves the text
    // empty.
    uint32_t readStatus;
    if (state && text && page && LamReadPage(device, 0x83, page, FENQUIL_83_BYTES, &readStatus) == 0) {
        const uint32_t limit = LamPageBytes(page, FENQUIL_83_BYTES);
        const uint8_t *first = LamFindDesignator(page, limit, 0, 2, 0);
        const uint8_t *second = nullptr;
        if (first) {
            // Continues right behind the first match, 4 header bytes plus its identifier, so that
            // the same designator is not found twice.
            uint32_t next = (uint32_t)(first - page) + 4u + first[3];
            second = LamFindInList(page + next, limit - next, 0, 2, 0);
        }
        // One text designator alone gives no name: two must be present and at least one longer
        // than 64 bytes. With lengths 20 and 70 the second is copied; with equal lengths the first
        // wins.
        if (first && second && (first[3] > FENQUIL_NAME_MIN || second[3] > FENQUIL_NAME_MIN)) {
            const uint8_t *longer = second[3] > first[3] ? second : first;
            memcpy(text, longer + 4, longer[3]);
        }
    }
    // Also reached when calloc failed, where free does nothing with the null pointer.
    free(page);
    // The caller uses the text when it is not empty, whatever the answer.
    *status = MPAPI_ERR_INVALID_ARG;
    return -2;
}

static int FenquilGetLamName(void *state, LamModuleInfo *info, uint32_t *status)
{
    return LamFillLamName(state, info, "Fenquil ", "Garvonix", "fenquil", status);
}

LAM_CLAIM_OP(FenquilIsMyDevice, LamIsFenquil)

LamModuleOps LamFenquilOps = {LAM_STATIC_MODULE,
                              nullptr,
                              LamInitA,
                              LamFiniC,
                              FenquilGetLamName,
                              FenquilIsMyDevice,
                              FenquilGetInquiryData,
                              LamReserved,
                              FenquilGetExtensionData,
                              FenquilGetDeviceInfoStrings,
                              LamLineShort,
                              LamAttributesUnsupported,
                              FenquilGetLunNiceName};
