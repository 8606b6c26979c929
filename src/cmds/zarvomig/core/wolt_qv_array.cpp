// What a migration tells of a device's array: family, thin provisioning and
// the array's identification of the device, through the array
// identification modules.
#include "wolt_qv.h"

#include "oxav_log.h"
#include "oxav_mpapi/lam.h"
#include "oxav_mpapi/mpapi_status.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

namespace
{

// Finds out whether a device is a Kalderion one, whether it is thinly provisioned and how its
// array identifies it. A standard SCSI inquiry on the device name selects the module that claims
// the device, and that module turns the inquiry bytes into strings. One result code runs through
// the steps, so a step is skipped once an earlier one has failed. Where the thin flag comes from
// depends on the family: the module's inquiry bytes, a second standard inquiry, or the vital
// product data pages. The module list is released at the end.
constexpr uint32_t kWwnRawBytes = 32;
// Library errors of this layer: a SCSI query that answered a status, and an
// identifier text that is neither the raw bytes nor their digits.
constexpr uint32_t kScsiQueryFailed = 0x0EBAD00Cu;
constexpr uint32_t kBadIdText = 0x0EBAD01Eu;

// Callers may pass a null status, while the steps below write and read it freely. The spare is
// thread-local so that two threads do not share one.
uint32_t *status_or_local(uint32_t *status)
{
    static thread_local uint32_t unused;
    return status ? status : &unused;
}

// Returns the result it was given, so a failing branch can log and set its result in one
// expression. The format must take the name, the result and the status in that order.
int report(uint32_t key, const char *format, const char *name, int result, uint32_t status)
{
    Oxav_Log("DAVO", OXAV_EVENT_ERROR, "API", -1, key, format, name, result, status);
    return result;
}

// Looks at the low four bits only: 0xA7 gives '7'. For the high digit the caller shifts right by 4
// first.
char hex_digit(uint8_t value)
{
    return "0123456789ABCDEF"[value & 0x0F];
}

// The identifier as the module gave it, as text and as raw bytes: the raw
// bytes in hexadecimal when the text starts with the raw byte itself, the
// text when it starts with the raw byte's high digit already.
int wwn_text(const LamDeviceInfoStrings &strings, const LamDeviceInfo &raw, char *out, uint32_t *status)
{
    size_t length = strnlen(strings.wwn, sizeof strings.wwn);
    if (length > 0 && static_cast<uint8_t>(strings.wwn[0]) == raw.volumeId[0]) {
        // Six bytes become twelve digits with the terminator at out[12]. At the full 32 bytes the
        // terminator takes the place of the 64th digit, so out needs room for 64 characters and
        // the text holds at most 63.
        size_t bytes = length < kWwnRawBytes ? length : kWwnRawBytes;
        for (size_t i = 0; i < bytes; ++i) {
            out[2 * i] = hex_digit(raw.volumeId[i] >> 4);
            out[2 * i + 1] = hex_digit(raw.volumeId[i]);
        }
        out[2 * bytes < 64 ? 2 * bytes : 63] = '\0';
        return 0;
    }
    // With a raw first byte of 0x60, a text beginning with '6' is taken as digits already. The
    // comparison digit is upper case, so a text beginning with 'a' does not match.
    if (length > 0 && strings.wwn[0] == hex_digit(raw.volumeId[0] >> 4)) {
        if (length >= 64) {
            *status = MPAPI_ERR_NO_MEMORY;
            return -2;
        }
        memcpy(out, strings.wwn, length + 1);
        return 0;
    }
    *status = kBadIdText;
    return -2;
}

// Thin provisioning as the DORVA family reports it: listed in VPD page 0x00,
// page 0xB2's provisioning type 2.
int dorva_thin(const char *name, uint32_t *thin, uint32_t *status)
{
    uint8_t pages[LAM_INQUIRY_BYTES];
    memset(pages, 0, sizeof pages);
    int result = OxavScsiInquiry(name, 0x00, 1, pages, sizeof pages, status);
    if (result != 0)
        return result;
    if (*status != 0) {
        *status = kScsiQueryFailed;
        return 0;
    }
    bool listed = false;
    // Byte 3 counts the page codes, which start at byte 4: a count of 5 means bytes 4 to 8. The
    // second bound keeps a large count inside the buffer.
    for (uint32_t i = 4; i < 4u + pages[3] && i < sizeof pages; ++i)
        listed = listed || pages[i] == 0xB2;
    if (!listed)
        return 0;
    uint8_t provisioning[LAM_INQUIRY_BYTES];
    memset(provisioning, 0, sizeof provisioning);
    result = OxavScsiInquiry(name, 0xB2, 1, provisioning, sizeof provisioning, status);
    if (result == 0 && (provisioning[6] & 0x07) == 2)
        *thin = 1;
    return result;
}

} // namespace

