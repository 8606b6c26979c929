// The Kalderion family (and its KOTH successors): the volume's NAA
// identifier from VPD 0x83 and, where the microcode has it, the constituents
// page 0x8B; the identity, serial, volume and port of a record. The record's
// layout and the walk of the constituents page are the multipath driver's
// (lam_kald_inquiry.h), compiled in here.
#include "lam_internal.h"

#include "oxav_mpapi/dsm_access.h"

#include "kald_id.h"
#include "lam_kald_inquiry.h"
#include "mpx_helpers.h"

#include <stdio.h>

// Builds a record from the device's VPD pages and decodes it into an identity, device information
// and texts. KaldGetInquiryData must run first, because the decoders take the NAA identifier and
// the constituents' fields from the record and never ask the device. Three things steer them:
// whether KaldIsNewer holds, whether bit 3 of byte 136 and the page-valid mark show usable
// constituents, and whether byte 2 of the standard data is at least 6. Kalderion records of other
// forms fall back to Vortagen's decoding or to a stored form.
#define KALD_SENSE_ILLEGAL_REQUEST 5
#define KALD_ASC_INVALID_FIELD 0x24

static int KaldGetInquiryData(void *state, const char *device, uint8_t *r, uint32_t *status)
{
    LAM_STATUS(status);
    if (!state || !device || !r) {
        *status = MPAPI_ERR_INVALID_ARG;
        return -2;
    }
    // The standard data are not read again here: a record that fails the claim test is refused
    // with 1.
    if (!LamIsKalderion(r)) {
        *status = MPAPI_ERR_INTERNAL;
        return 1;
    }
    // Clearing up to the end of the record keeps values of an earlier read from passing for this
    // device's when a page is missing or fails below.
    memset(r + KALD_NAA_AT, 0, LAM_INQUIRY_BYTES - KALD_NAA_AT);
    uint8_t vpd83[LAM_PAGE_BYTES];
    int result = LamReadPage(device, 0x83, vpd83, sizeof vpd83, status);
    if (result != 0)
        return result;
    uint32_t vpd83Bytes = LamPageBytes(vpd83, sizeof vpd83);
    const uint8_t *d = vpd83 + 4;
    // 24 bytes are the page header, the designator header and the 16-byte identifier. The
    // designator must be binary, belong to the logical unit (association 0) and be of type 3, NAA.
    if (vpd83Bytes < 24 || (d[0] & 0x0F) != 1 || ((d[1] >> 4) & 3) != 0 || (d[1] & 0x0F) != 3 || d[3] != 16) {
        *status = MPAPI_ERR_INTERNAL;
        return 1;
    }
    memcpy(r + KALD_NAA_AT, d + 4, 16);
    const int older = !KaldIsNewer(r);
    // An older array with bit 3 of byte 136 clear is complete with the NAA identifier alone. A
    // newer one is always asked for page 0x8B.
    if (older && !(r[136] & 0x08)) {
        *status = 0;
        return 0;
    }
    uint8_t page[LAM_PAGE_BYTES];
    uint8_t sense[OXAV_NT_SENSE_BYTES];
    // LamReadPage would clear the buffer, but it gives no sense data, which the failure branch
    // needs; so the page is read directly and cleared by hand.
    memset(page, 0, sizeof page);
    uint32_t readStatus;
    int failed;
    if (LamScsiInquirySense(device, 0x8B, 1, page, sizeof page, sense, &readStatus) == 0) {
        failed = KaldWalkConstituents(page, LamPageBytes(page, sizeof page), vpd83, vpd83Bytes, r);
        // Only older arrays get the mark, which KaldDeviceInfo tests to choose between the
        // constituents and the standard data.
        if (older) {
            uint32_t valid = failed ? 0u : 1u;
            memcpy(r + KALD_PAGE_VALID_AT, &valid, sizeof valid);
        }
    } else {
        // An older array that does not know the page says so with ILLEGAL
        // REQUEST, invalid field in CDB: its identity is complete without it.
        uint8_t key, asc, ascq;
        // This one refusal counts as success, and no valid mark is written, so KaldDeviceInfo
        // decodes from the standard data. Any other sense, or any failure on a newer array, fails
        // the whole operation.
        failed = !(older && OxavGetSenseKeyAscAscq(sense, &key, &asc, &ascq, sizeof sense) &&
                   key == KALD_SENSE_ILLEGAL_REQUEST && asc == KALD_ASC_INVALID_FIELD);
    }
    if (failed) {
        *status = MPAPI_ERR_INTERNAL;
        return 1;
    }
    *status = 0;
    return 0;
}

