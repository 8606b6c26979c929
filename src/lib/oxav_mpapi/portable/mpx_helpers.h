// Small SCSI and text helpers that the multipath driver, its array modules
// and the user-mode programs share (oxav_mpapi_portable): sense-data
// decoding, hexadecimal text, the designators of a device-identification
// page (VPD 0x83), GMT time text, the text of a disk id, and the Kalderion
// VCM-database test. No kernel header, no lock, no allocation; the only
// outside call is the log line of an unknown disk-id kind.
#pragma once

#include <cstdint>

// The 40-byte volume identifier: a kind, then kind-specific bytes from byte 8
// (or byte 12).
struct OxsDiskIdUnion {
    uint32_t di_typeTag;
    uint32_t di_reserved;
    uint8_t di_value[32];
};
static_assert(sizeof(OxsDiskIdUnion) == 40, "OxsDiskIdUnion is 40 bytes");

#define OXS_DISK_ID_KALD 2u
#define ZARVO_DISK_ID_TEXT_BYTES 81
#define ZARVO_GMT_TIME_TEXT_BYTES 32

// Decodes fixed-format (response code 0x70/0x71, at least 14 bytes) or
// descriptor-format (0x72/0x73, at least 4 bytes) sense data: 1 with the
// three values, else 0. The outputs are zeroed first.
int32_t OxavGetSenseKeyAscAscq(const uint8_t *sense, uint8_t *key, uint8_t *asc, uint8_t *ascq,
                               uint32_t length);

// 2 x count upper-case hexadecimal characters, high nibble first; no
// terminator is written.
void ZarvoBytesToHex(const uint8_t *bytes, char *text, uint32_t count);

// Designator number `index` (0 = the first) of a device-identification page
// of pageLength valid bytes, or null when it, or a designator before it, does
// not lie wholly within them.
const uint8_t *ZarvoFindDesignator(const uint8_t *page, uint32_t pageLength, uint32_t index);
// Copies that designator whole (header and data) to out + outOffset when it
// fits within outSize bytes; its size, or 0 when it is not found or does not
// fit (nothing is copied then).
uint32_t ZarvoCopyDesignator(const uint8_t *page, uint32_t pageLength, uint32_t index, uint8_t *out,
                             uint32_t outSize, uint32_t outOffset);

// The same three under the names the user-mode array identification calls
// them by.
inline const uint8_t *ZarvoFindVpdDescriptor(const uint8_t *page, uint32_t limit, uint32_t index)
{
    return ZarvoFindDesignator(page, limit, index);
}
inline uint32_t ZarvoCopyVpdDescriptor(const uint8_t *page, uint32_t limit, uint32_t index, uint8_t *out,
                                       uint32_t outSize, uint32_t outOffset)
{
    return ZarvoCopyDesignator(page, limit, index, out, outSize, outOffset);
}
inline void ZarvoBinToHex(const uint8_t *bytes, char *text, uint32_t count)
{
    ZarvoBytesToHex(bytes, text, count);
}

// "<year> <month, 5 wide> <day> hh:mm:ss GMT" of a time in nanoseconds since
// 1970-01-01; text holds ZARVO_GMT_TIME_TEXT_BYTES. Returns the characters written.
int32_t ZarvoFormatGmtTime(uint64_t nanoseconds, char *text);

// The text of a disk id into a zeroed text of ZARVO_DISK_ID_TEXT_BYTES: 1,
// or 0 for an unknown kind (logged).
int32_t ZarvoDiskIdToAscii(const OxsDiskIdUnion *diskId, char *text);

// Nonzero for a Kalderion VCM database device. This build has no switch that
// excludes such devices.
int32_t OxsIsVcmDbDevice(const unsigned char *inquiry);

// The logging entry the helpers report through (the driver's, or the
// program's own build of it).
int OxavLogEvent(uint32_t level, const char *module, uint64_t eventId, const void *argumentBlock,
                 const char *format, ...);