int WoltQV_GetArrayDeviceInfo(const char *name, WoltArrayDeviceInfo *info, uint32_t *status)
{
    status = status_or_local(status);
    // Cleared before the first step that can fail, so an early return leaves zeros and not the
    // caller's old contents.
    if (info)
        memset(info, 0, sizeof *info);
    LamModuleList *modules = nullptr;
    int result = LamLoadModules(&modules, status);
    if (result != 0) {
        Oxav_Log("DAVO", OXAV_EVENT_ERROR, "API", -1, 6006,
                 "LAM Initialization Error, return value=%d, error code=0x%0x", result, *status);
        return result;
    }
    uint8_t inquiry[LAM_INQUIRY_BYTES];
    memset(inquiry, 0, sizeof inquiry);
    LamModuleEntry *claimer = nullptr;
    if (!modules || !name || !info) {
        *status = MPAPI_ERR_INVALID_ARG;
        result = report(6007, "Failed to get inquiry data for %s, return value=%d, error code=0x%0x",
                        name ? name : "", -2, *status);
    } else {
        result = OxavScsiStdInquiry(name, inquiry, status);
        // The claiming module may replace the standard inquiry with data of its own. The type name
        // and the strings below are then read from those bytes.
        if (result == 0) {
            claimer = LamModuleForInquiry(modules->first, inquiry, status);
            if (claimer && claimer->ops->GetInquiryData)
                result = claimer->ops->GetInquiryData(claimer->ops->state, name, inquiry, status);
        }
        if (result != 0)
            report(6007, "Failed to get inquiry data for %s, return value=%d, error code=0x%0x", name, result,
                   *status);
    }
    char type[LAM_NAME_BYTES] = "";
    if (result == 0) {
        // Without a claimer the result becomes -2, so a result of 0 from here on also means that
        // claimer is not null. The branches below rely on that.
        result = claimer ? OxavLamGetLamName(modules, inquiry, type, status) : -2;
        if (result != 0)
            report(6008, "Unable to determine array type for %s, return value=%d, error code=0x%0x", name,
                   result, *status);
    }
    LamDeviceInfo raw;
    LamDeviceInfoStrings strings;
    memset(&raw, 0, sizeof raw);
    memset(&strings, 0, sizeof strings);
    if (result == 0 && strcmp(type, "Kalderion") == 0) {
        result = claimer->ops->GetDeviceInfoStrings(claimer->ops->state, inquiry, &raw, &strings, status);
        if (result == 0) {
            info->kalderion = 1;
            // The flag is bit 4 of byte 136: 0x10 gives 1, 0x2F gives 0.
            info->thin = (inquiry[136] >> 4) & 1;
            // The array id in its 13 bytes, the device id in the rest; each
            // cut where its room ends.
            snprintf(info->identification, WOLT_KALD_ARRAY_ID_BYTES, "%.12s", strings.arraySerial);
            // The device id starts at a fixed offset however short the array id is, so a reader
            // must go to that offset and not to the byte after the first terminator.
            snprintf(info->identification + WOLT_KALD_ARRAY_ID_BYTES,
                     sizeof info->identification - WOLT_KALD_ARRAY_ID_BYTES, "%.50s", strings.volumeId);
        } else {
            report(6010, "Inquiry data is not recognized for %s, return value=%d, error code=0x%0x", name,
                   result, *status);
        }
    } else if (result == 0) {
        result = claimer->ops->GetDeviceInfoStrings(claimer->ops->state, inquiry, &raw, &strings, status);
        if (result == 0)
            result = wwn_text(strings, raw, info->identification, status);
        if (result != 0)
            report(6009, "Failed to get WWN for %s, return value=%d, error code=0x%0x", name, result,
                   *status);
    }
    if (result == 0 && (strcasecmp(type, "vortagen") == 0 || strcasecmp(type, "zep") == 0 ||
                        strcasecmp(type, "quend") == 0)) {
        // Asked for afresh into its own buffer, because the module may have overwritten the
        // standard data in inquiry.
        uint8_t blob[LAM_INQUIRY_BYTES];
        memset(blob, 0, sizeof blob);
        result = OxavScsiStdInquiry(name, blob, status);
        if (result == 0)
            info->thin = blob[112] & 1;
        else
            report(6007, "Failed to get Vortagen inquiry blob data for %s, return code=%d, error code=0x%0x",
                   name, result, *status);
    }
    if (result == 0 && strcasecmp(type, "dorva") == 0) {
        result = dorva_thin(name, &info->thin, status);
        if (result != 0)
            Oxav_Log(
                "DAVO", OXAV_EVENT_WARNING, "API", -1, 6007,
                "Failed to check if DORVA device %s is thin provisioned return code=%d, error code=0x%0x",
                name, result, *status);
    }
    // A step can leave a status behind and still answer 0, as dorva_thin does when a query
    // returned a SCSI status. Success is reported with a clear status.
    if (result == 0)
        *status = 0;
    // The unload gets a status of its own, so that it cannot replace the one that tells the caller
    // why the work failed.
    if (modules && modules->marker == LAM_LIST_MARKER) {
        uint32_t ignored = 0;
        LamUnloadModules(modules, &ignored);
        free(modules);
    }
    return result;
}
