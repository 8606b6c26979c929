// Storage-system identity texts (serial, logical device id, interface,
// logical device handle) from the standard inquiry data and the array's
// vendor-specific inquiry data, and the four exports that return one each.
#include "oxav_mp/device_id_decode.h"
#include "oxav_mp/oxavmp.h"

#include "oxav_mpapi/mpapi_status.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace
{

// Turns a device's standard inquiry data and its vendor-specific inquiry data into identity texts
// and hands one of them to the client as a heap copy. The four exports differ only in the field
// they ask identity_field for. It checks both buffers, then tries the Kalderion layout, the
// Vortagen layout and last the counted layout, which accepts any data. The decoders check no
// lengths themselves, so 255 readable bytes in each buffer are their precondition. Nothing is kept
// between calls.
const uint32_t kDataBytes = 255;

// Writes the bytes in the sequence given by `order`, two digits each. Every snprintf also writes a
// terminator, which the next pair overwrites, so `text` needs 2 * count + 1 bytes. With order 5 to
// 0, the bytes 01 02 03 04 05 06 become "060504030201".
void hex_bytes(const uint8_t *v, const int *order, int count, char *text)
{
    for (int i = 0; i < count; i++)
        snprintf(text + 2 * i, 3, "%02X", v[order[i]]);
}

// `count` bytes of `from` as text into a field of `field` bytes, cut so that
// the terminator fits.
void counted_text(const uint8_t *from, uint32_t count, char *field, uint32_t fieldBytes)
{
    // The field must have at least one byte, or the unsigned subtraction would wrap and the cut
    // would not take place.
    if (count > fieldBytes - 1)
        count = fieldBytes - 1;
    memcpy(field, from, count);
    field[count] = '\0';
}

// An additional length of 143 means the data reach byte 147, which covers byte 108 read later for
// the port. The mask keeps the peripheral device type, where 0 is a disk, and ignores the
// qualifier bits above it.
bool is_kalderion(const uint8_t *inquiry)
{
    return inquiry[4] >= 143 && (inquiry[0] & 0x1F) == 0 && memcmp(inquiry + 8, "OXA     ", 8) == 0 &&
           memcmp(inquiry + 16, "KALDERION", 9) == 0;
}

} // namespace

// Returns -1 before touching `strings` when the device is not a Kalderion, so the caller can pass
// the same record to the next decoder.
extern "C" int OxavKaldInquiryToIdStrings(const uint8_t *inquiry, const uint8_t *v,
                                          OxavArrayIdStrings *strings)
{
    if (!is_kalderion(inquiry))
        return -1;
    memset(strings, 0, sizeof *strings);
    static const int serial[] = {5, 4, 3, 2, 1, 0};
    static const int device[] = {25, 24};
    static const int handle[] = {63, 62, 61, 60, 59, 58, 57, 56};
    hex_bytes(v, serial, 6, strings->arraySerial);
    hex_bytes(v, device, 2, strings->volumeId);
    // The stored port number counts from 0 and the text from 1. With bit 0x10 set in byte 108,
    // v[42] = 6, v[41] = 1 and v[40] = 0 the text is "FA  7bA".
    snprintf(strings->port, sizeof strings->port, "%2s %2d%c%c", (inquiry[108] & 0x10) ? "FA" : "SA",
             v[42] + 1, 'a' + v[41], 'A' + v[40]);
    hex_bytes(v, handle, 8, strings->wwn);
    return 0;
}

// Uses the same recognition test as the device identification decoding, and like the Kalderion
// decoder leaves `strings` alone on -1.
extern "C" int OxavVortInquiryToIdStrings(const uint8_t *inquiry, const uint8_t *v,
                                          OxavArrayIdStrings *strings)
{
    if (!OxavIsVortagenInquiry(inquiry))
        return -1;
    memset(strings, 0, sizeof *strings);
    counted_text(v, 16, strings->arraySerial, sizeof strings->arraySerial);
    static const int device[] = {56, 57, 58, 59, 60, 61, 62, 63, 64, 65, 66, 67, 68, 69, 70, 71};
    hex_bytes(v, device, 16, strings->volumeId);
    // With v[41] = 1 and v[40] = 3 this gives "SP B3".
    snprintf(strings->port, sizeof strings->port, "SP %c%d", 'A' + v[41], v[40]);
    // The handle is the same text as the volume id: 32 digits and the terminator make 33 bytes.
    memcpy(strings->wwn, strings->volumeId, 33);
    return 0;
}

