// Pieces of the other makers' families' pages.
#include "family_pages.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace simsan
{

std::vector<uint8_t> designator_of(uint8_t codeSet, uint8_t associationAndType, const uint8_t *bytes,
                                   size_t n)
{
    // The length byte is the last of the four header bytes and can count at most 255, so n must
    // not exceed that.
    std::vector<uint8_t> d = {codeSet, associationAndType, 0, static_cast<uint8_t>(n)};
    append(d, bytes, n);
    return d;
}

std::vector<uint8_t> designator_of(uint8_t codeSet, uint8_t associationAndType, std::string_view text)
{
    return designator_of(codeSet, associationAndType, reinterpret_cast<const uint8_t *>(text.data()),
                         text.size());
}

std::vector<uint8_t> identification_page(const Exchange &x,
                                         const std::vector<std::vector<uint8_t>> &designators)
{
    std::vector<uint8_t> page(4, 0);
    // 0x7F tells the initiator that no LUN is connected behind this path.
    page[0] = x.lu ? 0x00 : 0x7F;
    page[1] = 0x83;
    for (const auto &d : designators)
        append(page, d);
    // The page length leaves out the four header bytes and is known only once the designators are
    // in: designators of 20 and 8 bytes give 28.
    put16(&page[2], static_cast<uint32_t>(page.size() - 4));
    return page;
}

std::vector<uint8_t> relative_port_designator(uint16_t relativePort)
{
    uint8_t rel[4] = {0, 0, 0, 0};
    put16(rel + 2, relativePort);
    return designator_of(0x01, 0x94, rel, 4);
}

std::vector<uint8_t> port_group_designator(const Exchange &x)
{
    // The group follows from the controller alone, so ports of one controller report the same
    // group.
    uint8_t tpg[4] = {0, 0, 0, 0};
    put16(tpg + 2, target_port_group(x.controller()));
    return designator_of(0x01, 0x95, tpg, 4);
}

void reply_page(Exchange &x, std::vector<uint8_t> page)
{
    x.reply(std::move(page), get16(&x.cdb[3]));
}

std::string lun_name(const Exchange &x, size_t max)
{
    // The name is copied under the LUN's lock; x.lu must not be null here.
    std::lock_guard lock(x.lu->mutex);
    return x.lu->config.name.substr(0, max);
}

std::string serial_hex(std::string_view decimal, size_t width)
{
    // strtoul needs a terminated string, which a string_view does not promise, hence the copy.
    unsigned long value = std::strtoul(std::string(decimal).c_str(), nullptr, 10);
    char text[32];
    // The width is a minimum: "255" with width 4 gives "00FF", while a larger number keeps its
    // extra digits.
    std::snprintf(text, sizeof text, "%0*lX", static_cast<int>(width), value);
    return text;
}

} // namespace simsan
