// Kalderion volume identifiers read from and written into standard INQUIRY
// data.
//
// Volumes of the maker's Kalderion arrays (and of the KOTH arrays, product
// "KOTHLUNZ") keep their array serial number, device number and microcode
// level in fixed bytes of the vendor-specific INQUIRY area. These services
// recognise such data, read and write the 64-bit volume id, fill the device-id
// information and serial-number records, and tell the array's VCM database
// device. Every buffer holds standard INQUIRY data of at least
// ZARVO_KALD_INQUIRY_BYTES bytes (as ZarvoInquiryPassThru reads it).
#pragma once

#include <cstdint>

#define ZARVO_KALD_INQUIRY_BYTES 255
#define ZARVO_KALD_INFO_BYTES 88
#define ZARVO_KALD_SSSN_BYTES 24

// First microcode level whose device number lives in bytes 36, 37, 133 to 135.
#define ZARVO_KALD_NEW_MICROCODE_LEVEL 71

// Stores the microcode level in *level; always returns 1.
int32_t ZarvoGetKaldMicrocodeLevel(const uint8_t *inquiry, uint32_t *level);

// 1 with the volume id in *volId, or 0 when the data is not a Kalderion or
// KOTH disk volume or (new microcode) byte 137 is not '0'.
int32_t ZarvoGetKaldVolId(const uint8_t *inquiry, uint64_t *volId);

// Writes volId into the data at the places its microcode level reads it
// from; a device number too large for three hexadecimal digits is written in
// base-72 digits that no hexadecimal digit can be mistaken for.
void ZarvoPutKaldVolId(uint64_t volId, uint8_t *inquiry);

// Fills the 88-byte device-id information record; 0, or 0xFFFFFFFF when the
// data is not a Kalderion disk volume (the record is then left alone). The
// two middle arguments are not read.
uint32_t ZarvoRetrieveKaldDeviceIdInfo(const uint8_t *inquiry, const void *ignored1, uint32_t ignored2,
                                       uint8_t *record);

// Fills the 24-byte serial-number record; 0, or 0xFFFFFFFF when the data is
// not a Kalderion or KOTH disk volume.
uint32_t ZarvoRetrieveKaldSSSN(const uint8_t *inquiry, uint8_t *record);

// Nonzero for the array's VCM database device.
int32_t ZarvoIsKaldVcmDbDevice(const uint8_t *inquiry);

// The character of base-72 digit d (0..71), and the digit of a character
// (-1 for a character that is no such digit).
char ZarvoKaldBase72Char(uint32_t digit);
int32_t ZarvoKaldBase72Digit(uint8_t c);
