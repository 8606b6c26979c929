/*
 * Turns JSON fault descriptions into Fault records and tells what the stored faults do to a path,
 * a controller or a LUN command. parse checks a description against the topology and fills a Fault
 * without touching the table; add then numbers and stores it, and clear runs a selector through
 * parse before removing what matches. The queries scan the same list under mutex_. lun also
 * changes that list, since it advances rates, counts faults down and drops those that are used up,
 * so it should be called once per command.
 */
#include "faults.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace simsan
{
namespace
{

using nlohmann::json;

const char *state_name(ControllerState s)
{
    switch (s) {
    case ControllerState::Up:
        return "up";
    case ControllerState::Down:
        return "down";
    case ControllerState::Hung:
        return "hung";
    case ControllerState::Rebooting:
        return "rebooting";
    }
    // Reached only by a value outside the enumerators, because each of them returns above.
    return "?";
}

std::string sense_text(SenseCode c)
{
    char t[16];
    std::snprintf(t, sizeof t, "%x/%x/%x", c.key, c.asc, c.ascq);
    return t;
}

// Reads a field as text. An integer is written out in decimal, so a controller given as 0 or as
// "0" resolves alike; a missing field or one of another type gives an empty string, which callers
// treat as absent.
std::string str(const json &in, const char *key)
{
    auto it = in.find(key);
    if (it == in.end())
        return {};
    if (it->is_string())
        return it->get<std::string>();
    if (it->is_number_integer())
        return std::to_string(it->get<int64_t>());
    return {};
}

// Reads a number that is not negative, given as a JSON integer or as text. On failure `out` keeps
// its old value, so callers may set a default first.
bool num(const json &in, const char *key, uint64_t &out)
{
    auto it = in.find(key);
    if (it == in.end())
        return false;
    if (it->is_number_unsigned() || (it->is_number_integer() && it->get<int64_t>() >= 0)) {
        out = it->get<uint64_t>();
        return true;
    }
    if (it->is_string()) {
        const std::string s = it->get<std::string>();
        char *end = nullptr;
        // Base 0 takes the prefix into account: "0x10" is 16, "010" is 8 and "10" is 10.
        unsigned long long v = std::strtoull(s.c_str(), &end, 0);
        // The whole text must be consumed, so "12ab" is refused. The empty string needs its own
        // test, because for it `end` also points at a terminator.
        if (!s.empty() && end && *end == 0) {
            out = v;
            return true;
        }
    }
    return false;
}

// Resolves the array and controller of a controller or LUN fault.
bool resolve_array(const json &in, const qv::san::Topology &t, const qv::san::ArrayConfig *&array,
                   std::string &error)
{
    std::string name = str(in, "array");
    array = t.find_array(name);
    if (!array) {
        error = name.empty() ? "the fault needs \"array\"" : "no array \"" + name + "\"";
        return false;
    }
    return true;
}

bool resolve_controller(const json &in, const qv::san::ArrayConfig &array, uint32_t &index,
                        std::string &error)
{
    std::string name = str(in, "controller");
    // A controller matches by its name or by its index in the array's list. The first match in
    // list order wins, so a controller at index 0 that is named "1" is found before the one at
    // index 1.
    for (size_t c = 0; c < array.controllers.size(); ++c)
        if (array.controllers[c].name == name || std::to_string(c) == name) {
            index = static_cast<uint32_t>(c);
            return true;
        }
    error = name.empty() ? "the fault needs \"controller\""
                         : "array " + array.name + " has no controller \"" + name + "\"";
    return false;
}

bool resolve_port(const json &in, const char *key, const qv::san::Topology &t, bool initiator, Wwpn &out,
                  std::string &error)
{
    std::string name = str(in, key);
    Wwpn w = t.resolve_port(name);
    // The port must also have the right role: an array port given where an HBA port is wanted is
    // refused, and the reverse. `out` is written only after this test.
    if (!w || (initiator ? !t.find_initiator(w) : !t.find_target(w))) {
        error = name.empty() ? std::string("the fault needs \"") + key + "\""
                             : std::string("no ") + (initiator ? "HBA" : "array") + " port \"" + name + "\"";
        return false;
    }
    out = w;
    return true;
}

// True when `f` is selected by `sel` (a fault of the same kind naming the
// same things; a LUN selector without "effect" takes every effect).
bool selected(const Fault &f, const Fault &sel, bool anyEffect)
{
    if (f.kind != sel.kind)
        return false;
    // Only the fields that name the target are compared, not values such as ms, rate, count or the
    // controller's state. That lets a selector match a fault without repeating its settings.
    switch (f.kind) {
    case FaultKind::Link:
        return f.initiator == sel.initiator && f.target == sel.target;
    case FaultKind::Hba:
        return f.initiator == sel.initiator;
    case FaultKind::Port:
        return f.target == sel.target;
    case FaultKind::Controller:
        return f.array == sel.array && f.controller == sel.controller;
    case FaultKind::Lun:
        return f.array == sel.array && f.lun == sel.lun && (anyEffect || f.effect == sel.effect);
    }
    return false;
}

} // namespace

// Reads KEY/ASC/ASCQ as three hexadecimal numbers: "3/11/0" gives key 3, ASC 0x11 and ASCQ 0.
// `out` is unchanged on failure.
bool parse_sense_text(const std::string &text, SenseCode &out)
{
    unsigned k, a, q;
    char tail;
    // The extra %c detects trailing text: a clean match converts exactly three items, while
    // "3/11/0 z" converts four and is refused. The range tests keep the casts below from cutting
    // off bits.
    if (std::sscanf(text.c_str(), "%x/%x/%x%c", &k, &a, &q, &tail) != 3 || k > 0xF || a > 0xFF || q > 0xFF)
        return false;
    out = {static_cast<uint8_t>(k), static_cast<uint8_t>(a), static_cast<uint8_t>(q)};
    return true;
}

// Fills `f` and builds its description from the topology's own names. It takes no lock and reads
// no table state, which lets clear call it while holding mutex_. When it returns false, `f` may be
// partly filled and must not be used.
bool FaultTable::parse(const json &in, const qv::san::Topology &t, Fault &f, std::string &error) const
{
    if (!in.is_object()) {
        error = "a fault is a JSON object";
        return false;
    }
    std::string kind = str(in, "kind");
    json d = {{"kind", kind}};
    if (kind == "link") {
        f.kind = FaultKind::Link;
        if (!resolve_port(in, "initiator", t, true, f.initiator, error) ||
            !resolve_port(in, "target", t, false, f.target, error))
            return false;
        d["initiator"] = t.port_name(f.initiator);
        d["target"] = t.port_name(f.target);
        d["state"] = "down";
    } else if (kind == "hba") {
        f.kind = FaultKind::Hba;
        if (!resolve_port(in, "port", t, true, f.initiator, error))
            return false;
        d["port"] = t.port_name(f.initiator);
        d["state"] = "down";
    } else if (kind == "port") {
        f.kind = FaultKind::Port;
        if (!resolve_port(in, "port", t, false, f.target, error))
            return false;
        d["port"] = t.port_name(f.target);
        d["state"] = "down";
    } else if (kind == "controller") {
        f.kind = FaultKind::Controller;
        const qv::san::ArrayConfig *array;
        if (!resolve_array(in, t, array, error) || !resolve_controller(in, *array, f.controller, error))
            return false;
        f.array = array->name;
        std::string state = str(in, "state");
        // A missing state means down. Selectors passed in by clear rely on this, since they need
        // not give a state.
        if (state == "down" || state.empty())
            f.state = ControllerState::Down;
        else if (state == "hung")
            f.state = ControllerState::Hung;
        else if (state == "rebooting")
            f.state = ControllerState::Rebooting;
        else {
            error = "a controller is down, hung or rebooting, not \"" + state + "\"";
            return false;
        }
        d["array"] = f.array;
        d["controller"] = array->controllers[f.controller].name;
        d["state"] = state_name(f.state);
    } else if (kind == "lun") {
        f.kind = FaultKind::Lun;
        const qv::san::ArrayConfig *array;
        if (!resolve_array(in, t, array, error))
            return false;
        f.array = array->name;
        uint64_t lun = 0;
        // The number is compared at its full 64 bits before it is narrowed, so 4294967299 is not
        // mistaken for LUN 3.
        if (!num(in, "lun", lun) ||
            std::none_of(array->luns.begin(), array->luns.end(), [&](auto &l) { return l.lun == lun; })) {
            error = "array " + array->name + " has no LUN " + str(in, "lun");
            return false;
        }
        f.lun = static_cast<uint32_t>(lun);
        d["array"] = f.array;
        d["lun"] = f.lun;
        std::string effect = str(in, "effect");
        std::string senseText = str(in, "sense");
        uint64_t v = 0;
        if (effect == "latency") {
            f.effect = LunEffect::Latency;
            if (!num(in, "ms", v) || v == 0 || v > 3600000) {
                error = "latency needs \"ms\" (1 to 3600000)";
                return false;
            }
            f.ms = static_cast<uint32_t>(v);
            d["ms"] = f.ms;
        } else if (effect == "check") {
            f.effect = LunEffect::Check;
            if (!parse_sense_text(senseText, f.sense)) {
                error = "check needs \"sense\" as KEY/ASC/ASCQ in hexadecimal (such as 3/11/0)";
                return false;
            }
            // With a rate the fault stays and hits that percentage of commands; without one it
            // hits a single command and is then removed.
            if (num(in, "rate", v)) {
                if (v < 1 || v > 100) {
                    error = "rate is a percentage, 1 to 100";
                    return false;
                }
                f.rate = static_cast<uint32_t>(v);
                d["rate"] = f.rate;
            } else {
                f.once = true;
                d["once"] = true;
            }
            d["sense"] = sense_text(f.sense);
        } else if (effect == "unit-attention") {
            f.effect = LunEffect::UnitAttention;
            // The default also lets clear select a unit attention by its effect alone, without a
            // sense text.
            if (senseText.empty())
                f.sense = sense::kPowerOnReset;
            else if (!parse_sense_text(senseText, f.sense) || f.sense.key != kUnitAttention) {
                error = "a unit attention has sense key 6 (such as 6/29/0)";
                return false;
            }
            d["sense"] = sense_text(f.sense);
        } else if (effect == "busy" || effect == "task-set-full") {
            f.effect = effect == "busy" ? LunEffect::Busy : LunEffect::TaskSetFull;
            if (num(in, "count", v)) {
                f.count = static_cast<uint32_t>(v);
                d["count"] = f.count;
            }
        } else if (effect == "medium") {
            f.effect = LunEffect::Medium;
            if (!num(in, "lba", f.lba)) {
                error = "medium needs \"lba\" (and \"blocks\", 1 by default)";
                return false;
            }
            f.blocks = 1;
            if (num(in, "blocks", v))
                f.blocks = v;
            // The LUN number was checked against this same list above, so the loop is sure to set
            // l before it is used.
            const qv::san::LunConfig *l = nullptr;
            for (auto &c : array->luns)
                if (c.lun == f.lun)
                    l = &c;
            uint64_t capacity = l->sizeBytes / l->blockSize;
            // The order of the tests matters: lba is known to be below the capacity before the
            // subtraction, which therefore cannot wrap. With 1000 blocks and lba 990, 10 blocks
            // are accepted and 11 refused. Comparing lba + blocks instead could overflow for huge
            // inputs.
            if (f.blocks == 0 || f.lba >= capacity || f.blocks > capacity - f.lba) {
                error = "the LBA range lies outside the LUN (" + std::to_string(capacity) + " blocks)";
                return false;
            }
            d["lba"] = f.lba;
            d["blocks"] = f.blocks;
            std::string only = str(in, "only");
            // Without "only", both flags keep the values a new Fault starts with.
            if (only == "writes" || only == "reads") {
                f.mediumReads = only == "reads";
                f.mediumWrites = only == "writes";
                d["only"] = only;
            } else if (!only.empty()) {
                error = "a medium fault's \"only\" is reads or writes";
                return false;
            }
        } else {
            error = "a LUN fault's effect is latency, check, unit-attention, busy, task-set-full or medium";
            return false;
        }
        d["effect"] = effect;
    } else {
        error = "a fault's kind is link, hba, port, controller or lun";
        return false;
    }
    // The description is constant and held by shared pointer, so copies of the Fault share it.
    f.description = std::make_shared<const json>(std::move(d));
    return true;
}

// Stores the fault under a new id and returns that id, which clear accepts as a selector.
uint64_t FaultTable::add(Fault f)
{
    std::lock_guard lock(mutex_);
    f.id = nextId_++;
    // The shared description cannot be changed in place, so a copy gets the id and replaces it. A
    // fault without a description starts from a null value, which becomes an object on the first
    // assignment.
    json description = f.description ? *f.description : json();
    description["id"] = f.id;
    f.description = std::make_shared<const json>(std::move(description));
    // A controller has one state; a new one replaces the old.
    if (f.kind == FaultKind::Controller)
        std::erase_if(faults_, [&](const Fault &g) { return selected(g, f, false); });
    // This comes after the removal above; stored earlier, a controller fault would match itself
    // and be erased.
    faults_.push_back(f);
    return f.id;
}

// Removes faults by "all", by "id" or by a description of their target, tried in that order. On a
// refused selector nothing is removed and `count` is not set.
bool FaultTable::clear(const json &sel, const qv::san::Topology &t, size_t &count, std::string &error)
{
    std::lock_guard lock(mutex_);
    size_t before = faults_.size();
    // Only a true boolean clears everything; with "all" set to false the selector is judged by its
    // other fields.
    if (sel.is_object() && sel.contains("all") && sel["all"].is_boolean() && sel["all"].get<bool>()) {
        faults_.clear();
    } else if (sel.is_object() && sel.contains("id")) {
        uint64_t id = 0;
        if (!num(sel, "id", id)) {
            error = "\"id\" is a fault number";
            return false;
        }
        std::erase_if(faults_, [&](const Fault &f) { return f.id == id; });
    } else {
        // A selector is a fault without its values; give the parser what it
        // needs to accept it and compare only what names the target.
        json probe = sel;
        // Taken from the caller's selector, because the probe is about to receive an effect of its
        // own. A selector with only kind, array and lun is parsed as a busy fault, yet removes the
        // LUN's faults of every effect.
        bool anyEffect = !sel.contains("effect");
        if (probe.value("kind", "") == "lun") {
            if (anyEffect)
                probe["effect"] = "busy";
            else if (probe["effect"] == "latency")
                probe["ms"] = 1;
            else if (probe["effect"] == "check")
                probe["sense"] = "0/0/0";
            else if (probe["effect"] == "medium")
                probe["lba"] = 0;
        }
        Fault f;
        if (!parse(probe, t, f, error))
            return false;
        std::erase_if(faults_, [&](const Fault &g) { return selected(g, f, anyEffect); });
    }
    // A selector that matches nothing still succeeds, with a count of 0.
    count = before - faults_.size();
    return true;
}

// Returns copies of the descriptions, ids included, in the order the faults were added.
json FaultTable::list() const
{
    std::lock_guard lock(mutex_);
    json out = json::array();
    for (const Fault &f : faults_)
        out.push_back(f.description ? *f.description : json());
    return out;
}

// HBA faults are reported only here; path_down does not look at them, so a caller that needs the
// full state of a path asks both.
bool FaultTable::hba_down(Wwpn initiator) const
{
    std::lock_guard lock(mutex_);
    return std::any_of(faults_.begin(), faults_.end(),
                       [&](const Fault &f) { return f.kind == FaultKind::Hba && f.initiator == initiator; });
}

// True when a link fault names this exact pair of ports, a port fault names the target, or the
// controller is down.
bool FaultTable::path_down(Wwpn initiator, Wwpn target, const std::string &array, uint32_t controller) const
{
    std::lock_guard lock(mutex_);
    for (const Fault &f : faults_) {
        if (f.kind == FaultKind::Link && f.initiator == initiator && f.target == target)
            return true;
        if (f.kind == FaultKind::Port && f.target == target)
            return true;
        // Only Down cuts the path. For a hung or rebooting controller this returns false, and
        // controller_state tells the difference.
        if (f.kind == FaultKind::Controller && f.state == ControllerState::Down && f.array == array &&
            f.controller == controller)
            return true;
    }
    return false;
}

ControllerState FaultTable::controller_state(const std::string &array, uint32_t controller) const
{
    std::lock_guard lock(mutex_);
    // add keeps at most one fault for each controller, so the first match is the only one.
    for (const Fault &f : faults_)
        if (f.kind == FaultKind::Controller && f.array == array && f.controller == controller)
            return f.state;
    return ControllerState::Up;
}

// Overlapping latencies do not add up: the largest counts, so 50 ms and 200 ms give 200. With no
// such fault the result is 0.
uint32_t FaultTable::latency_ms(const std::string &array, uint32_t lun) const
{
    std::lock_guard lock(mutex_);
    uint32_t ms = 0;
    for (const Fault &f : faults_)
        if (f.kind == FaultKind::Lun && f.effect == LunEffect::Latency && f.array == array && f.lun == lun)
            ms = std::max(ms, f.ms);
    return ms;
}

// Decides the outcome of one command. The first fault in table order that sets a status or sense
// wins, and later ones are passed over without being used up, so their counts and rates stay as
// they were for the next command.
LunVerdict FaultTable::lun(const std::string &array, uint32_t lun, uint8_t opcode, bool media, uint64_t lba,
                           uint64_t blocks, bool write)
{
    std::lock_guard lock(mutex_);
    LunVerdict v;
    // Discovery commands still answer, so a faulty LUN can be found and named.
    bool discovery = opcode == op::kInquiry || opcode == op::kReportLuns || opcode == op::kRequestSense;
    for (auto it = faults_.begin(); it != faults_.end();) {
        // A reference, because the accumulator and the count must change in the stored fault.
        Fault &f = *it;
        bool drop = false;
        if (f.kind == FaultKind::Lun && f.array == array && f.lun == lun) {
            switch (f.effect) {
            case LunEffect::Latency:
                break;
            case LunEffect::Check:
                // Leaving before the fault is touched means an INQUIRY does not consume a check
                // that is meant to happen once.
                if (discovery || v.status || v.sense)
                    break;
                if (f.once) {
                    v.sense = f.sense;
                    drop = true;
                } else {
                    // Spreads the hits evenly instead of drawing at random. With rate 30 and an
                    // accumulator of 0, the sums run 30, 60, 90, 120: the fourth command fails and
                    // 20 is carried over. The next hits are the seventh and the tenth, three in
                    // ten.
                    f.accumulator += f.rate;
                    if (f.accumulator >= 100) {
                        f.accumulator -= 100;
                        v.sense = f.sense;
                    }
                }
                break;
            case LunEffect::Busy:
            case LunEffect::TaskSetFull:
                if (discovery || v.status || v.sense)
                    break;
                v.status = f.effect == LunEffect::Busy ? kStatusBusy : kStatusTaskSetFull;
                // A count of 2 answers two commands and is dropped with the second. A count of 0
                // skips the decrement, so the fault stays until it is cleared.
                if (f.count && --f.count == 0)
                    drop = true;
                break;
            case LunEffect::Medium:
                // Applies only to commands that touch the medium, move at least one block and go
                // in a direction the fault covers.
                if (!media || v.status || v.sense || blocks == 0 || !(write ? f.mediumWrites : f.mediumReads))
                    break;
                // Tests whether two half-open ranges overlap. For a fault on blocks 100 to 109, a
                // read of 8 blocks at 96 ends at 103 and hits; one at 92 ends at 99 and passes.
                if (lba < f.lba + f.blocks && f.lba < lba + blocks) {
                    v.sense = write ? sense::kWriteError : sense::kUnrecoveredReadError;
                    // The first bad block within the command's own range: 100 for the read at 96,
                    // but 105 for a read that starts at 105.
                    v.information = std::max(lba, f.lba);
                }
                break;
            // Yields no verdict here and stays in the table, as does latency, which latency_ms
            // reports.
            case LunEffect::UnitAttention:
                break;
            }
        }
        // Erasing invalidates the iterator, so the loop goes on from the one that erase returns.
        it = drop ? faults_.erase(it) : it + 1;
    }
    return v;
}

} // namespace simsan
