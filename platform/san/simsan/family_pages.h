// Pieces of the VPD pages and INQUIRY fields that the families of the other
// makers build their answers from.
#pragma once

#include "target.h"

#include <cstdint>
#include <string_view>
#include <vector>

namespace simsan
{

// A designator: code set, association and type byte (byte 1), the bytes.
std::vector<uint8_t> designator_of(uint8_t codeSet, uint8_t associationAndType, const uint8_t *bytes,
                                   size_t n);
std::vector<uint8_t> designator_of(uint8_t codeSet, uint8_t associationAndType, std::string_view text);
// A VPD 0x83 page of the designators, in their order.
std::vector<uint8_t> identification_page(const Exchange &x,
                                         const std::vector<std::vector<uint8_t>> &designators);
// The relative target port and target port group designators of the path.
std::vector<uint8_t> relative_port_designator(uint16_t relativePort);
std::vector<uint8_t> port_group_designator(const Exchange &x);
// Answers a VPD page (cut to the CDB's allocation length).
void reply_page(Exchange &x, std::vector<uint8_t> page);
// A LUN's name, at most `max` characters.
std::string lun_name(const Exchange &x, size_t max);
// The array serial written as the hexadecimal number of its decimal digits
// (width digits, zero-filled): "6699" -> "1A2B".
std::string serial_hex(std::string_view decimal, size_t width);

} // namespace simsan
