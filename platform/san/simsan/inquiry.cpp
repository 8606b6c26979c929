// INQUIRY (standard data and the VPD pages), REPORT LUNS and REQUEST SENSE.
#include "personality.h"
#include "target.h"

#include <algorithm>
#include <cstdio>

namespace simsan
{
namespace
{

// Byte 4 of the standard data holds the count of bytes after it, so this total gives 255 - 5 =
// 250.
constexpr size_t kStandardLength = 255;

// Byte 0 of the generic pages here comes from this, so they agree on whether the LUN exists.
uint8_t peripheral(const Exchange &x)
{
    // Qualifier 3, type 0x1F: no logical unit at this LUN for this host.
    return x.lu ? 0x00 : 0x7F;
}

// This list only advertises pages. Serving one is decided in handle_inquiry by the family's vpd
// hook or the switch, so a new family page also belongs in vpdPages. For vpdPages {0xC0, 0x83} the
// result is 00 80 83 C0 with length 4: the duplicate is skipped and the codes are put in ascending
// order.
std::vector<uint8_t> supported_pages(const Exchange &x)
{
    std::vector<uint8_t> codes = {0x00, 0x80, 0x83};
    for (uint8_t c : x.array->personality->vpdPages)
        if (std::find(codes.begin(), codes.end(), c) == codes.end())
            codes.push_back(c);
    std::sort(codes.begin(), codes.end());
    std::vector<uint8_t> page(4, 0);
    page[0] = peripheral(x);
    page[1] = 0x00;
    append(page, codes);
    put16(&page[2], static_cast<uint32_t>(codes.size()));
    return page;
}

// The array serial followed by the device number in at least four uppercase hexadecimal digits, so
// device 0x1A adds "001A" and LUNs of one array stay distinct. It needs x.lu, which handle_inquiry
// checks first.
std::vector<uint8_t> unit_serial(const Exchange &x)
{
    char devnum[8];
    std::snprintf(devnum, sizeof devnum, "%04X", x.lu->config.devnum);
    std::string serial = x.array->config.serial + devnum;
    std::vector<uint8_t> page(4, 0);
    page[0] = peripheral(x);
    page[1] = 0x80;
    append(page, serial);
    put16(&page[2], static_cast<uint32_t>(serial.size()));
    return page;
}

// One identification descriptor: a four-byte header, then the bytes. The second byte packs PIV in
// bit 7, the association in bits 4-5 and the type in the low four bits, so 0x94 is PIV,
// association 1, type 4. The length has one byte, so n must not exceed 255.
std::vector<uint8_t> designator(uint8_t codeSet, uint8_t typeAndAssociation, const uint8_t *bytes, size_t n)
{
    std::vector<uint8_t> d = {codeSet, typeAndAssociation, 0, static_cast<uint8_t>(n)};
    append(d, bytes, n);
    return d;
}

} // namespace

// Group numbers start at 1, so controller 0 is in group 1. Whatever else reports a group has to
// use this mapping to agree with page 0x83.
uint16_t target_port_group(uint32_t controller)
{
    return static_cast<uint16_t>(controller + 1);
}

// Also runs with no logical unit, so apart from the null test in peripheral it reads only the
// array's data.
std::vector<uint8_t> standard_inquiry(const Exchange &x)
{
    std::vector<uint8_t> d(kStandardLength, 0);
    const qv::san::ArrayConfig &a = x.array->config;
    d[0] = peripheral(x);
    d[2] = 0x05; // SPC-3
    d[3] = 0x12; // HiSup, response data format 2
    d[4] = static_cast<uint8_t>(kStandardLength - 5);
    // These are the TPGS bits, 0x10 implicit and 0x20 explicit. Active/passive leaves them zero,
    // which tells hosts not to use ALUA.
    switch (a.ownership) {
    case qv::san::Ownership::Alua:
        d[5] = 0x30; // implicit and explicit asymmetric access
        break;
    case qv::san::Ownership::ActiveActive:
        d[5] = 0x10; // implicit only: every group is always active/optimized
        break;
    case qv::san::Ownership::ActivePassive:
        break;
    }
    d[6] = 0x10; // MultiP
    d[7] = 0x02; // CmdQue
    put_text(&d[8], 8, a.vendor);
    put_text(&d[16], 16, a.model);
    put_text(&d[32], 4, a.microcode.substr(0, 4));
    // The family comes last so that it can overwrite generic bytes, and after bytes 32-35 are
    // filled, since kald_put_volume_id needs the revision in place.
    if (x.array->personality->inquiry)
        x.array->personality->inquiry(x, d.data());
    return d;
}

// Entries in extra must be complete designators with their own headers; they go between the
// logical unit and the port entries. Without extras the page length is 20 + 8 + 8 = 36.
std::vector<uint8_t> vpd83(const Exchange &x, const std::vector<std::vector<uint8_t>> &extra)
{
    std::vector<uint8_t> page(4, 0);
    page[0] = peripheral(x);
    page[1] = 0x83;
    auto add = [&](const std::vector<uint8_t> &d) { simsan::append(page, d); };
    // Logical unit: NAA (binary, association 0, type 3).
    add(designator(0x01, 0x03, x.lu->config.naa.data(), 16));
    for (const auto &d : extra)
        add(d);
    // Target port: relative target port (type 4) and target port group
    // (type 5), association 1, PIV set, Fibre Channel.
    uint8_t rel[4] = {0, 0, 0, 0};
    put16(rel + 2, x.port.relativePort);
    add(designator(0x01, 0x94, rel, 4));
    uint8_t tpg[4] = {0, 0, 0, 0};
    put16(tpg + 2, target_port_group(x.controller()));
    add(designator(0x01, 0x95, tpg, 4));
    put16(&page[2], static_cast<uint32_t>(page.size() - 4));
    return page;
}

void handle_inquiry(Exchange &x)
{
    bool evpd = x.cdb[1] & 0x01;
    uint8_t page = x.cdb[2];
    uint32_t allocation = get16(&x.cdb[3]);
    // Bit 1 is the obsolete command support data request, and a page code means something only
    // with EVPD set.
    if ((x.cdb[1] & 0x02) || (!evpd && page != 0)) {
        x.fail(sense::kInvalidFieldInCdb);
        return;
    }
    if (!evpd) {
        x.reply(standard_inquiry(x), allocation);
        return;
    }
    // Standard data could still be answered with byte 0 as 0x7F, but the serial and identification
    // pages dereference x.lu.
    if (!x.lu) {
        x.fail(sense::kLunNotSupported);
        return;
    }
    const Personality *family = x.array->personality;
    // The family goes first and can replace a generic page. True means it has dealt with the
    // request, perhaps by failing it. Good data is cut to the allocation length here because the
    // hook may have filled x.data itself.
    if (family->vpd && family->vpd(x, page)) {
        if (x.status == kStatusGood && x.data.size() > allocation)
            x.data.resize(allocation);
        return;
    }
    switch (page) {
    case 0x00:
        x.reply(supported_pages(x), allocation);
        break;
    case 0x80:
        x.reply(unit_serial(x), allocation);
        break;
    case 0x83:
        x.reply(vpd83(x), allocation);
        break;
    default:
        x.fail(sense::kInvalidFieldInCdb);
    }
}

void handle_report_luns(Exchange &x)
{
    uint8_t select = x.cdb[2];
    uint32_t allocation = get32(&x.cdb[6]);
    // Sixteen bytes hold the header and one entry, the least a host may ask for.
    if (select > 2 || allocation < 16) {
        x.fail(sense::kInvalidFieldInCdb);
        return;
    }
    // A copy, so that offering LUN 0 for the gatekeeper does not alter the exchange's own list.
    std::vector<uint32_t> luns = x.visibleLuns;
    if (luns.empty() && x.array->gatekeeper)
        luns.push_back(0);
    std::vector<uint8_t> d(8 + 8 * luns.size(), 0);
    // The length counts bytes of entries: three LUNs give 24.
    put32(&d[0], static_cast<uint32_t>(8 * luns.size()));
    for (size_t i = 0; i < luns.size(); ++i) {
        uint8_t *e = &d[8 + 8 * i];
        // LUN 5 is encoded as 00 05, and LUN 300 (0x12C) as 41 2C. The flat form has 14 bits for
        // the number, so it reaches 16383.
        if (luns[i] < 256) {
            e[1] = static_cast<uint8_t>(luns[i]); // peripheral device addressing
        } else {
            e[0] = static_cast<uint8_t>(0x40 | (luns[i] >> 8)); // flat space addressing
            e[1] = static_cast<uint8_t>(luns[i]);
        }
    }
    x.reply(std::move(d), allocation);
}

// Conditions are returned as data, even for a missing LUN, and one call reports one condition:
// power-on first, then the oldest queued attention, then the stopped state.
void handle_request_sense(Exchange &x)
{
    bool descriptor = x.cdb[1] & 0x01;
    uint32_t allocation = x.cdb[4];
    SenseCode code{kNoSense, 0, 0};
    if (!x.lu) {
        code = sense::kLunNotSupported;
    } else {
        std::lock_guard lock(x.lu->mutex);
        // Reporting a unit attention here clears it, as a CHECK CONDITION would.
        if (x.lu->powerOnPending && x.lu->poweredOn.insert(x.nexus).second) {
            // The insert succeeds once per nexus, so each nexus hears of the power-on a single
            // time. It supersedes whatever was queued for that nexus before.
            x.lu->unitAttentions.erase(x.nexus);
            code = sense::kPowerOnReset;
        } else if (auto it = x.lu->unitAttentions.find(x.nexus);
                   it != x.lu->unitAttentions.end() && !it->second.empty()) {
            code = it->second.front();
            it->second.pop_front();
        } else if (x.lu->stopped) {
            code = sense::kStartUnitRequired;
        }
    }
    x.reply(build_sense(descriptor, code), allocation);
}

} // namespace simsan
