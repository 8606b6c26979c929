// The QRT personality: vendor "QRT" arrays with two storage processors,
// A and B. Vendor-specific INQUIRY bytes with the model; VPD 0xC0 with the
// LUN's state, ownership and identity; a VPD 0x83 whose second designator
// carries the array's LUN number; trespass by MODE SELECT page 0x22; the
// peer-processor page 0x25; vendor command 0xEF (nice names, identity, host
// registration query) and 0xEE (host registration set); the host-id
// reservation; the "LUNZ" gatekeeper.
#include "personality.h"
#include "state_db.h"
#include "target.h"

#include <cstring>

namespace simsan
{
namespace
{

constexpr char kVendor[] = "QRT";
// The array's host registration set command (its query is 0xEF sub-command 1).
constexpr uint8_t kVendorEE = 0xEE;
constexpr char kGatekeeperProduct[] = "LUNZ";
// Where the vendor-specific model fields sit (offsets the array reports in
// bytes 159 and 160).
constexpr uint8_t kModelNameOffset = 8;  // model name at byte 160 + 8
constexpr uint8_t kFamilyTextOffset = 0; // family text at byte 161 + 0

// Access state codes of VPD 0xC0 byte 28: the owner's paths, and the live
// paths of the other processor (passive, but usable after a trespass).
constexpr uint8_t kOwnerPath = 4;
constexpr uint8_t kOtherPath = 6;
// LUN state codes of VPD 0xC0 byte 4.
constexpr uint8_t kUnbound = 0;
constexpr uint8_t kPeerOwns = 1;
constexpr uint8_t kThisOwns = 2;

std::string trimmed(const std::string &s)
{
    size_t end = s.find_last_not_of(' ');
    return end == std::string::npos ? std::string() : s.substr(0, end + 1);
}

void inquiry(const Exchange &x, uint8_t *d)
{
    const qv::san::ArrayConfig &a = x.array->config;
    bool gatekeeper = x.lu && x.lu->gatekeeper;
    put_text(&d[8], 8, kVendor);
    std::string product = gatekeeper ? kGatekeeperProduct : a.model;
    put_text(&d[16], 16, product);
    put_text(&d[32], 4, a.microcode.substr(0, 4));
    // Model: its length in byte 99, its place in byte 159; the model family
    // text ("Quend" for VRAID products) at 161 + byte 160.
    std::string model = trimmed(a.model).substr(0, 16);
    d[99] = static_cast<uint8_t>(model.size());
    d[159] = kModelNameOffset;
    d[160] = kFamilyTextOffset;
    std::string family = a.model.rfind("VRAID", 0) == 0 ? "Quend" : model.substr(0, 5);
    put_text(&d[161 + kFamilyTextOffset], 5, family);
    std::memcpy(&d[160 + kModelNameOffset], model.data(), model.size());
}

// The LUN state code and the access state code of the path; true on the
// owner's paths.
bool lun_state(const Exchange &x, uint8_t &state, uint8_t &access)
{
    std::lock_guard lock(x.lu->mutex);
    bool owner = x.lu->gatekeeper || x.lu->owner == x.controller() ||
                 x.array->config.ownership == qv::san::Ownership::ActiveActive;
    state = x.lu->stopped ? kUnbound : owner ? kThisOwns : kPeerOwns;
    access = owner ? kOwnerPath : kOtherPath;
    return owner;
}

std::vector<uint8_t> page_c0(const Exchange &x)
{
    const qv::san::ArrayConfig &a = x.array->config;
    std::vector<uint8_t> p(66, 0);
    p[1] = 0xC0;
    p[3] = static_cast<uint8_t>(p.size() - 4);
    uint8_t access = 0;
    lun_state(x, p[4], access);
    p[5] = static_cast<uint8_t>(x.lu->config.defaultOwner);
    p[7] = static_cast<uint8_t>(x.port.port);
    p[8] = static_cast<uint8_t>(x.controller());
    std::memcpy(&p[10], x.lu->config.naa.data(), 16);
    p[28] = access;
    p[48] = 0; // bound
    std::string serial = a.serial.substr(0, 16);
    p[49] = static_cast<uint8_t>(serial.size());
    std::memcpy(&p[50], serial.data(), serial.size());
    return p;
}

std::vector<uint8_t> page_83(const Exchange &x)
{
    // Second designator: vendor specific, 16 bytes: the array's LUN number
    // in its first two bytes, the host's LUN number in bytes 8-9.
    std::vector<uint8_t> vendor = {0x01, 0x00, 0x00, 16};
    vendor.resize(20, 0);
    uint32_t number = x.lu->gatekeeper ? x.array->config.gatekeeperDevnum : x.lu->config.devnum;
    put16(&vendor[4], number);
    put16(&vendor[12], x.lun);
    return vpd83(x, {vendor});
}

bool vpd(Exchange &x, uint8_t page)
{
    uint32_t allocation = get16(&x.cdb[3]);
    if (page == 0xC0) {
        x.reply(page_c0(x), allocation);
        return true;
    }
    if (page == 0x83) {
        x.reply(page_83(x), allocation);
        return true;
    }
    return false;
}

bool mode_sense(Exchange &x, uint8_t page, uint8_t pc, std::vector<uint8_t> &out)
{
    if (page == 0x22) {
        uint8_t p[4] = {0x22, 0x02, 0, 0};
        if (pc != 1) {
            uint8_t state, access;
            p[2] = lun_state(x, state, access) ? 1 : 0;
            p[3] = static_cast<uint8_t>(x.lu->config.devnum);
        }
        append(out, p, sizeof p);
        return true;
    }
    if (page == 0x25) {
        // The peer processor as this one sees it: installed, and running.
        uint8_t p[24] = {0x25, 22};
        if (pc != 1) {
            uint32_t peer = 1 - x.controller();
            put32(&p[4], 1);
            put32(&p[8], peer < x.controllerUp.size() && x.controllerUp[peer] ? 1 : 0);
        }
        append(out, p, sizeof p);
        return true;
    }
    return false;
}

// Trespass: page 0x22 names the array LUN number; with mode 1 that LUN
// moves to the processor the command arrived on, with mode 2 (the host
// found the other processor hung) every LUN of the array does.
bool mode_select(Exchange &x, const uint8_t *page, size_t length)
{
    if ((page[0] & 0x3F) != 0x22)
        return false;
    uint8_t mode = length >= 3 ? page[2] : 0;
    uint32_t number;
    if (page[1] == 2 && length >= 4)
        number = page[3];
    else if (page[1] == 9 && length >= 5)
        number = get16(page + 3);
    else {
        x.fail(sense::kParameterListLength);
        return true;
    }
    if (mode != 1 && mode != 2) {
        x.fail(sense::kParameterValueInvalid);
        return true;
    }
    std::shared_ptr<LunRuntime> target;
    for (auto &[n, lu] : x.array->luns) {
        std::lock_guard lock(lu->mutex);
        if (lu->config.devnum == number)
            target = lu;
    }
    if (!target) {
        x.fail(sense::kParameterValueInvalid);
        return true;
    }
    if (x.array->config.ownership == qv::san::Ownership::ActiveActive)
        return true;
    auto move = [&x](LunRuntime &lu) {
        std::lock_guard lock(lu.mutex);
        if (lu.owner != x.controller()) {
            lu.owner = x.controller();
            x.db->save_owner(lu.key, lu.owner);
        }
    };
    if (mode == 1) {
        move(*target);
        return true;
    }
    for (auto &[n, lu] : x.array->luns)
        if (!lu->gatekeeper)
            move(*lu);
    return true;
}

// Nice names: a list of items. Each item starts with a control byte: bits
// 6-7 the tag length - 1, bits 2-3 the length field's length - 1, bit 5 a
// container; a control byte with bit 0 set ends the list.
void item(std::vector<uint8_t> &out, uint8_t tag, const uint8_t *value, size_t n)
{
    out.push_back(0x00);
    out.push_back(tag);
    out.push_back(static_cast<uint8_t>(n));
    append(out, value, n);
}

void container(std::vector<uint8_t> &out, uint8_t tag, const std::vector<uint8_t> &contents)
{
    out.push_back(0x24); // container, 2-byte length
    out.push_back(tag);
    out.push_back(static_cast<uint8_t>(contents.size() >> 8));
    out.push_back(static_cast<uint8_t>(contents.size()));
    append(out, contents);
}

void nice_names(Exchange &x)
{
    uint8_t scope = x.cdb[3];
    uint32_t allocation = get24(&x.cdb[6]);
    std::vector<std::shared_ptr<LunRuntime>> luns;
    if (scope == 2) {
        if (x.lu->gatekeeper) {
            x.fail(sense::kInvalidFieldInCdb);
            return;
        }
        for (auto &[n, lu] : x.array->luns)
            if (lu.get() == x.lu)
                luns.push_back(lu);
    } else if (scope == 1) {
        for (uint32_t n : x.visibleLuns)
            if (auto it = x.array->luns.find(n); it != x.array->luns.end())
                luns.push_back(it->second);
    } else if (scope == 0) {
        for (auto &[n, lu] : x.array->luns)
            luns.push_back(lu);
    } else {
        x.fail(sense::kInvalidFieldInCdb);
        return;
    }
    std::vector<uint8_t> items;
    const std::string &arrayName = x.array->config.name;
    item(items, 45, reinterpret_cast<const uint8_t *>(arrayName.data()),
         std::min<size_t>(arrayName.size(), 64));
    for (const auto &lu : luns) {
        qv::san::LunConfig c;
        {
            std::lock_guard lock(lu->mutex);
            c = lu->config;
        }
        std::vector<uint8_t> entry;
        item(entry, 15, c.naa.data(), 16);
        item(entry, 11, reinterpret_cast<const uint8_t *>(c.name.data()),
             std::min<size_t>(c.name.size(), 64));
        container(items, 1, entry);
    }
    items.push_back(0x01);
    std::vector<uint8_t> d = {0x00, 0x24, 0x06, 0x02, scope, 0x00, 0, 0, 0};
    append(d, items);
    put24(&d[6], static_cast<uint32_t>(d.size()));
    if (d.size() > allocation)
        d[5] |= 0x01; // incomplete: bytes 6-8 give the length needed
    x.reply(std::move(d), allocation);
}

void identity(Exchange &x)
{
    std::vector<uint8_t> d(24, 0);
    d[0] = 0x24;
    d[1] = x.lu->gatekeeper ? 1 : 0;
    std::memcpy(&d[2], x.lu->config.naa.data(), 16);
    x.reply(std::move(d), get24(&x.cdb[6]));
}

// Host registration, query (0xEF sub-command 1): the reply header (echoing
// CDB bytes 2 and 3, the flags, the reply's whole length) and what the array
// tells a registering host: its initiator type, interface options and host
// registration version. An array that gives its answer in two parts
// (aaqMoreData) first answers the header alone with "more data" unless
// asked for exactly the whole reply. Every answer is kept in state.db.
void host_reg_query(Exchange &x)
{
    const qv::san::ArrayConfig &a = x.array->config;
    uint32_t allocation = get24(&x.cdb[6]);
    std::vector<uint8_t> d = {0x00, 0x24, 0x06, x.cdb[2], x.cdb[3], 0x00, 0, 0, 0};
    const uint8_t type = 0x03;
    const uint8_t options[4] = {0x00, 0x00, 0x00, 0x01};
    const char version[] = "1.0";
    item(d, 0x3D, &type, 1);
    item(d, 0x3E, options, sizeof options);
    d.push_back(0x40); // 2-byte tag
    d.push_back(0x01);
    d.push_back(0x00);
    d.push_back(static_cast<uint8_t>(sizeof version - 1));
    append(d, reinterpret_cast<const uint8_t *>(version), sizeof version - 1);
    put24(&d[6], static_cast<uint32_t>(d.size()));
    if (d.size() > allocation || (a.aaqMoreData && allocation != d.size())) {
        uint32_t whole = static_cast<uint32_t>(d.size());
        d.resize(9);
        d[5] |= 0x01;
        put24(&d[6], whole);
    }
    HostData kept{a.name, x.nexus.initiator, x.nexus.target, x.host, op::kVendorEF, d};
    x.db->save_host_data(kept);
    x.reply(std::move(d), allocation);
}

// Host registration, set (0xEE sub-command 1): a register command (an
// element of tag 0x19) is kept in state.db as the host sent it.
void host_reg_set(Exchange &x)
{
    uint32_t length = get24(&x.cdb[6]);
    if (x.cdbLength < 10 || x.cdb[2] != 1) {
        x.fail(sense::kInvalidFieldInCdb);
        return;
    }
    if (length != x.dataOut.size() || length < 3) {
        x.fail(sense::kParameterListLength);
        return;
    }
    const uint8_t *list = x.dataOut.data();
    size_t tagBytes = (list[0] >> 6) + 1u;
    if (tagBytes != 1 || list[1] != 0x19) {
        x.fail(sense::kInvalidFieldInParameters);
        return;
    }
    HostData kept{x.array->config.name,
                  x.nexus.initiator,
                  x.nexus.target,
                  x.host,
                  kVendorEE,
                  std::vector<uint8_t>(list, list + length)};
    x.db->save_host_data(kept);
}

bool command(Exchange &x)
{
    switch (x.opcode()) {
    case kVendorEE:
        host_reg_set(x);
        return true;
    case op::kVendorEF:
        if (x.cdbLength < 10) {
            x.fail(sense::kInvalidFieldInCdb);
        } else if (x.cdb[2] == 1) {
            host_reg_query(x);
        } else if (x.cdb[2] == 2) {
            nice_names(x);
        } else if (x.cdb[2] == 8) {
            identity(x);
        } else {
            x.fail(sense::kInvalidFieldInCdb);
        }
        return true;
    case op::kPersistentReserveOut:
        if ((x.cdb[2] & 0x0F) == 4) {
            handle_host_reservation(x);
            return true;
        }
        return family_pr_out_flags(x);
    default:
        return false;
    }
}

bool exempt(const Exchange &x)
{
    return x.opcode() == op::kVendorEF || x.opcode() == kVendorEE;
}

} // namespace

const Personality kQrtPersonality = {
    "qrt", inquiry, {0xC0}, vpd, {0x22, 0x25}, mode_sense, mode_select, {}, nullptr, nullptr, command, exempt,
};

} // namespace simsan
