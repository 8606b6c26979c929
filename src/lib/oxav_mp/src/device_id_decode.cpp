// Device identification from inquiry data: the Kalderion decoding of the
// device library, the Vortagen decoding over VPD pages with its cache in the
// inquiry buffer, and the vendor-area fallback.
//
// The Vortagen cache lives in the vendor area of the caller's 255-byte
// inquiry buffer: the first 49 bytes of page 0xC0 at 122, the identifier at
// 104, the 16-bit port value at 120 (low) and 121 (high), the marker
// "VALIDFR" at 96. Every offset read from the data is bounded by the buffer.
#include "oxav_mp/device_id_decode.h"

#include "mpx_helpers.h"

#include <stdio.h>
#include <string.h>

namespace
{

const uint32_t kInquiryBytes = 255;
const uint32_t kPageBytes = 255;

// Offsets of the device identification record.
const uint32_t kRecIdentifier = 0;
const uint32_t kRecPortText = 24;
const uint32_t kRecPortBytes = 40;
const uint32_t kRecName = 56;
const uint32_t kIdentifierMax = 16;
const uint32_t kPortTextMax = 16;
const uint32_t kNameMax = 32;
const uint32_t kFallbackNameMax = 28;

// Offsets of the cache in the inquiry buffer.
const uint32_t kCacheMarker = 96;
const uint32_t kCacheIdentifier = 104;
const uint32_t kCachePortValue = 120;
const uint32_t kCachePage = 122;
const uint32_t kCachePageBytes = 49;
const uint32_t kCacheName = 132;
const uint32_t kCachePageCode = kCachePage + 1;
const uint32_t kCacheBoardType = kCachePage + 28;

uint8_t *rec(LamDeviceInfo *record, uint32_t offset)
{
    return reinterpret_cast<uint8_t *>(record) + offset;
}

uint32_t min_u32(uint32_t a, uint32_t b)
{
    return a < b ? a : b;
}

// `count` bytes from `from` of a buffer of `size` bytes, cut to the buffer.
uint32_t within(uint32_t from, uint32_t count, uint32_t size)
{
    return from >= size ? 0 : min_u32(count, size - from);
}

// A digit's value, 0 to 9 and A to F (either case) counting 10 to 15.
uint32_t digit_value(uint8_t c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return 0;
}

void fill_from_cache(const uint8_t *inquiry, LamDeviceInfo *record)
{
    memcpy(rec(record, kRecIdentifier), inquiry + kCacheIdentifier, kIdentifierMax);
    rec(record, kRecPortBytes)[0] = inquiry[129];
    rec(record, kRecPortBytes)[1] = inquiry[130];
    char *text = reinterpret_cast<char *>(rec(record, kRecPortText));
    if (inquiry[kCachePortValue + 1] != 0) {
        ZarvoBytesToHex(&inquiry[kCachePortValue + 1], text, 1);
        text += 2;
    }
    ZarvoBytesToHex(&inquiry[kCachePortValue], text, 1);
    memcpy(rec(record, kRecName), inquiry + kCacheName, 16);
}

// The name and port text of the standard inquiry data, after a page could not
// be read.
void fill_from_standard(const uint8_t *inquiry, LamDeviceInfo *record)
{
    memcpy(rec(record, kRecName), inquiry + 36, 20);
    uint32_t count = within(38, min_u32(inquiry[38], kPortTextMax), kInquiryBytes);
    memset(rec(record, kRecPortText), 0, kPortTextMax);
    memcpy(rec(record, kRecPortText), inquiry + 38, count);
}

bool lists_page(const uint8_t *page00, uint8_t wanted)
{
    uint32_t count = within(4, page00[3], kPageBytes);
    for (uint32_t i = 0; i < count; i++)
        if (page00[4 + i] == wanted)
            return true;
    return false;
}

// Keeps a previous decoding's designator bytes, or clears the cache area.
void prepare_cache_area(uint8_t *inquiry)
{
    if (inquiry[99] != 0) {
        uint32_t from = 160 + (inquiry[159] <= 77 ? inquiry[159] : 0);
        uint32_t count = within(from, min_u32(inquiry[99], 16), kInquiryBytes);
        uint8_t moved[16];
        memcpy(moved, inquiry + from, count);
        memcpy(inquiry + 175, moved, count);
        inquiry[174] = static_cast<uint8_t>(count);
    } else {
        memset(inquiry + 96, 0, 190 - 96 + 1);
    }
}

int board_result(const uint8_t *inquiry, int ok)
{
    return (inquiry[kCacheBoardType] & 0xF) != 4 ? -2 : ok;
}

} // namespace