// Nonzero means that the number was found. OxavKaldInquiryToDevInfo below answers the other way
// round, with 0 for success.
int OxavKaldLogicalDevId(const uint8_t *inquiry, uint64_t *number)
{
    if (!inquiry || !number)
        return 0;
    return ZarvoGetKaldVolId(inquiry, number);
}

int OxavKaldInquiryToDevInfo(const uint8_t *inquiry, LamDeviceInfo *info)
{
    if (!inquiry || !info)
        return 1;
    // The helper fills the structure as plain bytes, so the layout of LamDeviceInfo must stay the
    // one it writes.
    return ZarvoRetrieveKaldDeviceIdInfo(inquiry, nullptr, 0, (uint8_t *)info) == 0 ? 0 : 1;
}

static int KaldGetExtensionData(void *state, const uint8_t *r, OxsDevIdUnion *identity, uint32_t *status)
{
    LAM_STATUS(status);
    int result;
    uint8_t *value = LamStartIdentity(state, r, identity, "Mp", 5, status, &result);
    if (!value)
        return result;
    // From version 6 on, the identity is the 16-byte NAA identifier with the kind 5 already set.
    // Below that it is a 64-bit volume number under kind 2.
    if (r[2] >= 6) {
        memcpy(value, r + KALD_NAA_AT, 16);
        return 0;
    }
    uint64_t number;
    if (!OxavKaldLogicalDevId(r, &number)) {
        // LamStartIdentity has already filled in owner and kind, so the identity is cleared again
        // rather than left half made.
        memset(identity, 0, sizeof *identity);
        *status = MPAPI_ERR_INTERNAL;
        return -2;
    }
    identity->kind = 2;
    // Least significant byte first on every host: 0x0102030405060708 is stored as 08 07 06 05 04
    // 03 02 01.
    for (int i = 0; i < 8; i++)
        value[i] = (uint8_t)(number >> (8 * i));
    return 0;
}

// The device information of an older record whose standard data are not of
// the Kalderion form: bytes kept at 135 + byte 131 and at 135, each read
// only inside the record.
static int KaldStoredDeviceInfo(const uint8_t *r, LamDeviceInfo *info)
{
    const uint32_t k = r[131];
    // A length byte beyond the record counts as 255, which the test for more than 16 then refuses.
    // With byte 131 = 8, the array identifier's length is at 143 and its text starts at 144, while
    // the volume identifier starts at 136 with its length at 135.
    const uint32_t n = 135 + k < LAM_INQUIRY_BYTES ? r[135 + k] : 255;
    const uint32_t m = r[135];
    if (n > 16 || 136 + k + n > LAM_INQUIRY_BYTES || m > 28)
        return 1;
    memcpy(info->arrayId, r + 136 + k, n);
    memcpy(info->volumeId, r + 136, m);
    return 0;
}

