// How a Kalderion array encodes a volume in its standard INQUIRY data.
//
// The array serial is 12 hexadecimal digits: the first ten are the raw
// bytes 76 and 124-127, the last two are the characters of bytes 36-37. The
// 64-bit volume id is the serial (bits 12-59), the device number's low 12
// bits (bits 0-11) and its top digit (bits 60-63); the volume id's digits
// are spread over the INQUIRY bytes by microcode level as below.
#pragma once

#include "qv/san/fabric.h"

#include <cstdint>

namespace simsan
{

// The microcode level as hosts read it from INQUIRY bytes 32-35 and 89.
uint32_t kald_microcode_level(const uint8_t *inquiry);
// The volume id of a LUN (or gatekeeper device number) of a Kalderion array.
uint64_t kald_volume_id(const qv::san::ArrayConfig &array, uint32_t devnum);
// Writes a volume id into INQUIRY data whose revision bytes are set.
void kald_put_volume_id(uint64_t id, uint8_t *inquiry);

} // namespace simsan
