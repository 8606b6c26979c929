// The Kalderion personality: vendor "OXA", product "KALDERION" (and the
// "KOTHLUNZ" gatekeeper) with the volume id in the vendor-specific INQUIRY
// bytes, the constituents page 0x8B, the port-data and I/O tagging log pages
// 0x3D and 0x3C, host registration, mount and performance statistics by LOG
// SELECT (pages 0x3D, 0x3C and 0x3E), the identity vendor command 0xEF, the
// host-id reservation, and tagged WRITE / READ BUFFER exchanges.
#include "kalderion.h"
#include "personality.h"
#include "state_db.h"
#include "target.h"

#include <cctype>
#include <cstring>
#include <set>

namespace simsan
{
namespace
{

constexpr char kVendor[] = "OXA";
constexpr char kGatekeeperProduct[] = "KOTHLUNZ";

unsigned hex_value(uint8_t c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return 0;
}

unsigned hex2(const uint8_t *p)
{
    return hex_value(p[0]) * 16 + hex_value(p[1]);
}

uint8_t bcd(const char *digits)
{
    return static_cast<uint8_t>(hex_value(static_cast<uint8_t>(digits[0])) << 4 |
                                hex_value(static_cast<uint8_t>(digits[1])));
}

// A base-72 digit: characters that are never hexadecimal digits.
char base72(unsigned d)
{
    if (d < 15)
        return static_cast<char>(d + 33);
    if (d < 22)
        return static_cast<char>(d + 43);
    if (d < 48)
        return static_cast<char>(d + 49);
    return static_cast<char>(d + 55);
}

// Director number and processor letter from a director name such as "1A"
// or "DIR-16C"; the controller's position when the name has none.
uint8_t director_byte(const qv::san::ArrayConfig &a, uint32_t controller)
{
    const std::string &name = a.controllers[controller].name;
    unsigned number = 0;
    bool digits = false;
    char letter = 'a';
    for (char c : name) {
        if (std::isdigit(static_cast<unsigned char>(c))) {
            number = number * 10 + static_cast<unsigned>(c - '0');
            digits = true;
        } else if (std::isalpha(static_cast<unsigned char>(c))) {
            letter = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
    }
    if (!digits || number == 0 || number > 16)
        number = controller + 1;
    unsigned processor = letter >= 'a' && letter <= 'p' ? static_cast<unsigned>(letter - 'a') : 0;
    return static_cast<uint8_t>(processor << 4 | (number - 1));
}

// The port identification the array reports: director byte, processor,
// port number, relative port.
void port_identification(const Exchange &x, uint8_t out[6])
{
    out[0] = director_byte(x.array->config, x.controller());
    out[1] = 0;
    out[2] = static_cast<uint8_t>(out[0] >> 4);
    out[3] = static_cast<uint8_t>(x.port.port);
    put16(out + 4, x.port.relativePort);
}

void inquiry(const Exchange &x, uint8_t *d)
{
    const qv::san::ArrayConfig &a = x.array->config;
    bool gatekeeper = x.lu && x.lu->gatekeeper;
    put_text(&d[8], 8, kVendor);
    put_text(&d[16], 16, gatekeeper ? kGatekeeperProduct : a.model);
    // Revision: the microcode family and level; bytes 88-91 carry the full
    // microcode (major and minor) in binary-coded decimal.
    std::string mc = a.microcode;
    put_text(&d[32], 4, mc.substr(0, 4));
    d[88] = bcd(mc.c_str());
    d[89] = bcd(mc.c_str() + 2);
    if (mc.size() >= 9 && mc[4] == '.') {
        d[90] = bcd(mc.c_str() + 5);
        d[91] = bcd(mc.c_str() + 7);
    }
    if (!x.lu)
        return;
    d[43] = '0';
    d[108] = 0x10; // fibre adapter ports ("FA")
    d[115] = static_cast<uint8_t>(x.port.port);
    d[122] = director_byte(a, x.controller());
    d[123] = static_cast<uint8_t>(x.port.port);
    d[136] = 0x08; // the constituents page is available
    {
        std::lock_guard lock(x.lu->mutex);
        if (x.lu->stopped)
            d[109] |= 0x20; // not ready
    }
    kald_put_volume_id(kald_volume_id(a, gatekeeper ? a.gatekeeperDevnum : x.lu->config.devnum), d);
}

std::vector<uint8_t> designator(uint8_t codeSet, uint8_t typeAndAssociation, const uint8_t *bytes, size_t n)
{
    std::vector<uint8_t> d = {codeSet, typeAndAssociation, 0, static_cast<uint8_t>(n)};
    append(d, bytes, n);
    return d;
}

// A sub-page of the constituents page: a 4-byte prefix, then a VPD page.
std::vector<uint8_t> sub_page(uint8_t code, const std::vector<uint8_t> &body)
{
    std::vector<uint8_t> page = {0x01, 0x00, 0x00, 0x00, 0x00, code, 0x00, 0x00};
    append(page, body);
    put16(&page[6], static_cast<uint32_t>(body.size()));
    put16(&page[2], static_cast<uint32_t>(page.size() - 4));
    return page;
}

// An item of the serial and microcode sub-pages: 4-byte header with the
// length in its bytes 2-3, then the characters.
std::vector<uint8_t> text_item(const std::string &text)
{
    std::vector<uint8_t> item(4, 0);
    put16(&item[2], static_cast<uint32_t>(text.size()));
    append(item, text);
    return item;
}

std::vector<uint8_t> constituents(const Exchange &x)
{
    const qv::san::ArrayConfig &a = x.array->config;
    uint32_t devnum = x.lu->gatekeeper ? a.gatekeeperDevnum : x.lu->config.devnum;
    // The device number as the array names its devices: five upper-case
    // hexadecimal digits, the rest of the 8-byte field NUL.
    uint8_t number[8] = {};
    for (int k = 0; k < 5; ++k)
        number[k] = static_cast<uint8_t>(hex_digit(devnum >> (4 * (4 - k)) & 0xF));
    uint8_t port[6];
    port_identification(x, port);
    std::vector<uint8_t> ids = designator(0x01, 0x00, number, 8);
    std::vector<uint8_t> p = designator(0x01, 0x10, port, 6);
    append(ids, p);
    std::vector<uint8_t> contents = sub_page(0x83, ids);
    std::vector<uint8_t> serial = sub_page(0xE3, text_item(a.serial));
    std::vector<uint8_t> micro = sub_page(0xE4, text_item(a.microcode.substr(0, 4)));
    append(contents, serial);
    append(contents, micro);
    std::vector<uint8_t> entry(36, 0);
    entry[1] = 3; // the volume's own constituents
    put16(&entry[34], static_cast<uint32_t>(contents.size()));
    append(entry, contents);
    std::vector<uint8_t> page = {0x00, 0x8B, 0x00, 0x00};
    append(page, entry);
    put16(&page[2], static_cast<uint32_t>(page.size() - 4));
    return page;
}

// Microcode families before "59" know no constituents page.
bool older_family(const qv::san::ArrayConfig &a)
{
    return a.microcode.size() < 2 || hex2(reinterpret_cast<const uint8_t *>(a.microcode.data())) < 0x59;
}

bool vpd(Exchange &x, uint8_t page)
{
    uint32_t allocation = get16(&x.cdb[3]);
    if (page == 0x8B && older_family(x.array->config)) {
        x.fail(sense::kInvalidFieldInCdb);
        return true;
    }
    if (page == 0x8B) {
        x.reply(constituents(x), allocation);
        return true;
    }
    if (page == 0x83 && x.lu->gatekeeper) {
        // The gatekeeper names its port among the logical unit's designators.
        uint8_t port[6];
        port_identification(x, port);
        x.reply(vpd83(x, {designator(0x01, 0x00, port, 6)}), allocation);
        return true;
    }
    return false;
}

bool log_sense(Exchange &x, uint8_t page, std::vector<uint8_t> &out)
{
    const qv::san::ArrayConfig &a = x.array->config;
    if (page == 0x3D) {
        // Port data: version, host registration version, master switches,
        // and the initiator group (the host) the nexus belongs to.
        out.assign(88, 0);
        out[0] = 0x3D;
        put16(&out[2], static_cast<uint32_t>(out.size() - 4));
        out[8] = 1;
        out[10] = 2;
        out[15] = a.switches;
        std::memcpy(&out[16], x.host.data(), std::min<size_t>(x.host.size(), 31));
        return true;
    }
    if (page == 0x3C) {
        // I/O tagging: the process-name table, on (1) or off (15).
        out.assign(12, 0);
        out[0] = 0x3C;
        out[9] = 1;
        out[10] = a.pnt.empty() ? 15 : 1;
        out[11] = static_cast<uint8_t>(a.pnt.size());
        for (size_t i = 0; i < a.pnt.size(); ++i) {
            uint8_t e[33] = {static_cast<uint8_t>(i)};
            std::memcpy(e + 1, a.pnt[i].data(), std::min<size_t>(a.pnt[i].size(), 32));
            append(out, e, sizeof e);
        }
        put16(&out[2], static_cast<uint32_t>(out.size() - 4));
        return true;
    }
    return false;
}

bool log_select(Exchange &x, uint8_t page, const uint8_t *list, size_t length)
{
    HostData data;
    data.array = x.array->config.name;
    data.initiator = x.nexus.initiator;
    data.target = x.nexus.target;
    data.host = x.host;
    data.page = page;
    if (page == 0x3D) {
        // Host registration: the payload after an 8-byte header.
        if (length < 8) {
            x.fail(sense::kParameterListLength);
            return true;
        }
        // A full registration table takes no new host, but the host's
        // indication that it found the table full (payload byte 3).
        bool indication = length > 8 + 3 && (list[8 + 3] == 1 || list[8 + 3] == 0xFF);
        if (uint32_t room = x.array->config.hostTable; room != 0 && !indication) {
            std::set<std::string> hosts;
            for (const HostData &d : x.db->host_data(x.array->config.name))
                if (d.page == 0x3D)
                    hosts.insert(d.host);
            if (!hosts.count(x.host) && hosts.size() >= room) {
                x.fail(sense::kHostTableFull);
                return true;
            }
        }
        data.payload.assign(list + 8, list + length);
    } else if (page == 0x3C) {
        // Mount statistics: 73-byte entries after a 12-byte header.
        uint32_t count = get16(list + 10);
        if (length < 12 || list[5] != 1 || 12 + 73ull * count != length) {
            x.fail(sense::kInvalidFieldInParameters);
            return true;
        }
        data.payload.assign(list + 12, list + length);
    } else if (page == 0x3E) {
        // Performance statistics: 72-byte volume records after an 80-byte
        // header (the host name at 10, its UUID at 42, the count at 78);
        // the whole list is kept.
        uint32_t count = length >= 80 ? get16(list + 78) : 0;
        if (length < 80 || get16(list + 4) != 1 || list[9] != 1 || 80 + 72ull * count != length) {
            x.fail(sense::kInvalidFieldInParameters);
            return true;
        }
        data.payload.assign(list, list + length);
    } else {
        return false;
    }
    x.db->save_host_data(data);
    return true;
}

// The identity reply of vendor command 0xEF (sub-command 8): the volume id
// spread over eight bytes as hosts reassemble it.
void identity(Exchange &x)
{
    const qv::san::ArrayConfig &a = x.array->config;
    uint64_t id = kald_volume_id(a, x.lu->gatekeeper ? a.gatekeeperDevnum : x.lu->config.devnum);
    std::vector<uint8_t> d(24, 0);
    d[0] = 0x24;
    d[1] = x.lu->gatekeeper ? 1 : 0;
    for (int k = 0; k < 6; ++k)
        d[2 + k] = static_cast<uint8_t>(id >> (52 - 8 * k));
    d[8] = static_cast<uint8_t>((id >> 60) << 4 | ((id >> 8) & 0x0F));
    d[9] = static_cast<uint8_t>(id);
    x.reply(std::move(d), get24(&x.cdb[6]));
}

// WRITE / READ BUFFER mode 1: a tagged exchange. A write whose buffer id
// has bits 0 and 4 set (and bit 1 clear) starts the tag's data anew, other
// writes append; a read returns the data, and one whose buffer id has bits
// 0 and 1 clear ends the exchange.
bool tagged_buffer(Exchange &x)
{
    uint8_t id = x.cdb[2];
    uint16_t tag = get16(&x.cdb[4]);
    uint32_t length = get24(&x.cdb[6]);
    std::lock_guard lock(x.lu->mutex);
    if (x.opcode() == op::kWriteBuffer) {
        if (x.dataOut.size() < length) {
            x.fail(sense::kDataPhaseError);
            return true;
        }
        std::vector<uint8_t> &box = x.lu->mailboxes[tag];
        if ((id & 0x13) == 0x11)
            box.clear();
        if (box.size() + length > 1u << 20) {
            x.fail(sense::kInvalidFieldInCdb);
            return true;
        }
        append(box, x.dataOut.data(), length);
        x.dataOutTaken = length;
        return true;
    }
    auto it = x.lu->mailboxes.find(tag);
    std::vector<uint8_t> data = it == x.lu->mailboxes.end() ? std::vector<uint8_t>() : it->second;
    if ((id & 0x03) == 0 && it != x.lu->mailboxes.end())
        x.lu->mailboxes.erase(it);
    x.reply(std::move(data), length);
    return true;
}

bool command(Exchange &x)
{
    switch (x.opcode()) {
    case op::kVendorEF:
        if (x.cdbLength < 10 || x.cdb[2] != 8) {
            x.fail(sense::kInvalidFieldInCdb);
            return true;
        }
        identity(x);
        return true;
    case op::kPersistentReserveOut:
        if ((x.cdb[2] & 0x0F) == 4) {
            handle_host_reservation(x);
            return true;
        }
        return family_pr_out_flags(x);
    case op::kWriteBuffer:
    case op::kReadBuffer:
        if ((x.cdb[1] & 0x1F) == 0x01)
            return tagged_buffer(x);
        return false;
    default:
        return false;
    }
}

bool exempt(const Exchange &x)
{
    return x.opcode() == op::kVendorEF;
}

} // namespace

uint32_t kald_microcode_level(const uint8_t *inq)
{
    if (hex2(inq + 32) > 0x58)
        return inq[89];
    if (std::memcmp(inq + 8, "OXA     ", 8) == 0 && std::memcmp(inq + 16, kGatekeeperProduct, 8) == 0 &&
        hex2(inq + 34) > 0)
        return inq[89];
    return static_cast<uint32_t>((inq[34] - '0') * 10 + (inq[35] - '0'));
}

uint64_t kald_volume_id(const qv::san::ArrayConfig &a, uint32_t devnum)
{
    const auto *s = reinterpret_cast<const uint8_t *>(a.serial.data());
    uint64_t id = 0;
    for (int k = 0; k < 5; ++k)
        id = id << 8 | hex2(s + 2 * k);
    id = id << 4 | hex_value(s[10]);
    id = id << 4 | hex_value(s[11]);
    id = id << 12 | (devnum & 0xFFF);
    return id | uint64_t(devnum >> 12 & 0xF) << 60;
}

void kald_put_volume_id(uint64_t id, uint8_t *d)
{
    uint32_t level = kald_microcode_level(d);
    bool top = id >= 0x1000000000000000ull;
    d[128] = static_cast<uint8_t>(id >> 12);
    d[127] = static_cast<uint8_t>(id >> 20);
    d[126] = static_cast<uint8_t>(id >> 28);
    d[125] = static_cast<uint8_t>(id >> 36);
    d[124] = static_cast<uint8_t>(id >> 44);
    d[76] = static_cast<uint8_t>(id >> 52);
    d[132] = static_cast<uint8_t>(hex_digit(static_cast<unsigned>(id >> 60)));
    d[36] = static_cast<uint8_t>(hex_digit(static_cast<unsigned>(id >> 16)));
    d[37] = static_cast<uint8_t>(hex_digit(static_cast<unsigned>(id >> 12)));
    uint8_t d8 = static_cast<uint8_t>(hex_digit(static_cast<unsigned>(id >> 8)));
    uint8_t d4 = static_cast<uint8_t>(hex_digit(static_cast<unsigned>(id >> 4)));
    uint8_t d0 = static_cast<uint8_t>(hex_digit(static_cast<unsigned>(id)));
    if (level < 71) {
        d[38] = d8;
        d[39] = d4;
        d[40] = d0;
        d[133] = top ? d8 : '0';
        d[134] = top ? d4 : '0';
        d[135] = top ? d0 : '0';
    } else {
        d[137] = '0';
        d[133] = d8;
        d[134] = d4;
        d[135] = d0;
        unsigned u = static_cast<unsigned>((id >> 60) << 12) + static_cast<unsigned>(id & 0xFFF);
        if (u < 0x2000) {
            d[38] = d8;
            d[39] = d4;
            d[40] = d0;
        } else {
            unsigned v = u - 0x2000;
            d[38] = static_cast<uint8_t>(base72((v / 5184) % 72));
            d[39] = static_cast<uint8_t>(base72((v / 72) % 72));
            d[40] = static_cast<uint8_t>(base72(v % 72));
        }
    }
    unsigned x = hex_value(d[43]);
    if ((x >= 8) != top)
        x ^= 8;
    d[43] = static_cast<uint8_t>(hex_digit(x));
}

const Personality kKalderionPersonality = {
    "kalderion", inquiry,      {0x8B},    vpd,        {},      nullptr,
    nullptr,     {0x3C, 0x3D}, log_sense, log_select, command, exempt,
};

} // namespace simsan
