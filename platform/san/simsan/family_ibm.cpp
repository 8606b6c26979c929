// The IBM personality, by model (the array's `model`): "2105F20" and the
// like (VPD 0x83 first names the LUN by a 32-byte T10 designator; serial at
// INQUIRY 39-43; port at 97), "2107900" (the LUN's NAA identifier first;
// serial at 36-42; INQUIRY 96 and 97 give the port), "2810XIV" (an EUI-64
// first, then the relative target port, the volume name from designator
// byte 8 and the host group name from byte 9; the serial's decimal digits
// at 36-39 as a hexadecimal number).
#include "family_pages.h"
#include "personality.h"

#include <cstring>

namespace simsan
{
namespace
{

bool model_is(const Exchange &x, const char *prefix)
{
    return x.array->config.model.rfind(prefix, 0) == 0;
}

void inquiry(const Exchange &x, uint8_t *d)
{
    const std::string &serial = x.array->config.serial;
    if (model_is(x, "2105")) {
        put_text(&d[39], 5, serial);
        d[97] = static_cast<uint8_t>(x.controller() << 4 | x.port.port);
    } else if (model_is(x, "2107")) {
        put_text(&d[36], 7, serial);
        d[96] = static_cast<uint8_t>(0x10 + x.controller());
        d[97] = static_cast<uint8_t>(x.controller() << 4 | x.port.port);
    } else {
        put_text(&d[36], 4, serial_hex(serial, 4));
    }
}

bool vpd(Exchange &x, uint8_t page)
{
    if (page != 0x83)
        return false;
    std::array<uint8_t, 16> naa;
    {
        std::lock_guard lock(x.lu->mutex);
        naa = x.lu->config.naa;
    }
    if (model_is(x, "2105")) {
        std::string t10 = "IBM     2105" + hex_string(naa.data() + 6, 10);
        reply_page(x, identification_page(x, {designator_of(0x02, 0x01, t10.substr(0, 32)),
                                              relative_port_designator(x.port.relativePort),
                                              port_group_designator(x)}));
    } else if (model_is(x, "2107")) {
        reply_page(x, vpd83(x));
    } else {
        uint8_t port[4] = {0, 0, static_cast<uint8_t>(x.controller()), static_cast<uint8_t>(x.port.port)};
        reply_page(x, identification_page(x, {designator_of(0x01, 0x02, naa.data() + 8, 8),
                                              designator_of(0x01, 0x94, port, 4),
                                              designator_of(0x02, 0x00, "vol:" + lun_name(x, 56)),
                                              designator_of(0x02, 0x00, "host:" + x.host.substr(0, 56)),
                                              port_group_designator(x)}));
    }
    return true;
}

} // namespace

const Personality kIbmPersonality = {
    "ibm", inquiry, {}, vpd, {}, nullptr, nullptr, {}, nullptr, nullptr, nullptr, nullptr,
};

} // namespace simsan