static int KaldDeviceInfo(const uint8_t *r, LamDeviceInfo *info, LamDeviceInfoStrings *strings,
                          uint32_t *status)
{
    const int newer = KaldIsNewer(r);
    const int constituents = (r[136] & 0x08) && r[KALD_PAGE_VALID_AT] != 0;
    const int fromStandard = !newer && !constituents;
    if (fromStandard) {
        if (OxavKaldInquiryToDevInfo(r, info) != 0) {
            // Tried only after the usual decoding has failed. The six bytes compared include the
            // NUL after "VALID", and LamQrtDeviceInfo then takes over both outputs, so nothing
            // below runs for such a record.
            if (memcmp(r + 96, "VALID", 6) == 0)
                return LamQrtDeviceInfo(r, info, strings, status);
            if (KaldStoredDeviceInfo(r, info) != 0) {
                *status = MPAPI_ERR_INTERNAL;
                return -2;
            }
        }
    } else {
        uint64_t number;
        if (r[2] >= 6) {
            memcpy(info->volumeId, r + KALD_NAA_AT, 16);
        } else if (r[4] > 122 && OxavKaldLogicalDevId(r, &number)) {
            for (int i = 0; i < 8; i++)
                info->volumeId[i] = (uint8_t)(number >> (8 * i));
        } else {
            *status = MPAPI_ERR_INTERNAL;
            return -2;
        }
        // The six port bytes are turned round: port[0] gets the last of them.
        for (int i = 0; i < 6; i++)
            info->port[i] = r[KALD_PORT_AT + 5 - i];
        memcpy(info->volumeNumber, r + KALD_DEVNUM_AT, 8);
    }
    char serial[KALD_SERIAL_TEXT];
    // A serial that can be read replaces the whole array identifier; otherwise the one found
    // above, if any, stays.
    if (KalderionKULam_getArraySerial(r, serial) == 0) {
        memset(info->arrayId, 0, sizeof info->arrayId);
        memcpy(info->arrayId, serial, strlen(serial));
    }
    if (strings) {
        // One byte less than the field, so the zero left by LamClearInfoOutputs still ends the
        // text.
        memcpy(strings->arraySerial, info->arrayId, sizeof strings->arraySerial - 1);
        if (fromStandard)
            snprintf(strings->volumeId, sizeof strings->volumeId, "%02X%02X", info->volumeNumber[1],
                     info->volumeNumber[0]);
        else
            memcpy(strings->volumeId, info->volumeNumber, 16);
        const uint8_t portByte = fromStandard ? r[115] : r[203];
        if (KaldIsNewerKothlunz(r)) {
            // The low half of byte 200 counts from 0 but is shown from 1, and the high half
            // becomes a letter: 0x13 with port byte 5 gives " 4b:05".
            snprintf(strings->port, sizeof strings->port, "%2d%c:%02d", (r[200] & 0x0F) + 1,
                     'a' + (r[200] >> 4), portByte);
        } else {
            // Bit 5 of byte 136 is tested first and wins over bit 4 of byte 108. With "FA", byte
            // 122 = 0x21 and port byte 0 the text is "FA  2c:00".
            const char *kind = (r[136] & 0x20) ? "SE" : (r[108] & 0x10) ? "FA" : "SA";
            snprintf(strings->port, sizeof strings->port, "%2s %2d%c:%02d", kind, (r[122] & 0x0F) + 1,
                     'a' + (r[122] >> 4), portByte);
        }
    }
    // Must come before the world-wide name is written: below version 6 volumeId may still hold the
    // 64-bit number, and the name is made from the 16 NAA bytes.
    if (r[2] < 6) {
        memcpy(info->volumeId, r + KALD_NAA_AT, 16);
        info->volumeId[16] = 0;
    }
    if (strings)
        LamHexText(info->volumeId, 16, strings->wwn);
    *status = 0;
    return 0;
}

static int KaldGetDeviceInfoStrings(void *state, const uint8_t *r, LamDeviceInfo *info,
                                    LamDeviceInfoStrings *strings, uint32_t *status)
{
    LAM_STATUS(status);
    int result = LamClearInfoOutputs(state, r, info, strings, status);
    if (result != 0)
        return result;
    // The text is made from the information: work on a local copy when the
    // caller wants only the text.
    LamDeviceInfo local;
    memset(&local, 0, sizeof local);
    result = KaldDeviceInfo(r, info ? info : &local, strings, status);
    // The decoding may have filled some fields before it failed, so both outputs are cleared again
    // and the first result is returned.
    if (result != 0)
        LamClearInfoOutputs(state, r, info, strings, status);
    return result;
}

static int KaldGetLamName(void *state, LamModuleInfo *info, uint32_t *status)
{
    return LamFillLamName(state, info, "OXA", "KALDERION", "Kalderion", status);
}

LAM_CLAIM_OP(KaldIsMyDevice, LamIsKalderion)

LamModuleOps LamKaldOps = {LAM_STATIC_MODULE,
                           nullptr,
                           LamInitB,
                           LamFiniB,
                           KaldGetLamName,
                           KaldIsMyDevice,
                           KaldGetInquiryData,
                           LamReserved,
                           KaldGetExtensionData,
                           KaldGetDeviceInfoStrings,
                           LamLineJoined,
                           LamAttributesUnsupported,
                           nullptr};
