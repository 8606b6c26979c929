// The logical-unit identity of the Malvine and DORVA modules as both the
// multipath driver and the user-mode array identification read it from the
// vendor page VPD 0xC0 kept in an INQUIRY record (page from byte 128: code
// at 129, length at 131, the 16-byte identity at 138-153).
#pragma once

#include <cstdint>

#define WYRL_VPDC0_AT 128u
#define WYRL_VPDC0_IDENTITY_AT 138u
#define WYRL_VPDC0_IDENTITY_BYTES 16u
#define WYRL_DEVICE_ID_TEXT_BYTES 33u // 32 digits and the terminator

// The identity as 32 upper-case hexadecimal digits and a NUL: 0, or 1 when
// the record holds no page 0xC0 long enough to carry it.
int32_t WyrlKULam_getDeviceIdFromVpdC0(const uint8_t *record, char *text);
