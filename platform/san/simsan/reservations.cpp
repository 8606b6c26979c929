// Reservations: PERSISTENT RESERVE IN and OUT with SPC-3 semantics, RESERVE
// and RELEASE (6) and (10), the families' host-id reservation, and the
// check every command passes before it runs.
//
// Registrations belong to I_T nexuses. The array keeps them, the
// reservation and the generation in state.db whatever the APTPL bit says:
// an array keeps them across its own restarts, and hosts rely on that.
#include "personality.h"
#include "state_db.h"
#include "target.h"

#include <algorithm>

namespace simsan
{
namespace
{

// Always passes every persistent reservation. Read and Write are weighed by reservation_allows()
// against the reservation type when the issuer is not a holder.
enum class Access { Always, Read, Write };

// How a command meets a persistent reservation held by someone else.
Access pr_access(const Exchange &x)
{
    // PERSISTENT RESERVE OUT has to pass here, since otherwise an initiator could neither register
    // nor preempt while another one holds the LUN. handle_pr_out() does its own key checks
    // instead.
    switch (x.opcode()) {
    case op::kInquiry:
    case op::kReportLuns:
    case op::kRequestSense:
    case op::kPersistentReserveIn:
    case op::kPersistentReserveOut:
    case op::kTestUnitReady:
    case op::kReadCapacity10:
    case op::kServiceActionIn16:
    case op::kLogSense:
    case op::kMaintenanceIn:
        return Access::Always;
    case op::kRead6:
    case op::kRead10:
    case op::kRead12:
    case op::kRead16:
    case op::kReadBuffer:
    case op::kModeSense6:
    case op::kModeSense10:
        return Access::Read;
    // An opcode not listed above counts as a write, so a new command is refused by the write
    // exclusive types until it is given a class of its own here.
    default:
        return Access::Write;
    }
}

// What another initiator's RESERVE (or host reservation) still lets through.
bool reserve_exempt(const Exchange &x)
{
    // This list is shorter than the one in pr_access(): TEST UNIT READY, for instance, passes a
    // persistent reservation but conflicts here. RELEASE passes because handle_reserve_release()
    // ignores it unless it comes from the holder.
    switch (x.opcode()) {
    case op::kInquiry:
    case op::kReportLuns:
    case op::kRequestSense:
    case op::kRelease6:
    case op::kRelease10:
    case op::kLogSense:
    case op::kMaintenanceIn:
        return true;
    default:
        return false;
    }
}

bool host_reservation_command(const Exchange &x)
{
    // The low nibble of byte 2 is the reservation type, so 0x04 and 0x14 both match. Type 4 is
    // also one that valid_type() rejects, so the two kinds of reservation cannot be confused.
    return x.opcode() == op::kPersistentReserveOut && (x.cdb[2] & 0x0F) == 4;
}

// Returns an index into pr.registrations, or -1 when the nexus is not registered. The index goes
// stale as soon as an entry is added or erased.
int find(const PrState &pr, const Nexus &n)
{
    for (size_t i = 0; i < pr.registrations.size(); ++i)
        if (pr.registrations[i].nexus == n)
            return static_cast<int>(i);
    return -1;
}

bool valid_type(uint8_t type)
{
    return type == 1 || type == 3 || type == 5 || type == 6 || type == 7 || type == 8;
}

// Callers in this file hold the LUN's mutex while the unit attentions are queued.
void ua_to(LunRuntime &lu, const std::vector<Nexus> &to, SenseCode code)
{
    for (const Nexus &n : to)
        lu.queue_ua(n, code);
}

std::vector<Nexus> registrants_except(const PrState &pr, const Nexus &except)
{
    std::vector<Nexus> out;
    for (const Registration &r : pr.registrations)
        if (!(r.nexus == except))
            out.push_back(r.nexus);
    return out;
}

// Ends the reservation but leaves the registrations and the generation alone. The type is zeroed,
// so a caller that still needs it must copy it first.
void release(PrState &pr)
{
    pr.reserved = false;
    pr.type = 0;
    pr.scope = 0;
    pr.holder = {};
}

// Removes every registration with `key` except the issuer's; returns the
// nexuses removed.
std::vector<Nexus> remove_key(PrState &pr, uint64_t key, const Nexus &issuer)
{
    // The issuer's registration stays even when it shares the key. The returned list is what the
    // PREEMPT branch uses afterwards to tell the nexuses that lost out.
    std::vector<Nexus> removed;
    std::erase_if(pr.registrations, [&](const Registration &r) {
        if (r.key == key && !(r.nexus == issuer)) {
            removed.push_back(r.nexus);
            return true;
        }
        return false;
    });
    return removed;
}

// Must run after the registrations are removed, because a key that is still registered is not
// recorded. If the issuer itself shares the preempted key, its own registration remains and the
// key stays off the list. family_pr_out_flags() looks keys up here.
void remember_preempted(PrState &pr, uint64_t key)
{
    bool stillRegistered = std::any_of(pr.registrations.begin(), pr.registrations.end(),
                                       [&](const Registration &r) { return r.key == key; });
    if (!stillRegistered &&
        std::find(pr.preemptedKeys.begin(), pr.preemptedKeys.end(), key) == pr.preemptedKeys.end())
        pr.preemptedKeys.push_back(key);
}

// The nexuses a REGISTER with ALL_TG_PT covers: this initiator on every
// port of the array it is zoned to.
std::vector<Nexus> register_nexuses(const Exchange &x, bool allPorts)
{
    if (!allPorts)
        return {x.nexus};
    std::vector<Nexus> out;
    for (const auto &c : x.array->config.controllers)
        for (const auto &p : c.ports)
            if (p.wwpn == x.nexus.target || x.topology->zoned(x.nexus.initiator, p.wwpn))
                out.push_back({x.nexus.initiator, p.wwpn});
    return out;
}

// Unregisters `n`, releasing a reservation that goes with it.
void unregister(LunRuntime &lu, const Nexus &n)
{
    PrState &pr = lu.pr;
    int i = find(pr, n);
    if (i < 0)
        return;
    pr.registrations.erase(pr.registrations.begin() + i);
    if (!pr.reserved)
        return;
    // An all-registrants reservation outlives any one registrant and ends with the last
    // registration. For the other types it ends as soon as the holder unregisters.
    if (all_registrants(pr.type)) {
        if (pr.registrations.empty())
            release(pr);
    } else if (pr.holder == n) {
        // The type is copied because release() clears it. With types 5 and 6 the remaining
        // registrants hear that the reservation is gone; types 1 and 3 end silently.
        uint8_t type = pr.type;
        release(pr);
        if (type == 5 || type == 6)
            ua_to(lu, registrants_except(pr, n), sense::kReservationsReleased);
    }
}

// Changes the key of an existing registration in place, so a nexus has one entry at most.
// Registering a key again also takes it off the preempted list.
void register_key(PrState &pr, const Nexus &n, uint64_t key)
{
    int i = find(pr, n);
    if (i >= 0)
        pr.registrations[i].key = key;
    else
        pr.registrations.push_back({n, key});
    std::erase(pr.preemptedKeys, key);
}

} // namespace

// Checks the three kinds of reservation in turn: RESERVE, the host-id reservation, then the
// persistent one. The first two return only on refusal, so a command that passes them must still
// pass the persistent check. x.lu must be set.
bool reservation_allows(const Exchange &x)
{
    const LunRuntime &lu = *x.lu;
    const Personality *family = x.array->personality;
    bool familyExempt = family->reservationExempt && family->reservationExempt(x);
    if (lu.scsi2Holder && !(*lu.scsi2Holder == x.nexus) && !reserve_exempt(x) && !familyExempt)
        return false;
    if (lu.hostReservation) {
        // Ownership goes by host id and not by nexus: if two paths are both registered under id 7
        // and the reservation is for 7, commands pass on either of them.
        auto it = lu.hostRegistrations.find(x.nexus);
        bool mine = it != lu.hostRegistrations.end() && it->second == *lu.hostReservation;
        if (!mine && !reserve_exempt(x) && !familyExempt && !host_reservation_command(x))
            return false;
    }
    uint8_t o = x.opcode();
    bool scsi2 = o == op::kReserve6 || o == op::kReserve10 || o == op::kRelease6 || o == op::kRelease10;
    // RESERVE and RELEASE meet any persistent registration with a conflict.
    if (scsi2 && !lu.pr.registrations.empty())
        return false;
    const PrState &pr = lu.pr;
    if (!pr.reserved)
        return true;
    Access access = pr_access(x);
    if (access == Access::Always || familyExempt)
        return true;
    bool registered = find(pr, x.nexus) >= 0;
    // With types 7 and 8 each registered nexus is a holder, so pr.holder is not consulted.
    bool holder = all_registrants(pr.type) ? registered : pr.holder == x.nexus;
    if (holder)
        return true;
    switch (pr.type) {
    case 1: // write exclusive
        return access != Access::Write;
    case 3: // exclusive access
        return false;
    case 5: // write exclusive, registrants only
    // A registered nexus has already returned as a holder for types 7 and 8, so the registered
    // test matters here for types 5 and 6. Under type 5 an unregistered initiator's READ(10)
    // passes and its WRITE(10) is refused.
    case 7: // write exclusive, all registrants
        return access != Access::Write || registered;
    case 6: // exclusive access, registrants only
    case 8: // exclusive access, all registrants
        return registered;
    default:
        return true;
    }
}

void handle_reserve_release(Exchange &x)
{
    // A RELEASE from a nexus that is not the holder changes nothing and raises no error.
    std::lock_guard lock(x.lu->mutex);
    bool reserve = x.opcode() == op::kReserve6 || x.opcode() == op::kReserve10;
    if (reserve) {
        // reservation_allows() refused another holder already.
        x.lu->scsi2Holder = x.nexus;
    } else if (x.lu->scsi2Holder && *x.lu->scsi2Holder == x.nexus) {
        x.lu->scsi2Holder.reset();
    }
}

void handle_pr_in(Exchange &x)
{
    uint8_t action = x.cdb[1] & 0x1F;
    uint32_t allocation = get16(&x.cdb[7]);
    std::lock_guard lock(x.lu->mutex);
    const PrState &pr = x.lu->pr;
    std::vector<uint8_t> d(8, 0);
    put32(&d[0], pr.generation);
    switch (action) {
    case 0: // READ KEYS
        for (const Registration &r : pr.registrations) {
            uint8_t k[8];
            put64(k, r.key);
            append(d, k, 8);
        }
        // The length counts the whole key list, before the allocation length is applied: three
        // registrations make a 32-byte reply whose length field says 24.
        put32(&d[4], static_cast<uint32_t>(d.size() - 8));
        break;
    case 1: // READ RESERVATION
        // Without a reservation the reply is the 8-byte header alone, with a length of 0.
        if (pr.reserved) {
            d.resize(24, 0);
            put32(&d[4], 16);
            uint64_t key = 0;
            // An all-registrants reservation has no single holder whose key could be shown, so the
            // key field stays 0.
            if (!all_registrants(pr.type)) {
                int i = find(pr, pr.holder);
                key = i >= 0 ? pr.registrations[i].key : 0;
            }
            put64(&d[8], key);
            d[21] = static_cast<uint8_t>(pr.scope << 4 | pr.type);
        }
        break;
    default:
        x.fail(sense::kInvalidFieldInCdb);
        return;
    }
    x.reply(std::move(d), allocation);
}

// Checks the request first, then changes the LUN's state under its mutex. Cases that alter
// something break out of the switch with `changed` set and are saved once at the end; refusals and
// requests with nothing to do return early and skip the write.
void handle_pr_out(Exchange &x)
{
    if (host_reservation_command(x)) {
        // A family's host-id reservation answers here only when the family
        // hook let it through; the generic target knows no type 4.
        x.fail(sense::kInvalidFieldInCdb);
        return;
    }
    uint8_t action = x.cdb[1] & 0x1F;
    uint8_t scope = x.cdb[2] >> 4;
    uint8_t type = x.cdb[2] & 0x0F;
    uint32_t listLength = get32(&x.cdb[5]);
    if (listLength != 24 || x.dataOut.size() < 24) {
        x.fail(sense::kParameterListLength);
        return;
    }
    // Set before the key checks, yet a refused command does not count as having taken the bytes:
    // San::step() uses this figure only with GOOD status.
    x.dataOutTaken = 24;
    const uint8_t *p = x.dataOut.data();
    uint64_t key = get64(p);
    uint64_t saKey = get64(p + 8);
    uint8_t flags = p[20];
    if (flags & 0x08) { // SPEC_I_PT: registrations for other initiators are not taken
        x.fail(sense::kInvalidFieldInParameters);
        return;
    }
    std::lock_guard lock(x.lu->mutex);
    LunRuntime &lu = *x.lu;
    PrState &pr = lu.pr;
    int self = find(pr, x.nexus);
    bool registered = self >= 0;
    bool keyMatches = registered && pr.registrations[self].key == key;
    bool changed = false;
    auto conflict = [&] { x.status = kStatusReservationConflict; };

    switch (action) {
    case 0:   // REGISTER
    case 6: { // REGISTER AND IGNORE EXISTING KEY
        // For REGISTER an unregistered nexus must offer key 0 and a registered one its current
        // key. Action 6 skips both tests.
        if (action == 0 && ((!registered && key != 0) || (registered && !keyMatches))) {
            conflict();
            return;
        }
        std::vector<Nexus> nexuses = register_nexuses(x, flags & 0x04);
        if (saKey == 0) {
            if (!registered)
                return; // nothing to do
            for (const Nexus &n : nexuses)
                unregister(lu, n);
        } else {
            for (const Nexus &n : nexuses)
                register_key(pr, n, saKey);
        }
        // REGISTER, CLEAR and PREEMPT advance the generation, while RESERVE and RELEASE leave it
        // alone.
        ++pr.generation;
        changed = true;
        break;
    }
    case 1: // RESERVE
        if (!keyMatches) {
            conflict();
            return;
        }
        if (scope != 0 || !valid_type(type)) {
            x.fail(sense::kInvalidFieldInCdb);
            return;
        }
        // Repeating a RESERVE with the same type and scope succeeds without a change. Asking for
        // another type conflicts even for the holder: one that holds type 5 cannot turn it into
        // type 1 this way.
        if (pr.reserved) {
            bool holder = all_registrants(pr.type) ? true : pr.holder == x.nexus;
            if (!holder || pr.type != type || pr.scope != scope)
                conflict();
            return;
        }
        pr.reserved = true;
        pr.type = type;
        pr.scope = scope;
        pr.holder = all_registrants(type) ? Nexus{} : x.nexus;
        changed = true;
        break;
    case 2: { // RELEASE
        if (!keyMatches) {
            conflict();
            return;
        }
        if (!pr.reserved)
            return;
        // The key check above already proved the issuer is registered, which makes it a holder of
        // an all-registrants reservation. A registrant that is not a holder gets no error and
        // releases nothing.
        bool holder = all_registrants(pr.type) ? true : pr.holder == x.nexus;
        if (!holder)
            return;
        if (pr.type != type || pr.scope != scope) {
            x.fail(sense::kInvalidReleaseOfPr);
            return;
        }
        uint8_t old = pr.type;
        release(pr);
        // Types 5 to 8 tell the other registrants. unregister() tests for 5 and 6 alone because
        // there an all-registrants reservation ends only when nobody is left to tell.
        if (old != 1 && old != 3)
            ua_to(lu, registrants_except(pr, x.nexus), sense::kReservationsReleased);
        changed = true;
        break;
    }
    case 3: // CLEAR
        if (!keyMatches) {
            conflict();
            return;
        }
        // Has to come before the clear, since the nexuses to tell are read from the registrations.
        ua_to(lu, registrants_except(pr, x.nexus), sense::kReservationsPreempted);
        pr.registrations.clear();
        release(pr);
        ++pr.generation;
        changed = true;
        break;
    case 4: { // PREEMPT
        if (!keyMatches) {
            conflict();
            return;
        }
        std::vector<Nexus> removed;
        // Decides between taking the reservation over and merely removing registrations. With type
        // 5 held under key 0xA, a PREEMPT naming 0xA takes over and one naming 0xB only removes
        // 0xB. With type 7 or 8, key 0 is what takes over.
        bool aimedAtHolder = false;
        if (pr.reserved && all_registrants(pr.type)) {
            aimedAtHolder = saKey == 0;
        } else if (pr.reserved) {
            int holder = find(pr, pr.holder);
            aimedAtHolder = holder >= 0 && pr.registrations[holder].key == saKey;
        }
        if (!aimedAtHolder) {
            // Without a reservation, or not aimed at its holder: only
            // registrations go.
            if (saKey == 0) {
                x.fail(sense::kInvalidFieldInParameters);
                return;
            }
            removed = remove_key(pr, saKey, x.nexus);
            if (removed.empty()) {
                conflict();
                return;
            }
            remember_preempted(pr, saKey);
        } else {
            // Scope and type matter only when a new reservation is made, and they are checked
            // before anything is removed, so a refusal leaves the state whole.
            if (scope != 0 || !valid_type(type)) {
                x.fail(sense::kInvalidFieldInCdb);
                return;
            }
            uint8_t oldType = pr.type, oldScope = pr.scope;
            if (all_registrants(pr.type)) {
                // saKey 0: every other registration goes.
                for (const Registration &r : pr.registrations)
                    if (!(r.nexus == x.nexus))
                        removed.push_back(r.nexus);
                // The keys are collected before the erase and recorded after it, because
                // remember_preempted() skips a key that is still registered.
                std::vector<uint64_t> keys;
                for (const Registration &r : pr.registrations)
                    if (!(r.nexus == x.nexus))
                        keys.push_back(r.key);
                std::erase_if(pr.registrations, [&](const Registration &r) { return !(r.nexus == x.nexus); });
                for (uint64_t k : keys)
                    remember_preempted(pr, k);
            } else {
                removed = remove_key(pr, saKey, x.nexus);
                remember_preempted(pr, saKey);
            }
            pr.reserved = true;
            pr.type = type;
            pr.scope = scope;
            pr.holder = all_registrants(type) ? Nexus{} : x.nexus;
            // Registrants that survive hear of the takeover only if the type or scope changed. The
            // removed nexuses get the registrations-preempted attention below instead.
            if (oldType != type || oldScope != scope) {
                std::vector<Nexus> others = registrants_except(pr, x.nexus);
                ua_to(lu, others, sense::kReservationsReleased);
            }
        }
        ua_to(lu, removed, sense::kRegistrationsPreempted);
        ++pr.generation;
        changed = true;
        break;
    }
    default:
        x.fail(sense::kInvalidFieldInCdb);
        return;
    }
    // Saved while the mutex is still held, so the stored state follows the order of the changes.
    if (changed)
        x.db->save_pr(lu.key, pr);
}

// Works on the LUN's in-memory host state and does not save it. Registering under a host id is
// accepted even while another host holds the reservation; only action 0x1F can conflict.
void handle_host_reservation(Exchange &x)
{
    uint8_t action = x.cdb[1] & 0x1F;
    uint32_t hostId = get32(&x.cdb[3]);
    std::lock_guard lock(x.lu->mutex);
    LunRuntime &lu = *x.lu;
    switch (action) {
    case 0x00: // register the nexus under the host id
    case 0x01: // the host's recovery: register again
        lu.hostRegistrations[x.nexus] = hostId;
        break;
    case 0x1F: // reserve for the host
        // A second path of the same host may repeat the reservation. Another host id, a RESERVE
        // held by another nexus, or any persistent reservation gives a conflict.
        if ((lu.hostReservation && *lu.hostReservation != hostId) ||
            (lu.scsi2Holder && !(*lu.scsi2Holder == x.nexus)) || lu.pr.reserved) {
            x.status = kStatusReservationConflict;
            return;
        }
        lu.hostRegistrations[x.nexus] = hostId;
        lu.hostReservation = hostId;
        break;
    case 0x02: // release
        // Matched by host id, so any path that sends the id can release. A different id changes
        // nothing, and the host registrations stay.
        if (lu.hostReservation && *lu.hostReservation == hostId)
            lu.hostReservation.reset();
        break;
    default:
        x.fail(sense::kInvalidFieldInCdb);
    }
}

// Returns true when it has answered with an error, and false when the command should go on. The
// top three bits of byte 1 are stripped first: 0x46 leaves action 6 with flag 0x40 set. That flag
// makes a registration fail if its new key is 0 or is on the preempted list.
bool family_pr_out_flags(Exchange &x)
{
    if (x.opcode() != op::kPersistentReserveOut || (x.cdb[1] & 0xE0) == 0)
        return false;
    uint8_t flags = x.cdb[1] & 0xE0;
    uint8_t action = x.cdb[1] & 0x1F;
    x.cdb[1] = action;
    if ((flags & 0x40) && (action == 0 || action == 6) && x.dataOut.size() >= 24) {
        uint64_t saKey = get64(x.dataOut.data() + 8);
        if (saKey == 0) {
            x.fail({kIllegalRequest, 0x80, 0x22});
            return true;
        }
        std::lock_guard lock(x.lu->mutex);
        const auto &keys = x.lu->pr.preemptedKeys;
        if (std::find(keys.begin(), keys.end(), saKey) != keys.end()) {
            x.fail({kIllegalRequest, 0x80, 0x21});
            return true;
        }
    }
    return false;
}

} // namespace simsan
