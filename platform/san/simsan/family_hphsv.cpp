// The HP HSV personality (HSV100, HSV110 under the array's vendor): two
// controllers, a LUN owned by one. INQUIRY 36-45 and 46-55 name the path's
// and the other controller, 96 bit 0 is set while the LUN is in transition
// (the array's `transitionReads` answers after a START STOP UNIT), bit 6 on
// the owner's paths, 130-137 the array's identity, 145 the controller (bit
// 2) and port (bit 0). START STOP UNIT moves the LUN to the controller it
// arrives on.
#include "family_pages.h"
#include "personality.h"

#include <cstring>

namespace simsan
{
namespace
{

void inquiry(const Exchange &x, uint8_t *d)
{
    const auto &controllers = x.array->config.controllers;
    uint32_t c = x.controller();
    put_text(&d[36], 10, controllers[c].name);
    put_text(&d[46], 10, controllers.size() > 1 ? controllers[1 - (c & 1)].name : "");
    if (x.lu && !x.lu->gatekeeper) {
        std::lock_guard lock(x.lu->mutex);
        if (x.lu->transitionLeft > 0) {
            d[96] |= 0x01;
            x.lu->transitionLeft--;
        }
        if (x.lu->owner == c)
            d[96] |= 0x40;
    }
    uint8_t identity[8] = {0x50, 0x00, 0x1F, 0xE1, 0, 0, 0, 0};
    put32(&identity[4], static_cast<uint32_t>(x.array->index));
    std::memcpy(&d[130], identity, 8);
    d[145] = static_cast<uint8_t>((c & 1) << 2 | (x.port.port & 1));
}

bool command(Exchange &x)
{
    if (x.opcode() != op::kStartStopUnit || !x.lu || x.lu->gatekeeper || !(x.cdb[4] & 0x01))
        return false;
    std::lock_guard lock(x.lu->mutex);
    x.lu->stopped = false;
    if (x.lu->owner != x.controller()) {
        set_owner(x, x.controller());
        x.lu->transitionLeft = x.array->config.transitionReads;
    }
    return true;
}

} // namespace

const Personality kHphsvPersonality = {
    "hphsv", inquiry, {}, nullptr, {}, nullptr, nullptr, {}, nullptr, nullptr, command, nullptr,
};

} // namespace simsan