// The last resort, which tests no vendor and so returns 0 for any data. The counts come from the
// standard data and the characters from the vendor data. The port text stays empty.
extern "C" int OxavArrayIdStringsDecode(const uint8_t *inquiry, const uint8_t *v, OxavArrayIdStrings *strings)
{
    memset(strings, 0, sizeof *strings);
    // The position can reach 135 + 255 = 390, so a count outside the 255 bytes is taken as 0 and
    // gives an empty serial. With inquiry[131] = 20 the count is at byte 155.
    uint32_t at = 135u + inquiry[131];
    uint32_t serial = at < kDataBytes ? inquiry[at] : 0;
    counted_text(v, serial, strings->arraySerial, sizeof strings->arraySerial);
    uint32_t device = inquiry[135];
    counted_text(v + 56, device, strings->volumeId, sizeof strings->volumeId);
    counted_text(v + 56, device, strings->wwn, sizeof strings->wwn);
    return 0;
}

namespace
{

enum IdField { kSerial, kDeviceId, kInterface, kHandle };

int identity_field(const oxavmp_ScsiInquiryData_t *inquiry, const oxavmp_ScsiInquiryData_t *vendorData,
                   void **result, int *status, IdField field)
{
    if (!status)
        return 1;
    if (!inquiry || !vendorData || !result || !inquiry->data || !vendorData->data ||
        inquiry->length < kDataBytes || vendorData->length < kDataBytes) {
        *status = static_cast<int>(MPAPI_ERR_INVALID_ARG);
        return 1;
    }
    // Left uninitialised here, because whichever decoder accepts the data clears the whole record
    // first.
    OxavArrayIdStrings strings;
    if (OxavKaldInquiryToIdStrings(inquiry->data, vendorData->data, &strings) != 0 &&
        OxavVortInquiryToIdStrings(inquiry->data, vendorData->data, &strings) != 0)
        OxavArrayIdStringsDecode(inquiry->data, vendorData->data, &strings);
    const char *text = field == kSerial      ? strings.arraySerial
                       : field == kDeviceId  ? strings.volumeId
                       : field == kInterface ? strings.port
                                             : strings.wwn;
    // The object has the full width of the field, not the length of its text. The bytes after the
    // text are copied too.
    size_t width = field == kSerial      ? sizeof strings.arraySerial
                   : field == kDeviceId  ? sizeof strings.volumeId
                   : field == kInterface ? sizeof strings.port
                                         : sizeof strings.wwn;
    void *copy = malloc(width);
    if (!copy) {
        *status = static_cast<int>(MPAPI_ERR_NO_MEMORY);
        return 1;
    }
    memcpy(copy, text, width);
    *result = copy;
    *status = 0;
    return 0;
}

} // namespace

extern "C" int oxavmp_GetStorSysSerialNum(const oxavmp_ScsiInquiryData_t *inquiry,
                                          const oxavmp_ScsiInquiryData_t *vendorData, void **result,
                                          int *status)
{
    return identity_field(inquiry, vendorData, result, status, kSerial);
}

extern "C" int oxavmp_GetLogicalDeviceId(const oxavmp_ScsiInquiryData_t *inquiry,
                                         const oxavmp_ScsiInquiryData_t *vendorData, void **result,
                                         int *status)
{
    return identity_field(inquiry, vendorData, result, status, kDeviceId);
}

extern "C" int oxavmp_GetStorSysInterface(const oxavmp_ScsiInquiryData_t *inquiry,
                                          const oxavmp_ScsiInquiryData_t *vendorData, void **result,
                                          int *status)
{
    return identity_field(inquiry, vendorData, result, status, kInterface);
}

extern "C" int oxavmp_GetLogicalDeviceHandle(const oxavmp_ScsiInquiryData_t *inquiry,
                                             const oxavmp_ScsiInquiryData_t *vendorData, void **result,
                                             int *status)
{
    return identity_field(inquiry, vendorData, result, status, kHandle);
}
