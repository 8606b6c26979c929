// Ownership models and target port groups: REPORT and SET TARGET PORT
// GROUPS. Each controller's ports form one target port group (number =
// controller index + 1); the LUN's owner decides the groups' access states.
#include "state_db.h"
#include "target.h"

namespace simsan
{
namespace
{

// Answers which controller paths to a LUN are optimized and lets a host change that. The access
// state is never stored: it is worked out from the LUN's owner and the array's ownership model, so
// a SET that moves the owner shows up in the next REPORT. The owner is shared state, and both
// handlers hold the LUN's mutex while they use it.
constexpr uint8_t kActiveOptimized = 0x0;
constexpr uint8_t kActiveNonOptimized = 0x1;
constexpr uint8_t kStandby = 0x2;
constexpr uint8_t kImplicitTransitionSeconds = 10;

} // namespace

uint8_t access_state(const Exchange &x, uint32_t controller)
{
    if (x.lu->gatekeeper || controller == x.lu->owner)
        return kActiveOptimized;
    switch (x.array->config.ownership) {
    case qv::san::Ownership::ActiveActive:
        return kActiveOptimized;
    case qv::san::Ownership::Alua:
        return kActiveNonOptimized;
    case qv::san::Ownership::ActivePassive:
        return kStandby;
    }
    return kStandby;
}

// Takes no lock itself, so the caller must hold the LUN's mutex. An unchanged owner returns early
// and skips the database save.
void set_owner(Exchange &x, uint32_t controller)
{
    if (x.lu->owner == controller)
        return;
    x.lu->owner = controller;
    x.db->save_owner(x.lu->key, controller);
}

void handle_report_tpgs(Exchange &x)
{
    bool extended = (x.cdb[1] >> 5) == 1;
    uint32_t allocation = get32(&x.cdb[6]);
    std::vector<uint8_t> d(extended ? 8 : 4, 0);
    if (extended) {
        d[4] = 0x10; // format type 1
        d[5] = kImplicitTransitionSeconds;
    }
    std::lock_guard lock(x.lu->mutex);
    const auto &controllers = x.array->config.controllers;
    // Port numbers run on across the groups: two controllers with two ports each give 1, 2 and 3,
    // 4, and a plain reply of 36 bytes whose length field says 32.
    uint16_t relative = 0;
    for (uint32_t c = 0; c < controllers.size(); ++c) {
        std::vector<uint8_t> g(8, 0);
        uint8_t state = access_state(x, c);
        g[0] = static_cast<uint8_t>((c == x.lu->config.defaultOwner ? 0x80 : 0x00) | state); // PREF
        g[1] = 0x07; // AO, AN, S supported
        put16(&g[2], target_port_group(c));
        g[5] = 0x02; // status: altered by implicit behaviour
        g[7] = static_cast<uint8_t>(controllers[c].ports.size());
        for (size_t p = 0; p < controllers[c].ports.size(); ++p) {
            uint8_t port[4] = {0, 0, 0, 0};
            put16(port + 2, ++relative);
            append(g, port, 4);
        }
        append(d, g);
    }
    // The returned length counts every byte after itself.
    put32(&d[0], static_cast<uint32_t>(d.size() - 4));
    x.reply(std::move(d), allocation);
}

void handle_set_tpgs(Exchange &x)
{
    uint32_t length = get32(&x.cdb[6]);
    if (x.array->config.ownership != qv::san::Ownership::Alua || x.lu->gatekeeper) {
        x.fail(sense::kInvalidOpcode);
        return;
    }
    if (x.dataOut.size() < length || (length > 4 && (length - 4) % 4 != 0)) {
        x.fail(sense::kParameterListLength);
        return;
    }
    x.dataOutTaken = length;
    std::lock_guard lock(x.lu->mutex);
    const auto &controllers = x.array->config.controllers;
    // Applied only after the loop, so a bad descriptor leaves the owner as it was. When several
    // descriptors name an owner, the last one wins.
    std::optional<uint32_t> newOwner;
    for (uint32_t at = 4; at + 4 <= length; at += 4) {
        const uint8_t *e = x.dataOut.data() + at;
        uint8_t state = e[0] & 0x0F;
        uint16_t group = get16(e + 2);
        if (group == 0 || group > controllers.size() ||
            (state != kActiveOptimized && state != kActiveNonOptimized)) {
            x.fail(sense::kInvalidFieldInParameters);
            return;
        }
        uint32_t controller = group - 1u;
        // Demoting the owner's own group moves the LUN to the peer, but only with two controllers,
        // where 1 - controller is the other one. With more, it changes nothing.
        if (state == kActiveOptimized)
            newOwner = controller;
        else if (controller == x.lu->owner && controllers.size() == 2)
            newOwner = 1 - controller;
    }
    if (newOwner)
        set_owner(x, *newOwner);
}

} // namespace simsan
