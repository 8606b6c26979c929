// The maker's Malvine and DORVA personalities: one vendor and product
// ("OXA", "Malvine"), told apart by the revision (Malvine 3..., DORVA 4 and
// later; 50 and 51 without clusters). INQUIRY byte 1 is 0x62; VPD 0xC0
// (66 bytes) carries the LUN's state code (the array's `lunState`), the
// port (0x0A + its index), the cluster (controller + 1), the LUN's identity
// and the array serial; VPD 0x83 also names the volume (ASCII, type 0); the
// host-id reservation.
#include "family_pages.h"
#include "personality.h"

#include <cstring>

namespace simsan
{
namespace
{

constexpr uint8_t kFirstPort = 0x0A;

void inquiry(const Exchange &, uint8_t *d)
{
    d[1] = 0x62;
}

std::vector<uint8_t> page_c0(const Exchange &x)
{
    std::vector<uint8_t> p(66, 0);
    p[0] = x.lu ? 0x00 : 0x7F;
    p[1] = 0xC0;
    p[3] = static_cast<uint8_t>(p.size() - 4);
    p[4] = x.array->config.lunStateCode;
    p[7] = static_cast<uint8_t>(kFirstPort + x.port.port);
    p[8] = static_cast<uint8_t>(x.controller() + 1);
    {
        std::lock_guard lock(x.lu->mutex);
        std::memcpy(&p[10], x.lu->config.naa.data(), 16);
    }
    put_text(&p[50], 16, x.array->config.serial);
    return p;
}

bool vpd(Exchange &x, uint8_t page)
{
    if (page == 0xC0) {
        reply_page(x, page_c0(x));
        return true;
    }
    if (page == 0x83) {
        reply_page(x, vpd83(x, {designator_of(0x02, 0x00, lun_name(x, 64))}));
        return true;
    }
    return false;
}

bool command(Exchange &x)
{
    if (x.opcode() != op::kPersistentReserveOut)
        return false;
    if ((x.cdb[2] & 0x0F) == 4) {
        handle_host_reservation(x);
        return true;
    }
    return family_pr_out_flags(x);
}

} // namespace

const Personality kWyrlPersonality = {
    "malvine", inquiry, {0xC0}, vpd, {}, nullptr, nullptr, {}, nullptr, nullptr, command, nullptr,
};

} // namespace simsan
