// The NetApp personality: the array's name at INQUIRY byte 96; VPD 0x83
// with the T10 vendor identification ("NETAPP  LUN " and the LUN's
// identity), the LUN's NAA identifier, the relative target port, the
// target port's 16-byte NAA identifier (byte 7 is 1, bytes 11-12 the
// controller and port), the target port group and the target device's T10
// name ("NETAPP  ARRAY  " and the array serial). Port groups are simsan's
// ALUA groups.
#include "family_pages.h"
#include "personality.h"

#include <cstring>

namespace simsan
{
namespace
{

void inquiry(const Exchange &x, uint8_t *d)
{
    put_text(&d[96], 21, x.array->config.name);
}

bool vpd(Exchange &x, uint8_t page)
{
    if (page != 0x83)
        return false;
    std::string identity;
    {
        std::lock_guard lock(x.lu->mutex);
        identity = hex_string(x.lu->config.naa.data() + 6, 10);
    }
    std::string t10 = "NETAPP  LUN " + identity;
    uint8_t target[16] = {0x60, 0x0A, 0x09, 0x80, 0, 0, 0, 0x01};
    target[11] = static_cast<uint8_t>(x.controller());
    target[12] = static_cast<uint8_t>(x.port.port + 1);
    std::vector<uint8_t> naa(16);
    {
        std::lock_guard lock(x.lu->mutex);
        std::memcpy(naa.data(), x.lu->config.naa.data(), 16);
    }
    reply_page(
        x, identification_page(x, {designator_of(0x02, 0x01, t10.substr(0, 32)),
                                   designator_of(0x01, 0x03, naa.data(), 16),
                                   relative_port_designator(x.port.relativePort),
                                   designator_of(0x01, 0x93, target, 16), port_group_designator(x),
                                   designator_of(0x02, 0x21, "NETAPP  ARRAY  " + x.array->config.serial)}));
    return true;
}

} // namespace

const Personality kNetappPersonality = {
    "netapp", inquiry, {}, vpd, {}, nullptr, nullptr, {}, nullptr, nullptr, nullptr, nullptr,
};

} // namespace simsan
