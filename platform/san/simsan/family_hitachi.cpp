// The Hitachi and HP XP personalities. The "OPEN-" emulation types come in
// two groups by the revision's first digit (the array's `microcode`): 4
// (group A: INQUIRY 37-39 the revision, 40-43 the serial's digits as a
// hexadecimal number) and 5 (group B: 36-37 the revision, 38 the serial's
// letter, 39-43 its digits in hexadecimal). Hitachi's "DF600F" (INQUIRY
// 38-43 the serial, 49 the controller bit, 50 the port character, 128-131
// "DF00") and HP's later HSV models (INQUIRY 154-169 the serial, 185 a
// base-36 digit of controller and port, on simsan's ALUA groups).
// VPD 0x83 first names the LUN (Hitachi: T10, type 1; HP: ASCII, type 0;
// both 20 characters; HSV: the NAA identifier), then a two-byte designator
// of the controller and the port.
#include "family_pages.h"
#include "personality.h"

#include <cctype>

namespace simsan
{
namespace
{

enum class Group { A, B, D, H };

Group group_of(const Exchange &x)
{
    const qv::san::ArrayConfig &a = x.array->config;
    if (a.model.rfind("DF600F", 0) == 0)
        return Group::D;
    if (a.model.rfind("HSV", 0) == 0)
        return Group::H;
    return a.microcode[0] == '5' ? Group::B : Group::A;
}

bool hp(const Exchange &x)
{
    return x.array->config.family == "hpxp";
}

void inquiry(const Exchange &x, uint8_t *d)
{
    const qv::san::ArrayConfig &a = x.array->config;
    const std::string &serial = a.serial;
    switch (group_of(x)) {
    case Group::A:
        put_text(&d[36], 4, " " + a.microcode.substr(0, 3));
        put_text(&d[40], 4, serial_hex(serial, 4));
        break;
    case Group::B: {
        bool letter = !serial.empty() && std::isalpha(static_cast<unsigned char>(serial[0]));
        put_text(&d[36], 2, a.microcode.substr(0, 2));
        d[38] = letter ? static_cast<uint8_t>(serial[0]) : ' ';
        put_text(&d[39], 5, serial_hex(letter ? serial.substr(1) : serial, 5));
        break;
    }
    case Group::D:
        put_text(&d[38], 6, serial);
        d[49] = static_cast<uint8_t>(x.controller() << 1);
        d[50] = static_cast<uint8_t>('0' + x.port.port);
        put_text(&d[128], 4, "DF00");
        break;
    case Group::H: {
        put_text(&d[154], 16, serial);
        uint32_t v = (x.controller() != 0 ? 4u : 0u) | (static_cast<uint32_t>(x.port.port) & 3u);
        d[185] = static_cast<uint8_t>('0' + v);
        break;
    }
    }
}

bool vpd(Exchange &x, uint8_t page)
{
    if (page != 0x83)
        return false;
    if (group_of(x) == Group::H) {
        reply_page(x, vpd83(x));
        return true;
    }
    std::string identity;
    {
        std::lock_guard lock(x.lu->mutex);
        identity = hex_string(x.lu->config.naa.data() + 10, 6);
    }
    std::vector<uint8_t> first = hp(x) ? designator_of(0x02, 0x00, "50060E80" + identity)
                                       : designator_of(0x02, 0x01, "HITACHI " + identity);
    uint8_t port[2];
    if (hp(x)) {
        port[0] = static_cast<uint8_t>('1' + x.controller());
        port[1] = static_cast<uint8_t>('A' + x.port.port);
    } else {
        port[0] = static_cast<uint8_t>(4 + x.controller());
        port[1] = static_cast<uint8_t>(x.port.port);
    }
    reply_page(
        x, identification_page(x, {first, designator_of(0x01, 0x00, port, 2),
                                   relative_port_designator(x.port.relativePort), port_group_designator(x)}));
    return true;
}

} // namespace

const Personality kHitachiPersonality = {
    "hitachi", inquiry, {}, vpd, {}, nullptr, nullptr, {}, nullptr, nullptr, nullptr, nullptr,
};
const Personality kHpxpPersonality = {
    "hpxp", inquiry, {}, vpd, {}, nullptr, nullptr, {}, nullptr, nullptr, nullptr, nullptr,
};

} // namespace simsan
