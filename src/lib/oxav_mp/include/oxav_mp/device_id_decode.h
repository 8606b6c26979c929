// The device identification and storage-system identity texts of the
// maker's Kalderion and Vortagen arrays, decoded from inquiry data; the query
// library's exports and its tests use them.
#pragma once

#include <stdint.h>

#include "oxav_mpapi/lam.h"

// The four identity texts (152 bytes), each NUL-terminated in its field.
typedef LamDeviceInfoStrings OxavArrayIdStrings;

// Sends VPD INQUIRY of `page` (255 bytes from the device) and stores the data
// in `page` buffer `data`: true when the command completed with GOOD status.
typedef bool (*OxavVpdReader)(void *context, uint8_t page, uint8_t *data);

#define OXAV_VORT_CACHE_MARKER "VALIDFR"

#ifdef __cplusplus
extern "C" {
#endif

// Whether 255 bytes of standard inquiry data are a Vortagen volume's.
bool OxavIsVortagenInquiry(const uint8_t *inquiry);
// The Vortagen decoding into the 88-byte record; `reader` null when no
// command can be sent. It caches what the pages gave in the inquiry
// buffer's vendor area (bytes 96 to 190, marker OXAV_VORT_CACHE_MARKER at 96),
// so that a later decoding of that buffer sends nothing. 0 complete, -1 not
// a Vortagen volume, no cache and no reader, or stopped at a designator that
// is not 16 bytes; -2 filled from the standard data, or decoded from a
// volume whose page 0xC0 byte 28 does not hold 4 in its low bits.
int OxavVortVpdToDevInfo(uint8_t *inquiry, OxavVpdReader reader, void *context, LamDeviceInfo *record);
// Kalderion, then Vortagen, then (without a reader) the vendor area of the
// inquiry buffer: 0, or the failed step's result.
int OxavDeviceIdDecode(uint8_t *inquiry, OxavVpdReader reader, void *context, LamDeviceInfo *record);

// The identity texts of the standard inquiry data and the array's
// vendor-specific data `v` (255 bytes each): 0, or -1 when the layout is not
// the family's. The fallback always succeeds.
int OxavKaldInquiryToIdStrings(const uint8_t *inquiry, const uint8_t *v, OxavArrayIdStrings *strings);
int OxavVortInquiryToIdStrings(const uint8_t *inquiry, const uint8_t *v, OxavArrayIdStrings *strings);
int OxavArrayIdStringsDecode(const uint8_t *inquiry, const uint8_t *v, OxavArrayIdStrings *strings);

#ifdef __cplusplus
}
#endif
