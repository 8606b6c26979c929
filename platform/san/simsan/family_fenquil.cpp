// The maker's Fenquil personality: bricks of two controllers, each with
// front ports (f1, f2) and back-end ports (i1 to i4). VPD 0x83 holds the
// LUN's 8-byte NAA identifier, the volume name (ASCII, type 0), the
// relative target port numbered over bricks and controllers (brick x 20 +
// controller x 10 + slot + 1: slots 0 and 1 the front ports, 4 to 7 the
// back-end ports), the target port group and the host group (association
// 2, ASCII, type 0: the host's name).
#include "family_pages.h"
#include "personality.h"

namespace simsan
{
namespace
{

uint16_t relative_port(const Exchange &x)
{
    uint32_t c = x.controller(), p = static_cast<uint32_t>(x.port.port);
    uint32_t slot = p < 2 ? p : p + 2;
    return static_cast<uint16_t>((c / 2) * 20 + (c % 2) * 10 + slot + 1);
}

bool vpd(Exchange &x, uint8_t page)
{
    if (page != 0x83)
        return false;
    uint8_t naa[8];
    {
        std::lock_guard lock(x.lu->mutex);
        std::copy(x.lu->config.naa.begin(), x.lu->config.naa.begin() + 8, naa);
    }
    naa[0] = static_cast<uint8_t>(0x50 | (naa[0] & 0x0F)); // NAA 5
    reply_page(x, identification_page(x, {designator_of(0x01, 0x03, naa, 8),
                                          designator_of(0x02, 0x00, lun_name(x, 64)),
                                          relative_port_designator(relative_port(x)),
                                          port_group_designator(x), designator_of(0x02, 0x20, x.host)}));
    return true;
}

} // namespace

const Personality kFenquilPersonality = {
    "fenquil", nullptr, {}, vpd, {}, nullptr, nullptr, {}, nullptr, nullptr, nullptr, nullptr,
};

} // namespace simsan
