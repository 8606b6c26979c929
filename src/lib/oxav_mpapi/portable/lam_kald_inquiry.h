// The Kalderion module's INQUIRY record as the multipath driver and the
// user-mode array identification both read it, without a device.
//
// Record: bytes 0-159 the array's INQUIRY data; the identity read fills:
//   160-175 the volume's NAA identifier (VPD 0x83)
//   176-191 the array serial (VPD 0x8B)
//   192-199 the volume's device number (VPD 0x8B)
//   200-205 port identification (VPD 0x8B, or VPD 0x83 for a newer KOTHLUNZ)
//   208-211 page-valid word (older families: VPD 0x8B gave complete data)
//   212-215 microcode characters (VPD 0x8B)
// Every record holds at least KALD_RECORD_MIN_BYTES bytes.
#pragma once

#include <cstdint>

#define KALD_RECORD_MIN_BYTES 255u
#define KALD_NAA_AT 160u
#define KALD_SERIAL_AT 176u
#define KALD_SERIAL_BYTES 16u
#define KALD_DEVNUM_AT 192u
#define KALD_PORT_AT 200u
#define KALD_PAGE_VALID_AT 208u
#define KALD_MICROCODE_AT 212u
#define KALD_VCM_AT 216u
#define KALD_MICROCODE_SPLIT 0x5977u
#define KALD_SERIAL_TEXT 21u // 20 characters and the terminator

// Family tests of a record.
uint32_t KaldHexPair(const uint8_t *at);
int32_t KaldIsKothlunz(const uint8_t *record);
// Newer families (revision 0x59 and later, or a KOTHLUNZ device whose bytes
// 34-35 are above 0).
int32_t KaldIsNewer(const uint8_t *record);
// The microcode number kept at 212-215 (hexadecimal characters).
uint32_t KaldMicrocodeNumber(const uint8_t *record);
// The value of an 8-byte device number as the array gives it: hexadecimal
// digits, NUL-padded; the digits before the first other byte count.
uint32_t KaldDeviceNumberValue(const uint8_t *number);

// KALDERION or KOTHLUNZ of vendor "OXA     ".
int32_t KaldIsClaimable(const uint8_t *record);
// A KOTHLUNZ device of the newer families.
int32_t KaldIsNewerKothlunz(const uint8_t *record);
// The page-valid word at 208 is not 0.
int32_t KaldPageValid(const uint8_t *record);

// Walks a constituents page (VPD 0x8B) of `received` bytes into the record
// (192-205, 176-191, 212-215); `vpd83` (`vpd83Bytes` received) gives the
// port of a newer KOTHLUNZ device. 0 when every element was found and fits
// inside the bytes received, 1 otherwise.
int32_t KaldWalkConstituents(const uint8_t *page, uint32_t received, const uint8_t *vpd83,
                             uint32_t vpd83Bytes, uint8_t *record);

// The array serial text (at most 20 characters, NUL-terminated in
// KALD_SERIAL_TEXT bytes): 0, or 1 when it cannot be formed.
int32_t KalderionKULam_getArraySerial(const uint8_t *record, char *text);