extern "C" bool OxavIsVortagenInquiry(const uint8_t *inquiry)
{
    if (inquiry[4] < 91)
        return false;
    if (!(inquiry[0] == 0 || (inquiry[0] == 0x20 && inquiry[1] != 0)))
        return false;
    if (memcmp(inquiry + 8, "QRT     ", 8) != 0 && memcmp(inquiry + 8, "FSC VG52", 8) != 0)
        return false;
    return memcmp(inquiry + 16, "LUNZ    ", 8) != 0;
}

extern "C" int OxavVortVpdToDevInfo(uint8_t *inquiry, OxavVpdReader reader, void *context,
                                    LamDeviceInfo *record)
{
    if (!OxavIsVortagenInquiry(inquiry))
        return -1;
    if (memcmp(inquiry + kCacheMarker, "VALID", 5) == 0) {
        fill_from_cache(inquiry, record);
        return 0;
    }
    if (!reader)
        return -1;
    prepare_cache_area(inquiry);

    uint8_t page[kPageBytes];
    if (!reader(context, 0x00, page) || !lists_page(page, 0xC0) || !reader(context, 0xC0, page) ||
        page[1] != 0xC0) {
        fill_from_standard(inquiry, record);
        return -2;
    }
    memcpy(inquiry + kCachePage, page, kCachePageBytes);
    rec(record, kRecPortBytes)[0] = page[7];
    rec(record, kRecPortBytes)[1] = page[8];
    uint8_t identifier[kIdentifierMax] = {};
    if (page[3] + 4u >= 50) {
        memcpy(identifier, page + 50, within(50, min_u32(page[49], kIdentifierMax), kPageBytes));
    } else {
        uint8_t serial[kPageBytes];
        if (!reader(context, 0x80, serial)) {
            fill_from_standard(inquiry, record);
            return -2;
        }
        memcpy(identifier, serial + 4, within(4, min_u32(serial[3], kIdentifierMax), kPageBytes));
    }
    memcpy(rec(record, kRecIdentifier), identifier, kIdentifierMax);
    memcpy(inquiry + kCacheIdentifier, identifier, kIdentifierMax);

    uint8_t ids[kPageBytes];
    if (!reader(context, 0x83, ids) || inquiry[kCachePageCode] != 0xC0) {
        fill_from_standard(inquiry, record);
        return -2;
    }
    if (ids[27] != 16)
        return board_result(inquiry, -1);
    uint16_t port = (ids[24] & 1) ? static_cast<uint16_t>(ids[28] << 8 | ids[29])
                                  : static_cast<uint16_t>(digit_value(ids[28]) * 10 + digit_value(ids[29]));
    inquiry[kCachePortValue] = static_cast<uint8_t>(port & 0xFF);
    inquiry[kCachePortValue + 1] = static_cast<uint8_t>(port >> 8);
    uint32_t count = within(8, ids[7], kPageBytes);
    memcpy(rec(record, kRecPortText), ids + 8, min_u32(count, kPortTextMax));
    memcpy(rec(record, kRecName), ids + 8, min_u32(count, kNameMax));
    memcpy(inquiry + kCacheMarker, OXAV_VORT_CACHE_MARKER, sizeof OXAV_VORT_CACHE_MARKER);
    return board_result(inquiry, 0);
}

extern "C" int OxavDeviceIdDecode(uint8_t *inquiry, OxavVpdReader reader, void *context,
                                  LamDeviceInfo *record)
{
    memset(record, 0, sizeof *record);
    if (OxavKaldInquiryToDevInfo(inquiry, record) == 0)
        return 0;
    int vortagen = OxavVortVpdToDevInfo(inquiry, reader, context, record);
    if (reader)
        return vortagen;
    // Without commands: a Vortagen volume with its cache is decoded; any
    // other device falls back on the counted fields of the vendor area.
    if (vortagen == 0 || (OxavIsVortagenInquiry(inquiry) && memcmp(inquiry + kCacheMarker, "VALID", 5) == 0))
        return vortagen;
    memset(record, 0, sizeof *record);
    uint32_t at = 135u + inquiry[131];
    if (at >= kInquiryBytes)
        return -1;
    uint32_t idCount = inquiry[at];
    uint32_t nameCount = inquiry[135];
    if (idCount > kIdentifierMax || nameCount > kFallbackNameMax ||
        within(at + 1, idCount, kInquiryBytes) != idCount ||
        within(136, nameCount, kInquiryBytes) != nameCount)
        return -1;
    memcpy(rec(record, kRecIdentifier), inquiry + at + 1, idCount);
    memcpy(rec(record, kRecName), inquiry + 136, nameCount);
    return 0;
}
