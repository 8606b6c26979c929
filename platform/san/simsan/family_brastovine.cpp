// The maker's Brastovine personality: VPD 0x83 with the LUN's 16-byte NAA
// identifier, the target device's 8-byte NAA identifier (association 2)
// and the relative target port; the ASCII operating definition page VPD
// 0x82 "CID:<controller name>|VolName:<LUN name>|SysName:<array name>",
// ended by a zero byte.
#include "family_pages.h"
#include "personality.h"

namespace simsan
{
namespace
{

std::vector<uint8_t> page_82(const Exchange &x)
{
    std::string text = "CID:" + x.array->config.controllers[x.controller()].name +
                       "|VolName:" + lun_name(x, 64) + "|SysName:" + x.array->config.name;
    std::vector<uint8_t> p = {static_cast<uint8_t>(x.lu ? 0x00 : 0x7F), 0x82, 0, 0, 0};
    append(p, text);
    p.push_back(0);
    put16(&p[2], static_cast<uint32_t>(p.size() - 4));
    p[4] = static_cast<uint8_t>(text.size() < 255 ? text.size() : 255);
    return p;
}

bool vpd(Exchange &x, uint8_t page)
{
    if (page == 0x82) {
        reply_page(x, page_82(x));
        return true;
    }
    if (page != 0x83)
        return false;
    // The target device: one identifier for every LUN of the array.
    uint8_t device[8] = {0x50, 0x0B, 0x57, 0x00, 0, 0, 0, 0x01};
    put16(&device[4], static_cast<uint32_t>(x.array->index));
    reply_page(x, vpd83(x, {designator_of(0x01, 0x23, device, 8)}));
    return true;
}

} // namespace

const Personality kBrastovinePersonality = {
    "brastovine", nullptr, {0x82}, vpd, {}, nullptr, nullptr, {}, nullptr, nullptr, nullptr, nullptr,
};

} // namespace simsan
